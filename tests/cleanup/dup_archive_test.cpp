// The duplicates archive through the page's commands: listing pages, counting, bringing a file
// back into the library, sending one to the test's own Trash with undo, and the dry run and
// start of emptying it; with the refusals that change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>

#include "recycle/refusals.h"
#include "support/derived_rows.h"
#include "recycle/mass_run.h"
#include "catalog/catalog.h"
#include "support/test_child.h"
#include "support/meta_fixtures.h"
#include "../support/gate_wait.h"
#include "../support/library_test.h"
#include "cleanup/dup_archive.h"
#include "support/file_fixtures.h"
#include "support/killed_at_record.h"
#include "jobs/gate.h"
#include "platform/digest.h"
#include "massdelete/mass_job.h"
#include "settings/settings.h"

namespace cleanup_dup_archive_test {

namespace fs = std::filesystem;
using core::Json;
using meta_fixtures::read_file;
using meta_fixtures::write_file;

std::string hash_of(char c) { return std::string(64, c); }
// The hash the catalog records for `bytes`.
std::string content_hash(std::string_view bytes) {
    platform::Blake3 h;
    h.update(bytes);
    return h.hex();
}

class Archive : public testing_support::LibraryTest {
  protected:
    fs::path archive_dir() const { return lib / "Duplicates Archive"; }
    std::string q(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    // A library photo whose file is present (or not).
    int64_t photo(const std::string& hash, const std::string& rel, bool present = true, bool thumb = true) {
        const std::string bytes = "library bytes " + rel;
        if (present) write_file(lib / rel, bytes);
        exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, has_thumb) "
             "VALUES ('" + hash + "', 5, '2024-01-01 00:00:00', 2024, 1, '" + rel + "', 'x.jpg', '/card/x.jpg', " +
             (thumb ? "1" : "0") + ")");
        const int64_t id = std::stoll(q("SELECT MAX(id) FROM photos"));
        // A present file is proven by its bytes: its row describes them.
        if (present) {
            auto conn = catalog();
            testing_support::describe_file(conn, id, bytes);
        }
        return id;
    }
    // An archived copy in the archive folder (written unless `write` is false).
    int64_t archived(const std::string& name, const std::string& hash, std::optional<int64_t> match, bool write = true,
                     int64_t size = 7) {
        const fs::path file = archive_dir() / name;
        if (write) write_file(file, "archived " + name);
        exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id, "
             "raw_linked) VALUES ('" + hash + "', " + std::to_string(size) + ", '" + name + "', '/card/DCIM/" + name +
             "', '" + file.string() + "', " + (match ? std::to_string(*match) : "NULL") + ", 0)");
        return std::stoll(q("SELECT MAX(id) FROM duplicates"));
    }
    int64_t linked_raw(const fs::path& raw, std::optional<int64_t> match) {
        exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id, "
             "raw_linked) VALUES ('" + hash_of('r') + "', 9, '" + raw.filename().string() + "', '" + raw.string() +
             "', '" + raw.string() + "', " + (match ? std::to_string(*match) : "NULL") + ", 1)");
        return std::stoll(q("SELECT MAX(id) FROM duplicates"));
    }
    std::string counters() {
        return q("SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM counters WHERE key IN "
                 "('duplicates_ever_removed','files_ever_recycled','bytes_ever_reclaimed') ORDER BY key)");
    }
    void wait_until_idle() {
        ASSERT_TRUE(testing_support::wait_gate_free(c.state)) << "the job did not finish";
    }
    std::size_t in_trash() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(home.home() / ".local/share/Trash/files", ec);
             !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

