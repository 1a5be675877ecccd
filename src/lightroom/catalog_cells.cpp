/*
 * Turns loosely typed SQLite cells into ids, texts, numbers and timestamps, and matches table and
 * column names. read_cell copies one column into a Cell by its storage class; cell_id, cell_text
 * and cell_number then choose a rule by that kind. Text meant as a number goes through
 * decimal_number, and an id that starts as a real or a text ends in saturated. A cell or text that
 * fits no rule gives nullopt, so a caller can drop the row without an error path.
 */
#include "lightroom/catalog_cells.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <sqlite3.h>

#include "core/text.h"
#include "core/utf8.h"

namespace lightroom {

namespace {

// Folds only A to Z, whatever the locale, which is how SQLite itself compares identifiers; other
// bytes must match exactly.
bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The range checks come before the cast because converting a NaN or an out-of-range double to
// int64_t is undefined behaviour. 2.5 gives 3, -2.5 gives -3 and 1e300 gives the largest int64_t.
int64_t saturated(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // halves away from zero
    // 2^63 is the first double beyond the range; everything below -2^63 saturates too.
    if (rounded >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

// The shortest digits that read back as `value`, written out without an exponent.
std::string shortest_plain(double value) {
    // Infinities and NaN have no exponent to split at below, so they leave here.
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(value);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    const int exponent = std::stoi(std::string(sci.substr(e + 1)));
    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // digits = d.ddd × 10^exponent: the point stands after 1 + exponent digits.
    const int point = 1 + exponent;
    // 0.00125 is 1.25e-03: digits 125, point -2, so two zeros go before the digits.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1500 is 1.5e+03: digits 15, point 4, so two zeros are appended and no decimal point is
        // written.
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    // Negative zero arrives as -0e+00 and would otherwise read differently from zero.
    if (out == "-0") out = "0";
    return out;
}

}  // namespace

Cell read_cell(const catalog::Statement& st, int col) {
    Cell c;
    // The storage class is asked for before the value is read, since SQLite leaves it undefined
    // after a type conversion.
    switch (st.column_type(col)) {
        case SQLITE_INTEGER:
            c.kind = Cell::Kind::Integer;
            c.integer = st.column_int(col);
            break;
        case SQLITE_FLOAT:
            c.kind = Cell::Kind::Real;
            c.real = st.column_double(col);
            break;
        case SQLITE_TEXT:
            c.kind = Cell::Kind::Text;
            c.text = st.column_text(col);
            break;
        case SQLITE_BLOB:
            c.kind = Cell::Kind::Blob;
            c.text = st.column_text(col);
            break;
        default:
            break;
    }
    return c;
}

std::optional<double> decimal_number(std::string_view text) {
    std::string_view t = core::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    // from_chars accepts a minus but no plus, so the sign is taken off here and put back at the
    // end.
    if (t.front() == '+' || t.front() == '-') {
        negative = t.front() == '-';
        t.remove_prefix(1);
        // A second sign ("+-1") is no number.
        if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range && end == t.data() + t.size()) {
        // Beyond the range of a double: a negative exponent rounds to zero, any other to infinity.
        const auto e = t.find_first_of("eE");
        // Without an exponent, a whole part of nothing but zeros means the value was too small. So
        // 1e-400 gives 0 and 1e400 gives infinity.
        const bool tiny = e != std::string_view::npos ? e + 1 < t.size() && t[e + 1] == '-'
                                                      : t.substr(0, t.find('.')).find_first_not_of('0') == std::string_view::npos;
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || end != t.data() + t.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<int64_t> cell_id(const Cell& cell) {
    switch (cell.kind) {
        case Cell::Kind::Integer: return cell.integer;
        case Cell::Kind::Real: return saturated(cell.real);
        case Cell::Kind::Text:
            // "7.5" gives 8, and "nan", being a number to decimal_number, gives 0 rather than
            // none.
            if (auto v = decimal_number(cell.text)) return saturated(*v);
            return std::nullopt;
        default: return std::nullopt;
    }
}

std::optional<std::string> cell_text(const Cell& cell) {
    switch (cell.kind) {
        case Cell::Kind::Integer: return std::to_string(cell.integer);
        case Cell::Kind::Real: return shortest_plain(cell.real);
        case Cell::Kind::Text: {
            const std::string_view t = core::trim_white_space(cell.text);
            if (t.empty()) return std::nullopt;
            if (core::utf8_valid(t)) return std::string(t);
            return core::utf8_lossy(t);
        }
        default: return std::nullopt;
    }
}

std::optional<double> cell_number(const Cell& cell) {
    switch (cell.kind) {
        case Cell::Kind::Integer: return static_cast<double>(cell.integer);
        case Cell::Kind::Real: return cell.real;
        case Cell::Kind::Text: return decimal_number(cell.text);
        default: return std::nullopt;
    }
}

std::optional<std::string> normalize_timestamp(std::string_view text) {
    const std::string_view t = core::trim_white_space(text);
    // The length check keeps the fixed positions read below in range.
    if (t.size() < 19) return std::nullopt;
    auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!digit(i)) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    std::string out(t.substr(0, 10));
    out.push_back(' ');
    // "2021-03-04T05:06:07.89+01:00" gives "2021-03-04 05:06:07".
    out.append(t.substr(11, 8));
    return out;
}

std::vector<std::string> table_columns(catalog::Connection& conn, std::string_view table) {
    std::vector<std::string> names;
    each_row(conn, "PRAGMA table_info(" + catalog::quote_identifier(table) + ")", [&](catalog::Statement& st) {
        // table_info's second column is the name.
        if (st.column_count() > 1 && !st.is_null(1)) names.push_back(st.column_text(1));
    });
    return names;
}

// Must run right after the failed step, before another call on the connection replaces its error
// code. SQLITE_OK becomes SQLITE_ERROR so that each_row cannot report a failed step as a full
// read.
int step_failure(catalog::Connection& conn) {
    const int rc = sqlite3_errcode(conn.handle());
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
}

std::optional<std::string> find_name(const std::vector<std::string>& names, std::string_view wanted) {
    for (const auto& n : names)
        if (ascii_equal_nocase(n, wanted)) return n;
    return std::nullopt;
}

}  // namespace lightroom
