// Meme and screenshot sorting as the program's work: the rules that keep a photo out of meme
// sorting whatever its score (videos, RAW files, photos the user said are not memes), the
// batch numbers of the move log, the scan of a folder for meme candidates and the rescan that
// scores the library again and routes what is sure enough (both background jobs), and the
// review moves of the Memes page (back among the pictures, into the memes archive).
//
// The detector itself lives with the pictures (imaging/meme_detector.h), the folder rules and
// the move log with the naming rules (sorting/organize.h).
#pragma once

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
#include "settings/settings.h"

namespace meme {

// Why the photo may not be routed as a meme ("videos are never scored for memes", "a RAW
// file is never a meme", "you marked this as not a meme"), or none when it may.
std::optional<std::string_view> store_meme_score(std::string_view original_name, bool is_video, bool raw_linked,
                                                 bool not_a_meme);

// The batch number for a run that may move files: one above the highest in the move log
// (reversed rows included), 1 for an empty log. A log that cannot be read is an error, never
// batch 1: a number shared with an earlier run would make undo put back both runs at once.
Result<int64_t> next_move_batch(catalog::Connection& conn);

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

// One photo still to be judged.
struct RescanItem {
    int64_t id = 0;
    std::string original_name;
    std::filesystem::path file;
    std::optional<meme_detector::TextFacts> text;
};
// Its judgement; no evidence when the file could not be decoded.
struct Rescored {
    int64_t id = 0;
    std::string original_name;
    std::optional<meme_detector::MemeEvidence> evidence;
};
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

// Puts the job bodies of meme_scan and meme_rescan in the program's table and binds the
// review commands.
void register_commands(command::CommandTable& table);

}  // namespace meme
