/*
 * Turns a selector into a stream of items, each naming a target, the files that go with it and,
 * for duplicates, the copy that must stay. `resolve_selector` picks the resolver for the
 * selector's type; the resolver reads its rows, asks before each step whether the job should stop,
 * and hands items to the sink one by one. The sink may carry items out while resolving is still
 * going on, so the listings of rows are finished before the first item leaves, and details are
 * looked up late. An error from the sink or a stop sentence ends the resolver at once and is
 * passed up unchanged, because the job compares its text.
 */
#include "massdelete/resolve.h"

#include <vector>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "duplicates/groups.h"
#include "massdelete/keep_rule.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "recycle/disposal.h"
#include "library/kept_copy.h"
#include "library/orphan_scan.h"
#include "recycle/row_proof.h"
#include "recycle/photo_files.h"
#include "recycle/refusals.h"
#include "recycle/row_proof.h"
#include "massdelete/resolve_duplicates.h"

namespace massdelete {

namespace fs = std::filesystem;

namespace {

std::string unreadable(std::string_view what, const std::string& error) {
    return fmt::format("Orrerium could not read {}: {}", what, error);
}

// Every id of a one-column listing, read whole before any item leaves.
Result<std::vector<int64_t>> list_ids(catalog::Connection& conn, const char* sql, int64_t param,
                                      std::string_view what) {
    // The one parameter is bound as ?1, so the statement must use it and return the id as its
    // first column.
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, param);
    std::vector<int64_t> ids;
    for (;;) {
        auto row = st->step();
        // A listing that breaks off halfway is an error and not a short list; otherwise part of a
        // folder would pass for the whole of it.
        if (!row) return fail(unreadable(what, row.error()));
        if (!*row) break;
        ids.push_back(st->column_int(0));
    }
    return ids;
}

// Each photo's files are listed just before it is handed on, not up front, so the item reflects
// the catalog at that moment.
Status hand_photos(catalog::Connection& conn, const fs::path& root, const std::vector<int64_t>& ids,
                   const jobs::PrepareContext& context, recycle::MassOutcome& outcome, const recycle::ItemSink& sink) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Asked before every photo, so a pause or stop takes effect between two items. For 3 ids
        // the progress reads 0, 1 and 2 of 3.
        if (auto stop = jobs::materialize_progress(context, "preparing", i, ids.size())) return fail(*stop);
        auto listed = recycle::list_photo_files(conn, root, ids[i]);
        if (!listed) return fail(listed.error());
        // A photo that has left the catalog since its id was chosen is no error; the rest still
        // go.
        if (std::holds_alternative<recycle::PhotoGone>(*listed)) continue;
        if (auto ok = sink(std::move(std::get<recycle::ResolvedItem>(*listed)), outcome); !ok) return ok;
    }
    return {};
}

// Covers the files of a folder that wait in the review queue and so have no row among its photos.
// Each row yields an item even when no file goes with it, so that the row itself is still dealt
// with.
Status resolve_held_files(catalog::Connection& conn, const fs::path& root, int64_t folder_id,
                          const jobs::PrepareContext& context, recycle::MassOutcome& outcome, const recycle::ItemSink& sink) {
    struct Held {
        int64_t id = 0;
        std::string rel;
        int64_t raw_linked = 0;
        int64_t size = 0;
    };
    // Filled in a scope of its own, so the statement is finished before the sink starts working.
    std::vector<Held> held;
    {
        auto st = conn.prepare("SELECT id, held_rel_path, raw_linked, size FROM review_queue WHERE folder_id=?1");
        if (!st) return fail(st.error());
        st->bind(1, folder_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(unreadable("this folder's held review files", row.error()));
            if (!*row) break;
            held.push_back({st->column_int(0), st->column_text(1), st->column_int(2), st->column_int(3)});
        }
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (auto stop = jobs::materialize_progress(context, "listing", i, held.size())) return fail(*stop);
        recycle::ResolvedItem item;
        item.target = recycle::HeldReviewTarget{held[i].id};
        // A linked file is only marked as linked: no path is added, so the item names nothing to
        // remove from disk.
        if (held[i].raw_linked != 0) {
            item.linked = 1;
        } else if (auto path = recycle::library_file_path(root, held[i].rel)) {
            // A negative stored size counts as 0. Cast directly, -1 would become
            // 18446744073709551615 and swamp any total of bytes.
            item.files.push_back({*path, static_cast<uint64_t>(held[i].size < 0 ? 0 : held[i].size)});
        }
        if (auto ok = sink(std::move(item), outcome); !ok) return ok;
    }
    return {};
}

