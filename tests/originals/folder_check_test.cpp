// Checking a folder for the protected copy and suggesting one: the problem codes in their
// order, the notes, that the check writes nothing in a folder it refuses, and the choice of
// a second drive.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/file_fixtures.h"
#include "originals/folder_check.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/test_child.h"
#include "vaults/records.h"
#include "support/second_mount.h"
#include "support/vault_env.h"

namespace originals_folder_check_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::ScopedEnv;

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class FolderCheckTest : public ::testing::Test {
  protected:
    testing_support::TempHome home;
    testing_support::Commands c;
    fs::path library = home.base() / "Photos";
    fs::path old_vault = home.base() / "Keep/orrerium/pictures/originals/Old";

    void SetUp() override {
        fs::create_directories(library);
        fs::create_directories(home.data_home());
        vaults::Registry r;
        r.vaults.push_back(vaults::VaultRecord{.path = (home.base() / "Family").string(), .name = "Family", .state = "active"});
        r.vaults.push_back(vaults::VaultRecord{.path = old_vault.string(), .name = "Old", .state = "archived"});
        ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    }

    Json check(const std::string& path, const Json& library_dir = nullptr) {
        auto a = c.call("originals_folder_check", Json{{"path", path}, {"libraryDir", library_dir}});
        EXPECT_TRUE(a) << (a ? "" : a.error());
        return a ? *a : Json();
    }
};

TEST_F(FolderCheckTest, EachProblemIsNamedAndTheFirstOneWins) {
    fs::create_directories(home.base() / "Family" / "sub");
    fs::create_directories(library / "Safe");
    const std::string lib = library.string();
    struct Case {
        std::string path;
        Json library_dir;
        Json problem;
        Json detail;
    } cases[] = {
        {"", nullptr, "blank", nullptr},
        {"  \t ", nullptr, "blank", nullptr},
        {"Backup", nullptr, "not_full_path", nullptr},
        {std::string("/tmp\0/etc", 9), nullptr, "not_full_path", nullptr},
        {"/usr/local/Backup", nullptr, "system_folder", "the system folder /usr"},
        {(home.base() / "../../usr/Backup").string(), nullptr, "system_folder", "the system folder /usr"},
        {(home.data_home() / "copies").string(), nullptr, "system_folder", "Orrerium's own data folder"},
        // The library itself, a folder in it, and a folder whose copy would hold it.
        {lib, lib, "inside_library", nullptr},
        {lib + "/Safe", "  " + lib + "  ", "inside_library", nullptr},
        {(home.base() / "x").string(), (home.base() / "x/orrerium/pictures/originals/lib").string(),
         "contains_library", nullptr},
        // A registered vault, a folder inside one, and a copy that would hold one.
        {(home.base() / "Family").string(), nullptr, "inside_vault", "Family"},
        {(home.base() / "Family/sub").string(), lib, "inside_vault", "Family"},
        {(home.base() / "Keep").string(), nullptr, "inside_vault", "Old"},
    };
    const auto library_before = entries(library);
    for (const auto& t : cases) {
        const Json r = check(t.path, t.library_dir);
        EXPECT_EQ(r["problem"], t.problem) << t.path << " " << r.dump();
        EXPECT_EQ(r["problem_detail"], t.detail) << t.path;
        EXPECT_EQ(r["notes"], Json::array()) << t.path;
    }
    // Without a library folder the library tests are not made.
    EXPECT_EQ(check(lib + "/Safe")["problem"], nullptr);
    EXPECT_EQ(entries(library), library_before) << "a refused folder was written to";

    const Json blank = check("");
    EXPECT_EQ(blank, (Json{{"composed", ""},
                           {"problem", "blank"},
                           {"problem_detail", nullptr},
                           {"notes", Json::array()},
                           {"drive", ""},
                           {"filesystem", ""},
                           {"free_bytes", nullptr},
                           {"total_bytes", nullptr},
                           {"floor_bytes", 0}}));
    EXPECT_EQ(check("Backup")["composed"], "Backup/orrerium/pictures/originals");
}

