// The pair commands as the Duplicates page calls them: the read-only report with every
// verdict of the classification (the 98 % edge in both directions, both edit reasons, the
// three unrankable reasons), and the resolution job with its real body, its undo entry, its
// refusal behind a busy gate and a fresh Quick-View Copy before any JPEG is archived.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/wait.h>
#include <unistd.h>

#include "support/derived_rows.h"
#include "support/job_fixture.h"
#include "support/library_consistency.h"
#include "support/meta_fixtures.h"
#include "support/picture_files.h"
#include "support/raw_fixtures.h"
#include "support/test_child.h"
#include "support/tiff_builder.h"
#include "support/trash_env.h"
#include "fullcopy/camera_jpeg.h"
#include "fullcopy/embed.h"
#include "fullcopy/jpeg_xmp.h"
#include "jobs/gate.h"
#include "journal/journal.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/transfer.h"
#include "pairs/pairs.h"
#include "pairs/resolve.h"
#include "catalog/session.h"
#include "jobs/executor.h"
#include "jobs/store.h"
#include "recycle/recycle.h"
#include "undo/restore_job.h"
#include "undo/restore_rows.h"

namespace pairs_commands_test {

namespace fs = std::filesystem;
using core::Json;

class PairCommands : public ::testing::Test {
  protected:
    // A Trash for a test whose launch sends files there: the check of the library as the test
    // leaves it, after the test's own body, looks for them in it.
    std::optional<testing_support::TrashEnv> trash_past_the_end;
    testing_support::JobLibrary lib;
    testing_support::JobCommands commands{lib};
    fs::path root = lib.dir / "library";
    int next_hash = 0;

    void SetUp() override {
        lib.bodies = jobs::program_kind_table();
        lib.install();
    }

