#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "server/refusalLog.h"

using uniString::utf8;
using ms = std::chrono::milliseconds;
using reason = refusalLog::reason;
using us = std::chrono::microseconds;

namespace {

struct step {
    const char* address;
    reason why;
    int atMs;
    const char* want;  // "" when left out
};

// Each run starts a day after the last (the longest spans seven hours), so
// no record of an earlier one is still within its second.
refusalLog::clock::time_point freshStart() {
    static auto t = refusalLog::clock::now();
    t += std::chrono::hours(24);
    return t;
}

// A fresh start, with what earlier runs still owe written out (and dropped)
// well before it.
refusalLog::clock::time_point quietStart() {
    const auto t0 = freshStart();
    refusalLog::owedLines(t0 - std::chrono::seconds(10));
    return t0;
}

utf8 lineAt(const char* address, reason why, refusalLog::clock::time_point at) {
    return refusalLog::lineFor(ZYN_logger::makeErrorMessage, address, why, "x", at);
}

// A step without an address is the periodic write of what is owed; want is
// then its lines, each followed by a line feed.
void run(const char* name, const std::vector<step>& steps) {
    const auto t0 = quietStart();
    for (const auto& s : steps) {
        if (s.address) {
            EXPECT_EQ(lineAt(s.address, s.why, t0 + ms(s.atMs)).toStdString(), s.want)
                << name << ": " << s.address << " at " << s.atMs;
            continue;
        }
        std::string got;
        for (const auto& l : refusalLog::owedLines(t0 + ms(s.atMs))) got += l.text.toStdString() + "\n";
        EXPECT_EQ(got, s.want) << name << ": owed at " << s.atMs;
    }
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
        ASSERT_EQ(lineAt(("a" + std::to_string(i)).c_str(), reason::failedLogin, t0 + ms(2000 * i)), utf8("x")) << i;
}

TEST(RefusalLog, ACountLeftOutIsWrittenOnceTheAddressGoesQuiet) {
    run("burst, then nothing",
        {
            {"10.9.0.1", reason::failedLogin, 0, "x"},
            {"10.9.0.1", reason::failedLogin, 100, ""},
            {"10.9.0.1", reason::failedLogin, 200, ""},
            {"10.9.0.1", reason::failedLogin, 300, ""},
            {nullptr, reason::failedLogin, 999, ""},  // still within the first line's second
            {nullptr, reason::failedLogin, 1000, "[MAIN] 3 more failed log-ins from 10.9.0.1 not shown\n"},
            {nullptr, reason::failedLogin, 3000, ""},  // written once
            {"10.9.0.1", reason::failedLogin, 5000, "x"},
        });
    run("the count line is the address's line of that second",
        {
            {"10.9.0.1", reason::banned, 0, "x"},
            {"10.9.0.1", reason::banned, 10, ""},
            {nullptr, reason::banned, 1500, "[MAIN] 1 more refusals of a banned address from 10.9.0.1 not shown\n"},
            {"10.9.0.1", reason::banned, 2000, ""},
            {"10.9.0.1", reason::banned, 2600,
             "x (1 more refusals of a banned address from this address not shown)"},
        });
    run("each address and reason its own line",
        {
            {"10.9.0.1", reason::failedLogin, 0, "x"},
            {"10.9.0.1", reason::failedLogin, 1, ""},
            {"10.9.0.1", reason::noSource, 2, "x"},
            {"10.9.0.1", reason::noSource, 3, ""},
            {"10.9.0.2", reason::noSource, 600, "x"},
            {"10.9.0.2", reason::noSource, 700, ""},
            {nullptr, reason::failedLogin, 1001, "[MAIN] 1 more failed log-ins from 10.9.0.1 not shown\n"},
            {nullptr, reason::failedLogin, 2000,
             "[MAIN] 1 more requests for a stream that is not on from 10.9.0.1 not shown\n"
             "[MAIN] 1 more requests for a stream that is not on from 10.9.0.2 not shown\n"},
        });
    // The count line keeps the level of the lines it counts.
    const auto t0 = quietStart();
    refusalLog::lineFor(ZYN_logger::makeWarnMessage, "10.9.0.3", reason::httpSource, "x", t0);
    refusalLog::lineFor(ZYN_logger::makeWarnMessage, "10.9.0.3", reason::httpSource, "x", t0 + ms(1));
    const auto owed = refusalLog::owedLines(t0 + ms(1000));
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].make, &ZYN_logger::makeWarnMessage);
}