// Runs only as the child of the test below: in a mount namespace of its own, entered before
// any thread of the program exists, a 1 MiB file system stands in for a nearly full drive.
// It writes what the check answered, or why it could not set the drive up.
TEST(FolderCheckNoRoom, Child) {
    const char* out = std::getenv("ORR_NO_ROOM_ANSWER");
    if (!out) GTEST_SKIP() << "runs only as the child of FolderCheckNoRoom.OnANearlyFullDrive";
    std::ofstream answer(out);
    const fs::path small = fs::path(out).parent_path() / "small";
    fs::create_directories(small);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        answer << "skip: " << std::strerror(errno);
        return;
    }
    testing_support::TempHome home;
    testing_support::Commands c;
    auto r = c.call("originals_folder_check", Json{{"path", (small / "Backup").string()}, {"libraryDir", nullptr}});
    if (!r) {
        answer << "refused: " << r.error();
        return;
    }
    answer << (*r)["problem"].dump() << " " << (*r)["free_bytes"].dump() << " " << entries(small).size();
}

TEST(FolderCheckNoRoom, OnANearlyFullDrive) {
    testing_support::TempDir dir;
    const fs::path answer = dir.path() / "answer.txt";
    const int status = testing_support::run_test_child("FolderCheckNoRoom.Child", {"ORR_NO_ROOM_ANSWER=" + answer.string()});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    const std::string said = file_fixtures::read(answer);
    if (said.starts_with("skip: ")) GTEST_SKIP() << "no small file system can be mounted here (" << said.substr(6) << ")";
    // Far below the free space a copy needs; the check wrote nothing there.
    EXPECT_EQ(said.substr(0, said.find(' ')), "\"no_room\"") << said;
    EXPECT_TRUE(said.ends_with(" 0")) << said;
}

TEST_F(FolderCheckTest, AFolderThatCannotBeSavedToIsRefusedAndKeepsNothing) {
    const fs::path locked = home.base() / "Locked";
    fs::create_directories(locked);
    file_fixtures::UnwritableFolder unwritable(locked);
    if (!unwritable.held()) GTEST_SKIP() << "this machine cannot make a folder unwritable for the test";
    const Json r = check(locked.string());
    EXPECT_EQ(r["problem"], "not_writable");
    EXPECT_NE(r["free_bytes"], nullptr);
    EXPECT_EQ(entries(locked), std::vector<std::string>{});
}

TEST_F(FolderCheckTest, AFolderOnASecondDriveIsAcceptedWithItsNotes) {
    file_fixtures::OtherVolumeDir second(home.base());
    if (second.path().empty()) GTEST_SKIP() << "/dev/shm is not a second file system here";
    const fs::path other_library = second / "Photos";
    fs::create_directories(other_library);
    testing_support::FakeDrives drives(home.base() / "drives");

    // A folder still to be made on an ext4 disk: its drive's facts, and nothing left behind.
    const Json r = check((drives.backup() / "Copies").string(), other_library.string());
    EXPECT_EQ(r["problem"], nullptr) << r.dump();
    EXPECT_EQ(r["notes"], Json::array());
    EXPECT_EQ(r["composed"], (drives.backup() / "Copies/orrerium/pictures/originals").string());
    EXPECT_EQ(r["drive"], drives.backup().string());
    EXPECT_EQ(r["filesystem"], "ext4");
    EXPECT_GE(r["floor_bytes"].get<uint64_t>(), uint64_t{10} << 30);
    EXPECT_NE(r["total_bytes"], nullptr);
    EXPECT_EQ(entries(drives.backup()), std::vector<std::string>{}) << "the write test left something behind";

    // A FAT stick may hold the copy, with a note; on the library's own disk, another one.
    fs::create_directories(drives.stick() / "Backup");
    const Json fat = check((drives.stick() / "Backup").string(), library.string());
    EXPECT_EQ(fat["problem"], nullptr) << fat.dump();
    EXPECT_EQ(fat["filesystem"], "vfat");
    EXPECT_EQ(fat["notes"], Json::array({"same_drive", "not_ntfs"}));
}

