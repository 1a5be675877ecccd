// The Lightroom step of an import-plan scan: catalogs read once per plan, their images
// stored as harvest rows and matched to the plan's files by name (never to a file taken on
// another day), notes for catalogs that cannot be read, match nothing or carry more than a
// photo may bring in, and whole scans of a folder and of a ZIP archive that hold a catalog
// beside their photos.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "importplan/plan_scan.h"
#include "importplan/scan_lightroom.h"
#include "lightroom/catalog_reader.h"
#include "platform/data_home.h"
#include "support/fresh_catalog.h"
#include "support/job_fixture.h"
#include "support/lrcat_fixtures.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"
#include "support/vault_env.h"

namespace importplan_scan_lightroom_test {

namespace fs = std::filesystem;
using core::Json;
using lrcat_fixtures::make_catalog;
using lrcat_fixtures::photo;

struct Plan {
    testing_support::TempDir tmp;
    fs::path src = tmp.path() / "src";
    catalog::Connection conn = std::move(*testing_support::fresh_catalog(tmp.path() / "library"));
    int64_t plan_id = 0;
    std::map<std::string, std::string> captures;  // "<rel_dir>/<name>" -> capture time

    Plan() {
        fs::create_directories(src);
        EXPECT_TRUE(conn.exec("INSERT INTO dup_plans(kind, rule) VALUES ('import','import')"));
        plan_id = conn.last_insert_rowid();
    }
    int64_t add_file(const std::string& rel_dir, const std::string& name, const std::string& taken) {
        auto d = conn.prepare("INSERT OR IGNORE INTO dup_plan_dirs(plan_id, rel_dir) VALUES (?1, ?2)");
        d->bind(1, plan_id).bind(2, rel_dir);
        EXPECT_TRUE(d->run());
        auto f = conn.prepare(
            "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action) SELECT ?1, 'original', id, ?3, "
            "'import_new' FROM dup_plan_dirs WHERE plan_id=?1 AND rel_dir=?2");
        f->bind(1, plan_id).bind(2, rel_dir).bind(3, name);
        EXPECT_TRUE(f->run());
        if (!taken.empty()) captures[rel_dir + "/" + name] = taken;
        return conn.last_insert_rowid();
    }
    importplan::LrScanSummary scan(const std::string& kind = "folder", const fs::path& source = {}) {
        importplan::LrScanInputs in{conn};
        in.plan_id = plan_id;
        in.source_kind = kind;
        in.source = source.empty() ? src : source;
        in.stop = std::make_shared<std::atomic<bool>>(false);
        in.scratch = tmp.path();
        // The catalog is read by threads of its own, as a plan scan with workers reads it.
        in.workers = 3;
        in.capture_of = [this](const std::string& rel_dir, const std::string& name) -> std::optional<std::string> {
            const auto it = captures.find(rel_dir + "/" + name);
            if (it == captures.end()) return std::nullopt;
            return it->second;
        };
        return importplan::find_catalogs(in);
    }
    std::string text(const std::string& sql) { return conn.query_text(sql)->value_or(""); }
    int64_t number(const std::string& sql) { return conn.query_int(sql)->value_or(-1); }
    std::optional<int64_t> match_of(int64_t lr_image_id) {
        auto st = conn.prepare("SELECT plan_file_id FROM lr_harvest WHERE lr_image_id=?1");
        st->bind(1, lr_image_id);
        if (!*st->step()) return std::nullopt;
        return st->column_opt_int(0);
    }
};

const char* kTaken = "2019-05-04 10:20:30";

TEST(LightroomScan, ImagesMatchFilesByNameAndNeverAFileTakenOnAnotherDay) {
    Plan p;
    // Folder 2 of the fixture is "C:\Photos\" + "2019/Trip/"; folder 3 is elsewhere.
    const std::string xmp_taken =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/" )"
        R"(photoshop:DateCreated="2019-05-04T10:20:30.25+02:00"/></rdf:RDF></x:xmpmeta>)";
    make_catalog(p.src / "Lr" / "Main.lrcat",
                 "INSERT INTO AgLibraryFolder VALUES (3, 'Other/', 1);" + photo(1, "IMG_0001.JPG", "2019-05-04T10:20:30.5") +
                     photo(2, "IMG_0002.jpg", "2019-05-04T10:20:30") + photo(3, "IMG_0003.JPG", "2020-01-01 00:00:00") +
                     photo(4, "IMG_0004.JPG", "no time at all", "3") + photo(5, "img_0005.jpg", "2019-05-04 10:20:30") +
                     photo(6, "IMG_0006.JPG", "2019-05-04 10:20:30") + photo(8, "IMG_0008.JPG", "2019-05-04 10:20:30") +
                     photo(9, "IMG_0009.JPG", "") + photo(10, "IMG_0010.JPG", "2019-05-04 10:20:30") +
                     "UPDATE AgLibraryFile SET folder=3 WHERE id_local IN (1006, 1008, 1009, 1010);"
                     "UPDATE Adobe_images SET captureTime=NULL WHERE id_local=9;"
                     "CREATE TABLE Adobe_AdditionalMetadata(image, xmp);"
                     "INSERT INTO Adobe_AdditionalMetadata VALUES (9, '" +
                     xmp_taken +
                     "');"
                     // Facts that alone are not worth a row: a camera.
                     "CREATE TABLE AgHarvestedExifMetadata(image, cameraModelRef);"
                     "CREATE TABLE AgInternedExifCameraModel(id_local, value);"
                     "INSERT INTO AgLibraryFile(id_local, idx_filename, folder) VALUES (1007, 'c.jpg', 2);"
                     "INSERT INTO Adobe_images(id_local, rootFile) VALUES (7, 1007);"
                     "INSERT INTO AgInternedExifCameraModel VALUES (1, 'X');"
                     "INSERT INTO AgHarvestedExifMetadata VALUES (7, 1);");
    // Two files of one name: the one in the catalog's folder.
    const int64_t trip = p.add_file("2019/Trip", "IMG_0001.JPG", kTaken);
    p.add_file("2020/Home", "IMG_0001.JPG", kTaken);
    // One file of that name: taken whatever its folder, and whatever the letter case.
    const int64_t two = p.add_file("elsewhere", "img_0002.JPG", kTaken);
    // The one file of that name was taken on another day: another photo.
    p.add_file("2019/Trip", "IMG_0003.JPG", kTaken);
    // The catalog gives no capture time, or the file none: the one file of the name.
    const int64_t four = p.add_file("2019/Trip", "IMG_0004.JPG", kTaken);
    const int64_t five = p.add_file("2019/Trip", "IMG_0005.JPG", "");
    // Two of that name and moment, neither in the catalog's folder ("other").
    p.add_file("a/Trip", "IMG_0006.JPG", kTaken);
    p.add_file("b/Home", "IMG_0006.JPG", kTaken);
    // Two of that name and day, neither in its folder: the one taken at that very moment.
    const int64_t eight = p.add_file("a/Trip", "IMG_0008.JPG", kTaken);
    p.add_file("b/Home", "IMG_0008.JPG", "2019-05-04 11:00:00");
    // The catalog's time comes from the photo's XMP packet, with a fraction and a zone: the
    // file taken that day, not the one of another year.
    const int64_t nine = p.add_file("a/Trip", "IMG_0009.JPG", "2019-05-04 10:20:30");
    p.add_file("b/Home", "IMG_0009.JPG", "2018-01-01 09:00:00");

    const auto s = p.scan();
    EXPECT_EQ(s.catalogs, 1);
    EXPECT_EQ(s.images, 9);  // image 7 (only a camera) is not harvested
    EXPECT_EQ(s.matched, 6);
    EXPECT_EQ(p.match_of(1), trip);
    EXPECT_EQ(p.match_of(2), two);
    EXPECT_EQ(p.match_of(4), four);
    EXPECT_EQ(p.match_of(5), five);
    EXPECT_EQ(p.match_of(8), eight);
    EXPECT_EQ(p.match_of(9), nine);
    for (int64_t unmatched : {3, 6, 10}) EXPECT_EQ(p.match_of(unmatched), std::nullopt) << unmatched;
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM lr_harvest WHERE lr_image_id=7"), 0);
    EXPECT_EQ(p.text("SELECT catalog_version||'|'||images_seen||'|'||images_matched||'|'||note FROM lr_catalogs"),
              "0300025|10|6|");
    EXPECT_EQ(p.text("SELECT path_key||'|'||tail_key||'|'||name_key FROM lr_harvest WHERE lr_image_id=1"),
              "c:/photos/2019/trip/img_0001.jpg|trip/img_0001.jpg|img_0001.jpg");
    const auto facts = Json::parse(p.text("SELECT facts_json FROM lr_harvest WHERE lr_image_id=1"));
    EXPECT_EQ(facts["catalog_path"], (p.src / "Lr" / "Main.lrcat").string());
    EXPECT_EQ(facts["capture_time"], "2019-05-04 10:20:30");
    EXPECT_EQ(Json::parse(p.text("SELECT facts_json FROM lr_harvest WHERE lr_image_id=9"))["capture_time"],
              "2019-05-04 10:20:30");
    EXPECT_TRUE(s.notes.empty()) << s.notes[0];

    // Scanned again: the catalog is not read again, and the rows left unmatched are matched
    // to the files found since, by the capture day their facts keep.
    p.add_file("c/Home", "IMG_0010.JPG", "2017-03-03 10:20:30");
    const int64_t ten = p.add_file("d/Home", "IMG_0010.JPG", "2019-05-04 18:00:00");
    const auto again = p.scan();
    EXPECT_EQ(again.catalogs, 1);
    EXPECT_EQ(again.images, 0);
    EXPECT_EQ(again.matched, 1);
    EXPECT_EQ(p.match_of(10), ten);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM lr_harvest"), 9);
    EXPECT_EQ(p.number("SELECT images_matched FROM lr_catalogs"), 7);
}

TEST(LightroomScan, CatalogsThatCannotBeReadOrMatchNothingAreNotesNotFailures) {
    Plan p;
    meta_fixtures::write_file(p.src / "Broken.lrcat", "this is no database at all, only words");
    make_catalog(p.src / "Empty.lrcat", "");
    make_catalog(p.src / "Other.lrcat", photo(1, "z.jpg", kTaken, "3"));
    p.add_file("", "a.jpg", kTaken);
    const auto s = p.scan();
    EXPECT_EQ(s.catalogs, 3);
    EXPECT_EQ(s.images, 1);
    EXPECT_EQ(s.matched, 0);
    const std::string broken = (p.src / "Broken.lrcat").string(), empty = (p.src / "Empty.lrcat").string(),
                      other = (p.src / "Other.lrcat").string();
    ASSERT_GE(s.notes.size(), 3u);
    EXPECT_EQ(s.notes[0], "Orrerium opened " + broken +
                              " but it is not shaped like a Lightroom Classic catalog, so there was nothing to read.");
    EXPECT_EQ(s.notes[1], "Orrerium read the Lightroom catalog " + empty + " and found no photos listed in it.");
    EXPECT_EQ(s.notes.back(), "The Lightroom catalog " + other + " does not list any of the photos in this import.");
    EXPECT_EQ(p.text("SELECT note FROM lr_catalogs WHERE catalog_path='" + empty + "'"),
              "Orrerium read the Lightroom catalog " + empty + " and found no photos listed in it.");

    // A stop requested before the first catalog reads nothing new.
    Plan q;
    make_catalog(q.src / "Main.lrcat", photo(1, "z.jpg", kTaken, "3"));
    importplan::LrScanInputs in{q.conn};
    in.plan_id = q.plan_id;
    in.source_kind = "folder";
    in.source = q.src;
    in.stop = std::make_shared<std::atomic<bool>>(true);
    const auto stopped = importplan::find_catalogs(in);
    EXPECT_EQ(stopped.catalogs, 0);
    EXPECT_EQ(q.number("SELECT COUNT(*) FROM lr_catalogs"), 0);
}

TEST(LightroomScan, CatalogsThatRepeatHugeNamesAreHarvestedWithinBoundsAndSaySo) {
    Plan p;
    // About 1 MB each: one collection of a 1 MB name given to one photo 1,500 times; one of
    // a 60 KB name, read but cut.
    for (const auto& [file, bytes] : {std::pair{"Huge.lrcat", 1048576}, std::pair{"Long.lrcat", 61440}})
        make_catalog(p.src / file,
                     photo(1, "a.jpg", "2019-05-04 10:20:30") +
                         "CREATE TABLE AgLibraryCollection(id_local INTEGER PRIMARY KEY, name);"
                         "CREATE TABLE AgLibraryCollectionImage(image, collection);" +
                         fmt::format("INSERT INTO AgLibraryCollection VALUES (1, printf('%.*c', {}, 'c'));", bytes) +
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1500) "
                         "INSERT INTO AgLibraryCollectionImage SELECT 1, 1 FROM n;");
    p.add_file("", "a.jpg", kTaken);
    const auto s = p.scan();
    EXPECT_EQ(s.images, 2);
    EXPECT_EQ(s.matched, 2);
    auto facts_of = [&](const char* file) {
        return Json::parse(p.text("SELECT h.facts_json FROM lr_harvest h JOIN lr_catalogs c ON c.id = h.catalog_id "
                                  "WHERE c.catalog_path LIKE '%" + std::string(file) + "'"));
    };
    EXPECT_TRUE(facts_of("Huge.lrcat")["collections"].empty());
    const auto cut = facts_of("Long.lrcat")["collections"];
    EXPECT_GT(cut.size(), 0u);
    EXPECT_LE(cut.size(), lightroom::kMaxListEntries);
    for (const auto& name : cut) EXPECT_EQ(name.get<std::string>(), std::string(1024, 'c'));
    EXPECT_LE(p.number("SELECT MAX(length(facts_json)) FROM lr_harvest"),
              static_cast<int64_t>(lightroom::kMaxListBytes + 16 * 1024));
    const std::string huge = (p.src / "Huge.lrcat").string(), lengthy = (p.src / "Long.lrcat").string();
    const std::vector<std::string> said = {
        "Orrerium did not read the values larger than 64 KB in the Lightroom catalog " + huge +
            ", nor what came after them in their tables, so some details of its photos are missing.",
        "Orrerium left out some of what the Lightroom catalog " + lengthy +
            " says about 1 photo: a photo brings in at most 500 keywords and 500 collections with 64 KB of names in "
            "all, no text longer than 1 KB and no XMP packet larger than 2 MB."};
    EXPECT_EQ(s.notes, said);
    EXPECT_EQ(p.text("SELECT note FROM lr_catalogs WHERE catalog_path='" + huge + "'"), said[0]);
    EXPECT_EQ(p.text("SELECT note FROM lr_catalogs WHERE catalog_path='" + lengthy + "'"), said[1]);
}

