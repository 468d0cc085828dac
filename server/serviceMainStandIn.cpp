// A minimal server body used until the full start-up sequence lands; that
// change deletes this file. It finds the configuration, starts the network
// threads, runs the main loop and shuts down.
#include <unistd.h>

#include <ctime>
#include <exception>
#include <stdexcept>
#include <vector>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/serverIdentity.h"
#include "server/mainLoop.h"
#include "server/serviceFrame.h"
#include "server/threadedRunner.h"

// Expects a running logger, which runService provides through restartLogger(false). Each outcome,
// normal or not, passes through shutdownServer before its result is returned.
int serviceMain(stdServiceBase& service) {
    const time_t start = ::time(nullptr);
    // Declared outside the try so that the handlers can hand the threads already started to
    // shutdownServer.
    std::vector<threadedRunner*> runners;
    auto info = [](const uniString::utf8& t) { gLogger.log(ZYN_logger::makeLogMessage(t)); };
    try {
        uniString::utf8 file = gOptions.getConfigFile();
        bool found = !file.empty() && isFile(file);
        // Default names are tried only when no file was named. The first one that exists settles
        // it: with both present, ./mv_serv.ini is loaded and ./mv_serv.conf is ignored.
        if (!found && file.empty()) {
            for (const char* name : {"./mv_serv.ini", "./mv_serv.conf"}) {
                if (!isFile(name)) continue;
                file = name;
                found = gOptions.load(file, true);
                break;
            }
        }
        // Comes before the banner so that its lines reach the console too, not just the log file.
        if (gOptions.screenlog()) service.addScreenLogElementsNoThrow();
        info(uniString::utf8("[MAIN] Marovia VRAN/posix(linux x86) v") + getVersionString() + " (Nov 29 2013)");
        info("[MAIN] PID: " + stringUtil::tos(static_cast<int>(::getpid())));
        if (!found)
            throw std::runtime_error(file.empty() ? "[MAIN] No config file passed"
                                                  : "[MAIN] Passed config file does not exist (check the file path exists)");
        info("[MAIN] Loaded config from " + file);

        int count = gOptions.cpucount();
        // A configured count of 0 on a machine reporting 4 processors gives 4 threads; if
        // detection also yields 0, one thread runs.
        if (count <= 0) count = getCPUCount();
        if (count <= 0) count = 1;
        for (int i = 0; i < count; ++i) {
            // Stored before start(), so a runner whose start throws is still in the list given to
            // shutdownServer.
            runners.push_back(new threadedRunner());
            runners.back()->start();
        }
        addServiceWaitEvents();
        runMainLoop();
        shutdownServer(true, runners, false, start);
        return 0;
    } catch (const std::exception& e) {
        gLogger.log(ZYN_logger::makeErrorMessage(e.what()));
        shutdownServer(false, runners, false, start);
        return -2;
    } catch (...) {
        gLogger.log(ZYN_logger::makeErrorMessage("[MAIN] Unknown exception caught"));
        shutdownServer(false, runners, false, start);
        return -1;
    }
}
