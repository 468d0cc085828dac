#pragma once
// Installs a logger whose one output keeps every line as "TYPE text", for
// tests that check what was logged. lines() stops the logger first, so every
// record queued before it is there.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

class logCapture {
public:
    logCapture() {
        auto l = std::make_unique<ZYN_logger::logger>();
        l->addElement(std::make_unique<sink>(store_));
        gLogger.install(std::move(l));
        gLogger.get()->start();
    }
    ~logCapture() { gLogger.stop(); }
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    std::vector<std::string> lines() {
        gLogger.stop();
        std::lock_guard<std::mutex> g(store_->lock);
        return store_->lines;
    }

private:
    struct store {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    class sink : public ZYN_logger::element {
    public:
        explicit sink(std::shared_ptr<store> s) : s_(std::move(s)) {}
        void start() override {}
        void stop() override {}
        void log(const ZYN_logger::message& m) override {
            const auto it = m.fields.find(uniString::utf8("msg"));
            std::lock_guard<std::mutex> g(s_->lock);
            s_->lines.push_back(m.typeName.toStdString() + " " +
                                (it == m.fields.end() ? std::string() : it->second.toStdString()));
        }

    private:
        std::shared_ptr<store> s_;
    };
    std::shared_ptr<store> store_ = std::make_shared<store>();
};
