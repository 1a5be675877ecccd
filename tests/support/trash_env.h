// A Trash of the test's own: XDG_DATA_HOME (and HOME) inside a temporary folder, so the home
// Trash is new and empty, and a folder on a second file system for the per-volume Trash:
// the shared-memory tmpfs when it is mounted and writable, else a tmpfs the test mounts
// itself; without either, `second_reason()` says why and the tests that need it skip.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/trash.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace testing_support {

// The items of every Trash of this user that were sent from inside `folder` (a test's own
// folder), in the order the listing gives them. The per-volume Trash folders, the one at the
// top of the temporary folder's file system and /dev/shm's among them, are shared with every
// other program and test on the machine: only what came from the test's own paths is its own.
inline std::vector<platform::TrashEntry> trash_entries_from(const std::filesystem::path& folder) {
    std::vector<platform::TrashEntry> out;
    const std::string prefix = folder.string() + "/";
    if (auto listed = platform::trash_list(platform::trash_places()))
        for (auto& e : *listed)
            if (e.original.string().starts_with(prefix)) out.push_back(std::move(e));
    return out;
}

class TrashEnv {
  public:
    TrashEnv()
        : home_(dir_ / "home"),
          h_("HOME", home_.string()),
          d_("XDG_DATA_HOME", (home_ / ".local/share").string()),
          c_("XDG_CONFIG_HOME", (home_ / ".config").string()) {
        std::filesystem::create_directories(home_ / ".local/share");
        find_second();
    }
    ~TrashEnv() {
        std::error_code ec;
        if (second_) {
            // Whatever of ours is still in that file system's Trash goes with the test.
            if (auto listed = platform::trash_list(platform::trash_places()))
                for (const auto& e : *listed)
                    if (e.original.string().rfind(second_->string() + "/", 0) == 0) {
                        std::filesystem::remove_all(e.stored, ec);
                        std::filesystem::remove(e.info, ec);
                    }
            std::filesystem::remove_all(*second_, ec);
        }
        if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
    }
    TrashEnv(const TrashEnv&) = delete;
    TrashEnv& operator=(const TrashEnv&) = delete;

    const std::filesystem::path& base() const { return dir_.path(); }
    std::filesystem::path home_trash() const { return home_ / ".local/share/Trash"; }
    // A folder of this test on the home file system.
    std::filesystem::path first() const {
        std::filesystem::create_directories(dir_ / "first");
        return dir_ / "first";
    }
    // A folder of this test on another file system, or none (see `second_reason`).
    const std::optional<std::filesystem::path>& second() const { return second_; }
    const std::string& second_reason() const { return reason_; }

    static void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    static bool other_device(const std::filesystem::path& a, const std::filesystem::path& b) {
        struct stat sa{}, sb{};
        return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
    }

    void find_second() {
        static std::atomic<int> counter{0};
        const std::string name = "orrerium-trash-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (other_device("/dev/shm", dir_.path()) && ::access("/dev/shm", W_OK | X_OK) == 0) {
            std::error_code ec;
            const std::filesystem::path p = std::filesystem::path("/dev/shm") / name;
            if (std::filesystem::create_directories(p, ec) && !ec) {
                second_ = p;
                return;
            }
        }
        const std::filesystem::path point = dir_ / "second-fs";
        std::filesystem::create_directories(point);
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64m") == 0) {
            mounted_ = point;
            std::filesystem::create_directories(point / name);
            second_ = point / name;
            return;
        }
        reason_ = "no second file system for the per-volume Trash: /dev/shm is not a writable separate file system "
                  "here and mounting a tmpfs was not allowed";
    }

    TempDir dir_;
    std::filesystem::path home_;
    ScopedEnv h_, d_, c_;
    std::optional<std::filesystem::path> second_;
    std::optional<std::filesystem::path> mounted_;
    std::string reason_;
};

}  // namespace testing_support
