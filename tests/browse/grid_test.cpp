// The Photos page's grid on a generated catalog, through the dispatcher as the page calls
// it: the unfiltered and the filtered count, pages and months describe one set of photos,
// in grid order, and the filtered set is the one worked out by hand from the generated facts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "backfill/backfill.h"
#include "browse/generated_library.h"
#include "core/filekinds.h"
#include "support/temp_dir.h"

namespace browse_grid_test {

using browse_test::GenPhoto;
using core::Json;

// Folds only the ASCII letters A to Z. The bytes of a multi-byte UTF-8 letter lie outside that
// range and pass through unchanged, as they do in SQLite's built-in LIKE. The string is taken by
// value, so the caller's copy keeps its case.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// LIKE '%needle%' as the catalog matches it: ASCII letters without regard to case.
bool contains(const std::optional<std::string>& hay, const std::string& needle) {
    // A missing value matches nothing, as NULL LIKE does in SQL, while an empty needle is found in
    // any value that is present.
    return hay && lower(*hay).find(lower(needle)) != std::string::npos;
}

// Whether the photo passes the filter, worked out from its facts. Dates are whole days.
bool passes(const GenPhoto& p, const Json& f) {
    // Videos go first and whatever the filter says, so even an empty filter leaves them out of the
    // expected set.
    if (p.is_video) return false;
    // A null value counts as an absent key. The containment test has to come first, because
    // indexing a const object with a key it lacks is not allowed.
    auto has = [&](const char* k) { return f.contains(k) && !f[k].is_null(); };
    // The first ten characters are the day, such as 2022-08-31 from 2022-08-31 14:00:00. Year,
    // month and day have fixed widths, so comparing the strings compares the dates, and both
    // bounds take in their own day.
    const std::string day = p.taken_at.substr(0, 10);
    if (has("date_from") && day < f["date_from"].get<std::string>()) return false;
    if (has("date_to") && day > f["date_to"].get<std::string>()) return false;
    // Passes when the key is not asked for. Once it is asked for, a photo without the value fails,
    // so an empty camera_make matches a stored empty string but not a photo with no make.
    auto equals = [&](const char* k, const std::optional<std::string>& v) {
        return !has(k) || (v && *v == f[k].get<std::string>());
    };
    if (!equals("camera_make", p.make) || !equals("camera_model", p.model) || !equals("lens_model", p.lens))
        return false;
    // A photo with no ISO fails either bound, as a comparison with NULL keeps no row in SQL.
    if (has("iso_min") && (!p.iso || *p.iso < f["iso_min"].get<int64_t>())) return false;
    if (has("iso_max") && (!p.iso || *p.iso > f["iso_max"].get<int64_t>())) return false;
    if (has("rating_min") && p.rating < f["rating_min"].get<int64_t>()) return false;
    // Both coordinates are needed for true, so a photo with only one of them belongs to the
    // has_gps false set.
    if (has("has_gps") && (p.lat && p.lon) != f["has_gps"].get<bool>()) return false;
    if (has("is_raw")) {
        const std::string n = lower(p.name);
        // A linked raw file makes the photo raw whatever its own name ends in. The four endings
        // are only part of the program's list, so a generated name with another raw ending would
        // need it added here.
        bool raw = p.raw_linked;
        for (const char* ext : {".cr3", ".nef", ".arw", ".dng"}) raw = raw || n.ends_with(ext);
        if (raw != f["is_raw"].get<bool>()) return false;
    }
    if (has("folder_id") && p.folder_id != f["folder_id"].get<int64_t>()) return false;
    if (has("batch_id") && p.batch_id != f["batch_id"].get<int64_t>()) return false;
    // Text has three states: never read (no value), read with no words (count 0) and read with
    // words. Only the last one can match a text search.
    const bool words = p.text && p.text->first > 0;
    if (has("text")) {
        const std::string t = f["text"].get<std::string>();
        // One matching field is enough, but the whole needle must lie inside it: "sunset beach" is
        // not split into two words to be found apart.
        const bool found = contains(p.name, t) || contains(p.source_path, t) || contains(p.keywords, t) ||
                           contains(p.title, t) || contains(p.description, t) ||
                           (words && contains(p.text->second, t));
        if (!found) return false;
    }
    if (has("photo_text") && !(words && contains(p.text->second, f["photo_text"].get<std::string>()))) return false;
    // A photo that was never read fails both has_text true and has_text false, so the two sets
    // together can be smaller than the unfiltered one.
    if (has("has_text") && (!p.text || words != f["has_text"].get<bool>())) return false;
    return true;
}

// The generated library of 1,300 photos is the same for every test of the suite, and its tests
// only read it: it is written and looked at by the consistency check once, in a folder of the
// suite's own, and every test starts from that look (a test that changed the library would be
// looked at again when it ends, and its changes judged). A test that changes the library
// itself has one of its own (GridOfItsOwn).
class Grid : public browse_test::GeneratedLibrary {
  protected:
    // The order of the members matters: lib is built from dir, so dir must be declared before it,
    // and being first it is also destroyed last. looked stays empty until the first test has run
    // its check.
    struct Shared {
        testing_support::TempDir dir;
        std::filesystem::path lib = dir / "library";
        std::vector<GenPhoto> photos = browse_test::generate_photos(1300);
        std::optional<testing_support::ConsistencyCheck> looked;
    };
    // Filled before the first test of the suite and read by the constructor of each test, so it
    // must be set before any Grid object is made.
    static inline std::unique_ptr<Shared> shared;

