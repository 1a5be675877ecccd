// The settings change routine: what it makes consistent, what it creates, what it
// refuses, and what stays in force when it fails.
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "platform/durable.h"
#include "app/app_state.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "command/call_context.h"
#include "duplicates/groups.h"
#include "library/folders.h"
#include "settings/change.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "steward/photo_channel.h"
#include "support/library_consistency.h"
#include "support/published_switches.h"
#include "support/temp_dir.h"

namespace settings_change_test {

namespace fs = std::filesystem;
using settings::ChangeOptions;
using settings::Settings;
using testing_support::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    return b.str();
}

struct RecordingHost final : command::Host {
    std::mutex mutex;
    std::vector<fs::path> scope;
    std::chrono::milliseconds slow{0};  // widens the moment between the save and the swap
    void emit(std::string_view, const core::Json&) override {}
    std::function<void()> on_scope;
    void set_asset_scope(std::vector<fs::path> folders) override {
        std::this_thread::sleep_for(slow);
        if (on_scope) on_scope();
        std::lock_guard lock(mutex);
        scope = std::move(folders);
    }
};

struct Change : ::testing::Test {
    testing_support::KeptPublishedSwitches switches;  // each change publishes the switches it applies
    TempDir dir;
    settings::Places places;
    app::AppState state;
    RecordingHost host;
    std::vector<std::string> calls;  // what the library services were asked, in order

    void SetUp() override {
        places.settings_file = dir / "data/settings.json";
        fs::create_directories(dir / "data");
        settings::install_library_services({});
        settings::install_folder_maker(library::make_settings_folder);
    }
    void TearDown() override { settings::install_library_services({}); }

    Result<Settings> apply(Settings s, ChangeOptions o = {}) {
        return settings::apply_settings_change(host, state, std::move(s), o, places);
    }
    // The record in force, its library set up as choosing its folder does (a library in force
    // has a catalog; one without is gone).
    void in_force(const Settings& s) {
        state.replace_settings(s);
        if (s.library_root) ASSERT_TRUE(testing_support::fresh_catalog(fs::path(*s.library_root)));
    }
    Settings with_library() const {
        Settings s;
        s.library_root = (dir / "Lib").string();
        return s;
    }
    void install_recording_services(std::optional<std::string> layout_refusal = std::nullopt) {
        settings::LibraryServices svc;
        svc.layout_setting_refusal = [this, layout_refusal](catalog::Connection& catalog, const fs::path&,
                                                            const std::string& from,
                                                            const std::string& to) -> Result<std::optional<std::string>> {
            // the layout module is handed an open, current catalog
            auto version = catalog.query_int("SELECT COUNT(*) FROM photos");
            calls.push_back("layout " + from + " -> " + to + (version ? "" : " (no catalog)"));
            return layout_refusal;
        };
        svc.record_opt_out_changed = [this](const fs::path& dot, const std::string&, bool enabled) {
            calls.push_back(fmt::format("opt_out_changed {} {} active={}", dot.filename().string(), enabled,
                                        settings::ANALYTICS_ACTIVE.load()));
        };
        svc.reset_lookalike_index = [this](command::State&) { calls.push_back("reset index"); };
        settings::install_library_services(std::move(svc));
    }
};

