// The metadata merge into a kept photo: which blanks are filled and which values are never
// touched, the meta_json union and its limit, the capture dates that are refused, the
// rating, the provenance rows and the undo item, and what a failing catalog leaves behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "metamerge/metamerge.h"
#include "support/library_test.h"
#include "journal/journal.h"
#include "journal/snapshot.h"

namespace metamerge_merge_fields_test {

using core::Json;
using metadata::SqlValue;
using metamerge::MergeDonor;

// The tests share the connection opened in SetUp: photo() writes a row, merge() runs the merge
// under test, and text() and number() read the result back from SQL. These wrappers record a gtest
// failure and hand back a stand-out value instead of stopping, so a test goes on after a failed
// helper.
class MergeFields : public testing_support::LibraryTest {
  protected:
    MergeFields() { consistency.opt_out("the merge writes catalog rows only, for photos whose files the tests never write"); }
    catalog::Connection conn;
    void SetUp() override {
        LibraryTest::SetUp();
        conn = catalog();
    }
    // A photo with its required columns, then `set` ("title='x', iso=0") applied.
    void photo(int64_t id, const std::string& set = "", const std::string& taken_at = "2020-01-01 00:00:00") {
        // The id is worked into hash, rel_path, original_name and source_path, so several photos
        // in one test differ in those columns. Year and month are 2020 and 1 whatever taken_at
        // says, so a photo with an empty taken_at still has a year and a month; the refused-date
        // cases look for exactly these values.
        run(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) "
                        "VALUES ({0}, 'h{0}', 1, '{1}', 2020, 1, '2020/p{0}.jpg', 'p{0}.jpg', '/card/p{0}.jpg')",
                        id, taken_at));
        // The clause goes into the statement as raw SQL, so the caller quotes its own strings and
        // may use expressions such as char(160, 12288).
        if (!set.empty()) run(fmt::format("UPDATE photos SET {} WHERE id={}", set, id));
    }
    void run(const std::string& sql) {
        auto r = conn.exec(sql);
        // A failed assertion here returns from run() alone; the calling test carries on with its
        // next line.
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    // A failed query is a test failure, while a query that succeeds without a value gives "<null>"
    // quietly. Tests that expect SQL NULL therefore select quote(column), which comes back as the
    // plain text NULL.
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        // -1 cannot be mistaken for a row count, so a missing value fails the comparison as well.
        return v && *v ? **v : -1;
    }
    std::vector<std::string> merge(int64_t kept, const MergeDonor& d, std::optional<int64_t> entry = std::nullopt) {
        auto r = metamerge::merge_fields(conn, kept, d, entry);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // An empty list is a valid answer meaning that nothing was filled, so a failure needs a
        // list that no merge returns. Tests that expect an error call metamerge::merge_fields
        // directly, since this wrapper would count the error as a failure.
        return r ? *r : std::vector<std::string>{"<failed>"};
    }
};

// A donor of the import kind with every merge column NULL, then the given columns set.
MergeDonor donor(std::initializer_list<std::pair<std::string_view, SqlValue>> values = {}) {
    MergeDonor d;
    d.from_kind = "import";
    d.from_name = "IMG_1.jpg";
    d.from_path = "/in/IMG_1.jpg";
    // The vector must have its full length before the loop writes by index, and merge_fields
    // refuses a donor with too few values.
    d.values.assign(metadata::kCarriedValueCount, SqlValue{});
    for (const auto& [name, value] : values) {
        // Values are matched to columns by position, so a name is turned into its index in
        // kMergeColumns and must be spelled as it is there. The order of the pairs in the call
        // makes no difference.
        const auto at = std::find(metamerge::kMergeColumns.begin(), metamerge::kMergeColumns.end(), name);
        d.values[static_cast<std::size_t>(at - metamerge::kMergeColumns.begin())] = value;
    }
    return d;
}

// The text is handed over unparsed, which lets a test pass a broken object, an array or odd
// spacing.
MergeDonor with_json(std::string json) {
    MergeDonor d = donor();
    d.meta_json = std::move(json);
    return d;
}

MergeDonor dated(std::string taken_at, bool trusted = true, std::string kind = "import") {
    MergeDonor d = donor();
    d.taken_at = std::move(taken_at);
    d.taken_at_is_capture = trusted;
    d.from_kind = std::move(kind);
    // A donor that is not an import gets the id 90. The table test numbers its kept photos from
    // 101, so such a donor is refused for its kind and not because it is the kept photo itself.
    if (d.from_kind != "import") d.from_id = 90;
    return d;
}

