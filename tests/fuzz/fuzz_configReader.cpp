// A configuration file as an administrator (or a tool writing one for them)
// may leave it: every line through the reader, then the stream records built
// from what it stored.
//
// Inputs naming "include" are skipped: an include reads whatever files its
// pattern matches on this machine, which would make a run depend on the
// machine rather than on its input. The include rules have unit tests.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "fuzzInput.h"

namespace {

// One file in a directory of its own, both gone when the run ends.
class scratchFile {
public:
    scratchFile() {
        char dir[] = "/tmp/mv_fuzz_config_XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        m_dir = dir;
        m_path = m_dir + "/fuzz.conf";
    }
    ~scratchFile() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_dir, m_path;
};

const std::string& filePath() {
    static const scratchFile file;
    return file.path();
}

bool namesInclude(const uint8_t* data, size_t size) {
    std::string lower(reinterpret_cast<const char*>(data), size);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("include") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (namesInclude(data, size)) return 0;
    const std::string& path = filePath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    fuzzInput::asConnectionWould([&] {
        config c;
        c.load(uniString::utf8(path), false);
        (void)c.deferredMessages();
        for (const auto& [id, stream] : c.getStreamConfigs(true)) {
            (void)c.getBackupStreamConfig(id);
            (void)c.getStreamAutoDumpTime(id);
            (void)c.getStreamSongHistory(id);
        }
        (void)c.getRelayList();
    });
    return 0;
}
