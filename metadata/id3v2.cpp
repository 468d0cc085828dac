/*
 * Converts the body of a tag frame into typed records and renders those records as XML.
 * decodeFields walks the bytes under a short format string and yields a list of UTF-8 fields; a
 * fromStringList overload then assigns the fields to a record by position, and a toXML overload
 * writes the record out. Position is the only link between these steps, so the format, the member
 * order and the field order must agree. Genre and timestamp fields have a syntax of their own and
 * go through small state machines that throw on malformed text.
 */
#include "metadata/id3v2.h"

#include <stdexcept>

#include "base/stringUtil.h"
#include "base/unicode.h"
#include "base/xmlEscape.h"

namespace ID3V2 {

namespace {

// Reads one text field starting at pos and moves pos past it and its
// terminator; every read stays inside [0, length).
utf8 readText(const uint8_t* body, size_t length, size_t& pos, int encoding) {
    uniString::utf32 points;
    if (encoding == 0 || encoding == 3) {
        // Stops at the terminator or at the end of the body, so a last field without a terminator
        // is still read in full.
        size_t end = pos;
        while (end < length && body[end] != 0) ++end;
        if (encoding == 0)
            points.assignLatin1(body + pos, end - pos);
        else
            points.assignUtf8OrLatin1(body + pos, end - pos);
        pos = end < length ? end + 1 : end;
    } else if (encoding == 1 || encoding == 2) {
        // Encoding 1 is read as little-endian until a byte order mark says otherwise. The bytes FE
        // FF then come out as 0xFFFE, which flips the order for the rest of this field; the next
        // field starts afresh.
        bool bigEndian = encoding == 2;
        uniString::utf16 units;
        bool first = true;
        while (pos + 1 < length) {
            uint16_t u = bigEndian ? uint16_t(body[pos] << 8 | body[pos + 1]) : uint16_t(body[pos + 1] << 8 | body[pos]);
            pos += 2;
            if (u == 0) break;
            // Only the first unit can be a byte order mark; later ones are kept as text.
            if (first && (u == 0xFEFF || u == 0xFFFE)) {
                if (u == 0xFFFE) bigEndian = !bigEndian;
                first = false;
                continue;
            }
            first = false;
            units.push_back(u);
        }
        // Consuming the odd byte also moves pos to length, so a repeating caller makes progress
        // and ends.
        if (pos + 1 == length) ++pos;  // a stray odd byte ends the text
        points.assignUtf16(units, true);
    } else {
        throw std::runtime_error("unknown encoding " + stringUtil::tos(encoding));
    }
    return points.toUtf8();
}

utf8 readLatin1(const uint8_t* body, size_t length, size_t& pos) { return readText(body, length, pos, 0); }

void attribute(utf8& out, const char* name, const utf8& value) {
    // An absent value leaves no attribute at all. Otherwise the text starts with a space, so
    // attributes can be chained directly behind the element name.
    if (value.empty()) return;
    out += " ";
    out += name;
    out += "=\"";
    out += escapeXML(value);
    out += "\"";
}

utf8 element(const utf8& name, const utf8& attributes, const utf8& content) {
    // Only the content is escaped here: attributes must come from attribute(), which escapes its
    // values, and the name is written as given.
    return "<" + name + attributes + ">" + escapeXML(content) + "</" + name + ">";
}

void takeFields(const fieldList& f, std::initializer_list<utf8*> members) {
    size_t i = 0;
    for (utf8* m : members) {
        // Members beyond the last field keep their present value, and surplus fields are ignored.
        if (i >= f.size()) break;
        *m = f[i++];
    }
}

}  // namespace

utf8 genreList_t::firstReference() const {
    // Entries that hold only free text have no reference and are passed over.
    for (const auto& e : entries)
        if (!e.reference.empty()) return e.reference;
    return utf8();
}

fieldList decodeFields(const uint8_t* body, size_t length, const std::string& format) {
    fieldList out;
    size_t pos = 0;
    int encoding = 0;
    bool ended = false;

    auto runCode = [&](char code) {
        switch (code) {
            // Reading one byte without a check is allowed because both loops below call runCode
            // only while pos < length. The encoding set here applies to each later 's' field.
            case 'e': encoding = body[pos++]; break;
            case 's': out.push_back(readText(body, length, pos, encoding)); break;
            case 'u': out.push_back(readLatin1(body, length, pos)); break;
            case 'l':
                if (length - pos < 3) throw std::runtime_error("not enough data");
                {
                    bool ok = true;
                    // Three bytes outside the range '0' to 'z' give an empty field, not a missing
                    // one, so the fields after it keep their positions.
                    for (int i = 0; i < 3; ++i) ok = ok && body[pos + i] >= 0x30 && body[pos + i] <= 0x7A;
                    out.push_back(ok ? utf8(body + pos, 3) : utf8());
                }
                pos += 3;
                break;
            case 'c': out.push_back(utf8(stringUtil::tos(static_cast<unsigned>(body[pos++])))); break;
            case 'b':
                // Takes the rest of the body, so it must be the last code that matters in a
                // format.
                out.push_back(base64Encode(body + pos, body + length));
                pos = length;
                ended = true;
                break;
            case 'y': {
                // Builds a big-endian number from all remaining bytes: 00 00 01 02 gives 258.
                // Beyond eight bytes the highest ones are shifted out.
                unsigned long long v = 0;
                for (; pos < length; ++pos) v = (v << 8) | body[pos];
                out.push_back(utf8(stringUtil::tos(v)));
                ended = true;
                break;
            }
            default: break;
        }
    };

    // Codes left over when the data runs out add nothing, so the result may be shorter than the
    // format.
    for (size_t f = 0; f < format.size() && pos < length && !ended; ++f) {
        if (format[f] != '+') {
            runCode(format[f]);
            continue;
        }
        // A '+' repeats the nearest code before it, skipping spaces and other plus signs. With
        // "es+" and the bytes 0, 'a', 0, 'b', the 's' reads "a" and the '+' reads "b". A '+' with
        // no code before it is ignored.
        size_t back = f;
        while (back > 0 && (format[back - 1] == ' ' || format[back - 1] == '+')) --back;
        if (back == 0) continue;
        const char code = format[back - 1];
        while (pos < length && !ended) {
            const size_t before = pos;
            runCode(code);
            if (pos == before) break;  // a code that reads nothing would loop for ever
        }
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    // Trailing empty fields are gone by now, so a frame whose last field is empty looks the same
    // as one that lacks it.
    return out;
}

void fromStringList(const fieldList& f, text_t& out) { takeFields(f, {&out.value}); }
// Replaces the whole list, even with an empty one, whereas the overloads based on takeFields leave
// members alone when fields are missing.
void fromStringList(const fieldList& f, textList_t& out) { out.texts = f; }
void fromStringList(const fieldList& f, userText_t& out) { takeFields(f, {&out.description, &out.value}); }

// Splits the first field at the slash: "3/12" gives value 3 and total 12, and the total is left as
// it was when there is no second piece.
void fromStringList(const fieldList& f, numberTotal_t& out) {
    if (f.empty()) return;
    const auto pieces = stringUtil::tokenize(f[0], '/');
    if (!pieces.empty()) out.value = pieces[0];
    if (pieces.size() > 1) out.total = pieces[1];
}

// Splits each field into entries of a bracketed reference, a free text, or both. "(4)Eurodisco"
// gives one entry with reference 4 and that text; "(51)(39)" gives two entries with references
// only.
void fromStringList(const fieldList& fields, genreList_t& out) {
    out.entries.clear();
    enum class st { start, opened, reference, text };
    for (const utf8& field : fields) {
        st state = st::start;
        genreList_t::entry cur;
        // Saves the current entry if it holds anything and starts a new one, so calling it with
        // nothing collected is harmless.
        auto complete = [&]() {
            if (!cur.reference.empty() || !cur.text.empty()) out.entries.push_back(cur);
            cur = genreList_t::entry();
        };
        for (uint8_t c : field) {
            switch (state) {
                case st::start:
                    // Skips leading white space. The test for c < 0x80 keeps the bytes of
                    // multi-byte characters away from the white space check.
                    if (c < 0x80 && stringUtil::isSpaceChar(c)) break;
                    if (c == '(') {
                        state = st::opened;
                    } else {
                        cur.text.push_back(c);
                        state = st::text;
                    }
                    break;
                case st::opened:
                    // A doubled bracket stands for a literal one and does not close the entry:
                    // "(4)((x" gives reference 4 with the text "(x".
                    if (c == '(') {
                        cur.text.push_back('(');
                        state = st::text;
                    } else if (c == ')') {
                        complete();
                        state = st::start;
                    } else {
                        // Only now is the bracket known to open a new reference, so the entry
                        // collected before it is finished here.
                        complete();
                        cur.reference.push_back(c);
                        state = st::reference;
                    }
                    break;
                case st::reference:
                    if (c == ')')
                        state = st::text;
                    else
                        cur.reference.push_back(c);
                    break;
                case st::text:
                    if (c == '(')
                        state = st::opened;
                    else
                        cur.text.push_back(c);
                    break;
            }
        }
        // Text needs no closing character, so the last entry is saved here. A field that ends
        // inside a bracket is an error.
        if (state == st::text) complete();
        if (state == st::opened || state == st::reference)
            throw std::runtime_error("fromStringList badly formed TCON data " + field.toStdString());
    }
}

void fromStringList(const fieldList& f, comment_t& out, bool requireAll) {
    // decodeFields drops trailing empty fields, so with requireAll a comment whose text is empty
    // has fewer than three fields and leaves the record untouched.
    if (requireAll && f.size() < 3) return;
    takeFields(f, {&out.language, &out.description, &out.text});
}
void fromStringList(const fieldList& f, popularimeter_t& out, bool requireAll) {
    if (requireAll && f.size() < 3) return;
    takeFields(f, {&out.email, &out.rating, &out.counter});
}
void fromStringList(const fieldList& f, picture_t& out) {
    takeFields(f, {&out.mimeType, &out.pictureType, &out.description, &out.data});
}
void fromStringList(const fieldList& f, object_t& out) {
    takeFields(f, {&out.mimeType, &out.fileName, &out.description, &out.data});
}

// Reads the first field as a date that may stop after any part. For "2004-07" the hyphen stores
// the year and moves on to the month, and the end of the text stores 07. Parts before an error
// have already been written to out when it throws.
void fromStringList(const fieldList& f, timestamp_t& out) {
    if (f.empty()) return;
    struct part {
        utf8 timestamp_t::*member;
        const char* name;      // capitalised, for the error texts
        char separator;        // 0: the last part
        size_t maxDigits;
    };
    static const part parts[] = {
        {&timestamp_t::year, "Year", '-', 4},   {&timestamp_t::month, "Month", '-', 2},
        {&timestamp_t::day, "Day", 'T', 2},     {&timestamp_t::hour, "Hour", ':', 2},
        {&timestamp_t::minute, "Minute", ':', 2}, {&timestamp_t::second, "Second", 0, 2},
    };
    auto lower = [](const char* name) { return stringUtil::toLower(std::string(name)); };
    size_t p = 0;
    utf8 digits;
    for (uint8_t c : f[0]) {
        const part& cur = parts[p];
        if (c >= '0' && c <= '9') {
            if (digits.size() >= cur.maxDigits) throw std::runtime_error(std::string(cur.name) + " has too many digits");
            digits.push_back(c);
            continue;
        }
        // The last part has separator 0. Testing for that first keeps a zero byte from counting as
        // a separator and p from running past the table.
        if (cur.separator != 0 && c == static_cast<uint8_t>(cur.separator)) {
            // The limit of four digits is checked as they arrive; this catches a year that is too
            // short. The other parts may have one digit or two.
            if (p == 0 && digits.size() != 4) throw std::runtime_error("Year has the wrong digit count");
            if (digits.empty()) throw std::runtime_error(std::string("No digits for ") + lower(cur.name));
            out.*(cur.member) = digits;
            digits.clear();
            ++p;
            continue;
        }
        throw std::runtime_error("Unexpected character while processing " + lower(cur.name));
    }
    // No separator follows the last part, so it is stored here. A text ending in a separator, such
    // as "2004-", leaves no digits and is accepted.
    if (!digits.empty()) {
        if (p == 0 && digits.size() != 4) throw std::runtime_error("Wrong digit count for year");
        out.*(parts[p].member) = digits;
    }
}

utf8 toXML(const utf8& e, const text_t& v) { return element(e, utf8(), v.value); }

utf8 toXML(const utf8& e, const textList_t& v) {
    utf8 out;
    // Each text becomes its own element, so an empty list gives an empty string.
    for (const auto& t : v.texts) out += element(e, utf8(), t);
    return out;
}

utf8 toXML(const utf8& e, const userText_t& v, bool skipEmpty) {
    // With skipEmpty, the element is dropped only if both members are empty; a description alone
    // still produces one.
    if (skipEmpty && v.description.empty() && v.value.empty()) return utf8();
    utf8 a;
    attribute(a, "id", v.description);
    return element(e, a, v.value);
}

utf8 toXML(const utf8& e, const numberTotal_t& v) {
    utf8 a;
    attribute(a, "total", v.total);
    return element(e, a, v.value);
}

utf8 toXML(const utf8& e, const genreList_t& v) {
    utf8 out;
    for (const auto& entry : v.entries) {
        utf8 a;
        attribute(a, "v1", entry.reference);
        out += element(e, a, entry.text);
    }
    return out;
}

utf8 toXML(const utf8& e, const comment_t& v, bool skipEmpty) {
    // Here the text alone decides: a comment with a language and a description but no text is
    // dropped too.
    if (skipEmpty && v.text.empty()) return utf8();
    utf8 a;
    attribute(a, "language", v.language);
    attribute(a, "id", v.description);
    return element(e, a, v.text);
}

utf8 toXML(const utf8& e, const popularimeter_t& v) {
    if (v.email.empty() && v.rating.empty() && v.counter.empty()) return utf8();
    // The children come from element() and are already escaped, so they are joined as they stand;
    // escaping them again would turn their tags into text.
    return "<" + e + ">" + element("email", utf8(), v.email) + element("rating", utf8(), v.rating) +
           element("counter", utf8(), v.counter) + "</" + e + ">";
}

utf8 toXML(const utf8& e, const picture_t& v) {
    utf8 a;
    attribute(a, "mime", v.mimeType);
    attribute(a, "id", v.description);
    attribute(a, "type", v.pictureType);
    return element(e, a, v.data);
}

utf8 toXML(const utf8& e, const object_t& v) {
    utf8 a;
    attribute(a, "mime", v.mimeType);
    attribute(a, "id", v.description);
    attribute(a, "filename", v.fileName);
    return element(e, a, v.data);
}

utf8 toXML(const utf8& e, const timestamp_t& v) {
    // Without a year nothing is written, whatever the other parts hold.
    if (v.year.empty()) return utf8();
    utf8 out = "<" + e + ">";
    const std::pair<const char*, const utf8*> parts[] = {{"year", &v.year},   {"month", &v.month},
                                                         {"day", &v.day},     {"hour", &v.hour},
                                                         {"minute", &v.minute}, {"second", &v.second}};
    // Each part is written if it is present, whether or not the ones before it are. A year and a
    // day without a month give both elements here, while timestampText would return the year
    // alone.
    for (const auto& [name, value] : parts)
        if (!value->empty()) out += element(name, utf8(), *value);
    return out + "</" + e + ">";
}

utf8 timestampText(const timestamp_t& v) {
    // Each part only after every earlier one: never a day without a month.
    const std::pair<const char*, const utf8*> parts[] = {{"", &v.year},   {"-", &v.month}, {"-", &v.day},
                                                         {"T", &v.hour},  {":", &v.minute}, {":", &v.second}};
    utf8 out;
    for (const auto& [separator, value] : parts) {
        // Stopping at the first gap also keeps separators from standing without a value: a year
        // and a month give "2004-07" with nothing after it.
        if (value->empty()) break;
        out += separator + *value;
    }
    return out;
}

}  // namespace ID3V2
