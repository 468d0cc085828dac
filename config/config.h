#pragma once
// The configuration object: every option of the server in typed storage,
// reached by accessors named after the keys (config::K(), config::K(id),
// config::K_set(id)) and, by key text, through the option map.
//
// Invariant: readers never lock. All option values live in one immutable
// snapshot (optionStore) that writers replace whole: a writer holds the
// configuration mutex, edits a private draft copy and publishes it at the end.
// A reader keeps the snapshot it loaded alive through its shared_ptr, so it
// can never see a torn or freed value.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/uniString.h"
#include "config/optionTable.h"

class reloadTarget;  // config/configReload.h

class config {
public:
    // Value types of the option table.
    using t_int = int32_t;
    using t_size = uint32_t;
    using t_double = double;
    using t_bool = bool;
    using t_text = uniString::utf8;

    // Stream numbers taken from a key suffix must lie in [1, maxStreamID]:
    // the storage is indexed by the number itself.
    static constexpr size_t maxStreamID = 1024;

    // Flags of the option table.
    enum : unsigned { OPT_DEFERRED = 1, OPT_INDEXED = 2, OPT_FILENAME = 4, OPT_YESNO = 8 };

    // All option values; one published snapshot is shared by every reader.
    struct optionStore {
        // Element 0 is the file last given to load().
        std::vector<uniString::utf8> configFile;
#define MV_CFG_STORE_G(key, type, def, flags) std::vector<type> key;
#define MV_CFG_STORE_S(key, type, def, flags) \
    std::map<size_t, bool> key##_streams;     \
    std::vector<type> key;
        MV_CONFIG_GLOBAL_OPTIONS(MV_CFG_STORE_G)
        MV_CONFIG_STREAM_OPTIONS(MV_CFG_STORE_S)
#undef MV_CFG_STORE_G
#undef MV_CFG_STORE_S
    };

    struct optMapEntry {
        void (config::*assign)(size_t subIndex, const uniString::utf8& text);
        uniString::utf8 (config::*getString)(size_t subIndex) const;
        size_t (config::*count)() const;
        bool (config::*multi)() const;
        uniString::utf8 (config::*defaultString)() const;
        void (config::*clear)();
        void (*changeCallback)();
        bool deferred;
        int indexed;
        // Loader rules of the key (see OPT_FILENAME, OPT_YESNO).
        bool fileName;
        bool yesNo;
    };
    using optionMap = std::map<uniString::utf8, optMapEntry>;

    // A URL split into its parts.
    struct urlObj {
        uniString::utf8 url;
        uniString::utf8 server;
        uniString::utf8 path;
        int port = 0;

        urlObj() = default;
        urlObj(const uniString::utf8& text);
        urlObj& operator=(const uniString::utf8& text) { return *this = urlObj(text); }
        urlObj(const urlObj&) = default;
        urlObj& operator=(const urlObj&) = default;
    };

    // One configured stream.
    struct streamConfig {
        size_t streamID = 1;
        uniString::utf8 authHash;
        uniString::utf8 urlPath;
        uniString::utf8 adminPassword;
        urlObj relayUrl;
        urlObj backupUrl;
        size_t maxStreamUser = 0;
        uniString::utf8 password;
        uniString::utf8 publicServer;
        bool allowRelay = true;
        bool allowPublicRelay = true;
        int maxStreamBitrate = 0;
        int portLegacy = -1;

        streamConfig() = default;
        explicit streamConfig(size_t id) : streamID(id) {}
    };

    // Stream records keyed by stream ID. Its find-or-insert creates a record
    // that carries the ID it was asked for (a plain std::map would make a
    // record claiming to be stream 1).
    class streamConfigMap : public std::map<size_t, streamConfig> {
    public:
        streamConfig& operator[](size_t id) { return try_emplace(id, id).first->second; }
    };

