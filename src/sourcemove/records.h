// The records of moving an import's source files away and putting them back: what a move
// or an undo has done so far (sent to the page as the detail of its `job_progress` events),
// the rows the page lists (offers, runs, a photo's origin), and the byte counts written for
// the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace sourcemove {

// Lists of texts in a progress record keep this many; their counters go on counting.
inline constexpr std::size_t kKeptTexts = 50;

// A running (or ended) move of one import's source files.
struct SourceMoveProgress {
    std::string phase = "moving";  // "moving"; at the end "done", "paused", "cancelled", "failed"
    int64_t batch_id = 0;
    int64_t run_id = 0;
    std::string destination;
    std::string current;  // the file being handled; empty once the move has ended
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t moved = 0;
    uint64_t bytes_moved = 0;
    uint64_t already_gone = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    uint64_t error_count = 0;
    std::vector<std::string> errors;
    std::vector<std::string> notes;
    uint64_t note_count = 0;
    std::string pause_reason;
    bool stopped_early = false;

    void add_error(std::string text);
    void add_note(std::string text);
};
void to_json(core::Json& j, const SourceMoveProgress& p);

// A running (or ended) undo of one move.
struct SourceMoveUndoProgress {
    std::string phase = "restoring";
    int64_t run_id = 0;
    std::string current;
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t restored = 0;
    uint64_t restored_beside = 0;
    uint64_t failed = 0;
    uint64_t error_count = 0;
    std::vector<std::string> errors;
    bool stopped_early = false;

    void add_error(std::string text);
};
void to_json(core::Json& j, const SourceMoveUndoProgress& p);

struct SourceMoveOffer {
    int64_t batch_id = 0;
    std::string state;  // "offered", "dismissed" or "moved"
    std::string offered_at;
};
void to_json(core::Json& j, const SourceMoveOffer& o);

struct SourceMoveRun {
    int64_t id = 0;
    int64_t batch_id = 0;
    std::string destination;
    std::string state;  // "open", "done", "cancelled", "failed", "undone"
    int64_t moved = 0;
    int64_t bytes_moved = 0;
    std::string started_at;
    std::optional<std::string> finished_at;
    int64_t restorable = 0;  // items an undo could still put back
};
void to_json(core::Json& j, const SourceMoveRun& r);

struct SourceOrigin {
    int64_t photo_id = 0;
    std::optional<std::string> recorded_source;
    bool recorded_source_exists = false;
    std::optional<std::string> moved_to;
    std::optional<std::string> moved_at;
    bool moved_to_exists = false;
    std::string note;
};
void to_json(core::Json& j, const SourceOrigin& o);

// A byte count for the user: one decimal, a space and B, KB, MB or GB in steps of 1024,
// TB beyond ("512.0 B", "1.5 KB", "1048576.0 TB").
std::string size_text(int64_t bytes);

}  // namespace sourcemove