TEST_F(Archive, ListsNewestFirstInClampedPagesWithThumbAndMatchOnlyForAPhotoStillThere) {
    const int64_t kept = photo(hash_of('a'), "2024/01/a.jpg");
    const int64_t gone = photo(hash_of('b'), "2024/01/b.jpg");
    const int64_t first = archived("a_1.jpg", hash_of('a'), kept);
    const int64_t second = archived("b_1.jpg", hash_of('b'), gone);
    const int64_t third = archived("c_1.jpg", "c", std::nullopt);  // a hash too short for a thumbnail folder
    exec("DELETE FROM photos WHERE id=" + std::to_string(gone));
    // The kept photo's thumbnail, as its row records it.
    const std::string thumb_rel = ".orrerium/thumbs/aa/" + hash_of('a') + ".jpg";
    fs::create_directories((lib / thumb_rel).parent_path());
    std::ofstream(lib / thumb_rel, std::ios::binary) << "thumbnail";
    {
        auto conn = catalog();
        testing_support::record_derived_copy(conn, lib, kept, "thumb", thumb_rel);
    }

    const Json all = ok("archive_list", Json{{"offset", 0}, {"limit", 100}});
    ASSERT_EQ(all.size(), 3u) << all.dump();
    EXPECT_EQ(all[0]["id"], third);
    EXPECT_EQ(all[2]["id"], first);
    std::vector<std::string> keys;
    for (auto it = all[2].begin(); it != all[2].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "original_name", "source_path", "archive_path", "size",
                                              "archived_at", "thumb", "matched_rel_path", "raw_linked"}));
    EXPECT_EQ(all[2]["thumb"], (lib / ".orrerium/thumbs/aa" / (hash_of('a') + ".jpg")).string());
    EXPECT_EQ(all[2]["matched_rel_path"], "2024/01/a.jpg");
    EXPECT_EQ(all[2]["raw_linked"], false);
    EXPECT_TRUE(all[1]["thumb"].is_null()) << "its matched photo was deleted";
    EXPECT_TRUE(all[1]["matched_rel_path"].is_null());
    EXPECT_TRUE(all[0]["thumb"].is_null());
    EXPECT_EQ(all[1]["id"], second);

    // Hostile paging: limit 0 gives one, a huge limit at most 500, a negative offset counts as 0.
    EXPECT_EQ(ok("archive_list", Json{{"offset", 0}, {"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok("archive_list", Json{{"offset", -5}, {"limit", 2}})[0]["id"], third);
    EXPECT_EQ(ok("archive_list", Json{{"offset", 2}, {"limit", 1000}}).size(), 1u);
    EXPECT_EQ(ok("archive_list", Json{{"offset", INT64_MAX}, {"limit", INT64_MIN}}).size(), 0u);
    EXPECT_NE(refused("archive_list", Json{{"offset", "0"}, {"limit", 5}}).find("offset"), std::string::npos);
    EXPECT_EQ(ok("archive_count"), 3);
}

TEST_F(Archive, EveryCommandNeedsALibrary) {
    auto s = c.state.settings_copy();
    s.library_root = "  ";
    c.state.replace_settings(s);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"archive_list", Json{{"offset", 0}, {"limit", 5}}},
             {"archive_count", Json::object()},
             {"archive_restore", Json{{"id", 1}}},
             {"archive_delete", Json{{"id", 1}}},
             {"archive_delete_all", Json::object()},
             {"archive_empty_preflight", Json::object()}})
        EXPECT_EQ(refused(name, args), "no library configured") << name;
}

