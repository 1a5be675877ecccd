// What every export shares: the check of the folder the user picked, the folder structure
// below it, the half-written file removed when work on it is abandoned, the capped error
// list of a run, and the manifest lines kept in memory and appended to the file in batches.
//
// Nothing here writes inside the library or the protected copy: the destination check (the
// library's one check of a place to write to) refuses both, Orrerium's own data folder,
// system folders and drives that are not connected before any export writes, and every name
// below the destination comes out of the file-name cleaning rule, so a name taken from the
// catalog never climbs out of it. An export writes through the folder it checked: the
// destination is held open and proven by its descriptor, and every folder, file and
// temporary below it is made, renamed and removed through that descriptor, so a folder along
// its path swapped for a link while the export runs cannot lead a write anywhere else.
// Files are created exclusively and put in place by a rename that never replaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/photo_filter.h"
#include "catalog/sqlite.h"
#include "command/args.h"
#include "core/json.h"
#include "core/result.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/recorded_write.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace export_files {

namespace fs = std::filesystem;

inline constexpr const char* kChooseFolder = "Choose a destination folder first.";
inline constexpr const char* kNotFullPath = "The destination must be a full path, not a relative one.";
inline constexpr const char* kInsideLibrary =
    "That folder is inside Orrerium's own library. Pick a destination outside it \u2014 an export must never write "
    "into the library.";
inline constexpr const char* kInsideProtectedCopy =
    "That folder is inside your protected copy. Orrerium never writes into it, not even to export \u2014 that copy "
    "exists to survive everything else, including a destination picked by mistake. Pick a destination outside it.";

// The destination with white space trimmed, or the sentence that refuses it. Never creates,
// opens or changes anything.
Result<fs::path> check_destination(const settings::Settings& s, std::string_view dest);

// A folder an export writes into, shared by the files and workers that write below it.
using Folder = std::shared_ptr<const library::HeldFolder>;

// The destination checked and held (made when missing), or why not: the sentence of the check
// above, or, for a folder that could not be opened or made, the system's reason with
// `unreachable` set.
struct HoldFailure {
    std::string sentence;
    bool unreachable = false;
};
std::expected<Folder, HoldFailure> hold_destination(const settings::Settings& s, std::string_view dest);

enum class ExportStructure { Flat, YearMonth, MirrorSource };
std::string_view structure_name(ExportStructure s);
// "flat", "year_month" or "mirror_source", exactly; else the unknown-variant reason.
Result<ExportStructure> structure_from_name(std::string_view name);
// A string naming one of the three, or an object whose single key names one with a null value.
Result<ExportStructure> structure_from_arg(const core::Json& v);
// The same reading of a job's `structure` parameter.
inline Result<ExportStructure> structure_from_param(const core::Json& v) { return structure_from_arg(v); }

// When a photo was taken, as its row keeps it: year, month and the "YYYY-MM-DD ..." capture time.
struct DatedPhoto {
    int64_t year = 0, month = 0;
    std::string_view taken_at;
};
// The sub-folder of a photo below the destination (possibly empty); every name in it is
// a cleaned file name, so it never holds "..", a root or a separator of its own. "year_month"
// is the dated folder of the library's own layout (2024/07 JUL by default).
fs::path structure_subfolder(ExportStructure s, organize::LibraryLayout layout, const DatedPhoto& photo,
                             std::string_view source_path, std::string_view rel_path);
// The folders of a file's path (both "/" and "\" separate), cleaned, at most 24 levels; a
// drive prefix "D:" becomes a folder "D".
fs::path mirror_subfolder(std::string_view file_path);

