// RAW+JPEG pairs: what a JPEG is to its RAW (edits first, then the sensor against the JPEG's
// long edge), and the steps that archive, adopt or group the JPEG, with the refusals that
// keep a RAW from ever being the side that goes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <span>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/derived_rows.h"
#include "support/fresh_catalog.h"
#include "support/picture_files.h"
#include "support/meta_fixtures.h"
#include "support/raw_fixtures.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "pairs/pairs.h"
#include "imaging/derivatives.h"
#include "imaging/pictures.h"
#include "settings/settings.h"
#include "journal/journal.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "support/file_fixtures.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "support/killed_at_record.h"
#include "fullcopy/camera_jpeg.h"
#include "recycle/recycle.h"
#include "support/trash_env.h"
#include "platform/digest.h"

namespace pairs_pairs_test {

namespace fs = std::filesystem;
using Kind = pairs::PairVerdict::Kind;

// The program's own sender of a proven copy to the Trash.
Status send_proven(const file_guard::Proven& proven) { return recycle::send_proven_to_bin({&proven}); }

struct Lib {
    testing_support::TempDir dir;
    fs::path lib = dir / "lib";
    settings::Settings s;
    catalog::Connection c;
    Lib() {
        s.library_root = lib.string();
        auto conn = testing_support::fresh_catalog(lib);
        if (!conn) throw std::runtime_error(conn.error());
        c = std::move(*conn);
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    void exec(const std::string& sql) {
        auto ok = c.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    // A photo whose file lies at old/<name> with the given bytes.
    int64_t photo(const std::string& name, const std::string& bytes, const std::string& hash, bool linked = false) {
        meta_fixtures::write_file(lib / "old" / name, bytes);
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id, "
             "raw_linked, original_abs_path, width, height) VALUES ('" + hash + "', " + std::to_string(bytes.size()) +
             ", '2024-03-07 10:00:00', 2024, 3, 'old/" + name + "', '" + name + "', '/card/" + name + "', 5, " +
             (linked ? "1" : "0") + ", '" + (lib / "old" / name).string() + "', 640, 480)");
        const int64_t id = c.last_insert_rowid();
        testing_support::describe_file(c, id, bytes);
        return id;
    }
};

// A RAW on disk whose EXIF gives its sensor as 1000 x 750.
fs::path sensor_raw(const fs::path& p) {
    fs::create_directories(p.parent_path());
    picture_files::write_file(p, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(64, 48, 90), 64, 48));
    meta_fixtures::set_exif(p, [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, "1000");
        meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, "750");
    });
    return p;
}

TEST(PairClassify, EditsAreDecidedBeforeSizesAndTheLongEdgeDecidesTheRest) {
    testing_support::TempDir dir;
    const fs::path raw_path = sensor_raw(dir / "DSC_1.NEF");
    const fs::path bare_raw = sensor_raw(dir / "bare/DSC_1.NEF");
    const auto raw = [&](const fs::path& p) {
        pairs::PairSide r;
        r.original_name = "DSC_1.NEF";
        r.path = p.string();
        return r;
    };
    const auto jpeg = [](std::optional<int64_t> w, std::optional<int64_t> h, std::optional<std::string> sw = {}) {
        pairs::PairSide j;
        j.original_name = "DSC_1.JPG";
        j.width = w;
        j.height = h;
        j.software = std::move(sw);
        return j;
    };
    // The rule alone: the sensor as the file at the side's path says it.
    const pairs::SensorOf by_path = [](const pairs::PairSide& r) -> Result<pairs::SensorSize> {
        return imaging::exif_pixel_dimensions(r.path);
    };
    // The sidecar beside the side's file, taken as the bytes that file holds now.
    const pairs::SidecarOf beside = [](const pairs::PairSide& r) {
        const auto digest = library::hash_file(r.path);
        if (!digest) return pairs::RawSidecar{};
        return pairs::found_sidecar(r.path, fs::file_size(r.path), library::hash_hex(*digest));
    };
    struct Row {
        const char* label;
        pairs::PairSide a, b;
        Kind kind;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"980 of 1000 is a full-size sibling", raw(bare_raw), jpeg(980, 735), Kind::FullSibling, ""},
        {"portrait JPEG counts its long edge", raw(bare_raw), jpeg(500, 1000), Kind::FullSibling, ""},
        {"979 of 1000 is a smaller preview", raw(bare_raw), jpeg(979, 734), Kind::SmallerPreview, ""},
        {"sides given the other way round", jpeg(400, 300), raw(bare_raw), Kind::SmallerPreview, ""},
        {"two JPEGs are no pair", jpeg(1, 1), jpeg(1, 1), Kind::Unrankable, pairs::kNotAPair},
        {"an editor in the JPEG's Software even at full size", raw(bare_raw), jpeg(1000, 750, "Adobe Lightroom Classic"),
         Kind::Edited, pairs::kEditorNamed},
        {"a camera's own Software is no editor", raw(bare_raw), jpeg(1000, 750, "Ver.1.10"), Kind::FullSibling, ""},
        {"an unreadable RAW has no sensor size", raw(dir / "gone.NEF"), jpeg(1000, 750), Kind::Unrankable,
         pairs::kNoSensorSize},
        {"a JPEG size never read", raw(bare_raw), jpeg(std::nullopt, 750), Kind::Unrankable, pairs::kJpegSizeUnread},
        {"a JPEG size of zero", raw(bare_raw), jpeg(0, 750), Kind::Unrankable, pairs::kJpegSizeUnusable},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const auto v = pairs::classify_pair(r.a, r.b, by_path, beside);
        EXPECT_EQ(static_cast<int>(v.kind), static_cast<int>(r.kind));
        EXPECT_EQ(v.reason, r.reason);
        if (r.kind == Kind::FullSibling || r.kind == Kind::SmallerPreview)
            EXPECT_EQ(v.first_is_raw, r.a.original_name == "DSC_1.NEF");
    }

    // A sidecar beside the RAW: an edit unless the JPEG names a writer that is no editor, and
    // always one when the sidecar's creator tool is an editor.
    meta_fixtures::write_file(dir / "DSC_1.xmp",
                              "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                              "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                              "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:CreatorTool='darktable 4.6'/></rdf:RDF>"
                              "</x:xmpmeta>");
    EXPECT_EQ(pairs::classify_pair(raw(raw_path), jpeg(1000, 750), by_path, beside).reason, pairs::kEditorNamed);
    EXPECT_EQ(pairs::classify_pair(raw(raw_path), jpeg(1000, 750, "Ver.1.10"), by_path, beside).reason, pairs::kEditorNamed);
    meta_fixtures::write_file(dir / "DSC_1.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    EXPECT_EQ(pairs::classify_pair(raw(raw_path), jpeg(1000, 750), by_path, beside).reason, pairs::kSidecarUnexplained);
    EXPECT_EQ(pairs::classify_pair(raw(raw_path), jpeg(1000, 750, "  "), by_path, beside).reason, pairs::kSidecarUnexplained);
    EXPECT_EQ(pairs::classify_pair(raw(raw_path), jpeg(1000, 750, "Ver.1.10"), by_path, beside).kind, Kind::FullSibling);

    // A link at a sidecar's name, or a folder, is no sidecar of the RAW's: nothing is read
    // through it, whatever it leads to (here an editor's sidecar elsewhere).
    fs::remove(dir / "DSC_1.xmp");
    meta_fixtures::write_file(dir / "elsewhere/DSC_9.xmp",
                              "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                              "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                              "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:CreatorTool='darktable 4.6'/></rdf:RDF>"
                              "</x:xmpmeta>");
    fs::create_symlink(dir / "elsewhere/DSC_9.xmp", dir / "DSC_1.xmp");
    fs::create_directories(dir / "DSC_1.NEF.xmp");
    const auto through_link = pairs::classify_pair(raw(raw_path), jpeg(1000, 750), by_path, beside);
    EXPECT_EQ(static_cast<int>(through_link.kind), static_cast<int>(Kind::FullSibling)) << through_link.reason;
}

