// Rings, sync points, wake-ups and ring sizing.

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "server/ringBuffer.h"
#include "server/signalPipe.h"

namespace {

// A byte that depends on its absolute position, so a byte from one ring
// later (position + size) is almost always different.
uint8_t patternAt(uint32_t pos) { return static_cast<uint8_t>((pos * 0x9E3779B1u) >> 24); }

std::vector<uint8_t> patternFrom(uint32_t pos, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = patternAt(pos + static_cast<uint32_t>(i));
    return v;
}

bool readableNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::vector<uint8_t> readAll(const ringBuffer& r, uint32_t pos, size_t max) {
    std::vector<uint8_t> out(max);
    size_t got = 0;
    EXPECT_EQ(r.copyOut(pos, out.data(), max, got), ringBuffer::readStatus::data);
    out.resize(got);
    return out;
}

}  // namespace

TEST(RingBuffer, StartPositionIsZeroBeforeAnyWrite) {
    ringBuffer r;
    r.allocate(16384);
    EXPECT_EQ(r.startPosition(), 0u);
    EXPECT_EQ(r.writePos(), 0u);
}

TEST(RingBuffer, StartPositionFromSyncPoints) {
    struct Case {
        const char* what;
        std::vector<uint32_t> writes;  // each write starts at a sync point
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        // n = 10, span = 9000: q = 11 * 4096 / 9000 = 5, index 10 - 5.
        {"ten points a thousand apart", std::vector<uint32_t>(10, 1000), 5000},
        {"a single point is the start", {700}, 0},
        {"less than a quarter written starts at the oldest", {100, 100, 100}, 0},
        // 2 points 16000 apart: q = 3 * 4096 / 16000 = 0 -> newest.
        {"sparse points start at the newest", {16000, 100}, 16000},
    };
    for (const Case& c : cases) {
        ringBuffer r;
        r.allocate(16384);
        for (uint32_t n : c.writes) {
            std::vector<uint8_t> bytes(n, 1);
            r.write(bytes.data(), bytes.size(), true);
        }
        EXPECT_EQ(r.startPosition(), c.expected) << c.what;
    }
}

TEST(RingBuffer, ZeroLengthWriteRecordsASyncPointOnly) {
    ringBuffer r;
    r.allocate(1024);
    r.write(nullptr, 0, true);
    EXPECT_EQ(r.writePos(), 0u);
    EXPECT_EQ(r.syncPoints(), std::vector<uint32_t>{0});
}

TEST(RingBuffer, WriteAcrossTheEndIsSplitAndReadBackWhole) {
    ringBuffer r;
    r.allocate(1024);
    std::vector<uint8_t> first = patternFrom(0, 1000);
    r.write(first.data(), first.size(), true);
    std::vector<uint8_t> second = patternFrom(1000, 100);  // 24 bytes to the end, 76 from the start
    r.write(second.data(), second.size(), true);
    EXPECT_EQ(r.writePos(), 1100u);
    EXPECT_EQ(std::memcmp(r.data(), second.data() + 24, 76), 0);

    ringBuffer::piece pieces[2];
    size_t count = 0;
    ASSERT_EQ(r.readable(1000, 4096, pieces, count), ringBuffer::readStatus::data);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(pieces[0].length, 24u);
    EXPECT_EQ(pieces[1].length, 76u);
    EXPECT_EQ(readAll(r, 1000, 4096), second);
    EXPECT_TRUE(r.validate(1000));
}

TEST(RingBuffer, SyncPointsOutsideTheOneRingWindowAreDropped) {
    ringBuffer r;
    r.allocate(1024);
    std::vector<uint8_t> b(300, 0);
    for (int i = 0; i < 6; ++i) r.write(b.data(), b.size(), true);  // points 0..1500
    // At the sixth write W = 1500: 0 and 300 are more than 1024 behind.
    EXPECT_EQ(r.syncPoints(), (std::vector<uint32_t>{600, 900, 1200, 1500}));
    r.write(b.data(), b.size(), false);  // no sync point: nothing trimmed
    EXPECT_EQ(r.syncPoints().size(), 4u);
}

