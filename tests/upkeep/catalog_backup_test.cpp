// The catalog backup through the dispatcher, into a library whose folder name holds an
// apostrophe; the real program killed while the copy stands under its recorded temporary; and
// the temporaries older versions wrote a backup through.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "catalog/backup.h"
#include "catalog/catalog.h"
#include "library/orphan_scan.h"
#include "platform/digest.h"
#include "support/killed_in_user_folder.h"
#include "support/library_test.h"
#include "support/running_program.h"
#include "support/test_child.h"
#include "upkeep/catalog_backup.h"

namespace upkeep_catalog_backup_test {

namespace fs = std::filesystem;
using core::Json;

using CatalogBackup = testing_support::QuotedLibraryTest;

TEST_F(CatalogBackup, IntoAFolderWithAnApostrophe) {
    exec("INSERT INTO folders(id, path, norm_path) VALUES (1,'/a','/a')");
    Json path = ok("backup_catalog");
    ASSERT_TRUE(path.is_string());
    const fs::path backup = path.get<std::string>();
    EXPECT_EQ(backup.parent_path(), lib / ".orrerium" / "backups");
    EXPECT_TRUE(backup.filename().string().starts_with("catalog-"));
    auto copy = catalog::Connection::open(backup);
    ASSERT_TRUE(copy);
    auto n = copy->query_int("SELECT COUNT(*) FROM folders");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value_or(-1), 1);

    // A backup never replaces a file that is already there.
    auto again = c.call("backup_catalog");
    if (!again) EXPECT_FALSE(again.error().empty());
    else EXPECT_NE(again->get<std::string>(), backup.string());
}

// Links planted at the next backup names (this second and the few after it) and a file of the
// user's at another: the copy is written through none of them and replaces none, and takes a
// free name of its own. A link in place of the backups folder itself is refused.
TEST_F(CatalogBackup, APlantedLinkIsNeverWrittenThroughNorReplaced) {
    const fs::path backups = lib / ".orrerium" / "backups";
    const fs::path outside = home.base() / "outside.db";
    fs::create_directories(backups);
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> planted;
    for (std::time_t t = now; t < now + 5; ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        planted.push_back(backups / fmt::format("catalog-{}.db", stamp));
        fs::create_symlink(outside, planted.back());
    }
    {
        std::ofstream(backups / "catalog-user.db") << "the user's file";
    }
    Json path = ok("backup_catalog");
    ASSERT_TRUE(path.is_string());
    const fs::path backup = path.get<std::string>();
    EXPECT_EQ(backup.parent_path(), backups);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup))) << backup;
    EXPECT_TRUE(std::find(planted.begin(), planted.end(), backup) == planted.end()) << backup;
    auto copy = catalog::Connection::open_existing(backup);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->query_int("SELECT COUNT(*) FROM photos"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "written through a planted link";
    // The copy alone is recorded as the program's own, by its name, length and the hash of
    // its bytes; nothing that stood at a backup's name is.
    {
        const auto hash = platform::blake3_file(backup);
        ASSERT_TRUE(hash);
        auto conn = catalog::open_catalog(lib);
        ASSERT_TRUE(conn);
        auto recorded = conn->query_text("SELECT group_concat(name||'|'||bytes||'|'||hash, ',') FROM catalog_backups");
        ASSERT_TRUE(recorded && *recorded);
        EXPECT_EQ(**recorded, fmt::format("{}|{}|{}", backup.filename().string(), fs::file_size(backup), *hash));
    }
    for (const auto& link : planted) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
    // Only the copy was added: no temporary is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(backups)) ++entries;
    EXPECT_EQ(entries, planted.size() + 2);

    // The backups folder itself a link to a folder of the user's: refused, nothing written there.
    const fs::path theirs = home.base() / "Documents";
    fs::create_directories(theirs);
    fs::remove_all(backups);
    fs::create_directory_symlink(theirs, backups);
    const std::string error = refused("backup_catalog");
    EXPECT_TRUE(error.starts_with("Orrerium did not back up the catalog: " + backups.string() +
                                  " is not a folder of Orrerium's own"))
        << error;
    EXPECT_TRUE(fs::is_empty(theirs));
}