MergeDonor rated(int64_t rating) {
    MergeDonor d = donor();
    // The rating travels in a field of its own, outside the list of column values, and so do
    // meta_json and taken_at.
    d.rating = rating;
    return d;
}

using Names = std::vector<std::string>;

// Every row of the table gets a fresh photo, one merge and three checks: the names returned, the
// value now in the catalog, and the number of provenance rows. A case that must fill nothing has
// an empty `filled` and reads back the former value.
TEST_F(MergeFields, FillsOnlyBlanksAndLeavesEveryValueTheKeptPhotoHas) {
    struct Case {
        const char* what;
        std::string kept;  // SET clause for the kept photo
        MergeDonor donor;
        // Compared as a list, so the order counts too: columns come in kMergeColumns order,
        // whatever order the donor named them in.
        Names filled;
        std::string after;  // SQL over photo 1 whose text must follow
        std::string expected;
    };
    const std::string json_5000 = R"({"k":")" + std::string(4990, 'x') + R"("})";
    // The wrapper {"k":""} takes 8 bytes, so 4088 letters make exactly 4096 bytes and 4089 make
    // 4097. The 4990 letters of json_5000 come to 4998 bytes, also over the limit.
    const std::string json_4096 = R"({"k":")" + std::string(4096 - 8, 'x') + R"("})";
    const std::string json_4097 = R"({"k":")" + std::string(4097 - 8, 'x') + R"("})";
    // The limit cases mean something only if this text sits exactly on the edge, so its size is
    // checked before it is used.
    ASSERT_EQ(json_4096.size(), 4096u);
    // The meta_json cases show two paths. With a blank kept text the donor's text is stored byte
    // for byte, spaces and key order included. With a kept object the two are joined and written
    // anew, without spaces and with sorted keys: {"a":1} and {"a":2,"b":3} give {"a":1,"b":3}. The
    // limit applies to the result as well: the donor of 4096 bytes fits by itself, but adding
    // "a":1 and a comma makes 4102, so the kept text stays as it was.
    const std::vector<Case> cases = {
        {"white space is blank", "title='   '", donor({{"title", std::string("Sunset")}}), {"title"},
         "SELECT title", "Sunset"},
        {"Unicode white space is blank", "title=char(160, 12288)", donor({{"title", std::string("Dusk")}}), {"title"},
         "SELECT title", "Dusk"},
        {"a blank donor fills nothing", "", donor({{"title", std::string(" \t ")}}), {}, "SELECT quote(title)", "NULL"},
        {"ISO 0 is a value", "iso=0", donor({{"iso", int64_t{200}}}), {}, "SELECT iso", "0"},
        {"an empty keyword list is a value", "keywords='[]'", donor({{"keywords", std::string(R"(["a","b"])")}}), {},
         "SELECT keywords", "[]"},
        {"the donor's whole keyword list", "", donor({{"keywords", std::string(R"(["a","b"])")}}), {"keywords"},
         "SELECT keywords", R"(["a","b"])"},
        {"GPS columns are independent", "gps_lat=51.5",
         donor({{"gps_lat", 10.0}, {"gps_lon", -0.12}, {"gps_alt", 35.0}}), {"gps_lon", "gps_alt"},
         "SELECT gps_lat||'|'||gps_lon||'|'||gps_alt", "51.5|-0.12|35.0"},
        {"values keep their storage type, in column order", "",
         donor({{"description", std::string("d")}, {"focal_len", 50.0}, {"iso", int64_t{400}}}),
         {"focal_len", "iso", "description"}, "SELECT typeof(focal_len)||typeof(iso)||typeof(description)",
         "realintegertext"},
        {"meta_json: members the kept object has keep their values", R"(meta_json='{"a":1}')",
         with_json(R"({"a":2,"b":3})"), {"meta_json"}, "SELECT meta_json", R"({"a":1,"b":3})"},
        {"meta_json: nothing new fills nothing", R"(meta_json='{"a":1}')", with_json(R"({"a":2})"), {},
         "SELECT meta_json", R"({"a":1})"},
        {"meta_json: keys in byte order, nested too", R"(meta_json=' {"z":1,"m":{"y":1,"b":2}} ')",
         with_json(R"({"a":[1,2],"Z":"é"})"), {"meta_json"}, "SELECT meta_json",
         R"({"Z":"é","a":[1,2],"m":{"b":2,"y":1},"z":1})"},
        {"meta_json: a blank kept text takes the donor's text as it is", "meta_json=' '",
         with_json(R"({ "b": 1, "a": 2 })"), {"meta_json"}, "SELECT meta_json", R"({ "b": 1, "a": 2 })"},
        {"meta_json: 4096 bytes are allowed", "", with_json(json_4096), {"meta_json"}, "SELECT length(meta_json)",
         "4096"},
        {"meta_json: 4097 bytes are not", "", with_json(json_4097), {}, "SELECT quote(meta_json)", "NULL"},
        {"meta_json: 5000 bytes are not", "", with_json(json_5000), {}, "SELECT quote(meta_json)", "NULL"},
        {"meta_json: a union over the limit is dropped", R"(meta_json='{"a":1}')", with_json(json_4096), {},
         "SELECT meta_json", R"({"a":1})"},
        {"meta_json: the empty object is never merged", "", with_json("{}"), {}, "SELECT quote(meta_json)", "NULL"},
        {"meta_json: a donor array is not merged", "", with_json("[1]"), {}, "SELECT quote(meta_json)", "NULL"},
        {"meta_json: a kept text that is no object is left alone", "meta_json='[1]'", with_json(R"({"a":1})"), {},
         "SELECT meta_json", "[1]"},
        {"meta_json: a broken donor text is not merged", "", with_json(R"({"a":)"), {}, "SELECT quote(meta_json)",
         "NULL"},
        {"date: a trusted capture time fills taken_at, year and month", "taken_at=''", dated("2019-07-04 10:00:00"),
         {"taken_at", "year", "month"}, "SELECT taken_at||'|'||year||'|'||month", "2019-07-04 10:00:00|2019|7"},
        {"date: a leading plus and no day", "taken_at=''", dated("+2019-+07"), {"taken_at", "year", "month"},
         "SELECT year||'|'||month", "2019|7"},
        {"date: 1900 and 2200 are the edges", "taken_at=''", dated("2200-12-31 23:59:59"),
         {"taken_at", "year", "month"}, "SELECT year||'|'||month", "2200|12"},
        {"date: 1899 is refused", "taken_at=''", dated("1899-12-31 10:00:00"), {}, "SELECT year", "2020"},
        {"date: 2201 is refused", "taken_at=''", dated("2201-01-01 10:00:00"), {}, "SELECT year", "2020"},
        {"date: month 13 is refused", "taken_at=''", dated("2019-13-04 10:00:00"), {}, "SELECT month", "1"},
        {"date: month 0 is refused", "taken_at=''", dated("2019-00-04"), {}, "SELECT month", "1"},
        {"date: a date without a month is refused", "taken_at=''", dated("2019 10:00:00"), {}, "SELECT taken_at", ""},
        {"date: a space inside the year is refused", "taken_at=''", dated("20 19-07-04"), {}, "SELECT taken_at", ""},
        {"date: an untrusted date is not merged", "taken_at=''", dated("2019-07-04 10:00:00", false), {},
         "SELECT taken_at", ""},
        {"date: never from a library photo", "taken_at=''", dated("2019-07-04 10:00:00", true, "photo"), {},
         "SELECT taken_at", ""},
        {"date: never from a held review item", "taken_at=''", dated("2019-07-04 10:00:00", true, "review"), {},
         "SELECT taken_at", ""},
        {"date: a kept date stays", "", dated("2019-07-04 10:00:00"), {}, "SELECT taken_at", "2020-01-01 00:00:00"},
        {"rating: a kept rating stays", "rating=3", rated(5), {}, "SELECT rating", "3"},
        {"rating: a donor rating below 1 is none", "", rated(-1), {}, "SELECT rating", "0"},
        {"rating: an unrated photo takes the donor's", "", rated(4), {"rating"}, "SELECT rating", "4"},
    };
    int64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Raised before use, so the first case works on photo 101.
        ++id;
        photo(id, c.kept);
        EXPECT_EQ(merge(id, c.donor), c.filled);
        // The case's SELECT has no FROM clause; it is added here with the id of the photo made for
        // this case.
        EXPECT_EQ(text(c.after + fmt::format(" FROM photos WHERE id={}", id)), c.expected);
        // One provenance row is due for each name returned. An accepted date thus leaves three
        // rows, for taken_at, year and month, and a refused one leaves none.
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM meta_provenance WHERE photo_id={}", id)),
                  static_cast<int64_t>(c.filled.size()));
    }
}

