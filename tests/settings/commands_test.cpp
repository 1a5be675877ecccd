// The settings commands driven through the dispatcher with JSON exactly as the page
// sends it, against a data home in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include "support/fresh_catalog.h"
#include "support/scoped_env.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "catalog/catalog.h"
#include "library/folders.h"
#include "settings/change.h"
#include "settings/commands.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace settings_commands_test {

namespace fs = std::filesystem;
using core::Json;
using settings::Settings;

using testing_support::ScopedEnv;

struct Commands : ::testing::Test {
    testing_support::TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "home/.config").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "home/.local/share").string()};
    app::AppState state;
    command::MigrationNotice notice;
    command::NullHost host;
    command::CommandTable table;
    std::unique_ptr<app::Dispatcher> dispatcher;

    fs::path vaults() const { return dir / "home/Pictures/Orrerium"; }
    fs::path settings_file() const { return dir / "home/.local/share/Orrerium/settings.json"; }

    void SetUp() override {
        settings::install_library_services({});
        // The save makes the folders it chooses through the library's files, as the program does.
        settings::install_folder_maker(library::make_settings_folder);
        settings::register_commands(table);
        dispatcher = std::make_unique<app::Dispatcher>(table, command::CallContext{state, notice, host});
    }

    command::Answer call(const std::string& name, std::optional<Json> args = Json::object()) {
        std::promise<command::Answer> p;
        auto f = p.get_future();
        if (!dispatcher->dispatch(command::Invocation{name, std::move(args)}, [&](command::Answer a) { p.set_value(std::move(a)); }))
            return std::unexpected(command::not_found_message(name));
        return f.get();
    }
    static std::string refusal(const command::Answer& a) { return a ? std::string("<accepted>") : a.error(); }
    command::Answer set(const Settings& s) { return call("set_settings", Json{{"newSettings", settings::write_value(s)}}); }
    Settings in_vaults(const char* name) const {
        Settings s;
        s.library_root = (vaults() / name).string();
        return s;
    }
};

TEST_F(Commands, SetSettingsRefusesWhatCannotBeRead) {
    Json partial = settings::write_value(Settings{});
    partial.erase("steward_sharing");
    Json wrong = settings::write_value(Settings{});
    wrong["theme"] = nullptr;
    Json unknown_word = settings::write_value(Settings{});
    unknown_word["governor"]["when_away_mode"] = "turbo";
    const std::string prefix = "invalid args `newSettings` for command `set_settings`: ";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), prefix + "command set_settings missing required key newSettings"},
        {Json{{"newSettings", nullptr}}, prefix + "invalid type: null, expected struct Settings"},
        {Json{{"newSettings", Json::array()}}, prefix + "invalid type: sequence, expected struct Settings"},
        {Json{{"newSettings", {{"theme", "dark"}}}}, prefix + "the record is incomplete: it lacks `library_root`"},
        {Json{{"newSettings", partial}},
         prefix + "the record is incomplete: it lacks `steward_sharing`. Send every key of the settings, as "
                  "get_settings answers them."},
        {Json{{"newSettings", wrong}}, prefix + "invalid type: null, expected a string"},
        {Json{{"newSettings", unknown_word}},
         prefix + "unknown variant `turbo`, expected one of `lowpower`, `balanced`, `maximum`"},
    };
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(args.dump());
        auto a = call("set_settings", args);
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().starts_with(error)) << a.error();
    }
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(state.settings_copy(), Settings{});
}

