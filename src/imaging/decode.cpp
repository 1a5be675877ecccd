/*
 * Turns a picture file into pixels by trying decoders in a fixed order, and reports the outcome as
 * a picture or a DecodeError. decode_image and decode_held differ only in where the extension
 * comes from; both run decode_named, which remembers why the general decoders failed and falls
 * through to Photoshop, BigTIFF and the installed codecs. decode_by_content ignores the name and
 * ends in the TIFF preview and sensor helpers, while decode_heif_bytes works from memory. The
 * steps share no open file: they are handed the path and open it anew.
 */
#include "imaging/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/utf8.h"
#include "fullcopy/jpeg_name.h"
#include "imaging/decode_psd.h"
#include "imaging/decode_tiff.h"
#include "imaging/imaging.h"
#include "imaging/vips_image.h"
#include "library/proven_read.h"
#include "imaging/pictures.h"
#include "core/text.h"

namespace decode {

namespace {

namespace fs = std::filesystem;

// Up to `want` bytes from the start of the file through repeated reads. Open and read
// errors come back as errno values.
struct Head {
    // May be shorter than asked for, and after a read error still holds what arrived before it, so
    // callers look at `error` first and then at the size.
    std::vector<uint8_t> bytes;
    int error = 0;
};
Head read_head(const fs::path& path, std::size_t want) {
    Head head;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        head.error = errno;
        return head;
    }
    // Sized in full so read() can write straight into it, then cut to `got` at the end: a 5-byte
    // file asked for 16 gives 5 bytes, not 5 and a zero tail.
    head.bytes.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::read(fd, head.bytes.data() + got, want - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            head.error = errno;
            break;
        }
        // End of file is no error; a short or empty file comes back with `error` still 0.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    head.bytes.resize(got);
    return head;
}

// Whether the first directory of a TIFF-structured file is raw sensor data (a colour filter
// array or linear raw, as DNG files store it). libtiff would hand that back as a grey
// mosaic, which is no picture of the scene.
bool holds_sensor_data(const fs::path& path) {
    const auto tiff = read_tiff_directories(path);
    // Anything without a readable directory counts as no sensor data, which leaves the file to the
    // TIFF decoder and its own error text.
    if (!tiff || tiff->directories.empty()) return false;
    const auto photometric = tiff_uints(tiff->directories.front(), tiff->order, tiff_tags::PhotometricInterpretation);
    // 32803 marks a colour filter array and 34892 linear raw. A missing tag also answers false.
    return !photometric.empty() && (photometric.front() == 32803 || photometric.front() == 34892);
}

constexpr std::string_view kNoPicture = "this file holds no picture Orrerium can read";

// What the first bytes say a file really is when its name hides it: "jxl", "avif", "heic".
std::optional<std::string> sniff_codec_bytes(std::span<const uint8_t> b) {
    // The cap makes a whole file in memory and a 32-byte head give the same answer, which
    // decode_heif_bytes needs in order to agree with decode_named.
    b = b.first(std::min<std::size_t>(b.size(), 32));
    // Twelve bytes cover both the full JPEG XL box and the major brand at offsets 8 to 11, so the
    // comparisons below need no further size check.
    if (b.size() < 12) return std::nullopt;
    if (b[0] == 0xFF && b[1] == 0x0A) return "jxl";
    static constexpr uint8_t kJxlBox[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    if (std::memcmp(b.data(), kJxlBox, 12) == 0) return "jxl";
    if (std::memcmp(b.data() + 4, "ftyp", 4) != 0) return std::nullopt;
    auto brand_at = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(b.data()) + at, 4); };
    auto is_av1 = [](std::string_view brand) { return brand == "avif" || brand == "avis"; };
    if (is_av1(brand_at(8))) return "avif";
    // Compatible brands start at 16, after the four-byte minor version; 32 bytes hold those at 16,
    // 20, 24 and 28. This runs before the HEIF list because an AVIF may carry a general major
    // brand: "mif1" with "avif" at 16 must give "avif", not "heic".
    for (std::size_t at = 16; at + 4 <= b.size() && at <= 28; at += 4)
        if (is_av1(brand_at(at))) return "avif";
    static constexpr std::string_view kHeifBrands[] = {"mif1", "msf1", "heic", "heix", "hevc", "hevx",
                                                       "heim", "heis", "hevm", "hevs", "miaf"};
    for (auto brand : kHeifBrands)
        if (brand_at(8) == brand) return "heic";
    return std::nullopt;
}