TEST(PairSteps, ArchivingMovesTheJpegBesideItsRawAndNeverARaw) {
    Lib l;
    const std::string hash = "abcdef12" + std::string(56, '0');
    const int64_t raw = l.photo("DSC_2.NEF", "raw bytes", std::string(64, '1'));
    const int64_t jpeg = l.photo("DSC_2.JPG", "jpeg bytes", hash);
    l.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + std::to_string(jpeg) +
           ", 'thumb', 't.jpg', 1)");
    l.exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id) VALUES "
           "('x', 1, 'x', 'x', 'x', " + std::to_string(jpeg) + ")");

    auto refused = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, raw, jpeg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "DSC_2.NEF is a RAW \u2014 it is never archived automatically (rule K0)");

    auto done = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, jpeg, raw);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, 10);
    const fs::path archived = l.lib / "Duplicates Archive/DSC_2_abcdef12.JPG";
    EXPECT_EQ(meta_fixtures::read_file(archived), "jpeg bytes");
    EXPECT_FALSE(fs::exists(l.lib / "old/DSC_2.JPG"));
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM artifacts"), "0");
    EXPECT_EQ(l.q("SELECT (matched_photo_id = " + std::to_string(raw) + ") || '|' || batch_id || '|' || "
                  "(archive_path = '" + archived.string() + "') || '|' || size FROM duplicates WHERE hash='" +
                  library::hash_hex(*library::hash_file(archived)) + "'"),
              "1|5|1|10");
    EXPECT_EQ(l.q("SELECT COALESCE(matched_photo_id, 'null') FROM duplicates WHERE hash='x'"), "null");
    EXPECT_EQ(l.q("SELECT reason FROM photo_events WHERE kind='moved'"), pairs::kArchivedBesideRaw);
    EXPECT_EQ(l.q("SELECT value FROM counters WHERE key='duplicates_ever_removed'"), "1");

    // A JPEG whose file is gone is refused and keeps its row.
    const int64_t lost = l.photo("DSC_3.JPG", "x", std::string(64, '3'));
    fs::remove(l.lib / "old/DSC_3.JPG");
    auto gone = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, lost, raw);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().rfind("DSC_3.JPG is not on disk at ", 0), 0u) << gone.error();
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(lost)), "1");
}

// A duplicates archive the user set on a drive of its own, that drive unplugged since: its path
// leads onto the system disk (an empty mount point, or nothing at all). The JPEG is not filed
// there and the folder is not made again; the JPEG stays with its rows, and the step says why.
TEST(PairSteps, AnArchiveFolderWhoseDriveIsGoneIsNeverMadeAgainAndTheJpegStays) {
    const struct {
        const char* name;
        bool mount_point_left;
    } cases[] = {{"an empty mount point", true}, {"no mount point at all", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lib l;
        const fs::path drive = l.dir / "media/Drive";
        const fs::path archive = drive / "Archive";
        fs::create_directories(archive);  // made when the user chose it
        l.s.archive_dir = archive.string();
        const int64_t raw = l.photo("DSC_4.NEF", "raw bytes", std::string(64, '1'));
        const int64_t jpeg = l.photo("DSC_4.JPG", "jpeg bytes", "44" + std::string(62, '4'));
        testing_support::record_files_as_they_are(l.lib, l.s);
        fs::remove_all(c.mount_point_left ? archive : drive);

        auto refused = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, jpeg, raw);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Your library's duplicates archive " + archive.string() +
                                       " is not there (its drive may not be connected, or the folder was moved or "
                                       "deleted), so nothing was put in it and it was not made again. Connect its "
                                       "drive, or choose another folder for it in Settings.");
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_EQ(fs::exists(drive), c.mount_point_left);
        EXPECT_EQ(meta_fixtures::read_file(l.lib / "old/DSC_4.JPG"), "jpeg bytes");
        EXPECT_EQ(l.q("SELECT rel_path FROM photos WHERE id=" + std::to_string(jpeg)), "old/DSC_4.JPG");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM duplicates"), "0");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

// A duplicates archive set outside the library whose folder was swapped for a link: one into
// the library's own dated folder is not the archive, so the JPEG is never filed there under a
// name no photo's row knows; one into another folder of the user's is theirs, and the JPEG goes
// where it leads.
TEST(PairSteps, AnArchiveFolderSwappedForALinkIntoTheLibraryIsNeverFiledInto) {
    const struct {
        const char* name;
        bool into_library;
    } cases[] = {{"a link into the library's folder", true}, {"a link into a folder of the user's", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lib l;
        const fs::path archive = l.dir / "usb/Archive";
        fs::create_directories(archive);  // made when the user chose it
        l.s.archive_dir = archive.string();
        const int64_t raw = l.photo("DSC_5.NEF", "raw bytes", std::string(64, '1'));
        const int64_t jpeg = l.photo("DSC_5.JPG", "jpeg bytes", "55" + std::string(62, '5'));
        testing_support::record_files_as_they_are(l.lib, l.s);
        const fs::path leads_to = c.into_library ? l.lib / "old" : l.dir / "elsewhere";
        fs::create_directories(leads_to);
        fs::remove(archive);
        fs::create_directory_symlink(leads_to, archive);

        auto archived = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, jpeg, raw);
        if (!c.into_library) {
            ASSERT_TRUE(archived) << archived.error();
            EXPECT_EQ(meta_fixtures::read_file(leads_to / "DSC_5_55555555.JPG"), "jpeg bytes");
            EXPECT_EQ(l.q("SELECT archive_path FROM duplicates"), (archive / "DSC_5_55555555.JPG").string());
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
            continue;
        }
        ASSERT_FALSE(archived);
        EXPECT_EQ(archived.error(), "Your library's duplicates archive " + archive.string() +
                                        " now leads into your Orrerium library (a link may stand at its place), so "
                                        "nothing was put in it. Choose the folder again in Settings.");
        EXPECT_FALSE(fs::exists(l.lib / "old/DSC_5_55555555.JPG"));
        EXPECT_EQ(meta_fixtures::read_file(l.lib / "old/DSC_5.JPG"), "jpeg bytes");
        EXPECT_EQ(l.q("SELECT rel_path FROM photos WHERE id=" + std::to_string(jpeg)), "old/DSC_5.JPG");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM duplicates"), "0");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

TEST(PairSteps, AnArchiveWhosePhotoRowStaysPutsTheFileBackAndLeavesNoDuplicateRow) {
    Lib l;
    const int64_t raw = l.photo("DSC_9.NEF", "raw bytes", std::string(64, '1'));
    const int64_t jpeg = l.photo("DSC_9.JPG", "jpeg bytes", "99" + std::string(62, '9'));
    l.exec("CREATE TEMP TRIGGER keep_photos BEFORE DELETE ON photos BEGIN SELECT RAISE(ABORT, 'held by a test'); END");

    auto refused = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, jpeg, raw);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("photo row " + std::to_string(jpeg) + ": ", 0), 0u) << refused.error();
    EXPECT_EQ(meta_fixtures::read_file(l.lib / "old/DSC_9.JPG"), "jpeg bytes");
    EXPECT_FALSE(fs::exists(l.lib / "Duplicates Archive/DSC_9_99999999.JPG"));
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_EQ(l.q("SELECT rel_path FROM photos WHERE id=" + std::to_string(jpeg)), "old/DSC_9.JPG");
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM photo_events"), "0");
}

// The archive move whose rows cannot be written and whose file cannot go back either (its
// place was taken meanwhile): nothing of the failed unit stays, the move stays recorded, and
// the next launch writes the archive's rows (the duplicates row matched to the RAW, the photo's
// rows gone), wherever the archive folder is set (inside the library, or in a folder of its own
// outside). The library is then consistent again.
TEST(PairSteps, AnArchiveThatCanNeitherBeRecordedNorUndoneIsFinishedAtTheNextLaunch) {
    pairs::register_archive_recovery();
    for (const bool outside : {false, true}) {
        SCOPED_TRACE(outside ? "an archive outside the library" : "the archive in the library");
        Lib l;
        if (outside) l.s.archive_dir = (l.dir / "Elsewhere" / "Archive").string();
        const fs::path archive = outside ? l.dir / "Elsewhere" / "Archive" : l.lib / "Duplicates Archive";
        if (outside) fs::create_directories(archive);  // made when the user chose it
        const int64_t raw = l.photo("DSC_8.NEF", "raw bytes", std::string(64, '1'));
        const int64_t jpeg = l.photo("DSC_8.JPG", "jpeg bytes", "88" + std::string(62, '8'));
        testing_support::record_files_as_they_are(l.lib, l.s);
        l.exec("CREATE TEMP TRIGGER keep_photos BEFORE DELETE ON photos BEGIN SELECT RAISE(ABORT, 'held by a test'); END");
        pairs::ArchiveHooks hooks;
        hooks.after_move = [&] { meta_fixtures::write_file(l.lib / "old/DSC_8.JPG", "taken meanwhile"); };

        auto refused = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, jpeg, raw, {}, hooks);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("could not be moved back"), std::string::npos) << refused.error();
        const fs::path archived = archive / "DSC_8_88888888.JPG";
        EXPECT_EQ(meta_fixtures::read_file(archived), "jpeg bytes");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM duplicates"), "0") << "the unit left nothing behind";
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents WHERE state='begun'"), "1");

        l.exec("DROP TRIGGER keep_photos");
        fs::remove(l.lib / "old/DSC_8.JPG");  // whoever took the name takes it away again
        const auto recovered = move_intent::recover(l.c, file_guard::Roots::of(l.lib, l.s));
        EXPECT_EQ(recovered.completed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.stuck, 0);
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(jpeg)), "0");
        EXPECT_EQ(l.q("SELECT archive_path || '|' || matched_photo_id FROM duplicates"),
                  fmt::format("{}|{}", archived.string(), raw));
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

