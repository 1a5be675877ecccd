// The Lightroom catalog reader over catalogs made from SQL: the cell rules on values of every
// storage class, keyword trees (nameless roots, missing parents, loops), faces, collections
// and the other lookups, missing tables and columns, names in other letter cases, XMP texts
// and blobs with their fallbacks, and hostile catalogs that must neither crash nor hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "lightroom/catalog_cells.h"
#include "lightroom/catalog_lookups.h"
#include "lightroom/catalog_open.h"
#include "lightroom/catalog_reader.h"
#include "metadata/xmp.h"
#include "support/lrcat_fixtures.h"
#include "support/temp_dir.h"

namespace lightroom_catalog_reader_test {

namespace fs = std::filesystem;
using lrcat_fixtures::make_catalog;
using lrcat_fixtures::photo;

// The reading of a catalog made from `sql` (after the core tables unless `core` is false).
lightroom::LrCatalogRead read(const std::string& sql, bool core = true) {
    // The directory must outlive the connection. Locals are destroyed in reverse order, so conn
    // closes the catalog before tmp goes; declared the other way round, the database file could
    // still be open when its directory is removed.
    testing_support::TempDir tmp;
    const fs::path file = tmp.path() / "Test.lrcat";
    make_catalog(file, sql, core);
    auto conn = lightroom::open_catalog_readonly(file);
    // EXPECT and not ASSERT, because gtest's fatal assertions expand to a plain return, which does
    // not compile in a function that returns a value.
    EXPECT_TRUE(conn) << conn.error();
    // The second argument is only the name the catalog goes by in facts and notes. A fixed one in
    // place of the temporary path lets the tests compare whole messages and catalog_path with
    // constant text.
    return lightroom::read_catalog(*conn, "C:/Lr/Test.lrcat");
}

// Finds a photo by its catalog id, so tests need not depend on list order. The pointer points into
// r.images, so r has to stay alive and unchanged while it is used.
const lightroom::LrImage* image(const lightroom::LrCatalogRead& r, int64_t id) {
    for (const auto& i : r.images)
        if (i.lr_image_id == id) return &i;
    // Null means that the photo was not listed, which tests check for directly (image 5 of the
    // first reader test). Where a photo must exist, the count or the pointer is asserted before
    // the facts are read.
    return nullptr;
}

// One cell of `SELECT <expr>` read by the rules.
lightroom::Cell cell_of(const std::string& expr) {
    // The expression is pasted into the statement as it stands, so the way a literal is written
    // picks the storage class: 42 is an integer, 42.5 a real, '42' a text, x'3432' a blob. An
    // in-memory database is enough, since no table is involved.
    auto conn = catalog::Connection::open(":memory:");
    auto st = conn->prepare("SELECT " + expr);
    EXPECT_TRUE(st) << expr;
    EXPECT_TRUE(*st->step());
    return lightroom::read_cell(*st, 0);
}

// Each expression is read once and then asked for both an id and a text, because the two rules
// differ: 'twelve' is a good text but no id, while 42.5 is the id 43 and the text "42.5".
TEST(LightroomCells, IdsTextsAndNumbersFromEveryStorageClass) {
    // An empty optional means that the rule must yield nothing at all, which is not the same as an
    // id of 0 or an empty text.
    struct Case {
        std::string expr;
        std::optional<int64_t> id;
        std::optional<std::string> text;
    };
    // Ids round to the nearest whole number with halves away from zero: 42.5 gives 43 and -2.5
    // gives -3. Values out of range saturate at the int64 limits, and nan gives 0. Texts are
    // trimmed first, and one left empty is none. Reals print without an exponent or a trailing
    // ".0", so 2.0 is "2" and 1e300 is a 1 with 300 zeros. Blobs give neither, even x'3432', whose
    // bytes spell 42.
    const std::vector<Case> cases = {
        {"42", 42, "42"},
        {"-7", -7, "-7"},
        {"' 42 '", 42, "42"},
        {"42.5", 43, "42.5"},
        {"-2.5", -3, "-2.5"},
        {"2.0", 2, "2"},
        {"' 4.6 '", 5, "4.6"},
        {"'+3'", 3, "+3"},
        {"'1e3'", 1000, "1e3"},
        {"'Infinity'", INT64_MAX, "Infinity"},
        {"'-inf'", INT64_MIN, "-inf"},
        {"'nan'", 0, "nan"},
        {"1e300", INT64_MAX, std::string("1") + std::string(300, '0')},
        {"'twelve'", std::nullopt, "twelve"},
        {"'4 2'", std::nullopt, "4 2"},
        {"'+-1'", std::nullopt, "+-1"},
        {"'   '", std::nullopt, std::nullopt},
        {"''", std::nullopt, std::nullopt},
        {"NULL", std::nullopt, std::nullopt},
        {"x'3432'", std::nullopt, std::nullopt},
        {"0.1", 0, "0.1"},
        {"-0.000125", 0, "-0.000125"},
        {"123456.75", 123457, "123456.75"},
    };
    // The expression is streamed into every failure, since all cases share these two lines and the
    // line number alone would not tell which one broke.
    for (const auto& c : cases) {
        const auto cell = cell_of(c.expr);
        EXPECT_EQ(lightroom::cell_id(cell), c.id) << c.expr;
        EXPECT_EQ(lightroom::cell_text(cell), c.text) << c.expr;
    }
    // Numbers follow the same trimming as ids but keep their fraction, so ' 48.5 ' stays 48.5
    // where an id would have been rounded. Words and blobs give none instead of 0, so that a bad
    // coordinate can't pass for a real one.
    EXPECT_EQ(lightroom::cell_number(cell_of("' 48.5 '")), 48.5);
    EXPECT_EQ(lightroom::cell_number(cell_of("12")), 12.0);
    EXPECT_FALSE(lightroom::cell_number(cell_of("'north'")));
    EXPECT_FALSE(lightroom::cell_number(cell_of("x'00'")));
    // A text that is not UTF-8 is read with its faulty byte replaced, and the read goes on.
    EXPECT_EQ(lightroom::cell_text(cell_of("CAST(x'41FF42' AS TEXT)")), "A\xEF\xBF\xBD" "B");
}

// The rule checks the shape of the text, not the calendar. It accepts a dashed date, a T or a
// space, and a time with seconds, and writes the result with a space.
TEST(LightroomCells, TimestampsKeepDateAndTimeOnly) {
    // The fraction and the zone offset are cut off without converting: 14:22:31 at +02:00 stays
    // 14:22:31 and does not become 12:22:31.
    EXPECT_EQ(lightroom::normalize_timestamp("2019-05-12T14:22:31.250+02:00"), "2019-05-12 14:22:31");
    EXPECT_EQ(lightroom::normalize_timestamp("  2019-05-04 10:20:30  "), "2019-05-04 10:20:30");
    // Month 99 and hour 99 pass because only the digits and their separators are looked at.
    // Callers must not take a normalized timestamp for a date that exists.
    EXPECT_EQ(lightroom::normalize_timestamp("2019-99-99T99:99:99"), "2019-99-99 99:99:99");
    // Three forms that are refused: a date with colons, a time without seconds, and a bare number
    // of seconds. The import test below relies on the last one, where the number is kept as plain
    // text instead.
    EXPECT_FALSE(lightroom::normalize_timestamp("2019:05:04 10:20:30"));
    EXPECT_FALSE(lightroom::normalize_timestamp("2019-05-04T10:20"));
    EXPECT_FALSE(lightroom::normalize_timestamp("579361200"));
}

// photo() ties image 1 to file 1001, which is why the virtual copy can name the same rootFile. The
// other rows each change one thing about how a name, a rating or an orientation is found.
TEST(LightroomCatalogReader, PhotosWithTheirFactsPathsAndVersion) {
    const auto r = read(
        photo(1, "a.jpg", "2019-05-04T10:20:30.25", "' 4.6 '") +
        "UPDATE Adobe_images SET pick=1, colorLabels='Red', orientation='da' WHERE id_local=1;" +
        // A virtual copy of the same file, with its own rating and label.
        "INSERT INTO Adobe_images(id_local, rootFile, rating, colorLabels, orientation, copyName, captureTime) "
        "VALUES (2, 1001, 6, 'Blue', 'AC', 'Copy 1', '2019:05:04 10:20:30');"
        // A file named only by base name and extension, in a root without folder text.
        "INSERT INTO AgLibraryRootFolder VALUES (3, 'D:/Lr/', 'Lr');"
        "INSERT INTO AgLibraryFolder VALUES (4, '2021/', 3);"
        "INSERT INTO AgLibraryFile(id_local, baseName, extension, folder) VALUES (1003, 'IMG_1', 'CR3', 4);"
        "INSERT INTO Adobe_images(id_local, rootFile, rating) VALUES (3, 1003, -1);"
        "INSERT INTO AgLibraryFile(id_local, baseName, folder) VALUES (1004, 'IMG_2', 4);"
        "INSERT INTO Adobe_images(id_local, rootFile) VALUES (4, 1004);"
        // No name at all: not listed.
        "INSERT INTO AgLibraryFile(id_local, folder) VALUES (1005, 4);"
        "INSERT INTO Adobe_images(id_local, rootFile) VALUES (5, 1005);"
        "CREATE TABLE Adobe_imageDevelopSettings(image, processVersion);"
        "INSERT INTO Adobe_imageDevelopSettings VALUES (2, '11.0');");
    // The version is kept as text, so its leading zero survives; read as a number it would become
    // 300025.
    EXPECT_EQ(r.catalog_version, "0300025");
    EXPECT_TRUE(r.notes.empty());
    // Five images go in and four come out: image 5 has a file row with a folder but neither a file
    // name nor a base name, so there is no path to build.
    ASSERT_EQ(r.images.size(), 4u);
    const auto* a = image(r, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->facts.catalog_path, "C:/Lr/Test.lrcat");
    EXPECT_EQ(a->facts.catalog_version, "0300025");
    EXPECT_EQ(a->facts.lr_path, "C:/Photos/2019/Trip/a.jpg");
    EXPECT_EQ(a->facts.file_name, "a.jpg");
    // The stored text ' 4.6 ' is trimmed and rounded to 5 by the id rule before the range of
    // ratings is applied.
    EXPECT_EQ(a->facts.rating, 5);
    EXPECT_EQ(a->facts.pick, 1);
    EXPECT_EQ(a->facts.color_label, "Red");
    EXPECT_EQ(a->facts.capture_time, "2019-05-04 10:20:30");
    // The two-letter code is turned into a number when it is known, and kept as written either
    // way. 'da' gives 8, while 'AC' on the copy gives no number but still shows up in
    // orientation_code.
    EXPECT_EQ(a->facts.orientation, 8);
    EXPECT_EQ(a->facts.orientation_code, "da");
    EXPECT_FALSE(a->facts.edited);
    EXPECT_FALSE(a->facts.virtual_copy);
    const auto* copy = image(r, 2);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->facts.lr_path, a->facts.lr_path);
    // A rating above 5 counts as no rating and is not lowered to 5. The -1 of image 3 is dropped
    // in the same way.
    EXPECT_FALSE(copy->facts.rating);
    EXPECT_EQ(copy->facts.color_label, "Blue");
    EXPECT_FALSE(copy->facts.orientation);
    EXPECT_EQ(copy->facts.orientation_code, "AC");
    // The copy's capture time is written with colons in the date, which the timestamp rule
    // refuses. There is no packet to fall back on, so the field stays empty.
    EXPECT_FALSE(copy->facts.capture_time);
    EXPECT_EQ(copy->facts.virtual_copy, "Copy 1");
    // Image 2 has a row in the develop settings and image 1 has none, and that is what sets them
    // apart here: the fact belongs to the image, not to the file the two share.
    EXPECT_TRUE(copy->facts.edited);
    EXPECT_EQ(copy->facts.process_version, "11.0");
    // The path is joined from root, folder and name: "D:/Lr/" + "2021/" + "IMG_1" + "." + "CR3".
    // Image 4 has no extension, so its name must not end in a dot.
    EXPECT_EQ(image(r, 3)->facts.lr_path, "D:/Lr/2021/IMG_1.CR3");
    EXPECT_FALSE(image(r, 3)->facts.rating);
    EXPECT_EQ(image(r, 4)->facts.file_name, "IMG_2");
    EXPECT_FALSE(image(r, 5));
}

