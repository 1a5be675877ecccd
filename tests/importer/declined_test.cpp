// Declined files after an import: the list a page at a time with the codes older rows imply
// and the time a file was imported after all; importing chosen files after all into a real
// library; and sending the rest to the test's own Trash, every guard keeping its file with its
// sentence, the journal of the run, and the disk deciding each row after the Trash call.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <limits>

#include "catalog/catalog.h"
#include "importer/decline.h"
#include "importer/declined.h"
#include "importer/staging_copies.h"
#include "support/meta_fixtures.h"
#include "jobs/gate.h"
#include "ledger/reasons.h"
#include "platform/digest.h"
#include "platform/trash.h"
#include "recycle/journal.h"
#include "recycle/recycle.h"
#include "settings/settings.h"
#include "support/killed_at_record.h"
#include "support/library_test.h"

namespace importer_declined_test {

namespace fs = std::filesystem;
using core::Json;
using meta_fixtures::read_file;
using meta_fixtures::write_file;
using meta_fixtures::write_jpeg;
using meta_fixtures::write_png;

const std::string kExact =
    "Not imported: this is byte-for-byte the same file as one Orrerium already holds, so it carries nothing the kept "
    "copy does not have. No second copy was written.";
const std::string kLower =
    "Not imported: this is the same photograph at lower quality than the copy Orrerium already holds. Its details "
    "were merged into the kept copy. No second copy was written.";

std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += "''";
        else out += ch;
    }
    return out + "'";
}

// The library lies where vaults may live, so the override's place rule lets it through.
class Declined : public testing_support::LibraryTest {
  protected:
    Declined() : LibraryTest("home/Pictures/Orrerium/Library") {}
    fs::path src() const { return home.base() / "sources"; }

    void set_root(const fs::path& root) {
        auto s = c.state.settings_copy();
        s.library_root = root.string();
        c.state.replace_settings(s);
    }
    void set_no_library() {
        auto s = c.state.settings_copy();
        s.library_root.reset();
        c.state.replace_settings(s);
    }
    void SetUp() override {
        LibraryTest::SetUp();
        auto conn = catalog();
        decline::ensure_reason_code_column(conn);
    }
    // A kept photo whose library file holds `bytes`, with the hash of those bytes.
    int64_t kept(const std::string& rel, const std::string& bytes, const std::string& source = "/card/kept.jpg") {
        write_file(lib / rel, bytes);
        const std::string hash =
            platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        auto conn = catalog();
        EXPECT_TRUE(conn.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, "
                              "source_path) VALUES ('" +
                              hash + "', " + std::to_string(bytes.size()) +
                              ", '2024-01-01 00:00:00', 2024, 1, " + sql_text(rel) + ", 'kept.jpg', " + sql_text(source) +
                              ")"));
        return conn.last_insert_rowid();
    }
    // A declined row as an import writes it: with the length and hash of what the file held
    // when it was declined (`held`; by default what it holds now, when it is a file), or with
    // none, as an older version wrote it (`kNothingRecorded`).
    static constexpr const char* kNothingRecorded = "\x01nothing recorded";
    int64_t declined(int64_t run, const std::string& source, const std::string& code,
                     std::optional<int64_t> matched = std::nullopt, const std::string& disposition = "left_in_place",
                     std::optional<std::string> reason = std::nullopt, std::optional<std::string> held = std::nullopt) {
        std::string text = reason ? *reason : code == "lower_quality" ? kLower : kExact;
        if (!held && fs::is_regular_file(fs::symlink_status(source))) held = read_file(source);
        if (held && *held == kNothingRecorded) held.reset();
        const std::string size = held ? std::to_string(held->size()) : "NULL";
        const std::string hash =
            held ? sql_text(platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(held->data()), held->size())))
                 : "NULL";
        auto conn = catalog();
        auto ran = conn.exec("INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id, disposition, "
                             "reason_code, size, hash) VALUES (" +
                             std::to_string(run) + ", " + sql_text(source) + ", " + sql_text(text) + ", " +
                             (matched ? std::to_string(*matched) : "NULL") + ", " + sql_text(disposition) + ", " +
                             sql_text(code) + ", " + size + ", " + hash + ")");
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return conn.last_insert_rowid();
    }
    std::string q(const std::string& sql) {
        auto conn = catalog();
        auto t = conn.query_text(sql);
        return t && *t ? **t : std::string("<null>");
    }
    int64_t n(const std::string& sql) {
        auto conn = catalog();
        auto v = conn.query_int(sql);
        return v && *v ? **v : -1;
    }
};