    struct Row {
        std::string name;
        std::string taken_at = "2024-03-07 10:00:00";
        std::optional<int64_t> width, height;
        std::optional<std::string> software;
    };
    // A photo row whose file lies at Photographs/<name>; the bytes written as given.
    int64_t photo(const Row& r, std::span<const uint8_t> bytes) {
        picture_files::write_file_making_folders(root / "Photographs" / r.name, bytes);
        auto conn = lib.catalog();
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, width, "
            "height, software) VALUES (?1, ?2, ?3, 2024, 3, ?4, ?5, ?6, ?7, ?8, ?9)");
        EXPECT_TRUE(st);
        ++next_hash;
        st->bind(1, fmt::format("{:02x}{:062}", next_hash, next_hash))
            .bind(2, static_cast<int64_t>(bytes.size()))
            .bind(3, r.taken_at)
            .bind(4, "Photographs/" + r.name)
            .bind(5, r.name)
            .bind(6, "/card/" + r.name)
            .bind(7, r.width)
            .bind(8, r.height)
            .bind(9, r.software);
        auto ran = st->run();
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return conn.last_insert_rowid();
    }
    int64_t text_photo(const Row& r, const std::string& text) {
        return photo(r, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // A RAW whose EXIF gives a sensor of `w` × `h` (its embedded preview is small).
    int64_t sensor_raw(const std::string& name, int w, int h) {
        const int64_t id = photo({name}, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(64, 48, 90), 64, 48));
        meta_fixtures::set_exif(root / "Photographs" / name, [&](Exiv2::ExifData& ed) {
            meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, std::to_string(w));
            meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, std::to_string(h));
        });
        return id;
    }
    // A DNG whose sensor data develops into a 64 × 48 Quick-View Copy.
    int64_t developing_raw(const std::string& name) {
        return photo({name}, tiff_test::camera_dng({64, 48, std::nullopt, {}, static_cast<uint32_t>(next_hash)}));
    }
    Json run_job(const std::string& command) {
        auto id = commands.call(command);
        EXPECT_TRUE(id) << (id ? "" : id.error());
        if (!id) return Json();
        lib.wait_gate_free();
        const auto finals = lib.finals(id->get<int64_t>());
        EXPECT_EQ(finals.size(), 1u);
        return finals.empty() ? Json() : finals.back();
    }
    // A resolve killed as it sends the thumbnail of a JPEG it has just taken out of the library
    // (its rows written under the run's undo entry; `archive`: a small preview archived, else a
    // camera JPEG adopted), then the launch and Resume: the resumed run no longer meets that pair,
    // yet its figures, and the summary of the undo entry it ends, count the JPEG the killed run
    // took beside the pair it resolves itself.
    void kill_resolve_then_resume(bool archive) {
        trash_past_the_end.emplace();
        const int64_t raw = developing_raw("DSC_1.dng");
        if (archive) {
            // The RAW's Quick-View Copy is the camera JPEG it adopted earlier: the preview is
            // archived beside it with nothing rendered in the child.
            const std::string raw_hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", raw));
            const fs::path copy = root / ".orrerium/derived/full" / raw_hash.substr(0, 2) / (raw_hash + ".camera.jpg");
            meta_fixtures::write_file(copy, "the camera's own JPEG");
            auto conn = lib.catalog();
            testing_support::record_derived_copy(conn, root, raw, "full", copy.lexically_relative(root).string());
        }
        const int64_t jpeg = archive ? text_photo({"DSC_1.jpg", "2024-03-07 10:00:00", 32, 24}, "small preview")
                                       : text_photo({"DSC_1.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
        // The preview's row records its bytes' own hash, which the archived copy's row then holds.
        if (archive)
            lib.exec(fmt::format("UPDATE photos SET hash='{}' WHERE id={}",
                                 library::hash_hex(*library::hash_file(root / "Photographs/DSC_1.jpg")), jpeg));
        developing_raw("DSC_2.dng");
        text_photo({"DSC_2.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera two");
        // The JPEG's thumbnail goes with it: an archived one's only when it took a name of its own
        // (another program's file stands at its content's cache name), which its row records.
        const std::string hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", jpeg));
        const fs::path plain = root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
        const fs::path thumb = archive ? plain.parent_path() / (hash + ".5e1f0a2b3c4d.jpg") : plain;
        if (archive) meta_fixtures::write_file(plain, "another program's file");
        meta_fixtures::write_file(thumb, "thumbnail of the JPEG");
        {
            auto conn = lib.catalog();
            testing_support::record_derived_copy(conn, root, jpeg, "thumb", thumb.lexically_relative(root).string());
        }
        const auto s = lib.state.settings_copy();
        int64_t job = 0;
        {
            auto conn = lib.catalog();
            job = jobs::insert_running_job(conn, "resolve_pairs", Json::object()).value_or(0);
        }
        ASSERT_GT(job, 0);

        lib.before_act();
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);
            auto conn = catalog::open_catalog(root);
            if (!conn) ::_exit(2);
            pairs::observe_derived_copy_journalled([] { ::_exit(9); });
            jobs::ProgressReporter progress("resolve_pairs", job, std::make_shared<std::atomic<uint64_t>>(0),
                                            jobs::system_clock().now(), jobs::system_clock());
            const std::string kind = "resolve_pairs";
            const Json params = Json::object();
            const jobs::BodyChoice choice{"resolve_pairs"};
            jobs::JobInputs in{*conn, kind, root, s, params, choice, nullptr, nullptr, progress};
            (void)pairs::run_resolve_pairs(in, [](const file_guard::Proven& proven) {
                return recycle::send_proven_to_bin({&proven});
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the point: " << status;

        // The launch: the cut-short send finished, the job paused.
        {
            auto conn = lib.catalog();
            const auto recovered = move_intent::recover(conn, move_intent::launch_roots(conn, root, s));
            EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
            catalog::recover_interrupted_work(conn, root);
        }
        ASSERT_EQ(lib.job_state(job), "paused");
        ASSERT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", jpeg)), 0);
        EXPECT_FALSE(fs::exists(thumb));

        lib.host.clear();
        auto resumed = commands.call("job_resume", Json{{"id", job}});
        ASSERT_TRUE(resumed) << resumed.error();
        lib.wait_gate_free();
        const auto finals = lib.finals(job);
        ASSERT_EQ(finals.size(), 1u);
        const Json& d = finals.back()["detail"];
        EXPECT_EQ(finals.back()["state"], "done");
        EXPECT_EQ(d["archived"], archive ? 1 : 0);
        EXPECT_EQ(d["bytes_archived"], archive ? 13 : 0);
        EXPECT_EQ(d["adopted"], archive ? 1 : 2);
        EXPECT_EQ(d["bytes_adopted"], archive ? 10 : 21);
        EXPECT_EQ(d["pairs_done"], 2);
        EXPECT_EQ(d["pairs_total"], 2);
        EXPECT_EQ(lib.text("SELECT group_concat(state || '|' || summary) FROM undo_journal"),
                  fmt::format("restorable|Resolved RAW + JPEG pairs \u2014 {} camera JPEG(s) adopted as full-quality "
                              "copies, {} archived, 0 kept for review",
                              archive ? 1 : 2, archive ? 1 : 0));
        if (archive) EXPECT_EQ(meta_fixtures::read_file(plain), "another program's file");
        EXPECT_TRUE(testing_support::library_is_consistent(root, s));
    }
    std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }
    // The undo of `entry` run in a child process on a connection of its own, `arm` (set up in the
    // child first) ending it with 9 at the step the test names: whether it got there.
    ::testing::AssertionResult undo_cut_short(int64_t entry, const auto& s, void (*arm)()) {
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        if (child < 0) return ::testing::AssertionFailure() << "could not fork";
        if (child == 0) {
            ::alarm(60);
            auto conn = catalog::open_catalog(root);
            if (!conn) ::_exit(2);
            arm();
            undo::RestoreRun r{*conn, entry, std::nullopt, root, s};
            (void)undo::run_undo_restore_job(r);
            ::_exit(0);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "could not wait for the child";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 9) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the child did not reach the point: " << status;
    }
    static void kill_once_moved_home() { undo::observe_moved_home([] { ::_exit(9); }); }
    static void kill_once_files_back() {
        undo::observe_restore_steps([](undo::RestoreStep step) {
            if (step == undo::RestoreStep::FilesBack) ::_exit(9);
        });
    }
    // An adoption's undo killed once the camera JPEG is home, before its rows (the chaos run's
    // `undo.moved_home`); the launch gives the JPEG its rows from the file proven there while its
    // thumbnail's item still waits in the Trash, which the launch does not reach; then the undo
    // is resumed. `beside_stranger`: another program's file stood at the thumbnail's content name,
    // so the thumbnail had a name of its own; `own_meanwhile`: the JPEG got a thumbnail of its own
    // before the resume; `resume_killed`: the resumed undo is killed in its turn once the
    // thumbnail is out of the Trash, before its batch's rows, and the next launch settles it.
    void undo_killed_once_home_then_resumed(bool beside_stranger, bool own_meanwhile, bool resume_killed = false) {
        trash_past_the_end.emplace();
        (void)developing_raw("DSC_7.dng");
        const int64_t jpeg = text_photo({"DSC_7.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
        const std::string hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", jpeg));
        const fs::path plain = root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
        const fs::path thumb = beside_stranger ? plain.parent_path() / (hash + ".5e1f0a2b3c4d.jpg") : plain;
        if (beside_stranger) meta_fixtures::write_file(plain, "another program's file");
        meta_fixtures::write_file(thumb, "thumbnail of the JPEG");
        {
            auto conn = lib.catalog();
            testing_support::record_derived_copy(conn, root, jpeg, "thumb", thumb.lexically_relative(root).string());
        }
        ASSERT_EQ(run_job("pairs_resolve_start")["detail"]["adopted"], 1);
        ASSERT_FALSE(fs::exists(thumb));
        const int64_t entry = lib.number("SELECT MAX(id) FROM undo_journal");
        const auto s = lib.state.settings_copy();

        lib.before_act();
        ASSERT_TRUE(undo_cut_short(entry, s, kill_once_moved_home));

        auto conn = lib.catalog();
        const auto settled = undo::settle_interrupted_restores(conn, root, s);
        ASSERT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", jpeg)), 1)
            << fmt::format("{}", fmt::join(settled.notes, "; "));
        ASSERT_FALSE(fs::exists(thumb)) << "the launch took the thumbnail out of the Trash";
        fs::path own;
        if (own_meanwhile) {
            own = plain.parent_path() / (hash + ".0a1b2c3d4e5f.jpg");
            meta_fixtures::write_file(own, "a thumbnail made since");
            testing_support::record_derived_copy(conn, root, jpeg, "thumb", own.lexically_relative(root).string());
        }

        lib.before_act();
        if (resume_killed) {
            conn = catalog::Connection{};  // the child works on a connection of its own
            ASSERT_TRUE(undo_cut_short(entry, s, kill_once_files_back)) << "(the resumed undo)";
            conn = lib.catalog();
            ASSERT_EQ(meta_fixtures::read_file(thumb), "thumbnail of the JPEG");
            const auto again_settled = undo::settle_interrupted_restores(conn, root, s);
            EXPECT_EQ(again_settled.restored, 1) << fmt::format("{}", fmt::join(again_settled.notes, "; "));
            EXPECT_EQ(lib.text(fmt::format("SELECT group_concat(rel_path) FROM artifacts WHERE photo_id={} AND "
                                           "tier='thumb'",
                                           jpeg)),
                      thumb.lexically_relative(root).string());
            lib.before_act();
        }
        // What is left of the entry (the RAW's details as they were) comes back as the undo goes on.
        undo::RestoreRun resumed{conn, entry, std::nullopt, root, s};
        EXPECT_EQ(undo::run_undo_restore_job(resumed).kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_7.jpg"), "camera jpeg");
        const std::string named = lib.text(fmt::format("SELECT group_concat(rel_path) FROM artifacts WHERE photo_id={} "
                                                       "AND tier='thumb'",
                                                       jpeg));
        std::vector<std::string> in_trash;
        for (const auto& e : testing_support::trash_entries_from(lib.dir.path())) in_trash.push_back(e.original.string());
        if (own_meanwhile) {
            // The photo shows the thumbnail it has; the old one is not brought in beside it.
            EXPECT_EQ(named, own.lexically_relative(root).string());
            EXPECT_FALSE(fs::exists(thumb));
            EXPECT_EQ(in_trash, std::vector<std::string>{thumb.string()});
            EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "partially_restored");
        } else {
            EXPECT_EQ(named, thumb.lexically_relative(root).string());
            EXPECT_EQ(meta_fixtures::read_file(thumb), "thumbnail of the JPEG");
            EXPECT_TRUE(in_trash.empty()) << fmt::format("{}", fmt::join(in_trash, ", "));
            EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restored");
        }
        if (beside_stranger) {
            EXPECT_EQ(meta_fixtures::read_file(plain), "another program's file");
            fs::remove(plain);  // the test's own stranger, which no row names
        }
        EXPECT_TRUE(testing_support::library_is_consistent(root, s));
    }
    // A resolve's undo the user stopped once its first photo was home (the page's Stop) stays on
    // offer to finish, with the preview it archived beside its RAW still waiting. The user then
    // restores that archived copy to the library, or deletes it from the archive (a twin of it in the
    // library, as the archive asks): the copy is theirs now, so the entry's item no longer looks for
    // it in the archive, and the undo asked again says so and leaves it where that act put it.
    void stopped_undo_then_archived_copy(bool restore) {
        trash_past_the_end.emplace();
        developing_raw("DSC_1.dng");
        text_photo({"DSC_1.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
        developing_raw("DSC_2.dng");
        const int64_t preview = text_photo({"DSC_2.jpg", "2024-03-07 10:00:00", 32, 24}, "small preview");
        const std::string bytes_hash = library::hash_hex(*library::hash_file(root / "Photographs/DSC_2.jpg"));
        lib.exec(fmt::format("UPDATE photos SET hash='{}' WHERE id={}", bytes_hash, preview));
        const Json resolved = run_job("pairs_resolve_start");
        ASSERT_EQ(resolved["detail"]["adopted"], 1);
        ASSERT_EQ(resolved["detail"]["archived"], 1);
        const int64_t entry = lib.number("SELECT MAX(id) FROM undo_journal");

        undo::observe_moved_home([&] { lib.state.stop_requested->store(true); });
        auto stopped = commands.call("undo_last_action_start");
        ASSERT_TRUE(stopped) << stopped.error();
        lib.wait_gate_free();
        undo::observe_moved_home(nullptr);
        EXPECT_EQ(lib.job_state(stopped->get<int64_t>()), "cancelled");
        ASSERT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "partially_restored");
        EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_1.jpg"), "camera jpeg");
        ASSERT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={} AND restored=0 AND "
                                         "json_extract(row_json,'$.kind')='pair_archived'",
                                         entry)),
                  1);
        const int64_t dup = lib.number("SELECT id FROM duplicates WHERE original_name='DSC_2.jpg'");
        const fs::path archived = lib.text(fmt::format("SELECT archive_path FROM duplicates WHERE id={}", dup));
        ASSERT_EQ(meta_fixtures::read_file(archived), "small preview");

        if (restore) {
            auto back = commands.call("archive_restore", Json{{"id", dup}});
            ASSERT_TRUE(back) << back.error();
        } else {
            const int64_t twin = text_photo({"Again/DSC_2.jpg"}, "small preview");
            lib.exec(fmt::format("UPDATE photos SET hash='{}' WHERE id={}", bytes_hash, twin));
            auto gone = commands.call("archive_delete", Json{{"id", dup}});
            ASSERT_TRUE(gone) << gone.error();
            const auto trashed = testing_support::trash_entries_from(lib.dir.path());
            EXPECT_TRUE(std::any_of(trashed.begin(), trashed.end(), [&](const auto& e) { return e.original == archived; }));
        }
        lib.wait_gate_free();
        EXPECT_FALSE(fs::exists(archived));
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM duplicates WHERE id={}", dup)), 0);
        const std::string photos_after = lib.text("SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM photos "
                                                  "WHERE original_name='DSC_2.jpg' ORDER BY id)");
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));

        // The resolve's entry, undone on once it is the newest on offer again (the deletion's own
        // is superseded by the next job to start, as any is; a stopped undo stays): the archived
        // copy's item says why it gives nothing back, and nothing of the library changes for it.
        if (!restore) {
            auto conn = lib.catalog();
            jobs::supersede_undo(conn, jobs::undo_supersede_mode("rescan", Json::object()), std::nullopt);
        }
        auto again = commands.call("undo_last_action_start");
        ASSERT_TRUE(again) << again.error();
        lib.wait_gate_free();
        EXPECT_EQ(lib.job_state(again->get<int64_t>()), "done");
        EXPECT_EQ(lib.text(fmt::format("SELECT restore_error FROM undo_items WHERE journal_id={} AND "
                                       "json_extract(row_json,'$.kind')='pair_archived'",
                                       entry)),
                  "the archived JPEG was restored or deleted from the archive since, so it was not brought back");
        EXPECT_EQ(lib.text("SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM photos WHERE "
                           "original_name='DSC_2.jpg' ORDER BY id)"),
                  photos_after);
        EXPECT_FALSE(fs::exists(archived));
        if (!restore) EXPECT_FALSE(fs::exists(root / "Photographs/DSC_2.jpg"));
        EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
    }
};

