// The metadata viewer's view of a list of fields, a photo's paths and stored fields, the
// re-collection command through the dispatcher, and refreshing a photo's measurements.
#include <gtest/gtest.h>

#include "imaging/phash.h"
#include "imaging/photometa.h"
#include "imaging/thumbs.h"
#include "support/photo_fixtures.h"
#include "settings/settings.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "support/library_test.h"

namespace imaging_photometa_test {

namespace fs = std::filesystem;
using library::MetaGroup;
using library::MetaRow;
using core::Json;

const Json kLimits = Json::array(
    {"MakerNote is each camera maker's own private format. Its size is shown; its contents are not decoded by anything "
     "here.",
     "An .xmp sidecar beside any photo is read; without one, the XMP written inside the image file (JPEG, PNG, TIFF, "
     "WebP, HEIC and others). A caption the sidecar lacks comes from the XMP inside the file, else from EXIF "
     "ImageDescription.",
     "IPTC captions and bylines written by older editing software are not read."});

TEST(MetadataView, GroupsInTheirOrderKeysByByteOrderAndTheReasons) {
    const std::vector<MetaRow> fields = {
        {"Model", "X100V", MetaGroup::Camera},   {"Make", "FUJIFILM", MetaGroup::Camera},
        {"LensModel", "23mm", MetaGroup::Camera}, {"Note: date", "from EXIF", MetaGroup::Dates},
        {"Odd", "1", MetaGroup::Other},           {"FNumber", "2", MetaGroup::Exposure},
        {"Make", "again", MetaGroup::Camera},
    };
    const Json v = photometa::build_metadata_view(fields, "file", std::string("/p/a.jpg"));
    EXPECT_EQ(v.dump(),
              R"({"source":"file","path":"/p/a.jpg","groups":[)"
              R"({"code":"camera","label":"Camera","fields":[{"key":"LensModel","value":"23mm"},)"
              R"({"key":"Make","value":"FUJIFILM"},{"key":"Make","value":"again"},{"key":"Model","value":"X100V"}]},)"
              R"({"code":"exposure","label":"Exposure","fields":[{"key":"FNumber","value":"2"}]},)"
              R"({"code":"dates","label":"Dates","fields":[{"key":"Note: date","value":"from EXIF"}]},)"
              R"({"code":"other","label":"Everything else","fields":[{"key":"Odd","value":"1"}]}],)"
              R"("total":7,"empty_reason":null,"limits":)" +
                  kLimits.dump() + "}");

    // Only notes: the reason for a file without EXIF, the notes still counted.
    const Json notes = photometa::build_metadata_view({{"Note: date", "modified time", MetaGroup::Dates}}, "file",
                                                      std::nullopt);
    EXPECT_EQ(notes["total"], 1);
    EXPECT_EQ(notes["path"], nullptr);
    EXPECT_EQ(notes["empty_reason"], "This file carried no EXIF at all. Screenshots, most PNGs and Google Takeout "
                                     "exports usually arrive stripped.");
    // Source "none" always says the file could not be opened, even with fields.
    const Json none = photometa::build_metadata_view(fields, "none", std::nullopt);
    EXPECT_EQ(none["empty_reason"], "This file could not be opened, so nothing could be read from it.");
    EXPECT_EQ(none["limits"], kLimits);
    EXPECT_EQ(photometa::build_metadata_view({}, "catalog", std::nullopt)["groups"], Json::array());
}

class MetadataFiles : public testing_support::LibraryTest {
  protected:
    MetadataFiles() { consistency.opt_out("reading and measuring a photo writes rows only; the tests' rows stand for made-up files"); }
    void add(int64_t id, const std::string& rel, const std::string& source = "NULL") {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) "
                         "VALUES ({0}, 'h{0}', 1, '2024-01-01 00:00:00', 2024, 1, '{1}', '{2}', {3})",
                         id, rel, fs::path(rel).filename().string(), source));
    }
    int64_t number(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_int(sql);
        return v && *v ? **v : -1;
    }
};

