// The guard of a direct filing change the user makes (a sorting decision, moving one photo
// to another category, undoing a batch of meme moves, a pass verdict): one such change at a
// time in the whole process, kept away from background work it could collide with, and the
// undo entries still on offer superseded because the change makes them stale.
//
// Both flags are taken by compare-and-swap and never waited for: a busy flag is an
// immediate refusal sentence. The change's own flag is taken before the work gate and
// cleared after it is given back.
#pragma once

#include <optional>

#include "command/call_context.h"
#include "core/result.h"
#include "jobs/gate.h"

namespace undo {

// Held for the whole change. Exactly one of the two: the work gate this change took, or a
// copy of the holder of the import scan it was admitted beside. Ends (once) on
// `end_manual_change` or when dropped.
class ManualChangeGuard {
  public:
    ManualChangeGuard(ManualChangeGuard&& other) noexcept;
    ManualChangeGuard& operator=(ManualChangeGuard&&) = delete;
    ManualChangeGuard(const ManualChangeGuard&) = delete;
    ManualChangeGuard& operator=(const ManualChangeGuard&) = delete;
    ~ManualChangeGuard();

    bool owns_gate() const { return gate_.has_value(); }
    const std::optional<jobs::GateHolder>& beside() const { return holder_; }

  private:
    friend Result<ManualChangeGuard> begin_manual_change(const command::State& state);
    friend void end_manual_change(ManualChangeGuard guard);
    ManualChangeGuard() = default;
    void end();

    std::optional<jobs::WorkGateGuard> gate_;
    std::optional<jobs::GateHolder> holder_;
    bool active_ = false;
};

// Admits the change or answers the sentence the command returns as its own error.
Result<ManualChangeGuard> begin_manual_change(const command::State& state);

// Gives back what the guard holds: the work gate first, then the change's own flag.
void end_manual_change(ManualChangeGuard guard);

// Whether a filing change holds its guard now.
bool manual_change_busy();

}  // namespace undo
