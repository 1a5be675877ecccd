/*
 * Checks and holds an export's destination folder, works out which subfolder a photo goes into,
 * keeps the CSV manifest and reads the selected photos page by page. A manifest starts in
 * create_manifest, which writes its header; push_manifest_row then only gathers lines in memory,
 * and flush_manifest appends and syncs them. The file is closed between those calls, and the
 * identity stored in the manifest ties the next flush to it. The held folder is a shared pointer,
 * so a manifest or guard with a copy of it keeps the folder held.
 */
#include "export/export_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "export/catalog_export.h"
#include "library/destination.h"
#include "library/file_acts.h"
#include "platform/mounts.h"
#include "sorting/organize.h"

namespace export_files {

namespace {

// The text is copied into a string at once because strerror may reuse its buffer on a later call.
std::string sys_text(int code) { return std::strerror(code); }

// Writes all of `bytes` to `fd`, retrying interrupted writes; a write that makes no
// progress is an error.
Status write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_text(errno));
        }
        if (n == 0) return fail("the write made no progress");
        // A write may take only part of the bytes: if 4 of 10 are accepted, the next round offers
        // the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

namespace {

// The export's own sentence for a refused destination.
std::string export_refusal(library::DestinationRefusal refusal) {
    using Why = library::DestinationRefusal::Why;
    // Four refusals get the export's wording; the others keep the sentence the library made. The
    // refusal is taken by value so that sentence can be moved out.
    switch (refusal.why) {
        case Why::Blank: return kChooseFolder;
        case Why::NotFullPath: return kNotFullPath;
        case Why::InsideLibrary: return kInsideLibrary;
        case Why::InsideProtectedCopy: return kInsideProtectedCopy;
        default: return std::move(refusal.sentence);
    }
}

}  // namespace

Result<fs::path> check_destination(const settings::Settings& s, std::string_view dest) {
    auto checked = library::check_destination(s, dest);
    if (checked) return checked->given;
    return fail(export_refusal(std::move(checked.error())));
}

std::expected<Folder, HoldFailure> hold_destination(const settings::Settings& s, std::string_view dest) {
    auto held = library::hold_destination(s, dest);
    if (held) return std::make_shared<const library::HeldFolder>(std::move(held->folder));
    // Read before the next line moves the error away. The flag lets a caller tell a destination
    // that is out of reach from one that is refused for another reason.
    const bool unreachable = held.error().why == library::DestinationRefusal::Why::Unreachable;
    return std::unexpected(HoldFailure{export_refusal(std::move(held.error())), unreachable});
}

std::string_view structure_name(ExportStructure s) {
    switch (s) {
        case ExportStructure::Flat: return "flat";
        case ExportStructure::YearMonth: return "year_month";
        case ExportStructure::MirrorSource: return "mirror_source";
    }
    return "year_month";
}

// The inverse of structure_name: the spellings in both, and the list in the error text, have to
// change together.
Result<ExportStructure> structure_from_name(std::string_view name) {
    if (name == "flat") return ExportStructure::Flat;
    if (name == "year_month") return ExportStructure::YearMonth;
    if (name == "mirror_source") return ExportStructure::MirrorSource;
    return fail(fmt::format("unknown variant `{}`, expected one of `flat`, `year_month`, `mirror_source`", name));
}

// Takes the name as a plain string or as the single key of an object whose value is null, so
// "flat" and {"flat": null} both give Flat.
Result<ExportStructure> structure_from_arg(const core::Json& v) {
    if (v.is_string()) return structure_from_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
        if (v.size() != 1) return fail("invalid value: a map with more than one key, expected enum ExportStructure");
        const auto it = v.begin();
        if (!it.value().is_null())
            return fail(fmt::format("invalid type: {}, expected unit variant", core::describe_json_value(it.value())));
        return structure_from_name(it.key());
    }
    return fail(fmt::format("invalid type: {}, expected enum ExportStructure", core::describe_json_value(v)));
}

