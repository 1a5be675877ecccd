// Typed reads of one catalog row by position, for readers that collect rows all-or-nothing:
// a NULL where a value is required, or a value of the wrong kind, fails the row with a
// sentence naming the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>
#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace catalog::rows {

inline Result<int64_t> integer(const Statement& row, int col) {
    if (row.column_type(col) != SQLITE_INTEGER)
        return fail(fmt::format("column {} is not an integer", col));
    return row.column_int(col);
}

inline Result<std::string> text(const Statement& row, int col) {
    if (row.column_type(col) != SQLITE_TEXT) return fail(fmt::format("column {} is not text", col));
    return row.column_text(col);
}

inline Result<std::optional<std::string>> opt_text(const Statement& row, int col) {
    if (row.is_null(col)) return std::optional<std::string>();
    auto t = text(row, col);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

}  // namespace catalog::rows