TEST_F(MergeFields, ProvenanceRecordsEachFilledValueInFillOrderWithItsDonor) {
    photo(1, "taken_at=''");
    // gps_alt is named before gps_lat to show that the result follows the column order. The
    // numbers are picked for their written form: 50.0 is recorded as 50, while 1e21 and -0.0001
    // are written out in full digits without an exponent.
    MergeDonor d = donor({{"camera_make", std::string("ACME")},
                          {"focal_len", 50.0},
                          {"f_number", 1.8},
                          {"exposure_time", 0.004},
                          {"iso", int64_t{200}},
                          {"gps_alt", 1e21},
                          {"gps_lat", -0.0001}});
    // These lines replace the import identity that donor() sets, so that all four from_ columns
    // have a value of their own to be checked.
    d.from_kind = "duplicate";
    d.from_id = 7;
    d.from_name = "IMG_7.jpg";
    d.from_path = "/lib/.orrerium/duplicates/IMG_7.jpg";
    d.meta_json = R"({"Lens":"x"})";
    d.taken_at = "2019-07-04 10:00:00";
    d.taken_at_is_capture = true;
    d.rating = 2;
    // The carried columns come first, then meta_json, then the date with its year and month, and
    // the rating last.
    const Names expected = {"camera_make", "focal_len", "f_number", "exposure_time", "iso", "gps_lat", "gps_alt",
                            "meta_json",   "taken_at",  "year",     "month",         "rating"};
    EXPECT_EQ(merge(1, d), expected);

    // Ordering by id gives the rows as they were inserted, which is how the fill order is checked.
    // quote() puts text in quotation marks and leaves numbers bare, so '50' proves that the value
    // was stored as text.
    auto st = conn.prepare(
        "SELECT field, quote(value_text), from_kind, from_id, from_name, from_path, merged_at FROM meta_provenance "
        "WHERE photo_id=1 ORDER BY id");
    ASSERT_TRUE(st);
    std::vector<std::string> rows;
    // The donor's columns are checked inside the loop, which would pass unseen on an empty result;
    // the comparison of `rows` after it catches that.
    while (*st->step()) {
        EXPECT_EQ(st->column_text(2), "duplicate");
        EXPECT_EQ(st->column_int(3), 7);
        EXPECT_EQ(st->column_text(4), "IMG_7.jpg");
        EXPECT_EQ(st->column_text(5), "/lib/.orrerium/duplicates/IMG_7.jpg");
        // The time of the merge differs from run to run, so it is checked just for being there.
        EXPECT_FALSE(st->column_text(6).empty());
        rows.push_back(st->column_text(0) + "=" + st->column_text(1));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"camera_make='ACME'", "focal_len='50'", "f_number='1.8'",
                                              "exposure_time='0.004'", "iso='200'", "gps_lat='-0.0001'",
                                              "gps_alt='1000000000000000000000'", R"(meta_json='{"Lens":"x"}')",
                                              "taken_at='2019-07-04 10:00:00'", "year='2019'", "month='7'",
                                              "rating='2'"}));

    // A donor without a catalog row leaves from_id NULL.
    photo(2);
    EXPECT_EQ(merge(2, donor({{"title", std::string("t")}})), Names{"title"});
    // In SQLite NULL joined to a text gives NULL, so from_id goes through quote() before the two
    // are put together.
    EXPECT_EQ(text("SELECT quote(from_id)||from_kind FROM meta_provenance WHERE photo_id=2"), "NULLimport");
}

