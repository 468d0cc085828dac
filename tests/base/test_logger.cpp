#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "base/logOutputs.h"
#include "base/logger.h"

using namespace ZYN_logger;
using uniString::utf8;

namespace {

// What a recording output saw; outlives the element, which the logger owns.
struct journal {
    std::mutex m;
    std::vector<std::string> lines;  // "TYPE text", or "ROTATE"
    bool stopped = false;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(s);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(m);
        return lines;
    }
};

class recorder : public element {
public:
    explicit recorder(std::shared_ptr<journal> j, int failEvery = 0, bool throwNonStd = false)
        : j_(std::move(j)), failEvery_(failEvery), throwNonStd_(throwNonStd) {}
    void start() override {}
    void log(const message& m) override {
        const auto it = m.fields.find("msg");
        const std::string text = it == m.fields.end() ? "" : it->second.toStdString();
        if (failEvery_ && text.rfind("fail", 0) == 0) {
            if (throwNonStd_) throw 42;
            throw std::runtime_error("output broke on " + text);
        }
        j_->add(m.typeName.toStdString() + " " + text);
    }
    void stop() override { j_->stopped = true; }
    void rotate() override { j_->add("ROTATE"); }

private:
    std::shared_ptr<journal> j_;
    int failEvery_;
    bool throwNonStd_;
};

// An output that stops in log() on every record whose text begins "hold",
// until the test lets it go on: the thread is then caught in the middle of
// a batch.
class gate : public recorder {
public:
    using recorder::recorder;
    void log(const message& m) override {
        recorder::log(m);
        if (m.fields.at("msg").toStdString().rfind("hold", 0) != 0) return;
        std::unique_lock<std::mutex> l(m_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(l, [&] { return released_ >= entered_; });
    }
    // Every wait has a way out, so a fault fails the test instead of hanging it.
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(30), [&] { return entered_ >= n; });
    }
    void release(int n) {
        std::lock_guard<std::mutex> l(m_);
        released_ = n;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0, released_ = 0;
};

// Lines "INFO t:i" from threads 0..threads-1, each i from 0 to perThread-1:
// every one present, and each thread's in the order it logged them.
void expectEveryLineInOrderPerThread(const std::vector<std::string>& lines, int threads, int perThread) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "INFO %d:%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
}

std::unique_ptr<logger> loggerWith(const std::vector<std::shared_ptr<journal>>& js, int failingIndex = -1,
                                   bool throwNonStd = false) {
    auto l = std::make_unique<logger>();
    for (size_t i = 0; i < js.size(); ++i)
        l->addElement(std::make_unique<recorder>(js[i], static_cast<int>(i) == failingIndex ? 1 : 0, throwNonStd));
    return l;
}

}  // namespace

TEST(LogMessage, BuildersSetTypeNameAndText) {
    struct Case {
        message (*build)(const utf8&);
        int type;
        const char* name;
    } cases[] = {
        {makeErrorMessage, 'E', "ERROR"},
        {makeWarnMessage, 'W', "WARN"},
        {makeLogMessage, 'I', "INFO"},
        {makeDebugMessage, 'D', "DEBUG"},
    };
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto& c : cases) {
        const message m = c.build("[MAIN] hello");
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.typeName, utf8(c.name));
        EXPECT_TRUE(std::regex_match(m.timestamp.toStdString(), stamp)) << m.timestamp;
        ASSERT_EQ(m.fields.size(), 1u);
        EXPECT_EQ(m.fields.at("msg"), utf8("[MAIN] hello"));
    }
    EXPECT_TRUE(message(message::stopRecord, {}).typeName.empty());
    EXPECT_TRUE(message(message::rotateRecord, {}).typeName.empty());
}

TEST(Logger, StopRecordWritesEverythingQueuedBeforeIt) {
    auto j = std::make_shared<journal>();
    {
        auto l = loggerWith({j});
        l->start();
        for (int i = 0; i < 1000; ++i) l->log(makeLogMessage("line " + std::to_string(i)));
        l->stopThread();
        EXPECT_FALSE(l->running());
        l->log(makeLogMessage("after stop"));
    }
    const auto lines = j->snapshot();
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(lines[i], "INFO line " + std::to_string(i));
    EXPECT_TRUE(j->stopped);
}

