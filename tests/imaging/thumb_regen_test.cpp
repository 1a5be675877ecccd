// The thumbnail rebuild job through the real job runner and the commands the page sends: its
// three modes over a small library, what it writes to the catalog, its progress events, its
// checkpoint and resume, the explanation of a thumbnail that could not be made, and the counts.
#include <gtest/gtest.h>

#include <set>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "imaging/decode.h"
#include "imaging/phash.h"
#include "imaging/thumbs.h"
#include "catalog/catalog.h"
#include "catalog/session.h"
#include "library/derived_copies.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/thumbnails.h"
#include "library/move_intent.h"
#include "library/orphan_scan.h"
#include "library/own_file.h"
#include "library/row_write.h"
#include "library/transfer.h"
#include "jobs/executor.h"
#include "jobs/store.h"
#include "support/file_substitutes.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/test_child.h"
#include "support/trash_env.h"
#include "imaging/pictures.h"
#include "support/job_fixture.h"
#include "support/meta_fixtures.h"
#include "support/photo_fixtures.h"
#include "settings/settings.h"

namespace imaging_thumb_regen_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::JobCommands;
using testing_support::JobLibrary;

struct RegenLibrary : JobLibrary {
    fs::path root = dir / "library";
    RegenLibrary() {
        thumbs::install_thumb_regen_body();
        bodies = jobs::program_kind_table();
        install();
    }
    static std::string hash_of(int64_t id) { return fmt::format("{:02x}", id) + std::string(62, 'c'); }
    fs::path thumb(int64_t id) const { return library::bucketed_path(root / ".orrerium" / "thumbs", hash_of(id)); }

    enum class File { Colour, Grey, Junk, Gone, CutShort };
    // A photo row and its file under the library root.
    void add(int64_t id, File file, bool has_thumb = false, bool video = false) {
        const std::string name = fmt::format("p{}.{}", id, video ? "mov" : "jpg");
        fs::create_directories(root / "2024");
        switch (file) {
            case File::Colour: photo_fixtures::card_jpeg(root / "2024" / name, 640, 480); break;
            case File::Grey: photo_fixtures::solid_jpeg(root / "2024" / name, 640, 480, {120, 120, 120}); break;
            case File::Junk: picture_files::write_file(root / "2024" / name, std::vector<uint8_t>{'n', 'o', 'p', 'e'}); break;
            case File::Gone: break;
            case File::CutShort: {
                // A camera JPEG whose copy stopped at 60 % of its bytes.
                photo_fixtures::card_jpeg(root / "2024" / name, 640, 480);
                auto bytes = picture_files::read_file(root / "2024" / name);
                bytes.resize(bytes.size() * 6 / 10);
                picture_files::write_file(root / "2024" / name, bytes);
                break;
            }
        }
        exec(fmt::format(
            "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb, is_video) "
            "VALUES ({}, '{}', 1, '2024-01-01 00:00:00', 2024, 1, '2024/{}', '{}', {}, {})",
            id, hash_of(id), name, name, has_thumb ? 1 : 0, video ? 1 : 0));
    }
    std::string thumb_rel(int64_t id) const { return fs::relative(thumb(id), root).string(); }
    // An old thumbnail already on disk, recorded by the photo's row as the program records one.
    void old_thumb(int64_t id, bool grey) {
        unrecorded_thumb(id, grey);
        auto conn = catalog();
        library::put_derived_artifact(conn, id, "thumb", thumb_rel(id), thumb(id));
    }
    // A file at the thumbnail's name that no row records.
    void unrecorded_thumb(int64_t id, bool grey) {
        fs::create_directories(thumb(id).parent_path());
        if (grey) photo_fixtures::solid_jpeg(thumb(id), 36, 27, {50, 50, 50});
        else photo_fixtures::card_jpeg(thumb(id), 36, 27);
    }
    std::string thumb_hash_recorded(int64_t id) {
        return text(fmt::format("SELECT content_hash FROM artifacts WHERE photo_id={} AND tier='thumb'", id));
    }
    static std::string hash_at(const fs::path& p) { return library::hash_hex(*library::hash_file(p)); }
    int64_t has_thumb(int64_t id) { return number(fmt::format("SELECT has_thumb FROM photos WHERE id={}", id)); }
    int64_t thumb_rows(int64_t id) {
        return number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='thumb'", id));
    }
    Json final_progress(int64_t job) { return Json::parse(text(fmt::format("SELECT progress_json FROM jobs WHERE id={}", job))); }
    std::vector<Json> running(int64_t job) {
        std::vector<Json> out;
        for (auto& p : host.payloads("job_progress"))
            if (p["job_id"] == job && p["state"] == "running") out.push_back(p);
        return out;
    }
};

