// The one way the program turns a picture file into pixels, and the errors it can meet on
// the way, each shown to the user as one sentence.
//
// decode_image tries the general decoders first; only when they fail does it work through
// a Photoshop composite, a BigTIFF, and the codecs installed on this computer (libheif,
// libjxl and ImageMagick through libvips, LibRaw for camera RAW files), chosen by the
// file's extension or by what its first bytes say it is. decode_by_content never trusts the
// extension (see decode_tiff.h for its TIFF road). Neither applies orientation or colour
// conversion; callers do. Both only read the file, hold no state and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/own_file.h"
#include "umbra/picture.h"

namespace proven_read {
class Held;
}

namespace decode {

struct DecodeError {
    enum class Kind : uint8_t { Unreadable, MissingCodec, NoDecoder, Undecodable };
    Kind kind = Kind::Undecodable;
    // Unreadable: the system's description; MissingCodec and NoDecoder: the lower-case
    // extension without its dot; Undecodable: the detail sentence.
    std::string text;
    // MissingCodec: the name of the package that brings the codec.
    std::string codec;

    static DecodeError unreadable(std::string description) { return {Kind::Unreadable, std::move(description), {}}; }
    static DecodeError missing_codec(std::string ext, std::string codec) {
        return {Kind::MissingCodec, std::move(ext), std::move(codec)};
    }
    static DecodeError no_decoder(std::string ext) { return {Kind::NoDecoder, std::move(ext), {}}; }
    static DecodeError undecodable(std::string detail) { return {Kind::Undecodable, std::move(detail), {}}; }

    // The sentence the user reads.
    std::string sentence() const;
    bool operator==(const DecodeError&) const = default;
};

using Decoded = std::expected<umbra::Picture, DecodeError>;

// `at_least_long_edge` above 0 lets the general decoders scale a JPEG down while decoding
// it, keeping its longer side at least that long (for thumbnails); 0 decodes at full size.
Decoded decode_image(const std::filesystem::path& path, uint32_t at_least_long_edge = 0);

// The same of bytes a job holds (library/proven_read.h): only those bytes are read, and the
// extension of the file they came from stands in for a name's. How every job that records what
// it sees in a photo (its text, a score, tags, an embedding) decodes the file it proved.
Decoded decode_held(const proven_read::Held& held, uint32_t at_least_long_edge = 0);

// The ordinary thumbnail maker: decodes the source, turns it upright by its EXIF orientation,
// brings it to sRGB from its embedded profile or EXIF colour-space note, fits it into
// 360 × 360 and writes the JPEG into a new file at `thumb`. True only when it made the file
// now: anything already standing at the name is never taken for the thumbnail and stays as it
// is. No error text (see thumbs.h for the explanation of a missing one).
// `made`, when given, receives the file written (write_jpeg's).
bool decode_with_exif(const std::filesystem::path& source, const std::filesystem::path& thumb,
                      std::optional<own_file::Identity>* made = nullptr);
// The same at library::bucketed_path(folder, key).
bool decode_with_exif(const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view key);

// Decodes by the file's first bytes alone: the general decoders for a JPEG, PNG, GIF, BMP
// or WebP signature, else the largest preview or a reduced sensor rendering of a TIFF-
// structured file, else "this file holds no picture Orrerium can read".
Decoded decode_by_content(const std::filesystem::path& path);

// A HEIF or AVIF picture already read whole into `bytes`, decoded from them by the installed
// codec that decode_image would use for its file (whose lower-case extension is `ext`): the
// same pixels, taken from the very bytes read, in 8-bit RGB when the picture has no alpha
// (decode_image gives RGBA with an alpha of 255 there). None when the bytes are no HEIF or
// AVIF or no installed codec would decode the file; then decode_image says what it says of
// the file.
std::optional<Decoded> decode_heif_bytes(std::span<const uint8_t> bytes, std::string_view ext);
// The HEIF or AVIF bytes through libvips's HEIF loader, as decode_with_codecs loads a file
// (RGB when opaque, as above).
std::expected<umbra::Picture, std::string> decode_heif_buffer(std::span<const uint8_t> bytes);

// Whether these bytes are a JPEG that ends before its picture does: they begin as a JPEG
// (FF D8 FF) and do not close with its end marker (FF D9). A camera JPEG cut short by a copy,
// a download or a card pulled out early looks like this; the callers ask only about a file the
// decoders could not read, as a JPEG that decodes with data after its end marker is whole.
bool jpeg_ends_early(std::span<const uint8_t> bytes);
// The same of a file, from its first three and last two bytes; false when they cannot be read.
bool jpeg_ends_early(const std::filesystem::path& path);

// True when `force` is set or the extension (ASCII letters lower-cased) is a camera RAW one.
bool is_raw_extension(bool force, std::string_view ext);


struct StoreCodec {
    std::string_view extension;
    std::optional<std::string_view> codec;  // none for an extension no package names
};
// The codec-only table entry of an already lower-cased extension.
std::optional<StoreCodec> store_codec_for(std::string_view ext);
// The package that brings the codec for an extension (lower-cased here), or none.
std::optional<std::string_view> missing_codec_error(std::string_view ext);

// --- the codecs installed on this computer -------------------------------------------------

// Whether an installed codec claims the extension. The claimed set is built once per process
// from what libvips's loaders, libheif's decoders and LibRaw report, and kept until forgotten.
bool codecs_can_decode(std::string_view ext);
// Drops the claimed set; the next query asks the libraries again (a codec installed while
// the program runs becomes usable once a job has started).
void forget_codec_extensions();
// Puts a fixed claimed set (lower-case, no dots) in place of what the libraries report,
// until forgotten: how tests see a computer that lacks a codec.
void set_codec_extensions(const std::vector<std::string>& extensions);
// The first frame or page of a file as 8-bit RGBA through the installed codecs (LibRaw for
// camera RAW files), or the sentence that says which step failed.
std::expected<umbra::Picture, std::string> decode_with_codecs(const std::filesystem::path& path);

}  // namespace decode
