// The steps of a mass deletion one at a time: an item whose rows cannot all go is rolled
// back whole and keeps its file; a batch whose commit fails sends nothing to the Trash;
// groups are resolved only when every member that was to go went; what each kind of item
// journals; what the resolution hands over for an archive, a folder's held files and
// meme-scan files; and the derived copies the tidy step takes or leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "jobs/clock.h"
#include "library/folders.h"
#include "massdelete/mass_job.h"
#include "recycle/mass_run.h"
#include "recycle/recycle.h"
#include "recycle/remove_item.h"
#include "massdelete/resolve.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "support/file_substitutes.h"
#include "support/library_consistency.h"
#include "support/trash_env.h"
#include "trash_library.h"
#include "support/undo_fixture.h"

namespace massdelete_mass_items_test {

namespace fs = std::filesystem;
using core::Json;
using namespace massdelete;
using namespace recycle;

// Where the program files a derived copy of content `hash` in the cache `cache` of the library
// at `root`: "<root>/.orrerium/<cache>/<first two characters>/<hash>.jpg".
fs::path derived_file_path(const fs::path& root, std::string_view hash, std::string_view cache) {
    return library::bucketed_path(root / ".orrerium" / std::string(cache), hash);
}
using testing_support::TrashEnv;

// The hash the catalog records for `bytes`.
std::string content_hash(std::string_view bytes) {
    platform::Blake3 h;
    h.update(bytes);
    return h.hex();
}

// A library on the home file system of a Trash of the test's own, with photos whose files
// exist.
struct Lib : testing_support::TrashLibrary {
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    int64_t photo(const std::string& rel, const std::string& hash, const std::string& columns = "batch_id",
                  int64_t value = 5) {
        TrashEnv::write(root / rel, "bytes of " + rel);
        exec(fmt::format("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, {}) VALUES "
                         "('{}', 1, '2024-05-01 10:00:00', 2024, 5, '{}', '{}', {})",
                         columns, hash, rel, fs::path(rel).filename().string(), value));
        const int64_t id = conn.last_insert_rowid();
        exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', "
                         "1)",
                         id, rel));
        // The row describes the file written for it: the recycling proves it before it goes.
        testing_support::describe_file(conn, id, "bytes of " + rel);
        return id;
    }
    jobs::JobOutcome run(const massdelete::MassSelector& selector, const recycle::Disposer* disposer = nullptr) {
        settings::Settings settings;
        settings.library_root = root.string();
        Json params = Json::object();
        params["selector"] = massdelete::selector_to_json(selector);
        const std::string kind = "mass_recycle";
        const jobs::BodyChoice choice{"mass_recycle", {}, {}, {}, {}};
        jobs::ProgressReporter progress(kind, 1, std::make_shared<std::atomic<uint64_t>>(0),
                                        jobs::system_clock().now(), jobs::system_clock());
        jobs::JobInputs in{conn, kind, root, settings, params, choice, core::make_flag(), core::make_flag(), progress};
        lookalike_index::LockedIndex index;
        return massdelete::run_mass_recycle_job(in, massdelete::MassJobTools{disposer, nullptr, &index});
    }
    std::size_t in_trash() const {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(env.home_trash() / "files", ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
};

TEST(MassItems, AnItemWhoseRowsCannotAllGoIsRolledBackWholeAndKeepsItsFile) {
    Lib lib;
    lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    const int64_t a = lib.photo("2024/a.jpg", "ha");
    const int64_t stuck = lib.photo("2024/b.jpg", "hb");
    const int64_t c = lib.photo("2024/c.jpg", "hc");
    lib.exec(fmt::format("CREATE TRIGGER keep_b BEFORE DELETE ON photos WHEN old.id={} BEGIN SELECT RAISE(ABORT, "
                         "'held by a test'); END",
                         stuck));

    const auto out = lib.run(massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["photos_removed"], 2);
    EXPECT_EQ(out.progress["files_recycled"], 2);
    EXPECT_EQ(out.progress["error_count"], 2);
    EXPECT_EQ(out.progress["errors"],
              (Json{fmt::format("photo row {}: held by a test", stuck),
                    "1 photo(s) could not be removed; the import row was kept so you can retry"}));
    // Its artifacts, undo item and ledger event went back with it; its file never moved.
    EXPECT_EQ(lib.number("SELECT group_concat(id) FROM photos"), stuck);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={}", stuck)), 1);
    EXPECT_TRUE(fs::exists(lib.root / "2024/b.jpg"));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 2);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_events WHERE photo_id IN ({}, {})", a, c)), 2);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_events WHERE photo_id={}", stuck)), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM batches"), 1);
    EXPECT_EQ(lib.in_trash(), 2u);
}

