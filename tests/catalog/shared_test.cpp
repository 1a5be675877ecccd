// The row helpers many features share.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/shared.h"
#include "support/catalog_support.h"

namespace catalog_shared_test {

using namespace catalog_test;
namespace fs = std::filesystem;

// The expected values pin three rules of fold_text: ASCII letters are lowered, only the last
// extension is cut, and bytes outside ASCII pass through as they are. So "archive.tar.gz" keeps
// ".tar", ".hidden" is taken as nothing but an extension and folds to "", and "ÄBC.JPG" becomes
// "Äbc" with its capital umlaut intact.
TEST(SharedRowHelpers, FoldText) {
    const std::pair<const char*, const char*> cases[] = {
        {"IMG_0001.CR2", "img_0001"}, {"archive.tar.gz", "archive.tar"}, {".hidden", ""},
        {"Notes", "notes"},           {"ÄBC.JPG", "Äbc"},              {"a.", "a"}};
    for (auto [in, want] : cases) EXPECT_EQ(catalog::fold_text(in), want) << in;
}

// Two files count as one capture when exactly one of them is RAW, their names are equal after
// folding, and their times lie at most 2,000 ms apart. Each row below breaks one of these
// conditions or sits on an edge of it.
TEST(SharedRowHelpers, SameCaptureMoment) {
    using S = catalog::CaptureSide;
    // The sides are filled by position: file name, time text, optional sub-second in milliseconds,
    // RAW flag. A reordering of the fields in CaptureSide would change what these rows mean.
    struct Case {
        const char* what;
        S a, b;
        bool want;
    };
    // An absent sub-second counts as 0, so the first row is exactly 2,000 ms apart and still
    // matches, while 1 ms more in the second row does not. In the negative row, -40 taken
    // literally would give 2,040 ms and fail; raised to 0 it gives 2,000 and passes. The last row
    // crosses a leap day, so the times must be compared as calendar moments and not as text or day
    // numbers.
    const Case cases[] = {
        {"2,000 ms apart", {"IMG_1.CR2", "2024-05-01 10:00:00", {}, true}, {"img_1.JPG", "2024-05-01 10:00:02", {}, false}, true},
        {"2,001 ms apart", {"IMG_1.CR2", "2024-05-01 10:00:00", {}, true}, {"img_1.JPG", "2024-05-01 10:00:02", 1, false}, false},
        {"sub-second 1500 counts as 999", {"IMG_1.CR2", "2024-05-01 10:00:01", 1500, true}, {"IMG_1.JPG", "2024-05-01 10:00:03", 0, false}, true},
        {"negative sub-second counts as 0", {"IMG_1.CR2", "2024-05-01 10:00:00", -40, true}, {"IMG_1.JPG", "2024-05-01 10:00:02", {}, false}, true},
        {"both RAW", {"IMG_1.CR2", "2024-05-01 10:00:00", {}, true}, {"IMG_1.NEF", "2024-05-01 10:00:00", {}, true}, false},
        {"both not RAW", {"IMG_1.JPG", "2024-05-01 10:00:00", {}, false}, {"IMG_1.PNG", "2024-05-01 10:00:00", {}, false}, false},
        {"other name", {"IMG_1.CR2", "2024-05-01 10:00:00", {}, true}, {"IMG_2.JPG", "2024-05-01 10:00:00", {}, false}, false},
        {"unparsable time", {"IMG_1.CR2", "2024:05:01 10:00:00", {}, true}, {"IMG_1.JPG", "2024-05-01 10:00:00", {}, false}, false},
        {"across midnight", {"IMG_1.CR2", "2024-02-29 23:59:59", {}, true}, {"IMG_1.JPG", "2024-03-01 00:00:01", {}, false}, true},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(catalog::same_capture_moment(k.a, k.b), k.want) << k.what;
        // The RAW file may arrive on either side, so the answer must not depend on the order of
        // the arguments.
        EXPECT_EQ(catalog::same_capture_moment(k.b, k.a), k.want) << k.what << " (swapped)";
    }
}

// Follows the two helpers as a chain: photo_file_location turns a row into an optional path
// without looking at the disk, and resolve_library_file then checks that path and explains a
// failure in words.
TEST(SharedRowHelpers, PhotoFileLocationAndResolve) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    fs::create_directories(dir / "2024/05");
    // The stream is a temporary and closes at the end of the statement, so the four bytes are on
    // disk before anything reads them. The next line makes a file of zero length in the same way.
    std::ofstream(dir / "2024/05/a.jpg") << "data";
    std::ofstream(dir / "2024/05/empty.jpg");
    // Row 1 has blanks around its rel_path, which must be trimmed. Rows 2 and 3 are linked RAWs,
    // where original_abs_path decides and rel_path does not: a blank one names no file, a filled
    // one is used as it stands. Rows 4 and 5 give a well-formed path to an empty file and to a
    // directory.
    exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, raw_linked, original_abs_path) VALUES "
            "(1,'h',4,'t',2024,5,' 2024/05/a.jpg ','a.jpg',0,NULL),"
            "(2,'h',4,'t',2024,5,'ignored','b.cr2',1,'   '),"
            "(3,'h',4,'t',2024,5,'','c.cr2',1,'/raw/c.cr2'),"
            "(4,'h',0,'t',2024,5,'2024/05/empty.jpg','e.jpg',0,NULL),"
            "(5,'h',0,'t',2024,5,'2024/05','d',0,NULL)");
    EXPECT_EQ(catalog::photo_file_location(c, dir.path(), 1), dir / "2024/05/a.jpg");
    EXPECT_EQ(catalog::photo_file_location(c, dir.path(), 2), std::nullopt);
    EXPECT_EQ(catalog::photo_file_location(c, dir.path(), 3), fs::path("/raw/c.cr2"));
    // An id with no row gives the same empty result as a row that names no file.
    EXPECT_EQ(catalog::photo_file_location(c, dir.path(), 99), std::nullopt);

    EXPECT_TRUE(catalog::resolve_library_file(catalog::photo_file_location(c, dir.path(), 1)));
    struct Case {
        int64_t id;
        std::string want;
    };
    // One case for each way to fail: no location at all, a path that can't be read, a file without
    // bytes, and a directory. The texts are compared whole, so the wording is part of what is
    // tested, including the system's own message for a missing file.
    const Case cases[] = {
        {2, "the catalog row does not name a library file"},
        {3, "/raw/c.cr2 could not be read: No such file or directory"},
        {4, (dir / "2024/05/empty.jpg").string() + " is empty"},
        {5, (dir / "2024/05").string() + " is not a file"},
    };
    for (const auto& k : cases) {
        auto r = catalog::resolve_library_file(catalog::photo_file_location(c, dir.path(), k.id));
        // Must stop the test here, because error() may be read only when the result holds no
        // value.
        ASSERT_FALSE(r) << k.id;
        EXPECT_EQ(r.error(), k.want);
    }
}

