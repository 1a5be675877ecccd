#include "importer/commands.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "importer/held_files.h"
#include "jobs/gate.h"
#include "settings/folders.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";

// The import queue's columns in the order the page reads them, and whether each may be NULL.
enum class Col { Int, OptInt, Text, OptText };
struct QueueColumn {
    const char* name;
    const char* expr;
    Col kind;
};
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

Result<core::Json> queue_row(const catalog::Statement& st) {
    core::Json row = core::Json::object();
    for (int i = 0; i < static_cast<int>(kQueueColumns.size()); ++i) {
        const QueueColumn& c = kQueueColumns[static_cast<std::size_t>(i)];
        const bool null = st.is_null(i);
        if (null && (c.kind == Col::OptInt || c.kind == Col::OptText)) {
            row[c.name] = nullptr;
            continue;
        }
        if (c.kind == Col::Int || c.kind == Col::OptInt) {
            auto v = catalog::rows::integer(st, i);
            if (!v) return fail(fmt::format("{} ({})", v.error(), c.name));
            row[c.name] = *v;
        } else {
            auto v = catalog::rows::text(st, i);
            if (!v) return fail(fmt::format("{} ({})", v.error(), c.name));
            row[c.name] = *v;
        }
    }
    return row;
}

}  // namespace

bool is_program_staging_name(std::string_view name) {
    return name.starts_with("qz_") || name.starts_with(".qz-") || name.find(".qz_") != std::string_view::npos ||
           name.find(".qz-") != std::string_view::npos;
}

Result<core::Json> queue_list(app::CallContext& ctx) {
    auto root = app::library_root_or_refuse(ctx.state);
    if (!root) return fail(root.error());
    auto conn = catalog::open_catalog(*root);
    if (!conn) return fail(conn.error());
    std::string cols;
    for (const auto& c : kQueueColumns) {
        if (!cols.empty()) cols += ", ";
        cols += c.expr;
    }
    auto st = conn->prepare(
        "SELECT " + cols +
        " FROM import_queue ORDER BY CASE state WHEN 'running' THEN 0 WHEN 'scanning' THEN 0"
        " WHEN 'paused' THEN 1 WHEN 'queued' THEN 2 ELSE 3 END, id DESC");
    if (!st) return fail(st.error());
    core::Json rows = core::Json::array();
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

Result<int64_t> clean_staging(app::CallContext& ctx) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(gate.error());
    const auto folder = settings::staging_folder(ctx.state.settings_copy());
    if (!folder) return fail(kNoLibrary);
    // The staging folder may be a folder of the user's choosing that holds their own files:
    // only what the program itself leaves there is removed.
    int64_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return removed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        const auto st = it->symlink_status(e);
        if (e || !fs::is_regular_file(st)) continue;
        if (!is_program_staging_name(it->path().filename().string())) continue;
        if (fs::remove(it->path(), e) && !e) ++removed;
    }
    return removed;
}

void register_commands(app::CommandTable& table) {
    table.bind<&queue_list>("queue_list");
    table.bind<&clean_staging>("clean_staging");
    register_review_commands(table);
}

}  // namespace importer