std::optional<std::string> sniff_codec_format(const fs::path& path) {
    const Head head = read_head(path, 32);
    // A failed read looks the same as unknown bytes; decode_named then reports the reason it
    // already holds.
    if (head.error != 0) return std::nullopt;
    return sniff_codec_bytes(head.bytes);
}

Decoded decode_photoshop(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(DecodeError::unreadable(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(DecodeError::unreadable(std::strerror(err)));
    }
    // Only the header fields are read here; the reader below reads the file itself.
    int read_error = 0;
    // Fills all `n` bytes or returns false. Only a system error sets `read_error`; running past
    // the end of the file leaves it 0, so a short file is judged by the precheck and not reported
    // as unreadable.
    const ReadAt read = [&](uint64_t offset, std::size_t n, uint8_t* out) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) read_error = errno;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    auto checked = psd_precheck(read, static_cast<uint64_t>(st.st_size));
    ::close(fd);
    // Looked at before the verdict, since a precheck starved by a failed read may refuse a file
    // for the wrong reason.
    if (read_error != 0) return std::unexpected(DecodeError::unreadable(std::strerror(read_error)));
    if (auto* refusal = std::get_if<std::string>(&checked)) return std::unexpected(DecodeError::undecodable(*refusal));

    if (auto ok = imaging::start(); !ok) return std::unexpected(DecodeError::undecodable(ok.error()));
    imaging::VipsRef document;
    const imaging::VipsFileName name(path.string());
    const std::size_t mark = imaging::vips_error_mark();
    try {
        // With this option a truncated file makes the load fail instead of yielding a partly
        // filled picture.
        if (vips_magickload(name.c_str(), document.out(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0)
            return std::unexpected(DecodeError::undecodable(imaging::take_vips_error(mark)));
    } catch (...) {
        return std::unexpected(DecodeError::undecodable("the Photoshop file could not be parsed"));
    }
    std::expected<umbra::Picture, imaging::RgbaFailure> composite;
    try {
        composite = imaging::to_rgba8(document.get());
    } catch (...) {
        return std::unexpected(DecodeError::undecodable("the Photoshop composite could not be read"));
    }
    if (!composite) {
        if (composite.error().step == imaging::RgbaFailure::Step::WrongSize)
            return std::unexpected(DecodeError::undecodable("the Photoshop composite was the wrong size"));
        return std::unexpected(DecodeError::undecodable(composite.error().text));
    }
    const uint64_t width = static_cast<uint64_t>(vips_image_get_width(document.get()));
    const uint64_t height = static_cast<uint64_t>(vips_image_get_height(document.get()));
    // Four bytes per RGBA pixel: a 100 by 50 canvas needs 20000. The sum is done in 64 bits, where
    // even two dimensions at the top of int's range do not overflow.
    if (4 * width * height > composite->data.size())
        return std::unexpected(DecodeError::undecodable("the Photoshop composite is smaller than the canvas it claims"));
    return std::move(*composite);
}

// A BigTIFF that the general decoders refused, handed straight to the TIFF decoder.
std::optional<Decoded> try_bigtiff(const fs::path& path) {
    // None means "not a BigTIFF, go on to the next step"; a returned Decoded, picture or error,
    // ends decode_named's search.
    const Head head = read_head(path, 4);
    if (head.error != 0 || head.bytes.size() < 4) return std::nullopt;
    const auto& b = head.bytes;
    // The version number is 43 (0x2B) in the file's own byte order, hence the two layouts. Classic
    // TIFF has 42 there and is turned away.
    const bool big = (b[0] == 'I' && b[1] == 'I' && b[2] == 0x2B && b[3] == 0) ||
                     (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 0x2B);
    if (!big) return std::nullopt;
    // Opened only to test access, so that a file that cannot be opened is reported as unreadable
    // and not as a decoding failure.
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0)
        return Decoded(std::unexpected(DecodeError::unreadable(std::strerror(errno))));
    else
        ::close(fd);
    auto picture = imaging::load_file(path, imaging::Format::Tiff);
    if (!picture)
        return Decoded(std::unexpected(DecodeError::undecodable("this BigTIFF could not be decoded: " + picture.error())));
    return Decoded(std::move(*picture));
}

}  // namespace

std::string DecodeError::sentence() const {
    switch (kind) {
        case Kind::Unreadable: return "could not read the file: " + text;
        case Kind::MissingCodec:
            return fmt::format(
                ".{} needs the free \"{}\" from Debian's packages, which is not installed on this computer", text, codec);
        case Kind::NoDecoder: return fmt::format("no decoder on this computer can read a .{} image", text);
        case Kind::Undecodable: return "the image data could not be decoded: " + text;
    }
    return text;
}

