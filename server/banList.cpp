/*
 * Keeps bans in one process-wide list behind one lock and answers whether an address is covered
 * for a given stream ID. Checks turn the text into an IPv4 number before taking the lock, then
 * scan the list in order; removal compares text instead. Loading gathers a file's entries first
 * and merges them in one locked step, and saving writes one stream's entries back in the same
 * address;mask;comment form. The helpers ending in Locked expect the caller to hold the lock.
 */
#include "server/banList.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <exception>
#include <list>

#include "base/stringUtil.h"
#include "base/sync.h"
#include "server/addressListFile.h"

namespace {

using uniString::utf8;

struct banStore {
    ZYN_namespace::mutex lock;
    std::list<banList::entry> entries;
};

banStore& store() {
    static banStore s;
    return s;
}

// The first three octets always take part; of the last only the mask's bits.
bool covers(uint32_t entryIp, uint32_t ip, int mask) {
    const uint32_t m = 0xFFFFFF00u | static_cast<uint32_t>(mask & 0xFF);
    return (ntohl(entryIp) & m) == (ntohl(ip) & m);
}

// The mask must be equal, not merely wider: an address banned under mask 0 is not found when asked
// for with 255.
bool findLocked(const banStore& s, uint32_t ip, int mask, size_t sid) {
    for (const banList::entry& e : s.entries)
        if (e.sid == sid && e.mask == mask && covers(e.ip, ip, mask)) return true;
    return false;
}

bool removeLocked(banStore& s, const utf8& text, int mask, size_t sid, bool anyAddress) {
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (it->sid != sid) continue;
        // Matching is by text, so another address inside the same masked block does not remove the
        // entry.
        if (!anyAddress && (it->mask != mask || (text != it->address && text != it->resolved))) continue;
        s.entries.erase(it);
        return true;
    }
    return false;
}

// Every request asks; with no bans there is no reason to resolve anything.
bool resolveUnlessEmpty(banStore& s, const utf8& text, uint32_t& ip) {
    {
        // The lock is dropped before resolving, so the list may change before the caller locks
        // again and scans; callers therefore rely only on that later scan.
        stackLock hold(s.lock);
        if (s.entries.empty()) return false;
    }
    utf8 resolved;
    ip = addressListFile::resolve(text, resolved);
    return true;
}

// A negative mask becomes a huge unsigned number, so one comparison rejects both ends.
bool maskInRange(int mask) { return static_cast<unsigned int>(mask) <= 255; }

}  // namespace

bool banList::add(const utf8& address, int mask, const utf8& comment, size_t sid) {
    entry e;
    e.address = address;
    e.ip = addressListFile::resolve(address, e.resolved);
    // Both checks throw before the lock is taken, leaving the list untouched.
    if (!addressListFile::isUsable(e.ip)) throwRuntimeError("[BAN] Invalid IP specified - `" + address + "'");
    if (!maskInRange(mask))
        throwRuntimeError("[BAN] Invalid MASK specified - `" + stringUtil::tos(static_cast<unsigned int>(mask)) + "'");
    e.mask = mask;
    e.comment = comment;
    e.sid = sid;
    banStore& s = store();
    stackLock hold(s.lock);
    s.entries.push_back(std::move(e));
    return true;
}

bool banList::find(const utf8& address, int mask, size_t sid) {
    banStore& s = store();
    uint32_t ip;
    if (!resolveUnlessEmpty(s, address, ip)) return false;
    stackLock hold(s.lock);
    return findLocked(s, ip, mask, sid);
}

// Only entries with exactly this stream ID count, so server-wide bans are tested by asking with 0.
bool banList::isBanned(const utf8& address, size_t sid) {
    banStore& s = store();
    uint32_t ip;
    if (!resolveUnlessEmpty(s, address, ip)) return false;
    stackLock hold(s.lock);
    for (const entry& e : s.entries)
        if (e.sid == sid && covers(e.ip, ip, e.mask)) return true;
    return false;
}

