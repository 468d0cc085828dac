// The main of every test program: no test asks the network for a name.

#include <gtest/gtest.h>

#include <cstdio>

#include "support/hostsFileLookUps.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    hostsFileLookUps::install();
    int rc = RUN_ALL_TESTS();
    const auto outside = hostsFileLookUps::lateOutsideLookUps();
    if (!outside.empty()) {
        std::fprintf(stderr, "%zu look-up(s) outside /etc/hosts after their test, which the network would have had "
                     "to answer:\n", outside.size());
        for (const auto& what : outside) std::fprintf(stderr, "  %s\n", what.c_str());
        rc = 1;
    }
    return rc;
}
