/*
 * Splits a comma-separated header value into trimmed members and reduces a member to its
 * lower-case type/subtype. One quote-aware scan finds where members end, so taking the first
 * member and listing them all agree on the boundaries.
 */
#include "base/mediaType.h"

#include "base/stringUtil.h"

namespace mediaType {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string withoutBlanks(const std::string& text, size_t begin, size_t end) {
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Where the member that starts at begin ends: the next comma outside a
// quoted string, else the end of the value.
size_t memberEnd(const std::string& value, size_t begin) {
    bool quoted = false;
    for (size_t i = begin; i < value.size(); ++i) {
        const char c = value[i];
        // Skipping the escaped character keeps \" from closing the string. A trailing backslash
        // may push i past the end, which just ends the loop.
        if (quoted && c == '\\') ++i;
        else if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) return i;
    }
    return value.size();
}

}  // namespace

std::vector<std::string> members(const std::string& value) {
    std::vector<std::string> out;
    // A comma always starts another member, so "a," gives "a" and an empty one, and an empty value
    // gives one empty member.
    for (size_t begin = 0;;) {
        const size_t end = memberEnd(value, begin);
        out.push_back(withoutBlanks(value, begin, end));
        if (end == value.size()) return out;
        begin = end + 1;
    }
}

std::string firstMember(const std::string& value) { return withoutBlanks(value, 0, memberEnd(value, 0)); }

std::string essence(const std::string& member) {
    const size_t semicolon = member.find(';');
    const size_t end = semicolon == std::string::npos ? member.size() : semicolon;
    const std::string e = stringUtil::toLower(withoutBlanks(member, 0, end));
    const size_t slash = e.find('/');
    // Both sides of the slash must be non-empty: "text", "/html" and "text/" all give an empty
    // result, while "Text/HTML ; q=1" goes on as "text/html".
    if (slash == 0 || slash == std::string::npos || slash + 1 == e.size()) return std::string();
    for (size_t i = 0; i < e.size(); ++i)
        if (i != slash && !stringUtil::isTokenChar(static_cast<unsigned char>(e[i]))) return std::string();
    return e;
}

}  // namespace mediaType
