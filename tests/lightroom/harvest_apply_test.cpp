// Putting a Lightroom harvest into imported photos: blanks filled with provenance "lightroom"
// and values the photo has never touched, the rows that give nothing, the whole record kept
// with bring-all (once, with the develop settings of its packet), and the failures.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json.h"
#include "lightroom/harvest_apply.h"
#include "lightroom/lrcat.h"
#include "support/library_test.h"

namespace lightroom_harvest_apply_test {

using core::Json;
using lrcat::LrFacts;

// The record most tests here harvest. Its path matches the lr_catalogs row that SetUp inserts, so
// a check on the provenance's from_path holds whichever of the two supplies it. Capture time,
// camera and lens are set so that a test can show they stay out of the photo's own columns.
// Serialize it after any change, since the harvest table holds the text and not the struct.
LrFacts facts() {
    LrFacts f;
    f.catalog_path = "/media/card/Lightroom/Main.lrcat";
    f.catalog_version = "1300025";
    f.lr_path = "/media/card/Lightroom/Main Image Files/2019/IMG_1.CR2";
    f.file_name = "IMG_1.CR2";
    f.rating = 5;
    f.pick = 1;
    f.color_label = "Red";
    f.keywords = {"a", "b"};
    f.keyword_paths = {"Places > a", "b"};
    f.collections = {"Best"};
    f.caption = "From Lightroom";
    f.title = "LR title";
    f.creator = "Ann";
    f.copyright = "(c) Ann";
    // A present zero, not a blank: a photo without coordinates must end up with 0.0 here, although
    // a rating of 0 counts as unset.
    f.gps_lat = 0.0;
    f.gps_lon = 2.5;
    f.capture_time = "2019-07-14T21:03:00";
    f.orientation = 6;
    f.orientation_code = "BC";
    f.edited = true;
    f.camera = "Canon EOS 5D";
    f.lens = "EF24-70mm";
    return f;
}

// Builds the rows apply_harvest reads, all through one connection. The ids are tied together by
// convention: photo N is brought in by import row 100 + N, and harvest() points at that row, so a
// test calls photo() before harvest() and then apply().
class HarvestApply : public testing_support::LibraryTest {
  protected:
    HarvestApply() { consistency.opt_out("the harvest writes catalog rows only, for photos whose files the tests never write"); }
    catalog::Connection conn;
    void SetUp() override {
        LibraryTest::SetUp();
        conn = catalog();
        // Two import plans, so that a test can harvest a photo under plan 2 and apply plan 1 to
        // it.
        run("INSERT INTO dup_plans(id, kind, rule, phase) VALUES (1, 'import', 'import', 'done'), "
            "(2, 'import', 'import', 'done')");
        // Each directory has the id of its plan, which lets photo() use one number for both
        // plan_id and dir_id.
        run("INSERT INTO dup_plan_dirs(id, plan_id, rel_dir) VALUES (1, 1, ''), (2, 2, '')");
        // The one catalog row; harvest() writes catalog_id 1 into its rows, whatever their plan.
        run("INSERT INTO lr_catalogs(id, plan_id, catalog_path) VALUES (1, 1, '/media/card/Lightroom/Main.lrcat')");
    }
    // A failed statement ends only this helper, because ASSERT returns from the function it stands
    // in. The test is marked failed but carries on with the next line.
    void run(const std::string& sql) {
        auto r = conn.exec(sql);
        ASSERT_TRUE(r) << r.error() << "\n" << sql;
    }
    // A photo with its required columns, then `set` applied, and the kept import row (id
    // 100 + photo id) of plan `plan` that brought it in.
    void photo(int64_t id, const std::string& set = "", int64_t plan = 1) {
        run(fmt::format("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path) "
                        "VALUES ({0}, 'h{0}', 1, '', 0, 0, '2019/p{0}.jpg', 'p{0}.jpg', '/card/p{0}.jpg')",
                        id));
        // The text goes into the statement as raw SQL, so the caller does the quoting. Columns not
        // named in it keep what the insert gave them, NULL for the blank ones the tests look at.
        if (!set.empty()) run(fmt::format("UPDATE photos SET {} WHERE id={}", set, id));
        run(fmt::format("INSERT INTO dup_plan_files(id, plan_id, role, dir_id, name, action, state, photo_id) VALUES "
                        "({0}, {1}, 'original', {1}, 'p{2}.jpg', 'import_new', 'kept', {2})",
                        100 + id, plan, id));
    }
    // A harvest row of plan 1 matched to the import row of `photo_id`.
    void harvest(int64_t id, int64_t photo_id, const std::string& facts_json, std::optional<std::string> xmp = {},
                 int64_t plan = 1) {
        // The facts go in as plain text so that a test can store a record the reader refuses.
        // Without a packet the xmp column is NULL. The row's id doubles as its Lightroom image id.
        auto st = conn.prepare(
            "INSERT INTO lr_harvest(id, plan_id, catalog_id, lr_image_id, facts_json, xmp, plan_file_id) "
            "VALUES (?1, ?2, 1, ?1, ?3, ?4, ?5)");
        ASSERT_TRUE(st);
        // The match to the photo goes through its import row: harvest(6, 5, ...) stores 105, the
        // same import row as harvest(5, 5, ...), which makes two harvest rows compete for photo 5.
        st->bind(1, id).bind(2, plan).bind(3, facts_json).bind(4, xmp).bind(5, 100 + photo_id);
        ASSERT_TRUE(st->run());
    }
    // A NULL result comes back as "<null>" so that a comparison fails readably. A query that fails
    // gives the same text, but has already failed the test. EXPECT is used because ASSERT cannot
    // return from a function with a value.
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : "<null>";
    }
    // A NULL or failed query gives -1, which no COUNT(*) can equal.
    int64_t number(const std::string& sql) {
        auto v = conn.query_int(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
        return v && *v ? **v : -1;
    }
    // Requires success, which includes the case where there is nothing to apply. Tests that expect
    // an error call lrcat::apply_harvest themselves.
    void apply(int64_t photo_id, bool bring_all = false, int64_t plan = 1) {
        auto r = lrcat::apply_harvest(conn, plan, photo_id, bring_all);
        EXPECT_TRUE(r) << r.error();
    }
    // Shows the photo id and the merged mark as one text: "1 1" for a row merged into photo 1,
    // "none 0" for a row left untouched.
    std::string merged(int64_t harvest_id) {
        return text(fmt::format("SELECT COALESCE(photo_id, 'none') || ' ' || (merged_at IS NOT NULL) FROM lr_harvest "
                                "WHERE id={}",
                                harvest_id));
    }
};

TEST_F(HarvestApply, FillsOnlyBlanksWithLightroomProvenance) {
    // Photo 1 already says a lot; photo 2 says almost nothing (its title is blanks).
    photo(1, "title='Mine', description='Kept caption', rating=3, orientation=1, gps_lat=48.1, gps_lon=2.1, "
             "meta_json='{\"lightroom_catalog\":\"earlier\",\"z\":1}'");
    // Three spaces and a rating of 0 must both count as blank; below they turn into "LR title" and
    // 5.
    photo(2, "title='   ', rating=0");
    harvest(1, 1, facts().serialize());
    harvest(2, 2, facts().serialize());
    apply(1);
    apply(2);

    EXPECT_EQ(text("SELECT title||'|'||description||'|'||rating||'|'||orientation||'|'||gps_lat FROM photos WHERE id=1"),
              "Mine|Kept caption|3|1|48.1");
    // What photo 1 lacked came across; its meta_json kept its own catalog key and took the seven others.
    EXPECT_EQ(text("SELECT artist||'|'||copyright||'|'||keywords||'|'||label FROM photos WHERE id=1"),
              "Ann|(c) Ann|[\"a\",\"b\"]|Red");
    EXPECT_EQ(text("SELECT meta_json FROM photos WHERE id=1"),
              R"({"lightroom_catalog":"earlier","lightroom_catalog_version":"1300025","lightroom_collections":["Best"],)"
              R"("lightroom_edited":true,"lightroom_keyword_paths":["Places > a","b"],"lightroom_orientation_code":"BC",)"
              R"("lightroom_path":"/media/card/Lightroom/Main Image Files/2019/IMG_1.CR2","lightroom_pick":1,"z":1})");

    // SQLite spells the stored zero latitude "0.0", while its provenance text further down is "0".
    EXPECT_EQ(text("SELECT title||'|'||description||'|'||rating||'|'||orientation||'|'||gps_lat||'|'||gps_lon FROM "
                   "photos WHERE id=2"),
              "LR title|From Lightroom|5|6|0.0|2.5");
    // A catalog's capture time, camera and lens never reach the photo's own columns.
    EXPECT_EQ(number("SELECT COUNT(*) FROM photos WHERE id=2 AND taken_at='' AND year=0 AND camera_model IS NULL AND "
                     "lens_model IS NULL AND camera_make IS NULL"),
              1);

    // Ordering by id makes this a check of the write order too: rating comes last, after
    // meta_json. The inner SELECT does the sorting before group_concat joins the rows. The
    // expected meta_json is read from the photo, so the recorded value has to equal the stored
    // one.
    EXPECT_EQ(text("SELECT group_concat(field||'='||COALESCE(value_text,'-'), ' ') FROM (SELECT * FROM meta_provenance "
                   "WHERE photo_id=2 ORDER BY id)"),
              "orientation=6 gps_lat=0 gps_lon=2.5 artist=Ann copyright=(c) Ann keywords=[\"a\",\"b\"] label=Red "
              "title=LR title description=From Lightroom meta_json=" +
                  text("SELECT meta_json FROM photos WHERE id=2") + " rating=5");
    // Comparing with the total count proves the condition for every provenance row of both photos,
    // not just for some of them.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta_provenance WHERE from_kind='lightroom' AND from_id IS NULL AND "
                     "from_name='IMG_1.CR2' AND from_path='/media/card/Lightroom/Main.lrcat'"),
              number("SELECT COUNT(*) FROM meta_provenance"));
    EXPECT_EQ(merged(1), "1 1");
    EXPECT_EQ(merged(2), "2 1");
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_lightroom"), 0);  // only with bring-all

    // Again: nothing more to fill, nothing recorded twice.
    const int64_t rows = number("SELECT COUNT(*) FROM meta_provenance");
    apply(2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta_provenance"), rows);
}

