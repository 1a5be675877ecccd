// Worker plans, the core reserve and the drive probe (on a fake /proc, /sys and /dev).
#include <gtest/gtest.h>

#include "governor/compute.h"
#include "support/fake_system.h"

namespace governor_compute_test {

using compute::DriveKind;
using compute::JobBudget;
using compute::Machine;
using settings::PerfMode;

constexpr uint64_t kMiB = 1024ull * 1024;

// The default of 16 billion bytes is for rows that test counts, not memory. Tests about the
// full-copy budget pass their own available figure.
Machine machine(uint64_t cores, uint64_t available = 16'000'000'000ull) {
    return Machine{cores, available, 128 * kMiB};
}

TEST(PlanWorkers, CountsByModeCoresAndDrive) {
    // The counts follow from the mode. Low power takes a quarter of the cores, from 1 to 4: 20
    // cores give 5, cut to 4. Balanced takes all but one, from 2 to 16: 32 give 31, cut to 16.
    // Maximum takes all but two for workers and all for cpu, each at least 2, and then the drive
    // caps the workers: 20 cores give 18, cut to 6 on a removable drive.
    struct Case {
        uint64_t cores;
        PerfMode mode;
        DriveKind drive;
        // The drive's cap lowers workers but leaves cpu alone, so a spinning disk on 8 cores
        // expects 4 and 8.
        uint64_t workers, cpu, buf;
    } cases[] = {
        {1, PerfMode::LowPower, DriveKind::SolidState, 1, 1, 256 * 1024},
        {1, PerfMode::Balanced, DriveKind::SolidState, 2, 2, kMiB},  // the floor of 2
        {1, PerfMode::Maximum, DriveKind::SolidState, 2, 2, 4 * kMiB},
        {8, PerfMode::LowPower, DriveKind::Unknown, 2, 2, 256 * 1024},
        {8, PerfMode::Balanced, DriveKind::Unknown, 7, 7, kMiB},
        {8, PerfMode::Maximum, DriveKind::SolidState, 6, 8, 4 * kMiB},
        {8, PerfMode::Maximum, DriveKind::Spinning, 4, 8, 4 * kMiB},
        {8, PerfMode::Maximum, DriveKind::Removable, 6, 8, 4 * kMiB},
        {8, PerfMode::Maximum, DriveKind::Network, 4, 8, 4 * kMiB},
        {20, PerfMode::LowPower, DriveKind::Unknown, 4, 4, 256 * 1024},  // the cap of 4
        {20, PerfMode::Maximum, DriveKind::Removable, 6, 20, 4 * kMiB},
        {32, PerfMode::Balanced, DriveKind::Spinning, 16, 16, kMiB},     // the cap of 16; drive counts only at maximum
        {32, PerfMode::Maximum, DriveKind::Unknown, 30, 32, 4 * kMiB},
        {0, PerfMode::Balanced, DriveKind::Unknown, 3, 3, kMiB},         // no count reported: 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cores << " cores, mode " << static_cast<int>(c.mode) << ", drive "
                                        << compute::label(c.drive));
        // With no job budget, the mode, the drive and the core count settle the row by themselves.
        const auto p = compute::plan_for(c.mode, c.drive, std::nullopt, machine(c.cores));
        EXPECT_EQ(p.workers_now, c.workers);
        EXPECT_EQ(p.cpu_workers, c.cpu);
        EXPECT_EQ(p.copy_buf_bytes, c.buf);
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.library_device, c.drive);
        // The row with 0 cores has to report the assumed 4, since its counts are worked out from
        // that.
        EXPECT_EQ(p.logical_cores, c.cores == 0 ? 4u : c.cores);
    }
    // Memory ceiling: base + three buffers per worker.
    EXPECT_EQ(compute::plan_for(PerfMode::Balanced, DriveKind::Unknown, std::nullopt, machine(8)).ram_ceiling_bytes,
              128 * kMiB + 3 * kMiB * 7);
    // 8 MiB + 3 x 256 KiB x 2 workers comes to 9.5 MiB; the base differs by mode as well as the
    // buffer.
    EXPECT_EQ(compute::plan_for(PerfMode::LowPower, DriveKind::Unknown, std::nullopt, machine(8)).ram_ceiling_bytes,
              8 * kMiB + 3 * 256 * 1024 * 2);
    // The multiplier is the drive-capped worker count of 4, not the 8 cpu workers: 512 + 48 = 560
    // MiB.
    EXPECT_EQ(compute::plan_for(PerfMode::Maximum, DriveKind::Spinning, std::nullopt, machine(8)).ram_ceiling_bytes,
              512 * kMiB + 3 * 4 * kMiB * 4);
}

