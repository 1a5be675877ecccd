// The stored form of undo snapshots: every kind written byte for byte as other code searches
// it, read back to the same record, and the reader's refusals of damaged rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/snapshot.h"

namespace journal_snapshot_test {

using journal::PhotoSnapshot;
using journal::RowSnapshot;

// Builds the record behind each photo in these tests. Its values must agree one for one with
// kPhotoFields, so a change here needs the same change there. Members left unset (source_path,
// folder_id, original_abs_path, gps_lat, the meme pair, content_hash) are there to show that an
// absent value is written as null and not dropped.
PhotoSnapshot sample_photo() {
    PhotoSnapshot p;
    p.hash = "ab12";
    p.size = 123456;
    p.taken_at = "2024-05-01 10:00:00";
    p.year = 2024;
    p.month = 5;
    // One path covers the escaping rules: the UTF-8 bytes of É and é must come out as they are,
    // while the quote, the backslash and the tab each gain a backslash in the stored text.
    p.rel_path = "2024/05/\xC3\x89t\xC3\xA9 \"quoted\" \\ tab\t.jpg";
    p.original_name = "IMG_0001.JPG";
    p.is_video = 0;
    p.has_thumb = 1;
    p.batch_id = 7;
    p.phash = -5;
    p.raw_linked = 0;
    // A whole number held in a floating field: the stored text must say 51.0, not 51.
    p.gps_lon = 51.0;
    p.width = 4000;
    p.height = 3000;
    // The first artifact names no content hash and is written with "content_hash":null; the second
    // carries "9a". Both shapes have to survive the round trip.
    p.artifacts = {{"original_copy", "2024/05/a.jpg", 123456}, {"thumb", ".orrerium/thumbs/ab/ab12.jpg", 900, "9a"}};
    p.photo_id = 31;
    // The tables are added as photos, then album_photos, yet the expected text lists album_photos
    // first: table names are written in sorted order. The columns inside a row keep the order
    // given here, with quality_user_tier before phash_orientations and album_id before added_at.
    core::Json rows = core::Json::object();
    rows["photos"] = core::Json{{"orientation", 6}, {"quality_user_tier", "high"}, {"phash_orientations", {{"hex", "0a0b"}}}};
    rows["album_photos"] = core::Json::array({core::Json{{"album_id", 2}, {"added_at", "2024-06-01 09:00:00"}}});
    p.rows = journal::RecordedRows{rows};
    return p;
}

// The members of sample_photo() as stored, without the outer braces and without "kind". That lets
// the same text stand at the top level after a "kind", sit nested under "photo", or be cut and
// altered by the reader tests. Those tests find their place by exact fragments such as
// "year":2024, so rewording a member here breaks them too.
const std::string kPhotoFields =
    R"("hash":"ab12","size":123456,"taken_at":"2024-05-01 10:00:00","year":2024,"month":5,)"
    R"("rel_path":"2024/05/Été \"quoted\" \\ tab\t.jpg","original_name":"IMG_0001.JPG","source_path":null,)"
    R"("is_video":0,"has_thumb":1,"batch_id":7,"phash":-5,"folder_id":null,"raw_linked":0,"original_abs_path":null,)"
    R"("gps_lat":null,"gps_lon":51.0,"width":4000,"height":3000,"meme_score":null,"meme_reasons":null,)"
    R"("artifacts":[{"tier":"original_copy","rel_path":"2024/05/a.jpg","bytes":123456,"content_hash":null},)"
    R"({"tier":"thumb","rel_path":".orrerium/thumbs/ab/ab12.jpg","bytes":900,"content_hash":"9a"}],"content_hash":null,)"
    R"("photo_id":31,"rows":{"album_photos":[{"album_id":2,"added_at":"2024-06-01 09:00:00"}],)"
    R"("photos":{"orientation":6,"quality_user_tier":"high","phash_orientations":{"hex":"0a0b"}}})";

struct Golden {
    // Serves twice: as the trace label of a failing case and as the value kind() must answer.
    const char* name;
    RowSnapshot snapshot;
    std::string text;
};