TEST(MassItems, ABatchWhoseCommitFailsSendsNothingToTheTrash) {
    Lib lib;
    lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    lib.photo("2024/a.jpg", "ha");
    lib.photo("2024/b.jpg", "hb");
    // A row that points at no photo, written with the record of the files about to go, fails the
    // commit, not the statement.
    lib.exec("CREATE TABLE pins(photo_id INTEGER REFERENCES photos(id) DEFERRABLE INITIALLY DEFERRED)");
    lib.exec("CREATE TRIGGER pin_on_send AFTER INSERT ON intent_files BEGIN INSERT INTO pins VALUES (-1); END");

    const auto out = lib.run(massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Cancelled) << out.error;
    EXPECT_EQ(out.progress["halted"], true);
    EXPECT_TRUE(out.progress["halt_reason"].get<std::string>().starts_with(
        "Orrerium could not save a batch's changes to the catalog ("))
        << out.progress.dump();
    EXPECT_EQ(out.progress["files_recycled"], 0);
    EXPECT_EQ(out.progress["photos_removed"], 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photos"), 2);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM artifacts"), 2);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 0);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM photo_events"), 0);
    EXPECT_TRUE(fs::exists(lib.root / "2024/a.jpg"));
    EXPECT_TRUE(fs::exists(lib.root / "2024/b.jpg"));
    EXPECT_EQ(lib.in_trash(), 0u);
}

// A row that still points at a photo would fail the commit of its removal: the photo is refused
// before any of its files moves, with its rows as they were; the rest of the import goes.
TEST(MassItems, APhotoARowStillPointsAtStaysWholeAndTheRestGoes) {
    Lib lib;
    lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    const int64_t pinned = lib.photo("2024/a.jpg", "ha");
    lib.photo("2024/b.jpg", "hb");
    lib.exec("CREATE TABLE pins(photo_id INTEGER REFERENCES photos(id) DEFERRABLE INITIALLY DEFERRED)");
    lib.exec(fmt::format("INSERT INTO pins VALUES ({})", pinned));

    const auto out = lib.run(massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["photos_removed"], 1);
    EXPECT_EQ(out.progress["files_recycled"], 1);
    ASSERT_GE(out.progress["errors"].size(), 1u) << out.progress.dump();
    EXPECT_EQ(out.progress["errors"][0], fmt::format("photo row {}: another row of the catalog still names it", pinned));
    EXPECT_EQ(lib.number("SELECT group_concat(id) FROM photos"), pinned);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM artifacts WHERE photo_id={}", pinned)), 1);
    EXPECT_TRUE(fs::exists(lib.root / "2024/a.jpg"));
    EXPECT_FALSE(fs::exists(lib.root / "2024/b.jpg"));
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_events WHERE photo_id={}", pinned)), 0);
    EXPECT_EQ(lib.in_trash(), 1u);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
}

