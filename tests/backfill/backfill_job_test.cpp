// The reprocessing job on real files: what it fills in, what it counts, what it retries, that a
// second run finds nothing left to do, that a sidecar's position goes into the photo file while
// a disagreeing date does not, and that the flags stop it with the counters of the passes reached.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <exiv2/exiv2.hpp>

#include <fstream>
#include <functional>
#include <set>

#include "support/fresh_catalog.h"
#include "support/killed_at_record.h"
#include "support/photo_fixtures.h"
#include "backfill/backfill_job.h"
#include "catalog/catalog.h"
#include "imaging/decode.h"
#include "imaging/phash.h"
#include "library/file_guard.h"
#include "library/transfer.h"
#include "metadata/file_meta.h"
#include "jobs/clock.h"
#include "settings/settings.h"
#include "support/place_substitutes.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"

namespace backfill_backfill_job_test {

namespace fs = std::filesystem;
using core::Json;
using Kind = jobs::JobOutcome::Kind;

struct Scene {
    testing_support::TempDir dir;
    fs::path root = dir / "library";
    catalog::Connection conn;
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();
    lookalike_index::LockedIndex index;

    Scene() {
        auto c = testing_support::fresh_catalog(root);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        conn = std::move(*c);
        fs::create_directories(root / "2024");
        fs::create_directories(root / ".orrerium/review");
    }
    void exec(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
    void photo(int64_t id, const std::string& name, const std::string& extra_cols = "", const std::string& extra_vals = "") {
        exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name{}) VALUES "
                         "({}, '{:064x}', 1, '2024-05-01 10:00:00', 2024, 5, '2024/{}', '{}'{})",
                         extra_cols, id, id, name, name, extra_vals));
    }
    // The photo's row describes the file written for it (its size and the hash of its bytes).
    void describe(int64_t id, const fs::path& file) {
        testing_support::describe_file(conn, id, testing_support::read_bytes(file));
    }
    // A held file's row, recording the length and hash of the file written for it (when there is one).
    void held(int64_t id, const std::string& name) {
        const fs::path file = root / ".orrerium/review" / name;
        const bool there = fs::is_regular_file(file);
        exec(fmt::format("INSERT INTO review_queue(id, held_rel_path, hash, phash, size, original_name, source_path, likeness, "
                         "taken_at, year, month) VALUES ({0}, '.orrerium/review/{1}', '{2}', 0, {3}, '{1}', '/card/{1}', 0, "
                         "'2024-05-01 10:00:00', 2024, 5)",
                         id, name, there ? library::hash_hex(*library::hash_file(file)) : fmt::format("r{}", id),
                         there ? fs::file_size(file) : 1));
    }
    // A side file the photo's companion row records as it stands now (its length and hash).
    void companion(int64_t id, const std::string& kind, const fs::path& file) {
        exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                         "({}, '{}', '{}', '{}', 0, {}, '{}')",
                         id, kind, file.filename().string(), file.string(), fs::file_size(file),
                         library::hash_hex(*library::hash_file(file))));
    }
    jobs::JobOutcome run() { return run_on(conn); }
    jobs::JobOutcome run_on(catalog::Connection& on) {
        auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
        jobs::ProgressReporter progress("backfill", 1, heartbeat, jobs::system_clock().now(), jobs::system_clock());
        settings::Settings settings;
        settings.library_root = root.string();
        backfill::BackfillInputs in{on, root, settings, stop, pause, index, progress};
        return backfill::run_backfill_job(in);
    }
};

void set_make(const fs::path& file, const std::string& make) {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    exif["Exif.Image.Make"] = make;
    image->setExifData(exif);
    image->writeMetadata();
}

