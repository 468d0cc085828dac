// The directory-key modes of the administration interface: the key page's
// forms forwarded to the directory (createauthhash, updateauthhash), the
// poll for the directory's answer (processing) and a key typed in by hand
// (manualauthhash).
//
// The coded replies are short texts whose first line is a code; the page
// inserts the rest as HTML, so every text from the directory is escaped.
#include <memory>

#include "admin/protocol_admincgi.h"
#include "base/logSafe.h"
#include "base/logger.h"
#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "base/urlUtils.h"
#include "base/xmlEscape.h"
#include "base/xmlNode.h"
#include "config/config.h"
#include "config/directoryTrust.h"
#include "directory/yp2.h"
#include "server/streamData.h"

using result_t = runnable::timeSliceResult;
using uniString::utf8;

namespace {

// A complete reply, blank line and body included, sent as it is without httpReply. The length 5
// counts the three digits and the CR LF after them, so it must change with the body.
const char* const doneReply =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\nCache-Control:no-cache\r\n"
    "Access-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n200\r\n";
// The same shape as doneReply, but code 666 tells the poller that the answer is still pending.
const char* const waitingReply =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\nCache-Control:no-cache\r\n"
    "Access-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n666\r\n";
// This head and statusHead stop after the last header line, with no blank line and no length,
// because the body is passed to httpReply separately.
const char* const codedHead =
    "HTTP/1.1 200\r\nContent-Type:text/plain\r\nCache-Control:no-cache\r\nAccess-Control-Allow-Origin:*\r\n"
    "Connection:close\r\n";
const char* const statusHead =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nCache-Control:no-cache\r\nAccess-Control-Allow-Origin:*\r\n"
    "Connection:close\r\n";
const char* const queuedReply = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";
const char* const manualNotSavedHead =
    "HTTP/1.1 667\r\nContent-Type:text/plain\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n";

// Carries its own code line, 667, so it goes straight to httpReply. Passing it through the coded
// helper would put a second code in front of it.
const char* const notSavedText =
    "667\r\nError saving configuration file. Check that you have<br>write access and the configuration file "
    "still exists.";
// Has no code line of its own. For this reply the 667 stands in the status line of
// manualNotSavedHead.
const char* const manualNotSavedText =
    "Error saving changes to the configuration file.<br>Check that you have write access and the<br>specified "
    "configuration file still exists.<br><br>The requested authhash change was applied.";
// Our own codes for what the directory did not cause.
constexpr int badKeyFromDirectory = 502;
constexpr int badKeyTyped = 400;
constexpr int noSource = 404;

utf8 dec(long long n) { return utf8(stringUtil::tos(n)); }
void logInfo(const utf8& text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }

utf8 streamText(size_t sid) { return dec(static_cast<long long>(sid)); }

}  // namespace

// Changes the key in the running server only. Saving it to the configuration file is the caller's
// separate step through writeStreamAuthhash. An empty key clears the stream's key.
void applyStreamAuthhash(size_t sid, const utf8& key) {
    gOptions.setOption("streamauthhash_" + streamText(sid), key);
    streamData* s = streamData::accessStream(sid);
    // A stream that is not running has no live settings to update, so the option set above is the
    // whole change.
    if (!s) return;
    // These settings are copied out while s is still held, since s is not touched again after
    // streamClientLost.
    const utf8 url = s->getStreamUrl();
    const int maxUsers = s->getMaxUsers();
    const int maxBitrate = s->getMaxBitrate();
    streamData::streamClientLost(utf8("[ADMINCGI] "), s);
    // The URL and both limits go back in unchanged, so the key is the only setting this call
    // alters.
    streamData::updateStreamConfig(sid, key, url, maxUsers, maxBitrate);
}

