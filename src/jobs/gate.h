// The work gate: exactly one piece of catalog-changing work runs at a time in the whole
// process. Work takes the gate, holds a guard while it runs and gives it back on every path;
// everything that would collide is refused with a sentence naming what runs and where the
// user can pause it. The gate's state reaches the page as the `gate_status` event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace jobs {

// What holds the gate, shown to the user.
struct GateHolder {
    std::string kind;  // job kind identifier ("import_plan", "source_move", ...)
    std::string what;  // one sentence naming the work ("Moving your source files")
    std::string page;  // where it is shown and can be paused ("Import"); may be empty
    // Direct filing changes may proceed beside this holder (only an import plan's scan phase).
    bool allows_manual_changes = false;
};

// Work still being put down after a Pause or a stop ("Quick-View Copies", 3 of 15).
struct WindingDown {
    std::string what;
    uint64_t done = 0;
    uint64_t total = 0;
};

struct GateStatus {
    bool held = false;
    bool winding_down = false;
    std::optional<std::string> kind;
    std::optional<std::string> what;
    std::optional<std::string> page;
    std::optional<WindingDown> finishing;
};

void to_json(core::Json& j, const WindingDown& f);
void to_json(core::Json& j, const GateStatus& s);

// The three shared flags the gate works with, kept by a guard so that it can release the
// gate and report the new state from any thread, after its starter returned.
struct GateFlags {
    core::SharedFlag work_gate;
    core::SharedFlag stop_requested;
    core::SharedFlag pause_requested;
    static GateFlags of(const command::State& state);
};

// Proof of holding the gate. Destroying it (or `release`) leaves the gate, once.
class WorkGateGuard {
  public:
    WorkGateGuard(WorkGateGuard&& other) noexcept;
    WorkGateGuard& operator=(WorkGateGuard&& other) noexcept;
    WorkGateGuard(const WorkGateGuard&) = delete;
    WorkGateGuard& operator=(const WorkGateGuard&) = delete;
    ~WorkGateGuard();

    void release();
    bool holds() const { return flags_.has_value(); }
    const GateFlags& flags() const { return *flags_; }

    // Only for an owner that already raised `work_gate` itself.
    static WorkGateGuard adopt(GateFlags flags);

  private:
    explicit WorkGateGuard(GateFlags flags) : flags_(std::move(flags)) {}
    std::optional<GateFlags> flags_;
};

inline constexpr const char* kGateBusy = "An import or background job is running \u2014 pause or finish it first.";
inline constexpr const char* kGateFinishing =
    "Something is still finishing after your Pause. Try again in a moment; nothing is lost.";

// Take the gate for named work; never waits. Refused with the running sentence when held.
Result<WorkGateGuard> enter_work_gate(const command::State& state, GateHolder holder);

// Like enter, but while held work is visibly winding down after a Pause or a stop, keep
// trying: up to 90 s in all, giving up one second after the last sign of winding down.
struct WaitTiming {
    std::chrono::milliseconds quiet{1000};
    std::chrono::milliseconds cap{90000};
    std::chrono::milliseconds step{25};
};
Result<WorkGateGuard> wait_for_work_gate(const command::State& state, const GateHolder& holder,
                                         WaitTiming timing = {});

// Take the gate for one catalog change made by a command: no holder, and every undo entry
// still offered is superseded (the change invalidates them).
Result<WorkGateGuard> begin_exclusive_change(const command::State& state);

// For commands that take the gate with a sentence of their own and set no holder.
std::optional<WorkGateGuard> try_take_work_gate(const command::State& state);

// Marks the work the gate holds as ended, its outcome recorded: all that is left is telling the
// page and giving the gate back. An entry refused in that moment waits for the gate instead (a
// page that hears "done" and starts the next job at once is not told this one still runs).
// Cleared when the gate is left.
void mark_work_gate_ending();

// What every guard release runs: empty the holder, lower the flag, report.
void leave_work_gate(const GateFlags& flags);

// The refusal a caller reads while the gate is held; `finishing` when a pause or stop is
// still being honoured.
std::string gate_refusal_message(bool finishing);

// For check-only callers: the refusal when the gate is held, else nothing.
Status refuse_if_gate_held(const command::State& state);

std::optional<GateHolder> gate_holder();
std::optional<WindingDown> winding_down_state();
void set_winding_down(const command::State& state, std::string what, uint64_t total);
void set_winding_down_done(const command::State& state, uint64_t done);
void clear_winding_down(const command::State& state);
// The same for work that holds only the gate's flags (a job body).
void set_winding_down(const GateFlags& flags, std::string what, uint64_t total);
void set_winding_down_done(const GateFlags& flags, uint64_t done);
void clear_winding_down(const GateFlags& flags);

GateStatus gate_status(const command::State& state);
GateStatus gate_status(const GateFlags& flags);

// Sends the current status as the `gate_status` event; never fails, and does nothing
// before the page can be reached.
void emit_gate_status(const command::State& state);
void emit_gate_status(const GateFlags& flags);

// The governor's full-power pin belongs to one run: entering the gate attaches a pending
// pin to the run, leaving uses up an attached one, and a job that ends paused detaches it
// first so that it survives for the resumed run. The governor installs the three actions.
struct RunPinHooks {
    std::function<void()> on_enter;
    std::function<void()> on_leave;
    std::function<void()> on_paused;
};
void install_run_pin_hooks(RunPinHooks hooks);
void detach_run_pin();

// The free-space floor kept on drives that write-heavy work writes to.
struct DiskFloorRule {
    uint32_t gb = 0;
    uint8_t pct = 0;
    bool enforced = false;
};

// The refusal when `free` bytes are below the floor for a drive of `total` bytes.
Status disk_floor_verdict(const DiskFloorRule& rule, const std::string& folder, uint64_t free, uint64_t total);
// Asks the file system holding `folder`; a folder that cannot be queried passes.
Status check_disk_floor(const DiskFloorRule& rule, const std::filesystem::path& folder);
Status check_disk_floor(const settings::Governor& governor, const std::filesystem::path& folder);

}  // namespace jobs
