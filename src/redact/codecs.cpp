/*
 * Turns encoded image bytes into an umbra Picture and a Picture back into encoded bytes, wholly in
 * memory. sniff_format picks the format from the leading bytes, image_size and decode_with_limit
 * dispatch on it to one decoder per format, and the encoders at the end take a Picture and first
 * convert layouts their format can't hold. Decoded rows are packed without padding, and 16-bit
 * samples sit in the machine's byte order. Failures come back as text in the Coded result; the C
 * libraries' error callbacks and jumps stay inside the function that called the library. TIFF work
 * runs under one mutex because libtiff's handlers are shared by the process.
 */
#include "redact/codecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "umbra/bmp.h"

namespace redact {

using umbra::Picture;
using umbra::PixelLayout;

namespace {

std::string limit_error() { return "the picture is larger than the memory limit allows"; }

// Tests whether w * h * bytes_per_pixel would exceed the limit without computing a product that
// could overflow: the first division proves w * h fits before it is multiplied. With w 10, h 5, 3
// bytes and a limit of 100, 10 is within 100 / 5, but 50 exceeds 100 / 3 = 33, so the answer is
// true. A zero side returns early, which also avoids dividing by zero.
bool over_limit(uint64_t w, uint64_t h, uint64_t bytes_per_pixel, uint64_t limit) {
    if (w == 0 || h == 0) return false;
    return w > limit / h || w * h > limit / bytes_per_pixel;
}

// ---- JPEG -----------------------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg only knows the address of mgr, and jpeg_fail casts that
    // address back to the whole JpegError.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return. The text is formatted into the struct first, because
// the jump abandons the library's call stack, and the setjmp branch of the running decoder or
// encoder then cleans up.
void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    longjmp(e->jump, 1);
}
// Swallows warnings and trace messages, so a JPEG whose damage libjpeg only warns about still
// decodes instead of failing.
void jpeg_quiet(j_common_ptr, int) {}

Coded<Picture> jpeg_decode(std::span<const uint8_t> bytes, uint64_t limit, bool header_only) {
    // Zeroed so that jpeg_destroy_decompress in the error branch has nothing to release if
    // creation itself fails.
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    // Built before setjmp because longjmp runs no destructors: an object with heap memory that
    // came to life between setjmp and a failing libjpeg call would leak.
    Picture pic;
    std::string failure;
    if (setjmp(err.jump)) {
        failure = err.message;
        jpeg_destroy_decompress(&cinfo);
        return std::unexpected(failure);
    }
    jpeg_create_decompress(&cinfo);
    // The memory manager exists only once jpeg_create_decompress has run, so the cap can't be set
    // earlier.
    cinfo.mem->max_memory_to_use = static_cast<long>(limit);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    pic.width = cinfo.image_width;
    pic.height = cinfo.image_height;
    // Leaves before the limit check, so the size of a picture too large to decode can still be
    // reported.
    if (header_only) {
        jpeg_destroy_decompress(&cinfo);
        return pic;
    }
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    // Four components cover both CMYK and YCCK files; neither is converted to RGB here.
    if (cinfo.num_components == 4) {
        jpeg_destroy_decompress(&cinfo);
        return std::unexpected("the JPEG stores CMYK colours");
    }
    // Has to be set between reading the header and jpeg_start_decompress, which fixes the
    // conversion. Everything that isn't grey comes out as RGB, matching the channel count used to
    // size the buffer.
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    const unsigned ch = grey ? 1 : 3;
    if (over_limit(pic.width, pic.height, ch, limit)) {
        jpeg_destroy_decompress(&cinfo);
        return std::unexpected(limit_error());
    }
    pic.layout = grey ? PixelLayout::L8 : PixelLayout::Rgb8;
    pic.data.resize(std::size_t{pic.width} * pic.height * ch);
    jpeg_start_decompress(&cinfo);
    // libjpeg advances output_scanline itself with each row it delivers, so the counter serves
    // both as loop condition and as the row's place in the buffer.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pic.data.data() + std::size_t{cinfo.output_scanline} * pic.width * ch;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return pic;
}

// ---- PNG ------------------------------------------------------------------------------------

struct PngRead {
    std::span<const uint8_t> bytes;
    std::size_t at = 0;
    char message[256] = {0};
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    // `at` never passes the end of the bytes, so the subtraction can't wrap. png_error doesn't
    // return, which keeps the copy below from running on a short read.
    if (r->bytes.size() - r->at < n) png_error(png, "the PNG data ends early");
    std::memcpy(out, r->bytes.data() + r->at, n);
    r->at += n;
}
// Copies the message into PngRead before jumping, since the setjmp branch of png_decode reads it
// from there. Longer texts are cut at 255 characters.
void png_fail(png_structp png, png_const_charp msg) {
    auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", msg);
    png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

Coded<Picture> png_decode(std::span<const uint8_t> bytes, uint64_t limit, bool header_only) {
    PngRead r{bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_fail, png_warn);
    if (!png) return std::unexpected("the PNG reader could not start");
    png_infop info = png_create_info_struct(png);
    Picture pic;
    // Declared before setjmp, like pic, so that a jump out of libpng leaves both vectors to be
    // destroyed normally on return.
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(std::string(r.message[0] ? r.message : "the PNG could not be read"));
    }
    // Raises libpng's own width and height ceilings, leaving the memory check in over_limit to
    // decide which pictures are too large.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(png, 64u << 20);  // a compressed text or profile chunk is inflated by libpng itself
    png_set_read_fn(png, &r, png_read_mem);
    png_read_info(png, info);
    pic.width = png_get_image_width(png, info);
    pic.height = png_get_image_height(png, info);
    if (header_only) {
        png_destroy_read_struct(&png, &info, nullptr);
        return pic;
    }
    const int type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // These three transforms reduce the possible inputs to grey, grey with alpha, RGB and RGBA at
    // 8 or 16 bits: palettes become RGB, 1, 2 and 4-bit grey becomes 8-bit, and a transparent
    // colour becomes a real alpha channel.
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // PNG stores 16-bit samples high byte first. The swap puts the low byte first, which is how
    // sample16 reads them on a little-endian machine.
    if (depth == 16) png_set_swap(png);
    png_set_interlace_handling(png);
    // Transforms have to be requested before this call. The colour type, depth and row size asked
    // for after it describe the converted rows, not the ones in the file.
    png_read_update_info(png, info);
    const int out_type = png_get_color_type(png, info);
    const int out_depth = png_get_bit_depth(png, info);
    const bool wide = out_depth == 16;
    switch (out_type) {
        case PNG_COLOR_TYPE_GRAY: pic.layout = wide ? PixelLayout::L16 : PixelLayout::L8; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: pic.layout = wide ? PixelLayout::La16 : PixelLayout::La8; break;
        case PNG_COLOR_TYPE_RGB: pic.layout = wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8; break;
        // Only RGBA is left here, because palettes were already expanded above.
        default: pic.layout = wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8; break;
    }
    if (over_limit(pic.width, pic.height, pic.bytes_per_pixel(), limit)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected(limit_error());
    }
    // The row pointers below are spaced by pic.row_bytes(), so a libpng row of another length
    // would overrun its neighbour or the end of the buffer.
    if (png_get_rowbytes(png, info) != pic.row_bytes()) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::unexpected("the PNG's rows do not match its header");
    }
    pic.data.resize(pic.row_bytes() * pic.height);
    rows.resize(pic.height);
    for (uint32_t y = 0; y < pic.height; ++y) rows[y] = pic.data.data() + std::size_t{y} * pic.row_bytes();
    // Takes all row pointers at once because an interlaced picture is filled in over several
    // passes, each touching rows from the whole height.
    png_read_image(png, rows.data());
    // Reads on to the closing chunk, so a file cut off right after its last row is refused rather
    // than accepted.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return pic;
}

