/*
 * Makes the decisions listener connections share: how an agent is classified, when a listener
 * ends, how fast file bytes go out and what is logged. The time checks get the current time from
 * the caller. For a paced file, filePaceRate gives the rate for filePace::start, allowed says how
 * much may go, loopedFilePiece picks the bytes, and sent and loopedFileOffset then take the count
 * that went out. The reserved list and the time limit prefer the stream's own setting to the
 * server's.
 */
#include "protocols/listenerCommon.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/audioFrames.h"
#include "server/ripList.h"
#include "server/w3cLog.h"

using uniString::utf8;

namespace listenerCommon {

namespace {

utf8 clientName(int generation) { return "Marovia " + stringUtil::tos(generation) + " client connection "; }

utf8 agentTail(const utf8& agent) { return ". Agent: `" + agent + "'"; }

}  // namespace

utf8 cleanUserAgent(const utf8& raw) {
    const std::string ansi = raw.toANSI(false);
    utf8 out;
    out.reserve(ansi.size());
    for (char c : ansi) {
        // Compared as unsigned: where char is signed, a byte from 128 up would be negative and be
        // dropped as a control byte.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 32 || b == '\t' || b == '\n' || b == '\r') out.push_back(b);
    }
    return out;
}

// The texts are compared in lower case, so the caller has to lower the agent first: "VLC/3" would
// get no 0x20. The tests are independent and their bits add up.
int agentTypeFlags(const utf8& lowerAgent) {
    int flags = 0;
    if (isUserAgentRelay(lowerAgent)) flags |= 0x04;
    if (lowerAgent.startsWith("plyorampeg/")) flags |= 0x08;
    if (lowerAgent.startsWith("icecast ")) flags |= 0x10;
    if (lowerAgent.startsWith("vlc/") || lowerAgent.find(" libvlc/") != utf8::npos) flags |= 0x20;
    if (lowerAgent.startsWith("foobar2000/")) flags |= 0x40;
    return flags;
}

bool isReserved(const utf8& address, size_t streamId) {
    if (gOptions.streamripfile_set(streamId) && !gOptions.streamripfile(streamId).empty())
        return ripList::find(address, streamId);
    return ripList::find(address, 0);
}

long timeLimitSeconds(size_t streamId) {
    const long minutes = gOptions.streamlistenertime_set(streamId) ? gOptions.streamlistenertime(streamId)
                                                                    : gOptions.listenertime();
    // 0 minutes stays 0, which mustEnd reads as no limit.
    return minutes * 60;
}

bool optionsChanged(uint64_t& seen) {
    const uint64_t generation = gOptions.generation();
    if (generation == seen) return false;
    seen = generation;
    return true;
}

bool mustEnd(const clientProtocol& client, bool streamDead, long limitSeconds, time_t connectTime, time_t now,
             const utf8& logPrefix) {
    // With a limit of 60 a listener still plays at second 60 and ends at 61. Worked out before the
    // kick test, so that a kicked listener past its limit is logged as over time.
    const bool exceeded = limitSeconds != 0 && now - connectTime > limitSeconds;
    if (client.kicked()) {
        gLogger.log(ZYN_logger::makeLogMessage(logPrefix + (exceeded ? "Listener time exceeded." : "Kicked")));
        return true;
    }
    if (exceeded) {
        gLogger.log(ZYN_logger::makeLogMessage(logPrefix + "Listener time exceeded."));
        return true;
    }
    // The kick flag is read again below because it may have been set after the first test.
    if (streamDead) {
        // A kick that came with the stream's end is still reported.
        if (client.kicked()) gLogger.log(ZYN_logger::makeLogMessage(logPrefix + "Kicked"));
        return true;
    }
    return false;
}

void checkSendTimeout(const idleTimer& lastSend, int limitSeconds, long long now, bool withText,
                      const utf8& logPrefix) {
    if (!lastSend.expired(limitSeconds, now)) return;
    if (!withText) throwRuntimeError(std::string());
    const idleStamps at = idleStampsFor(now - lastSend.since());
    throwRuntimeError(logPrefix + "Timeout waiting to send data (" + stringUtil::tos(at.now) + " " +
                      stringUtil::tos(at.last) + " [" + stringUtil::tos(at.seconds) + "] )");
}

long long sendWait(const idleTimer& lastSend, int limitSeconds, long long now) {
    const long long left = lastSend.microsecondsLeft(limitSeconds, now);
    // Nothing left gives the longest wait, so the result is never 0 and a caller that waits on it
    // does not spin.
    return left > 0 && left < longestWait ? left : longestWait;
}

void filePace::start(uint32_t bytesPerSecond, size_t burst, long long now) {
    // Tokens are bytes: 40000 bytes per second add 0.04 per microsecond. The minimum of 1 keeps
    // the division in allowed from dividing by zero.
    m_perMicrosecond = std::max<uint32_t>(bytesPerSecond, 1) / 1e6;
    m_burst = static_cast<double>(burst > 0 ? burst : 1);
    // The bucket starts full, so the first burst goes out without waiting.
    m_tokens = m_burst;
    m_last = now;
}

size_t filePace::allowed(size_t want, long long now, long long& wait) {
    wait = 0;
    if (want == 0) return 0;
    // A time that is not later than the last one adds nothing. After a long stall the refill is
    // capped at one burst.
    if (now > m_last) {
        m_tokens = std::min(m_burst, m_tokens + (now - m_last) * m_perMicrosecond);
        m_last = now;
    }
    // Sent in pieces of a tenth of a second at least (a tick's worth), not
    // byte by byte as the bucket fills.
    const double worth = std::min({static_cast<double>(want), m_burst, std::max(1.0, m_perMicrosecond * 100000)});
    // At 40000 bytes per second worth is 4000, or less when want or the burst is smaller; without
    // the burst as a bound, a small bucket could never fill far enough to send.
    if (m_tokens >= worth) return std::min(want, static_cast<size_t>(m_tokens));
    // With 1000 tokens and a worth of 4000 at 0.04 per microsecond this is about 75001. The added
    // 1 makes up for the fraction the cast cuts off, so a retry does not come just too early.
    wait = static_cast<long long>((worth - m_tokens) / m_perMicrosecond) + 1;
    return 0;
}

// Charged apart from allowed, so that allowance that was not used stays in the bucket.
void filePace::sent(size_t bytes) { m_tokens -= static_cast<double>(bytes); }

uint32_t filePaceRate(long long streamBitsPerSecond, const specialFile::contents& file, size_t sentSize,
                      long long fallbackBitsPerSecond) {
    // A declared bitrate is the source's or the upstream's word: believed up
    // to the stream's limit where that is higher, else to the one bound.
    const long long declared = std::min(streamBitsPerSecond, std::max(fallbackBitsPerSecond, maxTrustedBitrate));
    // Bits become bytes here: 128000 bit/s are 16000 bytes per second. A declared rate of 0 or
    // less leaves the choice to the file, and then to the fallback.
    double audio = declared > 0 ? declared / 8.0 : file.bytesPerSecond;
    if (audio <= 0) audio = (fallbackBitsPerSecond > 0 ? fallbackBitsPerSecond : defaultFileBitrate) / 8.0;
    const size_t raw = file.rawData->size();
    // Framing adds bytes without adding playing time, so the rate grows with it: 16000 bytes per
    // second, with 1000 raw bytes sent as 1100, become 17600.
    const double rate = raw > 0 && sentSize > raw ? audio * static_cast<double>(sentSize) / raw : audio;
    // Bounded before the cast, because converting a double outside the range of uint32_t is
    // undefined.
    return rate >= 4294967295.0 ? 4294967295u : std::max<uint32_t>(static_cast<uint32_t>(rate), 1);
}

long long fallbackFileBitrate(size_t streamId) {
    const int limit = gOptions.getStreamMaxBitrate(streamId);
    return limit > 0 ? limit : defaultFileBitrate;
}

filePiece loopedFilePiece(const std::vector<uint8_t>& file, size_t offset, size_t may, uint8_t* scratch,
                          size_t scratchSize) {
    const size_t size = file.size();
    // offset must not be above size, or this wraps around. size must not be 0 once may is above
    // rest, since the loop count divides by it.
    const size_t rest = size - offset;
    if (may <= rest) return filePiece{file.data() + offset, may};
    const size_t room = std::min(may, scratchSize);
    // Only whole passes count: size 100, offset 70, may 350 and a scratch of 300 give rest 30,
    // room 300 and 2 loops, a piece of 230 bytes.
    const size_t loops = room > rest ? (room - rest) / size : 0;
    if (loops == 0) return filePiece{file.data() + offset, rest};
    std::memcpy(scratch, file.data() + offset, rest);
    uint8_t* const whole = scratch + rest;
    std::memcpy(whole, file.data(), size);
    // Doubled from what is there already: each byte is still written once.
    for (size_t filled = size, total = loops * size; filled < total;) {
        // 100 bytes grow to 200, then 400, with the last step cut to what is missing. n never
        // exceeds filled, so source and target do not overlap, as memcpy requires.
        const size_t n = std::min(filled, total - filled);
        std::memcpy(whole + filled, whole, n);
        filled += n;
    }
    return filePiece{scratch, rest + loops * size};
}

size_t loopedFileOffset(size_t size, size_t offset, size_t sent) {
    const size_t at = offset + sent;
    // Taking 1 off before the modulo keeps an exact end at size instead of 0: size 100, offset 70
    // and 230 sent make 300, and 299 % 100 + 1 is 100.
    return at <= size ? at : (at - 1) % size + 1;
}

utf8 redirectTarget(const utf8& address) {
    if (address.startsWith("http://")) return address;
    return "http://" + address;
}

utf8 acceptedLine(int generation, const utf8& agent, size_t uid) {
    return clientName(generation) + "accepted. User-Agent: `" + agent +
           "', UID: " + stringUtil::tos(static_cast<unsigned long>(uid));
}

utf8 closedLine(int generation, long seconds, uint64_t bytes, const utf8& agent, size_t uid) {
    // The v2 line has always carried two blanks here; log readers match it.
    const char* gap = generation == 2 ? " seconds)  [Bytes: " : " seconds) [Bytes: ";
    return clientName(generation) + "closed (" + stringUtil::tos(seconds) + gap +
           stringUtil::tos(static_cast<unsigned long long>(bytes)) + "] Agent: `" + agent +
           "', UID: " + stringUtil::tos(static_cast<unsigned long>(uid));
}

utf8 notAvailableReason(bool streamExists, bool streamIsPublic) {
    return streamExists && streamIsPublic ? "waiting on a Directory response" : "there is no source connected";
}

utf8 notAvailableLine(int generation, const utf8& reason, const utf8& agent) {
    return clientName(generation) + "rejected. Stream not available as " + reason + agentTail(agent);
}

utf8 fullLine(int generation, const utf8& agent) {
    return clientName(generation) + "rejected. Max users reached" + agentTail(agent);
}

utf8 redirectLine(int generation, bool moved, const utf8& address, const utf8& agent) {
    return clientName(generation) + "rejected. " + (moved ? "Stream has moved" : "Max users reached") +
           ". Redirecting to " + address + agentTail(agent);
}

void w3cStretch::log(size_t streamId, const utf8& address, const utf8& hostName, const utf8& title,
                     const utf8& agent, time_t now) {
    // With the log off the stretch is not restarted: bytes and time go on adding up until a line
    // is written.
    if (!gOptions.w3cenable()) return;
    const time_t seconds = now - m_start;
    // Average in bits per second: 160000 bytes in 10 seconds are 128000. A stretch of no time, or
    // a clock set back, gives 0 and no division by zero.
    uint64_t average = seconds > 0 ? m_bytes * 8 / static_cast<uint64_t>(seconds) : 0;
    // Capped at the largest 32-bit signed value, so that the cast to int below keeps it positive.
    if (average > 0x7FFFFFFF) average = 0x7FFFFFFF;
    w3cLog::logLine(streamId, address, hostName, title, agent, m_bytes, static_cast<long>(seconds),
                    static_cast<int>(average));
    m_bytes = 0;
    m_start = now;
}

}  // namespace listenerCommon
