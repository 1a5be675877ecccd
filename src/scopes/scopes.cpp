/*
 * Turns a tagged request into a set of photos and an action, decides photo by photo what the
 * action may touch, and then either describes the result or starts a job. The dry run and the
 * start share one path (open the library, refuse, resolve, plan), so both judge by the same rules.
 * A refile job is given only the scope and the action as JSON, and resolves and plans again when
 * it runs; a recycle job is given the ids planned at the start. The job body, its undo and its
 * mending are tied together by the word `scope_refile`, registered at the end.
 */
#include "scopes/scopes.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "library/folders.h"
#include "massdelete/mass_job.h"
#include "settings/published.h"
#include "settings/store.h"
#include "sorting/meme.h"
#include "sorting/organize.h"
#include "undo/restore_job.h"

namespace scopes {

namespace fs = std::filesystem;
using categories::RoutedKind;

namespace {

// Each id takes one bound parameter, and SQLite limits how many a statement may have. A selection
// of 900 photos is therefore read in three statements of 400, 400 and 100.
constexpr std::size_t kIdsPerStatement = 400;
constexpr const char* kInPlace = "it is already exactly where this would put it";

// ---- the tagged records, read as a strict JSON reader reads them

Result<std::string_view> tag_of(const core::Json& v, const char* key, const char* record) {
    // Tested before the lookup, so that a number or a list is reported as the wrong type and not
    // as an object with a field missing.
    if (!v.is_object())
        return fail(fmt::format("invalid type: {}, expected internally tagged enum {}", core::describe_json_value(v),
                                record));
    const auto it = v.find(key);
    if (it == v.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return fail(fmt::format("invalid type: {}, expected variant identifier", core::describe_json_value(*it)));
    // The view points into the string held by `v`; it is good only while the caller keeps that
    // JSON value alive and unchanged.
    return std::string_view(it->get_ref<const std::string&>());
}

// Expects `v` to have passed tag_of, which has already established that it is an object. An empty
// string is accepted here; what the text means is checked when the scope is resolved or the action
// planned.
Result<std::string> text_field(const core::Json& v, const char* key) {
    const auto it = v.find(key);
    if (it == v.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*it)));
    return it->get<std::string>();
}

// "1,250".
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three: in 1250 that is at i = 1 with three left. The test for i > 0 keeps 100 from
        // becoming ",100".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// `condition` is pasted into the SQL as it is, so it must be text of the program and never
// something a caller sent. `label` only completes the sentence of a read failure.
Result<std::vector<ScopePhoto>> select_where(catalog::Connection& conn, std::string_view condition,
                                             std::string_view label) {
    auto st = conn.prepare(fmt::format("SELECT {} FROM photos WHERE {} ORDER BY id", kScopePhotoColumns, condition));
    if (!st) return fail(std::move(st.error()));
    return collect_scope_photos(*st, label);
}

constexpr const char* kOrdinaryPhotographs =
    "These are the ordinary photographs of your library, and Orrerium never sends them to the Trash as a whole "
    "category — the library scope leaves them out too. Recycle a photograph by selecting it on a page; emptying "
    "a library is “Remove all data” in Settings, and it stays there. Nothing has been touched.";

// Unsure and Unknown are never a delete queue, however the scope names them, and neither are
// the library's ordinary photographs (what the library scope leaves out of a recycle).
std::optional<std::string> recycle_refused_for(const ActionScope& scope, const ScopeAction& action) {
    // Other scopes pass this check as a whole; when recycling, their photos are still asked about
    // one at a time in plan_action.
    if (!std::holds_alternative<Recycle>(action)) return std::nullopt;
    const auto* category = std::get_if<CategoryScope>(&scope);
    if (!category) return std::nullopt;
    // Trimmed as resolve_scope trims it, so that a code sent with spaces around it, such as "
    // unsure ", meets the same refusal.
    const std::string_view code = core::trim_white_space(category->code);
    if (code == "unknown") return std::string(categories::kUnknownNote);
    if (code == "unsure") return std::string(categories::kUnsureNote);
    if (code == "others") return std::string(kOrdinaryPhotographs);
    return std::nullopt;
}

std::string universe_of(const ActionScope& scope, const ScopeAction& action) {
    if (std::holds_alternative<PageScope>(scope)) return "Only the photos you can see or have selected right now.";
    if (std::holds_alternative<CategoryScope>(scope))
        return "Every photo filed under this category, not just the ones on screen.";
    // The library scope covers different photos for a recycle than for the other actions, so its
    // sentence differs too. It has to agree with the condition resolve_scope picks for the
    // library.
    if (std::holds_alternative<Recycle>(action))
        return "Every photo the router has filed into a review folder, anywhere in your library. Photographs sitting "
               "in your library itself are never included \u2014 emptying a library is \u201cRemove all data\u201d "
               "in Settings, and it stays there.";
    return "Every photo in your library, filed or not.";
}

// What the dry run and the start both do before they differ: the library, the never-a-
// delete-queue refusals, the scope resolved and the action planned.
struct Planned {
    // Holds the open catalog, so the connection lasts as long as the Planned does.
    // scope_action_start relies on this to close it before a job starts.
    meme::LibraryCatalog lib;
    std::vector<ScopePhoto> photos;
    ScopePlan plan;
    std::string display;
};
Result<Planned> open_and_plan(const command::State& state, const ActionScope& scope, const ScopeAction& action) {
    auto lib = meme::open_library_catalog(state);
    if (!lib) return fail(std::move(lib.error()));
    // Refused before a photo is read, so a forbidden category gets its own explanation and not a
    // list of excluded photos.
    if (auto refused = recycle_refused_for(scope, action)) return fail(std::move(*refused));
    auto photos = resolve_scope(lib->conn, scope, action);
    if (!photos) return fail(std::move(photos.error()));
    auto plan = plan_action(lib->conn, lib->root, *photos, action);
    if (!plan) return fail(std::move(plan.error()));
    // Taken while `lib` still owns the connection; the return below moves it away.
    std::string display = scope_display(lib->conn, scope, action);
    return Planned{std::move(*lib), std::move(*photos), std::move(*plan), std::move(display)};
}

}  // namespace