// An archive on another drive, the program killed while the JPEG is copied there: when the
// copy is proven under its staging name and handed to the record, and when it has its archive
// name but no rows follow yet. The next launch tells the copy as the move's own by what the
// move recorded: the first is removed and the JPEG stays where its row says; the second is
// kept and the archive's rows are written for it. Either way nothing in the archive is left that
// no record names, and the library is consistent.
TEST(PairSteps, AnArchiveCopyToAnotherDriveCutShortByAKillIsSettledAtTheNextLaunch) {
    pairs::register_archive_recovery();
    struct Case {
        const char* name;
        bool after_placing;  // killed once the copy has its archive name; else at the record
    };
    for (const Case& c : {Case{"at the record", false}, Case{"after the copy is placed", true}}) {
        SCOPED_TRACE(c.name);
        Lib l;
        file_fixtures::OtherVolumeDir other(l.dir.path());
        if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
        const fs::path archive = other / "Archive";
        fs::create_directories(archive);  // made when the user chose it
        l.s.archive_dir = archive.string();
        const int64_t raw = l.photo("DSC_7.NEF", "raw bytes", std::string(64, '1'));
        const int64_t jpeg = l.photo("DSC_7.JPG", "jpeg bytes", "77" + std::string(62, '7'));
        testing_support::record_files_as_they_are(l.lib, l.s);

        l.c = catalog::Connection{};  // the child works on a connection of its own
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pairs::ArchiveHooks hooks;
            if (c.after_placing) hooks.after_move = [] { ::_exit(9); };
            else library::observe_staged([](const fs::path&) { ::_exit(9); });
            auto conn = catalog::open_catalog(l.lib);
            if (!conn) ::_exit(2);
            (void)pairs::archive_jpeg_beside_raw(*conn, l.lib, l.s, jpeg, raw, {}, hooks);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 9);
        auto reopened = catalog::open_catalog(l.lib);
        ASSERT_TRUE(reopened) << reopened.error();
        l.c = std::move(*reopened);

        const auto recovered = move_intent::recover(l.c, file_guard::Roots::of(l.lib, l.s));
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        std::vector<std::string> in_archive;
        for (const auto& e : fs::directory_iterator(archive)) in_archive.push_back(e.path().filename().string());
        const fs::path archived = archive / "DSC_7_77777777.JPG";
        if (c.after_placing) {
            EXPECT_EQ(recovered.completed, 1);
            EXPECT_EQ(in_archive, std::vector<std::string>{archived.filename().string()});
            EXPECT_EQ(meta_fixtures::read_file(archived), "jpeg bytes");
            EXPECT_FALSE(fs::exists(l.lib / "old/DSC_7.JPG"));
            EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(jpeg)), "0");
            EXPECT_EQ(l.q("SELECT archive_path || '|' || matched_photo_id FROM duplicates"),
                      fmt::format("{}|{}", archived.string(), raw));
        } else {
            EXPECT_EQ(recovered.reversed, 1);
            EXPECT_EQ(in_archive, std::vector<std::string>{});
            EXPECT_EQ(meta_fixtures::read_file(l.lib / "old/DSC_7.JPG"), "jpeg bytes");
            EXPECT_EQ(l.q("SELECT rel_path FROM photos WHERE id=" + std::to_string(jpeg)), "old/DSC_7.JPG");
        }
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

// An archive on another drive whose rows cannot be written, the program killed while the JPEG
// is copied back to its old place, when that copy is proven under its staging name and handed
// to the record: the next launch tells the copy as the way back's own and removes it, and the
// archive's rows are written for the JPEG's one file, in the archive. Nothing is left at the
// old place, under a staging name or otherwise, and the library is consistent.
TEST(PairSteps, AJpegCopiedBackFromAnotherDriveAndKilledAtItsRecordLeavesNothingUnrecorded) {
    pairs::register_archive_recovery();
    Lib l;
    file_fixtures::OtherVolumeDir other(l.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path archive = other / "Archive";
    fs::create_directories(archive);  // made when the user chose it
    l.s.archive_dir = archive.string();
    const int64_t raw = l.photo("DSC_6.NEF", "raw bytes", std::string(64, '1'));
    const int64_t jpeg = l.photo("DSC_6.JPG", "jpeg bytes", "66" + std::string(62, '6'));
    testing_support::record_files_as_they_are(l.lib, l.s);

    l.c = catalog::Connection{};  // the child works on a connection of its own
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The copy into the archive goes on; the one back to the old place is where it ends.
        const fs::path old_place = l.lib / "old";
        library::observe_staged([old_place](const fs::path& staged) {
            if (staged.parent_path() == old_place) ::_exit(9);
        });
        auto conn = catalog::open_catalog(l.lib);
        if (!conn) ::_exit(2);
        if (!conn->exec("CREATE TEMP TRIGGER keep_photos BEFORE DELETE ON photos BEGIN SELECT RAISE(ABORT, 'held by "
                        "a test'); END"))
            ::_exit(3);
        (void)pairs::archive_jpeg_beside_raw(*conn, l.lib, l.s, jpeg, raw);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the copy back: " << status;
    auto reopened = catalog::open_catalog(l.lib);
    ASSERT_TRUE(reopened) << reopened.error();
    l.c = std::move(*reopened);

    const auto recovered = move_intent::recover(l.c, file_guard::Roots::of(l.lib, l.s));
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
    const fs::path archived = archive / "DSC_6_66666666.JPG";
    EXPECT_EQ(meta_fixtures::read_file(archived), "jpeg bytes");
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(jpeg)), "0");
    EXPECT_EQ(l.q("SELECT archive_path || '|' || matched_photo_id FROM duplicates"),
              fmt::format("{}|{}", archived.string(), raw));
    std::vector<std::string> at_old_place;
    for (const auto& e : fs::directory_iterator(l.lib / "old")) at_old_place.push_back(e.path().filename().string());
    EXPECT_EQ(at_old_place, std::vector<std::string>{"DSC_6.NEF"});
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
}