// The harvest's rows pass through the library catalog's write-ahead log; once they are in the
// catalog the log file does not keep their size on the disk (SQLite keeps a log at the largest
// size it reached while any connection is open), and a later write is stored as usual.
TEST(LightroomScan, TheLibrarysLogFileIsCutBackOnceTheHarvestIsWritten) {
    Plan p;
    std::string sql =
        "CREATE TABLE Adobe_AdditionalMetadata(id_local INTEGER PRIMARY KEY, image INTEGER, xmp NOT NULL DEFAULT '');";
    for (int64_t id = 1; id <= 300; ++id) {
        const std::string name = fmt::format("IMG_{:04}.JPG", id);
        sql += photo(id, name, kTaken);
        sql += fmt::format("INSERT INTO Adobe_AdditionalMetadata(image, xmp) VALUES ({}, '{}');", id,
                           lrcat_fixtures::lightroom_xmp(id, kTaken));
        p.add_file("2019/Trip", name, kTaken);
    }
    make_catalog(p.src / "Lightroom" / "Trip.lrcat", sql);
    const fs::path log = catalog::catalog_path(p.tmp.path() / "library").string() + "-wal";
    ASSERT_EQ(p.text("PRAGMA journal_mode"), "wal");

    const auto s = p.scan();
    EXPECT_EQ(s.images, 300);
    EXPECT_EQ(s.matched, 300);
    EXPECT_GT(p.number("SELECT SUM(length(xmp)) FROM lr_harvest"), 1'000'000);
    EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0) << fs::file_size(log) << " bytes left in the log";
    ASSERT_TRUE(p.conn.exec("UPDATE lr_catalogs SET note = 'read again'"));
    EXPECT_EQ(p.text("SELECT note FROM lr_catalogs"), "read again");
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM lr_harvest WHERE plan_file_id IS NOT NULL"), 300);
}

