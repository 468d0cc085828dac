/*
 * Wraps one run of the server: run() drives onStart, runService and stop in that order, and
 * runService processes the command line, swaps in a file logger and calls serviceMain. Control
 * flows down into the template overrides, which read gOptions to decide which outputs the logger
 * gets. The steps share gLogger, stopEvent and the recorded working directory. Exceptions from
 * serviceMain are logged through the running logger, while earlier ones travel up to run() and
 * reach fatalError, which builds a console logger for a single line.
 */
#include "server/serviceFrame.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "base/fileUtil.h"
#include "base/logOutputs.h"
#include "base/logger.h"
#include "config/config.h"
#include "server/mainLoop.h"
#include "server/processEntry.h"
#include "server/socketIO.h"

namespace {

const char* const kFallbackLogFile = "/tmp/mv_serv.log";
constexpr int kLogRotationMs = 86400000;  // one day
const char* const kFatalPrefix = "<***> ";

// A function-local static, so the string is constructed on first use, whichever source file asks
// first during start-up.
uniString::utf8& workingDirectory() {
    static uniString::utf8 dir;
    return dir;
}

void logError(const uniString::utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }

}  // namespace

uniString::utf8 serviceWorkingDirectory() { return workingDirectory(); }

int stdServiceBase::run(std::vector<uniString::utf8>& args) {
    int result;
    try {
        onStart();
        result = runService(args);
    } catch (const std::exception& e) {
        fatalError(e.what());
        result = -1;
    } catch (...) {
        fatalError("Unknown exception");
        result = -1;
    }
    // Reached after a throw as well, because both handlers only set -1 and fall through.
    stop();
    return result;
}

void stdServiceBase::stop() {
    onStopping();
    try {
        stopEvent.set();
    } catch (...) {
    }
}

void stdServiceBase::stopLogger() { gLogger.stop(); }

void stdServiceBase::startLogger() {
    stopLogger();
    try {
        gLogger.install(std::make_unique<ZYN_logger::logger>());
        addDefaultLogElements();
        gLogger.get()->start();
    } catch (...) {
        // The run goes on without console output or without a logger thread.
    }
}

void stdServiceBase::restartLogger(bool update) {
    try {
        if (!update) {
            // Destroys the old logger, and its console output with it, before installing the new
            // one. An update skips this and keeps the outputs already attached.
            stopLogger();
            gLogger.install(std::make_unique<ZYN_logger::logger>());
        }
        addFileLogElement(update);
        gLogger.get()->start();
    } catch (...) {
        // A logger left without its file output is dropped before the exception passes on. From
        // runService it reaches run(), whose fatalError then starts a console logger.
        stopLogger();
        throw;
    }
    if (update) gLogger.log(ZYN_logger::makeLogMessage("[MAIN] Logger updating log file to use"));
}

void stdServiceBase::addScreenLogElementsNoThrow() {
    try {
        addScreenLogElements();
    } catch (...) {
    }
}

void stdServiceUnixgeneric::fatalError(const uniString::utf8& text) {
    // Texts that already carry the marker are not marked twice.
    const uniString::utf8 line = text.startsWith(kFatalPrefix) ? text : kFatalPrefix + text;
    // A daemon's parent that still waits shows it on its terminal instead.
    if (reportStartFailure(line)) return;
    try {
        rememberWorkingDirectory();
    } catch (...) {
    }
    startLogger();
    if (!gLogger) return;
    try {
        logError(line);
        // Stopping writes out the queued line; without it the message could still be waiting when
        // the process ends.
        stopLogger();
    } catch (...) {
    }
}

void stdServiceUnixgeneric::rememberWorkingDirectory() { workingDirectory() = currentDirectory(); }

template <class SERVICE, class CONFIG>
void stdServiceUnix<SERVICE, CONFIG>::addDefaultLogElements() {
    auto e = std::make_unique<ZYN_logger::consoleLogger_element>(config::serviceName(), 0);
    e->start();
    ZYN_logger::logger* l = gLogger.get();
    if (!l) return;
    // The logger thread walks the element list unlocked: the banner adds the
    // console while it runs, so pause it (queued lines are written first).
    const bool wasRunning = l->running();
    if (wasRunning) l->stopThread();
    l->addElement(std::move(e));
    if (wasRunning) l->start();
}

template <class SERVICE, class CONFIG>
void stdServiceUnix<SERVICE, CONFIG>::addScreenLogElements() {
    if (gOptions.getScreenLog()) addDefaultLogElements();
}

template <class SERVICE, class CONFIG>
void stdServiceUnix<SERVICE, CONFIG>::addFileLogElement(bool update) {
    // An empty path means no file logging: the logger keeps whatever outputs it has.
    const uniString::utf8 path = gOptions.getRealLogFile();
    if (path.empty()) return;
    ZYN_logger::logger* l = gLogger.get();
    if (!l) return;
    if (update) l->stopThread();  // restartLogger starts it again

    bool usedFallback = false;
    auto e = std::make_unique<ZYN_logger::fileLogger_element>(config::serviceName(), path, kFallbackLogFile,
                                                              usedFallback, gOptions.logrotates(),
                                                              gOptions.logarchive(), kLogRotationMs);
    // Copied out now because e is null once it has been moved into the logger.
    const std::string failure = e->openFailure();
    e->start();
    l->addElement(std::move(e));
    // Later readers of the option then get the file really in use rather than the one that failed
    // to open.
    if (usedFallback) gOptions.setOption("logfile", kFallbackLogFile);
    // The configured file may be the fallback itself: only a failed open is
    // news. Queued now, written once the thread runs.
    if (!failure.empty())
        gLogger.log(ZYN_logger::makeWarnMessage("[MAIN] Could not open log file `" + path + "' (" + failure +
                                                "), logging to `" + kFallbackLogFile + "' instead"));
}

template <class SERVICE, class CONFIG>
void stdServiceUnix<SERVICE, CONFIG>::onStart() {
    onStarting();
    rememberWorkingDirectory();
}

template <class SERVICE, class CONFIG>
int stdServiceUnix<SERVICE, CONFIG>::runService(std::vector<uniString::utf8>& args) {
    try {
        stopEvent.reset();
    } catch (...) {
    }
    // Runs ahead of restartLogger, which takes the log path and rotation settings from gOptions.
    // Neither call is inside the try below, so their exceptions end in run().
    processServiceCommandLine(*this, args);
    restartLogger(false);
    installSocketIOSettings();

    int result;
    try {
        result = serviceMain(*this);
    } catch (const std::exception& e) {
        const uniString::utf8 line = uniString::utf8(kFatalPrefix) + "Exception in main: " + e.what();
        logError(line);
        // The log line alone may go only to the file, so a parent process still waiting for the
        // start is told separately.
        reportStartFailure(line);
        result = -1;
    } catch (...) {
        const uniString::utf8 line = uniString::utf8(kFatalPrefix) + "Unknown exception in main()";
        logError(line);
        reportStartFailure(line);
        result = -1;
    }
    // Runs for a normal return and for a caught exception alike, while the logger still accepts
    // lines; stopLogger comes last to flush them.
    onStopped();
    stopLogger();
    return result;
}

// The template bodies are visible only in this source file, so this instantiation supplies the
// code other files link to. Another SERVICE and CONFIG pair needs its own line here.
template class stdServiceUnix<mv_rive2_service, config>;
