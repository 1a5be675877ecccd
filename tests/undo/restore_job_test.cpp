// The undo restore job end to end: photos journalled and sent to a Trash of the test's own
// come back with their rows; a run paused after a batch, or killed, finishes on the next run
// without doubling anything; and the job's counting, ordering and failure rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "datahome/quarantine.h"
#include "support/file_fixtures.h"
#include "support/killed_at_record.h"
#include "support/picture_files.h"
#include "library/transfer.h"
#include "recycle/recycle.h"
#include "settings/settings.h"
#include "support/trash_env.h"
#include "jobs/store.h"
#include "journal/journal.h"
#include "journal/snapshot.h"
#include "library/own_file.h"
#include "library/parked_folder.h"
#include "library/parking.h"
#include "library/move_intent.h"
#include "library/placing.h"
#include "restructure/restructure.h"
#include "undo/restore_job.h"
#include "undo/restore_rows.h"
#include "support/test_child.h"
#include "support/undo_fixture.h"
#include "vaults/move_checks.h"

namespace undo_restore_job_test {

namespace fs = std::filesystem;
using testing_support::TrashEnv;

struct Reports {
    std::vector<std::tuple<uint64_t, uint64_t, core::Json>> all;
};

// A library whose photos a destructive action journalled and sent to the Trash. Pictures
// get their thumbnails made again; for the long runs the files are plain bytes and the
// settings name no library, so no thumbnail is tried.
struct Removed {
    TrashEnv env;
    // On the second file system when there is one (a memory file system: quick to force to
    // disk, and its Trash is the one at the top of that volume).
    fs::path root = (env.second() ? *env.second() : env.first()) / "library";
    catalog::Connection conn;
    settings::Settings settings;
    int64_t entry = 0;
    int count = 0;
    std::vector<std::string> contents;

    // With `sides`, each photo has an XMP sidecar recorded as its side file, journalled after it.
    // `parked`: the files went as a removal of thousands sends them, parked in a staging folder
    // of its own that then went to the Trash whole. With `thumbs`, each photo has a thumbnail
    // recorded with its bytes, which went with it (parked beside it, under the parked name a
    // removal gives a copy, which records its bytes).
    explicit Removed(int n, bool pictures = false, bool sides = false, bool parked = false, bool thumbs = false)
        : count(n) {
        fs::create_directories(root);
        conn = std::move(*testing_support::fresh_catalog(root));
        if (pictures) settings.library_root = root.string();
        for (int i = 0; i < n; ++i) {
            if (!pictures) {
                contents.push_back(fmt::format("the bytes of photo {}", i));
                continue;
            }
            const auto jpeg = picture_files::jpeg_bytes(16 + i, 12);
            contents.emplace_back(jpeg.begin(), jpeg.end());
        }
        entry = *journal::open_journal_entry(conn, "delete_folder", std::nullopt);
        std::vector<fs::path> files;
        (void)conn.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < n; ++i) {
            const fs::path file = root / rel(i);
            TrashEnv::write(file, content(i));
            auto st = conn.prepare(
                "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, phash) VALUES (?1, ?2, "
                "'2024-05-01 10:00:00', 2024, 5, ?3, ?4, ?5)");
            st->bind(1, library::hash_hex(*library::hash_file(file))).bind(2, static_cast<int64_t>(content(i).size()));
            st->bind(3, rel(i)).bind(4, file.filename().string()).bind(5, int64_t{1000 + i});
            EXPECT_TRUE(st->run());
            const int64_t id = conn.last_insert_rowid();
            EXPECT_TRUE(conn.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, "
                                              "'original_copy', '{}', {})",
                                              id, rel(i), content(i).size())));
            std::optional<fs::path> thumb;
            if (thumbs) {
                const std::string hash = library::hash_hex(*library::hash_file(file));
                const std::string thumb_rel = fmt::format(".orrerium/thumbs/{}/{}.jpg", hash.substr(0, 2), hash);
                thumb = root / thumb_rel;
                TrashEnv::write(*thumb, fmt::format("the thumbnail of photo {}", i));
                EXPECT_TRUE(conn.exec(fmt::format(
                    "INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', '{}', "
                    "{}, '{}')",
                    id, thumb_rel, fs::file_size(*thumb), library::hash_hex(*library::hash_file(*thumb)))));
            }
            EXPECT_TRUE(journal::journal_photo(conn, entry, id, root));
            const int64_t photo_item = conn.last_insert_rowid();
            files.push_back(file);
            if (thumb) files.push_back(*thumb);
            if (!sides) continue;
            TrashEnv::write(side(i), side_content(i));
            auto companion = conn.prepare(
                "INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES (?1, "
                "'xside', ?2, ?3, 0, ?4, ?5)");
            companion->bind(1, id).bind(2, side(i).filename().string()).bind(3, side(i).string());
            companion->bind(4, static_cast<int64_t>(side_content(i).size()));
            companion->bind(5, library::hash_hex(*library::hash_file(side(i))));
            EXPECT_TRUE(companion->run());
            EXPECT_TRUE(journal::journal_companion(conn, entry, conn.last_insert_rowid(), photo_item, std::nullopt));
            files.push_back(side(i));
        }
        EXPECT_TRUE(conn.exec("COMMIT"));
        if (parked) {
            fs::create_directories(staging());
            for (std::size_t i = 0; i < files.size(); ++i)
                fs::rename(files[i], staging() / (files[i].extension() == ".jpg"
                                                      ? library::parked_name(i, files[i], library::hash_hex(*library::hash_file(files[i])))
                                                      : fmt::format("{:08}_{}", i, files[i].filename().string())));
            EXPECT_TRUE(conn.exec(fmt::format("UPDATE undo_items SET recycle_mode='quarantine', quarantine_dir='{}', "
                                              "quarantine_name=substr(file_real_path, length(file_real_path) - 11) "
                                              "WHERE journal_id={}",
                                              staging().string(), entry)));
            files = {staging()};
        }
        auto sent = recycle::send_all_to_bin(files);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error());
        EXPECT_EQ(ours_in_trash(), files.size());
        EXPECT_TRUE(conn.exec("DELETE FROM photo_companions; DELETE FROM artifacts; DELETE FROM photos"));
        journal::close_journal_entry(conn, entry, fmt::format("Deleted {} photos", n));
    }

    // Items of this library in any Trash (other tests share the memory file system's Trash).
    std::size_t ours_in_trash() const {
        auto listed = platform::trash_list(platform::trash_places());
        EXPECT_TRUE(listed);
        std::size_t n = 0;
        if (listed)
            for (const auto& e : *listed)
                if (e.original.string().rfind(root.string() + "/", 0) == 0) ++n;
        return n;
    }

    fs::path staging() const { return root / ".orrerium/staging/recycle-1-2-3"; }
    static std::string rel(int i) { return fmt::format("2024/05/IMG_{:04}.JPG", i); }
    // One small JPEG at `rel` with its row and its thumbnail made and recorded, nothing journalled:
    // the photo's id (0 when a row could not be written), the thumbnail's place and its bytes' hash.
    struct WithThumbnail {
        int64_t id = 0;
        fs::path thumb;
        std::string thumb_hash;
    };
    WithThumbnail photo_with_thumbnail(const std::string& rel) {
        const auto jpeg = picture_files::jpeg_bytes(16, 12);
        TrashEnv::write(root / rel, std::string(jpeg.begin(), jpeg.end()));
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1, ?2, "
            "'2024-05-01 10:00:00', 2024, 5, ?3, 'IMG_0000.JPG')");
        st->bind(1, library::hash_hex(*library::hash_file(root / rel))).bind(2, static_cast<int64_t>(jpeg.size()));
        if (!st->bind(3, rel).run()) return {};
        const int64_t id = conn.last_insert_rowid();
        if (!conn.exec(fmt::format(
                "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})", id, rel,
                jpeg.size())))
            return {};
        undo::make_missing_thumbnails(conn, root, settings, {id});
        const auto thumb_rel = conn.query_text("SELECT rel_path FROM artifacts WHERE tier='thumb'");
        if (!thumb_rel || !*thumb_rel) return {};
        const fs::path thumb = root / **thumb_rel;
        return {id, thumb, library::hash_hex(*library::hash_file(thumb))};
    }
    fs::path side(int i) const { return root / fmt::format("2024/05/IMG_{:04}.xmp", i); }
    static std::string side_content(int i) { return fmt::format("<x:xmpmeta>{}</x:xmpmeta>", i); }
    const std::string& content(int i) const { return contents[static_cast<std::size_t>(i)]; }

    int64_t number(const std::string& sql) { return **conn.query_int(sql); }

    jobs::JobOutcome run(catalog::Connection& c, core::SharedFlag stop, core::SharedFlag pause, Reports& reports,
                         std::function<void(uint64_t)> after_batch = {}) {
        undo::RestoreRun r{c, entry, std::nullopt, root, settings};
        r.stop = std::move(stop);
        r.pause = std::move(pause);
        r.report = [&](uint64_t done, uint64_t total, core::Json detail) {
            reports.all.emplace_back(done, total, detail);
            if (after_batch && detail.contains("restored")) after_batch(done);
        };
        return undo::run_undo_restore_job(r);
    }

    // Every photo has exactly one row, its file back with its bytes, and nothing of ours is
    // left in the Trash.
    void expect_all_back() {
        EXPECT_EQ(number("SELECT COUNT(*) FROM photos"), count);
        EXPECT_EQ(number("SELECT COUNT(DISTINCT rel_path) FROM photos"), count);
        EXPECT_EQ(number("SELECT COUNT(*) FROM artifacts WHERE tier='original_copy'"), count);
        for (int i = 0; i < count; ++i) {
            std::ifstream in(root / rel(i));
            ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content(i)) << rel(i);
        }
        EXPECT_EQ(ours_in_trash(), 0u);
        EXPECT_EQ(number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), count);
        EXPECT_EQ(number("SELECT state='restored' FROM undo_journal WHERE id=" + std::to_string(entry)), 1);
    }
};

TEST(UndoRestoreJob, PhotosComeBackFromTheTrashWithTheirRows) {
    Removed scene(3, true);
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    ASSERT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 0);
    ASSERT_FALSE(fs::exists(scene.root / Removed::rel(0)));
    const int64_t runs_before = scene.number("SELECT value FROM counters WHERE key='undos_ever_run'");

    Reports reports;
    auto out = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress.dump(), R"({"restored":3,"failed":0,"errors":[]})");
    scene.expect_all_back();
    EXPECT_EQ(scene.number("SELECT value FROM counters WHERE key='undos_ever_run'"), runs_before + 1);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos WHERE phash BETWEEN 1000 AND 1002"), 3);
    // Their thumbnails are made again and recorded.
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE a.tier='thumb' AND "
                           "a.rel_path = '.orrerium/thumbs/' || substr(p.hash, 1, 2) || '/' || p.hash || '.jpg' AND "
                           "a.bytes > 0"),
              3);
    EXPECT_EQ(scene.number(fmt::format("SELECT COUNT(*) FROM photo_events WHERE kind='restored' AND reason='restored "
                                       "by undo of journal {0}' AND ref_table='undo_journal' AND ref_id={0} AND "
                                       "photo_id IN (SELECT id FROM photos) AND to_path LIKE '2024/05/IMG_%'",
                                       scene.entry)),
              3);
    ASSERT_EQ(reports.all.size(), 2u);
    EXPECT_EQ(std::get<2>(reports.all[0]).dump(), R"({"phase":"scanning_bin"})");
    EXPECT_EQ(std::get<1>(reports.all[0]), 3u);
    EXPECT_EQ(std::get<0>(reports.all[1]), 3u);

    // Undone again: nothing left to do, and nothing doubles.
    auto again = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(again.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(again.progress["restored"], 3);
    scene.expect_all_back();
    check.finish(scene.root, scene.settings);
}

