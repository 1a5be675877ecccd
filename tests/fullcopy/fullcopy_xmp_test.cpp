// The XMP field set of a full copy: cutting it to the packet's limits, gathering it from
// the catalog, and its fingerprint, checked against BLAKE3 of byte strings laid out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "fullcopy/fullcopy_xmp.h"
#include "platform/digest.h"
#include "settings/published.h"
#include "support/temp_dir.h"

namespace fullcopy_fullcopy_xmp_test {

using fullcopy_xmp::AutoDescription;
using fullcopy_xmp::XmpFieldSet;
using namespace std::string_literals;

// The length comes from size(), so the NUL bytes inside the expected layouts are hashed too
// instead of ending the string early.
std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Puts the process-wide switch back as it was when the test ends.
class SwitchGuard {
  public:
    // The old value is read in the initializer, before the body overwrites it. Guards that overlap
    // unwind in reverse order, so each puts back what it found.
    explicit SwitchGuard(bool on) : was_(settings::AUTO_DESCRIBE_ACTIVE.load()) { settings::AUTO_DESCRIBE_ACTIVE = on; }
    ~SwitchGuard() { settings::AUTO_DESCRIBE_ACTIVE = was_; }

  private:
    bool was_;
};

TEST(XmpFingerprint, MatchesTheByteLayout) {
    XmpFieldSet empty;
    // Seven NULs, one closing each of rating, label, keywords, title, description, creator and
    // rights in that order. An unset rating adds no digit.
    EXPECT_EQ(fullcopy_xmp::xmp_fingerprint(empty), digest_of(std::string(7, '\0')));

    XmpFieldSet f;
    f.rating = 4;
    f.label = "Red";
    f.keywords = {"beach", "family"};
    f.description = "Caption";
    f.rights = "\u00a9 Me";
    // The literal is split after \x1f because a hex escape takes every hex digit that follows, and
    // the "fa" of "family" would be read into it. Each keyword ends with its own 1F, and the s
    // suffix keeps the embedded NULs. The pair of NULs before "Caption" closes the keywords and
    // the empty title.
    const std::string base = "4\0Red\0beach\x1f"s "family\x1f\0\0Caption\0\0\u00a9 Me\0"s;
    EXPECT_EQ(fullcopy_xmp::xmp_fingerprint(f), digest_of(base));

    // An automatic description follows the seventh NUL as text, 1E, the tags each ended by 1F,
    // another 1E, then the generator with nothing after it.
    f.auto_description = AutoDescription{"Image.", {"square", "has-text"}, "orrerium-signals v1"};
    EXPECT_EQ(fullcopy_xmp::xmp_fingerprint(f),
              digest_of(base + "Image.\x1esquare\x1fhas-text\x1f\x1eorrerium-signals v1"));

    // Without tags both 1E separators remain, now side by side.
    f.auto_description->tags.clear();
    EXPECT_EQ(fullcopy_xmp::xmp_fingerprint(f), digest_of(base + "Image.\x1e\x1eorrerium-signals v1"));

    XmpFieldSet titled;
    titled.rating = -2;  // written as its digits, sign included
    titled.title = "T";
    titled.creator = "Ann";
    EXPECT_EQ(fullcopy_xmp::xmp_fingerprint(titled), digest_of("-2\0\0\0T\0\0Ann\0\0"s));
}

TEST(XmpFingerprint, IsTakenOverTheClampedSet) {
    XmpFieldSet f;
    f.title = repeat("\u00e9", 501);
    f.auto_description = AutoDescription{"x", {}, "g"};
    for (int i = 0; i < 40; ++i) f.auto_description->tags.push_back("t" + std::to_string(i));
    // The three leading NULs close rating, label and keywords, and the four after the title close
    // title, description, creator and rights. The title loses its 501st character, and of the 40
    // tags only t0 to t31 are hashed.
    std::string expected = "\0\0\0"s + repeat("\u00e9", 500) + "\0\0\0\0"s + "x\x1e";
    for (int i = 0; i < 32; ++i) expected += "t" + std::to_string(i) + "\x1f";
    expected += "\x1eg";
    EXPECT_EQ(fullcopy_xmp::xmp_fingerprint(f), digest_of(expected));
    EXPECT_EQ(fullcopy_xmp::xmp_fingerprint(f).size(), 64u);
}

TEST(ClampFields, CutsEachTextToItsLimitInCharacters) {
    XmpFieldSet f;
    // Clamping shortens texts but does not judge the rating, so 9 comes through. The range check
    // belongs to reading the row.
    f.rating = 9;
    f.label = repeat("a", 201);
    f.keywords = {repeat("k", 250), "short", repeat("\U0001F600", 201)};
    f.title = repeat("t", 500);  // at the limit: unchanged
    f.description = repeat("d", 4001);
    f.creator = repeat("c", 301);
    f.rights = repeat("r", 1001);
    f.auto_description = AutoDescription{repeat("\u00e9", 2001), {repeat("g", 201)}, repeat("n", 201)};
    const XmpFieldSet c = fullcopy_xmp::clamp_fields(f);
    EXPECT_EQ(c.rating, 9);
    EXPECT_EQ(c.label, repeat("a", 200));
    ASSERT_EQ(c.keywords.size(), 3u);
    EXPECT_EQ(c.keywords[0], repeat("k", 200));
    EXPECT_EQ(c.keywords[1], "short");
    EXPECT_EQ(c.keywords[2], repeat("\U0001F600", 200));  // one character each, four bytes
    EXPECT_EQ(c.title, f.title);
    EXPECT_EQ(c.description, repeat("d", 4000));
    EXPECT_EQ(c.creator, repeat("c", 300));
    EXPECT_EQ(c.rights, repeat("r", 1000));
    EXPECT_EQ(c.auto_description->text, repeat("\u00e9", 2000));
    EXPECT_EQ(c.auto_description->tags, std::vector<std::string>{repeat("g", 200)});
    EXPECT_EQ(c.auto_description->generator, repeat("n", 200));
}

// conn is declared after dir and so is destroyed first, letting go of the catalog before its
// directory object goes.
class XmpFields : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection conn;

