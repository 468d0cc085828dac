/*
 * Checks how a new connection's protocol is recognised from its first bytes, and at exactly which
 * byte the decision falls. Two feeders drive the classifier: one hands over single bytes, the
 * other takes the runs that undecidedRun allows. Both stop at the first verdict other than
 * needMore and return it with the number of bytes used, so their results can be compared directly.
 * The tests cover complete requests, the length limit and input that breaks off early.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/connectionSniffer.h"

namespace {

using connectionSniffer::verdict;

// Builds a frame: sync byte 0x5A, a zero byte, type and payload length as two bytes each with the
// high byte first, the payload, and a closing zero. That makes 7 bytes plus the payload, so
// "hello" gives 12.
std::string frame(unsigned type, const std::string& payload) {
    std::string f;
    f += '\x5A';
    f += '\0';
    f += static_cast<char>(type >> 8);
    f += static_cast<char>(type & 0xFF);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    f += payload;
    f += '\0';
    return f;
}

// Feeds the bytes one at a time, as the connection receives them, and reports
// the first verdict that is not needMore and after how many bytes it came.
std::pair<verdict, size_t> feed(const std::string& bytes, size_t limit = 4096) {
    uniString::utf8 buf;
    for (char c : bytes) {
        buf.push_back(static_cast<uint8_t>(c));
        // The classifier sees the whole buffer from the start each time, not just the new byte.
        verdict v = connectionSniffer::classify(buf, limit);
        if (v != verdict::needMore) return {v, buf.size()};
    }
    return {verdict::needMore, buf.size()};
}

// The same, with the runs undecidedRun allows taken whole, as the
// connection takes them from a block.
std::pair<verdict, size_t> feedInRuns(const std::string& bytes, size_t limit = 4096) {
    uniString::utf8 buf;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const size_t run = connectionSniffer::undecidedRun(buf, p + i, bytes.size() - i, limit);
        // A run has to take at least one byte, since only run moves i towards the end.
        EXPECT_GE(run, 1u);
        buf.append(p + i, run);
        i += run;
        verdict v = connectionSniffer::classify(buf, limit);
        if (v != verdict::needMore) return {v, buf.size()};
    }
    return {verdict::needMore, buf.size()};
}

TEST(connectionSniffer, FirstBytesDecideTheProtocol) {
    // The last column is the byte count at the verdict. Lines are decided at their line feed, the
    // policy request at its 22nd byte without one, and a login frame only once it is complete. So
    // the line feed in a login payload, or in the length byte of a 10-byte payload, must not end
    // it. The same payload in a frame of type 0x1001 is read as a line and ends at the line feed,
    // byte 8.
    struct { const char* name; std::string bytes; verdict expected; size_t at; } cases[] = {
        {"GET line", "GET / HTTP/1.0\r\nHost: x\r\n", verdict::httpRequest, 16},
        {"POST line", "POST /admin.cgi HTTP/1.1\n", verdict::httpRequest, 25},
        {"lower-case method is a source line", "get / HTTP/1.0\r\n", verdict::otherLine, 16},
        {"GET without blank", "GETX\n", verdict::otherLine, 5},
        {"SOURCE line", "SOURCE /stream/1/ HTTP/1.0\r\n", verdict::httpSource, 28},
        {"PUT line", "PUT / HTTP/1.1\n", verdict::httpSource, 15},
        {"OPTIONS line", "OPTIONS * HTTP/1.1\r\n", verdict::otherLine, 20},
        {"password line", "secret\r\nicy-name:x\r\n", verdict::otherLine, 8},
        {"password beginning with the sync byte", "Z\r\n", verdict::otherLine, 3},
        {"short password of the sync byte", "Z\n", verdict::otherLine, 2},
        {"policy request", "<policy-file-request/>\0", verdict::flashPolicy, 22},
        {"policy request after a byte", " <policy-file-request/>\n", verdict::otherLine, 24},
        {"login frame", frame(0x1009, "hello") + "rest", verdict::tsrnSource, 12},
        {"login frame with a line feed in the payload", frame(0x1009, "a\nb"), verdict::tsrnSource, 10},
        {"login frame whose length holds a line feed", frame(0x1009, std::string(10, 'x')), verdict::tsrnSource, 17},
        {"other frame type read as a line", frame(0x1001, "a\nb"), verdict::otherLine, 8},
        {"empty login frame", frame(0x1009, ""), verdict::tsrnSource, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [v, n] = feed(c.bytes);
        EXPECT_EQ(v, c.expected);
        EXPECT_EQ(n, c.at);
        EXPECT_EQ(feedInRuns(c.bytes), std::make_pair(v, n)) << "taken in runs";
    }
}

// Runs are only ever taken where no byte could decide: the verdict and the
// byte it comes at are those of bytes judged one by one.
TEST(connectionSniffer, RunsDecideAsSingleBytesDo) {
    const std::string policy = connectionSniffer::policyRequest;
    // The rows sit around the places where a run must stop: a line feed, the limit, the 22 bytes
    // of the policy request and the end of a frame. No verdicts are written down here, as the
    // byte-by-byte feeder serves as the reference.
    struct { const char* name; std::string bytes; size_t limit; } cases[] = {
        {"long line", std::string(3000, 'a') + "\n" + std::string(50, 'b'), 4096},
        {"line over the limit", std::string(5000, 'a') + "\n", 4096},
        {"line ending at the limit", std::string(99, 'a') + "\n", 100},
        {"line one past the limit", std::string(100, 'a') + "\n", 100},
        {"line feed right after the policy length", std::string(22, 'a') + "\n", 4096},
        {"policy request and more", policy + std::string(100, 'x') + "\n", 4096},
        {"almost the policy request", policy.substr(0, 21) + "X" + std::string(100, 'x') + "\n", 4096},
        {"sync byte, then a long line", "\x5A" + std::string(100, 'x') + "\n", 4096},
        {"login frame of a long payload", frame(0x1009, std::string(300, '\n')), 4096},
        {"limit below the policy length", std::string(30, 'a'), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feedInRuns(c.bytes, c.limit), feed(c.bytes, c.limit));
    }
}

TEST(connectionSniffer, LineLimitAllowsExactlyTheLimit) {
    const std::string atLimit(99, 'a');
    // The line feed counts towards the limit: 99 letters and the line feed make 100 and pass.
    // Without one, 100 bytes still wait and the 101st gives tooLong.
    EXPECT_EQ(feed(atLimit + "\n", 100), std::make_pair(verdict::otherLine, size_t(100)));
    EXPECT_EQ(feed(atLimit + "ab", 100), std::make_pair(verdict::tooLong, size_t(101)));
    // A log-in frame longer than the limit cannot be waited for.
    EXPECT_EQ(feed(frame(0x1009, std::string(200, 'x')), 100).first, verdict::tooLong);
}

TEST(connectionSniffer, IncompleteInputWaits) {
    // Each input stops one step short of a decision: no line feed yet, a policy request without
    // its last two bytes, a login frame cut inside the payload, and a header cut inside the type.
    // The last string gets an explicit length because it holds a zero byte.
    for (const std::string& s : {std::string("GET / HTTP/1.0"), std::string("<policy-file-request"),
                                 frame(0x1009, "abc").substr(0, 8), std::string("\x5A\0\x10", 3)}) {
        EXPECT_EQ(feed(s).first, verdict::needMore) << s;
    }
}

}  // namespace
