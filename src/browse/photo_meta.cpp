/*
 * Turns one row of the photos table into a JSON object, driven by a single column table that fixes
 * the SELECT list, the position of each result column and the order in which keys are set. The
 * command finds the library root, opens a catalog connection for this call and hands it to the
 * reader, which steps the query once and converts the row column by column. The first conversion
 * that fails ends the whole answer with its error, so no partly filled object is returned.
 */
#include "browse/photo_meta.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/strict_json.h"
#include "stats/stats.h"

namespace photo_meta {

namespace {

// Selects the conversion in value_of. Text, Integer, Number and Flag pass NULL through and refuse
// a wrong storage class; Rating and Keywords never fail and fall back to 0 and null.
enum class Kind { Text, Integer, Number, Flag, Rating, Keywords };

struct Column {
    const char* name;
    Kind kind;
};

// In the order of the answer's keys; every key is the column's name.
constexpr Column kColumns[] = {
    {"camera_make", Kind::Text},      {"camera_model", Kind::Text},   {"lens_model", Kind::Text},
    {"focal_len", Kind::Number},      {"focal_len_35", Kind::Integer}, {"f_number", Kind::Number},
    {"exposure_time", Kind::Number},  {"exposure_label", Kind::Text}, {"iso", Kind::Integer},
    {"flash_fired", Kind::Flag},      {"orientation", Kind::Integer}, {"gps_lat", Kind::Number},
    {"gps_lon", Kind::Number},        {"gps_alt", Kind::Number},      {"tz_offset_min", Kind::Integer},
    {"width", Kind::Integer},         {"height", Kind::Integer},      {"color_space", Kind::Text},
    {"bit_depth", Kind::Integer},     {"rating", Kind::Rating},       {"keywords", Kind::Keywords},
    {"label", Kind::Text},            {"title", Kind::Text},          {"description", Kind::Text},
};

// Only the constant column names are joined into the text; the photo id stays a bound parameter.
std::string query_text() {
    std::string sql = "SELECT ";
    bool first = true;
    for (const auto& c : kColumns) {
        if (!first) sql += ", ";
        sql += c.name;
        first = false;
    }
    return sql + " FROM photos WHERE id = ?1";
}

const char* storage_class(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "a blob";
        default: return "NULL";
    }
}

// The column number counts from 0, so text stored in iso reads "column 8 (iso) holds text where an
// integer is expected".
std::string mismatch(const catalog::Statement& st, int col, const char* wanted) {
    return fmt::format("column {} ({}) holds {} where {} is expected", col, kColumns[col].name,
                       storage_class(st.column_type(col)), wanted);
}

// A JSON array of strings with at least one entry; null for anything else. The stored text
// comes from imports and write-backs of other programs' metadata, so it is bounded in depth
// before it is parsed.
core::Json keywords_of(const std::string& text) {
    if (!strict_json::within_depth(text, 1)) return nullptr;
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line turns into null.
    core::Json parsed = core::Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) return nullptr;
    // One entry that is not a string drops the whole list: ["sea", 3] gives null, not ["sea"].
    for (const auto& item : parsed)
        if (!item.is_string()) return nullptr;
    return parsed;
}

Result<core::Json> value_of(const catalog::Statement& st, int col) {
    const int type = st.column_type(col);
    switch (kColumns[col].kind) {
        case Kind::Text:
            if (type == SQLITE_NULL) return core::Json(nullptr);
            if (type != SQLITE_TEXT) return fail(mismatch(st, col, "text"));
            return core::Json(st.column_text(col));
        case Kind::Integer:
        case Kind::Flag:
            if (type == SQLITE_NULL) return core::Json(nullptr);
            if (type != SQLITE_INTEGER) return fail(mismatch(st, col, "an integer"));
            if (kColumns[col].kind == Kind::Flag) return core::Json(st.column_int(col) != 0);
            return core::Json(st.column_int(col));
        case Kind::Number:
            if (type == SQLITE_NULL) return core::Json(nullptr);
            // SQLite can hold a whole number such as 50 as an integer, so both numeric classes are
            // accepted and read as a double.
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return fail(mismatch(st, col, "a number"));
            return core::or_null(std::optional<double>(st.column_double(col)));
        case Kind::Rating:
            // An unrated photo answers 0, never null; a rating stored as text or as a real number
            // also counts as 0.
            return core::Json(type == SQLITE_INTEGER ? st.column_int(col) : int64_t{0});
        case Kind::Keywords:
            if (type != SQLITE_TEXT) return core::Json(nullptr);
            return keywords_of(st.column_text(col));
    }
    return core::Json(nullptr);
}

}  // namespace

Result<core::Json> read_photo_meta(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(query_text());
    if (!st) return fail(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    // An unknown id is a successful answer of null, not an error.
    if (!*row) return core::Json(nullptr);
    core::Json out = core::Json::object();
    // The same index addresses the result column and kColumns, which holds only while query_text
    // lists the columns in table order.
    for (int col = 0; col < static_cast<int>(std::size(kColumns)); ++col) {
        auto v = value_of(*st, col);
        if (!v) return fail(v.error());
        out[kColumns[col].name] = std::move(*v);
    }
    return out;
}

Result<core::Json> photo_meta(command::CallContext& ctx, int64_t photo_id) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    return read_photo_meta(*conn, photo_id);
}

void register_commands(command::CommandTable& table) { table.bind<&photo_meta>("photo_meta"); }

}  // namespace photo_meta
