#include "fullcopy/camera_jpeg.h"

#include <fmt/format.h>

#include <system_error>

#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/embed.h"
#include "fullcopy/jpeg_name.h"
#include "imaging/derivatives.h"
#include "library/row_write.h"
#include "library/folders.h"
#include "library/placing.h"
#include "settings/settings.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCameraSuffix = ".camera.jpg";

std::optional<std::string> full_row(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT rel_path FROM artifacts WHERE photo_id=?1 AND tier='full'");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_opt_text(0);
}

fs::path under_root(const fs::path& root, const std::string& rel) {
    const fs::path p(rel);
    return p.is_absolute() ? p : root / p;
}

bool is_plain_file_or_link(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// Removes a file that exists, is no folder and is not `keep`; true when it was removed.
bool remove_unless(const fs::path& p, const fs::path& keep) {
    if (!is_plain_file_or_link(p) || same_file(p, keep)) return false;
    std::error_code ec;
    return fs::remove(p, ec) && !ec;
}

}  // namespace

std::optional<fs::path> camera_jpeg_path(const settings::Settings& s, std::string_view hash, bool in_raw_vault) {
    const auto rendered = derivatives::full_copy_path(s, hash, in_raw_vault);
    if (!rendered) return std::nullopt;
    return rendered->parent_path() / fmt::format("{}{}", hash, kCameraSuffix);
}

bool is_camera_jpeg_row(std::string_view rel_path) {
    if (rel_path.size() < kCameraSuffix.size()) return false;
    return core::ascii_lower(std::string(rel_path.substr(rel_path.size() - kCameraSuffix.size()))) == kCameraSuffix;
}

bool drop_superseded_full_copies(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                 const FullCopyOwner& owner, const fs::path& camera_jpeg) {
    bool superseded = false;
    if (auto row = full_row(conn, owner.photo_id); row && !is_camera_jpeg_row(*row)) {
        superseded = true;
        (void)remove_unless(under_root(library_root, *row), camera_jpeg);
    }
    if (auto p = derivatives::full_copy_path(s, owner.hash, owner.in_raw_vault); p && remove_unless(*p, camera_jpeg))
        superseded = true;
    if (auto p = derivatives::full_copy_path_with_ext(s, owner.hash, owner.in_raw_vault);
        p && remove_unless(*p, camera_jpeg))
        superseded = true;
    return superseded;
}

Result<PlacedCameraJpeg> place_camera_jpeg(catalog::Connection& conn, const fs::path& library_root,
                                           const settings::Settings& s, const FullCopyOwner& owner,
                                           const fs::path& jpeg) {
    const auto destination = camera_jpeg_path(s, owner.hash, owner.in_raw_vault);
    if (!destination) return fail("no library folder is configured to keep full-quality copies in");
    if (!destination->has_parent_path()) return fail("the full-quality copy has nowhere to live");
    std::error_code ec;
    fs::create_directories(destination->parent_path(), ec);
    if (ec) return fail(ec.message());

    const bool is_itself = same_file(jpeg, *destination);
    if (!is_itself && is_plain_file_or_link(*destination)) {
        if (auto row = full_row(conn, owner.photo_id); row && is_camera_jpeg_row(*row))
            return fail(
                "this RAW already keeps a full-quality camera JPEG of its own \u2014 the newer one is archived rather "
                "than overwriting it");
        fs::remove(*destination, ec);
    }
    if (!is_itself) {
        if (auto placed = library::place_file(jpeg, *destination); !placed)
            return fail(fmt::format("could not place the camera JPEG as the full-quality copy: {}",
                                    placed.error().message));
    }

    PlacedCameraJpeg out;
    out.path = *destination;
    if (const auto n = fs::file_size(*destination, ec); !ec) out.bytes = n;
    out.superseded = drop_superseded_full_copies(conn, library_root, s, owner, *destination);
    if (auto st = conn.prepare("INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, gen_quality, "
                               "content_hash) VALUES (?1, 'full', ?2, ?3, ?4, ?5)")) {
        const library::CopyFacts placed = library::copy_facts(*destination);
        st->bind(1, owner.photo_id).bind(2, library::rel_path_under(library_root, *destination));
        st->bind(3, static_cast<int64_t>(out.bytes.value_or(0))).bind_null(4);
        st->bind(5, placed.bytes == static_cast<int64_t>(out.bytes.value_or(0)) ? placed.hash : std::nullopt);
        (void)st->run();
    }
    // The copy carries the photo's catalog details like every other JPEG copy.
    if (fullcopy::is_jpeg_name(destination->native())) (void)fullcopy_xmp::embed_xmp(conn, owner.photo_id, *destination);
    return out;
}

Result<PlacedCameraJpeg> place_staged_camera_jpeg(catalog::Connection& conn, const fs::path& library_root,
                                                  const settings::Settings& s, const FullCopyOwner& owner,
                                                  const fs::path& jpeg) {
    std::error_code ec;
    const auto st = fs::status(jpeg, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st))
        return fail(fmt::format("{} is not on disk", core::utf8_lossy(jpeg.string())));
    return place_camera_jpeg(conn, library_root, s, owner, jpeg);
}

}  // namespace fullcopy
