#include "server/socketIO.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/monotonicClock.h"
#include "config/config.h"
#include "support/wallClock.h"

// Counts the recv() calls made on one descriptor, so a test can tell how
// many calls a read took; every other call passes straight through.
namespace {
std::atomic<int> countedSocket{-1};
std::atomic<long> countedCalls{0};
}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t n, int flags) {
    using recvFunction = ssize_t (*)(int, void*, size_t, int);
    static const recvFunction next = reinterpret_cast<recvFunction>(::dlsym(RTLD_NEXT, "recv"));
    if (fd == countedSocket.load()) ++countedCalls;
    return next(fd, buffer, n, flags);
}

namespace {

constexpr long long second = 1000000;

// A connected non-blocking pair: the helper reads `near`, the test writes `far`.
struct socketPairTest : ::testing::Test {
    int near = -1, far = -1;
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        near = sv[0];
        far = sv[1];
    }
    void TearDown() override {
        countedSocket = -1;
        input.clear();
        if (near >= 0) ::close(near);
        if (far >= 0) ::close(far);
        near = far = -1;
        gOptions.clearAll();
    }
    void send(const std::string& s) { ASSERT_EQ(::write(far, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // The text of the exception a read throws; "(none)" when it returns
    // (what it returned then in wait, when given).
    std::string readError(uniString::utf8& line, long long& last, long long* wait = nullptr) {
        return errorOf([&] {
            const long long w = readHeaderLineBlocking(near, input, line, last, "[DST 1.2.3.4:5] ");
            if (wait) *wait = w;
        });
    }
    // The text a read throws, "(none)" when it returns.
    template <class Read>
    static std::string errorOf(Read read) {
        try {
            read();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(none)";
    }
    socketInput input;
};

TEST(SocketErrorString, NamesTheCode) {
    EXPECT_EQ(socketErrorString(104).toStdString(), std::string("err=") + std::strerror(104) + "(104)");
}

TEST_F(socketPairTest, LineIsCompleteOnlyWithItsLineFeed) {
    uniString::utf8 line;
    long long last = monotonicMicroseconds();
    send("GET / HT");
    const long long first = readHeaderLineBlocking(near, input, line, last, "");
    EXPECT_GE(first, 1) << "a partial line must not read as complete";
    EXPECT_LE(first, 30 * second);
    EXPECT_EQ(line.toStdString(), "GET / HT");

    send("TP/1.0\r\nHost: x\r\n\r\nbody");
    EXPECT_EQ(readHeaderLineBlocking(near, input, line, last, ""), 0);
    EXPECT_EQ(line.toStdString(), "GET / HTTP/1.0\r\n");
    EXPECT_EQ(std::string(input.data(), input.data() + input.size()), "Host: x\r\n\r\nbody")
        << "bytes after the line wait for the next read";

    // The next lines come from what was kept; the socket is empty.
    for (const char* want : {"Host: x\r\n", "\r\n"}) {
        line.clear();
        EXPECT_EQ(readHeaderLineBlocking(near, input, line, last, ""), 0);
        EXPECT_EQ(line.toStdString(), want);
    }
    line.clear();
    EXPECT_GE(readHeaderLineBlocking(near, input, line, last, ""), 1);
    EXPECT_EQ(line.toStdString(), "body");
    EXPECT_TRUE(input.empty());

    uniString::utf8 empty;
    EXPECT_GE(readHeaderLineBlocking(near, input, empty, last, ""), 1) << "nothing available yet";
    EXPECT_TRUE(empty.empty());

    // Without a time limit the caller is still told to come back.
    gOptions.setOption("autodumptime", "0");
    last = monotonicMicroseconds() - 1000 * second;
    EXPECT_EQ(readHeaderLineBlocking(near, input, empty, last, ""), second);
}

TEST_F(socketPairTest, LineLimitIsExactAndAlwaysReported) {
    gOptions.setOption("maxheaderlinesize", "16");
    uniString::utf8 line;
    long long last = monotonicMicroseconds();
    send(std::string(15, 'a') + "\n" + std::string(10, 'c'));
    EXPECT_EQ(readHeaderLineBlocking(near, input, line, last, ""), 0) << "a line of exactly the limit passes";

    // Kept bytes and new ones count alike: 10 kept and 5 new and the line
    // feed are the limit, one more is past it.
    line.clear();
    send(std::string(5, 'c') + "\n");
    EXPECT_EQ(readHeaderLineBlocking(near, input, line, last, ""), 0);
    EXPECT_EQ(line.size(), 16u);

    line.clear();
    send(std::string(17, 'b'));
    EXPECT_EQ(readError(line, last), "[DST 1.2.3.4:5] Protocol header line is too large - exceeds 16 bytes")
        << "given even with debug off";
}

// What a head costs is bounded by the recv() calls it takes: a head of the
// longest lines, as many as a request may have, is read in blocks, and
// comes out byte for byte as it went in.
TEST_F(socketPairTest, AMaximalHeadIsReadInBlocks) {
    const size_t lineSize = 4096, lineCount = 100;
    std::string head;
    for (size_t i = 0; i < lineCount; ++i) {
        std::string l = "X-Pad-" + std::to_string(i) + ": ";
        l.append(lineSize - l.size() - 2, static_cast<char>('a' + i % 26));
        head += l + "\r\n";
    }
    countedSocket = near;
    countedCalls = 0;
    size_t sent = 0, lines = 0;
    std::string got;
    uniString::utf8 line;
    long long last = monotonicMicroseconds();
    while (lines < lineCount) {
        if (sent < head.size()) {
            const ssize_t n = ::write(far, head.data() + sent, head.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (readHeaderLineBlocking(near, input, line, last, "") != 0) {
            ASSERT_LT(sent, head.size()) << "a line went missing after " << lines;
            continue;
        }
        ASSERT_EQ(line.size(), lineSize);
        got += line.toStdString();
        line.clear();
        ++lines;
    }
    EXPECT_EQ(got, head);
    const long calls = countedCalls.load();
    ASSERT_GT(calls, 0);
    EXPECT_GE(static_cast<long>(head.size()) / calls, 1024)
        << calls << " recv() calls for a head of " << head.size() << " bytes";
}

TEST_F(socketPairTest, PacketAndDataReadersTakeKeptBytesFirst) {
    long long last = monotonicMicroseconds();
    std::vector<uint8_t> line;
    send("line\r\nAB");
    ASSERT_EQ(readHeaderLineBlocking(near, input, line, last, ""), 0);
    EXPECT_EQ(std::string(line.begin(), line.end()), "line\r\n") << "the byte-vector form reads like the text one";

    std::vector<uint8_t> packet;
    EXPECT_GE(readPacketBlocking(near, input, packet, 5, last, ""), 1) << "two of five bytes";
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "AB");
    send("CDEFG");
    EXPECT_EQ(readPacketBlocking(near, input, packet, 5, last, ""), 0);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "ABCDE");
    EXPECT_EQ(readPacketBlocking(near, input, packet, 5, last, ""), 0) << "a whole packet reads nothing more";
    EXPECT_EQ(errorOf([&] { readPacketBlocking(near, input, packet, 4, last, "[SRC 1.2.3.4] "); }),
              "[SRC 1.2.3.4]  protocol data packet is too large.")
        << "given even with debug off";

    // "FG" is still in the socket: a packet never reads past its size.
    char buffer[8] = {};
    int wanted = 4;
    EXPECT_GE(readDataBlocking(near, input, buffer, 1, wanted, last, ""), 1);
    EXPECT_EQ(wanted, 2);
    send("HIJ");
    EXPECT_EQ(readDataBlocking(near, input, buffer, 1 + 2, wanted, last, ""), 0);
    EXPECT_EQ(wanted, 0);
    EXPECT_EQ(std::string(buffer, 6), std::string("\0FGHI\0", 6));
    EXPECT_EQ(::read(near, buffer, sizeof buffer), 1) << "data reads stop at what was wanted";
}

TEST_F(socketPairTest, EndsAreSilentUnlessDebugIsOn) {
    struct caseRow {
        const char* what;
        bool debug;
        bool timedOut;  // else the peer closes
        const char* want;  // prefix of the text; "" for an empty text
    };
    const caseRow cases[] = {
        {"closed, debug off", false, false, ""},
        {"closed, debug on", true, false, "[DST 1.2.3.4:5] Remote socket closed while waiting for data."},
        {"time-out, debug off", false, true, ""},
        {"time-out, debug on", true, true, "[DST 1.2.3.4:5] Timeout waiting for data ("},
    };
    const uniString::utf8 prefix = "[DST 1.2.3.4:5] ";
    struct readerRow {
        const char* name;
        std::function<void(socketPairTest&, long long&)> read;
    };
    const readerRow readers[] = {
        {"text line", [&](socketPairTest& t, long long& last) {
             uniString::utf8 line;
             readHeaderLineBlocking(t.near, t.input, line, last, prefix);
         }},
        {"byte-vector line", [&](socketPairTest& t, long long& last) {
             std::vector<uint8_t> line;
             readHeaderLineBlocking(t.near, t.input, line, last, prefix);
         }},
        {"packet", [&](socketPairTest& t, long long& last) {
             std::vector<uint8_t> packet;
             readPacketBlocking(t.near, t.input, packet, 10, last, prefix);
         }},
        {"data", [&](socketPairTest& t, long long& last) {
             char buffer[10];
             int wanted = 10;
             readDataBlocking(t.near, t.input, buffer, 0, wanted, last, prefix);
         }},
    };
    for (const auto& r : readers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(r.name) + ": " + c.what);
            TearDown();  // a fresh pair for every case
            SetUp();
            gOptions.setOption("microserverdebug", c.debug ? "1" : "0");
            long long last = monotonicMicroseconds();
            if (c.timedOut) {
                last -= 31 * second;  // autodumptime defaults to 30 s
            } else {
                ::close(far);
                far = -1;
            }
            const std::string text = errorOf([&] { r.read(*this, last); });
            if (!*c.want) {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
            }
            if (c.timedOut && c.debug) {
                EXPECT_NE(text.find(" [31] )"), std::string::npos) << text;
            }
        }
    }
}

// A byte late in one wall-clock second and a look early in the next: in
// whole seconds that is a limit of one, though much less has passed. The
// read goes on, asks to be woken for what is really left, and times out once
// that has passed, its line showing stamps that agree with its seconds.
TEST_F(socketPairTest, LimitCountsFromTheLastByteItself) {
    gOptions.setOption("autodumptime", "1");
    gOptions.setOption("microserverdebug", "1");
    uniString::utf8 line;
    wallClock::sleepUntilIntoSecond(900000);
    long long last = monotonicMicroseconds();
    send("GET / HT");
    long long wait = 0;
    ASSERT_EQ(readError(line, last, &wait), "(none)");
    const long long byte = last;
    wallClock::sleepUntilIntoSecond(50000);
    const long long look = monotonicMicroseconds();
    const std::string early = readError(line, last, &wait);
    if (monotonicMicroseconds() - byte >= second) GTEST_SKIP() << "too slow here to tell";
    ASSERT_EQ(early, "(none)");
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, second - (look - byte));

    ::usleep(static_cast<useconds_t>(wait));
    const std::string late = readError(line, last);
    const std::string start = "[DST 1.2.3.4:5] Timeout waiting for data (";
    ASSERT_EQ(late.rfind(start, 0), 0u) << late;
    long long now = 0, then = 0, idle = 0;
    ASSERT_EQ(std::sscanf(late.c_str() + start.size(), "%lld %lld [%lld] )", &now, &then, &idle), 3) << late;
    EXPECT_EQ(idle, 1) << late;
    EXPECT_EQ(now - then, idle) << late;
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(::time(nullptr)), 1.0) << late;
}

TEST_F(socketPairTest, InstalledSettingsReachTheSendLoop) {
    installSocketIOSettings();
    gOptions.setOption("microserverdebug", "1");
    const char* data = "x";
    unsigned int left = 1;
    long long last = monotonicMicroseconds() - 31 * second;
    try {
        sendDataBuffer(near, data, left, last, "[SRC] ");
        FAIL() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[SRC] Timeout waiting to send data (", 0), 0u) << e.what();
    }
    gOptions.setOption("autodumptime", "0");
    EXPECT_EQ(sendDataBuffer(near, data, left, last, "[SRC] "), 0);
    EXPECT_EQ(left, 0u);
}

}  // namespace
