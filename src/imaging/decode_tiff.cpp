/*
 * Parses TIFF directories and turns what they describe into preview bytes or a small picture. One
 * reader walks the directory chain and its sub-directories into tag maps. The picker searches
 * those for the largest ready-made preview or, failing that, an uncompressed sensor mosaic, and
 * the preview and mosaic functions then fetch pixels through the same open file. Two further
 * readers take a single directory, from a descriptor or from a buffer, and report where its
 * entries or values sit. Offsets and counts come from the file itself, so the directory readers
 * check them against its size before following them.
 */
#include "imaging/decode_tiff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace decode {

namespace {

// The most one read_exact_at call returns, 64 MiB. preview_bytes applies the same cap to the
// strips of a preview added together.
constexpr uint64_t kMaxRead = uint64_t{64} << 20;
// Bytes kept of one entry's value. A longer value is cut here and not refused, so an entry can
// hold fewer bytes than its count claims.
constexpr uint64_t kMaxValue = 262144;
constexpr std::size_t kMaxDirectories = 64;
constexpr uint32_t kMaxEntries = 512;
// A hostile header can claim billions of rows over a small file whose strips all point at
// the same bytes; these bound the rendering's memory and reading to what a real sensor needs.
constexpr uint32_t kMaxRenderRows = 4096;
constexpr uint64_t kMaxRenderRead = uint64_t{1} << 30;

uint16_t get16(const uint8_t* p, ByteOrder o) {
    return o == ByteOrder::Little ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                  : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The bytes are widened to uint32_t before shifting, because a byte promoted to int and shifted by
// 24 could run into the sign bit.
uint32_t get32(const uint8_t* p, ByteOrder o) {
    return o == ByteOrder::Little
               ? (uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24))
               : ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// Bytes per element when the chain reader sizes a value. An unlisted type counts as one byte, so
// its entry is kept, whereas tiff_type_size answers 0 for a type it does not list.
uint64_t element_size(uint16_t type) {
    switch (type) {
        case 3: return 2;
        case 4: return 4;
        case 5: return 8;
        case 6: return 1;
        case 7: return 1;
        case 8: return 2;
        case 9: return 4;
        case 10: return 8;
        case 11: return 4;
        case 12: return 8;
        default: return 1;
    }
}

// Reads until `n` bytes arrived; false at end of file or on an error.
bool read_full(int fd, uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The first number of a tag, or none when the tag is absent, empty or of a type tiff_uints does
// not read. A missing tag therefore never compares equal to a number, which the directory tests
// below rely on.
std::optional<uint32_t> first(const TiffDirectory& dir, ByteOrder o, uint16_t t) {
    const auto v = tiff_uints(dir, o, t);
    if (v.empty()) return std::nullopt;
    return v.front();
}

std::string fmt_count(uint32_t n) { return std::to_string(n); }

}  // namespace

// Takes over the descriptor, which the destructor closes. The length is taken once here, and
// read_exact_at measures offsets against that figure.
TiffFile::TiffFile(int fd) : fd_(fd) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}
TiffFile::~TiffFile() {
    if (fd_ >= 0) ::close(fd_);
}
// The moved-from object is left with -1, so its destructor closes nothing and the descriptor keeps
// a single owner.
TiffFile::TiffFile(TiffFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}
TiffFile& TiffFile::operator=(TiffFile&& other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor and then go on
    // holding its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// Names a common picture format from at most twelve leading bytes. The result views a string
// literal, so it stays valid after the call.
std::optional<std::string_view> sniff_image_signature(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint8_t b[12];
    ssize_t r;
    do r = ::read(fd, b, sizeof b);
    while (r < 0 && errno == EINTR);
    ::close(fd);
    // Two bytes are the least that can decide anything, namely the BMP mark. The longer marks test
    // n first, because the buffer is unset past it.
    if (r < 2) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(r);
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "JPEG";
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return "PNG";
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return "GIF";
    if (b[0] == 'B' && b[1] == 'M') return "BMP";
    // Bytes 4 to 7 hold the RIFF size, which differs between files, so the comparison leaves them
    // out.
    if (n == 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) return "WebP";
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_exact_at(const TiffFile& file, uint64_t offset, uint64_t length) {
    // A zero length is refused, not answered with an empty vector. A caller that may have nothing
    // to read must handle that case first.
    if (length < 1 || length > kMaxRead) return std::nullopt;
    // Past the end of the file no read can succeed; saying so without a system call keeps a
    // file full of bogus offsets cheap.
    if (offset > file.size() || length > file.size() - offset) return std::nullopt;
    std::vector<uint8_t> out(static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::pread(file.fd(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::optional<TiffDirectories> read_tiff_directories(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return read_tiff_directories_fd(fd);
}

// Owns `fd` from the first line, so failure closes it too and the caller must not close it again.
// On success it lives on inside the result.
std::optional<TiffDirectories> read_tiff_directories_fd(int fd) {
    TiffFile file(fd);
    if (fd < 0) return std::nullopt;
    uint8_t h[8];
    // The rewind lets a caller pass a descriptor it has already read from. Later reads use pread
    // and do not depend on the position.
    if (::lseek(fd, 0, SEEK_SET) != 0 || !read_full(fd, h, 8)) return std::nullopt;
    if (h[0] != h[1] || (h[0] != 'I' && h[0] != 'M')) return std::nullopt;
    const ByteOrder order = h[0] == 'I' ? ByteOrder::Little : ByteOrder::Big;
    if (get16(h + 2, order) != 42) return std::nullopt;

    TiffDirectories out{std::move(file), order, {}};
    struct Pending {
        uint32_t offset;
        bool chain;
    };
    // A stack of directories still to visit. `chain` marks those reached from the header through
    // next pointers alone, and only they count towards chain_length and chain_damage.
    std::vector<Pending> pending{{get32(h + 4, order), true}};
    std::set<uint32_t> visited;
    // The first damage found is the one kept, and trouble in a sub-directory is not held against
    // the chain.
    const auto damage = [&out](bool chain, ChainDamage d) {
        if (chain && out.chain_damage == ChainDamage::None) out.chain_damage = d;
    };
    while (!pending.empty()) {
        const auto [offset, chain] = pending.back();
        pending.pop_back();
        // A directory that starts past the end of the file ends the chain quietly, as a
        // zero offset does: writers leave such pointers behind after trimming a file.
        if (offset == 0 || uint64_t{offset} + 2 > out.file.size()) continue;
        // Without this test a chain that loops back would fill the list with copies until the
        // directory cap stopped it.
        if (visited.contains(offset)) {
            damage(chain, ChainDamage::Cycle);
            continue;
        }
        if (out.directories.size() >= kMaxDirectories) {
            damage(chain, ChainDamage::TooManyDirectories);
            continue;
        }
        // Recorded before the directory is read, so an offset that turns out unreadable is not
        // tried again.
        visited.insert(offset);
        const auto count_bytes = read_exact_at(out.file, offset, 2);
        if (!count_bytes) continue;
        const uint32_t n = get16(count_bytes->data(), order);
        if (n > kMaxEntries) {
            damage(chain, ChainDamage::TooManyEntries);
            continue;
        }
        std::optional<std::vector<uint8_t>> entries = std::vector<uint8_t>{};
        // read_exact_at refuses a zero length, so a directory without entries keeps the empty
        // vector and still counts.
        if (n > 0) entries = read_exact_at(out.file, uint64_t{offset} + 2, 12 * uint64_t{n});
        if (!entries) {
            damage(chain, ChainDamage::TruncatedEntries);
            continue;
        }
        TiffDirectory dir;
        for (uint32_t i = 0; i < n; ++i) {
            // An entry is twelve bytes: tag at 0, type at 2, count at 4, and at 8 either the value
            // or its offset. Two 16-bit numbers fit in that last field, while three take 6 bytes
            // and are stored elsewhere.
            const uint8_t* e = entries->data() + 12 * std::size_t{i};
            TiffEntry entry;
            const uint16_t t = get16(e, order);
            entry.type = get16(e + 2, order);
            entry.count = get32(e + 4, order);
            const uint64_t size = uint64_t{entry.count} * element_size(entry.type);
            if (size == 0) {
                // an empty value
            } else if (size <= 4) {
                entry.value.assign(e + 8, e + 8 + size);
            } else {
                entry.data_offset = get32(e + 8, order);
                auto value = read_exact_at(out.file, entry.data_offset, std::min(size, kMaxValue));
                // A value that cannot be read drops this entry alone, and the rest of the
                // directory stays usable.
                if (!value) continue;
                entry.value = std::move(*value);
            }
            // A repeated tag replaces the earlier one. An entry with an empty value is stored too,
            // so `contains` can be true where tiff_uints returns nothing.
            dir[t] = std::move(entry);
        }
        // A next-directory pointer cut off by the end of the file ends the chain; the
        // directory itself is whole and counts.
        if (auto next = read_exact_at(out.file, uint64_t{offset} + 2 + 12 * uint64_t{n}, 4))
            pending.push_back({get32(next->data(), order), chain});
        // Pushed after the next pointer and so visited before it, last one first. With plain
        // sub-directories A and B and a next directory N, the order is B, A, N.
        for (uint32_t sub : tiff_uints(dir, order, tiff_tags::SubIFDs)) pending.push_back({sub, false});
        if (chain) ++out.chain_length;
        out.directories.push_back(std::move(dir));
    }
    return out;
}

// Answers in stages: `read` is set once eight bytes were had, `first` holds the opening two
// whatever they are, and `head` is filled only after an II or MM mark. The number after the mark
// is passed on without being compared with 42.
TiffHeadRead read_tiff_head(int fd) {
    TiffHeadRead out;
    uint8_t h[8];
    if (!pread_exact(fd, 0, h)) return out;
    out.read = true;
    out.first[0] = h[0];
    out.first[1] = h[1];
    if (h[0] != h[1] || (h[0] != 'I' && h[0] != 'M')) return out;
    const ByteOrder order = h[0] == 'I' ? ByteOrder::Little : ByteOrder::Big;
    out.head = TiffHead{order, get16(h + 2, order), get32(h + 4, order)};
    return out;
}

// Fills the whole span or fails with the reason. An empty span succeeds without touching the file,
// unlike a zero length in read_exact_at.
Status pread_exact(int fd, uint64_t offset, std::span<uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(std::strerror(errno)));
        }
        if (r == 0) return fail(std::string("failed to fill whole buffer"));
        got += static_cast<std::size_t>(r);
    }
    return {};
}

uint16_t tiff_u16(const uint8_t* p, ByteOrder order) { return get16(p, order); }
uint32_t tiff_u32(const uint8_t* p, ByteOrder order) { return get32(p, order); }

// Lists where values lie without reading them. A bad offset, too many entries or a cut-off table
// fails the whole call, while an entry of unknown type is merely left out, so the list can be
// shorter than the stored count.
Result<std::vector<EntryPlace>> read_directory_places(int fd, ByteOrder order, uint64_t offset, uint64_t file_len,
                                                      uint32_t max_entries) {
    // Held at the maximum so that the sum cannot wrap round to a small number and pass the length
    // test.
    const uint64_t count_end = offset > UINT64_MAX - 2 ? UINT64_MAX : offset + 2;
    if (offset < 8 || count_end > file_len) return fail(std::string("the directory offset points outside the file"));
    uint8_t c[2];
    if (auto r = pread_exact(fd, offset, c); !r) return fail(std::move(r.error()));
    const uint32_t count = get16(c, order);
    if (count > max_entries) return fail(fmt_count(count) + " directory entries is not a real image");
    if (count_end + 12 * uint64_t{count} > file_len)
        return fail(std::string("the directory runs off the end of the file"));
    std::vector<uint8_t> raw(12 * std::size_t{count});
    if (auto r = pread_exact(fd, count_end, raw); !r) return fail(std::move(r.error()));
    std::vector<EntryPlace> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = raw.data() + 12 * std::size_t{i};
        EntryPlace place{get16(e, order), get16(e + 2, order), get32(e + 4, order), 0, 0};
        const uint64_t unit = tiff_type_size(place.type);
        if (unit == 0) continue;
        place.byte_len = unit * place.count;
        // A value of up to four bytes sits in the entry's own last field. For the first entry of a
        // directory at offset 8 that is 10 + 0 + 8 = 18.
        place.value_offset = place.byte_len <= 4 ? count_end + 12 * uint64_t{i} + 8 : uint64_t{get32(e + 8, order)};
        // An entry whose value would run past the end of the file is not there at all.
        if (place.value_offset + place.byte_len > file_len) continue;
        out.push_back(place);
    }
    return out;
}

uint64_t tiff_type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// Stricter than read_directory_places: one known value outside the buffer, or no room for the next
// pointer, refuses the whole directory. An entry of unknown type is kept with `known` false and
// its value unread.
std::optional<BufferDirectory> read_directory_in(std::span<const uint8_t> b, ByteOrder o, uint64_t offset) {
    const uint64_t n = b.size();
    if (offset < 8 || offset + 2 > n) return std::nullopt;
    const uint64_t count = get16(b.data() + offset, o);
    if (offset + 2 + 12 * count + 4 > n) return std::nullopt;
    BufferDirectory dir;
    dir.entries.reserve(static_cast<std::size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t e = offset + 2 + 12 * i;
        BufferEntry entry;
        entry.position = static_cast<std::size_t>(e);
        entry.tag = get16(b.data() + e, o);
        entry.type = get16(b.data() + e + 2, o);
        entry.count = get32(b.data() + e + 4, o);
        const uint64_t unit = tiff_type_size(entry.type);
        entry.known = unit != 0;
        if (entry.known) {
            const uint64_t size = unit * entry.count;
            if (size > n) return std::nullopt;
            const uint64_t at = size <= 4 ? e + 8 : get32(b.data() + e + 8, o);
            if (at + size > n) return std::nullopt;
            entry.value.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
        }
        dir.entries.push_back(std::move(entry));
    }
    // Like `position`, this is a place in the buffer, not a value. A directory at offset 8 with
    // one entry has that entry at 10 and its next pointer at 22.
    dir.next_field = static_cast<std::size_t>(offset + 2 + 12 * count);
    dir.next = get32(b.data() + dir.next_field, o);
    return dir;
}

std::vector<uint32_t> tiff_uints(const TiffDirectory& dir, ByteOrder order, uint16_t t) {
    const auto it = dir.find(t);
    if (it == dir.end()) return {};
    const TiffEntry& e = it->second;
    std::size_t width;
    switch (e.type) {
        case 1: case 2: case 6: case 7: width = 1; break;
        case 3: case 8: width = 2; break;
        case 4: case 9: width = 4; break;
        default: return {};
    }
    // The stored bytes can fall short of the count after the cut at kMaxValue. A count of 100000
    // four-byte numbers claims 400000 bytes, 262144 are kept, and 65536 numbers come out.
    const std::size_t n = std::min<std::size_t>(e.value.size() / width, e.count);
    std::vector<uint32_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t* p = e.value.data() + i * width;
        out.push_back(width == 1 ? uint32_t{p[0]} : width == 2 ? uint32_t{get16(p, order)} : get32(p, order));
    }
    return out;
}

std::vector<double> tiff_reals(const TiffDirectory& dir, ByteOrder order, uint16_t t) {
    const auto it = dir.find(t);
    if (it == dir.end()) return {};
    const TiffEntry& e = it->second;
    if (e.type == 5 || e.type == 10) {
        const std::size_t n = std::min<std::size_t>(e.value.size() / 8, e.count);
        std::vector<double> out;
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t num = get32(e.value.data() + 8 * i, order), den = get32(e.value.data() + 8 * i + 4, order);
            // A fraction over zero is left out, so the list can be shorter than the entry's count.
            if (den == 0) continue;
            out.push_back(static_cast<double>(num) / static_cast<double>(den));
        }
        return out;
    }
    const auto ints = tiff_uints(dir, order, t);
    return std::vector<double>(ints.begin(), ints.end());
}

// Valid only for uncompressed strips, whose rows all take the same space. With 16 rows per strip,
// row 35 is row 3 of strip 2, at strip_offsets[2] + 3 * row_length.
std::optional<uint64_t> strip_row_offset(std::span<const uint32_t> strip_offsets, uint32_t rows_per_strip,
                                         uint64_t row_length, uint32_t row) {
    if (rows_per_strip == 0) return std::nullopt;
    const uint32_t s = row / rows_per_strip;
    if (s >= strip_offsets.size()) return std::nullopt;
    const uint64_t within = uint64_t{row % rows_per_strip};
    // Tested by division before multiplying, since the product itself could wrap.
    if (row_length != 0 && within > (UINT64_MAX - strip_offsets[s]) / row_length) return std::nullopt;
    return strip_offsets[s] + within * row_length;
}

// Accepts what can be shown without developing sensor data: RGB or YCbCr (2 or 6) under JPEG
// compression (6 or 7), or uncompressed RGB with three 8-bit samples.
bool is_preview_directory(ByteOrder order, const TiffDirectory& dir) {
    const auto photometric = first(dir, order, tiff_tags::PhotometricInterpretation);
    if (!photometric || (*photometric != 2 && *photometric != 6)) return false;
    const auto compression = first(dir, order, tiff_tags::Compression);
    if (!compression) return false;
    if (*compression == 6 || *compression == 7) return true;
    if (*photometric != 2 || *compression != 1) return false;
    if (first(dir, order, tiff_tags::SamplesPerPixel) != 3u) return false;
    const auto bits = tiff_uints(dir, order, tiff_tags::BitsPerSample);
    return !bits.empty() && std::all_of(bits.begin(), bits.end(), [](uint32_t b) { return b == 8; });
}

TiffPick pick_tiff_directory(ByteOrder order, const std::vector<TiffDirectory>& dirs) {
    std::optional<std::size_t> best;
    uint64_t best_area = 0;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!is_preview_directory(order, dirs[i])) continue;
        const uint64_t area = uint64_t{first(dirs[i], order, tiff_tags::ImageWidth).value_or(0)} *
                              first(dirs[i], order, tiff_tags::ImageLength).value_or(0);
        // Strictly greater, so equal areas keep the earlier directory, and a preview lacking a
        // width or height is never chosen.
        if (area > best_area) {
            best_area = area;
            best = i;
        }
    }
    if (best) return {TiffPick::Kind::Preview, *best};
    // Reached only when no preview qualified. 32803 marks a colour filter mosaic, and the
    // two-pixel minimum is what one 2x2 quad needs.
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const auto& d = dirs[i];
        const auto bits = first(d, order, tiff_tags::BitsPerSample);
        if (first(d, order, tiff_tags::PhotometricInterpretation) == 32803u &&
            first(d, order, tiff_tags::Compression) == 1u && first(d, order, tiff_tags::SamplesPerPixel) == 1u &&
            (bits == 8u || bits == 16u) && first(d, order, tiff_tags::ImageWidth).value_or(0) > 1 &&
            first(d, order, tiff_tags::ImageLength).value_or(0) > 1 && d.contains(tiff_tags::StripOffsets))
            return {TiffPick::Kind::RawSensor, i};
    }
    return {};
}

