/*
 * Wraps one std::string and shows its bytes as uint8_t, casting between the two byte types at the
 * edge. Searching and editing forward to std::string, so positions and lengths count bytes, not
 * characters, and its npos and exceptions carry over. The order of texts comes from compare, on
 * which the <=> operator is built. The hash covers the same bytes that == compares, so equal texts
 * hash alike.
 */
#pragma once
// The program-wide text type: a string of unsigned bytes, UTF-8 by
// convention. Never checked on construction; ordering is unsigned byte order,
// the shorter text first on a common prefix.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace uniString {

class utf8 {
public:
    using value_type = uint8_t;
    using size_type = size_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;
    static constexpr size_t npos = std::string::npos;

    utf8() = default;
    utf8(const std::string& s) : s_(s) {}
    utf8(std::string&& s) noexcept : s_(std::move(s)) {}
    // A null pointer becomes empty text; std::string itself may not be built from null.
    utf8(const char* s) : s_(s ? s : "") {}
    // Takes exactly n bytes, NUL bytes included, whereas the constructor above stops at the first
    // NUL.
    utf8(const char* s, size_t n) : s_(s, n) {}
    utf8(const uint8_t* s, size_t n) : s_(reinterpret_cast<const char*>(s), n) {}
    utf8(size_t n, uint8_t c) : s_(n, static_cast<char>(c)) {}
    explicit utf8(std::string_view v) : s_(v) {}
    // Only types that can be dereferenced match, so utf8(3, 65) skips this template and reaches
    // the fill constructor, giving "AAA". Each element is cut to its low byte.
    template <class It, class = decltype(*std::declval<It>())>
    utf8(It first, It last) { for (; first != last; ++first) s_.push_back(static_cast<char>(*first)); }

