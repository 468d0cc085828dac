#pragma once
// The body of a reply sent with "Transfer-Encoding: chunked", taken apart as
// it arrives: each block read from the socket is decoded in place (the chunk
// data moves to the front of the block, the framing goes), so a block may
// end anywhere: inside a size line, between its CR and LF, inside the data.
//
// A size line is what httpLengths::parseChunkSizeLine reads (1 to 16
// hexadecimal digits, an extension that is ignored), ends in LF or CR LF,
// holds no control byte in its extension and is at most maxSizeLine bytes.
// The last chunk (size 0) ends the body; what follows it (trailers) is not
// read. Anything else fails the body, with the reason in error(); the data
// decoded before it stays good.

#include <cstddef>
#include <cstdint>
#include <string>

class chunkedDecoder {
public:
    static constexpr size_t maxSizeLine = 1024;  // with its CR LF

    chunkedDecoder();

    // Decodes the length bytes at data in place and returns how many body
    // bytes now start at data. Once ended or failed, takes nothing more.
    size_t decode(uint8_t* data, size_t length);

    bool ended() const { return m_state == state::ended; }
    bool failed() const { return m_state == state::failed; }
    // Why it failed, for a log line: "Bad chunked reply: ...".
    const std::string& error() const { return m_error; }

private:
    enum class state { sizeLine, data, dataEnd, ended, failed };

    // Takes size-line bytes up to and with its LF; returns how many.
    size_t takeSizeLine(const uint8_t* p, size_t n);
    void sizeLineDone();
    void fail(const std::string& why);

    state m_state = state::sizeLine;
    std::string m_line;    // the size line so far, without its LF
    uint64_t m_left = 0;   // data bytes left in this chunk
    bool m_dataCR = false; // the CR after a chunk's data came
    std::string m_error;
};