TEST(RingBuffer, PositionsWrapAcross32Bits) {
    ringBuffer r;
    r.allocate(1024);
    const uint32_t start = 0xFFFFFF00u;
    r.restartAt(start);
    uint32_t pos = start;
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> b = patternFrom(pos, 200);
        r.write(b.data(), b.size(), true);
        pos += 200;
    }
    EXPECT_EQ(r.writePos(), static_cast<uint32_t>(start + 1200));
    // The window [W - 1024, W] of the last write (W = start + 1000) wraps
    // past 0: exactly the points in it are kept, on both sides of 0.
    EXPECT_EQ(r.syncPoints(), (std::vector<uint32_t>{start, start + 200, 0x90, 0x158, 0x220, 0x2E8}));
    // A reader on the far side of the wrap reads the right bytes.
    const uint32_t readPos = 0xFFFFFFF0u;
    EXPECT_EQ(readAll(r, readPos, 100), patternFrom(readPos, 100));
    const uint32_t sp = r.startPosition();
    EXPECT_LE(static_cast<uint32_t>(r.writePos() - sp), 1024u);
    EXPECT_EQ(readAll(r, sp, 2000), patternFrom(sp, static_cast<uint32_t>(r.writePos() - sp)));
    r.write(nullptr, 0, true);  // W = start + 1200: the oldest falls out
    EXPECT_EQ(r.syncPoints(), (std::vector<uint32_t>{start + 200, 0x90, 0x158, 0x220, 0x2E8, 0x3B0}));
}

TEST(RingBuffer, LappedReaderIsToldSoAndNeverCountsOverwrittenBytes) {
    ringBuffer r;
    r.allocate(1024);
    std::vector<uint8_t> b = patternFrom(0, 1024);
    r.write(b.data(), b.size(), true);
    EXPECT_TRUE(r.validate(0));  // exactly one ring behind is still whole
    std::vector<uint8_t> more = patternFrom(1024, 10);
    r.write(more.data(), more.size(), true);
    uint8_t buf[64];
    size_t got = 99;
    EXPECT_EQ(r.copyOut(0, buf, sizeof buf, got), ringBuffer::readStatus::lapped);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(r.validate(0));
    EXPECT_TRUE(r.validate(10));
    // A reader whose snapshot was fine but which was overwritten while it
    // sent: validate() afterwards refuses.
    ringBuffer::piece pieces[2];
    size_t count = 0;
    ASSERT_EQ(r.readable(20, 100, pieces, count), ringBuffer::readStatus::data);
    r.write(b.data(), 100, true);
    EXPECT_FALSE(r.validate(20));
    // A position ahead of the writer is a lap as well, not data.
    EXPECT_EQ(r.readable(r.writePos() + 5, 100, pieces, count), ringBuffer::readStatus::lapped);
    EXPECT_EQ(r.readable(r.writePos(), 100, pieces, count), ringBuffer::readStatus::empty);
}

