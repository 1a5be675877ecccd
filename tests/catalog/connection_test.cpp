// Opening a catalog: where it lives, the connection settings, errors as SQLite words them,
// and the units of work (transaction, savepoint) that undo themselves when dropped.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/catalog_support.h"
#include "support/library_consistency.h"
#include "catalog/plain_words.h"
#include "catalog/schema_text.h"
#include "settings/published.h"

namespace catalog_connection_test {

using namespace catalog_test;

// The page cache follows the mode in force when the connection opens: the governor's mode
// of the moment (full power overnight, low power while the user works), whatever mode the
// user picked for when the governor is off.
TEST(CatalogConnection, AppliesTheConnectionSettings) {
    testing_support::TempDir dir;
    struct Case {
        settings::PerfMode mode;
        int64_t lo, hi;
    };
    const Case cases[] = {{settings::PerfMode::LowPower, -8192, -8192},
                          {settings::PerfMode::Maximum, -524288, -524288},
                          {settings::PerfMode::Balanced, -524288, -65536}};
    const auto before = settings::MODE_IN_FORCE.load();
    for (const auto& k : cases) {
        settings::store_mode_in_force(k.mode);
        auto c = catalog::create_catalog(dir.path());
        ASSERT_TRUE(c) << c.error();
        int64_t cache = scalar(*c, "PRAGMA cache_size");
        EXPECT_GE(cache, k.lo);
        EXPECT_LE(cache, k.hi);
        EXPECT_EQ(text(*c, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(scalar(*c, "PRAGMA synchronous"), 1);  // NORMAL
        EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(scalar(*c, "PRAGMA temp_store"), 2);  // MEMORY
        EXPECT_EQ(scalar(*c, "PRAGMA busy_timeout"), catalog::kBusyTimeoutMs);
    }
    settings::MODE_IN_FORCE.store(before);
}

TEST(CatalogConnection, MemoryBudgetIsAThirtySecondOfFreeMemoryWithinBounds) {
    constexpr uint64_t MiB = 1024ull * 1024ull;
    EXPECT_EQ(catalog::memory_budget_from(0), 64 * MiB);               // unknown
    EXPECT_EQ(catalog::memory_budget_from(1024 * MiB), 64 * MiB);      // 32 MiB, raised to the floor
    EXPECT_EQ(catalog::memory_budget_from(4096 * MiB), 128 * MiB);
    EXPECT_EQ(catalog::memory_budget_from(64 * 1024 * MiB), 512 * MiB);  // 2 GiB, cut to the ceiling
    EXPECT_EQ(catalog::memory_budget(), catalog::memory_budget());
    EXPECT_GE(catalog::memory_budget(), 64 * MiB);
    EXPECT_LE(catalog::memory_budget(), 512 * MiB);
}

TEST(CatalogConnection, AFileThatIsNoDatabaseFailsWithSqlitesMessageAndIsLeftAlone) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir / ".orrerium");
    const auto file = dir / ".orrerium/catalog.db";
    const std::string junk(4096, 'x');
    { std::ofstream(file, std::ios::binary) << junk; }
    auto c = catalog::create_catalog(dir.path());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "file is not a database");
    std::ifstream in(file, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, junk);
}

TEST(CatalogConnection, OpeningAnUpToDateCatalogWritesNothing) {
    testing_support::TempDir dir;
    { auto first = open_current(dir.path()); }
    auto again = open_current(dir.path());
    EXPECT_EQ(sqlite3_total_changes(again.handle()), 0);
}

TEST(CatalogConnection, NewerAndUnreadableVersions) {
    testing_support::TempDir dir;
    {
        auto c = open_current(dir.path());
        exec(c, "UPDATE schema_meta SET value='" + std::to_string(catalog::kSchemaVersion + 1) + "' WHERE key='schema_version'");
    }
    {
        auto c = open_current(dir.path());
        EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion + 1);  // never lowered
        exec(c, "UPDATE schema_meta SET value='7x' WHERE key='schema_version'");
        EXPECT_EQ(catalog::schema_version(c), 1);
        exec(c, "INSERT INTO jobs(kind, state) VALUES ('export','done')");
    }
    // Every step runs again; being repeatable, they keep the rows and end at the current version.
    auto c = open_current(dir.path());
    EXPECT_EQ(catalog::schema_version(c), catalog::kSchemaVersion);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM jobs"), 1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM categories"), 10);
}

