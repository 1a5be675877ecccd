// Moving an archived vault's folder aside through the dispatcher, on a temporary HOME (data
// home, vault registry).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/dates.h"
#include "platform/durable.h"
#include "core/paths.h"
#include "support/library_test.h"
#include "support/program.h"
#include "support/scoped_env.h"
#include "support/test_child.h"
#include "support/temp_dir.h"
#include "vaults/delete_cooling.h"
#include "support/fresh_catalog.h"
#include "vaults/identity.h"
#include "vaults/records.h"
#include "vaults/rename_aside.h"
#include "support/vault_env.h"

namespace vaults_rename_aside_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::touch;

// Fixture for moving an archived vault aside: a temporary home holds one real folder, "Old", with
// a photo and a fresh catalogue, and a saved registry that names it as archived. The tests send
// vault_rename_aside through the dispatcher or call it directly, then compare the folder on disk,
// the registry read back from its file and the cooling-off records, because a move is complete
// only when all three agree.
class RenameAside : public testing_support::QuotedLibraryTest {
  protected:
    fs::path vault = home.vault_parent() / "Old";

    // The folder and its catalogue are made before the identity is noted, and the record goes into
    // the registry after that, since push_back stores a copy and later changes to v would not
    // reach the saved file.
    void SetUp() override {
        QuotedLibraryTest::SetUp();
        fs::create_directories(vault);
        touch(vault / "photo.jpg");
        ASSERT_TRUE(testing_support::fresh_catalog(vault));
        vaults::Registry r;
        vaults::VaultRecord v;
        v.path = vault.string();
        v.name = "Old";
        v.created_at = "2024-01-01 10:00:00";
        v.state = "archived";
        ASSERT_TRUE(vaults::note_vault_identity(v));
        r.vaults.push_back(v);
        ASSERT_TRUE(vaults::save_registry(home.data_home(), r));
    }
    // The suffix follows the closing bracket, so aside(" (2)") is the dated name with " (2)" at
    // its end, and no suffix gives the first name tried.
    fs::path aside(const std::string& suffix = "") const {
        return home.vault_parent() / ("Old (pending delete " + core::today_ymd() + ")" + suffix);
    }
};

TEST_F(RenameAside, TakesTheFirstFreeNameAndUpdatesTheRegistry) {
    fs::create_directories(aside());
    fs::create_directories(aside(" (2)"));  // empty: must not be replaced by the rename
    // Gives the move a cooling-off record to clear; without it the empty check at the end would
    // hold trivially.
    ASSERT_TRUE(vaults::note_delete_request(home.data_home(), core::normalize_path(vault), 100));

    // Lower case is refused, while the call after it shows that spaces around the word are
    // accepted.
    EXPECT_EQ(refused("vault_rename_aside", {{"path", vault.string()}, {"confirm", "move"}}),
              "Type MOVE exactly to confirm. Nothing has been moved.");
    Json out = ok("vault_rename_aside", {{"path", vault.string()}, {"confirm", " MOVE "}});
    EXPECT_EQ(out, (Json{{"from", vault.string()}, {"to", aside(" (3)").string()}}));
    EXPECT_TRUE(fs::exists(aside(" (3)") / "photo.jpg"));
    // POSIX rename silently replaces an empty directory, so a move onto " (2)" would succeed and
    // leave the photo here.
    EXPECT_TRUE(fs::is_empty(aside(" (2)")));
    auto reg = vaults::load_registry(home.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].path, aside(" (3)").string());
    auto records = vaults::load_delete_cooling(home.data_home());
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->vaults.empty());
}

