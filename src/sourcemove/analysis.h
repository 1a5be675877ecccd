// What moving an import's source files to a chosen folder would do, worked out without
// touching a file: whether the folder is acceptable at all, how many recorded sources are
// still where the import found them, which stay where they are and why (archive members,
// files inside folders Orrerium manages, RAW files read in place, files already there), how
// many bytes cross to another file system and whether they fit, and which earlier move of
// the import can still be put back. Apart from creating the module's tables it only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/destination.h"
#include "settings/settings.h"

namespace sourcemove {

struct SourceMoveAnalysis {
    int64_t batch_id = 0;
    std::string destination;  // as received, untrimmed
    std::string refusal;      // empty when the move may go ahead
    bool destination_reachable = false;
    bool same_volume = false;
    int64_t recorded_count = 0;
    int64_t present_count = 0;
    int64_t present_bytes = 0;
    int64_t cross_volume_count = 0;
    int64_t cross_volume_bytes = 0;
    int64_t already_gone = 0;
    int64_t already_moved_here = 0;
    int64_t archive_sources = 0;
    int64_t inside_library = 0;
    int64_t linked_raw = 0;
    int64_t already_there = 0;
    int64_t bytes_required = 0;
    int64_t destination_free_bytes = 0;
    bool fits = false;
    std::vector<std::string> folders;  // up to 8, in the order met
    int64_t folder_count = 0;
    std::optional<int64_t> undoable_run_id;
    int64_t undoable_run_moved = 0;
};
void to_json(core::Json& j, const SourceMoveAnalysis& a);

// The analysis, or the error of the tables or of reading the recorded sources. A refused
// destination is an analysis with a `refusal`, not an error.
Result<SourceMoveAnalysis> analyze_source_move(catalog::Connection& conn, const std::filesystem::path& library_root,
                                               const settings::Settings& s, int64_t batch_id,
                                               const std::string& destination);

// The places Orrerium manages, named for a refusal: "library", then each of "video folder",
// "RAW vault" and "protected copy" that lies outside the library ("library, video folder and
// RAW vault").
std::string describe_place(const settings::Settings& s);

// The move's own sentence for a destination the one check (or its hold) refuses.
std::string destination_refusal_sentence(const library::DestinationRefusal& refusal, const std::string& destination,
                                         const settings::Settings& s);

// The destination held for the run (made when missing), or the move's sentence refusing it.
Result<library::HeldFolder> hold_move_destination(const settings::Settings& s, const std::filesystem::path& library_root,
                                                  const std::string& destination);

// True when the comparable path is "/" or the top of a mounted file system.
bool is_mount_root(const std::string& comparable);

}  // namespace sourcemove
