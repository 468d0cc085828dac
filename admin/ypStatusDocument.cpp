/*
 * Reports where each stream stands with the directory service, as XML or JSON. A request handler
 * takes a fresh set of rows, one per stream, has a body writer turn them into text and sends that
 * as the reply. The decision about a stream is made once, while its row is built, so both formats
 * agree and differ only in wording and layout. The writers read nothing but the rows.
 */
#include "admin/ypStatusDocument.h"

#include <set>

#include "admin/protocol_admincgi.h"
#include "base/jsonp.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "server/streamData.h"

using result_t = runnable::timeSliceResult;
using uniString::utf8;

namespace {

// The table is indexed by the enum's value, so its rows must keep the enum's order: listed is 3
// and picks "PUBLIC" and "public". A new kind needs its row at the same position.
struct statusWords {
    const char* xml;
    const char* json;
};

// By ypStreamStatus::kind.
const statusWords words[] = {
    {"MOVED", "moved"},
    {"NOSOURCE", "nosource"},
    {"PRIVATE", "private"},
    {"PUBLIC", "public"},
    {"WAITING", "waiting"},
    {"YP_NOT_FOUND", "yp_not_found"},
    {"YP_MAINTENANCE", "yp_maintenance"},
    {"ERROR", "error"},
    {"INVALID_AUTHHASH", "invalid_authhash"},
    {"EMPTY_AUTHHASH", "empty_authhash"},
};

utf8 dec(long long n) { return utf8(stringUtil::tos(n)); }

}  // namespace

// The order of the tests is the rule. A connected public stream with ypStatus 0, a valid authhash
// and code 505 is under maintenance, but with a moved URL it is reported as moved whatever the
// rest says. The code matters only when the stream is not listed and its authhash is valid.
ypStreamStatus::kind ypStatusOf(bool moved, bool sourceConnected, bool isPublic, int ypStatus, const utf8& authhash,
                                int code) {
    if (moved) return ypStreamStatus::moved;
    if (!sourceConnected) return ypStreamStatus::nosource;
    if (!isPublic) return ypStreamStatus::privateStream;
    if (ypStatus == 1) return ypStreamStatus::listed;
    if (isValidAuthhash(authhash)) {
        if (code == 200) return ypStreamStatus::waiting;
        if (code == -1) return ypStreamStatus::notFound;
        if (code == 505) return ypStreamStatus::maintenance;
        return ypStreamStatus::error;
    }
    // Reached only with an authhash that failed the test, so what remains is to tell a missing one
    // from a malformed one.
    return authhash.empty() ? ypStreamStatus::emptyKey : ypStreamStatus::invalidKey;
}

std::vector<ypStreamStatus> takeYPStatus() {
    // The set merges running and configured streams and sorts them: 3 and 1 running with 1 and 2
    // configured give 1, 2, 3, each once.
    std::set<size_t> ids;
    for (const auto& [id, unused] : streamData::getStreamIDs()) ids.insert(id);
    for (const auto& [id, unused] : gOptions.getStreamConfigs(true))
        if (id != 0) ids.insert(id);
    std::vector<ypStreamStatus> rows;
    for (const size_t id : ids) {
        streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(id, info, extra);
        ypStreamStatus row;
        row.streamId = id;
        row.status = ypStatusOf(!gOptions.streammovedurl(id).empty(), extra.sourceIsConnected, info.isPublic,
                                extra.ypStatus, info.authHash, extra.ypErrorCode);
        // The value's meaning depends on the status, so a reader must check the status first; for
        // the other kinds it stays 0.
        if (row.status == ypStreamStatus::listed) row.value = streamData::getYPStationID(id);
        if (row.status == ypStreamStatus::error) row.value = extra.ypErrorCode;
        rows.push_back(row);
    }
    return rows;
}

utf8 ypStatusXMLBody(const std::vector<ypStreamStatus>& rows) {
    utf8 out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><DIROVIZIZIVIV>";
    for (const ypStreamStatus& r : rows) {
        // Nothing here needs escaping, as only numbers and words from the fixed table are written.
        out += "<STREAM id=\"" + dec(static_cast<long long>(r.streamId)) + "\"><STATUS>" + words[r.status].xml +
               "</STATUS>";
        if (r.status == ypStreamStatus::listed) out += "<STNID>" + dec(r.value) + "</STNID>";
        if (r.status == ypStreamStatus::error) out += "<CODE>" + dec(r.value) + "</CODE>";
        out += "</STREAM>";
    }
    return out + "</DIROVIZIZIVIV>";
}

utf8 ypStatusJSONBody(const std::vector<ypStreamStatus>& rows) {
    utf8 out = "{";
    // With no rows the result is "{}", without a streams member, so a client must not expect an
    // empty array.
    if (!rows.empty()) {
        out += "\"streams\":[";
        bool first = true;
        for (const ypStreamStatus& r : rows) {
            if (!first) out += ",";
            first = false;
            // Stream 1 listed as station 42 gives {"id":1,"status":"public","stnid":42}.
            out += "{\"id\":" + dec(static_cast<long long>(r.streamId)) + ",\"status\":\"" + words[r.status].json +
                   "\"";
            if (r.status == ypStreamStatus::listed) out += ",\"stnid\":" + dec(r.value);
            if (r.status == ypStreamStatus::error) out += ",\"code\":" + dec(r.value);
            out += "}";
        }
        out += "]";
    }
    return out + "}";
}

void protocol_admincgi::sendYPStatusXML(result_t& result) {
    sendMessageAndClose(httpReply("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n", ypStatusXMLBody(takeYPStatus()),
                                  clientAcceptsGzip()),
                        result);
}

void protocol_admincgi::sendYPStatusJSON(const utf8& callback, result_t& result) {
    // The callback is wrapped round the body first, so httpReply is handed the final text.
    sendMessageAndClose(httpReply("HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n",
                                  jsonpWrap(callback, ypStatusJSONBody(takeYPStatus())), clientAcceptsGzip()),
                        result);
}