// The undo's entry is chosen before its job holds the work gate. An action that ends in that
// moment (a removal that supersedes it, or an entry that goes on offer above it) means the
// entry is no longer what Undo offers: the run refuses with a sentence and brings nothing back.
TEST(UndoRestoreJob, AnEntryNoLongerAtTheTopOnceTheGateIsHeldIsRefused) {
    const struct {
        const char* name;
        bool supersedes;
    } cases[] = {{"a removal superseded it", true},
                 {"a newer entry of the same cleanup plan went on offer above it", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Removed scene(2, true);
        testing_support::ConsistencyCheck check;
        check.checkpoint(scene.root, scene.settings);
        std::optional<int64_t> plan;
        if (c.supersedes) {
            jobs::supersede_undo(scene.conn, {}, std::nullopt);
        } else {
            // The phases of one cleanup plan leave each other's entries on offer.
            ASSERT_TRUE(scene.conn.exec("INSERT INTO dup_plans(kind, rule) VALUES ('cleanup','largest')"));
            plan = scene.conn.last_insert_rowid();
            ASSERT_TRUE(scene.conn.exec(fmt::format("UPDATE undo_journal SET plan_id={} WHERE id={}", *plan, scene.entry)));
        }
        const auto newer = journal::open_journal_entry(scene.conn, "delete_folder", plan);
        ASSERT_TRUE(newer);
        ASSERT_TRUE(journal::RowSnapshot::serialize(scene.conn, *newer,
                                                    journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
        journal::close_journal_entry(scene.conn, *newer, "Deleted a leftover file");
        const auto state_of = [&](int64_t entry) {
            return *scene.conn.query_text("SELECT state FROM undo_journal WHERE id=" + std::to_string(entry));
        };
        const auto asked_state = state_of(scene.entry);
        ASSERT_EQ(asked_state, std::optional<std::string>(c.supersedes ? "superseded" : "restorable"));

        Reports reports;
        auto out = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Failed) << out.progress.dump();
        EXPECT_NE(out.error.find("nothing was put back"), std::string::npos) << out.error;
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 0);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 0);
        EXPECT_EQ(scene.ours_in_trash(), 2u);
        EXPECT_FALSE(fs::exists(scene.root / Removed::rel(0)));
        EXPECT_EQ(state_of(scene.entry), asked_state);
        EXPECT_EQ(state_of(*newer), std::optional<std::string>("restorable"));
        EXPECT_TRUE(reports.all.empty());
        check.finish(scene.root, scene.settings);
    }
}

TEST(UndoRestoreJob, APauseAfterTheFirstBatchResumesWhereItStopped) {
    Removed scene(320);
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    auto pause = core::make_flag();
    Reports first;
    auto paused = scene.run(scene.conn, core::make_flag(), pause, first, [&](uint64_t) { pause->store(true); });
    ASSERT_EQ(paused.kind, jobs::JobOutcome::Kind::Paused) << paused.error;
    EXPECT_EQ(paused.progress["restored"], 300);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 300);
    EXPECT_EQ(scene.number("SELECT state='restoring' FROM undo_journal WHERE id=" + std::to_string(scene.entry)), 1);

    pause->store(false);
    Reports second;
    auto done = scene.run(scene.conn, core::make_flag(), pause, second);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error;
    EXPECT_EQ(done.progress["restored"], 320);
    EXPECT_EQ(done.progress["failed"], 0);
    ASSERT_GE(second.all.size(), 2u);
    EXPECT_EQ(std::get<0>(second.all[0]), 0u);
    EXPECT_EQ(std::get<1>(second.all[0]), 320u);
    EXPECT_GE(std::get<0>(second.all[1]), 300u);
    scene.expect_all_back();
    check.finish(scene.root, scene.settings);
}

TEST(UndoRestoreJob, AKilledRunFinishesOnTheNextRunWithoutDoublingAnything) {
    const struct {
        const char* name;
        bool while_files_come_back;
    } cases[] = {{"killed after its first batch", false}, {"killed while files come back", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Removed scene(320);
        testing_support::ConsistencyCheck check;
        check.checkpoint(scene.root, scene.settings);
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto conn = testing_support::fresh_catalog(scene.root);
            if (!conn) ::_exit(3);
            int restores = 0;
            undo::RestoreRun r{*conn, scene.entry, std::nullopt, scene.root, scene.settings};
            r.stop = core::make_flag();
            r.pause = core::make_flag();
            const bool early = c.while_files_come_back;
            r.bin = undo::system_bin();
            auto real = r.bin.restore;
            r.bin.restore = [&, real](const recycle::BinItem& item, const fs::path& to, int into, uint64_t size,
                                      const std::string& hash) {
                if (early && ++restores == 150) ::raise(SIGKILL);
                return real(item, to, into, size, hash);
            };
            r.report = [&](uint64_t done, uint64_t, core::Json) {
                if (!early && done >= 300) ::raise(SIGKILL);
            };
            (void)undo::run_undo_restore_job(r);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), c.while_files_come_back ? 0 : 300);

        Reports reports;
        auto conn = std::move(*testing_support::fresh_catalog(scene.root));
        auto done = scene.run(conn, core::make_flag(), core::make_flag(), reports);
        ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
        EXPECT_EQ(done.progress["failed"], 0) << done.progress.dump();
        scene.expect_all_back();
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photo_events WHERE kind='restored'"), 320);
        check.finish(scene.root, scene.settings);
    }
}

// An undo of a removal that parked its files in a staging folder, killed once that folder is
// back from the Trash and before a file in it moved on: the batch was recorded before the
// Trash was asked, so the launch's settling takes the files on to their places, proven, with
// their rows, leaves nothing in the staging folder, and the undo resumed finishes. A kill
// before the folder came back leaves it in the Trash, the record ended, for the resume.
TEST(UndoRestoreJob, AKillOnceAStagingFolderIsBackIsSettledByTheLaunchAndTheResumeFinishes) {
    const struct {
        const char* name;
        bool folder_back;
    } cases[] = {{"killed once the folder is back", true}, {"killed as the Trash is asked", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Removed scene(3, false, false, true);
        testing_support::ConsistencyCheck check;
        check.checkpoint(scene.root, scene.settings);
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto conn = testing_support::fresh_catalog(scene.root);
            if (!conn) ::_exit(3);
            undo::RestoreRun r{*conn, scene.entry, std::nullopt, scene.root, scene.settings};
            r.stop = core::make_flag();
            r.pause = core::make_flag();
            r.bin = undo::system_bin();
            if (c.folder_back) {
                undo::observe_quarantine_folder_back([](const fs::path&) { ::raise(SIGKILL); });
            } else {
                r.bin.restore_folder = [](const recycle::BinItem&, const trash_acts::WayBack&) -> Status {
                    ::raise(SIGKILL);
                    return {};
                };
            }
            (void)undo::run_undo_restore_job(r);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(fs::is_directory(scene.staging()), c.folder_back);
        ASSERT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 0);
        // The act stands recorded before its first step.
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore'"), 1);

        auto conn = std::move(*testing_support::fresh_catalog(scene.root));
        const auto settled = undo::settle_interrupted_restores(conn, scene.root, scene.settings);
        EXPECT_EQ(settled.restored, c.folder_back ? 3 : 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), c.folder_back ? 3 : 0);
        EXPECT_FALSE(fs::exists(scene.staging()));
        EXPECT_EQ(scene.ours_in_trash(), c.folder_back ? 0u : 1u);
        EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));

        Reports reports;
        check.checkpoint(scene.root, scene.settings);
        auto done = scene.run(conn, core::make_flag(), core::make_flag(), reports);
        ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
        EXPECT_EQ(done.progress["failed"], 0) << done.progress.dump();
        scene.expect_all_back();
        check.finish(scene.root, scene.settings);
    }
}

// An undo of a removal that parked more files than one batch takes, killed once its first batch
// has committed and before the next one is recorded: the staging folder, back from the Trash,
// still holds the later batches' files, so some record must stand for it until they have their
// rows. The launch then sweeps the staging folders and settles the cut-short undos, and the
// undo resumed brings every photo back, nothing left in the staging folder or the Trash.
TEST(UndoRestoreJob, AKillBetweenBatchesOfAParkedRemovalLeavesTheStagingFolderRecorded) {
    Removed scene(301, false, false, true);
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto conn = testing_support::fresh_catalog(scene.root);
        if (!conn) ::_exit(3);
        undo::RestoreRun r{*conn, scene.entry, std::nullopt, scene.root, scene.settings};
        r.stop = core::make_flag();
        r.pause = core::make_flag();
        r.bin = undo::system_bin();
        r.report = [&](uint64_t done, uint64_t, core::Json) {
            if (done >= 300) ::raise(SIGKILL);
        };
        (void)undo::run_undo_restore_job(r);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 300);
    ASSERT_TRUE(fs::is_directory(scene.staging()));
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore'"), 1)
        << "the staging folder stands at home, its files without rows, and nothing records it";

    // The launch: staging folders swept, then the cut-short undos settled.
    const auto sweep = quarantine::reconcile_quarantine(
        scene.staging().parent_path(), [](const fs::path& p, const platform::FileStamp& looked) {
            return recycle::send_stamped_to_bin({p}, {looked});
        });
    auto conn = std::move(*testing_support::fresh_catalog(scene.root));
    const auto settled = undo::settle_interrupted_restores(conn, scene.root, scene.settings);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents"), 0)
        << fmt::format("{}\n{}", fmt::join(sweep.notes, "\n"), fmt::join(settled.notes, "\n"));
    EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));

    Reports reports;
    check.checkpoint(scene.root, scene.settings);
    auto done = scene.run(conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
    EXPECT_EQ(done.progress["failed"], 0) << done.progress.dump();
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 301);
    EXPECT_FALSE(fs::exists(scene.staging()));
    EXPECT_EQ(scene.ours_in_trash(), 0u);
    check.finish(scene.root, scene.settings);
}

// An undo of a removal that parked more files than one batch takes, stopped (Cancel or Pause)
// once its first batch has committed: the staging folder, back from the Trash, still holds the
// later batches' files, and goes back to the Trash whole with exactly those before the run ends,
// so that no record stays open and every photo is either home with its rows or in the Trash,
// its item waiting. The undo asked for again (or resumed) takes the folder home once more and
// brings every photo back. The thumbnails the removal parked beside their photos, which no undo
// item names on its own, go with the folder too: their photos' items record them.
TEST(UndoRestoreJob, AStopBetweenBatchesOfAParkedRemovalSendsTheStagingFolderBackToTheTrash) {
    const struct {
        const char* name;
        bool cancel;
        const char* state;
        bool thumbs;
    } cases[] = {{"cancelled", true, "partially_restored", false},
                 {"paused", false, "restoring", false},
                 {"cancelled, thumbnails parked beside their photos", true, "partially_restored", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Removed scene(302, false, false, true, c.thumbs);
        // What the removal recorded of each parked file's bytes, as it does once it is sent.
        ASSERT_TRUE(scene.conn.exec(
            "UPDATE undo_items SET file_hash=COALESCE(json_extract(row_json,'$.hash'), "
            "json_extract(row_json,'$.photo.hash')), file_bytes=COALESCE(json_extract(row_json,'$.size'), "
            "json_extract(row_json,'$.photo.size'))"));
        ASSERT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE length(file_hash)=64 AND file_bytes>0"), 302);
        testing_support::ConsistencyCheck check;
        check.checkpoint(scene.root, scene.settings);
        auto stop = core::make_flag();
        auto pause = core::make_flag();
        Reports first;
        auto ended = scene.run(scene.conn, stop, pause, first, [&](uint64_t done) {
            if (done >= 300) (c.cancel ? stop : pause)->store(true);
        });
        ASSERT_EQ(ended.kind, c.cancel ? jobs::JobOutcome::Kind::Cancelled : jobs::JobOutcome::Kind::Paused)
            << ended.error << ended.progress.dump();
        EXPECT_EQ(ended.progress["restored"], 300);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 300);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore'"), 0)
            << "a stopped undo leaves its staging folder's record open: " << ended.progress.dump();
        EXPECT_FALSE(fs::exists(scene.staging()));
        EXPECT_EQ(scene.number(fmt::format("SELECT state='{}' FROM undo_journal WHERE id={}", c.state, scene.entry)),
                  1);

        // The folder is in the Trash, holding the two files not back yet and nothing else.
        auto listed = platform::trash_list(platform::trash_places());
        ASSERT_TRUE(listed);
        std::vector<std::string> held;
        for (const auto& e : *listed)
            if (e.original == scene.staging())
                for (const auto& f : fs::directory_iterator(e.stored)) held.push_back(f.path().filename().string());
        std::sort(held.begin(), held.end());
        std::vector<std::string> photos_held;
        for (const auto& name : held)
            if (name.ends_with(".JPG")) photos_held.push_back(library::read_parked_name(name).own_name);
        EXPECT_EQ(photos_held, (std::vector<std::string>{"IMG_0300.JPG", "IMG_0301.JPG"}));
        EXPECT_EQ(held.size(), c.thumbs ? 4u : 2u) << fmt::format("{}", fmt::join(held, ", "));
        EXPECT_EQ(scene.ours_in_trash(), 1u);
        for (int i = 300; i < 302; ++i) EXPECT_FALSE(fs::exists(scene.root / Removed::rel(i))) << Removed::rel(i);
        check.finish(scene.root, scene.settings);

        check.checkpoint(scene.root, scene.settings);
        stop->store(false);
        pause->store(false);
        Reports second;
        auto done = scene.run(scene.conn, stop, pause, second);
        ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
        EXPECT_EQ(done.progress["failed"], 0) << done.progress.dump();
        scene.expect_all_back();
        EXPECT_FALSE(fs::exists(scene.staging()));
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents"), 0);
        check.finish(scene.root, scene.settings);
    }
}