TEST(ThumbRegenJob, AllModeRemakesEveryPhotoAndKeepsWhatCannotBeReplaced) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour);
    lib.add(2, RegenLibrary::File::Colour, true);
    lib.old_thumb(2, false);
    lib.add(3, RegenLibrary::File::Gone, true);  // the drive went away; its thumbnail stays
    lib.old_thumb(3, false);
    lib.add(4, RegenLibrary::File::Junk);
    lib.add(5, RegenLibrary::File::Colour, false, true);  // a video: never listed
    lib.add(6, RegenLibrary::File::Grey);
    const auto old3 = picture_files::read_file(lib.thumb(3));
    const auto old2 = picture_files::read_file(lib.thumb(2));
    fs::create_directories(lib.root / ".orrerium/thumbs/.rebuild/zz");
    picture_files::write_file(lib.root / ".orrerium/thumbs/.rebuild/zz/left-by-a-crash.jpg", std::vector<uint8_t>{1});

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
    ASSERT_TRUE(started) << started.error();
    const auto id = std::optional<int64_t>(started->get<int64_t>());
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "done");
    const Json result = lib.final_progress(*id);
    EXPECT_EQ(result["rebuilt"], 3);
    EXPECT_EQ(result["failed"], 2);
    EXPECT_EQ(result["kept"], 0);
    EXPECT_EQ(result["total"], 5);
    EXPECT_EQ(result["remaining"], 0);
    EXPECT_EQ(result["mode"], "all");

    for (int64_t made : {1, 2, 6}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(lib.has_thumb(made), 1);
        EXPECT_EQ(lib.number(fmt::format("SELECT bytes FROM artifacts WHERE photo_id={} AND tier='thumb'", made)),
                  static_cast<int64_t>(fs::file_size(lib.thumb(made))));
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", made)),
                  ".orrerium/thumbs/" + fs::relative(lib.thumb(made), lib.root / ".orrerium/thumbs").string());
        // The row keeps the hash of the bytes made, which later removals prove the file by.
        EXPECT_EQ(lib.text(fmt::format("SELECT content_hash FROM artifacts WHERE photo_id={} AND tier='thumb'", made)),
                  library::hash_hex(*library::hash_file(lib.thumb(made))));
    }
    EXPECT_NE(picture_files::read_file(lib.thumb(2)), old2);
    EXPECT_EQ(result["bytes"], fs::file_size(lib.thumb(1)) + fs::file_size(lib.thumb(2)) + fs::file_size(lib.thumb(6)));
    EXPECT_EQ(picture_files::read_file(lib.thumb(3)), old3);
    EXPECT_EQ(lib.has_thumb(3), 1);
    EXPECT_EQ(lib.has_thumb(4), 0);
    EXPECT_EQ(lib.thumb_rows(4), 0);
    EXPECT_FALSE(fs::exists(lib.thumb(5)));
    EXPECT_FALSE(fs::exists(lib.root / ".orrerium/thumbs/.rebuild/zz"));
    EXPECT_EQ(lib.number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", *id)), 6);

    // The page heard the preparing phase, then the rebuild's own records, the last at the end.
    const auto events = lib.running(*id);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["detail"]["phase"], "preparing");
    EXPECT_EQ(events.back()["detail"]["phase"], "thumb_regen");
    EXPECT_EQ(events.back()["detail"]["remaining"], 0);
    EXPECT_EQ(events.back()["done"], 5);
    EXPECT_EQ(events.back()["total"], 5);
    EXPECT_GE(events.back()["detail"]["workers"].get<int>(), 1);

    // Why photo 4 still has none, and what the status counts say.
    auto reason = page.call("thumb_gap_reason", Json{{"photoId", 4}});
    ASSERT_TRUE(reason) << reason.error();
    EXPECT_EQ(*reason, "Orrerium could not read a picture out of this file. Your photo file is safe and unchanged. "
                       "Its tile stays grey.");
    // Photo 3's kept thumbnail is counted with the three made: its row records it.
    auto status = page.call("thumb_regen_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->dump(), fmt::format(R"({{"photos":5,"thumbs":4,"bytes":{},"thumb_px":360,"quality":85,)"
                                          R"("missing":1,"missing_dng":0}})",
                                          result["bytes"].get<uint64_t>() + fs::file_size(lib.thumb(3))));
}

TEST(ThumbRegenJob, MissingModeListsOnlyPhotosWithoutOneAndExplainsWhatCouldNotBeMade) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour, true);
    lib.old_thumb(1, true);  // has_thumb says yes: left alone, even though it is grey
    lib.add(2, RegenLibrary::File::Colour);
    lib.old_thumb(2, false);  // has_thumb says no, the file is there: remade
    lib.add(3, RegenLibrary::File::Gone);
    lib.old_thumb(3, false);
    lib.add(4, RegenLibrary::File::Junk);  // its file no longer decodes
    lib.old_thumb(4, false);
    const auto old1 = picture_files::read_file(lib.thumb(1));
    const auto old3 = picture_files::read_file(lib.thumb(3));
    const auto old4 = picture_files::read_file(lib.thumb(4));

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", true}});
    ASSERT_TRUE(started) << started.error();
    const auto id = std::optional<int64_t>(started->get<int64_t>());
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "done");
    const Json result = lib.final_progress(*id);
    EXPECT_EQ(result["mode"], "missing");
    EXPECT_EQ(result["total"], 3);
    EXPECT_EQ(result["rebuilt"], 1);
    EXPECT_EQ(result["failed"], 2);
    EXPECT_EQ(picture_files::read_file(lib.thumb(1)), old1);
    EXPECT_EQ(lib.has_thumb(2), 1);
    EXPECT_EQ(lib.thumb_rows(2), 1);
    EXPECT_EQ(picture_files::read_file(lib.thumb(3)), old3);  // kept, though its file is gone
    EXPECT_EQ(lib.has_thumb(3), 0);
    EXPECT_EQ(picture_files::read_file(lib.thumb(4)), old4);
    EXPECT_EQ(lib.has_thumb(4), 0);
    EXPECT_FALSE(fs::exists(library::bucketed_path(lib.root / ".orrerium/thumbs/.rebuild", RegenLibrary::hash_of(4))));

    EXPECT_EQ(*page.call("thumb_gap_reason", Json{{"photoId", 3}}),
              "Orrerium cannot find this file. The drive it is on may not be connected.");
    EXPECT_EQ(*page.call("thumb_gap_reason", Json{{"photoId", 4}}),
              "Orrerium could not read a picture out of this file. Your photo file is safe and unchanged. "
              "Its tile stays grey.");
    EXPECT_EQ(*page.call("thumb_gap_reason", Json{{"photoId", 1}}), "");   // it has one
    EXPECT_EQ(*page.call("thumb_gap_reason", Json{{"photoId", 99}}), "");  // not in the catalog
}

// A JPEG cut short is told as such, never called safe; a file that holds no picture at all, or a
// JPEG damaged inside that still ends where a JPEG ends, keeps the general sentence.
TEST(ThumbRegenJob, AMissingThumbnailsReasonTellsAJpegCutShort) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::CutShort);
    lib.add(2, RegenLibrary::File::Junk);
    lib.add(3, RegenLibrary::File::Colour);
    {
        // Photo 3: its picture data scrambled, its end marker still in place.
        const fs::path p = lib.root / "2024/p3.jpg";
        auto bytes = picture_files::read_file(p);
        for (std::size_t i = 200; i + 2 < bytes.size(); ++i) bytes[i] = 0xFF;
        picture_files::write_file(p, bytes);
    }
    const std::string general =
        "Orrerium could not read a picture out of this file. Your photo file is safe and unchanged. Its tile stays grey.";
    const std::string cut = *page.call("thumb_gap_reason", Json{{"photoId", 1}});
    EXPECT_EQ(cut,
              "This JPEG is cut short: the file ends partway through its picture, so it was damaged before Orrerium "
              "imported it (by a copy, a download or a card taken out too early). Orrerium keeps it exactly as it came "
              "but cannot show a picture from it, so its tile stays grey. If you still have a whole copy, import that "
              "one.");
    EXPECT_EQ(cut.find("safe"), std::string::npos);
    EXPECT_EQ(*page.call("thumb_gap_reason", Json{{"photoId", 2}}), general);
    EXPECT_EQ(*page.call("thumb_gap_reason", Json{{"photoId", 3}}), general);
}

