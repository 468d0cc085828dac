/*
 * Turns an audio file or uploaded bytes into contents that listeners share. read() opens and
 * checks the file, strips its tags and passes the rest to build(), which makes the raw copy, the
 * frames and the pace; publish() then swaps the result in. load() chains read() and publish(),
 * while setData() goes straight to build() and so strips nothing. read() and build() are static
 * and touch no holder, so the slow work is done without m_lock, which get() and publish() take
 * just to copy or swap pointers.
 */
#include "server/specialFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/fileUtil.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "config/config.h"
#include "server/audioFrames.h"
#include "server/tsrnFrame.h"

namespace {

// pos is compared with size first, so the subtraction after it cannot wrap.
bool startsWithAt(const uint8_t* data, size_t size, size_t pos, const char* text) {
    const size_t n = std::strlen(text);
    return pos <= size && size - pos >= n && std::memcmp(data + pos, text, n) == 0;
}


// One shared empty buffer stands in wherever there is no data, so users can follow the pointers
// without a null test.
const specialFile::buffer& emptyBuffer() {
    static const specialFile::buffer b = std::make_shared<const std::vector<uint8_t>>();
    return b;
}

// Closes the file on every path out.
struct fileCloser {
    FILE* f;
    ~fileCloser() {
        if (f) std::fclose(f);
    }
};

}  // namespace

audioRange stripAudioTags(const uint8_t* data, size_t size) {
    size_t begin = 0, z = size;
    // ID3v2: a 28-bit size, seven bits a byte, plus 14.
    if (z >= 10 && startsWithAt(data, z, 0, "ID3")) {
        // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, and with the 14 the audio begins at 271,
        // or at the end of the data if that comes first.
        const size_t t = ((size_t(data[6] & 0x7F) << 21) | (size_t(data[7] & 0x7F) << 14) |
                          (size_t(data[8] & 0x7F) << 7) | size_t(data[9] & 0x7F)) + 14;
        begin = std::min(t, z);
    }
    // From here on d and z are relative to begin; the return adds it back.
    const uint8_t* d = data + begin;
    z -= begin;
    // ID3v1: the last 128 bytes.
    if (z > 128 && startsWithAt(d, z, z - 128, "TAG")) z -= 128;
    // Lyrics3 v2: "LYRICSBEGIN" before a "LYRICS200" footer.
    if (z > 20 && startsWithAt(d, z, z - 9, "LYRICS200")) {
        // Needs the ID3v1 tag gone already, since the footer is looked for in the last 9 bytes.
        // The search runs backwards from z - 20, the last place where the 11-byte word fits before
        // the footer. If it is not found, nothing is cut.
        for (size_t p = z - 9 - 11; p > 10; --p) {
            if (std::memcmp(d + p, "LYRICSBEGIN", 11) == 0) {
                z = p;
                break;
            }
        }
    }
    // APE: the first 32-byte header or footer; its size is cut from the end.
    if (z > 32) {
        // The bound keeps the size and flags fields, at offsets 12 and 20, inside the data. The
        // first match ends the search, whether or not it is cut.
        for (size_t p = 0; p + 32 <= z; ++p) {
            if (d[p] != 'A' || std::memcmp(d + p, "APETAGEX", 8) != 0) continue;
            // 64 bits wide, so adding 32 to the largest 32-bit size cannot overflow.
            uint64_t cut = littleEndian32(d + p + 12);
            const uint32_t flags = littleEndian32(d + p + 20);
            // The size field leaves out the tag's header, so a tag that has both ends needs 32
            // bytes more. Flags 0xA0000000 mark such a header and 0x80000000 such a footer: a size
            // of 500 then cuts 532.
            const bool headerOfTagWithFooter = (flags & 0x60000000u) == 0x20000000u;
            const bool footerOfTagWithHeader = !(flags & 0x20000000u) && (flags & 0x80000000u);
            if (headerOfTagWithFooter || footerOfTagWithHeader) cut += 32;
            // A size larger than the data is no tag of this file (audio that
            // happens to spell the word): keep the audio.
            if (cut <= z) z -= static_cast<size_t>(cut);
            break;
        }
    }
    // For 1000 bytes with begin at 271 and an ID3v1 tag, z goes from 729 to 601 and the range is
    // 271 to 872.
    return audioRange{begin, begin + z};
}

specialFile::specialFile(std::string kind) : m_kind(std::move(kind)), m_contents{emptyBuffer(), emptyBuffer(), 0} {}

specialFile::contents specialFile::get() const {
    // Both buffers and the pace are copied under one lock and belong together. Separate calls of
    // rawData() and frames() may fall on either side of a publish().
    std::lock_guard<std::mutex> g(m_lock);
    return m_contents;
}

void specialFile::publish(contents c) {
    // Keeps the rule that published buffers are never null, whatever the caller passed.
    if (!c.rawData) c.rawData = emptyBuffer();
    if (!c.frames) c.frames = emptyBuffer();
    std::lock_guard<std::mutex> g(m_lock);
    m_contents.rawData.swap(c.rawData);
    m_contents.frames.swap(c.frames);
    m_contents.bytesPerSecond = c.bytesPerSecond;
    // The old contents are freed outside the lock, when c goes.
}

