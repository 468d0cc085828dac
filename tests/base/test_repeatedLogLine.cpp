/*
 * Feeds a limiter for repeated log lines with made-up microsecond times and checks when a line may
 * be written and how many were held back.
 */
#include <gtest/gtest.h>

#include "base/repeatedLogLine.h"

TEST(RepeatedLogLine, FirstThenOneLineAnIntervalWithTheCountLeftOut) {
    constexpr long long s = 1000000;
    repeatedLogLine line;  // ten seconds
    // Five seconds is less than one interval after zero, so the first line must pass without a
    // full interval behind it.
    const long long t0 = 5 * s;
    struct step {
        long long at;
        bool written;
        uint64_t leftOut;  // when written
    } steps[] = {
        {t0, true, 0},
        {t0 + 1, false, 0},
        {t0 + 9 * s, false, 0},
        {t0 + 10 * s - 1, false, 0},
        {t0 + 10 * s, true, 3},
        {t0 + 15 * s, false, 0},
        {t0 + 40 * s, true, 1},  // a quiet spell: the next one is written at once
        {t0 + 51 * s, true, 0},
    };
    for (const auto& st : steps) {
        // No row expects 99, so a written line that leaves the count unset fails.
        uint64_t leftOut = 99;
        EXPECT_EQ(line.take(leftOut, st.at), st.written) << st.at;
        if (st.written) {
            EXPECT_EQ(leftOut, st.leftOut) << st.at;
        }
    }
    EXPECT_EQ(repeatedLogLine::notShown(0).toStdString(), "");
    EXPECT_EQ(repeatedLogLine::notShown(12345).toStdString(), " (12345 more not shown)");
}