TEST(SignalPipe, AtMostOneWakeUpIsPending) {
    signalPipe p;
    EXPECT_EQ(p.readFd(), p.writeFd());
    EXPECT_TRUE(::fcntl(p.readFd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(p.readFd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(readableNow(p.readFd()));
    for (int i = 0; i < 5; ++i) p.signal();
    EXPECT_TRUE(p.signalled());
    EXPECT_TRUE(readableNow(p.readFd()));
    p.clear();
    EXPECT_FALSE(p.signalled());
    EXPECT_FALSE(readableNow(p.readFd()));
    p.clear();  // clearing twice does not block
    p.signal();
    EXPECT_TRUE(readableNow(p.readFd()));
}

TEST(RingBuffer, WaitRegistersOrWakesAtOnce) {
    ringBuffer r;
    r.allocate(1024);
    signalPipe a, b;
    // Caught up: registered, not woken.
    r.waitForData(&a, 0);
    EXPECT_TRUE(r.isWaiting(&a));
    EXPECT_FALSE(a.signalled());
    // A write wakes the registered listener; it stays registered until its
    // next wait finds data.
    uint8_t x[10] = {};
    r.write(x, sizeof x, true);
    r.wakeWaiters();
    EXPECT_TRUE(readableNow(a.readFd()));
    // Data already there: woken at once and not left in the set.
    r.waitForData(&b, 0);
    EXPECT_TRUE(b.signalled());
    EXPECT_FALSE(r.isWaiting(&b));
    a.clear();
    r.waitForData(&a, 0);
    EXPECT_FALSE(r.isWaiting(&a));
    EXPECT_TRUE(a.signalled());
    r.waitForData(&a, 10);
    EXPECT_TRUE(r.isWaiting(&a));
    r.removeWaiter(&a);
    EXPECT_EQ(r.waiterCount(), 0u);
}

TEST(RingSizing, SizeFollowsTheBufferOptions) {
    struct Case {
        const char* what;
        ringSizeOptions o;
        int bitrate;
        bool fromTime;
        uint64_t requested;
        uint32_t size;
    };
    const std::vector<Case> cases = {
        {"defaults at 128 kbit/s", {}, 128, true, 81920, 131072},
        {"defaults at 320 kbit/s", {}, 320, true, 204800, 262144},
        {"no bitrate uses the fixed size", {}, 0, false, 1048576, 1048576},
        {"negative bitrate counts as none", {}, -64, false, 1048576, 1048576},
        {"fixed type rounds up", {0, 100000, 5.0, 16777216}, 128, false, 100000, 131072},
        {"hard limit before rounding", {0, 1048576, 5.0, 1000000}, 0, false, 1000000, 1048576},
        {"tiny requests get the floor", {0, 1, 5.0, 16777216}, 0, false, 1, 65536},
        {"2.5 s at 96 kbit/s still gets the floor", {1, 0, 2.5, 16777216}, 96, true, 30720, 65536},
        {"cap at the default limit", {1, 0, 3600.0, 16777216}, 320, true, 16777216, 16777216},
        {"limits above 2^31 are clamped", {0, uint64_t(1) << 40, 5.0, uint64_t(1) << 40}, 0, false,
         2147483648u, 2147483648u},
        {"negative seconds request nothing", {1, 0, -5.0, 16777216}, 128, true, 0, 65536},
    };
    for (const Case& c : cases) {
        const ringSizing s = computeRingSize(c.o, c.bitrate, 16377);
        EXPECT_EQ(s.fromTime, c.fromTime) << c.what;
        EXPECT_EQ(s.requested, c.requested) << c.what;
        EXPECT_EQ(s.size, c.size) << c.what;
    }
}

// One writer, many readers, some of them slow enough to be lapped: every
// byte a reader counts must be the byte written at that position.
TEST(RingBuffer, ConcurrentReadersSeeOnlyTheBytesWritten) {
    ringBuffer r;
    r.allocate(65536);
    r.restartAt(0xFFF00000u);  // cross the 2^32 wrap on the way
    constexpr int readers = 6;
    constexpr uint64_t total = 16u << 20;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> badBytes{0}, goodBytes{0}, laps{0};

    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            signalPipe pipe;
            std::vector<uint8_t> buf(i % 2 ? 700 : 9000);
            uint32_t pos = r.startPosition();
            while (true) {
                pipe.clear();
                size_t got = 0;
                const auto s = r.copyOut(pos, buf.data(), buf.size(), got);
                if (s == ringBuffer::readStatus::lapped) {
                    ++laps;
                    pos = r.startPosition();
                    continue;
                }
                if (s == ringBuffer::readStatus::data) {
                    for (size_t k = 0; k < got; ++k)
                        if (buf[k] != patternAt(pos + static_cast<uint32_t>(k))) ++badBytes;
                    goodBytes += got;
                    pos += static_cast<uint32_t>(got);
                    if (i >= 4) std::this_thread::sleep_for(std::chrono::microseconds(300));
                    continue;
                }
                if (done.load()) break;
                r.waitForData(&pipe, pos);
                pollfd p{pipe.readFd(), POLLIN, 0};
                ::poll(&p, 1, 50);
            }
            r.removeWaiter(&pipe);
        });
    }
    std::mt19937 rng(7);
    uint32_t pos = 0xFFF00000u;
    std::vector<uint8_t> chunk(20000);
    for (uint64_t written = 0; written < total;) {
        const size_t n = 1 + rng() % chunk.size();
        for (size_t k = 0; k < n; ++k) chunk[k] = patternAt(pos + static_cast<uint32_t>(k));
        r.write(chunk.data(), n, true);
        r.wakeWaiters();
        // Roughly a live stream's pace, so the fast readers keep up and the
        // slow ones are lapped.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        pos += static_cast<uint32_t>(n);
        written += n;
    }
    done = true;
    r.wakeWaiters();
    for (auto& t : threads) t.join();
    EXPECT_EQ(badBytes.load(), 0u);
    EXPECT_GT(goodBytes.load(), total);  // the fast readers kept up
    EXPECT_GT(laps.load(), 0u);          // and the slow ones were overtaken
}

