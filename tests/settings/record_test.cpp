// The settings record: what JSON reads into it, what it refuses and how it is written.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/strict_json.h"
#include "settings/settings.h"

namespace settings_record_test {

using settings::Settings;

// Checks how a settings record travels between JSON text and the Settings struct, in both
// directions. A table of texts goes through parse_settings, each one either read and inspected or
// refused with a given piece of message. Records are then written in a compact and an indented
// form, read back and compared for equality and for identical text. A last test sets the strict
// reader, which wants a complete record, against the lenient one, which fills gaps. busy_record
// supplies the far-from-default record for the writing and the strict tests; nothing is shared
// through state, so the tests can run in any order.
struct ReadCase {
    const char* name;
    // A std::string and not a plain pointer because one case builds its text at run time: 300
    // opening brackets followed by 300 closing ones.
    std::string text;
    std::function<void(const Settings&)> check;  // set when the text must read
    // Matched as a substring, so a refusal case needs some text here: an empty string is found at
    // position 0 of every message and would accept any error.
    std::string error;                           // otherwise: the refusal must contain this
};

// Refusals that give a position count columns from 1 and point at the last character of the
// offending value. In {"theme": null} the word null fills columns 11 to 14, hence column 14; in
// {"likeness_threshold": 300} the number ends at column 26. Changing the spacing inside such a
// text moves the expected column.
TEST(SettingsRecord, ReadsTextByTheRecordRules) {
    const std::vector<ReadCase> cases = {
        {"empty object is the default record", "{}", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }, ""},
        {"two keys, the rest at defaults", R"({"library_root": "/p/lib", "theme": "light"})",
         [](const Settings& s) {
             // Comparing the whole record, not just the two keys, also proves that reading them
             // left every other field at its default.
             Settings want;
             want.library_root = "/p/lib";
             want.theme = "light";
             EXPECT_EQ(s, want);
             // The ASSERT guards the dereference on the next line: it leaves the lambda when the
             // limits are absent. The 30, 25, 0 here come from a text with no governor key at all;
             // a governor that is present but lacks values follows other defaults, as the governor
             // cases below show.
             ASSERT_TRUE(s.governor.while_using_limits);  // record default, limits present
             EXPECT_EQ(*s.governor.while_using_limits, (settings::IntentLimits{30, 25, 0}));
         },
         ""},
        {"unknown keys of any kind are read past", R"({"nope": {"a": [1, {"b": null}]}, "x": null, "y": [], "theme": "t"})",
         [](const Settings& s) { EXPECT_EQ(s.theme, "t"); }, ""},
        {"null optional path reads as absent", R"({"library_root": null})",
         [](const Settings& s) { EXPECT_FALSE(s.library_root); }, ""},
        {"null theme is refused", R"({"theme": null})", nullptr,
         "invalid type: null, expected a string at line 1 column 14"},
        {"null plain bool is refused", R"({"verify_copies": null})", nullptr, "invalid type: null, expected a boolean"},
        {"null optional bool is absent", R"({"analytics_enabled": null, "steward_sharing": null})",
         [](const Settings& s) {
             EXPECT_FALSE(settings::analytics_in_use(s));  // off until the user turns it on
             EXPECT_FALSE(settings::steward_sharing_in_use(s));
         },
         ""},
        {"u8 out of range", R"({"likeness_threshold": 300})", nullptr, "invalid value: integer `300`, expected u8 at line 1 column 26"},
        {"number before a line break", "{\n \"meme_threshold\": 700\n}", nullptr, "expected u8 at line 2 column 22"},
        {"negative number", R"({"derivative_cache_mb": -1})", nullptr, "invalid value: integer `-1`, expected u32"},
        {"fraction", R"({"meme_threshold": 70.0})", nullptr, "invalid type: floating point `70`, expected u8"},
        {"exponent", R"({"meme_threshold": 7e1})", nullptr, "expected u8"},
        {"u32 beyond range", R"({"derivative_cache_mb": 4294967296})", nullptr, "expected u32"},
        {"null plain number is refused", R"({"meme_threshold": null})", nullptr, "invalid type: null, expected u8"},
        {"null optional numbers are absent", R"({"working_copy_long_edge": null, "unsure_band": null})",
         [](const Settings& s) {
             // Null leaves the optional empty, and the fallback appears only when the value is
             // asked for through its in-use function: 3840 for the long edge, 0 for the band.
             EXPECT_EQ(settings::working_copy_long_edge_in_use(s), 3840u);
             EXPECT_EQ(settings::unsure_band_in_use(s), 0);
         },
         ""},
        {"values in use", R"({"likeness_threshold": 90, "meme_move_threshold": 30, "unsure_band": 40, "working_copy_long_edge": 2048})",
         [](const Settings& s) {
             // Reading keeps the number as written, and the limits apply only at the point of use.
             // So 90 stays 90 in the record but counts as 95, a move threshold of 30 counts as 50
             // and a band of 40 as 25, while 2048 is within range and passes unchanged. Code that
             // needs the effective value has to call the in-use functions, not read the fields.
             EXPECT_EQ(s.likeness_threshold, 90);  // stored as read
             EXPECT_EQ(settings::likeness_threshold_in_use(s), 95);
             EXPECT_EQ(settings::meme_move_threshold_in_use(s), 50);
             EXPECT_EQ(settings::unsure_band_in_use(s), 25);
             EXPECT_EQ(settings::working_copy_long_edge_in_use(s), 2048u);
         },
         ""},
        {"long edge out of its range is used as 3840", R"({"working_copy_long_edge": 40000})",
         [](const Settings& s) { EXPECT_EQ(settings::working_copy_long_edge_in_use(s), 3840u); }, ""},
        {"enum words", R"({"perf_mode": "maximum", "processing_device": "gpu", "full_copy_quality": "tiff"})",
         [](const Settings& s) {
             EXPECT_EQ(s.perf_mode, settings::PerfMode::Maximum);
             EXPECT_EQ(s.processing_device, settings::ProcessingDevice::Gpu);
             EXPECT_EQ(s.full_copy_quality, settings::FullCopyQuality::Tiff);
         },
         ""},
        {"enum word as a one-key object", R"({"perf_mode": {"lowpower": null}})",
         [](const Settings& s) { EXPECT_EQ(s.perf_mode, settings::PerfMode::LowPower); }, ""},
        {"enum word in capitals", R"({"perf_mode": "Balanced"})", nullptr,
         "unknown variant `Balanced`, expected one of `lowpower`, `balanced`, `maximum`"},
        {"enum word unknown", R"({"full_copy_quality": "q90"})", nullptr,
         "unknown variant `q90`, expected one of `q85`, `q92`, `q95`, `tiff`"},
        {"two-word enum", R"({"processing_device": "npu"})", nullptr, "expected `cpu` or `gpu`"},
        {"enum of the wrong type", R"({"perf_mode": 1})", nullptr, "invalid type: integer `1`, expected enum PerfMode"},
        {"duplicate key, same value", "{\n  \"theme\": \"dark\",\n  \"theme\": \"dark\"\n}", nullptr,
         "duplicate field `theme` at line 3"},
        {"duplicate key inside governor", R"({"governor": {"enabled": true, "enabled": false}})", nullptr,
         "duplicate field `enabled`"},
        {"not an object", "\"settings\"", nullptr, "invalid type: string \"settings\", expected struct Settings"},
        {"null record", "null", nullptr, "expected struct Settings"},
        {"trailing text", "{} x", nullptr, "trailing characters at line 1"},
        {"empty text", "", nullptr, "EOF while parsing a value"},
        {"byte-order mark", "\xEF\xBB\xBF{}", nullptr, "expected value at line 1 column 1"},
        {"white space around is fine", " \t\r\n{}\n ", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }, ""},
        {"governor {} takes every if-absent value", R"({"governor": {}})",
         [](const Settings& s) { EXPECT_EQ(s.governor, settings::Governor::if_absent()); }, ""},
        {"governor without when_away_limits", R"({"governor": {"while_using_limits": {}, "overnight_limits": null}})",
         [](const Settings& s) {
             // An empty limits object is filled with 50, 10, 1, not with the 30, 25, 0 of the
             // default record. A missing when_away_limits and a null overnight_limits both end up
             // absent, so neither is filled in from the record defaults.
             EXPECT_EQ(s.governor.while_using_limits, (settings::IntentLimits{50, 10, 1}));
             EXPECT_FALSE(s.governor.when_away_limits);
             EXPECT_FALSE(s.governor.overnight_limits);
         },
         ""},
        {"governor null", R"({"governor": null})", nullptr, "invalid type: null, expected struct Governor"},
        {"governor mode in capitals", R"({"governor": {"overnight_mode": "Maximum"}})", nullptr,
         "unknown variant `Maximum`"},
        {"disk floor pct beyond u8", R"({"governor": {"disk_floor_pct": 300}})", nullptr,
         "invalid value: integer `300`, expected u8"},
        {"disk floor pct 60 is kept", R"({"governor": {"disk_floor_pct": 60}})",
         [](const Settings& s) { EXPECT_EQ(s.governor.disk_floor_pct, 60); }, ""},
        {"limits key twice", R"({"governor": {"overnight_limits": {"gpu_queue": 1, "gpu_queue": 2}}})", nullptr,
         "duplicate field `gpu_queue`"},
        {"watched folders", R"({"watched_folders": [{}, {"path": "/a", "enabled": true, "extra": 1}]})",
         [](const Settings& s) {
             // The size has to be asserted first, since indexing a shorter vector would be
             // undefined. An empty entry is kept as a folder with an empty path, switched off,
             // rather than dropped or refused.
             ASSERT_EQ(s.watched_folders.size(), 2u);
             EXPECT_EQ(s.watched_folders[0], (settings::WatchedFolder{"", false}));
             EXPECT_EQ(s.watched_folders[1], (settings::WatchedFolder{"/a", true}));
         },
         ""},
        {"watched folders null", R"({"watched_folders": null})", nullptr, "invalid type: null, expected a sequence"},
        {"watched folder key twice", R"({"watched_folders": [{"path": "/a", "path": "/b"}]})", nullptr,
         "duplicate field `path`"},
        {"transfer mode move", R"({"originals_transfer_mode": "  MOVE \t"})",
         [](const Settings& s) { EXPECT_TRUE(settings::originals_transfer_is_move(s)); }, ""},
        {"transfer mode moved", R"({"originals_transfer_mode": "moved"})",
         [](const Settings& s) { EXPECT_FALSE(settings::originals_transfer_is_move(s)); }, ""},
        {"keys are matched with their case", R"({"Theme": 5})", [](const Settings& s) { EXPECT_EQ(s.theme, "dark"); },
         ""},
        {"invalid UTF-8 in a string", "{\"theme\": \"\xff\"}", nullptr, "line 1"},
        {"nesting beyond the limit", std::string(300, '[') + std::string(300, ']'), nullptr, "recursion limit exceeded"},
    };
    // An ASSERT that fails in this body ends the whole test, so the cases after it do not run; a
    // failed ASSERT inside a check only leaves that lambda.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = settings::parse_settings(c.text);
        // A case counts as readable when its check holds a function; nullptr makes an empty
        // std::function, which tests false and selects the refusal branch.
        if (c.check) {
            ASSERT_TRUE(r) << r.error();
            c.check(*r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

// Each value is picked to strain the writer or the reader: characters that need escaping, text
// outside ASCII, an emptied optional and a filled list. No string in it may contain a comma
// followed by a space, or a quote, colon and space, because the round-trip test searches the
// compact text for exactly those to prove it has no padding.
Settings busy_record() {
    Settings s;
    s.library_root = "C:\\Users\\me\\Pictures\\Orrerium\\Main";  // backslashes are written doubled
    s.theme = "sol \"quoted\" \t ünïcode";
    s.perf_mode = settings::PerfMode::LowPower;
    s.full_copy_quality = settings::FullCopyQuality::Q85;
    s.working_copy_long_edge = 2560;
    s.unsure_band = 4;
    s.analytics_enabled = false;
    // Emptied on purpose, so that the writer has to show an absent value and the reader has to
    // bring it back as absent instead of restoring a default.
    s.governor.when_away_limits.reset();
    s.governor.overnight_mode = settings::PerfMode::Balanced;
    s.watched_folders = {{"/a", true}, {"/b", false}};
    return s;
}

TEST(SettingsRecord, BothFormsWriteEveryKeyInOrderAndReadBack) {
    // The default record covers absent paths and an empty folder list, the busy one covers filled
    // values; both must survive the same round trip.
    for (const Settings& s : {Settings{}, busy_record()}) {
        const std::string compact = settings::serialize(s);
        const std::string pretty = settings::serialize_pretty(s);
        EXPECT_EQ(compact.find('\n'), std::string::npos);
        EXPECT_EQ(compact.find("\": "), std::string::npos);
        EXPECT_EQ(compact.find(", "), std::string::npos);
        auto a = settings::parse_settings(compact);
        auto b = settings::parse_settings(pretty);
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ(*a, s);
        EXPECT_EQ(*b, s);
        // byte for byte: writing what was read gives the same text
        EXPECT_EQ(settings::serialize_pretty(*b), pretty);
        EXPECT_EQ(settings::serialize(*a), compact);
        // The indented form ends at its closing brace, so a caller that wants a final line break
        // has to add it.
        EXPECT_NE(pretty.back(), '\n');
        // Parsed again as plain JSON to look at the keys themselves. The dereference relies on the
        // same text having been read successfully above.
        auto keys = strict_json::parse(compact)->value;
        // Both counts, 46 here and 17 for governor below, are exact, so a key added to or removed
        // from the written record has to be reflected here.
        ASSERT_EQ(keys.size(), 46u);
        // The first and last key hold only if the JSON type keeps the order of writing: sorted by
        // name, ai_features_answer would come before library_root.
        EXPECT_EQ(keys.begin().key(), "library_root");
        EXPECT_EQ((--keys.end()).key(), "ai_features_answer");
        EXPECT_EQ(keys["governor"].size(), 17u);
    }
    const std::string pretty = settings::serialize_pretty(busy_record());
    // Every backslash of the path is doubled once by JSON and once more by the C++ literal, which
    // is why one separator appears as four here.
    EXPECT_NE(pretty.find("  \"library_root\": \"C:\\\\Users\\\\me\\\\Pictures\\\\Orrerium\\\\Main\",\n"), std::string::npos);
    EXPECT_NE(pretty.find("\"watched_folders\": [\n    {\n      \"path\": \"/a\",\n      \"enabled\": true\n    },"),
              std::string::npos);
    // An absent optional is written as null, not left out, so the text always carries the full set
    // of keys. Four spaces place it one level down, inside governor.
    EXPECT_NE(pretty.find("    \"when_away_limits\": null,\n"), std::string::npos);
    EXPECT_NE(pretty.find("ünïcode"), std::string::npos);  // UTF-8 as is, not \u escapes
    EXPECT_NE(settings::serialize_pretty(Settings{}).find("  \"watched_folders\": [],\n"), std::string::npos);
    EXPECT_TRUE(settings::serialize_pretty(Settings{}).starts_with("{\n  \"library_root\": null,\n  \"staging_dir\""));
}

// deserialize_whole accepts only a record with every key present, including those inside governor,
// while deserialize fills in what is missing. Null counts as present: when_away_limits is null in
// the busy record, and that record is accepted.
TEST(SettingsRecord, AWholeRecordMustHoldEveryKey) {
    const core::Json whole = settings::write_value(busy_record());
    auto ok = settings::deserialize_whole(whole);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, busy_record());

    // Works on a copy and removes one key at the top and one inside governor, to show that the
    // check looks into the nested object and names such a key by its dotted path.
    core::Json partial = whole;
    partial.erase("staging_dir");
    partial["governor"].erase("overnight_limits");
    auto refused = settings::deserialize_whole(partial);
    ASSERT_FALSE(refused);
    // The names come neither in the order of removal nor in that of the record, where staging_dir
    // is the second key; the nested governor key is listed first.
    EXPECT_EQ(refused.error(),
              "the record is incomplete: it lacks `governor.overnight_limits`, `staging_dir`. Send every key of the "
              "settings, as get_settings answers them.");
    // the lenient reader takes defaults for the same object
    auto lenient = settings::deserialize(partial);
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->governor.overnight_limits);  // "if absent" inside a present governor

    // Of the 46 top-level keys only theme is given, which leaves 45 missing. The message cuts the
    // list short with a count, and 39 uncounted names leave six spelled out if a wholly missing
    // governor counts as one. The figure therefore depends on the key count asserted in the
    // round-trip test.
    auto only_theme = settings::deserialize_whole(core::Json{{"theme", "dark"}});
    ASSERT_FALSE(only_theme);
    EXPECT_NE(only_theme.error().find("and 39 more"), std::string::npos) << only_theme.error();
}

}  // namespace
