#pragma once
// Installs a logger that records every line ("TYPE text") for one test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

// Its own namespace: tests/support has a different class of the same name,
// and both end up in one test program.
namespace streamTests {

class logCapture {
public:
    logCapture() : m_lines(std::make_shared<store>()) {
        auto l = std::make_unique<ZYN_logger::logger>();
        l->addElement(std::make_unique<element>(m_lines));
        l->start();
        gLogger.install(std::move(l));
    }
    ~logCapture() { gLogger.stop(); }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // Everything logged so far (stops the logger so the queue is written).
    std::vector<std::string> lines() {
        gLogger.stop();
        std::lock_guard<std::mutex> g(m_lines->m);
        return m_lines->lines;
    }
    bool contains(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    struct store {
        std::mutex m;
        std::vector<std::string> lines;
    };
    class element : public ZYN_logger::element {
    public:
        explicit element(std::shared_ptr<store> s) : m_s(std::move(s)) {}
        void start() override {}
        void stop() override {}
        void log(const ZYN_logger::message& m) override {
            const auto it = m.fields.find("msg");
            std::lock_guard<std::mutex> g(m_s->m);
            m_s->lines.push_back(m.typeName.toStdString() + " " + (it == m.fields.end() ? "" : it->second.toStdString()));
        }

    private:
        std::shared_ptr<store> m_s;
    };
    std::shared_ptr<store> m_lines;
};

}  // namespace streamTests

using streamTests::logCapture;