struct PngWrite {
    std::vector<uint8_t> out;
    int type = 0, depth = 8;
    char message[256] = {0};
};
void png_write_mem(png_structp png, png_bytep data, png_size_t n) {
    auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
    w->out.insert(w->out.end(), data, data + n);
}
// Nothing to flush, as png_write_mem appends straight to the vector. The callback is still passed
// so that libpng doesn't fall back on its own file-based one.
void png_flush_mem(png_structp) {}
void png_write_fail(png_structp png, png_const_charp msg) {
    auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
    std::snprintf(w->message, sizeof w->message, "%s", msg);
    png_longjmp(png, 1);
}

// ---- GIF ------------------------------------------------------------------------------------

struct GifRead {
    std::span<const uint8_t> bytes;
    std::size_t at = 0;
};
// Hands out what is left when fewer than n bytes remain: 10 asked for with 4 left returns 4, then
// 0. giflib takes a short count as a read error, which is how a truncated file is noticed.
int gif_read_mem(GifFileType* gif, GifByteType* out, int n) {
    auto* r = static_cast<GifRead*>(gif->UserData);
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), r->bytes.size() - r->at);
    std::memcpy(out, r->bytes.data() + r->at, k);
    r->at += k;
    return static_cast<int>(k);
}

// Decodes the first picture only, placed on a canvas the size of the logical screen. The loop
// reads records in file order, remembers the transparent index from a graphics control extension,
// and stops at the first image. Errors inside the loop set `failure` and break, so the file is
// closed in one place.
Coded<Picture> gif_decode(std::span<const uint8_t> bytes, uint64_t limit, bool header_only) {
    GifRead r{bytes};
    int err = 0;
    GifFileType* gif = DGifOpen(&r, gif_read_mem, &err);
    if (!gif) return std::unexpected(std::string(GifErrorString(err) ? GifErrorString(err) : "the GIF could not be read"));
    Picture pic;
    pic.width = static_cast<uint32_t>(std::max(0, gif->SWidth));
    pic.height = static_cast<uint32_t>(std::max(0, gif->SHeight));
    if (header_only) {
        DGifCloseFile(gif, &err);
        return pic;
    }
    if (over_limit(pic.width, pic.height, 4, limit)) {
        DGifCloseFile(gif, &err);
        return std::unexpected(limit_error());
    }
    pic.layout = PixelLayout::Rgba8;
    // All zero means fully transparent, so the parts of the screen that the frame doesn't cover,
    // and its transparent pixels, need no further work.
    pic.data.assign(std::size_t{pic.width} * pic.height * 4, 0);
    // Colour indices run from 0 to 255, so -1 matches no pixel until an extension names an index.
    int transparent = -1;
    bool done = false;
    std::string failure;
    while (!done) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            failure = GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "the GIF could not be read";
            break;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) {
                failure = "a GIF extension could not be read";
                break;
            }
            // giflib puts the block length in ext[0], followed by the flags, two delay bytes and
            // the transparent index. Bit 0 of the flags says whether that index counts; without it
            // ext[4] is ignored.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
            // The remaining sub-blocks must be drained until giflib returns null, or the next
            // record would be read from the middle of this extension. Setting ext to null after an
            // error ends the loop.
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
                    failure = "a GIF extension could not be read";
                    ext = nullptr;
                }
            }
            if (!failure.empty()) break;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) {
                failure = "the GIF frame could not be read";
                break;
            }
            const GifImageDesc& d = gif->Image;
            // A frame's own colour table takes precedence over the one shared by the file.
            const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
            if (!map || d.Width <= 0 || d.Height <= 0) {
                failure = "the GIF frame has no colours";
                break;
            }
            // The frame's size is stored separately and may exceed the screen's, so the earlier
            // check on the screen doesn't bound it.
            if (over_limit(static_cast<uint64_t>(d.Width), static_cast<uint64_t>(d.Height), 1, limit)) {
                failure = limit_error();
                break;
            }
            std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
            // Maps the i-th stored line to its row within the frame. Interlaced files store every
            // 8th row from 0, every 8th from 4, every 4th from 2, then every 2nd from 1: for a
            // height of 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
            std::vector<int> order(static_cast<std::size_t>(d.Height));
            if (d.Interlace) {
                int k = 0;
                for (int start : {0, 4, 2, 1})
                    for (int y = start; y < d.Height; y += (start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2))
                        order[static_cast<std::size_t>(k++)] = y;
            } else {
                for (int y = 0; y < d.Height; ++y) order[static_cast<std::size_t>(y)] = y;
            }
            for (int i = 0; i < d.Height && failure.empty(); ++i) {
                if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) {
                    failure = "the GIF frame's data is damaged";
                    break;
                }
                const int y = d.Top + order[static_cast<std::size_t>(i)];
                // A line outside the screen is dropped only after it has been read, because the
                // compressed data is one continuous stream and skipping a read would shift all
                // later lines.
                if (y < 0 || static_cast<uint32_t>(y) >= pic.height) continue;
                for (int x = 0; x < d.Width; ++x) {
                    const int px = d.Left + x;
                    if (px < 0 || static_cast<uint32_t>(px) >= pic.width) continue;
                    const int idx = line[static_cast<std::size_t>(x)];
                    if (idx == transparent) continue;
                    uint8_t* o = pic.data.data() + (std::size_t(y) * pic.width + px) * 4;
                    // An index beyond the colour table leaves the three colour bytes at 0, so that
                    // pixel comes out as opaque black.
                    if (idx < map->ColorCount) {
                        o[0] = map->Colors[idx].Red;
                        o[1] = map->Colors[idx].Green;
                        o[2] = map->Colors[idx].Blue;
                    }
                    o[3] = 255;
                }
            }
            done = true;  // the first picture is the photo
        } else if (type == TERMINATE_RECORD_TYPE) {
            failure = "the GIF holds no picture";
            break;
        }
    }
    DGifCloseFile(gif, &err);
    if (!failure.empty()) return std::unexpected(failure);
    return pic;
}