// Two photos with the same content share one thumbnail file: when it is made again for one of
// them, the other's row describes the new bytes too, so that its removal later proves the file
// it names.
TEST(ThumbRegenJob, ARemadeThumbnailIsDescribedByEveryRowThatNamesIt) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(5, RegenLibrary::File::Colour, true);
    lib.old_thumb(5, false);
    const std::string shared = RegenLibrary::hash_of(5);
    EXPECT_EQ(lib.thumb_hash_recorded(5), RegenLibrary::hash_at(lib.thumb(5)));
    photo_fixtures::card_jpeg(lib.root / "2024/p6.jpg", 320, 240);
    lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb) "
                         "VALUES (6, '{}', 1, '2024-01-01 00:00:00', 2024, 1, '2024/p6.jpg', 'p6.jpg', 0)",
                         shared));

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", true}});
    ASSERT_TRUE(started) << started.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.final_progress(started->get<int64_t>())["rebuilt"], 1);
    const std::string now = library::hash_hex(*library::hash_file(lib.thumb(5)));
    for (int64_t id : {5, 6}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(lib.text(fmt::format("SELECT content_hash FROM artifacts WHERE photo_id={} AND tier='thumb'", id)), now);
        EXPECT_EQ(lib.number(fmt::format("SELECT bytes FROM artifacts WHERE photo_id={} AND tier='thumb'", id)),
                  static_cast<int64_t>(fs::file_size(lib.thumb(5))));
    }
}

// Ghost mode remakes grey thumbnails and measures their photos again; a grey full-quality copy
// the program rendered goes to the Trash to be made again in colour, but only the copy its row
// records: the camera's own JPEG kept as a RAW's copy is the user's photograph and stays, and
// so does a file someone put in a rendered copy's place.
TEST(ThumbRegenJob, GhostModeRepairsGreyThumbnailsTheirFullCopiesAndMeasurements) {
    testing_support::TrashEnv trash;
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour, true);
    lib.old_thumb(1, true);
    // A grey full-quality copy, recorded as the program records one (its length and hash).
    const auto grey_full = [&](int64_t id, const std::string& suffix) {
        fs::path full = library::bucketed_path(lib.root / ".orrerium/derived/full", RegenLibrary::hash_of(id));
        full.replace_filename(RegenLibrary::hash_of(id) + suffix);
        fs::create_directories(full.parent_path());
        picture_files::write_file(full, picture_files::jpeg_bytes(64, 48, 1));
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'full', "
                             "'{}', {}, '{}')",
                             id, fs::relative(full, lib.root).string(), fs::file_size(full), RegenLibrary::hash_at(full)));
        return full;
    };
    // Its full-quality copy came out grey too; the original (a colour JPEG) offers colour.
    const fs::path full = grey_full(1, ".jpg");
    lib.exec("UPDATE photos SET phash=1234, width=1, height=1 WHERE id=1");
    lib.add(2, RegenLibrary::File::Colour, true);
    lib.old_thumb(2, false);  // colour: left alone
    lib.add(3, RegenLibrary::File::Colour);  // no thumbnail at all: not made in this mode
    lib.add(4, RegenLibrary::File::Grey, true);
    lib.old_thumb(4, true);  // grey photo: its new thumbnail is grey too, the old one stays
    lib.add(5, RegenLibrary::File::Colour, true);
    lib.old_thumb(5, true);
    const fs::path camera = grey_full(5, ".camera.jpg");  // the camera's own JPEG, in black and white
    lib.add(6, RegenLibrary::File::Colour, true);
    lib.old_thumb(6, true);
    const fs::path replaced = grey_full(6, ".jpg");
    const auto someone_elses = picture_files::jpeg_bytes(80, 60, 1);
    picture_files::write_file(replaced, someone_elses);
    const auto old2 = picture_files::read_file(lib.thumb(2));
    const auto old4 = picture_files::read_file(lib.thumb(4));
    const auto camera_bytes = picture_files::read_file(camera);

    // Both switches: ghost mode wins and lists every photo.
    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", true}, {"onlyMissing", true}});
    ASSERT_TRUE(started) << started.error();
    const auto id = std::optional<int64_t>(started->get<int64_t>());
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "done");
    const Json result = lib.final_progress(*id);
    EXPECT_EQ(result["mode"], "ghosts");
    EXPECT_EQ(result["total"], 6);
    EXPECT_EQ(result["rebuilt"], 3);
    EXPECT_EQ(result["kept"], 3);
    EXPECT_EQ(result["full_copies_dropped"], 1);
    EXPECT_EQ(result["phashes_repaired"], 3);

    for (int64_t id : {1, 5, 6}) EXPECT_FALSE(thumbs::is_ghost(thumbs::measure_ghost(lib.thumb(id)))) << id;
    EXPECT_FALSE(fs::exists(full));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND photo_id=1"), 0);
    // Sent to the Trash, not deleted for good (the only item of the Trash from this library).
    const auto binned = testing_support::trash_entries_from(lib.root);
    ASSERT_EQ(binned.size(), 1u);
    EXPECT_EQ(binned.front().original, full);
    EXPECT_EQ(picture_files::read_file(camera), camera_bytes);
    EXPECT_EQ(picture_files::read_file(replaced), someone_elses);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND photo_id IN (5, 6)"), 2);
    // Measured and hashed again from its file, and findable by that hash in the shared index.
    const auto hash = phash::phash_of_path(lib.root / "2024/p1.jpg");
    ASSERT_TRUE(hash);
    EXPECT_EQ(lib.text("SELECT phash || ' ' || width || 'x' || height FROM photos WHERE id=1"),
              fmt::format("{} 640x480", static_cast<int64_t>(*hash)));
    {
        auto& shared = lookalike_index::process_index();
        std::lock_guard lock(shared.mutex);
        const auto found = shared.index.query(*hash, 100);
        EXPECT_TRUE(std::find(found.begin(), found.end(), lookalike_index::LookAlike{1, 100}) != found.end());
        shared.index.remove(1);
    }
    EXPECT_EQ(picture_files::read_file(lib.thumb(2)), old2);
    EXPECT_FALSE(fs::exists(lib.thumb(3)));
    EXPECT_EQ(lib.has_thumb(3), 0);
    EXPECT_EQ(picture_files::read_file(lib.thumb(4)), old4);
}

