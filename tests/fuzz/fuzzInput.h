#pragma once
// Small helpers the fuzz targets share: the input cut into lines the way the
// connection line readers deliver them, a byte reader that never runs past
// the input, and the rule for exceptions.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzzInput {

// Lines with their "\n" kept; a last line without one is kept as it is.
inline std::vector<std::string> lines(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        cur.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n') {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

class reader {
public:
    reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    // 0 once the input is used up.
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Up to n bytes.
    std::string take(size_t n) {
        if (n > m_size - m_at) n = m_size - m_at;
        std::string s(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return s;
    }
    std::string rest() { return take(m_size - m_at); }
    const uint8_t* here() const { return m_data + m_at; }
    size_t left() const { return m_size - m_at; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Runs f the way a connection's time slice does: a std::exception ends only
// that connection, so it is an answer to bad input. A logic_error (a bad
// substr, a failed stoi) is not: it means the parser lost its place, and it
// is reported like a crash.
template <class F>
void asConnectionWould(F&& f) {
    try {
        f();
    } catch (const std::logic_error& e) {
        std::fprintf(stderr, "logic_error escaped the parser: %s\n", e.what());
        std::abort();
    } catch (const std::exception&) {
    }
}

}  // namespace fuzzInput
