// The full-copy commands through the dispatcher, as the page calls them: the status numbers
// and the codec hint, and the per-category switch with its counts and refusals.
#include <gtest/gtest.h>

#include <string>

#include "imaging/decode.h"
#include "settings/settings.h"
#include "support/library_test.h"

namespace fullcopy_commands_test {

using core::Json;

// Seeds a library catalogue with hand-written photo and artifact rows, runs the commands over
// them, then compares the JSON reply and the rows left behind. Rows go in through direct SQL, so a
// test controls category, quality tier and copy records without importing or decoding a picture.
// Replies are mostly compared as whole dumped text, which fixes key order as well as values. Tests
// that drop the library root do so as their last step, since the commands refuse from then on.
class FullCopyCommands : public testing_support::LibraryTest {
  protected:
    // The codec list is set through a free function, not held by the fixture, so it is cleared
    // here to keep one test's list from reaching the next.
    void TearDown() override { decode::forget_codec_extensions(); }

    // Both extras are spliced into the SQL as they stand: each must start with a comma, and they
    // must list the same number of items, with text values carrying their own quotes. The id is
    // read on the connection that did the insert, because the last row id belongs to a connection.
    int64_t photo(const std::string& name, const std::string& extra_cols = "", const std::string& extra_vals = "") {
        auto conn = catalog();
        auto ok = conn.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name" +
                            extra_cols + ") VALUES ('h', 1, '2024-01-01 00:00:00', 2024, 1, '" + name + "', '" + name +
                            "'" + extra_vals + ")");
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
        return conn.last_insert_rowid();
    }
    // Records a copy in the catalogue only; no file is written. `fp` is raw SQL, so the default
    // stores a real NULL while a fingerprint must be passed quoted, as in "'fp'".
    void full_copy(int64_t id, int64_t bytes, const std::string& fp = "NULL") {
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, xmp_fp) VALUES (" + std::to_string(id) +
             ", 'full', 'c/" + std::to_string(id) + ".jpg', " + std::to_string(bytes) + ", " + fp + ")");
    }
    // COALESCE turns an unset state into '<null>', which keeps it distinct from '<error>', the
    // result of a failed query or a missing row.
    std::string state_of(int64_t id) {
        auto v = catalog().query_text("SELECT COALESCE(fullcopy_state,'<null>') FROM photos WHERE id=" +
                                      std::to_string(id));
        return v && *v ? **v : "<error>";
    }
    Json set(const std::string& code, bool on) {
        return ok("category_set_needs_full_copy", Json{{"code", code}, {"needsFullCopy", on}});
    }
};

TEST_F(FullCopyCommands, StatusCountsCopiesAndNamesARawKindNothingHereOpens) {
    // x3f is left out on purpose, so the clip added below is the one kind that cannot be opened.
    decode::set_codec_extensions({"cr3", "nef", "jpg"});
    EXPECT_EQ(ok("full_copy_status").dump(),
              R"({"raw_photos":0,"with_full":0,"bytes":0,"missing_codec":null,"with_xmp":0})");

    const int64_t a = photo("IMG_1.NEF");
    photo("IMG_2.cr3");
    photo("IMG_3.jpg");
    photo("CLIP.x3f", ", is_video", ", 1");  // a video: not a RAW photo, yet its kind is still named
    full_copy(a, 1000, "'fp'");
    Json s = ok("full_copy_status");
    // The two RAW photos are the NEF, matched despite its capitals, and the cr3; the jpg and the
    // video add nothing.
    EXPECT_EQ(s.dump(), R"({"raw_photos":2,"with_full":1,"bytes":1000,"missing_codec":)"
                        R"("the LibRaw installed here cannot open .X3F files","with_xmp":1})");

    // Every RAW photo has its copy: no hint, whatever is installed.
    full_copy(2, 500);
    // Id 2 is IMG_2.cr3, the second row inserted. Bytes become 1000 + 500, while with_xmp stays at
    // 1 because this copy has a NULL fingerprint.
    s = ok("full_copy_status");
    // The x3f video still has no copy, but with 2 of 2 RAW photos covered the hint goes away.
    EXPECT_EQ(s["missing_codec"], nullptr);
    EXPECT_EQ(s["bytes"], 1500);
    EXPECT_EQ(s["with_xmp"], 1);
}

TEST_F(FullCopyCommands, StatusWithoutALibrary) {
    auto settings = c.state.settings_copy();
    settings.library_root.reset();
    c.state.replace_settings(settings);
    EXPECT_EQ(refused("full_copy_status"), "no library configured");
}

