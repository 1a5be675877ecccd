// The base bundle: the canonical text its checksum covers (pinned byte for byte), the number
// text of weights, the file form, and each refusal of the reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/digest.h"
#include "steward/base_bundle.h"

namespace base_bundle_test {

using steward::BaseBundle;

// Builds a valid bundle whose values exercise the text form: a newline and quotes that need
// escapes, a negative count, a negative weight and an empty list.
BaseBundle sample() {
    BaseBundle b;
    b.format = "steward-base-model";
    b.format_version = 1;
    b.domain = "orrerium.sort";
    b.version = "2026.1";
    b.trained_at = "line\nand \"quote\"";
    b.trained_on_events = -3;
    b.axis = {{"axis_edges", 1.0f}, {"caption_band", -0.5f}};
    b.restraint = {};
    // The checksum comes last because it covers the other fields. A test that changes one of them
    // afterwards has to compute it again, or the reader refuses the bundle.
    b.checksum = steward::body_checksum(b);
    return b;
}

// The canonical text has no spaces, a fixed key order and no checksum member, since the checksum
// is made from this text. Any change to its bytes gives the same bundle a different checksum, so
// files already written would be refused.
TEST(BaseBundle, CanonicalTextAndChecksumArePinned) {
    const BaseBundle b = sample();
    const std::string expected =
        "{\"format\":\"steward-base-model\",\"format_version\":1,\"domain\":\"orrerium.sort\",\"version\":\"2026.1\","
        "\"trained_at\":\"line\\nand \\\"quote\\\"\",\"trained_on_events\":-3,\"axis\":[[\"axis_edges\",1.0],"
        "[\"caption_band\",-0.5]],\"restraint\":[]}";
    EXPECT_EQ(steward::canonical_text(b), expected);
    // Hashes the literal above rather than the result of canonical_text, so the checksum is
    // checked independently of that function.
    EXPECT_EQ(b.checksum, platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(expected.data()), expected.size())));
}

