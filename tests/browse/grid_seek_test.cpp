// Pages read by seeking from the capture day they start in give exactly the rows of the plain
// statement that skips with OFFSET: for every filter the Photos page sends, at every depth,
// on a catalog with equal capture times, missing and odd capture texts, capture texts that
// disagree with their year and month, shared cameras and lenses, and after photos are
// deleted, changed and added.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "browse/generated_library.h"
#include "browse/grid_seek.h"
#include "browse/photo_filter.h"
#include "catalog/grid_tally.h"

namespace browse_grid_seek_test {

using core::Json;

class Seek : public browse_test::GeneratedLibrary {
  protected:
    std::optional<catalog::Connection> reader;

    void SetUp() override {
        GeneratedLibrary::SetUp();
        generate(900);
        // Equal capture times across one camera, and both sides of midnight.
        std::string sql;
        for (int i = 0; i < 30; ++i)
            sql += fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, "
                "camera_model, lens_model) VALUES ({0}, 'h{0}', 1, '{1}', 2022, 6, 'r{0}', 'n{0}.jpg', 'Canon', "
                "'Canon EOS R5', 'FE 35mm F1.8');",
                5000 + i, i % 3 == 0 ? "2022-06-15 23:59:59" : i % 3 == 1 ? "2022-06-16 00:00:00" : "2022-06-15 12:00:00");
        // Missing, short, odd and non-ASCII capture texts, and texts whose year and month
        // disagree with the columns beside them.
        const std::vector<std::tuple<std::string, int, int, const char*>> odd = {
            {"", 0, 0, "'Canon', 'Canon EOS R5'"},
            {"", 0, 0, "NULL, NULL"},
            {"0000-00-00 00:00:00", 0, 0, "'Canon', 'Canon EOS R5'"},
            {"2021", 2021, 1, "NULL, NULL"},
            {"2021-05-03", 2021, 5, "'Canon', 'Canon EOS R5'"},
            {"2021-05-03 08:00:00", 2020, 12, "'Canon', 'Canon EOS R5'"},
            {"2021-05-31 23:59:59", 2021, 6, "'Canon', 'Canon EOS R5'"},
            // On a range's last day, but of a month before its first.
            {"2021-05-31 10:00:00", 2021, 4, "'Canon', 'Canon EOS R5'"},
            {"2021-05-03 08:00:00.5", 2021, 5, "'SONY', 'ILCE-7M3'"},
            {"unknown", 2021, 5, "'Canon', 'Canon EOS R5'"},
            {"\xC3\xA9t\xC3\xA9 2021", 2021, 7, "NULL, NULL"},
            {"2021-05-0\xC3\xA9", 2021, 5, "'Canon', 'Canon EOS R5'"},
            {"2021-05-03 08:00:00", 2021, 5, "'', ''"},
            // Later in its day's text than any time the last day of a range takes in.
            {"2021-05-31T08:00:00", 2021, 5, "'Canon', 'Canon EOS R5'"},
            {"2021-05-31T09:00:00", 2021, 5, "NULL, NULL"},
        };
        int id = 6000;
        for (const auto& [taken, year, month, camera] : odd) {
            sql += fmt::format(
                "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, "
                "camera_model, lens_model) VALUES ({0}, 'h{0}', 1, '{1}', {2}, {3}, 'r{0}', 'n{0}.jpg', {4}, {5});",
                id, taken, year, month, camera, id % 2 ? "'FE 35mm F1.8'" : "NULL");
            ++id;
        }
        exec(sql);
    }

    // The plain statement's ids: the reference every page must equal.
    std::vector<int64_t> reference(const Json& filter, int64_t offset, int64_t limit) {
        auto f = photo_filter::deserialize(filter);
        EXPECT_TRUE(f);
        photo_filter::Where w = photo_filter::build_filter_where(*f);
        w.params.emplace_back(limit);
        w.params.emplace_back(offset);
        // One connection for every reference of the test: opening the catalog afresh for
        // each of some thousands of pages cost more than the pages themselves.
        if (!reader) reader = catalog();
        catalog::Connection& conn = *reader;
        auto st = conn.prepare("SELECT p.id FROM photos p WHERE " + w.text +
                               " ORDER BY p.taken_at DESC, p.id DESC LIMIT ? OFFSET ?");
        EXPECT_TRUE(st);
        std::vector<int64_t> ids;
        if (!st) return ids;
        photo_filter::bind_params(*st, w.params);
        while (true) {
            auto row = st->step();
            EXPECT_TRUE(row);
            if (!row || !*row) break;
            ids.push_back(st->column_int(0));
        }
        return ids;
    }

