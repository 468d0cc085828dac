// Which row a mode text runs and the least credential level each row takes.

#include "admin/adminModes.h"

#include <gtest/gtest.h>

using adminModes::mode;

namespace {

constexpr auto source = credentialLevel::source;
constexpr auto streamAdmin = credentialLevel::streamAdmin;
constexpr auto serverAdmin = credentialLevel::serverAdmin;

TEST(adminModes, rowByModeText) {
    struct cas {
        const char* text;
        // The value of the parameter named after the mode, as in kickdst=7.
        const char* value;
        const char* method;
        mode row;
    };
    // A text that does not qualify falls back to the default page, not to an error. kickdst and
    // bandst need a value, while banip runs without one; createauthhash needs POST; and letter
    // case counts, so CLEARCACHE is not clearcache.
    const cas cases[] = {
        {"updinfo", "", "GET", mode::updinfo},
        {"kickdst", "1.2.3.4", "GET", mode::kickdst},
        {"kickdst", "", "GET", mode::defaultPage},
        {"bandst", "", "GET", mode::defaultPage},
        {"ripdst", "x", "GET", mode::ripdst},
        {"banip", "", "GET", mode::banip},
        {"CLEARCACHE", "", "GET", mode::defaultPage},
        {"clearcache", "", "GET", mode::clearcache},
        {"createauthhash", "", "GET", mode::defaultPage},
        {"createauthhash", "", "POST", mode::createauthhash},
        {"updateauthhash", "", "POST", mode::updateauthhash},
        {"register", "", "GET", mode::registerKey},
        {"", "", "GET", mode::defaultPage},
        {"sources", "", "GET", mode::sources},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adminModes::choose(c.text, c.value, c.method), c.row) << c.text << "=" << c.value << " " << c.method;
}

// The level is worked out from the row plus three facts about the request, and each fact matters
// to some rows only.
TEST(adminModes, levelEachRowNeeds) {
    struct cas {
        const char* what;
        mode row;
        // Raises the default page from stream to server administrator, because without a stream it
        // is the summary page. A title update stays at source level either way.
        bool noSid;
        // Counts for viewxml and viewjson: pages 1 and 5 need only the source level, while 6 gives
        // every stream's keys and needs the server administrator. Numbers outside the known pages,
        // such as 7 and -1, get that strictest level too.
        int page;
        // Changing the server-wide list takes the server administrator, so bandst goes up from
        // stream administrator when this is true. viewban only shows the list and stays at stream
        // administrator.
        bool serverWideList;
        credentialLevel needed;
    };
    const cas cases[] = {
        {"title update", mode::updinfo, false, 0, false, source},
        {"title update without a stream", mode::updinfo, true, 0, false, source},
        {"statistics page 1", mode::viewxml, false, 1, false, source},
        {"statistics page 5 as JSON", mode::viewjson, false, 5, false, source},
        {"every stream's keys", mode::viewxml, false, 6, false, serverAdmin},
        {"every stream's keys as JSON", mode::viewjson, false, 6, false, serverAdmin},
        {"a page past the known ones", mode::viewxml, false, 7, false, serverAdmin},
        {"a negative page", mode::viewjson, false, -1, false, serverAdmin},
        {"artwork", mode::art, false, 0, false, source},
        {"kick the source", mode::kicksrc, false, 0, false, streamAdmin},
        {"kick listeners", mode::kickdst, false, 0, false, streamAdmin},
        {"stream page", mode::defaultPage, false, 0, false, streamAdmin},
        {"summary page", mode::defaultPage, true, 0, false, serverAdmin},
        {"history", mode::history, false, 0, false, streamAdmin},
        {"reset counts", mode::resetxml, false, 0, false, streamAdmin},
        {"start relay", mode::startrelay, false, 0, false, streamAdmin},
        {"log viewer", mode::viewlog, false, 0, false, streamAdmin},
        {"key modes", mode::registerKey, false, 0, false, streamAdmin},
        {"key forwarding", mode::createauthhash, false, 0, false, streamAdmin},
        {"ban into the stream's own list", mode::bandst, false, 0, false, streamAdmin},
        {"ban into the server-wide list", mode::bandst, false, 0, true, serverAdmin},
        {"unban from the server-wide list", mode::unbandst, false, 0, true, serverAdmin},
        {"reserve into the server-wide list", mode::ripip, false, 0, true, serverAdmin},
        {"ban list page of the server-wide list", mode::viewban, false, 0, true, streamAdmin},
        {"clear caches", mode::clearcache, false, 0, false, serverAdmin},
        {"reload reserved lists", mode::reservelist, false, 0, false, serverAdmin},
        {"reload", mode::reload, false, 0, false, serverAdmin},
        {"rotate", mode::rotate, false, 0, false, serverAdmin},
        {"bandwidth", mode::bandwidth, false, 0, false, serverAdmin},
        {"directory status", mode::ypstatus, false, 0, false, serverAdmin},
        {"source login details", mode::sources, false, 0, false, serverAdmin},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adminModes::levelNeeded(c.row, c.noSid, c.page, c.serverWideList), c.needed) << c.what;
}

TEST(adminModes, whatEachRowAnswersWith) {
    using crossSite::answer;
    // These lists are kept by hand, as nothing here walks the enum: a new mode is tested only once
    // it is added to one of the three. The number printed on failure is the mode's value in the
    // enum.
    for (mode m : {mode::updinfo, mode::kicksrc, mode::kickdst, mode::bandst, mode::banip, mode::unbandst,
                   mode::ripip, mode::unripdst, mode::ripdst, mode::resetxml, mode::clearcache, mode::reservelist,
                   mode::reload, mode::rotate, mode::startrelay, mode::registerKey, mode::processing,
                   mode::manualauthhash, mode::createauthhash, mode::updateauthhash})
        EXPECT_EQ(adminModes::answerOf(m, ""), answer::action) << int(m);
    for (mode m : {mode::viewban, mode::viewrip, mode::viewlog, mode::history, mode::bandwidth, mode::sources,
                   mode::defaultPage})
        EXPECT_EQ(adminModes::answerOf(m, ""), answer::page) << int(m);
    // These are documents even with an empty second argument, unlike bandwidth below.
    for (mode m : {mode::viewxml, mode::viewjson, mode::art, mode::ypstatus})
        EXPECT_EQ(adminModes::answerOf(m, ""), answer::document) << int(m);
    // bandwidth is the one mode here tried with different second arguments: json and xml make it a
    // document, while html, like the empty text above, leaves it a page.
    EXPECT_EQ(adminModes::answerOf(mode::bandwidth, "json"), answer::document);
    EXPECT_EQ(adminModes::answerOf(mode::bandwidth, "xml"), answer::document);
    EXPECT_EQ(adminModes::answerOf(mode::bandwidth, "html"), answer::page);
}

}  // namespace
