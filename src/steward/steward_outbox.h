// Lessons waiting to be shared with the shared trainer, and why they wait: the sharing status,
// the parcel that sharing would make of them, and the send that always refuses. No parcel is
// sealed here, no row of `steward_outbox` is written and the lesson endpoint is never contacted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/sqlite.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "steward/steward_lesson.h"

namespace steward_outbox {

inline constexpr const char* kSharingOff = "Sharing what the sorter learns is switched off.";
inline constexpr const char* kNoTrainerKey =
    "Lessons are held on this computer: the shared trainer has not published the key they would be sealed to yet, "
    "and Orrerium will not send them unsealed or seal them to a key nobody holds. Nothing is lost \u2014 they wait.";
inline constexpr const char* kNoCredential =
    "Orrerium has no credential for the shared trainer's inbox yet, so it will not try to reach it. Lessons wait on "
    "this computer.";
inline constexpr int64_t kParcelLessons = 2000;
inline constexpr const char* kNoInstallId = "00000000000000000000000000000000";

struct ShareStatus {
    bool enabled = false;
    int64_t pending = 0, batches = 0, bytes = 0;
    bool full = false;
    std::string blocked;
    std::optional<std::string> last_error;
    std::string endpoint;
    core::Json serialize() const;
};

// Why a send is refused: sharing off, the trainer's key unreadable (its own error), else the
// missing credential. The start command and the job body both answer with it.
std::string share_refusal(bool sharing_on);

// Never fails once the catalog is open: a failing query zeroes its own values.
ShareStatus share_status(catalog::Connection& conn, bool sharing_on);

// One result row of the held-lessons query, its columns in StoredLesson's order; a value of the
// wrong type is the reading error.
Result<steward_lesson::StoredLesson> stored_lesson_from_row(const catalog::Statement& row);

// The parcel sharing would make of the first 2000 held lessons, measured and dropped.
Result<core::Json> build_parcel_preview(command::State& state);

void register_commands(command::CommandTable& table);

}  // namespace steward_outbox