TEST_F(MergeFields, ABlobIsCopiedAsItIsAndRecordedWithoutText) {
    photo(1);
    // A zero byte and 0xff show that the value is not cut short or converted on its way: hex()
    // must give 00FF and typeof() must still say blob. The field gets its provenance row all the
    // same, with value_text NULL.
    MergeDonor d = donor({{"software", std::vector<std::byte>{std::byte{0}, std::byte{0xff}}}});
    EXPECT_EQ(merge(1, d), Names{"software"});
    EXPECT_EQ(text("SELECT typeof(software)||hex(software) FROM photos WHERE id=1"), "blob00FF");
    EXPECT_EQ(text("SELECT quote(value_text) FROM meta_provenance WHERE photo_id=1"), "NULL");
    // A blob the kept photo holds is a value.
    EXPECT_EQ(merge(1, donor({{"software", std::string("x")}})), Names{});
}

TEST_F(MergeFields, TheUndoItemHoldsTheFormerValuesOfExactlyTheFilledFields) {
    // The title is blank but not NULL, so the undo item can show that the exact former text is
    // kept. iso=0 counts as a value, so the donor's 100 is ignored and iso is missing from
    // `before`. The empty taken_at is for the second merge, as the first donor carries no date.
    photo(1, "title='   ', lens_model=NULL, gps_lat=NULL, iso=0", "");
    const auto entry = journal::open_journal_entry(conn, "merge_dup_meta", std::nullopt);
    ASSERT_TRUE(entry);

    // Three columns: one item, its `before` with exactly those keys in byte order.
    EXPECT_EQ(merge(1, donor({{"title", std::string("T")}, {"lens_model", std::string("L")}, {"gps_lat", 1.5},
                              {"iso", int64_t{100}}}),
                    entry),
              (Names{"lens_model", "gps_lat", "title"}));
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", *entry)), 1);
    // The merge returns its names in column order, with lens_model first, while `before` is sorted
    // by key, with gps_lat first. The title is held as its three spaces, so an undo can put back
    // exactly what was there.
    EXPECT_EQ(text(fmt::format("SELECT row_json FROM undo_items WHERE journal_id={}", *entry)),
              R"({"kind":"meta_merge","photo_id":1,"before":{"gps_lat":null,"lens_model":null,"title":"   "}})");

    // A date and a rating: the former text and integers, and the rating as 0.
    MergeDonor d = dated("2019-07-04 10:00:00");
    d.rating = 5;
    d.meta_json = R"({"a":1})";
    EXPECT_EQ(merge(1, d, entry), (Names{"meta_json", "taken_at", "year", "month", "rating"}));
    // The second merge wrote to the same journal entry, and its item is the one with seq 1.
    auto item = journal::read_row_json(
        text(fmt::format("SELECT row_json FROM undo_items WHERE journal_id={} AND seq=1", *entry)));
    ASSERT_TRUE(item) << item.error();
    const auto& merged = std::get<journal::RowSnapshot::MetaMerge>(item->value);
    EXPECT_EQ(merged.photo_id, 1);
    // Year 2020 and month 1 are what photo() inserted beside the empty taken_at. They were
    // replaced together with it, so their former values have to be in the item too.
    EXPECT_EQ(merged.before.dump(), R"({"meta_json":null,"month":1,"rating":0,"taken_at":"","year":2020})");

    // Nothing to fill: no item, no update, no provenance row.
    EXPECT_EQ(merge(1, d, entry), Names{});
    EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM undo_items WHERE journal_id={}", *entry)), 2);
    // Three rows from the first merge and five from the second.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta_provenance WHERE photo_id=1"), 8);
    // Without an entry no item is written.
    photo(2);
    EXPECT_EQ(merge(2, donor({{"title", std::string("T")}})), Names{"title"});
    // Counted over the whole table, so the two items of photo 1 are still the only ones.
    EXPECT_EQ(number("SELECT COUNT(*) FROM undo_items"), 2);
}

