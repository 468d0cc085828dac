/*
 * Gives a test a scratch directory that lives as long as its object, whole-file reading and
 * writing, and a view of the captured log. A test writes a list file, runs the code under test on
 * it, then compares the resulting file and log lines exactly. The log view reads the capture
 * afresh at each call, starting from an offset that clearing moves forward.
 */
#pragma once
// Temporary directories and small file helpers for the list tests.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/logCapture.h"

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
    // Binary mode keeps "\r\n" and byte order marks exactly as the test spelled them. The stream
    // is a temporary, so the file is flushed and closed when this statement ends and can be loaded
    // at once.
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The captured log as "TYPE\ttext" lines, for comparing whole texts.
class loggedLines {
public:
    std::vector<std::string> lines() {
        m_capture.flush();
        std::vector<std::string> out;
        const auto all = m_capture.lines();
        for (size_t i = m_from; i < all.size(); ++i)
            if (all[i].text.empty() || all[i].text[0] != '\x01') out.push_back(render(all[i]));
        return out;
    }
    bool has(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    void clear() {
        m_capture.flush();
        // Nothing is erased: lines() starts at this index from now on, so earlier lines just drop
        // out of view.
        m_from = m_capture.lines().size();
    }

private:
    static std::string render(const logCapture::line& l) {
        const char* type = l.type == 'E' ? "ERROR" : l.type == 'W' ? "WARN" : l.type == 'I' ? "INFO" : "DEBUG";
        return std::string(type) + "\t" + l.text;
    }

    logCapture m_capture;
    size_t m_from = 0;
};