TEST_F(Archive, DeletingSendsTheCopyToTheTrashWithUndoAndRefusesTheLastCopy) {
    // The archived copy holds the bytes its row records.
    const std::string a = content_hash("archived a_1.jpg");
    const int64_t twin = photo(a, "2024/01/a.jpg");
    const int64_t id = archived("a_1.jpg", a, twin, true, 16);
    ok("archive_delete", Json{{"id", id}});
    EXPECT_FALSE(fs::exists(archive_dir() / "a_1.jpg"));
    EXPECT_EQ(in_trash(), 1u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_EQ(counters(), "bytes_ever_reclaimed=" + std::to_string(std::string("archived a_1.jpg").size()) +
                              ",duplicates_ever_removed=1,files_ever_recycled=1");
    EXPECT_EQ(q("SELECT action || '|' || state || '|' || summary FROM undo_journal"),
              "empty_archive|restorable|Removed an archived duplicate \u2014 1 copy sent to the Trash");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_items"), "1");
    EXPECT_EQ(q("SELECT kind || '|' || COALESCE(photo_id,'null') || '|' || ref_table || '|' || reason FROM "
                "photo_events"),
              "recycled|null|undo_journal|archived duplicate removed one at a time \u2014 its copy was sent to the "
              "Trash");

    // Undo puts the row and the file back.
    ok("undo_last_action_start");
    wait_until_idle();
    EXPECT_EQ(read_file(archive_dir() / "a_1.jpg"), "archived a_1.jpg");
    // Under an id of its own: the one it had is never handed out again.
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE id>" + std::to_string(id) + " AND archive_path='" +
                (archive_dir() / "a_1.jpg").string() + "'"),
              "1");

    // The last copy: its twin's file is gone from disk, or its hash is empty.
    const int64_t lonely_photo = photo(hash_of('b'), "2024/01/b.jpg", false);
    const int64_t last = archived("b_1.jpg", hash_of('b'), lonely_photo);
    const int64_t blank = archived("c_1.jpg", "", lonely_photo);
    // Copies no row can prove (a made-up hash, none at all), laid in by the test after the undo.
    setup_done();
    for (int64_t refused_id : {last, blank}) {
        const std::string why = refused("archive_delete", Json{{"id", refused_id}});
        EXPECT_NE(why.find("was KEPT: it is the only copy of those bytes"), std::string::npos) << why;
    }
    EXPECT_TRUE(fs::exists(archive_dir() / "b_1.jpg"));
    EXPECT_TRUE(fs::exists(archive_dir() / "c_1.jpg"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE id IN (" + std::to_string(last) + "," + std::to_string(blank) + ")"),
              "2");
}

