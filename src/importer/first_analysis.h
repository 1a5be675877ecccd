// The first look at a photo right after its photo row was committed: every analyser added to
// `first_look` runs on what the preparation at Go learned about the file (the remembered sort
// choice, the recognised text, the pixel size and meme score, and whatever other modules add),
// then a photo that scored as a routable meme is filed into its category folder when the user
// lets imports do so, and counted by kind. Nothing here can fail the import.
#pragma once

#include <cstdint>
#include <filesystem>

#include "catalog/sqlite.h"
#include "importer/prepare.h"
#include "settings/settings.h"
#include "sorting/sort_at_import.h"

namespace importer {

void first_analysis(catalog::Connection& conn, const std::filesystem::path& library_root, const settings::Settings& s,
                    int64_t photo_id, const StagedFile& item, RoutingTallies& tallies);

// The sort choice remembered for a file's bytes, which the plan's categories read too.
using sort_at_import::remembered_sort_choice;

}  // namespace importer
