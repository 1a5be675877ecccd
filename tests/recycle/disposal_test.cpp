// Disposal of import sources: the kept sentences, which other vault a path belongs to, the
// file-system check of the library copy, and the side files that travel with a photo.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/paths.h"
#include "recycle/disposal.h"
#include "support/scoped_env.h"
#include "support/second_mount.h"
#include "support/trash_env.h"
#include "support/vault_env.h"

namespace recycle_disposal_test {

namespace fs = std::filesystem;
using recycle::CompanionKind;
using recycle::DisposalKind;
using recycle::SourceDisposal;
using testing_support::TrashEnv;

// Each brace list fills a SourceDisposal in order: the kind, a detail whose meaning depends on
// that kind (a reason, a vault name or a drive), and a third string, which in this test only the
// NotNtfs case fills, with the file system's name.
TEST(SourceDisposal, KeptSentencesCarryTheirDetail) {
    EXPECT_EQ(recycle::source_kept_reason({DisposalKind::Refused, "it is protected", {}}),
              "The source file was kept: it is protected");
    EXPECT_EQ(recycle::source_kept_reason({DisposalKind::CopyUnproven, "/lib/a.jpg is empty", {}}),
              "The source file was kept because Orrerium could not re-prove its own copy: /lib/a.jpg is empty");
    EXPECT_EQ(recycle::source_kept_reason({DisposalKind::OtherVault, "Family", {}}),
              "The source file was kept: it belongs to your Family vault. Moving it out would leave that vault's own "
              "catalog pointing at a file that is no longer there. Open that vault to work on its files.");
    // This longer sentence is pinned by how often it names the drive and the file system and by
    // its ending, so the wording between may change while those hold.
    const std::string not_ntfs = recycle::source_kept_reason({DisposalKind::NotNtfs, "/media/me/Stick", "exfat"});
    std::size_t drives = 0, systems = 0;
    // Each search starts one character after the last hit; starting at the hit itself would find
    // it again and never end.
    for (std::size_t at = not_ntfs.find("/media/me/Stick"); at != std::string::npos; at = not_ntfs.find("/media/me/Stick", at + 1)) ++drives;
    for (std::size_t at = not_ntfs.find("exfat"); at != std::string::npos; at = not_ntfs.find("exfat", at + 1)) ++systems;
    EXPECT_EQ(drives, 1u);
    EXPECT_EQ(systems, 2u);
    EXPECT_TRUE(not_ntfs.ends_with("Nothing was lost; the file is in both places."));
    EXPECT_EQ(recycle::source_kept_reason({DisposalKind::Dispose, {}, {}}), "");
}

class OtherVault : public ::testing::Test {
  protected:
    // The member initializers run in declaration order, so dir must stay first, and parent must
    // stay ahead of data_home and library, which are built from it.
    testing_support::TempDir dir;
    fs::path parent = dir / "home/Pictures/Orrerium";
    fs::path data_home = parent / "_Orrerium App Data";
    fs::path drive = dir / "media/Backup";
    fs::path bare_drive = dir / "media/Bare";
    fs::path library = parent / "Family";
    // Every test gets a fresh fixture, so a root that one test adds here does not reach another.
    recycle::VaultPlaces places;

