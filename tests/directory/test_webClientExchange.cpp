// The HTTP client against scripted servers: one scenario per row, each
// checking what the subclass got, the log lines and the time taken.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/scriptedHttpServer.h"
#include "webClientProbe.h"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- scenario text (see tests/support/scriptedhttp.py)

std::string js(const std::string& s) { return scriptedHttpServer::jsonText(s); }
// Joins steps that are already JSON text, with a comma before each one but the first: script({req,
// hold}) gives [["request"],["hold"]], and an empty list gives [].
std::string script(const std::vector<std::string>& steps) {
    std::string out = "[";
    for (size_t i = 0; i < steps.size(); ++i) out += (i ? "," : "") + steps[i];
    return out + "]";
}
// Each step is a JSON array whose first element names the action. The raw string keeps the quotes
// readable, and script() pastes the text in unescaped, so it must be valid JSON as it stands.
const std::string req = R"(["request"])";
const std::string hold = R"(["hold"])";
std::string send(const std::string& text) { return "[\"send\"," + js(text) + "]"; }
// std::to_string writes the pause with six decimals, so 0.25 goes into the script as 0.250000.
std::string drip(const std::string& text, double seconds) {
    return "[\"drip\"," + js(text) + "," + std::to_string(seconds) + "]";
}
std::string sleepFor(double seconds) { return "[\"sleep\"," + std::to_string(seconds) + "]"; }

// A server that plays the given scripts on its first connections and then
// on every later one.
std::string server(const std::vector<std::string>& first, const std::string& then = "[]") {
    // Entries of `first` are whole scripts, used in connection order. With `then` left at [],
    // connections past the list get a script with no steps, so a row that expects retries to be
    // answered has to pass `then`.
    std::string list = "[";
    for (size_t i = 0; i < first.size(); ++i) list += (i ? "," : "") + first[i];
    return "{\"connections\":" + list + "],\"then\":" + then + "}";
}
// The position in this list is the server's number: the first is the one {port0}, port(0) and
// requests(0) speak of, the second is number 1.
std::string scenario(const std::vector<std::string>& servers) {
    std::string out = "{\"servers\":[";
    for (size_t i = 0; i < servers.size(); ++i) out += (i ? "," : "") + servers[i];
    return out + "]}";
}
// Every connection: read a request, send the reply.
std::string answering(const std::string& reply) { return scenario({server({}, script({req, send(reply)}))}); }

// The length is computed from the body, so it cannot disagree with it. Rows that need a wrong or
// missing length write their reply out by hand.
std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Content-Length: 0 ends the reply at the blank line, so the client can act on the redirect
// without waiting for the connection to close.
std::string redirect(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}
// Here n counts the header lines without the status line: n - 1 equal ones plus Content-Length.
// headerLines(101) therefore sends 100 X-Same lines and one length.
std::string headerLines(int n) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n - 1; ++i) out += "X-Same: 1\r\n";
    return out + "Content-Length: 2\r\n\r\nok";
}

// ---- the table