// The same stop, a file another program put in the staging folder meanwhile: the folder is not
// the removal's alone and stays at home, its record standing for the launch, and the undo's
// answer says why. The launch gives the photos still to come their places.
TEST(UndoRestoreJob, AStagingFolderThatCannotGoBackAtAStopKeepsItsRecord) {
    Removed scene(302, false, false, true);
    ASSERT_TRUE(scene.conn.exec(
        "UPDATE undo_items SET file_hash=COALESCE(json_extract(row_json,'$.hash'), "
        "json_extract(row_json,'$.photo.hash')), file_bytes=COALESCE(json_extract(row_json,'$.size'), "
        "json_extract(row_json,'$.photo.size'))"));
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    auto stop = core::make_flag();
    Reports first;
    auto ended = scene.run(scene.conn, stop, core::make_flag(), first, [&](uint64_t done) {
        if (done < 300) return;
        TrashEnv::write(scene.staging() / "notes.txt", "someone's notes");
        stop->store(true);
    });
    ASSERT_EQ(ended.kind, jobs::JobOutcome::Kind::Cancelled) << ended.error;
    EXPECT_NE(ended.progress.dump().find("could not go back to the Trash"), std::string::npos) << ended.progress.dump();
    EXPECT_NE(ended.progress.dump().find("notes.txt"), std::string::npos) << ended.progress.dump();
    EXPECT_TRUE(fs::exists(scene.staging() / "notes.txt"));
    EXPECT_TRUE(fs::exists(scene.staging() / "00000300_IMG_0300.JPG"));
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore'"), 1);

    auto conn = std::move(*testing_support::fresh_catalog(scene.root));
    const auto settled = undo::settle_interrupted_restores(conn, scene.root, scene.settings);
    EXPECT_EQ(settled.restored, 2) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 302);
    EXPECT_TRUE(fs::exists(scene.staging() / "notes.txt"));
    check.finish(scene.root, scene.settings);
}

// A staging folder back at home goes to the Trash whole only while it holds nothing but what its
// removal parked there: each photo's own file, and each thumbnail parked beside it, known by what
// its photo's item records of it, a photo's whose own file was already gone when it was removed
// among them. A thumbnail that no longer holds the bytes recorded is another file, and keeps the
// folder where it is.
TEST(UndoRestoreJob, AParkedFolderHoldsItsPhotosAndTheirThumbnailsAndNothingElse) {
    Removed scene(2, false, false, true, true);
    // What the removal recorded of each parked file's bytes, as it does once it is sent.
    ASSERT_TRUE(scene.conn.exec("UPDATE undo_items SET file_hash=json_extract(row_json,'$.hash'), "
                                "file_bytes=json_extract(row_json,'$.size')"));
    auto listed = platform::trash_list(platform::trash_places());
    ASSERT_TRUE(listed);
    for (const auto& e : *listed)
        if (e.original == scene.staging()) fs::rename(e.stored, scene.staging());
    ASSERT_TRUE(fs::is_directory(scene.staging()));
    std::vector<fs::path> thumbs, photos;
    for (const auto& f : fs::directory_iterator(scene.staging()))
        (f.path().extension() == ".jpg" ? thumbs : photos).push_back(f.path());
    ASSERT_EQ(thumbs.size(), 2u);
    ASSERT_EQ(photos.size(), 2u);
    EXPECT_EQ(library::stranger_in_parked_folder(scene.conn, scene.staging()), std::nullopt);

    // The second photo's own file was gone when it was removed: only its thumbnail was parked.
    std::sort(photos.begin(), photos.end());
    fs::remove(photos[1]);
    ASSERT_TRUE(scene.conn.exec(fmt::format(
        "UPDATE undo_items SET recycle_mode=NULL, quarantine_dir=NULL, quarantine_name=NULL, file_real_path=NULL "
        "WHERE journal_id={} AND json_extract(row_json,'$.rel_path')='{}'",
        scene.entry, Removed::rel(1))));
    ASSERT_EQ(scene.number("SELECT changes()"), 1);
    EXPECT_EQ(library::stranger_in_parked_folder(scene.conn, scene.staging()), std::nullopt);

    TrashEnv::write(thumbs[0], "another picture under the thumbnail's name");
    const auto stranger = library::stranger_in_parked_folder(scene.conn, scene.staging());
    ASSERT_TRUE(stranger);
    EXPECT_NE(stranger->find(thumbs[0].filename().string()), std::string::npos) << *stranger;
}

// A photo brought back from the Trash gets its thumbnail only once its rows have committed, its
// name recorded before the file is made: a batch whose commit fails (or a run killed before it)
// leaves no thumbnail that no row names, and the next run gives the photo one with its row.
TEST(UndoRestoreJob, ABatchThatDoesNotCommitLeavesNoThumbnailThatNoRowNames) {
    Removed scene(1, true);
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    // The catalog refuses the batch's commit once it holds the photo's row again.
    bool photo_written = false;
    ::sqlite3_update_hook(
        scene.conn.handle(),
        [](void* seen, int op, const char*, const char* table, sqlite3_int64) {
            if (op == SQLITE_INSERT && std::string_view(table) == "photos") *static_cast<bool*>(seen) = true;
        },
        &photo_written);
    ::sqlite3_commit_hook(scene.conn.handle(), [](void* seen) { return *static_cast<bool*>(seen) ? 1 : 0; },
                          &photo_written);
    Reports reports;
    auto refused = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(refused.kind, jobs::JobOutcome::Kind::FailedWithProgress) << refused.error << refused.progress.dump();
    ::sqlite3_commit_hook(scene.conn.handle(), nullptr, nullptr);
    ::sqlite3_update_hook(scene.conn.handle(), nullptr, nullptr);
    ASSERT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 0);
    ASSERT_TRUE(fs::exists(scene.root / Removed::rel(0)));  // its file came home before the rows
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(scene.root / ".orrerium/thumbs", ec))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " is named by no row";

    auto done = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
    scene.expect_all_back();
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE a.tier='thumb' "
                           "AND a.content_hash IS NOT NULL AND p.has_thumb=1"),
              1);
    check.finish(scene.root, scene.settings);
}

// A batch whose commit the catalog refuses once has its files taken back before the run ends:
// each photo's file and side file back in the Trash (from a staging folder brought home too, which
// goes once emptied), no file at home that no row names, the batch's record ended, so nothing is
// left for the launch and the vault may move; the resumed undo brings everything back whole.
TEST(UndoRestoreJob, ABatchWhoseCommitFailsTakesItsFilesBackBeforeTheRunEnds) {
    const struct {
        const char* name;
        bool parked;
    } cases[] = {{"sent to the Trash one by one", false}, {"parked in a staging folder", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Removed scene(2, false, !c.parked, c.parked);
        testing_support::ConsistencyCheck check;
        check.checkpoint(scene.root, scene.settings);
        const std::size_t files = c.parked ? 2 : 4;
        // The first commit that holds a photo's row again is refused; the catalog takes every
        // write after it.
        bool photo_written = false;
        ::sqlite3_update_hook(
            scene.conn.handle(),
            [](void* seen, int op, const char*, const char* table, sqlite3_int64) {
                if (op == SQLITE_INSERT && std::string_view(table) == "photos") *static_cast<bool*>(seen) = true;
            },
            &photo_written);
        ::sqlite3_commit_hook(
            scene.conn.handle(), [](void* seen) { return std::exchange(*static_cast<bool*>(seen), false) ? 1 : 0; },
            &photo_written);
        Reports reports;
        auto refused = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
        ::sqlite3_commit_hook(scene.conn.handle(), nullptr, nullptr);
        ::sqlite3_update_hook(scene.conn.handle(), nullptr, nullptr);
        ASSERT_EQ(refused.kind, jobs::JobOutcome::Kind::FailedWithProgress) << refused.error << refused.progress.dump();
        EXPECT_NE(refused.error.find("press Resume"), std::string::npos) << refused.error;
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(fs::exists(scene.root / Removed::rel(i))) << Removed::rel(i);
            EXPECT_FALSE(fs::exists(scene.side(i))) << scene.side(i);
        }
        EXPECT_FALSE(fs::exists(scene.staging()));
        EXPECT_EQ(scene.ours_in_trash(), files);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));

        check.checkpoint(scene.root, scene.settings);
        auto done = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
        ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
        EXPECT_EQ(done.progress["failed"], 0) << done.progress.dump();
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 2);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE restored=0"), 0);
        EXPECT_EQ(scene.number("SELECT state='restored' FROM undo_journal WHERE id=" + std::to_string(scene.entry)), 1);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(TrashEnv::read(scene.root / Removed::rel(i)), scene.content(i));
            if (!c.parked) EXPECT_EQ(TrashEnv::read(scene.side(i)), Removed::side_content(i));
        }
        EXPECT_EQ(scene.ours_in_trash(), 0u);
        check.finish(scene.root, scene.settings);
    }
}

