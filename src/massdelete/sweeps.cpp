/*
 * Provides the figures shown before a duplicate clean-up and the commands that start one. A
 * preflight opens the catalog of the configured library, counts the open members by category, and
 * derives totals and a notice for when little or nothing would go; the sweep adds a Trash plan.
 * The starting commands refuse while the work gate is set, check the typed phrase where one is
 * needed, and pass a selector to start_mass_recycle. The preflight figures are not part of that
 * selector.
 */
#include "massdelete/sweeps.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "jobs/runner.h"
#include "massdelete/group_totals.h"
#include "massdelete/mass_job.h"
#include "recycle/refusals.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace sweeps {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDestination = "the Trash";
constexpr const char* kPermanentDestination =
    "permanently deleted \u2014 bypassing the Trash. This cannot be undone by Orrerium.";

// The test comes before the addition because an unsigned sum wraps around. A total held at the
// maximum cannot pass for a small one that fits the Trash.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string unreadable(std::string_view what, const std::string& cause) {
    return fmt::format("Orrerium could not read {}: {}", what, cause);
}

// Has no error result: when the group totals or the quota cannot be read, the answer is the
// fallback, in which only the payload taken from the category counts is filled in. The preflight
// thus still shows its other figures.
BinPlan bin_plan(catalog::Connection& conn, const fs::path& root, const trashroom::BinProbe& probe,
                 int64_t recyclable_bytes) {
    BinPlan fallback;
    // Cast directly, a negative sum would become a huge unsigned number.
    fallback.payload_bytes = recyclable_bytes < 0 ? 0 : static_cast<uint64_t>(recyclable_bytes);
    auto totals = massdelete::open_group_totals(conn);
    if (!totals) return fallback;
    auto quota = trashroom::bin_fit_for_path(probe, root);
    if (!quota) return fallback;

    BinPlan plan;
    plan.quota_bytes = quota->quota_bytes;
    plan.used_bytes = quota->used_bytes;
    uint64_t files = 0;
    for (const auto& t : *totals) {
        // From here the payload is the sum over the open groups' totals; recyclable_bytes serves
        // only the fallback.
        plan.payload_bytes = saturating_add(plan.payload_bytes, t.bytes);
        // A group reported with 0 members still counts as one file, here and in the slices below,
        // so the two counts agree.
        files = saturating_add(files, std::max<uint64_t>(t.members, 1));
    }
    // The room and the limit are worked out as in resolve_sweep and must stay in step with it: the
    // slice index sent to the job refers to slices cut there with the same arithmetic.
    const uint64_t room = quota->quota_bytes > quota->used_bytes ? quota->quota_bytes - quota->used_bytes : 0;
    // The payload may already stand at the maximum, and adding the margin would then wrap to a
    // small number that seems to fit. The check in `fits` therefore stands before that addition.
    // If the margin were 100, a room of 700 would take a payload of 600 but not 601.
    const bool overflows = plan.payload_bytes > std::numeric_limits<uint64_t>::max() - trashroom::kSafetyMargin;
    plan.fits = !quota->no_bin && !quota->estimated && files <= massdelete::kSliceMemberLimit && !overflows &&
                room >= plan.payload_bytes + trashroom::kSafetyMargin;
    const uint64_t limit = room > trashroom::kSafetyMargin ? room - trashroom::kSafetyMargin : 0;
    // The totals are moved away here, so anything summed over them has to come earlier. Slices are
    // listed even when `fits` is false because the Trash is missing or its quota is an estimate.
    for (const auto& slice : massdelete::slice_groups_for_bin(std::move(*totals), limit)) {
        BinSlice s;
        for (const auto& t : slice) {
            s.files = saturating_add(s.files, std::max<uint64_t>(t.members, 1));
            s.bytes = saturating_add(s.bytes, t.bytes);
        }
        plan.slices.push_back(s);
    }
    return plan;
}

// Holds the connection and the root by value, so the caller keeps the two together for as long as
// it works on the library.
struct OpenLibrary {
    catalog::Connection conn;
    fs::path root;
};

Result<OpenLibrary> open_library(const command::State& state) {
    const settings::Settings s = state.settings_copy();
    // Has to precede the dereference of library_root on the next line, which needs a value to be
    // there.
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return OpenLibrary{std::move(*conn), std::move(root)};
}

}  // namespace