TEST(CatalogConnection, SchemaVersionParsing) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    const std::pair<const char*, int64_t> cases[] = {{"76", 76}, {"+12", 12}, {"-3", -3}, {"", 1}, {"12 ", 1},
                                                     {"+-3", 1}, {"99999999999999999999", 1}};
    for (auto [value, want] : cases) {
        auto s = c.prepare("UPDATE schema_meta SET value=?1 WHERE key='schema_version'");
        ASSERT_TRUE(s);
        s->bind(1, value);
        ASSERT_TRUE(s->run());
        EXPECT_EQ(catalog::schema_version(c), want) << value;
    }
}

TEST(CatalogConnection, AWriterHoldsTheLockFromBeginAndASecondGivesUpAfterTheBusyTimeout) {
    testing_support::TempDir dir;
    // Every connection waits as long as the launch's session does; this test waits less.
    {
        auto first = open_current(dir.path());
        EXPECT_EQ(scalar(first, "PRAGMA busy_timeout"), catalog::kBusyTimeoutMs);
    }
    const catalog::BusyTimeoutForTests shortened(300);
    auto a = open_current(dir.path());
    auto b = open_current(dir.path());
    EXPECT_EQ(scalar(b, "PRAGMA busy_timeout"), 300);
    auto tx = catalog::Transaction::begin(a);
    ASSERT_TRUE(tx);
    auto t0 = std::chrono::steady_clock::now();
    auto second = catalog::Transaction::begin(b);
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // Readers are not blocked by the writer.
    EXPECT_EQ(scalar(b, "SELECT COUNT(*) FROM photos"), 0);
}

// What SQLite says, in the program's words before a page shows it: which process holds a
// catalog that is busy (as the kernel's lock list names it), the drive that is full, faults of
// the program told as such; the rest of the sentence as it was.
TEST(CatalogConnection, SqliteMessagesAreGivenInTheProgramsWordsNamingWhatHoldsTheCatalog) {
    testing_support::TempDir dir;
    const std::filesystem::path lib = dir / "library", proc = dir / "proc";
    std::filesystem::create_directories(lib / ".orrerium");
    std::filesystem::create_directories(proc / "4242");
    std::ofstream(lib / ".orrerium" / "catalog.db-shm") << "x";
    std::ofstream(lib / ".orrerium" / "catalog.db") << "x";
    std::ofstream(proc / "4242" / "comm") << "sqlite3\n";
    struct stat shm {}, db {};
    ASSERT_EQ(::stat((lib / ".orrerium" / "catalog.db-shm").c_str(), &shm), 0);
    ASSERT_EQ(::stat((lib / ".orrerium" / "catalog.db").c_str(), &db), 0);
    const auto place = [](const struct stat& st) {
        return fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    };
    const auto locks = [&](const std::string& text) { std::ofstream(proc / "locks", std::ios::trunc) << text; };
    const platform::SystemRoots roots{proc, "/sys", "/dev"};
    const auto words = [&](std::string_view text) { return catalog::in_plain_words(text, lib, roots); };
    const std::string busy_tail =
        " has kept it locked for more than 30 seconds, so nothing could be written to it. Wait until that program is "
        "done or close it, then try again";

    // The writer's lock on the log's byte 120 names the holder; readers and other bytes do not.
    locks(fmt::format("1: POSIX  ADVISORY  READ 77 {0} 128 128\n2: -> POSIX  ADVISORY  WRITE 78 {0} 120 120\n"
                      "3: POSIX  ADVISORY  WRITE 4242 {0} 120 120\n4: POSIX  ADVISORY  WRITE 79 {0} 121 121\n",
                      place(shm)));
    EXPECT_EQ(words("Orrerium could not create the album: database is locked"),
              "Orrerium could not create the album: the library's catalog is busy: \u201csqlite3\u201d (process 4242)" +
                  busy_tail);
    // A catalog held whole (exclusive locking, no log), by this very process.
    locks(fmt::format("1: POSIX  ADVISORY  WRITE {} {} 1073741824 1073742335\n", ::getpid(), place(db)));
    EXPECT_EQ(words("database is locked"),
              "the library's catalog is busy: another task of this Orrerium has kept it locked for more than 30 "
              "seconds, so nothing could be written to it. Wait until that task is done or close it, then try again");
    locks("");
    EXPECT_EQ(words("database table is locked"), "the library's catalog is busy: another program" + busy_tail);

    const std::pair<std::string, std::string> cases[] = {
        {"Orrerium could not start writing this file to the catalog: database or disk is full",
         "Orrerium could not start writing this file to the catalog: the drive that holds " + lib.string() +
             " is full, so the library's catalog could not take the change. Free some space on it, then try again"},
        {"attempt to write a readonly database",
         "the library's catalog cannot be written: its folder or drive is read-only. Make it writable, then try again"},
        {"could not record the move (disk I/O error).",
         "could not record the move (the drive that holds " + lib.string() +
             " could not read or write the library's catalog (an input/output error). Check that the drive is still "
             "connected and sound, then try again)."},
        {"no such column: auto_recycle_skipped_since_armed, so nothing was filed",
         "the library's catalog has no column \u201cauto_recycle_skipped_since_armed\u201d, so nothing was filed"},
        {"UNIQUE constraint failed: photos.hash, photos.size. Nothing was kept",
         "the library's catalog already holds a row with the same \u201cphotos.hash, photos.size\u201d. Nothing was "
         "kept"},
        {"import plan 8: no more rows available", "import plan 8: it is not in the library's catalog"},
        {"SQL logic error", "a statement Orrerium gave the library's catalog is wrong (a fault of Orrerium itself, not "
                            "of your library; please report it)"},
        {"Album 7 does not exist.", "Album 7 does not exist."},
    };
    for (const auto& [said, shown] : cases) EXPECT_EQ(words(said), shown) << said;
    // Put in words once, a sentence stays as it is when it passes again.
    for (const auto& [said, shown] : cases) EXPECT_EQ(words(shown), shown) << said;
}

