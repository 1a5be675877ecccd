// Deleting one photo, the import history's rows, the storage figures and places, and one
// photo's origin, called through the dispatcher as the page calls them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imaging/lookalike_index.h"
#include "platform/digest.h"
#include "recycle/mass_run.h"
#include "support/derived_rows.h"
#include "support/file_fixtures.h"
#include "support/test_child.h"
#include "upkeep/upkeep.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "support/file_substitutes.h"
#include "support/gate_wait.h"
#include "support/library_test.h"
#include "support/trash_env.h"

namespace upkeep_upkeep_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::TrashEnv;

const std::string kHash(64, 'a');

// The protected copy's roots are published for the whole process: set for one case only.
struct ProtectedCopy {
    explicit ProtectedCopy(const settings::Settings& s) { settings::refresh_managed_roots(s); }
    ~ProtectedCopy() { settings::refresh_managed_roots(settings::Settings{}); }
};

class Upkeep : public testing_support::LibraryTest {
  protected:
    std::string text(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    // Photo 1 with its library copy and thumbnail on disk, and an earlier action the user
    // can still undo.
    void photo_with_files() {
        exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
             "(1,'" + kHash + "',5,'t',2024,5,'2024/05/a.jpg','a.jpg')");
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/a.jpg',5),"
             "(1,'thumb','.orrerium/thumbs/aa/" + kHash + ".jpg',5)");
        TrashEnv::write(lib / "2024/05/a.jpg", "photo");
        TrashEnv::write(lib / ".orrerium/thumbs/aa" / (kHash + ".jpg"), "thumb");
        {
            auto conn = catalog();
            testing_support::record_derived_hashes(conn, lib);
        }
        exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (7,'delete_import','',1,'restorable')");
    }
    std::string older_undo() { return text("SELECT state FROM undo_journal WHERE id=7"); }
    // What the home Trash holds, by content.
    std::multiset<std::string> trashed() const {
        std::multiset<std::string> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(home.home() / ".local/share/Trash/files", ec);
             !ec && it != fs::directory_iterator(); ++it)
            out.insert(TrashEnv::read(it->path()));
        return out;
    }
};

