// The manifest reader's messages and the bundle check's refusals, in their order, with a
// manifest signed by a throwaway key made by minisign.
#include <gtest/gtest.h>

#include "steward/model_bundle.h"
#include "support/fake_shelf.h"

namespace model_bundle_test {

using steward::BundleEntry;
using steward::BundleError;
using testing_support::Signer;
using Kind = BundleError::Kind;

// files and min_app go in as raw JSON, while format is plain text that gets its quotes here.
// by_category_used is left out, which the reader takes as an empty map. Tests edit this text by
// searching for exact pieces, so a change of spacing or order can break them.
std::string manifest_with(const std::string& files, const std::string& min_app = "{\"orrerium\":\"0.7.5\"}",
                          const std::string& format = "steward-model/1") {
    return "{\"format\":\"" + format +
           "\",\"model_version\":4,\"trained_at\":\"2026-05-01\",\"trained_on\":\"lessons\",\"base\":\"b1\","
           "\"categories\":[\"memes\"],\"parcels_used\":3,\"items_used\":120,\"metrics\":{\"held_out_accuracy\":0.9},"
           "\"min_app\":" +
           min_app + ",\"files\":" + files + ",\"notes\":\"better\"}";
}

// The digest is worked out from the contents, while the stated size is fixed at 999, a value the
// manifest test reads back.
std::string file_spec(const std::string& name, const std::string& bytes, bool upper = false) {
    std::string sha = steward::sha256_hex(bytes);
    if (upper)
        for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "{\"name\":\"" + name + "\",\"bytes\":999,\"sha256\":\"" + sha + "\"}";
}

TEST(Manifest, ReadsAndRefusesInTheReadersWords) {
    const std::string files = "[" + file_spec("model.bin", "w") + "]";
    // Blanks, tabs and line ends around the object are allowed; a second value after it is refused
    // below as trailing characters.
    auto m = steward::read_manifest("  " + manifest_with(files) + " \r\n\t");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->model_version, 4);
    EXPECT_EQ(m->items_used, 120u);
    EXPECT_TRUE(m->by_category_used.empty());
    EXPECT_FLOAT_EQ(m->metrics.held_out_accuracy, 0.9f);
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].bytes, 999u);

    // Changes the first occurrence and throws when from is not found, so a case can't quietly test
    // the unedited manifest.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string good = manifest_with(files);
    // A key twice inside a map is no fault: the later value counts.
    auto twice = steward::read_manifest(replace(good, "{\"orrerium\":\"0.7.5\"}", "{\"orrerium\":\"9\",\"orrerium\":\"0.7\"}"));
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->min_app.at("orrerium"), "0.7");
    // Names are compared with case, so Notes is an unknown member. Its whole value is skipped,
    // nested null included, and the real notes still counts.
    auto skipped = steward::read_manifest(replace(good, "\"notes\"", "\"Notes\":[1,{\"x\":null}],\"notes\""));
    EXPECT_TRUE(skipped) << skipped.error();

    // Limits are tested one past the end: 4294967296 is 2^32 for a u32, 9223372036854775808 is
    // 2^63 for an i64, and 1e400 is more than a double can hold. 10.0 is refused for its form, not
    // its value. Unlike a key in the min_app map, a repeated field of the manifest, its metrics or
    // a file is an error.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value"},
        {"\xEF\xBB\xBF" + good, "expected value"},
        {good + "{}", "trailing characters"},
        {replace(good, ",\"notes\":\"better\"", ""), "missing field `notes`"},
        {replace(replace(good, ",\"notes\":\"better\"", ""), "\"format\":\"steward-model/1\",", ""), "missing field `format`"},
        {replace(good, "\"notes\":\"better\"", "\"notes\":null"), "invalid type: null, expected a string"},
        {replace(good, "\"parcels_used\":3", "\"parcels_used\":10.0"), "invalid type: floating point `10.0`, expected u32"},
        {replace(good, "\"parcels_used\":3", "\"parcels_used\":4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {replace(good, "\"parcels_used\":3", "\"parcels_used\":-1"), "invalid value: integer `-1`, expected u32"},
        {replace(good, "\"model_version\":4", "\"model_version\":9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {replace(good, "\"min_app\":{\"orrerium\":\"0.7.5\"}", "\"min_app\":[]"), "invalid type: sequence, expected a map"},
        {replace(good, "\"bytes\":999", "\"bytes\":-1"), "invalid value: integer `-1`, expected u64"},
        {replace(good, "\"bytes\":999", "\"size\":999"), "missing field `bytes`"},
        {replace(good, "\"notes\"", "\"files\":[],\"notes\""), "duplicate field `files`"},
        {replace(good, "\"notes\"", "\"by_category_used\":{},\"by_category_used\":{},\"notes\""),
         "duplicate field `by_category_used`"},
        {replace(good, "0.9", "1e400"), "number out of range"},
        {replace(good, "\"held_out_accuracy\":0.9", "\"held_out_accuracy\":0.9,\"held_out_accuracy\":0.8"),
         "duplicate field `held_out_accuracy`"},
        {replace(good, "\"bytes\":999", "\"bytes\":999,\"name\":\"x\""), "duplicate field `name`"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = steward::read_manifest(text);
        ASSERT_FALSE(r);
        // The reader adds the position after the message; only the wording before it is pinned.
        EXPECT_TRUE(r.error().starts_with(message + " at line ")) << r.error();
    }
}

