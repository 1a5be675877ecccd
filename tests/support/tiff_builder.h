// Builds TIFF-structured files byte by byte for tests: directories with any tags, chains
// and SubIFDs between them (loops included), data blocks at known offsets, either byte order;
// and the directories camera files hold: a JPEG preview, an RGB thumbnail, sensor data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tiff_test {

enum Type : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7, SRATIONAL = 10 };

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;  // in the file's byte order; empty with `ifd_refs` set
    std::vector<int> ifd_refs;   // LONG offsets of these directories (SubIFDs)
};

class TiffBuilder {
  public:
    explicit TiffBuilder(bool little = true) : little_(little) { data_.resize(8); }

    Entry shorts(uint16_t tag, std::vector<uint16_t> v) const {
        Entry e{tag, SHORT, static_cast<uint32_t>(v.size()), {}, {}};
        for (auto x : v) put(e.value, x, 2);
        return e;
    }
    Entry longs(uint16_t tag, std::vector<uint32_t> v) const {
        Entry e{tag, LONG, static_cast<uint32_t>(v.size()), {}, {}};
        for (auto x : v) put(e.value, x, 4);
        return e;
    }
    Entry rationals(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v) const {
        Entry e{tag, RATIONAL, static_cast<uint32_t>(v.size()), {}, {}};
        for (auto [n, d] : v) {
            put(e.value, n, 4);
            put(e.value, d, 4);
        }
        return e;
    }
    Entry bytes(uint16_t tag, std::vector<uint8_t> v, uint16_t type = BYTE) const {
        return Entry{tag, type, static_cast<uint32_t>(v.size()), std::move(v), {}};
    }
    Entry sub_ifds(std::vector<int> refs) const {
        return Entry{330, LONG, static_cast<uint32_t>(refs.size()), {}, std::move(refs)};
    }

    // Appends a block of bytes to the file and answers its offset.
    uint32_t add_data(std::span<const uint8_t> bytes) {
        const auto at = static_cast<uint32_t>(data_.size());
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        if (data_.size() % 2) data_.push_back(0);
        return at;
    }

    // A directory; `next` is the index of the directory that follows it in its chain, -1 none.
    int add_ifd(std::vector<Entry> entries, int next = -1) {
        ifds_.push_back({std::move(entries), next});
        return static_cast<int>(ifds_.size()) - 1;
    }
    void set_next(int ifd, int next) { ifds_[ifd].next = next; }
    // The header's first-directory offset, when it must point somewhere odd.
    void set_first_offset(uint32_t offset) { first_override_ = offset; }

    std::vector<uint8_t> build() const {
        std::vector<uint8_t> out = data_;
        out[0] = out[1] = little_ ? 'I' : 'M';
        // Out-of-line values first (their sizes are known), then the directories.
        std::vector<std::vector<uint32_t>> value_at(ifds_.size());
        std::size_t pos = out.size();
        for (std::size_t i = 0; i < ifds_.size(); ++i)
            for (const auto& e : ifds_[i].entries) {
                const std::size_t size = e.ifd_refs.empty() ? e.value.size() : 4 * e.ifd_refs.size();
                value_at[i].push_back(static_cast<uint32_t>(pos));
                if (size > 4) pos += size + (size % 2);
            }
        std::vector<uint32_t> ifd_at;
        for (const auto& ifd : ifds_) {
            ifd_at.push_back(static_cast<uint32_t>(pos));
            pos += 2 + 12 * ifd.entries.size() + 4;
        }
        auto value_of = [&](const Entry& e) {
            if (e.ifd_refs.empty()) return e.value;
            std::vector<uint8_t> v;
            for (int r : e.ifd_refs) put(v, ifd_at[r], 4);
            return v;
        };
        for (std::size_t i = 0; i < ifds_.size(); ++i)
            for (const auto& e : ifds_[i].entries) {
                const auto v = value_of(e);
                if (v.size() > 4) {
                    out.insert(out.end(), v.begin(), v.end());
                    if (v.size() % 2) out.push_back(0);
                }
            }
        for (std::size_t i = 0; i < ifds_.size(); ++i) {
            std::vector<uint8_t> d;
            put(d, ifds_[i].entries.size(), 2);
            for (std::size_t k = 0; k < ifds_[i].entries.size(); ++k) {
                const auto& e = ifds_[i].entries[k];
                const auto v = value_of(e);
                put(d, e.tag, 2);
                put(d, e.type, 2);
                put(d, e.count, 4);
                if (v.size() > 4) {
                    put(d, value_at[i][k], 4);
                } else {
                    auto field = v;
                    field.resize(4, 0);
                    d.insert(d.end(), field.begin(), field.end());
                }
            }
            put(d, ifds_[i].next >= 0 ? ifd_at[ifds_[i].next] : 0, 4);
            out.insert(out.end(), d.begin(), d.end());
        }
        std::vector<uint8_t> header;
        put(header, 42, 2);
        put(header, first_override_ ? *first_override_ : (ifd_at.empty() ? 0 : ifd_at[0]), 4);
        std::copy(header.begin(), header.end(), out.begin() + 2);
        return out;
    }

