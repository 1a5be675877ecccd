// The catalog of a new library, the same file catalog::create_catalog makes, copied from one
// made once per build of the test program (kept beside it in test-catalogs/ under the build's
// id; another build's are removed). Making a catalog runs every schema step in turn, which
// costs far more than what most tests then do with it (tenths of a second each, several times
// that under the sanitizers); the schema steps themselves are tested on their own. Each copy
// gets a vault id of its own, as every catalog create_catalog makes does.
#pragma once

#include <filesystem>

#include "catalog/catalog.h"
#include "core/result.h"

namespace testing_support {

// Puts a newly made catalog at `root` when there is none yet, then opens it with
// catalog::create_catalog, which finds it at the current version. A catalog already there is
// opened with catalog::open_catalog, as the program's commands open it.
Result<catalog::Connection> fresh_catalog(const std::filesystem::path& root);

// The catalog catalog::open_catalog_until(root, version) makes in an empty library, copied
// from one made once per build for that version, then opened with
// catalog::open_catalog_until, which finds it at that version. Each version is made from the
// nearest one below it made before, as an upgrade makes it. A catalog already at `root` is
// opened with catalog::open_catalog_until as it stands (the steps past it run on it).
Result<catalog::Connection> catalog_at(const std::filesystem::path& root, int64_t version);

}  // namespace testing_support
