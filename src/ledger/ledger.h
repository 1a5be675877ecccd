// The per-photo activity ledger: one appended `photo_events` row for everything the program
// does to a user's file. Recording joins the caller's open transaction or savepoint and never
// fails the caller: a write that cannot be made is reported on standard error and dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"

namespace ledger {

enum class PhotoEventKind { Imported, Held, Duplicate, Routed, Refiled, Moved, Recycled, Restored, Copied, Purged };

// The text stored in `photo_events.kind`.
std::string_view kind_text(PhotoEventKind kind);
// The kind a stored text names, compared exactly (letter case counts).
std::optional<PhotoEventKind> kind_from_text(std::string_view text);

// One event, lent to the recorder for the call. Absent fields are stored as NULL; the
// reason is always stored as text (empty when not given).
struct PhotoEvent {
    std::optional<int64_t> photo_id;
    std::optional<std::string> hash;
    PhotoEventKind kind = PhotoEventKind::Imported;
    std::optional<std::string> from_path;
    std::optional<std::string> to_path;
    std::string reason;
    std::optional<int64_t> job_id;
    std::optional<int64_t> batch_id;
    std::optional<std::string> ref_table;
    std::optional<int64_t> ref_id;
};

// Appends the event on `conn`. Success and failure look the same to the caller.
void record_photo_event(catalog::Connection& conn, const PhotoEvent& event) noexcept;

// A sorting move's kind: the program's routing actions are "routed", every other move "refiled".
PhotoEventKind sorting_move_kind(std::string_view action);

// The `ref_table` values events point into.
inline constexpr const char* kRefUndoJournal = "undo_journal";
inline constexpr const char* kRefMemeMoves = "meme_moves";
inline constexpr const char* kRefStraightenPlans = "straighten_plans";

}  // namespace ledger