TEST(LightroomCatalogReader, CatalogsThatAreNotShapedLikeOne) {
    // No root-folder table: no photos, one note, the version still read.
    auto r = read(
        "CREATE TABLE Adobe_variablesTable(name, value);"
        "INSERT INTO Adobe_variablesTable VALUES ('Adobe_DBVersion', 1300);"
        "CREATE TABLE Adobe_images(id_local, rootFile); CREATE TABLE AgLibraryFile(id_local, folder);"
        "CREATE TABLE AgLibraryFolder(id_local, rootFolder);",
        false);
    // An odd catalog is an outcome and not an error: the reading still returns, with no photos and
    // one note for the user. The version is looked up on its own, and the integer 1300 comes back
    // as text.
    EXPECT_TRUE(r.images.empty());
    EXPECT_EQ(r.catalog_version, "1300");
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0],
              "Orrerium opened C:/Lr/Test.lrcat but it is not shaped like a Lightroom Classic catalog, so there was "
              "nothing to read.");

    // All four tables are here, but Adobe_images has no rootFile column, so photos cannot be
    // joined to files. That gets a different note from a missing table.
    r = read(
        "CREATE TABLE Adobe_images(id_local); CREATE TABLE AgLibraryFile(id_local, folder);"
        "CREATE TABLE AgLibraryFolder(id_local, rootFolder); CREATE TABLE AgLibraryRootFolder(id_local);",
        false);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0], "Orrerium could not follow this catalog's own links from a photo to its file: C:/Lr/Test.lrcat");
    // Without a variables table the version is an empty string, and this adds no second note.
    EXPECT_EQ(r.catalog_version, "");

}

