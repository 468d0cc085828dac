#pragma once
// How many relay and backup objects (connectors and pumps) of each stream
// are alive. Every such object holds a relayPresence for its whole life.
//
// Invariant: a stream's relay state stays 1 only while something of the
// stream can still act on it. When the last object of a stream goes, its
// state is set to 0, whatever path ended it (refusal, NAK, retry limit,
// abort): an object that hands on to a successor constructs it first, so
// the count never passes through 0 on a hand-over.

#include <cstddef>

class relayPresence {
public:
    enum kind { relayConnector, restoringConnector, backupConnector, pump, kindCount };

    relayPresence(size_t streamID, kind k);
    ~relayPresence();
    relayPresence(const relayPresence&) = delete;
    relayPresence& operator=(const relayPresence&) = delete;

    size_t streamID() const { return m_streamID; }

    static int count(size_t streamID, kind k);
    static int total(size_t streamID);

private:
    size_t m_streamID;
    kind m_kind;
};
