#include "base/addressNames.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hostResolver.h"
#include "support/processWatch.h"
#include "support/slowDns.h"

namespace {

using processWatch::eventually;
using processWatch::openDescriptors;

// How an address answers its fresh look-ups (every one after its first).
enum class refresh { asBefore, renamed, timesOut, noName };

std::string lastOctet(const std::string& address) { return address.substr(address.rfind('.') + 1); }
std::string peerName(const std::string& address) { return "peer-" + lastOctet(address) + ".test"; }

// PTR answers, slow until released: "10.x.y.z" is named "peer-z.test",
// "10.9.9.9" has no name, and an address given a refresh answers its fresh
// look-ups so.
struct ptrStandIn {
    slowDns dns;
    std::mutex m;
    std::map<std::string, refresh> refreshes;

    std::string answer(const std::string& address, std::string& error) {
        dns.resolve("slow-" + address);
        refresh how = refresh::asBefore;
        {
            std::lock_guard<std::mutex> hold(m);
            if (refreshes.count(address) && dns.callsFor("slow-" + address) > 1) how = refreshes[address];
        }
        if (address == "10.9.9.9") {
            error = "no name";
            return {};
        }
        switch (how) {
            case refresh::asBefore: break;
            case refresh::renamed: return "renamed-" + lastOctet(address) + ".test";
            case refresh::timesOut: error = "Temporary failure in name resolution"; return {};
            case refresh::noName: return {};  // the address itself, as getnameinfo gives it
        }
        return peerName(address);
    }
};

// From its making on no thread can start: there is no room for its stack.
struct noNewThreads {
    pthread_attr_t saved{};
    bool made = false;
    noNewThreads() {
        if (pthread_getattr_default_np(&saved) != 0) return;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t{1} << 60);
        made = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~noNewThreads() {
        if (made) pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
};

class AddressNames : public ::testing::Test {
protected:
    std::shared_ptr<ptrStandIn> ptr = std::make_shared<ptrStandIn>();

    void SetUp() override {
        addressNames::forget();
        hostResolver::setReverseFunction(
            [p = ptr](const std::string& address, std::string& error) { return p->answer(address, error); });
    }
    void TearDown() override {
        ptr->dns.release();
        addressNames::forget();
        hostResolver::setReverseFunction(nullptr);
    }
    int asked(const std::string& address) { return ptr->dns.callsFor("slow-" + address); }