// A backup whose row the catalog refuses is not made: nothing is left in the backups folder (a
// copy standing there without its row would be a file nothing makes the program's own), and
// nothing stays recorded for the next launch.
TEST_F(CatalogBackup, ABackupWhoseRowCannotBeWrittenLeavesNothing) {
    exec("CREATE TRIGGER refuse_backup_rows BEFORE INSERT ON catalog_backups BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const std::string error = refused("backup_catalog");
    EXPECT_TRUE(error.starts_with("Orrerium did not back up the catalog: its record could not be written")) << error;
    const fs::path backups = catalog::backups_folder(lib);
    EXPECT_TRUE(!fs::exists(backups) || fs::is_empty(backups));
    auto store = move_intent::open_home_store(home.data_home(), /*make=*/false);
    ASSERT_TRUE(store);
    if (store->handle()) {
        auto pending = move_intent::pending(*store);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
    }
    exec("DROP TRIGGER refuse_backup_rows");
}

// The real program killed once the copy is whole under its temporary, before its row and its
// name, then started again: the launch removes that very temporary and nothing else of the
// backups folder (an earlier backup, a file of another name), and no row names a backup. A file
// another program put at the temporary's name after the kill is not the copy, and stays.
TEST(CatalogBackupKill, AKilledBackupLeavesNothingOfItsOwnAfterTheNextLaunch) {
    struct Case {
        const char* name;
        const char* swapped_in;  // what took the temporary's name after the kill (none: nothing)
    };
    const Case cases[] = {
        {"the copy left as the kill found it", nullptr},
        {"the temporary's name taken since by another program's file", "another program's file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::HomeWithLibrary p;
        const fs::path backups = catalog::backups_folder(p.lib);
        fs::create_directories(backups);
        std::ofstream(backups / "catalog-20240101-000000.db") << "an earlier backup";
        std::ofstream(backups / "notes.txt") << "the user's notes";
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "catalog_backup.copied:1");
            testing_support::RunningProgram program(p.home.home());
            ASSERT_TRUE(program.started()) << "the program did not start";
            (void)program.call("backup_catalog", Json::object());
            EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
        }
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(backups)) {
            const std::string name = e.path().filename().string();
            if (name != "catalog-20240101-000000.db" && name != "notes.txt") left.push_back(e.path());
        }
        ASSERT_EQ(left.size(), 1u);
        // The copy is whole: a catalog of its own.
        {
            auto copy = catalog::Connection::open_existing(left.front());
            ASSERT_TRUE(copy);
            EXPECT_TRUE(copy->query_int("SELECT COUNT(*) FROM photos"));
        }
        if (k.swapped_in) {
            fs::remove(left.front());
            std::ofstream(left.front(), std::ios::binary) << k.swapped_in;
        }

        testing_support::RunningProgram program(p.home.home());
        ASSERT_TRUE(program.started()) << "the program did not start again";
        program.kill();
        std::set<std::string> there, want{"an earlier backup", "the user's notes"};
        for (const auto& e : fs::directory_iterator(backups)) there.insert(testing_support::file_text(e.path()));
        if (k.swapped_in) want.insert(k.swapped_in);
        EXPECT_EQ(there, want);
        if (k.swapped_in) EXPECT_EQ(testing_support::file_text(left.front()), k.swapped_in);
        {
            auto conn = catalog::open_catalog(p.lib);
            ASSERT_TRUE(conn);
            auto rows = conn->query_int("SELECT COUNT(*) FROM catalog_backups");
            ASSERT_TRUE(rows);
            EXPECT_EQ(rows->value_or(-1), 0);
        }
        p.expect_nothing_recorded();
        EXPECT_TRUE(testing_support::library_is_consistent(p.lib, p.s));
    }
}

