// Moving every video out of the library into a folder of the user's choosing, after which the
// catalog no longer knows them: the Videos page's figures (how many videos, how much room,
// year by year), the read-only analysis of a destination (refused, or the room it needs),
// and the run itself, which holds the work gate on a thread of its own.
//
// Each video's file leaves only once the guard has proven it is the video its row means (a
// file of other bytes, a link or a folder at its place is refused and left alone). The run
// renames it on one file system, and otherwise copies it under a staging name it recorded
// before creating it, proves the copy against the proven hash and only then removes the
// library's file; a library file that cannot be removed takes its copy away again, so nothing
// ends up in both places.
// It writes each video's undo item before the file moves, so the whole move-out is put back
// as one undo action, and removes the video's rows only once the file is at the destination.
// A video that an interrupted run already moved is recognised there by size and content
// and only its rows are removed; a copy a killed run cut short is taken away. Nothing the
// user owns at the destination is ever replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "core/threads.h"
#include "jobs/clock.h"
#include "library/held_folder.h"
#include "settings/settings.h"

namespace video_moveout {

struct VideoYearRow {
    int32_t year = 0;
    int64_t count = 0;
    int64_t bytes = 0;
};
void to_json(core::Json& j, const VideoYearRow& r);

struct VideoStats {
    int64_t count = 0;
    int64_t bytes = 0;
    std::vector<VideoYearRow> by_year;  // newest year first
};
void to_json(core::Json& j, const VideoStats& s);

struct VideoMoveoutAnalysis {
    std::string destination;  // as received, untrimmed
    std::string refusal;      // empty when the move-out may go ahead
    bool destination_reachable = false;
    bool same_volume = false;
    int64_t count = 0;
    int64_t bytes_required = 0;
    uint64_t destination_free_bytes = 0;
    bool fits = false;
};
void to_json(core::Json& j, const VideoMoveoutAnalysis& a);

// What a run has done so far; the detail of its `job_progress` events and its final record.
struct VideoMoveoutProgress {
    std::string phase = "moving";  // at the end "done", "paused" or "cancelled"; a failed run keeps "moving"
    std::string destination;
    std::string current;
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t moved = 0;
    uint64_t repaired = 0;
    uint64_t bytes_moved = 0;
    uint64_t skipped = 0;
    uint64_t error_count = 0;
    std::vector<std::string> errors;  // the first 50
    bool stopped_early = false;

    void add_error(std::string text);
};
void to_json(core::Json& j, const VideoMoveoutProgress& p);

// The library folder, a catalog connection of the caller's own and a copy of the settings;
// "no library configured" without a library folder, else the catalog's own failure.
struct LibraryContext {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};
Result<LibraryContext> open_library_catalog(const command::State& state);

// The library's videos counted, summed and broken down by year.
Result<VideoStats> video_stats(catalog::Connection& conn);

// Whether the destination may take the videos, and whether they fit; never fails (what
// cannot be read counts as nothing).
VideoMoveoutAnalysis analyze_moveout(catalog::Connection& conn, const std::filesystem::path& library_root,
                                     const settings::Settings& s, const std::string& destination);

// <name> when nothing is there in the destination, else <stem> (<first 8 hash
// characters>).<extension>. The second name is not looked at: the run refuses it when taken.
std::string destination_name(const library::HeldFolder& destination, const std::string& original_name,
                             const std::string& hash);
// The destination held for a run (made when missing), or the move-out's sentence refusing it.
Result<library::HeldFolder> hold_moveout_destination(const settings::Settings& s,
                                                     const std::filesystem::path& library_root,
                                                     const std::string& destination);
// A plain file at the path whose length is `size` and whose content hash is `hash`.
bool matches_video(const std::filesystem::path& path, int64_t size, const std::string& hash);
// "Moved 3 videos (1.5 GB) out of Orrerium to /media/you/Old Videos".
std::string summary_text(const VideoMoveoutProgress& p);

// Removes a moved video's rows in one transaction and records its `moved` event; false, with
// the sentence in the record, when the catalog keeps its row (the file stays where it went).
bool delete_photo_rows(catalog::Connection& conn, int64_t photo_id, std::string_view hash, std::string_view rel_path,
                       const std::filesystem::path& target, std::string_view reason, VideoMoveoutProgress& p);

// Forgets the library's open move-out entry, so that the next run opens a new one.
void forget_run_journal(const std::filesystem::path& library_root);
// The library's remembered open entry, if any (for tests and the undo's check).
std::optional<int64_t> remembered_run_journal(const std::filesystem::path& library_root);

// The waits and the points a test may stop a run at; the program's own unless a test puts
// others in.
struct RunHooks {
    // Called once a video's file is at the destination, before its rows go.
    std::function<void(int64_t photo_id)> after_move;
    jobs::Clock* clock = nullptr;
};

// The point a crash test stops the program at: a video's file has landed at the destination and
// its rows are not yet released. Process-wide, called on the run's thread; none in the program.
void observe_landed(std::function<void(int64_t photo_id)> observer);

using ProgressSink = std::function<void(uint64_t done, uint64_t total, const core::Json& detail)>;

struct MoveoutInputs {
    catalog::Connection& conn;
    std::filesystem::path library_root;
    std::string destination;  // trimmed; the start has created the folder
    bool same_volume = false;
    uint64_t total = 0;
    core::SharedFlag stop;
    core::SharedFlag pause;
    ProgressSink report;
    RunHooks hooks;
    // The folders a video's recorded place may lie under besides the library (the video folder
    // set outside it, ...), for the guard that proves each file before it leaves.
    settings::Settings settings = {};
    // The destination as the start held it; the run holds it itself when none is given. Every
    // video goes in through it.
    std::shared_ptr<const library::HeldFolder> folder;
};

enum class MoveoutEnd { Done, Paused, Cancelled, Failed };
std::string_view end_word(MoveoutEnd end);  // "done", "paused", "cancelled", "failed"

struct MoveoutOutcome {
    MoveoutEnd end = MoveoutEnd::Failed;
    VideoMoveoutProgress progress;
};
MoveoutOutcome run_video_moveout(MoveoutInputs& in);

// The record of one video's move-out under way (`move_intent`), begun with its undo item before
// its first step and ended in the step that releases its rows, or takes it back. What a kill
// cut short (a crash, a lost power) the launch settles by what the catalog and the disk hold
// then: a video the run had moved loses its rows into the run's undo entry; one whose library
// file is whole beside a whole copy the run placed finishes as the run would; one that never
// left has its item taken back; anything else stays recorded for the next launch.
inline constexpr const char* kMoveOutKind = "video_moveout";
// Registers the settling of that record with the launch's one pass (from `register_commands`).
void register_settler();

inline constexpr const char* kStallNote =
    "Still working \u2014 Orrerium has not heard from this step recently. A very large video, or a slow network "
    "destination, can legitimately take this long.";

// The start of `video_moveout_start`: every check in order before the work gate is taken,
// then the run as an untracked job; the job's negative id, or the sentence that refused.
Result<int64_t> start_moveout(const command::State& state, const std::string& destination, RunHooks hooks = {});

// Binds `video_stats`, `video_moveout_analyze` and `video_moveout_start`, and lets the undo
// tell the move-out when one of its entries starts being put back.
void register_commands(command::CommandTable& table);

}  // namespace video_moveout
