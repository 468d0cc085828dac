#pragma once
// A log line a peer can cause as often as it sends a bad frame or block:
// the first is written, later ones are counted, and at most once an interval
// one more is written with the count of those left out since the last. One
// object per connection and reason, so a flood costs a line an interval.

#include <cstdint>

#include "base/monotonicClock.h"
#include "base/uniString.h"

class repeatedLogLine {
public:
    static constexpr long long defaultInterval = 10 * 1000000LL;  // microseconds

    explicit repeatedLogLine(long long intervalMicroseconds = defaultInterval) : m_interval(intervalMicroseconds) {}

    // One more occurrence at now: true when its line is to be written, with
    // leftOut set to the occurrences counted since the last line written;
    // false when it is only counted.
    bool take(uint64_t& leftOut, long long now = monotonicMicroseconds());
    // What a written line ends with: " (N more not shown)", nothing for 0.
    static uniString::utf8 notShown(uint64_t leftOut);
    // No line for an interval: the next occurrence would be written.
    bool intervalOver(long long now) const { return !m_written || now - m_lastWritten >= m_interval; }
    // Nothing counted and no line for an interval: forgetting it loses nothing.
    bool quiet(long long now) const { return m_leftOut == 0 && intervalOver(now); }
    uint64_t leftOut() const { return m_leftOut; }
    // The count is written at now in a line of its own, which starts an
    // interval as any line does; returns it.
    uint64_t takeLeftOut(long long now);

private:
    long long m_interval;
    bool m_written = false;
    long long m_lastWritten = 0;
    uint64_t m_leftOut = 0;
};
