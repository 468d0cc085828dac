/*
 * Grades what a request presents against the passwords that apply to one stream. The overload
 * taking a stream id first gathers those passwords and their Basic forms from gOptions and the two
 * token tables, then hands them to the overload that compares. Nothing is kept between calls, so a
 * changed setting or a rebuilt table counts from the next request on.
 */
#include "config/credentialLevel.h"

#include "base/stringUtil.h"
#include "config/config.h"
#include "config/credentials.h"

namespace {

bool same(const uniString::utf8& presented, const uniString::utf8& configured) {
    return !configured.empty() && presented == configured;
}

}  // namespace

streamCredentials credentialsOfStream(size_t streamId) {
    streamCredentials c;
    // As the source log-in: the stream's own password, else the server's.
    c.sourcePassword = gOptions.streampassword(streamId);
    if (c.sourcePassword.empty()) c.sourcePassword = gOptions.password();
    c.sourceToken = gPasswordAuthTokens.find(streamId);
    // Entry 0 is the server-wide credential. It stands in only for a stream without a password of
    // its own; otherwise the server's token would open a stream that has set a different one.
    if (c.sourceToken.empty() && gOptions.streampassword(streamId).empty()) c.sourceToken = gPasswordAuthTokens.find(0);
    if (gOptions.streamadminpassword_set(streamId)) c.streamAdminPassword = gOptions.streamadminpassword(streamId);
    // The table's entry for a stream without its own password is the
    // server-wide one (or its source password); only its own counts here.
    if (!c.streamAdminPassword.empty()) c.streamAdminToken = gAdminPasswordAuthTokens.find(streamId);
    c.serverAdminPassword = gOptions.adminpassword();
    c.serverAdminToken = gAdminPasswordAuthTokens.find(0);
    return c;
}

presentedCredential readPresentedCredential(const uniString::utf8& pass, const uniString::utf8& authorization) {
    presentedCredential p;
    // Only the first colon splits: "admin:a:b" gives "a:b", and text without a colon is taken
    // whole.
    const size_t colon = pass.find(':');
    p.pass = colon == uniString::utf8::npos ? pass : pass.substr(colon + 1);
    const std::vector<uniString::utf8> words = stringUtil::tokenize(authorization, ' ');
    if (words.size() >= 2 && stringUtil::equalsIgnoreCase(words[0], "basic")) p.basic = words[1];
    return p;
}

bool sourcePasswordAdministers(const streamCredentials& stream) {
    return stream.streamAdminPassword.empty() && stream.serverAdminPassword.empty();
}

credentialLevel classifyCredential(const presentedCredential& presented, const streamCredentials& s) {
    const bool raw = !presented.pass.empty();
    const uniString::utf8& text = raw ? presented.pass : presented.basic;
    if (text.empty()) return credentialLevel::none;
    // A header credential is still encoded, so it is compared with the token alone; comparing it
    // with the password would let a password that looks like Base64 match.
    auto is = [&](const uniString::utf8& password, const uniString::utf8& token) {
        return (raw && same(text, password)) || same(text, token);
    };
    // Highest level first, so a password shared by two levels yields the higher one.
    if (is(s.serverAdminPassword, s.serverAdminToken)) return credentialLevel::serverAdmin;
    if (is(s.streamAdminPassword, s.streamAdminToken)) return credentialLevel::streamAdmin;
    if (is(s.sourcePassword, s.sourceToken))
        return sourcePasswordAdministers(s) ? credentialLevel::serverAdmin : credentialLevel::source;
    return credentialLevel::none;
}

credentialLevel classifyCredential(const presentedCredential& presented, size_t streamId) {
    if (presented.pass.empty() && presented.basic.empty()) return credentialLevel::none;
    return classifyCredential(presented, credentialsOfStream(streamId));
}
