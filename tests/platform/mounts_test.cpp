// The mount table and block-device readers, on fake /proc, /sys and /dev trees.
#include <gtest/gtest.h>

#include "support/fake_system.h"
#include "platform/mounts.h"

namespace platform_mounts_test {

using platform::Transport;
using testing_support::FakeSystem;

// Device paths below sys/. The buses named along them (nvme, ata3, usb2, mmc_host) are what sets
// the disks apart, and the expected `Transport` values follow them.
constexpr const char* kNvmeDisk = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* kSataDisk =
    "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda";
constexpr const char* kUsbStick =
    "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* kSdCard = "devices/pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
// A virtual device has no hardware in its path, so its transport has to come from the disk beneath
// it.
constexpr const char* kMapped = "devices/virtual/block/dm-0";

// One machine: NVMe root encrypted with LUKS (dm-0 on nvme0n1p2), a SATA spinning disk, a
// USB stick with btrfs (anonymous device number), an SD card, an NFS share and tmpfs.
struct Machine {
    FakeSystem sys;
    Machine() {
        // After the name and path come the major and minor numbers, then whether the disk is
        // removable and whether it is rotational.
        sys.add_disk("nvme0n1", kNvmeDisk, 259, 0, false, false);
        sys.add_partition(kNvmeDisk, "nvme0n1p1", 259, 1);
        sys.add_partition(kNvmeDisk, "nvme0n1p2", 259, 2);
        sys.add_disk("dm-0", kMapped, 254, 0, false, true);  // mapped devices often claim rotational
        // This entry ties dm-0 to the partition below it. Without it the walk from the mapped
        // device to nvme0n1 has nothing to follow, and the root would keep dm-0's own claim to be
        // rotational.
        sys.write(std::string("sys/") + kMapped + "/slaves/nvme0n1p2", "");
        sys.link("dev/mapper/root", "../dm-0");
        sys.add_disk("sda", kSataDisk, 8, 0, false, true);
        sys.add_partition(kSataDisk, "sda1", 8, 1);
        sys.add_disk("sdb", kUsbStick, 8, 16, true, true);
        sys.add_partition(kUsbStick, "sdb1", 8, 17);
        sys.add_disk("mmcblk0", kSdCard, 179, 0, false, false);
        sys.add_partition(kSdCard, "mmcblk0p1", 179, 1);
        // The identifier belongs to the file system inside the encrypted device, so it points at
        // dm-0 and not at nvme0n1p2.
        sys.add_uuid("3f1c2a9e-0b7d-4a51-9e2f-1d2c3b4a5f60", "dm-0");
        sys.add_uuid("5E4A-1B2C", "sdb1");
        // The name holds a literal \x20, the escape udev uses in its by-label links; the reader
        // has to turn it back into a space to give "Holiday Photos".
        sys.add_label("Holiday\\x20Photos", "sdb1");
        sys.add_label("Archive", "sda1");
        // Mountinfo escapes a space as octal \040, unlike the label above. The btrfs line carries
        // 0:51, which matches no disk added here, so its source /dev/sdb1 is the one way to the
        // stick.
        sys.set_mountinfo(
            "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/mapper/root rw\n"
            "23 22 259:1 / /boot/efi rw,relatime shared:2 - vfat /dev/nvme0n1p1 rw\n"
            "40 22 8:1 / /srv/archive rw,relatime shared:20 - xfs /dev/sda1 rw\n"
            "41 22 0:51 /@photos /media/me/Holiday\\040Photos rw,nosuid shared:21 - btrfs /dev/sdb1 rw,subvol=/@photos\n"
            "42 22 179:1 / /media/me/CARD rw shared:22 - exfat /dev/mmcblk0p1 rw\n"
            "43 22 0:60 / /mnt/nas rw shared:23 - nfs4 nas.local:/photos rw,vers=4.2\n"
            "44 22 0:61 / /home/me/remote rw shared:24 - fuse.sshfs me@box:/ rw,user_id=1000\n"
            "45 22 0:30 / /tmp rw shared:25 - tmpfs tmpfs rw\n");
    }
};

// Two of the five lines are usable, and a bad line is skipped without ending the parse. The good
// ones carry two optional tags and none, so the type and source must be found from the lone dash,
// not by counting fields.
TEST(MountInfo, ParsesFieldsEscapesAndOptionalTags) {
    auto table = platform::parse_mountinfo(
        "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n"
        "garbage line\n"
        "37 36 8:1 / /short rw - \n"           // no type or source after the dash
        "38 36 x:1 / /bad rw - ext4 /dev/sda rw\n"
        "39 36 0:44 / /srv rw - nfs server:/export\\011tab rw\n");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].mount_id, 36u);
    EXPECT_EQ(table[0].parent_id, 35u);
    EXPECT_EQ(table[0].major, 98u);
    EXPECT_EQ(table[0].minor, 0u);
    EXPECT_EQ(table[0].root, "/mnt1");
    EXPECT_EQ(table[0].mount_point, "/mnt/parent dir");
    EXPECT_EQ(table[0].options, "rw,noatime");
    EXPECT_EQ(table[0].fs_type, "ext3");
    EXPECT_EQ(table[0].source, "/dev/root");
    // Octal \011 is a tab: escapes are undone in the source as well as in the mount point.
    EXPECT_EQ(table[1].source, "server:/export\ttab");
}

