#include "server/socketIO.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "config/config.h"

namespace {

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
        if (near >= 0) ::close(near);
        if (far >= 0) ::close(far);
        near = far = -1;
        gOptions.clearAll();
    }
    void send(const std::string& s) { ASSERT_EQ(::write(far, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // The text of the exception a read throws; "(none)" when it returns.
    std::string readError(uniString::utf8& line, time_t& last) {
        try {
            readHeaderLineBlocking(near, line, last, "[DST 1.2.3.4:5] ");
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(none)";
    }
};

TEST(SocketErrorString, NamesTheCode) {
    EXPECT_EQ(socketErrorString(104).toStdString(), std::string("err=") + std::strerror(104) + "(104)");
}

TEST_F(socketPairTest, LineIsCompleteOnlyWithItsLineFeed) {
    uniString::utf8 line;
    time_t last = ::time(nullptr);
    send("GET / HT");
    const int first = readHeaderLineBlocking(near, line, last, "");
    EXPECT_GE(first, 1) << "a partial line must not read as complete";
    EXPECT_LE(first, 30);
    EXPECT_EQ(line.toStdString(), "GET / HT");

    send("TP/1.0\r\nHost: x\r\n");
    EXPECT_EQ(readHeaderLineBlocking(near, line, last, ""), 0);
    EXPECT_EQ(line.toStdString(), "GET / HTTP/1.0\r\n");
    char rest[32] = {};
    EXPECT_EQ(::read(near, rest, sizeof rest), 9) << "bytes after the line stay unread";

    uniString::utf8 empty;
    EXPECT_GE(readHeaderLineBlocking(near, empty, last, ""), 1) << "nothing available yet";
    EXPECT_TRUE(empty.empty());

    // Without a time limit the caller is still told to come back.
    gOptions.setOption("autodumptime", "0");
    last = ::time(nullptr) - 1000;
    EXPECT_EQ(readHeaderLineBlocking(near, empty, last, ""), 1);
}

TEST_F(socketPairTest, LineLimitIsExactAndAlwaysReported) {
    gOptions.setOption("maxheaderlinesize", "16");
    uniString::utf8 line;
    time_t last = ::time(nullptr);
    send(std::string(15, 'a') + "\n");
    EXPECT_EQ(readHeaderLineBlocking(near, line, last, ""), 0) << "a line of exactly the limit passes";

    line.clear();
    send(std::string(17, 'b'));
    EXPECT_EQ(readError(line, last), "[DST 1.2.3.4:5] Protocol header line is too large - exceeds 16 bytes")
        << "given even with debug off";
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
    for (const auto& c : cases) {
        TearDown();  // a fresh pair for every case
        SetUp();
        gOptions.setOption("microserverdebug", c.debug ? "1" : "0");
        uniString::utf8 line;
        time_t last = ::time(nullptr);
        if (c.timedOut) {
            last -= 31;  // autodumptime defaults to 30 s
        } else {
            ::close(far);
            far = -1;
        }
        const std::string text = readError(line, last);
        if (!*c.want) {
            EXPECT_EQ(text, "") << c.what;
        } else {
            EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.what << ": " << text;
        }
        if (c.timedOut && c.debug) {
            EXPECT_NE(text.find(" [31] )"), std::string::npos) << text;
        }
    }
}

TEST_F(socketPairTest, InstalledSettingsReachTheSendLoop) {
    installSocketIOSettings();
    gOptions.setOption("microserverdebug", "1");
    const char* data = "x";
    unsigned int left = 1;
    time_t last = ::time(nullptr) - 31;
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
