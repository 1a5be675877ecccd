// How far an act of two steps has come, kept in its intent's payload (library/move_intent.h):
// an act whose second step leaves work after its catalog writes (files to remove once the rows
// that named them are gone) records that work in the transaction of those writes, so the
// settling at launch takes the act up from there rather than from its start.
//
// Runs on the caller's thread and connection, in the caller's transaction.
#pragma once

#include <cstdint>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"

namespace move_intent {

// Replaces the payload of the intent `intent_id` with `payload`. Fails when no such intent is
// recorded (it ended, or was never begun): the caller's step must then not go on as if it were.
Status record_progress(catalog::Connection& conn, int64_t intent_id, const core::Json& payload);

}  // namespace move_intent
