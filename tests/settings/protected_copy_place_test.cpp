// The protected copy's folder sent with set_settings through the dispatcher, as the
// Protected copy page sends it: held to the place rules of every folder setting and kept
// apart from the library it protects. A refusal changes nothing and makes no folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/data_home.h"
#include "settings/commands.h"
#include "settings/folder_checks.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/second_mount.h"
#include "support/vault_env.h"

namespace settings_protected_copy_place_test {

namespace fs = std::filesystem;
using core::Json;
using settings::Settings;

class ProtectedCopyPlace : public ::testing::Test {
  protected:
    testing_support::TempHome home;
    testing_support::FakeDrives drives{home.base() / "drives"};
    testing_support::Commands c;
    fs::path lib = home.vault_parent() / "Main";

    command::Answer set(const Settings& s) {
        return c.call("set_settings", Json{{"newSettings", settings::write_value(s)}});
    }
    Json current() {
        auto got = c.call("get_settings");
        EXPECT_TRUE(got) << (got ? "" : got.error());
        return got ? *got : Json();
    }
};

TEST_F(ProtectedCopyPlace, IsNeverInsideTheLibraryNorAtTheTopOfTheSystem) {
    Settings s;
    s.library_root = lib.string();
    ASSERT_TRUE(set(s));
    fs::create_directories(lib / "Safe");
    const auto inside = [&](const fs::path& chosen) {
        return fmt::format(
            "{} is inside the library folder {}. The protected copy has to sit outside the vault it protects: "
            "choose a folder outside it, on another drive if you can.",
            chosen.string(), lib.string());
    };
    struct Case {
        const char* name;
        std::string chosen;
        std::string refusal;
        fs::path never_made;
    };
    const std::vector<Case> cases = {
        {"the library folder", lib.string(), inside(lib), lib / "orrerium"},
        {"the library folder, spaced", "  " + lib.string() + "/ ", inside(lib.string() + "/"), lib / "orrerium"},
        {"a folder inside the library", (lib / "Safe").string(), inside(lib / "Safe"), lib / "Safe/orrerium"},
        {"the top of the system", "/", "/ is the root of a drive. Choose a folder on the drive, not the drive itself.",
         "/orrerium"},
        {"a system folder", "/etc",
         "/etc/orrerium/pictures/originals is inside the system folder /etc. Orrerium will not put the protected "
         "copy folder in a system folder.",
         "/etc/orrerium"},
    };
    const Json before = current();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Settings changed = s;
        changed.originals_vault_dir = k.chosen;
        auto answer = set(changed);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(), k.refusal);
        EXPECT_EQ(current(), before);
        EXPECT_FALSE(fs::exists(k.never_made));
    }

    // A folder on the drive, outside the library, is taken and its copy folder made.
    Settings fine = s;
    fine.originals_vault_dir = (drives.backup() / "Archive").string();
    auto taken = set(fine);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(fs::is_directory(drives.backup() / "Archive/orrerium/pictures/originals"));

    // So is the top of a backup drive: the copy gets its own folders below it.
    Settings drive_top = s;
    drive_top.originals_vault_dir = drives.backup().string();
    taken = set(drive_top);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(fs::is_directory(drives.backup() / "orrerium/pictures/originals"));
}

// A folder the program files into, painted, sorted or emptied there, never lies inside the
// protected copy: its files would be taken for copies and the copies for its own.
TEST_F(ProtectedCopyPlace, NoFolderTheProgramFilesIntoLiesInsideIt) {
    Settings s;
    s.library_root = lib.string();
    s.originals_vault_dir = (drives.backup() / "Archive").string();
    ASSERT_TRUE(set(s));
    const fs::path copy = drives.backup() / "Archive/orrerium/pictures/originals";
    ASSERT_TRUE(fs::is_directory(copy));
    struct Case {
        const char* name;
        std::optional<std::string> Settings::*field;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"screenshots", &Settings::screenshots_dir, "The screenshots folder"},
        {"memes", &Settings::memes_dir, "The memes folder"},
        {"RAW vault", &Settings::raw_vault_dir, "The RAW vault"},
        {"videos", &Settings::video_folder_dir, "The video folder"},
        {"duplicates", &Settings::archive_dir, "The duplicates archive"},
    };
    const Json before = current();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Settings changed = s;
        changed.*k.field = (copy / "2024" / k.name).string();
        auto answer = set(changed);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error(),
                  fmt::format("{} is inside the protected copy folder {}. {} has to lie outside it: the protected copy "
                              "holds only the copies Orrerium makes of your photos. Choose a folder outside it.",
                              (copy / "2024" / k.name).string(), copy.string(), k.label));
        EXPECT_EQ(current(), before);
        EXPECT_FALSE(fs::exists(copy / "2024"));
    }
    // Beside the copy, in the folder chosen for it, is outside it.
    Settings beside = s;
    beside.screenshots_dir = (drives.backup() / "Archive/Screenshots").string();
    auto taken = set(beside);
    EXPECT_TRUE(taken) << taken.error();

    // Nor does the copy go inside such a folder: its copies would be sorted or cleaned up there.
    const Json kept = current();
    Settings within = beside;
    within.originals_vault_dir = (drives.backup() / "Archive/Screenshots/Copies").string();
    auto refused = set(within);
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error(),
              fmt::format("The protected copy folder {} would lie inside the screenshots folder ({}): the protected "
                          "copy has to stay apart from the folders Orrerium files your photos into. Choose a folder "
                          "for the protected copy outside it.",
                          (drives.backup() / "Archive/Screenshots/Copies/orrerium/pictures/originals").string(),
                          (drives.backup() / "Archive/Screenshots").string()));
    EXPECT_EQ(current(), kept);
    EXPECT_FALSE(fs::exists(drives.backup() / "Archive/Screenshots/Copies"));
}

