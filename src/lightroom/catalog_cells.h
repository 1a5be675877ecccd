// Reading the cells of a Lightroom Classic catalog. The catalog is a SQLite file another
// program wrote, so no value is trusted to have the storage class its column suggests: an
// id may stand as an integer, a real or a text, a name as an integer. These rules turn any
// cell into an id, a text or a number, or into nothing. Table and column names are matched
// without regard to ASCII letter case, and a name is used in a statement exactly as the
// catalog spells it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"

namespace lightroom {

// One value of a result row as SQLite handed it over.
struct Cell {
    enum class Kind { Null, Integer, Real, Text, Blob } kind = Kind::Null;
    int64_t integer = 0;
    double real = 0;
    std::string text;  // the bytes of a text or a blob
};
Cell read_cell(const catalog::Statement& st, int col);

// An integer unchanged; a real rounded half away from zero and saturated to 64 bits (not a
// number gives 0); a text trimmed and read as a decimal number, then as a real; else none.
std::optional<int64_t> cell_id(const Cell& cell);
// Decimal digits for an integer, the shortest plain decimal for a real ("2" for 2.0), a
// trimmed text (none when empty); none for NULL and blobs. A text that is not UTF-8 is read
// with its faulty bytes replaced.
std::optional<std::string> cell_text(const Cell& cell);
// The number rule of coordinates: an integer as a double, a real unchanged, a trimmed text
// read as a decimal number; none otherwise.
std::optional<double> cell_number(const Cell& cell);

// A decimal floating-point text (optional sign, fraction, exponent, inf, infinity, nan in any
// case), trimmed of white space; none when it is not wholly such a number.
std::optional<double> decimal_number(std::string_view text);

// "YYYY-MM-DD hh:mm:ss" from a text that begins with that shape (a "T" or a space between
// date and time); fractions and zones after it are dropped; none for any other shape.
std::optional<std::string> normalize_timestamp(std::string_view text);

// The names of `table`'s columns, as far as they can be listed (none when they cannot).
std::vector<std::string> table_columns(catalog::Connection& conn, std::string_view table);

// The name in `names` that equals `wanted` without regard to ASCII letter case.
std::optional<std::string> find_name(const std::vector<std::string>& names, std::string_view wanted);
inline bool has_name(const std::vector<std::string>& names, std::string_view wanted) {
    return find_name(names, wanted).has_value();
}

// The result code of the connection's last failure.
int step_failure(catalog::Connection& conn);

// Steps through every row of `sql`, handing each row to `row`; a statement that cannot be
// prepared runs nothing, an error while stepping ends it with the rows read before kept.
// SQLite's result code of what ended it: SQLITE_OK when it was read to the end or could not
// be prepared, else the code of the failure (SQLITE_TOOBIG for a value over the limit).
template <class Row>
int each_row(catalog::Connection& conn, const std::string& sql, Row&& row) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    for (;;) {
        auto more = st->step();
        if (!more) return step_failure(conn);
        if (!*more) return 0;
        row(*st);
    }
}
}  // namespace lightroom
