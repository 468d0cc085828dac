/*
 * Writes stream statistics by first collecting values in an ordered list of items and then
 * printing that list as XML or JSON. mainBlock decides which values a stream shows, while the two
 * list writers handle only syntax and escaping, so both formats of a single stream carry the same
 * values in the same order. The documents for all streams put a summary in front and add one block
 * for each listed stream. Everything comes from the snapshots passed in, and nothing is kept
 * between calls.
 */
#include "http/statsDocument.h"

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"

using uniString::utf8;

namespace statsDocument {

const char xmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

namespace {

constexpr const char* versionSuffix = " (posix(linux x86))";

// Numbers become text at once, so an item needs only one value type and its number flag records
// that no quoting or escaping is due.
utf8 number(long long v) { return stringUtil::tos(v); }

}  // namespace

void appendXML(utf8& out, const items& list) {
    for (const item& i : list) {
        out += "<";
        out += i.element;
        out += ">";
        // Text such as a song title may contain characters that are markup in XML and must be
        // escaped; a formatted number cannot. Element names are written as they are, so they have
        // to be valid XML names.
        out += i.number ? i.value : escapeXML(i.value);
        out += "</";
        out += i.element;
        out += ">";
    }
}

utf8 jsonString(const utf8& text) { return "\"" + escapeJSONString(text) + "\""; }

// Writes no comma before the first member, so a caller that has already put members into out must
// add one. An empty list adds nothing, which makes jsonObject return an empty object.
void appendJSONMembers(utf8& out, const items& list) {
    bool first = true;
    for (const item& i : list) {
        if (!first) out += ",";
        first = false;
        out += "\"";
        // One constant serves both formats: STREAMHITS in XML becomes "streamhits" in JSON.
        out += stringUtil::toLower(std::string(i.element));
        out += "\":";
        out += i.number ? i.value : jsonString(i.value);
    }
}

utf8 jsonObject(const items& list) {
    utf8 out = "{";
    appendJSONMembers(out, list);
    out += "}";
    return out;
}

// With a maxUser of 200, a stream limit of 50 gives 50, while 0 or 300 gives 200. A stream can
// lower the server's limit but not raise it.
size_t listenerLimit(size_t streamLimit, size_t maxUser) {
    return streamLimit != 0 && streamLimit < maxUser ? streamLimit : maxUser;
}

// A relay or backup URL is shown without the user name and password it
// logs in with.
utf8 sourceText(const statsStreamSnapshot& s) {
    // The backup is tested first because a stream with a relay URL may be running on its backup,
    // and the text should name what feeds it now.
    if (s.extra.backupSourceActive) return urlUtils::withoutUserInfo(s.info.backupUrl);
    if (s.extra.hasRelayUrl) return urlUtils::withoutUserInfo(s.info.relayUrl);
    if (s.sourceHostName.empty()) return s.info.sourceAddress;
    return s.sourceHostName + " (" + s.info.sourceAddress + ")";
}

// The order of insertion is the order in the document. Optional values are left out entirely, so a
// reader must not expect an empty element for them.
items mainBlock(const statsStreamSnapshot& s, const statsServerSnapshot& server, const blockStyle& style) {
    const streamInfo& info = s.info;
    const bool connected = s.extra.sourceIsConnected;
    // These nine items are present in every block, even when a text is empty. Items without a
    // third value keep number false and become JSON strings.
    items out = {
        {"CURRENTLISTENERS", number(s.figures.listeners), true},
        {"PEAKLISTENERS", number(s.figures.peak), true},
        {"MAXLISTENERS", number(static_cast<long long>(listenerLimit(s.streamLimit, server.maxUser))), true},
        {"UNIQUELISTENERS", number(s.figures.unique), true},
        {"AVERAGETIME", number(s.figures.averageTime), true},
        {"SERVERGENRE", info.genre},
        {"SERVERURL", info.url},
        {"SERVERTITLE", info.name},
        {"SONGTITLE", info.currentTitle},
    };
    // A v1 source that sends no IRC, ICQ or XMV header leaves "N/A", "0" and
    // "N/A": those mean "none" and only they, exactly.
    if (!info.comingSoon.empty()) out.push_back({"NEXTTITLE", info.comingSoon});
    if (!info.irc.empty() && info.irc != "N/A") out.push_back({"IRC", info.irc});
    // The comparison is exact: "0" is dropped, but "00" would be shown.
    if (!info.icq.empty() && info.icq != "0") out.push_back({"ICQ", info.icq});
    if (!info.xmv.empty() && info.xmv != "N/A") out.push_back({"XMV", info.xmv});
    if (!info.dj.empty()) out.push_back({"DJ", info.dj});
    if (style.songUrl && !info.currentUrl.empty()) out.push_back({"SONGURL", info.currentUrl});
    out.push_back({"STREAMHITS", number(s.figures.hits), true});
    out.push_back({"STREAMSTATUS", connected ? "1" : "0", true});
    out.push_back({"BACKUPSTATUS", s.extra.backupSourceActive ? "1" : "0", true});
    // The source is shown only if the style permits it and one is connected. The configured backup
    // is then listed as well, even while it is not the active one.
    if (style.showSource && connected) {
        out.push_back({"STREAMSOURCE", sourceText(s)});
        if (!info.backupUrl.empty()) out.push_back({"STREAMBACKUP", urlUtils::withoutUserInfo(info.backupUrl)});
    }
    out.push_back({"STREAMPATH", s.streamPath});
    // Uptime is the difference between two times: connected at 1000 and asked at 4600 gives 3600.
    // Without a source there is no start to count from, so the item is absent.
    if (connected) out.push_back({"STREAMUPTIME", number(static_cast<long long>(server.now - s.connectTime)), true});
    // The flag changes only the JSON form, 128 or "128"; the XML is the same either way.
    out.push_back({"BITRATE", number(info.bitrate), style.bitrateNumber});
    out.push_back({"CONTENT", info.contentType});
    if (style.version) out.push_back({"VERSION", server.version + versionSuffix});
    return out;
}

// ---- the public documents ----

namespace {

// songUrl is not a parameter and keeps its default of true, so the public documents show SONGURL
// whenever the stream has one.
blockStyle publicStyle(bool showSource, bool version, bool bitrateNumber) {
    blockStyle style;
    style.showSource = showSource;
    style.version = version;
    style.bitrateNumber = bitrateNumber;
    return style;
}

// averageTimeSum adds up the streams' averages and is not an average until summary divides it.
struct allStreamsTotals {
    int total = 0;
    long long listeners = 0, peak = 0, averageTimeSum = 0;
};

allStreamsTotals totalsOf(const statsAllStreamsSnapshot& all) {
    allStreamsTotals t;
    for (const statsStreamSnapshot& s : all.streams) {
        // The loops that write the stream blocks skip by the same test, so TOTALSTREAMS equals the
        // number of blocks in the document.
        if (!s.listed()) continue;
        ++t.total;
        t.listeners += s.figures.listeners;
        t.peak += s.figures.peak;
        t.averageTimeSum += s.figures.averageTime;
    }
    return t;
}

// For example, three listed streams with averages 100, 200 and 60, two of them active, give 360 /
// 2 = 180. The division drops any fraction, and no active stream gives 0 instead of a division by
// zero. Unique listeners come ready from the snapshot, since adding the streams' figures could
// count one listener twice.
items summary(const statsAllStreamsSnapshot& all, const statsServerSnapshot& server) {
    const allStreamsTotals t = totalsOf(all);
    // Every listed stream's average enters the sum, but only streams with a
    // source divide it.
    const long long average = all.activeStreams > 0 ? t.averageTimeSum / all.activeStreams : 0;
    return {
        {"TOTALSTREAMS", number(t.total), true},
        {"ACTIVESTREAMS", number(all.activeStreams), true},
        {"CURRENTLISTENERS", number(t.listeners), true},
        {"PEAKLISTENERS", number(t.peak), true},
        {"MAXLISTENERS", number(static_cast<long long>(server.maxUser)), true},
        {"UNIQUELISTENERS", number(all.uniqueListeners), true},
        {"AVERAGETIME", number(average), true},
        {"VERSION", server.version + versionSuffix},
    };
}

}  // namespace

utf8 streamXML(const statsStreamSnapshot& s, const statsServerSnapshot& server, bool showSource) {
    utf8 out = xmlDeclaration;
    out += "<DIROVIZIZIVIV>";
    appendXML(out, mainBlock(s, server, publicStyle(showSource, true, false)));
    out += "</DIROVIZIZIVIV>";
    return out;
}

// Uses the same style as streamXML, so "bitrate" is a quoted string here, whereas allStreamsJSON
// writes it as a bare number.
utf8 streamJSON(const statsStreamSnapshot& s, const statsServerSnapshot& server, bool showSource) {
    return jsonObject(mainBlock(s, server, publicStyle(showSource, true, false)));
}

utf8 allStreamsXML(const statsAllStreamsSnapshot& all, const statsServerSnapshot& server, bool showSource) {
    utf8 out = xmlDeclaration;
    out += "<DIROVIZIZIVIV><STREAMSTATS>";
    appendXML(out, summary(all, server));
    for (const statsStreamSnapshot& s : all.streams) {
        if (!s.listed()) continue;
        out += "<STREAM id=\"" + number(static_cast<long long>(s.streamId)) + "\">";
        // The version is switched off for the blocks because the summary already carries it once
        // for the whole server.
        appendXML(out, mainBlock(s, server, publicStyle(showSource, false, false)));
        out += "</STREAM>";
    }
    out += "</STREAMSTATS></DIROVIZIZIVIV>";
    return out;
}

utf8 allStreamsJSON(const statsAllStreamsSnapshot& all, const statsServerSnapshot& server, bool showSource) {
    utf8 out = "{";
    appendJSONMembers(out, summary(all, server));
    bool first = true;
    for (const statsStreamSnapshot& s : all.streams) {
        if (!s.listed()) continue;
        // The first listed stream opens the array, so with none listed there is no "streams" key
        // at all. The leading comma is right because the summary always writes members before it.
        out += first ? ",\"streams\":[" : ",";
        first = false;
        items block = mainBlock(s, server, publicStyle(showSource, false, true));
        // The id is an attribute in the XML form; JSON has none, so it becomes the first member of
        // the block.
        block.insert(block.begin(), {"ID", number(static_cast<long long>(s.streamId)), true});
        out += jsonObject(block);
    }
    // If first is still true the array was never opened, and a closing bracket would break the
    // document.
    if (!first) out += "]";
    out += "}";
    return out;
}

// ---- replies ----

utf8 replyHead(const char* contentType) { return utf8("HTTP/1.1 200 OK\r\nContent-Type:") + contentType + "\r\n"; }

}  // namespace statsDocument
