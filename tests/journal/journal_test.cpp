// Opening, reusing, retiring and closing undo entries, and the items the writers record.
#include <gtest/gtest.h>

#include "jobs/store.h"
#include "journal/journal.h"
#include "support/undo_fixture.h"

namespace journal_journal_test {

using undo_test::Library;

TEST(UndoEntries, OpeningRetiresOlderEntriesOnlyOnceTheNewOneExists) {
    Library lib;
    const int64_t older = lib.add_entry("restorable");
    const int64_t gone = lib.add_entry("restored");

    // An action the catalog does not know is refused: the user keeps the undo they had.
    EXPECT_FALSE(journal::open_journal_entry(lib.conn, "shred_everything", std::nullopt));
    EXPECT_EQ(lib.state_of(older), "restorable");

    auto entry = journal::open_journal_entry(lib.conn, "delete_photo", std::nullopt);
    ASSERT_TRUE(entry);
    EXPECT_EQ(lib.state_of(*entry), "open");
    EXPECT_EQ(lib.state_of(older), "superseded");
    EXPECT_EQ(lib.state_of(gone), "restored");
    EXPECT_EQ(lib.text("SELECT action||'|'||summary||'|'||COALESCE(source_job_id,'none')||'|'||COALESCE(plan_id,'none')"
                       "||'|'||typeof(started_at)||'|'||COALESCE(finished_at,'null') FROM undo_journal WHERE id=" +
                       std::to_string(*entry)),
              "delete_photo||none|none|integer|null");
    EXPECT_GT(lib.number("SELECT started_at FROM undo_journal WHERE id=" + std::to_string(*entry)), 1700000000);

    // Opened inside the caller's transaction, the entry goes away with it.
    lib.exec("BEGIN IMMEDIATE");
    auto inner = journal::open_journal_entry(lib.conn, "resolve_group", std::nullopt);
    ASSERT_TRUE(inner);
    lib.exec("ROLLBACK");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE action='resolve_group'"), 0);
    EXPECT_EQ(lib.state_of(*entry), "open");
}

TEST(UndoEntries, ARunningJobReusesItsOpenEntryForTheSamePlan) {
    Library lib;
    const int64_t job = lib.add_job("running");
    auto first = journal::open_journal_entry(lib.conn, "delete_folder", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(lib.number("SELECT source_job_id FROM undo_journal WHERE id=" + std::to_string(*first)), job);
    // The action is not compared: the job's open entry is the one it writes into.
    EXPECT_EQ(journal::open_journal_entry(lib.conn, "apply_keep", std::nullopt), first);
    // A plan is another entry, and it retires the job's entry without a plan.
    auto planned = journal::open_journal_entry(lib.conn, "recycle_all_duplicates", 7);
    ASSERT_TRUE(planned);
    EXPECT_NE(*planned, *first);
    EXPECT_EQ(lib.state_of(*first), "superseded");
    // Closed (as a pause closes it), the job's entry is opened again for the same action and
    // plan: the resumed run adds to the undo of what the job did before.
    ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, *planned, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    journal::close_journal_entry(lib.conn, *planned, "done");
    EXPECT_EQ(journal::open_journal_entry(lib.conn, "recycle_all_duplicates", 7), planned);
    EXPECT_EQ(lib.text("SELECT state||'|'||COALESCE(finished_at,'null') FROM undo_journal WHERE id=" +
                       std::to_string(*planned)),
              "open|null");
    // Another action is another entry, and the same plan's stays on offer.
    journal::close_journal_entry(lib.conn, *planned, "done");
    auto other = journal::open_journal_entry(lib.conn, "keep_only_best", 7);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *planned);
    EXPECT_EQ(lib.state_of(*planned), "restorable");
    // Once another entry has retired it, or the user has undone it, a closed entry is never
    // opened again.
    lib.exec("UPDATE undo_journal SET state='restored' WHERE id=" + std::to_string(*other));
    lib.exec("UPDATE undo_journal SET state='superseded' WHERE id=" + std::to_string(*planned));
    auto fresh = journal::open_journal_entry(lib.conn, "keep_only_best", 7);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *other);
    EXPECT_NE(*fresh, *planned);
}

