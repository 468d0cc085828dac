#pragma once
// One request for "/admin.cgi", from the front door's hand-off to one reply.
//
// States in the order a request passes through them:
//   state_Initial (authorize, run one mode) -> state_Send -> state_Close;
//   a request that presents a password may first wait in state_HoldAnswer
//   for its address's turn (loginThrottle), then runs state_Initial again.
// The title update leaves state_Initial for a title state of its own; the
// log viewer streams through states of its own that reuse state_Send.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/monotonicClock.h"
#include "base/socketOps.h"
#include "base/uniString.h"
#include "http/httpRequestInfo.h"
#include "server/replyDelay.h"
#include "server/runnable.h"
#include "server/streamInfo.h"

// The HTML form of one block of the server log. lastByte (-1: none) and
// emphasisOpen carry from one block to the next.
uniString::utf8 logBlockToHtml(const char* block, size_t count, int& lastByte, bool& emphasisOpen);
uniString::utf8 errnoString();
// A chunked log view gives its place back (when it held one).
void releaseLogViewSlot(bool& held);

// A stream's directory key in force for the running process: the option and
// the live stream, which re-lists itself when the key changed.
void applyStreamAuthhash(size_t sid, const uniString::utf8& key);

// The bandwidth documents' bodies (the pages show the same figures).
uniString::utf8 bandwidthXMLBody();
uniString::utf8 bandwidthJSONBody();

class protocol_admincgi : public runnable {
public:
    // The socket belongs to the new object from here on; the request is copied.
    protocol_admincgi(socketOps::tSOCKET socket, const uniString::utf8& clientHostName,
                      const uniString::utf8& clientAddress, int clientPort, const httpRequestInfo& request);
    ~protocol_admincgi() override;
    protocol_admincgi(const protocol_admincgi&) = delete;
    protocol_admincgi& operator=(const protocol_admincgi&) = delete;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_admincgi"; }
    uniString::utf8 peerAddress() const override { return m_clientAddress; }

    // The front door's maker (listenerMakers::table::admin).
    static runnable* make(socketOps::tSOCKET socket, const uniString::utf8& hostName, const uniString::utf8& address,
                          int port, const httpRequestInfo& request);

    // Queues text as the whole reply; the connection closes once it is sent.
    void sendMessageAndClose(const uniString::utf8& text, timeSliceResult& result);

    // Fixed replies of the interface.
    static const uniString::utf8& unauthorizedReply();
    static const uniString::utf8& invalidResourceReply();
    static constexpr const char* forbiddenReply = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
    // A 302 to target, compressed as the client allows.
    void sendRedirect(const uniString::utf8& target, timeSliceResult& result);

    bool clientAcceptsGzip() const { return (m_request.flags & httpRequestInfo::acceptsGzip) != 0; }
    const httpRequestInfo& request() const { return m_request; }
    const uniString::utf8& logPrefix() const { return m_logPrefix; }

    // ---- mode handlers ----
    // Each ends in one sendMessageAndClose (or a redirect), unless it says
    // otherwise. referer is the Referer from its last "admin.cgi" on.

    // Kicks, bans and reserved addresses.
    void kickSource(size_t sid, const uniString::utf8& referer, timeSliceResult& result);
    void kickListeners(size_t sid, const uniString::utf8& referer, const uniString::utf8& list,
                       timeSliceResult& result);
    void addBan(size_t sid, const uniString::utf8& address, int mask, const uniString::utf8& referer,
                timeSliceResult& result);
    void removeBan(size_t sid, const uniString::utf8& address, int mask, const uniString::utf8& referer,
                   timeSliceResult& result);
    void addReservedIP(size_t sid, const uniString::utf8& address, const uniString::utf8& raw,
                       const uniString::utf8& referer, timeSliceResult& result);
    void removeReservedIP(size_t sid, const uniString::utf8& address, const uniString::utf8& raw,
                          const uniString::utf8& referer, timeSliceResult& result);

    // Mode updinfo: may move the object to a title state instead of replying.
    void updateTitle(size_t sid, timeSliceResult& result);

    // Artwork of the stream (playing: the playing song's own picture).
    void sendArtwork(size_t sid, bool playing, timeSliceResult& result);

