// Quality tiers: the effective tier, and the three commands through the dispatcher on a small
// library, the backfill on more photos than one batch holds.
#include <gtest/gtest.h>

#include "imaging/quality.h"
#include "settings/settings.h"
#include "support/library_test.h"

namespace imaging_quality_test {

using core::Json;

TEST(EffectiveTier, TheUsersTierCountsAndOnlyTheThreeWordsAreTiers) {
    using O = std::optional<std::string>;
    struct Case {
        O automatic, user;
        std::string tier;
        int rank;
    };
    // The user's word wins even when it is the lower one, and an empty string from the user still
    // counts as present: it gives "unknown" and does not fall back to the automatic "high". Case
    // matters, so "High" is no tier. The ranks run from high 0 to unknown 3.
    for (const auto& c : std::vector<Case>{{"high", "low", "low", 2},
                                           {"medium", std::nullopt, "medium", 1},
                                           {"high", "unknown", "unknown", 3},
                                           {"High", std::nullopt, "unknown", 3},
                                           {"high", "", "unknown", 3},
                                           {"superb", std::nullopt, "unknown", 3},
                                           {std::nullopt, std::nullopt, "unknown", 3},
                                           {std::nullopt, "high", "high", 0}}) {
        EXPECT_EQ(quality::effective_tier(c.automatic, c.user), c.tier);
        EXPECT_EQ(quality::effective_tier_rank(c.automatic, c.user), c.rank);
    }
}

// Adds photo rows straight into the catalog and reads their two tier columns back, so the commands
// are judged by what is stored as well as by what they answer.
class QualityCommands : public testing_support::LibraryTest {
  protected:
    QualityCommands() { consistency.opt_out("the quality tier writes rows only, for photos whose files the tests never write"); }
    // `make`, `model` and `auto_tier` go into the SQL as they stand: text must bring its own
    // quotes, and the default is a bare NULL. `rel_path` is quoted here, so it must not contain a
    // quote. The hash is built from the id, which keeps it different for each photo.
    void add(int64_t id, const std::string& rel_path, const std::string& make = "NULL",
             const std::string& model = "NULL", const std::string& auto_tier = "NULL") {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                         "camera_make, camera_model, quality_auto_tier) VALUES ({0}, 'h{0}', 1, '2024-01-01 00:00:00', "
                         "2024, 1, '{1}', 'x', {2}, {3}, {4})",
                         id, rel_path, make, model, auto_tier));
    }
    std::string tiers(int64_t id) {
        auto conn = catalog();
        // quote() turns NULL into the word NULL and puts quotes around text. Without it, joining a
        // NULL with || would make the whole result NULL.
        auto v = conn.query_text(fmt::format("SELECT quote(quality_auto_tier)||'|'||quote(quality_user_tier) FROM photos "
                                             "WHERE id={}",
                                             id));
        return v && *v ? **v : "(none)";
    }
};

TEST_F(QualityCommands, SettingReadingAndRefusingTheUsersTier) {
    add(1, "a.jpg", "NULL", "NULL", "'high'");
    // Comparing the dumped text pins the order of the keys and shows that missing values are sent
    // as null, not left out.
    EXPECT_EQ(ok("quality_photo_tiers", {{"photoId", 1}}).dump(),
              R"({"photo_id":1,"auto_tier":"high","user_tier":null,"user_tier_at":null,"effective_tier":"high"})");
    // Spaces and tabs around the word are trimmed before it is checked, and the trimmed word is
    // what gets stored.
    Json set = ok("quality_set_user_tier", {{"photoId", 1}, {"tier", " low\t"}});
    EXPECT_EQ(set["user_tier"], "low");
    EXPECT_EQ(set["effective_tier"], "low");
    EXPECT_FALSE(set["user_tier_at"].get<std::string>().empty());
    // "unknown" is a tier the user may choose, and it hides the automatic "high".
    EXPECT_EQ(ok("quality_set_user_tier", {{"photoId", 1}, {"tier", "unknown"}})["effective_tier"], "unknown");

    // Setting again writes the time again.
    exec("UPDATE photos SET quality_user_tier_at='2000-01-01 00:00:00' WHERE id=1");
    EXPECT_NE(ok("quality_set_user_tier", {{"photoId", 1}, {"tier", "unknown"}})["user_tier_at"], "2000-01-01 00:00:00");

    // Wrong case, empty and blank input, a foreign word, SQL text, 3000 letters, an accented
    // letter and a no-break space inside the word: none is mapped to the nearest tier.
    for (const std::string& bad : std::vector<std::string>{"Low", "", "  ", "best", "high'; DROP TABLE photos;--",
                                                          std::string(3000, 'h'), "h\u00e9gh", "low\u00a0x"}) {
        SCOPED_TRACE(bad.substr(0, 20));
        // The message quotes the word after trimming. Among these inputs only the blank one
        // changes, so the others are expected back whole, the 3000 letters included.
        const std::string trimmed = bad == "  " ? "" : bad;
        EXPECT_EQ(refused("quality_set_user_tier", {{"photoId", 1}, {"tier", bad}}),
                  "\u201c" + trimmed + "\u201d is not a quality tier. Nothing was changed. The tiers are high, medium, "
                                       "low and unknown.");
    }
    // After all the refusals the row still holds the last accepted tier, so a refused word changes
    // nothing.
    EXPECT_EQ(tiers(1), "'high'|'unknown'");
    EXPECT_EQ(refused("quality_set_user_tier", {{"photoId", 99}, {"tier", "low"}}), "No photo with id 99 is in this catalog.");
    EXPECT_EQ(refused("quality_photo_tiers", {{"photoId", -5}}), "No photo with id -5 is in this catalog.");
    // A value of the wrong JSON type is refused by the argument's name. A number is not read as a
    // tier, nor the string "1" as an id.
    EXPECT_TRUE(refused("quality_set_user_tier", {{"photoId", 1}, {"tier", 2}}).starts_with("invalid args `tier`"));
    EXPECT_TRUE(refused("quality_set_user_tier", {{"photoId", "1"}, {"tier", "low"}}).starts_with("invalid args `photoId`"));
    EXPECT_TRUE(refused("quality_photo_tiers", {{"photoId", nullptr}}).starts_with("invalid args `photoId`"));

    add(2, "b.jpg");
    EXPECT_EQ(ok("quality_photo_tiers", {{"photoId", 2}}).dump(),
              R"({"photo_id":2,"auto_tier":null,"user_tier":null,"user_tier_at":null,"effective_tier":"unknown"})");

    // Works on a copy of the settings and puts the whole copy back, now without a library root.
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("quality_photo_tiers", {{"photoId", 1}}), "no library configured");
    EXPECT_EQ(refused("quality_set_user_tier", {{"photoId", 1}, {"tier", "low"}}), "no library configured");
    // The word is checked before the library: "Low" gets the tier message even with no library,
    // while the valid "low" above gets as far as the library check.
    EXPECT_TRUE(refused("quality_set_user_tier", {{"photoId", 1}, {"tier", "Low"}}).starts_with("\u201cLow\u201d is not a quality tier."));
    EXPECT_EQ(refused("quality_tier_backfill_start"), "Open a vault first. There are no photos to assess yet.");
}