namespace {

// The form rows of a check answer, the directory's values escaped.
utf8 checkFormRows(const xmlNode* root) {
    // A node the answer lacks yields an empty string, so its form field is shown blank. Escaping
    // happens here, in one place, because the values land inside quoted attributes and a textarea.
    // A quote or angle bracket left raw would break the form.
    const auto value = [root](const char* name) {
        return escapeXML(xmlNode::findNodeText(root, std::string("/response/data/") + name, ""));
    };
    const auto textRow = [&](const char* label, const char* name, int maxLength) {
        return utf8("<tr id=\"hide\"><td>") + label + "</td><td><input type=\"text\" name=\"" + name + "\" id=\"" +
               name + "\" maxlength=\"" + dec(maxLength) + "\" value=\"" + value(name) + "\"></td></tr>";
    };
    // Used twice below: as the checkbox's value and to decide whether it starts ticked. Only the
    // exact text "1" ticks it.
    const utf8 privateValue = value("private");
    utf8 rows = textRow("Station Name", "stationname", 100);
    rows += "<tr id=\"hide\"><td>Description</td><td><textarea name=\"description\" id=\"description\" "
            "maxlength=\"150\">" +
            value("description") + "</textarea></td></tr>";
    rows += textRow("Tags", "keywords", 120);
    rows += textRow("Website", "website", 128);
    // The drop-down lists are sent without options, and the hidden field beside them carries the
    // directory's value. The language and country rows work the same way.
    rows += "<tr id=\"hide\"><td>Genre</td><td><input type=\"hidden\" name=\"genre\" id=\"genre\" value=\"" +
            value("genre") +
            "\"><select name=\"primarygenre\" id=\"primarygenre\"></select> <select name=\"subgenre\" "
            "id=\"subgenre\"></select></td></tr>";
    rows += "<tr id=\"hide\"><td>Language</td><td><input type=\"hidden\" name=\"langid\" id=\"langid\" value=\"" +
            value("langid") + "\"><select name=\"lang\" id=\"lang\"></select></td></tr>";
    rows += "<tr id=\"hide\"><td>Country</td><td><input type=\"hidden\" name=\"countryiso\" id=\"countryiso\" "
            "value=\"" +
            value("countryiso") + "\"><input type=\"hidden\" name=\"stateiso\" id=\"stateiso\" value=\"" +
            value("stateiso") +
            "\"><select name=\"ctry\" id=\"ctry\"></select> <select name=\"us_states\" "
            "id=\"us_states\"></select></td></tr>";
    rows += "<tr id=\"hide\"><td>City (Optional)</td><td><input type=\"text\" name=\"city\" id=\"city\" "
            "maxlength=\"128\" value=\"\"></td></tr>";
    rows += "<tr id=\"hide\"><td>Make Primary<br>Server Private</td><td><input type=\"checkbox\" name=\"private\" "
            "id=\"private\" value=\"" +
            privateValue + "\"" + (privateValue == "1" ? utf8(" checked=\"true\"") : utf8()) +
            "> <input type=\"button\" value=\"?\" id=\"privatehelp\"></td></tr>";
    rows += "<tr id=\"hide\"><td colspan=\"2\"><input type=\"submit\" value=\"Update Authhash\"> <input "
            "type=\"button\" value=\"Cancel\" onclick=\"location.href='admin.cgi?sid=0'\"></td></tr>";
    return rows;
}

}  // namespace

// ---------------------------------------------------------------- forward

void protocol_admincgi::authhashForward(size_t sid, bool update, result_t& result) {
    // Line ends after the form data are cut off, or they would become part of the last field's
    // value. A body of "a=1&b=2" followed by CR LF must give b the value "2".
    utf8 body = m_request.postBody;
    while (!body.empty() && (body[body.size() - 1] == '\n' || body[body.size() - 1] == '\r'))
        body = body.substr(0, body.size() - 1);
    const std::string latin1 = body.toANSI(true);
    webClient::fieldMap fields;
    // The body is split at '&' and '=' before anything is decoded, so an encoded separator inside
    // a value stays part of that value. Only the first '=' divides a piece: "a=b=c" gives the name
    // a and the value "b=c". A name that occurs twice keeps its last value.
    for (const std::string& piece : stringUtil::tokenize(latin1, '&')) {
        const size_t eq = piece.find('=');
        // A piece without '=' is a name with an empty value.
        if (eq == std::string::npos)
            fields[urlUtils::urlDecode(piece)] = utf8();
        else
            fields[urlUtils::urlDecode(piece.substr(0, eq))] = urlUtils::urlDecode(piece.substr(eq + 1));
    }
    // Set after the form is read, so a posted field of the same name cannot replace them. The
    // authhash of an update is set last for the same reason.
    fields["vran"] = "1";
    fields["k"] = gOptions.directoryclientkey();
    if (update) {
        streamInfo info;
        streamData::extraInfo extra;
        // An update sends the key the stream has now, whatever the form holds.
        streamData::getStreamInfo(sid, info, extra);
        fields["authhash"] = info.authHash;
    }
    // Kept for this stream alone: a temp ID another stream uses is another action.
    yp2::runAuthHashAction(sid, m_request.queryValue("tempid"),
                           update ? yp2::UPDATE_AUTHHASH : yp2::CREATE_AUTHHASH,
                           update ? "/updateauthhash" : "/createauthhash", fields);
    // Answers at once with an empty body, without waiting for the directory. The outcome is
    // collected by authhashProcessing, which must be asked with the same stream and the same
    // tempid.
    sendMessageAndClose(queuedReply, result);
}

