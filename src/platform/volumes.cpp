/*
 * Turns mount-table entries into the drives the user sees, and rules on which file systems may
 * hold a vault. Both lookups, by path and for the whole list, read the mount table afresh and hand
 * the chosen entries to one describing step, which settles the name first, then the disk beneath,
 * the kind, the identity and the space. The roots that say where to read are process-wide state
 * behind a mutex, copied out to callers. The refusal check expects the name and kind which that
 * describing step produces.
 */
#include "platform/volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex roots_mutex;
// The reference is to shared state, so it may be used only while roots_mutex is held.
VolumeRoots& roots_slot() {
    static VolumeRoots roots;
    return roots;
}

// Matches whole path components, so "/run" covers "/run" and "/run/user" but not "/runner". The
// folder must come without a trailing slash.
bool starts_with_folder(std::string_view path, std::string_view folder) {
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// The kernel's own views and the places the system keeps for itself.
bool is_system_mount_point(std::string_view mp) {
    // Has to precede the loop, whose "/run" entry would otherwise hide media mounted for the user
    // under /run/media.
    if (starts_with_folder(mp, "/run/media")) return false;
    for (std::string_view f : {"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/var/lib/docker", "/var/snap"})
        if (starts_with_folder(mp, f)) return true;
    return false;
}

bool is_pseudo_fs(std::string_view t) {
    static constexpr std::string_view kPseudo[] = {
        "proc",    "sysfs",      "devtmpfs",   "devpts",  "cgroup",   "cgroup2", "securityfs", "pstore",
        "bpf",     "debugfs",    "tracefs",    "mqueue",  "hugetlbfs", "configfs", "fusectl",   "autofs",
        "binfmt_misc", "efivarfs", "nsfs",     "rpc_pipefs", "squashfs", "selinuxfs", "nfsd",   "ramfs_internal"};
    return std::find(std::begin(kPseudo), std::end(kPseudo), t) != std::end(kPseudo);
}

bool is_optical_fs(std::string_view t) { return t == "iso9660" || t == "udf"; }

// What udev recorded about a block device: ID_FS_TYPE of "b<major>:<minor>".
std::string udev_fs_type(const VolumeRoots& roots, unsigned major, unsigned minor) {
    std::ifstream in(roots.udev_data / fmt::format("b{}:{}", major, minor));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("E:ID_FS_TYPE=")) return line.substr(13);
    return {};
}

}  // namespace

std::string_view drive_kind_name(DriveKind kind) {
    switch (kind) {
        case DriveKind::Fixed: return "fixed";
        case DriveKind::Removable: return "removable";
        case DriveKind::Network: return "network";
        case DriveKind::Optical: return "optical";
        case DriveKind::Memory: return "memory";
        case DriveKind::Other: break;
    }
    return "other";
}

// Returns a copy, so a caller keeps working with one consistent set of roots even if another
// thread replaces them meanwhile.
VolumeRoots volume_roots() {
    std::lock_guard lock(roots_mutex);
    return roots_slot();
}

void set_volume_roots(VolumeRoots roots) {
    std::lock_guard lock(roots_mutex);
    roots_slot() = std::move(roots);
}

bool any_filesystem_allowed() {
    const char* v = std::getenv("ORRERIUM_ALLOW_ANY_FS");
    // Only the exact text "1" switches this on; "true" or an empty value does not. The null test
    // comes first because a string_view must not be built from a null pointer.
    return v && std::string_view(v) == "1";
}

std::string filesystem_name(const VolumeRoots& roots, const MountEntry& mount) {
    if (mount.fs_type != "fuseblk") return mount.fs_type;
    const std::string inner = udev_fs_type(roots, mount.major, mount.minor);
    if (inner == "ntfs") return "ntfs-3g";
    if (inner == "exfat") return "exfat-fuse";
    // Any other type keeps the suffix, so ext4 behind FUSE becomes "ext4 (fuseblk)", which does
    // not match the allowed "ext4".
    return inner.empty() ? std::string("fuseblk") : inner + " (fuseblk)";
}