// A file no row names goes only as the very file the run looked at, held open from that look:
// another file of its length put at its name afterwards, its modification time set back, stays
// where it is, even on the inode number the first one had where the file system hands that out
// again (the files made on the way take the numbers before it).
TEST(MassItems, AnOrphanSwappedAfterTheLookStaysWhereItIs) {
    Lib lib;
    const fs::path folder = lib.root / ".orrerium/thumbs/ab";
    const fs::path orphan = folder / ("ab" + std::string(62, '0') + ".jpg");
    const std::string theirs = "another file there!";
    TrashEnv::write(orphan, "an orphan thumbnail");
    ASSERT_EQ(theirs.size(), fs::file_size(orphan));
    struct stat first{};
    ASSERT_EQ(::lstat(orphan.c_str(), &first), 0);
    testing_support::ConsistencyCheck consistency;
    consistency.checkpoint(lib.root, {});
    struct Unhook {
        ~Unhook() { recycle::observe_batches(nullptr); }
    } unhook;
    recycle::observe_batches([&](recycle::BatchStep step) {
        if (step != recycle::BatchStep::Committed) return;
        fs::remove(orphan);
        std::vector<fs::path> aside;
        bool same_inode = false;
        for (int i = 0; i < 4096 && !same_inode; ++i) {
            TrashEnv::write(orphan, theirs);
            struct stat now{};
            ASSERT_EQ(::lstat(orphan.c_str(), &now), 0);
            same_inode = now.st_ino == first.st_ino;
            if (!same_inode) {
                aside.push_back(folder / fmt::format("aside-{}", i));
                fs::rename(orphan, aside.back());
            }
        }
        for (const auto& p : aside) fs::remove(p);
        if (!same_inode) TrashEnv::write(orphan, theirs);
        const struct timespec times[2] = {first.st_atim, first.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, orphan.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    });
    // Its one item failed, so the job says nothing could be done.
    const auto out = lib.run(massdelete::RecycleOrphans{});
    EXPECT_NE(out.kind, jobs::JobOutcome::Kind::Done);
    EXPECT_EQ(TrashEnv::read(orphan), theirs);
    EXPECT_EQ(lib.in_trash(), 0u);
    consistency.finish(lib.root, {});
}

TEST(MassItems, AGroupIsResolvedOnlyWhenEveryMemberThatWasToGoWent) {
    undo_test::Library lib;
    lib.exec("INSERT INTO dup_groups(id, kind) VALUES (1, 'exact'), (2, 'exact'), (3, 'exact');"
             "INSERT INTO dup_members(id, group_id, photo_id) VALUES (10, 1, 1), (20, 2, 2), (21, 2, 3), (30, 3, 4), "
             "(31, 3, 5)");
    recycle::MassOutcome out;
    const auto resolve = [&](int64_t group, std::vector<int64_t> kept) {
        recycle::ResolvedItem item;
        item.target = recycle::GroupResolutionTarget{group, std::move(kept)};
        return recycle::remove_catalog_rows(lib.conn, item, out);
    };
    ASSERT_TRUE(resolve(1, {10}));
    EXPECT_NE(lib.text("SELECT COALESCE(resolved_at, '') FROM dup_groups WHERE id=1"), "");
    EXPECT_EQ(lib.number("SELECT kept FROM dup_members WHERE id=10"), 1);
    ASSERT_TRUE(resolve(2, {20}));
    ASSERT_TRUE(resolve(3, {}));
    EXPECT_EQ(out.errors, (std::vector<std::string>{"group 2 left open: 1 member(s) could not be recycled",
                                                    "group 3 left open: 2 member(s) could not be recycled"}));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL"), 2);

    // A group whose members cannot be counted is never taken for resolved.
    lib.exec("ALTER TABLE dup_members RENAME TO dup_members_away");
    ASSERT_TRUE(resolve(3, {}));
    EXPECT_TRUE(out.errors.back().starts_with("group 3 left open: its members could not be counted")) << out.errors.back();
    EXPECT_EQ(lib.number("SELECT resolved_at IS NULL FROM dup_groups WHERE id=3"), 1);
}

TEST(MassItems, HeldFilesAreJournalledWithTheirFileOnlyWhenThereIsOne) {
    undo_test::Library lib;
    lib.consistency.opt_out("undo items are journalled for review rows (one with a blank place) whose held files the "
                            "test never writes");
    lib.exec("INSERT INTO undo_journal(id, action, summary, started_at) VALUES (1, 'delete_folder', '', 0)");
    const auto held = [&](const std::string& rel, int linked) {
        lib.exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                             "folder_id, match_photo_id, likeness, taken_at, year, month, raw_linked) VALUES ('{}', 'h', "
                             "1, 7, 'a.jpg', '/card/a.jpg', 3, 1, 97, '2024-05-01 10:00:00', 2024, 5, {})",
                             rel, linked));
        recycle::ResolvedItem item;
        item.target = recycle::HeldReviewTarget{lib.conn.last_insert_rowid()};
        return item;
    };
    const fs::path staging = lib.root / ".orrerium/staging/recycle-1-2-3";
    recycle::journal_resolved_item(lib.conn, 1, held("/home/me/raw/a.cr2", 1), lib.root, staging);
    journal_resolved_item(lib.conn, 1, held("   ", 0), lib.root, std::nullopt);
    journal_resolved_item(lib.conn, 1, held(".orrerium/review/a.jpg", 0), lib.root, staging);
    journal_resolved_item(lib.conn, 1, held(".orrerium/review/b.jpg", 0), lib.root, std::nullopt);
    EXPECT_EQ(lib.text("SELECT group_concat(COALESCE(file_real_path, '-') || '|' || COALESCE(recycle_mode, '-') || '|' "
                       "|| COALESCE(quarantine_dir, '-') || '|' || COALESCE(quarantine_name, '-'), ';') FROM "
                       "(SELECT * FROM undo_items ORDER BY seq)"),
              fmt::format("-|-|-|-;-|-|-|-;{0}/.orrerium/review/a.jpg|quarantine|{1}|a.jpg;{0}/.orrerium/review/"
                          "b.jpg|direct|-|b.jpg",
                          lib.root.string(), staging.string()));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items WHERE row_json LIKE '%\"kind\":\"review_reinsert\"%'"), 4);

    // Orphan files and group members without an archived file record nothing.
    recycle::ResolvedItem orphan;
    orphan.target = recycle::OrphanFileTarget{};
    recycle::ResolvedItem member;
    member.target = recycle::GroupMemberDuplicateTarget{5, std::nullopt};
    journal_resolved_item(lib.conn, 1, orphan, lib.root, std::nullopt);
    recycle::journal_resolved_item(lib.conn, 1, member, lib.root, std::nullopt);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_items"), 4);
}

struct Collect {
    std::vector<recycle::ResolvedItem> items;
    std::atomic<bool> stop{false}, pause{false};
    std::function<void(uint64_t, uint64_t, core::Json)> progress = [](uint64_t, uint64_t, core::Json) {};
    recycle::ItemSink sink = [this](recycle::ResolvedItem item, recycle::MassOutcome&) -> Status {
        items.push_back(std::move(item));
        return {};
    };
    jobs::PrepareContext context() { return {stop, pause, progress}; }
};