TEST_F(Declined, TheListPagesDerivesCodesAndKnowsWhatWasImportedAfterAll) {
    EXPECT_EQ(ok("import_declined_list", {{"runId", 7}, {"page", 0}}),
              (Json{{"rows", Json::array()}, {"total", 0}, {"page", 0}, {"page_size", 200}}));

    const int64_t first = declined(7, "/card/a.jpg", "", std::nullopt, "left_in_place", kExact + " Extra note.");
    declined(7, "/card/b.jpg", " ", std::nullopt, "left_in_place", kLower);
    declined(7, "/card/c.jpg", "", std::nullopt, "recycle_failed", "Something else entirely.");
    declined(7, "/card/d.jpg", "not_opened", std::nullopt, "left_in_place", "Not imported: could not open.");
    exec("UPDATE import_declined SET declined_at='2024-05-01 12:00:00'");
    // Imported from a's path before the decline: not after all. b's path twice after: the
    // later photo wins. c's path in other letter case: another file.
    exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, imported_at) VALUES "
         "('h1', 1, '', 2024, 1, 'x1', 'a.jpg', '/card/a.jpg', '2024-04-01 00:00:00'),"
         "('h2', 1, '', 2024, 1, 'x2', 'b.jpg', '/card/b.jpg', '2024-06-01 00:00:00'),"
         "('h3', 1, '', 2024, 1, 'x3', 'b.jpg', '/card/b.jpg', '2024-05-01 12:00:00'),"
         "('h4', 1, '', 2024, 1, 'x4', 'c.jpg', '/card/C.jpg', '2024-06-01 00:00:00')");
    // A row of the wrong kind is left out of the page but counted.
    declined(7, "/card/e.jpg", "exact_duplicate");
    exec("UPDATE import_declined SET harvested='yes' WHERE source_path='/card/e.jpg'");
    for (int i = 0; i < 197; ++i) declined(7, "/card/f" + std::to_string(i) + ".jpg", "exact_duplicate");
    declined(8, "/card/other-run.jpg", "exact_duplicate");

    Json page = ok("import_declined_list", {{"runId", 7}, {"page", 0}});
    EXPECT_EQ(page["total"], 202);
    EXPECT_EQ(page["page"], 0);
    ASSERT_EQ(page["rows"].size(), 199u);  // 200 read, one unreadable
    const Json& a = page["rows"][0];
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "run_id", "source_path", "reason", "reason_code",
                                              "matched_photo_id", "disposition", "harvested", "declined_at",
                                              "overridden_at"}));
    EXPECT_EQ(a["id"], first);
    EXPECT_EQ(a["reason_code"], "exact_duplicate");
    EXPECT_TRUE(a["overridden_at"].is_null());
    EXPECT_EQ(page["rows"][1]["reason_code"], "lower_quality");  // white space counts as blank
    EXPECT_EQ(page["rows"][1]["overridden_at"], "2024-05-01 12:00:00");  // the higher photo id, at the decline
    EXPECT_EQ(page["rows"][2]["reason_code"], "other");
    EXPECT_EQ(page["rows"][2]["disposition"], "recycle_failed");
    EXPECT_TRUE(page["rows"][2]["overridden_at"].is_null());
    EXPECT_EQ(page["rows"][3]["reason_code"], "not_opened");
    EXPECT_EQ(page["rows"][4]["source_path"], "/card/f0.jpg");
    EXPECT_EQ(q("SELECT reason_code FROM import_declined WHERE id=" + std::to_string(first)), "");  // not written back

    // "other" only when the stored code is empty or white space.
    EXPECT_EQ(decline::derived_reason_code("", kLower + " More."), "lower_quality");
    EXPECT_EQ(decline::derived_reason_code(" \t", "Not imported."), "other");
    EXPECT_EQ(decline::derived_reason_code("weird", kExact), "weird");

    Json second = ok("import_declined_list", {{"runId", 7}, {"page", 1}});
    ASSERT_EQ(second["rows"].size(), 2u);
    EXPECT_EQ(ok("import_declined_list", {{"runId", 7}, {"page", -3}})["page"], 0);
    Json far = ok("import_declined_list", {{"runId", 7}, {"page", std::numeric_limits<int64_t>::max()}});
    EXPECT_EQ(far["rows"], Json::array());
    EXPECT_EQ(far["total"], 202);

    for (const auto& bad : {Json{{"runId", "7"}, {"page", 0}}, Json{{"runId", 7}, {"page", 0.5}},
                            Json{{"runId", 7}}, Json{{"runId", Json::array()}, {"page", 0}}})
        EXPECT_NE(refused("import_declined_list", bad).find("invalid args `"), std::string::npos) << bad.dump();
    set_no_library();
    EXPECT_EQ(refused("import_declined_list", {{"runId", 7}, {"page", 0}}), "Set a library folder in Settings first.");
}

// A photo imported later from a declined file's path is that file imported after all only when
// it holds the bytes the row kept: the card shot again under the same name brings another
// photograph in from there, and the declined file stays offered as it was.
TEST_F(Declined, OnlyThePhotoOfTheDeclinedBytesCountsAsImportedAfterAll) {
    consistency.opt_out("the list only reads: its photo rows stand for imports whose files it never looks at");
    const auto held = [](std::string_view bytes) {
        return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    declined(9, "/card/same.jpg", "lower_quality", std::nullopt, "left_in_place", std::nullopt, "lesser bytes");
    declined(9, "/card/new.jpg", "lower_quality", std::nullopt, "left_in_place", std::nullopt, "lesser bytes");
    declined(9, "/card/old.jpg", "lower_quality", std::nullopt, "left_in_place", std::nullopt, kNothingRecorded);
    exec("UPDATE import_declined SET declined_at='2024-05-01 12:00:00'");
    exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, imported_at) VALUES "
         "('" + held("lesser bytes") + "', 12, '', 2024, 1, 'x1', 'same.jpg', '/card/same.jpg', '2024-06-01 00:00:00'),"
         "('" + held("a new photograph") + "', 16, '', 2024, 1, 'x2', 'new.jpg', '/card/new.jpg', '2024-06-01 00:00:00'),"
         "('" + held("anything") + "', 8, '', 2024, 1, 'x3', 'old.jpg', '/card/old.jpg', '2024-06-01 00:00:00')");
    const Json rows = ok("import_declined_list", {{"runId", 9}, {"page", 0}})["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["overridden_at"], "2024-06-01 00:00:00");
    EXPECT_TRUE(rows[1]["overridden_at"].is_null());
    // A row from before rows kept their bytes is told by its path and time alone.
    EXPECT_EQ(rows[2]["overridden_at"], "2024-06-01 00:00:00");
}