    // The plain statements' count and months of a filter: what the tally's answers must equal.
    std::pair<int64_t, Json> reference_counts(const Json& filter) {
        auto f = photo_filter::deserialize(filter);
        EXPECT_TRUE(f);
        const photo_filter::Where w = photo_filter::build_filter_where(*f);
        if (!reader) reader = catalog();
        catalog::Connection& conn = *reader;
        auto count = conn.prepare("SELECT COUNT(*) FROM photos p WHERE " + w.text);
        EXPECT_TRUE(count);
        photo_filter::bind_params(*count, w.params);
        EXPECT_TRUE(count->step().value_or(false));
        auto months = conn.prepare("SELECT p.year, p.month, COUNT(*) FROM photos p WHERE " + w.text +
                                   " GROUP BY p.year, p.month ORDER BY p.year DESC, p.month DESC");
        EXPECT_TRUE(months);
        photo_filter::bind_params(*months, w.params);
        auto buckets = gallery::collect_months(*months);
        EXPECT_TRUE(buckets);
        return {count->column_int(0), Json(*buckets)};
    }

    // The count and months the page asks when a filter changes (and the unfiltered grid's own
    // lists) equal the plain statements', whether the tally or the photos answer them.
    void counts_equal_reference(const Json& f) {
        const auto [count, months] = reference_counts(f);
        EXPECT_EQ(ok("count_matching", Json{{"filter", f}}).get<int64_t>(), count);
        EXPECT_EQ(ok("months_matching", Json{{"filter", f}}), months);
        if (f.empty()) {
            EXPECT_EQ(ok("gallery_count", Json::object()).get<int64_t>(), count);
            EXPECT_EQ(ok("gallery_months", Json::object()), months);
        }
    }

    static std::vector<int64_t> ids_of(const Json& tiles) {
        std::vector<int64_t> ids;
        for (const auto& t : tiles) ids.push_back(t["id"].get<int64_t>());
        return ids;
    }

    // Every page of every filter, at depths across the set and just around its end, equals
    // the plain statement's; the empty filter through gallery_page as well.
    void pages_equal_reference() {
        const std::vector<Json> filters = {
            Json::object(),
            {{"date_from", "2021-05-01"}, {"date_to", "2021-05-31"}},
            {{"date_from", "2021-05-03"}, {"date_to", "2021-05-03"}},
            {{"date_from", "2022-06-15"}, {"date_to", "2022-06-16"}},
            {{"date_from", "2021"}},
            {{"date_to", "2021-13-01"}},
            {{"date_from", ""}, {"date_to", "2020-02-30"}},
            {{"date_from", "2019-11-17"}, {"date_to", "2023-02-02"}},
            {{"camera_make", "Canon"}, {"camera_model", "Canon EOS R5"}},
            {{"camera_make", "Canon"}, {"camera_model", "Canon EOS R5"}, {"date_from", "2021-05-03"},
             {"date_to", "2022-06-15"}},
            {{"camera_make", "Canon"}, {"camera_model", "Canon EOS R5"}, {"date_to", "2021-05-31"}},
            {{"lens_model", "FE 35mm F1.8"}, {"date_to", "2021-05-31"}},
            {{"camera_make", ""}, {"camera_model", ""}},
            {{"camera_make", "Leica"}, {"camera_model", "Q2"}},
            {{"lens_model", "FE 35mm F1.8"}},
            {{"lens_model", "FE 35mm F1.8"}, {"date_from", "2020-03-01"}, {"date_to", "2021-06-30"}},
            // A make alone takes its photos of every model, none among them.
            {{"camera_make", "Canon"}},
            {{"camera_make", "Canon"}, {"date_from", "2021-05-03"}, {"date_to", "2021-05-31"}},
            // Filters the tally does not hold: the plain statement answers them.
            nullptr,
            {{"camera_model", "Canon EOS R5"}},
            {{"camera_make", "Canon"}, {"camera_model", "Canon EOS R5"}, {"lens_model", "FE 35mm F1.8"}},
            {{"rating_min", 1}, {"date_from", "2021-01-01"}},
        };
        bool seeks = true;
        for (const auto& f : filters) {
            if (f.is_null()) {
                seeks = false;
                continue;
            }
            SCOPED_TRACE(f.dump());
            {
                // The pages below come from the tally where it holds the filter.
                auto conn = catalog();
                EXPECT_EQ(grid_seek::seek_page(conn, *photo_filter::deserialize(f), 0, 10).has_value(), seeks);
            }
            counts_equal_reference(f);
            const int64_t count = ok("count_matching", Json{{"filter", f}}).get<int64_t>();
            // The fixed depths for every page size; then pages of 53 and of 400 that follow one
            // another through the whole set (every row read once at each size), and single rows
            // sampled at the same steps of 53.
            const std::vector<int64_t> fixed{0, 1, 36, count / 3, count / 2, count - 1, count, count + 5};
            for (int64_t limit : {1, 53, 400}) {
                std::vector<int64_t> offsets = fixed;
                for (int64_t o = 0; o < count; o += std::max<int64_t>(limit, 53)) offsets.push_back(o);
                for (int64_t offset : offsets) {
                    if (offset < 0) continue;
                    SCOPED_TRACE(fmt::format("offset {} limit {}", offset, limit));
                    const auto want = reference(f, offset, limit);
                    EXPECT_EQ(ids_of(ok("page_matching", Json{{"filter", f}, {"offset", offset}, {"limit", limit}})),
                              want);
                    if (f.empty())
                        EXPECT_EQ(ids_of(ok("gallery_page", Json{{"offset", offset}, {"limit", limit}})), want);
                }
            }
        }
    }
};

