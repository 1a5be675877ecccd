// The grid thumbnails of a library: making one with a rescue for files the ordinary maker
// cannot read, recognising a ghost (a thumbnail that came out without colour), rebuilding
// one without ever leaving the photo without its old thumbnail, the rebuild job (kind
// thumb_regen) with its worker pool, checkpoints and progress, and the commands behind
// Settings › Health & tools › Missing thumbnails: start the job, count what is missing,
// and say in a sentence why one photo has no thumbnail.
//
// Thumbnail files: library::bucketed_path(<thumbnail folder>, <content hash>), JPEG quality
// 85 with the sRGB profile, fitted into 360 × 360. Temporary files live under
// <thumbnail folder>/.rebuild, which every run of the job clears first.
//
// The makers report only true or false and never write the catalog. The job writes
// `photos.has_thumb` and the tier 'thumb' rows of `artifacts` from its own thread; the one
// exception is the replacement of an existing thumbnail, which brings the rows naming that
// file up to date in the step that puts the new bytes at its name (see rebuild_thumbnail).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "imaging/pictures.h"
#include "jobs/executor.h"
#include "library/file_guard.h"
#include "library/thumbnails.h"
#include "settings/settings.h"

namespace catalog {
class Connection;
}
namespace command {
class CommandTable;
struct CallContext;
}  // namespace command

namespace thumbs {

namespace fs = std::filesystem;

// ---- making ---------------------------------------------------------------------------------

// The second chance for a file the ordinary maker could not read: decodes it by its content,
// turns it upright by its EXIF orientation, and makes the thumbnail from a temporary PNG at
// <folder>/.rebuild/rescued/<key>.png, which is removed again. True only when it made the
// thumbnail now (into a new file: anything at the name stays, and is not taken for it). Two
// rescues of one key must not run at once.
bool rescue_thumbnail(const fs::path& source, const fs::path& folder, std::string_view key);

// imaging::make_thumbnail, then the rescue unless the file is a video.
bool make_or_rescue_thumbnail(const fs::path& source, const fs::path& folder, std::string_view key);

// The same two into a draft (imaging::ThumbnailDraft) the row's writer places by its record;
// none when no thumbnail could be made.
std::shared_ptr<imaging::ThumbnailDraft> rescue_thumbnail_draft(const fs::path& source, const fs::path& folder,
                                                                std::string_view key);
std::shared_ptr<imaging::ThumbnailDraft> make_or_rescue_thumbnail_draft(const fs::path& source, const fs::path& folder,
                                                                        std::string_view key);

// The thumbnail of a file held for review made again from that file (`held_rel`, proven by
// `size` and `hash`), at its content's name in `thumbs_folder`, where nothing stands: for a hold
// whose thumbnail went with a photo of its content. True when one was placed now.
bool make_held_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& thumbs_folder,
                         std::string_view held_rel, uint64_t size, std::string_view hash);

// ---- ghosts ---------------------------------------------------------------------------------

// The mean, over a grid of about 24 × 24 sampled pixels, of each pixel's largest minus
// smallest of red, green and blue; none when the file cannot be decoded or has no pixels.
std::optional<double> measure_ghost(const fs::path& thumbnail);
// A ghost: something was sampled and its mean spread is at most 2.0.
bool is_ghost(const std::optional<double>& spread);

// ---- one photo ------------------------------------------------------------------------------

enum class RegenMode : uint8_t { All = 0, Ghosts = 1, Missing = 2 };
// "all", "ghosts", "missing".
std::string_view mode_word(RegenMode mode);

// Also the value written to `photos.has_thumb` for NotMade (0) and Made (1). NotReplaced: the
// file at the thumbnail's name is not the thumbnail a row records (no row names it, it holds
// other bytes, or it is a link); it is left as it is and the result's note says why.
// SourceRefused: the photo's own file is not the one its row records (other bytes, a link), so
// no picture is made from it; the thumbnail it had stays and the note is the guard's sentence.
enum class ThumbOutcome : uint8_t { NotMade = 0, Made = 1, Kept = 2, RebuildFailed = 3, NotReplaced = 4, SourceRefused = 5 };

struct ThumbRegenItem {
    int64_t photo_id = 0;
    std::string key;           // the content hash
    fs::path source;           // the photo's file
    fs::path thumb_folder;     // the library's, or the RAW vault's
    std::string original_name;
    bool raw_linked = false;
    // Where recorded paths are proven (the library alone when left empty).
    file_guard::Roots roots;
    // The place the photo's thumbnail row records, as stored (empty: none): a thumbnail that
    // took a name of its own is rebuilt there.
    std::string recorded_rel;
};

struct ThumbRegenResult {
    std::string rel_path;  // the thumbnail's path below the library root (whole when outside it)
    fs::path source;
    std::string original_name;
    int64_t photo_id = 0;
    uint64_t bytes = 0;  // of the thumbnail file afterwards; 0 when it cannot be read
    bool raw_linked = false;
    ThumbOutcome outcome = ThumbOutcome::NotMade;
    std::optional<std::string> hash;  // of the thumbnail file's bytes afterwards, when it could be read
    std::string note;  // NotReplaced, SourceRefused: the sentence saying which file was kept and why
};

