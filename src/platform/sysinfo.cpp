/*
 * Gathers facts about processors, memory, load and graphics adapters from text files under the
 * proc and sys roots and from a few system calls, and can lower the calling thread's priority. The
 * file readers rest on `read_text` and `to_number`, which answer a failure with an empty optional
 * that callers pass up or step over. Adapter listing first collects the ids present, then looks up
 * names for just those. No result is cached, so a load figure needs two samples of the time
 * counters, subtracted by the caller. `ThreadBackgroundMode` saves the thread's old settings in
 * its constructor for its destructor to put back.
 */
#include "platform/sysinfo.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// usually report a size of 0 whatever they hold.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Newlines and carriage returns are stripped at the back only; at the front just spaces and tabs
// go. The result is a copy, so it outlives the text it was cut from.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// Succeeds only when the whole text is one number: `from_chars` stops at the first foreign
// character, and the test that it stopped at the end turns away "12 kB" or "3-5". A value too big
// for T is an error, not a wrapped number, so "70000" read as uint16_t gives nothing.
template <class T>
std::optional<T> to_number(std::string_view s, int base = 10) {
    s = std::string_view(s.data(), s.size());
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
    // `from_chars` knows no "0x" prefix: it would read the 0 of "0x10de" and stop at the "x". The
    // blanks have to be gone before this test, or the prefix would not be at the front.
    if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The newline that ends a sysfs value is dropped by `to_number`. With base 16 the text "0x10de\n"
// gives 4318.
std::optional<uint64_t> read_number_file(const fs::path& p, int base = 10) {
    auto t = read_text(p);
    if (!t) return std::nullopt;
    return to_number<uint64_t>(*t, base);
}

// A kernel CPU list such as "0-3,8,10-11".
std::set<unsigned> parse_cpu_list(std::string_view s) {
    std::set<unsigned> out;
    std::string text = trim(s);
    std::stringstream ss(text);
    std::string part;
    // "0-3,8,10-11" is cut at the commas into three pieces that add 4, 1 and 2 processors, 7 in
    // all. A piece that is no number, or a range that runs backwards such as "5-3", adds nothing
    // and the other pieces still count.
    while (std::getline(ss, part, ',')) {
        const auto dash = part.find('-');
        if (dash == std::string::npos) {
            if (auto v = to_number<unsigned>(part)) out.insert(*v);
        } else {
            auto a = to_number<unsigned>(std::string_view(part).substr(0, dash));
            auto b = to_number<unsigned>(std::string_view(part).substr(dash + 1));
            if (a && b && *a <= *b && *b - *a < 65536)
                for (unsigned i = *a; i <= *b; ++i) out.insert(i);
        }
    }
    return out;
}

// The folder that holds cpu0 and cpu1 also holds names such as "cpufreq" and "cpuidle"; their
// tails are not numbers, so they give nothing. The bare "cpu" that begins the total line of
// /proc/stat gives nothing either.
std::optional<unsigned> cpu_index(const std::string& name) {
    if (!name.starts_with("cpu") || name.size() == 3) return std::nullopt;
    return to_number<unsigned>(std::string_view(name).substr(3));
}

// A device id means something only together with its vendor, so the device key carries both:
// vendor 0x1002 with device 0x73bf is stored under 0x100273bf.
struct PciNames {
    std::map<uint16_t, std::string> vendors;
    std::map<uint32_t, std::string> devices;  // vendor << 16 | device
};

// Only the vendors and devices actually present are looked up, so a single pass that keeps
// just those lines is enough.
PciNames read_pci_names(const std::vector<fs::path>& paths, const std::set<uint32_t>& wanted) {
    PciNames names;
    for (const auto& p : paths) {
        std::ifstream in(p);
        if (!in) continue;
        std::string line;
        // True while the lines being read belong to a wanted vendor. It is cleared at each line
        // that does not start with a tab, so the devices of a skipped vendor are not filed under
        // the vendor before it.
        bool in_vendor = false;
        uint16_t vendor = 0;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line.starts_with("C ")) break;  // the device classes follow the vendors
            if (line[0] != '\t') {
                in_vendor = false;
                if (line.size() < 6) continue;
                auto v = to_number<uint16_t>(std::string_view(line).substr(0, 4), 16);
                if (!v) continue;
                const bool any = std::any_of(wanted.begin(), wanted.end(), [&](uint32_t w) { return (w >> 16) == *v; });
                if (!any) continue;
                vendor = *v;
                in_vendor = true;
                names.vendors[*v] = trim(std::string_view(line).substr(4));
            } else if (in_vendor && line.size() > 7 && line[1] != '\t') {
                // One tab marks a device, two tabs a subsystem of the device above, which is
                // passed over. In "\t73bf  Some name" the id takes offsets 1 to 4 and the name is
                // what follows offset 5.
                auto d = to_number<uint16_t>(std::string_view(line).substr(1, 4), 16);
                if (!d) continue;
                const uint32_t key = (uint32_t{vendor} << 16) | *d;
                if (wanted.contains(key)) names.devices[key] = trim(std::string_view(line).substr(5));
            }
        }
        return names;  // the first readable list is the one installed
    }
    return names;
}

