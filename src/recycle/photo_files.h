// Which files leave with a library photo or a duplicate-group member. Only catalog reads:
// nothing here touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "core/result.h"
#include "recycle/resolved_item.h"

namespace recycle {

// The photo has no catalog row any more: callers pass it over without a word.
struct PhotoGone {};

// The library-photo item of `photo_id`: its library copy always, its thumbnails and derived
// copies when no other row uses its content (else their rows, for the tidying), and the side
// files that came in with it; the linked mark for a linked RAW. An error (a failed read, a
// NULL hash) is the caller's stop sentence.
Result<std::variant<ResolvedItem, PhotoGone>> list_photo_files(catalog::Connection& conn,
                                                               const std::filesystem::path& library_root,
                                                               int64_t photo_id);

// A group member's own file: the linked original or the archived file as recorded, else the
// library copy; none when the recorded text is empty.
std::optional<std::filesystem::path> group_member_file(const std::filesystem::path& library_root,
                                                       const catalog::GroupMemberRow& member);

// The library root joined with the trimmed relative path; none when only white space is left.
std::optional<std::filesystem::path> library_file_path(const std::filesystem::path& library_root,
                                                       std::string_view relative);

}  // namespace recycle