TEST(MassItems, EmptyingTheArchiveKeepsEveryLastCopy) {
    Lib lib;
    const int64_t live = lib.photo("2024/live.jpg", "hl");
    lib.exec(fmt::format(
        "INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, raw_linked) VALUES "
        "(1, 'hl', 3, 'copy.jpg', '/card/copy.jpg', '/arch/copy.jpg', 0),"
        "(2, 'gone', 3, 'last.jpg', '/card/last.jpg', '/arch/last.jpg', 0),"
        "(3, '', 3, 'blank.jpg', '/card/blank.jpg', '/arch/blank.jpg', 0),"
        "(4, 'gone', 3, 'mine.cr2', '/home/me/mine.cr2', '/home/me/mine.cr2', 1)"));
    Collect c;
    recycle::MassOutcome out;
    ASSERT_TRUE(massdelete::resolve_selector(lib.conn, lib.root, massdelete::EmptyArchive{}, c.context(), out, c.sink));
    ASSERT_EQ(c.items.size(), 2u);
    EXPECT_EQ(std::get<recycle::ArchivedDuplicateTarget>(c.items[0].target).duplicate_id, 1);
    ASSERT_EQ(c.items[0].files.size(), 1u);
    EXPECT_EQ(c.items[0].files[0].path, fs::path("/arch/copy.jpg"));
    // The copy that stays is the live photo, proven before the archived copy goes.
    EXPECT_EQ(c.items[0].keep, kept_copy::KeptCopy::photo(live));
    EXPECT_EQ(std::get<recycle::ArchivedDuplicateTarget>(c.items[1].target).duplicate_id, 4);
    EXPECT_EQ(c.items[1].linked, 1u);
    EXPECT_TRUE(c.items[1].files.empty());
    EXPECT_EQ(out.archived_last_copies_kept, 2);
    EXPECT_EQ(out.error_count, 2);
    ASSERT_EQ(out.errors.size(), 2u);
    EXPECT_TRUE(out.errors[0].starts_with("\u201clast.jpg\u201d was KEPT: it is the only copy")) << out.errors[0];
    EXPECT_TRUE(out.errors[0].ends_with("(/arch/last.jpg)"));
}

TEST(MassItems, AnEmptiedArchiveRecyclesCopiesWithALiveOriginalOnly) {
    Lib lib;
    // The archived copy holds the bytes its live original was imported with.
    const std::string hl = content_hash("copy");
    lib.photo("2024/live.jpg", hl);
    const fs::path copy = lib.root / ".orrerium/duplicates/copy.jpg";
    const fs::path last = lib.root / ".orrerium/duplicates/last.jpg";
    TrashEnv::write(copy, "copy");
    TrashEnv::write(last, "last");
    lib.exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES "
                         "('{}', 4, 'copy.jpg', '/card/copy.jpg', '{}'), ('gone', 4, 'last.jpg', '/card/last.jpg', '{}')",
                         hl, copy.string(), last.string()));
    const auto out = lib.run(massdelete::EmptyArchive{});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["files_recycled"], 1);
    EXPECT_EQ(out.progress["archived_last_copies_kept"], 1);
    EXPECT_EQ(out.progress["error_count"], 1);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(last));
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates WHERE original_name='last.jpg'"), 1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM duplicates"), 1);
    EXPECT_EQ(lib.number(fmt::format("SELECT COUNT(*) FROM photo_events WHERE photo_id IS NULL AND hash='{}' AND "
                                     "from_path='{}' AND reason='archived duplicate recycled by ''empty_archive'' "
                                     "\u2014 sent to the Trash'",
                                     hl, copy.string())),
              1);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE summary='Emptied the duplicates archive \u2014 1 "
                         "copy sent to the Trash' AND state='restorable'"),
              1);
    EXPECT_EQ(lib.number("SELECT value FROM counters WHERE key='duplicates_ever_removed'"), 1);
}

