// The directory client's records: listing states after each kind of reply
// and failure, status kept per listing, key action results that always
// resolve, and the metadata a document may carry. The client is not run on
// a network thread: replies and failures are handed to it directly.
#include "directory/yp2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "support/logCapture.h"

using uniString::utf8;

namespace {

// Twenty characters long, which add takes as well formed, while "short" is turned away. The key
// update tests also put it in their replies, where it has to match the key the listing was added
// with.
const char* const KEY = "abcdefghij0123456789";

// The using declarations make the two handlers public here, so a test can play the network: it
// decides which reply or failure arrives, and in what order, on its own thread.
class testYP2 : public yp2 {
public:
    using yp2::gotFailure;
    using yp2::gotResponse;
};

// Ends inside an open resp element, so whatever is appended must bring its own closing
// "</resp></yp>" to be well-formed XML.
const std::string ypHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><resp>";
// An accepted add without a status element. Later checks rest on its values: updatefreq 60 comes
// back from update, stnid 99 from getStnID, and N is the listing's first name. It is built from
// ypHead, which must stay defined above it.
const std::string addOK = ypHead +
                          "<updatefreq>60</updatefreq><station><name>N</name><genre>G</genre></station>"
                          "<id>17</id><stnid>99</stnid></resp></yp>";

// The HTTP status is fixed at 200, so how a case ends depends on the document in the body alone.
webClient::responseRecord reply(const std::string& body) {
    webClient::responseRecord r;
    r.statusCode = 200;
    r.body.assign(body.begin(), body.end());
    return r;
}

// owner: the stream a key action was started for.
webClient::requestRecord request(int cmd, unsigned key, size_t owner = 1) {
    // Only the fields that tie a reply to its listing or key action are filled in. A test of
    // failures sets lastStatusCode or givenUp itself afterwards.
    webClient::requestRecord r;
    r.cmd = cmd;
    r.key = key;
    r.owner = owner;
    return r;
}

// The static yp2 calls in the tests act through the one client held here; without an instance they
// do nothing, as the yp2Entry test shows.
class yp2Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The options are set before the client is made, and TearDown destroys the client before
        // clearing them, so it does not outlive its settings.
        gOptions.setOption("ypaddr", "127.0.0.1");
        gOptions.setOption("yp2debug", "0");
        client = std::make_unique<testYP2>();
    }
    void TearDown() override {
        client.reset();
        gOptions.clearAll();
    }

    // A first argument of 0 asks for a new listing, and the key it gets is returned. The add is
    // only queued: the listing stays in state 1 until the test hands over a reply.
    unsigned addStream(size_t sid, const char* key = KEY) {
        const auto [k, queued] = yp2::add(0, key, sid, 128, urlParts(), 32, "audio/mpeg", "", "", "", 0);
        EXPECT_TRUE(queued);
        return k;
    }
    // The states the tests meet are 0 no listing, 1 add waiting for its reply, 2 listed, 3 add
    // refused, 4 removal under way and 5 update failed. A flag of 0 means nothing went wrong; 1
    // goes with a refusal by error element or a lost request, 2 with a failed update.
    int state(unsigned key, int& flag, int& code) {
        yp2::ypInfo info;
        return yp2::getListingDetails(key, info, flag, code);
    }

    std::unique_ptr<testYP2> client;
};

// A plain TEST, because the fixture would create the very instance whose absence is tested.
TEST(yp2Entry, WithoutAnInstanceNothingHappens) {
    // Neither 7 is a value the call would report, so finding both unchanged shows that the outputs
    // were not written at all.
    int flag = 7, code = 7;
    yp2::ypInfo info;
    EXPECT_EQ(yp2::getListingDetails(1, info, flag, code), 0);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(yp2::add(0, KEY, 1, 128, urlParts(), 32, "", "", "", "", 0), (std::pair<unsigned, bool>{0, false}));
    yp2::authHashActionResult r;
    EXPECT_FALSE(yp2::getAuthHashActionResult(1, "1", r, false));
    EXPECT_EQ(yp2::requestQueueSize(), 0);
}

