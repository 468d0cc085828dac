#include "server/serverStartup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/socketOps.h"
#include "base/stringUtil.h"
#include "config/directoryTrust.h"
#include "config/serverIdentity.h"
#include "server/banList.h"
#include "server/microConnection.h"
#include "server/mainLoop.h"
#include "server/microServer.h"
#include "server/processEntry.h"
#include "server/refusalLog.h"
#include "server/ripList.h"
#include "server/serviceFrame.h"
#include "server/threadedRunner.h"
#include "server/w3cLog.h"

using uniString::utf8;

time_t gStartTime = 0;
int gPublicPort = 8000;
int gLegacyPort = -1;

namespace {

const char* const defaultLogFile = "/tmp/mv_serv.log";

void info(const utf8& text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }
void warn(const utf8& text) { gLogger.log(ZYN_logger::makeWarnMessage(text)); }
void error(const utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }

// Runners the shutdown stops, in start order.
void startRunner(std::vector<threadedRunner*>& runners) {
    auto runner = std::make_unique<threadedRunner>();
    runner->start();
    runners.push_back(runner.release());
}

utf8 plural(int n, const char* word) { return stringUtil::tos(n) + " " + word + (n < 2 ? "" : "s"); }

// Hands a runnable made at start-up to a network thread. Nothing may be left
// announced that no thread serves, so a refusal ends the start-up.
void scheduleOrFail(runnable* r) {
    if (threadedRunner::scheduleRunnable(r)) return;
    const utf8 name = r->name();
    delete r;
    throwRuntimeError("[MAIN] No network thread accepted " + name);
}

void listen(const std::string& address, int port, int protocols, int logKind) {
    scheduleOrFail(new microServer(address, port, protocols, logKind));
}

// The setup page that handed over to a start, waiting for how it went.
struct pendingStart {
    std::mutex lock;
    int socket = -1;
    std::function<std::string(const std::string&, const std::string&)> answer;
    // The start failed: the page hears it once setup mode listens again, or
    // with setupFailure when setup mode could not listen again either.
    std::string failure;
    std::string setupFailure;
};

pendingStart& thePendingStart() {
    static pendingStart p;
    return p;
}

// Seconds a page has to take its short answer.
constexpr int answerSendSeconds = 5;

// Sends the waiting page, if any, the outcome so far and closes its
// connection. The answer is short: a blocking send with a time limit, on the
// thread that knows the outcome, does.
void answerPendingStart() {
    int s = -1;
    std::string reply;
    {
        pendingStart& p = thePendingStart();
        std::lock_guard<std::mutex> g(p.lock);
        if (p.socket < 0) return;
        s = p.socket;
        reply = p.answer(p.failure, p.setupFailure);
        p.socket = -1;
        p.answer = nullptr;
        p.failure.clear();
        p.setupFailure.clear();
    }
    socketOps::setNonblock(s, false);
    timeval limit{answerSendSeconds, 0};
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(s, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    socketOps::closeTCPSocket(s);
}

// A start failed: true when a setup page waits for it the first time, so
// that setup mode comes back for it. When setup mode could not come back
// either, the page hears both and the run ends.
bool pageWaitsForFailedStart(const std::string& failure) {
    {
        pendingStart& p = thePendingStart();
        std::lock_guard<std::mutex> g(p.lock);
        if (p.socket < 0) return false;
        if (p.failure.empty()) {
            p.failure = failure;
            return true;
        }
        p.setupFailure = failure;
    }
    answerPendingStart();
    return false;
}

// What setup mode was started with, to come back to after a failed start.
struct setupModeWords {
    utf8 mode, portbase, logfile, destip;

    static setupModeWords current() {
        return {gOptions.getConfigFile(), stringUtil::tos(gOptions.portbase()), gOptions.logfile(), gOptions.destip()};
    }
    void restore() const {
        gOptions.clearAll();
        gOptions.load(mode, true);
        gOptions.setOption("portbase", portbase);
        gOptions.setOption("logfile", logfile);
        gOptions.setOption("destip", destip);
    }
};

setupModeWords& handedOverFrom() {
    static setupModeWords w;
    return w;
}

// Network threads started; the port players connect to gets a socket for each.
int gNetworkThreads = 1;

// A port that takes listeners: one socket per network thread, so players
// reconnecting all at once are accepted side by side. Returns the first, which
// carries the group's protocol bits.
microServer* listenShared(const std::string& address, int port, int protocols, int logKind) {
    std::vector<std::unique_ptr<microServer>> group =
        microServer::openShared(address, port, protocols, logKind, gNetworkThreads);
    microServer* first = group.front().get();
    for (std::unique_ptr<microServer>& m : group) scheduleOrFail(m.release());
    return first;
}

// Trimmed, lower case, and "any" meaning every address.
std::string normalisedAddress(const utf8& text) {
    std::string a = stringUtil::toLower(stringUtil::stripWhitespace(text.toStdString()));
    return a == "any" ? std::string() : a;
}

// A host name becomes the dotted text of its first address; an address or a
// name that does not resolve stays as it is.
std::string resolvedAddress(const std::string& host) {
    if (host.empty()) return host;
    const std::string dotted = socketOps::hostNameToAddress(host, 0);
    return dotted.empty() ? host : dotted;
}

std::string hostName() {
    char name[64] = {0};
    if (gethostname(name, 63) != 0) return {};
    return name;
}

void writeBanner(stdServiceBase& service, bool configFound, bool setupMode) {
    if (gOptions.screenlog()) service.addScreenLogElementsNoThrow();
    const std::vector<utf8> deferred = gOptions.deferredMessages();
    for (const utf8& m : deferred) warn(m);
    if (!deferred.empty()) info("");
    info(ZYN_logger::bannerFirstLine(isDaemonMode()));
    info("** Marovia VRAN audio streaming server");
    info("** v1 and Tessaron 2.1 sources, listeners and relays");
    if (!configFound && !setupMode) info("** Use \"mv_serv filename.conf\" to specify a config file.");
    info(std::string(63, '*'));
    info("[MAIN] Marovia VRAN/posix(linux x86) v" + getVersionString() + " (Nov 29 2013)");
    info("[MAIN] PID: " + stringUtil::tos(int(getpid())));
}

// A log file named by a configuration chosen at the prompt replaces the
// current one when it can be opened; otherwise the default stays in use.
void adoptChosenLogFile(stdServiceBase& service, const utf8& before) {
    const utf8 path = gOptions.logfile();
    if (path == before) return;
    if (path.find('/') != utf8::npos && !globExists(stringUtil::directoryOf(path).toStdString()))
        throwRuntimeError(std::string("[MAIN] Log file path does not exist (check the folder path exists)"));
    const int fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_WRONLY, 0660);
    if (fd < 0) {
        gOptions.setOption("logfile", defaultLogFile);
        info(utf8("[MAIN] Logger keeping log file as `") + defaultLogFile + "'");
        info("[MAIN] Check you have write permissions for the folder(s) set in the config file.");
        info("");
        return;
    }
    ::close(fd);
    service.restartLogger(true);
}

// The server started from setup mode logs where the saved file says, as a
// start on that file would, and setup mode back after a failed start logs
// where it did; the log left behind (often the fallback file that every
// setup run shares) says where the lines went.
void adoptLogFile(stdServiceBase& service, const utf8& previousLog) {
    const utf8 path = gOptions.getRealLogFile();
    if (path == previousLog) return;
    info(path.empty() ? utf8("[MAIN] The configuration now in use turns the log file off")
                      : "[MAIN] Logging continues in `" + path + "'");
    try {
        service.restartLogger(false);
    } catch (...) {
        // Neither that file nor the fallback opens: the reason goes to the
        // console rather than nowhere.
        service.startLogger();
        throw;
    }
    if (gOptions.screenlog()) service.addScreenLogElementsNoThrow();
}

// The browser may not be there at all (a server, a test run): nothing here
// is an error, and nothing may wait for it. Only someone at a terminal can
// want a desktop browser opened; tests, CI and daemons never get one.
void openBrowser(const std::string& url) {
    if (!isatty(STDIN_FILENO) || isDaemonMode()) return;
    const std::string cmd = "( if which xdg-open >/dev/null 2>&1; then xdg-open '" + url +
                            "'; elif which gnome-open >/dev/null 2>&1; then gnome-open '" + url +
                            "'; fi ) >/dev/null 2>&1 &";
    (void)!std::system(cmd.c_str());
}

// Returns true when the browser asked to start broadcasting.
bool runSetupMode(std::vector<threadedRunner*>& runners, bool builderMode) {
    const std::string address = setupModeAddress();
    const std::string shown = setupModeShownAddress();
    const std::string page = builderMode ? "/builder" : "/setup";
    info("");
    if (builderMode) {
        info("[MAIN] Entering builder mode - Open " + shown + page + " in");
        info("[MAIN] a browser on the same machine the VRAN was started on");
    } else {
        info("[MAIN] Entering setup mode - Open " + shown + page + " in a");
        info("[MAIN] browser on the same machine the VRAN was started on");
    }
    info("[MAIN] if the browser does not automatically open the page.");
    info("");
    info("[MAIN] If working remotely then start the mode with destip=<address>");
    info("[MAIN] (or destip=any) and use that address of the remote system.");
    info("");
    openBrowser("http://" + shown + page);

    startRunner(runners);
    listen(address, gOptions.portbase(), protocolBits::setupPages, 0);
    reportServing();
    // A page whose start failed hears it now that it can try again.
    answerPendingStart();

    waitEvents.push_back(&stopEvent);
    const std::vector<Win32SyncObject*> list(waitEvents.begin(), waitEvents.end());
    while (getShutdownRequest() == 0) {
        if (WaitForMultipleObjects(int(list.size()), list.data(), false, 1000) == 1) setShutdownRequest(1);
        refusalLog::logOwedLines();  // as the main loop does
    }
    const bool handOver = getShutdownRequest() == 2;
    info(handOver ? "[MAIN] Stopping setup mode. Preparing for broadcasting..."
                  : "[MAIN] Stopping setup mode. Shutting down...");
    stopRunners(runners);
    waitEvents.clear();
    gOptions.clearAll();
    return handOver;
}

// Steps 2 to 6: leaves with a loaded configuration, or false when setup mode
// ended without one.
bool chooseConfiguration(stdServiceBase& service, std::vector<threadedRunner*>& runners) {
    for (;;) {
        utf8 file = gOptions.getConfigFile();
        bool builderMode = file == "builder";
        bool setupMode = builderMode || file == "setup";
        bool configFound = !file.empty() && isFile(file);

        if (!configFound && !setupMode) {
            const utf8 before = gOptions.logfile();
            for (const char* name : {"./mv_serv.ini", "./mv_serv.conf"}) {
                const std::vector<std::string> found = globFiles(name, "");
                if (found.empty()) continue;
                configFound = gOptions.load(found.front(), true);
                break;
            }
            if (gOptions.logfile() != before) service.restartLogger(false);
        }

        if (getPostSetup() == 0) writeBanner(service, configFound, setupMode);

        if (configFound) {
            info("[MAIN] Loaded config from " + gOptions.getConfigFile());
            return true;
        }
        if (!setupMode) {
            const utf8 before = gOptions.logfile();
            const int rc = gOptions.promptConfigFile();
            if (rc == -1) {
                error("[MAIN] Aborting as no valid config files could be found.");
                throwRuntimeError(std::string("[MAIN] Try running setup mode to create a valid config file."));
            }
            if (rc == -2) throwRuntimeError(std::string("[MAIN] Aborting at user request."));
            if (rc == 1) {
                adoptChosenLogFile(service, before);
                info("[MAIN] Loaded config from " + gOptions.getConfigFile());
                return true;
            }
            if (rc != 2) {
                file = gOptions.getConfigFile();
                if (!file.empty() && !isFile(file))
                    throwRuntimeError(std::string("[MAIN] Passed config file does not exist (check the file path exists)"));
                throwRuntimeError(std::string("[MAIN] No config file passed"));
            }
            builderMode = gOptions.getConfigFile() == "builder";
        }

        const utf8 setupLog = gOptions.getRealLogFile();
        handedOverFrom() = setupModeWords::current();
        if (!runSetupMode(runners, builderMode)) {
            setShutdownRequest(0);
            return false;
        }
        gOptions.load("mv_serv.conf", true);
        setPostSetup(1);
        setShutdownRequest(0);
        adoptLogFile(service, setupLog);
        info("");
    }
}

void startNetworkThreads(std::vector<threadedRunner*>& runners) {
    const int cpus = getCPUCount() > 0 ? getCPUCount() : 1;
    int count = gOptions.cpucount() != 0 ? gOptions.cpucount() : cpus;
    // Without a network thread nothing at all would be served.
    if (count < 1) count = 1;
    utf8 line = "[MAIN] Calculated CPU count is " + stringUtil::tos(getCPUCount()) + " -> ";
    if (count == getCPUCount())
        line += utf8("using ") + (count < 2 ? "the" : "all") + " available CPU" + (count < 2 ? "" : "s");
    else
        line += plural(count, "CPU") + " specified to be used";
    info(line);

    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        info("[MAIN] Limited to " + stringUtil::tos(static_cast<unsigned long long>(limit.rlim_cur)) +
             " file descriptors [relates to ulimit -n]");
    info("[MAIN] Starting " + plural(count, "network thread"));
    for (int i = 0; i < count; ++i) startRunner(runners);
    gNetworkThreads = count;
}

void checkPasswords() {
    config::streamConfigMap streams = gOptions.getStreamConfigs(true);
    const utf8 password = gOptions.password();
    const utf8 admin = gOptions.adminpassword();
    const utf8 section = gOptions.logSectionName();
    if (!admin.empty() && admin == password)
        throwRuntimeError(section + "You need to specify different passwords for `adminpassword' and `password'.");
    if (admin.empty()) {
        gOptions.setOption("adminpassword", password);
        // The operator chose one password for both: it administers as well.
        if (!password.empty())
            warn(section + "No `adminpassword' is set: `password' also gives administrator rights.");
    }
    if (gOptions.adminpassword().empty() && gOptions.password().empty())
        throwRuntimeError(section + "You must specify a password for `adminpassword' and `password'.");
    if (gOptions.setupPasswords(streams))
        throwRuntimeError(section +
                          "Check the stream configurations above or ensure `adminpassword' and `password' have been set.");
    // Tools expect the cipher exchange, so the built-in key stays usable; the
    // key itself is never logged.
    if (gOptions.tsrncipherkey() == gOptions.tsrncipherkey_defaultString())
        warn(section + "The built-in `tsrncipherkey' is in use. Set `tsrncipherkey' to a value of your own.");
}

void openLogsAndLists(bool& listsLoaded) {
    if (gOptions.w3cenable()) w3cLog::open(gOptions.w3clog(), 0);
    listsLoaded = true;
    banList::load(gOptions.banfile(), 0);
    ripList::load(gOptions.ripfile(), 0);
    for (const auto& [sid, stream] : gOptions.getStreamConfigs(true)) {
        // A stream's own access log does not depend on w3cenable.
        if (gOptions.streamw3clog_set(sid)) w3cLog::open(gOptions.streamw3clog(sid), sid);
        if (gOptions.streambanfile_set(sid)) banList::load(gOptions.streambanfile(sid), sid);
        if (gOptions.streamripfile_set(sid)) ripList::load(gOptions.streamripfile(sid), sid);
    }
}

void settleAddresses(std::string& srcip, std::string& destip) {
    srcip = normalisedAddress(gOptions.srcip());
    destip = normalisedAddress(gOptions.destip());
    gPublicPort = gOptions.publicport() != -1 ? gOptions.publicport() : gOptions.portbase();
    gPublicAddress.set(destip);
    if (!destip.empty()) {
        destip = resolvedAddress(destip);
    } else {
        const std::string name = hostName();
        if (!name.empty()) gPublicAddress.set(socketOps::hostNameToAddress(name, gPublicPort));
    }
    srcip = resolvedAddress(srcip);
    gLegacyPort = gOptions.portlegacy() != -1 ? gOptions.portlegacy() : gOptions.portbase() + 1;
    config::setLegacySourcePortQuery([] { return gLegacyPort; });
}

bool sameAddress(const std::string& a, const std::string& b) {
    return a == b || inet_addr(a.c_str()) == inet_addr(b.c_str());
}

void openMainPorts(const std::string& srcip, const std::string& destip) {
    const int port = gOptions.portbase();
    const int clientBits = protocolBits::webPages | protocolBits::streamRequests | protocolBits::v2Listeners;
    const int all = clientBits | protocolBits::v2Sources;
    if (sameAddress(srcip, destip)) {
        listenShared(srcip, port, all, 3);
        return;
    }
    microServer* clients = nullptr;
    try {
        clients = listenShared(destip, port, clientBits, 1);
    } catch (const std::exception& ex) {
        // Without its own client port the server takes everything on the
        // source address instead.
        warn(ex.what());
        listenShared(srcip, port, all, 3);
        return;
    }
    try {
        listen(srcip, port, protocolBits::webPages | protocolBits::v2Sources, 2);
        return;
    } catch (const std::exception&) {
    }
    try {
        listenShared(srcip, port, all, 3);
        return;
    } catch (const std::exception&) {
    }
    // Still safe to use: the runner deletes it only once the stop request
    // ends every listener, after the start-up.
    clients->setProtocols(all, 8);
}

void openLegacyPorts(const std::string& srcip) {
    if (gLegacyPort < 1)
        info("[MICROSERVER] Legacy v1 source support not enabled");
    else
        listen(srcip, gLegacyPort, protocolBits::v1Sources, 2);

    for (const auto& [sid, stream] : gOptions.getStreamConfigs(true)) {
        if (stream.portLegacy == -1) continue;
        try {
            listen(srcip, stream.portLegacy, protocolBits::v1Sources, 2);
        } catch (const std::exception& ex) {
            warn(ex.what());
            warn("[MICROSERVER] Legacy source connections on port " + stringUtil::tos(stream.portLegacy) +
                 " for stream #" + stringUtil::tos(static_cast<unsigned long>(sid)) + " will not work.");
        }
    }
}

void openFlashPolicyPort(const std::string& srcip) {
    const int port = gOptions.flashpolicyserverport();
    if (port == -1)
        info("[MICROSERVER] Flash policy file server not enabled");
    else
        listen(srcip, port, protocolBits::flashPolicyPort, 4);
}

void startClients() {
    config::warnOfUrls(gOptions.getStreamConfigs(true));
    for (const config::streamConfig& stream : gOptions.getRelayList()) startRelay(stream);
    for (const auto& make : {clientMakers().directory, clientMakers().updater})
        if (make)
            if (runnable* r = make()) scheduleOrFail(r);
}

}  // namespace

