// Processor, memory, load, process and graphics readers on fake trees, and the real
// machine's answers checked against the system's own figures.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include "support/fake_system.h"
#include "platform/sysinfo.h"

namespace platform_sysinfo_test {

using testing_support::FakeSystem;

// Logical processors `cpu<first>`… sharing cores two by two when `smt`.
void add_cpus(const FakeSystem& sys, unsigned first, unsigned cores, bool smt, unsigned first_core_id,
              std::optional<unsigned> capacity) {
    // The number runs on across both loops: first 0, six cores and smt give cpu0 to cpu11, so the
    // next group has to start at 12.
    unsigned cpu = first;
    for (unsigned c = 0; c < cores; ++c) {
        for (unsigned t = 0; t < (smt ? 2u : 1u); ++t, ++cpu) {
            const std::string base = fmt::format("sys/devices/system/cpu/cpu{}/", cpu);
            // The id depends on the core and not on the thread, so SMT siblings share it and count
            // as one core. Package is 0 throughout, which leaves this id alone to tell cores
            // apart: groups in one tree need id ranges that don't overlap, such as 0 to 5 and 100
            // to 107.
            sys.write(base + "topology/core_id", fmt::format("{}\n", first_core_id + c));
            sys.write(base + "topology/physical_package_id", "0\n");
            // With nullopt the file is not created at all, which is how the perf-only kernel below
            // is imitated.
            if (capacity) sys.write(base + "cpu_capacity", fmt::format("{}\n", *capacity));
        }
    }
}

TEST(CpuTopology, HybridSingleKindAndMissing) {
    {   // 6 performance cores with two threads each (capacity 1024), 8 efficiency cores (capacity 580)
        FakeSystem sys;
        add_cpus(sys, 0, 6, true, 0, 1024);
        add_cpus(sys, 12, 8, false, 100, 580);
        sys.write("sys/devices/system/cpu/online", "0-19\n");  // a file, not a processor
        const auto t = platform::read_cpu_topology(sys.roots());
        // 6 × 2 + 8 makes 20 logical processors but 6 + 8 = 14 cores; a reader that counted cpu
        // folders would answer 20.
        EXPECT_EQ(t.physical_cores, 14u);
        EXPECT_EQ(t.performance_cores, 6u);
        EXPECT_EQ(t.efficiency_cores, 8u);
    }
    {   // the same machine on a kernel that lists the kinds only for perf
        FakeSystem sys;
        add_cpus(sys, 0, 6, true, 0, std::nullopt);
        add_cpus(sys, 12, 8, false, 100, std::nullopt);
        // These ranges name logical processors while the results are in cores: 0-11 covers twelve
        // processors and must come out as 6.
        sys.write("sys/devices/cpu_core/cpus", "0-11\n");
        sys.write("sys/devices/cpu_atom/cpus", "12-19\n");
        const auto t = platform::read_cpu_topology(sys.roots());
        EXPECT_EQ(t.physical_cores, 14u);
        EXPECT_EQ(t.performance_cores, 6u);
        EXPECT_EQ(t.efficiency_cores, 8u);
    }
    {   // one kind: every core is a performance core; an offline processor does not count
        FakeSystem sys;
        add_cpus(sys, 0, 4, true, 0, 1024);
        // Core id 7 is used by no other processor here, so counting cpu8 by mistake would show up
        // as 5 cores.
        add_cpus(sys, 8, 1, false, 7, 1024);
        sys.write("sys/devices/system/cpu/cpu8/online", "0\n");
        const auto t = platform::read_cpu_topology(sys.roots());
        EXPECT_EQ(t.physical_cores, 4u);
        EXPECT_EQ(t.performance_cores, 4u);
        EXPECT_EQ(t.efficiency_cores, 0u);
    }
    {
        // An empty tree gives zeros, not an error, so callers have to read 0 as unknown.
        FakeSystem sys;
        const auto t = platform::read_cpu_topology(sys.roots());
        EXPECT_EQ(t.physical_cores, 0u);
        EXPECT_EQ(t.performance_cores, 0u);
        EXPECT_EQ(t.efficiency_cores, 0u);
    }
}

TEST(Memory, MeminfoInBytesAndAbsentWhenMissing) {
    FakeSystem sys;
    sys.write("proc/meminfo", "MemTotal:       16318236 kB\nMemFree:         1000 kB\nMemAvailable:    9123456 kB\n");
    auto m = platform::read_memory(sys.roots());
    // The kernel's kB here means 1024 bytes, not 1000.
    EXPECT_EQ(m.total_bytes, 16318236ull * 1024);
    EXPECT_EQ(m.available_bytes, 9123456ull * 1024);
    sys.write("proc/meminfo", "MemTotal:       16318236 kB\n");  // kernels before 3.14
    EXPECT_EQ(platform::read_memory(sys.roots()).available_bytes, std::nullopt);
    FakeSystem empty;
    EXPECT_EQ(platform::read_memory(empty.roots()).total_bytes, std::nullopt);
}

TEST(ProcStat, IdleKernelAndUserCounters) {
    auto st = platform::parse_proc_stat(
        "cpu  100 5 50 1000 20 3 2 1 0 0\n"
        "cpu0 60 5 30 500 10 2 1 1 0 0\n"
        "cpu1 40 0 20 500 10 1 1 0 0 0\n"
        "intr 12345\nctxt 99\n");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->total.user, 105u);
    EXPECT_EQ(st->total.idle, 1020u);
    // Kernel time includes idle time, so user + kernel is the whole: 105 + 1076 = 1181 ticks, of
    // which 1181 - 1020 = 161 were busy. The idle figure is itself idle plus iowait, 1000 + 20.
    EXPECT_EQ(st->total.kernel, 50u + 3 + 2 + 1 + 1020);
    ASSERT_EQ(st->per_cpu.size(), 2u);
    EXPECT_EQ(st->per_cpu[1].user, 40u);
    // Without the summary cpu line there is no result at all, rather than one full of zeros.
    EXPECT_FALSE(platform::parse_proc_stat("intr 1\n"));
}