struct GifWrite {
    std::vector<uint8_t> out;
};
// Returns n because giflib compares the count with what it asked for and treats a difference as a
// write error.
int gif_write_mem(GifFileType* gif, const GifByteType* data, int n) {
    auto* w = static_cast<GifWrite*>(gif->UserData);
    w->out.insert(w->out.end(), data, data + n);
    return n;
}

// ---- TIFF -----------------------------------------------------------------------------------

struct MemTiff {
    std::vector<uint8_t> data;
    std::span<const uint8_t> input;
    bool writing = false;
    uint64_t pos = 0;
    std::size_t size() const { return writing ? data.size() : input.size(); }
};
tsize_t mt_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<MemTiff*>(h);
    const uint8_t* src = m->writing ? m->data.data() : m->input.data();
    // Catches a position past the end first; otherwise size minus pos would wrap to a huge count
    // in the line below.
    if (m->pos >= m->size()) return 0;
    const auto k = static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), m->size() - m->pos));
    std::memcpy(buf, src + m->pos, k);
    m->pos += k;
    return static_cast<tsize_t>(k);
}
// Writes at the current position, overwriting bytes already there, since libtiff seeks back to
// patch offsets. Beyond the end the buffer grows and the gap is zero-filled: with 8 bytes present,
// 4 bytes written at 20 make the size 24, with bytes 8 to 19 zero.
tsize_t mt_write(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<MemTiff*>(h);
    if (!m->writing) return 0;
    const auto k = static_cast<std::size_t>(n);
    if (m->pos + k > m->data.size()) m->data.resize(static_cast<std::size_t>(m->pos + k));
    std::memcpy(m->data.data() + m->pos, buf, k);
    m->pos += k;
    return n;
}
toff_t mt_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemTiff*>(h);
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size() : 0;
    m->pos = base + off;
    return m->pos;
}
// Nothing is released here: the MemTiff belongs to the caller, and its data must survive TIFFClose
// because encode_tiff_plain takes it afterwards.
int mt_close(thandle_t) { return 0; }
toff_t mt_size(thandle_t h) { return static_cast<MemTiff*>(h)->size(); }
// Returning 0 reports that mapping isn't available, which leaves libtiff reading through mt_read.
int mt_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mt_unmap(thandle_t, tdata_t, toff_t) {}

// Holds the latest libtiff error text on this thread. It has to be cleared at the start of each
// operation, or tiff_failure would report the message of an earlier picture.
thread_local std::string tiff_message;
void tiff_error(const char*, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    tiff_message = buf;
}

