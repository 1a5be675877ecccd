// Usage events: nothing touches the disk while the switch is off; the first record makes the
// base folder's install id and the day file, later ones append with the same id; the page's
// feature-used call and the switch's own event, through the dispatcher and a settings change.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "analytics/analytics.h"
#include "core/dates.h"
#include "settings/change.h"
#include "settings/published.h"
#include "settings/store.h"
#include "support/library_test.h"

namespace analytics_analytics_test {

namespace fs = std::filesystem;
using core::Json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
std::vector<Json> lines_of(const fs::path& file) {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
}
bool hex64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

class Analytics : public testing_support::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        was_ = settings::ANALYTICS_ACTIVE.load();
        settings::ANALYTICS_ACTIVE.store(true);
    }
    void TearDown() override { settings::ANALYTICS_ACTIVE.store(was_); }
    fs::path dot() const { return lib / ".orrerium"; }
    fs::path day_file(const fs::path& base, const std::string& day) const {
        return base / "outbox" / "analytics" / (day + ".jsonl");
    }

  private:
    bool was_ = false;
};

TEST_F(Analytics, CountingIsOffUntilTheUserTurnsItOn) {
    // Settings the user never answered, as a first start leaves them: nothing is counted, so
    // no install id is made and no record is kept anywhere.
    auto fresh = c.state.settings_copy();
    ASSERT_FALSE(fresh.analytics_enabled);
    settings::publish_all(fresh);
    EXPECT_FALSE(settings::ANALYTICS_ACTIVE.load());
    EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", "duplicates"}}), nullptr);
    analytics::record_event(home.base() / "data home", core::today_ymd(), analytics::ImportCompleted{8, 0, 1, 2});
    EXPECT_FALSE(fs::exists(dot() / "outbox"));
    EXPECT_FALSE(fs::exists(dot() / "install_id.txt"));
    EXPECT_FALSE(fs::exists(home.base() / "data home"));
}

TEST_F(Analytics, NothingIsWrittenWhileTheSwitchIsOff) {
    const fs::path base = home.base() / "base";
    settings::ANALYTICS_ACTIVE.store(false);
    analytics::record_event(base, "2026-03-01", analytics::ClassifyAction{3});
    EXPECT_FALSE(fs::exists(base));
    EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", "duplicates"}}), nullptr);
    EXPECT_FALSE(fs::exists(dot() / "install_id.txt"));
    EXPECT_FALSE(fs::exists(dot() / "outbox"));
}

TEST_F(Analytics, TheFirstRecordMakesTheIdAndTheDayFileAndLaterOnesAppend) {
    const fs::path base = home.base() / "base";
    analytics::record_event(base, "2026-03-01", analytics::ImportCompleted{5, 0, 2, 1});
    const std::string id = slurp(base / "install_id.txt");
    EXPECT_TRUE(hex64(id)) << id;
    analytics::record_event(base, "2026-03-01", analytics::ClassifyAction{3});
    analytics::record_event(base, "2026-03-02", analytics::OptOutChanged{false});
    const std::string first_day = slurp(day_file(base, "2026-03-01"));
    EXPECT_EQ(first_day,
              fmt::format("{{\"record\":\"orrerium.analytics.v1\",\"app_version\":\"{0}\",\"os\":\"linux\","
                          "\"install_id\":\"{1}\",\"day\":\"2026-03-01\",\"event\":\"import_completed\",\"imported\":5,"
                          "\"auto_sorted\":0,\"unsure\":2,\"duplicates_found\":1}}\n"
                          "{{\"record\":\"orrerium.analytics.v1\",\"app_version\":\"{0}\",\"os\":\"linux\","
                          "\"install_id\":\"{1}\",\"day\":\"2026-03-01\",\"event\":\"classify_action\",\"corrected\":3}}\n",
                          ORRERIUM_VERSION, id));
    const auto second_day = lines_of(day_file(base, "2026-03-02"));
    ASSERT_EQ(second_day.size(), 1u);
    EXPECT_EQ(second_day[0]["event"], "opt_out_changed");
    EXPECT_EQ(second_day[0]["enabled"], false);
    EXPECT_EQ(second_day[0]["install_id"], id);
    EXPECT_EQ(slurp(base / "install_id.txt"), id);

    // A day that is not a date never names a file.
    for (const char* day : {"../../escape", "2026-03-0x", "", "2026/03/01", "2026-03-011"})
        analytics::record_event(base, day, analytics::ClassifyAction{1});
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home.base() / "base"))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), base).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"install_id.txt", "outbox/analytics/2026-03-01.jsonl",
                                               "outbox/analytics/2026-03-02.jsonl"}));
}

