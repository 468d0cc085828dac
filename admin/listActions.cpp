// Kicks, bans and reserved addresses: which list an action goes to, what is
// logged, when the file is saved and where the browser goes next.

#include "admin/adminInput.h"
#include "admin/protocol_admincgi.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "http/httpAdmission.h"
#include "server/addressListFile.h"
#include "server/banList.h"
#include "server/ripList.h"
#include "server/stats.h"
#include "server/streamData.h"

using result_t = runnable::timeSliceResult;
using uniString::utf8;

namespace {

utf8 sidText(size_t id) { return stringUtil::tos(static_cast<unsigned long>(id)); }
void info(const utf8& text) { gLogger.log(ZYN_logger::makeLogMessage(text)); }
void error(const utf8& text) { gLogger.log(ZYN_logger::makeErrorMessage(text)); }

// Has no leading slash because it is compared with the referer text, which is handled here in the
// form "admin.cgi?sid=3". The slash is added when a redirect target is built.
utf8 streamPageReferer(size_t sid) { return "admin.cgi?sid=" + sidText(sid); }

// List 0 falls back to a fixed file name when none is configured. A stream's own list gets its
// configured name as it is, even if that is empty.
utf8 banFile(size_t listId) {
    if (listId != 0) return gOptions.streambanfile(listId);
    const utf8 f = gOptions.banfile();
    return f.empty() ? utf8("mv_serv.ban") : f;
}

utf8 ripFile(size_t listId) {
    if (listId != 0) return gOptions.streamripfile(listId);
    const utf8 f = gOptions.ripfile();
    return f.empty() ? utf8("mv_serv.rip") : f;
}

// A piece of a kick list: a listener's address, or its unique id in digits.
// Anything else kicks nobody.
void kickPiece(size_t sid, const utf8& piece) {
    // A dot decides how the piece is read: with one it must be an address or host name, without
    // one it must be an id made of digits. So "17" kicks the listener with id 17, and "17a" kicks
    // nobody.
    if (piece.find('.') != utf8::npos) {
        if (adminInput::isAddressOrHostName(piece)) stats::kickClientsByIP(sid, piece);
        return;
    }
    for (uint8_t c : piece)
        if (c < '0' || c > '9') return;
    // An empty piece passes the digit loop without a test. Unchecked, it would convert to 0 and be
    // taken for the listener with id 0.
    if (!piece.empty()) stats::kickClientByUID(sid, static_cast<size_t>(std::strtoull(piece.c_str(), nullptr, 10)));
}

// Pieces are handled one by one, so an unusable piece is skipped and the rest of the list still
// takes effect.
void kickEach(size_t sid, const utf8& list) {
    for (const utf8& piece : stringUtil::tokenize(list, ','))
        kickPiece(sid, piece);
}

// Outside text is checked before it reaches a list or a log line as an entry.
void requireAddress(const char* tag, const utf8& text) {
    // The exception ends the edit before it touches the list. Callers run this inside listEdit,
    // which logs the message and still yields a redirect target.
    if (!adminInput::isAddressOrHostName(text)) throwRuntimeError(tag + ("Invalid IP specified - `" + text + "'"));
}

// The ban mask as the request gave it (absent: the handler's default).
void requireMask(const utf8& raw, int mask) {
    // Both forms are needed: raw text such as "abc" is refused even if mask holds a usable
    // default, and a number such as 256 is refused for its range. An absent mask passes on the
    // default alone.
    if ((!raw.empty() && !adminInput::isMask(raw)) || mask < 0 || mask > 255)
        throwRuntimeError("[BAN] Invalid MASK specified - `" + raw + "'");
}

// Runs one list edit and says where the browser goes next: back to the
// stream page or to the list page, whichever sent it. A refused edit is
// logged and still answered.
template <class Edit>
utf8 listEdit(size_t sid, const utf8& referer, const char* listMode, Edit edit) {
    // For stream 3 and mode viewban the two pages are "admin.cgi?sid=3" and
    // "admin.cgi?sid=3&mode=viewban". The referer must match one of them exactly to be recognised.
    const utf8 page = streamPageReferer(sid);
    const utf8 listPage = page + "&mode=" + listMode;
    try {
        edit();
        // After an edit that ran through, an unknown referer leads to the list page, where the
        // result can be seen.
        return "/" + (referer == page ? page : listPage);
    } catch (const std::exception& e) {
        error(e.what());
        // After a refused edit the default is the other way round: the browser goes to the stream
        // page unless it came from the list page.
        return "/" + (referer == listPage ? listPage : page);
    }
}

}  // namespace

void protocol_admincgi::kickSource(size_t sid, const utf8& referer, result_t& result) {
    streamData::killSource(sid);
    // A kick made from the summary page returns there, which is stream 0 in the address. Otherwise
    // the browser goes to the page of the stream concerned.
    const bool fromSummary = referer == "admin.cgi" || referer == "admin.cgi?sid=0";
    sendRedirect("/admin.cgi?sid=" + sidText(fromSummary ? 0 : sid), result);
}

void protocol_admincgi::kickListeners(size_t sid, const utf8& referer, const utf8& list, result_t& result) {
    // The word "all" is tested before the list is split, since as a piece it is no number and
    // would kick nobody.
    if (list == "all")
        stats::kickAllClients(sid);
    else
        kickEach(sid, list);
    const bool fromSummary = referer == "admin.cgi" || referer == "admin.cgi?sid=0";
    sendRedirect("/admin.cgi?sid=" + sidText(fromSummary ? 0 : sid), result);
}

