// What the staging step of Go reports while it copies files and archive entries into the
// staging folder, the name a staged entry gets there, and the test that picks the side files
// worth carrying along with a photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace importstage {

// The staging progress record: phase, substage "staging", plan_id, rows_done, rows_total,
// bytes_done, bytes_total, rows_committed 0, refused 0, failed 0, staged_rows, staged_bytes.
core::Json stage_progress(std::string_view phase, int64_t plan_id, uint64_t rows_total, uint64_t bytes_total,
                         uint64_t staged_rows, uint64_t staged_bytes, uint64_t rows_done);

// <staging folder>/<plan row id>[.<extension>]. The extension comes from an archive entry's
// name: one that is not a plain file-name part (a "/", a NUL, "." or "..", more than 32
// bytes, invalid UTF-8) is left off, so the staged name always lies in the staging folder.
std::filesystem::path staged_entry_name(const std::filesystem::path& staging_folder, int64_t row_id,
                                        std::string_view extension);

struct StagingCandidate {
    std::filesystem::path path;
    std::string lower_name;  // the file name, ASCII letters lower-cased
    uint64_t size = 0;
};

// A side file (.xmp, .json, .thm or .aae, any case) of at most 64 MiB whose name is text.
std::optional<StagingCandidate> staging_candidate(const std::filesystem::path& path, uint64_t size);

}  // namespace importstage