TEST_F(PairCommands, TheReportJudgesEveryPairAndChangesNothing) {
    // Sensor long edge 6,000: 5,880 is exactly 98 %, 5,879 just under.
    sensor_raw("DSC_0001.NEF", 6000, 4000);
    text_photo({"DSC_0001.JPG", "2024-03-07 10:00:01", 5880, 3920, "Ver.1.10"}, "full");
    sensor_raw("DSC_0002.NEF", 6000, 4000);
    text_photo({"dsc_0002.jpg", "2024-03-07 10:00:00", 5879, 3919}, "preview");  // letter case differs
    sensor_raw("DSC_0003.NEF", 6000, 4000);
    text_photo({"DSC_0003.JPG", "2024-03-07 10:00:00", 6000, 4000, "Adobe Photoshop LIGHTROOM Classic 13.1"}, "e1");
    sensor_raw("DSC_0004.NEF", 6000, 4000);
    meta_fixtures::write_file(root / "Photographs/DSC_0004.xmp", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    text_photo({"DSC_0004.JPG", "2024-03-07 10:00:00", 6000, 4000}, "e2");
    text_photo({"DSC_0005.NEF"}, "no EXIF in here");
    text_photo({"DSC_0005.JPG", "2024-03-07 10:00:00", 6000, 4000}, "u1");
    sensor_raw("DSC_0006.NEF", 6000, 4000);
    text_photo({"DSC_0006.JPG", "2024-03-07 10:00:00", std::nullopt, 4000}, "u2");
    sensor_raw("DSC_0007.NEF", 6000, 4000);
    text_photo({"DSC_0007.JPG", "2024-03-07 10:00:00", 0, 4000}, "u3");
    // Three seconds apart is another shot; a name that quotes SQL is only a name.
    sensor_raw("DSC_0008.NEF", 6000, 4000);
    text_photo({"DSC_0008.JPG", "2024-03-07 10:00:03", 6000, 4000}, "later");
    sensor_raw("x'); DROP TABLE photos;--.NEF", 6000, 4000);
    text_photo({"x'); DROP TABLE photos;--.JPG", "2024-03-07 10:00:00", 100, 50}, "q");
    // One RAW, two JPEGs of the moment: the lower id pairs, the other is left alone.
    sensor_raw("DSC_0009.NEF", 6000, 4000);
    text_photo({"DSC_0009.JPG", "2024-03-07 10:00:00", 5900, 3900}, "first");
    text_photo({"DSC_0009.jpeg", "2024-03-07 10:00:00", 5900, 3900}, "second");

    auto answer = commands.call("pairs_analyze");
    ASSERT_TRUE(answer) << answer.error();
    const Json& a = *answer;
    EXPECT_EQ(keys(a), (std::vector<std::string>{"photos_scanned", "pairs_found", "full_copy_adoptions",
                                                 "bytes_adopted", "sub_full_archives", "raws_awaiting_full_copy",
                                                 "edited_pairs", "unrankable_pairs", "bytes_reclaimable", "samples",
                                                 "adopt_samples", "edited_samples", "unrankable_samples",
                                                 "dimension_mismatches"}));
    EXPECT_EQ(a["photos_scanned"], 21);
    EXPECT_EQ(a["pairs_found"], 9);
    EXPECT_EQ(a["full_copy_adoptions"], 2);
    EXPECT_EQ(a["bytes_adopted"], 4 + 5);
    EXPECT_EQ(a["adopt_samples"], (Json::array({Json{{"raw", "DSC_0001.NEF"}, {"jpeg", "DSC_0001.JPG"}, {"bytes", 4},
                                                     {"pixels", "5880\u00d73920"}},
                                                Json{{"raw", "DSC_0009.NEF"}, {"jpeg", "DSC_0009.JPG"}, {"bytes", 5},
                                                     {"pixels", "5900\u00d73900"}}})));
    EXPECT_EQ(a["sub_full_archives"], 2);
    EXPECT_EQ(a["raws_awaiting_full_copy"], 2);
    EXPECT_EQ(a["bytes_reclaimable"], 7 + 1);
    EXPECT_EQ(a["samples"][0], (Json{{"keep", "DSC_0002.NEF"}, {"archive", "dsc_0002.jpg"}, {"bytes", 7},
                                    {"dimensions_differ", false}}));
    EXPECT_EQ(a["samples"][1]["archive"], "x'); DROP TABLE photos;--.JPG");
    EXPECT_EQ(a["edited_pairs"], 2);
    EXPECT_EQ(a["edited_samples"],
              (Json::array({Json{{"raw", "DSC_0003.NEF"}, {"edited", "DSC_0003.JPG"}, {"reason", pairs::kEditorNamed}},
                            Json{{"raw", "DSC_0004.NEF"}, {"edited", "DSC_0004.JPG"},
                                 {"reason", pairs::kSidecarUnexplained}}})));
    EXPECT_EQ(a["unrankable_pairs"], 3);
    std::vector<std::string> reasons;
    for (const auto& s : a["unrankable_samples"]) reasons.push_back(s["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{pairs::kNoSensorSize, pairs::kJpegSizeUnread,
                                                 pairs::kJpegSizeUnusable}));
    // Every photo row has 640 × 480 unless given: only pairs with both sizes recorded count.
    EXPECT_EQ(a["dimension_mismatches"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 21);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates"), 0);
}

// A RAW whose library file was replaced by another RAW of the same length, whose EXIF gives a
// sensor the JPEG's size matches: what that file says is not the RAW's, so the pair is neither
// reported as an adoption nor resolved as one. The JPEG stays a photo where it is, and the
// report says why.
TEST_F(PairCommands, ARawFileThatIsNotTheOneItsRowRecordsRanksNoPair) {
    const int64_t raw = sensor_raw("DSC_0005.NEF", 6000, 4000);
    const int64_t jpeg = text_photo({"DSC_0005.JPG", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
    const fs::path raw_file = root / "Photographs/DSC_0005.NEF";
    auto first = commands.call("pairs_analyze");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["sub_full_archives"], 1);

    // The damage is the point; the whole check runs once the RAW's own bytes are back.
    lib.consistency.opt_out("the RAW's file is replaced by another between commands on purpose");
    const std::string ours = meta_fixtures::read_file(raw_file);
    picture_files::write_file(raw_file, raw_fixtures::camera_raw(raw_fixtures::blocks_jpeg(64, 48, 90), 64, 48));
    meta_fixtures::set_exif(raw_file, [&](Exiv2::ExifData& ed) {
        meta_fixtures::add(ed, "Exif.Photo.PixelXDimension", Exiv2::unsignedLong, "64");
        meta_fixtures::add(ed, "Exif.Photo.PixelYDimension", Exiv2::unsignedLong, "48");
    });
    const std::string stranger = meta_fixtures::read_file(raw_file);
    ASSERT_EQ(stranger.size(), ours.size());
    ASSERT_NE(stranger, ours);

    auto again = commands.call("pairs_analyze");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["full_copy_adoptions"], 0);
    EXPECT_EQ((*again)["sub_full_archives"], 0);
    ASSERT_EQ((*again)["unrankable_samples"].size(), 1u);
    EXPECT_NE((*again)["unrankable_samples"][0]["reason"].get<std::string>().find("is not the one its row records"),
              std::string::npos)
        << again->dump();

    const Json end = run_job("pairs_resolve_start");
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"]["adopted"], 0);
    EXPECT_EQ(end["detail"]["archived"], 0);
    EXPECT_EQ(end["detail"]["skipped"], 1);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id IN ({},{})", raw, jpeg)), 2);
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_0005.JPG"), "camera jpeg");
    EXPECT_EQ(meta_fixtures::read_file(raw_file), stranger);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates"), 0);
    // With the RAW's own bytes back, nothing else differs from what the catalog records.
    meta_fixtures::write_file(raw_file, ours);
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

TEST_F(PairCommands, EightSamplesAtMostAndNoLibraryNoScan) {
    for (int i = 0; i < 12; ++i) {
        sensor_raw(fmt::format("B_{:02}.NEF", i), 6000, 4000);
        text_photo({fmt::format("B_{:02}.JPG", i), "2024-03-07 10:00:00", 100, 50}, "p");
    }
    auto a = commands.call("pairs_analyze");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["sub_full_archives"], 12);
    EXPECT_EQ((*a)["samples"].size(), 8u);
    EXPECT_EQ((*a)["samples"][7]["keep"], "B_07.NEF");

    auto s = lib.state.settings_copy();
    s.library_root = "   ";
    lib.state.replace_settings(s);
    for (const char* name : {"pairs_analyze", "pairs_resolve_start"}) {
        auto refused = commands.call(name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "no library configured") << name;
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(PairCommands, ResolvingAdoptsArchivesGroupsAndLeavesTheRestUnderOneUndoEntry) {
    const int64_t raw1 = developing_raw("DSC_1.dng");
    const int64_t jpeg1 = text_photo({"DSC_1.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
    const int64_t raw2 = developing_raw("DSC_2.dng");
    const int64_t jpeg2 = text_photo({"DSC_2.jpg", "2024-03-07 10:00:00", 32, 24}, "small preview");
    const int64_t raw3 = developing_raw("DSC_3.dng");
    const int64_t jpeg3 = text_photo({"DSC_3.jpg", "2024-03-07 10:00:00", 64, 48, "GIMP 2.10"}, "edit");
    developing_raw("DSC_4.dng");
    const int64_t jpeg4 = text_photo({"DSC_4.jpg", "2024-03-07 10:00:00", std::nullopt, 48}, "unread");
    lib.exec(fmt::format("UPDATE photos SET title='Quay' WHERE id={}", jpeg2));
    // DSC_2's RAW already has a rendered copy from long ago: it is rendered afresh.
    const std::string hash2 = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", raw2));
    const fs::path stale = root / ".orrerium/derived/full" / hash2.substr(0, 2) / (hash2 + ".jpg");
    meta_fixtures::write_file(stale, "stale copy");
    {
        auto conn = lib.catalog();
        testing_support::record_derived_copy(conn, root, raw2, "full", stale.lexically_relative(root).string());
    }

    const Json end = run_job("pairs_resolve_start");
    EXPECT_EQ(end["kind"], "resolve_pairs");
    EXPECT_EQ(end["state"], "done");
    const Json& d = end["detail"];
    EXPECT_EQ(d["phase"], "done");
    EXPECT_EQ(d["current"], "");
    EXPECT_EQ(d["pairs_total"], 4);
    EXPECT_EQ(d["pairs_done"], 4);
    EXPECT_EQ(d["adopted"], 1);
    EXPECT_EQ(d["bytes_adopted"], 11);
    EXPECT_EQ(d["archived"], 1);
    EXPECT_EQ(d["bytes_archived"], 13);
    EXPECT_EQ(d["kept_both"], 1);
    EXPECT_EQ(d["skipped"], 1);
    EXPECT_EQ(d["error_count"], 0);
    EXPECT_EQ(d["errors"], Json::array());
    EXPECT_GE(d["fields_merged"], 1);

    // The camera JPEG is the RAW's copy now; the preview lies in the archive; the edit and the
    // unread pair stay photos, the edit grouped with its RAW.
    const std::string hash1 = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", raw1));
    EXPECT_EQ(meta_fixtures::read_file(root / ".orrerium/derived/full" / hash1.substr(0, 2) / (hash1 + ".camera.jpg")),
              "camera jpeg");
    EXPECT_EQ(lib.text(fmt::format("SELECT group_concat(id) FROM photos WHERE id IN ({},{},{},{})", jpeg1, jpeg2,
                                   jpeg3, jpeg4)),
              fmt::format("{},{}", jpeg3, jpeg4));
    EXPECT_EQ(lib.text(fmt::format("SELECT matched_photo_id FROM duplicates WHERE original_name='DSC_2.jpg'")),
              std::to_string(raw2));
    EXPECT_EQ(lib.text(fmt::format("SELECT title FROM photos WHERE id={}", raw2)), "Quay");
    EXPECT_EQ(lib.text(fmt::format("SELECT group_concat(photo_id) FROM dup_members m JOIN dup_groups g ON "
                                   "g.id=m.group_id WHERE g.note='edited_derivative'")),
              fmt::format("{},{}", raw3, jpeg3));
    // The RAW's fresh render stands where the stale copy stood, and nothing is left aside.
    EXPECT_NE(meta_fixtures::read_file(stale), "stale copy");
    EXPECT_EQ(meta_fixtures::read_file(stale).substr(0, 2), "\xff\xd8");
    EXPECT_FALSE(fs::exists(stale.string() + pairs::kSupersededSuffix));

    EXPECT_EQ(lib.text("SELECT action || '|' || summary FROM undo_journal"),
              "resolve_pairs|Resolved RAW + JPEG pairs \u2014 1 camera JPEG(s) adopted as full-quality copies, 1 "
              "archived, 1 kept for review");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items WHERE json_extract(row_json,'$.kind')='pair_adoption'"), 1);

    // A second run finds only the two pairs that are still there.
    const Json again = run_job("pairs_resolve_start");
    EXPECT_EQ(again["detail"]["pairs_total"], 2);
    EXPECT_EQ(again["detail"]["kept_both"], 1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_groups WHERE note='edited_derivative'"), 1);
}

// A plain RAW + JPEG pair, each with its thumbnail: adopting the JPEG as the RAW's camera JPEG
// takes its photo row away, so its thumbnail (which no photo accounts for any more) goes to
// the Trash, journalled with the run; the RAW's own stays. The undo brings both the JPEG and
// its thumbnail back, and the library is consistent after each step.
TEST_F(PairCommands, AnAdoptedJpegsThumbnailGoesToTheTrashAndComesBackWithTheUndo) {
    testing_support::TrashEnv trash;
    const int64_t raw = developing_raw("DSC_7.dng");
    const int64_t jpeg = text_photo({"DSC_7.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
    const auto thumb_of = [&](int64_t id) {
        const std::string hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", id));
        return root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
    };
    const fs::path raw_thumb = thumb_of(raw), jpeg_thumb = thumb_of(jpeg);
    meta_fixtures::write_file(raw_thumb, "thumbnail of the RAW");
    meta_fixtures::write_file(jpeg_thumb, "thumbnail of the JPEG");
    // Each thumbnail recorded as the program records the ones it makes.
    for (const auto& [id, thumb] : {std::pair{raw, raw_thumb}, std::pair{jpeg, jpeg_thumb}})
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                             "'{}', {}, '{}')",
                             id, thumb.lexically_relative(root).string(), fs::file_size(thumb),
                             library::hash_hex(*library::hash_file(thumb))));

    const Json end = run_job("pairs_resolve_start");
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["detail"]["adopted"], 1);
    EXPECT_EQ(end["detail"]["errors"], Json::array());
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", jpeg)), 0);
    EXPECT_FALSE(fs::exists(jpeg_thumb));
    EXPECT_EQ(meta_fixtures::read_file(raw_thumb), "thumbnail of the RAW");
    // What went to the Trash from this library's folder (other programs' items share its Trash).
    std::vector<std::string> in_trash;
    for (const auto& e : testing_support::trash_entries_from(lib.dir.path()))
        in_trash.push_back(e.original.string() + "=" + meta_fixtures::read_file(e.stored));
    EXPECT_EQ(in_trash, std::vector<std::string>{jpeg_thumb.string() + "=thumbnail of the JPEG"});
    EXPECT_EQ(lib.text("SELECT group_concat(file_real_path) FROM undo_items WHERE "
                       "json_extract(row_json,'$.kind')='plain_file'"),
              jpeg_thumb.string());

    auto undo = commands.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(undo->get<int64_t>()), "done");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name='DSC_7.jpg'"), 1);
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_7.jpg"), "camera jpeg");
    EXPECT_EQ(meta_fixtures::read_file(jpeg_thumb), "thumbnail of the JPEG");
    EXPECT_EQ(meta_fixtures::read_file(raw_thumb), "thumbnail of the RAW");
}

// The undo of an adoption whose camera JPEG cannot go home yet (another file at its place, or
// its folder renamed away and a link put at its name): the JPEG's thumbnail stays in the Trash
// with it rather than coming back as a copy no photo accounts for, and once the way home is
// clear the undo, asked again, brings both back.
TEST_F(PairCommands, AnAdoptedJpegsThumbnailStaysInTheTrashWhileTheJpegCannotComeHome) {
    struct Case {
        const char* what;
        bool link;  // the folder replaced by a link, else a stranger at the JPEG's place
    };
    for (const Case& c : {Case{"a stranger at its place", false}, Case{"its folder behind a link", true}}) {
        SCOPED_TRACE(c.what);
        testing_support::TrashEnv trash;
        testing_support::JobLibrary lib;
        testing_support::JobCommands commands{lib};
        lib.bodies = jobs::program_kind_table();
        lib.install();
        const fs::path root = lib.dir / "library", folder = root / "Photographs";
        const auto row = [&](const std::string& name, std::span<const uint8_t> bytes, std::optional<int64_t> width,
                             std::optional<std::string> software) {
            picture_files::write_file_making_folders(folder / name, bytes);
            const std::string hash = library::hash_hex(*library::hash_file(folder / name));
            lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, "
                                 "source_path, width, height, software) VALUES ('{}', {}, '2024-03-07 10:00:00', 2024, "
                                 "3, 'Photographs/{}', '{}', '/card/{}', {}, {}, {})",
                                 hash, bytes.size(), name, name, name, width ? std::to_string(*width) : "NULL",
                                 width ? "48" : "NULL", software ? "'" + *software + "'" : "NULL"));
            const fs::path thumb = root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
            meta_fixtures::write_file(thumb, "thumbnail of " + name);
            lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, "
                                 "'thumb', '{}', {}, '{}')",
                                 lib.number("SELECT MAX(id) FROM photos"), thumb.lexically_relative(root).string(),
                                 fs::file_size(thumb), library::hash_hex(*library::hash_file(thumb))));
            return thumb;
        };
        (void)row("DSC_7.dng", tiff_test::camera_dng({64, 48, std::nullopt, {}, 7u}), std::nullopt, std::nullopt);
        const std::string jpeg_bytes = "camera jpeg";
        const fs::path jpeg_thumb = row("DSC_7.jpg", std::span(reinterpret_cast<const uint8_t*>(jpeg_bytes.data()),
                                                              jpeg_bytes.size()),
                                        64, "Ver.1.10");
        auto resolve = commands.call("pairs_resolve_start");
        ASSERT_TRUE(resolve) << resolve.error();
        lib.wait_gate_free();
        ASSERT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name='DSC_7.jpg'"), 0);
        ASSERT_FALSE(fs::exists(jpeg_thumb));

        const fs::path aside = lib.dir / "aside";
        if (c.link) {
            fs::rename(folder, aside);
            fs::create_directory_symlink(aside, folder);
        } else {
            meta_fixtures::write_file(folder / "DSC_7.jpg", "another program's file");
        }
        lib.setup_done();
        auto undo = commands.call("undo_last_action_start");
        ASSERT_TRUE(undo) << undo.error();
        lib.wait_gate_free();
        // What the undo left is judged before the test clears the way again.
        lib.before_act();
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name='DSC_7.jpg'"), 0);
        EXPECT_FALSE(fs::exists(jpeg_thumb));
        std::vector<std::string> in_trash;
        for (const auto& e : testing_support::trash_entries_from(lib.dir.path())) in_trash.push_back(e.original.string());
        EXPECT_EQ(in_trash, std::vector<std::string>{jpeg_thumb.string()});
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE restored=0 AND file_real_path='{}' AND "
                                         "restore_error LIKE '%stays in the Trash%'",
                                         jpeg_thumb.string())),
                  1);

        if (c.link) {
            fs::remove(folder);
            fs::rename(aside, folder);
        } else {
            fs::remove(folder / "DSC_7.jpg");
        }
        lib.setup_done();
        auto again = commands.call("undo_last_action_start");
        ASSERT_TRUE(again) << again.error();
        lib.wait_gate_free();
        EXPECT_EQ(lib.job_state(again->get<int64_t>()), "done");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name='DSC_7.jpg'"), 1);
        EXPECT_EQ(meta_fixtures::read_file(folder / "DSC_7.jpg"), jpeg_bytes);
        EXPECT_EQ(meta_fixtures::read_file(jpeg_thumb), "thumbnail of DSC_7.jpg");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                             "p.original_name='DSC_7.jpg' AND a.tier='thumb'"),
                  1);
        EXPECT_TRUE(testing_support::trash_entries_from(lib.dir.path()).empty());
    }
}

