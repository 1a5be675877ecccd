// Bug reports: a report saved through the command is a readable file in the library's
// `bugs` channel and comes back first in the list; blank and over-long descriptions are
// refused before anything else; the log excerpt keeps its last lines and has the library
// folder, every other path and the login name masked; damaged files are passed over.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "core/dates.h"
#include "outbox/bug_reports.h"
#include "outbox/outbox.h"
#include "support/library_test.h"

namespace outbox_bug_reports_test {

namespace fs = std::filesystem;
using core::Json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

class BugReports : public testing_support::LibraryTest {
  protected:
    fs::path channel() const { return lib / ".orrerium/outbox/bugs"; }
    Json submit(Json what_happened, Json what_expected = nullptr, bool logs = false, Json raw = nullptr) {
        return Json{{"whatHappened", std::move(what_happened)},
                    {"whatExpected", std::move(what_expected)},
                    {"includeLogs", logs},
                    {"rawLog", std::move(raw)}};
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& f : outbox::list_channel(lib / ".orrerium", "bugs")) out.push_back(f.file);
        return out;
    }
};

TEST_F(BugReports, ASavedReportIsAReadableFileAndComesBackFirst) {
    EXPECT_EQ(ok("bug_report_submit", submit("  The app crashed on import.\n", "   ")), nullptr);
    auto saved = files();
    ASSERT_EQ(saved.size(), 1u);
    const std::string name = saved[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}-\d{6}-[0-9a-f]{8}\.json)"))) << name;
    EXPECT_EQ(slurp(saved[0]), fmt::format("{{\n  \"record\": \"orrerium.bug.v1\",\n  \"app_version\": \"{}\",\n"
                                           "  \"os\": \"linux\",\n  \"brains_versions\": {{}},\n  \"day\": \"{}\",\n"
                                           "  \"what_happened\": \"The app crashed on import.\",\n"
                                           "  \"what_expected\": null,\n  \"log_excerpt\": null\n}}",
                                           ORRERIUM_VERSION, core::today_ymd()));

    // A later report is listed first; an expectation keeps its spaces; a raw log without the
    // box ticked is not kept, and the box ticked without a log keeps nothing either.
    put(channel() / "00000000-000000-00000000.json", slurp(saved[0]));  // an older one by name
    EXPECT_EQ(ok("bug_report_submit", submit("Second", "  It should have kept going. ", false, "secret /home/x")), nullptr);
    EXPECT_EQ(ok("bug_report_submit", submit("Third", nullptr, true, nullptr)), nullptr);
    const auto list = ok("bug_reports_list");
    ASSERT_EQ(list.size(), 4u) << list.dump();
    std::vector<std::string> order;
    for (const auto& r : list) order.push_back(r["what_happened"]);
    // The file named oldest comes last.
    EXPECT_EQ(order.back(), "The app crashed on import.");
    EXPECT_EQ(list[3]["day"], core::today_ymd());
    for (const auto& r : list) {
        if (r["what_happened"] == "Second") {
            EXPECT_EQ(r["what_expected"], "  It should have kept going. ");
            EXPECT_TRUE(r["log_excerpt"].is_null());
        }
        if (r["what_happened"] == "Third") EXPECT_TRUE(r["log_excerpt"].is_null());
        std::vector<std::string> keys;
        for (const auto& [k, v] : r.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"record", "app_version", "os", "brains_versions", "day", "what_happened",
                                                  "what_expected", "log_excerpt"}));
    }
}

TEST_F(BugReports, BlankOrHostileInputIsRefusedWithNothingWritten) {
    EXPECT_EQ(refused("bug_report_submit", submit(" \n\t\u00a0 ")), "Say what happened first.");
    EXPECT_EQ(refused("bug_report_submit", submit(std::string(5001, 'x'))),
              "Keep it under 5000 characters \u2014 a short description is enough.");
    EXPECT_EQ(refused("bug_report_submit", submit("ok", std::string(5001, 'y'))),
              "Keep it under 5000 characters \u2014 a short description is enough.");
    // Five thousand characters of two bytes each are within the limit.
    std::string accented;
    for (int i = 0; i < 5000; ++i) accented += "\u00e9";
    EXPECT_EQ(ok("bug_report_submit", submit(accented)), nullptr);
    EXPECT_TRUE(refused("bug_report_submit", submit(7)).starts_with("invalid args `whatHappened`"));
    EXPECT_TRUE(refused("bug_report_submit", submit("x", 3)).starts_with("invalid args `whatExpected`"));
    EXPECT_TRUE(refused("bug_report_submit", Json{{"whatHappened", "x"}, {"whatExpected", nullptr}, {"includeLogs", "yes"},
                                                  {"rawLog", nullptr}})
                    .starts_with("invalid args `includeLogs`"));
    EXPECT_EQ(files().size(), 1u);

    // Without a library folder: the blank text is still refused first, then the folder.
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("bug_report_submit", submit("   ")), "Say what happened first.");
    EXPECT_EQ(refused("bug_report_submit", submit("Crash")), "Set a library folder in Settings first.");
    EXPECT_EQ(refused("bug_reports_list"), "Set a library folder in Settings first.");
    // A library folder that is not there is not made anew.
    s.library_root = (home.base() / "unplugged").string();
    c.state.replace_settings(s);
    EXPECT_FALSE(refused("bug_report_submit", submit("Crash")).empty());
    EXPECT_FALSE(fs::exists(home.base() / "unplugged"));
}