// A file at the JPEG's place that is not the JPEG its row means (other bytes, another length,
// a link to its very bytes) is neither archived nor adopted as its RAW's full-quality copy:
// the answer is the guard's sentence, and the file, the rows, the RAW's details, the archive
// and the full-copy folder stay exactly as they were.
TEST(PairSteps, AJpegThatIsNotTheFileItsRowMeansIsRefusedAndNothingIsTouched) {
    for (const bool adopt : {false, true}) {
        for (const auto& substitute : testing_support::file_substitutes()) {
            SCOPED_TRACE(fmt::format("{}, {}", adopt ? "adopting" : "archiving", substitute.name));
            Lib l;
            const std::string raw_hash = "cd" + std::string(62, '2');
            const int64_t raw = l.photo("DSC_5.NEF", "raw bytes", raw_hash);
            const int64_t jpeg = l.photo("DSC_5.JPG", "jpeg bytes", "55" + std::string(62, '5'));
            l.exec("UPDATE photos SET title='Quay' WHERE id=" + std::to_string(jpeg));
            const fs::path place = l.lib / "old/DSC_5.JPG";
            substitute.apply(place, "jpeg bytes", l.dir / "aside.jpg");
            const bool link = fs::is_symlink(fs::symlink_status(place));
            const std::string there = link ? std::string() : meta_fixtures::read_file(place);

            std::string error;
            if (adopt) {
                const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
                ASSERT_TRUE(member);
                auto refused = pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, jpeg, std::nullopt);
                ASSERT_FALSE(refused);
                error = refused.error();
            } else {
                auto refused = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, jpeg, raw);
                ASSERT_FALSE(refused);
                error = refused.error();
            }
            EXPECT_NE(error.find(substitute.what), std::string::npos) << error;
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(place)), link);
            if (!link) EXPECT_EQ(meta_fixtures::read_file(place), there);
            EXPECT_FALSE(fs::exists(l.lib / "Duplicates Archive/DSC_5_55555555.JPG"));
            EXPECT_FALSE(fs::exists(l.lib / ".orrerium/derived/full/cd" / (raw_hash + ".camera.jpg")));
            EXPECT_EQ(l.q("SELECT COUNT(*) FROM duplicates"), "0");
            EXPECT_EQ(l.q("SELECT rel_path FROM photos WHERE id=" + std::to_string(jpeg)), "old/DSC_5.JPG");
            EXPECT_EQ(l.q("SELECT COALESCE(title, 'none') FROM photos WHERE id=" + std::to_string(raw)), "none");
            EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
            EXPECT_EQ(l.q("SELECT COUNT(*) FROM photo_events"), "0");

            testing_support::restore_file(place, "jpeg bytes");
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
        }
    }
}

TEST(PairSteps, AdoptingMakesTheJpegTheRawsFullCopyAndJournalsItForUndo) {
    Lib l;
    const std::string raw_hash = "cd" + std::string(62, '2');
    const int64_t raw = l.photo("DSC_4.NEF", "raw bytes", raw_hash);
    const int64_t jpeg = l.photo("DSC_4.JPG", "camera jpeg", std::string(64, '4'));
    l.exec("UPDATE photos SET title='Quay' WHERE id=" + std::to_string(jpeg));
    l.exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id) VALUES "
           "('x', 1, 'x', 'x', 'x', " + std::to_string(jpeg) + ")");
    // The JPEG is in an album and tagged: no row is left naming it once its row is gone.
    l.exec("INSERT INTO albums(id, name) VALUES (3, 'Harbour')");
    l.exec("INSERT INTO album_photos(album_id, photo_id) VALUES (3, " + std::to_string(jpeg) + ")");
    l.exec("INSERT INTO photo_tag(photo_id, tag, score, state) VALUES (" + std::to_string(jpeg) + ", 'boat', 0.8, "
           "'confirmed')");
    // A rendered copy the camera JPEG replaces.
    const fs::path rendered = l.lib / ".orrerium/derived/full/cd" / (raw_hash + ".jpg");
    meta_fixtures::write_file(rendered, "rendered");
    testing_support::record_derived_copy(l.c, l.lib, raw, "full", ".orrerium/derived/full/cd/" + raw_hash + ".jpg");
    const auto opened = journal::open_journal_entry(l.c, "resolve_pairs", std::nullopt);
    ASSERT_TRUE(opened);
    const int64_t entry = *opened;

    const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->path, l.lib / "old/DSC_4.NEF");
    EXPECT_FALSE(pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, raw, entry));  // a RAW never goes

    auto adopted = pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, jpeg, entry);
    ASSERT_TRUE(adopted) << adopted.error();
    const fs::path camera = l.lib / ".orrerium/derived/full/cd" / (raw_hash + ".camera.jpg");
    EXPECT_EQ(meta_fixtures::read_file(camera), "camera jpeg");
    EXPECT_FALSE(fs::exists(rendered));
    EXPECT_TRUE(adopted->replaced_render);
    EXPECT_EQ(adopted->bytes, 11);
    EXPECT_GE(adopted->fields_merged, 1u);
    EXPECT_EQ(l.q("SELECT title FROM photos WHERE id=" + std::to_string(raw)), "Quay");
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(l.q("SELECT rel_path FROM artifacts WHERE tier='full'"),
              ".orrerium/derived/full/cd/" + raw_hash + ".camera.jpg");
    EXPECT_EQ(l.q("SELECT matched_photo_id FROM duplicates"), std::to_string(raw));
    EXPECT_EQ(l.q("SELECT (SELECT COUNT(*) FROM album_photos WHERE photo_id=" + std::to_string(jpeg) +
                  ") + (SELECT COUNT(*) FROM photo_tag WHERE photo_id=" + std::to_string(jpeg) + ")"),
              "0");
    EXPECT_EQ(l.q("SELECT json_extract(row_json, '$.kind') || '|' || json_extract(row_json, '$.raw_photo_id') || '|' "
                  "|| (json_extract(row_json, '$.moved_to') = '" + camera.string() + "') FROM undo_items WHERE "
                  "json_extract(row_json, '$.kind')='pair_adoption'"),
              "pair_adoption|" + std::to_string(raw) + "|1");

    // A second camera JPEG never overwrites the first.
    const int64_t other = l.photo("DSC_4b.JPG", "another", std::string(64, '5'));
    auto second = pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, other, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("already keeps a full-quality camera JPEG"), std::string::npos);
    EXPECT_EQ(meta_fixtures::read_file(camera), "camera jpeg");
    EXPECT_TRUE(fs::exists(l.lib / "old/DSC_4b.JPG"));
}