void protocol_admincgi::addBan(size_t sid, const utf8& address, int mask, const utf8& referer, result_t& result) {
    // The list an action edits is chosen by banListId and need not have the stream's own number.
    // The redirect and the kicks below still use sid.
    const size_t listId = httpAdmission::banListId(sid);
    const utf8 label = addressListFile::label(listId);
    const utf8 target = listEdit(sid, referer, "viewban", [&]() {
        requireAddress("[BAN] ", address);
        requireMask(m_request.queryValue("banmsk"), mask);
        // A duplicate is logged and leaves list and file alone. Returning normally counts as
        // success, so listEdit picks the same page as for a new ban.
        if (banList::find(address, mask, listId)) {
            info("[BAN] `" + address + "' already in the " + label + " ban list");
            return;
        }
        banList::add(address, mask, "", listId);
        info("[BAN] Added `" + address + "/" + stringUtil::tos(mask) + "' to " + label + " ban list");
        // The file is rewritten at once, but only with this option on. Otherwise the change made
        // here stays in memory.
        if (gOptions.savebanlistonexit()) banList::save(banFile(listId), listId);
    });
    // Runs after the edit and apart from its outcome, so the named listeners are kicked even if
    // the ban was refused or already there.
    const utf8 kick = m_request.queryValue("kickdst");
    if (!kick.empty()) kickEach(sid, kick);
    sendRedirect(target, result);
}

void protocol_admincgi::removeBan(size_t sid, const utf8& address, int mask, const utf8& referer, result_t& result) {
    const size_t listId = httpAdmission::banListId(sid);
    const utf8 label = addressListFile::label(listId);
    // The edit runs while the argument is being worked out, so the list is already changed when
    // the redirect is sent.
    sendRedirect(listEdit(sid, referer, "viewban", [&]() {
                     requireAddress("[BAN] ", address);
                     requireMask(m_request.queryValue("banmsk"), mask);
                     // Nothing matched both address and mask in this list, so there is nothing to
                     // save.
                     if (!banList::remove(address, mask, listId)) {
                         info("[BAN] Unable to remove `" + address + "' from " + label + " ban list");
                         return;
                     }
                     if (gOptions.savebanlistonexit()) banList::save(banFile(listId), listId);
                     info("[BAN] Removed `" + address + "/" + stringUtil::tos(mask) + "' from " + label + " ban list");
                 }),
                 result);
}

void protocol_admincgi::addReservedIP(size_t sid, const utf8& text, const utf8& raw, const utf8& referer,
                                      result_t& result) {
    const size_t listId = httpAdmission::ripListId(sid);
    const utf8 label = addressListFile::label(listId);
    sendRedirect(listEdit(sid, referer, "viewrip", [&]() {
                     // Both texts are checked before the list is searched or changed, so a bad raw
                     // address stops the whole edit even if the name alone would do.
                     requireAddress("[RIP] ", text);
                     if (!raw.empty()) requireAddress("[RIP] ", raw);
                     if (ripList::find(text, listId)) {
                         info("[RIP] `" + text + "' already in the " + label + " rip list");
                         return;
                     }
                     // Follows which of the two texts ends up in the list, so that the log line
                     // and the flag update name the real entry.
                     utf8 entry = text;
                     // The raw address stands in for a name that does not resolve.
                     if (raw.empty()) {
                         // Without a raw address there is nothing to fall back on, and the result
                         // of the add is not looked at. With one, the result decides whether raw
                         // has to be added instead.
                         ripList::add(text, listId, false);
                     } else if (!ripList::add(text, listId, true)) {
                         ripList::add(raw, listId, false);
                         entry = raw;
                     }
                     info("[RIP] Added `" + entry + "' to " + label + " rip list");
                     if (gOptions.saveriplistonexit()) ripList::save(ripFile(listId), listId);
                     // Comes after the list has changed and uses the stored entry, to bring the
                     // listener statistics in line with the list. Removal makes the same call with
                     // false.
                     stats::updateRipFlags(listId, entry, true);
                 }),
                 result);
}

void protocol_admincgi::removeReservedIP(size_t sid, const utf8& text, const utf8& raw, const utf8& referer,
                                         result_t& result) {
    const size_t listId = httpAdmission::ripListId(sid);
    const utf8 label = addressListFile::label(listId);
    sendRedirect(listEdit(sid, referer, "viewrip", [&]() {
                     requireAddress("[RIP] ", text);
                     if (!raw.empty()) requireAddress("[RIP] ", raw);
                     utf8 entry = text;
                     bool removed = ripList::remove(text, listId);
                     // The text is tried first and raw only if that fails, because addReservedIP
                     // may have stored either of them. At most one entry is removed for each
                     // request.
                     if (!removed && !raw.empty() && ripList::remove(raw, listId)) {
                         removed = true;
                         entry = raw;
                     }
                     // Neither form was in the list, so the file and the listener flags stay as
                     // they are.
                     if (!removed) {
                         info("[RIP] Unable to remove `" + text + "' from " + label + " rip list");
                         return;
                     }
                     info("[RIP] Removed `" + entry + "' from " + label + " rip list");
                     if (gOptions.saveriplistonexit()) ripList::save(ripFile(listId), listId);
                     stats::updateRipFlags(listId, entry, false);
                 }),
                 result);
}
