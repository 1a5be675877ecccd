// What an automatic removal must leave alone, and how the reasons are counted.
//
// `recycle_refusal` is asked by every path that recycles a library photo on its own account
// (mass deletions, keep rules, cleanup plans, the recycling of an import's arrivals, scope
// actions): a linked RAW file in the user's own folder, a photo filed under "unsure" or
// "unknown", the kept best copy of any duplicate group, a photo inside the protected copy
// and a photo the catalog cannot read are never sent to the Trash by a rule. Its sentence is
// shown to the user as it stands. All of these read only; none fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/sqlite.h"
#include "categories/categories.h"
#include "library/file_guard.h"

namespace recycle {

// Nothing is deleted while an import runs: the import may be about to rely on the file.
inline constexpr const char* kImportRunning = "An import is running \u2014 pause it before deleting.";

// None when photo `photo_id` may be recycled by a rule, else why not.
std::optional<std::string> recycle_refusal(catalog::Connection& conn, const std::filesystem::path& library_root,
                                           int64_t photo_id);

// A library photo holding the same content whose file is proven (kept_copy.h) somewhere other
// than `file_path` (the file about to go): its absolute path, or none. The first form looks
// under the library alone.
std::optional<std::filesystem::path> live_copy_of_hash(catalog::Connection& conn,
                                                       const std::filesystem::path& library_root,
                                                       std::string_view hash, const std::filesystem::path& file_path);
std::optional<std::filesystem::path> live_copy_of_hash(catalog::Connection& conn, const file_guard::Roots& roots,
                                                       std::string_view hash, const std::filesystem::path& file_path);

// Why an archived copy stays: no other copy of its bytes can be found on disk.
std::string last_copy_sentence(std::string_view original_name, std::string_view archive_path);

// Reason sentence -> (items left alone for it, the first item's name); at most 24 reasons
// of their own plus one collecting sentence.
using LeftAloneTally = std::map<std::string, std::pair<uint64_t, std::string>>;
inline constexpr std::size_t kMaxTallyReasons = 24;
void tally_left_alone(LeftAloneTally& tally, const std::string& reason, const std::string& item_name);

// The code itself for the ten built-in codes, "non_raw" for every other one.
std::string normalize_kind(std::string_view code);

// What a duplicate sweep may do with members of category `code`: the disposition the user
// stored for it (or its built-in default); "keep" for "unsure" and "unknown", for a code no
// category has and when the category cannot be read.
categories::Disposition sweep_disposition(catalog::Connection& conn, std::string_view code);

}  // namespace recycle
