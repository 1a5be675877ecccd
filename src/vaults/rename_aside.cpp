#include "vaults/rename_aside.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/dates.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/data_home.h"
#include "vaults/delete_cooling.h"
#include "vaults/records.h"
#include "vaults/vaults.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {


// Renames `from` to `to` only when `to` is free, so an empty folder of that name is never
// replaced.
Status rename_folder(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return fail(std::error_code(err, std::generic_category()).message());
    // A file system without RENAME_NOREPLACE: check, then rename (the gap is accepted).
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return fail(std::error_code(EEXIST, std::generic_category()).message());
    fs::rename(from, to, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

Result<core::Json> vault_rename_aside(command::CallContext&, std::string path, std::string confirm) {
    if (core::trimmed(confirm) != "MOVE") return fail("Type MOVE exactly to confirm. Nothing has been moved.");
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    const auto registry_lock = lock_registry();
    auto loaded = load_registry(*home);
    Registry& reg = loaded.registry;
    const std::string key = core::normalize_path(core::trimmed(path));
    VaultRecord* rec = find_record_by_path(reg.vaults, key);
    if (!rec) return fail(kNotInList);
    if (rec->state != "archived")
        return fail(fmt::format("Archive \u201c{}\u201d first. Only an archived vault is moved aside.", rec->name));
    if (reg.current && core::normalize_path(*reg.current) == key)
        return fail("This is the vault you have open. Open a different one first.");
    const fs::path from = rec->path;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(from, ec)))
        return fail(fmt::format("{} is not a reachable folder \u2014 nothing to rename aside.", rec->path));
    const auto target = rename_aside_target(from, core::today_ymd());
    if (!target)
        return fail(fmt::format("{} is the root of a drive \u2014 there is no parent folder to rename it into.",
                                rec->path));
    fs::path clean = from.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    const fs::path to = *target;
    if (auto ok = rename_folder(clean, to); !ok)
        return fail(fmt::format("could not rename {} to {}: {}. (A rename only works within the same drive \u2014 "
                                "this is not the tool for moving a vault to a different volume.)",
                                clean.string(), to.string(), ok.error()));
    const std::string old_path = rec->path;
    rec->path = to.string();
    if (auto saved = save_registry(*home, reg); !saved) {
        // The registry still names the old folder: put the folder back so the two agree.
        if (auto back = rename_folder(to, clean); !back)
            return fail(fmt::format("{} (the folder is now {} and could not be renamed back: {})", saved.error(),
                                    to.string(), back.error()));
        return fail(saved.error());
    }
    // The cooling-off wait ends with the rename; a record left behind is harmless, so a
    // failure to drop it does not undo the rename.
    (void)clear_delete_cooling(*home, key);
    return core::Json{{"from", old_path}, {"to", to.string()}};
}

}  // namespace vaults