// Pairs records of the different kinds with their exact stored text. The records are filled by
// position, so the values follow the declared order of the members; two neighbours of one type
// swapped by mistake would show only as a mismatch with the text.
std::vector<Golden> goldens() {
    journal::DuplicateSnapshot d{"ff", 10, "a.jpg", "/src/a.jpg", "/lib/Duplicates Archive/a.jpg", 3, std::nullopt, 0};
    // Used twice below: as a record of its own, where "kind" leads, and inside held_refused under
    // "review", where the same members appear with no "kind".
    journal::ReviewSnapshot r{"review/a.jpg", "ee", 99,   5,  "a.jpg", "/src/a.jpg", std::nullopt, 4, 96,
                           "2020-01-02 03:04:05", 2020, 1, 0, 640, 480, 48.5, -1.25};
    journal::RecycledMemberSnapshot m{12, true, 2048, 100, std::nullopt, "jpeg", "2021-02-03 04:05:06", "/s/b.jpg", 97, 0};
    // Keys go in as b, title, B, a and are expected as B, a, b, title: sorted by byte value, so
    // capitals come before small letters. The array under B keeps its own order.
    core::Json before = core::Json::object();
    before["b"] = 1;
    before["title"] = "Old";
    before["B"] = core::Json::array({1, "x"});
    before["a"] = nullptr;
    core::Json batch = core::Json::object();
    // This value is text that happens to look like JSON. It must be stored as a string with its
    // quotes escaped, "[\"/card\"]", and not unfolded into an array.
    batch["sources"] = R"(["/card"])";
    batch["total"] = 3;
    batch["finished_at"] = nullptr;
    batch["ratio"] = 0.5;
    return {
        {"photo", RowSnapshot{sample_photo()}, "{\"kind\":\"photo\"," + kPhotoFields + "}"},
        {"duplicate", RowSnapshot{d},
         R"({"kind":"duplicate","hash":"ff","size":10,"original_name":"a.jpg","source_path":"/src/a.jpg",)"
         R"("archive_path":"/lib/Duplicates Archive/a.jpg","matched_photo_id":3,"batch_id":null,"raw_linked":0})"},
        {"review_reinsert", RowSnapshot{r},
         R"({"kind":"review_reinsert","held_rel_path":"review/a.jpg","hash":"ee","phash":99,"size":5,)"
         R"("original_name":"a.jpg","source_path":"/src/a.jpg","folder_id":null,"match_photo_id":4,"likeness":96,)"
         R"("taken_at":"2020-01-02 03:04:05","year":2020,"month":1,"raw_linked":0,"width":640,"height":480,)"
         R"("gps_lat":48.5,"gps_lon":-1.25})"},
        {"group_resolved", RowSnapshot{RowSnapshot::GroupResolved{5, {1, 2}, {m}}},
         R"({"kind":"group_resolved","group_id":5,"kept_member_ids":[1,2],"recycled_members":[{"sibling_item_id":12,)"
         R"("is_photo":true,"bytes":2048,"width":100,"height":null,"format":"jpeg","taken_at":"2021-02-03 04:05:06",)"
         R"("source_path":"/s/b.jpg","likeness":97,"is_raw_linked":0}]})"},
        {"plain_file", RowSnapshot{RowSnapshot::PlainFile{}}, R"({"kind":"plain_file"})"},
        {"meta_merge", RowSnapshot{RowSnapshot::MetaMerge{8, before}},
         R"({"kind":"meta_merge","photo_id":8,"before":{"B":[1,"x"],"a":null,"b":1,"title":"Old"}})"},
        {"pair_adoption", RowSnapshot{RowSnapshot::PairAdoption{sample_photo(), 4, "/lib/2024/05/IMG_1.jpg"}},
         "{\"kind\":\"pair_adoption\",\"photo\":{" + kPhotoFields +
             R"(},"raw_photo_id":4,"moved_to":"/lib/2024/05/IMG_1.jpg"})"},
        {"file_relocated", RowSnapshot{RowSnapshot::FileRelocated{9, "2024/05/a.jpg", "2024/a.jpg", 77}},
         R"({"kind":"file_relocated","photo_id":9,"from_rel":"2024/05/a.jpg","to_rel":"2024/a.jpg","bytes":77})"},
        {"archive_file_relocated",
         RowSnapshot{RowSnapshot::ArchiveFileRelocated{3, 11, "/old/a.jpg", "/old/2019/a.jpg", 5}},
         R"({"kind":"archive_file_relocated","plan_id":3,"move_id":11,"from_abs":"/old/a.jpg",)"
         R"("to_abs":"/old/2019/a.jpg","bytes":5})"},
        {"video_moved_out", RowSnapshot{RowSnapshot::VideoMovedOut{42, sample_photo(), "/videos/clip.mp4"}},
         "{\"kind\":\"video_moved_out\",\"photo_id\":42,\"photo\":{" + kPhotoFields +
             R"(},"moved_to":"/videos/clip.mp4"})"},
        {"held_refused", RowSnapshot{RowSnapshot::HeldRefused{r, 6, "/lib/Duplicates Archive/a_ee.jpg"}},
         R"({"kind":"held_refused","review":{"held_rel_path":"review/a.jpg","hash":"ee","phash":99,"size":5,)"
         R"("original_name":"a.jpg","source_path":"/src/a.jpg","folder_id":null,"match_photo_id":4,"likeness":96,)"
         R"("taken_at":"2020-01-02 03:04:05","year":2020,"month":1,"raw_linked":0,"width":640,"height":480,)"
         R"("gps_lat":48.5,"gps_lon":-1.25},"duplicate_id":6,"archive_path":"/lib/Duplicates Archive/a_ee.jpg"})"},
        {"batch_removed", RowSnapshot{RowSnapshot::BatchRemoved{5, batch}},
         R"({"kind":"batch_removed","batch_id":5,"row":{"finished_at":null,"ratio":0.5,"sources":"[\"/card\"]",)"
         R"("total":3}})"},
    };
}