TEST_F(Declined, ImportingAfterAllFilesNewPhotosAndRefusesWithSentences) {
    write_jpeg(src() / "A" / "IMG.jpg");
    write_png(src() / "B" / "IMG.jpg");  // same name, other folder, other bytes
    write_file(src() / "clip.mp4", "not really a video");
    const int64_t a = declined(3, (src() / "A" / "IMG.jpg").string(), "exact_duplicate");
    const int64_t b = declined(3, (src() / "B" / "IMG.jpg").string(), "lower_quality", std::nullopt, "recycle_failed");
    const int64_t clip = declined(3, (src() / "clip.mp4").string(), "not_opened");
    const int64_t gone = declined(3, (src() / "gone.jpg").string(), "exact_duplicate");
    const int64_t entry = declined(3, (src() / "pack.zip").string() + "::inner/a.jpg", "exact_duplicate");
    write_file(src() / "pack.zip", "zip");
    const int64_t elsewhere = declined(4, (src() / "A" / "IMG.jpg").string(), "exact_duplicate");

    EXPECT_EQ(ok("import_declined_override", {{"runId", 3}, {"ids", Json::array()}}),
              (Json{{"imported", 0}, {"refused", Json::array()}}));

    Json result = ok("import_declined_override",
                     {{"runId", 3}, {"ids", {a, elsewhere, b, clip, gone, entry, 987654}}});
    EXPECT_EQ(result["imported"], 3);
    EXPECT_EQ(result["refused"],
              (Json{"Row " + std::to_string(elsewhere) + " is not part of this import's declined list.",
                    "gone.jpg: The file is no longer at " + (src() / "gone.jpg").string() +
                        ". Untick it, or put the file back and try again.",
                    "a.jpg: The file is no longer at " + (src() / "pack.zip").string() +
                        "::inner/a.jpg. Untick it, or put the file back and try again.",
                    "Row 987654 is not part of this import's declined list."}));

    EXPECT_EQ(n("SELECT COUNT(*) FROM photos"), 3);
    for (const auto& p : {src() / "A" / "IMG.jpg", src() / "B" / "IMG.jpg", src() / "clip.mp4"}) {
        const std::string where = " FROM photos WHERE source_path=" + sql_text(p.string());
        EXPECT_EQ(n("SELECT COUNT(*)" + where), 1) << p;
        const std::string rel = q("SELECT rel_path" + where);
        EXPECT_EQ(read_file(lib / rel), read_file(p)) << p;  // filed into the library, source untouched
        EXPECT_TRUE(fs::exists(p));
    }
    EXPECT_EQ(q("SELECT COALESCE(phash, 'none') FROM photos WHERE source_path LIKE '%clip.mp4'"), "none");
    EXPECT_EQ(q("SELECT original_name FROM photos WHERE source_path LIKE '%/B/IMG.jpg'"), "IMG.jpg");
    EXPECT_EQ(n("SELECT COUNT(*) FROM photo_events WHERE reason=" +
                sql_text(ledger::reasons::kImportedDeclinedOverride) + " AND batch_id=3 AND photo_id IS NULL"),
              3);
    EXPECT_FALSE(fs::exists(lib / ".orrerium" / "declined-override"));
    // The rows themselves are unchanged; the list learns the import from the photos.
    EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(b)), "recycle_failed");
    Json list = ok("import_declined_list", {{"runId", 3}, {"page", 0}});
    EXPECT_FALSE(list["rows"][0]["overridden_at"].is_null());
    EXPECT_TRUE(list["rows"][3]["overridden_at"].is_null());

    // While the work gate is held nothing is imported.
    {
        auto held = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("import_declined_override", {{"runId", 3}, {"ids", {gone}}}), jobs::kGateBusy);
    }
    for (const auto& bad : {Json{{"runId", 3}, {"ids", "all"}}, Json{{"runId", 3}, {"ids", {1.5}}},
                            Json{{"runId", 3}, {"ids", {"1"}}}, Json{{"ids", Json::array()}}})
        EXPECT_NE(refused("import_declined_override", bad).find("invalid args `"), std::string::npos) << bad.dump();
    EXPECT_EQ(n("SELECT COUNT(*) FROM photos"), 3);
}

// A declined file the import cleared out to the Trash is brought back to where it was
// declined and imported, as the screen offers; its row then says it stands there again. One
// whose Trash was emptied, or that another file took the place of, is refused with why, and
// nothing of it is imported.
TEST_F(Declined, AFileClearedOutToTheTrashIsBroughtBackImportedAndCountedByItsImport) {
    write_jpeg(src() / "binned.jpg");
    write_png(src() / "emptied.png");
    write_jpeg(src() / "taken.jpg");
    write_jpeg(src() / "linked.jpg");
    const std::string taken_bytes = read_file(src() / "taken.jpg");
    // The import that declined them and filed nothing.
    exec("INSERT INTO batches(id, sources, status, new_count, size_bytes) VALUES (3, '[]', 'done', 0, 0)");
    const int64_t binned = declined(3, (src() / "binned.jpg").string(), "exact_duplicate");
    const int64_t emptied = declined(3, (src() / "emptied.png").string(), "lower_quality");
    const int64_t taken = declined(3, (src() / "taken.jpg").string(), "exact_duplicate");
    const int64_t linked = declined(3, (src() / "linked.jpg").string(), "exact_duplicate");
    const std::string bytes = read_file(src() / "binned.jpg");
    // The import's clear-out: to the Trash, the rows marked.
    for (const char* name : {"binned.jpg", "emptied.png", "taken.jpg", "linked.jpg"})
        ASSERT_TRUE(recycle::send_to_bin(src() / name)) << name;
    exec("UPDATE import_declined SET disposition='recycled'");
    // The Trash emptied of one, and another file in the place of another.
    const auto listed = platform::trash_list(platform::trash_places());
    ASSERT_TRUE(listed);
    for (const auto& e : *listed)
        if (e.original == src() / "emptied.png") {
            fs::remove(e.stored);
            fs::remove(e.info);
        }
    write_file(src() / "taken.jpg", "someone else's file");
    // A link at a place is not the file: the Trash will not put its item over it.
    fs::create_symlink(src() / "binned.jpg", src() / "linked.jpg");
    setup_done();

    const Json result = ok("import_declined_override", {{"runId", 3}, {"ids", {binned, emptied, taken, linked}}});
    EXPECT_EQ(result["imported"], 1);
    EXPECT_EQ(result["refused"],
              (Json{"emptied.png: It is not in the Trash any more (the Trash may have been emptied), so there is "
                    "nothing to bring back. Nothing was imported.",
                    "taken.jpg: The file at " + (src() / "taken.jpg").string() +
                        " is not the one Orrerium declined any more \u2014 it has changed since. Nothing was imported; "
                        "import its folder again to have it judged afresh.",
                    "linked.jpg: " + (src() / "linked.jpg").string() +
                        " already exists \u2014 Orrerium will not overwrite it with the item from the Trash. Nothing was "
                        "imported."}));
    EXPECT_TRUE(fs::is_symlink(src() / "linked.jpg")) << "the link at the place stays";
    EXPECT_EQ(read_file(src() / "binned.jpg"), bytes) << "back where it was declined";
    const std::string where = " FROM photos WHERE source_path=" + sql_text((src() / "binned.jpg").string());
    ASSERT_EQ(n("SELECT COUNT(*)" + where), 1);
    EXPECT_EQ(read_file(lib / q("SELECT rel_path" + where)), bytes);
    EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(binned)), "left_in_place");
    EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(emptied)), "recycled");
    EXPECT_EQ(read_file(src() / "taken.jpg"), "someone else's file") << "the file in its place stays";
    // The taken place's declined file is still in the Trash, as it was.
    const auto after = platform::trash_list(platform::trash_places());
    ASSERT_TRUE(after);
    const auto still = std::find_if(after->begin(), after->end(),
                                    [&](const auto& e) { return e.original == src() / "taken.jpg"; });
    ASSERT_NE(still, after->end());
    EXPECT_EQ(read_file(still->stored), taken_bytes);
    EXPECT_EQ(n("SELECT COUNT(*) FROM photos"), 1);
    // The import's history counts the photo brought back among its own.
    EXPECT_EQ(q("SELECT batch_id" + where), "3");
    EXPECT_EQ(q("SELECT new_count || ' ' || size_bytes FROM batches WHERE id=3"),
              "1 " + std::to_string(bytes.size()));
    const Json list = ok("import_declined_list", {{"runId", 3}, {"page", 0}});
    EXPECT_FALSE(list["rows"][0]["overridden_at"].is_null());
}

