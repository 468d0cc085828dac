/*
 * Keeps one process-wide list of reserved addresses, each entry tagged with the stream id it
 * belongs to, and answers whether an address is reserved for an id. Text from a caller or a file
 * is resolved into an entry first and joins the list only if its IP is usable. One mutex guards
 * the list, and slow name lookups are done before taking it. A reload replaces the entries of a
 * single id and leaves the others alone.
 */
#include "server/ripList.h"

#include <exception>
#include <list>

#include "base/stringUtil.h"
#include "base/sync.h"
#include "config/config.h"
#include "server/addressListFile.h"

namespace {

using uniString::utf8;

struct ripStore {
    ZYN_namespace::mutex lock;
    std::list<ripList::entry> entries;
};

ripStore& store() {
    static ripStore s;
    return s;
}

// Does not judge the result: add() and load() both test ip with isUsable() before they keep the
// entry. It may wait on a name lookup, so call it without the list lock.
ripList::entry makeEntry(const utf8& text, size_t sid) {
    ripList::entry e;
    e.address = text;
    e.sid = sid;
    e.ip = addressListFile::resolve(text, e.resolved);
    return e;
}

// An entry answers to the text it was entered with as well as to its resolved form.
bool matches(const ripList::entry& e, const utf8& text) { return text == e.address || text == e.resolved; }

// The caller holds s.lock. Erases the first match only, so an address added twice takes two
// removals. With anyAddress the text is ignored and the oldest entry of sid goes.
bool removeLocked(ripStore& s, const utf8& text, size_t sid, bool anyAddress) {
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (it->sid != sid || (!anyAddress && !matches(*it, text))) continue;
        s.entries.erase(it);
        return true;
    }
    return false;
}

}  // namespace

bool ripList::add(const utf8& address, size_t sid, bool quiet) {
    entry e = makeEntry(address, sid);
    if (!addressListFile::isUsable(e.ip)) {
        if (quiet) return false;
        throwRuntimeError("[RIP] Invalid IP specified - `" + address + "'");
    }
    ripStore& s = store();
    stackLock hold(s.lock);
    // No check for duplicates here, unlike load().
    s.entries.push_back(std::move(e));
    return true;
}

bool ripList::find(const utf8& address, size_t sid) {
    ripStore& s = store();
    stackLock hold(s.lock);
    for (const entry& e : s.entries)
        if (e.sid == sid && matches(e, address)) return true;
    return false;
}

bool ripList::remove(const utf8& address, size_t sid, bool anyAddress) {
    ripStore& s = store();
    {
        stackLock hold(s.lock);
        if (removeLocked(s, address, sid, anyAddress)) return true;
    }
    // The lookup may block, so it runs without the list lock.
    const utf8 other = addressListFile::lookUp(address);
    // Nothing further to try. Otherwise the second pass starts from a fresh look at the list,
    // which may have changed while the lock was free.
    if (other.empty()) return false;
    stackLock hold(s.lock);
    return removeLocked(s, other, sid, anyAddress);
}

bool ripList::load(const utf8& path, size_t sid) {
    const utf8 label = addressListFile::label(sid);
    try {
        if (path.empty()) throwTaggedError(("[RIP] No " + label + " rip file").toStdString());
        std::vector<addressListFile::line> lines;
        // A failed read returns before the list is touched, so the old entries stay in force.
        if (!addressListFile::read(path, lines, "[RIP] ", "rip", sid)) return false;

        // Resolve first: host-name lookups must not hold up listeners waiting
        // on the list lock, and a listener sees the old list until the new one
        // is complete.
        std::vector<entry> parsed;
        for (const addressListFile::line& l : lines) {
            if (l.text.empty()) continue;
            entry e = makeEntry(l.text, sid);
            if (!addressListFile::isUsable(e.ip)) {
                addressListFile::log('W', "[RIP] Line " + stringUtil::tos(static_cast<unsigned long>(l.number)) +
                                              " of " + label + " rip list has been ignored (bad IP)");
                continue;
            }
            parsed.push_back(std::move(e));
        }

        size_t removed = 0, added = 0;
        {
            ripStore& s = store();
            // Held across both the erasing and the refilling, so find() cannot see the list of
            // this id half built.
            stackLock hold(s.lock);
            for (auto it = s.entries.begin(); it != s.entries.end();) {
                if (it->sid == sid) {
                    it = s.entries.erase(it);
                    ++removed;
                } else {
                    ++it;
                }
            }
            for (entry& e : parsed) {
                bool present = false;
                for (const entry& o : s.entries)
                    if (o.sid == sid && matches(o, e.address)) {
                        present = true;
                        break;
                    }
                if (present) continue;
                s.entries.push_back(std::move(e));
                ++added;
            }
        }
        const utf8 count = stringUtil::tos(static_cast<unsigned long>(added));
        const char* plural = added == 1 ? "" : "'s";
        if (removed)
            addressListFile::log('I', "[RIP] Reloaded " + count + " Reserved IP" + plural + " from " + label + " rip file");
        else
            addressListFile::log('I', "[RIP] Reserved " + count + " IP" + plural + " from " + label + " rip file");
        return true;
    } catch (const std::exception& ex) {
        addressListFile::log('E', ex.what());
        return false;
    }
}

bool ripList::save(const utf8& path, size_t sid) {
    ripStore& s = store();
    stackLock hold(s.lock);
    std::vector<utf8> lines;
    for (const entry& e : s.entries)
        if (e.sid == sid) lines.push_back(e.address);
    return addressListFile::save(path, lines, "[RIP] ", "rip", sid);
}

// Appends copies to out without clearing it; the caller can use them without the lock.
void ripList::getEntries(std::vector<entry>& out, size_t sid) {
    ripStore& s = store();
    stackLock hold(s.lock);
    for (const entry& e : s.entries)
        if (e.sid == sid) out.push_back(e);
}

void reloadRipLists() {
    int loaded = ripList::load(gOptions.ripfile(), 0) ? 1 : 0;
    int tried = loaded;
    for (const auto& [sid, stream] : gOptions.getStreamConfigs(true)) {
        // A stream without a file of its own keeps its entries and is not counted. If the main
        // list loads and one of two stream files fails, loaded is 2 and tried is 3: a partial
        // reload.
        if (!gOptions.streamripfile_set(sid)) continue;
        ++tried;
        if (ripList::load(gOptions.streamripfile(sid), sid)) ++loaded;
    }
    if (tried == 0)
        addressListFile::log('I', "[RIP] No reserved lists reloaded.");
    else if (loaded == tried)
        addressListFile::log('I', "[RIP] Reloaded all reserved list(s).");
    else
        addressListFile::log('I', "[RIP] Partially reloaded reserved list(s) - check error messages above.");
}