namespace {

// What one address was told, for the full-table run below.
struct seen {
    std::vector<long long> lineAtUs;  // when it got a line of its own
    unsigned long long counted = 0;   // occurrences its lines account for
};

unsigned long long countIn(const std::string& text, const std::regex& pattern) {
    std::smatch m;
    return std::regex_search(text, m, pattern) ? std::stoull(m[1]) : 0;
}

}  // namespace

// More addresses at once than the table holds: every occurrence is still
// accounted for, in a line of its address or in the summary of those that
// found no room, and no address gets two lines within a second.
TEST(RefusalLog, AFullTableLosesNoCountAndGivesNoAddressTwoLinesASecond) {
    const auto t0 = quietStart();
    const size_t addresses = refusalLog::maxRecords + 4;
    const std::regex suffix(R"(^x \((\d+) more failed log-ins from this address not shown\)$)");
    const std::regex countLine(R"(^\[MAIN\] (\d+) more failed log-ins from (\S+) not shown$)");
    const std::regex summary(R"(: (\d+) more lines not shown \()");
    std::map<std::string, seen> told;
    unsigned long long occurrences = 0, summed = 0;
    int summaries = 0;

    auto owed = [&](long long atMs) {
        int summariesNow = 0;
        for (const auto& l : refusalLog::owedLines(t0 + ms(atMs))) {
            const std::string text = l.text.toStdString();
            std::smatch m;
            if (std::regex_match(text, m, countLine)) {
                told[m[2]].lineAtUs.push_back(atMs * 1000);
                told[m[2]].counted += std::stoull(m[1]);
            } else {
                const unsigned long long n = countIn(text, summary);
                EXPECT_GT(n, 0u) << text;
                summed += n;
                ++summariesNow;
            }
        }
        EXPECT_LE(summariesNow, 1) << "at " << atMs;
        summaries += summariesNow;
    };
    // Three rounds over every address within 300 ms, one more after the
    // first write of what is owed, then quiet.
    auto round = [&](long long startMs) {
        for (size_t i = 0; i < addresses; ++i) {
            const std::string a = "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            const long long atUs = startMs * 1000 + static_cast<long long>(i) * 10;
            ++occurrences;
            const std::string line = lineAt(a.c_str(), reason::failedLogin, t0 + us(atUs)).toStdString();
            if (line.empty()) continue;
            told[a].lineAtUs.push_back(atUs);
            told[a].counted += 1 + countIn(line, suffix);
        }
    };
    round(0);
    round(100);
    round(200);
    owed(1000);
    round(1100);
    for (long long atMs = 2000; atMs <= 6000; atMs += 1000) owed(atMs);

    unsigned long long accounted = summed;
    std::vector<std::string> twiceInASecond;
    for (const auto& [address, s] : told) {
        accounted += s.counted;
        for (size_t i = 1; i < s.lineAtUs.size(); ++i)
            if (s.lineAtUs[i] - s.lineAtUs[i - 1] < 1000000) {
                twiceInASecond.push_back(address);
                break;
            }
    }
    EXPECT_EQ(accounted, occurrences);
    EXPECT_EQ(twiceInASecond.size(), 0u) << "first: " << (twiceInASecond.empty() ? "" : twiceInASecond[0]);
    EXPECT_GT(summaries, 0);  // the table did run full
}
