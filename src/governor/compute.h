// How many workers a pooled background job may run, how large its copy buffers may be and
// how much memory it may take, from the performance mode, the governor's limits and the kind
// of drive the work touches; and the drive probe that finds that kind, once per volume.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/mounts.h"
#include "platform/sysinfo.h"
#include "settings/settings.h"

namespace compute {

using settings::PerfMode;

enum class DriveKind : std::uint8_t { SolidState = 0, Spinning = 1, Removable = 2, Network = 3, Unknown = 4 };

// "solid-state", "spinning disk", "removable", "network", "unknown".
std::string_view label(DriveKind kind);
// The most file workers maximum mode runs on this kind of drive; none for unlimited.
std::optional<uint64_t> maximum_mode_cap(DriveKind kind);
// "low power", "balanced", "maximum" (the words of the hardware report).
std::string_view report_label(PerfMode mode);

// What the governor allows a pool; absent means the plan is not governed.
struct JobBudget {
    uint64_t worker_ceiling = 1;  // at least 1
    double ram_fraction = 0.5;    // 0.10 … 0.90
    PerfMode mode = PerfMode::Balanced;
};

struct ComputePlan {
    uint64_t logical_cores = 0;
    uint64_t workers_now = 0;
    uint64_t cpu_workers = 0;
    uint64_t copy_buf_bytes = 0;
    uint64_t ram_ceiling_bytes = 0;
    uint64_t full_copy_workers = 1;
    uint64_t full_copy_ram_budget_bytes = 0;
    DriveKind library_device = DriveKind::Unknown;
    PerfMode mode = PerfMode::Balanced;
};

// Logical processors as the system reports them, 4 when it reports none.
uint64_t logical_cores();

// Workers left after keeping `reserve_pct` per cent of `n` processors free (the percentage
// taken at most 50, at least one core kept free, at least one worker left; 1 for n = 1).
uint64_t worker_ceiling_for(uint64_t n, unsigned reserve_pct);
// A memory percentage clamped to 10 … 90.
unsigned clamp_ram_pct(unsigned pct);
// The mode's own share of available memory: 0.15, 0.35 or 0.60.
double mode_ram_fraction(PerfMode mode);
// available × fraction as bytes, saturating (negative or not-a-number gives 0).
uint64_t saturating_bytes(double value);

// The balanced mode's memory base: the catalog's page-cache budget (1/32 of the memory
// available at first use, 64 MiB … 512 MiB), the one value both size from.
uint64_t memory_budget();

// What a plan is made from, read from the machine by `plan_workers`.
struct Machine {
    uint64_t logical_cores = 4;  // already 4 when the system reported 0
    uint64_t available_ram_bytes = 0;
    uint64_t balanced_memory_base = 64ull << 20;
};

// The plan itself, for given machine figures and drive kind.
ComputePlan plan_for(PerfMode fallback, DriveKind drive, const std::optional<JobBudget>& budget, const Machine& machine);

// Of two drives, the one whose maximum-mode cap is smaller (the first on equal caps).
DriveKind stricter_drive(DriveKind first, DriveKind second);

// The plan for work touching `paths` (none, one or two) on this machine.
ComputePlan plan_workers(PerfMode fallback, std::span<const std::string> paths, const std::optional<JobBudget>& budget);

// The volume identity of a path: the mount point that holds it (symbolic links of the part
// that exists followed). Empty for a relative or empty path, or when nothing holds it.
std::string volume_key(std::string_view path, const platform::SystemRoots& roots = {});

// The kind of drive a mounted file system lives on: network file systems are network;
// removable disks and memory cards removable; otherwise the disk's rotational flag decides;
// no disk at all (tmpfs, overlay) or no flag is unknown.
DriveKind drive_kind_of(const platform::VolumeFacts& facts);

// Drive kinds, cached per volume key for the life of the prober. Never fails.
class DriveProber {
  public:
    explicit DriveProber(platform::SystemRoots roots = {}) : roots_(std::move(roots)) {}
    DriveKind probe(std::string_view path);
    // Number of volumes probed so far (cached results).
    std::size_t cached() const;

  private:
    platform::SystemRoots roots_;
    mutable std::mutex mutex_;
    std::map<std::string, DriveKind> cache_;
};

// The process-wide prober on the real system.
DriveKind probe_drive(std::string_view path);

// The machine's graphics adapters, largest video memory first (platform/sysinfo.h).
std::vector<platform::GpuAdapter> list_gpu_adapters();

void to_json(core::Json& j, const ComputePlan& p);

}  // namespace compute
