// Screen-size working copies: the picture the viewer shows when a photo is opened. One JPEG
// per photo, upright, in sRGB and no longer than the long edge in force on either side, kept
// at <derived folder>/screen/<k2>/<hash>.jpg in a cache capped at `derivative_cache_mb` MiB and
// recorded as the photo's tier 'screen' row of `artifacts`. The derived folder is the
// library's .orrerium/derived, or the RAW vault's own for photos kept inside the RAW vault.
//
// ensure_screen_derivative reuses a valid copy, answers the photo's own file when the page can
// show it as it is, or renders a new copy from the library file, a RAW file's full copy or
// its embedded preview. At most two renders run at once in the whole process (the render
// slots); any thread may call it, each with its own catalog connection and settings copy.
// A copy is recorded only while the photo still has the hash and orientation it was made
// from, and only files inside the screen folders are ever deleted here. A new copy is made
// under a temporary name recorded before it is created and given its name without replacing
// anything, or over the copy the photo's row records once that is proven; a stale copy is
// removed only when proven. Any other file at the name stays, and the copy takes a name of
// its own beside it (recorded by its row, so it is the one reused).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace catalog {
class Connection;
}
namespace command {
class CommandTable;
struct CallContext;
}  // namespace command

namespace derivatives {

namespace fs = std::filesystem;

// ---- places ---------------------------------------------------------------------------------

// True when the path is the RAW vault folder or lies below it (a folder that only shares the
// start of its name does not count); false without a RAW vault.
bool is_in_raw_vault(const fs::path& path, const settings::Settings& s);
// <derived folder>/screen/<k2>/<key>.jpg; none without a library.
std::optional<fs::path> screen_copy_path(const settings::Settings& s, std::string_view key, bool in_raw_vault);
// <derived folder>/full/<k2>/<key>.jpg, and the same file with the extension .tiff.
std::optional<fs::path> full_copy_path(const settings::Settings& s, std::string_view key, bool in_raw_vault);
std::optional<fs::path> full_copy_path_with_ext(const settings::Settings& s, std::string_view key, bool in_raw_vault);
// True when the path is <library>/.orrerium/derived/screen or the RAW vault's derived/screen
// folder, or lies below one of them (compared in resolved form, so ".." cannot leave them).
bool screen_dir(const fs::path& library_root, const settings::Settings& s, const fs::path& path);

// ---- render slots ---------------------------------------------------------------------------

// Waits (without a time limit) until one of the two process-wide slots is free and takes it.
void take_render_slot();
// Gives one slot back and wakes one waiter. Called exactly once per slot taken.
void release_render_slot();
// How many threads wait for a slot now: a test holding both slots knows a render has read its
// photo and waits.
int render_slot_waiters();

// ---- making and reusing ---------------------------------------------------------------------

struct ScreenCopyOutcome {
    enum class Kind : uint8_t { Path, Nothing, Retry };
    Kind kind = Kind::Nothing;
    fs::path path;  // Path only
    static ScreenCopyOutcome at(fs::path p) { return {Kind::Path, std::move(p)}; }
    static ScreenCopyOutcome nothing() { return {Kind::Nothing, {}}; }
    static ScreenCopyOutcome retry() { return {Kind::Retry, {}}; }
};

// The file to show for the photo, nothing (a video, a missing source, a RAW file without a
// usable preview), or Retry when the copy just made cannot be answered (the photo changed
// while it was made, so it was not recorded; or another request evicted it meanwhile): one
// more call makes a fresh one. Failures are one sentence: "photo <id> not found: …", a
// decoding sentence, "could not write the screen derivative", "no library configured".
Result<ScreenCopyOutcome> ensure_screen_derivative(catalog::Connection& conn, const fs::path& library_root,
                                                   const settings::Settings& s, int64_t photo_id);

// ---- the cache ------------------------------------------------------------------------------

// (count, bytes) of the screen rows; (0, 0) on any failure.
std::pair<int64_t, int64_t> screen_cache_usage(catalog::Connection& conn);

// What the eviction of one screen copy did: whether its row went, and the bytes of the copy's
// file it removed (0 when nothing it could prove stood there).
struct Evicted {
    bool row_gone = false;
    int64_t bytes_freed = 0;
};
// Removes one screen copy: its file only when that is the copy the row records, proven, in a
// screen folder, and then its row. A row whose place holds nothing, or another file, goes alone
// (that file stays); a copy that could not be removed keeps its row, and so does one whose row
// records no content (an older version's: nothing proves the file is the copy, so it stays with
// its row rather than becoming a file no row names).
Evicted evict_screen_artifact(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                              int64_t artifact_id, std::string_view rel_path);

// Records a new copy only while the photo still has `hash` and `orientation` (one statement):
// true when a row was written, false when the photo changed meanwhile. `content_hash` is the
// hash of the copy's own bytes, which later acts on the copy prove it by.
Result<bool> record_screen_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view rel_path, uint64_t bytes,
                                    uint32_t long_edge, std::string_view hash, std::optional<int64_t> orientation,
                                    std::optional<std::string> content_hash = std::nullopt);

// Evicts the least recently used copies until the cache is within its cap. The copy of
// `keep_photo`, the one just made, is never evicted: older ones go first, and it stays even
// when it alone is over the cap. Best effort: a failing query ends it silently.
void evict_screen_cache(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                        std::optional<int64_t> keep_photo);

// How long a piece of work took, in whole milliseconds: the recorded duration when there is
// one, else the time since `started` (saturating), else 0.
struct WorkTiming {
    std::optional<std::chrono::nanoseconds> duration;
    std::optional<std::chrono::steady_clock::time_point> started;
};
uint64_t measured_ms(const WorkTiming& timing);

struct ScreenRow {
    int64_t id = 0;
    std::string rel_path;
    int64_t bytes = 0;
};
// Every screen row, in the order the catalog gives them; the first unreadable row is the error.
Result<std::vector<ScreenRow>> list_screen_copies(catalog::Connection& conn);

// ---- commands -------------------------------------------------------------------------------

// The configured library folder, or "no library configured".
Result<fs::path> library_root_or_err(const command::State& state);

Result<core::Json> ensure_screen(command::CallContext& ctx, int64_t photo_id);
Result<core::Json> screen_cache_status(command::CallContext& ctx);
Result<core::Json> screen_cache_clear(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace derivatives
