// What the library already holds: the look-alike index load, the known source paths under
// a root (compared exactly), the whole-catalog fallback, and the library's own folders.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "support/fresh_catalog.h"
#include "../support/temp_dir.h"
#include "catalog/catalog.h"
#include "library/transfer.h"
#include "queue/known_sources.h"
#include "settings/settings.h"

namespace queue_known_sources_test {

namespace fs = std::filesystem;

class KnownSources : public ::testing::Test {
  protected:
    testing_support::TempDir dir;
    catalog::Connection c;
    void SetUp() override {
        auto conn = testing_support::fresh_catalog(dir.path());
        ASSERT_TRUE(conn) << conn.error();
        c = std::move(*conn);
    }
    static constexpr const char* kBytes = "data";
    std::string hash;
    void file(const std::string& rel, const std::string& bytes = kBytes) {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << bytes;
    }
    // A photo row holding the content hash and length of `kBytes`, as an import records them.
    int64_t photo(const std::optional<std::string>& source, const std::string& rel, std::optional<int64_t> phash = {}) {
        if (hash.empty()) {
            file("ref.bin");
            hash = library::hash_hex(*library::hash_file(dir / "ref.bin"));
        }
        auto st = c.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, phash) "
            "VALUES (?4, 4, '2024-01-01 00:00:00', 2024, 1, ?1, 'x', ?2, ?3)");
        st->bind(1, rel).bind(2, source).bind(3, phash).bind(4, hash);
        EXPECT_TRUE(st->run());
        return c.last_insert_rowid();
    }
    void other(const std::string& table, const std::string& source) {
        std::string sql;
        if (table == "review_queue")
            sql = "INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, "
                  "match_photo_id, likeness, taken_at, year, month) VALUES ('r', 'h', 0, 1, 'x', ?1, 1, 99, '', 0, 0)";
        else if (table == "duplicates")
            sql = "INSERT INTO duplicates(hash, size, original_name, source_path, archive_path) VALUES ('h', 1, 'x', ?1, 'a')";
        else
            sql = "INSERT INTO import_declined(run_id, source_path, reason) VALUES (1, ?1, 'r')";
        auto st = c.prepare(sql);
        st->bind(1, source);
        ASSERT_TRUE(st->run());
    }
    queue::KnownSources known(const std::vector<std::string>& roots) {
        auto k = queue::already_imported_sources(c, file_guard::Roots::library_only(dir.path()), roots);
        EXPECT_TRUE(k) << k.error();
        return k ? *k : queue::KnownSources{};
    }
};

