/*
 * Reads BMP files into 8-bit RGB or RGBA pictures and writes 8-bit pictures back out as BMP. One
 * header parser serves both the size query and the decoder, and its result carries file offsets,
 * masks and a signed height on which the later steps rely. Decoding then takes one of two paths,
 * run-length or fixed-stride rows, and both store pixels through one helper that turns file row
 * order into top-down order. Encoding builds the header, an optional grey palette and padded rows
 * in a single byte vector. Failures come back as error strings, and no state outlives a call.
 */
#include "umbra/bmp.h"

#include <bit>
#include <cstring>

namespace umbra::bmp {

namespace {

// Neither reader checks bounds, so callers must first prove that the two or four bytes from `at`
// exist.
uint16_t u16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(std::span<const uint8_t> b, std::size_t at) {
    // Each byte is widened before shifting; promoted to a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
void w16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v));
    o.push_back(static_cast<uint8_t>(v >> 8));
}
void w32(std::vector<uint8_t>& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Width and height are held in 64 bits, so that a negative height can be negated without overflow.
struct Header {
    uint32_t data_offset = 0;
    uint32_t info_size = 0;
    int64_t width = 0;
    int64_t height = 0;  // negative: top row first
    uint16_t bits = 0;
    uint32_t compression = 0;
    uint32_t colours_used = 0;
    uint32_t masks[4] = {0, 0, 0, 0};
};

// Checks the length before each group of fields is read. The first 18 bytes cover the signature,
// the pixel data offset and the size of the info header, which decides how the rest is laid out.
std::expected<Header, std::string> header(std::span<const uint8_t> b) {
    if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return std::unexpected("not a BMP file");
    Header h;
    h.data_offset = u32(b, 10);
    h.info_size = u32(b, 14);
    // The 12-byte header has 16-bit dimensions and neither compression nor masks, so those fields
    // keep their zero defaults, which decode treats as uncompressed.
    if (h.info_size == 12) {
        if (b.size() < 26) return std::unexpected("the BMP header is cut short");
        h.width = u16(b, 18);
        h.height = static_cast<int16_t>(u16(b, 20));
        h.bits = u16(b, 24);
        return h;
    }
    if (h.info_size < 40 || b.size() < 14 + std::size_t{40}) return std::unexpected("the BMP header is cut short");
    h.width = static_cast<int32_t>(u32(b, 18));
    h.height = static_cast<int32_t>(u32(b, 22));
    h.bits = u16(b, 28);
    h.compression = u32(b, 30);
    h.colours_used = u32(b, 46);
    if (h.compression == 3 || h.compression == 6) {
        // Masks follow a 40-byte header, or sit inside a longer one.
        const std::size_t at = 54;
        // The fourth mask, alpha, is read only where the format has room for it; otherwise those
        // bytes may already be palette or pixels.
        const int count = (h.compression == 6 || h.info_size >= 56) ? 4 : 3;
        if (b.size() < at + 4 * std::size_t(count)) return std::unexpected("the BMP header is cut short");
        for (int i = 0; i < count; ++i) h.masks[i] = u32(b, at + 4 * i);
        if (h.info_size < 56 && h.compression == 3) h.masks[3] = 0;
    }
    if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) return std::unexpected("the BMP has no pixels");
    return h;
}

// Extracts one channel and scales it to 0..255. Wide fields keep their top 8 bits; narrow ones are
// scaled with rounding: mask 0x7C00 has width 5 and max 31, so a field of 16 gives (16 * 255 + 15)
// / 31 = 132.
uint8_t from_mask(uint32_t v, uint32_t mask) {
    // An absent channel gives 0; without this exit the shift below would be by 32, which is
    // undefined for a 32-bit value.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int width = std::popcount(mask >> shift);
    uint32_t x = (v & mask) >> shift;
    if (width >= 8) return static_cast<uint8_t>(x >> (width - 8));
    const uint32_t max = (1u << width) - 1;
    return static_cast<uint8_t>((x * 255 + max / 2) / max);
}

}  // namespace

