// The v1 source connection: password line, header lines, the stream it feeds
// and how it ends. The object is driven slice by slice over a socket pair,
// as a network thread would, so every reply byte and log line can be checked.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/tempDir.h"
#include "config/config.h"
#include "protocols/backupSourceStart.h"
#include "protocols/protocol_maroviaSource.h"
#include "server/bandwidth.h"
#include "server/socketIO.h"
#include "server/streamData.h"
#include "support/logCapture.h"
#include "support/wallClock.h"

using uniString::utf8;
using src = protocol_maroviaSource;

namespace {

// Tests compare this whole reply byte for byte, including the blank line that ends it, and LogIn
// also expects the sent-bytes counter to grow by exactly the length of whichever reply went out.
const char* const okReply = "OK2\r\nicy-caps:11\r\n\r\n";
const char* const badReply = "Invalid Password\r\n";
const char* const movedReply = "Stream Moved\r\n";

// ---------------------------------------------------------------- the rules

TEST(MaroviaSourceRules, PasswordLines) {
    // Each row is one call of checkPassword(line, expected). The whole line is tried first, then
    // the part after the first colon: "dj:a:b" against "a:b" gives user "dj" and password "a:b",
    // while "a:b" against "a:b" matches whole and has no user.
    struct row {
        const char* what;
        const char* line;
        const char* expected;
        bool accepted;
        const char* user;
        // Compared with EXPECT_STREQ, which tells null from "", so an accepted line has to carry
        // an empty string as its reason and not a null pointer.
        const char* reason;
    } rows[] = {
        {"the password alone", "secret", "secret", true, "", ""},
        {"user and password", "dj:secret", "secret", true, "dj", ""},
        {"user, wrong letter case", "dj:Secret", "secret", false, "dj", "Bad password."},
        {"word without colon", "nope", "secret", false, "", "Bad password."},
        {"empty line", "", "secret", false, "", "Empty password not allowed."},
        {"password holding a colon, whole line", "a:b", "a:b", true, "", ""},
        {"password holding a colon, after a user", "dj:a:b", "a:b", true, "dj", ""},
        {"only the first colon splits", "dj:x:secret", "secret", false, "dj", "Bad password."},
        {"empty user", ":secret", "secret", true, "", ""},
        {"no password configured, user and nothing", "dj:", "", false, "dj", "Bad password."},
        {"no password configured, colon only", ":", "", false, "", "Bad password."},
        // A refused line names a user only where its form carries one.
        {"password and a stream choice", "secret:#2", "other", false, "", "Bad password."},
        {"password holding a colon, mistyped", "a:c", "a:b", false, "", "Bad password."},
    };
    // An empty configured password lets nobody in: for "dj:" the part after the colon equals the
    // empty expected password, and the row still wants a refusal.
    for (const row& r : rows) {
        const auto got = src::checkPassword(r.line, r.expected);
        EXPECT_EQ(got.accepted, r.accepted) << r.what;
        EXPECT_EQ(got.user, r.user) << r.what;
        EXPECT_STREQ(got.reason, r.reason) << r.what;
    }
}

// A browser that a web page points at this port sends an HTTP request line
// (HEAD and a CORS preflight get here; GET and POST end at the sniffer): it
// must not wait in front of an encoder's log-in.
TEST(MaroviaSourceRules, WhoseTurnsAPasswordLineTakes) {
    using kind = loginThrottle::kind;
    // The noSender rows share one shape: an upper-case method, a target, then HTTP/ with one
    // digit, a dot and one digit. The later rows each break one part of it, such as "HEAD
    // HTTP/1.1" with no target or "HTTP/1.10" with a digit too many, and are then treated as a
    // password from an encoder.
    struct row {
        const char* line;
        kind expected;
    } rows[] = {
        {"HEAD /guess1 HTTP/1.1", kind::noSender},
        {"OPTIONS / HTTP/1.1", kind::noSender},
        {"SOURCE /live HTTP/1.0", kind::noSender},
        {"PUT * HTTP/2.0", kind::noSender},
        {"secret", kind::source},
        {"dj:secret", kind::source},
        {"", kind::source},
        {"with spaces in it", kind::source},
        {"head / HTTP/1.1", kind::source},
        {"HEAD HTTP/1.1", kind::source},
        {" / HTTP/1.1", kind::source},
        {"HEAD / HTTP/1.10", kind::source},
        {"HEAD / HTTP/x.1", kind::source},
        {"HEAD / http/1.1", kind::source},
    };
    for (const row& r : rows) EXPECT_EQ(src::loginKindOf(r.line), r.expected) << r.line;
}

TEST(MaroviaSourceRules, HeaderLines) {
    // The two flags stand for a configured title format and URL format. An empty or bare icy-name
    // is accepted only with the first and an empty or bare icy-url only with the second, because
    // the format can then supply the text.
    struct row {
        const char* what;
        const char* line;
        bool titleFormat, urlFormat;
        bool stored;
        // The stored key is lower case, but the defaults for empty values go by the key as it was
        // sent: "icy-genre:" stores "Misc", while "ICY-GENRE:" stores an empty value under the
        // same key.
        const char* key;
        const char* value;
    } rows[] = {
        {"plain", "icy-br:128", false, false, true, "icy-br", "128"},
        {"white space around key and value", "icy-name \t:  Radio One ", false, false, true, "icy-name", "Radio One"},
        {"mixed-case key lower-cased", "Icy-Genre:Rock", false, false, true, "icy-genre", "Rock"},
        {"value keeps later colons", "icy-url:http://x:80/", false, false, true, "icy-url", "http://x:80/"},
        {"empty genre", "icy-genre:", false, false, true, "icy-genre", "Misc"},
        {"empty irc", "icy-irc:", false, false, true, "icy-irc", "N/A"},
        {"empty xmv", "icy-xmv:", false, false, true, "icy-xmv", "N/A"},
        {"empty icq", "icy-icq:", false, false, true, "icy-icq", "0"},
        {"empty optional key", "icy-aim:", false, false, true, "icy-aim", ""},
        {"empty content type", "content-type:", false, false, true, "content-type", ""},
        {"named key in upper case is not the named key", "ICY-GENRE:", false, false, true, "icy-genre", ""},
        {"empty name without title format", "icy-name:", false, false, false, "", ""},
        {"empty name with title format", "icy-name:", true, false, true, "icy-name", ""},
        {"bare name without title format", "icy-name", false, false, false, "", ""},
        {"bare name with title format", "icy-name", true, false, true, "icy-name", ""},
        {"empty url without url format", "icy-url:", false, false, false, "", ""},
        {"bare url with url format", "icy-url", false, true, true, "icy-url", ""},
        {"title format does not excuse the url", "icy-url", true, false, false, "", ""},
        {"word without colon", "hello", false, false, false, "", ""},
        {"begins with a colon", ":value", false, false, false, "", ""},
        {"key of white space only", "  :value", false, false, false, "", ""},
    };
    for (const row& r : rows) {
        // A new map for each row, so that a size of one proves this line was stored and an empty
        // map proves that a refused line left nothing behind.
        src::headerMap h;
        EXPECT_EQ(src::storeHeaderLine(r.line, h, r.titleFormat, r.urlFormat), r.stored) << r.what;
        if (r.stored) {
            ASSERT_EQ(h.size(), 1u) << r.what;
            EXPECT_EQ(h.begin()->first, r.key) << r.what;
            EXPECT_EQ(h.begin()->second, r.value) << r.what;
        } else {
            EXPECT_TRUE(h.empty()) << r.what;
        }
    }
}

TEST(MaroviaSourceRules, RepeatedKeyReplacesTheValue) {
    src::headerMap h;
    // Both spellings fold to icy-br before they are stored, so the second line overwrites the
    // first. Without the folding the map would hold two entries and the bitrate would depend on
    // which one is looked up.
    EXPECT_TRUE(src::storeHeaderLine("icy-br:64", h, false, false));
    EXPECT_TRUE(src::storeHeaderLine("ICY-BR:128", h, false, false));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h["icy-br"], "128");
}