// ---------------------------------------------------------------- processing

void protocol_admincgi::authhashProcessing(size_t sid, result_t& result) {
    const utf8 tempid = m_request.queryValue("tempid");
    yp2::authHashActionResult action;
    // Only this stream's own actions are found: another stream's temp ID
    // (or the server's own key request for it) answers as unknown.
    if (!yp2::getAuthHashActionResult(sid, tempid, action, false)) {
        sendMessageAndClose(doneReply, result);
        return;
    }
    // A status of 0 marks an action that has no answer yet, so the page is told to ask again.
    if (action.httpStatus == 0) {
        sendMessageAndClose(waitingReply, result);
        return;
    }
    const bool gzip = clientAcceptsGzip();
    // Builds the page's reply format, the code on the first line and the text after it. Code 404
    // with "No stream was named." gives "404", CR LF, then that sentence. The text is sent as
    // given, so callers escape outside text first.
    const auto coded = [&](const char* head, int code, const utf8& text) {
        sendMessageAndClose(httpReply(head, dec(code) + "\r\n" + text, gzip), result);
    };
    // The request itself failed, so its HTTP status becomes the code and the body is shown as
    // plain text without being parsed.
    if (action.httpStatus != 200) {
        coded(codedHead, action.httpStatus, escapeXML(action.body));
        return;
    }

    // Owns the parsed tree, so every return below frees it. A body that does not parse raises an
    // exception and is shown escaped under code 200.
    std::unique_ptr<xmlNode> root;
    try {
        root.reset(xmlNode::parse(action.body));
    } catch (const std::exception& e) {
        gLogger.log(ZYN_logger::makeErrorMessage(m_logPrefix + logSafe(utf8(e.what()))));
        coded(codedHead, 200, escapeXML(action.body));
        return;
    }
    // The directory's own verdict inside the XML, separate from the HTTP status tested above. A
    // missing node gives "0" and text without leading digits also converts to 0, so both count as
    // a refusal.
    const int code = static_cast<int>(
        std::strtol(xmlNode::findNodeText(root.get(), "/response/statusCode", "0").c_str(), nullptr, 10));
    if (code != 200) {
        const utf8 text = xmlNode::findNodeText(root.get(), "/response/statusText", "");
        const utf8 detail = xmlNode::findNodeText(root.get(), "/response/statusDetailText", "");
        // The detail is added on a new line in square brackets, and only when there is one. Both
        // parts are escaped separately so that the line break between them stays markup.
        coded(statusHead, code, escapeXML(text) + (detail.empty() ? utf8() : ".<br>[" + escapeXML(detail) + "]"));
        return;
    }

    const utf8 key = xmlNode::findNodeText(root.get(), "/response/data/authhash", "");
    const utf8 n = streamText(sid);
    // A key belongs to a stream; without one it would land in no stream's line.
    if (sid == 0 && (action.cmd == yp2::CREATE_AUTHHASH || action.cmd == yp2::REMOVE_AUTHHASH)) {
        coded(statusHead, noSource, "No stream was named.");
        return;
    }
    // Set only by the branches that have not sent a reply themselves. Each path through the switch
    // therefore sends exactly one reply, either its own or doneReply below.
    bool done = false;
    switch (action.cmd) {
        case yp2::CREATE_AUTHHASH: {
            // A key the directory should never have sent is neither saved nor used.
            if (!isValidAuthhash(key)) {
                coded(codedHead, badKeyFromDirectory, "The directory's reply holds no usable authhash.");
                break;
            }
            // The key is applied whether or not it could be written, because the directory has
            // already issued it. When the write fails the reply shows the key, so the
            // administrator can add it to the file by hand.
            const bool written = gOptions.writeStreamAuthhash(sid, key, true);
            applyStreamAuthhash(sid, key);
            if (written) {
                logInfo(utf8(config::logSectionName()) + "Created authhash for stream #" + n);
                done = true;
            } else {
                sendMessageAndClose(
                    httpReply(codedHead,
                              utf8(notSavedText) + "<br><br>Generated authhash is: " + key +
                                  "<br><br>The new authhash has been applied but will not be<br>remembered if you "
                                  "reload the server configuration<br>or restart the server without manually "
                                  "adding the<br>authhash into the appropriate configuration file.",
                              gzip),
                    result);
            }
            break;
        }
        case yp2::REMOVE_AUTHHASH: {
            // Removal follows the same order as creation: write the empty key, then clear the
            // running one even if the write failed.
            const bool written = gOptions.writeStreamAuthhash(sid, utf8(), false);
            applyStreamAuthhash(sid, utf8());
            if (written) {
                logInfo(utf8(config::logSectionName()) + "Removed authhash for stream #" + n);
                done = true;
            } else {
                sendMessageAndClose(httpReply(codedHead, notSavedText, gzip), result);
            }
            break;
        }
        // The directory has taken the new station details and the stream keeps its key, so nothing
        // is written or applied here.
        case yp2::UPDATE_AUTHHASH:
            done = true;
            break;
        // Code 668 tells the page that what follows is not a message but the form rows, filled
        // with the directory's details.
        case yp2::CHECK_AUTHHASH:
            sendMessageAndClose(httpReply(codedHead, "668\r\n" + checkFormRows(root.get()), gzip), result);
            break;
        default:
            sendMessageAndClose(httpReply(codedHead, notSavedText, gzip), result);
    }
    if (done) {
        sendMessageAndClose(doneReply, result);
        // The source is dropped only after the success reply has been handed over, and only when
        // the action carries this flag.
        if (action.noAuthhash) {
            logInfo("[ADMINCGI] Forcing stream source disconnect as unable to directly update stream details.");
            streamData::killSource(sid);
        }
    }
    // Reached once the switch has dealt with the answer. The earlier returns for a pending,
    // failed, unreadable or refused answer, or for a missing stream, do not make this second call.
    yp2::getAuthHashActionResult(sid, tempid, action, true);
}