// Also reads back what action_scope_json wrote into a job's parameters, so the two must change
// together. The tag is compared exactly, and fields that aren't looked for are ignored. A category
// code is kept as sent and checked only in resolve_scope.
Result<ActionScope> read_action_scope(const core::Json& v) {
    auto tag = tag_of(v, "kind", "ActionScope");
    if (!tag) return fail(std::move(tag.error()));
    if (*tag == "page") {
        const auto it = v.find("photo_ids");
        if (it == v.end()) return fail(std::string("missing field `photo_ids`"));
        auto ids = command::ArgCodec<std::vector<int64_t>>::read(*it);
        if (!ids) return fail(std::move(ids.error()));
        return PageScope{std::move(*ids)};
    }
    if (*tag == "category") {
        auto code = text_field(v, "code");
        if (!code) return fail(std::move(code.error()));
        return CategoryScope{std::move(*code)};
    }
    if (*tag == "library") return LibraryScope{};
    return fail(fmt::format("unknown variant `{}`, expected one of `page`, `category`, `library`",
                            core::utf8_lossy(*tag)));
}

// The counterpart for actions, paired with scope_action_json. The target of a reclassify isn't
// checked here; plan_action does that against the catalog. `recycle` is a valid action to read,
// though the refile job turns it down.
Result<ScopeAction> read_scope_action(const core::Json& v) {
    auto tag = tag_of(v, "action", "ScopeAction");
    if (!tag) return fail(std::move(tag.error()));
    if (*tag == "approve") return Approve{};
    if (*tag == "reclassify") {
        auto into = text_field(v, "into");
        if (!into) return fail(std::move(into.error()));
        return Reclassify{std::move(*into)};
    }
    if (*tag == "recycle") return Recycle{};
    return fail(fmt::format("unknown variant `{}`, expected one of `approve`, `reclassify`, `recycle`",
                            core::utf8_lossy(*tag)));
}