TEST_F(Change, MakesTheRecordConsistent) {
    struct Case {
        const char* name;
        std::function<void(Settings& live, Settings& proposed, ChangeOptions& o)> given;
        std::function<void(const Settings& applied)> check;
    };
    const std::vector<Case> cases = {
        {"no policy, videos on", [](Settings&, Settings& p, ChangeOptions&) { p.include_videos = true; },
         [](const Settings& a) { EXPECT_EQ(a.video_import_policy, "move_videos_to_folder"); }},
        {"no policy, videos off", [](Settings&, Settings&, ChangeOptions&) {},
         [](const Settings& a) { EXPECT_EQ(a.video_import_policy, "ignore_videos"); }},
        {"policy wins over the switch",
         [](Settings&, Settings& p, ChangeOptions&) {
             p.include_videos = true;
             p.video_import_policy = "ignore_videos";
         },
         [](const Settings& a) { EXPECT_FALSE(a.include_videos); }},
        {"likeness clamped", [](Settings&, Settings& p, ChangeOptions&) { p.likeness_threshold = 101; },
         [](const Settings& a) { EXPECT_EQ(a.likeness_threshold, 100); }},
        {"answer cannot be cleared",
         [](Settings& l, Settings& p, ChangeOptions&) {
             l.ai_features_answer = "no";
             p.ai_enabled = true;  // switches are left as proposed
         },
         [](const Settings& a) {
             EXPECT_EQ(a.ai_features_answer, "no");
             EXPECT_TRUE(a.ai_enabled);
         }},
        {"answer cannot be invented", [](Settings&, Settings& p, ChangeOptions&) { p.ai_features_answer = "carried"; },
         [](const Settings& a) { EXPECT_FALSE(a.ai_features_answer); }},
        {"a new yes sets the switches",
         [](Settings& l, Settings& p, ChangeOptions&) {
             l.ai_features_answer = "no";
             p.ai_features_answer = "yes";
             p.meme_auto_route = false;
         },
         [](const Settings& a) {
             EXPECT_TRUE(a.ai_enabled);
             EXPECT_TRUE(a.meme_auto_route);
         }},
        {"a new no clears them",
         [](Settings&, Settings& p, ChangeOptions&) {
             p.ai_features_answer = "no";
             p.ai_enabled = p.ocr_on_import = p.training_photos_opt_in = true;
             p.steward_sharing = true;
         },
         [](const Settings& a) {
             EXPECT_FALSE(a.ai_enabled || a.ocr_on_import || a.training_photos_opt_in);
             EXPECT_EQ(a.steward_sharing, false);
         }},
        {"training photos cannot be switched on here",
         [](Settings&, Settings& p, ChangeOptions&) { p.training_photos_opt_in = true; },
         [](const Settings& a) { EXPECT_FALSE(a.training_photos_opt_in); }},
        {"training photos switched on by their consent",
         [](Settings&, Settings& p, ChangeOptions& o) {
             p.training_photos_opt_in = true;
             o.may_switch_training_photos_on = true;
         },
         [](const Settings& a) { EXPECT_TRUE(a.training_photos_opt_in); }},
        {"training photos stay on",
         [](Settings& l, Settings& p, ChangeOptions&) { l.training_photos_opt_in = p.training_photos_opt_in = true; },
         [](const Settings& a) { EXPECT_TRUE(a.training_photos_opt_in); }},
        {"always the processor",
         [](Settings&, Settings& p, ChangeOptions&) { p.processing_device = settings::ProcessingDevice::Gpu; },
         [](const Settings& a) { EXPECT_EQ(a.processing_device, settings::ProcessingDevice::Cpu); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings live, proposed;
        ChangeOptions o;
        c.given(live, proposed, o);
        state.replace_settings(live);
        auto applied = apply(proposed, o);
        ASSERT_TRUE(applied) << applied.error();
        c.check(*applied);
        EXPECT_EQ(state.settings_copy(), *applied);
        EXPECT_EQ(*settings::parse_settings(slurp(*places.settings_file)), *applied);
    }
}

TEST_F(Change, WithoutALibraryNothingIsCreated) {
    Settings s;
    s.memes_dir = (dir / "Memes").string();
    auto applied = apply(s);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(fs::exists(dir / "Memes"));
    EXPECT_EQ(state.settings_copy(), *applied);
}

TEST_F(Change, CreatesTheLibraryFoldersItsSwitchesAskFor) {
    Settings s = with_library();
    s.meme_auto_route = false;
    s.memes_dir = (dir / "MyMemes").string();
    s.archive_dir = "  " + (dir / "Archive").string() + "  ";  // trimmed
    ASSERT_TRUE(apply(s));
    for (const char* p : {"Lib", "Lib/.orrerium/staging", "Archive", "Lib/.orrerium/thumbs", "Lib/.orrerium/review",
                          "Lib/Videos/.orrerium/thumbs"})
        EXPECT_TRUE(fs::is_directory(dir / p)) << p;
    EXPECT_FALSE(fs::exists(dir / "MyMemes"));    // memes routing is off
    EXPECT_FALSE(fs::exists(dir / "Lib/RAW Vault"));  // RAW vault is off
    EXPECT_FALSE(fs::exists(dir / "Lib/Memes Archive"));  // never created here

    s.meme_auto_route = true;
    s.raw_vault_enabled = true;
    ASSERT_TRUE(apply(s));
    EXPECT_TRUE(fs::is_directory(dir / "MyMemes"));
    EXPECT_TRUE(fs::is_directory(dir / "Lib/RAW Vault/.orrerium/thumbs"));
    // the library and its existing folders are in the asset scope
    EXPECT_NE(std::find(host.scope.begin(), host.scope.end(), dir / "Lib"), host.scope.end());
}

// A folder the settings name outside the library, whose drive was unplugged (the folder gone, the
// drive's mount point left empty on the system disk), is not made again by a save that keeps its
// setting, nor by the vault being opened again with it: the filing's refusal of a missing folder
// still finds it gone, and nothing lands under the empty mount point. Naming another folder makes
// that one, as choosing a folder does.
TEST_F(Change, AFolderWhoseDriveIsAwayIsMadeOnlyWhenChosen) {
    const fs::path lib = dir / "Lib";
    const fs::path drive = dir / "media/usb";
    struct Case {
        const char* name;
        std::function<void(Settings&, const fs::path&)> set;
        fs::path below;  // the folder made below the one chosen
    };
    const std::vector<Case> cases = {
        {"video folder", [](Settings& s, const fs::path& f) { s.video_folder_dir = f.string(); }, ".orrerium/thumbs"},
        {"duplicates archive", [](Settings& s, const fs::path& f) { s.archive_dir = f.string(); }, ""},
        {"staging folder", [](Settings& s, const fs::path& f) { s.staging_dir = f.string(); }, ""},
        {"RAW vault",
         [](Settings& s, const fs::path& f) {
             s.raw_vault_enabled = true;
             s.raw_vault_dir = f.string();
         },
         ".orrerium/thumbs"},
        {"memes folder",
         [](Settings& s, const fs::path& f) {
             s.meme_auto_route = true;
             s.memes_dir = f.string();
         },
         ""},
        {"protected copy", [](Settings& s, const fs::path& f) { s.originals_vault_dir = f.string(); },
         "orrerium/pictures/originals"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = with_library();
        c.set(s, drive / "Chosen");
        ASSERT_TRUE(apply(s));
        ASSERT_TRUE(fs::is_directory(drive / "Chosen" / c.below));

        // The drive is unplugged: its mount point stays, empty.
        fs::remove_all(drive);
        fs::create_directories(drive);
        s.theme = s.theme == "light" ? "dark" : "light";
        auto kept = apply(s);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_TRUE(fs::is_empty(drive));
        const fs::path filed_into = c.below.empty() ? drive / "Chosen/2024" : drive / "Chosen" / c.below;
        EXPECT_FALSE(library::make_filing_folder(lib, state.settings_copy(), filed_into));
        EXPECT_TRUE(fs::is_empty(drive));

        // A vault opened again brings the folders it remembers: none is chosen now.
        Settings remembered = s;
        c.set(remembered, drive / "Remembered");
        ChangeOptions opening;
        opening.tolerate_unreachable_protected_copy = true;
        opening.folders_remembered = true;
        auto opened = apply(remembered, opening);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE(fs::is_empty(drive));

        // Another folder named on the page is made.
        c.set(s, drive / "Another");
        auto another = apply(s);
        ASSERT_TRUE(another) << another.error();
        EXPECT_TRUE(fs::is_directory(drive / "Another" / c.below));
        fs::remove_all(drive);
        EXPECT_TRUE(testing_support::library_is_consistent(lib, state.settings_copy()));
    }
}

// The library's own folders are made again by any save, as the filing makes them: walked from the
// library folder, never through a link put at one of their names.
TEST_F(Change, TheLibrarysOwnFoldersAreMadeAgainWithinIt) {
    const fs::path lib = dir / "Lib";
    Settings s = with_library();
    ASSERT_TRUE(apply(s));
    fs::remove_all(lib / "Duplicates Archive");
    fs::remove_all(lib / "Videos");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", lib / "Videos");
    s.theme = "light";
    auto saved = apply(s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(lib / "Duplicates Archive")));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    fs::remove(lib / "Videos");
    EXPECT_TRUE(testing_support::library_is_consistent(lib, state.settings_copy()));
}

TEST_F(Change, FolderRefusalsLeaveEverythingAsItWas) {
    Settings before = with_library();
    ASSERT_TRUE(apply(before));
    const std::string file_before = slurp(*places.settings_file);
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        std::string error;
    };
    std::ofstream(dir / "a-file") << "x";
    const std::vector<Case> cases = {
        {"relative video folder", [](Settings& s) { s.video_folder_dir = "Videos"; },
         "Videos is not a full path. The video folder needs a full path, like /media/you/Videos."},
        {"video folder at the root", [](Settings& s) { s.video_folder_dir = "/"; },
         "/ is the root of a drive. Choose a folder on the drive, not the drive itself."},
        {"relative staging folder", [](Settings& s) { s.staging_dir = "stage"; },
         "stage is not a full path. The staging folder needs a full path, like /media/you/Staging."},
        {"relative duplicates archive", [](Settings& s) { s.archive_dir = " Archive "; },
         "Archive is not a full path. The duplicates archive needs a full path, like /media/you/Duplicates."},
        {"archive at the root", [](Settings& s) { s.archive_dir = "/"; },
         "/ is the root of a drive. Choose a folder on the drive, not the drive itself."},
        {"library at the root", [](Settings& s) { s.library_root = "/"; },
         "/ is the root of a drive. Choose a folder on the drive, not the drive itself."},
        {"archive in a system folder", [](Settings& s) { s.archive_dir = "/etc"; },
         "/etc is inside the system folder /etc. Orrerium will not put the duplicates archive in a system folder."},
        {"memes deep in a system folder", [](Settings& s) { s.memes_dir = "/usr/share/x"; },
         "/usr/share/x is inside the system folder /usr. Orrerium will not put the memes folder in a system folder."},
        {"RAW vault in the data home", [this](Settings& s) { s.raw_vault_dir = (dir / "data/raw").string(); },
         (dir / "data/raw").string() + " is inside Orrerium's own data folder, where Orrerium keeps its settings. "
                                       "Choose a folder of your own for the RAW vault."},
        {"archive holding the data home", [this](Settings& s) { s.archive_dir = dir.path().string(); },
         dir.path().string() + " contains Orrerium's own data folder (" + (dir / "data").string() +
             "), where Orrerium keeps its settings. Choose a folder that does not hold it for the duplicates archive."},
        {"unsure folder relative", [](Settings& s) { s.unsure_dir = "../Unsure"; },
         "../Unsure is not a full path. The Unsure folder needs a full path, like /media/you/Unsure."},
        {"archive under a file", [this](Settings& s) { s.archive_dir = (dir / "a-file/Archive").string(); },
         "cannot create archive: "},
        {"relative protected copy", [](Settings& s) { s.originals_vault_dir = "Archive"; },
         "Archive/orrerium/pictures/originals is not a full path. The protected copy folder needs a full path, like "
         "/media/you/Archive."},
        {"unreachable protected copy, changed", [this](Settings& s) { s.originals_vault_dir = (dir / "a-file").string(); },
         "cannot create the protected copy at " + (dir / "a-file/orrerium/pictures/originals").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = before;
        s.theme = "changed";
        c.change(s);
        auto r = apply(s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(state.settings_copy().theme, "dark");
        EXPECT_EQ(slurp(*places.settings_file), file_before);
    }
    // Nothing was made in a refused place.
    EXPECT_FALSE(fs::exists(dir / "data/raw"));
}

// The page's file scope follows each change: a folder given up is no longer shown from,
// even after the change is put back the other way.
TEST_F(Change, FileScopeShrinksAsWellAsGrows) {
    Settings s = with_library();
    ASSERT_TRUE(apply(s));
    const auto has = [&](const fs::path& folder) {
        return std::find(host.scope.begin(), host.scope.end(), folder) != host.scope.end();
    };
    EXPECT_TRUE(has(dir / "Lib"));
    s.archive_dir = (dir / "Shared").string();
    ASSERT_TRUE(apply(s));
    EXPECT_TRUE(has(dir / "Shared"));
    s.archive_dir.reset();
    ASSERT_TRUE(apply(s));
    EXPECT_FALSE(has(dir / "Shared"));
    EXPECT_TRUE(has(dir / "Lib"));

    // A hostile value is refused and opens nothing, not even for a moment.
    s.archive_dir = "/";
    ASSERT_FALSE(apply(s));
    EXPECT_FALSE(has(fs::path("/")));
    s.library_root = (dir / "Next").string();
    s.archive_dir.reset();
    ASSERT_TRUE(apply(s));
    ASSERT_FALSE(host.scope.empty());
    EXPECT_EQ(host.scope.front(), dir / "Next");
    for (const auto& folder : host.scope) EXPECT_TRUE(core::path_within(core::normalize_path(folder), core::normalize_path(dir / "Next"))) << folder;
}

TEST_F(Change, UnreachableProtectedCopyIsToleratedWhenUnchangedOrAsked) {
    std::ofstream(dir / "a-file") << "x";
    Settings live = with_library();
    live.originals_vault_dir = (dir / "a-file").string();
    in_force(live);
    Settings s = live;
    s.theme = "unchanged drive";
    ASSERT_TRUE(apply(s));

    in_force(with_library());
    ASSERT_FALSE(apply(live));
    auto opening_a_vault = apply(live, ChangeOptions{false, true});
    ASSERT_TRUE(opening_a_vault) << opening_a_vault.error();
}

TEST_F(Change, LayoutChangeIsRefusedWhilePhotosAreFiledTheOldWay) {
    const std::string refusal =
        "3 photos still filed as yyyy_mm_mmm. Changing the folder structure means moving every one of them, which is "
        "a migration rather than a setting — run Reorganise library (it can be paused and resumed), and this setting "
        "will accept yyyy_mm once the files have actually moved.";
    install_recording_services(refusal);
    in_force(with_library());
    ASSERT_TRUE(settings::save_settings(places, with_library()));
    const std::string file_before = slurp(*places.settings_file);
    Settings s = with_library();
    s.library_layout = "yyyy_mm";
    auto r = apply(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
    EXPECT_EQ(slurp(*places.settings_file), file_before);
    EXPECT_FALSE(state.settings_copy().library_layout);
    EXPECT_EQ(calls, std::vector<std::string>{"layout yyyy_mm_mmm -> yyyy_mm"});

    // Without the layout module: a library holding photos keeps its layout, as nothing can
    // tell how they are filed; the same layout written differently is no change.
    settings::install_library_services({});
    {
        auto catalog = testing_support::fresh_catalog(dir / "Lib");
        ASSERT_TRUE(catalog);
        ASSERT_TRUE(catalog->exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('h1', 1, '2024-05-01 10:00:00', 2024, 5, '2024/05/a.jpg', 'a.jpg')"))
            << catalog->last_error();
    }
    auto unchecked = apply(s);
    ASSERT_FALSE(unchecked);
    EXPECT_NE(unchecked.error().find("cannot change the folder structure"), std::string::npos);
    s.library_layout = " yyyy_mm_mmm ";
    EXPECT_TRUE(apply(s));
}

// Without the layout module a layout change strands no photo when the library holds none
// (a new vault), or when the library itself changes and brings its own remembered layout.
TEST_F(Change, LayoutOfAnEmptyOrAnotherLibraryIsNotRefusedWithoutTheLayoutModule) {
    Settings live = with_library();
    live.library_layout = "yyyy_mm";
    in_force(live);
    Settings s = with_library();  // the default layout on an empty library
    auto empty = apply(s);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_FALSE(state.settings_copy().library_layout);

    {
        auto catalog = testing_support::fresh_catalog(dir / "Other");
        ASSERT_TRUE(catalog);
        ASSERT_TRUE(catalog->exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES ('h1', 1, '2024-05-01 10:00:00', 2024, 5, '2024/05/a.jpg', 'a.jpg')"))
            << catalog->last_error();
    }
    Settings other = s;
    other.library_root = (dir / "Other").string();
    other.library_layout = "yyyy_mm";
    auto switched = apply(other);
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(state.settings_copy().library_layout, "yyyy_mm");
}

TEST_F(Change, CatalogThatCannotOpenStopsTheChange) {
    fs::create_directories(dir / "Lib/.orrerium/catalog.db");  // a folder where the file must be
    Settings s = with_library();
    auto r = apply(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("catalog init failed: ")) << r.error();
    EXPECT_FALSE(fs::exists(*places.settings_file));
    EXPECT_EQ(state.settings_copy(), Settings{});
}

// A library whose folder went away (a drive not connected) is not set up again by saving an
// unrelated setting: the save is refused with the sentence every command gives, and nothing
// is made where the library was.
TEST_F(Change, SavingWithTheLibraryGoneMakesNoNewLibraryThere) {
    Settings s = with_library();
    ASSERT_TRUE(apply(s));
    const Settings in_force = state.settings_copy();
    const std::string file_before = slurp(*places.settings_file);
    fs::remove_all(dir / "Lib");

    s.meme_auto_route = !s.meme_auto_route;
    auto r = apply(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("The catalog of the library at " + (dir / "Lib").string() + " is gone"), std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find("Orrerium has not made a new, empty catalog in its place."), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir / "Lib"));
    EXPECT_EQ(state.settings_copy(), in_force);
    EXPECT_EQ(slurp(*places.settings_file), file_before);

    // Choosing another folder sets a library up there.
    Settings other = s;
    other.library_root = (dir / "Lib2").string();
    ASSERT_TRUE(apply(other));
    EXPECT_TRUE(fs::is_regular_file(dir / "Lib2/.orrerium/catalog.db"));
}

// The library folder came back empty (or was made again by hand): a save of another setting is
// still refused and makes nothing there, while choosing the folder again sets a new library up in
// it. Choosing it while it is still missing (a drive not connected) makes nothing.
TEST_F(Change, ChoosingTheLibraryFolderAgainSetsALibraryUpThere) {
    Settings s = with_library();
    ASSERT_TRUE(apply(s));
    const fs::path lib = dir / "Lib";
    fs::remove_all(lib);
    ChangeOptions chosen;
    chosen.library_chosen = true;

    // Still missing: nothing is made, not even by choosing it.
    auto missing = apply(s, chosen);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(" is gone"), std::string::npos) << missing.error();
    EXPECT_FALSE(fs::exists(lib));

    fs::create_directories(lib);
    const std::string file_before = slurp(*places.settings_file);
    s.meme_auto_route = !s.meme_auto_route;
    auto unrelated = apply(s);
    ASSERT_FALSE(unrelated);
    EXPECT_NE(unrelated.error().find(" is gone"), std::string::npos) << unrelated.error();
    EXPECT_FALSE(fs::exists(lib / ".orrerium"));
    EXPECT_EQ(slurp(*places.settings_file), file_before);

    auto again = apply(s, chosen);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(fs::is_regular_file(lib / ".orrerium/catalog.db"));
    EXPECT_EQ(state.settings_copy().meme_auto_route, s.meme_auto_route);
    // From now on it is the library in force: other saves go through.
    s.meme_auto_route = !s.meme_auto_route;
    EXPECT_TRUE(apply(s));
}

// A folder chosen as a library whose `.orrerium` is a link to another library's: taken, the two
// would share one catalog (an import into one filing its row in the other's, a removal of one
// sending the other's catalog to the Trash). It is refused as it is, and nothing is made.
TEST_F(Change, ALibraryFolderWhoseWorkingFolderIsALinkIsNotTaken) {
    Settings a = with_library();
    ASSERT_TRUE(apply(a));
    const fs::path lib_a = dir / "Lib";
    const fs::path lib_b = dir / "B";
    fs::create_directories(lib_b);
    fs::create_directory_symlink(lib_a / ".orrerium", lib_b / ".orrerium");
    const std::string file_before = slurp(*places.settings_file);

    Settings b = a;
    b.library_root = lib_b.string();
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "chosen on the page" : "another folder saved");
        ChangeOptions o;
        o.library_chosen = chosen;
        auto r = apply(b, o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (lib_b / ".orrerium").string() + " is a link to " + (lib_a / ".orrerium").string() +
                                 ". A library keeps its catalog in a folder of its own, so that no two libraries ever "
                                 "share one: put the folder itself there in place of the link, then choose the library "
                                 "again. Nothing was changed.");
        EXPECT_EQ(state.settings_copy().library_root, a.library_root);
        EXPECT_EQ(slurp(*places.settings_file), file_before);
        std::vector<fs::path> in_b;
        for (const auto& e : fs::directory_iterator(lib_b)) in_b.push_back(e.path().filename());
        EXPECT_EQ(in_b, std::vector<fs::path>{".orrerium"});
        EXPECT_TRUE(fs::is_symlink(lib_b / ".orrerium"));
    }
    EXPECT_TRUE(testing_support::library_is_consistent(lib_a, state.settings_copy()));
}

TEST_F(Change, ALibraryInForceWhoseWorkingFolderBecameALinkIsNotOpenedThroughIt) {
    Settings a = with_library();
    ASSERT_TRUE(apply(a));
    const fs::path lib_a = dir / "Lib";
    const fs::path lib_b = dir / "B";
    ASSERT_TRUE(catalog::create_catalog(lib_b));
    // After the library was chosen, its working folder is swapped for a link to B's.
    fs::rename(lib_a / ".orrerium", dir / "set aside");
    fs::create_directory_symlink(lib_b / ".orrerium", lib_a / ".orrerium");
    std::vector<fs::path> in_b_before;
    for (const auto& e : fs::recursive_directory_iterator(lib_b)) in_b_before.push_back(e.path());
    std::sort(in_b_before.begin(), in_b_before.end());
    const std::string file_before = slurp(*places.settings_file);

    Settings again = a;
    again.include_videos = !a.include_videos;
    auto r = apply(again);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (lib_a / ".orrerium").string() + " is a link to " + (lib_b / ".orrerium").string() +
                             ". A library keeps its catalog in a folder of its own, so that no two libraries ever "
                             "share one: put the folder itself there in place of the link, then choose the library "
                             "again. Nothing was changed.");
    EXPECT_EQ(slurp(*places.settings_file), file_before);
    std::vector<fs::path> in_b_after;
    for (const auto& e : fs::recursive_directory_iterator(lib_b)) in_b_after.push_back(e.path());
    std::sort(in_b_after.begin(), in_b_after.end());
    EXPECT_EQ(in_b_after, in_b_before) << "the save made something in the other library";
    EXPECT_TRUE(testing_support::library_is_consistent(lib_b));
}

TEST_F(Change, SharingSwitchesActOnTheLibraryAfterTheSave) {
    install_recording_services();
    Settings live = with_library();
    live.steward_sharing = true;
    live.analytics_enabled = true;  // the user had said yes
    state.replace_settings(live);
    settings::publish_all(live);  // as the launch left it
    {
        auto c = testing_support::fresh_catalog(dir / "Lib");
        ASSERT_TRUE(c) << c.error();
        ASSERT_TRUE(c->exec("INSERT INTO steward_lessons(chosen, day) VALUES ('memes', '2026-01-01');"
                            "INSERT INTO steward_outbox(batch_id, sealed, bytes, lessons) VALUES ('b1', x'00', 1, 1);"
                            "INSERT INTO steward_meta(key, value) VALUES ('consent_granted_at', 'then'), ('other', 'kept');"));
    }
    auto count = [this](const char* sql) {
        auto c = testing_support::fresh_catalog(dir / "Lib");
        return c ? c->query_int(sql).value_or(std::nullopt).value_or(-1) : -1;
    };
    auto consent = [this] {
        auto c = testing_support::fresh_catalog(dir / "Lib");
        return c->query_text("SELECT value FROM steward_meta WHERE key='consent_granted_at'").value_or(std::nullopt);
    };

    Settings off = live;
    off.steward_sharing = std::nullopt;  // absent counts as off
    off.analytics_enabled = false;
    ASSERT_TRUE(apply(off));
    EXPECT_EQ(calls, (std::vector<std::string>{"opt_out_changed .orrerium false active=true"}));
    EXPECT_FALSE(settings::ANALYTICS_ACTIVE.load());
    EXPECT_EQ(count("SELECT COUNT(*) FROM steward_lessons"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM steward_outbox"), 0);
    EXPECT_FALSE(consent());
    EXPECT_EQ(count("SELECT COUNT(*) FROM steward_meta WHERE key='other'"), 1);

    calls.clear();
    Settings on = off;
    on.steward_sharing = true;
    on.analytics_enabled = true;
    ASSERT_TRUE(apply(on));
    EXPECT_EQ(calls, (std::vector<std::string>{"opt_out_changed .orrerium true active=true"}));
    const auto stamped = consent();
    ASSERT_TRUE(stamped);
    EXPECT_EQ(stamped->size(), std::string("2026-01-01T00:00:00.000+00:00").size()) << *stamped;
    on.theme = "again";  // still on: an existing consent time is kept
    ASSERT_TRUE(apply(on));
    EXPECT_EQ(consent(), stamped);

    // without a library nothing is recorded and nothing touched
    calls.clear();
    Settings bare;
    bare.analytics_enabled = false;
    ASSERT_TRUE(apply(bare));
    EXPECT_EQ(calls, std::vector<std::string>{"reset index"});  // the library folder went away
    EXPECT_FALSE(settings::ANALYTICS_ACTIVE.load());
}

TEST_F(Change, LookalikeIndexIsResetOnlyWhenTheLibraryChanges) {
    install_recording_services();
    Settings a = with_library();
    Settings b = a;
    b.library_root = (dir / "Other").string();
    auto resets = [this] { return std::count(calls.begin(), calls.end(), "reset index"); };
    ASSERT_TRUE(apply(a));
    EXPECT_EQ(resets(), 1);
    ASSERT_TRUE(apply(a));
    EXPECT_EQ(resets(), 1);
    ASSERT_TRUE(apply(b));
    ASSERT_TRUE(apply(a));
    EXPECT_EQ(resets(), 3);
}

TEST_F(Change, TwoChangesNeverInterleave) {
    // The governor hears of a change early in it, the asset scope late: with two threads
    // changing at once, no second change may begin in between.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    settings::install_governor_publisher([&](settings::PerfMode, const settings::Governor&) {
        if (inside.fetch_add(1) != 0) ++overlaps;
    });
    host.slow = std::chrono::milliseconds(2);
    host.on_scope = [&] { inside.fetch_sub(1); };
    auto run = [this](const char* who) {
        for (int i = 0; i < 10; ++i) {
            Settings s;
            s.theme = fmt::format("{}-{}", who, i);
            ASSERT_TRUE(apply(s));
        }
    };
    std::thread a(run, "a");
    std::thread b(run, "b");
    a.join();
    b.join();
    settings::install_governor_publisher(nullptr);
    EXPECT_EQ(overlaps.load(), 0);
    auto saved = settings::parse_settings(slurp(*places.settings_file));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, state.settings_copy());
}

