/*
 * Both recorders find a copy's file through the same path rule and take its length and hash from
 * library::copy_facts, so a hash reaches a row only when the file's length agrees with the length
 * recorded beside it.
 */
#include "support/derived_rows.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/text.h"
#include "library/row_write.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// White space is trimmed only to find the file; the row keeps rel_path as passed.
fs::path place_of(const fs::path& root, const std::string& rel_path) {
    const fs::path stored(std::string(core::trim_white_space(rel_path)));
    return stored.is_absolute() ? stored : root / stored;
}

}  // namespace

void record_derived_copy(catalog::Connection& conn, const fs::path& root, int64_t photo_id, std::string_view tier,
                         const std::string& rel_path, std::optional<int64_t> bytes) {
    library::CopyFacts facts = library::copy_facts(place_of(root, rel_path));
    // With a 500-byte file and `bytes` 400, the row gets 400 and no hash.
    if (!facts.hash || (bytes && *bytes != facts.bytes)) {
        facts.hash.reset();
        facts.bytes = bytes.value_or(1);
    }
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, content_hash) VALUES (?1, ?2, ?3, ?4, ?5)");
    // ASSERT_TRUE returns from this function only, so the caller runs on after a failure.
    ASSERT_TRUE(st) << st.error();
    st->bind(1, photo_id).bind(2, tier).bind(3, rel_path).bind(4, facts.bytes).bind(5, facts.hash);
    auto ran = st->run();
    ASSERT_TRUE(ran) << ran.error();
}

int record_derived_hashes(catalog::Connection& conn, const fs::path& root) {
    struct Row {
        int64_t id;
        std::string rel_path;
        int64_t bytes;
    };
    // Rows are collected first, so the SELECT has ended before an UPDATE changes the content_hash
    // it filters on.
    std::vector<Row> rows;
    {
        auto st = conn.prepare(
            "SELECT id, rel_path, bytes FROM artifacts WHERE tier<>'original_copy' AND COALESCE(content_hash,'')='' "
            "AND bytes IS NOT NULL ORDER BY id");
        // ASSERT_TRUE needs a void function, hence EXPECT_TRUE and an explicit return.
        EXPECT_TRUE(st) << st.error();
        if (!st) return 0;
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            rows.push_back({st->column_int(0), st->column_text(1), st->column_int(2)});
        }
    }
    int completed = 0;
    for (const auto& r : rows) {
        const library::CopyFacts facts = library::copy_facts(place_of(root, r.rel_path));
        // A skipped row keeps its empty hash, so a later call considers it again.
        if (!facts.hash || facts.bytes != r.bytes) continue;
        auto st = conn.prepare("UPDATE artifacts SET content_hash=?2 WHERE id=?1");
        EXPECT_TRUE(st) << st.error();
        if (!st) continue;
        st->bind(1, r.id).bind(2, *facts.hash);
        if (st->run()) ++completed;
    }
    return completed;
}

}  // namespace testing_support