// The mapper reads its columns by position, so the select list below is a contract: 18 columns in
// this order. Moving one there without the mapper puts values into the wrong fields or fails the
// row.
TEST(SharedRowHelpers, MapWidePhotoRowReadsTheGroupLoadersColumns) {
    testing_support::TempDir dir;
    auto c = open_current(dir.path());
    exec(c, "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, subsec_ms) VALUES (7,'ph',1,'t',2024,1,'2024/01/p.jpg','p.jpg',120)");
    exec(c, "INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES (8,'dh',1,'d.jpg','s','/arch/d.jpg')");
    exec(c, "INSERT INTO dup_groups(id, kind) VALUES (1,'exact')");
    // One member points to a photo and the other to a duplicate, so each join finds a partner for
    // one of them and NULLs for the other.
    exec(c, "INSERT INTO dup_members(id, group_id, photo_id, duplicate_id, bytes, width, format, kept) VALUES "
            "(1,1,7,NULL,10,640,'jpeg',1),(2,1,NULL,8,20,NULL,'jpeg',0)");
    // COALESCE turns the missing side of a join into '' for the text columns. The hash and
    // original name come from the photo first and then from the duplicate, which is how member 2
    // ends up with "dh" and "d.jpg".
    const char* query =
        "SELECT m.id, m.photo_id, m.duplicate_id, m.bytes, m.width, m.height, m.format, m.taken_at, m.source_path, "
        "m.likeness, m.is_raw_linked, COALESCE(p.rel_path,''), COALESCE(p.original_abs_path,''), "
        "COALESCE(d.archive_path,''), COALESCE(p.hash, COALESCE(d.hash,'')), "
        "COALESCE(p.original_name, COALESCE(d.original_name,'')), p.subsec_ms, m.kept "
        "FROM dup_members m LEFT JOIN photos p ON p.id = m.photo_id LEFT JOIN duplicates d ON d.id = m.duplicate_id "
        "WHERE m.group_id = 1 ORDER BY m.id";
    auto s = c.prepare(query);
    ASSERT_TRUE(s);
    std::vector<catalog::GroupMemberRow> rows;
    while (*s->step()) {
        auto r = catalog::map_wide_photo_row(*s);
        ASSERT_TRUE(r) << r.error();
        rows.push_back(*r);
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].photo_id, 7);
    EXPECT_EQ(rows[0].width, 640);
    // A NULL in a nullable column has to arrive as an empty optional, not as 0.
    EXPECT_EQ(rows[0].height, std::nullopt);
    EXPECT_EQ(rows[0].rel_path, "2024/01/p.jpg");
    EXPECT_EQ(rows[0].hash, "ph");
    EXPECT_EQ(rows[0].subsec_ms, 120);
    EXPECT_EQ(rows[0].kept, 1);
    EXPECT_EQ(rows[1].duplicate_id, 8);
    EXPECT_EQ(rows[1].archive_path, "/arch/d.jpg");
    EXPECT_EQ(rows[1].hash, "dh");
    EXPECT_EQ(rows[1].original_name, "d.jpg");
    // The insert gave no likeness, yet the row must read as 100.
    EXPECT_EQ(rows[1].likeness, 100);

    // A text where an integer belongs fails the row.
    auto bad = c.prepare("SELECT 'x',NULL,NULL,1,NULL,NULL,'','','',1,0,'','','','','',NULL,0");
    ASSERT_TRUE(bad && *bad->step());
    auto r = catalog::map_wide_photo_row(*bad);
    ASSERT_FALSE(r);
    // The query gives its first column no alias, so the name "id" in this message is supplied on
    // the mapping side.
    EXPECT_EQ(r.error(), "Invalid column type Text at index: 0, name: id");
}

}  // namespace
