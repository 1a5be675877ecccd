/*
 * Holds a handful of small page commands: listing the import queue, clearing staging leftovers,
 * backing up the catalog, renaming an archived vault's folder aside, showing a file in the file
 * manager, and the library advice text. register_commands binds each handler to the name it is
 * called by. The catalog commands take the library root from the settings and open a connection
 * for that one call, while the vault command works on the registry in the data folder. Handlers
 * share no mutable state here and return failures as messages worded for the user.
 */
#include "app/small_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <array>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#if defined(ORRERIUM_HAVE_SDBUS)
#include <systemd/sd-bus.h>
#endif

#include "app/datahome.h"
#include "app/dates.h"
#include "app/paths.h"
#include "app/row_reader.h"
#include "catalog/catalog.h"
#include "jobs/gate.h"
#include "platform/durable.h"
#include "platform/opener.h"
#include "settings/folders.h"
#include "vaults/delete_cooling.h"
#include "vaults/places.h"
#include "vaults/records.h"
#include "vaults/vaults.h"

namespace smallcmds {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";
constexpr const char* kNotInList = "That vault is not in the list.";

std::string trimmed(std::string_view s) { return std::string(settings::trim_white_space(s)); }

// The import queue's columns in the order the page reads them, and whether each may be NULL.
enum class Col { Int, OptInt, Text, OptText };
// One entry describes a column for both sides: name is the JSON key, expr goes into the SELECT,
// and kind tells queue_row how to read the value.
struct QueueColumn {
    const char* name;
    const char* expr;
    Col kind;
};
// An entry's position is also its index in the SELECT that queue_list builds, so query and reader
// stay in step as long as both walk this table. Adding an entry means raising the array size too.
// error_summary_json is plain Text although the column may be NULL, because its expression already
// replaces NULL with '[]'.
constexpr std::array<QueueColumn, 27> kQueueColumns{{
    {"id", "id", Col::Int},
    {"path", "path", Col::Text},
    {"folder_id", "folder_id", Col::OptInt},
    {"state", "state", Col::Text},
    {"total", "total", Col::Int},
    {"processed", "processed", Col::Int},
    {"new_count", "new_count", Col::Int},
    {"exact_dup_count", "exact_dup_count", Col::Int},
    {"review_count", "review_count", Col::Int},
    {"error_count", "error_count", Col::Int},
    {"errors_json", "errors_json", Col::Text},
    {"error_summary_json", "COALESCE(error_summary_json,'[]')", Col::Text},
    {"added_at", "added_at", Col::Text},
    {"started_at", "started_at", Col::OptText},
    {"finished_at", "finished_at", Col::OptText},
    {"total_bytes", "total_bytes", Col::Int},
    {"raw_count", "raw_count", Col::Int},
    {"raw_bytes", "raw_bytes", Col::Int},
    {"nonraw_count", "nonraw_count", Col::Int},
    {"nonraw_bytes", "nonraw_bytes", Col::Int},
    {"likely_screenshot_count", "likely_screenshot_count", Col::Int},
    {"likely_screenshot_bytes", "likely_screenshot_bytes", Col::Int},
    {"video_count", "video_count", Col::Int},
    {"video_bytes", "video_bytes", Col::Int},
    {"other_count", "other_count", Col::Int},
    {"other_bytes", "other_bytes", Col::Int},
    {"transfer_mode", "transfer_mode", Col::OptText},
}};

// Expects a statement already stepped onto a row whose columns follow kQueueColumns. One value
// that cannot be read fails the row, with the column's name in the message.
Result<lib::Json> queue_row(const db::Statement& st) {
    lib::Json row = lib::Json::object();
    for (int i = 0; i < static_cast<int>(kQueueColumns.size()); ++i) {
        const QueueColumn& c = kQueueColumns[static_cast<std::size_t>(i)];
        const bool null = st.is_null(i);
        // NULL becomes JSON null only where the table allows it, as for folder_id. In an Int or
        // Text column it goes on to the typed reader below like any other value.
        if (null && (c.kind == Col::OptInt || c.kind == Col::OptText)) {
            row[c.name] = nullptr;
            continue;
        }
        if (c.kind == Col::Int || c.kind == Col::OptInt) {
            auto v = lib::rows::integer(st, i);
            if (!v) return fail(fmt::format("{} ({})", v.error(), c.name));
            row[c.name] = *v;
        } else {
            auto v = lib::rows::text(st, i);
            if (!v) return fail(fmt::format("{} ({})", v.error(), c.name));
            row[c.name] = *v;
        }
    }
    return row;
}

// Renames `from` to `to` only when `to` is free, so an empty folder of that name is never
// replaced.
Status rename_folder(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Saved at once, since later library calls may change errno.
    const int err = errno;
    // EINVAL and ENOSYS can mean that the file system or kernel lacks this kind of rename, so only
    // they reach the fallback. Other errors, such as an existing target or a different drive, are
    // final. EINVAL also comes from moving a folder into itself, which the plain rename below then
    // reports.
    if (err != EINVAL && err != ENOSYS) return fail(std::error_code(err, std::generic_category()).message());
    // A file system without RENAME_NOREPLACE: check, then rename (the gap is accepted).
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the target counts as taken.
    if (fs::exists(fs::symlink_status(to, ec))) return fail(std::error_code(EEXIST, std::generic_category()).message());
    fs::rename(from, to, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

// clean_staging deletes whatever regular file matches here, so loosening the test puts the user's
// own files at risk. "qz_1" and "photo.jpg.qz_1" match; "photoqz_1.jpg" does not, because inside a
// name the marker needs its leading dot.
bool is_program_staging_name(std::string_view name) {
    return name.starts_with("qz_") || name.starts_with(".qz-") || name.find(".qz_") != std::string_view::npos ||
           name.find(".qz-") != std::string_view::npos;
}

std::string file_uri(const fs::path& absolute) {
    std::string out = "file://";
    // Taken as unsigned so that bytes above 127 format as two hex digits and not as negative
    // numbers.
    for (unsigned char ch : absolute.string()) {
        const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
        if (plain) out += static_cast<char>(ch);
        else out += fmt::format("%{:02X}", ch);
    }
    return out;
}

// Builds the text from its arguments alone and touches no disk; library_advice finds the values.
// The paragraphs come back in reading order.
std::vector<std::string> library_advice_paragraphs(const std::string& place, const fs::path& data_home,
                                                   bool data_home_inside_place) {
    std::vector<std::string> p;
    p.push_back("Every vault lives in " + place +
                ", one folder per vault, and that is not something you can point somewhere else. You choose a "
                "vault's NAME; Orrerium decides the path.");
    p.push_back(
        "That means the drive your Pictures folder is on needs room to grow: a vault holds a copy of every "
        "photograph you import, videos are copied into your video folder, and only RAW files found loose in a "
        "folder are linked where they sit rather than copied.");
    p.push_back(
        "If your Pictures folder is inside a folder that a sync client keeps in step (Nextcloud, Dropbox, "
        "Syncthing and the like), your vaults are synced too \u2014 Orrerium follows wherever your desktop's "
        "user folders say Pictures is. A sync client can lock a file mid-import and will try to upload the whole "
        "library. Leave Pictures out of the sync if that is not what you want.");
    p.push_back(
        "Leave the staging folder empty, or on the same drive. That makes the final placement of each photo an "
        "instant, atomic move instead of a second copy.");
    p.push_back(
        "A vault made by Orrerium 0.6.1 or earlier can be anywhere. It still opens, and it is flagged here \u2014 "
        "but it will not take new photographs until you move it, and the import itself refuses, not just this "
        "screen. The button above copies it under the root, proves every file byte for byte, and only then "
        "removes the old copies.");
    // An empty data_home means the folder could not be determined, and the sentence then names it
    // without a path.
    const std::string home = data_home.empty() ? std::string("Orrerium's own data folder")
                                               : "Orrerium's own data folder, " + data_home.string();
    // The flag picks the ending: a data folder inside the vault root is covered by backing up that
    // root, otherwise the reader is told to copy it as well.
    p.push_back("Backing up that one folder backs up every vault and every catalog. Your settings, your list of vaults "
                "and the AI models are in " +
                home +
                (data_home_inside_place ? ", which is inside that folder too."
                                        : ", so copy that folder too if you want them back after a fresh install.") +
                " Your linked RAW files are the exception, by design: they stay where you keep them and are not part "
                "of it.");
    return p;
}

// Answers the whole queue or an error, never a shortened list: a failed step or one unreadable row
// ends the call.
Result<lib::Json> queue_list(lib::CallContext& ctx) {
    auto root = lib::library_root_or_refuse(ctx.state);
    if (!root) return fail(root.error());
    auto conn = db::open_catalog(*root);
    if (!conn) return fail(conn.error());
    std::string cols;
    // Joins the expressions in table order, which is what lets queue_row read them by index.
    for (const auto& c : kQueueColumns) {
        if (!cols.empty()) cols += ", ";
        cols += c.expr;
    }
    // Active rows come first, then paused, then queued, then the rest, with the highest id first
    // within each group. Rows 5 queued, 6 done, 7 running and 8 done are listed as 7, 5, 8, 6.
    auto st = conn->prepare(
        "SELECT " + cols +
        " FROM import_queue ORDER BY CASE state WHEN 'running' THEN 0 WHEN 'scanning' THEN 0"
        " WHEN 'paused' THEN 1 WHEN 'queued' THEN 2 ELSE 3 END, id DESC");
    if (!st) return fail(st.error());
    lib::Json rows = lib::Json::array();
    for (;;) {
        auto more = st->step();
        if (!more) return fail("Orrerium could not read the import queue: " + more.error());
        if (!*more) break;
        auto row = queue_row(*st);
        if (!row) return fail("Orrerium could not read the import queue: " + row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

// Returns how many files were removed. The exclusive gate is taken before the folder is looked at
// and kept in a local until the function returns, so the sweep does not start when the gate is
// refused.
Result<int64_t> clean_staging(lib::CallContext& ctx) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(gate.error());
    const auto folder = settings::staging_folder(ctx.state.settings_copy());
    if (!folder) return fail(kNoLibrary);
    // The staging folder may be a folder of the user's choosing that holds their own files:
    // only what the program itself leaves there is removed.
    int64_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    // A folder that cannot be opened, for instance because it does not exist, counts as nothing to
    // clean and not as a failure.
    if (ec) return removed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Errors about a single file go into their own variable, apart from the listing's ec, so a
        // file that cannot be examined or deleted is passed over and the sweep goes on.
        std::error_code e;
        const auto st = it->symlink_status(e);
        // The link itself is examined, not its target, so symbolic links are left alone. Folders
        // are skipped too, and the sweep does not descend into them.
        if (e || !fs::is_regular_file(st)) continue;
        if (!is_program_staging_name(it->path().filename().string())) continue;
        if (fs::remove(it->path(), e) && !e) ++removed;
    }
    return removed;
}

Result<std::string> backup_catalog(lib::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    if (!s.library_root) return fail(kNoLibrary);
    const fs::path root = *s.library_root;
    auto conn = db::open_catalog(root);
    if (!conn) return fail(conn.error());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Local time down to the second, which makes the file names sort by age as long as the clock
    // does not go back.
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
    const fs::path dir = root / ".orrerium" / "backups";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    const fs::path target = dir / fmt::format("catalog-{}.db", stamp.data());
    // The path goes into the statement as a literal: every quote doubled, so a library
    // folder named "Dad's photos" can neither break nor change the statement.
    std::string quoted;
    // Doubling turns Dad's into Dad''s, which SQL reads back as a single quote inside the literal.
    for (char ch : target.string()) {
        quoted += ch;
        if (ch == '\'') quoted += '\'';
    }
    // VACUUM INTO writes a compact, consistent copy without closing the catalog. SQLite refuses a
    // target file that already has content, so a second backup within the same second fails
    // instead of overwriting the first.
    if (auto ok = conn->exec("VACUUM INTO '" + quoted + "'"); !ok) return fail(ok.error());
    return target.string();
}

// Every check comes before the first change. Then the folder is renamed on disk, and only after
// that is the registry saved with the new path. A failed save renames the folder back, and the
// message says where the folder is if even that fails.
Result<lib::Json> vault_rename_aside(lib::CallContext&, std::string path, std::string confirm) {
    if (trimmed(confirm) != "MOVE") return fail("Type MOVE exactly to confirm. Nothing has been moved.");
    auto home = datahome::data_home_dir();
    if (!home) return fail(home.error());
    auto loaded = vaults::load_registry(*home);
    vaults::Registry& reg = loaded.registry;
    // The normalised old path serves three times: to find the record, to compare with the open
    // vault, and to drop the cooling-off record after the registry has moved on to the new path.
    const std::string key = lib::normalize_path(trimmed(path));
    // rec points into reg.vaults, so that list must not grow or shrink before the registry is
    // saved.
    vaults::VaultRecord* rec = vaults::find_record_by_path(reg.vaults, key);
    if (!rec) return fail(kNotInList);
    if (rec->state != "archived")
        return fail(fmt::format("Archive \u201c{}\u201d first. Only an archived vault is moved aside.", rec->name));
    if (reg.current && lib::normalize_path(*reg.current) == key)
        return fail("This is the vault you have open. Open a different one first.");
    // A copy, since rec->path is overwritten further down while the old location is still needed.
    const fs::path from = rec->path;
    std::error_code ec;
    // Links are not followed, so a vault path that is itself a symbolic link is refused here.
    if (!fs::is_directory(fs::symlink_status(from, ec)))
        return fail(fmt::format("{} is not a reachable folder \u2014 nothing to rename aside.", rec->path));
    const auto target = vaults::rename_aside_target(from, lib::today_ymd());
    if (!target)
        return fail(fmt::format("{} is the root of a drive \u2014 there is no parent folder to rename it into.",
                                rec->path));
    // A path with a trailing slash has no filename part; taking the parent turns "/v/old/" into
    // "/v/old", the folder itself.
    fs::path clean = from.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    const fs::path to = *target;
    if (auto ok = rename_folder(clean, to); !ok)
        return fail(fmt::format("could not rename {} to {}: {}. (A rename only works within the same drive \u2014 "
                                "this is not the tool for moving a vault to a different volume.)",
                                clean.string(), to.string(), ok.error()));
    // Kept for the answer, because the next line replaces it in the record.
    const std::string old_path = rec->path;
    rec->path = to.string();
    if (auto saved = vaults::save_registry(*home, reg); !saved) {
        // The registry still names the old folder: put the folder back so the two agree.
        if (auto back = rename_folder(to, clean); !back)
            return fail(fmt::format("{} (the folder is now {} and could not be renamed back: {})", saved.error(),
                                    to.string(), back.error()));
        return fail(saved.error());
    }
    // The cooling-off wait ends with the rename; a record left behind is harmless, so a
    // failure to drop it does not undo the rename.
    (void)vaults::clear_delete_cooling(*home, key);
    return lib::Json{{"from", old_path}, {"to", to.string()}};
}

// Asks the file manager over the session bus first, where that support is built in, and falls back
// to opening a folder with the default program. Success means the request was accepted, not that a
// window appeared.
Result<void> reveal_path(lib::CallContext&, std::string path) {
    if (path.empty()) return fail("There is no file to show: the path is empty.");
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) return fail(fmt::format("Orrerium could not read the path {}: {}", path, ec.message()));
    // A dangling symbolic link passes this test, since the link itself exists and can be shown.
    if (!fs::exists(fs::symlink_status(absolute, ec)))
        return fail(fmt::format("{} does not exist, so there is nothing to show.", absolute.string()));
#if defined(ORRERIUM_HAVE_SDBUS)
    // The file manager's own "show this item" call selects the file in its folder.
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const std::string uri = file_uri(absolute);
        // In the signature "ass" the array of strings is passed as a count followed by its items,
        // so the 1 announces a single URI; the last argument is the separate string after it.
        const int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems", &error, nullptr, "ass", 1,
                                         uri.c_str(), "");
        // Error and bus are released before the result is looked at, so both the early return and
        // the fallback leave nothing open.
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
        if (r >= 0) return {};
    }
#endif
    // No file manager answered: open the folder that holds the item, never the item itself.
    fs::path folder = absolute.parent_path();
    if (folder.empty()) folder = absolute;
    return platform::open_with_default_program(folder.string());
}

// Does not fail when a folder cannot be found: the vault root falls back to a general phrase and
// the data folder to an empty path.
Result<std::vector<std::string>> library_advice(lib::CallContext&) {
    std::string place = "your Pictures/Orrerium folder";
    fs::path parent;
    if (auto p = vaults::default_vault_parent()) {
        parent = *p;
        place = p->string();
    }
    fs::path home;
    if (auto h = datahome::data_home_dir()) home = *h;
    // Both places must be known to claim that one lies inside the other. If either is missing the
    // answer is false, and the text advises copying the data folder separately.
    const bool inside = !parent.empty() && !home.empty() && lib::path_within(home.string(), parent.string());
    return library_advice_paragraphs(place, home, inside);
}

// The strings are the names callers use, so changing one breaks them even though the code still
// compiles.
void register_commands(lib::CommandTable& table) {
    table.bind<&queue_list>("queue_list");
    table.bind<&clean_staging>("clean_staging");
    table.bind<&backup_catalog>("backup_catalog");
    table.bind<&vault_rename_aside>("vault_rename_aside");
    table.bind<&reveal_path>("reveal_path");
    table.bind<&library_advice>("library_advice");
}

}  // namespace smallcmds