TEST_F(Commands, LibraryFolderChangesAreGuarded) {
    // while a job runs the library folder cannot change, but everything else can
    Settings current = in_vaults("Main");
    ASSERT_TRUE(set(current));
    state.work_gate->store(true);
    Settings other = in_vaults("Second");
    auto refused = set(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "An import is running. Pause it, then change the library folder.");
    Settings trailing = current;
    trailing.library_root = *current.library_root + "/";  // another text is another folder
    EXPECT_EQ(refusal(set(trailing)), "An import is running. Pause it, then change the library folder.");
    Settings same = current;
    same.theme = "light";
    auto accepted = set(same);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ((*accepted)["theme"], "light");
    state.work_gate->store(false);

    // only inside the vault folders
    const std::string sentence = "Orrerium keeps every vault in " + vaults().string() +
                                 ", or in a Orrerium folder on a drive you choose. Pick a name and a drive, not a folder.";
    for (const std::string& outside : {(dir / "elsewhere").string(), vaults().string() + "/../../escape",
                                      std::string("relative/Orrerium")}) {
        Settings s;
        s.library_root = outside;
        EXPECT_EQ(refusal(set(s)), sentence) << outside;
    }
    // an unchanged folder outside them stays accepted
    Settings legacy;
    legacy.library_root = (dir / "legacy").string();
    state.replace_settings(legacy);
    ASSERT_TRUE(testing_support::fresh_catalog(dir / "legacy"));  // the library in force is there
    legacy.theme = "kept";
    EXPECT_TRUE(set(legacy));
    // blank is not judged against the vault folders; the change routine answers for it
    Settings blank;
    blank.library_root = "  ";
    auto b = set(blank);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().starts_with("cannot create library: ")) << b.error();
}

// The page says the library folder was chosen again (after it went missing and came back
// empty): a choice, so not while a job runs, and only as true or false.
TEST_F(Commands, ChoosingTheLibraryFolderAgainIsAChoiceOfIt) {
    Settings current = in_vaults("Main");
    ASSERT_TRUE(set(current));
    fs::remove_all(*current.library_root);
    fs::create_directories(*current.library_root);
    const auto chosen = [&](Json flag) {
        return call("set_settings", Json{{"newSettings", settings::write_value(current)}, {"libraryChosen", std::move(flag)}});
    };
    EXPECT_NE(refusal(set(current)).find(" is gone"), std::string::npos);
    EXPECT_NE(refusal(chosen(false)).find(" is gone"), std::string::npos);
    for (const Json& hostile : {Json("yes"), Json(1), Json::array(), Json::object()})
        EXPECT_TRUE(refusal(chosen(hostile)).starts_with("invalid args `libraryChosen` for command `set_settings`: "))
            << hostile.dump() << ": " << refusal(chosen(hostile));
    state.work_gate->store(true);
    EXPECT_EQ(refusal(chosen(true)), "An import is running. Pause it, then change the library folder.");
    state.work_gate->store(false);
    EXPECT_FALSE(fs::exists(fs::path(*current.library_root) / ".orrerium"));
    // What the launch said of it, which the page shows until the library is set up again.
    const std::string told = "The catalog of the library at " + *current.library_root + " is gone: (as the launch said)";
    notice.replace({"another sentence", told});
    auto again = chosen(true);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(fs::is_regular_file(fs::path(*current.library_root) / ".orrerium/catalog.db"));
    EXPECT_EQ(notice.copy(), std::vector<std::string>{"another sentence"});
}

