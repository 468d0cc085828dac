/*
 * Holds typed values that convert to and from the AMF0 or AMF3 wire form, one at a time or as a
 * list under one version. An AMFVal carries one marker for each version and owns two maps whose
 * entries are again AMFVal objects, so a value is a tree. An AMFEncoding keeps a list of such
 * trees and the version number given at construction. AMFVal is only declared when the map
 * template appears, so the map holds its entries by pointer, and the bodies that copy them follow
 * the classes.
 */
#pragma once
// Action Message Format values: AMF0 number, boolean, string, object, null,
// undefined and ECMA array, and the AMF3 double.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/uniString.h"

class AMFVal;

// An ordered map of owned values; copies are deep. The tag keeps objects and
// ECMA arrays apart as types while they share the behaviour.
template <class Tag>
class AMFMap {
public:
    using container = std::map<uniString::utf8, std::unique_ptr<AMFVal>>;

    AMFMap() = default;
    AMFMap(const AMFMap& o);
    AMFMap& operator=(const AMFMap& o);
    AMFMap(AMFMap&&) noexcept = default;
    AMFMap& operator=(AMFMap&&) noexcept = default;
    // Defaulted below AMFVal rather than here, because unique_ptr needs the complete type to
    // delete an entry.
    ~AMFMap();

    // Takes ownership of value; throws when the name is present or value is null.
    void addProperty(const uniString::utf8& name, AMFVal* value);
    // Adds or replaces, releasing an earlier value of the same name.
    void setProperty(const uniString::utf8& name, std::unique_ptr<AMFVal> value);
    const AMFVal* find(const uniString::utf8& name) const;

    size_t size() const { return m_.size(); }
    bool empty() const { return m_.empty(); }
    void clear() { m_.clear(); }
    typename container::const_iterator begin() const { return m_.begin(); }
    typename container::const_iterator end() const { return m_.end(); }

private:
    container m_;
};

struct AMFObjectTag {};
struct AMFEcmaArrayTag {};
using AMFObjectMap = AMFMap<AMFObjectTag>;
using AMFEcmaArrayMap = AMFMap<AMFEcmaArrayTag>;

class AMFVal {
public:
    // The two versions number their markers separately: 0x05 is null in AMF0 but a double in AMF3,
    // and 0x03 is an object in one and true in the other. A marker means nothing without its
    // version, so each value stores both.
    static constexpr int AMF0_NUMBER = 0x00, AMF0_BOOLEAN = 0x01, AMF0_STRING = 0x02, AMF0_OBJECT = 0x03,
                         AMF0_NULL = 0x05, AMF0_UNDEFINED = 0x06, AMF0_ECMA_ARRAY = 0x08, AMF0_OBJECT_END = 0x09,
                         AMF0_LAST_MARKER = 0x11;
    static constexpr int AMF3_UNDEFINED = 0x00, AMF3_FALSE = 0x02, AMF3_TRUE = 0x03, AMF3_INTEGER = 0x04,
                         AMF3_DOUBLE = 0x05, AMF3_STRING = 0x06, AMF3_OBJECT = 0x0A, AMF3_LAST_MARKER = 0x0C;
    // Objects nested deeper than this are refused, so hostile input cannot
    // exhaust the stack.
    static constexpr int maxNestingDepth = 64;

    AMFVal() = default;
    static AMFVal number(double v);
    static AMFVal boolean(bool v);
    static AMFVal string(const uniString::utf8& v);
    static AMFVal null();
    static AMFVal object();
    static AMFVal ecmaArray();

    int amf0Marker() const { return m_amf0Marker; }
    int amf3Marker() const { return m_amf3Marker; }

    bool getBool() const;
    double getNumber() const;
    int32_t getInteger() const;
    const uniString::utf8& getString() const;
    const AMFObjectMap& getObject() const;
    // Hands out the map whatever the markers say; filling it does not turn the value into an
    // object.
    AMFObjectMap& objectProperties() { return m_object; }
    AMFEcmaArrayMap& ecmaArrayEntries() { return m_ecmaArray; }
    const AMFEcmaArrayMap& ecmaArrayEntries() const { return m_ecmaArray; }

    void serialize(std::vector<uint8_t>& out, int amfVersion, const uniString::utf8& context) const;
    void deserialize(const uint8_t*& data, size_t& remaining, int amfVersion, const uniString::utf8& context);
    uniString::utf8 toString(int amfVersion, const uniString::utf8& prefix) const;

private:
    void deserializeAt(const uint8_t*& data, size_t& remaining, int amfVersion, const uniString::utf8& context,
                       int depth);
    // A template because the tags make the two maps unrelated types, which one plain function
    // could not accept.
    template <class Map>
    static void readPropertyList(Map& target, const uint8_t*& data, size_t& remaining,
                                 const uniString::utf8& context, int depth, bool ecma);
    template <class Map>
    static void writePropertyList(const Map& map, std::vector<uint8_t>& out, const uniString::utf8& context);
    template <class Map>
    static uniString::utf8 mapToString(const Map& map, int amfVersion, const uniString::utf8& prefix);

    // A default-constructed value is null in AMF0 and undefined in AMF3.
    int32_t m_amf0Marker = AMF0_NULL;
    int32_t m_amf3Marker = AMF3_UNDEFINED;
    int32_t m_integer = 0;
    double m_number = 0.0;
    bool m_boolean = false;
    uniString::utf8 m_string;
    AMFObjectMap m_object;
    AMFEcmaArrayMap m_ecmaArray;
};

class AMFEncoding {
public:
    explicit AMFEncoding(int amfVersion = 0) : m_version(amfVersion) {}

    int version() const { return m_version; }
    size_t size() const { return m_values.size(); }
    // Stores a deep copy, nested maps included. Growing the vector may move its elements, so do
    // not hold references into it across this call.
    void addValue(const AMFVal& v) { m_values.push_back(v); }
    const AMFVal& getValue(size_t index) const;

    void serialize(std::vector<uint8_t>& out, const uniString::utf8& context) const;
    // Replaces the values only when the whole range decodes.
    void deserialize(const uint8_t* data, size_t count, const uniString::utf8& context);
    uniString::utf8 toString() const;

private:
    std::vector<AMFVal> m_values;
    int m_version;
};

template <class Tag>
AMFMap<Tag>::AMFMap(const AMFMap& o) {
    // Each entry is dereferenced, so the map must hold no null pointer. Copying an AMFVal copies
    // its own maps, which repeats this step down the tree.
    for (const auto& [name, value] : o.m_) m_.emplace(name, std::make_unique<AMFVal>(*value));
}
template <class Tag>
AMFMap<Tag>& AMFMap<Tag>::operator=(const AMFMap& o) {
    if (this != &o) {
        // Copying before touching m_ leaves the target unchanged if the copy throws, and keeps a
        // source nested inside this map alive until it has been read.
        AMFMap copy(o);
        m_.swap(copy.m_);
    }
    return *this;
}
template <class Tag>
AMFMap<Tag>::~AMFMap() = default;

template <class Tag>
const AMFVal* AMFMap<Tag>::find(const uniString::utf8& name) const {
    auto it = m_.find(name);
    // The map still owns the result; the pointer dies when its entry is cleared or replaced.
    return it == m_.end() ? nullptr : it->second.get();
}
template <class Tag>
void AMFMap<Tag>::setProperty(const uniString::utf8& name, std::unique_ptr<AMFVal> value) {
    m_[name] = std::move(value);
}