core::Json action_scope_json(const ActionScope& scope) {
    core::Json j = core::Json::object();
    j["kind"] = std::string(scope_word(scope));
    // The ids are written as they came, repeats included; resolve_scope drops repeats each time it
    // runs.
    if (const auto* page = std::get_if<PageScope>(&scope)) j["photo_ids"] = page->photo_ids;
    if (const auto* category = std::get_if<CategoryScope>(&scope)) j["code"] = category->code;
    return j;
}

core::Json scope_action_json(const ScopeAction& action) {
    core::Json j = core::Json::object();
    j["action"] = std::string(action_word(action));
    if (const auto* r = std::get_if<Reclassify>(&action)) j["into"] = r->into;
    return j;
}

std::string_view scope_word(const ActionScope& scope) {
    // Picked by the variant's index, so the words must stand in the order of its alternatives, and
    // a new alternative needs a word here or the lookup runs past the array. read_action_scope
    // accepts these same words.
    static constexpr std::string_view kWords[] = {"page", "category", "library"};
    return kWords[scope.index()];
}

std::string_view action_word(const ScopeAction& action) {
    // Bound to the order of ScopeAction's alternatives in the same way, and to the words
    // read_scope_action accepts.
    static constexpr std::string_view kWords[] = {"approve", "reclassify", "recycle"};
    return kWords[action.index()];
}

// Expects a statement that is already bound and selects kScopePhotoColumns, since the columns are
// read by position. No rows gives an empty list; a failing step drops the rows read so far, so a
// partial scope is never returned.
Result<std::vector<ScopePhoto>> collect_scope_photos(catalog::Statement& rows, std::string_view label) {
    std::vector<ScopePhoto> out;
    for (;;) {
        auto more = rows.step();
        if (!more) return fail(fmt::format("Orrerium could not read {}: {}", label, more.error()));
        if (!*more) return out;
        ScopePhoto p;
        p.id = rows.column_int(0);
        p.original_name = rows.column_text(1);
        p.size = rows.column_int(2);
        p.is_video = rows.column_int(3) != 0;
        p.raw_linked = rows.column_int(4) != 0;
        p.not_a_meme = rows.column_int(5) != 0;
        // Kept optional because NULL has a meaning: plan_action takes a photo without a routed
        // kind as lying in the library itself.
        p.routed_kind = rows.column_opt_text(6);
        p.sort_verdict = rows.column_text(7);
        p.meme_reasons = rows.column_text(8);
        out.push_back(std::move(p));
    }
}

Result<std::vector<ScopePhoto>> resolve_scope(catalog::Connection& conn, const ActionScope& scope,
                                              const ScopeAction& action) {
    if (const auto* page = std::get_if<PageScope>(&scope)) {
        // A photo listed twice is one photo of the scope.
        std::vector<int64_t> ids;
        std::set<int64_t> seen;
        // One IN list returns a repeated id once, but the same id in two chunks would come back
        // twice and be planned twice. The ids 7, 3, 7 become 7, 3.
        for (int64_t id : page->photo_ids)
            if (seen.insert(id).second) ids.push_back(id);
        std::vector<ScopePhoto> out;
        // Rows are sorted by id within a chunk, not across chunks, so a selection of more than 400
        // need not come out in id order. An id with no photo gives no row and no error.
        for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
            const std::size_t n = std::min(kIdsPerStatement, ids.size() - at);
            std::string marks;
            // Three ids give "?,?,?". The ids are bound, and only the marks go into the SQL text.
            for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
            auto st = conn.prepare(
                fmt::format("SELECT {} FROM photos WHERE id IN ({}) ORDER BY id", kScopePhotoColumns, marks));
            if (!st) return fail(std::move(st.error()));
            for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 1), ids[at + i]);
            auto chunk = collect_scope_photos(*st, "the photos you selected");
            if (!chunk) return fail(std::move(chunk.error()));
            std::move(chunk->begin(), chunk->end(), std::back_inserter(out));
        }
        return out;
    }
    if (const auto* category = std::get_if<CategoryScope>(&scope)) {
        const std::string code(core::trim_white_space(category->code));
        if (code.empty()) return fail(std::string("No category was named, so there is nothing to act on."));
        auto filter = categories::routed_kind_filter(conn, code);
        if (!filter) return fail(std::move(filter.error()));
        // A filter for a different code than the one asked for would act on photos the user didn't
        // name, so anything but an exact match is refused.
        if (filter->code != code)
            return fail(fmt::format("Orrerium cannot act on a whole category called \u201c{}\u201d \u2014 it is not a "
                                    "folder photos are filed into, or it is switched off. Nothing has been touched.",
                                    code));
        // The filter's condition is fixed text of the program's own, never the code sent.
        return select_where(conn, filter->condition, "this category's photos");
    }
    // Recycling the library reaches only photos that have been filed somewhere; approving and
    // reclassifying start from every row and leave the narrowing to plan_action.
    return select_where(conn, std::holds_alternative<Recycle>(action) ? "routed_kind IS NOT NULL" : "1=1",
                        "your library's photos");
}