// Checks both directions against the fixed text. The reader is given g.text and not the writer's
// output, so an error shared by writer and reader cannot cancel itself out.
TEST(UndoSnapshot, EveryKindIsWrittenByteForByteAndReadsBack) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.name);
        auto text = journal::write_row_json(g.snapshot);
        // An ASSERT leaves the whole test, not just this turn of the loop: after a failed write
        // the remaining kinds are not tried. It has to come before the result is dereferenced.
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, g.text);
        EXPECT_EQ(g.snapshot.kind(), g.name);
        auto back = journal::read_row_json(g.text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, g.snapshot);
    }
}

// Other code looks for fragments of the stored text, so spacing, member order and the commas
// around a value are part of the format, beyond what a JSON parser would care about.
TEST(UndoSnapshot, StoredTextAnswersTheSearchesOtherCodeMakes) {
    const auto video = *journal::write_row_json(RowSnapshot{RowSnapshot::VideoMovedOut{42, sample_photo(), "/v"}});
    EXPECT_NE(video.find(R"("kind":"video_moved_out")"), std::string::npos);
    // The closing comma is part of the search: without it, 42 would also match 420. The nested
    // photo has a photo_id of its own, 31, so the outer id must be present in this form as well.
    EXPECT_NE(video.find(R"("photo_id":42,)"), std::string::npos);
    const auto photo = *journal::write_row_json(RowSnapshot{sample_photo()});
    EXPECT_NE(photo.find(R"("kind":"photo")"), std::string::npos);
    // Undoing a deleted import finds the photos of that import by their opening and batch.
    EXPECT_EQ(photo.rfind(R"({"kind":"photo",)", 0), 0u);
    // Commas on both sides pin down the whole member: batch 7 is not mistaken for 70, and the name
    // cannot be the tail of a longer one. This holds only while batch_id is neither the first nor
    // the last member.
    EXPECT_NE(photo.find(R"(,"batch_id":7,)"), std::string::npos);
}

TEST(UndoSnapshot, NonFiniteNumbersAndBadTextAreHandled) {
    auto p = sample_photo();
    // JSON has no way to write NaN. It is stored as null, the same text an unset latitude gives,
    // so the two cannot be told apart after reading.
    p.gps_lat = std::numeric_limits<double>::quiet_NaN();
    auto text = journal::write_row_json(RowSnapshot{p});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("gps_lat":null)"), std::string::npos);
    // Text that is not UTF-8 has no JSON form: the writer refuses rather than store a mangled path.
    p.rel_path = "bad\xFF.jpg";
    // The NaN is still in the record, but the write above succeeded with it, so the refusal here
    // can only come from the path. The byte FF never occurs in UTF-8.
    EXPECT_FALSE(journal::write_row_json(RowSnapshot{p}));
}

// Wraps the photo members in braces. extra_front goes in as it stands and must end with its own
// comma; an empty one yields a photo without a "kind".
std::string photo_with(const std::string& extra_front, const std::string& fields = kPhotoFields) {
    return "{" + extra_front + fields + "}";
}