// Each kind of file a run recycles is proven against its row first: other bytes of the same
// length at the recorded place are not the file the row means, and stay with their row, while
// the rest of the run goes on.
TEST(MassItems, AFileWhoseBytesWereReplacedAtItsRecordedPlaceStaysWithItsRow) {
    enum class Kind { Photo, Archived, Held };
    struct Case {
        const char* name;
        Kind kind;
        massdelete::MassSelector selector;
        std::string folder;     // where the case's files lie below the library
        bool shown_whole;       // the refusal names the file by its whole path
        std::string rows_left;  // counts the rows left after the run
    };
    const std::vector<Case> cases = {
        {"a photo's file", Kind::Photo, massdelete::DeleteImport{5}, "2024", false, "SELECT COUNT(*) FROM photos"},
        {"an archived duplicate", Kind::Archived, massdelete::EmptyArchive{}, ".orrerium/duplicates", true,
         "SELECT COUNT(*) FROM duplicates"},
        {"a held review file", Kind::Held, massdelete::DeleteFolder{3}, ".orrerium/review", false,
         "SELECT COUNT(*) FROM review_queue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lib lib;
        lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card');"
                 "INSERT INTO folders(id, path, norm_path) VALUES (3, '/card', '/card')");
        // A file of the case's kind, its row describing it; answers its bytes.
        const auto add = [&](const std::string& rel) {
            const fs::path place = lib.root / rel;
            const std::string bytes = "bytes of " + rel;
            switch (c.kind) {
            case Kind::Photo:
                lib.photo(rel, "h" + rel);
                break;
            case Kind::Archived:
                // The copy holds the bytes its live original was imported with.
                lib.photo("2024/live of " + fs::path(rel).filename().string(), content_hash(bytes));
                TrashEnv::write(place, bytes);
                lib.exec(fmt::format("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) "
                                     "VALUES ('{}', {}, 'copy.jpg', '/card/copy.jpg', '{}')",
                                     content_hash(bytes), bytes.size(), place.string()));
                break;
            case Kind::Held:
                TrashEnv::write(place, bytes);
                lib.exec(fmt::format("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, "
                                     "source_path, folder_id, match_photo_id, likeness, taken_at, year, month) VALUES "
                                     "('{}', '{}', 1, {}, 'held.jpg', '/card/held.jpg', 3, 1, 97, "
                                     "'2024-05-01 10:00:00', 2024, 5)",
                                     rel, content_hash(bytes), bytes.size()));
                break;
            }
            return bytes;
        };
        const std::string rel = c.folder + "/replaced.jpg";
        const fs::path place = lib.root / rel;
        const std::string bytes = add(rel);
        add(c.folder + "/fine.jpg");
        const std::string other(bytes.size(), 'X');
        TrashEnv::write(place, other);

        const auto out = lib.run(c.selector);
        EXPECT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["files_recycled"], 1);
        const Json errors = out.progress.value("errors", Json::array());
        EXPECT_EQ(errors.empty() ? Json("") : errors[0],
                  "Orrerium did not send to the Trash " + (c.shown_whole ? place.string() : rel) +
                      ": the file there is not this photo: its content is not what the catalog records. Nothing "
                      "was changed.");
        EXPECT_EQ(testing_support::read_bytes(place), other);
        EXPECT_FALSE(fs::exists(lib.root / c.folder / "fine.jpg"));
        EXPECT_EQ(lib.in_trash(), 1u);
        EXPECT_EQ(lib.number(c.rows_left), 1);
        // With its own bytes back the library is whole again.
        TrashEnv::write(place, bytes);
        settings::Settings s;
        s.library_root = lib.root.string();
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root, s));
    }
}

TEST(MassItems, AFolderWithoutPhotosStillYieldsItsHeldFilesAndMemeFilesInsideTheLibraryStay) {
    Lib lib;
    lib.exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, folder_id, "
             "match_photo_id, likeness, taken_at, year, month, raw_linked) VALUES "
             "(' .orrerium/review/a.jpg ', 'h', 1, 7, 'a.jpg', '/c/a.jpg', 3, 1, 97, '2024-05-01', 2024, 5, 0),"
             "('  ', 'h', 1, 7, 'b.jpg', '/c/b.jpg', 3, 1, 97, '2024-05-01', 2024, 5, 0),"
             "('/home/me/c.cr2', 'h', 1, 7, 'c.cr2', '/c/c.cr2', 3, 1, 97, '2024-05-01', 2024, 5, 1),"
             "('x.jpg', 'h', 1, 7, 'x.jpg', '/o/x.jpg', 4, 1, 97, '2024-05-01', 2024, 5, 0)");
    Collect c;
    recycle::MassOutcome out;
    ASSERT_TRUE(massdelete::resolve_selector(lib.conn, lib.root, massdelete::DeleteFolder{3}, c.context(), out, c.sink));
    ASSERT_EQ(c.items.size(), 3u);
    ASSERT_EQ(c.items[0].files.size(), 1u);
    EXPECT_EQ(c.items[0].files[0].path, lib.root / ".orrerium/review/a.jpg");
    EXPECT_EQ(c.items[0].files[0].bytes, 7u);
    EXPECT_TRUE(c.items[1].files.empty());
    EXPECT_EQ(c.items[1].linked, 0u);
    EXPECT_TRUE(c.items[2].files.empty());
    EXPECT_EQ(c.items[2].linked, 1u);

    lib.exec(fmt::format("INSERT INTO meme_candidates(id, job_id, path, bytes, score) VALUES (1, 1, '{0}', 5, 90), "
                         "(2, 1, '{0}/a.png', 5, 90), (3, 1, '{0}2/a.png', 6, 90)",
                         lib.root.string()));
    Collect m;
    ASSERT_TRUE(massdelete::resolve_selector(lib.conn, lib.root, massdelete::RecycleMemeFiles{{2, 99, 3, 1}}, m.context(), out, m.sink));
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(std::get<recycle::MemeCandidateTarget>(m.items[0].target).candidate_id, 3);
    EXPECT_EQ(m.items[0].files[0].path, fs::path(lib.root.string() + "2/a.png"));
}