// Turns the folders of a recorded path into a relative path, so joining it to the destination
// stays below it. For example, C:\Pics\Trip\a.jpg gives C/Pics/Trip, provided the name cleaning
// leaves those pieces alone. A path without a folder gives an empty result.
fs::path mirror_subfolder(std::string_view file_path) {
    // Both separators split: a source path recorded on another system may use either.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The index runs one past the end so that the last piece is closed as well. A path ending in a
    // separator yields an empty last piece, and that is what gets dropped as the file name.
    for (std::size_t i = 0; i <= file_path.size(); ++i) {
        if (i == file_path.size() || file_path[i] == '/' || file_path[i] == '\\') {
            parts.push_back(file_path.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() < 2) return {};
    parts.pop_back();  // the file's own name
    fs::path out;
    int levels = 0;
    // Folders beyond the 24th kept level are left out, so files from deeper folders land together
    // in the 24th. Skipped pieces don't count towards the limit.
    for (std::size_t i = 0; i < parts.size() && levels < 24; ++i) {
        std::string_view piece = parts[i];
        // Dot pieces are dropped, not resolved: a/../b/x.jpg gives a/b. The empty piece before a
        // leading slash goes the same way.
        if (piece.empty() || piece == "." || piece == "..") continue;
        std::string text(piece);
        // A drive prefix keeps its letter as a folder name.
        if (i == 0) while (!text.empty() && text.back() == ':') text.pop_back();
        std::string cleaned = organize::clean_file_name(text);
        // Checked again because cleaning can change a piece, and an empty or dot name must not
        // enter the path.
        if (cleaned.empty() || cleaned == "." || cleaned == "..") continue;
        out /= cleaned;
        ++levels;
    }
    return out;
}

fs::path structure_subfolder(ExportStructure s, organize::LibraryLayout layout, const DatedPhoto& photo,
                             std::string_view source_path, std::string_view rel_path) {
    switch (s) {
        case ExportStructure::Flat: return {};
        case ExportStructure::YearMonth: {
            // The dated folders the library itself files into, so that an export lays the
            // photos out as the vault does. A negative year would start the name with "-".
            const auto year = static_cast<int32_t>(std::clamp<int64_t>(photo.year, 0, 9999));
            // A month of 0 becomes 1 and 13 becomes 12. Clamping happens on the 64-bit value,
            // before the cast, so a huge number can't wrap into a plausible one.
            const auto month = static_cast<int32_t>(std::clamp<int64_t>(photo.month, 1, 12));
            return organize::dated_folder(layout, year, month, organize::day_of_month(photo.taken_at));
        }
        case ExportStructure::MirrorSource: {
            // The recorded source path comes first. When it is blank or names no folder, the
            // folder part of rel_path is used instead.
            if (!core::trimmed(source_path).empty()) {
                fs::path m = mirror_subfolder(source_path);
                if (!m.empty()) return m;
            }
            // The added "/x" stands in for the file name that mirror_subfolder drops:
            // 2021/05/a.jpg is passed on as 2021/05/x and keeps both folders. A file with no
            // folder before it goes to the top of the export.
            const auto slash = rel_path.find_last_of("/\\");
            if (slash != std::string_view::npos && slash > 0)
                return mirror_subfolder(std::string(rel_path.substr(0, slash)) + "/x");
            return {};
        }
    }
    return {};
}

// Removes the unfinished copy if the guard still has one, and returns a sentence only when another
// file was found at its name. The members are moved into locals first, so the guard is already
// disarmed while the removal runs and a second call does nothing.
std::optional<std::string> PartialOutputGuard::remove() {
    if (!folder_) return std::nullopt;
    const Folder folder = std::move(folder_);
    const std::string name = std::move(name_);
    const own_file::Identity made = *made_;
    // Its record ends at the end of this scope, once the file has gone; a removal the system
    // refused leaves the file, and the record for the next launch.
    const std::optional<recorded_write::Temporary> record = std::move(record_);
    disarm();
    const int code = file_acts::remove_identified(folder->fd(), folder->path(), name, made);
    // Other failure codes also return nothing here, so an empty result doesn't prove that the file
    // is gone.
    if (code != ESTALE && code != EBUSY) return std::nullopt;
    return fmt::format("another file stood at {}, the name Orrerium wrote its copy under first, so Orrerium left "
                       "it as it is",
                       core::path_text(folder->path_of(name)));
}

// The count grows on every call, while the list stops at kErrorsKept lines plus one closing line
// that says more were omitted.
void push_error_capped(std::vector<std::string>& errors, uint64_t& error_count, std::string line) {
    ++error_count;
    if (errors.size() < kErrorsKept) errors.push_back(std::move(line));
    else if (errors.size() == kErrorsKept) errors.push_back(kErrorsOmitted);
}

Status flush_manifest(ExportManifest& manifest) {
    if (manifest.pending.empty()) return {};
    // A manifest without a held folder can't be written; it reports the system's text for a bad
    // descriptor.
    if (!manifest.folder) return fail(sys_text(EBADF));
    // The lines are added by the manifest's name, long after it was made: only the file this run
    // left there takes them. Another file put at the name since (a second name of a library
    // photo, a file of the user's) is never written into.
    int fd = -1;
    if (manifest.left) {
        fd = own_file::open_own_to_append(*manifest.folder, manifest.name, *manifest.left);
        if (fd < 0 && errno == ESTALE)
            return fail(fmt::format("another file now stands at {}, where this export keeps its list of files, so "
                                    "Orrerium left it as it is and wrote nothing into it",
                                    core::path_text(manifest.path)));
        // ENOENT alone passes: the file is gone, so the code below makes one under the same name.
        if (fd < 0 && errno != ENOENT) return fail(sys_text(errno));
    }
    if (fd < 0) {
        // Creation fails on a name already taken, so a file that appears there in the meantime
        // isn't written into.
        fd = manifest.folder->create(manifest.name, O_WRONLY | O_APPEND);
        if (fd < 0) return fail(sys_text(errno));
    }
    Status written;
    for (const auto& line : manifest.pending)
        if (written = write_all_fd(fd, line); !written) break;
    if (written && ::fsync(fd) != 0) written = fail(sys_text(errno));
    // What this run's writes left, even a part of them: the next flush adds to that file.
    manifest.left = own_file::identity_of_fd(fd);
    ::close(fd);
    if (!written) return written;
    // Reached only after the sync succeeded; a failed flush keeps its lines pending for the next
    // call.
    manifest.pending.clear();
    return {};
}

// Only queues the row; it reaches the disk with the next flush_manifest. Format and status go in
// without CSV quoting, so they must not contain commas, quotes or line breaks.
void push_manifest_row(ExportManifest& manifest, const fs::path& exported_path, int64_t id,
                       std::string_view original_name, std::string_view format, uint64_t bytes,
                       std::string_view status) {
    manifest.pending.push_back(fmt::format("{},{},{},{},{},{}\r\n",
                                           catalog_export::csv_field(core::path_text(exported_path)), id,
                                           catalog_export::csv_field(original_name), format, bytes, status));
}

Result<ExportManifest> create_manifest(const Folder& folder, const std::string& wanted, std::string_view header) {
    // Only a lost race for the name leads to another try; other errors end the call at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = folder->free_name(organize::safe_file_name(folder->path(), wanted));
        const int fd = folder->create(name, O_WRONLY);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // taken between the look and the creation
            return fail(sys_text(errno));
        }
        auto w = write_all_fd(fd, header);
        if (w && ::fsync(fd) != 0) w = fail(sys_text(errno));
        // Its name can be foreseen: an unwritten manifest goes only as the file made here.
        if (!w) (void)file_acts::remove_held_file(*folder, name, fd);
        // Taken while the descriptor is still open, so it describes the file made here and not
        // whatever stands at the name later.
        const auto left = w ? own_file::identity_of_fd(fd) : std::nullopt;
        ::close(fd);
        if (!w) return fail(w.error());
        (void)folder->sync();
        return ExportManifest{folder->path_of(name), folder, name, {}, left};
    }
    return fail("no free name for the manifest");
}