TEST_F(Upkeep, DeletingAPhotoWithItsHashSendsItsFilesAwayUnderOneUndoEntry) {
    photo_with_files();
    {
        auto& shared = lookalike_index::process_index();
        std::lock_guard lock(shared.mutex);
        shared.index.insert(1, 0x0123456789abcdefLL >> 1);
    }
    const Json out = ok("delete_photo", Json{{"photoId", 1}, {"expectedHash", kHash}});
    EXPECT_EQ(out["photos_removed"], 1);
    EXPECT_EQ(out["files_recycled"], 2);
    EXPECT_EQ(out["bytes_freed"], 10);
    EXPECT_EQ(out["error_count"], 0);
    EXPECT_FALSE(fs::exists(lib / "2024/05/a.jpg"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "0");
    EXPECT_EQ(text("SELECT state||' '||summary FROM undo_journal WHERE action='delete_photo'"),
              "restorable Deleted a photo \u2014 1 photo sent to the Trash");
    EXPECT_EQ(older_undo(), "superseded");
    EXPECT_FALSE(c.state.work_gate->load());
    {
        auto& shared = lookalike_index::process_index();
        std::lock_guard lock(shared.mutex);
        EXPECT_TRUE(shared.index.query(0x0123456789abcdefLL >> 1, 100).empty());
    }
    // The same call again: the photo is gone.
    EXPECT_EQ(refused("delete_photo", Json{{"photoId", 1}, {"expectedHash", kHash}}),
              "That photo is no longer in the catalog \u2014 nothing was removed.");
}

TEST_F(Upkeep, ARefusedOrFailedDeletionLeavesTheUndoTheUserHad) {
    photo_with_files();
    const struct {
        Json args;
        std::string error;
    } cases[] = {
        {Json{{"photoId", 1}, {"expectedHash", std::string(64, 'A')}},
         "The photo changed underneath this action \u2014 nothing was removed. Reload and try again."},
        {Json{{"photoId", 1}, {"expectedHash", ""}},
         "The photo changed underneath this action \u2014 nothing was removed. Reload and try again."},
        {Json{{"photoId", 99}, {"expectedHash", kHash}}, "That photo is no longer in the catalog \u2014 nothing was removed."},
        {Json{{"photoId", 99}}, "photo 99 not found: it is not in the catalog"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(refused("delete_photo", tc.args), tc.error) << tc.args.dump();
        EXPECT_EQ(older_undo(), "restorable") << tc.args.dump();
        EXPECT_EQ(text("SELECT COUNT(*) FROM undo_journal"), "1") << tc.args.dump();
    }
    EXPECT_TRUE(fs::exists(lib / "2024/05/a.jpg"));

    // A library copy that may not be sent away (it lies in the protected copy): nothing is
    // removed, the answer says why, and no empty entry takes the place of the user's undo.
    const fs::path guarded = home.base() / "second";
    auto s = c.state.settings_copy();
    s.originals_vault_dir = guarded.string();
    c.state.replace_settings(s);
    const ProtectedCopy published(s);
    const fs::path inside = guarded / "orrerium/pictures/originals/a.jpg";
    TrashEnv::write(inside, "protected");
    exec("UPDATE artifacts SET rel_path='" + inside.string() + "' WHERE tier='original_copy'");
    exec("DELETE FROM artifacts WHERE tier='thumb'");
    setup_done();  // the copy row now names a file of the protected copy, by hand
    const Json out = ok("delete_photo", Json{{"photoId", 1}});
    EXPECT_EQ(out["photos_removed"], 0);
    EXPECT_EQ(out["files_recycled"], 0);
    EXPECT_EQ(out["error_count"], 1);
    EXPECT_NE(out["errors"][0].get<std::string>().find("inside the protected copy"), std::string::npos) << out.dump();
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_EQ(older_undo(), "restorable");
    EXPECT_EQ(text("SELECT COUNT(*) FROM undo_journal"), "1");

    // While work holds the gate nothing is read and nothing retired.
    c.state.work_gate->store(true);
    EXPECT_EQ(refused("delete_photo", Json{{"photoId", 1}}),
              "An import or background job is running \u2014 pause or finish it first.");
    c.state.work_gate->store(false);
    EXPECT_EQ(older_undo(), "restorable");
}

TEST_F(Upkeep, AnotherFileAtThePhotosPlaceIsNotDeleted) {
    photo_with_files();
    const fs::path place = lib / "2024/05/a.jpg";
    const fs::path thumb = lib / ".orrerium/thumbs/aa" / (kHash + ".jpg");
    before_act();  // the rows now describe the files written above
    consistency.opt_out("each case stands another file at the photo's place; the library is checked whole once "
                        "the photo's bytes are back");
    for (const auto& sub : testing_support::file_substitutes()) {
        SCOPED_TRACE(sub.name);
        sub.apply(place, "photo", home.base() / "aside.jpg");
        const std::string standing = fs::is_symlink(place) ? "" : testing_support::read_bytes(place);
        // The answer says what was not done and why; nothing was removed.
        const Json out = ok("delete_photo", Json{{"photoId", 1}});
        EXPECT_EQ(out["photos_removed"], 0);
        EXPECT_EQ(out["files_recycled"], 0);
        ASSERT_EQ(out["error_count"], 1) << out.dump();
        const std::string sentence = out["errors"][0].get<std::string>();
        EXPECT_TRUE(sentence.starts_with("Orrerium did not send to the Trash ")) << sentence;
        EXPECT_NE(sentence.find("a.jpg"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(sub.what), std::string::npos) << sentence;
        EXPECT_TRUE(sentence.ends_with("Nothing was changed.")) << sentence;
        // Nothing went: the file standing there, the thumbnail, every row, the user's undo.
        if (standing.empty()) EXPECT_TRUE(fs::is_symlink(place));
        else EXPECT_EQ(testing_support::read_bytes(place), standing);
        EXPECT_TRUE(fs::exists(thumb));
        EXPECT_EQ(text("SELECT COUNT(*) FROM photos"), "1");
        EXPECT_EQ(text("SELECT COUNT(*) FROM artifacts"), "2");
        EXPECT_EQ(text("SELECT COUNT(*) FROM undo_journal"), "1");
        EXPECT_EQ(older_undo(), "restorable");
        testing_support::restore_file(place, "photo");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
    // With its own file back the photo goes as ever.
    EXPECT_EQ(ok("delete_photo", Json{{"photoId", 1}})["photos_removed"], 1);
    EXPECT_FALSE(fs::exists(place));
}

// A photo whose file was gone before the delete sent nothing to the Trash: its undo item
// records the row alone, so the undo promises no file and looks for none; it puts the row
// back as it was, and the library is as consistent as before.
TEST_F(Upkeep, APhotoWhoseFilesAreAlreadyGoneLeavesTheCatalog) {
    consistency.opt_out("the photo's files are gone on purpose; the library's lines are compared below");
    photo_with_files();
    // Gone from a folder that is there: a missing folder would say nothing of the file (a drive
    // or a folder away for a moment), and the photo would stay.
    fs::remove(lib / "2024/05/a.jpg");
    fs::remove_all(lib / ".orrerium/thumbs");
    EXPECT_EQ(testing_support::library_discrepancies(lib, c.state.settings_copy()),
              (std::vector<std::string>{"photo 1 (2024/05/a.jpg): the file is no longer there",
                                        "the thumb copy .orrerium/thumbs/aa/" + kHash +
                                            ".jpg of photo 1: the file is no longer there"}));
    const Json out = ok("delete_photo", Json{{"photoId", 1}});
    EXPECT_EQ(out["photos_removed"], 1);
    EXPECT_EQ(out["files_recycled"], 0);
    EXPECT_EQ(out["skipped_missing"], 2);
    EXPECT_EQ(text("SELECT summary FROM undo_journal WHERE action='delete_photo'"),
              "Deleted a photo \u2014 1 photo removed, its files already gone");
    EXPECT_EQ(text("SELECT COUNT(*) FROM undo_items i JOIN undo_journal j ON j.id=i.journal_id WHERE "
                   "j.action='delete_photo' AND i.file_real_path IS NULL AND i.recycle_mode IS NULL"),
              "1");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

    // The row comes back as it was, its file as gone as before.
    const Json undo = ok("undo_last_action_start");
    ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the undo did not finish";
    EXPECT_EQ(text("SELECT state FROM jobs WHERE id=" + std::to_string(undo.get<int64_t>())), "done")
        << text("SELECT progress_json FROM jobs WHERE id=" + std::to_string(undo.get<int64_t>()));
    EXPECT_EQ(text("SELECT state FROM undo_journal WHERE action='delete_photo'"), "restored");
    EXPECT_EQ(text("SELECT COUNT(*) FROM undo_items WHERE restore_error IS NOT NULL"), "0");
    const std::string back = text("SELECT id FROM photos WHERE hash='" + kHash + "'");
    EXPECT_EQ(testing_support::library_discrepancies(lib, c.state.settings_copy()),
              std::vector<std::string>{"photo " + back + " (2024/05/a.jpg): the file is no longer there"});
}

// A thumbnail the Trash cannot take (immutable): the photo keeps all its files and rows, and
// none of its files is left in the Trash behind a row that names it.
TEST_F(Upkeep, AThumbnailTheTrashCannotTakeKeepsThePhotoWholeAndOutOfTheTrash) {
    photo_with_files();
    const fs::path place = lib / "2024/05/a.jpg";
    const fs::path thumb = lib / ".orrerium/thumbs/aa" / (kHash + ".jpg");
    before_act();  // the rows now describe the files written above
    {
        file_fixtures::UndeletableFile held(thumb);
        if (!held.held()) GTEST_SKIP() << "no way to make a file undeletable here";
        const Json out = ok("delete_photo", Json{{"photoId", 1}});
        EXPECT_EQ(out["photos_removed"], 0) << out.dump();
        EXPECT_EQ(out["files_recycled"], 0) << out.dump();
        ASSERT_EQ(out["error_count"], 1) << out.dump();
        EXPECT_TRUE(out["errors"][0].get<std::string>().ends_with("it stays in your library with its catalog entry"))
            << out.dump();
        EXPECT_EQ(TrashEnv::read(place), "photo");
        EXPECT_EQ(TrashEnv::read(thumb), "thumb");
        EXPECT_TRUE(trashed().empty());
        EXPECT_EQ(text("SELECT rel_path FROM photos"), "2024/05/a.jpg");
        EXPECT_EQ(text("SELECT rel_path FROM artifacts WHERE tier='original_copy'"), "2024/05/a.jpg");
        // Nothing happened: no entry of this delete, and the user's own undo is back on offer.
        EXPECT_EQ(text("SELECT COUNT(*) FROM undo_journal WHERE action='delete_photo'"), "0");
        EXPECT_EQ(older_undo(), "restorable");
        EXPECT_EQ(text("SELECT COUNT(*) FROM intent_files"), "0");
    }
    // Once the thumbnail can go, the photo goes whole.
    const std::string id = text("SELECT id FROM photos");
    EXPECT_EQ(ok("delete_photo", Json{{"photoId", std::stoll(id)}})["photos_removed"], 1);
    EXPECT_FALSE(fs::exists(place));
}

// Deleting a photo killed after its undo item and the record of its files were committed
// (nothing sent yet, its rows still standing: they go once its files have), or the moment its
// files reached the Trash: the next launch finishes the removal from what was recorded (its
// files sent, its rows removed) and closes its entry, and undoing it brings the photo back byte
// for byte, under its own id.
TEST_F(Upkeep, ADeleteKilledAfterItsCommitIsFinishedAtLaunchAndUndone) {
    for (const auto point : {recycle::BatchStep::Committed, recycle::BatchStep::Sent}) {
        SCOPED_TRACE(point == recycle::BatchStep::Committed ? "killed before any file went" : "killed once the files went");
        const std::string bytes = point == recycle::BatchStep::Committed ? "photo one" : "photo two";
        const std::string hash = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        const std::string rel = "2024/05/" + hash.substr(0, 8) + ".jpg";
        TrashEnv::write(lib / rel, bytes);
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('" + hash + "', " +
             std::to_string(bytes.size()) + ", '2024-05-01 10:00:00', 2024, 5, '" + rel + "', 'a.jpg')");
        const std::string id = text("SELECT MAX(id) FROM photos");
        exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + id + ", 'original_copy', '" + rel +
             "', " + std::to_string(bytes.size()) + ")");
        setup_done();

        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(60);
            recycle::observe_batches([point](recycle::BatchStep step) {
                if (step == point) ::_exit(9);
            });
            // The command itself, on this thread: the dispatcher's worker is not in the child.
            (void)upkeep::delete_photo(c.ctx, std::stoll(id), std::nullopt);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
        // Killed: the rows still stand, the entry is open, the files recorded as about to go.
        EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE id=" + id), "1");
        EXPECT_EQ(text("SELECT state FROM undo_journal WHERE action='delete_photo' ORDER BY id DESC LIMIT 1"), "open");
        EXPECT_EQ(text("SELECT COUNT(*) FROM intent_files WHERE sent=0"), "1");
        EXPECT_EQ(fs::exists(lib / rel), point == recycle::BatchStep::Committed);

        {
            auto conn = catalog();
            const auto settled = recycle::settle_interrupted_sends(conn, lib, c.state.settings_copy());
            EXPECT_EQ(settled.sent, point == recycle::BatchStep::Committed ? 1 : 0);
            EXPECT_EQ(settled.rows_back, 0);
        }
        EXPECT_FALSE(fs::exists(lib / rel));
        EXPECT_EQ(trashed().count(bytes), 1u);
        EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE id=" + id), "0");
        EXPECT_EQ(text("SELECT COUNT(*) FROM photo_events WHERE kind='recycled' AND photo_id=" + id), "1");
        EXPECT_EQ(text("SELECT state || ' ' || summary FROM undo_journal WHERE action='delete_photo' ORDER BY id DESC "
                       "LIMIT 1"),
                  "restorable Deleted a photo \u2014 1 photo sent to the Trash");
        EXPECT_EQ(text("SELECT COUNT(*) FROM intent_files"), "0");
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));

        const Json undo = ok("undo_last_action_start");
        ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the undo did not finish";
        EXPECT_EQ(text("SELECT state FROM jobs WHERE id=" + std::to_string(undo.get<int64_t>())), "done");
        EXPECT_EQ(TrashEnv::read(lib / rel), bytes);
        EXPECT_EQ(text("SELECT COUNT(*) FROM photos WHERE hash='" + hash + "'"), "1");
        EXPECT_EQ(text("SELECT id FROM photos WHERE hash='" + hash + "'"), id);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, c.state.settings_copy()));
    }
}

