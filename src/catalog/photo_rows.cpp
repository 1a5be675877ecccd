#include "catalog/photo_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace catalog {

namespace {

// The order matters only for the derived copies, which come first (see the header).
constexpr PhotoRowTable kOwnTables[] = {
    {"artifacts", "photo_id", ""},
    // A membership comes back only into an album that is still there.
    {"album_photos", "photo_id", "EXISTS (SELECT 1 FROM albums a WHERE a.id = r.album_id)"},
    // Into a group that is still there, and only once: a resolution put back may have
    // attached the photo again already.
    {"dup_members", "photo_id",
     "EXISTS (SELECT 1 FROM dup_groups g WHERE g.id = r.group_id) AND NOT EXISTS (SELECT 1 FROM dup_members m WHERE "
     "m.group_id = r.group_id AND m.photo_id = r.photo_id)"},
    {"photo_text", "photo_id", ""},
    {"photo_orientation", "photo_id", ""},
    {"photo_rotation", "photo_id", ""},
    {"photo_metadata", "photo_id", ""},
    {"photo_embedding", "photo_id", ""},
    // The record of an enhanced copy names its file: it comes back with the copy's own row.
    {"photo_enhancement", "photo_id",
     "EXISTS (SELECT 1 FROM artifacts a WHERE a.photo_id = r.photo_id AND a.tier = 'enhanced' AND a.rel_path = "
     "r.rel_path)"},
    {"photo_passes", "photo_id", ""},
    {"photo_tag", "photo_id", ""},
    {"photo_tag_scan", "photo_id", ""},
    {"video_meta", "photo_id", ""},
    {"working_copy_decisions", "photo_id", ""},
    {"photo_lightroom", "photo_id", ""},
    {"steward_marks", "photo_id", ""},
    {"photo_content_unproven", "photo_id", ""},
};

constexpr std::string_view kMatchedDuplicates = "matched_duplicates";
constexpr std::string_view kFolder = "folder";
constexpr std::string_view kFolderQueue = "folder_queue";

std::string hex_of(const std::vector<std::byte>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::byte b : bytes) {
        const auto v = static_cast<unsigned>(b);
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

std::optional<std::vector<std::byte>> bytes_of_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::byte> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::byte>(hi * 16 + lo));
    }
    return out;
}

// The table's columns now, in their order; empty when the table is not there.
Result<std::vector<std::string>> columns_of(Connection& conn, std::string_view table) {
    auto st = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!st) return fail(st.error());
    st->bind(1, table);
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

// The own tables this catalog has (all of them, but for a catalog still on its way up).
Result<std::vector<std::string_view>> present_tables(Connection& conn) {
    std::string names;
    for (const auto& t : kOwnTables) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", t.table);
    auto st = conn.prepare_cached(fmt::format("SELECT name FROM sqlite_master WHERE type='table' AND name IN ({})", names));
    if (!st) return fail(st.error());
    std::vector<std::string> found;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        found.push_back(st->column_text(0));
    }
    std::vector<std::string_view> out;
    for (const auto& t : kOwnTables)
        if (std::find(found.begin(), found.end(), t.table) != found.end()) out.push_back(t.table);
    return out;
}

// Every row of `table` whose `key` column is `id`, each with every column but `key`.
Result<core::Json> rows_of(Connection& conn, std::string_view table, std::string_view key, int64_t id) {
    auto st =
        conn.prepare_cached(fmt::format("SELECT * FROM {} WHERE {}=?1", quote_identifier(table), quote_identifier(key)));
    if (!st) return fail(st.error());
    st->bind(1, id);
    core::Json rows = core::Json::array();
    std::vector<std::string> names;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (names.empty())
            for (int i = 0; i < st->column_count(); ++i) names.push_back(st->column_name(i));
        core::Json r = core::Json::object();
        for (int i = 0; i < static_cast<int>(names.size()); ++i)
            if (names[static_cast<std::size_t>(i)] != key) r[names[static_cast<std::size_t>(i)]] = column_json(*st, i);
        rows.push_back(std::move(r));
    }
    return rows;
}

Status run_with_id(Connection& conn, const std::string& sql, int64_t id) {
    auto st = conn.prepare_cached(sql);
    if (!st) return fail(st.error());
    st->bind(1, id);
    return st->run();
}

}  // namespace

std::span<const PhotoRowTable> photo_own_tables() { return std::span<const PhotoRowTable>(kOwnTables); }

core::Json column_json(const Statement& st, int col) {
    switch (st.column_type(col)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return st.column_int(col);
        case SQLITE_FLOAT: return st.column_double(col);
        case SQLITE_TEXT: return st.column_text(col);
        default: return core::Json{{"hex", hex_of(st.column_blob(col))}};
    }
}