    config();
    ~config();
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    // ---- accessors (no lock) ----
#define MV_CFG_ACCESS_G(key, type, def, flags)                                \
    type key() const {                                                        \
        const auto s = view();                                                \
        return s->key.empty() ? type(def) : type(s->key[0]);                  \
    }
#define MV_CFG_ACCESS_S(key, type, def, flags)                                \
    type key(size_t streamId) const {                                         \
        const auto s = view();                                                \
        return streamId < s->key.size() ? type(s->key[streamId]) : type(def); \
    }                                                                         \
    bool key##_set(size_t streamId) const { return view()->key##_streams.count(streamId) != 0; }
    MV_CONFIG_GLOBAL_OPTIONS(MV_CFG_ACCESS_G)
    MV_CONFIG_STREAM_OPTIONS(MV_CFG_ACCESS_S)
#undef MV_CFG_ACCESS_G
#undef MV_CFG_ACCESS_S

    // ---- the six operations of every key (writers hold the mutex) ----
#define MV_CFG_OPS(key, type, def, flags)                              \
    void key##_assign(size_t subIndex, const uniString::utf8& text);   \
    uniString::utf8 key##_getString(size_t subIndex) const;            \
    size_t key##_count() const;                                        \
    bool key##_multi() const;                                          \
    uniString::utf8 key##_defaultString() const;                       \
    void key##_clear();
    MV_CONFIG_GLOBAL_OPTIONS(MV_CFG_OPS)
    MV_CONFIG_STREAM_OPTIONS(MV_CFG_OPS)
#undef MV_CFG_OPS

