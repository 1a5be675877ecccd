#include "updates/versions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "platform/own_files.h"
#include "updates/staging.h"
#include "updates/updater.h"

namespace versions {

namespace fs = std::filesystem;

namespace {

// The folder a link of ours names, when it is a name of our own form; none otherwise.
std::optional<std::string> linked_folder(const fs::path& link) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec || target.has_parent_path()) return std::nullopt;
    const std::string name = target.string();
    if (!name.starts_with(kFolderPrefix)) return std::nullopt;
    return name;
}

// The version a folder of ours holds, by its name; none for any other name.
std::optional<std::string> version_of_folder(std::string_view folder) {
    if (!folder.starts_with(kFolderPrefix)) return std::nullopt;
    const std::string version(folder.substr(kFolderPrefix.size()));
    if (!updater::compare_versions(version, version)) return std::nullopt;
    return version;
}

// Whether `a` is a later version than `b`; false when either is no version.
bool later(std::string_view a, std::string_view b) {
    const auto order = updater::compare_versions(a, b);
    return order && *order > 0;
}


}  // namespace

fs::path versions_dir_of(const fs::path& data_home) { return data_home / "programs"; }

Result<fs::path> versions_dir() {
    const fs::path home = platform::resolve_data_home(platform::Environment::from_process());
    if (!home.is_absolute())
        return fail("Orrerium cannot tell where it keeps its own data on this computer, so it has nowhere to keep the "
                    "new version.");
    return versions_dir_of(home);
}

Status make_current(const fs::path& versions, const std::string& folder) {
    const fs::path current = versions / "current", previous = versions / "previous";
    // The links are the program's own pointers in its own folder: each is replaced in one
    // rename through the held folder, and anything but a link at their names is left alone.
    auto held = platform::OwnFolder::open(versions);
    if (!held) return fail(std::move(held.error()));
    const auto was = linked_folder(current);
    if (auto ok = held->place_link("current", folder); !ok) return ok;
    if (was && *was != folder)
        if (auto ok = held->place_link("previous", *was); !ok) return ok;
    // The stable entry a launcher starts, made once; a file of the user's there is left alone.
    if (auto home = platform::OwnFolder::open(versions.parent_path())) {
        const std::string entry = "orrerium";
        if (!home->look(entry) && errno == ENOENT)
            (void)home->place_link(entry, fs::path(versions.filename()) / "current" / "orrerium");
    }
    // What neither link names any more goes: one previous version is kept, no more.
    const auto kept = linked_folder(previous);
    for (const std::string& name : held->names()) {
        if (!version_of_folder(name) || name == folder || (kept && name == *kept)) continue;
        const auto st = held->look(name);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        (void)held->remove_tree(name);
    }
    (void)held->sync();
    return {};
}

std::optional<fs::path> newer_applied_program(const fs::path& versions, std::string_view running_version) {
    if (const char* stay = std::getenv(kStay); stay && std::string_view(stay) == "1") return std::nullopt;
    if (std::getenv(kHandedOver)) return std::nullopt;
    const auto folder = linked_folder(versions / "current");
    if (!folder) return std::nullopt;
    const auto applied = version_of_folder(*folder);
    if (!applied || !later(*applied, running_version)) return std::nullopt;
    const fs::path program = versions / *folder / "orrerium";
    struct stat st {};
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return std::nullopt;
    return program;
}

void clear_applied_update(const fs::path& updates_dir, std::string_view running_version) {
    // Only the record is read: a newer update waiting is proven when it is shown or installed.
    std::ifstream in(updates_dir / "pending.json", std::ios::binary);
    if (!in) return;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto record = staging::parse_staged_update(bytes);
    if (!record) return;
    if (!updater::compare_versions(record->version, running_version) || later(record->version, running_version)) return;
    if (auto cleared = staging::clear_staged(updates_dir); !cleared)
        std::fprintf(stderr, "Orrerium could not clear the update it has applied: %s\n", cleared.error().c_str());
}

void start_newest(char** argv) {
    const fs::path home = platform::resolve_data_home(platform::Environment::from_process());
    if (!home.is_absolute()) return;
    if (auto next = newer_applied_program(versions_dir_of(home), updater::kRunningVersion)) {
        ::setenv(kHandedOver, updater::kRunningVersion, 1);
        ::execv(next->c_str(), argv);
        std::fprintf(stderr, "Orrerium could not start its newer version %s (%s); this version starts instead.\n",
                     next->c_str(), std::strerror(errno));
        ::unsetenv(kHandedOver);
        return;
    }
    if (auto updates = updater::updates_dir()) clear_applied_update(*updates, updater::kRunningVersion);
}

}  // namespace versions
