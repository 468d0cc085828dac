/*
 * Escapes and unescapes URL text, splits and joins queries, and writes a URL from its parts;
 * lookups in request maps close the code. Escaping sends each byte through escapeText with a
 * character set and one of two opposite rules, which either spare the set or escape it. Query
 * pairs are held decoded: parsing splits first and decodes afterwards, and writing escapes each
 * piece before the delimiters are added. urlDecode copies malformed escapes as text, while
 * urlDecodeStrict throws on them.
 */
#include "base/urlUtils.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "base/stringUtil.h"

namespace urlUtils {

charSet charSetFromText(const std::string& text) { return charSet(text.begin(), text.end()); }

charSet charSetUnion(const charSet& a, const charSet& b) {
    charSet r(a);
    r.insert(b.begin(), b.end());
    return r;
}

// Function-local statics, so that a static initialiser elsewhere may encode.
const charSet& unsafeChars() {
    static const charSet s = charSetFromText(" <>#%\"{}|\\^[]`");
    return s;
}
const charSet& reservedChars() {
    static const charSet s = charSetFromText(";/?:@&=+$,");
    return s;
}
const charSet& unsafeOrReservedChars() {
    // The first call also builds the two sets it joins, so no order of initialisation has to be
    // kept.
    static const charSet s = charSetUnion(unsafeChars(), reservedChars());
    return s;
}
const charSet& markChars() {
    static const charSet s = charSetFromText("-_.!~*'()");
    return s;
}
const charSet& digitChars() {
    static const charSet s = charSetFromText("0123456789");
    return s;
}
const charSet& lowAlphaChars() {
    static const charSet s = charSetFromText("abcdefghijklmnopqrstuvwxyz");
    return s;
}
const charSet& upAlphaChars() {
    static const charSet s = charSetFromText("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    return s;
}
const charSet& alphaChars() {
    static const charSet s = charSetUnion(lowAlphaChars(), upAlphaChars());
    return s;
}
const charSet& alphaNumChars() {
    static const charSet s = charSetUnion(alphaChars(), digitChars());
    return s;
}
const charSet& unreservedChars() {
    static const charSet s = charSetUnion(alphaNumChars(), markChars());
    return s;
}
const charSet& unreserved3986Chars() {
    static const charSet s =
        charSetFromText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~");
    return s;
}
// Leaves out '?', '#' and '%', so these are escaped in a path and cannot be taken for the start of
// a query, a fragment or an escape.
charSet pathChars() { return charSetUnion(unreservedChars(), charSetFromText("/;:@&=+$,")); }
// Leaves out '/', '?' and '@', so an '@' inside the user info becomes %40 and the one before the
// host stays the only separator.
charSet userInfoChars() { return charSetUnion(unreservedChars(), charSetFromText(";:&=+$,")); }

std::string escapeChar(unsigned char c) {
    // Room for '%', two hex digits and the closing NUL: 0x2F gives "%2F".
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(c));
    return buf;
}

std::string escapeUnlessMember(unsigned char c, const charSet& cls) {
    return cls.count(static_cast<char>(c)) ? std::string(1, static_cast<char>(c)) : escapeChar(c);
}

std::string escapeIfMember(unsigned char c, const charSet& cls) {
    return cls.count(static_cast<char>(c)) ? escapeChar(c) : std::string(1, static_cast<char>(c));
}

// cls and rule belong together: swapping one rule for the other with the same set inverts which
// bytes are escaped.
std::string escapeText(const std::string& text, const charSet& cls, escapeRule rule) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += rule(static_cast<unsigned char>(c), cls);
    return out;
}

// Everything outside the unreserved set is escaped, the slash included: "a b/c" becomes
// "a%20b%2Fc".
std::string urlEncode(const std::string& text) { return escapeText(text, unreserved3986Chars(), escapeUnlessMember); }

std::string escapeUnsafeAndReserved(const std::string& text) {
    return escapeText(text, unsafeOrReservedChars(), escapeIfMember);
}

