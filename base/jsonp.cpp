/*
 * Checks a callback name byte by byte and builds the call around a body; the wrapper runs the
 * check itself, so an empty name yields the plain body.
 */
#include "base/jsonp.h"

bool isUsableJsonpCallback(const uniString::utf8& callback) {
    if (callback.empty() || callback.size() > 128) return false;
    for (uint8_t c : callback) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '$';
        if (!ok) return false;
    }
    return true;
}

uniString::utf8 jsonpWrap(const uniString::utf8& callback, const uniString::utf8& body) {
    if (!isUsableJsonpCallback(callback)) return body;
    uniString::utf8 out;
    // The 2 covers the parentheses: a 2-byte callback and a 10-byte body reserve 14.
    out.reserve(callback.size() + body.size() + 2);
    out.append(callback);
    out.push_back('(');
    out.append(body);
    out.push_back(')');
    return out;
}