// Listeners of one thread share its line: one descriptor, woken once for any
// number of them, and each still knows whether it was the one signalled.
TEST(SignalPipe, SharedLineWakesOnceAndKeepsEachFlag) {
    signalPipe line, a, b, own;
    own.shareThreadLine();  // no thread line yet: keeps its own descriptor
    signalPipe::setThreadLine(&line);
    a.shareThreadLine();
    b.shareThreadLine();
    own.shareThreadLine();  // only the first call decides
    line.shareThreadLine();  // the line never shares itself
    signalPipe::setThreadLine(nullptr);
    EXPECT_TRUE(a.shared());
    EXPECT_FALSE(own.shared());
    EXPECT_FALSE(line.shared());
    EXPECT_EQ(a.readFd(), line.readFd());
    EXPECT_EQ(b.readFd(), line.readFd());
    EXPECT_NE(own.readFd(), line.readFd());

    a.signal();
    b.signal();
    EXPECT_TRUE(readableNow(line.readFd()));
    EXPECT_TRUE(a.signalled() && b.signalled());
    EXPECT_FALSE(readableNow(own.readFd()));
    // A listener's clear leaves the line to its thread.
    a.clear();
    EXPECT_FALSE(a.signalled());
    EXPECT_TRUE(readableNow(line.readFd()));
    EXPECT_FALSE(line.consumeLine()) << "nobody hurried it";
    EXPECT_FALSE(readableNow(line.readFd()));
    EXPECT_TRUE(b.signalled()) << "the thread still finds who was woken";
    line.consumeLine();  // nothing pending: no block
    // Until the thread takes its list, a further wake-up costs no write.
    a.signal();
    EXPECT_FALSE(readableNow(line.readFd()));
    std::vector<signalPipe*> woken;
    line.takeWoken(woken);
    std::sort(woken.begin(), woken.end());
    std::vector<signalPipe*> both{&a, &b};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(woken, both);
    // After the take, the next wake-up of a cleared listener is seen again.
    a.clear();
    a.signal();
    EXPECT_TRUE(readableNow(line.readFd()));
}