Json summary(uint64_t filled, uint64_t failed, uint64_t meta, uint64_t xmp, uint64_t embedded, uint64_t mismatch,
             uint64_t done, uint64_t total) {
    // No RAW and no Quick-View Copy in these libraries: the last two passes find nothing.
    return Json{{"filled", filled},     {"failed", failed},         {"meta_filled", meta}, {"xmp_filled", xmp},
                {"embedded", embedded}, {"date_mismatch", mismatch}, {"full_made", 0},     {"full_from_camera", 0},
                {"full_rendered", 0},   {"full_pending", 0},        {"full_missing_codec", nullptr},
                {"full_pending_reason", nullptr}, {"full_dims", ""}, {"xmp_embedded", 0}, {"xmp_total", 0},
                {"done", done},         {"total", total}};
}

TEST(BackfillJob, AnEmptyLibraryEndsDoneWithNothingCounted) {
    Scene s;
    auto out = s.run();
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress, summary(0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(BackfillJob, FillsWhatIsMissingRetriesFailuresAndASecondRunFindsNothingLeft) {
    Scene s;
    photo_fixtures::card_jpeg(s.root / "2024/a.jpg", 64, 48);
    set_make(s.root / "2024/a.jpg", "Fujifilm");
    s.photo(1, "a.jpg");
    s.describe(1, s.root / "2024/a.jpg");
    s.photo(2, "gone.jpg");  // its file is missing
    photo_fixtures::card_jpeg(s.root / ".orrerium/review/h.jpg", 30, 20);
    s.held(1, "h.jpg");
    picture_files::write_file(s.root / ".orrerium/review/broken.jpg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    s.held(2, "broken.jpg");

    auto first = s.run();
    ASSERT_EQ(first.kind, Kind::Done) << first.error;
    EXPECT_EQ(first.progress["filled"], 2);
    EXPECT_EQ(first.progress["failed"], 2);
    // The two readable files carry EXIF; the missing one gives nothing and is not counted.
    EXPECT_EQ(first.progress["meta_filled"], 2);

    const auto hash = phash::phash_of_path(s.root / "2024/a.jpg");
    ASSERT_TRUE(hash);
    EXPECT_EQ(s.text("SELECT phash || '|' || width || 'x' || height || '|' || camera_make FROM photos WHERE id=1"),
              fmt::format("{}|64x48|Fujifilm", static_cast<int64_t>(*hash)));
    EXPECT_EQ(s.index.index.query(*hash, 100), (std::vector<lookalike_index::LookAlike>{{1, 100}}));
    EXPECT_EQ(s.text("SELECT quote(phash) || '|' || meme_score FROM photos WHERE id=2"), "NULL|0");
    EXPECT_EQ(s.text("SELECT group_concat(width || 'x' || height, ' ') FROM (SELECT * FROM review_queue ORDER BY id)"),
              "30x20 0x0");
    // Sidecar texts: looked at once, then marked as looked at; a photo whose file could not be
    // read waits for a later run.
    EXPECT_EQ(s.text("SELECT group_concat(id) FROM photos WHERE keywords='' AND label='' AND title='' AND description=''"), "1");
    EXPECT_EQ(s.text("SELECT COUNT(*) FROM review_queue WHERE keywords='' AND title=''"), "2");

    // Only the photo whose file is missing is tried again; nothing is counted as prepared.
    auto second = s.run();
    ASSERT_EQ(second.kind, Kind::Done) << second.error;
    EXPECT_EQ(second.progress["filled"], 0);
    EXPECT_EQ(second.progress["failed"], 1);
    EXPECT_EQ(second.progress["meta_filled"], 0);
    EXPECT_EQ(second.progress["embedded"], 0);
    EXPECT_EQ(second.progress["date_mismatch"], 0);
    EXPECT_EQ(s.index.index.size(), 1u);

    // The meme detector's judgement is part of the analysis: a camera's small smooth card is
    // no meme, and a photo measured before the detector existed is measured again for it.
    EXPECT_EQ(s.text("SELECT meme_score||'|'||meme_reasons||'|'||meme_routable FROM photos WHERE id=1"),
              "20|flat_color,!camera_exif,!photographic_gradient,!not_enough_pixels|0");
    s.exec("UPDATE photos SET meme_score=NULL, meme_reasons=NULL WHERE id=1");
    auto third = s.run();
    ASSERT_EQ(third.kind, Kind::Done) << third.error;
    EXPECT_EQ(third.progress["filled"], 1);
    EXPECT_EQ(s.text("SELECT meme_score FROM photos WHERE id=1"), "20");
}

// A held file is measured and read only as the bytes its row records: another picture at its
// place, or a link to one, gives the held file no size or camera of another picture's.
TEST(BackfillJob, AHeldFileIsMeasuredOnlyAsTheBytesItsRowRecords) {
    Scene s;
    const fs::path review = s.root / ".orrerium/review";
    for (const char* name : {"h.jpg", "swapped.jpg", "linked.jpg"}) photo_fixtures::card_jpeg(review / name, 30, 20);
    for (int64_t id = 1; const char* name : {"h.jpg", "swapped.jpg", "linked.jpg"}) s.held(id++, name);
    const std::string own = testing_support::read_bytes(review / "swapped.jpg");
    photo_fixtures::card_jpeg(review / "swapped.jpg", 50, 40);
    photo_fixtures::card_jpeg(s.dir / "elsewhere.jpg", 70, 60);
    set_make(review / "swapped.jpg", "Stranger");
    set_make(s.dir / "elsewhere.jpg", "Stranger");
    fs::remove(review / "linked.jpg");
    fs::create_symlink(s.dir / "elsewhere.jpg", review / "linked.jpg");

    auto out = s.run();
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(s.text("SELECT group_concat(width || 'x' || height, ' ') FROM (SELECT * FROM review_queue ORDER BY id)"),
              "30x20 0x0 0x0");
    // Nor do they take another picture's camera: they stay listed for a later run.
    EXPECT_EQ(s.text("SELECT group_concat(COALESCE(camera_make, '-'), ' ') FROM (SELECT * FROM review_queue ORDER BY id)"),
              "- - -");
    // With their own bytes back, the held files are what their rows record.
    fs::remove(review / "linked.jpg");
    for (const char* name : {"swapped.jpg", "linked.jpg"}) std::ofstream(review / name, std::ios::binary) << own;
    EXPECT_TRUE(testing_support::library_is_consistent(s.root));
}

TEST(BackfillJob, TheInstalledDecodersAreAskedAfreshWhenItStarts) {
    // What the loaders claimed before a decoder was installed: only JPEG.
    decode::set_codec_extensions({"jpg"});
    ASSERT_FALSE(decode::codecs_can_decode("cr2"));
    Scene s;
    ASSERT_EQ(s.run().kind, Kind::Done);
    const bool after = decode::codecs_can_decode("cr2");
    decode::forget_codec_extensions();
    EXPECT_EQ(after, decode::codecs_can_decode("cr2"));
    EXPECT_TRUE(after) << "LibRaw reads CR2 files";
}

TEST(BackfillJob, SidecarTextsFillEmptyFieldsThroughTheMergeWithWhereTheyCameFrom) {
    Scene s;
    photo_fixtures::card_jpeg(s.root / "2024/a.jpg", 64, 48);
    std::ofstream(s.root / "2024/a.xmp") << (
        std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt>"
                    "<rdf:li xml:lang=\"x-default\">Harbour at dusk</rdf:li></rdf:Alt></dc:title><dc:description>"
                    "<rdf:Alt><rdf:li xml:lang=\"x-default\">Boats</rdf:li></rdf:Alt></dc:description>"
                    "</rdf:Description></rdf:RDF></x:xmpmeta>"));
    s.photo(1, "a.jpg");
    s.describe(1, s.root / "2024/a.jpg");
    s.companion(1, "xside", s.root / "2024/a.xmp");

    auto out = s.run();
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["xmp_filled"], 1);
    EXPECT_EQ(s.text("SELECT title || '|' || description FROM photos WHERE id=1"), "Harbour at dusk|Boats");
    // Each field filled says where it came from, as every merge does.
    EXPECT_EQ(s.text("SELECT group_concat(field, ',') FROM (SELECT field FROM meta_provenance WHERE photo_id=1 ORDER BY "
                     "field)"),
              "description,title");
}

std::string xmp_titled(const std::string& title) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt>"
           "<rdf:li xml:lang=\"x-default\">" + title + "</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// What the job records as a photo's (its size and look-alike hash, its camera, its sidecar
// texts) comes from the bytes its row records and from the side files its companion rows
// record alone: another picture at its place, or a side file found by its name beside it or
// beside where it was imported from, gives the photo nothing.
TEST(BackfillJob, OnlyThePhotosOwnBytesAndTheSideFilesItsRowsRecordAreReadForIt) {
    struct Case {
        const char* name;
        std::function<void(Scene&, const fs::path& place, const fs::path& card)> arrange;
        const char* recorded;  // camera_make|width|title, "-" for none
    };
    const auto stranger = [](Scene& s, const fs::path& place, bool same_length) {
        const std::string own = testing_support::read_bytes(place);
        photo_fixtures::card_jpeg(s.dir / "stranger.jpg", 32, 24);
        set_make(s.dir / "stranger.jpg", "Stranger");
        std::string other = testing_support::read_bytes(s.dir / "stranger.jpg");
        ASSERT_LT(other.size(), own.size());
        if (same_length) other.resize(own.size(), '\0');  // what follows a JPEG's end is never read
        testing_support::write_bytes(place, other);
    };
    const std::vector<Case> cases = {
        {"the photo's own file", [](Scene&, const fs::path&, const fs::path&) {}, "Fujifilm|64|"},
        {"another picture at its place", [&](Scene& s, const fs::path& place, const fs::path&) { stranger(s, place, false); },
         "-|-|-"},
        {"another picture of its very length at its place",
         [&](Scene& s, const fs::path& place, const fs::path&) { stranger(s, place, true); }, "-|-|-"},
        {"an XMP side file beside it that no row records",
         [](Scene& s, const fs::path& place, const fs::path&) {
             s.exec("UPDATE photos SET source_path=NULL WHERE id=1");  // nothing to look beside but the photo
             testing_support::write_bytes(place.parent_path() / "a.xmp", xmp_titled("Not the photo's"));
         },
         "Fujifilm|64|"},
        {"an XMP side file beside where it was imported from",
         [](Scene&, const fs::path&, const fs::path& card) {
             testing_support::write_bytes(card / "a.xmp", xmp_titled("The card's"));
         },
         "Fujifilm|64|"},
        {"its XMP side file, as its row records it",
         [](Scene& s, const fs::path& place, const fs::path&) {
             testing_support::write_bytes(place.parent_path() / "a.xmp", xmp_titled("Harbour"));
             s.companion(1, "xside", place.parent_path() / "a.xmp");
         },
         "Fujifilm|64|Harbour"},
        {"its XMP side file, rewritten by another program since its row was written",
         [](Scene& s, const fs::path& place, const fs::path&) {
             testing_support::write_bytes(place.parent_path() / "a.xmp", xmp_titled("Harbour"));
             s.companion(1, "xside", place.parent_path() / "a.xmp");
             testing_support::write_bytes(place.parent_path() / "a.xmp", xmp_titled("Harbor"));
         },
         "Fujifilm|64|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const fs::path place = s.root / "2024/a.jpg", card = s.dir / "card";
        fs::create_directories(card);
        photo_fixtures::card_jpeg(place, 64, 48);
        set_make(place, "Fujifilm");
        s.photo(1, "a.jpg", ", source_path", fmt::format(", '{}'", (card / "a.jpg").string()));
        s.describe(1, place);
        const std::string own = testing_support::read_bytes(place);
        c.arrange(s, place, card);

        auto out = s.run();
        ASSERT_EQ(out.kind, Kind::Done) << out.error;
        EXPECT_EQ(s.text("SELECT COALESCE(camera_make,'-') || '|' || COALESCE(width,'-') || '|' || COALESCE(title,'-') "
                         "FROM photos WHERE id=1"),
                  c.recorded);
        testing_support::restore_file(place, own);
        if (std::string(c.name).find("no row") != std::string::npos) fs::remove(place.parent_path() / "a.xmp");
        if (std::string(c.name).find("rewritten") != std::string::npos)
            testing_support::write_bytes(place.parent_path() / "a.xmp", xmp_titled("Harbour"));
        EXPECT_TRUE(testing_support::library_is_consistent(s.root));
    }
}

TEST(BackfillJob, ASidecarPositionIsWrittenIntoThePhotoAndADisagreeingDateIsNot) {
    Scene s;
    // A Takeout export carried in beside the photo: a date the catalog disagrees with, and a
    // position.
    fs::create_directories(s.dir / "card");
    const std::string sidecar =
        R"({"photoTakenTime":{"timestamp":1500000000},"geoData":{"latitude":48.5,"longitude":2.25}})";
    std::ofstream(s.root / "2024/IMG_2.jpg.json") << sidecar;
    photo_fixtures::card_jpeg(s.root / "2024/IMG_2.jpg", 40, 30);
    s.photo(2, "IMG_2.jpg", ", source_path, camera_make, width, phash", fmt::format(", '{}', 'C', 40, 5", (s.dir / "card/IMG_2.jpg").string()));
    s.companion(2, "export", s.root / "2024/IMG_2.jpg.json");
    // An export beside where another photo came from that no row records is not that photo's:
    // its position goes into no file.
    std::ofstream(s.dir / "card/IMG_5.jpg.json") << R"({"geoData":{"latitude":12.5,"longitude":7.25}})";
    photo_fixtures::card_jpeg(s.root / "2024/IMG_5.jpg", 40, 30);
    s.photo(5, "IMG_5.jpg", ", source_path, camera_make, width, phash", fmt::format(", '{}', 'C', 40, 8", (s.dir / "card/IMG_5.jpg").string()));
    s.describe(5, s.root / "2024/IMG_5.jpg");
    // A photo without a position whose row knows one; one whose row knows half of one.
    photo_fixtures::card_jpeg(s.root / "2024/b.jpg", 40, 30);
    s.photo(3, "b.jpg", ", gps_lat, gps_lon, camera_make, width, phash", ", -33.75, 151.5, 'C', 40, 6");
    photo_fixtures::card_jpeg(s.root / "2024/c.png.jpg", 40, 30);
    s.photo(4, "c.png.jpg", ", gps_lat, camera_make, width, phash", ", 10.0, 'C', 40, 7");
    const auto size_before = fs::file_size(s.root / "2024/b.jpg");
    s.describe(2, s.root / "2024/IMG_2.jpg");
    s.describe(3, s.root / "2024/b.jpg");
    s.describe(4, s.root / "2024/c.png.jpg");
    s.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) SELECT id, 'original_copy', rel_path, size FROM photos "
           "WHERE id IN (2, 3, 4)");

    auto out = s.run();
    ASSERT_EQ(out.kind, Kind::Done) << out.error;
    EXPECT_EQ(out.progress["embedded"], 2);
    EXPECT_EQ(out.progress["date_mismatch"], 1);

    const auto two = metadata::read_metadata(s.root / "2024/IMG_2.jpg", s.root / "2024/IMG_2.jpg");
    ASSERT_TRUE(two.gps_lat && two.gps_lon);
    EXPECT_NEAR(*two.gps_lat, 48.5, 1e-4);
    EXPECT_FALSE(two.date_from_exif) << "the disagreeing date stays out of the file";
    const auto three = metadata::read_metadata(s.root / "2024/b.jpg", s.root / "2024/b.jpg");
    ASSERT_TRUE(three.gps_lat && three.gps_lon);
    EXPECT_NEAR(*three.gps_lon, 151.5, 1e-4);
    EXPECT_FALSE(metadata::read_metadata(s.root / "2024/c.png.jpg", s.root / "2024/c.png.jpg").gps_lat);
    EXPECT_FALSE(metadata::read_metadata(s.root / "2024/IMG_5.jpg", s.root / "2024/IMG_5.jpg").gps_lat);
    EXPECT_EQ(s.text("SELECT quote(gps_lat) FROM photos WHERE id=5"), "NULL");
    EXPECT_TRUE(testing_support::library_is_consistent(s.root));

    // The copy's recorded size follows the file; its content hash stays the one it was imported with.
    EXPECT_NE(fs::file_size(s.root / "2024/b.jpg"), size_before);
    EXPECT_EQ(s.text("SELECT bytes FROM artifacts WHERE photo_id=3"), std::to_string(fs::file_size(s.root / "2024/b.jpg")));
    EXPECT_EQ(s.text("SELECT bytes FROM artifacts WHERE photo_id=4"), std::to_string(fs::file_size(s.root / "2024/c.png.jpg")));
    EXPECT_EQ(s.text("SELECT hash FROM photos WHERE id=3"), fmt::format("{:064x}", 3));
}

