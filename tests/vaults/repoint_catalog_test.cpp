// Re-pointing the paths stored in a vault's catalog after its folder got a new place: every
// text column of every ordinary table, the prefix compared byte for byte, undo records and
// full-text index tables left alone; on a drive's new mount point, the Trash folders the DNG
// unpacking recorded on that drive.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "support/temp_dir.h"
#include "undng/journal.h"
#include "vaults/repoint_catalog.h"

namespace vaults_repoint_catalog_test {

namespace fs = std::filesystem;

class RepointCatalog : public ::testing::Test {
  protected:
    testing_support::TempDir dir;

    // A catalog under `folder` with the program's tables and a few of the test's own.
    catalog::Connection catalog(const fs::path& folder) {
        auto conn = testing_support::fresh_catalog(folder);
        EXPECT_TRUE(conn) << conn.error();
        EXPECT_TRUE(conn->exec(
            "CREATE TABLE kinds(a VARCHAR(260), b NVARCHAR, c, d INTEGER, e BLOB, f REAL, g CLOB);"
            "CREATE TABLE notes(p TEXT);"
            "CREATE TABLE notes_more(p TEXT);"
            "CREATE TABLE \"odd\"\"name\"(\"col\"\"q\" TEXT);"));
        return std::move(*conn);
    }
    static void put(catalog::Connection& c, const std::string& sql, const std::string& value) {
        auto st = c.prepare(sql);
        ASSERT_TRUE(st) << st.error();
        ASSERT_TRUE(st->bind(1, value).run()) << sql;
    }
    static std::string bytes(catalog::Connection& c, const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : std::string("<null>");
    }
};

TEST_F(RepointCatalog, EveryTextColumnFollowsExceptUndoRecordsAndIndexTables) {
    const std::string old_folder = "/media/me/Old/Orrerium/Family";
    const fs::path new_folder = dir.path() / "New" / "Orrerium" / "Family";
    const std::string n = new_folder.string();
    auto c = catalog(new_folder);
    const std::string inside = old_folder + "/2024/05/a.jpg";
    const std::string fts_module = c.exec("CREATE VIRTUAL TABLE search USING fts5(body)") ? "fts5" : "fts4";
    if (fts_module == "fts4") ASSERT_TRUE(c.exec("CREATE VIRTUAL TABLE search USING fts4(body)"));

    put(c, "INSERT INTO folders(path, norm_path) VALUES(?1, ?1)", inside);
    put(c, "INSERT INTO folders(path, norm_path) VALUES(?1, ?1)", old_folder + "2/x.jpg");  // a sibling folder
    put(c, "INSERT INTO folders(path, norm_path) VALUES(?1, ?1)", old_folder);              // no separator after it
    put(c, "INSERT INTO folders(path, norm_path) VALUES(?1, ?1)", "/media/me/OLD/Orrerium/Family/b.jpg");  // case
    put(c, "INSERT INTO undo_items(journal_id, seq, row_json, file_real_path, quarantine_dir) VALUES(1, 1, ?1, ?1, ?1)",
        inside);
    put(c, "INSERT INTO kinds(a, b, c, d, e, f, g) VALUES(?1, ?1, ?1, ?1, CAST(?1 AS BLOB), 1.5, ?1)", inside);
    put(c, "INSERT INTO notes(p) VALUES(?1)", inside);
    put(c, "INSERT INTO notes_more(p) VALUES(?1)", inside);
    put(c, "INSERT INTO \"odd\"\"name\"(\"col\"\"q\") VALUES(?1)", inside);
    put(c, "INSERT INTO search(body) VALUES(?1)", inside);
    c = catalog::Connection();

    // Trailing separators on the old folder change nothing.
    auto changed = vaults::repoint_catalog_paths(new_folder, old_folder + "//");
    ASSERT_TRUE(changed) << changed.error();
    // folders (path, norm_path), undo_items.quarantine_dir, kinds (a, b, c, g), notes,
    // notes_more and the odd table: one row per column.
    EXPECT_EQ(*changed, 2 + 1 + 4 + 1 + 1 + 1);

    auto r = testing_support::fresh_catalog(new_folder);
    ASSERT_TRUE(r);
    const std::string moved = n + "/2024/05/a.jpg";
    EXPECT_EQ(bytes(*r, "SELECT group_concat(path, '|') FROM (SELECT path FROM folders ORDER BY id)"),
              moved + "|" + old_folder + "2/x.jpg|" + old_folder + "|/media/me/OLD/Orrerium/Family/b.jpg");
    EXPECT_EQ(bytes(*r, "SELECT norm_path FROM folders WHERE id = 1"), moved);
    EXPECT_EQ(bytes(*r, "SELECT row_json || '|' || file_real_path || '|' || quarantine_dir FROM undo_items"),
              inside + "|" + inside + "|" + moved);
    EXPECT_EQ(bytes(*r, "SELECT a || '|' || b || '|' || c || '|' || g FROM kinds"),
              moved + "|" + moved + "|" + moved + "|" + moved);
    EXPECT_EQ(bytes(*r, "SELECT d || '|' || CAST(e AS TEXT) || '|' || typeof(e) FROM kinds"), inside + "|" + inside + "|blob");
    EXPECT_EQ(bytes(*r, "SELECT p FROM notes"), moved);
    EXPECT_EQ(bytes(*r, "SELECT p FROM notes_more"), moved);
    EXPECT_EQ(bytes(*r, "SELECT \"col\"\"q\" FROM \"odd\"\"name\""), moved);
    EXPECT_EQ(bytes(*r, "SELECT body FROM search"), inside) << fts_module;
    *r = catalog::Connection();

    // Once more: nothing begins with the old folder any longer.
    auto again = vaults::repoint_catalog_paths(new_folder, old_folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
}

TEST_F(RepointCatalog, NonAsciiFoldersAndNamesThatAreNotUtf8AreCutAsBytes) {
    const std::string old_folder = "/media/Zo\u00eb/Orrerium/\u00c9t\u00e9";
    const fs::path new_folder = dir.path() / "D\u00fcsseldorf" / "Orrerium" / "\u00c9t\u00e9";
    auto c = catalog(new_folder);
    const std::string accented = old_folder + "/\u00c5r/\u00df\u00f8.jpg";
    const std::string not_utf8 = old_folder + "/\xff\xfe.jpg";
    // Only the capital differs: a different folder on Linux, never matched by folding.
    const std::string capital = "/media/Zo\u00cb/Orrerium/\u00c9t\u00e9/a.jpg";
    put(c, "INSERT INTO notes(p) VALUES(?1)", accented);
    put(c, "INSERT INTO notes(p) VALUES(?1)", not_utf8);
    put(c, "INSERT INTO notes(p) VALUES(?1)", capital);
    c = catalog::Connection();

    auto changed = vaults::repoint_catalog_paths(new_folder, old_folder);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 2);
    auto r = testing_support::fresh_catalog(new_folder);
    ASSERT_TRUE(r);
    auto st = r->prepare("SELECT CAST(p AS BLOB), typeof(p) FROM notes ORDER BY rowid");
    ASSERT_TRUE(st);
    std::vector<std::string> got;
    while (*st->step()) {
        const auto blob = st->column_blob(0);
        got.emplace_back(reinterpret_cast<const char*>(blob.data()), blob.size());
        EXPECT_EQ(st->column_text(1), "text");
    }
    EXPECT_EQ(got, (std::vector<std::string>{new_folder.string() + "/\u00c5r/\u00df\u00f8.jpg",
                                             new_folder.string() + "/\xff\xfe.jpg", capital}));
}

TEST_F(RepointCatalog, MissingCatalogDamagedCatalogAndAFailingColumn) {
    const fs::path none = dir.path() / "Empty";
    fs::create_directories(none);
    auto zero = vaults::repoint_catalog_paths(none, "/old/Empty");
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0);
    EXPECT_TRUE(fs::is_empty(none)) << "nothing may be created for a vault without a catalog";

