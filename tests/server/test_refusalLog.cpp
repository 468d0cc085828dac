#include <gtest/gtest.h>

#include <string>

#include "server/refusalLog.h"

using uniString::utf8;
using ms = std::chrono::milliseconds;
using reason = refusalLog::reason;

namespace {

struct step {
    const char* address;
    reason why;
    int atMs;
    const char* want;  // "" when left out
};

// Each run starts an hour after the last, so no record of an earlier one is
// still within its second.
refusalLog::clock::time_point freshStart() {
    static auto t = refusalLog::clock::now();
    t += std::chrono::hours(1);
    return t;
}

void run(const char* name, const std::vector<step>& steps) {
    const auto t0 = freshStart();
    for (const auto& s : steps)
        EXPECT_EQ(refusalLog::lineFor(s.address, s.why, "x", t0 + ms(s.atMs)).toStdString(), s.want)
            << name << ": " << s.address << " at " << s.atMs;
}

}  // namespace

TEST(RefusalLog, OneLineASecondPerAddressAndReasonWithTheCountLeftOut) {
    // Every reason alike, from one address and from two.
    for (size_t i = 0; i < refusalLog::reasonCount; ++i) {
        const reason why = static_cast<reason>(i);
        const std::string more = std::string(" more ") + refusalLog::reasonNoun(why) + " from this address not shown)";
        const std::string two = "x (2" + more, one = "x (1" + more;
        SCOPED_TRACE(refusalLog::reasonNoun(why));
        run("one address", {
                               {"10.9.0.1", why, 0, "x"},
                               {"10.9.0.1", why, 10, ""},
                               {"10.9.0.1", why, 999, ""},
                               {"10.9.0.1", why, 1000, two.c_str()},
                               {"10.9.0.1", why, 1500, ""},
                               {"10.9.0.1", why, 5000, one.c_str()},
                               {"10.9.0.1", why, 6001, "x"},
                           });
        run("two addresses", {
                                 {"10.9.0.1", why, 0, "x"},
                                 {"10.9.0.2", why, 500, "x"},  // another address has its own second
                                 {"10.9.0.1", why, 600, ""},
                                 {"10.9.0.2", why, 700, ""},
                                 {"10.9.0.1", why, 1000, one.c_str()},
                                 {"10.9.0.2", why, 1400, ""},
                                 {"10.9.0.2", why, 1500, two.c_str()},
                             });
    }
}

TEST(RefusalLog, ReasonsOfOneAddressKeepTheirOwnSecond) {
    // A flood of one kind hides no line of another.
    run("", {
                {"10.9.0.1", reason::noSource, 0, "x"},
                {"10.9.0.1", reason::noSource, 10, ""},
                {"10.9.0.1", reason::failedLogin, 20, "x"},
                {"10.9.0.1", reason::httpSource, 30, "x"},
                {"10.9.0.1", reason::failedLogin, 40, ""},
                {"10.9.0.1", reason::noSource, 1000,
                 "x (1 more requests for a stream that is not on from this address not shown)"},
                {"10.9.0.1", reason::failedLogin, 1100, "x (1 more failed log-ins from this address not shown)"},
            });
}

TEST(RefusalLog, ManyAddressesStayBounded) {
    const auto t0 = freshStart();
    // Every address new, each once: the table forgets the quiet ones and
    // every first line is logged.
    for (size_t i = 0; i < 3 * refusalLog::maxRecords; ++i)
        ASSERT_EQ(refusalLog::lineFor("a" + std::to_string(i), reason::failedLogin, "x", t0 + ms(2000 * i)), utf8("x"))
            << i;
}
