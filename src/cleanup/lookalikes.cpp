/*
 * Decides which members of duplicate groups can give way to the one copy each group keeps, and
 * serves that answer in two forms: a per-connection temp table of photo ids to hide, and totals
 * for a summary command. Both forms page through the groups covered by a likeness threshold and
 * put each through the same selection, so they agree on what is removable. The hidden ids are
 * cached process-wide under a fingerprint of catalog counts, the library root and the threshold,
 * and worked out again when it differs. The summary is computed afresh and splits the removable
 * members into those a clean-up would send and look-alikes that stay.
 */
#include "cleanup/lookalikes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "cleanup/move_aside.h"
#include "cleanup/survey.h"
#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "imaging/lookalike_index.h"
#include "recycle/refusals.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace lookalikes {

namespace fs = std::filesystem;

namespace {

// Out-of-range thresholds are pulled to the nearest end: 80 becomes 95 and 120 becomes 100.
int64_t limited(int64_t threshold) { return std::clamp<int64_t>(threshold, 95, 100); }


// The ids hidden for one fingerprint, kept for the life of the process.
struct HiddenCache {
    // Guards the two fields below, which must change together: the ids mean nothing without the
    // fingerprint they were worked out for.
    std::mutex mutex;
    // Empty until the first successful computation; an empty optional equals no string, so the
    // first lookup always misses.
    std::optional<std::string> fingerprint;
    std::vector<int64_t> ids;
};
HiddenCache& hidden_cache() {
    static HiddenCache cache;
    return cache;
}
// Counts each start of the full walk, including walks that later fail. A refresh answered from the
// cache leaves it unchanged, which makes cache hits observable.
std::atomic<uint64_t> computations{0};

// Walks every covered group in ascending id, its members in hand; a group whose members
// cannot be read is passed over.
template <class F>
Status for_each_covered_group(catalog::Connection& conn, int64_t threshold, F&& visit) {
    // Paging resumes after the last id seen. It moves forward before the members are loaded, so an
    // unreadable group cannot be fetched again and stall the loop.
    int64_t after = 0;
    for (;;) {
        auto page = lookalike_group_page(conn, threshold, after);
        if (!page) return fail(std::move(page.error()));
        if (page->empty()) return {};
        for (const auto& [id, exact] : *page) {
            after = id;
            auto members = groups::load_group_members(conn, id);
            if (!members) continue;
            visit(*members, exact);
        }
    }
}

Result<std::vector<int64_t>> work_out_hidden(catalog::Connection& conn, const fs::path& root, int64_t threshold) {
    computations.fetch_add(1);
    std::vector<int64_t> ids;
    const int64_t t = limited(threshold);
    auto walked = for_each_covered_group(conn, t, [&](const std::vector<catalog::GroupMemberRow>& members, bool exact) {
        // The selection returns positions in `members`, not photo ids; members without a photo id
        // have nothing to hide here and are dropped.
        for (std::size_t i : lookalike_members_to_hide(conn, root, members, exact, t))
            if (members[i].photo_id) ids.push_back(*members[i].photo_id);
    });
    if (!walked) return fail(std::move(walked.error()));
    // A photo may be named by more than one group. Sorting first brings equal ids together, which
    // `std::unique` needs: 7, 3, 7 becomes 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

// Gives no value when either photo lacks a stored fingerprint; the selection below treats that as
// not alike enough, so such a photo stays.
std::optional<int64_t> photo_likeness(catalog::Connection& conn, int64_t a, int64_t b) {
    const auto fa = lookalike_index::stored_fingerprint(conn, a);
    if (!fa) return std::nullopt;
    const auto fb = lookalike_index::stored_fingerprint(conn, b);
    if (!fb) return std::nullopt;
    return lookalike_index::likeness_of(*fa, *fb);
}

Result<std::vector<std::pair<int64_t, bool>>> lookalike_group_page(catalog::Connection& conn, int64_t threshold,
                                                                   int64_t after_id) {
    // The second column turns the group's kind into the flag that later decides whether likeness
    // is checked at all. Ordering by id is what lets the caller pass the last id back as
    // `after_id`.
    const std::string sql = "SELECT g.id, g.kind='exact' FROM dup_groups g WHERE " +
                            cleanup::group_filter_sql(threshold) + " AND g.id > ?1 ORDER BY g.id LIMIT ?2";
    auto st = conn.prepare(sql);
    if (!st) return fail(fmt::format("Orrerium could not read the look-alike duplicate sets: {}", st.error()));
    st->bind(1, after_id).bind(2, kGroupPage);
    std::vector<std::pair<int64_t, bool>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read the look-alike duplicate sets: {}", row.error()));
        if (!*row) return out;
        out.emplace_back(st->column_int(0), st->column_int(1) != 0);
    }
}

namespace {

// The removable copies of a group and the member kept, when one can be kept.
struct Removable {
    // A position in the group's member list, meaningful only when `members` is not empty; it stays
    // 0 when no copy could be chosen.
    std::size_t kept = 0;
    std::vector<std::size_t> members;
};

Removable removable_members(catalog::Connection& conn, const fs::path& root,
                            std::span<const catalog::GroupMemberRow> members, bool exact, int64_t threshold);

}  // namespace

std::vector<std::size_t> lookalike_members_to_hide(catalog::Connection& conn, const fs::path& root,
                                                   std::span<const catalog::GroupMemberRow> members, bool exact,
                                                   int64_t threshold) {
    return removable_members(conn, root, members, exact, threshold).members;
}

namespace {

Removable removable_members(catalog::Connection& conn, const fs::path& root,
                            std::span<const catalog::GroupMemberRow> members, bool exact, int64_t threshold) {
    // `assessed` runs parallel to `members`: the same index means the same copy in both, and
    // `pick.chosen` indexes either.
    const auto assessed = conflicts::assess_member_files(conn, file_guard::Roots::library_only(root), members, false);
    const auto pick = conflicts::rank_members(assessed, exact);
    // Without a clear choice of what to keep, nothing in the group is removable.
    if (pick.kind != conflicts::KeepPick::Kind::Chosen) return {};
    const auto& best = members[pick.chosen];
    const int64_t t = limited(threshold);

    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i == pick.chosen) continue;
        const auto& m = members[i];
        // A member marked kept stays even when another copy was chosen as best, and one whose file
        // is absent is not offered.
        if (!assessed[i].file_exists || m.kept != 0) continue;
        if (!exact) {
            // Look-alikes are judged by their own pictures, which only library photos have.
            if (!m.photo_id || !best.photo_id) continue;
            // Likeness is measured against the chosen copy, not between neighbours. At threshold
            // 95, if B is 97 like the kept A, and C is 97 like B but 93 like A, B is removable and
            // C stays.
            const auto likeness = photo_likeness(conn, *m.photo_id, *best.photo_id);
            if (!likeness || *likeness < t) continue;
        }
        if (m.photo_id) {
            // Any refusal to recycle the photo keeps it out of the list; a member that is no
            // library photo is held back by its raw link instead.
            if (recycle::recycle_refusal(conn, root, *m.photo_id)) continue;
        } else if (m.is_raw_linked != 0) {
            continue;
        }
        out.push_back(i);
    }
    return Removable{pick.chosen, std::move(out)};
}

}  // namespace