// Returns nothing when the folder is missing, isn't a directory or its space can't be read;
// preflight_record then reports null and lets the export count as fitting.
std::optional<uint64_t> free_bytes_at(const fs::path& dest) {
    std::error_code ec;
    if (!fs::is_directory(dest, ec)) return std::nullopt;
    auto space = platform::space_of(dest);
    if (!space) return std::nullopt;
    return space->free_bytes;
}

core::Json preflight_record(int64_t files, int64_t bytes, std::optional<uint64_t> free_bytes) {
    core::Json j = core::Json::object();
    j["files"] = files;
    j["bytes"] = bytes;
    bool fits = true;
    if (free_bytes) {
        j["free_bytes"] = *free_bytes;
        // Asks for 64 MiB (67,108,864 bytes) beyond the photos themselves, so even an empty
        // selection needs that much. The addition saturates, so a huge total can't overflow into a
        // small one.
        const int64_t needed = core::saturating_add(std::max<int64_t>(bytes, 0), int64_t{64} << 20);
        const int64_t have = *free_bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                 ? std::numeric_limits<int64_t>::max()
                                 : static_cast<int64_t>(*free_bytes);
        fits = have >= needed;
    } else {
        j["free_bytes"] = nullptr;
    }
    j["fits"] = fits;
    return j;
}

// The id condition and the ordering make paging resume after the last id taken, without an offset.
// The extra columns are pasted in directly after the ninth, so a non-empty list must begin with
// its own comma; its first column has index 9 when counted from 0.
SelectionPages selection_pages(const photo_filter::PhotoFilter& filter, std::string_view extra_columns) {
    SelectionPages pages{photo_filter::build_filter_where(filter), {}};
    pages.sql = fmt::format(
        "SELECT p.id, p.original_name, p.rel_path, p.raw_linked, p.original_abs_path, p.year, p.month, "
        "COALESCE(p.source_path, ''), COALESCE(p.taken_at, ''){} FROM photos p WHERE {} AND p.id > ? ORDER BY p.id "
        "LIMIT ?",
        extra_columns, pages.where.text);
    return pages;
}

// Hands over at most `limit` rows in id order. A page without rows is a success that never calls
// `take`; after a failed step, earlier rows have already been handed over. The statement ends with
// this call, so `take` must not keep a reference to it.
Status read_selection_page(catalog::Connection& conn, const SelectionPages& pages, int64_t after_id, int64_t limit,
                           const std::function<void(const catalog::Statement&)>& take) {
    auto st = conn.prepare(pages.sql);
    if (!st) return fail(st.error());
    photo_filter::bind_params(*st, pages.where.params);
    // Positions count from 1 and the filter's values come first: with 3 of them, after_id is
    // number 4 and the limit number 5.
    st->bind(static_cast<int>(pages.where.params.size()) + 1, after_id);
    st->bind(static_cast<int>(pages.where.params.size()) + 2, limit);
    for (;;) {
        auto r = st->step();
        if (!r) return fail(r.error());
        if (!*r) return {};
        take(*st);
    }
}

}  // namespace export_files
