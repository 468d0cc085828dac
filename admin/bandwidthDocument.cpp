// The traffic counters as XML and JSON: one tree of values, two spellings.

#include <ctime>

#include "admin/protocol_admincgi.h"
#include "base/jsonp.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "server/bandwidth.h"
#include "server/serverStartup.h"

using result_t = runnable::timeSliceResult;
using uniString::utf8;

namespace {

// One value of the document. The negative counter is what readValues tests to choose the running
// time, so a real bandwidth type must not be negative.
struct leaf {
    const char* name;  // the XML element; the JSON key is its lower case
    int counter;       // a bandwidth type, or -1 for the running time
};

// A set of leaves written inside an element or object of its own. With a null name the writers
// leave out the opening and closing parts, and the leaves join the root.
struct group {
    const char* name;  // nullptr: the leaves stand at the top level
    std::vector<leaf> leaves;
};

// The document's layout, in its order.
const std::vector<group>& layout() {
    using namespace bandwidth;
    // Both writers and readValues walk this one table, so a new counter is added here alone and
    // appears in both documents. The name TOTAL may repeat because each use sits in a different
    // group, but names within one group must differ or the JSON object would hold duplicate keys.
    static const std::vector<group> g = {
        {nullptr, {{"TOTAL", TOTAL}, {"SENT", ALL_SENT}, {"RECV", ALL_RECV}, {"TIME", -1}}},
        {"CLIENTSENT", {{"TOTAL", CLIENT_SENT_TOTAL}, {"V2", CLIENT_V2_SENT}, {"V1", CLIENT_V1_SENT}}},
        {"SOURCERECV", {{"TOTAL", SOURCE_RECV_TOTAL}, {"V2", SOURCE_V2_RECV}, {"V1", SOURCE_V1_RECV}}},
        {"SOURCESENT", {{"TOTAL", SOURCE_SENT_TOTAL}, {"V2", SOURCE_V2_SENT}, {"V1", SOURCE_V1_SENT}}},
        {"RELAYRECV",
         {{"TOTAL", RELAY_RECV_TOTAL}, {"MISC", RELAY_MISC_RECV}, {"V2", RELAY_V2_RECV}, {"V1", RELAY_V1_RECV}}},
        {"WEBPAGES", {{"TOTAL", WEB_TOTAL}, {"PUBLIC", WEB_PUBLIC}, {"PRIVATE", WEB_PRIVATE}}},
        {"OTHER",
         {{"TOTAL", OTHER_TOTAL}, {"FLASH", FLASH_POLICY_SENT}, {"RELAYSENTV2", RELAY_V2_SENT}, {"YPSENT", YP_SENT},
          {"YPRECV", YP_RECV}}},
    };
    return g;
}

// Every value read once, so both documents of one moment agree.
std::vector<std::vector<std::string>> readValues() {
    // Whole seconds since gStartTime, worked out before the loop.
    const long long running = static_cast<long long>(::time(nullptr) - gStartTime);
    std::vector<std::vector<std::string>> values;
    for (const group& g : layout()) {
        // One row is added for each group, even before its leaves are read, so values[gi][li]
        // belongs to layout()[gi].leaves[li]. The writers index both by the same pair and rely on
        // this match.
        values.emplace_back();
        for (const leaf& l : g.leaves)
            values.back().push_back(l.counter < 0 ? std::to_string(running)
                                                  : std::to_string(bandwidth::get(l.counter)));
    }
    return values;
}

std::string lower(const char* name) { return stringUtil::toLower(std::string(name)); }

}  // namespace

// Walks the layout and the values side by side. The values are decimal numbers and the names are
// constants from the table, so nothing needs escaping.
uniString::utf8 bandwidthXMLBody() {
    const auto values = readValues();
    std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><DIROVIZIZIVIV>";
    for (size_t gi = 0; gi < layout().size(); ++gi) {
        const group& g = layout()[gi];
        if (g.name) b += std::string("<") + g.name + ">";
        for (size_t li = 0; li < g.leaves.size(); ++li)
            b += std::string("<") + g.leaves[li].name + ">" + values[gi][li] + "</" + g.leaves[li].name + ">";
        if (g.name) b += std::string("</") + g.name + ">";
    }
    b += "</DIROVIZIZIVIV>";
    return utf8(b);
}

// Same walk as the XML body, with lower-case keys and unquoted numbers. A group CLIENTSENT with
// the values 5, 3 and 2 becomes "clientsent":{"total":5,"v2":3,"v1":2}.
uniString::utf8 bandwidthJSONBody() {
    const auto values = readValues();
    std::string b = "{";
    for (size_t gi = 0; gi < layout().size(); ++gi) {
        const group& g = layout()[gi];
        // The comma goes before each group except the first, which leaves none at the end, where
        // JSON does not allow one. The leaves below follow the same rule, restarting at li = 0 in
        // each group.
        if (gi) b += ",";
        if (g.name) b += "\"" + lower(g.name) + "\":{";
        for (size_t li = 0; li < g.leaves.size(); ++li) {
            if (li) b += ",";
            b += "\"" + lower(g.leaves[li].name) + "\":" + values[gi][li];
        }
        if (g.name) b += "}";
    }
    b += "}";
    return utf8(b);
}

void protocol_admincgi::sendBandwidthXML(result_t& result) {
    sendMessageAndClose(httpReply("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n", bandwidthXMLBody(), clientAcceptsGzip()),
                        result);
}

void protocol_admincgi::sendBandwidthJSON(const utf8& callback, result_t& result) {
    sendMessageAndClose(httpReply("HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n",
                                  jsonpWrap(callback, bandwidthJSONBody()), clientAcceptsGzip()),
                        result);
}