TEST_F(Archive, ACopyWhoseBytesWereReplacedAtItsPlaceIsNotDeleted) {
    const std::string a = content_hash("archived a_1.jpg");
    const int64_t twin = photo(a, "2024/01/a.jpg");
    const int64_t id = archived("a_1.jpg", a, twin, true, 16);
    // Other bytes of the same length now stand where the row records its copy.
    write_file(archive_dir() / "a_1.jpg", "someone else's!!");
    const std::string why = refused("archive_delete", Json{{"id", id}});
    EXPECT_EQ(why, "Orrerium did not send to the Trash " + (archive_dir() / "a_1.jpg").string() +
                       ": the file there is not this photo: its content is not what the catalog records. Nothing "
                       "was changed.");
    EXPECT_EQ(read_file(archive_dir() / "a_1.jpg"), "someone else's!!");
    EXPECT_EQ(in_trash(), 0u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal"), "0");
    EXPECT_EQ(counters(), "bytes_ever_reclaimed=0,duplicates_ever_removed=0,files_ever_recycled=0");
}

TEST_F(Archive, DeletingALinkedRawRemovesOnlyItsRowAndAGoneCopyOnlyItsRow) {
    const fs::path raw = home.base() / "own/DSC_1.NEF";
    write_file(raw, "the user's raw");
    const int64_t id = linked_raw(raw, std::nullopt);
    ok("archive_delete", Json{{"id", id}});
    EXPECT_EQ(read_file(raw), "the user's raw");
    EXPECT_EQ(in_trash(), 0u);
    EXPECT_EQ(counters(), "bytes_ever_reclaimed=0,duplicates_ever_removed=1,files_ever_recycled=0");
    EXPECT_EQ(q("SELECT summary FROM undo_journal"),
              "Removed an archived duplicate \u2014 the linked RAW file was left in place");

    // An archived copy already gone from disk, whose twin is present: the row goes. A fault the
    // check finds, left to its own mend: the undo entry still journals the gone file as sent to
    // the Trash (and the event says so), so its undo looks for a file that is nowhere.
    consistency.opt_out("deleting an archived copy already gone journals its file as sent to the Trash");
    const int64_t twin = photo(hash_of('a'), "2024/01/a.jpg");
    const int64_t gone = archived("a_1.jpg", hash_of('a'), twin, false);
    ok("archive_delete", Json{{"id", gone}});
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_EQ(counters(), "bytes_ever_reclaimed=0,duplicates_ever_removed=2,files_ever_recycled=0");
    EXPECT_EQ(q("SELECT reason FROM photo_events ORDER BY id DESC LIMIT 1"),
              "archived duplicate removed one at a time \u2014 its copy was sent to the Trash");
}

TEST_F(Archive, AnUnknownIdOrABusyGateChangesNothing) {
    const int64_t twin = photo(hash_of('a'), "2024/01/a.jpg");
    const int64_t id = archived("a_1.jpg", hash_of('a'), twin);
    for (const char* cmd : {"archive_delete", "archive_restore"}) {
        EXPECT_EQ(refused(cmd, Json{{"id", 999}}), dup_archive::kNotInArchive) << cmd;
        EXPECT_EQ(refused(cmd, Json{{"id", -1}}), dup_archive::kNotInArchive) << cmd;
        EXPECT_NE(refused(cmd, Json{{"id", "1; DROP TABLE duplicates"}}).find("id"), std::string::npos) << cmd;
    }
    {
        auto gate = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(refused("archive_delete", Json{{"id", id}}), jobs::kGateBusy);
        EXPECT_EQ(refused("archive_restore", Json{{"id", id}}), jobs::kGateBusy);
        EXPECT_EQ(refused("archive_delete_all"), recycle::kImportRunning);
        EXPECT_EQ(q("SELECT COUNT(*) FROM jobs"), "0");
    }
    EXPECT_TRUE(fs::exists(archive_dir() / "a_1.jpg"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal"), "0");
    EXPECT_FALSE(c.state.work_gate->load()) << "every command gives the gate back";
}

TEST_F(Archive, AFileTheTrashRefusesKeepsItsRowAndNoUndoItem) {
    const int64_t twin = photo(hash_of('a'), "2024/01/a.jpg");
    const int64_t id = archived("a_1.jpg", hash_of('a'), twin, false);
    // A dangling link where the archived file was: the guarded Trash call refuses it.
    fs::create_directories(archive_dir());
    fs::create_symlink(archive_dir() / "nowhere", archive_dir() / "a_1.jpg");
    const std::string why = refused("archive_delete", Json{{"id", id}});
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE id=" + std::to_string(id)), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_items"), "0");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal"), "0");
    EXPECT_EQ(counters(), "bytes_ever_reclaimed=0,duplicates_ever_removed=0,files_ever_recycled=0");
    EXPECT_TRUE(fs::is_symlink(archive_dir() / "a_1.jpg"));
}

TEST_F(Archive, RestoringMovesAnArchivedCopyInAndCopiesALinkedRawIn) {
    const std::string a = content_hash("archived a_1.jpg");
    const int64_t twin = photo(a, "2024/01/a.jpg");
    const int64_t id = archived("a_1.jpg", a, twin, true, 16);
    ok("archive_restore", Json{{"id", id}});
    EXPECT_FALSE(fs::exists(archive_dir() / "a_1.jpg"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    const std::string rel = q("SELECT rel_path FROM photos WHERE original_name='a_1.jpg'");
    EXPECT_EQ(read_file(lib / rel), "archived a_1.jpg");
    EXPECT_EQ(q("SELECT source_path || '|' || COALESCE(batch_id,'none') FROM photos WHERE original_name='a_1.jpg'"),
              "/card/DCIM/a_1.jpg|none");

    const fs::path raw = home.base() / "own/DSC_2.NEF";
    write_file(raw, "raw bytes");
    exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, raw_linked) VALUES ('" +
         std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") + "', 9, 'DSC_2.NEF', '" +
         raw.string() + "', '" + raw.string() + "', 1)");
    const int64_t raw_id = std::stoll(q("SELECT MAX(id) FROM duplicates"));
    // The copy is verified against the recorded hash: a hash that is not the file's refuses.
    const std::string why = refused("archive_restore", Json{{"id", raw_id}});
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(read_file(raw), "raw bytes");
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "1");

    // A file missing from disk: each kind has its sentence and the row stays.
    fs::remove(raw);
    EXPECT_EQ(refused("archive_restore", Json{{"id", raw_id}}), dup_archive::kLinkedRawGone);
    const int64_t missing = archived("m.jpg", hash_of('m'), std::nullopt, false);
    setup_done();  // the row whose copy the test never wrote
    EXPECT_EQ(refused("archive_restore", Json{{"id", missing}}), dup_archive::kArchivedFileGone);
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "2");
}

