// Duplicate groups: the rebuild job (kind "rescan") and the readers the group pages share.
//
// A rebuild first runs the reprocessing body (so every photo has its perceptual hash), then
// replaces the open similar groups without a note by clustering the photos' hashes (union-find
// over look-alike pairs found through a look-alike index of its own, never all pairs), then
// replaces the open exact groups from the content hashes of the archived copies. Resolved
// groups and groups another feature made for its own purpose (a note) stay as they are. Group
// and member ids come from the catalog and are never handed out twice, so a request naming a
// group from before a rebuild can never land on another group.
//
// Every statement stands on its own (no enclosing transaction): what was written before a
// failure stays. Runs on the job's thread with the job's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/call_context.h"
#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "jobs/executor.h"
#include "library/file_guard.h"
#include "settings/settings.h"

namespace groups {

// Likeness thresholds a rebuild may group at.
inline constexpr int64_t kMinThreshold = 95;
inline constexpr int64_t kMaxThreshold = 100;
// From this threshold up, a pair the hashes propose is set together only when the closer look
// of the two photos' thumbnails does not show two different photographs; at 97 and 98 the
// hashes propose pairs as far as this likeness.
inline constexpr int64_t kLookedAtFrom = 97;
inline constexpr int64_t kLookedAtReach = 94;

struct RescanInputs {
    catalog::Connection& conn;
    const std::filesystem::path& root;
    const settings::Settings& settings;  // handed to the reprocessing pass
    int64_t threshold = 98;  // already within 95..100
    core::SharedFlag stop;
    core::SharedFlag pause;
    lookalike_index::LockedIndex& lookalikes;  // the program's, handed to the reprocessing pass
    jobs::ProgressReporter& progress;
};

// Look-alike groups made afresh from the perceptual hashes already in the catalog (the rescan
// job first fills in missing ones). Done with {"similar_groups": n, "threshold": t}; paused
// or cancelled while clustering (the stop request first); failed with "Orrerium could not
// read <what>: <cause>" or the catalog's error text.
jobs::JobOutcome rebuild_similar_groups(RescanInputs& in);

// A photo's fingerprint for clustering: its id, its hash and, when known, its eight
// orientation hashes.
struct Fingerprinted {
    int64_t id = 0;
    uint64_t hash = 0;
    std::optional<umbra::OrientationHashes> orientations;
};

// The look-alike clusters of fingerprints given in ascending id order: every pair within the
// threshold's likeness, whichever orientation wins (the one's eight orientation hashes against
// the other's hash, where they are known), is joined, transitively, through a look-alike index
// of the call's own (one query per photo, never all pairs). Each cluster lists positions in
// ascending order; clusters of one are left out. `checkpoint(i)` is asked before photo i for
// every i that is a multiple of 512; answering false stops the clustering, which then gives
// none. A pair for which `settled(lower id, higher id)` answers true is not joined directly
// (the two may still meet through a third photo alike to both).
std::optional<std::vector<std::vector<std::size_t>>> cluster_hashes(
    std::span<const Fingerprinted> photos, int64_t threshold, const std::function<bool(std::size_t done)>& checkpoint,
    const std::function<bool(int64_t, int64_t)>& settled = {});
// The same for hashes alone.
std::optional<std::vector<std::vector<std::size_t>>> cluster_hashes(
    std::span<const std::pair<int64_t, uint64_t>> hashes, int64_t threshold,
    const std::function<bool(std::size_t done)>& checkpoint,
    const std::function<bool(int64_t, int64_t)>& settled = {});

// The members of a group in member order (empty for a group without members), or the
// catalog's error text.
Result<std::vector<catalog::GroupMemberRow>> load_group_members(catalog::Connection& conn, int64_t group_id);

// The given ids unchanged; without a list, every open group without a note.
Result<std::vector<int64_t>> unresolved_group_ids(catalog::Connection& conn,
                                                  const std::optional<std::vector<int64_t>>& given);

// The folders a shown thumbnail is proven under: the library's, and the RAW vault's and the
// video folder's wherever the settings put them.
file_guard::Roots thumbnail_dirs(const std::filesystem::path& library_root, const settings::Settings& s);
// The thumbnail a page shows for content `hash`: the one a photo of that content records,
// proven (library::shown_thumbnail_of_content); none otherwise, whatever stands at the
// content's name.
std::optional<std::filesystem::path> thumbnail_for_hash(catalog::Connection& conn, const file_guard::Roots& roots,
                                                        std::string_view hash);

// Puts the "rescan" body into the program's job table.
void register_commands(command::CommandTable& table);

}  // namespace groups
