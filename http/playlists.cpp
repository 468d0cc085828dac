/*
 * Builds the playlist text that points a player at a stream, in five formats, and sends it. Each
 * public send method only picks a format; sendPlaylist checks admission, gathers the stream's
 * facts into an input and asks head and body for the two halves of the reply. body cleans and
 * escapes the texts once, through prepare, before a format writer joins them, so the writers paste
 * them in as they are. No state is kept between requests.
 */
#include "http/playlists.h"

#include "base/serviceUtil.h"
#include "base/socketOps.h"
#include "base/stringUtil.h"
#include "base/xmlEscape.h"
#include "http/protocol_HTTPStyle.h"
#include "http/streamSnapshot.h"
#include "server/serverStartup.h"

namespace playlists {

namespace {

// XML readers compare a namespace as plain text and fetch nothing from it, so each character
// counts, the closing slash too.
const char xspfNamespace[] = "http://xspf.org/ns/0/";

// The texts as one format writes them: printable in every format (a line
// format keeps each on its line), and escaped in an XML format.
struct texts {
    // Already in final form for one format: fitting them a second time would escape the escapes,
    // turning "&amp;" into "&amp;amp;".
    uniString::utf8 host, name, infoUrl;
    std::vector<uniString::utf8> backups;
};

// Cleaning comes first, so that escaping works on the characters that are really written.
uniString::utf8 fitted(const uniString::utf8& text, bool xml) {
    const uniString::utf8 printable = stringUtil::printableText(text);
    return xml ? escapeXML(printable) : printable;
}

texts prepare(const input& in, bool xml) {
    auto fit = [xml](const uniString::utf8& t) { return fitted(t, xml); };
    texts t;
    t.host = fit(in.host);
    t.name = fit(in.name);
    t.infoUrl = fit(in.infoUrl);
    // The named server goes in front of the list: with two more in the list, backups holds three
    // entries. Without a named server it stays empty, whatever the list holds, and the writers
    // then leave out their backup parts.
    if (!in.backupServer.empty()) {
        t.backups.push_back(fit(in.backupServer));
        for (const auto& b : in.backupServers) t.backups.push_back(fit(b));
    }
    return t;
}

// "http://" A ":" port P, the stream's own URL without its container suffix.
uniString::utf8 streamUrl(const input& in, const texts& t, bool xml) {
    // The path is fitted here and not in prepare, so xml must be the value t was prepared with;
    // otherwise host and path would follow different rules. No slash is added, as the path brings
    // its own.
    return "http://" + t.host + ":" + stringUtil::tos(in.port) + fitted(in.path, xml);
}

// The cast fixes the type handed to tos, since size_t is not unsigned long on every platform,
// 64-bit Windows for one.
std::string decimal(size_t n) { return stringUtil::tos(static_cast<unsigned long>(n)); }

uniString::utf8 pls(const input& in, const texts& t, bool vzx) {
    // The count covers the stream itself and its backups and has to match the entries written
    // below: two backups give 3, with File1 to File3.
    uniString::utf8 out("[playlist]\nNumberOfEntries=" + decimal(1 + t.backups.size()));
    out += "\nFile1=" + streamUrl(in, t, false) + (vzx ? ";stream.vzx\n" : "\n");
    if (!t.name.empty()) out += "Title1=" + t.name + "\n";
    // A length of -1 marks a stream with no known end.
    out += "Length1=-1\n";
    for (size_t i = 0; i < t.backups.size(); ++i) {
        const std::string n = decimal(i + 2);
        out += "File" + n + "=" + t.backups[i];
        if (!t.name.empty()) out += "\nTitle" + n + "=" + t.name;
        out += "\nLength" + n + "=-1\n";
    }
    out += "Version=2";
    return out;
}

uniString::utf8 m3u(const input& in, const texts& t, bool vzx) {
    // An empty name still leaves "#EXTINF:-1," in place, because each URL is paired with the line
    // before it.
    uniString::utf8 out("#EXTM3U\n#EXTINF:-1," + t.name);
    out += "\n" + streamUrl(in, t, false) + (vzx ? ";stream.vzx" : "");
    for (const auto& b : t.backups) out += "\n#EXTINF:-1," + t.name + "\n" + b;
    return out;
}

uniString::utf8 asx(const input& in, const texts& t, bool vzx) {
    // The line end belongs to the title, so a nameless stream leaves no blank line. The same text
    // serves the whole list and each entry.
    const uniString::utf8 title = t.name.empty() ? uniString::utf8() : "<title>" + t.name + "</title>\n";
    uniString::utf8 out("<asx version=\"3.0\">\n" + title);
    out += "<entry>\n" + title + "<ref href=\"" + streamUrl(in, t, true) + (vzx ? ";stream.vzx" : "") +
           "\"/>\n</entry>";
    for (const auto& b : t.backups) out += "\n<entry>\n" + title + "<ref href=\"" + b + "\"/>\n</entry>";
    if (!t.backups.empty()) out += "\n";
    out += "</asx>";
    return out;
}

uniString::utf8 qtl(const input& in, const texts& t) {
    uniString::utf8 out(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?quicktime type=\"application/x-quicktime-media-link\"?>"
        "<embed autoplay=\"true\" controller=\"true\" quitwhendone=\"false\" loop=\"false\" ");
    if (!t.name.empty()) out += "moviename=\"" + t.name + "\" ";
    // Points at this server's own pls playlist instead of the stream, so the path, the backups and
    // the container suffix play no part here.
    out += "src=\"http://" + t.host + ":" + stringUtil::tos(in.port) + "/listen.pls?sid=" + decimal(in.streamId) +
           "\" />";
    return out;
}

uniString::utf8 xspf(const input& in, const texts& t, bool vzx) {
    const uniString::utf8 title = t.name.empty() ? uniString::utf8() : "<title>" + t.name + "</title>";
    uniString::utf8 out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"");
    out += xspfNamespace;
    out += "\">";
    // The info element is written even when the web address is empty, unlike the title.
    out += title + "<info>" + t.infoUrl + "</info><trackList><track><location>" + streamUrl(in, t, true) +
           (vzx ? ";stream.vzx" : "") + "</location>" + title + "</track>";
    for (const auto& b : t.backups) {
        out += "\n<track><location>" + b + "</location>\n";
        if (!t.name.empty()) out += "<title>" + t.name + "</title>\n";
        out += "</track>";
    }
    if (!t.backups.empty()) out += "\n";
    out += "</trackList></playlist>";
    return out;
}

}  // namespace

