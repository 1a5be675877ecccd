// The painted picture written back as a complete file of the photo's own format with the
// details the survey kept (EXIF cleaned of its pictures here), the proof that those bytes
// read back as the painted picture, and the cut's JPEG with the few details it carries.
// Everything works on bytes in memory; nothing is written to disk here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redact/codecs.h"
#include "redact/survey.h"
#include "umbra/picture.h"
#include "umbra/redact.h"

namespace redact {

template <class T>
using Made = std::expected<T, std::string>;

Made<Bytes> encode_blacked_out_copy(const KeptDetails& kept, const umbra::Picture& painted, std::string_view ext);
Made<Bytes> write_png_copy(const umbra::Picture& painted, const PngKept& kept);
Made<Bytes> write_tiff_copy(const umbra::Picture& painted, const TiffKept& kept);

bool push_jpeg_segment(Bytes& buffer, uint8_t marker, std::span<const uint8_t> payload);
std::optional<Bytes> insert_after_app0(std::span<const uint8_t> jpeg, std::span<const uint8_t> block);

// Nothing when the new bytes are a sound copy of the painted picture with the photo's
// orientation note; else the whole message.
std::optional<std::string> verify_blacked_out_copy(std::span<const uint8_t> photo, std::span<const uint8_t> copy,
                                                   ImageFormat format, const umbra::Picture& painted);
// The sentence of a blacked-out copy that could not be written beside `photo`; the writer of
// the temporary took away what it made.
std::string write_failed_message(const std::filesystem::path& photo, std::string_view system_error);
std::string open_failed_message(const std::filesystem::path& photo, std::string_view error);

// The whole making of a blacked-out copy from the best copy's bytes, in memory: format by
// signature, stored size, orientation, the survey, bounded decoding, paint, the own-format
// writer and the read-back check. A refusal is the sentence the user reads.
struct BlackedOut {
    Bytes bytes;
    uint64_t pixels = 0;
};
Made<BlackedOut> make_blacked_out_copy(std::span<const uint8_t> bytes, std::string_view ext,
                                       const umbra::redact::Quad& quad, const std::filesystem::path& photo);

// The cut's JPEG: quality 95, a fresh EXIF block (Make, Model, Orientation 1, capture time,
// lens, GPS) and the source's RGB colour profile.
Made<Bytes> make_cut_jpeg(const umbra::Picture& straightened, std::span<const uint8_t> source, std::string_view taken_at);

}  // namespace redact
