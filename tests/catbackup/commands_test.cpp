// The decisions backup through the command bridge, as a page would call it: a library's
// decisions written out, shown, restored into another library whose photographs arrive later,
// and the parked decisions reattached.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "catbackup/format.h"
#include "catbackup/records.h"
#include "core/strict_json.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/library_test.h"
#include "support/second_mount.h"
#include "support/test_child.h"
#include "vaults/records.h"

namespace catbackup_commands_test {

namespace fs = std::filesystem;
using core::Json;

// The nine section keys in the order the preview lists them and a full restore reports them. Tests
// index into reports with that order in mind, so position 5 is photo_marks and position 8 is
// ledger. A key moved here breaks those numbers as well as the direct comparisons. The same list
// serves as "everything" when a test exports or restores a whole library.
const std::vector<std::string> kAll = {"categories",     "sort_corrections", "pass_corrections",
                                       "learning_state", "albums",           "photo_marks",
                                       "dup_decisions",  "meta_provenance",  "ledger"};

// Reads in binary, so two calls can be compared byte for byte before and after a command. A path
// that cannot be opened gives an empty string, not an error, so an unchanged result means
// something only for a file known to exist beforehand.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fixture with two libraries and a place outside both. The inherited `lib` plays library A and is
// the one commands act on until `use` points the settings elsewhere; `other` plays library B;
// `shelf` receives the backup files. The SQL helpers take a library path and open its catalog
// directly, so they can look at A while commands run on B, or the reverse. The remaining helpers
// export, unpack a backup and read the reports.
class Backups : public testing_support::LibraryTest {
  protected:
    // `home` belongs to the base class, which is constructed first, so it can be used in these
    // initialisers. The space in the folder name carries a path with a blank through each test
    // that uses library B.
    fs::path other = home.base() / "library B";
    fs::path shelf = home.base() / "shelf";

    // The base set-up comes first because it prepares the environment the rest builds on. A failed
    // assertion here makes gtest skip the test body, so no test runs against a library B that has
    // no catalog.
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_TRUE(testing_support::fresh_catalog(other));
        fs::create_directories(shelf);
    }
    // Takes a copy of the current settings and changes one member before putting them back, so the
    // other settings survive the switch. Commands called afterwards work on the given library;
    // backup files already written stay where they are.
    void use(const fs::path& library) {
        auto s = c.state.settings_copy();
        s.library_root = library.string();
        c.state.replace_settings(s);
    }
    // Runs SQL behind the commands' back, on a connection that closes when the helper returns. The
    // assertions leave this helper only, not the calling test, so a failed script is reported
    // together with its SQL and the test then goes on to its own checks.
    void run_in(const fs::path& library, const std::string& sql) {
        auto conn = testing_support::fresh_catalog(library);
        ASSERT_TRUE(conn) << conn.error();
        auto ok = conn->exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
    // The query answers on two levels: it may fail, and it may succeed without a value. Both give
    // -1, which no COUNT can return, so an expected 0 is not met by a broken query. A failed query
    // is also recorded as a test failure with its error text.
    int64_t count_in(const fs::path& library, const std::string& sql) {
        auto conn = testing_support::fresh_catalog(library);
        auto n = conn->query_int(sql);
        EXPECT_TRUE(n) << (n ? "" : n.error());
        return n && *n ? **n : -1;
    }
    // Gives "(none)" for a query that fails as well as for one without a value, so a test can
    // state that a row is absent. It adds no failure of its own. Numeric columns are read through
    // it too, as in the check that not_a_meme is "1".
    std::string text_in(const fs::path& library, const std::string& sql) {
        auto conn = testing_support::fresh_catalog(library);
        auto v = conn->query_text(sql);
        return v && *v ? **v : std::string("(none)");
    }
    // One INSERT built from the hash alone: "h1" gives the path 2024/05/h1.jpg and the name
    // h1.jpg. The closing semicolon lets calls be joined with + and followed by more SQL. The hash
    // goes in unquoted, so it must not contain a quote. No file is written, and the verdict
    // columns keep their defaults.
    static std::string photo(const std::string& hash) {
        return "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('" + hash +
               "', 10, '2024-05-01', 2024, 5, '2024/05/" + hash + ".jpg', '" + hash + ".jpg');";
    }
    // Library A as a user leaves it after a while.
    void fill_library_a() {
        // The order inside this script matters. Rows point at photographs by hash through
        // subqueries, so the photographs go in first, and album_id 1 relies on 'Trip' being the
        // first album. 'gone' is inserted so that group 3 can refer to it and is deleted last,
        // which leaves a group with a member no hash can name. 'hX' has a correction but no
        // photograph. Many later counts, such as 11 categories and 3 events, are read off this
        // script.
        run_in(lib, photo("h1") + photo("h2") + photo("h3") + photo("gone") +
                        "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) "
                        "VALUES ('d1', 10, 'd.jpg', '/cards/d.jpg', '/arch/d.jpg');"
                        "UPDATE categories SET folder='Funny' WHERE code='memes';"
                        "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
                        "VALUES ('cats', 'Cats', 'Cats/Indoor', 'keep', 0, 1);"
                        "INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind, score, reasons, decided_at) "
                        "VALUES ('h1','meme','photo',80,'text','2024-01-01 10:00:00'),"
                        "('hX','photo','meme',30,'','2024-01-02 10:00:00'),"
                        "('h2','screenshot','photo',55,'ui','2024-01-03 10:00:00');"
                        "INSERT INTO pass_corrections(hash, guessed_kind, chosen_kind, decided_at) "
                        "VALUES ('', 'ticket', 'boarding_pass', '2024-02-01 09:00:00');"
                        "INSERT INTO learning_state(key, value) VALUES ('enabled','1'),"
                        "('reset_at_id', (SELECT id FROM sort_corrections WHERE hash='hX'));"
                        "INSERT INTO albums(name, created_at) VALUES ('Trip', '2024-06-01 08:00:00'),"
                        "('Empty', '2024-06-02 08:00:00');"
                        "INSERT INTO album_photos(album_id, photo_id, added_at) VALUES "
                        "(1, (SELECT id FROM photos WHERE hash='h2'), '2024-06-01 09:00:00'),"
                        "(1, (SELECT id FROM photos WHERE hash='h1'), '2024-06-01 09:30:00');"
                        "UPDATE photos SET not_a_meme=1 WHERE hash='h3';"
                        "UPDATE photos SET sort_verdict='photo', meme_routable=0 WHERE hash='h1';"
                        "INSERT INTO dup_groups(id, kind, key_hash, threshold, note, resolved_at, created_at) VALUES "
                        "(1, 'exact', 'h1', 0, 'kept the sharp one', '2024-07-01 10:00:00', '2024-06-30 10:00:00'),"
                        "(2, 'similar', '', 90, '', NULL, '2024-06-30 11:00:00'),"
                        "(3, 'exact', 'gone', 0, '', NULL, '2024-06-30 12:00:00');"
                        "INSERT INTO dup_members(group_id, photo_id, duplicate_id, bytes, format, kept) VALUES "
                        "(1, (SELECT id FROM photos WHERE hash='h1'), NULL, 10, 'jpeg', 1),"
                        "(1, NULL, (SELECT id FROM duplicates WHERE hash='d1'), 10, 'jpeg', 0),"
                        "(2, (SELECT id FROM photos WHERE hash='h2'), NULL, 10, 'jpeg', 0),"
                        "(2, (SELECT id FROM photos WHERE hash='h1'), NULL, 12, 'jpeg', 1),"
                        "(3, (SELECT id FROM photos WHERE hash='gone'), NULL, 10, 'jpeg', 0);"
                        "INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_id, from_name, "
                        "from_path, merged_at) VALUES ((SELECT id FROM photos WHERE hash='h2'), 'taken_at', "
                        "'2020-01-01', 'duplicate', 44, 'IMG_1.jpg', '/cards/IMG_1.jpg', '2024-07-02 10:00:00');"
                        "INSERT INTO photo_events(photo_id, hash, kind, to_path, reason, at) VALUES "
                        "((SELECT id FROM photos WHERE hash='h1'), 'h1', 'imported', '2024/05/h1.jpg', '', "
                        "'2024-05-01 10:00:00'),"
                        "((SELECT id FROM photos WHERE hash='h3'), NULL, 'moved', '2024/05/h3.jpg', 'tidy', "
                        "'2024-05-02 10:00:00'),"
                        "(NULL, NULL, 'recycled', NULL, '', '2024-05-03 10:00:00');"
                        "DELETE FROM photos WHERE hash='gone';");
    }
    // `replace`: the user confirmed replacing a file already there.
    std::string exported(const std::vector<std::string>& sections, const std::string& name = "decisions",
                         bool replace = false) {
        // The name is taken relative to the shelf and the answer is the path really written, so
        // "decisions" comes back ending in decisions.qzbackup. With `replace` left false, a second
        // export under the same name is refused; a test that writes a name twice has to pass true.
        Json r = ok("catalog_backup_export",
                    {{"path", (shelf / name).string()}, {"sections", sections}, {"replace", replace}});
        return r.is_string() ? r.get<std::string>() : std::string();
    }
    // Unwraps the body from the envelope without comparing it with the checksum, so it shows what
    // was written and not whether the file would be accepted. Acceptance is tested through the
    // inspect and restore commands.
    Json body_of(const std::string& path) { return Json::parse(slurp(path))["body"]; }
    // The pointer leads into the report passed in, so the report has to be a named value that
    // outlives it. A section the report does not mention gives null, which `counts` turns into a
    // test failure instead of a crash.
    static const Json* section(const Json& report, const std::string& key) {
        for (const auto& s : report["sections"])
            if (s["key"] == key) return &s;
        return nullptr;
    }
    // The six numbers stand for offered, added, already present, conflicted, parked and detached,
    // in that order. Detached rows are also among the added ones: {3, 3, 0, 0, 0, 3} is three rows
    // written, all without their photograph. Parked need not add up with the others, since albums
    // offer albums but park memberships, as in {2, 2, 0, 0, 2, 0}. The null check uses ASSERT,
    // which is why the helper returns void.
    static void counts(const Json* s, std::vector<int64_t> want) {
        ASSERT_NE(s, nullptr);
        const std::vector<int64_t> got = {s->at("offered").get<int64_t>(),         s->at("added").get<int64_t>(),
                                          s->at("already_present").get<int64_t>(), s->at("conflicted").get<int64_t>(),
                                          s->at("parked").get<int64_t>(),          s->at("detached").get<int64_t>()};
        EXPECT_EQ(got, want) << s->at("key");
    }
};

// A new catalog has no table for parked rows. The first command that needs it creates the table
// and its index, while the recorded schema version stays as it was, so creating it does not count
// as a schema upgrade.
TEST_F(Backups, ParkedRowsTableIsMadeOnFirstUse) {
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM sqlite_master WHERE name='restore_pending'"), 0);
    const std::string version = text_in(lib, "SELECT value FROM schema_meta WHERE key='schema_version'");
    EXPECT_EQ(ok("catalog_restore_pending").dump(), "[]");
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('restore_pending', "
                            "'idx_restore_pending_hash')"),
              2);
    // Comparing the dumped text checks the member order as well as the values. With nothing
    // parked, each number is 0 and the section list is empty, so a reattach on a library that
    // never had a restore is an ordinary answer and not an error.
    EXPECT_EQ(ok("catalog_restore_reattach").dump(),
              R"({"waiting":0,"attached":0,"superseded":0,"still_waiting":0,"sections":[],"unreadable":0})");
    EXPECT_EQ(text_in(lib, "SELECT value FROM schema_meta WHERE key='schema_version'"), version);
}