bool jpeg_ends_early(std::span<const uint8_t> bytes) {
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return false;
    // Below five bytes the start and end markers would have to share a byte: FF D8 FF D9 closes
    // with FF D9, yet holds no picture and counts as cut short.
    return bytes.size() < 5 || bytes[bytes.size() - 2] != 0xFF || bytes[bytes.size() - 1] != 0xD9;
}

bool jpeg_ends_early(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t head[3] = {}, tail[2] = {};
    struct stat st {};
    // The chain stops at its first failure, so the size is used only for a regular file whose
    // three opening bytes were read.
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head, 3, 0) == 3;
    const off_t size = read ? st.st_size : 0;
    if (read && size >= 5) read = ::pread(fd, tail, 2, size - 2) == 2;
    ::close(fd);
    if (!read) return false;
    // Three or four bytes: the head alone is enough, because the overload calls anything this
    // short with a JPEG start cut off.
    if (size < 5) return jpeg_ends_early(std::span<const uint8_t>(head, 3));
    const uint8_t ends[5] = {head[0], head[1], head[2], tail[0], tail[1]};
    return jpeg_ends_early(std::span<const uint8_t>(ends, 5));
}

bool is_raw_extension(bool force, std::string_view ext) {
    if (force) return true;
    return core::is_raw_extension(core::ascii_lower(ext));
}

std::optional<StoreCodec> store_codec_for(std::string_view ext) {
    // The Debian packages that bring each decoder to libheif.
    static constexpr StoreCodec kTable[] = {
        {"heic", "libheif-plugin-libde265"}, {"heif", "libheif-plugin-libde265"},
        {"hif", "libheif-plugin-libde265"},  {"heics", "libheif-plugin-libde265"},
        {"heifs", "libheif-plugin-libde265"}, {"avif", "libheif-plugin-dav1d"},
        {"avifs", "libheif-plugin-dav1d"},
        // No Debian package brings libheif an H.264 decoder, and libvips's own JPEG XL loader
        // comes with libvips: no package to name for these.
        {"avci", std::nullopt},              {"avcs", std::nullopt},
        {"jxl", std::nullopt},
    };
    for (const auto& entry : kTable)
        if (entry.extension == ext) return entry;
    return std::nullopt;
}

std::optional<std::string_view> missing_codec_error(std::string_view ext) {
    if (ext.empty()) return std::nullopt;
    const auto entry = store_codec_for(core::ascii_lower(ext));
    // None here, for an extension outside the table, looks the same to callers as none for a
    // listed extension without a package, such as "jxl".
    if (!entry) return std::nullopt;
    return entry->codec;
}

namespace {

// decode_image of the file at `path`, whose name's extension is `ext` (lower-case): the
// extension of the file the bytes came from when `path` is a name of its own without one.
Decoded decode_named(const fs::path& path, std::string ext, uint32_t at_least_long_edge) {
    // 1. The general decoders, by content when the first bytes are known, else by extension.
    std::string detail;
    {
        // Comes first so that a file that cannot be read ends with the system's reason before any
        // decoder is tried.
        const Head head = read_head(path, 16);
        if (head.error != 0) return std::unexpected(DecodeError::unreadable(std::strerror(head.error)));
        auto format = imaging::format_from_content(head.bytes);
        // The name is asked only when the bytes settle nothing, so a wrong extension does not
        // override a recognised format.
        if (!format) format = imaging::format_from_extension(ext);
        if (!format) {
            detail = "the file's format could not be recognised";
        } else if (*format == imaging::Format::Tiff && holds_sensor_data(path)) {
            detail = "this TIFF holds camera sensor data, which the TIFF decoder does not read";
        } else {
            auto picture = imaging::load_file(path, *format, at_least_long_edge);
            if (picture) return std::move(*picture);
            // Kept, not returned: the later steps may still read the file, and steps 4 and 5 give
            // this reason when they do not.
            detail = std::move(picture.error());
        }
    }
    // 2. Photoshop: the large-document format is refused whatever the file is called.
    if (const auto version = psd_version(path)) {
        if (*version == 2) return std::unexpected(DecodeError::no_decoder("psb"));
        return decode_photoshop(path);
    }
    // 3. BigTIFF.
    if (auto big = try_bigtiff(path)) return std::move(*big);
    // 4. Camera RAW files get no decoding of their own here: callers use their previews.
    if (is_raw_extension(false, ext)) return std::unexpected(DecodeError::undecodable(detail));
    // 5. A HEIF, AVIF or JPEG XL file under another name.
    if (!store_codec_for(ext)) {
        // Only names outside the codec table are sniffed. An AVIF called "photo.jpg" goes on as
        // "avif", so the codec query and the error sentences below use that name. Past this block
        // `ext` is always in the table.
        auto found = sniff_codec_format(path);
        if (!found) return std::unexpected(DecodeError::undecodable(detail));
        ext = std::move(*found);
    }
    // 6. The codecs installed on this computer.
    if (codecs_can_decode(ext)) {
        auto picture = decode_with_codecs(path);
        if (picture) return std::move(*picture);
        return std::unexpected(DecodeError::undecodable(picture.error()));
    }
    // 7. Nothing here can read it.
    if (const auto codec = missing_codec_error(ext)) return std::unexpected(DecodeError::missing_codec(ext, std::string(*codec)));
    // Reached only by table entries without a package: "avci", "avcs" and "jxl".
    return std::unexpected(DecodeError::no_decoder(ext));
}

}  // namespace

