#pragma once
// Pulls tagged fields (title, artist, album, genre, year) out of a song title
// or file name by matching it against a small pattern language:
//   %N title  %R artist  %A album  %G genre  %Y year (four digits)
//   %# a run of digits (skipped)  * any text (skipped)  %% a per cent sign
//   [ ... ] an optional group (not nested); anything else is literal text.
// Fields are named by their ID3v2 frame identifiers ("TIT2", "TPE1", "TALB",
// "TCON", "TYER"). Matching runs from the end of the text toward its start,
// so literals and years anchor and free text fills the room between them.
//
// Use: construct, setPattern, then parse as often as needed, reading the
// tokens after each successful parse. Not thread-safe; one object per user.

#include <map>
#include <memory>

#include "base/uniString.h"

class filenameMetadata {
public:
    using tokenMap = std::map<uniString::utf8, uniString::utf8>;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata&) = delete;
    filenameMetadata& operator=(const filenameMetadata&) = delete;

    // Throws std::runtime_error with the compile error text, or
    // uniString::badUnicodeData when the pattern is not UTF-8. After a
    // failure the object should be discarded.
    void setPattern(const uniString::utf8& pattern);

    // Throws std::runtime_error with the match error text, or
    // uniString::badUnicodeData when the text is not UTF-8. A failed parse
    // keeps the tokens of the last successful one.
    void parse(const uniString::utf8& text);

    const tokenMap& getTokens() const;
    size_t countTokens() const;
    void deleteToken(const uniString::utf8& id);
    uniString::utf8& operator[](const uniString::utf8& id);

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};