// Whatever stands at the camera JPEG's name that no row records as the RAW's copy (the user's
// file of the same name, a link, a folder) is a name taken: neither the adoption of a library
// JPEG nor the placement of an arriving one replaces it. The answer says so, and the file there,
// the JPEG, the rows and the RAW's details stay as they were.
TEST(PairSteps, AFileAlreadyAtTheCameraJpegsNameIsNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& dir)> put;
    };
    const std::vector<Case> cases = {
        {"the user's file", [](const fs::path& at, const fs::path&) { meta_fixtures::write_file(at, "the user's own"); }},
        {"a link", [](const fs::path& at, const fs::path& dir) {
             meta_fixtures::write_file(dir / "elsewhere.jpg", "the user's own");
             fs::create_directories(at.parent_path());
             fs::create_symlink(dir / "elsewhere.jpg", at);
         }},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "inside"); }},
    };
    for (const bool arriving : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", arriving ? "an arriving JPEG" : "adopting", c.name));
            Lib l;
            const std::string raw_hash = "cd" + std::string(62, '3');
            const int64_t raw = l.photo("DSC_3.NEF", "raw bytes", raw_hash);
            const fs::path camera = l.lib / ".orrerium/derived/full/cd" / (raw_hash + ".camera.jpg");
            c.put(camera, l.dir.path());
            const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
            ASSERT_TRUE(member);
            std::string error;
            fs::path jpeg_file;
            if (arriving) {
                jpeg_file = l.lib / ".orrerium/staging/DSC_3.JPG";
                meta_fixtures::write_file(jpeg_file, "camera jpeg");
                const fullcopy::FullCopyOwner owner{raw, raw_hash, false};
                auto refused = fullcopy::place_staged_camera_jpeg(l.c, l.lib, l.s, owner, jpeg_file);
                ASSERT_FALSE(refused);
                error = refused.error();
            } else {
                const int64_t jpeg = l.photo("DSC_3.JPG", "camera jpeg", std::string(64, '3'));
                l.exec("UPDATE photos SET title='Quay' WHERE id=" + std::to_string(jpeg));
                jpeg_file = l.lib / "old/DSC_3.JPG";
                auto refused = pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, jpeg, std::nullopt);
                ASSERT_FALSE(refused);
                error = refused.error();
                EXPECT_EQ(l.q("SELECT rel_path FROM photos WHERE id=" + std::to_string(jpeg)), "old/DSC_3.JPG");
            }
            EXPECT_NE(error.find("is already there and Orrerium did not put it there"), std::string::npos) << error;
            EXPECT_EQ(meta_fixtures::read_file(jpeg_file), "camera jpeg");
            if (fs::is_symlink(fs::symlink_status(camera))) EXPECT_EQ(fs::read_symlink(camera), l.dir / "elsewhere.jpg");
            else if (fs::is_directory(camera)) EXPECT_TRUE(fs::is_directory(camera / "inside"));
            else EXPECT_EQ(meta_fixtures::read_file(camera), "the user's own");
            if (c.put && fs::exists(l.dir / "elsewhere.jpg")) EXPECT_EQ(meta_fixtures::read_file(l.dir / "elsewhere.jpg"), "the user's own");
            EXPECT_EQ(l.q("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), "0");
            EXPECT_EQ(l.q("SELECT COALESCE(title, 'none') FROM photos WHERE id=" + std::to_string(raw)), "none");
            EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
            if (arriving) fs::remove(jpeg_file);
            // The test's own file at the name is no library file.
            std::error_code ec;
            fs::remove_all(camera, ec);
            EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
        }
    }
}

// An adoption killed once the JPEG stands at the camera JPEG's name, before its rows are
// written: the next launch knows the file by the placement's record and sends it back to the
// JPEG's place, where its photo row still points; nothing is left at the camera JPEG's name.
// A camera JPEG arriving from a staging folder on another drive, killed while its copy waits
// under the staging name: the next launch removes that copy, by its recorded token, and leaves
// the arriving file where it was.
TEST(PairSteps, ACameraJpegPlacementCutShortByAKillIsSettledByItsRecord) {
    {
        SCOPED_TRACE("adopting, killed once placed");
        Lib l;
        const std::string raw_hash = "cd" + std::string(62, '4');
        const int64_t raw = l.photo("DSC_2.NEF", "raw bytes", raw_hash);
        const int64_t jpeg = l.photo("DSC_2.JPG", "camera jpeg", std::string(64, '2'));
        testing_support::record_files_as_they_are(l.lib, l.s);
        const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
        ASSERT_TRUE(member);
        l.c = catalog::Connection{};
        const auto recovered = testing_support::killed_then_repaired(
            l.lib, l.s, [] { fullcopy::observe_camera_jpeg_placed([](const fs::path&) { ::_exit(9); }); },
            [&](catalog::Connection& conn) {
                (void)pairs::adopt_jpeg_as_full_copy(conn, l.lib, l.s, *member, jpeg, std::nullopt);
            },
            "the placed camera JPEG");
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        auto reopened = catalog::open_catalog(l.lib);
        ASSERT_TRUE(reopened) << reopened.error();
        l.c = std::move(*reopened);
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(meta_fixtures::read_file(l.lib / "old/DSC_2.JPG"), "camera jpeg");
        EXPECT_EQ(l.q("SELECT rel_path FROM photos WHERE id=" + std::to_string(jpeg)), "old/DSC_2.JPG");
        const fs::path folder = l.lib / ".orrerium/derived/full/cd";
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
    {
        SCOPED_TRACE("arriving from another drive, killed at the record");
        Lib l;
        file_fixtures::OtherVolumeDir other(l.dir.path());
        if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
        const std::string raw_hash = "cd" + std::string(62, '5');
        const int64_t raw = l.photo("DSC_1.NEF", "raw bytes", raw_hash);
        testing_support::record_files_as_they_are(l.lib, l.s);
        const fs::path staged = other / "staging/DSC_1.JPG";
        meta_fixtures::write_file(staged, "camera jpeg");
        l.c = catalog::Connection{};
        const auto recovered = testing_support::killed_at_the_record_then_repaired(l.lib, l.s, [&](catalog::Connection& conn) {
            (void)fullcopy::place_staged_camera_jpeg(conn, l.lib, l.s, {raw, raw_hash, false}, staged);
        });
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(recovered.reversed, 1);
        auto reopened = catalog::open_catalog(l.lib);
        ASSERT_TRUE(reopened) << reopened.error();
        l.c = std::move(*reopened);
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(meta_fixtures::read_file(staged), "camera jpeg");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(l.lib / ".orrerium/derived/full/cd")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

// A RAW and its camera JPEG whose thumbnail a row records, in a library whose files are as the
// catalog records them, and the adoption of that JPEG as the RAW's full-quality copy under an
// open undo entry, to be run by a child a test kills.
struct AdoptionWithThumbnail {
    Lib& l;
    fs::path thumb;
    int64_t jpeg = 0;
    int64_t entry = 0;
    std::optional<pairs::PairMemberFile> member;

    AdoptionWithThumbnail(Lib& lib, char digit) : l(lib) {
        const std::string raw_hash = "cd" + std::string(62, digit);
        const std::string jpeg_hash = "ab" + std::string(62, digit);
        const std::string stem = std::string("DSC_") + digit;
        const int64_t raw = l.photo(stem + ".NEF", "raw bytes", raw_hash);
        jpeg = l.photo(stem + ".JPG", "camera jpeg", jpeg_hash);
        thumb = l.lib / ".orrerium/thumbs/ab" / (jpeg_hash + ".jpg");
        meta_fixtures::write_file(thumb, "thumbnail of the JPEG");
        l.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                           "'{}', {}, '{}')",
                           jpeg, thumb.lexically_relative(l.lib).string(), fs::file_size(thumb),
                           library::hash_hex(*library::hash_file(thumb))));
        testing_support::record_files_as_they_are(l.lib, l.s);
        const auto opened = journal::open_journal_entry(l.c, "resolve_pairs", std::nullopt);
        EXPECT_TRUE(opened);
        entry = opened ? *opened : 0;
        auto found = pairs::member_file_path(l.c, l.lib, l.s, raw);
        EXPECT_TRUE(found);
        if (found) member = std::move(*found);
        l.c = catalog::Connection{};
        pairs::register_retire_recovery(send_proven);
    }
    std::function<void(catalog::Connection&)> act() const {
        return [this](catalog::Connection& conn) {
            (void)pairs::adopt_jpeg_as_full_copy(conn, l.lib, l.s, *member, jpeg, entry, send_proven);
        };
    }
    // The library once settled: nothing recorded, the JPEG's row gone, its thumbnail in the
    // Trash under one undo record of the run's entry, and the library consistent.
    void expect_thumbnail_sent_once() const {
        auto reopened = catalog::open_catalog(l.lib);
        ASSERT_TRUE(reopened) << reopened.error();
        l.c = std::move(*reopened);
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(jpeg)), "0");
        EXPECT_FALSE(fs::exists(thumb));
        std::vector<std::string> in_trash;
        for (const auto& e : testing_support::trash_entries_from(l.dir.path()))
            in_trash.push_back(e.original.string() + "=" + meta_fixtures::read_file(e.stored));
        EXPECT_EQ(in_trash, std::vector<std::string>{thumb.string() + "=thumbnail of the JPEG"});
        EXPECT_EQ(l.q("SELECT COUNT(*) || '|' || group_concat(file_real_path) FROM undo_items WHERE journal_id=" +
                      std::to_string(entry) + " AND json_extract(row_json,'$.kind')='plain_file'"),
                  "1|" + thumb.string());
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
};

