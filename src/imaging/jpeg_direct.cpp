#include "imaging/jpeg_direct.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace imaging {

namespace {

// A file of more scans than this is left to libvips: photos have about ten, and one made of
// thousands would keep libjpeg busy for nothing (libvips itself takes well over a hundred).
constexpr int kMostScans = 100;
// Rows asked of libjpeg at a time. They land in the picture's buffer itself where libjpeg's
// rows are the picture's; else (a shrink that rounds a side up) in a band the cache holds,
// and are copied on from there.
constexpr JDIMENSION kBandRows = 16;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

}  // namespace

// Everything one decode needs, in one block that stays put while libjpeg holds pointers into it.
struct DirectJpeg::State {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    std::jmp_buf bail;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    int fd;
    uint32_t width;
    uint32_t height;
    int channels;
    JOCTET chunk[kReadChunk];

    ~State() {
        // Safe at any point, after a failure too, and on a structure libjpeg never set up.
        jpeg_destroy_decompress(&cinfo);
        if (fd >= 0) ::close(fd);
    }
};

namespace {

using State = DirectJpeg::State;

State* state_of(j_common_ptr cinfo) { return static_cast<State*>(cinfo->client_data); }

// libjpeg's failures, its warnings (a truncated or corrupt file among them) and a file of too
// many scans all end the attempt at once: back to the setjmp of the step under way.
[[noreturn]] void give_up(j_common_ptr cinfo) { std::longjmp(state_of(cinfo)->bail, 1); }

void on_message(j_common_ptr cinfo, int level) {
    if (level < 0) give_up(cinfo);  // the rest are trace notes
}

void on_progress(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMostScans) give_up(cinfo);
}

