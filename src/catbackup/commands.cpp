/*
 * Joins the section catalogue, the backup file reader and the row writers behind functions that
 * answer with a JSON value, a text or a failure sentence. Inspecting and restoring both send a
 * file through read_backup_file with a visitor that drops the rows; a restore then sends it
 * through again with one that writes them. Entry i of section_catalogue() and rows[i] of a body
 * header mean the same section, so the loops here pair them by index alone. The mutex is the only
 * state the commands share in this code, and it is tried, not waited for.
 */
#include "catbackup/commands.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "catbackup/format.h"
#include "catbackup/library.h"
#include "catbackup/reattach.h"
#include "catbackup/restore.h"
#include "catbackup/sections.h"
#include "catbackup/writer.h"

namespace catbackup {

namespace {

// Reads a file to its end and keeps only what the header says.
class NoRows final : public BodyVisitor {};

// A restore and a reattach write the same rows; one at a time, so that what one counts as
// missing the other has not just written.
std::mutex writing;
// The answer when the lock is already held. Both users only try the lock, so a second request
// fails at once instead of queueing behind the first.
constexpr const char* kAlreadyWriting =
    "Orrerium is already putting decisions back into this library. Wait for that to finish, then try again.";

}  // namespace

Result<core::Json> catalog_backup_preview(command::CallContext& ctx) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    std::vector<SectionEntry> entries;
    // The loop has no failure exit: what count_rows gives goes straight into the entry, so the
    // answer has one entry for each section of the catalogue.
    for (const auto& def : section_catalogue())
        entries.push_back(entry_for(def, count_rows(library->conn, def.count_query)));
    return write_section_entries(entries);
}

Result<std::string> catalog_backup_export(command::CallContext& ctx, std::string path,
                                          std::vector<std::string> sections, std::optional<bool> replace) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    return export_backup(*library, path, sections, ctx.state.settings_copy(), replace.value_or(false));
}

Result<core::Json> catalog_backup_inspect(command::CallContext&, std::string path) {
    auto file = open_backup_file(path);
    if (!file) return fail(std::move(file.error()));
    NoRows rows;
    // The rows are dropped, but the whole file is still read: the section counts and the checksum
    // test come out of that reading.
    auto body = read_backup_file(*file, path, rows, true);
    if (!body) return fail(std::move(body.error().sentence));
    std::vector<SectionEntry> entries;
    const auto& catalogue = section_catalogue();
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        // This tests whether a count is present, not its size. An empty section has the count 0
        // and is listed; one that is null or absent has no count and is left out.
        if (const auto carried = body->rows[i]) {
            SectionEntry e = entry_for(catalogue[i], *carried);
            e.default_on = true;
            entries.push_back(std::move(e));
        }
    }
    core::Json summary = core::Json::object();
    summary["format_version"] = body->format_version;
    summary["created_at"] = body->created_at;
    summary["app_version"] = body->app_version;
    summary["library_root"] = body->library_root;
    summary["schema_version"] = body->schema_version;
    summary["sections"] = write_section_entries(entries);
    summary["unknown_sections"] = unknown_sections(body->sections);
    summary["notes"] = body->notes;
    return summary;
}

Result<core::Json> catalog_backup_restore(command::CallContext& ctx, std::string path,
                                          std::vector<std::string> sections) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    auto file = open_backup_file(path);
    if (!file) return fail(std::move(file.error()));
    // The whole file is read and checked first; nothing is written unless all of it holds.
    NoRows check;
    auto body = read_backup_file(*file, path, check, true);
    if (!body) return fail(std::move(body.error().sentence));

    // Taken after the checking pass, which writes nothing, and held until the function returns, so
    // it covers the restoring pass and the report.
    std::unique_lock lock(writing, std::try_to_lock);
    if (!lock) return fail(kAlreadyWriting);
    if (auto ok = ensure_pending_table(library->conn); !ok) return fail(std::move(ok.error()));
    if (auto ok = keep_temporary_tables_on_disk(library->conn); !ok) return fail(std::move(ok.error()));
    RestoreVisitor restore(library->conn, sections);
    // Looks for a chosen section that the file carries. With only "albums" chosen and a file whose
    // albums are null, `any` stays false, the second reading is skipped and the report comes from
    // a visitor that was handed no rows.
    bool any = false;
    const auto& catalogue = section_catalogue();
    for (std::size_t i = 0; i < catalogue.size(); ++i)
        if (body->rows[i] && std::find(sections.begin(), sections.end(), catalogue[i].key) != sections.end()) any = true;
    if (!any) return write_report(restore.report(*body));

    // Then again, restoring each chosen section as its rows come. The file was opened once
    // and is watched: had it changed since it was checked, the reading stops there.
    auto restored = read_backup_file(*file, path, restore, true);
    if (!restored) {
        // A Caller fault comes from the visitor, so it concerns the library and keeps its own
        // sentence. Any other fault is about a file that passed the same reading a moment ago,
        // hence the sentence about a change.
        if (restored.error().fault == Fault::Caller) return fail(std::move(restored.error().sentence));
        return fail(fmt::format("The backup file changed while Orrerium was restoring it, so the restore stopped "
                                "({}). What was restored before that stays; restore it again to finish.",
                                restored.error().sentence));
    }
    return write_report(restore.report(*restored));
}

Result<core::Json> catalog_restore_pending(command::CallContext& ctx) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    if (auto ok = ensure_pending_table(library->conn); !ok) return fail(std::move(ok.error()));
    auto counts = pending_counts(library->conn);
    if (!counts) return fail(std::move(counts.error()));
    core::Json out = core::Json::array();
    // Each entry is a pair, not an object: three parked albums come out as ["albums", 3].
    for (const auto& [section, n] : *counts) out.push_back(core::Json::array({section, n}));
    return out;
}

Result<core::Json> catalog_restore_reattach(command::CallContext& ctx) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    std::unique_lock lock(writing, std::try_to_lock);
    if (!lock) return fail(kAlreadyWriting);
    auto report = reattach_parked(library->conn);
    if (!report) return fail(std::move(report.error()));
    return write_reattach_report(*report);
}

void register_commands(command::CommandTable& table) {
    table.bind<&catalog_backup_preview>("catalog_backup_preview");
    table.bind<&catalog_backup_export>("catalog_backup_export");
    table.bind<&catalog_backup_inspect>("catalog_backup_inspect");
    table.bind<&catalog_backup_restore>("catalog_backup_restore");
    table.bind<&catalog_restore_reattach>("catalog_restore_reattach");
    table.bind<&catalog_restore_pending>("catalog_restore_pending");
}

}  // namespace catbackup
