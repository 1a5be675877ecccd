// Bringing the library's videos into its video folder: the read-only preview of the move
// with its room check, and the `video_folder_move` job, which files every video that is not
// in the video folder yet into the folder's dated folder for its date and points the catalog
// at its new place.
//
// Each video goes by the library's one file move: the guard proves it is the file its row
// means (a file of other bytes, a link or a folder at its place is refused and left alone),
// the move is recorded before the file moves, and on one file system the video is renamed;
// across two it is copied under a name of the run's own, proved byte for byte, placed, and
// removed from its old place only as the catalog follows (when it cannot be removed, the
// copy is taken back and nothing has moved). Nothing is replaced: a taken name gets the next
// free "<stem>_0001<ext>", and a file the run did not write is never taken for a video. The
// job keeps no checkpoint, since the catalog is its progress: a resumed job walks the videos
// again and finds those already moved in the video folder; a move a kill cut short is
// completed or reversed by the next launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"
#include "jobs/preparing.h"
#include "settings/settings.h"
#include "upkeep/rawvault.h"

namespace videovault {

// One video as the pager reads it.
struct VideoRow {
    int64_t id = 0;
    std::string hash;
    std::string original_name;
    std::string rel_path;  // empty when NULL
    int64_t size = 0;
    int32_t year = 0;
    int32_t month = 0;
    std::string taken_at;  // empty when NULL
};

// Up to 256 videos with an id above `after`, in id order; the catalog's error otherwise.
Result<std::vector<VideoRow>> video_page(catalog::Connection& conn, int64_t after);

// The texts a video's path is compared with to tell whether it lies in the video folder: the
// folder's comparable form and, when different, its text as configured without trailing
// separators. Empty without a video folder.
std::vector<std::string> video_folder_keys(const settings::Settings& s);
// True when the path (trailing separators removed) is one of the keys or lies below one.
bool inside_keys(const std::vector<std::string>& keys, const std::filesystem::path& path);

struct VideoFolderAnalysis {
    std::string folder_path;
    bool folder_reachable = false;
    std::string library_path;
    bool same_volume = false;
    int64_t already_filed = 0;
    int64_t already_filed_bytes = 0;
    int64_t to_relocate = 0;
    int64_t to_relocate_bytes = 0;
    int64_t cannot_move = 0;
    std::vector<rawvault::CannotRow> cannot;
    int64_t bytes_required = 0;
    int64_t destination_free_bytes = 0;
    bool fits = true;
    int64_t videos_scanned = 0;
};
core::Json to_json(const VideoFolderAnalysis& a);

inline constexpr const char kNotOnDisk[] =
    "The file is not on disk at the location the catalog records. Orrerium will not guess where it went \u2014 Verify "
    "library reports these too, and nothing here touches them.";

// What the move would do; only reads. With a job's `control` the videos are reported as they
// pass and the job's flags stop the preview with their marker texts.
Result<VideoFolderAnalysis> analyze_video_folder(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                 const settings::Settings& s, const jobs::PrepareContext* control);

struct VideoFolderMoveProgress {
    std::string phase = "preparing";  // then "moving", "done"; "paused" or "cancelled" when stopped
    std::string folder_path;
    std::string current;
    uint64_t videos_total = 0;
    uint64_t videos_done = 0;
    uint64_t relocated = 0;
    uint64_t already_filed = 0;
    uint64_t repaired = 0;
    uint64_t bytes_moved = 0;
    uint64_t skipped = 0;
    uint64_t error_count = 0;
    std::vector<std::string> errors;  // the first 50
    bool stopped_early = false;

    core::Json serialize() const;
    // A video that failed: it stays where it was.
    void failed(std::string text);
};

// The outcome of a move stopped early: "cancelled" cancels, any other word pauses.
jobs::JobOutcome stopped_outcome(VideoFolderMoveProgress p, const std::string& word);

// Where a test may stop the job: after a video's file moved, before its row says so.
struct FolderMoveHooks {
    std::function<void(int64_t photo_id)> after_move;
};

jobs::JobOutcome run_video_folder_move(jobs::JobInputs& in, const FolderMoveHooks& hooks = {});

// Binds `video_folder_analyze` and `video_folder_move_start` and installs the job body.
void register_commands(command::CommandTable& table);

}  // namespace videovault