// Photos 1 and 7 of one content (their files in colour) sharing one grey thumbnail and one grey
// full-quality copy, each with a row naming both; answers the copy's place.
fs::path two_photos_sharing_a_grey_copy(RegenLibrary& lib) {
    lib.add(1, RegenLibrary::File::Colour, true);
    lib.old_thumb(1, true);
    fs::path full = library::bucketed_path(lib.root / ".orrerium/derived/full", RegenLibrary::hash_of(1));
    full.replace_filename(RegenLibrary::hash_of(1) + ".jpg");
    fs::create_directories(full.parent_path());
    picture_files::write_file(full, picture_files::jpeg_bytes(64, 48, 1));
    const std::string full_rel = fs::relative(full, lib.root).string();
    photo_fixtures::card_jpeg(lib.root / "2024/p7.jpg", 640, 480);
    lib.exec(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb) "
                         "VALUES (7, '{}', 1, '2024-01-01 00:00:00', 2024, 1, '2024/p7.jpg', 'p7.jpg', 1)",
                         RegenLibrary::hash_of(1)));
    {
        auto conn = lib.catalog();
        library::put_derived_artifact(conn, 7, "thumb", lib.thumb_rel(1), lib.thumb(1));
    }
    for (int64_t id : {1, 7})
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'full', "
                             "'{}', {}, '{}')",
                             id, full_rel, fs::file_size(full), RegenLibrary::hash_at(full)));
    return full;
}

// Two photos of one content share their grey thumbnail and their grey full-quality copy, grey
// for both: the copy goes to the Trash once, and no row is left naming it.
TEST(ThumbRegenJob, AGreyFullCopyPhotosOfOneContentShareGoesWithEveryRowNamingIt) {
    testing_support::TrashEnv trash;
    RegenLibrary lib;
    JobCommands page(lib);
    const fs::path full = two_photos_sharing_a_grey_copy(lib);

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", true}, {"onlyMissing", false}});
    ASSERT_TRUE(started) << started.error();
    lib.wait_gate_free();
    const Json result = lib.final_progress(started->get<int64_t>());
    EXPECT_EQ(lib.job_state(started->get<int64_t>()), "done") << result.dump();
    EXPECT_FALSE(thumbs::is_ghost(thumbs::measure_ghost(lib.thumb(1))));
    EXPECT_EQ(result["full_copies_dropped"], 1) << result.dump();
    EXPECT_FALSE(fs::exists(full));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), 0);
    const auto binned = testing_support::trash_entries_from(lib.root);
    ASSERT_EQ(binned.size(), 1u);
    EXPECT_EQ(binned.front().original, full);
}

// A ghost repair killed the moment the grey copy two photos of one content share is in the
// Trash, before the rows naming it go: the next launch takes both rows, so none names a file
// gone, and the copy stays in the Trash once; the next run finds nothing more to drop.
TEST(ThumbRegenJob, AGreyFullCopyKilledOnceInTheTrashLosesEveryRowNamingItAtTheNextLaunch) {
    testing_support::TrashEnv trash;
    RegenLibrary lib;
    JobCommands page(lib);
    const fs::path full = two_photos_sharing_a_grey_copy(lib);
    const auto grey = picture_files::read_file(full);
    lib.setup_done();

    const int status = testing_support::run_test_child(
        "ThumbRegenKillChild.RunsTheRebuildUntilItIsKilled",
        {"ORR_THUMBS_CHILD_LIBRARY=" + lib.root.string(), "ORR_THUMBS_CHILD_AT=copy_sent", "ORR_THUMBS_CHILD_GHOSTS=1"});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached the send: " << status;
    ASSERT_FALSE(fs::exists(full));

    // Started again: the launch's repair of what was recorded.
    {
        auto conn = catalog::open_catalog(lib.root);
        ASSERT_TRUE(conn) << conn.error();
        catalog::recover_interrupted_work(*conn, lib.root);
        const auto recovered = move_intent::recover(*conn, file_guard::Roots::of(lib.root, lib.state.settings_copy()));
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
    const auto binned = testing_support::trash_entries_from(lib.root);
    ASSERT_EQ(binned.size(), 1u);
    EXPECT_EQ(binned.front().original, full);
    EXPECT_EQ(picture_files::read_file(binned.front().stored), grey);

    lib.before_act();
    auto again = page.call("thumb_regen_start", Json{{"onlyGhosts", true}, {"onlyMissing", false}});
    ASSERT_TRUE(again) << again.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.final_progress(again->get<int64_t>())["full_copies_dropped"], 0);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

// Whether a grey full-quality copy goes is decided from the photo's own file as its row proves
// it: a file put at the photo's place after its new thumbnail was made (other bytes of its
// length, another length, a link to its very bytes) decides nothing. The grey copy stays with
// its row, and the run says why.
TEST(ThumbRegenJob, AGreyFullCopyStaysWhenThePhotosFileIsNotItsOwn) {
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        testing_support::TrashEnv trash;
        RegenLibrary lib;
        JobCommands page(lib);
        lib.add(1, RegenLibrary::File::Colour, true);
        lib.old_thumb(1, true);
        fs::path full = library::bucketed_path(lib.root / ".orrerium/derived/full", RegenLibrary::hash_of(1));
        full.replace_filename(RegenLibrary::hash_of(1) + ".jpg");
        fs::create_directories(full.parent_path());
        picture_files::write_file(full, picture_files::jpeg_bytes(64, 48, 1));
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (1, 'full', "
                             "'{}', {}, '{}')",
                             fs::relative(full, lib.root).string(), fs::file_size(full), RegenLibrary::hash_at(full)));
        const auto grey = picture_files::read_file(full);
        const fs::path place = lib.root / "2024/p1.jpg";
        const std::string own = testing_support::read_bytes(place);
        // Once the new thumbnail stands, before the grey copy is judged.
        thumbs::set_rebuild_step_hook([&](std::string_view step) {
            if (step == "placed") sub.apply(place, own, lib.dir / "aside.jpg");
        });

        auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", true}, {"onlyMissing", false}});
        ASSERT_TRUE(started) << started.error();
        lib.wait_gate_free();
        thumbs::set_rebuild_step_hook({});
        const Json result = lib.final_progress(started->get<int64_t>());
        EXPECT_EQ(result["rebuilt"], 1) << result.dump();
        EXPECT_EQ(result["full_copies_dropped"], 0) << result.dump();
        EXPECT_EQ(result["full_copies_kept"], 1) << result.dump();
        ASSERT_EQ(result["full_copies_kept_notes"].size(), 1u) << result.dump();
        const std::string note = result["full_copies_kept_notes"][0].get<std::string>();
        EXPECT_TRUE(note.starts_with("Orrerium did not read ")) << note;
        EXPECT_NE(note.find("2024/p1.jpg"), std::string::npos) << note;
        EXPECT_NE(note.find(sub.what), std::string::npos) << note;
        EXPECT_EQ(picture_files::read_file(full), grey);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND photo_id=1"), 1);
        EXPECT_TRUE(testing_support::trash_entries_from(lib.root).empty());
        testing_support::restore_file(place, own);
    }
}

