// Declines at Go: once per file and run whatever the letter case, the reason and its code,
// and catalogs older than the reason code gaining it with their rows' codes filled in.
#include <gtest/gtest.h>

#include "support/fresh_catalog.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "importer/decline.h"

namespace importer_decline_test {

// A failed query is recorded without ending the test and yields the same "<null>" as an empty
// result, so only the recorded failure tells the two apart.
std::string q(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : "<null>";
}

TEST(Decline, OncePerSourceAndRunWithTheDefaultSentenceOfItsReason) {
    // Declared before the connection, so it is destroyed after it: the catalog is closed before
    // its folder object goes.
    testing_support::TempDir dir;
    auto c = testing_support::fresh_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    importer::GoRun run;
    run.batch_id = 4;
    metadata::FileMeta meta;
    // A reason of only spaces and tabs counts as blank, so the row must get the default sentence
    // for LowerQuality.
    importer::decline_with_merge(run, *c, "/card/IMG_1.JPG", "IMG_1.JPG", std::nullopt, std::nullopt, meta,
                                 importer::DeclineReason::LowerQuality, "  \t");
    importer::decline_with_merge(run, *c, "/card/img_1.jpg", "img_1.jpg", std::nullopt, std::nullopt, meta,
                                 importer::DeclineReason::LowerQuality, "");
    // The counter follows calls, not rows: two declines of one path in differing letter case give
    // 2 here but a single row below.
    EXPECT_EQ(run.declined, 2u);
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM import_declined"), "1");
    EXPECT_EQ(q(*c, "SELECT reason_code || '|' || reason FROM import_declined"),
              std::string("lower_quality|") +
                  std::string(importer::default_reason_text(importer::DeclineReason::LowerQuality)));
    // Neither call names a matched photo, so there is nothing to merge details into.
    EXPECT_FALSE(run.details_merged_into_library);

    // Another run declines the same file again.
    run.batch_id = 5;
    importer::decline_with_merge(run, *c, "/card/IMG_1.JPG", "IMG_1.JPG", std::nullopt, std::nullopt, meta,
                                 importer::DeclineReason::NotOpened, "");
    EXPECT_EQ(q(*c, "SELECT reason_code FROM import_declined WHERE run_id=5"), "not_opened");
}

TEST(Decline, DetailsOfTheDeclinedFileFillTheKeptPhotosBlanksWithTheirOrigin) {
    testing_support::TempDir dir;
    auto c = testing_support::fresh_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    // Sets up three cases for the merge: camera_make holds a value, title is an empty string and
    // iso is not given at all.
    ASSERT_TRUE(c->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, "
                        "title) VALUES (7, 'h', 1, '2024-01-01 00:00:00', 2024, 1, 'p/a.jpg', 'a.jpg', 'Canon', '')"));
    importer::GoRun run;
    run.batch_id = 3;
    metadata::FileMeta meta;
    meta.camera_make = "Nikon";
    meta.title = "Harbour at dusk";
    meta.iso = 200;
    importer::decline_with_merge(run, *c, "/card/small.jpg", "small.jpg", 7, std::nullopt, meta,
                                 importer::DeclineReason::LowerQuality, "");
    // In SQL, joining with NULL gives NULL, so an iso left unfilled would turn the whole result
    // into "<null>".
    EXPECT_EQ(q(*c, "SELECT camera_make || '|' || iso || '|' || title FROM photos WHERE id=7"),
              "Canon|200|Harbour at dusk");
    // The query has no filter, so it also proves that no origin was written for camera_make, where
    // Canon stood against Nikon.
    EXPECT_EQ(q(*c, "SELECT group_concat(field || ':' || from_kind || ':' || from_name || ':' || from_path, ',') "
                    "FROM (SELECT * FROM meta_provenance ORDER BY id)"),
              "iso:import:small.jpg:/card/small.jpg,title:import:small.jpg:/card/small.jpg");
    EXPECT_EQ(q(*c, "SELECT harvested || '|' || matched_photo_id FROM import_declined"), "1|7");
    EXPECT_TRUE(run.details_merged_into_library);

    // A file that carries nothing the kept photo lacks is declined unharvested.
    metadata::FileMeta same;
    // Leica differs from the stored Canon, but a field that already has a value is not a blank, so
    // this file has nothing to give.
    same.camera_make = "Leica";
    importer::decline_with_merge(run, *c, "/card/other.jpg", "other.jpg", 7, std::nullopt, same,
                                 importer::DeclineReason::LowerQuality, "");
    EXPECT_EQ(q(*c, "SELECT harvested FROM import_declined WHERE source_path='/card/other.jpg'"), "0");
    EXPECT_EQ(q(*c, "SELECT camera_make FROM photos WHERE id=7"), "Canon");
}

TEST(Decline, AnOlderCatalogGainsTheReasonCodeAndItsRowsTheirCodes) {
    testing_support::TempDir dir;
    auto c = testing_support::fresh_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    // The rows give no reason_code, and the third has a sentence that matches no known reason.
    ASSERT_TRUE(c->exec(
        "INSERT INTO import_declined(run_id, source_path, reason) VALUES "
        "(1, '/a', 'Not imported: this is byte-for-byte the same file as one Orrerium already holds.'),"
        "(1, '/b', 'Not imported: this is the same photograph at lower quality than the copy kept.'),"
        "(1, '/c', 'something else')"));
    // The codes can come only from the reason text. The first row's sentence ends at "already
    // holds.", so matching cannot demand the longer wording used elsewhere.
    decline::ensure_reason_code_column(*c);
    // The trailing comma matters: group_concat skips NULL, so it shows that the unmatched row
    // holds an empty string and not NULL or "other".
    EXPECT_EQ(q(*c, "SELECT group_concat(reason_code, ',') FROM (SELECT reason_code FROM import_declined ORDER BY id)"),
              "exact_duplicate,lower_quality,");
    decline::ensure_reason_code_column(*c);  // a second call finds the column and changes nothing
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM pragma_table_info('import_declined') WHERE name='reason_code'"), "1");
}

}  // namespace
