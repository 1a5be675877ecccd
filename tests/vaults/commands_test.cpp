// The vault commands through the dispatcher, as the Vaults page calls them, on a temporary
// HOME and a fake mount table (and, in the last test, on this machine's real mounts).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "catalog/library_lock.h"
#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "catalog/session.h"
#include "core/paths.h"
#include "jobs/gate.h"
#include "platform/mounts.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/vault_env.h"
#include "vaults/vaults.h"

namespace vaults_commands_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::Commands;
using testing_support::FakeDrives;
using testing_support::TempHome;

// Reads the file as raw bytes, so a comparison with text written earlier is exact. A file that
// cannot be opened gives an empty string, which then fails the caller's comparison instead of
// throwing here.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the order of the rows, so the same helper can prove both which vaults are listed and how
// they are sorted.
std::vector<std::string> names(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["name"].get<std::string>());
    return out;
}

// Gives null when no row has that name, and the first row when several do. The pointer leads into
// the rows passed in, so it is good only until that variable is assigned a new answer.
const Json* row_named(const Json& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r["name"] == name) return &r;
    return nullptr;
}

// Each test gets its own fixture, so no vault or setting carries over from another. The members
// are built in the order they are declared: the drives need the folder of the temporary home, and
// the commands come last, when both are in place. Keep that order.
class VaultCommands : public ::testing::Test {
  protected:
    TempHome home;
    FakeDrives drives{home.base() / "drives"};
    Commands c;

    // A refusal is recorded as a failure but does not stop the test: the caller gets a null value
    // and goes on. That is why tests assert the number of rows before they index into them.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // The mirror of ok(): hands back the sentence of the refusal. If the command answered after
    // all, the result is an empty string, so a comparison with the expected sentence fails as
    // well.
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }
};

// Only the settings name the library here and no vault list has been written, so the list command
// itself has to add the record and make it the current one.
TEST_F(VaultCommands, ReconcileRegistersTheSettingsLibrary) {
    const fs::path lib = home.vault_parent() / "Family";
    fs::create_directories(lib);
    auto s = c.state.settings_copy();
    s.library_root = lib.string() + "/";  // written with a trailing separator
    c.state.replace_settings(s);

    Json rows = ok("vault_list");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "Family");
    EXPECT_EQ(rows[0]["is_current"], true);
    EXPECT_EQ(rows[0]["state"], "active");
    EXPECT_FALSE(rows[0]["last_opened_at"].is_null());
    EXPECT_EQ(rows[0]["outside_root"], false);
    auto reg = vaults::load_registry(home.data_home()).registry;
    // The settings hold the path with a slash at the end and the registry holds it without. Both
    // must count as one vault, or the second call below would add another record for the same
    // folder.
    EXPECT_EQ(reg.current, lib.string());
    ASSERT_EQ(reg.vaults.size(), 1u);
    // Asked again: no second record.
    EXPECT_EQ(ok("vault_list").size(), 1u);
}

// The vault list is cut off in the middle of its JSON, so it cannot be parsed. It must not be
// taken for a list with no vaults, because a drive that holds no vault is dropped from the drive
// list.
TEST_F(VaultCommands, UnreadableFilesAreSetAsideAndDrivesAreNotPruned) {
    fs::create_directories(home.data_home());
    std::ofstream(home.data_home() / "vaults.json") << "{\"vaults\": [";
    // Written by hand as one line, so the checks below can compare the file byte for byte. Even a
    // rewrite with the same content in another format would show.
    const std::string roots =
        "{\"roots\":[{\"drive\":\"" + drives.backup().string() +
        "\",\"label\":\"Backup\",\"volume_serial\":\"1111-aaaa\",\"removable\":false,\"added_at\":\"01JAN2026\"}]}";
    std::ofstream(home.data_home() / "vault-roots.json") << roots;

    EXPECT_TRUE(ok("vault_list").empty());
    EXPECT_EQ(read(home.data_home() / "vault-roots.json"), roots) << "drives pruned on an unreadable registry";
    auto notices = c.notice.copy();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("could not read its list of vaults"), std::string::npos);
    // Still empty on the next call: a registry with no vault proves nothing either.
    EXPECT_TRUE(ok("vault_list").empty());
    EXPECT_EQ(read(home.data_home() / "vault-roots.json"), roots);

    // This is valid JSON of the wrong shape, with a number where the list of drives belongs. It is
    // treated like an unreadable file: moved aside under a new name with its bytes kept.
    std::ofstream(home.data_home() / "vault-roots.json", std::ios::trunc) << "{\"roots\": 3}";
    ok("vault_list");
    EXPECT_FALSE(fs::exists(home.data_home() / "vault-roots.json"));
    // Only the start of the new name is fixed, so the folder is searched for a file with that
    // prefix and exactly the old content.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(home.data_home()))
        kept |= e.path().filename().string().starts_with("vault-roots.json.corrupt-") && read(e.path()) == "{\"roots\": 3}";
    EXPECT_TRUE(kept);
    // Two notices after three calls: one came with the first call and its broken vault list, and
    // the second call, with nothing newly broken, did not push the total past two.
    EXPECT_EQ(c.notice.copy().size(), 2u);
}

