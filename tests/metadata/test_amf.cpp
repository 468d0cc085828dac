/*
 * Feeds hand-built bytes to the AMF0 and AMF3 decoder and checks the values, the exact error texts
 * and that encoded values decode back to the same content. The version argument picks the format,
 * 0 for AMF0 and 3 for AMF3. Decoding a single value reduces the caller's remaining length, so
 * zero afterwards means that all input was consumed. A list instead reads values one after another
 * until its input ends. The last tests cover limits on nesting, truncation and string length.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "metadata/amf.h"

using uniString::utf8;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a marker followed by the eight bytes of the double, most significant first. Shifting the
// integer value makes the result independent of the host's byte order: 1.5 has the bits
// 0x3FF8000000000000 and gives 3F F8 and six zeros.
Bytes doubleBytes(uint8_t marker, double d) {
    Bytes b{marker};
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(bits >> s));
    return b;
}

// Returns the text of the decoding error, or an empty string on success. Other exception types
// pass through and fail the calling test.
std::string decodeError(const Bytes& in, int version) {
    AMFVal v;
    const uint8_t* p = in.data();
    size_t n = in.size();
    try {
        v.deserialize(p, n, version, "ctx:");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Amf, DecodesScalars) {
    Bytes num = doubleBytes(0x00, 1.5);
    AMFVal v;
    const uint8_t* p = num.data();
    size_t n = num.size();
    v.deserialize(p, n, 0, "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(v.amf0Marker(), 0);
    EXPECT_DOUBLE_EQ(v.getNumber(), 1.5);
    try {
        // A getter does not convert: asking a number for a boolean throws, and the message ends
        // with the marker of the stored type.
        v.getBool();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AMFVal type error. Wanted boolean but type is 0");
    }

    // A marker, a two-byte length with the high byte first, then the text without a terminator.
    Bytes str{0x02, 0x00, 0x03, 'a', 'b', 'c'};
    AMFVal s;
    p = str.data();
    n = str.size();
    s.deserialize(p, n, 0, "");
    EXPECT_EQ(s.getString(), utf8("abc"));

    Bytes amf3 = doubleBytes(0x05, -2.25);
    AMFVal d;
    p = amf3.data();
    n = amf3.size();
    d.deserialize(p, n, 3, "");
    EXPECT_DOUBLE_EQ(d.getNumber(), -2.25);
    EXPECT_EQ(d.toString(3, ">"), utf8(">-2.25"));
}

TEST(Amf, DecodeErrorsCarryContextAndText) {
    // An empty key is legal only when 0x09 follows, as the end of an object or array; with 0x05 or
    // 0x07 it is an error. The array cases carry four count bytes before their first key. In the
    // property key case the length says 9 but two bytes remain. Markers are printed as signed
    // bytes, hence -1 for 0xFF.
    struct Case { Bytes in; int version; const char* error; } cases[] = {
        {{}, 0, "ctx: AMF bitstream is empty"},
        {{0x02, 0x00, 0x05, 'a', 'b', 'c'}, 0, "ctx: Insufficient data for AMF0 string marker."},
        {{0x02, 0x00}, 0, "ctx: Insufficient data for AMF0 string marker."},
        {{0x00, 1, 2, 3}, 0, "ctx: Insufficient data for AMF0 number marker."},
        {{0x01}, 0, "ctx: Insufficient data for AMF0 boolean marker."},
        {{0x03, 0x00, 0x00, 0x05}, 0, "ctx: AMF0 object has null string keyed property"},
        {{0x03, 0x00, 0x00}, 0, "ctx: Insufficient data for AMF0 object marker."},
        {{0x03, 0x00, 0x09, 'a', 'b'}, 0, "ctx: Insufficient data for AMF0 object property key."},
        {{0x08, 0, 0, 0, 0, 0, 0}, 0, "ctx: Insufficient data for AMF0 ECMA array type."},
        {{0x08, 0, 0, 0, 0, 0, 0, 0x07}, 0, "ctx: AMF0 ECMA array type has null string keyed property"},
        {{0x0A}, 0, "ctx: Unsupported AMF0 marker 10"},
        {{0x12}, 0, "ctx: Unknown AMF0 marker 18"},
        {{0xFF}, 0, "ctx: Unknown AMF0 marker -1"},
        {{0x04}, 3, "ctx: Unsupported AMF3 marker 4"},
        {{0x0D}, 3, "ctx: Unknown AMF3 marker 13"},
        {{0x05, 1, 2}, 3, "ctx: Insufficient data for AMF3 double marker."},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.in, c.version), c.error);
}

TEST(Amf, ObjectAndEcmaArrayRoundTrip) {
    AMFVal inner = AMFVal::object();
    inner.objectProperties().addProperty("x", new AMFVal(AMFVal::boolean(true)));
    AMFVal arr = AMFVal::ecmaArray();
    // Added before "a" on purpose of order: the text form below lists "a" first, so entries come
    // out sorted by key.
    arr.ecmaArrayEntries().addProperty("b", new AMFVal(AMFVal::string("two")));
    arr.ecmaArrayEntries().addProperty("a", new AMFVal(inner));

    Bytes out;
    arr.serialize(out, 0, "");
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 5), (Bytes{0, 0, 0, 0}));  // count always zero
    // The empty key and 0x09 close the array. They let the decoder find both entries although the
    // count says zero.
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), (Bytes{0, 0, 9}));

    AMFVal back;
    const uint8_t* p = out.data();
    size_t n = out.size();
    back.deserialize(p, n, 0, "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(back.ecmaArrayEntries().find("b")->getString(), utf8("two"));
    EXPECT_TRUE(back.ecmaArrayEntries().find("a")->getObject().find("x")->getBool());
    EXPECT_EQ(back.ecmaArrayEntries().find("zz"), nullptr);
    EXPECT_EQ(back.toString(0, ""), utf8("{\n\ta: \t{\n\t\tx: \t\ttrue\n\t}\n\tb: \ttwo\n}"));

    // Copies are deep: changing the copy leaves the original alone.
    AMFVal copy = back;
    copy.ecmaArrayEntries().clear();
    EXPECT_EQ(back.ecmaArrayEntries().size(), 2u);
}

TEST(Amf, AddPropertyRefusesDuplicatesAndNull) {
    AMFObjectMap m;
    m.addProperty("k", new AMFVal(AMFVal::null()));
    try {
        // A second value under the same key throws instead of replacing the first.
        m.addProperty("k", new AMFVal(AMFVal::null()));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "addProperty property k already exists");
    }
    try {
        m.addProperty("j", nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "addProperty value is null.");
    }
}

TEST(Amf, EncodingListsAndBounds) {
    AMFEncoding enc(0);
    enc.addValue(AMFVal::string("onMetaData"));
    enc.addValue(AMFVal::number(3));
    Bytes out;
    enc.serialize(out, "");

    AMFEncoding back(0);
    back.deserialize(out.data(), out.size(), "");
    EXPECT_EQ(back.size(), 2u);
    EXPECT_EQ(back.toString(), utf8("INVOKE(\n\tonMetaData\n\t3\n)"));
    try {
        // With two values the valid indexes are 0 and 1, so 2 is the first one out of range.
        back.getValue(2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AMFEncoding::getValue(2) out of range");
    }

    // A failed decode leaves the list as it was.
    Bytes bad = out;
    // The two valid values in front decode first, so the error arises in the middle of the list.
    bad.push_back(0x0A);
    EXPECT_THROW(back.deserialize(bad.data(), bad.size(), ""), std::runtime_error);
    EXPECT_EQ(back.size(), 2u);
    // No input is a valid empty list and replaces the old content, whereas a single value rejects
    // empty input.
    back.deserialize(nullptr, 0, "");
    EXPECT_EQ(back.size(), 0u);

    AMFVal undefinedInAmf3;
    Bytes o3;
    // A default-constructed value cannot be written as AMF3. The marker is appended before the
    // refusal, so a caller that catches this must not use the buffer as it stands.
    EXPECT_THROW(undefinedInAmf3.serialize(o3, 3, ""), std::runtime_error);
    EXPECT_EQ(o3.size(), 1u);  // the marker stays in the output
}

TEST(Amf, HostileInputIsRefusedCleanly) {
    // Objects nested far deeper than any real message.
    Bytes deep;
    // Each group of four bytes opens an object whose property "k" holds the next object. The depth
    // limit has to stop the decoder before the input runs out, or the error would be about
    // insufficient data.
    for (int i = 0; i < 5000; ++i) deep.insert(deep.end(), {0x03, 0x00, 0x01, 'k'});
    EXPECT_NE(decodeError(deep, 0).find("nesting too deep"), std::string::npos);

    // Every truncation of a valid encoding fails without reading past the end.
    AMFVal obj = AMFVal::object();
    obj.objectProperties().addProperty("name", new AMFVal(AMFVal::string("value")));
    obj.objectProperties().addProperty("n", new AMFVal(AMFVal::number(1)));
    Bytes full;
    obj.serialize(full, 0, "");
    // Each prefix gets its own vector, so its end is the real end of the data. Even the longest
    // one fails, because the object is not complete without its final 0x09.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        Bytes part(full.begin(), full.begin() + cut);
        EXPECT_NE(decodeError(part, 0), "") << cut;
    }

    // The two-byte length holds at most 65535. Cut to 16 bits, 70000 would become 4464 and the
    // rest of the text would be read as further data.
    AMFVal longString = AMFVal::string(utf8(70000, 'x'));
    Bytes out;
    EXPECT_THROW(longString.serialize(out, 0, ""), std::runtime_error);
}