// ---------------------------------------------------------------- manual

void protocol_admincgi::authhashManual(size_t sid, result_t& result) {
    // Every check comes before the first change, so both refusals below can truthfully say that
    // nothing was changed.
    const utf8 key = m_request.queryValue("authhash");
    const bool gzip = clientAcceptsGzip();
    // Checked before anything is written or applied; empty clears the key.
    if (!key.empty() && !isValidAuthhash(key)) {
        sendMessageAndClose(
            httpReply(statusHead,
                      dec(badKeyTyped) + "\r\nAn authhash is 20 letters and digits.<br>Nothing was changed.", gzip),
            result);
        return;
    }
    if (!streamData::isStreamSourceConnected(sid)) {
        sendMessageAndClose(
            httpReply(statusHead, dec(noSource) + "\r\nThe stream has no connected source.<br>Nothing was changed.",
                      gzip),
            result);
        return;
    }
    // As with a key from the directory, the running key changes even when the file cannot be
    // written, which is what manualNotSavedText tells the administrator.
    const bool written = gOptions.writeStreamAuthhash(sid, key, true);
    applyStreamAuthhash(sid, key);
    // Logged in both cases, since the key in use has changed by now. Only the reply depends on
    // whether the file was saved.
    logInfo(utf8(config::logSectionName()) + "Changed authhash for stream #" + streamText(sid));
    if (written)
        sendMessageAndClose(doneReply, result);
    else
        sendMessageAndClose(httpReply(manualNotSavedHead, manualNotSavedText, gzip), result);
}