// Every orphan of the library's own caches, the whole list: not only the first ones the
// verification showed. Missing and untracked files are never touched.
Status resolve_orphans(const fs::path& root, const jobs::PrepareContext& context, recycle::MassOutcome& outcome,
                       const recycle::ItemSink& sink) {
    auto scan = library::scan_orphans(root, std::nullopt, std::nullopt, library::kNoScanLimit);
    if (!scan) return fail(scan.error());
    const auto& orphans = scan->orphans;
    for (std::size_t i = 0; i < orphans.size(); ++i) {
        if (auto stop = jobs::materialize_progress(context, "preparing", i, orphans.size())) return fail(*stop);
        const std::string_view rel = core::trim_white_space(orphans[i]);
        // Joining an empty path to the root would name the library folder itself as the file to
        // remove.
        if (rel.empty()) continue;
        recycle::ResolvedItem item;
        item.target = recycle::OrphanFileTarget{};
        const fs::path file = root / fs::path(rel);
        std::error_code ec;
        // On failure `file_size` returns the largest possible value, so the error code is checked
        // and the size taken as 0. The file is handed on all the same.
        const auto size = fs::file_size(file, ec);
        item.files.push_back({file, ec ? 0 : static_cast<uint64_t>(size)});
        if (auto ok = sink(std::move(item), outcome); !ok) return ok;
    }
    return {};
}

// Empties the duplicates archive row by row. A row's file goes only when a live photo with the
// same bytes is proven first; rows without such a photo stay and are reported.
Status resolve_empty_archive(catalog::Connection& conn, const fs::path& root, const jobs::PrepareContext& context,
                             recycle::MassOutcome& outcome, const recycle::ItemSink& sink) {
    struct Archived {
        int64_t id = 0;
        std::string archive_path;
        int64_t raw_linked = 0;
        int64_t size = 0;
        std::string hash, name;
    };
    std::vector<Archived> rows;
    {
        // Missing text is read as an empty string, so a row without a path, hash or name still
        // reaches the decision below.
        auto st = conn.prepare(
            "SELECT id, COALESCE(archive_path,''), raw_linked, size, COALESCE(hash,''), COALESCE(original_name,'') "
            "FROM duplicates");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(unreadable("the archived duplicates", row.error()));
            if (!*row) break;
            rows.push_back({st->column_int(0), st->column_text(1), st->column_int(2), st->column_int(3),
                            st->column_text(4), st->column_text(5)});
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto stop = jobs::materialize_progress(context, "preparing", i, rows.size())) return fail(*stop);
        const Archived& a = rows[i];
        recycle::ResolvedItem item;
        item.target = recycle::ArchivedDuplicateTarget{a.id};
        // Linked rows are settled before the proof: no file of theirs is named, so no other copy
        // has to stand in for it.
        if (a.raw_linked != 0) {
            item.linked = 1;
        } else if (auto live = kept_copy::prove_live_copy(conn, recycle::removal_roots(root, nullptr), a.hash,
                                                          a.archive_path)) {
            item.files.push_back({a.archive_path, static_cast<uint64_t>(a.size < 0 ? 0 : a.size), {}, {}});
            // The photo that proved the bytes travels with the item as the copy to keep, tying the
            // removal to that photo.
            item.keep = kept_copy::KeptCopy::photo(live->photo_id);
        } else {
            // The last copy of those bytes that Orrerium can find: it stays.
            ++outcome.archived_last_copies_kept;
            outcome.record_failure(recycle::last_copy_sentence(a.name, a.archive_path));
            continue;
        }
        if (auto ok = sink(std::move(item), outcome); !ok) return ok;
    }
    return {};
}

// Unlike the other resolvers, this one gets its ids from the user's selection, so each row is read
// in turn and its path tested against the library's folders and other vaults before anything is
// handed on.
Status resolve_meme_files(catalog::Connection& conn, const std::vector<int64_t>& ids, const fs::path& root,
                          const settings::Settings* settings, const jobs::PrepareContext& context,
                          recycle::MassOutcome& outcome, const recycle::ItemSink& sink) {
    // The library by what its folders are, wherever the settings put them (a memes or
    // screenshots folder outside the library holds the library's photos): a candidate there,
    // or reached through a second mount of one, is a library file all the same.
    std::vector<fs::path> own{root};
    // Without settings only the library root counts as the library's own.
    if (settings)
        for (const auto& folder : library::filing_folders(*settings)) own.push_back(folder.folder);
    const library::PlaceSet library_folder(own);
    const recycle::VaultPlaces places = recycle::vault_places();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (auto stop = jobs::materialize_progress(context, "preparing", i, ids.size())) return fail(*stop);
        std::string path;
        int64_t bytes = 0;
        {
            auto st = conn.prepare("SELECT path, bytes FROM meme_candidates WHERE id=?1");
            if (!st) return fail(st.error());
            st->bind(1, ids[i]);
            auto row = st->step();
            if (!row) return fail(row.error());
            // A candidate that is no longer listed is passed over.
            if (!*row) continue;
            path = st->column_text(0);
            bytes = st->column_int(1);
        }
        // Library files leave only as photos, never as loose candidate files; another vault's
        // files never leave from here at all.
        if (library_folder.holds(fs::path(path))) continue;
        if (recycle::other_vault_name(own, fs::path(path), places)) continue;
        recycle::ResolvedItem item;
        item.target = recycle::MemeCandidateTarget{ids[i]};
        // The size is the one the scan stored, not a fresh reading of the file; a negative one
        // counts as 0.
        item.files.push_back({path, static_cast<uint64_t>(bytes < 0 ? 0 : bytes)});
        if (auto ok = sink(std::move(item), outcome); !ok) return ok;
    }
    return {};
}