void bind_json_value(Statement& st, int index, const core::Json& v) {
    if (v.is_null()) st.bind_null(index);
    else if (v.is_boolean()) st.bind(index, static_cast<int64_t>(v.get<bool>() ? 1 : 0));
    else if (v.is_number_integer()) st.bind(index, v.get<int64_t>());
    else if (v.is_number()) st.bind(index, v.get<double>());
    else if (v.is_string()) st.bind(index, v.get_ref<const std::string&>());
    else if (v.is_object() && v.contains("hex") && v["hex"].is_string()) {
        if (auto bytes = bytes_of_hex(v["hex"].get_ref<const std::string&>()))
            st.bind_blob(index, std::span<const std::byte>(*bytes));
        else
            st.bind_null(index);
    } else {
        st.bind(index, v.dump());
    }
}

Result<std::optional<core::Json>> read_photo_rows(Connection& conn, int64_t photo_id, FolderQueue queue) {
    auto photo = rows_of(conn, "photos", "id", photo_id);
    if (!photo) return fail(photo.error());
    if (photo->empty()) return std::optional<core::Json>();
    core::Json out = core::Json::object();
    out["photos"] = std::move((*photo)[0]);
    auto present = present_tables(conn);
    if (!present) return fail(present.error());
    for (const auto& t : photo_own_tables()) {
        if (std::find(present->begin(), present->end(), t.table) == present->end()) continue;
        auto rows = rows_of(conn, t.table, t.photo_column, photo_id);
        if (!rows) return fail(rows.error());
        if (!rows->empty()) out[std::string(t.table)] = std::move(*rows);
    }
    auto st = conn.prepare_cached("SELECT id FROM duplicates WHERE matched_photo_id=?1 ORDER BY id");
    if (!st) return fail(st.error());
    st->bind(1, photo_id);
    core::Json matched = core::Json::array();
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        matched.push_back(st->column_int(0));
    }
    if (!matched.empty()) out[std::string(kMatchedDuplicates)] = std::move(matched);
    // The entry of the folder it was imported from: the removal that empties that folder takes
    // the entry away too, and the photo that comes back is listed under it again.
    if (const auto& folder = out["photos"].value("folder_id", core::Json()); folder.is_number_integer()) {
        auto entry = rows_of(conn, "folders", "id", folder.get<int64_t>());
        if (!entry) return fail(entry.error());
        if (!entry->empty()) out[std::string(kFolder)] = std::move((*entry)[0]);
        // And the folder's lines in the import queue, when the removal takes them (the folder's
        // own deletion): the folder comes back to the Import page as the user left it. Another
        // removal leaves them to the user, so its undo never brings back a line removed since.
        if (queue != FolderQueue::Taken) return std::optional<core::Json>(std::move(out));
        auto queued = rows_of(conn, "import_queue", "folder_id", folder.get<int64_t>());
        if (!queued) return fail(queued.error());
        if (!queued->empty()) out[std::string(kFolderQueue)] = std::move(*queued);
    }
    return std::optional<core::Json>(std::move(out));
}

namespace {

// The folder's import-queue lines as `rows` recorded them, put back under `folder_id` when no
// line names that folder now (a removal that emptied it took them; a line the folder has since
// is the one the user sees, and stays alone). Each under its own id while that is free, so what
// names a line by its id (a Lightroom notice) finds it again.
Status put_back_folder_queue(Connection& conn, int64_t folder_id, const core::Json* rows) {
    if (!rows || !rows->is_object()) return {};
    const auto found = rows->find(std::string(kFolderQueue));
    if (found == rows->end() || !found->is_array() || found->empty()) return {};
    {
        auto st = conn.prepare_cached("SELECT 1 FROM import_queue WHERE folder_id=?1 LIMIT 1");
        if (!st) return fail(st.error());
        st->bind(1, folder_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) return {};
    }
    for (const auto& line : *found) {
        if (!line.is_object()) continue;
        core::Json record = line;
        if (const auto& id = record.value("id", core::Json()); id.is_number_integer()) {
            auto st = conn.prepare_cached("SELECT 1 FROM import_queue WHERE id=?1");
            if (!st) return fail(st.error());
            st->bind(1, id.get<int64_t>());
            auto row = st->step();
            if (!row) return fail(row.error());
            if (*row) record.erase("id");  // another line holds that number by now
        }
        auto put = insert_recorded_row(conn, "import_queue", record, core::Json{{"folder_id", folder_id}});
        if (!put) return fail(std::move(put.error()));
    }
    return {};
}

// The folder entry itself (see put_back_photo_folder).
Result<std::optional<int64_t>> put_back_folder_entry(Connection& conn, std::optional<int64_t> folder_id,
                                                     const core::Json* rows);

}  // namespace

Result<std::optional<int64_t>> put_back_photo_folder(Connection& conn, std::optional<int64_t> folder_id,
                                                     const core::Json* rows) {
    auto entry = put_back_folder_entry(conn, folder_id, rows);
    if (!entry) return entry;
    if (*entry)
        if (auto queued = put_back_folder_queue(conn, **entry, rows); !queued) return fail(std::move(queued.error()));
    return entry;
}

