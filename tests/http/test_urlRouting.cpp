// The routing table of the page paths, and who sees a page its hide setting
// hides.

#include "http/urlRouting.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/credentials.h"
#include "http/requestConnection.h"
#include "support/configText.h"

using uniString::utf8;

namespace {

constexpr int web = 0x01, listeners = 0x02, setup = 0x80;

TEST(urlRouting, rowsByPathPortAndMethod) {
    struct cas {
        const char* path;
        int flags;
        const char* method;
        const char* row;  // nullptr: the stream section
    };
    const cas cases[] = {
        {"/robots.txt", web, "GET", "/robots.txt"},
        {"/robots.txt", setup, "GET", nullptr},
        {"/favicon.ico", setup, "GET", "/favicon.ico"},
        {"/index.css", web, "GET", "/index.css"},
        {"/index.css", setup, "GET", "/index.css"},
        {"/index.css", listeners, "GET", nullptr},
        {"/index.html", web, "POST", "/index.html"},
        {"/INDEX.HTML", web, "GET", nullptr},
        {"/index.html/", web, "GET", nullptr},
        {"/played", web, "GET", "/played.html"},
        {"/played.html", listeners, "GET", nullptr},
        {"/home", web, "GET", "/home.html"},
        {"/playingart", web, "GET", "/streamart"},
        {"/statistics", web, "GET", "/statistics"},
        {"/admin.cgi", web, "GET", "/admin.cgi"},
        {"/admin.cgi", listeners | setup, "GET", nullptr},
        {"/listen", web, "GET", "/listen.pls"},
        {"/listen.xspf", web, "POST", "/listen.xspf"},
        {"/7", web, "GET", "/7.html"},
        {"/runserver", setup, "POST", "/runserver"},
        {"/runserver", setup, "GET", nullptr},
        {"/exit", web | setup, "GET", nullptr},
        {"/config", setup, "POST", "/config"},
        {"/config", web, "POST", nullptr},
        {"/configs", setup, "GET", "/configs"},
        {"/configs", web, "GET", nullptr},
        {"/collapse.png", setup, "GET", "/collapse.png"},
        {"/expand.png", web, "GET", nullptr},
        {"/builder", listeners, "GET", "/builder"},
        {"/setup", 0, "GET", "/setup"},
        {"/setup", setup, "POST", "/setup"},
        {"/stream/1/", web | listeners, "GET", nullptr},
        {"/", web | listeners, "GET", nullptr},
    };
    for (const auto& c : cases) {
        const char* row = urlRouting::rowFor(c.path, c.flags, c.method);
        const std::string what = std::string(c.method) + " " + c.path + " flags " + std::to_string(c.flags);
        if (c.row == nullptr)
            EXPECT_EQ(row, nullptr) << what << " went to " << row;
        else
            EXPECT_STREQ(row, c.row) << what;
    }
}

class hiddenPages : public configTest {
protected:
    // Shown: a page's answer, not the redirect or refusal a hidden page gets
    // (nor the silence of the stream section on a port without listeners).
    static bool shown(const std::string& target, const std::string& headers) {
        connection conn("GET " + target + " HTTP/1.1", headers + "\r\n", web);
        EXPECT_TRUE(conn.run().done) << target;
        const std::string reply = conn.reply();
        EXPECT_FALSE(reply.empty()) << target << " was not routed as a page";
        return !reply.empty() && reply.rfind("HTTP/1.1 302", 0) != 0 && reply.rfind("HTTP/1.1 403", 0) != 0;
    }
};

TEST_F(hiddenPages, shownByHideSettingAndCredential) {
    const std::string basicAdmin = "Authorization: Basic " + adminBasicCredential("adm").toStdString() + "\r\n";
    const std::string basicSource = "Authorization: Basic " + adminBasicCredential("src").toStdString() + "\r\n";
    // Each credential form, in the order of the expectation strings below.
    struct form {
        const char* query;
        std::string headers;
    };
    const form forms[] = {
        {"", ""},
        {"", "Referer: http://x/admin.cgi?sid=1\r\n"},
        {"&pass=src", ""},
        {"&pass=admin:adm", ""},
        {"", basicAdmin},
        {"", basicSource},
    };
    struct cas {
        const char* hide;
        const char* target;
        const char* shownFor;  // one letter a form: y shown, n hidden
    };
    const cas cases[] = {
        {"none", "/stats?sid=1", "yyyyyy"},
        {"none", "/played.html?sid=1&type=xml", "yyyyyy"},
        {"stats", "/stats?sid=1", "nnyyyn"},
        {"1", "/stats?sid=1", "nnyyyn"},
        {"stats", "/7.html?sid=1", "nnyyyn"},
        {"stats", "/statistics?json=0", "nnnyyn"},
        {"stats", "/currentsong?sid=1", "yyyyyy"},
        {"all", "/currentsong?sid=1", "nnyyyn"},
        {"all", "/nextsongs?sid=1", "nnyyyn"},
        {"all", "/streamart?sid=1", "nnyyyn"},
        // A hidden history opens to the pass alone, and only as a document.
        {"all", "/played.html?sid=1&type=xml", "nnyynn"},
        {"all", "/played.html?sid=1", "nnnnnn"},
        {"all", "/statistics?json=0", "nnnyyn"},
    };
    for (const auto& c : cases) {
        load(std::string("password=src\nadminpassword=adm\nhidestats=") + c.hide + "\n");
        for (size_t i = 0; i < std::size(forms); ++i) {
            const std::string target = std::string(c.target) + forms[i].query;
            EXPECT_EQ(shown(target, forms[i].headers), c.shownFor[i] == 'y')
                << "hidestats=" << c.hide << " " << target << " form " << i;
        }
    }
}

TEST_F(hiddenPages, streamsOwnPasswordsOpenOnlyTheirStream) {
    load("password=src\nadminpassword=adm\nstreamid_2=2\nstreampassword_2=src2\nstreamadminpassword_2=adm2\n"
         "hidestats=all\n");
    const std::string basicStreamAdmin = "Authorization: Basic " + adminBasicCredential("adm2").toStdString() + "\r\n";
    EXPECT_TRUE(shown("/stats?sid=2&pass=src2", ""));
    EXPECT_FALSE(shown("/stats?sid=1&pass=src2", ""));
    EXPECT_FALSE(shown("/stats?sid=2&pass=src", ""));
    EXPECT_TRUE(shown("/stats?sid=2", basicStreamAdmin));
    EXPECT_FALSE(shown("/stats?sid=1", basicStreamAdmin));
    // The server-wide administrator counts for every stream.
    EXPECT_TRUE(shown("/stats?sid=2&pass=adm", ""));
}

}  // namespace
