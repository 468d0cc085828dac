#include "admin/directoryClient.h"

#include <atomic>

namespace {

class standIn final : public directoryClient {
public:
    void runAuthHashAction(size_t, const uniString::utf8&, int, const uniString::utf8&, const formFields&) override {}
    bool hasAuthHashActionResult(size_t, const uniString::utf8&) override { return false; }
    int stationID(size_t) override { return 0; }
    uniString::utf8 clientKey() override { return {}; }
    versionInfo updateInfo() override { return {}; }
};

standIn gStandIn;
std::atomic<directoryClient*> gClient{&gStandIn};

}  // namespace

directoryClient& theDirectoryClient() { return *gClient.load(); }

void setDirectoryClient(directoryClient* client) { gClient.store(client ? client : &gStandIn); }
