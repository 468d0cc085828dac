/*
 * Checks the map that files metadata values under frame identifiers, where one identifier can hold
 * several values or a null one. Values are owned through a common base class, so the tests mix a
 * real ID3v2 record with a plain stand-alone kind to show that rendering, copying and the replay
 * gain search work across kinds. The replay gain search reads user texts by their description and
 * not by their position.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metadata/metadataMap.h"

using metadata::metadataMap;
using metadata::metaValue;
using uniString::utf8;

namespace {

// Wraps the record in the map's own value template, the kind of value that the replay gain search
// looks into.
std::unique_ptr<metadata::metaValue_base> userText(const char* description, const char* value) {
    return std::make_unique<metaValue<ID3V2::userText_t>>(ID3V2::userText_t{description, value});
}

// Some other kind of value filed under the same identifier.
class plainValue : public metadata::metaValue_base {
public:
    explicit plainValue(utf8 t) : text(std::move(t)) {}
    // Returns an independent object, which is what lets a copied map outlive its source.
    std::unique_ptr<metaValue_base> clone() const override { return std::make_unique<plainValue>(text); }
    utf8 toXML(const utf8& id) const override { return "<" + id + ">" + text + "</" + id + ">"; }
    utf8 toString() const override { return text; }
    utf8 text;
};

TEST(MetadataMap, EntriesAndDocument) {
    metadataMap m;
    EXPECT_TRUE(m.noTitle());
    EXPECT_EQ(m.find("TIT2"), nullptr);
    EXPECT_EQ(m.text("TIT2"), utf8(""));
    m.insert("TXXX", userText("b", "2"));
    m.insert("TIT2", std::make_unique<plainValue>("Song"));
    m.insert("TXXX", userText("a", "1"));
    // A null value is a legal entry: has() reports it, but it renders as nothing and leaves no
    // element in the document.
    m.insert("TALB", nullptr);
    EXPECT_FALSE(m.noTitle());
    EXPECT_TRUE(m.has("TALB"));
    EXPECT_EQ(m.text("TXXX"), utf8("2"));  // the first one inserted
    EXPECT_EQ(metadataMap::valueXML("TALB", m.find("TALB")), utf8(""));
    // Identifiers come out sorted, so TIT2 precedes TXXX although it went in later. Values under
    // one identifier keep their insertion order, here b before a.
    EXPECT_EQ(m.toXML(), utf8("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata>"
                              "<TIT2>Song</TIT2><TXXX id=\"b\">2</TXXX><TXXX id=\"a\">1</TXXX></metadata>"));
    // Removes both TXXX values, not just the first.
    m.erase("TXXX");
    EXPECT_FALSE(m.has("TXXX"));
    m.clear();
    EXPECT_FALSE(m.has("TIT2"));
}

TEST(MetadataMap, CopiesCloneValuesAndDropNulls) {
    metadataMap m;
    m.insert("TXXX", userText("d", "v"));
    m.insert("TALB", nullptr);
    metadataMap copy(m);
    EXPECT_FALSE(copy.has("TALB"));
    ASSERT_NE(copy.find("TXXX"), nullptr);
    // Different addresses show that the value was cloned and is not shared.
    EXPECT_NE(copy.find("TXXX"), m.find("TXXX"));
    m.clear();
    EXPECT_EQ(copy.text("TXXX"), utf8("v"));  // still there after the original is gone
    metadataMap assigned;
    assigned.insert("TIT2", std::make_unique<plainValue>("old"));
    assigned = copy;
    // Assignment replaces the old content instead of merging, so the earlier TIT2 is gone.
    EXPECT_TRUE(assigned.noTitle());
    EXPECT_EQ(assigned.text("TXXX"), utf8("v"));
}

TEST(MetadataMap, ReplayGain) {
    // The description matches only in all lower or all upper case. The number is read from the
    // start of the value, so "-6.5 dB" gives -6.5. A matching entry without a number still counts
    // as found, with a gain of 0.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> userTexts;  // description, value
        bool plainFirst;
        bool found;
        double gain;
    } cases[] = {
        {"LowerCase", {{"replaygain_track_gain", "-6.5 dB"}}, false, true, -6.5},
        {"UpperCase", {{"REPLAYGAIN_TRACK_GAIN", "+1.25 dB"}}, false, true, 1.25},
        {"MixedCaseIsNotIt", {{"ReplayGain_Track_Gain", "3"}}, false, false, 0},
        {"AlbumGainIsNotIt", {{"replaygain_album_gain", "3"}}, false, false, 0},
        {"FirstMatchWins", {{"other", "9"}, {"replaygain_track_gain", "2"}, {"REPLAYGAIN_TRACK_GAIN", "4"}}, false,
         true, 2},
        {"OtherValueKindsSkipped", {{"replaygain_track_gain", "-1"}}, true, true, -1},
        {"NotANumberGivesZero", {{"replaygain_track_gain", "loud"}}, false, true, 0},
        {"None", {}, false, false, 0},
    };
    for (const auto& c : cases) {
        metadataMap m;
        // Goes in first, so the search has to step over a TXXX value of another kind to reach the
        // real one.
        if (c.plainFirst) m.insert("TXXX", std::make_unique<plainValue>("replaygain_track_gain"));
        for (const auto& [d, v] : c.userTexts) m.insert("TXXX", userText(d, v));
        m.insert("TIT2", userText("replaygain_track_gain", "7"));  // not a TXXX entry
        // A value that no case expects, so a gain that was never written would show up, also where
        // 0 is expected.
        double gain = 99;
        EXPECT_EQ(m.replayGain(gain), c.found) << c.name;
        EXPECT_EQ(m.hasReplayGain(), c.found) << c.name;
        if (c.found) {
            EXPECT_DOUBLE_EQ(gain, c.gain) << c.name;
        }
    }
}

}  // namespace
