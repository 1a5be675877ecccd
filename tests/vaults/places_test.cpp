// Where vaults may live: file systems, the drives of a fake mount table, names, folder
// checks, containment, drive facts and the folder settings that follow a moved library.
#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.h"
#include "settings/settings.h"
#include "vaults/places.h"
#include "support/vault_env.h"
#include "vaults/vaults.h"

namespace vaults_places_test {

namespace fs = std::filesystem;
using testing_support::FakeDrives;
using testing_support::ScopedEnv;
using testing_support::TempHome;

// filesystem_refusal answers with an optional text: empty means the drive may hold vaults, and a
// value is the sentence shown to the user. The cases below check both that the sentence names the
// file system and that it gives the matching reason.
TEST(VaultFileSystems, AllowedAndRefusedNamingTheFileSystem) {
    using platform::DriveKind;
    for (const char* ok : {"ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs3", "ntfs-3g"})
        EXPECT_FALSE(platform::filesystem_refusal(ok, DriveKind::Fixed)) << ok;
    struct Case {
        const char* fs;
        DriveKind kind;
        const char* says;
    };
    // Each row is held to two fragments of one sentence. For "cifs" the text must contain "This
    // drive is cifs." as well as "on another computer", so a reason without the file system's name
    // fails.
    for (const Case& c : {Case{"vfat", DriveKind::Removable, "silently drops file details"},
                          Case{"exfat", DriveKind::Removable, "silently drops file details"},
                          Case{"nfs4", DriveKind::Network, "on another computer"},
                          Case{"fuse.sshfs", DriveKind::Network, "on another computer"},
                          Case{"cifs", DriveKind::Network, "on another computer"},
                          Case{"tmpfs", DriveKind::Memory, "loses it when the computer shuts down"},
                          Case{"ramfs", DriveKind::Memory, "loses it when the computer shuts down"}}) {
        auto why = platform::filesystem_refusal(c.fs, c.kind);
        ASSERT_TRUE(why) << c.fs;
        EXPECT_NE(why->find(std::string("This drive is ") + c.fs + "."), std::string::npos) << *why;
        EXPECT_NE(why->find(c.says), std::string::npos) << *why;
    }
    // A disc is refused with its reason, never a bare "not here".
    for (auto [fs, kind] : {std::pair{"iso9660", DriveKind::Optical}, std::pair{"udf", DriveKind::Other},
                            std::pair{"ext4", DriveKind::Optical}}) {
        // Either sign of a disc is enough: "udf" is caught by its name although the kind is Other,
        // and "ext4" by its Optical kind although that file system is allowed on a Fixed drive.
        auto why = platform::filesystem_refusal(fs, kind);
        ASSERT_TRUE(why) << fs;
        EXPECT_NE(why->find("disc"), std::string::npos) << *why;
        EXPECT_NE(why->find("Choose a different drive."), std::string::npos) << *why;
    }
    {
        // The braces limit the variable to these three calls. With it set, tmpfs and the otherwise
        // unlisted overlay are accepted, but vfat stays refused, because the override does not
        // lift the rule about lost file details.
        ScopedEnv any("ORRERIUM_ALLOW_ANY_FS", "1");
        EXPECT_FALSE(platform::filesystem_refusal("tmpfs", DriveKind::Memory));
        EXPECT_FALSE(platform::filesystem_refusal("overlay", DriveKind::Other));
        EXPECT_TRUE(platform::filesystem_refusal("vfat", DriveKind::Removable));
    }
}

TEST(VaultDrives, ConnectedDrivesOfTheMountTable) {
    TempHome home;
    FakeDrives drives(home.base() / "drives");
    auto list = platform::connected_drives();
    // ASSERT rather than EXPECT, since list[0] on the next line would read past the end of an
    // empty list.
    ASSERT_EQ(list.size(), 5u);  // "/", backup, nas, ram, stick; /proc left out
    EXPECT_EQ(list[0].mount_point, "/");
    // Only "/" is held to a position in the list. The rest are looked up by mount point, and by.at
    // throws for a drive that is absent, where operator[] would quietly supply a blank Drive.
    std::map<std::string, platform::Drive> by;
    for (const auto& d : list) by[d.mount_point] = d;
    const auto& backup = by.at(drives.backup().string());
    EXPECT_EQ(backup.filesystem, "ext4");
    EXPECT_EQ(backup.kind, platform::DriveKind::Fixed);
    EXPECT_EQ(backup.uuid, "1111-aaaa");
    EXPECT_EQ(backup.label, "Backup");
    EXPECT_TRUE(backup.free_bytes && backup.total_bytes);
    EXPECT_EQ(by.at(drives.stick().string()).kind, platform::DriveKind::Removable);
    EXPECT_EQ(by.at(drives.nas().string()).kind, platform::DriveKind::Network);
    EXPECT_EQ(by.at(drives.ram().string()).kind, platform::DriveKind::Memory);
}

TEST(VaultNames, Checks) {
    struct Case {
        std::string name;
        std::string answer;  // the trimmed name, or the refusal
    };
    const std::string hundred(100, 'a'), hundred_one(101, 'a');
    // These marks are invisible themselves but reorder what is shown: after U+202E the text
    // "gpj.exe" is displayed as "exe.jpg". The refusal targets the marks, so right-to-left letters
    // must still get through.
    const std::string direction = "A vault name cannot contain characters that change the direction of the text around them.";
    for (const Case& c : {
             Case{"  Family  ", "Family"},
             Case{"   ", "Give the vault a name."},
             Case{hundred, hundred},
             Case{std::string(99, 'a') + "\u00e9", std::string(99, 'a') + "\u00e9"},
             Case{hundred_one, "That name is too long. Keep it under 100 characters."},
             Case{std::string(100, 'a') + "\u00e9", "That name is too long. Keep it under 100 characters."},
             Case{"Trip\u202Egpj.exe", direction},
             Case{"\u2067Family", direction},
             Case{"Fam\u200Fily", direction},
             Case{"Fam\u061Cily", direction},
             Case{"\u05D0\u05D1 Family", "\u05D0\u05D1 Family"},  // Hebrew letters themselves are fine
             Case{"a/b", "A vault name cannot contain \u201c/\u201d. A name is one folder, not a path."},
             Case{"Trip.", "A vault name cannot end with a period."},
             Case{"_orrerium APP data", "\u201c_orrerium APP data\u201d is Orrerium's own data folder, not a vault name."},
             Case{"con.2024", "con.2024"},
             Case{".Orrerium", "\u201c.Orrerium\u201d is the name of the folder every library keeps its catalog in, not a "
                               "vault name."},
             Case{".orrerium-old", ".orrerium-old"},
             // A hundred characters, but more bytes than a folder name holds.
             Case{[] { std::string s; for (int i = 0; i < 85; ++i) s += "\u732b"; return s; }(),
                  [] { std::string s; for (int i = 0; i < 85; ++i) s += "\u732b"; return s; }()},
             Case{[] { std::string s; for (int i = 0; i < 86; ++i) s += "\u732b"; return s; }(),
                  "That name takes 258 bytes as a folder name, and a folder name can hold at most 255. Use a shorter "
                  "name."},
             Case{std::string("a\0b", 3), "A vault name cannot contain control characters."},
         }) {
        auto r = vaults::check_vault_name(c.name);
        // Success and refusal are folded into one string, so a single comparison covers both the
        // trimmed name and the exact wording of an error.
        EXPECT_EQ(r ? *r : r.error(), c.answer) << c.name;
    }

    // A later display name is shorter, may hold what a folder name cannot, and is just as
    // free of invisible characters.
    for (const Case& c : {
             Case{" Trip: 2024/25 ", "Trip: 2024/25"},
             Case{std::string(80, 'a'), std::string(80, 'a')},
             Case{std::string(81, 'a'), "That name is too long. Keep it under 80 characters."},
             Case{"Trip\u202Egpj.exe", direction},
             Case{"a\nb", "A vault name cannot contain control characters."},
             Case{"  ", "Give the vault a name."},
         }) {
        // The display check trims as the folder check does, but lets the slash and colon of "Trip:
        // 2024/25" through. Its limit falls between 80 and 81 characters, and control characters
        // such as a newline are still refused.
        auto r = vaults::check_vault_display_name(c.name);
        EXPECT_EQ(r ? *r : r.error(), c.answer) << c.name;
    }
}

// The first argument is the outer folder, and a folder counts as within itself. Doubled slashes,
// "." and a trailing slash make no difference. "OrreriumOld" begins with the same text as
// "Orrerium" but is another component, so a plain prefix comparison would get it wrong.
TEST(VaultPlaces, ContainmentByWholeComponents) {
    EXPECT_TRUE(vaults::path_is_within("/mnt/e/Orrerium", "/mnt/e/Orrerium"));
    EXPECT_TRUE(vaults::path_is_within("/mnt/e/Orrerium", "/mnt/e/Orrerium/Family"));
    EXPECT_TRUE(vaults::path_is_within("/mnt/e/Orrerium/", "/mnt/e//Orrerium/./Family"));
    EXPECT_FALSE(vaults::path_is_within("/mnt/e/Orrerium", "/mnt/e/OrreriumOld"));
    EXPECT_FALSE(vaults::path_is_within("/mnt/e/Orrerium", "/mnt/e"));
    EXPECT_FALSE(vaults::path_is_within("/mnt/e/Orrerium", "/mnt/e/orrerium/Family"));  // Linux: case counts
    // The key drops surrounding spaces and a trailing slash so that two spellings of one mount
    // point compare equal. "/" must keep its slash, and "E:", which is no absolute path here,
    // gives an empty key.
    EXPECT_EQ(vaults::drive_key("  /media/me/Disk/ "), "/media/me/Disk");
    EXPECT_EQ(vaults::drive_key("/"), "/");
    EXPECT_EQ(vaults::drive_key("E:"), "");
}

TEST(VaultPlaces, AllowedRootsAndDriveSentences) {
    TempHome home;
    // The first two records differ by a trailing slash and therefore name the same drive. The home
    // vault folder plus three records would make four roots; merging the duplicate leaves the
    // three expected below.
    std::vector<vaults::RegisteredRoot> roots{{"/media/me/Backup", "  Backup ", "u", false, "01JAN2026"},
                                              {"/media/me/Backup/", "", "u", false, "01JAN2026"},
                                              {"/media/me/Plain", "   ", "", true, "01JAN2026"}};
    auto allowed = vaults::allowed_roots(roots);
    ASSERT_EQ(allowed.size(), 3u);
    EXPECT_EQ(allowed[0], home.vault_parent().string());
    // A registered drive contributes its Orrerium folder, not the whole drive, which is why a path
    // in OrreriumX beside it is refused.
    EXPECT_EQ(allowed[1], "/media/me/Backup/Orrerium");
    EXPECT_TRUE(vaults::is_under_allowed_root((home.vault_parent() / "Family").string(), roots));
    EXPECT_TRUE(vaults::is_under_allowed_root("/media/me/Backup/Orrerium/Family", roots));
    EXPECT_FALSE(vaults::is_under_allowed_root("/media/me/Backup/OrreriumX", roots));
    EXPECT_FALSE(vaults::is_under_allowed_root("/media/me/Other/Orrerium/A", roots));

    settings::Settings s;
    s.library_root = "/media/me/Backup/Orrerium/Family";  // the drive is not mounted here
    // The stored label "  Backup " appears trimmed after the dash. The blank label of the Plain
    // drive drops the dash as well, so that sentence runs straight on from the path to the comma.
    EXPECT_EQ(vaults::missing_drive_sentence(s, roots),
              "This vault is on drive /media/me/Backup \u2014 Backup, and that drive is not connected. Plug it in and "
              "try again. Orrerium will not file your photographs anywhere else.");
    s.library_root = "/media/me/Plain/Orrerium/X";
    EXPECT_NE(vaults::missing_drive_sentence(s, roots)->find("drive /media/me/Plain, and"), std::string::npos);
    // This library lies under none of the registered drives, so there is no drive to ask for and
    // no sentence is returned.
    s.library_root = "/media/me/Photos";
    EXPECT_FALSE(vaults::missing_drive_sentence(s, roots));
}

TEST(VaultFolderCheck, Refusals) {
    TempHome home;
    FakeDrives drives(home.base() / "drives");
    const fs::path dh = home.data_home();
    fs::create_directories(dh);
    settings::Settings s;
    const fs::path lib = home.vault_parent() / "Open";
    fs::create_directories(lib);
    s.library_root = lib.string();
    s.raw_vault_dir = (home.base() / "raw").string();
    // One archived record is enough for both directions of the overlap check: a folder inside
    // "Old", and the vault parent that contains it.
    std::vector<vaults::VaultRecord> records(1);
    records[0].path = (home.vault_parent() / "Old").string();
    records[0].name = "Old";
    records[0].state = "archived";
    const fs::path full = home.vault_parent() / "Full";
    fs::create_directories(full);
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // any check looks into the folder.
    std::ofstream(full / "x.jpg") << "x";
    const fs::path vault_like = home.vault_parent() / "Vaultish";
    // Like Full, this folder already has a file in it, yet it is accepted. The difference is
    // .orrerium/catalog.db, and since that file is empty here, acceptance cannot depend on a
    // readable catalog.
    fs::create_directories(vault_like / ".orrerium");
    std::ofstream(vault_like / ".orrerium" / "catalog.db") << "";
    std::ofstream(vault_like / "photo.jpg") << "x";

    struct Case {
        std::string path;
        std::string starts;  // the start of the refusal; empty = accepted
    };
    // Some paths break several rules, and the expected text fixes which one is reported. The vault
    // parent holds the archived vault, the open vault and other folders, but the answer must name
    // the archived vault.
    for (const Case& c : {
             Case{"", "Choose a folder for the vault."},
             Case{"Photos/Family", "Photos/Family is not a full path."},
             Case{drives.backup().string(), drives.backup().string() + " is the root of a drive."},
             Case{"/", "/ is the root of a drive."},
             Case{"/usr/share/photos", "/usr/share/photos is inside the system folder /usr. Orrerium will not put"},
             Case{"/etc", "/etc is inside the system folder /etc."},
             Case{(dh / "x").string(), (dh / "x").string() + " is inside Orrerium's own data folder."},
             Case{(home.vault_parent() / "Old" / "Inner").string(),
                  (home.vault_parent() / "Old" / "Inner").string() + " is inside the archived vault \u201cOld\u201d."},
             Case{(lib / "sub").string(), (lib / "sub").string() + " is inside the vault that is open right now."},
             Case{home.vault_parent().string(), home.vault_parent().string() + " contains the archived vault \u201cOld\u201d."},
             Case{(home.base() / "raw").string(), (home.base() / "raw").string() + " is inside the RAW vault."},
             Case{full.string(), full.string() + " already has files in it"},
             Case{vault_like.string(), ""},
             Case{(home.vault_parent() / "New").string(), ""},
         }) {
        // The nullopt means no registered vault is exempt, so the archived record counts against
        // every path in the table.
        auto r = vaults::check_vault_folder(c.path, s, records, dh, std::nullopt, true);
        if (c.starts.empty()) EXPECT_TRUE(r) << c.path << ": " << r.error();
        else {
            // Stops here if the path was accepted, because r.error() has no value to read on
            // success. Only the beginning of the message is compared, which leaves the advice
            // after it free to change.
            ASSERT_FALSE(r) << c.path;
            EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
        }
    }
    // A home kept below a system folder (/var/home on some systems) is the user's own.
    {
        // dh was taken before HOME changed and still points into the temporary home. What the new
        // HOME alters is the system folder rule: below /var, the user's own home is accepted while
        // /var/lib stays refused.
        ScopedEnv var_home("HOME", "/var/home/someone");
        EXPECT_TRUE(vaults::check_vault_folder("/var/home/someone/Pictures/Orrerium/A", s, records, dh, std::nullopt,
                                               true));
        EXPECT_FALSE(vaults::check_vault_folder("/var/lib/A", s, records, dh, std::nullopt, true));
        // /run/media is where desktop systems mount removable drives, so it is exempt from the
        // rule for /run whatever HOME is. /run/user gets no such exemption.
        EXPECT_TRUE(vaults::check_vault_folder("/run/media/someone/Disk/Orrerium/A", s, records, dh, std::nullopt,
                                               true));
        EXPECT_FALSE(vaults::check_vault_folder("/run/user/0/A", s, records, dh, std::nullopt, true));
    }
    // Opening a registered vault does not trip over its own record.
    EXPECT_TRUE(vaults::check_vault_folder(records[0].path, s, records, dh, core::normalize_path(records[0].path), false));
}

TEST(DriveFactsOfAPath, FloorIsTheImportFloor) {
    // The rule holds gigabytes, a percentage and whether it is enforced; the larger amount wins.
    // On a 100 GiB drive 5% is 5 GiB, so the 10 GiB figure applies, which is 10737418240 bytes.
    // Free space equal to the floor is still enough, and one byte less is below it.
    vaults::FloorRule rule{10, 5, true};
    auto f = vaults::facts_from("/m", "ext4", 10737418240ull, 100ull << 30, rule);
    EXPECT_EQ(f.floor_bytes, 10737418240ull);
    EXPECT_FALSE(f.below_floor);
    f = vaults::facts_from("/m", "ext4", 10737418239ull, 100ull << 30, rule);
    EXPECT_TRUE(f.below_floor);
    // Here the percentage wins: 5% of 1000000000000 bytes is 50000000000, more than 10 GiB.
    EXPECT_EQ(vaults::facts_from("/m", "ext4", 0, 1000000000000ull, rule).floor_bytes, 50000000000ull);
    // The floor the governor settings set is the one reported, and none when it is off.
    f = vaults::facts_from("/m", "ext4", 40ull << 30, 100ull << 30, vaults::FloorRule{50, 40, true});
    EXPECT_EQ(f.floor_bytes, 50ull << 30);
    EXPECT_EQ(f.floor_gb, 50u);
    // The rule asked for 40 percent but 25 is reported, so the percentage is capped. 25% of 100
    // GiB is 25 GiB, hence the floor is the 50 GiB figure, and 40 GiB free falls below it.
    EXPECT_EQ(f.floor_pct, 25u);
    EXPECT_TRUE(f.below_floor);
    f = vaults::facts_from("/m", "ext4", 1, 100ull << 30, vaults::FloorRule{50, 5, false});
    EXPECT_FALSE(f.below_floor);
    EXPECT_FALSE(f.floor_enforced);
    EXPECT_EQ(f.floor_bytes, 0u);
    EXPECT_EQ(vaults::facts_from("/m", "", 1, 2, rule).filesystem, "Unknown");
    EXPECT_FALSE(vaults::facts_from("/m", "vfat", 1, 2, rule).is_ntfs);
    // is_ntfs is true for btrfs, so it must not be read as meaning NTFS alone.
    EXPECT_TRUE(vaults::facts_from("/m", "btrfs", 1, 2, rule).is_ntfs);
}

TEST(DriveFactsOfAPath, ReportsTheMountAndItsFileSystem) {
    TempHome home;
    FakeDrives drives(home.base() / "drives");
    // The folder has to exist, since a path that cannot be read gives an error. It is an ordinary
    // folder on the stick, which shows that the answer names the mount point above it and not the
    // path asked about.
    fs::create_directories(drives.stick() / "DCIM");
    auto f = vaults::drive_space((drives.stick() / "DCIM").string(), {});
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->drive, drives.stick().string());
    EXPECT_EQ(f->filesystem, "vfat");
    EXPECT_FALSE(f->is_ntfs);
    auto missing = vaults::drive_space("/no/such/place", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not read free space for /no/such/place \u2014 the drive may be disconnected.");
}

// GoogleTest builds a new fixture for each test, so each gets its own folder. No settings file is
// written here, and the missing file test relies on that.
class RewriteFolderSettings : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    // Members are initialized in the order declared, so dir must stay above file, whose path is
    // built from it.
    fs::path file = dir / "settings.json";

