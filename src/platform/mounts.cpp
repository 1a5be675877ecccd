/*
 * Turns an absolute path into facts about the file system under it by joining the mount table, the
 * sysfs device tree and the links in the dev folder. volume_facts drives the chain: it makes the
 * path canonical, picks the longest mount point that holds it, and follows that mount's device
 * number or source to a sysfs folder, where disk name, rotation and transport are read. UUID and
 * label come last, because they are found by the kernel name learned on the way. Nothing is kept
 * between calls, so each call reads the system again.
 */
#include "platform/mounts.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string decode_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three more characters must follow the backslash, so an escape cut short at the end is
        // copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            // A first digit above 3 would not fit a byte (\400 is 256), so such text stays
            // unchanged. For \040 the sum is 0*64 + 4*8 + 0 = 32, a space.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// udev writes unsafe bytes of a UUID or label as \xNN.
std::string decode_hex_escapes(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits are tested first, since hex gives -1 for other characters. \x20 becomes 2*16
        // + 0 = 32, a space, while \xZZ is copied as written.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3])));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// The fields are views into `line`, so they must not outlive its text. Runs of spaces yield no
// empty fields. Splitting has to come before decode_octal, or a space decoded inside a mount point
// would cut the field in two.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Takes plain decimal digits and nothing else: an empty text, a sign or a space gives false. `out`
// is written only on success.
template <class T>
bool parse_number(std::string_view s, T& out) {
    if (s.empty()) return false;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<T>(c - '0');
    }
    out = v;
    return true;
}