std::optional<std::string> filesystem_refusal(std::string_view filesystem, DriveKind kind) {
    static constexpr std::string_view kAllowed[] = {"ext4", "xfs", "btrfs", "f2fs", "zfs", "ntfs3", "ntfs-3g"};
    const std::string name = filesystem.empty() ? std::string("an unknown file system") : std::string(filesystem);
    // Tested before the allowed names, so even an ext4 file system on an optical drive is refused.
    if (kind == DriveKind::Optical || is_optical_fs(filesystem))
        return std::string("This is a CD, DVD or Blu-ray disc. A vault needs a drive Orrerium can keep writing to, so "
                           "it does not make vaults on discs. Choose a different drive.");
    // Exact, case-sensitive match on the name from filesystem_name: "ntfs-3g" passes, while a bare
    // "fuseblk" whose content udev did not reveal is refused.
    if (std::find(std::begin(kAllowed), std::end(kAllowed), filesystem) != std::end(kAllowed)) return std::nullopt;
    // Must stay ahead of the memory file-system refusal below for the override to have effect.
    if (any_filesystem_allowed() && (filesystem == "tmpfs" || filesystem == "overlay")) return std::nullopt;
    const std::string lead = fmt::format(
        "Orrerium keeps vaults on local drives formatted ext4, xfs, btrfs, f2fs, zfs or NTFS only. This drive is {}. ",
        name);
    if (kind == DriveKind::Network || is_network_fs(filesystem))
        return lead + fmt::format("{} keeps your photographs on another computer, where a dropped connection can "
                                  "lose them mid-copy. Choose a different drive.",
                                  name);
    if (kind == DriveKind::Memory || is_volatile_fs(filesystem))
        return lead + fmt::format("{} keeps everything in memory and loses it when the computer shuts down. Choose "
                                  "a different drive.",
                                  name);
    return lead + fmt::format("{} silently drops file details when files are copied to it. Choose a different drive.",
                              name);
}

DriveKind kind_of(const MountEntry& mount, const std::optional<BlockDevice>& device) {
    // The file-system type decides before the device does; the disk is consulted only when the
    // type settles nothing.
    if (is_network_fs(mount.fs_type)) return DriveKind::Network;
    if (is_volatile_fs(mount.fs_type)) return DriveKind::Memory;
    if (is_optical_fs(mount.fs_type)) return DriveKind::Optical;
    if (device) {
        if (device->name.starts_with("sr")) return DriveKind::Optical;
        // The transport counts as well as the removable flag, so a USB hard disk that does not
        // report itself removable is still Removable.
        if (device->removable || device->transport == Transport::Usb || device->transport == Transport::MemoryCard)
            return DriveKind::Removable;
        return DriveKind::Fixed;
    }
    return DriveKind::Other;
}

namespace {

Drive describe(const VolumeRoots& roots, const MountEntry& mount) {
    Drive d;
    d.mount_point = mount.mount_point;
    d.filesystem = filesystem_name(roots, mount);
    auto device = block_device_for(roots.system, mount);
    d.kind = kind_of(mount, device);
    std::string fs_device;
    if (device) fs_device = device->node;
    else if (mount.source.starts_with("/dev/")) fs_device = fs::path(mount.source).filename().string();
    if (!fs_device.empty()) {
        d.uuid = filesystem_uuid(roots.system, fs_device).value_or("");
        d.label = filesystem_label(roots.system, fs_device).value_or("");
    }
    // Without a UUID from udev, the file system's own id (derived from its UUID on ext4,
    // xfs and btrfs) still tells the same disk under another mount point.
    if (d.uuid.empty() && (d.kind == DriveKind::Fixed || d.kind == DriveKind::Removable)) {
        struct statvfs vfs {};
        // Zero means the file system offers no id, and using it would make unrelated disks look
        // alike. The id is padded to 16 hex digits: 0x1A2B becomes "0000000000001A2B".
        if (::statvfs(mount.mount_point.c_str(), &vfs) == 0 && vfs.f_fsid != 0)
            d.uuid = fmt::format("{:016X}", static_cast<unsigned long long>(vfs.f_fsid));
    }
    if (auto space = space_of(mount.mount_point)) {
        d.free_bytes = space->free_bytes;
        d.total_bytes = space->total_bytes;
    }
    return d;
}

}  // namespace

// None covers three cases alike: a path that cannot be made canonical, an unreadable mount table,
// and no mount holding the path.
std::optional<Drive> drive_holding(std::string_view path, const VolumeRoots& roots) {
    const std::string canon = canonical_absolute(path);
    if (canon.empty()) return std::nullopt;
    auto table = read_mount_table(roots.system);
    if (!table) return std::nullopt;
    auto mount = mount_holding(*table, canon);
    if (!mount) return std::nullopt;
    return describe(roots, *mount);
}

std::vector<Drive> connected_drives(const VolumeRoots& roots) {
    auto table = read_mount_table(roots.system);
    // An unreadable mount table looks the same to the caller as having no drives.
    if (!table) return {};
    // Later lines are mounted on top of earlier ones at the same place.
    std::map<std::string, MountEntry> by_point;
    for (const auto& m : *table) {
        if (m.mount_point.empty() || m.mount_point.front() != '/') continue;
        // Skipped entries never reach the map, so an autofs line does not displace a real file
        // system listed at the same mount point.
        if (is_pseudo_fs(m.fs_type) || is_system_mount_point(m.mount_point)) continue;
        if (is_volatile_fs(m.fs_type) && (m.mount_point == "/tmp" || starts_with_folder(m.mount_point, "/var")))
            continue;
        by_point[m.mount_point] = m;
    }
    std::vector<Drive> out;
    out.reserve(by_point.size());
    for (const auto& [point, m] : by_point) out.push_back(describe(roots, m));
    return out;
}

}  // namespace platform
