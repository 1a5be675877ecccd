// The photo filter: how its JSON is read and refused, the condition and parameters it makes,
// that every value reaches the catalog only as a bound parameter, and how its LIKE patterns
// match real rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "browse/photo_filter.h"
#include "support/library_test.h"

namespace browse_photo_filter_test {

using core::Json;
using photo_filter::Param;
using photo_filter::PhotoFilter;

// A refusal is recorded as a failure and an empty filter is returned, so the test carries on and
// reports its other differences too.
PhotoFilter read(const Json& j) {
    auto f = photo_filter::deserialize(j);
    EXPECT_TRUE(f) << j.dump() << ": " << (f ? "" : f.error());
    return f ? *f : PhotoFilter{};
}

// head is a copy, so a shared list such as kRawParams can be passed in and is not lengthened for
// later tests.
std::vector<Param> texts_then(std::vector<Param> head, std::vector<Param> tail = {}) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The outer parentheses hold the OR chain together when AND joins it to other clauses, and let NOT
// turn the whole of it round for is_raw false.
const std::string kRaw =
    "(p.raw_linked = 1 OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) "
    "LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR lower(p.original_name) LIKE ? OR "
    "lower(p.original_name) LIKE ?)";
// 28 patterns, one for each LIKE in kRaw, in the order they are bound. The percent sign stands
// only in front, so the name has to end in the extension.
const std::vector<Param> kRawParams = {
    "%.dng", "%.arw", "%.cr2", "%.cr3", "%.nef", "%.nrw", "%.orf", "%.rw2", "%.raf", "%.srw",
    "%.pef", "%.crw", "%.sr2", "%.srf", "%.mrw", "%.dcr", "%.kdc", "%.erf", "%.mef", "%.rwl",
    "%.ptx", "%.x3f", "%.3fr", "%.fff", "%.iiq", "%.cap", "%.mos", "%.gpr"};
// Six placeholders, and the same pattern is bound to each. Every LIKE needs its own ESCAPE,
// because SQLite has no escape character by default and would take the backslashes for plain text.
const std::string kText =
    "(p.original_name LIKE ? ESCAPE '\\' OR p.source_path LIKE ? ESCAPE '\\' OR p.keywords LIKE ? ESCAPE '\\' OR "
    "p.title LIKE ? ESCAPE '\\' OR p.description LIKE ? ESCAPE '\\' OR EXISTS (SELECT 1 FROM photo_text t WHERE "
    "t.photo_id = p.id AND t.word_count > 0 AND t.text LIKE ? ESCAPE '\\'))";
// The same subquery as the last arm of kText, but bound once. Text read with a word count of 0 is
// never searched.
const std::string kPhotoText =
    "EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id AND t.word_count > 0 AND t.text LIKE ? ESCAPE '\\')";

struct WhereCase {
    const char* filter;
    std::string text;
    std::vector<Param> params;
};

TEST(FilterWhere, EachFieldAddsItsClauseAndParametersInOrder) {
    // A date gives two conditions: a coarse one on the year and month pair and the exact one on
    // taken_at, widened to the start or end of the day. When no year and month can be read, as in
    // "2024", only the exact one is left. The month's range is not checked, so 13 is bound as it
    // is.
    const std::vector<WhereCase> cases = {
        {R"({})", "p.is_video = 0", {}},
        {R"({"camera_make": null, "dateFrom": "2024-01-01", "ISO_MIN": 5})", "p.is_video = 0", {}},
        {R"({"date_from": "2024-05-17"})",
         "p.is_video = 0 AND (p.year, p.month) >= (?, ?) AND p.taken_at >= ?",
         {int64_t{2024}, int64_t{5}, "2024-05-17 00:00:00"}},
        {R"({"date_to": "2024-05-17"})",
         "p.is_video = 0 AND (p.year, p.month) <= (?, ?) AND p.taken_at <= ?",
         {int64_t{2024}, int64_t{5}, "2024-05-17 23:59:59"}},
        {R"({"date_from": "2024"})", "p.is_video = 0 AND p.taken_at >= ?", {"2024 00:00:00"}},
        {R"({"date_from": "May 2024"})", "p.is_video = 0 AND p.taken_at >= ?", {"May 2024 00:00:00"}},
        {R"({"date_from": "2024-13-01"})",
         "p.is_video = 0 AND (p.year, p.month) >= (?, ?) AND p.taken_at >= ?",
         {int64_t{2024}, int64_t{13}, "2024-13-01 00:00:00"}},
        {R"({"date_to": "+2024-+03-x"})",
         "p.is_video = 0 AND (p.year, p.month) <= (?, ?) AND p.taken_at <= ?",
         {int64_t{2024}, int64_t{3}, "+2024-+03-x 23:59:59"}},
        {R"({"date_to": "2024--3"})", "p.is_video = 0 AND p.taken_at <= ?", {"2024--3 23:59:59"}},
        {R"({"camera_make": "", "camera_model": "X", "lens_model": "L"})",
         "p.is_video = 0 AND p.camera_make = ? AND p.camera_model = ? AND p.lens_model = ?",
         {"", "X", "L"}},
        {R"({"iso_min": -5, "iso_max": 9223372036854775807, "rating_min": 0})",
         "p.is_video = 0 AND p.iso >= ? AND p.iso <= ? AND p.rating >= ?",
         {int64_t{-5}, std::numeric_limits<int64_t>::max(), int64_t{0}}},
        {R"({"has_gps": true})", "p.is_video = 0 AND (p.gps_lat IS NOT NULL AND p.gps_lon IS NOT NULL)", {}},
        {R"({"has_gps": false})", "p.is_video = 0 AND (p.gps_lat IS NULL OR p.gps_lon IS NULL)", {}},
        {R"({"is_raw": true})", "p.is_video = 0 AND " + kRaw, kRawParams},
        {R"({"is_raw": false})", "p.is_video = 0 AND NOT " + kRaw, kRawParams},
        {R"({"folder_id": 3, "batch_id": -9223372036854775808})",
         "p.is_video = 0 AND p.folder_id = ? AND p.batch_id = ?",
         {int64_t{3}, std::numeric_limits<int64_t>::min()}},
        {R"({"text": "50%_off"})", "p.is_video = 0 AND " + kText,
         std::vector<Param>(6, std::string("%50\\%\\_off%"))},
        {R"({"photo_text": "a\\b"})", "p.is_video = 0 AND " + kPhotoText, {"%a\\\\b%"}},
        {R"({"has_text": true})",
         "p.is_video = 0 AND EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id AND t.word_count > 0)", {}},
        {R"({"has_text": false})",
         "p.is_video = 0 AND EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id AND t.word_count = 0)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto w = photo_filter::build_filter_where(read(Json::parse(c.filter)));
        EXPECT_EQ(w.text, c.text);
        EXPECT_EQ(w.params, c.params);
    }
}

// All fifteen fields are set, so each clause the filter can make appears once. A new field should
// be added here, and then the counts that rest on it change.
const Json kEverything = Json::parse(R"({
    "date_from": "2023-01-02", "date_to": "2024-11-30", "camera_make": "Canon", "camera_model": "EOS R5",
    "lens_model": "RF 50mm", "iso_min": 100, "iso_max": 3200, "rating_min": 2, "has_gps": true, "is_raw": true,
    "folder_id": 7, "batch_id": 8, "text": "beach", "photo_text": "menu", "has_text": true})");

// The 49 are 3 for each date, 3 for camera and lens, 3 for ISO and rating, 28 raw patterns, 2 for
// folder and batch, 6 for text and 1 for photo_text. has_gps and has_text bind nothing.
TEST(FilterWhere, EveryFieldTogetherBindsFortyNineValuesInOrder) {
    const auto w = photo_filter::build_filter_where(read(kEverything));
    const std::vector<Param> want = texts_then(
        {int64_t{2023}, int64_t{1}, "2023-01-02 00:00:00", int64_t{2024}, int64_t{11}, "2024-11-30 23:59:59", "Canon",
         "EOS R5", "RF 50mm", int64_t{100}, int64_t{3200}, int64_t{2}},
        texts_then(kRawParams, {int64_t{7}, int64_t{8}, "%beach%", "%beach%", "%beach%", "%beach%", "%beach%",
                                "%beach%", "%menu%"}));
    ASSERT_EQ(w.params.size(), 49u);
    EXPECT_EQ(w.params, want);
    // Values never stand in the text, so each question mark in it is a placeholder and has to have
    // its parameter.
    EXPECT_EQ(std::count(w.text.begin(), w.text.end(), '?'), 49);
}

class FilterOnCatalog : public testing_support::LibraryTest {
  protected:
    FilterOnCatalog() { consistency.opt_out("the filters only read rows that stand for files the tests never write"); }
    // How many `?` SQLite finds in the statement the count query prepares.
    int parameters_of(const photo_filter::Where& w) {
        auto conn = catalog();
        sqlite3_stmt* st = nullptr;
        // The clauses name their columns through the alias p, so the statement has to give the
        // photos table that alias.
        const std::string sql = "SELECT COUNT(*) FROM photos p WHERE " + w.text;
        EXPECT_EQ(sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(conn.handle());
        // SQLite gives the highest parameter number, which for plain question marks is how many
        // there are. The statement is prepared for this alone and never run.
        const int n = sqlite3_bind_parameter_count(st);
        sqlite3_finalize(st);
        return n;
    }
    int64_t count(const Json& filter) {
        auto conn = catalog();
        auto n = photo_filter::count_filtered(conn, read(filter));
        EXPECT_TRUE(n) << (n ? "" : n.error());
        // A failed query gives -1, which no real count can be, so it cannot pass for an expected
        // 0.
        return n ? *n : -1;
    }
};

TEST_F(FilterOnCatalog, NoValueOfTheFilterEverReachesTheStatementText) {
    const std::string hostile = "x' OR 1=1; DROP TABLE photos; --";
    Json f = kEverything;
    // The key is added to the end so that each field carries a different value. These dates have
    // no readable year and month, so each binds one value instead of three: 45 in all, not 49,
    // which is why the number is taken from the parameters.
    for (const char* key : {"date_from", "date_to", "camera_make", "camera_model", "lens_model", "text", "photo_text"})
        f[key] = hostile + key;
    const auto w = photo_filter::build_filter_where(read(f));
    EXPECT_EQ(w.text.find("DROP"), std::string::npos);
    EXPECT_EQ(w.text.find("x'"), std::string::npos);
    EXPECT_EQ(parameters_of(w), static_cast<int>(w.params.size()));
    // The statement must also run through. With quotes and semicolons in every text value it finds
    // nothing and reports no error.
    EXPECT_EQ(count(f), 0);
    // The table is still there, and every simpler filter's statement binds what it lists too.
    EXPECT_EQ(count(Json::object()), 0);
    for (const char* one : {R"({"date_from": "2024-05-17"})", R"({"is_raw": false})", R"({"text": "a"})"}) {
        const auto wone = photo_filter::build_filter_where(read(Json::parse(one)));
        EXPECT_EQ(parameters_of(wone), static_cast<int>(wone.params.size())) << one;
    }
}

TEST_F(FilterOnCatalog, LikePatternsMatchTheUsersTextLiterally) {
    // The first four times lie on the edges of one day: its first and last second, the second
    // after it and the second before it. Rows 2 and 3 are names that an unescaped 50%_off would
    // match as well.
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
         "(1, 'a', 1, '2024-05-17 00:00:00', 2024, 5, 'r1', '50%_off.jpg'),"
         "(2, 'b', 1, '2024-05-17 23:59:59', 2024, 5, 'r2', '500_off.jpg'),"
         "(3, 'c', 1, '2024-05-18 00:00:00', 2024, 5, 'r3', '50x_off.jpg'),"
         "(4, 'd', 1, '2024-05-16 23:59:59', 2024, 5, 'r4', 'a\\b.JPG'),"
         "(5, 'e', 1, '2024-05-16 12:00:00', 2024, 5, 'r5', 'ab.jpg'),"
         "(6, 'f', 1, '2024-05-16 12:00:00', 2024, 5, 'r6', 'sunset  beach.jpg'),"
         "(7, 'g', 1, '2024-05-16 12:00:00', 2024, 5, 'r7', 'SUNSET BEACH.jpg')");
    // "50%_off" finds one row, where unescaped wildcards would find three. "sunset beach" finds
    // only the name with a single space. For the dates, rows 1 to 3 are from the 17th on, six rows
    // lie up to its end, and rows 1 and 2 are in both.
    const std::vector<std::pair<Json, int64_t>> cases = {
        {Json{{"text", "50%_off"}}, 1},
        {Json{{"text", "%"}}, 1},
        {Json{{"text", "_"}}, 3},
        {Json{{"text", "a\\b"}}, 1},
        {Json{{"text", "A\\B"}}, 1},  // ASCII letters without regard to case
        {Json{{"text", "sunset beach"}}, 1},
        {Json{{"date_from", "2024-05-17"}}, 3},
        {Json{{"date_to", "2024-05-17"}}, 6},
        {Json{{"date_from", "2024-05-17"}, {"date_to", "2024-05-17"}}, 2},
    };
    for (const auto& [f, n] : cases) EXPECT_EQ(count(f), n) << f.dump();
}

TEST(FilterJson, RefusedValuesNameTheMismatch) {
    // A number is judged by how it is written: 100.0 is refused as floating point although the
    // message shows it as 100. 9223372036854775808 still counts as an integer, only out of range,
    // while 18446744073709551616 no longer fits one and arrives as floating point.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "invalid type: null, expected struct PhotoFilter"},
        {"5", "invalid type: integer `5`, expected struct PhotoFilter"},
        {R"("camera_make")", R"(invalid type: string "camera_make", expected struct PhotoFilter)"},
        {"true", "invalid type: boolean `true`, expected struct PhotoFilter"},
        {"[]", "invalid type: sequence, expected struct PhotoFilter"},
        {R"({"iso_min": 100.5})", "invalid type: floating point `100.5`, expected i64"},
        {R"({"iso_min": 100.0})", "invalid type: floating point `100`, expected i64"},
        {R"({"iso_max": 1e2})", "invalid type: floating point `100`, expected i64"},
        {R"({"rating_min": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"folder_id": 18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
        {R"({"batch_id": "3"})", R"(invalid type: string "3", expected i64)"},
        {R"({"has_gps": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"is_raw": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"camera_make": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"text": ["a"]})", "invalid type: sequence, expected a string"},
        {R"({"date_from": {"y": 2024}})", "invalid type: map, expected a string"},
    };
    for (const auto& [text, reason] : cases) {
        auto f = photo_filter::deserialize(Json::parse(text));
        ASSERT_FALSE(f) << text;
        EXPECT_EQ(f.error(), reason) << text;
    }
}

TEST(FilterJson, WrittenFormHoldsEveryKeyAndReadsBackTheSame) {
    const Json empty = photo_filter::serialize(PhotoFilter{});
    // Fields that are not set are written as null and not left out, so the size is that of the
    // whole filter and changes with each field added.
    EXPECT_EQ(empty.size(), 15u);
    for (const auto& [k, v] : empty.items()) EXPECT_TRUE(v.is_null()) << k;
    // The third filter holds an empty string, a negative number and false: values that are set and
    // must not come back as unset.
    for (const Json& j : {Json::object(), kEverything, Json{{"camera_make", ""}, {"iso_min", -1}, {"has_text", false}}}) {
        const PhotoFilter f = read(j);
        EXPECT_EQ(read(photo_filter::serialize(f)), f) << j.dump();
    }
}

TEST(FilterText, EscapeAndYearMonth) {
    EXPECT_EQ(photo_filter::escape_like(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
    // The backslash is the escape character itself and must be doubled. Otherwise the one the user
    // typed would join with the one put before the percent sign and leave the wildcard active.
    EXPECT_EQ(photo_filter::escape_like(R"(\%)"), R"(\\\%)");
    using YM = std::optional<std::pair<int64_t, int64_t>>;
    // Year and month are the first two parts between dashes, and whatever follows is ignored. Each
    // may carry one plus sign and leading zeros, so "0007-1-" gives 7 and 1. An empty part, other
    // characters or a number too large for 64 bits gives no value, and so does a leading minus,
    // which makes the first part empty.
    const std::vector<std::pair<std::string, YM>> cases = {
        {"2024-05-17", YM({2024, 5})}, {"2024-05", YM({2024, 5})},       {"+2024-+05", YM({2024, 5})},
        {"2024--5", std::nullopt},      {"2024", std::nullopt},           {"2024-", std::nullopt},
        {"-2024-05", std::nullopt},    {"2024-5x", std::nullopt},        {" 2024-05", std::nullopt},
        {"+-2024-05", std::nullopt},   {"99999999999999999999-01", std::nullopt}, {"2024-0x5", std::nullopt}, {"-7-1", std::nullopt}, {"7--1", std::nullopt},
        {"0007-1-", YM({7, 1})},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(photo_filter::parse_year_month(text), want) << text;
}

}  // namespace
