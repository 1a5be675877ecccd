// The small application commands through the dispatcher, on a temporary HOME (data home,
// vault registry) and a fixture library whose folder name holds an apostrophe.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dates.h"
#include "app/paths.h"
#include "app/small_commands.h"
#include "catalog/catalog.h"
#include "jobs/gate.h"
#include "support/library_test.h"
#include "vaults/delete_cooling.h"
#include "vaults/records.h"
#include "vaults/vault_env.h"

namespace {

namespace fs = std::filesystem;
using lib::Json;

// Tests that drive the small application commands by name: `ok` gives back a command's answer, and
// `refused` the sentence it was turned down with. Each test first arranges state by hand, through
// catalog rows, settings, staging files or the vault registry, then runs a command and checks both
// the reply and what is left on disk. Settings are changed by taking a copy, editing it and
// putting it back, so an edit counts only after `replace_settings`. The vault tests build on a
// second fixture that registers one archived vault, and they reload the registry from the data
// home to see what was really saved.
void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

class SmallCommands : public testing_support::LibraryTest {
  protected:
    SmallCommands() : LibraryTest("Dad's library") {}
};

TEST_F(SmallCommands, QueueListRunningThenPausedThenQueuedNewestFirst) {
    // The ids are mixed so that neither plain id order passes: descending would put paused 5 ahead
    // of running 3. Of the two queued rows, 4 must come before 2, and the finished row 1 goes last
    // although it has the lowest id.
    exec("INSERT INTO import_queue(id, path, state) VALUES (1,'/done','done'),(2,'/q1','queued'),"
         "(3,'/run','running'),(4,'/q2','queued'),(5,'/p','paused'),(6,'/scan','scanning')");
    Json rows = ok("queue_list");
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r["id"].get<int64_t>());
    EXPECT_EQ(ids, (std::vector<int64_t>{6, 3, 5, 4, 2, 1}));
    // The size is taken before the lookups below, because `operator[]` on a mutable JSON object
    // adds a missing key as null and would change the count.
    ASSERT_EQ(rows[0].size(), 27u);
    // Keys must keep the order they were written in. Sorted by name, `folder_id` would come before
    // `id`.
    EXPECT_EQ(rows[0].begin().key(), "id");
    EXPECT_TRUE(rows[0]["folder_id"].is_null());
    EXPECT_TRUE(rows[0]["transfer_mode"].is_null());
    EXPECT_EQ(rows[0]["path"], "/scan");

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("queue_list"), "Set a library folder in Settings first.");
}

TEST_F(SmallCommands, CleanStagingRemovesOnlyWhatTheProgramLeft) {
    const fs::path staging = home.base() / "my staging";
    auto s = c.state.settings_copy();
    s.staging_dir = staging.string();
    c.state.replace_settings(s);
    EXPECT_EQ(ok("clean_staging"), 0);  // the folder does not exist yet

    touch(staging / "holiday.jpg");           // the user's own file
    touch(staging / "notes qz.txt");          // looks close, is not ours
    touch(staging / "qz_4242_7.tmp");         // a staging copy
    touch(staging / ".qz-unpacking");         // a marker file
    touch(staging / "IMG_1.JPG.qz_xvol.tmp");  // a cross-volume move
    // A folder stays along with its contents, even when its name starts like a staging copy's.
    touch(staging / "qz_folder" / "inside.tmp");
    // A link with a matching name stays too, and so does the user's file it points to.
    fs::create_symlink(staging / "holiday.jpg", staging / "qz_link");

    {
        // While another exclusive change holds the gate, the command must refuse before deleting
        // anything. The inner block ends the hold, so the next call can go through.
        auto held = jobs::begin_exclusive_change(c.state);
        ASSERT_TRUE(held);
        EXPECT_EQ(refused("clean_staging"), jobs::kGateBusy);
        EXPECT_TRUE(fs::exists(staging / "qz_4242_7.tmp"));
    }
    // Seven entries lie directly in the folder; the three counted are the staging copy, the marker
    // file and the cross-volume move.
    EXPECT_EQ(ok("clean_staging"), 3);
    EXPECT_TRUE(fs::exists(staging / "holiday.jpg"));
    EXPECT_TRUE(fs::exists(staging / "notes qz.txt"));
    EXPECT_TRUE(fs::exists(staging / "qz_folder" / "inside.tmp"));
    EXPECT_TRUE(fs::is_symlink(staging / "qz_link"));
    EXPECT_FALSE(fs::exists(staging / "qz_4242_7.tmp"));
    EXPECT_FALSE(fs::exists(staging / ".qz-unpacking"));
    EXPECT_FALSE(c.state.work_gate->load());  // given back

    // With neither a staging folder nor a library root there is no place to clean. This refusal
    // must also leave the gate free, or later work would be blocked.
    s.library_root.reset();
    s.staging_dir.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("clean_staging"), "no library configured");
    EXPECT_FALSE(c.state.work_gate->load());
}

