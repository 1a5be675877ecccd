// A second name for a folder, as a drive mounted twice or a bind mount of the user's Pictures
// gives one: a child process of the test, in a mount namespace of its own (and, for an ordinary
// user, a user namespace of its own, as `unshare -rm` makes), bind-mounts the folder at a
// mount point and runs the test's cases there. Nothing outside the child sees the mount, and it
// goes with the child. Where the system allows neither (no root, user namespaces switched off),
// the answer says why and the test falls back to a second path through a linked parent.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/test_child.h"

namespace testing_support {

namespace second_mount_detail {

inline bool write_proc(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

inline void answer(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

}  // namespace second_mount_detail

// One folder shown again at a mount point (an empty folder that exists); with `read_only`
// nothing can be written through the second name, as on a drive mounted read-only.
struct SecondName {
    std::filesystem::path folder;
    std::filesystem::path point;
    bool read_only = false;
};

// What `act` answered in the child, each folder of `names` shown at its point; or "skip: <why>"
// when no second mount could be made here; or "child failed: <status>" when the child did not
// finish. The child has none of the test's threads: `act` makes what it needs to call commands
// (a command table of its own) itself.
inline std::string in_second_mounts(const std::vector<SecondName>& names, const std::function<std::string()>& act) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("skip: no pipe: ") + std::strerror(errno);
    settle_threads_before_fork();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::alarm(60);
        const auto skip = [&](const char* step) {
            second_mount_detail::answer(pipe_fds[1], std::string("skip: ") + step + ": " + std::strerror(errno));
            ::_exit(0);
        };
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) skip("a mount namespace");
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) skip("a user and mount namespace");
            // The child is root inside its own namespaces and the test's user outside them.
            (void)second_mount_detail::write_proc("/proc/self/setgroups", "deny");
            if (!second_mount_detail::write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !second_mount_detail::write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                skip("the namespace's user map");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("a private mount tree");
        for (const auto& name : names) {
            if (::mount(name.folder.c_str(), name.point.c_str(), nullptr, MS_BIND, nullptr) != 0) skip("the bind mount");
            if (name.read_only &&
                ::mount(nullptr, name.point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                skip("a read-only bind mount");
        }
        std::string said;
        try {
            said = act();
        } catch (const std::exception& e) {
            said = std::string("child failed: ") + e.what();
        }
        second_mount_detail::answer(pipe_fds[1], said);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (child < 0) {
        ::close(pipe_fds[0]);
        return std::string("skip: no child: ") + std::strerror(errno);
    }
    std::string said;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
    return said;
}

// The same for one folder, `act` given the point.
inline std::string in_second_mount(const std::filesystem::path& folder, const std::filesystem::path& point,
                                   const std::function<std::string(const std::filesystem::path&)>& act) {
    return in_second_mounts({{folder, point}}, [&] { return act(point); });
}

inline bool skipped(const std::string& said) { return said.rfind("skip: ", 0) == 0; }

// The library's and the data home's own files a writer of one file (a backup, a profile) must
// never replace, each reached under a second name: `<x>/lib` shows the library and `<x>/home`
// the data home (bind mounts in a child of the test), or, where the test may not mount, `<x>`
// is a link to a folder above both. `answer(path)` runs in that child (or here) for each file
// and says what the writer answered; the answers come back in the order of `kept()`.
class KeptFilesUnderSecondNames {
  public:
    KeptFilesUnderSecondNames(const std::filesystem::path& base, const std::filesystem::path& library,
                              const std::filesystem::path& data_home)
        : base_(base), library_(library), data_home_(data_home) {
        photo_ = library / "2024" / "IMG_0001.jpg";
        std::filesystem::create_directories(photo_.parent_path());
        std::ofstream(photo_, std::ios::binary) << "the photo's own bytes";
        std::filesystem::create_directories(data_home);
        for (const char* name : {"settings.json", "vaults.json"})
            if (!std::filesystem::exists(data_home / name)) std::ofstream(data_home / name) << "{}";
    }
    // The files, as they are named directly.
    std::vector<std::filesystem::path> kept() const {
        return {photo_, library_ / ".orrerium" / "catalog.db", data_home_ / "settings.json", data_home_ / "vaults.json"};
    }
    // Each answer of `answer`, one for each of `kept()`, reached under the second names.
    std::vector<std::string> answers(const std::function<std::string(const std::filesystem::path&)>& answer) {
        const std::filesystem::path x = base_ / "second-names";
        std::filesystem::create_directories(x / "lib");
        std::filesystem::create_directories(x / "home");
        const auto run = [&](const std::filesystem::path& lib, const std::filesystem::path& home) {
            std::string out;
            for (const auto& file : kept()) {
                const bool of_library = file.string().rfind(library_.string() + "/", 0) == 0;
                const std::filesystem::path under =
                    (of_library ? lib : home) / file.lexically_relative(of_library ? library_ : data_home_);
                out += answer(under) + '\n';
            }
            return out;
        };
        std::string said = in_second_mounts({{library_, x / "lib"}, {data_home_, x / "home"}},
                                            [&] { return run(x / "lib", x / "home"); });
        if (skipped(said)) {
            std::filesystem::remove_all(x);
            std::filesystem::create_directory_symlink(base_, x);
            said = run(x / library_.lexically_relative(base_), x / data_home_.lexically_relative(base_));
        }
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = said.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(said.substr(start, end - start));
        if (out.size() != kept().size()) out.assign(kept().size(), said);
        return out;
    }

  private:
    std::filesystem::path base_, library_, data_home_, photo_;
};

// Every file below `root` with its bytes, by its path below it; the library's own working
// folder (whose catalog any command that opens it may checkpoint) left out.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == ".orrerium") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        out[it->path().lexically_relative(root).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

}  // namespace testing_support
