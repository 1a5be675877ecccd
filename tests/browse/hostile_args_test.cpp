// Every argument of the browsing and album commands given values of the wrong kind, out of
// range, or missing: each is refused with the page's invalid-arguments sentence naming the
// key, and the catalog is left as it was. Extreme values of the right kind are answered.
#include <gtest/gtest.h>

#include "browse/generated_library.h"

namespace browse_hostile_args_test {

using core::Json;

class HostileArgs : public browse_test::GeneratedLibrary {
  protected:
    // Leaves twenty photos and one album holding the first two stills. Later tests rely on that
    // album having exactly two members that are real photos.
    void SetUp() override {
        GeneratedLibrary::SetUp();
        generate(20);
        album = ok("album_create", Json{{"name", "Trip"}})["id"].get<int64_t>();
        std::vector<int64_t> stills;
        for (const auto& p : photos)
            if (!p.is_video && stills.size() < 2) stills.push_back(p.id);
        ok("album_add", Json{{"albumId", album}, {"photoIds", stills}});
    }
    int64_t album = 0;

    // Boils the catalog down to three lines to compare before and after. A renamed album changes
    // the first, an added or removed member the second, and an added or deleted photo the third.
    std::string snapshot() {
        auto conn = catalog();
        std::string out;
        for (const char* sql : {"SELECT group_concat(id || ':' || name, '|') FROM albums",
                                "SELECT group_concat(album_id || ':' || photo_id, '|') FROM album_photos",
                                "SELECT COUNT(*) || ':' || SUM(id) FROM photos"}) {
            auto v = conn.query_text(sql);
            // group_concat over an empty table gives NULL, which is written as a dash, so an
            // emptied table still differs from a filled one.
            out += (v && *v ? **v : std::string("-")) + "\n";
        }
        return out;
    }
};

// The whole arguments of a command that are valid, for one key to be spoiled at a time.
const std::vector<std::pair<std::string, Json>> kValid = {
    {"gallery_page", {{"offset", 0}, {"limit", 10}}},
    {"photo_meta", {{"photoId", 1}}},
    {"count_matching", {{"filter", Json::object()}}},
    {"page_matching", {{"filter", Json::object()}, {"offset", 0}, {"limit", 10}}},
    {"months_matching", {{"filter", Json::object()}}},
    {"album_create", {{"name", "New"}}},
    {"album_rename", {{"id", 1}, {"name", "New"}}},
    {"album_delete", {{"id", 1}}},
    {"album_add", {{"albumId", 1}, {"photoIds", {3}}}},
    {"album_remove", {{"albumId", 1}, {"photoIds", {1}}}},
    {"album_photos_count", {{"albumId", 1}}},
    {"album_photos_page", {{"albumId", 1}, {"offset", 0}, {"limit", 10}}},
    {"albums_for_photo", {{"photoId", 1}}},
};

// Decides which list of wrong values a key gets. A new integer argument in kValid must be named
// here too, or it falls through to the values meant for a filter.
bool is_integer_key(const std::string& key) {
    return key == "offset" || key == "limit" || key == "photoId" || key == "id" || key == "albumId";
}

TEST_F(HostileArgs, EveryWrongValueIsRefusedUnderItsKeyAndChangesNothing) {
    // 1e3 and 100.0 are whole in value but floating point in JSON, so they are refused.
    // 9223372036854775808 is one more than the largest int64, and 18446744073709551616 does not
    // fit in 64 bits at all.
    const std::vector<Json> not_integers = {nullptr, "1", 1.5, 1e3, 100.0, true, Json::array({1}), Json::object(),
                                            Json::parse("9223372036854775808"), Json::parse("18446744073709551616"),
                                            -1e300};
    const std::vector<Json> not_names = {nullptr, 5, true, Json::array({"a"}), Json::object({{"name", "a"}})};
    // One wrong element spoils the whole list: [1, 2.5] is refused without its valid 1 being used.
    const std::vector<Json> not_id_lists = {nullptr, 3, "1,2", Json::object(), Json::array({"1"}),
                                            Json::array({1, 2.5}), Json::array({Json::array({1})}),
                                            Json::array({1, nullptr}), Json::parse("[9223372036854775808]")};
    // The fault may also lie in a field inside the filter, but the refusal still has to name the
    // argument, filter.
    const std::vector<Json> not_filters = {nullptr, 0, "camera_make", Json::array(), Json{{"iso_min", 100.5}},
                                           Json{{"iso_min", 100.0}}, Json{{"rating_min", 1e1}},
                                           Json{{"batch_id", Json::parse("9223372036854775808")}},
                                           Json{{"has_gps", "yes"}}, Json{{"text", 5}}};
    const std::string before = snapshot();
    int refused_count = 0;
    for (const auto& [name, valid] : kValid) {
        for (const auto& [key, _] : valid.items()) {
            const std::vector<Json>& bad = is_integer_key(key) ? not_integers
                                           : key == "name"     ? not_names
                                           : key == "photoIds" ? not_id_lists
                                                               : not_filters;
            // The optional keeps two cases apart: a key holding JSON null, and no key at all.
            std::vector<std::optional<Json>> values(bad.begin(), bad.end());
            values.push_back(std::nullopt);  // the key missing
            for (const auto& value : values) {
                // A fresh copy for each value, so exactly one key is wrong and the refusal can
                // only be about that one.
                Json args = valid;
                if (value) args[key] = *value;
                else args.erase(key);
                SCOPED_TRACE(name + " " + args.dump());
                const std::string error = refused(name, args);
                const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: ";
                EXPECT_TRUE(error.starts_with(prefix)) << error;
                // Some reason must follow the prefix, whatever its wording.
                EXPECT_GT(error.size(), prefix.size());
                ++refused_count;
            }
        }
    }
    // Guards against the loops running over too little. The tables give 14 integer keys with 12
    // values each, 2 names with 6, 2 id lists with 10 and 3 filters with 11: 168 + 12 + 20 + 33 =
    // 233 refusals.
    EXPECT_GT(refused_count, 200);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(HostileArgs, ExtremeValuesOfTheRightKindAreAnswered) {
    const int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
    // Each value serves as id, offset and limit at once. With the largest one, offset plus limit
    // would not fit in 64 bits, and the commands must still answer.
    for (int64_t v : {min, int64_t{-1}, int64_t{0}, max}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(ok("photo_meta", Json{{"photoId", v}}), nullptr);
        EXPECT_EQ(ok("albums_for_photo", Json{{"photoId", v}}), Json::array());
        EXPECT_EQ(ok("album_photos_count", Json{{"albumId", v}}), 0);
        EXPECT_EQ(ok("album_photos_page", Json{{"albumId", v}, {"offset", v}, {"limit", v}}), Json::array());
        EXPECT_EQ(ok("album_remove", Json{{"albumId", v}, {"photoIds", {v, v}}}), 0);
        // Only the kind of the answer is checked, because it differs by value: a negative offset
        // gives the first page, the largest one an empty page.
        EXPECT_TRUE(ok("gallery_page", Json{{"offset", v}, {"limit", v}}).is_array());
        EXPECT_TRUE(ok("page_matching", Json{{"filter", {{"iso_min", v}, {"folder_id", v}}}, {"offset", v}, {"limit", v}})
                        .is_array());
        // Renaming and adding need an album that exists, so here a valid number is refused with a
        // sentence, while the reading commands above answer with nothing found.
        EXPECT_EQ(refused("album_rename", Json{{"id", v}, {"name", "x"}}), fmt::format("Album {} does not exist.", v));
        EXPECT_EQ(refused("album_add", Json{{"albumId", v}, {"photoIds", {1}}}), fmt::format("Album {} does not exist.", v));
    }
    // Members of any id can be recorded and taken out again.
    EXPECT_EQ(ok("album_add", Json{{"albumId", album}, {"photoIds", {min, max, -1}}}), 3);
    // The list counts what the album's grid shows: its two photos, not ids no photo has.
    EXPECT_EQ(ok("album_list")[0]["photo_count"], 2);
    // All three come out again although no photo has these ids, and the two stills stay in the
    // album for the count that follows.
    EXPECT_EQ(ok("album_remove", Json{{"albumId", album}, {"photoIds", {min, max, -1}}}), 3);
    // Unknown keys beside the expected ones are ignored.
    EXPECT_EQ(ok("album_photos_count", Json{{"albumId", album}, {"albumID", 99}, {"sql", "DROP TABLE albums"}}), 2);
}

}  // namespace
