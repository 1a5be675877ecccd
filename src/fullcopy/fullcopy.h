// The photo's full-quality working copy as the catalog records it (the tier 'full' row of
// `artifacts`). Each call works on the connection it is given; no state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace catalog {
class Connection;
}

namespace fullcopy {

// The path of the photo's recorded working copy when its file is there as a regular file
// (not a folder, not a link). A row whose file is gone is removed (a failure to remove it is
// ignored) and the answer is none; so is a missing row, a NULL path or a failing query.
std::optional<std::filesystem::path> existing_full_copy(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                        int64_t photo_id);

}  // namespace fullcopy