TEST(LightroomCatalogReader, LowerCaseNamesAndMissingColumnsAreRead) {
    // SQLite ignores the case of names in queries, but the reader's own checks for tables and
    // columns must do so too, or this catalog would be refused. The undeclared columns keep the
    // type they were given, so the folder is the real 2.0 and the keyword link holds the text ' 7
    // ' and the real 1.0; all of them must still match whole-number ids.
    const auto r = read(
        "CREATE TABLE adobe_images(ID_LOCAL INTEGER PRIMARY KEY, ROOTFILE, CAPTURETIME);"
        "CREATE TABLE aglibraryfile(id_local INTEGER PRIMARY KEY, idx_filename, folder);"
        "CREATE TABLE aglibraryfolder(id_local INTEGER PRIMARY KEY, rootfolder);"
        "CREATE TABLE aglibraryrootfolder(id_local INTEGER PRIMARY KEY);"
        "INSERT INTO aglibraryrootfolder VALUES (1); INSERT INTO aglibraryfolder VALUES (2, 1);"
        "INSERT INTO aglibraryfile VALUES ('10', 'x.JPG', 2.0);"
        "INSERT INTO adobe_images VALUES (7, 10, '2020-01-02 03:04:05');"
        "CREATE TABLE aglibrarykeyword(id_local, name); CREATE TABLE aglibrarykeywordimage(image, tag);"
        "INSERT INTO aglibrarykeyword VALUES (1, 'Sea'); INSERT INTO aglibrarykeywordimage VALUES (' 7 ', 1.0);",
        false);
    // On a failure the reader's first note is printed, as it usually says why no photo was listed.
    // The check for empty notes keeps the message itself from reading past the end.
    ASSERT_EQ(r.images.size(), 1u) << (r.notes.empty() ? "" : r.notes[0]);
    const auto& f = r.images[0].facts;
    EXPECT_EQ(f.lr_path, "x.JPG");  // no root path, no folder text
    EXPECT_EQ(f.capture_time, "2020-01-02 03:04:05");
    // The pick and rating columns do not exist in this table. A missing optional column reads as
    // no value and does not keep the photo out.
    EXPECT_FALSE(f.pick);
    EXPECT_FALSE(f.rating);
    EXPECT_EQ(f.keywords, std::vector<std::string>{"Sea"});
    EXPECT_EQ(f.keyword_paths, std::vector<std::string>{"Sea"});
}

TEST(LightroomCatalogReader, KeywordTreesWithNamelessRootsOrphansAndLoops) {
    const std::string base = photo(1, "a.jpg", "2019-01-01 00:00:00") + photo(2, "b.jpg", "2019-01-01 00:00:00") +
                             photo(3, "c.jpg", "2019-01-01 00:00:00");
    // Keyword 1 is a root without a name, 5 points at a parent that does not exist, 6 and 7 are
    // each other's parent, and 8 has a blank name. Image 3 is also linked to keyword 99, which has
    // no row.
    const auto r = read(base +
                        "CREATE TABLE AgLibraryKeyword(id_local, name, parent);"
                        "CREATE TABLE AgLibraryKeywordImage(image, tag);"
                        "INSERT INTO AgLibraryKeyword VALUES (1, NULL, NULL), (2, 'Places', 1), (3, 'France', 2),"
                        " (4, 'Paris', 3), (5, 'Lost', 99), (6, 'Ping', 7), (7, 'Pong', 6), (8, '  ', 1);"
                        "INSERT INTO AgLibraryKeywordImage VALUES (1, 4), (1, 4), (2, 5), (3, 6), (3, 8), (3, 99);");
    // Two equal link rows give the keyword twice; repeats are not removed here. keywords and
    // keyword_paths run in step, one path for each name.
    EXPECT_EQ(image(r, 1)->facts.keywords, (std::vector<std::string>{"Paris", "Paris"}));
    EXPECT_EQ(image(r, 1)->facts.keyword_paths,
              (std::vector<std::string>{"Places > France > Paris", "Places > France > Paris"}));
    // A missing parent ends the climb, so the path is what was gathered up to there, here only the
    // keyword's own name.
    EXPECT_EQ(image(r, 2)->facts.keyword_paths, std::vector<std::string>{"Lost"});
    // A loop stops after 32 names, ending with the keyword itself.
    ASSERT_EQ(image(r, 3)->facts.keyword_paths.size(), 1u);
    // Image 3 has three links but a single path: the blank keyword 8 and the absent 99 give
    // nothing, neither an empty name nor an empty path.
    const std::string& loop = image(r, 3)->facts.keyword_paths[0];
    std::string expected;
    // The climb starts at Ping and goes Ping, Pong, Ping and so on; the path is written from the
    // top down. With 32 names the 32nd one reached is Pong, so even places from the left hold Pong
    // and place 31, the last, holds Ping.
    for (int i = 0; i < 32; ++i) expected += std::string(expected.empty() ? "" : " > ") + (i % 2 == 0 ? "Pong" : "Ping");
    EXPECT_EQ(loop, expected);

    // Without a parent column every path is the keyword's own name.
    const auto flat = read(base +
                           "CREATE TABLE AgLibraryKeyword(id_local, name);"
                           "CREATE TABLE AgLibraryKeywordImage(image, tag);"
                           "INSERT INTO AgLibraryKeyword VALUES (3, 'France'), (4, 'Paris');"
                           "INSERT INTO AgLibraryKeywordImage VALUES (1, 4);");
    EXPECT_EQ(image(flat, 1)->facts.keyword_paths, std::vector<std::string>{"Paris"});
}