    const std::string& toStdString() const { return s_; }
    // Hands out the storage itself; a change made through it is a change to this text.
    std::string& raw() { return s_; }
    // The view points into this text and must not be used once the text is changed or destroyed.
    std::string_view view() const { return s_; }
    const char* c_str() const { return s_.c_str(); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(s_.data()); }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(s_.data()); }

    size_t size() const { return s_.size(); }
    size_t length() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    void clear() { s_.clear(); }
    void reserve(size_t n) { s_.reserve(n); }
    void resize(size_t n, uint8_t c = 0) { s_.resize(n, static_cast<char>(c)); }

    // Bytes from 0x80 up read as 128 to 255 even where char is signed: 0xE9 gives 233.
    uint8_t operator[](size_t i) const { return static_cast<uint8_t>(s_[i]); }
    // The reference refers to a byte inside the string and dies when an append or resize moves the
    // storage.
    uint8_t& operator[](size_t i) { return reinterpret_cast<uint8_t&>(s_[i]); }
    // front, back and pop_back need a text that is not empty.
    uint8_t front() const { return static_cast<uint8_t>(s_.front()); }
    uint8_t back() const { return static_cast<uint8_t>(s_.back()); }

    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    iterator begin() { return data(); }
    iterator end() { return data() + size(); }

    utf8& append(const std::string& s) { s_.append(s); return *this; }
    utf8& append(const utf8& s) { s_.append(s.s_); return *this; }
    utf8& append(const char* s) { s_.append(s ? s : ""); return *this; }
    utf8& append(const char* s, size_t n) { s_.append(s, n); return *this; }
    utf8& append(const uint8_t* s, size_t n) { s_.append(reinterpret_cast<const char*>(s), n); return *this; }
    utf8& append(size_t n, uint8_t c) { s_.append(n, static_cast<char>(c)); return *this; }
    void push_back(uint8_t c) { s_.push_back(static_cast<char>(c)); }
    void pop_back() { s_.pop_back(); }

    utf8& operator+=(const char* s) { return append(s); }
    utf8& operator+=(const std::string& s) { return append(s); }
    utf8& operator+=(const utf8& s) { return append(s); }
    utf8& operator+=(char c) { s_.push_back(c); return *this; }

    size_t find(const utf8& needle, size_t pos = 0) const { return s_.find(needle.s_, pos); }
    // Unlike append, the searches taking a C string do not accept null.
    size_t find(const char* needle, size_t pos = 0) const { return s_.find(needle, pos); }
    size_t find(char c, size_t pos = 0) const { return s_.find(c, pos); }
    size_t rfind(const utf8& needle, size_t pos = npos) const { return s_.rfind(needle.s_, pos); }
    size_t rfind(const char* needle, size_t pos = npos) const { return s_.rfind(needle, pos); }
    size_t rfind(char c, size_t pos = npos) const { return s_.rfind(c, pos); }
    size_t find_first_of(const char* set, size_t pos = 0) const { return s_.find_first_of(set, pos); }
    size_t find_last_of(const char* set, size_t pos = npos) const { return s_.find_last_of(set, pos); }
    size_t find_first_not_of(const char* set, size_t pos = 0) const { return s_.find_first_not_of(set, pos); }

    // pos may equal size(), which gives empty text; beyond that std::out_of_range is thrown. An n
    // that is too large stops at the end.
    utf8 substr(size_t pos, size_t n = npos) const { return utf8(s_.substr(pos, n)); }
    utf8& erase(size_t pos = 0, size_t n = npos) { s_.erase(pos, n); return *this; }
    utf8& insert(size_t pos, const utf8& s) { s_.insert(pos, s.s_); return *this; }
    utf8& replace(size_t pos, size_t n, const utf8& s) { s_.replace(pos, n, s.s_); return *this; }

    // Unicode and escaping helpers (base/unicode.cpp, base/xmlEscape.cpp).
    // Throws badUnicodeData when the bytes are not UTF-8 (shortest forms of
    // scalar values only).
    void validate(bool lenient = false) const;
    // 8-bit form: latin1 keeps each code point's low byte, else >= 0x80 becomes '?'.
    std::string toANSI(bool latin1 = false) const;
    // strtol base 10, clamped to the int range; 0 when there is no number.
    int toInt() const;
    utf8 escapeXML() const;

    // The view's substr shortens itself to the text, so a prefix longer than the text compares
    // unequal instead of throwing.
    bool startsWith(std::string_view p) const { return view().substr(0, p.size()) == p; }
    // The size test must come first: without it the subtraction would wrap around for a suffix
    // longer than the text, and substr would throw.
    bool endsWith(std::string_view p) const { return s_.size() >= p.size() && view().substr(s_.size() - p.size()) == p; }

    // memcmp compares as unsigned char, which is the order every map relies on.
    int compare(const utf8& o) const {
        const size_t n = s_.size() < o.s_.size() ? s_.size() : o.s_.size();
        const int c = n ? std::memcmp(s_.data(), o.s_.data(), n) : 0;
        // memcmp promises only a sign, so the result is brought to -1 or 1.
        if (c != 0) return c < 0 ? -1 : 1;
        // Reached when the common length is equal: "ab" against "abc" compares two bytes, finds no
        // difference and returns -1 by size.
        return s_.size() < o.s_.size() ? -1 : (s_.size() > o.s_.size() ? 1 : 0);
    }
    friend bool operator==(const utf8& a, const utf8& b) { return a.s_ == b.s_; }
    friend std::strong_ordering operator<=>(const utf8& a, const utf8& b) {
        const int c = a.compare(b);
        return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
    // Null equals empty text. The C string ends at its first NUL, so a text that holds a NUL byte
    // never equals one.
    friend bool operator==(const utf8& a, const char* b) { return a.s_ == (b ? b : ""); }

private:
    std::string s_;
};

utf8 operator+(const utf8& a, const std::string& b);
utf8 operator+(const utf8& a, const char* b);
utf8 operator+(const utf8& a, const utf8& b);
utf8 operator+(const utf8& a, char b);

std::ostream& operator<<(std::ostream& os, const utf8& s);

}  // namespace uniString

uniString::utf8 operator+(const std::string& a, const uniString::utf8& b);
uniString::utf8 operator+(const char* a, const uniString::utf8& b);

template <>
struct std::hash<uniString::utf8> {
    size_t operator()(const uniString::utf8& s) const noexcept { return std::hash<std::string>()(s.toStdString()); }
};