// An attempt that ends up changing nothing takes back only what it added to the entry it wrote
// into. A job's entry reused by its resumed run (closed as a pause closed it, or still open)
// keeps what the earlier runs recorded, offered as it was; a new entry goes whole, and the undo
// it retired is offered again.
TEST(UndoEntries, WithdrawingAnAttemptTakesBackOnlyWhatItAddedToTheEntry) {
    Library lib;
    lib.add_job("running");
    const auto item = [&](int64_t entry) {
        ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, entry, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    };
    const auto items = [&](int64_t entry) {
        return lib.number("SELECT COUNT(*) FROM undo_items WHERE journal_id=" + std::to_string(entry));
    };
    const auto described = [&](int64_t entry) {
        return lib.text("SELECT state||'|'||summary||'|'||COALESCE(finished_at,'null') FROM undo_journal WHERE id=" +
                        std::to_string(entry));
    };

    struct Case {
        const char* name;
        bool closed;  // the earlier run closed the entry (a pause), or left it open
    };
    for (const Case& k : {Case{"reopened after a pause closed it", true}, Case{"still open", false}}) {
        SCOPED_TRACE(k.name);
        auto entry = journal::open_journal_entry(lib.conn, "recycle_all_duplicates", 7);
        ASSERT_TRUE(entry);
        item(*entry);
        item(*entry);
        if (k.closed) journal::close_journal_entry(lib.conn, *entry, "the first run");
        const std::string before = described(*entry);

        const journal::OfferedEntries older = journal::offered_entries(lib.conn);
        const auto attempt = journal::open_journal_entry(lib.conn, "recycle_all_duplicates", 7);
        ASSERT_EQ(attempt, entry);
        item(*attempt);
        journal::withdraw_entry(lib.conn, *attempt, older);
        EXPECT_EQ(items(*entry), 2);
        EXPECT_EQ(described(*entry), before);
        // Once a later entry retired it, the next case starts from nothing of it.
        lib.exec("UPDATE undo_journal SET state='superseded' WHERE id=" + std::to_string(*entry));
    }

    // A new entry the attempt made goes whole, and the entry it retired is on offer again.
    lib.exec("UPDATE jobs SET state='done'");
    auto kept = journal::open_journal_entry(lib.conn, "delete_photo", std::nullopt);
    ASSERT_TRUE(kept);
    item(*kept);
    journal::close_journal_entry(lib.conn, *kept, "kept");
    const journal::OfferedEntries older = journal::offered_entries(lib.conn);
    const auto fresh = journal::open_journal_entry(lib.conn, "delete_photo", std::nullopt);
    ASSERT_TRUE(fresh);
    ASSERT_NE(*fresh, *kept);
    EXPECT_EQ(lib.state_of(*kept), "superseded");
    item(*fresh);
    journal::withdraw_entry(lib.conn, *fresh, older);
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE id=" + std::to_string(*fresh)), 0);
    EXPECT_EQ(items(*fresh), 0);
    EXPECT_EQ(lib.state_of(*kept), "restorable");
    EXPECT_EQ(items(*kept), 1);
}

TEST(UndoEntries, APlanRetiresOnlyOtherPlansAndEntriesWithoutOne) {
    Library lib;
    const int64_t seven = lib.add_entry("restorable", 7);
    const int64_t eight = lib.add_entry("restorable", 8);
    const int64_t none = lib.add_entry("open");
    auto entry = journal::open_journal_entry(lib.conn, "recycle_all_duplicates", 7);
    ASSERT_TRUE(entry);
    EXPECT_EQ(lib.state_of(seven), "restorable");
    EXPECT_EQ(lib.state_of(eight), "superseded");
    EXPECT_EQ(lib.state_of(none), "superseded");
    EXPECT_EQ(lib.number("SELECT plan_id FROM undo_journal WHERE id=" + std::to_string(*entry)), 7);
}

