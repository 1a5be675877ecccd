// Keeping a full-quality JPEG copy's embedded XMP packet in step with the catalog. Called
// right after a JPEG copy is recorded, and by every feature that changes a photo's
// descriptive values afterwards (reprocessing, metadata write-back, RAW+JPEG adoption).
#pragma once

#include <cstdint>
#include <filesystem>

#include "catalog/sqlite.h"

namespace fullcopy_xmp {

// True when the copy at `copy_path` now carries the photo's current values (it already did,
// it was rewritten, or a packet of ours was taken out because every value was cleared);
// false otherwise, with the copy file and its `artifacts` row exactly as they were. Before
// anything is written the file at `copy_path` is proven to be the copy the photo's `full` row
// names, of the length it records (a refusal is said on the error stream). The copy is only
// ever replaced whole by one rename, after the new file was proven readable, and the row's
// length and fingerprint change in the same step.
bool embed_xmp(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& copy_path);

// The pattern of the rewrite's temporary files beside the copy: `<stem>.qz_xmp_tmp.<extension>`,
// each made with an unpredictable token before the extension.
std::filesystem::path embed_temp_path(const std::filesystem::path& copy_path);

}  // namespace fullcopy_xmp