// A photo whose rows the catalog refuses once its file is home keeps its thumbnail in the Trash:
// the copies made from a photo leave the Trash only once its rows stand, so none is left in the
// library that no photo accounts for. The run that gives the photo its rows brings that very
// thumbnail back with them (it is not made anew).
TEST(UndoRestoreJob, APhotoWhoseRowsAreRefusedKeepsItsThumbnailInTheTrashUntilTheyComeBack) {
    Removed scene(0, true);
    const std::string rel = Removed::rel(0);
    const auto [id, thumb, thumb_hash] = scene.photo_with_thumbnail(rel);
    ASSERT_GT(id, 0);

    scene.entry = *journal::open_journal_entry(scene.conn, "delete_folder", std::nullopt);
    ASSERT_TRUE(journal::journal_photo(scene.conn, scene.entry, id, scene.root));
    ASSERT_TRUE(recycle::send_all_to_bin({scene.root / rel, thumb}));
    ASSERT_TRUE(scene.conn.exec("DELETE FROM artifacts; DELETE FROM photos"));
    journal::close_journal_entry(scene.conn, scene.entry, "Deleted 1 photo");
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);

    // The catalog refuses the photo's row (a conflicting row, say) once its file is home.
    ASSERT_TRUE(scene.conn.exec(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'a conflicting row'); END"));
    Reports reports;
    auto refused = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(refused.progress["failed"], 1) << refused.error << refused.progress.dump();
    ASSERT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_FALSE(fs::exists(thumb)) << "a thumbnail stands in the library for a photo whose rows were refused";
    EXPECT_FALSE(fs::exists(scene.root / rel)) << "the photo's file stands in the library with no row naming it";
    EXPECT_EQ(scene.ours_in_trash(), 2u);
    EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));

    ASSERT_TRUE(scene.conn.exec("DROP TRIGGER refuse"));
    auto done = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos WHERE has_thumb=1"), 1);
    const auto back = scene.conn.query_text("SELECT content_hash FROM artifacts WHERE tier='thumb'");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, thumb_hash);
    EXPECT_EQ(library::hash_hex(*library::hash_file(thumb)), thumb_hash);
    EXPECT_EQ(scene.ours_in_trash(), 0u);
    check.finish(scene.root, scene.settings);
}

// A photo one act sent to the Trash with its thumbnail (each file an item of that act's entry,
// its rows kept for the act to settle), whose rows a second act then removed alone, finding its
// files gone: undoing the second act gives the rows back and takes nothing out of the Trash. The
// thumbnail is the first act's, with the photo's own file; taken out by the second act's undo, it
// stood in the library while the photo's file stayed in the Trash, and once the first act settled
// the photo as gone, no photo accounted for it.
TEST(UndoRestoreJob, AnUndoOfRowsAloneLeavesAnotherEntrysThumbnailInTheTrash) {
    Removed scene(0, true);
    const std::string rel = Removed::rel(0);
    const auto [id, thumb, thumb_hash] = scene.photo_with_thumbnail(rel);
    ASSERT_GT(id, 0);
    const auto thumb_bytes = static_cast<int64_t>(fs::file_size(thumb));

    // The first act: both files sent, each journalled; the photo's rows stay for it to settle.
    const int64_t first = *journal::open_journal_entry(scene.conn, "recycle_all_duplicates", std::nullopt);
    ASSERT_TRUE(journal::journal_photo(scene.conn, first, id, scene.root));
    ASSERT_TRUE(journal::journal_plain_file(scene.conn, first, thumb, thumb_bytes, std::nullopt, thumb_hash));
    ASSERT_TRUE(recycle::send_all_to_bin({scene.root / rel, thumb}));
    journal::close_journal_entry(scene.conn, first, "Cleared out 1 copy");
    // The second act: the rows alone, as a removal that finds the files gone journals them.
    const int64_t second = *journal::open_journal_entry(scene.conn, "triage_apply", std::nullopt);
    ASSERT_TRUE(journal::journal_photo(scene.conn, second, id, scene.root));
    ASSERT_TRUE(scene.conn.exec(fmt::format("UPDATE undo_items SET file_real_path=NULL, file_bytes=NULL, "
                                            "recycle_mode=NULL, file_hash=NULL WHERE journal_id={}",
                                            second)));
    ASSERT_TRUE(scene.conn.exec("DELETE FROM artifacts; DELETE FROM photos"));
    journal::close_journal_entry(scene.conn, second, "Approved a duplicate pattern");
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);

    Reports reports;
    scene.entry = second;
    auto rows_back = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(rows_back.kind, jobs::JobOutcome::Kind::Done) << rows_back.error << rows_back.progress.dump();
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_FALSE(fs::exists(thumb)) << "the undo of the rows took the other act's thumbnail out of the Trash";
    EXPECT_FALSE(fs::exists(scene.root / rel));
    EXPECT_EQ(scene.ours_in_trash(), 2u);

    // The first act settles the photo as gone, its files in the Trash (a clean-up's last step
    // removes the rows of what its sweep sent): nothing of it is left in the library.
    ASSERT_TRUE(scene.conn.exec("DELETE FROM artifacts; DELETE FROM photos"));
    check.finish(scene.root, scene.settings);
}

// A photo whose rows the catalog refuses once its file is home, and whose file the Trash then
// will not take back (its files folder gone from under it): the file stays at home, and the
// batch's record with it, so that the next launch gives it its rows as the undo's sentence says;
// ending the record left a library file that no row names and nothing would settle.
TEST(UndoRestoreJob, AFileTheTrashWillNotTakeBackAfterItsRowsWereRefusedIsSettledAtTheNextLaunch) {
    TrashEnv env;
    const fs::path root = env.first() / "library";
    fs::create_directories(root);
    auto conn = std::move(*testing_support::fresh_catalog(root));
    settings::Settings settings;
    const std::string rel = "2024/05/IMG_0000.JPG", bytes = "the bytes of the photo";
    TrashEnv::write(root / rel, bytes);
    {
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1, ?2, "
            "'2024-05-01 10:00:00', 2024, 5, ?3, 'IMG_0000.JPG')");
        st->bind(1, library::hash_hex(*library::hash_file(root / rel))).bind(2, static_cast<int64_t>(bytes.size()));
        ASSERT_TRUE(st->bind(3, rel).run());
    }
    const int64_t id = conn.last_insert_rowid();
    ASSERT_TRUE(conn.exec(fmt::format(
        "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})", id, rel,
        bytes.size())));
    const int64_t entry = *journal::open_journal_entry(conn, "delete_folder", std::nullopt);
    ASSERT_TRUE(journal::journal_photo(conn, entry, id, root));
    ASSERT_TRUE(recycle::send_all_to_bin({root / rel}));
    ASSERT_TRUE(conn.exec("DELETE FROM artifacts; DELETE FROM photos"));
    journal::close_journal_entry(conn, entry, "Deleted 1 photo");
    testing_support::ConsistencyCheck check;
    check.checkpoint(root, settings);

    const fs::path files = env.home_trash() / "files", files_aside = env.home_trash() / "files-aside";
    ASSERT_TRUE(conn.exec(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'a conflicting row'); END"));
    undo::observe_restore_steps([&](undo::RestoreStep step) {
        if (step != undo::RestoreStep::FilesBack || !fs::exists(root / rel)) return;
        fs::rename(files, files_aside);
        TrashEnv::write(files, "not a folder");
    });
    undo::RestoreRun run{conn, entry, std::nullopt, root, settings};
    const auto out = undo::run_undo_restore_job(run);
    undo::observe_restore_steps(nullptr);
    ASSERT_EQ(out.progress["failed"], 1) << out.error << out.progress.dump();
    ASSERT_TRUE(fs::exists(root / rel)) << "the Trash took the file back after all";
    ASSERT_EQ(**conn.query_int("SELECT COUNT(*) FROM photos"), 0);

    // The Trash and the catalog as they were; the next launch settles what the undo left.
    fs::remove(files);
    fs::rename(files_aside, files);
    ASSERT_TRUE(conn.exec("DROP TRIGGER refuse"));
    undo::register_restore_settler();
    const auto settled = move_intent::recover(conn, move_intent::launch_roots(conn, root, settings), &settings);
    EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    EXPECT_EQ(**conn.query_int(fmt::format("SELECT COUNT(*) FROM photos WHERE rel_path='{}'", rel)), 1);
    EXPECT_EQ(**conn.query_int("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(TrashEnv::read(root / rel), bytes);
    check.finish(root, settings);
}

// A library with hand-made undo items, for the job's rules that need no files.
struct Items : undo_test::Library {
    int64_t entry = add_entry("restorable", std::nullopt, std::nullopt, "resolve_group");
    int64_t item(const std::string& json, int64_t seq) {
        auto st = conn.prepare("INSERT INTO undo_items(journal_id, seq, row_json) VALUES (?1, ?2, ?3)");
        st->bind(1, entry).bind(2, seq).bind(3, json);
        EXPECT_TRUE(st->run());
        return conn.last_insert_rowid();
    }
    static std::string duplicate(const std::string& hash) {
        return fmt::format(R"({{"kind":"duplicate","hash":"{}","size":1,"original_name":"a","source_path":"/s",)"
                           R"("archive_path":"/a/{}","matched_photo_id":null,"batch_id":null,"raw_linked":0}})",
                           hash, hash);
    }
    Reports reports;
    undo::BinAccess no_bin = [] {
        undo::BinAccess bin;
        bin.list = [] { return std::vector<recycle::BinItem>{}; };
        bin.restore = [](const recycle::BinItem&, const fs::path&, int, uint64_t,
                         const std::string&) -> Result<undo::Taken> { return fail("no Trash here"); };
        bin.restore_folder = [](const recycle::BinItem&, const trash_acts::WayBack&) -> Status { return fail("no Trash here"); };
        return bin;
    }();
    jobs::JobOutcome run(core::SharedFlag stop = core::make_flag()) {
        undo::RestoreRun r{conn, entry, 77, root, settings::Settings{}};
        r.stop = std::move(stop);
        r.pause = core::make_flag();
        r.bin = no_bin;
        r.report = [&](uint64_t done, uint64_t total, core::Json detail) { reports.all.emplace_back(done, total, detail); };
        before_act();
        return undo::run_undo_restore_job(r);
    }
};

TEST(UndoRestoreJob, FinalStatesAndTheNothingCouldBeDoneFailure) {
    {
        Items empty;
        auto out = empty.run();
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(out.progress.dump(), R"({"restored":0,"failed":0,"errors":[]})");
        EXPECT_EQ(empty.state_of(empty.entry), "restored");
        EXPECT_EQ(empty.number("SELECT restore_job_id FROM undo_journal"), 77);
        ASSERT_EQ(empty.reports.all.size(), 1u);
        EXPECT_EQ(std::get<1>(empty.reports.all[0]), 0u);
    }
    {
        Items some;
        some.consistency.opt_out("duplicates rows come back from snapshots whose archived copies the test never writes");
        some.item(Items::duplicate("a"), 0);
        const int64_t bad = some.item(R"({"kind":"plain_file"} trailing)", 1);
        some.item(Items::duplicate("b"), 2);
        auto out = some.run();
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(out.progress["restored"], 2);
        ASSERT_EQ(out.progress["errors"].size(), 1u);
        const std::string sentence = out.progress["errors"][0];
        EXPECT_EQ(sentence.rfind(fmt::format("undo item {} could not be read back and was not restored: trailing "
                                             "characters at line 1 column ",
                                             bad),
                                 0),
                  0u)
            << sentence;
        EXPECT_EQ(some.state_of(some.entry), "partially_restored");
        EXPECT_EQ(some.text("SELECT restore_error FROM undo_items WHERE id=" + std::to_string(bad)), sentence);
        EXPECT_EQ(some.text("SELECT group_concat(archive_path, ',') FROM (SELECT archive_path FROM duplicates ORDER BY "
                            "id)"),
                  "/a/a,/a/b");
    }
    {
        Items none;
        for (int i = 0; i < 3; ++i)
            none.item(R"({"kind":"group_resolved","group_id":404,"kept_member_ids":[1]})", i);
        auto out = none.run();
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::FailedWithProgress);
        EXPECT_EQ(out.error, "Nothing could be done: all 3 items failed. Nothing was lost \u2014 see the details below "
                             "for why, fix it, and press Resume.");
        EXPECT_EQ(out.progress["errors"].size(), 3u);
        EXPECT_EQ(out.progress["errors"][0], "the group no longer exists (it may have changed since)");
        EXPECT_EQ(none.state_of(none.entry), "failed");
    }
}

TEST(UndoRestoreJob, ItemsComeBackInRecordedOrderAcrossPagesAndBatches) {
    Items many;
    many.consistency.opt_out("rows come back from snapshots whose files the test never writes");
    (void)many.conn.exec("BEGIN");
    for (int i = 0; i < 2001; ++i) many.item(R"({"kind":"plain_file"})", i + 2);
    (void)many.conn.exec("COMMIT");
    // Two items share a seq: the lower id first. A group finds the photo its member was,
    // restored earlier in the same batch.
    const int64_t photo_item = many.item(
        R"({"kind":"photo","hash":"h","size":1,"taken_at":"t","year":2024,"month":5,"rel_path":"a.jpg",)"
        R"("original_name":"a.jpg","is_video":0,"has_thumb":0,"raw_linked":0,"phash":5,"artifacts":[]})",
        0);
    many.item(Items::duplicate("x"), 1);
    many.item(Items::duplicate("y"), 1);
    many.exec("INSERT INTO dup_groups(id, kind, resolved_at, note) VALUES (9, 'exact', '2024-01-01', '')");
    many.item(fmt::format(R"({{"kind":"group_resolved","group_id":9,"kept_member_ids":[],"recycled_members":[)"
                          R"({{"sibling_item_id":{},"is_photo":true,"bytes":1,"format":"jpeg","taken_at":"t",)"
                          R"("source_path":"/s","likeness":100,"is_raw_linked":0}}]}})",
                          photo_item),
              1);
    auto out = many.run();
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error << out.progress.dump();
    EXPECT_EQ(out.progress["restored"], 2005);
    EXPECT_EQ(many.text("SELECT group_concat(hash, ',') FROM (SELECT hash FROM duplicates ORDER BY id)"), "x,y");
    EXPECT_EQ(many.number("SELECT COUNT(*) FROM dup_members WHERE group_id=9 AND photo_id=(SELECT id FROM photos) AND "
                          "kept=0"),
              1);
    EXPECT_EQ(many.number("SELECT resolved_at IS NULL FROM dup_groups WHERE id=9"), 1);
    // One report before the work, one after each batch: 7 for the first page of 2000, 1 for the rest.
    EXPECT_EQ(many.reports.all.size(), 1u + 7u + 1u);
    EXPECT_EQ(std::get<0>(many.reports.all[1]), 300u);
    EXPECT_EQ(std::get<0>(many.reports.all.back()), 2005u);
}

TEST(UndoRestoreJob, AFailedItemLeavesNothingHalfApplied) {
    Items merge;
    merge.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES (5, 'h', 1, "
               "'t', 2024, 5, 'a.jpg', 'a.jpg')");
    merge.exec("UPDATE photos SET rating=5, title='Now' WHERE id=5");
    merge.exec("INSERT INTO meta_provenance(photo_id, field, from_kind) VALUES (5, 'rating', 'duplicate'), (5, 'title', "
               "'duplicate')");
    merge.item(R"({"kind":"meta_merge","photo_id":5,"before":{"rating":1,"zz_not_a_column":1}})", 0);
    merge.item(R"({"kind":"meta_merge","photo_id":5,"before":{"title":"Before"}})", 1);
    auto out = merge.run();
    EXPECT_EQ(out.progress["errors"][0], "unknown metadata column in the undo record: zz_not_a_column");
    EXPECT_EQ(merge.text("SELECT rating||'|'||title FROM photos WHERE id=5"), "5|Before");
    EXPECT_EQ(merge.text("SELECT group_concat(field) FROM meta_provenance WHERE photo_id=5"), "rating");
}

TEST(UndoRestoreJob, AFailedCommitFailsTheRunAndKeepsNothingOfTheBatch) {
    Items batch;
    batch.item(Items::duplicate("a"), 0);
    // A deferred constraint that the batch breaks: every statement succeeds, the COMMIT does not.
    batch.exec("PRAGMA foreign_keys=ON");
    batch.exec("CREATE TABLE guard_parent(id INTEGER PRIMARY KEY); CREATE TABLE guard_child(parent_id INTEGER "
               "REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED); CREATE TRIGGER guard AFTER INSERT ON "
               "duplicates BEGIN INSERT INTO guard_child VALUES (404); END;");
    auto out = batch.run();
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::FailedWithProgress) << out.progress.dump();
    EXPECT_NE(out.error.find("Orrerium could not save what it put back: FOREIGN KEY constraint failed"),
              std::string::npos)
        << out.error;
    EXPECT_FALSE(batch.conn.in_transaction());
    EXPECT_EQ(batch.number("SELECT COUNT(*) FROM duplicates"), 0);
    EXPECT_EQ(batch.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 0);
    EXPECT_EQ(out.progress["restored"], 0);
    // With no file of the batch left at home, its record ends with the run, and the item, rows
    // and all, waits for the resumed undo.
    EXPECT_EQ(batch.number("SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore'"), 0);
    batch.exec("DROP TRIGGER guard");
    (void)undo::settle_interrupted_restores(batch.conn, batch.root, {});
    EXPECT_EQ(batch.number("SELECT COUNT(*) FROM file_intents"), 0);
    EXPECT_EQ(batch.number("SELECT COUNT(*) FROM duplicates"), 0);
    EXPECT_EQ(batch.number("SELECT COUNT(*) FROM undo_items WHERE restored=0"), 1);
}