TEST(AppVersion, WholeVersionsCompare) {
    for (const char* yes : {"0.7.5", "0.7", "0.7.5.0", "0.6.99", "+0.7", "0"}) EXPECT_TRUE(steward::app_version_satisfies(yes)) << yes;
    // Text that isn't a version counts as not satisfied, be it for a letter, a blank, an empty
    // part or a minus sign, although a leading plus passes above.
    for (const char* no : {"0.7.6", "0.8", "1", "0.7.5.1", "0.8.0-beta", "v0.7", "", "0..7", "0.7.", " 0.7", "-0.7"})
        EXPECT_FALSE(steward::app_version_satisfies(no)) << no;
}

// Two key pairs are made once for the suite and shared. signer is the pinned one; other makes
// genuine signatures with a key that isn't pinned.
class Bundle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signer = new Signer();
        other = new Signer();
    }
    static void TearDownTestSuite() {
        delete signer;
        delete other;
    }
    static Signer* signer;
    static Signer* other;
    // Built with each test's fixture, after SetUpTestSuite has run, so signer is no longer null
    // when it is dereferenced.
    Signer::Pin pin{*signer};

    std::expected<int64_t, BundleError> check(const std::string& manifest, std::vector<BundleEntry> entries,
                                              const std::string* signature = nullptr) {
        // Without a given signature the manifest is signed here with the pinned key, so the check
        // gets past the signature and on to the contents.
        const std::string sig = signature ? *signature : signer->sign(manifest);
        return steward::verify_model_bundle(manifest, sig, entries);
    }
};
Signer* Bundle::signer = nullptr;
Signer* Bundle::other = nullptr;

TEST_F(Bundle, ASoundBundleGivesItsVersion) {
    ASSERT_TRUE(signer->ok());
    // model.bin is listed twice, with its digest in capitals and in small letters, and both must
    // match the one entry. So hex case does not count, and neither a repeated listing nor the
    // unlisted readme.txt is a fault.
    const std::string m = manifest_with("[" + file_spec("model.bin", "weights", true) + "," + file_spec("model.bin", "weights") + "]");
    auto r = check(m, {{"model.bin", "weights"}, {"readme.txt", "unlisted"}});
    ASSERT_TRUE(r) << static_cast<int>(r.error().kind) << " " << r.error().text;
    EXPECT_EQ(*r, 4);
}