TEST(ThumbRegenJob, ResumesAfterItsCheckpoint) {
    RegenLibrary lib;
    JobCommands page(lib);
    for (int64_t id = 1; id <= 6; ++id) lib.add(id, RegenLibrary::File::Colour);
    lib.add(7, RegenLibrary::File::Colour, false, true);
    struct Case {
        const char* params;
        const char* mode;
        bool grey_thumbs;  // every photo starts with a grey thumbnail (and has_thumb 1)
        int64_t listed, done_before;
    };
    // Paused after photo 3: all and ghost modes count the three as done, missing mode lists
    // only photos still without a thumbnail and counts nothing as done.
    const Case cases[] = {{R"({"only_ghosts":false,"only_missing":false})", "all", false, 3, 3},
                          {R"({"only_ghosts":false,"only_missing":true})", "missing", false, 3, 0},
                          {R"({"only_ghosts":true,"only_missing":false})", "ghosts", true, 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        lib.exec(fmt::format("UPDATE photos SET has_thumb={}", c.grey_thumbs ? 1 : 0));
        lib.exec("DELETE FROM artifacts");
        fs::remove_all(lib.root / ".orrerium" / "thumbs");
        if (c.grey_thumbs)
            for (int64_t id = 1; id <= 6; ++id) lib.old_thumb(id, true);
        lib.host.clear();
        lib.exec(fmt::format("INSERT INTO jobs(kind, state, params_json, checkpoint) VALUES ('thumb_regen', 'paused', "
                             "'{}', 3)",
                             c.params));
        const int64_t job = lib.number("SELECT MAX(id) FROM jobs");
        auto resumed = page.call("job_resume", Json{{"id", job}});
        ASSERT_TRUE(resumed) << resumed.error();
        lib.wait_gate_free();
        EXPECT_EQ(lib.job_state(job), "done");
        for (int64_t id = 1; id <= 6; ++id) {
            SCOPED_TRACE(id);
            // A grey thumbnail made before had its row already; only the rebuilt ones are new.
            EXPECT_EQ(lib.thumb_rows(id), id > 3 || c.grey_thumbs ? 1 : 0);
            if (c.grey_thumbs) EXPECT_EQ(thumbs::is_ghost(thumbs::measure_ghost(lib.thumb(id))), id <= 3);
            else EXPECT_EQ(lib.has_thumb(id), id > 3 ? 1 : 0);
        }
        const Json result = lib.final_progress(job);
        EXPECT_EQ(result["rebuilt"], c.listed);
        EXPECT_EQ(result["total"], c.listed + c.done_before);
        const auto events = lib.running(job);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["done"], c.listed + c.done_before);
        EXPECT_EQ(events.back()["detail"]["mode"], c.mode);
        EXPECT_EQ(lib.number(fmt::format("SELECT checkpoint FROM jobs WHERE id={}", job)), 6);
    }
}

// The kill test's child: the rebuild job's row, then its body, killing itself at the step
// ORR_THUMBS_CHILD_AT names.
TEST(ThumbRegenKillChild, RunsTheRebuildUntilItIsKilled) {
    const char* lib = std::getenv("ORR_THUMBS_CHILD_LIBRARY");
    if (!lib) GTEST_SKIP() << "only run as the kill test's child";
    const std::string at = std::getenv("ORR_THUMBS_CHILD_AT");
    thumbs::install_thumb_regen_body();
    auto conn = catalog::open_catalog(lib);
    ASSERT_TRUE(conn);
    const Json params{{"only_ghosts", std::getenv("ORR_THUMBS_CHILD_GHOSTS") != nullptr},
                      {"only_missing", std::getenv("ORR_THUMBS_CHILD_MISSING") != nullptr}};
    ASSERT_TRUE(jobs::insert_running_job(*conn, "thumb_regen", params));
    settings::Settings s;
    s.library_root = lib;
    auto choice = jobs::choose_body("thumb_regen", params);
    ASSERT_TRUE(choice);
    jobs::ProgressReporter progress("thumb_regen", 1, std::make_shared<std::atomic<uint64_t>>(0), jobs::system_clock().now(),
                                    jobs::system_clock());
    const std::string kind = "thumb_regen";
    const fs::path root(lib);
    jobs::JobInputs in{*conn, kind, root, s, params, *choice, core::make_flag(), core::make_flag(), progress};
    thumbs::set_rebuild_step_hook([at](std::string_view step) {
        if (step == at) ::kill(::getpid(), SIGKILL);
    });
    if (at == "temporary")
        own_file::observe_temporary_written([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
    if (at == "copy_sent") library::observe_copy_trashed([] { ::kill(::getpid(), SIGKILL); });
    (void)thumbs::run_thumb_regen(in);
    FAIL() << "the child was not killed";
}

// A rebuild killed at each point where a thumbnail file stands and its row is not written yet,
// then the launch's repair: nothing is left in the thumbnail folder that no photo accounts
// for, an old thumbnail is still whole or replaced with its rows recording the new bytes, a
// new one the run had not recorded yet is gone, and the next run records the photo's
// thumbnail (never refusing the one a kill left).
TEST(ThumbRegenJob, KilledBetweenAThumbnailFileAndItsRowNothingIsLeftUnaccounted) {
    const struct {
        const char* step;
        bool only_missing;
        bool had_one;  // the photo already had a thumbnail, which the run was replacing
    } cases[] = {{"fresh", false, true},       {"temporary", false, true}, {"recording", false, true},
                 {"recording", true, false},   {"placed", true, false},    {"placed", false, true}};
    int64_t id = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{} ({}, {})", k.step, k.only_missing ? "missing" : "all",
                                 k.had_one ? "replacing" : "new"));
        RegenLibrary lib;
        JobCommands page(lib);
        ++id;
        lib.add(id, RegenLibrary::File::Colour, k.had_one);
        if (k.had_one) lib.old_thumb(id, false);
        const auto old = k.had_one ? picture_files::read_file(lib.thumb(id)) : std::vector<uint8_t>{};
        lib.setup_done();
        std::vector<std::string> env{"ORR_THUMBS_CHILD_LIBRARY=" + lib.root.string(), std::string("ORR_THUMBS_CHILD_AT=") + k.step};
        if (k.only_missing) env.push_back("ORR_THUMBS_CHILD_MISSING=1");
        const int status = testing_support::run_test_child("ThumbRegenKillChild.RunsTheRebuildUntilItIsKilled", env);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        EXPECT_TRUE(killed) << "never reached " << k.step << ": " << status;
        if (!killed) continue;

        // Started again: the launch's repair of the library's caches and recorded files.
        {
            auto conn = catalog::open_catalog(lib.root);
            ASSERT_TRUE(conn) << conn.error();
            catalog::recover_interrupted_work(*conn, lib.root);
            const auto recovered = move_intent::recover(*conn, file_guard::Roots::of(lib.root, lib.state.settings_copy()));
            EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        }
        (void)library::remove_cache_leftovers(lib.root);
        thumbs::clear_interrupted_rebuilds(lib.root, lib.state.settings_copy());
        for (const auto& line : testing_support::library_discrepancies(lib.root, lib.state.settings_copy()))
            EXPECT_EQ(line.find("accounts for"), std::string::npos) << line;
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
        const std::string step = k.step;
        if (step == "fresh" || step == "temporary") EXPECT_EQ(picture_files::read_file(lib.thumb(id)), old);
        else if (k.had_one) EXPECT_NE(picture_files::read_file(lib.thumb(id)), old);
        if (k.had_one) {
            // The thumbnail at the name is the one its row records, old or new.
            EXPECT_EQ(lib.thumb_hash_recorded(id), RegenLibrary::hash_at(lib.thumb(id)));
        } else if (step == "recording") {
            // Never recorded: the launch took the run's own copy away.
            EXPECT_FALSE(fs::exists(fs::symlink_status(lib.thumb(id))));
            EXPECT_EQ(lib.thumb_rows(id), 0);
        } else {
            EXPECT_EQ(lib.thumb_hash_recorded(id), RegenLibrary::hash_at(lib.thumb(id)));
        }
        for (const auto& e : fs::directory_iterator(lib.thumb(id).parent_path()))
            EXPECT_EQ(e.path(), lib.thumb(id)) << "left beside the thumbnail";

        lib.before_act();
        auto again = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", k.only_missing}});
        ASSERT_TRUE(again) << again.error();
        lib.wait_gate_free();
        EXPECT_EQ(lib.final_progress(again->get<int64_t>())["not_replaced"], 0);
        EXPECT_EQ(lib.has_thumb(id), 1);
        EXPECT_EQ(lib.thumb_rows(id), 1);
        EXPECT_EQ(lib.thumb_hash_recorded(id), RegenLibrary::hash_at(lib.thumb(id)));
    }
}

