/*
 * Admits one holder at a time by raising a shared atomic flag; whoever raises it gets a guard, and
 * releasing that guard lowers the flag again. Separate locked records keep the holder, the work
 * still being put down and the run hooks, and messages and status are built from copies of them.
 * Named entry records a holder, runs a hook and reports to the page, while the other two ways in
 * do none of this; leaving reports in every case. The disk floor check at the end does not depend
 * on the gate.
 */
#include "jobs/gate.h"

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include "command/call_context.h"
#include "catalog/catalog.h"
#include "core/text.h"
#include "settings/settings.h"

namespace jobs {

namespace {

// Each record has its own lock, held only for a copy or an assignment and never nested.
std::mutex holder_mutex;
std::optional<GateHolder> holder_slot;

std::mutex winding_mutex;
std::optional<WindingDown> winding_slot;

// Held only to copy or replace the hooks, never while one runs.
std::mutex pin_mutex;
RunPinHooks pin_hooks;

// The hook is copied out and called without the lock, so it may take its time or install new hooks
// without a deadlock. It should not throw: leaving also runs from the guard's destructor, where an
// escaping exception ends the process.
void run_pin_hook(std::function<void()> RunPinHooks::*which) {
    std::function<void()> hook;
    {
        std::lock_guard lock(pin_mutex);
        hook = pin_hooks.*which;
    }
    if (hook) hook();
}

// Set between an ended job's last record and the gate it gives back.
std::atomic<bool> gate_ending{false};

// Test and set are one atomic step, so of several threads trying at once only one sees true.
bool raise_gate(const core::SharedFlag& gate) {
    bool expected = false;
    return gate->compare_exchange_strong(expected, true);
}

// An exclusive change invalidates every undo entry still offered. A catalog that does not
// open or a statement that fails is ignored: the gate is granted all the same.
void supersede_offered_undo(const settings::Settings& settings) {
    auto conn = catalog::open_catalog(*settings.library_root);
    if (!conn) return;
    (void)conn->exec("UPDATE undo_journal SET state='superseded' WHERE state IN ('open','restorable')");
}

}  // namespace

void to_json(core::Json& j, const WindingDown& f) {
    j = core::Json{{"what", f.what}, {"done", f.done}, {"total", f.total}};
}

void to_json(core::Json& j, const GateStatus& s) {
    j = core::Json::object();
    j["held"] = s.held;
    j["winding_down"] = s.winding_down;
    j["kind"] = core::or_null(s.kind);
    j["what"] = core::or_null(s.what);
    j["page"] = core::or_null(s.page);
    j["finishing"] = core::or_null(s.finishing);
}

GateFlags GateFlags::of(const command::State& state) {
    return GateFlags{state.work_gate, state.stop_requested, state.pause_requested};
}

WorkGateGuard::WorkGateGuard(WorkGateGuard&& other) noexcept : flags_(std::move(other.flags_)) {
    // A moved-from optional still counts as filled. Without this reset the old guard's destructor
    // would try to leave the gate too.
    other.flags_.reset();
}

WorkGateGuard& WorkGateGuard::operator=(WorkGateGuard&& other) noexcept {
    if (this != &other) {
        // The gate this guard already holds is given back before it takes over the other one.
        release();
        flags_ = std::move(other.flags_);
        other.flags_.reset();
    }
    return *this;
}

WorkGateGuard::~WorkGateGuard() { release(); }

void WorkGateGuard::release() {
    if (!flags_) return;
    // The guard is emptied before the gate is left, so a second release, or the destructor after a
    // release, does nothing.
    auto flags = std::move(*flags_);
    flags_.reset();
    leave_work_gate(flags);
}

WorkGateGuard WorkGateGuard::adopt(GateFlags flags) { return WorkGateGuard(std::move(flags)); }

void mark_work_gate_ending() { gate_ending.store(true); }

Result<WorkGateGuard> enter_work_gate(const command::State& state, GateHolder holder) {
    auto flags = GateFlags::of(state);
    bool raised = raise_gate(flags.work_gate);
    // Work that has ended gives the gate back within moments; a few seconds at most, however
    // busy the machine, before the refusal stands.
    for (int waited = 0; !raised && gate_ending.load() && waited < 1500; ++waited) {
        // 1500 sleeps of 2 ms add up to at least 3 seconds. The wait ends early when the gate is
        // won or the ending mark is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        raised = raise_gate(flags.work_gate);
    }
    if (!raised) return fail(gate_refusal_message(false));
    {
        // Written only after the flag is won, so a refused caller never overwrites the holder's
        // name. A caller refused just before this finds no holder and gets the general sentence.
        std::lock_guard lock(holder_mutex);
        holder_slot = std::move(holder);
    }
    run_pin_hook(&RunPinHooks::on_enter);
    emit_gate_status(flags);
    return WorkGateGuard::adopt(std::move(flags));
}

Result<WorkGateGuard> wait_for_work_gate(const command::State& state, const GateHolder& holder, WaitTiming timing) {
    using Clock = std::chrono::steady_clock;
    // Read before the first attempt, because the flags may change while it runs. With neither
    // raised, a refusal is returned at once instead of being retried.
    const bool winding = state.pause_requested->load() || state.stop_requested->load();
    auto first = enter_work_gate(state, holder);
    if (first || !winding) return first;

    const auto start = Clock::now();
    auto quiet = start + timing.quiet;
    const auto cap = start + timing.cap;
    while (true) {
        const auto now = Clock::now();
        if (now >= quiet || now >= cap) break;
        std::this_thread::sleep_for(timing.step);
        if (auto guard = enter_work_gate(state, holder)) return guard;
        // Each sign of winding down moves the quiet deadline on: with the default timing, a last
        // sign at 4 seconds ends the attempts at about 5. The cap stays fixed, and both limits are
        // checked only between attempts.
        if (winding_down_state()) quiet = Clock::now() + timing.quiet;
    }
    return fail(gate_refusal_message(true));
}

Result<WorkGateGuard> begin_exclusive_change(const command::State& state) {
    auto flags = GateFlags::of(state);
    if (!raise_gate(flags.work_gate)) return fail(kGateBusy);
    // The guard exists before the settings and the catalog are touched, so an exception there
    // still gives the gate back.
    auto guard = WorkGateGuard::adopt(std::move(flags));
    if (auto settings = state.settings_copy(); settings.library_root) supersede_offered_undo(settings);
    return guard;
}

std::optional<WorkGateGuard> try_take_work_gate(const command::State& state) {
    auto flags = GateFlags::of(state);
    if (!raise_gate(flags.work_gate)) return std::nullopt;
    return WorkGateGuard::adopt(std::move(flags));
}

void leave_work_gate(const GateFlags& flags) {
    {
        // The holder is emptied while the flag is still up. Once the flag is down another thread
        // may enter and record itself, and a reset after that would erase the new holder.
        std::lock_guard lock(holder_mutex);
        holder_slot.reset();
    }
    gate_ending.store(false);
    flags.work_gate->store(false);
    run_pin_hook(&RunPinHooks::on_leave);
    emit_gate_status(flags);
}

std::string gate_refusal_message(bool finishing) {
    std::string suffix;
    if (finishing) {
        // Comparing first keeps the unsigned subtraction from wrapping. With 12 of 15 "Quick-View
        // Copies" done, the suffix reads " (3 Quick-View Copies left)".
        if (auto w = winding_down_state(); w && w->done < w->total)
            suffix = fmt::format(" ({} {} left)", w->total - w->done, w->what);
    }
    const auto holder = gate_holder();
    if (!holder) return finishing ? kGateFinishing : kGateBusy;
    if (!finishing) {
        const std::string place =
            core::trim_ascii_space(holder->page).empty() ? "" : " on the " + holder->page + " page";
        return fmt::format("{} is running \u2014 pause or finish it{} first.", holder->what, place);
    }
    return fmt::format(
        "{} is still finishing after your Pause \u2014 it is putting the last few files down{}. Try again in a "
        "moment; nothing is lost.",
        holder->what, suffix);
}

Status refuse_if_gate_held(const command::State& state) {
    if (!state.work_gate->load()) return {};
    // A raised pause or stop selects the sentence about finishing instead of the one asking the
    // user to pause.
    return fail(gate_refusal_message(state.pause_requested->load() || state.stop_requested->load()));
}

std::optional<GateHolder> gate_holder() {
    std::lock_guard lock(holder_mutex);
    return holder_slot;
}

std::optional<WindingDown> winding_down_state() {
    std::lock_guard lock(winding_mutex);
    return winding_slot;
}

void set_winding_down(const command::State& state, std::string what, uint64_t total) {
    set_winding_down(GateFlags::of(state), std::move(what), total);
}

void set_winding_down_done(const command::State& state, uint64_t done) {
    set_winding_down_done(GateFlags::of(state), done);
}

void clear_winding_down(const command::State& state) { clear_winding_down(GateFlags::of(state)); }

void set_winding_down(const GateFlags& flags, std::string what, uint64_t total) {
    {
        std::lock_guard lock(winding_mutex);
        winding_slot = WindingDown{std::move(what), 0, total};
    }
    emit_gate_status(flags);
}

void set_winding_down_done(const GateFlags& flags, uint64_t done) {
    {
        std::lock_guard lock(winding_mutex);
        // A repeated count sends no event, and a count that arrives after the record was cleared
        // does not bring it back.
        if (!winding_slot || winding_slot->done == done) return;
        winding_slot->done = done;
    }
    emit_gate_status(flags);
}

void clear_winding_down(const GateFlags& flags) {
    {
        std::lock_guard lock(winding_mutex);
        winding_slot.reset();
    }
    emit_gate_status(flags);
}

GateStatus gate_status(const GateFlags& flags) {
    GateStatus s;
    s.held = flags.work_gate->load();
    // A gate taken without a name has no holder, so held can be true while kind, what and page
    // stay empty.
    if (auto holder = gate_holder()) {
        s.kind = holder->kind;
        s.what = holder->what;
        if (!holder->page.empty()) s.page = holder->page;
    }
    // A pause or stop request alone is not winding down; the gate must be held as well.
    s.winding_down = s.held && (flags.stop_requested->load() || flags.pause_requested->load());
    if (s.winding_down) s.finishing = winding_down_state();
    return s;
}

GateStatus gate_status(const command::State& state) { return gate_status(GateFlags::of(state)); }

void emit_gate_status(const GateFlags& flags) {
    try {
        command::emit_to_page("gate_status", gate_status(flags));
    } catch (...) {
        // A status that cannot be sent is dropped; the page asks again when it needs it.
    }
}

void emit_gate_status(const command::State& state) { emit_gate_status(GateFlags::of(state)); }

void install_run_pin_hooks(RunPinHooks hooks) {
    std::lock_guard lock(pin_mutex);
    pin_hooks = std::move(hooks);
}

void detach_run_pin() { run_pin_hook(&RunPinHooks::on_paused); }

Status disk_floor_verdict(const DiskFloorRule& rule, const std::string& folder, uint64_t free, uint64_t total) {
    if (!rule.enforced) return {};
    // A floor of 0 GB counts as 1, and the caps of 4096 GB and 25% apply to the refusal text as
    // well.
    const uint64_t gb = rule.gb == 0 ? 1 : std::min<uint64_t>(rule.gb, 4096);
    const uint64_t pct = std::min<uint64_t>(rule.pct, 25);
    // The larger floor wins: 20 GB and 5% on a 1000 GB drive give 50 GB. Dividing before
    // multiplying keeps the product within 64 bits.
    const uint64_t floor = std::max(gb << 30, (total / 100) * pct);
    if (free >= floor) return {};
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    return fail(fmt::format(
        "Not enough free space on {}. Only {:.1f} GB is free. Orrerium keeps at least {:.1f} GB free on this drive "
        "\u2014 the greater of {} GB and {}% of the drive \u2014 so the system always has room to work. Free some "
        "space, or lower the floor in Settings \u203a Power.",
        folder, static_cast<double>(free) / kGiB, static_cast<double>(floor) / kGiB, gb, pct));
}

Status check_disk_floor(const settings::Governor& governor, const std::filesystem::path& folder) {
    return check_disk_floor(DiskFloorRule{governor.disk_floor_gb, governor.disk_floor_pct, governor.disk_floor_enforced},
                            folder);
}

Status check_disk_floor(const DiskFloorRule& rule, const std::filesystem::path& folder) {
    if (!rule.enforced) return {};
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return {};
    // Block counts are in units of f_frsize; f_bsize stands in when that is zero. The free figure
    // is f_bavail, which leaves out blocks reserved for privileged processes.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    return disk_floor_verdict(rule, folder.string(), static_cast<uint64_t>(vfs.f_bavail) * unit,
                              static_cast<uint64_t>(vfs.f_blocks) * unit);
}

}  // namespace jobs