// A delete killed after its commit, and the photo's file rewritten in place before the next
// launch with its length and times kept (an editor or a copy tool that keeps them): its place,
// inode, length and time say nothing of its bytes, so the launch sends nothing and the photo
// stays with its rows; the user's new bytes are never sent away as the ones the delete proved.
TEST_F(Upkeep, AFileRewrittenInPlaceAfterAKilledDeleteIsNotSentAtLaunch) {
    const std::string bytes = "photo one", edited = "photo 1!!";
    ASSERT_EQ(bytes.size(), edited.size());
    const std::string hash = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const std::string rel = "2024/05/a.jpg";
    TrashEnv::write(lib / rel, bytes);
    exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('" + hash + "', " +
         std::to_string(bytes.size()) + ", '2024-05-01 10:00:00', 2024, 5, '" + rel + "', 'a.jpg')");
    const std::string id = text("SELECT MAX(id) FROM photos");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + id + ", 'original_copy', '" + rel + "', " +
         std::to_string(bytes.size()) + ")");
    setup_done();

    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        recycle::observe_batches([](recycle::BatchStep step) {
            if (step == recycle::BatchStep::Committed) ::_exit(9);
        });
        (void)upkeep::delete_photo(c.ctx, std::stoll(id), std::nullopt);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    ASSERT_EQ(text("SELECT COUNT(*) FROM intent_files WHERE sent=0"), "1");

    // Rewritten in place: the same inode, length and modification time, other bytes.
    struct stat before{};
    ASSERT_EQ(::stat((lib / rel).c_str(), &before), 0);
    {
        const int fd = ::open((lib / rel).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    struct stat after{};
    ASSERT_EQ(::stat((lib / rel).c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    setup_done();

    {
        auto conn = catalog();
        const auto settled = recycle::settle_interrupted_sends(conn, lib, c.state.settings_copy());
        EXPECT_EQ(settled.sent, 0);
        EXPECT_EQ(settled.rows_back, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    EXPECT_EQ(TrashEnv::read(lib / rel), edited);
    EXPECT_EQ(trashed().count(edited), 0u);
    EXPECT_EQ(text("SELECT rel_path FROM photos WHERE id=" + id), rel);
    EXPECT_EQ(text("SELECT COUNT(*) FROM intent_files"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM undo_items"), "0");
}

TEST_F(Upkeep, HostileArgumentsAreRefusedByTheArgumentCheck) {
    const struct {
        const char* command;
        Json args;
        const char* key;
    } cases[] = {
        {"delete_photo", Json{{"photoId", "1"}}, "photoId"},
        {"delete_photo", Json{{"photoId", 1.5}}, "photoId"},
        {"delete_photo", Json::parse(R"({"photoId": 9223372036854775808})"), "photoId"},
        {"delete_photo", Json{{"photoId", 1}, {"expectedHash", 5}}, "expectedHash"},
        {"delete_photo", Json{{"photoId", 1}, {"expectedHash", Json::array({kHash})}}, "expectedHash"},
        {"photo_origin", Json{{"photoId", "1 OR 1=1"}}, "photoId"},
        {"photo_origin", Json::object(), "photoId"},
        {"archive_batch", Json{{"id", 1}, {"archived", 1}}, "archived"},
        {"archive_batch", Json{{"id", "1"}, {"archived", true}}, "id"},
        {"delete_batch_row", Json{{"id", -0.5}}, "id"},
        {"delete_batch_row", Json{{"id", nullptr}}, "id"},
    };
    for (const auto& tc : cases) {
        const std::string error = refused(tc.command, tc.args);
        EXPECT_TRUE(error.starts_with(fmt::format("invalid args `{}` for command `{}`", tc.key, tc.command)))
            << tc.args.dump() << " -> " << error;
    }
}

TEST_F(Upkeep, ImportRowsAreArchivedOrRemovedWithoutTouchingPhotos) {
    exec("INSERT INTO batches(id, sources) VALUES (5,'[\"/card\"]')");
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, batch_id) VALUES "
         "(1,'" + kHash + "',5,'t',2024,5,'2024/05/a.jpg','a.jpg',5)");
    exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES (7,'delete_import','',1,'restorable')");

    EXPECT_EQ(ok("archive_batch", Json{{"id", 5}, {"archived", true}}), Json(nullptr));
    EXPECT_EQ(text("SELECT archived FROM batches WHERE id=5"), "1");
    ok("archive_batch", Json{{"id", 5}, {"archived", false}});
    EXPECT_EQ(text("SELECT archived FROM batches WHERE id=5"), "0");
    EXPECT_EQ(ok("archive_batch", Json{{"id", 404}, {"archived", true}}), Json(nullptr));

    // Archiving runs beside an import; removing a row does not.
    c.state.work_gate->store(true);
    ok("archive_batch", Json{{"id", 5}, {"archived", true}});
    EXPECT_EQ(refused("delete_batch_row", Json{{"id", 5}}),
              "An import or background job is running \u2014 pause or finish it first.");
    c.state.work_gate->store(false);
    EXPECT_EQ(text("SELECT COUNT(*) FROM batches"), "1");

    EXPECT_EQ(ok("delete_batch_row", Json{{"id", 5}}), Json(nullptr));
    EXPECT_EQ(ok("delete_batch_row", Json{{"id", 404}}), Json(nullptr));
    EXPECT_EQ(text("SELECT COUNT(*) FROM batches"), "0");
    EXPECT_EQ(text("SELECT batch_id FROM photos WHERE id=1"), "5");
    // Removing a history row cannot be undone, so it leaves the last real change's undo.
    EXPECT_EQ(text("SELECT state FROM undo_journal WHERE id=7"), "restorable");
    EXPECT_FALSE(c.state.work_gate->load());

    // The photo's origin now names the batch without its details.
    const Json origin = ok("photo_origin", Json{{"photoId", 1}});
    EXPECT_EQ(origin["batch_id"], 5);
    EXPECT_EQ(origin["batch_sources"], nullptr);
    EXPECT_EQ(origin["batch_started_at"], nullptr);
}

TEST_F(Upkeep, PhotoOriginTellsFolderArchiveOrUnknownAndTheFirstArrival) {
    exec("INSERT INTO batches(id, sources, started_at) VALUES (3,'[\"/media/card\"]','2024-05-01 10:00:00')");
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id, "
         "imported_at) VALUES "
         "(1,'h1',5,'t',2024,5,'r1','a.jpg','/media/card/DCIM/a.jpg',3,'2024-05-01 10:01:00'),"
         "(2,'h2',5,'t',2024,5,'r2','b.jpg','/home/me/trip.zip::DCIM/b.jpg',NULL,'x'),"
         "(3,'h3',5,'t',2024,5,'r3','c.jpg','   ',NULL,'x'),"
         "(4,'h4',5,'t',2024,5,'r4','d.jpg',NULL,NULL,'x')");
    exec("INSERT INTO photo_events(id, photo_id, kind) VALUES (40,1,'moved'),(41,1,'imported'),(42,1,'imported')");

    EXPECT_EQ(ok("photo_origin", Json{{"photoId", 1}}).dump(),
              Json::parse(R"({"source_path":"/media/card/DCIM/a.jpg","origin_kind":"folder","batch_id":3,
                 "batch_sources":"[\"/media/card\"]","batch_started_at":"2024-05-01 10:00:00",
                 "imported_at":"2024-05-01 10:01:00","first_event_id":41,"ledger_note":null})")
                  .dump());
    const Json archive = ok("photo_origin", Json{{"photoId", 2}});
    EXPECT_EQ(archive["origin_kind"], "archive");
    EXPECT_EQ(archive["first_event_id"], nullptr);
    EXPECT_EQ(archive["ledger_note"],
              "Imported before the activity ledger existed (build 0.4.9 or earlier), so there is no arrival event for "
              "it. Where it came from is still recorded above.");
    const Json spaces = ok("photo_origin", Json{{"photoId", 3}});
    EXPECT_EQ(spaces["origin_kind"], "unknown");
    EXPECT_EQ(spaces["source_path"], "   ");
    EXPECT_EQ(ok("photo_origin", Json{{"photoId", 4}})["origin_kind"], "unknown");
    EXPECT_EQ(refused("photo_origin", Json{{"photoId", 99}}), "photo 99 is not in the catalog");
    EXPECT_EQ(refused("photo_origin", Json{{"photoId", -9223372036854775807LL - 1}}),
              "photo -9223372036854775808 is not in the catalog");
}

TEST_F(Upkeep, StorageReportCountsEachKindOfFile) {
    const Json empty = ok("storage_report");
    EXPECT_EQ(empty["tiers"], Json::array());
    EXPECT_EQ(empty["archived_duplicates"], 0);
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked) VALUES "
         "(1,'h1',5,'t',2024,5,'r1','a.jpg',0),(2,'h2',5,'t',2024,5,'r2','b.nef',1)");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','r1',100),"
         "(2,'original_copy','r2',50),(1,'thumb','t1',7)");
    exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('h1',30,'x','s','a'),"
         "('h1',12,'y','s','b')");
    TrashEnv::write(lib / ".orrerium/backups/one.db", std::string(1000, 'b'));
    TrashEnv::write(lib / ".orrerium/backups/old/two.db", std::string(24, 'b'));
    // Rows of made-up lengths for files never written, laid in after the first report: the counts are the point.
    setup_done();
    const Json r = ok("storage_report");
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tiers", "linked_originals", "review_held", "review_bytes",
                                              "archived_duplicates", "archive_bytes", "catalog_bytes",
                                              "backups_bytes"}));
    EXPECT_EQ(r["tiers"].size(), 2u);
    for (const auto& t : r["tiers"]) {
        if (t["tier"] == "original_copy") EXPECT_EQ(t, Json::parse(R"({"tier":"original_copy","count":2,"bytes":150})"));
        else EXPECT_EQ(t, Json::parse(R"({"tier":"thumb","count":1,"bytes":7})"));
    }
    EXPECT_EQ(r["linked_originals"], 1);
    EXPECT_EQ(r["archived_duplicates"], 2);
    EXPECT_EQ(r["archive_bytes"], 42);
    EXPECT_GT(r["catalog_bytes"].get<int64_t>(), 0);
    EXPECT_EQ(r["backups_bytes"], 1024);
}