struct exchangeCase {
    // Becomes the last part of the gtest name, so it must be unique among the rows and use only
    // letters, digits and underscores.
    const char* name;
    std::string scenario;
    // In seconds. The rows' log lines show the pause before another attempt following it: "in 1
    // seconds" with the default, "in 2 seconds" in the row that sets 2.
    int timeout = 1;     // yptimeout
    // Counts attempts, the first included: 3 lets server 0 see three requests, and 0 gives up
    // before any connection is made.
    int maxRetries = 1;  // ypmaxretries
    // The requests: GET /x to server 0, unless said otherwise.
    int requests = 1;
    bool keepAlive = false;
    bool postWithBody = false;
    bool marked = false;      // not re-sent once fully sent
    bool closedPort = false;  // to a port nobody listens on
    // Handed to startProbe, so it holds for the client as a whole and not for a single request.
    uint64_t maxBody = webClient::defaultMaxBodySize;
    // Expected.
    std::vector<std::string> bodies;  // one per reply, in order
    // Attempts logged as ERROR report a failure each, those logged as WARN "Retrying" report none,
    // and giving up adds one. Three 404 replies thus make 3 + 1 = 4, while two silent attempts
    // make 0 + 1 = 1.
    int failures = 0;                 // gotFailure calls, the give-up included
    // Compared only when failures is not 0. It stays 0 where no status line was understood, as
    // with a refused connection or garbage.
    int lastStatus = 0;               // of the last failure
    // Each entry need only occur somewhere within a captured line, so a fragment will do. Order is
    // not checked, and further lines are allowed.
    std::vector<std::string> logs;    // "TYPE text" lines, {port0} {port1} replaced
    bool quiet = false;               // no WARN or ERROR line at all
    double minSeconds = 0;
    // Also sets how long the test waits for the client to finish: this many seconds plus five. A
    // client that is merely slow then fails on the time bound and not on the wait.
    double maxSeconds = 4;
    // -1 leaves the count unchecked, whereas 0 is a real expectation: no request may have arrived.
    int requestsSeen = -1;  // by server 0
    int connections = -1;   // to server 0
    // Runs last, after the reply count has been asserted, so indexing replies within the size of
    // bodies is valid. The caller holds the record's mutex meanwhile, so a check must not lock it
    // again.
    std::function<void(probeRecord&, scriptedHttpServer&)> check;
};

