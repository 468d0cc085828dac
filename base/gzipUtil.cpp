/*
 * Compresses bytes with zlib, either a whole buffer in one deflate call or a stream in pieces
 * through a z_stream that carries the state between calls. The stream functions take plain bytes
 * in data, collect the output in a separate buffer and move it into data at the end.
 * compressDataStart sets the stream up and passes its first piece on to compressDataCont.
 * appendFileGzipped runs the whole sequence over a FILE, writing each compressed piece before it
 * reads the next.
 */
#include "base/gzipUtil.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/fileUtil.h"

namespace {

// 15 window bits plus 16: a 32 KiB window with the gzip wrapper.
constexpr int gzipWindowBits = 31;
constexpr int memoryLevel = 8;
// Size of the input slices and of the output area in the stream functions; the parameter of
// appendFileGzipped hides it there.
constexpr size_t pieceSize = 1024;

int initGzip(z_stream* s, int level) {
    s->zalloc = Z_NULL;
    s->zfree = Z_NULL;
    s->opaque = Z_NULL;
    return deflateInit2(s, level, Z_DEFLATED, gzipWindowBits, memoryLevel, Z_DEFAULT_STRATEGY);
}

}  // namespace

bool compressData(uniString::utf8& data) {
    if (data.empty()) return false;
    z_stream s;
    std::memset(&s, 0, sizeof(s));
    if (initGzip(&s, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    // Twice the input is not always enough: 5 bytes get a 10-byte buffer, less than the 18 bytes
    // of gzip header and trailer. deflate then stops short of Z_STREAM_END, and the test below
    // leaves data untouched.
    std::vector<uint8_t> out(data.size() * 2);
    s.next_in = data.data();
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&s, Z_FINISH);
    const size_t produced = out.size() - s.avail_out;
    // Called before the result is judged, so the stream's memory is freed on failure too.
    const bool ended = deflateEnd(&s) == Z_OK;
    if (rc != Z_STREAM_END || !ended || produced >= data.size()) return false;
    data = uniString::utf8(out.data(), produced);
    return true;
}

bool compressDataStart(uniString::utf8& data, z_stream* stream, bool archive) {
    if (!stream) return false;
    std::memset(stream, 0, sizeof(*stream));
    if (initGzip(stream, archive ? 9 : Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    // zlib keeps pointers into the header until it has written it, which
    // happens in the first deflate call below.
    static const char logName[] = "mv_serv.log";
    gz_header header;
    std::memset(&header, 0, sizeof(header));
    if (archive) {
        header.text = 1;
        header.time = static_cast<uLong>(::time(nullptr));
        header.os = 0;
        header.name = reinterpret_cast<Bytef*>(const_cast<char*>(logName));
        header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(logName));
        deflateSetHeader(stream, &header);
    }
    const bool produced = compressDataCont(data, stream) != 0;
    // The header is written out by now; leave no pointer to it behind.
    if (archive) deflateSetHeader(stream, Z_NULL);
    return produced;
}

unsigned long compressDataCont(uniString::utf8& data, z_stream* stream) {
    if (!stream) return 0;
    uniString::utf8 out;
    uint8_t area[pieceSize];
    size_t offset = 0;
    bool failed = false;
    // The loop runs once more with no input left so that the last flush is
    // drained completely.
    do {
        // 2500 bytes go in as slices of 1024, 1024 and 452.
        const size_t n = std::min(pieceSize, data.size() - offset);
        stream->next_in = data.data() + offset;
        stream->avail_in = static_cast<uInt>(n);
        offset += n;
        int rc;
        // A full output area may mean that zlib holds more, so deflate is called again until it
        // leaves room.
        do {
            stream->next_out = area;
            stream->avail_out = sizeof(area);
            rc = deflate(stream, Z_PARTIAL_FLUSH);
            out.append(area, sizeof(area) - stream->avail_out);
        } while (rc == Z_OK && (stream->avail_out == 0 || stream->avail_in > 0));
        // Z_BUF_ERROR says that a repeated call had nothing left to do, as when the previous
        // output filled the area exactly.
        if (rc != Z_OK && rc != Z_BUF_ERROR) failed = true;
    } while (!failed && offset < data.size());
    data = std::move(out);
    return stream->total_out;
}

// Whatever data holds on entry is not compressed but replaced. deflate gives Z_OK while output is
// still waiting and Z_STREAM_END once the trailer is out; an error ends the loop as well.
void compressDataFinish(uniString::utf8& data, z_stream* stream) {
    if (!stream) return;
    uniString::utf8 out;
    uint8_t area[pieceSize];
    int rc;
    do {
        stream->next_in = nullptr;
        stream->avail_in = 0;
        stream->next_out = area;
        stream->avail_out = sizeof(area);
        rc = deflate(stream, Z_FINISH);
        out.append(area, sizeof(area) - stream->avail_out);
    } while (rc == Z_OK);
    data = std::move(out);
}

bool compressDataEnd(z_stream* stream) {
    if (!stream) return false;
    return deflateEnd(stream) == Z_OK;
}

bool appendFileGzipped(FILE* in, int outFd, size_t pieceSize) {
    z_stream stream;
    bool started = false;
    bool ok = true;
    uniString::utf8 buf;
    for (;;) {
        // The previous round left buf at the size of its compressed output, so it is set back to a
        // full piece.
        buf.resize(pieceSize);
        const size_t n = fread(buf.data(), 1, pieceSize, in);
        if (n == 0) break;
        buf.resize(n);
        // Starting waits for the first bytes, which is why an empty input leaves not even a
        // header.
        if (!started) {
            if (!compressDataStart(buf, &stream, true)) {
                compressDataEnd(&stream);
                return false;
            }
            started = true;
        } else {
            compressDataCont(buf, &stream);
        }
        if (!writeFully(outFd, buf.data(), buf.size())) {
            ok = false;
            break;
        }
    }
    if (started) {
        if (ok) {
            compressDataFinish(buf, &stream);
            ok = writeFully(outFd, buf.data(), buf.size());
        }
        // Needed after a failed write too, where finishing is skipped but zlib's memory must still
        // be freed.
        compressDataEnd(&stream);
    }
    return ok;
}