// The file the run wrote and has not put in place yet (`name` in `folder`, as `made` describes
// it once written), removed if the run leaves it unfinished. Its name can be foreseen, so it goes
// only as that very file (`file_acts::remove_identified`): another file that took the name stays.
class PartialOutputGuard {
  public:
    PartialOutputGuard() = default;
    ~PartialOutputGuard() { (void)remove(); }
    PartialOutputGuard(const PartialOutputGuard&) = delete;
    PartialOutputGuard& operator=(const PartialOutputGuard&) = delete;
    void arm(Folder folder, std::string name, own_file::Identity made) {
        folder_ = std::move(folder);
        name_ = std::move(name);
        made_ = made;
    }
    // The record of the temporary, kept until it takes its name or goes, so that a kill before
    // either leaves a record the next launch settles.
    void keep_record(recorded_write::Temporary record) { record_.emplace(std::move(record)); }
    void disarm() {
        folder_.reset();
        name_.clear();
        made_.reset();
        record_.reset();
    }
    bool armed() const { return folder_ != nullptr; }
    const Folder& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // The file as sentences name it; empty when disarmed.
    fs::path path() const { return folder_ ? folder_->path_of(name_) : fs::path(); }
    // Deletes the file it still names while it is the file the run made; disarmed after. The
    // sentence when something else stands at its name now and was left there; none otherwise
    // (removed, nothing there, or a removal the system refused: the file stands there still, and
    // so does its record, for the next launch to remove that very file).
    std::optional<std::string> remove();

  private:
    Folder folder_;
    std::string name_;
    std::optional<own_file::Identity> made_;
    std::optional<recorded_write::Temporary> record_;
};

inline constexpr std::size_t kErrorsKept = 100;
inline constexpr const char* kErrorsOmitted = "\u2026further errors omitted; see the count above";
// Counts the error, keeps its text while fewer than 100 are kept, then the note once.
void push_error_capped(std::vector<std::string>& errors, uint64_t& error_count, std::string line);

// Lines (each with its CR LF) waiting to be appended to the manifest file `name` of `folder`
// (`path` as sentences name it). `left` is the manifest as the run's last write left it: lines
// go only into that very file, never into another put at its name meanwhile.
struct ExportManifest {
    fs::path path;
    Folder folder;
    std::string name;
    std::vector<std::string> pending;
    std::optional<own_file::Identity> left;
};
// Appends every pending line, fsyncs, then clears them; on failure they all stay pending.
// No pending lines: nothing is opened. A manifest gone from its name is made again there, new;
// another file at its name is left as it is, and the lines stay pending.
Status flush_manifest(ExportManifest& manifest);

// The CSV line `exported_path,id,original_name,format,bytes,status` with CR LF.
void push_manifest_row(ExportManifest& manifest, const fs::path& exported_path, int64_t id,
                       std::string_view original_name, std::string_view format, uint64_t bytes,
                       std::string_view status);

// Creates `<folder>/<wanted>` exclusively with the header line, fsynced; when that name is
// taken (an earlier export's manifest, or a user's file) the next free numbered name is used.
// The manifest with no line pending, or the system's text.
Result<ExportManifest> create_manifest(const Folder& folder, const std::string& wanted, std::string_view header);

// Free bytes for this user on the destination's file system; none when it cannot be read
// (the folder does not exist yet, for example).
std::optional<uint64_t> free_bytes_at(const fs::path& dest);
// `files`, `bytes`, `free_bytes`, `fits` as the preflight answers them.
core::Json preflight_record(int64_t files, int64_t bytes, std::optional<uint64_t> free_bytes);

// The photos an export goes through, a page at a time in id order. Every row starts with
// id, original_name, rel_path, raw_linked, original_abs_path, year, month, source_path and
// taken_at (each blank when none); `extra_columns` (", p.x, p.y" or nothing) follow.
struct SelectionPages {
    photo_filter::Where where;
    std::string sql;
};
SelectionPages selection_pages(const photo_filter::PhotoFilter& filter, std::string_view extra_columns);
// Hands `take` each row of the page after `after_id`, at most `limit` of them; the
// catalog's message when the page cannot be read.
Status read_selection_page(catalog::Connection& conn, const SelectionPages& pages, int64_t after_id, int64_t limit,
                           const std::function<void(const catalog::Statement&)>& take);

}  // namespace export_files

namespace command {
template <>
struct ArgCodec<export_files::ExportStructure> {
    static Result<export_files::ExportStructure> read(const core::Json& v) {
        return export_files::structure_from_arg(v);
    }
};
}  // namespace command
