#include "imaging/pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/srgb_icc.h"
#include "imaging/colormanage.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/resample.h"
#include "imaging/vips_image.h"
#include "core/paths.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "platform/durable.h"
#include "umbra/colormanage.h"
#include "umbra/glance.h"

namespace imaging {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kScanChunk = std::size_t{1} << 20;

void start_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The XMP toolkit must be set up once before threads read metadata at the same time.
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::enableBMFF(true);
    });
}

// One value of an EXIF field under the size rules: byte, short and long as they are;
// rationals as whole-number quotients (a zero denominator is invalid); signed short and
// long only when positive; every other type invalid.
std::optional<int64_t> exif_value(const Exiv2::Exifdatum& d, long i) {
    if (i >= static_cast<long>(d.count())) return std::nullopt;
    switch (d.typeId()) {
        case Exiv2::unsignedByte:
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong: return static_cast<int64_t>(d.toLong(i));
        case Exiv2::unsignedRational:
        case Exiv2::signedRational: {
            const auto r = d.toRational(i);
            if (r.second == 0) return std::nullopt;
            return static_cast<int64_t>(r.first) / static_cast<int64_t>(r.second);
        }
        case Exiv2::signedShort:
        case Exiv2::signedLong: {
            const int64_t v = d.toLong(i);
            if (v <= 0) return std::nullopt;
            return v;
        }
        default: return std::nullopt;
    }
}

std::optional<int64_t> exif_field(const Exiv2::ExifData& exif, const char* key, long i = 0) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end()) return std::nullopt;
    return exif_value(*it, i);
}

// The EXIF block of the picture `open` opens, or none when it cannot be opened or holds none.
template <class Open, class F>
auto with_exif_of(Open&& open, F&& use) -> decltype(use(std::declval<const Exiv2::ExifData&>())) {
    start_exiv2();
    try {
        auto image = open();
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        if (exif.empty()) return std::nullopt;
        return use(exif);
    } catch (...) {
        return std::nullopt;
    }
}

// The file's EXIF block, or none when it cannot be opened or holds none.
template <class F>
auto with_exif(const fs::path& path, F&& use) {
    return with_exif_of([&] { return Exiv2::ImageFactory::open(path.string()); }, std::forward<F>(use));
}

// The same for a picture's bytes in memory.
template <class F>
auto with_exif(std::span<const uint8_t> bytes, F&& use) {
    return with_exif_of([&] { return Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size())); },
                        std::forward<F>(use));
}

// The JPEG's bytes with the profile put in as an APP2 ICC_PROFILE segment, after the JFIF
// header when there is one.
std::vector<uint8_t> with_icc_segment(std::span<const uint8_t> jpeg, std::span<const uint8_t> profile) {
    std::size_t at = 2;
    if (jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + ((std::size_t{jpeg[4]} << 8) | jpeg[5]);
    if (at > jpeg.size()) at = 2;
    static constexpr char kTag[] = "ICC_PROFILE";  // with its zero byte
    const std::size_t length = 2 + sizeof kTag + 2 + profile.size();
    std::vector<uint8_t> out;
    out.reserve(jpeg.size() + length + 2);
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), {0xFF, 0xE2, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), kTag, kTag + sizeof kTag);
    out.insert(out.end(), {1, 1});  // segment 1 of 1
    out.insert(out.end(), profile.begin(), profile.end());
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

std::optional<std::vector<uint8_t>> encode_jpeg(const umbra::Picture& rgb) {
    if (!imaging::start()) return std::nullopt;
    imaging::VipsRef image(vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                                      static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR));
    if (!image) return std::nullopt;
    void* buf = nullptr;
    std::size_t len = 0;
    // Stripped, so no EXIF block of the encoder's own claims anything about the colours;
    // the one profile that does is added below.
    if (vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 85, "strip", TRUE, nullptr) != 0) return std::nullopt;
    const std::span<const uint8_t> jpeg(static_cast<const uint8_t*>(buf), len);
    const auto profile = fullcopy::srgb_icc_profile();
    auto out = with_icc_segment(jpeg, profile);
    g_free(buf);
    return out;
}

}  // namespace

std::vector<EmbeddedPreview> embedded_previews(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    PreviewScanner scanner;
    std::vector<uint8_t> chunk(kScanChunk);
    while (true) {
        const ssize_t r = ::read(fd, chunk.data(), chunk.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // end of file, or a read error: what was found is kept
        if (!scanner.feed(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(r)))) break;
    }
    ::close(fd);
    return scanner.finish();
}