TEST(MaroviaSourceRules, FormatsAndBitratesAndContentTypes) {
    // Only the first %s is replaced, and a format without one comes back unchanged, so the name
    // the source sent is then dropped.
    EXPECT_EQ(src::applyFormat("My %s radio", "Joe"), "My Joe radio");
    EXPECT_EQ(src::applyFormat("%s and %s", "A"), "A and %s");
    EXPECT_EQ(src::applyFormat("Fixed", "Joe"), "Fixed");
    EXPECT_EQ(src::applyFormat("%s", ""), "");
    // A format is text, not a printf format: other conversions stay.
    EXPECT_EQ(src::applyFormat("%d %n %s", "x"), "%d %n x");

    // The header counts in thousands of bits and the result is in bits, capped at 2147483 * 1000 =
    // 2147483000, the largest whole thousand that fits a signed 32-bit integer. One step more,
    // 2147484, would give 2147484000 and overflow it.
    struct br {
        const char* value;
        int64_t bps;
    } brs[] = {
        {"128", 128000},
        {"128kbps", 128000},
        {"", 0},
        {"abc", 0},
        {"+64", 64000},
        {"-128", 0},
        {"2147483", 2147483000},
        {"2147484", 2147483000},
        {"99999999999999999999999999", 2147483000},
        {"18446744073709551617", 2147483000},
    };
    // The last value in the table is 2^64 + 1. A parser that wrapped at 64 bits would read it as 1
    // and report 1000 bps, so the expected cap shows that long digit strings saturate.
    for (const auto& b : brs) {
        src::headerMap h{{"icy-br", b.value}};
        EXPECT_EQ(src::sourceBitrate(h), b.bps) << b.value;
    }
    EXPECT_EQ(src::sourceBitrate({}), 0);

    // The type a backup source is told to expect. Missing, empty and "mp3" become audio/mpeg, and
    // audio/aac becomes audio/aacp. The match is case-sensitive, so "Audio/AAC" passes through as
    // it was sent.
    struct ct {
        const char* sent;  // nullptr: none sent
        const char* backup;
    } cts[] = {
        {nullptr, "audio/mpeg"}, {"", "audio/mpeg"},          {"mp3", "audio/mpeg"},
        {"audio/mp3", "audio/mpeg"}, {"audio/aac", "audio/aacp"}, {"audio/ogg", "audio/ogg"},
        {"Audio/AAC", "Audio/AAC"},
    };
    for (const auto& c : cts) {
        src::headerMap h;
        // A null entry leaves the key out of the map altogether, which is a different input from a
        // key stored with an empty value. Both must lead to the default type.
        if (c.sent) h["content-type"] = c.sent;
        EXPECT_EQ(src::backupContentType(h), c.backup) << (c.sent ? c.sent : "(none)");
    }
}

// ---------------------------------------------------------------- driven

// The object on one end of a socket pair; the test plays the tool on the
// other end.
class driven {
public:
    // received: what the sniffer read past the password line.
    driven(int listenPort, const std::string& firstLine, const std::string& received = "",
           const char* address = "127.0.0.1") {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        // Only the object's end is made non-blocking. The tool's end still blocks, so a test that
        // writes more than the socket buffer holds before running a slice would hang, as both ends
        // live in one thread.
        tool = sv[1];
        socketInput input;
        // These bytes are placed in the input buffer and do not pass through the socket, so poll()
        // will not report them. The object has to use them up before it waits on its descriptor.
        input.keep(reinterpret_cast<const uint8_t*>(received.data()), received.size());
        // The object takes over sv[0]. This class closes only the tool's end, so the object is
        // what has to close the other one.
        obj = std::make_unique<src>(sv[0], "localhost", address, 40000, listenPort, utf8(firstLine), 0,
                                    std::move(input));
    }
    ~driven() {
        obj.reset();
        ::close(tool);
    }

    // Slices until the object waits for something that is not there yet, or
    // ends (thrown text kept as the runner would log it). A wait for time
    // alone (a held-back reply) is waited out, as the runner would.
    void run() {
        // The bound keeps an object that asks to run again for ever from hanging the test. Each
        // pass starts with a slice and looks at the wait afterwards, so calling run() after a
        // sleep lets the object notice an expired time limit even when no byte has come.
        for (int i = 0; i < 10000 && obj; ++i) {
            if (!once()) return;
            const runnable::timeSliceResult& r = last;
            if (r.m_runAgain) continue;
            std::vector<pollfd> p;
            for (int fd : r.m_readSet) p.push_back({fd, POLLIN, 0});
            for (int fd : r.m_writeSet) p.push_back({fd, POLLOUT, 0});
            // Both parts of the time-out are joined into microseconds, in 64 bits so that a long
            // idle limit does not overflow.
            const long long waitUs = r.m_timeoutSeconds * 1000000LL + r.m_timeoutMicroseconds;
            // Only a wait with no descriptor at all is slept through, and only up to two seconds.
            // A socket wait with a time limit is not: run() returns there, and the tests for time
            // limits do their own sleeping.
            if (p.empty() && waitUs > 0 && waitUs <= 2000000) {
                ::usleep(static_cast<useconds_t>(waitUs));
                continue;
            }
            // A poll with zero time-out only asks whether something is ready now. If not, the
            // object is waiting for the test to act, and control goes back to it.
            if (p.empty() || ::poll(p.data(), p.size(), 0) <= 0) return;
        }
    }

