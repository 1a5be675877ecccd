// Re-pointing the vaults of a disk that came back at another mount point, through the
// dispatcher as the Vaults page and the wizard call it: the proof by UUID, the refusals that
// change nothing, the journal line written before any catalog, the catalogs, drive list,
// registry and open library following, the put-back after a failed registry save, and undo
// and history. The disk "moves" by renaming its folder and rewriting a fake mount table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "platform/durable.h"
#include "support/fresh_catalog.h"
#include "core/paths.h"
#include "jobs/gate.h"
#include "support/cut_short_acts.h"
#include "support/fake_system.h"
#include "support/library_consistency.h"
#include "support/published_switches.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "vaults/records.h"
#include "vaults/repoint.h"
#include "support/test_child.h"
#include "undng/journal.h"
#include "support/vault_env.h"

namespace vaults_repoint_test {

namespace fs = std::filesystem;
using core::Json;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Repoint : public ::testing::Test {
  protected:
    // Settings the test changes publish the mode in force and the protected-copy roots: put back
    // at its end, after every job it started.
    testing_support::KeptPublishedSwitches switches;
    testing_support::TempHome home;
    testing_support::FakeDrives drives{home.base() / "drives"};
    testing_support::Commands c;
    fs::path old_family = drives.backup() / "Orrerium" / "Family";
    fs::path new_family = drives.other_backup() / "Orrerium" / "Family";
    fs::path new_work = drives.other_backup() / "Orrerium" / "Work";
    std::string display = drives.backup().string() + " \u2014 Backup";
    std::string to = drives.other_backup().string();

    void SetUp() override {
        ASSERT_TRUE(c.call("vault_create", {{"name", "Work"}, {"drive", drives.backup().string()}}));
        ASSERT_TRUE(c.call("vault_create", {{"name", "Family"}, {"drive", drives.backup().string()}}));
        // A vault on the same disk outside its Orrerium folder stays where it is.
        auto reg = vaults::load_registry(home.data_home()).registry;
        fs::create_directories(drives.backup() / "Pictures");
        reg.vaults.push_back({(drives.backup() / "Pictures").string(), "Pictures", "2024-01-01 10:00:00", {}, "archived"});
        ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
        auto s = c.state.settings_copy();
        s.staging_dir = (old_family / ".orrerium" / "staging").string();
        ASSERT_TRUE(settings::save_settings(s));
        c.state.replace_settings(s);
        // What the catalog of the open vault knows about its own folder.
        auto conn = testing_support::fresh_catalog(old_family);
        ASSERT_TRUE(conn);
        const std::string photo = (old_family / "2024" / "05" / "Caf\u00e9 \u00e0 Z\u00fcrich.jpg").string();
        auto st = conn->prepare("INSERT INTO folders(path, norm_path) VALUES(?1, ?1)");
        ASSERT_TRUE(st && st->bind(1, photo).run());
        ASSERT_TRUE(conn->exec("INSERT INTO undo_journal(id, action, summary, started_at, state) VALUES(7, 'delete_photo', 'one photo', 1, 'open')"));
        auto item = conn->prepare("INSERT INTO undo_items(journal_id, seq, row_json, file_real_path) VALUES(7, 1, ?1, ?1)");
        ASSERT_TRUE(item && item->bind(1, photo).run());
    }

    // The disk unmounted from backup/ and mounted at other-backup/.
    void move_disk() const {
        fs::rename(drives.backup(), drives.other_backup());
        fs::create_directories(drives.backup());
        drives.set_table(true);
    }
    // And back again.
    void move_disk_back() const {
        fs::remove(drives.backup());
        fs::rename(drives.other_backup(), drives.backup());
        fs::create_directories(drives.other_backup());
        drives.set_table(false);
    }
    std::string refused(const std::string& name, Json args) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
    std::string repoint_refused(const std::string& from, const std::string& target) {
        return refused("vault_repoint_drive", {{"from", from}, {"to", target}});
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& v : vaults::load_registry(home.data_home()).registry.vaults) out.push_back(v.path);
        return out;
    }
    // The disk moved, and at Work's name on it whatever `replace` puts there: the re-point is
    // refused with `said` and changes nothing, and one cut short (its journal line and drive list
    // written, the registry not yet) is finished by the next look at the Vaults page only for the
    // vault proven there: Family follows, Work keeps its old place in the list.
    void another_folder_at_works_new_place(const std::function<void(const fs::path& work)>& replace,
                                           const std::string& said) {
        move_disk();
        replace(new_work);
        const std::string roots_before = read(roots_file());
        const auto paths_before = paths();
        const std::string family_before = catalog_text(new_family, "SELECT path FROM folders");
        EXPECT_EQ(repoint_refused(drives.backup().string(), to),
                  said + ", so " + to + " was not re-pointed and nothing was changed. If \"Work\" was moved or "
                  "removed on that drive, press Remove from list beside it on the Vaults page, then use " + to + ".");
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(read(roots_file()), roots_before);
        EXPECT_EQ(paths(), paths_before);
        EXPECT_EQ(catalog_text(new_family, "SELECT path FROM folders"), family_before);

        const fs::path data = home.data_home();
        ASSERT_TRUE(vaults::append_repoint_record(
            data, {vaults::today_tag(), drives.backup().string(), to, "1111-aaaa", {"Work", "Family"}}));
        ASSERT_TRUE(vaults::repoint_root_entry(data, drives.backup().string(), to, "Backup"));
        ASSERT_TRUE(c.call("vault_list"));
        EXPECT_EQ(paths(), (std::vector<std::string>{paths_before[0], new_family.string(), paths_before[2]}));
    }
    fs::path journal() const { return home.data_home() / vaults::kRepointsFile; }
    fs::path roots_file() const { return home.data_home() / vaults::kRootsFile; }
    std::string catalog_text(const fs::path& vault, const std::string& sql) const {
        auto conn = testing_support::fresh_catalog(vault);
        EXPECT_TRUE(conn);
        auto v = conn->query_text(sql);
        return v && *v ? **v : std::string("<none>");
    }
};