// Looks at the header alone, so a size can be returned for a file that decode later refuses for
// its bit depth, compression or missing pixels.
std::expected<std::pair<uint32_t, uint32_t>, std::string> read_size(std::span<const uint8_t> b) {
    auto h = header(b);
    if (!h) return std::unexpected(h.error());
    const int64_t hh = h->height < 0 ? -h->height : h->height;
    if (h->width > 0xFFFFFFFFll || hh > 0xFFFFFFFFll) return std::unexpected("the BMP is too large");
    return std::pair{static_cast<uint32_t>(h->width), static_cast<uint32_t>(hh)};
}

// `limit` bounds the bytes of the decoded picture, not the file's length, and is tested before the
// pixel buffer is allocated.
std::expected<Picture, std::string> decode(std::span<const uint8_t> b, uint64_t limit) {
    auto hr = header(b);
    if (!hr) return std::unexpected(hr.error());
    const Header& h = *hr;
    const bool top_down = h.height < 0;
    const uint64_t W = static_cast<uint64_t>(h.width), H = static_cast<uint64_t>(top_down ? -h.height : h.height);
    // Alpha needs an explicit non-zero mask; an uncompressed 32-bit file decodes as RGB and its
    // fourth byte is ignored.
    const bool alpha = (h.compression == 3 || h.compression == 6) && h.masks[3] != 0 && (h.bits == 32 || h.bits == 16);
    const unsigned out_channels = alpha ? 4 : 3;
    // With both sides below 2^32 the product fits in 64 bits, and dividing the limit avoids a
    // further multiplication that might not.
    if (W > 0xFFFFFFFFull || H > 0xFFFFFFFFull || W * H > limit / out_channels)
        return std::unexpected("the picture is larger than the memory limit allows");
    const bool palette = h.bits <= 8;
    std::vector<std::array<uint8_t, 3>> colours;
    if (palette) {
        const std::size_t entry = h.info_size == 12 ? 3 : 4;
        // A count of 0 means the full palette for the depth, such as 16 entries at 4 bits. A file
        // may also declare fewer, so every later lookup checks its index.
        std::size_t n = h.colours_used ? h.colours_used : (std::size_t{1} << h.bits);
        if (n > 256) n = 256;
        const std::size_t at = 14 + std::size_t{h.info_size};
        if (at + n * entry > b.size()) return std::unexpected("the BMP palette is cut short");
        // Entries are stored blue, green, red and are swapped to RGB here.
        for (std::size_t i = 0; i < n; ++i) colours.push_back({b[at + i * entry + 2], b[at + i * entry + 1], b[at + i * entry]});
    }
    if (!(h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 || h.bits == 24 || h.bits == 32))
        return std::unexpected("the BMP uses an unsupported bit depth");
    const bool rle = h.compression == 1 || h.compression == 2;
    if (!rle && !(h.compression == 0 || h.compression == 3 || h.compression == 6))
        return std::unexpected("the BMP uses an unsupported compression");
    if (rle && ((h.compression == 1 && h.bits != 8) || (h.compression == 2 && h.bits != 4) || top_down))
        return std::unexpected("the BMP's run-length data does not fit its bit depth");

    Picture pic;
    pic.width = static_cast<uint32_t>(W);
    pic.height = static_cast<uint32_t>(H);
    pic.layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    // The zero fill matters for run-length files: pixels they skip stay black.
    pic.data.assign(W * H * out_channels, 0);
    // Does no bounds check: callers keep x below W and file_row below H. In a bottom-up file with
    // H = 3, file row 0 lands in picture row 2.
    const auto put = [&](uint64_t x, uint64_t file_row, const uint8_t* rgb, uint8_t a) {
        const uint64_t y = top_down ? file_row : H - 1 - file_row;
        uint8_t* o = pic.data.data() + (y * W + x) * out_channels;
        o[0] = rgb[0];
        o[1] = rgb[1];
        o[2] = rgb[2];
        if (alpha) o[3] = a;
    };
    if (h.data_offset > b.size()) return std::unexpected("the BMP pixel data is missing");
    if (rle) {
        std::size_t p = h.data_offset;
        uint64_t x = 0, row = 0;
        const auto index_colour = [&](unsigned idx) -> const uint8_t* {
            static const uint8_t black[3] = {0, 0, 0};
            return idx < colours.size() ? colours[idx].data() : black;
        };
        // Data that stops without an end marker is accepted, and the rows not reached stay black.
        while (p + 1 < b.size() && row < H) {
            const uint8_t count = b[p], value = b[p + 1];
            p += 2;
            if (count > 0) {
                // At 4 bits a run alternates the two halves of its byte: count 5 with value 0x12
                // paints 1, 2, 1, 2, 1. Whatever passes the right edge is dropped.
                for (unsigned i = 0; i < count && x < W; ++i, ++x) {
                    const unsigned idx = h.bits == 8 ? value : ((i & 1) ? (value & 0x0F) : (value >> 4));
                    put(x, row, index_colour(idx), 255);
                }
            } else if (value == 0) {
                x = 0;
                ++row;
            } else if (value == 1) {
                break;
            } else if (value == 2) {
                if (p + 1 >= b.size()) return std::unexpected("the BMP's run-length data is cut short");
                // A jump may carry x past the edge or row past the end; the loop conditions then
                // stop painting, so no clamp is needed here.
                x += b[p];
                row += b[p + 1];
                p += 2;
            } else {
                // A literal stretch of `value` indices, two to a byte at 4 bits: 5 indices take 3
                // bytes.
                const std::size_t bytes = h.bits == 8 ? value : (value + 1u) / 2;
                if (p + bytes > b.size()) return std::unexpected("the BMP's run-length data is cut short");
                for (unsigned i = 0; i < value && x < W; ++i, ++x) {
                    const unsigned idx = h.bits == 8 ? b[p + i] : ((i & 1) ? (b[p + i / 2] & 0x0F) : (b[p + i / 2] >> 4));
                    put(x, row, index_colour(idx), 255);
                }
                // Stretches are padded to an even length, so 3 bytes advance by 4; skipping the
                // pad keeps the following count and value pairs aligned.
                p += (bytes + 1) & ~std::size_t{1};
            }
        }
        return pic;
    }
    // Rows are padded to whole 4-byte units: 5 pixels at 24 bits are 15 bytes, stored as 16.
    const uint64_t stride = ((W * h.bits + 31) / 32) * 4;
    // Dividing the remaining bytes avoids overflow in H * stride; the subtraction cannot wrap
    // because the offset was checked above. The last row must have its padding too.
    if (stride > 0 && H > (b.size() - h.data_offset) / stride) return std::unexpected("the BMP pixel data is cut short");
    uint32_t masks[4] = {h.masks[0], h.masks[1], h.masks[2], h.masks[3]};
    // Uncompressed 16-bit pixels carry no masks and are read as five bits per colour, with the top
    // bit ignored.
    if (h.compression == 0 && h.bits == 16) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
    }
    if (h.compression == 0 && h.bits == 32) {
        masks[0] = 0x00FF0000;
        masks[1] = 0x0000FF00;
        masks[2] = 0x000000FF;
    }
    for (uint64_t row = 0; row < H; ++row) {
        const uint8_t* r = b.data() + h.data_offset + row * stride;
        for (uint64_t x = 0; x < W; ++x) {
            uint8_t rgb[3];
            uint8_t a = 255;
            if (palette) {
                const uint64_t bit = x * h.bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12:
                // byte 1, shift 0, the low half. Depths 1, 4 and 8 never straddle a byte.
                const unsigned idx = (r[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
                if (idx < colours.size()) std::memcpy(rgb, colours[idx].data(), 3);
                else rgb[0] = rgb[1] = rgb[2] = 0;
            } else if (h.bits == 24) {
                rgb[0] = r[x * 3 + 2];
                rgb[1] = r[x * 3 + 1];
                rgb[2] = r[x * 3];
            } else {
                const uint32_t v = h.bits == 16 ? uint32_t{r[x * 2]} | (uint32_t{r[x * 2 + 1]} << 8)
                                                : uint32_t{r[x * 4]} | (uint32_t{r[x * 4 + 1]} << 8) |
                                                      (uint32_t{r[x * 4 + 2]} << 16) | (uint32_t{r[x * 4 + 3]} << 24);
                rgb[0] = from_mask(v, masks[0]);
                rgb[1] = from_mask(v, masks[1]);
                rgb[2] = from_mask(v, masks[2]);
                if (alpha) a = from_mask(v, masks[3]);
            }
            put(x, row, rgb, a);
        }
    }
    return pic;
}

// Grey with alpha is written as plain grey, losing its alpha; 16-bit and floating-point layouts
// are refused, so callers must reduce them first.
std::expected<std::vector<uint8_t>, std::string> encode(const Picture& p) {
    unsigned bits = 0, info = 40;
    switch (p.layout) {
        case PixelLayout::L8:
        case PixelLayout::La8: bits = 8; break;
        case PixelLayout::Rgb8: bits = 24; break;
        // Alpha needs the longer header, which has room for the four masks that header() looks for
        // when reading.
        case PixelLayout::Rgba8: bits = 32, info = 108; break;
        default: return std::unexpected("unsupported colour type for BMP");
    }
    const uint64_t stride = ((uint64_t{p.width} * bits + 31) / 32) * 4;
    const uint64_t palette = bits == 8 ? 1024 : 0;
    const uint64_t offset = 14 + info + palette;
    const uint64_t total = offset + stride * p.height;
    if (total > 0xFFFFFFFFull) return std::unexpected("calculated BMP header size larger than 2^32");
    // Both sides are stored as signed 32-bit values, and a negative height would mean top row
    // first.
    if (p.width > 0x7FFFFFFFu || p.height > 0x7FFFFFFFu) return std::unexpected("the picture is too large for a BMP");
    std::vector<uint8_t> o;
    o.reserve(static_cast<std::size_t>(total));
    o.push_back('B');
    o.push_back('M');
    w32(o, static_cast<uint32_t>(total));
    w32(o, 0);
    w32(o, static_cast<uint32_t>(offset));
    w32(o, info);
    w32(o, p.width);
    w32(o, p.height);  // bottom row first
    w16(o, 1);
    w16(o, static_cast<uint16_t>(bits));
    w32(o, bits == 32 ? 3 : 0);
    w32(o, static_cast<uint32_t>(stride * p.height));
    w32(o, 2835);
    w32(o, 2835);
    w32(o, bits == 8 ? 256 : 0);
    w32(o, 0);
    if (info == 108) {
        w32(o, 0x00FF0000);
        w32(o, 0x0000FF00);
        w32(o, 0x000000FF);
        w32(o, 0xFF000000);
        o.insert(o.end(), {'B', 'G', 'R', 's'});  // LCS_sRGB, stored little-endian
        o.insert(o.end(), 36 + 12, 0);           // endpoints and gamma, unused for sRGB
    }
    // The palette is a grey ramp, so each sample can be written unchanged as its own index.
    if (bits == 8)
        for (unsigned i = 0; i < 256; ++i) {
            o.push_back(static_cast<uint8_t>(i));
            o.push_back(static_cast<uint8_t>(i));
            o.push_back(static_cast<uint8_t>(i));
            o.push_back(0);
        }
    const std::size_t bpp = p.bytes_per_pixel();
    // Testing before decrementing lets the unsigned counter visit row 0 and stop, and writes
    // nothing for a height of 0.
    for (uint32_t row = p.height; row-- > 0;) {
        const uint8_t* r = p.data.data() + std::size_t{row} * p.row_bytes();
        const std::size_t start = o.size();
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* s = r + std::size_t{x} * bpp;
            if (bits == 8) o.push_back(s[0]);
            else if (bits == 24) o.insert(o.end(), {s[2], s[1], s[0]});
            else o.insert(o.end(), {s[2], s[1], s[0], s[3]});
        }
        // Pads by what this row actually wrote, keeping every row exactly one stride long as the
        // size field promises.
        o.insert(o.end(), static_cast<std::size_t>(stride - (o.size() - start)), 0);
    }
    return o;
}

}  // namespace umbra::bmp