TEST_F(Upkeep, StorageLocationsListEveryFolderInOrder) {
    auto s = c.state.settings_copy();
    s.raw_vault_enabled = false;
    s.include_videos = true;
    c.state.replace_settings(s);
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video, "
         "meme_routed_at, routed_kind) VALUES "
         "(1,'h1',10,'t',2024,5,'r1','a.jpg',0,'2024-01-01',NULL),"
         "(2,'h2',20,'t',2024,5,'r2','b.mp4',1,NULL,NULL)");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','r1',10),(1,'full','f',3)");

    auto entries = ok("storage_locations");
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e["key"]);
    // No protected copy is set: its two entries are left out and the edition download follows.
    ASSERT_GE(keys.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9),
              (std::vector<std::string>{"library", "photos", "catalog", "staging", "duplicates", "full_copies",
                                        "working_copies", "raw_vault", "videos"}));
    EXPECT_EQ(keys.back(), "summit_download");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "originals"), 0);
    const auto entry = [&](const std::string& key) {
        for (const auto& e : entries)
            if (e["key"] == key) return e;
        return Json();
    };
    std::vector<std::string> fields;
    for (auto it = entries[0].begin(); it != entries[0].end(); ++it) fields.push_back(it.key());
    EXPECT_EQ(fields, (std::vector<std::string>{"key", "label", "path", "what", "exists", "bytes", "free_bytes",
                                                "movable", "inactive"}));
    EXPECT_EQ(entry("library")["path"], lib.string());
    EXPECT_EQ(entry("library")["exists"], true);
    EXPECT_TRUE(entry("library")["free_bytes"].is_number_unsigned());
    EXPECT_EQ(entry("photos")["bytes"], 10);
    EXPECT_EQ(entry("full_copies")["bytes"], 3);
    EXPECT_EQ(entry("videos")["bytes"], 20);
    EXPECT_EQ(entry("videos")["inactive"], false);
    EXPECT_EQ(entry("raw_vault")["inactive"], true);
    EXPECT_EQ(entry("raw_vault")["path"], (lib / "RAW Vault").string());
    // A folder that is not there yet: listed, not there, no drive to ask, figure still counted.
    EXPECT_EQ(entry("duplicates")["exists"], false);
    EXPECT_EQ(entry("duplicates")["free_bytes"], nullptr);
    EXPECT_EQ(entry("duplicates")["bytes"], 0);
    {
        const Json memes = entry("memes");
        ASSERT_FALSE(memes.is_null());
        EXPECT_EQ(memes["bytes"], 10);  // routed before kinds were recorded: a meme
        EXPECT_NE(memes["what"].get<std::string>().find(" \u2014 1 right now."), std::string::npos);
    }
    {
        const Json shots = entry("screenshots");
        ASSERT_FALSE(shots.is_null());
        EXPECT_EQ(shots["inactive"], true);
        EXPECT_TRUE(shots["what"].get<std::string>().starts_with("Flat interface captures"));
        EXPECT_NE(shots["what"].get<std::string>().find(" 0 right now."), std::string::npos);
    }

    s.originals_vault_dir = "  " + (home.base() / "Archive").string() + "  ";
    c.state.replace_settings(s);
    entries = ok("storage_locations");
    EXPECT_EQ(entry("originals")["path"], (home.base() / "Archive/orrerium/pictures/originals").string());
    EXPECT_EQ(entry("originals")["inactive"], true);
    EXPECT_EQ(entry("originals_manifests")["path"], (home.base() / "Archive/orrerium/manifests").string());
    EXPECT_EQ(entries.back()["key"], "summit_download");
    EXPECT_EQ(entries.back()["inactive"], true);

    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("storage_locations"), "no library configured");
    EXPECT_EQ(refused("storage_report"), "no library configured");
    EXPECT_EQ(refused("photo_origin", Json{{"photoId", 1}}), "no library configured");
    EXPECT_EQ(refused("archive_batch", Json{{"id", 1}, {"archived", true}}), "no library configured");
    EXPECT_EQ(refused("delete_batch_row", Json{{"id", 1}}), "no library configured");
    EXPECT_EQ(refused("delete_photo", Json{{"photoId", 1}}), "no library configured");
    EXPECT_FALSE(c.state.work_gate->load());
}

}  // namespace

