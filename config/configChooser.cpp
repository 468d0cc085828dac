// Choosing the configuration file when the command line names none: the
// default file in daemon mode, else a listing and one choice read from
// standard input.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"

using uniString::utf8;

namespace {

void info(const std::string& text) { gLogger.log(ZYN_logger::makeLogMessage(utf8(text))); }

// One word from standard input: leading white space skipped, ended by white
// space or the end of input; empty at the end of input. Read unbuffered, so
// nothing after the word is taken from whoever reads next. Only the first
// bytes of a long word are kept: the choice looks at the first one.
std::string readWord() {
    std::string word;
    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (word.empty()) continue;
            break;
        }
        if (word.size() < 64) word.push_back(c);
    }
    return word;
}

std::vector<std::string> candidateFiles() {
    std::vector<std::string> files = globFiles("./*.ini", "");
    const std::vector<std::string> conf = globFiles("./*.conf", "");
    files.insert(files.end(), conf.begin(), conf.end());
    return files;
}

}  // namespace

int config::promptConfigFile() {
    if (isDaemonMode()) {
        for (const char* name : {"./mv_serv.ini", "./mv_serv.conf"}) {
            if (!globFiles(name, "").empty()) {
                load(utf8(name), true);
                break;
            }
        }
        return 0;
    }

    std::vector<std::string> files = candidateFiles();
    if (files.empty()) return -1;

    const std::string s = logSectionName();
    info("");
    info(s + "Choose one of the listed config file(s) to load or");
    info(s + "enter `s' to enable the setup mode for the VRAN or");
    info(s + "enter `b' to enable the builder mode for the VRAN or");
    info(s + "enter `x' to close this instance of the VRAN:");
    info(s + "Note: Press `Enter' after choosing the config file.");
    if (files.size() > 10) info(s + "      Only the first 10 config files detected will be shown.");
    info("");
    if (files.size() > 10) files.resize(10);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i];
        const bool oldFormat = stringUtil::afterLast(f, ".") == "ini";
        info(s + " [" + stringUtil::tos(static_cast<unsigned long>(i)) + "]  :  " + f.substr(2) +
             (oldFormat ? " [v1 config file]" : ""));
    }
    info("");

    const auto valid = [&files](const std::string& w) {
        const char c = w[0];
        return c == 'x' || c == 's' || c == 'b' || (c >= '0' && c <= '9' && static_cast<size_t>(c - '0') < files.size());
    };
    std::string word = readWord();
    while (!word.empty() && !valid(word)) {
        gLogger.log(ZYN_logger::makeErrorMessage(
            utf8(s + "You have entered an invalid option. Please enter a number matching the config file required.")));
        word = readWord();
    }
    if (word.empty()) return 0;
    switch (word[0]) {
        case 'x':
            return -2;
        case 's':
            info(s + "Entering setup mode. Open 127.0.0.1:8000/setup in a");
            info(s + "browser on the same machine the VRAN is started on.");
            return 2;
        case 'b':
            info(s + "Entering setup mode. Open 127.0.0.1:8000/builder in");
            info(s + "a browser on the same machine the VRAN is started on.");
            return 2;
        default:
            return load(utf8(files[static_cast<size_t>(word[0] - '0')]), true) ? 1 : 0;
    }
}
