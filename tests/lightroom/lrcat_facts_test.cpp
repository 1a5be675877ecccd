// The Lightroom facts record and its JSON text: the exact text the writer gives, the round
// trip, what the reader defaults, and the texts it refuses (hostile ones included); the clip
// of stored texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "lightroom/lrcat.h"

namespace lightroom_lrcat_facts_test {

using lrcat::LrFacts;

// Sets all 35 fields, each to something other than its default, so a field that the writer or the
// reader drops breaks the round trip. The values include quotes, a backslash, control characters
// and accented letters, which test the escaping. A field added to LrFacts needs a value here as
// well.
LrFacts full_record() {
    LrFacts f;
    f.catalog_path = "/home/ann/Lightroom/Ann \"Main\".lrcat";
    f.catalog_version = "1300025";
    f.lr_path = "/home/ann/Pictures/2019/Été/IMG_0001.CR2";
    f.file_name = "IMG_0001.CR2";
    f.rating = 4;
    f.pick = -1;
    f.color_label = "Red";
    f.keywords = {"Paris", "tour\\eiffel"};
    f.keyword_paths = {"Places > France > Paris"};
    f.collections = {"Best of 2019"};
    f.caption = "line one\nline two\ttab\x01";
    f.title = "Evening";
    f.creator = "Ann";
    f.copyright = "© Ann";
    f.gps_lat = 48.8583;
    // A whole number on purpose: it has to be written as 2.0, not 2.
    f.gps_lon = 2.0;
    f.capture_time = "2019-07-14T21:03:00";
    f.orientation = 6;
    f.orientation_code = "BC";
    f.edited = true;
    f.people = {"Bob"};
    f.location = "Champ de Mars";
    f.city = "Paris";
    f.state_province = "Île-de-France";
    f.country = "France";
    f.camera = "Canon EOS 5D";
    f.lens = "EF24-70mm";
    f.virtual_copy = "Copy 1";
    f.stack_id = 77;
    f.stack_position = 2;
    f.lr_imported_at = "2019-07-15 08:00:00";
    f.published_to = {"Flickr"};
    f.develop_history_steps = 12;
    f.develop_history = {"Exposure", "Crop"};
    f.process_version = "11.0";
    return f;
}

// The keys the object form carries, in field order, with a value of each one's kind.
const char* const kMinimalObject =
    R"({"catalog_path":"c","catalog_version":"","lr_path":"p","file_name":"f","keywords":[],"keyword_paths":[],)"
    R"("collections":[],"edited":false})";

// Pins the text for blanks: null for an absent value, [] for a list, false for edited and 0 for
// the step count. The key order matters beyond looks, because the array form is read by position
// in this same order.
TEST(LrFactsText, EmptyRecordIsWrittenWithEveryKeyInOrder) {
    EXPECT_EQ(LrFacts{}.serialize(),
              R"({"catalog_path":"","catalog_version":"","lr_path":"","file_name":"","rating":null,"pick":null,)"
              R"("color_label":null,"keywords":[],"keyword_paths":[],"collections":[],"caption":null,"title":null,)"
              R"("creator":null,"copyright":null,"gps_lat":null,"gps_lon":null,"capture_time":null,)"
              R"("orientation":null,"orientation_code":null,"edited":false,"people":[],"location":null,"city":null,)"
              R"("state_province":null,"country":null,"camera":null,"lens":null,"virtual_copy":null,"stack_id":null,)"
              R"("stack_position":null,"lr_imported_at":null,"published_to":[],"develop_history_steps":0,)"
              R"("develop_history":[],"process_version":null})");
}

TEST(LrFactsText, WritesStringsNumbersAndEscapesAsTheyAre) {
    const std::string text = full_record().serialize();
    // Only the quote, the backslash and control characters are escaped; "/" and letters stay.
    EXPECT_NE(text.find(R"("catalog_path":"/home/ann/Lightroom/Ann \"Main\".lrcat")"), std::string::npos) << text;
    // Inside the raw string the two backslashes are literal: the keyword holds one, and the writer
    // doubles it.
    EXPECT_NE(text.find(R"("keywords":["Paris","tour\\eiffel"])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("caption":"line one\nline two\ttab\u0001")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"copyright\":\"© Ann\""), std::string::npos) << text;
    // A whole coordinate keeps its decimal point; the other is the shortest text of its double.
    EXPECT_NE(text.find(R"("gps_lat":48.8583,"gps_lon":2.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("pick":-1,)"), std::string::npos) << text;
    // The search for a space starts at the last key, because earlier values such as "Best of 2019"
    // contain spaces of their own. The value after this key has none, so any space found would be
    // formatting.
    EXPECT_EQ(text.find(' ', text.find("\"process_version\"")), std::string::npos) << "compact";
}

TEST(LrFactsText, TheTextIsTheJsonLibrarysOwnCompactForm) {
    // Whatever a record holds, its text reads back and is written again byte for byte the
    // same by the JSON library: the writer spells every value as the library would.
    std::vector<LrFacts> records = {LrFacts{}, full_record()};
    LrFacts odd = full_record();
    odd.caption = std::string("every control \x01\x02\x08\x0c\x1f\x7f, quote \" and slash \\ /", 42);
    // The length is given because a plain literal would end at the NUL and leave only "a NUL ".
    odd.title = std::string("a NUL \0 inside", 14);
    // An empty keyword, then characters of two, three and four UTF-8 bytes, then the control
    // characters with short escapes.
    odd.keywords = {"", "é", "日本", "\xF0\x9F\x93\xB7", "tab\tnewline\ncr\r"};
    odd.gps_lat = 1e300;
    odd.gps_lon = -0.000125;
    // The two ends of the 64-bit range, which would not survive a detour through a double.
    odd.rating = std::numeric_limits<int64_t>::min();
    odd.stack_id = std::numeric_limits<int64_t>::max();
    odd.develop_history_steps = -5;
    records.push_back(odd);
    LrFacts tiny = full_record();
    // The smallest positive double, where number formatting is most likely to differ between
    // writers.
    tiny.gps_lat = 5e-324;
    tiny.gps_lon = 123456789.125;
    // Longer than the 1024 bytes clip_text allows: the record itself does not shorten what it
    // holds.
    tiny.people = {std::string(3000, 'p')};
    records.push_back(tiny);
    for (const auto& f : records) {
        const std::string text = f.serialize();
        const auto parsed = core::Json::parse(text);
        // Compact output with non-ASCII letters left as they are. The strict handler throws on
        // invalid UTF-8 instead of replacing it, so bad bytes cannot slip through. Equality covers
        // the key order too, which core::Json has to keep from the parsed text.
        EXPECT_EQ(parsed.dump(-1, ' ', false, core::Json::error_handler_t::strict), text);
        auto back = LrFacts::deserialize(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, f);
    }
}

TEST(LrFactsText, RoundTripsAndNonFiniteCoordinatesBecomeNone) {
    const LrFacts f = full_record();
    auto back = LrFacts::deserialize(f.serialize());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, f);

    LrFacts odd = f;
    // JSON has no spelling for NaN or infinity, so both are written as null and read back as
    // absent. The round trip is exact only for finite coordinates and valid UTF-8.
    odd.gps_lat = std::numeric_limits<double>::quiet_NaN();
    odd.gps_lon = std::numeric_limits<double>::infinity();
    odd.caption = std::string("bad \xff byte");
    const std::string text = odd.serialize();
    EXPECT_NE(text.find(R"("gps_lat":null,"gps_lon":null)"), std::string::npos) << text;
    auto read = LrFacts::deserialize(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->gps_lat);
    EXPECT_FALSE(read->gps_lon);
    EXPECT_EQ(*read->caption, "bad \xEF\xBF\xBD byte");  // invalid UTF-8 is written as U+FFFD
}

TEST(LrFactsText, ReadsObjectsInAnyOrderWithDefaults) {
    auto a = LrFacts::deserialize(kMinimalObject);
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->people.empty());
    EXPECT_TRUE(a->published_to.empty());
    EXPECT_TRUE(a->develop_history.empty());
    EXPECT_EQ(a->develop_history_steps, 0);
    EXPECT_FALSE(a->rating);

