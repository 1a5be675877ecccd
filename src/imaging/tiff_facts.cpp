/*
 * Counts how many of eleven chosen tags occur in a TIFF file's first directory and in the Exif and
 * GPS directories it points to. count_facts checks the header, settles the byte order and follows
 * the chain, while walk_tiff_directory checks one directory's entries and calls itself for the
 * directories they point to. The byte order must be settled before the other numbers are read, as
 * it decides how their bytes combine. Later directories in the chain add no facts, but a fault in
 * one still turns the result into 0.
 */
#include "imaging/tiff_facts.h"

#include <optional>
#include <set>

namespace tiff_facts {

namespace {

// The TIFF structure read through the caller's reader, every value checked to lie inside the
// file before it is read.
class TiffReader {
  public:
    TiffReader(uint64_t size, const ReadAt& read) : size_(size), read_(read) {}
    uint64_t size() const { return size_; }
    bool big_endian = false;

    std::optional<uint32_t> u16(uint64_t at) {
        uint8_t b[2];
        if (!read(at, b, 2)) return std::nullopt;
        return big_endian ? (uint32_t{b[0]} << 8) | b[1] : (uint32_t{b[1]} << 8) | b[0];
    }
    std::optional<uint32_t> u32(uint64_t at) {
        uint8_t b[4];
        if (!read(at, b, 4)) return std::nullopt;
        return big_endian ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]
                          : (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
    }
    std::optional<uint32_t> u8(uint64_t at) {
        uint8_t b;
        if (!read(at, &b, 1)) return std::nullopt;
        return b;
    }

  private:
    bool read(uint64_t at, uint8_t* out, std::size_t n) {
        // Subtracting after the first test cannot wrap, while at + n could for a huge offset. With
        // size_ 100, four bytes at 98 are refused because 4 > 2.
        if (at > size_ || n > size_ - at) return false;
        return read_(at, out, n);
    }
    uint64_t size_ = 0;
    // Held by reference, so the caller's function must outlive this object.
    const ReadAt& read_;
};

enum class DirKind { Main, Exif, Gps, Interop };
constexpr uint32_t kTypeSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// One directory: marks its facts when `mark`, follows its pointers, and answers the offset
// of the next directory; none on a fault.
std::optional<uint32_t> walk_tiff_directory(TiffReader& r, uint64_t offset, DirKind kind, bool mark,
                                            std::set<uint32_t>& facts, int depth = 0) {
    // Main is depth 0, Exif and GPS 1, Interop 2, which is as deep as the pointer rules below
    // lead.
    if (depth > 2) return std::nullopt;
    const auto count = r.u16(offset);
    if (!count) return std::nullopt;
    const uint64_t entries = offset + 2;
    // The entries and the four-byte link after them must fit: 3 entries at offset 8 need 10 + 36 +
    // 4 = 50 bytes.
    if (entries + uint64_t{*count} * 12 + 4 > r.size()) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
        const uint64_t e = entries + uint64_t{i} * 12;
        const auto tag = r.u16(e);
        const auto type = r.u16(e + 2);
        const auto n = r.u32(e + 4);
        const auto value = r.u32(e + 8);
        if (!tag || !type || !n || !value) return std::nullopt;
        if (*type >= 1 && *type <= 12) {
            const uint64_t bytes = uint64_t{*n} * kTypeSizes[*type];
            // Up to four bytes sit in the entry itself; beyond that the value is an offset. Three
            // values of type 5 take 24 bytes, so 24 must remain from that offset on.
            if (bytes > 4 && (*value > r.size() || bytes > r.size() - *value)) return std::nullopt;
        }
        if (mark) {
            const bool counted = (kind == DirKind::Main && (*tag == 271 || *tag == 272 || *tag == 274 || *tag == 305)) ||
                                 (kind == DirKind::Exif && (*tag == 42036 || *tag == 37386 || *tag == 33437 ||
                                                            *tag == 33434 || *tag == 34855 || *tag == 36867)) ||
                                 (kind == DirKind::Gps && *tag == 2);
            if (counted) facts.insert(*tag);
        }
        std::optional<DirKind> pointed;
        if (kind == DirKind::Main && *tag == 34665) pointed = DirKind::Exif;
        if (kind == DirKind::Main && *tag == 34853) pointed = DirKind::Gps;
        if (kind == DirKind::Exif && *tag == 40965) pointed = DirKind::Interop;
        if (!pointed) continue;
        if ((*type != 1 && *type != 3 && *type != 4) || *n < 1) return std::nullopt;
        // The pointer's first value: in the entry itself when all its values fit there.
        const uint64_t at = uint64_t{*n} * kTypeSizes[*type] > 4 ? uint64_t{*value} : e + 8;
        // Read at the type's own width: a big-endian short 0x0100 lies as 01 00 00 00, which u32
        // would take for 0x01000000.
        std::optional<uint32_t> target = *type == 1 ? r.u8(at) : *type == 3 ? r.u16(at) : r.u32(at);
        if (!target) return std::nullopt;
        const auto next = walk_tiff_directory(r, *target, *pointed, mark && *pointed != DirKind::Interop, facts,
                                              depth + 1);
        // A directory reached by pointer must end its own chain, so a non-zero link counts as a
        // fault.
        if (!next || *next != 0) return std::nullopt;
    }
    return r.u32(entries + uint64_t{*count} * 12);
}

uint32_t count_facts(TiffReader& r) {
    const auto order = r.u16(0);
    if (!order) return 0;
    // The byte-order mark reads the same either way round.
    if (*order == 0x4D4D) r.big_endian = true;
    else if (*order != 0x4949) return 0;
    const auto magic = r.u16(2);
    const auto first = r.u32(4);
    if (!magic || *magic != 42 || !first) return 0;
    std::set<uint32_t> facts;
    uint32_t offset = *first;
    for (int n = 0; offset != 0; ++n) {
        // Also ends a chain that loops back on itself.
        if (n == 8) return 0;  // a ninth directory
        const auto next = walk_tiff_directory(r, offset, DirKind::Main, n == 0, facts);
        if (!next) return 0;
        offset = *next;
    }
    return static_cast<uint32_t>(facts.size());
}

}  // namespace

bool is_tiff_structured(uint64_t size, const ReadAt& read) {
    uint8_t head[4];
    if (size <= 7 || !read(0, head, 4)) return false;
    return (head[0] == 0x49 && head[1] == 0x49 && head[2] == 0x2A && head[3] == 0x00) ||
           (head[0] == 0x4D && head[1] == 0x4D && head[2] == 0x00 && head[3] == 0x2A);
}

uint32_t count_tiff_facts(uint64_t size, const ReadAt& read) {
    TiffReader r(size, read);
    return count_facts(r);
}

}  // namespace tiff_facts
