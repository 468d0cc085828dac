#pragma once
// Everything a network thread drives is a runnable: it does the next piece
// of its work without blocking and says what it waits for.

#include <cstddef>
#include <vector>

#include "base/monotonicClock.h"
#include "base/uniString.h"

// A small set of descriptors. Almost every runnable waits on one or two, so
// they are kept inline and a time slice allocates nothing; more spill to the
// heap.
class fdSet {
public:
    fdSet() = default;
    fdSet(const fdSet& o) { *this = o; }
    // Inline for the usual few descriptors: a network thread copies sets on
    // every slice.
    fdSet& operator=(const fdSet& o) {
        if (this == &o) return *this;
        if (o.spilled() || !m_more.empty()) return assignSpilled(o);
        m_size = o.m_size;
        for (size_t i = 0; i < m_size; ++i) m_inline[i] = o.m_inline[i];
        return *this;
    }

    // A descriptor already present is not added twice.
    void insert(int fd);
    bool contains(int fd) const;
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void clear();

    const int* begin() const { return spilled() ? m_more.data() : m_inline; }
    const int* end() const { return begin() + m_size; }

private:
    fdSet& assignSpilled(const fdSet& o);
    static constexpr size_t inlineCapacity = 4;
    bool spilled() const { return m_size > inlineCapacity || !m_more.empty(); }

    int m_inline[inlineCapacity] = {};
    size_t m_size = 0;
    std::vector<int> m_more;
};

class threadedRunner;

class runnable {
public:
    // What one time slice asks of its thread.
    struct timeSliceResult {
        fdSet m_readSet;   // readability ends the wait
        fdSet m_writeSet;  // writability ends the wait
        bool m_done = false;  // finished: the runner removes and deletes it
        // The longest wait wanted; 0 s 0 µs (or less) means no limit.
        int m_timeoutSeconds = 0;
        int m_timeoutMicroseconds = 0;
        bool m_runAgain = false;  // slice again at once, before waiting

        void read(int fd) { m_readSet.insert(fd); }
        void write(int fd) { m_writeSet.insert(fd); }
        void timeout(int seconds, int microseconds = 0) {
            m_timeoutSeconds = seconds;
            m_timeoutMicroseconds = microseconds;
        }
        // A wait of so many microseconds (0 or less: no limit), as the
        // seconds rounded up and the microseconds (zero or less) taking off
        // the rest: the runner adds the two, and whoever reads the seconds
        // alone never takes a limited wait for none.
        void timeoutAfter(long long microseconds) {
            if (microseconds <= 0) {
                timeout(0);
                return;
            }
            const long long seconds = secondsRoundedUp(microseconds);
            timeout(static_cast<int>(seconds), static_cast<int>(microseconds - seconds * 1000000));
        }
        void done() { m_done = true; }
        void runAgain() { m_runAgain = true; }

        static timeSliceResult finished() {
            timeSliceResult r;
            r.done();
            return r;
        }
    };

    // Throws std::runtime_error to end; a non-empty text is logged as an
    // ERROR line as it stands (thinned per peer address, see peerAddress),
    // an empty one ends silently.
    virtual timeSliceResult timeSlice() = 0;
    // The outside peer a connection serves, whose lines are thinned so that
    // it cannot flood the log by repeating what ends its connection; empty
    // for the server's own connections and for no connection at all.
    virtual uniString::utf8 peerAddress() const { return uniString::utf8(); }
    // A constant: also called from the thread that schedules the runnable.
    virtual uniString::utf8 name() const = 0;
    // Runnables with the same non-zero key are gathered on as few network
    // threads as serve them well (a stream's listeners: each thread then
    // wakes once a tick for many of them). A constant, like name().
    virtual size_t gatherKey() const { return 0; }
    virtual ~runnable() {}

private:
    friend class threadedRunner;
    // Where its network thread keeps it (that thread's business alone), so
    // the thread finds it without a look-up table.
    size_t m_runnerSlot = static_cast<size_t>(-1);
};
