/*
 * Takes picture containers and metadata blocks apart and builds new ones: PNG and WebP chunks,
 * JPEG segments, TIFF directories, Photoshop resources, ICC profiles, zlib streams and hex dumps.
 * Chunk readers return spans into the caller's buffer, which must outlive them. Input whose
 * structure can't be followed mostly gives an empty optional rather than a partial result. For
 * writing, an IfdTree goes through tiff_block, which lays down the header and lets write_ifd
 * append the directories behind it. The functions share no state, and the low-level byte readers
 * leave bounds checks to their callers.
 */
#include "redact/blocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "redact/xmp_clean.h"

namespace redact {

namespace {

// The caller must have checked that four bytes exist at `at`. Each byte is widened before the
// shift, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(ByteSpan b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}
uint32_t le32(ByteSpan b, std::size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// The checksum covers the chunk's type and data but not its length field. Data goes in pieces of
// at most 1 GiB because zlib takes a 32-bit count. For empty data the loop doesn't run, which
// matters: crc32 given a null pointer would answer its start value and lose the type's share.
uint32_t crc_of(std::string_view type, ByteSpan data) {
    uLong c = crc32(0L, Z_NULL, 0);
    c = crc32(c, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
        c = crc32(c, data.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<uint32_t>(c);
}

}  // namespace

// ---- chunks ---------------------------------------------------------------------------------

std::optional<std::vector<PngChunk>> png_chunks(ByteSpan b) {
    // The whole signature is compared, including the line-ending bytes that show whether a
    // transfer altered the file.
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() < 8 || std::memcmp(b.data(), sig, 8) != 0) return std::nullopt;
    std::vector<PngChunk> out;
    std::size_t p = 8;
    while (p < b.size()) {
        if (b.size() - p < 8) return std::nullopt;
        const uint32_t len = be32(b, p);
        // The 12 bytes are length, type and checksum. Subtracting from what is left, rather than
        // adding to `p`, keeps a huge length from wrapping. An IHDR of 13 data bytes at 8 has its
        // data at 16 and ends at 8 + 12 + 13 = 33.
        if (b.size() - p < 12 || b.size() - p - 12 < len) return std::nullopt;
        PngChunk c;
        c.type.assign(reinterpret_cast<const char*>(b.data() + p + 4), 4);
        c.data = b.subspan(p + 8, len);
        c.length = len;
        c.start = p;
        c.end = p + 12 + std::size_t{len};
        const bool last = c.type == "IEND";
        p = c.end;
        out.push_back(std::move(c));
        // Bytes after IEND are not looked at. A file without IEND is still accepted if its last
        // chunk ends exactly at the end of the buffer.
        if (last) break;
    }
    return out;
}

// `type` must be four characters for the result to be a valid chunk. Length and checksum are
// written high byte first, so 300 data bytes give 00 00 01 2C; a chunk without data comes to 12
// bytes.
Bytes png_chunk_bytes(std::string_view type, ByteSpan data) {
    Bytes o;
    o.reserve(12 + data.size());
    const auto len = static_cast<uint32_t>(data.size());
    for (int i = 3; i >= 0; --i) o.push_back(static_cast<uint8_t>(len >> (8 * i)));
    o.insert(o.end(), type.begin(), type.end());
    o.insert(o.end(), data.begin(), data.end());
    const uint32_t crc = crc_of(type, data);
    for (int i = 3; i >= 0; --i) o.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return o;
}

std::optional<std::vector<RiffChunk>> riff_chunks(ByteSpan b) {
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WEBP", 4) != 0)
        return std::nullopt;
    std::vector<RiffChunk> out;
    std::size_t p = 12;
    // `p` never passes the end of the buffer, so the subtraction can't wrap. A tail shorter than a
    // chunk header is ignored.
    while (b.size() - p >= 8) {
        const uint32_t size = le32(b, p + 4);
        if (b.size() - p - 8 < size) return std::nullopt;
        RiffChunk c;
        c.id.assign(reinterpret_cast<const char*>(b.data() + p), 4);
        c.data = b.subspan(p + 8, size);
        c.size = size;
        out.push_back(std::move(c));
        p += 8 + std::size_t{size};
        // Chunks are padded to an even length, and the pad isn't part of the recorded size: 5
        // bytes of data at 20 end at 25 and the next chunk starts at 26. A missing pad after the
        // last chunk is tolerated.
        if (size % 2 == 1) {
            if (p >= b.size()) break;
            ++p;
        }
    }
    return out;
}

// ---- TIFF -----------------------------------------------------------------------------------

uint16_t read_u16(ByteSpan b, std::size_t at, ByteOrder o) {
    return o == ByteOrder::Little ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8))
                                  : static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t read_u32(ByteSpan b, std::size_t at, ByteOrder o) { return o == ByteOrder::Little ? le32(b, at) : be32(b, at); }
// Overwrites four bytes that must already exist; it never grows the buffer. 0x01020304 becomes 04
// 03 02 01 in little order and 01 02 03 04 in big order.
void write_u32(Bytes& b, std::size_t at, uint32_t v, ByteOrder o) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(o == ByteOrder::Little ? v >> (8 * i) : v >> (24 - 8 * i));
}
Bytes u16_bytes(uint16_t v, ByteOrder o) {
    return o == ByteOrder::Little ? Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}
                                  : Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes u32_bytes(uint32_t v, ByteOrder o) {
    Bytes b(4);
    write_u32(b, 0, v, o);
    return b;
}

// Success also promises at least 8 bytes, so callers may read the first directory's offset at 4
// without another check.
std::optional<ByteOrder> tiff_header_order(ByteSpan b) {
    if (b.size() < 8) return std::nullopt;
    if (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) return ByteOrder::Little;
    if (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) return ByteOrder::Big;
    return std::nullopt;
}

std::optional<Ifd> read_ifd(ByteSpan b, ByteOrder o, uint64_t offset) {
    auto d = decode::read_directory_in(b, o, offset);
    if (!d) return std::nullopt;
    return Ifd{std::move(d->entries), d->next_field, d->next};
}

// Converts a value for a block of the other byte order by reversing each unit in place; count, tag
// and type stay. Two shorts 00 01 00 02 become 01 00 02 00. With equal orders the value is copied
// whatever its type.
std::optional<IfdField> entry_to_field(const IfdEntry& e, ByteOrder from, ByteOrder to) {
    if (!e.known) return std::nullopt;
    IfdField f{e.value, e.count, e.tag, e.type};
    if (from == to) return f;
    std::size_t unit = 0;
    switch (e.type) {
        case 1: case 2: case 6: case 7: return f;
        case 3: case 8: unit = 2; break;
        // Types 5 and 10 are fractions made of two 4-byte numbers, so they are swapped in units of
        // 4. Reversing all 8 bytes would exchange numerator and denominator.
        case 4: case 5: case 9: case 10: case 11: case 13: unit = 4; break;
        case 12: unit = 8; break;
        // Without a known unit size the bytes can't be converted, so the entry is given up rather
        // than copied in the wrong order.
        default: return std::nullopt;
    }
    if (f.value.size() % unit != 0) return std::nullopt;
    for (std::size_t at = 0; at < f.value.size(); at += unit) std::reverse(f.value.begin() + at, f.value.begin() + at + unit);
    return f;
}

// The count is the number of bytes, which is right only for types whose elements are one byte
// long.
IfdField blob_field(uint16_t tag, uint16_t type, ByteSpan bytes) {
    return IfdField{Bytes(bytes.begin(), bytes.end()), static_cast<uint32_t>(bytes.size()), tag, type};
}

// The two lists run in parallel: write_ifd pairs a tag with its directory by index, so they must
// grow together.
void attach_sub_ifd(IfdTree& tree, uint16_t tag, IfdTree sub) {
    tree.sub_tags.push_back(tag);
    tree.subs.push_back(std::move(sub));
}

// Appends a directory and its values to `buf` and answers where the directory starts.
// Sub-directories are written first, since the parent's pointer entries need their offsets.
// Offsets count from the start of `buf`, so it must already begin with the TIFF header. On failure
// `buf` may hold half-written data and should be thrown away.
std::optional<uint32_t> write_ifd(Bytes& buf, ByteOrder o, const IfdTree& tree) {
    std::vector<const IfdField*> entries;
    std::vector<IfdField> pointers;
    pointers.reserve(tree.subs.size());
    for (std::size_t i = 0; i < tree.subs.size() && i < tree.sub_tags.size(); ++i) {
        auto at = write_ifd(buf, o, tree.subs[i]);
        if (!at) return std::nullopt;
        pointers.push_back(IfdField{u32_bytes(*at, o), 1, tree.sub_tags[i], 4});
    }
    for (const auto& p : pointers) entries.push_back(&p);
    for (const auto& f : tree.fields) {
        // The first entry with a tag wins. Pointers were added before the fields, so a field can't
        // displace the pointer to a sub-directory with the same tag.
        const bool seen = std::any_of(entries.begin(), entries.end(), [&](const IfdField* e) { return e->tag == f.tag; });
        if (!seen) entries.push_back(&f);
    }
    // TIFF requires entries in ascending tag order.
    std::stable_sort(entries.begin(), entries.end(), [](const IfdField* a, const IfdField* b) { return a->tag < b->tag; });
    // TIFF offsets must be even, so an odd buffer gets a filler byte before the directory, and
    // again before each value stored outside it.
    if (buf.size() % 2) buf.push_back(0);
    const std::size_t d = buf.size();
    if (entries.size() > 65535) return std::nullopt;
    // Reserves the count, 12 bytes per entry and the link to the next directory, so two entries
    // take 2 + 24 + 4 = 30 bytes. The link is left at zero, which ends the chain.
    buf.insert(buf.end(), 2 + 12 * entries.size() + 4, 0);
    const auto put16 = [&](std::size_t at, uint16_t v) {
        const Bytes x = u16_bytes(v, o);
        buf[at] = x[0];
        buf[at + 1] = x[1];
    };
    put16(d, static_cast<uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IfdField& f = *entries[i];
        const std::size_t r = d + 2 + 12 * i;
        put16(r, f.tag);
        put16(r + 2, f.type);
        write_u32(buf, r + 4, f.count, o);
        // A value of up to 4 bytes sits in the entry itself, at its left end whatever the byte
        // order, with the reserved zeros filling the rest. A longer one goes to the end of the
        // buffer and the entry holds its offset.
        if (f.value.size() <= 4) {
            std::copy(f.value.begin(), f.value.end(), buf.begin() + static_cast<std::ptrdiff_t>(r + 8));
        } else {
            if (buf.size() % 2) buf.push_back(0);
            if (buf.size() >= 4294967296ull) return std::nullopt;
            const auto at = static_cast<uint32_t>(buf.size());
            buf.insert(buf.end(), f.value.begin(), f.value.end());
            write_u32(buf, r + 8, at, o);
        }
    }
    if (d >= 4294967296ull) return std::nullopt;
    return static_cast<uint32_t>(d);
}

// The offset at byte 4 is filled in last, because sub-directories and their values may come before
// the main one. With a single 2-byte field the directory starts at 8 and the block is 8 + 2 + 12 +
// 4 = 26 bytes; an 8-byte value would follow at 26.
std::optional<Bytes> tiff_block(ByteOrder o, const IfdTree& tree) {
    Bytes b = o == ByteOrder::Little ? Bytes{'I', 'I', 42, 0, 0, 0, 0, 0} : Bytes{'M', 'M', 0, 42, 0, 0, 0, 0};
    auto at = write_ifd(b, o, tree);
    if (!at) return std::nullopt;
    write_u32(b, 4, *at, o);
    return b;
}

// An empty optional means the type holds no such numbers, while an empty list means there were no
// whole elements. Left-over bytes are dropped and the count isn't compared; ifd_entry_numbers is
// the strict form.
std::optional<std::vector<uint32_t>> ifd_u32_values(const IfdEntry& e, ByteOrder o) {
    std::vector<uint32_t> out;
    if (e.type == 3) {
        for (std::size_t at = 0; at + 2 <= e.value.size(); at += 2) out.push_back(read_u16(e.value, at, o));
        return out;
    }
    if (e.type == 4 || e.type == 13) {
        for (std::size_t at = 0; at + 4 <= e.value.size(); at += 4) out.push_back(read_u32(e.value, at, o));
        return out;
    }
    return std::nullopt;
}

// ---- JPEG -----------------------------------------------------------------------------------

bool is_frame_marker(uint8_t m) {
    // The gaps at C4, C8 and CC are deliberate: these codes lie in the same range but don't start
    // a frame (C4 holds Huffman tables, CC arithmetic coding conditions).
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

namespace {

// Collects the segments up to the next scan. Reaching the end of the picture instead is an answer
// only when `stop_at_eoi_ok` is set; then the two out-parameters are filled and `sos` isn't.
// `from` is 2 for the start of a picture, just behind its first marker, or the position of a
// marker after a scan.
std::optional<JpegWalk> walk_from(ByteSpan b, std::size_t from, bool stop_at_eoi_ok, bool* ended_at_eoi,
                                  std::size_t* eoi_end) {
    auto header = from == 2 ? fullcopy_xmp::jpeg_segments(b) : fullcopy_xmp::jpeg_segments_from(b, from);
    if (!header) return std::nullopt;
    JpegWalk walk;
    for (const auto& s : header->segments) {
        if (s.marker == 0x00 || s.marker == 0xD8) return std::nullopt;
        if (s.marker == 0xD9) break;
        // These markers stand alone, with no length and no payload, so there is nothing to
        // collect.
        if (s.marker == 0x01 || (s.marker >= 0xD0 && s.marker <= 0xD7)) continue;
        walk.segments.push_back({fullcopy_xmp::segment_payload(b, s), s.end, s.start, s.marker});
    }
    if (!header->at_scan) {
        if (!stop_at_eoi_ok) return std::nullopt;
        *ended_at_eoi = true;
        *eoi_end = header->scan_start;
        return walk;
    }
    walk.sos = header->scan_start;
    return walk;
}

}  // namespace

std::optional<JpegWalk> jpeg_segments(ByteSpan b) {
    if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    bool eoi = false;
    std::size_t end = 0;
    return walk_from(b, 2, false, &eoi, &end);
}

// Finds where a JPEG lying inside other data ends by walking through its scans; progressive
// pictures have several. Besides the opening bytes it demands a frame header before the first
// scan, so a chance FF D8 FF in other data is rarely taken for a picture.
std::optional<std::size_t> embedded_jpeg_end(ByteSpan all, std::size_t offset) {
    if (offset > all.size() || all.size() - offset < 3) return std::nullopt;
    ByteSpan b = all.subspan(offset);
    if (b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return std::nullopt;
    // Kept across the scans, because the segments between two scans usually hold only tables and
    // no second frame header.
    bool frame = false;
    std::size_t pos = 2;
    while (true) {
        bool eoi = false;
        std::size_t eoi_end = 0;
        auto walk = walk_from(b, pos, true, &eoi, &eoi_end);
        if (!walk) return std::nullopt;
        for (const auto& s : walk->segments)
            if (is_frame_marker(s.marker)) frame = true;
        if (eoi) {
            if (!frame) return std::nullopt;
            return offset + eoi_end;
        }
        if (!frame) return std::nullopt;
        // Skip the scan header, then the coded data up to the next marker.
        std::size_t i = walk->sos;
        while (i < b.size() && b[i] == 0xFF) ++i;
        if (i + 2 >= b.size()) return std::nullopt;
        // The length counts its own two bytes, hence the minimum of 2. A scan header of length 12
        // puts the first coded byte at i + 1 + 12.
        const std::size_t len = (std::size_t{b[i + 1]} << 8) | b[i + 2];
        if (len < 2 || i + 1 + len > b.size()) return std::nullopt;
        std::size_t p = i + 1 + len;
        while (true) {
            // A picture cut off within its coded data still counts as one, reaching to the end of
            // the buffer.
            if (p >= b.size()) return all.size();
            if (b[p] == 0xFF && p + 1 < b.size()) {
                const uint8_t m = b[p + 1];
                // Within coded data FF 00 stands for a plain FF byte, and D0 to D7 are restart
                // markers inside the scan. A marker such as a table or the end of the picture
                // stops the skipping, and the walk resumes there.
                if (m != 0x00 && m != 0xFF && !(m >= 0xD0 && m <= 0xD7)) break;
                p += 2;
                continue;
            }
            if (b[p] == 0xFF) return all.size();
            ++p;
        }
        pos = p;
    }
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_frame_size(ByteSpan b) {
    auto walk = jpeg_segments(b);
    if (!walk) return std::nullopt;
    for (const auto& s : walk->segments) {
        if (!is_frame_marker(s.marker)) continue;
        // The payload starts with one byte of precision, then height, then width. From 08 04 38 07
        // 80 the height is 0x0438 = 1080 and the width 0x0780 = 1920; the pair is answered width
        // first.
        if (s.end > b.size() || s.end - s.payload < 5) return std::nullopt;
        const uint32_t h = (uint32_t{b[s.payload + 1]} << 8) | b[s.payload + 2];
        const uint32_t w = (uint32_t{b[s.payload + 3]} << 8) | b[s.payload + 4];
        return std::pair{w, h};
    }
    return std::nullopt;
}

// ---- metadata blocks ------------------------------------------------------------------------

std::optional<Bytes> clean_photoshop_resources(ByteSpan s, const XmpCleanContext& ctx) {
    Bytes out;
    std::size_t p = 0;
    while (true) {
        // Zero padding after the last resource, or nothing at all, ends the list. Empty input
        // therefore gives an empty result, not a failure.
        if (std::all_of(s.begin() + static_cast<std::ptrdiff_t>(p), s.end(), [](uint8_t c) { return c == 0; })) return out;
        if (s.size() - p < 7) return std::nullopt;
        const std::string_view sig(reinterpret_cast<const char*>(s.data() + p), 4);
        if (sig != "8BIM" && sig != "PHUT" && sig != "AgHg" && sig != "DCSR" && sig != "MeSa") return std::nullopt;
        const uint16_t id = static_cast<uint16_t>((s[p + 4] << 8) | s[p + 5]);
        const std::size_t name_len = s[p + 6];
        // The name is a length byte plus its characters, padded to an even total: a length of 0
        // takes 2 bytes, 3 takes 4 and 4 takes 6.
        const std::size_t name_field = ((name_len + 2) / 2) * 2;
        if (p + 6 + name_field + 4 > s.size()) return std::nullopt;
        const std::size_t size_at = p + 6 + name_field;
        const uint32_t size = be32(s, size_at);
        const std::size_t data_at = size_at + 4;
        if (s.size() - data_at < size) return std::nullopt;
        std::size_t next = data_at + size;
        // The pad after odd data may be missing at the very end, so `next` is held to the buffer's
        // size, which also keeps the later subtractions from wrapping.
        if (size % 2) next = std::min(next + 1, s.size());
        ByteSpan data = s.subspan(data_at, size);
        if (id == 0x0424) {
            auto cleaned = clean_xmp_packet(data, ctx);
            if (!cleaned) return std::nullopt;
            if (cleaned->size() >= 4294967296ull) return std::nullopt;
            // Copies signature, id and name unchanged and stops before the size, which is written
            // anew because cleaning may change the packet's length. The pad follows the new length
            // too.
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(p), s.begin() + static_cast<std::ptrdiff_t>(size_at));
            const Bytes n = u32_bytes(static_cast<uint32_t>(cleaned->size()), ByteOrder::Big);
            out.insert(out.end(), n.begin(), n.end());
            out.insert(out.end(), cleaned->begin(), cleaned->end());
            if (cleaned->size() % 2) out.push_back(0);
        } else if (id == 0x0409 || id == 0x040C || id == 0x0422 || id == 0x0423) {
            // thumbnails and EXIF copies of the unpainted picture
        } else {
            // Other resources are kept byte for byte unless a JPEG starts somewhere inside them,
            // since it could show the picture as it was. One that breaks off in its coded data
            // also drops the resource.
            bool holds_jpeg = false;
            if (data.size() >= 3)
                for (std::size_t i = 0; i + 3 <= data.size() && !holds_jpeg; ++i)
                    if (data[i] == 0xFF && embedded_jpeg_end(data, i)) holds_jpeg = true;
            if (!holds_jpeg)
                out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(p), s.begin() + static_cast<std::ptrdiff_t>(next));
        }
        p = next;
    }
}

std::optional<Bytes> join_icc_profile(const std::vector<Bytes>& payloads) {
    std::vector<const Bytes*> chunks;
    for (const auto& p : payloads)
        if (p.size() > 13) chunks.push_back(&p);
    // Each payload starts with a 12-byte marker, then the chunk's number and the number of chunks.
    // Sorting by byte 12 restores the order when segments were stored out of turn; the filter
    // above makes that byte readable. The profile's own bytes start at 14.
    std::stable_sort(chunks.begin(), chunks.end(), [](const Bytes* a, const Bytes* b) { return (*a)[12] < (*b)[12]; });
    Bytes out;
    bool any = false;
    for (const Bytes* c : chunks)
        if (c->size() > 14) {
            out.insert(out.end(), c->begin() + 14, c->end());
            any = true;
        }
    if (!any) return std::nullopt;
    return out;
}

// Succeeds only if the stream runs to its proper end. A whole stream longer than the cap gives its
// first kInflateLimit bytes, so memory stays bounded whatever the input unpacks to.
std::optional<Bytes> inflate_limited(ByteSpan in) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    Bytes out;
    Bytes buf(1 << 16);
    z.next_in = const_cast<Bytef*>(in.data());
    std::size_t fed = 0;
    int rc = Z_OK;
    while (true) {
        if (z.avail_in == 0 && fed < in.size()) {
            // zlib counts its input in 32 bits, so a large input is handed over 1 GiB at a time,
            // each piece once the one before is used up.
            const std::size_t n = std::min<std::size_t>(in.size() - fed, 1u << 30);
            z.next_in = const_cast<Bytef*>(in.data() + fed);
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = buf.size() - z.avail_out;
        if (out.size() < kInflateLimit) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(got, kInflateLimit - out.size())));
        if (rc == Z_STREAM_END) break;
        // No progress with all input used up means the stream is cut short. Without this exit the
        // loop would never end.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed >= in.size()) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (out.size() >= kInflateLimit) {
            // Past the cap the rest is read only to learn whether the stream is whole.
            continue;
        }
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

bool is_readable_tiff_block(ByteSpan b) {
    auto order = tiff_header_order(b);
    if (!order) return false;
    return read_ifd(b, *order, read_u32(b, 4, *order)).has_value();
}

// Stricter than ifd_u32_values: the numbers must match the entry's count. Three shorts in 6 bytes
// pass; text with a count of 5 yields no numbers and is refused. `refusal` is set only on failure.
std::optional<std::vector<uint32_t>> ifd_entry_numbers(ByteOrder o, const IfdEntry& e, std::string& refusal,
                                                       std::string_view ext) {
    std::vector<uint32_t> out;
    if (!e.known) {
        refusal = kept_details_refusal(ext);
        return std::nullopt;
    }
    if (e.type == 3) {
        for (std::size_t at = 0; at + 2 <= e.value.size(); at += 2) out.push_back(read_u16(e.value, at, o));
    } else if (e.type == 4 || e.type == 13) {
        for (std::size_t at = 0; at + 4 <= e.value.size(); at += 4) out.push_back(read_u32(e.value, at, o));
    }
    if (out.size() != e.count) {
        refusal = kept_details_refusal(ext);
        return std::nullopt;
    }
    return out;
}

std::optional<uint64_t> pixel_count(ByteOrder o, const std::vector<IfdEntry>& entries) {
    std::optional<uint32_t> w, h;
    for (const auto& e : entries) {
        if (e.tag != 256 && e.tag != 257) continue;
        auto v = ifd_u32_values(e, o);
        // An unusable entry is passed over, so a later one with the same tag can still supply the
        // value.
        if (!v || v->empty()) continue;
        if (e.tag == 256 && !w) w = (*v)[0];
        if (e.tag == 257 && !h) h = (*v)[0];
    }
    if (!w || !h) return std::nullopt;
    // Widened before multiplying: 70000 by 70000 is 4900000000, which doesn't fit 32 bits.
    return uint64_t{*w} * *h;
}

// Follows only the first offset the pointer holds. On failure `refusal` is set and `entries` stays
// empty, so callers must look at `refusal` before using them.
SubIfd read_sub_ifd(ByteSpan b, ByteOrder o, const IfdEntry& pointer, std::string_view ext) {
    SubIfd r;
    auto v = ifd_u32_values(pointer, o);
    if (!v || v->empty()) {
        r.refusal = kept_details_refusal(ext);
        return r;
    }
    auto d = read_ifd(b, o, (*v)[0]);
    if (!d) {
        r.refusal = kept_details_refusal(ext);
        return r;
    }
    for (const auto& e : d->entries)
        if (!e.known || e.type == 13) {
            r.refusal = kept_details_refusal(ext, "some of its details");
            return r;
        }
    r.entries = std::move(d->entries);
    return r;
}

bool u16_list_contains(std::span<const uint16_t> list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// `at` must be a valid index. The entries behind it move down by one, so a loop that takes entries
// must not step forward after a take.
IfdEntry take_ifd_entry(std::vector<IfdEntry>& entries, std::size_t at) {
    IfdEntry e = std::move(entries[at]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    return e;
}

std::optional<char> next_hex_char(std::string_view t, std::size_t& at) {
    while (at < t.size()) {
        const char c = t[at++];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c;
    }
    return std::nullopt;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Three outcomes: a byte; nothing with `done` set at the end of the text; nothing with `done`
// clear at a character that isn't a hex digit. White space may stand between the two digits, so "4
// a" gives 4 * 16 + 10 = 74. A lone last digit is taken as the value itself.
std::optional<uint8_t> next_hex_byte(std::string_view t, std::size_t& at, bool& done) {
    done = false;
    auto a = next_hex_char(t, at);
    if (!a) {
        done = true;
        return std::nullopt;
    }
    const int hi = hex_value(*a);
    if (hi < 0) return std::nullopt;
    auto b = next_hex_char(t, at);
    if (!b) return static_cast<uint8_t>(hi);
    const int lo = hex_value(*b);
    if (lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
}

std::optional<Bytes> raw_profile_bytes(std::string_view text) {
    // Header lines: an empty first line, the profile's name, its length; the dump follows.
    std::size_t at = 0;
    for (int line = 0; line < 3; ++line) {
        const auto nl = text.find('\n', at);
        // All three header lines must end in a line break. If nothing follows them the result is
        // empty bytes, not a failure.
        if (nl == std::string_view::npos) return std::nullopt;
        at = nl + 1;
    }
    Bytes out;
    while (true) {
        bool done = false;
        auto byte = next_hex_byte(text, at, done);
        if (done) return out;
        if (!byte) return std::nullopt;
        out.push_back(*byte);
    }
}

// `ext` comes without its dot, which the sentence supplies, and `what` must read on from "without
// losing".
std::string kept_details_refusal(std::string_view ext, std::string_view what) {
    std::string s = "Orrerium can't black out this .";
    s += ext;
    s += " yet without losing ";
    s += what;
    s += ". ";
    s += kClosing;
    return s;
}

Bytes concat_bytes(ByteSpan a, ByteSpan b, ByteSpan c) {
    Bytes o;
    o.reserve(a.size() + b.size() + c.size());
    o.insert(o.end(), a.begin(), a.end());
    o.insert(o.end(), b.begin(), b.end());
    o.insert(o.end(), c.begin(), c.end());
    return o;
}

bool contains(ByteSpan h, std::string_view n) {
    if (n.empty()) return true;
    // The needle's characters are made unsigned first. Where char is signed, a byte such as 0xE9
    // would otherwise be -23 and never equal 233.
    return std::search(h.begin(), h.end(), n.begin(), n.end(), [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }) !=
           h.end();
}

}  // namespace redact
