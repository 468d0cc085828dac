#pragma once
// The directory client: lists public streams with the directory service
// (add, update, remove over yp2 XML posts) and runs the directory-key
// actions (create, check, update, remove a key) for the stream registry and
// the administration interface.
//
// Other threads call the static entry points only; each finds the one
// published object under gYP2Mutex and queues a request. The network thread
// that drives the object sends it and hands the reply or the failure back to
// gotResponse and gotFailure, which update the same records under lock.
//
// Invariants: a listing key is never 0. Status code, error texts and the
// transport flag belong to one listing, so one stream's refusal never shows
// on another. Every key action result resolves: a reply, or a given-up
// request stored as its HTTP status or 503; resolved results nobody fetched
// are dropped after resultLifetime. A key action belongs to the stream it was
// started for: results are kept by stream and action key, so one stream
// never reads, replaces or applies another's, whatever key it names.
//
// Lock order: gYP2Mutex, then lock, then the webClient queue lock.

#include <ctime>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/uniString.h"
#include "base/urlUtils.h"
#include "directory/webClient.h"
#include "server/directoryLink.h"
#include "server/versionInfo.h"

class xmlNode;

class yp2 : public webClient {
public:
    using ypInfo = ypListingInfo;
    using authHashActionResult = ypActionResult;

    enum command { ADD = 0, REMOVE = 1, UPDATE = 2, CREATE_AUTHHASH = 3, CHECK_AUTHHASH = 4,
                   UPDATE_AUTHHASH = 5, REMOVE_AUTHHASH = 6 };

    // The body a given-up key action stores when no status line came.
    static constexpr const char* noReplyText = "No reply from the directory service";
    static constexpr int noReplyStatus = 503;
    static constexpr time_t resultLifetime = 15 * 60;
    // The backup servers of a listing kept, of however many a reply names:
    // each is a playlist entry of every playlist request.
    static constexpr size_t maxBackupServers = 16;
    // The clock key results age by; tests move it.
    static time_t (*resultClock)();

    struct serverMapEntry {
        ypInfo info;
        int state = 0;  // 0 new, 1 add sent, 2 listed, 3 add failed, 4 remove while adding, 5 to add again
        int addAttempts = 0;
        utf8 serverId;
        utf8 stnId;
        utf8 authhash;
        unsigned key = 0;
        int streamId = 1;
        time_t lastAttemptTime = 0;
        requestRecord addRequest;
        // This listing's own directory status.
        bool transportFailure = false;
        int lastStatusCode = 200;
        utf8 lastErrorMessage;
        utf8 lastErrorDetail;

        utf8 toString() const;
    };

    yp2();
    ~yp2() override;

    utf8 name() const override { return "yp2"; }

    // ---- entry points (any thread) ----
    static int getStnID(unsigned key);
    static int getID(unsigned key);
    static int requestQueueSize();
    static int getListingDetails(unsigned key, ypInfo& info, int& flag, int& code);
    static bool getAuthHashActionResult(size_t streamId, const utf8& key, authHashActionResult& out, bool erase);
    static void runAuthHashAction(size_t streamId, const utf8& key, int cmd, const utf8& path,
                                  const fieldMap& fields);
    static std::pair<unsigned, bool> add(unsigned key, const utf8& authhash, size_t streamId, int bitrate,
                                         const urlParts& publicUrl, unsigned maxClients, const utf8& mimeType,
                                         const utf8& relayUrl, const utf8& metadata, const utf8& source,
                                         int authHashState);
    static std::pair<int, bool> update(unsigned key, const utf8& authhash, unsigned listeners, long avgListenTime,
                                       unsigned newSessions, unsigned connects, const urlParts& publicUrl,
                                       const utf8& metadata, const utf8& source);
    static void remove(unsigned key, const utf8& authhash, const urlParts& publicUrl);
    // After a reload: requests for a directory host no longer configured go.
    static void settingsReloaded();

    // Fills the server core's directoryLink() with these entry points.
    static void installServerLink();

