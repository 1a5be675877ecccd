// The rules a category's folder name must meet: a folder that every file system the library
// may travel to (exFAT and NTFS drives included) creates exactly as typed, that stays inside
// the library, that no other category already uses, and that cannot be mistaken for one of
// the folders Orrerium keeps for itself at the top of the library or inside every category.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace folder_names {

// Another category's folder: its display name and its folder text as stored.
struct OtherFolder {
    std::string display;
    std::string folder;
};

// The folders of every category but `code` (compared exactly) that has a folder and is not
// virtual, in the order of the category list; switched-off categories hold theirs too.
Result<std::vector<OtherFolder>> other_category_folders(catalog::Connection& conn, std::string_view code);

inline constexpr std::string_view kFullPath =
    "A category folder is a name inside your library, not a full path \u2014 that is what keeps a route on the "
    "same drive as your pictures.";
inline constexpr std::string_view kClimbsOut = "A category folder cannot climb out of your library.";

// A drive letter needs a colon and a network or root path starts with a slash, so these three
// catch every full path on either system.
bool is_full_path(std::string_view folder);

// Whether a step of the text, split at every "\\" and "/", is exactly "..".
bool climbs_out(std::string_view folder);

// None when `folder` is acceptable, else the one sentence of the first rule it breaks.
std::optional<std::string> check_category_folder(std::string_view folder, const std::vector<OtherFolder>& others);

// The key two folder texts collide under: every "/" made "\", then full Unicode lower-casing.
std::string collision_key(std::string_view folder);

// Letters and digits only (Unicode alphabetic and numeric characters), lower-cased, as code
// points; the measure of how close a name reads to another.
std::u32string letters_and_digits(std::string_view text);

// Insertions, deletions and substitutions, each costing 1.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

}  // namespace folder_names
