// Which file of a photo a picture model reads (a working copy large enough, else the photo's
// own file) and where a job carries on from its stored checkpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/digest.h"
#include "support/library_test.h"
#include "support/photo_fixtures.h"
#include "support/picture_files.h"
#include "tags/autotag.h"

namespace tags_autotag_test {

namespace fs = std::filesystem;

// Checks against a real catalog which path the tagger would read for photo 1, what a stored
// checkpoint gives back and how a scan is saved. The fixture inserts only the photo's row and
// never writes its own file, since pick just returns the path chosen. copy makes a JPEG and hands
// over to record, which fills the artifacts row from whatever lies at the path at that moment, so
// the file has to be there first. The table of cases clears the rows and both copy folders before
// each arrangement, so no case builds on another's copies.
class PickTaggingSource : public testing_support::LibraryTest {
  protected:
    PickTaggingSource() { consistency.opt_out("picking what the tagger reads only reads files; the rows stand for made-up ones"); }
    fs::path photo;
    void SetUp() override {
        LibraryTest::SetUp();
        photo = lib / "2024" / "own.jpg";
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
             "(1, '" + std::string(64, 'a') + "', 1, '2024-05-01 10:00:00', 2024, 5, '2024/own.jpg', 'own.jpg')");
    }
    // A JPEG copy of the given size, recorded under the tier.
    void copy(const std::string& tier, const std::string& rel, int w, int h) {
        fs::create_directories((lib / rel).parent_path());
        photo_fixtures::solid_jpeg(lib / rel, w, h, {200, 10, 10});
        record(tier, rel);
    }
    // The copy's row, with the length and hash of the file at its place when one is there, as
    // its writer records them; `hashed` false: a row of a writer that kept no hash.
    void record(const std::string& tier, const std::string& rel, bool hashed = true) {
        // A copy inside the library is recorded relative to it and one outside by its full path;
        // this finds the file in both forms.
        const fs::path at = fs::path(rel).is_absolute() ? fs::path(rel) : lib / rel;
        const auto digest = platform::blake3_file(at);
        // Without a digest, as for a file that is gone, 64 b's keep the row complete. NULL goes in
        // without quotes, so it is a real NULL and not a text.
        const std::string hash = !hashed ? "NULL" : "'" + (digest ? *digest : std::string(64, 'b')) + "'";
        const auto bytes = fs::is_regular_file(at) ? fs::file_size(at) : 1;
        exec(fmt::format("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES "
                         "(1, '{}', '{}', {}, {})",
                         tier, rel, bytes, hash));
    }
    // The file chosen: the copy's recorded place, or the photo's own file.
    fs::path pick(uint32_t min_side = 224) {
        auto conn = catalog();
        auto source = autotag::pick_tagging_source(conn, file_guard::Roots::library_only(lib), 1, min_side);
        EXPECT_TRUE(source) << (source ? "" : source.error());
        if (!source) return {};
        // Joining a full path onto lib drops lib, so a copy recorded by its full path comes out
        // unchanged.
        return source->copy ? lib / source->copy->rel_path : lib / source->photo.rel_path;
    }
};

TEST_F(PickTaggingSource, AWorkingCopyLargeEnoughStandsInForThePhoto) {
    const fs::path screen = lib / ".orrerium/derived/screen/ab/s.jpg", thumb = lib / ".orrerium/thumbs/ab/t.jpg";
    // arrange runs after the old copies are cleared, and min_side stays at 224 unless the case
    // gives its own.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        fs::path expected;
        uint32_t min_side = 224;
    };
    const Case cases[] = {
        {"no copies", [] {}, photo},
        {"the screen copy first",
         [&] {
             // The shorter side decides: 224 is exactly what is asked for, so this copy is taken
             // although the thumbnail's shorter side is longer.
             copy("screen", ".orrerium/derived/screen/ab/s.jpg", 300, 224);
             copy("thumb", ".orrerium/thumbs/ab/t.jpg", 360, 240);
         },
         screen},
        {"a screen copy too small: the thumbnail",
         [&] {
             // One pixel short: the shorter side is 223, below 224, so the choice moves on to the
             // thumbnail.
             copy("screen", ".orrerium/derived/screen/ab/s.jpg", 300, 223);
             // 240 is enough for the 224 asked here, and one short of the 241 the next case asks
             // for.
             copy("thumb", ".orrerium/thumbs/ab/t.jpg", 360, 240);
         },
         thumb},
        {"both too small", [&] { copy("thumb", ".orrerium/thumbs/ab/t.jpg", 360, 240); }, photo, 241},
        {"a copy whose writer recorded no hash: its length alone proves nothing",
         [&] {
             // Built by hand because copy would record a hash. At 300 by 300 the picture is large
             // enough, so its size is not what rules it out.
             fs::create_directories(screen.parent_path());
             photo_fixtures::solid_jpeg(screen, 300, 300, {200, 10, 10});
             record("screen", ".orrerium/derived/screen/ab/s.jpg", false);
         },
         photo},
        {"a recorded copy that is gone",
         [&] {
             // No file is made, so the row gets a length of 1 and the made-up hash. The choice
             // must go on to the thumbnail instead of failing.
             record("screen", ".orrerium/derived/screen/ab/gone.jpg");
             copy("thumb", ".orrerium/thumbs/ab/t.jpg", 360, 240);
         },
         thumb},
        {"a link in the copy's place is not followed",
         [&] {
             photo_fixtures::solid_jpeg(lib / "elsewhere.jpg", 400, 400, {1, 2, 3});
             fs::create_directories(screen.parent_path());
             fs::create_symlink(lib / "elsewhere.jpg", screen);
             // The recorded length is that of elsewhere.jpg, as file_size follows links, and 400
             // by 400 is large enough. That leaves the link itself as the reason to pass the copy
             // over.
             record("screen", ".orrerium/derived/screen/ab/s.jpg");
         },
         photo},
        {"a folder in the copy's place",
         [&] {
             // This makes s.jpg itself a folder, not only its parents.
             fs::create_directories(screen);
             record("screen", ".orrerium/derived/screen/ab/s.jpg");
         },
         photo},
        {"a copy whose size cannot be read from its header",
         [&] {
             fs::create_directories(screen.parent_path());
             // A failed ASSERT here leaves only the lambda, so the loop would still go on to pick.
             ASSERT_TRUE(picture_files::write_card(screen.parent_path() / "s.png", 400, 400));
             fs::rename(screen.parent_path() / "s.png", screen);
             // Recorded after the rename, so the row fits the file at its final place and only the
             // header stands in the way.
             record("screen", ".orrerium/derived/screen/ab/s.jpg");
         },
         photo},
        {"a copy kept outside the library, recorded by its full path",
         [&] {
             photo_fixtures::solid_jpeg(home.base() / "vault-copy.jpg", 500, 400, {9, 9, 9});
             record("screen", (home.base() / "vault-copy.jpg").string());
         },
         home.base() / "vault-copy.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the same names for a file, a link and a folder in turn, and
        // create_symlink fails when something is already there.
        exec("DELETE FROM artifacts");
        fs::remove_all(lib / ".orrerium/derived");
        fs::remove_all(lib / ".orrerium/thumbs");
        c.arrange();
        EXPECT_EQ(pick(c.min_side), c.expected);
    }
}

