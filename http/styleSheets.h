#pragma once
// The two built-in style sheets of the server's pages ("v2" light, "v1"
// dark) and their gzip forms, compressed once on first use.

#include "base/uniString.h"

namespace styleSheets {

const uniString::utf8& v2();
const uniString::utf8& v1();
const uniString::utf8& v2Gzip();
const uniString::utf8& v1Gzip();

}  // namespace styleSheets