TEST_F(BugReports, FilesThatAreNotReportsArePassedOverAndTheCapKeepsTheNewest) {
    ok("bug_report_submit", submit("Real"));
    const std::string good = slurp(files()[0]);
    put(channel() / "notes.txt", "not a report");
    put(channel() / "20200101-000000-aaaaaaaa.json", good + "\n{}");                           // something after it
    put(channel() / "20200101-000000-bbbbbbbb.json", R"({"record":"a","record":"b"})");        // a key twice
    put(channel() / "20200101-000000-cccccccc.json",
        R"({"record":"r","app_version":"1","os":"linux","brains_versions":{"a":1},"day":"d","what_happened":"w"})");
    put(channel() / "20200101-000000-dddddddd.json",
        R"({"record":"r","app_version":"1","os":"linux","brains_versions":{},"day":"d","what_happened":"old","extra":[1]})");
    put(channel() / "20200101-000000-eeeeeeee.json", std::string(100000, '[') + std::string(100000, ']'));
    const auto list = ok("bug_reports_list");
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["what_happened"], "Real");
    EXPECT_EQ(list[1]["what_happened"], "old");  // missing optional keys read as null, unknown ones ignored
    EXPECT_TRUE(list[1]["log_excerpt"].is_null());

    // Past the cap the oldest report files go, never the new one.
    const auto big = channel() / "20100101-000000-00000000.json";
    put(big, "");
    fs::resize_file(big, outbox::kChannelCap);
    ok("bug_report_submit", submit("Newest"));
    EXPECT_FALSE(fs::exists(big));
    // Saved in the same second as "Real", the new report is told apart by its token only.
    std::vector<std::string> listed;
    for (const auto& r : ok("bug_reports_list")) listed.push_back(r["what_happened"]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Newest", "Real", "old"}));
}

TEST(BugReportExcerpt, KeepsTheLastLinesAndMasksTheLibraryEveryPathAndTheUser) {
    std::string raw;
    for (int i = 1; i <= 250; ++i) raw += fmt::format("line {}\r\n", i);
    const std::string kept = outbox::log_excerpt(raw, "/media/me/Photo Library", {});
    EXPECT_TRUE(kept.starts_with("line 51\nline 52\n")) << kept.substr(0, 30);
    EXPECT_TRUE(kept.ends_with("\nline 250"));
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 199);
    EXPECT_EQ(outbox::log_excerpt("", "/lib", {}), "");

    const struct {
        const char* raw;
        const char* masked;
    } cases[] = {
        {"imported /media/me/Photo Library/2024/05/a.jpg ok", "imported <library>/2024/05/a.jpg ok"},
        {"read \"/home/alice/Pictures/x.jpg\" failed", "read \"<path>\" failed"},
        {"path=/etc/passwd, file:///home/alice/y.png", "path=<path>, file:<path>"},
        {"config ~/.config/orrerium and ~alice/notes", "config <path> and <path>"},
        {"alice opened it; malice and alice2 stay; (alice)", "<user> opened it; malice and alice2 stay; (<user>)"},
        {"1 / 2 and ~ 3, and/or 4", "1 / 2 and ~ 3, and/or 4"},
        {"/MEDIA/ME/PHOTO LIBRARY/x", "<path> LIBRARY/x"},  // another letter case is a path like any other
    };
    for (const auto& c : cases)
        EXPECT_EQ(outbox::log_excerpt(c.raw, "/media/me/Photo Library", {"alice"}), c.masked) << c.raw;
    // A user called like one of the masks leaves the masks whole.
    EXPECT_EQ(outbox::log_excerpt("path /x and path", "", {"path"}), "<user> <path> and <user>");
}

TEST_F(BugReports, ATickedBoxWithALogStoresTheMaskedExcerpt) {
    const std::string raw = fmt::format("opened {}/2024/a.jpg\nwrote /tmp/qz-1\n", lib.string());
    ok("bug_report_submit", submit("With logs", nullptr, true, raw));
    ok("bug_report_submit", submit("Empty log", nullptr, true, ""));
    const auto list = ok("bug_reports_list");
    ASSERT_EQ(list.size(), 2u);
    for (const auto& r : list) {
        if (r["what_happened"] == "With logs") EXPECT_EQ(r["log_excerpt"], "opened <library>/2024/a.jpg\nwrote <path>");
        else EXPECT_EQ(r["log_excerpt"], "");
    }
}

}  // namespace outbox_bug_reports_test
