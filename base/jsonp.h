#pragma once
// The one JSON-P wrapper of every JSON document the server writes.

#include "base/uniString.h"

// A callback name is used only when it is 1 to 128 bytes of letters, digits,
// '_', '.' and '$': anything else could put script or markup around the
// document on the page that loads it.
bool isUsableJsonpCallback(const uniString::utf8& callback);

// callback "(" body ")" for a usable callback, else the body alone: a callback
// that is not usable is ignored, never echoed.
uniString::utf8 jsonpWrap(const uniString::utf8& callback, const uniString::utf8& body);
