// A library folder with a fresh catalog and photos whose rows describe their files exactly,
// for the tests of the guard and of the move intent.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "platform/digest.h"
#include "support/file_fixtures.h"
#include "support/fresh_catalog.h"

namespace guarded_library {

inline std::string digest_of(std::string_view bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct Library {
    testing_support::TempDir dir;
    std::filesystem::path root = dir / "library";
    catalog::Connection conn;
    file_guard::Roots roots = file_guard::Roots::library_only(root);

    Library() {
        std::filesystem::create_directories(root);
        conn = std::move(*testing_support::fresh_catalog(root));
    }
    // A photo row and its original_copy artifact naming `rel`, which holds `bytes`.
    int64_t photo(const std::string& rel, const std::string& bytes) {
        file_fixtures::write(root / rel, bytes);
        auto st = conn.prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) VALUES (?1, ?2, "
            "'2024-05-01 10:00:00', 2024, 5, ?3, ?4)");
        st->bind(1, digest_of(bytes)).bind(2, static_cast<int64_t>(bytes.size())).bind(3, rel);
        st->bind(4, std::filesystem::path(rel).filename().string());
        EXPECT_TRUE(st->run());
        const int64_t id = conn.last_insert_rowid();
        EXPECT_TRUE(conn.exec(fmt::format(
            "INSERT INTO artifacts(photo_id, tier, rel_path, bytes) VALUES ({}, 'original_copy', '{}', {})", id, rel,
            bytes.size())));
        return id;
    }
    void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql)) << sql; }
    std::string text(const std::string& sql) {
        auto v = conn.query_text(sql);
        EXPECT_TRUE(v) << sql;
        return v && *v ? **v : "<null>";
    }
};

}  // namespace guarded_library