std::string scope_display(catalog::Connection& conn, const ActionScope& scope, const ScopeAction& action) {
    if (const auto* page = std::get_if<PageScope>(&scope)) {
        const uint64_t n = page->photo_ids.size();
        return fmt::format("the {} photo{} on this page", grouped(n), n == 1 ? "" : "s");
    }
    if (const auto* category = std::get_if<CategoryScope>(&scope)) {
        auto filter = categories::routed_kind_filter(conn, category->code);
        // A failed lookup falls back to the code itself, because this text is only for display and
        // shouldn't stop the action.
        return filter ? filter->display : std::string(core::trim_white_space(category->code));
    }
    return std::holds_alternative<Recycle>(action) ? "every filed photo in your library" : "your whole library";
}

// Each photo ends up either in `eligible` with its destination or counted in `excluded` under one
// reason, so the two add up to the photos passed in. The first rule that applies gives the reason,
// so the order of the checks decides what the user reads.
Result<ScopePlan> plan_action(catalog::Connection& conn, const fs::path& library_root,
                              const std::vector<ScopePhoto>& photos, const ScopeAction& action) {
    std::optional<RoutedKind> into;
    if (const auto* r = std::get_if<Reclassify>(&action)) {
        // Checked once before the loop: a target that can't be filed into fails the whole plan and
        // isn't reported photo by photo.
        auto kind = categories::require_fileable(conn, r->into);
        if (!kind) return fail(std::move(kind.error()));
        into = *kind;
    }
    ScopePlan plan;
    const auto exclude = [&](const ScopePhoto& p, std::string reason) {
        ++plan.excluded;
        recycle::tally_left_alone(plan.reasons, reason, p.original_name);
    };
    for (const ScopePhoto& p : photos) {
        if (std::holds_alternative<Recycle>(action)) {
            if (auto refusal = recycle::recycle_refusal(conn, library_root, p.id)) {
                exclude(p, std::move(*refusal));
                continue;
            }
            // The kind is only a filler here, since a recycle uses just the ids of the plan.
            plan.eligible.emplace_back(p.id, RoutedKind::others);
            // A negative stored size counts as 0; cast straight to unsigned, it would wrap to an
            // enormous total. Only a recycle adds up bytes, so for the other actions the total
            // stays 0.
            plan.bytes += static_cast<uint64_t>(std::max<int64_t>(0, p.size));
            continue;
        }
        // A value means the photo must be left alone, and is the reason shown for it. This holds
        // for approving and reclassifying alike.
        if (auto reason = meme::store_meme_score(p.original_name, p.is_video, p.raw_linked, p.not_a_meme)) {
            exclude(p, std::string(*reason));
            continue;
        }
        const bool approve = std::holds_alternative<Approve>(action);
        const RoutedKind destination = into ? *into : organize::guessed_kind(p.meme_reasons);
        // A ruling that is the guess itself, on a photo not yet where it puts it, is an approval
        // (this action's own, or the user's) whose move was cut short: approving files it.
        const bool ruled_as_guessed = p.sort_verdict == organize::verdict_word(static_cast<int>(destination));
        // Only an approval gives way to an earlier ruling. A reclassify is a new ruling by the
        // user, so it goes on whatever the verdict says.
        if (approve && !p.sort_verdict.empty() && !ruled_as_guessed) {
            exclude(p, "you have already ruled on this one yourself");
            continue;
        }
        if (approve && destination == RoutedKind::unsure) {
            exclude(p, "Orrerium is not sure what this one is \u2014 there is no guess to approve");
            continue;
        }
        // Being in the library is stored as no routed kind, so for `others` the photo is in place
        // when the column is NULL; for another destination the stored code must equal that kind's
        // code. A photo with no routed kind and a destination of `others` is excluded, while one
        // filed under some code is moved back. This is also what lets a resumed job pass over
        // photos it has already filed.
        const bool in_place = destination == RoutedKind::others
                                  ? !p.routed_kind
                                  : p.routed_kind && *p.routed_kind == categories::routed_kind_code(destination);
        if (in_place) {
            exclude(p, kInPlace);
            continue;
        }
        plan.eligible.emplace_back(p.id, destination);
    }
    return plan;
}