    // The same record in another key order, surrounded by whitespace. The key "unknown" appears
    // twice and is skipped both times, whereas a repeated known key is refused. The latitude is
    // given as the integer 48 and must be read as 48.0.
    auto b = LrFacts::deserialize(
        "\r\n\t {\"edited\":false,\"collections\":[],\"keyword_paths\":[],\"keywords\":[],\"file_name\":\"f\","
        "\"lr_path\":\"p\",\"unknown\":{\"deep\":[1,{\"x\":null}],\"dup\":1},\"catalog_version\":\"\","
        "\"catalog_path\":\"c\",\"gps_lat\":48,\"unknown\":2} \n");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->catalog_path, "c");
    ASSERT_TRUE(b->gps_lat);
    EXPECT_EQ(*b->gps_lat, 48.0);
    // The latitude is the one value the minimal record lacks; once it is cleared, the two must be
    // equal.
    b->gps_lat.reset();
    EXPECT_EQ(*a, *b);
}

TEST(LrFactsText, ArrayFormTakesTwentyToThirtyFiveValues) {
    // Twenty values reach exactly to edited, the last field that has to be present; the fifteen
    // after it take their defaults. Position decides the meaning: the fifth value is the rating,
    // the fifteenth and sixteenth are the coordinates.
    const std::string twenty =
        R"(["c","v","p","f",5,null,null,["k"],[],[],null,null,null,null,1.5,-2,null,null,null,true])";
    auto a = LrFacts::deserialize(twenty);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->rating, 5);
    EXPECT_EQ(a->gps_lon, -2.0);
    EXPECT_TRUE(a->edited);
    EXPECT_TRUE(a->people.empty());
    EXPECT_EQ(a->develop_history_steps, 0);

    // The full record written positionally reads back as itself.
    core::Json obj = core::Json::parse(full_record().serialize());
    core::Json arr = core::Json::array();
    // Relies on items() giving the keys in the order they were written, which is the field order
    // the array form expects.
    for (auto& [k, v] : obj.items()) arr.push_back(v);
    auto full = LrFacts::deserialize(arr.dump());
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, full_record());

    // The same array without its final true, so 19 values: edited is missing and has no default to
    // fall back on.
    auto short_one = LrFacts::deserialize(R"(["c","v","p","f",5,null,null,["k"],[],[],null,null,null,null,1.5,-2,null,null,null])");
    ASSERT_FALSE(short_one);
    EXPECT_NE(short_one.error().find("invalid length 19, expected struct LrFacts with 35 elements"), std::string::npos)
        << short_one.error();
    // A 36th value is refused even when it is null.
    arr.push_back(nullptr);
    EXPECT_FALSE(LrFacts::deserialize(arr.dump()));
}

