#pragma once
// A webClient subclass that records what it is handed, and a fixture that
// runs it (or any webClient) on a network thread of its own with the
// options the HTTP client reads set to known values.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/serverIdentity.h"
#include "directory/webClient.h"
#include "server/threadedRunner.h"
#include "support/logCapture.h"

// What the probe was handed; outlives the probe, which its runner deletes.
struct probeRecord {
    struct reply {
        webClient::requestRecord request;
        webClient::responseRecord response;
    };
    std::mutex m;
    std::vector<reply> replies;
    std::vector<webClient::requestRecord> failures;
    std::string unwantedHost;  // requests for it are no longer wanted

    size_t replyCount() {
        std::lock_guard<std::mutex> g(m);
        return replies.size();
    }
    size_t failureCount() {
        std::lock_guard<std::mutex> g(m);
        return failures.size();
    }
    void stopWanting(const std::string& host) {
        std::lock_guard<std::mutex> g(m);
        unwantedHost = host;
    }
};

class webClientProbe : public webClient {
public:
    explicit webClientProbe(std::shared_ptr<probeRecord> record) : webClient("[PROBE] "), m_record(std::move(record)) {}
    utf8 name() const override { return "probe"; }
    using webClient::setMaxBodySize;

protected:
    void gotResponse(const requestRecord& request, const responseRecord& reply) override {
        webClient::gotResponse(request, reply);
        std::lock_guard<std::mutex> g(m_record->m);
        m_record->replies.push_back({request, reply});
    }
    void gotFailure(requestRecord& request) override {
        std::lock_guard<std::mutex> g(m_record->m);
        m_record->failures.push_back(request);
    }
    bool isStillWanted(const requestRecord& request) override {
        std::lock_guard<std::mutex> g(m_record->m);
        return request.host.toStdString() != m_record->unwantedHost;
    }

private:
    std::shared_ptr<probeRecord> m_record;
};

inline bool waitUntil(const std::function<bool()>& cond, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

class webClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        gServerIdent = "Tessaron/2.1 Marovia Server 2.2.1.109";
        setOptions(1, 3);
        gOptions.setOption("webclientdebug", "1");
        gOptions.setOption("microserverdebug", "0");
        gOptions.setOption("maxhttpredirects", "5");
        gOptions.setOption("maxheaderlinecount", "100");
        gOptions.setOption("maxheaderlinesize", "4096");
        runner.start();
    }
    void TearDown() override {
        runner.stop(true);
        runner.join();
    }
    static void setOptions(int timeoutSeconds, int maxRetries) {
        gOptions.setOption("yptimeout", std::to_string(timeoutSeconds));
        gOptions.setOption("ypmaxretries", std::to_string(maxRetries));
    }

    // A probe on the runner; the runner owns it from here on.
    webClientProbe* startProbe(uint64_t maxBodySize = webClient::defaultMaxBodySize) {
        auto* p = new webClientProbe(record);
        p->setMaxBodySize(maxBodySize);
        if (!runner.addRunnable(p)) {
            delete p;
            return nullptr;
        }
        return p;
    }
    static webClient::requestRecord get(int port, const char* path = "/x") {
        webClient::requestRecord r;
        r.host = "127.0.0.1";
        r.port = port;
        r.path = path;
        return r;
    }
    // Waits until the client has finished with every queued request.
    static bool drained(webClient* c, int ms) {
        return waitUntil([c] { return c->queueLength() == 0; }, ms);
    }

    logCapture log;
    std::shared_ptr<probeRecord> record = std::make_shared<probeRecord>();
    threadedRunner runner;
};
