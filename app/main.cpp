// Process entry: wires the layers above the server core into it.
#include <utility>
#include <vector>

#include "admin/directoryClient.h"
#include "admin/protocol_admincgi.h"
#include "base/uniString.h"
#include "config/config.h"
#include "directory/updater.h"
#include "directory/yp2.h"
#include "http/listenerMakers.h"
#include "http/protocol_HTTPStyle.h"
#include "protocols/protocol_FlashPolicyServer.h"
#include "protocols/protocol_marovia1Client.h"
#include "protocols/protocol_marovia2Client.h"
#include "protocols/protocol_maroviaSource.h"
#include "protocols/protocol_tsrn2Source.h"
#include "relay/relayStarts.h"
#include "server/mainLoop.h"
#include "server/microConnection.h"
#include "server/processEntry.h"
#include "server/serverReloadTarget.h"
#include "server/serverStartup.h"
#include "server/streamData.h"
#include "server/versionInfo.h"

namespace {

// The connection objects of the layers above the core, which the sniffer
// creates by the first bytes of a connection. A kind without a maker is
// closed on arrival.
void registerProtocolMakers() {
    // Must be a reference: the makers are stored in the shared registry, and a copy would lose
    // them when this function returns.
    auto& makers = microConnection::makers();
    makers.http = [](microConnection::peer& p, const std::string& line, int protocols, bool isPost) -> runnable* {
        // The bytes already read from the socket move into the new object along with the first
        // byte, since they cannot be read from the socket again. The peer's buffer must not be
        // relied on afterwards.
        return new protocol_HTTPStyle(p.socket, p.hostName, p.address, p.port, line, protocols, isPost, p.firstByte,
                                      std::move(p.received));
    };
    makers.v1Source = [](microConnection::peer& p, int listenPort, const uniString::utf8& line) -> runnable* {
        return new protocol_maroviaSource(p.socket, p.hostName, p.address, p.port, listenPort, line, p.firstByte,
                                          std::move(p.received));
    };
    listenerMakers::get().v1 = &protocol_marovia1Client::make;
    listenerMakers::get().v2 = &protocol_marovia2Client::make;
    listenerMakers::get().admin = &protocol_admincgi::make;
    makers.v2Source = [](microConnection::peer& p, const uniString::utf8& frame) -> runnable* {
        // The frame is passed as pointer and length, so a zero byte inside it does not cut it
        // short.
        return new protocol_tsrn2Source(p.socket, p.hostName, p.address, p.port, frame.data(), frame.size(),
                                        p.firstByte, std::move(p.received));
    };
    // Nothing a policy request is followed by is read.
    makers.flashPolicy = [](const microConnection::peer& p) -> runnable* {
        return new protocol_FlashPolicyServer(p.socket, p.hostName, p.address, p.port);
    };
}

// What the administration pages ask of the directory client.
class pagesDirectoryClient final : public directoryClient {
public:
    void runAuthHashAction(size_t sid, const uniString::utf8& key, int cmd, const uniString::utf8& path,
                           const formFields& fields) override {
        yp2::runAuthHashAction(sid, key, cmd, path, fields);
    }
    bool hasAuthHashActionResult(size_t sid, const uniString::utf8& key) override {
        // The question is only whether a result exists, so the result itself goes into a local
        // that is thrown away.
        yp2::authHashActionResult unused;
        return yp2::getAuthHashActionResult(sid, key, unused, false);
    }
    int stationID(size_t sid) override { return streamData::getYPStationID(sid); }
    uniString::utf8 clientKey() override { return gOptions.directoryclientkey(); }
    versionInfo updateInfo() override {
        versionInfo v;
        // Fills the local through a reference; the caller receives its own copy and shares no
        // state with the updater.
        getUpdateInfo(v);
        return v;
    }
};

// The clients of the directory layer, which the start-up schedules after the
// relays.
void registerClientMakers() {
    // Static because its address is handed out: the object must still exist when the pages use it,
    // long after this function has returned.
    static pagesDirectoryClient forPages;
    setDirectoryClient(&forPages);
    // Nothing is created here. Each call of a maker returns a new object, at the time the start-up
    // code chooses.
    clientMakers().directory = []() -> runnable* { return new yp2(); };
    clientMakers().updater = []() -> runnable* { return new updater(); };
    yp2::installServerLink();
    // The hook is a function rather than a number, so whoever calls it gets the queue's size at
    // that moment.
    gServiceHooks().directoryQueueSize = [] { return static_cast<size_t>(yp2::requestQueueSize()); };
}

}  // namespace

// Registration comes first because processCommandLine takes over from here and its result becomes
// the exit status. A maker registered after that call would come too late for the connections and
// clients that need it.
int main(int argc, char** argv) {
    registerProtocolMakers();
    relayStarts::registerMakers();
    registerClientMakers();
    registerStreamConfigReload();
    std::vector<uniString::utf8> args;
    // Starts at 1 to leave out the program's own path, which travels separately: "server a.conf"
    // gives args {"a.conf"} and programPath {"server"}.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<uniString::utf8> programPath;
    // The language allows argc to be 0, in which case argv[0] is null and must not be made into a
    // string; programPath then stays empty.
    if (argc > 0) programPath.emplace_back(argv[0]);
    return processCommandLine(args, programPath);
}
