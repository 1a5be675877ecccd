// What the library already holds, read before anything is copied: the look-alike index
// filled with every photo's perceptual hash, the source paths the library has already
// accounted for under a scanned folder, the library's own folders, and the image folder a
// Lightroom catalog names.
//
// Source paths compare exactly, byte for byte: on Linux "IMG_1.JPG" and "img_1.jpg" are two
// files, so one being known says nothing of the other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "imaging/lookalike_index.h"
#include "library/file_guard.h"
#include "settings/settings.h"

namespace queue {

// Fills the index with the (id, phash) of every photo that has one and sets its loaded flag;
// returns at once when the flag is already set. On failure nothing is inserted and the flag
// stays clear: "Orrerium could not read what your photos look like: <error>".
Status load_phash_index(lookalike_index::LockedIndex& index, catalog::Connection& conn);

// Each source path the library has accounted for, with the content hashes of what it took
// from there: a path is only a name, and the card reformatted and shot again holds other
// photographs under the very names it held before. A path recorded without content (a file
// declined for another reason than its bytes) has none.
using KnownSources = std::unordered_map<std::string, std::vector<std::string>>;

// Whether `file`, found at the source path `source`, holds bytes the library accounted for
// from there: read and hashed only when the path is known with a content, so that a new file
// under an old name is decided like any other.
bool holds_known_content(const KnownSources& known, const std::string& source, const std::filesystem::path& file);

// The source paths under any of the roots that the library has accounted for: photos whose
// file (and full-quality copy, if it has one) is still there, files held for review, files
// archived as duplicates and files declined earlier. May hold further paths outside the
// roots; callers only test membership of a full path, and then the content found there.
Result<KnownSources> already_imported_sources(catalog::Connection& conn, const file_guard::Roots& library,
                                              const std::vector<std::string>& roots);
// The same for every source path in the catalog.
Result<KnownSources> all_imported_sources(catalog::Connection& conn, const file_guard::Roots& library);

// Each path as text (invalid UTF-8 replaced) with every trailing "/" removed.
std::pair<std::string, std::string> source_roots(const std::filesystem::path& canonical,
                                                 const std::filesystem::path& given);

// The library still holds the photo's file (the linked original for a linked RAW) and, when
// it has one, its full-quality copy, each proven by its content: a file of the same length
// with other bytes at its place leaves the source, then its only good copy, to be read again.
bool still_held(catalog::Connection& conn, const file_guard::Roots& library, int64_t photo_id, bool has_full);

// The library root, staging folder, duplicates archive and review folder, each present one
// in the comparable form of catalog::norm_path, in that order.
std::vector<std::string> library_own_folders(const settings::Settings& s);

// The source folder joined with the "/"-separated relative path, when that is an existing
// folder.
std::optional<std::filesystem::path> catalog_image_root(std::string_view relative, const std::filesystem::path& source);

}  // namespace queue
