// The photos row: where a file is filed, the columns written, what happens when the catalog
// refuses the row, the first analysis that follows, and the two look-ups beside it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fresh_catalog.h"
#include "../support/temp_dir.h"
#include "importer/recorded_placement.h"
#include "catalog/catalog.h"
#include "core/paths.h"
#include "importer/first_analysis.h"
#include "imaging/pictures.h"
#include "importer/photo_row.h"
#include "library/thumbnails.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "metadata/file_meta.h"
#include "support/killed_at_record.h"
#include "support/file_fixtures.h"
#include "support/library_consistency.h"
#include "support/meta_fixtures.h"
#include "support/place_substitutes.h"

namespace importer_photo_row_test {

namespace fs = std::filesystem;
using meta_fixtures::write_file;

class PhotoRow : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection c;
    fs::path lib;
    settings::Settings s;

    // The run killed at its record and the next launch's repair, with the fixture's
    // connection let go for the child and opened again after.
    move_intent::Recovery killed_at_the_record_then_repaired(const std::function<void(catalog::Connection&)>& act) {
        c = catalog::Connection{};
        const auto recovered = testing_support::killed_at_the_record_then_repaired(lib, s, act);
        if (auto reopened = catalog::open_catalog(lib)) c = std::move(*reopened);
        return recovered;
    }
    void SetUp() override {
        lib = dir / "lib";
        s.library_root = lib.string();
        s.library_layout = "yyyy_mm_dd";
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    importer::InsertPhoto request(const std::string& name, const std::string& taken_at) {
        write_file(dir / ("staged-" + name), "bytes of " + name);
        importer::InsertPhoto r;
        r.library_root = lib;
        r.settings = s;
        r.file = dir / ("staged-" + name);
        r.hash = std::string(64, 'a');
        r.size = 9;
        r.original_name = name;
        r.source_path = "/card/" + name;
        r.meta.taken_at = taken_at;
        r.meta.year = std::stoi(taken_at.substr(0, 4));
        r.meta.month = std::stoi(taken_at.substr(5, 2));
        return r;
    }
    // A request for `name` staged at `staged`, its size and hash those of the bytes written there.
    importer::InsertPhoto staged_request(const std::string& name, const fs::path& staged) {
        auto r = request(name, "2024-08-09 10:00:00");
        r.file = staged;
        write_file(r.file, "bytes of " + name);
        r.size = core::file_size_or_zero(r.file);
        const auto digest = library::hash_file(r.file);
        EXPECT_TRUE(digest);
        if (digest) r.hash = library::hash_hex(*digest);
        return r;
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        return v && *v ? **v : "<null>";
    }
};

// A file placed for a date to be written into it that does not hold the bytes the request names
// (another length, other bytes) is not filed: no row records a length or content the disk does
// not hold, the file goes back where it came from, and the sentence says why.
TEST_F(PhotoRow, AFileThatFailsItsProofBeforeTheDateIsWrittenIsNotFiled) {
    struct Case {
        std::string name;
        std::function<void(importer::InsertPhoto&)> mismatch;
    };
    const std::vector<Case> cases{
        {"another length", [](importer::InsertPhoto& r) { r.size += 7; }},
        {"other bytes of the same length", [](importer::InsertPhoto& r) { r.hash = std::string(64, 'b'); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = request("IMG_3.jpg", "2019-07-14 16:05:31");
        meta_fixtures::write_jpeg(r.file);
        const std::string staged = file_fixtures::read(r.file);
        r.size = staged.size();
        r.hash = library::hash_hex(*library::hash_file(r.file));
        r.meta.date_from_export_sidecar = true;
        k.mismatch(r);
        auto id = importer::insert_photo(c, r);
        ASSERT_FALSE(id) << "filed as photo " << *id << " with the row " << q("SELECT size FROM photos");
        EXPECT_NE(id.error().find("not the one read for it"), std::string::npos) << id.error();
        EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(file_fixtures::read(r.file), staged);
        EXPECT_EQ(testing_support::library_discrepancies(lib, s), std::vector<std::string>{});
    }
}

TEST_F(PhotoRow, ADateAndPlaceFromAnExportSideFileAreWrittenIntoTheLibraryCopy) {
    auto r = request("IMG_2.jpg", "2019-07-14 16:05:31");
    meta_fixtures::write_jpeg(r.file);
    const auto imported_size = static_cast<int64_t>(fs::file_size(r.file));
    r.size = static_cast<uint64_t>(imported_size);
    // The request names the bytes staged, as Go's does: the placed file is proven by them before
    // the date is written into it.
    r.hash = library::hash_hex(*library::hash_file(r.file));
    r.meta.date_from_export_sidecar = true;
    r.meta.location_from_export_sidecar = true;
    r.meta.gps_lat = -33.8568;
    r.meta.gps_lon = 151.2153;
    auto id = importer::insert_photo(c, r);
    ASSERT_TRUE(id) << id.error();
    const fs::path placed = lib / q("SELECT rel_path FROM photos");
    const auto read = metadata::read_metadata(placed, placed);
    EXPECT_EQ(read.taken_at, "2019-07-14 16:05:31");
    ASSERT_TRUE(read.gps_lat && read.gps_lon);
    EXPECT_NEAR(*read.gps_lat, -33.8568, 1e-4);
    EXPECT_NEAR(*read.gps_lon, 151.2153, 1e-4);
    // The row keeps the identity of the bytes imported; its size and content, and the artifact,
    // say what lies on disk.
    EXPECT_EQ(q("SELECT hash || '|' || size || '|' || content_hash FROM photos"),
              r.hash + "|" + std::to_string(fs::file_size(placed)) + "|" +
                  platform::blake3_file(placed).value());
    EXPECT_EQ(q("SELECT bytes FROM artifacts WHERE tier='original_copy'"), std::to_string(fs::file_size(placed)));
    EXPECT_NE(static_cast<int64_t>(fs::file_size(placed)), imported_size);
}

// The library folder deleted while an import holds its catalog open: the file is not placed,
// and no folder is made where the library was.
TEST_F(PhotoRow, ALibraryFolderThatIsGoneIsNeverMadeAgainToPlaceAFile) {
    auto r = request("IMG_3.jpg", "2024-03-07 10:00:00");
    fs::remove_all(lib);
    auto id = importer::insert_photo(c, r);
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().find("The library folder " + lib.string() + " is not there any more"), std::string::npos)
        << id.error();
    EXPECT_FALSE(fs::exists(lib));
    EXPECT_TRUE(fs::exists(r.file));
}

// A RAW vault chosen on a drive that is then unplugged leaves an empty mount point where the
// drive was: the RAW is never filed into a vault made anew there, on the system disk.
TEST_F(PhotoRow, ARawVaultWhoseDriveIsGoneIsNeverMadeAgainToFileARaw) {
    const fs::path drive = dir / "media/Drive";
    s.raw_vault_enabled = true;
    s.raw_vault_dir = (drive / "RAW").string();
    fs::create_directories(*s.raw_vault_dir);  // chosen while the drive was there
    fs::remove_all(*s.raw_vault_dir);
    auto r = request("IMG_6.CR3", "2024-08-09 10:00:00");
    r.settings = s;
    auto id = importer::insert_photo(c, r);
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().find("Your library's RAW vault " + (drive / "RAW").string() + " is not there"),
              std::string::npos)
        << id.error();
    EXPECT_FALSE(fs::exists(drive / "RAW"));
    EXPECT_TRUE(fs::exists(r.file));
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A link swapped in at a new photo's dated folder between its making and the placing (the
// folder taken away, or renamed away, and a link to another folder put at its name) never leads
// the photo into the folder it points at, in the library or below a folder the settings set
// outside it; nor is a photo placed in the folder renamed away given a row naming the path, which
// now leads elsewhere: it is taken back, not filed, and stays where it was.
TEST_F(PhotoRow, ALinkSwappedInAtTheDatedFolderAfterItIsMadeNeverLeadsThePhotoElsewhere) {
    struct Case {
        const char* kind;
        const char* name;
        bool video;
        const char* dated;  // below the folder the kind files into
    };
    const Case cases[] = {
        {"library", "IMG_7.jpg", false, "lib/Photographs/Originals/2024/08/09"},
        {"video folder", "clip.mp4", true, "out/Videos/2024/08/09"},
        {"RAW vault", "IMG_8.CR3", false, "out/RAW/2024/08/09"},
    };
    for (const auto& tc : cases) {
        for (const bool renamed : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, the folder {}", tc.kind, renamed ? "renamed away" : "taken away"));
            settings::Settings here = s;
            here.video_folder_dir = (dir / "out/Videos").string();
            here.raw_vault_enabled = true;
            here.raw_vault_dir = (dir / "out/RAW").string();
            fs::create_directories(dir / "out/Videos");
            fs::create_directories(dir / "out/RAW");
            const fs::path elsewhere = dir / fmt::format("elsewhere-{}-{}", tc.name, renamed);
            fs::create_directories(elsewhere);
            const fs::path dated = dir / tc.dated;
            const fs::path aside = dated.parent_path() / fmt::format("aside-{}", renamed);

            auto r = request(tc.name, "2024-08-09 10:00:00");
            r.settings = here;
            r.is_video = tc.video;
            bool swapped = false;
            importer::observe_placing_folder([&](const fs::path& folder) {
                if (folder.lexically_normal() != dated.lexically_normal()) return;
                std::error_code ec;
                if (renamed) fs::rename(dated, aside, ec);
                else fs::remove(dated, ec);
                if (!ec) fs::create_directory_symlink(elsewhere, dated, ec);
                swapped = !ec;
            });
            auto id = importer::insert_photo(c, r);
            importer::observe_placing_folder(nullptr);
            ASSERT_TRUE(swapped);

            EXPECT_FALSE(fs::exists(elsewhere / tc.name)) << "the photo followed the link";
            EXPECT_FALSE(id) << "filed through a folder no longer at its path";
            EXPECT_TRUE(fs::exists(r.file));
            if (renamed) {
                EXPECT_NE(id.error().find("Orrerium took the file back"), std::string::npos) << id.error();
                EXPECT_TRUE(fs::is_empty(aside)) << "the photo stayed in the folder renamed away";
                fs::remove(aside);
            }
            fs::remove(dated);
            EXPECT_TRUE(testing_support::library_is_consistent(lib, here));
        }
    }
}

// The whole library moved aside while a photo was placed (deleted to the Trash while Go ran, and
// put back from it), its staged copy inside it going along: the file cannot be taken back to where
// it came from, and stays in the folder held. It keeps its row by its path, which leads to it once
// the library is back; no file is left in the library that nothing names.
TEST_F(PhotoRow, APhotoPlacedWhileTheWholeLibraryWasAsideKeepsItsRowOnceTheLibraryIsBack) {
    fs::create_directories(lib / ".orrerium" / "staged-here");
    auto r = staged_request("IMG_9.jpg", lib / ".orrerium" / "staged-here" / "IMG_9.jpg");
    const fs::path aside = dir / "library-aside";
    bool moved = false;
    importer::observe_placements([&](const fs::path&) {
        std::error_code ec;
        if (!moved) fs::rename(lib, aside, ec);
        moved = !ec;
    });
    auto id = importer::insert_photo(c, r);
    importer::observe_placements(nullptr);
    ASSERT_TRUE(moved);
    fs::rename(aside, lib);
    ASSERT_TRUE(id) << id.error();
    const std::string rel = q(fmt::format("SELECT rel_path FROM photos WHERE id={}", *id));
    EXPECT_TRUE(fs::exists(lib / rel)) << rel;
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// The dated folder renamed away while a photo was placed in it, and in that folder the photo
// moved off its name and another file put there: what the import takes back is only the very file
// it placed, known by the identity its record holds. The other file stays where it was put, the
// import's source place gets nothing, and the record stays for the next launch, which hands the
// photo back to the import once it is at its source again.
TEST_F(PhotoRow, AFolderRenamedAwayWithAnotherFileAtThePlacedNameGivesBackNothingButThePhoto) {
    fs::create_directories(lib / ".orrerium" / "staged-here");
    auto r = staged_request("IMG_5.jpg", lib / ".orrerium" / "staged-here" / "IMG_5.jpg");
    const fs::path dated = lib / "Photographs/Originals/2024/08/09";
    const fs::path aside = dated.parent_path() / "09-away";
    const std::string stranger = "a file another program wrote at that name";
    bool swapped = false;
    importer::observe_placements([&](const fs::path& to) {
        if (swapped) return;
        fs::rename(dated, aside);
        fs::rename(aside / to.filename(), aside / "moved-off.jpg");
        write_file(aside / to.filename(), stranger);
        swapped = true;
    });
    auto id = importer::insert_photo(c, r);
    importer::observe_placements(nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(id) << "a row was written for a folder no longer at its path";
    EXPECT_EQ(meta_fixtures::read_file(aside / "IMG_5.jpg"), stranger) << "the other program's file was moved";
    EXPECT_FALSE(fs::exists(r.file)) << "something was taken back to the import's source place";
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");

    // The user puts the photo back at its source and the stranger's folder away; the next
    // launch ends the placement's record with nothing left over.
    fs::rename(aside / "moved-off.jpg", r.file);
    fs::remove_all(aside);
    const auto settled = move_intent::recover(c, file_guard::Roots::of(lib, s), &s);
    EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(meta_fixtures::read_file(r.file), "bytes of IMG_5.jpg");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    fs::remove(r.file);
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

TEST_F(PhotoRow, FiledByItsCaptureDayNeverOverANameAndWithItsColumns) {
    auto r = request("IMG_1.jpg", "2024-03-07 10:00:00");
    r.meta.gps_lat = 51.5;
    r.meta.camera_model = "Pixel 3a";
    auto id = importer::insert_photo(c, r);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(q("SELECT rel_path FROM photos"), "Photographs/Originals/2024/03/07/IMG_1.jpg");
    EXPECT_EQ(q("SELECT rating || '|' || gps_lat || '|' || COALESCE(gps_lon,'null') || '|' || quality_auto_tier || '|' "
                "|| raw_linked || '|' || has_thumb FROM photos"),
              "0|51.5|null|low|0|0");
    EXPECT_FALSE(fs::exists(r.file));

    // Same name, same day: a numbered variant; a day that cannot be read files under day 1.
    auto again = request("IMG_1.jpg", "2024-03-07 11:00:00");
    ASSERT_TRUE(importer::insert_photo(c, again));
    EXPECT_TRUE(fs::exists(lib / "Photographs/Originals/2024/03/07/IMG_1_0001.jpg"));
    auto undated = request("odd.jpg", "2024-03-xx");
    ASSERT_TRUE(importer::insert_photo(c, undated));
    EXPECT_TRUE(fs::exists(lib / "Photographs/Originals/2024/03/01/odd.jpg"));

    // A video goes to the video folder, with its own event reason and no thumbnail row.
    auto video = request("clip.mp4", "2023-12-31 23:59:59");
    video.is_video = true;
    auto vid = importer::insert_photo(c, video);
    ASSERT_TRUE(vid) << vid.error();
    EXPECT_EQ(q("SELECT rel_path FROM photos WHERE id=" + std::to_string(*vid)), "Videos/2023/12/31/clip.mp4");
    EXPECT_EQ(q("SELECT group_concat(tier) FROM artifacts WHERE photo_id=" + std::to_string(*vid)), "original_copy");
    EXPECT_EQ(q("SELECT reason FROM photo_events WHERE photo_id=" + std::to_string(*vid)),
              "imported and filed as a video");
}

TEST_F(PhotoRow, ARowTheCatalogRefusesLeavesNoUntrackedFileInTheLibrary) {
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"));
    auto r = request("IMG_2.jpg", "2024-05-01 08:00:00");
    auto id = importer::insert_photo(c, r);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "catalog insert failed: disk I/O error");
    EXPECT_EQ(meta_fixtures::read_file(r.file), "bytes of IMG_2.jpg");
    EXPECT_FALSE(fs::exists(lib / "Photographs/Originals/2024/05/01/IMG_2.jpg"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_events"), "0");
    EXPECT_EQ(q("SELECT value FROM counters WHERE key='photos_ever_added'"), "0");

    // A unit that cannot be kept at its commit is a failure too, with the same care.
    ASSERT_TRUE(c.exec("DROP TRIGGER refuse"));
    ASSERT_TRUE(c.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p INTEGER REFERENCES "
                       "parent(id) DEFERRABLE INITIALLY DEFERRED); CREATE TRIGGER orphan AFTER INSERT ON photos BEGIN "
                       "INSERT INTO child VALUES (42); END;"));
    auto at_commit = importer::insert_photo(c, r);
    ASSERT_FALSE(at_commit);
    EXPECT_TRUE(at_commit.error().starts_with("catalog insert failed: ")) << at_commit.error();
    EXPECT_EQ(meta_fixtures::read_file(r.file), "bytes of IMG_2.jpg");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM artifacts"), "0");
    ASSERT_TRUE(c.exec("DROP TRIGGER orphan"));

    // A folder that cannot be made: nothing is moved.
    write_file(lib / "Photographs/Originals/2025", "a file where a folder should be");
    auto later = request("IMG_3.jpg", "2025-02-01 08:00:00");
    auto blocked = importer::insert_photo(c, later);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("create 2025/02: ")) << blocked.error();
    EXPECT_TRUE(fs::exists(later.file));
}

TEST_F(PhotoRow, PresentCopiesAndPairPartners) {
    const auto roots = file_guard::Roots::library_only(lib);
    EXPECT_TRUE(std::holds_alternative<importer::NoPresentCopy>(importer::photos_with_hash(c, roots, "nope")));
    // Two photos of the same bytes (a copy imported twice from two sources).
    auto first = staged_request("A.jpg", dir / "staged-A.jpg");
    auto second = staged_request("B.jpg", dir / "staged-B.jpg");
    write_file(first.file, "the same bytes");
    write_file(second.file, "the same bytes");
    first.size = second.size = 14;
    first.hash = second.hash = library::hash_hex(*library::hash_file(first.file));
    const int64_t a = *importer::insert_photo(c, first);
    const int64_t b = *importer::insert_photo(c, second);
    const auto file_of = [&](int64_t id) { return lib / q("SELECT rel_path FROM photos WHERE id=" + std::to_string(id)); };
    fs::remove(file_of(a));
    const auto held = importer::photos_with_hash(c, roots, first.hash);
    ASSERT_TRUE(std::holds_alternative<importer::PresentCopy>(held));
    EXPECT_EQ(std::get<importer::PresentCopy>(held).id, b);
    // Other bytes of the same length at the second photo's place hold none of them: no copy
    // is present, and a file of those bytes is then the library's last one.
    write_file(file_of(b), "other bytes!!!");
    const auto rewritten = importer::photos_with_hash(c, roots, first.hash);
    ASSERT_TRUE(std::holds_alternative<importer::NoPresentCopy>(rewritten));
    EXPECT_TRUE(std::get<importer::NoPresentCopy>(rewritten).rows);

    auto raw = request("IMG_0001.CR2", "2024-06-01 12:00:00");
    raw.meta.subsec_ms = 0;
    const int64_t r = *importer::insert_photo(c, raw);
    metadata::FileMeta jpeg;
    jpeg.taken_at = "2024-06-01 12:00:01";
    jpeg.subsec_ms = 500;
    jpeg.date_from_exif = true;
    EXPECT_TRUE(importer::is_pair_partner(c, r, "img_0001.jpg", jpeg, false));
    EXPECT_FALSE(importer::is_pair_partner(c, r, "img_0001.dng", jpeg, true));
    EXPECT_FALSE(importer::is_pair_partner(c, b, "B.jpeg", jpeg, false));  // two JPEGs
    jpeg.date_from_exif = false;
    EXPECT_FALSE(importer::is_pair_partner(c, r, "img_0001.jpg", jpeg, false));
    EXPECT_FALSE(importer::is_pair_partner(c, 9999, "img_0001.jpg", jpeg, false));
}

TEST_F(PhotoRow, FirstAnalysisWritesWhatPreparationLearned) {
    const auto add = [&](const std::string& name) { return *importer::insert_photo(c, request(name, "2024-01-01 00:00:00")); };
    const auto correction = [&](const std::string& kind) {
        ASSERT_TRUE(c.exec("INSERT INTO sort_corrections(hash, chosen_kind, guessed_kind) VALUES ('" + std::string(64, 'a') +
                           "', '" + kind + "', 'photo')"));
    };
    importer::RoutingTallies tallies;
    importer::StagedFile item;
    item.hash = std::string(64, 'a');

    correction("meme");
    correction("photo");  // the newer choice wins
    const int64_t p = add("P.jpg");
    importer::first_analysis(c, lib, s, p, item, tallies);
    EXPECT_EQ(q("SELECT sort_verdict || '|' || not_a_meme || '|' || meme_routable FROM photos WHERE id=" + std::to_string(p)),
              "photo|1|0");
    EXPECT_EQ(q("SELECT COALESCE(width,'none') FROM photos WHERE id=" + std::to_string(p)), "none");

    correction("ticket");  // not one of the four verdicts: nothing remembered
    auto none = importer::remembered_sort_choice(c, item.hash);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    correction("meme");
    const int64_t raw = add("R.NEF");
    item.width = 300;
    item.height = 200;
    item.text = importer::RecognizedText{"GATE 12", 2, 1, 0.25f, "eng", false};
    importer::first_analysis(c, lib, s, raw, item, tallies);
    EXPECT_EQ(q("SELECT COALESCE(sort_verdict,'none') || '|' || width || 'x' || height FROM photos WHERE id=" +
                std::to_string(raw)),
              "none|300x200");  // a RAW file is never a meme
    EXPECT_EQ(q("SELECT text || '|' || word_count || '|' || engine || '|' || coverage FROM photo_text WHERE photo_id=" +
                std::to_string(raw)),
              "GATE 12|2|tesseract|0.0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_text"), "1");
}

}  // namespace

#include "importer/pair_helpers.h"
#include "importer/prepare.h"

namespace importer_photo_row_test {

TEST_F(PhotoRow, ExactDuplicatesAreArchivedButNeverTheUsersOwnFile) {
    importer::FileTallies t;
    core::Json errors = core::Json::array();
    importer::ImportItem own{dir / "card/IMG_9.CR2", (dir / "card/IMG_9.CR2").string(), "IMG_9.CR2",
                             std::string(64, 'b'), 5, false};
    write_file(own.staged_path, "raw!!");
    importer::archive_exact_duplicate(c, file_guard::Roots::of(lib, s), s, dir / "archive", own, 3, 1, t, errors);
    EXPECT_EQ(t.errors, 1u);
    EXPECT_EQ(t.duplicates, 0u);
    EXPECT_EQ(errors[0]["error"], "refused to move the user's own RAW file into the archive (rule K0) \u2014 nothing was moved");
    EXPECT_TRUE(fs::exists(own.staged_path));
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_events"), "0");

    importer::ImportItem staged{dir / "qz_1.tmp", "/card/IMG_0042.JPG", "IMG_0042.JPG", "0123456789abcdef", 4, false};
    write_file(staged.staged_path, "jpeg");
    write_file(dir / "archive/IMG_0042_01234567.JPG", "taken");
    importer::archive_exact_duplicate(c, file_guard::Roots::of(lib, s), s, dir / "archive", staged, 3, 77, t, errors);
    EXPECT_EQ(t.duplicates, 1u);
    EXPECT_EQ(meta_fixtures::read_file(dir / "archive/IMG_0042_01234567_0001.JPG"), "jpeg");
    EXPECT_EQ(q("SELECT reason FROM photo_events WHERE kind='duplicate'"), "an exact duplicate of photo 77 — archived");
    EXPECT_EQ(q("SELECT archive_path FROM duplicates"), (dir / "archive/IMG_0042_01234567_0001.JPG").string());

    // Counting an own import: a failure removes the staged copy while it holds the bytes staged,
    // never the user's file, and never another file put at the copy's name.
    importer::StagedFile f;
    f.name = "doc.PSD";
    importer::tally_own_import(staged, f, true, Result<int64_t>(5), t, errors);
    EXPECT_EQ(t.imported, 1u);
    EXPECT_EQ(t.photoshop, 1u);
    EXPECT_EQ(t.bytes, 4u);
    write_file(staged.staged_path, "someone else's");
    (void)importer::tally_own_import(staged, f, true, Result<int64_t>(fail("place failed: x")), t, errors);
    EXPECT_EQ(meta_fixtures::read_file(staged.staged_path), "someone else's");
    write_file(staged.staged_path, "again");
    staged.hash = library::hash_hex(*library::hash_file(staged.staged_path));
    auto failed = importer::tally_own_import(staged, f, true, Result<int64_t>(fail("place failed: x")), t, errors);
    EXPECT_FALSE(failed.imported);
    EXPECT_FALSE(fs::exists(staged.staged_path));
    importer::tally_own_import(own, f, true, Result<int64_t>(fail("no")), t, errors);
    EXPECT_TRUE(fs::exists(own.staged_path));
    for (int i = 0; i < 600; ++i) importer::note_file_error(errors, "p", "e");
    EXPECT_EQ(errors.size(), 500u);
}

// An exact duplicate archived at import, the program killed between its duplicates row and the
// end of its record: the two are one step, so the next launch finds the staged copy back where
// it was and no row, never a row naming an archived copy the launch took back (and then
// removed with the run's other staging copies).
TEST_F(PhotoRow, ADuplicateKilledAsItsRowIsWrittenLeavesNoRowNamingAMissingCopy) {
    const fs::path staged_file = lib / ".orrerium/staging/qz_6.tmp";
    write_file(staged_file, "jpeg six");
    const importer::ImportItem staged{staged_file, "/card/IMG_0006.JPG", "IMG_0006.JPG",
                                      library::hash_hex(*library::hash_file(staged_file)), 8, false};
    c = catalog::Connection{};
    const auto recovered = testing_support::killed_at_the_write_then_repaired(
        lib, s, "BEFORE DELETE ON file_intents", [&](catalog::Connection& conn) {
            importer::FileTallies t;
            core::Json errors = core::Json::array();
            importer::archive_exact_duplicate(conn, file_guard::Roots::of(lib, s), s, lib / "Duplicates Archive", staged, 3,
                                              1, t, errors);
        });
    if (auto reopened = catalog::open_catalog(lib)) c = std::move(*reopened);
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_EQ(meta_fixtures::read_file(staged_file), "jpeg six");
    EXPECT_FALSE(fs::exists(lib / ("Duplicates Archive/IMG_0006_" + staged.hash.substr(0, 8) + ".JPG")));
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// An exact duplicate archived onto another drive, the program killed when its copy is proven
// under its staging name and handed to the record: the next launch tells that copy as the
// move's own by what the move recorded and removes it. Nothing is left in the archive that no
// record names, the staged file waits where it was for the import to try again, no duplicates
// row names a file that is not there, and the library is consistent.
TEST_F(PhotoRow, ADuplicateCopiedToAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    file_fixtures::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    s.archive_dir = (other / "Archive").string();
    fs::create_directories(other / "Archive");  // made when the user chose it
    const fs::path staged_file = lib / ".orrerium/staging/qz_7.tmp";
    write_file(staged_file, "jpeg seven");
    const auto digest = library::hash_file(staged_file);
    ASSERT_TRUE(digest);
    const importer::ImportItem staged{staged_file, "/card/IMG_0007.JPG", "IMG_0007.JPG", library::hash_hex(*digest),
                                      10, false};
    const auto recovered = killed_at_the_record_then_repaired([&](catalog::Connection& conn) {
        importer::FileTallies t;
        core::Json errors = core::Json::array();
        importer::archive_exact_duplicate(conn, file_guard::Roots::of(lib, s), s, other / "Archive", staged, 3, 1, t, errors);
    });
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.stuck, 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    std::vector<std::string> in_archive;
    for (const auto& e : fs::directory_iterator(other / "Archive")) in_archive.push_back(e.path().filename().string());
    EXPECT_EQ(in_archive, std::vector<std::string>{});
    EXPECT_EQ(meta_fixtures::read_file(staged_file), "jpeg seven");
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// An exact duplicate copied onto another drive whose row the catalog refuses (a trigger aborts
// the insert): the copy comes back across the drives, to the library's staging folder or to
// one set elsewhere, under a name a record holds before it is created (its return's own, or
// the way in's, whose repair knows it by that name), so that a kill midway leaves nothing the
// next launch cannot tell as its own; nothing is left in the archive or recorded, and the
// library is consistent.
TEST_F(PhotoRow, ADuplicateOnAnotherDriveWhoseRowIsRefusedComesBackUnderARecordedName) {
    file_fixtures::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    s.archive_dir = (other / "Archive").string();
    fs::create_directories(other / "Archive");  // made when the user chose it
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse_the_row BEFORE INSERT ON duplicates BEGIN SELECT RAISE(ABORT, "
                       "'refused by the test'); END"));
    for (const fs::path& staged_file : {lib / ".orrerium/staging/qz_8.tmp", dir / "Staging/qz_8.tmp"}) {
        SCOPED_TRACE(staged_file);
        write_file(staged_file, "jpeg eight");
        const auto digest = library::hash_file(staged_file);
        ASSERT_TRUE(digest);
        const importer::ImportItem staged{staged_file, "/card/IMG_0008.JPG", "IMG_0008.JPG", library::hash_hex(*digest),
                                          10, false};
        // Each copy across the drives, at the moment it is proven under its staging name: whether
        // a recorded move names that staging name (beside either of its places).
        std::vector<std::pair<fs::path, bool>> staged_copies;
        library::observe_staged([&](const fs::path& temp) {
            bool recorded = false;
            if (auto look = catalog::open_catalog(lib)) {
                auto st = look->prepare("SELECT from_path, to_path, token FROM file_intents");
                for (auto row = st->step(); row && *row; row = st->step())
                    for (const int col : {0, 1}) {
                        const fs::path at = fs::path(st->column_text(col)).is_absolute() ? fs::path(st->column_text(col))
                                                                                         : lib / st->column_text(col);
                        if (own_file::staging_path(at, st->column_text(2)) == temp) recorded = true;
                    }
            }
            staged_copies.emplace_back(temp, recorded);
        });
        importer::FileTallies t;
        core::Json errors = core::Json::array();
        importer::archive_exact_duplicate(c, file_guard::Roots::of(lib, s), s, other / "Archive", staged, 3, 1, t, errors);
        library::observe_staged({});

        EXPECT_EQ(t.errors, 1u);
        EXPECT_EQ(t.duplicates, 0u);
        ASSERT_EQ(errors.size(), 1u);
        const std::string sentence = errors[0].value("error", std::string());
        EXPECT_NE(sentence.find("refused by the test"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("could not be moved back"), std::string::npos) << sentence;
        ASSERT_EQ(staged_copies.size(), 2u);  // into the archive, and back
        EXPECT_EQ(staged_copies[1].first.parent_path(), staged_file.parent_path());
        EXPECT_TRUE(staged_copies[1].second) << staged_copies[1].first << " was made under a name no record holds";
        std::vector<std::string> in_archive;
        for (const auto& e : fs::directory_iterator(other / "Archive")) in_archive.push_back(e.path().filename().string());
        EXPECT_EQ(in_archive, std::vector<std::string>{});
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        std::error_code ec;
        fs::remove(staged_file, ec);
    }
    ASSERT_TRUE(c.exec("DROP TRIGGER refuse_the_row"));
}

// A photo filed into a RAW vault on another drive, the program killed when its copy is proven
// under its staging name and handed to the record, with the staged file in the library's own
// staging folder and in one set elsewhere: the next launch tells that copy as the import's own
// by what the import recorded and removes it (never placing it, as no row could follow). The
// vault holds nothing that no record names, no row names a file that is not there, the staged
// file waits where it was for the import to try again, and the library is consistent.
TEST_F(PhotoRow, AFileCopiedToAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    file_fixtures::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    s.raw_vault_enabled = true;
    s.raw_vault_dir = (other / "RAW Vault").string();
    fs::create_directories(*s.raw_vault_dir);  // as the settings make it when it is chosen
    struct Case {
        const char* name;
        fs::path staged;
    };
    for (const Case& k : {Case{"staged in the library", lib / ".orrerium/staging/qz_5.tmp"},
                          Case{"staged in a folder elsewhere", dir / "Staging/qz_5.tmp"}}) {
        SCOPED_TRACE(k.name);
        auto r = staged_request("IMG_5.CR3", k.staged);
        ASSERT_FALSE(HasFailure());
        const auto recovered =
            killed_at_the_record_then_repaired([&](catalog::Connection& conn) { (void)importer::insert_photo(conn, r); });
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.stuck, 0);
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
        for (const auto& e : fs::recursive_directory_iterator(other.path()))
            EXPECT_TRUE(e.is_directory()) << e.path() << " is left in the vault";
        EXPECT_EQ(meta_fixtures::read_file(r.file), "bytes of IMG_5.CR3");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// A photo filed into a RAW vault on another drive whose row the catalog refuses goes back to
// the staging folder it came from (the library's own, or one set elsewhere) by a copy; the
// program killed when that copy is proven under its staging name and handed to the record.
// The next launch tells the copy as the import's own and removes it: nothing under a staging
// name is left in the staging folder or the vault, no move is left unfinished or stuck, and
// the photo's bytes are there once.
TEST_F(PhotoRow, AFileCopiedBackFromAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    file_fixtures::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    s.raw_vault_enabled = true;
    s.raw_vault_dir = (other / "RAW Vault").string();
    fs::create_directories(*s.raw_vault_dir);  // as the settings make it when it is chosen
    struct Case {
        const char* name;
        fs::path staged;
    };
    for (const Case& k : {Case{"staged in the library", lib / ".orrerium/staging/qz_6.tmp"},
                          Case{"staged in a folder elsewhere", dir / "Staging/qz_6.tmp"}}) {
        SCOPED_TRACE(k.name);
        auto r = staged_request("IMG_6.CR3", k.staged);
        ASSERT_FALSE(HasFailure());
        const fs::path staging_folder = r.file.parent_path();
        const auto recovered = killed_at_the_record_then_repaired([&](catalog::Connection& conn) {
            // The copy into the vault goes on; the one back to the staging folder is where it ends.
            library::observe_staged([staging_folder](const fs::path& staged) {
                if (staged.parent_path() == staging_folder) ::_exit(9);
            });
            if (!conn.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'disk I/O "
                           "error'); END"))
                ::_exit(3);
            (void)importer::insert_photo(conn, r);
        });
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        int copies = 0;
        for (const fs::path& where : {staging_folder, other.path()})
            for (const auto& e : fs::recursive_directory_iterator(where)) {
                if (e.is_directory()) continue;
                EXPECT_FALSE(own_file::is_staging_name(e.path().filename().string())) << e.path() << " is left behind";
                if (meta_fixtures::read_file(e.path()) == "bytes of IMG_6.CR3") ++copies;
            }
        EXPECT_EQ(copies, 1);
        // The way in never got its row: its copy in the vault goes back to the staging folder
        // (the way back's unfinished copy gone first), so the import files it again, with its row.
        EXPECT_EQ(meta_fixtures::read_file(r.file), "bytes of IMG_6.CR3");
        EXPECT_FALSE(fs::exists(other / "RAW Vault/2024/08/09/IMG_6.CR3"));
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
        fs::remove(r.file);
    }
}

// The program killed after a photo's file was placed (a rename into the library, or a copy
// into a RAW vault on another drive, its source removed) and before the photo's row was
// written. The next launch puts the file back where it was staged, since no row will ever
// name it where it went, so the import files it again under the same name, with its row; the
// library never holds a file no row names, nor the same bytes twice.
TEST_F(PhotoRow, AFilePlacedAndKilledBeforeItsRowGoesBackForTheImportToFileAgain) {
    file_fixtures::OtherVolumeDir other(dir.path());
    for (const bool across : {false, true}) {
        SCOPED_TRACE(across ? "into a RAW vault on another drive" : "into the library");
        if (across && other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
        s.raw_vault_enabled = across;
        s.raw_vault_dir = across ? (other / "RAW Vault").string() : std::string();
        if (across) fs::create_directories(*s.raw_vault_dir);  // as the settings make it when it is chosen
        const std::string name = across ? "IMG_8.CR3" : "IMG_8.JPG";
        auto r = staged_request(name, lib / ".orrerium/staging" / ("qz_8" + name + ".tmp"));
        ASSERT_FALSE(HasFailure());
        const auto recovered = killed_at_the_record_then_repaired([&](catalog::Connection& conn) {
            library::observe_staged({});  // the copy goes through; the row is where it ends
            const auto die = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); };
            if (sqlite3_create_function(conn.handle(), "die_here", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr) !=
                    SQLITE_OK ||
                !conn.exec("CREATE TEMP TRIGGER die_at_the_row BEFORE INSERT ON photos BEGIN SELECT die_here(); END"))
                ::_exit(3);
            (void)importer::insert_photo(conn, r);
        });
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.stuck, 0);
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE original_name='" + name + "'"), "0");
        EXPECT_EQ(meta_fixtures::read_file(r.file), "bytes of " + name);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

        r.settings = s;
        auto again = importer::insert_photo(c, r);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(fs::path(q(fmt::format("SELECT rel_path FROM photos WHERE id={}", *again))).filename(), name);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// The program killed after the date and place from an export side file were written into the
// placed copy (new bytes under its name) and before the photo's row: the next launch still
// tells the rewritten file as the import's own and puts it back where it was staged, so the
// import files it again with its row; nothing is left stuck or named by no row.
TEST_F(PhotoRow, AFileRewrittenWithItsExportDateAndKilledBeforeItsRowGoesBackForTheImportToFileAgain) {
    auto r = request("IMG_9.jpg", "2019-07-14 16:05:31");
    r.file = lib / ".orrerium/staging/qz_9.tmp";
    fs::create_directories(r.file.parent_path());
    meta_fixtures::write_jpeg(r.file);
    r.size = core::file_size_or_zero(r.file);
    const auto digest = library::hash_file(r.file);
    ASSERT_TRUE(digest);
    r.hash = library::hash_hex(*digest);
    r.meta.date_from_export_sidecar = true;
    r.meta.location_from_export_sidecar = true;
    r.meta.gps_lat = 48.8584;
    r.meta.gps_lon = 2.2945;
    const auto recovered = killed_at_the_record_then_repaired([&](catalog::Connection& conn) {
        library::observe_staged({});
        const auto die = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); };
        if (sqlite3_create_function(conn.handle(), "die_here", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr) !=
                SQLITE_OK ||
            !conn.exec("CREATE TEMP TRIGGER die_at_the_row BEFORE INSERT ON photos BEGIN SELECT die_here(); END"))
            ::_exit(3);
        (void)importer::insert_photo(conn, r);
    });
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_FALSE(fs::exists(lib / "Photographs/Originals/2019/07/14/IMG_9.jpg"));
    // What went back is the photo with its date written in, ready to be filed again.
    ASSERT_TRUE(fs::is_regular_file(r.file));
    EXPECT_EQ(metadata::read_metadata(r.file, r.file).taken_at, "2019-07-14 16:05:31");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

    // Filed again as a resumed Go does: from the staged bytes as they are now, proven afresh.
    r.size = core::file_size_or_zero(r.file);
    r.hash = library::hash_hex(*library::hash_file(r.file));
    auto again = importer::insert_photo(c, r);
    ASSERT_TRUE(again) << again.error();
    const fs::path placed = lib / q(fmt::format("SELECT rel_path FROM photos WHERE id={}", *again));
    EXPECT_EQ(placed.filename(), "IMG_9.jpg");
    // Its date is in the bytes already: the row records them as they lie on disk.
    EXPECT_EQ(q("SELECT COALESCE(content_hash, hash) FROM photos"), platform::blake3_file(placed).value());
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// The program killed between the export date's rewrite of the placed copy and the import's
// record of the new bytes: the moment the rewrite takes the copy's name, or as the import's
// record is about to name the rewritten file. The next launch finishes the rewrite's record
// first and the import's record follows the new bytes, so the rewritten file is still told as
// the import's own and goes back where it was staged: nothing is stuck, no file is left that no
// row names, and the import files it again with its row.
TEST_F(PhotoRow, AKillBetweenTheExportDatesRewriteAndItsRecordLeavesTheFileTheImportsOwn) {
    for (const bool at_rename : {true, false}) {
        SCOPED_TRACE(at_rename ? "killed as the rewrite takes the name" : "killed as the import's record follows it");
        testing_support::TempDir here;
        lib = here / "lib";
        s.library_root = lib.string();
        auto fresh = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(fresh) << fresh.error();
        c = std::move(*fresh);
        own_file::register_temporary_recovery();
        auto r = request("IMG_9.jpg", "2019-07-14 16:05:31");
        r.library_root = lib;
        r.settings = s;
        r.file = lib / ".orrerium/staging/qz_9.tmp";
        fs::create_directories(r.file.parent_path());
        meta_fixtures::write_jpeg(r.file);
        r.size = core::file_size_or_zero(r.file);
        r.hash = library::hash_hex(*library::hash_file(r.file));
        r.meta.date_from_export_sidecar = true;
        r.meta.location_from_export_sidecar = true;
        r.meta.gps_lat = 48.8584;
        r.meta.gps_lon = 2.2945;
        const auto recovered = killed_at_the_record_then_repaired([&](catalog::Connection& conn) {
            library::observe_staged({});
            if (at_rename) {
                own_file::observe_temporary_placed([](const fs::path&) { ::_exit(9); });
            } else {
                const auto die = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); };
                if (sqlite3_create_function(conn.handle(), "die_here", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr) !=
                        SQLITE_OK ||
                    !conn.exec("CREATE TEMP TRIGGER die_at_the_record BEFORE UPDATE OF content_hash ON file_intents "
                               "WHEN OLD.kind='import_photo' BEGIN SELECT die_here(); END"))
                    ::_exit(3);
            }
            (void)importer::insert_photo(conn, r);
        });
        own_file::observe_temporary_placed({});
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");
        EXPECT_FALSE(fs::exists(lib / "Photographs/Originals/2019/07/14/IMG_9.jpg"));
        ASSERT_TRUE(fs::is_regular_file(r.file));
        EXPECT_EQ(metadata::read_metadata(r.file, r.file).taken_at, "2019-07-14 16:05:31");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));

        // Filed again as a resumed Go does: from the staged bytes as they are now, proven afresh.
        r.size = core::file_size_or_zero(r.file);
        r.hash = library::hash_hex(*library::hash_file(r.file));
        auto again = importer::insert_photo(c, r);
        ASSERT_TRUE(again) << again.error();
        const fs::path placed = lib / q(fmt::format("SELECT rel_path FROM photos WHERE id={}", *again));
        EXPECT_EQ(placed.filename(), "IMG_9.jpg");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// A file the user put at the name a photo is filed under, holding the very bytes being placed
// and named by no row, is theirs: it stays byte for byte, and the photo is filed under the next
// free name with its row. The check counts the user's file as one no row names, before the
// import as after it, and finds nothing else.
TEST_F(PhotoRow, AUsersFileOfTheSameBytesAtTheNameStaysAndThePhotoTakesTheNextName) {
    struct Case {
        const char* name;
        const char* users_file;  // where the user's copy of the bytes stands
        const char* filed_as;    // where the photo is filed
        bool rowed_first;        // another photo's row already holds IMG_1.jpg
    };
    const fs::path day = "Photographs/Originals/2024/03/07";
    for (const Case& k : {Case{"at the first name", "IMG_1.jpg", "IMG_1_0001.jpg", false},
                          Case{"at a numbered name", "IMG_1_0001.jpg", "IMG_1_0002.jpg", true}}) {
        SCOPED_TRACE(k.name);
        testing_support::TempDir here;
        lib = here / "lib";
        s.library_root = lib.string();
        auto conn = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
        // A request whose size and hash are those of the bytes it files.
        const auto staged = [&](const std::string& file, const std::string& taken_at, const std::string& bytes) {
            auto r = request("IMG_1.jpg", taken_at);
            r.file = here / file;
            write_file(r.file, bytes);
            r.size = bytes.size();
            r.hash = library::hash_hex(*library::hash_file(r.file));
            return r;
        };
        if (k.rowed_first)
            ASSERT_TRUE(importer::insert_photo(c, staged("staged-first.jpg", "2024-03-07 09:00:00", "other bytes")));
        const auto r = staged("staged-IMG_1.jpg", "2024-03-07 10:00:00", "the user's own bytes");
        write_file(lib / day / k.users_file, "the user's own bytes");
        const auto before = testing_support::library_discrepancies(lib, s);
        ASSERT_EQ(before, std::vector<std::string>{(day / k.users_file).string() + ": no row names this file"});

        auto id = importer::insert_photo(c, r);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(meta_fixtures::read_file(lib / day / k.users_file), "the user's own bytes");
        EXPECT_EQ(q("SELECT rel_path FROM photos WHERE id=" + std::to_string(*id)), (day / k.filed_as).string());
        EXPECT_EQ(meta_fixtures::read_file(lib / day / k.filed_as), "the user's own bytes");
        EXPECT_EQ(testing_support::library_discrepancies(lib, s), before);
    }
}

// A photo whose file was renamed away by hand still holds its name: a newcomer of that name
// is filed under the next free name, never at the name the first photo's row records, so no
// two rows name one file and the first photo is found again where its row says once put back.
TEST_F(PhotoRow, ANameAPhotosRowHoldsWhileItsFileIsAwayIsNeverGivenToANewcomer) {
    const fs::path day = "Photographs/Originals/2024/03/07";
    const auto arriving = [&](const std::string& staged, const std::string& taken_at, const std::string& bytes) {
        auto r = request("IMG_9.jpg", taken_at);
        r.file = dir / staged;
        write_file(r.file, bytes);
        r.size = bytes.size();
        r.hash = library::hash_hex(*library::hash_file(r.file));
        return r;
    };
    auto first_id = importer::insert_photo(c, arriving("staged-first.jpg", "2024-03-07 10:00:00", "the first picture"));
    ASSERT_TRUE(first_id) << first_id.error();
    ASSERT_EQ(q("SELECT rel_path FROM photos WHERE id=" + std::to_string(*first_id)), (day / "IMG_9.jpg").string());
    fs::rename(lib / day / "IMG_9.jpg", lib / day / "renamed by hand IMG_9.jpg");

    auto id = importer::insert_photo(c, arriving("staged-newcomer.jpg", "2024-03-07 11:00:00", "another picture"));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(q("SELECT rel_path FROM photos WHERE id=" + std::to_string(*id)), (day / "IMG_9_0001.jpg").string());
    EXPECT_FALSE(fs::exists(lib / day / "IMG_9.jpg"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE rel_path='" + (day / "IMG_9.jpg").string() + "'"), "1");

    // Put back by hand, the first photo is where its row says, and the library is whole again.
    fs::rename(lib / day / "renamed by hand IMG_9.jpg", lib / day / "IMG_9.jpg");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace

#include "library/filing.h"
#include "queue/stages.h"
#include "settings/settings.h"

namespace importer_photo_row_test {

// A thumbnail made ahead at Go in the library's own thumbnail folder, holding `bytes`.
std::shared_ptr<imaging::ThumbnailDraft> made_ahead(const fs::path& lib, const std::string& hash, const std::string& bytes) {
    const fs::path p = imaging::thumbnail_draft_path(lib / ".orrerium/thumbs", hash);
    write_file(p, bytes);
    return std::make_shared<imaging::ThumbnailDraft>(p, own_file::identity_of(p));
}

// A thumbnail made ahead is placed, or removed when it is not needed, only as the file its maker
// wrote: a file put at the draft's name meanwhile (the same length, other bytes) is not taken for
// the photo's thumbnail, whether the row's writer places it or it is dropped, and stays as it is.
TEST_F(PhotoRow, AFileThatTookADraftThumbnailsNameIsNeitherPlacedNorRemoved) {
    const std::string drawn = "the draft's bytes", theirs = "another's bytes!!";
    ASSERT_EQ(drawn.size(), theirs.size());
    for (const bool placing : {true, false}) {
        SCOPED_TRACE(placing ? "placed by the row's writer" : "dropped");
        const std::string name = placing ? "IMG_7.jpg" : "IMG_8.jpg";
        auto r = staged_request(name, dir / ("staged-" + name));
        auto draft = made_ahead(lib, r.hash, drawn);
        const fs::path at = draft->path();
        fs::remove(at);
        write_file(at, theirs);
        if (placing) {
            r.thumbnail = std::move(draft);
            auto id = importer::insert_photo(c, r);
            ASSERT_TRUE(id) << id.error();
            r.thumbnail.reset();
            EXPECT_EQ(q("SELECT COUNT(*) FROM artifacts WHERE tier='thumb' AND photo_id=" + std::to_string(*id)), "0");
            EXPECT_FALSE(fs::exists(library::bucketed_path(lib / ".orrerium/thumbs", r.hash)));
        } else {
            draft.reset();
        }
        EXPECT_EQ(meta_fixtures::read_file(at), theirs);
        fs::remove(at);  // the test's own file, gone before the check
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

// A RAW filed into the vault takes the thumbnail made ahead along into the vault's own folder;
// a library photo of the same content keeps the thumbnail its row records.
TEST_F(PhotoRow, RawFilesInTheVaultTakeTheirThumbnailAlong) {
    auto jpeg = staged_request("IMG_4.jpg", dir / "staged-4.jpg");
    jpeg.thumbnail = made_ahead(lib, jpeg.hash, "its thumbnail");
    ASSERT_TRUE(importer::insert_photo(c, jpeg));
    const fs::path library_thumb = library::bucketed_path(lib / ".orrerium/thumbs", jpeg.hash);
    ASSERT_EQ(meta_fixtures::read_file(library_thumb), "its thumbnail");

    s.raw_vault_enabled = true;
    const auto done_before = queue::STAGE_COMPLETED[7].load();
    auto r = request("IMG_5.CR3", "2024-08-09 10:00:00");
    write_file(r.file, "bytes of IMG_4.jpg");
    r.hash = jpeg.hash;
    r.thumbnail = made_ahead(lib, r.hash, "the RAW's thumbnail");
    const fs::path made = r.thumbnail->path();
    auto id = importer::insert_photo(c, r);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(q("SELECT rel_path || '|' || has_thumb FROM photos WHERE id=" + std::to_string(*id)),
              "RAW Vault/2024/08/09/IMG_5.CR3|1");
    const fs::path vault_thumb = library::bucketed_path(lib / "RAW Vault/.orrerium/thumbs", r.hash);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(meta_fixtures::read_file(vault_thumb), "the RAW's thumbnail");
    EXPECT_EQ(q("SELECT rel_path FROM artifacts WHERE tier='thumb' AND photo_id=" + std::to_string(*id)),
              library::rel_path_under(lib, vault_thumb));
    EXPECT_EQ(meta_fixtures::read_file(library_thumb), "its thumbnail");
    EXPECT_EQ(queue::STAGE_COMPLETED[7].load(), done_before + 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    // With the vault off a RAW file is filed in the library like any photo.
    s.raw_vault_enabled = false;
    EXPECT_EQ(library::filing_root(lib, s, "x.cr3", false).thumbs, lib / ".orrerium/thumbs");
    EXPECT_EQ(library::filing_root(lib, s, "x.mp4", true).root, lib / "Videos");
}

// Where a photo's thumbnail takes its place, by what already stands at its name: nothing (its
// name), the thumbnail another photo of the same content has on record (the two share it), a
// file holding exactly the thumbnail's bytes (that file is the thumbnail), a file no row records
// or a link (either stays as it is, and the thumbnail takes a name of its own beside it). The
// photo's row records where it went, with its length and hash, and no record is left open.
TEST_F(PhotoRow, AThumbnailTakesItsNameOnlyWhereNothingElseStands) {
    enum class Stands { Nothing, AnotherPhotosThumb, SameBytes, Unrecorded, Link };
    struct Case {
        const char* name;
        Stands stands;
        bool own_name;
    };
    int n = 0;
    for (const Case& k : {Case{"nothing", Stands::Nothing, false},
                          Case{"another photo's recorded thumbnail", Stands::AnotherPhotosThumb, false},
                          Case{"a file of the very bytes", Stands::SameBytes, false},
                          Case{"a file no row records", Stands::Unrecorded, true},
                          Case{"a link to the user's file", Stands::Link, true}}) {
        SCOPED_TRACE(k.name);
        ++n;
        auto r = staged_request(fmt::format("IMG_{}.jpg", n), dir / fmt::format("staged-{}.jpg", n));
        const fs::path standard = library::bucketed_path(lib / ".orrerium/thumbs", r.hash);
        const fs::path users = dir / fmt::format("users-{}.jpg", n);
        std::string before;
        if (k.stands == Stands::AnotherPhotosThumb) {
            // A photo of the same bytes, filed first with the thumbnail on its row.
            auto first = staged_request(fmt::format("IMG_{}_first.jpg", n), dir / fmt::format("first-{}.jpg", n));
            write_file(first.file, "bytes of " + r.original_name);
            first.size = r.size;
            first.hash = r.hash;
            first.thumbnail = made_ahead(lib, r.hash, "the thumbnail");
            ASSERT_TRUE(importer::insert_photo(c, first));
        }
        if (k.stands == Stands::SameBytes) write_file(standard, "the thumbnail");
        if (k.stands == Stands::Unrecorded) write_file(standard, "someone's file");
        if (k.stands == Stands::Link) {
            write_file(users, "the user's picture");
            fs::create_directories(standard.parent_path());
            fs::create_symlink(users, standard);
        }
        before = testing_support::what_stands_at(standard);
        r.thumbnail = made_ahead(lib, r.hash, "the thumbnail");
        const fs::path made = r.thumbnail->path();
        auto id = importer::insert_photo(c, r);
        ASSERT_TRUE(id) << id.error();
        const std::string rel = q(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", *id));
        const fs::path at = lib / rel;
        EXPECT_EQ(at != standard, k.own_name) << rel;
        EXPECT_EQ(at.parent_path(), standard.parent_path());
        EXPECT_EQ(meta_fixtures::read_file(at), "the thumbnail");
        EXPECT_EQ(q(fmt::format("SELECT bytes || '|' || content_hash FROM artifacts WHERE photo_id={} AND tier='thumb'", *id)),
                  fmt::format("{}|{}", fs::file_size(at), library::hash_hex(*library::hash_file(at))));
        EXPECT_EQ(q(fmt::format("SELECT has_thumb FROM photos WHERE id={}", *id)), "1");
        EXPECT_FALSE(fs::exists(made));
        if (k.stands != Stands::Nothing) EXPECT_EQ(testing_support::what_stands_at(standard), before);
        if (k.stands == Stands::Link) EXPECT_EQ(meta_fixtures::read_file(users), "the user's picture");
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        // The file of someone's stays at the content's name, which no row records: the owner
        // takes it away, and the library is what its catalog says.
        if (k.stands == Stands::Unrecorded) fs::remove(standard);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
    }
}

// A RAW filed into a vault on another drive takes its thumbnail along by a copy; the program
// killed when the thumbnail's copy is proven under its staging name. The next launch tells that
// copy as the placing's own by its record and removes it (and puts the photo, whose row never
// came, back where it was staged): nothing under a staging name is left in the vault, and filed
// again the photo takes its thumbnail along.
TEST_F(PhotoRow, AThumbnailCopiedToAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    file_fixtures::OtherVolumeDir other(dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    library::register_thumbnail_recovery();
    s.raw_vault_enabled = true;
    s.raw_vault_dir = (other / "RAW Vault").string();
    fs::create_directories(*s.raw_vault_dir);  // as the settings make it when it is chosen
    auto r = request("IMG_7.CR3", "2024-08-09 10:00:00");
    r.settings = s;
    r.file = lib / ".orrerium/staging/qz_7.tmp";
    write_file(r.file, "bytes of IMG_7.CR3");
    r.size = core::file_size_or_zero(r.file);
    r.hash = library::hash_hex(library::hash_file(r.file).value());
    r.thumbnail = made_ahead(lib, r.hash, "thumbnail");
    const fs::path made = r.thumbnail->path();
    const fs::path vault_thumb = library::bucketed_path(other / "RAW Vault/.orrerium/thumbs", r.hash);

    const auto recovered = killed_at_the_record_then_repaired([&](catalog::Connection& conn) {
        // The photo's copy goes on; the thumbnail's is where it ends.
        library::observe_staged([folder = vault_thumb.parent_path()](const fs::path& staged) {
            if (staged.parent_path() == folder) ::_exit(9);
        });
        (void)importer::insert_photo(conn, r);
    });
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(recovered.reversed, 2) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.stuck, 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(meta_fixtures::read_file(made), "thumbnail");
    EXPECT_EQ(meta_fixtures::read_file(r.file), "bytes of IMG_7.CR3");
    for (const auto& e : fs::recursive_directory_iterator(other.path()))
        EXPECT_TRUE(e.is_directory()) << e.path() << " is left in the vault";

    auto again = importer::insert_photo(c, r);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(meta_fixtures::read_file(vault_thumb), "thumbnail");
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, s));
}

}  // namespace

