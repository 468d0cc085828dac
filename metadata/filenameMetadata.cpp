/*
 * Compiles a pattern into a list of matcher objects and runs them over the decoded text, last
 * matcher first. setPattern builds the list; parse then asks each matcher where it lies, settles
 * how far free text may reach by looking ahead to the next matcher, and hands it the range to
 * keep. Matchers hold their captured text until the whole input has been consumed, and only then
 * are the tokens rebuilt from them. An optional group is itself a matcher that runs the same
 * procedure over its own elements. The public class forwards to this implementation after a null
 * check.
 */
#include "metadata/filenameMetadata.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/stringUtil.h"
#include "base/unicode.h"

using uniString::utf32;
using uniString::utf8;

namespace {

bool isAsciiDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// Only ASCII white space counts: a title may hold any other code point.
bool isAsciiSpace(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The code points [from, to) as UTF-8.
utf8 encodeRange(const utf32& cps, size_t from, size_t to) {
    utf8 out;
    for (size_t i = from; i < to; ++i) uniString::encodeUtf8(cps[i], out);
    return out;
}

utf8 encodeAll(const utf32& cps) { return encodeRange(cps, 0, cps.size()); }

}  // namespace

// Positions are boundaries between code points, as the number of code points
// before them. The scan runs from the end of the data toward its start, so a
// match is (begin, end) with begin >= end and covers the code points
// [end, begin); a search runs from `position` down to `limit` and reports a
// failure as (limit, limit).
class filenameMetadata::impl {
public:
    struct range {
        size_t begin;
        size_t end;
    };

    class parseState {
    public:
        virtual ~parseState() = default;
        // The default suits free text: everything between position and limit matches, and the
        // caller cuts it back at the next element. With position equal to limit the result is the
        // failure value too.
        virtual range find(const utf32& /*data*/, size_t position, size_t limit) { return {position, limit}; }
        virtual void accept(const utf32& /*data*/, range /*r*/) {}
        virtual void store(tokenMap& /*tokens*/) const {}
        virtual utf8 describe() const = 0;
        virtual void reset() {}
        virtual bool isOptional() const { return false; }
        // The match of an anchor is taken as found. For any other element the caller may raise the
        // end of the match to the point where the next element begins.
        virtual bool isAnchor() const { return false; }
    };
    using stateList = std::vector<std::unique_ptr<parseState>>;

    class parseState_fixed;
    class parseState_digits;
    class parseState_year;
    class parseState_stringSymbol;
    class parseState_optional;

    void setPattern(const utf8& text);
    void parse(const utf8& text);

    utf32 pattern;
    utf32 data;
    tokenMap tokens;
    stateList states;

private:
    utf8 remainingPattern(size_t last) const;
};

class filenameMetadata::impl::parseState_fixed : public parseState {
public:
    explicit parseState_fixed(utf32 literal) : m_literal(std::move(literal)) {}

    range find(const utf32& data, size_t position, size_t limit) override {
        const size_t n = m_literal.size();
        // Without this exit a zero length would make the loop condition true for p = 0 with limit
        // 0, and p would wrap round.
        if (n == 0) return {limit, limit};
        // Tries each end boundary downward, comparing from the last code point back. In "A - B"
        // the literal " - " fails at p = 5 and matches at p = 4, giving (4, 1). The bound keeps
        // the indexes at or above limit.
        for (size_t p = position; p >= limit + n; --p) {
            size_t i = 0;
            while (i < n && data[p - 1 - i] == m_literal[n - 1 - i]) ++i;
            if (i == n) return {p, p - n};
        }
        return {limit, limit};
    }
    utf8 describe() const override { return encodeAll(m_literal); }
    bool isAnchor() const override { return true; }

private:
    utf32 m_literal;
};

class filenameMetadata::impl::parseState_digits : public parseState {
public:
    // Skips back over anything that is not a digit, then takes the whole run. As this is no
    // anchor, a preceding literal can claim part of it: with pattern "1%#" and text "12" only the
    // 2 is left to this element.
    range find(const utf32& data, size_t position, size_t limit) override {
        size_t p = position;
        while (p > limit && !isAsciiDigit(data[p - 1])) --p;
        if (p == limit) return {limit, limit};
        size_t e = p;
        while (e > limit && isAsciiDigit(data[e - 1])) --e;
        return {p, e};
    }
    utf8 describe() const override { return "%#"; }
};

class filenameMetadata::impl::parseState_year : public parseState {
public:
    static constexpr size_t yearDigits = 4;

