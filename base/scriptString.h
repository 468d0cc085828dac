#pragma once
// The one escaper for text put between the quotes of a script string in a
// page (single or double quotes alike).

#include "base/uniString.h"

// Backslash as "\\"; both quotes, '<', '>', '&' and every byte below 0x20 as
// "\xNN"; U+2028 and U+2029 (line ends to a script) as "\u2028"/"\u2029".
// Nothing in the result can end the string, the script element or an
// attribute holding the script; every other byte is kept.
uniString::utf8 escapeScriptString(const uniString::utf8& text);