    // Statistics, bandwidth and directory status documents.
    void sendStatsXML(size_t sid, int page, int iponly, timeSliceResult& result);
    void sendStatsJSON(size_t sid, int page, int iponly, const uniString::utf8& callback, timeSliceResult& result);
    void sendBandwidthXML(timeSliceResult& result);
    void sendBandwidthJSON(const uniString::utf8& callback, timeSliceResult& result);
    void sendYPStatusXML(timeSliceResult& result);
    void sendYPStatusJSON(const uniString::utf8& callback, timeSliceResult& result);

    // The log viewer: a reply of its own or the object's log states.
    void startLogView(size_t sid, bool tail, bool save, bool server, timeSliceResult& result);

    // Directory-key modes.
    void authhashProcessing(size_t sid, timeSliceResult& result);
    void authhashManual(size_t sid, timeSliceResult& result);
    // createauthhash (update false) and updateauthhash, POST only.
    void authhashForward(size_t sid, bool update, timeSliceResult& result);
    // register; action is the query value "register".
    void authhashRegister(size_t sid, const uniString::utf8& action, timeSliceResult& result);

    // ---- pages (admin/pages/) ----
    void sendBanListPage(size_t sid, timeSliceResult& result);
    void sendReservedListPage(size_t sid, timeSliceResult& result);
    void sendHistoryPage(size_t sid, timeSliceResult& result);
    void sendBandwidthPage(size_t sid, int refresh, timeSliceResult& result);
    void sendSummaryPage(int refresh, timeSliceResult& result);
    void sendStreamPage(size_t sid, bool refresh, timeSliceResult& result);
    void sendSourceDetailsPage(const uniString::utf8& hostName, timeSliceResult& result);
    // action: 0 create, 1 update, 2 remove, 3 manual.
    void sendAuthhashPage(size_t sid, int action, const streamInfo& info, timeSliceResult& result);

private:
    using state = void (protocol_admincgi::*)(timeSliceResult&);

    void state_Initial(timeSliceResult& result);
    void state_HoldAnswer(timeSliceResult& result);
    void state_Send(timeSliceResult& result);
    void state_Close(timeSliceResult& result);

    // Small modes the dispatcher carries out itself (admincgiDispatcher.cpp).
    void clearCaches(timeSliceResult& result);
    void reloadConfiguration(timeSliceResult& result);
    void rotateLogs(timeSliceResult& result);
    void startRelay(size_t sid, const uniString::utf8& referer, timeSliceResult& result);

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_clientHostName;
    uniString::utf8 m_clientAddress;
    int m_clientPort;
    uniString::utf8 m_logPrefix;
    httpRequestInfo m_request;
    long long m_lastActivity;  // monotonicMicroseconds()
    state m_state;
    state m_nextState = nullptr;
    const char* m_sendPtr = nullptr;
    unsigned int m_sendRemaining = 0;
    uniString::utf8 m_reply;  // keeps the bytes m_sendPtr points into
    // The presented password has been judged and its answer is due.
    bool m_loginAnswered = false;
    replyDelay m_answerDelay;

    // ---- mode state ----
    // A pending title update (written by the dispatcher, read by the title
    // states).
    size_t m_updateStreamId = 1;
    uniString::utf8 m_updateSong;
    uniString::utf8 m_updateUrl;
    uniString::utf8 m_updateDJ;

    // The log viewer's working state; the destructor releases what is open.
    void state_LogStart(timeSliceResult& result);
    void state_LogChunk(timeSliceResult& result);
    void state_LogEnd(timeSliceResult& result);
    void state_SendFinalChunk(timeSliceResult& result);
    void queueLogChunk(const uniString::utf8& text, state next, timeSliceResult& result);
    bool openLogFile();
    void reopenLogIfReplaced();

    int m_logFd = -1;
    std::string m_logPath;
    bool m_logCounted = false;  // holds one of the few chunked views allowed at once
    bool m_logTail = false;
    int m_logDownload = 0;
    uniString::utf8 m_logHeadText;
    uniString::utf8 m_logPageText;
    uniString::utf8 m_logTailText;
    uniString::utf8 m_logChunk;  // the chunk being sent
    std::vector<char> m_logReadBuffer;
    z_stream m_logZStream{};
    bool m_logZStreamActive = false;
    struct {
        bool emphasisOpen = true;
        int lastByte = -1;  // none yet
    } m_logCarry;
    // The caller's level, for the views only the server administrator may see.
    bool m_serverAdmin = false;
};