// The real program killed once the backup's row is committed, before the copy takes its name,
// then started again: the launch gives the copy, still the very file made and holding the row's
// bytes, the name its row records, without replacing anything. A copy gone or changed since, or a
// name another program took since, has the row dropped instead (the copy removed only as that very
// file), so no row names a backup that is not there; another program's file stays as it is.
TEST(CatalogBackupKill, ABackupKilledBetweenItsRowAndItsNameIsFinishedOrForgottenAtTheNextLaunch) {
    enum class Since { Nothing, CopyGone, CopyReplaced, CopyLinked, NameTaken };
    struct Case {
        const char* name;
        Since since;
        bool finished;
    };
    const Case cases[] = {
        {"the copy left as the kill found it", Since::Nothing, true},
        {"the copy gone since", Since::CopyGone, false},
        {"another program's file at the copy's name since", Since::CopyReplaced, false},
        // A second name another program gave the copy makes it that program's file too: it is
        // not made a backup another name can change, and both names keep it.
        {"another name given to the copy since", Since::CopyLinked, false},
        {"another program's file at the backup's name since", Since::NameTaken, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_support::HomeWithLibrary p;
        const fs::path backups = catalog::backups_folder(p.lib);
        fs::create_directories(backups);
        std::ofstream(backups / "notes.txt") << "the user's notes";
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", "catalog_backup.recorded:1");
            testing_support::RunningProgram program(p.home.home());
            ASSERT_TRUE(program.started()) << "the program did not start";
            (void)program.call("backup_catalog", Json::object());
            EXPECT_EQ(program.wait_end(), -SIGKILL) << program.errors();
        }
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(backups))
            if (e.path().filename() != "notes.txt") left.push_back(e.path());
        ASSERT_EQ(left.size(), 1u);
        const fs::path copy = left.front();
        std::string named;
        {
            auto conn = catalog::open_catalog(p.lib);
            ASSERT_TRUE(conn);
            auto row = conn->query_text("SELECT name FROM catalog_backups");
            ASSERT_TRUE(row && *row) << "the kill came before the backup's row";
            named = **row;
        }
        ASSERT_FALSE(fs::exists(backups / named));
        if (k.since == Since::CopyGone) fs::remove(copy);
        if (k.since == Since::CopyReplaced) {
            fs::remove(copy);
            std::ofstream(copy, std::ios::binary) << "another program's file";
        }
        if (k.since == Since::NameTaken) std::ofstream(backups / named, std::ios::binary) << "another program's file";
        const fs::path linked = p.home.home() / "kept-by-another-program.db";
        std::string linked_hash;
        if (k.since == Since::CopyLinked) {
            fs::create_hard_link(copy, linked);
            const auto hash = platform::blake3_file(linked);
            ASSERT_TRUE(hash);
            linked_hash = *hash;
        }

        testing_support::RunningProgram program(p.home.home());
        ASSERT_TRUE(program.started()) << "the program did not start again";
        program.kill();
        std::set<std::string> there;
        for (const auto& e : fs::directory_iterator(backups)) there.insert(e.path().filename().string());
        auto conn = catalog::open_catalog(p.lib);
        ASSERT_TRUE(conn);
        auto rows = conn->query_text("SELECT group_concat(name||'|'||bytes||'|'||hash, ',') FROM catalog_backups");
        ASSERT_TRUE(rows);
        if (k.finished) {
            EXPECT_EQ(there, (std::set<std::string>{"notes.txt", named}));
            auto backup = catalog::Connection::open_existing(backups / named);
            ASSERT_TRUE(backup);
            EXPECT_TRUE(backup->query_int("SELECT COUNT(*) FROM photos"));
            const auto hash = platform::blake3_file(backups / named);
            ASSERT_TRUE(hash);
            ASSERT_TRUE(*rows);
            EXPECT_EQ(**rows, fmt::format("{}|{}|{}", named, fs::file_size(backups / named), *hash));
        } else {
            EXPECT_FALSE(*rows) << **rows;
            std::set<std::string> want{"notes.txt"};
            if (k.since == Since::CopyReplaced || k.since == Since::CopyLinked) want.insert(copy.filename().string());
            if (k.since == Since::NameTaken) want.insert(named);
            EXPECT_EQ(there, want);
            if (k.since == Since::CopyReplaced) EXPECT_EQ(testing_support::file_text(copy), "another program's file");
            if (k.since == Since::NameTaken)
                EXPECT_EQ(testing_support::file_text(backups / named), "another program's file");
            if (k.since == Since::CopyLinked) {
                EXPECT_TRUE(fs::equivalent(copy, linked));
                EXPECT_EQ(platform::blake3_file(linked).value_or(""), linked_hash);
            }
        }
        auto pending = move_intent::pending(*conn);
        ASSERT_TRUE(pending);
        EXPECT_TRUE(pending->empty());
        p.expect_nothing_recorded();
        EXPECT_TRUE(testing_support::library_is_consistent(p.lib, p.s));
    }
}

// A temporary an older version wrote a backup through and a kill left: the launch removes it
// once its writer has ended, and nothing else of the backups folder: not a temporary of a writer
// still running, not a link of that name, not a file of any other name.
TEST_F(CatalogBackup, AnOlderVersionsTemporaryIsRemovedOnceItsWriterHasEnded) {
    const fs::path backups = catalog::backups_folder(lib);
    fs::create_directories(backups);
    testing_support::settle_threads_before_fork();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(backups)) out.insert(e.path().filename().string());
        return out;
    };
    const std::string temporary = fmt::format("catalog.00fd.qz_{}_0.tmp", child);
    ASSERT_TRUE(catalog::is_backup_temporary(temporary));
    std::ofstream(backups / temporary) << "SQLite format 3";
    // Beside it: a running writer's temporary, a link of a gone writer's name, other names.
    const std::string running = fmt::format("catalog.00ff.qz_{}_0.tmp", ::getpid());
    const std::string linked = fmt::format("catalog.00fe.qz_{}_0.tmp", child);
    std::ofstream(backups / running) << "being written";
    fs::create_symlink(lib / ".orrerium" / "catalog.db", backups / linked);
    for (const std::string& name : {fmt::format("notes.qz_{}_14.tmp", child), std::string("catalog-20240101-000000.db"),
                                   fmt::format("catalog.0x.qz_{}_0.tmp", child)})
        std::ofstream(backups / name) << "the user's";
    std::set<std::string> expected = names();
    expected.erase(temporary);

    before_act();
    const auto removed = library::remove_cache_leftovers(lib);
    EXPECT_EQ(removed, std::vector<std::string>{".orrerium/backups/" + temporary});
    EXPECT_EQ(names(), expected);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(backups / linked)));
    for (const std::string& name : {running, linked}) fs::remove(backups / name);
}

}  // namespace upkeep_catalog_backup_test
