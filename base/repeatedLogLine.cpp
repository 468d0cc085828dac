/*
 * Limits a repeated log line to one per interval: an occurrence inside the interval only raises a
 * counter, and the next written line collects and clears that counter.
 */
#include "base/repeatedLogLine.h"

#include "base/stringUtil.h"

bool repeatedLogLine::take(uint64_t& leftOut, long long now) {
    // With the default interval, occurrences at 0, 3 and 12 seconds are written, counted, and
    // written with leftOut 1.
    if (m_written && now - m_lastWritten < m_interval) {
        ++m_leftOut;
        return false;
    }
    leftOut = takeLeftOut(now);
    return true;
}

uint64_t repeatedLogLine::takeLeftOut(long long now) {
    const uint64_t n = m_leftOut;
    m_leftOut = 0;
    m_written = true;
    m_lastWritten = now;
    return n;
}

uniString::utf8 repeatedLogLine::notShown(uint64_t leftOut) {
    if (leftOut == 0) return uniString::utf8();
    return " (" + stringUtil::tos(static_cast<unsigned long long>(leftOut)) + " more not shown)";
}
