// The folders photos came from, held files, archived duplicates and the files a meme scan found
// are named by their ids on the page: an id is never handed out twice, also in catalogs made before that held. The upgrade
// keeps every row and index, and a new row gets an id above every one a row still names, even
// after the newest one was deleted.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "catalog/catalog.h"

namespace catalog_file_row_ids_test {

std::string q(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : "<null>";
}

TEST(FileRowIds, DeletedNewestIdsOfHeldArchivedAndScannedFilesAreNeverHandedOutAgain) {
    testing_support::TempDir dir;
    {
        auto old = catalog::open_catalog_until(dir / "lib", 111);
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(old->exec(
            "INSERT INTO review_queue(id, held_rel_path, hash, phash, size, original_name, source_path, "
            "match_photo_id, likeness, taken_at, year, month) VALUES "
            "(1, 'r/a.jpg', 'a', 1, 1, 'a.jpg', '/card/a.jpg', 1, 99, '2024-01-01', 2024, 1), "
            "(2, 'r/b.jpg', 'b', 2, 1, 'b.jpg', '/card/b.jpg', 1, 99, '2024-01-01', 2024, 1);"
            "INSERT INTO duplicates(id, hash, size, original_name, source_path, archive_path) VALUES "
            "(1, 'c', 1, 'c.jpg', '/card/c.jpg', '/lib/Duplicates Archive/c.jpg'), "
            "(2, 'd', 1, 'd.jpg', '/card/d.jpg', '/lib/Duplicates Archive/d.jpg');"
            "INSERT INTO meme_candidates(id, job_id, path, bytes, score) VALUES (1, 7, '/memes/e.jpg', 1, 90), "
            "(2, 7, '/memes/f.jpg', 1, 95);"
            "INSERT INTO folders(id, path, norm_path) VALUES (1, '/card', '/card'), (2, '/old', '/old');"
            // The newest of each goes before the upgrade, which knows of it only by what still names
            // it: an archived copy by a group member and a cleanup plan's file, a held file by the
            // details it gave a photo, a folder by a queue entry; a scan's file by nothing.
            "DELETE FROM review_queue WHERE id=2; DELETE FROM duplicates WHERE id=2; DELETE FROM meme_candidates "
            "WHERE id=2; DELETE FROM folders WHERE id=2;"
            "INSERT INTO import_queue(path, folder_id) VALUES ('/gone', 3);"
            "INSERT INTO dup_members(group_id, duplicate_id, bytes) VALUES (1, 6, 1);"
            "INSERT INTO dup_plan_files(plan_id, dup_id, role, dir_id, name) VALUES (1, 9, 'duplicate', 0, 'x');"
            "INSERT INTO meta_provenance(photo_id, field, from_kind, from_id) VALUES (1, 'title', 'review', 4);"));
    }
    auto c = catalog::create_catalog(dir / "lib");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(q(*c, "SELECT group_concat(id || ':' || original_name) FROM review_queue"), "1:a.jpg");
    EXPECT_EQ(q(*c, "SELECT group_concat(id || ':' || original_name) FROM duplicates"), "1:c.jpg");
    EXPECT_EQ(q(*c, "SELECT group_concat(id || ':' || path) FROM meme_candidates"), "1:/memes/e.jpg");
    EXPECT_EQ(q(*c, "SELECT group_concat(id || ':' || path) FROM folders"), "1:/card");

    struct Case {
        const char* insert;
        int64_t id;  // above every id a row still names
    };
    const Case cases[] = {
        {"INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
         "likeness, taken_at, year, month) VALUES ('r/g.jpg', 'g', 3, 1, 'g.jpg', '/card/g.jpg', 1, 99, '2024-01-01', "
         "2024, 1)",
         5},
        {"INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('h', 1, 'h.jpg', "
         "'/card/h.jpg', '/lib/Duplicates Archive/h.jpg')",
         10},
        {"INSERT INTO meme_candidates(job_id, path, bytes, score) VALUES (8, '/memes/i.jpg', 1, 80)", 2},
        {"INSERT INTO folders(path, norm_path) VALUES ('/wedding', '/wedding')", 4},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c->exec(k.insert)) << k.insert;
        EXPECT_EQ(c->last_insert_rowid(), k.id) << k.insert;
    }
    // From the upgrade on, the newest deleted and another row made: its id does not come back.
    ASSERT_TRUE(c->exec("DELETE FROM meme_candidates WHERE id=2;"
                        "INSERT INTO meme_candidates(job_id, path, bytes, score) VALUES (9, '/memes/j.jpg', 1, 80)"));
    EXPECT_EQ(c->last_insert_rowid(), 3);
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ('idx_review_folder', "
                    "'idx_review_hash', 'idx_review_source_lower', 'idx_review_phash', 'idx_review_source', "
                    "'idx_dup_hash', 'idx_dup_matched', 'idx_dup_source_lower', 'idx_dup_source')"),
              "9");
    EXPECT_EQ(q(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v111'"), "0");
}

}  // namespace catalog_file_row_ids_test
