// The page paths of the front door: the request path is compared exactly
// (case-sensitive, no prefixes) with each row in turn, and the first row
// whose path and port condition hold answers. A request no row takes goes on
// to the stream section.

#include <string>

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "config/config.h"
#include "config/credentialLevel.h"
#include "http/protocol_HTTPStyle.h"
#include "http/urlRouting.h"
#include "server/streamData.h"
#include "server/streamPath.h"

namespace {

uniString::utf8 sidText(size_t id) { return stringUtil::tos(static_cast<unsigned long>(id)); }

// The two classes of pages a hide setting can hide.
enum class hideClass { statistics, content };

bool isHidden(size_t hideId, hideClass c) { return urlRouting::hidesPage(hideId, c == hideClass::statistics); }

// "/statistics" would show the sources of every stream at once, which no
// single stream's password may open: only the server's own administrator
// password does, never a source password standing in for a missing one.
bool isServerAdminPass(protocol_HTTPStyle& h, size_t streamId) {
    const streamCredentials all = credentialsOfStream(streamId);
    streamCredentials serverOnly;
    serverOnly.serverAdminPassword = all.serverAdminPassword;
    serverOnly.serverAdminToken = all.serverAdminToken;
    const presentedCredential pass = readPresentedCredential(h.request().queryValue("pass"), "");
    return h.checkCredential(pass, serverOnly) == credentialLevel::serverAdmin;
}

}  // namespace

// The loader turns a global "1" into "stats"; a stream's own "1" is read the
// same way here.
bool urlRouting::hidesPage(size_t hideId, bool statisticsPage) {
    uniString::utf8 h = gOptions.getHideStats(hideId);
    if (h == "1") h = "stats";
    return h == "all" || (statisticsPage && h == "stats");
}

bool urlRouting::hasOwnHideSetting(size_t streamId) {
    return streamId != 0 && gOptions.streamhidestats_set(streamId) && !gOptions.streamhidestats(streamId).empty();
}

size_t urlRouting::hideIdFor(size_t streamId, bool named) {
    return named || hasOwnHideSetting(streamId) ? streamId : 0;
}

struct pageRoutes {
    using self = protocol_HTTPStyle;
    using result_t = runnable::timeSliceResult;
    using handler = void (*)(self&, result_t&);

    // A row's port condition: any of these flags; 0 means always.
    struct row {
        const char* path;
        const char* otherPath;  // the row also holds for this one, or null
        int anyFlag;
        bool postOnly;
        handler answer;
    };

    static bool gzip(const self& h) { return (h.m_request.flags & httpRequestInfo::acceptsGzip) != 0; }
    static size_t hideId(const self& h) { return h.m_noStream ? 0 : h.m_streamId; }
    static const uniString::utf8& callback(const self& h, uniString::utf8& keep) {
        keep = h.m_request.queryValue("callback");
        return keep;
    }

    // The general rule for a page of a hide class: shown when nothing hides
    // it or the client may see it hidden. passAccepted reports the pass
    // (with passShowsMore also where nothing hides the page).
    static bool shown(self& h, size_t streamId, size_t hide, hideClass c, bool skipStreamPassword,
                      bool passShowsMore, bool& passAccepted) {
        const bool hidden = isHidden(hide, c);
        bool adminCredential = false;
        const bool byPass =
            h.isAuthorized(streamId, skipStreamPassword, adminCredential, hidden, passShowsMore, passAccepted);
        return !hidden || adminCredential || byPass;
    }
    // A page about the request's stream, named or fallen to: judged and
    // refused as the request naming it would be when its own setting rules.
    static size_t oneStreamHideId(const self& h) { return urlRouting::hideIdFor(h.m_streamId, !h.m_noStream); }
    static bool shown(self& h, hideClass c) {
        bool passAccepted = false;
        return shown(h, h.m_streamId, oneStreamHideId(h), c, false, false, passAccepted);
    }
    static void refuse(self& h, size_t streamId, size_t hide, result_t& r) {
        h.redirectToIndex(streamId, hide == 0, true, r);
    }

    static void robots(self& h, result_t& r) { h.sendRobotsTxt(r); }
    static void favicon(self& h, result_t& r) { h.sendFavicon(r); }
    static void indexCss(self& h, result_t& r) { h.sendIndexCSS(r); }

    static void index(self& h, result_t& r) {
        if (!h.m_noStream) {
            h.sendStreamStatus(h.m_streamId, r);
            return;
        }
        size_t last = 0;
        const int active = streamData::totalActiveStreams(last);
        if (active != 1)
            h.sendStreamList(r, false);
        else if (h.m_requestedSid == 0)
            h.sendStreamList(r, true);
        else
            h.sendMessageAndClose(redirect("/index.html?sid=" + sidText(last), gzip(h)), r);
    }

    static void crossdomain(self& h, result_t& r) { h.sendCrossdomain(r); }
    static void flashPlayer(self& h, result_t& r) { h.sendFlashPlayer(r); }