std::vector<std::size_t> preview_order(const std::vector<EmbeddedPreview>& previews) {
    std::vector<std::size_t> order(previews.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const EmbeddedPreview& a = previews[ia];
        const EmbeddedPreview& b = previews[ib];
        const bool colour_a = a.frame && a.frame->components == 3, colour_b = b.frame && b.frame->components == 3;
        if (colour_a != colour_b) return colour_a;
        return a.bytes.size() > b.bytes.size();
    });
    return order;
}

std::optional<std::vector<uint8_t>> best_embedded_preview(const fs::path& path) {
    auto previews = embedded_previews(path);
    for (std::size_t i : preview_order(previews))
        if (decode_image_bytes(previews[i].bytes)) return std::move(previews[i].bytes);
    return std::nullopt;
}

std::expected<umbra::Picture, std::string> decode_image_bytes(std::span<const uint8_t> bytes) {
    const auto format = imaging::format_from_content(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
    if (!format) return std::unexpected(std::string("the picture's format could not be recognised"));
    return imaging::load_bytes(bytes, *format);
}

std::optional<std::pair<uint32_t, uint32_t>> exif_pixel_dimensions(const fs::path& path) {
    return with_exif(path, [](const Exiv2::ExifData& exif) -> std::optional<std::pair<uint32_t, uint32_t>> {
        auto in_bounds = [](std::optional<int64_t> v) { return v && *v >= 1 && *v <= kMaxExifSide; };
        const std::optional<int64_t> pairs[3][2] = {
            {exif_field(exif, "Exif.Photo.PixelXDimension"), exif_field(exif, "Exif.Photo.PixelYDimension")},
            {exif_field(exif, "Exif.Image.DefaultCropSize", 0), exif_field(exif, "Exif.Image.DefaultCropSize", 1)},
            {exif_field(exif, "Exif.Image.ImageWidth"), exif_field(exif, "Exif.Image.ImageLength")},
        };
        std::optional<std::pair<uint32_t, uint32_t>> held;
        for (const auto& pair : pairs) {
            if (!in_bounds(pair[0]) || !in_bounds(pair[1])) continue;
            const std::pair<uint32_t, uint32_t> size{static_cast<uint32_t>(*pair[0]), static_cast<uint32_t>(*pair[1])};
            if (!held || std::max(size.first, size.second) > std::max(held->first, held->second)) held = size;
        }
        return held;
    });
}

std::optional<uint32_t> exif_orientation(const fs::path& path) {
    return with_exif(path, [](const Exiv2::ExifData& exif) -> std::optional<uint32_t> {
        const auto v = exif_field(exif, "Exif.Image.Orientation");
        if (!v || *v < 1 || *v > 8) return std::nullopt;
        return static_cast<uint32_t>(*v);
    });
}

namespace {

std::optional<ExifPictureNotes> picture_notes(const Exiv2::ExifData& exif) {
    // Only whole-number types count here; a rational or signed field is not a note.
    auto first_whole = [&](const char* key) -> std::optional<int64_t> {
        const auto it = exif.findKey(Exiv2::ExifKey(key));
        if (it == exif.end() || it->count() == 0) return std::nullopt;
        switch (it->typeId()) {
            case Exiv2::unsignedByte:
            case Exiv2::unsignedShort:
            case Exiv2::unsignedLong: return static_cast<int64_t>(it->toLong(0));
            default: return std::nullopt;
        }
    };
    ExifPictureNotes out;
    if (const auto o = first_whole("Exif.Image.Orientation"); o && *o >= 1 && *o <= 8)
        out.orientation = static_cast<uint32_t>(*o);
    if (const auto cs = first_whole("Exif.Photo.ColorSpace")) out.colour_space = std::to_string(*cs);
    return out;
}

}  // namespace

ExifPictureNotes exif_picture_notes(const fs::path& path) {
    return with_exif(path, picture_notes).value_or(ExifPictureNotes{});
}

ExifPictureNotes exif_picture_notes(std::span<const uint8_t> bytes) {
    return with_exif(bytes, picture_notes).value_or(ExifPictureNotes{});
}

std::optional<std::string> exif_color_space_text(const fs::path& path) {
    return with_exif(path, [](const Exiv2::ExifData& exif) -> std::optional<std::string> {
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
        if (it == exif.end() || it->count() == 0) return std::nullopt;
        switch (it->typeId()) {
            case Exiv2::unsignedByte:
            case Exiv2::unsignedShort:
            case Exiv2::unsignedLong: return std::to_string(it->toLong(0));
            case Exiv2::unsignedRational:
            case Exiv2::signedRational: {
                const auto r = it->toRational(0);
                if (r.second == 0) return std::nullopt;
                return std::to_string(std::max<int64_t>(0, static_cast<int64_t>(r.first) / r.second));
            }
            case Exiv2::signedShort:
            case Exiv2::signedLong: return std::to_string(std::max<int64_t>(0, it->toLong(0)));
            default: return std::nullopt;
        }
    });
}

namespace {

// The profile a picture opened from `source` carries.
std::optional<std::vector<uint8_t>> icc_of_source(VipsSource* source, std::size_t mark) {
    VipsRef image(source ? vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr) : nullptr);
    if (source) g_object_unref(source);
    (void)take_vips_error(mark);
    if (!image || !vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME)) return std::nullopt;
    const void* data = nullptr;
    std::size_t size = 0;
    if (vips_image_get_blob(image.get(), VIPS_META_ICC_NAME, &data, &size) != 0 || !data || size == 0)
        return std::nullopt;
    const auto* b = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(b, b + size);
}

}  // namespace

