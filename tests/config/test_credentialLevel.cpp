// How far a credential reaches for a stream: each form (raw pass, user:pass,
// Basic credential in the pass or the header) against each password, with
// and without the stream's own passwords and with empty server-wide ones.

#include "config/credentialLevel.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/credentials.h"
#include "support/configText.h"

using uniString::utf8;

namespace {

using credentialLevels = configTest;

enum class form { pass, userPass, passToken, header, headerLowerScheme, headerOtherScheme };

presentedCredential present(form f, const std::string& password) {
    const std::string token = adminBasicCredential(password).toStdString();
    switch (f) {
        case form::pass: return readPresentedCredential(password, "");
        case form::userPass: return readPresentedCredential("someone:" + password, "");
        case form::passToken: return readPresentedCredential(token, "");
        case form::header: return readPresentedCredential("", "Basic " + token);
        case form::headerLowerScheme: return readPresentedCredential("", "basic " + token);
        case form::headerOtherScheme: return readPresentedCredential("", "Digest " + token);
    }
    return {};
}

constexpr auto none = credentialLevel::none;
constexpr auto source = credentialLevel::source;
constexpr auto streamAdmin = credentialLevel::streamAdmin;
constexpr auto serverAdmin = credentialLevel::serverAdmin;

const char* const twoStreams =
    "password=src\nadminpassword=adm\n"
    "streamid_1=1\nstreamid_2=2\nstreampassword_2=src2\nstreamadminpassword_2=adm2\n";

TEST_F(credentialLevels, formPasswordAndStream) {
    load(twoStreams);
    struct cas {
        const char* password;
        size_t streamId;
        credentialLevel level;
    };
    const cas cases[] = {
        {"adm", 1, serverAdmin},     {"adm", 2, serverAdmin},   {"adm", 999999, serverAdmin},
        {"src", 1, source},          {"src", 2, none},          {"src", 999999, source},
        {"src2", 2, source},         {"src2", 1, none},         {"adm2", 2, streamAdmin},
        {"adm2", 1, none},           {"nope", 1, none},
    };
    const form accepting[] = {form::pass, form::userPass, form::passToken, form::header, form::headerLowerScheme};
    for (const auto& c : cases) {
        for (form f : accepting)
            EXPECT_EQ(classifyCredential(present(f, c.password), c.streamId), c.level)
                << c.password << " for stream " << c.streamId << " form " << int(f);
        EXPECT_EQ(classifyCredential(present(form::headerOtherScheme, c.password), c.streamId), none) << c.password;
    }
    // A header credential is never a raw password.
    EXPECT_EQ(classifyCredential(readPresentedCredential("", "Basic adm"), 1), none);
    // Only after the first colon; a one-word header is no credential.
    EXPECT_EQ(classifyCredential(readPresentedCredential("a:b:adm", ""), 1), none);
    EXPECT_EQ(classifyCredential(readPresentedCredential("", "Basic"), 1), none);
    // A pass is judged alone: a wrong one is not saved by a right header.
    EXPECT_EQ(classifyCredential(readPresentedCredential("nope", "Basic " + adminBasicCredential("adm").toStdString()), 1),
              none);
}

TEST_F(credentialLevels, emptyPasswordsAuthorizeNothing) {
    // Every stream carries its own passwords; the server-wide ones are empty.
    load("streamid_1=1\nstreampassword_1=s1\nstreamadminpassword_1=a1\n"
         "streamid_2=2\nstreampassword_2=s2\nstreamadminpassword_2=a2\n");
    for (size_t sid : {size_t(1), size_t(2), size_t(7)}) {
        for (const char* pass : {"YWRtaW46", "x:YWRtaW46", ":", "admin:"})
            EXPECT_EQ(classifyCredential(readPresentedCredential(pass, ""), sid), none) << pass << " sid " << sid;
        EXPECT_EQ(classifyCredential(readPresentedCredential("", "Basic YWRtaW46"), sid), none) << sid;
        EXPECT_EQ(classifyCredential(readPresentedCredential("", "Basic "), sid), none) << sid;
    }
    // Looking up a stream never adds it to the tables.
    EXPECT_EQ(gAdminPasswordAuthTokens.snapshot()->count(7), 0u);
    EXPECT_EQ(gPasswordAuthTokens.snapshot()->count(7), 0u);
    EXPECT_EQ(classifyCredential(readPresentedCredential("a1", ""), 1), streamAdmin);
    EXPECT_EQ(classifyCredential(readPresentedCredential("s2", ""), 2), source);
}

TEST_F(credentialLevels, sourcePasswordStaysSourceWhereAnAdministratorPasswordExists) {
    struct cas {
        const char* what;
        std::string config;
        const char* password;
        size_t streamId;
        credentialLevel level;
    };
    const cas cases[] = {
        {"server-wide administrator only", "password=src\nadminpassword=adm\n", "src", 1, source},
        {"stream's own administrator only", "streamid_1=1\nstreampassword_1=s1\nstreamadminpassword_1=a1\n", "s1", 1,
         source},
        // One password for both: it keeps the administrator's rights.
        {"no administrator password at all", "password=src\n", "src", 1, serverAdmin},
        {"nor for the stream's own", "streamid_1=1\nstreampassword_1=s1\n", "s1", 1, serverAdmin},
    };
    for (const auto& c : cases) {
        gOptions.clearAll();
        load(c.config);
        EXPECT_EQ(classifyCredential(readPresentedCredential(c.password, ""), c.streamId), c.level) << c.what;
        EXPECT_EQ(classifyCredential(readPresentedCredential(
                                         "", "Basic " + adminBasicCredential(c.password).toStdString()),
                                     c.streamId),
                  c.level)
            << c.what << " as Basic";
    }
}

}  // namespace