specialFile::contents specialFile::build(const uint8_t* bytes, size_t length, int maxPayloadSize, int dataType) {
    // A copy of its own, so the caller's bytes may go once this returns.
    auto raw = std::make_shared<std::vector<uint8_t>>(bytes, bytes + length);
    auto frames = std::make_shared<std::vector<uint8_t>>();
    // Without a payload size the frames stay empty but not null, and the raw bytes are still
    // there.
    if (maxPayloadSize > 0 && length > 0) {
        const unsigned mps = std::min<unsigned>(static_cast<unsigned>(maxPayloadSize), tsrn::maxPayloadSize);
        // Room for the largest number of frames, to avoid growing on the way: 10000 bytes at 4000
        // make 10000 / 4000 + 1 = 3 frames. An exact multiple reserves one too many.
        frames->reserve(length + (length / mps + 1) * tsrn::frameOverhead);
        const uint8_t* p = raw->data();
        size_t left = length;
        while (left > 0) {
            const unsigned piece = static_cast<unsigned>(std::min<size_t>(left, mps));
            tsrnAppendFrame(p, piece, mps, static_cast<unsigned>(dataType), *frames);
            p += piece;
            left -= piece;
        }
    }
    // Worked out before the return moves raw away.
    const uint32_t pace = audioBytesPerSecond(raw->data(), raw->size());
    return contents{std::move(raw), std::move(frames), pace};
}

void specialFile::setData(const std::vector<uint8_t>& bytes, int maxPayloadSize, int dataType) {
    publish(build(bytes.data(), bytes.size(), maxPayloadSize, dataType));
}

specialFile::contents specialFile::read(const std::string& kind, const uniString::utf8& fileName, int bitrate,
                                        int maxPayloadSize, int dataType, const uniString::utf8& logPrefix,
                                        uint64_t maxFileSize) {
    const contents none{emptyBuffer(), emptyBuffer(), 0};
    uniString::utf8 name = fileName;
    const size_t pct = name.find("%d");
    // Only the first "%d" is replaced: "intro_%d.mp3" at 128 becomes "intro_128.mp3".
    if (pct != uniString::utf8::npos) name.replace(pct, 2, stringUtil::tos(bitrate));
    if (name.empty()) return none;

    // Read on the network thread of the source that made the stream: a FIFO
    // or a device named by mistake must not hold it.
    bool notRegular = false;
    const int fd = openRegularFile(name.toStdString(), notRegular);
    fileCloser f{fd < 0 ? nullptr : ::fdopen(fd, "rb")};
    if (!f.f) {
        // fdopen() failed, so no FILE owns the descriptor and fileCloser will not close it.
        if (fd >= 0) ::close(fd);
        // A daemon reads relative names from the executable's folder: the
        // line says where it looked.
        gLogger.log(ZYN_logger::makeErrorMessage(logPrefix + "Could not open " + kind + " file " +
                                                 pathAsOpened(name.toStdString()) +
                                                 (notRegular ? " (not a regular file)" : "")));
        return none;
    }
    if (fseeko(f.f, 0, SEEK_END) != 0) {
        gLogger.log(ZYN_logger::makeErrorMessage(logPrefix + "Could not seek to end of " + kind + " file " + name));
        return none;
    }
    const off_t end = ftello(f.f);
    // ftello() gives -1 on failure, so the first test catches that as well as an empty file, and
    // the cast sees positive sizes only. The limit applies to the file with its tags.
    if (end <= 0 || static_cast<uint64_t>(end) > maxFileSize) {
        gLogger.log(ZYN_logger::makeErrorMessage(logPrefix + kind + " " + name + " has bad size (" +
                                                 stringUtil::tos(static_cast<long long>(end)) + ")."));
        return none;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(end));
    // A file that shrank since it was measured gives a short read and is refused, not padded with
    // zeros.
    if (fseeko(f.f, 0, SEEK_SET) != 0 || std::fread(buf.data(), 1, buf.size(), f.f) != buf.size()) {
        gLogger.log(ZYN_logger::makeErrorMessage(logPrefix + " Error reading " + kind + " file " + name));
        return none;
    }
    const audioRange a = stripAudioTags(buf.data(), buf.size());
    gLogger.log(ZYN_logger::makeLogMessage(logPrefix + kind + " file " + name + " loaded. " +
                                           stringUtil::tos(static_cast<unsigned long>(a.size())) + " bytes."));
    return build(buf.data() + a.begin, a.size(), maxPayloadSize, dataType);
}

void specialFile::load(const uniString::utf8& fileName, int bitrate, int maxPayloadSize, int dataType,
                       const uniString::utf8& logPrefix) {
    // The file is read before publish() takes the lock, so listeners calling get() do not wait for
    // the disk.
    publish(read(m_kind, fileName, bitrate, maxPayloadSize, dataType, logPrefix, gOptions.maxspecialfilesize()));
}