// The position goes into the photo's own file only: any other file standing at its place is
// refused with the guard's sentence, nothing is written into it or through it, and the catalog
// stays as it was.
TEST(BackfillJob, APositionIsNeverWrittenIntoAnotherFileAtThePhotosPlace) {
    Scene s;
    const fs::path place = s.root / "2024/b.jpg";
    photo_fixtures::card_jpeg(place, 40, 30);
    s.photo(3, "b.jpg", ", gps_lat, gps_lon, camera_make, width, phash", ", -33.75, 151.5, 'C', 40, 6");
    s.describe(3, place);
    const std::string bytes = testing_support::read_bytes(place);
    photo_fixtures::card_jpeg(s.dir / "other.jpg", 64, 48);
    const std::string other = testing_support::read_bytes(s.dir / "other.jpg");
    const auto catalog_now = [&] {
        return s.text("SELECT hash || '|' || COALESCE(content_hash,'-') || '|' || size FROM photos WHERE id=3") + " " +
               s.text("SELECT COALESCE(group_concat(tier || ':' || bytes), '-') FROM artifacts WHERE photo_id=3 AND "
                      "tier='original_copy'");
    };
    // A link, nothing and a folder are no ordinary file: the pass passes them by without a word.
    const std::set<std::string> no_file = {"a link to the photo's very bytes", "nothing", "a folder"};
    for (const auto& sub : testing_support::place_substitutes(other)) {
        SCOPED_TRACE(sub.name);
        sub.apply(place, bytes, s.dir / "aside.jpg");
        const std::string standing = testing_support::what_stands_at(place);
        const std::string before = catalog_now();
        const auto folder = testing_support::names_under(place.parent_path());
        ::testing::internal::CaptureStderr();
        auto out = s.run();
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.kind, Kind::Done) << out.error;
        EXPECT_EQ(out.progress["embedded"], 0);
        if (!no_file.contains(sub.name)) {
            // A file of another length is refused at the first look (a read), one of the same
            // length once it is to be changed.
            const bool same_length = testing_support::read_bytes(place).size() == bytes.size();
            EXPECT_NE(said.find(same_length ? "Orrerium did not change 2024/b.jpg: " : "Orrerium did not read 2024/b.jpg: "),
                      std::string::npos)
                << said;
            EXPECT_NE(said.find(sub.what), std::string::npos) << said;
        }
        EXPECT_EQ(testing_support::what_stands_at(place), standing);
        if (fs::exists(s.dir / "aside.jpg")) EXPECT_EQ(testing_support::read_bytes(s.dir / "aside.jpg"), bytes);
        EXPECT_EQ(catalog_now(), before);
        EXPECT_EQ(testing_support::names_under(place.parent_path()), folder) << "no staged copy left behind";
        testing_support::restore_file(place, bytes);
        fs::remove(s.dir / "aside.jpg");
        EXPECT_TRUE(testing_support::library_is_consistent(s.root));
    }
    // The photo's own file takes the position.
    auto out = s.run();
    EXPECT_EQ(out.progress["embedded"], 1);
    EXPECT_TRUE(metadata::read_metadata(place, place).gps_lat);
    EXPECT_TRUE(testing_support::library_is_consistent(s.root));
}