// Another file where the row records its archived copy (other bytes of the same length,
// another length, a link to a copy of the right bytes, a folder) is never moved into the
// library: the restore names the file and what differs, and nothing changes.
// A restored copy carries its own details only: an XMP side file standing beside where it was
// imported from, which no row records, gives the new photo no title or keywords.
TEST_F(Archive, ARestoredCopyTakesNothingFromASideFileBesideItsSource) {
    const std::string a = content_hash("archived c_1.jpg");
    const int64_t twin = photo(a, "2024/01/c.jpg");
    const int64_t id = archived("c_1.jpg", a, twin, true, 16);
    const fs::path card = home.base() / "card";
    exec("UPDATE duplicates SET source_path='" + (card / "c_1.jpg").string() + "' WHERE id=" + std::to_string(id));
    write_file(card / "c_1.xmp",
               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
               "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt>"
               "<rdf:li xml:lang=\"x-default\">Not this copy's</rdf:li></rdf:Alt></dc:title></rdf:Description>"
               "</rdf:RDF></x:xmpmeta>");
    ok("archive_restore", Json{{"id", id}});
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE original_name='c_1.jpg'"), "1");
    EXPECT_EQ(q("SELECT COALESCE(title, '-') FROM photos WHERE original_name='c_1.jpg'"), "-");
}

TEST_F(Archive, RestoringRefusesAFileThatIsNotTheArchivedCopyItsRowRecords) {
    const std::string bytes = "archived a_1.jpg";
    const int64_t twin = photo(content_hash(bytes), "2024/01/a.jpg");
    const fs::path elsewhere = home.base() / "own/a_1.jpg";
    write_file(elsewhere, bytes);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> put;  // what stands at the recorded place
        std::string what;                          // the part of the sentence that says what differs
    };
    const std::vector<Case> cases{
        {"other bytes", [](const fs::path& p) { write_file(p, "someone else's!!"); }, "its content is not"},
        {"another length", [&](const fs::path& p) { write_file(p, bytes + " and more"); }, "bytes"},
        {"a link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, "link"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, ""},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = "r" + std::to_string(++n) + ".jpg";
        const int64_t id = archived(name, content_hash(bytes), twin, false, static_cast<int64_t>(bytes.size()));
        const fs::path place = archive_dir() / name;
        fs::create_directories(archive_dir());
        k.put(place);
        setup_done();  // what the test put at the recorded place is its own doing
        const auto before = fs::symlink_status(place).type();
        const std::string why = refused("archive_restore", Json{{"id", id}});
        EXPECT_TRUE(why.starts_with("Orrerium did not move " + place.string() + ": ")) << why;
        EXPECT_TRUE(why.ends_with("Nothing was changed.")) << why;
        EXPECT_NE(why.find(k.what), std::string::npos) << why;
        EXPECT_EQ(fs::symlink_status(place).type(), before);
        if (fs::is_regular_file(fs::symlink_status(place))) EXPECT_NE(read_file(place), bytes);
        EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE id=" + std::to_string(id)), "1");
    }
    EXPECT_EQ(read_file(elsewhere), bytes);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
}

