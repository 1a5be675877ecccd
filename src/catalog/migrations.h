// The schema steps of the catalog. A catalog records in `schema_meta` the number of the last
// step it committed; each open applies the missing steps in order, one transaction each, so
// a catalog made by any older version is upgraded step by step. Every step is repeatable: run
// twice, it changes nothing the second time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace catalog {

// The number of the newest schema step.
inline constexpr int64_t kSchemaVersion = 123;

// Brings the catalog up to `kSchemaVersion`. A failing step rolls back completely and its
// error (SQLite's message) is returned; no later step runs.
Status run_migrations(Connection& conn, const std::filesystem::path& library_root);

// The same, stopping after step `last` (for building catalogs of an older version in tests).
Status run_migrations_until(Connection& conn, const std::filesystem::path& library_root, int64_t last);

// The stored version; 1 when there is none, it cannot be read, or it is not a number.
int64_t schema_version(Connection& conn);

Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);
Result<bool> table_exists(Connection& conn, std::string_view table);

// Rebuilds `table` into the form `create_sql` unless its stored definition already holds
// `marker`, finishing a rebuild that an earlier attempt left half done (see the .cpp).
Status rebuild_table(Connection& conn, std::string_view table, std::string_view backup, std::string_view marker,
                     std::string_view create_sql, std::string_view copy_sql, std::string_view after_sql);

// Records the library file of every photo that has no `artifacts` row yet (never a thumbnail
// found by its name: nothing proves a file there is the photo's).
Status backfill_artifacts(Connection& conn, const std::filesystem::path& library_root);

// Sets every duplicate group's member count and wasted bytes from its members.
Status recount_dup_groups(Connection& conn);

// The wasted bytes of a group's members: all bytes that are not raw-linked, less the largest
// member, never below 0.
inline constexpr const char* kWastedBytesExpr =
    "MAX(COALESCE(SUM(CASE WHEN is_raw_linked=0 THEN bytes ELSE 0 END) - MAX(bytes), 0), 0)";

// The built-in categories, in their order.
struct BuiltinCategory {
    std::string_view code;
    std::string_view display;
    std::string_view folder;
    std::string_view disposition;
    bool enabled;
};
inline constexpr std::array<BuiltinCategory, 10> kBuiltinCategories{{
    {"memes", "Memes", "Memes", "move", true},
    {"screenshots", "Screenshots", "Screenshots", "move", true},
    {"unsure", "Unsure", "Unsure", "move", true},
    {"unknown", "Unknown", "Unknown", "move", true},
    {"anime", "Anime & Animated", "Anime & Animated", "move", false},
    {"others", "Photographs", "Photographs", "keep", true},
    {"raw", "RAW files", "", "keep", true},
    {"non_raw", "Non-RAW files", "", "keep", true},
    {"boarding_passes", "Boarding passes", "Boarding Passes", "move", true},
    {"tickets", "Tickets", "Tickets", "move", false},
}};

}  // namespace catalog
