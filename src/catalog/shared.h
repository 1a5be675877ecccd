// Small operations many features share when they touch catalog rows: where a photo's file
// is and whether it is fit to use, the test for the RAW and the JPEG of one shot, and the
// reader of one duplicate-group member row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace catalog {

// Where the photo's file is: the user's own file for a linked RAW row, else the library
// root joined with `rel_path`. None for a missing row, a failed read or an empty path.
std::optional<std::filesystem::path> photo_file_location(Connection& conn,
                                                         const std::filesystem::path& library_root,
                                                         int64_t photo_id);

// Whether the located file can be used: it exists, is a plain file and is not empty.
// The error is a sentence the caller appends to its own text.
Status resolve_library_file(const std::optional<std::filesystem::path>& path);

// The bytes of the library copy of the photo row `p` (its original_copy artifact; 0 for a row
// without one, such as a video kept in the video folder), as one SQL expression: every figure
// of "how much your photos take" sums this one, once per photo, so that an export, the storage
// figures, a folder and an import say the same of the same photos.
inline constexpr const char* kLibraryCopyBytesSql =
    "MAX(COALESCE((SELECT a.bytes FROM artifacts a WHERE a.photo_id=p.id AND a.tier='original_copy' ORDER BY a.id "
    "LIMIT 1), 0), 0)";

// The file name without its last extension, ASCII letters in lower case.
std::string fold_text(std::string_view file_name);

// Milliseconds since 1970-01-01 00:00:00 of a text that is exactly "YYYY-MM-DD HH:MM:SS" (a
// valid calendar date, digits where digits belong, nothing before or after); none otherwise.
std::optional<int64_t> parse_moment(const std::string& text);

// One side of the RAW+JPEG test.
struct CaptureSide {
    std::string name;                  // file name
    std::string taken_at;              // "%Y-%m-%d %H:%M:%S"
    std::optional<int64_t> subsec_ms;  // clamped to 0..999 when given
    bool is_raw = false;
};

// True when one side is RAW and the other is not, their names fold to the same text, and
// their capture moments lie at most 2,000 ms apart.
bool same_capture_moment(const CaptureSide& a, const CaptureSide& b);

// One member of a duplicate group, as the group loader's 18-column query yields it.
struct GroupMemberRow {
    int64_t id = 0;
    std::optional<int64_t> photo_id;
    std::optional<int64_t> duplicate_id;
    int64_t bytes = 0;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::string format;
    std::string taken_at;
    std::string source_path;
    int64_t likeness = 0;
    int64_t is_raw_linked = 0;
    std::string rel_path;
    std::string original_abs_path;
    std::string archive_path;
    std::string hash;
    std::string original_name;
    std::optional<int64_t> subsec_ms;
    int64_t kept = 0;
};

// Reads the current row of `row` by position; a value of the wrong type fails the row.
Result<GroupMemberRow> map_wide_photo_row(const Statement& row);

}  // namespace catalog
