// What the governor tells the user: the power panel's status, the hardware report with the
// governor's view and its reasons, and the live processor and import-stage probe. Each is
// built from plain inputs (so every sentence can be checked) by one function, and gathered
// from the running program by another.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "governor/compute.h"
#include "governor/governor.h"
#include "platform/mounts.h"
#include "platform/sysinfo.h"
#include "settings/settings.h"

namespace governor {

// ---- power_status
struct JobHolder {
    std::string kind;
    std::string what;
    std::string page;
};

struct PowerInputs {
    settings::Governor governor;
    PerfMode perf_mode = PerfMode::Balanced;
    Intent intent = Intent::Manual;
    FullPowerPin pin;                  // as read first
    bool pinned_for_mode = false;      // the pin read again for `mode`
    std::optional<JobHolder> holder;
    std::optional<double> cpu_pct;
    std::optional<uint64_t> working_set_bytes;
    // No idle source of the desktop answered at the last sample: the user counts as present
    // however long nobody touches the computer, so nothing steps up by itself.
    bool idle_unknown = false;
};

core::Json power_status_json(const PowerInputs& in);
PowerInputs gather_power_inputs(const command::State& state, const Engine& e);
// The job that holds the work gate now, if any.
std::optional<JobHolder> current_job_holder();

// ---- hardware_report
struct HardwareInputs {
    PerfMode perf_mode = PerfMode::Balanced;
    settings::Governor governor;
    Intent intent = Intent::Manual;
    std::optional<uint64_t> idle_seconds;
    bool fullscreen_presence = false;
    platform::CpuTopology topology;
    uint64_t total_ram_bytes = 0;
    uint64_t available_ram_bytes = 0;
    uint64_t logical_cores = 4;
    compute::ComputePlan plan;
    std::optional<double> process_cpu_pct;
    std::optional<uint64_t> process_working_set_bytes;
    uint32_t local_seconds = 0;
    std::optional<platform::SpaceInfo> disk;
    bool background_active = false;
    std::vector<platform::GpuAdapter> gpus;
};

// The budget the report plans with: the current intent's, ignoring the pin.
std::optional<compute::JobBudget> report_budget(Intent intent, const settings::Governor& g, uint64_t n);
// 245 → "4:05", 3723 → "1:02:03".
std::string idle_duration(uint64_t seconds);
// Why the governor chose the intent, as one sentence.
std::string why_sentence(const HardwareInputs& in);
// The free-space floor of a drive of `total` bytes (0 when unknown).
uint64_t disk_floor_bytes(const settings::Governor& g, std::optional<uint64_t> total);

core::Json hardware_report_json(const HardwareInputs& in);
HardwareInputs gather_hardware_inputs(const command::State& state, const Engine& e);

core::Json to_json_value(const platform::GpuAdapter& a);

// The processing-device status the edition status reply carries under `device`.
struct DeviceStatus {
    std::string requested;  // "cpu" or "gpu": the processing_device setting
    std::string effective;  // "cpu" or "gpu": where the work actually runs
    bool gpu_selectable = false;
    std::string reason;
    std::vector<std::string> nvidia_adapters;
};
void to_json(core::Json& j, const DeviceStatus& d);

// ---- live_probe
// Files each import stage is working on now; the import pipeline raises and lowers them.
inline constexpr std::size_t kImportStages = 10;
inline std::array<std::atomic<uint64_t>, kImportStages> IMPORT_STAGE_IN_FLIGHT{};
extern const std::array<const char*, kImportStages> kImportStageLabels;

// Processor load since the previous call (the first call has none).
class LiveProbe {
  public:
    explicit LiveProbe(platform::SystemRoots roots = {}) : roots_(std::move(roots)) {}
    core::Json probe();

  private:
    platform::SystemRoots roots_;
    std::mutex mutex_;
    std::optional<platform::SystemTimes> previous_;
};

LiveProbe& live_prober();

}  // namespace governor
