// Declines at Go: once per file and run whatever the letter case, the reason and its code,
// and catalogs older than the reason code gaining it with their rows' codes filled in.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "importer/decline.h"

namespace {

std::string q(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : "<null>";
}

TEST(Decline, OncePerSourceAndRunWithTheDefaultSentenceOfItsReason) {
    testing_support::TempDir dir;
    auto c = catalog::open_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    importer::GoRun run;
    run.batch_id = 4;
    importer::FileMeta meta;
    importer::decline_with_merge(run, *c, "/card/IMG_1.JPG", "IMG_1.JPG", std::nullopt, std::nullopt, meta,
                                 importer::DeclineReason::LowerQuality, "  \t");
    importer::decline_with_merge(run, *c, "/card/img_1.jpg", "img_1.jpg", std::nullopt, std::nullopt, meta,
                                 importer::DeclineReason::LowerQuality, "");
    EXPECT_EQ(run.declined, 2u);
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM import_declined"), "1");
    EXPECT_EQ(q(*c, "SELECT reason_code || '|' || reason FROM import_declined"),
              std::string("lower_quality|") +
                  std::string(importer::default_reason_text(importer::DeclineReason::LowerQuality)));
    EXPECT_FALSE(run.details_merged_into_library);

    // Another run declines the same file again.
    run.batch_id = 5;
    importer::decline_with_merge(run, *c, "/card/IMG_1.JPG", "IMG_1.JPG", std::nullopt, std::nullopt, meta,
                                 importer::DeclineReason::NotOpened, "");
    EXPECT_EQ(q(*c, "SELECT reason_code FROM import_declined WHERE run_id=5"), "not_opened");
}

TEST(Decline, AnOlderCatalogGainsTheReasonCodeAndItsRowsTheirCodes) {
    testing_support::TempDir dir;
    auto c = catalog::open_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec(
        "INSERT INTO import_declined(run_id, source_path, reason) VALUES "
        "(1, '/a', 'Not imported: this is byte-for-byte the same file as one Orrerium already holds.'),"
        "(1, '/b', 'Not imported: this is the same photograph at lower quality than the copy kept.'),"
        "(1, '/c', 'something else')"));
    decline::ensure_reason_code_column(*c);
    EXPECT_EQ(q(*c, "SELECT group_concat(reason_code, ',') FROM (SELECT reason_code FROM import_declined ORDER BY id)"),
              "exact_duplicate,lower_quality,");
    decline::ensure_reason_code_column(*c);  // a second call finds the column and changes nothing
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM pragma_table_info('import_declined') WHERE name='reason_code'"), "1");
}

}  // namespace