TEST_F(FolderCheckTest, TheLibraryDriveAndAFolderInUseAreNoted) {
    ScopedEnv any("ORRERIUM_ALLOW_ANY_FS", "1");
    const fs::path chosen = home.base() / "Backup";
    const fs::path root = chosen / "orrerium/pictures/originals";
    fs::create_directories(root / "2019/MAR");
    file_fixtures::write(root / "2019/MAR/a.jpg", "a");
    EXPECT_EQ(check(chosen.string(), library.string())["notes"], Json::array({"same_drive", "already_holds"}));

    // The copy the program already keeps is never written to, not even by the write test.
    settings::Settings s;
    s.originals_vault_dir = chosen.string();
    settings::refresh_managed_roots(s);
    {
        file_fixtures::UnwritableFolder unwritable(root);
        const Json r = check(chosen.string());
        EXPECT_EQ(r["problem"], nullptr) << r.dump();
        EXPECT_EQ(r["notes"], Json::array({"already_holds"}));
    }
    settings::refresh_managed_roots(settings::Settings{});
}

vaults::DriveOption drive(std::string mount, uint64_t free, std::string kind = "fixed", bool usable = true,
                          bool below_floor = false) {
    vaults::DriveOption o;
    o.drive = mount;
    o.display = mount;
    o.kind = kind;
    o.filesystem = usable ? "ext4" : "vfat";
    o.is_ntfs = usable;
    o.usable = usable;
    o.connected = true;
    o.free_bytes = free;
    o.total_bytes = free * 4;
    o.facts = vaults::facts_from(mount, o.filesystem, free, free * 4, vaults::FloorRule{});
    o.facts->below_floor = below_floor;
    return o;
}

TEST(DefaultCopyChoice, TheRoomiestOtherFixedDriveIsSuggested) {
    constexpr uint64_t GB = uint64_t{1} << 30;
    auto home_drive = drive("/", 300 * GB);
    home_drive.is_default_home = true;
    const auto d = drive("/mnt/d", 200 * GB);
    const auto e = drive("/media/you/E", 200 * GB);

    // Equal room: the later one; the vault's own drive and the system drive never.
    auto pick = originals::choose_default({home_drive, d, e}, "/", std::string("/mnt/d/"), "My: Photos.");
    EXPECT_EQ(pick.folder, "/media/you/E/Orrerium Originals/My_ Photos");
    EXPECT_EQ(pick.drive, "/media/you/E");
    EXPECT_EQ(pick.reason, std::nullopt);
    EXPECT_EQ(originals::choose_default({home_drive, e, d}, "/", std::nullopt, "  Family ").folder,
              "/mnt/d/Orrerium Originals/Family");
    EXPECT_EQ(originals::choose_default({home_drive, d}, "/", std::nullopt, "...").folder, "/mnt/d/Orrerium Originals");
    // A drive that cannot be written is passed over for the next roomiest; none left, none.
    std::vector<std::string> asked;
    const auto only_d = [&asked](const fs::path& folder) {
        asked.push_back(folder.string());
        return folder.string().starts_with("/mnt/d/");
    };
    EXPECT_EQ(originals::choose_default({home_drive, d, e}, "/", std::nullopt, "Family", only_d).folder,
              "/mnt/d/Orrerium Originals/Family");
    EXPECT_EQ(asked, (std::vector<std::string>{"/media/you/E/Orrerium Originals/Family",
                                               "/mnt/d/Orrerium Originals/Family"}));
    EXPECT_EQ(originals::choose_default({home_drive, e}, "/", std::nullopt, "Family", only_d).reason,
              "no_second_drive");

    // Nothing that would lose details, come and go, or fill up is suggested.
    auto unplugged = drive("/media/you/Old", 900 * GB);
    unplugged.connected = false;
    for (const auto& options : std::vector<std::vector<vaults::DriveOption>>{
             {home_drive},
             {home_drive, drive("/media/you/STICK", 900 * GB, "removable")},
             {home_drive, drive("/media/you/FAT", 900 * GB, "fixed", false)},
             {home_drive, drive("/mnt/full", 900 * GB, "fixed", true, true)},
             {home_drive, drive("/mnt/share", 900 * GB, "other")},
             {home_drive, unplugged},
         }) {
        const auto none = originals::choose_default(options, "/", std::nullopt, "Family");
        EXPECT_EQ(none.reason, "no_second_drive") << options.back().drive;
        EXPECT_EQ(none.folder, "");
        EXPECT_EQ(none.free_bytes, std::nullopt);
    }
    EXPECT_EQ(originals::copy_folder_name(" a\\b/c:d*e?f\"g<h>i|j.. "), "a_b_c_d_e_f_g_h_i_j");
    // A name never leads out of the suggested folder.
    EXPECT_EQ(originals::copy_folder_name(".."), "");
    EXPECT_EQ(originals::copy_folder_name("../../etc"), ".._.._etc");
    EXPECT_EQ(originals::choose_default({home_drive, d}, "/", std::nullopt, "../x").folder,
              "/mnt/d/Orrerium Originals/.._x");
}

