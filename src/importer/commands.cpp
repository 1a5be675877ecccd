#include "importer/commands.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/rows.h"
#include "importer/companions.h"
#include "importer/copy_in.h"
#include "importer/held_files.h"
#include "jobs/gate.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLibrary = "no library configured";

}  // namespace

std::optional<long> staging_copy_pid(std::string_view name) {
    // qz_<pid>_<n>.tmp, both numbers plain decimal: the one name the import's copy step gives
    // a file in the staging folder.
    if (!name.starts_with("qz_") || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_prefix(3);
    name.remove_suffix(4);
    const std::size_t joint = name.find('_');
    if (joint == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view text) -> std::optional<long> {
        if (text.empty() || text.size() > 18) return std::nullopt;
        long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const auto pid = number(name.substr(0, joint));
    if (!pid || *pid <= 0 || !number(name.substr(joint + 1))) return std::nullopt;
    return pid;
}

Result<int64_t> clean_staging(command::CallContext& ctx) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(gate.error());
    const auto folder = settings::staging_folder(ctx.state.settings_copy());
    if (!folder) return fail(kNoLibrary);
    // The staging folder may be a folder of the user's choosing that holds their own files. A
    // name that merely looks like ours proves nothing: only a copy under the import's own name
    // whose writing process has ended is a leftover; a live writer's copy (this process's
    // included) is its own to finish, and every other run's staging files go with its run.
    int64_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return removed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        const auto st = it->symlink_status(e);
        if (e || !fs::is_regular_file(st)) continue;
        const auto pid = staging_copy_pid(it->path().filename().string());
        if (!pid || *pid == static_cast<long>(::getpid())) continue;
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
        if (fs::remove(it->path(), e) && !e) ++removed;
    }
    return removed;
}

void register_commands(command::CommandTable& table) {
    register_copy_in_recovery();
    register_companion_recovery();
    table.bind<&clean_staging>("clean_staging");
    register_review_commands(table);
}

}  // namespace importer