// Designated initializers must follow the order of declaration in exchangeCase. A row that sets a
// later field before an earlier one does not compile, and fields left out keep their defaults.
std::vector<exchangeCase> cases() {
    std::vector<exchangeCase> t;
    auto add = [&t](exchangeCase c) { t.push_back(std::move(c)); };

    add({.name = "LengthDelimited", .scenario = answering(ok("hello")), .bodies = {"hello"}, .quiet = true,
         .connections = 1, .check = [](probeRecord& r, scriptedHttpServer&) {
             EXPECT_EQ(r.replies[0].response.statusCode, 200);
             EXPECT_EQ(r.replies[0].response.reason, "OK");
             // The server spells it Content-Length; the lookup is in lower case because header
             // names are stored that way.
             EXPECT_EQ(r.replies[0].response.headers.at("content-length"), "5");
             EXPECT_FALSE(r.replies[0].response.untilClose);
         }});
    // Chunk sizes are hexadecimal: 5 bytes, then A for 10, make the 15 bytes expected. The
    // extension after the semicolon must not reach the body, and the lines after the zero chunk
    // belong in trailers.
    add({.name = "ChunkedWithExtensionsAndTrailers",
         .scenario = answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5;name=value\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Checksum: abc\r\nX-Other: 2\r\n\r\n"),
         .bodies = {"hello0123456789"}, .quiet = true, .check = [](probeRecord& r, scriptedHttpServer&) {
             const auto& trailers = r.replies[0].response.trailers;
             EXPECT_EQ(trailers.size(), 2u);
             EXPECT_EQ(trailers.at("x-checksum"), "abc");
             EXPECT_EQ(trailers.at("x-other"), "2");
             EXPECT_FALSE(r.replies[0].response.untilClose);
         }});
    // With neither a length nor chunks, only the end of the connection ends the body, and that
    // must count as a normal end without a warning.
    add({.name = "CloseDelimited", .scenario = answering("HTTP/1.1 200 OK\r\nServer: test\r\n\r\nuntil the end"),
         .bodies = {"until the end"}, .quiet = true, .check = [](probeRecord& r, scriptedHttpServer&) {
             EXPECT_TRUE(r.replies[0].response.untilClose);
         }});
    // A pause of one second follows each of the three attempts, the last one too, before the
    // client gives up. That is where the minimum of 3 seconds comes from.
    add({.name = "NotFoundUntilRetriesRunOut",
         .scenario = answering("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), .maxRetries = 3,
         .failures = 4, .lastStatus = 404,
         .logs = {"ERROR [PROBE] Request [http://127.0.0.1:{port0}/x] returned error 404 Not Found Restarting in 1 seconds.",
                  "ERROR [PROBE] Request [http://127.0.0.1:{port0}/x] failed. Retries exceeded."},
         .minSeconds = 3, .maxSeconds = 8, .requestsSeen = 3});
    // Same counting as for 404, but a status the client has no special wording for is logged with
    // its number in brackets.
    add({.name = "ServerErrorUntilRetriesRunOut",
         .scenario = answering("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"), .maxRetries = 3,
         .failures = 4, .lastStatus = 500,
         .logs = {"ERROR [PROBE] Request [http://127.0.0.1:{port0}/x] generated unknown HTTP response code (500) "
                  "Internal Server Error Restarting in 1 seconds.",
                  "ERROR [PROBE] Request [http://127.0.0.1:{port0}/x] failed. Retries exceeded."},
         .minSeconds = 3, .maxSeconds = 8, .requestsSeen = 3});
    // The server reads the request and then holds the connection without a word, so each of the
    // two attempts has to end by the client's own timeout.
    add({.name = "SilentAfterAccept", .scenario = scenario({server({}, script({req, hold}))}), .maxRetries = 2,
         .failures = 1, .logs = {"WARN [PROBE] Retrying in 1 seconds."}, .minSeconds = 2, .maxSeconds = 8,
         .requestsSeen = 2});
    // Each byte renews the line limit; the attempt's own bound ends it.
    add({.name = "AByteAtATime",
         .scenario = scenario({server({}, script({req, drip("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n" +
                                                                std::string(80, 'x'),
                                                            0.25)}))}),
         .timeout = 2, .failures = 1, .lastStatus = 200,
         .logs = {"WARN [PROBE] Request not complete after 8 seconds Retrying in 2 seconds."}, .minSeconds = 9,
         .maxSeconds = 14});
    // The log shows the line end as \x0D\x0A; the doubled backslash here stands for that visible
    // text and not for the control characters.
    add({.name = "Garbage", .scenario = answering("garbage\r\n"), .failures = 2,
         .logs = {"ERROR [PROBE] Badly formed HTTP response [garbage\\x0D\\x0A] Restarting in 1 seconds."}});
    // Hexadecimal 80000000 is 2147483648, one more than a signed 32-bit number can hold. The log
    // gives it in decimal, which shows it was parsed without turning negative.
    add({.name = "ChunkSizeAboveTheBodyLimit",
         .scenario = answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc"), .failures = 1, .lastStatus = 200,
         .logs = {"WARN [PROBE] Bad content length in body chunk 2147483648 Retrying in 1 seconds."}});
    // The value is only 1, so it is the number of digits that gets it refused: sixteen hexadecimal
    // digits already fill 64 bits. The log repeats the digits as received.
    add({.name = "ChunkSizeOfSeventeenDigits",
         .scenario = answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\na\r\n0\r\n\r\n"),
         .failures = 1, .lastStatus = 200, .logs = {"WARN [PROBE] Bad content length in body chunk 00000000000000001 Retrying in 1 seconds."}});
    add({.name = "ContentLengthNotANumber", .scenario = answering("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nabc"),
         .failures = 2, .lastStatus = 200, .logs = {"ERROR [PROBE] Bad content length [abc] Restarting in 1 seconds."}});
    // 1048577 is 2^20 + 1, and maxBody is left at its default here. The error names the length and
    // not the early end of the three-byte body, so the header alone gets the reply refused.
    add({.name = "ContentLengthAboveTheBodyLimit",
         .scenario = answering("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\nabc"), .failures = 2, .lastStatus = 200,
         .logs = {"ERROR [PROBE] Bad content length [1048577] Restarting in 1 seconds."}});
    // A body cut short is never a whole reply.
    add({.name = "ContentLengthOverstated",
         .scenario = answering("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"), .failures = 1, .lastStatus = 200,
         .logs = {"WARN [PROBE] Remote socket closed while waiting for stream data. Retrying in 1 seconds."}});
    // The five bytes of the chunk arrive whole, but the closing zero chunk does not, so "hello"
    // must not be handed over as a reply.
    add({.name = "ChunkedBodyCutShort",
         .scenario = answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"), .failures = 1, .lastStatus = 200,
         .logs = {"WARN [PROBE] Retrying in 1 seconds."}});
    // Eleven bytes against a limit of ten. No header announces the size, so the limit can only be
    // noticed while the body is being read.
    add({.name = "BodyUntilCloseAboveTheLimit", .scenario = answering("HTTP/1.1 200 OK\r\n\r\n0123456789A"),
         .maxBody = 10, .failures = 2, .lastStatus = 200,
         .logs = {"ERROR [PROBE] Reply body larger than 10 bytes Restarting in 1 seconds."}});
    // Each chunk of 8 is below the limit of 10, but together they make 16. The 8 in the log is the
    // size of the second chunk, the one that goes over.
    add({.name = "ChunksAddingUpAboveTheLimit",
         .scenario = answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89ABCDEF\r\n0\r\n\r\n"),
         .maxBody = 10, .failures = 1, .lastStatus = 200,
         .logs = {"WARN [PROBE] Bad content length in body chunk 8 Retrying in 1 seconds."}});
    // The largest number of header lines accepted; with the row after it, this pins the limit from
    // both sides.
    add({.name = "HundredAndOneHeaderLines", .scenario = answering(headerLines(101)), .bodies = {"ok"}, .quiet = true});
    // Repeated names count too.
    add({.name = "HundredAndTwoHeaderLines", .scenario = answering(headerLines(102)), .failures = 2, .lastStatus = 200,
         .logs = {"ERROR [PROBE] Badly formed HTTP response. Max header lines exceeded. Restarting in 1 seconds."}});
    // Both answers stand in the script of a single connection, so "two" can only come back if the
    // second request uses that connection again.
    add({.name = "TwoRequestsOnOneKeptConnection",
         .scenario = scenario({server({script({req, send(ok("one")), req, send(ok("two"))})})}), .requests = 2,
         .keepAlive = true, .bodies = {"one", "two"}, .quiet = true, .requestsSeen = 2, .connections = 1});
    // The first connection would answer a second request as "reused".
    auto notKept = [](const std::string& firstReply) {
        // The second script serves the next connection, so the body of the second reply tells
        // which path was taken: "new" for a fresh connection, "reused" for the old one.
        return scenario({server({script({req, send(firstReply), req, send(ok("reused"))})}, script({req, send(ok("new"))}))});
    };
    // Connection holds a list of words in any letter case. With both words present, close has to
    // win over keep-alive.
    add({.name = "HTTP11ReplySayingCloseIsNotKept",
         .scenario = notKept("HTTP/1.1 200 OK\r\nConnection: Keep-Alive, CLOSE\r\nContent-Length: 1\r\n\r\na"),
         .requests = 2, .keepAlive = true, .bodies = {"a", "new"}, .quiet = true, .maxSeconds = 2, .connections = 2});
    // HTTP/1.0 closes after a reply unless told otherwise, so a missing Connection header means
    // the opposite of what it means in 1.1.
    add({.name = "HTTP10ReplyIsNotKept", .scenario = notKept("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"),
         .requests = 2, .keepAlive = true, .bodies = {"a", "new"}, .quiet = true, .maxSeconds = 2, .connections = 2});
    // Bytes past a reply were never asked for: they answer no later request.
    add({.name = "ReplyFollowedByStrayBytesIsNotKept", .scenario = notKept(ok("a") + "HTTP/1.1 200 OK\r\n"),
         .requests = 2, .keepAlive = true, .bodies = {"a", "new"}, .quiet = true, .maxSeconds = 2, .connections = 2});
    // The reply would allow reuse; it is the request, with keepAlive left false, that rules it
    // out.
    add({.name = "RequestWithoutKeepAliveIsNotKept", .scenario = notKept(ok("a")), .requests = 2,
         .bodies = {"a", "new"}, .quiet = true, .maxSeconds = 2, .connections = 2});
    // The counterpart of HTTP10ReplyIsNotKept: an explicit keep-alive makes a 1.0 connection
    // reusable.
    add({.name = "HTTP10ReplyWithKeepAliveIsKept",
         .scenario = scenario({server({script({req, send("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
                                                         "Content-Length: 1\r\n\r\na"),
                                               req, send(ok("b"))})})}),
         .requests = 2, .keepAlive = true, .bodies = {"a", "b"}, .quiet = true, .connections = 1});
    // The close comes directly after the first reply. The client has to move to a second
    // connection without logging a warning, since an idle connection going away is normal.
    add({.name = "ServerClosesBetweenRequests",
         .scenario = scenario({server({script({req, send(ok("one")), R"(["close"])"}), script({req, send(ok("two"))})})}),
         .requests = 2, .keepAlive = true, .bodies = {"one", "two"}, .quiet = true, .maxSeconds = 2,
         .connections = 2});
    // The second request reaches a connection the server then closes
    // unanswered: it goes again at once on a new one, uncounted.
    add({.name = "KeptConnectionClosedUnderTheRequest",
         .scenario = scenario({server({script({req, send(ok("one")), sleepFor(0.5)}), script({req, send(ok("two"))})})}),
         .requests = 2, .keepAlive = true, .bodies = {"one", "two"}, .quiet = true, .maxSeconds = 2,
         .connections = 2, .check = [](probeRecord& r, scriptedHttpServer&) {
             // This row allows one attempt only, so the repeat on the new connection must not be
             // charged to the request.
             EXPECT_EQ(r.replies[1].request.retryCount, 0);
         }});
    add({.name = "RedirectToAnotherPort",
         .scenario = scenario({server({}, script({req, send(redirect("http://127.0.0.1:{port1}/moved"))})),
                               server({}, script({req, send(ok("moved"))}))}),
         .bodies = {"moved"}, .logs = {"WARN [PROBE] Received redirect to http://127.0.0.1:{port1}/moved"},
         .connections = 1, .check = [](probeRecord& r, scriptedHttpServer& s) {
             // The request handed over with the reply is the one last sent, with port and path
             // taken from the redirect.
             EXPECT_EQ(r.replies[0].request.port, s.port(1));
             EXPECT_EQ(r.replies[0].request.path, "/moved");
             ASSERT_EQ(s.requests(1).size(), 1u);
             // rfind with position 0 tests for a prefix. It also fixes Host as the first header,
             // written without a blank after the colon and naming the new port.
             EXPECT_EQ(s.requests(1)[0].rfind("GET /moved HTTP/1.1\r\nHost:127.0.0.1:" + std::to_string(s.port(1)) + "\r\n", 0), 0u);
         }});
    // Covers two things at once: the scheme is matched whatever its letter case, and an empty path
    // is sent as "/".
    add({.name = "RedirectWithoutPathAsksForSlash",
         .scenario = scenario({server({}, script({req, send(redirect("HTTP://127.0.0.1:{port1}"))})),
                               server({}, script({req, send(ok("root"))}))}),
         .bodies = {"root"}, .check = [](probeRecord&, scriptedHttpServer& s) {
             ASSERT_EQ(s.requests(1).size(), 1u);
             EXPECT_EQ(s.requests(1)[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
         }});
    // The original request and five followed redirects make the six requests seen; the sixth 302
    // is the one refused. All of them belong to one attempt, since maxRetries is 1.
    add({.name = "SixRedirectsInARow",
         .scenario = answering(redirect("http://127.0.0.1:{port0}/again")), .failures = 2, .lastStatus = 302,
         .logs = {"ERROR [PROBE] Max redirects exceeded. Restarting in 1 seconds."}, .requestsSeen = 6});
    // The target is refused before anything is sent to it, so server 0 sees only the original
    // request although the URL names its port.
    add({.name = "RedirectToHttps", .scenario = answering(redirect("https://127.0.0.1:{port0}/")), .failures = 2, .lastStatus = 302,
         .logs = {"ERROR [PROBE]  Parse error in url (https://127.0.0.1:{port0}/) Restarting in 1 seconds."},
         .requestsSeen = 1});
    // Only absolute http URLs are followed, so a bare path ends in the same parse error.
    add({.name = "RelativeRedirect", .scenario = answering(redirect("/elsewhere")), .failures = 2, .lastStatus = 302,
         .logs = {"ERROR [PROBE]  Parse error in url (/elsewhere) Restarting in 1 seconds."}, .requestsSeen = 1});
    add({.name = "RedirectToPortZero", .scenario = answering(redirect("http://127.0.0.1:0/x")), .failures = 2, .lastStatus = 302,
         .logs = {"ERROR [PROBE]  Parse error in url (http://127.0.0.1:0/x) Restarting in 1 seconds."}});
    // A blank in the path would split the request line into too many fields, so the URL is refused
    // and not sent on.
    add({.name = "RedirectWithABlank", .scenario = answering(redirect("http://127.0.0.1:{port0}/a b")), .failures = 2, .lastStatus = 302,
         .logs = {"ERROR [PROBE]  Parse error in url (http://127.0.0.1:{port0}/a b) Restarting in 1 seconds."}});
    // A body may carry directory keys: it goes to no other host.
    add({.name = "RedirectOfAPostToAnotherHost",
         .scenario = scenario({server({}, script({req, send(redirect("http://localhost:{port1}/"))})),
                               server({}, script({req, send(ok("no"))}))}),
         .postWithBody = true, .failures = 2, .lastStatus = 302,
         .logs = {"ERROR [PROBE] Redirect to another host not followed (http://localhost:{port1}/) Restarting in 1 seconds."},
         .check = [](probeRecord&, scriptedHttpServer& s) { EXPECT_EQ(s.connections(1), 0); }});
    // Four more attempts would be allowed, but the request has reached the server once. The two
    // failures are the 500 itself and the give-up.
    add({.name = "MarkedRequestGivenUpOnceSent",
         .scenario = answering("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"), .maxRetries = 5,
         .marked = true, .failures = 2, .lastStatus = 500,
         .logs = {"ERROR [PROBE] Request [http://127.0.0.1:{port0}/x] failed. Not sent again."}, .maxSeconds = 2,
         .requestsSeen = 1});
    // The retry count is tested before connecting, so giving up is the only failure reported and
    // the server sees no connection.
    add({.name = "NoRetriesGivesUpBeforeConnecting", .scenario = answering(ok("unused")), .maxRetries = 0,
         .failures = 1, .logs = {"ERROR [PROBE] Request [http://127.0.0.1:{port0}/x] failed. Retries exceeded."},
         .maxSeconds = 1, .requestsSeen = 0, .connections = 0});
    // Two refused attempts and the give-up make three failures. The port is picked while the test
    // runs and is not server 0's, so the second log entry leaves out the URL.
    add({.name = "RefusedConnectionsCount", .scenario = answering(ok("unused")), .maxRetries = 2, .closedPort = true,
         .failures = 3, .logs = {"ERROR [PROBE] Connection refused Restarting in 1 seconds.",
                                 "] failed. Retries exceeded."},
         .minSeconds = 2, .maxSeconds = 6});
    return t;
}

// Applied to the expected log lines only; the scenario text goes to the server with its marks
// still in it.
std::string withPorts(std::string text, scriptedHttpServer& s) {
    for (int i = 0; i < 2; ++i) {
        const std::string key = "{port" + std::to_string(i) + "}";
        // Replaces every occurrence, and ends because the digits put in never contain the key. The
        // port is asked for only when its mark is found, so text without {port1} also works with a
        // single server.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), std::to_string(s.port(i)));
    }
    return text;
}

// Lets the system pick a free port and closes the socket without ever listening on it, so that a
// connection to the returned number is refused.
int closedLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port is still 0 from the initializer, and binding to port 0 asks the system to choose
    // one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Goes in as the size of the buffer and comes back as the size of the address, so it has to be
    // set before getsockname.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    // The address holds the port in network byte order.
    return ntohs(a.sin_port);
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of exchangeCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const exchangeCase& c, std::ostream* os) { *os << c.name; }

class webClientExchange : public webClientTest, public ::testing::WithParamInterface<exchangeCase> {};

// Plays one row: options, server and client are set up, all requests are queued, and the results
// are compared once the client has nothing left to do. Nothing is checked in between, so the
// counts are final.
TEST_P(webClientExchange, Scenario) {
    const exchangeCase& c = GetParam();
    // A destructor does this because the ASSERT macros leave the test by returning; the captured
    // log is printed on those paths too.
    struct dumpOnFailure {
        logCapture& log;
        ~dumpOnFailure() {
            if (HasFailure())
                for (const auto& l : log.texts()) std::cerr << "  log: " << l << "\n";
        }
    } dump{log};
    setOptions(c.timeout, c.maxRetries);
    scriptedHttpServer srv(c.scenario);
    webClientProbe* client = startProbe(c.maxBody);
    ASSERT_NE(client, nullptr);

    // Taken after the client has been started, so the bounds cover the requests and their pauses
    // but not the setup. The steady clock does not jump when the system time is changed.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < c.requests; ++i) {
        webClient::requestRecord r = get(c.closedPort ? closedLoopbackPort() : srv.port(0));
        r.keepAlive = c.keepAlive;
        r.notResentOnceSent = c.marked;
        if (c.postWithBody) {
            r.method = webClient::POST;
            r.body = {'<', 'x', '/', '>'};
            r.contentType = "text/xml";
        }
        // Requests are queued one after another without waiting for a reply, so in the rows with
        // two the second may be queued while the first is still being worked on.
        ASSERT_TRUE(client->queueRequest(r));
    }
    // Milliseconds: with the default maxSeconds of 4 this allows 4000 + 5000.
    ASSERT_TRUE(drained(client, static_cast<int>(c.maxSeconds * 1000) + 5000)) << "the client still works on it";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);

    // Held to the end of the test, so the references into the record stay valid, in the row's own
    // check as well.
    std::lock_guard<std::mutex> g(record->m);
    // ASSERT and not EXPECT, since the loop below indexes replies by the size of bodies.
    ASSERT_EQ(record->replies.size(), c.bodies.size());
    for (size_t i = 0; i < c.bodies.size(); ++i) {
        const auto& body = record->replies[i].response.body;
        EXPECT_EQ(std::string(body.begin(), body.end()), c.bodies[i]) << "reply " << i;
    }
    // Has to stop the test on a mismatch: the block below calls back(), which needs at least one
    // failure.
    ASSERT_EQ(static_cast<int>(record->failures.size()), c.failures);
    if (c.failures) {
        const auto& last = record->failures.back();
        EXPECT_TRUE(last.givenUp) << "the last failure says the request was given up";
        EXPECT_EQ(last.lastStatusCode, c.lastStatus);
        // Covers all but the last, so with four failures it looks at 0 to 2. Giving up may be
        // reported once only, at the end.
        for (size_t i = 0; i + 1 < record->failures.size(); ++i) {
            EXPECT_FALSE(record->failures[i].givenUp);
        }
    }

    const std::vector<std::string> lines = log.texts();
    for (const std::string& want : c.logs) {
        const std::string expected = withPorts(want, srv);
        bool found = false;
        // A substring search, which is what allows a row to name only part of a line.
        for (const auto& l : lines) found = found || l.find(expected) != std::string::npos;
        EXPECT_TRUE(found) << "missing log line: " << expected;
    }
    if (c.quiet) {
        // Captured lines begin with their type, so comparing the start is enough, and a message
        // that merely contains the word ERROR does not count.
        for (const auto& l : lines)
            EXPECT_TRUE(l.rfind("WARN", 0) != 0 && l.rfind("ERROR", 0) != 0) << "unexpected: " << l;
    }
    if (c.requestsSeen >= 0) {
        EXPECT_EQ(static_cast<int>(srv.requests(0).size()), c.requestsSeen);
    }
    if (c.connections >= 0) {
        EXPECT_EQ(srv.connections(0), c.connections);
    }
    // An empty std::function throws when called, so rows without a check are skipped.
    if (c.check) c.check(*record, srv);
}

// The last argument names each test after its row, as in Rows/webClientExchange.Scenario/Garbage,
// so that a single row can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Rows, webClientExchange, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<exchangeCase>& info) { return std::string(info.param.name); });

}  // namespace