    // The directory's key form (the one rule in config/directoryTrust.h).
    static bool isValidAuthhash(const utf8& key);

    static utf8 keyText(unsigned key);
    // Counted as directory traffic (bandwidth types 14 and 15).
    static void countRequestBytes(const requestRecord& request);
    static void countResponseBytes(const responseRecord& reply);

    // ---- XML readers ----
    // A text of a reply as it is stored: cut, at a character boundary, to
    // maxheaderlinesize bytes, the most a source's own header line can give
    // a stream's name, genre or URL; these texts go into every listener's
    // reply head and every page. Every text reader stores through it.
    static utf8 storedText(const utf8& text);
    // The stored text of the element at path, def when there is none.
    static utf8 readStoredText(const xmlNode* root, const char* path, const utf8& def = utf8());
    static void readXMLText(const xmlNode* root, const char* path, utf8& out);
    static int readXMLInt(const xmlNode* root, const char* path, int def);
    static void readRequiredXMLInt(const xmlNode* root, const char* path, int& out);
    static void readRequiredXMLText(const xmlNode* root, const char* path, utf8& out);

    // The metadata a document may carry: the fragment when it is one
    // well-formed element's content, else empty.
    static utf8 safeMetadata(const utf8& fragment);

protected:
    void gotResponse(const requestRecord& request, const responseRecord& reply) override;
    void gotFailure(requestRecord& request) override;
    bool isStillWanted(const requestRecord& request) override;

private:
    // Each takes lock for its whole run.
    std::pair<unsigned, bool> pvt_add(unsigned key, const utf8& authhash, size_t streamId, int bitrate,
                                      const urlParts& publicUrl, unsigned maxClients, const utf8& mimeType,
                                      const utf8& relayUrl, const utf8& metadata, const utf8& source);
    std::pair<int, bool> pvt_update(unsigned key, const utf8& authhash, unsigned listeners, long avgListenTime,
                                    unsigned newSessions, unsigned connects, const urlParts& publicUrl,
                                    const utf8& metadata, const utf8& source);
    void pvt_remove(unsigned key, const utf8& authhash, const urlParts& publicUrl);
    void pvt_runAuthHashAction(size_t streamId, const utf8& keyText, int cmd, const utf8& path,
                               const fieldMap& fields);
    bool pvt_getAuthHashActionResult(size_t streamId, const utf8& keyText, authHashActionResult& out, bool erase);

    // lock held.
    void pvt_queue_remove(unsigned key, const utf8& serverId, const utf8& authhash, const urlParts& publicUrl);
    void response_add(const requestRecord& request, const responseRecord& reply);
    void response_remove(const requestRecord& request, const responseRecord& reply);
    void response_update(const requestRecord& request, const responseRecord& reply);
    void response_authhash(const requestRecord& request, const responseRecord& reply);
    void resolveAction(const requestRecord& request, int status, const utf8& body);
    void dropExpiredResults();
    // The first maxBackupServers of the reply's list; the first cut is logged.
    std::vector<utf8> readBackupServers(const xmlNode* root);
    serverMapEntry& serverMapEntryFor(unsigned key);
    static int listingNumber(unsigned key, utf8 serverMapEntry::*field);
    requestRecord commandRequest(int cmd, unsigned key) const;
    // The stored add again, to the directory configured now.
    void resendAdd(serverMapEntry& e, time_t now);
    bool queueCommand(const requestRecord& request);

    struct storedResult {
        authHashActionResult result;
        time_t resolvedAt = 0;  // 0 while pending
    };

    // By the stream the action was started for, then its action key.
    using actionKey = std::pair<size_t, int>;
    std::map<actionKey, storedResult> authHashResults;
    ZYN_namespace::mutex lock;
    unsigned nextKey = 1;
    std::map<unsigned, serverMapEntry> serverMap;
    bool authhashWarningShown = false;  // under gYP2Mutex
    bool backupCutLogged = false;
    versionInfo versionNotice;
};
