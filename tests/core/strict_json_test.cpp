// The strict JSON layer every file of the program is read through.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <optional>

#include "core/strict_json.h"

namespace core_strict_json_test {

using core::Json;

TEST(StrictJson, RefusalsNameWhereInTheTextTheyHappened) {
    // The second text is searched for within the message, so a case may give just the part it
    // cares about. Columns count from 1 and point at the last character read: the repeated "b" is
    // reported at column 18, its closing quote. Column 257 is the first bracket past a depth of
    // 256.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1, 2,\n  3 x]", "at line 2 column 5"},
        {"{\"a\": {\"b\": 1, \"b\": 2}}", "duplicate field `b` at line 1 column 18"},
        {"[{\"k\": 1}, {\"k\": 2, \"k\": 3}]", "duplicate field `k`"},  // per object, at any depth
        {"{\"a\": 1}\n\n  }", "trailing characters at line 3 column 3"},
        {"{\"a\": tru}", "invalid literal"},
        {"\"open", "line 1 column 5"},
        {std::string(strict_json::kMaxDepth + 1, '['), "recursion limit exceeded at line 1 column 257"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto doc = strict_json::parse(text);
        ASSERT_FALSE(doc);
        EXPECT_NE(doc.error().find(error), std::string::npos) << doc.error();
    }
    // the same key in two different objects is fine
    EXPECT_TRUE(strict_json::parse(R"([{"k": 1}, {"k": 2}])"));
}

TEST(StrictJson, ReadersLocateValuesFromTextAndNotFromParsedArguments) {
    auto doc = strict_json::parse("{\n  \"list\": [7, 300],\n  \"name\": 5\n}");
    ASSERT_TRUE(doc);
    const strict_json::Cursor root(*doc);
    std::vector<std::uint8_t> list;
    auto r = strict_json::read(root.child(0, doc->value["list"]), list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid value: integer `300`, expected u8 at line 2 column 17");
    std::optional<std::string> name;
    auto n = strict_json::read(root.child(1, doc->value["name"]), name);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "invalid type: integer `5`, expected a string at line 3 column 11");

    const Json arg = {{"name", 5}};  // an argument the dispatcher already parsed has no text
    auto plain = strict_json::read(strict_json::Cursor(arg["name"]), name);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "invalid type: integer `5`, expected a string");
}

TEST(StrictJson, WritersNeverFailOnTextThatIsNotUtf8) {
    // The byte 0xff cannot occur in UTF-8. It is written as U+FFFD, the bytes EF BF BD, and the
    // rest of the text is kept.
    const Json v = {{"name", std::string("a\xff")}, {"list", Json::array()}};
    EXPECT_EQ(strict_json::dump_compact(v), "{\"name\":\"a\xEF\xBF\xBD\",\"list\":[]}");
    EXPECT_EQ(strict_json::dump_pretty(v), "{\n  \"name\": \"a\xEF\xBF\xBD\",\n  \"list\": []\n}");
}

TEST(StrictJson, SaysWhereATextEndedTooEarly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
        {"[\"ab", "EOF while parsing a string at line 1 column 4"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto doc = strict_json::parse(text);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error(), error);
    }
}