namespace {

Result<std::optional<int64_t>> put_back_folder_entry(Connection& conn, std::optional<int64_t> folder_id,
                                                     const core::Json* rows) {
    if (!folder_id) return std::optional<int64_t>();
    const core::Json* recorded = nullptr;
    if (rows && rows->is_object())
        if (const auto found = rows->find(std::string(kFolder)); found != rows->end() && found->is_object() &&
                                                                 found->value("norm_path", core::Json()).is_string())
            recorded = &*found;
    std::optional<std::string> standing;  // the norm_path of the entry under that id now
    {
        auto st = conn.prepare_cached("SELECT norm_path FROM folders WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, *folder_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) standing = st->column_text(0);
    }
    // A journal from before the entry was kept can only keep a tie that still stands.
    if (!recorded) return standing ? folder_id : std::optional<int64_t>();
    const std::string norm = (*recorded)["norm_path"].get<std::string>();
    if (standing && *standing == norm) return folder_id;
    // The folder imported again since has an entry of its own: the photo is listed under it.
    // Its id may have gone to another folder meanwhile, which the photo is not from.
    {
        auto st = conn.prepare_cached("SELECT id FROM folders WHERE norm_path=?1");
        if (!st) return fail(st.error());
        st->bind(1, norm);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) return std::optional<int64_t>(st->column_int(0));
    }
    const core::Json extra = standing ? core::Json::object() : core::Json{{"id", *folder_id}};
    auto put = insert_recorded_row(conn, "folders", *recorded, extra);
    if (!put) return fail(std::move(put.error()));
    if (!*put) return fail(fmt::format("the entry of the folder {} could not be made again", norm));
    return std::optional<int64_t>(conn.last_insert_rowid());
}

}  // namespace

Status remove_photo_rows(Connection& conn, int64_t photo_id) {
    if (auto ok = run_with_id(conn, "UPDATE duplicates SET matched_photo_id=NULL WHERE matched_photo_id=?1", photo_id);
        !ok)
        return ok;
    auto present = present_tables(conn);
    if (!present) return fail(present.error());
    for (const auto& t : photo_own_tables()) {
        // A table an older catalog does not have yet holds nothing of the photo.
        if (std::find(present->begin(), present->end(), t.table) == present->end()) continue;
        if (auto ok = run_with_id(conn,
                                  fmt::format("DELETE FROM {} WHERE {}=?1", quote_identifier(t.table),
                                              quote_identifier(t.photo_column)),
                                  photo_id);
            !ok)
            return ok;
    }
    return run_with_id(conn, "DELETE FROM photos WHERE id=?1", photo_id);
}

Result<bool> insert_recorded_row(Connection& conn, std::string_view table, const core::Json& row,
                                 const core::Json& extra, std::string_view only_when) {
    if (!row.is_object()) return fail(fmt::format("a recorded row of {} is not a record", table));
    auto columns = columns_of(conn, table);
    if (!columns) return fail(columns.error());
    std::vector<std::pair<std::string, const core::Json*>> values;
    for (const auto& source : {&row, &extra})
        for (auto it = source->begin(); it != source->end(); ++it)
            if (std::find(columns->begin(), columns->end(), it.key()) != columns->end() &&
                std::none_of(values.begin(), values.end(), [&](const auto& v) { return v.first == it.key(); }))
                values.emplace_back(it.key(), &it.value());
    if (values.empty()) return false;
    std::string names, aliases;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string name = quote_identifier(values[i].first);
        names += (i ? ", " : "") + name;
        aliases += fmt::format("{}?{} AS {}", i ? ", " : "", i + 1, name);
    }
    // The names come from the table itself; the values are bound.
    std::string sql = fmt::format("INSERT OR IGNORE INTO {}({}) SELECT * FROM (SELECT {}) AS r", quote_identifier(table),
                                  names, aliases);
    if (!only_when.empty()) sql += fmt::format(" WHERE {}", only_when);
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    for (std::size_t i = 0; i < values.size(); ++i) bind_json_value(*st, static_cast<int>(i + 1), *values[i].second);
    if (auto ran = st->run(); !ran) return fail(ran.error());
    return conn.changes() > 0;
}

Status put_back_photo_rows(Connection& conn, int64_t photo_id, const core::Json& rows,
                           std::span<const std::string_view> skip) {
    if (!rows.is_object()) return {};
    for (const auto& t : photo_own_tables()) {
        if (std::find(skip.begin(), skip.end(), t.table) != skip.end()) continue;
        const auto found = rows.find(std::string(t.table));
        if (found == rows.end() || !found->is_array()) continue;
        const core::Json extra{{std::string(t.photo_column), photo_id}};
        for (const auto& row : *found)
            if (auto put = insert_recorded_row(conn, t.table, row, extra, t.only_when); !put)
                return fail(fmt::format("{}: {}", t.table, put.error()));
    }
    if (const auto matched = rows.find(std::string(kMatchedDuplicates)); matched != rows.end() && matched->is_array())
        for (const auto& id : *matched) {
            if (!id.is_number_integer()) continue;
            auto st = conn.prepare("UPDATE duplicates SET matched_photo_id=?1 WHERE id=?2 AND matched_photo_id IS NULL");
            if (!st) return fail(st.error());
            st->bind(1, photo_id).bind(2, id.get<int64_t>());
            if (auto ran = st->run(); !ran) return fail(ran.error());
        }
    return {};
}

}  // namespace catalog
