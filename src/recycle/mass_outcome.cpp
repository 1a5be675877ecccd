/*
 * Keeps the running tally of a removal and turns it into JSON. Where failures are added here, the
 * count takes in each one while the sentences stop at the cap, so `error_count` may exceed the
 * size of `errors`.
 */
#include "recycle/mass_outcome.h"

namespace recycle {

void MassOutcome::record_failure(std::string sentence) {
    ++error_count;
    if (errors.size() < kMaxOutcomeErrors) errors.push_back(std::move(sentence));
}

void MassOutcome::record_recycled(int64_t bytes) {
    ++files_recycled;
    bytes_freed += bytes;
}

void MassOutcome::accumulate(const MassOutcome& part) {
    photos_removed += part.photos_removed;
    files_recycled += part.files_recycled;
    bytes_freed += part.bytes_freed;
    skipped_missing += part.skipped_missing;
    linked_originals_untouched += part.linked_originals_untouched;
    // Added from the part's own count, not its sentences: a part with 70 failures may carry only
    // 50 sentences, yet adds 70.
    error_count += part.error_count;
    for (const auto& e : part.errors) {
        // With 48 sentences held and five arriving, the first two are copied and the other three
        // survive only in the count.
        if (errors.size() >= kMaxOutcomeErrors) break;
        errors.push_back(e);
    }
}

core::Json MassOutcome::to_value() const {
    core::Json j;
    to_json(j, *this);
    return j;
}

void to_json(core::Json& j, const MassOutcome& o) {
    // Starts from an empty object, so nothing the caller's value held before remains.
    j = core::Json::object();
    j["photos_removed"] = o.photos_removed;
    j["files_recycled"] = o.files_recycled;
    j["bytes_freed"] = o.bytes_freed;
    j["skipped_missing"] = o.skipped_missing;
    j["linked_originals_untouched"] = o.linked_originals_untouched;
    j["archived_last_copies_kept"] = o.archived_last_copies_kept;
    j["errors"] = o.errors;
    j["error_count"] = o.error_count;
    j["pattern_groups_matched"] = o.pattern_groups_matched;
    j["pattern_groups_skipped"] = o.pattern_groups_skipped;
    j["halted"] = o.halted;
    j["halt_reason"] = o.halt_reason;
    j["originals_vault_left"] = o.originals_vault_left;
    j["excluded_by_law"] = o.excluded_by_law;
    j["left_by_disposition"] = o.left_by_disposition;
    j["lookalikes_left"] = o.lookalikes_left;
}

}  // namespace recycle
