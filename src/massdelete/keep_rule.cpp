#include "massdelete/keep_rule.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "recycle/photo_files.h"
#include "recycle/refusals.h"

namespace massdelete {

namespace fs = std::filesystem;

namespace {

// The group's kind while it is open and carries no note; none for a group resolved, noted,
// gone or unreadable, which the rule passes over.
std::optional<std::string> open_group_kind(catalog::Connection& conn, int64_t group_id) {
    auto st = conn.prepare("SELECT kind FROM dup_groups WHERE id=?1 AND resolved_at IS NULL AND note=''");
    if (!st) return std::nullopt;
    st->bind(1, group_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

// The category a member is filed under, as the rules know them. An unreadable or empty
// answer counts as an ordinary picture: the law check still runs for the photo.
std::string member_kind(catalog::Connection& conn, const catalog::GroupMemberRow& m) {
    if (!m.photo_id) return "non_raw";
    auto st = conn.prepare("SELECT routed_kind FROM photos WHERE id=?1");
    if (!st) return "non_raw";
    st->bind(1, *m.photo_id);
    auto row = st->step();
    if (!row || !*row) return "non_raw";
    const auto code = st->column_opt_text(0);
    return code ? recycle::normalize_kind(*code) : "non_raw";
}

struct Choice {
    int64_t group_id = 0;
    int64_t member_id = 0;
};

}  // namespace

Status resolve_keep_rule(catalog::Connection& conn, const fs::path& library_root, std::string_view rule,
                         std::span<const int64_t> group_ids, KeepMode mode, const jobs::PrepareContext& context,
                         const recycle::ItemSink& sink, recycle::MassOutcome& outcome, bool groups_chosen,
                         const file_guard::Roots* given_roots) {
    // Choosing: every copy to keep is known before anything is handed on.
    std::vector<Choice> choices;
    std::unordered_set<int64_t> lookalike_groups;
    std::unordered_set<int64_t> chosen_photos;
    const bool read_contents = rule != "largest";
    const file_guard::Roots roots = given_roots ? *given_roots : file_guard::Roots::library_only(library_root);
    const std::size_t n = group_ids.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (auto stop = jobs::materialize_progress(context, "preparing", i, n)) return fail(*stop);
        const auto kind = open_group_kind(conn, group_ids[i]);
        if (!kind) continue;
        auto members = groups::load_group_members(conn, group_ids[i]);
        if (!members) return fail(std::move(members.error()));
        const auto assessed = conflicts::assess_member_files(conn, roots, *members, read_contents);
        const auto pick = conflicts::pick_member_to_keep(rule, assessed, *kind == "exact");
        // A copy whose file is not the one its row means decides nothing: the group stays open,
        // and the run says why.
        if (pick.kind == conflicts::KeepPick::Kind::Unproven) {
            outcome.record_failure(fmt::format("A duplicate set was left open: {}", pick.why));
            continue;
        }
        if (pick.kind != conflicts::KeepPick::Kind::Chosen || pick.chosen >= members->size()) continue;
        // Look-alikes beside a copy that may be an edit, an enlargement or a turned copy of
        // the camera's file are not resolved by a rule.
        if (*kind != "exact" && rule != "largest" &&
            !conflicts::stands_for_every_copy(assessed, pick, conflicts::detail_look(conn, roots)))
            continue;
        const auto& chosen = (*members)[pick.chosen];
        if (chosen.photo_id) chosen_photos.insert(*chosen.photo_id);
        choices.push_back({group_ids[i], chosen.id});
        if (*kind != "exact") lookalike_groups.insert(group_ids[i]);
    }
    if (auto stop = jobs::materialize_progress(context, "preparing", n, n)) return fail(*stop);

    // Listing: what goes from each group, and what the group keeps.
    const std::size_t m = choices.size();
    for (std::size_t j = 0; j < m; ++j) {
        if (auto stop = jobs::materialize_progress(context, "listing", j, m)) return fail(*stop);
        auto members = groups::load_group_members(conn, choices[j].group_id);
        if (!members) return fail(std::move(members.error()));
        const catalog::GroupMemberRow* chosen = nullptr;
        for (const auto& member : *members)
            if (member.id == choices[j].member_id) chosen = &member;
        if (!chosen) continue;
        // The copy that stays, proven before anything of the group goes.
        const std::optional<kept_copy::KeptCopy> kept = kept_copy::KeptCopy::of_member(*chosen);
        const std::optional<int64_t> kept_photo = chosen->photo_id;
        std::vector<int64_t> kept_ids{chosen->id};
        bool handed_on = false;
        bool left_for_user = false;
        const bool lookalikes_stay = !groups_chosen && lookalike_groups.contains(choices[j].group_id);

        for (const auto& member : *members) {
            if (member.id == chosen->id) continue;
            const std::string code = member_kind(conn, member);
            const bool allowed =
                mode != KeepMode::BestOnly || recycle::sweep_disposition(conn, code) == categories::Disposition::recycle;
            bool refused = code == "unsure" || code == "unknown";
            if (!refused) {
                if (member.photo_id) refused = recycle::recycle_refusal(conn, library_root, *member.photo_id).has_value();
                else refused = member.is_raw_linked != 0;
            }
            if (refused || !allowed) {
                kept_ids.push_back(member.id);
                ++(refused ? outcome.excluded_by_law : outcome.left_by_disposition);
                continue;
            }

            if (lookalikes_stay && (member.hash.empty() || member.hash != chosen->hash)) {
                ++outcome.lookalikes_left;
                left_for_user = true;
                continue;
            }

            recycle::ResolvedItem item;
            if (member.photo_id) {
                // Kept in another group of this run: it stays, and this group does not claim it.
                if (chosen_photos.contains(*member.photo_id)) continue;
                auto listed = recycle::list_photo_files(conn, library_root, *member.photo_id);
                if (!listed) return fail(std::move(listed.error()));
                if (std::holds_alternative<recycle::PhotoGone>(*listed)) continue;
                item = std::move(std::get<recycle::ResolvedItem>(*listed));
                if (kept_photo) item.merge = recycle::ItemMerge{*kept_photo, recycle::MergeFromPhoto{*member.photo_id}};
            } else if (member.duplicate_id) {
                item.target = recycle::GroupMemberDuplicateTarget{member.id, member.duplicate_id};
                if (!member.archive_path.empty())
                    item.files.push_back({member.archive_path, static_cast<uint64_t>(member.bytes < 0 ? 0 : member.bytes)});
                if (kept_photo) item.merge = recycle::ItemMerge{*kept_photo, recycle::MergeFromDuplicate{*member.duplicate_id}};
            } else {
                continue;
            }
            item.keep = kept;
            if (auto ok = sink(std::move(item), outcome); !ok) return ok;
            handed_on = true;
        }

        // A set with a look-alike left for the user stays open: closing it would decide it.
        if (!left_for_user && (mode == KeepMode::Apply || handed_on)) {
            recycle::ResolvedItem closing;
            closing.target = recycle::GroupResolutionTarget{choices[j].group_id, std::move(kept_ids)};
            closing.keep = kept;
            if (auto ok = sink(std::move(closing), outcome); !ok) return ok;
        }
    }
    if (auto stop = jobs::materialize_progress(context, "listing", m, m)) return fail(*stop);
    return {};
}

}  // namespace massdelete
