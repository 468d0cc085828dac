// Drives the HTTP library from the command line for the end-to-end tests.
//
//   client PORT PATH [--requests N] [--timeout MS] [--attempts K] [--method M] [--gap MS]
//     N requests, one after the other, on one connection to 127.0.0.1:PORT;
//     every callback prints one line: "progress I TEXT", "error I TEXT",
//     "reply I CODE VERSION HEXBODY" followed by "header I NAME: VALUE" lines.
//   geturl URL
//     httpClient_getURL: "status CODE HEXBODY", or "error TEXT".

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/sync.h"
#include "httplib/httpClient_Runner.h"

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    const std::string mode = args[0];
    args.erase(args.begin());
    if (mode == "client") return runClient(args);
    if (mode == "geturl" && !args.empty()) return runGetURL(args[0]);
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
