/*
 * Turns signals into events, acts on them in the main loop and takes the server down in a fixed
 * order. signalThreadMain sets the events and runMainLoop polls them through waitEvents, whose
 * order gives the numbers its switch tests, so the two must change together. Once the loop ends,
 * shutdownServer ends the sources while the network threads still run, then stops those threads,
 * saves the lists and clears the configuration. Subsystems above the core are reached through
 * gServiceHooks, where an unregistered hook is skipped.
 */
#include "server/mainLoop.h"
#include "server/stats.h"

#include <signal.h>

#include <exception>
#include <map>

#include "base/addressNames.h"
#include "base/logOutputs.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/bandwidth.h"
#include "server/banList.h"
#include "server/refusalLog.h"
#include "server/ripList.h"
#include "server/streamData.h"
#include "server/threadedRunner.h"
#include "server/w3cLog.h"

// Stays set once signalled, so the signal thread's loop test and the main loop can both see the
// same stop.
event stopEvent(true);
event ripReloadEvent(false);
event logRotateEvent(false);
event configReloadEvent(false);
event configForceReloadEvent(false);
std::vector<event*> waitEvents;

namespace {

constexpr int kPollPasses = 1000;  // about one second of 1 ms polls
constexpr int kDrainPolls = 100;   // of 100 ms each

void logInfo(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }
void logError(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }

template <class F>
void guarded(const char* step, F&& f) {
    // Nothing thrown by a step leaves here, so the steps after it still run; calls may nest, and
    // then the inner one catches first.
    try {
        f();
    } catch (const std::exception& e) {
        logError(uniString::utf8("[MAIN] Shutdown step `") + step + "' failed: " + e.what());
    } catch (...) {
        logError(uniString::utf8("[MAIN] Shutdown step `") + step + "' failed");
    }
}

// Polls every 100 ms, at most 100 times, until done() holds.
template <class F>
void drain(F&& done) {
    // The condition is tested before each sleep, so work already finished costs no delay. Running
    // out of polls is not reported: the caller simply goes on.
    for (int i = 0; i < kDrainPolls && !done(); ++i) selectSleep(0, 100000);
}

}  // namespace

serviceHooks& gServiceHooks() {
    // Built on the first call with only the peak figures filled in. Calling an empty std::function
    // throws, hence the tests before each use of a hook.
    static serviceHooks hooks = [] {
        serviceHooks h;
        h.logPeakNumbers = &stats::logPeakNumbers;
        return h;
    }();
    return hooks;
}

void signalThreadMain() {
    // Looked at only between signals, because sigwait blocks: a stopEvent set by another thread is
    // noticed after the next handled signal.
    while (WaitForSingleObject(stopEvent, 0) != 1) {
        sigset_t set;
        fillHandledSignals(&set);
        int sig = 0;
        try {
            if (sigwait(&set, &sig) != 0) {
                // A failing sigwait would otherwise make this loop spin; setting the event ends it
                // at the next test and stops the server too.
                stopEvent.set();
                continue;
            }
            switch (sig) {
                case SIGHUP: logRotateEvent.set(); break;
                case SIGINT:
                case SIGQUIT:
                case SIGTERM:
                case SIGTSTP: stopEvent.set(); break;
                case SIGUSR1: configReloadEvent.set(); break;
                case SIGUSR2: configForceReloadEvent.set(); break;
                case SIGWINCH: ripReloadEvent.set(); break;
                default: break;  // SIGPIPE, SIGCHLD
            }
        } catch (...) {
        }
    }
}

void addServiceWaitEvents() {
    // The position here is the case number in runMainLoop: logRotateEvent is third, so it arrives
    // as 3. A new event belongs at the end, or the cases shift.
    for (event* e : {&stopEvent, &ripReloadEvent, &logRotateEvent, &configReloadEvent, &configForceReloadEvent})
        waitEvents.push_back(e);
}

void runMainLoop() {
    // The log file's daily rotation takes the access logs along.
    ZYN_logger::setRotateAllHook(&w3cLog::rotateAll);
    while (getShutdownRequest() == 0) {
        std::vector<Win32SyncObject*> objects(waitEvents.begin(), waitEvents.end());
        const int r = WaitForMultipleObjects(static_cast<int>(objects.size()), objects.data(), false, kPollPasses);
        switch (r) {
            // Ends this loop at its next test, and also the loops elsewhere that watch
            // getShutdownRequest, such as microConnection::timeSlice.
            case 1: setShutdownRequest(1); break;
            case 2: reloadRipLists(); break;
            case 3:
                logInfo("[MAIN] Rotating log and W3C files");
                gLogger.log(ZYN_logger::message(ZYN_logger::message::rotateRecord, {}));
                w3cLog::rotateAll("w3c");
                logInfo("[MAIN] Rotated log and W3C files");
                break;
            case 4:
                if (gServiceHooks().reloadStreamConfigs) gServiceHooks().reloadStreamConfigs(false);
                break;
            case 5:
                if (gServiceHooks().reloadStreamConfigs) gServiceHooks().reloadStreamConfigs(true);
                break;
            default: break;  // time-out or a failed wait
        }
        // Counts of refusals left out whose second is over, from addresses
        // that have gone quiet since.
        refusalLog::logOwedLines();
    }
}

