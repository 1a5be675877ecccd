// The working-copy policy's decision carried out on the photo's row.
#include <fmt/format.h>

#include "fullcopy/fullcopy.h"
#include "fullcopy/make.h"
#include "settings/settings.h"

namespace fullcopy {

namespace fs = std::filesystem;

// The row is read first and updated only when its state differs, so repeating a state costs no
// write. A failed read falls through to the update, and a failed update is dropped without a word
// to the caller.
void set_fullcopy_state(catalog::Connection& conn, int64_t photo_id, std::string_view state) {
    if (auto st = conn.prepare("SELECT fullcopy_state FROM photos WHERE id=?1")) {
        st->bind(1, photo_id);
        // Comparing optionals keeps NULL apart from text: a row whose state is NULL equals no
        // state and goes on to the update.
        if (auto row = st->step(); row && *row && st->column_opt_text(0) == std::optional<std::string>(std::string(state)))
            return;
    }
    if (auto up = conn.prepare("UPDATE photos SET fullcopy_state=?1 WHERE id=?2")) {
        up->bind(1, state).bind(2, photo_id);
        (void)up->run();
    }
}

namespace {

// The state the photo's copy should be in, written to the row. With `make_raw`, a RAW's
// missing copy is made on the spot; without, it is left pending for the full-copy work.
Result<std::string> settle_state(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                 int64_t photo_id, bool make_raw) {
    using fullcopy_policy::Tier;
    auto facts = fullcopy_policy::photo_facts(conn, library_root, photo_id);
    if (!facts) return fail(fmt::format("There is no photo {} in the catalog.", photo_id));
    // The category is asked before anything else, so a category that needs no copy decides alone,
    // even for a RAW or for a photo whose copy already exists.
    const auto needs = fullcopy_policy::category_needs_full_copy(conn, facts->category);
    if (!needs) return fail(needs.error());
    std::string state;
    if (!*needs) {
        state = kStatePolicyExcluded;
    } else if (!facts->is_raw && (facts->tier == Tier::Medium || facts->tier == Tier::Low)) {
        // Tier counts for non-RAW photos only. A non-RAW photo of tier Low ends here even with a
        // copy on disk, because the look for an existing copy comes later; a RAW of tier Low
        // passes on to that look.
        state = kStatePolicyExcluded;
    } else if (!facts->is_raw && facts->tier == Tier::Unassessed) {
        state = kStateOnDemandOnly;
    } else if (existing_full_copy(conn, library_root, s, photo_id)) {
        state = kStatePresent;
    } else if (facts->is_raw && make_raw) {
        // A RAW's copy is made at once; a non-RAW photo's only ever when it is opened.
        const auto made = make_full_copy(conn, library_root, s, photo_id, facts->file, facts->hash);
        // A copy that could not be made is no error to the caller: whatever the outcome other than
        // Made, the photo stays pending and the state is still written and returned.
        state = made.kind == FullCopyResult::Kind::Made ? kStatePresent : kStatePending;
    } else {
        state = kStatePending;
    }
    set_fullcopy_state(conn, photo_id, state);
    return state;
}

}  // namespace

Result<std::string> ensure_full_copy(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                     int64_t photo_id) {
    return settle_state(conn, library_root, s, photo_id, true);
}

Result<std::pair<fullcopy_policy::WorkingCopyDecision, std::string>> apply_policy(
    catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s, int64_t photo_id,
    std::optional<uint64_t> measured_ms, bool disk_pressure) {
    auto decision = fullcopy_policy::full_copy_reason(conn, library_root, photo_id, measured_ms, disk_pressure);
    if (!decision) return fail(decision.error());
    // Recorded before the state is settled, so the decision stays on record even when settling
    // fails below and the caller gets an error.
    fullcopy_policy::record_decision(conn, photo_id, *decision);
    if (decision->plan != "persist") {
        // For a plan other than "persist" the state follows from the rule alone; no file is looked
        // for, so a copy that already exists does not turn it into present.
        const char* state = decision->rule == "category" ? kStatePolicyExcluded : kStateOnDemandOnly;
        set_fullcopy_state(conn, photo_id, state);
        return std::pair{std::move(*decision), std::string(state)};
    }
    // Passing false keeps this call from rendering: a RAW without a copy becomes pending here,
    // where ensure_full_copy would make it at once.
    auto state = settle_state(conn, library_root, s, photo_id, false);
    if (!state) return fail(state.error());
    return std::pair{std::move(*decision), std::move(*state)};
}

}  // namespace fullcopy
