// The JSON shapes of the home statistics' records and the storage report's tier rows.
#include <gtest/gtest.h>

#include <limits>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "stats/stats_records.h"
#include "support/temp_dir.h"

namespace stats_stats_records_test {

using core::Json;
using namespace stats_records;

// A duration that is absent and one that is not a finite number look the same to a reader: both
// become null, since JSON has no way to write NaN or infinity.
TEST(StatsRecords, RunRecordWritesUntimedAndNonFiniteSecondsAsNull) {
    RunRecord r{"import", "/media/card", 12, 3400, 2.5, "done", "2024-05-01 10:00:00"};
    EXPECT_EQ(Json(r).dump(),
              R"({"kind":"import","source":"/media/card","files":12,"bytes":3400,"secs":2.5,"outcome":"done",)"
              R"("at":"2024-05-01 10:00:00"})");
    for (auto secs : {std::optional<double>(), std::optional<double>(std::numeric_limits<double>::quiet_NaN()),
                      std::optional<double>(std::numeric_limits<double>::infinity())}) {
        r.secs = secs;
        EXPECT_TRUE(Json(r)["secs"].is_null());
    }
}

TEST(StatsRecords, TotalsKeepTheirKeyOrder) {
    // These checks compare dumped text rather than parsed values, so a key that moves fails the
    // test even when its value is right.
    EXPECT_EQ(Json(DayTotals{"2024-05-01", 2, 30, 400}).dump(), R"({"day":"2024-05-01","runs":2,"files":30,"bytes":400})");
    EXPECT_EQ(Json(WindowTotals{"7 days", 1, 2, 3}).dump(), R"({"label":"7 days","runs":1,"files":2,"bytes":3})");
    EXPECT_EQ(Json(LibraryBucket{"raw", 5, 6}).dump(), R"({"bucket":"raw","files":5,"bytes":6})");
    // With no tiers the result is still an array, so a reader can loop over it without a null
    // check.
    EXPECT_EQ(Json(std::vector<TierUsage>{}).dump(), "[]");
}

TEST(StatsRecords, TierUsageCountsAndSumsEachTier) {
    testing_support::TempDir dir;
    auto conn = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(conn) << conn.error();
    // Nothing has been inserted yet: that is a success with an empty list, not an error.
    auto empty = read_tier_usage(*conn);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The library copies are the photos', counted once per photo.
    ASSERT_TRUE(conn->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES"
                           " (1,'h1',100,'t',2020,1,'a','a'),(2,'h2',50,'t',2020,1,'b','b');"
                           "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES"
                           " (1,'original_copy','a',100),(2,'original_copy','b',50),(1,'thumb','t',7)"));
    auto tiers = read_tier_usage(*conn);
    ASSERT_TRUE(tiers) << tiers.error();
    Json j = *tiers;
    EXPECT_EQ(j.size(), 2u);
    // Rows are told apart by tier name, not by position, so the order of the list stays open. The
    // original_copy rows of 100 and 50 bytes give count 2 and bytes 150.
    for (const auto& t : j) {
        if (t["tier"] == "original_copy") EXPECT_EQ(t.dump(), R"({"tier":"original_copy","count":2,"bytes":150})");
        else EXPECT_EQ(t.dump(), R"({"tier":"thumb","count":1,"bytes":7})");
    }
}

}  // namespace
