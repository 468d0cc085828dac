#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/serviceUtil.h"
#include "config/config.h"
#include "support/logCapture.h"
#include "tests/base/tempDir.h"

using uniString::utf8;

namespace {
// A working directory holding the given files, and standard input fed from
// a pipe with the given text (then its end).
class chooserScene {
public:
    chooserScene(const std::vector<std::string>& files, const std::string& input) {
        char buf[4096];
        oldCwd_ = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir_.path().c_str()), 0);
        for (const auto& f : files) std::ofstream(f) << "maxuser=" << f.size() << "\n";
        oldStdin_ = dup(STDIN_FILENO);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(p[1]);
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
    }
    ~chooserScene() {
        dup2(oldStdin_, STDIN_FILENO);
        close(oldStdin_);
        EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    }

private:
    tempDir dir_;
    std::string oldCwd_;
    int oldStdin_ = -1;
};

std::vector<std::string> listing(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (t.find(" :  ") != std::string::npos) out.push_back(t);
    return out;
}
}  // namespace

TEST(ConfigChooser, ListsIniFirstAndLoadsTheChoice) {
    chooserScene scene({"mv_serv.conf", "mv_serv.ini"}, "1\n");
    logCapture log;
    config c;
    EXPECT_EQ(c.promptConfigFile(), 1);
    EXPECT_EQ(c.getConfigFile(), utf8("./mv_serv.conf"));
    EXPECT_EQ(c.maxuser(), 12);  // what that file says
    const auto texts = log.texts();
    EXPECT_EQ(listing(texts), (std::vector<std::string>{"INFO [CONFIG]  [0]  :  mv_serv.ini [v1 config file]",
                                                        "INFO [CONFIG]  [1]  :  mv_serv.conf"}));
    ASSERT_GE(texts.size(), 7u);
    EXPECT_EQ(texts[0], "INFO ");
    EXPECT_EQ(texts[1], "INFO [CONFIG] Choose one of the listed config file(s) to load or");
    EXPECT_EQ(texts[5], "INFO [CONFIG] Note: Press `Enter' after choosing the config file.");
    EXPECT_EQ(texts[6], "INFO ");
}

TEST(ConfigChooser, AnswersAndResults) {
    struct Case {
        const char* input;
        int result;
        size_t refusals;
        char chosen;       // the number whose file is loaded, or 0 for none
        const char* line;  // a line that must appear, or ""
    } cases[] = {
        {"x\n", -2, 0, 0, ""},
        {"s\n", 2, 0, 0, "INFO [CONFIG] Entering setup mode. Open 127.0.0.1:8000/setup in a"},
        {"b\n", 2, 0, 0, "INFO [CONFIG] a browser on the same machine the VRAN is started on."},
        {"y\n0\n", 1, 1, '0', ""},
        {"  X\tS 2 0", 1, 3, '0', ""},  // case counts; 2 is past the two files
        {"12\n", 1, 0, '1', ""},         // only the first character counts
        {"", 0, 0, 0, ""},                // end of input
        {"q q q", 0, 3, 0, ""},           // refused until the input ends
    };
    const std::string refusal =
        "ERROR [CONFIG] You have entered an invalid option. Please enter a number matching the config file required.";
    for (const auto& c : cases) {
        chooserScene scene({"a.conf", "b.conf"}, c.input);
        logCapture log;
        config cfg;
        EXPECT_EQ(cfg.promptConfigFile(), c.result) << c.input;
        const auto texts = log.texts();
        EXPECT_EQ(static_cast<size_t>(std::count(texts.begin(), texts.end(), refusal)), c.refusals) << c.input;
        if (c.chosen) {
            // globFiles does not sort: the file listed under the number typed is the one loaded.
            const auto l = listing(texts);
            ASSERT_EQ(l.size(), 2u);
            const std::string name = cfg.getConfigFile().toStdString();
            ASSERT_EQ(name.rfind("./", 0), 0u) << c.input;
            EXPECT_TRUE(utf8(l[c.chosen - '0']).endsWith(name.substr(2))) << c.input;
        } else {
            EXPECT_TRUE(cfg.getConfigFile().empty()) << c.input;
        }
        if (*c.line) {
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << c.input;
        }
    }
}

TEST(ConfigChooser, AtMostTenFilesListed) {
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) files.push_back("f" + std::to_string(i) + ".conf");
    chooserScene scene(files, "9");
    logCapture log;
    config c;
    EXPECT_EQ(c.promptConfigFile(), 1);
    const auto texts = log.texts();
    const auto l = listing(texts);
    ASSERT_EQ(l.size(), 10u);
    EXPECT_EQ(l[9].rfind("INFO [CONFIG]  [9]  :  ", 0), 0u);
    EXPECT_NE(l[9].find(c.getConfigFile().toStdString().substr(2)), std::string::npos);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "INFO [CONFIG]       Only the first 10 config files detected will be shown."),
              texts.end());
}

TEST(ConfigChooser, NoCandidateAndDaemonMode) {
    {
        chooserScene scene({"other.txt"}, "0\n");
        logCapture log;
        config c;
        EXPECT_EQ(c.promptConfigFile(), -1);
        EXPECT_TRUE(log.texts().empty());
    }
    setDaemonMode(true);
    {
        chooserScene scene({"mv_serv.conf", "mv_serv.ini", "z.conf"}, "1\n");
        logCapture log;
        config c;
        EXPECT_EQ(c.promptConfigFile(), 0);
        EXPECT_EQ(c.getConfigFile(), utf8("./mv_serv.ini"));
        EXPECT_TRUE(log.texts().empty());
        char rest[4] = {};
        EXPECT_EQ(read(STDIN_FILENO, rest, 3), 2);  // standard input untouched
    }
    {
        chooserScene scene({"z.conf"}, "");
        config c;
        EXPECT_EQ(c.promptConfigFile(), 0);
        EXPECT_TRUE(c.getConfigFile().empty());
    }
    setDaemonMode(false);
}
