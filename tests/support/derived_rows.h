// A photo's derived copy (a thumbnail, a screen copy, a Quick-View Copy, an enhanced copy) as
// the program's writers record it: its place, its length and the content hash of the bytes they
// wrote there. A length alone proves nothing of a copy, so a fixture that stands for a copy the
// program made records its row through these helpers, never by a length alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"

namespace testing_support {

// Records (or replaces) photo `photo_id`'s copy of `tier` at `rel_path` (as an artifacts row
// stores it: below `root`, or whole) with the length and content hash of the file there now.
// With `bytes` given the row records that length, and the content only when the file there
// holds that many bytes (a copy changed since is told by its length). Without an ordinary file
// there, the row records `bytes` (1 when not given) and no content: the row of a copy that is
// gone. Fails the test when the row cannot be written.
void record_derived_copy(catalog::Connection& conn, const std::filesystem::path& root, int64_t photo_id,
                         std::string_view tier, const std::string& rel_path,
                         std::optional<int64_t> bytes = std::nullopt);

// Every derived copy's row that records a length but no content, whose file stands there as an
// ordinary file of that very length, is made to record the content hash of the bytes there:
// for a fixture that writes its copies and their rows by hand. A row whose file is missing or of
// another length stays as it is. Answers how many rows it completed.
int record_derived_hashes(catalog::Connection& conn, const std::filesystem::path& root);

}  // namespace testing_support