// The undo of an adoption killed once its files are back and before their rows: the camera JPEG
// stands at home then, its thumbnail beside it, and the next launch gives both their rows, so no
// file is left that no row names.
TEST_F(PairCommands, AnAdoptionsUndoKilledBeforeItsRowsIsFinishedByTheLaunch) {
    testing_support::TrashEnv trash;
    (void)developing_raw("DSC_7.dng");
    const int64_t jpeg = text_photo({"DSC_7.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
    const std::string hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", jpeg));
    const fs::path thumb = root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
    meta_fixtures::write_file(thumb, "thumbnail of the JPEG");
    {
        auto conn = lib.catalog();
        testing_support::record_derived_copy(conn, root, jpeg, "thumb", thumb.lexically_relative(root).string());
    }
    ASSERT_EQ(run_job("pairs_resolve_start")["detail"]["adopted"], 1);
    const int64_t entry = lib.number("SELECT MAX(id) FROM undo_journal");
    const auto s = lib.state.settings_copy();

    lib.before_act();
    ASSERT_TRUE(undo_cut_short(entry, s, kill_once_files_back));

    auto conn = lib.catalog();
    (void)undo::settle_interrupted_restores(conn, root, s);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name='DSC_7.jpg'"), 1);
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_7.jpg"), "camera jpeg");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                         "p.original_name='DSC_7.jpg' AND a.tier='thumb'"),
              1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), 0);
    // What is left of the entry (the RAW's details as they were) comes back as the undo goes on.
    lib.before_act();
    undo::RestoreRun resumed{conn, entry, std::nullopt, root, s};
    EXPECT_EQ(undo::run_undo_restore_job(resumed).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restored");
}

// The same undo killed there, and the next launch's try at the JPEG's rows refused (the catalog
// will not take its row): what came home for it goes back where it was, so nothing is left that
// no photo accounts for, and no row names a place that is empty. The JPEG goes back to where the
// RAW's row names it, its thumbnail back to the Trash; the undo, resumed, brings both home again.
TEST_F(PairCommands, AnAdoptionsUndoKilledBeforeItsRowsAndRefusedAtTheLaunchPutsBackWhatCameHome) {
    testing_support::TrashEnv trash;
    (void)developing_raw("DSC_7.dng");
    const int64_t jpeg = text_photo({"DSC_7.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera jpeg");
    const std::string hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", jpeg));
    const fs::path thumb = root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
    meta_fixtures::write_file(thumb, "thumbnail of the JPEG");
    {
        auto conn = lib.catalog();
        testing_support::record_derived_copy(conn, root, jpeg, "thumb", thumb.lexically_relative(root).string());
    }
    ASSERT_EQ(run_job("pairs_resolve_start")["detail"]["adopted"], 1);
    const int64_t entry = lib.number("SELECT MAX(id) FROM undo_journal");
    const fs::path adopted = root / lib.text("SELECT rel_path FROM artifacts WHERE tier='full'");
    const auto s = lib.state.settings_copy();

    lib.before_act();
    ASSERT_TRUE(undo_cut_short(entry, s, kill_once_files_back));
    ASSERT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_7.jpg"), "camera jpeg");

    {
        auto conn = lib.catalog();
        ASSERT_TRUE(conn.exec(
            "CREATE TEMP TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'a conflicting row'); END"));
        (void)undo::settle_interrupted_restores(conn, root, s);
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name='DSC_7.jpg'"), 0);
    EXPECT_FALSE(fs::exists(root / "Photographs/DSC_7.jpg"));
    EXPECT_EQ(meta_fixtures::read_file(adopted), "camera jpeg") << "the RAW's row names an empty place";
    EXPECT_FALSE(fs::exists(thumb)) << "a thumbnail stands in the library for a photo that is not";
    std::vector<std::string> in_trash;
    for (const auto& e : testing_support::trash_entries_from(lib.dir.path())) in_trash.push_back(e.original.string());
    EXPECT_EQ(in_trash, std::vector<std::string>{thumb.string()});
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(root, s));

    lib.before_act();
    auto conn = lib.catalog();
    undo::RestoreRun resumed{conn, entry, std::nullopt, root, s};
    EXPECT_EQ(undo::run_undo_restore_job(resumed).kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_7.jpg"), "camera jpeg");
    EXPECT_EQ(meta_fixtures::read_file(thumb), "thumbnail of the JPEG");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                         "p.original_name='DSC_7.jpg' AND a.tier='thumb'"),
              1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full'"), 0);
    EXPECT_TRUE(testing_support::trash_entries_from(lib.dir.path()).empty());
}

// The camera JPEG comes home at the launch; its thumbnail comes out of the Trash at the resume,
// named by the JPEG's row, whether it had its content's name or a name of its own beside another
// program's file there. When the JPEG has a thumbnail of its own by then, the old one stays in the
// Trash.
TEST_F(PairCommands, AThumbnailTheUndoBringsHomeAfterTheLaunchGaveItsJpegItsRowsIsNamedByIt) {
    undo_killed_once_home_then_resumed(false, false);
}

TEST_F(PairCommands, AThumbnailOfANameOfItsOwnTheUndoBringsHomeAfterTheLaunchIsNamedByItsJpeg) {
    undo_killed_once_home_then_resumed(true, false);
}

// The resumed undo killed in its turn once that thumbnail is home, before its rows: the next launch
// gives it the row that names it.
TEST_F(PairCommands, AThumbnailHomeWhenTheResumedUndoIsKilledIsNamedByItsJpegAtTheNextLaunch) {
    undo_killed_once_home_then_resumed(true, false, true);
}

TEST_F(PairCommands, AThumbnailWaitingInTheTrashStaysThereOnceItsJpegHasAnotherOfItsOwn) {
    undo_killed_once_home_then_resumed(true, true);
}

// Two adoptions undone, the user stopping the undo once the first camera JPEG is home: that JPEG
// comes home whole, its thumbnail out of the Trash in the same batch and named by its row, while
// the second stays the RAW's copy with its thumbnail in the Trash, offered back by the entry. A
// thumbnail the user took out of the Trash by hand while the undo was held, holding the bytes
// its item recorded, is taken as that copy. Resumed, the undo brings the rest.
TEST_F(PairCommands, AStoppedAdoptionsUndoBringsTheJpegHomeWithItsThumbnail) {
    for (const bool by_hand : {false, true}) {
        SCOPED_TRACE(by_hand ? "the thumbnail put back by hand while the undo was held" : "the thumbnail in the Trash");
        testing_support::TrashEnv trash;
        testing_support::JobLibrary lib;
        testing_support::JobCommands commands{lib};
        lib.bodies = jobs::program_kind_table();
        lib.install();
        const fs::path root = lib.dir / "library", folder = root / "Photographs";
        const auto row = [&](const std::string& name, std::span<const uint8_t> bytes, bool camera) {
            picture_files::write_file_making_folders(folder / name, bytes);
            const std::string hash = library::hash_hex(*library::hash_file(folder / name));
            lib.exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, "
                                 "source_path, width, height, software) VALUES ('{}', {}, '2024-03-07 10:00:00', 2024, "
                                 "3, 'Photographs/{}', '{}', '/card/{}', {}, {}, {})",
                                 hash, bytes.size(), name, name, name, camera ? "64" : "NULL", camera ? "48" : "NULL",
                                 camera ? "'Ver.1.10'" : "NULL"));
            const fs::path thumb = root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
            meta_fixtures::write_file(thumb, "thumbnail of " + name);
            lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, "
                                 "'thumb', '{}', {}, '{}')",
                                 lib.number("SELECT MAX(id) FROM photos"), thumb.lexically_relative(root).string(),
                                 fs::file_size(thumb), library::hash_hex(*library::hash_file(thumb))));
            return thumb;
        };
        std::vector<fs::path> thumbs;
        for (const char* stem : {"DSC_7", "DSC_8"}) {
            const uint32_t seed = stem[4] - '0';
            (void)row(std::string(stem) + ".dng", tiff_test::camera_dng({64, 48, std::nullopt, {}, seed}), false);
            const std::string jpeg = std::string("camera jpeg of ") + stem;
            thumbs.push_back(row(std::string(stem) + ".jpg",
                                 std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()), true));
        }
        auto resolve = commands.call("pairs_resolve_start");
        ASSERT_TRUE(resolve) << resolve.error();
        lib.wait_gate_free();
        ASSERT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name LIKE '%.jpg'"), 0);
        const int64_t entry = lib.number("SELECT MAX(id) FROM undo_journal");
        const auto s = lib.state.settings_copy();

        // Stopped as the first JPEG's file comes home, its rows still to follow.
        lib.before_act();
        auto conn = lib.catalog();
        undo::RestoreRun r{conn, entry, std::nullopt, root, s};
        r.stop = core::make_flag();
        r.pause = core::make_flag();
        std::optional<std::size_t> first;
        undo::observe_moved_home([&] {
            if (first) return;
            first = fs::exists(folder / "DSC_7.jpg") ? 0 : 1;
            r.stop->store(true);
            if (by_hand)
                for (const auto& e : testing_support::trash_entries_from(lib.dir.path()))
                    if (e.original == thumbs[*first]) {
                        fs::rename(e.stored, e.original);
                        fs::remove(e.info);
                    }
        });
        const auto outcome = undo::run_undo_restore_job(r);
        undo::observe_moved_home(nullptr);
        ASSERT_EQ(outcome.kind, jobs::JobOutcome::Kind::Cancelled) << outcome.progress.dump();
        ASSERT_TRUE(first);
        const std::string first_name = *first == 0 ? "DSC_7.jpg" : "DSC_8.jpg";
        const fs::path first_thumb = thumbs[*first], second_thumb = thumbs[1 - *first];
        EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "partially_restored");
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE original_name='{}'", first_name)), 1);
        EXPECT_EQ(meta_fixtures::read_file(first_thumb), "thumbnail of " + first_name);
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                                         "p.original_name='{}' AND a.tier='thumb' AND a.rel_path='{}'",
                                         first_name, first_thumb.lexically_relative(root).string())),
                  1);
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE restored=0 AND file_real_path='{}'",
                                         first_thumb.string())),
                  0);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name LIKE '%.jpg'"), 1);
        std::vector<std::string> in_trash;
        for (const auto& e : testing_support::trash_entries_from(lib.dir.path())) in_trash.push_back(e.original.string());
        EXPECT_EQ(in_trash, std::vector<std::string>{second_thumb.string()});

        lib.before_act();
        undo::RestoreRun resumed{conn, entry, std::nullopt, root, s};
        EXPECT_EQ(undo::run_undo_restore_job(resumed).kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restored");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name LIKE '%.jpg'"), 2);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE "
                             "p.original_name LIKE '%.jpg' AND a.tier='thumb'"),
                  2);
        for (const auto& t : thumbs) EXPECT_TRUE(fs::exists(t)) << t;
        EXPECT_TRUE(testing_support::trash_entries_from(lib.dir.path()).empty());
    }
}

