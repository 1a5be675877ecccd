// The drives a vault may live on, as a Linux user has them: every mounted file system that
// holds the user's files (a disk partition, a USB stick, a network share), with its kind,
// file-system type, UUID and label, and free and total space. Built on the mount table.
//
// A vault is kept only on a local file system that journals and takes large files (ext4,
// xfs, btrfs, f2fs, zfs, NTFS through ntfs3 or ntfs-3g). FAT and exFAT drop file details,
// network shares keep the photos on another computer, and memory file systems lose them at
// shutdown: those are refused with a sentence that names the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.h"

namespace platform {

enum class DriveKind { Fixed, Removable, Network, Optical, Memory, Other };
std::string_view drive_kind_name(DriveKind kind);  // "fixed", "removable", "network", …

// Where the volume readers look: the kernel's views and udev's device database (which
// tells what a FUSE block device such as ntfs-3g really holds).
struct VolumeRoots {
    SystemRoots system;
    std::filesystem::path udev_data = "/run/udev/data";
};

// The roots every vault routine reads; tests point them at a fake mount table.
VolumeRoots volume_roots();
void set_volume_roots(VolumeRoots roots);

// ORRERIUM_ALLOW_ANY_FS=1: tests may keep vaults on tmpfs and overlay.
bool any_filesystem_allowed();

// One mounted file system offered for vaults.
struct Drive {
    std::string mount_point;   // "/media/me/Backup"
    std::string label;         // the file-system label; empty when it has none
    std::string uuid;          // the file-system UUID; empty when unknown
    std::string filesystem;    // "ext4", "vfat", "nfs4", "ntfs-3g" (a fuseblk that holds NTFS) …
    DriveKind kind = DriveKind::Other;
    std::optional<uint64_t> free_bytes;
    std::optional<uint64_t> total_bytes;
};

// The file-system name shown to the user for a mount: its type, except a FUSE block
// device, which is named after what udev found on it ("ntfs-3g", "exfat-fuse").
std::string filesystem_name(const VolumeRoots& roots, const MountEntry& mount);

// Why vaults may not be kept on this file system, naming it; none when they may.
std::optional<std::string> filesystem_refusal(std::string_view filesystem, DriveKind kind);

// The kind of a mounted file system from its type and the disk under it.
DriveKind kind_of(const MountEntry& mount, const std::optional<BlockDevice>& device);

// The drive that holds `path` (absolute; made canonical first), with space from statvfs.
std::optional<Drive> drive_holding(std::string_view path, const VolumeRoots& roots = volume_roots());

// The file systems that hold the user's files, sorted by mount point: disk partitions,
// removable media, network shares and memory file systems the user mounted; the kernel's
// own views (/proc, /sys, /dev, /run apart from /run/media), snaps and the boot folders
// are left out. When a place is mounted twice the later mount (on top) is the one listed.
std::vector<Drive> connected_drives(const VolumeRoots& roots = volume_roots());

}  // namespace platform
