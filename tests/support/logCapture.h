#pragma once
// Installs a logger whose only output keeps every record in memory, so a test
// can check the lines a component wrote. The previous logger (if any) is
// stopped; the capture's logger is stopped on destruction.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"

class logCapture {
public:
    struct line {
        char type;  // 'E', 'W', 'I', 'D'
        std::string text;
        std::string typeName;  // "ERROR", "WARN", "INFO", "DEBUG"
    };

    logCapture() {
        auto l = std::make_unique<ZYN_logger::logger>();
        auto e = std::make_unique<element>(*this);
        e->start();
        l->addElement(std::move(e));
        l->start();
        gLogger.install(std::move(l));
    }
    ~logCapture() { gLogger.stop(); }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    std::vector<line> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Lines of one type whose text contains needle.
    size_t count(char type, const std::string& needle) {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const auto& l : lines_)
            if (l.type == type && l.text.find(needle) != std::string::npos) ++n;
        return n;
    }
    // Waits (at most ms) until such a line was written.
    bool waitFor(char type, const std::string& needle, int ms = 3000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (count(type, needle)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return count(type, needle) != 0;
    }
    // Every line written so far as "TYPENAME text", after a flush.
    std::vector<std::string> texts() {
        flush();
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.text.rfind(flushMark, 0) != 0) out.push_back(l.typeName + " " + l.text);
        return out;
    }
    // Every line written so far (after a flush) whose text contains needle,
    // of any type: for a check that a secret reached none.
    std::vector<std::string> linesWith(const std::string& needle) {
        std::vector<std::string> out;
        for (const auto& t : texts())
            if (t.find(needle) != std::string::npos) out.push_back(t);
        return out;
    }
    bool contains(const std::string& typedLine) {
        for (const auto& t : texts())
            if (t == typedLine) return true;
        return false;
    }

    // Everything queued so far has been written once this returns.
    void flush() {
        const std::string mark = flushMark + std::to_string(++flushes_);
        gLogger.log(ZYN_logger::makeDebugMessage(mark));
        waitFor('D', mark);
    }

private:
    static constexpr const char* flushMark = "\x01logCapture flush ";

    class element : public ZYN_logger::element {
    public:
        explicit element(logCapture& owner) : owner_(owner) {}
        void start() override {}
        void stop() override {}
        void log(const ZYN_logger::message& m) override {
            auto it = m.fields.find("msg");
            std::lock_guard<std::mutex> g(owner_.m_);
            owner_.lines_.push_back({static_cast<char>(m.type), it == m.fields.end() ? "" : it->second.toStdString(),
                                     m.typeName.toStdString()});
        }

    private:
        logCapture& owner_;
    };

    std::mutex m_;
    std::vector<line> lines_;
    int flushes_ = 0;
};