TEST_F(MetadataFiles, PathsAndStoredFieldsOfAPhoto) {
    add(1, "2024/a.jpg", "'/card/DCIM/a.jpg'");
    add(2, "2024/b.jpg");
    auto conn = catalog();
    EXPECT_EQ(photometa::photo_paths(conn, lib, 1)->library_file, lib / "2024/a.jpg");
    EXPECT_EQ(photometa::photo_paths(conn, lib, 1)->source, fs::path("/card/DCIM/a.jpg"));
    EXPECT_EQ(photometa::photo_paths(conn, lib, 2)->source, lib / "2024/b.jpg");
    EXPECT_FALSE(photometa::photo_paths(conn, lib, 3));

    exec("INSERT INTO photo_metadata(photo_id, grp, key, value) VALUES (1, 'gps', 'GPSLatitude', '51'), "
         "(1, 'camera', 'Make', 'Canon'), (1, 'camera', 'Model', 'EOS')");
    const auto fields = photometa::catalog_fields(conn, 1);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].key, "Make");
    EXPECT_EQ(fields[2].key, "GPSLatitude");
    EXPECT_EQ(fields[2].grp, MetaGroup::Other);  // an unknown group shows under "Everything else"
    EXPECT_EQ(photometa::build_metadata_view(fields, "catalog", std::nullopt)["groups"][1]["code"], "other");
}

TEST_F(MetadataFiles, RecollectReplacesStoredFieldsOnlyFromAFileThatCouldBeRead) {
    fs::create_directories(lib / "2024");
    photo_fixtures::card_jpeg(lib / "2024/a.jpg", 32, 24, {6, 1});
    add(1, "2024/a.jpg");
    {
        // The row describes its file: only the photo's own file is read.
        auto conn = catalog();
        testing_support::describe_file(conn, 1, testing_support::read_bytes(lib / "2024/a.jpg"));
    }
    add(2, "2024/gone.jpg");  // the file is away: its stored fields stay
    add(3, "2024/dir.jpg");   // not an ordinary file: the same
    fs::create_directories(lib / "2024/dir.jpg");
    exec("INSERT INTO photo_metadata(photo_id, grp, key, value) VALUES (1, 'camera', 'Stale', 'x'), "
         "(2, 'camera', 'Make', 'Kept'), (3, 'camera', 'Make', 'Kept too')");

    EXPECT_EQ(ok("metadata_recollect", {{"photoIds", {1, 2, 3, 99, 1}}}), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_metadata WHERE photo_id=1 AND key='Stale'"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_metadata WHERE photo_id=1 AND key='Orientation' AND value='right, top'"),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_metadata WHERE photo_id=2"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_metadata WHERE photo_id=3"), 1);
    // Only photo_metadata changes.
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM photos WHERE id=1 AND hash='h1' AND size={} AND "
                                 "taken_at='2024-01-01 00:00:00'",
                                 fs::file_size(lib / "2024/a.jpg"))),
              1);

    EXPECT_EQ(ok("metadata_recollect", {{"photoIds", Json::array()}}), 0);
    // Only the first 10,000 ids are read.
    Json many = Json::array();
    for (int i = 0; i < 10000; ++i) many.push_back(99);
    many.push_back(1);
    exec("DELETE FROM photo_metadata WHERE photo_id=1");
    EXPECT_EQ(ok("metadata_recollect", {{"photoIds", many}}), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_metadata WHERE photo_id=1"), 0);

    for (const Json& bad : {Json("1,2"), Json::array({"1"}), Json::array({1.5}), Json(nullptr), Json::object()}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_TRUE(refused("metadata_recollect", {{"photoIds", bad}}).starts_with("invalid args `photoIds`"));
    }
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("metadata_recollect", {{"photoIds", {1}}}), "no library configured");
}