// A real camera JPEG with a title and a photographer, in an album, with its thumbnail: the RAW
// takes those details, and its copy would carry them. Undoing the resolve brings the JPEG back
// as the photo it was (its id, its album, its own bytes byte for byte, its thumbnail); once the
// undo is no longer on offer, the copy the RAW keeps takes the details.
TEST_F(PairCommands, UndoingAnAdoptionBringsTheCameraJpegBackAsItWasAndOnlyThenTheCopyTakesItsDetails) {
    testing_support::TrashEnv trash;
    const auto camera_bytes = raw_fixtures::blocks_jpeg(64, 48, 90);
    const std::string camera(camera_bytes.begin(), camera_bytes.end());
    // The run adopts every pair standing, the earlier ones an undo brought back too.
    const auto resolve_one = [&](const std::string& stem, int adopted) {
        const int64_t raw = developing_raw(stem + ".dng");
        const int64_t jpeg = photo({stem + ".jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, camera_bytes);
        lib.exec(fmt::format("UPDATE photos SET title='Harbour at dawn', artist='Ines Varga' WHERE id={}", jpeg));
        lib.exec("INSERT INTO albums(name) VALUES ('Holiday')");
        lib.exec(fmt::format("INSERT INTO album_photos(album_id, photo_id) VALUES ({}, {})",
                             lib.number("SELECT MAX(id) FROM albums"), jpeg));
        const std::string jpeg_hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", jpeg));
        const fs::path thumb = root / ".orrerium/thumbs" / jpeg_hash.substr(0, 2) / (jpeg_hash + ".jpg");
        meta_fixtures::write_file(thumb, "thumbnail of " + stem);
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                             "'{}', {}, '{}')",
                             jpeg, thumb.lexically_relative(root).string(), fs::file_size(thumb),
                             library::hash_hex(*library::hash_file(thumb))));
        const Json end = run_job("pairs_resolve_start");
        EXPECT_EQ(end["detail"]["adopted"], adopted) << stem;
        EXPECT_EQ(end["detail"]["errors"], Json::array()) << stem;
        EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", jpeg)), 0) << stem;
        EXPECT_EQ(lib.text(fmt::format("SELECT artist FROM photos WHERE id={}", raw)), "Ines Varga") << stem;
        return std::tuple{raw, jpeg, thumb};
    };

    const auto [raw, jpeg, thumb] = resolve_one("DSC_8", 1);
    const fs::path copy =
        root / lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='full'", raw));
    ASSERT_TRUE(fullcopy::is_camera_jpeg_row(copy.string())) << copy;
    auto undo = commands.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(undo->get<int64_t>()), "done");
    EXPECT_EQ(lib.text("SELECT state FROM undo_journal ORDER BY id DESC LIMIT 1"), "restored");
    EXPECT_EQ(lib.text("SELECT COALESCE(group_concat(restore_error), '') FROM undo_items"), "");
    EXPECT_EQ(lib.text(fmt::format("SELECT original_name || '|' || title FROM photos WHERE id={}", jpeg)),
              "DSC_8.jpg|Harbour at dawn");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM album_photos WHERE photo_id={}", jpeg)), 1);
    EXPECT_TRUE(meta_fixtures::read_file(root / "Photographs/DSC_8.jpg") == camera);
    EXPECT_EQ(meta_fixtures::read_file(thumb), "thumbnail of DSC_8");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='thumb'", jpeg)), 1);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='full'", raw)), 0);
    EXPECT_FALSE(fs::exists(copy));

    // A second pair resolved, and a later action that supersedes its undo: now the copy the RAW
    // keeps is no longer anyone's photo to bring back, and it takes the details.
    const auto [raw9, jpeg9, thumb9] = resolve_one("DSC_9", 2);
    (void)jpeg9;
    (void)thumb9;
    const fs::path copy9 =
        root / lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='full'", raw9));
    {
        auto conn = lib.catalog();
        lib.before_act();
        ASSERT_TRUE(journal::open_journal_entry(conn, "delete_photo", std::nullopt));
        EXPECT_TRUE(fullcopy_xmp::embed_xmp(conn, raw9, copy9));
    }
    const std::string described = meta_fixtures::read_file(copy9);
    EXPECT_NE(described, camera);
    EXPECT_NE(described.find("Ines Varga"), std::string::npos);
}

