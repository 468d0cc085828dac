#pragma once
// One HTTP request on a listening port, from the rest of its head to one
// reply or to the hand-off of its socket to the object that serves it (a
// listener). No connection carries a second request.
//
// States in the order a request passes through them:
//   state_GetHeaders -> state_GetLine <-> state_AnalyzeHeaders
//   -> state_DispatchRequest -> [state_RefusalDelay | state_HoldAnswer] -> state_SendText -> state_Close
// or, from state_DispatchRequest, a hand-off (done, the socket moved on).
// A page that checks a pass or Basic credential holds its reply in
// state_HoldAnswer for the address's log-in turn (loginThrottle).

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "base/socketOps.h"
#include "base/uniString.h"
#include "config/credentialLevel.h"
#include "http/httpHeadParser.h"
#include "http/httpRequestInfo.h"
#include "http/playlists.h"
#include "http/publicPageFrame.h"
#include "server/headPhase.h"
#include "server/idleTimer.h"
#include "server/loginThrottle.h"
#include "server/replyDelay.h"
#include "server/runnable.h"
#include "server/socketIO.h"

class protocol_HTTPStyle : public runnable {
public:
    // Protocol bits of the listening port, as far as this class reads them.
    static constexpr int portWebPages = 0x01;
    static constexpr int portListeners = 0x02;
    static constexpr int portV2Listeners = 0x04;
    static constexpr int portSetup = 0x80;

    // The socket belongs to the new object from here on. firstByte: when
    // the request's first byte arrived (monotonicMicroseconds(); 0: now);
    // the whole head must follow within the idle limit of it. received:
    // what came after the request line, read before the socket.
    protocol_HTTPStyle(socketOps::tSOCKET socket, const uniString::utf8& clientHostName,
                       const uniString::utf8& clientAddress, int clientPort, const std::string& requestLine,
                       int portFlags, bool isPost, long long firstByte = 0, socketInput received = {});
    ~protocol_HTTPStyle() override;
    protocol_HTTPStyle(const protocol_HTTPStyle&) = delete;
    protocol_HTTPStyle& operator=(const protocol_HTTPStyle&) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_HTTPStyle"; }
    uniString::utf8 peerAddress() const override { return m_clientAddress; }

    // Queues the whole reply; the connection closes once it is sent.
    void sendMessageAndClose(const uniString::utf8& reply, timeSliceResult& result);
    void redirectToIndex(size_t streamId, bool noStream, bool statsPage, timeSliceResult& result);
    void redirectHome(size_t streamId, timeSliceResult& result);

    // Where a stream without a URL of its own sends "/home".
    static constexpr const char* defaultHomePage = "/index.html";
    static constexpr const char* forbiddenReply = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
    static constexpr const char* notFoundReply = "HTTP/1.1 404 Not Found\r\nConnection:close\r\n\r\n";
    // The head of the refusal of an HTTP source method (SOURCE, PUT), open
    // for its body's length.
    static constexpr const char* httpSourceRefusalHead =
        "HTTP/1.1 405 Method Not Allowed\r\nAllow:GET, POST\r\nContent-Type:text/plain\r\nConnection:close\r\n";

    // Admission of this client for the stream. With logAndDelay a refusal
    // is logged and its reply (sendRefusal) held back for a second.
    bool isClientAllowed(size_t streamId, bool logAndDelay);
    void sendRefusal(timeSliceResult& result);
    // The hidden-page check and the host playlists name, for this request.
    bool isAuthorized(size_t streamId, bool skipStreamPassword, bool& adminCredential, bool hidden, bool passShowsMore,
                      bool& passAccepted);
    uniString::utf8 getListenAddress(bool streamPublic, const uniString::utf8& publicAddress,
                                     const uniString::utf8& requestHost);
    // Every pass and Basic credential the pages check: each of the two
    // takes a turn of the address (crossSite::loginKindOf) before its first
    // check, and one refused a turn is not checked (none) and the request
    // ends unanswered.
    credentialLevel checkCredential(const presentedCredential& presented, size_t streamId);
    credentialLevel checkCredential(const presentedCredential& presented, const streamCredentials& stream);

    const httpRequestInfo& request() const { return m_request; }

    // ---- page writers ----
    // Each answers one routed path (urlRouting.cpp says which) with exactly
    // one sendMessageAndClose, or a redirect.

    // Static resources.
    void sendRobotsTxt(timeSliceResult& result);
    void sendFavicon(timeSliceResult& result);
    void sendIndexCSS(timeSliceResult& result);
    void sendCollapseImage(timeSliceResult& result);
    void sendExpandImage(timeSliceResult& result);
    // "/7.html": the legacy one-line status.
    void sendLegacyStatus(size_t streamId, timeSliceResult& result);
    // Forgets the cached style sheet, icon and robots text (administrators
    // clear the caches); the next request reads the files again.
    static void clearStaticResourceCaches();

    // Playlists.
    void sendPlaylistPLS(size_t streamId, timeSliceResult& result);
    void sendPlaylistM3U(size_t streamId, timeSliceResult& result);
    void sendPlaylistASX(size_t streamId, timeSliceResult& result);
    void sendPlaylistQTL(size_t streamId, timeSliceResult& result);
    void sendPlaylistXSPF(size_t streamId, timeSliceResult& result);