// An adoption killed after the JPEG's row went, before its thumbnail reached the Trash (before
// the thumbnail's undo record was written, or after): the next launch finishes the adoption's
// second step from its record. The thumbnail goes to the Trash, proven, under one undo record
// of the run's entry; no record promises a file that stayed, and nothing is left that no row
// names.
TEST(PairSteps, AnAdoptionKilledBeforeItsJpegsThumbnailWentSendsItAtTheNextLaunch) {
    struct Case {
        const char* what;
        bool after_record;
    };
    for (const Case& c : {Case{"killed as the thumbnail's undo record is written", false},
                          Case{"killed once the thumbnail's undo record is written", true}}) {
        SCOPED_TRACE(c.what);
        testing_support::TrashEnv trash;
        Lib l;
        const AdoptionWithThumbnail a(l, '6');
        ASSERT_TRUE(a.member);
        const auto recovered =
            c.after_record
                ? testing_support::killed_then_repaired(
                      l.lib, l.s, [] { pairs::observe_derived_copy_journalled([] { ::_exit(9); }); }, a.act(),
                      "the thumbnail's undo record")
                : testing_support::killed_at_the_write_then_repaired(
                      l.lib, l.s, "BEFORE INSERT ON undo_items WHEN json_extract(NEW.row_json,'$.kind')='plain_file'",
                      a.act());
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        a.expect_thumbnail_sent_once();
    }
    pairs::observe_derived_copy_journalled({});
}

// The same adoption cut short, and another connection holding the catalog's lock for a moment as
// the next launch settles it: the settler's writes wait for the lock like any other, and the
// thumbnail goes as above. A settler that still held its read of the JPEG's row as it wrote had
// its write refused at once, and the act was left stuck for a later launch.
TEST(PairSteps, AnAdoptionCutShortIsSettledOnceAMomentsLockOnTheCatalogIsLetGo) {
    testing_support::TrashEnv trash;
    Lib l;
    const AdoptionWithThumbnail a(l, '5');
    ASSERT_TRUE(a.member);
    std::optional<catalog::Connection> other;
    std::optional<catalog::Transaction> held;
    std::thread let_go;
    const auto recovered = testing_support::killed_then_repaired(
        l.lib, l.s, [] { pairs::observe_derived_copy_journalled([] { ::_exit(9); }); }, a.act(),
        "the thumbnail's undo record", [&] {
            auto opened = catalog::open_catalog(l.lib);
            ASSERT_TRUE(opened) << opened.error();
            other.emplace(std::move(*opened));
            auto begun = catalog::Transaction::begin(*other);
            ASSERT_TRUE(begun) << begun.error();
            held.emplace(std::move(*begun));
            let_go = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_TRUE(held->commit());
            });
        });
    if (let_go.joinable()) let_go.join();
    pairs::observe_derived_copy_journalled({});
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.reads_left_open, std::vector<std::string>{});
    a.expect_thumbnail_sent_once();
}

// An adoption cut short once its thumbnail's undo record was written, and the library opened
// next by another program (another data home, whose Trash that program's user finds and whose
// undo looks there): that program leaves the act recorded and the thumbnail where it is, and
// the program that began it sends it to its own Trash, where its undo record looks, when it
// next opens the library.
TEST(PairSteps, AnAdoptionCutShortIsFinishedOnlyByTheProgramThatBeganIt) {
    testing_support::TrashEnv trash;
    Lib l;
    const AdoptionWithThumbnail a(l, '8');
    ASSERT_TRUE(a.member);
    const auto another_program_opens_it = [&] {
        testing_support::TrashEnv other;
        auto conn = catalog::open_catalog(l.lib);
        ASSERT_TRUE(conn) << conn.error();
        const auto settled = move_intent::recover(*conn, move_intent::launch_roots(*conn, l.lib, l.s));
        EXPECT_EQ(settled.stuck, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_TRUE(fs::exists(a.thumb)) << "the thumbnail stays for the program whose undo names it";
        EXPECT_FALSE(fs::exists(other.home_trash() / "files" / a.thumb.filename()));
    };
    const auto recovered = testing_support::killed_then_repaired(
        l.lib, l.s, [] { pairs::observe_derived_copy_journalled([] { ::_exit(9); }); }, a.act(),
        "the thumbnail's undo record", another_program_opens_it);
    pairs::observe_derived_copy_journalled({});
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    a.expect_thumbnail_sent_once();
}

// The adopted JPEG's thumbnail goes as the copy its row records: one that took a name of its own
// because another program's file stood at the cache's name goes from there, and the file at the
// cache's name, which no row records, stays as it was and never reaches the Trash.
TEST(PairSteps, AnAdoptedJpegsThumbnailGoesByItsRowNeverTheFileAtTheCachesName) {
    testing_support::TrashEnv trash;
    Lib l;
    const std::string raw_hash = "cd" + std::string(62, '7');
    const std::string jpeg_hash = "ab" + std::string(62, '7');
    const int64_t raw = l.photo("DSC_7.NEF", "raw bytes", raw_hash);
    const int64_t jpeg = l.photo("DSC_7.JPG", "camera jpeg", jpeg_hash);
    const fs::path planted = l.lib / ".orrerium/thumbs/ab" / (jpeg_hash + ".jpg");
    const fs::path own = l.lib / ".orrerium/thumbs/ab" / (jpeg_hash + ".3cbeea1b39bc.jpg");
    meta_fixtures::write_file(planted, "another program's file");
    meta_fixtures::write_file(own, "thumbnail of the JPEG");
    l.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', '{}', {}, "
                       "'{}')",
                       jpeg, own.lexically_relative(l.lib).string(), fs::file_size(own),
                       library::hash_hex(*library::hash_file(own))));
    const auto opened = journal::open_journal_entry(l.c, "resolve_pairs", std::nullopt);
    ASSERT_TRUE(opened);
    const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
    ASSERT_TRUE(member);

    auto adopted = pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, jpeg, *opened, send_proven);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(adopted->derived_recycled, 1u);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(meta_fixtures::read_file(planted), "another program's file");
    std::vector<std::string> in_trash;
    for (const auto& e : testing_support::trash_entries_from(l.dir.path()))
        in_trash.push_back(e.original.string() + "=" + meta_fixtures::read_file(e.stored));
    EXPECT_EQ(in_trash, std::vector<std::string>{own.string() + "=thumbnail of the JPEG"});
    // The other program takes its file back; what the adoption left is the library as its rows say.
    fs::remove(planted);
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
}