// An empty result means accepted; a value is the sentence to show. Only the typed text is trimmed
// and raised to capitals, so a phrase containing small letters could never match. With a phrase
// such as DELETE, " delete " passes and "delet" does not. Letters outside a to z stay as typed,
// whatever the locale.
std::optional<std::string> confirmation_refusal(std::string_view typed, std::string_view phrase) {
    std::string upper(core::trim_white_space(typed));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == phrase) return std::nullopt;
    return fmt::format("Type {} to confirm. Nothing has been touched.", phrase);
}

void to_json(core::Json& j, const CategorySlice& s) {
    j = core::Json::object();
    j["code"] = s.code;
    j["display"] = s.display;
    j["disposition"] = s.disposition;
    j["members"] = s.members;
    j["bytes"] = s.bytes;
    j["law_refusal"] = s.law_refusal;
    j["example"] = s.example ? core::Json(*s.example) : core::Json(nullptr);
}

// Works in three passes: one query groups the open members by routed kind, a second fetches one
// example filename per code, and the last loop turns each code into a slice with its display name,
// disposition and note. The pair returned holds the number of open groups first.
Result<std::pair<int64_t, std::vector<CategorySlice>>> open_members_by_category(catalog::Connection& conn) {
    constexpr std::string_view what = "the open duplicate members by category";
    auto counted = conn.query_int("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL AND note=''");
    const int64_t open_groups = counted && *counted ? **counted : 0;

    struct Entry {
        int64_t members = 0, bytes = 0, example = 0;
    };
    std::map<std::string, Entry> by_code;  // ascending code, byte by byte
    {
        // The left join keeps members that have no photo row; an inner join would drop them from
        // the totals. They arrive with an empty kind, as do photos without a routed kind, and are
        // counted under non_raw.
        auto st = conn.prepare(
            "SELECT COALESCE(p.routed_kind,''), COUNT(*), COALESCE(SUM(m.bytes),0), MIN(m.id) FROM dup_members m "
            "JOIN dup_groups g ON g.id = m.group_id LEFT JOIN photos p ON p.id = m.photo_id WHERE g.resolved_at IS "
            "NULL AND g.note='' GROUP BY 1");
        if (!st) return fail(unreadable(what, st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return fail(unreadable(what, row.error()));
            if (!*row) break;
            const std::string kind = st->column_text(0);
            const std::string code = kind.empty() ? "non_raw" : recycle::normalize_kind(kind);
            // Different routed kinds may normalize to one code, so a row adds to an existing entry
            // instead of replacing it.
            auto [it, fresh] = by_code.try_emplace(code);
            it->second.members += st->column_int(1);
            it->second.bytes += st->column_int(2);
            const int64_t example = st->column_int(3);
            // A new entry starts with example 0, which would win against every positive id, so the
            // first row sets the value and later rows lower it. Ids 40 and then 12 give 12.
            it->second.example = fresh ? example : std::min(it->second.example, example);
        }
    }

    std::map<int64_t, std::string> names;
    if (!by_code.empty()) {
        constexpr std::string_view examples = "the example filenames for the duplicate-category dialog";
        std::string ids;
        // One member id per code. They are integers from the query above, so the list consists of
        // digits and commas.
        for (const auto& [_, e] : by_code) ids += (ids.empty() ? "" : ",") + std::to_string(e.example);
        // The photo's name comes before the duplicate's. COALESCE passes over null but not over
        // empty text, so a photo with an empty name yields no example even if the duplicate row
        // has a name.
        auto st = conn.prepare(
            "SELECT m.id, COALESCE(p.original_name, d.original_name, '') FROM dup_members m LEFT JOIN photos p ON "
            "p.id = m.photo_id LEFT JOIN duplicates d ON d.id = m.duplicate_id WHERE m.id IN (" + ids + ")");
        if (!st) return fail(unreadable(examples, st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return fail(unreadable(examples, row.error()));
            if (!*row) break;
            names[st->column_int(0)] = st->column_text(1);
        }
    }

    std::vector<CategorySlice> slices;
    for (const auto& [code, e] : by_code) {
        CategorySlice s;
        s.code = code;
        s.disposition = categories::disposition_text(recycle::sweep_disposition(conn, code));
        // These notes do more than inform: both preflights leave a slice out of their recyclable
        // totals when law_refusal is not empty.
        if (code == "unsure") s.law_refusal = categories::kUnsureNote;
        if (code == "unknown") s.law_refusal = categories::kUnknownNote;
        auto category = categories::get_category(conn, code);
        // A failed lookup and an unknown category both fall back to the bare code, so the slice is
        // still listed.
        s.display = category && *category ? (*category)->display : code;
        s.members = e.members;
        s.bytes = e.bytes;
        if (auto it = names.find(e.example); it != names.end() && !it->second.empty()) s.example = it->second;
        slices.push_back(std::move(s));
    }
    // The map delivers ascending codes and a stable sort keeps that order among equals, so the
    // list does not change between calls. With 5 members each, non_raw comes before unsure.
    std::stable_sort(slices.begin(), slices.end(),
                     [](const CategorySlice& a, const CategorySlice& b) { return a.members > b.members; });
    return std::pair{open_groups, std::move(slices)};
}

// The phrase and the two destination texts come from constants, so they are the same in each
// answer whatever the counts are.
void to_json(core::Json& j, const SweepPreflight& p) {
    j = core::Json::object();
    j["open_groups"] = p.open_groups;
    j["slices"] = p.slices;
    j["recyclable_members"] = p.recyclable_members;
    j["recyclable_bytes"] = p.recyclable_bytes;
    j["survivors_kept"] = p.survivors_kept;
    j["against_disposition"] = p.against_disposition;
    j["nothing_because"] = p.nothing_because;
    j["confirm_phrase"] = kConfirmPhrase;
    j["destination"] = kDestination;
    j["permanent_destination"] = kPermanentDestination;
    core::Json bin = core::Json::object();
    bin["fits"] = p.bin.fits;
    bin["quota_bytes"] = p.bin.quota_bytes;
    bin["used_bytes"] = p.bin.used_bytes;
    bin["payload_bytes"] = p.bin.payload_bytes;
    bin["slices"] = core::Json::array();
    for (const auto& s : p.bin.slices) bin["slices"].push_back(core::Json{{"files", s.files}, {"bytes", s.bytes}});
    j["bin"] = std::move(bin);
}

// This form carries no Trash plan, no count against the disposition and no permanent destination,
// since KeepOnlyBestPreflight is computed without a probe and its command has no permanent option.
void to_json(core::Json& j, const KeepOnlyBestPreflight& p) {
    j = core::Json::object();
    j["open_groups"] = p.open_groups;
    j["slices"] = p.slices;
    j["recyclable_members"] = p.recyclable_members;
    j["recyclable_bytes"] = p.recyclable_bytes;
    j["survivors_kept"] = p.survivors_kept;
    j["nothing_because"] = p.nothing_because;
    j["confirm_phrase"] = kConfirmPhrase;
    j["destination"] = kDestination;
}

Result<SweepPreflight> compute_sweep_preflight(catalog::Connection& conn, const fs::path& library_root,
                                               const trashroom::BinProbe& probe) {
    auto stats = open_members_by_category(conn);
    if (!stats) return fail(std::move(stats.error()));
    SweepPreflight p;
    p.open_groups = stats->first;
    p.slices = std::move(stats->second);
    // A sweep counts each category without a law_refusal, whatever its disposition, and notes
    // separately those set to something other than recycle. With 10 members under recycle, 4 under
    // another disposition and 3 in unsure, recyclable_members is 14 and against_disposition is 4.
    for (const auto& s : p.slices) {
        if (!s.law_refusal.empty()) continue;
        p.recyclable_members += s.members;
        p.recyclable_bytes += s.bytes;
        if (s.disposition != "recycle") p.against_disposition += s.members;
    }
    // Assumes one best copy kept per open group; the keep rules are not run here, so this is a
    // forecast.
    p.survivors_kept = p.open_groups;
    // The order matters, because with 0 groups and 0 members all three conditions hold and the
    // first gives the right reason. The last one compares copies with sets: 5 copies in 5 sets may
    // each be the best of their own, while 6 copies in 5 sets must put two into one set, so no
    // notice is given.
    if (p.open_groups == 0)
        p.nothing_because =
            "There are no open duplicate sets in this library, so there is nothing to delete. Run a rescan on this "
            "page if you expected some.";
    else if (p.recyclable_members == 0)
        p.nothing_because =
            "Every copy in your duplicate sets is still waiting in Unsure or Unknown, and Orrerium never deletes one of "
            "those automatically. Sort them on the Sorting page first. Nothing will be deleted.";
    else if (p.recyclable_members <= p.open_groups)
        p.nothing_because = fmt::format(
            "Every one of the {} copy(s) here may turn out to be the best copy of its own set, and the best copy is "
            "never deleted. This could well delete nothing.",
            p.recyclable_members);
    // Comes after the loop because the fallback plan needs the finished byte total.
    p.bin = bin_plan(conn, library_root, probe, p.recyclable_bytes);
    return p;
}

Result<KeepOnlyBestPreflight> compute_keep_only_best_preflight(catalog::Connection& conn) {
    auto stats = open_members_by_category(conn);
    if (!stats) return fail(std::move(stats.error()));
    KeepOnlyBestPreflight p;
    p.open_groups = stats->first;
    p.slices = std::move(stats->second);
    for (const auto& s : p.slices) {
        // Here the category setting decides: only recycle counts, and a law_refusal still
        // excludes. The 10, 4 and 3 members of the sweep example would give 10.
        if (s.disposition != "recycle" || !s.law_refusal.empty()) continue;
        p.recyclable_members += s.members;
        p.recyclable_bytes += s.bytes;
    }
    p.survivors_kept = p.open_groups;
    // Tested in the same order as in the sweep preflight, for the same reason; only the wording
    // differs, as here a zero total can come from the settings alone.
    if (p.open_groups == 0)
        p.nothing_because =
            "There are no open duplicate sets in this library, so there is nothing to keep the best of. Run a rescan "
            "on this page if you expected some.";
    else if (p.recyclable_members == 0)
        p.nothing_because =
            "None of your categories is set to Recycle, so this would keep the best copy of every set and leave every "
            "other copy exactly where it is \u2014 nothing would be deleted. To send the extra copies to the Trash, "
            "use the duplicate clean-up at the top of this page (\u201cSend \u2026 to the Trash\u2026\u201d): it "
            "goes by Orrerium's own protection rules instead of your category settings.";
    else if (p.recyclable_members <= p.open_groups)
        p.nothing_because = fmt::format(
            "Every one of the {} copy(s) a Recycle category governs may turn out to be the best copy of its own set, "
            "and the best copy is never deleted. This could well delete nothing.",
            p.recyclable_members);
    return p;
}

// ---- commands

Result<int64_t> apply_keep(command::CallContext& ctx, std::string rule, std::optional<std::vector<int64_t>> group_ids,
                           std::optional<std::string> confirm) {
    // Checked before the phrase, so during an import the caller is told about the import even if
    // the phrase is wrong too.
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    // Every open group at once is as sweeping as keeping only the best: it asks the same.
    if (!group_ids)
        if (auto refused = confirmation_refusal(confirm.value_or(""))) return fail(std::move(*refused));
    // A list given but empty needs no phrase and is passed on as empty, so it covers no group;
    // turning it into a missing list would widen the run to every open group.
    return massdelete::start_mass_recycle(ctx, massdelete::ApplyKeep{std::move(rule), std::move(group_ids)});
}

// Asks for the phrase even when group ids are given, unlike apply_keep.
Result<int64_t> keep_only_best(command::CallContext& ctx, std::string rule, std::optional<std::vector<int64_t>> group_ids,
                               std::string confirm) {
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    if (auto refused = confirmation_refusal(confirm)) return fail(std::move(*refused));
    return massdelete::start_mass_recycle(ctx, massdelete::KeepOnlyBest{std::move(rule), std::move(group_ids)});
}

// The slice index is not checked here: resolve_sweep compares it with the slices that exist when
// the job runs, and a permanent sweep ignores it.
Result<int64_t> sweep_duplicates(command::CallContext& ctx, std::string rule, std::string confirm, bool permanent,
                                 uint64_t slice_index) {
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    if (auto refused = confirmation_refusal(confirm)) return fail(std::move(*refused));
    return massdelete::start_mass_recycle(ctx, massdelete::SweepDuplicates{std::move(rule), permanent, slice_index});
}

// Reads the library configured at the time of the call and starts no job. The probe asks this
// computer's Trash, while compute_sweep_preflight accepts any BinProbe.
Result<SweepPreflight> sweep_duplicates_preflight(command::CallContext& ctx) {
    auto lib = open_library(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const trashroom::SystemBinProbe probe = trashroom::system_probe();
    return compute_sweep_preflight(lib->conn, lib->root, probe);
}

Result<KeepOnlyBestPreflight> keep_only_best_preflight(command::CallContext& ctx) {
    auto lib = open_library(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    return compute_keep_only_best_preflight(lib->conn);
}

// The preflights are commands of their own, so asking for the figures starts nothing.
void register_commands(command::CommandTable& table) {
    table.bind<&apply_keep>("apply_keep");
    table.bind<&keep_only_best>("keep_only_best");
    table.bind<&sweep_duplicates>("sweep_duplicates");
    table.bind<&sweep_duplicates_preflight>("sweep_duplicates_preflight");
    table.bind<&keep_only_best_preflight>("keep_only_best_preflight");
}

}  // namespace sweeps