TEST(UndoSnapshot, ReaderAcceptsWhatOlderRowsMayLookLike) {
    // "kind" last, unknown members at any depth, nulls for optional fields, integers for numbers.
    auto last = journal::read_row_json("{" + kPhotoFields + R"(,"kind":"photo"})");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, RowSnapshot{sample_photo()});

    auto extra = journal::read_row_json(photo_with(R"("kind":"photo","legacy":{"x":[1,{"y":2}]},)"));
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(*extra, RowSnapshot{sample_photo()});

    std::string fields = kPhotoFields;
    // The count 14 is the length of the fragment being replaced, and must change with it. If the
    // fragment were no longer in kPhotoFields, find would answer npos and replace would throw, so
    // the test cannot pass on unaltered text by accident.
    fields.replace(fields.find(R"("gps_lon":51.0)"), 14, R"("gps_lon":51)");
    // Removes the member altogether, so an absent optional field is tested apart from one written
    // as null.
    fields.replace(fields.find(R"("source_path":null,)"), 19, "");
    auto ints = journal::read_row_json(photo_with(R"("kind":"photo",)", fields));
    ASSERT_TRUE(ints) << ints.error();
    const auto& read = std::get<PhotoSnapshot>(ints->value);
    EXPECT_EQ(read.gps_lon, 51.0);
    EXPECT_FALSE(read.source_path);

    // Nested records in array form; a missing recycled_members is an empty list.
    auto group = journal::read_row_json(
        R"({"kind":"group_resolved","group_id":5,"kept_member_ids":[1],"recycled_members":[[12,false,2048,null,null,"jpeg","t","/s",90,1]]})");
    ASSERT_TRUE(group) << group.error();
    // In array form the position alone gives the meaning, in the order the stored object lists its
    // members: 12 is sibling_item_id, false is is_photo, 2048 is bytes, and the final 1 is
    // is_raw_linked.
    const auto& g = std::get<RowSnapshot::GroupResolved>(group->value);
    ASSERT_EQ(g.recycled_members.size(), 1u);
    EXPECT_FALSE(g.recycled_members[0].is_photo);
    EXPECT_EQ(g.recycled_members[0].is_raw_linked, 1);
    // An empty kept_member_ids is accepted here but must be present: the refusal cases below
    // include a group without it.
    auto bare = journal::read_row_json(R"({"kind":"group_resolved","group_id":5,"kept_member_ids":[]})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(std::get<RowSnapshot::GroupResolved>(bare->value).recycled_members.empty());

    std::string array_artifacts = kPhotoFields;
    // Replacing up to npos cuts everything from "artifacts" to the end, so content_hash, photo_id
    // and rows go too. The text still reads because these may be missing. The artifact itself has
    // three values, its hash being optional.
    array_artifacts.replace(array_artifacts.find(R"("artifacts":[)"), std::string::npos,
                            R"("artifacts":[["thumb","t.jpg",9]])");
    auto arr = journal::read_row_json(photo_with(R"("kind":"photo",)", array_artifacts));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(std::get<PhotoSnapshot>(arr->value).artifacts,
              (std::vector<journal::ArtifactSnapshot>{{"thumb", "t.jpg", 9}}));
    // An artifact written before copies kept their hash, and one with its hash in array form.
    std::string older_artifacts = kPhotoFields;
    older_artifacts.replace(older_artifacts.find(R"("artifacts":[)"), std::string::npos,
                            R"("artifacts":[{"tier":"thumb","rel_path":"t.jpg","bytes":9},["hq","h.jpg",7,"4c"]])");
    auto older = journal::read_row_json(photo_with(R"("kind":"photo",)", older_artifacts));
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(std::get<PhotoSnapshot>(older->value).artifacts,
              (std::vector<journal::ArtifactSnapshot>{{"thumb", "t.jpg", 9}, {"hq", "h.jpg", 7, "4c"}}));
    // Written before a photo's id and own rows were kept: it reads without them, and its undo
    // brings back the fields above alone.
    EXPECT_FALSE(std::get<PhotoSnapshot>(older->value).photo_id.has_value());
    EXPECT_FALSE(std::get<PhotoSnapshot>(older->value).rows.has_value());

    // The nested photo carries a "kind" that the writer never puts there; the reader has to pass
    // over it.
    auto pair = journal::read_row_json(R"({"kind":"pair_adoption","photo":{"kind":"photo",)" + kPhotoFields +
                                    R"(},"raw_photo_id":4,"moved_to":"/m"})");
    ASSERT_TRUE(pair) << pair.error();

    // Whitespace and a newline after the closing brace are allowed, whereas any other text there
    // is refused below as trailing characters. Unknown members are skipped without a look at their
    // type.
    auto plain = journal::read_row_json(R"({"kind":"plain_file","path":"/x","bytes":"not read"}  )"
                                     "\n");
    ASSERT_TRUE(plain) << plain.error();
}