Decoded decode_image(const fs::path& path, uint32_t at_least_long_edge) {
    return decode_named(path, core::lower_extension(path), at_least_long_edge);
}

Decoded decode_held(const proven_read::Held& held, uint32_t at_least_long_edge) {
    // The extension travels separately because the held path may be a name without one.
    return decode_named(held.path(), held.extension(), at_least_long_edge);
}

std::optional<Decoded> decode_heif_bytes(std::span<const uint8_t> bytes, std::string_view ext) {
    const auto kind = sniff_codec_bytes(bytes);
    if (!kind || (*kind != "heic" && *kind != "avif")) return std::nullopt;
    // Only where decode_image would reach the same codec for the file: by its own extension
    // when that names a codec, else by what its bytes are.
    const std::string own = core::ascii_lower(ext);
    // A reference to one of two locals, both alive to the end. "hif" is asked about as itself,
    // "jpg" as whatever the bytes are.
    const std::string& by = store_codec_for(own) ? own : *kind;
    // Both must be claimed: for AVIF bytes named .heic on a computer with only an HEVC decoder,
    // "heic" passes but "avif" does not, and the answer is none.
    if (!codecs_can_decode(by) || !codecs_can_decode(*kind)) return std::nullopt;
    auto picture = decode_heif_buffer(bytes);
    // From here a failure is an answer of its own, distinct from the none that sends the caller to
    // decode_image.
    if (!picture) return Decoded(std::unexpected(DecodeError::undecodable(picture.error())));
    return Decoded(std::move(*picture));
}

Decoded decode_by_content(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes; a missing path and a folder get the
    // same sentence.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(DecodeError::unreadable(path.string() + " is not a file"));
    // A recognised signature settles the road: a failure inside this block is returned, and the
    // TIFF road is not tried after it.
    if (const auto name = sniff_image_signature(path)) {
        const Head head = read_head(path, 16);
        if (head.error != 0) return std::unexpected(DecodeError::unreadable(std::strerror(head.error)));
        const auto format = imaging::format_from_content(head.bytes);
        if (!format)  // the file changed between the two reads
            return std::unexpected(DecodeError::undecodable(fmt::format("{}: the file's format could not be recognised", *name)));
        auto picture = imaging::load_file(path, *format);
        if (!picture) return std::unexpected(DecodeError::undecodable(fmt::format("{}: {}", *name, picture.error())));
        return std::move(*picture);
    }
    // Each failure on the TIFF road gives this one sentence; the helpers' own reasons are dropped.
    const auto no_picture = [] { return std::unexpected(DecodeError::undecodable(std::string(kNoPicture))); };
    const auto tiff = read_tiff_directories(path);
    if (!tiff) return no_picture();
    const TiffPick pick = pick_tiff_directory(tiff->order, tiff->directories);
    if (pick.kind == TiffPick::Kind::Preview) {
        const auto bytes = preview_bytes(*tiff, pick.index);
        if (!bytes) return no_picture();
        // A preview is either a complete JPEG, decoded like any other picture in memory, or plain
        // RGB samples whose layout must be taken from the directory's tags.
        if (is_jpeg_preview(tiff->order, tiff->directories[pick.index])) {
            auto picture = imaging::decode_image_bytes(*bytes);
            if (!picture) return no_picture();
            return std::move(*picture);
        }
        auto picture = uncompressed_rgb_preview(tiff->order, tiff->directories[pick.index], *bytes);
        if (!picture) return no_picture();
        return std::move(*picture);
    }
    if (pick.kind == TiffPick::Kind::RawSensor) {
        auto picture = render_cfa(*tiff, pick.index);
        if (!picture) return no_picture();
        return std::move(*picture);
    }
    return no_picture();
}

}  // namespace decode