TEST_F(Repoint, TheDiskAtItsNewPlaceTakesItsVaultsAlong) {
    move_disk();
    auto answer = c.call("vault_repoint_drive", {{"from", drives.backup().string() + "/"}, {"to", " " + to}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["message"],
              display + " is now " + to + ". Your 2 vaults are back. No photograph was moved or changed. \"Pictures\" "
              "was left as it was because it is not under " + to + "/Orrerium. To move it there, open it, then use "
              "Settings \u203a Vault & folders \u203a Library folders \u203a Move this vault to another drive.");
    EXPECT_EQ(paths(), (std::vector<std::string>{new_work.string(), new_family.string(),
                                                 (drives.backup() / "Pictures").string()}));
    const auto roots = vaults::load_vault_roots(home.data_home()).roots;
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].drive, to);
    EXPECT_EQ(roots[0].label, "Backup");
    EXPECT_EQ(roots[0].volume_serial, "1111-aaaa");
    const Json line{{"when", vaults::today_tag()}, {"from", drives.backup().string()}, {"to", to},
                    {"serial", "1111-aaaa"}, {"vaults", {"Work", "Family"}}};
    EXPECT_EQ(read(journal()), line.dump() + "\n");

    // The open vault's catalog names its new place; the undo records keep the old one and
    // no undo made before may act any more.
    const std::string photo = "/2024/05/Caf\u00e9 \u00e0 Z\u00fcrich.jpg";
    EXPECT_EQ(catalog_text(new_family, "SELECT path || '|' || norm_path FROM folders"),
              new_family.string() + photo + "|" + new_family.string() + photo);
    EXPECT_EQ(catalog_text(new_family, "SELECT row_json || '|' || file_real_path FROM undo_items"),
              old_family.string() + photo + "|" + old_family.string() + photo);
    EXPECT_EQ(catalog_text(new_family, "SELECT state FROM undo_journal WHERE id = 7"), "superseded");

    // The open library and its folder settings followed, live and on disk.
    const auto live = c.state.settings_copy();
    EXPECT_EQ(live.library_root, new_family.string());
    EXPECT_EQ(live.staging_dir, (new_family / ".orrerium" / "staging").string());
    EXPECT_EQ(settings::load_settings().settings.library_root, new_family.string());
    const Json* family = nullptr;
    for (const auto& row : (*answer)["vaults"])
        if (row["name"] == "Family") family = &row;
    ASSERT_TRUE(family);
    EXPECT_EQ((*family)["reachable"], true);
    EXPECT_EQ((*family)["is_current"], true);
    EXPECT_EQ((*family)["path"], new_family.string());
}

// The open vault reached again at its disk's new place is settled, as any library switched to
// is, before its new place is in force: the move a kill cut short there while the disk was away
// is finished before the re-point answers (the record names where the file stands), whether the
// re-point is asked for or the Vaults page finishes one cut short after its drive list.
TEST(RepointSettles, TheOpenVaultIsSettledAtItsNewPlaceBeforeItIsInForce) {
    const testing_support::KeptPublishedSwitches switches;
    struct Case {
        const char* how;
        bool cut_short;
    };
    for (const Case& k : {Case{"asked for", false}, Case{"finished by the Vaults page", true}}) {
        SCOPED_TRACE(k.how);
        testing_support::TempHome case_home;
        testing_support::FakeDrives case_drives{case_home.base() / "drives"};
        testing_support::Commands cc;
        const fs::path family = case_drives.backup() / "Orrerium" / "Family";
        const fs::path moved_family = case_drives.other_backup() / "Orrerium" / "Family";
        const std::string target = case_drives.other_backup().string();
        ASSERT_TRUE(cc.call("vault_create", {{"name", "Family"}, {"drive", case_drives.backup().string()}}));
        ASSERT_NO_FATAL_FAILURE(testing_support::photo_move_cut_short(family, cc.state.settings_copy()));

        fs::rename(case_drives.backup(), case_drives.other_backup());
        fs::create_directories(case_drives.backup());
        case_drives.set_table(true);
        if (!k.cut_short) {
            auto answer = cc.call("vault_repoint_drive", {{"from", case_drives.backup().string()}, {"to", target}});
            ASSERT_TRUE(answer) << answer.error();
        } else {
            // Killed after the drive list named the new place, before the registry did.
            const fs::path data = case_home.data_home();
            const auto registry = vaults::load_registry(data).registry;
            const auto roots = vaults::load_vault_roots(data).roots;
            const std::string from = case_drives.backup().string();
            ASSERT_TRUE(vaults::append_repoint_record(data, {vaults::today_tag(), from, target, "1111-aaaa", {"Family"}}));
            ASSERT_TRUE(vaults::update_moved_catalogs(vaults::repoint_targets(registry, roots, from, target).targets,
                                                      from, target));
            ASSERT_TRUE(vaults::repoint_root_entry(data, from, target, "Backup"));
            ASSERT_TRUE(cc.call("vault_list"));
        }
        ASSERT_EQ(cc.state.settings_copy().library_root, moved_family.string());
        EXPECT_TRUE(testing_support::cut_short_move_settled(moved_family));
        EXPECT_TRUE(testing_support::library_is_consistent(moved_family, cc.state.settings_copy()));
    }
}