TEST(UndoSnapshot, ReaderRefusesDamagedRowsNamingTheProblem) {
    // Cuts before the comma, so the rest is still well-formed JSON and the refusal is about the
    // missing list, not the syntax.
    std::string no_artifacts = kPhotoFields.substr(0, kPhotoFields.find(R"(,"artifacts")"));
    std::string float_year = kPhotoFields;
    // 2024.0 is a whole number, yet integer fields accept no fraction part. The opposite case, 51
    // for a floating field, is accepted above.
    float_year.replace(float_year.find(R"("year":2024)"), 11, R"("year":2024.0)");
    std::string huge_year = kPhotoFields;
    // 3000000000 is beyond 2147483647, the largest 32-bit signed value, so it must be refused and
    // not wrapped to a wrong year.
    huge_year.replace(huge_year.find(R"("year":2024)"), 11, R"("year":3000000000)");
    std::string float_size = kPhotoFields;
    float_size.replace(float_size.find(R"("size":123456)"), 13, R"("size":12.0)");
    std::string null_hash = kPhotoFields;
    null_hash.replace(null_hash.find(R"("hash":"ab12")"), 13, R"("hash":null)");

    // Each text is spoiled in one way. A repeated member is refused even when both values agree,
    // as with the second hash. Skipping unknown members has a limit: the brackets nested 100000
    // deep are balanced, but must end in an error and not exhaust the stack.
    const struct {
        const char* name;
        std::string text;
        // A fragment the error must contain, not the full message. Left empty, it turns the case
        // round: the text must then be accepted.
        std::string expected;
    } cases[] = {
        {"no kind", photo_with("", kPhotoFields), "missing field `kind`"},
        {"kind in other case", photo_with(R"("kind":"Photo",)"), "unknown variant `Photo`, expected one of `photo`"},
        {"unknown kind", R"({"kind":"shred"})", "unknown variant `shred`"},
        {"kind twice", R"({"kind":"plain_file","kind":"plain_file"})", "duplicate field `kind`"},
        {"kind not text", R"({"kind":3})", "invalid type: integer `3`"},
        {"no artifacts", photo_with(R"("kind":"photo",)", no_artifacts), "missing field `artifacts`"},
        {"year with fraction", photo_with(R"("kind":"photo",)", float_year), "expected i32"},
        {"year out of range", photo_with(R"("kind":"photo",)", huge_year),
         "invalid value: integer `3000000000`, expected i32"},
        {"size with fraction", photo_with(R"("kind":"photo",)", float_size), "expected i64"},
        {"required field null", photo_with(R"("kind":"photo",)", null_hash), "invalid type: null, expected a string"},
        {"hash twice", photo_with(R"("kind":"photo","hash":"ab12",)"), "duplicate field `hash`"},
        {"group without kept ids", R"({"kind":"group_resolved","group_id":1})", "missing field `kept_member_ids`"},
        {"is_photo as 1",
         R"({"kind":"group_resolved","group_id":1,"kept_member_ids":[],"recycled_members":[[1,1,2,null,null,"f","t","s",1,0]]})",
         "expected a boolean"},
        {"short member array",
         R"({"kind":"group_resolved","group_id":1,"kept_member_ids":[],"recycled_members":[[1,true]]})",
         "invalid length 2, expected struct RecycledMemberSnapshot with 10 elements"},
        {"unknown member of a named kind",
         R"({"kind":"file_relocated","photo_id":1,"from_rel":"a","to_rel":"b","bytes":1,"x":0})", ""},
        {"before not an object", R"({"kind":"meta_merge","photo_id":1,"before":[1]})", "expected a map"},
        {"trailing characters", R"({"kind":"plain_file"} x)", "trailing characters"},
        {"not an object", R"(["photo"])", "expected internally tagged enum RowSnapshot"},
        {"truncated", R"({"kind":"plain_file")", "EOF while parsing"},
        {"nested without end", R"({"kind":"plain_file","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "recursion limit exceeded"},
        {"not UTF-8", "{\"kind\":\"plain\xFF\"}", "invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = journal::read_row_json(c.text);
        if (c.expected.empty()) {  // an unknown member of a named kind is skipped, not refused
            EXPECT_TRUE(read) << read.error();
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.expected), std::string::npos) << read.error();
        // The error must also give a position in the text, including when the complaint is about a
        // member that is not there.
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
}

}  // namespace