TEST(DefaultCopyChoice, TheCommandAnswersFromTheDrivesMountedNow) {
    testing_support::TempHome home;
    testing_support::FakeDrives drives(home.base() / "drives");
    testing_support::Commands c;
    auto a = c.call("originals_default_choice", Json{{"vaultDrive", nullptr}, {"vaultName", "My: Photos."}});
    ASSERT_TRUE(a) << a.error();
    std::vector<std::string> keys;
    for (auto& [k, v] : a->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "drive", "display", "free_bytes", "total_bytes", "filesystem",
                                              "reason"}));
    // The backup disk is the only fixed second drive: it is suggested unless it is short of room.
    auto options = vaults::drive_options({}, vaults::FloorRule{});
    const auto backup = std::find_if(options.begin(), options.end(),
                                     [&](const auto& o) { return o.drive == drives.backup().string(); });
    ASSERT_NE(backup, options.end());
    if (backup->facts && !backup->facts->below_floor) {
        EXPECT_EQ((*a)["folder"], drives.backup().string() + "/Orrerium Originals/My_ Photos");
        EXPECT_EQ((*a)["filesystem"], "ext4");
    } else {
        EXPECT_EQ((*a)["reason"], "no_second_drive");
    }
    // The vault on that disk leaves nothing to suggest.
    auto b = c.call("originals_default_choice", Json{{"vaultDrive", drives.backup().string()}, {"vaultName", "x"}});
    EXPECT_EQ((*b)["reason"], "no_second_drive");
}

// A drive the program cannot write to is never proposed for the protected copy: neither one
// mounted read-only nor one whose folder it may not change. Nothing is left on the drive.
TEST(DefaultCopyChoice, ADriveThatCannotBeWrittenIsNotProposed) {
    testing_support::TempHome home;
    testing_support::FakeDrives drives(home.base() / "drives");
    auto options = vaults::drive_options({}, vaults::FloorRule{});
    const auto backup = std::find_if(options.begin(), options.end(),
                                     [&](const auto& o) { return o.drive == drives.backup().string(); });
    ASSERT_NE(backup, options.end());
    if (!backup->facts || backup->facts->below_floor) GTEST_SKIP() << "the disk under the test's home is too full";
    const auto proposed = [] { return originals::propose_default_choice(std::nullopt, "Family"); };
    ASSERT_EQ(proposed().drive, drives.backup().string()) << "writable, it is proposed";

    const std::string said = testing_support::in_second_mounts(
        {{drives.backup(), drives.backup(), true}}, [&] {
            const auto choice = proposed();
            return choice.reason.value_or("proposed " + choice.folder);
        });
    if (testing_support::skipped(said)) std::cout << "read-only mount not tried here: " << said << '\n';
    else EXPECT_EQ(said, "no_second_drive");
    {
        file_fixtures::UnwritableFolder unwritable(drives.backup());
        if (unwritable.held()) {
            EXPECT_EQ(proposed().reason, "no_second_drive");
        }
    }
    EXPECT_TRUE(fs::is_empty(drives.backup())) << "the write test left nothing behind";
    EXPECT_EQ(proposed().drive, drives.backup().string());
}

}  // namespace