// A photo's file holding other bytes than its row records (another photo's, put in its place)
// gives no thumbnail: the one it had stays with its record, one it lacked is not made, and the
// card is told why; once its own bytes are back, its thumbnail is made from them.
TEST(ThumbRegenJob, APhotoWhoseFileIsNotTheRecordedOneGetsNoNewThumbnailAndTheCardSaysWhy) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour, true);
    lib.old_thumb(1, false);
    lib.add(2, RegenLibrary::File::Colour);
    lib.before_act();  // the rows describe the photos' own files
    // The fixture's check would take the strangers' bytes for the photos'; the library is
    // checked at the end, once their own bytes are back.
    lib.consistency.opt_out("the photos' files hold other bytes on purpose until the end");
    std::map<int64_t, std::vector<uint8_t>> own;
    for (int64_t id : {1, 2}) {
        const fs::path file = lib.root / fmt::format("2024/p{}.jpg", id);
        own[id] = picture_files::read_file(file);
        photo_fixtures::solid_jpeg(file, 320, 240, {200, 30, 30});
    }
    const auto old1 = picture_files::read_file(lib.thumb(1));
    const std::string recorded1 = lib.thumb_hash_recorded(1);

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
    ASSERT_TRUE(started) << started.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(started->get<int64_t>()), "done");
    const Json result = lib.final_progress(started->get<int64_t>());
    EXPECT_EQ(result["rebuilt"], 0);
    EXPECT_EQ(result["failed"], 0);
    EXPECT_EQ(result["source_refused"], 2);
    std::vector<std::string> notes = result["source_refused_notes"].get<std::vector<std::string>>();
    ASSERT_EQ(notes.size(), 2u) << result.dump();
    std::sort(notes.begin(), notes.end());
    for (int64_t id : {1, 2}) {
        const std::string& note = notes[static_cast<std::size_t>(id - 1)];
        EXPECT_TRUE(note.starts_with(fmt::format("Orrerium did not make a picture from 2024/p{}.jpg: the file there ", id)))
            << note;
    }
    EXPECT_EQ(picture_files::read_file(lib.thumb(1)), old1);
    EXPECT_EQ(lib.thumb_hash_recorded(1), recorded1);
    EXPECT_FALSE(fs::exists(lib.thumb(2)));
    EXPECT_EQ(lib.has_thumb(2), 0);

    for (const auto& [id, bytes] : own) picture_files::write_file(lib.root / fmt::format("2024/p{}.jpg", id), bytes);
    auto again = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
    ASSERT_TRUE(again) << again.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.final_progress(again->get<int64_t>())["rebuilt"], 2);
    EXPECT_NE(picture_files::read_file(lib.thumb(1)), old1);
    EXPECT_EQ(lib.has_thumb(2), 1);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root, lib.state.settings_copy()));
}

// A thumbnail that took a name of its own beside a file someone else put at its name is rebuilt
// where its row records it; the file at the name stays as it is.
TEST(ThumbRegenJob, AThumbnailUnderANameOfItsOwnIsRebuiltWhereItsRowRecordsIt) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour, true);
    fs::path own = lib.thumb(1);
    own.replace_filename(RegenLibrary::hash_of(1) + ".0123456789ab.jpg");
    fs::create_directories(own.parent_path());
    photo_fixtures::card_jpeg(own, 36, 27);
    {
        auto conn = lib.catalog();
        library::put_derived_artifact(conn, 1, "thumb", fs::relative(own, lib.root).string(), own);
    }
    meta_fixtures::write_file(lib.thumb(1), "someone else's file");
    const auto old = picture_files::read_file(own);

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
    ASSERT_TRUE(started) << started.error();
    lib.wait_gate_free();
    const Json result = lib.final_progress(started->get<int64_t>());
    EXPECT_EQ(result["rebuilt"], 1) << result.dump();
    EXPECT_EQ(result["not_replaced"], 0);
    EXPECT_NE(picture_files::read_file(own), old);
    EXPECT_EQ(lib.thumb_hash_recorded(1), RegenLibrary::hash_at(own));
    EXPECT_EQ(meta_fixtures::read_file(lib.thumb(1)), "someone else's file");
}