// A whole scan of a source holding a catalog beside its photos.
struct ScanSource {
    testing_support::TempHome home;
    testing_support::JobLibrary lib;
    fs::path library = lib.dir / "library";

    int64_t add_plan(const std::string& kind, const fs::path& path) {
        const Json source = {{"entry_id", 7}, {"entry_kind", kind}, {"path", path.string()}};
        auto conn = lib.catalog();
        auto st = conn.prepare("INSERT INTO dup_plans(kind, rule, source_json) VALUES ('import','import',?1)");
        st->bind(1, source.dump());
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }
    jobs::JobOutcome scan(int64_t plan) {
        auto conn = lib.catalog();
        const auto s = lib.state.settings_copy();
        const Json params{{"mode", "scan"}, {"plan_id", plan}};
        core::SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
        core::SharedFlag pause = std::make_shared<std::atomic<bool>>(false);
        importplan::ScanInputs in{conn, library, s, params, stop, pause, nullptr, uint64_t{1}, {}};
        return importplan::run_import_scan(in);
    }
};

void camera_jpeg(const fs::path& p, const std::string& taken) {
    fs::create_directories(p.parent_path());
    meta_fixtures::exif_jpeg(p, [&](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, taken);
        meta_fixtures::add(ed, "Exif.Image.Model", Exiv2::asciiString, "Test " + taken);
    });
}

