/*
 * Works out the space figures for a folder or an archive before it is imported. A folder is walked
 * on disk file by file, while an archive's totals come from its queue row and its entries are
 * walked for the RAW files alone. Both paths end in with_space_figures, which estimates the
 * copies, asks for the free space and sets the warning. Sums made here stop at the int64 maximum
 * instead of wrapping.
 */
#include "queue/preflight.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/text.h"
#include "queue/archive_list.h"
#include "library/folders.h"
#include "lightroom/catalog_notices.h"
#include "queue/queue.h"

namespace queue {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The room left is compared before adding, since signed overflow is undefined. a must not be
// negative, or kMax - a would itself overflow.
int64_t add_sat(int64_t a, int64_t b) { return b > kMax - a ? kMax : a + b; }

bool is_raw_name(std::string_view name) {
    return core::is_raw_extension(core::lower_extension_text(name));
}

ImportPreflight with_space_figures(ImportPreflight p, int64_t raw_bytes, const fs::path& library_root) {
    // low_space reads both figures set here, so it has to come last. When the free space is
    // unknown, library_free_bytes stays empty and no warning is raised.
    p.full_copy_bytes = quick_view_estimate(p.raw_files, raw_bytes);
    if (auto free = library::free_space_at(library_root)) p.library_free_bytes = static_cast<int64_t>(std::min<uint64_t>(*free, kMax));
    p.low_space_warning = low_space(p.candidate_bytes, p.full_copy_bytes, p.library_free_bytes);
    return p;
}

}  // namespace

void to_json(core::Json& j, const ImportPreflight& p) {
    j = core::Json::object();
    j["candidate_files"] = p.candidate_files;
    j["candidate_bytes"] = p.candidate_bytes;
    j["library_free_bytes"] = core::or_null(p.library_free_bytes);
    j["low_space_warning"] = p.low_space_warning;
    j["raw_files"] = p.raw_files;
    j["full_copy_bytes"] = p.full_copy_bytes;
}

int64_t quick_view_estimate(int64_t raw_files, int64_t raw_bytes) {
    if (raw_files < 1 || raw_bytes < 1) return 0;
    // Ten files of 262,144,000 bytes in all average 26,214,400, which reads as 24 megapixels:
    // 13,200,000 bytes each, 132,000,000 together. The clamp keeps the share of one file between
    // 3,300,000 and 55,000,000 bytes.
    double x = static_cast<double>(raw_bytes) / static_cast<double>(raw_files) / 26214400.0 * 24.0;
    x = std::clamp(x, 6.0, 100.0) * 550000.0;
    int64_t per_file = 0;
    if (std::isnan(x)) per_file = 0;
    else if (x >= static_cast<double>(kMax)) per_file = kMax;
    else per_file = static_cast<int64_t>(x);
    if (per_file != 0 && raw_files > kMax / per_file) return kMax;
    return per_file * raw_files;
}

bool low_space(int64_t candidate_bytes, int64_t full_copy_bytes, std::optional<int64_t> free_bytes) {
    if (!free_bytes) return false;
    // With 60 GB of candidates, 32 GB of copies and 100 GB free, 92 exceeds 90 and the warning is
    // raised.
    return static_cast<double>(add_sat(candidate_bytes, full_copy_bytes)) > 0.9 * static_cast<double>(*free_bytes);
}

Result<ImportPreflight> import_preflight(command::CallContext& ctx, std::string path) {
    auto lib = library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        if (auto place = source_place_refusal(path, "folder")) return fail(std::move(*place));
    struct stat info{};
    // stat follows links, so a link to a folder is accepted as the starting point, unlike links
    // met during the walk.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail("Not a folder: " + path);
    if (auto place = source_place_refusal(path, "folder")) return fail(std::move(*place));

    ImportPreflight p;
    int64_t raw_bytes = 0;
    std::vector<fs::path> todo{fs::path(path)};
    while (!todo.empty()) {
        const fs::path dir = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // A folder that cannot be opened is left out and the walk goes on, so the figures can be
        // lower than what the disk holds.
        if (ec) continue;
        std::vector<fs::path> below;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code e;
            // The link itself is examined, not its target, so a symbolic link is neither folder
            // nor regular file here: it is not counted and cannot lead the walk in circles.
            const auto status = it->symlink_status(e);
            if (e) continue;
            const std::string name = it->path().filename().native();
            if (fs::is_directory(status)) {
                if (!lightroom::is_lrcat_name(name) && name != library::kOwnFolderName) below.push_back(it->path());
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            if (library::media_kind(it->path(), lib->settings.include_videos) == library::MediaKind::Other) continue;
            const uint64_t size = it->file_size(e);
            // A file of unreadable size is dropped before any sum changes, which keeps counts and
            // bytes about the same files.
            if (e) continue;
            const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(size, kMax));
            p.candidate_files = add_sat(p.candidate_files, 1);
            p.candidate_bytes = add_sat(p.candidate_bytes, bytes);
            if (is_raw_name(name)) {
                p.raw_files = add_sat(p.raw_files, 1);
                raw_bytes = add_sat(raw_bytes, bytes);
            }
        }
        for (auto b = below.rbegin(); b != below.rend(); ++b) todo.push_back(std::move(*b));
    }
    return with_space_figures(p, raw_bytes, lib->root);
}

Result<ImportPreflight> archive_preflight(command::CallContext& ctx, int64_t id) {
    auto lib = library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    ImportPreflight p;
    std::string path, kind;
    {
        auto st = lib->conn.prepare("SELECT total, total_bytes, path, kind FROM archive_queue WHERE id=?1");
        if (!st) return fail(fmt::format("archive queue entry {} not found: {}", id, st.error()));
        st->bind(1, id);
        auto more = st->step();
        if (!more) return fail(fmt::format("archive queue entry {} not found: {}", id, more.error()));
        if (!*more) return fail(fmt::format("archive queue entry {} not found: no such row", id));
        p.candidate_files = st->column_int(0);
        p.candidate_bytes = st->column_int(1);
        path = st->column_text(2);
        kind = st->column_text(3);
    }
    int64_t raw_bytes = 0;
    // An archive that has gone or cannot be read still gets an answer, without RAW files.
    int64_t raw_files = 0;
    // archive_kind_of yields just "zip" or "rar", with cbz and cbr already folded into them, so
    // whatever is not "zip" is opened as RAR.
    auto walk = walk_archive(path, kind == "zip" ? ArchiveFormat::Zip : ArchiveFormat::Rar,
                             [&](const ArchiveEntry& entry) {
                                 if (entry.folder) return true;
                                 // Only the last path component is tested, so that a dot in a
                                 // folder name is not taken for an extension: "shots.cr3/readme"
                                 // is judged as "readme".
                                 const auto slash = entry.name.rfind('/');
                                 const std::string_view file =
                                     slash == std::string::npos ? std::string_view(entry.name)
                                                                : std::string_view(entry.name).substr(slash + 1);
                                 if (!core::is_raw_extension(core::lower_after_last_dot(file))) return true;
                                 raw_files = add_sat(raw_files, 1);
                                 raw_bytes = add_sat(
                                     raw_bytes, static_cast<int64_t>(std::min<uint64_t>(entry.size, kMax)));
                                 return true;
                             });
    // Counts from a walk that broke off are partial, so both are dropped: p.raw_files stays 0 and
    // the estimate becomes 0 with it.
    if (walk) p.raw_files = raw_files;
    else raw_bytes = 0;
    return with_space_figures(p, raw_bytes, lib->root);
}

}  // namespace queue