TEST_F(SmallCommands, BackupCatalogIntoAFolderWithAnApostrophe) {
    // One known row, so that counting it in the backup shows the copy is a readable catalog with
    // its data and not just a file.
    exec("INSERT INTO folders(id, path, norm_path) VALUES (1,'/a','/a')");
    Json path = ok("backup_catalog");
    ASSERT_TRUE(path.is_string());
    const fs::path backup = path.get<std::string>();
    EXPECT_EQ(backup.parent_path(), lib / ".orrerium" / "backups");
    EXPECT_TRUE(backup.filename().string().starts_with("catalog-"));
    auto copy = db::Connection::open(backup);
    ASSERT_TRUE(copy);
    auto n = copy->query_int("SELECT COUNT(*) FROM folders");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value_or(-1), 1);

    // A backup never replaces a file that is already there.
    auto again = c.call("backup_catalog");
    // Either outcome is accepted: a refusal has to give a reason, and a success has to name a
    // different file.
    if (!again) EXPECT_FALSE(again.error().empty());
    else EXPECT_NE(again->get<std::string>(), backup.string());
}

class RenameAside : public SmallCommands {
  protected:
    fs::path vault = home.vault_parent() / "Old";

    // The vault is saved as archived and not as the current one, since the command refuses an
    // active or an open vault. Tests that need a refusal change this record.
    void SetUp() override {
        SmallCommands::SetUp();
        fs::create_directories(vault);
        touch(vault / "photo.jpg");
        vaults::Registry r;
        vaults::VaultRecord v;
        v.path = vault.string();
        v.name = "Old";
        v.created_at = "2024-01-01 10:00:00";
        v.state = "archived";
        r.vaults.push_back(v);
        ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    }
    // Builds the expected name for today; a suffix such as " (2)" goes after the closing bracket.
    fs::path aside(const std::string& suffix = "") const {
        return home.vault_parent() / ("Old (pending delete " + lib::today_ymd() + ")" + suffix);
    }
};

TEST_F(RenameAside, TakesTheFirstFreeNameAndUpdatesTheRegistry) {
    // The plain name and " (2)" are both taken, so the first free one is " (3)".
    fs::create_directories(aside());
    fs::create_directories(aside(" (2)"));  // empty: must not be replaced by the rename
    // A delete request is noted for the vault under its normalized path. Once the vault has moved
    // aside, that record must be gone, which the end of the test checks.
    ASSERT_TRUE(vaults::note_delete_request(home.data_home(), lib::normalize_path(vault), 100));

    // The confirmation is case-sensitive but ignores spaces around it: "move" is refused, " MOVE "
    // is accepted.
    EXPECT_EQ(refused("vault_rename_aside", {{"path", vault.string()}, {"confirm", "move"}}),
              "Type MOVE exactly to confirm. Nothing has been moved.");
    Json out = ok("vault_rename_aside", {{"path", vault.string()}, {"confirm", " MOVE "}});
    EXPECT_EQ(out, (Json{{"from", vault.string()}, {"to", aside(" (3)").string()}}));
    EXPECT_TRUE(fs::exists(aside(" (3)") / "photo.jpg"));
    EXPECT_TRUE(fs::is_empty(aside(" (2)")));
    auto reg = vaults::load_registry(home.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].path, aside(" (3)").string());
    auto records = vaults::load_delete_cooling(home.data_home());
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->vaults.empty());
}