TEST_F(VaultCommands, CreateOpenArchiveForget) {
    EXPECT_EQ(ok("vault_suggested_name"), "Orrerium Images Files");
    // The name is trimmed before use, so " Family " becomes the folder "Family". A null drive
    // means the default place, the vaults' folder of the home.
    Json rows = ok("vault_create", {{"name", " Family "}, {"drive", nullptr}});
    const fs::path family = home.vault_parent() / "Family";
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["path"], family.string());
    EXPECT_EQ(rows[0]["is_current"], true);
    EXPECT_EQ(rows[0]["has_catalog"], true);
    // Creating a vault also opens it. The live settings and the file on disk are checked
    // separately, since one could be changed without the other.
    EXPECT_EQ(c.state.settings_copy().library_root, family.string());
    EXPECT_NE(read(home.data_home() / "settings.json").find(family.string()), std::string::npos);

    ok("vault_create", {{"name", "Trip"}, {"drive", nullptr}});
    const fs::path trip = home.vault_parent() / "Trip";
    EXPECT_EQ(c.state.settings_copy().library_root, trip.string());

    // The open vault can be neither archived nor forgotten, as the settings would go on pointing
    // at it. Trip was created last, so it is the open one.
    EXPECT_EQ(refused("vault_archive", {{"path", trip.string()}}),
              "This is the vault you have open. Open a different vault first, then archive this one.");
    EXPECT_EQ(refused("vault_forget", {{"path", trip.string()}}),
              "This is the vault you have open. Open a different one first.");
    // Trip is active already; unarchiving it is accepted and does nothing harmful, rather than
    // being refused.
    ok("vault_unarchive", {{"path", trip.string()}});
    // The path has a slash at the end and still finds the record, which was stored without one.
    rows = ok("vault_archive", {{"path", family.string() + "/"}});
    EXPECT_EQ((*row_named(rows, "Family"))["state"], "archived");

    // Opening brings it back as active and switches the live settings and the registry.
    Json settings = ok("vault_open", {{"path", "  " + family.string() + "  "}});
    // The path was sent with two spaces on either side and is trimmed. This command answers with
    // the new settings, not with the rows that create, archive, rename and forget give back.
    EXPECT_EQ(settings["library_root"], family.string());
    EXPECT_EQ(c.state.settings_copy().library_root, family.string());
    const auto scope = c.host.scope();
    EXPECT_NE(std::find(scope.begin(), scope.end(), family), scope.end()) << "the page may show the vault's photos";
    auto reg = vaults::load_registry(home.data_home()).registry;
    EXPECT_EQ(reg.current, family.string());
    // Index 0 is Family because the registry keeps the order of creation. It was archived a few
    // steps above, so "active" here can only come from opening it.
    EXPECT_EQ(reg.vaults[0].state, "active");

    // A rename changes only the name shown. That is why a colon and a slash are allowed, and why
    // the vault is still found below under its old folder path.
    rows = ok("vault_rename", {{"path", trip.string()}, {"name", "Trip: 2024/25"}});
    EXPECT_TRUE(row_named(rows, "Trip: 2024/25"));
    rows = ok("vault_forget", {{"path", trip.string()}});
    EXPECT_EQ(names(rows), std::vector<std::string>{"Family"});
    EXPECT_TRUE(fs::exists(trip / ".orrerium" / "catalog.db")) << "forgetting touches no file";

    // After forgetting, the path is unknown to all of these commands. Three share this sentence,
    // while opening has its own, which names the path.
    const std::string gone = "That vault is not in the list.";
    EXPECT_EQ(refused("vault_archive", {{"path", trip.string()}}), gone);
    EXPECT_EQ(refused("vault_rename", {{"path", trip.string()}, {"name", "x"}}), gone);
    EXPECT_EQ(refused("vault_forget", {{"path", trip.string()}}), gone);
    EXPECT_EQ(refused("vault_open", {{"path", trip.string()}}), trip.string() + " is not a vault Orrerium knows about.");
}

// Creating or opening a vault while another folder layout is in force is a switch, not a
// change of layout: the vault's own remembered layout comes with it, and nothing is left
// half made.
TEST_F(VaultCommands, CreateAndOpenWhileAnotherFolderLayoutIsInForce) {
    ok("vault_create", {{"name", "A"}, {"drive", nullptr}});
    const fs::path a = home.vault_parent() / "A";
    auto s = c.state.settings_copy();
    s.library_layout = "yyyy_mm";
    c.state.replace_settings(s);
    // Saved to disk as well as put into the live settings, so the two agree when the next command
    // runs.
    ASSERT_TRUE(settings::save_settings(s));

    Json rows = ok("vault_create", {{"name", "B"}, {"drive", nullptr}});
    const fs::path b = home.vault_parent() / "B";
    ASSERT_TRUE(row_named(rows, "B"));
    EXPECT_EQ(c.state.settings_copy().library_root, b.string());
    // B is new and has no layout to remember, so the setting becomes unset. Had "yyyy_mm" stayed
    // in force, B would have taken over the layout of A.
    EXPECT_FALSE(c.state.settings_copy().library_layout);
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.current, b.string());

    Json back = ok("vault_open", {{"path", a.string()}});
    EXPECT_EQ(back["library_root"], a.string());
    // A had no layout when it was created; "yyyy_mm" was set later. It comes back only because
    // leaving A for B stored the settings in force at that moment.
    EXPECT_EQ(back["library_layout"], "yyyy_mm");
    ok("vault_open", {{"path", b.string()}});
    // The same the other way round: returning to B clears the layout that opening A brought back.
    EXPECT_FALSE(c.state.settings_copy().library_layout);
}

