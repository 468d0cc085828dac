#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "server/headPhase.h"

namespace {

// One end a connection object would hold, and the peer that sees it close.
struct pair {
    int fds[2] = {-1, -1};
    pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    bool peerSeesEnd() const {
        char c;
        return ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
    }
};

}  // namespace

TEST(HeadPhase, LongestWaitingMakesRoomAndOnlyOnce) {
    const size_t before = headPhase::activeCount();
    pair older, oldest, ended, newest;
    const time_t now = ::time(nullptr);
    headPhase a(older.fds[0], now - 20), b(oldest.fds[0], now - 30), c(ended.fds[0], now - 40),
        d(newest.fds[0], now - 1);
    c.end();  // past its head: never a candidate, however old
    EXPECT_EQ(headPhase::activeCount(), before + 3);

    ASSERT_TRUE(headPhase::closeLongestWaiting());
    EXPECT_TRUE(oldest.peerSeesEnd());
    EXPECT_FALSE(ended.peerSeesEnd());
    EXPECT_FALSE(older.peerSeesEnd());
    // One already shut down is not picked again: the next oldest is.
    ASSERT_TRUE(headPhase::closeLongestWaiting());
    EXPECT_TRUE(older.peerSeesEnd());
    EXPECT_FALSE(newest.peerSeesEnd());
}

TEST(HeadPhase, NothingToCloseWhenNoConnectionIsInItsHead) {
    pair p;
    {
        headPhase h(p.fds[0]);
        h.end();
        if (headPhase::activeCount() == 0) EXPECT_FALSE(headPhase::closeLongestWaiting());
    }
    EXPECT_FALSE(p.peerSeesEnd());
}
