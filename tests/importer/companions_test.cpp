// Companion files: their names beside the photo, where they may go, and carrying them for a
// folder source and for a staged archive entry, with every refusal a sentence, never a stop.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "importer/companions.h"
#include "support/meta_fixtures.h"

namespace importer_companions_test {

namespace fs = std::filesystem;
using meta_fixtures::write_file;

TEST(CompanionNames, NamedAfterThePhoto) {
    struct Case {
        const char *photo, *stem, *companion, *want;
    };
    const Case cases[] = {
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001.XMP", "IMG_0001_0003.xmp"},
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001.CR3.xmp", "IMG_0001_0003.CR3.xmp"},
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001.tif.xmp", "IMG_0001_0003.CR3.tif.xmp"},
        {"IMG_0001_0003.CR3", "IMG_0001_0003", "IMG_0001..xmp", "IMG_0001_0003.CR3.xmp"},
        {"photo", "photo", "photo.jpg.json", "photo.json"},
        {"IMG_1.JPG", "IMG_1", ".hidden.thm", "IMG_1.thm"},
        {"IMG_1.JPG", "IMG_1", "noext", "IMG_1."},
    };
    for (const auto& c : cases) EXPECT_EQ(sorting::companion_name(c.photo, c.stem, c.companion), c.want) << c.companion;
}

class CarryCompanions : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection c;
    importer::GoRun run;
    fs::path lib;
    void SetUp() override {
        lib = dir / "lib";
        auto conn = catalog::create_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
        run.library_root = lib;
    }
    int64_t photo(const std::string& rel) {
        auto st = c.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path) "
            "VALUES ('h', 1, '', 2024, 1, ?1, 'x', 's')");
        st->bind(1, rel);
        EXPECT_TRUE(st->run());
        if (!rel.empty()) write_file(lib / rel, "photo");
        return c.last_insert_rowid();
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        return v && *v ? **v : "<null>";
    }
};

TEST_F(CarryCompanions, FolderSourceSidecarsAreCopiedBesideThePhoto) {
    write_file(dir / "card/IMG_0001.CR3", "raw");
    write_file(dir / "card/IMG_0001.xmp", "<xmp/>");
    write_file(dir / "card/IMG_0001.THM", "thumb");
    const int64_t id = photo("2024/01/IMG_0001_0001.CR3");
    write_file(lib / "2024/01/IMG_0001_0001.thm", "someone else's");  // a file that is nobody's companion

    const auto out = importer::carry_companions(run, c, id, (dir / "card/IMG_0001.CR3").string(), "done.");
    EXPECT_EQ(out, "done.");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001.xmp"), "<xmp/>");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001_0001.thm"), "thumb");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001.thm"), "someone else's");
    EXPECT_TRUE(fs::exists(dir / "card/IMG_0001.xmp"));
    EXPECT_EQ(q("SELECT group_concat(kind || ':' || staged || ':' || bytes, ',') FROM photo_companions"),
              "thumb:0:5,xside:0:6");
    EXPECT_EQ(run.companions_carried.load(), 2u);

    // Another photo whose companion already holds the destination: a note, nothing replaced.
    write_file(dir / "card2/IMG_0001.CR3", "raw");
    write_file(dir / "card2/IMG_0001.xmp", "<other/>");
    const int64_t second = photo("2024/01/IMG_0001_0001b.CR3");
    ASSERT_TRUE(c.exec("UPDATE photo_companions SET path='" + (lib / "2024/01/IMG_0001_0001b.xmp").string() +
                       "' WHERE kind='xside'"));
    write_file(lib / "2024/01/IMG_0001_0001b.xmp", "<xmp/>");
    ASSERT_TRUE(c.exec("UPDATE photo_companions SET photo_id=" + std::to_string(id)));
    const auto noted = importer::carry_companions(run, c, second, (dir / "card2/IMG_0001.CR3").string(), "done.");
    EXPECT_EQ(noted, "done. \u201cIMG_0001.xmp\u201d could not be copied in beside its photo, so the photo was imported "
                     "without it: another photograph's companion is already at " +
                         (lib / "2024/01/IMG_0001_0001b.xmp").string() +
                         ", so this one was left where it is. Your own copy is untouched.");
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/01/IMG_0001_0001b.xmp"), "<xmp/>");
    EXPECT_EQ(run.companion_refusals.load(), 1u);
    ASSERT_EQ(run.companion_refusal_list.size(), 1u);

    // The owner is found by the exact path: a different case is a different file.
    EXPECT_EQ(sorting::companion_owner(c, lib / "2024/01/IMG_0001_0001b.xmp"), id);
    EXPECT_FALSE(sorting::companion_owner(c, lib / "2024/01/img_0001_0001b.xmp"));
    // A photo without a file name: nothing looked for, the sentence unchanged.
    EXPECT_EQ(importer::carry_companions(run, c, photo("  "), (dir / "card/IMG_0001.CR3").string(), "as is"), "as is");
}

TEST_F(CarryCompanions, StagedArchiveCompanionsAreMovedAndRefusalsCounted) {
    const int64_t id = photo("2024/02/DSC_0001.JPG");
    write_file(dir / "staging/7.xmp", "<staged/>");
    ASSERT_TRUE(c.exec("INSERT INTO photo_companions(photo_id, kind, source_key, source_name, path, staged) VALUES "
                       "(NULL, 'xside', 'trip.zip::DSC_0001.JPG', 'DSC_0001.xmp', '" +
                       (dir / "staging/7.xmp").string() + "', 1), (NULL, 'odd', 'trip.zip::DSC_0001.JPG', 'x', 'y', 1)"));
    const auto out = importer::carry_companions(run, c, id, "trip.zip::DSC_0001.JPG", "ok");
    EXPECT_EQ(out, "ok");
    EXPECT_FALSE(fs::exists(dir / "staging/7.xmp"));
    EXPECT_EQ(meta_fixtures::read_file(lib / "2024/02/DSC_0001.xmp"), "<staged/>");
    EXPECT_EQ(q("SELECT photo_id || '|' || staged || '|' || bytes FROM photo_companions WHERE kind='xside'"),
              std::to_string(id) + "|0|9");
    EXPECT_EQ(q("SELECT staged FROM photo_companions WHERE kind='odd'"), "1");  // an unknown kind stays staged

    // Sixty staged companions whose files are gone: sixty refusals counted, fifty listed.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(c.exec("INSERT INTO photo_companions(kind, source_key, source_name, path, staged) VALUES ('edit', "
                           "'t.zip::a', 'a" + std::to_string(i) + ".aae', '/nonexistent/" + std::to_string(i) + "', 1)"));
    const int64_t other = photo("2024/02/A.JPG");
    importer::carry_companions(run, c, other, "t.zip::a", "x");
    EXPECT_EQ(run.companion_refusals.load(), 60u);
    EXPECT_EQ(run.companion_refusal_list.size(), 50u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM photo_companions WHERE source_key='t.zip::a'"), "0");
}

}  // namespace
