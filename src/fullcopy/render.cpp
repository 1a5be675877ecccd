#include "fullcopy/render.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "fullcopy/commands.h"
#include "fullcopy/read_head.h"
#include "fullcopy/srgb_icc.h"
#include "imaging/decode.h"
#include "imaging/derivatives.h"
#include "imaging/imaging.h"
#include "imaging/vips_image.h"
#include "imaging/pictures.h"
#include "imaging/embedded_previews.h"
#include "catalog/catalog.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "core/utf8.h"
#include "core/paths.h"
#include "settings/settings.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

constexpr const char kNotWritten[] = "the rendered Quick-View Copy could not be written to disk";

// The hashes being rendered right now. A render of a hash already in the set waits for it
// to leave: the first render's copy is then found and reused instead of being made twice.
struct RenderLeases {
    std::mutex mutex;
    std::condition_variable freed;
    std::set<std::string, std::less<>> busy;
};
RenderLeases& leases() {
    static RenderLeases l;
    return l;
}

class HashLease {
  public:
    explicit HashLease(std::string_view hash) : hash_(hash) {
        auto& l = leases();
        std::unique_lock lock(l.mutex);
        l.freed.wait(lock, [&] { return l.busy.find(hash_) == l.busy.end(); });
        l.busy.insert(hash_);
    }
    ~HashLease() {
        auto& l = leases();
        {
            std::lock_guard lock(l.mutex);
            l.busy.erase(hash_);
        }
        l.freed.notify_all();
    }
    HashLease(const HashLease&) = delete;
    HashLease& operator=(const HashLease&) = delete;

  private:
    std::string hash_;
};

// A content hash names files: only lower-case hexadecimal text of at least two characters
// may, so that a damaged catalog value can never lead a write out of the copies' folder.
bool usable_hash(std::string_view hash) {
    if (hash.size() < 2) return false;
    return std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A copy already at `place`: reused when its size can be read. One that cannot be read is left
// where it is: the new copy replaces it only once it is proven to be the copy the photo's row
// records.
std::optional<FullCopyMade> reuse_at(const fs::path& place) {
    if (!core::is_plain_file(place)) return std::nullopt;
    if (auto dims = copy_dimensions(place)) return FullCopyMade{place, core::file_size_or_zero(place), dims, FullCopyOrigin::Reused};
    return std::nullopt;
}

// Writes `bytes` as the copy at `place` the run's own way: under a temporary name recorded
// before it is created (a kill leaves only what the next launch removes by that record), forced
// to disk, then given the copy's name without replacing anything. A file already at the name is
// replaced only when it is the copy the photo's full row records, proven right before the rename.
// The refusal's sentence when the copy could not be placed.
Status write_into_place(const settings::Settings& s, std::optional<int64_t> photo_id, const fs::path& place,
                        std::string_view bytes) {
    if (!s.library_root) return fail(kNotWritten);
    const fs::path root(*s.library_root);
    std::error_code ec;
    fs::create_directories(place.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", kNotWritten, ec.message()));
    // A connection of this render's own: renders run on worker threads, away from the caller's.
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(fmt::format("{}: {}", kNotWritten, conn.error()));
    const std::string stored = library::rel_path_under(root, place);
    auto temporary = own_file::RecordedTemporary::record(*conn, own_file::kRewriteTemporaryKind, place, stored);
    if (!temporary) return fail(fmt::format("{}: {}", kNotWritten, temporary.error()));
    if (auto written = temporary->write(bytes); !written) return fail(fmt::format("{}: {}", kNotWritten, written.error()));
    if (fs::symlink_status(place, ec).type() == fs::file_type::not_found) {
        if (auto placed = temporary->place_new_target(); !placed)
            return fail(fmt::format("{}: {}", kNotWritten, placed.error()));
        return temporary->complete();
    }
    // A copy already has the name: only the one the photo's row records is replaced.
    const auto roots = file_guard::Roots::of(root, s);
    const auto refused = [&](std::string_view what) {
        return fail(fmt::format("Orrerium did not overwrite {}: {}. Nothing was changed.", core::utf8_lossy(place.string()),
                                what));
    };
    if (!photo_id) return refused("no photo's record names it");
    auto row = file_guard::read_artifact(*conn, *photo_id, "full");
    if (!row) return refused("no record of this photo's Quick-View Copy names it");
    const auto recorded = file_guard::place_of(roots, row->rel_path, file_guard::Act::Overwrite);
    if (!recorded || recorded->lexically_normal() != place.lexically_normal())
        return refused("the photo's record names another Quick-View Copy");
    auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Overwrite);
    if (!proven) return fail(std::move(proven.error().sentence));
    if (auto same = proven->still_the_same(); !same) return fail(std::move(same.error().sentence));
    if (auto replaced = temporary->replace_target(); !replaced)
        return fail(fmt::format("{}: {}", kNotWritten, replaced.error()));
    return temporary->complete();
}

// The largest three-component preview, the later one of equal areas.
const imaging::EmbeddedPreview* best_preview(const std::vector<imaging::EmbeddedPreview>& previews) {
    const imaging::EmbeddedPreview* best = nullptr;
    uint64_t best_area = 0;
    for (const auto& p : previews) {
        if (!p.frame || p.frame->width == 0 || p.frame->height == 0 || p.frame->components != 3) continue;
        const uint64_t area = uint64_t{p.frame->width} * p.frame->height;
        if (!best || area >= best_area) {
            best = &p;
            best_area = area;
        }
    }
    return best;
}

std::optional<std::vector<uint8_t>> encode(const umbra::Picture& rgb, settings::FullCopyQuality q) {
    if (!imaging::start()) return std::nullopt;
    imaging::VipsRef image(vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                                      static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR));
    if (!image) return std::nullopt;
    const auto profile = srgb_icc_profile();
    vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, profile.data(), profile.size());
    void* buf = nullptr;
    std::size_t len = 0;
    int rc = 0;
    switch (q) {
        case settings::FullCopyQuality::Tiff: rc = vips_tiffsave_buffer(image.get(), &buf, &len, nullptr); break;
        case settings::FullCopyQuality::Q85: rc = vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 85, nullptr); break;
        case settings::FullCopyQuality::Q92: rc = vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 92, nullptr); break;
        case settings::FullCopyQuality::Q95: rc = vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 95, nullptr); break;
    }
    if (rc != 0 || buf == nullptr) {
        if (buf) g_free(buf);
        return std::nullopt;
    }
    std::vector<uint8_t> out(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

FullCopyResult failed_message(std::string text) { return FullCopyResult::failed(FailureMessage{std::move(text)}); }

}  // namespace