// Opening the vault that is already open switches nothing: the folders the user set while it
// was open stay, whatever the vault list remembered for it when it was last left. Taking the
// list's older folders would point the settings away from the files filed under the new ones.
TEST_F(VaultCommands, OpeningTheOpenVaultAgainKeepsTheFoldersSetSinceItWasOpened) {
    ok("vault_create", {{"name", "A"}, {"drive", nullptr}});
    const fs::path a = home.vault_parent() / "A";
    const fs::path archive = home.base() / "Duplicates kept aside";
    fs::create_directories(archive);
    auto s = c.state.settings_copy();
    s.archive_dir = archive.string();
    // Goes through the command rather than replacing the live settings directly, so the change
    // takes the same path as one made by the user.
    ok("set_settings", {{"newSettings", settings::write_value(s)}});
    ASSERT_EQ(c.state.settings_copy().archive_dir, archive.string());

    // The list still remembers A as it was before the folder was set, while the live settings have
    // the new one. The answer, the live settings and the saved file must all keep the new one.
    Json again = ok("vault_open", {{"path", a.string()}});
    EXPECT_EQ(again["archive_dir"], archive.string());
    EXPECT_EQ(c.state.settings_copy().archive_dir, archive.string());
    EXPECT_NE(read(home.data_home() / "settings.json").find(archive.string()), std::string::npos);

    // Leaving it and coming back brings the same folders: the list learnt them on the way out.
    ok("vault_create", {{"name", "B"}, {"drive", nullptr}});
    // B must not inherit the folder of A. This also makes the next check meaningful, since the
    // folder has to be brought back from the list and cannot simply have stayed in force.
    EXPECT_NE(c.state.settings_copy().archive_dir, archive.string());
    EXPECT_EQ(ok("vault_open", {{"path", a.string()}})["archive_dir"], archive.string());
    EXPECT_TRUE(testing_support::library_is_consistent(a, c.state.settings_copy()));
}

// The catalog of a vault holds a marker that is "1" while the vault is open and "0" once it was
// left properly. Finding "1" at the next opening means the last session never ended, so the
// catalog needs a check.
TEST_F(VaultCommands, SessionMarkersFollowTheSwitch) {
    ok("vault_create", {{"name", "A"}, {"drive", nullptr}});
    const fs::path a = home.vault_parent() / "A";
    {
        // The connection lives in its own block, so it is closed before the next command switches
        // vaults.
        auto conn = testing_support::fresh_catalog(a);
        ASSERT_TRUE(conn);
        EXPECT_EQ(*conn->query_text("SELECT value FROM schema_meta WHERE key='session_open'"), "1");
    }
    ok("vault_create", {{"name", "B"}, {"drive", nullptr}});
    {
        auto conn = testing_support::fresh_catalog(a);
        // Creating B switched away from A, and that switch closed the session of A in its catalog.
        EXPECT_EQ(*conn->query_text("SELECT value FROM schema_meta WHERE key='session_open'"), "0");
        // As if the program had been killed while A was open.
        ASSERT_TRUE(conn->exec("UPDATE schema_meta SET value='1' WHERE key='session_open'"));
        // True means the marker was still "1" from the session before. The catalog is then noted
        // as "pending", and the check itself is left to a separate call.
        EXPECT_TRUE(catalog::mark_session_open(*conn));
        EXPECT_EQ(*conn->query_text("SELECT value FROM schema_meta WHERE key='unclean_check'"), "pending");
    }
    // Does the check that was left pending and replaces "pending" with the outcome, which is "ok"
    // for this undamaged catalog.
    catalog::check_catalog_after_unclean_close(a);
    auto conn = testing_support::fresh_catalog(a);
    EXPECT_EQ(*conn->query_text("SELECT value FROM schema_meta WHERE key='unclean_check'"), "ok");
    // A clean start removes a settled check, but keeps a failure reported.
    ASSERT_TRUE(conn->exec("UPDATE schema_meta SET value='0' WHERE key='session_open'"));
    EXPECT_FALSE(catalog::mark_session_open(*conn));
    // The star unwraps the result of the query; what is left is empty when there is no such row.
    // So this proves that the row was removed, not that it holds an empty text.
    EXPECT_FALSE(*conn->query_text("SELECT value FROM schema_meta WHERE key='unclean_check'"));
    ASSERT_TRUE(conn->exec("INSERT INTO schema_meta(key,value) VALUES ('unclean_check','failed: page 3')"));
    // The marker goes back to "0" so that this call counts as a clean start too. The only
    // difference from the case above is the stored outcome: "ok" is removed, a failure stays.
    ASSERT_TRUE(conn->exec("UPDATE schema_meta SET value='0' WHERE key='session_open'"));
    EXPECT_FALSE(catalog::mark_session_open(*conn));
    EXPECT_EQ(*conn->query_text("SELECT value FROM schema_meta WHERE key='unclean_check'"), "failed: page 3");
}