    static void played(self& h, result_t& r) {
        size_t id = h.m_streamId;
        bool named = !h.m_noStream;
        if (named) {
            if (gOptions.getStreamSongHistory(id) == 0) {
                h.sendMessageAndClose(redirect("/index.html?sid=" + sidText(id), gzip(h)), r);
                return;
            }
        } else {
            bool missingSlash = false;
            const size_t byPath = streamNamedByPath(h.m_request.path, missingSlash);
            if (byPath != 0) {
                id = byPath;
                named = true;
            } else {
                size_t last = 0;
                if (streamData::totalActiveStreams(last) == 1) {
                    const char* page = gOptions.getStreamSongHistory(last) != 0 ? "/played.html?sid=" : "/index.html?sid=";
                    h.sendMessageAndClose(redirect(page + sidText(last), gzip(h)), r);
                    return;
                }
            }
        }
        const bool hidden = isHidden(named ? id : 0, hideClass::content);
        const uniString::utf8 type = h.m_request.queryValue("type");
        const bool json = type == "json";
        const bool xml = type == "xml";
        // Only the pass opens a hidden history, and only as a document.
        bool adminCredential = false, passAccepted = false;
        bool authorized = h.isAuthorized(id, false, adminCredential, hidden, false, passAccepted);
        if (hidden && !h.m_request.queryValue("pass").empty() && authorized && !json) authorized = xml;
        if (!named || (hidden && !authorized)) {
            h.redirectToIndex(id, !named, false, r);
            return;
        }
        uniString::utf8 cb;
        if (json)
            h.sendPlayedJSON(id, authorized, callback(h, cb), r);
        else if (xml)
            h.sendPlayedXML(id, authorized, r);
        else
            h.sendPlayedHTML(id, r);
    }

    static void home(self& h, result_t& r) {
        if (h.m_noStream)
            h.sendStreamList(r, false);
        else
            h.redirectHome(h.m_streamId, r);
    }

    static void songOf(self& h, result_t& r, int which) {
        if (shown(h, hideClass::content))
            h.sendCurrentSong(h.m_streamId, which, r);
        else
            refuse(h, h.m_streamId, oneStreamHideId(h), r);
    }
    static void currentSong(self& h, result_t& r) { songOf(h, r, 0); }
    static void nextSong(self& h, result_t& r) { songOf(h, r, 1); }

    static void nextSongs(self& h, result_t& r) {
        if (!shown(h, hideClass::content)) {
            refuse(h, h.m_streamId, oneStreamHideId(h), r);
            return;
        }
        uniString::utf8 cb;
        if (mapGetBool(h.m_request.query, "json", false))
            h.sendNextSongsJSON(h.m_streamId, callback(h, cb), r);
        else
            h.sendNextSongsXML(h.m_streamId, r);
    }

    static void artwork(self& h, result_t& r) {
        if (h.m_noStream || !shown(h, hideClass::content)) {
            h.redirectToIndex(h.m_streamId, h.m_noStream, true, r);
            return;
        }
        h.sendArtwork(h.m_streamId, h.m_request.path == "/playingart", r);
    }

    static void statistics(self& h, result_t& r, bool allStreams) {
        bool passAccepted = false;
        // "/statistics" covers every stream: only administrators' passwords
        // open it when hidden.
        // A stream's statistics show its source to its password.
        const bool show = shown(h, h.m_streamId, hideId(h), hideClass::statistics, allStreams, !allStreams,
                                passAccepted) &&
                          (allStreams || !h.m_noStream);
        if (!show) {
            h.redirectToIndex(h.m_streamId, h.m_noStream, true, r);
            return;
        }
        // Source details of every stream are for the server administrator.
        const bool showSource = allStreams ? isServerAdminPass(h, h.m_streamId) : passAccepted;
        uniString::utf8 cb;
        if (mapGetBool(h.m_request.query, "json", false))
            h.sendStatsJSON(h.m_streamId, allStreams, h.m_streamListenPath, showSource, callback(h, cb), r);
        else
            h.sendStatsXML(h.m_streamId, allStreams, h.m_streamListenPath, showSource, r);
    }
    static void stats(self& h, result_t& r) { statistics(h, r, false); }
    static void allStats(self& h, result_t& r) { statistics(h, r, true); }

    static void admin(self& h, result_t& r) { h.handOffToAdmin(r); }

    static void pls(self& h, result_t& r) { h.sendPlaylistPLS(h.m_streamId, r); }
    static void m3u(self& h, result_t& r) { h.sendPlaylistM3U(h.m_streamId, r); }
    static void asx(self& h, result_t& r) { h.sendPlaylistASX(h.m_streamId, r); }
    static void qtl(self& h, result_t& r) { h.sendPlaylistQTL(h.m_streamId, r); }
    static void xspf(self& h, result_t& r) { h.sendPlaylistXSPF(h.m_streamId, r); }