TEST(ThumbRegenJob, AThumbnailThatIsNotTheRecordedOneStaysAndTheAnswerSaysSo) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour, true);
    lib.unrecorded_thumb(1, false);
    lib.add(2, RegenLibrary::File::Colour, true);
    lib.old_thumb(2, false);
    photo_fixtures::solid_jpeg(lib.thumb(2), 36, 27, {70, 70, 70});  // someone else's bytes since
    lib.add(3, RegenLibrary::File::Colour, true);
    lib.old_thumb(3, false);
    const auto old1 = picture_files::read_file(lib.thumb(1));
    const auto old2 = picture_files::read_file(lib.thumb(2));
    const auto old3 = picture_files::read_file(lib.thumb(3));
    const std::string recorded2 = lib.thumb_hash_recorded(2);

    for (const bool only_missing : {false, true}) {
        SCOPED_TRACE(only_missing ? "missing" : "all");
        lib.exec("UPDATE photos SET has_thumb=0 WHERE id IN (1, 2)");
        auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", only_missing}});
        ASSERT_TRUE(started) << started.error();
        const int64_t id = started->get<int64_t>();
        lib.wait_gate_free();
        EXPECT_EQ(lib.job_state(id), "done");
        const Json result = lib.final_progress(id);
        EXPECT_EQ(result["rebuilt"], only_missing ? 0 : 1);
        EXPECT_EQ(result["failed"], 0);
        EXPECT_EQ(result["not_replaced"], 2);
        // The photos' thumbnails are made side by side: their notes come in the order they end.
        std::vector<std::string> notes = result["not_replaced_notes"].get<std::vector<std::string>>();
        ASSERT_EQ(notes.size(), 2u) << result.dump();
        const std::string first = fmt::format("Orrerium did not overwrite {}: ", lib.thumb_rel(1));
        if (!notes[0].starts_with(first)) std::swap(notes[0], notes[1]);
        EXPECT_EQ(notes[0], fmt::format("Orrerium did not overwrite {}: no thumbnail it recorded stands there, so it "
                                        "kept that file and made no new thumbnail.",
                                        lib.thumb_rel(1)));
        const std::string other = notes[1];
        EXPECT_TRUE(other.starts_with(fmt::format("Orrerium did not overwrite {}: the file there ", lib.thumb_rel(2))))
            << other;
        EXPECT_TRUE(other.ends_with("Nothing was changed.")) << other;
        EXPECT_EQ(picture_files::read_file(lib.thumb(1)), old1);
        EXPECT_EQ(lib.thumb_rows(1), 0);
        EXPECT_EQ(picture_files::read_file(lib.thumb(2)), old2);
        EXPECT_EQ(lib.thumb_hash_recorded(2), recorded2);
        if (!only_missing) {
            EXPECT_NE(picture_files::read_file(lib.thumb(3)), old3);
            EXPECT_EQ(lib.thumb_hash_recorded(3), RegenLibrary::hash_at(lib.thumb(3)));
        }
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
    }
}

TEST(ThumbRegenJob, ARaisedFlagStopsBeforeTheNextChunkAndNothingDoneFailsTheJob) {
    RegenLibrary lib;
    for (int64_t id = 1; id <= 3; ++id) lib.add(id, RegenLibrary::File::Colour);
    // Called as the runner calls it, with pause raised: nothing is processed, no checkpoint.
    auto conn = lib.catalog();
    const auto settings = lib.state.settings_copy();
    auto heartbeat = std::make_shared<std::atomic<uint64_t>>(0);
    jobs::ProgressReporter progress("thumb_regen", 42, heartbeat, jobs::system_clock().now(), jobs::system_clock());
    const Json params{{"only_ghosts", false}, {"only_missing", false}};
    const jobs::BodyChoice choice{"thumb_regen", {}, {}, {}, {}};
    const std::string kind = "thumb_regen";
    jobs::JobInputs in{conn, kind, lib.root, settings, params, choice, core::make_flag(false), core::make_flag(true), progress};
    auto paused = thumbs::run_thumb_regen(in);
    EXPECT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused);
    EXPECT_EQ(paused.progress["remaining"], 3);
    EXPECT_EQ(paused.progress["rebuilt"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE has_thumb=1"), 0);
    in.pause = core::make_flag(false);
    in.stop = core::make_flag(true);
    EXPECT_EQ(thumbs::run_thumb_regen(in).kind, jobs::JobOutcome::Kind::Cancelled);

    // Every photo failing fails the job, saying nothing was lost.
    for (int64_t id = 1; id <= 3; ++id) fs::remove(lib.root / fmt::format("2024/p{}.jpg", id));
    JobCommands page(lib);
    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
    ASSERT_TRUE(started) << started.error();
    const auto id = std::optional<int64_t>(started->get<int64_t>());
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "failed");
    EXPECT_EQ(lib.text(fmt::format("SELECT error FROM jobs WHERE id={}", *id)),
              "Nothing could be done: all 3 thumbnails failed. Nothing was lost \u2014 see the details below for why, "
              "fix it, and press Resume.");
    EXPECT_EQ(lib.final_progress(*id)["failed"], 3);

    // The sentence says to fix it and press Resume: once the files are back, Resume makes
    // their thumbnails rather than carrying on after the last photo it failed on.
    for (int64_t id = 1; id <= 3; ++id) photo_fixtures::card_jpeg(lib.root / fmt::format("2024/p{}.jpg", id), 640, 480);
    lib.setup_done();  // the files put back are the test's own doing
    auto resumed = page.call("job_resume", Json{{"id", *id}});
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "done");
    EXPECT_EQ(lib.final_progress(*id)["rebuilt"], 3);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE has_thumb=1"), 3);
}

