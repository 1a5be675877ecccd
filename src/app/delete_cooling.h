// The cooling-off record of vault deletions, `vaultdelete-cooling.json` in the data home:
// for each vault (by the comparable form of its path) the Unix time of the first delete
// request. A repeated request never moves that time forward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "app/result.h"

namespace cooling {

inline constexpr const char* kCoolingFile = "vaultdelete-cooling.json";

// vault key -> started_at (Unix seconds).
using CoolingRecords = std::map<std::string, int64_t>;

// A missing file is no records. A file that cannot be read as the record is an error, so
// that it is never replaced by an empty one.
Result<CoolingRecords> load_delete_cooling(const std::filesystem::path& data_home);
Status save_delete_cooling(const std::filesystem::path& data_home, const CoolingRecords& records);

// Adds the vault's record with `now` unless it has one; the record's time either way.
Result<int64_t> note_delete_request(const std::filesystem::path& data_home, const std::string& vault_key, int64_t now);

// Drops the vault's record; nothing to do when there is none.
Status clear_delete_cooling(const std::filesystem::path& data_home, const std::string& vault_key);

}  // namespace cooling