TEST(UndoEntries, ClosingKeepsEntriesWithItemsAndRemovesEmptyOnes) {
    Library lib;
    auto with_items = journal::open_journal_entry(lib.conn, "delete_folder", std::nullopt);
    ASSERT_TRUE(with_items);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, *with_items, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    EXPECT_EQ(lib.text("SELECT group_concat(seq, ',') FROM (SELECT seq FROM undo_items WHERE journal_id=" +
                       std::to_string(*with_items) + " ORDER BY id)"),
              "0,1,2");
    // Superseded while its action still ran: the close takes it back by id.
    lib.exec("UPDATE undo_journal SET state='superseded'");
    journal::close_journal_entry(lib.conn, *with_items, "Recycled 3 files");
    EXPECT_EQ(lib.text("SELECT state||'|'||summary||'|'||(finished_at > 1700000000) FROM undo_journal WHERE id=" +
                       std::to_string(*with_items)),
              "restorable|Recycled 3 files|1");

    // An action that removed nothing leaves nothing undoable, and what it retired stays retired.
    auto empty = journal::open_journal_entry(lib.conn, "delete_folder", std::nullopt);
    ASSERT_TRUE(empty);
    journal::close_journal_entry(lib.conn, *empty, "nothing");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE id=" + std::to_string(*empty)), 0);
    EXPECT_EQ(lib.state_of(*with_items), "superseded");
}

TEST(UndoEntries, ACancelledPausedJobClosesEveryOpenEntryOfIt) {
    Library lib;
    const int64_t job = lib.add_job("paused");
    const int64_t a = lib.add_entry("open", std::nullopt, job);
    const int64_t b = lib.add_entry("open", 3, job);
    const int64_t other = lib.add_entry("open", std::nullopt, job + 100);
    ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, a, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    const auto cancelled = jobs::cancel_paused_jobs(lib.conn);
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(lib.text("SELECT state||'|'||summary FROM undo_journal WHERE id=" + std::to_string(a)),
              "restorable|stopped partway through");
    EXPECT_EQ(lib.number("SELECT COUNT(*) FROM undo_journal WHERE id=" + std::to_string(b)), 0);
    EXPECT_EQ(lib.state_of(other), "open");
}

TEST(UndoEntries, PlanJournalReopensTheEntryItKeepsAddingTo) {
    Library lib;
    const int64_t job = lib.add_job("running", "dup_plan");
    const int64_t plan_entry = lib.add_entry("restorable", 7, std::nullopt, "recycle_all_duplicates");
    lib.exec("UPDATE undo_journal SET finished_at=5");
    EXPECT_EQ(journal::open_plan_journal(lib.conn, "recycle_all_duplicates", 7), plan_entry);
    EXPECT_EQ(lib.text("SELECT state||'|'||COALESCE(finished_at,'null')||'|'||source_job_id FROM undo_journal WHERE "
                       "id=" +
                       std::to_string(plan_entry)),
              "open|null|" + std::to_string(job));
    // No entry of that plan: a new one.
    auto other = journal::open_plan_journal(lib.conn, "recycle_all_duplicates", 9);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, plan_entry);
    EXPECT_EQ(lib.state_of(plan_entry), "superseded");
}