// Rebuilds one photo's thumbnail. The picture is made only from the photo's file proven to hold
// the bytes its row records (SourceRefused otherwise), and placed only while that name still
// leads to the file proven. A missing thumbnail is made in place. An existing one is
// replaced only when it is the thumbnail a row records (this photo's row first, else that of a
// photo with the same content), proven by the file guard: the new one is made under
// <folder>/.rebuild, copied beside the old one under a temporary name recorded on `conn`
// before it is created, and renamed over it only while the old one is still the file proven;
// in the same step every row naming the file (and the photo's has_thumb) records the new
// bytes. A kill after the rename is completed at the next launch from that record. Anything
// else at the name stays (NotReplaced). In ghost mode only a ghost is replaced, and not by
// another ghost. Without a connection (none could be opened) an existing thumbnail is never
// replaced. `conn` must have no transaction open. Never fails: every problem is an outcome.
ThumbRegenResult rebuild_thumbnail(catalog::Connection* conn, RegenMode mode, const fs::path& library_root,
                                   const ThumbRegenItem& item);

// The record kind of a new thumbnail placed where none stood (library/thumbnails.h): still
// recorded at launch, the rows naming it never committed, and the copy is removed (the next
// rebuild makes it again). Registered for launch reversal by install_thumb_regen_body.
inline constexpr std::string_view kNewThumbnailKind = library::kNewThumbnailKind;

// For the crash tests: called with the step's name when a rebuild has a complete new
// thumbnail under .rebuild with the old one still in place ("fresh"), when a thumbnail made
// now stands at its name and its rows are about to be written ("recording"), and when the job
// is about to record a thumbnail that stands at its name ("placed"). Never set by the program.
void set_rebuild_step_hook(std::function<void(std::string_view)> hook);
void rebuild_step(std::string_view name);

// The launch's repair of rebuilds a crash cut short: the .rebuild folders of the library's
// thumbnail folders (and the RAW vault's), which hold only the rebuild's own unfinished
// files, are removed. Before any job runs.
void clear_interrupted_rebuilds(const fs::path& library_root, const settings::Settings& s);
// Removes the `.rebuild` folder of the thumbnail folder `thumb_folder` (which lies in an
// `.orrerium` folder), reached from there without following a link; a link or a file at that
// name, or a thumbnail folder outside every `.orrerium`, is left as it is.
void remove_rebuild_folder(const fs::path& thumb_folder);

// ---- the job --------------------------------------------------------------------------------

struct RegenCounters {
    uint64_t rebuilt = 0, failed = 0, kept = 0, not_replaced = 0, source_refused = 0, full_copies_dropped = 0,
             full_copies_kept = 0, phashes_repaired = 0, bytes = 0;
    std::vector<std::string> not_replaced_notes;  // the first kMaxNotReplacedNotes sentences
    std::vector<std::string> source_refused_notes;  // the same for SourceRefused
    // The same for a grey full-quality copy kept because the photo's own file, which decides
    // whether colour can be had from it, is not the one its row means.
    std::vector<std::string> full_copies_kept_notes;
};
inline constexpr std::size_t kMaxNotReplacedNotes = 20;

// The progress record: phase "thumb_regen", mode, the counters (not_replaced, source_refused and
// full_copies_kept with their notes), remaining (total − done, never below 0), bytes, workers.
core::Json regen_progress(RegenMode mode, uint64_t workers, uint64_t done, const RegenCounters& counters,
                         uint64_t total);

// What the workers of one chunk share.
struct ChunkWork {
    std::span<const ThumbRegenItem> items;
    RegenMode mode = RegenMode::All;
    fs::path library_root;
    std::atomic<std::size_t> next{0};
    std::mutex results_mutex;
    std::vector<ThumbRegenResult> results;  // in the order they were finished
};

// One worker: opens a catalog connection of its own, then, while neither flag is raised, takes
// the next index, rebuilds that item and appends its result; stops past the last item.
void regen_worker(const core::SharedFlag& stop, const core::SharedFlag& pause, ChunkWork& work);

// Measures the photo again from its file (after its ghost thumbnail was replaced, or for the
// reprocessing job), read only as the bytes its row proves (under `roots`), held once: a camera
// RAW (by the extension of its original name, or linked where it lies) through its best
// embedded preview, anything else through the decoding entry. Its perceptual hash, width and
// height, and the meme detector's score, reasons and routability (with what text recognition
// found in it) are written, and the hash goes into `lookalikes` under its lock (replacing the
// photo's earlier entry). False, with the row and the index untouched, when no picture could be
// decoded or the file at the photo's place is not the one its row means.
bool refresh_photo_analysis(catalog::Connection& conn, lookalike_index::LockedIndex& lookalikes, int64_t photo_id,
                            const file_guard::Roots& roots, std::string_view original_name, bool raw_linked);

// What text recognition found in a photo, as the meme detector weighs it.
struct TextDensity {
    float text_density = 0;
    int32_t word_count = 0;
    int32_t line_count = 0;
};
// The photo's `photo_text` row; none without one or when it cannot be read.
std::optional<TextDensity> photo_text_density(catalog::Connection& conn, int64_t photo_id);

// The body of job kind thumb_regen (parameters `only_ghosts`, `only_missing`, `job_id`).
jobs::JobOutcome run_thumb_regen(jobs::JobInputs& in);
// Puts run_thumb_regen in the program's job table and registers the launch repair of what a
// kill left of a rebuild's recorded files; register_commands does it too.
void install_thumb_regen_body();

// ---- commands -------------------------------------------------------------------------------

// Whether the extension (ASCII case ignored) is one only an installed codec reads (HEIF,
// AVIF, JPEG XL and their kin).
bool is_codec_only_extension(std::string_view ext);

// Why the photo has no thumbnail, worked out afresh from its file; empty when there is
// nothing to explain (it has one, it is not in the catalog).
std::string gap_reason(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id);

Result<int64_t> thumb_regen_start(command::CallContext& ctx, bool only_ghosts, bool only_missing);
Result<core::Json> thumb_regen_status(command::CallContext& ctx);
Result<std::string> thumb_gap_reason(command::CallContext& ctx, int64_t photo_id);

void register_commands(command::CommandTable& table);

}  // namespace thumbs