    static void legacyStatus(self& h, result_t& r) {
        size_t id = h.m_streamId;
        bool named = !h.m_noStream;
        if (!named) {
            bool missingSlash = false;
            const size_t byPath = streamNamedByPath(h.m_request.path, missingSlash);
            size_t last = 0;
            if (byPath != 0) {
                id = byPath;
                named = true;
            } else if (streamData::totalActiveStreams(last) == 1) {
                id = last;
            }
        }
        bool passAccepted = false;
        const size_t hide = urlRouting::hideIdFor(id, named);
        if (shown(h, id, hide, hideClass::statistics, false, false, passAccepted))
            h.sendLegacyStatus(id, r);
        else
            refuse(h, id, hide, r);
    }

    static void runServer(self& h, result_t& r) { h.sendRunServer(r); }
    static void exitServer(self& h, result_t& r) { h.sendExit(r); }
    static void saveConfig(self& h, result_t& r) { h.saveConfig(r); }
    static void configDownload(self& h, result_t& r) { h.sendConfigDownload(r); }
    static void collapseImage(self& h, result_t& r) { h.sendCollapseImage(r); }
    static void expandImage(self& h, result_t& r) { h.sendExpandImage(r); }

    // "/builder" and "/setup" always end the chain: outside setup mode they
    // send the browser to the index, whatever else the port serves.
    static void builder(self& h, result_t& r) {
        if (h.m_portFlags & self::portSetup)
            h.sendBuilderPage(r);
        else
            h.sendMessageAndClose(redirect("/index.html", gzip(h)), r);
    }
    static void setup(self& h, result_t& r) {
        if (h.m_portFlags & self::portSetup)
            h.sendSetupPage(r);
        else
            h.sendMessageAndClose(redirect("/index.html", gzip(h)), r);
    }

    static constexpr int web = self::portWebPages;
    static constexpr int setupMode = self::portSetup;

    static constexpr row rows[] = {
        {"/robots.txt", nullptr, web, false, &robots},
        {"/favicon.ico", nullptr, web | setupMode, false, &favicon},
        {"/index.css", nullptr, web | setupMode, false, &indexCss},
        {"/index.html", nullptr, web, false, &index},
        {"/crossdomain.xml", nullptr, web, false, &crossdomain},
        {"/marovia.swf", nullptr, web, false, &flashPlayer},
        {"/played.html", "/played", web, false, &played},
        {"/home.html", "/home", web, false, &home},
        {"/currentsong", nullptr, web, false, &currentSong},
        {"/nextsong", nullptr, web, false, &nextSong},
        {"/nextsongs", nullptr, web, false, &nextSongs},
        {"/streamart", "/playingart", web, false, &artwork},
        {"/stats", nullptr, web, false, &stats},
        {"/statistics", nullptr, web, false, &allStats},
        {"/admin.cgi", nullptr, web, false, &admin},
        {"/listen.pls", "/listen", web, false, &pls},
        {"/listen.m3u", nullptr, web, false, &m3u},
        {"/listen.asx", nullptr, web, false, &asx},
        {"/listen.qtl", nullptr, web, false, &qtl},
        {"/listen.xspf", nullptr, web, false, &xspf},
        {"/7.html", "/7", web, false, &legacyStatus},
        {"/runserver", nullptr, setupMode, true, &runServer},
        {"/exit", nullptr, setupMode, true, &exitServer},
        {"/config", nullptr, setupMode, true, &saveConfig},
        {"/configs", nullptr, setupMode, false, &configDownload},
        {"/collapse.png", nullptr, setupMode, false, &collapseImage},
        {"/expand.png", nullptr, setupMode, false, &expandImage},
        {"/builder", nullptr, 0, false, &builder},
        {"/setup", nullptr, 0, false, &setup},
    };

    // The first row whose path and conditions hold.
    static const row* find(const uniString::utf8& path, int portFlags, const std::string& method);
};

const pageRoutes::row* pageRoutes::find(const uniString::utf8& path, int portFlags, const std::string& method) {
    for (const row& r : rows) {
        if (path != r.path && !(r.otherPath && path == r.otherPath)) continue;
        if (r.anyFlag != 0 && (portFlags & r.anyFlag) == 0) continue;
        if (r.postOnly && method != "POST") continue;
        return &r;
    }
    return nullptr;
}

const char* urlRouting::rowFor(const uniString::utf8& path, int portFlags, const std::string& method) {
    const pageRoutes::row* r = pageRoutes::find(path, portFlags, method);
    return r ? r->path : nullptr;
}

bool protocol_HTTPStyle::dispatchPagePaths(timeSliceResult& result) {
    if (const pageRoutes::row* r = pageRoutes::find(m_request.path, m_portFlags, m_request.method)) {
        r->answer(*this, result);
        return true;
    }
    // The setup and builder folders' own files, when the request selects one.
    if ((m_portFlags & portSetup) && sendSetupFolderFile(result)) return true;
    return false;
}
