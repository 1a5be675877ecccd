// Bringing a photo's derived copies in line after its file was replaced by other bytes (a
// black-out, its undo, a DNG pointed at the RAW file it held): every screen, daily, hq and
// rendered full copy is thrown away to be made again on demand, and a camera JPEG kept as the
// full-quality copy, which cannot be made again, follows the new content hash under its new
// name. Works only through the caller's connection, inside the caller's transaction; never
// fails (a step that goes wrong is skipped for that row), never deletes a file outside the
// derived folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "settings/settings.h"

namespace catalog {
class Connection;
}

namespace fullcopy {

void refresh_derivatives(catalog::Connection& conn, const std::filesystem::path& library_root,
                         const settings::Settings& s, int64_t photo_id, std::string_view new_hash);

}  // namespace fullcopy
