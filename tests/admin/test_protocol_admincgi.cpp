// The administration request object over a socket pair: a reply bigger than
// the socket takes at once, counted whole even when the client leaves.

#include "admin/protocol_admincgi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/bandwidth.h"

using uniString::utf8;

namespace {

// A request object on one end of a socket pair and the test on the other. The object closes its
// own end, so the destructor closes only peer; objectFd is kept just for comparison.
struct adminConnection {
    std::unique_ptr<protocol_admincgi> object;
    int peer = -1;
    int objectFd = -1;

    adminConnection() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        objectFd = fds[0];
        peer = fds[1];
        httpRequestInfo request;
        request.path = "/admin.cgi";
        object = std::make_unique<protocol_admincgi>(fds[0], "h", "127.0.0.1", 4321, request);
    }
    ~adminConnection() {
        object.reset();
        if (peer >= 0) ::close(peer);
    }
    // One slice; read what the socket holds when the object waits.
    runnable::timeSliceResult slice(std::string& received) {
        const runnable::timeSliceResult r = object->timeSlice();
        char buf[65536];
        ssize_t n;
        // The zero timeout keeps read() from blocking on the blocking peer. Once peer is -1,
        // poll() ignores the entry and nothing is read.
        pollfd p{peer, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (n = ::read(peer, buf, sizeof buf)) > 0) received.append(buf, size_t(n));
        return r;
    }
};

TEST(protocolAdmincgi, bigReplyGoesOutOverSeveralSlicesThenCloses) {
    adminConnection conn;
    // 4 MiB is meant to exceed what the socket buffer takes at once, which forces partial writes.
    const std::string text(4 << 20, 'x');
    runnable::timeSliceResult queued;
    conn.object->sendMessageAndClose(utf8(text), queued);
    EXPECT_TRUE(queued.m_writeSet.contains(conn.objectFd));

    std::string received;
    int slices = 0;
    bool done = false;
    while (!done && slices < 10000) {
        const runnable::timeSliceResult r = conn.slice(received);
        ++slices;
        done = r.m_done;
        // Done only once every byte has left.
        if (done) {
            EXPECT_EQ(received.size(), text.size());
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(slices, 2);
    conn.object.reset();
    char c;
    // A read of 0 is end of file: no byte follows the reply and the other end is closed.
    EXPECT_EQ(::read(conn.peer, &c, 1), 0) << "the socket is closed with the object";
    EXPECT_EQ(received, text);
}

TEST(protocolAdmincgi, replyIsCountedWholeWhenTheClientLeaves) {
    adminConnection conn;
    const std::string text(4 << 20, 'y');
    // The counter is shared, so only its growth is compared.
    const uint64_t before = bandwidth::get(bandwidth::WEB_PRIVATE);
    runnable::timeSliceResult queued;
    conn.object->sendMessageAndClose(utf8(text), queued);
    // No slice has run yet: the whole reply is counted when it is queued, not as it is sent.
    EXPECT_EQ(bandwidth::get(bandwidth::WEB_PRIVATE) - before, text.size());
    ::close(conn.peer);
    // Keeps the destructor from closing the descriptor twice.
    conn.peer = -1;
    std::string received;
    auto drive = [&] {
        for (int i = 0; i < 1000; ++i)
            if (conn.slice(received).m_done) return;
    };
    // Writing to the closed peer surfaces as an exception from timeSlice(); drive() gives up after
    // 1000 slices, so a missing exception fails instead of hanging.
    EXPECT_THROW(drive(), std::runtime_error);
}

}  // namespace