// `bus` is the PCI address that ends the device's resolved sysfs path, such as "0000:01:00.0"; the
// driver keeps one folder per card under that name. When the file is absent the caller falls back
// to the PCI name list.
std::optional<std::string> nvidia_model(const SystemRoots& roots, const std::string& bus) {
    auto text = read_text(roots.proc / "driver" / "nvidia" / "gpus" / bus / "information");
    if (!text) return std::nullopt;
    std::stringstream ss(*text);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.starts_with("Model:")) {
            auto model = trim(std::string_view(line).substr(6));
            if (!model.empty()) return model;
        }
    }
    return std::nullopt;
}

}  // namespace

uint64_t logical_processors() {
    // The processors this process may run on: under taskset, a container's cpuset or a
    // systemd CPUAffinity= the rest of the machine is not ours to fill with workers.
    cpu_set_t allowed;
    // This mask has a fixed size. Where the kernel needs a larger one the call fails, and the
    // count of online processors below is used instead.
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        if (const int n = CPU_COUNT(&allowed); n > 0) return static_cast<uint64_t>(n);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Groups the online processors by core, gives each core a class number, then counts the cores of
// each class. Two hardware threads of one core share its ids and end up in the same entry, so the
// number of entries is the number of physical cores. When no processor shows a core id, the counts
// stay 0.
CpuTopology read_cpu_topology(const SystemRoots& roots) {
    const fs::path base = roots.sys / "devices" / "system" / "cpu";
    std::error_code ec;
    // Each processor's core, and its capacity when the kernel tells apart big and small ones.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<unsigned>> cores;
    std::map<unsigned, uint64_t> capacity;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto idx = cpu_index(it->path().filename().string());
        if (!idx) continue;
        // A processor that cannot be switched off may have no `online` file, so a missing file
        // counts as online and only an explicit 0 leaves the processor out.
        if (auto online = read_number_file(it->path() / "online"); online && *online == 0) continue;
        auto core = read_number_file(it->path() / "topology" / "core_id");
        if (!core) continue;
        const uint64_t package = read_number_file(it->path() / "topology" / "physical_package_id").value_or(0);
        const uint64_t die = read_number_file(it->path() / "topology" / "die_id").value_or(0);
        // Core ids can repeat from one package or die to the next, so both are part of the key:
        // core 3 of package 1, die 0 is stored under {65536, 3}. A missing package or die id
        // counts as 0.
        cores[{package << 16 | die, *core}].push_back(*idx);
        if (auto cap = read_number_file(it->path() / "cpu_capacity")) capacity[*idx] = *cap;
    }
    CpuTopology t;
    t.physical_cores = cores.size();
    if (cores.empty()) return t;

    // The class of each core: its capacity, or 1 for cpu_core and 0 for cpu_atom processors.
    std::map<unsigned, uint64_t> cls;
    // One published capacity is enough for the perf lists not to be read at all. A processor
    // without a capacity then falls into class 0 below.
    if (!capacity.empty()) {
        cls = capacity;
    } else {
        if (auto big = read_text(roots.sys / "devices" / "cpu_core" / "cpus"))
            for (unsigned c : parse_cpu_list(*big)) cls[c] = 1;
        if (auto small = read_text(roots.sys / "devices" / "cpu_atom" / "cpus"))
            for (unsigned c : parse_cpu_list(*small)) cls[c] = 0;
    }
    std::map<uint64_t, uint64_t> per_class;
    for (const auto& [key, cpus] : cores) {
        uint64_t c = 0;
        // The threads of one core take the highest class found among them; a processor that is in
        // no list adds nothing to the 0 it starts from.
        for (unsigned cpu : cpus)
            if (auto f = cls.find(cpu); f != cls.end()) c = std::max(c, f->second);
        ++per_class[c];
    }
    if (per_class.size() < 2) {
        t.performance_cores = t.physical_cores;
    } else {
        // The map is ordered by class, so its last entry is the strongest kind, and everything
        // weaker counts as efficiency. Capacities 1024, 800 and 400 on 1, 3 and 4 cores give 1
        // performance core and 7 efficiency cores.
        t.performance_cores = per_class.rbegin()->second;
        t.efficiency_cores = t.physical_cores - t.performance_cores;
    }
    return t;
}

