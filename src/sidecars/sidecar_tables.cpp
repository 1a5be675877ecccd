/*
 * Creates and opens the two SQLite tables of the sidecar journal, and holds the checked readers
 * that the undo and the sidecar view build on. Opening goes from the settings' library folder to
 * its catalog and then to the tables, and the first step that fails supplies the error. The
 * readers answer with an empty optional instead of an error text, so a caller can pass over one
 * bad row, file or path and go on with the next. No state is kept here between calls.
 */
#include "sidecars/sidecar_tables.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sqlite3.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "metadata/xmp.h"
#include "metadata/xmp_summary.h"
#include "platform/digest.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace sidecars {

namespace {

// `sidecar_embed` is keyed by photo, so a photo holds one row, and with it one run, at a time. IF
// NOT EXISTS leaves a table that is already there untouched: a column added to this text does not
// reach a catalog that has the table.
constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS sidecar_scan(\n"
    "  sidecar_path TEXT PRIMARY KEY,\n"
    "  photo_id INTEGER NOT NULL DEFAULT 0,\n"
    "  beside TEXT NOT NULL DEFAULT '',\n"
    "  place TEXT NOT NULL DEFAULT '',\n"
    "  size INTEGER NOT NULL DEFAULT 0,\n"
    "  mtime INTEGER NOT NULL DEFAULT 0,\n"
    "  has_rating INTEGER NOT NULL DEFAULT 0,\n"
    "  has_label INTEGER NOT NULL DEFAULT 0,\n"
    "  has_title INTEGER NOT NULL DEFAULT 0,\n"
    "  has_caption INTEGER NOT NULL DEFAULT 0,\n"
    "  has_creator INTEGER NOT NULL DEFAULT 0,\n"
    "  has_rights INTEGER NOT NULL DEFAULT 0,\n"
    "  has_date INTEGER NOT NULL DEFAULT 0,\n"
    "  has_gps INTEGER NOT NULL DEFAULT 0,\n"
    "  has_develop INTEGER NOT NULL DEFAULT 0,\n"
    "  has_crop INTEGER NOT NULL DEFAULT 0,\n"
    "  keyword_count INTEGER NOT NULL DEFAULT 0,\n"
    "  history_count INTEGER NOT NULL DEFAULT 0,\n"
    "  target_rel TEXT NOT NULL DEFAULT '',\n"
    "  target_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  fp TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'empty',\n"
    "  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sidecar_state ON sidecar_scan(state);\n"
    "CREATE INDEX IF NOT EXISTS idx_sidecar_photo ON sidecar_scan(photo_id);\n"
    "CREATE TABLE IF NOT EXISTS sidecar_embed(\n"
    "  photo_id INTEGER PRIMARY KEY,\n"
    "  run_id INTEGER NOT NULL DEFAULT 0,\n"
    "  rel_path TEXT NOT NULL DEFAULT '',\n"
    "  backup_path TEXT NOT NULL DEFAULT '',\n"
    "  before_hash TEXT NOT NULL DEFAULT '',\n"
    "  before_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  after_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "  after_hash TEXT NOT NULL DEFAULT '',\n"
    "  fp TEXT NOT NULL DEFAULT '',\n"
    "  state TEXT NOT NULL DEFAULT 'embedded',\n"
    "  at TEXT NOT NULL DEFAULT (datetime('now','localtime'))\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_sidecar_embed_run ON sidecar_embed(run_id);";

// No value gives an empty string, which stays distinct from a real zero, "0.000000". Rounding
// makes 48.85837009 and 48.85837011 the same text, "48.858370".
std::string six_decimals(const std::optional<double>& v) {
    if (!v) return {};
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%.6f", *v);
    return buf.data();
}

}  // namespace

Status create_sidecar_tables(catalog::Connection& conn) { return conn.exec(kTables); }

Result<SidecarLibrary> open_sidecar_library(const command::State& state) {
    const auto settings = state.settings_copy();
    if (!settings.library_root) return fail(kChooseLibrary);
    const fs::path root(*settings.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    if (auto made = create_sidecar_tables(*conn); !made) return fail(made.error());
    return SidecarLibrary{std::move(*conn), root};
}

int64_t last_embedded_run(catalog::Connection& conn) {
    // MAX over no rows is NULL, which COALESCE turns into 0. Rows undone or kept do not count:
    // with runs 3 and 5 held, the answer is 5, and it becomes 3 once no row of run 5 is
    // `embedded`.
    auto v = conn.query_int("SELECT COALESCE(MAX(run_id),0) FROM sidecar_embed WHERE state='embedded'");
    if (!v || !*v) return 0;
    return **v;
}

std::optional<UndoRow> read_undo_row(const catalog::Statement& st) {
    if (st.column_count() < 5) return std::nullopt;
    // SQLite converts on reading, so text in an integer column would come back as a number, "abc"
    // as 0. The stored types are therefore checked before a value is taken.
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(4) != SQLITE_INTEGER) return std::nullopt;
    for (int col : {1, 2, 3})
        if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
    UndoRow row{st.column_int(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_int(4), {}};
    if (st.column_count() > 5) {
        if (st.column_type(5) != SQLITE_TEXT) return std::nullopt;
        row.after_hash = st.column_text(5);
    }
    return row;
}

std::string sidecar_fingerprint(std::string_view text) {
    const xmp::ParsedXmp read = xmp::parse_packet(text);
    const xmp::XmpSummary summary = xmp::summarize_packet(text);
    platform::Blake3 hasher;
    // The NUL after each value keeps neighbours apart: "ab" then "c" digests differently from "a"
    // then "bc". An absent value and an empty one digest alike.
    auto feed = [&hasher](const std::string& value) {
        hasher.update(std::string_view(value));
        // The length is given because a view made from "\0" alone would be empty and feed nothing.
        hasher.update(std::string_view("\0", 1));
    };
    // The order of these calls is part of the digest; moving, adding or dropping one changes the
    // fingerprint of the same sidecar.
    feed(read.rating ? std::to_string(*read.rating) : std::string());
    feed(read.label.value_or(""));
    feed(read.keywords.value_or(""));
    feed(read.title.value_or(""));
    feed(read.description.value_or(""));
    feed(read.creator.value_or(""));
    feed(read.rights.value_or(""));
    feed(read.date_created ? read.date_created->text : std::string());
    feed(six_decimals(summary.gps_lat));
    feed(six_decimals(summary.gps_lon));
    return hasher.hex();
}

std::optional<std::string> read_sidecar_text(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The bound comes before the allocation: 2097152 bytes pass, 2097153 do not.
    if (ec || size < 1 || size > kMaxSidecarBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (in.gcount() != static_cast<std::streamsize>(size)) return std::nullopt;
    // A file that grew since its size was read is read only up to that size; one byte more
    // would mean it is no longer the file that was graded.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    if (!core::utf8_valid(text)) return std::nullopt;
    return text;
}

std::optional<fs::path> library_file(const fs::path& root, std::string_view rel_path) {
    const fs::path rel(rel_path);
    // Joining an absolute path drops the root: "/lib" / "/tmp/a" is "/tmp/a".
    if (rel.empty() || rel.is_absolute()) return std::nullopt;
    // Whole components are compared, so "a..b.jpg" passes, while "x/../y" is refused although it
    // would stay inside.
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    return root / rel;
}

}  // namespace sidecars
