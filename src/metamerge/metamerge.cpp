#include "metamerge/metamerge.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "journal/snapshot.h"

namespace metamerge {

metadata::SqlValue read_value(const catalog::Statement& st, int col) {
    switch (st.column_type(col)) {
        case SQLITE_INTEGER: return st.column_int(col);
        case SQLITE_FLOAT: return st.column_double(col);
        case SQLITE_TEXT: return st.column_text(col);
        case SQLITE_BLOB: return st.column_blob(col);
        default: return std::monostate{};
    }
}

namespace {

using metadata::SqlValue;
using Blob = std::vector<std::byte>;

// The merge columns joined by ", ", as every statement here lists them.
std::string column_list() {
    std::string out;
    for (const auto name : kMergeColumns) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

void bind_value(catalog::Statement& st, int index, const SqlValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) st.bind_null(index);
            else if constexpr (std::is_same_v<T, Blob>) st.bind_blob(index, std::span<const std::byte>(v));
            else st.bind(index, v);
        },
        value);
}

// NULL, or text that is empty once Unicode white space is trimmed from both ends. A number
// or a blob is never blank: 0 is a value.
bool is_blank(const SqlValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return true;
    if (const auto* text = std::get_if<std::string>(&value)) return core::trim_white_space(*text).empty();
    return false;
}

// A kept value as the undo item remembers it: null for NULL, a blob or a real that is not
// finite; a number or a string otherwise.
core::Json before_value(const SqlValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d) ? core::Json(*d) : core::Json(nullptr);
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return nullptr;
}

// A whole decimal number with an optional leading '+', nothing else.
std::optional<int64_t> whole_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 9) return std::nullopt;
    int64_t out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        out = out * 10 + (c - '0');
    }
    return out;
}

// The year and month of a capture time "YYYY-MM-DD hh:mm:ss" when they lie in 1900..2200 and
// 1..12; the day and the time of day are not examined.
std::optional<std::pair<int64_t, int64_t>> year_and_month(std::string_view taken_at) {
    const std::string_view date = taken_at.substr(0, taken_at.find(' '));
    const auto dash = date.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view rest = date.substr(dash + 1);
    const auto year = whole_number(date.substr(0, dash));
    const auto month = whole_number(rest.substr(0, rest.find('-')));
    if (!year || !month || *year < 1900 || *year > 2200 || *month < 1 || *month > 12) return std::nullopt;
    return std::pair{*year, *month};
}

// The new `meta_json` of the kept photo, or none. A donor text that is not a JSON object
// with at least one member gives none; a blank kept text takes the donor's text as it is; a
// kept JSON object gains the donor's members it lacks (its own values stay) and is written
// compact with its keys in byte order; any other kept text is left alone. Nothing longer
// than the limit is ever written.
std::optional<std::string> merged_meta_json(const SqlValue& kept, const std::optional<std::string>& donor) {
    if (!donor) return std::nullopt;
    const auto given = nlohmann::json::parse(*donor, nullptr, /*allow_exceptions=*/false);
    if (!given.is_object() || given.empty()) return std::nullopt;
    std::optional<std::string> candidate;
    if (is_blank(kept)) {
        candidate = *donor;
    } else if (const auto* text = std::get_if<std::string>(&kept)) {
        auto object = nlohmann::json::parse(core::trim_white_space(*text), nullptr, /*allow_exceptions=*/false);
        if (!object.is_object()) return std::nullopt;
        bool added = false;
        for (const auto& [key, value] : given.items()) {
            if (object.contains(key)) continue;
            object[key] = value;
            added = true;
        }
        if (!added) return std::nullopt;
        try {
            candidate = object.dump();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }
    if (!candidate || candidate->size() > kMaxMetaJsonBytes) return std::nullopt;
    return candidate;
}

// Only a file's own EXIF capture time is trusted, and only a file read now carries one: a
// library photo, a held review item or a Lightroom catalog never passes its date on.
bool date_may_pass(const MergeDonor& donor) {
    return donor.taken_at_is_capture && (donor.from_kind == "duplicate" || donor.from_kind == "import");
}

struct Filled {
    std::string field;
    SqlValue value;
};

}  // namespace

std::optional<std::string> provenance_text(const SqlValue& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d)) return std::nullopt;
        // Fixed notation without a precision is the shortest text that reads back as the
        // same number.
        char buf[400];
        const auto r = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
        if (r.ec != std::errc()) return std::nullopt;
        return std::string(buf, r.ptr);
    }
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