    // One consistent snapshot, for a reader that wants several values that
    // belong together.
    std::shared_ptr<const optionStore> view() const {
        if (m_txnOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return m_draft;
        return published();
    }

    const optionMap& getOptionMap() const { return m_optionMap; }
    // Grows each time a new set of values is published, never 0: a reader
    // that keeps values it read (thousands of listeners do) reads them again
    // only when this changed, instead of taking the snapshot each time.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    // Fallback readers.
    int getStreamSongHistory(size_t streamId) const;
    int getStreamAutoDumpTime(size_t streamId) const;
    // The highest bitrate (bit/s) a stream's source may have: its own
    // streammaxbitrate when set and not 0, else maxbitrate; 0 for no limit.
    int getStreamMaxBitrate(size_t streamId) const;

    // Per-stream helpers of the live reload.
    void streambanfile_reset(size_t streamId);
    void streamripfile_reset(size_t streamId);
    void streamw3clog_reset(size_t streamId);
    void streambackupurl_put(size_t streamId, const uniString::utf8& text);
    static void assignTextAt(std::vector<uniString::utf8>& v, size_t index, const uniString::utf8& value,
                             const uniString::utf8& defaultText);

    // Forgets every option value, the deferred messages and the overrides.
    void clearAll();

    // ---- stream records ----
    streamConfigMap getStreamConfigs(bool fallback);
    std::vector<streamConfig> getBackupStreamConfig(size_t streamId);
    std::vector<streamConfig> getRelayList();
    // Returns url unchanged; server, port and path leave out the user name
    // and password (up to the URL's last "@", urlUtils::withoutUserInfo).
    static uniString::utf8 parseUrl(const uniString::utf8& url, uniString::utf8& server, int& port,
                                    uniString::utf8& path);
    // One WARN line, naming the stream, for each relay or backup URL that
    // asks for TLS (this server speaks none: it is fetched as plain HTTP, on
    // port 80 unless it names one), and one for each whose user part holds
    // an unencoded "/", "?" or "#". Called once for each load of the file
    // (start-up and reload), never for a connection attempt.
    static void warnOfUrls(const streamConfigMap& streams);
    static uniString::utf8 valueAt(const std::vector<uniString::utf8>& v, size_t index,
                                   const uniString::utf8& defaultText);
    static uniString::utf8 valueAtOr(const std::vector<uniString::utf8>& v, size_t index, const char* defaultText);

    // The legacy v1 source port in effect belongs to the server core, which
    // registers a query for it at start-up; until then it reads -1.
    using legacyPortQuery = int (*)();
    static void setLegacySourcePortQuery(legacyPortQuery q);
    static int legacySourcePortInEffect();

    // ---- reading the file ----
    bool load(const uniString::utf8& path, bool checkModeWords);
    // Option lines the last load took (from the file and its includes); 0
    // for a file that read without error but held nothing usable.
    size_t optionLinesRead() const { return m_optionLines.load(); }
    bool loadFromFile(const uniString::utf8& path, const uniString::utf8& uniqueToken, bool searching);
    // A value as the reader takes it from the text after a line's "=":
    // trimmed, and for a file-name key (OPT_FILENAME) with the unique token
    // in place of every "$" (unless the token is "$") and "/" for "\".
    static uniString::utf8 valueAsRead(const uniString::utf8& written, bool fileName,
                                       const uniString::utf8& uniqueToken);

    // ---- setting options by name ----
    void setOption(const uniString::utf8& name, const uniString::utf8& value);
    std::vector<uniString::utf8> parseCommandLine(const std::vector<uniString::utf8>& args);

    // Texts the loader queued; the start-up logs them as warnings.
    std::vector<uniString::utf8> deferredMessages() const;
    bool streamOneNamed() const { return m_streamOne.load(); }
    void setStreamOneNamed(bool on) { m_streamOne.store(on); }
    // Values of deferred keys changed at run time, written by the next rewrite.
    std::map<uniString::utf8, uniString::utf8> overrides() const;

    // ---- live reload of stream configurations (configReload.cpp) ----
    // Each takes the mutex for its whole run; a record for stream 0 is
    // ignored. from is the freshly loaded file, read only.
    void removeStreamConfig(const streamConfig& record, reloadTarget& core);
    void addStreamConfig(const config& from, const streamConfig& record, reloadTarget& core);
    // Returns the change mask (streamChange bits).
    uint32_t updateStreamConfig(const config& from, const streamConfig& record, reloadTarget& core);

    // ---- stream credentials (credentials.cpp) ----
    // Rebuilds gPasswordAuthTokens and gAdminPasswordAuthTokens; logs each
    // stream without passwords or with equal ones; true when any failed.
    bool setupPasswords(const std::map<size_t, streamConfig>& streams);

    // ---- writing the file (configWriter.cpp) ----
    // Throws "Cannot open config file `F' for writing" or "I/O error writing
    // to file F"; the old file then stays as it was.
    void rewriteConfigurationFile(bool onlyChanged, bool log);
    bool editConfigFileEntry(size_t streamId, const uniString::utf8& path, const uniString::utf8& authhash,
                             bool& keyWritten, bool& streamSeen, bool topLevel);
    // editConfigFileEntry on the file the server loaded; true only when the
    // key line was written. appendWhenMissing adds the stream's lines.
    bool writeStreamAuthhash(size_t streamId, const uniString::utf8& authhash, bool appendWhenMissing);

    // ---- choosing the file (configChooser.cpp) ----
    int promptConfigFile();

    // ---- built-in served files and fixed texts (servedFiles.cpp) ----
    // Each cache is read from its file once and kept with a gzip copy (empty
    // when compression does not pay); clearServedFileCaches forgets them.
    uniString::utf8 getCrossdomainFile();
    uniString::utf8 getCrossdomainFileGzip();
    // Empty when the player file is missing: the caller replies 404.
    uniString::utf8 getFlashPlayerFile();
    uniString::utf8 getFlashPlayerFileGzip();
    uniString::utf8 getAdminCSS();
    uniString::utf8 getAdminCSSGzip();
    void clearServedFileCaches();
    uniString::utf8 getHideStats(size_t streamId) const;
    // Empty when the page may be served, else the whole reply to send.
    uniString::utf8 checkHideStats(size_t streamId, bool statsPage, bool useHomePage, bool gzip) const;
    bool getScreenLog() const;
    uniString::utf8 getRealLogFile() const;
    uniString::utf8 getConfigFile() const;
    static const uniString::utf8& serviceName();
    static const std::string& logSectionName();

private:
    using mutexType = ZYN_namespace::mutex;
    using lockGuard = stackLock;

    // Opens a write transaction on this thread (the caller holds the mutex):
    // every write goes to a draft copy, published when the outermost scope
    // ends, so readers switch from the old values to the new ones at once.
    class writeScope {
    public:
        explicit writeScope(config& c);
        ~writeScope();
        writeScope(const writeScope&) = delete;
        writeScope& operator=(const writeScope&) = delete;

    private:
        config& m_c;
        bool m_outer;
    };

    // Every option read takes the snapshot, on every thread: each thread
    // keeps the one it took last and takes it again only when new values
    // were published, so readers share no lock.
    std::shared_ptr<const optionStore> published() const {
        struct taken {
            uint64_t instance = 0;
            uint64_t generation = 0;
            std::shared_ptr<const optionStore> store;
        };
        thread_local taken last;
        const uint64_t generation = m_generation.load(std::memory_order_acquire);
        if (last.instance == m_instance && last.generation == generation) return last.store;
        std::shared_ptr<const optionStore> s;
        {
            std::lock_guard<std::mutex> g(m_publishLock);
            s = m_published;
        }
        // A store published between the two reads is newer than generation
        // says: the next read takes the snapshot again, nothing older is kept.
        last.instance = m_instance;
        last.generation = generation;
        last.store = s;
        return s;
    }
    // The previous snapshot is released outside the lock, by its last reader.
    void publish(std::shared_ptr<const optionStore> s) {
        {
            std::lock_guard<std::mutex> g(m_publishLock);
            m_published.swap(s);
        }
        m_generation.fetch_add(1, std::memory_order_acq_rel);
    }

    // The store writers edit: the draft of this thread's transaction, or,
    // outside one, a fresh copy that is published right after the edit.
    template <class F>
    void modify(F&& edit);

    void buildOptionMap();
    // getStreamConfigs for a caller that already holds the mutex.
    streamConfigMap streamConfigsHeld(bool fallback) const;
    // Handles one line of a file. belowSecret: the line before may have run
    // on into this one with part of a password, key or URL (read and set
    // for the next line).
    void readLine(const uniString::utf8& line, size_t lineNo, const uniString::utf8& path,
                  uniString::utf8& uniqueToken, bool& belowSecret);
    void applyAfterLoadFixups(bool readOk);

    mutable mutexType m_lock;
    optionMap m_optionMap;
    std::atomic<bool> m_streamOne{false};
    std::atomic<size_t> m_optionLines{0};
    std::vector<uniString::utf8> m_deferred;
    std::map<uniString::utf8, uniString::utf8> m_overrides;

    // Guards only the pointer swap and copy; values are never edited in place.
    mutable std::mutex m_publishLock;
    std::shared_ptr<const optionStore> m_published;
    std::atomic<uint64_t> m_generation{1};
    // Tells this object's snapshots from those of one that stood at the same
    // address before.
    const uint64_t m_instance = nextInstance();
    static uint64_t nextInstance() {
        static std::atomic<uint64_t> count{0};
        return ++count;
    }
    std::shared_ptr<optionStore> m_draft;
    std::atomic<std::thread::id> m_txnOwner{};

    // Legacy relay pair (relayserver, relayport): not options.
    uniString::utf8 m_relayServer;
    uniString::utf8 m_relayPort;

    // Files being read by the current load(), to stop include cycles.
    std::vector<std::string> m_readingFiles;
};

// The one configuration of the process.
extern config gOptions;

template <class F>
void config::modify(F&& edit) {
    if (m_txnOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        edit(*m_draft);
        return;
    }
    auto d = std::make_shared<optionStore>(*published());
    edit(*d);
    publish(std::move(d));
}