TEST(CatalogConnection, DroppedTransactionRollsBack) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    {
        auto tx = catalog::Transaction::begin(c);
        ASSERT_TRUE(tx);
        exec(c, "INSERT INTO albums(name) VALUES ('Trip')");
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM albums"), 0);
    {
        auto tx = catalog::Transaction::begin(c);
        exec(c, "INSERT INTO albums(name) VALUES ('Kept')");
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM albums"), 1);
}

TEST(CatalogConnection, FailedSavepointUnitLeavesNoRowButKeepsTheEnclosingWork) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    auto tx = catalog::Transaction::begin(c);
    ASSERT_TRUE(tx);
    exec(c, "INSERT INTO albums(name) VALUES ('before')");
    auto unit = [&]() -> Status {
        auto sp = catalog::Savepoint::begin(c);
        if (!sp) return fail(sp.error());
        if (auto s = c.exec("INSERT INTO albums(name) VALUES ('inside')"); !s) return s;
        // A job kind the table does not know: the CHECK refuses it.
        if (auto s = c.exec("INSERT INTO jobs(kind) VALUES ('no_such_kind')"); !s) return s;
        return sp->release();
    };
    auto r = unit();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos) << r.error();
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(strings(c, "SELECT name FROM albums"), std::vector<std::string>{"before"});
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM jobs"), 0);

    // Released, the savepoint's rows stay.
    auto sp = catalog::Savepoint::begin(c);
    exec(c, "INSERT INTO albums(name) VALUES ('after')");
    ASSERT_TRUE(sp->release());
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM albums"), 2);
}

TEST(CatalogConnection, StatementErrorsCarrySqlitesMessage) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    auto bad = c.prepare("SELECT nope FROM photos");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no such column: nope");
    auto dup = c.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'thumb','a',1);"
                      "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (1,'thumb','b',1)");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: artifacts.photo_id, artifacts.tier");
}

