#pragma once
// Percent-encoding, query strings and the building of URL texts, plus typed
// reads from the name-value maps of a parsed request, and the cut that keeps
// a URL's user name and password out of what is shown.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/uniString.h"

struct urlAuthority {
    uniString::utf8 host;
    std::string port;          // empty when none
    uniString::utf8 userInfo;  // empty when none
};

// The authority's fields are reached directly (url.host) and the record
// passes as its authority (authorityToString(url)).
struct urlParts : urlAuthority {
    using authority = urlAuthority;
    using queryPairs = std::vector<std::pair<uniString::utf8, uniString::utf8>>;

    std::string scheme;    // without "://"
    uniString::utf8 path;  // not escaped
    queryPairs query;      // not escaped, in order
};

namespace urlUtils {

using charSet = std::set<char>;

// Built on first use and never changed; bytes 0x80..0xFF are in no class.
const charSet& unsafeChars();
const charSet& reservedChars();
const charSet& unsafeOrReservedChars();
const charSet& markChars();
const charSet& digitChars();
const charSet& lowAlphaChars();
const charSet& upAlphaChars();
const charSet& alphaChars();
const charSet& alphaNumChars();
const charSet& unreservedChars();      // RFC 2396
const charSet& unreserved3986Chars();  // RFC 3986
charSet pathChars();
charSet userInfoChars();

charSet charSetFromText(const std::string& text);
charSet charSetUnion(const charSet& a, const charSet& b);

// "%" and two upper-case hexadecimal digits.
std::string escapeChar(unsigned char c);
std::string escapeUnlessMember(unsigned char c, const charSet& cls);
std::string escapeIfMember(unsigned char c, const charSet& cls);
using escapeRule = std::string (*)(unsigned char, const charSet&);
std::string escapeText(const std::string& text, const charSet& cls, escapeRule rule);

// Every byte but A-Z a-z 0-9 - _ . ~ escaped; a space is %20, never "+".
std::string urlEncode(const std::string& text);
inline uniString::utf8 urlEncode(const uniString::utf8& text) { return urlEncode(text.toStdString()); }
std::string escapeUnsafeAndReserved(const std::string& text);
// Lenient: what is no complete escape is copied as written; "+" stays "+".
uniString::utf8 urlDecode(const std::string& text);
// Strict: "+" is a space; a bad or incomplete escape throws std::runtime_error.
std::string urlDecodeStrict(const std::string& text);

std::pair<uniString::utf8, uniString::utf8> parseQueryPair(const std::string& piece);
void parseQuery(const std::string& query, urlParts::queryPairs& out);
urlParts::queryPairs parseQuery(const std::string& query);

// Safe to put into a request line: besides unsafe and reserved bytes, control
// bytes and bytes from 0x80 up are escaped.
std::string queryPairToString(const std::pair<uniString::utf8, uniString::utf8>& pair);
std::string queryToString(const urlParts::queryPairs& query);
std::string pathAndQueryToString(const urlParts& url);
std::string authorityToString(const urlParts::authority& authority);
std::string urlToString(const urlParts& url);

// A text (a URL, or a line that may hold some) without the user names and
// passwords of its URLs, for showing it: everything from its first "://" to
// its last "@" goes, and so does each blank-separated word's text up to its
// own last "@" (a user part with no scheme before it, or the text before a
// "://" read as one). A password may hold "/", "?", "#" or a blank, so none
// of them ends a user part here; an "@" of a path or query is cut with what
// stands before it. No "@" is left, and a second call changes nothing.
// URLs are read with the same cut, so what is shown is where they lead.
uniString::utf8 withoutUserInfo(const uniString::utf8& text);

// A "/", "?" or "#" between a URL's "://" (its start when it has none) and
// its last "@": a user part that the standard reading would end early.
bool userInfoNeedsEncoding(const uniString::utf8& url);

}  // namespace urlUtils

using requestMap = std::map<uniString::utf8, uniString::utf8>;

// strtol base 10, clamped to the int range; def when the key is absent.
int mapGetInt(const requestMap& m, const uniString::utf8& key, int def);
// False for an empty value or one starting with F, f, N, n or 0.
bool mapGetBool(const requestMap& m, const uniString::utf8& key, bool def);
uniString::utf8 mapGetString(const requestMap& m, const uniString::utf8& key, const uniString::utf8& def);
uniString::utf8 vectorElementOrEmpty(const std::vector<uniString::utf8>& v, size_t i);