TEST(StrictJson, MinusZeroIsNoInteger) {
    auto doc = strict_json::parse("[-0, 0, -10, \"-0\"]");
    ASSERT_TRUE(doc);
    // Starting from 5 makes the later check for 0 meaningful: it can pass only if the read really
    // stored a value. An integer has no minus zero, so "-0" is treated as floating point and
    // refused.
    std::int64_t n = 5;
    const strict_json::Cursor root(*doc);
    auto r = strict_json::read(root.child(0, doc->value[0]), n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid type: floating point `-0`, expected i64 at line 1 column 3");
    EXPECT_TRUE(strict_json::read(root.child(1, doc->value[1]), n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(strict_json::read(root.child(2, doc->value[2]), n));
    EXPECT_EQ(n, -10);
}

TEST(StrictJson, LaterKeyWinsKeepsTheLaterValueAndListsTheRepetition) {
    EXPECT_FALSE(strict_json::parse(R"({"a":1,"a":2})"));
    strict_json::ParseOptions options;
    options.later_key_wins = true;
    auto doc = strict_json::parse(R"({"a":1,"b":{"x":[1]},"a":{"deep":true},"b":3})", options);
    ASSERT_TRUE(doc) << doc.error();
    // The later value takes over the earlier one's place, so "a" still comes first. The positions
    // have to follow: two children remain, not four, and the first one ends at column 38, the
    // brace closing {"deep":true}.
    EXPECT_EQ(doc->value.dump(), R"({"a":{"deep":true},"b":3})");
    ASSERT_TRUE(doc->marks.repeated);
    ASSERT_EQ(doc->marks.repeated->size(), 2u);
    EXPECT_EQ((*doc->marks.repeated)[0].key, "a");
    EXPECT_EQ((*doc->marks.repeated)[0].at.column, 24);
    EXPECT_EQ(doc->marks.children.size(), 2u);
    EXPECT_EQ(doc->marks.children[0].end.column, 38);  // where the later value ended

    // The limit counts open brackets: three are accepted with max_depth 3, and the fourth is
    // refused at its own column, 4.
    options.max_depth = 3;
    EXPECT_TRUE(strict_json::parse("[[[1]]]", options));
    auto deep = strict_json::parse("[[[[1]]]]", options);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 4");
}

struct Pair {
    std::string name;
    std::optional<std::int64_t> count;
};
// The order of this table is part of the format: when a record comes as an array, element 0 is the
// name and element 1 the count.
const std::array<strict_json::Field<Pair>, 2> kPairFields{{
    strict_json::field<&Pair::name>("name"),
    strict_json::field<&Pair::count>("count"),
}};
// This overload must stay in Pair's namespace, where read_whole can find it through the type of
// its argument. The text "Pair" is what appears as "struct Pair" in the errors.
Status read(const strict_json::Cursor& c, Pair& out) {
    return strict_json::read_record<Pair>(c, "Pair", std::span<const strict_json::Field<Pair>>(kPairFields), out);
}

TEST(StrictJson, RecordsCanNameTheirMissingKeyAndComeAsArrays) {
    auto read_pair = [](const std::string& text, strict_json::Arrays arrays) -> Result<Pair> {
        strict_json::ParseOptions options;
        // The parser must let repeated keys through here, so that the record reader can judge
        // them: a repeated known field is an error, a repeated unknown one is not.
        options.later_key_wins = true;
        auto doc = strict_json::parse(text, options);
        if (!doc) return fail(doc.error());
        return strict_json::read_whole<Pair>(strict_json::Cursor(*doc), strict_json::Missing::Name, arrays);
    };
    const auto as_record = strict_json::Arrays::AsRecord;
    EXPECT_EQ(read_pair(R"({"count":1})", as_record).error(), "missing field `name` at line 1 column 11");
    auto only_name = read_pair(R"({"name":"n"})", as_record);
    ASSERT_TRUE(only_name);
    EXPECT_FALSE(only_name->count);  // optional: may be left out
    EXPECT_EQ(read_pair(R"({"name":"n","extra":1,"name":"m"})", as_record).error(),
              "duplicate field `name` at line 1 column 28");
    EXPECT_TRUE(read_pair(R"({"name":"n","extra":1,"extra":2})", as_record));  // an unknown key is read past
    auto array = read_pair(R"(["n", 4])", as_record);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->count, 4);
    EXPECT_EQ(read_pair(R"(["n"])", as_record).error(), "invalid length 1, expected struct Pair with 2 elements at line 1 column 5");
    // The null is accepted for the optional count, so the complaint is about the third element,
    // the 3 at column 13.
    EXPECT_EQ(read_pair(R"(["n", null, 3])", as_record).error(), "trailing characters at line 1 column 13");
    EXPECT_EQ(read_pair(R"(["n", 4])", strict_json::Arrays::Refuse).error(),
              "invalid type: sequence, expected struct Pair at line 1 column 8");
}

}  // namespace