// Only the bytes that were declined come back from the Trash: a file someone sent from the same
// place after the clear-out (newer, so the first one a search by place meets) stays in the
// Trash, and a row that recorded no bytes brings nothing back at all.
TEST_F(Declined, OnlyTheDeclinedBytesComeBackFromTheTrash) {
    write_jpeg(src() / "binned.jpg");
    write_jpeg(src() / "old.jpg");
    exec("INSERT INTO batches(id, sources, status, new_count, size_bytes) VALUES (3, '[]', 'done', 0, 0)");
    const int64_t binned = declined(3, (src() / "binned.jpg").string(), "exact_duplicate");
    const int64_t old = declined(3, (src() / "old.jpg").string(), "exact_duplicate", std::nullopt, "left_in_place",
                                 std::nullopt, kNothingRecorded);
    const std::string bytes = read_file(src() / "binned.jpg");
    for (const char* name : {"binned.jpg", "old.jpg"}) ASSERT_TRUE(recycle::send_to_bin(src() / name)) << name;
    exec("UPDATE import_declined SET disposition='recycled'");
    // Another picture, sent from the same place a moment later.
    write_png(src() / "binned.jpg");
    const std::string stranger = read_file(src() / "binned.jpg");
    ASSERT_TRUE(recycle::send_to_bin(src() / "binned.jpg"));
    exec("UPDATE import_declined SET declined_at=datetime('now','localtime','-1 minute')");
    setup_done();

    const Json result = ok("import_declined_override", {{"runId", 3}, {"ids", {binned, old}}});
    EXPECT_EQ(result["imported"], 1) << result.dump();
    EXPECT_EQ(result["refused"],
              (Json{"old.jpg: Orrerium kept no record of the bytes it declined, so it cannot tell which file in the "
                    "Trash is this one. Put it back from the Trash yourself and try again. Nothing was imported."}));
    EXPECT_EQ(read_file(src() / "binned.jpg"), bytes);
    EXPECT_FALSE(fs::exists(src() / "old.jpg"));
    std::vector<std::string> still;
    if (const auto after = platform::trash_list(platform::trash_places()))
        for (const auto& e : *after)
            if (e.original.parent_path() == src()) still.push_back(read_file(e.stored));
    std::sort(still.begin(), still.end());
    EXPECT_EQ(still.size(), 2u);
    EXPECT_NE(std::find(still.begin(), still.end(), stranger), still.end()) << "the later file stays in the Trash";
    EXPECT_EQ(n("SELECT COUNT(*) FROM photos"), 1);
}

TEST_F(Declined, OverrideRefusesALibraryOutsideTheVaultPlaces) {
    const fs::path outside = home.base() / "loose-library";
    fs::create_directories(outside);
    set_root(outside);
    const std::string got = refused("import_declined_override", {{"runId", 1}, {"ids", {1}}});
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got.find("invalid args"), std::string::npos);
    set_no_library();
    EXPECT_EQ(refused("import_declined_override", {{"runId", 1}, {"ids", {1}}}),
              "Set a library folder in Settings first.");
}