// Every duplicate of every group whose best copy is already settled (resolved groups that
// still have members included). A group goes only towards a kept copy that is on disk:
// without one, recycling the others could lose the photograph itself.
Status resolve_all_duplicates(catalog::Connection& conn, const fs::path& root, const jobs::PrepareContext& context,
                              recycle::MassOutcome& outcome, const recycle::ItemSink& sink) {
    constexpr std::string_view what = "the duplicate groups with a settled best copy";
    std::vector<int64_t> ids;
    {
        // Whether a group is resolved is not asked: one kept member and an empty note are enough.
        // A group where no copy was marked as kept is not listed.
        auto st = conn.prepare(
            "SELECT g.id FROM dup_groups g WHERE g.note='' AND EXISTS (SELECT 1 FROM dup_members m "
            "WHERE m.group_id=g.id AND m.kept=1) ORDER BY g.id");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(unreadable(what, row.error()));
            if (!*row) break;
            ids.push_back(st->column_int(0));
        }
    }
    // Counts the copies that stay although they are not the kept one: those of groups without a
    // proven copy, and those a rule refuses.
    int64_t left_alone = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (auto stop = jobs::materialize_progress(context, "preparing", i, ids.size())) return fail(*stop);
        auto members = groups::load_group_members(conn, ids[i]);
        if (!members) return fail(std::move(members.error()));
        std::vector<int64_t> kept_ids;
        // The copy that stays: the first kept member proven to hold its bytes.
        std::optional<kept_copy::KeptCopy> keep;
        for (const auto& m : *members) {
            if (m.kept == 0) continue;
            // Every kept member is noted, also after a proven one is found. If members 4 and 7 are
            // kept and only 7 can be proven, `keep` is 7 and `kept_ids` is {4, 7}.
            kept_ids.push_back(m.id);
            if (keep) continue;
            const auto copy = kept_copy::KeptCopy::of_member(m);
            if (copy && kept_copy::prove_kept_copy(conn, recycle::removal_roots(root, nullptr), *copy)) keep = copy;
        }
        // The members are loaded after the group ids, so a group may have lost its kept mark in
        // between; then nothing of it goes.
        if (kept_ids.empty()) continue;
        if (!keep) {
            // Only the members not marked as kept are counted: a group of 1 kept and 3 others adds
            // 3.
            for (const auto& m : *members) left_alone += m.kept == 0 ? 1 : 0;
            continue;
        }
        bool handed_on = false;
        for (const auto& m : *members) {
            if (m.kept != 0) continue;
            // The linked mark is tested first and needs no lookup; the refusal rules are asked
            // only for members that are photos.
            const bool refused = m.is_raw_linked != 0 ||
                                 (m.photo_id && recycle::recycle_refusal(conn, root, *m.photo_id).has_value());
            if (refused) {
                ++left_alone;
                // A refused copy stays, so it joins the kept ids and the closing item names it
                // among the copies that remain.
                kept_ids.push_back(m.id);
                continue;
            }
            recycle::ResolvedItem item;
            if (m.photo_id) {
                auto listed = recycle::list_photo_files(conn, root, *m.photo_id);
                if (!listed) return fail(listed.error());
                if (std::holds_alternative<recycle::PhotoGone>(*listed)) continue;
                item = std::move(std::get<recycle::ResolvedItem>(*listed));
            } else if (m.duplicate_id) {
                // A copy with no photo is aimed at through its membership and its duplicate row.
                // With an empty archive path the item carries no file but is still handed on.
                item.target = recycle::GroupMemberDuplicateTarget{m.id, m.duplicate_id};
                if (!m.archive_path.empty())
                    item.files.push_back({m.archive_path, static_cast<uint64_t>(m.bytes < 0 ? 0 : m.bytes)});
            } else {
                continue;
            }
            // Every copy that goes carries the same proven copy, so each removal can be held
            // against it.
            item.keep = keep;
            if (auto ok = sink(std::move(item), outcome); !ok) return ok;
            handed_on = true;
        }
        // Closed only if something was handed on, and last, when `kept_ids` is complete. With A
        // kept, B refused and C handed on, the closing item names A and B; had C been refused too,
        // there would be none.
        if (handed_on) {
            recycle::ResolvedItem closing;
            closing.target = recycle::GroupResolutionTarget{ids[i], std::move(kept_ids)};
            if (auto ok = sink(std::move(closing), outcome); !ok) return ok;
        }
    }
    if (auto stop = jobs::materialize_progress(context, "preparing", ids.size(), ids.size())) return fail(*stop);
    // Written once after the last group, as one total for refused copies and for groups without a
    // proven copy.
    outcome.excluded_by_law = left_alone;
    return {};
}

}  // namespace

