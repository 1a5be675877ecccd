// A Go run's own staging folder left by a kill, recorded as the program records it and as an
// older version recorded it in a table of its own: until the launch settles it, it is said to be
// waiting (what a vault's move refuses on); the launch's one pass of the recorded acts then
// removes the copy the kill left, the folder and its record, and nothing of the user's.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/launch.h"
#include "catalog/catalog.h"
#include "importer/staging_copies.h"
#include "library/cut_short_records.h"
#include "settings/settings.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/temp_dir.h"
#include "support/test_child.h"
#include "support/trash_env.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int64_t number(const fs::path& root, const std::string& sql) {
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(root));
    if (!conn) return -1;
    auto v = conn->query_int(sql);
    return v && *v ? **v : -1;
}

// The run folder's record as the older version kept it, at the schema step it had.
constexpr const char* kAsAnOlderVersion =
    "CREATE TABLE staging_runs(id INTEGER PRIMARY KEY, folder TEXT NOT NULL UNIQUE, pid INTEGER NOT NULL, started "
    "INTEGER, identity TEXT, recorded_at TEXT NOT NULL DEFAULT (datetime('now','localtime')));"
    "INSERT INTO staging_runs(folder, pid, started, identity) SELECT json_extract(payload, '$.folder'), "
    "json_extract(payload, '$.pid'), json_extract(payload, '$.started'), identity FROM file_intents WHERE "
    "kind='import_staging_folder' ORDER BY id;"
    "DELETE FROM file_intents WHERE kind='import_staging_folder';"
    "UPDATE schema_meta SET value='116' WHERE key='schema_version';";

TEST(StagingFolderAtLaunch, AKilledRunsFolderIsSettledByTheOnePassAsRecordedNowAndByAnOlderVersion) {
    const struct Case {
        const char* what;
        bool copy_made;      // the kill came once a copy stood in the folder
        bool older_catalog;  // the record as the version before kept it
    } cases[] = {
        {"a copy left, recorded now", true, false},
        {"a copy left, recorded by an older version", true, true},
        {"nothing copied yet, recorded now", false, false},
        {"nothing copied yet, recorded by an older version", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        testing_support::TrashEnv trash;
        testing_support::TempDir dir;
        const fs::path root = dir / "Library";
        const fs::path staging = root / ".orrerium/staging";
        fs::create_directories(staging);
        ASSERT_TRUE(testing_support::fresh_catalog(root));
        settings::Settings s;
        s.library_root = root.string();
        s.governor.disk_floor_enforced = false;
        // The user's own files in the staging folder, one named as a copy is.
        std::ofstream(staging / "holiday.jpg") << "mine";
        std::ofstream(staging / "qz_1_1.tmp") << "mine too";

        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(60);
            auto conn = testing_support::fresh_catalog(root);
            if (!conn) ::_exit(3);
            auto run = staging_copies::RunFolder::open(*conn, staging);
            if (!run) ::_exit(4);
            if (k.copy_made) std::ofstream(run->path() / fmt::format("qz_{}_1.tmp", ::getpid())) << "a copy";
            ::_exit(9);  // killed before the run ends: its folder's record stays
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
        ASSERT_EQ(number(root, "SELECT COUNT(*) FROM file_intents WHERE kind='import_staging_folder'"), 1);
        const fs::path folder = [&] {
            auto conn = catalog::Connection::open_existing(catalog::catalog_path(root));
            auto t = conn->query_text("SELECT json_extract(payload, '$.folder') FROM file_intents");
            return fs::path(t && *t ? **t : std::string());
        }();
        ASSERT_TRUE(fs::is_directory(folder)) << folder;
        if (k.older_catalog) {
            auto conn = catalog::Connection::open_existing(catalog::catalog_path(root));
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->exec(kAsAnOlderVersion));
        }
        {
            // The schema step carries an older record into the store; either is said to wait.
            auto conn = catalog::open_catalog(root);
            ASSERT_TRUE(conn) << conn.error();
            EXPECT_EQ(cut_short_records::listed(cut_short_records::waiting(conn->handle())), "1 import's staging folder");
        }
        EXPECT_EQ(number(root, "SELECT COUNT(*) FROM sqlite_master WHERE name='staging_runs'"), 0);
        EXPECT_EQ(number(root, "SELECT COUNT(*) FROM file_intents WHERE kind='import_staging_folder' AND identity IS "
                               "NOT NULL AND json_extract(payload, '$.pid')=" + std::to_string(child)),
                  1);

        command::MigrationNotice told;
        app::settle_library(s, told, app::library_services(), /*launching=*/true);
        EXPECT_FALSE(fs::exists(folder)) << "the run's folder and its copy are left";
        EXPECT_EQ(number(root, "SELECT COUNT(*) FROM file_intents"), 0);
        EXPECT_EQ(read(staging / "holiday.jpg"), "mine");
        EXPECT_EQ(read(staging / "qz_1_1.tmp"), "mine too");
        {
            auto conn = catalog::open_catalog(root);
            ASSERT_TRUE(conn) << conn.error();
            EXPECT_TRUE(cut_short_records::waiting(conn->handle()).empty());
        }
        EXPECT_TRUE(testing_support::library_is_consistent(root, s));
    }
}

}  // namespace