    settings::Settings reread() {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto s = settings::parse_settings(text);
        // ASSERT_TRUE cannot be used in a function that returns a value. A parse error is recorded
        // with EXPECT_TRUE, and default settings are returned so that the caller can carry on.
        EXPECT_TRUE(s) << s.error();
        return s ? *s : settings::Settings{};
    }
};

TEST_F(RewriteFolderSettings, FoldersInsideFollowSiblingsDoNot) {
    settings::Settings s;
    s.library_root = "/media/d/Orrerium/Family";
    s.staging_dir = "/media/d/Orrerium/Family/.orrerium/staging";
    s.archive_dir = "/media/d/Orrerium/Family";
    s.raw_vault_dir = "/media/d/Orrerium/FamilyRAW";
    s.memes_dir = "/media/d/Orrerium/Family/";
    s.screenshots_dir = "/media/d/Orrerium/family/Shots";
    s.video_folder_dir = "   ";
    s.unsure_dir = "/elsewhere/Unsure";
    s.theme = "light";
    std::ofstream(file) << settings::serialize_pretty(s);

    // A folder follows when it equals the old library or lies inside it, and keeps its tail, as
    // .orrerium/staging does. FamilyRAW and lowercase "family" are different components and stay.
    // The moved memes folder loses its trailing slash, while the blank video folder keeps its
    // three spaces.
    ASSERT_TRUE(vaults::rewrite_folder_settings(file, "/media/d/Orrerium/Family", "/media/e/Orrerium/Family"));
    auto after = reread();
    EXPECT_EQ(after.library_root, "/media/e/Orrerium/Family");
    EXPECT_EQ(after.staging_dir, "/media/e/Orrerium/Family/.orrerium/staging");
    EXPECT_EQ(after.archive_dir, "/media/e/Orrerium/Family");
    EXPECT_EQ(after.raw_vault_dir, "/media/d/Orrerium/FamilyRAW");
    EXPECT_EQ(after.memes_dir, "/media/e/Orrerium/Family");
    EXPECT_EQ(after.screenshots_dir, "/media/d/Orrerium/family/Shots");
    EXPECT_EQ(after.video_folder_dir, "   ");
    EXPECT_EQ(after.unsure_dir, "/elsewhere/Unsure");
    EXPECT_EQ(after.theme, "light");
}

TEST_F(RewriteFolderSettings, MissingFileGetsDefaultsUnreadableFileIsKept) {
    // With no file to read, one is created from the defaults, and its library root is the new
    // folder although no saved settings named the old one.
    ASSERT_TRUE(vaults::rewrite_folder_settings(file, "/a", "/b"));
    EXPECT_EQ(reread().library_root, "/b");

    // This cuts the JSON off after a comma so that it cannot be parsed. Writing defaults over it
    // would lose what the user had, so the call must fail and leave the file exactly as it was,
    // which the last check compares in full.
    std::ofstream(file, std::ios::trunc) << "{\"theme\": \"dark\",";
    auto r = vaults::rewrite_folder_settings(file, "/a", "/b");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("left your settings as they are"), std::string::npos) << r.error();
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"theme\": \"dark\",");
}

}  // namespace