// The mode has no login and can rewrite the configuration and stop the
// server, so it listens on loopback unless destip= asks for more.
std::string setupModeAddress() {
    const utf8 chosen = gOptions.destip();
    if (stringUtil::stripWhitespace(chosen).empty()) return "127.0.0.1";
    return normalisedAddress(chosen);
}

std::string setupModeShownAddress() {
    const std::string address = setupModeAddress();
    return (address.empty() ? std::string("127.0.0.1") : address) + ":" + stringUtil::tos(gOptions.portbase());
}

startupMakers& clientMakers() {
    static startupMakers m;
    return m;
}

void startRelay(const config::streamConfig& stream) {
    if (!gOptions.streammovedurl(stream.streamID).empty()) return;
    if (!clientMakers().relay) return;
    if (runnable* r = clientMakers().relay(stream, 0))
        if (!threadedRunner::scheduleRunnable(r)) delete r;
}

bool awaitBroadcastStart(int socket, std::function<std::string(const std::string&, const std::string&)> answer) {
    pendingStart& p = thePendingStart();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.socket >= 0) return false;
    p.socket = socket;
    p.answer = std::move(answer);
    p.failure.clear();
    p.setupFailure.clear();
    return true;
}

int serviceMain(stdServiceBase& service) {
    gStartTime = ::time(nullptr);
    gServerIdent = gServerIdentPrefix + getVersionString();
    // Once more each time a start that setup mode handed over to fails.
    for (;;) {
        std::vector<threadedRunner*> runners;
        bool listsLoaded = false;
        std::string failure;
        int result = -2;
        try {
            if (!chooseConfiguration(service, runners)) return 0;
            startNetworkThreads(runners);
            checkPasswords();
            openLogsAndLists(listsLoaded);

            std::string srcip, destip;
            settleAddresses(srcip, destip);
            openMainPorts(srcip, destip);
            openLegacyPorts(srcip);
            openFlashPolicyPort(srcip);
            refreshDirectoryAddress();
            startClients();

            addServiceWaitEvents();
            // Only now is the start a success for whoever waits to hear.
            reportServing();
            answerPendingStart();
            runMainLoop();
            shutdownServer(true, runners, listsLoaded, gStartTime);
            return 0;
        } catch (const std::exception& ex) {
            // An empty text would tell a waiting setup page that it started.
            failure = *ex.what() ? ex.what() : "[MAIN] Unknown exception caught";
        } catch (...) {
            failure = "[MAIN] Unknown exception caught";
            result = -1;
        }
        error(failure);
        reportStartFailure(failure);
        const bool backToSetup = pageWaitsForFailedStart(failure);
        const utf8 failedLog = gOptions.getRealLogFile();
        shutdownServer(false, runners, listsLoaded, gStartTime);
        if (!backToSetup) return result;
        // The operator changes what failed on the page, which hears why once
        // setup mode listens again.
        handedOverFrom().restore();
        adoptLogFile(service, failedLog);
        warn("[MAIN] Broadcasting did not start, setup mode continues: " + failure);
    }
}
