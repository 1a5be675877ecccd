/*
 * Swaps one intent's whole payload for the given JSON in a single UPDATE; nothing of the old
 * payload is merged.
 */
#include "library/intent_progress.h"

#include <string>

namespace move_intent {

Status record_progress(catalog::Connection& conn, int64_t intent_id, const core::Json& payload) {
    auto up = conn.prepare("UPDATE file_intents SET payload=?2 WHERE id=?1");
    if (!up) return fail("Orrerium could not record how far its work had come: " + up.error());
    up->bind(1, intent_id).bind(2, payload.dump());
    if (auto done = up->run(); !done) return fail("Orrerium could not record how far its work had come: " + done.error());
    // An UPDATE that matches no row still succeeds, so only the count shows it.
    if (conn.changes() != 1) return fail(std::string("Orrerium no longer has the record of the work it was doing"));
    return {};
}

}  // namespace move_intent
