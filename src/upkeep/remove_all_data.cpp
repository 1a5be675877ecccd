// `remove_all_data`: everything Orrerium made for the open library goes to the Trash, one
// target after another; a target that cannot go stays and is reported, and the rest are
// still tried. Nothing is deleted outright and no undo entry is written.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "jobs/gate.h"
#include "upkeep/upkeep.h"
#include "recycle/recycle.h"
#include "settings/change.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "stats/stats.h"
#include "vaults/delete.h"
#include "vaults/records.h"
#include "vaults/vaults.h"

namespace upkeep {

namespace fs = std::filesystem;

namespace {

void account_file(recycle::MassOutcome& out, const Result<recycle::RecycleOutcome>& sent) {
    if (!sent) out.record_failure(sent.error());
    else if (sent->recycled) out.record_recycled(static_cast<int64_t>(sent->bytes));
    else ++out.skipped_missing;
}

std::string shown(const fs::path& p) { return core::utf8_lossy(p.native()); }

// A folder target is sent whole, so it must be a real folder of its own: never a link, a
// file, or a folder that holds the library itself (a staging or archive setting pointing
// above the library would otherwise take the photos along).
void recycle_folder_target(recycle::MassOutcome& out, const fs::path& folder, const fs::path& library_root,
                           const std::vector<vaults::VaultRecord>& other_vaults) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return;  // not there: nothing to do
    if (!S_ISDIR(st.st_mode)) {
        out.record_failure(fmt::format("refusing to recycle {} \u2014 not a subfolder", shown(folder)));
        return;
    }
    if (core::path_within(core::normalize_path(library_root), core::normalize_path(folder))) {
        out.record_failure(fmt::format(
            "refusing to recycle {} \u2014 it holds the library itself, and the copied photos were not asked for",
            shown(folder)));
        return;
    }
    const std::string key = core::normalize_path(folder);
    for (const auto& v : other_vaults)
        if (core::path_within(core::normalize_path(v.path), key)) {
            out.record_failure(
                fmt::format("refusing to recycle {} \u2014 it holds another vault, {}", shown(folder), v.name));
            return;
        }
    vaults::RemovalTally tally;
    vaults::recycle_vault_folder(folder, tally);
    out.files_recycled += static_cast<int64_t>(tally.recycled_items);
    out.bytes_freed += static_cast<int64_t>(tally.recycled_bytes);
    const uint64_t failures = std::max<uint64_t>(tally.problems, tally.errors.size());
    for (auto& e : tally.errors) out.record_failure(std::move(e));
    out.error_count += static_cast<int64_t>(failures - tally.errors.size());
}

bool nothing_at(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// The library is gone from Orrerium's point of view: the settings stop naming it (so nothing
// opens, and re-creates, a catalog there) and its vault record goes. Every other vault and
// every other setting stays.
void forget_library(command::CallContext& ctx, const fs::path& library_root) {
    settings::Settings next = ctx.state.settings_copy();
    next.library_root.reset();
    vaults::VaultFolders{}.apply_to(next);
    settings::ChangeOptions options;
    options.tolerate_unreachable_protected_copy = true;
    (void)settings::apply_settings_change(ctx.host, ctx.state, std::move(next), options);

    auto rec = vaults::reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    const std::string key = core::normalize_path(library_root);
    std::erase_if(rec.registry.vaults, [&](const vaults::VaultRecord& r) { return core::normalize_path(r.path) == key; });
    if (rec.registry.current && core::normalize_path(*rec.registry.current) == key) rec.registry.current.reset();
    (void)vaults::save_registry(rec.data_home, rec.registry);
}

}  // namespace

Result<recycle::MassOutcome> run_remove_all_data(command::CallContext& ctx, bool include_library_copies) {
    // The catalog goes away with everything else, so there is no undo left to retire.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::kGateBusy);
    const settings::Settings s = ctx.state.settings_copy();
    auto root_or = stats::library_root_or_err(s);
    if (!root_or) return fail(std::move(root_or.error()));
    const fs::path root = *root_or;
    const fs::path work = root / ".orrerium";

    recycle::MassOutcome out;
    if (include_library_copies) {
        std::vector<std::string> copies;
        {
            auto conn = catalog::open_catalog(root);
            if (!conn) return fail(std::move(conn.error()));
            // A linked RAW is the user's own file, catalogued where it lies: whatever row
            // names it, it is never sent away.
            auto st = conn->prepare(
                "SELECT a.rel_path FROM artifacts a LEFT JOIN photos p ON p.id=a.photo_id "
                "WHERE a.tier='original_copy' AND COALESCE(p.raw_linked,0)=0");
            if (!st) return fail(st.error());
            for (;;) {
                auto row = st->step();
                if (!row)
                    return fail(fmt::format("Orrerium could not read the library's protected original copies: {}",
                                            row.error()));
                if (!*row) break;
                copies.push_back(st->column_text(0));
            }
            if (auto linked = conn->query_int("SELECT COUNT(*) FROM photos WHERE raw_linked<>0"); linked && *linked)
                out.linked_originals_untouched = **linked;
        }  // closed before anything is sent away
        for (const auto& rel : copies) {
            const std::string_view trimmed = core::trim_white_space(rel);
            if (trimmed.empty()) continue;
            account_file(out, recycle::recycle_path_guarded(root / fs::path(trimmed)));
        }
    }

    std::vector<fs::path> folders{work / "derived", work / "thumbs", work / "review", work / "backups"};
    if (auto staging = settings::staging_folder(s)) folders.push_back(*staging);
    if (auto archive = settings::duplicates_archive_dir(s)) folders.push_back(*archive);
    if (auto vault = settings::raw_vault_dir(s)) {
        folders.push_back(*vault / ".orrerium" / "thumbs");
        folders.push_back(*vault / ".orrerium" / "derived");
    }
    if (auto videos = settings::video_folder(s)) folders.push_back(*videos / ".orrerium" / "thumbs");
    // This vault's data only: a folder setting that reaches into another vault is refused.
    std::vector<vaults::VaultRecord> others = vaults::reconcile_registry(ctx.state, &ctx.notice, &ctx.host).registry.vaults;
    std::erase_if(others, [&](const vaults::VaultRecord& v) {
        return core::normalize_path(v.path) == core::normalize_path(root);
    });
    for (const auto& folder : folders) recycle_folder_target(out, folder, root, others);

    const fs::path catalog_file = work / "catalog.db";
    for (const char* suffix : {"", "-wal", "-shm"})
        account_file(out, recycle::recycle_path_guarded(fs::path(catalog_file.native() + suffix)));

    if (auto originals = settings::default_originals_dir(s.originals_vault_dir.value_or("")))
        out.originals_vault_left = shown(*originals);

    // Only once the catalog is really gone: a catalog that stayed keeps its vault listed, so
    // the user can close what holds it and try again.
    if (nothing_at(catalog_file)) forget_library(ctx, root);
    return out;
}

Result<recycle::MassOutcome> remove_all_data(command::CallContext& ctx, bool include_library_copies) {
    return run_remove_all_data(ctx, include_library_copies);
}

}  // namespace upkeep