TEST_F(MetadataFiles, RefreshingAPhotoMeasuresAndHashesItAgainAndIndexesTheHash) {
    fs::create_directories(lib / "2024");
    photo_fixtures::card_jpeg(lib / "2024/a.jpg", 48, 36);
    add(1, "2024/a.jpg");
    exec("UPDATE photos SET phash=77, width=1, height=1, meme_score=90, meme_reasons='[]' WHERE id=1");
    auto conn = catalog();
    // Each row describes its file: only the photo's own bytes are measured.
    const auto describe = [&](int64_t id, const fs::path& file) {
        testing_support::describe_file(conn, id, testing_support::read_bytes(file));
    };
    const file_guard::Roots roots = file_guard::Roots::library_only(lib);
    describe(1, lib / "2024/a.jpg");
    lookalike_index::LockedIndex index;
    index.index.insert(1, 77);
    ASSERT_TRUE(thumbs::refresh_photo_analysis(conn, index, 1, roots, "a.jpg", false));
    const auto hash = phash::phash_of_path(lib / "2024/a.jpg");
    ASSERT_TRUE(hash);
    // The meme score is the detector's for the picture as it is now: a small smooth card with
    // no camera EXIF, protected as a photograph and too small to move.
    EXPECT_EQ(conn.query_text("SELECT phash||'|'||width||'|'||height||'|'||quote(meme_score)||'|'||"
                              "quote(meme_reasons)||'|'||meme_routable FROM photos WHERE id=1")
                  .value()
                  .value(),
              std::to_string(static_cast<int64_t>(*hash)) +
                  "|48|36|45|'no_exif,flat_color,!photographic_gradient,!not_enough_pixels'|0");
    // The photo's one entry in the index is under its new hash.
    ASSERT_TRUE(thumbs::refresh_photo_analysis(conn, index, 1, roots, "a.jpg", false));
    EXPECT_EQ(index.index.size(), 1u);
    EXPECT_EQ(index.index.query(*hash, 100), (std::vector<lookalike_index::LookAlike>{{1, 100}}));
    EXPECT_TRUE(index.index.query(77, 100).empty() || *hash == 77);
    // Another picture at its place is not measured for it: false, its row and entry kept.
    const std::string own = testing_support::read_bytes(lib / "2024/a.jpg");
    photo_fixtures::card_jpeg(lib / "2024/a.jpg", 80, 20);
    EXPECT_FALSE(thumbs::refresh_photo_analysis(conn, index, 1, roots, "a.jpg", false));
    EXPECT_EQ(conn.query_text("SELECT width||'x'||height FROM photos WHERE id=1").value().value(), "48x36");
    EXPECT_EQ(index.index.query(*hash, 100), (std::vector<lookalike_index::LookAlike>{{1, 100}}));
    testing_support::restore_file(lib / "2024/a.jpg", own);

    // A JPEG that does not decode, and a RAW without a usable preview: false, nothing written.
    picture_files::write_file(lib / "2024/bad.jpg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    picture_files::write_file(lib / "2024/IMG.CR2", std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0});
    add(2, "2024/bad.jpg");
    add(4, "2024/IMG.CR2");
    describe(2, lib / "2024/bad.jpg");
    describe(4, lib / "2024/IMG.CR2");
    exec("UPDATE photos SET phash=5, width=7 WHERE id=2");
    EXPECT_FALSE(thumbs::refresh_photo_analysis(conn, index, 2, roots, "bad.jpg", false));
    EXPECT_FALSE(thumbs::refresh_photo_analysis(conn, index, 4, roots, "IMG.CR2", false));
    EXPECT_EQ(conn.query_text("SELECT phash||'|'||width FROM photos WHERE id=2").value().value(), "5|7");
    EXPECT_EQ(index.index.size(), 1u);

    // A linked RAW named .jpg still goes by its embedded preview when the flag forces it.
    std::vector<uint8_t> raw = {'R', 'A', 'W', 0};
    const auto preview = picture_files::jpeg_bytes(24, 16);
    raw.insert(raw.end(), preview.begin(), preview.end());
    picture_files::write_file(lib / "2024/linked.jpg", raw);
    add(3, "2024/linked.jpg");
    describe(3, lib / "2024/linked.jpg");
    EXPECT_FALSE(thumbs::refresh_photo_analysis(conn, index, 3, roots, "linked.jpg", false));
    ASSERT_TRUE(thumbs::refresh_photo_analysis(conn, index, 3, roots, "linked.jpg", true));
    EXPECT_EQ(conn.query_text("SELECT width||'x'||height FROM photos WHERE id=3").value().value(), "24x16");
    // Its preview is too small for a look-alike fingerprint: it keeps none and is not indexed.
    EXPECT_EQ(conn.query_text("SELECT quote(phash) FROM photos WHERE id=3").value().value(), "NULL");
    index.index.insert(3, 99);
    ASSERT_TRUE(thumbs::refresh_photo_analysis(conn, index, 3, roots, "linked.jpg", true));
    EXPECT_TRUE(index.index.query(99, 100).empty());

    // What text recognition found, as the detector reads it.
    EXPECT_FALSE(thumbs::photo_text_density(conn, 1));
    exec("INSERT INTO photo_text(photo_id, text, word_count, line_count, text_density) VALUES (1, 'a b', 2, 1, 0.25)");
    const auto density = thumbs::photo_text_density(conn, 1);
    ASSERT_TRUE(density);
    EXPECT_FLOAT_EQ(density->text_density, 0.25f);
    EXPECT_EQ(density->word_count, 2);
    EXPECT_EQ(density->line_count, 1);
}

}  // namespace
