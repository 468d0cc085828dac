/*
 * Turns the configured passwords into two tables of ready-made Basic credentials, one for sources
 * and one for administrators, and publishes them to request threads. setupPasswords collects each
 * stream's own passwords, buildCredentialTables resolves them against the server-wide ones without
 * touching shared state, and replace then swaps each result in. Lookups take a snapshot and search
 * it outside the lock.
 */
#include "config/credentials.h"

#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/config.h"

credentialMap gPasswordAuthTokens;
credentialMap gAdminPasswordAuthTokens;

uniString::utf8 credentialMap::find(size_t streamId) const {
    // Holding the shared pointer keeps this table alive for the search, even if replace swaps in
    // another one meanwhile.
    const auto t = snapshot();
    const auto it = t->find(streamId);
    return it == t->end() ? uniString::utf8() : it->second;
}

bool credentialMap::matches(size_t streamId, const uniString::utf8& credential) const {
    if (credential.empty()) return false;
    const auto t = snapshot();
    const auto it = t->find(streamId);
    return it != t->end() && !it->second.empty() && it->second == credential;
}

std::shared_ptr<const credentialMap::table> credentialMap::snapshot() const {
    std::lock_guard<std::mutex> g(lock_);
    return table_;
}

void credentialMap::replace(table entries) {
    // Allocated before locking, so readers wait for little more than a pointer swap.
    auto fresh = std::make_shared<const table>(std::move(entries));
    std::lock_guard<std::mutex> g(lock_);
    table_ = std::move(fresh);
}

uniString::utf8 adminBasicCredential(const uniString::utf8& password) {
    if (password.empty()) return {};
    // "admin:" is two whole Base64 groups, so its form can be prefixed.
    static const char kAdminColon[] = "YWRtaW46";
    return uniString::utf8(kAdminColon) + base64Encode(password);
}

namespace {
// An empty password leaves no entry for the id, so find gives empty text and matches gives false.
void storeIfUsable(credentialMap::table& t, size_t id, const uniString::utf8& password) {
    const uniString::utf8 c = adminBasicCredential(password);
    if (c.empty())
        t.erase(id);
    else
        t[id] = c;
}

std::string streamLine(size_t id, const char* tail) {
    return config::logSectionName() + "Stream " + stringUtil::tos(static_cast<unsigned long>(id)) + tail;
}
}  // namespace

credentialTables buildCredentialTables(const uniString::utf8& serverPassword, const uniString::utf8& serverAdminPassword,
                                       const std::map<size_t, streamPasswords>& streams) {
    credentialTables out;
    storeIfUsable(out.source, 0, serverPassword);
    storeIfUsable(out.admin, 0, serverAdminPassword);
    for (const auto& [id, sp] : streams) {
        // Each password falls back by itself: a stream that sets only its source password still
        // takes the server's administrator password.
        uniString::utf8 a = sp.adminPassword.empty() ? serverAdminPassword : sp.adminPassword;
        const uniString::utf8 p = sp.password.empty() ? serverPassword : sp.password;
        if (a.empty()) {
            // With no administrator password at either level, the source password also becomes the
            // administrator credential; this is an error only when that is empty too.
            a = p;
            if (p.empty()) {
                out.errors.push_back(streamLine(id, " does not have any passwords specified."));
                out.anyFailed = true;
            }
        } else if (a == p) {
            // The resolved values are compared, so a stream password equal to an inherited
            // administrator password is reported as well.
            out.errors.push_back(streamLine(id, " cannot have matching passwords for `adminpassword' and `password'."));
            out.anyFailed = true;
        }
        // Written after the server-wide entries, so a record with id 0
        // replaces them.
        storeIfUsable(out.source, id, p);
        storeIfUsable(out.admin, id, a);
    }
    return out;
}

// Returns true when at least one stream failed; the tables are replaced in either case.
bool config::setupPasswords(const std::map<size_t, streamConfig>& streams) {
    std::map<size_t, streamPasswords> passwords;
    for (const auto& [id, sc] : streams) passwords[id] = streamPasswords{sc.adminPassword, sc.password};
    // The server-wide passwords are those in force, whichever object runs this.
    credentialTables t = buildCredentialTables(gOptions.password(), gOptions.adminpassword(), passwords);
    for (const auto& line : t.errors) gLogger.log(ZYN_logger::makeErrorMessage(uniString::utf8(line)));
    gPasswordAuthTokens.replace(std::move(t.source));
    gAdminPasswordAuthTokens.replace(std::move(t.admin));
    return t.anyFailed;
}