TEST_F(Declined, RecycleRestKeepsEveryGuardedFileAndJournalsTheRest) {
    const std::string photo = "photo bytes";
    const int64_t good_kept = kept("Photographs/2024/01/kept.jpg", photo);
    const int64_t missing_kept = kept("missing", "x");
    fs::remove(lib / "missing");

    auto file = [&](const std::string& name, const std::string& bytes) {
        write_file(src() / name, bytes);
        return (src() / name).string();
    };
    const std::string exact_ok = file("exact.jpg", photo);
    const std::string lower_ok = file("lower.jpg", "smaller copy");
    const std::string changed = file("changed.jpg", "other bytes now");
    const std::string kept_by_user = file("ticked.jpg", photo);
    const std::string both = file("both.jpg", photo);
    fs::create_symlink(exact_ok, src() / "link.jpg");
    write_file(home.vault_parent() / "Family" / "f.jpg", photo);
    write_file(lib / "Incoming" / "in.jpg", photo);

    struct Row {
        const char* name;
        int64_t id;
        std::string kept_reason;  // empty: recycled
    };
    const std::string unproven = "The source file was kept because Orrerium could not re-prove its own copy: ";
    std::vector<Row> rows = {
        {"archive entry", declined(5, (src() / "a.zip").string() + "::x.jpg", "exact_duplicate", good_kept),
         "This file is inside an archive. An archive is never changed, so there is nothing to send to the Trash."},
        {"inside the library", declined(5, (lib / "Incoming" / "in.jpg").string(), "exact_duplicate", good_kept),
         "This file is inside a folder Orrerium manages, so it is not sent to the Trash from here."},
        {"another vault", declined(5, (home.vault_parent() / "Family" / "f.jpg").string(), "exact_duplicate", good_kept),
         "This file belongs to your Family vault. Orrerium never sends one vault's photographs to the Trash while "
         "another one is open \u2014 open that vault to work on its files."},
        {"no kept photo", declined(5, exact_ok, "not_opened"), unproven + "the catalog row does not name a library file"},
        {"kept photo gone from the catalog", declined(5, exact_ok, "exact_duplicate", 424242),
         unproven + "the catalog row does not name a library file"},
        {"kept file missing", declined(5, exact_ok, "lower_quality", missing_kept),
         unproven + "the file is no longer there"},
        {"bytes changed since", declined(5, changed, "exact_duplicate", good_kept, "left_in_place", std::nullopt, photo),
         "This file was left where it is: it is not the file Orrerium declined any more (the file there holds 15 "
         "bytes where the catalog records 11), so it may hold something the library does not have."},
        {"declined before its bytes were recorded",
         declined(5, exact_ok, "exact_duplicate", good_kept, "left_in_place", std::nullopt, kNothingRecorded),
         "This file was left where it is: Orrerium did not record what it held when it was declined, so it cannot "
         "prove it is still that file."},
        {"deleted outside", declined(5, (src() / "deleted.jpg").string(), "exact_duplicate", good_kept),
         "The file is no longer at its declined location."},
        {"a link", declined(5, (src() / "link.jpg").string(), "lower_quality", good_kept),
         "The file is no longer at its declined location."},
        {"exact duplicate", declined(5, exact_ok, "exact_duplicate", good_kept), ""},
        {"lower quality", declined(5, lower_ok, "lower_quality", good_kept), ""},
    };
    const int64_t ticked = declined(5, kept_by_user, "exact_duplicate", good_kept);
    const int64_t in_both = declined(5, both, "exact_duplicate", good_kept);
    const int64_t done_before = declined(5, both, "exact_duplicate", good_kept, "recycle_failed", "Earlier.");
    const int64_t other_run = declined(6, both, "exact_duplicate", good_kept);

    // No ids: every row of the run still left in place, but the ticked one.
    Json result = ok("import_declined_recycle_rest", {{"runId", 5}, {"ids", Json::array()}, {"keepIds", {ticked}}});
    EXPECT_EQ(result, (Json{{"recycled", 3}, {"failed", 10}}));
    EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(in_both)), "recycled");

    for (const auto& r : rows) {
        const std::string where = " FROM import_declined WHERE id=" + std::to_string(r.id);
        if (r.kept_reason.empty()) {
            EXPECT_EQ(q("SELECT disposition" + where), "recycled") << r.name;
        } else {
            EXPECT_EQ(q("SELECT disposition" + where), "recycle_failed") << r.name;
            const std::string reason = q("SELECT reason" + where);
            EXPECT_TRUE(reason.ends_with(" " + r.kept_reason)) << r.name << ": " << reason;
        }
    }
    EXPECT_FALSE(fs::exists(exact_ok));
    EXPECT_FALSE(fs::exists(lower_ok));
    EXPECT_FALSE(fs::exists(both));
    EXPECT_TRUE(fs::exists(changed));
    EXPECT_TRUE(fs::exists(kept_by_user));
    EXPECT_TRUE(fs::is_symlink(src() / "link.jpg"));
    EXPECT_TRUE(fs::exists(lib / "Incoming" / "in.jpg"));
    EXPECT_TRUE(fs::exists(home.vault_parent() / "Family" / "f.jpg"));
    const fs::path trash = home.home() / ".local/share/Trash/files";
    EXPECT_EQ(read_file(trash / "exact.jpg"), photo);
    EXPECT_EQ(read_file(trash / "lower.jpg"), "smaller copy");
    EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(ticked)), "left_in_place");
    EXPECT_EQ(q("SELECT reason FROM import_declined WHERE id=" + std::to_string(done_before)), "Earlier.");
    EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(other_run)), "left_in_place");
    EXPECT_EQ(n("SELECT COUNT(*) FROM photo_events WHERE kind='recycled' AND batch_id=5 AND reason=" +
                sql_text(ledger::reasons::kDeclinedRecycleRest)),
              3);

    const fs::path journal = lib / ".orrerium/recycle-journals/declined-manual-5.jsonl";
    const auto lines = recycle::read_journal_lines(read_file(journal));
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> events;
    std::set<std::string> recycled_paths;
    for (const auto& l : lines) {
        EXPECT_EQ(l.op, "declined-manual-5");
        events.push_back(l.event);
        if (l.event == "recycled") recycled_paths.insert(l.paths.begin(), l.paths.end());
    }
    EXPECT_EQ(events.front(), "open");
    EXPECT_EQ(events.back(), "close");
    EXPECT_EQ(recycled_paths, (std::set<std::string>{exact_ok, lower_ok, both}));

    // An id both asked for and ticked is no candidate; everything guarded writes no journal.
    write_file(kept_by_user, photo);
    Json again = ok("import_declined_recycle_rest", {{"runId", 5}, {"ids", {ticked}}, {"keepIds", {ticked}}});
    EXPECT_EQ(again, (Json{{"recycled", 0}, {"failed", 0}}));
    EXPECT_TRUE(fs::exists(kept_by_user));
    const int64_t guarded = declined(9, (src() / "b.zip").string() + "::y.jpg", "exact_duplicate", good_kept);
    EXPECT_EQ(ok("import_declined_recycle_rest", {{"runId", 9}, {"ids", {guarded}}, {"keepIds", Json::array()}}),
              (Json{{"recycled", 0}, {"failed", 1}}));
    EXPECT_FALSE(fs::exists(lib / ".orrerium/recycle-journals/declined-manual-9.jsonl"));

    {
        auto held = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("import_declined_recycle_rest", {{"runId", 5}, {"ids", Json::array()}, {"keepIds", Json::array()}}),
                  jobs::kGateBusy);
    }
    for (const auto& bad : {Json{{"runId", 5}, {"ids", nullptr}, {"keepIds", Json::array()}},
                            Json{{"runId", 5}, {"ids", Json::array()}, {"keepIds", {-1.5}}},
                            Json{{"runId", "5"}, {"ids", Json::array()}, {"keepIds", Json::array()}},
                            Json{{"runId", 5}, {"ids", Json::array()}}})
        EXPECT_NE(refused("import_declined_recycle_rest", bad).find("invalid args `"), std::string::npos) << bad.dump();
}