std::optional<std::vector<uint8_t>> embedded_icc(const fs::path& path) {
    if (auto jpeg = umbra::colormanage::read_jpeg_icc(path.string())) return jpeg;
    if (!start()) return std::nullopt;
    const std::size_t mark = vips_error_mark();
    // Through a source opened by its name alone: a name given to vips_image_new_from_file is
    // read for load options after a "[", whatever it holds.
    return icc_of_source(vips_source_new_from_file(path.c_str()), mark);
}

std::optional<std::vector<uint8_t>> embedded_icc(std::span<const uint8_t> bytes) {
    if (auto jpeg = umbra::colormanage::read_jpeg_icc_bytes(bytes)) return jpeg;
    if (!start()) return std::nullopt;
    const std::size_t mark = vips_error_mark();
    return icc_of_source(vips_source_new_from_memory(bytes.data(), bytes.size()), mark);
}

std::optional<PictureHeader> read_picture_header(const fs::path& path) {
    if (!start()) return std::nullopt;
    const std::size_t mark = vips_error_mark();
    // By a source opened by its name alone, as embedded_icc does; the loader reads the header
    // and no pixel until one is asked for.
    VipsSource* source = vips_source_new_from_file(path.c_str());
    VipsRef image(source ? vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr) : nullptr);
    if (source) g_object_unref(source);
    (void)take_vips_error(mark);
    if (!image) return std::nullopt;
    PictureHeader header;
    header.width = static_cast<uint32_t>(std::max(0, vips_image_get_width(image.get())));
    header.height = static_cast<uint32_t>(std::max(0, vips_image_get_height(image.get())));
    header.bands = static_cast<uint32_t>(std::max(0, vips_image_get_bands(image.get())));
    const char* loader = nullptr;
    if (vips_image_get_typeof(image.get(), VIPS_META_LOADER) &&
        vips_image_get_string(image.get(), VIPS_META_LOADER, &loader) == 0 && loader)
        header.heif = std::string_view(loader).starts_with("heifload");
    return header;
}

bool codecs_develop_raw(std::string_view ext) {
    const std::string lower = core::ascii_lower(ext);
    return decode::is_raw_extension(false, lower) && decode::codecs_can_decode(lower);
}

uint64_t next_temp_number() {
    static std::atomic<uint64_t> counter{0};
    return counter++;
}

namespace {

// The RGB JPEG of a picture of any layout, as write_jpeg encodes it.
std::optional<std::vector<uint8_t>> jpeg_of(const umbra::Picture& picture) {
    const umbra::Picture rgb = umbra::to_rgb8(picture);
    if (rgb.width == 0 || rgb.height == 0 || rgb.data.size() != rgb.row_bytes() * rgb.height) return std::nullopt;
    return encode_jpeg(rgb);
}

}  // namespace

