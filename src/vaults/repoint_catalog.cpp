#include "vaults/repoint_catalog.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "library/set_aside_undo.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

std::string upper_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The folder as the prefix of the paths below it: text, trailing "/" removed, one "/" added.
std::string prefix_of(const fs::path& folder) { return core::fold_path_text(core::utf8_lossy(folder.string())) + "/"; }

// Undo records keep the paths they were made with: putting a file back must use the place
// it was taken from, whatever happened to the vault since.
bool never_rewritten(std::string_view table, std::string_view column) {
    return equal_ignoring_ascii_case(table, "undo_items") &&
           (equal_ignoring_ascii_case(column, "row_json") || equal_ignoring_ascii_case(column, "file_real_path"));
}

// The Trash folder `trash` as it lies on the drive once mounted at `to`, when it is one of that
// drive's own at its mount point `from`: the per-user folder ".Trash-<uid>" or "<uid>" inside
// the shared ".Trash". Anything deeper lies in a folder below the mount point, possibly another
// drive mounted there, whose Trash did not move.
std::optional<std::string> trash_on_moved_drive(std::string_view trash, const DriveMove& drive) {
    // A mount point folds to "" for the root file system, so each prefix ends in one "/".
    const std::string from_prefix = core::fold_path_text(drive.from) + "/";
    const std::string to_prefix = core::fold_path_text(drive.to) + "/";
    if (!trash.starts_with(from_prefix)) return std::nullopt;
    std::string_view rest = trash.substr(from_prefix.size());
    while (rest.ends_with('/')) rest.remove_suffix(1);
    const auto digits_only = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool personal = rest.starts_with(".Trash-") && digits_only(rest.substr(7));
    const bool shared = rest.starts_with(".Trash/") && digits_only(rest.substr(7));
    if (!personal && !shared) return std::nullopt;
    return to_prefix + std::string(rest);
}

// Re-points the recorded Trash folders of the unpacking's rows that lay on the moved drive;
// answers how many rows changed. Run inside the caller's transaction.
Result<int64_t> repoint_unpacking_trash(catalog::Connection& conn, const DriveMove& drive) {
    std::vector<std::pair<std::string, std::string>> changes;
    {
        auto st = conn.prepare("SELECT path, dng_trash FROM undng_scan WHERE dng_trash <> ''");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            if (auto moved = trash_on_moved_drive(st->column_text(1), drive))
                changes.emplace_back(st->column_text(0), std::move(*moved));
        }
    }
    for (const auto& [path, trash] : changes) {
        auto st = conn.prepare("UPDATE undng_scan SET dng_trash=?2 WHERE path=?1");
        Status ran = st ? st->bind(1, path).bind(2, trash).run() : Status(fail(st.error()));
        if (!ran) return fail(ran.error());
    }
    return static_cast<int64_t>(changes.size());
}

bool is_text_column(const std::string& declared) {
    const std::string t = upper_ascii(declared);
    return t.empty() || t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
           t.find("TEXT") != std::string::npos;
}

}  // namespace