// The user stops the undo while files come back from the Trash: every file already back gets
// its rows before the run ends, and none comes out of the Trash after the stop, so each photo
// is either whole at home or still waiting in the Trash; the next undo brings the rest.
TEST(UndoRestoreJob, AStopWhileFilesComeBackLeavesEachPhotoWholeAtHomeOrInTheTrash) {
    Removed scene(3);
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    auto stop = core::make_flag();
    undo::RestoreRun r{scene.conn, scene.entry, std::nullopt, scene.root, scene.settings};
    r.stop = stop;
    r.pause = core::make_flag();
    auto real = r.bin.restore;
    // The user's stop arrives while the first file comes home.
    r.bin.restore = [&, real](const recycle::BinItem& item, const fs::path& to, int into, uint64_t size,
                              const std::string& hash) {
        auto back = real(item, to, into, size, hash);
        stop->store(true);
        return back;
    };
    auto out = undo::run_undo_restore_job(r);
    EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Cancelled) << out.error << out.progress.dump();
    EXPECT_EQ(out.progress["restored"], 1) << out.progress.dump();
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 1);
    int home = 0;
    for (int i = 0; i < scene.count; ++i) home += fs::exists(scene.root / Removed::rel(i)) ? 1 : 0;
    EXPECT_EQ(home, 1);
    EXPECT_EQ(scene.ours_in_trash(), 2u);
    EXPECT_EQ(scene.number("SELECT state='partially_restored' FROM undo_journal WHERE id=" + std::to_string(scene.entry)),
              1);
    EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));

    // The next undo takes it up and brings the rest.
    Reports reports;
    check.checkpoint(scene.root, scene.settings);
    auto again = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(again.kind, jobs::JobOutcome::Kind::Done) << again.error << again.progress.dump();
    scene.expect_all_back();
    check.finish(scene.root, scene.settings);
}

// A stop or a pause asked as a photo's file comes home from the Trash, ahead of its sidecar's
// item: the sidecar comes back with the photo, in the batch that gives both their rows, so the
// photo stands at home whole (never at home with its sidecar still in the Trash); the photos
// not begun wait in the Trash with theirs, and the undo asked again brings them.
TEST(UndoRestoreJob, AHaltAsAPhotoComesHomeBringsItsSideFilesWithIt) {
    const struct {
        const char* name;
        bool stop;
        jobs::JobOutcome::Kind ends;
    } cases[] = {
        {"stopped", true, jobs::JobOutcome::Kind::Cancelled},
        {"paused", false, jobs::JobOutcome::Kind::Paused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Removed scene(2, false, true);
        testing_support::ConsistencyCheck check;
        check.checkpoint(scene.root, scene.settings);
        auto stop = core::make_flag();
        auto pause = core::make_flag();
        undo::RestoreRun r{scene.conn, scene.entry, std::nullopt, scene.root, scene.settings};
        r.stop = stop;
        r.pause = pause;
        auto real = r.bin.restore;
        r.bin.restore = [&, real](const recycle::BinItem& item, const fs::path& to, int into, uint64_t size,
                                  const std::string& hash) {
            auto back = real(item, to, into, size, hash);
            (c.stop ? stop : pause)->store(true);
            return back;
        };
        auto out = undo::run_undo_restore_job(r);
        EXPECT_EQ(out.kind, c.ends) << out.error << out.progress.dump();
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 1);
        EXPECT_TRUE(fs::exists(scene.root / Removed::rel(0)));
        EXPECT_EQ(TrashEnv::read(scene.side(0)), Removed::side_content(0)) << "the photo came home without its sidecar";
        EXPECT_EQ(scene.number(fmt::format("SELECT COUNT(*) FROM photo_companions WHERE path='{}' AND photo_id=(SELECT "
                                           "id FROM photos)",
                                           scene.side(0).string())),
                  1);
        EXPECT_FALSE(fs::exists(scene.root / Removed::rel(1)));
        EXPECT_FALSE(fs::exists(scene.side(1)));
        EXPECT_EQ(scene.ours_in_trash(), 2u);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents"), 0) << "the batch ended with its rows";
        EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));

        Reports reports;
        check.checkpoint(scene.root, scene.settings);
        auto again = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
        ASSERT_EQ(again.kind, jobs::JobOutcome::Kind::Done) << again.error << again.progress.dump();
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photo_companions"), 2);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(TrashEnv::read(scene.side(i)), Removed::side_content(i));
        EXPECT_EQ(scene.ours_in_trash(), 0u);
        check.finish(scene.root, scene.settings);
    }
}

// The scene's undo run in a child process killed the moment its files are home, before their
// rows: the test goes on with what the kill left.
void undo_killed_once_files_are_home(const Removed& scene) {
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        undo::observe_restore_steps([](undo::RestoreStep step) {
            if (step == undo::RestoreStep::FilesBack) ::_exit(9);
        });
        auto conn = testing_support::fresh_catalog(scene.root);
        if (!conn) ::_exit(3);
        undo::RestoreRun r{*conn, scene.entry, std::nullopt, scene.root, scene.settings};
        (void)undo::run_undo_restore_job(r);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
}

// An undo an older version stopped between its files and their rows left the files at home
// and its entry partially restored: the next launch gives each such file its rows, as it does
// for an undo cut short by a kill.
TEST(UndoRestoreJob, FilesAStoppedUndoLeftAtHomeGetTheirRowsAtTheNextLaunch) {
    Removed scene(2);
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    ASSERT_NO_FATAL_FAILURE(undo_killed_once_files_are_home(scene));
    (void)scene.conn.exec("UPDATE undo_journal SET state='partially_restored' WHERE id=" + std::to_string(scene.entry));
    ASSERT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 0);

    const auto settled = undo::settle_interrupted_restores(scene.conn, scene.root, scene.settings);
    EXPECT_EQ(settled.restored, 2);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 2);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 2);
    EXPECT_EQ(scene.number("SELECT state='restored' FROM undo_journal WHERE id=" + std::to_string(scene.entry)), 1);
    EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));
    // Asked for again, the undo has nothing left to do.
    Reports reports;
    check.checkpoint(scene.root, scene.settings);
    auto done = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
    scene.expect_all_back();
    check.finish(scene.root, scene.settings);
}