TEST_F(Analytics, TheInstallIdIsReadTrimmedAndABlankOneIsMadeAgain) {
    const fs::path base = home.base() / "kept";
    put(base / "install_id.txt", "abc123\n");
    EXPECT_EQ(analytics::install_id(base), "abc123");
    put(base / "install_id.txt", " \t\n");
    auto fresh = analytics::install_id(base);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(hex64(*fresh));
    EXPECT_EQ(slurp(base / "install_id.txt"), *fresh);
    EXPECT_NE(analytics::install_id(home.base() / "other").value_or(""), *fresh);
    // A base that cannot be made is an error for the id, and silence for a record.
    put(home.base() / "file", "x");
    EXPECT_FALSE(analytics::install_id(home.base() / "file" / "base"));
    analytics::record_event(home.base() / "file" / "base", "2026-03-01", analytics::ClassifyAction{1});
}

// A library on a drive others write to may hold, at the id's name, a link or a second name of a
// file of the user's (a key, a password list): its bytes must never become the id that every
// usage record of the library carries.
TEST_F(Analytics, AnotherFilePutAtTheIdsNameIsNeverReadAsTheId) {
    const fs::path secret = home.base() / "secret.txt";
    const std::string secret_bytes = "-----BEGIN PRIVATE KEY----- the user's own\n";
    const struct {
        const char* what;
        void (*plant)(const fs::path& secret, const fs::path& at);
    } cases[] = {
        {"a link to the file", [](const fs::path& s, const fs::path& at) { fs::create_symlink(s, at); }},
        {"a second name of the file", [](const fs::path& s, const fs::path& at) { fs::create_hard_link(s, at); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        put(secret, secret_bytes);
        fs::remove(dot() / "install_id.txt");
        fs::remove_all(dot() / "outbox");
        k.plant(secret, dot() / "install_id.txt");

        EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", "duplicates"}}), nullptr);
        const auto lines = lines_of(day_file(dot(), core::today_ymd()));
        ASSERT_EQ(lines.size(), 1u);
        const std::string id = lines[0]["install_id"].get<std::string>();
        EXPECT_TRUE(hex64(id)) << id;
        // The id is the program's own file now, and the user's file is as it was.
        EXPECT_FALSE(fs::is_symlink(dot() / "install_id.txt"));
        EXPECT_EQ(fs::hard_link_count(dot() / "install_id.txt"), 1u);
        EXPECT_EQ(slurp(dot() / "install_id.txt"), id);
        EXPECT_EQ(slurp(secret), secret_bytes);
        EXPECT_EQ(analytics::install_id(dot()), id);
    }
}

TEST_F(Analytics, ThePageNamesAFeatureOnlyWhileALibraryIsSet) {
    EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", ""}}), nullptr);
    EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", "duplicates \"quoted\"\n"}}), nullptr);
    const auto lines = lines_of(day_file(dot(), core::today_ymd()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "feature_used");
    EXPECT_EQ(lines[0]["feature"], "");
    EXPECT_EQ(lines[1]["feature"], "duplicates \"quoted\"\n");
    EXPECT_TRUE(refused("analytics_note_feature_used", Json{{"feature", 7}}).starts_with("invalid args `feature`"));

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", "store"}}), nullptr);
    EXPECT_EQ(lines_of(day_file(dot(), core::today_ymd())).size(), 2u);
}

// A library folder that was deleted (or is on a drive that is gone) is never made again by a
// usage record, and neither is its own folder inside it.
TEST_F(Analytics, AVanishedLibraryIsNotMadeAgainByARecord) {
    consistency.opt_out("the test deletes the library folder");
    const struct {
        const char* what;
        bool whole_library;
    } cases[] = {{"the library folder deleted", true}, {"only its own folder deleted", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(k.whole_library ? lib : dot());
        EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", "duplicates"}}), nullptr);
        EXPECT_FALSE(fs::exists(k.whole_library ? lib : dot()));
        fs::create_directories(lib);
    }
}

TEST_F(Analytics, TurningTheSwitchOffAndOnLeavesOneRecordEachWay) {
    settings::Places places;
    places.settings_file = home.base() / "data" / "settings.json";
    fs::create_directories(home.base() / "data");
    auto live = c.state.settings_copy();
    live.analytics_enabled = true;
    c.state.replace_settings(live);
    settings::publish_all(live);
    ASSERT_TRUE(settings::ANALYTICS_ACTIVE.load());

    auto off = live;
    off.analytics_enabled = false;
    auto applied = settings::apply_settings_change(c.host, c.state, off, {}, places);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(settings::ANALYTICS_ACTIVE.load());
    EXPECT_EQ(ok("analytics_note_feature_used", Json{{"feature", "while off"}}), nullptr);
    auto on = off;
    on.analytics_enabled = true;
    applied = settings::apply_settings_change(c.host, c.state, on, {}, places);
    ASSERT_TRUE(applied) << applied.error();

    std::vector<std::string> seen;
    for (const auto& line : lines_of(day_file(dot(), core::today_ymd())))
        seen.push_back(fmt::format("{} {}", line["event"].get<std::string>(), line.value("enabled", true)));
    EXPECT_EQ(seen, (std::vector<std::string>{"opt_out_changed false", "opt_out_changed true"}));
}

}  // namespace analytics_analytics_test