TEST_F(MergeFields, SelfMissingPhotosAndLibraryPhotosAsDonors) {
    photo(1, "title='A'");
    photo(2, "lens_model='50mm'");
    // A photo given as its own donor: nothing read or written.
    auto self = metamerge::read_target_fields(conn, 1);
    ASSERT_TRUE(self);
    // The title is cleared after the donor was read, so the donor still holds 'A' and the photo
    // has a blank for it. Without the check for a photo merged into itself, the old title would be
    // written back here.
    run("UPDATE photos SET title=NULL WHERE id=1");
    EXPECT_EQ(merge(1, *self), Names{});
    EXPECT_EQ(text("SELECT quote(title) FROM photos WHERE id=1"), "NULL");
    // The title is needed again for the exchange between photos 1 and 2 further down.
    run("UPDATE photos SET title='A' WHERE id=1");
    // A kept photo that does not exist: an empty list.
    EXPECT_EQ(merge(99, donor({{"title", std::string("T")}})), Names{});
    // Reading a missing photo as a donor is an error, whereas merging into one succeeds with an
    // empty list.
    EXPECT_FALSE(metamerge::read_target_fields(conn, 99));

    const auto b = metamerge::read_target_fields(conn, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->from_kind, "photo");
    EXPECT_EQ(b->from_id, 2);
    EXPECT_EQ(b->from_name, "p2.jpg");
    // The path comes from source_path, not from rel_path, which for this photo is 2020/p2.jpg.
    EXPECT_EQ(b->from_path, "/card/p2.jpg");
    EXPECT_EQ(b->taken_at, "2020-01-01 00:00:00");
    // The date is carried along but not marked as a capture time, so it does not qualify for the
    // merge.
    EXPECT_FALSE(b->taken_at_is_capture);
    ASSERT_EQ(b->values.size(), 25u);
    // Position 2 is lens_model; the test depends on the order of kMergeColumns here.
    EXPECT_EQ(b->values[2], SqlValue(std::string("50mm")));

    // Each of two kept photos takes what only the other has.
    uint64_t counter = 3;
    metamerge::merge_into_kept(conn, 1, 2, std::nullopt, counter);
    EXPECT_EQ(counter, 5u);
    EXPECT_EQ(text("SELECT title||'|'||lens_model FROM photos WHERE id=1"), "A|50mm");
    EXPECT_EQ(text("SELECT title||'|'||lens_model FROM photos WHERE id=2"), "A|50mm");
    // Photo 1 is filled from photo 2 first, and photo 2 from photo 1 after that.
    EXPECT_EQ(text("SELECT group_concat(from_kind||from_id, ',') FROM meta_provenance"), "photo2,photo1");
    // A photo paired with itself and a partner that does not exist both leave the counter alone.
    metamerge::merge_into_kept(conn, 1, 1, std::nullopt, counter);
    metamerge::merge_into_kept(conn, 1, 99, std::nullopt, counter);
    EXPECT_EQ(counter, 5u);
}

