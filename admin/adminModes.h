#pragma once
// Which mode an administration request runs and what it takes to run it:
// pure decisions over the request's mode text, so the dispatcher and its
// tests read the same table.

#include <string>

#include "base/uniString.h"
#include "config/credentialLevel.h"
#include "http/crossSite.h"

namespace adminModes {

// In the order the dispatcher tests them.
enum class mode {
    updinfo,
    kicksrc,
    kickdst,
    viewban,
    bandst,
    banip,
    unbandst,
    viewrip,
    ripip,
    unripdst,
    ripdst,
    resetxml,
    viewxml,
    viewjson,
    clearcache,
    reservelist,
    reload,
    viewlog,
    history,
    art,
    processing,
    manualauthhash,
    createauthhash,
    updateauthhash,
    registerKey,
    rotate,
    startrelay,
    bandwidth,
    ypstatus,
    sources,
    defaultPage,  // the summary page, or the stream page when a stream is named
};

// The row that runs: modeText compared byte for byte; modeValue is the query
// value named like the mode, which some rows need non-empty; the key
// forwarding rows need a POST. Anything else is the default page.
mode choose(const uniString::utf8& modeText, const uniString::utf8& modeValue, const std::string& method);

// The least level that may run the row for the resolved stream. page is the
// statistics page asked for; serverWideList tells that a list edit would land
// in the server-wide list because the stream keeps none of its own.
credentialLevel levelNeeded(mode m, bool noSid, int page, bool serverWideList);

// What a row answers with, for the rule on a browser's cached login: the
// documents are the statistics, status and artwork (and their JSON-P forms).
// typeValue is the query value "type", which turns the bandwidth page into
// its documents.
crossSite::answer answerOf(mode m, const uniString::utf8& typeValue);

// The ban rows edit the ban list, the reserved rows the reserved list.
bool isBanEdit(mode m);
bool isReservedEdit(mode m);

}  // namespace adminModes