// A derived copy goes only as the copy a row records, proven by that row (its length and
// recorded hash); one whose content a row still uses stays for it, and a file at a cache's name
// that no row records is not taken for the program's.
TEST(MassItems, TheTidyTakesDerivedCopiesNoRowUsesAndLeavesTheRest) {
    Lib lib;
    lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    const std::string h1(64, '1'), h2(64, '2');
    const int64_t a = lib.photo("2024/a.jpg", h1);
    const int64_t b = lib.photo("2024/b.jpg", h2);
    const auto record = [&](int64_t id, const fs::path& file, const char* tier) {
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, '{}', "
                             "'{}', 7, '{}')",
                             id, tier, file.lexically_relative(lib.root).string(), content_hash("derived")));
    };
    const std::pair<const char*, const char*> caches[] = {{"thumbs", "thumb"}, {"derived/daily", "daily"}, {"derived/hq", "hq"}};
    for (const auto& [cache, tier] : caches) {
        TrashEnv::write(derived_file_path(lib.root, h1, cache), "derived");
        TrashEnv::write(derived_file_path(lib.root, h2, cache), "derived");
        record(b, derived_file_path(lib.root, h2, cache), tier);
        // The first photo's hq copy has no row: nothing proves it is the program's.
        if (std::string_view(cache) != "derived/hq") record(a, derived_file_path(lib.root, h1, cache), tier);
    }
    // A file held for review still has the second photo's bytes.
    lib.exec("INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, folder_id, "
             "match_photo_id, likeness, taken_at, year, month) VALUES ('r.jpg', '" +
             h2 + "', 1, 7, 'r.jpg', '/c/r.jpg', 3, 1, 97, '2024-05-01', 2024, 5)");

    const auto out = lib.run(massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["files_recycled"], 4) << out.progress.dump();  // two library copies, two derived copies
    // The recorded sizes of the two library copies and of the first photo's two recorded copies,
    // which went with it as its own files.
    EXPECT_EQ(out.progress["bytes_freed"], 2 * std::string("bytes of 2024/a.jpg").size() + 2 * 7);
    for (const auto& [cache, tier] : caches) {
        EXPECT_EQ(fs::exists(derived_file_path(lib.root, h1, cache)), std::string_view(cache) == "derived/hq") << cache;
        EXPECT_TRUE(fs::exists(derived_file_path(lib.root, h2, cache))) << cache;
    }
    EXPECT_EQ(lib.in_trash(), 4u);
}

// A derived copy named by content no row uses any more goes only once proven by the row a
// removed photo kept for it (its length and recorded hash). Another file at its name, or a
// link, stays, and the run says so.
TEST(MassItems, TheTidyProvesEachDerivedCopyBeforeItGoes) {
    Lib lib;
    lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    const std::string h(64, '3');
    const int64_t a = lib.photo("2024/c.jpg", h);
    const int64_t b = lib.photo("2024/d.jpg", h);
    const fs::path thumb = derived_file_path(lib.root, h, "thumbs");
    const fs::path daily = derived_file_path(lib.root, h, "derived/daily");
    const fs::path hq = derived_file_path(lib.root, h, "derived/hq");
    for (const int64_t id : {a, b})
        for (const auto& [file, tier] : {std::pair{thumb, "thumb"}, std::pair{daily, "daily"}, std::pair{hq, "hq"}})
            lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, '{}', "
                                 "'{}', 7, '{}')",
                                 id, tier, file.lexically_relative(lib.root).string(), content_hash("derived")));
    TrashEnv::write(thumb, "STRANGE");  // the recorded length, other bytes
    const fs::path outside = lib.env.first() / "outside.jpg";
    TrashEnv::write(outside, "the user's picture");
    fs::create_directories(daily.parent_path());
    fs::create_symlink(outside, daily);
    TrashEnv::write(hq, "derived");

    const auto out = lib.run(massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["photos_removed"], 2) << out.progress.dump();
    EXPECT_EQ(out.progress["files_recycled"], 3) << out.progress.dump();  // two library copies, the hq copy
    EXPECT_EQ(out.progress["error_count"], 2) << out.progress.dump();
    EXPECT_EQ(TrashEnv::read(thumb), "STRANGE");
    EXPECT_TRUE(fs::is_symlink(daily));
    EXPECT_EQ(TrashEnv::read(outside), "the user's picture");
    EXPECT_FALSE(fs::exists(hq));
    EXPECT_EQ(lib.in_trash(), 3u);
}