TEST_F(FullCopyCommands, SwitchingOnCountsWhatThePolicyNowAsksFor) {
    const int64_t raw = photo("A.cr3", ", routed_kind", ", 'tickets'");
    const int64_t raw_with_copy = photo("B.cr3", ", routed_kind", ", 'tickets'");
    photo("C.jpg", ", routed_kind, quality_auto_tier", ", 'tickets', 'high'");
    photo("D.jpg", ", routed_kind, quality_auto_tier", ", 'tickets', 'low'");
    photo("E.jpg", ", routed_kind", ", 'tickets'");  // never assessed
    photo("F.cr3", ", routed_kind", ", 'anime'");   // another category
    full_copy(raw_with_copy, 10);

    // The two candidates are A, a RAW without a copy, and C, a high-tier jpg. B already has its
    // copy, D is low tier, E has no tier and F is elsewhere. B's copy is not reported as left
    // alone, since that count stays 0 when switching on.
    const Json on = set("tickets", true);
    EXPECT_EQ(on.dump(),
              R"({"code":"tickets","needs_full_copy":true,"backfill_candidates":2,"existing_copies_left_alone":0})");
    EXPECT_EQ(state_of(raw), "<null>");  // switching on makes nothing and settles nothing
    auto stored = catalog().query_text("SELECT needs_full_copy FROM categories WHERE code='tickets'");
    EXPECT_EQ(**stored, "1");

    // The built-in RAW kinds are saved but never ask for copies.
    photo("G.cr3", ", routed_kind", ", 'raw'");
    // G is a RAW without a copy, just like A above, so only its category keeps the count at 0.
    EXPECT_EQ(set("raw", true)["backfill_candidates"], 0);
    EXPECT_EQ(**catalog().query_text("SELECT needs_full_copy FROM categories WHERE code='raw'"), "1");
}

TEST_F(FullCopyCommands, SwitchingOffMarksEveryPhotoAndKeepsTheCopies) {
    // With no routed_kind this photo counts under 'others', which is why the switch below reaches
    // it.
    const int64_t unrouted = photo("A.cr3");
    const int64_t routed = photo("B.cr3", ", routed_kind", ", 'others'");
    const int64_t elsewhere = photo("C.cr3", ", routed_kind", ", 'tickets'");
    full_copy(unrouted, 10);
    const Json off = set("others", false);
    EXPECT_EQ(off.dump(),
              R"({"code":"others","needs_full_copy":false,"backfill_candidates":0,"existing_copies_left_alone":1})");
    EXPECT_EQ(state_of(unrouted), "policy_excluded");
    EXPECT_EQ(state_of(routed), "policy_excluded");
    EXPECT_EQ(state_of(elsewhere), "<null>");
    EXPECT_EQ(**catalog().query_text("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), "1");
}

TEST_F(FullCopyCommands, RefusalsChangeNothing) {
    const int64_t meme = photo("M.jpg", ", routed_kind", ", 'memes'");
    EXPECT_EQ(refused("category_set_needs_full_copy", Json{{"code", "memes"}, {"needsFullCopy", true}}),
              "\u201cmemes\u201d never needs a Quick-View Copy \u2014 a meme or a screenshot is already exactly the "
              "size it will ever be, so Orrerium does not make a second copy of one. There is nothing to switch on "
              "here.");
    // The refusal comes before any write, so the photo's state is still unset.
    EXPECT_EQ(state_of(meme), "<null>");
    // Switching them off is allowed.
    EXPECT_EQ(set("memes", false)["needs_full_copy"], false);
    EXPECT_EQ(state_of(meme), "policy_excluded");

    const std::string hostile = "x'); DROP TABLE photos; --";
    EXPECT_EQ(refused("category_set_needs_full_copy", Json{{"code", hostile}, {"needsFullCopy", true}}),
              "Orrerium has no category called \u201c" + hostile + "\u201d.");
    EXPECT_EQ(**catalog().query_text("SELECT COUNT(*) FROM photos"), "1");
    // Wrongly typed values are refused rather than converted: "yes" is not taken as true, nor 3 as
    // a code.
    EXPECT_FALSE(c.call("category_set_needs_full_copy", Json{{"code", "others"}, {"needsFullCopy", "yes"}}));
    EXPECT_FALSE(c.call("category_set_needs_full_copy", Json{{"code", 3}, {"needsFullCopy", true}}));

    auto settings = c.state.settings_copy();
    settings.library_root.reset();
    c.state.replace_settings(settings);
    // The arguments are valid here, so the missing library root alone causes the refusal, even for
    // switching off.
    EXPECT_EQ(refused("category_set_needs_full_copy", Json{{"code", "others"}, {"needsFullCopy", false}}),
              "Set a library folder in Settings first.");
}

}  // namespace