// The reserve is a share of the cores, rounded up, at least one core and at most half, and one
// worker is left even on a single core. So 34 % of 3 is 1.02, which reserves 2 and leaves 1; 60 %
// of 8 is read as 50 % and leaves 4.
TEST(PlanWorkers, TheReserveRule) {
    struct Case {
        uint64_t n;
        unsigned pct;
        uint64_t ceiling;
    } cases[] = {{8, 10, 7}, {8, 25, 6}, {8, 60, 4}, {8, 50, 4}, {8, 0, 7}, {1, 50, 1},
                 {2, 10, 1}, {2, 50, 1}, {20, 10, 18}, {32, 25, 24}, {3, 34, 1}};
    for (const auto& c : cases) EXPECT_EQ(compute::worker_ceiling_for(c.n, c.pct), c.ceiling) << c.n << " " << c.pct;
}

TEST(PlanWorkers, BudgetCeilingModeAndMemory) {
    // Any budget on one processor leaves one worker.
    auto p = compute::plan_for(PerfMode::LowPower, DriveKind::Unknown, JobBudget{1, 0.5, PerfMode::Maximum}, machine(1));
    // The budget's ceiling of 1 goes below the floor of 2 that Maximum has on one core without a
    // budget.
    EXPECT_EQ(p.workers_now, 1u);
    EXPECT_EQ(p.cpu_workers, 1u);
    EXPECT_EQ(p.mode, PerfMode::Maximum);  // the budget's mode wins over the fallback

    // A ceiling lower than the mode's counts limits both; the smaller memory share wins.
    p = compute::plan_for(PerfMode::Balanced, DriveKind::Unknown, JobBudget{6, 0.10, PerfMode::Maximum},
                          machine(8, 10'000'000'000ull));
    // Maximum on 8 cores gives 6 workers and 8 cpu workers, so the ceiling of 6 leaves the first
    // as it is and lowers the second.
    EXPECT_EQ(p.workers_now, 6u);
    EXPECT_EQ(p.cpu_workers, 6u);
    EXPECT_EQ(p.full_copy_ram_budget_bytes, 1'000'000'000u);
    // The quotient is about 3.47 and is rounded down, so that the workers together fit in the
    // budget.
    EXPECT_EQ(p.full_copy_workers, 3u);  // 1e9 / 288e6

    p = compute::plan_for(PerfMode::Balanced, DriveKind::Unknown, JobBudget{7, 0.90, PerfMode::LowPower},
                          machine(8, 10'000'000'000ull));
    EXPECT_EQ(p.full_copy_ram_budget_bytes, 1'500'000'000u);  // lowpower's own 0.15 is smaller

    // A fraction that is not a number is ignored.
    p = compute::plan_for(PerfMode::Balanced, DriveKind::Unknown, JobBudget{7, std::nan(""), PerfMode::Balanced},
                          machine(8, 1'000'000'000ull));
    // Balanced's own 0.35 applies instead. Converting a NaN to an integer is undefined in C++, so
    // it must not reach the byte count.
    EXPECT_EQ(p.full_copy_ram_budget_bytes, 350'000'000u);

    // 1 GB available in balanced mode: one full-copy worker however many processors.
    p = compute::plan_for(PerfMode::Balanced, DriveKind::Unknown, std::nullopt, machine(32, 1'000'000'000ull));
    EXPECT_EQ(p.full_copy_ram_budget_bytes, 350'000'000u);
    EXPECT_EQ(p.full_copy_workers, 1u);
    // No memory figure: a budget of 0 and still one worker.
    p = compute::plan_for(PerfMode::Maximum, DriveKind::Unknown, std::nullopt, machine(32, 0));
    EXPECT_EQ(p.full_copy_ram_budget_bytes, 0u);
    // Dividing a budget of 0 gives no workers at all, and the job could not run; hence the minimum
    // of one.
    EXPECT_EQ(p.full_copy_workers, 1u);

    EXPECT_EQ(compute::clamp_ram_pct(5), 10u);
    EXPECT_EQ(compute::clamp_ram_pct(95), 90u);
    // A double that is negative or too large for uint64_t has no defined conversion, so both ends
    // are clamped before the cast.
    EXPECT_EQ(compute::saturating_bytes(-1), 0u);
    EXPECT_EQ(compute::saturating_bytes(1e30), UINT64_MAX);
}

// Strictness is the worker cap seen at Maximum: 4 for spinning and network, 6 for removable, none
// for solid state and unknown. The first two lines swap the arguments to show that order does not
// matter when the caps differ; in the two ties the first argument is kept.
TEST(PlanWorkers, TwoPathsKeepTheStricterDrive) {
    EXPECT_EQ(compute::stricter_drive(DriveKind::Network, DriveKind::SolidState), DriveKind::Network);
    EXPECT_EQ(compute::stricter_drive(DriveKind::SolidState, DriveKind::Network), DriveKind::Network);
    EXPECT_EQ(compute::stricter_drive(DriveKind::Removable, DriveKind::Spinning), DriveKind::Spinning);
    EXPECT_EQ(compute::stricter_drive(DriveKind::Spinning, DriveKind::Network), DriveKind::Spinning);  // equal caps
    EXPECT_EQ(compute::stricter_drive(DriveKind::Unknown, DriveKind::SolidState), DriveKind::Unknown);
}

constexpr const char* kNvme = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* kSata = "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda";
constexpr const char* kUsb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
// This disk is added with both flags false and is still expected to be Removable, so its kind has
// to come from something other than those flags.
constexpr const char* kCard = "devices/pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";

TEST(DriveProbe, KindsFromSysfsAndTheCache) {
    testing_support::FakeSystem sys;
    sys.add_disk("nvme0n1", kNvme, 259, 0, false, false);
    // The major and minor numbers have to match the third field of the mount table below (259:2
    // here), because that is what ties a mounted volume to its disk.
    sys.add_partition(kNvme, "nvme0n1p2", 259, 2);
    sys.add_disk("sda", kSata, 8, 0, false, true);
    sys.add_partition(kSata, "sda1", 8, 1);
    sys.add_disk("sdb", kUsb, 8, 16, true, true);  // USB sticks claim to rotate
    sys.add_partition(kUsb, "sdb1", 8, 17);
    sys.add_disk("mmcblk0", kCard, 179, 0, false, false);
    sys.add_partition(kCard, "mmcblk0p1", 179, 1);
    // The nfs4, cifs and tmpfs rows have major number 0 and no disk under sys/, so the file system
    // type is what tells a network share from an unknown volume.
    sys.set_mountinfo(
        "22 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
        "40 22 8:1 / /srv/spinning rw - ext4 /dev/sda1 rw\n"
        "41 22 8:17 / /media/me/STICK rw - vfat /dev/sdb1 rw\n"
        "42 22 179:1 / /media/me/CARD rw - exfat /dev/mmcblk0p1 rw\n"
        "43 22 0:60 / /mnt/nas rw - nfs4 nas:/photos rw\n"
        "44 22 0:61 / /mnt/smb rw - cifs //nas/photos rw\n"
        "45 22 0:30 / /run/ram rw - tmpfs tmpfs rw\n");
    compute::DriveProber prober(sys.roots());
    struct Case {
        const char* path;
        DriveKind kind;
    } cases[] = {
        {"/home/me/Pictures", DriveKind::SolidState},   {"/srv/spinning/Photos", DriveKind::Spinning},
        {"/media/me/STICK/DCIM", DriveKind::Removable}, {"/media/me/CARD", DriveKind::Removable},
        {"/mnt/nas/2024/05", DriveKind::Network},       {"/mnt/smb", DriveKind::Network},
        {"/run/ram/x", DriveKind::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(prober.probe(c.path), c.kind) << c.path;
    // One entry for each of the seven mounts, the tmpfs one included: Unknown is cached too when
    // the volume itself was found.
    EXPECT_EQ(prober.cached(), 7u);

    // One probe per volume: a second path on the same volume is answered from the cache
    // even after the disk changed under it.
    sys.write(std::string("sys/") + kSata + "/queue/rotational", "0\n");
    EXPECT_EQ(prober.probe("/srv/spinning/Other"), DriveKind::Spinning);
    EXPECT_EQ(prober.cached(), 7u);

    // Relative and empty paths: unknown, nothing probed, nothing cached.
    EXPECT_EQ(prober.probe("Photos/2024"), DriveKind::Unknown);
    EXPECT_EQ(prober.probe(""), DriveKind::Unknown);
    EXPECT_EQ(prober.cached(), 7u);

    // The key is the deepest mount point above the path; "/" is a prefix here as well but loses to
    // the longer match.
    EXPECT_EQ(compute::volume_key("/media/me/STICK/DCIM/100", sys.roots()), "/media/me/STICK");
    EXPECT_EQ(compute::volume_key("/home/me", sys.roots()), "/");
    EXPECT_EQ(compute::volume_key("relative", sys.roots()), "");
}

TEST(DriveProbe, AMountTableThatCannotBeReadGivesUnknown) {
    testing_support::FakeSystem sys;
    compute::DriveProber prober(sys.roots());
    EXPECT_EQ(prober.probe("/home/me"), DriveKind::Unknown);
    // The failure is not cached. Cached answers are kept even when the disk changes, so a cached
    // Unknown would outlast the moment the table becomes readable.
    EXPECT_EQ(prober.cached(), 0u);
}

}  // namespace
