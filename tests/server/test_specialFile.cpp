// Intro and backup files: names, size limits, tag removal on crafted files
// and the framing for v2 listeners.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/tempDir.h"
#include "support/logCapture.h"
#include "server/audioFrames.h"
#include "server/specialFile.h"

namespace {

using bytes = std::vector<uint8_t>;

void writeFile(const std::string& path, const bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

bytes audio(size_t n, uint8_t seed = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

bytes id3v2(uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9, size_t total) {
    bytes b(total, 0);
    std::memcpy(b.data(), "ID3", 3);
    b[6] = b6, b[7] = b7, b[8] = b8, b[9] = b9;
    return b;
}

bytes id3v1() {
    bytes b(128, ' ');
    std::memcpy(b.data(), "TAG", 3);
    return b;
}

bytes apeBlock(uint32_t size, uint32_t flags) {
    bytes b(32, 0);
    std::memcpy(b.data(), "APETAGEX", 8);
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    for (int i = 0; i < 4; ++i) b[20 + i] = static_cast<uint8_t>(flags >> (8 * i));
    return b;
}

}  // namespace

TEST(SpecialFile, TagsAreRemovedWithinBounds) {
    const bytes a = audio(1000);
    struct Case {
        const char* what;
        bytes file;
        size_t begin, end;
    };
    const std::vector<Case> cases = {
        {"no tags", a, 0, 1000},
        // 257 + 14
        {"ID3v2 size 00 00 02 01", concat({id3v2(0, 0, 2, 1, 271), a}), 271, 1271},
        {"ID3v2 size beyond the file", concat({id3v2(0x7F, 0x7F, 0x7F, 0x7F, 20), a}), 1020, 1020},
        {"ID3 too short for a size", text("ID3abc"), 0, 6},
        {"ID3v1 at the end", concat({a, id3v1()}), 0, 1000},
        {"a lone TAG of 128 bytes stays", id3v1(), 0, 128},
        {"Lyrics3 v2 before ID3v1",
         concat({a, text("LYRICSBEGIN"), text("IND00002"), text("000019LYRICS200"), id3v1()}), 0, 1000},
        {"LYRICS200 without a beginning keeps the data", concat({a, text("000019LYRICS200")}), 0, 1015},
        // Header (bit 29: this is the header) + items + footer: the header is
        // found first and its size, which counts items and footer, gets 32 more.
        {"APE tag with header and footer",
         concat({a, apeBlock(64, 0xA0000000u), bytes(32, 0), apeBlock(64, 0x80000000u)}), 0, 1000},
        {"APE tag with a footer only", concat({a, bytes(32, 0), apeBlock(64, 0)}), 0, 1000},
        {"APE size beyond the data is not trusted", concat({a, apeBlock(0x7FFFFFFF, 0)}), 0, 1032},
        {"APE word too near the end to hold a tag", concat({a, text("APETAGEX")}), 0, 1008},
        {"20 bytes skip the tail tags", text("0123456789LYRICS200x"), 0, 20},
    };
    for (const Case& c : cases) {
        const audioRange r = stripAudioTags(c.file.data(), c.file.size());
        EXPECT_EQ(r.begin, c.begin) << c.what;
        EXPECT_EQ(r.end, c.end) << c.what;
    }
}

TEST(SpecialFile, LoadsFilesByNameAndLimit) {
    tempDir dir;
    writeFile(dir / "backup64.mp3", audio(500));
    writeFile(dir / "intro.mp3", audio(1000));
    writeFile(dir / "exact.mp3", audio(2000));
    writeFile(dir / "over.mp3", audio(2001));
    writeFile(dir / "empty.mp3", {});
    writeFile(dir / "tagged.mp3", concat({id3v2(0, 0, 2, 1, 271), audio(300)}));

    struct Case {
        std::string name;
        size_t kept;
        std::string line;  // "" for none
    };
    const std::vector<Case> cases = {
        {dir / "backup%d.mp3", 500, "INFO [P] backup file " + (dir / "backup64.mp3") + " loaded. 500 bytes."},
        {dir / "intro.mp3", 1000, "INFO [P] backup file " + (dir / "intro.mp3") + " loaded. 1000 bytes."},
        {dir / "exact.mp3", 2000, "INFO [P] backup file " + (dir / "exact.mp3") + " loaded. 2000 bytes."},
        {dir / "over.mp3", 0, "ERROR [P] backup " + (dir / "over.mp3") + " has bad size (2001)."},
        {dir / "empty.mp3", 0, "ERROR [P] backup " + (dir / "empty.mp3") + " has bad size (0)."},
        {dir / "missing.mp3", 0, "ERROR [P] Could not open backup file " + (dir / "missing.mp3")},
        {dir / "tagged.mp3", 300, "INFO [P] backup file " + (dir / "tagged.mp3") + " loaded. 300 bytes."},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        logCapture log;
        const auto got = specialFile::read("backup", c.name, 64, 16377, 0x7000, "[P] ", 2000);
        EXPECT_EQ(got.rawData->size(), c.kept) << c.name;
        const auto lines = log.texts();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], c.line);
        }
    }
}