std::string failure_text(const FullCopyFailure& failure) {
    if (const auto* m = std::get_if<FailureMessage>(&failure)) return m->text;
    if (const auto* c = std::get_if<FailureNeedsCodec>(&failure)) return c->what;
    return "no library folder is configured";
}

std::string quick_view_note(const FullCopyFailure& failure) {
    if (const auto* m = std::get_if<FailureMessage>(&failure))
        return "no Quick-View Copy could be made from this RAW: " + m->text;
    if (const auto* c = std::get_if<FailureNeedsCodec>(&failure))
        return "no Quick-View Copy yet \u2014 " + c->what + "; with a LibRaw that opens them, run Reprocess library";
    return "no Quick-View Copy could be made: no library folder is configured";
}

bool is_raw_path(const fs::path& path) {
    return decode::is_raw_extension(false, core::lower_after_last_dot(path.native()));
}

std::string_view quality_text(settings::FullCopyQuality q) {
    switch (q) {
        case settings::FullCopyQuality::Q85: return "q85";
        case settings::FullCopyQuality::Q92: return "q92";
        case settings::FullCopyQuality::Q95: return "q95";
        case settings::FullCopyQuality::Tiff: return "tiff";
    }
    return "q92";
}

std::optional<std::pair<uint32_t, uint32_t>> copy_dimensions(const fs::path& path) {
    if (auto frame = read_head(path); frame && frame->width > 0 && frame->height > 0)
        return std::pair<uint32_t, uint32_t>{frame->width, frame->height};
    if (!imaging::start()) return std::nullopt;
    imaging::VipsRef image(vips_image_new_from_file(path.c_str(), nullptr));
    if (!image) {
        vips_error_clear();
        return std::nullopt;
    }
    const int w = vips_image_get_width(image.get()), h = vips_image_get_height(image.get());
    if (w <= 0 || h <= 0) return std::nullopt;
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

FullCopyResult render_full_copy(const settings::Settings& s, const fs::path& source, std::string_view hash,
                                bool in_raw_vault, std::optional<int64_t> photo_id) {
    if (!usable_hash(hash)) return failed_message("this photo's content hash is not one Orrerium could have written");
    const HashLease lease(hash);

    // 1. What the import's staging already found in the file.
    std::optional<std::vector<imaging::EmbeddedPreview>> cached = imaging::take_remembered_previews(hash);

    // 2-4. The copy's places, and a copy already standing at one of them.
    const auto jpeg_place = derivatives::full_copy_path(s, hash, in_raw_vault);
    if (!jpeg_place) return FullCopyResult::failed(FailureNoLibrary{});
    const bool tiff = s.full_copy_quality == settings::FullCopyQuality::Tiff;
    std::optional<fs::path> tiff_place;
    if (tiff) {
        tiff_place = derivatives::full_copy_path_with_ext(s, hash, in_raw_vault);
        if (tiff_place)
            if (auto there = reuse_at(*tiff_place)) return FullCopyResult::of(std::move(*there));
    }
    if (auto there = reuse_at(*jpeg_place)) return FullCopyResult::of(std::move(*there));

    // 5. The RAW file itself.
    if (!core::is_plain_file(source)) return failed_message(fmt::format("{} is not on disk", source.string()));

    // 6. The camera's own preview, when it is nearly as large as the photo.
    if (const auto exif = imaging::exif_pixel_dimensions(source)) {
        std::vector<imaging::EmbeddedPreview> previews =
            cached ? std::move(*cached) : imaging::embedded_previews(source);
        const uint64_t exif_long = std::max(exif->first, exif->second);
        if (const auto* best = best_preview(previews); best && exif_long > 0) {
            const uint64_t preview_long = std::max(best->frame->width, best->frame->height);
            if (preview_long * 100 >= exif_long * 98) {
                const std::string_view bytes(reinterpret_cast<const char*>(best->bytes.data()), best->bytes.size());
                if (auto written = write_into_place(s, photo_id, *jpeg_place, bytes); !written)
                    return failed_message(std::move(written.error()));
                else
                    return FullCopyResult::of(FullCopyMade{*jpeg_place, best->bytes.size(),
                                                           std::pair<uint32_t, uint32_t>{best->frame->width, best->frame->height},
                                                           FullCopyOrigin::CameraPreview});
            }
        }
    }

    // 7. Developing the sensor data.
    const std::string ext = core::lower_extension(source);
    if (!decode::is_raw_extension(false, ext))
        return failed_message(fmt::format("no decoder on this computer can read a .{} image", ext));
    if (!core::is_plain_file(source)) return failed_message(fmt::format("{} is not a file", source.string()));
    if (!imaging::codecs_develop_raw(ext)) return FullCopyResult::failed(FailureNeedsCodec{raw_kind_not_opened(ext)});
    auto developed = decode::decode_with_codecs(source);
    if (!developed) return failed_message("the image data could not be decoded: " + developed.error());
    umbra::Picture picture = std::move(*developed);

    // 8. Upright, unless the developer already turned it.
    if (const auto orientation = imaging::exif_orientation(source); orientation && *orientation != 1) {
        const auto exif = imaging::exif_pixel_dimensions(source);
        const bool already_turned = *orientation >= 5 && exif && exif->first != exif->second &&
                                    picture.width == exif->second && picture.height == exif->first;
        if (!already_turned) picture = umbra::apply_exif_orientation(std::move(picture), *orientation);
    }

    // 9. Encoded with the sRGB profile and put in place.
    const umbra::Picture rgb = umbra::to_rgb8(picture);
    const fs::path output = tiff && tiff_place ? *tiff_place : *jpeg_place;
    const auto bytes = encode(rgb, s.full_copy_quality);
    if (!bytes) return failed_message(kNotWritten);
    if (auto written = write_into_place(s, photo_id, output,
                                        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        !written)
        return failed_message(std::move(written.error()));

    // 10.
    return FullCopyResult::of(
        FullCopyMade{output, core::file_size_or_zero(output), std::pair<uint32_t, uint32_t>{rgb.width, rgb.height}, FullCopyOrigin::Rendered});
}

}  // namespace fullcopy
