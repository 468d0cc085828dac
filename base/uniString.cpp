/*
 * Builds each concatenation by copying the left operand and appending the right one to the copy,
 * so neither argument changes. A null C string counts as empty text on either side.
 */
#include "base/uniString.h"

#include <ostream>

namespace uniString {

utf8 operator+(const utf8& a, const std::string& b) { utf8 r(a); r.append(b); return r; }
utf8 operator+(const utf8& a, const char* b) { utf8 r(a); r.append(b); return r; }
utf8 operator+(const utf8& a, const utf8& b) { utf8 r(a); r.append(b); return r; }
utf8 operator+(const utf8& a, char b) { utf8 r(a); r += b; return r; }

std::ostream& operator<<(std::ostream& os, const utf8& s) { return os << s.toStdString(); }

}  // namespace uniString

uniString::utf8 operator+(const std::string& a, const uniString::utf8& b) { uniString::utf8 r(a); r.append(b); return r; }
uniString::utf8 operator+(const char* a, const uniString::utf8& b) { uniString::utf8 r(a); r.append(b); return r; }