TEST(LightroomScan, AFolderAndAZipHoldingACatalogAreScannedIntoAPlanWithTheirLightroomDetails) {
    ScanSource t;
    const fs::path folder = t.lib.dir / "export";
    camera_jpeg(folder / "2019/Trip/a.jpg", "2019:05:04 10:20:30");
    camera_jpeg(folder / "2019/Trip/b.jpg", "2019:05:04 11:00:00");
    // A picture that says nothing of when it was taken: its modified time, years later, is no
    // capture time.
    meta_fixtures::write_jpeg(folder / "2019/Trip/c.jpg");
    meta_fixtures::set_mtime(folder / "2019/Trip/c.jpg", 1700000000);
    make_catalog(folder / "Main.lrcat", photo(1, "a.jpg", "2019-05-04T10:20:30", "4") +
                                            photo(2, "b.jpg", "2018-01-01 00:00:00", "2") +
                                            photo(3, "c.jpg", "2019-05-04 12:00:00", "5"));
    const std::string catalog_bytes = lrcat_fixtures::slurp(folder / "Main.lrcat");

    const int64_t plan = t.add_plan("folder", folder);
    const auto done = t.scan(plan);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error;
    const auto preflight = Json::parse(t.lib.text(fmt::format("SELECT preflight_json FROM dup_plans WHERE id={}", plan)));
    ASSERT_TRUE(preflight.contains("lightroom")) << preflight.dump();
    EXPECT_EQ(preflight["lightroom"]["catalogs"], 1);
    EXPECT_EQ(preflight["lightroom"]["images"], 3);
    EXPECT_EQ(preflight["lightroom"]["matched"], 2);
    EXPECT_EQ(t.lib.text(fmt::format("SELECT group_concat(f.name, ' ') FROM (SELECT f.name FROM lr_harvest h JOIN "
                                     "dup_plan_files f ON f.id=h.plan_file_id WHERE h.plan_id={} ORDER BY f.name) f",
                                     plan)),
              "a.jpg c.jpg");
    EXPECT_EQ(lrcat_fixtures::slurp(folder / "Main.lrcat"), catalog_bytes);

    const fs::path zip = t.lib.dir / "export.zip";
    meta_fixtures::write_zip(zip, {{"Lr/Main.lrcat", catalog_bytes},
                                   {"Trip/a.jpg", lrcat_fixtures::slurp(folder / "2019/Trip/a.jpg")},
                                   {"Trip/b.jpg", lrcat_fixtures::slurp(folder / "2019/Trip/b.jpg")}});
    const int64_t zplan = t.add_plan("archive", zip);
    const auto zdone = t.scan(zplan);
    ASSERT_EQ(zdone.kind, jobs::JobOutcome::Kind::Done) << zdone.error;
    EXPECT_EQ(t.lib.text(fmt::format("SELECT catalog_path||'|'||images_seen||'|'||images_matched FROM lr_catalogs "
                                     "WHERE plan_id={}",
                                     zplan)),
              zip.string() + "!Lr/Main.lrcat|3|1");
    EXPECT_EQ(t.lib.text(fmt::format("SELECT f.name FROM lr_harvest h JOIN dup_plan_files f ON f.id=h.plan_file_id "
                                     "WHERE h.plan_id={}",
                                     zplan)),
              "Trip/a.jpg");
}