bool is_jpeg_preview(ByteOrder order, const TiffDirectory& dir) {
    const auto c = first(dir, order, tiff_tags::Compression);
    return c == 6u || c == 7u;
}

std::optional<std::vector<uint8_t>> preview_bytes(const TiffDirectories& tiff, std::size_t index) {
    if (index >= tiff.directories.size()) return std::nullopt;
    const auto& dir = tiff.directories[index];
    const auto order = tiff.order;
    const auto jif = first(dir, order, tiff_tags::JPEGInterchangeFormat);
    const auto jif_len = first(dir, order, tiff_tags::JPEGInterchangeFormatLength);
    // When this pair is present with a nonzero length it decides the result: if the read fails,
    // the strips are not tried.
    if (jif && jif_len && *jif_len != 0) return read_exact_at(tiff.file, *jif, *jif_len);
    const auto offsets = tiff_uints(dir, order, tiff_tags::StripOffsets);
    const auto counts = tiff_uints(dir, order, tiff_tags::StripByteCounts);
    if (!dir.contains(tiff_tags::StripOffsets) || !dir.contains(tiff_tags::StripByteCounts) ||
        offsets.size() != counts.size())
        return std::nullopt;
    // Summed in 64 bits and checked before reserving, so many strips over the same bytes cannot
    // ask for more than 64 MiB.
    uint64_t total = 0;
    for (uint32_t c : counts) total += c;
    if (total < 1 || total > kMaxRead) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Strips are joined in directory order. A single unreadable strip refuses the preview, and
        // so does one with a zero count.
        auto strip = read_exact_at(tiff.file, offsets[i], counts[i]);
        if (!strip) return std::nullopt;
        out.insert(out.end(), strip->begin(), strip->end());
    }
    return out;
}

