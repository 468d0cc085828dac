// Administration requests racing live reloads of the configuration: the
// dispatcher reads passwords and credential tables while a reload replaces
// them. Meant for the ThreadSanitizer build (-DMV_SANITIZE=thread), where a
// data race fails the run; elsewhere it checks every request still gets its
// one reply.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/protocol_admincgi.h"
#include "base/tempDir.h"
#include "config/config.h"
#include "config/credentials.h"
#include "server/serverReloadTarget.h"
#include "support/logCapture.h"

using uniString::utf8;

namespace {

// One request on a socket pair, driven to its end; returns the reply.
std::string ask(const httpRequestInfo& request) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    {
        protocol_admincgi object(fds[0], "127.0.0.1", "127.0.0.1", 4321, request);
        for (int i = 0; i < 1000; ++i) {
            const runnable::timeSliceResult r = object.timeSlice();
            if (r.m_done) break;
            if (!r.m_runAgain) {
                pollfd p{fds[0], POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fds[1]);
    return out;
}

TEST(adminRace, requestsDuringReloads) {
    logCapture quiet;
    tempDir dir;
    const std::string file = dir / "mv_serv.conf";
    // The directory by a dotted address: no reload looks a name up.
    std::ofstream(file) << "password=src\nadminpassword=adm\nstreamid_2=2\nstreampassword_2=two\nypaddr=127.0.0.1\n"
                        << "logfile=" << (dir / "mv_serv.log") << "\n";
    gOptions.clearAll();
    ASSERT_TRUE(gOptions.load(utf8(file), false));
    gOptions.setupPasswords(gOptions.getStreamConfigs(true));

    httpRequestInfo request;
    request.method = "GET";
    request.path = "/admin.cgi";
    request.query = {{"mode", "viewxml"}, {"sid", "999999"}, {"pass", "adm"}};

    std::atomic<int> running{8};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 8; ++t)
        askers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                // The administrator is one whatever the reload swaps in.
                const std::string reply = ask(request);
                if (reply.rfind("HTTP/1.", 0) != 0 || reply.rfind("HTTP/1.0 401", 0) == 0) ++unanswered;
            }
            --running;
        });
    int reloads = 0;
    while (running > 0 || reloads < 5) {
        runStreamConfigReload(reloads % 2);
        ++reloads;
    }
    for (auto& t : askers) t.join();
    EXPECT_EQ(unanswered.load(), 0);
    gOptions.clearAll();
    gPasswordAuthTokens.replace({});
    gAdminPasswordAuthTokens.replace({});
}

}  // namespace
