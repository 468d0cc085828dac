#pragma once
// Signals become events, the main thread acts on them, and the shutdown
// brings the server down in order.
//
// Only the signal thread receives the handled signals (every other thread
// blocks them); it merely sets events. The main loop polls the events about
// once a second, so no blocking wait ever has to be interrupted.

#include <ctime>
#include <functional>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"
#include "base/uniString.h"

class threadedRunner;

extern event stopEvent;               // manual reset: SIGINT, SIGQUIT, SIGTERM, SIGTSTP
extern event ripReloadEvent;          // SIGWINCH
extern event logRotateEvent;          // SIGHUP
extern event configReloadEvent;       // SIGUSR1
extern event configForceReloadEvent;  // SIGUSR2
// What the main loop waits on, in the order above (1 = stopEvent).
extern std::vector<event*> waitEvents;

// Waits for the handled signals until stopEvent is set.
void signalThreadMain();

class signalThread : public Tthread<vthread_stub> {
public:
    ~signalThread() override { join(); }
    int run() override {
        signalThreadMain();
        return 0;
    }
};

// Work of subsystems above the core that the loop and the shutdown drive.
// Each stays empty until its owner registers it.
struct serviceHooks {
    std::function<void(bool force)> reloadStreamConfigs;  // SIGUSR1 (false), SIGUSR2 (true)
    std::function<size_t()> directoryQueueSize;
    std::function<void()> logPeakNumbers;
};
serviceHooks& gServiceHooks();

// Appends the five events, in order, to waitEvents.
void addServiceWaitEvents();

// Until the run state leaves 0: stop, reload the reserved lists, rotate the
// logs or reload stream configurations as the events say.
void runMainLoop();

// Stops, joins and deletes every runner, in start order, and empties the list.
void stopRunners(std::vector<threadedRunner*>& runners);

// normal: the main loop ended (writes "Exiting threads..." and rewrites the
// configuration when asked); otherwise a failed start-up or an exception
// enters at the sources step. listsLoaded: this run's start-up loaded the ban
// and reserved lists, so saving them cannot lose entries. Every step is
// guarded on its own: a failing one is logged and the rest still run.
void shutdownServer(bool normal, std::vector<threadedRunner*>& runners, bool listsLoaded, time_t startTime);
