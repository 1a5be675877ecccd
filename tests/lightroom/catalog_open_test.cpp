// Finding Lightroom catalogs in folders and archives and opening them without writing to
// them: the walk's limits, the archive kinds, unsaved changes in a "-wal" read through a
// private copy (or left out and said so), an unfinished change in a "-journal" rolled back in
// a private copy and never read in place, catalogs taken out of ZIP and hand-written RAR
// archives, names no URI could hold as they are, and catalogs whose schema would run code of
// their own while they are read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "catalog/sqlite.h"
#include "lightroom/catalog_open.h"
#include "lightroom/catalog_reader.h"
#include "support/lrcat_fixtures.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace lightroom_catalog_open_test {

namespace fs = std::filesystem;
using lrcat_fixtures::make_catalog;
using lrcat_fixtures::photo;
using lrcat_fixtures::slurp;

// Every file below `dir` with its bytes: what must not change.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by full path, so comparing two snapshots with == shows a file added, removed or
    // renamed as well as one whose bytes changed. Times and empty folders are not compared.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = slurp(e.path());
    return out;
}

// Only the names directly in `scratch`, subfolders included. The iterator throws when the folder
// does not exist, so each test creates it before asking.
std::vector<std::string> scratch_files(const fs::path& scratch) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch)) out.push_back(e.path().filename().string());
    return out;
}

// The rating of image 1 as read through the handle.
std::optional<int64_t> rating_of(lightroom::LrCatalogHandle& h) {
    // An empty answer has two meanings here: image 1 was not read at all, or it was read and has
    // no rating.
    const auto read = lightroom::read_catalog(h.conn, "x");
    for (const auto& i : read.images)
        if (i.lr_image_id == 1) return i.facts.rating;
    return std::nullopt;
}

// A catalog as a running Lightroom leaves it: rating 1 saved, rating 5 only in "-wal".
// Written to `dir`/`name` with its side file named `name` + `wal_suffix`.
void catalog_with_unsaved_edit(const fs::path& work, const fs::path& dir, const std::string& name,
                               const std::string& wal_suffix = "-wal") {
    // The live catalog is made apart from `dir`, so `dir` ends up holding only the two copies and
    // none of the files SQLite keeps beside an open database.
    const fs::path live = work / "live.lrcat";
    make_catalog(live, photo(1, "a.jpg", "2019-01-01 00:00:00", "1"));
    // The connection has to stay open until both copies are made. Closing the last connection to a
    // WAL database normally moves the log into the main file and deletes it, and then there would
    // be no unsaved edit to copy.
    auto conn = catalog::Connection::open(live);
    // With automatic checkpoints off, SQLite does not move the log into the main file on a commit.
    // An ASSERT that fails here ends only this helper, and the calling test goes on.
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
    // Committed, but only to the log: the main file still says 1. A reader that answers 5 must
    // have applied the log, and one that answers 1 must have left it out.
    ASSERT_TRUE(conn->exec("UPDATE Adobe_images SET rating=5 WHERE id_local=1"));
    fs::create_directories(dir);
    fs::copy_file(live, dir / name, fs::copy_options::overwrite_existing);
    // SQLite finds a log by adding "-wal" to the database's own name, so the copy is named after
    // `name` and not after the live file.
    fs::copy_file(live.string() + "-wal", dir / (name + wal_suffix), fs::copy_options::overwrite_existing);
}