TEST_F(Change, ReloadPutsTheRewrittenFileInForce) {
    install_recording_services();
    in_force(with_library());
    Settings moved = with_library();
    moved.library_root = (dir / "Moved").string();
    moved.governor_default_applied = "0.7.0";
    moved.ai_features_answer = "no";
    ASSERT_TRUE(settings::save_settings(places, moved));
    fs::create_directories(dir / "Moved");
    auto loaded = settings::reload_into_state(host, state, places);
    EXPECT_TRUE(loaded.notices.empty());
    EXPECT_EQ(state.settings_copy(), moved);
    EXPECT_EQ(calls, std::vector<std::string>{"reset index"});
    EXPECT_NE(std::find(host.scope.begin(), host.scope.end(), dir / "Moved"), host.scope.end());
}

TEST_F(Change, TrainingPhotosOffRefusesTheQueuedSamples) {
    const fs::path dot = dir / "Lib/.orrerium";
    fs::create_directories(dot / "photo_outbox");
    for (const char* id : {"s1", "s2", "s3"}) std::ofstream(dot / "photo_outbox" / (std::string(id) + ".sealed")) << id;
    std::ofstream(dir / "Lib/evil.sealed") << "keep me";
    auto entry = [](const char* id, const char* state, core::Json upload) {
        return core::Json{{"sample_id", id},   {"photo_hash", "h"}, {"category", "memes"}, {"day", "2024-05-01"},
                          {"state", state},    {"sealed_bytes", 1}, {"sha256", "s"},       {"chunks", 1},
                          {"chunks_sent", 0},  {"upload_id", upload}, {"attempts", 0},     {"last_try_epoch", 0},
                          {"last_error", nullptr}};
    };
    const core::Json ledger = {{"version", 1},
                               {"note", "kept by Orrerium"},
                               {"cursors", core::Json::object()},
                               {"entries",
                                {entry("s1", "queued", "u1"), entry("s2", "sent", "u2"), entry("s3", "queued", nullptr),
                                 entry("../../evil", "queued", nullptr)}}};
    std::ofstream(dot / "photo_channel.json") << ledger.dump(2);

    Settings live = with_library();
    live.training_photos_opt_in = true;
    in_force(live);
    Settings off = live;
    off.training_photos_opt_in = false;
    ASSERT_TRUE(apply(off));

    auto after = strict_json::parse(slurp(dot / "photo_channel.json"));
    ASSERT_TRUE(after) << after.error();
    const auto& entries = after->value["entries"];
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(entries[i]["state"], "refused");
        EXPECT_TRUE(entries[i]["upload_id"].is_null());
        EXPECT_EQ(entries[i]["last_error"], photo_channel::kTrainingTurnedOff);
    }
    EXPECT_EQ(entries[1], ledger["entries"][1]);  // the sent one is untouched
    EXPECT_EQ(after->value["note"], "kept by Orrerium");
    EXPECT_FALSE(fs::exists(dot / "photo_outbox/s1.sealed"));
    EXPECT_TRUE(fs::exists(dot / "photo_outbox/s2.sealed"));
    EXPECT_FALSE(fs::exists(dot / "photo_outbox/s3.sealed"));
    EXPECT_TRUE(fs::exists(dir / "Lib/evil.sealed"));  // a sample id never leads out of the outbox
    for (const auto& e : fs::directory_iterator(dot))  // no temporary file left behind
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Change, SaveFailureLeavesTheOldRecordInForce) {
    Settings live = with_library();
    in_force(live);
    ASSERT_TRUE(settings::save_settings(places, live));
    const std::string file_before = slurp(*places.settings_file);
    const platform::ReplacementFailureForTests broken_disk(
        [&](const fs::path& p) { return p == *places.settings_file; });  // the save cannot be written

    Settings s = live;
    s.theme = "new";
    s.ocr_on_import = true;
    s.perf_mode = settings::PerfMode::Maximum;
    auto r = apply(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Orrerium could not save its settings to ")) << r.error();
    EXPECT_EQ(state.settings_copy(), live);
    EXPECT_EQ(slurp(*places.settings_file), file_before);
    EXPECT_TRUE(settings::OCR_ON_IMPORT_ACTIVE.load());  // published before the save, and kept

    settings::Places nowhere;  // the data home cannot be determined
    nowhere.unknown_reason = "HOME is not set to a full path";
    auto refused = settings::apply_settings_change(host, state, s, {}, nowhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Orrerium could not find its data folder (HOME is not set to a full path), so it cannot save settings.");
    EXPECT_EQ(state.settings_copy(), live);
}

}  // namespace

namespace settings_change_test {

// The duplicates module's own reset, installed beside the other services: a switch to another
// library empties the program's look-alike index and marks it unloaded; the same library
// leaves it alone; the services installed before it still answer.
TEST_F(Change, SwitchingLibrariesEmptiesTheSharedLookalikeIndex) {
    install_recording_services();
    command::CommandTable table;
    groups::register_commands(table);
    auto& shared = lookalike_index::process_index();
    auto fill = [&] {
        std::lock_guard lock(shared.mutex);
        shared.index.insert(7, 0x1234);
        shared.loaded = true;
    };
    auto filled = [&] {
        std::lock_guard lock(shared.mutex);
        return shared.index.size() == 1 && shared.loaded.load();
    };
    fill();
    Settings a = with_library();
    ASSERT_TRUE(apply(a));
    EXPECT_FALSE(filled());
    EXPECT_EQ(shared.index.size(), 0u);
    EXPECT_FALSE(shared.loaded.load());
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "reset index") == calls.end());

    fill();
    a.theme = "dark";
    ASSERT_TRUE(apply(a));
    EXPECT_TRUE(filled());
    Settings b = a;
    b.library_root = (dir / "Other").string();
    ASSERT_TRUE(apply(b));
    EXPECT_FALSE(filled());

    calls.clear();
    Settings c = b;
    c.library_layout = "yyyy_mm";
    (void)apply(c);
    EXPECT_FALSE(calls.empty()) << "the layout service was dropped";
}

}  // namespace
