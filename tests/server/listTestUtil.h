#pragma once
// Temporary directories and small file helpers for the list tests.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct tempDir {
    std::string path;
    tempDir() {
        char tmpl[] = "/tmp/mvlistsXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~tempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
