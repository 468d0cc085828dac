/*
 * Holds two complete CSS texts as literals and hands out each one plain or gzip-compressed. Every
 * accessor builds its string on the first call in a function-local static, which C++ initializes
 * once even when several threads arrive together, and afterwards returns a reference to that same
 * object. A style is edited in its literal alone: both forms are built from it, so they cannot
 * drift apart.
 */
#include "http/styleSheets.h"

#include "base/gzipUtil.h"

namespace styleSheets {

namespace {

// The light style.
const char styleSheetV2[] =
    "a:visited,a:link{color:#2762AE;text-decoration:none;}"
    "a:hover{text-decoration:underline;}"
    ".logo,.titlespan,.tsp,.inp,.tll,b.w,.infh{color:#DEAC2F;}"
    ".logo{font-weight:900;font-size:25pt;letter-spacing:-2.5px;white-space:nowrap;}"
    "textarea,input,select,body,pre,table,b.i{color:#636363;font-family:arial,helvetica;font-size:9pt;font-weight:normal;}"
    "textarea,input,select{background-color:#F0F0F0;border:1px solid #CCCCCC;}"
    ".en,.en td,.ent,fieldset,.infb{border-collapse:collapse;border:1px solid #CCCCCC;}"
    ".tsp{background:#4C4C4C;white-space:nowrap;}"
    ".inp{background:#636363;}"
    ".tll,.infh,.thr{background:#F0F0F0;}"
    ".thr{height:20px;}"
    ".tnl{color:#636363;font-weight:bold;text-decoration:none;white-space:nowrap;}"
    ".submit{color:white;background:#2350A5;border:1px solid #CCCCCC;}"
    "span.default{overflow:auto;border:1px solid #CCCCCC;color:#636363;display:block;}"
    ".titlespan{padding:3px 0 2px 0;display:block;}"
    "input:disabled,font.t{color:#CCCCCC;}"
    "hr{border:0;background-color:#CCCCCC;height:1px;margin-left:-15px;margin-right:-15px;}"
    "b.e{color:red;}"
    "b.d{color:green;}"
    ".infh{position:relative;top:-15px;margin-left:-15px;margin-right:-15px;padding:2px 0px;border-bottom: 1px solid #CCCCCC;}"
    ".infb{display:inline;float:left;margin:0px 15px 10px 0px;padding:15px 15px 10px;}";

// The dark style.
const char styleSheetV1[] =
    "a:visited,a:link{color:blue;text-decoration:none;}"
    "a:hover{text-decoration:underline;}"
    ".logo{color:red;font-weight:900;font-size:25pt;letter-spacing:-2.5px;white-space:nowrap;}"
    "textarea,input,select,body,pre,b.i{color:#eeeeee;background:black;font-family:arial,helvetica;font-size:9pt;font-weight:normal;}"
    "table{font-size:9pt;}"
    ".en,.ent,fieldset,.infb{border-collapse:collapse;}"
    "textarea,input,select,.ent,.en td,.infb,span.default{border:1px solid #CCCCCC;}"
    ".inp,.infh{background:#000080;}"
    ".tll{background:black;}"
    ".tsp{background:#000025;white-space:nowrap;}"
    ".thr{background:#DDDDDD;height:20px;}"
    ".tnl{color:black;font-weight:bold;text-decoration:none;white-space:nowrap;}"
    "span.default{overflow:auto;color:white;display:block;}"
    ".titlespan{color:white;padding:3px 0 2px 0;display:block;}"
    "input:disabled,font.t{color:#CCCCCC;}"
    "hr{border:0;background-color:#CCCCCC;height:1px;margin-left:-15px;margin-right:-15px;}"
    "b.e{color:red;}"
    "b.d{color:green;}"
    "b.w{color:yellow;}"
    ".infh{position:relative;top:-15px;margin-left:-15px;margin-right:-15px;padding:2px 0px;border-bottom:1px solid #CCCCCC;}"
    ".infb{display:inline;float:left;margin:0px 15px 10px 0px;padding:15px 15px 10px;}";

// compressData works in place: z goes in as CSS text and comes out as compressed bytes. Those
// bytes can include zeros, so the result has to be handled by its length and not as a C string.
uniString::utf8 packed(const char* text) {
    uniString::utf8 z(text);
    compressData(z);
    return z;
}

}  // namespace

// The reference stays valid until the program's static objects are destroyed, so a caller can use
// it without copying; const keeps callers from altering the text they share.
const uniString::utf8& v2() {
    static const uniString::utf8 text(styleSheetV2);
    return text;
}
// Has its own static, so a server that serves only one style never builds the other.
const uniString::utf8& v1() {
    static const uniString::utf8 text(styleSheetV1);
    return text;
}
// Compression runs inside the initializer: the first caller pays for it, and threads that arrive
// meanwhile wait until it is done. Nothing here looks at what the client accepts, so the caller
// has to choose between this and v2.
const uniString::utf8& v2Gzip() {
    static const uniString::utf8 z = packed(styleSheetV2);
    return z;
}
// Built from the literal and not from v1(), so neither accessor depends on the other having been
// called first.
const uniString::utf8& v1Gzip() {
    static const uniString::utf8 z = packed(styleSheetV1);
    return z;
}

}  // namespace styleSheets