TEST(SpecialFile, FramesCarryTheDataInPayloadSizedPieces) {
    const bytes a = audio(40000);
    struct Case {
        size_t length;
        int maxPayload;
        std::vector<size_t> payloads;
    };
    const std::vector<Case> cases = {
        {1000, 16377, {1000}},
        {40000, 16377, {16377, 16377, 7246}},
        {600, 256, {256, 256, 88}},
        {1000, 0, {}},
        {1000, 50000, {1000}},  // never more than a frame can carry
    };
    for (const Case& c : cases) {
        const auto got = specialFile::build(a.data(), c.length, c.maxPayload, 0x8003);
        EXPECT_EQ(*got.rawData, bytes(a.begin(), a.begin() + c.length));
        const bytes& f = *got.frames;
        size_t at = 0, data = 0;
        std::vector<size_t> payloads;
        while (at + 7 <= f.size()) {
            ASSERT_EQ(f[at], 0x5A);
            ASSERT_EQ(f[at + 1], 0);
            ASSERT_EQ((f[at + 2] << 8) | f[at + 3], 0x8003);
            const size_t len = (size_t(f[at + 4]) << 8) | f[at + 5];
            ASSERT_LE(at + 7 + len, f.size());
            EXPECT_EQ(std::memcmp(&f[at + 6], a.data() + data, len), 0);
            EXPECT_EQ(f[at + 6 + len], 0);
            payloads.push_back(len);
            data += len;
            at += len + 7;
        }
        EXPECT_EQ(at, f.size());
        EXPECT_EQ(payloads, c.payloads) << c.length << "/" << c.maxPayload;
    }
}

// MPEG audio frames: a head (MPEG 1 or 2, layer III, no CRC), then a payload
// that fills the frame to the length its head gives.
bytes mpegFrames(int count, bool mpeg1, uint8_t bitrateIndex, uint8_t rateIndex, size_t length) {
    bytes out;
    for (int i = 0; i < count; ++i) {
        const size_t at = out.size();
        out.resize(at + length, static_cast<uint8_t>(0x55 + i));
        out[at] = 0xFF;
        out[at + 1] = mpeg1 ? 0xFB : 0xF3;
        out[at + 2] = static_cast<uint8_t>(bitrateIndex << 4 | rateIndex << 2);
        out[at + 3] = 0x44;
    }
    return out;
}

// AAC in ADTS frames of one block each (1024 samples).
bytes adtsFrames(int count, uint8_t rateIndex, size_t length) {
    bytes out;
    for (int i = 0; i < count; ++i) {
        const size_t at = out.size();
        out.resize(at + length, 0x21);
        out[at] = 0xFF;
        out[at + 1] = 0xF1;
        out[at + 2] = static_cast<uint8_t>(0x40 | rateIndex << 2);
        out[at + 3] = static_cast<uint8_t>(0x80 | (length >> 11 & 3));
        out[at + 4] = static_cast<uint8_t>(length >> 3);
        out[at + 5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
        out[at + 6] = 0xFC;
    }
    return out;
}

// One Ogg page holding one packet (CRC left 0: nothing here checks it).
bytes oggPage(const bytes& packet, int64_t granule, uint32_t serial, uint32_t sequence) {
    bytes page = text("OggS");
    page.push_back(0);
    page.push_back(sequence == 0 ? 2 : 0);
    for (int i = 0; i < 8; ++i) page.push_back(static_cast<uint8_t>(uint64_t(granule) >> (8 * i)));
    for (uint32_t v : {serial, sequence, 0u})
        for (int i = 0; i < 4; ++i) page.push_back(static_cast<uint8_t>(v >> (8 * i)));
    const size_t lacing = packet.size() / 255 + 1;
    page.push_back(static_cast<uint8_t>(lacing));
    for (size_t i = 0; i + 1 < lacing; ++i) page.push_back(255);
    page.push_back(static_cast<uint8_t>(packet.size() % 255));
    page.insert(page.end(), packet.begin(), packet.end());
    return page;
}

bytes vorbisIdent(uint32_t sampleRate) {
    bytes b = concat({text("\x01vorbis"), bytes(4, 0), bytes{2}});
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(sampleRate >> (8 * i)));
    b.resize(30, 0);
    return b;
}

bytes opusHead() { return concat({text("OpusHead"), bytes{1, 2, 0x38, 1, 0x44, 0xAC, 0, 0, 0, 0, 0}}); }