TEST_F(RenameAside, RefusalsLeaveTheFolderWhereItIs) {
    const Json move = {{"path", vault.string()}, {"confirm", "MOVE"}};
    EXPECT_EQ(refused("vault_rename_aside", {{"path", "/nowhere"}, {"confirm", "MOVE"}}),
              "That vault is not in the list.");

    // From here each step clears the previous reason for refusal and sets up the next: active,
    // then archived but open, then neither but with its folder gone. The order matters, because
    // `reg` carries over from step to step.
    auto reg = vaults::load_registry(home.data_home()).registry;
    reg.vaults[0].state = "active";
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    EXPECT_EQ(refused("vault_rename_aside", move),
              "Archive \u201cOld\u201d first. Only an archived vault is moved aside.");

    reg.vaults[0].state = "archived";
    reg.current = lib::normalize_path(vault);
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    EXPECT_EQ(refused("vault_rename_aside", move), "This is the vault you have open. Open a different one first.");

    reg.current.reset();
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    fs::rename(vault, home.base() / "elsewhere");
    EXPECT_EQ(refused("vault_rename_aside", move),
              vault.string() + " is not a reachable folder \u2014 nothing to rename aside.");
}

TEST_F(RenameAside, FolderIsRenamedBackWhenTheRegistryCannotBeSaved) {
    // The registry is written through vaults.json.tmp: a folder of that name makes it fail.
    fs::create_directories(home.data_home() / "vaults.json.tmp" / "blocker");
    const std::string error = refused("vault_rename_aside", {{"path", vault.string()}, {"confirm", "MOVE"}});
    EXPECT_FALSE(error.empty());
    // The photo is back under the old name, no folder is left aside, and the registry still gives
    // the old path, so disk and registry agree after the failure.
    EXPECT_TRUE(fs::exists(vault / "photo.jpg"));
    EXPECT_FALSE(fs::exists(aside()));
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.vaults[0].path, vault.string());
}

TEST_F(SmallCommands, RevealPathRefusesWhatIsNotThere) {
    EXPECT_FALSE(refused("reveal_path", {{"path", ""}}).empty());
    const std::string gone = (home.base() / "moved away.jpg").string();
    EXPECT_EQ(refused("reveal_path", {{"path", gone}}), gone + " does not exist, so there is nothing to show.");
}

TEST(RevealUri, EncodesEverythingButPlainCharacters) {
    // Slashes and the dot stay as they are, while the apostrophe, space, # and % are escaped.
    EXPECT_EQ(smallcmds::file_uri("/home/me/Dad's #1 photo%.jpg"),
              "file:///home/me/Dad%27s%20%231%20photo%25.jpg");
    // Escaping works byte by byte: é is two bytes in UTF-8 and becomes %C3%A9.
    EXPECT_EQ(smallcmds::file_uri("/p/\xc3\xa9t\xc3\xa9"), "file:///p/%C3%A9t%C3%A9");
}

TEST_F(SmallCommands, LibraryAdviceNamesThePlacesOfThisComputer) {
    Json p = ok("library_advice");
    ASSERT_EQ(p.size(), 6u);
    EXPECT_TRUE(p[0].get<std::string>().starts_with("Every vault lives in " + home.vault_parent().string() + ", "));
    EXPECT_NE(p[5].get<std::string>().find(home.data_home().string() + ", which is inside that folder too."),
              std::string::npos);
    for (const auto& para : p) {
        const std::string t = para.get<std::string>();
        for (const char* windows : {"OneDrive", "Windows", "Program Files", "C:\\"})
            EXPECT_EQ(t.find(windows), std::string::npos) << t;
    }
}

TEST_F(SmallCommands, CommandsWhoseServicesAreNotBuiltAreNotRegistered) {
    // The command table is searched directly, so nothing is run; a null result means the name is
    // not registered.
    for (const char* name : {"remove_all_data", "categories_recycle_preflight", "steward_accept_photograph_guesses"})
        EXPECT_EQ(c.table.find(name), nullptr) << name;
}

}  // namespace
