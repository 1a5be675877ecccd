// Meme and screenshot sorting as the program's work: the rules that keep a photo out of meme
// sorting whatever its score (videos, RAW files, photos the user said are not memes), the
// batch numbers of the move log, the scan of a folder for meme candidates and the rescan that
// scores the library again and routes what is sure enough (both background jobs), and the
// review moves of the Memes page (back among the pictures, into the memes archive).
//
// The detector itself lives with the pictures (imaging/meme_detector.h), the folder rules and
// the move log with the naming rules (sorting/organize.h).
#pragma once

#include <map>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/meme_detector.h"
#include "jobs/executor.h"
#include "library/file_guard.h"
#include "library/proven_read.h"
#include "settings/settings.h"

namespace meme {

// Why the photo may not be routed as a meme ("videos are never scored for memes", "a RAW
// file is never a meme", "you marked this as not a meme"), or none when it may.
std::optional<std::string_view> store_meme_score(std::string_view original_name, bool is_video, bool raw_linked,
                                                 bool not_a_meme);

// The batch number for a run that may move files: one above the highest in the move log
// (reversed rows included), 1 for an empty log. A log that cannot be read is an error, never
// batch 1: a number shared with an earlier run would make undo put back both runs at once.
// A number a run kept (`keep_move_batch`) counts as taken even while the log holds no move of it.
Result<int64_t> next_move_batch(catalog::Connection& conn);

// The batch number for a run that keeps it across a kill before it has logged any move (a
// job resumed, or stopped, adopts the moves of its batch): the number `next_move_batch`
// would give, recorded in the catalog as taken in the same statement, so that no later call
// hands it to another run, a single filing made while the job is paused included.
Result<int64_t> keep_move_batch(catalog::Connection& conn);

// The batch of a filing job's run (the rescan, auto-trust): the one an earlier run of the same
// job kept in its parameters ("batch"), so that a run paused or cut off by a kill and resumed
// files everything under one number and its undo puts the whole run back; else a new one
// (`keep_move_batch`), kept in the job's parameters before anything moves.
Result<int64_t> job_move_batch(catalog::Connection& conn, std::optional<int64_t> job_id, const core::Json& params);
// The moves of `batch` still standing, by action ("route" → count).
std::map<std::string, uint64_t> standing_moves(catalog::Connection& conn, int64_t batch);

// A meme command's catalog, a copy of the settings and the library root; "Set a library
// folder in Settings first." without a library, else the catalog's own error text.
struct LibraryCatalog {
    catalog::Connection conn;
    settings::Settings settings;
    std::filesystem::path root;
};
Result<LibraryCatalog> open_library_catalog(const command::State& state);

// ---- the meme scan of a folder (job kind meme_scan) ----------------------------------------

// The picture extensions the scan looks at (lower case).
bool scanned_extension(std::string_view lower_extension);

// Walks the folder of the parameter `path` (never into a library's `.orrerium` folder, never
// through a link) and lists the pictures the detector scores at or above `threshold` (70 when
// absent) in `meme_candidates` under the job's id. Changes no file and no photo. A name that
// is not UTF-8 is counted and named, never stored in a lossy form.
jobs::JobOutcome run_meme_scan_job(jobs::JobInputs& in);

// ---- the meme rescan of the library (job kind meme_rescan) --------------------------------

// One photo still to be judged, with what its file is proven by.
struct RescanItem {
    int64_t id = 0;
    std::string original_name;
    proven_read::Source source;
    std::optional<meme_detector::TextFacts> text;
};
// Its judgement; no evidence when the file could not be decoded, or was refused: not the file
// its row means (a link at its place, another file, one changed), `refused` then saying so.
struct Rescored {
    int64_t id = 0;
    std::string original_name;
    std::optional<meme_detector::MemeEvidence> evidence;
    std::optional<std::string> refused;  // "<original_name>: <the guard's sentence>"
};
// Judges the photo's file proven against its row and read once: the picture decoded and the
// camera EXIF looked for are of those bytes alone.
Rescored rescore_one_photo(const RescanItem& item);

// The threshold the rescan uses: the parameter when it is a non-negative integer, else the
// move threshold setting, held to 50..100.
uint8_t rescan_threshold(const core::Json& params, const settings::Settings& s);

// Scores every photo not yet filed again (videos, RAW files and photos marked not a meme keep
// their score), stores score, reasons and routability, and routes what clears the threshold
// (or the unsure band below it) in one move batch. Scoring runs on workers the governor sizes
// chunk by chunk; a checkpoint after every whole chunk lets a pause resume where it stopped.
// `score` judges one photo (rescore_one_photo; any number of workers call it at once).
using Scorer = std::function<Rescored(const RescanItem&)>;
jobs::JobOutcome run_meme_rescan_job(jobs::JobInputs& in, const Scorer& score);
jobs::JobOutcome run_meme_rescan_job(jobs::JobInputs& in);

// ---- review moves of the Memes page ---------------------------------------------------------

// What a review move or an undo did.
struct MemeMoveOutcome {
    uint64_t moved = 0;
    uint64_t unchanged = 0;
    std::vector<std::string> errors;  // at most 50
    int64_t batch = 0;                // 0 when nothing moved
};
void to_json(core::Json& j, const MemeMoveOutcome& o);
inline constexpr std::size_t kMaxErrors = 50;

// Moves the chosen photos back among the pictures (action "to_pictures", which also marks them
// as not memes and teaches Steward) or into the memes archive ("archive"), one batch for the
// call, while holding the work gate. Per-photo failures go into `errors`.
Result<MemeMoveOutcome> move_reviewed_memes(const command::State& state, const std::vector<int64_t>& photo_ids,
                                            std::string_view action);

Result<MemeMoveOutcome> memes_to_pictures(command::CallContext& ctx, std::vector<int64_t> photo_ids);
Result<MemeMoveOutcome> memes_archive_selected(command::CallContext& ctx, std::vector<int64_t> photo_ids);

// ---- the lists, marks and starts of the Memes page (read on the command thread) -----------

// The photo's own recorded thumbnail, proven to hold what its row records (library::
// shown_thumbnail), as text; none otherwise. The content's name in the thumbnail folder is never
// looked up alone: another program's file may stand there while the photo's took a name of its own.
std::optional<std::string> thumbnail_of(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id);
// The folders a recorded thumbnail may lie under: the library's roots and the thumbnail folder the
// settings name.
file_guard::Roots thumbnail_roots(const settings::Settings& s, const std::filesystem::path& root);

// A photo the detector flagged that nobody has dealt with yet.
struct FlaggedMemeRow {
    int64_t photo_id = 0;
    std::string name;
    int64_t score = 0;
    std::string reasons;
    std::vector<std::string> why;
    int64_t bytes = 0;
    std::string taken_at;
    std::optional<std::string> thumb;
};
void to_json(core::Json& j, const FlaggedMemeRow& r);
struct FlaggedMemes {
    int64_t total = 0;
    int64_t threshold = 0;
    std::vector<FlaggedMemeRow> items;
};
void to_json(core::Json& j, const FlaggedMemes& p);

// A file a scan of a folder found (the latest row of its path).
struct MemeCandidateRow {
    int64_t id = 0;
    std::string path;
    int64_t bytes = 0;
    int64_t score = 0;
    std::string reasons;
    std::vector<std::string> why;
    std::string scanned_at;
    bool file_exists = false;
    bool in_library = false;
};
void to_json(core::Json& j, const MemeCandidateRow& r);
struct MemeCandidates {
    int64_t total = 0;
    std::vector<MemeCandidateRow> items;
};
void to_json(core::Json& j, const MemeCandidates& p);

// What the router has done: its settings, its two folders, five counts and the newest batch
// that can still be undone.
struct MemeRouterStatus {
    int64_t flag_threshold = 0;
    int64_t move_threshold = 0;
    bool auto_route = false;
    std::string memes_dir;
    bool memes_dir_exists = false;
    std::string archive_dir;
    bool archive_dir_exists = false;
    int64_t routed = 0, archived = 0, flagged = 0, not_a_meme = 0, eligible = 0;
    std::optional<int64_t> last_batch;
    std::optional<std::string> last_batch_action;
    int64_t last_batch_count = 0;
};
void to_json(core::Json& j, const MemeRouterStatus& s);

// A photo already filed into a category folder or into the memes archive.
struct ReviewedMemeRow {
    int64_t photo_id = 0;
    std::string name;
    int64_t score = 0;
    std::string reasons;
    std::vector<std::string> why;
    int64_t bytes = 0;
    std::string taken_at;
    std::optional<std::string> thumb;
    std::string path;
    bool archived = false;
    std::optional<std::string> routed_kind;
};
void to_json(core::Json& j, const ReviewedMemeRow& r);
struct ReviewedMemes {
    int64_t total = 0;
    int64_t archived_total = 0;
    std::vector<ReviewedMemeRow> items;
};
void to_json(core::Json& j, const ReviewedMemes& p);

Result<FlaggedMemes> memes_in_library(command::CallContext& ctx, int64_t offset, int64_t limit);
Result<MemeCandidates> meme_candidates_list(command::CallContext& ctx, int64_t offset, int64_t limit);
// Starts the scan of a full path to an existing folder (its canonical form is what is
// scanned and shown); anything else is refused before the page's file scope widens.
Result<int64_t> meme_scan_start(command::CallContext& ctx, std::string path);
Status meme_dismiss_candidate(command::CallContext& ctx, int64_t id);
Status meme_not_a_meme(command::CallContext& ctx, int64_t photo_id);
Result<MemeRouterStatus> meme_router_status(command::CallContext& ctx);
Result<ReviewedMemes> memes_review_list(command::CallContext& ctx, int64_t offset, int64_t limit, bool archived);
// Prepares the memes folder and starts the rescan with the threshold given (else the move
// threshold setting), held to 50..100.
Result<int64_t> meme_rescan_start(command::CallContext& ctx, std::optional<uint8_t> threshold);

// ---- auto-trust: filing what the detector and learning are sure of, without review ---------

// Which photos a run may file: the whole library (no code) or those that would be filed into
// one category; only "memes", "screenshots" and "unsure" are recognised.
struct AutotrustScope {
    std::optional<std::string> code;
};
// {"kind": "library"} or {"kind": "category", "code": ...}; tag values exact and lower case.
Result<AutotrustScope> read_autotrust_scope(const core::Json& v);
core::Json autotrust_scope_json(const AutotrustScope& scope);
// "your library", "Memes", "Screenshots", "Unsure", or the code itself.
std::string scope_display_name(const AutotrustScope& scope);

struct LeftReason {
    std::string reason;
    uint64_t count = 0;
    std::string example;
};
struct AutotrustCandidates {
    std::vector<int64_t> eligible;  // ascending
    uint64_t memes = 0, screenshots = 0, unsure = 0;
    // Photos not filed yet whose score reaches the floor, eligible or left for another reason.
    uint64_t at_floor = 0;
    std::vector<LeftReason> left;   // in the order each reason was first met
};
// The shared decision of the dry run and the run, over the photos with an id above
// `after_id`; reads only.
Result<AutotrustCandidates> autotrust_candidates(catalog::Connection& conn, const settings::Settings& s,
                                                 int64_t after_id, const AutotrustScope& scope);

struct AutotrustPreflight {
    uint64_t library_total = 0;
    uint64_t memes = 0, screenshots = 0, unsure = 0;
    uint64_t eligible = 0, left_alone = 0;
    std::vector<LeftReason> left_reasons;
    uint8_t floor = 0, threshold = 0, band = 0;
    std::string confirm_word;
    bool requires_typed_confirm = false;
    std::string nothing_because;
};
void to_json(core::Json& j, const AutotrustPreflight& p);

Result<AutotrustPreflight> meme_autotrust_preflight(command::CallContext& ctx, AutotrustScope scope);
Result<int64_t> meme_autotrust_start(command::CallContext& ctx, AutotrustScope scope, std::string confirm);
// The body of a meme_rescan job with mode "autotrust": files the planned photos through
// routing in one move batch, a checkpoint after every whole chunk.
jobs::JobOutcome run_autotrust_job(jobs::JobInputs& in);

// Puts the job bodies of meme_scan and meme_rescan (rescan and auto-trust) in the program's
// table and binds the Memes page's commands.
void register_commands(command::CommandTable& table);

}  // namespace meme

// The command arguments read the scope strictly, with the reader's own reason.
template <>
struct command::ArgCodec<meme::AutotrustScope> {
    static Result<meme::AutotrustScope> read(const core::Json& v) { return meme::read_autotrust_scope(v); }
};
