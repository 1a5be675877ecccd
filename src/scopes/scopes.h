// Scope actions: one action applied to every photo of a scope. The scope is the page of
// photos the user sees or selected, every photo filed under one category, or the whole
// library; the action approves the sorter's guesses, files every photo into one category, or
// sends every photo to the Trash. A dry run resolves the scope and plans the action and says
// what would happen; the start repeats every check, wants the typed word for the whole
// library, and hands the work to a job: filing runs as the scope-action job (one move batch
// that Undo puts back), recycling as the guarded mass deletion with its own undo entry.
//
// Resolving and planning only read, on the caller's connection; the dry run and the job plan
// through the same routine, so the dry run shows the rules the job applies when it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/sqlite.h"
#include "categories/categories.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "journal/snapshot.h"
#include "recycle/refusals.h"
#include "settings/settings.h"

namespace scopes {

// ---- which photos and which action, as the commands receive them and the job keeps them

struct PageScope {
    std::vector<int64_t> photo_ids;
};
struct CategoryScope {
    std::string code;  // as received, untrimmed
};
struct LibraryScope {};
using ActionScope = std::variant<PageScope, CategoryScope, LibraryScope>;

struct Approve {};
struct Reclassify {
    std::string into;
};
struct Recycle {};
using ScopeAction = std::variant<Approve, Reclassify, Recycle>;

// Read strictly (tag values and keys exact; other keys ignored), refused with the reader's
// own reason; written back in the same form with the values as received.
Result<ActionScope> read_action_scope(const core::Json& v);
Result<ScopeAction> read_scope_action(const core::Json& v);
core::Json action_scope_json(const ActionScope& scope);
core::Json scope_action_json(const ScopeAction& action);
// "page", "category", "library"; "approve", "reclassify", "recycle".
std::string_view scope_word(const ActionScope& scope);
std::string_view action_word(const ScopeAction& action);

// ---- the photos of a scope and the plan

// One photo as scope actions read it.
struct ScopePhoto {
    int64_t id = 0;
    std::string original_name;
    int64_t size = 0;
    bool is_video = false;
    bool raw_linked = false;
    bool not_a_meme = false;
    std::optional<std::string> routed_kind;
    std::string sort_verdict;
    std::string meme_reasons;
};
// The column list every scope selection reads, in the order of `ScopePhoto`.
inline constexpr std::string_view kScopePhotoColumns =
    "id, COALESCE(original_name,''), COALESCE(size,0), is_video, raw_linked, COALESCE(not_a_meme,0), routed_kind, "
    "COALESCE(sort_verdict,''), COALESCE(meme_reasons,'')";

// Steps through a prepared selection of those columns and collects its rows in order; a
// failure while stepping drops every row and answers "Orrerium could not read <label>: ...".
Result<std::vector<ScopePhoto>> collect_scope_photos(catalog::Statement& rows, std::string_view label);

// The photos the scope covers (for recycling, the library means only the photos filed into a
// category folder). Page scopes are read 400 ids to a statement.
Result<std::vector<ScopePhoto>> resolve_scope(catalog::Connection& conn, const ActionScope& scope,
                                              const ScopeAction& action);
// The words that name the scope inside sentences ("the 12 photos on this page").
std::string scope_display(catalog::Connection& conn, const ActionScope& scope, const ScopeAction& action);

struct ScopePlan {
    std::vector<std::pair<int64_t, categories::RoutedKind>> eligible;  // in the scope's order
    uint64_t bytes = 0;     // recycling only
    uint64_t excluded = 0;  // eligible + excluded = the scope's photos
    recycle::LeftAloneTally reasons;
};
// Splits the photos into those the action would change, each with its destination, and those
// it leaves alone, each with its reason. Refused only for refiling into a category that cannot
// take photos.
Result<ScopePlan> plan_action(catalog::Connection& conn, const std::filesystem::path& library_root,
                              const std::vector<ScopePhoto>& photos, const ScopeAction& action);
// The destinations of the eligible photos: "library" for the photographs, else the category
// code; each once, in byte order.
std::vector<std::string> destination_names(const ScopePlan& plan);

// ---- the dry run, the start and the job

struct ScopePreflight {
    std::string scope_kind, scope_display, action, universe;
    uint64_t in_scope = 0, eligible = 0, bytes = 0, excluded = 0;
    recycle::LeftAloneTally excluded_reasons;
    std::string confirm_word;
    bool requires_typed_confirm = false;
    std::string destination, nothing_because;
};
void to_json(core::Json& j, const ScopePreflight& p);

Result<ScopePreflight> scope_action_preflight(command::CallContext& ctx, ActionScope scope, ScopeAction action);
Result<int64_t> scope_action_start(command::CallContext& ctx, ActionScope scope, ScopeAction action,
                                   std::string confirm);

// The detail of every progress report and of the end.
core::Json progress_detail(const ScopeAction& action, const ActionScope& scope, uint64_t eligible, int64_t batch,
                           uint64_t processed, uint64_t filed, uint64_t left_alone,
                           const std::vector<std::string>& errors);

// The body of a meme_rescan job with mode "scope_refile": resolves and plans again as the
// catalog stands, then files the eligible photos one by one, checking for a stop or a pause
// between batches of 8 per worker the governor allows.
jobs::JobOutcome run_scope_action_job(jobs::JobInputs& in);

// The undo items a killed run of the job `job_id` left out of its entry `entry`, still open:
// a filing move commits before its item is written, so a kill between the two keeps that
// move out of Undo. Every standing move of the batch kept on the job's row that the entry
// lacks gets its item; the entry being still open means nothing that moves photos ran since,
// so those moves are the job's own. The resumed run calls it before it goes on, and a Stop of
// the paused job before the entry is closed.
void journal_moves_left_out(catalog::Connection& conn, int64_t job_id, int64_t entry);

// Puts back one filing move the job journalled (the photo's newest standing move to the
// place recorded) through the filing's own undo; a move already put back is nothing to do.
Status put_back_filing_move(catalog::Connection& conn, const std::filesystem::path& library_root,
                            const settings::Settings& settings, const journal::RowSnapshot& snapshot);

void register_commands(command::CommandTable& table);

}  // namespace scopes

template <>
struct command::ArgCodec<scopes::ActionScope> {
    static Result<scopes::ActionScope> read(const core::Json& v) { return scopes::read_action_scope(v); }
};
template <>
struct command::ArgCodec<scopes::ScopeAction> {
    static Result<scopes::ScopeAction> read(const core::Json& v) { return scopes::read_scope_action(v); }
};
