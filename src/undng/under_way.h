// The record that an unpacking or its undo is under way, kept in the library's one store of acts
// of two steps (library/move_intent.h) under one kind. A run records itself there before its first
// file is written and an undo before its first file moves; the record ends once nothing the act
// left waits any more: no RAW file being unpacked or placed, no camera JPG, xside or DNG move cut
// short, no derived copies of a re-pointed photo still to put right, and no DNG of that run still
// owed to the Trash. While it stands, the launch hands it to `settle_interrupted`, which sets right
// what the journal's columns name (they stay the run's plan and the details of each step), and a
// vault's move refuses. A record whose act still leaves something is handed again at the next
// settling.
#pragma once

#include <cstdint>
#include <optional>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace undng::under_way {

inline constexpr const char* kKind = "undng_unpacking";

// Records the run as under way, unless it is recorded already (a paused run taken up again).
Status open_run(catalog::Connection& conn, int64_t run_id);
// Records the undo of `run_id` as under way, unless it is recorded already.
Status open_undo(catalog::Connection& conn, int64_t run_id);
// The run whose undo is recorded as under way; none when no undo is.
std::optional<int64_t> undo_recorded(catalog::Connection& conn);
// The undo of `run_id` went through every DNG: its record ends, and when something it left still
// waits (a re-point's copies), the run's record stands for it.
void end_undo(catalog::Connection& conn, int64_t run_id);
// Ends every run's record whose run left nothing waiting (but `running`'s, whose run goes on),
// and records a run that owes the Trash a DNG and has no record (a launch's disposal of a paused
// run that could not find one).
void end_settled(catalog::Connection& conn, std::optional<int64_t> running = std::nullopt);

// Hands this kind to the launch's one pass of the recorded acts.
void register_settler();

}  // namespace undng::under_way
