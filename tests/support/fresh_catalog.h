// The catalog of a new library, the same file catalog::create_catalog makes, copied from one
// made once per test process. Making a catalog runs every schema step in turn, which costs
// far more than what most tests then do with it (tenths of a second each, several times that
// under the sanitizers); the schema steps themselves are tested on their own.
#pragma once

#include <filesystem>

#include "catalog/catalog.h"
#include "core/result.h"

namespace testing_support {

// Puts a newly made catalog at `root` when there is none yet, then opens it with
// catalog::create_catalog, which finds it at the current version. A catalog already there is
// opened with catalog::open_catalog, as the program's commands open it.
Result<catalog::Connection> fresh_catalog(const std::filesystem::path& root);

}  // namespace testing_support
