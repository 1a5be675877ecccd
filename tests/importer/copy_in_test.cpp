// Filing by a verified copy and the look-alike tests around it: a copy that is not the
// source's bytes leaves nothing behind, a RAW vault gets the dated folder directly, and a
// file's own RAW or JPEG partners are never the look-alike it is measured against.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "importer/copy_in.h"
#include "library/folders.h"
#include "library/transfer.h"
#include "support/meta_fixtures.h"
#include "settings/settings.h"

namespace importer_copy_in_test {

namespace fs = std::filesystem;

class CopyIn : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    fs::path lib;
    settings::Settings s;
    catalog::Connection c;
    void SetUp() override {
        lib = dir / "lib";
        s.library_root = lib.string();
        s.library_layout = "yyyy_mm";
        auto conn = catalog::create_catalog(lib);
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    std::string q(const std::string& sql) {
        auto v = c.query_text(sql);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v && *v ? **v : "<null>";
    }
    importer::CopyIn request(const fs::path& from, const metadata::FileMeta& meta) {
        importer::CopyIn r;
        r.from = from;
        auto d = library::hash_file(from);
        EXPECT_TRUE(d);
        r.hash = d ? library::hash_hex(*d) : "";
        r.size = fs::file_size(from);
        r.original_name = from.filename().string();
        r.meta = &meta;
        return r;
    }
};

TEST_F(CopyIn, AProvenCopyIsFiledAndAnUnprovenOneLeavesNothing) {
    metadata::FileMeta meta;
    meta.taken_at = "2023-07-04 10:00:00";
    meta.year = 2023;
    meta.month = 7;
    const fs::path own = dir / "card/DSC_1.NEF";
    meta_fixtures::write_file(own, "raw sensor bytes");

    auto wrong = request(own, meta);
    wrong.hash = std::string(64, '0');
    auto refused = importer::copy_in_as_photo(c, lib, s, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the copy of this RAW did not match the source file byte for byte \u2014 nothing was "
                               "catalogued and your file at " + own.string() + " was not touched");
    EXPECT_FALSE(fs::exists(lib / "Photographs/Originals/2023/07/DSC_1.NEF"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM photos"), "0");

    // With the RAW vault in use: its dated folder directly, and the thumbnail made for the
    // library taken over.
    s.raw_vault_enabled = true;
    auto r = request(own, meta);
    meta_fixtures::write_file(library::bucketed_path(lib / ".orrerium/thumbs", r.hash), "thumb");
    auto id = importer::copy_in_as_photo(c, lib, s, r);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(q("SELECT rel_path || '|' || has_thumb || '|' || raw_linked || '|' || (original_abs_path = source_path) "
                "FROM photos"),
              "RAW Vault/2023/07/DSC_1.NEF|1|0|1");
    EXPECT_EQ(meta_fixtures::read_file(own), "raw sensor bytes");
    EXPECT_EQ(q("SELECT group_concat(tier) FROM (SELECT tier FROM artifacts ORDER BY tier)"), "original_copy,thumb");
}

TEST_F(CopyIn, PartnersAreNeverTheLookAlikeAndOnlyThirtyTwoAreTested) {
    lookalike_index::LockedIndex index;
    importer::StagedFile f;
    f.name = "IMG_0001.jpg";
    f.phash = 0x0123456789abcdefull;
    f.meta.taken_at = "2024-03-07 10:00:00";
    f.meta.date_from_exif = true;
    const auto partner = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(c.exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES "
                               "('h', 1, '2024-03-07 10:00:01', 2024, 3, 'r', 'IMG_0001.CR2')"));
            index.index.insert(c.last_insert_rowid(), *f.phash);
        }
    };
    partner(32);
    EXPECT_FALSE(importer::lookalike_candidates(c, index, 90, f, false));
    EXPECT_EQ(importer::pair_sibling_candidate(c, index, f, false), 1);

    partner(8);
    const auto like = importer::lookalike_candidates(c, index, 90, f, false);
    ASSERT_TRUE(like);
    EXPECT_EQ(like->id, 33);
    EXPECT_EQ(like->likeness, 100);

    // A JPEG arriving beside another JPEG of the same name is no partner of it.
    f.name = "IMG_0001.jpeg";
    ASSERT_TRUE(c.exec("UPDATE photos SET original_name='IMG_0001.JPG'"));
    EXPECT_EQ(importer::lookalike_candidates(c, index, 90, f, false)->id, 1);
    EXPECT_FALSE(importer::pair_sibling_candidate(c, index, f, false));
}

}  // namespace