TEST_F(PickTaggingSource, TheCheckpointIsReadFromTheJobsRow) {
    exec("INSERT INTO jobs(id, kind, state, checkpoint) VALUES (7, 'semantic_index', 'paused', 42)");
    // SQLite keeps text that is no number as text even in an integer column, so this row really
    // holds a checkpoint that cannot be read as one.
    exec("INSERT INTO jobs(id, kind, state, checkpoint) VALUES (8, 'semantic_index', 'paused', 'not a number')");
    auto conn = catalog();
    EXPECT_EQ(autotag::resume_checkpoint(conn, 7), std::optional<int64_t>(42));
    // An unreadable checkpoint and a job without a row (9) both give no value, rather than 0 or an
    // error.
    EXPECT_EQ(autotag::resume_checkpoint(conn, 8), std::nullopt);
    EXPECT_EQ(autotag::resume_checkpoint(conn, 9), std::nullopt);
}

// A photo with 35 phrases over the floor keeps the 32 best as rows and counts all 35; a phrase
// it already carries keeps its row as it was, whatever the state.
TEST_F(PickTaggingSource, AScanStoresThe32BestAndNeverOverwritesAPhrasesRow) {
    exec("INSERT INTO photo_tag(photo_id, tag, score, state, model_id) VALUES (1, 'p3', 0.1, 'rejected', 'old')");
    std::vector<glimmer::tags::AcceptedTag> found;
    // The scores fall from 0.90 to 0.56, so the best 32 are p0 to p31 and p3 is among them.
    for (int i = 0; i < 35; ++i) found.push_back({"p" + std::to_string(i), 0.9f - 0.01f * static_cast<float>(i)});
    auto conn = catalog();
    ASSERT_TRUE(autotag::save_tag_scan(conn, 1, "m", "m/r/40 phrases", 0.75f, found));
    EXPECT_EQ(*conn.query_text("SELECT found||'/'||vocab_id||'/'||model_id||'/'||seen_fraction FROM photo_tag_scan"),
              "35/m/r/40 phrases/m/0.75");
    // 31 new rows and the older one of p3.
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM photo_tag"), 32);
    EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM photo_tag WHERE tag IN ('p32','p33','p34')"), 0);
    EXPECT_EQ(*conn.query_text("SELECT state||'/'||score||'/'||model_id FROM photo_tag WHERE tag='p3'"), "rejected/0.1/old");
    // A suggested row is not a decision, so of the 32 rows only the rejected p3 comes back.
    EXPECT_EQ(autotag::decided_tags(conn, 1), (std::set<std::string>{"p3"}));
    // A catalog that refuses the write says why; the photo is then tried again by a later run.
    ASSERT_TRUE(conn.exec("DROP TABLE photo_tag"));
    auto failed = autotag::save_tag_scan(conn, 1, "m", "v", 1.0f, found);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("photo_tag"), std::string::npos) << failed.error();
    // A failed read also gives an empty set, so an empty set alone does not prove that nothing was
    // decided.
    EXPECT_TRUE(autotag::decided_tags(conn, 1).empty());
}

}  // namespace tags_autotag_test