namespace {

// Valid only for characters that isHex accepts; others give a meaningless number. 'B' and 'b' both
// give 11.
unsigned char hexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Never rejects input, and leaves '+' as it is. "%41" gives "A", while "%4g" and a final "%4" come
// out as written.
uniString::utf8 urlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // pending holds an escape under way: "%" or "%" and one digit.
    std::string pending;
    for (char c : text) {
        if (pending.empty()) {
            if (c == '%')
                pending = "%";
            else
                out.push_back(c);
        } else if (isHex(c)) {
            pending.push_back(c);
            if (pending.size() == 3) {
                // pending[0] is the '%', so the digits stand at 1 and 2: "%41" gives 4 << 4 | 1 =
                // 0x41.
                out.push_back(static_cast<char>(hexValue(pending[1]) << 4 | hexValue(pending[2])));
                pending.clear();
            }
        } else {
            // No escape after all: copied as written, and this byte starts nothing.
            out += pending;
            // A '%' that breaks off an escape is plain text too, so "%%41" stays "%%41".
            out.push_back(c);
            pending.clear();
        }
    }
    // Whatever is left of an escape cut off by the end of the text is kept.
    out += pending;
    return uniString::utf8(std::move(out));
}

// Here '+' means a space, unlike in urlDecode: "a+%41" gives "a A".
std::string urlDecodeStrict(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // 0 is plain text, 1 expects the first hex digit and 2 the second; high keeps the first
    // digit's value in between.
    int state = 0;
    unsigned char high = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (state == 0) {
            if (c == '+')
                out.push_back(' ');
            else if (c == '%')
                state = 1;
            else
                out.push_back(c);
            continue;
        }
        if (!isHex(c)) throwRuntimeError("Bad data encoding. Expected hex digit at position " + stringUtil::tos(i));
        if (state == 1) {
            high = hexValue(c);
            state = 2;
        } else {
            out.push_back(static_cast<char>(high << 4 | hexValue(c)));
            state = 0;
        }
    }
    // The text ended after a '%' or after its first digit.
    if (state != 0)
        throwRuntimeError("Bad data encoding. Incomplete escape sequence at position " + stringUtil::tos(text.size()));
    return out;
}

std::pair<uniString::utf8, uniString::utf8> parseQueryPair(const std::string& piece) {
    // Only the first '=' divides, so "k=a=b" has the value "a=b". Splitting comes before decoding,
    // so an escaped %3D stays part of its key or value.
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) return {urlDecode(piece), uniString::utf8()};
    return {urlDecode(piece.substr(0, eq)), urlDecode(piece.substr(eq + 1))};
}

// An empty piece between two '&' yields a pair of empty texts, but a final '&' adds nothing:
// "a=1&&b=2" gives three pairs and "a=1&" gives one.
void parseQuery(const std::string& query, urlParts::queryPairs& out) {
    out.clear();
    size_t start = 0;
    while (start < query.size()) {
        const size_t amp = query.find('&', start);
        if (amp == std::string::npos) {
            out.push_back(parseQueryPair(query.substr(start)));
            break;
        }
        out.push_back(parseQueryPair(query.substr(start, amp - start)));
        start = amp + 1;
    }
}

urlParts::queryPairs parseQuery(const std::string& query) {
    urlParts::queryPairs out;
    parseQuery(query, out);
    return out;
}

namespace {

// Outside text must not be able to end the request line or the header.
std::string escapeQueryText(const std::string& text) {
    const charSet& cls = unsafeOrReservedChars();
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Control bytes, DEL and bytes from 0x80 up belong to neither set, so they need this test
        // of their own; a line feed becomes %0A.
        if (c < 0x20 || c >= 0x7F)
            out += escapeChar(c);
        else
            out += escapeIfMember(c, cls);
    }
    return out;
}

}  // namespace

std::string queryPairToString(const std::pair<uniString::utf8, uniString::utf8>& pair) {
    std::string out = escapeQueryText(pair.first.toStdString());
    // A pair with an empty value is written without '=', so "k=" is read and written back as "k".
    if (!pair.second.empty()) out += "=" + escapeQueryText(pair.second.toStdString());
    return out;
}