// A statement kept for reuse comes back as a fresh one would: at its start, with no values
// left bound, seeing columns added since it was first parsed; one still in use is never handed
// out a second time, and one that outlives its connection is let go safely.
TEST(CatalogConnection, AKeptStatementComesBackAsAFreshOneWould) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    exec(c, "CREATE TABLE kept(k INTEGER, v TEXT); INSERT INTO kept VALUES (1,'a'),(1,'b'),(2,'c')");
    const std::string sql = "SELECT * FROM kept WHERE k=?1 ORDER BY v";
    const auto all_of = [&](catalog::Statement& st) {
        std::string seen;
        for (auto row = st.step(); row && *row; row = st.step())
            for (int i = 0; i < st.column_count(); ++i) seen += (st.is_null(i) ? "-" : st.column_text(i)) + ",";
        return seen;
    };
    {
        auto first = c.prepare_cached(sql);
        ASSERT_TRUE(first);
        first->bind(1, 1);
        ASSERT_TRUE(first->step());  // left on its first row, its value bound
        // The same text while the first is still in use: another statement, from the start.
        auto second = c.prepare_cached(sql);
        ASSERT_TRUE(second);
        second->bind(1, 2);
        EXPECT_EQ(all_of(*second), "2,c,");
        EXPECT_EQ(all_of(*first), "1,b,");
    }
    // Handed out again: nothing bound (k=NULL matches no row) and read from the start.
    auto again = c.prepare_cached(sql);
    ASSERT_TRUE(again);
    EXPECT_EQ(all_of(*again), "");
    again->reset();
    again->bind(1, 1);
    EXPECT_EQ(all_of(*again), "1,a,1,b,");
    again = catalog::Statement();
    exec(c, "ALTER TABLE kept ADD COLUMN w TEXT DEFAULT 'x'");
    auto widened = c.prepare_cached(sql);
    ASSERT_TRUE(widened);
    widened->bind(1, 2);
    EXPECT_EQ(all_of(*widened), "2,c,x,");
    // A text that does not parse fails as it would uncached, and is kept nowhere.
    EXPECT_EQ(c.prepare_cached("SELECT nope FROM kept").error(), "no such column: nope");
    EXPECT_EQ(c.prepare_cached("SELECT nope FROM kept").error(), "no such column: nope");
    // Outliving its connection: the statement finalizes itself (the sanitizers watch this).
    auto outliving = c.prepare_cached("SELECT COUNT(*) FROM kept");
    ASSERT_TRUE(outliving);
    c = catalog::Connection();
}

TEST(CatalogFolders, NormPathOnLinux) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir / "Real/Sub");
    std::filesystem::create_directory_symlink(dir / "Real", dir / "Link");
    const std::string real = (dir / "Real/Sub").string();
    EXPECT_EQ(catalog::norm_path(real), real);
    EXPECT_EQ(catalog::norm_path(real + "/"), real);
    EXPECT_EQ(catalog::norm_path((dir / "Link/Sub/").string()), real);  // links followed
    EXPECT_EQ(catalog::norm_path("/media/Cam/DCIM//"), "/media/Cam/DCIM");
    EXPECT_EQ(catalog::norm_path("/media/Cam/DCIM"), "/media/Cam/DCIM");
    EXPECT_NE(catalog::norm_path("/media/cam/dcim"), catalog::norm_path("/media/Cam/DCIM"));  // case counts
    EXPECT_EQ(catalog::norm_path("//"), "/");  // the root, as the file system names it
    EXPECT_EQ(catalog::norm_path("/"), "/");
    EXPECT_EQ(catalog::norm_path("/nowhere/bad\xff" "name"), "/nowhere/bad\xEF\xBF\xBDname");
}

TEST(CatalogFolders, FolderIdForPathReusesTheRowOfTheSameFolder) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    auto a = catalog::folder_id_for_path(c, "/media/Cam/DCIM/");
    auto b = catalog::folder_id_for_path(c, "/media/Cam/DCIM");
    auto other = catalog::folder_id_for_path(c, "/media/cam/dcim");
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *other);
    EXPECT_EQ(text(c, "SELECT path FROM folders WHERE id=" + std::to_string(*a)), "/media/Cam/DCIM/");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM folders"), 2);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM folders WHERE first_import_at IS NULL OR last_import_at IS NULL"), 0);
}

}  // namespace

namespace catalog_connection_test {

// A library folder whose relative name looks like a URI is still a folder name.
TEST(CatalogConnection, AFolderNamedLikeAUriIsOpenedAsAFile) {
    testing_support::TempDir dir;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        auto c = catalog::create_catalog(std::filesystem::current_path() / "file:lib?mode=ro");
        ASSERT_TRUE(c) << c.error();
        EXPECT_TRUE(c->exec("INSERT INTO albums(name) VALUES ('x')"));
    }
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::exists(dir / "file:lib?mode=ro/.orrerium/catalog.db"));
}

