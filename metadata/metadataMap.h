#pragma once
// Tag values by frame identifier ("TIT2", "TXXX", ...), several per
// identifier, each a polymorphic value that renders itself as XML and text.
// Kept for tag-driven metadata; the replay gain is read from the user text
// frames that taggers write.

#include <map>
#include <memory>
#include <string>

#include "base/uniString.h"
#include "metadata/id3v2.h"

namespace metadata {

class metaValue_base {
public:
    virtual ~metaValue_base() = default;
    virtual std::unique_ptr<metaValue_base> clone() const = 0;
    // The value as the element named id.
    virtual uniString::utf8 toXML(const uniString::utf8& id) const = 0;
    virtual uniString::utf8 toString() const = 0;
};

// The text of a record kind, for toString.
inline uniString::utf8 valueText(const ID3V2::userText_t& v) { return v.value; }

template <class T>
class metaValue : public metaValue_base {
public:
    explicit metaValue(T v) : value(std::move(v)) {}
    std::unique_ptr<metaValue_base> clone() const override { return std::make_unique<metaValue<T>>(value); }
    uniString::utf8 toXML(const uniString::utf8& id) const override { return ID3V2::toXML(id, value); }
    uniString::utf8 toString() const override { return valueText(value); }

    T value;
};

class metadataMap {
public:
    using valueMap = std::multimap<std::string, std::unique_ptr<metaValue_base>>;

    metadataMap() = default;
    metadataMap(const metadataMap& other);
    metadataMap& operator=(const metadataMap& other);
    metadataMap(metadataMap&&) = default;
    metadataMap& operator=(metadataMap&&) = default;

    void clear() { m_values.clear(); }
    // The first value under id; null when there is none.
    const metaValue_base* find(const std::string& id) const;
    bool has(const std::string& id) const { return m_values.count(id) != 0; }
    bool noTitle() const { return !has("TIT2"); }
    void erase(const std::string& id) { m_values.erase(id); }
    // A new entry even when id is present.
    void insert(const std::string& id, std::unique_ptr<metaValue_base> value);
    // The text of the first value under id; empty when there is none.
    uniString::utf8 text(const std::string& id) const;
    // "<?xml ...?><metadata>" + every value's element in identifier order + "</metadata>".
    uniString::utf8 toXML() const;

    // The first "TXXX" user text described as the track's replay gain.
    bool replayGain(double& gain) const;
    bool hasReplayGain() const;

    static uniString::utf8 valueXML(const std::string& id, const metaValue_base* value);

private:
    const ID3V2::userText_t* replayGainText() const;

    valueMap m_values;
};

}  // namespace metadata