Result<std::vector<std::string>> merge_fields(catalog::Connection& conn, int64_t kept_photo_id, const MergeDonor& donor,
                                              std::optional<int64_t> journal_entry) {
    if (donor.from_kind == "photo" && donor.from_id == kept_photo_id) return std::vector<std::string>{};
    if (donor.values.size() != kMergeColumns.size())
        return fail(fmt::format("metadata merge failed: the copy being merged carries {} values instead of {}",
                                donor.values.size(), kMergeColumns.size()));

    auto read = conn.prepare(
        fmt::format("SELECT {}, meta_json, COALESCE(taken_at,''), COALESCE(rating,0) FROM photos WHERE id=?1",
                    column_list()));
    if (!read) return fail(std::move(read.error()));
    read->bind(1, kept_photo_id);
    auto row = read->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::vector<std::string>{};
    constexpr int n = static_cast<int>(kMergeColumns.size());
    std::vector<SqlValue> kept;
    for (int i = 0; i < n; ++i) kept.push_back(read_value(*read, i));
    const SqlValue kept_meta_json = read_value(*read, n);
    const std::string kept_taken_at = read->column_text(n + 1);
    const int64_t kept_rating = read->column_int(n + 2);
    read->reset();

    std::vector<Filled> filled;
    nlohmann::json before = nlohmann::json::object();  // keys in byte order, as the undo item keeps them

    for (std::size_t i = 0; i < kMergeColumns.size(); ++i) {
        if (!is_blank(kept[i]) || is_blank(donor.values[i])) continue;
        const std::string name(kMergeColumns[i]);
        filled.push_back({name, donor.values[i]});
        before[name] = before_value(kept[i]);
    }

    if (auto json = merged_meta_json(kept_meta_json, donor.meta_json)) {
        filled.push_back({"meta_json", *json});
        before["meta_json"] = before_value(kept_meta_json);
    }

    if (core::trim_white_space(kept_taken_at).empty() && date_may_pass(donor) &&
        !core::trim_white_space(donor.taken_at).empty()) {
        if (const auto ym = year_and_month(donor.taken_at)) {
            auto now = conn.prepare("SELECT year, month FROM photos WHERE id=?1");
            if (!now) return fail(std::move(now.error()));
            now->bind(1, kept_photo_id);
            auto r = now->step();
            if (!r) return fail(std::move(r.error()));
            SqlValue old_year, old_month;
            if (*r) {
                old_year = read_value(*now, 0);
                old_month = read_value(*now, 1);
            }
            before["taken_at"] = kept_taken_at;
            before["year"] = before_value(old_year);
            before["month"] = before_value(old_month);
            filled.push_back({"taken_at", donor.taken_at});
            filled.push_back({"year", ym->first});
            filled.push_back({"month", ym->second});
        }
    }

    if (kept_rating == 0 && donor.rating > 0) {
        filled.push_back({"rating", donor.rating});
        before["rating"] = 0;
    }

    if (filled.empty()) return std::vector<std::string>{};

    if (journal_entry && !before.empty()) {
        journal::RowSnapshot::MetaMerge item;
        item.photo_id = kept_photo_id;
        item.before = core::Json::object();
        for (const auto& [key, value] : before.items()) item.before[key] = value;
        // The merge goes on without its undo item when it cannot be written.
        (void)journal::RowSnapshot::serialize(conn, *journal_entry, journal::RowSnapshot{std::move(item)});
    }

    std::string assignments;
    for (std::size_t i = 0; i < filled.size(); ++i) {
        if (i) assignments += ", ";
        assignments += fmt::format("{}=?{}", filled[i].field, i + 1);
    }
    auto update = conn.prepare(fmt::format("UPDATE photos SET {} WHERE id=?{}", assignments, filled.size() + 1));
    if (!update) return fail(fmt::format("metadata merge failed: {}", update.error()));
    for (std::size_t i = 0; i < filled.size(); ++i) bind_value(*update, static_cast<int>(i + 1), filled[i].value);
    update->bind(static_cast<int>(filled.size() + 1), kept_photo_id);
    if (auto ran = update->run(); !ran) return fail(fmt::format("metadata merge failed: {}", ran.error()));

    auto record = conn.prepare(
        "INSERT INTO meta_provenance(photo_id, field, value_text, from_kind, from_id, from_name, from_path) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7)");
    std::vector<std::string> names;
    for (const auto& f : filled) {
        names.push_back(f.field);
        if (!record) continue;  // a missing provenance row never undoes the merge
        record->reset();
        record->bind(1, kept_photo_id)
            .bind(2, f.field)
            .bind(3, provenance_text(f.value))
            .bind(4, donor.from_kind)
            .bind(5, donor.from_id)
            .bind(6, donor.from_name)
            .bind(7, donor.from_path);
        (void)record->run();
    }
    return names;
}

std::optional<MergeDonor> read_target_fields(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(fmt::format("SELECT {}, meta_json, COALESCE(taken_at,''), COALESCE(rating,0), original_name, "
                                       "COALESCE(source_path,'') FROM photos WHERE id=?1",
                                       column_list()));
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    constexpr int n = static_cast<int>(kMergeColumns.size());
    MergeDonor d;
    d.from_id = photo_id;
    d.from_kind = "photo";
    for (int i = 0; i < n; ++i) d.values.push_back(read_value(*st, i));
    if (st->column_type(n) == SQLITE_TEXT) d.meta_json = st->column_text(n);
    d.taken_at = st->column_text(n + 1);
    d.rating = st->column_int(n + 2);
    d.from_name = st->column_text(n + 3);
    d.from_path = st->column_text(n + 4);
    d.taken_at_is_capture = false;
    return d;
}

void merge_into_kept(catalog::Connection& conn, int64_t photo_a, int64_t photo_b, std::optional<int64_t> journal_entry,
                     uint64_t& fields_merged) {
    if (auto b = read_target_fields(conn, photo_b))
        if (auto filled = merge_fields(conn, photo_a, *b, journal_entry)) fields_merged += filled->size();
    if (auto a = read_target_fields(conn, photo_a))
        if (auto filled = merge_fields(conn, photo_b, *a, journal_entry)) fields_merged += filled->size();
}

}  // namespace metamerge
