/*
 * Works out what a photo's companion file should be called and which path it may take without
 * displacing another photo's companion. The wanted path is checked against the catalog's ownership
 * records first and against the disk second. The result is a path or a refusal, and no file is
 * moved here.
 */
#include "sorting/companions.h"

#include <fmt/format.h>

#include <system_error>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "sorting/organize.h"

namespace sorting {

namespace fs = std::filesystem;

namespace {

std::string refusal_for(const fs::path& destination) {
    return fmt::format("another photograph's companion is already at {}, so this one was left where it is",
                       destination.string());
}

}  // namespace

// For photo IMG.CR2 with stem IMG, old.xmp becomes IMG.xmp, old.cr2.xmp becomes IMG.CR2.xmp and
// old.edit.xmp becomes IMG.CR2.edit.xmp. The companion's own endings come out in lower case.
std::string companion_name(std::string_view photo_name, std::string_view photo_stem, std::string_view companion) {
    const std::string lower = core::ascii_lower(companion);
    const auto dot = lower.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : lower.substr(dot + 1);
    const std::string rest = dot == std::string::npos ? lower : lower.substr(0, dot);
    std::optional<std::string> inner;
    // A dot at the very start marks a hidden file, not an inner ending.
    if (const auto d2 = rest.rfind('.'); d2 != std::string::npos && d2 != 0) inner = rest.substr(d2 + 1);
    const auto photo_ext = core::file_extension(photo_name);
    if (!inner) return fmt::format("{}.{}", photo_stem, ext);
    if (inner->empty() || !photo_ext || core::ascii_lower(*photo_ext) == *inner) return fmt::format("{}.{}", photo_name, ext);
    return fmt::format("{}.{}.{}", photo_name, *inner, ext);
}

bool same_file_path(const fs::path& a, const fs::path& b) { return core::normalize_path(a) == core::normalize_path(b); }

std::optional<int64_t> companion_owner(catalog::Connection& conn, const fs::path& path) {
    auto st = conn.prepare("SELECT photo_id FROM photo_companions WHERE path=?1 AND staged=0 LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, path.string());
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->column_int(0);
}

Result<fs::path> place_companion(catalog::Connection& conn, int64_t photo_id, const fs::path& current, const fs::path& wanted) {
    // Has to come first: a companion already in place would otherwise find itself on disk and be
    // given a new name.
    if (same_file_path(current, wanted)) return wanted;
    if (const auto owner = companion_owner(conn, wanted)) {
        if (*owner != photo_id) return fail(refusal_for(wanted));
        return wanted;
    }
    if (wanted.parent_path().empty() || wanted.filename().empty()) return fail(refusal_for(wanted));
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as taken.
    if (!fs::exists(fs::symlink_status(wanted, ec))) return wanted;
    return organize::free_destination_name(wanted.parent_path(), wanted.filename().string());
}

}  // namespace sorting
