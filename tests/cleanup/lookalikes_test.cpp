// The removable look-alike copies: which members count, the summary the Duplicates page
// shows, and the hidden ids the sorting pages read, worked out again only when the catalog
// changes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/lookalikes.h"
#include "imaging/phash.h"
#include "support/meta_fixtures.h"
#include "settings/settings.h"
#include "support/library_test.h"

namespace cleanup_lookalikes_test {

namespace fs = std::filesystem;
using core::Json;

constexpr int64_t kHash = 0x0123456789ABCDEF;

class Lookalikes : public testing_support::LibraryTest {
  protected:
    Lookalikes() { consistency.opt_out("the look-alike summary only reads rows whose files the tests make up"); }
    int64_t photo(const std::string& name, int64_t size, int width, std::optional<int64_t> phash,
                  bool write = true, const std::string& hash = std::string(64, 'a')) {
        const std::string rel = "Photographs/" + name;
        if (write) meta_fixtures::write_file(lib / rel, std::string(static_cast<std::size_t>(std::max<int64_t>(size, 1)), 'x'));
        auto conn = catalog();
        auto ran = conn.exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, width, height, "
            "phash) VALUES ('{}', {}, '2024-01-01 10:00:00', 2024, 1, '{}', '{}', '/card/{}', {}, {}, {})",
            hash, size, rel, name, name, width, width, phash ? std::to_string(*phash) : "NULL"));
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return conn.last_insert_rowid();
    }
    int64_t group(const std::string& kind, int threshold, const std::vector<int64_t>& photos,
                  const std::string& note = "") {
        auto conn = catalog();
        EXPECT_TRUE(conn.exec(fmt::format("INSERT INTO dup_groups(kind, threshold, note) VALUES ('{}', {}, '{}')", kind,
                                          threshold, note)));
        const int64_t id = conn.last_insert_rowid();
        for (int64_t p : photos)
            EXPECT_TRUE(conn.exec(fmt::format(
                "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, source_path) "
                "SELECT {}, id, size, width, height, lower(substr(original_name, instr(original_name, '.') + 1)), "
                "taken_at, source_path FROM photos WHERE id={}",
                id, p)));
        return id;
    }
    std::vector<int64_t> hidden(int64_t threshold = 98) {
        auto conn = catalog();
        auto ok = lookalikes::refresh_hidden_lookalikes(conn, lib.string(), threshold);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
        std::vector<int64_t> out;
        auto st = conn.prepare("SELECT photo_id FROM temp.hidden_lookalikes ORDER BY photo_id");
        if (!st) return out;
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            out.push_back(st->column_int(0));
        }
        return out;
    }
};

TEST_F(Lookalikes, OnlyCopiesSafeToRemoveAreCountedAndHidden) {
    EXPECT_EQ(ok("lookalike_summary"), (Json{{"threshold", 98}, {"groups", 0}, {"photos", 0}, {"bytes", 0}, {"lookalikes", 0}}));
    EXPECT_EQ(hidden(), std::vector<int64_t>{});

    // Exact: the bigger picture stays, the other goes.
    const int64_t e1 = photo("e1.jpg", 500, 40, std::nullopt), e2 = photo("e2.jpg", 400, 20, std::nullopt);
    group("exact", 100, {e1, e2});
    // Similar at 98, one bit apart (98 alike): the smaller goes; a condemned copy of 0 bytes
    // counts as a photo but adds no bytes.
    const int64_t s1 = photo("s1.jpg", 300, 40, kHash), s2 = photo("s2.jpg", 0, 20, kHash ^ 1);
    group("similar", 98, {s1, s2});
    // Too far apart for 98 (three bits: 95 alike) although grouped.
    const int64_t f1 = photo("f1.jpg", 300, 40, kHash), f2 = photo("f2.jpg", 300, 20, kHash ^ 7);
    group("similar", 98, {f1, f2});
    // The best copy has no perceptual hash.
    const int64_t n1 = photo("n1.jpg", 300, 40, std::nullopt), n2 = photo("n2.jpg", 300, 20, kHash);
    group("similar", 99, {n1, n2});
    // Grouped below the threshold in use; a note; a RAW-format member; a resolved group.
    const int64_t l1 = photo("l1.jpg", 300, 40, kHash), l2 = photo("l2.jpg", 300, 20, kHash);
    group("similar", 95, {l1, l2});
    const int64_t o1 = photo("o1.jpg", 300, 40, kHash), o2 = photo("o2.jpg", 300, 20, kHash);
    group("similar", 100, {o1, o2}, "edited version");
    const int64_t r1 = photo("r1.nef", 900, 40, kHash), r2 = photo("r2.jpg", 300, 20, kHash);
    group("similar", 100, {r1, r2});
    const int64_t d1 = photo("d1.jpg", 300, 40, kHash), d2 = photo("d2.jpg", 300, 20, kHash);
    exec(fmt::format("UPDATE dup_groups SET resolved_at='2024-02-02' WHERE id={}", group("exact", 100, {d1, d2})));
    // A kept member, a member whose file is gone and one still waiting in the Unsure folder.
    const int64_t k1 = photo("k1.jpg", 300, 40, std::nullopt), k2 = photo("k2.jpg", 300, 20, std::nullopt),
                  k3 = photo("k3.jpg", 300, 20, std::nullopt, false), k4 = photo("k4.jpg", 300, 20, std::nullopt);
    const int64_t kg = group("exact", 100, {k1, k2, k3, k4});
    exec(fmt::format("UPDATE dup_members SET kept=1 WHERE group_id={} AND photo_id={}", kg, k2));
    exec(fmt::format("UPDATE photos SET routed_kind='unsure' WHERE id={}", k4));

    EXPECT_EQ(ok("lookalike_summary"), (Json{{"threshold", 98}, {"groups", 2}, {"photos", 2}, {"bytes", 400}, {"lookalikes", 0}}));
    EXPECT_EQ(hidden(), (std::vector<int64_t>{e2, s2}));

    // At 95 the far pair and the group made at 95 come in too.
    auto s = c.state.settings_copy();
    s.likeness_threshold = 80;
    c.state.replace_settings(s);
    EXPECT_EQ(ok("lookalike_summary"), (Json{{"threshold", 95}, {"groups", 4}, {"photos", 4}, {"bytes", 1000}, {"lookalikes", 0}}));
    EXPECT_EQ(hidden(80), (std::vector<int64_t>{e2, s2, f2, l2}));
    (void)n2, (void)o2, (void)r1, (void)r2, (void)k3;
}