// A JPEG that leaves its photo row (archived beside its RAW, or adopted while another photo
// still holds its content) takes with it the thumbnail only its row named: one that took a
// name of its own because another program's file stood at the cache's name goes to the Trash
// by its row, and the file at the cache's name stays as it was. A thumbnail at its content's
// own cache name stays, for the archived copy or the photo that still holds that content.
TEST(PairSteps, AThumbnailOnlyTheLeavingJpegsRowNamedGoesWithItAndOneAtItsContentsNameStays) {
    struct Case {
        const char* name;
        bool adopt;
        bool own_name;  // the thumbnail took a name of its own beside another program's file
    };
    for (const Case c : {Case{"archived, its thumbnail under a name of its own", false, true},
                         Case{"archived, its thumbnail at its content's name", false, false},
                         Case{"adopted while another photo holds its content, a name of its own", true, true}}) {
        SCOPED_TRACE(c.name);
        testing_support::TrashEnv trash;
        Lib l;
        const std::string raw_hash = "cd" + std::string(62, '8');
        // The JPEG's content as its bytes hash: what the archived copy's row then records.
        const std::string jpeg_hash = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>("camera jpeg"), 11));
        const std::string bucket = jpeg_hash.substr(0, 2);
        const int64_t raw = l.photo("DSC_8.NEF", "raw bytes", raw_hash);
        const int64_t jpeg = l.photo("DSC_8.JPG", "camera jpeg", jpeg_hash);
        if (c.adopt) (void)l.photo("DSC_8 copy.JPG", "camera jpeg", jpeg_hash);
        const fs::path plain = l.lib / ".orrerium/thumbs" / bucket / (jpeg_hash + ".jpg");
        const fs::path own = l.lib / ".orrerium/thumbs" / bucket / (jpeg_hash + ".3cbeea1b39bc.jpg");
        if (c.own_name) meta_fixtures::write_file(plain, "another program's file");
        const fs::path thumb = c.own_name ? own : plain;
        meta_fixtures::write_file(thumb, "thumbnail of the JPEG");
        l.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                           "'{}', {}, '{}')",
                           jpeg, thumb.lexically_relative(l.lib).string(), fs::file_size(thumb),
                           library::hash_hex(*library::hash_file(thumb))));

        if (c.adopt) {
            const auto opened = journal::open_journal_entry(l.c, "resolve_pairs", std::nullopt);
            ASSERT_TRUE(opened);
            const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
            ASSERT_TRUE(member);
            auto adopted = pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, jpeg, *opened, send_proven);
            ASSERT_TRUE(adopted) << adopted.error();
            EXPECT_EQ(adopted->derived_recycled, 1u);
            EXPECT_EQ(l.q("SELECT COUNT(*) FROM undo_items WHERE json_extract(row_json,'$.kind')='plain_file'"), "1");
        } else {
            auto archived = pairs::archive_jpeg_beside_raw(l.c, l.lib, l.s, jpeg, raw, send_proven);
            ASSERT_TRUE(archived) << archived.error();
        }
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM photos WHERE id=" + std::to_string(jpeg)), "0");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        std::vector<std::string> in_trash;
        for (const auto& e : testing_support::trash_entries_from(l.dir.path()))
            in_trash.push_back(e.original.string() + "=" + meta_fixtures::read_file(e.stored));
        if (c.own_name) {
            EXPECT_FALSE(fs::exists(own));
            EXPECT_EQ(meta_fixtures::read_file(plain), "another program's file");
            EXPECT_EQ(in_trash, std::vector<std::string>{own.string() + "=thumbnail of the JPEG"});
        } else {
            EXPECT_EQ(meta_fixtures::read_file(plain), "thumbnail of the JPEG");
            EXPECT_TRUE(in_trash.empty());
        }
        // Another program's file at the content's name is no thumbnail a row records: it takes
        // it away.
        if (c.own_name) fs::remove(plain);
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

// A fresh Quick-View Copy for a RAW sets its earlier copy aside until the new one stands. Only
// the copy the RAW's row records is set aside, proven first, and never onto a name someone
// else's file holds: a file of the user's at the set-aside name stays, whether the render
// works (the earlier copy goes once the new one is recorded) or fails (the earlier copy comes
// back to its place). A copy that is not the one its row means, or a file at a copy's place no
// row names, is refused and left as it is.
TEST(PairSteps, CopiesSetAsideForAFreshQuickViewCopyAreProvenAndNeverTakeAName) {
    struct Case {
        const char* name;
        bool renders;           // the RAW yields a copy
        const char* at_place;   // what stands at the recorded copy's place
        int64_t row_bytes;      // what the row records of it
        bool row = true;        // the RAW has a full row at all
        const char* refusal = nullptr;
    };
    const std::vector<Case> cases = {
        {"the render works", true, "old render", 10},
        {"the render fails", false, "old render", 10},
        {"the copy is not the one its row means", true, "old render, longer", 10, true, "Orrerium did not move"},
        {"no row names the file at the copy's place", true, "old render", 10, false, "no record names it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lib l;
        const std::string raw_hash = "ab" + std::string(62, '9');
        std::string raw_bytes = "raw bytes";
        if (c.renders) {
            const fs::path made = l.dir / "made.nef";
            picture_files::write_file(made, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(64, 48, 90), 64, 48));
            meta_fixtures::set_exif(made, [](Exiv2::ExifData& ed) {
                meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, "64");
                meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, "48");
            });
            raw_bytes = meta_fixtures::read_file(made);
        }
        const int64_t raw = l.photo("DSC_9.NEF", raw_bytes, raw_hash);
        const fs::path place = *derivatives::full_copy_path(l.s, raw_hash, false);
        meta_fixtures::write_file(place, c.at_place);
        if (c.row)
            testing_support::record_derived_copy(l.c, l.lib, raw, "full", place.lexically_relative(l.lib).string(),
                                                 c.row_bytes);
        fs::path users = place;
        users += pairs::kSupersededSuffix;
        meta_fixtures::write_file(users, "the user's own");
        const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
        ASSERT_TRUE(member);

        const auto done = pairs::record_full_copy(l.c, l.lib, l.s, *member);
        EXPECT_EQ(meta_fixtures::read_file(users), "the user's own");
        EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(place.parent_path())) beside.push_back(e.path().filename().string());
        std::ranges::sort(beside);
        const std::string copy_name = place.filename().string();
        EXPECT_EQ(beside, (std::vector<std::string>{copy_name, copy_name + pairs::kSupersededSuffix}));
        if (c.refusal) {
            ASSERT_FALSE(done);
            EXPECT_NE(done.error().find(c.refusal), std::string::npos) << done.error();
            EXPECT_EQ(meta_fixtures::read_file(place), c.at_place);
        } else if (c.renders) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_NE(meta_fixtures::read_file(place), c.at_place);
            EXPECT_EQ(l.q("SELECT bytes = " + std::to_string(fs::file_size(place)) + " FROM artifacts WHERE tier='full'"), "1");
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(meta_fixtures::read_file(place), c.at_place);
            EXPECT_EQ(l.q("SELECT bytes FROM artifacts WHERE tier='full'"), "10");
        }
        fs::remove(users);  // the test's own file beside the copy is no library file
        if (!c.row || c.refusal) l.exec("DELETE FROM artifacts WHERE tier='full'"), fs::remove(place);
        EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
    }
}

