/*
 * Stores tag values by frame identifier, duplicates included, and gives them out as single texts
 * or as one XML document. The map owns its values through unique_ptr, so a copy clones them, while
 * the look-ups hand out plain pointers that last only until the entry is erased or the map is
 * cleared or assigned. Replay gain has no entry of its own: it is searched for among the user
 * texts.
 */
#include "metadata/metadataMap.h"

#include <cstdlib>

namespace metadata {

using uniString::utf8;

metadataMap::metadataMap(const metadataMap& other) { *this = other; }

metadataMap& metadataMap::operator=(const metadataMap& other) {
    if (this == &other) return *this;
    // Cloning into a local map first keeps the old contents whole if a clone throws. Null values
    // are not carried over.
    valueMap copy;
    for (const auto& [id, value] : other.m_values)
        if (value) copy.emplace(id, value->clone());
    m_values.swap(copy);
    return *this;
}

const metaValue_base* metadataMap::find(const std::string& id) const {
    const auto it = m_values.find(id);
    return it == m_values.end() ? nullptr : it->second.get();
}

void metadataMap::insert(const std::string& id, std::unique_ptr<metaValue_base> value) {
    m_values.emplace(id, std::move(value));
}

utf8 metadataMap::text(const std::string& id) const {
    const metaValue_base* v = find(id);
    return v ? v->toString() : utf8();
}

utf8 metadataMap::valueXML(const std::string& id, const metaValue_base* value) {
    return value ? value->toXML(utf8(id)) : utf8();
}

utf8 metadataMap::toXML() const {
    utf8 out("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata>");
    for (const auto& [id, value] : m_values) out += valueXML(id, value.get());
    out += "</metadata>";
    return out;
}

const ID3V2::userText_t* metadataMap::replayGainText() const {
    const auto [first, last] = m_values.equal_range("TXXX");
    for (auto it = first; it != last; ++it) {
        // insert does not tie an identifier to a value type, so an entry of another kind is
        // skipped.
        const auto* user = dynamic_cast<const metaValue<ID3V2::userText_t>*>(it->second.get());
        if (!user) continue;
        const utf8& d = user->value.description;
        if (d == "replaygain_track_gain" || d == "REPLAYGAIN_TRACK_GAIN") return &user->value;
    }
    return nullptr;
}

bool metadataMap::replayGain(double& gain) const {
    const ID3V2::userText_t* t = replayGainText();
    if (!t) return false;
    // strtod stops at the first character that does not belong to the number: "-6.5 dB" gives
    // -6.5.
    gain = std::strtod(t->value.c_str(), nullptr);
    return true;
}

bool metadataMap::hasReplayGain() const { return replayGainText() != nullptr; }

}  // namespace metadata
