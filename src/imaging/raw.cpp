/*
 * Develops a camera RAW file into an opaque 8-bit RGBA picture. LibRaw must take its steps in
 * order on one object: open, unpack, process, then copy out. The first step that fails ends the
 * work with a sentence for the caller. libraw_claims answers from the library's build flags,
 * without touching a file.
 */
#include "imaging/raw.h"

#include <libraw/libraw.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

namespace imaging {

namespace {
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;
}  // namespace

// Whether the LibRaw built into this program develops files of this RAW extension. A few
// formats need optional parts that Debian's build may lack.
bool libraw_claims(std::string_view ext) {
    const unsigned caps = libraw_capabilities();
    if (ext == "gpr") return (caps & LIBRAW_CAPS_GPRSDK) != 0;
    if (ext == "x3f") return (caps & LIBRAW_CAPS_X3FTOOLS) != 0;
    // Other text gets true unchecked, even "GPR" in capitals, so the caller must pass a lower-case
    // extension already known to be RAW.
    return true;
}

std::expected<umbra::Picture, std::string> develop_raw(const std::filesystem::path& path) {
    auto raw = std::make_unique<LibRaw>(0);
    raw->imgdata.params.output_bps = 8;
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.user_flip = 0;  // no turning here: callers apply the orientation
    int rc = raw->open_file(path.c_str());
    if (rc != LIBRAW_SUCCESS) return std::unexpected(fmt::format("LibRaw could not open this image: {}", libraw_strerror(rc)));
    // The sizes are known once the file is open, so an oversized image is refused before unpacking
    // and processing spend memory on it.
    const uint64_t w = raw->imgdata.sizes.width, h = raw->imgdata.sizes.height;
    if (w == 0 || h == 0) return std::unexpected(std::string("the image reports zero width or height"));
    if (w * h > kMaxPixels)
        return std::unexpected(fmt::format("the image claims {}x{} pixels, past the size Orrerium will decode", w, h));
    if ((rc = raw->unpack()) != LIBRAW_SUCCESS)
        return std::unexpected(fmt::format("LibRaw could not read the first frame: {}", libraw_strerror(rc)));
    if ((rc = raw->dcraw_process()) != LIBRAW_SUCCESS)
        return std::unexpected(fmt::format("LibRaw could not convert this image's colours: {}", libraw_strerror(rc)));
    rc = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
        raw->dcraw_make_mem_image(&rc), LibRaw::dcraw_clear_mem);
    if (!image || rc != LIBRAW_SUCCESS)
        return std::unexpected(fmt::format("LibRaw could not read this image's pixels: {}", libraw_strerror(rc)));
    if (image->type != LIBRAW_IMAGE_BITMAP || image->bits != 8 || (image->colors != 3 && image->colors != 1))
        return std::unexpected(std::string("decoded pixel buffer was the wrong size"));
    const std::size_t n = std::size_t{image->width} * image->height;
    // The loop below reads n * colors bytes, so a shorter buffer must stop here.
    if (image->data_size < n * image->colors) return std::unexpected(std::string("decoded pixel buffer was the wrong size"));
    std::vector<uint8_t> rgba(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        // A grey image has one sample per pixel, repeated into red, green and blue: pixel 5 reads
        // data[5] three times, where a colour image reads data[15] to data[17].
        for (int c = 0; c < 3; ++c) rgba[4 * i + c] = image->data[i * image->colors + (image->colors == 3 ? c : 0)];
        rgba[4 * i + 3] = 255;
    }
    auto picture = umbra::Picture::from_buffer(image->width, image->height, umbra::PixelLayout::Rgba8, std::move(rgba));
    if (!picture) return std::unexpected(std::string("decoded pixel buffer was the wrong size"));
    return std::move(*picture);
}

}  // namespace imaging