// Whole numbers keep a ".0", and very large or small ones switch to an exponent: 0.000001 stays
// plain while 1e-7 does not. For 123456789012 the nearest float is 123456790528, and 12345679 are
// the fewest digits that lead back to it, hence 123456790000.0. Values that are not finite become
// null.
TEST(BaseBundle, WeightsAreWrittenAsTheShortestTextThatReadsBack) {
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"},        {0.1f, "0.1"},     {1e-7f, "1e-7"},   {1e13f, "1e+13"},
        {-0.0f, "-0.0"},      {0.0f, "0.0"},     {120.0f, "120.0"}, {1.25f, "1.25"},
        {0.000001f, "0.000001"}, {2.5e13f, "2.5e+13"}, {123456789012.0f, "123456790000.0"},
        {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
    };
    for (const auto& [w, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(steward::weight_text(w), text);
    }
    EXPECT_EQ(steward::json_string("a\x01\x7f/\xc3\xa9\t"), "\"a\\u0001\x7f/\xc3\xa9\\t\"");
}

// The text in `from` must occur in `s`: otherwise find returns npos and std::string::replace
// throws std::out_of_range.
std::string replace_first(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST(BaseBundle, TheFileFormReadsBackAndSurvivesReordering) {
    BaseBundle b = sample();
    b.restraint = {{"no_exif", 3.0f}};
    b.checksum = steward::body_checksum(b);
    const std::string pretty = steward::pretty_text(b);
    EXPECT_EQ(pretty,
              "{\n  \"format\": \"steward-base-model\",\n  \"format_version\": 1,\n  \"domain\": \"orrerium.sort\",\n"
              "  \"version\": \"2026.1\",\n  \"trained_at\": \"line\\nand \\\"quote\\\"\",\n  \"trained_on_events\": -3,\n"
              "  \"axis\": [\n    [\n      \"axis_edges\",\n      1.0\n    ],\n    [\n      \"caption_band\",\n      -0.5\n"
              "    ]\n  ],\n  \"restraint\": [\n    [\n      \"no_exif\",\n      3.0\n    ]\n  ],\n  \"checksum\": \"" +
                  b.checksum + "\"\n}");
    auto back = steward::read_base_bundle(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->axis, b.axis);
    // Other order, other spacing, an escape for a plain letter, 1 for 1.0 and an extra member.
    const std::string shuffled = "  {\"checksum\":\"" + b.checksum +
                                 "\",\"restraint\":[[\"no_exif\",3]],\"notes\":{\"deep\":[1,[2]]},\"axis\":[[\"axis_edges\","
                                 "1e0],[\"caption_band\",-0.50]],\"trained_on_events\":-3,\"trained_at\":\"line\\nand "
                                 "\\\"quote\\\"\",\"version\":\"2026.\\u0031\",\"domain\":\"orrerium.sort\","
                                 "\"format_version\":1,\"format\":\"steward-base-model\"}\r\n ";
    auto again = steward::read_base_bundle(shuffled);
    ASSERT_TRUE(again) << again.error();
    // A member of no meaning to the bundle may repeat.
    again = steward::read_base_bundle(replace_first(shuffled, "\"notes\"", "\"notes\":1,\"notes\""));
    ASSERT_TRUE(again) << again.error();
    // Writing the shuffled bundle out again gives the first text exactly, which also covers the
    // fields that the axis comparison above leaves out.
    EXPECT_EQ(steward::pretty_text(*again), pretty);
}

TEST(BaseBundle, RefusalsSayWhy) {
    const BaseBundle good = sample();
    // Applies a change and then renews the checksum, so the refusal has to come from the changed
    // field and not from a checksum mismatch.
    auto with = [&](auto change) {
        BaseBundle b = good;
        change(b);
        b.checksum = steward::body_checksum(b);
        return steward::pretty_text(b);
    };
    // The same digest in capitals is refused, so the checksum is compared by exact text and must
    // be lowercase.
    std::string upper = good.checksum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string pretty = steward::pretty_text(good);
    // Edits the finished text and leaves the checksum as it was. The cases with a wrong type or
    // range still expect a parse message, which shows that the shape of the file is judged before
    // its checksum.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        std::string starts;  // the refusal begins with this
    };
    // Integer fields are strict where weights are not: 1.0 is refused as a format_version, though
    // a weight may be written 3 for 3.0. The value 4294967296 is 2^32, one more than a u32 can
    // hold.
    const Case cases[] = {
        {"", "not a readable base model: EOF while parsing a value"},
        {"[]", "not a readable base model: invalid type: sequence, expected struct BaseBundle"},
        {"\xEF\xBB\xBF{}", "not a readable base model: expected value"},
        {"{}", "not a readable base model: missing field `checksum`"},
        {"{\"checksum\":\"x\"}", "not a readable base model: missing field `format`"},
        {"{\"checksum\":\"x\",\"checksum\":\"y\"}", "not a readable base model: duplicate field `checksum`"},
        {replace(pretty, "\"domain\"", "\"version\": \"x\", \"domain\""), "not a readable base model: duplicate field `version`"},
        {pretty + "}", "not a readable base model: trailing characters"},
        {replace(pretty, "\"format_version\": 1", "\"format_version\": 1.0"),
         "not a readable base model: invalid type: floating point `1"},
        {replace(pretty, "\"format_version\": 1", "\"format_version\": -1"),
         "not a readable base model: invalid value: integer `-1`, expected u32"},
        {replace(pretty, "\"format_version\": 1", "\"format_version\": 4294967296"),
         "not a readable base model: invalid value: integer `4294967296`, expected u32"},
        {replace(pretty, "      1.0\n", "      1.0,\n      2\n"), "not a readable base model: invalid length 3"},
        {replace(pretty, "      1.0\n", "      \"1.0\"\n"), "not a readable base model: invalid type: string \"1.0\", expected f32"},
        {with([](BaseBundle& b) { b.format = "Steward-base-model"; }),
         "not a Steward base model: the file says its format is \"Steward-base-model\", expected \"steward-base-model\""},
        {with([](BaseBundle& b) { b.format = "steward-base-model "; }),
         "not a Steward base model: the file says its format is \"steward-base-model \""},
        {with([](BaseBundle& b) { b.format_version = 2; }),
         "this base model was written in format version 2 and this build reads up to version 1. Update the app before "
         "installing it."},
        {replace(pretty, good.checksum, upper), "this base model has been truncated or edited: its checksum says " + upper +
                                                    " and its contents hash to " + good.checksum + ". Refused."},
        {replace(pretty, "2026.1", "2026.2"), "this base model has been truncated or edited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = steward::read_base_bundle(c.text);
        ASSERT_FALSE(r);
        // Only the beginning is compared, so a case may leave out the rest of a message, such as
        // the two hashes in the last one.
        EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    }
    // A weight beyond the float range becomes an infinity and is written null; version 0 reads.
    auto inf = steward::read_base_bundle(with([](BaseBundle& b) {
        b.format_version = 0;
        b.axis = {{"a", std::numeric_limits<float>::infinity()}};
    }));
    ASSERT_TRUE(inf) << inf.error();
    // 1e39 is above the largest float, about 3.4e38, so it reads as infinity. Infinity is null in
    // the canonical text, just as it was when the checksum was made, so the edited file still
    // passes.
    std::string big = replace(steward::pretty_text(*inf), "null", "1e39");
    auto read_big = steward::read_base_bundle(big);
    ASSERT_TRUE(read_big) << read_big.error();
    EXPECT_TRUE(std::isinf(read_big->axis[0].second));
}

}  // namespace base_bundle_test