// Folders the page names are held to the places a folder of the user's may be: neither the
// data home nor the folder that holds the vaults is a library, and no folder setting opens
// the disk.
TEST_F(Commands, HostileFoldersAreRefusedAndChangeNothing) {
    Settings current = in_vaults("Main");
    ASSERT_TRUE(set(current));
    const Json before = *call("get_settings");
    const fs::path data_home = settings_file().parent_path();
    const std::string outside_the_vaults = "Orrerium keeps every vault in " + vaults().string() +
                                           ", or in a Orrerium folder on a drive you choose. Pick a name and a drive, "
                                           "not a folder.";
    struct Case {
        std::function<void(Settings&)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {[&](Settings& s) { s.library_root = data_home.string(); }, outside_the_vaults},
        {[&](Settings& s) { s.library_root = vaults().string(); }, outside_the_vaults},
        {[&](Settings& s) { s.library_root = vaults().string() + "/"; }, outside_the_vaults},
        {[](Settings& s) { s.archive_dir = "/"; },
         "/ is the root of a drive. Choose a folder on the drive, not the drive itself."},
        {[](Settings& s) { s.staging_dir = "/etc/orrerium"; },
         "/etc/orrerium is inside the system folder /etc. Orrerium will not put the staging folder in a system "
         "folder."},
        {[](Settings& s) { s.memes_archive_dir = "Memes"; },
         "Memes is not a full path. The memes archive needs a full path, like /media/you/Memes Archive."},
    };
    for (const auto& c : cases) {
        Settings s = current;
        c.change(s);
        EXPECT_EQ(refusal(set(s)), c.refusal);
        EXPECT_EQ(*call("get_settings"), before);
    }
    std::ifstream in(settings_file());
    auto saved = settings::parse_settings(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(settings::write_value(*saved), before);
}

TEST_F(Commands, SetThenGetAnswerTheRecordAsApplied) {
    Settings s = in_vaults("Main");
    s.training_photos_opt_in = true;  // only its consent command may switch it on
    s.likeness_threshold = 120;
    Json args = {{"newSettings", settings::write_value(s)}};
    args["newSettings"]["not_a_setting"] = {1, 2};
    auto applied = call("set_settings", args);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ((*applied)["training_photos_opt_in"], false);
    EXPECT_EQ((*applied)["likeness_threshold"], 100);
    EXPECT_FALSE(applied->contains("not_a_setting"));
    EXPECT_EQ(applied->size(), 46u);
    auto got = call("get_settings");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), applied->dump());
    // the file holds the same record, in its pretty form
    std::ifstream in(settings_file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, settings::serialize_pretty(*settings::deserialize(*applied)));
    EXPECT_TRUE(fs::is_directory(vaults() / "Main/.orrerium/thumbs"));
}

TEST_F(Commands, ExclusionFoldersAreListedOnceEach) {
    const std::string lib = (dir / "Lib").string();
    struct Case {
        std::optional<std::string> library;
        std::optional<std::string> staging;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {}},
        {std::nullopt, "/stage", {"/stage"}},
        {lib, std::nullopt, {lib, lib + "/.orrerium/staging", lib + "/.orrerium/thumbs"}},
        {lib, lib, {lib, lib + "/.orrerium/thumbs"}},
        {lib, "   ", {lib, lib + "/.orrerium/staging", lib + "/.orrerium/thumbs"}},
        {lib, "  /stage", {lib, "  /stage", lib + "/.orrerium/thumbs"}},  // used as stored
        {lib, lib + "/", {lib, lib + "/", lib + "/.orrerium/thumbs"}},    // compared as text
    };
    for (const auto& c : cases) {
        Settings s;
        s.library_root = c.library;
        s.staging_dir = c.staging;
        state.replace_settings(s);
        auto a = call("defender_exclusion_paths");
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, Json(c.want)) << c.library.value_or("-") << " " << c.staging.value_or("-");
    }
}

TEST(ScannerSettings, OpensTheFirstConfigurationFoundOrSaysWhatToDo) {
    testing_support::TempDir dir;
    std::ofstream(dir / "clamd.conf") << "#";
    std::vector<std::string> opened;
    auto opener = [&](const std::string& target) -> Status {
        opened.push_back(target);
        return {};
    };
    EXPECT_TRUE(settings::open_scanner_settings({dir / "missing.conf", dir / "clamd.conf"}, opener));
    EXPECT_EQ(opened, std::vector<std::string>{(dir / "clamd.conf").string()});
    auto none = settings::open_scanner_settings({dir / "missing.conf"}, opener);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), settings::kScannerWouldNotOpen);
    auto broken = settings::open_scanner_settings({dir / "clamd.conf"}, [](const std::string&) -> Status {
        return fail("xdg-open: not found");
    });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), settings::kScannerWouldNotOpen);
}

}  // namespace