TEST_F(Declined, AfterTheTrashCallTheDiskDecidesEachRow) {
    const int64_t kept_id = kept("Photographs/kept.jpg", "same");
    auto row = [&](const std::string& folder) {
        write_file(src() / folder / "d.jpg", "same");
        return declined(11, (src() / folder / "d.jpg").string(), "exact_duplicate", kept_id);
    };
    const int64_t untouched = row("stays");
    const int64_t removed = row("goes");
    const int64_t unreadable = row("loop");
    const auto settings = c.state.settings_copy();

    // A Trash that takes only the file of "goes", and leaves "loop" in a state no one can read.
    auto send = [&](const std::vector<const file_guard::Proven*>&) -> Status {
        fs::remove(src() / "goes" / "d.jpg");
        fs::remove_all(src() / "loop");
        fs::create_symlink(src() / "loop", src() / "loop");
        return {};
    };
    auto result = decline::recycle_rest(lib, settings, 11, {}, {}, send);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->recycled, 1);
    EXPECT_EQ(result->failed, 2);
    auto state = [&](int64_t id) {
        return q("SELECT disposition || ' | ' || reason FROM import_declined WHERE id=" + std::to_string(id));
    };
    EXPECT_EQ(state(removed), "recycled | " + kExact);
    EXPECT_EQ(state(untouched),
              "recycle_failed | " + kExact + " The Trash did not take this file, so it is still exactly where it was.");
    EXPECT_EQ(state(unreadable), "recycle_failed | " + kExact +
                                     " Orrerium could not tell whether the Trash took this file: Too many levels of "
                                     "symbolic links");
}

// The kept photo's file, or the declined file itself, holding other bytes than the ones
// recorded (of the same length, so that no length or presence test tells them apart): the
// declined file stays where it is, with the sentence why; only the pair proven by content goes.
TEST_F(Declined, ACopyGoesOnlyWhileTheKeptPhotoAndTheDeclinedFileHoldTheirRecordedBytes) {
    const std::string photo = "the kept photograph's bytes";
    const std::string stranger = "another photograph's bytes!";  // the same length
    ASSERT_EQ(photo.size(), stranger.size());
    const int64_t replaced_kept = kept("Photographs/2024/01/replaced.jpg", photo);
    const int64_t good_kept = kept("Photographs/2024/01/good.jpg", photo);
    auto file = [&](const std::string& name, const std::string& bytes) {
        write_file(src() / name, bytes);
        return (src() / name).string();
    };
    const std::string twin = file("twin.jpg", photo);
    const std::string lower = file("lower.jpg", "a smaller copy of it");
    const std::string fine = file("fine.jpg", photo);
    const int64_t of_replaced = declined(12, twin, "exact_duplicate", replaced_kept);
    const int64_t overwritten = declined(12, lower, "lower_quality", good_kept);
    const int64_t proven = declined(12, fine, "exact_duplicate", good_kept);
    const auto settings = c.state.settings_copy();
    before_act();

    // The kept photo's library file now holds another picture; the declined lower-quality
    // file was replaced at its path by a photo never imported.
    write_file(lib / "Photographs/2024/01/replaced.jpg", stranger);
    write_file(lower, "a photo not imported");  // the same length again
    auto result = decline::recycle_rest(lib, settings, 12, {}, {}, recycle::send_proven_to_bin);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->recycled, 1);
    EXPECT_EQ(result->failed, 2);
    auto state = [&](int64_t id) {
        return q("SELECT disposition || ' | ' || reason FROM import_declined WHERE id=" + std::to_string(id));
    };
    EXPECT_EQ(state(of_replaced),
              "recycle_failed | " + kExact +
                  " The source file was kept because Orrerium could not re-prove its own copy: the file there is not "
                  "this photo: its content is not what the catalog records");
    EXPECT_EQ(state(overwritten),
              "recycle_failed | " + kLower +
                  " This file was left where it is: it is not the file Orrerium declined any more (the file there is "
                  "not this photo: its content is not what the catalog records), so it may hold something the library "
                  "does not have.");
    EXPECT_EQ(state(proven), "recycled | " + kExact);
    EXPECT_EQ(read_file(twin), photo);  // the only true bytes outside the library stay
    EXPECT_EQ(read_file(lower), "a photo not imported");
    EXPECT_FALSE(fs::exists(fine));
    const fs::path trash = home.home() / ".local/share/Trash/files";
    EXPECT_EQ(read_file(trash / "fine.jpg"), photo);
    EXPECT_FALSE(fs::exists(trash / "twin.jpg"));
    EXPECT_FALSE(fs::exists(trash / "lower.jpg"));

    // Put back as the catalog records it, the kept photo proves its copy again.
    write_file(lib / "Photographs/2024/01/replaced.jpg", photo);
    exec("UPDATE import_declined SET disposition='left_in_place' WHERE id=" + std::to_string(of_replaced));
    result = decline::recycle_rest(lib, settings, 12, {of_replaced}, {}, recycle::send_proven_to_bin);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->recycled, 1);
    EXPECT_FALSE(fs::exists(twin));
}