// The summary the banner offers counts only what a clean-up sends without asking: copies of
// the very bytes of the one kept. A look-alike that is a file of its own stays unless ticked,
// so it is counted apart, and a banner never offers to send it as a copy.
TEST_F(Lookalikes, ALookAlikeOfItsOwnBytesIsOfferedApartFromTheCopiesSent) {
    const int64_t kept = photo("burst1.jpg", 500, 40, kHash, true, std::string(64, 'b'));
    const int64_t other = photo("burst2.jpg", 400, 20, kHash ^ 1, true, std::string(64, 'c'));
    group("similar", 98, {kept, other});
    EXPECT_EQ(ok("lookalike_summary"),
              (Json{{"threshold", 98}, {"groups", 0}, {"photos", 0}, {"bytes", 0}, {"lookalikes", 1}}));
    // A copy of the kept bytes in the same set is sent; the look-alike is still only offered.
    const int64_t same = photo("burst1 copy.jpg", 500, 20, kHash, true, std::string(64, 'b'));
    auto conn = catalog();
    ASSERT_TRUE(conn.exec(fmt::format(
        "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, source_path) "
        "SELECT (SELECT MAX(id) FROM dup_groups), id, size, width, height, 'jpg', taken_at, source_path FROM photos "
        "WHERE id={}",
        same)));
    EXPECT_EQ(ok("lookalike_summary"),
              (Json{{"threshold", 98}, {"groups", 1}, {"photos", 1}, {"bytes", 500}, {"lookalikes", 1}}));
    // The sorting pages still leave both out: each is a copy that may go.
    EXPECT_EQ(hidden(), (std::vector<int64_t>{other, same}));
}

// A copy whose smallest orientation hash is another of the photo's eight lies far from the
// photo's stored hash, yet is the same picture: the rescan grouped the two by their eight, and
// the copy is judged removable by the same measure, not by the stored hashes alone.
TEST_F(Lookalikes, ACopyIsJudgedAlikeWhicheverOrientationWonInEachPicture) {
    umbra::OrientationHashes photo_eight{};
    for (std::size_t i = 0; i < photo_eight.size(); ++i) photo_eight[i] = kHash + static_cast<int64_t>(i) * 0x1111111111;
    const uint64_t copy_hash = photo_eight[5];  // far from the photo's own: many bits apart
    ASSERT_GT(std::popcount(static_cast<uint64_t>(kHash) ^ copy_hash), 3);
    umbra::OrientationHashes copy_eight{};
    for (std::size_t i = 0; i < copy_eight.size(); ++i) copy_eight[i] = copy_hash + i * 0x2222222222;
    // The same two pictures twice: once with the eight on record, once without (as a photo
    // imported before they were kept), where the stored hashes are all there is.
    const int64_t p = photo("turned.jpg", 500, 40, kHash), c2 = photo("turned-copy.jpg", 400, 20, static_cast<int64_t>(copy_hash));
    const int64_t old_p = photo("old.jpg", 500, 40, kHash), old_c = photo("old-copy.jpg", 400, 20, static_cast<int64_t>(copy_hash));
    group("similar", 98, {p, c2});
    group("similar", 98, {old_p, old_c});
    auto conn = catalog();
    for (const auto& [id, eight] : {std::pair{p, photo_eight}, std::pair{c2, copy_eight}}) {
        auto st = conn.prepare("UPDATE photos SET phash_orientations=?1 WHERE id=?2");
        ASSERT_TRUE(st);
        st->bind_blob(1, phash::orientations_blob(eight)).bind(2, id);
        ASSERT_TRUE(st->step());
    }
    EXPECT_EQ(hidden(), std::vector<int64_t>{c2});
    EXPECT_LT(lookalikes::photo_likeness(conn, old_p, old_c).value_or(100), 98);
    EXPECT_EQ(lookalikes::photo_likeness(conn, p, c2), std::optional<int64_t>(100));
}