TEST_F(Backups, PreviewCountsWhatTheLibraryHoldsInCatalogueOrder) {
    consistency.opt_out("the preview only reads rows that stand for files the test never writes");
    Json empty = ok("catalog_backup_preview");
    // The size is asserted before the loop so that the nine indexes below refer to entries the
    // command really returned.
    ASSERT_EQ(empty.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(empty[i]["key"], kAll[i]);
    EXPECT_EQ(empty[0]["rows"], 10);  // the built-in categories
    EXPECT_EQ(empty[5]["rows"], 0);
    EXPECT_EQ(empty[0].dump(),
              R"({"key":"categories","label":"Your categories","detail":"Every category you defined or changed )"
              "\u2014"
              R"( its name, its folder, and what Orrerium does with photos in it. Nothing else in Orrerium can save )"
              R"(these.","join":"self_contained","default_on":true,"rows":10})");

    fill_library_a();
    Json full = ok("catalog_backup_preview");
    std::vector<int64_t> rows;
    for (const auto& e : full) rows.push_back(e["rows"]);
    // Three groups although only two can be carried; one mark per photograph however many verdicts.
    EXPECT_EQ(rows, (std::vector<int64_t>{11, 3, 1, 2, 2, 2, 3, 1, 3}));

    // A count that cannot run counts 0 and leaves the others.
    exec("DROP TABLE pass_corrections");
    // Only the count for the dropped table changes, from 1 to 0, and the corrections before it
    // still show 3. The preview is more lenient here than the export, which refuses the whole
    // backup when a chosen section's table is missing.
    full = ok("catalog_backup_preview");
    EXPECT_EQ(full[2]["rows"], 0);
    EXPECT_EQ(full[1]["rows"], 3);
}

TEST_F(Backups, EveryCommandButInspectionNeedsALibrary) {
    // The file has to be written while a library is still configured, because exporting is one of
    // the commands that will refuse without one.
    const std::string file = exported({"ledger"});
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    // The arguments are well formed for each command, so the refusal can come only from the absent
    // library and not from a missing or mistyped key.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"catalog_backup_preview", Json::object()},
             {"catalog_backup_export", {{"path", (shelf / "x").string()}, {"sections", Json::array()}}},
             {"catalog_backup_restore", {{"path", file}, {"sections", Json::array()}}},
             {"catalog_restore_pending", Json::object()},
             {"catalog_restore_reattach", Json::object()}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refused(name, args), "no library configured");
    }
    Json summary = ok("catalog_backup_inspect", {{"path", file}});
    ASSERT_EQ(summary["sections"].size(), 1u);
    // Inspection describes the file from the file itself. The ledger of an untouched library is
    // carried as a chosen section with no events, so the section is still listed, with 0 rows,
    // instead of being dropped.
    EXPECT_EQ(summary["sections"][0].dump(),
              R"({"key":"ledger","label":"The provenance ledger","detail":"The append-only record of every photograph )"
              R"(imported, held, routed, moved, recycled and restored. Usually the largest part of a backup.",)"
              R"("join":"attach_if_possible","default_on":true,"rows":0})");
    // No library is configured at this point, yet the answer speaks of the missing key. Arguments
    // are therefore checked before the library is looked for, and a page learns about a malformed
    // call first.
    EXPECT_EQ(refused("catalog_backup_export", {{"path", "x"}}),
              "invalid args `sections` for command `catalog_backup_export`: command catalog_backup_export missing "
              "required key sections");
    EXPECT_EQ(refused("catalog_backup_inspect", {{"path", 5}}),
              "invalid args `path` for command `catalog_backup_inspect`: invalid type: integer `5`, expected a string");
}

TEST_F(Backups, ExportNamesItsFileAndWritesTheChosenSectionsWithTheirNotes) {
    fill_library_a();
    fs::create_directories(shelf / "folder");
    // Pairs of the name given and the file expected. A name with an extension is kept, so
    // decisions.json stays as it is; one without gets .qzbackup. The leading dot of .hidden does
    // not start an extension. "folder" already exists as a directory, but the finished name is
    // folder.qzbackup, so the two lie side by side. Missing parents such as new/deep are created.
    const std::vector<std::pair<std::string, std::string>> names = {{"decisions", "decisions.qzbackup"},
                                                                    {"decisions.json", "decisions.json"},
                                                                    {".hidden", ".hidden.qzbackup"},
                                                                    {"folder", "folder.qzbackup"},
                                                                    {"new/deep/one", "new/deep/one.qzbackup"}};
    for (const auto& [given, written] : names) {
        SCOPED_TRACE(given);
        Json r = ok("catalog_backup_export", {{"path", (shelf / given).string()}, {"sections", Json::array()}});
        EXPECT_EQ(r, (shelf / written).string());
        EXPECT_TRUE(fs::is_regular_file(shelf / written));
    }
    // An export with no sections chosen still gives a complete file. It carries no decisions, and
    // its two notes are the general ones: what a backup is not, and where the edit sidecars live.
    Json empty = body_of((shelf / "decisions.qzbackup").string());
    for (const auto& key : kAll) EXPECT_TRUE(empty[key].is_null()) << key;
    EXPECT_EQ(empty["sections"], Json::array());
    ASSERT_EQ(empty["notes"].size(), 2u);
    EXPECT_EQ(empty["notes"][0],
              "This backup carries decisions, not photographs. It does not contain a single image file, and it cannot "
              "rebuild a photo library on its own.");
    // The note is checked up to the word "inside" only, so the rest of its wording may change
    // without breaking this test. The part that must hold is the path, which has to name this
    // library's own folder.
    EXPECT_TRUE(empty["notes"][1].get<std::string>().starts_with("Edit sidecars are NOT in this file. They live in " +
                                                                 lib.string() + "/.orrerium/edits/ , inside"));
    EXPECT_EQ(empty["kind"], "orrerium.catalog-backup");
    EXPECT_EQ(empty["app_version"], "0.7.5");
    EXPECT_EQ(empty["library_root"], lib.string());
    // A lower bound instead of an exact number, so the test still holds when the schema version
    // grows.
    EXPECT_GT(empty["schema_version"].get<int64_t>(), 70);

    // The request is out of order, repeats two keys and includes two unknown ones, so that
    // sorting, removal of repeats and unknown names are tested together.
    std::vector<std::string> asked = {"zeta", "ledger", "categories", "alpha", "ledger", "zeta", "dup_decisions"};
    Json b = body_of(exported(asked, "asked"));
    // Known sections come first in catalogue order, then the unknown ones in the order they were
    // first asked for: zeta before alpha. The notes about unknown sections are sorted by name
    // instead, so alpha's note comes before zeta's. Repeats are dropped in both places.
    EXPECT_EQ(b["sections"], Json::parse(R"(["categories","dup_decisions","ledger","zeta","alpha"])"));
    EXPECT_EQ(b["notes"][0],
              "\u201calpha\u201d was asked for and this build does not know it, so nothing was carried for it.");
    EXPECT_EQ(b["notes"][1],
              "\u201czeta\u201d was asked for and this build does not know it, so nothing was carried for it.");
    // This is group 3 of the filled library, whose one member lost its photograph. The preview
    // counted 3 groups; the export carries 2 and says why the third is missing.
    EXPECT_EQ(b["notes"][2],
              "1 duplicate group(s) were left out because at least one member could not be named by content hash. A "
              "group missing a member is a decision made about the wrong picture, so it is not carried at all rather "
              "than carried incomplete.");
    EXPECT_TRUE(b["albums"].is_null());
    ASSERT_EQ(b["dup_decisions"].size(), 2u);
    // Group 1 joins a photograph and an archived duplicate. The second member names the duplicate
    // by content hash, since a row id would mean nothing in another catalog.
    EXPECT_EQ(b["dup_decisions"][0]["members"][1]["duplicate_hash"], "d1");
    EXPECT_TRUE(b["dup_decisions"][1]["resolved_at"].is_null());
    EXPECT_EQ(b["ledger"][1]["photo_hash"], "h3");        // the event's own hash was NULL: its photo's
    EXPECT_TRUE(b["ledger"][2]["photo_hash"].is_null());  // neither gives one

    Json all = body_of(exported(kAll, "all"));
    EXPECT_EQ(all["albums"][0]["photo_hashes"], Json::parse(R"(["h2","h1"])"));  // the order they were added
    // The member has to be absent, not null. The stored value 44 is a row number of this library
    // and could point at an unrelated row elsewhere.
    EXPECT_TRUE(all["meta_provenance"][0].find("from_id") == all["meta_provenance"][0].end());
    // The reset point is carried as the correction it names, never as this library's row id.
    const std::string reset = all["learning_state"]["reset_at_id"];
    EXPECT_TRUE(reset.starts_with("correction:")) << reset;
    // Eleven characters for the prefix "correction:" and 64 for the name of the correction. A row
    // id carried by mistake would be far shorter, so the length alone tells the two apart.
    EXPECT_EQ(reset.size(), 11u + 64u);
    // The correction was stored with an empty hash and is carried as an empty string. It is not
    // turned into null, which the ledger uses for an event without a known photograph.
    EXPECT_EQ(all["pass_corrections"][0]["photo_hash"], "");
}

