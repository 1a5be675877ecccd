// Moving one library photo's file into another folder while the catalog keeps pointing at it:
// the folder made when missing, a free name chosen (the photo's own name, else a numbered
// variant), the move journalled for undo, made by rename or by a verified copy, and the
// photo's path and its library-copy artifact updated in one transaction. A move that cannot
// be made, or that the catalog refuses, leaves the file where it was.
//
// Synchronous, on the caller's thread and connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"

namespace restructure {

// The columns of a photo the layout works with.
struct LayoutPhoto {
    int64_t id = 0;
    std::string hash, original_name, rel_path, taken_at;
    int64_t size = 0, year = 0, month = 0;
    std::string routed_kind;
    bool is_video = false;
};
// The photo's layout row, or none when it is not in the catalog or cannot be read.
std::optional<LayoutPhoto> read_layout_photo(catalog::Connection& conn, int64_t photo_id);

struct RelocateTally {
    uint64_t moved = 0;
    uint64_t errors = 0;
    std::vector<std::string> sentences;  // at most 50
    void error(std::string sentence);
};

// The first free name for `wanted` in `folder`: itself, else "<stem>_<n><ext>".
std::filesystem::path free_name_in(const std::filesystem::path& folder, const std::string& wanted);

void relocate_photo_file(catalog::Connection& conn, const std::filesystem::path& library_root,
                         std::optional<int64_t> undo_entry, std::optional<int64_t> job_id, const LayoutPhoto& photo,
                         const std::filesystem::path& source, const std::filesystem::path& destination_folder,
                         RelocateTally& tally);

}  // namespace restructure
