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

std::expected<umbra::Picture, std::string> decode_heif_buffer(std::span<const uint8_t> bytes) {
    if (auto ok = imaging::start(); !ok) return std::unexpected("libvips unavailable: " + ok.error());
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