// A catalog whose change was half written when Lightroom stopped: rating 1 saved, rating 4
// and a table of filler spilled into the file, the old pages in a hot "-journal".
void catalog_with_unfinished_change(const fs::path& work, const fs::path& dir, const std::string& name) {
    const fs::path live = work / "live.lrcat";
    // The filler table is part of the saved state. After a rollback it is therefore still there
    // and empty, and a count of its rows answers 0 instead of failing on a table that does not
    // exist.
    make_catalog(live, photo(1, "a.jpg", "2019-01-01 00:00:00", "1") + "CREATE TABLE filler(b);");
    auto conn = catalog::Connection::open(live);
    // The cache holds two pages while the insert makes 400 rows of 3000 bytes, about 1.2 MB.
    // SQLite has to write changed pages into the main file before any commit, and it saves the old
    // pages in the journal first. Without this spill the change would stay in memory and the
    // copied file would look untouched.
    ASSERT_TRUE(conn->exec("PRAGMA cache_size=2; BEGIN; UPDATE Adobe_images SET rating=4 WHERE id_local=1;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 400) "
                           "INSERT INTO filler SELECT randomblob(3000) FROM n;"));
    ASSERT_GT(fs::file_size(live.string() + "-journal"), 0u);
    fs::create_directories(dir);
    // Both copies are taken inside the open transaction, the only time when the half-changed file
    // and the journal that can undo it exist together.
    fs::copy_file(live, dir / name, fs::copy_options::overwrite_existing);
    fs::copy_file(live.string() + "-journal", dir / (name + "-journal"), fs::copy_options::overwrite_existing);
    // Ends the live transaction only after the copying. A rollback any earlier would restore the
    // main file and finish with the journal.
    ASSERT_TRUE(conn->exec("ROLLBACK"));
}

TEST(LightroomCatalogs, FolderWalkLeavesOutPreviewsAndDeepFoldersAndSortsByBytes) {
    testing_support::TempDir tmp;
    const fs::path src = tmp.path() / "src";
    // The content is a single letter and no database, yet the file is expected in the list:
    // listing goes by name and leaves it to opening to find out whether a catalog can be read.
    meta_fixtures::write_file(src / "Catalog.LRCAT", "x");
    meta_fixtures::write_file(src / "B.lrcat", "x");
    meta_fixtures::write_file(src / "a.lrcat", "x");
    meta_fixtures::write_file(src / ".lrcat", "x");  // no name before the extension
    // This and the next file have a proper catalog name, so only the name of the folder around
    // them can keep them out of the list.
    meta_fixtures::write_file(src / "Catalog Previews.lrdata/inner.lrcat", "x");
    meta_fixtures::write_file(src / "Old Helper.lrcat-data/inner.lrcat", "x");
    // A folder with a catalog's extension and a link to a real catalog: neither is expected below.
    // Following the link would list a.lrcat twice under two names.
    fs::create_directories(src / "folder.lrcat");
    fs::create_symlink(src / "a.lrcat", src / "link.lrcat");
    fs::path deep = src;
    // Builds src/d1/d2/.../d8. The level counts the file too: seven.lrcat lies in d7, seven
    // folders and the file, which makes 8, the last level searched.
    for (int level = 1; level <= 8; ++level) deep /= "d" + std::to_string(level);
    meta_fixtures::write_file(deep / "eight.lrcat", "x");         // level 9: not found
    meta_fixtures::write_file(deep.parent_path() / "seven.lrcat", "x");  // level 8: found
    const auto refs = lightroom::list_catalogs("folder", src);
    std::vector<std::string> names;
    for (const auto& r : refs) {
        // In a folder both fields hold the file's full path. They differ only for a catalog inside
        // an archive.
        EXPECT_EQ(r.catalog_path, r.location);
        names.push_back(fs::path(r.location).filename().string());
    }
    // Capitals come before small letters in byte order: B is 0x42, C is 0x43 and a is 0x61. The
    // deep file comes last, its path going on with "d1" (0x64) where the others have their file
    // names.
    EXPECT_EQ(names, (std::vector<std::string>{"B.lrcat", "Catalog.LRCAT", "a.lrcat", "seven.lrcat"}));
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(lightroom::list_catalogs("folder", tmp.path() / "missing").empty());
}

