// Holding a file for review: a file the plan decided to hold, or that is to replace a library
// photo, is moved into the library's review folder (named by its content hash, never over
// another file) and recorded in `review_queue`, where a person later keeps or refuses it. A
// RAW file read where it lies is never moved here; it is recorded as held in place.
//
// Synchronous, on the Go run's executing thread with the run's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "metadata/file_meta.h"
#include "importer/go_run.h"
#include "importer/prepare.h"

namespace importer {

// One `review_queue` row as the holds write it. A hold that matched no library photo stores
// no match (NULL).
struct ReviewRow {
    std::string held_rel_path;  // empty for a RAW file held where it lies
    bool raw_linked = false;
    std::string hash;
    int64_t phash = 0;  // 0: no perceptual hash
    uint64_t size = 0;
    std::string original_name;
    std::string source_path;
    std::optional<int64_t> folder_id;
    std::optional<int64_t> match_photo_id;
    int64_t likeness = 0;
    std::optional<uint32_t> width, height;
    const metadata::FileMeta* meta = nullptr;
};
// Inserts the row; the new review id.
Result<int64_t> insert_review_row(catalog::Connection& conn, const ReviewRow& row);

// The likeness of the file's fingerprint (its hash and, when known, its eight orientation
// hashes) to the matched photo's, whichever orientation wins (0 when either has none or the
// photo cannot be read).
int64_t likeness_to_photo(catalog::Connection& conn, std::optional<uint64_t> phash, std::optional<int64_t> photo_id,
                          const std::optional<umbra::OrientationHashes>& orientations = std::nullopt);

// The file's name in the review folder: "<hash>.<extension>", the extension lower-cased,
// "bin" for a name without one or with one that is not plain text.
std::string review_file_name(std::string_view hash, std::string_view original_name);

// Moves the staged copy into the review folder and records it. The review id, or the message:
// "hold failed: <error>" (the staged copy removed) or "review record failed: <error>" (the
// held file left in the review folder).
Result<int64_t> hold_for_review(catalog::Connection& conn, const GoRun& run, const StagedFile& file,
                                std::optional<int64_t> matched_photo);

}  // namespace importer
