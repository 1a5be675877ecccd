// The analysers of a newly imported photo: they run in the order they were added, each once a
// run; one that throws, with or without a standard exception, leaves the next to run; a name
// added again keeps its place, and a removed one no longer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "library/first_look.h"
#include "support/temp_dir.h"

namespace library_first_look_test {

namespace fs = std::filesystem;

// Analysers added for one test and taken out at its end, whatever it asserted.
class TestAnalysers {
  public:
    ~TestAnalysers() {
        for (const auto& name : added_) first_look::remove(name);
    }
    // An analyser that notes `note` in `ran`, then throws `thrown` when one is given.
    template <class Thrown = int>
    void add(const std::string& name, std::vector<std::string>& ran, const std::string& note,
             std::optional<Thrown> thrown = std::nullopt) {
        first_look::add(name, [&ran, note, thrown](catalog::Connection&, const first_look::NewPhoto&) {
            ran.push_back(note);
            if (thrown) throw *thrown;
        });
        if (std::find(added_.begin(), added_.end(), name) == added_.end()) added_.push_back(name);
    }

  private:
    std::vector<std::string> added_;
};

class FirstLook : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    fs::path lib = dir / "lib";
    catalog::Connection conn;
    settings::Settings s;
    fs::path file;
    std::optional<first_look::MemeVerdict> meme;
    std::optional<first_look::RecognizedText> text;
    // No photo has id 0, so the program's own analysers find nothing to write.
    first_look::NewPhoto photo{.photo_id = 0, .library_root = lib, .settings = s, .hash = "", .file = file,
                               .meme = meme, .text = text};

    void SetUp() override {
        auto c = testing_support::fresh_catalog(lib);
        ASSERT_TRUE(c) << c.error();
        conn = std::move(*c);
    }
    // The test's own names, in the order the registry lists them.
    static std::vector<std::string> listed_test_names() {
        std::vector<std::string> out;
        for (auto& name : first_look::names())
            if (name.starts_with("test: ")) out.push_back(name);
        return out;
    }
};

TEST_F(FirstLook, EachRunsOnceInTheOrderAddedAndAThrowDoesNotStopTheNext) {
    std::vector<std::string> ran;
    TestAnalysers added;
    added.add("test: first", ran, "first");
    added.add<std::runtime_error>("test: throws", ran, "throws", std::runtime_error("no such table"));
    added.add<int>("test: throws no exception", ran, "throws 42", 42);
    added.add("test: last", ran, "last");

    testing::internal::CaptureStderr();
    first_look::run_all(conn, photo);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "throws", "throws 42", "last"}));
    // Each failure is named, so a broken analyser is not silent.
    EXPECT_NE(said.find("\"test: throws\""), std::string::npos) << said;
    EXPECT_NE(said.find("no such table"), std::string::npos) << said;
    EXPECT_NE(said.find("\"test: throws no exception\""), std::string::npos) << said;

    ran.clear();
    testing::internal::CaptureStderr();
    first_look::run_all(conn, photo);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "throws", "throws 42", "last"}));
}

TEST_F(FirstLook, ANameAddedAgainKeepsItsPlaceAndARemovedOneNoLongerRuns) {
    std::vector<std::string> ran;
    TestAnalysers added;
    added.add("test: a", ran, "a");
    added.add("test: b", ran, "b");
    added.add("test: c", ran, "c");
    added.add("test: b", ran, "b again");  // a registration function run a second time
    EXPECT_EQ(listed_test_names(), (std::vector<std::string>{"test: a", "test: b", "test: c"}));
    first_look::run_all(conn, photo);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b again", "c"}));

    first_look::remove("test: b");
    first_look::remove("test: not there");
    ran.clear();
    first_look::run_all(conn, photo);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(listed_test_names(), (std::vector<std::string>{"test: a", "test: c"}));
}

}  // namespace library_first_look_test
