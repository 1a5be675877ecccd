/*
 * Finds a few tagged values in a TIFF-based file by position: the embedded RAW file's place, name
 * and digest, the capture date and the XMP packet. The three readers start alike: the header
 * yields either the first directory's offset or a final outcome, the directory is listed, the
 * first entry with a wanted tag is picked, and its bytes are fetched from the offset it gives. No
 * state is kept between calls, so their order is free. The probe reports why a file is unsuitable,
 * while the date and XMP readers turn every failure into no value.
 */
#include "undng/probe.h"

#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "platform/digest.h"

namespace undng {

namespace {

constexpr uint16_t kExifPointer = 34665;
constexpr uint16_t kDateTimeOriginal = 36867;
constexpr uint16_t kDateTime = 306;
constexpr uint16_t kXmp = 700;
constexpr uint64_t kMostNameBytes = 512;
// An EXIF date is 19 characters and a NUL, so 24 bytes hold it whole; a longer value is cut here,
// not refused.
constexpr uint64_t kMostDateBytes = 24;
constexpr uint64_t kMostXmpBytes = 2097152;

decode::ByteOrder order_of(bool big_endian) { return big_endian ? decode::ByteOrder::Big : decode::ByteOrder::Little; }

// With duplicate tags the first stored one wins. The pointer leads into `entries`, so that vector
// must outlive it unchanged.
const IfdEntry* first_entry(const std::vector<IfdEntry>& entries, uint16_t tag) {
    for (const auto& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

std::string_view drop_trailing_nuls(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

// Takes null so that a `first_entry` result can be passed straight in; a missing tag, a failed
// read and an unreadable date all come out as none.
std::optional<CaptureDate> date_of_entry(int fd, const IfdEntry* e) {
    if (e == nullptr) return std::nullopt;
    auto bytes = read_bytes_at(fd, e->value_offset, std::min(e->byte_len, kMostDateBytes));
    if (!bytes) return std::nullopt;
    return parse_exif_date(core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

// The whole text must be digits after at most one "+": "06" gives 6 and "+6" gives 6, while "6a",
// "-6", an empty text and a number too large for 64 bits give none.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// The numbers are positions in the `DngProbe` variant, so reordering its alternatives changes
// these words without a compile error.
std::string probe_state(const DngProbe& probe) {
    switch (probe.index()) {
        case 0: return "found";
        case 1: return "name_only";
        case 2: return "no_original";
        case 3: return "not_a_dng";
        default: return "unsupported";
    }
}

std::variant<TiffHeader, DngProbe> read_tiff_header(int fd, uint64_t file_len) {
    // A TIFF header takes 8 bytes: byte order, magic number and the first directory's offset.
    if (file_len < 8) return DngProbe{NotADng{"too small to be any image"}};
    const decode::TiffHeadRead read = decode::read_tiff_head(fd);
    if (!read.read) return DngProbe{NotADng{"could not be read"}};
    if (!read.head) {
        if (read.first[0] == 0xFF && read.first[1] == 0xD8) return DngProbe{NotADng{"a JPEG with a .dng name"}};
        return DngProbe{NotADng{fmt::format("starts with {:02X} {:02X}, which is not a TIFF", read.first[0], read.first[1])}};
    }
    // Tested before the check for 42, which would otherwise report a BigTIFF as not a DNG instead
    // of unsupported.
    if (read.head->magic == 43) return DngProbe{Unsupported{"BigTIFF"}};
    if (read.head->magic != 42) return DngProbe{NotADng{fmt::format("TIFF magic {}, not 42", read.head->magic)}};
    return TiffHeader{read.head->order == decode::ByteOrder::Big, read.head->first_directory};
}

Result<std::vector<IfdEntry>> read_ifd_entries(int fd, bool big_endian, uint64_t ifd_offset, uint64_t file_len) {
    auto places = decode::read_directory_places(fd, order_of(big_endian), ifd_offset, file_len, kMostDirectoryEntries);
    if (!places) return fail(std::move(places.error()));
    std::vector<IfdEntry> out;
    out.reserve(places->size());
    // Only the twelve field types of TIFF 6.0 count; an IFD-typed entry is not among them.
    for (const auto& p : *places)
        if (p.type >= 1 && p.type <= 12) out.push_back(IfdEntry{p.tag, p.value_offset, p.byte_len});
    return out;
}

Result<std::vector<uint8_t>> read_bytes_at(int fd, uint64_t offset, uint64_t len) {
    // The callers ask for at most a few KiB, or for a value they already know lies inside
    // the file; a length the file cannot hold fails before any memory is taken for it.
    if (len > (uint64_t{1} << 31)) return fail(std::string("failed to fill whole buffer"));
    std::vector<uint8_t> out(static_cast<std::size_t>(len));
    // An empty value succeeds without touching the file, so its offset is not checked.
    if (len == 0) return out;
    if (auto r = decode::pread_exact(fd, offset, out); !r) return fail(std::move(r.error()));
    return out;
}

Result<DngProbe> read_original_raw_tags(int fd, uint64_t file_len) {
    auto header = read_tiff_header(fd, file_len);
    if (auto* outcome = std::get_if<DngProbe>(&header)) return std::move(*outcome);
    const TiffHeader h = std::get<TiffHeader>(header);
    auto entries = read_ifd_entries(fd, h.big_endian, h.ifd0_offset, file_len);
    // An unreadable directory is an outcome of the probe, not a failed call; the failures returned
    // below come from reading the name or the digest.
    if (!entries) return DngProbe{NotADng{std::move(entries.error())}};

    std::string name;
    if (const IfdEntry* e = first_entry(*entries, kOriginalRawFileName)) {
        auto bytes = read_bytes_at(fd, e->value_offset, std::min(e->byte_len, kMostNameBytes));
        if (!bytes) return fail(std::move(bytes.error()));
        const std::string text =
            core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        name = std::string(core::trim_white_space(drop_trailing_nuls(text)));
    }
    // Shared by the cases where the data entry is missing, its first four bytes cannot be read, or
    // they are zero: a recorded name still counts for something then.
    const auto without_data = [&]() -> DngProbe {
        if (name.empty()) return NoOriginal{};
        return NameOnly{name};
    };
    const IfdEntry* data = first_entry(*entries, kOriginalRawFileData);
    if (data == nullptr) return without_data();
    // Too short a data entry gives NoOriginal even when a name was read.
    if (data->byte_len < 8) return DngProbe{NoOriginal{}};

    std::optional<std::array<uint8_t, 16>> digest;
    // A digest of another length is treated as absent, and the run then counts the RAW file as
    // unverified and keeps it outside the library.
    if (const IfdEntry* d = first_entry(*entries, kOriginalRawFileDigest); d && d->byte_len == 16) {
        auto bytes = read_bytes_at(fd, d->value_offset, 16);
        if (!bytes) return fail(std::move(bytes.error()));
        digest.emplace();
        std::copy(bytes->begin(), bytes->end(), digest->begin());
    }
    auto head = read_bytes_at(fd, data->value_offset, 4);
    if (!head) return without_data();
    // Big-endian whatever the TIFF's own byte order is. Bytes 01 90 00 00 give 0x01900000, or
    // 26214400. Each byte is widened first so that the shift by 24 stays unsigned.
    const uint32_t length = (uint32_t{(*head)[0]} << 24) | (uint32_t{(*head)[1]} << 16) | (uint32_t{(*head)[2]} << 8) |
                            uint32_t{(*head)[3]};
    if (length == 0) return without_data();
    return DngProbe{Found{EmbeddedOriginal{name, data->value_offset, data->byte_len, length, digest}}};
}

std::string digest_hex(const EmbeddedOriginal& original) {
    if (!original.digest) return {};
    return platform::to_hex(*original.digest);
}

std::string digest_hex(const DngProbe& probe) {
    if (const auto* f = std::get_if<Found>(&probe)) return digest_hex(f->original);
    return {};
}

std::optional<CaptureDate> parse_exif_date(std::string_view text) {
    // White space is trimmed on both sides of the NUL removal, since it can stand before the NULs
    // as well as after them.
    const std::string_view t = core::trim_white_space(drop_trailing_nuls(core::trim_white_space(text)));
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Running `i` up to the size itself closes the last field at the end of the text. Splitting
    // stops at three fields, so the time is ignored: "2021:06:00 10:11:12" gives 2021, 06 and 00,
    // and the day 00 becomes 1.
    for (std::size_t i = 0; i <= t.size() && fields.size() < 3; ++i) {
        if (i == t.size() || t[i] == ':' || t[i] == ' ') {
            fields.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    }
    if (fields.size() < 2) return std::nullopt;
    std::string_view y = fields[0];
    bool negative = false;
    if (!y.empty() && (y.front() == '-' || y.front() == '+')) {
        negative = y.front() == '-';
        y.remove_prefix(1);
        // `parse_unsigned` accepts a "+" of its own, so without this a doubled sign such as
        // "++2021" would pass as 2021.
        if (!y.empty() && (y.front() == '+' || y.front() == '-')) return std::nullopt;
    }
    const auto year = parse_unsigned(y);
    const auto month = parse_unsigned(fields[1]);
    if (!year || !month || negative) return std::nullopt;
    // These ranges also keep the narrowing casts below from losing anything.
    if (*year < 1900 || *year > 2999 || *month < 1 || *month > 12) return std::nullopt;
    uint64_t day = 1;
    if (fields.size() >= 3)
        if (auto d = parse_unsigned(fields[2]); d && *d >= 1 && *d <= 31) day = *d;
    return CaptureDate{static_cast<int32_t>(*year), static_cast<int32_t>(*month), static_cast<int32_t>(day)};
}

std::optional<CaptureDate> read_capture_date(int fd, uint64_t file_len) {
    auto header = read_tiff_header(fd, file_len);
    const auto* h = std::get_if<TiffHeader>(&header);
    if (h == nullptr) return std::nullopt;
    auto ifd0 = read_ifd_entries(fd, h->big_endian, h->ifd0_offset, file_len);
    if (!ifd0) return std::nullopt;
    // The pointer is a single 32-bit offset, so an entry of any other length is passed over.
    if (const IfdEntry* exif = first_entry(*ifd0, kExifPointer); exif && exif->byte_len == 4) {
        if (auto at = read_bytes_at(fd, exif->value_offset, 4)) {
            // The entry's value is itself a file offset, stored in the file's byte order, so it
            // takes one read to get it and another to list the directory there.
            const uint32_t offset = decode::tiff_u32(at->data(), order_of(h->big_endian));
            if (auto exif_entries = read_ifd_entries(fd, h->big_endian, offset, file_len))
                if (auto date = date_of_entry(fd, first_entry(*exif_entries, kDateTimeOriginal))) return date;
        }
    }
    // Also reached when the EXIF directory is unreadable or its date does not parse, not just when
    // there is none.
    return date_of_entry(fd, first_entry(*ifd0, kDateTime));
}

std::string capture_date_text(const std::optional<CaptureDate>& date) {
    if (!date) return "-";
    return fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
}

std::optional<std::string> read_dng_xmp(int fd, uint64_t file_len) {
    auto header = read_tiff_header(fd, file_len);
    const auto* h = std::get_if<TiffHeader>(&header);
    if (h == nullptr) return std::nullopt;
    auto ifd0 = read_ifd_entries(fd, h->big_endian, h->ifd0_offset, file_len);
    if (!ifd0) return std::nullopt;
    const IfdEntry* e = first_entry(*ifd0, kXmp);
    // An oversized packet is refused, not cut like the name and the date, because part of an XML
    // packet is no use.
    if (e == nullptr || e->byte_len < 1 || e->byte_len > kMostXmpBytes) return std::nullopt;
    auto bytes = read_bytes_at(fd, e->value_offset, e->byte_len);
    if (!bytes) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Invalid UTF-8 drops the packet, whereas a name or a date is read with `utf8_lossy`.
    if (!core::utf8_valid(text)) return std::nullopt;
    const std::string_view kept = core::trim_white_space(drop_trailing_nuls(text));
    if (kept.empty()) return std::nullopt;
    // `kept` only views `bytes`, so the text is copied out before that buffer goes.
    return std::string(kept);
}

}  // namespace undng