    // A look-up started by mistake reaches the stand-in a moment later: once
    // one started after it has (and a moment more), it would have.
    void settle() {
        const std::string marker = "10.8.8." + std::to_string(++markers);
        auto l = hostResolver::startReverse(marker);
        ASSERT_TRUE(eventually([&] { return asked(marker) == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int markers = 0;
};

}  // namespace

TEST_F(AddressNames, ANameIsShownOnceItHasComeAndNeverWaitedFor) {
    // Asked while the PTR look-up does not answer: the answer is that there
    // is none yet, at once, whoever asks how often.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(addressNames::nameOf("10.0.0.7"), "");
    EXPECT_TRUE(eventually([&] { return asked("10.0.0.7") == 1; }));
    ptr->dns.release();
    EXPECT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.7") == "peer-7.test"; }));
    // Kept: no look-up more.
    EXPECT_EQ(addressNames::nameOf("10.0.0.7"), "peer-7.test");

    // An address without a name is kept as such, and a text that is no
    // address is never looked up.
    EXPECT_EQ(addressNames::nameOf("10.9.9.9"), "");
    EXPECT_TRUE(eventually([&] { return asked("10.9.9.9") == 1; }));
    const std::vector<std::string> texts = {"peer-7.test", "", "10.0.0.7 ", "::1"};
    for (const auto& text : texts) EXPECT_EQ(addressNames::nameOf(text), "") << text;
    settle();
    EXPECT_EQ(addressNames::nameOf("10.9.9.9"), "");
    EXPECT_EQ(asked("10.0.0.7"), 1);
    EXPECT_EQ(asked("10.9.9.9"), 1);
    for (const auto& text : texts) EXPECT_EQ(asked(text), 0) << text;
}

TEST_F(AddressNames, WhatIsShownForAPeer) {
    ptr->dns.release();
    ASSERT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.8") == "peer-8.test"; }));
    struct Case {
        const char* address;
        const char* shownAs;
        bool lookUp;
        const char* want;
    } cases[] = {
        {"10.0.0.8", "10.0.0.8", true, "peer-8.test"},        // accepted before its name came
        {"10.0.0.8", "10.0.0.8", false, "10.0.0.8"},          // names not looked up (any more)
        {"10.0.0.8", "accepted.test", true, "accepted.test"}, // its name came first
        {"10.9.9.9", "10.9.9.9", true, "10.9.9.9"},           // no name (yet)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addressNames::shown(c.address, c.shownAs, c.lookUp), c.want) << c.address << " " << c.shownAs;
        EXPECT_EQ(addressNames::shownIfKnown(c.address, c.shownAs, c.lookUp), c.want) << c.address << " " << c.shownAs;
    }
    // Only what is known, and no look-up for the rest.
    EXPECT_EQ(addressNames::shownIfKnown("10.0.0.11", "10.0.0.11", true), "10.0.0.11");
    settle();
    EXPECT_EQ(asked("10.0.0.11"), 0);
}

// A look-up that no helper took is asked again a second later, as the
// names come: whether the resolver had its fill or could start no thread.
TEST_F(AddressNames, ALookUpNoHelperTookIsAskedAgain) {
    ptr->dns.release();
    {
        // Past the linger of helpers an earlier test left idle.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        slowStandIn dns;
        noNewThreads none;
        ASSERT_TRUE(none.made);
        // Any helper still idle kept busy: the next name needs a thread.
        std::vector<std::shared_ptr<hostResolver::lookup>> busy;
        for (;;) {
            auto l = hostResolver::start("slow-busy" + std::to_string(busy.size()) + ".test");
            if (l->done()) {
                ASSERT_NE(l->error(), hostResolver::tooManyLookUpsText);
                break;
            }
            busy.push_back(l);
        }
        EXPECT_EQ(addressNames::nameOf("10.0.0.10"), "");
    }
    {
        // Relays whose names do not answer hold every helper.
        fullResolver full;
        ASSERT_TRUE(full.full);
        EXPECT_EQ(addressNames::nameOf("10.0.0.9"), "");
        full.release();
    }
    for (const char* address : {"10.0.0.10", "10.0.0.9"}) {
        EXPECT_EQ(asked(address), 0) << address;
        EXPECT_TRUE(eventually([&] { return addressNames::nameOf(address) == peerName(address); })) << address;
        EXPECT_EQ(asked(address), 1) << address;
    }
}

TEST_F(AddressNames, ACrowdOfAddressesKeepsABoundedTable) {
    ptr->dns.release();
    ASSERT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.1") == "peer-1.test"; }));
    const int descriptors = openDescriptors();
    // As many more addresses as the table keeps: the one asked longest ago
    // makes room. Answered, they are kept, and no look-up keeps a descriptor.
    for (size_t i = 0; i < addressNames::maxKept; ++i)
        addressNames::nameOf("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    const std::string last = "10.2." + std::to_string((addressNames::maxKept - 1) / 250) + "." +
                             std::to_string((addressNames::maxKept - 1) % 250 + 1);
    EXPECT_TRUE(eventually([&] { return addressNames::nameOf(last) != ""; }));
    EXPECT_EQ(asked(last), 1);
    EXPECT_LE(openDescriptors(), descriptors);
    EXPECT_EQ(addressNames::nameOf("10.0.0.1"), "");  // forgotten, and looked up afresh
    EXPECT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.1") == "peer-1.test"; }));
    EXPECT_EQ(asked("10.0.0.1"), 2);
    EXPECT_LE(openDescriptors(), descriptors);
}

// A name kept its while is looked up afresh; shown meanwhile, and kept when
// that look-up fails.
TEST_F(AddressNames, AFreshLookUpThatFailsKeepsTheName) {
    ptr->dns.release();
    struct Case {
        const char* address;
        refresh how;
        const char* want;
    } cases[] = {
        {"10.0.0.21", refresh::renamed, "renamed-21.test"},
        {"10.0.0.22", refresh::timesOut, "peer-22.test"},
        {"10.0.0.23", refresh::noName, ""},  // the PTR record is gone
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(eventually([&] { return addressNames::nameOf(c.address) == peerName(c.address); }));
        std::lock_guard<std::mutex> hold(ptr->m);
        ptr->refreshes[c.address] = c.how;
    }
    addressNames::ageAll();
    for (const auto& c : cases) {
        EXPECT_EQ(addressNames::nameOf(c.address), peerName(c.address)) << c.address;
        // Answered once the next one can start (each after answers as it did).
        EXPECT_TRUE(eventually([&] {
            addressNames::ageAll();
            addressNames::nameOf(c.address);
            return asked(c.address) >= 3;
        })) << c.address;
        EXPECT_EQ(addressNames::nameOf(c.address), c.want) << c.address;
    }
}

TEST_F(AddressNames, AStoppingServerStartsNoLookUps) {
    ptr->dns.release();
    ASSERT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.12") == "peer-12.test"; }));
    EXPECT_EQ(addressNames::nameOf("10.0.0.13"), "");  // in flight as it stops
    addressNames::stopLookingUp();
    addressNames::ageAll();
    // Closing listeners' access-log lines: the names known, and no look-up.
    EXPECT_EQ(addressNames::nameOf("10.0.0.12"), "peer-12.test");
    EXPECT_EQ(addressNames::nameOf("10.0.0.14"), "");
    settle();
    EXPECT_EQ(asked("10.0.0.12"), 1);
    EXPECT_EQ(asked("10.0.0.13"), 1);
    EXPECT_EQ(asked("10.0.0.14"), 0);
}
