#pragma once
// A model of ID3v2 frame values: the record kinds of text and structured
// frames, the frame-body field decoder, the fills from decoded fields and the
// XML renderings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/uniString.h"

namespace ID3V2 {

using uniString::utf8;
using fieldList = std::vector<utf8>;

struct text_t {
    utf8 value;
};

struct textList_t {
    std::vector<utf8> texts;
    utf8 first() const { return texts.empty() ? utf8() : texts.front(); }
};

struct userText_t {
    utf8 description, value;
};

struct numberTotal_t {
    utf8 value, total;
};

struct genreList_t {
    struct entry {
        utf8 reference;  // the ID3v1 genre number written in parentheses
        utf8 text;
    };
    std::vector<entry> entries;
    utf8 firstReference() const;
};

struct comment_t {
    utf8 language, description, text;
};

struct popularimeter_t {
    utf8 email, rating, counter;
};

struct picture_t {
    utf8 mimeType, pictureType, description, data;
};

struct object_t {
    utf8 mimeType, fileName, description, data;
};

struct timestamp_t {
    utf8 year, month, day, hour, minute, second;
};

// Splits a frame body into texts by a field-format string:
// e encoding byte, s text in the current encoding, u ISO-8859-1 text,
// l language code, c byte as decimal, b rest as base64, y rest as a
// big-endian number, + repeat the previous code until the body is used up.
fieldList decodeFields(const uint8_t* body, size_t length, const std::string& format);

void fromStringList(const fieldList& fields, text_t& out);
void fromStringList(const fieldList& fields, textList_t& out);
void fromStringList(const fieldList& fields, userText_t& out);
void fromStringList(const fieldList& fields, numberTotal_t& out);
void fromStringList(const fieldList& fields, genreList_t& out);
// requireAll: set nothing unless all three fields are present.
void fromStringList(const fieldList& fields, comment_t& out, bool requireAll = false);
void fromStringList(const fieldList& fields, popularimeter_t& out, bool requireAll = false);
void fromStringList(const fieldList& fields, picture_t& out);
void fromStringList(const fieldList& fields, object_t& out);
void fromStringList(const fieldList& fields, timestamp_t& out);

utf8 toXML(const utf8& element, const text_t& v);
utf8 toXML(const utf8& element, const textList_t& v);
// skipEmpty: the rendering that gives nothing for a record without content.
utf8 toXML(const utf8& element, const userText_t& v, bool skipEmpty = false);
utf8 toXML(const utf8& element, const numberTotal_t& v);
utf8 toXML(const utf8& element, const genreList_t& v);
utf8 toXML(const utf8& element, const comment_t& v, bool skipEmpty = false);
utf8 toXML(const utf8& element, const popularimeter_t& v);
utf8 toXML(const utf8& element, const picture_t& v);
utf8 toXML(const utf8& element, const object_t& v);
utf8 toXML(const utf8& element, const timestamp_t& v);

utf8 timestampText(const timestamp_t& v);

}  // namespace ID3V2