// Installs the error collector and silences warnings for as long as it lives, then restores the
// previous handlers. It must be created after tiff_mutex is locked, so that it is destroyed, and
// the handlers put back, before the lock is released.
struct TiffHandlers {
    TIFFErrorHandler old_error, old_warning;
    TiffHandlers() : old_error(TIFFSetErrorHandler(tiff_error)), old_warning(TIFFSetWarningHandler(nullptr)) {}
    ~TiffHandlers() {
        TIFFSetErrorHandler(old_error);
        TIFFSetWarningHandler(old_warning);
    }
};

std::mutex tiff_mutex;  // libtiff's message handlers are process-wide

std::string tiff_failure(const char* fallback) { return tiff_message.empty() ? fallback : tiff_message; }

// Reads pixels in one of two ways: simple layouts are copied row by row at full depth, 16-bit and
// floating point included, and the rest goes through libtiff's RGBA reader, which yields 8 bits
// per sample.
Coded<Picture> tiff_decode(std::span<const uint8_t> bytes, uint64_t limit, bool header_only) {
    std::lock_guard lock(tiff_mutex);
    TiffHandlers handlers;
    tiff_message.clear();
    MemTiff m;
    m.input = bytes;
    TIFF* t = TIFFClientOpen("photo", "rm", &m, mt_read, mt_write, mt_seek, mt_close, mt_size, mt_map, mt_unmap);
    if (!t) return std::unexpected(tiff_failure("the TIFF could not be opened"));
    // Closes the file on every return path. Being declared after m, handlers and lock, it is
    // destroyed before them, so TIFFClose still has its buffer, its handlers and the mutex.
    struct Closer {
        TIFF* t;
        ~Closer() { TIFFClose(t); }
    } closer{t};
    // A missing size tag leaves 0. A header-only call reports that as it is, while a full decode
    // refuses it below.
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    Picture pic;
    pic.width = w;
    pic.height = h;
    if (header_only) return pic;
    if (w == 0 || h == 0) return std::unexpected("the TIFF has no pixels");
    uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    // Without a photometric tag the samples are taken as grey with 0 as black.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (photometric == PHOTOMETRIC_SEPARATED) return std::unexpected("the TIFF stores CMYK colours");
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    const unsigned base = grey ? 1 : 3;
    // Exactly one sample beyond the colours counts as alpha. An RGB file with 4 samples per pixel
    // qualifies; one with 5 matches neither case and goes to the RGBA reader.
    const bool alpha = spp == base + 1;
    // Direct reading needs interleaved samples in strips, as 8 or 16-bit unsigned integers, or
    // 32-bit floats for RGB only. Floating point grey therefore takes the other route.
    const bool direct = (grey || rgb) && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(t) && (spp == base || alpha) &&
                        ((format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16)) ||
                         (format == SAMPLEFORMAT_IEEEFP && bits == 32 && rgb));
    if (direct) {
        if (bits == 32) pic.layout = alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
        else if (bits == 16) pic.layout = grey ? (alpha ? PixelLayout::La16 : PixelLayout::L16) : (alpha ? PixelLayout::Rgba16 : PixelLayout::Rgb16);
        else pic.layout = grey ? (alpha ? PixelLayout::La8 : PixelLayout::L8) : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
        if (over_limit(w, h, pic.bytes_per_pixel(), limit)) return std::unexpected(limit_error());
        // TIFFReadScanline writes a whole scanline wherever it is pointed, so its length must
        // equal the spacing of the rows in pic.data.
        if (static_cast<uint64_t>(TIFFScanlineSize64(t)) != pic.row_bytes())
            return std::unexpected("the TIFF's rows do not match its header");
        pic.data.resize(pic.row_bytes() * h);
        // Rows are read in ascending order, as libtiff can't reach arbitrary rows inside a
        // compressed strip.
        for (uint32_t y = 0; y < h; ++y)
            if (TIFFReadScanline(t, pic.data.data() + std::size_t{y} * pic.row_bytes(), y, 0) < 0)
                return std::unexpected(tiff_failure("the TIFF's pixel data is damaged"));
        if (bits == 16 && TIFFIsByteSwapped(t) == 0) {
            // libtiff hands samples over in the machine's order already.
        }
        // In this variant 0 means white, so grey values are inverted to match the other layouts: 0
        // becomes 255 at 8 bits, and 1000 becomes 64535 at 16 bits. The loop steps by whole pixels
        // and touches only the first sample, leaving alpha as stored.
        if (photometric == PHOTOMETRIC_MINISWHITE) {
            const std::size_t step = pic.bytes_per_pixel(), sample = bits / 8;
            for (std::size_t at = 0; at < pic.data.size(); at += step) {
                if (sample == 1) pic.data[at] = static_cast<uint8_t>(255 - pic.data[at]);
                else {
                    uint16_t v;
                    std::memcpy(&v, pic.data.data() + at, 2);
                    v = static_cast<uint16_t>(65535 - v);
                    std::memcpy(pic.data.data() + at, &v, 2);
                }
            }
        }
        return pic;
    }
    // Everything else (palettes, YCbCr, tiles, planes, low bit depths) through libtiff's RGBA reader.
    if (over_limit(w, h, 4, limit)) return std::unexpected(limit_error());
    // libtiff fills one packed 32-bit value per pixel, which the TIFFGet macros take apart. The
    // top-left orientation puts the first row of the picture first, as Picture expects.
    std::vector<uint32_t> raster(std::size_t{w} * h);
    if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
        return std::unexpected(tiff_failure("the TIFF's pixels could not be read"));
    // The RGBA reader supplies an alpha value even for files without one, so the channel is kept
    // only when the file declares extra samples.
    const bool keep_alpha = extra_count > 0;
    pic.layout = keep_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    const unsigned ch = keep_alpha ? 4 : 3;
    pic.data.resize(std::size_t{w} * h * ch);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const uint32_t v = raster[i];
        uint8_t* o = pic.data.data() + i * ch;
        o[0] = static_cast<uint8_t>(TIFFGetR(v));
        o[1] = static_cast<uint8_t>(TIFFGetG(v));
        o[2] = static_cast<uint8_t>(TIFFGetB(v));
        if (keep_alpha) o[3] = static_cast<uint8_t>(TIFFGetA(v));
    }
    return pic;
}