TEST(LightroomCatalogReader, FacesCollectionsPlacesStacksImportsAndHistory) {
    // One catalog feeds many lookups, each with a good row for image 1 and a poor one for image 2
    // or the other way round. Collection 1 and published collection 1 share an id on purpose:
    // reading the wrong table would show 'Best' where 'Web' belongs.
    std::string sql = photo(1, "a.jpg", "2019-01-01 00:00:00") + photo(2, "b.jpg", "2019-01-01 00:00:00") +
                      "CREATE TABLE AgLibraryKeyword(id_local, name, parent);"
                      "CREATE TABLE AgLibraryKeywordFace(face, tag); CREATE TABLE AgLibraryFace(id_local, image);"
                      "INSERT INTO AgLibraryFace VALUES (10, 1), (11, 1), (12, 1), (13, 2);"
                      "INSERT INTO AgLibraryKeyword VALUES (50, 'Ann', NULL);"
                      "INSERT INTO AgLibraryKeywordFace VALUES (10, 50), (11, 50);"
                      "CREATE TABLE AgLibraryCollection(id_local, name); CREATE TABLE AgLibraryCollectionImage(image, "
                      "collection);"
                      "INSERT INTO AgLibraryCollection VALUES (1, 'Best'); INSERT INTO AgLibraryCollectionImage VALUES "
                      "(1, 1), (1, 1), (1, 77);"
                      "CREATE TABLE AgLibraryPublishedCollection(id_local, name);"
                      "CREATE TABLE AgLibraryPublishedCollectionImage(image, collection);"
                      "INSERT INTO AgLibraryPublishedCollection VALUES (1, 'Web');"
                      "INSERT INTO AgLibraryPublishedCollectionImage VALUES (1, 1), (1, 1);"
                      "CREATE TABLE AgHarvestedIptcMetadata(image, locationRef, cityRef, stateRef, countryRef);"
                      "CREATE TABLE AgInternedIptcCity(id_local, value); CREATE TABLE AgInternedIptcCountry(id_local, "
                      "value);"
                      "INSERT INTO AgInternedIptcCity VALUES (1, 1969), (2, '   ');"
                      "INSERT INTO AgInternedIptcCountry VALUES (1, 'France');"
                      "INSERT INTO AgHarvestedIptcMetadata VALUES (1, 5, 1, NULL, 1), (2, NULL, 2, NULL, 9);"
                      "CREATE TABLE AgHarvestedExifMetadata(image, cameraModelRef, lensRef, gpsLatitude, gpsLongitude);"
                      "CREATE TABLE AgInternedExifCameraModel(id_local, value); INSERT INTO AgInternedExifCameraModel "
                      "VALUES (1, 'X100V');"
                      "INSERT INTO AgHarvestedExifMetadata VALUES (1, 1, NULL, '48.5', 2), (2, NULL, NULL, 0, 0);"
                      "CREATE TABLE AgLibraryFolderStackImage(image, stack, position);"
                      "INSERT INTO AgLibraryFolderStackImage VALUES (1, 9, NULL), (1, 8, 2), (2, 9, 3);"
                      "CREATE TABLE AgLibraryImportImage(image, import); CREATE TABLE AgLibraryImport(id_local, "
                      "importDate);"
                      "INSERT INTO AgLibraryImport VALUES (1, '2019-05-12T14:22:31.250+02:00'), (2, 579361200);"
                      "INSERT INTO AgLibraryImportImage VALUES (1, 1), (2, 2);"
                      "CREATE TABLE Adobe_libraryImageDevelopHistoryStep(id_local, image, name, dateCreated);";
    // 15 steps for image 1, steps 2, 5 and 9 unnamed; inserted out of date order.
    for (int i = 15; i >= 1; --i)
        sql += fmt::format("INSERT INTO Adobe_libraryImageDevelopHistoryStep VALUES ({0}, 1, {1}, {0}.0);", i,
                           (i == 2 || i == 5 || i == 9) ? std::string("NULL") : fmt::format("'s{}'", i));
    // 70 different people on image 2, one on two regions.
    for (int i = 0; i < 70; ++i)
        sql += fmt::format("INSERT INTO AgLibraryKeyword VALUES ({0}, 'P{1}', NULL);"
                           "INSERT INTO AgLibraryFace VALUES ({0}, 2); INSERT INTO AgLibraryKeywordFace VALUES ({0}, {0});",
                           1000 + i, i);
    // The history rows went in from step 15 down to step 1 with dates 15.0 to 1.0, so an order by
    // insertion would give the expected names backwards.
    const auto r = read(sql);
    const auto& a = image(r, 1)->facts;
    const auto& b = image(r, 2)->facts;
    // Ann is tagged on faces 10 and 11 of the same photo and is listed once. Face 12 has no
    // keyword and adds no one.
    EXPECT_EQ(a.people, std::vector<std::string>{"Ann"});
    // 70 people are tagged and the list stops at 64, keeping the first ones, P0 to P63.
    ASSERT_EQ(b.people.size(), 64u);
    EXPECT_EQ(b.people.front(), "P0");
    EXPECT_EQ(b.people.back(), "P63");
    EXPECT_TRUE(std::find(a.keywords.begin(), a.keywords.end(), "Ann") == a.keywords.end());
    // Collections keep a repeated link, as keywords do, while published collections list each name
    // once. The link to collection 77, which has no row, is dropped.
    EXPECT_EQ(a.collections, (std::vector<std::string>{"Best", "Best"}));
    EXPECT_EQ(a.published_to, std::vector<std::string>{"Web"});
    // locationRef is 5, but there is no table of locations to look it up in. A reference that
    // leads nowhere gives no value, and the row's other references are still followed.
    EXPECT_FALSE(a.location);
    // The interned city is stored as the integer 1969 and read as text. For image 2 the city is
    // only spaces and the country reference 9 has no row, so both stay empty.
    EXPECT_EQ(a.city, "1969");
    EXPECT_EQ(a.country, "France");
    EXPECT_FALSE(b.city);
    EXPECT_FALSE(b.country);
    EXPECT_EQ(a.camera, "X100V");
    EXPECT_FALSE(a.lens);
    // The latitude is stored as the text '48.5' and the longitude as the integer 2; both come out
    // as numbers.
    EXPECT_EQ(a.gps_lat, 48.5);
    EXPECT_EQ(a.gps_lon, 2.0);
    // A position of 0, 0 is taken as no position, so photos without coordinates do not all land on
    // one spot in the sea.
    EXPECT_FALSE(b.gps_lat);
    // Image 1 has two stack rows. The whole first row counts: stack 9 with no position. Filling
    // the gap with the 2 of the second row would mix two stacks.
    EXPECT_EQ(a.stack_id, 9);
    EXPECT_FALSE(a.stack_position);
    EXPECT_EQ(b.stack_position, 3);
    EXPECT_EQ(a.lr_imported_at, "2019-05-12 14:22:31");
    // A value that the timestamp rule refuses is kept as its own text here, unlike a capture time,
    // which would be left empty.
    EXPECT_EQ(b.lr_imported_at, "579361200");
    // The count covers all 15 steps, named or not, while the list holds only the latest ten names,
    // oldest first. Twelve steps have names (all but 2, 5 and 9), so s1 and s3 fall off the front.
    EXPECT_EQ(a.develop_history_steps, 15);
    EXPECT_EQ(a.develop_history,
              (std::vector<std::string>{"s4", "s6", "s7", "s8", "s10", "s11", "s12", "s13", "s14", "s15"}));
    EXPECT_EQ(b.develop_history_steps, 0);
}

