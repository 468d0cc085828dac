/*
 * Runs getStreamIdFromPath over a table of request paths and three lists of configured streams,
 * checking the returned id and the missing-slash flag.
 */
#include <gtest/gtest.h>

#include "server/streamPath.h"

TEST(StreamPath, PathsToStreamIds) {
    const streamPathList none;
    const streamPathList rootAndRadio = {{1, "/"}, {2, "/radio"}};
    const streamPathList aAndB = {{1, "/a"}, {2, "/b"}};
    struct Case {
        const streamPathList* streams;
        const char* path;
        size_t id;
        bool missingSlash;
    };
    // A numeric /stream/N/ wins even if the list lacks N: 7 comes back with only /a and /b
    // configured. Text or a number too large for size_t gives 0, and an unmatched path falls back
    // to 1. /radiox is no match for /radio, since a prefix must end at a slash, a semicolon or the
    // path's end.
    const Case cases[] = {
        {&none, "/", 1, false},
        {&none, "/stream/3/", 3, false},
        {&none, "/stream/3", 3, true},
        {&none, "/stream/x/", 0, false},
        {&none, "/stream/3x/", 0, false},
        {&none, "/stream//", 0, false},
        {&none, "/stream/99999999999999999999/", 0, false},
        {&none, "/listen", 1, false},
        {&none, "/x/stream/5/", 5, false},
        {&none, "/x/stream/5", 5, true},
        {&rootAndRadio, "/radio", 2, false},
        {&rootAndRadio, "/radio/", 2, false},
        {&rootAndRadio, "/radio;", 2, false},
        {&rootAndRadio, "/radio/anything", 2, false},
        {&rootAndRadio, "/radiox", 1, false},
        {&rootAndRadio, "/stream/2/", 2, false},
        {&rootAndRadio, "/", 1, false},
        {&aAndB, "/b;x", 2, false},
        {&aAndB, "/stream/7/", 7, false},
        {&aAndB, "/", 1, false},
        {&aAndB, "/c", 1, false},
    };
    for (const Case& c : cases) {
        // Fresh for each case, since the function sets the flag but does not reset it.
        bool missing = false;
        EXPECT_EQ(getStreamIdFromPath(c.path, missing, *c.streams), c.id) << c.path;
        EXPECT_EQ(missing, c.missingSlash) << c.path;
    }
}

TEST(StreamPath, MissingSlashIsNeverCleared) {
    bool missing = true;
    EXPECT_EQ(getStreamIdFromPath("/stream/4/", missing, {}), 4u);
    EXPECT_TRUE(missing);
}