// ---- WebP -----------------------------------------------------------------------------------

Coded<Picture> webp_decode(std::span<const uint8_t> bytes, uint64_t limit, bool header_only) {
    // Holds the size and the alpha and animation flags, taken from the header without decoding
    // pixels. Animation is checked only after the header-only return, so image_size still answers
    // for an animated file.
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return std::unexpected("the WebP header could not be read");
    Picture pic;
    pic.width = static_cast<uint32_t>(f.width);
    pic.height = static_cast<uint32_t>(f.height);
    if (header_only) return pic;
    if (f.has_animation) return std::unexpected("the WebP is animated");
    pic.layout = f.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    if (over_limit(pic.width, pic.height, pic.bytes_per_pixel(), limit)) return std::unexpected(limit_error());
    pic.data.resize(pic.row_bytes() * pic.height);
    const auto stride = static_cast<int>(pic.row_bytes());
    // The buffer size is passed along with the stride, so libwebp refuses to decode into a buffer
    // that is too small, and returns null on failure.
    uint8_t* ok = f.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), pic.data.data(), pic.data.size(), stride)
                              : WebPDecodeRGBInto(bytes.data(), bytes.size(), pic.data.data(), pic.data.size(), stride);
    if (!ok) return std::unexpected("the WebP's picture data is damaged");
    return pic;
}

// Copies through memcpy because samples live in a byte buffer and p may not be aligned for T.
template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// One sample of any layout as 16 bits.
uint16_t sample16(const Picture& p, const uint8_t* px, unsigned c) {
    switch (umbra::bytes_per_sample(p.layout)) {
        // Multiplying by 257 repeats the byte in both halves, so the range ends match exactly: 0
        // stays 0, 128 becomes 32896 and 255 becomes 65535.
        case 1: return static_cast<uint16_t>(px[c] * 257);
        case 2: return load<uint16_t>(px + 2 * c);
        default: {
            const float f = load<float>(px + 4 * c);
            // NaN is handled first, because clamp would pass it through to lround. Values outside
            // 0 to 1 are cut off, so 1.5 gives 65535, while 0.5 gives 32768 after rounding.
            const float v = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
            return static_cast<uint16_t>(std::lround(v * 65535.0f));
        }
    }
}

}  // namespace