// Entries 2 and 4 share a mount point, and the later one wins as it lies on top. Length still goes
// first: /media/me/Disk/inner/x belongs to entry 3, though entry 4 comes after it in the table.
TEST(MountInfo, LongestWholeComponentPrefixAndOverMounts) {
    auto table = platform::parse_mountinfo(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 8:17 / /media/me/Disk rw - ext4 /dev/sdb1 rw\n"
        "3 1 8:33 / /media/me/Disk/inner rw - ext4 /dev/sdc1 rw\n"
        "4 1 8:49 / /media/me/Disk rw - xfs /dev/sdd1 rw\n");  // mounted over entry 2
    struct Case {
        const char* path;
        const char* source;
    } cases[] = {
        {"/", "/dev/sda1"},
        {"/home/me", "/dev/sda1"},
        {"/media/me/Disk", "/dev/sdd1"},
        {"/media/me/Disk/Photos/2024", "/dev/sdd1"},
        {"/media/me/Disk2/Photos", "/dev/sda1"},  // a name that only starts like the mount point
        {"/media/me/Disk/inner", "/dev/sdc1"},
        {"/media/me/Disk/inner/x", "/dev/sdc1"},
        {"/media/me/Disk/innerx", "/dev/sdd1"},
    };
    for (const auto& c : cases) {
        auto m = platform::mount_holding(table, c.path);
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->source, c.source) << c.path;
    }
    // A relative path has no holder even though "/" is in the table, and an empty table gives no
    // entry for an absolute path.
    EXPECT_FALSE(platform::mount_holding(table, "relative/path"));
    EXPECT_FALSE(platform::mount_holding({}, "/x"));
}

// Plain "fuse" and the "fuse.*" types count as network, while "fuseblk" does not, since it sits on
// a local block device. A bare prefix test on "fuse" would get that one wrong.
TEST(MountInfo, NetworkAndVolatileFileSystems) {
    for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "fuse.rclone", "fuse", "9p", "ceph"})
        EXPECT_TRUE(platform::is_network_fs(t)) << t;
    for (const char* t : {"ext4", "xfs", "btrfs", "fuseblk", "vfat", "exfat", "ntfs3", "tmpfs", "overlay"})
        EXPECT_FALSE(platform::is_network_fs(t)) << t;
    EXPECT_TRUE(platform::is_volatile_fs("tmpfs"));
    EXPECT_TRUE(platform::is_volatile_fs("ramfs"));
    EXPECT_FALSE(platform::is_volatile_fs("ext4"));
}