TEST_F(MergeFields, AFailingCatalogChangesNothingAndAFailedRecordNeverUndoesTheMerge) {
    photo(1);
    const auto entry = journal::open_journal_entry(conn, "merge_dup_meta", std::nullopt);
    ASSERT_TRUE(entry);
    // The update refused: the sentence, no column changed, no provenance row.
    run("CREATE TRIGGER no_update BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'the catalog is read-only'); END");
    auto r = metamerge::merge_fields(conn, 1, donor({{"title", std::string("T")}}), entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "metadata merge failed: the catalog is read-only");
    EXPECT_EQ(text("SELECT quote(title) FROM photos WHERE id=1"), "NULL");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta_provenance"), 0);
    run("DROP TRIGGER no_update");

    // Provenance rows that cannot be written: the fields are filled and reported all the same.
    run("CREATE TRIGGER no_record BEFORE INSERT ON meta_provenance BEGIN SELECT RAISE(ABORT, 'full'); END");
    // The provenance is a record beside the merge, so its failure is not reported as an error. The
    // trigger keeps that table empty, which the later counts of 0 rely on.
    EXPECT_EQ(merge(1, donor({{"title", std::string("T")}, {"artist", std::string("Me")}})),
              (Names{"artist", "title"}));
    EXPECT_EQ(text("SELECT title||artist FROM photos WHERE id=1"), "TMe");
    run("DROP TRIGGER no_record");

    // A trial inside the caller's savepoint, rolled back, leaves the catalog as it was.
    run("SAVEPOINT probe");
    EXPECT_EQ(merge(1, donor({{"label", std::string("Red")}}), entry), Names{"label"});
    run("ROLLBACK TO probe; RELEASE probe");
    EXPECT_EQ(text("SELECT quote(label) FROM photos WHERE id=1"), "NULL");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta_provenance"), 0);

    // The kept photo cannot be read: the catalog's message, nothing written.
    run("ALTER TABLE photos RENAME COLUMN label TO label_gone");
    auto unreadable = metamerge::merge_fields(conn, 1, donor({{"label", std::string("Red")}}), entry);
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().find("label"), std::string::npos) << unreadable.error();
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta_provenance"), 0);

    // A donor that does not carry the 25 values is refused rather than read past its end.
    MergeDonor short_donor = donor();
    short_donor.values.resize(3);
    EXPECT_FALSE(metamerge::merge_fields(conn, 1, short_donor, std::nullopt));
}

}  // namespace
