/*
 * Checks how mvService starts, switches and stops the global logger, judged by what ends up in
 * real files and on the captured console streams. Settings reach the service through the global
 * gOptions, so they must be in place before restartLogger is called. Output is examined only after
 * stopLogger or fatalError has returned, and TearDown resets both globals for the next test.
 */
#include "server/serviceFrame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/tempDir.h"
#include "config/config.h"

namespace {

struct serviceFrameTest : ::testing::Test {
    tempDir dir;
    mvService service;
    // Usually the test has already stopped the logger, so stopLogger must accept being called with
    // none running.
    void TearDown() override {
        service.stopLogger();
        gOptions.clearAll();
    }
    static void info(const char* text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }
};

TEST_F(serviceFrameTest, RestartMovesLoggingToTheNewFileWithoutLosingLines) {
    gOptions.setOption("logfile", dir / "first.log");
    service.restartLogger(false);
    info("[TEST] one");

    gOptions.setOption("logfile", dir / "second.log");
    // With true, the running logger takes on the second file and keeps the first. So "one" is in
    // first.log only, while "two" is in both.
    service.restartLogger(true);
    info("[TEST] two");
    // The files are read right after this, so lines still waiting must be written before the call
    // returns.
    service.stopLogger();
    EXPECT_FALSE(gLogger) << "stopLogger leaves no logger";

    const std::string first = readFile(dir / "first.log");
    const std::string second = readFile(dir / "second.log");
    EXPECT_NE(first.find("[TEST] one"), std::string::npos);
    EXPECT_NE(first.find("[TEST] two"), std::string::npos) << "the earlier file stays in use";
    EXPECT_NE(second.find("[MAIN] Logger updating log file to use"), std::string::npos);
    EXPECT_NE(second.find("[TEST] two"), std::string::npos);
    EXPECT_EQ(second.find("[TEST] one"), std::string::npos);
}

TEST_F(serviceFrameTest, ConsoleJoinsARunningLogger) {
    gOptions.setOption("logfile", dir / "run.log");
    service.restartLogger(false);
    info("[TEST] before the console");
    // Capture has to begin before the console is attached and end after the logger stops, or the
    // line could be missed.
    testing::internal::CaptureStdout();
    service.addDefaultLogElements();  // the banner does this while the thread runs
    info("[TEST] after the console");
    service.stopLogger();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[TEST] after the console"), std::string::npos) << out;
    const std::string file = readFile(dir / "run.log");
    EXPECT_NE(file.find("[TEST] before the console"), std::string::npos);
    EXPECT_NE(file.find("[TEST] after the console"), std::string::npos);
}

TEST_F(serviceFrameTest, LogOffMeansNoFile) {
    {
        FILE* f = std::fopen((dir / "t.conf").c_str(), "w");
        ASSERT_TRUE(f);
        // Names a log file as well as switching logging off, to show that log=0 wins and the file
        // is not even created.
        std::fprintf(f, "log=0\nlogfile=%s\n", (dir / "never.log").c_str());
        std::fclose(f);
    }
    ASSERT_TRUE(gOptions.load(dir / "t.conf", true));
    service.restartLogger(false);
    info("[TEST] dropped");
    service.stopLogger();
    EXPECT_FALSE(isFile(uniString::utf8(dir / "never.log")));
}

TEST_F(serviceFrameTest, FatalReportShowsTheMarkerOnce) {
    // One text comes without the marker and one already carries it; both must come out with
    // exactly one.
    for (const char* text : {"Bad thing", "<***> Bad cmd line parameters: `x '"}) {
        testing::internal::CaptureStderr();
        service.fatalError(text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
        EXPECT_EQ(err.find("<***> <***>"), std::string::npos) << err;
        // The marker and its space are six characters, so text + 6 drops them before the expected
        // marker is put in front. Both rows then look for "<***> " followed by the bare message.
        EXPECT_NE(err.find(std::string("<***> ") + (text[0] == '<' ? text + 6 : text)), std::string::npos) << err;
        EXPECT_FALSE(gLogger) << "the report's logger is gone afterwards";
    }
}

}  // namespace
