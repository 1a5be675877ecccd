// A fake /proc, /sys and /dev in a temporary folder, laid out the way the kernel and udev
// lay out the real ones (relative symbolic links included), for the readers that take
// their roots as a parameter.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/mounts.h"
#include "support/temp_dir.h"

namespace testing_support {

class FakeSystem {
  public:
    platform::SystemRoots roots() const { return {dir_ / "proc", dir_ / "sys", dir_ / "dev"}; }
    const std::filesystem::path& path() const { return dir_.path(); }

    void write(const std::string& rel, const std::string& content) const {
        const auto p = dir_.path() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    void link(const std::string& rel, const std::string& target) const {
        const auto p = dir_.path() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }

    // A whole disk at `device_path` (below sys/, ending in /block/<name>), reachable through
    // /sys/dev/block/M:m, /sys/class/block/<name> and /dev/<name>.
    void add_disk(const std::string& name, const std::string& device_path, unsigned major, unsigned minor,
                  bool removable, bool rotational) const {
        write("sys/" + device_path + "/removable", removable ? "1\n" : "0\n");
        write("sys/" + device_path + "/queue/rotational", rotational ? "1\n" : "0\n");
        write("sys/" + device_path + "/dev", fmt::format("{}:{}\n", major, minor));
        register_node(name, device_path, major, minor);
    }
    // A partition inside a disk added before.
    void add_partition(const std::string& disk_path, const std::string& name, unsigned major, unsigned minor) const {
        const std::string p = disk_path + "/" + name;
        write("sys/" + p + "/partition", "1\n");
        register_node(name, p, major, minor);
    }
    void set_mountinfo(const std::string& text) const { write("proc/self/mountinfo", text); }
    // udev's /dev/disk/by-uuid/<uuid> → ../../<node>
    void add_uuid(const std::string& escaped_uuid, const std::string& node) const {
        link("dev/disk/by-uuid/" + escaped_uuid, "../../" + node);
    }
    void add_label(const std::string& escaped_label, const std::string& node) const {
        link("dev/disk/by-label/" + escaped_label, "../../" + node);
    }

  private:
    static std::string ups(const std::string& rel_in_sys) {
        // number of folders below sys/ of the link's own folder
        std::string out;
        for (auto c : rel_in_sys)
            if (c == '/') out += "../";
        return out;
    }
    void register_node(const std::string& name, const std::string& device_path, unsigned major, unsigned minor) const {
        const std::string dev_link = fmt::format("dev/block/{}:{}", major, minor);
        link("sys/" + dev_link, ups(dev_link) + device_path);
        link("sys/class/block/" + name, "../../" + device_path);
        write("dev/" + name, "");
    }

    TempDir dir_;
};

}  // namespace testing_support