std::string queryToString(const urlParts::queryPairs& query) {
    std::string out;
    for (size_t i = 0; i < query.size(); ++i) {
        if (i) out += "&";
        out += queryPairToString(query[i]);
    }
    return out;
}

std::string pathAndQueryToString(const urlParts& url) {
    // Expects the path in decoded form: a '%' already in it is escaped again, so "%20" would
    // become "%2520".
    std::string out = escapeText(url.path.toStdString(), pathChars(), escapeUnlessMember);
    if (!url.query.empty()) out += "?" + queryToString(url.query);
    return out;
}

std::string authorityToString(const urlParts::authority& authority) {
    std::string out;
    if (!authority.userInfo.empty())
        out = escapeText(authority.userInfo.toStdString(), userInfoChars(), escapeUnlessMember) + "@";
    out += authority.host.toStdString();
    if (!authority.port.empty()) out += ":" + authority.port;
    return out;
}

std::string urlToString(const urlParts& url) {
    return url.scheme + "://" + authorityToString(url) + pathAndQueryToString(url);
}

// Works in two passes. The first cuts from the scheme to the last '@' of the whole text; the
// second drops, in each word, what precedes its last '@', which covers text without a scheme:
// "u:p@host:80 x" gives "host:80 x".
uniString::utf8 withoutUserInfo(const uniString::utf8& text) {
    using uniString::utf8;
    utf8 rest = text;
    const size_t scheme = rest.find("://");
    const size_t lastAt = rest.rfind('@');
    if (scheme != utf8::npos && lastAt != utf8::npos && lastAt > scheme)
        rest = rest.substr(0, scheme + 3) + rest.substr(lastAt + 1);
    utf8 out;
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find_first_of(" \t", start);
        const utf8 word = rest.substr(start, end == utf8::npos ? utf8::npos : end - start);
        const size_t at = word.rfind('@');
        out += at == utf8::npos ? word : word.substr(at + 1);
        if (end == utf8::npos) return out;
        // The blank or tab itself is copied, so spacing survives. start may then equal the size,
        // which gives one last empty word.
        out.push_back(rest[end]);
        start = end + 1;
    }
}

bool userInfoNeedsEncoding(const uniString::utf8& url) {
    using uniString::utf8;
    const size_t lastAt = url.rfind('@');
    if (lastAt == utf8::npos) return false;
    const size_t scheme = url.find("://");
    // An '@' after the scheme's start lies at least three bytes on, so from never passes lastAt
    // and the length below cannot wrap. Without a scheme before the '@' the text is taken from its
    // beginning.
    const size_t from = scheme != utf8::npos && scheme < lastAt ? scheme + 3 : 0;
    return url.substr(from, lastAt - from).find_first_of("/?#") != utf8::npos;
}

}  // namespace urlUtils

int mapGetInt(const requestMap& m, const uniString::utf8& key, int def) {
    const auto it = m.find(key);
    // def stands in only for a missing key; a value without a number gives 0.
    return it == m.end() ? def : it->second.toInt();
}

bool mapGetBool(const requestMap& m, const uniString::utf8& key, bool def) {
    const auto it = m.find(key);
    if (it == m.end()) return def;
    // A key that is present but empty means false, whatever def says. This test also guards the
    // read of the first byte.
    if (it->second.empty()) return false;
    // Only the first byte counts: "no", "False" and "0" are false, "1" and "yes" are true.
    switch (it->second[0]) {
        case 'F': case 'f': case 'N': case 'n': case '0': return false;
        default: return true;
    }
}

uniString::utf8 mapGetString(const requestMap& m, const uniString::utf8& key, const uniString::utf8& def) {
    const auto it = m.find(key);
    // A value that is present but empty is returned as it is, not replaced by def.
    return it == m.end() ? def : it->second;
}

// Returns a copy, and an index past the end gives empty text instead of an error.
uniString::utf8 vectorElementOrEmpty(const std::vector<uniString::utf8>& v, size_t i) {
    return i < v.size() ? v[i] : uniString::utf8();
}