std::optional<umbra::Picture> uncompressed_rgb_preview(ByteOrder order, const TiffDirectory& dir,
                                                       std::span<const uint8_t> bytes) {
    const auto w = first(dir, order, tiff_tags::ImageWidth), h = first(dir, order, tiff_tags::ImageLength);
    if (!w || !h) return std::nullopt;
    // Strip data may be longer than the picture, and the surplus is cut off. Shorter data is
    // refused.
    const auto need = umbra::picture_bytes(*w, *h, umbra::PixelLayout::Rgb8);
    if (!need || *need > bytes.size()) return std::nullopt;
    return umbra::Picture::from_buffer(*w, *h, umbra::PixelLayout::Rgb8,
                                       std::vector<uint8_t>(bytes.begin(), bytes.begin() + *need));
}

// Develops a mosaic into a small sRGB picture. One sampled 2x2 quad makes one output pixel, scaled
// between black and white level, colour balanced, brightened as a whole and then gamma encoded.
std::optional<umbra::Picture> render_cfa(const TiffDirectories& tiff, std::size_t index) {
    if (index >= tiff.directories.size()) return std::nullopt;
    const auto& dir = tiff.directories[index];
    const auto order = tiff.order;
    const auto W = first(dir, order, tiff_tags::ImageWidth), H = first(dir, order, tiff_tags::ImageLength);
    const auto B = first(dir, order, tiff_tags::BitsPerSample);
    const auto strips = tiff_uints(dir, order, tiff_tags::StripOffsets);
    if (!W || !H || !B || strips.empty()) return std::nullopt;
    if (*B != 8 && *B != 16) return std::nullopt;
    uint32_t rows_per_strip = first(dir, order, tiff_tags::RowsPerStrip).value_or(0);
    // A missing or zero value is taken to mean that one strip holds the whole picture.
    if (rows_per_strip == 0) rows_per_strip = *H;
    const uint64_t row_length = (uint64_t{*W} * *B + 7) / 8;
    const unsigned sample_bytes = *B / 8;

    const auto dim = tiff_uints(dir, order, tiff_tags::CFARepeatPatternDim);
    // A missing pattern size is taken as 2x2, the only layout handled here.
    if (dim.size() == 2 && (dim[0] != 2 || dim[1] != 2)) return std::nullopt;
    const auto pattern = tiff_uints(dir, order, tiff_tags::CFAPattern);
    if (pattern.size() < 4) return std::nullopt;
    // Every quad has the same colours: a code above 2, or a colour the quad lacks, fails
    // every quad alike, so it is decided once.
    bool seen[3] = {false, false, false};
    for (int i = 0; i < 4; ++i) {
        if (pattern[i] > 2) return std::nullopt;
        seen[pattern[i]] = true;
    }
    if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;

    const auto white_level = first(dir, order, tiff_tags::WhiteLevel);
    // Without a white level the largest sample value stands in: 255 for 8 bits, 65535 for 16.
    const double white = white_level ? static_cast<double>(*white_level) : std::pow(2.0, std::min(*B, 16u)) - 1.0;
    double black = 0.0;
    if (const auto levels = tiff_reals(dir, order, tiff_tags::BlackLevel); !levels.empty()) {
        for (double v : levels) black += v;
        black /= static_cast<double>(levels.size());
    }
    // Kept at 1 or more, so the scaling below never divides by zero or by a negative number when
    // black reaches white.
    const double range = std::max(white - black, 1.0);
    double red_gain = 1.0, blue_gain = 1.0;
    if (const auto neutral = tiff_reals(dir, order, tiff_tags::AsShotNeutral);
        neutral.size() >= 3 && neutral[0] > 0 && neutral[1] > 0 && neutral[2] > 0) {
        // Green is the reference, so a neutral of 0.5, 1, 0.8 gives a red gain of 2 and a blue
        // gain of 1.25.
        red_gain = neutral[1] / neutral[0];
        blue_gain = neutral[1] / neutral[2];
    }

    const uint64_t half_w = *W / 2, half_h = *H / 2;
    // Quads are skipped, not averaged. A 6000x4000 sensor has 3000x2000 quads, the step is 4023 /
    // 1024 = 3, and the result is 1000x666.
    const uint64_t step = std::max<uint64_t>(1, (half_w + 1023) / 1024);
    const uint64_t w = half_w / step, h = half_h / step;
    // This also guarantees at least 256 pixels for the percentile taken further down.
    if (w < 16 || h < 16) return std::nullopt;
    // The step follows the width alone, so a narrow but very tall image is thinned little or not
    // at all and needs its own limit. An output row costs two sensor row reads.
    if (h > kMaxRenderRows || 2 * h * row_length > kMaxRenderRead) return std::nullopt;

    auto sample = [&](const std::vector<uint8_t>& row, uint64_t col) -> double {
        const uint8_t* p = row.data() + col * sample_bytes;
        return sample_bytes == 2 ? static_cast<double>(get16(p, order)) : static_cast<double>(p[0]);
    };
    std::vector<double> rgb;
    rgb.reserve(static_cast<std::size_t>(w * h * 3));
    for (uint64_t r = 0; r < h; ++r) {
        std::vector<uint8_t> rows[2];
        for (int k = 0; k < 2; ++k) {
            // With a step of 3, output row 1 comes from sensor rows 6 and 7, the two halves of its
            // quads.
            const uint64_t sensor_row = 2 * step * r + static_cast<uint64_t>(k);
            const auto at = strip_row_offset(strips, rows_per_strip, row_length, static_cast<uint32_t>(sensor_row));
            if (!at) return std::nullopt;
            auto bytes = read_exact_at(tiff.file, *at, row_length);
            if (!bytes) return std::nullopt;
            rows[k] = std::move(*bytes);
        }
        for (uint64_t x = 0; x < w; ++x) {
            const uint64_t c = 2 * step * x;
            const double samples[4] = {sample(rows[0], c), sample(rows[0], c + 1), sample(rows[1], c),
                                       sample(rows[1], c + 1)};
            double sum[3] = {0, 0, 0};
            int count[3] = {0, 0, 0};
            for (int q = 0; q < 4; ++q) {
                const double v = std::min(1.0, std::max(0.0, (samples[q] - black) / range));
                sum[pattern[q]] += v;
                ++count[pattern[q]];
            }
            // The check for all three colours above keeps these counts from being zero. The gains
            // can lift a value past 1, which is clamped only after the overall brightening.
            rgb.push_back(sum[0] / count[0] * red_gain);
            rgb.push_back(sum[1] / count[1]);
            rgb.push_back(sum[2] / count[2] * blue_gain);
        }
    }

    const std::size_t n = static_cast<std::size_t>(w * h);
    std::vector<double> greens(n);
    for (std::size_t i = 0; i < n; ++i) greens[i] = rgb[3 * i + 1];
    std::sort(greens.begin(), greens.end());
    // The 99th percentile of green, so that a few very bright pixels do not set the exposure. For
    // 256 pixels it is the sorted value at index 253.
    const double p = greens[std::min(n - 1, 99 * n / 100)];
    // Brightens only, up to 16 times: 0.25 gives a gain of 4, while 0.01 would give 100 and is
    // held at 16.
    const double gain = p <= 0 ? 1.0 : std::min(16.0, std::max(1.0, 1.0 / p));

    std::vector<uint8_t> out(n * 3);
    for (std::size_t i = 0; i < n * 3; ++i) {
        const double v = std::min(1.0, std::max(0.0, rgb[i] * gain));
        // The sRGB transfer curve, a straight line near black and a power curve above it.
        const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
        out[i] = static_cast<uint8_t>(std::clamp(std::round(e * 255.0), 0.0, 255.0));
    }
    return umbra::Picture::from_buffer(static_cast<uint32_t>(w), static_cast<uint32_t>(h), umbra::PixelLayout::Rgb8,
                                       std::move(out));
}

}  // namespace decode
