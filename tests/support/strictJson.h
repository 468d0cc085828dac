/*
 * Turns JSON text into a tree of values by recursive descent over a single read position, p_.
 * parseValue chooses a branch from the next character, and objects and arrays call it again for
 * their children, one level deeper. A step that succeeds leaves p_ just past what it took; a step
 * that fails returns false, which passes straight up and ends the parse. After a failure the
 * output may therefore be partly filled. The free functions at the end run a reader over a
 * document in one call.
 */
#pragma once
// A strict JSON reader for tests: refuses raw control bytes in strings,
// invalid UTF-8, bad escapes, trailing garbage. Gives the decoded strings of
// a document so a test can compare them with what went in.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace strictJson {

// One node of the tree. type tells which of the other fields has meaning; the rest keep their
// defaults.
struct value {
    enum kind { null, boolean, number, string, array, object } type = null;
    bool b = false;
    std::string text;  // string value, or the number as written
    std::vector<value> items;
    std::map<std::string, value> members;
};

// Keeps only a reference to the document, so the string must outlive the reader.
class reader {
public:
    explicit reader(const std::string& doc) : s_(doc) {}

    // Pass a fresh value: items and members are added to what is already there, and a parsed false
    // does not reset b.
    bool parse(value& out) {
        p_ = 0;
        ws();
        if (!parseValue(out, 0)) return false;
        ws();
        // Anything left after the top-level value is refused here, such as the second number in "1
        // 2".
        return p_ == s_.size();
    }

private:
    const std::string& s_;
    size_t p_ = 0;

    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    // Moves p_ only on a full match, so the caller can try the next word. What follows the word is
    // not checked here: in "truex" the x is left for the caller to refuse.
    bool lit(const char* w) {
        const std::string t(w);
        if (s_.compare(p_, t.size(), t) != 0) return false;
        p_ += t.size();
        return true;
    }
    bool parseValue(value& v, int depth) {
        // Bounds the recursion. The top-level value has depth 0, so 65 nested arrays pass if the
        // innermost is empty, and a 66th is refused.
        if (depth > 64 || p_ >= s_.size()) return false;
        const char c = s_[p_];
        if (c == '{') return parseObject(v, depth);
        if (c == '[') return parseArray(v, depth);
        if (c == '"') { v.type = value::string; return parseString(v.text); }
        if (lit("true")) { v.type = value::boolean; v.b = true; return true; }
        if (lit("false")) { v.type = value::boolean; return true; }
        if (lit("null")) { v.type = value::null; return true; }
        return parseNumber(v);
    }
    bool parseObject(value& v, int depth) {
        v.type = value::object;
        ++p_;
        ws();
        // The empty object is taken only here, before the loop. After a comma the loop insists on
        // a key, so {"a":1,} fails.
        if (p_ < s_.size() && s_[p_] == '}') { ++p_; return true; }
        for (;;) {
            ws();
            std::string key;
            if (p_ >= s_.size() || s_[p_] != '"' || !parseString(key)) return false;
            ws();
            if (p_ >= s_.size() || s_[p_] != ':') return false;
            ++p_;
            ws();
            value m;
            if (!parseValue(m, depth + 1)) return false;
            // With a repeated key the last value wins, and no error is raised.
            v.members[key] = m;
            ws();
            if (p_ < s_.size() && s_[p_] == ',') { ++p_; continue; }
            if (p_ < s_.size() && s_[p_] == '}') { ++p_; return true; }
            return false;
        }
    }
    bool parseArray(value& v, int depth) {
        v.type = value::array;
        ++p_;
        ws();
        if (p_ < s_.size() && s_[p_] == ']') { ++p_; return true; }
        for (;;) {
            ws();
            value m;
            // After a comma this call meets the bracket in [1,] and fails, which refuses a
            // trailing comma.
            if (!parseValue(m, depth + 1)) return false;
            v.items.push_back(m);
            ws();
            if (p_ < s_.size() && s_[p_] == ',') { ++p_; continue; }
            if (p_ < s_.size() && s_[p_] == ']') { ++p_; return true; }
            return false;
        }
    }
    bool parseNumber(value& v) {
        const size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        if (p_ >= s_.size() || !isdigit(s_[p_])) return false;
        // A leading zero stands alone: in "01" the number ends after 0, and the caller then
        // refuses the 1.
        if (s_[p_] == '0') ++p_;
        else while (p_ < s_.size() && isdigit(s_[p_])) ++p_;
        if (p_ < s_.size() && s_[p_] == '.') {
            ++p_;
            if (p_ >= s_.size() || !isdigit(s_[p_])) return false;
            while (p_ < s_.size() && isdigit(s_[p_])) ++p_;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (p_ >= s_.size() || !isdigit(s_[p_])) return false;
            while (p_ < s_.size() && isdigit(s_[p_])) ++p_;
        }
        v.type = value::number;
        // Kept as text, so no digits are lost to rounding and a test can compare the exact
        // spelling.
        v.text = s_.substr(start, p_ - start);
        return true;
    }
    static bool isdigit(char c) { return c >= '0' && c <= '9'; }
    // Callers must pass no surrogate, as none is checked for here. For example 0xE9 takes the
    // two-byte branch and becomes C3 A9.
    static void putUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) { out.push_back(static_cast<char>(0xC0 | (cp >> 6))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
        else if (cp < 0x10000) { out.push_back(static_cast<char>(0xE0 | (cp >> 12))); out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
        else { out.push_back(static_cast<char>(0xF0 | (cp >> 18))); out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))); out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); out.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
    }
    bool hex4(uint32_t& v) {
        if (p_ + 4 > s_.size()) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[p_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // One well-formed UTF-8 sequence starting at p_ (no overlongs, no surrogates).
    bool utf8Seq(std::string& out) {
        // Lead bytes C0 and C1 are left out because they could only begin overlong forms.
        const unsigned char c = static_cast<unsigned char>(s_[p_]);
        int n;
        uint32_t cp, min;
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; min = 0x10000; }
        else return false;
        // n counts the bytes after the lead, so the last one sits at p_ + n and must be inside the
        // document.
        if (p_ + static_cast<size_t>(n) >= s_.size()) return false;
        for (int i = 1; i <= n; ++i) {
            const unsigned char d = static_cast<unsigned char>(s_[p_ + i]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // min catches overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
        // require.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.append(s_, p_, static_cast<size_t>(n) + 1);
        p_ += static_cast<size_t>(n) + 1;
        return true;
    }
    // Expects p_ on the opening quote. Text that runs out before the closing quote is refused.
    bool parseString(std::string& out) {
        ++p_;
        out.clear();
        while (p_ < s_.size()) {
            // Unsigned, since a byte from 0x80 up could be negative as a plain char and be taken
            // for a control byte below.
            const unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') { ++p_; return true; }
            if (c < 0x20) return false;
            if (c >= 0x80) { if (!utf8Seq(out)) return false; continue; }
            if (c != '\\') { out.push_back(static_cast<char>(c)); ++p_; continue; }
            if (++p_ >= s_.size()) return false;
            const char e = s_[p_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo;
                        if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        // The pair gives ten bits each: D83D DE00 becomes 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600. A half without its partner is refused.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    putUtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
};

inline bool parse(const std::string& doc, value& out) { return reader(doc).parse(out); }

// The decoded text of a top-level object's string member.
inline bool parseStringMember(const std::string& doc, const std::string& key, std::string& out) {
    // out is written only on success; a missing key or a member of another type gives false and
    // leaves it as it was.
    value v;
    if (!parse(doc, v) || v.type != value::object) return false;
    const auto it = v.members.find(key);
    if (it == v.members.end() || it->second.type != value::string) return false;
    out = it->second.text;
    return true;
}

}  // namespace strictJson