// A catalog an older version left with an undo cut short between its files and their rows, known
// only by its entry's state (being put back, or put back in part by a stop of that version), at
// the schema step before: the schema step records it in the store of acts of two steps, the
// vault refuses to move while it waits, and the launch's one pass gives the files at home their
// rows and ends the undo.
TEST(UndoRestoreJob, AnOlderCatalogsUndoCutShortIsSettledByTheOnePassAfterTheSchemaStep) {
    for (const std::string state : {"restoring", "partially_restored"}) {
        SCOPED_TRACE(state);
        Removed scene(2);
        testing_support::ConsistencyCheck check;
        check.checkpoint(scene.root, scene.settings);
        ASSERT_NO_FATAL_FAILURE(undo_killed_once_files_are_home(scene));
        ASSERT_EQ(scene.number("SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore'"), 1);
        // The record as the older version kept it.
        ASSERT_TRUE(scene.conn.exec(fmt::format(
            "DELETE FROM file_intents; UPDATE undo_journal SET state='{}' WHERE id={}; UPDATE schema_meta SET "
            "value='114' WHERE key='schema_version'",
            state, scene.entry)));
        {
            auto conn = catalog::open_catalog(scene.root);  // the schema step
            ASSERT_TRUE(conn) << conn.error();
        }
        EXPECT_EQ(scene.number(fmt::format("SELECT COUNT(*) FROM file_intents WHERE kind='undo_restore' AND "
                                           "json_extract(payload, '$.journal')={}",
                                           scene.entry)),
                  1);
        const auto refused = vaults::waiting_acts_refusal(scene.root, "Library");
        ASSERT_TRUE(refused) << "the vault may move while the undo waits";
        if (state == "partially_restored")
            EXPECT_NE(refused->find("change of a file and its rows"), std::string::npos) << *refused;

        undo::register_restore_settler();
        const auto settled =
            move_intent::recover(scene.conn, move_intent::launch_roots(scene.conn, scene.root, scene.settings),
                                 &scene.settings);
        EXPECT_EQ(settled.stuck, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 2);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 2);
        EXPECT_EQ(scene.number("SELECT state='restored' FROM undo_journal WHERE id=" + std::to_string(scene.entry)), 1);
        EXPECT_EQ(scene.number("SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_FALSE(vaults::waiting_acts_refusal(scene.root, "Library"));
        scene.expect_all_back();
        check.finish(scene.root, scene.settings);
    }
}

// An undo killed once its files were home and before their rows, and the next launch's try at
// one photo's rows refused (the catalog will not take its row): that photo's file goes back to
// the Trash, where its undo item records it now, rather than stand in the library with no row
// naming it; the other photo gets its rows. Asked for again, the undo brings it home with them.
TEST(UndoRestoreJob, AFileWhoseRowsAreRefusedAtTheLaunchGoesBackToTheTrashForTheNextTry) {
    Removed scene(2);
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    ASSERT_NO_FATAL_FAILURE(undo_killed_once_files_are_home(scene));
    const fs::path refused = scene.root / Removed::rel(1);
    ASSERT_TRUE(fs::exists(refused));

    ASSERT_TRUE(scene.conn.exec(fmt::format("CREATE TEMP TRIGGER refuse BEFORE INSERT ON photos WHEN NEW.rel_path = "
                                            "'{}' BEGIN SELECT RAISE(ABORT, 'a conflicting row'); END",
                                            Removed::rel(1))));
    (void)undo::settle_interrupted_restores(scene.conn, scene.root, scene.settings);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_FALSE(fs::exists(refused)) << "a photo's file stands in the library with no row naming it";
    EXPECT_EQ(scene.ours_in_trash(), 1u);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE restored=0"), 1);
    EXPECT_TRUE(testing_support::library_is_consistent(scene.root, scene.settings));

    ASSERT_TRUE(scene.conn.exec("DROP TRIGGER refuse"));
    Reports reports;
    check.checkpoint(scene.root, scene.settings);
    auto done = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
    scene.expect_all_back();
    check.finish(scene.root, scene.settings);
}

// Puts the Trash's own record of when the item sent from `original` was deleted `seconds` back.
void backdate_trash_item(const fs::path& original, int64_t seconds) {
    auto listed = platform::trash_list(platform::trash_places());
    ASSERT_TRUE(listed);
    for (const auto& e : *listed) {
        if (e.original != original) continue;
        const std::time_t then = e.deleted_at - seconds;
        std::tm local{};
        ASSERT_NE(::localtime_r(&then, &local), nullptr);
        char date[32];
        ASSERT_GT(std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local), 0u);
        std::string info = TrashEnv::read(e.info);
        const auto at = info.find("DeletionDate=");
        ASSERT_NE(at, std::string::npos) << info;
        info.replace(at, info.find('\n', at) - at, std::string("DeletionDate=") + date);
        TrashEnv::write(e.info, info);
        return;
    }
    FAIL() << "nothing sent from " << original << " is in the Trash";
}

// A photo removed forty days ago is undone now, and its rows are refused: its file goes back to
// the Trash, and the undo is killed before its place there is recorded. The Trash holds it as
// deleted now, long after the removal; the next launch finds it there by its place near the
// time it went back, and brings the photo home with its rows once the catalog takes them.
TEST(UndoRestoreJob, AFileSentBackLongAfterItsRemovalAndCutShortIsFoundByTheNextLaunch) {
    Removed scene(1);
    constexpr int64_t kFortyDays = 40 * 86400;
    ASSERT_TRUE(scene.conn.exec(
        fmt::format("UPDATE undo_journal SET started_at=started_at-{} WHERE id={}", kFortyDays, scene.entry)));
    ASSERT_NO_FATAL_FAILURE(backdate_trash_item(scene.root / Removed::rel(0), kFortyDays));
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    // Kept by every connection (the child's too): the catalog will not take the photo's row.
    ASSERT_TRUE(scene.conn.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'a conflicting row'); END"));
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        undo::observe_refused_file_sent([] { ::_exit(9); });
        auto conn = testing_support::fresh_catalog(scene.root);
        if (!conn) ::_exit(3);
        undo::RestoreRun r{*conn, scene.entry, std::nullopt, scene.root, scene.settings};
        (void)undo::run_undo_restore_job(r);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    ASSERT_TRUE(scene.conn.exec("DROP TRIGGER refuse"));
    ASSERT_FALSE(fs::exists(scene.root / Removed::rel(0)));
    ASSERT_EQ(scene.ours_in_trash(), 1u);

    (void)undo::settle_interrupted_restores(scene.conn, scene.root, scene.settings);
    Reports reports;
    check.checkpoint(scene.root, scene.settings);
    auto done = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
    scene.expect_all_back();
    check.finish(scene.root, scene.settings);
}

// The same photo imported again at its old place while the removed one waits in the Trash: an
// undo finds the bytes it records standing there, and the catalog refuses its rows (whether it
// would write them into the new photo's row or beside it). The file at that place is the new
// photo's, named by its row: it stays in the library, and the removed photo's own file stays in
// the Trash for its undo item, which the next try finds there.
TEST(UndoRestoreJob, ARefusedItemLeavesAFileARowNamesAtItsPlace) {
    Removed scene(1);
    const fs::path place = scene.root / Removed::rel(0);
    TrashEnv::write(place, scene.content(0));
    {
        auto st = scene.conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1, ?2, "
            "'2024-05-01 10:00:00', 2024, 5, ?3, 'IMG_0000.JPG')");
        st->bind(1, library::hash_hex(*library::hash_file(place))).bind(2, static_cast<int64_t>(scene.content(0).size()));
        ASSERT_TRUE(st->bind(3, Removed::rel(0)).run());
        ASSERT_TRUE(scene.conn.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, "
                                                "'original_copy', '{}', {})",
                                                scene.conn.last_insert_rowid(), Removed::rel(0),
                                                scene.content(0).size())));
    }
    testing_support::ConsistencyCheck check;
    check.checkpoint(scene.root, scene.settings);
    ASSERT_TRUE(scene.conn.exec(
        "CREATE TEMP TRIGGER refuse_new BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'a conflicting row'); END; "
        "CREATE TEMP TRIGGER refuse_change BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'a conflicting row'); "
        "END"));
    Reports reports;
    auto refused = scene.run(scene.conn, core::make_flag(), core::make_flag(), reports);
    ASSERT_EQ(refused.progress["failed"], 1) << refused.error << refused.progress.dump();
    ASSERT_TRUE(scene.conn.exec("DROP TRIGGER refuse_new; DROP TRIGGER refuse_change"));
    ASSERT_TRUE(fs::exists(place)) << "the file a row names was taken from the library";
    EXPECT_EQ(TrashEnv::read(place), scene.content(0));
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(scene.ours_in_trash(), 1u);
    EXPECT_EQ(scene.number("SELECT COUNT(*) FROM undo_items WHERE restored=0"), 1);
    check.finish(scene.root, scene.settings);
}

// A reorganised photo goes home while its sidecar lies on another drive: the sidecar comes
// home by a copy, and the run is killed the moment that copy is proven under its staging
// name. The photo's return has committed by then and the copy was recorded before it was
// made, so the next launch removes the copy cut short and ends its record: the sidecar and
// its row stay where they were, the photo is home, and no file is left that nothing names.
TEST(UndoRestoreJob, AKillWhileASideFileComesHomeFromAnotherDriveIsSettledAtTheNextLaunch) {
    Items lib;
    file_fixtures::OtherVolumeDir other(lib.dir.path());
    if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    restructure::register_move_recovery();
    const fs::path away = lib.root / "2024/a.jpg";
    TrashEnv::write(away, "abcd");
    const std::string hash = library::hash_hex(*library::hash_file(away));
    const int64_t id = lib.add_photo("2024/a.jpg", hash, 4);
    lib.exec(fmt::format("UPDATE photos SET content_hash='{}' WHERE id={}", hash, id));
    // The other drive holds the archive, a place of the library's own.
    settings::Settings s;
    s.library_root = lib.root.string();
    s.archive_dir = (other / "Archive").string();
    const fs::path side = other / "Archive/a.xmp";
    const std::string written = "<x:xmpmeta>a</x:xmpmeta>";
    TrashEnv::write(side, written);
    lib.exec(fmt::format("INSERT INTO photo_companions(photo_id, kind, source_name, path, staged, bytes, hash) VALUES "
                         "({}, 'xside', 'a.xmp', '{}', 0, {}, '{}')",
                         id, side.string(), written.size(), library::hash_hex(*library::hash_file(side))));
    auto json = journal::write_row_json(
        journal::RowSnapshot{journal::RowSnapshot::FileRelocated{id, "2024/05/a.jpg", "2024/a.jpg", 4}});
    ASSERT_TRUE(json) << json.error();
    lib.item(*json, 0);
    lib.before_act();

    lib.conn = catalog::Connection{};  // the child works on a connection of its own
    const auto recovered = testing_support::killed_at_the_record_then_repaired(lib.root, s, [&](catalog::Connection& c) {
        undo::RestoreRun r{c, lib.entry, 77, lib.root, s};
        r.stop = core::make_flag();
        r.pause = core::make_flag();
        r.bin = lib.no_bin;
        (void)undo::run_undo_restore_job(r);
    });
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "; "));
    EXPECT_EQ(recovered.reversed, 1) << fmt::format("{}", fmt::join(recovered.notes, "; "));
    auto reopened = catalog::open_catalog(lib.root);
    ASSERT_TRUE(reopened) << reopened.error();
    lib.conn = std::move(*reopened);

    EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "2024/05/a.jpg");
    EXPECT_EQ(TrashEnv::read(lib.root / "2024/05/a.jpg"), "abcd");
    EXPECT_EQ(lib.number("SELECT restored FROM undo_items"), 1);
    EXPECT_EQ(lib.text("SELECT path FROM photo_companions"), side.string());
    EXPECT_EQ(TrashEnv::read(side), written);
    EXPECT_FALSE(fs::exists(lib.root / "2024/05/a.xmp"));
    for (const auto& f : fs::recursive_directory_iterator(lib.root))
        EXPECT_FALSE(own_file::is_staging_name(f.path().filename().string())) << f.path() << " is left behind";
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM file_intents"), 0);
    // Checked while the other drive, where the side file stays, is still there.
    lib.consistency.finish(lib.root, {});
    lib.consistency.opt_out("checked above, before the other drive the side file stays on went");
}

