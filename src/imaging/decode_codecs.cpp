// The codecs installed on this computer, in the role the platform's codec registry plays
// elsewhere: which extensions they claim, and decoding a file's first frame through them.
#include <libheif/heif.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/raw.h"
#include "imaging/vips_image.h"
#include "core/text.h"

namespace decode {

namespace {

namespace fs = std::filesystem;
using ExtensionSet = std::unordered_set<std::string>;

constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

std::shared_mutex g_lock;
std::shared_ptr<const ExtensionSet> g_extensions;

// One comma- or space-separated list of dotted extensions into the set.
void add_extension(ExtensionSet& set, std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (!text.empty()) set.insert(core::ascii_lower(text));
}

void* collect_loader(void* item, void* a, void*) {
    auto* cls = static_cast<VipsForeignClass*>(item);
    auto* set = static_cast<ExtensionSet*>(a);
    const std::string_view nickname = VIPS_OBJECT_CLASS(cls)->nickname ? VIPS_OBJECT_CLASS(cls)->nickname : "";
    // HEIF files are claimed below by what libheif can actually decode, not by the loader's
    // list, which names .heic and .avif whether or not a decoder for them is installed.
    if (nickname.starts_with("heifload")) return nullptr;
    if (cls->suffs)
        for (const char** s = cls->suffs; *s; ++s) add_extension(*set, *s);
    return nullptr;
}

ExtensionSet build_extension_set() {
    ExtensionSet set;
    if (!imaging::start()) return set;  // nothing is claimed until the set is forgotten
    vips_foreign_map("VipsForeignLoad", collect_loader, &set, nullptr);
    if (vips_type_find("VipsForeignLoad", "heifload") != 0) {
        if (heif_have_decoder_for_format(heif_compression_HEVC))
            for (auto e : {"heic", "heif", "hif", "heics", "heifs"}) set.insert(e);
        if (heif_have_decoder_for_format(heif_compression_AVC))
            for (auto e : {"avci", "avcs"}) set.insert(e);
        if (heif_have_decoder_for_format(heif_compression_AV1))
            for (auto e : {"avif", "avifs"}) set.insert(e);
    }
    for (auto raw : core::kRawExtensions)
        if (imaging::libraw_claims(raw)) set.insert(std::string(raw));
    return set;
}

}  // namespace

bool codecs_can_decode(std::string_view ext) {
    if (ext.empty()) return false;
    std::shared_ptr<const ExtensionSet> set;
    {
        std::shared_lock lock(g_lock);
        set = g_extensions;
    }
    if (!set) {
        // Built outside the lock: two threads that miss together both build, the later stays.
        set = std::make_shared<const ExtensionSet>(build_extension_set());
        std::unique_lock lock(g_lock);
        g_extensions = set;
    }
    return set->contains(core::ascii_lower(ext));
}

void forget_codec_extensions() {
    std::unique_lock lock(g_lock);
    g_extensions.reset();
}

void set_codec_extensions(const std::vector<std::string>& extensions) {
    auto set = std::make_shared<const ExtensionSet>(extensions.begin(), extensions.end());
    std::unique_lock lock(g_lock);
    g_extensions = std::move(set);
}

namespace {

// The first frame of an image libvips opened, as 8-bit RGBA (RGB when `opaque_as_rgb` and it
// has no alpha).
std::expected<umbra::Picture, std::string> codec_pixels(imaging::VipsRef image, std::size_t mark,
                                                        bool opaque_as_rgb = false) {
    if (!image) return std::unexpected("libvips could not open this image: " + imaging::take_vips_error(mark));
    const uint64_t w = static_cast<uint64_t>(vips_image_get_width(image.get()));
    const uint64_t h = static_cast<uint64_t>(vips_image_get_height(image.get()));
    if (w == 0 || h == 0) return std::unexpected(std::string("the image reports zero width or height"));
    if (w * h > kMaxPixels)
        return std::unexpected(fmt::format("the image claims {}x{} pixels, past the size Orrerium will decode", w, h));
    auto rgba = imaging::to_rgba8(image.get(), opaque_as_rgb);
    if (!rgba) {
        switch (rgba.error().step) {
            case imaging::RgbaFailure::Step::Convert:
                return std::unexpected("libvips could not convert this image's colours: " + rgba.error().text);
            case imaging::RgbaFailure::Step::Pixels:
                return std::unexpected("libvips could not read this image's pixels: " + rgba.error().text);
            case imaging::RgbaFailure::Step::WrongSize:
                return std::unexpected(std::string("decoded pixel buffer was the wrong size"));
        }
    }
    return std::move(*rgba);
}

}  // namespace

std::expected<umbra::Picture, std::string> decode_with_codecs(const fs::path& path) {
    if (is_raw_extension(false, core::lower_extension(path))) return imaging::develop_raw(path);
    if (auto ok = imaging::start(); !ok) return std::unexpected("libvips unavailable: " + ok.error());
    const std::size_t mark = imaging::vips_error_mark();
    const imaging::VipsFileName name(path.string());
    // Read top to bottom as the rows are asked for, as decode_heif_buffer does.
    return codec_pixels(imaging::VipsRef(vips_image_new_from_file(name.c_str(), "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                                                  "access", VIPS_ACCESS_SEQUENTIAL, nullptr)),
                        mark);
}

namespace {

// The primary picture of a HEIF or AVIF in memory as libvips's loader has libheif decode it
// (the same image, the same default options: its turn, mirror and crop applied), when it is
// 8-bit colour without alpha; none otherwise, or when libheif fails, and libvips decodes it.
// Asked for interleaved RGB, as libvips asks, libheif converts the picture into planar RGB and
// then interleaves that into a second whole-picture buffer it clears first, in fresh pages;
// libvips then copies that once more. Here libheif stops at its planar RGB, the very values
// it would interleave, and they are interleaved once, into the thread's spare buffer.
std::optional<umbra::Picture> heif_rgb_from_planes(std::span<const uint8_t> bytes) {
    struct Held {
        heif_context* context = heif_context_alloc();
        heif_image_handle* handle = nullptr;
        heif_image* image = nullptr;
        heif_decoding_options* options = heif_decoding_options_alloc();
        ~Held() {
            heif_decoding_options_free(options);
            if (image) heif_image_release(image);
            if (handle) heif_image_handle_release(handle);
            if (context) heif_context_free(context);
        }
    } held;
    if (!held.context || !held.options) return std::nullopt;
    if (heif_context_read_from_memory_without_copy(held.context, bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    if (heif_context_get_primary_image_handle(held.context, &held.handle).code != heif_error_Ok) return std::nullopt;
    if (heif_image_handle_has_alpha_channel(held.handle) || heif_image_handle_get_luma_bits_per_pixel(held.handle) != 8)
        return std::nullopt;
    const int w = heif_image_handle_get_width(held.handle), h = heif_image_handle_get_height(held.handle);
    if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxPixels) return std::nullopt;
    if (heif_decode_image(held.handle, &held.image, heif_colorspace_RGB, heif_chroma_444, held.options).code !=
        heif_error_Ok)
        return std::nullopt;
    const heif_channel channels[] = {heif_channel_R, heif_channel_G, heif_channel_B};
    const uint8_t* planes[3] = {};
    int strides[3] = {};
    for (int c = 0; c < 3; ++c) {
        if (heif_image_get_width(held.image, channels[c]) != w || heif_image_get_height(held.image, channels[c]) != h ||
            heif_image_get_bits_per_pixel_range(held.image, channels[c]) != 8)
            return std::nullopt;
        planes[c] = heif_image_get_plane_readonly(held.image, channels[c], &strides[c]);
        if (!planes[c] || strides[c] < w) return std::nullopt;
    }
    const std::size_t row = std::size_t(w) * 3;
    std::vector<uint8_t> out = imaging::pixels_to_overwrite(row * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        const uint8_t* r = planes[0] + std::size_t(y) * std::size_t(strides[0]);
        const uint8_t* g = planes[1] + std::size_t(y) * std::size_t(strides[1]);
        const uint8_t* b = planes[2] + std::size_t(y) * std::size_t(strides[2]);
        uint8_t* to = out.data() + std::size_t(y) * row;
        for (int x = 0; x < w; ++x, to += 3) {
            to[0] = r[x];
            to[1] = g[x];
            to[2] = b[x];
        }
    }
    auto picture = umbra::Picture::from_buffer(uint32_t(w), uint32_t(h), umbra::PixelLayout::Rgb8, std::move(out));
    if (!picture) return std::nullopt;
    return std::move(*picture);
}

}  // namespace

std::expected<umbra::Picture, std::string> decode_heif_buffer(std::span<const uint8_t> bytes) {
    if (auto ok = imaging::start(); !ok) return std::unexpected("libvips unavailable: " + ok.error());
    if (auto picture = heif_rgb_from_planes(bytes)) return std::move(*picture);
    const std::size_t mark = imaging::vips_error_mark();
    // The loader reads the caller's bytes in place; they outlive the pixels' reading below.
    // Read top to bottom as the rows are asked for: loaded for random access, libvips would
    // decode the picture on a worker of its own into a whole buffer of its own first, faulted
    // in fresh for every picture, and the pixels would then be copied out of it.
    imaging::VipsRef image;
    if (vips_heifload_buffer(const_cast<uint8_t*>(bytes.data()), bytes.size(), image.out(), "fail_on",
                             VIPS_FAIL_ON_TRUNCATED, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0)
        return std::unexpected("libvips could not open this image: " + imaging::take_vips_error(mark));
    // Opaque pictures (a phone's every photo) as RGB: what the scan does with them next reads
    // RGB where it lies.
    return codec_pixels(std::move(image), mark, true);
}

}  // namespace decode
