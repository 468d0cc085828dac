// Drives the HTTP library from the command line for the end-to-end tests.
//
//   client PORT PATH [--requests N] [--timeout MS] [--attempts K] [--method M] [--gap MS]
//     N requests, one after the other, on one connection to 127.0.0.1:PORT;
//     every callback prints one line: "progress I TEXT", "error I TEXT",
//     "reply I CODE VERSION HEXBODY" followed by "header I NAME: VALUE" lines.
//   geturl URL
//     httpClient_getURL: "status CODE HEXBODY", or "error TEXT".
//   server [--white A,B] [--black A,B] [--limit-ms N] [--max-body N] [--file PATH]
//     one listener on 127.0.0.1, its port printed as "port N" (or "error
//     TEXT" and exit status 1); serves until its standard input closes.
//     /text text, /file the file, /missing a missing file, /queue and /echo
//     queued for an application thread (which prints "request METHOD PATH
//     PEER" for each), /callback a callback that answers on its fourth call,
//     /socket a socket handler; anything else the default. The listener's
//     notices go to standard error as "notice TEXT".

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>
#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include "base/sync.h"
#include "httplib/httpClient_Runner.h"
#include "httplib/httpServer_Runner.h"

namespace {

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

ZYN_namespace::mutex gPrintLock;

void say(const std::string& line) {
    stackLock hold(gPrintLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct clientRun {
    int index = 0;
    ZYN_namespace::mutex lock;
    conditionVariable doneSignal;
    bool done = false;
};

void finish(clientRun* run) {
    stackLock hold(run->lock);
    run->done = true;
    run->doneSignal.signal();
}

void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> reply, void* user) {
    auto* run = static_cast<clientRun*>(user);
    const std::string i = std::to_string(run->index);
    say("reply " + i + " " + std::to_string(reply->statusCode) + " " + reply->httpVersion + " " + hex(reply->body));
    for (const auto& [name, value] : reply->headers) say("header " + i + " " + name + ": " + value);
    finish(run);
}

void onError(refPtr<httpClient_Request>, const std::string& text, void* user) {
    auto* run = static_cast<clientRun*>(user);
    say("error " + std::to_string(run->index) + " " + text);
    finish(run);
}

void onProgress(refPtr<httpClient_Request>, const std::string& text, void* user) {
    say("progress " + std::to_string(static_cast<clientRun*>(user)->index) + " " + text);
}

int optionInt(std::vector<std::string>& args, const std::string& name, int fallback) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return std::atoi(args[i + 1].c_str());
    return fallback;
}

std::string optionText(std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return fallback;
}

int runClient(std::vector<std::string> args) {
    if (args.size() < 2) return 2;
    const int port = std::atoi(args[0].c_str());
    const std::string path = args[1];
    const int requests = optionInt(args, "--requests", 1);
    const int gapMs = optionInt(args, "--gap", 0);
    httpClient_Runner runner{httpClient_RunnerTiming()};
    httpClient_Runner::connectionPtr connection = runner.createConnection(httpClient_Endpoint("127.0.0.1", port));
    clientRun run;
    for (int i = 0; i < requests; ++i) {
        if (i > 0 && gapMs > 0) usleep(static_cast<useconds_t>(gapMs) * 1000);
        refPtr<httpClient_Request> request(
            new httpClient_Request("127.0.0.1", port, optionText(args, "--method", "GET"), path));
        request->timeoutMs = optionInt(args, "--timeout", 30000);
        request->attemptLimit = optionInt(args, "--attempts", 1);
        {
            stackLock hold(run.lock);
            run.index = i;
            run.done = false;
        }
        connection->queueRequest(request, onResponse, onError, onProgress, &run);
        stackLock hold(run.lock);
        while (!run.done) run.doneSignal.wait(run.lock);
    }
    runner.removeConnection(connection);
    return 0;
}

int runGetURL(const std::string& url) {
    try {
        int code = 0;
        std::string body;
        httpClient_getURL(url, code, body);
        say("status " + std::to_string(code) + " " + hex(body));
    } catch (const std::exception& e) {
        say(std::string("error ") + e.what());
    }
    return 0;
}

// --- server ---------------------------------------------------------------

enum { echoAll = 0, echoBody = 1 };

std::string echoOf(const httpServer_RequestEntry& r) {
    if (r.userValue == echoBody) return r.body;
    std::string out = "method " + r.method + "\npath " + r.path + "\nversion " + r.httpVersion + "\npeer " +
                      r.peerAddress + ":" + std::to_string(r.peerPort) + "\n";
    for (const auto& [name, value] : r.query) out += "query " + name + "=" + value + "\n";
    for (const auto& [name, value] : r.headers) out += "header " + name + ": " + value + "\n";
    for (const auto& [name, value] : r.trailers) out += "trailer " + name + ": " + value + "\n";
    return out + "body " + std::to_string(r.body.size()) + "\n" + r.body;
}

// Runner thread only.
std::map<const httpServer_RequestEntry*, int> gCallbackCalls;

bool answerOnFourthCall(refPtr<httpServer_RequestEntry> r) {
    if (++gCallbackCalls[r.get()] < 4) return false;
    gCallbackCalls.erase(r.get());
    const std::string text = "answered on call 4";
    r->response = httpServer_okResponse("text/plain", text.data(), text.size());
    return true;
}

void takeSocket(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET s) {
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length:6\r\n\r\nsocket";
    socketOps::setNonblock(s, false);
    const ssize_t n = ::send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)n;
    socketOps::closeSocket(s);
}

