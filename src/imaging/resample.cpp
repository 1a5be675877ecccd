#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imaging/imaging.h"
#include "imaging/vips_image.h"

namespace imaging {

namespace {

uint32_t rounded_side(double v) {
    // Half away from zero; sides are positive, so that is floor(v + 0.5).
    const double r = std::floor(v + 0.5);
    if (!(r >= 1.0)) return 1;
    if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}

}  // namespace

std::pair<uint32_t, uint32_t> fit_into_box(uint32_t w, uint32_t h, uint32_t box) {
    if (w == 0 || h == 0) return {1, 1};
    const double ratio = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
    return {rounded_side(w * ratio), rounded_side(h * ratio)};
}

std::expected<umbra::Picture, std::string> resample_rgb8(const umbra::Picture& picture, uint32_t w, uint32_t h,
                                                         Filter filter) {
    if (auto ok = start(); !ok) return std::unexpected(ok.error());
    // An 8-bit RGB picture is resampled where it lies; a copy of a camera picture costs as
    // much as the resample itself.
    umbra::Picture reduced;
    if (picture.layout != umbra::PixelLayout::Rgb8) reduced = umbra::to_rgb8(picture);
    const umbra::Picture& rgb = picture.layout == umbra::PixelLayout::Rgb8 ? picture : reduced;
    if (rgb.width == 0 || rgb.height == 0 || w == 0 || h == 0)
        return std::unexpected(std::string("the picture has no pixels"));
    if (rgb.width == w && rgb.height == h) return rgb;
    const std::size_t mark = vips_error_mark();
    VipsRef in(vips_image_new_from_memory(rgb.data.data(), rgb.data.size(), static_cast<int>(rgb.width),
                                          static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR));
    if (!in) return std::unexpected(take_vips_error(mark));
    const double hscale = static_cast<double>(w) / rgb.width, vscale = static_cast<double>(h) / rgb.height;
    const VipsKernel kernel = filter == Filter::Average ? VIPS_KERNEL_LINEAR : VIPS_KERNEL_LANCZOS3;
    VipsRef out;
    if (vips_resize(in.get(), out.out(), hscale, "vscale", vscale, "kernel", kernel, nullptr) != 0)
        return std::unexpected(take_vips_error(mark));
    if (vips_image_get_width(out.get()) != static_cast<int>(w) || vips_image_get_height(out.get()) != static_cast<int>(h)) {
        // The resampler rounds its own way; a pixel row or column more or less is cut off or
        // repeated so that the size is exactly the one asked for.
        VipsRef exact;
        if (vips_embed(out.get(), exact.out(), 0, 0, static_cast<int>(w), static_cast<int>(h), "extend",
                       VIPS_EXTEND_COPY, nullptr) != 0)
            return std::unexpected(take_vips_error(mark));
        out = std::move(exact);
    }
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(out.get(), &size);
    if (!mem) return std::unexpected(take_vips_error(mark));
    std::vector<uint8_t> data(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    auto result = umbra::Picture::from_buffer(w, h, umbra::PixelLayout::Rgb8, std::move(data));
    if (!result) return std::unexpected(std::string("the resampled pixels do not match the picture's size"));
    return std::move(*result);
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_stored_size(const std::filesystem::path& path) {
    if (!start()) return std::nullopt;
    const std::size_t mark = vips_error_mark();
    VipsRef header;
    // Reads the headers only; no pixel is decoded.
    if (vips_jpegload(vips_file_name(path.string()).c_str(), header.out(), nullptr) != 0) {
        (void)take_vips_error(mark);
        return std::nullopt;
    }
    return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(vips_image_get_width(header.get())),
                                         static_cast<uint32_t>(vips_image_get_height(header.get()))};
}

bool write_png(const umbra::Picture& picture, const std::filesystem::path& path) {
    if (!start()) return false;
    using umbra::PixelLayout;
    // Floating-point pictures are written as 8 bits; the PNG encoder takes whole numbers.
    const bool floating = picture.layout == PixelLayout::Rgb32F || picture.layout == PixelLayout::Rgba32F;
    const umbra::Picture narrowed = floating ? (umbra::has_alpha(picture.layout) ? umbra::to_rgba8(picture)
                                                                                 : umbra::to_rgb8(picture))
                                             : umbra::Picture{};
    const umbra::Picture& p = floating ? narrowed : picture;
    if (p.width == 0 || p.height == 0) return false;
    const int bands = static_cast<int>(umbra::channels(p.layout));
    const bool wide = umbra::bytes_per_sample(p.layout) == 2;
    const std::size_t mark = vips_error_mark();
    VipsRef image(vips_image_new_from_memory(p.data.data(), p.data.size(), static_cast<int>(p.width),
                                             static_cast<int>(p.height), bands,
                                             wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR));
    if (!image) {
        (void)take_vips_error(mark);
        return false;
    }
    image.get()->Type = bands <= 2 ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                   : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    if (vips_pngsave(image.get(), path.c_str(), "compression", 1, nullptr) != 0) {
        (void)take_vips_error(mark);
        return false;
    }
    return true;
}

}  // namespace imaging
