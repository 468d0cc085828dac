// The update client saves a whole package, atomically, and nothing else.

#include "directory/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/tempDir.h"
#include "server/bandwidth.h"
#include "support/scriptedHttpServer.h"
#include "webClientProbe.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every connection: one request, then the reply text.
std::string answering(const std::string& reply) {
    return R"({"servers":[{"then":[["request"],["send",)" + scriptedHttpServer::jsonText(reply) + "]]}]}";
}

// Every byte value, so a text-mode write or a lost byte shows.
std::string package() {
    std::string p;
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b) p.push_back(static_cast<char>(b));
    return p;
}

class updaterTest : public webClientTest {
protected:
    void SetUp() override {
        webClientTest::SetUp();
        gOptions.setOption("yp2debug", "0");
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        home = buf;
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        webClientTest::TearDown();
        [[maybe_unused]] int rc = ::chdir(home.c_str());
    }

    // Runs one request through a fresh updater until it is done with it.
    void fetch(int port, int maxRetries = 1) {
        setOptions(1, maxRetries);
        auto* u = new updater();
        ASSERT_TRUE(runner.addRunnable(u));
        ASSERT_TRUE(u->queueRequest(get(port, "/update.tar.gz")));
        ASSERT_TRUE(waitUntil([] { return updater::getQueueLength() == 0; }, 8000));
        // Lines are written by the logger thread: all of them are in before a check.
        log.flush();
    }
    bool downloaded() {
        versionInfo v;
        EXPECT_TRUE(updater::getVersionInfo(v));
        return v.downloaded;
    }
    std::string packagePath() { return dir / updater::packageFileName; }
    // Nothing in the directory but the package (if any).
    void expectNoTemporary() {
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string(), updater::packageFileName) << "left behind: " << e.path();
    }
    void writeOlderPackage() { std::ofstream(packagePath(), std::ios::binary) << "older package"; }

    tempDir dir;
    std::string home;
};

struct saveCase {
    const char* name;
    std::string reply;
};

void PrintTo(const saveCase& c, std::ostream* os) { *os << c.name; }

class updaterSaves : public updaterTest, public ::testing::WithParamInterface<saveCase> {};

TEST_P(updaterSaves, AWholePackageByteForByteWithoutTheExecuteBit) {
    writeOlderPackage();
    scriptedHttpServer srv(answering(GetParam().reply));
    fetch(srv.port());
    EXPECT_TRUE(readAll(packagePath()) == package()) << "saved byte for byte";
    struct stat st{};
    ASSERT_EQ(::stat(packagePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "never executable";
    EXPECT_TRUE(downloaded());
    EXPECT_TRUE(log.contains("INFO [UPDATER] Downloaded update package [10240 bytes]"));
    expectNoTemporary();
}

std::string chunked(const std::string& body) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 4000) {
        const std::string piece = body.substr(at, 4000);
        char size[16];
        snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, updaterSaves,
                         ::testing::Values(saveCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n" +
                                                                         package()},
                                           saveCase{"Chunked", chunked(package())}),
                         [](const ::testing::TestParamInfo<saveCase>& info) { return std::string(info.param.name); });

TEST_F(updaterTest, APackageCutShortLeavesTheOlderOne) {
    writeOlderPackage();
    scriptedHttpServer srv(answering("HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\nonly the start"));
    fetch(srv.port());
    EXPECT_EQ(readAll(packagePath()), "older package");
    EXPECT_FALSE(downloaded());
    EXPECT_EQ(log.count('I', "Downloaded update package"), 0u);
    expectNoTemporary();
}

// Without a declared length a package cut short looks whole: it is refused.
TEST_F(updaterTest, APackageEndedByTheServerClosingIsRefused) {
    writeOlderPackage();
    scriptedHttpServer srv(answering("HTTP/1.1 200 OK\r\n\r\n" + package()));
    fetch(srv.port());
    EXPECT_EQ(readAll(packagePath()), "older package");
    EXPECT_FALSE(downloaded());
    EXPECT_TRUE(log.contains("ERROR [UPDATER] Error downloading the update package [10240 bytes]"));
    expectNoTemporary();
}

TEST_F(updaterTest, AnUnwritableWorkingDirectoryLogsTheError) {
    // /proc takes no new files, whoever runs the test.
    ASSERT_EQ(::chdir("/proc"), 0);
    scriptedHttpServer srv(answering("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    fetch(srv.port());
    EXPECT_FALSE(downloaded());
    EXPECT_EQ(log.count('E', "Error creating file "), 1u);
    EXPECT_EQ(log.count('I', "Downloaded update package"), 0u);
}

TEST_F(updaterTest, DebugLineShowsTheLengthNotTheBytes) {
    gOptions.setOption("yp2debug", "1");
    scriptedHttpServer srv(answering("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nPKG-CONTENT"));
    fetch(srv.port());
    EXPECT_TRUE(log.contains("DEBUG [UPDATER] gotResponse\nResponse body=[11 bytes]\nResponse code=[200]"));
    EXPECT_EQ(log.linesWith("PKG-CONTENT"), std::vector<std::string>{});
}

TEST_F(updaterTest, RepliesAndRequestsCountAsPrivateWebTraffic) {
    const uint64_t before = bandwidth::get(bandwidth::WEB_PRIVATE);
    webClient::responseRecord reply;
    reply.headers = {{"content-length", "3"}};  // 14 + 1 + 2
    reply.body = {'a', 'b', 'c'};
    updater::countResponseBytes(reply);
    EXPECT_EQ(bandwidth::get(bandwidth::WEB_PRIVATE) - before, 20u);
    const webClient::requestRecord request = get(8080, "/u");
    updater::countRequestBytes(request);
    EXPECT_EQ(bandwidth::get(bandwidth::WEB_PRIVATE) - before, 20u + webClient::formatRequest(request).size());
}

TEST(updaterInstance, WithoutOneTheStaticCallsDoNothing) {
    {
        updater u;
        EXPECT_EQ(updater::getQueueLength(), 0);
        ASSERT_TRUE(u.queueRequest({}));
        EXPECT_EQ(updater::getQueueLength(), 1);
        versionInfo v;
        v.newVersion = true;
        v.version = "9.9";
        updater::setVersionInfo(v);
        versionInfo out;
        ASSERT_TRUE(updater::getVersionInfo(out));
        EXPECT_TRUE(out.newVersion);
        EXPECT_EQ(out.version, "9.9");
    }
    EXPECT_EQ(updater::getQueueLength(), 0);
    updater::setVersionInfo(versionInfo());
    versionInfo out;
    EXPECT_FALSE(updater::getVersionInfo(out));
}

}  // namespace
