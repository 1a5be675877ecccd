/*
 * Keeps each vault's first delete request time in one JSON file that is read and rewritten whole.
 * Noting and clearing both load first and stop on a load error, so neither overwrites a record it
 * could not read, and both write only when the map has changed.
 */
#include "app/delete_cooling.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app/json.h"
#include "platform/durable.h"

namespace cooling {

namespace fs = std::filesystem;

Result<CoolingRecords> load_delete_cooling(const fs::path& data_home) {
    const fs::path file = data_home / kCoolingFile;
    std::error_code ec;
    // Looks at the link itself: a dangling link counts as present and fails at the open below
    // instead of passing for no records.
    if (!fs::exists(fs::symlink_status(file, ec))) return CoolingRecords{};
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("could not read {}", file.string()));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // With exceptions off, malformed text, an empty file included, comes back as a discarded value
    // and is refused below.
    auto j = lib::Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail(fmt::format("{} is not a cooling-off record Orrerium can read", file.string()));
    CoolingRecords out;
    auto vaults = j.find("vaults");
    if (vaults == j.end() || vaults->is_null()) return out;
    if (!vaults->is_object())
        return fail(fmt::format("{} is not a cooling-off record Orrerium can read", file.string()));
    for (auto it = vaults->begin(); it != vaults->end(); ++it) {
        const auto started = it->find("started_at");
        if (!it->is_object() || started == it->end() || !started->is_number_integer())
            return fail(fmt::format("{} is not a cooling-off record Orrerium can read", file.string()));
        out[it.key()] = started->get<int64_t>();
    }
    return out;
}

Status save_delete_cooling(const fs::path& data_home, const CoolingRecords& records) {
    lib::Json vaults = lib::Json::object();
    for (const auto& [key, started] : records) vaults[key] = lib::Json{{"started_at", started}};
    const lib::Json doc{{"vaults", vaults}};
    std::error_code ec;
    fs::create_directories(data_home, ec);
    if (ec) return fail(ec.message());
    return platform::replace_file_durably(data_home / kCoolingFile, doc.dump(2));
}

Result<int64_t> note_delete_request(const fs::path& data_home, const std::string& vault_key, int64_t now) {
    auto records = load_delete_cooling(data_home);
    if (!records) return fail(records.error());
    // An existing time stays: noted at 100 and again at 250, the vault still yields 100 and
    // nothing is written. When a new record cannot be saved, the caller gets the error, not the
    // time.
    auto [it, added] = records->try_emplace(vault_key, now);
    if (added)
        if (auto ok = save_delete_cooling(data_home, *records); !ok) return fail(ok.error());
    return it->second;
}

Status clear_delete_cooling(const fs::path& data_home, const std::string& vault_key) {
    auto records = load_delete_cooling(data_home);
    if (!records) return fail(records.error());
    // Without this return, clearing an unknown vault would create the file where there was none.
    if (records->erase(vault_key) == 0) return {};
    return save_delete_cooling(data_home, *records);
}

}  // namespace cooling