    // One slice, kept in last; false once the object has ended.
    bool once() {
        // A source can end in two ways, and tests tell them apart by thrown: an exception leaves
        // its text there, while a slice that reports m_done leaves it empty. Either way the object
        // is destroyed at once, so the log lines of its destructor are written before the test
        // looks.
        try {
            last = obj->timeSlice();
        } catch (const std::exception& e) {
            thrown = e.what();
            ended = true;
            obj.reset();
            return false;
        }
        if (last.m_done) {
            ended = true;
            obj.reset();
        }
        return !ended;
    }

    // Writes as the tool and then lets the source react. The assertion also demands that the bytes
    // went out in one piece, and MSG_NOSIGNAL turns a write to a closed peer into a failed
    // assertion instead of a signal that kills the test program.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(tool, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        run();
    }
    // Everything the server has sent so far.
    std::string received() {
        std::string out;
        char buf[4096];
        // Takes what is there without waiting and removes it, so a second call returns only newer
        // bytes. It also works after the object has gone, because bytes it sent before closing
        // stay readable at this end.
        for (;;) {
            pollfd p{tool, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            const ssize_t n = ::recv(tool, buf, sizeof buf, 0);
            // poll() also reports a closed peer as readable, and recv() then returns 0. Without
            // this exit the loop would spin for ever on a source that has ended.
            if (n <= 0) break;
            out.append(buf, n);
        }
        return out;
    }
    // Shuts down only the sending half: the source reads end of file, while the descriptor stays
    // open for received() and for the close in the destructor.
    void closeTool() {
        ::shutdown(tool, SHUT_WR);
        run();
    }

    int tool = -1;
    // Null once the source has ended, so a test that calls timeSlice() on it directly has to check
    // ended first.
    std::unique_ptr<src> obj;
    bool ended = false;
    std::string thrown;
    // The result of the latest slice that returned normally. After an exception it still holds the
    // slice before that one.
    runnable::timeSliceResult last;
};

// Options, streams, byte counters and the backup maker are shared by the whole process, so each
// test has to start from a known configuration and take its stream away again. Counters are not
// reset, which is why tests compare them with a value taken beforehand.
class MaroviaSource : public ::testing::Test {
protected:
    void SetUp() override { configure(""); }
    void TearDown() override {
        // The backup test installs a lambda that refers to a local variable of that test, so it
        // must be gone before any other test can cause a call.
        setBackupSourceMaker(nullptr);
        streamData::killAllSources();
        gOptions.clearAll();
        // Checked after killAllSources(), so a stream that is still counted here was being held by
        // something else.
        EXPECT_EQ(streamData::totalStreams(), 0) << "a test left a stream behind";
    }
    // Writes a small base configuration followed by the lines of the test. A key given again there
    // replaces the base value, which is how rows set another password or buffer size.
    void configure(const std::string& lines) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. With a named stream still open, the load below could read an incomplete file.
        std::ofstream(dir / "v1.conf", std::ios::binary)
            << "password=secret\nbuffertype=0\nfixedbuffersize=65536\n" << lines;
        // Drops the options of the previous row first. Otherwise a stream password or bitrate
        // limit set there would still apply here.
        gOptions.clearAll();
        ASSERT_TRUE(gOptions.load(utf8(dir / "v1.conf"), true));
        installSocketIOSettings();
    }
    // Logs in with the password and sends the header lines and the blank line.
    std::unique_ptr<driven> attached(const std::string& headers, const std::string& firstLine = "secret",
                                     int listenPort = 8001) {
        // The reply is read and checked before the headers go out, so a later received() does not
        // see it again. Each header line must bring its own line end, and the "\r\n" added here is
        // the blank line that ends them. The source may have been refused by then, so callers
        // check ended before going on.
        auto d = std::make_unique<driven>(listenPort, firstLine);
        d->run();
        EXPECT_EQ(d->received(), okReply);
        d->send(headers + "\r\n");
        return d;
    }
    static streamInfo infoOf(size_t id) {
        streamInfo i;
        streamData::extraInfo x;
        streamData::getStreamInfo(id, i, x);
        return i;
    }

    // Test fixtures are built anew for each test, so the directory and the captured log belong to
    // one test. Its rows share them, though, and rows that expect the same text have to compare
    // counts.
    tempDir dir;
    logCapture log;
};