TEST_F(VaultCommands, CreateRefusals) {
    EXPECT_EQ(refused("vault_create", {{"name", "   "}, {"drive", nullptr}}), "Give the vault a name.");
    // No vault is registered at /x, yet the complaint is about the name: the name is checked
    // before the vault is looked up.
    EXPECT_EQ(refused("vault_rename", {{"path", "/x"}, {"name", "   "}}), "Give the vault a name.");
    // 101 characters are refused here, while the 90 characters further down are accepted for a new
    // vault.
    EXPECT_EQ(refused("vault_create", {{"name", std::string(101, 'n')}, {"drive", nullptr}}),
              "That name is too long. Keep it under 100 characters.");
    // A drive named by a relative path is refused, never taken for the default drive.
    for (const char* relative : {"media/disk", "./Backup", "Orrerium"}) {
        EXPECT_EQ(refused("vault_create", {{"name", "Rel"}, {"drive", relative}}),
                  std::string(relative) + " is not a full path. Choose a drive from the list, like /media/you/Disk.");
    }
    // Had a relative drive been ignored, the vault would have been made in the default place, so
    // that is where to look for it.
    EXPECT_FALSE(fs::exists(home.vault_parent() / "Rel"));

    // Only the part of the sentence that names the file system is compared. The three drives stand
    // for three kinds that are refused: vfat, a network file system and one kept in memory.
    std::string why = refused("vault_create", {{"name", "Usb"}, {"drive", drives.stick().string()}});
    EXPECT_NE(why.find("This drive is vfat."), std::string::npos) << why;
    why = refused("vault_create", {{"name", "Nas"}, {"drive", drives.nas().string()}});
    EXPECT_NE(why.find("This drive is nfs4."), std::string::npos) << why;
    // The slash at the end must not hide the mount: the drive is still recognised and refused as
    // tmpfs, not reported as missing.
    why = refused("vault_create", {{"name", "Ram"}, {"drive", drives.ram().string() + "/"}});
    EXPECT_NE(why.find("This drive is tmpfs."), std::string::npos) << why;
    // A full path that is not in the mount table counts as a drive that is not connected, which is
    // a different answer from the one for a relative path.
    EXPECT_EQ(refused("vault_create", {{"name", "X"}, {"drive", "/media/nobody/Gone"}}),
              "Drive /media/nobody/Gone is not connected. Plug it in and press Check again, or choose a different "
              "drive.");
    // A refused drive leaves no trace: it is not added to the drive list, and no folder is made on
    // it.
    EXPECT_FALSE(fs::exists(home.data_home() / "vault-roots.json"));
    EXPECT_FALSE(fs::exists(drives.stick() / "Orrerium"));

    {
        // Holds the gate that a running job would hold. It is released at the end of the block;
        // without that, the later commands of this test would be refused as busy too.
        auto held = jobs::try_take_work_gate(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("vault_create", {{"name", "Busy"}, {"drive", nullptr}}),
                  "An import or background job is running. Pause or finish it, then switch vaults.");
        // /x is not registered, but the answer is the busy sentence: the gate is tried before the
        // vault is looked up.
        EXPECT_EQ(refused("vault_open", {{"path", "/x"}}),
                  "An import or background job is running. Pause or finish it, then switch vaults.");
    }
    EXPECT_FALSE(fs::exists(home.vault_parent() / "Busy"));

    // A registered vault inside a system folder is not opened.
    vaults::Registry r;
    // The record is written straight into the registry, so that opening has to judge the folder
    // itself and cannot rely on an earlier refusal to create a vault there.
    vaults::VaultRecord rec;
    rec.path = "/usr/share";
    rec.name = "share";
    rec.state = "active";
    r.vaults.push_back(rec);
    ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    EXPECT_EQ(refused("vault_open", {{"path", "/usr/share"}}),
              "/usr/share is inside the system folder /usr. Orrerium will not put a vault in a system folder.");
    // Still unset, since no command so far in this test was allowed to create or open a vault.
    EXPECT_FALSE(c.state.settings_copy().library_root);

    // A new vault's name may be longer than a later display name.
    const std::string long_name(90, 'n');
    // 90 lies between the two limits: under 100, so creation accepts it, and over 80, so the
    // rename below refuses it even though the name would not change.
    ok("vault_create", {{"name", long_name}, {"drive", nullptr}});
    const std::string made = (home.vault_parent() / long_name).string();
    EXPECT_EQ(refused("vault_rename", {{"path", made}, {"name", long_name}}),
              "That name is too long. Keep it under 80 characters.");
    // A name that would display reversed is refused, whether new or a rename.
    const std::string reversing = "Trip\u202Egpj.exe";
    // U+202E makes the text after it run from right to left, so the name above would be shown as
    // "Tripexe.jpg" although it ends in ".exe".
    const std::string direction = "A vault name cannot contain characters that change the direction of the text around them.";
    EXPECT_EQ(refused("vault_create", {{"name", reversing}, {"drive", nullptr}}), direction);
    // The vault at this path is registered and the name is short, so the direction character is
    // the only reason left for refusing.
    EXPECT_EQ(refused("vault_rename", {{"path", made}, {"name", reversing}}), direction);
}

// A link put at a new vault's name, leading to an empty folder beside it, is refused: no vault is
// made in the folder it leads to, under that folder's name instead of the one asked for.
TEST_F(VaultCommands, ALinkAtANewVaultsNameIsRefusedAndNoVaultIsMadeWhereItLeads) {
    ok("vault_suggested_name");  // the vaults' folder is there
    const fs::path parent = home.vault_parent(), elsewhere = parent / "Elsewhere";
    // The folder is left empty on purpose: if the link were followed, nothing found there would
    // speak against making a vault in it.
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, parent / "Family");
    const std::string why = refused("vault_create", {{"name", "Family"}, {"drive", nullptr}});
    // The sentence names the vault's folder once.
    EXPECT_EQ(why, "The vault \"Family\" was not made: " + (parent / "Family").string() +
                       ": a link or a file stands where a folder belongs.");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "no catalog was made where the link leads";
    // The refusal comes before the switch, so the settings do not point at a vault that was never
    // made.
    EXPECT_FALSE(c.state.settings_copy().library_root);
}

