/*
 * Admits one direct filing change at a time through a process-wide flag, then settles how it
 * stands towards background work. The change takes the work gate, goes ahead beside a holder that
 * allows manual changes, or is refused with a sentence. Both end_manual_change and the destructor
 * finish through end(), where active_ makes a second call do nothing.
 */
#include "undo/manual_change.h"

#include <atomic>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/text.h"
#include "settings/settings.h"

namespace undo {

namespace {

std::atomic<bool> busy_flag{false};

constexpr const char* kStillSaving = "Orrerium is still saving your previous change. Try again in a moment.";
constexpr const char* kFinishingAnother = "Orrerium is finishing another change. Try again in a moment.";

std::string refusal_beside(const jobs::GateHolder& holder, bool winding_down) {
    if (winding_down)
        return fmt::format("{} is still finishing after your Pause, so this photo cannot be filed for a moment. Try "
                           "again shortly \u2014 nothing is lost and the photo has not been changed.",
                           holder.what);
    // The trimmed text only decides whether a page is named: for a page of blanks the sentence
    // reads "Pause or finish it, then file the photo again".
    const auto page = core::trim_white_space(holder.page);
    const std::string where = page.empty() ? std::string() : fmt::format(" on the {} page", holder.page);
    return fmt::format("{} is running, so this photo cannot be filed until it stops. Pause or finish it{}, then file "
                       "the photo again \u2014 nothing is lost and the photo has not been changed.",
                       holder.what, where);
}

// The change makes every undo entry still on offer stale. A library that is not set, a
// catalog that does not open or a refused statement leaves them: the change goes ahead.
void supersede_offered_entries(const command::State& state) {
    const auto settings = state.settings_copy();
    if (!settings.library_root) return;
    auto conn = catalog::open_catalog(*settings.library_root);
    if (!conn) return;
    (void)conn->exec("UPDATE undo_journal SET state='superseded' WHERE state IN ('open','restorable')");
}

}  // namespace

ManualChangeGuard::ManualChangeGuard(ManualChangeGuard&& other) noexcept
    : gate_(std::move(other.gate_)), holder_(std::move(other.holder_)), active_(std::exchange(other.active_, false)) {
    // A moved-from optional stays engaged, so without this reset the emptied guard would still
    // answer true to owns_gate().
    other.gate_.reset();
}

ManualChangeGuard::~ManualChangeGuard() { end(); }

void ManualChangeGuard::end() {
    if (!active_) return;
    active_ = false;
    if (gate_) {
        gate_->release();
        gate_.reset();
    }
    busy_flag.store(false);
    holder_.reset();
}

Result<ManualChangeGuard> begin_manual_change(const command::State& state) {
    const bool winding_down = state.pause_requested->load() || state.stop_requested->load();
    bool expected = false;
    if (!busy_flag.compare_exchange_strong(expected, true)) return fail(kStillSaving);

    ManualChangeGuard guard;
    if (auto gate = jobs::try_take_work_gate(state)) {
        guard.gate_.emplace(std::move(*gate));
    } else {
        const auto holder = jobs::gate_holder();
        std::optional<std::string> refusal;
        // The gate is asked for its holder only after it was refused, so the holder may be gone by
        // then and a general sentence answers.
        if (!holder) refusal = winding_down ? jobs::kGateFinishing : kFinishingAnother;
        else if (winding_down || !holder->allows_manual_changes) refusal = refusal_beside(*holder, winding_down);
        if (refusal) {
            // The guard is not active yet and its destructor would leave the flag set, refusing
            // each later change, so it is cleared by hand.
            busy_flag.store(false);
            return fail(std::move(*refusal));
        }
        guard.holder_ = *holder;
    }
    // Set before the catalog work, so that an exception there still gives back the gate and the
    // flag through the destructor.
    guard.active_ = true;
    supersede_offered_entries(state);
    return guard;
}

void end_manual_change(ManualChangeGuard guard) { guard.end(); }

bool manual_change_busy() { return busy_flag.load(); }

}  // namespace undo