// Ends after the last header line without the blank line that closes a head; httpReply is given
// this text together with the body.
const char* head(format f) {
    switch (f) {
        case format::pls: return "HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n";
        case format::m3u: return "HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n";
        case format::asx: return "HTTP/1.1 200 OK\r\nContent-Type:video/x-ms-asf\r\nConnection:close\r\n";
        case format::qtl:
            return "HTTP/1.1 200 OK\r\nContent-Type:application/x-quicktimeplayer\r\nConnection:close\r\n";
        case format::xspf: return "HTTP/1.1 200 OK\r\nContent-Type:application/xspf+xml\r\nConnection:close\r\n";
    }
    // Reached only by a value outside the enumeration.
    return "HTTP/1.1 200 OK\r\n";
}

uniString::utf8 body(format f, const input& in) {
    // Must agree with the constant each writer passes to streamUrl: false in pls and m3u, true in
    // asx and xspf.
    const bool xml = f == format::asx || f == format::qtl || f == format::xspf;
    const texts t = prepare(in, xml);
    const bool vzx = in.contentType == "video/vzx";
    switch (f) {
        case format::pls: return pls(in, t, vzx);
        case format::m3u: return m3u(in, t, vzx);
        case format::asx: return asx(in, t, vzx);
        case format::qtl: return qtl(in, t);
        case format::xspf: return xspf(in, t, vzx);
    }
    return {};
}

// Checks characters, not whether the address is well formed. A colon passes only inside brackets,
// so "radio:8000" is refused while "[::1]" is accepted.
bool isPlainHost(const uniString::utf8& host) {
    if (host.empty()) return false;
    if (host[0] == '[') {
        // At least one character must stand between the brackets: "[]" has size 2 and fails.
        if (host.size() < 3 || host[host.size() - 1] != ']') return false;
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            const uint8_t c = host[i];
            if (!(std::isxdigit(c) || c == ':' || c == '.')) return false;
        }
        return true;
    }
    // Taken as uint8_t because std::isalnum is undefined for negative values, which a signed char
    // would give for bytes above 127.
    for (uint8_t c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace playlists

void protocol_HTTPStyle::sendPlaylist(playlists::format f, size_t streamId, timeSliceResult& result) {
    // Comes before any stream data is read, so a refused client learns nothing of the stream.
    if (!isClientAllowed(streamId, false)) {
        sendMessageAndClose(forbiddenReply, result);
        return;
    }
    const streamSnapshot s(streamId);
    playlists::input in;
    // The Host header is the client's own text and would land in the playlist; one that is not
    // plain counts as absent, and getListenAddress moves on to its next choice.
    const uniString::utf8 host = playlists::isPlainHost(m_requestHost) ? m_requestHost : uniString::utf8();
    in.host = getListenAddress(s.info.isPublic, s.info.publicIP, host);
    if (in.host.empty()) {
        // Listening on every address and no usable Host: the address this
        // client reached.
        std::string address;
        int port = 0;
        // The port found here is dropped: the playlist names the public port whichever one the
        // client used.
        if (socketOps::getSockName(m_socket, address, port) == 0) in.host = address;
    }
    in.port = gPublicPort;
    in.path = m_streamListenPath;
    in.streamId = streamId;
    in.name = s.info.name;
    in.infoUrl = s.info.url;
    in.contentType = streamData::getStreamContentType(streamId);
    in.backupServer = s.info.backupServer;
    // Copied even when no server is named; prepare then ignores the list.
    in.backupServers = s.info.backupServers;
    // Head and body must get the same format, or the Content-Type would not match the text.
    sendMessageAndClose(httpReply(playlists::head(f), playlists::body(f, in), m_request.gzipAccepted()), result);
}

void protocol_HTTPStyle::sendPlaylistPLS(size_t streamId, timeSliceResult& result) {
    sendPlaylist(playlists::format::pls, streamId, result);
}
void protocol_HTTPStyle::sendPlaylistM3U(size_t streamId, timeSliceResult& result) {
    sendPlaylist(playlists::format::m3u, streamId, result);
}
void protocol_HTTPStyle::sendPlaylistASX(size_t streamId, timeSliceResult& result) {
    sendPlaylist(playlists::format::asx, streamId, result);
}
void protocol_HTTPStyle::sendPlaylistQTL(size_t streamId, timeSliceResult& result) {
    sendPlaylist(playlists::format::qtl, streamId, result);
}
void protocol_HTTPStyle::sendPlaylistXSPF(size_t streamId, timeSliceResult& result) {
    sendPlaylist(playlists::format::xspf, streamId, result);
}