TEST_F(HarvestApply, BlankOrAbsentLightroomValuesGiveNothing) {
    // Each change is one way of having nothing to offer: a title of spaces, an empty list, a zero
    // rating, no coordinates. In the expected "--0-" the keywords are still NULL, so an empty list
    // is not stored as "[]".
    LrFacts f = facts();
    f.title = "   ";
    f.keywords.clear();
    f.rating = 0;
    f.gps_lat.reset();
    f.gps_lon.reset();
    photo(1, "rating=0");
    harvest(1, 1, f.serialize());
    apply(1);
    EXPECT_EQ(text("SELECT COALESCE(title,'-')||COALESCE(keywords,'-')||rating||COALESCE(gps_lat,'-') FROM photos "
                   "WHERE id=1"),
              "--0-");
}

TEST_F(HarvestApply, RowsThatGiveNothingLeaveEverythingAsItWas) {
    photo(1);             // no harvest row at all
    photo(2);             // facts never filled in
    photo(3);             // facts that do not read
    photo(4, "", 2);      // harvested for another import
    photo(5);             // one image listed in two catalogs: the lower id wins
    // Neither this text nor the next is a whole record, yet apply() expects success for both:
    // facts that cannot be used are passed over without an error.
    harvest(2, 2, "{}");
    harvest(3, 3, R"({"catalog_path":"c","rating":1,"rating":1})");
    // The harvest row and the import row of photo 4 both belong to plan 2, while the loop below
    // applies plan 1, so nothing is found for it.
    harvest(4, 4, facts().serialize(), std::nullopt, 2);
    LrFacts second = facts();
    second.title = "second";
    // Row 6 goes in before row 5, so row 5 can win only by its lower id and not by having been
    // inserted first.
    harvest(6, 5, second.serialize());
    harvest(5, 5, facts().serialize());
    // Bring-all is on, so a row wrongly accepted would also show up in photo_lightroom, where only
    // photo 5 may appear.
    for (int64_t id : {1, 2, 3, 4, 5}) apply(id, true);

    EXPECT_EQ(number("SELECT COUNT(*) FROM photos WHERE id IN (1,2,3,4) AND (title IS NOT NULL OR meta_json IS NOT NULL)"),
              0);
    EXPECT_EQ(merged(2), "none 0");
    EXPECT_EQ(merged(3), "none 0");
    EXPECT_EQ(merged(4), "none 0");
    EXPECT_EQ(text("SELECT title FROM photos WHERE id=5"), "LR title");
    EXPECT_EQ(merged(5), "5 1");
    // The losing row stays unmarked even though its photo was filled from the other one.
    EXPECT_EQ(merged(6), "none 0");
    EXPECT_EQ(text("SELECT group_concat(photo_id) FROM photo_lightroom"), "5");
}