std::string catalog_fingerprint(catalog::Connection& conn, std::string_view library_root, int64_t threshold) {
    auto n = [&](std::string_view sql) { return cleanup::scalar_or_zero(conn, sql); };
    int64_t widths = 0, routed = 0, linked = 0;
    if (auto st = conn.prepare("SELECT COUNT(width), SUM(CASE WHEN routed_kind IN ('unsure','unknown') THEN 1 ELSE 0 "
                               "END), SUM(raw_linked) FROM photos")) {
        if (auto row = st->step(); row && *row) {
            // SUM over no rows is NULL in SQL, so an empty photos table is read as 0. If the query
            // fails, all three keep their starting 0.
            widths = st->is_null(0) ? 0 : st->column_int(0);
            routed = st->is_null(1) ? 0 : st->column_int(1);
            linked = st->is_null(2) ? 0 : st->column_int(2);
        }
    }
    // Counts are paired with highest ids or sums so that changes which leave a count alone still
    // show: moving the kept mark from member 4 to member 7 keeps the count at 1 but turns the sum
    // from 4 into 7.
    return fmt::format("{}|{}|g{}.{}.m{}.{}.k{}.{}.p{}.{}.{}.{}", library_root, threshold,
                       n("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL"), n("SELECT MAX(id) FROM dup_groups"),
                       n("SELECT COUNT(*) FROM dup_members"), n("SELECT MAX(id) FROM dup_members"),
                       n("SELECT COUNT(*) FROM dup_members WHERE kept=1"),
                       n("SELECT SUM(id) FROM dup_members WHERE kept=1"), n("SELECT MAX(id) FROM photos"), widths, routed,
                       linked);
}