// Another file put at a declined file's name after its proof, right as the Trash call begins
// (of the same length, or a link to someone's picture): the call refuses it at the rename, the
// file stays where it is, out of the Trash, and its row says what changed.
TEST_F(Declined, AFileSwappedInAtTheNameAsTheTrashCallBeginsStays) {
    const std::string photo = "the declined photograph's bytes";
    const std::string stranger = "a photograph never imported!!!!";  // the same length
    ASSERT_EQ(photo.size(), stranger.size());
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& k : {Case{"same-length.jpg", false}, Case{"link.jpg", true}}) {
        SCOPED_TRACE(k.name);
        const int64_t kept_id = kept(std::string("Photographs/2024/02/") + k.name, photo);
        const fs::path at = src() / k.name;
        write_file(at, photo);
        const int64_t id = declined(14, at.string(), "exact_duplicate", kept_id);
        const fs::path someones = src() / "elsewhere" / k.name;
        write_file(someones, stranger);
        const auto settings = c.state.settings_copy();
        before_act();

        auto swap_then_send = [&](const std::vector<const file_guard::Proven*>& files) -> Status {
            fs::remove(at);
            if (k.link) fs::create_symlink(someones, at);
            else write_file(at, stranger);
            return recycle::send_proven_to_bin(files);
        };
        auto result = decline::recycle_rest(lib, settings, 14, {id}, {}, swap_then_send);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->recycled, 0);
        EXPECT_EQ(result->failed, 1);
        const std::string state =
            q("SELECT disposition || ' | ' || reason FROM import_declined WHERE id=" + std::to_string(id));
        EXPECT_EQ(state.rfind("recycle_failed | " + kExact + " This file was left where it is: it is not the file", 0),
                  0u)
            << state;
        EXPECT_EQ(fs::is_symlink(at), k.link);
        EXPECT_EQ(read_file(at), stranger);
        EXPECT_EQ(read_file(someones), stranger);
        EXPECT_FALSE(fs::exists(home.home() / ".local/share/Trash/files" / k.name));
        fs::remove(at);  // the test's own stand-in, before the library is checked
        fs::remove(someones);
    }
}

// A declined file that is the kept photo's own library file under a second name (a hard link
// in the user's folder) is no copy of it: it stays, with the sentence, while a true copy of
// the same bytes goes.
TEST_F(Declined, APhotosOwnFileUnderASecondNameIsNeverSentAsACopyOfItself) {
    const std::string photo = "the photograph's only bytes";
    const int64_t own_photo = kept("Photographs/2024/01/own.jpg", photo);
    fs::create_directories(src());
    const fs::path second_name = src() / "own.jpg";
    fs::create_hard_link(lib / "Photographs/2024/01/own.jpg", second_name);
    write_file(src() / "copy.jpg", photo);
    const int64_t own = declined(13, second_name.string(), "exact_duplicate", own_photo);
    const int64_t copy = declined(13, (src() / "copy.jpg").string(), "exact_duplicate", own_photo);
    const auto settings = c.state.settings_copy();
    before_act();

    auto result = decline::recycle_rest(lib, settings, 13, {}, {}, recycle::send_proven_to_bin);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->recycled, 1);
    EXPECT_EQ(result->failed, 1);
    const std::string kept_state =
        q("SELECT disposition || ' | ' || reason FROM import_declined WHERE id=" + std::to_string(own));
    EXPECT_EQ(kept_state.rfind("recycle_failed | " + kExact, 0), 0u) << kept_state;
    EXPECT_NE(kept_state.find("it is the very file about to go, not another copy of it"), std::string::npos)
        << kept_state;
    EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(copy)), "recycled");
    EXPECT_EQ(read_file(lib / "Photographs/2024/01/own.jpg"), photo);
    EXPECT_EQ(read_file(second_name), photo);
    EXPECT_FALSE(fs::exists(src() / "copy.jpg"));
    EXPECT_FALSE(fs::exists(home.home() / ".local/share/Trash/files/own.jpg"));
    fs::remove(second_name);  // the test's own second name, before the library is checked
}

// Importing after all takes the file that was declined and no other: a file changed at its
// place since is refused with a sentence and nothing is filed; a row declined before its bytes
// were recorded has nothing to compare with and is imported as its file stands.
TEST_F(Declined, ImportingAfterAllTakesOnlyTheFileThatWasDeclined) {
    write_jpeg(src() / "changed.jpg");
    write_png(src() / "same.png");
    write_jpeg(src() / "older.jpg");
    const int64_t changed = declined(13, (src() / "changed.jpg").string(), "lower_quality");
    const int64_t same = declined(13, (src() / "same.png").string(), "lower_quality");
    const int64_t older = declined(13, (src() / "older.jpg").string(), "lower_quality", std::nullopt, "left_in_place",
                                   std::nullopt, kNothingRecorded);
    write_png(src() / "changed.jpg");  // another picture under the declined file's name

    Json result = ok("import_declined_override", {{"runId", 13}, {"ids", {changed, same, older}}});
    EXPECT_EQ(result["imported"], 2);
    EXPECT_EQ(result["refused"],
              (Json{"changed.jpg: The file at " + (src() / "changed.jpg").string() +
                    " is not the one Orrerium declined any more \u2014 it has changed since. Nothing was imported; "
                    "import its folder again to have it judged afresh."}));
    EXPECT_EQ(n("SELECT COUNT(*) FROM photos WHERE source_path=" + sql_text((src() / "changed.jpg").string())), 0);
    EXPECT_EQ(n("SELECT COUNT(*) FROM photos WHERE source_path=" + sql_text((src() / "same.png").string())), 1);
    EXPECT_EQ(n("SELECT COUNT(*) FROM photos WHERE source_path=" + sql_text((src() / "older.jpg").string())), 1);
    EXPECT_FALSE(fs::exists(lib / ".orrerium" / "declined-override"));
    EXPECT_TRUE(fs::exists(src() / "changed.jpg"));
}

