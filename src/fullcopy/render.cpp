#include "fullcopy/render.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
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
#include "library/move_intent.h"
#include "library/own_file.h"
#include "platform/digest.h"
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

// The launch step that brings the photo's row of a copy made again up to what the new bytes
// are, when they landed before a kill (the bytes and hash are the launch's own).
constexpr std::string_view kCopyRowStep = "fullcopy.copy_row";

// The photo's row of the copy at `stored`, following new bytes: what they are, how they were
// made (no quality for the camera's own preview), and no details embedded in them yet. False
// when no such row names the copy.
Result<bool> row_follows(catalog::Connection& conn, int64_t photo_id, const std::string& stored,
                         const std::optional<std::string>& quality, const std::optional<std::pair<int64_t, std::string>>& bytes) {
    auto st = bytes ? conn.prepare("UPDATE artifacts SET gen_quality=?3, xmp_fp=NULL, bytes=?4, content_hash=?5 "
                                   "WHERE photo_id=?1 AND tier='full' AND rel_path=?2")
                    : conn.prepare("UPDATE artifacts SET gen_quality=?3, xmp_fp=NULL WHERE photo_id=?1 AND tier='full' "
                                   "AND rel_path=?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, stored);
    if (quality) st->bind(3, *quality);
    else st->bind_null(3);
    if (bytes) st->bind(4, bytes->first).bind(5, bytes->second);
    if (auto done = st->run(); !done) return fail(std::move(done.error()));
    return conn.changes() > 0;
}

// Writes `bytes` as the copy at `place` the run's own way: under a temporary name recorded
// before it is created (a kill leaves only what the next launch removes by that record), forced
// to disk, then given the copy's name without replacing anything. A file already at the name is
// replaced only when it is the copy the photo's full row records, proven right before the rename.
// A row of the photo's that names the copy follows the new bytes in the step that ends the
// record (and at the launch after a kill between the rename and that step), so it never
// describes the bytes the copy held before. `quality` is what the row records of how the copy
// was made. The refusal's sentence when the copy could not be placed.
Status write_into_place(const settings::Settings& s, std::optional<int64_t> photo_id, const fs::path& place,
                        std::string_view bytes, const std::optional<std::string>& quality) {
    if (!s.library_root) return fail(kNotWritten);
    const fs::path root(*s.library_root);
    std::error_code ec;
    if (auto made = library::make_folder_in_library(root, place.parent_path()); !made)
        return fail(fmt::format("{}: {}", kNotWritten, made.error()));
    // A connection of this render's own: renders run on worker threads, away from the caller's.
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(fmt::format("{}: {}", kNotWritten, conn.error()));
    const std::string stored = library::rel_path_under(root, place);
    auto temporary = own_file::RecordedTemporary::record(*conn, own_file::kRewriteTemporaryKind, place, stored);
    if (!temporary) return fail(fmt::format("{}: {}", kNotWritten, temporary.error()));
    if (auto written = temporary->write(bytes); !written) return fail(fmt::format("{}: {}", kNotWritten, written.error()));

    bool named = false;
    if (photo_id)
        if (auto st = conn->prepare("SELECT 1 FROM artifacts WHERE photo_id=?1 AND tier='full' AND rel_path=?2")) {
            st->bind(1, *photo_id).bind(2, stored);
            if (auto found = st->step(); found && *found) named = true;
        }
    const std::pair<int64_t, std::string> made{
        static_cast<int64_t>(bytes.size()),
        platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))};
    if (named)
        if (auto noted = temporary->finish_with(
                kCopyRowStep, core::Json{{"photo", *photo_id},
                                         {"rel", stored},
                                         {"quality", quality ? core::Json(*quality) : core::Json()}});
            !noted)
            return fail(fmt::format("{}: {}", kNotWritten, noted.error()));
    // The rename and the end of the record, with the row following in the same step.
    const auto place_by = [&](const std::function<Status()>& rename) -> Status {
        if (!named) {
            if (auto renamed = rename(); !renamed) return fail(fmt::format("{}: {}", kNotWritten, renamed.error()));
            return temporary->complete();
        }
        auto begun = catalog::Savepoint::begin(*conn);
        if (!begun) return fail(fmt::format("{}: {}", kNotWritten, begun.error()));
        std::optional<catalog::Savepoint> unit(std::move(*begun));
        if (auto followed = row_follows(*conn, *photo_id, stored, quality, made); !followed)
            return fail(fmt::format("{}: {}", kNotWritten, followed.error()));
        if (auto ended = temporary->complete(); !ended) return fail(fmt::format("{}: {}", kNotWritten, ended.error()));
        if (auto renamed = rename(); !renamed) return fail(fmt::format("{}: {}", kNotWritten, renamed.error()));
        if (!unit->release()) {
            // The new bytes stand: the row follows them outside the step that failed.
            unit.reset();
            (void)row_follows(*conn, *photo_id, stored, quality, made);
            (void)temporary->complete();
        }
        return {};
    };
    if (fs::symlink_status(place, ec).type() == fs::file_type::not_found)
        return place_by([&] { return temporary->place_new_target(); });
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
    return place_by([&] { return temporary->replace_target(); });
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
                if (auto written = write_into_place(s, photo_id, *jpeg_place, bytes, std::nullopt); !written)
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
                                        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                        std::string(quality_text(s.full_copy_quality)));
        !written)
        return failed_message(std::move(written.error()));

    // 10.
    return FullCopyResult::of(
        FullCopyMade{output, core::file_size_or_zero(output), std::pair<uint32_t, uint32_t>{rgb.width, rgb.height}, FullCopyOrigin::Rendered});
}

void register_landed_copies() {
    move_intent::register_in_place_step(
        std::string(kCopyRowStep), [](catalog::Connection& c, const move_intent::Intent&, const core::Json& v) -> Status {
            const auto q = v.find("quality");
            const std::optional<std::string> quality =
                q != v.end() && q->is_string() ? std::optional<std::string>(q->get<std::string>()) : std::nullopt;
            auto followed = row_follows(c, v.value("photo", int64_t{0}), v.value("rel", std::string()), quality, std::nullopt);
            if (!followed) return fail(std::move(followed.error()));
            return {};
        });
}

}  // namespace fullcopy