// A library kept from before the vault folders, below where a chosen folder would put the
// copy: the copy would hold it.
TEST_F(ProtectedCopyPlace, NeverHoldsTheLibrary) {
    const fs::path chosen = home.base() / "Safe";
    const fs::path legacy = chosen / "orrerium/pictures/originals/Photos";
    fs::create_directories(legacy);
    Settings s;
    s.library_root = legacy.string();
    c.state.replace_settings(s);
    s.originals_vault_dir = chosen.string();
    auto answer = set(s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), fmt::format("{} would hold the library folder {}. The protected copy cannot hold the "
                                          "vault it protects: choose a different folder.",
                                          chosen.string(), legacy.string()));
    EXPECT_FALSE(c.state.settings_copy().originals_vault_dir.has_value());
}

// The place rules judge a folder by what it is: the library, the data home, a system folder or
// the vaults' folder reached through a second mount (a bind mount) or through a link is the same
// folder, refused or taken with the sentence it gets under its own name.
TEST_F(ProtectedCopyPlace, FoldersAreJudgedByWhatTheyAreUnderAnyName) {
    const fs::path safe = home.base() / "Safe";
    const fs::path legacy = safe / "orrerium/pictures/originals/Photos";
    for (const fs::path& d : {lib, legacy, home.data_home()}) fs::create_directories(d);
    const fs::path data_home = home.data_home();
    const std::vector<std::pair<std::string, fs::path>> folders = {
        {"lib", lib}, {"safe", safe}, {"data", data_home}, {"usr", "/usr"}, {"vaults", home.vault_parent()}};
    // Each answer, with the folders reached below `names` (`names / "lib"` shows the library).
    const auto answers = [&](const fs::path& names) {
        std::string out;
        const auto said = [&](const Settings& s) {
            auto refusal = settings::folder_settings_refusal(s, data_home);
            out += (refusal ? *refusal : std::string("taken")) + "\n";
        };
        Settings s;
        s.library_root = lib.string();
        s.originals_vault_dir = (names / "lib/Safe").string();
        said(s);
        Settings around;
        around.library_root = legacy.string();
        around.originals_vault_dir = (names / "safe").string();
        said(around);
        Settings archive;
        archive.archive_dir = (names / "data/Dupes").string();
        said(archive);
        archive.archive_dir = (names / "usr/Photos").string();
        said(archive);
        out += settings::is_under_allowed_root((names / "vaults/Family").string(), platform::Environment::from_process())
                   ? "a vault's place\n"
                   : "not a vault's place\n";
        return out;
    };
    const auto wanted = [&](const fs::path& names) {
        return fmt::format(
                   "{} is inside the library folder {}. The protected copy has to sit outside the vault it protects: "
                   "choose a folder outside it, on another drive if you can.\n",
                   (names / "lib/Safe").string(), lib.string()) +
               fmt::format("{} would hold the library folder {}. The protected copy cannot hold the vault it protects: "
                           "choose a different folder.\n",
                           (names / "safe").string(), legacy.string()) +
               fmt::format("{} is inside Orrerium's own data folder, where Orrerium keeps its settings. Choose a folder "
                           "of your own for the duplicates archive.\n",
                           (names / "data/Dupes").string()) +
               fmt::format("{} is inside the system folder /usr. Orrerium will not put the duplicates archive in a "
                           "system folder.\n",
                           (names / "usr/Photos").string()) +
               "a vault's place\n";
    };

    // Through links.
    const fs::path linked = home.base() / "linked";
    fs::create_directories(linked);
    for (const auto& [name, folder] : folders) fs::create_directory_symlink(folder, linked / name);
    EXPECT_EQ(answers(linked), wanted(linked));

    // Through second mounts.
    const fs::path mounted = home.base() / "mounted";
    std::vector<testing_support::SecondName> names;
    for (const auto& [name, folder] : folders) {
        fs::create_directories(mounted / name);
        names.push_back({folder, mounted / name});
    }
    const std::string said = testing_support::in_second_mounts(names, [&] { return answers(mounted); });
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_EQ(said, wanted(mounted));
}

}  // namespace settings_protected_copy_place_test
