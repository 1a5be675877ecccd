// Duplicate group and member ids are never handed out twice, also in catalogs made before
// that held: the upgrade keeps every row, index and member count, and a new group or member
// gets an id above every one ever used, even after the highest ones were deleted.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "catalog/catalog.h"

namespace catalog_group_ids_step_test {

std::string q(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : "<null>";
}

TEST(GroupIdsStep, DroppedGroupAndMemberIdsAreNeverHandedOutAgain) {
    testing_support::TempDir dir;
    {
        auto old = catalog::open_catalog_until(dir / "lib", 81);
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(old->exec(
            "INSERT INTO dup_groups(id, kind, note) VALUES (1, 'exact', ''), (2, 'similar', 'edited_derivative'), "
            "(3, 'similar', '');"
            "INSERT INTO dup_members(id, group_id, photo_id, bytes) VALUES (1, 1, 10, 5), (2, 1, 11, 7), (3, 3, 12, 9);"
            "DELETE FROM dup_members WHERE id=3; DELETE FROM dup_groups WHERE id=3;"
            "INSERT INTO dup_plan_files(plan_id, group_id, member_id, role, dir_id, name) VALUES (1, 40, 50, 'duplicate', 0, 'x');"));
    }
    auto c = catalog::create_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(q(*c, "SELECT group_concat(id || ':' || kind || ':' || note || ':' || member_count || ':' || wasted, ' ') "
                    "FROM (SELECT * FROM dup_groups ORDER BY id)"),
              "1:exact::2:5 2:similar:edited_derivative:0:0");
    // Above the highest id a plan still names.
    ASSERT_TRUE(c->exec("INSERT INTO dup_groups(kind) VALUES ('similar')"));
    EXPECT_EQ(c->last_insert_rowid(), 41);
    ASSERT_TRUE(c->exec("INSERT INTO dup_members(group_id, photo_id, bytes) VALUES (41, 13, 4)"));
    EXPECT_EQ(c->last_insert_rowid(), 51);
    EXPECT_EQ(q(*c, "SELECT member_count FROM dup_groups WHERE id=41"), "1");  // the count triggers are back

    // Deleting the newest and inserting again does not bring its id back.
    ASSERT_TRUE(c->exec("DELETE FROM dup_members WHERE group_id=41; DELETE FROM dup_groups WHERE id=41;"
                        "INSERT INTO dup_groups(kind) VALUES ('exact')"));
    EXPECT_EQ(c->last_insert_rowid(), 42);
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ('idx_groups_open', "
                    "'idx_groups_wasted', 'idx_groups_sweep', 'idx_members_group', 'idx_members_photo')"),
              "5");
}

}  // namespace