// The thread is woken only when it sleeps: a line that comes just as it
// goes to sleep, or just after, is still written without another to push it.
TEST(Logger, ALineWhileTheThreadFallsAsleepIsWritten) {
    auto j = std::make_shared<journal>();
    auto l = loggerWith({j});
    l->start();
    for (int i = 0; i < 200; ++i) {
        l->log(makeLogMessage("line " + std::to_string(i)));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (j->snapshot().size() < static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_EQ(j->snapshot().size(), static_cast<size_t>(i + 1)) << "line " << i << " was never written";
        // Every gap from none to a little more than the thread needs to fall asleep.
        std::this_thread::sleep_for(std::chrono::microseconds((i % 10) * 20));
    }
    l->stopThread();
}

TEST(Logger, FullQueueDropsAndCountsRecords) {
    auto j = std::make_shared<journal>();
    {
        logger l(10);
        l.addElement(std::make_unique<recorder>(j));
        // Not started: nothing takes records off the queue, as with an
        // output that blocks.
        for (int i = 0; i < 26; ++i) l.log(makeLogMessage("line " + std::to_string(i)));
        l.start();
        l.stopThread();
        l.start();
        l.log(makeLogMessage("later"));
        l.stopThread();
    }
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) want.push_back("INFO line " + std::to_string(i));
    want.push_back("WARN 16 log records dropped");
    want.push_back("INFO later");
    EXPECT_EQ(j->snapshot(), want);
}

TEST(Logger, DestroyingARunningLoggerJoinsItsThread) {
    auto j = std::make_shared<journal>();
    {
        auto l = loggerWith({j});
        l->start();
        for (int i = 0; i < 100; ++i) l->log(makeLogMessage("x"));
    }
    EXPECT_EQ(j->snapshot().size(), 100u);
    EXPECT_TRUE(j->stopped);
}

TEST(Logger, StartTwiceThrows) {
    logger l;
    l.start();
    try {
        l.start();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
}

TEST(Logger, FailingOutputIsReportedToEveryOutputAndKeptOn) {
    for (bool nonStd : {false, true}) {
        auto a = std::make_shared<journal>(), b = std::make_shared<journal>(), c = std::make_shared<journal>();
        {
            auto l = loggerWith({a, b, c}, 1, nonStd);
            l->start();
            l->log(makeLogMessage("before"));
            l->log(makeWarnMessage("fail 1"));
            l->log(makeLogMessage("after"));
        }
        const std::string err = nonStd ? "ERROR Unknown exception" : "ERROR output broke on fail 1";
        // a wrote the record before b failed; c gets it after the report.
        EXPECT_EQ(a->snapshot(), (std::vector<std::string>{"INFO before", "WARN fail 1", err, "INFO after"}))
            << nonStd;
        // The failing output hears of its failure and still gets every
        // later record.
        EXPECT_EQ(b->snapshot(), (std::vector<std::string>{"INFO before", err, "INFO after"})) << nonStd;
        EXPECT_EQ(c->snapshot(), (std::vector<std::string>{"INFO before", err, "WARN fail 1", "INFO after"}))
            << nonStd;
    }
}

TEST(Logger, RotateRecordKeepsQueueOrder) {
    auto a = std::make_shared<journal>(), b = std::make_shared<journal>();
    {
        auto l = loggerWith({a, b});
        l->start();
        l->log(makeLogMessage("one"));
        l->log(message(message::rotateRecord, {}));
        l->log(makeLogMessage("two"));
    }
    const std::vector<std::string> want = {"INFO one", "ROTATE", "INFO two"};
    EXPECT_EQ(a->snapshot(), want);
    EXPECT_EQ(b->snapshot(), want);
}

// rotate() is meant never to throw; one that does anyway costs its own
// rotation and nothing else.
TEST(Logger, ThrowingRotationEndsNeitherTheThreadNorTheOtherRotations) {
    class badRotation : public recorder {
    public:
        using recorder::recorder;
        void rotate() override { throw std::runtime_error("rotation broke"); }
    };
    auto a = std::make_shared<journal>(), b = std::make_shared<journal>();
    {
        auto l = std::make_unique<logger>();
        l->addElement(std::make_unique<badRotation>(a));
        l->addElement(std::make_unique<recorder>(b));
        l->start();
        l->log(message(message::rotateRecord, {}));
        l->log(makeLogMessage("after"));
    }
    EXPECT_EQ(a->snapshot(), (std::vector<std::string>{"INFO after"}));
    EXPECT_EQ(b->snapshot(), (std::vector<std::string>{"ROTATE", "INFO after"}));
}

// The switch to another log file: the thread stops, an element joins, the
// thread starts again; lines logged meanwhile wait in the queue.
TEST(Logger, RestartingTheThreadLosesNothing) {
    auto a = std::make_shared<journal>(), b = std::make_shared<journal>();
    auto l = loggerWith({a});
    l->start();
    l->log(makeLogMessage("first"));
    l->stopThread();
    l->log(makeLogMessage("while stopped"));
    l->addElement(std::make_unique<recorder>(b));
    l->start();
    l->log(makeLogMessage("[MAIN] Logger updating log file to use"));
    l.reset();
    EXPECT_EQ(a->snapshot(), (std::vector<std::string>{"INFO first", "INFO while stopped",
                                                        "INFO [MAIN] Logger updating log file to use"}));
    EXPECT_EQ(b->snapshot(),
              (std::vector<std::string>{"INFO while stopped", "INFO [MAIN] Logger updating log file to use"}));
}

// The service frame pauses the thread to add an output or switch the log
// file while others log: the stop record lands in the middle of a batch, and
// what follows it there waits for the restart.
TEST(Logger, PausesBetweenLinesFromManyThreadsLoseNone) {
    auto j = std::make_shared<journal>();
    auto l = loggerWith({j});
    l->start();
    constexpr int threads = 4, perThread = 5000;
    std::atomic<int> finished{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) l->log(makeLogMessage(std::to_string(t) + ":" + std::to_string(i)));
            ++finished;
        });
    int pauses = 0;
    for (; finished < threads || pauses < 200; ++pauses) {
        l->stopThread();
        l->start();
    }
    for (auto& t : ts) t.join();
    l->stopThread();
    SCOPED_TRACE(std::to_string(pauses) + " pauses");
    expectEveryLineInOrderPerThread(j->snapshot(), threads, perThread);
}