    range find(const utf32& data, size_t position, size_t limit) override {
        // Counts consecutive digits while moving down and starts again at any other character. In
        // "(1999)" the count reaches four at p = 2, giving (5, 1). Of a longer run the last four
        // digits are taken.
        size_t run = 0;
        for (size_t p = position; p > limit; --p) {
            run = isAsciiDigit(data[p - 1]) ? run + 1 : 0;
            if (run == yearDigits) return {p - 1 + yearDigits, p - 1};
        }
        return {limit, limit};
    }
    // The range runs backward, so r.end is the lower index and comes first here.
    void accept(const utf32& data, range r) override { m_value.assign(data.begin() + r.end, data.begin() + r.begin); }
    void store(tokenMap& tokens) const override {
        if (!m_value.empty()) tokens["TYER"] = encodeAll(m_value);
    }
    utf8 describe() const override { return "%YEAR"; }
    void reset() override { m_value.clear(); }
    bool isAnchor() const override { return true; }

private:
    utf32 m_value;
};

// Free text: takes whatever the following element leaves. An empty name
// ("*") matches and is dropped.
class filenameMetadata::impl::parseState_stringSymbol : public parseState {
public:
    explicit parseState_stringSymbol(utf8 name) : m_name(std::move(name)) {}

    void accept(const utf32& data, range r) override {
        if (m_name.empty()) return;
        // Trims both ends, so a pattern need not spell out the spaces around a field; a field of
        // nothing but white space becomes empty and is not stored.
        size_t from = r.end, to = r.begin;
        while (from < to && isAsciiSpace(data[from])) ++from;
        while (to > from && isAsciiSpace(data[to - 1])) --to;
        m_value.assign(data.begin() + from, data.begin() + to);
    }
    void store(tokenMap& tokens) const override {
        if (m_name.empty() || m_value.empty()) return;
        // Elements store in pattern order, so when a symbol occurs twice the later non-empty value
        // replaces the earlier one.
        tokens[m_name] = encodeAll(m_value);
    }
    // Shows the frame identifier and not the pattern letter: %N appears in error texts as %TIT2.
    utf8 describe() const override { return m_name.empty() ? utf8("*") : "%" + m_name; }
    void reset() override { m_value.clear(); }

private:
    utf8 m_name;
    utf32 m_value;
};

class filenameMetadata::impl::parseState_optional : public parseState {
public:
    stateList elements;