TEST_F(Backups, ExportNeverWritesInsideTheLibrary) {
    fs::create_directories(lib / "2024");
    fs::create_directories(home.base() / "library2");
    // A link outside the library that leads into it, so that a path can look like a place on the
    // shelf while its file would land among the photographs.
    fs::create_directory_symlink(lib / "2024", shelf / "into-library");
    const std::string refusal = "That would put the backup inside the library folder (" + lib.string() +
                                "), which is the one place a backup cannot help you \u2014 delete the library and the "
                                "backup goes with it. Choose a folder on another drive.";
    // The check has to follow where the path really leads. shelf/missing/../../library/decisions
    // resolves to the library folder although shelf/missing does not exist.
    // shelf/into-library/../decisions goes through the link to library/2024 and then up to the
    // library itself, whereas removing ".." from the text alone would give shelf/decisions, which
    // lies outside.
    const std::vector<std::string> inside = {
        (lib / "decisions").string(),
        (lib / "2024" / "decisions.qzbackup").string(),
        (lib / "not" / "yet" / "made" / "decisions").string(),  // its folders do not exist yet
        lib.string() + "//2024/./decisions",
        (shelf / "missing" / ".." / ".." / "library" / "decisions").string(),  // ".." out of a folder still to make
        (shelf / "into-library" / "decisions").string(),
        (shelf / "into-library" / ".." / "decisions").string(),  // ".." of a link is the link target's parent
    };
    for (const auto& path : inside) {
        SCOPED_TRACE(path);
        EXPECT_EQ(refused("catalog_backup_export", {{"path", path}, {"sections", kAll}}), refusal);
    }
    // The refusal comes before any folder is made. If the parents were created first, "not" would
    // be left inside the library and "missing" on the shelf even though no backup was written.
    EXPECT_FALSE(fs::exists(lib / "not"));
    EXPECT_FALSE(fs::exists(shelf / "missing"));
    EXPECT_FALSE(fs::exists(lib / "decisions.qzbackup"));

    // A sibling whose name begins with the library's, and the library's own name given as a file.
    EXPECT_EQ(ok("catalog_backup_export", {{"path", (home.base() / "library2" / "d").string()}, {"sections", kAll}}),
              (home.base() / "library2" / "d.qzbackup").string());
    // The extension is added before the place is judged. The library's own path becomes
    // library.qzbackup, a file next to the folder and not in it, so it is allowed. The sibling
    // library2 shows that the comparison goes by whole folder names and not by leading characters.
    EXPECT_EQ(ok("catalog_backup_export", {{"path", lib.string()}, {"sections", kAll}}), lib.string() + ".qzbackup");
    EXPECT_TRUE(fs::is_regular_file(lib.string() + ".qzbackup"));
}

// Even with the user's word to replace, a backup never lands on a file the library or the
// program keeps: a photo, the catalog, the program's own settings, or any of them reached
// through a link or a detour built here.
TEST_F(Backups, ExportNeverReplacesAFileOfTheLibraryOrTheProgram) {
    // Three kinds of kept file are prepared: a photograph, the catalog and the program's settings.
    // The photograph exists on disk without a catalog row, so what protects it cannot depend on
    // the catalog knowing it.
    const fs::path photo = lib / "2024" / "IMG_0001.jpg";
    fs::create_directories(photo.parent_path());
    std::ofstream(photo, std::ios::binary) << "the photo's own bytes";
    const fs::path settings_file = home.data_home() / "settings.json";
    // Settings the fixture has already written are left alone. The file is created only when
    // absent, so that the cases below have contents to compare.
    if (!fs::exists(settings_file)) std::ofstream(settings_file) << "{\"theme\": \"dark\"}";
    const fs::path catalog_file = lib / ".orrerium" / "catalog.db";
    ASSERT_TRUE(fs::is_regular_file(catalog_file));
    // The link already ends in .qzbackup, so no extension is added and the command deals with the
    // link itself, whose own path is outside the library while its target is inside.
    fs::create_symlink(photo, shelf / "photo-link.qzbackup");
    fs::create_directory_symlink(home.data_home(), shelf / "program");
    // `given` is the path passed to the command and `kept` is the file it leads to. They differ
    // where a link or a detour lies between them, and it is the contents of `kept` that must not
    // change.
    struct Case {
        fs::path given;
        fs::path kept;
    };
    const std::vector<Case> cases = {
        {photo, photo},
        {catalog_file, catalog_file},
        {settings_file, settings_file},
        {shelf / "photo-link.qzbackup", photo},
        {shelf / "program" / "settings.json", settings_file},
        {shelf / "missing" / ".." / ".." / "home" / ".local" / "share" / "Orrerium" / "settings.json", settings_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string before = slurp(c.kept);
        // Passing replace as true rules out the ordinary refusal about an existing file, so what
        // stops the export here must be the place. The wording depends on which file was reached,
        // so the test asks for some refusal and for unchanged bytes.
        const std::string refusal =
            refused("catalog_backup_export", {{"path", c.given.string()}, {"sections", kAll}, {"replace", true}});
        EXPECT_FALSE(refusal.empty());
        EXPECT_EQ(slurp(c.kept), before);
    }
    EXPECT_FALSE(fs::exists(shelf / "missing"));
    // A link can be overwritten in two ways: by writing through it or by putting a new file in its
    // place. The byte comparison in the loop covers the first, and this check covers the second.
    EXPECT_TRUE(fs::is_symlink(shelf / "photo-link.qzbackup"));
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
}

// The same files reached under second names (the library and the data home bind-mounted in a
// child of the test, or a linked parent where it may not mount): with the user's word to
// replace, not one of them is replaced.
TEST_F(Backups, ExportNeverReplacesAFileOfTheLibraryOrTheProgramReachedByAnotherName) {
    testing_support::KeptFilesUnderSecondNames files(home.base(), lib, home.data_home());
    // The contents are read before the child starts, so the comparison at the end covers what the
    // child did through the second names.
    std::vector<std::string> before;
    for (const auto& f : files.kept()) before.push_back(slurp(f));
    before_act();  // the commands run in a child of the test
    // The callback runs in the child and hands back plain text for each path. The child builds its
    // own command bridge and copies the settings into it, so it works on the same library. A
    // successful export is marked "written: ", so it cannot be mistaken for either refusal.
    const auto answers = files.answers([&](const fs::path& given) {
        testing_support::Commands own;  // the child's own command threads
        own.state.replace_settings(c.state.settings_copy());
        auto a = own.call("catalog_backup_export", {{"path", given.string()}, {"sections", kAll}, {"replace", true}});
        return a ? "written: " + a->dump() : a.error();
    });
    const std::string inside = "That would put the backup inside the library folder (" + lib.string() +
                               "), which is the one place a backup cannot help you \u2014 delete the library and the "
                               "backup goes with it. Choose a folder on another drive.";
    for (std::size_t i = 0; i < files.kept().size(); ++i) {
        SCOPED_TRACE(files.kept()[i]);
        // The first two kept files belong to the library and must give the library's exact
        // refusal, with the folder under its usual name and not the second one. The others belong
        // to the program's data folder and are recognised by a phrase in the refusal.
        if (i < 2) EXPECT_EQ(answers[i], inside);
        else EXPECT_NE(answers[i].find("Orrerium's own data folder"), std::string::npos) << answers[i];
        EXPECT_EQ(slurp(files.kept()[i]), before[i]);
    }
    ASSERT_TRUE(testing_support::fresh_catalog(lib));
}

// Another vault the program knows holds that library's photos and its catalog: a backup saved
// there, even with the user's word to replace, would take a photo's place or the catalog's, or
// lie among the photos unknown to that catalog. Refused, and that vault stays as it was.
TEST_F(Backups, ExportNeverWritesIntoAnotherVaultsFolder) {
    // The registry lists both libraries as active vaults and names this one as current. It is
    // saved in the data home, from where the export learns that library B is another vault and not
    // an ordinary folder.
    vaults::Registry r;
    r.vaults.push_back(vaults::VaultRecord{.path = lib.string(), .name = "Audit", .state = "active"});
    r.vaults.push_back(vaults::VaultRecord{.path = other.string(), .name = "Family", .state = "active"});
    r.current = lib.string();
    ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    // The path matches the rel_path that photo("h1") writes, 2024/05/h1.jpg, so the row and the
    // file describe the same photograph.
    const fs::path photo_file = other / "2024" / "05" / "h1.jpg";
    fs::create_directories(photo_file.parent_path());
    const std::string bytes = "the other vault's photo";
    std::ofstream(photo_file, std::ios::binary) << bytes;
    {
        // The connection lives in a block of its own, so it is closed before the catalog file is
        // read as raw bytes below. Row 1 is the photograph just inserted; describe_file brings its
        // row in line with the real contents, which the placeholder size of 10 does not match.
        auto conn = testing_support::fresh_catalog(other);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec(photo("h1")));
        testing_support::describe_file(*conn, 1, bytes);
    }
    // Library B is checked before the exports too. Without this, a failed check at the end could
    // not be blamed on the command.
    ASSERT_TRUE(testing_support::library_is_consistent(other));
    const fs::path catalog_file = other / ".orrerium" / "catalog.db";
    struct Case {
        fs::path given;
        bool replace;
    };
    // The first two cases aim at existing files with permission to replace. The third is a new
    // name in a folder of the other vault: nothing would be overwritten, yet a stray file among
    // its photographs is refused as well.
    const std::vector<Case> cases = {
        {photo_file, true}, {catalog_file, true}, {other / "2024" / "decisions", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.given);
        const std::string photo_before = slurp(photo_file), catalog_before = slurp(catalog_file);
        const std::string refusal =
            refused("catalog_backup_export", {{"path", k.given.string()}, {"sections", kAll}, {"replace", k.replace}});
        EXPECT_NE(refusal.find("another vault (" + other.string() + ")"), std::string::npos) << refusal;
        EXPECT_EQ(slurp(photo_file), photo_before);
        EXPECT_EQ(slurp(catalog_file), catalog_before);
    }
    // The name is checked with the extension the export would have added, since "decisions" on its
    // own would not exist even after a successful write.
    EXPECT_FALSE(fs::exists(other / "2024" / "decisions.qzbackup"));
    EXPECT_TRUE(testing_support::library_is_consistent(other));
    // This vault's own backups still go where they should.
    EXPECT_EQ(exported({"categories"}), (shelf / "decisions.qzbackup").string());
}

