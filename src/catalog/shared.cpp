/*
 * Answers questions about single photo rows: where the file lies, whether it can be used, and
 * whether two files come from one shot. The pairing test compares folded names first and then
 * moments in milliseconds, which parse_moment derives from strictly formatted text. The row reader
 * converts a wide query result by column position and reports the first column whose type does not
 * fit. Nothing is kept between calls.
 */
#include "catalog/shared.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace catalog {

namespace fs = std::filesystem;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February are counted with the previous year, which puts the leap day at the very
    // end of a year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // falls in era -1 with yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February month 11; the unsigned sum wraps back into that range. The 153
    // is the number of days in five months from March on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 2000-03-01 era is 5 and doe is 0, so the result is
    // 730485 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// The order must match the query's columns and the positions used in map_wide_photo_row. The names
// serve error texts only: a NULL hash reads "Invalid column type Null at index: 14, name: hash".
constexpr const char* kMemberColumns[] = {
    "id",       "photo_id", "duplicate_id",      "bytes",        "width", "height",        "format",
    "taken_at", "source_path", "likeness",       "is_raw_linked", "rel_path", "original_abs_path",
    "archive_path", "hash", "original_name", "subsec_ms", "kept"};

std::string conversion_error(const Statement& row, int col) {
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(row.column_type(col)), col,
                       kMemberColumns[col]);
}

}  // namespace

std::optional<int64_t> parse_moment(const std::string& text) {
    // Exactly the pattern: digits where digits belong, no sign or padding.
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != shape.size()) return {};
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return {};
    }
    int y, mo, d, h, mi, s, used = -1;
    // The loop above has already refused signs and blanks, which sscanf would accept. %n stores
    // how many characters were consumed, to be compared with the full length.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return {};
    if (used != static_cast<int>(text.size())) return {};
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes mdays. Second 60 is accepted, and 23:59:60 gives the
    // same value as the following midnight.
    if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
        return {};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // mdays allows 29 days in February, so common years are refused here: 2000-02-29 passes,
    // 1900-02-29 does not.
    if (mo == 2 && d == 29 && !leap) return {};
    int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // No time zone is applied. 1970-01-02 00:00:01 gives 1440 minutes * 60000 + 1000 = 86401000.
    return ((days * 24 + h) * 60 + mi) * 60000 + static_cast<int64_t>(s) * 1000;
}

std::optional<fs::path> photo_file_location(Connection& conn, const fs::path& root, int64_t photo_id) {
    auto s = conn.prepare(
        "SELECT COALESCE(rel_path,''), COALESCE(original_abs_path,''), raw_linked FROM photos WHERE id=?1");
    if (!s) return std::nullopt;
    s->bind(1, photo_id);
    auto row = s->step();
    if (!row || !*row) return std::nullopt;
    const bool linked = s->column_int(2) != 0;
    const std::string text(core::trim_ascii_space(s->column_text(linked ? 1 : 0)));
    // NULL was turned into an empty text by COALESCE, so NULL and blank paths both end here.
    if (text.empty()) return std::nullopt;
    return linked ? fs::path(text) : root / text;
}

// Takes the result of photo_file_location as it is, none included. stat follows symbolic links, so
// a link to a non-empty plain file passes.
Status resolve_library_file(const std::optional<fs::path>& path) {
    if (!path) return fail("the catalog row does not name a library file");
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0)
        return fail(fmt::format("{} could not be read: {}", path->string(), std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a file", path->string()));
    if (st.st_size == 0) return fail(fmt::format("{} is empty", path->string()));
    return {};
}

// "IMG_1.CR2" and "img_1.jpg" both give "img_1"; "a.b.JPG" gives "a.b".
std::string fold_text(std::string_view name) {
    auto dot = name.rfind('.');
    return core::ascii_lower(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool same_capture_moment(const CaptureSide& a, const CaptureSide& b) {
    if (a.is_raw == b.is_raw) return false;
    if (fold_text(a.name) != fold_text(b.name)) return false;
    auto ta = parse_moment(a.taken_at);
    auto tb = parse_moment(b.taken_at);
    if (!ta || !tb) return false;
    // A missing fraction counts as 0, and one outside the range is clamped, so 1500 becomes 999.
    auto sub = [](const std::optional<int64_t>& v) -> int64_t { return v ? std::clamp<int64_t>(*v, 0, 999) : 0; };
    int64_t ma = *ta + sub(a.subsec_ms), mb = *tb + sub(b.subsec_ms);
    // The limit is inclusive: 10:00:00 with 900 ms and 10:00:02 with 900 ms differ by 2000 and
    // match; 901 ms on the later side would not.
    return (ma > mb ? ma - mb : mb - ma) <= 2000;
}

Result<GroupMemberRow> map_wide_photo_row(const Statement& row) {
    // The count is also the first missing index: with 17 columns, index 17 is absent.
    if (row.column_count() < 18) return fail(fmt::format("Invalid column index: {}", row.column_count()));
    std::optional<std::string> error;
    // These readers note only the first mismatch and carry on with whatever SQLite converts. The
    // values never reach the caller, because a noted error fails the row at the end.
    auto integer = [&](int col) -> int64_t {
        if (row.column_type(col) != SQLITE_INTEGER && !error) error = conversion_error(row, col);
        return row.column_int(col);
    };
    auto opt_integer = [&](int col) -> std::optional<int64_t> {
        // Only NULL means absent; text or a real number in such a column is still an error.
        if (row.column_type(col) == SQLITE_NULL) return std::nullopt;
        return integer(col);
    };
    auto text = [&](int col) -> std::string {
        if (row.column_type(col) != SQLITE_TEXT && !error) error = conversion_error(row, col);
        return row.column_text(col);
    };
    GroupMemberRow m;
    m.id = integer(0);
    m.photo_id = opt_integer(1);
    m.duplicate_id = opt_integer(2);
    m.bytes = integer(3);
    m.width = opt_integer(4);
    m.height = opt_integer(5);
    m.format = text(6);
    m.taken_at = text(7);
    m.source_path = text(8);
    m.likeness = integer(9);
    m.is_raw_linked = integer(10);
    m.rel_path = text(11);
    m.original_abs_path = text(12);
    m.archive_path = text(13);
    m.hash = text(14);
    m.original_name = text(15);
    m.subsec_ms = opt_integer(16);
    m.kept = integer(17);
    if (error) return fail(std::move(*error));
    return m;
}

}  // namespace catalog
