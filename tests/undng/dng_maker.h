// DNGs made byte by byte for the unpacking tests: a small TIFF-based camera RAW file (with an
// EXIF capture date and as much filler as a test needs to span several 64 KiB blocks), the
// embedded-original container built around it (length, block table, one zlib stream per
// block, a resource-fork tail), and a DNG whose first directory carries the three
// original-RAW tags, the digest right or wrong, an XMP packet and a capture date.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/tiff_builder.h"

namespace undng_test {

using Bytes = std::vector<uint8_t>;

inline Bytes text_bytes(const std::string& s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
}

// A little-endian TIFF with DateTimeOriginal `date` in its EXIF directory (none when empty)
// and `filler` bytes of varied data, so that it compresses but not to nothing.
inline Bytes camera_raw(const std::string& date, std::size_t filler, uint32_t seed = 1, bool little = true) {
    tiff_test::TiffBuilder b(little);
    Bytes data(filler);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& v : data) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>((x >> 16) & 0x3F);
    }
    const uint32_t at = b.add_data(data);
    std::vector<tiff_test::Entry> ifd0{b.longs(256, {16}), b.longs(257, {16}), b.longs(273, {at}),
                                       b.longs(279, {static_cast<uint32_t>(filler)})};
    if (!date.empty()) {
        const int exif = 1;
        ifd0.push_back(tiff_test::Entry{34665, tiff_test::LONG, 1, {}, {exif}});
        b.add_ifd(std::move(ifd0));
        b.add_ifd({b.bytes(36867, text_bytes(date), tiff_test::ASCII)});
    } else {
        b.add_ifd(std::move(ifd0));
    }
    return b.build();
}

inline void put_be32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The container: big-endian length, N + 1 block positions, the zlib blocks and `tail`.
inline Bytes container(const Bytes& raw, const Bytes& tail = text_bytes("resource fork", false)) {
    const std::size_t n = (raw.size() + 65535) / 65536;
    std::vector<Bytes> blocks;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = std::min<std::size_t>(65536, raw.size() - 65536 * i);
        uLongf size = compressBound(len);
        Bytes z(size);
        compress2(z.data(), &size, raw.data() + 65536 * i, len, 6);
        z.resize(size);
        blocks.push_back(std::move(z));
    }
    Bytes out;
    put_be32(out, static_cast<uint32_t>(raw.size()));
    uint32_t pos = static_cast<uint32_t>(4 * n + 8);
    for (std::size_t i = 0; i <= n; ++i) {
        put_be32(out, pos);
        if (i < n) pos += static_cast<uint32_t>(blocks[i].size());
    }
    for (const auto& z : blocks) out.insert(out.end(), z.begin(), z.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

inline std::array<uint8_t, 16> md5(const Bytes& b) {
    std::array<uint8_t, 16> out{};
    unsigned int len = 0;
    EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

struct DngSpec {
    std::optional<std::string> name = "IMG_0001.CR2";
    std::optional<Bytes> data;  // the OriginalRawFileData value; none leaves the tag out
    enum class Digest { Right, Wrong, None } digest = Digest::Right;
    std::optional<std::string> xmp;
    std::string dng_date;  // DateTime of the DNG's IFD0
    bool little = true;
};

inline Bytes make_dng(const DngSpec& s) {
    tiff_test::TiffBuilder b(s.little);
    std::vector<tiff_test::Entry> e{b.longs(254, {0}), b.longs(256, {8}), b.longs(257, {8})};
    if (!s.dng_date.empty()) e.push_back(b.bytes(306, text_bytes(s.dng_date), tiff_test::ASCII));
    if (s.xmp) e.push_back(b.bytes(700, text_bytes(*s.xmp, false), tiff_test::BYTE));
    if (s.name) e.push_back(b.bytes(50827, text_bytes(*s.name), tiff_test::BYTE));
    if (s.data) {
        e.push_back(b.bytes(50828, *s.data, tiff_test::UNDEFINED));
        if (s.digest != DngSpec::Digest::None) {
            auto d = md5(*s.data);
            if (s.digest == DngSpec::Digest::Wrong) d[0] ^= 0xFF;
            e.push_back(b.bytes(50973, Bytes(d.begin(), d.end()), tiff_test::BYTE));
        }
    }
    std::sort(e.begin(), e.end(), [](const auto& a, const auto& c) { return a.tag < c.tag; });
    b.add_ifd(std::move(e));
    return b.build();
}

inline void write(const std::filesystem::path& p, const Bytes& b) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace undng_test