TEST(LightroomCatalogs, ArchiveKindsAndCatalogsListedInsideArchives) {
    EXPECT_EQ(lightroom::archive_kind("photos.CBZ"), "zip");
    EXPECT_EQ(lightroom::archive_kind("a.zip"), "zip");
    EXPECT_EQ(lightroom::archive_kind("x.Rar"), "rar");
    EXPECT_EQ(lightroom::archive_kind("x.cbr"), "rar");
    EXPECT_FALSE(lightroom::archive_kind("photos.7z"));
    // Without a dot the whole name is "rar" and there is no extension, so it is no archive.
    EXPECT_FALSE(lightroom::archive_kind("rar"));
    testing_support::TempDir tmp;
    const fs::path zip = tmp.path() / "export.zip";
    // Four entries of which one is a catalog. The "-wal" entry belongs to the catalog beside it
    // and must not be listed as a second one.
    meta_fixtures::write_zip(zip, {{"Lightroom/Main.lrcat", "x"}, {"Lightroom/Main.lrcat-wal", "y"},
                                   {"Lightroom/Main Previews.lrdata/p.jpg", "z"}, {"b.jpg", "j"}});
    const auto refs = lightroom::list_catalogs("archive", zip);
    ASSERT_EQ(refs.size(), 1u);
    // `catalog_path` joins the archive's path and the entry's name with "!", while `location` is
    // the entry's name alone.
    EXPECT_EQ(refs[0].catalog_path, zip.string() + "!Lightroom/Main.lrcat");
    EXPECT_EQ(refs[0].location, "Lightroom/Main.lrcat");
    // The same bytes as the ZIP just listed, under another extension: the kind is taken from the
    // name, so a real ZIP called .7z lists nothing.
    fs::copy_file(zip, tmp.path() / "photos.7z");
    EXPECT_TRUE(lightroom::list_catalogs("archive", tmp.path() / "photos.7z").empty());
    // Starts with the letters of a ZIP signature but has no archive behind them. Listing answers
    // with nothing instead of failing.
    meta_fixtures::write_file(tmp.path() / "broken.zip", "PK not really");
    EXPECT_TRUE(lightroom::list_catalogs("archive", tmp.path() / "broken.zip").empty());
}

TEST(LightroomCatalogs, CatalogsWithoutPendingWorkAreReadWhereTheyLie) {
    testing_support::TempDir tmp;
    // In a URI "#" begins the fragment, so this path put into one unescaped would end after "My
    // Photos ". The spaces and the accented letters need escaping in the same way.
    const fs::path src = tmp.path() / "My Photos #2 Été";
    make_catalog(src / "Main.lrcat", photo(1, "a.jpg", "2019-01-01 00:00:00", "2"));
    const fs::path scratch = tmp.path() / "scratch";
    fs::create_directories(scratch);
    for (bool with_shm : {false, true}) {
        // A "-shm" without a "-wal" holds no changes, so the second round must still read in place
        // and make no copy.
        if (with_shm) meta_fixtures::write_file(src / "Main.lrcat-shm", std::string(32768, '\0'));
        const auto before = snapshot(src);
        auto h = lightroom::open_catalog("folder", src, {(src / "Main.lrcat").string(), (src / "Main.lrcat").string()},
                                         scratch);
        ASSERT_TRUE(h) << h.error();
        EXPECT_TRUE(h->temp_files.empty());
        EXPECT_FALSE(h->note);
        EXPECT_EQ(rating_of(*h), 2);
        // Released before the comparison, so that anything letting go of the catalog might write
        // or leave behind counts too.
        lightroom::release_catalog(*h);
        EXPECT_EQ(snapshot(src), before);
        EXPECT_TRUE(scratch_files(scratch).empty());
    }
}