TEST_F(HarvestApply, AnOverlongMetaJsonStaysWhileTheColumnsAreFilled) {
    // The text is 4011 characters long: 9 for the opening up to the value, 4000 for the note and 2
    // for the closing quote and brace. The same length afterwards shows that no Lightroom key was
    // added.
    photo(1, fmt::format("meta_json='{{\"note\":\"{}\"}}'", std::string(4000, 'x')));
    harvest(1, 1, facts().serialize());
    apply(1);
    EXPECT_EQ(text("SELECT length(meta_json) FROM photos WHERE id=1"), "4011");
    EXPECT_EQ(text("SELECT title FROM photos WHERE id=1"), "LR title");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meta_provenance WHERE field='meta_json'"), 0);
}

TEST_F(HarvestApply, BringAllKeepsTheWholeRecordOnce) {
    // The packet exercises the reader on the way: the entity in WhiteBalance is decoded, and the
    // padded second list item is trimmed before the items are joined as "0, 0, 255, 255".
    const std::string packet =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" crs:Exposure2012="+0.50" )"
        R"(crs:WhiteBalance="As &amp; Shot"><crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li>)"
        R"(<rdf:li> 255, 255 </rdf:li></rdf:Seq></crs:ToneCurvePV2012></rdf:Description></rdf:RDF></x:xmpmeta>)";
    photo(1);
    photo(2);
    photo(3);
    photo(4);
    harvest(1, 1, facts().serialize(), packet);
    // Written by another writer's hand, with a key it does not know: stored again in the writer's form.
    harvest(2, 2, R"({"edited":false,"x":[1],"catalog_path":"c","catalog_version":"","lr_path":"p","file_name":"f",)"
                  R"("keywords":[],"keyword_paths":[],"collections":[]})",
            "<x:xmpmeta xmlns:x='adobe:ns:meta/'><title>no develop settings here</title></x:xmpmeta>");
    harvest(3, 3, facts().serialize());
    harvest(4, 4, facts().serialize(), packet);
    // Photo 4 has a record before its harvest is applied, under another catalog path, so an
    // overwrite would be seen.
    run("INSERT INTO photo_lightroom(photo_id, catalog_path, facts_json) VALUES (4, 'older.lrcat', '{}')");
    for (int64_t id : {1, 2, 3, 4}) apply(id, true);

    EXPECT_EQ(text("SELECT catalog_path||'|'||import_plan_id FROM photo_lightroom WHERE photo_id=1"),
              "/media/card/Lightroom/Main.lrcat|1");
    EXPECT_EQ(text("SELECT facts_json FROM photo_lightroom WHERE photo_id=1"), facts().serialize());
    EXPECT_EQ(text("SELECT develop_json FROM photo_lightroom WHERE photo_id=1"),
              R"({"Exposure2012":"+0.50","ToneCurvePV2012":"0, 0, 255, 255","WhiteBalance":"As & Shot"})");
    EXPECT_EQ(text("SELECT xmp FROM photo_lightroom WHERE photo_id=1"), packet);
    // The expected text comes from a fresh record with just three fields set, since the other
    // values in the harvested text equal the defaults. The unknown key "x" must be gone and the
    // missing optional keys written as null.
    EXPECT_EQ(text("SELECT facts_json FROM photo_lightroom WHERE photo_id=2"), [] {
        LrFacts f;
        f.catalog_path = "c";
        f.lr_path = "p";
        f.file_name = "f";
        return f.serialize();
    }());
    // A packet without settings is still kept; only develop_json stays NULL.
    EXPECT_EQ(text("SELECT COALESCE(develop_json,'none')||'|'||(xmp LIKE '%no develop%') FROM photo_lightroom WHERE "
                   "photo_id=2"),
              "none|1");
    EXPECT_EQ(text("SELECT COALESCE(develop_json,'none')||'|'||COALESCE(xmp,'none') FROM photo_lightroom WHERE "
                   "photo_id=3"),
              "none|none");
    // A photo that already had its record keeps it; its harvest row is still marked.
    EXPECT_EQ(text("SELECT catalog_path||facts_json||COALESCE(develop_json,'-') FROM photo_lightroom WHERE photo_id=4"),
              "older.lrcat{}-");
    for (int64_t id : {1, 2, 3, 4}) EXPECT_EQ(merged(id), fmt::format("{} 1", id));
}