TEST(ThumbRegenJob, AnEmptyLibraryIsDoneAtOnceAndBadArgumentsAreRefused) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour, false, true);  // only a video
    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
    ASSERT_TRUE(started) << started.error();
    const auto id = std::optional<int64_t>(started->get<int64_t>());
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(*id), "done");
    const Json result = lib.final_progress(*id);
    EXPECT_EQ(result["total"], 0);
    EXPECT_EQ(result["rebuilt"], 0);
    const auto events = lib.running(*id);
    ASSERT_EQ(events.size(), 2u);  // "preparing", then the one closing report
    EXPECT_EQ(events[1]["detail"]["remaining"], 0);

    for (const Json& bad : {Json{{"onlyGhosts", true}}, Json{{"onlyGhosts", "yes"}, {"onlyMissing", false}},
                            Json{{"onlyGhosts", 1}, {"onlyMissing", 0}}}) {
        SCOPED_TRACE(bad.dump());
        auto refused = page.call("thumb_regen_start", bad);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("invalid args"), std::string::npos) << refused.error();
    }
    for (const Json& bad : {Json::object(), Json{{"photoId", "1"}}, Json{{"photoId", 1.5}},
                            Json{{"photoId", "1; DROP TABLE photos"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(page.call("thumb_gap_reason", bad));
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 1);
}

TEST(ThumbRegenJob, TheInstalledDecodersAreAskedAfreshWhenItStarts) {
    RegenLibrary lib;
    JobCommands page(lib);
    lib.add(1, RegenLibrary::File::Colour);
    decode::set_codec_extensions({"jpg"});  // as claimed before a decoder was installed
    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", false}});
    ASSERT_TRUE(started) << started.error();
    lib.wait_gate_free();
    const bool after = decode::codecs_can_decode("cr2");
    decode::forget_codec_extensions();
    EXPECT_EQ(after, decode::codecs_can_decode("cr2"));
    EXPECT_TRUE(after) << "LibRaw reads CR2 files";
}

// A catalog from before thumbnails' rows recorded their content: its upgrade recorded, for each
// photo with a thumbnail, whatever file stood at the content's name by its length (here another
// picture put there, or an empty file). Such a row proves nothing: its file
// is never shown for the photo, nor written over or removed; a rebuild of the missing thumbnails
// gives the photo a thumbnail of its own under a name recorded before it is made.
TEST(ThumbRegenJob, AnOlderCatalogsThumbnailRowWithoutItsContentIsNeverShownAndThePhotoGetsAProvenOne) {
    RegenLibrary lib;
    JobCommands page(lib);
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(catalog::catalog_path(lib.root).string() + end);
    const fs::path thumbs = lib.root / ".orrerium" / "thumbs";
    struct Old {
        int64_t id;
        std::string hash, rel, stranger;
    };
    std::vector<Old> photos;
    {
        auto old = testing_support::catalog_at(lib.root, 2);
        ASSERT_TRUE(old) << old.error();
        for (int64_t id : {1, 2}) {
            const std::string name = fmt::format("2024/p{}.jpg", id);
            fs::create_directories(lib.root / "2024");
            photo_fixtures::card_jpeg(lib.root / name, 640 + 16 * static_cast<int>(id), 480);
            const std::string hash = RegenLibrary::hash_at(lib.root / name);
            const fs::path at = library::bucketed_path(thumbs, hash);
            fs::create_directories(at.parent_path());
            // Photo 1: another picture at its name; photo 2: an empty file, recorded as no length.
            if (id == 1) photo_fixtures::solid_jpeg(at, 36, 27, {200, 40, 40});
            else picture_files::write_file(at, std::vector<uint8_t>{});
            photos.push_back({id, hash, fs::relative(at, lib.root).string(), RegenLibrary::hash_at(at)});
            // The rows that version wrote: the photo's file and its thumbnail, by length alone.
            ASSERT_TRUE(old->exec(fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, has_thumb) "
                "VALUES ({0}, '{1}', {2}, '2024-01-01 00:00:00', 2024, 1, '{3}', 'p{0}.jpg', 1);"
                "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({0}, 'original_copy', '{3}', {2}), "
                "({0}, 'thumb', '{4}', {5})",
                id, hash, fs::file_size(lib.root / name), name, fs::relative(at, lib.root).string(), fs::file_size(at))));
        }
    }
    // Opened as the program opens it, the catalog is upgraded.
    (void)lib.catalog();
    lib.setup_done();
    const auto roots = file_guard::Roots::of(lib.root, lib.state.settings_copy());
    for (const auto& p : photos) {
        SCOPED_TRACE(p.id);
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path || '|' || COALESCE(content_hash, 'none') FROM artifacts "
                                       "WHERE photo_id={} AND tier='thumb'",
                                       p.id)),
                  p.rel + "|none");
        auto conn = lib.catalog();
        EXPECT_EQ(library::shown_thumbnail(conn, roots, p.id), std::nullopt);
    }

    auto started = page.call("thumb_regen_start", Json{{"onlyGhosts", false}, {"onlyMissing", true}});
    ASSERT_TRUE(started) << started.error();
    const int64_t id = started->get<int64_t>();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(id), "done");
    const Json result = lib.final_progress(id);
    EXPECT_EQ(result["rebuilt"], 2) << result.dump();
    // The library check lists the files the old rows named among the leftovers no row records,
    // though they stand at the photos' thumbnail names.
    const auto checked = library::scan_orphans(lib.root, std::nullopt, std::nullopt, library::kNoScanLimit);
    ASSERT_TRUE(checked) << checked.error();
    const std::set<std::string> leftovers(checked->orphans.begin(), checked->orphans.end());
    for (const auto& p : photos) EXPECT_TRUE(leftovers.contains(p.rel)) << p.rel;
    for (const auto& p : photos) {
        SCOPED_TRACE(p.id);
        const std::string now =
            lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='thumb'", p.id));
        EXPECT_NE(now, p.rel);
        EXPECT_TRUE(fs::path(now).filename().string().starts_with(p.hash + ".")) << now;
        ASSERT_TRUE(fs::is_regular_file(lib.root / now)) << now;
        EXPECT_EQ(lib.thumb_hash_recorded(p.id), RegenLibrary::hash_at(lib.root / now));
        auto conn = lib.catalog();
        EXPECT_EQ(library::shown_thumbnail(conn, roots, p.id), lib.root / now);
        // The file the old row named stays as it was, for the search for files the catalog does
        // not know; no row records it now, and the test takes its own picture away.
        EXPECT_EQ(RegenLibrary::hash_at(lib.root / p.rel), p.stranger);
        fs::remove(lib.root / p.rel);
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
}

}  // namespace