bool write_encoded_jpeg(std::span<const uint8_t> bytes, const fs::path& destination, JpegWrite how,
                        std::optional<own_file::Identity>* made) {
    if (bytes.empty()) return false;
    const fs::path parent = destination.parent_path();
    if (parent.empty()) return false;
    // The folder made by the library's folder maker and held: the temporary is made, written,
    // renamed and (when it stays unplaced) removed through it, so a folder swapped for a link
    // along the path meanwhile leads nothing elsewhere.
    auto folder = library::hold_folder_in_library({}, parent, /*make=*/true);
    if (!folder) return false;
    fs::path temp_name = destination.filename();
    temp_name.replace_extension(fmt::format(".{}.{}.tmp", ::getpid(), next_temp_number()));
    const std::string temp = temp_name.string();
    const std::string name = destination.filename().string();

    // Made new: the name can be foreseen, so whatever stands under it is refused, never
    // written into (and, not being ours, not removed below either).
    const int fd = folder->create(temp, O_WRONLY);
    if (fd < 0) return false;
    bool wrote = true;
    for (std::size_t done = 0; wrote && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) wrote = false;
        else done += static_cast<std::size_t>(n);
    }
    if (wrote && ::fsync(fd) != 0) wrote = false;
    // Held open until it has its name: a temporary left unplaced goes only as the very file made
    // here, so another file put at its foreseeable name stays.
    const bool placed = wrote && (how == JpegWrite::Replace ? folder->rename_replacing(temp, name)
                                                            : folder->rename_no_replace(temp, name)) == 0;
    if (!placed) (void)file_acts::remove_held_file(*folder, temp, fd);
    // What was placed, as written: the descriptor still holds it, whatever its name leads to now.
    if (placed && made) *made = own_file::identity_of_fd(fd);
    ::close(fd);  // what it holds is on the disk already (the fsync above)
    if (!placed) return false;
    return folder->sync().has_value();
}

std::optional<std::vector<uint8_t>> jpeg_bytes(const umbra::Picture& picture) { return jpeg_of(picture); }

bool write_jpeg(const umbra::Picture& picture, const fs::path& destination, JpegWrite how,
                std::optional<own_file::Identity>* made) {
    const auto bytes = jpeg_of(picture);
    return bytes && write_encoded_jpeg(*bytes, destination, how, made);
}

bool write_thumbnail(const umbra::Picture& picture, std::pair<uint32_t, uint32_t> full_size, const fs::path& destination) {
    const auto [w, h] = imaging::fit_into_box(full_size.first, full_size.second, kThumbnailBox);
    auto small = imaging::resample_rgb8(picture, w, h, imaging::Filter::Average);
    if (!small) return false;
    return write_jpeg(*small, destination);
}

std::optional<umbra::Picture> upright_thumbnail(umbra::Picture picture, std::pair<uint32_t, uint32_t> full_size,
                                                std::optional<uint32_t> orientation,
                                                std::optional<std::span<const uint8_t>> profile,
                                                std::optional<std::string_view> colour_space) {
    // Reduced as the picture lies, then turned, then its colours converted: an area average
    // gives the same pixels whether it comes before or after the turn, and converting the
    // thumbnail's hundred thousand pixels instead of the whole picture's millions differs
    // only by the rounding of averaging encoded values (a small colour difference).
    const uint32_t turn = orientation.value_or(1);
    const bool quarter = turn >= 5 && turn <= 8;
    const auto [w, h] = imaging::fit_into_box(full_size.first, full_size.second, kThumbnailBox);
    const uint32_t lying_w = quarter ? h : w, lying_h = quarter ? w : h;
    if (lying_w <= picture.width && lying_h <= picture.height) {
        auto small = imaging::resample_rgb8(picture, lying_w, lying_h, imaging::Filter::Average);
        // The whole picture is done with: a thread decoding one after another fills it next.
        reuse_pixels(std::move(picture.data));
        if (!small) return std::nullopt;
        return colormanage::to_srgb(std::move(*small), orientation.has_value(), turn, profile, colour_space);
    }
    // Smaller than the thumbnail asked (a reduced decode of an odd size): turned and converted
    // first, then fitted.
    umbra::Picture upright = colormanage::to_srgb(std::move(picture), orientation.has_value(), turn, profile, colour_space);
    auto small = imaging::resample_rgb8(upright, w, h, imaging::Filter::Average);
    reuse_pixels(std::move(upright.data));
    if (!small) return std::nullopt;
    return std::move(*small);
}