TEST_F(Bundle, RefusalsComeInTheirOrder) {
    const std::string one = "[" + file_spec("model.bin", "weights") + "]";
    const std::string m = manifest_with(one);
    const std::string signed_m = signer->sign(m);
    // One space after the opening brace leaves the JSON equal but changes the bytes, and it is the
    // bytes that are signed.
    std::string reindented = m;
    reindented.insert(1, " ");
    // The new text has the same 11 characters, so the signature keeps its form. minisign signs the
    // trusted comment as well, which is why this edit is caught.
    std::string edited_comment = signed_m;
    edited_comment.replace(edited_comment.find("timestamp:1"), 11, "timestamp:9");
    const std::string legacy = signer->sign(m, true), foreign = other->sign(m);
    struct Case {
        const char* what;
        std::string manifest, signature;
        std::vector<BundleEntry> entries;
        Kind kind;
        std::string text;
    };
    const std::vector<BundleEntry> sound = {{"model.bin", "weights"}};
    // Cases aimed past the signature carry one made for their own text, or they would all end as
    // BadSignature. The last case fixes an order: min_app asks for 9, but with no entries the
    // answer is FileMissing and not AppTooOld.
    const Case cases[] = {
        {"reindented after signing", reindented, signed_m, sound, Kind::BadSignature, ""},
        {"another key", m, foreign, sound, Kind::BadSignature, ""},
        {"the legacy form", m, legacy, sound, Kind::BadSignature, ""},
        {"an edited trusted comment", m, edited_comment, sound, Kind::BadSignature, ""},
        {"not a signature", m, "hello", sound, Kind::BadSignature, ""},
        {"a second value", m + "{}", signer->sign(m + "{}"), sound, Kind::ManifestUnreadable, "trailing characters at line 1"},
        {"format in capitals", manifest_with(one, "{\"orrerium\":\"0.7.5\"}", "Steward-model/1"),
         signer->sign(manifest_with(one, "{\"orrerium\":\"0.7.5\"}", "Steward-model/1")), sound, Kind::ManifestUnreadable,
         "format \"Steward-model/1\", expected \"steward-model/1\""},
        {"no files", manifest_with("[]"), signer->sign(manifest_with("[]")), sound, Kind::ManifestUnreadable,
         "names zero files \u2014 nothing to verify"},
        {"a duplicate entry, unlisted", m, signed_m, {{"model.bin", "weights"}, {"x", "1"}, {"x", "2"}}, Kind::DuplicateEntry, "x"},
        {"a file missing", m, signed_m, {{"other.bin", "weights"}}, Kind::FileMissing, "model.bin"},
        {"the manifest listed as a file", manifest_with("[" + file_spec("manifest.json", "x") + "]"),
         signer->sign(manifest_with("[" + file_spec("manifest.json", "x") + "]")), sound, Kind::FileMissing, "manifest.json"},
        {"other contents", m, signed_m, {{"model.bin", "weightz"}}, Kind::ChecksumMismatch, ""},
        {"no orrerium in min_app", manifest_with(one, "{\"Orrerium\":\"0.1.0\"}"),
         signer->sign(manifest_with(one, "{\"Orrerium\":\"0.1.0\"}")), sound, Kind::NoMinApp, ""},
        {"a newer program wanted", manifest_with(one, "{\"orrerium\":\"0.8.0-beta\"}"),
         signer->sign(manifest_with(one, "{\"orrerium\":\"0.8.0-beta\"}")), sound, Kind::AppTooOld, ""},
        {"missing file before the version", manifest_with(one, "{\"orrerium\":\"9\"}"),
         signer->sign(manifest_with(one, "{\"orrerium\":\"9\"}")), {}, Kind::FileMissing, "model.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = check(c.manifest, c.entries, &c.signature);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        // text is compared as a prefix, since the reader's message goes on with its position.
        EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    }
    auto too_old = check(manifest_with(one, "{\"orrerium\":\"0.7.6\"}"), sound);
    ASSERT_FALSE(too_old);
    EXPECT_EQ(too_old.error().required, "0.7.6");
}

TEST(BundleWithoutKey, IsABadSignature) {
    // The key setting lives outside the test, so nullopt is put in its place at the end. The
    // manifest {} lacks its fields, and the answer being BadSignature shows that the key is looked
    // at first.
    steward_consume::set_model_key_for_tests(std::string());
    auto r = steward::verify_model_bundle("{}", "x", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::BadSignature);
    steward_consume::set_model_key_for_tests(std::nullopt);
}

}  // namespace model_bundle_test
