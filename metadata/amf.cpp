/*
 * Converts between AMFVal trees and bytes in AMF0, and for AMF3 handles the double alone.
 * AMFEncoding treats a message as values of one version laid back to back. Each value is a marker
 * byte followed by its payload, and objects and ECMA arrays recurse through the property-list
 * helpers, which code their contents as AMF0. Decoding passes one cursor, data and remaining, by
 * reference down the recursion, so the two must move by the same amount. Malformed input and
 * values that cannot be encoded end in std::runtime_error, with the caller's context in front.
 */
#include "metadata/amf.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/stringUtil.h"

using uniString::utf8;

namespace {

[[noreturn]] void fail(const utf8& context, const std::string& text) { throw std::runtime_error(context.toStdString() + text); }

// Big-endian: 300 (0x012C) becomes 01 2C. Higher bits are dropped, so the caller checks the range
// first.
void putU16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Writes the bit pattern from the top byte down, whatever the host's byte order: 1.0 becomes 3F F0
// and six zero bytes.
void putDouble(std::vector<uint8_t>& out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

// Inverse of putDouble. It reads eight bytes unconditionally, so callers check remaining first.
double getDouble(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// For display only: the stream's default of six significant digits turns 1234567 into 1.23457e+06.
std::string numberText(double d) {
    std::ostringstream o;
    o << d;
    return o.str();
}

// Names and strings carry a 16-bit length; longer ones cannot be encoded.
void putShortString(std::vector<uint8_t>& out, const utf8& s, const utf8& context) {
    if (s.size() > 0xFFFF) fail(context, "serialize string of " + stringUtil::tos(s.size()) + " bytes is too long");
    putU16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// Takes ownership of value even when it throws: on a duplicate name the new value is deleted and
// the existing property stays.
template <class Tag>
void AMFMap<Tag>::addProperty(const utf8& name, AMFVal* value) {
    if (m_.count(name)) {
        delete value;
        throw std::runtime_error("addProperty property " + name.toStdString() + " already exists");
    }
    if (!value) throw std::runtime_error("addProperty value is null.");
    m_.emplace(name, std::unique_ptr<AMFVal>(value));
}
// The template's member is defined in this source file, so other files can link only against the
// two maps instantiated here.
template class AMFMap<AMFObjectTag>;
template class AMFMap<AMFEcmaArrayTag>;

// Sets both markers, so a number can be serialized in either version; the other factories below
// leave the AMF3 marker at its default.
AMFVal AMFVal::number(double v) {
    AMFVal r;
    r.m_amf0Marker = AMF0_NUMBER;
    r.m_amf3Marker = AMF3_DOUBLE;
    r.m_number = v;
    return r;
}
AMFVal AMFVal::boolean(bool v) {
    AMFVal r;
    r.m_amf0Marker = AMF0_BOOLEAN;
    r.m_boolean = v;
    return r;
}
AMFVal AMFVal::string(const utf8& v) {
    AMFVal r;
    r.m_amf0Marker = AMF0_STRING;
    r.m_string = v;
    return r;
}
AMFVal AMFVal::null() { return AMFVal(); }
AMFVal AMFVal::object() {
    AMFVal r;
    r.m_amf0Marker = AMF0_OBJECT;
    return r;
}
AMFVal AMFVal::ecmaArray() {
    AMFVal r;
    r.m_amf0Marker = AMF0_ECMA_ARRAY;
    return r;
}

// In AMF3 the marker itself is the value, so m_boolean is consulted only for AMF0.
bool AMFVal::getBool() const {
    if (m_amf3Marker == AMF3_TRUE) return true;
    if (m_amf3Marker == AMF3_FALSE) return false;
    if (m_amf0Marker == AMF0_BOOLEAN) return m_boolean;
    throw std::runtime_error("AMFVal type error. Wanted boolean but type is " + stringUtil::tos(m_amf0Marker));
}
double AMFVal::getNumber() const {
    if (m_amf3Marker == AMF3_DOUBLE || m_amf0Marker == AMF0_NUMBER) return m_number;
    throw std::runtime_error("AMFVal type error. Wanted number but type is " + stringUtil::tos(m_amf0Marker));
}
// Looks at the AMF3 marker alone: an AMF0 number is a double and is refused here, not converted.
int32_t AMFVal::getInteger() const {
    if (m_amf3Marker == AMF3_INTEGER) return m_integer;
    throw std::runtime_error("AMFVal type error. Wanted integer but type is " + stringUtil::tos(m_amf3Marker));
}
const utf8& AMFVal::getString() const {
    if (m_amf3Marker == AMF3_STRING || m_amf0Marker == AMF0_STRING) return m_string;
    throw std::runtime_error("AMFVal type error. Wanted string but type is " + stringUtil::tos(m_amf0Marker));
}
// An ECMA array is refused too, as it lives in a map of its own. The reference points into this
// value and must not outlive it.
const AMFObjectMap& AMFVal::getObject() const {
    if (m_amf3Marker == AMF3_OBJECT || m_amf0Marker == AMF0_OBJECT) return m_object;
    throw std::runtime_error("AMFVal type error. Wanted object but type is " + stringUtil::tos(m_amf0Marker));
}

// Each property is a length-prefixed name without a marker, then a complete value. An empty map
// writes just the three end bytes.
template <class Map>
void AMFVal::writePropertyList(const Map& map, std::vector<uint8_t>& out, const utf8& context) {
    for (const auto& [name, value] : map) {
        putShortString(out, name, context);
        value->serialize(out, 0, context);
    }
    // A zero-length name followed by the end marker closes the list; readPropertyList looks for
    // exactly this sequence.
    out.push_back(0x00);
    out.push_back(0x00);
    out.push_back(AMF0_OBJECT_END);
}

// Appends to out. The marker goes in before the payload is checked, so after a throw out may hold
// part of a value and should be discarded. Undefined can be read but has no case here, so writing
// it fails.
void AMFVal::serialize(std::vector<uint8_t>& out, int amfVersion, const utf8& context) const {
    if (amfVersion == 3) {
        out.push_back(static_cast<uint8_t>(m_amf3Marker));
        if (m_amf3Marker != AMF3_DOUBLE) fail(context, "serialize unsupported type " + stringUtil::tos(m_amf3Marker));
        putDouble(out, m_number);
        return;
    }
    out.push_back(static_cast<uint8_t>(m_amf0Marker));
    switch (m_amf0Marker) {
        case AMF0_NUMBER: putDouble(out, m_number); break;
        case AMF0_BOOLEAN: out.push_back(m_boolean ? 1 : 0); break;
        case AMF0_STRING: putShortString(out, m_string, context); break;
        case AMF0_OBJECT: writePropertyList(m_object, out, context); break;
        case AMF0_NULL: break;
        case AMF0_ECMA_ARRAY:
            out.insert(out.end(), 4, 0x00);  // the count is never relied on by readers
            writePropertyList(m_ecmaArray, out, context);
            break;
        default: fail(context, "serialize unsupported type " + stringUtil::tos(m_amf0Marker));
    }
}

void AMFVal::deserialize(const uint8_t*& data, size_t& remaining, int amfVersion, const utf8& context) {
    deserializeAt(data, remaining, amfVersion, context, 0);
}

// Reads name and value pairs until the end sequence. With 00 01 61 05 00 00 09, remaining starts
// at 7; the name "a" leaves 4, the null marker 05 leaves 3, and 00 00 09 ends the list at 0.
template <class Map>
void AMFVal::readPropertyList(Map& target, const uint8_t*& data, size_t& remaining, const utf8& context, int depth,
                              bool ecma) {
    const char* shortHead = ecma ? " Insufficient data for ECMA array type." : " Insufficient data for AMF0 object marker.";
    const char* nullKey = ecma ? " AMF0 ECMA array type has null string keyed property"
                               : " AMF0 object has null string keyed property";
    const char* shortName = ecma ? " Insufficient data for AMF0 ECMA array type."
                                 : " Insufficient data for AMF0 object marker.";
    const char* shortKey = ecma ? " Insufficient data for AMF0 ECMA array type property key."
                                : " Insufficient data for AMF0 object property key.";
    Map collected;
    for (;;) {
        // Three bytes are the least that can follow, the end sequence; this check also covers the
        // reads of data[0] to data[2] below.
        if (remaining <= 2) fail(context, shortHead);
        if (data[0] == 0 && data[1] == 0) {
            if (data[2] != AMF0_OBJECT_END) fail(context, nullKey);
            data += 3;
            remaining -= 3;
            break;
        }
        // A property needs at least four bytes: two of length, one of name and one marker.
        if (remaining <= 3) fail(context, shortName);
        const size_t nameLength = (size_t(data[0]) << 8) | data[1];
        // Subtracting from remaining cannot wrap, since more than three bytes are known to be
        // left. Adding 2 to nameLength is put off until it is known to fit.
        if (nameLength > remaining - 2) fail(context, shortKey);
        utf8 name(data + 2, nameLength);
        data += 2 + nameLength;
        remaining -= 2 + nameLength;
        auto value = std::make_unique<AMFVal>();
        value->deserializeAt(data, remaining, 0, context, depth + 1);
        collected.setProperty(name, std::move(value));
    }
    // The target is replaced only once the whole list has been read, so a throw midway leaves its
    // old contents.
    target = std::move(collected);
}

void AMFVal::deserializeAt(const uint8_t*& data, size_t& remaining, int amfVersion, const utf8& context, int depth) {
    if (remaining == 0) fail(context, " AMF bitstream is empty");
    // The signed cast makes bytes from 0x80 up negative (0xFF reads as -1), which the range checks
    // below report as unknown markers.
    const int32_t marker = static_cast<int8_t>(*data);
    ++data;
    --remaining;

    if (amfVersion == 3) {
        m_amf3Marker = marker;
        if (marker == AMF3_DOUBLE) {
            if (remaining < 8) fail(context, " Insufficient data for AMF3 double marker.");
            m_number = getDouble(data);
            data += 8;
            remaining -= 8;
            return;
        }
        if (marker >= 0 && marker <= AMF3_LAST_MARKER) fail(context, " Unsupported AMF3 marker " + stringUtil::tos(marker));
        fail(context, " Unknown AMF3 marker " + stringUtil::tos(marker));
    }

    m_amf0Marker = marker;
    if (marker < 0 || marker > AMF0_LAST_MARKER) fail(context, " Unknown AMF0 marker " + stringUtil::tos(marker));
    switch (marker) {
        case AMF0_NUMBER:
            if (remaining < 8) fail(context, " Insufficient data for AMF0 number marker.");
            m_number = getDouble(data);
            data += 8;
            remaining -= 8;
            return;
        case AMF0_BOOLEAN:
            if (remaining < 1) fail(context, " Insufficient data for AMF0 boolean marker.");
            m_boolean = *data != 0;
            ++data;
            --remaining;
            return;
        case AMF0_STRING: {
            if (remaining < 2) fail(context, " Insufficient data for AMF0 string marker.");
            const size_t length = (size_t(data[0]) << 8) | data[1];
            if (length > remaining - 2) fail(context, " Insufficient data for AMF0 string marker.");
            m_string = utf8(data + 2, length);
            data += 2 + length;
            remaining -= 2 + length;
            return;
        }
        case AMF0_OBJECT:
            // The outermost value has depth 0 and each property value one more. Refusing
            // containers at the limit bounds the recursion, and so the stack, whatever the input;
            // plain values at that depth still pass.
            if (depth >= maxNestingDepth) fail(context, " AMF0 nesting too deep");
            readPropertyList(m_object, data, remaining, context, depth, false);
            return;
        case AMF0_NULL:
        case AMF0_UNDEFINED:
            return;
        case AMF0_ECMA_ARRAY:
            if (depth >= maxNestingDepth) fail(context, " AMF0 nesting too deep");
            // Four bytes of count plus the three of the end sequence. The count is skipped unread,
            // because the end sequence decides where the array stops.
            if (remaining < 7) fail(context, " Insufficient data for AMF0 ECMA array type.");
            data += 4;
            remaining -= 4;
            readPropertyList(m_ecmaArray, data, remaining, context, depth, true);
            return;
        default:
            fail(context, " Unsupported AMF0 marker " + stringUtil::tos(marker));
    }
}

// Each nested value gets the deeper prefix and puts it before its own text, so it also appears
// after the colon: a map with a = 1 and an empty prefix gives "{", then tab "a: " tab "1", then
// "}".
template <class Map>
utf8 AMFVal::mapToString(const Map& map, int amfVersion, const utf8& prefix) {
    utf8 out = prefix + "{\n";
    const utf8 inner = prefix + "\t";
    for (const auto& [name, value] : map) out += inner + name + ": " + value->toString(amfVersion, inner) + "\n";
    out += prefix + "}";
    return out;
}

// Types without a text form, null among them, give an empty string without even the prefix.
utf8 AMFVal::toString(int amfVersion, const utf8& prefix) const {
    if (amfVersion == 3) {
        if (m_amf3Marker == AMF3_INTEGER) return prefix + stringUtil::tos(m_integer);
        if (m_amf3Marker == AMF3_DOUBLE) return prefix + numberText(m_number);
        return utf8();
    }
    switch (m_amf0Marker) {
        case AMF0_NUMBER: return prefix + numberText(m_number);
        case AMF0_BOOLEAN: return prefix + (m_boolean ? "true" : "false");
        case AMF0_STRING: return prefix + m_string;
        case AMF0_OBJECT: return mapToString(m_object, amfVersion, prefix);
        case AMF0_ECMA_ARRAY: return mapToString(m_ecmaArray, amfVersion, prefix);
        default: return utf8();
    }
}

const AMFVal& AMFEncoding::getValue(size_t index) const {
    if (index >= m_values.size())
        throw std::runtime_error("AMFEncoding::getValue(" + stringUtil::tos(static_cast<unsigned long long>(index)) +
                                 ") out of range");
    return m_values[index];
}

void AMFEncoding::serialize(std::vector<uint8_t>& out, const utf8& context) const {
    for (const auto& v : m_values) v.serialize(out, m_version, context);
}

// Decodes until count reaches 0. Each value consumes at least its marker byte, so the loop ends;
// zero bytes give an empty list.
void AMFEncoding::deserialize(const uint8_t* data, size_t count, const utf8& context) {
    std::vector<AMFVal> decoded;
    while (count > 0) {
        AMFVal v;
        v.deserialize(data, count, m_version, context);
        decoded.push_back(std::move(v));
    }
    // Swapped in only after everything decoded, so a throw leaves the previous values in place.
    m_values.swap(decoded);
}

utf8 AMFEncoding::toString() const {
    utf8 out("INVOKE(\n");
    for (const auto& v : m_values) out += v.toString(m_version, "\t") + "\n";
    out += ")";
    return out;
}