// Runs the whole chain for each path: the mount that holds it, the block device behind that mount,
// then the disk's properties and the names of the file system.
TEST(BlockDevices, KindTransportAndIdentityFromSysfs) {
    Machine m;
    struct Case {
        const char* path;
        const char* fs_type;
        bool network;
        // `disk` is the whole disk and `node` the device that is mounted, such as sda and sda1.
        // Where `disk` is absent, the four fields after it are fillers that are not compared.
        std::optional<std::string> disk;  // absent: no block device
        std::string node;
        bool removable;
        std::optional<bool> rotational;
        Transport transport;
        std::optional<std::string> uuid;
        std::optional<std::string> label;
    } cases[] = {
        // LUKS root: the mapped device is followed down to the NVMe disk, which is solid-state.
        {"/home/me/Pictures", "ext4", false, "nvme0n1", "dm-0", false, false, Transport::Nvme,
         "3f1c2a9e-0b7d-4a51-9e2f-1d2c3b4a5f60", std::nullopt},
        {"/srv/archive/2019", "xfs", false, "sda", "sda1", false, true, Transport::Sata, std::nullopt, "Archive"},
        // btrfs has an anonymous device number: the source device names the disk.
        {"/media/me/Holiday Photos/a.jpg", "btrfs", false, "sdb", "sdb1", true, true, Transport::Usb, "5E4A-1B2C",
         "Holiday Photos"},
        {"/media/me/CARD/DCIM", "exfat", false, "mmcblk0", "mmcblk0p1", false, false, Transport::MemoryCard,
         std::nullopt, std::nullopt},
        {"/mnt/nas/2024", "nfs4", true, std::nullopt, "", false, std::nullopt, Transport::Unknown, std::nullopt,
         std::nullopt},
        {"/home/me/remote/x", "fuse.sshfs", true, std::nullopt, "", false, std::nullopt, Transport::Unknown,
         std::nullopt, std::nullopt},
        {"/tmp/x", "tmpfs", false, std::nullopt, "", false, std::nullopt, Transport::Unknown, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto v = platform::volume_facts(c.path, m.sys.roots());
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->mount.fs_type, c.fs_type);
        EXPECT_EQ(v->network, c.network);
        // Has to be an ASSERT: the checks below dereference `v->device`, which must not happen
        // when a disk was expected and none was found.
        ASSERT_EQ(v->device.has_value(), c.disk.has_value());
        if (c.disk) {
            EXPECT_EQ(v->device->name, *c.disk);
            EXPECT_EQ(v->device->node, c.node);
            EXPECT_EQ(v->device->removable, c.removable);
            EXPECT_EQ(v->device->rotational, c.rotational);
            EXPECT_EQ(v->device->transport, c.transport);
        }
        // Checked for rows without a device too, so a network share or tmpfs must not pick up an
        // identifier or label from one of the disks.
        EXPECT_EQ(v->uuid, c.uuid);
        EXPECT_EQ(v->label, c.label);
    }
}

TEST(BlockDevices, UnreadableOrMissingFactsAreAbsent) {
    FakeSystem sys;
    sys.add_disk("sda", kSataDisk, 8, 0, false, true);
    // Replaces the value written by `add_disk`. Text that is no number must give an absent answer,
    // not false, which would claim a solid-state disk.
    sys.write(std::string("sys/") + kSataDisk + "/queue/rotational", "garbage\n");
    // The mount is of the whole disk, with no partition, so the node is the disk itself.
    platform::MountEntry e{.major = 8, .minor = 0, .mount_point = "/", .fs_type = "ext4", .source = "/dev/sda"};
    auto d = platform::block_device_for(sys.roots(), e);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rotational, std::nullopt);
    EXPECT_EQ(d->node, "sda");

    // A number sysfs does not know and a source outside /dev: no device.
    platform::MountEntry unknown{.major = 9, .minor = 9, .mount_point = "/x", .fs_type = "ext4", .source = "/dev/../etc/passwd"};
    // The source begins with /dev/ as text, but its ".." leads out of that folder, and 9:9 was
    // never added to the tree. Neither may yield a device.
    EXPECT_FALSE(platform::block_device_for(sys.roots(), unknown));

    EXPECT_FALSE(platform::volume_facts("relative/path", sys.roots()));
    EXPECT_FALSE(platform::volume_facts("/x", sys.roots()));  // no mountinfo in this tree
}

// Without a roots argument the running system's own tables are read, so the checks hold to what
// can be expected of any machine: a mount at "/", a size above zero and no more free than total. A
// folder that does not exist gives no answer, rather than the space of a parent.
TEST(Volumes, RealMachineAnswersForTheRoot) {
    auto v = platform::volume_facts("/");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->mount.mount_point, "/");
    auto space = platform::space_of("/");
    ASSERT_TRUE(space);
    EXPECT_GT(space->total_bytes, 0u);
    EXPECT_LE(space->free_bytes, space->total_bytes);
    EXPECT_FALSE(platform::space_of("/no/such/folder/anywhere"));
}

}  // namespace