// A re-point cut short that moves the open vault switches it, and so settles it at its new
// place, only under the work gate: while a job of this program holds the gate, the Vaults page's
// look leaves the re-point as it was, the job's library and its recorded move where they are;
// the first look once the job is over finishes the re-point and settles the vault.
TEST(RepointSettles, ARepointCutShortSwitchesTheOpenVaultOnlyOnceTheRunningJobHasEnded) {
    const testing_support::KeptPublishedSwitches switches;
    testing_support::TempHome case_home;
    testing_support::FakeDrives case_drives{case_home.base() / "drives"};
    testing_support::Commands cc;
    const fs::path family = case_drives.backup() / "Orrerium" / "Family";
    const fs::path moved_family = case_drives.other_backup() / "Orrerium" / "Family";
    const std::string from = case_drives.backup().string(), target = case_drives.other_backup().string();
    ASSERT_TRUE(cc.call("vault_create", {{"name", "Family"}, {"drive", from}}));
    ASSERT_NO_FATAL_FAILURE(testing_support::photo_move_cut_short(family, cc.state.settings_copy()));
    fs::rename(case_drives.backup(), case_drives.other_backup());
    fs::create_directories(case_drives.backup());
    case_drives.set_table(true);
    // Killed after the drive list named the new place, before the registry did.
    const fs::path data = case_home.data_home();
    const auto registry = vaults::load_registry(data).registry;
    ASSERT_TRUE(vaults::append_repoint_record(data, {vaults::today_tag(), from, target, "1111-aaaa", {"Family"}}));
    ASSERT_TRUE(vaults::update_moved_catalogs(
        vaults::repoint_targets(registry, vaults::load_vault_roots(data).roots, from, target).targets, from,
        target));
    ASSERT_TRUE(vaults::repoint_root_entry(data, from, target, "Backup"));

    {
        auto job = jobs::enter_work_gate(cc.state, {"import_plan", "Importing your photos", "Import", false});
        ASSERT_TRUE(job) << job.error();
        ASSERT_TRUE(cc.call("vault_list"));
        EXPECT_EQ(cc.state.settings_copy().library_root, family.string());
        EXPECT_EQ(settings::load_settings().settings.library_root, family.string());
        EXPECT_FALSE(testing_support::cut_short_move_settled(moved_family));
    }
    ASSERT_TRUE(cc.call("vault_list"));
    ASSERT_EQ(cc.state.settings_copy().library_root, moved_family.string());
    EXPECT_EQ(vaults::load_registry(data).registry.vaults.front().path, moved_family.string());
    EXPECT_TRUE(testing_support::cut_short_move_settled(moved_family));
    EXPECT_TRUE(testing_support::library_is_consistent(moved_family, cc.state.settings_copy()));
}