// The copies of a pass are made in a folder of its own, recorded before it is made: the pass
// takes it away at its end, and the launch after a kill the copy it left there; whatever else
// stands in the override's folder (nothing recorded it) is never removed.
TEST_F(Declined, ImportingAfterAllRemovesOnlyWhatItsOwnPassMade) {
    const fs::path work = decline::declined_override_dir(lib);
    fs::create_directories(work / "kept folder");
    write_file(work / "notes.txt", "someone's notes");
    write_file(work / "kept folder" / "IMG.jpg", "someone's picture");
    write_file(work / "qz_1_1.tmp", "a look-alike of a copy");
    const auto standing = [&] {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(work, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            out[fs::relative(it->path(), work).string()] = it->is_regular_file() ? read_file(it->path()) : "<folder>";
        return out;
    };
    const auto before = standing();
    write_jpeg(src() / "A.jpg");
    // (a file no picture decoder reads: the killed child runs no decoder's threads)
    write_file(src() / "clip.mp4", "not really a video");
    const int64_t a = declined(21, (src() / "A.jpg").string(), "exact_duplicate");
    const int64_t b = declined(21, (src() / "clip.mp4").string(), "exact_duplicate");

    // A pass that ends: its own folder goes, nothing else.
    EXPECT_EQ(ok("import_declined_override", {{"runId", 21}, {"ids", {a}}})["imported"], 1);
    EXPECT_EQ(standing(), before);
    EXPECT_EQ(n("SELECT COUNT(*) FROM file_intents WHERE kind='import_staging_folder'"), 0);

    // A pass killed with its copy made, before the copy is filed: the next launch removes the copy
    // and the pass's folder by their record, and nothing else.
    // The pass opens a connection of its own: the point it ends at is a trigger every connection
    // of the child sees, calling a function every connection the child opens has.
    before_act();
    const auto repaired = testing_support::killed_then_repaired(
        lib, c.state.settings_copy(), [] {},
        [&](catalog::Connection& child) {
            using Entry = int (*)(sqlite3*, char**, const sqlite3_api_routines*);
            const Entry with_end_here = [](sqlite3* db, char**, const sqlite3_api_routines*) {
                return ::sqlite3_create_function(
                    db, "qz_test_end_here", 0, SQLITE_UTF8, nullptr,
                    [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); }, nullptr, nullptr);
            };
            if (::sqlite3_auto_extension(reinterpret_cast<void (*)()>(with_end_here)) != SQLITE_OK ||
                !child.exec("CREATE TRIGGER qz_test_end_here BEFORE INSERT ON photos BEGIN SELECT qz_test_end_here(); END"))
                ::_exit(3);
            (void)decline::run_declined_override(lib, c.state.settings_copy(), 21, {b});
        },
        "the photo's row", [&] {
            auto conn = catalog();
            EXPECT_TRUE(conn.exec("DROP TRIGGER qz_test_end_here"));
        });
    EXPECT_EQ(repaired.stuck, 0);
    EXPECT_NE(standing(), before) << "the killed pass left its copy";
    {
        auto conn = catalog();
        auto removed = staging_copies::remove_left(conn);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, 1);
    }
    EXPECT_EQ(standing(), before);
    EXPECT_EQ(n("SELECT COUNT(*) FROM file_intents WHERE kind='import_staging_folder'"), 0);
    EXPECT_EQ(n("SELECT COUNT(*) FROM photos"), 1);
    EXPECT_EQ(read_file(src() / "clip.mp4"), "not really a video");
}

// A rest killed after the Trash took its batch and before any row was marked: the journal's
// batch line names the files sent. The rest asked for again marks a file the Trash holds from
// that place with the declined bytes as recycled (so importing it after all brings it back),
// and still tells a file the user removed, or another file sent from the same place, as gone.
TEST_F(Declined, ARestCutShortAfterTheTrashTookItsBatchIsSettledByTheNextRest) {
    const std::string photo = "the kept photograph's bytes";
    const int64_t kept_id = kept("Photographs/2024/01/kept.jpg", photo);
    exec("INSERT INTO batches(id, sources, status, new_count, size_bytes) VALUES (12, '[]', 'done', 0, 0)");
    // The batch that named a file: the rest's own, or the import's Move Go's checkpoint.
    const std::string rest = "declined-manual-12", go = "declined-12";
    struct Row {
        const char* folder;
        const std::string* named_by;  // the batch naming it, none when no batch did
        bool sent_as_declined;  // else the user removed it (not named) or sent another file from there
        const char* disposition;
    };
    const std::vector<Row> table = {
        {"cut", &rest, true, "recycled"},
        {"removed", nullptr, false, "recycle_failed"},
        {"other", &rest, false, "recycle_failed"},
        {"cut by go", &go, true, "recycled"},
    };
    std::map<std::string, int64_t> ids;
    std::map<std::string, recycle::JournalLine> batches;
    for (const auto& r : table) {
        fs::create_directories(src() / r.folder);
        const fs::path file = src() / r.folder / "d.jpg";
        write_file(file, photo);
        ids[r.folder] = declined(12, file.string(), "exact_duplicate", kept_id);
        if (!r.named_by) continue;
        recycle::JournalLine& batch = batches[*r.named_by];
        batch.op = *r.named_by;
        batch.ts = recycle::journal_timestamp();
        batch.event = "batch";
        batch.paths.push_back(file.string());
    }
    exec("UPDATE import_declined SET declined_at=datetime('now','localtime','-1 minute')");
    for (const auto& [op, batch] : batches)
        ASSERT_TRUE(recycle::append_journal_line(lib / ".orrerium" / recycle::kJournalFolder / (op + ".jsonl"), batch));
    for (const auto& r : table) {
        const fs::path file = src() / r.folder / "d.jpg";
        if (r.sent_as_declined) {
            ASSERT_TRUE(recycle::send_to_bin(file));
        } else if (r.named_by) {
            write_file(file, "another photograph's bytes");
            ASSERT_TRUE(recycle::send_to_bin(file));
        } else {
            fs::remove(file);
        }
    }
    setup_done();

    const Json result =
        ok("import_declined_recycle_rest", {{"runId", 12}, {"ids", Json::array()}, {"keepIds", Json::array()}});
    EXPECT_EQ(result["recycled"], 2) << result.dump();
    EXPECT_EQ(result["failed"], 2);
    for (const auto& r : table)
        EXPECT_EQ(q("SELECT disposition FROM import_declined WHERE id=" + std::to_string(ids[r.folder])), r.disposition)
            << r.folder;
    EXPECT_EQ(q("SELECT reason FROM import_declined WHERE id=" + std::to_string(ids["removed"])),
              kExact + " The file is no longer at its declined location.");

    // Marked as sent, the file comes back from the Trash when the user imports it after all.
    const Json back = ok("import_declined_override", {{"runId", 12}, {"ids", {ids["cut"]}}});
    EXPECT_EQ(back["imported"], 1) << back.dump();
    EXPECT_EQ(read_file(src() / "cut" / "d.jpg"), photo);
}

}  // namespace