TEST(LightroomCatalogReader, XmpTextsBlobsAndTheirFallbacks) {
    const std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description xmp:Rating='3' xmp:Label='Green' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
        "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
        "photoshop:DateCreated='2018-07-01T09:08:07'>"
        "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Dune</rdf:li></rdf:Alt></dc:title>"
        "<dc:subject><rdf:Bag><rdf:li>sand</rdf:li><rdf:li>wind</rdf:li></rdf:Bag></dc:subject>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    // Image 1 has an unreadable time and the rating 6, so the packet has gaps to fill. Image 2 has
    // good values of its own and one keyword, to show which source wins.
    std::string sql = photo(1, "a.jpg", "no time", "6") + photo(2, "b.jpg", "2019-01-01 00:00:00", "2") +
                      photo(3, "c.jpg", "2019-01-01 00:00:00") + photo(4, "d.jpg", "2019-01-01 00:00:00") +
                      "CREATE TABLE Adobe_AdditionalMetadata(image, xmp);"
                      "CREATE TABLE AgLibraryKeyword(id_local, name); CREATE TABLE AgLibraryKeywordImage(image, tag);"
                      "INSERT INTO AgLibraryKeyword VALUES (1, 'Own'); INSERT INTO AgLibraryKeywordImage VALUES (2, 1);";
    std::string quoted;
    // The packet uses single quotes for its attributes, and inside an SQL literal each of them has
    // to be doubled.
    for (char c : packet) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The same packet is stored once as text and once as a blob, since the xmp column may hold
    // either.
    sql += fmt::format("INSERT INTO Adobe_AdditionalMetadata VALUES (1, '{0}'), (2, CAST('{0}' AS BLOB));", quoted);
    // One byte over the limit is dropped; a blob that is not UTF-8 is kept with a replacement.
    sql += "INSERT INTO Adobe_AdditionalMetadata VALUES (3, CAST(zeroblob(2097153) AS TEXT)), (4, x'3CFF3E'), "
           "(1, 12);";
    const auto r = read(sql);
    const auto& a = *image(r, 1);
    ASSERT_TRUE(a.xmp);
    // Image 1 also has a second metadata row holding the integer 12. It must not replace the
    // packet.
    EXPECT_EQ(*a.xmp, packet);
    EXPECT_EQ(a.facts.rating, 3);  // 6 counts as none
    EXPECT_EQ(a.facts.color_label, "Green");
    EXPECT_EQ(a.facts.title, "Dune");
    // The catalog's "no time" fails the timestamp rule, so the packet's DateCreated is used, with
    // its T turned into a space.
    EXPECT_EQ(a.facts.capture_time, "2018-07-01 09:08:07");
    // Image 1 has no keyword links, so the packet's subjects stand in. They are flat words without
    // a tree, which is why no paths come with them.
    EXPECT_EQ(a.facts.keywords, (std::vector<std::string>{"sand", "wind"}));
    EXPECT_TRUE(a.facts.keyword_paths.empty());
    const auto& b = *image(r, 2);
    ASSERT_TRUE(b.xmp);
    // The catalog's own values come first: the rating stays 2 although the packet says 3.
    EXPECT_EQ(b.facts.rating, 2);
    EXPECT_EQ(b.facts.capture_time, "2019-01-01 00:00:00");
    // Keywords are taken from one source or the other and never merged: 'Own' is listed without
    // sand and wind.
    EXPECT_EQ(b.facts.keywords, std::vector<std::string>{"Own"});
    // zeroblob(2097153) is 2 * 1024 * 1024 + 1 bytes. A packet over the limit is left out whole,
    // since a shortened one would be broken XML, and its photo is still listed.
    EXPECT_FALSE(image(r, 3)->xmp);
    EXPECT_EQ(image(r, 4)->xmp, "<\xEF\xBF\xBD>");
}