TEST(LightroomCatalogs, UnsavedChangesAreReadThroughAPrivateCopyOrSaidToBeMissing) {
    testing_support::TempDir tmp;
    const fs::path src = tmp.path() / "src";
    catalog_with_unsaved_edit(tmp.path(), src, "Main.lrcat");
    // An index filled with a meaningless byte. Reading must give the right rating in spite of it,
    // and the snapshot taken below makes sure the file itself is left as it is.
    meta_fixtures::write_file(src / "Main.lrcat-shm", std::string(32768, '\x7f'));
    const fs::path scratch = tmp.path() / "scratch";
    fs::create_directories(scratch);
    const auto before = snapshot(src);
    const lightroom::LrCatalogRef ref{(src / "Main.lrcat").string(), (src / "Main.lrcat").string()};

    auto h = lightroom::open_catalog("folder", src, ref, scratch);
    ASSERT_TRUE(h) << h.error();
    EXPECT_FALSE(h->note);
    ASSERT_FALSE(h->temp_files.empty());
    // The copy's name follows from the token kept in the handle, so the file can be matched to the
    // handle that made it.
    EXPECT_EQ(h->temp_files[0], scratch / lightroom::temporary_name(h->scratch_token));
    EXPECT_EQ(h->scratch_token.size(), 32u);
    EXPECT_EQ(rating_of(*h), 5);
    lightroom::release_catalog(*h);
    // Nothing at all may remain, which covers the copied log and whatever SQLite put beside the
    // copy as well as the copy itself.
    EXPECT_TRUE(scratch_files(scratch).empty());
    EXPECT_EQ(snapshot(src), before);

    // No scratch folder: the catalog as last saved, and the note says what is missing.
    auto in_place = lightroom::open_catalog("folder", src, ref, fail(std::string("no room")));
    ASSERT_TRUE(in_place) << in_place.error();
    ASSERT_TRUE(in_place->note);
    EXPECT_EQ(*in_place->note,
              "Lightroom had unsaved changes for this catalog and Orrerium could not copy it to read them. Orrerium "
              "read the catalog as it was last saved, so very recent edits may be missing: " +
                  ref.location);
    EXPECT_TRUE(in_place->temp_files.empty());
    // The main file alone, without its log, still has the saved rating.
    EXPECT_EQ(rating_of(*in_place), 1);
    lightroom::release_catalog(*in_place);
    EXPECT_EQ(snapshot(src), before);
}