// A scan cut short once its Lightroom step had matched the plan's files (before the plan moved
// on) walks again from its last decided file, whose plan row it writes anew under another id:
// every image matched to a row the resumed scan took away is matched again, to the row that
// stands for its file now, so its details still reach the photo.
TEST(LightroomScan, AResumedScanMatchesAgainTheImagesOfTheRowsItWroteAnew) {
    ScanSource t;
    const fs::path folder = t.lib.dir / "export";
    camera_jpeg(folder / "2019/Trip/a.jpg", "2019:05:04 10:20:30");
    camera_jpeg(folder / "2019/Trip/b.jpg", "2019:05:04 11:00:00");
    make_catalog(folder / "Main.lrcat",
                 photo(1, "a.jpg", "2019-05-04T10:20:30", "4") + photo(2, "b.jpg", "2019-05-04 11:00:00", "2"));
    const int64_t plan = t.add_plan("folder", folder);
    ASSERT_EQ(t.scan(plan).kind, jobs::JobOutcome::Kind::Done);
    const std::string matches = fmt::format(
        "SELECT group_concat(h.lr_image_id || '=' || COALESCE(f.name, '-'), ' ') FROM (SELECT * FROM lr_harvest WHERE "
        "plan_id={} ORDER BY lr_image_id) h LEFT JOIN dup_plan_files f ON f.id=h.plan_file_id",
        plan);
    ASSERT_EQ(t.lib.text(matches), "1=a.jpg 2=b.jpg");
    const std::string ids = fmt::format("SELECT group_concat(id, ',') FROM dup_plan_files WHERE plan_id={}", plan);
    const std::string ids_before = t.lib.text(ids);

    // The kill came before the plan moved on from its scan.
    t.lib.exec(fmt::format("UPDATE dup_plans SET phase='survey' WHERE id={}", plan));
    ASSERT_EQ(t.scan(plan).kind, jobs::JobOutcome::Kind::Done);
    ASSERT_NE(t.lib.text(ids), ids_before) << "the resumed scan wrote no row anew";
    EXPECT_EQ(t.lib.text(matches), "1=a.jpg 2=b.jpg");
    EXPECT_EQ(t.lib.number(fmt::format("SELECT COUNT(*) FROM lr_harvest WHERE plan_id={} AND plan_file_id NOT IN "
                                       "(SELECT id FROM dup_plan_files)",
                                       plan)),
              0);
}

