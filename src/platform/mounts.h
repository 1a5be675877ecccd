// The mount table and the block devices under it: which mounted file system holds a path,
// what kind of file system it is, what device it lives on (solid-state, spinning, removable,
// USB, NVMe, SATA), its UUID and label, and its free space.
//
// Every reader takes the folders it reads as a `SystemRoots`, so tests run the same code on
// a fake /proc, /sys and /dev built in a temporary folder. Nothing here throws; a fact that
// cannot be read is absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// Where the kernel's views are mounted. The defaults are the real ones.
struct SystemRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
};

// One line of /proc/self/mountinfo, with the octal escapes (\040 for a space …) decoded.
struct MountEntry {
    uint64_t mount_id = 0;
    uint64_t parent_id = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;         // the folder of the file system that is mounted here
    std::string mount_point;  // absolute path where it is mounted
    std::string fs_type;      // "ext4", "nfs4", "fuse.sshfs", …
    std::string source;       // "/dev/sda1", "server:/export", …
    std::string options;      // per-mount options ("rw,relatime")
};

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads `<roots.proc>/self/mountinfo`.
Result<std::vector<MountEntry>> read_mount_table(const SystemRoots& roots = {});

// The mount that holds `path`: the entry whose mount point is the longest whole-component
// prefix of `path`; of equal mount points the later line wins (it is mounted on top).
// `path` is taken as given: pass an absolute, canonical path. Null when nothing matches.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& table, std::string_view path);

// File systems whose data lives on another computer: nfs, cifs, smb3, sshfs and every
// other FUSE file system except the block-device ones (fuseblk: ntfs-3g, exfat-fuse).
bool is_network_fs(std::string_view fs_type);

// File systems that keep their data in memory only and lose it at shutdown.
bool is_volatile_fs(std::string_view fs_type);

enum class Transport { Unknown, Usb, Nvme, Sata, Scsi, MemoryCard, Virtio };
std::string_view transport_name(Transport t);

// The whole disk a file system lives on, as sysfs describes it.
struct BlockDevice {
    std::string name;               // kernel name of the disk ("sda", "nvme0n1", "mmcblk0")
    std::string node;               // kernel name of the device the file system sits on ("sda1", "dm-0", "sdb")
    bool removable = false;         // <disk>/removable
    std::optional<bool> rotational; // <disk>/queue/rotational; absent when unreadable
    Transport transport = Transport::Unknown;
};

// The device behind `major:minor` (through `<sys>/dev/block/M:m`) or, when that is unknown
// (btrfs and other anonymous device numbers), behind the mount's source device in `<dev>`.
// Mapped and encrypted devices (dm-*, md*) are followed to the first disk underneath.
// Null for file systems without a block device (tmpfs, overlay, network).
std::optional<BlockDevice> block_device_for(const SystemRoots& roots, const MountEntry& mount);

// The file system's UUID and label from `<dev>/disk/by-uuid` and `<dev>/disk/by-label`,
// matched by the kernel name the link points at (udev's \xNN escapes decoded).
std::optional<std::string> filesystem_uuid(const SystemRoots& roots, std::string_view kernel_name);
std::optional<std::string> filesystem_label(const SystemRoots& roots, std::string_view kernel_name);

struct SpaceInfo {
    uint64_t free_bytes = 0;   // available to this user (f_bavail × f_frsize)
    uint64_t total_bytes = 0;  // size of the file system (f_blocks × f_frsize)
};

// statvfs of `path`; null when the call fails.
std::optional<SpaceInfo> space_of(const std::filesystem::path& path);

// Everything known about the file system that holds a path.
struct VolumeFacts {
    MountEntry mount;
    bool network = false;
    std::optional<BlockDevice> device;
    std::optional<std::string> uuid;
    std::optional<std::string> label;
};

// The canonical form of an absolute path: symbolic links of the part that exists resolved,
// the rest appended as written. Relative or empty paths give an empty text.
std::string canonical_absolute(std::string_view path);

// Facts of the mount holding `path` (made canonical first). An error sentence when the path
// is not absolute or the mount table cannot be read.
Result<VolumeFacts> volume_facts(std::string_view path, const SystemRoots& roots = {});

}  // namespace platform