TEST_F(Backups, ExportReplacesTheFileThroughANameOfItsOwn) {
    const fs::path target = shelf / "decisions.qzbackup";
    std::ofstream(target) << "an older backup";
    // Files a careless temporary name would have taken.
    std::ofstream(shelf / "decisions.qzbackup.tmp") << "mine";
    std::ofstream(shelf / ".decisions.qzbackup.tmp") << "mine too";
    // Not without the user's word that this file may go.
    EXPECT_EQ(refused("catalog_backup_export", {{"path", target.string()}, {"sections", kAll}}),
              target.string() + " already exists. Orrerium did not replace it \u2014 choose another name, or confirm "
                                "that this file should be replaced.");
    // The refused attempt must leave the earlier file as it was, not emptied or half written. The
    // export that follows differs in the replace flag alone, which shows that this flag is what
    // allows the change.
    EXPECT_EQ(slurp(target), "an older backup");
    EXPECT_EQ(exported(kAll, "decisions", true), target.string());
    // Parsing the result shows that the target now holds a complete backup and no remains of the
    // older text.
    EXPECT_TRUE(catbackup::parse_backup(slurp(target)));
    EXPECT_EQ(slurp(shelf / "decisions.qzbackup.tmp"), "mine");
    EXPECT_EQ(slurp(shelf / ".decisions.qzbackup.tmp"), "mine too");
    // Three files are expected: the target and the two bystanders. A temporary file left over from
    // the replacement would make it four, whatever its name.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(shelf)) ++files;
    EXPECT_EQ(files, 3u);  // no temporary file left behind

    // An existing folder with a dot is no file to replace.
    fs::create_directories(shelf / "kept.d");
    EXPECT_EQ(refused("catalog_backup_export",
                      {{"path", (shelf / "kept.d").string()}, {"sections", kAll}, {"replace", true}}),
              (shelf / "kept.d").string() + " is a folder, not a file. Choose a file name to save to.");
    EXPECT_TRUE(fs::is_directory(shelf / "kept.d"));
}

// Run in a child process: the file-size limit makes the write fail part-way.
TEST_F(Backups, FailedWriteChild) {
    // In an ordinary run the variable is not set and the test skips itself. The parent test sets
    // it to the path of an answer file, which is how the results get out of the child process.
    const char* answer = std::getenv("ORR_CATBACKUP_ANSWER");
    if (!answer) GTEST_SKIP() << "run by FailedExportKeepsTheEarlierFile";
    fill_library_a();
    // The backup has to outgrow the size limit set below. 3000 events with a 20-character reason
    // give 60,000 bytes of reasons, and the kind "moved" adds another 15,000, already more than
    // the 65,536 allowed before member names are counted.
    std::string many = "INSERT INTO photo_events(kind, reason, at) VALUES ";
    for (int i = 0; i < 3000; ++i) many += std::string(i ? "," : "") + "('moved', 'a reason long enough', 't')";
    exec(many);
    const fs::path target = shelf / "decisions.qzbackup";
    std::ofstream(target) << "the earlier backup";
    ::signal(SIGXFSZ, SIG_IGN);
    // Going past the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error instead, and the export has a chance to report
    // it and tidy up.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit goes down, to 64 KiB. The hard limit keeps its value, because a process
    // without privileges could not raise the soft limit again beyond a lowered hard one.
    const rlimit small{64 << 10, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string error =
        refused("catalog_backup_export", {{"path", target.string()}, {"sections", kAll}, {"replace", true}});
    // The limit is lifted as soon as the command has answered, so the rest of the child, the
    // answer file included, is written under normal conditions.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(shelf)) ++files;
    // One line each for the error, the target's contents and the number of files on the shelf. The
    // parent reads them with getline in this order, so none of them may contain a line break.
    std::ofstream(answer) << error << "\n" << slurp(target) << "\n" << files << "\n";
}

// A plain test without the fixture, since the child sets up its own library. Running the failure
// in a separate process keeps the lowered limit and the ignored signal away from the other tests.
TEST(BackupExport, FailedExportKeepsTheEarlierFile) {
    testing_support::TempDir dir;
    const fs::path answer = dir / "answer.txt";
    const int status =
        testing_support::run_test_child("Backups.FailedWriteChild", {"ORR_CATBACKUP_ANSWER=" + answer.string()});
    // A child that skips its test also exits with 0, so this status does not prove the export was
    // tried. The proof is in the answer file: without it the three strings stay empty and the
    // checks below fail.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(answer);
    std::string error, content, files;
    std::getline(in, error);
    std::getline(in, content);
    std::getline(in, files);
    // The middle of the message names a path in the child's temporary folder, which the parent
    // does not know. So the beginning and the system's text for the failed write are checked, and
    // the rest is left open.
    EXPECT_TRUE(error.starts_with("Couldn't write ") && error.ends_with(": File too large")) << error;
    EXPECT_EQ(content, "the earlier backup");
    // One file means the earlier backup alone. The part-written file had to be removed after the
    // failure, or the count would be 2.
    EXPECT_EQ(files, "1");
}

TEST_F(Backups, ExportStopsAtAValueTheCatalogShouldNotHold) {
    // The byte \xe9 on its own is not valid UTF-8, and SQLite stores text without checking it.
    // JSON has to be valid Unicode, so the export must notice the value instead of passing it on.
    exec(
        "INSERT INTO albums(name, created_at) VALUES ('fine', 't');"
        "INSERT INTO learning_state(key, value) VALUES ('enabled', 'caf\xe9');");
    // One bad value ends the whole export, even though the album is fine and could have been
    // carried. The message names the table and column, so the value can be found.
    EXPECT_EQ(refused("catalog_backup_export", {{"path", (shelf / "d").string()}, {"sections", kAll}}),
              "learning_state.value holds text that is not valid UTF-8, which a backup cannot carry");
    exec("DROP TABLE learning_state");
    EXPECT_EQ(refused("catalog_backup_export", {{"path", (shelf / "d").string()}, {"sections", kAll}}),
              "the library's catalog has no table \u201clearning_state\u201d");
    // Neither refusal leaves a file behind. The name is checked with its added extension, because
    // "d" alone would be absent in any case.
    EXPECT_FALSE(fs::exists(shelf / "d.qzbackup"));
}

TEST_F(Backups, InspectShowsWhatAFileCarriesAndRefusesAChangedOne) {
    fill_library_a();
    // "later" is not a known section and is asked for twice, to see that it is reported once. The
    // known ones are given out of order for the same reason as in the export test.
    const std::string file = exported({"ledger", "albums", "learning_state", "later", "later"});
    Json summary = ok("catalog_backup_inspect", {{"path", file}});
    EXPECT_EQ(summary["format_version"], 1);
    EXPECT_EQ(summary["library_root"], lib.string());
    std::vector<std::string> keys;
    for (const auto& e : summary["sections"]) {
        keys.push_back(e["key"]);
        EXPECT_TRUE(e["default_on"].get<bool>());
    }
    // The summary follows catalogue order and not the order of the request. The unknown section
    // appears in its own list and has no entry with a label or a row count.
    EXPECT_EQ(keys, (std::vector<std::string>{"learning_state", "albums", "ledger"}));
    EXPECT_EQ(summary["sections"][0]["rows"], 2);
    EXPECT_EQ(summary["sections"][2]["rows"], 3);
    EXPECT_EQ(summary["unknown_sections"], Json::parse(R"(["later"])"));
    EXPECT_EQ(summary["notes"][0],
              "\u201clater\u201d was asked for and this build does not know it, so nothing was carried for it.");
    std::vector<std::string> members;
    // The member names are collected in the order they arrive, so a change in the layout of the
    // summary fails here and not only a missing member.
    for (auto it = summary.begin(); it != summary.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"format_version", "created_at", "app_version", "library_root",
                                                 "schema_version", "sections", "unknown_sections", "notes"}));

    std::string text = slurp(file);
    // Six characters are replaced by six others, quotes included, so the file keeps its length and
    // is still valid JSON. The checksum is the one thing that can tell that the album was renamed.
    text.replace(text.find("\"Trip\""), 6, "\"Trap\"");
    std::ofstream(file) << text;
    EXPECT_TRUE(refused("catalog_backup_inspect", {{"path", file}})
                    .starts_with("This backup doesn't match its own checksum, so it has been changed or damaged"));
    EXPECT_TRUE(refused("catalog_backup_restore", {{"path", file}, {"sections", kAll}})
                    .starts_with("This backup doesn't match its own checksum"));
    // The restore refuses the damaged file before touching the catalog. The table for parked rows,
    // which is made when first needed, does not even exist afterwards.
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM sqlite_master WHERE name='restore_pending'"), 0);
}