// A ring raises one group per network thread instead of each listener of
// that thread: the writer touches no listener, and the thread's woken list
// stands for every member whose flag was clear, a member that joined while
// the group's wake was pending included.
TEST(SignalPipe, RingWakesTheListenersOfOneLineAsOneGroup) {
    signalPipe line;
    signalPipe::setThreadLine(&line);
    signalPipe a, b, c;
    for (signalPipe* p : {&a, &b, &c}) p->shareThreadLine();
    signalPipe::setThreadLine(nullptr);
    std::vector<signalPipe*> woken;
    auto take = [&] {
        line.consumeLine();
        line.takeWoken(woken);
        std::sort(woken.begin(), woken.end());
        return woken;
    };
    auto sorted = [](std::vector<signalPipe*> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    {
        ringBuffer r;
        r.allocate(1024);
        r.waitForData(&a, r.writePos());
        r.waitForData(&b, r.writePos());
        EXPECT_EQ(r.waiterCount(), 2u);
        EXPECT_TRUE(r.isWaiting(&a));
        EXPECT_FALSE(r.isWaiting(&c));

        r.write("x", 1, false);
        r.wakeWaiters();
        EXPECT_TRUE(readableNow(line.readFd()));
        EXPECT_FALSE(a.signalled() || b.signalled()) << "the writer raised the group only";
        r.waitForData(&c, r.writePos());
        EXPECT_FALSE(c.signalled());
        EXPECT_EQ(take(), sorted({&a, &b, &c}));
        EXPECT_TRUE(a.signalled() && b.signalled() && c.signalled());

        // Nobody cleared: the next write wakes the thread, but nobody again.
        r.write("y", 1, false);
        r.wakeWaiters();
        EXPECT_TRUE(take().empty());
        a.clear();
        r.write("z", 1, false);
        r.wakeWaiters();
        EXPECT_EQ(take(), std::vector<signalPipe*>{&a});

        // Data already there: woken through the pipe itself, not kept.
        b.clear();
        r.waitForData(&b, r.writePos() - 1);
        EXPECT_TRUE(b.signalled());
        EXPECT_FALSE(r.isWaiting(&b));
        EXPECT_EQ(take(), std::vector<signalPipe*>{&b});

        // The last member out takes the group off the ring.
        r.removeWaiter(&a);
        r.removeWaiter(&c);
        EXPECT_EQ(r.waiterCount(), 0u);
        for (signalPipe* p : {&a, &b, &c}) p->clear();
        r.write("w", 1, false);
        r.wakeWaiters();
        EXPECT_FALSE(readableNow(line.readFd()));

        // A group still listed on its line when its ring goes.
        r.waitForData(&a, r.writePos());
        r.write("v", 1, false);
        r.wakeWaiters();
        r.removeWaiter(&a);
    }
    EXPECT_TRUE(take().empty());
}

// A group waits for its thread's tick, unless the writes since its members
// last woke pass a quarter of the ring: then its line is hurried, once, and
// the thread takes the list at once. Writes below the share never hurry.
TEST(SignalPipe, RingHurriesAGroupBeforeItsMembersCouldBeLapped) {
    signalPipe line;
    signalPipe::setThreadLine(&line);
    signalPipe a;
    a.shareThreadLine();
    signalPipe::setThreadLine(nullptr);
    std::vector<signalPipe*> woken;
    ringBuffer r;
    r.allocate(1024);  // a share of 256 bytes
    const std::vector<uint8_t> chunk(100, 0);
    auto write = [&](size_t n) {
        r.write(chunk.data(), n, true);
        r.wakeWaiters();
    };
    r.waitForData(&a, r.writePos());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        write(100);
        ASSERT_TRUE(readableNow(line.readFd())) << "the first write raises the group";
        EXPECT_FALSE(line.consumeLine()) << "not hurried yet";
        write(100);
        write(56);  // 256 in all: within the share
        EXPECT_FALSE(readableNow(line.readFd())) << "hurried within the share";
        write(1);
        ASSERT_TRUE(readableNow(line.readFd())) << "past the share, and not hurried";
        EXPECT_TRUE(line.consumeLine());
        write(100);
        EXPECT_FALSE(readableNow(line.readFd())) << "hurried twice before the take";
        line.takeWoken(woken);
        EXPECT_EQ(woken, std::vector<signalPipe*>{&a});
        a.clear();  // caught up: the next share counts from the take
    }
    r.removeWaiter(&a);
}