// The real Trash, with another file put at one name (of the same length, or a link to the
// user's picture) once the Trash call that takes it has begun, after the run proved the file.
class SwapAtTheCall final : public recycle::Disposer {
  public:
    SwapAtTheCall(fs::path at, std::optional<fs::path> link_to) : at_(std::move(at)), link_to_(std::move(link_to)) {}
    Status dispose_stamped(const std::vector<fs::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps) const override {
        swap_once(paths);
        return real_.dispose_stamped(paths, stamps);
    }
    Status dispose_traced(const std::vector<fs::path>& paths,
                          const std::vector<std::optional<platform::FileStamp>>& stamps,
                          std::vector<platform::TrashSlot>& placed) const override {
        swap_once(paths);
        return real_.dispose_traced(paths, stamps, placed);
    }

  private:
    void swap_once(const std::vector<fs::path>& paths) const {
        if (swapped_ || std::find(paths.begin(), paths.end(), at_) == paths.end()) return;
        swapped_ = true;
        fs::remove(at_);
        if (link_to_) fs::create_symlink(*link_to_, at_);
        else TrashEnv::write(at_, "STRANGE");
    }
    fs::path at_;
    std::optional<fs::path> link_to_;
    mutable bool swapped_ = false;
    recycle::RecycleBinDisposer real_;
};

// A derived copy two leaving photos share, proven, with another file put at its name as its Trash
// call begins: the file there is not the one proven, so it stays out of the Trash and the run
// says so; the photo it went with stays with all its files and rows (its thumbnail too), while
// the other photo goes.
TEST(MassItems, ADerivedCopySwappedAfterItsProofStaysOutOfTheTrash) {
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& k : {Case{"another file of its length", false}, Case{"a link", true}}) {
        SCOPED_TRACE(k.name);
        Lib lib;
        lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
        const std::string h(64, '5');
        const int64_t a = lib.photo("2024/g.jpg", h);
        const int64_t b = lib.photo("2024/h.jpg", h);
        const fs::path thumb = derived_file_path(lib.root, h, "thumbs");
        const fs::path hq = derived_file_path(lib.root, h, "derived/hq");
        for (const int64_t id : {a, b})
            for (const auto& [file, tier] : {std::pair{thumb, "thumb"}, std::pair{hq, "hq"}})
                lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, "
                                     "'{}', '{}', 7, '{}')",
                                     id, tier, file.lexically_relative(lib.root).string(), content_hash("derived")));
        TrashEnv::write(thumb, "derived");
        TrashEnv::write(hq, "derived");
        const fs::path outside = lib.env.first() / "outside.jpg";
        TrashEnv::write(outside, "the user's picture");
        SwapAtTheCall disposer(hq, k.link ? std::optional<fs::path>(outside) : std::nullopt);

        const auto out = lib.run(massdelete::DeleteImport{5}, &disposer);
        ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
        EXPECT_EQ(out.progress["photos_removed"], 1) << out.progress.dump();
        EXPECT_EQ(out.progress["files_recycled"], 1) << out.progress.dump();  // the other photo's library copy
        EXPECT_EQ(out.progress["errors"],
                  (Json{fmt::format("could not recycle {}: did not send {} to the Trash: another file stands there now "
                                    "than the one Orrerium proved, so it was left as it is \u2014 it stays in your "
                                    "library with its catalog entry",
                                    (lib.root / "2024/g.jpg").string(), hq.string()),
                        "1 photo(s) could not be removed; the import row was kept so you can retry"}))
            << out.progress.dump();
        EXPECT_EQ(fs::is_symlink(hq), k.link);
        EXPECT_EQ(TrashEnv::read(hq), k.link ? "the user's picture" : "STRANGE");
        EXPECT_EQ(TrashEnv::read(outside), "the user's picture");
        EXPECT_EQ(TrashEnv::read(thumb), "derived");
        EXPECT_EQ(TrashEnv::read(lib.root / "2024/g.jpg"), "bytes of 2024/g.jpg");
        EXPECT_EQ(lib.in_trash(), 1u);
        // The test's own stand-in gives way to the copy; what the run left is then the library as
        // its rows say.
        fs::remove(hq);
        TrashEnv::write(hq, "derived");
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

// The Trash's room looked at for the batch, with another file put at one name (of the same
// length, or a link to the user's picture) as it is looked at: after the run proved the file
// and before it moves.
class SwapAtTheLook final : public trashroom::BinProbe {
  public:
    SwapAtTheLook(fs::path at, std::optional<fs::path> link_to) : at_(std::move(at)), link_to_(std::move(link_to)) {}
    std::optional<std::string> volume_of_path(const fs::path& path) const override {
        if (!swapped_ && path == at_) {
            swapped_ = true;
            fs::remove(at_);
            if (link_to_) fs::create_symlink(*link_to_, at_);
            else TrashEnv::write(at_, "STRANGE");
        }
        return real_.volume_of_path(path);
    }
    Result<fs::path> trash_folder(const std::string& root) const override { return real_.trash_folder(root); }
    Result<trashroom::BinUsage> query_bin_usage(const fs::path& trash) const override {
        return real_.query_bin_usage(trash);
    }
    Result<uint64_t> volume_size(const std::string& root) const override { return real_.volume_size(root); }