// The vaults' folder in the Pictures folder may be the user's own link to a folder they keep
// elsewhere: a new vault is made where it leads, and a link put below it is still refused.
TEST_F(VaultCommands, TheVaultsFolderMayBeTheUsersOwnLinkAndNothingBelowItIsMadeThroughOne) {
    const fs::path parent = home.vault_parent(), kept = home.base() / "kept-elsewhere";
    fs::create_directories(kept / "Elsewhere");
    // Only the folder above is created. The vaults' folder itself must not exist yet, or the link
    // could not be made in its place.
    fs::create_directories(parent.parent_path());
    fs::create_directory_symlink(kept, parent);
    // Because the vaults' folder leads to this one, the link also stands at the name "Linked"
    // below the vaults' folder. One request therefore meets two links: the upper one is followed,
    // the lower one refused.
    fs::create_directory_symlink(kept / "Elsewhere", kept / "Linked");
    const std::string why = refused("vault_create", {{"name", "Linked"}, {"drive", nullptr}});
    EXPECT_NE(why.find("a link or a file stands where a folder belongs"), std::string::npos) << why;
    EXPECT_TRUE(fs::is_empty(kept / "Elsewhere"));
    ok("vault_create", {{"name", "Family"}, {"drive", nullptr}});
    EXPECT_TRUE(fs::is_directory(kept / "Family" / ".orrerium")) << "the vault stands where the user's link leads";
    // The settings store the resolved path, not the one that runs through the link.
    EXPECT_EQ(c.state.settings_copy().library_root, (kept / "Family").string());
}

TEST_F(VaultCommands, VaultOnAnAddedDriveAndThatDriveUnplugged) {
    Json rows = ok("vault_create", {{"name", "Backup"}, {"drive", drives.backup().string()}});
    // On an added drive the vault goes into a folder "Orrerium" at the top of the drive, not
    // directly into its root.
    const fs::path vault = drives.backup() / "Orrerium" / "Backup";
    EXPECT_EQ(rows[0]["path"], vault.string());
    EXPECT_EQ(rows[0]["drive"], drives.backup().string());
    EXPECT_EQ(rows[0]["drive_label"], "Backup");
    // Creating the vault also wrote its drive to the drive list. The serial stored here is what
    // later recognises the disk at another mount point.
    auto roots = vaults::load_vault_roots(home.data_home()).roots;
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].volume_serial, "1111-aaaa");
    EXPECT_FALSE(roots[0].removable);
    EXPECT_EQ(roots[0].added_at, vaults::today_tag());
    // Switches away from the drive before it moves, so the open vault stays reachable. It also
    // leaves one vault in the registry at the end, which the last check of this test needs.
    ok("vault_create", {{"name", "Home"}, {"drive", nullptr}});

    // The disk now mounts elsewhere: its vault is unreachable, and the same UUID is offered.
    fs::rename(drives.backup(), drives.other_backup());
    // The old mount point stays behind as an empty folder. So the folder of the drive still
    // exists, and the vault must be reported as unreachable all the same.
    fs::create_directories(drives.backup());
    drives.set_table(true);
    rows = ok("vault_list");
    const Json* row = row_named(rows, "Backup");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["reachable"], false);
    EXPECT_EQ((*row)["not_connected"], true);
    ASSERT_TRUE((*row)["repoint_candidate"].is_object()) << row->dump();
    // The disk is recognised by its serial, as its path is new. This is only an offer: the row
    // keeps its old path, and opening it is refused below.
    EXPECT_EQ((*row)["repoint_candidate"]["drive"], drives.other_backup().string());
    EXPECT_EQ((*row)["repoint_candidate"]["volume_serial"], "1111-aaaa");
    EXPECT_EQ((*row)["repoint_label_differs"], false);
    EXPECT_EQ(refused("vault_open", {{"path", vault.string()}}),
              "Orrerium cannot reach " + vault.string() +
                  ". If it is on an external or network drive, connect it and try again. Nothing has been changed.");
    // The refused opening left the settings on the vault that was open before.
    EXPECT_EQ(c.state.settings_copy().library_root, (home.vault_parent() / "Home").string());
    // Still a vault drive: it holds a registered vault.
    EXPECT_EQ(vaults::load_vault_roots(home.data_home()).roots.size(), 1u);

    // Unplugged: listed as not connected, no candidate; its drive shows in the options.
    drives.set_table(false, true);
    rows = ok("vault_list");
    EXPECT_EQ((*row_named(rows, "Backup"))["repoint_candidate"], nullptr);
    Json options = ok("vault_drive_options");
    // Points into the options and stays null if the drive is missing, so the test stops at the
    // assertion below instead of reading through it.
    const Json* gone = nullptr;
    for (const auto& o : options)
        if (o["drive"] == drives.backup().string()) gone = &o;
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["connected"], false);
    // The disk is not in the mount table now, so its label can only come from the drive list,
    // where it was stored when the vault was made.
    EXPECT_EQ((*gone)["reason"], "Drive " + drives.backup().string() +
                                     " \u2014 Backup is not connected. Plug it in and press Check again, or choose a "
                                     "different drive.");
    EXPECT_EQ(options[0]["is_default_home"], true);

    // Once no vault is left on it, the drive leaves the list.
    ok("vault_forget", {{"path", vault.string()}});
    // The drive is dropped when the vaults are listed. "Home" is still registered at this point,
    // so the registry does prove that no vault is on the drive; an empty one would have kept it.
    ok("vault_list");
    EXPECT_TRUE(vaults::load_vault_roots(home.data_home()).roots.empty());
}