void source_start(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
    State* s = state_of(reinterpret_cast<j_common_ptr>(cinfo));
    ssize_t got = 0;
    do {
        got = ::read(s->fd, s->chunk, kReadChunk);
    } while (got < 0 && errno == EINTR);
    // The file ends before its end marker, or cannot be read: libvips's loader says what it
    // makes of that.
    if (got <= 0) give_up(reinterpret_cast<j_common_ptr>(cinfo));
    s->source.next_input_byte = s->chunk;
    s->source.bytes_in_buffer = static_cast<std::size_t>(got);
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    while (static_cast<std::size_t>(count) > src->bytes_in_buffer) {
        count -= static_cast<long>(src->bytes_in_buffer);
        src->fill_input_buffer(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

// The functions below call setjmp, and libjpeg's failures come back into them by longjmp:
// nothing in their frames has a destructor, and nothing set after the setjmp is read after it.

// Reads the header from the state's file (or from `bytes`) and settles the output; false when
// the picture is not one this decoder takes.
bool read_header(State* s, const uint8_t* bytes, std::size_t size, uint32_t at_least_long_edge) {
    jpeg_decompress_struct* const c = &s->cinfo;
    c->err = jpeg_std_error(&s->errors);
    s->errors.error_exit = give_up;
    s->errors.emit_message = on_message;
    c->client_data = s;  // kept by jpeg_create_decompress, which clears the rest
    if (setjmp(s->bail)) return false;
    jpeg_create_decompress(c);
    s->progress.progress_monitor = on_progress;
    c->progress = &s->progress;
    if (s->fd >= 0) {
        s->source.init_source = source_start;
        s->source.fill_input_buffer = source_fill;
        s->source.skip_input_data = source_skip;
        s->source.resync_to_restart = jpeg_resync_to_restart;
        s->source.term_source = source_term;
        s->source.next_input_byte = nullptr;
        s->source.bytes_in_buffer = 0;
        c->src = &s->source;
    } else {
        jpeg_mem_src(c, bytes, static_cast<unsigned long>(size));
    }
    if (jpeg_read_header(c, TRUE) != JPEG_HEADER_OK) return false;
    // libjpeg's own choice of output, which libvips keeps: RGB from YCbCr, grey from grey.
    const bool colour = c->jpeg_color_space == JCS_YCbCr && c->num_components == 3 && c->out_color_space == JCS_RGB;
    const bool grey =
        c->jpeg_color_space == JCS_GRAYSCALE && c->num_components == 1 && c->out_color_space == JCS_GRAYSCALE;
    if ((!colour && !grey) || c->data_precision != 8) return false;
    const int shrink = jpeg_shrink_for_size(c->image_width, c->image_height, at_least_long_edge);
    c->scale_num = 1;
    c->scale_denom = static_cast<unsigned>(shrink);
    jpeg_calc_output_dimensions(c);
    s->channels = grey ? 1 : 3;
    // libjpeg rounds a scaled size up; libvips's picture is the size divided, rounded down,
    // and holds the first rows and columns of libjpeg's.
    s->width = c->image_width / static_cast<unsigned>(shrink);
    s->height = c->image_height / static_cast<unsigned>(shrink);
    return s->width > 0 && s->height > 0 && c->output_width >= s->width && c->output_height >= s->height &&
           c->output_components == s->channels;
}

bool read_rows(State* s, std::vector<uint8_t>* out) {
    jpeg_decompress_struct* const c = &s->cinfo;
    if (setjmp(s->bail)) return false;
    if (!jpeg_start_decompress(c)) return false;
    if (c->output_components != s->channels || c->output_width < s->width || c->output_height < s->height)
        return false;
    const std::size_t keep = std::size_t{s->width} * static_cast<std::size_t>(s->channels);
    const std::size_t full = std::size_t{c->output_width} * static_cast<std::size_t>(c->output_components);
    if (out->size() != keep * s->height) return false;
    const bool in_place = full == keep;
    JSAMPARRAY band = c->mem->alloc_sarray(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE,
                                           static_cast<JDIMENSION>(full), kBandRows);
    uint8_t* const picture = out->data();
    // Every row is read, those past the picture's last too (into the band), and then the end
    // of the file, so that whatever libjpeg has to say about any part of it is heard.
    while (c->output_scanline < c->output_height) {
        const JDIMENSION top = c->output_scanline;
        const JDIMENSION ask = std::min(kBandRows, c->output_height - top);
        JSAMPROW rows[kBandRows];
        for (JDIMENSION i = 0; i < ask; ++i)
            rows[i] = in_place && top + i < s->height ? picture + (top + i) * keep : band[i];
        const JDIMENSION got = jpeg_read_scanlines(c, rows, ask);
        if (got == 0) return false;
        if (!in_place)
            for (JDIMENSION i = 0; i < got && top + i < s->height; ++i)
                std::memcpy(picture + (top + i) * keep, band[i], keep);
    }
    return jpeg_finish_decompress(c);
}

std::unique_ptr<State> fresh_state() {
    auto state = std::make_unique<State>();  // value-initialised: every libjpeg structure zeroed
    state->fd = -1;
    return state;
}

}  // namespace

int jpeg_shrink_for_size(uint32_t w, uint32_t h, uint32_t at_least) {
    if (at_least == 0) return 1;
    const uint32_t longer = std::max(w, h), shorter = std::min(w, h);
    for (uint32_t s : {8u, 4u, 2u})
        if (longer / s >= at_least && shorter / s >= 1) return static_cast<int>(s);
    return 1;
}

DirectJpeg::DirectJpeg(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectJpeg::~DirectJpeg() = default;

std::unique_ptr<DirectJpeg> DirectJpeg::open_file(const std::filesystem::path& path, uint32_t at_least_long_edge) {
    auto state = fresh_state();
    state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->fd < 0) return nullptr;
    if (!read_header(state.get(), nullptr, 0, at_least_long_edge)) return nullptr;
    return std::unique_ptr<DirectJpeg>(new DirectJpeg(std::move(state)));
}

std::unique_ptr<DirectJpeg> DirectJpeg::open_bytes(std::span<const uint8_t> bytes) {
    auto state = fresh_state();
    if (!read_header(state.get(), bytes.data(), bytes.size(), 0)) return nullptr;
    return std::unique_ptr<DirectJpeg>(new DirectJpeg(std::move(state)));
}

uint32_t DirectJpeg::width() const { return state_->width; }
uint32_t DirectJpeg::height() const { return state_->height; }
umbra::PixelLayout DirectJpeg::layout() const {
    return state_->channels == 1 ? umbra::PixelLayout::L8 : umbra::PixelLayout::Rgb8;
}

bool DirectJpeg::read_pixels(std::vector<uint8_t>& out) { return read_rows(state_.get(), &out); }

}  // namespace imaging
