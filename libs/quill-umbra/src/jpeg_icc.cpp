// Finding the colour profile of a JPEG without decoding it: the profile travels in APP2
// segments tagged "ICC_PROFILE", each carrying its sequence number and the total count, and
// all of them stand before the first scan. Only the headers are read.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "umbra/colormanage.h"

namespace umbra::colormanage {

namespace {

constexpr uint8_t kIccTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

// Reads JPEG segments from any source that can hand over `n` bytes or skip them.
template <class Source>
std::optional<std::vector<uint8_t>> collect_profile(Source& src) {
    uint8_t soi[2];
    if (!src.read(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return std::nullopt;
    std::map<uint8_t, std::vector<uint8_t>> parts;
    int count = -1;
    bool consistent = true;
    for (;;) {
        uint8_t b = 0;
        if (!src.read(&b, 1)) break;
        if (b != 0xFF) return std::nullopt;  // not where a marker must stand: damaged headers
        uint8_t marker = 0xFF;
        while (marker == 0xFF)  // fill bytes
            if (!src.read(&marker, 1)) return std::nullopt;
        if (marker == 0xD9 || marker == 0xDA) break;  // end of image, or the first scan
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        uint8_t len_bytes[2];
        if (!src.read(len_bytes, 2)) return std::nullopt;
        const std::size_t length = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
        if (length < 2) return std::nullopt;
        const std::size_t payload = length - 2;
        if (marker != 0xE2 || payload < sizeof kIccTag + 2) {
            if (!src.skip(payload)) return std::nullopt;
            continue;
        }
        std::vector<uint8_t> data(payload);
        if (!src.read(data.data(), payload)) return std::nullopt;
        if (std::memcmp(data.data(), kIccTag, sizeof kIccTag) != 0) continue;
        const uint8_t seq = data[sizeof kIccTag], total = data[sizeof kIccTag + 1];
        if (count < 0) count = total;
        if (total != count || seq == 0 || seq > total || parts.count(seq)) consistent = false;
        parts[seq].assign(data.begin() + sizeof kIccTag + 2, data.end());
    }
    if (parts.empty() || !consistent || static_cast<int>(parts.size()) != count) return std::nullopt;
    std::vector<uint8_t> out;
    for (auto& [seq, bytes] : parts) out.insert(out.end(), bytes.begin(), bytes.end());
    if (out.empty()) return std::nullopt;
    return out;
}

struct SpanSource {
    std::span<const uint8_t> bytes;
    std::size_t at = 0;
    bool read(uint8_t* out, std::size_t n) {
        if (bytes.size() - at < n) return false;
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return true;
    }
    bool skip(std::size_t n) {
        if (bytes.size() - at < n) return false;
        at += n;
        return true;
    }
};

struct FileSource {
    std::FILE* file;
    bool read(uint8_t* out, std::size_t n) { return n == 0 || std::fread(out, 1, n, file) == n; }
    bool skip(std::size_t n) { return std::fseek(file, static_cast<long>(n), SEEK_CUR) == 0; }
};

}  // namespace

std::optional<std::vector<uint8_t>> read_jpeg_icc_bytes(std::span<const uint8_t> bytes) {
    SpanSource src{bytes};
    return collect_profile(src);
}

std::optional<std::vector<uint8_t>> read_jpeg_icc(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    // Headers are read in small pieces; a buffer of 8 KiB keeps that to a few system calls.
    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
    FileSource src{file.get()};
    return collect_profile(src);
}

}  // namespace umbra::colormanage
