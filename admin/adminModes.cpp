/*
 * Turns the mode text of a request into a mode through one constant table, then derives from that
 * mode the credential level it needs and the kind of answer it gives. The dispatcher calls choose
 * first and hands its result to the other functions. No state is kept between calls, so the same
 * input gives the same decision.
 */
#include "admin/adminModes.h"

#include <iterator>

namespace adminModes {

namespace {

// One accepted mode text with the conditions under which it counts as a match.
struct row {
    const char* text;
    mode m;
    bool needsValue;
    bool needsPost;
};

// A mode without a row here cannot be chosen, apart from defaultPage. One with a row but no case
// in the switches below needs a stream administrator and answers as an action.
constexpr row rows[] = {
    {"updinfo", mode::updinfo, false, false},
    {"kicksrc", mode::kicksrc, false, false},
    {"kickdst", mode::kickdst, true, false},
    {"viewban", mode::viewban, false, false},
    {"bandst", mode::bandst, true, false},
    {"banip", mode::banip, false, false},
    {"unbandst", mode::unbandst, false, false},
    {"viewrip", mode::viewrip, false, false},
    {"ripip", mode::ripip, false, false},
    {"unripdst", mode::unripdst, false, false},
    {"ripdst", mode::ripdst, true, false},
    {"resetxml", mode::resetxml, false, false},
    {"viewxml", mode::viewxml, false, false},
    {"viewjson", mode::viewjson, false, false},
    {"clearcache", mode::clearcache, false, false},
    {"reservelist", mode::reservelist, false, false},
    {"reload", mode::reload, false, false},
    {"viewlog", mode::viewlog, false, false},
    {"history", mode::history, false, false},
    {"art", mode::art, false, false},
    {"processing", mode::processing, false, false},
    {"manualauthhash", mode::manualauthhash, false, false},
    {"createauthhash", mode::createauthhash, false, true},
    {"updateauthhash", mode::updateauthhash, false, true},
    {"register", mode::registerKey, false, false},
    {"rotate", mode::rotate, false, false},
    {"startrelay", mode::startrelay, false, false},
    {"bandwidth", mode::bandwidth, false, false},
    {"ypstatus", mode::ypstatus, false, false},
    {"sources", mode::sources, false, false},
};

// Statistics pages a broadcasting tool reads; page 6 lists every stream's
// keys and relay addresses.
constexpr int lastSourcePage = 5;

}  // namespace

mode choose(const uniString::utf8& modeText, const uniString::utf8& modeValue, const std::string& method) {
    for (const row& r : rows) {
        if (modeText != r.text) continue;
        // An unmet condition passes the row over instead of refusing the request. No other row has
        // the same text, so "kickdst" without a value ends at the default page.
        if (r.needsValue && modeValue.empty()) continue;
        if (r.needsPost && method != "POST") continue;
        return r.m;
    }
    return mode::defaultPage;
}

// viewban is left out because it only shows the list.
bool isBanEdit(mode m) { return m == mode::bandst || m == mode::banip || m == mode::unbandst; }
bool isReservedEdit(mode m) { return m == mode::ripip || m == mode::unripdst || m == mode::ripdst; }

// The dispatcher refuses a caller whose level compares less than this result, so the order of the
// credentialLevel values matters.
credentialLevel levelNeeded(mode m, bool noSid, int page, bool serverWideList) {
    switch (m) {
        case mode::updinfo:
        case mode::art:
            return credentialLevel::source;
        case mode::viewxml:
        case mode::viewjson:
            // The page is judged as asked for, before effectivePage maps it: 5 needs a source,
            // while 6, 7 and -1 need the server administrator, although 7 and -1 are shown as page
            // 0.
            return page >= 0 && page <= lastSourcePage ? credentialLevel::source : credentialLevel::serverAdmin;
        case mode::clearcache:
        case mode::reservelist:
        case mode::reload:
        case mode::rotate:
        case mode::bandwidth:
        case mode::ypstatus:
        case mode::sources:
            return credentialLevel::serverAdmin;
        case mode::defaultPage:
            // Without a stream the dispatcher sends the summary page instead of a stream's own
            // page.
            return noSid ? credentialLevel::serverAdmin : credentialLevel::streamAdmin;
        default:
            // An edit to the server-wide list reaches beyond the one stream that a stream
            // administrator looks after.
            if ((isBanEdit(m) || isReservedEdit(m)) && serverWideList) return credentialLevel::serverAdmin;
            return credentialLevel::streamAdmin;
    }
}

crossSite::answer answerOf(mode m, const uniString::utf8& typeValue) {
    switch (m) {
        case mode::viewban:
        case mode::viewrip:
        case mode::viewlog:
        case mode::history:
        case mode::sources:
        case mode::defaultPage:
            return crossSite::answer::page;
        case mode::bandwidth:
            // The same exact words as in the dispatcher's bandwidth case; "JSON" gives the page in
            // both.
            return typeValue == "json" || typeValue == "xml" ? crossSite::answer::document : crossSite::answer::page;
        case mode::viewxml:
        case mode::viewjson:
        case mode::art:
        case mode::ypstatus:
            return crossSite::answer::document;
        default:
            return crossSite::answer::action;
    }
}

}  // namespace adminModes
