#include "catbackup/commands.h"

#include "catbackup/format.h"
#include "catbackup/library.h"
#include "catbackup/reattach.h"
#include "catbackup/restore.h"
#include "catbackup/sections.h"
#include "catbackup/writer.h"

namespace catbackup {

namespace {

template <class T>
std::optional<int64_t> size_of(const std::optional<std::vector<T>>& section) {
    if (!section) return std::nullopt;
    return static_cast<int64_t>(section->size());
}

// How many rows the body carries for the section; none when it does not carry it.
std::optional<int64_t> carried_rows(const Body& b, std::string_view key) {
    if (key == "categories") return size_of(b.categories);
    if (key == "sort_corrections") return size_of(b.sort_corrections);
    if (key == "pass_corrections") return size_of(b.pass_corrections);
    if (key == "learning_state")
        return b.learning_state ? std::optional<int64_t>(static_cast<int64_t>(b.learning_state->entries.size()))
                                : std::nullopt;
    if (key == "albums") return size_of(b.albums);
    if (key == "photo_marks") return size_of(b.photo_marks);
    if (key == "dup_decisions") return size_of(b.dup_decisions);
    if (key == "meta_provenance") return size_of(b.meta_provenance);
    if (key == "ledger") return size_of(b.ledger);
    return std::nullopt;
}

}  // namespace

Result<core::Json> catalog_backup_preview(command::CallContext& ctx) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    std::vector<SectionEntry> entries;
    for (const auto& def : section_catalogue())
        entries.push_back(entry_for(def, count_rows(library->conn, def.count_query)));
    return write_section_entries(entries);
}

Result<std::string> catalog_backup_export(command::CallContext& ctx, std::string path,
                                          std::vector<std::string> sections) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    return export_backup(*library, path, sections);
}

Result<core::Json> catalog_backup_inspect(command::CallContext&, std::string path) {
    auto text = read_backup_file(path);
    if (!text) return fail(std::move(text.error()));
    auto body = parse_backup(*text);
    if (!body) return fail(std::move(body.error()));
    text->clear();
    std::vector<SectionEntry> entries;
    for (const auto& def : section_catalogue()) {
        if (const auto rows = carried_rows(*body, def.key)) {
            SectionEntry e = entry_for(def, *rows);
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
    auto text = read_backup_file(path);
    if (!text) return fail(std::move(text.error()));
    auto body = parse_backup(*text);
    if (!body) return fail(std::move(body.error()));
    text->clear();
    text->shrink_to_fit();
    auto report = restore_sections(library->conn, std::move(*body), sections);
    if (!report) return fail(std::move(report.error()));
    return write_report(*report);
}

Result<core::Json> catalog_restore_pending(command::CallContext& ctx) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
    if (auto ok = ensure_pending_table(library->conn); !ok) return fail(std::move(ok.error()));
    auto counts = pending_counts(library->conn);
    if (!counts) return fail(std::move(counts.error()));
    core::Json out = core::Json::array();
    for (const auto& [section, n] : *counts) out.push_back(core::Json::array({section, n}));
    return out;
}

Result<core::Json> catalog_restore_reattach(command::CallContext& ctx) {
    auto library = open_library(ctx.state);
    if (!library) return fail(std::move(library.error()));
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
