// settings.json at launch and on save: first launch, the installer's answer, upgrades of
// older files, files that cannot be read, and the values published from the record.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/published_switches.h"
#include "support/temp_dir.h"
#include "platform/data_home.h"

namespace settings_store_test {

namespace fs = std::filesystem;
using settings::Settings;
using testing_support::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
}

void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every load publishes the switches of the file it read; the test puts back what it found.
struct Home {
    testing_support::KeptPublishedSwitches switches;
    TempDir dir;
    settings::Places places;
    Home() {
        places.settings_file = dir / "data/settings.json";
        places.install_options_files = {dir / "program/install-options.json", dir / "etc/install-options.json"};
        fs::create_directories(dir / "data");
    }
    const fs::path& file() const { return *places.settings_file; }
    std::vector<fs::path> aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().starts_with("settings.json.corrupt-")) out.push_back(e.path());
        return out;
    }
};

TEST(SettingsLoad, FirstLaunchWithoutInstallerAnswerSavesTheDefaults) {
    Home h;
    auto loaded = settings::load_settings(h.places);
    Settings want;
    want.meme_auto_route = false;
    want.governor_default_applied = "0.7.0";
    EXPECT_EQ(loaded.settings, want);
    EXPECT_TRUE(loaded.notices.empty());
    EXPECT_EQ(slurp(h.file()), settings::serialize_pretty(want));
    EXPECT_FALSE(fs::exists(h.file().string() + ".tmp"));
}

TEST(SettingsLoad, InstallerAnswerFromTheProgramFolderThenEtc) {
    struct Case {
        const char* program;  // nullptr: no file there
        const char* etc;
        std::optional<std::string> answer;
    };
    const std::vector<Case> cases = {
        {R"({"ai_features": "no"})", nullptr, "no"},
        {nullptr, R"({"ai_features": "yes", "other": 1})", "yes"},
        {R"({"ai_features": "no"})", R"({"ai_features": "yes"})", "no"},  // the program's folder first
        {R"({"ai_features": "YES"})", nullptr, std::nullopt},
        {R"({"ai_features": true})", nullptr, std::nullopt},
        {"not json", R"({"ai_features": "yes"})", std::nullopt},  // an unusable file is no answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program ? c.program : "-") + " / " + (c.etc ? c.etc : "-"));
        Home h;
        if (c.program) spit(h.places.install_options_files[0], c.program);
        if (c.etc) spit(h.places.install_options_files[1], c.etc);
        const Settings s = settings::load_settings(h.places).settings;
        EXPECT_EQ(s.ai_features_answer, c.answer);
        if (c.answer == "no") {
            EXPECT_EQ(s.steward_sharing, false);
            EXPECT_FALSE(s.ai_enabled || s.ocr_on_import || s.auto_describe_full_copies || s.meme_auto_route ||
                         s.training_photos_opt_in);
        } else if (c.answer == "yes") {
            EXPECT_TRUE(s.ai_enabled && s.meme_auto_route);
        } else {
            EXPECT_FALSE(s.meme_auto_route);
        }
        auto saved = settings::parse_settings(slurp(h.file()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, s);
    }
}

TEST(SettingsLoad, OlderFileIsUpgradedOnceAndSaved) {
    Home h;
    spit(h.file(), R"({"theme": "light", "likeness_threshold": 90, "governor": {"enabled": false}})");
    const Settings first = settings::load_settings(h.places).settings;
    EXPECT_EQ(first.ai_features_answer, "carried");
    EXPECT_TRUE(first.governor.enabled);
    EXPECT_EQ(first.governor_default_applied, "0.7.0");
    EXPECT_EQ(first.likeness_threshold, 95);
    EXPECT_EQ(first.theme, "light");
    const std::string saved = slurp(h.file());
    EXPECT_EQ(saved, settings::serialize_pretty(first));

    const Settings second = settings::load_settings(h.places).settings;
    EXPECT_EQ(second, first);
    EXPECT_EQ(slurp(h.file()), saved);
}

TEST(SettingsLoad, CurrentFileIsNotRewrittenAndKeepsItsAnswer) {
    Home h;
    // a null answer stays unanswered; the clamp alone does not save
    const std::string text =
        R"({"ai_features_answer": null, "governor_default_applied": "0.7.0", "likeness_threshold": 90})";
    spit(h.file(), text);
    const Settings s = settings::load_settings(h.places).settings;
    EXPECT_FALSE(s.ai_features_answer);
    EXPECT_EQ(s.likeness_threshold, 95);
    EXPECT_EQ(slurp(h.file()), text);
}

TEST(SettingsLoad, FileThatCannotBeReadIsKeptAsideAndReported) {
    for (const std::string& text : {std::string(R"({"theme": "x"} x)"), std::string(),
                                   std::string("\xEF\xBB\xBF{}"), std::string("{\"theme\": \"\xff\"}"),
                                   std::string(R"({"theme": "a", "theme": "b"})")}) {
        SCOPED_TRACE(text);
        Home h;
        spit(h.file(), text);
        spit(h.places.install_options_files[0], R"({"ai_features": "yes"})");  // not consulted
        auto loaded = settings::load_settings(h.places);
        EXPECT_FALSE(loaded.settings.meme_auto_route);
        EXPECT_FALSE(loaded.settings.ai_enabled);
        EXPECT_FALSE(loaded.settings.ai_features_answer);
        auto aside = h.aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(slurp(aside[0]), text);  // the user's bytes, untouched
        ASSERT_EQ(loaded.notices.size(), 1u);
        EXPECT_NE(loaded.notices[0].find("Orrerium could not read its settings ("), std::string::npos);
        EXPECT_NE(loaded.notices[0].find(aside[0].filename().string()), std::string::npos) << loaded.notices[0];
        // the defaults now stand in settings.json, so the next launch starts normally
        auto saved = settings::parse_settings(slurp(h.file()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, loaded.settings);
        EXPECT_TRUE(settings::load_settings(h.places).notices.empty());
    }
}

// A folder where settings.json should be is named as such, kept aside with what it holds,
// and the program starts on defaults with a file of its own there.
TEST(SettingsLoad, FolderWhereTheFileShouldBeIsNamedAndKeptAside) {
    Home h;
    fs::create_directories(h.file());
    spit(h.file() / "inside.txt", "keep me");
    auto loaded = settings::load_settings(h.places);
    ASSERT_EQ(loaded.notices.size(), 1u);
    EXPECT_NE(loaded.notices[0].find("settings.json is a folder, not a file"), std::string::npos) << loaded.notices[0];
    EXPECT_EQ(loaded.notices[0].find("EOF"), std::string::npos) << loaded.notices[0];
    auto aside = h.aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0] / "inside.txt"), "keep me");
    EXPECT_TRUE(fs::is_regular_file(h.file()));
    EXPECT_TRUE(settings::load_settings(h.places).notices.empty());
}