TEST_F(Backups, RestoreIntoAnotherLibraryThenReattachWhenThePhotosArrive) {
    fill_library_a();
    const std::string file = exported(kAll);
    // Library B has a correction of its own, so A's land under other ids.
    run_in(other,
           "INSERT INTO sort_corrections(hash, guessed_kind, chosen_kind, decided_at) "
           "VALUES ('b0', 'photo', 'meme', '2023-01-01 00:00:00');");
    // The backup has been written from library A; from here on the commands read and write library
    // B until the test ends. Library A stays available through `lib` for comparison.
    use(other);
    Json report = ok("catalog_backup_restore", {{"path", file}, {"sections", kAll}});
    std::vector<std::string> order;
    for (const auto& s : report["sections"]) order.push_back(s["key"]);
    EXPECT_EQ(order, kAll);
    // Two of the 11 categories count as added: 'cats', which B lacks, and 'memes', whose folder
    // was changed in A while B still has it at its shipped settings. The other 9 are identical on
    // both sides.
    counts(section(report, "categories"), {11, 2, 9, 0, 0, 0});
    counts(section(report, "sort_corrections"), {3, 3, 0, 0, 0, 3});
    counts(section(report, "pass_corrections"), {1, 1, 0, 0, 0, 1});
    // Both settings can be written because the sections are restored in catalogue order. The
    // corrections are in place by the time the reset point is handled, so the correction it names
    // can be found.
    counts(section(report, "learning_state"), {2, 2, 0, 0, 0, 0});
    // Both albums are created at once, while the two memberships of 'Trip' wait for h1 and h2. The
    // 2 under added and the 2 under parked therefore count different things.
    counts(section(report, "albums"), {2, 2, 0, 0, 2, 0});
    counts(section(report, "photo_marks"), {2, 0, 0, 0, 2, 0});
    counts(section(report, "dup_decisions"), {2, 0, 0, 0, 2, 0});
    counts(section(report, "meta_provenance"), {1, 0, 0, 0, 1, 0});
    counts(section(report, "ledger"), {3, 3, 0, 0, 0, 3});
    EXPECT_EQ(section(report, "sort_corrections")->at("note"),
              "3 of these came in without their photograph, which is normal after a fresh start and costs nothing "
              "\u2014 what Steward learns is fitted from the corrections themselves, never from the pictures.");
    EXPECT_EQ(section(report, "albums")->at("note"),
              "2 album membership(s) are waiting for their photographs. The albums themselves are here and will fill "
              "in when the pictures are imported.");
    const auto& notes = report["notes"];
    // The 7 waiting items are 2 album memberships, 2 photograph marks, 2 duplicate groups and 1
    // provenance row.
    EXPECT_EQ(notes[notes.size() - 2],
              "7 item(s) are waiting for photographs this library does not have yet. They are held, not lost. Import "
              "your photos, then run Re-attach and they go in automatically.");
    // The 13 is the sum of the added column: 2 categories, 3 sort corrections, 1 pass correction,
    // 2 learning settings, 2 albums and 3 ledger events. Parked items are left out, since the
    // previous note counts them.
    EXPECT_EQ(notes.back(), "13 item(s) restored.");
    EXPECT_EQ(report["library_root"], lib.string());

    // The reset point names the same correction in B's own numbering: B's own row is 1, A's follow.
    EXPECT_EQ(text_in(other, "SELECT value FROM learning_state WHERE key='reset_at_id'"),
              std::to_string(count_in(other, "SELECT id FROM sort_corrections WHERE hash='hX'")));
    EXPECT_EQ(text_in(other, "SELECT folder FROM categories WHERE code='memes'"), "Funny");
    EXPECT_EQ(count_in(other, "SELECT COUNT(*) FROM meta_provenance"), 0);
    // Pairs of section and count, ordered by section name and not in catalogue order, so
    // photo_marks comes last here although it precedes dup_decisions in kAll.
    EXPECT_EQ(ok("catalog_restore_pending").dump(),
              R"([["albums",2],["dup_decisions",2],["meta_provenance",1],["photo_marks",2]])");

    // Restoring again finds everything and parks nothing twice.
    Json again = ok("catalog_backup_restore", {{"path", file}, {"sections", kAll}});
    EXPECT_EQ(again["notes"].back(),
              "Everything in this backup was already here. Nothing was changed, and nothing was lost \u2014 this is "
              "what restoring the same backup twice looks like.");
    // The second restore reports the albums as present and parks 0 memberships, because those are
    // already held from the first. The table still has 7 rows, so repeating a restore does not
    // pile up duplicates.
    counts(section(again, "albums"), {2, 0, 2, 0, 0, 0});
    counts(section(again, "learning_state"), {2, 0, 2, 0, 0, 0});
    EXPECT_EQ(count_in(other, "SELECT COUNT(*) FROM restore_pending"), 7);

    // Nothing has arrived: the reattach leaves every row.
    EXPECT_EQ(ok("catalog_restore_reattach").dump(),
              R"({"waiting":7,"attached":0,"superseded":0,"still_waiting":7,"sections":[],"unreadable":0})");

    // The photographs are imported into B (under other ids), the archived duplicate too.
    run_in(other, photo("zz") + photo("h2") + photo("h3") + photo("h1") +
                      "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) "
                      "VALUES ('d1', 10, 'd.jpg', '/cards/d.jpg', '/arch/d.jpg');");
    // Reattaching needs no backup file. It works from the payloads parked in the catalog, which
    // now find their photographs by content hash although the row ids differ from those in A.
    Json attached = ok("catalog_restore_reattach");
    EXPECT_EQ(attached["waiting"], 7);
    EXPECT_EQ(attached["attached"], 7);
    EXPECT_EQ(attached["still_waiting"], 0);
    std::vector<std::string> keys;
    for (const auto& s : attached["sections"]) keys.push_back(s["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"albums", "dup_decisions", "meta_provenance", "photo_marks"}));
    counts(section(attached, "photo_marks"), {2, 2, 0, 0, 0, 0});
    EXPECT_EQ(section(attached, "photo_marks")->at("note"), "");

    // What B now holds is what A held, photograph for photograph.
    EXPECT_EQ(count_in(other,
                       "SELECT COUNT(*) FROM album_photos ap JOIN albums a ON a.id=ap.album_id "
                       "JOIN photos p ON p.id=ap.photo_id WHERE a.name='Trip' AND p.hash IN ('h1','h2')"),
              2);
    // IFNULL is needed because joining text with NULL gives NULL in SQL and would hide the whole
    // answer. "1/-/-" for h3 means that the mark was set and the two other verdicts remain unset,
    // just as in A.
    EXPECT_EQ(text_in(other,
                      "SELECT not_a_meme || '/' || IFNULL(meme_routable,'-') || '/' || IFNULL(sort_verdict,'-') "
                      "FROM photos WHERE hash='h3'"),
              "1/-/-");
    EXPECT_EQ(text_in(other,
                      "SELECT not_a_meme || '/' || IFNULL(meme_routable,'-') || '/' || IFNULL(sort_verdict,'-') "
                      "FROM photos WHERE hash='h1'"),
              "0/0/photo");
    // The kept member must point at h1's row in B. The photographs went in as zz, h2, h3, h1, so a
    // row id copied from A would select a different picture.
    EXPECT_EQ(count_in(other,
                       "SELECT COUNT(*) FROM dup_members m JOIN dup_groups g ON g.id=m.group_id "
                       "WHERE g.note='kept the sharp one' AND m.kept=1 AND m.photo_id=(SELECT id FROM photos "
                       "WHERE hash='h1')"),
              1);
    EXPECT_EQ(count_in(other, "SELECT COUNT(*) FROM dup_members WHERE duplicate_id=(SELECT id FROM duplicates)"), 1);
    // The name of the source file comes across, but from_id stays NULL, since the row it meant
    // exists in A alone.
    EXPECT_EQ(text_in(other, "SELECT IFNULL(from_id,'none') || ' ' || from_name FROM meta_provenance"),
              "none IMG_1.jpg");
    EXPECT_EQ(ok("catalog_restore_pending").dump(), "[]");

    // B's own backup now carries A's decisions as A wrote them.
    Json a = body_of(file);
    // Exporting B again closes the circle: what was restored is compared in the form it had in the
    // first file. sort_corrections is not compared, because B also holds the correction b0 of its
    // own.
    Json b = body_of(ok("catalog_backup_export", {{"path", (shelf / "from-b").string()}, {"sections", kAll}}));
    for (const char* key : {"categories", "albums", "dup_decisions", "meta_provenance", "pass_corrections"})
        EXPECT_EQ(b[key], a[key]) << key;
    // The marks agree in content but not in order, as the photographs came into B in a different
    // sequence. The lambda takes its argument by value, so sorting does not disturb the two
    // bodies.
    auto by_hash = [](Json marks) {
        std::sort(marks.begin(), marks.end(),
                  [](const Json& x, const Json& y) { return x["photo_hash"] < y["photo_hash"]; });
        return marks;
    };
    EXPECT_EQ(by_hash(b["photo_marks"]), by_hash(a["photo_marks"]));
    // The reset point has different row ids in A and B, yet both files give it the same text,
    // because it is carried by the correction it names.
    EXPECT_EQ(b["learning_state"], a["learning_state"]);
}

TEST_F(Backups, RestoreLeavesAloneWhatTheLibraryHoldsDifferently) {
    fill_library_a();
    const std::string file = exported(kAll);
    // Library B gets an answer of its own in each of the three sections. 'memes' has the backup's
    // folder but another display name, 'cats' has another folder, 'enabled' is 0 instead of 1, and
    // h3 has a routing verdict. h1 is present without a verdict and is the one item free to take
    // the backup's.
    run_in(other, photo("h1") + photo("h3") +
                      "UPDATE categories SET display='My memes', folder='Funny' WHERE code='memes';"
                      "INSERT INTO categories(code, display, folder, disposition, builtin, enabled) "
                      "VALUES ('cats', 'Cats', 'Kittens', 'keep', 0, 1);"
                      "INSERT INTO learning_state(key, value) VALUES ('enabled','0');"
                      "UPDATE photos SET meme_routable=0 WHERE hash='h3';");
    use(other);
    // "categories" is chosen twice and "x" is no section at all. The repeat must not restore the
    // categories a second time, and the report below still has three sections.
    Json report =
        ok("catalog_backup_restore",
           {{"path", file}, {"sections", {"categories", "learning_state", "photo_marks", "categories", "x"}}});
    counts(section(report, "categories"), {11, 0, 9, 2, 0, 0});
    EXPECT_EQ(section(report, "categories")->at("note"),
              "Already here and set differently, so left alone: cats, memes. Nothing was overwritten.");
    // The reset point names a correction this library does not hold (the corrections were not chosen).
    counts(section(report, "learning_state"), {2, 0, 0, 2, 0, 0});
    // The two settings are left alone for different reasons, and the note keeps them apart:
    // 'enabled' has another value here, while the reset point names a correction that was not
    // restored. Writing the latter would leave a setting that points at nothing.
    EXPECT_EQ(section(report, "learning_state")->at("note"),
              "Already set to something else here, so left alone: enabled. Left as they are here, because the "
              "corrections they point at are not in this library: reset_at_id.");
    EXPECT_EQ(text_in(other, "SELECT value FROM learning_state WHERE key='reset_at_id'"), "(none)");
    // h3 carries a verdict of its own (meme_routable 0 counts as one); h1 has none and takes the backup's.
    counts(section(report, "photo_marks"), {2, 1, 0, 1, 0, 0});
    EXPECT_EQ(section(report, "photo_marks")->at("note"),
              "1 photograph(s) already carry a verdict of their own, so the backup's was not applied. Nothing was "
              "overwritten.");
    EXPECT_EQ(text_in(other, "SELECT folder FROM categories WHERE code='cats'"), "Kittens");
    EXPECT_EQ(text_in(other, "SELECT value FROM learning_state WHERE key='enabled'"), "0");
    EXPECT_EQ(report["sections"].size(), 3u);

    // Nothing chosen, or only a section the file does not carry.
    for (const Json& chosen : {Json::array(), Json::array({"corrections"})}) {
        // The loop runs twice and writes the same file name each time, so the export has to be
        // allowed to replace it. "corrections" resembles real section names but is not one, so it
        // counts as nothing chosen.
        Json none =
            ok("catalog_backup_restore", {{"path", exported({"ledger"}, "ledger", true)}, {"sections", chosen}});
        EXPECT_TRUE(none["sections"].empty());
        EXPECT_EQ(
            none["notes"].back(),
            "Nothing was chosen, so nothing was changed. The backup file was read and checked, and it is intact.");
    }
}

// A file written by hand, sealed with the checksum its body gives.
std::string sealed(const Json& body) {
    // The body goes through the same typed reader and canonical form that the program uses, and
    // the checksum is taken over that form. The order in which a test writes its members therefore
    // does not matter, and the file passes the checksum test. A restore that then refuses
    // something does so because of the contents.
    auto doc = strict_json::parse(body.dump(), catbackup::backup_parse_options());
    EXPECT_TRUE(doc);
    auto read = strict_json::read_whole<catbackup::Body>(strict_json::Cursor(*doc), strict_json::Missing::Name,
                                                         strict_json::Arrays::AsRecord);
    EXPECT_TRUE(read) << read.error();
    return catbackup::envelope_file_text(*read, catbackup::sha256_hex(*catbackup::canonical_body_json(*read)));
}

// The smallest body the reader accepts, with no decisions in it. Tests add a section by setting
// its member and leave the "sections" list empty, and the restore still finds the data, so it goes
// by what the body holds. The library root names a place that is not the test's library.
Json hand_body() {
    return Json::parse(R"({"kind":"orrerium.catalog-backup","format_version":1,"encryption":"none","created_at":"t",
        "app_version":"0.7.5","library_root":"/elsewhere","schema_version":76,"sections":[],"notes":[]})");
}

TEST_F(Backups, RestoreRefusesCategoryFoldersThatLeaveTheLibrary) {
    Json body = hand_body();
    body["categories"] = Json::array();
    // The folders that must be refused climb out from the start, are absolute, climb out halfway,
    // use a drive letter, or match the built-in folder Screenshots in all but letter case.
    // "Cats/Indoor" shows that a nested folder is allowed, and the empty one that a category may
    // have no folder.
    for (const auto& [code, folder] : std::vector<std::pair<std::string, std::string>>{{"up", "../../outside"},
                                                                                       {"abs", "/etc/cron.d"},
                                                                                       {"deep", "Cats/../../x"},
                                                                                       {"drive", "C:\\Photos"},
                                                                                       {"clash", "screenshots"},
                                                                                       {"fine", "Cats/Indoor"},
                                                                                       {"none", ""}})
        body["categories"].push_back({{"code", code},
                                      {"display", code},
                                      {"folder", folder},
                                      {"disposition", "move"},
                                      {"builtin", false},
                                      {"enabled", true}});
    // A built-in still at its shipped settings is updated from the file, but not to a folder outside.
    body["categories"].push_back({{"code", "screenshots"},
                                  {"display", "Screenshots"},
                                  {"folder", "../Screens"},
                                  {"disposition", "move"},
                                  {"builtin", true},
                                  {"enabled", true}});
    body["categories"].push_back({{"code", "memes"},
                                  {"display", "Memes"},
                                  {"folder", "Funny"},
                                  {"disposition", "move"},
                                  {"builtin", true},
                                  {"enabled", true}});
    const fs::path file = shelf / "hand.qzbackup";
    std::ofstream(file) << sealed(body);
    Json report = ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"categories"}}});
    // Of the 9 offered, 'fine', 'none' and 'memes' are written. The other 6 count as conflicts and
    // are listed in the note in the order the file gives them. One bad folder does not stop the
    // good categories around it.
    counts(section(report, "categories"), {9, 3, 0, 6, 0, 0});
    EXPECT_EQ(section(report, "categories")->at("note"),
              "Not restored, because their folder is not one a category may have (it must be a name inside the "
              "library): up, abs, deep, drive, clash, screenshots.");
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM categories WHERE code IN ('up','abs','deep','drive','clash')"), 0);
    // The built-in category keeps its shipped folder. Being open to an update from the file does
    // not exempt it from the folder rule.
    EXPECT_EQ(text_in(lib, "SELECT folder FROM categories WHERE code='screenshots'"), "Screenshots");
    EXPECT_EQ(text_in(lib, "SELECT folder FROM categories WHERE code='memes'"), "Funny");

    // A disposition the catalog does not allow ends the restore with the catalog's own words.
    body["categories"] = Json::array({{{"code", "odd"},
                                       {"display", "Odd"},
                                       {"folder", "Odd"},
                                       {"disposition", "shred"},
                                       {"builtin", false},
                                       {"enabled", true}}});
    // Opening the stream again empties the file first, so the second body replaces the first and
    // is sealed with its own checksum.
    std::ofstream(file) << sealed(body);
    EXPECT_EQ(refused("catalog_backup_restore", {{"path", file.string()}, {"sections", {"categories"}}}),
              "CHECK constraint failed: disposition IN ('keep','move','recycle')");
}

