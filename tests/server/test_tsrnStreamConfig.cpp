/*
 * Pins the exact text toLogString builds: one key=value pair per line in a fixed order, with no
 * line break after the last.
 */
#include <gtest/gtest.h>

#include "server/tsrnStreamConfig.h"

TEST(TsrnStreamConfig, LogTextOfANewRecord) {
    EXPECT_EQ(tsrnStreamConfig().toLogString().toStdString(),
              "mimeType=\nmaxPayloadSize=16377\navgBitrate=0\nmaxBitrate=0\ndesiredBufferSize=0\n"
              "minimumBufferSize=0\nicyName=\nicyGenre=\nicyURL=\nicyPub=0");
}

TEST(TsrnStreamConfig, LogTextKeepsSignsAndBytesAsSent) {
    tsrnStreamConfig c;
    c.mimeType = "audio/aacp";
    c.maxPayloadSize = 256;
    c.avgBitrate = 128000;
    c.maxBitrate = -1;
    c.desiredBufferSize = -5;
    c.minimumBufferSize = 7;
    // The line break enters the text unescaped, so this record spans eleven lines instead of ten.
    c.icyName = "two\nlines";
    // The hex escape ends at z; a letter from a to f there would be read into it.
    c.icyGenre = "J\xc3\xa4zz";
    c.icyURL = "http://x/";
    c.icyPub = 1;
    EXPECT_EQ(c.toLogString().toStdString(),
              "mimeType=audio/aacp\nmaxPayloadSize=256\navgBitrate=128000\nmaxBitrate=-1\ndesiredBufferSize=-5\n"
              "minimumBufferSize=7\nicyName=two\nlines\nicyGenre=J\xc3\xa4zz\nicyURL=http://x/\nicyPub=1");
}