// The folder settings each moved vault brings back when it is opened follow it to the disk's
// new place when they lay inside it, in the registry the re-point saves: the open vault's live
// settings, and a vault opened afterwards. A folder elsewhere stays as it was.
TEST_F(Repoint, FolderSettingsInsideAMovedVaultFollowItAndOthersStay) {
    const fs::path old_work = drives.backup() / "Orrerium" / "Work";
    const std::string elsewhere = (home.base() / "Memes elsewhere").string();
    auto reg = vaults::load_registry(home.data_home()).registry;
    for (auto& v : reg.vaults)
        if (v.name == "Work") {
            v.folders.video_folder_dir = (old_work / "Videos").string();
            v.folders.raw_vault_dir = (old_work / "RAW files").string();
            v.folders.memes_dir = elsewhere;
        }
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    auto s = c.state.settings_copy();
    s.video_folder_dir = (old_family / "Videos").string();
    ASSERT_TRUE(settings::save_settings(s));
    c.state.replace_settings(s);
    // A video the open vault filed in its video folder, so the check below has a file to look at.
    {
        auto conn = testing_support::fresh_catalog(old_family);
        ASSERT_TRUE(conn);
        fs::create_directories(old_family / "Videos" / "2024");
        std::ofstream(old_family / "Videos" / "2024" / "clip.mp4", std::ios::binary) << "clip bytes";
        ASSERT_TRUE(conn->exec("INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, "
                               "is_video) VALUES (1, 'h', 10, '2024-05-01 10:00:00', 2024, 5, 'Videos/2024/clip.mp4', "
                               "'clip.mp4', 1)"));
    }
    testing_support::record_files_as_they_are(old_family, s);

    move_disk();
    auto answer = c.call("vault_repoint_drive", {{"from", drives.backup().string()}, {"to", to}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(c.state.settings_copy().video_folder_dir, (new_family / "Videos").string());
    EXPECT_EQ(settings::load_settings().settings.video_folder_dir, (new_family / "Videos").string());
    EXPECT_TRUE(testing_support::library_is_consistent(new_family, c.state.settings_copy()));
    for (const auto& v : vaults::load_registry(home.data_home()).registry.vaults)
        if (v.name == "Work") {
            EXPECT_EQ(v.path, new_work.string());
            EXPECT_EQ(v.folders.video_folder_dir, (new_work / "Videos").string());
            EXPECT_EQ(v.folders.raw_vault_dir, (new_work / "RAW files").string());
            EXPECT_EQ(v.folders.memes_dir, elsewhere);
        }

    // Work opened now brings its folders at their new place.
    ASSERT_TRUE(c.call("vault_open", {{"path", new_work.string()}}));
    const auto opened = c.state.settings_copy();
    EXPECT_EQ(opened.library_root, new_work.string());
    EXPECT_EQ(opened.video_folder_dir, (new_work / "Videos").string());
    EXPECT_EQ(opened.raw_vault_dir, (new_work / "RAW files").string());
    EXPECT_EQ(opened.memes_dir, elsewhere);
    EXPECT_TRUE(testing_support::library_is_consistent(new_work, opened));
}

TEST_F(Repoint, RefusalsChangeNothing) {
    const std::string roots_before = read(roots_file());
    const auto paths_before = paths();
    const auto unchanged = [&] {
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(read(roots_file()), roots_before);
        EXPECT_EQ(paths(), paths_before);
    };
    const std::string again = "Press Check again on the Vaults page.";

    EXPECT_EQ(repoint_refused(drives.nas().string(), to),
              "Orrerium does not have " + drives.nas().string() + " registered as a vault drive.");
    EXPECT_EQ(repoint_refused("Backup", to), "That is not a mount point.");
    EXPECT_EQ(repoint_refused(drives.backup().string(), to),
              "Drive " + to + " is not connected. Plug it in and press Check again, or choose a different drive.");
    // Mounted in both places for a moment: the old place still reaches the vaults.
    drives.set_table(true);
    fs::create_directories(drives.other_backup() / "Orrerium");
    EXPECT_EQ(repoint_refused(drives.backup().string(), to),
              display + " is connected, so Orrerium did not re-point it and nothing was changed. " + again);
    fs::remove_all(drives.other_backup());
    unchanged();

    move_disk();
    // The user picked a drive that is not the one with the recorded UUID.
    EXPECT_EQ(repoint_refused(drives.backup().string(), drives.nas().string()),
              "Drive " + drives.nas().string() + " no longer reports the UUID Orrerium recorded for " + display +
                  ", so nothing was changed. " + again);
    // A vault the disk should hold is not there.
    fs::remove_all(new_work / ".orrerium");
    EXPECT_EQ(repoint_refused(drives.backup().string(), to),
              to + " does not hold \"Work\". Orrerium only re-points a drive that holds every vault it expects, so "
                   "nothing was changed. If \"Work\" was moved or removed on that drive, press Remove from list "
                   "beside it on the Vaults page, then use " + to + ".");
    unchanged();
    EXPECT_NE(catalog_text(new_family, "SELECT path FROM folders").find(old_family.string()), std::string::npos);
}

// A catalog at a vault's new place is not proof that it is that vault: another vault's folder
// made at its name on the drive, or a copy of it put in its place, is never re-pointed to.
TEST_F(Repoint, AnotherVaultsFolderAtAVaultsNewPlaceIsNeverTakenForIt) {
    another_folder_at_works_new_place(
        [](const fs::path& work) {
            fs::remove_all(work);
            ASSERT_TRUE(testing_support::fresh_catalog(work));
        },
        new_work.string() + " holds another vault, not \u201cWork\u201d (its catalog is another vault's)");
}

TEST_F(Repoint, ACopyOfAVaultAtItsNewPlaceIsNeverTakenForIt) {
    another_folder_at_works_new_place(
        [](const fs::path& work) {
            const fs::path copy = work.parent_path() / "Work copy";
            fs::copy(work, copy, fs::copy_options::recursive);
            fs::remove_all(work);
            fs::rename(copy, work);
        },
        new_work.string() + " holds a copy of \u201cWork\u201d, not the vault's own folder");
}

// A vault listed before the list kept identities is not taken for the folder at its new place
// on trust either: its catalog's id there proves nothing the list can compare.
TEST_F(Repoint, AVaultListedWithoutItsIdentityIsNeverTakenOnTrust) {
    another_folder_at_works_new_place(
        [this](const fs::path&) {
            auto reg = vaults::load_registry(home.data_home()).registry;
            for (auto& v : reg.vaults)
                if (v.name == "Work") v.identity.reset();
            ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
        },
        "Orrerium has no record of which folder the vault \u201cWork\u201d is, and cannot tell whether " +
            new_work.string() + " is that vault");
}

// An undo under way in a vault of the disk (paused, or cut short by a kill) puts its files back
// at the places its records keep, below the old mount point, while the re-pointed catalog would
// give their rows the new one: the re-point refuses, changing nothing, until it has ended there;
// once stopped, the disk is re-pointed and that undo is set aside with the others.
TEST_F(Repoint, AnUndoUnderWayOnTheDiskKeepsItWhereItWas) {
    {
        auto conn = testing_support::fresh_catalog(old_family);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("UPDATE undo_journal SET state='restoring' WHERE id=7"));
    }
    const std::string roots_before = read(roots_file());
    const auto paths_before = paths();
    move_disk();
    EXPECT_EQ(repoint_refused(drives.backup().string(), to),
              "\"Family\" has an undo that has not finished. It puts files back where they were under " +
                  drives.backup().string() + ", so it has to end there first: connect the drive at " +
                  drives.backup().string() + " again, open \"Family\" and finish the undo (or stop it), then use " +
                  to + ". Nothing was changed.");
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(read(roots_file()), roots_before);
    EXPECT_EQ(paths(), paths_before);
    EXPECT_EQ(catalog_text(new_family, "SELECT path FROM folders").find(old_family.string()), 0u);
    EXPECT_EQ(catalog_text(new_family, "SELECT state FROM undo_journal WHERE id = 7"), "restoring");

    // Stopped at its place, partly put back: the disk is re-pointed and the undo set aside.
    move_disk_back();
    {
        auto conn = testing_support::fresh_catalog(old_family);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("UPDATE undo_journal SET state='partially_restored' WHERE id=7"));
    }
    move_disk();
    auto answer = c.call("vault_repoint_drive", {{"from", drives.backup().string()}, {"to", to}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(catalog_text(new_family, "SELECT state FROM undo_journal WHERE id = 7"), "superseded");
    EXPECT_EQ(c.state.settings_copy().library_root, new_family.string());
    EXPECT_TRUE(testing_support::library_is_consistent(new_family, c.state.settings_copy()));
}

TEST_F(Repoint, ABusyGateNamesTheOpenVaultWhenItIsOnTheDisk) {
    move_disk();
    {
        auto gate = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(gate);
        EXPECT_EQ(repoint_refused(drives.backup().string(), to),
                  "An import is running on \"Family\". Let it finish or stop it, then use " + to + ".");
        auto s = c.state.settings_copy();
        s.library_root = (home.vault_parent() / "Elsewhere").string();
        c.state.replace_settings(s);
        EXPECT_EQ(repoint_refused(drives.backup().string(), to),
                  "A job is running. Let it finish or stop it, then use " + to + ".");
    }
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(vaults::load_vault_roots(home.data_home()).roots[0].drive, drives.backup().string());
}

TEST_F(Repoint, TheJournalLineComesFirstAndAFailedOneStopsEverything) {
    move_disk();
    fs::create_directories(journal());  // a folder holds the journal's name
    const std::string error = repoint_refused(drives.backup().string(), to);
    EXPECT_EQ(error, "Orrerium could not write its record of this re-point (Orrerium could not write \"" +
                         journal().string() + "\" (Is a directory).), so " + to +
                         " was not re-pointed and nothing was changed. Press Use " + to + " for this drive again.");
    EXPECT_NE(catalog_text(new_family, "SELECT path FROM folders").find(old_family.string()), std::string::npos)
        << "no catalog may change before the journal line is on disk";
    EXPECT_EQ(vaults::load_vault_roots(home.data_home()).roots[0].drive, drives.backup().string());
}

// A catalog's paths follow all at once or not at all: one that cannot take them halfway (a
// table another program holds, a kill) is left naming the old place in every table, as the
// refusal says, and the same request later moves them all.
TEST_F(Repoint, ACatalogThatFailsHalfwayKeepsEveryPathAsItWas) {
    const fs::path old_work = drives.backup() / "Orrerium" / "Work";
    const std::string photo = (old_work / "2024" / "05" / "a.jpg").string();
    {
        auto conn = testing_support::fresh_catalog(old_work);
        ASSERT_TRUE(conn);
        auto st = conn->prepare("INSERT INTO folders(path, norm_path) VALUES(?1, ?1)");
        ASSERT_TRUE(st && st->bind(1, photo).run());
        // A table that sorts after every table of the catalog, whose rows refuse to change.
        ASSERT_TRUE(conn->exec("CREATE TABLE zz_held(path TEXT)"));
        auto held = conn->prepare("INSERT INTO zz_held(path) VALUES(?1)");
        ASSERT_TRUE(held && held->bind(1, photo).run());
        ASSERT_TRUE(conn->exec("CREATE TRIGGER zz_refuse BEFORE UPDATE ON zz_held BEGIN "
                               "SELECT RAISE(ABORT, 'held by another program'); END"));
    }
    move_disk();
    const auto before = paths();
    const std::string error = repoint_refused(drives.backup().string(), to);
    EXPECT_NE(error.find("could not update the catalog of \"Work\""), std::string::npos) << error;
    EXPECT_NE(error.find("nothing else was changed"), std::string::npos) << error;
    EXPECT_EQ(catalog_text(new_work, "SELECT path FROM folders"), photo)
        << "a table was re-pointed while the catalog's next one refused";
    EXPECT_EQ(catalog_text(new_work, "SELECT path FROM zz_held"), photo);
    EXPECT_EQ(paths(), before);
    EXPECT_EQ(vaults::load_vault_roots(home.data_home()).roots[0].drive, drives.backup().string());

    {
        auto conn = testing_support::fresh_catalog(new_work);
        ASSERT_TRUE(conn && conn->exec("DROP TRIGGER zz_refuse"));
    }
    auto answer = c.call("vault_repoint_drive", {{"from", drives.backup().string()}, {"to", to}});
    ASSERT_TRUE(answer) << answer.error();
    const std::string moved = (new_work / "2024" / "05" / "a.jpg").string();
    EXPECT_EQ(catalog_text(new_work, "SELECT path FROM folders"), moved);
    EXPECT_EQ(catalog_text(new_work, "SELECT path FROM zz_held"), moved);
    EXPECT_TRUE(testing_support::library_is_consistent(new_family, c.state.settings_copy()));
}

TEST_F(Repoint, AFailedRegistrySavePutsTheDriveListBack) {
    move_disk();
    std::optional<platform::ReplacementFailureForTests> broken_disk;  // the registry cannot be replaced
    broken_disk.emplace([](const fs::path& p) { return p.filename() == "vaults.json"; });
    const auto before = paths();
    const std::string error = repoint_refused(drives.backup().string(), to);
    EXPECT_TRUE(error.starts_with("Orrerium could not save its list of vaults (")) << error;
    EXPECT_TRUE(error.ends_with("), so " + to + " was not re-pointed. Press Use " + to + " for this drive again."))
        << error;
    const auto roots = vaults::load_vault_roots(home.data_home()).roots;
    EXPECT_EQ(roots[0].drive, drives.backup().string());
    EXPECT_EQ(roots[0].label, "Backup");
    EXPECT_EQ(paths(), before);
    // The journal line and the re-pointed catalogs stay; neither does harm.
    EXPECT_EQ(vaults::load_drive_repoints(home.data_home()).size(), 1u);
    EXPECT_EQ(c.call("vault_list")->size(), 3u);
    EXPECT_EQ(paths(), before) << "a journal line whose drive still has its old place is ignored";

    // Once the registry can be saved, the same request finishes the job.
    broken_disk.reset();
    auto answer = c.call("vault_repoint_drive", {{"from", drives.backup().string()}, {"to", to}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(paths()[1], new_family.string());
    EXPECT_EQ(catalog_text(new_family, "SELECT count(*) FROM folders WHERE path LIKE '%/other-backup/Orrerium/Family/%'"),
              "1");
}

// Runs only as the child of the test below. The drive list holds a label longer than the
// files this process may now write, so putting the list back fails as well as saving the
// registry; the answer and what the next look at the Vaults page finishes are written out.
TEST_F(Repoint, BothWritesFailChild) {
    const char* out = std::getenv("ORR_BOTH_WRITES_ANSWER");
    if (!out) GTEST_SKIP() << "runs only as the child of RepointBothWrites.Fail";
    std::ofstream answer(out);
    auto roots = vaults::load_vault_roots(home.data_home()).roots;
    ASSERT_EQ(roots.size(), 1u);
    roots[0].label = std::string(12 << 20, 'L');
    ASSERT_TRUE(vaults::save_vault_roots(home.data_home(), roots));
    // Work brings its video folder, inside it, when it is opened.
    {
        auto reg = vaults::load_registry(home.data_home()).registry;
        for (auto& v : reg.vaults)
            if (v.name == "Work") v.folders.video_folder_dir = (drives.backup() / "Orrerium" / "Work" / "Videos").string();
        ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    }
    move_disk();
    std::optional<platform::ReplacementFailureForTests> broken_disk;  // the registry cannot be replaced
    broken_disk.emplace([](const fs::path& p) { return p.filename() == "vaults.json"; });
    const auto before = paths();
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{8 << 20, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string error = repoint_refused(drives.backup().string(), to);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    answer << error << "\n" << (paths() == before ? "registry unchanged" : "registry changed") << "\n"
           << vaults::load_vault_roots(home.data_home()).roots.at(0).drive << "\n";
    // Once the registry can be written, opening the Vaults page finishes the re-point.
    broken_disk.reset();
    ASSERT_TRUE(c.call("vault_list"));
    answer << paths().at(1) << "\n" << new_family.string() << "\n" << to << "\n";
    for (const auto& v : vaults::load_registry(home.data_home()).registry.vaults)
        if (v.name == "Work") answer << v.folders.video_folder_dir.value_or("") << "\n" << (new_work / "Videos").string() << "\n";
}

TEST(RepointBothWrites, Fail) {
    testing_support::TempDir dir;
    const fs::path answer = dir.path() / "answer.txt";
    const int status =
        testing_support::run_test_child("Repoint.BothWritesFailChild", {"ORR_BOTH_WRITES_ANSWER=" + answer.string()});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    std::ifstream in(answer);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u) << [&] {
        std::string all;
        for (const auto& l : lines) all += l.substr(0, 300) + "\n";
        return all;
    }();
    const std::string& error = lines[0];
    const std::string& to = lines[5];
    EXPECT_TRUE(error.starts_with("Orrerium could not save its list of vaults (")) << error.substr(0, 400);
    EXPECT_NE(error.find("), and could not put its list of drives back (Orrerium could not write \""), std::string::npos)
        << error.substr(0, 400);
    EXPECT_NE(error.find("(File too large).). It will finish re-pointing "), std::string::npos) << error.substr(0, 400);
    EXPECT_TRUE(error.ends_with(" to " + to + " the next time you open the Vaults page.")) << error.substr(0, 400);
    EXPECT_EQ(lines[1], "registry unchanged");
    EXPECT_EQ(lines[2], to) << "the drive list keeps its new place, as the journal line says";
    EXPECT_EQ(lines[3], lines[4]) << "the next look at the Vaults page did not finish the re-point";
    EXPECT_EQ(lines[6], lines[7]) << "the finished re-point left a moved vault's video folder at the old place";
}

TEST_F(Repoint, UndoAndHistoryAsTheVaultsPageCallsThem) {
    EXPECT_EQ(*c.call("vault_repoint_history"), Json::array());
    EXPECT_EQ(refused("vault_repoint_undo", {{"from", to}, {"to", drives.backup().string()}}),
              "Orrerium has no record of re-pointing to " + to + ".");
    move_disk();
    ASSERT_TRUE(c.call("vault_repoint_drive", {{"from", drives.backup().string()}, {"to", to}}));
    const Json row{{"from", drives.backup().string()}, {"to", to}, {"when", vaults::today_tag()}};
    auto with = [](Json r, bool can) {
        r["can_undo"] = can;
        return r;
    };
    // The disk is not at its old place: nothing to go back to yet.
    EXPECT_EQ(*c.call("vault_repoint_history"), Json::array({with(row, false)}));
    EXPECT_EQ(refused("vault_repoint_undo", {{"from", to}, {"to", drives.backup().string()}}),
              drives.backup().string() + " is not connected, or does not report the UUID Orrerium recorded. Nothing "
                                         "was changed.");

    move_disk_back();
    EXPECT_EQ(*c.call("vault_repoint_history"), Json::array({with(row, true)}));
    auto undone = c.call("vault_repoint_undo", {{"from", to + "/"}, {"to", drives.backup().string()}});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_TRUE((*undone)["message"].get<std::string>().starts_with(to + " \u2014 Backup is now " +
                                                                   drives.backup().string() + ". Your 2 vaults are back."))
        << (*undone)["message"];
    EXPECT_EQ(paths()[1], old_family.string());
    EXPECT_EQ(c.state.settings_copy().library_root, old_family.string());
    EXPECT_NE(catalog_text(old_family, "SELECT path FROM folders").find(old_family.string() + "/2024/"),
              std::string::npos);
    // The first re-point's drive is no longer added: only the way back is listed.
    const Json history = *c.call("vault_repoint_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["from"], to);
    EXPECT_EQ(history[0]["to"], drives.backup().string());
    EXPECT_EQ(history[0]["can_undo"], false);
    EXPECT_EQ(vaults::load_drive_repoints(home.data_home()).size(), 2u);
}

// The disk's own Trash, where the DNG unpacking sent the DNGs of a vault on it, lies beside the
// vault's folder: the re-point takes the unpacking's record of it along, and so does the
// re-point back.
TEST_F(Repoint, TheUnpackingsTrashOnTheDiskFollowsTheRepointAndItsUndo) {
    const std::string dng = (old_family / "2024" / "05" / "a.dng").string();
    {
        auto conn = testing_support::fresh_catalog(old_family);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(undng::ensure_tables(*conn));
        auto st = conn->prepare(
            "INSERT INTO undng_scan(path, dng_recycled, dng_trash, dng_trash_id) VALUES(?1, 1, ?2, 'a.dng')");
        ASSERT_TRUE(st && st->bind(1, dng).bind(2, (drives.backup() / ".Trash-1000").string()).run());
    }
    const std::string sql = "SELECT path || '|' || dng_trash || '|' || dng_trash_id FROM undng_scan";
    move_disk();
    ASSERT_TRUE(c.call("vault_repoint_drive", {{"from", drives.backup().string()}, {"to", to}}));
    EXPECT_EQ(catalog_text(new_family, sql),
              (new_family / "2024" / "05" / "a.dng").string() + "|" + to + "/.Trash-1000|a.dng");

    move_disk_back();
    auto undone = c.call("vault_repoint_undo", {{"from", to}, {"to", drives.backup().string()}});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(catalog_text(old_family, sql), dng + "|" + (drives.backup() / ".Trash-1000").string() + "|a.dng");
}

// The same file system mounted twice, or a second drive already added at the place the
// disk now answers from: the program does not choose.
TEST_F(Repoint, AmbiguousAndBlockedCandidates) {
    move_disk();
    const auto roots = vaults::load_vault_roots(home.data_home()).roots;
    auto with_other = roots;
    with_other.push_back({to, "Other", "9999-ffff", false, "01JAN2026"});
    ASSERT_TRUE(vaults::save_vault_roots(home.data_home(), with_other));
    EXPECT_EQ(repoint_refused(drives.backup().string(), to),
              "Drive " + to + " reports the UUID Orrerium recorded for " + display + ", but " + to +
                  " is already one of your vault drives, so nothing was changed. If they are the same drive, press "
                  "Remove from list beside each vault still listed on " + display +
                  " on the Vaults page, then press Check again.");
    ASSERT_TRUE(vaults::save_vault_roots(home.data_home(), roots));

    // The disk's file system is mounted at a second place as well.
    testing_support::FakeSystem twice;
    twice.add_disk("sda", "devices/pci0000:00/ata1/block/sda", 8, 0, false, false);
    twice.add_partition("devices/pci0000:00/ata1/block/sda", "sda2", 8, 2);
    twice.add_uuid("1111-aaaa", "sda2");
    twice.set_mountinfo(fmt::format("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                    "3 1 8:2 / {} rw - ext4 /dev/sda2 rw\n"
                                    "4 1 8:2 / {} rw - ext4 /dev/sda2 rw\n",
                                    to, drives.ram().string()));
    platform::set_volume_roots(platform::VolumeRoots{twice.roots(), twice.path() / "udev"});
    EXPECT_EQ(repoint_refused(drives.backup().string(), to),
              "Two connected drives both report the UUID Orrerium recorded for " + display +
                  ". Orrerium will not pick one for you, and nothing was changed. Unplug the one you do not want to "
                  "use, then press Check again on the Vaults page.");
    EXPECT_FALSE(fs::exists(journal()));
    platform::set_volume_roots(platform::VolumeRoots{});
}

TEST_F(Repoint, HostileArgumentsAreRefusedWithoutWritingAnything) {
    const std::string roots_before = read(roots_file());
    struct Case {
        Json from, target;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/", "/", "Orrerium does not have / registered as a vault drive."},
        {"", to, "That is not a mount point."},
        {"relative/backup", to, "That is not a mount point."},
        {drives.backup().string(), "../../etc", "That is not a mount point."},
        {drives.backup().string(), "/etc", "Drive /etc is not connected. Plug it in and press Check again, or choose a "
                                           "different drive."},
        // Spelled another way, still the disk that is plugged in at its place.
        {drives.backup().string() + "/../backup/", "/", display + " is connected, so Orrerium did not re-point it and "
                                                                  "nothing was changed. Press Check again on the Vaults "
                                                                  "page."},
    };
    for (const auto& k : cases) {
        auto a = c.call("vault_repoint_drive", {{"from", k.from}, {"to", k.target}});
        ASSERT_FALSE(a) << k.from << " " << k.target;
        EXPECT_EQ(a.error(), k.error);
    }
    auto typed = c.call("vault_repoint_drive", {{"from", 1}, {"to", to}});
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().starts_with("invalid args `from` for command `vault_repoint_drive`")) << typed.error();
    EXPECT_EQ(refused("vault_repoint_undo", {{"from", " "}, {"to", ""}}), "Orrerium has no record of re-pointing to .");
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(read(roots_file()), roots_before);
}

TEST_F(Repoint, TheJournalKeepsOddNamesAndSkipsDamagedLines) {
    const vaults::DriveRepointEntry odd{"01JAN2026", "/media/a \"b\"", "/media/c\nd", "1111-aaaa",
                                        {"Fam\"ily\n", "\u00c9t\u00e9"}};
    ASSERT_TRUE(vaults::append_repoint_record(home.data_home(), odd));
    {
        std::ofstream(journal(), std::ios::app) << "{\"when\": \"02JAN2026\", \"from\": \n";
    }
    ASSERT_TRUE(vaults::append_repoint_record(home.data_home(), {"03JAN2026", "/x", "/y", "", {}}));
    const auto entries = vaults::load_drive_repoints(home.data_home());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].from, odd.from);
    EXPECT_EQ(entries[0].to, odd.to);
    EXPECT_EQ(entries[0].vaults, odd.vaults);
    EXPECT_EQ(entries[1].when, "03JAN2026");

    // A mount point that is not UTF-8 cannot be written as JSON: nothing is appended.
    const std::string before = read(journal());
    EXPECT_FALSE(vaults::append_repoint_record(home.data_home(), {"04JAN2026", "/media/\xff", "/y", "", {}}));
    EXPECT_EQ(read(journal()), before);

    // History reads around the damaged line: the re-point to /y is kept only while /y is an
    // added drive.
    EXPECT_EQ(c.call("vault_repoint_history")->size(), 0u);
    auto roots = vaults::load_vault_roots(home.data_home()).roots;
    roots.push_back({"/y", "", "", false, "01JAN2026"});
    ASSERT_TRUE(vaults::save_vault_roots(home.data_home(), roots));
    EXPECT_EQ(*c.call("vault_repoint_history"),
              Json::parse(R"([{"from": "/x", "to": "/y", "when": "03JAN2026", "can_undo": false}])"));
}

TEST(RepointTargets, OnlyTheDrivesOrreriumFolderMovesAndPathsAreComparedExactly) {
    vaults::Registry r;
    const auto add = [&](const std::string& path, const std::string& name) {
        r.vaults.push_back({path, name, "2024-01-01 10:00:00", {}, "active"});
    };
    add("/media/me/E/Orrerium/Family", "Family");
    add("/media/me/E/Photos", "Photos");
    add("/media/me/E/Orrerium", "Top");
    add("/media/me/E/orrerium/lower", "Lower");            // another folder on Linux
    add("/media/me/Extra/Orrerium/Other", "Other");        // another drive whose name begins the same
    add("/media/me/E/inner/Orrerium/Nested", "Nested");    // a drive mounted inside this one
    add("/media/me/\u00c9/Orrerium/Accent", "Accent");
    const std::vector<vaults::RegisteredRoot> roots{{"/media/me/E", "", "u1", false, ""},
                                                    {"/media/me/E/inner", "", "u2", false, ""}};
    const auto t = vaults::repoint_targets(r, roots, "/media/me/E", "/media/me/F");
    ASSERT_EQ(t.targets.size(), 1u);
    EXPECT_EQ(t.targets[0].name, "Family");
    EXPECT_EQ(t.targets[0].new_path, "/media/me/F/Orrerium/Family");
    EXPECT_EQ(t.targets[0].index, 0u);
    EXPECT_EQ(t.left_alone, (std::vector<std::string>{"Photos", "Top", "Lower"}));
    EXPECT_EQ(vaults::repoint_targets(r, roots, "/media/me/\u00c9", "/media/me/F").targets[0].new_path,
              "/media/me/F/Orrerium/Accent");
    EXPECT_TRUE(vaults::repoint_targets(r, roots, "/media/me/\u00e9", "/media/me/F").targets.empty());
    EXPECT_EQ(vaults::vaults_back_text(1), "Your 1 vault is back.");
    EXPECT_EQ(vaults::vaults_back_text(0), "Your 0 vaults are back.");
    EXPECT_EQ(vaults::vaults_back_text(3), "Your 3 vaults are back.");
}

}  // namespace