bool banList::remove(const utf8& address, int mask, size_t sid, bool anyAddress) {
    banStore& s = store();
    {
        stackLock hold(s.lock);
        // The text as given is tried first, which spares a lookup when it matches.
        if (removeLocked(s, address, mask, sid, anyAddress)) return true;
    }
    // Entries added by host name may be removed by their address and the other
    // way round. The lookup may block, so it runs without the list lock.
    const utf8 other = addressListFile::lookUp(address);
    if (other.empty()) return false;
    stackLock hold(s.lock);
    return removeLocked(s, other, mask, sid, anyAddress);
}

bool banList::load(const utf8& path, size_t sid) {
    const utf8 label = addressListFile::label(sid);
    try {
        if (path.empty()) throwTaggedError(("[BAN] No " + label + " ban file").toStdString());
        std::vector<addressListFile::line> lines;
        if (!addressListFile::read(path, lines, "[BAN] ", "ban", sid)) return false;

        // Parse and resolve everything first: host-name lookups must not
        // hold up listeners waiting on the list lock.
        std::vector<entry> parsed;
        bool parseError = false;
        size_t errorLine = 0;
        for (const addressListFile::line& l : lines) {
            if (l.text.empty()) continue;
            const size_t first = l.text.find(';');
            const size_t second = first == utf8::npos ? utf8::npos : l.text.find(';', first + 1);
            if (second == utf8::npos) {
                // Reading stops here, but the entries parsed before this line are still merged
                // below; the error is raised only after that.
                parseError = true;
                errorLine = l.number;
                break;
            }
            entry e;
            e.address = l.text.substr(0, first);
            // An empty or non-numeric mask reads as 0, the whole /24.
            // Out of range values must not wrap into a valid mask.
            const long mask = strtol(l.text.substr(first + 1, second - first - 1).c_str(), nullptr, 10);
            // The range is checked while the value is still a long; -1 marks a bad mask for the
            // check below, which skips just this line.
            e.mask = mask < 0 || mask > 255 ? -1 : static_cast<int>(mask);
            e.comment = l.text.substr(second + 1);
            e.sid = sid;
            e.ip = addressListFile::resolve(e.address, e.resolved);
            const utf8 where = "[BAN] Line " + stringUtil::tos(static_cast<unsigned long>(l.number)) + " of " + label;
            if (!addressListFile::isUsable(e.ip)) {
                addressListFile::log('W', where + " ban list has been ignored (bad IP)");
                continue;
            }
            if (!maskInRange(e.mask)) {
                addressListFile::log('W', where + " ban list has been ignored (bad MASK)");
                continue;
            }
            parsed.push_back(std::move(e));
        }

        size_t added = 0;
        {
            banStore& s = store();
            stackLock hold(s.lock);
            for (entry& e : parsed) {
                if (findLocked(s, e.ip, e.mask, sid)) continue;
                s.entries.push_back(std::move(e));
                ++added;
            }
        }
        if (parseError)
            throwTaggedError(("[BAN] Parse error in " + label + " ban file on line " +
                             stringUtil::tos(static_cast<unsigned long>(errorLine))).toStdString());
        addressListFile::log('I', "[BAN] Banned " + stringUtil::tos(static_cast<unsigned long>(added)) + " IP" +
                                      (added == 1 ? "" : "'s") + " from " + label + " ban file");
        return true;
    } catch (const std::exception& ex) {
        addressListFile::log('E', ex.what());
        return false;
    }
}

bool banList::save(const utf8& path, size_t sid) {
    banStore& s = store();
    // Held through the file write as well, so the list cannot change and two saves cannot overlap.
    stackLock hold(s.lock);
    std::vector<utf8> lines;
    // The address is written as it was entered, so a host name is resolved afresh at the next
    // load.
    for (const entry& e : s.entries)
        if (e.sid == sid) lines.push_back(e.address + ";" + stringUtil::tos(e.mask) + ";" + e.comment);
    return addressListFile::save(path, lines, "[BAN] ", "ban", sid);
}

void banList::getEntries(std::vector<entry>& out, size_t sid) {
    banStore& s = store();
    stackLock hold(s.lock);
    // Copies are appended; whatever the caller already had in out stays.
    for (const entry& e : s.entries)
        if (e.sid == sid) out.push_back(e);
}
