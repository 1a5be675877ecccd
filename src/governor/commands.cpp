#include "governor/commands.h"

#include "governor/governor.h"
#include "governor/reports.h"
#include "jobs/gate.h"
#include "jobs/untracked.h"
#include "settings/published.h"
#include "settings/settings.h"

namespace governor {

namespace {

Result<core::Json> governor_settings(command::CallContext& ctx) {
    return settings::write_value(ctx.state.settings_copy().governor);
}

Result<core::Json> power_status(command::CallContext& ctx) {
    return power_status_json(gather_power_inputs(ctx.state, engine()));
}

Result<core::Json> set_full_power(command::CallContext&, bool on) {
    const bool attached = engine().set_full_power(on, current_job_holder().has_value());
    core::Json j = core::Json::object();
    j["on"] = on;
    j["attached"] = attached;
    return j;
}

Result<core::Json> hardware_report(command::CallContext& ctx) {
    return hardware_report_json(gather_hardware_inputs(ctx.state, engine()));
}

Result<core::Json> live_probe(command::CallContext&) { return live_prober().probe(); }

}  // namespace

void register_commands(command::CommandTable& table) {
    // The settings load and every settings change hand the mode and the governor's settings
    // over here, from before the first command is served.
    // (The user's mode is already stored as the mode in force when this runs.)
    settings::install_governor_publisher(
        [](PerfMode perf_mode, const settings::Governor& g) { engine().update_state(perf_mode, g); });
    // The full-power pin belongs to one run: a job taking the work gate takes a pending pin,
    // and giving the gate back uses an attached one up.
    jobs::install_run_pin_hooks({[] { engine().on_gate_enter(); }, [] { engine().on_gate_leave(); }});
    jobs::install_thread_lowering([] { return std::shared_ptr<void>(std::make_shared<JobThreadPriority>()); });
    table.bind<&governor_settings>("governor_settings");
    table.bind<&power_status>("power_status");
    table.bind<&set_full_power>("set_full_power");
    table.bind<&hardware_report>("hardware_report");
    table.bind<&live_probe>("live_probe");
}

void start(const command::State& state) {
    if (!engine().published()) {
        const auto s = state.settings_copy();
        store_mode_in_force(s.perf_mode);
        engine().update_state(s.perf_mode, s.governor);
    }
    engine().start_sampler();
}

void stop() { engine().stop_sampler(); }

}  // namespace governor