// Once a pair's undo is gone, the camera JPEG the RAW adopted takes the RAW's details only where
// that keeps what the camera wrote: a JPEG with no packet of its own takes the program's, and
// taking that packet out again gives back the camera's bytes exactly; a phone's JPEG whose own
// packet describes the motion video stored after its picture keeps its bytes, packet and all,
// with the row that records them.
TEST_F(PairCommands, OnceItsUndoIsGoneAnAdoptedCameraJpegTakesTheDetailsOnlyWhereWhatTheCameraWroteStays) {
    testing_support::TrashEnv trash;
    const auto plain = raw_fixtures::blocks_jpeg(64, 48, 90);
    const std::string phone_packet =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
        "xmlns:GCamera=\"http://ns.google.com/photos/1.0/camera/\" GCamera:MotionPhoto=\"1\" "
        "GCamera:MotionPhotoVersion=\"1\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    const auto with_packet = fullcopy_xmp::splice_xmp_jpeg(plain, phone_packet);
    ASSERT_TRUE(with_packet);
    const struct {
        const char* stem;
        std::vector<uint8_t> camera;
        bool takes_details;
    } cases[] = {{"DSC_20", plain, true}, {"PXL_21", *with_packet, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        const std::string camera(c.camera.begin(), c.camera.end());
        const int64_t raw = developing_raw(fmt::format("{}.dng", c.stem));
        const int64_t jpeg = photo({fmt::format("{}.jpg", c.stem), "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, c.camera);
        lib.exec(fmt::format("UPDATE photos SET artist='Ines Varga' WHERE id={}", jpeg));
        const Json end = run_job("pairs_resolve_start");
        EXPECT_EQ(end["detail"]["adopted"], 1);
        EXPECT_EQ(lib.text(fmt::format("SELECT artist FROM photos WHERE id={}", raw)), "Ines Varga");
        const fs::path copy =
            root / lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='full'", raw));
        ASSERT_TRUE(fullcopy::is_camera_jpeg_row(copy.string())) << copy;
        EXPECT_TRUE(meta_fixtures::read_file(copy) == camera);
        {
            auto conn = lib.catalog();
            lib.before_act();
            ASSERT_TRUE(journal::open_journal_entry(conn, "delete_photo", std::nullopt));
            EXPECT_EQ(fullcopy_xmp::embed_xmp(conn, raw, copy), c.takes_details);
        }
        const std::string now = meta_fixtures::read_file(copy);
        const std::vector<uint8_t> now_bytes(now.begin(), now.end());
        EXPECT_EQ(lib.text(fmt::format("SELECT content_hash FROM artifacts WHERE photo_id={} AND tier='full'", raw)),
                  library::hash_hex(*library::hash_file(copy)));
        if (c.takes_details) {
            EXPECT_NE(now.find("Ines Varga"), std::string::npos);
            const auto camera_again = fullcopy_xmp::strip_xmp_jpeg(now_bytes);
            ASSERT_TRUE(camera_again);
            EXPECT_TRUE(*camera_again == c.camera);
        } else {
            EXPECT_TRUE(now == camera);
        }
    }
}

// A smaller preview with a title, in an album, with its thumbnail and an archived duplicate
// matched to it: the resolve archives it beside its RAW (which takes its title), and undoing
// the resolve brings it back as the photo it was: its file at its place, its id, its album, its
// thumbnail's row, the duplicate matched to it again, and no duplicates row for it left.
TEST_F(PairCommands, UndoingTheResolveBringsAnArchivedPreviewBackWithEveryRowThatNamedIt) {
    testing_support::TrashEnv trash;
    const int64_t raw = developing_raw("DSC_5.dng");
    const int64_t jpeg = text_photo({"DSC_5.jpg", "2024-03-07 10:00:00", 32, 24}, "small preview");
    lib.exec(fmt::format("UPDATE photos SET title='Quay' WHERE id={}", jpeg));
    lib.exec("INSERT INTO albums(name) VALUES ('Harbour')");
    lib.exec(fmt::format("INSERT INTO album_photos(album_id, photo_id) VALUES ({}, {})",
                         lib.number("SELECT MAX(id) FROM albums"), jpeg));
    const std::string jpeg_hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", jpeg));
    const fs::path thumb = root / ".orrerium/thumbs" / jpeg_hash.substr(0, 2) / (jpeg_hash + ".jpg");
    meta_fixtures::write_file(thumb, "thumbnail of the preview");
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                         "'{}', {}, '{}')",
                         jpeg, thumb.lexically_relative(root).string(), fs::file_size(thumb),
                         library::hash_hex(*library::hash_file(thumb))));
    const fs::path earlier = root / "Duplicates Archive/DSC_5_copy.jpg";
    meta_fixtures::write_file(earlier, "an earlier copy");
    lib.exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, "
                         "matched_photo_id) VALUES ('{}', 15, 'DSC_5_copy.jpg', '/card/DSC_5_copy.jpg', '{}', {})",
                         library::hash_hex(*library::hash_file(earlier)), earlier.string(), jpeg));
    const std::string rows_before =
        lib.text(fmt::format("SELECT rel_path || '|' || title || '|' || size || '|' || hash FROM photos WHERE id={}", jpeg));

    const Json end = run_job("pairs_resolve_start");
    EXPECT_EQ(end["detail"]["archived"], 1);
    EXPECT_EQ(end["detail"]["errors"], Json::array());
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", jpeg)), 0);
    EXPECT_FALSE(fs::exists(root / "Photographs/DSC_5.jpg"));
    EXPECT_EQ(lib.text(fmt::format("SELECT title FROM photos WHERE id={}", raw)), "Quay");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates WHERE original_name='DSC_5.jpg'"), 1);

    auto undo = commands.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(undo->get<int64_t>()), "done");
    EXPECT_EQ(lib.text("SELECT state FROM undo_journal ORDER BY id DESC LIMIT 1"), "restored");
    EXPECT_EQ(lib.text("SELECT COALESCE(group_concat(restore_error), '') FROM undo_items"), "");
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path || '|' || title || '|' || size || '|' || hash FROM photos WHERE "
                                   "id={}",
                                   jpeg)),
              rows_before);
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_5.jpg"), "small preview");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM album_photos WHERE photo_id={}", jpeg)), 1);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={} AND tier='thumb'", jpeg)), 1);
    EXPECT_EQ(meta_fixtures::read_file(thumb), "thumbnail of the preview");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates WHERE original_name='DSC_5.jpg'"), 0);
    EXPECT_EQ(lib.text("SELECT matched_photo_id FROM duplicates WHERE original_name='DSC_5_copy.jpg'"),
              std::to_string(jpeg));
    EXPECT_EQ(lib.text(fmt::format("SELECT COALESCE(title, '') FROM photos WHERE id={}", raw)), "");
}