TEST_F(Backups, AGroupOrAnAlbumIsWrittenWholeOrNotAtAll) {
    // Both photographs are in the library, so nothing can be parked. Whatever goes wrong below
    // happens while rows are being written.
    exec(photo("p1") + photo("p2"));
    Json body = hand_body();
    const Json member = {{"photo_hash", "p1"}, {"duplicate_hash", nullptr}, {"bytes", 1},     {"width", nullptr},
                         {"height", nullptr},  {"format", "jpeg"},          {"taken_at", ""}, {"source_path", ""},
                         {"likeness", 100},    {"is_raw_linked", false},    {"kept", true}};
    // The second member is a copy that differs in its photograph and in the format "boom", which
    // the trigger below looks for. The first member is thus written before the failure.
    Json second = member;
    second["photo_hash"] = "p2";
    second["format"] = "boom";
    body["dup_decisions"] = Json::array({{{"kind", "exact"},
                                          {"key_hash", "p1"},
                                          {"threshold", 0},
                                          {"note", ""},
                                          {"resolved_at", nullptr},
                                          {"created_at", "t"},
                                          {"members", {member, second}}}});
    body["albums"] = Json::array({{{"name", "Whole"}, {"created_at", "t"}, {"photo_hashes", {"p1", "p2"}}}});
    const fs::path file = shelf / "hand.qzbackup";
    std::ofstream(file) << sealed(body);
    // Both triggers let the first row through and stop the second. Without a rollback, a group
    // would be left with one of its two members, or an album with p1 and no p2.
    exec(
        "CREATE TRIGGER fail_member BEFORE INSERT ON dup_members WHEN NEW.format='boom' "
        "BEGIN SELECT RAISE(ABORT, 'the disk said no'); END;"
        "CREATE TRIGGER fail_album BEFORE INSERT ON album_photos WHEN NEW.photo_id=(SELECT id FROM photos WHERE "
        "hash='p2') BEGIN SELECT RAISE(ABORT, 'the album said no'); END;");
    // The database's own message reaches the caller. The group row and the first member had been
    // written by then, so the two zero counts that follow show that they were taken back.
    EXPECT_EQ(refused("catalog_backup_restore", {{"path", file.string()}, {"sections", {"dup_decisions"}}}),
              "the disk said no");
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_groups"), 0);
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_members"), 0);
    EXPECT_EQ(refused("catalog_backup_restore", {{"path", file.string()}, {"sections", {"albums"}}}),
              "the album said no");
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM albums"), 0);
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM album_photos"), 0);

    // The same file goes in completely once the triggers are gone, so the earlier refusals were
    // due to the failed writes and left nothing that gets in the way of another try.
    exec("DROP TRIGGER fail_member; DROP TRIGGER fail_album;");
    Json report = ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"dup_decisions", "albums"}}});
    counts(section(report, "dup_decisions"), {1, 1, 0, 0, 0, 0});
    EXPECT_EQ(count_in(lib, "SELECT member_count FROM dup_groups"), 2);
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM album_photos"), 2);
}

