// What the preparation at Go learned about a file, written into the catalog right after its
// photo row was committed: the sort choice the user once made for the same bytes, the text
// recognised in it, its pixel size and meme score. Nothing here can fail the import: each
// statement is tried once on the caller's connection and a failure is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "importer/prepare.h"
#include "settings/settings.h"

namespace importer {

void first_analysis(catalog::Connection& conn, const std::filesystem::path& library_root, const settings::Settings& s,
                    int64_t photo_id, const StagedFile& item, RoutingTallies& tallies);

// The newest sort choice recorded for these bytes when it is "photo", "meme", "screenshot" or
// "unsure"; none otherwise; the catalog's error as text.
Result<std::optional<std::string>> remembered_sort_choice(catalog::Connection& conn, std::string_view hash);

}  // namespace importer