// Texts the reader refuses, each with a word its refusal must carry.
TEST(LrFactsText, RefusesWhatIsNotAWholeRecord) {
    const std::string base = kMinimalObject;
    // Cuts off the closing brace, adds the extra member and closes the object again. Building the
    // text by hand allows duplicate keys and odd number spellings, which a parsed object would not
    // preserve.
    auto with = [&](const std::string& extra) { return base.substr(0, base.size() - 1) + "," + extra + "}"; };
    auto without = [&](const std::string& key) {
        core::Json j = core::Json::parse(base);
        j.erase(key);
        return j.dump();
    };
    struct Case {
        std::string text;
        // An empty text is found in any message, so such a case only requires that the input is
        // refused.
        std::string says;
    };
    // Integer fields take integer spellings only: 3.0, 3e0 and -0 are refused, and so is
    // 9223372036854775808, one above the largest 64-bit value. The 300 nested arrays sit under an
    // unknown key, which shows that the depth limit also holds for values that are skipped.
    const std::vector<Case> cases = {
        {"{}", "missing field `catalog_path`"},
        {without("edited"), "missing field `edited`"},
        {without("keyword_paths"), "missing field `keyword_paths`"},
        {with(R"("rating":3,"rating":3)"), "duplicate field `rating`"},
        {with(R"("people":null)"), "expected a sequence"},
        {with(R"("published_to":[1])"), "expected a string"},
        {with(R"("rating":3.5)"), "i64"},
        {with(R"("rating":3.0)"), "i64"},
        {with(R"("rating":3e0)"), "i64"},
        {with(R"("rating":-0)"), "i64"},
        {with(R"("stack_id":9223372036854775808)"), "i64"},
        {with(R"("stack_id":99999999999999999999999)"), "i64"},
        {with(R"("develop_history_steps":null)"), "i64"},
        {with(R"("gps_lat":"48")"), "f64"},
        {with(R"("title":5)"), "a string"},
        {R"({"catalog_path":null,"catalog_version":"","lr_path":"p","file_name":"f","keywords":[],"keyword_paths":[],"collections":[],"edited":false})",
         "a string"},
        {base.substr(0, base.size() - 1) + R"(,"edited":null})", "duplicate field `edited`"},
        {R"({"catalog_path":"c","catalog_version":"","lr_path":"p","file_name":"f","keywords":[],"keyword_paths":[],"collections":[],"edited":null})",
         "a boolean"},
        {R"({"catalog_path":"c","catalog_version":"","lr_path":"p","file_name":"f","keywords":[],"keyword_paths":[],"collections":[],"edited":0})",
         "a boolean"},
        {base + "x", "trailing"},
        {base + "{}", "trailing"},
        {"\xEF\xBB\xBF" + base, ""},
        {"\"struct\"", "struct LrFacts"},
        {"null", "struct LrFacts"},
        {"42", "struct LrFacts"},
        {"", "EOF"},
        {base.substr(0, 40), "EOF"},
        {std::string(5000, '[') + std::string(5000, ']'), "recursion limit"},
        {with(R"("x":)" + std::string(300, '[') + std::string(300, ']')), "recursion limit"},
        {"{\"catalog_path\":\"c\x01\"}", ""},
    };
    for (const auto& c : cases) {
        auto r = LrFacts::deserialize(c.text);
        // The text is cut to 200 characters in the message, since the deeply nested case is 10000
        // long.
        ASSERT_FALSE(r) << c.text.substr(0, 200);
        EXPECT_NE(r.error().find(c.says), std::string::npos) << c.text.substr(0, 200) << " -> " << r.error();
    }
}

