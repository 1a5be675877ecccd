// The catalog backup through the dispatcher, into a library whose folder name holds an
// apostrophe.
#include <gtest/gtest.h>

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

}  // namespace