// An undo killed once an item's file is back at its old place and before the batch's rows
// commit: a reorganised photo's row still names the place the reorganise put it, a straightened
// file's move still says it is done, where nothing stands now. The next launch gives the item
// its rows from the file proven back, so nothing waits on the user pressing Resume; an item
// whose file had not gone back yet is left for the resumed undo, which finishes the rest.
TEST(UndoRestoreJob, AnItemKilledOnceItsFileIsBackGetsItsRowsAtTheNextLaunch) {
    struct Case {
        const char* name;
        // The two items' files (made at their away places) and their undo items; the home and
        // away places of each.
        std::function<std::vector<std::pair<fs::path, fs::path>>(Items&)> make;
        // What the rows say of item i: back home (true) or still away.
        std::function<bool(Items&, std::size_t)> rows_say_home;
    };
    const std::vector<Case> cases{
        {"a reorganised photo",
         [](Items& lib) {
             std::vector<std::pair<fs::path, fs::path>> places;
             for (const char* name : {"a", "b"}) {
                 const std::string bytes = fmt::format("the bytes of {}", name);
                 const std::string away = fmt::format("2024/{}.jpg", name), home = fmt::format("2024/05/{}.jpg", name);
                 TrashEnv::write(lib.root / away, bytes);
                 const std::string hash = library::hash_hex(*library::hash_file(lib.root / away));
                 const int64_t id = lib.add_photo(away, hash, static_cast<int64_t>(bytes.size()));
                 lib.exec(fmt::format("UPDATE photos SET content_hash='{}' WHERE id={}", hash, id));
                 auto json = journal::write_row_json(journal::RowSnapshot{
                     journal::RowSnapshot::FileRelocated{id, home, away, static_cast<int64_t>(bytes.size())}});
                 EXPECT_TRUE(json);
                 lib.item(*json, static_cast<int64_t>(places.size()));
                 places.emplace_back(lib.root / home, lib.root / away);
             }
             return places;
         },
         [](Items& lib, std::size_t i) {
             return lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", i + 1)).find("/05/") != std::string::npos;
         }},
        {"a straightened file",
         [](Items& lib) {
             std::vector<std::pair<fs::path, fs::path>> places;
             for (const char* name : {"a", "b"}) {
                 const int64_t move = 8 + static_cast<int64_t>(places.size());
                 const fs::path home = lib.dir / fmt::format("Scans/{}.jpg", name);
                 const fs::path away = lib.dir / fmt::format("Scans/2019/{}.jpg", name);
                 TrashEnv::write(away, fmt::format("the bytes of {}", name));
                 lib.exec(fmt::format("INSERT INTO straighten_moves(id, plan_id, src_dir_id, src_name, dest_dir_id, "
                                      "dest_name, category, size, mtime_ns, hash, state, error, moved_at) VALUES ({}, 2, 1, "
                                      "'{}.jpg', 2, '{}.jpg', 'non_raw', {}, 0, '{}', 'done', NULL, 'then')",
                                      move, name, name, fs::file_size(away), library::hash_hex(*library::hash_file(away))));
                 auto json = journal::write_row_json(journal::RowSnapshot{journal::RowSnapshot::ArchiveFileRelocated{
                     2, move, home.string(), away.string(), static_cast<int64_t>(fs::file_size(away))}});
                 EXPECT_TRUE(json);
                 lib.item(*json, static_cast<int64_t>(places.size()));
                 places.emplace_back(home, away);
             }
             return places;
         },
         [](Items& lib, std::size_t i) {
             return lib.text(fmt::format("SELECT state FROM straighten_moves WHERE id={}", 8 + i)) == "pending";
         }},
        {"a held file refused as a duplicate",
         [](Items& lib) {
             std::vector<std::pair<fs::path, fs::path>> places;
             for (const char* name : {"a", "b"}) {
                 const int64_t duplicate = 3 + static_cast<int64_t>(places.size());
                 const std::string held = fmt::format(".orrerium/review/{}.jpg", name);
                 const fs::path away = lib.dir / fmt::format("Archive/{}.jpg", name);
                 const std::string bytes = fmt::format("the bytes of {}", name);
                 TrashEnv::write(away, bytes);
                 const std::string hash = library::hash_hex(*library::hash_file(away));
                 lib.exec(fmt::format("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) "
                                      "VALUES ({}, '{}', {}, '{}.jpg', '/s/{}.jpg', '{}')",
                                      duplicate, hash, bytes.size(), name, name, away.string()));
                 journal::ReviewSnapshot r{held, hash, 9, static_cast<int64_t>(bytes.size()), fmt::format("{}.jpg", name),
                                           fmt::format("/s/{}.jpg", name), std::nullopt, 1, 96, "t", 2024, 5, 0,
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
                 auto json = journal::write_row_json(
                     journal::RowSnapshot{journal::RowSnapshot::HeldRefused{r, duplicate, away.string()}});
                 EXPECT_TRUE(json);
                 lib.item(*json, static_cast<int64_t>(places.size()));
                 places.emplace_back(lib.root / held, away);
             }
             return places;
         },
         [](Items& lib, std::size_t i) {
             return lib.number(fmt::format("SELECT COUNT(*) FROM review_queue WHERE held_rel_path='.orrerium/review/{}.jpg'",
                                           i == 0 ? "a" : "b")) == 1 &&
                    lib.number(fmt::format("SELECT COUNT(*) FROM duplicates WHERE id={}", 3 + i)) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Items lib;
        settings::Settings s;
        s.library_root = lib.root.string();
        s.archive_dir = (lib.dir / "Archive").string();  // where the held files were archived
        const auto places = c.make(lib);
        lib.exec(fmt::format("UPDATE undo_journal SET state='restoring', restore_job_id=77 WHERE id={}", lib.entry));
        lib.before_act();

        lib.conn = catalog::Connection{};  // the child works on a connection of its own
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            undo::observe_moved_home([] { ::raise(SIGKILL); });
            auto conn = catalog::open_catalog(lib.root);
            if (!conn) ::_exit(2);
            undo::RestoreRun r{*conn, lib.entry, 77, lib.root, s};
            r.stop = core::make_flag();
            r.pause = core::make_flag();
            r.bin = lib.no_bin;
            (void)undo::run_undo_restore_job(r);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach the move: " << status;
        auto reopened = catalog::open_catalog(lib.root);
        ASSERT_TRUE(reopened) << reopened.error();
        lib.conn = std::move(*reopened);
        // The first item's file is back, its rows not yet; the second is untouched.
        ASSERT_EQ(TrashEnv::read(places[0].first), "the bytes of a");
        ASSERT_FALSE(fs::exists(places[0].second));
        ASSERT_FALSE(c.rows_say_home(lib, 0));

        const auto settled = undo::settle_interrupted_restores(lib.conn, lib.root, s);
        EXPECT_EQ(settled.restored, 1) << fmt::format("{}", fmt::join(settled.notes, "; "));
        EXPECT_TRUE(c.rows_say_home(lib, 0));
        EXPECT_FALSE(c.rows_say_home(lib, 1));
        EXPECT_EQ(TrashEnv::read(places[1].second), "the bytes of b");
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items WHERE restored=1"), 1);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));

        // Resumed, the undo puts the rest back.
        undo::RestoreRun r{lib.conn, lib.entry, 77, lib.root, s};
        r.stop = core::make_flag();
        r.pause = core::make_flag();
        r.bin = lib.no_bin;
        lib.before_act();
        auto done = undo::run_undo_restore_job(r);
        ASSERT_EQ(done.kind, jobs::JobOutcome::Kind::Done) << done.error << done.progress.dump();
        EXPECT_TRUE(c.rows_say_home(lib, 1));
        EXPECT_EQ(TrashEnv::read(places[1].first), "the bytes of b");
        EXPECT_EQ(lib.state_of(lib.entry), "restored");
    }
}

// A reorganised photo that a duplicate move put on another drive, its undo killed once the copy
// back has its name home and before the file on the other drive went: the photo stands in both
// places, its row still naming the far one. The next launch keeps the one home, proven, names it
// in the row, and removes the far one only as the file holding those very bytes. A file of other
// bytes put at the far place before the launch stays there.
TEST(UndoRestoreJob, AReorganisedPhotoKilledHalfwayBackFromAnotherDriveStandsOnlyAtHomeAfterTheLaunch) {
    for (const bool stranger : {false, true}) {
        SCOPED_TRACE(stranger ? "another file put at the far place" : "the far copy as it was");
        Items lib;
        file_fixtures::OtherVolumeDir other(lib.root);
        if (other.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
        settings::Settings s;
        s.library_root = lib.root.string();
        s.archive_dir = (other.path() / "Archive").string();
        const fs::path away = other.path() / "Archive/a.jpg";
        const fs::path home = lib.root / "2024/05/a.jpg";
        const std::string bytes = "the bytes of a";
        TrashEnv::write(away, bytes);
        const std::string hash = library::hash_hex(*library::hash_file(away));
        const int64_t id = lib.add_photo(away.string(), hash, static_cast<int64_t>(bytes.size()));
        lib.exec(fmt::format("UPDATE photos SET content_hash='{}' WHERE id={}", hash, id));
        auto json = journal::write_row_json(journal::RowSnapshot{
            journal::RowSnapshot::FileRelocated{id, "2024/05/a.jpg", away.string(), static_cast<int64_t>(bytes.size())}});
        ASSERT_TRUE(json);
        lib.item(*json, 0);
        lib.exec(fmt::format("UPDATE undo_journal SET state='restoring', restore_job_id=77 WHERE id={}", lib.entry));
        lib.before_act();

        lib.conn = catalog::Connection{};  // the child works on a connection of its own
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            library::observe_placed_across([](const fs::path&) { ::raise(SIGKILL); });
            auto conn = catalog::open_catalog(lib.root);
            if (!conn) ::_exit(2);
            undo::RestoreRun r{*conn, lib.entry, 77, lib.root, s};
            r.stop = core::make_flag();
            r.pause = core::make_flag();
            r.bin = lib.no_bin;
            (void)undo::run_undo_restore_job(r);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach the copy: " << status;
        auto reopened = catalog::open_catalog(lib.root);
        ASSERT_TRUE(reopened) << reopened.error();
        lib.conn = std::move(*reopened);
        ASSERT_EQ(TrashEnv::read(home), bytes);
        ASSERT_EQ(TrashEnv::read(away), bytes);
        ASSERT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), away.string());
        if (stranger) {
            fs::remove(away);
            TrashEnv::write(away, "the bytes of b");
        }

        const auto settled = undo::settle_interrupted_restores(lib.conn, lib.root, s);
        EXPECT_EQ(settled.restored, 1) << fmt::format("{}", fmt::join(settled.notes, "; "));
        EXPECT_EQ(lib.text(fmt::format("SELECT rel_path FROM photos WHERE id={}", id)), "2024/05/a.jpg");
        EXPECT_EQ(TrashEnv::read(home), bytes);
        if (stranger) {
            EXPECT_EQ(TrashEnv::read(away), "the bytes of b");
            fs::remove(away);  // the test's own stranger, which no row names
        } else {
            EXPECT_FALSE(fs::exists(away));
        }
        for (const fs::path& folder : {lib.root, other.path()})
            for (const auto& f : fs::recursive_directory_iterator(folder))
                EXPECT_FALSE(own_file::is_staging_name(f.path().filename().string())) << f.path() << " is left behind";
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));
    }
}