TEST_F(yp2Test, MissingOrMalformedKeyIsReportedOncePerRun) {
    logCapture log;
    EXPECT_EQ(yp2::add(0, "", 1, 0, urlParts(), 32, "", "", "", "", 0).first, 0u);
    EXPECT_EQ(yp2::add(0, "short", 2, 0, urlParts(), 32, "", "", "", "", 0).first, 0u);
    // A well-formed key ends the run of bad ones and arms the report again. Without this call the
    // empty key of stream 4 would go unlogged, just as the malformed one of stream 2 does.
    addStream(3);
    EXPECT_EQ(yp2::add(0, "", 4, 0, urlParts(), 32, "", "", "", "", 2).first, 0u);
    log.flush();
    EXPECT_EQ(log.count('E', "[YP] No authhash specified for stream #1. Aborting"), 1u);
    // Matches on the stream number alone, so a report in any wording would fail the check.
    EXPECT_EQ(log.count('E', "stream #2"), 0u);
    EXPECT_EQ(log.count('E', "[YP] Manual authhash creation for stream #4 is required. Aborting"), 1u);
}

TEST_F(yp2Test, AddRepliesSetTheListingState) {
    struct Case {
        const char* name;
        std::string body;
        // The code is not simply the number in the reply: a status of 404 is logged as 404 but
        // stored as 400, while the 505 of an error element is stored as it is and also sets the
        // flag to 1.
        int state, flag, code;
        const char* line;  // an ERROR line expected, or null
    } cases[] = {
        {"success", ypHead + "<status><statuscode>200</statuscode></status>" + addOK.substr(ypHead.size()), 2, 0,
         200, nullptr},
        {"no status element counts as success", addOK, 2, 0, 200, nullptr},
        {"status 404", ypHead + "<status><statuscode>404</statuscode><statustext>Not Found</statustext></status>"
                                "</resp></yp>",
         3, 0, 400, "code=404 text=Not Found"},
        {"error 505", ypHead + "<error><code>505</code><message>M</message></error></resp></yp>", 3, 1, 505,
         "connection attempt ignored. YP2 error code is 505 [M]"},
        {"no stnid", ypHead + "<updatefreq>60</updatefreq><station><name>N</name><genre>G</genre></station>"
                              "<id>17</id></resp></yp>",
         3, 0, 400, "connection attempt failed. YP2 error code is 400 []"},
        {"not XML", "<yp><resp>", 3, 0, 400, "connection attempt failed"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count of one line from including what earlier
        // cases logged.
        logCapture log;
        const unsigned key = addStream(1);
        client->gotResponse(request(yp2::ADD, key), reply(c.body));
        // Values that no case expects, so a call that left the outputs alone would be noticed.
        int flag = -9, code = -9;
        EXPECT_EQ(state(key, flag, code), c.state) << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        log.flush();
        if (c.line) {
            EXPECT_EQ(log.count('E', c.line), 1u) << c.name;
        }
        if (c.state == 2) {
            EXPECT_EQ(yp2::getStnID(key), 99) << c.name;
        }
        yp2::remove(key, KEY, urlParts());
    }
}

// Takes one listing through each outcome, accepted, refused and lost in transport, and reads them
// only after all three, so a status shared between listings would show up as the last one written.
TEST_F(yp2Test, OneListingsRefusalNeverShowsOnAnother) {
    const unsigned a = addStream(1), b = addStream(2), c = addStream(3);
    client->gotResponse(request(yp2::ADD, a), reply(addOK));
    client->gotResponse(request(yp2::ADD, b), reply(ypHead + "<error><code>505</code></error></resp></yp>"));
    // A named record, since gotFailure takes its request by non-const reference and cannot be
    // given a temporary.
    webClient::requestRecord lost = request(yp2::ADD, c);
    client->gotFailure(lost);
    int flag, code;
    EXPECT_EQ(state(a, flag, code), 2);
    EXPECT_EQ(std::make_pair(flag, code), std::make_pair(0, 200));
    EXPECT_EQ(state(b, flag, code), 3);
    EXPECT_EQ(std::make_pair(flag, code), std::make_pair(1, 505));
    // A lost request is no refusal: the add stays pending in state 1, and only the flag and the
    // code of -1 tell of the failure.
    EXPECT_EQ(state(c, flag, code), 1);
    EXPECT_EQ(std::make_pair(flag, code), std::make_pair(1, -1));
    // A key without a listing reads as nothing gone wrong.
    EXPECT_EQ(state(999, flag, code), 0);
    // With a client present an unknown key does overwrite the outputs, here the 1 and -1 left by
    // listing c; without a client they stay untouched.
    EXPECT_EQ(std::make_pair(flag, code), std::make_pair(0, 200));
    // A reply ends the transport failure; the code stays until a listing reply sets it.
    client->gotResponse(request(yp2::ADD, c), reply(addOK));
    EXPECT_EQ(state(c, flag, code), 2);
    EXPECT_EQ(std::make_pair(flag, code), std::make_pair(0, 200));
}

TEST_F(yp2Test, UpdateFailuresListTheStreamAgain) {
    struct Case {
        const char* name;
        std::string body;
        // A 400 whose text ends in "missing" still moves the listing to state 5 with flag 2, but
        // the code reads 200 and no error is logged. The other two cases give 400 and one error
        // line each.
        int code;
        size_t errorLines;
    } cases[] = {
        {"updatefreq missing", ypHead + "<status><statuscode>200</statuscode></status></resp></yp>", 400, 1},
        {"status 400 with a missing text", ypHead + "<status><statuscode>400</statuscode><statustext>x missing"
                                                    "</statustext></status></resp></yp>",
         200, 0},
        {"not XML", "nonsense", 400, 1},
    };
    for (const auto& c : cases) {
        logCapture log;
        const unsigned key = addStream(1);
        // The listing has to be accepted first; while its add is pending, update sends the stored
        // add again instead of an update.
        client->gotResponse(request(yp2::ADD, key), reply(addOK));
        EXPECT_TRUE(yp2::update(key, KEY, 1, 2, 3, 4, urlParts(), "", "").second) << c.name;
        client->gotResponse(request(yp2::UPDATE, key), reply(c.body));
        int flag, code;
        EXPECT_EQ(state(key, flag, code), 5) << c.name;
        EXPECT_EQ(flag, 2) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        log.flush();
        // Counts every error line with the client's tag, so the add and the update request must
        // also have logged none.
        EXPECT_EQ(log.count('E', "[YP]"), c.errorLines) << c.name;
        yp2::remove(key, KEY, urlParts());
    }
}

TEST_F(yp2Test, RemoveReplyEndsTheListingWhateverItSays) {
    for (const std::string& body : {std::string("not xml"), ypHead + "<status><statuscode>500</statuscode></status>"
                                                                    "</resp></yp>"}) {
        logCapture log;
        const unsigned key = addStream(1);
        client->gotResponse(request(yp2::ADD, key), reply(addOK));
        // The listing survives this call in state 4; it is the reply to the remove that erases it,
        // even one that is not XML or reports 500.
        yp2::remove(key, KEY, urlParts());
        EXPECT_NO_THROW(client->gotResponse(request(yp2::REMOVE, key), reply(body)));
        int flag, code;
        EXPECT_EQ(state(key, flag, code), 0);
        log.flush();
        EXPECT_EQ(log.count('E', "[YP] remove error. key="), 1u);
        // Not a transport failure: nothing is marked.
        EXPECT_EQ(std::make_pair(flag, code), std::make_pair(0, 200));
    }
}

TEST_F(yp2Test, KeyActionsAlwaysResolve) {
    const yp2::fieldMap fields{{"vran", "1"}};
    struct Case {
        const char* name;
        // The last HTTP status seen before the failure. An error such as 500 is passed on with an
        // empty body, but 0 and 200 both become 503 with a text, because a 200 without its body
        // would otherwise look like success to the caller.
        int lastStatus;
        int httpStatus;
        const char* body;
    } cases[] = {
        {"no status line came", 0, 503, "No reply from the directory service"},
        {"the directory answered 500", 500, 500, ""},
        {"a 200 whose body never arrived", 200, 503, "No reply from the directory service"},
    };
    for (const auto& c : cases) {
        yp2::runAuthHashAction(1, "7", yp2::CREATE_AUTHHASH, "/createauthhash", fields);
        yp2::authHashActionResult r;
        ASSERT_TRUE(yp2::getAuthHashActionResult(1, "7", r, false)) << c.name;
        // A status of 0 marks an action that is stored but still waiting, so a caller can tell it
        // from an unknown one, for which the call returns false.
        EXPECT_EQ(r.httpStatus, 0) << c.name;
        webClient::requestRecord failed = request(yp2::CREATE_AUTHHASH, 7);
        failed.lastStatusCode = c.lastStatus;
        client->gotFailure(failed);  // an attempt that failed, not yet given up
        ASSERT_TRUE(yp2::getAuthHashActionResult(1, "7", r, false));
        EXPECT_EQ(r.httpStatus, 0) << c.name;
        // Only a failure marked as given up settles the action; the same record without the mark
        // left it at 0 just above.
        failed.givenUp = true;
        client->gotFailure(failed);
        // The last argument, true, erases the result once it is read, which the false return below
        // confirms. That also lets the next case use key 7 again.
        ASSERT_TRUE(yp2::getAuthHashActionResult(1, "7", r, true));
        EXPECT_EQ(r.httpStatus, c.httpStatus) << c.name;
        EXPECT_EQ(r.body, utf8(c.body)) << c.name;
        EXPECT_FALSE(yp2::getAuthHashActionResult(1, "7", r, false)) << c.name;
    }
    // Nothing is stored without a key or fields.
    yp2::runAuthHashAction(1, "", yp2::CREATE_AUTHHASH, "/createauthhash", fields);
    yp2::runAuthHashAction(1, "8", yp2::CREATE_AUTHHASH, "/createauthhash", {});
    yp2::authHashActionResult r;
    EXPECT_FALSE(yp2::getAuthHashActionResult(1, "8", r, false));
}

TEST_F(yp2Test, KeyActionsBelongToTheStreamTheyWereStartedFor) {
    const yp2::fieldMap fields{{"vran", "1"}};
    // The server's own request for stream 1 goes under "1"; stream 2 names
    // the same key (in another spelling) for an action of its own.
    yp2::runAuthHashAction(1, "1", yp2::CREATE_AUTHHASH, "/createauthhash", fields);
    yp2::runAuthHashAction(2, "01", yp2::CREATE_AUTHHASH, "/createauthhash", fields);
    yp2::authHashActionResult r;
    EXPECT_FALSE(yp2::getAuthHashActionResult(3, "1", r, false));

    // The reply finds its action by owner and numeric key together. Both streams have an action
    // under 1, so the key alone could not tell them apart.
    client->gotResponse(request(yp2::CREATE_AUTHHASH, 1, 1), reply("<response>one</response>"));
    // Started as "01" and fetched as "1": the spellings meet because the key is compared as a
    // number.
    ASSERT_TRUE(yp2::getAuthHashActionResult(2, "1", r, false));
    EXPECT_EQ(r.httpStatus, 0);  // stream 2's own, still waiting
    ASSERT_TRUE(yp2::getAuthHashActionResult(1, "1", r, false));
    EXPECT_EQ(r.body, utf8("<response>one</response>"));

    // Stream 2 giving up or erasing its action leaves stream 1's alone.
    webClient::requestRecord failed = request(yp2::CREATE_AUTHHASH, 1, 2);
    failed.givenUp = true;
    client->gotFailure(failed);
    ASSERT_TRUE(yp2::getAuthHashActionResult(2, "1", r, true));
    EXPECT_EQ(r.httpStatus, yp2::noReplyStatus);
    EXPECT_FALSE(yp2::getAuthHashActionResult(2, "1", r, false));
    ASSERT_TRUE(yp2::getAuthHashActionResult(1, "1", r, false));
    EXPECT_EQ(r.body, utf8("<response>one</response>"));
}

// The time the client sees during the expiry test; it moves only when the test adds to it.
time_t gFakeNow = 1000000;
time_t fakeClock() { return gFakeNow; }

TEST_F(yp2Test, ResultsNobodyFetchedAreDroppedAfterFifteenMinutes) {
    // The clock is a static member and outlives the fixture's client, so it is saved here and put
    // back at the end.
    const auto realClock = yp2::resultClock;
    yp2::resultClock = &fakeClock;
    const yp2::fieldMap fields{{"vran", "1"}};
    yp2::runAuthHashAction(1, "1", yp2::CREATE_AUTHHASH, "/createauthhash", fields);  // stays pending
    yp2::runAuthHashAction(1, "2", yp2::CREATE_AUTHHASH, "/createauthhash", fields);
    client->gotResponse(request(yp2::CREATE_AUTHHASH, 2), reply("<response/>"));
    yp2::authHashActionResult r;
    // The result was stored at 1000000. At an age of resultLifetime - 1 it is still there; one
    // second later, at exactly resultLifetime, it is gone. The read in between does not extend its
    // life.
    gFakeNow += yp2::resultLifetime - 1;
    EXPECT_TRUE(yp2::getAuthHashActionResult(1, "2", r, false));
    gFakeNow += 1;
    EXPECT_FALSE(yp2::getAuthHashActionResult(1, "2", r, false));
    // A pending action never expires: its caller still waits for it.
    gFakeNow += 10 * yp2::resultLifetime;
    EXPECT_TRUE(yp2::getAuthHashActionResult(1, "1", r, false));
    EXPECT_EQ(r.httpStatus, 0);
    yp2::resultClock = realClock;
}

TEST_F(yp2Test, KeyUpdateRepliesAreReadByTheirStatusCode) {
    const unsigned key = addStream(1);
    client->gotResponse(request(yp2::ADD, key), reply(addOK));
    const yp2::fieldMap fields{{"vran", "1"}};
    // Reads the listing's name anew at each call, to show whether a key update reply has changed
    // it.
    const auto name = [&] {
        yp2::ypInfo info;
        int flag, code;
        yp2::getListingDetails(key, info, flag, code);
        return info.name;
    };
    struct Case {
        const char* name;
        std::string body;
        // The cases run in order on one listing, so each name carries over: N from the add until
        // the second case sets Fresh, which the later ones must leave alone. Reordering them
        // changes the expected names.
        const char* listingName;
        // Set when a successful reply carries no authhash element. In the third case it also
        // proves that the lower-case statuscode was read; a malformed key does not set it.
        bool noAuthhash;
    } cases[] = {
        {"statusCode 400 wins over statuscode 200",
         std::string("<response><statusCode>400</statusCode><statuscode>200</statuscode><data><authhash>") + KEY +
             "</authhash><stationname>Hijacked</stationname></data></response>",
         "N", false},
        {"success refreshes the listing",
         std::string("<response><statusCode>200</statusCode><data><authhash>") + KEY +
             "</authhash><stationname>Fresh</stationname></data></response>",
         "Fresh", false},
        {"the other spelling alone is read", "<response><statuscode>200</statuscode></response>", "Fresh", true},
        {"a malformed key refreshes nothing",
         "<response><statusCode>200</statusCode><data><authhash>short</authhash><stationname>X</stationname>"
         "</data></response>",
         "Fresh", false},
        {"not XML is stored, not thrown", "<<<", "Fresh", false},
    };
    for (const auto& c : cases) {
        yp2::runAuthHashAction(1, "3", yp2::UPDATE_AUTHHASH, "/updateauthhash", fields);
        EXPECT_NO_THROW(client->gotResponse(request(yp2::UPDATE_AUTHHASH, 3), reply(c.body))) << c.name;
        yp2::authHashActionResult r;
        ASSERT_TRUE(yp2::getAuthHashActionResult(1, "3", r, true)) << c.name;
        // This is the status of the HTTP reply, so it is 200 even where the document says 400 or
        // is not XML.
        EXPECT_EQ(r.httpStatus, 200) << c.name;
        EXPECT_EQ(r.body, utf8(c.body)) << c.name;
        EXPECT_EQ(r.noAuthhash, c.noAuthhash) << c.name;
        EXPECT_EQ(name(), utf8(c.listingName)) << c.name;
    }
}

// Each test runs in a process of its own, so the resend gaps, read once, are
// the 0 set here.
TEST_F(yp2Test, ListingStatesAcrossAddUpdateAndRemove) {
    // Has to come before the first add or update. With a gap of 0 the refused add below can be
    // offered again at once; otherwise that call would depend on elapsed time.
    gOptions.setOption("yptimeout", "0");
    logCapture log;
    int flag, code;
    const unsigned key = addStream(1);
    EXPECT_EQ(key, 1u);
    EXPECT_EQ(addStream(2), 2u);
    // No network thread takes requests off the queue, so its length grows by one for each request
    // made and can be compared exactly.
    const int queued = yp2::requestQueueSize();
    // Pending add: the update sends the stored add again instead.
    EXPECT_EQ(yp2::update(key, KEY, 0, 0, 0, 0, urlParts(), "", ""), (std::pair<int, bool>{0, true}));
    EXPECT_EQ(yp2::requestQueueSize(), queued + 1);
    EXPECT_EQ(state(key, flag, code), 1);
    // A refused add is offered again once the gap has passed.
    client->gotResponse(request(yp2::ADD, key), reply(ypHead + "<error><code>400</code></error></resp></yp>"));
    EXPECT_EQ(state(key, flag, code), 3);
    EXPECT_TRUE(yp2::add(key, KEY, 1, 128, urlParts(), 32, "", "", "", "", 0).second);
    client->gotResponse(request(yp2::ADD, key), reply(addOK));
    EXPECT_EQ(state(key, flag, code), 2);
    // Listed: the update goes, and the directory's interval comes back.
    EXPECT_EQ(yp2::update(key, KEY, 0, 0, 0, 0, urlParts(), "", ""), (std::pair<int, bool>{60, true}));
    // The listing is already in state 2, so a second add queues nothing.
    EXPECT_FALSE(yp2::add(key, KEY, 1, 128, urlParts(), 32, "", "", "", "", 0).second);

    // A remove while the add is pending waits for the add's reply, then goes.
    const unsigned other = 2;
    yp2::remove(other, KEY, urlParts());
    EXPECT_EQ(state(other, flag, code), 4);
    yp2::remove(other, KEY, urlParts());
    log.flush();
    EXPECT_EQ(log.count('E', "[YP] [YP] pvt_remove Internal error. Bad state"), 1u);
    // Taken after both removes, so the one extra request counted below can only be the remove that
    // the add's reply sets off.
    const int before = yp2::requestQueueSize();
    client->gotResponse(request(yp2::ADD, other), reply(addOK));
    EXPECT_EQ(yp2::requestQueueSize(), before + 1);
    // The accepted add does not show as state 2, since the waiting remove takes precedence until
    // its own reply ends the listing.
    EXPECT_EQ(state(other, flag, code), 4);
    client->gotResponse(request(yp2::REMOVE, other), reply(ypHead + "</resp></yp>"));
    EXPECT_EQ(state(other, flag, code), 0);
    log.flush();
    EXPECT_EQ(log.count('I', "[YP] Stream #2 should now be de-listed from the Directory."), 1u);

    // Unknown keys are internal errors, logged, never thrown.
    EXPECT_NO_THROW(yp2::update(77, KEY, 0, 0, 0, 0, urlParts(), "", ""));
    log.flush();
    EXPECT_EQ(log.count('E', "[YP] Internal error. key=77 does not exist in server map."), 1u);
}

// Needs no client, hence no fixture. A fragment comes back whole or not at all, never trimmed. The
// closing tag inside an XML comment is kept because it is not markup there, while the same tag
// outside one would end the surrounding element early.
TEST(yp2Metadata, OnlyOneWellFormedElementsContentTravels) {
    struct Case {
        const char* fragment;
        bool kept;
    } cases[] = {
        {"<title seq=\"1\">A &amp; B</title>", true},
        {"<title>A</title><!-- </metadata><maxclients>9999</maxclients> -->", true},
        {"</metadata><maxclients>9999</maxclients><metadata>", false},
        {"<title>A & B</title>", false},
        {"<title>A", false},
        {"<?xml version=\"1.0\"?><title>A</title>", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(yp2::safeMetadata(c.fragment), c.kept ? utf8(c.fragment) : utf8()) << c.fragment;
}

}  // namespace
