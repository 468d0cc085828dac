#pragma once
// A test that starts and ends with an empty stream registry and default
// options, with small rings to keep it light. The end checks that every
// stream reference taken was given back.

#include <gtest/gtest.h>

#include "config/config.h"
#include "server/streamData.h"

class emptyRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        gOptions.clearAll();
        gOptions.buffertype_assign(0, "0");
        gOptions.fixedbuffersize_assign(0, "65536");
        ASSERT_EQ(streamData::totalStreams(), 0);
    }
    void TearDown() override {
        gOptions.clearAll();
        EXPECT_EQ(streamData::totalStreams(), 0) << "a stream reference was kept";
    }
};
