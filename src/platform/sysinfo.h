// What the computer has and what it is doing: processors and their kinds, memory, the
// processor time counters of the system and of this process, graphics adapters, and the
// priority of background threads.
//
// Readers of /proc and /sys take their roots (`SystemRoots`), so tests run them on fake
// trees. A fact that cannot be read is absent, never zero.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.h"

namespace platform {

// Logical processors this process may run on (its affinity mask, else those online);
// 0 when the system will not say.
uint64_t logical_processors();

// Physical cores and their kinds. Cores are the distinct (package, core id) pairs of
// <sys>/devices/system/cpu/cpuN/topology. Hybrid processors are told apart by each
// processor's cpu_capacity when the kernel gives it, else by the perf lists
// <sys>/devices/cpu_core/cpus and cpu_atom/cpus; with a single kind every core is a
// performance core.
struct CpuTopology {
    uint64_t physical_cores = 0;
    uint64_t performance_cores = 0;
    uint64_t efficiency_cores = 0;
};
CpuTopology read_cpu_topology(const SystemRoots& roots = {});

// /proc/meminfo MemTotal and MemAvailable, in bytes.
struct MemoryInfo {
    std::optional<uint64_t> total_bytes;
    std::optional<uint64_t> available_bytes;
};
MemoryInfo read_memory(const SystemRoots& roots = {});

// Processor time counters from /proc/stat, in clock ticks. `idle` counts idle and I/O wait;
// `kernel` counts system, interrupt, steal and idle time (so busy = kernel + user − idle).
struct CpuTimes {
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
};
struct SystemTimes {
    CpuTimes total;
    std::vector<CpuTimes> per_cpu;  // in the order of the cpuN lines
};
std::optional<SystemTimes> read_system_times(const SystemRoots& roots = {});

// Parses the text of a /proc/stat file.
std::optional<SystemTimes> parse_proc_stat(std::string_view text);

// This process's processor time (user + system) in seconds, from <proc>/self/stat.
std::optional<double> read_process_cpu_seconds(const SystemRoots& roots = {});
// This process's resident memory in bytes, VmRSS of <proc>/self/status.
std::optional<uint64_t> read_process_resident_bytes(const SystemRoots& roots = {});

// A graphics adapter from <sys>/class/drm/card*/device. Memory sizes the driver does not
// publish are absent.
struct GpuAdapter {
    std::string name;
    std::optional<uint64_t> vram_bytes;
    std::optional<uint64_t> shared_memory_bytes;
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
};
inline constexpr uint16_t kNvidiaVendor = 0x10de;

// The usual places of the PCI name list.
std::vector<std::filesystem::path> default_pci_ids_paths();

// Every PCI graphics adapter once (cards without a PCI vendor, such as the firmware frame
// buffer, are software and left out), sorted by video memory, largest first, equal sizes
// in card order. Names come from the first readable pci.ids; an NVIDIA card's model from
// <proc>/driver/nvidia/gpus/<bus>/information when the name list lacks it.
std::vector<GpuAdapter> list_gpu_adapters(const SystemRoots& roots = {},
                                          const std::vector<std::filesystem::path>& pci_ids = default_pci_ids_paths());

// The version line of the NVIDIA driver (<proc>/driver/nvidia/version), when loaded.
std::optional<std::string> nvidia_driver_version(const SystemRoots& roots = {});

// Background mode for the calling thread: nice 10 and the idle I/O class, applied to the
// thread alone. An ordinary user cannot raise a thread's priority again, so background
// work runs on threads that end with the work; the destructor restores what it can.
class ThreadBackgroundMode {
  public:
    ThreadBackgroundMode();
    ~ThreadBackgroundMode();
    ThreadBackgroundMode(const ThreadBackgroundMode&) = delete;
    ThreadBackgroundMode& operator=(const ThreadBackgroundMode&) = delete;
    bool lowered() const { return lowered_; }

  private:
    bool lowered_ = false;
    int old_nice_ = 0;
    int old_ioprio_ = -1;
};

}  // namespace platform