    static void SetUpTestSuite() {
        shared = std::make_unique<Shared>();
        std::filesystem::create_directories(shared->lib);
        auto conn = testing_support::fresh_catalog(shared->lib);
        ASSERT_TRUE(conn) << conn.error();
        // The same vector is kept in shared, so the facts the expectations are worked out from are
        // the ones written to the catalog.
        browse_test::insert_photos(*conn, shared->photos);
    }
    // Lets go of the folder and the photos when the suite ends instead of at static destruction
    // when the program exits.
    static void TearDownTestSuite() { shared.reset(); }

    // Set in the constructor because that runs before SetUp: the base class's SetUp then already
    // works on the shared folder.
    Grid() { lib = shared->lib; }

    void SetUp() override {
        GeneratedLibrary::SetUp();
        // Each test gets its own copy of the facts, and the pointers that expected() returns point
        // into this copy.
        photos = shared->photos;
        // The first test's first look serves the tests after it.
        if (!shared->looked) {
            // The look is kept only after before_act has run. Which test comes here first depends
            // on the run's order and selection, so the empty optional decides it and not a
            // particular test.
            before_act();
            shared->looked = consistency;
        } else {
            consistency = *shared->looked;
        }
    }

    // The pointers refer to elements of photos, so they hold only as long as the test leaves that
    // vector alone.
    std::vector<const GenPhoto*> expected(const Json& filter) {
        std::vector<const GenPhoto*> out;
        for (const auto& p : photos)
            if (passes(p, filter)) out.push_back(&p);
        // The agreement check compares ids position by position, so the expected set has to be in
        // grid order and not in the order of generation.
        browse_test::grid_order(out);
        return out;
    }

    // Every page from offset 0 in steps of `step` until a short page, as the page loads them.
    std::vector<int64_t> walk(const std::function<Json(int64_t, int64_t)>& page, int64_t step) {
        // The step must be above 0 and at most 1000, the largest page the commands give. With a
        // larger step a full page would look short and the walk would end too early.
        std::vector<int64_t> ids;
        for (int64_t offset = 0;; offset += step) {
            const Json tiles = page(offset, step);
            // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
            // function that returns one.
            EXPECT_TRUE(tiles.is_array());
            for (const auto& t : tiles) ids.push_back(t["id"].get<int64_t>());
            // With 200 photos and a step of 97 the pages hold 97, 97 and 6, and the third ends the
            // walk. When the total is an exact multiple of the step, one more page, an empty one,
            // ends it.
            if (static_cast<int64_t>(tiles.size()) < step) break;
        }
        return ids;
    }