// An exact group's copies share their content hash: in a library that holds fewer copies than the
// group, every member found by that hash alone would be the one copy there, kept and going at
// once, and resolving the group would send it to the Trash. Each member names a copy of its own,
// or the group waits for the copies it lacks.
TEST_F(Backups, AGroupsCopiesOfOneContentAreEachTheirOwnRow) {
    // The shared photo helper derives the path from the hash, so two copies of one content would
    // get the same path. Here the file name is separate, which allows a.jpg and b.jpg under one
    // hash.
    const auto copy_of = [](const std::string& hash, const std::string& name) {
        return "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('" + hash +
               "', 10, '2024-05-01', 2024, 5, '2024/05/" + name + "', '" + name + "');";
    };
    const auto archived = [](const std::string& hash, const std::string& name) {
        return "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('" + hash +
               "', 10, '" + name + "', '/cards/" + name + "', '/arch/" + name + "');";
    };
    exec(copy_of("same", "a.jpg") + archived("dd", "x.jpg"));
    // A null pointer stands for the side a member does not have, and becomes JSON null. A member
    // thus names either a photograph or an archived duplicate.
    const auto member = [](const char* photo, const char* duplicate, bool kept) {
        return Json{{"photo_hash", photo ? Json(photo) : Json(nullptr)},
                    {"duplicate_hash", duplicate ? Json(duplicate) : Json(nullptr)},
                    {"bytes", 10},
                    {"width", nullptr},
                    {"height", nullptr},
                    {"format", "jpeg"},
                    {"taken_at", ""},
                    {"source_path", ""},
                    {"likeness", 100},
                    {"is_raw_linked", false},
                    {"kept", kept}};
    };
    Json body = hand_body();
    // Four members but two contents: "same" twice, once kept and once not, and "dd" twice. The
    // group needs two photograph rows and two duplicate rows before it can be written.
    body["dup_decisions"] = Json::array({{{"kind", "exact"},
                                          {"key_hash", "same"},
                                          {"threshold", 0},
                                          {"note", ""},
                                          {"resolved_at", nullptr},
                                          {"created_at", "t"},
                                          {"members",
                                           {member("same", nullptr, true), member("same", nullptr, false),
                                            member(nullptr, "dd", false), member(nullptr, "dd", false)}}}});
    const fs::path file = shelf / "copies.qzbackup";
    std::ofstream(file) << sealed(body);

    // One copy of each content here: the group is not here yet.
    Json report = ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"dup_decisions"}}});
    // The library holds one row for each content, so a lookup by hash alone would succeed for all
    // four members. The group is parked because two members have no row left for them.
    counts(section(report, "dup_decisions"), {1, 0, 0, 0, 1, 0});
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_members"), 0);

    // The second copy of the photograph arrives; the archive still holds one of its two.
    exec(copy_of("same", "b.jpg"));
    setup_done();
    Json reattached = ok("catalog_restore_reattach");
    // The photographs are now complete but the second "dd" is missing. The group stays parked as a
    // whole, and no member is written in advance.
    EXPECT_EQ(reattached["attached"], 0);
    EXPECT_EQ(reattached["still_waiting"], 1);
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_members"), 0);

    // Every copy here: each member names a row of its own, the kept one apart from the others.
    exec(archived("dd", "y.jpg"));
    setup_done();
    reattached = ok("catalog_restore_reattach");
    EXPECT_EQ(reattached["attached"], 1);
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_members"), 4);
    // Counting distinct ids is what proves the point of this test. Four members alone could also
    // be two rows named twice; 2 different photographs and 2 different duplicates could not.
    EXPECT_EQ(count_in(lib, "SELECT COUNT(DISTINCT photo_id) FROM dup_members WHERE photo_id IS NOT NULL"), 2);
    EXPECT_EQ(count_in(lib, "SELECT COUNT(DISTINCT duplicate_id) FROM dup_members WHERE duplicate_id IS NOT NULL"),
              2);
    // The member marked as kept is tied to a.jpg, the copy that was in the library first.
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_members m JOIN photos p ON p.id = m.photo_id "
                            "WHERE m.kept = 1 AND p.rel_path = '2024/05/a.jpg'"),
              1);
}

TEST_F(Backups, LedgerEventsOfUnknownKindsAreNotGuessedAt) {
    exec(photo("p1"));
    Json body = hand_body();
    // The hash is passed as Json so that an event can have none. The null from_path and the empty
    // to_path are deliberately different, because the query further down checks what becomes of
    // the empty one.
    auto event = [](Json hash, std::string kind, std::string at) {
        return Json{{"photo_hash", hash}, {"kind", kind}, {"from_path", nullptr},
                    {"to_path", ""},      {"reason", ""}, {"at", at}};
    };
    // Two identical events, one without a photograph, two whose kind is unknown, and one about a
    // hash this library lacks. "Moved" is refused although "moved" is a real kind, so letter case
    // counts.
    body["ledger"] =
        Json::array({event("p1", "imported", "1"), event("p1", "imported", "1"), event(nullptr, "held", "2"),
                     event("p1", "lost", "3"), event("p1", "Moved", "4"), event("q", "purged", "5")});
    const fs::path file = shelf / "hand.qzbackup";
    std::ofstream(file) << sealed(body);
    Json report = ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"ledger"}}});
    // Both identical events are written; the unknown kinds are counted and named in byte order.
    counts(section(report, "ledger"), {6, 4, 0, 2, 0, 2});
    // The 2 events without a photograph here are 'held', which names none, and 'purged', which
    // names q. In the list of kinds "Moved" comes before "lost", because capitals sort ahead of
    // small letters by byte.
    EXPECT_EQ(section(report, "ledger")->at("note"),
              "2 of these events are about photographs that are not in this library. They are kept anyway \u2014 the "
              "history of a photograph you no longer have is still history. 2 event(s) named a kind this build does "
              "not recognise (Moved, lost) and were not written. Nothing was guessed at.");
    // The empty to_path is stored as NULL, and an event without a hash gets neither a hash nor a
    // photograph id.
    EXPECT_EQ(count_in(lib,
                       "SELECT COUNT(*) FROM photo_events WHERE hash IS NULL AND photo_id IS NULL AND to_path IS "
                       "NULL AND kind='held'"),
              1);
    Json again = ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"ledger"}}});
    // The four events written before are now recognised, including both copies of the identical
    // pair. The two unknown kinds are reported again, since nothing was stored for them. Detached
    // falls to 0 because no row is added.
    counts(section(again, "ledger"), {6, 0, 4, 2, 0, 0});
}

