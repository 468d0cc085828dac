/*
 * Builds the administration statistics in two steps. takeSnapshot gathers from the options, the
 * stream and its listeners what one page needs; xml or json then writes the text from that
 * snapshot and the server's figures. The writers must get the page the snapshot was taken for,
 * since lists that belong to other pages are left empty in it. Both forms draw on the same item
 * and row builders, so their values agree even where the member names differ.
 */
#include "admin/adminStatsDocument.h"

#include "admin/songMetadataDocument.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/directoryTrust.h"
#include "http/statsDocument.h"
#include "server/streamData.h"
#include "server/tsrnFrame.h"

using uniString::utf8;
using statsDocument::item;
using statsDocument::items;

namespace adminStatsDocument {

namespace {

utf8 number(long long v) { return stringUtil::tos(v); }

// These three tests steer both takeSnapshot and xml, so what is gathered and what is written stay
// in step. json chooses through its own switch, which has to be changed along with them.
bool pageHasMainBlock(int page) { return page == 0 || page == 1; }
bool pageHasListeners(int page) { return page == 0 || page == 3; }
bool pageHasHistory(int page) { return page == 0 || page == 4; }

statsDocument::blockStyle adminStyle(bool songUrl, bool bitrateNumber) {
    statsDocument::blockStyle style;
    style.songUrl = songUrl;
    style.showSource = true;
    style.version = true;
    style.bitrateNumber = bitrateNumber;
    return style;
}

// Every member a numeric string: the JSON form keeps these as strings.
items listenerItems(const stats::clientData& c, time_t now, bool namesOnly) {
    items out = {{"HOSTNAME", c.hostName}};
    // The short form stops at the host name, in XML and JSON alike.
    if (namesOnly) return out;
    out.push_back({"USERAGENT", c.userAgent});
    // The time connected so far, not the moment of connecting: now 1000 and connectTime 940 give
    // "60".
    out.push_back({"CONNECTTIME", number(static_cast<long long>(now - c.connectTime))});
    out.push_back({"UID", stringUtil::tos(static_cast<unsigned long long>(c.uid))});
    out.push_back({"TYPE", number(c.clientType)});
    return out;
}

items songItems(const streamInfo::songHistoryEntry& e) {
    // Unlike CONNECTTIME this is the stored time itself, not an age.
    return {{"PLAYEDAT", number(static_cast<long long>(e.when))}, {"TITLE", e.title}};
}

// One configured stream as page 6 shows it, in the XML document's words.
// Only the server administrator reads it, so relay and backup URLs keep the
// user name and password that every other page and document leaves out.
struct configRow {
    size_t id;
    // An empty maxListeners or maxBitrate means that the server's limit applies; each writer puts
    // its own word in its place.
    utf8 authHash, path, relayUrl, backupUrl, maxListeners, maxBitrate, publicServer;
    bool allowRelay, publicRelay;
    bool keyWord;  // authHash is "EMPTY" or "INVALID", not a key
};

// Builds the rows for both page 6 writers, so the choice of streams and the rules for keys and
// limits are kept in one place.
std::vector<configRow> configRows(const adminStatsSnapshot& s, size_t maxUser) {
    std::vector<configRow> rows;
    for (const auto& [id, c] : s.configs) {
        // Moved streams are missing from the total too, because the writers count the rows and not
        // the configurations.
        if (s.movedStreams.count(id)) continue;
        configRow r{id, c.authHash, statsSnapshot::streamPath(id, c.urlPath, false), c.relayUrl.url, c.backupUrl.url,
                    "", "", c.publicServer, c.allowRelay, c.allowPublicRelay, false};
        // A key that is empty or fails the check is replaced by a word, so the malformed text
        // itself is not shown.
        if (c.authHash.empty() || !isValidAuthhash(c.authHash)) {
            r.authHash = c.authHash.empty() ? "EMPTY" : "INVALID";
            r.keyWord = true;
        }
        // A limit that is 0 or not below the server's does not count as the stream's own. With
        // maxUser 100, a limit of 50 is shown as "50", while 100 or 200 leaves the text empty.
        if (c.maxStreamUser != 0 && c.maxStreamUser < maxUser)
            r.maxListeners = stringUtil::tos(static_cast<unsigned long>(c.maxStreamUser));
        // Not compared with the server's maximum, unlike the listener limit: a higher bitrate is
        // shown as configured.
        if (c.maxStreamBitrate >= 1) r.maxBitrate = number(c.maxStreamBitrate);
        rows.push_back(r);
    }
    return rows;
}

utf8 flag(bool on) { return on ? "1" : "0"; }

void appendConfigsXML(utf8& out, const adminStatsSnapshot& s, const statsServerSnapshot& server) {
    const std::vector<configRow> rows = configRows(s, server.maxUser);
    out += "<STREAMCONFIGS>";
    statsDocument::appendXML(out, {{"REQUIRECONFIGS", flag(s.requireConfigs), true},
                                   {"SERVERMAXLISTENERS", number(static_cast<long long>(server.maxUser)), true},
                                   {"SERVERMAXBITRATE", number(s.maxBitrate), true},
                                   {"TOTALCONFIGS", number(static_cast<long long>(rows.size())), true}});
    for (const configRow& r : rows) {
        out += "<STREAMCONFIG id=\"" + number(static_cast<long long>(r.id)) + "\">";
        // For a limit the stream does not set, the value is the name of the server-wide element
        // written above, where the reader finds the number.
        statsDocument::appendXML(out, {
            {"STREAMAUTHHASH", r.authHash},
            {"STREAMPATH", r.path},
            {"STREAMRELAYURL", r.relayUrl},
            {"STREAMBACKUPURL", r.backupUrl},
            {"STREAMMAXLISTENERS", r.maxListeners.empty() ? utf8("SERVERMAXLISTENERS") : r.maxListeners},
            {"STREAMMAXBITRATE", r.maxBitrate.empty() ? utf8("SERVERMAXBITRATE") : r.maxBitrate},
            {"STREAMPUBLIC", r.publicServer},
            {"STREAMALLOWRELAY", flag(r.allowRelay), true},
            {"STREAMPUBLICRELAY", flag(r.publicRelay), true},
        });
        out += "</STREAMCONFIG>";
    }
    out += "</STREAMCONFIGS>";
}

// Writes the same rows as appendConfigsXML under shorter member names.
utf8 configsJSON(const adminStatsSnapshot& s, const statsServerSnapshot& server) {
    const std::vector<configRow> rows = configRows(s, server.maxUser);
    utf8 out = "{";
    statsDocument::appendJSONMembers(out, {{"REQUIRECONFIGS", flag(s.requireConfigs)},
                                           {"MAXLISTENERS", number(static_cast<long long>(server.maxUser))},
                                           {"MAXBITRATE", number(s.maxBitrate)},
                                           {"TOTAL", number(static_cast<long long>(rows.size()))}});
    // Without rows the "streams" member is left out altogether; a reader gets TOTAL 0 and no empty
    // array.
    if (!rows.empty()) {
        out += ",\"streams\":[";
        bool first = true;
        for (const configRow& r : rows) {
            if (!first) out += ",";
            first = false;
            // The words for a missing key or limit are lower case in this form. Only a key word is
            // lowered; a real key must keep its letters as they are.
            out += statsDocument::jsonObject({
                {"ID", number(static_cast<long long>(r.id)), true},
                {"AUTHHASH", r.keyWord ? utf8(stringUtil::toLower(r.authHash)) : r.authHash},
                {"PATH", r.path},
                {"RELAYURL", r.relayUrl},
                {"BACKUPURL", r.backupUrl},
                {"MAXLISTENERS", r.maxListeners.empty() ? utf8("maxlisteners") : r.maxListeners},
                {"MAXBITRATE", r.maxBitrate.empty() ? utf8("maxbitrate") : r.maxBitrate},
                {"PUBLIC", r.publicServer},
                {"ALLOWRELAY", flag(r.allowRelay)},
                {"PUBLICRELAY", flag(r.publicRelay)},
            });
        }
        out += "]";
    }
    out += "}";
    return out;
}

// Connection times are all reckoned from server.now, so the entries of one reply share one clock
// reading. No listeners give "[]".
utf8 listenersJSON(const adminStatsSnapshot& s, const statsServerSnapshot& server, bool namesOnly) {
    utf8 out = "[";
    for (size_t i = 0; i < s.listeners.size(); ++i) {
        if (i) out += ",";
        out += statsDocument::jsonObject(listenerItems(s.listeners[i], server.now, namesOnly));
    }
    out += "]";
    return out;
}

utf8 songsJSON(const adminStatsSnapshot& s) {
    utf8 out = "[";
    const auto& history = s.stream.info.songHistory;
    for (size_t i = 0; i < history.size(); ++i) {
        if (i) out += ",";
        out += statsDocument::jsonObject(songItems(history[i]));
    }
    out += "]";
    return out;
}

}  // namespace

// Applying it twice changes nothing, so takeSnapshot, xml and json each call it and accept the
// page as requested: 7 and -1 become 0, 6 stays 6.
int effectivePage(int page) { return page < 0 || page > 6 ? 0 : page; }

// Fills the parts the page uses and leaves the others at their defaults: movedStreams,
// requireConfigs and maxBitrate are set for page 6 only, metadata for page 5 only.
adminStatsSnapshot takeSnapshot(size_t streamId, int page, const utf8& logPrefix) {
    page = effectivePage(page);
    adminStatsSnapshot s;
    s.configs = gOptions.getStreamConfigs(true);
    s.stream = statsSnapshot::takeStream(streamId, s.configs, pageHasMainBlock(page));
    // A negative maxUsers must not reach the cast, which would turn -1 into the largest size_t.
    s.stream.streamLimit = s.stream.info.maxUsers > 0 ? static_cast<size_t>(s.stream.info.maxUsers) : 0;
    // The stream may have no configuration of its own; streamPath then gets an empty path.
    const auto own = s.configs.find(streamId);
    s.stream.streamPath = statsSnapshot::streamPath(streamId, own != s.configs.end() ? own->second.urlPath : utf8(), false);
    // The figures again with the list, from the same look.
    if (pageHasListeners(page)) s.stream.figures = stats::getListeners(streamId, s.listeners);

    if (page == 5 && s.stream.extra.sourceIsConnected) {
        // The source can leave after the snapshot saw it connected, so a null stream is expected
        // here and leaves the metadata empty.
        if (streamData* stream = streamData::accessStream(streamId)) {
            const std::vector<uint8_t> frames = stream->getCachedMetadata(newestStampPosition);
            // Pairs with accessStream, so no return may come between the two. The parsing below
            // works on the local frames and no longer needs the stream.
            streamData::streamClientLost("[ADMINCGI] ", stream);
            s.metadata = songMetadataDocument::parse(joinMultiPartMessage(frames.data(), frames.size()));
            if (!s.metadata.error.empty())
                gLogger.log(ZYN_logger::makeWarnMessage(logPrefix + "Song metadata left out: " + s.metadata.error));
        }
    }
    if (page == 6) {
        for (const auto& [id, unused] : s.configs)
            if (!gOptions.streammovedurl(id).empty()) s.movedStreams.insert(id);
        s.requireConfigs = gOptions.requirestreamconfigs();
        s.maxBitrate = gOptions.maxbitrate();
    }
    return s;
}

// Appends the blocks in a fixed order, each under its own page test. Page 2 meets none of them and
// gets an empty root element.
utf8 xml(const adminStatsSnapshot& s, const statsServerSnapshot& server, int page, bool namesOnly) {
    page = effectivePage(page);
    utf8 out = statsDocument::xmlDeclaration;
    out += "<DIROVIZIZIVIV>";
    if (pageHasMainBlock(page)) statsDocument::appendXML(out, statsDocument::mainBlock(s.stream, server, adminStyle(true, false)));
    if (pageHasListeners(page)) {
        out += "<LISTENERS>";
        for (const stats::clientData& c : s.listeners) {
            out += "<LISTENER>";
            statsDocument::appendXML(out, listenerItems(c, server.now, namesOnly));
            out += "</LISTENER>";
        }
        out += "</LISTENERS>";
    }
    if (pageHasHistory(page)) {
        out += "<SONGHISTORY>";
        for (const auto& e : s.stream.info.songHistory) {
            out += "<SONG>";
            statsDocument::appendXML(out, songItems(e));
            out += "</SONG>";
        }
        out += "</SONGHISTORY>";
    }
    if (page == 5) {
        // The element is written even when the snapshot holds no metadata.
        out += "<SONGMETADATA>" + songMetadataDocument::toXML(s.metadata.metadata) + "</SONGMETADATA>";
    }
    if (page == 6) appendConfigsXML(out, s, server);
    out += "</DIROVIZIZIVIV>";
    return out;
}

// Pages 3 to 6 return a document of their own, for 3 and 4 a bare array. Page 0 carries the same
// two arrays as members next to the main block.
utf8 json(const adminStatsSnapshot& s, const statsServerSnapshot& server, int page, bool namesOnly) {
    switch (effectivePage(page)) {
        case 3:
            return listenersJSON(s, server, namesOnly);
        case 4:
            return songsJSON(s);
        case 5:
            return songMetadataDocument::toJSON(s.metadata.metadata);
        case 6:
            return configsJSON(s, server);
        default:
            break;
    }
    utf8 out = "{";
    // The JSON form has no song URL member.
    statsDocument::appendJSONMembers(out, statsDocument::mainBlock(s.stream, server, adminStyle(false, false)));
    // The leading commas rely on the main block having written at least one member before them.
    if (effectivePage(page) == 0)
        out += ",\"listeners\":" + listenersJSON(s, server, namesOnly) + ",\"songs\":" + songsJSON(s);
    out += "}";
    return out;
}

}  // namespace adminStatsDocument
