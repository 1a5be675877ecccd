/*
 * Works out what staging needs for a single entry: the progress record, the path it is copied to,
 * and whether a file counts as a side file. Each function depends on its arguments alone, so
 * nothing here looks at the disk or keeps state between calls.
 */
#include "importer/importstage.h"

#include <algorithm>
#include <array>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/folders.h"

namespace importstage {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSideFileLimit = 64ull * 1024 * 1024;
constexpr std::size_t kExtensionLimit = 32;

bool plain_extension(std::string_view ext) {
    if (ext.empty() || ext.size() > kExtensionLimit || ext == "." || ext == "..") return false;
    if (!core::utf8_valid(ext)) return false;
    return ext.find('/') == std::string_view::npos && ext.find('\0') == std::string_view::npos;
}

}  // namespace

core::Json stage_progress(std::string_view phase, int64_t plan_id, uint64_t rows_total, uint64_t bytes_total,
                         uint64_t staged_rows, uint64_t staged_bytes, uint64_t rows_done) {
    core::Json j = core::Json::object();
    j["phase"] = std::string(phase);
    j["substage"] = "staging";
    j["plan_id"] = plan_id;
    j["rows_done"] = rows_done;
    j["rows_total"] = rows_total;
    // The caller's byte count fills both bytes_done and staged_bytes, while rows_done is counted
    // apart from staged_rows and may differ from it.
    j["bytes_done"] = staged_bytes;
    j["bytes_total"] = bytes_total;
    j["rows_committed"] = 0;
    j["refused"] = 0;
    j["failed"] = 0;
    j["staged_rows"] = staged_rows;
    j["staged_bytes"] = staged_bytes;
    return j;
}

// Row 42 with "cr2" gives "42.cr2", with "a/b" just "42". The id ends at the first dot, so
// different rows never share a name.
fs::path staged_entry_name(const fs::path& staging_folder, int64_t row_id, std::string_view extension) {
    std::string name = std::to_string(row_id);
    if (plain_extension(extension)) {
        name += '.';
        name += extension;
    }
    return staging_folder / name;
}

std::optional<StagingCandidate> staging_candidate(const fs::path& path, uint64_t size) {
    if (size > kSideFileLimit) return std::nullopt;
    const std::string name = path.filename().native();
    if (name.empty() || !core::utf8_valid(name)) return std::nullopt;
    const auto extension = core::file_extension(name);
    if (!extension) return std::nullopt;
    // IMG_1.XMP matches "xmp" this way; the result keeps the path as spelled and gives lower_name
    // "img_1.xmp".
    const std::string lower = core::ascii_lower(*extension);
    static constexpr std::array<std::string_view, 4> kKept = {"xmp", "json", "thm", "aae"};
    if (std::find(kKept.begin(), kKept.end(), lower) == kKept.end()) return std::nullopt;
    return StagingCandidate{path, core::ascii_lower(name), size};
}

}  // namespace importstage