TEST(LightroomCatalogReader, HostileCatalogsEndQuickly) {
    // A keyword tree of 20,000 nodes in one long chain with a loop at its top, each node
    // given to an image, and values of every odd type in the link columns.
    std::string sql = "CREATE TABLE AgLibraryKeyword(id_local, name, parent);"
                      "CREATE TABLE AgLibraryKeywordImage(image, tag);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
                      "INSERT INTO AgLibraryKeyword SELECT i, 'k' || i, CASE WHEN i = 1 THEN 20000 ELSE i - 1 END FROM n;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
                      "INSERT INTO AgLibraryKeywordImage SELECT 1, i FROM n;"
                      "INSERT INTO AgLibraryFile(id_local, idx_filename, folder) VALUES (1001, x'00FF', 2), "
                      "(1002, 'ok.jpg', 'two');"
                      "INSERT INTO Adobe_images(id_local, rootFile, rating, pick) VALUES (1, 1001.0, 1e400, 'x'), "
                      "(3, 1002, -1e400, 9223372036854775807);";
    // Neither photo can be listed, so this checks that the odd link values and the looped tree
    // bring the reading to a normal end.
    const auto r = read(sql);
    // The blob file name gives no name; 'two' is no folder id, so the join finds nothing.
    EXPECT_TRUE(r.images.empty());
    // The same tree given to a photo that lists: every path stops at 32 names.
    const auto listed = read(
        "CREATE TABLE AgLibraryKeyword(id_local, name, parent); CREATE TABLE AgLibraryKeywordImage(image, tag);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 5000) "
        "INSERT INTO AgLibraryKeyword SELECT i, 'k' || i, CASE WHEN i = 1 THEN 5000 ELSE i - 1 END FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 5000) "
        "INSERT INTO AgLibraryKeywordImage SELECT 1, i FROM n;" +
        photo(1, "a.jpg", "2019-01-01 00:00:00", "1e400"));
    // Here the photo lists, so its keywords are really built. Keyword 1 has the last one as its
    // parent, which closes the chain into a ring: a climb without a limit would never end.
    ASSERT_EQ(listed.images.size(), 1u);
    const auto& f = listed.images[0].facts;
    // As many of the 5,000 keywords as a photo's lists have room for, every path at 32 names.
    EXPECT_GT(f.keywords.size(), 100u);
    // The bytes run out before the entries do. A path of 32 names such as k100 takes 32 * 4 + 31 *
    // 3 = 221 bytes, so with the name itself 64 KB is full after about 290 keywords. The bounds
    // are loose so that small changes to the limits do not break the test.
    EXPECT_LT(f.keywords.size(), 5000u);
    // A keyword and its path are dropped together when the room runs out; with only one of them
    // kept, the two lists would no longer line up.
    EXPECT_EQ(f.keywords.size(), f.keyword_paths.size());
    // 31 separators stand between 32 names. Counting the sign works because no name in this
    // catalog contains one.
    for (const auto& p : f.keyword_paths)
        ASSERT_EQ(std::count(p.begin(), p.end(), '>'), 31) << p;
    EXPECT_FALSE(f.rating);  // saturated far above 5
    // All that was left out is told in one note that counts photos, not one note for each keyword,
    // so the thousands dropped here cannot flood the user.
    ASSERT_EQ(listed.notes.size(), 1u);
    EXPECT_TRUE(listed.notes[0].starts_with("Orrerium left out some of what the Lightroom catalog C:/Lr/Test.lrcat says "
                                            "about 1 photo: "))
        << listed.notes[0];
}

// The bytes of the names and paths of a photo's lists.
std::size_t list_bytes(const lrcat::LrFacts& f) {
    // Only the bytes of the texts are added up, without separators or the cost of the containers.
    // A list added to LrFacts has to be added to the loop as well, or the bound below would not
    // see it.
    std::size_t n = 0;
    for (const auto* list : {&f.keywords, &f.keyword_paths, &f.collections, &f.people, &f.published_to,
                             &f.develop_history})
        for (const auto& s : *list) n += s.size();
    return n;
}

TEST(LightroomCatalogReader, WhatOnePhotoCarriesIsBoundedWhateverTheCatalogRepeats) {
    // Each case repeats or inflates one kind of value in a small catalog and must end with the
    // given number of photos and exactly one note.
    struct Case {
        std::string what;
        std::string sql;
        std::size_t photos;  // listed
        std::string note;    // the start of the one note
    };
    // Texts of 60 KB: longer than any name, short enough to be read (and cut).
    const std::string long_text = "printf('%.*c', 61440, 'x')";
    // The two notes stand for two limits. A value over 64 KB is not read at all, so the 1 MB names
    // lead to too_large. 60 KB is 61440 bytes, under 65536, so such a text is read and then cut,
    // which leads to left_out.
    const std::string left_out = "Orrerium left out some of what the Lightroom catalog C:/Lr/Test.lrcat says about ";
    const std::string too_large = "Orrerium did not read the values larger than 64 KB in the Lightroom catalog "
                                  "C:/Lr/Test.lrcat, nor what came after them in their tables, so some details of its "
                                  "photos are missing.";
    const std::string collections = "CREATE TABLE AgLibraryCollection(id_local INTEGER PRIMARY KEY, name);"
                                    "CREATE TABLE AgLibraryCollectionImage(image, collection);";
    const std::string keywords = "CREATE TABLE AgLibraryKeyword(id_local INTEGER PRIMARY KEY, name, parent);"
                                 "CREATE TABLE AgLibraryKeywordImage(image, tag);";
    // The recursive queries make the repetition inside SQLite, so a few lines of SQL grow into
    // thousands of rows. NULLIF(i - 1, 0) gives keyword 1 no parent and makes each later one the
    // child of the one before. The file name case lists one photo of two, since a path cannot be
    // cut short and still name the file.
    const std::vector<Case> cases = {
        {"one 1 MB collection name given to one photo 1,500 times",
         photo(1, "a.jpg", "2019-01-01 00:00:00") + collections +
             "INSERT INTO AgLibraryCollection VALUES (1, printf('%.*c', 1048576, 'c'));"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1500) "
             "INSERT INTO AgLibraryCollectionImage SELECT 1, 1 FROM n;",
         1, too_large},
        {"one 60 KB collection name given to one photo 1,500 times",
         photo(1, "a.jpg", "2019-01-01 00:00:00") + collections + "INSERT INTO AgLibraryCollection VALUES (1, " +
             long_text +
             ");"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1500) "
             "INSERT INTO AgLibraryCollectionImage SELECT 1, 1 FROM n;",
         1, left_out + "1 photo: a photo brings in at most 500 keywords and 500 collections with 64 KB of names in "
                       "all, no text longer than 1 KB and no XMP packet larger than 2 MB."},
        {"32 nested keywords of 1 MB each, all given to one photo",
         photo(1, "a.jpg", "2019-01-01 00:00:00") + keywords +
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 32) "
             "INSERT INTO AgLibraryKeyword SELECT i, i || printf('%.*c', 1048576, 'k'), NULLIF(i - 1, 0) FROM n;"
             "INSERT INTO AgLibraryKeywordImage SELECT 1, id_local FROM AgLibraryKeyword;",
         1, too_large},
        {"32 nested keywords of 60 KB each, all given to one photo, and 2,000 others",
         photo(1, "a.jpg", "2019-01-01 00:00:00") + keywords +
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 32) "
             "INSERT INTO AgLibraryKeyword SELECT i, i || " + long_text + ", NULLIF(i - 1, 0) FROM n;"
             "WITH RECURSIVE n(i) AS (SELECT 33 UNION ALL SELECT i+1 FROM n WHERE i < 2032) "
             "INSERT INTO AgLibraryKeyword SELECT i, 'k' || i, NULL FROM n;"
             "INSERT INTO AgLibraryKeywordImage SELECT 1, id_local FROM AgLibraryKeyword;",
         1, left_out + "1 photo: "},
        {"one 60 KB camera shared by 300 photos, 60 KB captions, 2,000 people on one",
         "CREATE TABLE AgHarvestedExifMetadata(image, cameraModelRef);"
         "CREATE TABLE AgInternedExifCameraModel(id_local, value); INSERT INTO AgInternedExifCameraModel VALUES (1, " +
             long_text +
             ");"
             "CREATE TABLE aglibraryiptc(image, caption, copyright);"
             "CREATE TABLE AgLibraryKeyword(id_local INTEGER PRIMARY KEY, name);"
             "CREATE TABLE AgLibraryKeywordFace(face, tag); CREATE TABLE AgLibraryFace(id_local, image);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 300) "
             "INSERT INTO AgLibraryFile(id_local, idx_filename, folder) SELECT 1000 + i, 'p' || i || '.jpg', 2 FROM n;"
             "INSERT INTO Adobe_images(id_local, rootFile) SELECT id_local - 1000, id_local FROM AgLibraryFile;"
             "INSERT INTO AgHarvestedExifMetadata SELECT id_local, 1 FROM Adobe_images;"
             "INSERT INTO aglibraryiptc SELECT id_local, " + long_text + ", 'me' FROM Adobe_images;"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
             "INSERT INTO AgLibraryKeyword SELECT i, i || printf('%.*c', 2000, 'p') FROM n;"
             "INSERT INTO AgLibraryFace SELECT id_local, 1 FROM AgLibraryKeyword;"
             "INSERT INTO AgLibraryKeywordFace SELECT id_local, id_local FROM AgLibraryKeyword;",
         300, left_out + "300 photos: "},
        {"a file name longer than any file system allows",
         photo(1, "a.jpg", "2019-01-01 00:00:00") +
             "INSERT INTO AgLibraryFile(id_local, idx_filename, folder) VALUES (1002, printf('%.*c', 2000, 'n'), 2);"
             "INSERT INTO Adobe_images(id_local, rootFile) VALUES (2, 1002);",
         1, "Orrerium did not read 1 photo of the Lightroom catalog C:/Lr/Test.lrcat: their file names or folders are "
            "longer than any file system allows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read(c.sql);
        ASSERT_EQ(r.images.size(), c.photos);
        // Inside this loop the name image means the current photo and hides the helper function of
        // the same name.
        for (const auto& image : r.images) {
            const auto& f = image.facts;
            // The limits come from the reader's own constants, so changing one there carries over
            // to these checks, while the note texts above spell out the numbers and have to be
            // changed by hand.
            EXPECT_LE(f.keywords.size(), lightroom::kMaxListEntries);
            EXPECT_LE(f.collections.size(), lightroom::kMaxListEntries);
            // One budget covers all six lists together, so a photo cannot fill each of them up to
            // the limit separately.
            EXPECT_LE(list_bytes(f), lightroom::kMaxListBytes);
            for (const auto* text : {&f.camera, &f.caption, &f.copyright})
                if (*text) EXPECT_LE((*text)->size(), lightroom::kMaxTextBytes);
            for (const auto& k : f.keywords) EXPECT_LE(k.size(), lightroom::kMaxTextBytes);
            for (const auto& k : f.keyword_paths) EXPECT_LE(std::count(k.begin(), k.end(), '>'), 31);
            // The stored form is bounded too. The 16 KB on top of the lists leaves room for the
            // single texts, such as camera and caption at up to 1 KB each, and for the quotes and
            // commas around every entry.
            EXPECT_LE(f.serialize().size(), lightroom::kMaxListBytes + 16 * 1024);
        }
        ASSERT_EQ(r.notes.size(), 1u);
        EXPECT_TRUE(r.notes[0].starts_with(c.note)) << r.notes[0];
    }
}