TEST(ProcessCounters, StatWithAnAwkwardNameAndStatus) {
    FakeSystem sys;
    // The stat file counts in clock ticks, so the fake values are built from this machine's rate;
    // 3 × hz + 1 × hz is 4 seconds at whatever rate applies.
    const long hz = ::sysconf(_SC_CLK_TCK);
    // name with spaces and a ')' in it; utime 3 × hz, stime 1 × hz
    sys.write("proc/self/stat", fmt::format("4242 (my (odd) prog) S 1 4242 4242 0 -1 4194304 10 0 0 0 {} {} 0 0 20 0 "
                                            "4 0 100 1000 50\n",
                                            3 * hz, hz));
    sys.write("proc/self/status", "Name:\tx\nVmPeak:\t  9000 kB\nVmRSS:\t    1920 kB\n");
    EXPECT_DOUBLE_EQ(platform::read_process_cpu_seconds(sys.roots()).value_or(-1), 4.0);
    EXPECT_EQ(platform::read_process_resident_bytes(sys.roots()), 1920u * 1024);
    // The line ends before the utime and stime fields, so the reader must give no value instead of
    // a partial sum.
    sys.write("proc/self/stat", "4242 (x) S 1 2\n");
    EXPECT_FALSE(platform::read_process_cpu_seconds(sys.roots()));
}