namespace upkeep_upkeep_test {

// A library folder whose name carries an apostrophe: every command keeps working and names
// its paths as they are.
class QuotedUpkeep : public testing_support::QuotedLibraryTest {};

TEST_F(QuotedUpkeep, AnApostropheInTheLibraryFolderBreaksNothing) {
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) VALUES "
         "(1,'" + kHash + "',5,'t',2024,5,'2024/05/it''s.jpg','it''s.jpg','/card/it''s.jpg')");
    exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'original_copy','2024/05/it''s.jpg',5)");
    const Json check = ok("verify_library");
    ASSERT_EQ(check["missing"].size(), 1u);
    EXPECT_EQ(check["missing"][0]["rel_path"], "2024/05/it's.jpg");
    EXPECT_EQ(ok("storage_locations")[0]["path"], lib.string());
    EXPECT_EQ(ok("storage_report")["tiers"][0]["bytes"], 5);
    EXPECT_EQ(ok("photo_origin", Json{{"photoId", 1}})["source_path"], "/card/it's.jpg");
    TrashEnv::write(lib / "2024/05/it's.jpg", "photo");
    setup_done();
    EXPECT_EQ(ok("delete_photo", Json{{"photoId", 1}, {"expectedHash", kHash}})["files_recycled"], 1);
    EXPECT_FALSE(fs::exists(lib / "2024/05/it's.jpg"));
}

}  // namespace
