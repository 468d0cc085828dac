#include "base/addressNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hostResolver.h"
#include "support/processWatch.h"
#include "support/slowDns.h"

namespace {

using processWatch::eventually;
using processWatch::openDescriptors;

// PTR answers, slow until released: "10.x.y.z" is named "peer-z.test",
// "10.9.9.9" has no name.
std::string ptrAnswer(slowDns& dns, const std::string& address, std::string& error) {
    dns.resolve("slow-" + address);
    if (address == "10.9.9.9") {
        error = "no name";
        return {};
    }
    return "peer-" + address.substr(address.rfind('.') + 1) + ".test";
}

class AddressNames : public ::testing::Test {
protected:
    std::shared_ptr<slowDns> ptr = std::make_shared<slowDns>();

    void SetUp() override {
        addressNames::forget();
        hostResolver::setReverseFunction(
            [p = ptr](const std::string& address, std::string& error) { return ptrAnswer(*p, address, error); });
    }
    void TearDown() override {
        ptr->release();
        addressNames::forget();
        hostResolver::setReverseFunction(nullptr);
    }
    int asked(const std::string& address) { return ptr->callsFor("slow-" + address); }
};

}  // namespace

TEST_F(AddressNames, ANameIsShownOnceItHasComeAndNeverWaitedFor) {
    // Asked while the PTR look-up does not answer: the answer is that there
    // is none yet, at once, whoever asks how often.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(addressNames::nameOf("10.0.0.7"), "");
    EXPECT_TRUE(eventually([&] { return asked("10.0.0.7") == 1; }));
    ptr->release();
    EXPECT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.7") == "peer-7.test"; }));
    // Kept: no look-up more.
    EXPECT_EQ(addressNames::nameOf("10.0.0.7"), "peer-7.test");
    EXPECT_EQ(asked("10.0.0.7"), 1);

    // An address without a name is kept as such, and a text that is no
    // address is never looked up.
    EXPECT_EQ(addressNames::nameOf("10.9.9.9"), "");
    EXPECT_TRUE(eventually([&] { return asked("10.9.9.9") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(addressNames::nameOf("10.9.9.9"), "");
    EXPECT_EQ(asked("10.9.9.9"), 1);
    for (const char* text : {"peer-7.test", "", "10.0.0.7 ", "::1"}) {
        EXPECT_EQ(addressNames::nameOf(text), "") << text;
        EXPECT_EQ(asked(text), 0) << text;
    }
}

TEST_F(AddressNames, WhatIsShownForAPeer) {
    ptr->release();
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
    for (const auto& c : cases)
        EXPECT_EQ(addressNames::shown(c.address, c.shownAs, c.lookUp), c.want) << c.address << " " << c.shownAs;
}

TEST_F(AddressNames, ALookUpRefusedAtTheBoundIsAskedAgain) {
    ptr->release();
    {
        // Relays whose names do not answer hold every helper.
        fullResolver full;
        ASSERT_TRUE(full.full);
        EXPECT_EQ(addressNames::nameOf("10.0.0.9"), "");
        full.release();
    }
    EXPECT_EQ(asked("10.0.0.9"), 0);
    EXPECT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.9") == "peer-9.test"; }));
    EXPECT_EQ(asked("10.0.0.9"), 1);
}

TEST_F(AddressNames, ACrowdOfAddressesKeepsABoundedTable) {
    ptr->release();
    ASSERT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.1") == "peer-1.test"; }));
    const int descriptors = openDescriptors();
    // As many more addresses as the table keeps: the one asked longest ago
    // makes room, and every look-up in hand that leaves gives back its
    // descriptor.
    for (size_t i = 0; i < addressNames::maxKept; ++i)
        addressNames::nameOf("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    const std::string last = "10.2." + std::to_string((addressNames::maxKept - 1) / 250) + "." +
                             std::to_string((addressNames::maxKept - 1) % 250 + 1);
    EXPECT_TRUE(eventually([&] { return addressNames::nameOf(last) != ""; }));
    EXPECT_EQ(asked(last), 1);
    EXPECT_EQ(addressNames::nameOf("10.0.0.1"), "");  // forgotten, and looked up afresh
    EXPECT_TRUE(eventually([] { return addressNames::nameOf("10.0.0.1") == "peer-1.test"; }));
    EXPECT_EQ(asked("10.0.0.1"), 2);
    addressNames::forget();
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; })) << openDescriptors();
}
