// The directory status rule and its two documents.
#include "admin/ypStatusDocument.h"

#include <gtest/gtest.h>

using uniString::utf8;

namespace {

// Twenty letters and digits, the form accepted as a valid key; the table varies its length and
// characters.
const char* const KEY = "abcdefghij0123456789";

// Several rows satisfy more than one rule, which pins their order: a private stream that is also
// listed is still reported as private, and a moved one without a source as moved.
TEST(ypStatus, FirstRuleThatHoldsDecides) {
    using k = ypStreamStatus;
    struct Case {
        const char* name;
        bool moved, source, isPublic;
        int listed;
        const char* key;
        // Decides among the rows with a valid key and no listing: 200 is still waiting, -1
        // unreachable, 505 maintenance, and 400 a plain error.
        int code;
        k::kind want;
    } cases[] = {
        {"moved beats no source", true, false, false, 0, "", 200, k::moved},
        {"no source", false, false, true, 1, KEY, 200, k::nosource},
        {"private even when listed", false, true, false, 1, KEY, 200, k::privateStream},
        {"listed", false, true, true, 1, KEY, 200, k::listed},
        {"valid key, no answer yet", false, true, true, 0, KEY, 200, k::waiting},
        {"valid key, directory unreachable", false, true, true, 0, KEY, -1, k::notFound},
        {"valid key, maintenance", false, true, true, 0, KEY, 505, k::maintenance},
        {"valid key, refused", false, true, true, 0, KEY, 400, k::error},
        {"key of 19", false, true, true, 0, "abcdefghij012345678", 200, k::invalidKey},
        {"key with a dash", false, true, true, 0, "abcdefghij012345678-", 200, k::invalidKey},
        {"no key", false, true, true, 0, "", 200, k::emptyKey},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ypStatusOf(c.moved, c.source, c.isPublic, c.listed, utf8(c.key), c.code), c.want) << c.name;
}

TEST(ypStatus, Documents) {
    std::vector<ypStreamStatus> rows(3);
    // The third value is written according to the status: as STNID for a listed stream, as CODE
    // for an error, and not at all for an empty key.
    rows[0] = {1, ypStreamStatus::listed, 42};
    rows[1] = {2, ypStreamStatus::error, -7};
    rows[2] = {5, ypStreamStatus::emptyKey, 0};
    EXPECT_EQ(ypStatusXMLBody(rows),
              utf8("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><DIROVIZIZIVIV>"
                   "<STREAM id=\"1\"><STATUS>PUBLIC</STATUS><STNID>42</STNID></STREAM>"
                   "<STREAM id=\"2\"><STATUS>ERROR</STATUS><CODE>-7</CODE></STREAM>"
                   "<STREAM id=\"5\"><STATUS>EMPTY_AUTHHASH</STATUS></STREAM></DIROVIZIZIVIV>"));
    EXPECT_EQ(ypStatusJSONBody(rows), utf8("{\"streams\":[{\"id\":1,\"status\":\"public\",\"stnid\":42},"
                                           "{\"id\":2,\"status\":\"error\",\"code\":-7},"
                                           "{\"id\":5,\"status\":\"empty_authhash\"}]}"));
    // Without rows the "streams" member is missing altogether, not an empty array.
    EXPECT_EQ(ypStatusJSONBody({}), utf8("{}"));
}

}  // namespace