Result<int64_t> repoint_catalog_paths(const fs::path& new_folder, const fs::path& old_folder,
                                      const std::optional<DriveMove>& drive) {
    const fs::path file = catalog::catalog_path(new_folder);
    std::error_code ec;
    if (!fs::exists(file, ec)) return int64_t{0};

    const std::string old_prefix = prefix_of(old_folder);
    const std::string new_prefix = prefix_of(new_folder);
    // "/" alone would match every absolute path the catalog holds.
    if (old_prefix == "/" || new_prefix == "/" || old_prefix.front() != '/')
        return fail(fmt::format("The moved catalog could not be re-pointed from \"{}\": that is not a vault folder.",
                                core::utf8_lossy(old_folder.string())));

    auto conn = catalog::open_catalog(new_folder);
    if (!conn) return fail(fmt::format("The moved catalog could not be opened ({}).", conn.error()));

    struct Table {
        std::string name;
        bool is_virtual = false;
    };
    std::vector<Table> tables;
    {
        auto st = conn->prepare("SELECT name, COALESCE(sql,'') FROM sqlite_master WHERE type='table'");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            if (st->is_null(0)) continue;
            std::string name = st->column_text(0);
            if (name.starts_with("sqlite_")) continue;
            const bool is_virtual = upper_ascii(st->column_text(1)).find("CREATE VIRTUAL TABLE") != std::string::npos;
            tables.push_back({std::move(name), is_virtual});
        }
    }
    std::vector<std::string> virtuals;
    for (const auto& t : tables)
        if (t.is_virtual) virtuals.push_back(t.name);
    std::vector<std::string> ordinary;
    for (const auto& t : tables) {
        if (t.is_virtual) continue;
        // The storage tables of a full-text index belong to the index, not to us.
        const bool shadow = std::any_of(virtuals.begin(), virtuals.end(),
                                        [&](const std::string& v) { return t.name.starts_with(v + "_"); });
        if (!shadow) ordinary.push_back(t.name);
    }
    std::sort(ordinary.begin(), ordinary.end());

    // Every path of the catalog follows in one transaction: one statement per column, each
    // committed on its own, left a catalog a kill or a failure cut halfway naming the new
    // place in some tables and the old one in the others, while the re-point said nothing
    // had changed.
    auto tx = catalog::Transaction::begin(*conn);
    if (!tx) return fail(fmt::format("The moved catalog could not be re-pointed ({}).", tx.error()));
    // Values are compared and cut as bytes: a character count could disagree with SQLite's
    // on a value that is not valid UTF-8, and would then cut it in the wrong place.
    const int64_t prefix_bytes = static_cast<int64_t>(old_prefix.size());
    int64_t total = 0;
    bool has_unpacking_trash = false;
    for (const auto& table : ordinary) {
        std::vector<std::string> columns;
        {
            auto st = conn->prepare("PRAGMA table_info(" + catalog::quote_identifier(table) + ")");
            if (!st) return fail(st.error());
            for (;;) {
                auto row = st->step();
                if (!row) return fail(row.error());
                if (!*row) break;
                if (st->is_null(1)) continue;
                std::string column = st->column_text(1);
                const std::string declared = st->is_null(2) ? std::string() : st->column_text(2);
                if (table == "undng_scan" && column == "dng_trash") has_unpacking_trash = true;
                if (!is_text_column(declared) || never_rewritten(table, column)) continue;
                columns.push_back(std::move(column));
            }
        }
        for (const auto& column : columns) {
            const std::string c = catalog::quote_identifier(column);
            const std::string sql = fmt::format(
                "UPDATE {0} SET {1} = ?1 || CAST(substr(CAST({1} AS BLOB), ?2) AS TEXT) "
                "WHERE {1} IS NOT NULL AND typeof({1}) = 'text' AND substr(CAST({1} AS BLOB), 1, ?3) = CAST(?4 AS BLOB)",
                catalog::quote_identifier(table), c);
            auto st = conn->prepare(sql);
            Status ran = st ? st->bind(1, new_prefix).bind(2, prefix_bytes + 1).bind(3, prefix_bytes)
                                  .bind(4, old_prefix).run()
                            : Status(fail(st.error()));
            if (!ran)
                return fail(fmt::format("The moved catalog's \"{}\".\"{}\" could not be re-pointed ({}).", table, column,
                                        ran.error()));
            total += conn->changes();
        }
    }
    if (drive && has_unpacking_trash) {
        auto n = repoint_unpacking_trash(*conn, *drive);
        if (!n)
            return fail(fmt::format("The moved catalog's record of the DNGs sent to the Trash could not be re-pointed "
                                    "({}).",
                                    n.error()));
        total += *n;
    }
    if (auto ok = tx->commit(); !ok)
        return fail(fmt::format("The moved catalog could not be re-pointed ({}).", ok.error()));
    return total;
}

void supersede_moved_undo(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(catalog::catalog_path(folder), ec)) return;
    auto conn = catalog::open_catalog(folder);
    if (!conn) return;
    set_aside_undo::set_aside_all(*conn);
}

}  // namespace vaults