MemoryInfo read_memory(const SystemRoots& roots) {
    MemoryInfo m;
    auto text = read_text(roots.proc / "meminfo");
    if (!text) return m;
    std::stringstream ss(*text);
    std::string line;
    while (std::getline(ss, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key != "MemTotal" && key != "MemAvailable") continue;
        // For "MemTotal:   16384 kB" the value is "16384 kB"; the unit is cut off and 16384 * 1024
        // = 16777216 bytes are stored. A number without the unit is taken as bytes.
        std::string value = trim(std::string_view(line).substr(colon + 1));
        uint64_t unit = 1;
        if (value.ends_with(" kB")) {
            value.resize(value.size() - 3);
            unit = 1024;
        }
        auto v = to_number<uint64_t>(value);
        if (!v) continue;
        (key == "MemTotal" ? m.total_bytes : m.available_bytes) = *v * unit;
    }
    return m;
}

std::optional<SystemTimes> parse_proc_stat(std::string_view text) {
    SystemTimes st;
    bool have_total = false;
    std::stringstream ss{std::string(text)};
    std::string line;
    while (std::getline(ss, line)) {
        if (!line.starts_with("cpu")) continue;
        std::stringstream ls(line);
        std::string name;
        ls >> name;
        // user nice system idle iowait irq softirq steal (guest time is already in user)
        uint64_t v[8] = {};
        int n = 0;
        while (n < 8 && ls >> v[n]) ++n;
        // The first four counters are required. Later ones that the line does not hold keep their
        // 0 and simply add nothing to the sums.
        if (n < 4) continue;
        CpuTimes t;
        // For "cpu 100 5 40 800 20 1 2 3" user is 105, idle is 820 and kernel is 40 + 1 + 2 + 3 +
        // 820 = 866, which makes 866 + 105 - 820 = 151 busy ticks.
        t.user = v[0] + v[1];
        t.idle = v[3] + v[4];
        t.kernel = v[2] + v[5] + v[6] + v[7] + t.idle;
        if (name == "cpu") {
            st.total = t;
            have_total = true;
        } else if (cpu_index(name)) {
            st.per_cpu.push_back(t);
        }
    }
    // The total line is required: per-processor lines alone do not make a result.
    if (!have_total) return std::nullopt;
    return st;
}

std::optional<SystemTimes> read_system_times(const SystemRoots& roots) {
    auto text = read_text(roots.proc / "stat");
    if (!text) return std::nullopt;
    return parse_proc_stat(*text);
}