TEST_F(QualityCommands, TheBackfillAssessesOnlyWhatHasNoTierInBatches) {
    {
        auto conn = catalog();
        // One transaction for all the inserts spares a commit for each of the 4996 rows.
        ASSERT_TRUE(conn.exec("BEGIN"));
        auto st = conn.prepare("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                               "camera_make, camera_model) VALUES (?1, ?2, 1, '2024-01-01 00:00:00', 2024, 1, ?3, 'x', "
                               "'Apple', 'iPhone 15')");
        ASSERT_TRUE(st);
        for (int64_t id = 100; id < 100 + 4996; ++id) {
            // A statement that has run must be reset before new values can be bound to it.
            st->reset();
            st->bind(1, id).bind(2, "h" + std::to_string(id)).bind(3, std::to_string(id) + ".heic");
            ASSERT_TRUE(st->run());
        }
        // The prepared statement is given up before the commit, and the block then closes the
        // connection before the command runs.
        st = catalog::Statement();
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
    add(1, "2024/IMG_1.CR3");                                     // RAW by its extension, whatever the case
    add(2, "2024/IMG_2.cr3.jpg");                                 // not RAW
    add(3, "2024/noext");                                         // nothing known at all
    add(4, "2024/d.jpg", "'Canon'", "'Canon PowerShot SX'");      // a compact
    add(5, "2024/e.jpg", "'Canon'", "'Canon EOS R'", "'medium'"); // assessed already: left alone
    // A tier set by the user does not count as an assessment: photo 2 is still scanned and its
    // user tier stays as it is.
    exec("UPDATE photos SET quality_user_tier='low' WHERE id=2");

    Json counts = ok("quality_tier_backfill_start");
    // The 4996 bulk rows and photos 1 to 4 make 5000; photo 5 has a tier and is not counted. Photo
    // 1 is the high one, photo 4 the low one, and photos 2 and 3 are unknown.
    EXPECT_EQ(counts.dump(), R"({"scanned":5000,"high":1,"medium":4996,"low":1,"unknown":2})");
    EXPECT_EQ(tiers(1), "'high'|NULL");
    // The outcome "unknown" is stored as a word, not left NULL, so the photo does not come up
    // again in the next run.
    EXPECT_EQ(tiers(2), "'unknown'|'low'");
    EXPECT_EQ(tiers(3), "'unknown'|NULL");
    EXPECT_EQ(tiers(4), "'low'|NULL");
    EXPECT_EQ(tiers(5), "'medium'|NULL");

    // 5001 pending: a full batch and one more.
    exec("UPDATE photos SET quality_auto_tier=NULL; INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, "
         "original_name) VALUES (9, 'h9', 1, '2024-01-01 00:00:00', 2024, 1, 'z.jpg', 'z')");
    // All tiers were cleared, photo 5's included, so 4996 + 5 + 1 new photo gives 5002 across the
    // batches.
    EXPECT_EQ(ok("quality_tier_backfill_start")["scanned"], 5002);
    // Nothing is NULL any more, so a repeated run finds no work and reports zeros, not an error.
    EXPECT_EQ(ok("quality_tier_backfill_start").dump(), R"({"scanned":0,"high":0,"medium":0,"low":0,"unknown":0})");
}

TEST_F(QualityCommands, ABackfillThatCannotWriteKeepsTheBatchesBeforeAndSaysWhy) {
    add(1, "a.jpg");
    // The trigger aborts each update that sets the automatic tier, which makes the write fail
    // while reading still works.
    exec("CREATE TRIGGER refuse BEFORE UPDATE OF quality_auto_tier ON photos BEGIN SELECT RAISE(ABORT, 'read-only "
         "catalog'); END;");
    // The database's own message reaches the user unchanged.
    EXPECT_EQ(refused("quality_tier_backfill_start"), "read-only catalog");
    EXPECT_EQ(tiers(1), "NULL|NULL");
}

}  // namespace