    void SetUp() override {
        auto c = testing_support::fresh_catalog(dir.path());
        ASSERT_TRUE(c) << c.error();
        conn = std::move(*c);
    }
    // extra is the SET list of an UPDATE, so texts in it carry their own SQL quotes. When it is
    // empty the row keeps just the inserted columns, whose capture time shows up again in the
    // automatic description.
    void photo(int64_t id, const std::string& extra) {
        auto ok = conn.exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name) "
                            "VALUES (" +
                            std::to_string(id) + ", 'h', 1, '2023-07-07 19:05:00', 2023, 7, 'r', 'n')");
        ASSERT_TRUE(ok) << ok.error();
        if (extra.empty()) return;
        ok = conn.exec("UPDATE photos SET " + extra + " WHERE id=" + std::to_string(id));
        ASSERT_TRUE(ok) << ok.error();
    }
};

TEST_F(XmpFields, ReadsTheRowByItsRules) {
    // The switch is process-wide, so it is pinned here; otherwise the last check would depend on
    // the state the test started in.
    SwitchGuard off(false);
    photo(1, "rating=3, label=' Red ', keywords='[\"beach\",\"family\"]', title='Dusk', description='Caption', "
             "artist='Ann', copyright='(c) Ann'");
    auto f = fullcopy_xmp::xmp_fields_for_photo(conn, 1);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->rating, 3);
    EXPECT_EQ(f->label, " Red ");  // kept as stored
    EXPECT_EQ(f->keywords, (std::vector<std::string>{"beach", "family"}));
    EXPECT_EQ(f->title, "Dusk");
    EXPECT_EQ(f->description, "Caption");
    EXPECT_EQ(f->creator, "Ann");
    EXPECT_EQ(f->rights, "(c) Ann");
    EXPECT_FALSE(f->auto_description);
}

TEST_F(XmpFields, OutOfRangeRatingsBlankTextsAndOddKeywordsGiveNothing) {
    SwitchGuard off(false);
    // Each bad value counts as unset and does not fail the read. A keyword list holding one
    // non-string is dropped whole, so "a" is not kept from the third row. A blob in keywords also
    // gives nothing, while a blob title is an error.
    const std::vector<std::string> rows = {
        "rating=0, label='', keywords='beach, family'",
        "rating=6, label='  ', keywords='[]', title=' \t'",
        "rating=-1, keywords='[1,\"a\"]', description=''",
        "keywords='{\"a\":1}'",
        "keywords=X'5B5D'",
    };
    int64_t id = 1;
    for (const auto& r : rows) {
        photo(id, r);
        auto f = fullcopy_xmp::xmp_fields_for_photo(conn, id);
        ASSERT_TRUE(f) << f.error();
        // Comparing the whole set also catches a value that lands in the wrong field.
        EXPECT_EQ(*f, XmpFieldSet{}) << r;
        ++id;
    }
}

TEST_F(XmpFields, MissingOrUnreadableRowIsAnError) {
    EXPECT_FALSE(fullcopy_xmp::xmp_fields_for_photo(conn, 99));
    photo(1, "title=X'41'");
    EXPECT_FALSE(fullcopy_xmp::xmp_fields_for_photo(conn, 1));
    // SQLite keeps text that is not a number as text even in a numeric column, so the read meets a
    // value of the wrong type, unlike an out-of-range number, which is merely ignored.
    photo(2, "rating='five'");
    EXPECT_FALSE(fullcopy_xmp::xmp_fields_for_photo(conn, 2));
}

TEST_F(XmpFields, AutomaticDescriptionOnlyWithTheSwitchAndSomethingToSay) {
    photo(1, "rating=2, camera_model='Pixel 7', width=4000, height=3000");
    photo(2, "rating=2");  // nothing but the time: nothing to describe
    {
        // The block ends this guard before the next one is made, so the second saves the original
        // value and not this false.
        SwitchGuard off(false);
        auto f = fullcopy_xmp::xmp_fields_for_photo(conn, 1);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->auto_description);
    }
    SwitchGuard on(true);
    auto f = fullcopy_xmp::xmp_fields_for_photo(conn, 1);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->auto_description);
    // Built from the row alone: 4000 is wider than 3000, hence landscape, which is also the one
    // tag, and the stored 19:05:00 becomes 7:05 pm.
    EXPECT_EQ(f->auto_description->text,
              "Photograph from a Pixel 7. 4000 \u00d7 3000 pixels, landscape. This image has not been read for text "
              "yet. Taken 07JUL2023 at 7:05 pm.");
    EXPECT_EQ(f->auto_description->tags, std::vector<std::string>{"landscape"});
    EXPECT_EQ(f->auto_description->generator, "orrerium-signals v1");
    EXPECT_EQ(f->rating, 2);

    // The switch is still on here. A capture time alone yields no description at all, not one made
    // of just the "Taken" sentence.
    auto bare = fullcopy_xmp::xmp_fields_for_photo(conn, 2);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->auto_description);
}

}  // namespace
