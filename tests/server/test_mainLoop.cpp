/*
 * Runs the server's main loop and its shutdown sequence inside the test process and judges them by
 * log lines, hook calls and files left on disk. The loop tests run runMainLoop on a second thread
 * and steer it through global events or the shutdown request, then join it. The others call
 * shutdownServer directly, with hooks, options and list files arranged so that one step fails, is
 * skipped or has to wait. Events, options, hooks and resolver function are process-wide, so the
 * fixture puts them back after each test.
 */
#include "server/mainLoop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/addressNames.h"
#include "base/fileUtil.h"
#include "base/hostResolver.h"
#include "base/serviceUtil.h"
#include "base/tempDir.h"
#include "config/config.h"
#include "server/banList.h"
#include "server/threadedRunner.h"
#include "server/w3cLog.h"
#include "support/logCapture.h"

namespace {

// Every test leaves the process-wide state as it found it.
struct mainLoopTest : ::testing::Test {
    void TearDown() override {
        // The hooks set below capture locals of the test body by reference. Those are gone once
        // TearDown runs, so the hooks are replaced before anything else could call them.
        gServiceHooks() = serviceHooks();
        waitEvents.clear();
        setShutdownRequest(0);
        for (event* e : {&stopEvent, &ripReloadEvent, &logRotateEvent, &configReloadEvent, &configForceReloadEvent})
            e->reset();
        gOptions.clearAll();
        hostResolver::setReverseFunction(nullptr);
        addressNames::forget();
    }
};

// Polls about every 5 ms for at most ms milliseconds. The last look after the deadline counts a
// condition that came true during the final sleep.
bool waitUntil(const std::function<bool()>& cond, int ms = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Each event is set only after the effect of the one before has been seen, so the order is fixed
// and a plain reload repeated during the later steps would show in the final count.
TEST_F(mainLoopTest, EventsDriveTheLoopUntilStop) {
    logCapture log;
    // The rotation reopens the server's access log: keep it out of the
    // working directory.
    tempDir dir;
    gOptions.setOption("w3clog", dir / "w3c.log");
    std::atomic<int> plainReloads{0}, forcedReloads{0};
    gServiceHooks().reloadStreamConfigs = [&](bool force) { ++(force ? forcedReloads : plainReloads); };
    addServiceWaitEvents();
    ASSERT_EQ(waitEvents.size(), 5u);
    EXPECT_EQ(waitEvents[0], &stopEvent);

    std::thread loop(runMainLoop);
    logRotateEvent.set();
    ASSERT_TRUE(log.waitFor('I', "[MAIN] Rotated log and W3C files"));
    configReloadEvent.set();
    ASSERT_TRUE(waitUntil([&] { return plainReloads.load() == 1; }));
    configForceReloadEvent.set();
    ASSERT_TRUE(waitUntil([&] { return forcedReloads.load() == 1; }));
    stopEvent.set();
    ASSERT_TRUE(waitUntil([] { return getShutdownRequest() == 1; }));
    loop.join();
    // Closed after the join, when the loop can no longer reopen it, and while the temporary
    // directory still exists.
    w3cLog::close(0);
    EXPECT_EQ(log.count('I', "[MAIN] Rotating log and W3C files"), 1u);
    EXPECT_EQ(plainReloads.load(), 1) << "an automatic-reset event acts once";
}

TEST_F(mainLoopTest, RunStateSetElsewhereEndsTheLoop) {
    addServiceWaitEvents();
    std::thread loop(runMainLoop);
    // No event is set here, so the loop has to notice the request by itself. The request may also
    // land before the new thread has entered runMainLoop, and must end the loop then too.
    setShutdownRequest(1);
    const auto start = std::chrono::steady_clock::now();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(mainLoopTest, FailingStepDoesNotStopTheRest) {
    logCapture log;
    tempDir dir;
    // The configuration's folder is gone by shutdown, so the rewrite fails.
    const std::string sub = dir / "gone";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    const std::string conf = sub + "/t.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, "configrewrite=1\nbanfile=%s\n", (dir / "server.ban").c_str());
    std::fclose(f);
    // The options have to be loaded while the file exists; only then are file and folder removed,
    // which leaves the rewrite a path it cannot write to.
    ASSERT_TRUE(gOptions.load(conf, true));
    ASSERT_EQ(::unlink(conf.c_str()), 0);
    ASSERT_EQ(::rmdir(sub.c_str()), 0);
    std::atomic<bool> peaksLogged{false};
    gServiceHooks().logPeakNumbers = [&] { peaksLogged = true; };

    banList::add("10.9.8.7", 255, "shutdown test", 0);
    // Shutdown takes over these raw pointers: it deletes the runners and empties the vector, so
    // the test frees nothing itself.
    std::vector<threadedRunner*> runners = {new threadedRunner(), new threadedRunner()};
    for (auto* r : runners) r->start();
    shutdownServer(true, runners, true, ::time(nullptr));
    log.flush();
    // The ban list is process-wide and TearDown does not touch it, so the entry is taken out here.
    banList::remove("10.9.8.7", 255, 0);

    EXPECT_EQ(log.count('I', "[MAIN] Exiting threads..."), 1u);
    EXPECT_EQ(log.count('E', "[MAIN] Shutdown step `configuration rewrite' failed: "), 1u);
    EXPECT_TRUE(runners.empty()) << "runners stopped, joined and deleted after the failure";
    EXPECT_TRUE(isFile(uniString::utf8(dir / "server.ban"))) << "lists still saved";
    EXPECT_TRUE(peaksLogged.load());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // "Shutdown", or "Shutdown after 1 second running" when a second boundary
    // fell inside the shutdown.
    EXPECT_EQ(lines[lines.size() - 2].text.rfind("[MAIN] Shutdown", 0), 0u) << "the closing line comes last";
    EXPECT_TRUE(waitEvents.empty());
}

TEST_F(mainLoopTest, ListsAreNotSavedWhenStartUpNeverLoadedThem) {
    logCapture log;
    tempDir dir;
    gOptions.setOption("banfile", dir / "server.ban");
    gOptions.setOption("ripfile", dir / "server.rip");
    std::vector<threadedRunner*> runners;
    // A start 3725 seconds ago is 3600 + 2 * 60 + 5, hence the 1 hour 2 minutes 5 seconds expected
    // below.
    shutdownServer(false, runners, false, ::time(nullptr) - 3725);
    log.flush();
    EXPECT_FALSE(isFile(uniString::utf8(dir / "server.ban")));
    EXPECT_FALSE(isFile(uniString::utf8(dir / "server.rip")));
    EXPECT_EQ(log.count('I', "[MAIN] Exiting threads..."), 0u) << "only the normal path says it";
    EXPECT_EQ(log.count('I', "[MAIN] Shutdown after 1 hour 2 minutes 5 seconds running"), 1u);
}

TEST_F(mainLoopTest, DirectoryQueueIsAwaited) {
    logCapture log;
    std::atomic<int> queued{1};
    // The exchange reports one queued action on the first call and none afterwards, so shutdown
    // finds something to wait for and the wait can end.
    gServiceHooks().directoryQueueSize = [&] { return static_cast<size_t>(queued.exchange(0)); };
    std::vector<threadedRunner*> runners;
    shutdownServer(false, runners, false, ::time(nullptr));
    log.flush();
    EXPECT_EQ(log.count('I', "[MAIN] Terminating sources"), 0u) << "no source is connected";
    EXPECT_EQ(log.count('I', "[MAIN] Waiting for final YP actions (may take up to 10 seconds if required)"), 1u);
}

// Listeners closed while the server stops write their access-log lines
// under the names known by then: none of them starts a look-up.
TEST_F(mainLoopTest, AStoppingServerStartsNoLookUps) {
    logCapture log;
    // Shared and captured by value, so the counter lives as long as any copy of the resolver
    // function.
    const auto asked = std::make_shared<std::atomic<int>>(0);
    hostResolver::setReverseFunction([asked](const std::string&, std::string&) {
        ++*asked;
        return std::string("peer.test");
    });
    std::vector<threadedRunner*> runners;
    shutdownServer(false, runners, false, ::time(nullptr));
    EXPECT_EQ(addressNames::shown("10.0.0.3", "10.0.0.3", true), "10.0.0.3");
    // One started now reaches the stand-in: one started before would have.
    auto marker = hostResolver::startReverse("10.0.0.4");
    pollfd p{marker->descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    // Leaves a look-up started earlier but answered late time to be counted. A total of 1 is then
    // the marker alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(asked->load(), 1);
}

}  // namespace