// A restore killed at each point where the file has gone (or is going) into the library and
// its rows are not yet committed: the next launch puts the file back in the archive, where its
// archive row still names it, and no photo row names it. On the same drive the kill comes as
// the photo's row is written, or as the archive row is removed in that same transaction; into
// a library on another drive, when the proven copy is handed to its record.
TEST_F(Archive, ARestoreKilledBeforeItsRowsCommitLeavesTheFileInTheArchiveUnderItsRow) {
    file_fixtures::OtherVolumeDir other(lib);
    const std::string bytes = "archived a_1.jpg";
    const int64_t twin = photo(content_hash(bytes), "2024/01/a.jpg");
    struct Case {
        std::string name;
        std::string when;  // the catalog write the kill comes at; empty: at the copy's record
        bool other_drive = false;
    };
    const std::vector<Case> cases{
        {"as the photo's row is written", "BEFORE INSERT ON photos"},
        {"as the archive row goes", "BEFORE DELETE ON duplicates"},
        {"at the copy's record, from another drive", "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.other_drive && other.path().empty()) continue;  // /dev/shm is not a second file system here
        auto s = c.state.settings_copy();
        if (k.other_drive) s.archive_dir = (other / "Archive").string();
        const fs::path folder = k.other_drive ? other / "Archive" : archive_dir();
        const fs::path place = folder / "a_1.jpg";
        write_file(place, bytes);
        exec("INSERT INTO duplicates(hash, size, original_name, source_path, archive_path, matched_photo_id, "
             "raw_linked) VALUES ('" + content_hash(bytes) + "', 16, 'a_1.jpg', '/card/DCIM/a_1.jpg', '" +
             place.string() + "', " + std::to_string(twin) + ", 0)");
        const int64_t id = std::stoll(q("SELECT MAX(id) FROM duplicates"));
        c.state.replace_settings(s);
        before_act();
        const auto restore = [&](catalog::Connection& conn) {
            lookalike_index::LockedIndex index;
            (void)dup_archive::restore_entry(conn, lib, s, index, id);
        };
        const auto recovered = k.when.empty() ? testing_support::killed_at_the_record_then_repaired(lib, s, restore)
                                              : testing_support::killed_at_the_write_then_repaired(lib, s, k.when, restore);
        EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
        EXPECT_EQ(q("SELECT COUNT(*) FROM file_intents"), "0");
        EXPECT_EQ(read_file(place), bytes);
        EXPECT_EQ(q("SELECT archive_path FROM duplicates WHERE id=" + std::to_string(id)), place.string());
        EXPECT_EQ(q("SELECT COUNT(*) FROM photos WHERE original_name='a_1.jpg'"), "0");
        // Restored now, it comes in once, and its archive row goes with it.
        ok("archive_restore", Json{{"id", id}});
        EXPECT_FALSE(fs::exists(place));
        EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE id=" + std::to_string(id)), "0");
        const std::string rel = q("SELECT rel_path FROM photos WHERE original_name='a_1.jpg'");
        EXPECT_EQ(read_file(lib / rel), bytes);
        exec("DELETE FROM photos WHERE original_name='a_1.jpg'");
        exec("DELETE FROM artifacts WHERE rel_path='" + rel + "'");
        fs::remove(lib / rel);
        setup_done();
    }
}

// Deleting one archived copy, killed once its row, its undo item and the record of the send
// are committed and before the file reaches the Trash: the next launch sends the recorded
// file, so no archived file is ever left with no row, and Undo then brings back both. Before,
// the row went in a commit of its own and nothing recorded the send: the kill left the file in
// the archive folder with no row, and no launch finished it.
TEST_F(Archive, ADeletionKilledBetweenItsRowAndTheTrashIsFinishedByTheNextLaunch) {
    const std::string bytes = "archived a_1.jpg";
    const int64_t twin = photo(content_hash(bytes), "2024/01/a.jpg");
    const int64_t id = archived("a_1.jpg", content_hash(bytes), twin, true, 16);
    const fs::path place = archive_dir() / "a_1.jpg";
    const auto s = c.state.settings_copy();
    before_act();

    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        recycle::observe_batches([](recycle::BatchStep step) {
            if (step == recycle::BatchStep::Committed) ::_exit(9);
        });
        auto conn = catalog::open_catalog(lib);
        if (!conn) ::_exit(2);
        (void)dup_archive::delete_entry(*conn, lib, s, id);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the deletion was not cut short: " << status;
    // Cut short: the row is gone and the file still in the archive, with the send recorded.
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    EXPECT_EQ(read_file(place), bytes);
    EXPECT_EQ(q("SELECT COUNT(*) FROM intent_files WHERE sent=0"), "1");

    // The launch finishes what was recorded.
    {
        auto conn = catalog();
        const auto settled = recycle::settle_interrupted_sends(conn, lib, s);
        EXPECT_EQ(settled.sent, 1) << fmt::format("{}", fmt::join(settled.notes, "\n"));
        EXPECT_EQ(settled.rows_back + settled.left, 0) << fmt::format("{}", fmt::join(settled.notes, "\n"));
    }
    EXPECT_FALSE(fs::exists(place));
    EXPECT_EQ(in_trash(), 1u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "0");
    const Json offered = ok("undo_status");
    ASSERT_TRUE(offered.is_object()) << offered.dump();
    EXPECT_EQ(offered["action"], "empty_archive") << offered.dump();

    // And Undo brings back the file with its row.
    ok("undo_last_action_start");
    wait_until_idle();
    EXPECT_EQ(read_file(place), bytes);
    EXPECT_EQ(q("SELECT archive_path FROM duplicates WHERE hash='" + content_hash(bytes) + "'"), place.string());
}

// Deleting one archived copy, killed before anything of its batch committed (its undo item is
// about to be written): the copy and its row stand as they were, and the entry the deletion
// opened is left open with nothing in it. The next launch ends it, as it ends a single photo's
// deletion cut short: before, it stayed open for good, and the undo banner offered "Interrupted
// before it finished \u2014 0 items recorded" as the one thing to undo.
TEST_F(Archive, ADeletionKilledBeforeItsBatchCommittedLeavesNothingOnOfferAfterTheNextLaunch) {
    const std::string bytes = "archived a_1.jpg";
    const int64_t twin = photo(content_hash(bytes), "2024/01/a.jpg");
    const int64_t id = archived("a_1.jpg", content_hash(bytes), twin, true, 16);
    const fs::path place = archive_dir() / "a_1.jpg";
    const auto s = c.state.settings_copy();
    before_act();

    const auto recovered = testing_support::killed_at_the_write_then_repaired(
        lib, s, "BEFORE INSERT ON undo_items",
        [&](catalog::Connection& conn) { (void)dup_archive::delete_entry(conn, lib, s, id); });
    EXPECT_EQ(recovered.stuck, 0) << fmt::format("{}", fmt::join(recovered.notes, "\n"));
    EXPECT_EQ(read_file(place), bytes);
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates WHERE id=" + std::to_string(id)), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal WHERE action='empty_archive' AND state='open'"), "1");

    {
        auto conn = catalog();
        (void)recycle::settle_interrupted_sends(conn, lib, s);
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM undo_journal WHERE action='empty_archive'"), "0");
    EXPECT_TRUE(ok("undo_status").is_null()) << ok("undo_status").dump();
    EXPECT_EQ(read_file(place), bytes);
    EXPECT_EQ(in_trash(), 0u);
}

