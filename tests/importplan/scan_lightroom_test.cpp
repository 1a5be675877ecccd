// The Lightroom step of an import-plan scan: catalogs read once per plan, their images
// stored as harvest rows and matched to the plan's files by name and capture time (never by
// name alone), notes for catalogs that cannot be read or match nothing, and whole scans of a
// folder and of a ZIP archive that hold a catalog beside their photos.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "importplan/plan_scan.h"
#include "importplan/scan_lightroom.h"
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

TEST(LightroomScan, ImagesMatchFilesByNameAndCaptureTimeNeverByNameAlone) {
    Plan p;
    // Folder 2 of the fixture is "C:\Photos\" + "2019/Trip/"; folder 3 is elsewhere.
    make_catalog(p.src / "Lr" / "Main.lrcat",
                 "INSERT INTO AgLibraryFolder VALUES (3, 'Other/', 1);" + photo(1, "IMG_0001.JPG", "2019-05-04T10:20:30.5") +
                     photo(2, "IMG_0002.jpg", "2019-05-04T10:20:30") + photo(3, "IMG_0003.JPG", "2020-01-01 00:00:00") +
                     photo(4, "IMG_0004.JPG", "no time at all", "3") + photo(5, "img_0005.jpg", "2019-05-04 10:20:30") +
                     photo(6, "IMG_0006.JPG", "2019-05-04 10:20:30") +
                     "UPDATE AgLibraryFile SET folder=3 WHERE id_local=1006;"
                     // Facts that alone are not worth a row: a camera.
                     "CREATE TABLE AgHarvestedExifMetadata(image, cameraModelRef);"
                     "CREATE TABLE AgInternedExifCameraModel(id_local, value);" +
                     std::string("INSERT INTO AgLibraryFile(id_local, idx_filename, folder) VALUES (1007, 'c.jpg', 2);"
                                 "INSERT INTO Adobe_images(id_local, rootFile) VALUES (7, 1007);"
                                 "INSERT INTO AgInternedExifCameraModel VALUES (1, 'X');"
                                 "INSERT INTO AgHarvestedExifMetadata VALUES (7, 1);"));
    // Two files of one name and moment: the one in the catalog's folder.
    const int64_t trip = p.add_file("2019/Trip", "IMG_0001.JPG", kTaken);
    p.add_file("2020/Home", "IMG_0001.JPG", kTaken);
    // One file of that name: taken whatever its folder, and whatever the letter case.
    const int64_t two = p.add_file("elsewhere", "img_0002.JPG", kTaken);
    // The same name taken at another moment: a different photo.
    p.add_file("2019/Trip", "IMG_0003.JPG", kTaken);
    // The catalog knows no capture time: a name is not enough.
    p.add_file("2019/Trip", "IMG_0004.JPG", kTaken);
    // The file's capture time is unknown.
    p.add_file("2019/Trip", "IMG_0005.JPG", "");
    // Two of that name and moment, neither in the catalog's folder ("other").
    p.add_file("a/Trip", "IMG_0006.JPG", kTaken);
    p.add_file("b/Home", "IMG_0006.JPG", kTaken);

    const auto s = p.scan();
    EXPECT_EQ(s.catalogs, 1);
    EXPECT_EQ(s.images, 6);  // image 7 (only a camera) is not harvested
    EXPECT_EQ(s.matched, 2);
    EXPECT_EQ(p.match_of(1), trip);
    EXPECT_EQ(p.match_of(2), two);
    for (int64_t unmatched : {3, 4, 5, 6}) EXPECT_EQ(p.match_of(unmatched), std::nullopt) << unmatched;
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM lr_harvest WHERE lr_image_id=7"), 0);
    EXPECT_EQ(p.text("SELECT catalog_version||'|'||images_seen||'|'||images_matched||'|'||note FROM lr_catalogs"),
              "0300025|7|2|");
    EXPECT_EQ(p.text("SELECT path_key||'|'||tail_key||'|'||name_key FROM lr_harvest WHERE lr_image_id=1"),
              "c:/photos/2019/trip/img_0001.jpg|trip/img_0001.jpg|img_0001.jpg");
    const auto facts = Json::parse(p.text("SELECT facts_json FROM lr_harvest WHERE lr_image_id=1"));
    EXPECT_EQ(facts["catalog_path"], (p.src / "Lr" / "Main.lrcat").string());
    EXPECT_EQ(facts["capture_time"], "2019-05-04 10:20:30");
    EXPECT_TRUE(s.notes.empty()) << s.notes[0];

    // Scanned again: the catalog is not read again, and a file found since is matched.
    p.captures["2019/Trip/IMG_0005.JPG"] = kTaken;
    const auto again = p.scan();
    EXPECT_EQ(again.catalogs, 1);
    EXPECT_EQ(again.images, 0);
    EXPECT_EQ(again.matched, 1);
    EXPECT_EQ(p.number("SELECT COUNT(*) FROM lr_harvest"), 6);
    EXPECT_EQ(p.number("SELECT images_matched FROM lr_catalogs"), 3);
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
    make_catalog(folder / "Main.lrcat",
                 photo(1, "a.jpg", "2019-05-04T10:20:30", "4") + photo(2, "b.jpg", "2018-01-01 00:00:00", "2"));
    const std::string catalog_bytes = lrcat_fixtures::slurp(folder / "Main.lrcat");

    const int64_t plan = t.add_plan("folder", folder);
    const auto done = t.scan(plan);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error;
    const auto preflight = Json::parse(t.lib.text(fmt::format("SELECT preflight_json FROM dup_plans WHERE id={}", plan)));
    ASSERT_TRUE(preflight.contains("lightroom")) << preflight.dump();
    EXPECT_EQ(preflight["lightroom"]["catalogs"], 1);
    EXPECT_EQ(preflight["lightroom"]["images"], 2);
    EXPECT_EQ(preflight["lightroom"]["matched"], 1);
    EXPECT_EQ(t.lib.text(fmt::format("SELECT f.name FROM lr_harvest h JOIN dup_plan_files f ON f.id=h.plan_file_id "
                                     "WHERE h.plan_id={}",
                                     plan)),
              "a.jpg");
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
              zip.string() + "!Lr/Main.lrcat|2|1");
    EXPECT_EQ(t.lib.text(fmt::format("SELECT f.name FROM lr_harvest h JOIN dup_plan_files f ON f.id=h.plan_file_id "
                                     "WHERE h.plan_id={}",
                                     zplan)),
              "Trip/a.jpg");
}

}  // namespace importplan_scan_lightroom_test