// A move to a new mount point has to reach the drive list, the registry and the settings. Here it
// stopped after the first, and the list command completes the rest from the journal, vault by
// vault.
TEST_F(VaultCommands, ReconcileFinishesAHalfDoneRepoint) {
    ok("vault_create", {{"name", "Fam"}, {"drive", drives.backup().string()}});
    ok("vault_create", {{"name", "Bare"}, {"drive", drives.backup().string()}});
    const fs::path old_fam = drives.backup() / "Orrerium" / "Fam";
    // "Bare" was created last and is open, so Fam is opened to make it the current vault, whose
    // folders in the settings have to follow the move.
    ok("vault_open", {{"path", old_fam.string()}});
    auto s = c.state.settings_copy();
    // The staging folder lies inside Fam. The other folder, "FamRAW", lies beside it and only
    // begins with the same letters, so replacing the path as plain text would wrongly change it
    // too.
    s.staging_dir = (old_fam / ".orrerium" / "staging").string();
    s.raw_vault_dir = (drives.backup() / "Orrerium" / "FamRAW").string();
    ASSERT_TRUE(settings::save_settings(s));
    c.state.replace_settings(s);

    // The disk came back at another mount point; the drive list and the journal were
    // written, but the registry save did not happen. "Bare" lost its catalog meanwhile.
    fs::rename(drives.backup(), drives.other_backup());
    fs::create_directories(drives.backup());
    drives.set_table(true);
    // The folder of Bare is still on the disk, but without a catalog it does not count as the
    // vault that was registered.
    fs::remove_all(drives.other_backup() / "Orrerium" / "Bare" / ".orrerium");
    auto roots = vaults::load_vault_roots(home.data_home()).roots;
    ASSERT_EQ(roots.size(), 1u);
    // One entry covers both vaults, as the list has one record for each drive. From here on it
    // names the new mount point while the registry still has the old one.
    roots[0].drive = drives.other_backup().string();
    ASSERT_TRUE(vaults::save_vault_roots(home.data_home(), roots));
    std::ofstream(home.data_home() / "drive-repoints.jsonl")
        << Json{{"when", "01JAN2026"}, {"from", drives.backup().string()}, {"to", drives.other_backup().string()},
                {"serial", "1111-aaaa"}, {"vaults", {"Fam", "Bare"}}}.dump()
        << "\n";

    Json rows = ok("vault_list");
    const fs::path new_fam = drives.other_backup() / "Orrerium" / "Fam";
    EXPECT_EQ((*row_named(rows, "Fam"))["path"], new_fam.string());
    EXPECT_EQ((*row_named(rows, "Fam"))["is_current"], true);
    // The journal names Bare as well, but a vault is moved only when its catalog is found at the
    // new place. Its record therefore keeps the old path.
    EXPECT_EQ((*row_named(rows, "Bare"))["path"], (drives.backup() / "Orrerium" / "Bare").string());
    const auto live = c.state.settings_copy();
    EXPECT_EQ(live.library_root, new_fam.string());
    // Inside Fam, so it moves along: only the part up to the vault's folder changes, and
    // ".orrerium/staging" stays. The folder beside it, checked next, keeps its old path.
    EXPECT_EQ(live.staging_dir, (new_fam / ".orrerium" / "staging").string());
    EXPECT_EQ(live.raw_vault_dir, (drives.backup() / "Orrerium" / "FamRAW").string());
    // Read back from disk, to show that the new path was saved and not merely put into the answer.
    // Fam was created first, so it is at index 0.
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.vaults[0].path, new_fam.string());
}