    void SetUp() override {
        // Only folders are made. The photo paths asked about later have no file behind them, so
        // the lookup has to work from the path and its folders.
        for (const auto& d : {parent / "Family/2019", parent / "Travel/2020", data_home, drive / "Orrerium/Old",
                              bare_drive / "Orrerium/Misc", parent / "Travel/Inner"})
            fs::create_directories(d);
        // The labels are padded on purpose: " Backup " must come out as "Backup", and a label of
        // blanks alone must leave just the drive's path, with no dash after it.
        places.registered = {{drive.string(), " Backup ", "u1", false, "t"}, {bare_drive.string(), "  ", "u2", false, "t"}};
        places.allowed_roots = {parent.string(), (drive / "Orrerium").string(), (bare_drive / "Orrerium").string()};
        places.data_home = data_home;
        places.default_vault_parent = parent;
        places.data_home_candidate = data_home;
    }
};

TEST_F(OtherVault, NamesTheVaultOrTheDriveAPathBelongsTo) {
    const std::vector<fs::path> open_library{library};
    struct Case {
        fs::path path;
        std::optional<std::string> vault;
    };
    // Under the default parent the vault is the first folder below it, so Travel/2020/a.jpg gives
    // "Travel"; on a registered drive the answer is the drive and its label. The parent itself
    // lies in a root but in no vault folder, hence the plain "other".
    const std::vector<Case> cases = {
        {parent / "Travel/2020/a.jpg", "Travel"},
        {parent / "Travel/2020/not-yet.jpg", "Travel"},
        {library / "2019/a.jpg", std::nullopt},     // the open library's own folders
        {data_home / "settings.json", std::nullopt},  // the data home is nobody's vault
        {drive / "Orrerium/Old/a.jpg", drive.string() + " — Backup"},
        {bare_drive / "Orrerium/Misc/a.jpg", bare_drive.string()},
        {dir / "elsewhere/a.jpg", std::nullopt},
        {parent, "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(recycle::other_vault_name(open_library, c.path, places), c.vault) << c.path;

    // Of two places that both hold the path, the longer one decides.
    places.allowed_roots.push_back((parent / "Travel").string());
    // Below parent the first folder is Travel, below parent/Travel it is Inner, so the answer
    // shows which root was used. That root is added only after the loop, whose rows expect the
    // shorter one to decide.
    EXPECT_EQ(recycle::other_vault_name(open_library, parent / "Travel/Inner/b.jpg", places), "Inner");
    // A library folder inside another place still counts as the open library's own.
    EXPECT_EQ(recycle::other_vault_name({parent / "Travel"}, parent / "Travel/2020/a.jpg", places), std::nullopt);
}

// A folder deep inside a vault bound at another path (a card reader's folder, say): its chain
// through the second name never meets the vault's folders, yet it is that vault's all the same;
// a folder of the open library bound the same way stays the open library's own.
TEST_F(OtherVault, AVaultsFolderBoundAtAnotherPathIsStillThatVaults) {
    const std::vector<fs::path> open_library{library};
    const fs::path card = dir / "card", own = dir / "own";
    // A mount point has to exist before anything can be bound on it.
    fs::create_directories(card);
    fs::create_directories(own);
    // The answers are joined into one string because the helper hands back a string, which may
    // instead say why the mounts could not be made.
    const std::string said = testing_support::in_second_mounts(
        {{parent / "Travel/2020", card}, {library / "2019", own}}, [&] {
            std::string out;
            // The mount point itself is asked about too, not just a file in it: there the path has
            // no further folder to climb through before leaving the mount.
            for (const fs::path& p : {card / "a.jpg", card, own / "a.jpg"}) {
                const auto vault = recycle::other_vault_name(open_library, p, places);
                out += vault ? *vault + ";" : std::string("none;");
            }
            return out;
        });
    // This has to come before the comparison, since a skip message is not a list of answers and
    // would fail it.
    if (testing_support::skipped(said)) GTEST_SKIP() << said;
    EXPECT_EQ(said, "Travel;Travel;none;");
    // Reached the usual way, the mount points are nobody's.
    EXPECT_EQ(recycle::other_vault_name(open_library, card / "a.jpg", places), std::nullopt);
}

TEST(CopyFilesystem, MoveTrustsOnlyTheFileSystemsLibrariesLiveOn) {
    testing_support::TempDir dir;
    testing_support::FakeDrives drives(dir / "drives");
    TrashEnv::write(drives.backup() / "lib/a.jpg", "a");
    TrashEnv::write(drives.stick() / "lib/a.jpg", "a");
    TrashEnv::write(drives.ram() / "lib/a.jpg", "a");
    EXPECT_EQ(recycle::check_copy_filesystem(std::nullopt),
              (SourceDisposal{DisposalKind::CopyUnproven, "the catalog row does not name a library file", {}}));
    EXPECT_EQ(recycle::check_copy_filesystem(drives.backup() / "lib/a.jpg"), (SourceDisposal{DisposalKind::Dispose, {}, {}}));
    // NotNtfs covers more than its name says: vfat here and tmpfs below both give it. The detail
    // is the drive's folder, not the file's path.
    EXPECT_EQ(recycle::check_copy_filesystem(drives.stick() / "lib/a.jpg"),
              (SourceDisposal{DisposalKind::NotNtfs, drives.stick().string(), "vfat"}));
    {
        // The variable is set to "0" outright so that a value inherited from the surrounding
        // environment cannot decide this half; the block ends it before the other value is tried.
        testing_support::ScopedEnv strict("ORRERIUM_ALLOW_ANY_FS", "0");
        EXPECT_EQ(recycle::check_copy_filesystem(drives.ram() / "lib/a.jpg"),
                  (SourceDisposal{DisposalKind::NotNtfs, drives.ram().string(), "tmpfs"}));
    }
    {
        testing_support::ScopedEnv loose("ORRERIUM_ALLOW_ANY_FS", "1");
        EXPECT_EQ(recycle::check_copy_filesystem(drives.ram() / "lib/a.jpg").kind, DisposalKind::Dispose);
    }
    // With no file system reported, the answer is a kind of its own, and its detail names the
    // whole file path instead of a drive.
    const auto unknown = recycle::check_copy_filesystem(dir / "unplugged/lib/a.jpg");
    EXPECT_EQ(unknown, (SourceDisposal{DisposalKind::FilesystemUnknown,
                                       fmt::format("the system did not report a file system for {}",
                                                   (dir / "unplugged/lib/a.jpg").string()),
                                       {}}));
}

TEST(Companions, CandidatesOfAnEditedIphonePhoto) {
    std::map<std::string, CompanionKind> names;
    std::vector<std::string> order;
    for (const auto& [kind, name] : recycle::companion_candidates("IMG_E0042.HEIC")) {
        // emplace reports false for a name already in the map, so a candidate offered twice fails
        // here even if both have the same kind.
        EXPECT_TRUE(names.emplace(name, kind).second) << "twice: " << name;
        order.push_back(name);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    const std::map<std::string, CompanionKind> expected_subset = {
        {"img_0042.aae", CompanionKind::Edit},          {"img_e0042.aae", CompanionKind::Edit},
        {"img_e0042.heic.aae", CompanionKind::Edit},    {"img_e0042.thm", CompanionKind::Thumbnail},
        {"img_e0042.xmp", CompanionKind::Xmp},          {"img_e0042.heic.xmp", CompanionKind::Xmp},
        {"img_e0042.heic.json", CompanionKind::TakeoutJson},
        {"img_e0042.heic.supplemental-metadata.json", CompanionKind::TakeoutJson},
        {"img_e0042.json", CompanionKind::TakeoutJson},
    };
    // The presence check must stop the test, because at() throws for a missing name.
    for (const auto& [name, kind] : expected_subset) {
        ASSERT_TRUE(names.count(name)) << name;
        EXPECT_EQ(names.at(name), kind) << name;
    }
    // Together with the loop above, equal sizes make this an exact match, despite the map's name:
    // one extra candidate fails the test.
    EXPECT_EQ(names.size(), expected_subset.size());
    // The AAE of the original photo is added only for IMG_E followed by digits alone.
    auto has = [](const char* file, const std::string& name) {
        for (const auto& [kind, n] : recycle::companion_candidates(file))
            if (n == name) return true;
        return false;
    };
    EXPECT_FALSE(has("IMG_E12a.HEIC", "img_12a.aae"));
    // The mixed-case prefix Img_E does not count, while IMG_E and the img_e below do.
    EXPECT_FALSE(has("Img_E0042.HEIC", "img_0042.aae"));
    EXPECT_FALSE(has("IMG_E.HEIC", "img_.aae"));
    // One digit is enough, and the source need not be a HEIC.
    EXPECT_TRUE(has("img_e7.jpg", "img_7.aae"));
}

TEST(Companions, FoundBesideTheSourceInAnyLetterCasePlainFilesOnly) {
    testing_support::TempDir dir;
    const fs::path in = dir / "DCIM";
    for (const char* name : {"IMG_E0042.HEIC", "IMG_0042.AAE", "IMG_E0042.xmp", "IMG_E0042.HEIC.json", "other.jpg",
                             "IMG_E0042.AAE.bak"})
        TrashEnv::write(in / name, "x");
    // The name matches the thumbnail candidate img_e0042.thm, so only the entry's type can rule it
    // out.
    fs::create_directories(in / "IMG_E0042.THM");                          // a folder is no companion
    // The link leads to an existing plain file, so a check that followed links would accept it.
    fs::create_symlink(in / "other.jpg", in / "IMG_E0042.HEIC.xmp");       // nor is a link
    const auto found = recycle::source_companions(in / "IMG_E0042.HEIC");
    // Paths keep the spelling on disk while names are in lower case, and the order follows the
    // names: "img_0042.aae" precedes "img_e0042.heic.json" because '0' sorts before 'e'.
    EXPECT_EQ(found, (std::vector<recycle::SourceCompanion>{
                         {(in / "IMG_0042.AAE").string(), "img_0042.aae", CompanionKind::Edit},
                         {(in / "IMG_E0042.HEIC.json").string(), "img_e0042.heic.json", CompanionKind::TakeoutJson},
                         {(in / "IMG_E0042.xmp").string(), "img_e0042.xmp", CompanionKind::Xmp},
                     }));

    // A source named like one of its own candidates is not its own companion.
    TrashEnv::write(dir / "x/shot.xmp", "s");
    TrashEnv::write(dir / "x/shot.xmp.xmp", "s");
    // Swapping the extension of shot.xmp for .xmp gives the source itself, which must be left out;
    // adding .xmp to the full name gives shot.xmp.xmp, the one companion.
    const auto own = recycle::source_companions(dir / "x/shot.xmp");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].name, "shot.xmp.xmp");
    // The byte FF never occurs in valid UTF-8; such a name must give an empty list, as must a
    // folder that does not exist.
    EXPECT_TRUE(recycle::source_companions(dir / "x/ph\xFF.jpg").empty());
    EXPECT_TRUE(recycle::source_companions(dir / "missing-folder/a.jpg").empty());
}

}  // namespace