    // Setup and builder modes.
    void sendRunServer(timeSliceResult& result);  // POST "/runserver"
    void sendExit(timeSliceResult& result);       // POST "/exit"
    void saveConfig(timeSliceResult& result);     // POST "/config"
    void sendConfigDownload(timeSliceResult& result);  // "/configs"
    void sendBuilderPage(timeSliceResult& result);
    void sendSetupPage(timeSliceResult& result);
    // A file of the setup or builder folder; false when the request selects
    // no folder, and the chain goes on.
    bool sendSetupFolderFile(timeSliceResult& result);
    // The 403 for a state-changing setup request from another site.
    bool refuseForeignSetupRequest(timeSliceResult& result);

    // Song history and coming songs. which: 0 the current title, 1 the next.
    void sendPlayedXML(size_t streamId, bool authorized, timeSliceResult& result);
    void sendPlayedJSON(size_t streamId, bool authorized, const uniString::utf8& callback, timeSliceResult& result);
    void sendNextSongsXML(size_t streamId, timeSliceResult& result);
    void sendNextSongsJSON(size_t streamId, const uniString::utf8& callback, timeSliceResult& result);
    void sendCurrentSong(size_t streamId, int which, timeSliceResult& result);

    // Status, list and recently played pages.
    void sendStreamStatus(size_t streamId, timeSliceResult& result);
    void sendStreamList(timeSliceResult& result, bool singleStream);
    void sendPlayedHTML(size_t streamId, timeSliceResult& result);

    // Artwork and served files.
    void sendArtwork(size_t streamId, bool playing, timeSliceResult& result);
    void sendFlashPlayer(timeSliceResult& result);
    void sendCrossdomain(timeSliceResult& result);

    // Public statistics.
    void sendStatsXML(size_t streamId, bool allStreams, const uniString::utf8& streamPath, bool showSource,
                      timeSliceResult& result);
    void sendStatsJSON(size_t streamId, bool allStreams, const uniString::utf8& streamPath, bool showSource,
                       const uniString::utf8& callback, timeSliceResult& result);

private:
    // The routing table's rows (urlRouting.cpp).
    friend struct pageRoutes;

    using state = void (protocol_HTTPStyle::*)(timeSliceResult&);

    void state_GetHeaders(timeSliceResult& result);
    void state_GetLine(timeSliceResult& result);
    void state_AnalyzeHeaders(timeSliceResult& result);
    void state_DispatchRequest(timeSliceResult& result);
    void state_RefusalDelay(timeSliceResult& result);
    void state_HoldAnswer(timeSliceResult& result);
    void state_SendText(timeSliceResult& result);
    void state_Close(timeSliceResult& result);

    // Dispatch stages.
    bool dispatchPrelude(timeSliceResult& result);
    bool dispatchPagePaths(timeSliceResult& result);
    void dispatchStreamRequest(timeSliceResult& result);
    void handOffToListener(timeSliceResult& result);
    void handOffToAdmin(timeSliceResult& result);
    // After a page: its reply waits for the turns its checks took, or is
    // dropped when one was refused.
    void holdForLogIn(timeSliceResult& result);

    // The navigation bar of a stream's page, for this client.
    publicPages::navigation pageNavigation(size_t streamId);
    void sendPlaylist(playlists::format f, size_t streamId, timeSliceResult& result);

    // The client's name for a refusal line once its look-up has come, its
    // address until then, empty when names are not looked up; never waits
    // for the look-up.
    uniString::utf8 lookUpClientName();
    // Asks to be woken when the idle limit or the head phase's is due.
    void wakeAtLimit(timeSliceResult& result) const;
    // Waits for the next bytes of the head, unless they are here already.
    void waitToRead(timeSliceResult& result) const;

    socketOps::tSOCKET m_socket;
    headPhase m_headPhase;
    uniString::utf8 m_clientHostName;
    uniString::utf8 m_clientAddress;
    int m_clientPort;
    uniString::utf8 m_logPrefix;
    std::string m_requestLine;
    int m_portFlags;
    httpRequestInfo m_request;
    httpHeadParser m_head;
    uniString::utf8 m_userAgent;
    const char* m_sendPtr = nullptr;
    unsigned int m_sendRemaining = 0;
    uniString::utf8 m_reply;
    uniString::utf8 m_lineBuffer;
    socketInput m_input;
    idleTimer m_idle;
    state m_state;
    state m_nextState = nullptr;

    // Dispatch values of the prelude.
    uniString::utf8 m_requestHost;
    int m_requestedSid = -1;
    size_t m_streamId = 1;
    bool m_noStream = false;
    uniString::utf8 m_streamListenPath;
    // The page asked for is hidden: shown to an administrator, it is
    // framed by no other site.
    bool m_hiddenPage = false;

    // Set by a logged refusal: its reply waits until then, without holding
    // up the network thread.
    bool m_refusalDelayed = false;
    replyDelay m_refusalDelay;

    // The log-ins of the request: its pass, its Authorization credential.
    // One is refused when no check found it right anywhere.
    struct logIn {
        std::optional<loginThrottle::turn> turn;
        credentialLevel best = credentialLevel::none;
    };
    logIn m_logIns[2];
    replyDelay m_answerDelay;
};