TEST(LibrarySummary, ReadsTheCatalogAndNeverCreatesOne) {
    testing_support::TempDir dir;
    // A folder without a catalog gives no summary at all, which is different from a summary that
    // counts zero.
    EXPECT_FALSE(vaults::library_summary(dir.path()));
    EXPECT_FALSE(fs::exists(dir / ".orrerium")) << "a summary must not create a catalog";
    {
        auto conn = testing_support::fresh_catalog(dir.path());
        ASSERT_TRUE(conn);
        // Moves what is still in the write-ahead log into the main file and empties the log. The
        // size compared below is that of the main file alone, so content left in the log would
        // blur the comparison.
        ASSERT_TRUE(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    auto s = vaults::library_summary(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, 0);
    EXPECT_EQ(s->second, static_cast<int64_t>(fs::file_size(catalog::catalog_path(dir.path()))));
}

TEST(RepointCandidates, OneMatchManyMatchesOrAnAddedDrive) {
    using K = vaults::RepointCandidate::Kind;
    // The fields are the drive, its label, its serial, whether it is removable and the day it was
    // added. The serial "uuid-1" is what the mounts below are matched against.
    const vaults::RegisteredRoot root{"/media/me/A", "Photos", "uuid-1", false, "01JAN2026"};
    const std::vector<vaults::RegisteredRoot> roots{root};
    // The disk is mounted where it is recorded, so there is nothing to point elsewhere.
    EXPECT_EQ(vaults::repoint_candidate(root, {{"/media/me/A", "Photos", "uuid-1"}}, roots).kind, K::None);
    // Two mounts, but only the first has the right serial. Its path loses the slash at the end,
    // and its label, trimmed to "Photos2", differs from "Photos": that is reported but does not
    // prevent the match.
    auto one = vaults::repoint_candidate(root, {{"/media/me/B/", " Photos2 ", "uuid-1"}, {"/x", "", "uuid-2"}}, roots);
    EXPECT_EQ(one.kind, K::Candidate);
    EXPECT_EQ(one.drive, "/media/me/B");
    EXPECT_TRUE(one.label_differs);
    // Two mounts with the same serial, as after copying a disk bit by bit, cannot be told apart,
    // so neither is proposed.
    EXPECT_EQ(vaults::repoint_candidate(root, {{"/b", "", "uuid-1"}, {"/c", "", "uuid-1"}}, roots).kind, K::Ambiguous);
    // The only match sits at a path that the drive list already gives to another drive, with the
    // serial "other". It is not offered, but the path is still returned so it can be named.
    auto blocked = vaults::repoint_candidate(root, {{"/media/me/C", "", "uuid-1"}},
                                             {root, {"/media/me/C", "", "other", false, "01JAN2026"}});
    EXPECT_EQ(blocked.kind, K::Blocked);
    EXPECT_EQ(blocked.drive, "/media/me/C");
    auto no_serial = root;
    // A serial of blanks identifies nothing. Compared as they stand, both sides hold two spaces
    // and would match, so any two disks without a serial would pass for the same one.
    no_serial.volume_serial = "  ";
    EXPECT_EQ(vaults::repoint_candidate(no_serial, {{"/b", "", "  "}}, roots).kind, K::None);
}

TEST_F(VaultCommands, DriveOptionsOfTheMountTable) {
    ok("vault_create", {{"name", "On backup"}, {"drive", drives.backup().string()}});
    Json options = ok("vault_drive_options");
    std::vector<std::string> order;
    for (const auto& o : options) order.push_back(o["drive"].get<std::string>());
    // The home drive first, then the added drives, then the rest by mount point.
    EXPECT_EQ(order, (std::vector<std::string>{"/", drives.backup().string(), drives.nas().string(),
                                               drives.ram().string(), drives.stick().string()}));
    // The numbers below follow the order just checked: 0 the home drive, 1 backup, 2 nas, 3 ram, 4
    // stick.
    EXPECT_EQ(options[0]["root"], home.vault_parent().string());
    EXPECT_EQ(options[1]["registered"], true);
    EXPECT_EQ(options[1]["usable"], true);
    EXPECT_EQ(options[1]["display"], drives.backup().string() + " \u2014 Backup");
    EXPECT_EQ(options[1]["root"], (drives.backup() / "Orrerium").string());
    EXPECT_EQ(options[4]["kind"], "removable");
    // A drive that cannot take a vault stays in the list together with its reason, so the page can
    // explain it.
    EXPECT_EQ(options[4]["usable"], false);
    EXPECT_NE(options[4]["reason"].get<std::string>().find("This drive is vfat."), std::string::npos);
    EXPECT_EQ(options[2]["kind"], "other");
    EXPECT_FALSE(options[2]["facts"].is_null());
}

TEST_F(VaultCommands, SwitchingAwayFromAnUnpluggedVaultCreatesNothingThere) {
    ok("vault_create", {{"name", "Away"}, {"drive", drives.backup().string()}});
    // Away is the open vault at this moment. Leaving a vault normally writes to its catalog, as
    // the session marker shows; with the disk gone, that write must not build a new folder tree in
    // the empty mount point.
    fs::remove_all(drives.backup());
    fs::create_directories(drives.backup());  // the empty mount point left behind
    drives.set_table(false, true);
    ok("vault_create", {{"name", "Here"}, {"drive", nullptr}});
    EXPECT_TRUE(fs::is_empty(drives.backup()));
}

TEST_F(VaultCommands, ListSortOrder) {
    // Builds a record without making its folder, so the registry can be filled in any order with
    // chosen opening times.
    auto make = [&](const std::string& name, const char* state, std::optional<std::string> opened) {
        vaults::VaultRecord r;
        r.path = (home.vault_parent() / name).string();
        r.name = name;
        r.state = state;
        r.last_opened_at = std::move(opened);
        return r;
    };
    vaults::Registry reg;
    // Deliberately out of order, so that an answer in the registry's own order would fail the
    // first check and one in sorted order would fail the last.
    reg.vaults = {make("zeta", "archived", std::nullopt),
                  make("Alpha", "archived", std::nullopt),
                  make("old", "active", "2024-01-01 10:00:00"),
                  make("never", "active", std::nullopt),
                  make("Current", "active", "2020-01-01 00:00:00"),
                  make("recent", "active", "2025-06-01 10:00:00"),
                  make("opened-archive", "archived", "2025-01-01 00:00:00")};
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    fs::create_directories(home.vault_parent() / "Current");
    auto s = c.state.settings_copy();
    // The registry's own field for the current vault is left unset; the settings alone say which
    // vault is open.
    s.library_root = (home.vault_parent() / "Current").string();
    c.state.replace_settings(s);
    Json rows = ok("vault_list");
    // The open vault leads, although its opening in 2020 is the oldest. Then come the active ones,
    // newest opening first and never opened last, and after them the archived ones by the same
    // rule, with Alpha and zeta, neither ever opened, by name.
    EXPECT_EQ(names(rows), (std::vector<std::string>{"Current", "recent", "old", "never", "opened-archive", "Alpha",
                                                     "zeta"}));
    // Commands other than the list answer in registry order.
    rows = ok("vault_rename", {{"path", (home.vault_parent() / "never").string()}, {"name", "never"}});
    // The vault was given the name it already had, so only the order of the answer is of interest:
    // zeta is the first record in the registry.
    EXPECT_EQ(rows[0]["name"], "zeta");
}

TEST_F(VaultCommands, RootStatus) {
    Json st = ok("vault_root_status");
    EXPECT_EQ(st["qz_root"], home.vault_parent().string());
    EXPECT_EQ(st["library_root"], nullptr);
    EXPECT_EQ(st["sentence"], nullptr);
    auto s = c.state.settings_copy();
    // This folder is never created: the status follows from the path alone, which does not lie
    // below the vaults' folder.
    s.library_root = (home.base() / "Elsewhere").string();
    c.state.replace_settings(s);
    st = ok("vault_root_status");
    EXPECT_EQ(st["vault_outside_root"], true);
    EXPECT_EQ(st["sentence"], vaults::kOutsideRootSentence);
}

// On this machine's own mounts: a real library folder with its catalog, listed, opened,
// and the real file system reported.
TEST(VaultCommandsOnThisMachine, CreateListOpenAndDriveFacts) {
    // There is no fake mount table here, so the commands see the real file systems of the machine
    // that runs the test.
    TempHome home;
    Commands c;
    auto created = c.call("vault_create", {{"name", "Real"}, {"drive", nullptr}});
    ASSERT_TRUE(created) << created.error();
    const fs::path real = home.vault_parent() / "Real";
    {
        auto conn = testing_support::fresh_catalog(real);
        ASSERT_TRUE(conn);
        EXPECT_EQ(catalog::schema_version(*conn), catalog::kSchemaVersion);
    }
    ASSERT_TRUE(c.call("vault_create", {{"name", "Second"}, {"drive", nullptr}}));
    auto list = c.call("vault_list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Second was created last and is therefore the open vault, which puts it first. Opening Real
    // below turns the order round.
    EXPECT_EQ((*list)[0]["name"], "Second");
    EXPECT_EQ((*list)[1]["path"], real.string());
    EXPECT_EQ((*list)[1]["reachable"], true);
    EXPECT_EQ((*list)[1]["stats_stale"], false);

    auto opened = c.call("vault_open", {{"path", real.string()}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(c.state.settings_copy().library_root, real.string());
    list = c.call("vault_list");
    EXPECT_EQ((*list)[0]["path"], real.string());
    EXPECT_EQ((*list)[0]["is_current"], true);

    auto facts = c.call("drive_facts", {{"path", real.string()}});
    ASSERT_TRUE(facts) << facts.error();
    // Asked from the platform directly, so the expected values fit whatever machine the test runs
    // on.
    auto truth = platform::volume_facts(real.string());
    ASSERT_TRUE(truth);
    EXPECT_EQ((*facts)["drive"], truth->mount.mount_point);
    // For "fuseblk" the mount table names only the mechanism, not the file system on the disk, so
    // the command may report another name. In that case the value is compared with itself and
    // passes.
    EXPECT_EQ((*facts)["filesystem"], truth->mount.fs_type == "fuseblk" ? (*facts)["filesystem"] : Json(truth->mount.fs_type));
    EXPECT_GT((*facts)["total_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ((*facts)["floor_gb"], 10);
    EXPECT_EQ((*facts)["floor_enforced"], true);
}

// Another program has a vault open: opening it here, or choosing its folder in Settings, is
// refused with that program named before anything changes, and the library open here stays
// this program's. Once the other program lets go, the vault opens.
TEST(VaultCommandsOnThisMachine, AVaultAnotherProgramHasOpenIsRefusedBeforeAnythingChanges) {
    TempHome home;
    Commands c;
    ASSERT_TRUE(c.call("vault_create", {{"name", "Theirs"}, {"drive", nullptr}}));
    ASSERT_TRUE(c.call("vault_create", {{"name", "Ours"}, {"drive", nullptr}}));
    const fs::path theirs = home.vault_parent() / "Theirs", ours = home.vault_parent() / "Ours";
    ASSERT_TRUE(c.call("vault_open", {{"path", ours.string()}}));
    // Created after the setup, so the two vaults were made without it. A library that is already
    // open is not held until the settings are put in place again, hence the next line.
    const catalog::LibraryLocksForTests enforced(home.data_home().string());
    c.state.replace_settings(c.state.settings_copy());  // the open library is held from here

    // A lock taken with flock belongs to the opened file, not to the process. A second open of the
    // same file therefore conflicts just as another program would, and one test process can play
    // both sides.
    const int other = ::open(catalog::library_lock_path(theirs).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const std::string holder = R"({"pid":777,"host":"den","data_home":"/home/kim/.local/share/Orrerium"})";
    // The holder describes itself in the lock file. The refusal below takes the process number,
    // the host and the data home from this text.
    ASSERT_EQ(::pwrite(other, holder.data(), holder.size(), 0), static_cast<ssize_t>(holder.size()));
    const std::string refusal =
        "The library at " + theirs.string() +
        " is open in another Orrerium: process 777 on \u201cden\u201d, whose data home is "
        "/home/kim/.local/share/Orrerium. Two programs working on one library at once can decline or lose each other's "
        "photos, so Orrerium does not open it here. Close it in that program, or choose another library here, then try "
        "again.";

    auto opened = c.call("vault_open", {{"path", theirs.string()}});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), refusal);
    auto s = c.state.settings_copy();
    s.library_root = theirs.string();
    // The other way in: the vault is chosen as the library in the settings. It has to meet the
    // same refusal, or the lock could be passed by there.
    auto chosen = c.call("set_settings", Json{{"newSettings", settings::write_value(s)}});
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), refusal);
    EXPECT_EQ(c.state.settings_copy().library_root, ours.string());
    // Ours is still held by this program: another cannot take it.
    const int probe = ::open(catalog::library_lock_path(ours).c_str(), O_RDWR | O_CLOEXEC);
    // Opened without O_CREAT, so this also proves that the lock file of the open library exists
    // already.
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);

    ::close(other);
    // Closing the descriptor released the lock, but the text about process 777 is still in the
    // file. Opening succeeds, so it is the lock that decides and not the text left behind.
    ASSERT_TRUE(c.call("vault_open", {{"path", theirs.string()}}));
    EXPECT_EQ(c.state.settings_copy().library_root, theirs.string());
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);  // leaving ours let it go
    ::close(probe);
}

}  // namespace