// The reader may skip parsing packets that hold nothing it needs. This test uses the full parser
// as the measure: for every packet the facts must be what xmp::parse_packet gives, so a packet
// skipped wrongly shows up as a missing value.
TEST(LightroomCatalogReader, PacketsGiveWhatParsingThemGivesWhenOnlySomeAreParsed) {
    // Packets holding a value in every form the XMP reader knows, and packets whose names
    // only look like one; each photo's facts are what parsing its packet gives.
    const std::string rdf = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description ";
    // rdf ends inside the start tag of rdf:Description, so each packet goes on with attributes or
    // closes the tag with '>'. The list mixes names with and without a prefix, a line break after
    // a tag name, look-alikes in comments and CDATA, and a packet that does not close. The last
    // string is built with an explicit length, as a plain literal would end at its NUL.
    const std::vector<std::string> packets = {
        lrcat_fixtures::lightroom_xmp(1, "2019-05-04 10:20:30"),
        lrcat_fixtures::lightroom_xmp(2, "2019-05-04 10:20:30", true),
        rdf + "xmp:Rating='2' xmp:Label='Red'/></rdf:RDF></x:xmpmeta>",
        rdf + "Rating='4' Label='Blue'/></rdf:RDF></x:xmpmeta>",
        rdf + "><xmp:Rating>5</xmp:Rating><Label>Green</Label></rdf:Description></rdf:RDF></x:xmpmeta>",
        rdf + "><title><rdf:Alt><rdf:li xml:lang='x-default'>Plain</rdf:li></rdf:Alt></title>"
              "<creator\n><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></creator></rdf:Description></rdf:RDF></x:xmpmeta>",
        rdf + "><a:b:title><rdf:Alt><rdf:li>Not a title</rdf:li></rdf:Alt></a:b:title>"
              "<dc:titles>x</dc:titles></rdf:Description></rdf:RDF></x:xmpmeta>",
        rdf + "dc:title='attribute form'><!-- <dc:title>commented</dc:title> --><![CDATA[<dc:creator>]]>"
              "</rdf:Description></rdf:RDF></x:xmpmeta>",
        rdf + "><dc:subject><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two</rdf:li></rdf:Bag></dc:subject>"
              "<dc:rights><rdf:Alt><rdf:li>(c)</rdf:li></rdf:Alt></dc:rights><dc:description><rdf:Alt><rdf:li>Said"
              "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>",
        rdf + "photoshop:DateCreated='2001-02-03T04:05:06Z'/></rdf:RDF></x:xmpmeta>",
        rdf + "><dc:title><rdf:Alt><rdf:li>Broken</rdf:li></rdf:Alt></dc:title><unclosed></rdf:RDF>",
        std::string("<dc:title>after a NUL\0</dc:title>", 34),
    };
    std::string sql = "CREATE TABLE Adobe_AdditionalMetadata(image, xmp);";
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Photo ids start at 1, so packets[0] belongs to photo 1, and the fixed checks at the end
        // name a packet by its index plus one.
        const int64_t id = static_cast<int64_t>(i) + 1;
        // The capture time is left empty so that the packet is the only source; any time here
        // would win over the packet's date.
        sql += photo(id, fmt::format("p{}.jpg", id), "");
        std::string hex;
        // Hex carries quotes, line breaks and the NUL byte into the SQL unharmed, where a quoted
        // literal would need escaping and could not hold the NUL. The unsigned type keeps every
        // byte in 0 to 255, which is two digits.
        for (unsigned char ch : packets[i]) hex += fmt::format("{:02X}", ch);
        sql += fmt::format("INSERT INTO Adobe_AdditionalMetadata VALUES ({}, CAST(x'{}' AS TEXT));", id, hex);
    }
    const auto r = read(sql);
    ASSERT_EQ(r.images.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The packet itself is the trace, so a failure shows the XML that caused it.
        SCOPED_TRACE(packets[i]);
        const auto& f = image(r, static_cast<int64_t>(i) + 1)->facts;
        const xmp::ParsedXmp parsed = xmp::parse_packet(packets[i]);
        EXPECT_EQ(f.rating, parsed.rating);
        EXPECT_EQ(f.color_label, parsed.label);
        EXPECT_EQ(f.title, parsed.title);
        EXPECT_EQ(f.caption, parsed.description);
        EXPECT_EQ(f.creator, parsed.creator);
        EXPECT_EQ(f.copyright, parsed.rights);
        EXPECT_EQ(f.capture_time, parsed.date_created ? std::optional(parsed.date_created->text) : std::nullopt);
        // Only the presence of keywords is compared, because the parser holds an optional and the
        // facts hold a plain list. The words themselves are checked for photo 9 below.
        EXPECT_EQ(f.keywords.empty(), !parsed.keywords.has_value());
    }
    // The forms the reader knows were read, and the look-alikes gave nothing.
    EXPECT_EQ(image(r, 2)->facts.title, "Harbour at dusk 2");
    // Fixed values are needed besides the loop: if the parser and the reader both missed a form,
    // the comparison would still pass with two empty fields.
    EXPECT_EQ(image(r, 3)->facts.rating, 2);
    EXPECT_EQ(image(r, 4)->facts.color_label, "Blue");
    EXPECT_EQ(image(r, 5)->facts.rating, 5);
    EXPECT_EQ(image(r, 6)->facts.creator, "Ann");
    // Neither a:b:title, with two prefixes, nor dc:titles, which only begins like the real name,
    // may count as a title.
    EXPECT_FALSE(image(r, 7)->facts.title);
    EXPECT_EQ(image(r, 9)->facts.keywords, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(image(r, 10)->facts.capture_time, "2001-02-03 04:05:06");
}

