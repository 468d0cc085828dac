#include <gtest/gtest.h>

#include <string>

#include "server/loginFailureLog.h"

using uniString::utf8;
using ms = std::chrono::milliseconds;

TEST(LoginFailureLog, OneLineASecondPerAddressWithTheCountLeftOut) {
    const auto t0 = loginFailureLog::clock::now();
    struct step {
        const char* address;
        int atMs;
        const char* want;  // "" when left out
    } steps[] = {
        {"10.9.0.1", 0, "bad"},
        {"10.9.0.1", 10, ""},
        {"10.9.0.1", 999, ""},
        {"10.9.0.2", 500, "bad"},  // another address has its own second
        {"10.9.0.1", 1000, "bad (2 more failed log-ins from this address not shown)"},
        {"10.9.0.1", 1500, ""},
        {"10.9.0.1", 5000, "bad (1 more failed log-ins from this address not shown)"},
        {"10.9.0.1", 6001, "bad"},
    };
    for (const auto& s : steps)
        EXPECT_EQ(loginFailureLog::lineFor(s.address, "bad", t0 + ms(s.atMs)).toStdString(), s.want)
            << s.address << " at " << s.atMs;
}

TEST(LoginFailureLog, ManyAddressesStayBounded) {
    const auto t0 = loginFailureLog::clock::now() + std::chrono::hours(1);
    // Every address new, each once: the table forgets the quiet ones and
    // every first failure is logged.
    for (size_t i = 0; i < 3 * loginFailureLog::maxAddresses; ++i)
        ASSERT_EQ(loginFailureLog::lineFor("a" + std::to_string(i), "x", t0 + ms(2000 * i)), utf8("x")) << i;
}