TEST(SettingsLoad, SecondBrokenFileOnTheSameSecondGetsItsOwnName) {
    Home h;
    spit(h.file(), "{");
    (void)settings::load_settings(h.places);
    spit(h.file(), "[");
    (void)settings::load_settings(h.places);
    auto aside = h.aside();
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_NE(slurp(aside[0]), slurp(aside[1]));
}

TEST(SettingsLoad, UnknownDataHomeReadsAndWritesNothing) {
    platform::Environment env;  // no HOME: the data home would be a relative folder
    env.program_dir = "/nonexistent-program-folder";
    const auto places = settings::Places::for_environment(env);
    EXPECT_FALSE(places.settings_file);
    auto loaded = settings::load_settings(places);
    ASSERT_EQ(loaded.notices.size(), 1u);
    EXPECT_NE(loaded.notices[0].find("could not find its data folder"), std::string::npos);
    auto saved = settings::save_settings(places, loaded.settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Orrerium could not find its data folder (HOME is not set to a full path), so it cannot save settings.");
}

TEST(SettingsSave, FailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
    Home h;
    Settings s;
    s.theme = "one";
    ASSERT_TRUE(settings::save_settings(h.places, s));
    const std::string before = slurp(h.file());
    // A file-size limit below the settings' size makes the write fail part-way.
    s.theme = "two";
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{16, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = settings::save_settings(h.places, s);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Orrerium could not save its settings to "), std::string::npos);
    EXPECT_EQ(slurp(h.file()), before);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(h.file().parent_path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{h.file()});
    ASSERT_TRUE(settings::save_settings(h.places, s));
    EXPECT_EQ(settings::parse_settings(slurp(h.file()))->theme, "two");
}

TEST(SettingsPublished, LoadPublishesModeSwitchesAndProtectedCopyRoots) {
    Home h;
    std::optional<settings::PerfMode> published;
    settings::install_governor_publisher([&](settings::PerfMode m, const settings::Governor&) { published = m; });
    spit(h.file(), R"({"perf_mode": "lowpower", "ocr_on_import": true, "auto_describe_full_copies": true,
                       "analytics_enabled": null, "governor_default_applied": "0.7.0", "ai_features_answer": "no",
                       "originals_vault_dir": "  )" + (h.dir / "Archive").string() + R"(  "})");
    (void)settings::load_settings(h.places);
    settings::install_governor_publisher(nullptr);
    EXPECT_EQ(published, settings::PerfMode::LowPower);
    EXPECT_FALSE(settings::OCR_ON_IMPORT_ACTIVE.load());  // not in low-power mode
    EXPECT_TRUE(settings::AUTO_DESCRIBE_ACTIVE.load());
    EXPECT_FALSE(settings::ANALYTICS_ACTIVE.load());  // not answered counts as no: off until turned on
    EXPECT_EQ(settings::protected_copy_roots(),
              std::vector<std::string>{core::normalize_path(h.dir / "Archive/orrerium/pictures/originals")});

    Settings blank;
    blank.originals_vault_dir = "   ";
    EXPECT_TRUE(settings::managed_roots_from_settings(blank).empty());
    settings::refresh_managed_roots(Settings{});
    EXPECT_TRUE(settings::protected_copy_roots().empty());
}

struct RecordingHost final : command::Host {
    std::vector<fs::path> scope;
    void emit(std::string_view, const core::Json&) override {}
    void set_asset_scope(std::vector<fs::path> folders) override { scope = std::move(folders); }
};

// The page's file scope is the folders of the record in force, and only those: a change
// and a change back leave no folder of the first behind; a folder in a place no folder may
// be never enters it.
TEST(SettingsPublished, AssetScopeFollowsEveryRecordShrinkingAsWellAsGrowing) {
    TempDir dir;
    const fs::path data_home = dir / "data";
    Settings s;
    s.library_root = (dir / "Lib").string();
    s.archive_dir = (dir / "Elsewhere/Archive").string();  // added as set, existing or not
    fs::create_directories(dir / "Lib/Memes");
    fs::create_directories(dir / "Lib/Videos");
    EXPECT_EQ(settings::asset_folders(s, data_home),
              (std::vector<fs::path>{dir / "Lib", dir / "Elsewhere/Archive", dir / "Lib/Memes", dir / "Lib/Videos"}));
    RecordingHost host;
    settings::refresh_asset_scope(host, s, data_home);
    Settings next;
    next.library_root = (dir / "Other").string();
    next.archive_dir = "relative/folder";  // never a folder relative to wherever the program runs
    settings::refresh_asset_scope(host, next, data_home);
    EXPECT_EQ(host.scope, std::vector<fs::path>{dir / "Other"});
    settings::refresh_asset_scope(host, s, data_home);
    EXPECT_EQ(host.scope.size(), 4u);
    EXPECT_EQ(std::find(host.scope.begin(), host.scope.end(), dir / "Other"), host.scope.end());

    for (const std::string& hostile : {std::string("/"), std::string("/etc"), data_home.string(),
                                       (data_home / "sub").string(), dir.path().string()}) {
        Settings bad = s;
        bad.archive_dir = hostile;
        settings::refresh_asset_scope(host, bad, data_home);
        EXPECT_EQ(std::find(host.scope.begin(), host.scope.end(), fs::path(hostile)), host.scope.end()) << hostile;
        EXPECT_NE(std::find(host.scope.begin(), host.scope.end(), dir / "Lib"), host.scope.end()) << hostile;
    }
}

// A folder let in for the rest of the run (a scanned folder, a sorting folder outside the
// library) belongs to the library it was let in for: the next library's page never shows
// from it, and it is back when that library is chosen again.
TEST(SettingsPublished, AFolderLetInStaysWithTheLibraryItWasLetInFor) {
    TempDir dir;
    const fs::path data_home = dir / "data";
    Settings first;
    first.library_root = (dir / "First").string();
    Settings second;
    second.library_root = (dir / "Second").string();
    const fs::path scanned = dir / "Scanned";
    fs::create_directories(scanned);
    const auto has = [](const RecordingHost& h, const fs::path& folder) {
        return std::find(h.scope.begin(), h.scope.end(), folder) != h.scope.end();
    };

    RecordingHost host;
    ASSERT_TRUE(settings::allow_folder_in_scope(host, first, data_home, scanned));
    EXPECT_TRUE(has(host, scanned));
    settings::refresh_asset_scope(host, second, data_home);
    EXPECT_EQ(host.scope, std::vector<fs::path>{dir / "Second"});
    // The same library written another way is the same library.
    Settings first_again;
    first_again.library_root = (dir / "First/").string();
    settings::refresh_asset_scope(host, first_again, data_home);
    EXPECT_TRUE(has(host, scanned));

    // Letting in a folder for the second library leaves the first library's out of it.
    const fs::path other = dir / "Other";
    fs::create_directories(other);
    ASSERT_TRUE(settings::allow_folder_in_scope(host, second, data_home, other));
    EXPECT_EQ(host.scope, (std::vector<fs::path>{dir / "Second", other}));
}

}  // namespace
