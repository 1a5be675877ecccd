// What every Steward review command begins with, and the deletion marks' settle step.
#pragma once

#include <cstdint>
#include <filesystem>

#include "catalog/sqlite.h"
#include "command/state.h"
#include "core/result.h"
#include "settings/settings.h"

namespace steward_marks {

inline constexpr const char* kOpenVaultFirst = "Open a vault first.";

struct LibraryCatalog {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};

// The settings copied (the lock released at once) and the library's catalog opened on a
// connection of the caller's own; "Open a vault first." without a library folder.
Result<LibraryCatalog> open_library_catalog(command::State& state);

// Drops the marks whose photo is gone and answers how many marks are left (0 when the count
// cannot be read). Never fails.
int64_t settle_marks(catalog::Connection& conn);

}  // namespace steward_marks