httpServer_SocketListener::addressList listOption(std::vector<std::string>& args, const std::string& name) {
    httpServer_SocketListener::addressList out;
    const std::string text = optionText(args, name, "");
    size_t from = 0;
    while (!text.empty() && from <= text.size()) {
        const size_t comma = text.find(',', from);
        out.emplace_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), 0);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

int runServer(std::vector<std::string> args) {
    const int stopLimitUsec = 1000000;
    httpServer_Runner runner(stopLimitUsec);
    httpServer_Runner::listenerPtr listener;
    try {
        listener = runner.createListener(socketOps::endpoint("127.0.0.1", 0), listOption(args, "--white"),
                                         listOption(args, "--black"));
    } catch (const std::exception& e) {
        say(std::string("error ") + e.what());
        return 1;
    }
    httpServer_Limits limits;
    limits.timeLimitMs = optionInt(args, "--limit-ms", limits.timeLimitMs);
    limits.maxBodyBytes = static_cast<uint64_t>(optionInt(args, "--max-body", static_cast<int>(limits.maxBodyBytes)));
    listener->setLimits(limits);
    // What a listener refuses or closes to keep within its limits is the
    // application's to log.
    listener->setNoticeCallback([](const std::string& text) { std::fprintf(stderr, "notice %s\n", text.c_str()); });
    listener->addTextHandler("/text", "text/plain", "hello from the text handler");
    listener->addFileHandler("/file", "application/octet-stream", optionText(args, "--file", ""));
    listener->addFileHandler("/missing", "text/plain", "/nonexistent/httplib-harness-file");
    listener->addQueueHandler("/queue", echoAll);
    listener->addQueueHandler("/echo", echoBody);
    listener->addCallbackHandler("/callback", answerOnFourthCall, 0);
    listener->addSocketHandler("/socket", takeSocket, 0);
    socketOps::endpoint bound;
    listener->getSocketName(bound);
    say("port " + std::to_string(bound.port));

    std::atomic<bool> stop{false};
    std::thread application([&] {
        while (!stop) {
            if (WaitForSingleObject(listener->requestEvent, 50) != 1) continue;
            while (refPtr<httpServer_RequestEntry> r = listener->popRequest()) {
                say("request " + r->method + " " + r->path + " " + r->peerAddress);
                const std::string out = echoOf(*r);
                r->respond(out.data(), static_cast<int>(out.size()), "text/plain");
            }
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop = true;
    application.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    const std::string mode = args[0];
    args.erase(args.begin());
    if (mode == "client") return runClient(args);
    if (mode == "geturl" && !args.empty()) return runGetURL(args[0]);
    if (mode == "server") return runServer(args);
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
