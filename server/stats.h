#pragma once
// Who is listening: per stream, one record per connected listener, the peak
// and the hit counter; admission against the server and stream limits with
// the preference for reserved addresses; kicks.
//
// A kicked listener keeps its record, and its place under the limits, until
// it has closed; but from the kick on it is listed nowhere and counted in no
// figure, so every page's figures agree with its listener table.

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "base/uniString.h"
#include "server/clientProtocol.h"

class stats {
public:
    struct clientData {
        time_t connectTime = 0;
        bool longListenReported = false;
        bool newListenReported = false;
        uniString::utf8 hostName;
        uniString::utf8 ipAddr;
        int port = 0;
        uniString::utf8 userAgent;
        clientProtocol* client = nullptr;
        bool reservedIP = false;
        size_t uid = 0;
        bool kicked = false;
        int clientType = 0;
    };

    struct figures {
        int listeners = 0, averageTime = 0, longListeners = 0, newListeners = 0, peak = 0, unique = 0, hits = 0;
    };

    // 1 admitted, 0 refused. An official directory tool (by User-Agent and
    // by coming from the directory host) is admitted uncounted.
    static int addClient(size_t streamId, clientProtocol* client, const uniString::utf8& hostName,
                         const uniString::utf8& ipAddr, int port, const uniString::utf8& userAgent, bool reservedIP,
                         int clientType);
    // Only for listeners that addClient counted; removing one that has no
    // record changes nothing.
    static void removeClient(size_t streamId, clientProtocol* client);

    // Whether a listener with this User-Agent and address is the directory's
    // own tool, which addClient neither counts nor lists.
    static bool isUncounted(const uniString::utf8& userAgent, const uniString::utf8& ipAddr);

    static void getStats(size_t streamId, int& listeners, int& averageTime, int& longListeners, int& newListeners,
                         int& peak, int& unique, int& hits, bool markReported);
    static figures getStats(size_t streamId, bool markReported);
    // The stream's listeners, oldest first, appended to out.
    static void getClientDataForStream(size_t streamId, std::vector<clientData>& out);
    // Both of the above from one look, for a page that shows a table and
    // its figures.
    static figures getListeners(size_t streamId, std::vector<clientData>& out);

    static void kickAllClients(size_t streamId);
    static void kickClientsByIP(size_t streamId, const uniString::utf8& ipAddr);
    static void kickClientByUID(size_t streamId, size_t uid);
    static bool kickUnreservedClient(size_t streamId, bool anyStream);

    static void resetStreamCounts(size_t streamId);
    static void updateRipFlags(size_t streamId, const uniString::utf8& ipAddr, bool reserved);
    static int getTotalUniqueListeners();
    static size_t totalClients();
    static void logPeakNumbers();

    // Forgets everything; for tests.
    static void reset();

private:
    struct streamStats {
        size_t peak = 0;
        size_t hits = 0;
        size_t listed = 0;  // the records not kicked: what the figures count
        std::map<clientProtocol*, clientData> clients;
    };

    static bool kickUnreservedLocked(size_t streamId, bool anyStream);
    static void kickRecord(streamStats& s, clientData& record);
    static figures figuresLocked(streamStats& s, bool markReported);
    static void appendListedLocked(streamStats& s, std::vector<clientData>& out);

    static std::mutex s_lock;
    static std::map<size_t, streamStats> s_streams;
    static size_t s_totalClients;
};