// Gives each destination once, in alphabetical order, however many photos go there. `others`
// becomes "library", which scope_action_start skips because it has no filing folder to make.
std::vector<std::string> destination_names(const ScopePlan& plan) {
    std::set<std::string> names;
    for (const auto& [id, kind] : plan.eligible)
        names.insert(kind == RoutedKind::others ? "library" : std::string(categories::routed_kind_code(kind)));
    return {names.begin(), names.end()};
}

void to_json(core::Json& j, const ScopePreflight& p) {
    j = core::Json::object();
    j["scope_kind"] = p.scope_kind;
    j["scope_display"] = p.scope_display;
    j["action"] = p.action;
    j["universe"] = p.universe;
    j["in_scope"] = p.in_scope;
    j["eligible"] = p.eligible;
    j["bytes"] = p.bytes;
    j["excluded"] = p.excluded;
    core::Json reasons = core::Json::array();
    // Each entry pairs a reason with how many photos it held back and the name of one of them.
    for (const auto& [reason, tally] : p.excluded_reasons)
        reasons.push_back(core::Json{{"reason", reason}, {"count", tally.first}, {"example", tally.second}});
    j["excluded_reasons"] = std::move(reasons);
    j["confirm_word"] = p.confirm_word;
    j["requires_typed_confirm"] = p.requires_typed_confirm;
    j["destination"] = p.destination;
    j["nothing_because"] = p.nothing_because;
}

Result<ScopePreflight> scope_action_preflight(command::CallContext& ctx, ActionScope scope, ScopeAction action) {
    auto planned = open_and_plan(ctx.state, scope, action);
    if (!planned) return fail(std::move(planned.error()));
    const bool library = std::holds_alternative<LibraryScope>(scope);
    const bool recycling = std::holds_alternative<Recycle>(action);
    ScopePreflight p;
    p.scope_kind = std::string(scope_word(scope));
    p.scope_display = planned->display;
    p.action = std::string(action_word(action));
    p.universe = universe_of(scope, action);
    p.in_scope = planned->photos.size();
    p.eligible = planned->plan.eligible.size();
    p.bytes = planned->plan.bytes;
    p.excluded = planned->plan.excluded;
    // Moved out of the plan, so nothing below may read the reasons from `planned` again.
    p.excluded_reasons = std::move(planned->plan.reasons);
    // Empty for a page or a category, which need no typed word. These words must match the ones
    // scope_action_start compares against, or the user would be told to type something it refuses.
    p.confirm_word = !library ? "" : recycling ? "DELETE" : "MOVE";
    p.requires_typed_confirm = library;
    p.destination = recycling ? "the Trash" : "the folder that category is set to use \u2014 nothing is deleted";
    // An empty scope and a scope whose photos are all excluded get different sentences; the field
    // stays empty when there is something to do.
    if (p.in_scope == 0) p.nothing_because = fmt::format("There is nothing in {} right now.", p.scope_display);
    else if (p.eligible == 0)
        p.nothing_because = fmt::format(
            "Every photo in {} is protected by one of Orrerium's laws, or is already where this would put it \u2014 "
            "the reasons are listed above. Nothing will happen.",
            p.scope_display);
    return p;
}

