/*
 * Keeps the times at which vault deletions were first asked for in one JSON file, and answers what
 * a deletion needs to know about a path: which registered vault it means, and which free name its
 * folder could take instead. note_delete_request and clear_delete_cooling load the whole file,
 * change one entry and write the whole map back. A load that fails ends them before the write, so
 * the stored times survive. Whether the wait is over is not judged here; callers get the start
 * time.
 */
#include "vaults/delete_cooling.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/paths.h"
#include "platform/data_home.h"
#include "library/file_acts.h"
#include "settings/folders.h"
#include "vaults/records.h"

namespace vaults {

namespace fs = std::filesystem;

Result<fs::path> cooling_dir() { return platform::data_home_dir(); }

Result<CoolingFile> load_delete_cooling(const fs::path& dir) {
    const fs::path file = dir / kCoolingFile;
    std::error_code ec;
    // The link itself is looked at, not its target, so a link that leads nowhere counts as present
    // and fails at the open below instead of passing for no records.
    if (!fs::exists(fs::symlink_status(file, ec))) return CoolingFile{};
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("could not read {}", file.string()));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string damaged = fmt::format("{} is not a cooling-off record Orrerium can read", file.string());
    // Exceptions are off, so bad text comes back as a discarded value. An empty file is bad text
    // too, and is refused.
    auto j = core::Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(damaged);
    CoolingFile out;
    auto vaults = j.find("vaults");
    if (vaults == j.end() || vaults->is_null()) return out;
    if (!vaults->is_object()) return fail(damaged);
    for (auto it = vaults->begin(); it != vaults->end(); ++it) {
        if (!it->is_object()) return fail(damaged);
        const auto started = it->find("started_at");
        // One bad entry fails the whole load. Skipping it would drop that vault's wait from the
        // file at the next save, since a save writes only what was loaded.
        if (started == it->end() || !started->is_number_integer()) return fail(damaged);
        std::string id;
        if (const auto vault = it->find("vault_id"); vault != it->end()) {
            if (!vault->is_string()) return fail(damaged);
            id = vault->get<std::string>();
        }
        out.vaults[it.key()] = CoolingRecord{started->get<int64_t>(), std::move(id)};
    }
    return out;
}

Status save_delete_cooling(const fs::path& dir, const CoolingFile& file) {
    core::Json vaults = core::Json::object();
    for (const auto& [key, record] : file.vaults) {
        vaults[key] = core::Json{{"started_at", record.started_at}};
        if (!record.vault_id.empty()) vaults[key]["vault_id"] = record.vault_id;
    }
    const core::Json doc{{"vaults", vaults}};
    // The data home's own folder, held without following a link below it; the record is
    // replaced through a synced temporary file, so a crash mid-write never leaves half a record.
    auto folder = file_acts::own_record_folder(dir, {}, /*make=*/true, /*data_home=*/true);
    if (!folder) return fail(fmt::format("could not create {}: {}", dir.string(), folder.error()));
    if (auto ok = folder->write_file(kCoolingFile, doc.dump(2)); !ok)
        return fail("could not write the cooling-off record: " + ok.error());
    return {};
}

Result<int64_t> note_delete_request(const fs::path& dir, const std::string& key, int64_t now,
                                    const std::string& vault_id) {
    auto file = load_delete_cooling(dir);
    if (!file) return fail(file.error());
    // try_emplace leaves an existing record alone. After a first request at 1000, a second at 5000
    // for the same id returns 1000; for a different id the record is replaced and 5000 is
    // returned. A stored empty id differs from a known one, so it restarts the wait too.
    auto [it, added] = file->vaults.try_emplace(key, CoolingRecord{now, vault_id});
    // A record at this path asked for another vault (one that stood here before) is not this
    // vault's request: its wait begins now.
    const bool another = !added && it->second.vault_id != vault_id;
    if (another) it->second = CoolingRecord{now, vault_id};
    if (added || another)
        if (auto ok = save_delete_cooling(dir, *file); !ok) return fail(ok.error());
    return it->second.started_at;
}

Status clear_delete_cooling(const fs::path& dir, const std::string& key) {
    auto file = load_delete_cooling(dir);
    if (!file) return fail(file.error());
    if (file->vaults.erase(key) == 0) return {};
    return save_delete_cooling(dir, *file);
}

std::string vault_key(const std::string& path) {
    return core::normalize_path(std::string(core::trim_white_space(path)));
}

Result<FoundVault> find_vault(const fs::path& data_home, const std::string& path) {
    const auto reg = load_registry(data_home).registry;
    const std::string key = vault_key(path);
    for (const auto& v : reg.vaults) {
        // Both sides are normalized, so a registry path spelled differently still matches; the
        // result keeps the registry's own spelling.
        if (core::normalize_path(v.path) != key) continue;
        return FoundVault{v.path, v.name, key, v.state == "archived",
                          reg.current && core::normalize_path(*reg.current) == key,
                          v.identity ? v.identity->vault_id : std::string()};
    }
    return fail("That vault is not in the list.");
}

std::optional<fs::path> rename_aside_target(const fs::path& folder, const std::string& day) {
    fs::path clean = folder.lexically_normal();
    // A trailing slash leaves the last name empty: "/p/Trip/" becomes "/p/Trip" here. With day "D"
    // the first candidate is then "/p/Trip (pending delete D)", the next "/p/Trip (pending delete
    // D) (2)".
    if (!clean.has_filename()) clean = clean.parent_path();
    // A bare relative name has no parent path either, so it gets no target.
    if (clean.filename().empty() || clean == clean.root_path() || !clean.has_parent_path()) return std::nullopt;
    const std::string base = fmt::format("{} (pending delete {})", clean.filename().string(), day);
    const fs::path parent = clean.parent_path();
    std::error_code ec;
    fs::path candidate = parent / base;
    // A name is taken when anything has it, a link that leads nowhere included.
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = parent / fmt::format("{} ({})", base, n);
    return candidate;
}

}  // namespace vaults