    const fs::path damaged = dir.path() / "Damaged";
    fs::create_directories(damaged / ".orrerium");
    std::ofstream(catalog::catalog_path(damaged)) << std::string(4096, 'x');
    auto refused = vaults::repoint_catalog_paths(damaged, "/old/Damaged");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("The moved catalog could not be opened (")) << refused.error();

    // A column whose constraint refuses the new value stops the run there, and the tables
    // before it (by name) keep their old paths too: the catalog moves whole or not at all.
    const fs::path strict = dir.path() / "A rather long folder name for the check" / "Orrerium" / "S";
    auto c = catalog(strict);
    ASSERT_TRUE(c.exec("CREATE TABLE zz_strict(p TEXT CHECK(length(p) < 40))"));
    put(c, "INSERT INTO zz_strict(p) VALUES(?1)", "/o/S/a.jpg");
    put(c, "INSERT INTO notes(p) VALUES(?1)", "/o/S/a.jpg");
    c = catalog::Connection();
    auto failed = vaults::repoint_catalog_paths(strict, "/o/S");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("The moved catalog's \"zz_strict\".\"p\" could not be re-pointed (CHECK"))
        << failed.error();
    auto r = testing_support::fresh_catalog(strict);
    EXPECT_EQ(bytes(*r, "SELECT p FROM notes"), "/o/S/a.jpg");
    EXPECT_EQ(bytes(*r, "SELECT p FROM zz_strict"), "/o/S/a.jpg");
    *r = catalog::Connection();

    // The top folder alone would match every path the catalog holds.
    EXPECT_FALSE(vaults::repoint_catalog_paths(strict, "/"));
    EXPECT_FALSE(vaults::repoint_catalog_paths(strict, "relative/S"));
}