TEST(LightroomCatalogs, AnUnfinishedChangeIsRolledBackInACopyAndNeverReadInPlace) {
    testing_support::TempDir tmp;
    const fs::path src = tmp.path() / "src";
    catalog_with_unfinished_change(tmp.path(), src, "Main.lrcat");
    const fs::path scratch = tmp.path() / "scratch";
    fs::create_directories(scratch);
    const auto before = snapshot(src);
    const lightroom::LrCatalogRef ref{(src / "Main.lrcat").string(), (src / "Main.lrcat").string()};

    auto h = lightroom::open_catalog("folder", src, ref, scratch);
    ASSERT_TRUE(h) << h.error();
    EXPECT_FALSE(h->note);
    // 1 and not 4: the journal was copied along with the catalog and its old pages were put back
    // before the reading.
    EXPECT_EQ(rating_of(*h), 1);
    auto filler = h->conn.query_int("SELECT count(*) FROM filler");
    ASSERT_TRUE(filler);
    // The -1 keeps a NULL answer from passing for the expected 0 rows.
    EXPECT_EQ(filler->value_or(-1), 0);
    lightroom::release_catalog(*h);
    EXPECT_TRUE(scratch_files(scratch).empty());
    EXPECT_EQ(snapshot(src), before);

    // What reading the file where it lies would have shown: the change that never finished.
    {
        // Opened straight on the file, without the copy. The 4 read here shows that the fixture
        // really spilled into the main file, so the 1 read earlier must come from the rollback.
        auto raw = lightroom::open_catalog_readonly(src / "Main.lrcat");
        ASSERT_TRUE(raw);
        lightroom::LrCatalogHandle as_it_lies{std::move(*raw), {}, {}};
        EXPECT_EQ(rating_of(as_it_lies), 4);
    }

    // Unsaved changes allow falling back to the file in place, since that is a complete older
    // state. A half-written file is no state the catalog ever had, so without a scratch folder it
    // is refused.
    auto refused = lightroom::open_catalog("folder", src, ref, fail(std::string("no room")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Lightroom left an unfinished change in this catalog and Orrerium could not copy it to set that change "
              "right, so the catalog was not read: " +
                  ref.location);
    EXPECT_EQ(snapshot(src), before);
}

TEST(LightroomCatalogs, CatalogsAreTakenOutOfZipAndRarArchivesWithTheirLogs) {
    testing_support::TempDir tmp;
    const fs::path made = tmp.path() / "made";
    catalog_with_unsaved_edit(tmp.path(), made, "Main.lrcat");
    const std::string db = slurp(made / "Main.lrcat"), wal = slurp(made / "Main.lrcat-wal");
    const fs::path scratch = tmp.path() / "scratch";
    fs::create_directories(scratch);

    // `rating` tells whether the log was found: 5 with it, 1 without. In a.zip "MAIN.LRCAT-WAL"
    // does not match "Main.lrcat" and gives 1, while in b.CBR "LIGHTROOM/main.lrcat-WAL" matches
    // and gives 5. In b.rar the log lies in another folder, x, so it belongs to no catalog and the
    // answer is 1.
    struct Case {
        std::string file;
        std::string wal_name;
        std::optional<int64_t> rating;
    };
    // A RAR archive's names are compared in any case, a ZIP archive's exactly.
    for (const Case& c : {Case{"a.zip", "Lightroom/Main.lrcat-wal", 5}, Case{"a.zip", "Lightroom/MAIN.LRCAT-WAL", 1},
                          Case{"b.CBR", "LIGHTROOM/main.lrcat-WAL", 5}, Case{"b.rar", "x/Main.lrcat-wal", 1}}) {
        const fs::path archive = tmp.path() / c.file;
        // Two cases share the name a.zip, so the earlier archive is taken away first. The one left
        // by the second case is used again after the loop.
        fs::remove(archive);
        if (lightroom::archive_kind(c.file) == "zip")
            meta_fixtures::write_zip(archive, {{"Lightroom/Main.lrcat", db}, {c.wal_name, wal}});
        else
            lrcat_fixtures::write_rar(archive, {{"Lightroom", "", true}, {"Lightroom/Main.lrcat", db},
                                                {c.wal_name, wal}});
        const auto refs = lightroom::list_catalogs("archive", archive);
        ASSERT_EQ(refs.size(), 1u) << c.file;
        EXPECT_EQ(refs[0].catalog_path, archive.string() + "!Lightroom/Main.lrcat");
        auto h = lightroom::open_catalog("archive", archive, refs[0], scratch);
        ASSERT_TRUE(h) << h.error();
        // A log that does not match is not an error: the catalog opens as last saved.
        EXPECT_EQ(rating_of(*h), c.rating) << c.file << " " << c.wal_name;
        lightroom::release_catalog(*h);
        EXPECT_TRUE(scratch_files(scratch).empty());
    }

    const fs::path zip = tmp.path() / "a.zip";
    // The archive is fine but has no such entry, and the message names both.
    auto missing = lightroom::open_catalog("archive", zip, {zip.string() + "!Gone.lrcat", "Gone.lrcat"}, scratch);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Orrerium could not read the Lightroom catalog Gone.lrcat out of " + zip.string());
    // An archive's catalog cannot be read where it lies, so there is no fallback and the reason
    // given for the scratch folder comes back unchanged. The entry does exist, which leaves the
    // scratch folder as the only cause.
    auto no_scratch = lightroom::open_catalog("archive", zip, {zip.string() + "!x", "Lightroom/Main.lrcat"},
                                              fail(std::string("Orrerium could not make its scratch folder")));
    ASSERT_FALSE(no_scratch);
    EXPECT_EQ(no_scratch.error(), "Orrerium could not make its scratch folder");
    EXPECT_TRUE(scratch_files(scratch).empty());
}

// A function with a visible effect, counting its calls, for a catalog's schema to name.
void add_spy(sqlite3* db, int* calls) {
    // SQLite accepts only deterministic functions in computed columns, so without that flag the
    // Spy catalog could not be made. The function is not marked innocuous either, which is why an
    // untrusted schema may not call it. `calls` must live as long as the connection can call the
    // function.
    ASSERT_EQ(sqlite3_create_function(
                  db, "qz_spy", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC, calls,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                      ++*static_cast<int*>(sqlite3_user_data(ctx));
                      // A spy that did run would show up as a rating of 3 as well as in the count.
                      sqlite3_result_int(ctx, 3);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
}

TEST(LightroomCatalogs, AForeignCatalogRunsNoneOfItsOwnCodeWhileItIsRead) {
    testing_support::TempDir tmp;
    // Tables both cases share, enough to resolve file 3 to /p/x/a.jpg and to have one keyword,
    // "k". Each case adds its own Adobe_images on top.
    const std::string core =
        "CREATE TABLE AgLibraryRootFolder(id_local INTEGER PRIMARY KEY, absolutePath);"
        "INSERT INTO AgLibraryRootFolder VALUES (1, '/p/');"
        "CREATE TABLE AgLibraryFolder(id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder);"
        "INSERT INTO AgLibraryFolder VALUES (2, 'x/', 1);"
        "CREATE TABLE AgLibraryFile(id_local INTEGER PRIMARY KEY, idx_filename, folder);"
        "INSERT INTO AgLibraryFile VALUES (3, 'a.jpg', 2);"
        "CREATE TABLE AgLibraryKeyword(id_local INTEGER PRIMARY KEY, name); INSERT INTO AgLibraryKeyword VALUES (1, 'k');";
    struct Case {
        std::string name;
        std::string sql;
        bool listed;  // the photos are read (else the whole catalog may be refused)
    };
    // In the Costly catalog hex() writes two characters a byte, so 5000000 bytes become 10000000
    // characters, and less 9999999 the collection's id would be 1. That is the id
    // AgLibraryCollectionImage points to, so had the column been computed, image 1 would be in
    // "Best". The empty collections expected below show that it was not.
    const std::vector<Case> cases = {
        // A function of the program's named by columns computed on reading, a view where a
        // table is looked for, and a trigger: a schema that uses it is not trusted at all.
        {"Spy.lrcat",
         core +
             "CREATE TABLE Adobe_images(id_local INTEGER PRIMARY KEY, rootFile, captureTime, rating AS (qz_spy()));"
             "INSERT INTO Adobe_images(id_local, rootFile, captureTime) VALUES (1, 3, '2019-01-01 00:00:00');"
             "CREATE VIEW AgLibraryKeywordImage AS SELECT qz_spy() AS image, 1 AS tag;"
             "CREATE TRIGGER spy AFTER INSERT ON AgLibraryFile BEGIN SELECT qz_spy(); END;",
         false},
        // SQLite's own functions: a column that costs 10 MB each time a row is read, and a
        // joined table whose ids are computed. They read as NULL.
        {"Costly.lrcat",
         core +
             "CREATE TABLE Adobe_images(id_local INTEGER PRIMARY KEY, rootFile, captureTime, "
             "colorLabels AS (hex(zeroblob(5000000))), rating AS (length(hex(zeroblob(5000000)))));"
             "INSERT INTO Adobe_images(id_local, rootFile, captureTime) VALUES (1, 3, '2019-01-01 00:00:00'), "
             "(2, 3, '2019-01-02 00:00:00');"
             "CREATE TABLE AgLibraryCollection(id_local AS (length(hex(zeroblob(5000000))) - 9999999), name);"
             "CREATE TABLE AgLibraryCollectionImage(image, collection);"
             "INSERT INTO AgLibraryCollection(name) VALUES ('Best'); INSERT INTO AgLibraryCollectionImage VALUES (1, 1);"
             "CREATE TABLE AgLibraryKeywordImage(image, tag); INSERT INTO AgLibraryKeywordImage VALUES (1, 1);",
         true},
    };
    const fs::path scratch = tmp.path() / "scratch";
    fs::create_directories(scratch);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path made = tmp.path() / c.name;
        // Kept apart from the count taken while reading, so calls made while the catalog is built
        // cannot blur it.
        int made_calls = 0;
        {
            auto conn = catalog::Connection::open(made);
            ASSERT_TRUE(conn);
            // The function has to be known before the SQL runs, because SQLite looks it up when it
            // creates the computed column.
            add_spy(conn->handle(), &made_calls);
            ASSERT_TRUE(conn->exec(c.sql)) << conn->last_error();
        }
        const fs::path zip = tmp.path() / (c.name + ".zip");
        meta_fixtures::write_zip(zip, {{"Lr/" + c.name, slurp(made)}});

        // Where it lies, and taken out of a ZIP archive into a private copy.
        auto in_place = lightroom::open_catalog("folder", tmp.path(), {made.string(), made.string()}, scratch);
        ASSERT_TRUE(in_place) << in_place.error();
        const auto refs = lightroom::list_catalogs("archive", zip);
        ASSERT_EQ(refs.size(), 1u);
        auto copied = lightroom::open_catalog("archive", zip, refs[0], scratch);
        ASSERT_TRUE(copied) << copied.error();
        // Both handles are open at once and must pass the same checks, so the limits hold however
        // the catalog was reached.
        for (auto* h : {&*in_place, &*copied}) {
            SCOPED_TRACE(h->temp_files.empty() ? "in place" : "private copy");
            sqlite3* db = h->conn.handle();
            auto config = [&](int option) {
                int value = -1;
                // Passing -1 asks for the present setting without changing it. `value` starts at
                // -1, so a call that fails cannot look like a setting of 0 or 1.
                EXPECT_EQ(sqlite3_db_config(db, option, -1, &value), SQLITE_OK);
                return value;
            };
            EXPECT_EQ(config(SQLITE_DBCONFIG_TRUSTED_SCHEMA), 0);
            EXPECT_EQ(config(SQLITE_DBCONFIG_DEFENSIVE), 1);
            EXPECT_EQ(config(SQLITE_DBCONFIG_ENABLE_TRIGGER), 0);
            EXPECT_EQ(config(SQLITE_DBCONFIG_ENABLE_VIEW), 0);
            // Here too -1 only reads the limit. With no attached databases allowed, as checked
            // next, an ATTACH fails on this connection.
            EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1), lightroom::kMaxCatalogValueBytes);
            EXPECT_EQ(sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1), 0);

            int calls = 0;
            // Functions belong to one connection, so the spy is added again to the one being read.
            // Without it the name would be unknown and a count of 0 would prove nothing.
            add_spy(db, &calls);
            const auto read = lightroom::read_catalog(h->conn, c.name);
            EXPECT_EQ(calls, 0);
            // Either the schema that names the function is refused as a whole, or the column
            // that would call it reads as NULL: nothing runs.
            if (!c.listed && read.images.empty()) {
                ASSERT_EQ(read.notes.size(), 1u);
                EXPECT_EQ(read.notes[0], "Orrerium opened " + c.name +
                                             " but it is not shaped like a Lightroom Classic catalog, so there was "
                                             "nothing to read.");
            } else {
                // Costly has two images and Spy one. The size is asserted first because the lines
                // below index into the list.
                ASSERT_EQ(read.images.size(), c.listed ? 2u : 1u) << (read.notes.empty() ? "" : read.notes[0]);
                for (const auto& image : read.images) {
                    EXPECT_FALSE(image.facts.rating);
                    EXPECT_FALSE(image.facts.color_label);
                    EXPECT_TRUE(image.facts.collections.empty());
                }
                // The plain columns of the same row still come through: a computed column costs
                // its own value, not the whole photo.
                EXPECT_EQ(read.images[0].facts.capture_time, "2019-01-01 00:00:00");
                // Checked only for Costly, where the keyword link is a real table. In Spy a view
                // stands in its place.
                if (c.listed) EXPECT_EQ(read.images[0].facts.keywords, std::vector<std::string>{"k"});
                // The message is evaluated only when the check fails, so `read.notes[0]` is not
                // touched while the list is empty.
                EXPECT_TRUE(read.notes.empty()) << read.notes[0];
            }
            lightroom::release_catalog(*h);
        }
        EXPECT_TRUE(scratch_files(scratch).empty());
    }
}

}  // namespace lightroom_catalog_open_test
