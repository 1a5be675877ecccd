// The Steward's key list as the filing screens ask for it: every check of the file, each with
// its problem sentence, and the command through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>

#include "categories/key_list.h"
#include "platform/data_home.h"
#include "support/library_test.h"
#include "support/temp_dir.h"

namespace categories_key_list_test {

namespace fs = std::filesystem;
using core::Json;

// The leading space joins this to the problem sentence. It follows each real problem; a list that
// reads well, or a list that does not exist, answers an empty problem without it.
constexpr const char* kSuffix = " Orrerium is dealing the keys in its own order instead.";

// Binary mode keeps the bytes exactly as given, which the size test relies on. The stream is a
// temporary, so it is closed at the end of the statement and the file is complete before the
// reader opens it.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(KeyList, EveryCheckAnswersItsProblemAndNoAuthority) {
    testing_support::TempDir dir;
    const fs::path file = dir / "category-keys.json";
    struct Case {
        std::string text;
        std::string problem;
    };
    // The text stops just before the value of "assignments". Each case adds the list and the
    // closing brace, so the version and order-rule checks pass and the assignment checks are
    // reached.
    const std::string ok_head = R"({"version":1,"order_rule":"by use","assignments":)";
    // The version must be the whole number 1: the text "2" is reported without its quotes, and 1.0
    // is refused although it equals 1. Category names are trimmed before they are compared, so
    // "memes" and " memes" count as one name given two keys. A key outside the offered set is
    // quoted as written, with "nothing" for a missing one, while a key dealt twice is shown by its
    // label: Numpad3 becomes "Number pad 3" and KeyQ becomes "Q".
    const std::vector<Case> cases = {
        {"{not json", "The key list is not readable: it is not valid JSON."},
        {"[1,2]", "The key list is not a list of categories and keys."},
        {R"({"order_rule":"x","assignments":[]})", "The key list is version missing, and Orrerium reads version 1."},
        {R"({"version":"2","order_rule":"x","assignments":[]})",
         "The key list is version 2, and Orrerium reads version 1."},
        {R"({"version":1.0,"order_rule":"x","assignments":[]})",
         "The key list is version 1.0, and Orrerium reads version 1."},
        {R"({"version":-1,"order_rule":"x","assignments":[]})",
         "The key list is version -1, and Orrerium reads version 1."},
        {R"({"version":1,"assignments":[]})", "The key list does not say how its keys were dealt."},
        {R"({"version":1,"order_rule":7,"assignments":[]})", "The key list does not say how its keys were dealt."},
        {R"({"version":1,"order_rule":"x"})", "The key list has no assignments."},
        {ok_head + "[5]}", "One line of the key list is not a category and a key."},
        {ok_head + R"([{"code":"  ","key":"F1"}]})", "One line of the key list has no category name."},
        {ok_head + R"([{"code":7,"key":"F1"}]})", "One line of the key list has no category name."},
        {ok_head + R"([{"code":")" + std::string(65, 'a') + R"(","key":"F1"}]})",
         "One line of the key list has no category name."},
        {ok_head + R"([{"code":"memes","key":"Digit1"}]})",
         "The key list gives \u201cmemes\u201d the key \u201cDigit1\u201d, which is not one of the 46 keys Orrerium "
         "offers."},
        {ok_head + R"([{"code":"memes"}]})",
         "The key list gives \u201cmemes\u201d the key \u201cnothing\u201d, which is not one of the 46 keys Orrerium "
         "offers."},
        {ok_head + R"([{"code":"memes","key":3}]})",
         "The key list gives \u201cmemes\u201d the key \u201c3\u201d, which is not one of the 46 keys Orrerium offers."},
        {ok_head + R"([{"code":"memes","key":"F1"},{"code":" memes","key":"F2"}]})",
         "The key list gives \u201cmemes\u201d more than one key."},
        {ok_head + R"([{"code":"memes","key":"Numpad3"},{"code":"tickets","key":"Numpad3"}]})",
         "The key list gives Number pad 3 to more than one category."},
        {ok_head + R"([{"code":"memes","key":"KeyQ"},{"code":"tickets","key":"KeyQ"}]})",
         "The key list gives Q to more than one category."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // The same file is overwritten for each row; opening the stream truncates it, so nothing
        // of a longer earlier text remains.
        write(file, k.text);
        const Json answer = key_list::read_key_list(file);
        // The whole answer is compared, so a problem must come with a null authority and no
        // further members. One bad line rejects the whole list, not just that line.
        EXPECT_EQ(answer, (Json{{"authority", nullptr}, {"problem", k.problem + kSuffix}}));
    }

    std::string too_many = ok_head + "[";
    // The 47 entries have different names but share the key F1, so the list also breaks the rule
    // against dealing a key twice. The expected answer is the count, which shows that the count is
    // checked first.
    for (int i = 0; i < 47; ++i) too_many += std::string(i ? "," : "") + R"({"code":"c)" + std::to_string(i) + R"(","key":"F1"})";
    write(file, too_many + "]}");
    EXPECT_EQ(key_list::read_key_list(file)["problem"],
              std::string("The key list names more than 46 categories, and there are only 46 keys.") + kSuffix);

    // The file has to go first: a folder cannot be created while a file holds its name.
    fs::remove(file);
    fs::create_directories(file);
    EXPECT_EQ(key_list::read_key_list(file)["problem"], std::string("The key list is not a file.") + kSuffix);
}

TEST(KeyList, SizeIsCheckedBeforeReadingAndByteOrderMarksAreSkipped) {
    testing_support::TempDir dir;
    const fs::path file = dir / "category-keys.json";
    // The text starts with two byte-order marks and both must be skipped. It also carries an
    // unknown member "x", which is accepted but left out of the answer, and a category name with
    // white space around it, which comes back trimmed.
    const std::string body = "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"version":1,"order_rule":"as Steward dealt them","x":[1],)"
                             R"("assignments":[{"code":"  boarding_passes\t","key":"Numpad1"},{"code":"memes","key":"F10"}]})";
    // Padded to exactly the limit with trailing white space: still read.
    write(file, body + std::string(key_list::kMaxBytes - body.size(), ' '));
    // Without this check a slip in the padding would leave the limit itself untested.
    ASSERT_EQ(fs::file_size(file), key_list::kMaxBytes);
    const Json answer = key_list::read_key_list(file);
    // Comparing the dumped text also fixes the order of the members, which comparing values might
    // let pass.
    EXPECT_EQ(answer.dump(),
              R"({"authority":{"version":1,"order_rule":"as Steward dealt them","assignments":[)"
              R"({"code":"boarding_passes","key":"Numpad1"},{"code":"memes","key":"F10"}]},"problem":""})");

    // One more space puts the file a single byte over the limit. The JSON in it is still valid, so
    // the size alone causes the refusal.
    write(file, body + std::string(key_list::kMaxBytes - body.size() + 1, ' '));
    EXPECT_EQ(key_list::read_key_list(file)["problem"],
              std::string("The key list is larger than Orrerium will read.") + kSuffix);

    // An empty order rule and an empty list are both valid. The rule has to be present and be
    // text, but it may say nothing.
    write(file, R"({"version":1,"order_rule":"","assignments":[]})");
    EXPECT_EQ(key_list::read_key_list(file)["problem"], "");
    EXPECT_TRUE(key_list::read_key_list(file)["authority"].is_object());
}

class KeyListCommand : public testing_support::LibraryTest {};

TEST_F(KeyListCommand, TheCommandReadsTheListInTheStewardFolderOfTheDataHome) {
    // A missing list is no problem: the authority is null as for a damaged list, but the problem
    // is empty, and that is how a caller tells the two apart.
    EXPECT_EQ(ok("category_keys_get"), (Json{{"authority", nullptr}, {"problem", ""}}));
    // The path is built from the same data home the command is expected to use, so the file
    // written here is the one it reads.
    auto home = platform::data_home_dir();
    ASSERT_TRUE(home) << home.error();
    write(*home / "steward" / "category-keys.json", "[]");
    EXPECT_EQ(ok("category_keys_get")["problem"],
              std::string("The key list is not a list of categories and keys.") + kSuffix);
}

}  // namespace categories_key_list_test
