// What every job that shows photos to a picture model shares: which file of a photo the model
// reads, and where an interrupted run of such a job carries on. And automatic tagging: the
// catalog of the tag commands, a photo's tag rows, the phrases decided on a photo, a photo's
// scan written, the `auto_tag` job and its progress record.
//
// Suggestions are catalog rows only: nothing here writes into a photo, its metadata or its
// sidecar. Any thread, no shared state; the job writes from its own thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/state.h"
#include "core/json.h"
#include "core/result.h"
#include "glimmer/tags.h"
#include "jobs/executor.h"
#include "library/proven_read.h"

namespace autotag {

// The file to decode for a photo: its working copy (tier "screen"), else its thumbnail (tier
// "thumb"), when that copy is a plain file (its recorded path taken under the library folder)
// whose header says its shorter side is at least `min_side` pixels and whose writer recorded its
// hash; otherwise the photo's own file. A smaller copy is much quicker to decode and the model sees the same picture. A lookup
// of the copies that cannot run gives the photo's own file. The choice is no proof: the file
// chosen is read only as its row proves it (proven_read::read), a copy by its artifact row.
// Fails only when the photo's own row cannot be read.
Result<proven_read::Source> pick_tagging_source(catalog::Connection& conn, const file_guard::Roots& roots,
                                                int64_t photo_id, uint32_t min_side);

// The checkpoint stored in the job's row, or none when the row is missing, its checkpoint is
// not a whole number or the row cannot be read.
std::optional<int64_t> resume_checkpoint(catalog::Connection& conn, int64_t job_id);

// ---- tags

// The catalog of the current library for the tag commands: the settings copied (the lock let
// go at once), "Set a library folder in Settings first." without a library folder, else the
// catalog opened or its own error text.
struct Library {
    catalog::Connection conn;
    std::filesystem::path root;
};
Result<Library> open_library_catalog(const command::State& state);

struct PhotoTagRow {
    std::string tag;
    double score = 0;
    std::string state;  // "suggested", "confirmed" or "rejected"
    bool operator==(const PhotoTagRow&) const = default;
};
// The rows of a statement whose columns are tag (text), score (a number) and state (text),
// in row order; the first row that cannot be read ends it with the database's error (or the
// column that is not what it should be), and nothing read before it is returned.
Result<std::vector<PhotoTagRow>> collect_tag_rows(catalog::Statement& st);

// The phrases the user confirmed or rejected on the photo; what was read before a failure.
std::set<std::string> decided_tags(catalog::Connection& conn, int64_t photo_id);

// The photo's scan row (its suggestions all counted in `found`) and a 'suggested' row for each
// of the first 32 suggestions that the photo does not carry yet in any state. Each statement
// commits by itself; the first failure ends it with the database's error text.
Status save_tag_scan(catalog::Connection& conn, int64_t photo_id, std::string_view model_id, std::string_view vocab_id,
                     float seen_fraction, std::span<const glimmer::tags::AcceptedTag> suggestions);
// Suggestions stored per photo, at most.
inline constexpr std::size_t kStoredSuggestions = 32;

// Photos (videos too) whose id is at most `photo_id`.
Result<int64_t> count_done_through(catalog::Connection& conn, int64_t photo_id);

struct TagCounts {
    uint64_t tagged = 0, untagged = 0, unreadable = 0;
    uint64_t done = 0, total = 0;
    std::string current;
    std::vector<std::string> errors;  // the first 50 failure messages
};
// The job's progress record: phase, model, model_name, vocabulary, floor, tagged, untagged,
// unreadable, remaining, current, errors.
core::Json progress_detail(const TagCounts& counts, std::string_view model_id, std::string_view model_name,
                           std::size_t phrases, float floor);

// The sentence for a computer without a search model to tag with.
std::string_view model_missing_sentence();

// The models folder a job's `store_dir` names, when it is the data home's own: a job row
// naming any other folder (or one the data home cannot be found for) loads nothing.
Result<std::filesystem::path> models_folder(const std::string& store);

// The body of job kind `auto_tag`.
jobs::JobOutcome run_auto_tag(jobs::JobInputs& in);

}  // namespace autotag