std::optional<double> read_process_cpu_seconds(const SystemRoots& roots) {
    auto text = read_text(roots.proc / "self" / "stat");
    if (!text) return std::nullopt;
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::stringstream ss(text->substr(close + 1));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // field 3 (state) is the first after the name; utime is field 14, stime field 15
    for (int i = 3; i <= 15; ++i) {
        if (!(ss >> field)) return std::nullopt;
        if (i == 14 || i == 15) {
            auto v = to_number<uint64_t>(field);
            if (!v) return std::nullopt;
            (i == 14 ? utime : stime) = *v;
        }
    }
    // The kernel reports both times in these ticks: 250 user and 50 system ticks at 100 per second
    // give 3.0 seconds.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::optional<uint64_t> read_process_resident_bytes(const SystemRoots& roots) {
    auto text = read_text(roots.proc / "self" / "status");
    if (!text) return std::nullopt;
    std::stringstream ss(*text);
    std::string line;
    while (std::getline(ss, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::string value = trim(std::string_view(line).substr(6));
        // Unlike in `read_memory`, a value without the kB unit is refused here and not taken as
        // bytes.
        if (!value.ends_with(" kB")) return std::nullopt;
        value.resize(value.size() - 3);
        auto v = to_number<uint64_t>(value);
        if (!v) return std::nullopt;
        return *v * 1024;
    }
    return std::nullopt;
}

std::vector<fs::path> default_pci_ids_paths() {
    return {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
}

std::vector<GpuAdapter> list_gpu_adapters(const SystemRoots& roots, const std::vector<fs::path>& pci_ids) {
    struct Found {
        unsigned card;
        std::string bus;
        fs::path device;
        uint16_t vendor, id;
    };
    std::vector<Found> found;
    std::set<fs::path> seen;
    std::error_code ec;
    for (fs::directory_iterator it(roots.sys / "class" / "drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;  // connectors
        auto card = to_number<unsigned>(std::string_view(name).substr(4));
        if (!card) continue;
        std::error_code cec;
        // Resolving the links gives one path per physical device, so a device reached through two
        // card entries is listed once. An entry without a `device` link fails here and is skipped.
        const fs::path device = fs::canonical(it->path() / "device", cec);
        if (cec || !seen.insert(device).second) continue;
        auto vendor = read_number_file(device / "vendor", 16);
        auto id = read_number_file(device / "device", 16);
        if (!vendor || !id || *vendor > 0xffff || *id > 0xffff) continue;  // not a PCI adapter
        found.push_back({*card, device.filename().string(), device, static_cast<uint16_t>(*vendor),
                         static_cast<uint16_t>(*id)});
    }
    // Directory order is arbitrary. The last sort, by memory, is stable, so it is this one that
    // puts adapters of equal size in card order.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.card < b.card; });

    std::set<uint32_t> wanted;
    for (const auto& f : found) wanted.insert((uint32_t{f.vendor} << 16) | f.id);
    const PciNames names = wanted.empty() ? PciNames{} : read_pci_names(pci_ids, wanted);

    std::vector<GpuAdapter> out;
    for (const auto& f : found) {
        GpuAdapter a;
        a.vendor_id = f.vendor;
        a.device_id = f.id;
        const auto v = names.vendors.find(f.vendor);
        const auto d = names.devices.find((uint32_t{f.vendor} << 16) | f.id);
        std::optional<std::string> model;
        // The model given by the driver comes first, then vendor and device from the name list,
        // then the vendor with the device number, and last the bare numbers, as in "Graphics
        // adapter 1002:73bf".
        if (f.vendor == kNvidiaVendor) model = nvidia_model(roots, f.bus);
        if (model) a.name = *model;
        else if (v != names.vendors.end() && d != names.devices.end()) a.name = v->second + " " + d->second;
        else if (v != names.vendors.end()) a.name = fmt::format("{} graphics adapter {:04x}", v->second, f.id);
        else if (f.vendor == kNvidiaVendor) a.name = fmt::format("NVIDIA graphics adapter {:04x}", f.id);
        else a.name = fmt::format("Graphics adapter {:04x}:{:04x}", f.vendor, f.id);
        a.vram_bytes = read_number_file(f.device / "mem_info_vram_total");
        a.shared_memory_bytes = read_number_file(f.device / "mem_info_gtt_total");
        out.push_back(std::move(a));
    }
    // An adapter without a published memory size is ranked as 0 and so comes after those with one;
    // its field itself stays empty.
    std::stable_sort(out.begin(), out.end(), [](const GpuAdapter& a, const GpuAdapter& b) {
        return a.vram_bytes.value_or(0) > b.vram_bytes.value_or(0);
    });
    return out;
}

std::optional<std::string> nvidia_driver_version(const SystemRoots& roots) {
    auto text = read_text(roots.proc / "driver" / "nvidia" / "version");
    if (!text) return std::nullopt;
    // Without a newline `find` returns npos, and `substr` then takes the whole text as the line.
    auto line = trim(std::string_view(*text).substr(0, text->find('\n')));
    if (line.empty()) return std::nullopt;
    return line;
}

namespace {
constexpr int kIoprioWhoProcess = 1;  // a thread id names one thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
}  // namespace

ThreadBackgroundMode::ThreadBackgroundMode() {
    // On Linux a nice value belongs to a thread, and PRIO_PROCESS with a thread id reaches that
    // thread alone.
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // -1 is both a valid nice value and the error return of `getpriority`, so only an errno
    // cleared beforehand can tell the two apart.
    errno = 0;
    const int nice_now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) old_nice_ = nice_now;
    const long io = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    if (io >= 0) old_ioprio_ = static_cast<int>(io);
    const bool niced = errno == 0 && nice_now < 10 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10) == 0;
    // The class sits above the 13 bits of the priority level: 3 << 13 = 24576, with the level left
    // at 0.
    const bool idled =
        ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) == 0;
    lowered_ = niced || idled;
}

ThreadBackgroundMode::~ThreadBackgroundMode() {
    if (!lowered_) return;
    // The id is asked for again and not stored, so the object has to be destroyed on the thread
    // that created it; on another one, that other thread's priority would be changed.
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // Raising the priority again needs a privilege most users lack; then the thread simply
    // stays lowered until it ends, which background threads do when their work ends.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), old_nice_);
    // -1 means the old I/O priority could not be read, so there is nothing to put back.
    if (old_ioprio_ >= 0) (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, old_ioprio_);
}

}  // namespace platform