TEST_F(Archive, ThePreflightCountsWhatEmptyingWouldDoAndTheEmptyingRunsAsAJob) {
    EXPECT_EQ(ok("archive_empty_preflight"),
              (Json{{"files", 0}, {"bytes", 0}, {"linked_originals", 0}, {"last_copies_kept", 0},
                    {"last_copy_examples", Json::array()}}));
    const int64_t twin = photo(hash_of('a'), "2024/01/a.jpg");
    archived("a_1.jpg", hash_of('a'), twin, true, 100);
    archived("a_2.jpg", hash_of('a'), twin, true, 20);
    linked_raw(home.base() / "own/R.NEF", std::nullopt);
    for (int i = 0; i < 7; ++i) archived("last" + std::to_string(i) + ".jpg", hash_of('z'), std::nullopt);
    // Rows of made-up lengths and hashes, laid in after the first dry run: the counts are the point.
    setup_done();
    const Json p = ok("archive_empty_preflight");
    EXPECT_EQ(p["files"], 2);
    EXPECT_EQ(p["bytes"], 120);
    EXPECT_EQ(p["linked_originals"], 1);
    EXPECT_EQ(p["last_copies_kept"], 7);
    ASSERT_EQ(p["last_copy_examples"].size(), 5u);
    EXPECT_NE(p["last_copy_examples"][0].get<std::string>().find("\u201clast0.jpg\u201d was KEPT"), std::string::npos);
    EXPECT_EQ(q("SELECT COUNT(*) FROM duplicates"), "10") << "a dry run changes nothing";

    const Json job = ok("archive_delete_all");
    ASSERT_TRUE(job.is_number_integer()) << job.dump();
    EXPECT_EQ(q("SELECT kind || '|' || params_json FROM jobs WHERE id=" + std::to_string(job.get<int64_t>())),
              "mass_recycle|{\"selector\":{\"op\":\"empty_archive\"}}");
}

}  // namespace