// A catalog with unsaved changes is read through a private copy in the data home's scratch
// folder. Links stand there at names a copy might take (this process's id, the catalog's name,
// its side files'), leading to a library photo: the copy is made new under a name of its own,
// never through them, and only the copy's own files go afterwards.
TEST(LightroomScan, APrivateCatalogCopyIsNeverWrittenThroughAFileStandingInTheScratchFolder) {
    ScanSource t;
    const fs::path folder = t.lib.dir / "export";
    camera_jpeg(folder / "2019/Trip/a.jpg", "2019:05:04 10:20:30");
    const fs::path live = t.lib.dir / "live.lrcat";
    make_catalog(live, photo(1, "a.jpg", "2019-05-04T10:20:30", "1"));
    {
        auto conn = catalog::Connection::open(live);
        ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
        ASSERT_TRUE(conn->exec("UPDATE Adobe_images SET rating=5 WHERE id_local=1"));
        fs::copy_file(live, folder / "Main.lrcat");
        fs::copy_file(live.string() + "-wal", folder / "Main.lrcat-wal");
    }
    camera_jpeg(t.library / "2019/05/photo.jpg", "2019:05:04 09:00:00");
    const int64_t id = t.lib.photo_row("2019/05/photo.jpg");
    const std::string photo_bytes = lrcat_fixtures::slurp(t.library / "2019/05/photo.jpg");
    const auto scratch = platform::scratch_dir();
    ASSERT_TRUE(scratch) << scratch.error();
    const std::string old_name = fmt::format("qz_lrcat_{}_Main.lrcat", ::getpid());
    std::vector<fs::path> planted;
    for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
        planted.push_back(*scratch / (old_name + suffix));
        fs::create_symlink(t.library / "2019/05/photo.jpg", planted.back());
    }
    t.lib.before_act();

    const auto done = t.scan(t.add_plan("folder", folder));
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error;
    EXPECT_EQ(t.lib.number("SELECT json_extract(facts_json, '$.rating') FROM lr_harvest WHERE lr_image_id=1"), 5) << "read with its unsaved change";
    EXPECT_TRUE(lrcat_fixtures::slurp(t.library / "2019/05/photo.jpg") == photo_bytes) << "the library photo was written through a link";
    for (const auto& p : planted) EXPECT_TRUE(fs::is_symlink(p)) << p << " is not the copy's own and stays";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(*scratch))
        if (std::find(planted.begin(), planted.end(), e.path()) == planted.end()) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
    EXPECT_EQ(t.lib.number(fmt::format("SELECT count(*) FROM photos WHERE id={}", id)), 1);
}

}  // namespace importplan_scan_lightroom_test