// An identification page, a page of headers at granule 0, then `pages`
// pages of a 1000-byte packet each, `step` samples apart.
bytes oggStream(const bytes& ident, int pages, int64_t step, uint32_t serial = 7) {
    bytes out = concat({oggPage(ident, 0, serial, 0), oggPage(audio(300), 0, serial, 1)});
    for (int i = 1; i <= pages; ++i) out = concat({out, oggPage(audio(1000, uint8_t(i)), i * step, serial, i + 1)});
    return out;
}

// A stream without a bitrate plays its files at their own pace, which the
// frame heads tell: found past leading bytes that are no frame (a stray
// 0xFF among them), averaged over the frames, 0 when there are none. Ogg
// by its granule positions, at the rate its first page names (a page of
// 1000 bytes of packet is 1031 bytes). What a header's rate, a granule
// position or a frame length claims is the file's word alone: a pace is
// taken only between 6 kbit/s and 4 Mbit/s (750 and 500,000 bytes a
// second, tried on both sides of each bound), else the file has none.
TEST(SpecialFile, OwnPaceFromTheFrameHeads) {
    struct testCase {
        const char* what;
        bytes data;
        uint32_t bytesPerSecond;
    };
    const std::vector<testCase> cases = {
        {"MPEG 1 layer III, 128 kbit/s at 48 kHz", mpegFrames(20, true, 9, 1, 384), 16000},
        {"MPEG 1 layer III, 320 kbit/s at 48 kHz", mpegFrames(20, true, 14, 1, 960), 40000},
        {"MPEG 2 layer III, 64 kbit/s at 24 kHz", mpegFrames(20, false, 8, 1, 192), 8000},
        {"after bytes that are no frame", concat({text("junk\xFF\xFB\x90 more"), mpegFrames(5, true, 9, 1, 384)}),
         16000},
        {"AAC in ADTS, 44.1 kHz", adtsFrames(20, 4, 372), 16021},
        {"a single frame is not trusted", mpegFrames(1, true, 9, 1, 384), 0},
        {"Ogg Vorbis at 44.1 kHz, a page each 1/20 s", oggStream(vorbisIdent(44100), 20, 2205), 20620},
        {"Ogg Opus: granules count 48 kHz", oggStream(opusHead(), 20, 960), 51550},
        {"Ogg of another codec", oggStream(text("\x7f""FLAC"), 20, 4410), 0},
        {"Ogg of headers only", oggStream(vorbisIdent(44100), 0, 0), 0},
        {"Ogg whose positions stand still", oggStream(vorbisIdent(44100), 20, 0), 0},
        {"Ogg, then a second logical stream",
         concat({oggStream(vorbisIdent(44100), 20, 2205), oggStream(vorbisIdent(8000), 20, 2205, 9)}), 20620},
        {"Ogg Vorbis whose header says 4,294,967,295 Hz", oggStream(vorbisIdent(4294967295u), 20, 2205), 0},
        {"Ogg Vorbis at 44.1 kHz, granules stepping by 1", oggStream(vorbisIdent(44100), 20, 1), 0},
        {"Ogg Vorbis at 44.1 kHz, a page each 100 s", oggStream(vorbisIdent(44100), 20, 4410000), 0},
        {"Ogg Opus at the lowest rate", oggStream(opusHead(), 20, 65984), 750},
        {"Ogg Opus just below it", oggStream(opusHead(), 20, 66048), 0},
        {"MPEG 2 layer III, 8 kbit/s at 16 kHz", mpegFrames(20, false, 1, 2, 36), 1000},
        {"AAC in ADTS at 96 kHz, at the highest rate", adtsFrames(20, 0, 5333), 499969},
        {"AAC in ADTS at 96 kHz, just above it", adtsFrames(20, 0, 5334), 0},
        {"AAC in ADTS at 96 kHz, frames of the longest length", adtsFrames(20, 0, 8191), 0},
        {"AAC in ADTS at 7350 Hz, frames of a head alone", adtsFrames(20, 12, 7), 0},
        {"no frames at all", audio(5000), 0},
        {"nothing", bytes(), 0},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(audioBytesPerSecond(c.data.data(), c.data.size()), c.bytesPerSecond);
        EXPECT_EQ(specialFile::build(c.data.data(), c.data.size(), 16377, 0x7000).bytesPerSecond, c.bytesPerSecond);
    }
}

TEST(SpecialFile, ContentsAreSharedAndSurviveReplacement) {
    specialFile f("intro");
    EXPECT_TRUE(f.empty());
    f.setData(audio(100), 16377, 0x7000);
    const specialFile::buffer held = f.rawData();
    const specialFile::buffer again = f.rawData();
    EXPECT_EQ(held.get(), again.get());  // one copy for every listener
    f.setData(audio(10, 9), 16377, 0x7000);
    EXPECT_EQ(*held, audio(100));  // a listener still playing the old file is not disturbed
    EXPECT_EQ(*f.rawData(), audio(10, 9));
    EXPECT_EQ(f.frames()->size(), 17u);
    f.load("", 128, 16377, 0x7000, "");
    EXPECT_TRUE(f.empty());
}