TEST(LrFactsText, TakesAnyNumberForCoordinates) {
    const std::string base = kMinimalObject;
    auto coord = [&](const std::string& v) {
        return LrFacts::deserialize(base.substr(0, base.size() - 1) + ",\"gps_lat\":" + v + "}");
    };
    // This is 2^53 + 1, which a double cannot hold, so it is rounded to the even neighbour ending
    // in 992 and not refused.
    auto big = coord("9007199254740993");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(*big->gps_lat, 9007199254740992.0);
    // Exponents are fine for a coordinate, though the integer fields refuse them.
    auto exp = coord("-1.25e1");
    ASSERT_TRUE(exp) << exp.error();
    EXPECT_EQ(*exp->gps_lat, -12.5);
    auto none = coord("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->gps_lat);
}

TEST(LrFactsText, OrientationCodes) {
    // Letter case is ignored, and a code that is not known gives no value instead of a default.
    // The records above pair "BC" with 6 in the same way.
    EXPECT_EQ(lrcat::orientation_of_code("AB"), 1);
    EXPECT_EQ(lrcat::orientation_of_code("bc"), 6);
    EXPECT_EQ(lrcat::orientation_of_code("Cd"), 3);
    EXPECT_EQ(lrcat::orientation_of_code("da"), 8);
    EXPECT_FALSE(lrcat::orientation_of_code("BA"));
    EXPECT_FALSE(lrcat::orientation_of_code(""));
}

TEST(LrClipText, TrimsAndCutsOnACharacterBoundary) {
    // Trimming covers Unicode spaces as well: U+3000 here and the no-break space U+00A0 in the
    // next line.
    EXPECT_EQ(lrcat::clip_text(" \t\n\u3000 "), "");
    EXPECT_EQ(lrcat::clip_text("\u00A0 +0.50 \r\n"), "+0.50");
    // 1030 bytes where a three-byte character occupies bytes 1023 to 1025: the first 1022 stay.
    const std::string cut = std::string(1022, 'a') + "\u20AC" + std::string(5, 'b');
    ASSERT_EQ(cut.size(), 1030u);
    EXPECT_EQ(lrcat::clip_text(cut), std::string(1022, 'a'));
    const std::string exact = std::string(1021, 'a') + "\u20AC";
    ASSERT_EQ(exact.size(), 1024u);
    // The input is 1027 bytes with its surrounding whitespace, and the full 1024 must remain, so
    // trimming has to come before the cut. Cutting first would split the last character and leave
    // only the 1021 letters.
    EXPECT_EQ(lrcat::clip_text("  " + exact + "\n"), exact);
    EXPECT_EQ(lrcat::clip_text(std::string(2000, 'z')), std::string(1024, 'z'));
}

}  // namespace lightroom_lrcat_facts_test