// A drive back at another mount point takes its own Trash folders with it: the DNG unpacking's
// record of where each DNG went follows, while a Trash of another drive (the home one, a drive
// mounted inside this one, a drive whose name only begins the same) stays as it was.
TEST_F(RepointCatalog, TheUnpackingsTrashFoldersOnTheMovedDriveFollowIt) {
    const std::string old_drive = "/media/me/Old";
    const std::string old_folder = old_drive + "/Orrerium/Family";
    const fs::path new_drive = dir.path() / "New";
    const std::string n = new_drive.string();
    const fs::path new_folder = new_drive / "Orrerium" / "Family";
    struct Case {
        std::string recorded, after;
    };
    const std::vector<Case> cases{
        {old_drive + "/.Trash-1000", n + "/.Trash-1000"},
        {old_drive + "/.Trash/1000", n + "/.Trash/1000"},
        {old_drive + "/.Trash-1000/", n + "/.Trash-1000"},
        {old_drive + "/Inner/.Trash-1000", old_drive + "/Inner/.Trash-1000"},  // a drive mounted inside
        {old_drive + "/.Trash", old_drive + "/.Trash"},                        // the shared folder, no user's
        {old_drive + "/.Trash-x", old_drive + "/.Trash-x"},
        {"/media/me/Older/.Trash-1000", "/media/me/Older/.Trash-1000"},
        {"/home/me/.local/share/Trash", "/home/me/.local/share/Trash"},
        {"", ""},
    };
    const auto fill = [&](const fs::path& folder) {
        auto c = catalog(folder);
        EXPECT_TRUE(undng::ensure_tables(c));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto st = c.prepare(
                "INSERT INTO undng_scan(path, dng_recycled, dng_trash, dng_trash_id) VALUES(?1, 1, ?2, ?3)");
            ASSERT_TRUE(st) << st.error();
            ASSERT_TRUE(st->bind(1, old_folder + "/" + std::to_string(i) + ".dng")
                            .bind(2, cases[i].recorded)
                            .bind(3, "item" + std::to_string(i))
                            .run());
        }
    };
    const auto trash_of = [&](const fs::path& folder, std::size_t i) {
        auto r = testing_support::fresh_catalog(folder);
        EXPECT_TRUE(r);
        auto st = r->prepare("SELECT dng_trash || '|' || dng_trash_id FROM undng_scan WHERE path=?1");
        EXPECT_TRUE(st);
        st->bind(1, folder.string() + "/" + std::to_string(i) + ".dng");
        auto row = st->step();
        return row && *row ? st->column_text(0) : std::string("<no row>");
    };

    fill(new_folder);
    auto changed = vaults::repoint_catalog_paths(new_folder, old_folder, vaults::DriveMove{old_drive, n});
    ASSERT_TRUE(changed) << changed.error();
    // Every row's path, and the three Trash folders of the drive itself.
    EXPECT_EQ(*changed, static_cast<int64_t>(cases.size()) + 3);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(trash_of(new_folder, i), cases[i].after + "|item" + std::to_string(i)) << cases[i].recorded;

    // A vault moved to another folder on its own keeps the Trash its DNGs went to: that drive
    // did not move.
    const fs::path copied = dir.path() / "Copied" / "Orrerium" / "Family";
    fill(copied);
    ASSERT_TRUE(vaults::repoint_catalog_paths(copied, old_folder));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(trash_of(copied, i), cases[i].recorded + "|item" + std::to_string(i));
}

// The record of the Trash folders follows in the catalog's one transaction: a failure there
// leaves every path the catalog holds at the old place, as before the re-point.
TEST_F(RepointCatalog, ATrashRecordThatCannotFollowLeavesTheWholeCatalogAsItWas) {
    const std::string old_drive = "/media/me/Old";
    const std::string old_folder = old_drive + "/Orrerium/Family";
    const fs::path new_drive = dir.path() / "New";
    const fs::path new_folder = new_drive / "Orrerium" / "Family";
    auto c = catalog(new_folder);
    ASSERT_TRUE(undng::ensure_tables(c));
    put(c, "INSERT INTO notes(p) VALUES(?1)", old_folder + "/a.jpg");
    put(c, "INSERT INTO undng_scan(path, dng_recycled, dng_trash, dng_trash_id) VALUES(?1, 1, '" + old_drive +
               "/.Trash-1000', 'a')",
        old_folder + "/a.dng");
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE UPDATE OF dng_trash ON undng_scan BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END"));
    c = catalog::Connection();

    auto failed =
        vaults::repoint_catalog_paths(new_folder, old_folder, vaults::DriveMove{old_drive, new_drive.string()});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().find("DNGs sent to the Trash") != std::string::npos) << failed.error();
    auto r = testing_support::fresh_catalog(new_folder);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytes(*r, "SELECT p FROM notes"), old_folder + "/a.jpg");
    EXPECT_EQ(bytes(*r, "SELECT path || '|' || dng_trash FROM undng_scan"),
              old_folder + "/a.dng|" + old_drive + "/.Trash-1000");
}

}  // namespace