  private:
    fs::path at_;
    std::optional<fs::path> link_to_;
    mutable bool swapped_ = false;
    trashroom::SystemBinProbe real_ = trashroom::system_probe();
};

// A run that stages its files (one of over 2,000) parks the derived copies no row uses any more
// in its staging folder: each only as the file proven. One that another file took the name of
// after the proof stays where it is, out of the staging folder and so out of the Trash, and the
// run says so; the other copy goes with the folder.
TEST(MassItems, AStagedRunParksADerivedCopyOnlyAsTheFileProven) {
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& k : {Case{"another file of its length", false}, Case{"a link", true}}) {
        SCOPED_TRACE(k.name);
        Lib lib;
        const std::string h(64, '6');
        const fs::path thumb = derived_file_path(lib.root, h, "thumbs");
        const fs::path hq = derived_file_path(lib.root, h, "derived/hq");
        TrashEnv::write(thumb, "derived");
        TrashEnv::write(hq, "derived");
        const fs::path outside = lib.env.first() / "outside.jpg";
        TrashEnv::write(outside, "the user's picture");

        const std::atomic<bool> never{false};
        const recycle::RecycleBinDisposer disposer;
        const SwapAtTheLook probe(hq, k.link ? std::optional<fs::path>(outside) : std::nullopt);
        recycle::MassRun run{.conn = lib.conn,
                             .root = lib.root,
                             .action_code = std::nullopt,
                             .action_name = "delete_folder",
                             .disposer = disposer,
                             .probe = probe,
                             .stop = never,
                             .pause = never};
        // What the removal of the copies' photo left for the tidy: their content, their rows.
        run.freed_hashes = {h};
        for (const auto& [file, tier] : {std::pair{thumb, "thumb"}, std::pair{hq, "hq"}})
            run.freed_copies.push_back({1, tier, file.lexically_relative(lib.root).string(), 7, content_hash("derived")});
        recycle::open_recycle_staging(run);
        ASSERT_TRUE(run.staging);
        recycle::tidy_after_recycle(run);

        EXPECT_EQ(run.outcome.files_recycled, 1);
        ASSERT_EQ(run.outcome.errors.size(), 1u);
        EXPECT_NE(run.outcome.errors[0].find(hq.lexically_relative(lib.root).string()), std::string::npos)
            << run.outcome.errors[0];
        EXPECT_EQ(fs::is_symlink(hq), k.link);
        EXPECT_EQ(TrashEnv::read(hq), k.link ? "the user's picture" : "STRANGE");
        EXPECT_EQ(TrashEnv::read(outside), "the user's picture");
        EXPECT_FALSE(fs::exists(thumb));
        EXPECT_FALSE(fs::exists(*run.staging));
        // The staging folder went whole, with the thumbnail alone in it.
        ASSERT_EQ(lib.in_trash(), 1u);
        std::size_t parked = 0;
        for (const auto& e : fs::recursive_directory_iterator(lib.env.home_trash() / "files")) {
            if (!e.is_regular_file()) continue;
            ++parked;
            EXPECT_EQ(TrashEnv::read(e.path()), "derived") << e.path();
        }
        EXPECT_EQ(parked, 1u);
        // The test's own stand-in goes; what the run left is then the library as its rows say.
        fs::remove(hq);
        EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
    }
}

// A thumbnail that took a name of its own because another program's file stood at the cache's
// name goes by its row; the file at the cache's name, which no row records, stays as it was.
TEST(MassItems, TheTidyTakesTheCopyAtTheNameItsRowGivesNeverTheFileAtTheCachesName) {
    Lib lib;
    lib.exec("INSERT INTO batches(id, sources) VALUES (5, '/card')");
    const std::string h(64, '4');
    const int64_t a = lib.photo("2024/e.jpg", h);
    const int64_t b = lib.photo("2024/f.jpg", h);
    const fs::path planted = derived_file_path(lib.root, h, "thumbs");
    const fs::path own = planted.parent_path() / (h + ".0a1b2c3d4e5f.jpg");
    TrashEnv::write(planted, "another program's file");
    TrashEnv::write(own, "derived");
    for (const int64_t id : {a, b})
        lib.exec(fmt::format("INSERT INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES ({}, 'thumb', "
                             "'{}', 7, '{}')",
                             id, own.lexically_relative(lib.root).string(), content_hash("derived")));

    const auto out = lib.run(massdelete::DeleteImport{5});
    ASSERT_EQ(out.kind, jobs::JobOutcome::Kind::Done) << out.error;
    EXPECT_EQ(out.progress["files_recycled"], 3) << out.progress.dump();  // two library copies and the thumbnail
    EXPECT_EQ(out.progress["error_count"], 0) << out.progress.dump();
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(TrashEnv::read(planted), "another program's file");
    EXPECT_EQ(lib.in_trash(), 3u);
    // The other program takes its file back; what the run left is then the library as its rows say.
    fs::remove(planted);
    EXPECT_TRUE(testing_support::library_is_consistent(lib.root));
}

}  // namespace