// One entry point for all selector types. `settings` may be null, which narrows the roots to the
// library alone, and `probe` may be null, which makes a sweep ask the system.
Status resolve_selector(catalog::Connection& conn, const fs::path& library_root, const MassSelector& selector,
                        const jobs::PrepareContext& context, recycle::MassOutcome& outcome, const recycle::ItemSink& sink,
                        const trashroom::BinProbe* probe, const settings::Settings* settings) {
    // Where the copies a keep rule weighs are proven: the library and the folders its settings name.
    const file_guard::Roots roots =
        settings ? file_guard::Roots::of(library_root, *settings) : file_guard::Roots::library_only(library_root);
    return std::visit(
        [&](const auto& alt) -> Status {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            // Chosen at compile time because the alternatives have different fields: `folder_id`,
            // for example, must not be looked for in a type that lacks it.
            if constexpr (std::is_same_v<Alt, EmptyArchive>) {
                return resolve_empty_archive(conn, library_root, context, outcome, sink);
            } else if constexpr (std::is_same_v<Alt, RecycleOrphans>) {
                return resolve_orphans(library_root, context, outcome, sink);
            } else if constexpr (std::is_same_v<Alt, DeleteFolder>) {
                auto ids = list_ids(conn, "SELECT id FROM photos WHERE folder_id=?1", alt.folder_id,
                                    "this folder's photos");
                if (!ids) return fail(ids.error());
                // Photos first, then the held files; a stop or error among the photos leaves the
                // held files untouched.
                if (auto ok = hand_photos(conn, library_root, *ids, context, outcome, sink); !ok) return ok;
                return resolve_held_files(conn, library_root, alt.folder_id, context, outcome, sink);
            } else if constexpr (std::is_same_v<Alt, DeleteImport>) {
                auto ids = list_ids(conn, "SELECT id FROM photos WHERE batch_id=?1", alt.batch_id,
                                    "this import's photos");
                if (!ids) return fail(ids.error());
                return hand_photos(conn, library_root, *ids, context, outcome, sink);
            } else if constexpr (std::is_same_v<Alt, RecycleMemes>) {
                return hand_photos(conn, library_root, alt.photo_ids, context, outcome, sink);
            } else if constexpr (std::is_same_v<Alt, RecycleMemeFiles>) {
                return resolve_meme_files(conn, alt.candidate_ids, library_root, settings, context, outcome, sink);
            } else if constexpr (std::is_same_v<Alt, ApplyKeep> || std::is_same_v<Alt, KeepOnlyBest>) {
                // The listed groups (none for an empty list), else every open group without a note.
                auto ids = groups::unresolved_group_ids(conn, alt.group_ids);
                if (!ids) return fail(ids.error());
                // Both selectors share one resolver and differ only in mode: Apply closes a group
                // even if none of its copies went, BestOnly does not.
                const KeepMode mode = std::is_same_v<Alt, ApplyKeep> ? KeepMode::Apply : KeepMode::BestOnly;
                // Groups the caller named were chosen; every open group at once was not.
                return resolve_keep_rule(conn, library_root, alt.rule, *ids, mode, context, sink, outcome,
                                         alt.group_ids.has_value(), &roots);
            } else if constexpr (std::is_same_v<Alt, RecycleAllDuplicates>) {
                return resolve_all_duplicates(conn, library_root, context, outcome, sink);
            } else if constexpr (std::is_same_v<Alt, SweepDuplicates>) {
                if (probe) return resolve_sweep(conn, library_root, alt, *probe, context, outcome, sink, &roots);
                // The temporary probe lives until the call returns, which is as long as the sweep
                // needs its argument.
                return resolve_sweep(conn, library_root, alt, trashroom::system_probe(), context, outcome, sink, &roots);
            } else {
                // A selector type added without a branch of its own ends up here and stops the
                // build, instead of being resolved as a triage pattern.
                static_assert(std::is_same_v<Alt, TriagePattern>, "every selector operation resolves");
                return resolve_triage_pattern(conn, library_root, alt, context, outcome, sink, &roots);
            }
        },
        selector);
}

}  // namespace massdelete