    // The set's count, its months and its pages agree with each other and with the set.
    void agree(const Json& count, const Json& months, const std::vector<int64_t>& walked,
               const std::vector<const GenPhoto*>& want) {
        std::vector<int64_t> want_ids;
        // Pairs compare by year and then by month, and std::greater turns that round, so going
        // through the map gives the newest month first, the order the answer must have.
        std::map<std::pair<int, int>, int64_t, std::greater<>> want_months;
        for (const auto* p : want) {
            want_ids.push_back(p->id);
            ++want_months[{p->year, p->month}];
        }
        EXPECT_EQ(count.get<int64_t>(), static_cast<int64_t>(want.size()));
        // Comparing the whole vectors catches a photo that is missing, repeated at a page border
        // or out of order.
        EXPECT_EQ(walked, want_ids);
        Json want_json = Json::array();
        for (const auto& [ym, n] : want_months) want_json.push_back(Json{{"year", ym.first}, {"month", ym.second}, {"count", n}});
        EXPECT_EQ(months, want_json);
        // Compares two answers of the program with each other, without the expected set: a photo
        // that is counted but falls in no month shows up here.
        int64_t sum = 0;
        for (const auto& m : months) sum += m["count"].get<int64_t>();
        EXPECT_EQ(sum, count.get<int64_t>());
    }
};

TEST_F(Grid, UnfilteredCountPagesAndMonthsDescribeEveryStillPhotoInGridOrder) {
    const auto want = expected(Json::object());
    // More than 1000 photos means the grid does not fit in one page of the largest size, and that
    // the walk below takes at least 11 pages of 97.
    ASSERT_GT(want.size(), 1000u);
    const auto walked = walk([&](int64_t o, int64_t l) { return ok("gallery_page", Json{{"offset", o}, {"limit", l}}); }, 97);
    agree(ok("gallery_count"), ok("gallery_months"), walked, want);

    // Equal capture times exist in the generated set, so the id order among them is tested.
    std::set<std::string> seen;
    bool tie = false;
    // insert reports false in second when the time was already there, so the first repeated
    // capture time sets tie.
    for (const auto* p : want) tie = tie || !seen.insert(p->taken_at).second;
    EXPECT_TRUE(tie);
}

TEST_F(Grid, EmptyFilterGivesTheUnfilteredAnswersInTheSameOrder) {
    EXPECT_EQ(ok("count_matching", Json{{"filter", Json::object()}}), ok("gallery_count"));
    EXPECT_EQ(ok("months_matching", Json{{"filter", Json::object()}}), ok("gallery_months"));
    // The beginning, a page further in and the tail: of 1,300 photos at most 100 can remain after
    // offset 1200, so the last page is shorter than its limit.
    for (int64_t offset : {0, 400, 1200})
        EXPECT_EQ(ok("page_matching", Json{{"filter", Json::object()}, {"offset", offset}, {"limit", 400}}),
                  ok("gallery_page", Json{{"offset", offset}, {"limit", 400}}));
}

TEST_F(Grid, FilteredCountPagesAndMonthsMatchTheSetWorkedOutByHand) {
    // Among the cases are values easily mistaken for no condition (an empty make, a rating of 0,
    // false) and a text holding both LIKE wildcards. passes() reads only the snake_case keys too,
    // so the camelCase entry expects the plain Canon set.
    const std::vector<Json> filters = {
        {{"camera_make", "Canon"}, {"camera_model", "Canon EOS R5"}},
        {{"camera_make", "Canon"}, {"date_from", "2021-03-01"}, {"date_to", "2022-08-31"}},
        {{"camera_make", ""}},
        {{"lens_model", "FE 35mm F1.8"}, {"iso_min", 400}, {"iso_max", 1600}},
        {{"rating_min", 1}},
        {{"rating_min", 0}},
        {{"has_gps", true}},
        {{"has_gps", false}},
        {{"is_raw", true}},
        {{"is_raw", false}},
        {{"folder_id", 2}, {"batch_id", 3}},
        {{"text", "snow"}},
        {{"text", "50%_off"}},
        {{"text", "sunset beach"}},
        {{"photo_text", "total"}},
        {{"has_text", true}},
        {{"has_text", false}},
        {{"camera_make", "Canon"}, {"dateFrom", "2024-01-01"}, {"isRaw", true}},  // camelCase keys are ignored
        {{"camera_make", "Leica"}},
    };
    for (const auto& f : filters) {
        // Names the filter in each failure, which the shared helpers walk and agree could not tell
        // by themselves.
        SCOPED_TRACE(f.dump());
        const auto want = expected(f);
        const auto walked = walk(
            [&](int64_t o, int64_t l) { return ok("page_matching", Json{{"filter", f}, {"offset", o}, {"limit", l}}); },
            61);
        agree(ok("count_matching", Json{{"filter", f}}), ok("months_matching", Json{{"filter", f}}), walked, want);
    }
}

TEST_F(Grid, OneDayFilterGivesThatDayOnlyAndAtMostOneMonth) {
    // The same day at both ends must still take in the whole day. The eleventh photo may be a
    // video, so the test allows no month at all instead of requiring one.
    const std::string day = photos[10].taken_at.substr(0, 10);
    const Json f{{"date_from", day}, {"date_to", day}};
    const Json months = ok("months_matching", Json{{"filter", f}});
    EXPECT_LE(months.size(), 1u);
    const Json page = ok("page_matching", Json{{"filter", f}, {"offset", 0}, {"limit", 1000}});
    EXPECT_EQ(page.size(), expected(f).size());
    for (const auto& t : page) EXPECT_EQ(t["taken_at"].get<std::string>().substr(0, 10), day);
}

TEST_F(Grid, PageLimitsAndOffsets) {
    const int64_t count = ok("gallery_count").get<int64_t>();
    const Json first = ok("gallery_page", Json{{"offset", 0}, {"limit", 5}});
    for (const char* cmd : {"gallery_page", "page_matching"}) {
        SCOPED_TRACE(cmd);
        auto call = [&](int64_t offset, int64_t limit) {
            Json args{{"offset", offset}, {"limit", limit}};
            // Only page_matching takes a filter, and it refuses a call without one.
            if (std::string(cmd) == "page_matching") args["filter"] = Json::object();
            return ok(cmd, args);
        };
        // The limit is brought into the range 1 to 1000: 0 and -7 both give one photo, 5000 gives
        // 1000. A negative offset counts as 0, and an offset at or past the count gives an empty
        // array and not an error.
        EXPECT_EQ(call(0, 0).size(), 1u);
        EXPECT_EQ(call(0, -7).size(), 1u);
        EXPECT_EQ(call(0, 5000).size(), 1000u);
        EXPECT_EQ(call(-10, 5), first);
        EXPECT_EQ(call(count, 5), Json::array());
        EXPECT_EQ(call(count + 1000, 5), Json::array());
        EXPECT_EQ(call(std::numeric_limits<int64_t>::max(), 5), Json::array());
        EXPECT_EQ(call(count - 1, 5).size(), 1u);
    }
}

class GridOfItsOwn : public browse_test::GeneratedLibrary {
  protected:
    // The photos are written anew for each test, so the row spoiled below is seen by no other
    // test.
    void SetUp() override {
        GeneratedLibrary::SetUp();
        generate(1300);
    }
};

TEST_F(GridOfItsOwn, ARowThatCannotBeReadFailsTheWholeAnswerWithItsSentence) {
    // SQLite stores 64-bit integers, so the catalog accepts the year, but 5000000000 is above
    // 2147483647 and cannot be read into 32 bits.
    exec("UPDATE photos SET year = 5000000000 WHERE id = 5");
    // The whole page is refused because of the one row, instead of coming back one photo short.
    const std::string page = refused("gallery_page", Json{{"offset", 0}, {"limit", 1000}});
    EXPECT_TRUE(page.starts_with("Orrerium could not read this page of your library: ")) << page;
    EXPECT_NE(page.find("32-bit"), std::string::npos) << page;
    const std::string months = refused("gallery_months");
    EXPECT_TRUE(months.starts_with("Orrerium could not read the months in your library: ")) << months;
    // The filtered commands report the database layer's text as it is.
    const std::string filtered = refused("months_matching", Json{{"filter", Json::object()}});
    EXPECT_FALSE(filtered.starts_with("Orrerium")) << filtered;
    EXPECT_NE(filtered.find("32-bit"), std::string::npos) << filtered;
}

class SmallGrid : public testing_support::LibraryTest {};

TEST_F(SmallGrid, ALibraryOfVideosOnlyHasAnEmptyGrid) {
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, is_video) VALUES "
         "(1, 'aa', 1, '2024-03-01 10:00:00', 2024, 3, 'v.mp4', 'v.mp4', 1)");
    // The video has a year and a month of its own, yet March 2024 must not appear in the months,
    // not even with a count of 0.
    EXPECT_EQ(ok("gallery_count"), 0);
    EXPECT_EQ(ok("gallery_page", Json{{"offset", 0}, {"limit", 10}}), Json::array());
    EXPECT_EQ(ok("gallery_months"), Json::array());
    EXPECT_EQ(ok("count_matching", Json{{"filter", Json::object()}}), 0);
    EXPECT_EQ(ok("months_matching", Json{{"filter", Json::object()}}), Json::array());
}