std::optional<ImageFormat> sniff_format(std::span<const uint8_t> b) {
    // Checks the length before comparing, so short or empty input simply matches nothing.
    const auto at = [&](std::size_t i, std::string_view s) {
        return b.size() >= i + s.size() && std::memcmp(b.data() + i, s.data(), s.size()) == 0;
    };
    if (at(0, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
    if (at(0, "GIF89a") || at(0, "GIF87a")) return ImageFormat::Gif;
    // Bytes 4 to 7 hold the RIFF size, which varies, so only the two names around it are compared.
    if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormat::Webp;
    // The lengths are spelled out because these signatures contain a zero byte: a plain literal
    // would end there and reduce the test to "MM".
    if (at(0, std::string_view("MM\0*", 4)) || at(0, std::string_view("II*\0", 4))) return ImageFormat::Tiff;
    if (at(0, "BM")) return ImageFormat::Bmp;
    return std::nullopt;
}

// Gets the size by running the decoders in header-only mode, where they return before applying the
// limit or allocating pixels. BMP has its own size reader and returns directly.
Coded<std::pair<uint32_t, uint32_t>> image_size(std::span<const uint8_t> bytes, ImageFormat f) {
    // Starts out as an error, so a value outside the enum falls through the switch to a failure
    // instead of an empty size.
    Coded<Picture> head = std::unexpected(std::string("unknown format"));
    switch (f) {
        case ImageFormat::Jpeg: head = jpeg_decode(bytes, kDecodeLimit, true); break;
        case ImageFormat::Png: head = png_decode(bytes, kDecodeLimit, true); break;
        case ImageFormat::Gif: head = gif_decode(bytes, kDecodeLimit, true); break;
        case ImageFormat::Webp: head = webp_decode(bytes, kDecodeLimit, true); break;
        case ImageFormat::Tiff: head = tiff_decode(bytes, kDecodeLimit, true); break;
        case ImageFormat::Bmp: return umbra::bmp::read_size(bytes);
    }
    if (!head) return std::unexpected(head.error());
    return std::pair{head->width, head->height};
}

Coded<Picture> decode_with_limit(std::span<const uint8_t> bytes, ImageFormat f, uint64_t limit) {
    switch (f) {
        case ImageFormat::Jpeg: return jpeg_decode(bytes, limit, false);
        case ImageFormat::Png: return png_decode(bytes, limit, false);
        case ImageFormat::Gif: return gif_decode(bytes, limit, false);
        case ImageFormat::Webp: return webp_decode(bytes, limit, false);
        case ImageFormat::Tiff: return tiff_decode(bytes, limit, false);
        case ImageFormat::Bmp: return umbra::bmp::decode(bytes, limit);
    }
    return std::unexpected("unknown format");
}

// Brings any layout to four 16-bit samples per pixel. Grey is repeated into red, green and blue;
// alpha is the last channel, index 1 for grey and 3 for colour, and pictures without it get 65535,
// fully opaque.
std::vector<uint16_t> to_rgba16(const Picture& p) {
    std::vector<uint16_t> out(std::size_t{p.width} * p.height * 4);
    const unsigned ch = umbra::channels(p.layout);
    const std::size_t bpp = p.bytes_per_pixel();
    for (std::size_t i = 0; i < std::size_t{p.width} * p.height; ++i) {
        const uint8_t* px = p.data.data() + i * bpp;
        uint16_t* o = out.data() + i * 4;
        if (ch <= 2) o[0] = o[1] = o[2] = sample16(p, px, 0);
        else for (unsigned c = 0; c < 3; ++c) o[c] = sample16(p, px, c);
        o[3] = umbra::has_alpha(p.layout) ? sample16(p, px, ch - 1) : 65535;
    }
    return out;
}

// Reads sample 0 alone and drops alpha, so the result is the picture's grey value only for grey
// layouts.
Picture to_l8(const Picture& p) {
    Picture out;
    out.width = p.width;
    out.height = p.height;
    out.layout = PixelLayout::L8;
    out.data.resize(std::size_t{p.width} * p.height);
    const std::size_t bpp = p.bytes_per_pixel();
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        const uint16_t v = sample16(p, p.data.data() + i * bpp, 0);
        // Rounds to the nearest byte and exactly undoes the multiplication by 257 in sample16:
        // 32896 returns to 128. A value of 1000 gives 1128 / 257 = 4, where plain division would
        // give 3.
        out.data[i] = static_cast<uint8_t>((v + 128) / 257);
    }
    return out;
}

Picture convert(const Picture& p, PixelLayout to) {
    if (p.layout == to) return p;
    if (to == PixelLayout::Rgb8) return umbra::to_rgb8(p);
    if (to == PixelLayout::Rgba8) return umbra::to_rgba8(p);
    if (to == PixelLayout::L8) return to_l8(p);
    // 16-bit targets (the TIFF writer's RGBA of a grey picture with alpha).
    const auto wide = to_rgba16(p);
    Picture out;
    out.width = p.width;
    out.height = p.height;
    out.layout = to;
    const unsigned ch = umbra::channels(to);
    // Two bytes per sample are allocated and stored, so `to` must be a 16-bit layout by this
    // point; the 8-bit ones have returned above.
    out.data.resize(std::size_t{p.width} * p.height * ch * 2);
    for (std::size_t i = 0; i < std::size_t{p.width} * p.height; ++i)
        for (unsigned c = 0; c < ch; ++c) {
            // Picks the RGBA column for each target channel. Three and four channels map straight
            // across; with two, channel 0 takes the grey value from column 0 and channel 1 takes
            // alpha from column 3.
            const unsigned from = ch == 4 ? c : ch == 3 ? c : (c == 0 ? 0 : 3);
            store<uint16_t>(out.data.data() + (i * ch + c) * 2, wide[i * 4 + from]);
        }
    return out;
}

// JPEG holds 8-bit grey or RGB without alpha, so other layouts are reduced first: grey ones
// through to_l8, the rest through umbra::to_rgb8. Pictures already in one of the two layouts are
// taken unchanged.
Coded<std::vector<uint8_t>> encode_jpeg(const Picture& in, int quality, std::optional<JfifDensity> density) {
    Picture p;
    if (in.layout == PixelLayout::L8 || in.layout == PixelLayout::Rgb8) p = in;
    else if (in.layout == PixelLayout::La8 || in.layout == PixelLayout::L16 || in.layout == PixelLayout::La16) p = to_l8(in);
    else p = umbra::to_rgb8(in);
    // JPEG headers store each side in 16 bits. If libjpeg's own limit is lower, its refusal
    // arrives through jpeg_fail.
    if (p.width == 0 || p.height == 0 || p.width > 65535 || p.height > 65535)
        return std::unexpected("the picture's size does not fit a JPEG");
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    // Given a null pointer, jpeg_mem_dest allocates the output with malloc and leaves it to the
    // caller, so it must be released with free on success and on failure.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        std::string failure = err.message;
        jpeg_destroy_compress(&cinfo);
        free(buffer);
        return std::unexpected(failure);
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = p.width;
    cinfo.image_height = p.height;
    const bool grey = p.layout == PixelLayout::L8;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Depends on in_color_space, which must be set before it, and resets quality and density, so
    // those must be set after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (density) {
        cinfo.density_unit = density->unit;
        cinfo.X_density = density->x;
        cinfo.Y_density = density->y;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The cast is needed only because libjpeg's row type isn't const; the compressor doesn't
        // write to the samples.
        JSAMPROW row = const_cast<uint8_t*>(p.data.data()) + std::size_t{cinfo.next_scanline} * p.row_bytes();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes can be copied only after jpeg_finish_compress, which flushes the last of them and
    // settles the final buffer address and size.
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return out;
}

Coded<std::vector<uint8_t>> encode_jpeg_q95(const Picture& p, std::optional<JfifDensity> density) {
    return encode_jpeg(p, 95, density);
}

// Writes the samples at their own depth and channel count with only the header set, so no text,
// time or profile chunks are added. Floating point layouts have no PNG counterpart and are
// refused.
Coded<std::vector<uint8_t>> encode_png_plain(const Picture& p) {
    const auto kind = [&]() -> std::pair<int, int> {
        switch (p.layout) {
            case PixelLayout::L8: return {PNG_COLOR_TYPE_GRAY, 8};
            case PixelLayout::La8: return {PNG_COLOR_TYPE_GRAY_ALPHA, 8};
            case PixelLayout::Rgb8: return {PNG_COLOR_TYPE_RGB, 8};
            case PixelLayout::Rgba8: return {PNG_COLOR_TYPE_RGBA, 8};
            case PixelLayout::L16: return {PNG_COLOR_TYPE_GRAY, 16};
            case PixelLayout::La16: return {PNG_COLOR_TYPE_GRAY_ALPHA, 16};
            case PixelLayout::Rgb16: return {PNG_COLOR_TYPE_RGB, 16};
            case PixelLayout::Rgba16: return {PNG_COLOR_TYPE_RGBA, 16};
            default: return {-1, 0};
        }
    }();
    if (kind.first < 0) return std::unexpected("unsupported colour type for PNG (32-bit floating point samples)");
    if (p.width == 0 || p.height == 0) return std::unexpected("a PNG needs at least one pixel");
    std::vector<uint8_t> samples = p.data;
    // Puts the high byte first, as PNG requires, by shifting the value rather than swapping bytes,
    // so the result doesn't depend on the machine's order: 0x1234 is written as 12 34.
    if (kind.second == 16)
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
            uint16_t v;
            std::memcpy(&v, p.data.data() + i, 2);
            samples[i] = static_cast<uint8_t>(v >> 8);
            samples[i + 1] = static_cast<uint8_t>(v);
        }
    PngWrite w;
    w.type = kind.first;
    w.depth = kind.second;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_write_fail, png_warn);
    if (!png) return std::unexpected("the PNG writer could not start");
    png_infop info = png_create_info_struct(png);
    // Allocated before setjmp for the same reason as in png_decode: a jump must not bypass its
    // destructor.
    std::vector<png_bytep> rows(p.height);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(std::string(w.message[0] ? w.message : "the PNG could not be written"));
    }
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_write_fn(png, &w, png_write_mem, png_flush_mem);
    // The lowest real compression level trades file size for speed. The pixels are the same at any
    // level.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, p.width, p.height, w.depth, w.type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (uint32_t y = 0; y < p.height; ++y) rows[y] = samples.data() + std::size_t{y} * p.row_bytes();
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // A member of a local struct isn't moved implicitly on return, so without std::move the whole
    // file would be copied.
    return std::move(w.out);
}