TEST_F(Lookalikes, TheHiddenIdsAreWorkedOutAgainOnlyWhenTheCatalogChanges) {
    const int64_t a = photo("a.jpg", 500, 40, std::nullopt), b = photo("b.jpg", 400, 20, std::nullopt);
    const int64_t g = group("exact", 100, {a, b});
    const auto before = lookalikes::hidden_lookalike_computations();
    EXPECT_EQ(hidden(), std::vector<int64_t>{b});
    EXPECT_EQ(lookalikes::hidden_lookalike_computations(), before + 1);
    // Nothing changed: the kept list refills the table, no group is read.
    EXPECT_EQ(hidden(), std::vector<int64_t>{b});
    EXPECT_EQ(lookalikes::hidden_lookalike_computations(), before + 1);
    // A file that vanished is no catalog change: the list stays as it was.
    fs::remove(lib / "Photographs/b.jpg");
    EXPECT_EQ(hidden(), std::vector<int64_t>{b});
    EXPECT_EQ(lookalikes::hidden_lookalike_computations(), before + 1);
    // Another threshold, or a kept mark, is.
    EXPECT_EQ(hidden(99), std::vector<int64_t>{});
    EXPECT_EQ(lookalikes::hidden_lookalike_computations(), before + 2);
    meta_fixtures::write_file(lib / "Photographs/b.jpg", "back");
    exec(fmt::format("UPDATE dup_members SET kept=1 WHERE group_id={} AND photo_id={}", g, b));
    EXPECT_EQ(hidden(99), std::vector<int64_t>{});
    EXPECT_EQ(lookalikes::hidden_lookalike_computations(), before + 3);
}

TEST_F(Lookalikes, ManyGroupsArePagedAndFailuresAreSentences) {
    for (int i = 0; i < 301; ++i) {
        meta_fixtures::write_file(lib / fmt::format("Photographs/a{}.jpg", i), std::string(20, 'x'));
        meta_fixtures::write_file(lib / fmt::format("Photographs/b{}.jpg", i), std::string(10, 'x'));
    }
    // 301 exact groups of a 20-byte and a 10-byte copy, written in one go.
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
         "INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, source_path, width, height) "
         "SELECT 1000 + i * 2 + k, 'h', 20 - 10 * k, '', 2024, 1, 'Photographs/' || (CASE k WHEN 0 THEN 'a' ELSE 'b' END) "
         "|| i || '.jpg', 'x.jpg', '/card/x.jpg', 40 - 20 * k, 40 - 20 * k FROM n, (SELECT 0 AS k UNION ALL SELECT 1)");
    exec("INSERT INTO dup_groups(id, kind, threshold) SELECT 1000 + (id - 1000) / 2, 'exact', 100 FROM photos "
         "WHERE id % 2 = 0");
    exec("INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, source_path) "
         "SELECT 1000 + (id - 1000) / 2, id, size, width, height, 'jpg', '', source_path FROM photos");
    EXPECT_EQ(ok("lookalike_summary"), (Json{{"threshold", 98}, {"groups", 301}, {"photos", 301}, {"bytes", 3010}, {"lookalikes", 0}}));

    // A catalog whose groups cannot be read names what it could not read; the table is untouched.
    {
        auto conn = catalog();
        ASSERT_TRUE(conn.exec("CREATE TEMP TABLE hidden_lookalikes(photo_id INTEGER PRIMARY KEY); "
                              "INSERT INTO temp.hidden_lookalikes VALUES (77); ALTER TABLE dup_groups RENAME TO gone;"));
        auto refused = lookalikes::refresh_hidden_lookalikes(conn, "elsewhere", 98);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("Orrerium could not read the look-alike duplicate sets: "))
            << refused.error();
        auto st = conn.prepare("SELECT COUNT(*) FROM temp.hidden_lookalikes WHERE photo_id=77");
        ASSERT_TRUE(st && *st->step());
        EXPECT_EQ(st->column_int(0), 1);
        ASSERT_TRUE(conn.exec("ALTER TABLE gone RENAME TO dup_groups"));
    }

    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("lookalike_summary"), "no library configured");
}

}  // namespace