// Killed once the smaller preview's file is in the archive and before its rows: the next
// launch writes them as the resolve would have (the duplicates row matched to the RAW, the
// photo's rows gone, and the undo item in the resolve's entry), so undoing the resolve brings the
// JPEG back as the photo it was, with its album, and the library is consistent at each step.
TEST_F(PairCommands, AnArchiveKilledBetweenTheFileAndItsRowsIsFinishedByTheLaunchAndCanBeUndone) {
    testing_support::TrashEnv trash;
    const int64_t raw = developing_raw("DSC_6.dng");
    const int64_t jpeg = text_photo({"DSC_6.jpg", "2024-03-07 10:00:00", 32, 24}, "small preview");
    lib.exec("INSERT INTO albums(name) VALUES ('Harbour')");
    lib.exec(fmt::format("INSERT INTO album_photos(album_id, photo_id) VALUES ({}, {})",
                         lib.number("SELECT MAX(id) FROM albums"), jpeg));
    const std::string rows_before =
        lib.text(fmt::format("SELECT rel_path || '|' || size || '|' || hash FROM photos WHERE id={}", jpeg));
    const auto s = lib.state.settings_copy();
    int64_t entry = 0;
    {
        auto conn = lib.catalog();
        entry = journal::open_journal_entry(conn, "resolve_pairs", std::nullopt).value_or(0);
    }
    ASSERT_GT(entry, 0);

    lib.before_act();
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto conn = catalog::open_catalog(root);
        if (!conn) ::_exit(2);
        pairs::ArchiveHooks hooks;
        hooks.after_move = [] { ::_exit(9); };
        (void)pairs::archive_jpeg_beside_raw(*conn, root, s, jpeg, raw, {}, hooks, entry);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the point: " << status;
    const fs::path archived = root / "Duplicates Archive" / fmt::format("DSC_6_{}.jpg", lib.text(fmt::format(
                                                                            "SELECT substr(hash,1,8) FROM photos WHERE id={}", jpeg)));
    ASSERT_EQ(meta_fixtures::read_file(archived), "small preview");
    ASSERT_FALSE(fs::exists(root / "Photographs/DSC_6.jpg"));

    {
        auto conn = lib.catalog();
        const auto recovered = move_intent::recover(conn, file_guard::Roots::of(root, s));
        EXPECT_EQ(recovered.completed, 1) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        // The run that resumes, or the cancel of the paused one, ends the entry.
        journal::close_journal_entry(conn, entry, "stopped partway through");
    }
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", jpeg)), 0);
    EXPECT_EQ(lib.text(fmt::format("SELECT archive_path || '|' || matched_photo_id FROM duplicates WHERE "
                                   "original_name='DSC_6.jpg'")),
              fmt::format("{}|{}", archived.string(), raw));
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={} AND "
                                     "json_extract(row_json,'$.kind')='pair_archived'",
                                     entry)),
              1);
    EXPECT_TRUE(testing_support::library_is_consistent(root, s));

    auto undo = commands.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(undo->get<int64_t>()), "done");
    EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restored");
    EXPECT_EQ(lib.text("SELECT COALESCE(group_concat(restore_error), '') FROM undo_items"), "");
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path || '|' || size || '|' || hash FROM photos WHERE id={}", jpeg)),
              rows_before);
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_6.jpg"), "small preview");
    EXPECT_FALSE(fs::exists(archived));
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM album_photos WHERE photo_id={}", jpeg)), 1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates WHERE original_name='DSC_6.jpg'"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(root, s));
}

TEST_F(PairCommands, AResolveKilledAfterArchivingAPreviewCountsItOnceResumed) { kill_resolve_then_resume(true); }

TEST_F(PairCommands, AResolveKilledAfterAdoptingACameraJpegCountsItOnceResumed) { kill_resolve_then_resume(false); }

TEST_F(PairCommands, APreviewWhoseRawCannotBeRenderedStaysAndTheOldCopyIsKept) {
    const int64_t raw = sensor_raw("DSC_5.NEF", 1000, 750);  // a RAW no developer here can read
    const int64_t jpeg = text_photo({"DSC_5.JPG", "2024-03-07 10:00:00", 200, 150}, "small");
    const std::string hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", raw));
    const fs::path old_copy = root / ".orrerium/derived/full" / hash.substr(0, 2) / (hash + ".jpg");
    meta_fixtures::write_file(old_copy, "earlier copy");
    {
        auto conn = lib.catalog();
        testing_support::record_derived_copy(conn, root, raw, "full", old_copy.lexically_relative(root).string());
    }

    const Json end = run_job("pairs_resolve_start");
    // Nothing succeeded and one pair failed: the run fails, saying nothing was lost.
    EXPECT_EQ(end["state"], "failed");
    EXPECT_EQ(end["detail"]["skipped"], 1);
    ASSERT_EQ(end["detail"]["errors"].size(), 1u);
    EXPECT_EQ(end["detail"]["errors"][0].get<std::string>().rfind(
                  "DSC_5.JPG was left in place \u2014 DSC_5.NEF has no Quick-View Copy yet: ", 0),
              0u)
        << end["detail"]["errors"][0];
    EXPECT_EQ(lib.text("SELECT error FROM jobs"),
              "Nothing could be done: all 1 pairs failed. Nothing was lost \u2014 see the details below for why, fix "
              "it, and press Resume.");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", jpeg)), 1);
    EXPECT_TRUE(fs::exists(root / "Photographs/DSC_5.JPG"));
    EXPECT_EQ(meta_fixtures::read_file(old_copy), "earlier copy");
    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM artifacts WHERE photo_id={} AND tier='full'", raw)),
              old_copy.lexically_relative(root).string());
}

TEST_F(PairCommands, APauseBetweenStemsStopsCleanlyAndResumeResolvesWhatIsLeft) {
    developing_raw("DSC_1.dng");
    text_photo({"DSC_1.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera one");
    developing_raw("DSC_2.dng");
    text_photo({"DSC_2.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera two");
    // The user presses Pause as the resolving begins.
    std::atomic<bool> paused_once{false};
    lib.host.on_emit = [&](std::string_view event, const Json& payload) {
        if (event == "job_progress" && payload["detail"].value("phase", "") == "resolving" && !paused_once.exchange(true))
            lib.state.pause_requested->store(true);
    };
    auto id = commands.call("pairs_resolve_start");
    ASSERT_TRUE(id) << id.error();
    lib.wait_gate_free();
    lib.host.on_emit = nullptr;
    auto finals = lib.finals(id->get<int64_t>());
    ASSERT_EQ(finals.size(), 1u);
    const Json& paused = finals.back();
    EXPECT_EQ(paused["state"], "paused");
    EXPECT_EQ(paused["detail"]["phase"], "paused");
    EXPECT_EQ(paused["detail"]["current"], "");
    EXPECT_EQ(paused["detail"]["stopped_early"], true);
    EXPECT_EQ(paused["detail"]["pairs_total"], 2);
    EXPECT_LT(paused["detail"]["pairs_done"].get<int>(), 2);
    // No entry is left open behind the pause.
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE state='open'"), 0);

    lib.host.clear();
    auto resumed = commands.call("job_resume", Json{{"id", *id}});
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    finals = lib.finals(id->get<int64_t>());
    ASSERT_FALSE(finals.empty());
    EXPECT_EQ(finals.back()["state"], "done");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name LIKE '%.jpg'"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND rel_path LIKE '%.camera.jpg'"), 2);
}