Status refresh_hidden_lookalikes(catalog::Connection& conn, std::string_view library_root, int64_t threshold) {
    const std::string fingerprint = catalog_fingerprint(conn, library_root, threshold);
    auto& cache = hidden_cache();
    std::optional<std::vector<int64_t>> ids;
    {
        // The lock covers only the lookup and the later store, not the slow walk between them. Two
        // threads that miss together may both compute, and the last to finish fills the cache.
        std::lock_guard lock(cache.mutex);
        if (cache.fingerprint == fingerprint) ids = cache.ids;
    }
    if (!ids) {
        auto worked = work_out_hidden(conn, fs::path(std::string(library_root)), threshold);
        if (!worked) return fail(std::move(worked.error()));
        std::lock_guard lock(cache.mutex);
        cache.fingerprint = fingerprint;
        cache.ids = *worked;
        ids = std::move(*worked);
    }
    // A temp table belongs to one connection, so it is refilled even on a cache hit. Clearing
    // comes before the transaction below.
    if (auto made = conn.exec("CREATE TEMP TABLE IF NOT EXISTS hidden_lookalikes(photo_id INTEGER PRIMARY KEY); "
                              "DELETE FROM temp.hidden_lookalikes;");
        !made)
        return fail(std::move(made.error()));
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    auto st = conn.prepare("INSERT OR IGNORE INTO temp.hidden_lookalikes(photo_id) VALUES (?1)");
    if (!st) return fail(std::move(st.error()));  // `tx` rolls back
    for (int64_t id : *ids) {
        // A stepped statement must be reset before SQLite accepts a new binding.
        st->reset();
        st->bind(1, id);
        if (auto put = st->run(); !put) return fail(std::move(put.error()));
    }
    return tx->commit();
}

uint64_t hidden_lookalike_computations() { return computations.load(); }

void to_json(core::Json& j, const LookalikeSummary& s) {
    j = core::Json::object();
    j["threshold"] = s.threshold;
    j["groups"] = s.groups;
    j["photos"] = s.photos;
    j["bytes"] = s.bytes;
    j["lookalikes"] = s.lookalikes;
}

Result<LookalikeSummary> summarize(catalog::Connection& conn, const fs::path& root, int64_t threshold) {
    LookalikeSummary out;
    out.threshold = limited(threshold);
    // The look-alikes the user ticked in the clean-up under way go with the copies.
    std::set<int64_t> ticked;
    if (auto st = conn.prepare(
            "SELECT f.photo_id FROM dup_plan_files f JOIN dup_plans p ON p.id = f.plan_id WHERE p.kind='cleanup' AND "
            "p.phase NOT IN ('done','abandoned') AND f.role='duplicate' AND f.action='recycle' AND f.refusal=?1 AND "
            "f.photo_id IS NOT NULL")) {
        st->bind(1, std::string(cleanup::kChosenLookalike));
        for (;;) {
            auto row = st->step();
            // A read error ends the loop like the last row does, leaving the ticks gathered so
            // far.
            if (!row || !*row) break;
            ticked.insert(st->column_int(0));
        }
    }
    auto walked =
        for_each_covered_group(conn, out.threshold, [&](const std::vector<catalog::GroupMemberRow>& members, bool exact) {
            const auto named = removable_members(conn, root, members, exact, out.threshold);
            // A clean-up sends on its own only a copy with the very bytes of the one it keeps;
            // a look-alike that is a file of its own stays unless the user ticks it.
            const std::string& kept_hash = members[named.kept].hash;
            int64_t sent = 0;
            for (std::size_t i : named.members) {
                // Two empty hashes do not count as equal bytes. In a look-alike group keeping hash
                // h1, a removable h1 copy is sent, while an unticked h2 copy only raises
                // `lookalikes`.
                if (exact || (!members[i].hash.empty() && members[i].hash == kept_hash) ||
                    (members[i].photo_id && ticked.contains(*members[i].photo_id))) {
                    ++sent;
                    out.bytes += std::max<int64_t>(members[i].bytes, 0);
                } else {
                    ++out.lookalikes;
                }
            }
            // A group whose removable members all stay adds to `lookalikes` but not to `groups` or
            // `photos`.
            if (sent == 0) return;
            ++out.groups;
            out.photos += sent;
        });
    if (!walked) return fail(std::move(walked.error()));
    return out;
}

Result<LookalikeSummary> lookalike_summary(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    // Must come before `library_root` is dereferenced on the next line.
    if (settings::is_blank(s.library_root)) return fail("no library configured");
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return summarize(*conn, root, s.likeness_threshold);
}

void register_commands(command::CommandTable& table) { table.bind<&lookalike_summary>("lookalike_summary"); }

}  // namespace lookalikes