TEST_F(MaroviaSource, LogIn) {
    // Each row logs in on port 8001, which no stream claims as its own, so stream 1 is the one
    // meant and the options ending in _1 apply. A stream password that is set replaces the
    // server's; an empty one falls back to it.
    struct row {
        const char* what;
        const char* config;
        const char* line;
        const char* reply;
        const char* error;  // the ERROR line, "" for none
    } rows[] = {
        {"right password", "", "secret", okReply, ""},
        {"user and password", "", "dj:secret", okReply, ""},
        {"wrong password", "", "wrong", badReply,
         "[SRC 127.0.0.1 sid=1] Marovia 1 source connection denied. Bad password."},
        {"user with a wrong password", "", "dj:Secret", badReply,
         "[SRC 127.0.0.1 sid=1] Marovia 1 source connection denied for user (dj). Bad password."},
        {"empty password", "", "", badReply,
         "[SRC 127.0.0.1 sid=1] Marovia 1 source connection denied. Empty password not allowed."},
        {"password and a stream choice: no user, no password in the log", "", "secret:#2", badReply,
         "[SRC 127.0.0.1 sid=1] Marovia 1 source connection denied. Bad password."},
        {"moved stream, right password", "streamid_1=1\nstreammovedurl_1=http://elsewhere/\n", "secret", movedReply,
         "[SRC 127.0.0.1 sid=1] Source rejected. Stream is configured as having moved."},
        {"stream's own password", "streamid_1=1\nstreampassword_1=own\n", "own", okReply, ""},
        {"server password not valid for a stream with its own", "streamid_1=1\nstreampassword_1=own\n", "secret",
         badReply, "[SRC 127.0.0.1 sid=1] Marovia 1 source connection denied. Bad password."},
        {"empty stream password falls back", "streamid_1=1\nstreampassword_1=\n", "secret", okReply, ""},
        {"password holding a colon", "password=a:b\n", "a:b", okReply, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        configure(r.config);
        const size_t errorsBefore = log.count('E', "");
        // Several rows expect the very same ERROR line, so finding it in the log could be the work
        // of an earlier row. Counting before and after shows that this connection wrote one of its
        // own.
        const size_t linesBefore = log.count('E', r.error);
        const uint64_t sentBefore = bandwidth::get(bandwidth::SOURCE_V1_SENT);
        driven d(8001, r.line);
        // A refusal can hold back later answers to the same address, and the rows share one. run()
        // waits such a delay out, so the reply is complete when it returns.
        d.run();
        EXPECT_EQ(d.received(), r.reply);
        // Refusals count as sent traffic too, so the same sum holds for all three replies.
        EXPECT_EQ(bandwidth::get(bandwidth::SOURCE_V1_SENT) - sentBefore, std::string(r.reply).size());
        log.flush();
        if (*r.error) {
            EXPECT_TRUE(log.contains(std::string("ERROR ") + r.error));
            EXPECT_EQ(log.count('E', r.error), linesBefore + 1) << "this source's own line";
            EXPECT_TRUE(d.ended) << "a refused source closes after its reply";
            EXPECT_EQ(d.thrown, "");
        } else {
            EXPECT_EQ(log.count('E', ""), errorsBefore);
            EXPECT_FALSE(d.ended);
            EXPECT_GT(d.last.m_timeoutSeconds, 0) << "a tool that goes quiet after the reply is timed out";
        }
        EXPECT_EQ(streamData::totalStreams(), 0) << "nothing reaches the registry before the headers";
    }
    // A refused source leaves only its ERROR line; the five accepted ones
    // log their disconnection.
    log.flush();
    EXPECT_EQ(log.count('I', "Marovia 1 source disconnected."), 5u);
}

// An encoder library first sends "!POKE" as its password line to see that
// the port answers, then connects again to log in: no password was tried.
TEST_F(MaroviaSource, AProbeIsClosedQuietlyAndDoesNotHoldTheLogInAfterIt) {
    // Only the exact line "!POKE" is a probe. Another letter case or a user in front makes it an
    // ordinary wrong password, with a reply, an ERROR line and a delay for the next log-in.
    struct row {
        const char* what;
        const char* first;
        bool refused;  // the first line counts as a wrong password
    } rows[] = {
        {"probe", "!POKE", false},
        {"wrong password", "!poke", true},
        {"probe with a user", "dj:!POKE", true},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // An address of its own: refusals of one address hold its later answers.
        const std::string address = "10.45.0." + std::to_string(++n);
        const size_t errorsBefore = log.count('E', "");
        // The first line is judged in the first slice, before the log-in comes.
        driven first(8001, r.first, "", address.c_str());
        first.once();
        driven login(8001, "secret", "", address.c_str());
        login.once();
        // A held answer waits for its time alone; one that may go waits to write.
        EXPECT_EQ(login.last.m_writeSet.empty(), r.refused);
        first.run();
        EXPECT_TRUE(first.ended);
        EXPECT_EQ(first.thrown, "");
        // After a refusal this run sleeps until the held answer may go. The delay costs the right
        // password time but does not turn it away.
        login.run();
        EXPECT_EQ(login.received(), okReply);
        log.flush();
        const std::string pfx = "[SRC " + address + " sid=1] ";
        if (r.refused) {
            EXPECT_EQ(first.received(), badReply);
            EXPECT_EQ(log.count('E', ""), errorsBefore + 1);
        } else {
            EXPECT_EQ(first.received(), "") << "closed without an answer";
            EXPECT_EQ(log.count('E', ""), errorsBefore);
            EXPECT_TRUE(log.contains("INFO " + pfx + "Marovia 1 source probe (!POKE) closed; no password tried."));
            // The log-in with the same address is still connected here and has not logged its end
            // yet, so this line could only have come from the probe. The check would fail if it
            // came after the end of the loop body.
            EXPECT_FALSE(log.contains("INFO " + pfx + "Marovia 1 source disconnected."));
        }
        EXPECT_TRUE(log.contains("INFO " + pfx + "Marovia 1 source connection starting."));
    }
}

TEST_F(MaroviaSource, UserNameBecomesTheStreamDj) {
    auto d = attached("icy-name:Radio\r\nicy-br:128\r\n", "dj:secret");
    ASSERT_FALSE(d->ended) << d->thrown;
    EXPECT_TRUE(streamData::isStreamSourceConnected(1));
    EXPECT_EQ(infoOf(1).dj, "dj");
    EXPECT_EQ(infoOf(1).name, "Radio");
    // The stream's info gives the bitrate in thousands, as in the header, whereas sourceBitrate()
    // and the backup maker deal in bits per second, 128000 for the same source.
    EXPECT_EQ(infoOf(1).bitrate, 128);
}

TEST_F(MaroviaSource, HeaderOutcomes) {
    // The header limit is tested before a line is looked at and counts distinct keys. With a limit
    // of 2, the keys a and b fill it, and whatever comes next is too much, even the blank line.
    // Four lines with the key a store one entry and pass.
    struct row {
        const char* what;
        // A bitrate limit set for the stream beats the server's, even a higher one: 96000 passes
        // under 320000 although the server allows 64000. A stream limit of 0 counts as not set,
        // and the server's 64000 then refuses the same source.
        const char* config;
        const char* headers;
        const char* error;  // thrown text; "" when the source attaches
        const char* name;   // the stream's name once attached
        const char* genre;
    } rows[] = {
        {"empty genre", "", "icy-name:A\r\nicy-genre:\r\n", "", "A", "Misc"},
        {"empty optional key", "", "icy-name:A\r\nicy-aim:\r\nicy-genre:Jazz\r\n", "", "A", "Jazz"},
        {"no headers at all", "", "", "", "", "Misc"},
        {"bad line", "", "icy-name:A\r\nnonsense\r\n",
         "[SRC 127.0.0.1 sid=1] Marovia 1 source connection rejected. Bad icy header string [nonsense]", "", ""},
        {"line that begins with a colon", "", ":x\r\n",
         "[SRC 127.0.0.1 sid=1] Marovia 1 source connection rejected. Bad icy header string [:x]", "", ""},
        {"bare name without a title format", "", "icy-name\r\n",
         "[SRC 127.0.0.1 sid=1] Marovia 1 source connection rejected. Bad icy header string [icy-name]", "", ""},
        {"title format with the name in it", "titleformat=My %s radio\n", "icy-name:Joe\r\n", "", "My Joe radio",
         "Misc"},
        {"title format without a place for the name", "titleformat=Fixed\n", "", "", "Fixed", "Misc"},
        {"bare name with a title format", "titleformat=[%s]\n", "icy-name\r\n", "", "[]", "Misc"},
        {"too many header lines", "maxheaderlinecount=2\n", "a:1\r\nb:2\r\nc:3\r\n",
         "[SRC 127.0.0.1 sid=1] Max icy header lines exceeded", "", ""},
        {"blank line after the limit", "maxheaderlinecount=2\n", "a:1\r\nb:2\r\n",
         "[SRC 127.0.0.1 sid=1] Max icy header lines exceeded", "", ""},
        {"one key repeated does not count again", "maxheaderlinecount=2\n", "a:1\r\na:2\r\na:3\r\na:4\r\n", "", "",
         "Misc"},
        {"bitrate at the limit", "maxbitrate=128000\n", "icy-br:128\r\n", "", "", "Misc"},
        {"bitrate over the limit", "maxbitrate=128000\n", "icy-br:129\r\n",
         "[SRC 127.0.0.1 sid=1] Source rejected. Only bitrates up to 128000bps are allowed - detected 129000bps.", "",
         ""},
        {"huge bitrate cannot wrap under the limit", "maxbitrate=128000\n", "icy-br:18446744073709551745\r\n",
         "[SRC 127.0.0.1 sid=1] Source rejected. Only bitrates up to 128000bps are allowed - detected "
         "2147483000bps.",
         "", ""},
        {"huge bitrate without a limit", "", "icy-br:99999999999999999999\r\n", "", "", "Misc"},
        {"no limit", "maxbitrate=0\n", "icy-br:9999\r\n", "", "", "Misc"},
        {"stream limit 0 falls back to the server limit", "streamid_1=1\nstreammaxbitrate_1=0\nmaxbitrate=64000\n",
         "icy-br:96\r\n",
         "[SRC 127.0.0.1 sid=1] Source rejected. Only bitrates up to 64000bps are allowed - detected 96000bps.", "",
         ""},
        {"stream limit over the server limit", "streamid_1=1\nstreammaxbitrate_1=320000\nmaxbitrate=64000\n",
         "icy-br:96\r\n", "", "", "Misc"},
        {"unconfigured stream when configurations are required", "requirestreamconfigs=1\n", "icy-br:96\r\n",
         "[SRC 127.0.0.1 sid=1] Source rejected. Stream 1 must be defined in config file", "", ""},
        {"configured stream when configurations are required", "requirestreamconfigs=1\nstreamid_1=1\n",
         "icy-br:96\r\n", "", "", "Misc"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        configure(r.config);
        // The password is right in each row, so the OK reply has already gone out when the headers
        // are refused. The tool gets no second reply, and the reason appears only in the thrown
        // text.
        auto d = attached(r.headers);
        if (*r.error) {
            EXPECT_TRUE(d->ended);
            EXPECT_EQ(d->thrown, r.error);
            EXPECT_EQ(streamData::totalStreams(), 0);
        } else {
            ASSERT_FALSE(d->ended) << d->thrown;
            ASSERT_TRUE(streamData::isStreamSourceConnected(1));
            EXPECT_EQ(infoOf(1).name, r.name);
            EXPECT_EQ(infoOf(1).genre, r.genre);
        }
        d.reset();
        // The rows all feed stream 1. If it stayed in the registry, the next row could be refused
        // because a source is already connected, whatever its headers say.
        streamData::killAllSources();
        ASSERT_EQ(streamData::totalStreams(), 0);
    }
    // Refused after the password: no disconnection line.
    log.flush();
    // Twelve rows have an empty error text. Each of those sources was attached until d.reset()
    // destroyed it, and that wrote one line.
    EXPECT_EQ(log.count('I', "Marovia 1 source disconnected."), 12u);
}

TEST_F(MaroviaSource, AudioGoesIntoTheV1RingAndIsCounted) {
    auto d = attached("icy-br:128\r\ncontent-type:audio/mpeg\r\n");
    ASSERT_FALSE(d->ended) << d->thrown;
    // The pointer from accessStream() is given back with streamClientLost() at the end of the
    // test. In between, the test can read the ring while the source writes to it.
    streamData* s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    const uint32_t start = s->v1Ring.writePos();
    const uint64_t recvBefore = bandwidth::get(bandwidth::SOURCE_V1_RECV);
    std::string audio;
    // Multiples of 7 taken as bytes run through all 256 values, so the audio contains zeros,
    // carriage returns and line feeds. Treating it as text or copying it with a small shift would
    // show in the comparison.
    for (int i = 0; i < 5000; ++i) audio.push_back(static_cast<char>(i * 7));
    d->send(audio);
    // Positions are unsigned and keep counting, so the difference is the number of bytes written
    // even if the counter should wrap.
    EXPECT_EQ(s->v1Ring.writePos() - start, audio.size());
    EXPECT_EQ(bandwidth::get(bandwidth::SOURCE_V1_RECV) - recvBefore, audio.size());
    std::string copy(audio.size(), '\0');
    size_t got = 0;
    s->v1Ring.copyOut(start, copy.data(), copy.size(), got);
    EXPECT_EQ(got, audio.size());
    EXPECT_EQ(copy, audio);
    // It waits to read, with the idle limit as its time-out.
    EXPECT_FALSE(d->last.m_readSet.empty());
    EXPECT_GT(d->last.m_timeoutSeconds, 0);
    streamData::streamClientLost("[T] ", s);
}

// A tool that sends its header lines and audio with the password line,
// without waiting for the reply: the sniffer read them with the line, and
// they reach the stream as if they had come after the reply.
TEST_F(MaroviaSource, BytesSentWithThePasswordLineAreNotLost) {
    std::string audio;
    for (int i = 0; i < 3000; ++i) audio.push_back(static_cast<char>(i * 13));
    // The rows cut the same input in three places: after everything, in the middle of a header
    // line, and between the blank line and the audio. The stream must come out the same each time.
    struct row {
        const char* what;
        std::string received;  // with the password line
        std::string sent;      // through the socket afterwards
    } rows[] = {
        {"headers and audio", "icy-name:Along\r\nicy-br:64\r\n\r\n" + audio, ""},
        {"part of a header line", "icy-name:Al", "ong\r\nicy-br:64\r\n\r\n" + audio},
        {"headers, audio after them", "icy-name:Along\r\nicy-br:64\r\n\r\n", audio},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t recvBefore = bandwidth::get(bandwidth::SOURCE_V1_RECV);
        driven d(8001, "secret", r.received);
        // In the first row nothing more arrives through the socket. A source that waited on it
        // with kept bytes still unread would make run() return early, and the stream checks below
        // would fail.
        d.run();
        EXPECT_EQ(d.received(), okReply);
        if (!r.sent.empty()) d.send(r.sent);
        ASSERT_FALSE(d.ended) << d.thrown;
        ASSERT_TRUE(streamData::isStreamSourceConnected(1)) << "the headers were read";
        EXPECT_EQ(infoOf(1).name, "Along");
        streamData* s = streamData::accessStream(1);
        ASSERT_NE(s, nullptr);
        // The stream is new in each row, so its ring starts at position 0 and the position itself
        // is the amount of audio. This depends on the cleanup at the end of the loop.
        ASSERT_EQ(s->v1Ring.writePos(), audio.size());
        std::string copy(audio.size(), '\0');
        size_t got = 0;
        s->v1Ring.copyOut(0, copy.data(), copy.size(), got);
        EXPECT_EQ(copy, audio);
        // The count was taken before the connection, yet only the audio is in the difference:
        // header bytes are not counted as received stream data, even when they arrive together
        // with it.
        EXPECT_EQ(bandwidth::get(bandwidth::SOURCE_V1_RECV) - recvBefore, audio.size());
        streamData::streamClientLost("[T] ", s);
        d.obj.reset();
        streamData::killAllSources();
    }
}

// A slice moves at most maxBytesPerSlice, and into a small ring no more than
// a share of it: the listeners of the thread send only after the slice, so a
// backlog (a thread the machine held back) would otherwise lap them.
TEST_F(MaroviaSource, OneSliceMovesABoundedAmount) {
    // One row for each bound. In the ring of 65536 bytes the share of the ring is the smaller
    // limit; in the one of 4194304 bytes maxBytesPerSlice is reached first.
    const struct {
        uint32_t ring;
        size_t share;
    } rows[] = {{65536, 65536 / ringBuffer::hurryShare}, {4u << 20, src::maxBytesPerSlice}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ring);
        configure("fixedbuffersize=" + std::to_string(row.ring) + "\n");
        auto d = attached("icy-br:128\r\n");
        ASSERT_FALSE(d->ended) << d->thrown;
        streamData* s = streamData::accessStream(1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->v1Ring.size(), row.ring);
        const int big = 4 << 20;
        // Room for far more than one slice may take (root may raise the limits).
        ::setsockopt(d->tool, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        ::fcntl(d->tool, F_SETFL, ::fcntl(d->tool, F_GETFL) | O_NONBLOCK);
        std::string chunk(65536, 'x');
        size_t queued = 0;
        // Fills the socket until three slices' worth is waiting or the kernel takes no more. The
        // tool's end was made non-blocking just above, since nobody reads during this loop.
        while (queued < 3 * src::maxBytesPerSlice) {
            const ssize_t n = ::send(d->tool, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            queued += static_cast<size_t>(n);
        }
        // With no more than the share waiting, the slice would stop for lack of data, and the test
        // could not tell that from the limit.
        if (queued <= row.share) GTEST_SKIP() << "socket buffers too small here";
        const uint32_t start = s->v1Ring.writePos();
        // One slice is called directly. run() would keep going while the socket has data and hide
        // how much a single slice moved.
        const auto r = d->obj->timeSlice();
        EXPECT_EQ(s->v1Ring.writePos() - start, row.share);
        EXPECT_FALSE(r.m_done);
        EXPECT_FALSE(r.m_runAgain) << "run-again would keep the thread in this source";
        // The rest of the backlog is not forgotten: the socket is still readable, so the next wait
        // on it ends at once, after other connections have had their turn.
        EXPECT_FALSE(r.m_readSet.empty());
        streamData::streamClientLost("[T] ", s);
        d->obj.reset();
        streamData::killAllSources();
    }
}

// A tool writing a byte at a time: after a small read the source waits a
// moment instead of its socket, so the next read takes the bytes that came
// meanwhile in one go, and none is lost or reordered.
TEST_F(MaroviaSource, TinyWritesAreReadTogetherAfterAPause) {
    auto d = attached("icy-br:128\r\n");
    ASSERT_FALSE(d->ended) << d->thrown;
    streamData* s = streamData::accessStream(1);
    ASSERT_NE(s, nullptr);
    const uint32_t start = s->v1Ring.writePos();
    // Sent with the plain call, because d->send() would go on to run slices and sleep through the
    // very pause that is to be examined.
    ASSERT_EQ(::send(d->tool, "a", 1, MSG_NOSIGNAL), 1);
    auto r = d->obj->timeSlice();
    EXPECT_TRUE(r.m_readSet.empty()) << "a small read pauses instead of waiting on the socket";
    EXPECT_EQ(r.m_timeoutSeconds, 0);
    EXPECT_EQ(r.m_timeoutMicroseconds, src::smallReadPause);
    std::string sent = "a";
    // Adds the 25 letters from b to z, one write each, while the source is not run. The slice
    // after the pause must pick them all up, bringing the total to 26.
    for (char c = 'b'; c <= 'z'; ++c) {
        ASSERT_EQ(::send(d->tool, &c, 1, MSG_NOSIGNAL), 1);
        sent.push_back(c);
    }
    EXPECT_EQ(s->v1Ring.writePos() - start, 1u) << "nothing read during the pause";
    r = d->obj->timeSlice();
    EXPECT_EQ(s->v1Ring.writePos() - start, sent.size());
    std::string copy(sent.size(), '\0');
    size_t got = 0;
    s->v1Ring.copyOut(start, copy.data(), copy.size(), got);
    EXPECT_EQ(copy, sent);
    // Nothing more came: it waits on its socket again, and still notices the tool leaving.
    r = d->obj->timeSlice();
    EXPECT_FALSE(r.m_readSet.empty());
    streamData::streamClientLost("[T] ", s);
    d->closeTool();
    EXPECT_TRUE(d->ended);
}

TEST_F(MaroviaSource, SecondSourceOnABusyStreamIsRefused) {
    auto first = attached("icy-br:128\r\n");
    ASSERT_FALSE(first->ended) << first->thrown;
    // The log-in itself succeeds and attached() sees the OK reply. The stream is claimed only once
    // the headers are complete, so that is where the second source is turned away.
    auto second = attached("icy-br:128\r\n");
    EXPECT_TRUE(second->ended);
    EXPECT_EQ(second->thrown, "[SRC 127.0.0.1 sid=1] Source rejected. A source is already connected.");
    second.reset();
    // The first one still feeds the stream.
    EXPECT_TRUE(streamData::isStreamSourceConnected(1));
    first->send("abc");
    EXPECT_FALSE(first->ended);
    log.flush();
    // The first source is still attached and the refused one leaves no such line, so the count
    // stays at zero.
    EXPECT_EQ(log.count('I', "Marovia 1 source disconnected."), 0u);
}

TEST_F(MaroviaSource, ToolClosingEndsTheSourceAndReleasesTheStream) {
    // The way the source ends is the same in both passes. Only with its debug option on does it
    // throw a text about the closed socket; otherwise it finishes quietly.
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "quiet");
        configure(debug ? "maroviasourcedebug=1\n" : "");
        auto d = attached("icy-br:128\r\n");
        ASSERT_FALSE(d->ended) << d->thrown;
        d->closeTool();
        EXPECT_TRUE(d->ended);
        EXPECT_EQ(d->thrown,
                  debug ? "[SRC 127.0.0.1 sid=1] Remote socket closed while waiting for stream data." : "");
        EXPECT_FALSE(streamData::isStreamSourceConnected(1));
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
    log.flush();
    EXPECT_EQ(log.count('I', "[SRC 127.0.0.1 sid=1] Marovia 1 source disconnected."), 2u);
    // The debug run names every state it enters, and the headers.
    EXPECT_TRUE(log.contains("DEBUG [SRC 127.0.0.1 sid=1] state_ConfirmPassword"));
    EXPECT_TRUE(log.contains("DEBUG [SRC 127.0.0.1 sid=1] state_GetStreamData"));
    EXPECT_TRUE(log.contains("DEBUG [SRC 127.0.0.1 sid=1] icy header [icy-br:128]"));
    // Written by the destructor, which once() triggers as soon as the slice has thrown. The line
    // is therefore in the log although d itself lived a little longer.
    EXPECT_TRUE(log.contains("DEBUG [SRC 127.0.0.1 sid=1] ~protocol_maroviaSource"));
}

TEST_F(MaroviaSource, ToolClosingStartsTheBackupSource) {
    // The starting values, a bitrate of -1 and stream 0, are ones the rows do not expect, so a
    // maker that was not called cannot look like one called with the right arguments.
    struct started {
        size_t stream = 0;
        int bitrate = -1;
        std::string contentType;
        int calls = 0;
    } got;
    // Stands in for the real maker, notes its arguments and returns null, so no backup connection
    // is made. The source has to cope with getting nothing back.
    setBackupSourceMaker([&](const config::streamConfig& c, int bitrate, const utf8& type) -> runnable* {
        got.stream = c.streamID;
        got.bitrate = bitrate;
        got.contentType = type.toStdString();
        ++got.calls;
        return nullptr;
    });
    configure("streamid_1=1\nstreambackupurl_1=http://127.0.0.1:1/backup\n");
    struct row {
        const char* headers;
        int bitrate;
        const char* contentType;
    } rows[] = {
        {"icy-br:128\r\n", 128000, "audio/mpeg"},
        {"icy-br:64\r\ncontent-type:audio/aac\r\n", 64000, "audio/aacp"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.headers);
        got = {};
        auto d = attached(r.headers);
        ASSERT_FALSE(d->ended) << d->thrown;
        d->closeTool();
        EXPECT_TRUE(d->ended);
        EXPECT_EQ(got.calls, 1);
        EXPECT_EQ(got.stream, 1u);
        // The maker gets bits per second, the header's 128 turned into 128000.
        EXPECT_EQ(got.bitrate, r.bitrate);
        EXPECT_EQ(got.contentType, r.contentType);
        EXPECT_FALSE(streamData::isStreamSourceConnected(1));
        d.reset();
        streamData::killAllSources();
    }
    log.flush();
    EXPECT_EQ(log.count('I', "[SRC 127.0.0.1 sid=1] Marovia 1 source disconnected - trying source backup."), 2u);
    // The full stop in the search text matters: the backup line continues with " - trying source
    // backup." and does not match, so zero means that it replaces the plain line.
    EXPECT_EQ(log.count('I', "Marovia 1 source disconnected."), 0u);
}

TEST_F(MaroviaSource, StreamTakenOutOfServiceEndsTheSource) {
    auto d = attached("icy-br:128\r\n");
    ASSERT_FALSE(d->ended) << d->thrown;
    // Takes the stream away while the source is still attached to it. The source finds out only in
    // its next slice, which send() runs, and then ends without an exception.
    streamData::killSource(1);
    d->send("more audio");
    EXPECT_TRUE(d->ended);
    EXPECT_EQ(d->thrown, "");
    log.flush();
    EXPECT_EQ(log.count('I', "Marovia 1 source disconnected."), 1u);
}

TEST_F(MaroviaSource, OwnLegacyPortPicksTheStream) {
    // Streams 2 and 3 claim the same port and stream 2 gets the source. Only stream 2 has the
    // password "two", so the log-in already shows whose settings were used.
    configure(
        "streamid_2=2\nstreamportlegacy_2=9100\nstreampassword_2=two\n"
        "streamid_3=3\nstreamportlegacy_3=9100\n");
    auto d = attached("icy-br:128\r\n", "two", 9100);
    ASSERT_FALSE(d->ended) << d->thrown;
    EXPECT_TRUE(streamData::isStreamSourceConnected(2));
    EXPECT_FALSE(streamData::isStreamSourceConnected(3));
    log.flush();
    EXPECT_TRUE(log.contains("INFO [SRC 127.0.0.1 sid=2] Marovia 1 source connection starting."));

    // Any other port feeds stream 1, configured or not.
    auto other = attached("icy-br:128\r\n", "secret", 9101);
    ASSERT_FALSE(other->ended) << other->thrown;
    EXPECT_TRUE(streamData::isStreamSourceConnected(1));
    // Stream 1 has no configuration here, so its path is the default "/".
    EXPECT_EQ(infoOf(1).publicUrl.path, "/");
}

TEST_F(MaroviaSource, PublicUrlOfTheStream) {
    configure("portbase=8500\nstreamid_1=1\nstreampath_1=/live\n");
    auto d = attached("icy-br:128\r\n");
    ASSERT_FALSE(d->ended) << d->thrown;
    EXPECT_EQ(infoOf(1).publicUrl.scheme, "http");
    // No public port is set, so the port base is used. The second half sets both, and there the
    // public port wins.
    EXPECT_EQ(infoOf(1).publicUrl.port, "8500");
    EXPECT_EQ(infoOf(1).publicUrl.path, "/live");
    d.reset();
    streamData::killAllSources();

    configure("portbase=8500\npublicport=80\n");
    d = attached("icy-br:128\r\n");
    ASSERT_FALSE(d->ended) << d->thrown;
    EXPECT_EQ(infoOf(1).publicUrl.port, "80");
}

TEST_F(MaroviaSource, PartialHeaderLineStillTimesOut) {
    configure("autodumptime=1\nmaroviasourcedebug=1\nmicroserverdebug=1\n");
    driven d(8001, "secret");
    d.run();
    EXPECT_EQ(d.received(), okReply);
    // Without a line end the source stays in its header state and has stored nothing, so it is the
    // wait for the rest of the line that must run out.
    d.send("icy-name:no line feed");
    ASSERT_FALSE(d.ended);
    // The wait always has a limit, so the time-out is noticed.
    EXPECT_GT(d.last.m_timeoutSeconds, 0);
    ::sleep(2);
    // No new bytes have come. The slice that begins run() compares the time, two seconds against a
    // limit of one, and ends the source.
    d.run();
    EXPECT_TRUE(d.ended);
    EXPECT_NE(d.thrown.find("Timeout waiting for data ("), std::string::npos) << d.thrown;
}

TEST_F(MaroviaSource, IdleSourceTimesOut) {
    configure("autodumptime=1\nmaroviasourcedebug=1\n");
    auto d = attached("icy-br:128\r\n");
    ASSERT_FALSE(d->ended) << d->thrown;
    // The source has only just attached, so it asks for the whole limit of one second.
    EXPECT_EQ(d->last.m_timeoutSeconds, 1);
    ::sleep(2);
    d->run();
    EXPECT_TRUE(d->ended);
    // rfind() with position 0 tests only whether the text begins this way. The part after the
    // parenthesis is left open.
    EXPECT_EQ(d->thrown.rfind("[SRC 127.0.0.1 sid=1] Timeout waiting for stream data (", 0), 0u) << d->thrown;
    EXPECT_EQ(streamData::totalStreams(), 0);
}

// A byte late in one wall-clock second and a look early in the second the
// limit later: in whole seconds that is the limit, though much less has
// passed. The source stays, asks to be woken for what is really left, and
// ends once that has passed.
TEST_F(MaroviaSource, IdleLimitCountsFromTheLastByteItself) {
    using clk = std::chrono::steady_clock;
    const auto us = [](clk::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    const int limit = 2;
    configure("autodumptime=" + std::to_string(limit) + "\nmaroviasourcedebug=1\n");
    auto d = attached("icy-br:128\r\n");
    ASSERT_FALSE(d->ended) << d->thrown;

    // With the limit of 2, a byte at 0.90 s into second S and a look at 0.05 s into second S + 2
    // are two apart in whole seconds but only 1.15 s in real time. A source counting whole seconds
    // would end here; this one must stay and ask for about 0.85 s more.
    wallClock::sleepUntilIntoSecond(900000);
    const time_t byteSecond = ::time(nullptr);
    // The moment the source read the byte is not visible from outside, but it lies between before
    // and read. In the same way its look at the clock lies between lookStart and lookEnd.
    const auto before = clk::now();
    d->send("x");
    const auto read = clk::now();
    ASSERT_FALSE(d->ended) << d->thrown;
    wallClock::sleepUntil(byteSecond + limit, 50000);
    const auto lookStart = clk::now();
    d->run();
    const auto lookEnd = clk::now();
    // On a slow machine the limit may really have passed by now. Ending would then be right, and
    // the test could prove nothing.
    if (lookEnd - before >= std::chrono::seconds(limit)) GTEST_SKIP() << "too slow here to tell";
    ASSERT_FALSE(d->ended) << "ended after " << us(lookEnd - read) << " us idle: " << d->thrown;

    const long long wait = d->last.m_timeoutSeconds * 1000000LL + d->last.m_timeoutMicroseconds;
    // The idle time is at least lookStart - read and at most lookEnd - before. Subtracting each
    // from the limit gives the largest and the smallest wait that is still correct, so no fixed
    // tolerance is needed.
    EXPECT_LE(wait, limit * 1000000LL - us(lookStart - read));
    EXPECT_GE(wait, limit * 1000000LL - us(lookEnd - before));
    ::usleep(static_cast<useconds_t>(wait));
    // The source was left alone for exactly as long as it asked. If it had asked for too little,
    // it would still be attached after this run.
    d->run();
    EXPECT_TRUE(d->ended) << "still there when the wait it asked for was over";
    EXPECT_EQ(d->thrown.rfind("[SRC 127.0.0.1 sid=1] Timeout waiting for stream data (", 0), 0u) << d->thrown;
}

TEST_F(MaroviaSource, NoIdleLimitWithAutoDumpTimeZero) {
    // Port 9200 belongs to stream 2, which has a limit of 5 seconds of its own. The wait must not
    // show that 5: the limit comes from stream 1, which has no setting of its own and so uses the
    // server's 0, meaning no limit.
    configure("autodumptime=0\nstreamid_2=2\nstreamautodumptime_2=5\nstreamportlegacy_2=9200\n");
    auto d = attached("icy-br:128\r\n", "secret", 9200);
    ASSERT_FALSE(d->ended) << d->thrown;
    EXPECT_LE(d->last.m_timeoutSeconds, 0) << "stream 1's limit counts for every source";
}

}  // namespace
