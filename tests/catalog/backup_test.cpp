// The catalog backup through the dispatcher, into a library whose folder name holds an
// apostrophe.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "support/library_test.h"

namespace catalog_backup_test {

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

}  // namespace