std::optional<std::string> read_first_line(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::string line;
    // An empty file gives null, but a file whose first line is blank gives an empty text.
    if (!std::getline(in, line) && line.empty()) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

bool starts_with_digits_after(std::string_view s, std::string_view prefix) {
    // At least one digit must follow, and nothing but digits: with the prefix "nvme", "nvme0"
    // passes while "nvme" and "nvme0n1" do not.
    if (!s.starts_with(prefix) || s.size() == prefix.size()) return false;
    return std::all_of(s.begin() + prefix.size(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bus a disk hangs on, read from the folders of its sysfs device path. A USB bridge
// in front of a SATA or SCSI disk makes it a USB disk.
Transport transport_from_path(const fs::path& device_path) {
    bool usb = false, nvme = false, ata = false, mmc = false, virtio = false, scsi = false;
    // One path can name several buses, so the whole path is scanned before anything is decided.
    for (const auto& part : device_path) {
        const std::string s = part.string();
        if (s.starts_with("usb")) usb = true;
        else if (s == "nvme" || starts_with_digits_after(s, "nvme") || s.starts_with("nvme-subsys")) nvme = true;
        else if (starts_with_digits_after(s, "ata")) ata = true;
        else if (s == "mmc_host" || starts_with_digits_after(s, "mmc")) mmc = true;
        else if (starts_with_digits_after(s, "virtio")) virtio = true;
        else if (starts_with_digits_after(s, "host") || starts_with_digits_after(s, "target")) scsi = true;
    }
    // The order is the ranking. A path with both usb2 and host6 answers Usb, and one with ata1 and
    // host0 answers Sata; SCSI is tested last because host folders also appear below the other
    // buses.
    if (usb) return Transport::Usb;
    if (nvme) return Transport::Nvme;
    if (ata) return Transport::Sata;
    if (mmc) return Transport::MemoryCard;
    if (virtio) return Transport::Virtio;
    if (scsi) return Transport::Scsi;
    return Transport::Unknown;
}

// The path must exist in full; a missing file is reported as null, like any other error.
std::optional<fs::path> canonical_or_null(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// The sysfs folder of a block device found by its kernel name.
std::optional<fs::path> sys_dir_for_name(const SystemRoots& roots, std::string_view name) {
    // The name becomes a single folder below class/block, so a slash or a dot name, which would
    // lead elsewhere, is refused.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
    // Entries there are links. Resolving them gives the real device path, whose folders
    // transport_from_path reads and whose parent is the disk when the entry is a partition.
    return canonical_or_null(roots.sys / "class" / "block" / std::string(name));
}

// Finds the kernel's name behind a mount source by resolving links: /dev/mapper/home that links to
// ../dm-0 gives "dm-0". Sources outside /dev/, such as "server:/export", give null.
std::optional<std::string> kernel_name_of_source(const SystemRoots& roots, std::string_view source) {
    if (!source.starts_with("/dev/")) return std::nullopt;
    const fs::path rel = fs::path(std::string(source.substr(5))).lexically_normal();
    // What follows "/dev/" must stay below roots.dev: an absolute rest would replace that root
    // when joined, and a leading ".." would climb out of it.
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
    const fs::path in_dev = roots.dev / rel;
    if (auto c = canonical_or_null(in_dev)) return c->filename().string();
    return std::nullopt;
}

// Searches backwards, from the device a link points at to the link's own name. A missing folder
// sets `ec`, the loop does not run and the answer is null.
std::optional<std::string> by_link_name(const SystemRoots& roots, std::string_view folder, std::string_view kernel_name) {
    if (kernel_name.empty()) return std::nullopt;
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> links;
    for (fs::directory_iterator it(roots.dev / "disk" / std::string(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code lec;
        if (!it->is_symlink(lec)) continue;
        const fs::path target = fs::read_symlink(it->path(), lec);
        if (lec) continue;
        // Only the last part of the target counts: "../../sda1" is stored as "sda1", ready to
        // compare with a kernel name.
        links.emplace_back(it->path().filename().string(), target.filename().string());
    }
    // Directory order is not fixed, so sorting makes the answer repeatable when several links
    // point at the same device.
    std::sort(links.begin(), links.end());
    for (const auto& [name, target] : links)
        if (target == kernel_name) return decode_hex_escapes(name);
    return std::nullopt;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const auto f = split_spaces(line);
        // id parent major:minor root mount-point options [optional…] - type source super-options
        if (f.size() < 9) continue;
        // The number of optional fields varies, so the fields behind them are found from the lone
        // "-". The search starts after the six fixed fields.
        auto dash = std::find(f.begin() + 6, f.end(), std::string_view("-"));
        // The marker, the type and the source must all be there, which makes dash[1] and dash[2]
        // below valid.
        if (dash == f.end() || f.end() - dash < 3) continue;
        MountEntry e;
        if (!parse_number(f[0], e.mount_id) || !parse_number(f[1], e.parent_id)) continue;
        const auto colon = f[2].find(':');
        if (colon == std::string_view::npos || !parse_number(f[2].substr(0, colon), e.major) ||
            !parse_number(f[2].substr(colon + 1), e.minor))
            continue;
        e.root = decode_octal(f[3]);
        e.mount_point = decode_octal(f[4]);
        if (!e.mount_point.starts_with('/')) continue;
        e.options = std::string(f[5]);
        e.fs_type = decode_octal(dash[1]);
        e.source = decode_octal(dash[2]);
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<MountEntry>> read_mount_table(const SystemRoots& roots) {
    const fs::path p = roots.proc / "self" / "mountinfo";
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(fmt::format("Orrerium could not read the mount table {}.", p.string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_mountinfo(ss.str());
}

// Returns a copy of the entry, so the answer does not depend on the table's lifetime.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& table, std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    const MountEntry* best = nullptr;
    for (const auto& e : table) {
        std::string_view mp = e.mount_point;
        while (mp.size() > 1 && mp.back() == '/') mp.remove_suffix(1);
        // The character after the prefix must be a slash: /home holds /home/ann but not /home2.
        // The root mount holds every absolute path.
        const bool holds = mp == "/" || path == mp || (path.starts_with(mp) && path.size() > mp.size() && path[mp.size()] == '/');
        if (!holds) continue;
        std::string_view best_mp = best ? std::string_view(best->mount_point) : std::string_view();
        while (best_mp.size() > 1 && best_mp.back() == '/') best_mp.remove_suffix(1);
        // With >= a later entry of equal length replaces the earlier one; > would return the mount
        // hidden beneath it.
        if (!best || mp.size() >= best_mp.size()) best = &e;
    }
    if (!best) return std::nullopt;
    return *best;
}

bool is_network_fs(std::string_view t) {
    static constexpr std::string_view kNetwork[] = {"nfs",  "nfs4",   "cifs",      "smb3",  "smbfs", "ncpfs", "afs",
                                                    "ceph", "9p",     "glusterfs", "lustre", "gfs2", "ocfs2", "davfs",
                                                    "sshfs", "fuse", "orangefs", "beegfs"};
    // This has to precede the prefix test below, which would otherwise count fuseblk as a network
    // file system.
    if (t == "fuseblk") return false;  // a FUSE driver for a local block device
    if (t.starts_with("fuse.") || t.starts_with("fuse")) return true;
    return std::find(std::begin(kNetwork), std::end(kNetwork), t) != std::end(kNetwork);
}

bool is_volatile_fs(std::string_view t) { return t == "tmpfs" || t == "ramfs"; }

std::string_view transport_name(Transport t) {
    switch (t) {
        case Transport::Usb: return "usb";
        case Transport::Nvme: return "nvme";
        case Transport::Sata: return "sata";
        case Transport::Scsi: return "scsi";
        case Transport::MemoryCard: return "mmc";
        case Transport::Virtio: return "virtio";
        case Transport::Unknown: break;
    }
    return "unknown";
}

std::optional<BlockDevice> block_device_for(const SystemRoots& roots, const MountEntry& mount) {
    if (is_network_fs(mount.fs_type)) return std::nullopt;
    std::optional<fs::path> dir;
    // Major 0 marks an anonymous device number with no entry in dev/block, so such mounts go
    // straight to the lookup by source.
    if (mount.major != 0) dir = canonical_or_null(roots.sys / "dev" / "block" / fmt::format("{}:{}", mount.major, mount.minor));
    if (!dir) {
        if (auto name = kernel_name_of_source(roots, mount.source)) dir = sys_dir_for_name(roots, *name);
    }
    if (!dir) return std::nullopt;

    BlockDevice d;
    // Taken before the climb to the disk below: for sda1 `node` stays "sda1" while `name` becomes
    // "sda".
    d.node = dir->filename().string();
    std::error_code ec;
    // sysfs keeps a partition's folder inside its disk's folder, and only partitions have a
    // "partition" file, so the parent is the whole disk.
    if (fs::exists(*dir / "partition", ec)) dir = dir->parent_path();
    // Device-mapper and software RAID sit on other disks: describe the first one underneath.
    for (int depth = 0; depth < 8; ++depth) {
        std::vector<std::string> slaves;
        for (fs::directory_iterator it(*dir / "slaves", ec), end; !ec && it != end; it.increment(ec))
            slaves.push_back(it->path().filename().string());
        ec.clear();
        if (slaves.empty()) break;
        // Sorted so that an array over sda1 and sdb1 is described by sda on each call, whatever
        // order the directory gives.
        std::sort(slaves.begin(), slaves.end());
        auto next = sys_dir_for_name(roots, slaves.front());
        if (!next) break;
        dir = *next;
        if (fs::exists(*dir / "partition", ec)) dir = dir->parent_path();
    }
    d.name = dir->filename().string();
    d.removable = read_first_line(*dir / "removable").value_or("0") == "1";
    if (auto r = read_first_line(*dir / "queue" / "rotational")) {
        // Any other content leaves the field absent, as an unreadable file does.
        if (*r == "1") d.rotational = true;
        else if (*r == "0") d.rotational = false;
    }
    // Folders above the sys root are cut off, so that a root kept under a folder named like a bus
    // does not decide the transport. The root is made canonical first because `dir` already is.
    fs::path rel = *dir;
    if (auto sys = canonical_or_null(roots.sys)) rel = dir->lexically_relative(*sys);
    d.transport = transport_from_path(rel);
    return d;
}

std::optional<std::string> filesystem_uuid(const SystemRoots& roots, std::string_view kernel_name) {
    return by_link_name(roots, "by-uuid", kernel_name);
}

std::optional<std::string> filesystem_label(const SystemRoots& roots, std::string_view kernel_name) {
    return by_link_name(roots, "by-label", kernel_name);
}

std::optional<SpaceInfo> space_of(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // Block counts are in units of f_frsize; f_bsize stands in when that is zero. 1000 blocks of
    // 4096 bytes make 4,096,000 bytes.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return SpaceInfo{static_cast<uint64_t>(st.f_bavail) * unit, static_cast<uint64_t>(st.f_blocks) * unit};
}

std::string canonical_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/') return {};
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::path(std::string(path)), ec);
    // This fallback folds "." and ".." by text alone and resolves no links.
    if (ec) c = fs::path(std::string(path)).lexically_normal();
    std::string s = c.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Only a bad path, an unreadable table or a missing mount is an error; an unknown device, UUID or
// label just stays absent.
Result<VolumeFacts> volume_facts(std::string_view path, const SystemRoots& roots) {
    const std::string canon = canonical_absolute(path);
    if (canon.empty()) return fail(fmt::format("\"{}\" is not an absolute path.", path));
    auto table = read_mount_table(roots);
    if (!table) return fail(table.error());
    auto mount = mount_holding(*table, canon);
    if (!mount) return fail(fmt::format("No mounted file system holds {}.", canon));
    VolumeFacts v;
    v.mount = std::move(*mount);
    v.network = is_network_fs(v.mount.fs_type);
    v.device = block_device_for(roots, v.mount);
    // The UUID belongs to the file system, so it is looked up by the device the file
    // system sits on directly (a partition, a mapped device or an unpartitioned disk).
    std::string fs_device;
    // `node` is used and not `name`, since a link in by-uuid points at sda1 and not at sda. The
    // mount's source is the second choice when sysfs gave no device.
    if (v.device) fs_device = v.device->node;
    else if (auto name = kernel_name_of_source(roots, v.mount.source)) fs_device = *name;
    if (!fs_device.empty()) {
        v.uuid = filesystem_uuid(roots, fs_device);
        v.label = filesystem_label(roots, fs_device);
    }
    return v;
}

}  // namespace platform