    void put(std::vector<uint8_t>& out, uint64_t v, int width) const {
        for (int i = 0; i < width; ++i) {
            const int shift = little_ ? 8 * i : 8 * (width - 1 - i);
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    }

  private:
    struct Ifd {
        std::vector<Entry> entries;
        int next = -1;
    };
    bool little_;
    std::vector<uint8_t> data_;
    std::vector<Ifd> ifds_;
    std::optional<uint32_t> first_override_;
};

// A JPEG preview directory pointing at `jpeg` through JPEGInterchangeFormat.
inline std::vector<Entry> jpeg_dir(TiffBuilder& b, const std::vector<uint8_t>& jpeg, uint32_t w, uint32_t h) {
    const uint32_t at = b.add_data(jpeg);
    return {b.longs(256, {w}),  b.longs(257, {h}),  b.shorts(259, {7}), b.shorts(262, {6}),
            b.longs(513, {at}), b.longs(514, {static_cast<uint32_t>(jpeg.size())})};
}

// An uncompressed 8-bit RGB directory holding `rgb` in one strip.
inline std::vector<Entry> rgb_dir(TiffBuilder& b, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
    const uint32_t at = b.add_data(rgb);
    return {b.longs(256, {w}),         b.longs(257, {h}),        b.shorts(258, {8, 8, 8}),
            b.shorts(259, {1}),        b.shorts(262, {2}),       b.longs(273, {at}),
            b.shorts(277, {3}),        b.longs(278, {h}),        b.longs(279, {static_cast<uint32_t>(rgb.size())})};
}

struct Cfa {
    uint32_t width = 40, height = 40;
    uint16_t bits = 16;
    std::vector<uint8_t> pattern = {0, 1, 1, 2};
    uint16_t compression = 1;
    // sample value by colour code (red, green, blue) for every site of that colour
    uint32_t value[3] = {1000, 2000, 3000};
};

// A CFA directory over generated sensor data (one strip).
inline std::vector<Entry> cfa_dir(TiffBuilder& b, const Cfa& c, bool little = true) {
    // Written through a pointer: a value pushed at a time was most of the drawing's time in the
    // test files' unoptimised, instrumented build.
    const std::size_t bytes = c.bits == 8 ? 1 : 2;
    std::vector<uint8_t> data(std::size_t{c.width} * c.height * bytes);
    uint32_t site[4];
    for (int i = 0; i < 4; ++i) site[i] = c.value[std::min<uint8_t>(c.pattern[i], 2)];
    uint8_t* p = data.data();
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x, p += bytes) {
            const uint32_t v = site[(y % 2) * 2 + (x % 2)];
            if (bytes == 1) {
                p[0] = static_cast<uint8_t>(v);
            } else if (little) {
                p[0] = static_cast<uint8_t>(v);
                p[1] = static_cast<uint8_t>(v >> 8);
            } else {
                p[0] = static_cast<uint8_t>(v >> 8);
                p[1] = static_cast<uint8_t>(v);
            }
        }
    const uint32_t at = b.add_data(data);
    return {b.longs(256, {c.width}),  b.longs(257, {c.height}),   b.shorts(258, {c.bits}),
            b.shorts(259, {c.compression}), b.shorts(262, {32803}), b.longs(273, {at}),
            b.shorts(277, {1}),          b.longs(278, {c.height}), b.longs(279, {static_cast<uint32_t>(data.size())}),
            b.shorts(33421, {2, 2}),     b.bytes(33422, c.pattern)};
}

// A DNG as a camera converter writes one, which LibRaw develops: IFD0 holds 16-bit sensor
// data with the colour facts a raw developer needs, an optional Orientation, and any JPEG
// previews stored as loose data blocks (found by a byte scan, as cameras' previews are).
struct Dng {
    uint32_t width = 64, height = 48;
    std::optional<uint16_t> orientation;
    std::vector<std::vector<uint8_t>> previews;
    uint32_t seed = 0;  // shifts every sample, so that two files differ
};

inline std::vector<uint8_t> camera_dng(const Dng& d) {
    TiffBuilder b;
    for (const auto& p : d.previews) b.add_data(p);
    std::vector<uint8_t> data(std::size_t{d.width} * d.height * 2);
    uint8_t* p = data.data();
    for (uint32_t y = 0; y < d.height; ++y)
        for (uint32_t x = 0; x < d.width; ++x, p += 2) {
            const uint16_t v = static_cast<uint16_t>(1000 + d.seed * 7 + x * 30 + y * 20);
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
        }
    const uint32_t at = b.add_data(data);
    auto matrix = b.rationals(50721, {});
    matrix.type = SRATIONAL;
    for (double v : {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434, -0.2040259,
                     1.0572252}) {
        b.put(matrix.value, static_cast<uint32_t>(static_cast<int32_t>(v * 10000)), 4);
        b.put(matrix.value, 10000, 4);
        ++matrix.count;
    }
    std::vector<Entry> entries{b.longs(254, {0}), b.longs(256, {d.width}), b.longs(257, {d.height}),
                               b.shorts(258, {16}), b.shorts(259, {1}), b.shorts(262, {32803}),
                               b.bytes(271, {'T', 'e', 's', 't', 0}, ASCII), b.bytes(272, {'C', 'a', 'm', '0', '1', 0}, ASCII),
                               b.longs(273, {at})};
    if (d.orientation) entries.push_back(b.shorts(274, {*d.orientation}));
    for (auto e : {b.shorts(277, {1}), b.longs(278, {d.height}), b.longs(279, {static_cast<uint32_t>(data.size())}),
                   b.shorts(33421, {2, 2}), b.bytes(33422, {0, 1, 1, 2}), b.bytes(50706, {1, 4, 0, 0}),
                   b.bytes(50708, {'T', 'e', 's', 't', ' ', 'C', 'a', 'm', '1', 0}, ASCII), matrix,
                   b.longs(50717, {65535}), b.shorts(50778, {21})})
        entries.push_back(std::move(e));
    b.add_ifd(std::move(entries));
    return b.build();
}

}  // namespace tiff_test