TEST_F(HarvestApply, FailuresAreSentencesAndLeaveTheRowUnmarked) {
    photo(1);
    photo(2);
    harvest(1, 1, facts().serialize());
    harvest(2, 2, facts().serialize());
    // The trigger makes just the insert of the kept record fail, after the photo's columns have
    // been filled. Its message must come out at the end of the returned sentence.
    run("CREATE TRIGGER no_keep BEFORE INSERT ON photo_lightroom BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
    auto kept = lrcat::apply_harvest(conn, 1, 1, true);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(),
              "Orrerium could not keep everything the Lightroom catalog knew about this photo: the disk is full");
    EXPECT_EQ(text("SELECT title FROM photos WHERE id=1"), "LR title");  // the merged values stay
    EXPECT_EQ(merged(1), "none 0");
    // Run again once the record can be kept: it is, and the row is marked.
    run("DROP TRIGGER no_keep");
    // The retry works because the first run left the harvest row unmarked, even though the title
    // was already in place by then.
    apply(1, true);
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_lightroom WHERE photo_id=1"), 1);
    EXPECT_EQ(merged(1), "1 1");

    // Now the first step fails. Photo 2 has blanks to fill, so an UPDATE is attempted, and the
    // error must stop the run before the record is kept or the row marked.
    run("CREATE TRIGGER no_merge BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'read-only today'); END");
    auto merge = lrcat::apply_harvest(conn, 1, 2, true);
    ASSERT_FALSE(merge);
    EXPECT_EQ(merge.error(), "metadata merge failed: read-only today");
    EXPECT_EQ(merged(2), "none 0");
    EXPECT_EQ(number("SELECT COUNT(*) FROM photo_lightroom WHERE photo_id=2"), 0);
}

}  // namespace lightroom_harvest_apply_test