TEST(UndoEntries, AnImportThatAutoRecyclesKeepsOneEntryForTheWholeRun) {
    Library lib;
    const int64_t earlier_job = lib.add_job("done", "import_plan");
    const int64_t earlier = lib.add_entry("restorable", std::nullopt, earlier_job, "auto_recycle_import");
    const int64_t import_job = lib.add_job("running", "import_plan");

    auto first = journal::open_plan_journal(lib.conn, "auto_recycle_import", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_NE(*first, earlier);  // an earlier import's entry is not added to
    EXPECT_EQ(lib.state_of(earlier), "superseded");
    EXPECT_EQ(lib.number("SELECT source_job_id FROM undo_journal WHERE id=" + std::to_string(*first)), import_job);
    ASSERT_TRUE(journal::RowSnapshot::serialize(lib.conn, *first, journal::RowSnapshot{journal::RowSnapshot::PlainFile{}}));
    journal::close_journal_entry(lib.conn, *first, "Auto-recycled 1 photo to the Trash during this import");

    auto second = journal::open_plan_journal(lib.conn, "auto_recycle_import", std::nullopt);
    EXPECT_EQ(second, first);
    EXPECT_EQ(lib.state_of(*first), "open");

    // Outside any job, an entry without a job is the one reused.
    lib.exec("UPDATE jobs SET state='done'");
    const int64_t jobless = lib.add_entry("restorable", std::nullopt, std::nullopt, "auto_recycle_import");
    EXPECT_EQ(journal::open_plan_journal(lib.conn, "auto_recycle_import", std::nullopt), jobless);
}

TEST(UndoEntries, AnActTakingAFileFromWhereAStoppedUndoSaysItStandsRetiresThatUndo) {
    using S = journal::RowSnapshot;
    Library lib;
    lib.consistency.opt_out("the entries' items stand for files the test never writes");
    // Two undos stopped partway: the first has yet to bring back the photo it moved to
    // Unsure/a.jpg (b.jpg is back already), the second an archived copy moved within the archive.
    const auto stopped_with = [&](std::vector<std::pair<S, bool>> items) {
        const int64_t entry = lib.add_entry("partially_restored");
        for (const auto& [item, restored] : items) {
            EXPECT_TRUE(S::serialize(lib.conn, entry, item));
            if (restored)
                lib.exec("UPDATE undo_items SET restored=1 WHERE id=(SELECT MAX(id) FROM undo_items)");
        }
        return entry;
    };
    const int64_t moved = stopped_with({{S{S::FileRelocated{1, "2024/05/a.jpg", "Unsure/a.jpg", 10}}, false},
                                        {S{S::FileRelocated{2, "2024/05/b.jpg", "Unsure/b.jpg", 10}}, true}});
    const int64_t archived =
        stopped_with({{S{S::ArchiveFileRelocated{3, 4, "/archive/x/c.jpg", "/archive/y/c.jpg", 10}}, false}});

    journal::PhotoSnapshot sent;
    sent.rel_path = "Unsure/b.jpg";
    journal::DuplicateSnapshot elsewhere;
    elsewhere.archive_path = "/archive/x/c.jpg";
    struct Case {
        const char* what;
        S act;
        std::string moved_state, archived_state;
    };
    const Case cases[] = {
        // Where the undo has already put its file back, or where its file was before: nothing
        // the undo still offers stood there.
        {"a photo sent from a place the undo has put back", S{sent}, "partially_restored", "partially_restored"},
        {"a photo moved from where it stood before the undone act",
         S{S::FileRelocated{1, "2024/05/a.jpg", "2025/a.jpg", 10}}, "partially_restored", "partially_restored"},
        {"an archived copy taken from where the undone move took it from", S{elsewhere}, "partially_restored",
         "partially_restored"},
        // Where an item still says its file stands: that undo alone is retired.
        {"a photo moved from where the undo says it stands", S{S::FileRelocated{1, "Unsure/a.jpg", "2025/a.jpg", 10}},
         "superseded", "partially_restored"},
        {"an archived copy moved from where the undo says it stands",
         S{S::ArchiveFileRelocated{3, 5, "/archive/y/c.jpg", "/archive/z/c.jpg", 10}}, "superseded", "superseded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entry = journal::open_journal_entry(lib.conn, "library_restructure", std::nullopt);
        ASSERT_TRUE(entry);
        ASSERT_TRUE(S::serialize(lib.conn, *entry, c.act));
        EXPECT_EQ(lib.state_of(moved), c.moved_state);
        EXPECT_EQ(lib.state_of(archived), c.archived_state);
    }
}

TEST(UndoItems, PhotoItemsCarryTheirFileColumns) {
    Library lib;
    lib.consistency.opt_out("journal items are written for rows that stand for files the test never writes");
    const auto entry = *journal::open_journal_entry(lib.conn, "delete_photo", std::nullopt);
    const int64_t plain = lib.add_photo("2024/05/IMG_0001.JPG", "aa", 123456);
    const int64_t raw = lib.add_photo("2024/05/IMG_0002.CR3", "bb", 50, 1, "/home/me/raw/IMG_0002.CR3");
    const int64_t bare = lib.add_photo("2024/05/IMG_0003.JPG", "cc", 9);
    lib.exec("DELETE FROM artifacts WHERE photo_id=" + std::to_string(bare));

    ASSERT_TRUE(journal::journal_photo(lib.conn, entry, plain, lib.root));
    ASSERT_TRUE(journal::journal_photo(lib.conn, entry, raw, lib.root));
    ASSERT_TRUE(journal::journal_photo(lib.conn, entry, bare, lib.root, lib.root / ".orrerium/staging/recycle-1"));
    EXPECT_FALSE(journal::journal_photo(lib.conn, entry, 9999, lib.root));

    auto cols = [&](int64_t seq) {
        return lib.text(
            "SELECT COALESCE(file_real_path,'null')||'|'||COALESCE(file_bytes,'null')||'|'||COALESCE(recycle_mode,'null')"
            "||'|'||COALESCE(quarantine_dir,'null')||'|'||COALESCE(quarantine_name,'null') FROM undo_items WHERE seq=" +
            std::to_string(seq));
    };
    EXPECT_EQ(cols(0), (lib.root / "2024/05/IMG_0001.JPG").string() + "|123456|direct|null|IMG_0001.JPG");
    EXPECT_EQ(cols(1), "null|null|null|null|null");
    EXPECT_EQ(cols(2), (lib.root / "2024/05/IMG_0003.JPG").string() + "|null|quarantine|" +
                           (lib.root / ".orrerium/staging/recycle-1").string() + "|IMG_0003.JPG");

    auto row = journal::read_row_json(lib.text("SELECT row_json FROM undo_items WHERE seq=0"));
    ASSERT_TRUE(row) << row.error();
    const auto& photo = std::get<journal::PhotoSnapshot>(row->value);
    EXPECT_EQ(photo.hash, "aa");
    EXPECT_EQ(photo.phash, 77);
    EXPECT_EQ(photo.artifacts, (std::vector<journal::ArtifactSnapshot>{{"original_copy", "2024/05/IMG_0001.JPG", 123456}}));
}

TEST(UndoItems, PhotoSnapshotsLeaveOutBadArtifactsAndRefuseBadRows) {
    Library lib;
    lib.consistency.opt_out("journal items are written for rows that stand for files the test never writes");
    const int64_t id = lib.add_photo("a.jpg", "aa", 10);
    lib.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + std::to_string(id) +
             ", 'thumb', 't.jpg', 'not a number')");
    auto snap = journal::snapshot_photo(lib.conn, id);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->artifacts.size(), 1u);
    EXPECT_EQ(snap->gps_lat, std::nullopt);

    lib.exec("UPDATE photos SET size='big' WHERE id=" + std::to_string(id));
    EXPECT_FALSE(journal::snapshot_photo(lib.conn, id));
    lib.exec("UPDATE photos SET size=10, year=5000000000 WHERE id=" + std::to_string(id));
    EXPECT_FALSE(journal::snapshot_photo(lib.conn, id));
}