// Writes an uncompressed, interleaved TIFF in any Picture layout, floats included. Like
// tiff_decode it needs the lock, then the handlers, then a cleared message before libtiff is
// called.
Coded<std::vector<uint8_t>> encode_tiff_plain(const Picture& p) {
    std::lock_guard lock(tiff_mutex);
    TiffHandlers handlers;
    tiff_message.clear();
    const unsigned ch = umbra::channels(p.layout), bytes = umbra::bytes_per_sample(p.layout);
    if (p.width == 0 || p.height == 0) return std::unexpected("a TIFF needs at least one pixel");
    MemTiff m;
    m.writing = true;
    // The "l" forces a little-endian file whatever the machine; libtiff swaps the samples itself
    // where that is needed.
    TIFF* t = TIFFClientOpen("copy", "wl", &m, mt_read, mt_write, mt_seek, mt_close, mt_size, mt_map, mt_unmap);
    if (!t) return std::unexpected(tiff_failure("the TIFF writer could not start"));
    const uint64_t row_bytes = uint64_t{p.width} * ch * bytes;
    // Rounds up to the number of rows that reaches about a million bytes per strip, with at least
    // one row. A row of 12000 bytes gives 1011999 / 12000 = 84 rows; one of 2000000 gives 1. The
    // size check above keeps row_bytes from being zero.
    const uint32_t rows_per_strip = static_cast<uint32_t>(std::max<uint64_t>(1, (1000000 + row_bytes - 1) / row_bytes));
    const bool grey = ch <= 2;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bytes * 8));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(ch));
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, bytes == 4 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    // A sample beyond the photometric ones has to be declared. Unassociated alpha says that the
    // colours aren't multiplied by it.
    if (umbra::has_alpha(p.layout)) {
        const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    bool ok = true;
    std::vector<uint8_t> row(static_cast<std::size_t>(row_bytes));
    for (uint32_t y = 0; y < p.height && ok; ++y) {
        // Works on a copy because libtiff takes a non-const buffer and may swap bytes in it, which
        // must not reach the caller's picture.
        std::memcpy(row.data(), p.data.data() + std::size_t{y} * p.row_bytes(), row.size());
        ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
    // TIFFClose reports no result, so the directory is written explicitly to learn whether that
    // succeeded.
    if (ok) ok = TIFFWriteDirectory(t) != 0;
    // Must come before m.data is moved out, as closing may still write through the callbacks.
    TIFFClose(t);
    if (!ok) return std::unexpected(tiff_failure("the TIFF could not be written"));
    return std::move(m.data);
}

Coded<std::vector<uint8_t>> encode_webp_lossless(const Picture& in) {
    const bool alpha = umbra::has_alpha(in.layout);
    const Picture p = alpha ? umbra::to_rgba8(in) : umbra::to_rgb8(in);
    if (p.width == 0 || p.height == 0 || p.width > 16384 || p.height > 16384)
        return std::unexpected("the picture is too large for a WebP (at most 16384 pixels on a side)");
    WebPConfig config;
    if (!WebPConfigInit(&config)) return std::unexpected("the WebP encoder could not start");
    config.lossless = 1;
    // Keeps the colour values under fully transparent pixels, which the encoder may otherwise
    // change to compress better.
    config.exact = 1;
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return std::unexpected("the WebP encoder could not start");
    // Has to be set before the import, which otherwise converts the pixels to YUV and loses exact
    // colours.
    pic.use_argb = 1;
    pic.width = static_cast<int>(p.width);
    pic.height = static_cast<int>(p.height);
    const int stride = static_cast<int>(p.row_bytes());
    const int imported = alpha ? WebPPictureImportRGBA(&pic, p.data.data(), stride) : WebPPictureImportRGB(&pic, p.data.data(), stride);
    if (!imported) {
        WebPPictureFree(&pic);
        return std::unexpected("the WebP encoder ran out of memory");
    }
    // Collects the output in memory that libwebp allocates and that must be cleared on both paths.
    // It is set up after the import, so the import's failure branch has only the picture to free.
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    const int ok = WebPEncode(&config, &pic);
    const int code = pic.error_code;
    WebPPictureFree(&pic);
    if (!ok) {
        WebPMemoryWriterClear(&writer);
        return std::unexpected("the WebP encoder failed (code " + std::to_string(code) + ")");
    }
    std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

// Builds the palette from the colours actually present, so no colour is approximated; a picture
// with too many is refused. The file holds one full-size frame with its own colour table.
Coded<std::vector<uint8_t>> encode_gif_exact(const Picture& in) {
    const Picture p = umbra::to_rgba8(in);
    if (p.width == 0 || p.height == 0 || p.width >= 65536 || p.height >= 65536)
        return std::unexpected("the picture is too large for a GIF (at most 65535 pixels on a side)");
    std::map<uint32_t, int> index;
    std::vector<GifColorType> colours;
    int transparent = -1;
    std::vector<GifPixelType> pixels(std::size_t{p.width} * p.height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t* px = p.data.data() + i * 4;
        // All fully transparent pixels share one palette entry, whatever colour lies beneath. It
        // is left out of `index`, so opaque black gets an entry of its own and doesn't turn
        // transparent.
        if (px[3] == 0) {
            if (transparent < 0) {
                transparent = static_cast<int>(colours.size());
                colours.push_back({0, 0, 0});
            }
            pixels[i] = static_cast<GifPixelType>(transparent);
            continue;
        }
        const uint32_t key = (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
        // emplace inserts only when the key is new and otherwise returns the existing entry, so a
        // repeated colour reuses its number. The key packs the three bytes: 255, 128, 0 becomes
        // 0xFF8000.
        auto [it, fresh] = index.emplace(key, static_cast<int>(colours.size()));
        if (fresh) {
            if (colours.size() >= 256) return std::unexpected("the picture has more than 256 colours");
            colours.push_back({px[0], px[1], px[2]});
        }
        pixels[i] = static_cast<GifPixelType>(it->second);
    }
    // GIF colour tables hold a power of two entries, so the smallest fitting width is chosen and
    // the rest padded with black: 5 colours need 3 bits and 8 entries. A single colour still gets
    // 1 bit and 2 entries.
    int bits = 1;
    while ((1 << bits) < static_cast<int>(colours.size())) ++bits;
    colours.resize(std::size_t{1} << bits, GifColorType{0, 0, 0});
    ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
    if (!map) return std::unexpected("the GIF encoder ran out of memory");
    GifWrite w;
    int err = 0;
    GifFileType* gif = EGifOpen(&w, gif_write_mem, &err);
    if (!gif) {
        GifFreeMapObject(map);
        return std::unexpected(std::string(GifErrorString(err) ? GifErrorString(err) : "the GIF encoder could not start"));
    }
    // Selects GIF89a, the version that defines the graphics control extension used for
    // transparency.
    EGifSetGifVersion(gif, true);
    std::string failure;
    if (EGifPutScreenDesc(gif, static_cast<int>(p.width), static_cast<int>(p.height), bits, 0, nullptr) == GIF_ERROR)
        failure = "the GIF screen could not be written";
    if (failure.empty() && transparent >= 0) {
        // The flag byte marks the transparent index as valid, the next two bytes are a zero delay,
        // and the last is the index, the same fields gif_decode reads. The extension applies to
        // the image that follows, so it must precede the image descriptor.
        const GifByteType gce[4] = {0x01, 0, 0, static_cast<GifByteType>(transparent)};
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_ERROR) failure = "the GIF frame could not be written";
    }
    if (failure.empty() &&
        EGifPutImageDesc(gif, 0, 0, static_cast<int>(p.width), static_cast<int>(p.height), false, map) == GIF_ERROR)
        failure = "the GIF frame could not be written";
    for (uint32_t y = 0; y < p.height && failure.empty(); ++y)
        if (EGifPutLine(gif, pixels.data() + std::size_t{y} * p.width, static_cast<int>(p.width)) == GIF_ERROR)
            failure = "the GIF frame could not be written";
    // Runs even after a failure, since it also releases the encoder, and it writes the trailer, so
    // w.out is complete only afterwards. An earlier failure text is kept over this one.
    if (EGifCloseFile(gif, &err) == GIF_ERROR && failure.empty()) failure = "the GIF could not be finished";
    // giflib made its own copy of the table for the frame, so this one still has to be freed here.
    GifFreeMapObject(map);
    if (!failure.empty()) return std::unexpected(failure);
    return std::move(w.out);
}

}  // namespace redact