    // The group must match as one piece: its last element may be found
    // anywhere, but every element before it must then follow without a gap.
    // On a gap the search restarts one code point further on.
    range find(const utf32& data, size_t position, size_t limit) override {
        // Also clears what an earlier parse captured, so a group that is absent this time
        // contributes no old tokens.
        reset();
        if (elements.empty()) return {limit, limit};
        const size_t last = elements.size() - 1;
        size_t start = position, pos = position, cur = last, groupBegin = limit;
        bool firstMatch = true;
        for (;;) {
            if (pos == limit) return fail(limit);
            parseState& el = *elements[cur];
            const range r = el.find(data, pos, limit);
            if (r.begin == limit) return fail(limit);
            if (firstMatch) {
                groupBegin = r.begin;
            } else if (r.begin != pos) {
                // Drops what the abandoned attempt had accepted. With "[(%Y)]" and "(1999) (x)",
                // the last bracket is tried first, but the year ends at 5 and not at 9; the
                // restart from 9 finds the bracket at 6 and the group matches as (6, 0).
                reset();
                // pos lies above limit and never above start, so start does too.
                --start;
                pos = start;
                cur = last;
                firstMatch = true;
                continue;
            }
            size_t end = r.end;
            if (!el.isAnchor() && cur != 0) {
                // The same look-ahead as in parse, but with the neighbouring element only: groups
                // do not nest, so there is nothing optional to pass over.
                parseState& next = *elements[cur - 1];
                range m = next.find(data, r.begin, limit);
                if (m.begin == r.begin && !next.isAnchor()) m = next.find(data, r.begin - 1, limit);
                if (m.begin > end) end = m.begin;
            }
            el.accept(data, {r.begin, end});
            if (cur == 0) return {groupBegin, end};
            pos = end;
            firstMatch = false;
            --cur;
        }
    }
    // Searches again inside the final range. The caller may have raised the end since the first
    // search, and the elements must capture their text from the narrowed range.
    void accept(const utf32& data, range r) override { find(data, r.begin, r.end); }
    void store(tokenMap& tokens) const override {
        for (const auto& el : elements) el->store(tokens);
    }
    utf8 describe() const override {
        utf8 out("[");
        for (const auto& el : elements) out += el->describe();
        out += "]";
        return out;
    }
    void reset() override {
        for (const auto& el : elements) el->reset();
    }
    bool isOptional() const override { return true; }
    // One flexible element is enough to let the start of the group be moved, so the group is an
    // anchor only if all its elements are.
    bool isAnchor() const override {
        for (const auto& el : elements)
            if (!el->isAnchor()) return false;
        return true;
    }

private:
    range fail(size_t limit) {
        reset();
        return {limit, limit};
    }
};

void filenameMetadata::impl::setPattern(const utf8& text) {
    states.clear();
    pattern.assignUtf8(text, false);

    utf32 literal;
    std::unique_ptr<parseState_optional> group;
    // New elements go into the open group if there is one, otherwise into the top-level list.
    auto current = [&]() -> stateList& { return group ? group->elements : states; };
    // Turns the literal characters collected so far into one element. It has to run before the
    // target list changes or another element is added, or the literal would land in the wrong
    // place.
    auto flush = [&] {
        if (literal.empty()) return;
        current().push_back(std::make_unique<parseState_fixed>(literal));
        literal.clear();
    };
    auto addSymbol = [&](const char* name) {
        flush();
        current().push_back(std::make_unique<parseState_stringSymbol>(name));
    };

    for (size_t i = 0; i < pattern.size(); ++i) {
        const uint32_t c = pattern[i];
        if (c == ']') {
            // Flushed while the group is still open, so the text before the bracket belongs to the
            // group. Moving the group out then leaves the pointer null, which makes the top level
            // current again.
            flush();
            if (!group) throwRuntimeError(std::string("Unmatched ']' in pattern"));
            states.push_back(std::move(group));
        } else if (c == '[') {
            flush();
            if (group) throwRuntimeError(std::string("Optional sequences cannot be nested in pattern"));
            group = std::make_unique<parseState_optional>();
        } else if (c == '%') {
            if (++i == pattern.size()) throwRuntimeError(std::string("Bad pattern. Trailing %"));
            const uint32_t s = pattern[i];
            switch (s) {
                // No flush here: an escaped per cent sign joins the surrounding literal, so "5%%
                // off" becomes a single element.
                case '%': literal.push_back('%'); break;
                case '#':
                    flush();
                    current().push_back(std::make_unique<parseState_digits>());
                    break;
                case 'Y':
                    flush();
                    current().push_back(std::make_unique<parseState_year>());
                    break;
                case 'N': addSymbol("TIT2"); break;
                case 'R': addSymbol("TPE1"); break;
                case 'A': addSymbol("TALB"); break;
                case 'G': addSymbol("TCON"); break;
                default:
                    // Characters from '0' to 'z' are shown as they are, others by their code point
                    // number.
                    if (s >= '0' && s <= 'z')
                        throwRuntimeError(std::string("Unknown symbol %") + static_cast<char>(s));
                    throwRuntimeError("Unknown symbol %" + stringUtil::tos(static_cast<unsigned int>(s)));
            }
        } else if (c == '*') {
            addSymbol("");
        } else {
            literal.push_back(c);
        }
    }
    if (group) throwRuntimeError(std::string("Unterminated optional sequence in pattern"));
    flush();
}

// Describes the elements not yet matched. As matching runs backward, these are the first ones, up
// to and including last.
utf8 filenameMetadata::impl::remainingPattern(size_t last) const {
    utf8 out;
    for (size_t i = 0; i <= last; ++i) out += states[i]->describe();
    return out;
}

void filenameMetadata::impl::parse(const utf8& text) {
    data.assignUtf8(text, false);
    size_t pos = data.size();
    // The element being matched, counted from 1 so that 0 means none left.
    size_t k = states.size();
    for (;;) {
        if (k == 0) {
            // All elements are used up, so the text must be too. With no pattern set, only an
            // empty text gets through.
            if (pos != 0) throwRuntimeError("Data extends beyond pattern (" + encodeRange(data, 0, pos) + ")");
            // Tokens change only here, after a complete match. Captures need no separate reset:
            // every element outside a group has been overwritten by accept, and groups clear
            // themselves in find.
            tokens.clear();
            for (const auto& s : states) s->store(tokens);
            return;
        }
        const size_t idx = k - 1;
        if (pos == 0) throwRuntimeError("Premature end of data (" + remainingPattern(idx) + ")");

        parseState& cur = *states[idx];
        const range f = cur.find(data, pos, 0);
        // The limit is 0 here, so a begin of 0 means not found. A missing group is skipped without
        // consuming any text.
        if (f.begin == 0) {
            if (cur.isOptional()) {
                --k;
                continue;
            }
            throwRuntimeError("Parse error, symbol not found (" + remainingPattern(idx) + ") (" +
                              encodeRange(data, 0, pos) + ")");
        }
        // A match must end exactly where the previous element began. Free text always does, since
        // its default search starts at pos.
        if (f.begin != pos)
            throwRuntimeError("Parse error, data skipped to find symbol (" + remainingPattern(idx) + ") (" +
                              encodeRange(data, 0, pos) + ")");

        size_t end = f.end;
        size_t next = idx;  // k of the element matched after this one
        if (!cur.isAnchor() && idx != 0) {
            // Free text stops where the next element that can be found
            // begins; optional groups that cannot be found are passed over.
            for (size_t j = idx - 1;; --j) {
                parseState& ahead = *states[j];
                range m = ahead.find(data, f.begin, 0);
                // A flexible neighbour would match right at f.begin and leave this element
                // nothing, so it is searched again one code point lower. For "%A%N" and "ab cd",
                // the title gets "d" and the album "ab c". An anchor may stay at f.begin, which
                // leaves the free text empty.
                if (m.begin == f.begin && !ahead.isAnchor()) m = ahead.find(data, f.begin - 1, 0);
                if (m.begin > end) {
                    end = m.begin;
                    break;
                }
                // Setting next to j makes the main loop resume below the missing group. With "[%A
                // - ]%N" and "Song", the title takes all the text and k becomes 0; stopping at the
                // group with pos 0 would report a premature end.
                if (m.begin == 0 && m.end == 0 && ahead.isOptional()) {
                    next = j;
                    if (j == 0) break;
                    continue;
                }
                break;
            }
        }
        cur.accept(data, {f.begin, end});
        pos = end;
        k = next;
    }
}

namespace {

// The constructor always sets the pointer and the class cannot be copied, so a null here is a
// programming error, not bad input. The nested class is declared public, which lets this free
// function name it.
filenameMetadata::impl& checked(const std::unique_ptr<filenameMetadata::impl>& p, const char* op) {
    if (!p) throw std::logic_error(std::string(op) + " internal impl object is null");
    return *p;
}

}  // namespace

// Constructor and destructor are defined here because unique_ptr needs the complete impl type to
// delete it.
filenameMetadata::filenameMetadata() : m_impl(std::make_unique<impl>()) {}
filenameMetadata::~filenameMetadata() = default;

void filenameMetadata::setPattern(const utf8& pattern) { checked(m_impl, "setPattern").setPattern(pattern); }
void filenameMetadata::parse(const utf8& text) { checked(m_impl, "parse").parse(text); }
const filenameMetadata::tokenMap& filenameMetadata::getTokens() const { return checked(m_impl, "getTokens").tokens; }
size_t filenameMetadata::countTokens() const { return checked(m_impl, "countTokens").tokens.size(); }
void filenameMetadata::deleteToken(const utf8& id) { checked(m_impl, "deleteToken").tokens.erase(id); }
// Inserts an empty token when the identifier is absent, so even a read through this operator can
// raise countTokens.
utf8& filenameMetadata::operator[](const utf8& id) { return checked(m_impl, "operator[]").tokens[id]; }