// Paused after its first pair and resumed, the resolve is one act for the user: its undo entry
// holds both parts, its figures count both, and undoing it brings back both camera JPEGs.
TEST_F(PairCommands, APausedResolveResumesIntoItsOwnUndoEntryAndTheUndoBringsBackBothParts) {
    testing_support::TrashEnv trash;
    developing_raw("DSC_1.dng");
    const int64_t jpeg1 = text_photo({"DSC_1.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera one");
    developing_raw("DSC_2.dng");
    const int64_t jpeg2 = text_photo({"DSC_2.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera two");
    // The first JPEG's thumbnail leaves with it; as it is journalled the user presses Pause, so
    // the run stops once that pair is done.
    const std::string hash = lib.text(fmt::format("SELECT hash FROM photos WHERE id={}", jpeg1));
    const fs::path thumb = root / ".orrerium/thumbs" / hash.substr(0, 2) / (hash + ".jpg");
    meta_fixtures::write_file(thumb, "thumbnail of the first JPEG");
    {
        auto conn = lib.catalog();
        testing_support::record_derived_copy(conn, root, jpeg1, "thumb", thumb.lexically_relative(root).string());
    }
    pairs::observe_derived_copy_journalled([&] { lib.state.pause_requested->store(true); });
    const Json first = run_job("pairs_resolve_start");
    pairs::observe_derived_copy_journalled(nullptr);
    ASSERT_EQ(first["state"], "paused");
    EXPECT_EQ(first["detail"]["adopted"], 1);
    const int64_t job = first["job_id"].get<int64_t>();
    const int64_t entry = lib.number("SELECT id FROM undo_journal WHERE state='restorable'");

    lib.host.clear();
    auto resumed = commands.call("job_resume", Json{{"id", job}});
    ASSERT_TRUE(resumed) << resumed.error();
    lib.wait_gate_free();
    const auto finals = lib.finals(job);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals.back()["state"], "done");
    const Json& d = finals.back()["detail"];
    EXPECT_EQ(d["adopted"], 2);
    EXPECT_EQ(d["bytes_adopted"], 20);
    EXPECT_EQ(d["pairs_done"], 2);
    EXPECT_EQ(d["pairs_total"], 2);
    EXPECT_EQ(lib.text("SELECT group_concat(id || '|' || state || '|' || summary) FROM undo_journal"),
              fmt::format("{}|restorable|Resolved RAW + JPEG pairs \u2014 2 camera JPEG(s) adopted as full-quality "
                          "copies, 0 archived, 0 kept for review",
                          entry));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE original_name LIKE '%.jpg'"), 0);

    auto undo = commands.call("undo_last_action_start");
    ASSERT_TRUE(undo) << undo.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.job_state(undo->get<int64_t>()), "done");
    EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restored");
    EXPECT_EQ(lib.text("SELECT COALESCE(group_concat(restore_error), '') FROM undo_items"), "");
    EXPECT_EQ(lib.text("SELECT group_concat(id) FROM (SELECT id FROM photos WHERE original_name LIKE '%.jpg' ORDER BY id)"),
              fmt::format("{},{}", jpeg1, jpeg2));
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_1.jpg"), "camera one");
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs/DSC_2.jpg"), "camera two");
    EXPECT_EQ(meta_fixtures::read_file(thumb), "thumbnail of the first JPEG");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts WHERE tier='full' AND rel_path LIKE '%.camera.jpg'"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));
}

TEST_F(PairCommands, AnArchivedJpegRestoredAfterAStoppedUndoStaysAPhotoOfTheLibrary) {
    stopped_undo_then_archived_copy(true);
}

TEST_F(PairCommands, AnArchivedJpegDeletedAfterAStoppedUndoStaysInTheTrash) { stopped_undo_then_archived_copy(false); }

// Another program moves the library's folder away just as the undo has brought the archived JPEG
// home, and back once the undo has ended: the file went into the folder the undo held, wherever
// that folder stood, so its place in the library holds it again afterwards. Either its rows came
// back with it, or it went back to the archive, or the undo's record stays for the launch to
// give it its rows: never a file at home that no row names while its archive row names nothing.
TEST_F(PairCommands, AnArchivedJpegBroughtHomeWhileItsFolderIsAwayKeepsARowOrItsRecord) {
    trash_past_the_end.emplace();
    developing_raw("DSC_2.dng");
    const int64_t preview = text_photo({"DSC_2.jpg", "2024-03-07 10:00:00", 32, 24}, "small preview");
    lib.exec(fmt::format("UPDATE photos SET hash='{}' WHERE id={}",
                         library::hash_hex(*library::hash_file(root / "Photographs/DSC_2.jpg")), preview));
    const Json resolved = run_job("pairs_resolve_start");
    ASSERT_EQ(resolved["detail"]["archived"], 1);
    const fs::path folder = root / "Photographs", away = root / "Photographs.away";
    bool moved = false;
    undo::observe_moved_home([&] {
        if (moved) return;
        fs::rename(folder, away);
        moved = true;
    });
    auto undone = commands.call("undo_last_action_start");
    ASSERT_TRUE(undone) << undone.error();
    lib.wait_gate_free();
    undo::observe_moved_home(nullptr);
    ASSERT_TRUE(moved);
    fs::rename(away, folder);

    const auto s = lib.state.settings_copy();
    auto conn = lib.catalog();
    (void)undo::settle_interrupted_restores(conn, root, s);
    EXPECT_EQ(meta_fixtures::read_file(folder / "DSC_2.jpg"), "small preview");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path='Photographs/DSC_2.jpg'"), 1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates"), 0);
    EXPECT_TRUE(testing_support::library_is_consistent(root, s));
}

// The same stopped undo with a camera JPEG still waiting as its RAW's copy, and then that RAW
// deleted: its copy goes to the Trash with it, under the deletion's own entry. Undone newest
// first, the deletion brings the RAW back with that copy, and the resolve's undo then brings the
// JPEG home; in between, the stopped entry's item does not count against the library.
TEST_F(PairCommands, ACameraJpegWhoseRawWasDeletedAfterAStoppedUndoComesHomeOnceTheDeletionIsUndone) {
    trash_past_the_end.emplace();
    developing_raw("DSC_1.dng");
    text_photo({"DSC_1.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera one");
    developing_raw("DSC_2.dng");
    text_photo({"DSC_2.jpg", "2024-03-07 10:00:00", 64, 48, "Ver.1.10"}, "camera two");
    ASSERT_EQ(run_job("pairs_resolve_start")["detail"]["adopted"], 2);
    const int64_t entry = lib.number("SELECT MAX(id) FROM undo_journal");
    undo::observe_moved_home([&] { lib.state.stop_requested->store(true); });
    auto stopped = commands.call("undo_last_action_start");
    ASSERT_TRUE(stopped) << stopped.error();
    lib.wait_gate_free();
    undo::observe_moved_home(nullptr);
    ASSERT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "partially_restored");
    const int64_t raw = lib.number("SELECT json_extract(row_json,'$.raw_photo_id') FROM undo_items WHERE restored=0 "
                                   "AND json_extract(row_json,'$.kind')='pair_adoption'");
    const fs::path copy = lib.text(fmt::format("SELECT json_extract(row_json,'$.moved_to') FROM undo_items WHERE "
                                               "restored=0 AND json_extract(row_json,'$.kind')='pair_adoption'"));
    const std::string waiting = lib.text(fmt::format("SELECT original_name FROM photos WHERE id={}", raw));
    const std::string jpeg = fs::path(waiting).replace_extension(".jpg").string();
    const std::string bytes = jpeg == "DSC_1.jpg" ? "camera one" : "camera two";
    ASSERT_EQ(meta_fixtures::read_file(copy), bytes);

    auto gone = commands.call("delete_photo", Json{{"photoId", raw}});
    ASSERT_TRUE(gone) << gone.error();
    lib.wait_gate_free();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));

    auto back = commands.call("undo_last_action_start");
    ASSERT_TRUE(back) << back.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE id={}", raw)), 1);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(testing_support::library_is_consistent(root, lib.state.settings_copy()));

    auto finished = commands.call("undo_last_action_start");
    ASSERT_TRUE(finished) << finished.error();
    lib.wait_gate_free();
    EXPECT_EQ(lib.text(fmt::format("SELECT state FROM undo_journal WHERE id={}", entry)), "restored");
    EXPECT_EQ(meta_fixtures::read_file(root / "Photographs" / jpeg), bytes);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photos WHERE original_name='{}'", jpeg)), 1);
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(PairCommands, ABusyGateAnswersWithItsOwnSentenceAndNoJobIsMade) {
    auto held = jobs::enter_work_gate(lib.state, jobs::GateHolder{"source_move", "Moving your source files", "Import"});
    ASSERT_TRUE(held) << held.error();
    auto expected = jobs::enter_work_gate(lib.state, jobs::GateHolder{"resolve_pairs", "x", ""});
    ASSERT_FALSE(expected);
    auto refused = commands.call("pairs_resolve_start");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), expected.error());
    EXPECT_NE(refused.error().find("Moving your source files"), std::string::npos) << refused.error();
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM jobs"), 0);
}

}  // namespace pairs_commands_test