// A library whose working folder, or the catalog in it, was turned into a link after it was
// set up is never opened through it: the link may lead to another library's catalog, which
// would then take this library's rows (and go with this library's removal).
TEST(CatalogConnection, AWorkingFolderOrCatalogTurnedIntoALinkIsNeverOpenedThrough) {
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    const fs::path a = dir / "A";
    {
        auto made = catalog::create_catalog(a);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->exec("INSERT INTO albums(name) VALUES ('of A')"));
    }
    const auto listing = [&] {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(a / ".orrerium")) names.push_back(e.path());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<fs::path> before = listing();
    struct Case {
        const char* what;
        bool folder;  // the working folder is the link, else the catalog file in it
    };
    const Case cases[] = {{"the working folder a link to another library's", true},
                          {"the catalog a link to another library's", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Library B, once set up, has its working folder (or its catalog) swapped for a link to A's.
        const fs::path b = dir / (c.folder ? "B1" : "B2");
        const fs::path link = c.folder ? b / ".orrerium" : b / ".orrerium" / "catalog.db";
        const fs::path leads = c.folder ? a / ".orrerium" : a / ".orrerium" / "catalog.db";
        fs::create_directories(link.parent_path());
        if (c.folder) fs::create_directory_symlink(leads, link);
        else fs::create_symlink(leads, link);
        const std::string refusal = link.string() + " is a link to " + leads.string() +
                                    ". A library keeps its catalog in a folder of its own, so that no two libraries "
                                    "ever share one: put the " + (c.folder ? "folder" : "catalog file") +
                                    " itself there in place of the link, then choose the library again. Nothing was "
                                    "changed.";
        for (const bool create : {false, true}) {
            auto opened = create ? catalog::create_catalog(b) : catalog::open_catalog(b);
            ASSERT_FALSE(opened) << (create ? "set up" : "opened");
            EXPECT_EQ(opened.error(), refusal);
        }
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(listing(), before) << "something was made in the other library's working folder";
    }
    auto own = catalog::open_catalog(a);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(text(*own, "SELECT group_concat(name) FROM albums"), "of A");
    EXPECT_TRUE(testing_support::library_is_consistent(a));
}

// Opening an existing library never makes a folder or a file: a catalog that is gone is
// said to be gone, never replaced by an empty one. Only the set-up makes one. Neither takes
// a blank or relative root, which would put a catalog in whatever folder the program was
// started from.
TEST(CatalogConnection, OpeningNeverMakesACatalogAndTheRootMustBeAFullPath) {
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const auto before = fs::current_path();
    fs::current_path(work);
    const std::string blank = "No library folder is set, so there is no catalog to open. Choose a library folder in Settings.";
    const auto relative = [](const std::string& root) {
        return "The library folder \"" + root +
               "\" is not a full path, so Orrerium opens no catalog there. Choose the library folder again in Settings.";
    };
    const struct {
        std::string root;
        std::string refusal;
    } roots[] = {
        {"", blank},
        {"  ", blank},
        {"\t\n", blank},
        {"  /", relative("  /")},
        {"Library", relative("Library")},
        {"./Library", relative("./Library")},
        {"../Library", relative("../Library")},
        {std::string("/tmp\0/etc", 9), relative(std::string("/tmp\0/etc", 9))},
    };
    for (const auto& k : roots) {
        for (const bool create : {false, true}) {
            auto c = create ? catalog::create_catalog(k.root) : catalog::open_catalog(k.root);
            ASSERT_FALSE(c) << k.root;
            EXPECT_EQ(c.error(), k.refusal) << k.root;
        }
    }
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(work)) << "a catalog was made in the folder the program runs in";

    const fs::path lib = dir / "Library";
    const std::string gone = "The catalog of the library at " + lib.string() + " is gone: " +
                             (lib / ".orrerium" / "catalog.db").string() +
                             " is not there any more. If the library is on a drive that is not connected, connect "
                             "it; if its folder was moved or deleted, put it back or choose the library folder again "
                             "in Settings. Orrerium has not made a new, empty catalog in its place.";
    // No folder, then an empty folder: said, and nothing made.
    auto missing = catalog::open_catalog(lib);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), gone);
    EXPECT_FALSE(fs::exists(lib));
    fs::create_directories(lib);
    missing = catalog::open_catalog(lib);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), gone);
    EXPECT_TRUE(fs::is_empty(lib));

    // Set up, it opens; its catalog deleted, it is gone again and stays gone.
    {
        auto made = catalog::create_catalog(lib);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->exec("INSERT INTO albums(name) VALUES ('kept')"));
    }
    {
        auto opened = catalog::open_catalog(lib);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(text(*opened, "SELECT name FROM albums"), "kept");
    }
    fs::remove_all(lib / ".orrerium");
    missing = catalog::open_catalog(lib);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), gone);
    EXPECT_FALSE(fs::exists(lib / ".orrerium"));
}

}  // namespace