TEST_F(KnownSources, HeldPhotosAndOtherRowsUnderARoot) {
    file("lib/a.jpg");
    file("lib/empty.jpg", "");
    file("lib/b.jpg");
    // Another program wrote other bytes of the same length over the library's copy: the card's
    // file, now the only good copy, must be read again rather than skipped as imported.
    file("lib/rewritten.jpg", "dat4");
    photo("/card/DCIM/a.jpg", "lib/a.jpg");
    photo("/card/DCIM/gone.jpg", "lib/missing.jpg");
    photo("/card/DCIM/empty.jpg", "lib/empty.jpg");
    photo("/card/DCIM/rewritten.jpg", "lib/rewritten.jpg");
    const int64_t with_full = photo("/card/DCIM/b.jpg", "lib/b.jpg");
    ASSERT_TRUE(c.exec("INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (" + std::to_string(with_full) +
                       ", 'full', 'derived/b.jpg', 1)"));  // its full copy is missing
    photo(std::nullopt, "lib/a.jpg");
    photo("/card 2020/x.jpg", "lib/a.jpg");
    photo("/care/x.jpg", "lib/a.jpg");
    photo("/carc/x.jpg", "lib/a.jpg");
    photo("/card/DCIM/IMG_1.JPG", "lib/a.jpg");
    other("review_queue", "/card/DCIM/held.jpg");
    other("duplicates", "/card/DCIM/dup.jpg");
    other("import_declined", "/card/DCIM/declined.jpg");
    other("import_declined", "/elsewhere/declined.jpg");

    const auto k = known({"/card"});
    for (const char* p : {"/card/DCIM/a.jpg", "/card/DCIM/held.jpg", "/card/DCIM/dup.jpg", "/card/DCIM/declined.jpg",
                          "/card/DCIM/IMG_1.JPG", "/card 2020/x.jpg"})
        EXPECT_TRUE(k.contains(p)) << p;
    for (const char* p : {"/card/DCIM/gone.jpg", "/card/DCIM/empty.jpg", "/card/DCIM/rewritten.jpg", "/card/DCIM/b.jpg",
                          "/care/x.jpg", "/carc/x.jpg",
                          "/elsewhere/declined.jpg", "/card/dcim/img_1.jpg", "/card/DCIM/img_1.jpg"})
        EXPECT_FALSE(k.contains(p)) << p;

    // What each path is known to have held: an imported photo's bytes as imported, a held or
    // archived file's own, a file declined for its bytes the kept photo's; a file declined
    // for another reason left nothing to tell its bytes by.
    EXPECT_EQ(k.at("/card/DCIM/a.jpg"), std::vector<std::string>{hash});
    EXPECT_EQ(k.at("/card/DCIM/held.jpg"), std::vector<std::string>{"h"});
    EXPECT_EQ(k.at("/card/DCIM/dup.jpg"), std::vector<std::string>{"h"});
    EXPECT_TRUE(k.at("/card/DCIM/declined.jpg").empty());
    const int64_t kept = photo("/card/DCIM/kept.jpg", "lib/a.jpg");
    ASSERT_TRUE(c.exec(fmt::format("INSERT INTO import_declined(run_id, source_path, reason, matched_photo_id) VALUES "
                                   "(2, '/card/DCIM/same.jpg', 'Not imported: this is byte-for-byte the same file as "
                                   "one Orrerium already holds.', {0}), (2, '/card/DCIM/lesser.jpg', 'Not imported: "
                                   "the same photograph at lower quality.', {0})",
                                   kept)));
    ASSERT_TRUE(c.exec("INSERT INTO import_declined(run_id, source_path, reason, size, hash) VALUES (2, "
                       "'/card/DCIM/small.jpg', 'Not imported: the same photograph at lower quality.', 5, 'lesser')"));
    const auto again = known({"/card"});
    EXPECT_EQ(again.at("/card/DCIM/same.jpg"), std::vector<std::string>{hash});
    EXPECT_TRUE(again.at("/card/DCIM/lesser.jpg").empty());
    EXPECT_EQ(again.at("/card/DCIM/small.jpg"), std::vector<std::string>{"lesser"});

    // A file at a known path is the one imported only while it holds those bytes.
    file("card/same.jpg");
    file("card/other.jpg", "dat4");
    EXPECT_TRUE(queue::holds_known_content(again, "/card/DCIM/a.jpg", dir / "card/same.jpg"));
    for (const auto& [source, found] : std::vector<std::pair<std::string, std::string>>{
             {"/card/DCIM/a.jpg", "card/other.jpg"},
             {"/card/DCIM/a.jpg", "card/missing.jpg"},
             {"/card/DCIM/lesser.jpg", "card/same.jpg"},
             {"/card/DCIM/unknown.jpg", "card/same.jpg"}})
        EXPECT_FALSE(queue::holds_known_content(again, source, dir / found)) << source << " " << found;
    ASSERT_TRUE(c.exec("DELETE FROM import_declined WHERE run_id=2"));
    ASSERT_TRUE(c.exec(fmt::format("DELETE FROM photos WHERE id={}", kept)));

    // The whole-catalog read gives the same answers, and so does every root it stands in for.
    auto all = queue::all_imported_sources(c, file_guard::Roots::library_only(dir.path()));
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->contains("/elsewhere/declined.jpg"));
    for (const auto& roots : std::vector<std::vector<std::string>>{{}, {""}, {"/card", ""}, {"/x\xF4\x8F\xBF\xBF"},
                                                                   {"/x\xED\x9F\xBF"}, {"/bad\xFF"}})
        EXPECT_EQ(known(roots), *all);
}

TEST_F(KnownSources, PhashIndexLoadsOnceAndRootsAndFolders) {
    photo("/a", "a", 5);
    photo("/b", "b", std::nullopt);
    photo("/c", "c", 0x7FFF000000000001);
    lookalike_index::LockedIndex idx;
    ASSERT_TRUE(queue::load_phash_index(idx, c));
    EXPECT_TRUE(idx.loaded);
    EXPECT_EQ(idx.index.size(), 2u);
    // With the flag set the catalog is not read again, even when it could not be.
    ASSERT_TRUE(c.exec("DROP TABLE photos"));
    EXPECT_TRUE(queue::load_phash_index(idx, c));
    lookalike_index::LockedIndex fresh;
    auto failed = queue::load_phash_index(fresh, c);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Orrerium could not read what your photos look like: "));
    EXPECT_FALSE(fresh.loaded);

    const auto roots = queue::source_roots("/media/card//", "/media/Card");
    EXPECT_EQ(roots.first, "/media/card");
    EXPECT_EQ(roots.second, "/media/Card");

    settings::Settings s;
    EXPECT_TRUE(queue::library_own_folders(s).empty());
    s.archive_dir = "/srv/archive";
    EXPECT_EQ(queue::library_own_folders(s), std::vector<std::string>{"/srv/archive"});
    s.archive_dir.reset();
    s.library_root = dir.path().string();
    const auto four = queue::library_own_folders(s);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[0], dir.path().string());
    EXPECT_EQ(four[1], (dir / ".orrerium/staging").string());
    EXPECT_EQ(four[3], (dir / ".orrerium/review").string());

    fs::create_directories(dir / "Card/Photos/2019");
    file("Card/afile");
    EXPECT_EQ(queue::catalog_image_root("Photos//2019/", dir / "Card"), dir / "Card/Photos/2019");
    EXPECT_FALSE(queue::catalog_image_root("Photos/2020", dir / "Card"));
    EXPECT_FALSE(queue::catalog_image_root("afile", dir / "Card"));
    EXPECT_FALSE(queue::catalog_image_root("", dir / "Card"));
    EXPECT_FALSE(queue::catalog_image_root("../Card/Photos", dir / "Card"));  // never out of the source
}

}  // namespace
