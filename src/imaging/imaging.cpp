#include "imaging/imaging.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "imaging/jpeg_direct.h"
#include "imaging/picture_spare.h"
#include "imaging/vips_image.h"

namespace imaging {

namespace {

void quiet_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool starts_with(std::span<const uint8_t> b, std::string_view s) {
    return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// A buffer handed back by reuse_pixels on this thread, kept for the next picture.
thread_local std::vector<uint8_t> spare_pixels;
// The largest buffer this thread keeps; raised while a WholePictureSpare lives.
thread_local std::size_t spare_limit = kMaxSparePixelBytes;

// Fresh buffers at least this large are always a memory map of their own (the C library's
// largest threshold for that), which nothing else shares.
constexpr std::size_t kOwnMapFrom = std::size_t{32} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// A fresh buffer with room reserved for a picture of `need` bytes.
std::vector<uint8_t> fresh_pixels(std::size_t need) {
    std::vector<uint8_t> out;
    out.reserve(need);
    // A whole camera picture in fresh memory faults in thousands of pages as the rows land,
    // each cleared by the kernel on its own: in huge pages it is a few dozen. The picture
    // fills all of it, so none of it is wasted.
    if (need >= kOwnMapFrom) {
        const auto at = reinterpret_cast<std::uintptr_t>(out.data());
        const std::uintptr_t from = (at + kHugePage - 1) & ~(kHugePage - 1), to = (at + need) & ~(kHugePage - 1);
        if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    return out;
}

// An empty buffer for a picture of `need` bytes: the thread's spare when it is large enough.
std::vector<uint8_t> pixels_for(std::size_t need) {
    if (spare_pixels.capacity() < need) return fresh_pixels(need);
    std::vector<uint8_t> out = std::move(spare_pixels);
    spare_pixels = {};
    out.clear();
    return out;
}

// The image's pixels, evaluated on the calling thread a band of rows at a time from the top
// and appended to one buffer. libvips's worker pool would add nothing here: the loaders
// decode in order on one thread anyway, and with several files decoded at once its waiting
// workers cost as much processor time as the decoding. Its write to memory would also hand
// back a second whole-picture buffer to copy, and a buffer made at its full length would be
// cleared first: each is a pass over fresh memory the size of the picture.
std::optional<std::vector<uint8_t>> pixels_here(VipsImage* image) {
    const int w = vips_image_get_width(image), h = vips_image_get_height(image);
    const std::size_t row = VIPS_IMAGE_SIZEOF_LINE(image);
    VipsRegion* region = vips_region_new(image);
    if (!region) return std::nullopt;
    std::vector<uint8_t> out = pixels_for(row * static_cast<std::size_t>(h));
    // Bands small enough that libvips keeps their buffers out of fresh memory maps.
    constexpr int kBand = 16;
    bool ok = true;
    for (int top = 0; top < h; top += kBand) {
        VipsRect rect{0, top, w, std::min(kBand, h - top)};
        if (vips_region_prepare(region, &rect) != 0) {
            ok = false;
            break;
        }
        for (int y = 0; y < rect.height; ++y) {
            const auto* from = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region, 0, top + y));
            out.insert(out.end(), from, from + row);
        }
    }
    g_object_unref(region);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

std::vector<uint8_t> pixels_to_overwrite(std::size_t need) {
    std::vector<uint8_t> out;
    if (spare_pixels.capacity() >= need) {
        out = std::move(spare_pixels);
        spare_pixels = {};
    } else {
        out = fresh_pixels(need);
    }
    out.resize(need);
    return out;
}

void reuse_pixels(std::vector<uint8_t>&& pixels) {
    if (pixels.capacity() > spare_limit || pixels.capacity() <= spare_pixels.capacity()) return;
    // Its length too: a picture decoded into it in place need not clear it again.
    spare_pixels = std::move(pixels);
}

std::size_t spare_pixel_bytes() { return spare_pixels.capacity(); }

void let_spare_pixels_go() { spare_pixels = std::vector<uint8_t>(); }  // "= {}" would keep the capacity

WholePictureSpare::WholePictureSpare(std::size_t most) : before_(spare_limit) {
    spare_limit = std::max(spare_limit, most);
}

WholePictureSpare::~WholePictureSpare() {
    spare_limit = before_;
    if (spare_pixels.capacity() > spare_limit) spare_pixels = std::vector<uint8_t>();  // "= {}" would keep the capacity
}

std::expected<void, std::string> start() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        // Whole pictures, their bytes and the words' copies of them are made and let go by
        // several workers at once. Left to itself the allocator raises the size it maps
        // apart after each such block is let go, and from then on keeps them in every
        // worker's own heap: a scan at Full power held hundreds of megabytes more than the
        // pictures it had in hand. A fixed size gives the large ones back as they go. Each
        // comes back as fresh pages to fault in, so the size is no smaller than it must be:
        // at 8 MB a scan's peak fell by a third for a twentieth more processor time, at 1 MB
        // by two fifths for a tenth more.
        mallopt(M_MMAP_THRESHOLD, 8 << 20);
        if (VIPS_INIT("orrerium") != 0) {
            failure = take_vips_error(0);
            if (failure.empty()) failure = "libvips did not start";
            return;
        }
        // Files change under the program (edits, re-imports): never answer from a cached load.
        vips_cache_set_max(0);
        // Orrerium runs its picture work on its own workers, as many as the power setting
        // grants; libvips adding threads of its own to each picture would run past that limit
        // and leave the workers waiting for processors.
        vips_concurrency_set(1);
        // The loaders' warnings (an ignored colour note, a recovered byte) would flood standard
        // error during a large rebuild; failures still come back as errors.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          quiet_log, nullptr);
    });
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

std::size_t vips_error_mark() {
    // Words left by loaders that recovered pile up; drop them before the buffer fills.
    if (std::strlen(vips_error_buffer()) > 4096) vips_error_clear();
    return std::strlen(vips_error_buffer());
}

std::string take_vips_error(std::size_t mark) {
    const std::string all = vips_error_buffer();
    // A buffer shorter than the mark was cleared meanwhile: all of it is new.
    std::string text = all.size() >= mark ? all.substr(mark) : all;
    // Keep the buffer from filling up (libvips drops what does not fit).
    if (all.size() > 4096) vips_error_clear();
    // One line per failed layer; keep them all, on one line, without the trailing break.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (auto& c : text)
        if (c == '\n') c = ';';
    std::string tidy;
    for (std::size_t i = 0; i < text.size(); ++i) {
        tidy += text[i];
        if (text[i] == ';' && i + 1 < text.size() && text[i + 1] != ' ') tidy += ' ';
    }
    return tidy.empty() ? std::string("the decoder gave no reason") : tidy;
}

std::optional<Format> format_from_content(std::span<const uint8_t> b) {
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
    if (starts_with(b, "\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return Format::Gif;
    if (b.size() >= 12 && starts_with(b, "RIFF") && std::memcmp(b.data() + 8, "WEBP", 4) == 0) return Format::WebP;
    if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                          (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42)))
        return Format::Tiff;
    if (b.size() >= 2 && b[0] == 'P' && ((b[1] >= '1' && b[1] <= '6') || b[1] == 'f' || b[1] == 'F'))
        return Format::Pnm;
    if (starts_with(b, "#?RADIANCE") || starts_with(b, "#?RGBE")) return Format::Hdr;
    if (starts_with(b, "\x76\x2f\x31\x01")) return Format::Exr;
    if (starts_with(b, "DDS ")) return Format::Dds;
    if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return Format::Ico;
    if (starts_with(b, "BM")) return Format::Bmp;
    return std::nullopt;
}

std::optional<Format> format_from_extension(std::string_view e) {
    if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif" || e == "jif") return Format::Jpeg;
    if (e == "png") return Format::Png;
    if (e == "gif") return Format::Gif;
    if (e == "webp") return Format::WebP;
    if (e == "tif" || e == "tiff") return Format::Tiff;
    if (e == "pbm" || e == "pgm" || e == "ppm" || e == "pnm" || e == "pfm") return Format::Pnm;
    if (e == "hdr") return Format::Hdr;
    if (e == "exr") return Format::Exr;
    if (e == "bmp" || e == "dib") return Format::Bmp;
    if (e == "ico") return Format::Ico;
    if (e == "tga" || e == "icb" || e == "vda" || e == "vst") return Format::Tga;
    if (e == "dds") return Format::Dds;
    return std::nullopt;
}

std::string_view format_name(Format f) {
    switch (f) {
        case Format::Jpeg: return "JPEG";
        case Format::Png: return "PNG";
        case Format::Gif: return "GIF";
        case Format::WebP: return "WebP";
        case Format::Tiff: return "TIFF";
        case Format::Pnm: return "PNM";
        case Format::Hdr: return "HDR";
        case Format::Exr: return "OpenEXR";
        case Format::Bmp: return "BMP";
        case Format::Ico: return "ICO";
        case Format::Tga: return "TGA";
        case Format::Dds: return "DDS";
    }
    return "image";
}

std::expected<umbra::Picture, std::string> to_picture(VipsImage* image, std::size_t max_bytes) {
    const std::size_t mark = vips_error_mark();
    auto failed = [mark] { return std::unexpected(take_vips_error(mark)); };
    g_object_ref(image);
    VipsRef cur(image);
    // The input as loaded must fit the limit too: the loaders hold whole pages of it.
    {
        const double in_bytes = static_cast<double>(vips_image_get_width(cur.get())) *
                                vips_image_get_height(cur.get()) * vips_image_get_bands(cur.get()) *
                                vips_format_sizeof(vips_image_get_format(cur.get()));
        if (in_bytes > static_cast<double>(max_bytes))
            return std::unexpected(std::string("the picture would need more than 512 MiB of memory"));
    }
    if (cur.get()->Coding != VIPS_CODING_NONE) {
        VipsRef next;
        if (vips_image_decode(cur.get(), next.out()) != 0) return failed();
        cur = std::move(next);
    }
    const VipsInterpretation interp = vips_image_get_interpretation(cur.get());
    const int bands_in = vips_image_get_bands(cur.get());
    const bool cmyk = interp == VIPS_INTERPRETATION_CMYK && bands_in >= 4;
    const bool other_space = interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_LABQ ||
                             interp == VIPS_INTERPRETATION_LABS || interp == VIPS_INTERPRETATION_LCH ||
                             interp == VIPS_INTERPRETATION_CMC || interp == VIPS_INTERPRETATION_XYZ ||
                             interp == VIPS_INTERPRETATION_YXY || interp == VIPS_INTERPRETATION_HSV;
    if (cmyk || (other_space && bands_in >= 3)) {
        VipsRef next;
        if (vips_colourspace(cur.get(), next.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) return failed();
        cur = std::move(next);
    }
    VipsBandFormat want;
    switch (vips_image_get_format(cur.get())) {
        case VIPS_FORMAT_UCHAR:
        case VIPS_FORMAT_CHAR: want = VIPS_FORMAT_UCHAR; break;
        case VIPS_FORMAT_USHORT:
        case VIPS_FORMAT_SHORT:
        case VIPS_FORMAT_INT:
        case VIPS_FORMAT_UINT: want = VIPS_FORMAT_USHORT; break;
        default: want = VIPS_FORMAT_FLOAT; break;
    }
    if (vips_image_get_format(cur.get()) != want) {
        VipsRef next;
        if (vips_cast(cur.get(), next.out(), want, nullptr) != 0) return failed();
        cur = std::move(next);
    }
    if (vips_image_get_bands(cur.get()) > 4) {
        VipsRef next;
        if (vips_extract_band(cur.get(), next.out(), 0, "n", 3, nullptr) != 0) return failed();
        cur = std::move(next);
    }
    int bands = vips_image_get_bands(cur.get());
    if (want == VIPS_FORMAT_FLOAT && bands <= 2) {
        // Floating point comes only as RGB or RGBA: spread the grey over the three colours.
        VipsRef grey, alpha, joined;
        if (vips_extract_band(cur.get(), grey.out(), 0, nullptr) != 0) return failed();
        std::vector<VipsImage*> parts = {grey.get(), grey.get(), grey.get()};
        if (bands == 2) {
            if (vips_extract_band(cur.get(), alpha.out(), 1, nullptr) != 0) return failed();
            parts.push_back(alpha.get());
        }
        if (vips_bandjoin(parts.data(), joined.out(), static_cast<int>(parts.size()), nullptr) != 0) return failed();
        cur = std::move(joined);
        bands = vips_image_get_bands(cur.get());
    }
    using umbra::PixelLayout;
    static constexpr PixelLayout k8[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
    static constexpr PixelLayout k16[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16,
                                          PixelLayout::Rgba16};
    const PixelLayout layout = want == VIPS_FORMAT_UCHAR    ? k8[bands - 1]
                               : want == VIPS_FORMAT_USHORT ? k16[bands - 1]
                               : bands == 4                 ? PixelLayout::Rgba32F
                                                            : PixelLayout::Rgb32F;
    const int w = vips_image_get_width(cur.get()), h = vips_image_get_height(cur.get());
    const auto need = umbra::picture_bytes(static_cast<uint32_t>(w), static_cast<uint32_t>(h), layout);
    if (!need || *need > max_bytes)
        return std::unexpected(std::string("the picture would need more than 512 MiB of memory"));
    auto data = pixels_here(cur.get());
    if (!data) return failed();
    auto picture = umbra::Picture::from_buffer(static_cast<uint32_t>(w), static_cast<uint32_t>(h), layout,
                                               std::move(*data));
    if (!picture) return std::unexpected(std::string("the decoded pixels do not match the picture's size"));
    return std::move(*picture);
}

VipsFileName::VipsFileName(const std::string& path) : name_(path) {
    if (path.empty() || path.back() != ']') return;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Not opened: the loader is given the name as it stands and says why it cannot read it.
    if (fd_ >= 0) name_ = "/proc/self/fd/" + std::to_string(fd_);
}

VipsFileName::~VipsFileName() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<umbra::Picture, RgbaFailure> to_rgba8(VipsImage* image, bool opaque_as_rgb) {
    const std::size_t mark = vips_error_mark();
    auto failed = [mark](RgbaFailure::Step step) { return std::unexpected(RgbaFailure{step, take_vips_error(mark)}); };
    g_object_ref(image);
    VipsRef cur(image);
    if (cur.get()->Coding != VIPS_CODING_NONE) {
        VipsRef next;
        if (vips_image_decode(cur.get(), next.out()) != 0) return failed(RgbaFailure::Step::Convert);
        cur = std::move(next);
    }
    const VipsInterpretation interp = vips_image_guess_interpretation(cur.get());
    if (interp != VIPS_INTERPRETATION_MULTIBAND && interp != VIPS_INTERPRETATION_HISTOGRAM &&
        interp != VIPS_INTERPRETATION_FOURIER && interp != VIPS_INTERPRETATION_MATRIX &&
        (interp != VIPS_INTERPRETATION_sRGB || vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR)) {
        // Grey, 16-bit, linear, CMYK and Lab pictures: libvips knows the way to 8-bit sRGB.
        VipsRef next;
        if (vips_colourspace(cur.get(), next.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return failed(RgbaFailure::Step::Convert);
        cur = std::move(next);
    }
    if (vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR) {
        VipsRef next;
        if (vips_cast(cur.get(), next.out(), VIPS_FORMAT_UCHAR, nullptr) != 0) return failed(RgbaFailure::Step::Convert);
        cur = std::move(next);
    }
    int bands = vips_image_get_bands(cur.get());
    if (bands <= 2) {
        VipsRef grey, alpha, joined;
        if (vips_extract_band(cur.get(), grey.out(), 0, nullptr) != 0) return failed(RgbaFailure::Step::Convert);
        std::vector<VipsImage*> parts = {grey.get(), grey.get(), grey.get()};
        if (bands == 2) {
            if (vips_extract_band(cur.get(), alpha.out(), 1, nullptr) != 0) return failed(RgbaFailure::Step::Convert);
            parts.push_back(alpha.get());
        }
        if (vips_bandjoin(parts.data(), joined.out(), static_cast<int>(parts.size()), nullptr) != 0)
            return failed(RgbaFailure::Step::Convert);
        cur = std::move(joined);
    } else if (bands > 4) {
        VipsRef next;
        if (vips_extract_band(cur.get(), next.out(), 0, "n", 4, nullptr) != 0) return failed(RgbaFailure::Step::Convert);
        cur = std::move(next);
    }
    const bool opaque = vips_image_get_bands(cur.get()) == 3;
    if (opaque && !opaque_as_rgb) {
        VipsRef next;
        if (vips_bandjoin_const1(cur.get(), next.out(), 255.0, nullptr) != 0) return failed(RgbaFailure::Step::Convert);
        cur = std::move(next);
    }
    const int w = vips_image_get_width(cur.get()), h = vips_image_get_height(cur.get());
    // Straight into the picture's own buffer (the thread's spare when it is large enough): a
    // whole-picture buffer from libvips copied into another would hold the picture twice at
    // the moment a HEIF decoder still holds its own planes of it.
    auto data = pixels_here(cur.get());
    if (!data) return failed(RgbaFailure::Step::Pixels);
    auto picture = umbra::Picture::from_buffer(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                               opaque && opaque_as_rgb ? umbra::PixelLayout::Rgb8
                                                                       : umbra::PixelLayout::Rgba8,
                                               std::move(*data));
    if (!picture) return std::unexpected(RgbaFailure{RgbaFailure::Step::WrongSize, {}});
    return std::move(*picture);
}

namespace {

// How much a JPEG may be scaled down while it is decoded: leave the longer side at least
// `at_least` pixels long.
int jpeg_shrink_for(const char* filename, uint32_t at_least) {
    if (at_least == 0) return 1;
    VipsRef header;
    if (vips_jpegload(filename, header.out(), nullptr) != 0) return 1;
    return jpeg_shrink_for_size(static_cast<uint32_t>(vips_image_get_width(header.get())),
                                static_cast<uint32_t>(vips_image_get_height(header.get())), at_least);
}

// The picture a direct JPEG decoder gives, in the same kind of buffer to_picture fills; none
// when it gives up, and then libvips's loader decides, a picture too large for memory among
// what it refuses with its own sentence before any pixel is decoded.
std::optional<umbra::Picture> direct_picture(std::unique_ptr<DirectJpeg> jpeg) {
    if (!jpeg) return std::nullopt;
    const auto need = umbra::picture_bytes(jpeg->width(), jpeg->height(), jpeg->layout());
    if (!need || *need > kMaxPictureBytes) return std::nullopt;
    std::vector<uint8_t> out = pixels_to_overwrite(*need);
    if (!jpeg->read_pixels(out)) {
        reuse_pixels(std::move(out));  // for libvips's attempt at the same picture
        return std::nullopt;
    }
    return umbra::Picture::from_buffer(jpeg->width(), jpeg->height(), jpeg->layout(), std::move(out));
}

}  // namespace

std::expected<umbra::Picture, std::string> load_jpeg_file_with_libvips(const std::filesystem::path& path,
                                                                       uint32_t at_least_long_edge) {
    if (auto ok = start(); !ok) return std::unexpected(ok.error());
    const char* f = path.c_str();
    const std::size_t mark = vips_error_mark();
    const int shrink = jpeg_shrink_for(f, at_least_long_edge);
    VipsRef image;
    if (vips_jpegload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, "shrink",
                      shrink, nullptr) != 0)
        return std::unexpected(take_vips_error(mark));
    return to_picture(image.get(), kMaxPictureBytes);
}

std::expected<umbra::Picture, std::string> load_jpeg_bytes_with_libvips(std::span<const uint8_t> bytes) {
    if (auto ok = start(); !ok) return std::unexpected(ok.error());
    // The loader reads the caller's bytes in place; they stay alive until the pixels are out.
    const std::size_t mark = vips_error_mark();
    VipsRef image;
    if (vips_jpegload_buffer(const_cast<uint8_t*>(bytes.data()), bytes.size(), image.out(), "fail_on",
                             VIPS_FAIL_ON_TRUNCATED, nullptr) != 0)
        return std::unexpected(take_vips_error(mark));
    return to_picture(image.get(), kMaxPictureBytes);
}

std::expected<umbra::Picture, std::string> load_file(const std::filesystem::path& path, Format format,
                                                     uint32_t at_least_long_edge) {
    if (auto ok = start(); !ok) return std::unexpected(ok.error());
    const char* f = path.c_str();
    const std::size_t mark = vips_error_mark();
    VipsRef image;
    int rc = -1;
    switch (format) {
        case Format::Jpeg:
            // The everyday JPEG straight from libjpeg; whatever it gives up on, from libvips.
            if (auto picture = direct_picture(DirectJpeg::open_file(path, at_least_long_edge)))
                return std::move(*picture);
            return load_jpeg_file_with_libvips(path, at_least_long_edge);
        case Format::Png: rc = vips_pngload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::Gif: rc = vips_gifload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::WebP: rc = vips_webpload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::Tiff: rc = vips_tiffload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
        case Format::Pnm: rc = vips_ppmload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
        case Format::Hdr: rc = vips_radload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
        case Format::Exr: rc = vips_openexrload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
        case Format::Bmp:
        case Format::Ico:
        case Format::Tga:
        case Format::Dds: rc = vips_magickload(f, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
    }
    if (rc != 0) return std::unexpected(take_vips_error(mark));
    return to_picture(image.get(), kMaxPictureBytes);
}

std::expected<umbra::Picture, std::string> load_bytes(std::span<const uint8_t> bytes, Format format) {
    if (auto ok = start(); !ok) return std::unexpected(ok.error());
    // The loaders read the caller's bytes in place; they stay alive until the pixels are out.
    void* buf = const_cast<uint8_t*>(bytes.data());
    const std::size_t len = bytes.size();
    const std::size_t mark = vips_error_mark();
    VipsRef image;
    int rc = -1;
    switch (format) {
        case Format::Jpeg:
            if (auto picture = direct_picture(DirectJpeg::open_bytes(bytes))) return std::move(*picture);
            return load_jpeg_bytes_with_libvips(bytes);
        // Read top to bottom as the rows are asked for: loaded for random access,
        // libvips would first decode the whole picture into a buffer of its own on a worker of
        // its own, and the pixels would then be copied out of it.
        case Format::Png: rc = vips_pngload_buffer(buf, len, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::Gif: rc = vips_gifload_buffer(buf, len, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::WebP: rc = vips_webpload_buffer(buf, len, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::Tiff: rc = vips_tiffload_buffer(buf, len, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
        case Format::Hdr: rc = vips_radload_buffer(buf, len, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
        case Format::Pnm: {
            VipsSource* source = vips_source_new_from_memory(buf, len);
            if (!source) return std::unexpected(take_vips_error(mark));
            rc = vips_ppmload_source(source, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            VIPS_UNREF(source);
            break;
        }
        case Format::Bmp:
        case Format::Ico:
        case Format::Tga:
        case Format::Dds: rc = vips_magickload_buffer(buf, len, image.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
        case Format::Exr: return std::unexpected(std::string("an OpenEXR picture cannot be decoded from memory"));
    }
    if (rc != 0) return std::unexpected(take_vips_error(mark));
    return to_picture(image.get(), kMaxPictureBytes);
}

}  // namespace imaging
