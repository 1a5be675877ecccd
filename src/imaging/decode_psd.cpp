/*
 * Vets a Photoshop file from its leading bytes and section lengths, without decoding pixels. The
 * version check opens the path itself, while the precheck works through the caller's byte reader.
 * It steps over three variable-length sections by their stored lengths, then compares the bytes
 * left with the least the picture data could take.
 */
#include "imaging/decode_psd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace decode {

std::optional<uint16_t> psd_version(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint8_t b[6];
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t r = ::read(fd, b + got, sizeof b - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    if (got < sizeof b || std::memcmp(b, "8BPS", 4) != 0) return std::nullopt;
    return static_cast<uint16_t>((b[4] << 8) | b[5]);
}

std::variant<PsdCanvas, std::string> psd_precheck(const ReadAt& read, uint64_t length) {
    auto u32 = [&](uint64_t at) -> std::optional<uint64_t> {
        uint8_t b[4];
        if (at + 4 > length || !read(at, 4, b)) return std::nullopt;
        return (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    };
    auto u16 = [&](uint64_t at) -> std::optional<uint64_t> {
        uint8_t b[2];
        if (at + 2 > length || !read(at, 2, b)) return std::nullopt;
        return (uint64_t{b[0]} << 8) | b[1];
    };
    const std::string kShortHeader = "the file ends inside its own header";

    // A file too short to hold either field gives 0 here and gets the empty-canvas sentence.
    const uint64_t height = length >= 18 ? u32(14).value_or(0) : 0;
    const uint64_t width = length >= 22 ? u32(18).value_or(0) : 0;
    if (height == 0 || width == 0) return std::string("the Photoshop file declares an empty canvas");
    // Both factors are below 2^32, so the 64-bit product cannot wrap. 16384x16384 is exactly 2^28
    // and still passes.
    if (width * height > (uint64_t{1} << 28))
        return fmt::format("the Photoshop file declares a {}x{} canvas, which is past what Orrerium will decode", width,
                           height);

    if (length < 30) return kShortHeader;
    const auto colour_mode = u32(26);
    if (!colour_mode || 34 + *colour_mode > length) return kShortHeader;
    const auto resources = u32(30 + *colour_mode);
    if (!resources || 38 + *colour_mode + *resources > length) return kShortHeader;
    const auto layers = u32(34 + *colour_mode + *resources);
    if (!layers) return kShortHeader;
    // The 26-byte header, three 4-byte length fields and the 2-byte compression code make 40. With
    // section lengths 0, 100 and 200 the code sits at 338 and the data starts at 340.
    const uint64_t data_start = 40 + *colour_mode + *resources + *layers;
    if (data_start > length) return std::string("the file ends before its picture data");

    const auto channels = u16(12), depth = u16(22), compression = u16(38 + *colour_mode + *resources + *layers);
    if (!channels || !depth || !compression) return kShortHeader;
    const uint64_t available = length - data_start;
    // Uncompressed data has a known size. Run-length data needs at least a 2-byte count and one
    // byte of content for a row of a channel. For other codes one byte is enough.
    uint64_t needed = 1;
    if (*compression == 0)
        needed = height * width * *channels * ((std::max<uint64_t>(*depth, 1) + 7) / 8);
    else if (*compression == 1)
        needed = height * *channels * 3;
    if (available < needed)
        return std::string(
            "this Photoshop file has no flattened composite in it \u2014 re-save it from Photoshop with "
            "\"Maximize Compatibility\" turned on and Orrerium can preview it");
    return PsdCanvas{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

}  // namespace decode
