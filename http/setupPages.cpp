// The replies of setup and builder mode. The decisions live in setupMode.*;
// here they meet the request and the socket.

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "config/config.h"
#include "http/protocol_HTTPStyle.h"
#include "http/setupMode.h"
#include "server/serverStartup.h"

using result_t = runnable::timeSliceResult;
using uniString::utf8;

namespace {

const char* const emptyOk = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

utf8 textReply(const char* status, const std::string& text) {
    return httpReply(utf8("HTTP/1.1 ") + status + "\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n",
                     utf8(text), false);
}

std::string workingDirectory() {
    try {
        return currentDirectory();
    } catch (const std::exception&) {
        return "./";
    }
}

// The answer to "/runserver" once the start is over: empty when it serves.
std::string broadcastStartAnswer(const std::string& failure, const std::string& setupFailure) {
    if (failure.empty()) return emptyOk;
    return textReply("500 Internal Server Error", setupMode::startFailureText(failure, setupFailure)).toStdString();
}

// Setup mode keeps its Host check while it listens on loopback alone.
bool listensOnLoopbackOnly() {
    const std::string a = setupModeAddress();
    return a.compare(0, 4, "127.") == 0;
}

}  // namespace

bool protocol_HTTPStyle::refuseForeignSetupRequest(result_t& result) {
    const setupMode::refusal why = setupMode::refusalOf(m_request, listensOnLoopbackOnly());
    if (why == setupMode::refusal::none) return false;
    // The page shows the text: without it a refused save says nothing.
    const std::string page = gOptions.getConfigFile() == "builder" ? "/builder" : "/setup";
    const std::string text = setupMode::refusalText(why, "http://" + setupModeShownAddress() + page);
    sendMessageAndClose(textReply("403 Service Forbidden", text), result);
    return true;
}

void protocol_HTTPStyle::sendRunServer(result_t& result) {
    if (refuseForeignSetupRequest(result)) return;
    // The page hears how the start went, not merely that it was asked for:
    // the start-up answers on this socket once the ports are open, or says
    // why they are not.
    m_headPhase.end();
    if (!awaitBroadcastStart(m_socket, broadcastStartAnswer)) {
        sendMessageAndClose(textReply("409 Conflict", "Broadcasting is already being started."), result);
        return;
    }
    m_socket = socketOps::cINVALID_SOCKET;
    result.done();
    setShutdownRequest(2);
}

void protocol_HTTPStyle::sendExit(result_t& result) {
    if (refuseForeignSetupRequest(result)) return;
    sendMessageAndClose(emptyOk, result);
    setShutdownRequest(1);
}

void protocol_HTTPStyle::saveConfig(result_t& result) {
    if (refuseForeignSetupRequest(result)) return;
    gLogger.log(ZYN_logger::makeLogMessage("[SETUP] Saving settings to mv_serv.conf"));
    config target;
    target.load("mv_serv.conf", false);
    const setupMode::postedConfiguration posted = setupMode::applyPostedConfiguration(m_request.postBody, target);
    if (!posted.ok) {
        // Nothing is written: the file and its backup stay as they were.
        gLogger.log(ZYN_logger::makeWarnMessage(utf8("[SETUP] Settings not saved: ") + posted.reason));
        sendMessageAndClose(textReply("400 Bad Request", posted.reason), result);
        return;
    }
    try {
        target.rewriteConfigurationFile(true, false);
    } catch (const std::exception& e) {
        sendMessageAndClose(textReply("500 Internal Server Error", e.what()), result);
        return;
    }
    gLogger.log(ZYN_logger::makeLogMessage("[SETUP] Saved settings to mv_serv.conf"));
    sendMessageAndClose(emptyOk, result);
}

void protocol_HTTPStyle::sendConfigDownload(result_t& result) {
    const setupMode::download d = setupMode::configDownload(m_request.queryValue("query"));
    const utf8 head = utf8("HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Disposition:attachment;filename=\"") +
                      d.fileName + "\"\r\nConnection:close\r\n";
    sendMessageAndClose(httpReply(head, utf8(d.text), (m_request.flags & httpRequestInfo::acceptsGzip) != 0), result);
}

void protocol_HTTPStyle::sendSetupPage(result_t& result) {
    sendMessageAndClose(httpReply("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nConnection:close\r\n",
                                  utf8(setupMode::pageFrame(false, workingDirectory())),
                                  (m_request.flags & httpRequestInfo::acceptsGzip) != 0),
                        result);
}

void protocol_HTTPStyle::sendBuilderPage(result_t& result) {
    sendMessageAndClose(httpReply("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nConnection:close\r\n",
                                  utf8(setupMode::pageFrame(true, workingDirectory())),
                                  (m_request.flags & httpRequestInfo::acceptsGzip) != 0),
                        result);
}

bool protocol_HTTPStyle::sendSetupFolderFile(result_t& result) {
    const std::string folder = setupMode::folderFor(m_request.header("referer"), m_request.path);
    if (folder.empty()) return false;
    const std::string file = setupMode::folderFile(workingDirectory(), folder, m_request.path);
    // A missing file is a failure the browser should see as one.
    if (file.empty()) {
        sendMessageAndClose(notFoundReply, result);
        return true;
    }
    const utf8 text = loadLocalFile(utf8(file));
    utf8 head("HTTP/1.1 200 OK\r\nCache-Control:no-cache\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n");
    if (!text.empty()) head += "Content-Type:" + setupMode::folderFileType(folder, m_request.path) + "\r\n";
    sendMessageAndClose(httpReply(head, text, (m_request.flags & httpRequestInfo::acceptsGzip) != 0), result);
    return true;
}