// A kill the moment the position's new bytes take the photo's name, or as the photo's row is
// about to record them: the next launch finds the record of those bytes and the photo's row
// records what its file holds, so every later act on it proves the file; a kill before the
// rename leaves the photo as it was, the copy gone.
TEST(BackfillJob, AKillAroundThePositionsRenameIsSettledAtTheNextLaunch) {
    enum class At { Rename, RowWrite, Temporary };
    for (const At at : {At::Rename, At::RowWrite, At::Temporary}) {
        const bool after_rename = at != At::Temporary;
        SCOPED_TRACE(at == At::Rename     ? "killed after the rename"
                     : at == At::RowWrite ? "killed as the row records the new bytes"
                                          : "killed before the rename");
        Scene s;
        const fs::path place = s.root / "2024/b.jpg";
        photo_fixtures::card_jpeg(place, 40, 30);
        s.photo(3, "b.jpg", ", gps_lat, gps_lon, camera_make, width, phash", ", -33.75, 151.5, 'C', 40, 6");
        s.describe(3, place);
        s.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (3, 'original_copy', '2024/b.jpg', 1)");
        s.describe(3, place);
        const std::string before = testing_support::read_bytes(place);
        settings::Settings settings;
        settings.library_root = s.root.string();
        const auto act = [&](catalog::Connection& conn) { (void)s.run_on(conn); };
        const auto repaired =
            at == At::Rename ? testing_support::killed_after_the_rename_then_repaired(s.root, settings, act)
            : at == At::RowWrite
                ? (own_file::register_temporary_recovery(),
                   testing_support::killed_at_the_write_then_repaired(s.root, settings, "BEFORE UPDATE OF size ON photos", act))
                : testing_support::killed_at_the_temporary_then_repaired(s.root, settings, act);
        EXPECT_EQ(repaired.stuck, 0) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
        EXPECT_EQ(s.text("SELECT COUNT(*) FROM file_intents"), "0");
        const std::string now = testing_support::read_bytes(place);
        if (after_rename) {
            EXPECT_EQ(repaired.completed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
            EXPECT_NE(now, before);
            EXPECT_TRUE(metadata::read_metadata(place, place).gps_lat);
        } else {
            EXPECT_EQ(repaired.reversed, 1) << fmt::format("{}", fmt::join(repaired.notes, "\n"));
            EXPECT_EQ(now, before);
        }
        EXPECT_EQ(s.text("SELECT size FROM photos WHERE id=3"), std::to_string(now.size()));
        EXPECT_EQ(s.text("SELECT bytes FROM artifacts WHERE photo_id=3"), std::to_string(now.size()));
        EXPECT_TRUE(file_guard::prove_photo(s.conn, file_guard::Roots::library_only(s.root), 3, file_guard::Act::Paint));
        EXPECT_EQ(testing_support::names_under(place.parent_path()), std::vector<std::string>{"b.jpg"});
        EXPECT_TRUE(testing_support::library_is_consistent(s.root));
    }
}

// A movie of the layout phones write, recorded `seconds` after 1970: the same length for any time.
std::string movie_recorded_at(uint32_t seconds) {
    const auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const auto box = [&](const char* type, const std::string& body) { return be32(uint32_t(8 + body.size())) + type + body; };
    const uint32_t since_1904 = seconds + 2082844800u;
    const std::string mvhd = box("mvhd", std::string(4, '\0') + be32(since_1904) + be32(since_1904) + std::string(80, '\0'));
    return box("ftyp", std::string("isom") + be32(512) + "isomiso2mp41") + box("mdat", std::string(5000, 'x')) +
           box("moov", mvhd + box("trak", ""));
}

// A video's details (its camera facts, the rows of what it says of itself) come only from the
// bytes its row records, proven by their hash and read through that proof: another movie of its
// very length at its place, or a link to its own bytes, gives it nothing, and it stays listed. A
// video read whole for nothing is not read again while its bytes stay.
TEST(BackfillJob, AVideoIsReadOnlyAsTheBytesItsRowRecordsAndOnlyOnceForNothing) {
    const struct {
        const char* name;
        void (*arrange)(const fs::path& place, const std::string& own, const fs::path& aside);
        bool read;
    } cases[] = {
        {"its own file", [](const fs::path&, const std::string&, const fs::path&) {}, true},
        {"another movie of its very length",
         [](const fs::path& place, const std::string& own, const fs::path&) {
             const std::string other = movie_recorded_at(1500000000);
             ASSERT_EQ(other.size(), own.size());
             testing_support::write_bytes(place, other);
         },
         false},
        {"a link to its own bytes",
         [](const fs::path& place, const std::string& own, const fs::path& aside) {
             testing_support::write_bytes(aside, own);
             fs::remove(place);
             fs::create_symlink(aside, place);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const fs::path place = s.root / "2024/clip.mp4";
        const std::string own = movie_recorded_at(1688495400);
        testing_support::write_bytes(place, own);
        s.photo(1, "clip.mp4", ", is_video", ", 1");
        s.describe(1, place);
        const std::string hash = s.text("SELECT content_hash FROM photos WHERE id=1");
        c.arrange(place, own, s.dir / "aside.mp4");

        auto first = s.run();
        ASSERT_EQ(first.kind, Kind::Done) << first.error;
        EXPECT_EQ(first.progress["total"], 1) << first.progress.dump();
        EXPECT_EQ(s.text("SELECT COALESCE(camera_read_hash, '-') FROM photos WHERE id=1"), c.read ? hash : "-");
        const std::string rows = s.text("SELECT COALESCE(group_concat(key || '=' || value, ' '), '-') FROM photo_metadata "
                                        "WHERE photo_id=1");
        if (c.read) EXPECT_NE(rows, "-");
        else EXPECT_EQ(rows, "-");

        // Read once for nothing: left alone while its bytes stay; otherwise listed again.
        auto second = s.run();
        ASSERT_EQ(second.kind, Kind::Done) << second.error;
        EXPECT_EQ(second.progress["total"], c.read ? 0 : 1) << second.progress.dump();
        testing_support::restore_file(place, own);
        EXPECT_TRUE(testing_support::library_is_consistent(s.root));
    }
}

TEST(BackfillJob, FlagsEndTheRunWithTheCountersOfThePassesReached) {
    Scene s;
    s.photo(1, "gone.jpg");
    s.stop->store(true);
    s.pause->store(true);
    auto stopped = s.run();
    EXPECT_EQ(stopped.kind, Kind::Cancelled);
    EXPECT_EQ(stopped.progress, (Json{{"filled", 0}, {"failed", 0}}));
    s.stop->store(false);
    EXPECT_EQ(s.run().kind, Kind::Paused);

    // In the camera pass: the counters so far include its own.
    s.pause->store(false);
    s.exec("UPDATE photos SET phash=1, width=1, meme_score=0");
    s.stop->store(true);
    auto in_camera = s.run();
    EXPECT_EQ(in_camera.kind, Kind::Cancelled);
    EXPECT_EQ(in_camera.progress, (Json{{"filled", 0}, {"failed", 0}, {"meta_filled", 0}}));

    // A list that cannot be read fails the run with the sentence that names it.
    s.stop->store(false);
    s.exec("DROP TABLE review_queue");
    auto failed = s.run();
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_TRUE(failed.error.starts_with("no such table: review_queue") ||
                failed.error.starts_with("Orrerium could not read the held review files still missing their dimensions"))
        << failed.error;
}

}  // namespace