// The thread takes every waiting record at once; those it has taken and
// not yet begun to write still count against the bound, or a stalled
// output would let twice the bound pile up.
TEST(Logger, RecordsTakenButNotYetWrittenCountAgainstTheBound) {
    auto j = std::make_shared<journal>();
    logger l(10);
    auto owned = std::make_unique<gate>(j);
    gate& g = *owned;
    l.addElement(std::move(owned));
    l.start();
    l.log(makeLogMessage("hold 1"));
    ASSERT_TRUE(g.waitEntered(1));
    // Taken as one batch once "hold 1" is written; the thread stops again
    // on its first record with four still to write.
    l.log(makeLogMessage("hold 2"));
    for (int i = 1; i <= 4; ++i) l.log(makeLogMessage("b" + std::to_string(i)));
    g.release(1);
    ASSERT_TRUE(g.waitEntered(2));
    for (int i = 0; i < 10; ++i) l.log(makeLogMessage("c" + std::to_string(i)));
    g.release(2);
    l.stopThread();

    std::vector<std::string> want = {"INFO hold 1", "INFO hold 2"};
    for (int i = 1; i <= 4; ++i) want.push_back("INFO b" + std::to_string(i));
    for (int i = 0; i < 6; ++i) want.push_back("INFO c" + std::to_string(i));
    want.push_back("WARN 4 log records dropped");
    EXPECT_EQ(j->snapshot(), want);
}

TEST(GlobalLogger, ManyThreadsEveryLinePresentInOrderPerThread) {
    auto j = std::make_shared<journal>();
    gLogger.install(loggerWith({j}));
    gLogger.get()->start();
    constexpr int threads = 8, perThread = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                gLogger->log(makeLogMessage(std::to_string(t) + ":" + std::to_string(i)));
        });
    for (auto& t : ts) t.join();
    gLogger.stop();
    EXPECT_FALSE(gLogger);
    expectEveryLineInOrderPerThread(j->snapshot(), threads, perThread);
}

TEST(GlobalLogger, LoggingWithoutALoggerIsDropped) {
    gLogger.stop();
    EXPECT_FALSE(gLogger);
    gLogger.log(makeLogMessage("nobody listens"));
    gLogger->log(makeErrorMessage("still nobody"));

    auto j = std::make_shared<journal>();
    gLogger.install(loggerWith({j}));
    gLogger->log(makeLogMessage("queued before start"));
    gLogger.get()->start();
    gLogger.stop();
    gLogger.stop();
    gLogger.log(makeLogMessage("after stop"));
    EXPECT_EQ(j->snapshot(), std::vector<std::string>{"INFO queued before start"});
}

TEST(GlobalLogger, InstallReplacesAndStopsThePrevious) {
    auto a = std::make_shared<journal>(), b = std::make_shared<journal>();
    gLogger.install(loggerWith({a}));
    gLogger.get()->start();
    gLogger.log(makeLogMessage("to a"));
    gLogger.install(loggerWith({b}));
    EXPECT_TRUE(a->stopped);
    gLogger.get()->start();
    gLogger.log(makeLogMessage("to b"));
    gLogger.stop();
    EXPECT_EQ(a->snapshot(), std::vector<std::string>{"INFO to a"});
    EXPECT_EQ(b->snapshot(), std::vector<std::string>{"INFO to b"});
}
