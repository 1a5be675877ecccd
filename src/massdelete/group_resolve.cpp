#include "massdelete/group_resolve.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "recycle/mass_run.h"
#include "recycle/photo_files.h"
#include "trashroom/trash_fit.h"
#include "library/row_write.h"
#include "jobs/gate.h"
#include "metamerge/metamerge.h"
#include "metadata/item_file.h"
#include "recycle/recycle.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "journal/journal.h"
#include "library/file_guard.h"
#include "library/kept_copy.h"
#include "recycle/row_proof.h"

namespace group_resolve {

namespace fs = std::filesystem;

namespace {

std::function<void()>& proven_observer() {
    static std::function<void()> observer;
    return observer;
}

void run_ignoring(catalog::Connection& conn, const char* sql, int64_t id) {
    auto st = conn.prepare(sql);
    if (!st) return;
    st->bind(1, id);
    (void)st->run();
}

journal::RecycledMemberSnapshot snapshot_of(const catalog::GroupMemberRow& m, int64_t item_id, bool is_photo) {
    return {item_id,    is_photo,      m.bytes,    m.width,         m.height,
            m.format,   m.taken_at,    m.source_path, m.likeness, m.is_raw_linked};
}

// The kept library photo that receives the metadata of the copies that go: the only one, or
// the best of several by the keep ranking (the first when the ranking names none).
std::optional<int64_t> merge_target(catalog::Connection& conn, const file_guard::Roots& roots,
                                    const std::vector<catalog::GroupMemberRow>& members, const std::set<int64_t>& kept) {
    std::vector<catalog::GroupMemberRow> candidates;
    for (const auto& m : members)
        if (kept.contains(m.id) && m.photo_id) candidates.push_back(m);
    if (candidates.empty()) return std::nullopt;
    if (candidates.size() == 1) return candidates.front().photo_id;
    const auto assessed = conflicts::assess_member_files(conn, roots, candidates, true);
    const auto pick = conflicts::rank_members(assessed, false);
    if (pick.kind == conflicts::KeepPick::Kind::Chosen) return candidates[pick.chosen].photo_id;
    return candidates.front().photo_id;
}

// Told by the copies that went: a photo's thumbnail and working copy leave with it and are
// not copies of their own.
std::string summary_of(int64_t copies) {
    if (copies == 0) return "Resolved a duplicate set — every copy kept";
    return fmt::format("Resolved a duplicate set — {} {} sent to the Trash", copies, copies == 1 ? "copy" : "copies");
}

}  // namespace

Result<recycle::MassOutcome> resolve_one_group(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                                               lookalike_index::LockedIndex& lookalikes, int64_t group_id,
                                               const std::vector<int64_t>& kept_member_ids,
                                               const std::vector<int64_t>& recycle_member_ids) {
    auto loaded = groups::load_group_members(conn, group_id);
    if (!loaded) return fail(std::move(loaded.error()));
    const auto& members = *loaded;

    // Only members of this group are ever marked, merged or removed.
    std::set<int64_t> in_group;
    for (const auto& m : members) in_group.insert(m.id);
    std::set<int64_t> kept, condemned;
    std::vector<int64_t> kept_in_order;
    for (int64_t id : kept_member_ids)
        if (in_group.contains(id) && kept.insert(id).second) kept_in_order.push_back(id);
    for (int64_t id : recycle_member_ids)
        if (in_group.contains(id)) condemned.insert(id);

    // Every refusal comes before anything is written, the undo entry included.
    if (members.empty()) return fail(kNoKeptOnDisk);
    for (int64_t id : condemned)
        if (kept.contains(id)) return fail(kBothLists);
    for (const auto& m : members)
        if (m.is_raw_linked != 0 && condemned.contains(m.id)) return fail(kLinkedRawRefusal);
    // A kept copy only counts when its file is proven to hold the photograph's bytes: keeping
    // a copy that is gone, emptied, another photo or a link to a copy about to go while the
    // others go would leave the photograph only in the Trash.
    const auto roots = file_guard::Roots::of(root, s);
    // The copy proven here is proven once more by the removal right before the others go.
    std::optional<kept_copy::KeptCopy> kept_proven;
    {
        std::optional<std::string> why;
        for (const auto& m : members) {
            if (!kept.contains(m.id)) continue;
            const auto copy = kept_copy::KeptCopy::of_member(m);
            if (!copy) continue;
            auto proven = kept_copy::prove_kept_copy(conn, recycle::removal_roots(root, &s), *copy);
            if (proven) {
                kept_proven = *copy;
                break;
            }
            if (!why) why = proven.error().sentence;
        }
        if (!kept_proven) return fail(why ? fmt::format("{} {}", kNoKeptOnDisk, *why) : std::string(kNoKeptOnDisk));
    }
    // And it is another file than every copy that goes: a group whose rows name one copy twice
    // (kept, and to go) would otherwise send the photograph itself to the Trash.
    for (const auto& m : members) {
        if (!condemned.contains(m.id)) continue;
        const auto leaving = recycle::group_member_file(root, m);
        if (!leaving) continue;
        auto apart = kept_copy::prove_kept_copy_apart(conn, recycle::removal_roots(root, &s), *kept_proven, *leaving);
        if (!apart) return fail(fmt::format("{} {}", kNoKeptOnDisk, apart.error().sentence));
    }
    // A copy that goes must be the file its row means before any metadata moves or any entry
    // opens: another file at its place stays, and so does everything else of the group. An
    // archived copy that is not the file its row means stays with its rows, as a copy the
    // Trash refuses does, and gives no metadata.
    std::map<int64_t, std::string> archived_refusals;
    for (const auto& m : members) {
        if (!condemned.contains(m.id)) continue;
        if (m.photo_id) {
            auto proof = file_guard::prove_photo(conn, roots, *m.photo_id, file_guard::Act::Recycle);
            if (!proof && proof.error().kind != file_guard::Refusal::Kind::Missing)
                return fail(std::move(proof.error().sentence));
        } else if (m.duplicate_id && !m.archive_path.empty()) {
            auto proof = recycle::prove_archived_duplicate(conn, recycle::removal_roots(root, &s), *m.duplicate_id,
                                                           file_guard::Act::Recycle);
            if (!proof && proof.error().kind != file_guard::Refusal::Kind::Missing)
                archived_refusals.emplace(m.id, std::move(proof.error().sentence));
        }
    }

    if (proven_observer()) proven_observer()();

    const std::optional<int64_t> entry = journal::open_journal_entry(conn, "resolve_group", std::nullopt);

    // Each copy that goes gives the kept photo its blank fields through the removal, once it has
    // left: a copy that stays leaves the kept photo as it was.
    const auto target = merge_target(conn, file_guard::Roots::of(root, s), members, kept);

    // The copies that go, through the removal every deletion shares: proven again, their undo
    // items, rows and the record of their files committed in one transaction before the first
    // file leaves (a catalog that cannot take it is an error and nothing leaves), a kill after
    // that settled at the next launch.
    recycle::MassOutcome early;
    std::vector<recycle::ResolvedItem> items;
    for (const auto& m : members) {
        if (!condemned.contains(m.id)) continue;
        if (const auto no = archived_refusals.find(m.id); no != archived_refusals.end()) {
            early.record_failure(fmt::format("could not recycle {}: {}", m.archive_path, no->second));
            continue;
        }
        recycle::ResolvedItem item;
        if (m.photo_id) {
            auto listed = recycle::list_photo_files(conn, root, *m.photo_id);
            if (!listed) {
                early.record_failure(std::move(listed.error()));
                continue;
            }
            if (std::holds_alternative<recycle::PhotoGone>(*listed)) continue;
            item = std::move(std::get<recycle::ResolvedItem>(*listed));
        } else if (m.duplicate_id) {
            item.target = recycle::GroupMemberDuplicateTarget{m.id, m.duplicate_id};
            if (!m.archive_path.empty())
                item.files.push_back({m.archive_path, static_cast<uint64_t>(m.bytes < 0 ? 0 : m.bytes), {}, {}});
        } else {
            continue;
        }
        if (target) {
            if (m.photo_id) item.merge = recycle::ItemMerge{*target, recycle::MergeFromPhoto{*m.photo_id}};
            else if (m.duplicate_id) item.merge = recycle::ItemMerge{*target, recycle::MergeFromDuplicate{*m.duplicate_id}};
        }
        item.tag = m.id;
        item.keep = kept_proven;
        items.push_back(std::move(item));
    }
    static const std::atomic<bool> never{false};
    const recycle::RecycleBinDisposer to_trash;
    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    recycle::MassRun run{conn,  root,  std::nullopt, "resolve_group", false,       to_trash, probe,
                         false, never, never,        std::nullopt,    &lookalikes, {}};
    run.entry_tried = true;
    run.entry = entry;
    run.settings = &s;
    for (auto& item : items) (void)recycle::take_resolved_item(run, std::move(item));
    (void)recycle::flush_item_batches(run, true);
    recycle::tidy_after_recycle(run);
    recycle::forget_sends(run);
    const int64_t copies_gone = run.items_removed;
    recycle::MassOutcome outcome = std::move(run.outcome);
    outcome.halted = false;
    outcome.halt_reason.clear();
    outcome.accumulate(early);

    std::vector<journal::RecycledMemberSnapshot> recycled;
    for (const auto& settled : run.settled) {
        if (!settled.removed || !entry || settled.undo_last <= settled.undo_after) continue;
        const auto m = std::find_if(members.begin(), members.end(),
                                    [&](const catalog::GroupMemberRow& r) { return r.id == settled.tag; });
        if (m == members.end()) continue;
        // The member's own undo item, the first its removal wrote.
        auto item = conn.query_int(fmt::format("SELECT id FROM undo_items WHERE journal_id={} AND seq={}", *entry,
                                               settled.undo_after + 1));
        if (item && *item) recycled.push_back(snapshot_of(*m, **item, m->photo_id.has_value()));
    }

    for (int64_t id : kept_in_order) run_ignoring(conn, "UPDATE dup_members SET kept=1 WHERE id=?1", id);
    if (outcome.error_count == 0) {
        if (entry) journal::journal_group_resolved(conn, *entry, group_id, kept_in_order, recycled);
        run_ignoring(conn, "UPDATE dup_groups SET resolved_at=datetime('now','localtime') WHERE id=?1", group_id);
    }
    if (entry) journal::close_journal_entry(conn, *entry, summary_of(copies_gone));
    return outcome;
}

Result<recycle::MassOutcome> resolve_group(command::CallContext& ctx, int64_t group_id,
                                           std::vector<int64_t> kept_member_ids,
                                           std::vector<int64_t> recycle_member_ids) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    const settings::Settings s = ctx.state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail("no library configured");
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return resolve_one_group(*conn, root, s, lookalike_index::process_index(), group_id, kept_member_ids, recycle_member_ids);
}

void observe_proven(std::function<void()> observer) { proven_observer() = std::move(observer); }

void register_commands(command::CommandTable& table) { table.bind<&resolve_group>("resolve_group"); }

}  // namespace group_resolve