TEST_F(Backups, ReattachDiscardsWhatThePhotoHasSinceBeenGivenAndKeepsWhatStillWaits) {
    Json body = hand_body();
    body["photo_marks"] = Json::array(
        {{{"photo_hash", "m1"}, {"not_a_meme", true}, {"meme_routable", nullptr}, {"sort_verdict", nullptr}},
         {{"photo_hash", "m2"}, {"not_a_meme", true}, {"meme_routable", nullptr}, {"sort_verdict", nullptr}}});
    body["albums"] = Json::array({{{"name", "Gone soon"}, {"created_at", "t"}, {"photo_hashes", {"m1"}}}});
    // m1 is shared by the marks, the album and the group, while m3 appears in the group alone.
    // When m1 arrives, its mark can be decided, but the group still lacks a member.
    const Json m1 = {{"photo_hash", "m1"}, {"duplicate_hash", nullptr},
                     {"bytes", 1},         {"width", nullptr},
                     {"height", nullptr},  {"format", ""},
                     {"taken_at", ""},     {"source_path", ""},
                     {"likeness", 100},    {"is_raw_linked", false},
                     {"kept", false}};
    Json m3 = m1;
    m3["photo_hash"] = "m3";
    body["dup_decisions"] = Json::array({{{"kind", "similar"},
                                          {"key_hash", ""},
                                          {"threshold", 90},
                                          {"note", ""},
                                          {"resolved_at", nullptr},
                                          {"created_at", "t"},
                                          {"members", {m1, m3}}}});
    const fs::path file = shelf / "hand.qzbackup";
    std::ofstream(file) << sealed(body);
    // None of the photographs exists yet, so this parks four rows: two marks, one album membership
    // and one group.
    ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"photo_marks", "albums", "dup_decisions"}}});
    // Adds a fifth row for a section this program does not know, and deletes the album its
    // membership is waiting for. Neither row can be attached, and neither may be thrown away.
    exec(
        "INSERT INTO restore_pending(section, photo_hash, row_key, payload) VALUES ('future', 'm1', 'k', '{}');"
        "DELETE FROM albums WHERE name='Gone soon';");
    // m1 arrives with a verdict of its own; m2 arrives without; m3 never does.
    exec(photo("m1") + photo("m2") + "UPDATE photos SET sort_verdict='meme' WHERE hash='m1';");
    Json r = ok("catalog_restore_reattach");
    // The 5 rows end as 1 attached, 1 superseded and 3 still waiting. m2's mark goes in; m1's is
    // dropped because the photograph already has the verdict 'meme'.
    EXPECT_EQ(r["waiting"], 5);
    EXPECT_EQ(r["attached"], 1);
    EXPECT_EQ(r["superseded"], 1);
    EXPECT_EQ(r["still_waiting"], 3);  // the album of a deleted album, the group still missing m3, the unknown row
    // One section is reported because only the marks changed. Sections whose rows all keep waiting
    // appear in the pending list, not here.
    ASSERT_EQ(r["sections"].size(), 1u);
    counts(&r["sections"][0], {2, 1, 0, 1, 0, 0});
    EXPECT_EQ(r["sections"][0]["note"],
              "These came back, but this library had since been given a different answer for the same photographs. "
              "Your newer decision was kept and the held copy was discarded.");
    EXPECT_EQ(ok("catalog_restore_pending").dump(), R"([["albums",1],["dup_decisions",1],["future",1]])");
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_groups"), 0);

    // A payload that is not one record is skipped and named, and stays held as it is; the
    // rows after it are reattached all the same, on this run and on every later one.
    exec(photo("m3") + photo("m5") +
         "UPDATE restore_pending SET payload = payload || ' x' WHERE section='dup_decisions';"
         "INSERT INTO restore_pending(section, photo_hash, row_key, payload) VALUES ('photo_marks', 'm5', 'k5', "
         "'{\"photo_hash\":\"m5\",\"not_a_meme\":true,\"meme_routable\":null,\"sort_verdict\":null}');");
    // The id is read from the table because the note names the row by it. The payload is kept as
    // well, for the comparison at the end.
    const int64_t bad = count_in(lib, "SELECT id FROM restore_pending WHERE section='dup_decisions'");
    const std::string payload = text_in(lib, "SELECT payload FROM restore_pending WHERE section='dup_decisions'");
    // The first run attaches m5's mark, which was parked after the unreadable group. The second
    // has nothing left to attach, but must report the same unreadable row again and leave it in
    // place.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Json after = ok("catalog_restore_reattach");
        EXPECT_EQ(after["unreadable"], 1);
        EXPECT_EQ(after["attached"], run == 0 ? 1 : 0);
        EXPECT_EQ(after["still_waiting"], 3);  // the deleted album's, the unreadable group, the unknown row
        const Json* group = section(after, "dup_decisions");
        ASSERT_NE(group, nullptr);
        // The six counts are 0 because the group was not weighed at all. The section is still in
        // the report, so that its note can name the row and the reason.
        counts(group, {0, 0, 0, 0, 0, 0});
        const std::string note = group->at("note");
        EXPECT_TRUE(note.starts_with("1 held decision(s) could not be read, so they were skipped and stay held, "
                                     "untouched (row " +
                                     std::to_string(bad) + ": trailing characters at line 1 column "))
            << note;
    }
    EXPECT_EQ(text_in(lib, "SELECT not_a_meme FROM photos WHERE hash='m5'"), "1");
    EXPECT_EQ(text_in(lib, "SELECT payload FROM restore_pending WHERE section='dup_decisions'"), payload);
    // With m1 and m3 both present, the group could have been written if its payload were readable.
    // It must not be created from the part before the stray text.
    EXPECT_EQ(count_in(lib, "SELECT COUNT(*) FROM dup_groups"), 0);
}

TEST_F(Backups, ARestoredCategoryPassesTheRulesSettingsHoldsItTo) {
    // A hand-edited file that makes Unknown a delete queue and sends RAW files into a folder:
    // Settings refuses both, and so does the restore, though both are at their shipped settings.
    Json body = hand_body();
    // Both entries are well formed and their folders stay within the library, so the folder rule
    // of the earlier test does not apply. What stops them is the meaning of the category: the
    // disposition of one and a move for the other.
    body["categories"] = Json::array({{{"code", "unknown"},
                                       {"display", "Unknown"},
                                       {"folder", "Unknown"},
                                       {"disposition", "recycle"},
                                       {"builtin", true},
                                       {"enabled", true}},
                                      {{"code", "raw"},
                                       {"display", "RAW files"},
                                       {"folder", ""},
                                       {"disposition", "move"},
                                       {"builtin", true},
                                       {"enabled", true}}});
    const fs::path file = shelf / "hand.qzbackup";
    std::ofstream(file) << sealed(body);
    const std::string before = text_in(lib, "SELECT group_concat(code||'='||disposition, ',') FROM categories WHERE "
                                            "code IN ('unknown','raw')");
    Json report = ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"categories"}}});
    counts(section(report, "categories"), {2, 0, 0, 2, 0, 0});
    const std::string note = section(report, "categories")->at("note");
    // The bracketed text is the rule's own explanation. The test checks how each one starts and
    // leaves the rest of the wording free.
    EXPECT_TRUE(note.starts_with("Not restored, because Settings would not let them be set that way: unknown (This is "
                                 "in the Unknown folder"))
        << note;
    EXPECT_NE(note.find("raw (\u201cRAW files\u201d describes what a file IS, not where it goes"), std::string::npos)
        << note;
    EXPECT_EQ(report["notes"].back(), "Everything in this backup was already here. Nothing was changed, and nothing "
                                      "was lost \u2014 this is what restoring the same backup twice looks like.");
    EXPECT_EQ(text_in(lib, "SELECT group_concat(code||'='||disposition, ',') FROM categories WHERE code IN "
                           "('unknown','raw')"),
              before);
}

TEST_F(Backups, AMarkWhosePhotographGoesAsItIsRestoredWaitsForIt) {
    // The photograph is found when its hash is looked up, but gone by the time the verdict is
    // written. Parking must depend on the outcome of the write and not on the lookup alone.
    exec(photo("p1") +
         // The photograph is deleted at the moment its verdict is written.
         "CREATE TRIGGER gone BEFORE UPDATE OF sort_verdict ON photos BEGIN DELETE FROM photos WHERE id = OLD.id; END;");
    Json body = hand_body();
    body["photo_marks"] = Json::array(
        {{{"photo_hash", "p1"}, {"not_a_meme", false}, {"meme_routable", nullptr}, {"sort_verdict", "meme"}}});
    const fs::path file = shelf / "hand.qzbackup";
    std::ofstream(file) << sealed(body);
    Json report = ok("catalog_backup_restore", {{"path", file.string()}, {"sections", {"photo_marks"}}});
    // Counted as parked and not as added. A restore that trusted its earlier lookup would report a
    // mark as restored that exists nowhere.
    counts(section(report, "photo_marks"), {1, 0, 0, 0, 1, 0});
    EXPECT_EQ(ok("catalog_restore_pending").dump(), R"([["photo_marks",1]])");
}

TEST_F(Backups, LongBackupWorkLeavesTheCommandThreadFree) {
    fill_library_a();
    const std::string file = exported(kAll);
    use(other);
    // Another writer holds the other library's catalog: the restore waits on its lock.
    auto holder = testing_support::fresh_catalog(other);
    ASSERT_TRUE(holder);
    // In SQLite, BEGIN IMMEDIATE takes the write lock at once while others may still read. The
    // restore therefore has to wait, but the preview can count rows in the same catalog.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    // The dispatcher answers through a callback, and the promise turns that into something the
    // test can wait for with a time limit. The callback refers to this local variable, so the
    // promise has to live until the answer has come.
    std::promise<command::Answer> restored;
    auto restored_answer = restored.get_future();
    ASSERT_TRUE(c.dispatcher.dispatch(command::Invocation{"catalog_backup_restore", Json{{"path", file}, {"sections", kAll}}},
                                      [&](command::Answer a) { restored.set_value(std::move(a)); }));
    // A command of the command thread answers while the restore is still waiting.
    std::promise<command::Answer> listed;
    auto listed_answer = listed.get_future();
    ASSERT_TRUE(c.dispatcher.dispatch(command::Invocation{"catalog_backup_preview", Json::object()},
                                      [&](command::Answer a) { listed.set_value(std::move(a)); }));
    // The 30 seconds are an upper bound and not an expected duration. If the restore occupied the
    // command thread, this answer would not come while the lock is held.
    ASSERT_EQ(listed_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(listed_answer.get());
    // Looks without waiting, and must come before the rollback. It shows that the restore was
    // still unfinished when the preview answered; otherwise the preview might simply have run
    // after it.
    EXPECT_EQ(restored_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Ending the transaction frees the lock without changing the catalog, so the restore can go on
    // with library B as it was.
    ASSERT_TRUE(holder->exec("ROLLBACK"));
    ASSERT_EQ(restored_answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto report = restored_answer.get();
    ASSERT_TRUE(report) << report.error();
    // The same total as in the first restore into an empty library: 2 + 3 + 1 + 2 + 2 + 3. Having
    // waited for the lock cost the restore none of its rows.
    EXPECT_EQ((*report)["notes"].back(), "13 item(s) restored.");
}

}  // namespace catbackup_commands_test