TEST(UndoItems, DuplicatesGroupsAndPlainFiles) {
    Library lib;
    lib.consistency.opt_out("journal items are written for duplicates rows that stand for files the test never writes");
    const auto entry = *journal::open_journal_entry(lib.conn, "resolve_group", std::nullopt);
    lib.exec("INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path, raw_linked) VALUES "
             "(1, 'dd', 42, 'a.jpg', '/src/a.jpg', '/arch/a.jpg', 0), (2, 'ee', 43, 'b.cr3', '/src/b.cr3', '', 1)");
    EXPECT_TRUE(journal::journal_duplicate(lib.conn, entry, 1, "/arch/a.jpg"));
    EXPECT_TRUE(journal::journal_duplicate(lib.conn, entry, 1, ""));
    EXPECT_TRUE(journal::journal_duplicate(lib.conn, entry, 2, "/src/b.cr3"));
    EXPECT_FALSE(journal::journal_duplicate(lib.conn, entry, 3, "/x"));
    journal::journal_group_resolved(lib.conn, entry, 5, {1, 2}, {});
    EXPECT_TRUE(journal::journal_plain_file(lib.conn, entry, "/lib/.orrerium/derived/ab/ab.jpg", 99));

    EXPECT_EQ(lib.text("SELECT group_concat(COALESCE(file_real_path,'-')||':'||COALESCE(file_bytes,'-')||':'||"
                       "COALESCE(recycle_mode,'-'), ' ') FROM (SELECT * FROM undo_items ORDER BY seq)"),
              "/arch/a.jpg:42:direct -:-:- -:-:- -:-:- /lib/.orrerium/derived/ab/ab.jpg:99:direct");
    EXPECT_EQ(lib.text("SELECT row_json FROM undo_items WHERE seq=3"),
              R"({"kind":"group_resolved","group_id":5,"kept_member_ids":[1,2],"recycled_members":[]})");
    EXPECT_EQ(lib.text("SELECT row_json FROM undo_items WHERE seq=4"), R"({"kind":"plain_file"})");
}

}  // namespace