std::optional<std::vector<uint8_t>> upright_thumbnail_jpeg(umbra::Picture picture, std::optional<uint32_t> orientation,
                                                           const std::optional<std::vector<uint8_t>>& profile,
                                                           const std::optional<std::string>& colour_space,
                                                           umbra::Looks* glance) {
    const auto profile_bytes = profile ? std::optional<std::span<const uint8_t>>(*profile) : std::nullopt;
    const auto colour_note = colour_space ? std::optional<std::string_view>(*colour_space) : std::nullopt;
    const std::pair<uint32_t, uint32_t> lying{picture.width, picture.height};
    const uint32_t turn = orientation.value_or(1);
    const bool quarter = orientation && turn >= 5 && turn <= 8;
    const auto small = upright_thumbnail(std::move(picture), quarter ? std::pair{lying.second, lying.first} : lying,
                                         orientation, profile_bytes, colour_note);
    if (!small) return std::nullopt;
    if (glance) *glance = umbra::looks_of(*small);
    // Fitted already: encoded as it is.
    return jpeg_of(*small);
}

bool write_upright_thumbnail(umbra::Picture picture, std::optional<uint32_t> orientation,
                             const std::optional<std::vector<uint8_t>>& profile,
                             const std::optional<std::string>& colour_space, const fs::path& destination,
                             std::optional<own_file::Identity>* made) {
    const auto bytes = upright_thumbnail_jpeg(std::move(picture), orientation, profile, colour_space);
    return bytes && write_encoded_jpeg(*bytes, destination, JpegWrite::NewFile, made);
}

namespace {

// The thumbnail of `source` into a new file at `thumb` (see make_thumbnail); `made`, when given,
// receives the file written.
bool make_thumbnail_at(const fs::path& source, const fs::path& thumb, std::optional<own_file::Identity>* made = nullptr) {
    if (core::exists_no_follow(thumb)) return false;
    const std::string ext = core::lower_extension(source);
    if (decode::is_raw_extension(false, ext)) {
        // A RAW file is never developed for its thumbnail: the camera's own preview serves.
        const auto preview = best_embedded_preview(source);
        if (!preview) return false;
        if (core::exists_no_follow(thumb)) return false;  // another maker was quicker: not ours
        auto picture = decode_image_bytes(*preview);
        if (!picture) return false;
        return write_upright_thumbnail(std::move(*picture), exif_orientation(source),
                                       umbra::colormanage::read_jpeg_icc_bytes(*preview), exif_color_space_text(source),
                                       thumb, made);
    }
    if (core::is_video_extension(ext)) return false;
    return decode::decode_with_exif(source, thumb, made);
}

}  // namespace

bool make_thumbnail(const fs::path& source, const fs::path& folder, std::string_view key) {
    return make_thumbnail_at(source, library::bucketed_path(folder, key));
}

ThumbnailDraft::~ThumbnailDraft() {
    if (taken_ || path_.empty() || !made_) return;
    // The draft goes only as the file its maker wrote, in its folder held open: another file or a
    // link put at its name stays.
    auto folder = library::hold_folder_in_library({}, path_.parent_path());
    if (!folder) return;
    (void)file_acts::remove_identified(folder->fd(), folder->path(), path_.filename().string(), *made_);
}

fs::path thumbnail_draft_path(const fs::path& folder, std::string_view key) {
    fs::path p = library::bucketed_path(folder, key);
    p.replace_extension(fmt::format(".{}.{}.tmp", ::getpid(), next_temp_number()));
    return p;
}

std::shared_ptr<ThumbnailDraft> make_thumbnail_draft(const fs::path& source, const fs::path& folder,
                                                     std::string_view key) {
    auto draft = std::make_shared<ThumbnailDraft>(thumbnail_draft_path(folder, key));
    std::optional<own_file::Identity> made;
    if (!make_thumbnail_at(source, draft->path(), &made)) return nullptr;
    if (made) draft->made(*made);
    return draft;
}

std::shared_ptr<ThumbnailDraft> thumbnail_draft_of_jpeg(std::span<const uint8_t> jpeg, const fs::path& folder,
                                                        std::string_view key) {
    auto draft = std::make_shared<ThumbnailDraft>(thumbnail_draft_path(folder, key));
    std::optional<own_file::Identity> made;
    if (!write_encoded_jpeg(jpeg, draft->path(), JpegWrite::NewFile, &made)) return nullptr;
    if (made) draft->made(*made);
    return draft;
}

}  // namespace imaging
