// Where the library's photos lie compared with where the layout puts them, read without
// changing anything: the photos in keyset pages, the two classifications of one photo
// (against its home folder, and against the dated folders of two layouts), the conform
// analysis, the analysis of a layout change, and the guard on changing the layout setting.
//
// Paths compare exactly, name by name: on Linux "07 jul" and "07 JUL" are two folders.
// Only the catalog is read, and per photo the file system is asked whether its file is
// there; a missing file costs one listing of the folder it would be found in. With a job's
// control the walks report their progress and stop on its flags with the marker texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/preparing.h"
#include "restructure/restructure.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace restructure {

inline constexpr int64_t kPhotoPage = 256;

// The next page of photos after `after` (ascending id, linked RAW rows left out: they are
// never moved by a restructure); empty at the end.
Result<std::vector<PhotoRow>> photo_page(catalog::Connection& conn, int64_t after);
// Every photo of those pages in turn; a catalog error, or the first one `visit` answers,
// ends the walk and is its answer. With a job's control each photo first reports the walk's
// progress ("preflight") and a stop flag ends the walk with its marker text.
Status for_each_photo(catalog::Connection& conn, const std::function<Status(PhotoRow&)>& visit,
                      const jobs::PrepareContext* control = nullptr);

// What will not be done, and why: one line per reason with its count and the paths of the
// first 8 photos.
struct CannotRow {
    std::string reason;
    int64_t count = 0;
    std::vector<std::string> samples;
};
inline constexpr std::size_t kMaxSamples = 8;
core::Json cannot_json(const std::vector<CannotRow>& rows);

// ---- path tests

// True when `path` is `folder` or lies below it, name by name.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);
// True when the path is inside one of the folders in comparable form (the protected copy's
// roots as the settings publish them).
bool norm_path_key(const std::vector<std::string>& keys, const std::filesystem::path& path);
// True when the path's folder is exactly `folder`; false for a path without one.
bool already_in_folder(const std::filesystem::path& path, const std::filesystem::path& folder);
// The first plain file in `folder` (no folder, no link) of the photo's size whose content
// hash is the photo's; none when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> find_moved_file(const std::filesystem::path& folder, const PhotoRow& photo);

// ---- against the photo's home folder (category root / Originals / dated folder)

struct PhotoPlace {
    enum class Kind { InPlace, ToMove, FoundInHome, Missing, Cannot, NoHome };
    Kind kind = Kind::NoHome;
    std::filesystem::path current, home, found;
    std::string reason;  // Cannot
};

inline constexpr const char kConformMissing[] =
    "The file is not on disk where the catalog records it. Orrerium will not guess where it went \u2014 Verify library "
    "reports these too, and nothing here touches them.";
inline constexpr const char kConformVideo[] = "A video. The video folder has its own rules \u2014 see the Videos page.";
inline constexpr const char kConformOutside[] =
    "Not inside the library folder. This only ever moves files WITHIN your library.";
inline constexpr const char kConformWorkingFolder[] =
    "Inside Orrerium's own working folder, which holds no filed photographs.";
inline constexpr const char kConformProtected[] = "Inside the protected copy. Orrerium never moves anything there.";
inline constexpr const char kConformHomeOutside[] =
    "The folder rules name a home for these outside the library folder. This only ever moves files WITHIN your "
    "library, so they stay exactly where they are.";
inline constexpr const char kConformNoHome[] =
    "The folder rules name no home for these \u2014 usually a category with no folder configured. They stay exactly "
    "where they are.";

// The verdict on one photo; a catalog error while reading its category is the error.
Result<PhotoPlace> classify_photo_place(catalog::Connection& conn, const settings::Settings& s,
                                        const std::filesystem::path& library_root,
                                        const std::vector<std::string>& protected_keys, const PhotoRow& photo);

struct ConformChange {
    std::string name, from, to;
};
struct ConformReport {
    std::string library_path, layout_label;
    int64_t photos_scanned = 0, conformant = 0, to_move = 0, to_move_bytes = 0, wrong_folder = 0, wrong_date = 0;
    std::vector<ConformChange> changes;  // the first 12
    int64_t cannot_move = 0;
    std::vector<CannotRow> cannot;
    int64_t bytes_required = 0, free_bytes = 0;
    bool fits = true;
};
core::Json to_json(const ConformReport& r);
inline constexpr std::size_t kMaxChanges = 12;

Result<ConformReport> analyze_conform(catalog::Connection& conn, const std::filesystem::path& library_root,
                                      const settings::Settings& s, const jobs::PrepareContext* control);

// ---- against the dated folders of two layouts

// The folder that holds the year folders, when `folder` ends with the dated folder of that
// date in that layout; none otherwise.
std::optional<std::filesystem::path> place_root(const std::filesystem::path& folder, organize::LibraryLayout layout,
                                                int32_t year, int32_t month, int32_t day);

struct LayoutPlace {
    enum class Kind { AlreadyFiled, ToMove, FoundInTarget, Missing, NotDated };
    Kind kind = Kind::NotDated;
    std::filesystem::path current, root, destination, found;
};
LayoutPlace classify_for_layout(const PhotoRow& photo, const std::filesystem::path& library_root,
                                organize::LibraryLayout current, organize::LibraryLayout target);

inline constexpr const char kLayoutMissing[] =
    "The file is not on disk at the location the catalog records. Orrerium will not guess where it went \u2014 Verify "
    "library reports these too, and nothing here touches them.";
inline constexpr const char kLayoutNotDated[] =
    "Not filed in a dated folder, so there is nothing to restructure. These stay exactly where they are.";

struct LayoutChangePlan {
    std::string library_path, current_layout, current_layout_label, target_layout, target_layout_label;
    int64_t photos_scanned = 0, already_filed = 0, to_move = 0, to_move_bytes = 0;
    std::vector<std::string> place_roots;
    int64_t cannot_move = 0;
    std::vector<CannotRow> cannot;
    int64_t bytes_required = 0, free_bytes = 0;
    bool fits = true;
};
core::Json to_json(const LayoutChangePlan& p);

Result<LayoutChangePlan> plan_layout_change(catalog::Connection& conn, const std::filesystem::path& library_root,
                                            const settings::Settings& s, organize::LibraryLayout target,
                                            const jobs::PrepareContext* control);

// The room a run asks for: the largest file it moves plus 2 %, 0 when nothing moves.
int64_t room_for(int64_t largest);

// The sentence a change of the layout setting from `from` to `to` meets while photos are
// still filed the old way; none when it may go ahead. A catalog error is the error.
Result<std::optional<std::string>> layout_setting_refusal(catalog::Connection& conn,
                                                          const std::filesystem::path& library_root,
                                                          organize::LibraryLayout from, organize::LibraryLayout to);

}  // namespace restructure