// Each step puts right the state that caused the previous refusal and then breaks one other
// condition, so the message can be traced to a single cause.
TEST_F(RenameAside, RefusalsLeaveTheFolderWhereItIs) {
    const Json move = {{"path", vault.string()}, {"confirm", "MOVE"}};
    EXPECT_EQ(refused("vault_rename_aside", {{"path", "/nowhere"}, {"confirm", "MOVE"}}),
              "That vault is not in the list.");

    auto reg = vaults::load_registry(home.data_home()).registry;
    reg.vaults[0].state = "active";
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    EXPECT_EQ(refused("vault_rename_aside", move),
              "Archive \u201cOld\u201d first. Only an archived vault is moved aside.");

    reg.vaults[0].state = "archived";
    reg.current = core::normalize_path(vault);
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    EXPECT_EQ(refused("vault_rename_aside", move), "This is the vault you have open. Open a different one first.");

    reg.current.reset();
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    // The registry still names the old path, now with no folder behind it.
    fs::rename(vault, home.base() / "elsewhere");
    EXPECT_EQ(refused("vault_rename_aside", move),
              vault.string() + " is not a reachable folder \u2014 nothing to rename aside.");
}

TEST_F(RenameAside, FolderIsRenamedBackWhenTheRegistryCannotBeSaved) {
    // The failure lasts as long as this object, to the end of the test, and matches only the
    // registry's file name, so writes of other files are not made to fail.
    const platform::ReplacementFailureForTests broken_disk(
        [](const fs::path& p) { return p.filename() == "vaults.json"; });  // the registry cannot be saved
    const std::string error = refused("vault_rename_aside", {{"path", vault.string()}, {"confirm", "MOVE"}});
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::exists(vault / "photo.jpg"));
    EXPECT_FALSE(fs::exists(aside()));
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.vaults[0].path, vault.string());
    EXPECT_FALSE(fs::exists(home.data_home() / "vault-rename-aside.json"));
}

// Killed after the folder's rename and before the registry's save: the registry names a folder
// that is gone. The next start of the program finds the vault where it went, by the rename's
// record, and the vault is reachable again; its cooling-off record goes as the rename's would.
TEST_F(RenameAside, KilledBeforeTheRegistrySawTheRenameTheNextStartFindsTheVault) {
    testing_support::ScopedEnv any_fs("ORRERIUM_ALLOW_ANY_FS", "1");
    ASSERT_TRUE(vaults::note_delete_request(home.data_home(), core::normalize_path(vault), 100));
    // fork copies only the calling thread, so a lock held by another thread at that moment would
    // stay locked in the child for good.
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        // _exit runs no destructors or exit handlers, so nothing tidies up after the rename, much
        // as in a kill. Status 9 differs from the 0 the child returns if the hook never runs, and
        // an alarm would end it by signal, failing WIFEXITED.
        vaults::observe_renamed_aside([] { ::_exit(9); });
        (void)vaults::vault_rename_aside(c.ctx, vault.string(), "MOVE");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the rename: " << status;
    EXPECT_FALSE(fs::exists(vault));
    EXPECT_TRUE(fs::exists(aside() / "photo.jpg"));
    // Confirms the half-finished state the next start has to repair: folder moved, registry still
    // on the old path.
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.vaults[0].path, vault.string());

    auto program = testing_support::start_program(home.home(), {"--no-window", "--port", "0"});
    ASSERT_TRUE(testing_support::find_key_link(testing_support::read_line(program.out))) << "the program did not start";
    ::kill(program.pid, SIGTERM);
    // Collected after SIGTERM and before the exit status is checked, so that a bad exit can show
    // what the program printed.
    const std::string errors = testing_support::read_all_errors(program);
    EXPECT_EQ(testing_support::stop_program(program), 0) << errors;
    EXPECT_NE(errors.find("vault moved aside: " + vault.string() + " is now " + aside().string()), std::string::npos)
        << errors;

    const auto reg = vaults::load_registry(home.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].path, aside().string());
    // Goes through the path stored in the registry, which proves that the record leads to the real
    // folder.
    EXPECT_TRUE(fs::exists(fs::path(reg.vaults[0].path) / "photo.jpg"));
    EXPECT_FALSE(fs::exists(home.data_home() / "vault-rename-aside.json"));
    auto records = vaults::load_delete_cooling(home.data_home());
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->vaults.empty());
}

}  // namespace
