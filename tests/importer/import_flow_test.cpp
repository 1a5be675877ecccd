// A folder of a camera card's worth of files prepared at Go and filed into a temporary
// library: the rows and their columns, the dated folders, thumbnails, companions, activity
// events; a file changed after its plan is refused and left where it was; a second look at
// the folder finds every file already held.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "support/photo_fixtures.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "governor/reports.h"
#include "importer/companions.h"
#include "importer/first_analysis.h"
#include "library/file_guard.h"
#include "queue/known_sources.h"
#include "importer/photo_row.h"
#include "importer/prepare.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "support/meta_fixtures.h"
#include "support/raw_fixtures.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace importer_import_flow_test {

namespace fs = std::filesystem;

using raw_fixtures::blocks_jpeg;
using raw_fixtures::camera_raw;

std::string q(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : "<null>";
}

std::size_t files_in(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) ++n;
    return n;
}

TEST(ImportFlow, ACardIsPreparedFiledAndRecognisedAgain) {
    testing_support::TempDir dir;
    const fs::path card = dir / "card";
    const fs::path lib = dir / "lib";
    fs::create_directories(card);
    fs::create_directories(lib);

    photo_fixtures::card_jpeg(card / "IMG_0001.jpg", 640, 480);
    meta_fixtures::set_exif(card / "IMG_0001.jpg", [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2024:03:07 10:00:00");
        meta_fixtures::add(ed, "Exif.Image.Make", Exiv2::asciiString, "Canon");
        meta_fixtures::add(ed, "Exif.Image.Model", Exiv2::asciiString, "Canon EOS R5");
    });
    meta_fixtures::write_file(card / "IMG_0001.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    ASSERT_TRUE(picture_files::write_card(card / "scan.png", 300, 200));
    meta_fixtures::write_file(card / "clip.mp4", std::string(4096, 'v'));
    picture_files::write_file(card / "DSC_0002.NEF", camera_raw(blocks_jpeg(600, 400, 95), 600, 400));
    picture_files::write_file(card / "DSC_0002.JPG", blocks_jpeg(600, 400, 70));
    photo_fixtures::card_jpeg(card / "changed.jpg", 200, 100);

    settings::Settings s;
    s.library_root = lib.string();
    s.library_layout = "yyyy_mm";
    importer::GoRun run;
    run.library_root = lib;
    run.settings = s;
    run.staging_folder = *settings::staging_folder(s);
    run.thumbs_folder = *settings::thumbs_dir(s);
    fs::create_directories(run.staging_folder);

    auto conn = testing_support::fresh_catalog(lib);
    ASSERT_TRUE(conn) << conn.error();
    auto& c = *conn;

    // The plan recorded each file's content hash when it looked; one file changes afterwards.
    std::map<std::string, std::string> recorded;
    for (const auto& e : fs::directory_iterator(card)) {
        auto d = library::hash_file(e.path());
        ASSERT_TRUE(d);
        recorded[e.path().filename().string()] = library::hash_hex(*d);
    }
    meta_fixtures::write_file(card / "changed.jpg", "edited since the scan");
    const std::string changed_bytes = meta_fixtures::read_file(card / "changed.jpg");

    importer::RoutingTallies tallies;
    std::map<std::string, int64_t> ids;
    std::map<std::string, std::string> outcomes;
    int64_t row_id = 0;
    for (const char* name : {"IMG_0001.jpg", "scan.png", "clip.mp4", "DSC_0002.NEF", "DSC_0002.JPG", "changed.jpg"}) {
        const fs::path src = card / name;
        auto where = importer::resolve_row_source(run, ++row_id, name, src);
        ASSERT_TRUE(where) << where.error();
        auto prepared = importer::prepare_staged_file(run, recorded[name], where->source, where->name, where->staged_path);
        if (prepared.kind != importer::PrepareOutcome::Kind::Prepared) {
            outcomes[name] = prepared.sentence;
            continue;
        }
        importer::StagedFile f = std::move(*prepared.file);
        fs::path to_place = f.path;
        if (f.at_source) {
            // A RAW file read where it lies is filed by a verified copy, never moved.
            to_place = importer::staging_temp_path(run.staging_folder);
            auto staging = library::HeldFolder::open(to_place.parent_path());
            ASSERT_TRUE(staging);
            auto copied = library::copy_staged(f.path, *staging, to_place.filename().string(), f.hash);
            ASSERT_TRUE(copied) << copied.error().message;
        }
        importer::InsertPhoto req{lib, s, to_place, f.hash,
                                  f.phash ? std::optional<int64_t>(static_cast<int64_t>(*f.phash)) : std::nullopt,
                                  f.bytes, f.name, f.source, f.is_video, 7, std::nullopt, f.meta};
        req.thumbnail = f.thumbnail;  // made ahead, as Go hands it on
        auto id = importer::insert_photo(c, req);
        ASSERT_TRUE(id) << name << ": " << id.error();
        ids[name] = *id;
        outcomes[name] = importer::carry_companions(run, c, *id, f.source, "imported");
        importer::first_analysis(c, lib, s, *id, f, tallies);
    }

    // The changed file was refused with the fingerprint sentence and left as it was.
    EXPECT_EQ(outcomes["changed.jpg"], importer::kFingerprintRefusal);
    EXPECT_EQ(meta_fixtures::read_file(card / "changed.jpg"), changed_bytes);
    EXPECT_EQ(ids.count("changed.jpg"), 0u);

    // Every other file is a photo with its columns.
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(q(c, "SELECT COUNT(*) FROM photos"), "5");
    const auto id = [&](const char* n) { return std::to_string(ids[n]); };
    EXPECT_EQ(q(c, "SELECT taken_at || '|' || year || '|' || month || '|' || rel_path || '|' || camera_make || '|' || "
                   "quality_auto_tier || '|' || has_thumb || '|' || width || 'x' || height || '|' || rating || '|' || "
                   "raw_linked || '|' || batch_id FROM photos WHERE id=" + id("IMG_0001.jpg")),
              "2024-03-07 10:00:00|2024|3|Photographs/Originals/2024/03/IMG_0001.jpg|Canon|high|1|640x480|0|0|7");
    EXPECT_EQ(q(c, "SELECT hash FROM photos WHERE id=" + id("IMG_0001.jpg")), recorded["IMG_0001.jpg"]);
    EXPECT_EQ(q(c, "SELECT COUNT(*) FROM photos WHERE phash IS NULL"), "1");  // the video only
    EXPECT_EQ(q(c, "SELECT is_video || '|' || has_thumb || '|' || (rel_path LIKE 'Videos/%') FROM photos WHERE id=" +
                       id("clip.mp4")),
              "1|0|1");
    EXPECT_EQ(q(c, "SELECT quality_auto_tier || '|' || width FROM photos WHERE id=" + id("DSC_0002.NEF")), "high|600");
    EXPECT_NE(q(c, "SELECT COUNT(*) FROM photo_metadata WHERE photo_id=" + id("IMG_0001.jpg")), "0");

    // Files in their dated folders, thumbnails beside the catalog, artifacts and events.
    for (const auto& [name, pid] : ids) {
        const std::string rel = q(c, "SELECT rel_path FROM photos WHERE id=" + std::to_string(pid));
        EXPECT_TRUE(fs::is_regular_file(lib / rel)) << rel;
        EXPECT_TRUE(fs::exists(card / name)) << "the source of " << name << " is the user's and stays";
    }
    for (const char* name : {"IMG_0001.jpg", "scan.png", "DSC_0002.NEF", "DSC_0002.JPG"}) {
        const std::string hash = q(c, "SELECT hash FROM photos WHERE id=" + id(name));
        EXPECT_TRUE(fs::is_regular_file(lib / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg"))) << name;
        EXPECT_EQ(q(c, "SELECT group_concat(tier) FROM (SELECT tier FROM artifacts WHERE photo_id=" + id(name) +
                           " ORDER BY tier)"),
                  "original_copy,thumb");
    }
    EXPECT_EQ(q(c, "SELECT COUNT(*) FROM photo_events WHERE kind='imported'"), "5");
    EXPECT_EQ(q(c, "SELECT reason FROM photo_events WHERE photo_id=" + id("clip.mp4")), "imported and filed as a video");
    EXPECT_EQ(q(c, "SELECT value FROM counters WHERE key='photos_ever_added'"), "5");

    // The sidecar travelled with its photo; the user's own copy is untouched.
    EXPECT_TRUE(fs::is_regular_file(lib / "Photographs/Originals/2024/03/IMG_0001.xmp"));
    EXPECT_TRUE(fs::is_regular_file(card / "IMG_0001.xmp"));
    EXPECT_EQ(q(c, "SELECT kind || '|' || staged || '|' || photo_id FROM photo_companions"), "xside|0|" + id("IMG_0001.jpg"));
    EXPECT_EQ(run.companions_carried.load(), 1u);
    EXPECT_EQ(outcomes["IMG_0001.jpg"], "imported");

    // Nothing is left behind in staging, and every stage counter came back down.
    EXPECT_EQ(files_in(run.staging_folder), 0u);
    for (const auto& n : governor::IMPORT_STAGE_IN_FLIGHT) EXPECT_EQ(n.load(), 0u);

    // A second look at the card: every filed file is already held; the refused one is not.
    const auto roots = queue::source_roots(fs::canonical(card), card);
    auto known = queue::already_imported_sources(c, file_guard::Roots::library_only(lib), {roots.first});
    ASSERT_TRUE(known) << known.error();
    for (const auto& [name, pid] : ids) EXPECT_TRUE(known->contains((card / name).string())) << name;
    EXPECT_FALSE(known->contains((card / "changed.jpg").string()));

    // The look-alike index built from the catalog finds the camera's JPEG beside its RAW.
    lookalike_index::LockedIndex idx;
    ASSERT_TRUE(queue::load_phash_index(idx, c));
    EXPECT_EQ(idx.index.size(), 4u);
    const auto raw_phash = static_cast<uint64_t>(std::stoll(q(c, "SELECT phash FROM photos WHERE id=" + id("DSC_0002.NEF"))));
    const auto jpeg_phash = static_cast<uint64_t>(std::stoll(q(c, "SELECT phash FROM photos WHERE id=" + id("DSC_0002.JPG"))));
    EXPECT_LE(std::popcount(raw_phash ^ jpeg_phash), 3) << std::hex << raw_phash << " " << jpeg_phash;
    const auto alike = idx.index.query(raw_phash, 95);
    EXPECT_TRUE(std::any_of(alike.begin(), alike.end(), [&](const auto& a) { return a.id == ids["DSC_0002.JPG"]; }));
}

}  // namespace