TEST_F(Seek, PagesEqualThePlainStatementsAtEveryDepth) { pages_equal_reference(); }

TEST_F(Seek, PagesStayEqualAfterPhotosAreDeletedChangedAndAdded) {
    exec("DELETE FROM photos WHERE id % 7 = 0 OR id = 5003");
    exec("UPDATE photos SET camera_make = 'Canon', camera_model = 'Canon EOS R5' WHERE id % 11 = 0");
    exec("UPDATE photos SET lens_model = NULL WHERE id % 13 = 0");
    exec("UPDATE photos SET taken_at = '2022-06-15 12:00:00', year = 2022, month = 6 WHERE id % 17 = 0");
    exec("UPDATE photos SET is_video = 1 WHERE id % 19 = 0");
    exec("UPDATE photos SET is_video = 0 WHERE id % 38 = 0");
    exec("UPDATE photos SET taken_at = '2021-05-03 08:00:00' WHERE id % 23 = 0");  // year and month left behind
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, camera_model) "
         "VALUES (7000, 'x', 1, '2021-05-03 08:00:00', 2021, 5, 'r', 'n.jpg', 'Canon', 'Canon EOS R5')");
    pages_equal_reference();
}

// The tally is trusted only while its triggers keep it; without them, or with a photo whose
// capture time is not text, pages come from the plain statement and are still right.
TEST_F(Seek, AnUntrustedTallyFallsBackToThePlainStatement) {
    const Json f{{"camera_make", "Canon"}, {"camera_model", "Canon EOS R5"}};
    exec(fmt::format("DROP TRIGGER {}", catalog::kGridTallyTriggers[1]));
    exec("DELETE FROM photos WHERE camera_make = 'Canon' AND id % 2 = 0");
    for (int64_t offset : {0, 40, 120})
        EXPECT_EQ(ids_of(ok("page_matching", Json{{"filter", f}, {"offset", offset}, {"limit", 50}})),
                  reference(f, offset, 50));
    counts_equal_reference(f);
    counts_equal_reference(Json::object());
}

// A photo whose capture time is not text is in no day of the tally: the counts and months then
// come from the photos, and still include it.
TEST_F(Seek, APhotoWithoutATextCaptureTimeIsCountedByThePhotos) {
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, camera_make, camera_model) "
         "VALUES (7100, 'y', 1, 20210503, 2021, 5, 'r', 'n.jpg', 'Canon', 'Canon EOS R5')");
    for (const Json& f : {Json::object(), Json{{"camera_make", "Canon"}, {"camera_model", "Canon EOS R5"}}}) {
        SCOPED_TRACE(f.dump());
        counts_equal_reference(f);
    }
}

}  // namespace browse_grid_seek_test