TEST(LightroomCatalogReader, PhotosComeInTheListsOrderAndTheSameWhateverTheThreads) {
    // More photos than the reading keeps under way at once, some packets to parse.
    std::string sql = "CREATE TABLE Adobe_AdditionalMetadata(image, xmp);"
                      "CREATE TABLE AgLibraryKeyword(id_local, name); CREATE TABLE AgLibraryKeywordImage(image, tag);"
                      "INSERT INTO AgLibraryKeyword VALUES (1, 'Sea'), (2, 'Sky');";
    // The steps 3, 5 and 7 share no factor, so the photos go through every mix of rating, keywords
    // and packet kind; photo 105 is the first with all three. A photo that received its
    // neighbour's facts would differ from the reference.
    for (int64_t id = 1; id <= 700; ++id) {
        sql += photo(id, fmt::format("IMG_{:04}.JPG", id), "2019-05-04 10:20:30", id % 3 ? "NULL" : "2");
        std::string packet = lrcat_fixtures::lightroom_xmp(id, "2019-05-04 10:20:30", id % 7 == 0);
        std::string quoted;
        for (char c : packet) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        sql += fmt::format("INSERT INTO Adobe_AdditionalMetadata VALUES ({}, '{}');", id, quoted);
        if (id % 5 == 0) sql += fmt::format("INSERT INTO AgLibraryKeywordImage VALUES ({0}, 1), ({0}, 2);", id);
    }
    testing_support::TempDir tmp;
    const fs::path file = tmp.path() / "Many.lrcat";
    make_catalog(file, sql);
    // The file is opened here and not through read(), because the same connection serves five
    // readings: the reference and two for each thread count.
    auto conn = lightroom::open_catalog_readonly(file);
    ASSERT_TRUE(conn) << conn.error();
    // The plain reading, which collects its photos in the result, is the reference for the
    // threaded ones.
    const auto one = lightroom::read_catalog(*conn, "Many.lrcat");
    ASSERT_EQ(one.images.size(), 700u);
    // Index 6 is photo 7, the first whose id divides by 7. The check makes sure that packets were
    // really parsed, so the comparisons below do not just match empty titles.
    EXPECT_EQ(one.images[6].facts.title, "Harbour at dusk 7");
    for (unsigned threads : {2u, 6u}) {
        SCOPED_TRACE(threads);
        std::vector<lightroom::LrImage> got;
        // In this form the photos go to the taker one at a time instead of into r.images. The
        // taker gets a reference it may move from, and returning true asks for the next photo.
        const auto r = lightroom::read_catalog(
            *conn, "Many.lrcat",
            [&](lightroom::LrImage& image) {
                got.push_back(std::move(image));
                return true;
            },
            {threads, true});
        // images_listed counts the photos handed to the taker, so it has to agree with what was
        // collected.
        EXPECT_EQ(r.images_listed, 700);
        ASSERT_EQ(got.size(), 700u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The ids are asserted first and end the test on a mismatch: once the order is wrong,
            // every later comparison would fail as well and bury the cause.
            ASSERT_EQ(got[i].lr_image_id, one.images[i].lr_image_id);
            EXPECT_EQ(got[i].facts, one.images[i].facts);
            EXPECT_EQ(got[i].xmp, one.images[i].xmp);
            // The ready-made JSON must equal what serializing the reference facts gives, so a
            // caller can store it without serializing again.
            EXPECT_EQ(got[i].facts_json, one.images[i].facts.serialize());
        }
        // A taker that stops ends the reading there.
        int64_t taken = 0;
        // The taker counts before it compares, so it returns true for photos 1 to 299 and false on
        // the 300th. That last photo was handed over and counts as listed.
        const auto stopped = lightroom::read_catalog(
            *conn, "Many.lrcat", [&](lightroom::LrImage&) { return ++taken < 300; }, {threads, false});
        // Exactly 300 also shows that the taker is not called again after it said stop, even if
        // worker threads had further photos under way.
        EXPECT_EQ(taken, 300);
        EXPECT_EQ(stopped.images_listed, 300);
    }
}

}  // namespace lightroom_catalog_reader_test
