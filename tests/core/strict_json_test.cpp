// The strict JSON layer every file of the program is read through.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "core/strict_json.h"

namespace core_strict_json_test {

using core::Json;

TEST(StrictJson, RefusalsNameWhereInTheTextTheyHappened) {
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
    const Json v = {{"name", std::string("a\xff")}, {"list", Json::array()}};
    EXPECT_EQ(strict_json::dump_compact(v), "{\"name\":\"a\xEF\xBF\xBD\",\"list\":[]}");
    EXPECT_EQ(strict_json::dump_pretty(v), "{\n  \"name\": \"a\xEF\xBF\xBD\",\n  \"list\": []\n}");
}

}  // namespace
