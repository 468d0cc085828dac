#pragma once
// Text and number helpers shared by every subsystem. All pure functions.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/uniString.h"

// Errors of the ban-list and reserved-address-list files, caught apart from
// every other runtime_error.
class tagged_error : public std::runtime_error {
public:
    explicit tagged_error(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void throwRuntimeError(const std::string& text);
[[noreturn]] void throwRuntimeError(const uniString::utf8& text);
[[noreturn]] void throwTaggedError(const std::string& text);

namespace stringUtil {

std::string tos(int v);
std::string tos(unsigned int v);
std::string tos(long v);
std::string tos(unsigned long v);
std::string tos(long long v);
std::string tos(unsigned long long v);
std::string tos(unsigned short v);
std::string tos(bool v);
std::string tos(double v);
uniString::utf8 tosUtf8(int v);
std::string tohex(unsigned int v);
std::string tohex(unsigned short v);

std::string eol();

bool isSpaceChar(unsigned int c);
// A byte of an HTTP token (a method, a header name, a media type's parts).
bool isTokenChar(unsigned char c);

using bytePredicate = bool (*)(unsigned int);
uniString::utf8 stripString(const uniString::utf8& text, bytePredicate pred, bool left, bool right);
std::string stripString(const std::string& text, bytePredicate pred, bool left, bool right);
// The trim every caller wants: white space off both ends.
uniString::utf8 stripWhitespace(const uniString::utf8& text);
std::string stripWhitespace(const std::string& text);
// Without CR, LF or any other control byte (below 0x20, and 0x7F): for a
// value of a reply head or one line of a line-based document, where a line
// break would start a line of its own.
uniString::utf8 withoutControlBytes(const uniString::utf8& text);
// A name as playlists and pages show it: well-formed UTF-8 kept, a byte that
// is not part of it read as Latin-1 (as the escapers read it), and control
// bytes (below 0x20, and DEL) dropped. Markup still needs its escaper.
uniString::utf8 printableText(const uniString::utf8& text);

uniString::utf8 toLower(const uniString::utf8& text);
std::string toLower(const std::string& text);
uniString::utf8 toUpper(const uniString::utf8& text);
bool equalsIgnoreCase(const uniString::utf8& a, const uniString::utf8& b);

std::vector<uniString::utf8> tokenize(const uniString::utf8& text, uint8_t separator);
std::vector<std::string> tokenize(const std::string& text, char separator);

std::string afterLast(const std::string& text, const std::string& separator);
uniString::utf8 upToLastOf(const uniString::utf8& text, const uniString::utf8& characters);
uniString::utf8 directoryOf(const uniString::utf8& path);

// The text before the last occurrence of separator; the whole text when the
// separator is absent, empty or longer than the text.
uniString::utf8 textBeforeLast(const uniString::utf8& text, const uniString::utf8& separator);

// Every occurrence of what (not empty), left to right and never inside a
// replacement, becomes with.
uniString::utf8 replaceAll(const uniString::utf8& text, const uniString::utf8& what, const uniString::utf8& with);

}  // namespace stringUtil

uniString::utf8 base64Encode(const uint8_t* begin, const uint8_t* end);
uniString::utf8 base64Encode(const uniString::utf8& bytes);
