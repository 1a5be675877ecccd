/*
 * Turns a performance mode, a drive kind, machine figures and an optional governor budget into
 * worker counts, buffer sizes and memory limits. plan_workers gathers the inputs: it probes the
 * paths, keeps the stricter drive, reads processors and memory, and hands everything to plan_for,
 * which does only arithmetic on what it is given. A drive probe resolves a path to its mount point
 * and looks that up in a mutex-guarded cache, which the whole process shares through probe_drive.
 */
#include "governor/compute.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalog/catalog.h"
#include "platform/sysinfo.h"

namespace compute {

namespace {
constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kFullCopyBytesPerWorker = 288'000'000;
}  // namespace

std::string_view label(DriveKind kind) {
    switch (kind) {
        case DriveKind::SolidState: return "solid-state";
        case DriveKind::Spinning: return "spinning disk";
        case DriveKind::Removable: return "removable";
        case DriveKind::Network: return "network";
        case DriveKind::Unknown: break;
    }
    return "unknown";
}

std::optional<uint64_t> maximum_mode_cap(DriveKind kind) {
    switch (kind) {
        case DriveKind::Spinning: return 4;
        case DriveKind::Removable: return 6;
        case DriveKind::Network: return 4;
        case DriveKind::SolidState:
        case DriveKind::Unknown: break;
    }
    return std::nullopt;
}

std::string_view report_label(PerfMode mode) {
    switch (mode) {
        case PerfMode::LowPower: return "low power";
        case PerfMode::Maximum: return "maximum";
        case PerfMode::Balanced: break;
    }
    return "balanced";
}

uint64_t logical_cores() {
    const uint64_t n = platform::logical_processors();
    return n == 0 ? 4 : n;
}

uint64_t worker_ceiling_for(uint64_t n, unsigned reserve_pct) {
    if (n <= 1) return 1;
    const uint64_t p = std::min(reserve_pct, 50u);
    // The reserve is rounded up: 16 processors at 25 per cent keep 4 free and leave 12, while 8 at
    // 10 per cent keep 1 free and leave 7. A reserve of 0 per cent still keeps one free through
    // the next line.
    uint64_t r = (n * p + 99) / 100;
    if (r == 0) r = 1;
    r = std::min(r, n - 1);
    return std::max<uint64_t>(n - r, 1);
}

unsigned clamp_ram_pct(unsigned pct) { return std::clamp(pct, 10u, 90u); }

double mode_ram_fraction(PerfMode mode) {
    switch (mode) {
        case PerfMode::LowPower: return 0.15;
        case PerfMode::Maximum: return 0.60;
        case PerfMode::Balanced: break;
    }
    return 0.35;
}

uint64_t saturating_bytes(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    // The literal rounds to 2^64 as a double, so every value that reaches the cast below fits;
    // casting a larger one would be undefined.
    if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

uint64_t memory_budget() { return catalog::memory_budget(); }

ComputePlan plan_for(PerfMode fallback, DriveKind drive, const std::optional<JobBudget>& budget, const Machine& machine) {
    const uint64_t n = machine.logical_cores == 0 ? 4 : machine.logical_cores;
    // A budget's mode replaces the caller's, so the fallback counts only for an ungoverned plan.
    const PerfMode mode = budget ? budget->mode : fallback;
    uint64_t workers = 0, cpu = 0, buf = 0, base = 0;
    switch (mode) {
        case PerfMode::LowPower:
            // A quarter of the processors, between 1 and 4: 8 give 2, and both 16 and 32 give 4.
            workers = std::clamp<uint64_t>(n / 4, 1, 4);
            cpu = workers;
            buf = 256 * 1024;
            base = 8 * kMiB;
            break;
        case PerfMode::Balanced:
            // One processor is left free, within 2 to 16 workers: 8 give 7, 1 gives 2, and 32 give
            // 16.
            workers = std::min<uint64_t>(std::max<uint64_t>(n - 1, 2), 16);
            cpu = workers;
            buf = kMiB;
            base = machine.balanced_memory_base;
            break;
        case PerfMode::Maximum:
            // The test on n keeps the unsigned subtraction from wrapping on a single processor.
            // With 8 processors this gives 6 workers, which a spinning disk's cap then lowers to
            // 4; cpu_workers ignores the drive and stays at 8.
            workers = std::max<uint64_t>(n >= 2 ? n - 2 : 0, 2);
            if (auto cap = maximum_mode_cap(drive)) workers = std::min(workers, *cap);
            cpu = std::max<uint64_t>(n, 2);
            buf = 4 * kMiB;
            base = 512 * kMiB;
            break;
    }
    double fraction = mode_ram_fraction(mode);
    if (budget) {
        const uint64_t ceiling = std::max<uint64_t>(budget->worker_ceiling, 1);
        // The budget can only lower the mode's figures, and it may undercut the mode's own floor
        // of 2: a ceiling of 1 leaves one worker.
        workers = std::max<uint64_t>(1, std::min(workers, ceiling));
        cpu = std::max<uint64_t>(1, std::min(cpu, ceiling));
        if (!std::isnan(budget->ram_fraction)) fraction = std::min(fraction, budget->ram_fraction);
    }
    ComputePlan p;
    p.logical_cores = n;
    p.workers_now = workers;
    p.cpu_workers = cpu;
    p.copy_buf_bytes = buf;
    p.full_copy_ram_budget_bytes = saturating_bytes(static_cast<double>(machine.available_ram_bytes) * fraction);
    // Each full-copy worker is charged 288,000,000 bytes. With 1,000,000,000 bytes available in
    // balanced mode the budget is 350,000,000, enough for one worker. One is also granted when the
    // budget is smaller than that, or zero.
    p.full_copy_workers = std::max<uint64_t>(1, std::min(cpu, p.full_copy_ram_budget_bytes / kFullCopyBytesPerWorker));
    // Uses the worker count after the drive cap and the budget were applied. Low power on 8
    // processors gives 8 MiB + 3 × 256 KiB × 2 = 9.5 MiB.
    p.ram_ceiling_bytes = base + 3 * buf * workers;
    p.library_device = drive;
    p.mode = mode;
    return p;
}

DriveKind stricter_drive(DriveKind first, DriveKind second) {
    // A drive without a cap counts as the largest number, so any capped drive wins over it:
    // solid-state with network gives network.
    const uint64_t a = maximum_mode_cap(first).value_or(std::numeric_limits<uint64_t>::max());
    const uint64_t b = maximum_mode_cap(second).value_or(std::numeric_limits<uint64_t>::max());
    return b < a ? second : first;
}

ComputePlan plan_workers(PerfMode fallback, std::span<const std::string> paths, const std::optional<JobBudget>& budget) {
    DriveKind drive = DriveKind::Unknown;
    if (!paths.empty()) drive = probe_drive(paths[0]);
    // Only the first two paths are looked at; further ones do not affect the plan.
    if (paths.size() >= 2) drive = stricter_drive(drive, probe_drive(paths[1]));
    Machine m;
    m.logical_cores = logical_cores();
    // Unreadable memory counts as zero bytes, which brings the full-copy workers down to one
    // rather than failing the plan.
    m.available_ram_bytes = platform::read_memory().available_bytes.value_or(0);
    m.balanced_memory_base = memory_budget();
    return plan_for(fallback, drive, budget, m);
}

std::string volume_key(std::string_view path, const platform::SystemRoots& roots) {
    const std::string canon = platform::canonical_absolute(path);
    if (canon.empty()) return {};
    // The mount table is read on each call, and a failure here gives the same empty key as a path
    // that no mount holds.
    auto table = platform::read_mount_table(roots);
    if (!table) return {};
    auto mount = platform::mount_holding(*table, canon);
    return mount ? mount->mount_point : std::string();
}

DriveKind drive_kind_of(const platform::VolumeFacts& facts) {
    if (facts.network) return DriveKind::Network;
    if (!facts.device) return DriveKind::Unknown;
    const auto& d = *facts.device;
    // Tested before the rotational flag, so a removable spinning disk counts as removable and gets
    // that kind's cap of 6, not 4.
    if (d.removable || d.transport == platform::Transport::MemoryCard) return DriveKind::Removable;
    if (!d.rotational) return DriveKind::Unknown;
    return *d.rotational ? DriveKind::Spinning : DriveKind::SolidState;
}

DriveKind DriveProber::probe(std::string_view path) {
    const std::string key = volume_key(path, roots_);
    // Returns before the cache is touched, so paths without a volume leave no entry behind.
    if (key.empty()) return DriveKind::Unknown;
    {
        std::lock_guard lock(mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    // The probe runs without the lock: two first probes of one volume may overlap, and the
    // later result stays.
    DriveKind kind = DriveKind::Unknown;
    if (auto facts = platform::volume_facts(key, roots_)) kind = drive_kind_of(*facts);
    std::lock_guard lock(mutex_);
    cache_[key] = kind;
    return kind;
}

std::size_t DriveProber::cached() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

DriveKind probe_drive(std::string_view path) {
    static DriveProber prober;
    return prober.probe(path);
}

std::vector<platform::GpuAdapter> list_gpu_adapters() { return platform::list_gpu_adapters(); }

void to_json(core::Json& j, const ComputePlan& p) {
    j = core::Json::object();
    j["logical_cores"] = p.logical_cores;
    j["workers_now"] = p.workers_now;
    j["cpu_workers"] = p.cpu_workers;
    j["copy_buf_bytes"] = p.copy_buf_bytes;
    j["ram_ceiling_bytes"] = p.ram_ceiling_bytes;
    j["full_copy_workers"] = p.full_copy_workers;
    j["full_copy_ram_budget_bytes"] = p.full_copy_ram_budget_bytes;
    j["library_device"] = label(p.library_device);
    j["mode"] = report_label(p.mode);
}

}  // namespace compute
