// Setting one option by its key text, and loading the file named on the
// command line.
#include <cstdlib>

#include "base/stringUtil.h"
#include "config/config.h"

using uniString::utf8;

void config::setOption(const utf8& name, const utf8& value) {
    lockGuard g(m_lock);
    writeScope w(*this);

    utf8 base = name;
    bool hasSuffix = false;
    long subIndex = 1;
    if (name.find('_') != utf8::npos) {
        const std::vector<utf8> pieces = stringUtil::tokenize(name, '_');
        base = pieces.empty() ? utf8() : pieces[0];
        hasSuffix = pieces.size() >= 2;
        subIndex = hasSuffix ? std::strtol(stringUtil::stripWhitespace(pieces[1]).c_str(), nullptr, 10) : 0;
    }
    const utf8 key = stringUtil::toLower(stringUtil::stripWhitespace(base));

    const auto it = m_optionMap.find(key);
    if (it == m_optionMap.end()) throwRuntimeError("Unknown option " + key);
    const optMapEntry& e = it->second;

    // Every per-stream key takes its stream from the suffix (no suffix means
    // stream 1); a global key ignores it.
    size_t effective = 0;
    if ((this->*e.multi)()) {
        if (subIndex < 1 || static_cast<unsigned long>(subIndex) > maxStreamID)
            throwRuntimeError("Invalid stream number in option " + stringUtil::toLower(stringUtil::stripWhitespace(name)));
        effective = static_cast<size_t>(subIndex);
    }

    if ((this->*e.getString)(effective) == value) return;
    if (e.deferred) {
        m_overrides[key] = value;
        return;
    }
    (this->*e.assign)(effective, value);
    e.changeCallback();
}

std::vector<utf8> config::parseCommandLine(const std::vector<utf8>& args) {
    if (args.empty()) return {};
    load(args[0], true);
    std::vector<utf8> left;
    // Setup and builder mode read no file: these words alone say where the
    // mode listens and logs (tests and remote use need them).
    const bool modeWord = args[0] == "setup" || args[0] == "builder";
    for (size_t i = 1; i < args.size(); ++i) {
        const utf8& a = args[i];
        const size_t eq = a.find('=');
        const utf8 name = eq == utf8::npos ? a : a.substr(0, eq);
        if (modeWord && eq != utf8::npos && (name == "portbase" || name == "logfile" || name == "destip")) {
            setOption(name, a.substr(eq + 1));
            continue;
        }
        left.push_back(a);
    }
    return left;
}
