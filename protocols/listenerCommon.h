#pragma once
// The steps every listener connection (v1 and v2) takes the same way: the
// User-Agent it is known by, its client type bits, the reserved-address
// look-up, the time limit and kick check at the start of a slice, redirect
// targets, the admission log texts and the W3C stretch it accounts for.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/uniString.h"
#include "server/clientProtocol.h"
#include "server/idleTimer.h"
#include "server/specialFile.h"

namespace listenerCommon {

// The User-Agent as logs and statistics show it: 8-bit text (every
// character above 127 becomes "?"), without control bytes other than tab,
// line feed and carriage return.
uniString::utf8 cleanUserAgent(const uniString::utf8& raw);

// Client type bits 0x04 to 0x40, from the lower-cased User-Agent.
int agentTypeFlags(const uniString::utf8& lowerAgent);

// Whether the listener's address is reserved: in the stream's own list when
// the stream names a non-empty one, else in the server-wide list.
bool isReserved(const uniString::utf8& address, size_t streamId);

// The listener time limit of a stream in seconds, 0 for none: the stream's
// own setting when it has one (also 0), else the server's.
long timeLimitSeconds(size_t streamId);
// True (and seen updated) when new options were published since seen: a
// listener keeps the settings it read and reads them again only then.
bool optionsChanged(uint64_t& seen);

// What the start of a time slice decides before any state runs: the time
// limit, a kick, and a stream taken out of service. Logs "Kicked" or
// "Listener time exceeded." (after logPrefix) and returns true when the
// listener has to end now.
bool mustEnd(const clientProtocol& client, bool streamDead, long limitSeconds, time_t connectTime, time_t now,
             const uniString::utf8& logPrefix);

// The send time limit of a playing listener (limitSeconds, 0 or less: none),
// counted on the monotonic clock from its last byte sent, to the
// microsecond: a limit of N seconds never ends a listener before N seconds
// have passed, wherever the second boundaries fall. Throws the time-out
// error once the limit has passed, its text empty unless withText.
void checkSendTimeout(const idleTimer& lastSend, int limitSeconds, long long now, bool withText,
                      const uniString::utf8& logPrefix);
// How long a listener may wait (microseconds): what is left of the send
// limit, and never more than a second, so that a kick, the time limit or a
// stream taken out of service is noticed.
long long sendWait(const idleTimer& lastSend, int limitSeconds, long long now);
constexpr long long longestWait = 1000000;

// An intro or backup file goes out at the stream's pace: the burst a live
// listener gets when it starts (a quarter of a ring), then no faster than
// the rate, however fast the player reads. A bucket of at most the burst:
// a player that stalled catches up by that much, never more.
class filePace {
public:
    // bytesPerSecond is never 0 (filePaceRate): no file goes out unpaced.
    void start(uint32_t bytesPerSecond, size_t burst, long long now);
    // How many of want bytes may go now (now: monotonicMicroseconds()). 0
    // only when want is not 0: wait then receives the microseconds until a
    // worthwhile part of it may.
    size_t allowed(size_t want, long long now, long long& wait);
    void sent(size_t bytes);

private:
    double m_perMicrosecond = 0;
    double m_burst = 0;
    double m_tokens = 0;
    long long m_last = 0;
};
// The pace of a file's bytes as sent (sentSize of them for its raw bytes,
// more for frames): the stream's average bitrate (bits per second) when it
// has one (never above maxTrustedBitrate, or the stream's limit where that
// is higher), else the file's own (its frame heads, its Ogg pages, when they
// give a rate real audio has), else fallbackBitsPerSecond; never 0.
uint32_t filePaceRate(long long streamBitsPerSecond, const specialFile::contents& file, size_t sentSize,
                      long long fallbackBitsPerSecond);
// The bitrate a stream plays a file at whose rate nothing gives: the
// highest its source may have, else 320 kbit/s.
long long fallbackFileBitrate(size_t streamId);
constexpr long long defaultFileBitrate = 320000;

// What one pace step sends of a file played from offset on: up to may bytes,
// and for a file played over and over, across its end as often as they
// reach it (a file of a few bytes costs a send a step, not a send per file
// length). A piece that crosses an end stops at the last end it reaches, so
// a frame is never cut there and a file replaced meanwhile is taken up from
// its start. Such a piece is copied once into scratch; any other is the
// file's own bytes.
struct filePiece {
    const uint8_t* data;
    size_t length;
};
filePiece loopedFilePiece(const std::vector<uint8_t>& file, size_t offset, size_t may, uint8_t* scratch,
                          size_t scratchSize);
// Where such a file stands after sent bytes of a piece from offset: in
// (0, size], the size itself at an end.
size_t loopedFileOffset(size_t size, size_t offset, size_t sent);

// "http://" in front unless the target begins with it (in lower case).
uniString::utf8 redirectTarget(const uniString::utf8& address);

// The log texts of admission, for "Marovia 1" and "Marovia 2" clients.
uniString::utf8 acceptedLine(int generation, const uniString::utf8& agent, size_t uid);
uniString::utf8 closedLine(int generation, long seconds, uint64_t bytes, const uniString::utf8& agent, size_t uid);
// The reason a stream request found no source to play.
uniString::utf8 notAvailableReason(bool streamExists, bool streamIsPublic);
uniString::utf8 notAvailableLine(int generation, const uniString::utf8& reason, const uniString::utf8& agent);
uniString::utf8 fullLine(int generation, const uniString::utf8& agent);
uniString::utf8 redirectLine(int generation, bool moved, const uniString::utf8& address, const uniString::utf8& agent);

// The stretch of listening one W3C line covers: bytes sent since it began.
class w3cStretch {
public:
    explicit w3cStretch(time_t start) : m_start(start) {}
    void add(uint64_t bytes) { m_bytes += bytes; }
    uint64_t bytes() const { return m_bytes; }
    // Writes the line (when w3cenable is on) and starts the next stretch.
    void log(size_t streamId, const uniString::utf8& address, const uniString::utf8& hostName,
             const uniString::utf8& title, const uniString::utf8& agent, time_t now);

private:
    time_t m_start;
    uint64_t m_bytes = 0;
};

}  // namespace listenerCommon