TEST_F(SmallGrid, MonthsComeNewestFirst) {
    // The rows go in oldest first, so an answer in order of insertion or of id would fail.
    exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) VALUES "
         "(1, 'aa', 1, '2023-05-01 10:00:00', 2023, 5, 'a.jpg', 'a.jpg'),"
         "(2, 'bb', 1, '2024-03-01 10:00:00', 2024, 3, 'b.jpg', 'b.jpg'),"
         "(3, 'cc', 1, '2024-03-02 10:00:00', 2024, 3, 'c.jpg', 'c.jpg')");
    EXPECT_EQ(ok("gallery_months"), Json::parse(R"([{"year":2024,"month":3,"count":2},{"year":2023,"month":5,"count":1}])"));
}

TEST(GridWithoutLibrary, EveryCommandRefusesAndCreatesNothing) {
    // Declared before the commands, so the temporary home is in place when they are constructed
    // and is destroyed after them.
    testing_support::TempHome home;
    testing_support::Commands c;
    const std::vector<std::pair<std::string, Json>> calls = {
        {"gallery_count", Json::object()},
        {"gallery_page", Json{{"offset", 0}, {"limit", 10}}},
        {"gallery_months", Json::object()},
        {"photo_meta", Json{{"photoId", 1}}},
        {"count_matching", Json{{"filter", Json::object()}}},
        {"page_matching", Json{{"filter", Json::object()}, {"offset", 0}, {"limit", 10}}},
        {"months_matching", Json{{"filter", Json::object()}}},
        {"distinct_cameras", Json::object()},
        {"distinct_lenses", Json::object()},
        {"album_list", Json::object()},
        {"album_create", Json{{"name", "Trip"}}},
        {"album_photos_count", Json{{"albumId", 1}}},
        {"albums_for_photo", Json{{"photoId", 1}}},
    };
    for (const auto& [name, args] : calls) {
        auto a = c.call(name, args);
        // Stops the test here, because error() may only be read from an answer that was refused.
        ASSERT_FALSE(a) << name;
        EXPECT_EQ(a.error(), "no library configured") << name;
    }
    // A malformed filter is reported before the missing library.
    auto a = c.call("count_matching", Json{{"filter", nullptr}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "invalid args `filter` for command `count_matching`: invalid type: null, expected struct "
                         "PhotoFilter");
    std::vector<std::filesystem::path> made;
    // Searches the whole temporary home, so a catalog made in any folder below it is found,
    // wherever a command might have put it.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.base()))
        if (e.path().filename() == "catalog.db") made.push_back(e.path());
    EXPECT_TRUE(made.empty());
}

TEST_F(Grid, RawExtensionsAnswerTheProgramsOwnListLowerCaseWithoutDots) {
    const Json list = ok("raw_extensions");
    ASSERT_TRUE(list.is_array());
    // Has to be an ASSERT: the loop uses the same index for both lists.
    ASSERT_EQ(list.size(), core::kRawExtensions.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto ext = list[i].get<std::string>();
        EXPECT_EQ(ext, core::kRawExtensions[i]);
        EXPECT_EQ(ext.find('.'), std::string::npos);
        EXPECT_TRUE(std::ranges::none_of(ext, [](char c) { return c >= 'A' && c <= 'Z'; })) << ext;
    }
    // Comparing with the program's own list would also pass if that list lost an entry, so a few
    // endings are asked for by name.
    for (const char* wanted : {"dng", "cr3", "nef", "arw", "raf"})
        EXPECT_NE(std::ranges::find(list, Json(wanted)), list.end()) << wanted;
}

}  // namespace