Result<int64_t> scope_action_start(command::CallContext& ctx, ActionScope scope, ScopeAction action,
                                   std::string confirm) {
    const bool recycling = std::holds_alternative<Recycle>(action);
    if (std::holds_alternative<LibraryScope>(scope)) {
        const char* word = recycling ? "DELETE" : "MOVE";
        // Spaces around the word and its case don't matter, so " move " passes for MOVE. For a
        // page or a category `confirm` isn't looked at.
        if (core::ascii_upper(core::trim_white_space(confirm)) != word)
            return fail(fmt::format("Type {} to confirm. Nothing has been touched.", word));
    }
    // Asked before the library is opened and planned, so a held gate is reported without that work
    // and before any folder is made.
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(std::move(held.error()));
    // Declared outside the block because the ids must outlive the catalog connection, which closes
    // where the block ends.
    std::vector<int64_t> ids;
    {
        auto planned = open_and_plan(ctx.state, scope, action);
        if (!planned) return fail(std::move(planned.error()));
        if (planned->plan.eligible.empty())
            return fail(fmt::format("There is nothing in {} that a law doesn't already protect, or that isn't "
                                    "already where this would put it. Nothing has been touched.",
                                    planned->display));
        for (const auto& [id, kind] : planned->plan.eligible) ids.push_back(id);
        if (!recycling) {
            // The folders the job will file into, made now so that the page can show them.
            const auto s = ctx.state.settings_copy();
            // Making folders is done as far as it goes: a name whose folder can't be found or made
            // is passed over, and the job still starts.
            for (const std::string& name : destination_names(planned->plan)) {
                if (name == "library") continue;
                auto folder = categories::filing_folder(planned->lib.conn, s, name);
                if (!folder || !*folder) continue;
                // (A folder of the settings outside the library that is missing is not made again:
                // its drive may be unplugged. The job's moves say so for each photo.)
                if (!library::make_filing_folder(planned->lib.root, s, **folder)) continue;
                (void)settings::allow_folder_in_scope(ctx.host, s, settings::Places::from_process().data_home(),
                                                      **folder);
            }
        }
    }  // the catalog is closed before the job opens its own
    // A recycle acts on exactly the ids planned above, so photos that join the scope later aren't
    // added to it. The refile job below gets no ids and plans the scope afresh.
    if (recycling) return massdelete::start_mass_recycle(ctx, massdelete::RecycleMemes{std::move(ids)});
    core::Json params = core::Json::object();
    // Together with the job kind `meme_rescan`, this mode forms the key `meme_rescan:scope_refile`
    // under which the body is registered; a mismatch would leave the job without its body.
    params["mode"] = "scope_refile";
    params["scope"] = action_scope_json(scope);
    params["action"] = scope_action_json(action);
    return jobs::start_job(ctx.state, "meme_rescan", std::move(params));
}

void register_commands(command::CommandTable& table) {
    jobs::install_program_body("meme_rescan:scope_refile", &run_scope_action_job);
    // The undo and the mending are found by the action word of the journal entry, so it must equal
    // the one run_scope_action_job opens its entry with. The mending adds moves that were made but
    // not yet journalled when a run was cut off.
    undo::put_back_items_of("scope_refile", &put_back_filing_move);
    jobs::mend_stopped_entries_of("scope_refile", &journal_moves_left_out);
    table.bind<&scope_action_preflight>("scope_action_preflight");
    table.bind<&scope_action_start>("scope_action_start");
}

}  // namespace scopes
