// The everyday JPEG decoded with libjpeg straight into a picture's buffer, without libvips's
// pipeline in between: its region cache, its threads and its second whole-picture copy cost
// more than the decoding of a camera photo itself.
//
// It gives exactly the pixels libvips's loader gives, because it is the same library run the
// same way: libjpeg's defaults (the accurate integer transform, smooth chroma upsampling), RGB
// out of YCbCr and one channel out of grey, and a shrink-on-load that divides both sides by
// 2, 4 or 8 rounding down, as libvips does (libjpeg itself rounds up; the extra column and
// row are dropped). It takes only what it is sure of: 8-bit YCbCr or grey, baseline or
// progressive, Huffman or arithmetic coded. A CMYK, YCCK or RGB file, one that libjpeg warns
// about (a truncated or corrupt one among them), one with more scans than a photo has, or one
// that fails in any way is given up on, and the libvips loader then decides as before.
// Internal to src/imaging/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "umbra/picture.h"

namespace imaging {

class DirectJpeg {
  public:
    // The header of the JPEG file at `path`, or of `bytes` (which must outlive the decoder).
    // `at_least_long_edge` above 0 scales the picture down while it is decoded as
    // load_file's does. None when the file is not one this decoder takes.
    static std::unique_ptr<DirectJpeg> open_file(const std::filesystem::path& path, uint32_t at_least_long_edge);
    static std::unique_ptr<DirectJpeg> open_bytes(std::span<const uint8_t> bytes);
    ~DirectJpeg();
    DirectJpeg(const DirectJpeg&) = delete;
    DirectJpeg& operator=(const DirectJpeg&) = delete;

    // The picture as it will come out (after any shrink).
    uint32_t width() const;
    uint32_t height() const;
    umbra::PixelLayout layout() const;

    // Writes every row of the picture over `out`, which must hold exactly the picture's bytes
    // (whatever they are: each is written). False when libjpeg failed or warned on the way,
    // the rows then being of no use; the file is read to its end marker either way.
    bool read_pixels(std::vector<uint8_t>& out);

    struct State;

  private:
    explicit DirectJpeg(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// How much a JPEG of w × h may be scaled down while it is decoded (1, 2, 4 or 8): the most
// that leaves the longer side at least `at_least` pixels long (0: not at all). A shorter side
// that would come to nothing (a 1 × 5000 strip) is never scaled: libvips stops the whole
// program on its assertion there.
int jpeg_shrink_for_size(uint32_t w, uint32_t h, uint32_t at_least);

// The libvips loader's decoding of a JPEG, as load_file and load_bytes give it for what the
// direct decoder leaves to it; callable on its own so the two can be held side by side.
std::expected<umbra::Picture, std::string> load_jpeg_file_with_libvips(const std::filesystem::path& path,
                                                                       uint32_t at_least_long_edge);
std::expected<umbra::Picture, std::string> load_jpeg_bytes_with_libvips(std::span<const uint8_t> bytes);

}  // namespace imaging