void stopRunners(std::vector<threadedRunner*>& runners) {
    for (threadedRunner* r : runners) {
        // The thread must have ended before its runner is deleted, or it would go on using freed
        // memory.
        r->stop(true);
        r->join();
        delete r;
    }
    runners.clear();
}

void shutdownServer(bool normal, std::vector<threadedRunner*>& runners, bool listsLoaded, time_t startTime) {
    serviceHooks& hooks = gServiceHooks();
    // Closing listeners log under the names known: a look-up now would only
    // leave a helper behind at exit.
    addressNames::stopLookingUp();
    if (normal) {
        logInfo("[MAIN] Exiting threads...");
        guarded("configuration rewrite", [] {
            // 0 leaves the file alone, 1 passes true as the first argument and any other value
            // passes false.
            const auto mode = gOptions.configrewrite();
            if (mode != 0) gOptions.rewriteConfigurationFile(mode == 1, true);
        });
    }
    guarded("terminating sources", [] {
        size_t lastID = 0;
        if (streamData::totalActiveStreams(lastID) == 0) return;
        logInfo("[MAIN] Terminating sources (may take up to 10 seconds if required)");
        // Asks first, then waits for the count to reach zero; sources still there after the last
        // poll do not hold up the shutdown.
        streamData::killAllSources();
        drain([&] { return streamData::totalActiveStreams(lastID) == 0; });
    });
    guarded("directory requests", [&] {
        if (!hooks.directoryQueueSize || hooks.directoryQueueSize() == 0) return;
        logInfo("[MAIN] Waiting for final YP actions (may take up to 10 seconds if required)");
        drain([&] { return hooks.directoryQueueSize() == 0; });
    });
    guarded("stopping network threads", [&] { stopRunners(runners); });

    // Decided once for both the server-wide lists, saved under id 0, and the lists of single
    // streams further down.
    const bool saveBans = listsLoaded && gOptions.savebanlistonexit();
    const bool saveRips = listsLoaded && gOptions.saveriplistonexit();
    guarded("saving the ban list", [&] {
        if (saveBans) banList::save(gOptions.banfile(), 0);
    });
    guarded("saving the reserved list", [&] {
        if (saveRips) ripList::save(gOptions.ripfile(), 0);
    });
    guarded("closing the W3C log", [&] {
        if (gOptions.w3cenable()) w3cLog::close(0);
    });
    guarded("saving stream lists", [&] {
        for (const auto& [id, cfg] : gOptions.getStreamConfigs(true)) {
            (void)cfg;
            // A guard for each stream, so one failed save does not cost the others theirs. The
            // copy id = id is needed because a C++17 lambda cannot portably capture a structured
            // binding.
            guarded("saving a stream's lists", [&, id = id] {
                if (saveBans && gOptions.streambanfile_set(id) && !gOptions.streambanfile(id).empty())
                    banList::save(gOptions.streambanfile(id), id);
                if (saveRips && gOptions.streamripfile_set(id) && !gOptions.streamripfile(id).empty())
                    ripList::save(gOptions.streamripfile(id), id);
                if (gOptions.streamw3clog_set(id)) w3cLog::close(id);
            });
        }
    });
    guarded("clearing the configuration", [] {
        // Comes after the last step here that reads gOptions for file names and switches. The
        // events themselves are globals and outlive the emptied list.
        waitEvents.clear();
        gOptions.clearAll();
    });
    guarded("peak figures", [&] {
        if (hooks.logPeakNumbers) hooks.logPeakNumbers();
    });
    guarded("bandwidth figures", [] { bandwidth::logTotals(); });

    const uniString::utf8 ran = durationText(static_cast<int>(::time(nullptr) - startTime));
    // No trailing newline in the record: the log outputs escape control bytes.
    logInfo(uniString::utf8("[MAIN] ") + (ran.empty() ? uniString::utf8("Shutdown") : "Shutdown after " + ran + " running"));
}