// A photo went to the Trash; a second later another act sent a version of the same length
// from the same path there too (a black-out's undo sends the painted version). Undo takes back
// the photo's own bytes, the ones its entry recorded, and puts the other file back: for a photo
// turned in place since its import, and for one whose file holds the imported bytes.
TEST(UndoRestoreJob, AFileOfTheSameLengthFromThePhotosPathIsNotTakenForIt) {
    for (const bool rewritten : {true, false}) {
        SCOPED_TRACE(rewritten ? "rewritten in place" : "as imported");
        Items lib;
        const fs::path file = lib.root / "2024/a.jpg";
        const std::string ours = "turned bytes of a", painted = "painted bytes o a";
        ASSERT_EQ(ours.size(), painted.size());
        TrashEnv::write(file, ours);
        const std::string hash = library::hash_hex(*library::hash_file(file));
        const int64_t id =
            lib.add_photo("2024/a.jpg", rewritten ? std::string(64, 'e') : hash, static_cast<int64_t>(ours.size()));
        if (rewritten) lib.exec(fmt::format("UPDATE photos SET content_hash='{}' WHERE id={}", hash, id));
        ASSERT_TRUE(journal::journal_photo(lib.conn, lib.entry, id, lib.root));
        lib.exec("DELETE FROM artifacts; DELETE FROM photos");

        // The Trash of the test: the other file left as the entry began, the photo after it.
        const fs::path store = lib.dir / "bin";
        std::vector<recycle::BinItem> bin;
        auto park = [&](const std::string& bytes, int64_t at) {
            TrashEnv::write(file, bytes);
            const fs::path stored = store / std::to_string(bin.size());
            fs::create_directories(store);
            fs::rename(file, stored);
            bin.push_back({stored.string(), file.filename().string(), file.parent_path().string(), at});
        };
        park(ours, 101);
        park(painted, 100);
        lib.no_bin.list = [&] { return bin; };
        lib.no_bin.restore = [&](const recycle::BinItem& i, const fs::path& to, int, uint64_t size,
                                 const std::string& hash) -> Result<undo::Taken> {
            if (fs::file_size(i.id) != size || library::hash_hex(*library::hash_file(i.id)) != hash)
                return undo::Taken::OtherBytes;
            fs::rename(i.id, to);
            std::erase_if(bin, [&](const recycle::BinItem& b) { return b.id == i.id; });
            return undo::Taken::Back;
        };

        auto out = lib.run();
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["restored"], 1) << out.progress.dump();
        EXPECT_EQ(TrashEnv::read(file), ours);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path='2024/a.jpg'"), 1);
        ASSERT_EQ(bin.size(), 1u);
        EXPECT_EQ(TrashEnv::read(bin.front().id), painted);
    }
}

// A removal of over 2,000 files parks them in a staging folder that goes to the Trash whole; its
// undo proves each file there by the bytes removed and then moves that very file, through the
// folder it was proven in, into the folder held for its place. A stranger put at its staged
// name after the proof never comes back as the photo, and a link put on the way to its place
// never takes it out of the library; once things are as they were, the undo brings it home.
TEST(UndoRestoreJob, AStagedFileComesBackOnlyAsTheFileProvenAndIntoItsOwnFolder) {
    enum class Meanwhile { StrangerAtTheStagedName, LinkOnTheWayToItsPlace };
    const struct {
        const char* name;
        Meanwhile meanwhile;
        const char* sentence;
    } cases[] = {
        {"a stranger put at the staged name", Meanwhile::StrangerAtTheStagedName,
         "changed after it was proven to be the one removed"},
        {"a link put on the way to its place", Meanwhile::LinkOnTheWayToItsPlace,
         "so the file is in that folder wherever it now stands (named a.jpg there)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Items lib;
        const fs::path file = lib.root / "2024/a.jpg";
        const std::string ours = "the bytes of a", stranger = "another picture";
        TrashEnv::write(file, ours);
        const int64_t id = lib.add_photo("2024/a.jpg", library::hash_hex(*library::hash_file(file)),
                                         static_cast<int64_t>(ours.size()));
        ASSERT_TRUE(journal::journal_photo(lib.conn, lib.entry, id, lib.root));
        const fs::path staging = lib.root / ".orrerium/staging/recycle-1-2-3";
        const fs::path staged = staging / "00000000_a.jpg";
        fs::create_directories(staging);
        fs::rename(file, staged);
        lib.exec(fmt::format("UPDATE undo_items SET recycle_mode='quarantine', quarantine_dir='{}', "
                             "quarantine_name='a.jpg' WHERE journal_id={}",
                             staging.string(), lib.entry));
        lib.exec("DELETE FROM artifacts; DELETE FROM photos");
        lib.setup_done();

        const fs::path aside = lib.dir / "aside", outside = lib.dir / "outside";
        fs::create_directories(outside);
        bool done = false;
        undo::observe_quarantine_placing([&](const fs::path& at) {
            if (std::exchange(done, true)) return;
            if (c.meanwhile == Meanwhile::StrangerAtTheStagedName) {
                fs::rename(at, aside);
                TrashEnv::write(at, stranger);
            } else {
                fs::rename(lib.root / "2024", lib.root / "2024-away");
                fs::create_directory_symlink(outside, lib.root / "2024");
            }
        });
        auto out = lib.run();
        undo::observe_quarantine_placing(nullptr);
        ASSERT_TRUE(done);
        // Nothing could be done, and the sentence says why.
        EXPECT_NE(out.kind, jobs::JobOutcome::Kind::Done);
        EXPECT_EQ(out.progress["restored"], 0) << out.progress.dump();
        EXPECT_NE(out.progress.dump().find(c.sentence), std::string::npos) << out.progress.dump();
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 0);
        EXPECT_TRUE(fs::is_empty(outside));
        if (c.meanwhile == Meanwhile::StrangerAtTheStagedName) {
            EXPECT_EQ(TrashEnv::read(staged), stranger);
            EXPECT_FALSE(fs::exists(file));
            // The stranger taken away and the staged file put back as it was.
            fs::remove(staged);
            fs::rename(aside, staged);
        } else {
            EXPECT_EQ(TrashEnv::read(lib.root / "2024-away/a.jpg"), ours);
            // The folder back where it was.
            fs::remove(lib.root / "2024");
            fs::rename(lib.root / "2024-away", lib.root / "2024");
        }
        lib.exec(fmt::format("UPDATE undo_journal SET state='restorable' WHERE id={}", lib.entry));
        lib.setup_done();
        auto again = lib.run();
        ASSERT_EQ(again.kind, jobs::JobOutcome::Kind::Done) << again.error;
        EXPECT_EQ(again.progress["restored"], 1) << again.progress.dump();
        EXPECT_EQ(TrashEnv::read(file), ours);
        EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos WHERE rel_path='2024/a.jpg'"), 1);
    }
}

// A removal past its staging threshold parks a RAW with its camera JPEG (its full copy, the only
// place the camera's picture lives) in one staging folder: the undo takes both out of it, the
// copy with its row, and leaves the folder empty behind them.
TEST(UndoRestoreJob, AStagedPhotosCameraJpegComesBackOutOfTheStagingFolderWithIt) {
    Items lib;
    const fs::path file = lib.root / "2024/IMG_1.NEF";
    const std::string camera_rel = ".orrerium/derived/full/ab/abc.camera.jpg";
    const fs::path camera = lib.root / camera_rel;
    TrashEnv::write(file, "the raw's bytes");
    TrashEnv::write(camera, "the camera's own picture");
    const std::string camera_hash = library::hash_hex(*library::hash_file(camera));
    const int64_t id = lib.add_photo("2024/IMG_1.NEF", library::hash_hex(*library::hash_file(file)), 15);
    lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'full', "
                         "'{}', 24, '{}')",
                         id, camera_rel, camera_hash));
    ASSERT_TRUE(journal::journal_photo(lib.conn, lib.entry, id, lib.root));
    const fs::path staging = lib.root / ".orrerium/staging/recycle-1-2-3";
    fs::create_directories(staging);
    fs::rename(file, staging / "00000000_IMG_1.NEF");
    fs::rename(camera, staging / ("00000001." + camera_hash + "_abc.camera.jpg"));
    lib.exec(fmt::format("UPDATE undo_items SET recycle_mode='quarantine', quarantine_dir='{}', "
                         "quarantine_name='IMG_1.NEF' WHERE journal_id={}",
                         staging.string(), lib.entry));
    lib.exec("DELETE FROM artifacts; DELETE FROM photos");
    lib.setup_done();

    // (The fixture ends with the library consistency check.)
    auto out = lib.run();
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error << out.progress.dump();
    EXPECT_EQ(TrashEnv::read(file), "the raw's bytes");
    EXPECT_EQ(TrashEnv::read(camera), "the camera's own picture");
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE rel_path='{}' AND content_hash='{}'",
                                     camera_rel, camera_hash)),
              1);
    EXPECT_FALSE(fs::exists(staging));
}

// Found in the Trash by its place and time alone, a file is the item's only by its bytes: an
// item whose journal recorded none (an older version's side file) leaves whatever the Trash
// holds from its place where it is, and says why, however well its length fits.
TEST(UndoRestoreJob, AnItemThatRecordedNoBytesTakesNothingFromTheTrash) {
    TrashEnv env;
    Items lib;
    const fs::path file = lib.root / "2024/IMG_0001.xmp";
    const std::string stranger(197, 'x');
    TrashEnv::write(file, stranger);
    ASSERT_TRUE(platform::trash_send(platform::trash_places(), {file}));
    const int64_t id = lib.item(R"({"kind":"plain_file"})", 0);
    lib.exec(fmt::format("UPDATE undo_items SET file_real_path='{}', file_bytes=197, recycle_mode='direct' WHERE id={}",
                         file.string(), id));
    lib.no_bin = undo::system_bin();
    const auto out = lib.run();
    EXPECT_EQ(out.progress["restored"], 0) << out.progress.dump();
    EXPECT_NE(out.progress.dump().find("nothing recorded says which bytes its file held"), std::string::npos)
        << out.progress.dump();
    EXPECT_FALSE(fs::exists(file));
    const auto left = testing_support::trash_entries_from(lib.root);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(TrashEnv::read(left[0].stored), stranger);
}

// An older version's side file recorded only its length. A file of that length at its place,
// or under the name the Trash gave it when it went, cannot be told from the one removed (the
// user may have put another there, or the Trash's name may be another file's now): undo takes
// neither for it, says why, and leaves each where it stands.
TEST(UndoRestoreJob, AFileOfTheRecordedLengthIsNotTakenForAnItemThatRecordedNoBytes) {
    enum class Where { AtItsPlace, UnderTheTrashNameRecorded };
    const struct {
        const char* name;
        Where where;
        const char* sentence;
    } cases[] = {
        {"at its place", Where::AtItsPlace, "nothing recorded says which bytes the removed file held"},
        {"under the Trash name recorded", Where::UnderTheTrashNameRecorded,
         "nothing recorded says which bytes its file held"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrashEnv env;
        Items lib;
        const fs::path file = lib.root / "2024/IMG_0001.xmp";
        const std::string stranger(197, 'x');
        TrashEnv::write(file, stranger);
        const int64_t id = lib.item(R"({"kind":"plain_file"})", 0);
        lib.exec(fmt::format("UPDATE undo_items SET file_real_path='{}', file_bytes=197, recycle_mode='direct' WHERE "
                             "id={}",
                             file.string(), id));
        if (c.where == Where::UnderTheTrashNameRecorded) {
            std::vector<platform::TrashSlot> placed;
            ASSERT_TRUE(platform::trash_send(platform::trash_places(), {file}, {}, placed));
            ASSERT_EQ(placed.size(), 1u);
            lib.exec(fmt::format("UPDATE undo_items SET trash_dir='{}', trash_name='{}' WHERE id={}",
                                 placed[0].trash.string(), placed[0].id, id));
            lib.no_bin = undo::system_bin();
        }
        const auto out = lib.run();
        EXPECT_EQ(out.progress["restored"], 0) << out.progress.dump();
        EXPECT_NE(out.progress.dump().find(c.sentence), std::string::npos) << out.progress.dump();
        EXPECT_EQ(lib.number("SELECT restored FROM undo_items"), 0);
        const auto left = testing_support::trash_entries_from(lib.root);
        if (c.where == Where::AtItsPlace) {
            EXPECT_EQ(TrashEnv::read(file), stranger);
            EXPECT_TRUE(left.empty());
        } else {
            EXPECT_FALSE(fs::exists(file));
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(TrashEnv::read(left[0].stored), stranger);
        }
    }
}

}  // namespace undo_restore_job_test