TEST(Graphics, AdaptersNamedSortedAndSoftwareLeftOut) {
    FakeSystem sys;
    // Lays out one card as sysfs does: the real folder sits under devices, and the class entry is
    // a link to it. The returned path lacks the leading sys/, so callers add that before writing
    // more files beside the vendor and device ids.
    auto card = [&](unsigned n, const std::string& bus, const std::string& vendor, const std::string& device) {
        const std::string dev = "devices/pci0000:00/" + bus;
        if (!vendor.empty()) sys.write("sys/" + dev + "/vendor", vendor + "\n");
        if (!device.empty()) sys.write("sys/" + dev + "/device", device + "\n");
        sys.write("sys/" + dev + "/drm/card" + std::to_string(n) + "/dev", "226:0\n");
        // Resolved from the cardN folder, two levels up is the PCI device folder that holds the
        // ids.
        sys.link("sys/" + dev + "/drm/card" + std::to_string(n) + "/device", "../..");
        sys.link(fmt::format("sys/class/drm/card{}", n), "../../" + dev + "/drm/card" + std::to_string(n));
        return dev;
    };
    card(0, "0000:00:02.0", "0x8086", "0x9a49");                                // Intel, no memory figures
    const auto amd = card(1, "0000:03:00.0", "0x1002", "0x73bf");                // AMD with 16 GiB
    sys.write("sys/" + amd + "/mem_info_vram_total", "17163091968\n");
    sys.write("sys/" + amd + "/mem_info_gtt_total", "8589934592\n");
    card(2, "0000:01:00.0", "0x10de", "0x2484");                                 // NVIDIA with its driver
    sys.write("proc/driver/nvidia/gpus/0000:01:00.0/information", "Model: \t\t NVIDIA GeForce RTX 3070\nIRQ: 1\n");
    sys.write("proc/driver/nvidia/version", "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.54.03\n");
    card(3, "0000:04:00.0", "0x1234", "0x1111");                                 // unknown to the name list
    card(4, "simple-framebuffer.0", "", "");                                       // firmware frame buffer
    // It leads to the same folder as card1, so a reader that took connectors for cards would list
    // the AMD adapter twice.
    sys.link("sys/class/drm/card1-DP-1", "../../devices/pci0000:00/0000:03:00.0/drm/card1");  // a connector
    sys.write("pci.ids",
              "# comment\n"
              "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
              "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
              "\t\t1002 0e3a  Radeon RX 6900 XT\n"
              "8086  Intel Corporation\n"
              "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
              "10de  NVIDIA Corporation\n"
              "\t2484  GA104 [GeForce RTX 3070]\n"
              "C 03  Display controller\n"
              "\t00  VGA compatible controller\n");

    // The first list does not exist, so the names can come only from the second: a missing file
    // must not end the search.
    auto gpus = platform::list_gpu_adapters(sys.roots(), {sys.path() / "absent.ids", sys.path() / "pci.ids"});
    ASSERT_EQ(gpus.size(), 4u);
    // card1 comes ahead of card0, so the order is not the card number; nor is it the name, as
    // "Graphics adapter" comes after "NVIDIA".
    EXPECT_EQ(gpus[0].name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
    EXPECT_EQ(gpus[0].vram_bytes, 17163091968ull);
    EXPECT_EQ(gpus[0].shared_memory_bytes, 8589934592ull);
    EXPECT_EQ(gpus[1].name, "Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics]");
    EXPECT_EQ(gpus[1].vram_bytes, std::nullopt);
    // The driver's Model line wins over the name list, which would have given the GA104 entry.
    EXPECT_EQ(gpus[2].name, "NVIDIA GeForce RTX 3070");
    EXPECT_EQ(gpus[2].vendor_id, platform::kNvidiaVendor);
    EXPECT_EQ(gpus[3].name, "Graphics adapter 1234:1111");
    EXPECT_EQ(platform::nvidia_driver_version(sys.roots()),
              "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.54.03");

    // Without a name list the NVIDIA card is still recognisable by name.
    sys.write("proc/driver/nvidia/gpus/0000:01:00.0/information", "IRQ: 1\n");
    gpus = platform::list_gpu_adapters(sys.roots(), {});
    ASSERT_EQ(gpus.size(), 4u);
    EXPECT_EQ(gpus[2].name, "NVIDIA graphics adapter 2484");

    FakeSystem none;
    EXPECT_TRUE(platform::list_gpu_adapters(none.roots(), {}).empty());
    EXPECT_FALSE(platform::nvidia_driver_version(none.roots()));
}

TEST(ThisMachine, ProcessorsMemoryAndCountersAgreeWithTheSystem) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(platform::logical_processors(), static_cast<uint64_t>(CPU_COUNT(&allowed)));
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t total_kb = 0;
    // Reads word by word, so numbers and units also pass through key; they never equal the label
    // and are skipped.
    while (in >> key) {
        if (key == "MemTotal:") {
            in >> total_kb;
            break;
        }
    }
    EXPECT_EQ(platform::read_memory().total_bytes, total_kb * 1024);
    auto st = platform::read_system_times();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->per_cpu.empty());
    EXPECT_TRUE(platform::read_process_cpu_seconds());
    EXPECT_GT(platform::read_process_resident_bytes().value_or(0), 0u);
    const auto topo = platform::read_cpu_topology();
    EXPECT_GE(topo.physical_cores, 1u);
    // SMT can only add logical processors to a core, so the online count is an upper bound.
    EXPECT_LE(topo.physical_cores, static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(ThisMachine, ProcessorsAreThoseTheProcessMayRunOn) {
    // Pinned to one processor (as taskset or a container's cpuset does), one is counted.
    std::optional<uint64_t> seen;
    // Affinity belongs to a thread on Linux, so the pinning ends with this one and later tests
    // keep the full mask. An early return leaves seen empty, which the assertion after the join
    // reports.
    std::thread pinned([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
        // Processor 0 may be outside the allowed set, in a container for instance, so the first
        // permitted one is looked up.
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof(one), &one) != 0) return;
        seen = platform::logical_processors();
    });
    // The join must come before seen is read, as nothing else orders the two threads' access to
    // it.
    pinned.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, 1u);
}

TEST(ThreadBackground, LowersOnlyTheCallingThread) {
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // Linux keeps the nice value per thread, hence gettid. A larger number means lower priority,
    // so at least 10 is expected inside, while the test's own thread must still show its earlier
    // value afterwards.
    std::thread([] {
        platform::ThreadBackgroundMode mode;
        EXPECT_TRUE(mode.lowered());
        errno = 0;
        EXPECT_GE(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 10);
    }).join();
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

}  // namespace