// The rendered copy a camera JPEG stands in for goes only while it is the copy its row records:
// one that is not (another length) stays where it is, and the adoption goes on.
TEST(PairSteps, ARenderedCopyThatIsNotTheOneItsRowRecordsStaysWhenTheCameraJpegIsAdopted) {
    Lib l;
    const std::string raw_hash = "cd" + std::string(62, '6');
    const int64_t raw = l.photo("DSC_6.NEF", "raw bytes", raw_hash);
    const int64_t jpeg = l.photo("DSC_6.JPG", "camera jpeg", std::string(64, '6'));
    const fs::path rendered = l.lib / ".orrerium/derived/full/cd" / (raw_hash + ".jpg");
    meta_fixtures::write_file(rendered, "rendered, then changed");
    l.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + std::to_string(raw) +
           ", 'full', '.orrerium/derived/full/cd/" + raw_hash + ".jpg', 8)");
    const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
    ASSERT_TRUE(member);
    auto adopted = pairs::adopt_jpeg_as_full_copy(l.c, l.lib, l.s, *member, jpeg, std::nullopt);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(meta_fixtures::read_file(rendered), "rendered, then changed");
    EXPECT_EQ(l.q("SELECT rel_path FROM artifacts WHERE tier='full'"),
              ".orrerium/derived/full/cd/" + raw_hash + ".camera.jpg");
    fs::remove(rendered);  // the test's own file, no row names it any more
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
}

// Killed while the fresh copy is being made, its earlier copy set aside: the next launch knows
// the set-aside by its record and puts the copy back at its place, where its row points.
TEST(PairSteps, ACopySetAsideWhenAKillCutsTheRenderShortComesBackAtTheNextLaunch) {
    Lib l;
    const std::string raw_hash = "ab" + std::string(62, '8');
    const int64_t raw = l.photo("DSC_8.NEF", "raw bytes", raw_hash);
    const fs::path place = *derivatives::full_copy_path(l.s, raw_hash, false);
    meta_fixtures::write_file(place, "old render");
    testing_support::record_derived_copy(l.c, l.lib, raw, "full", place.lexically_relative(l.lib).string());
    const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
    ASSERT_TRUE(member);
    l.c = catalog::Connection{};
    const auto recovered = testing_support::killed_then_repaired(
        l.lib, l.s, [] { pairs::observe_copies_set_aside([] { ::_exit(9); }); },
        [&](catalog::Connection& conn) { (void)pairs::record_full_copy(conn, l.lib, l.s, *member); }, "the render");
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    auto reopened = catalog::open_catalog(l.lib);
    ASSERT_TRUE(reopened) << reopened.error();
    l.c = std::move(*reopened);
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_EQ(meta_fixtures::read_file(place), "old render");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(place.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{place.filename().string()});
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
}

// Killed after the fresh copy's row committed and before the copy set aside for it is removed:
// the set-aside copy's record is still there, so the next launch removes that very copy and
// ends the record. The new copy stays where its row points; the user's own file beside it is
// left as it is; nothing is left that no record names.
TEST(PairSteps, ACopySetAsideAndKilledBeforeItsRemovalIsRemovedAtTheNextLaunch) {
    Lib l;
    pairs::register_superseded_copy_recovery();
    const std::string raw_hash = "ab" + std::string(62, '7');
    const fs::path made = l.dir / "made.nef";
    picture_files::write_file(made, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(64, 48, 90), 64, 48));
    meta_fixtures::set_exif(made, [](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, "64");
        meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, "48");
    });
    const int64_t raw = l.photo("DSC_7.NEF", meta_fixtures::read_file(made), raw_hash);
    const fs::path place = *derivatives::full_copy_path(l.s, raw_hash, false);
    meta_fixtures::write_file(place, "old render");
    testing_support::record_derived_copy(l.c, l.lib, raw, "full", place.lexically_relative(l.lib).string());
    fs::path users = place;
    users += pairs::kSupersededSuffix;
    meta_fixtures::write_file(users, "the user's own");
    const auto member = pairs::member_file_path(l.c, l.lib, l.s, raw);
    ASSERT_TRUE(member);
    l.c = catalog::Connection{};
    const auto recovered = testing_support::killed_at_the_write_then_repaired(
        l.lib, l.s, "BEFORE UPDATE OF fullcopy_state ON photos WHEN NEW.fullcopy_state='present'",
        [&](catalog::Connection& conn) { (void)pairs::record_full_copy(conn, l.lib, l.s, *member); });
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    auto reopened = catalog::open_catalog(l.lib);
    ASSERT_TRUE(reopened) << reopened.error();
    l.c = std::move(*reopened);
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM file_intents"), "0");
    EXPECT_NE(meta_fixtures::read_file(place), "old render");
    EXPECT_EQ(l.q("SELECT bytes = " + std::to_string(fs::file_size(place)) + " FROM artifacts WHERE tier='full'"), "1");
    EXPECT_EQ(meta_fixtures::read_file(users), "the user's own");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(place.parent_path())) beside.push_back(e.path().filename().string());
    std::ranges::sort(beside);
    const std::string copy_name = place.filename().string();
    EXPECT_EQ(beside, (std::vector<std::string>{copy_name, copy_name + pairs::kSupersededSuffix}));
    fs::remove(users);  // the test's own file beside the copy is no library file
    EXPECT_TRUE(testing_support::library_is_consistent(l.lib, l.s));
}

TEST(PairSteps, AnEditedPairIsGroupedOnceWithItsRawFirst) {
    Lib l;
    const int64_t jpeg = l.photo("DSC_6.JPG", "j", std::string(64, '6'));
    const int64_t raw = l.photo("DSC_6.NEF", "r", std::string(64, '7'));
    pairs::group_edited_pair(l.c, raw, jpeg);
    pairs::group_edited_pair(l.c, raw, jpeg);  // an open group holding both is reused
    EXPECT_EQ(l.q("SELECT COUNT(*) || '|' || note FROM dup_groups"), "1|edited_derivative");
    EXPECT_EQ(l.q("SELECT group_concat(photo_id || ':' || format, ',') FROM (SELECT * FROM dup_members ORDER BY "
                  "rowid)"),
              std::to_string(raw) + ":nef," + std::to_string(jpeg) + ":jpg");
    // A partner without a row leaves no group of one.
    pairs::group_edited_pair(l.c, raw, 999);
    EXPECT_EQ(l.q("SELECT COUNT(*) FROM dup_groups"), "1");
}

TEST(PairSides, ASideIsReadFromItsRowAndAnOddRowIsNone) {
    Lib l;
    const int64_t linked = l.photo("DSC_8.NEF", "r", std::string(64, '8'), true);
    l.exec("UPDATE photos SET software='Ver.2' WHERE id=" + std::to_string(linked));
    const auto side = pairs::load_pair_side(l.c, l.lib, linked);
    ASSERT_TRUE(side);
    EXPECT_EQ(side->path, (l.lib / "old/DSC_8.NEF").string());
    EXPECT_EQ(side->software, "Ver.2");
    EXPECT_EQ(side->width, 640);
    EXPECT_TRUE(side->raw_linked);
    l.exec("UPDATE photos SET size='big' WHERE id=" + std::to_string(linked));
    EXPECT_FALSE(pairs::load_pair_side(l.c, l.lib, linked));
    EXPECT_FALSE(pairs::load_pair_side(l.c, l.lib, 4242));
    EXPECT_FALSE(pairs::member_file_path(l.c, l.lib, l.s, 4242));
}

}  // namespace
