#include "metadata/exif.h"
#include "metadata/exiv2_file.h"
#include "metadata/heif_blocks.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <map>
#include <mutex>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "metadata/meta_rows.h"
#include "settings/folders.h"

namespace metadata {

namespace fs = std::filesystem;

void exif_library_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Damaged files are the norm among imports; exiv2's warnings about them are noise.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // Its XMP toolkit must be set up before two threads read files at once.
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);  // HEIF, AVIF and CR3 containers
    });
}

namespace {

constexpr std::size_t kManyValues = 64;
constexpr std::size_t kStringReadCap = 516;
constexpr std::size_t kMaxExifJsonBytes = 4096;

// ---- where a field stands -------------------------------------------------------------

// The key prefix of a directory: none for the primary image (its first directory with the
// Exif, GPS and interoperability directories hanging from it), "Thumbnail:" for the second,
// "Ifd<n>:" for any further one, the library's name for sub-image directories. Decoded
// vendor maker-note directories are not image directories: the maker note is one field.
std::optional<std::string> directory_prefix(const std::string& group) {
    if (group == "Image" || group == "Photo" || group == "GPSInfo" || group == "Iop" || group == "MpfInfo" ||
        group == "PanasonicRaw")
        return std::string();
    if (group == "Thumbnail") return std::string("Thumbnail:");
    if (group.size() > 5 && group.starts_with("Image")) {
        const std::string n = group.substr(5);
        if (n.find_first_not_of("0123456789") == std::string::npos) return "Ifd" + n + ":";
    }
    if (Exiv2::ExifTags::isMakerGroup(group)) return std::nullopt;
    return group + ":";
}

// The directory links themselves are the file's structure, not its facts (their values are
// byte offsets that change whenever the file is rewritten).
bool is_directory_link(uint16_t tag) { return tag == 0x8769 || tag == 0x8825 || tag == 0xA005 || tag == 0x014A; }

// Tag names as the EXIF standard gives them where exiv2 still uses an older one.
std::string tag_name(const Exiv2::Exifdatum& d) {
    if (d.tag() == 0x8827) return "PhotographicSensitivity";
    return d.tagName();
}

// ---- text values ----------------------------------------------------------------------

// The strings of an ASCII value: NUL-separated, padding NULs at the end dropped.
std::vector<std::string> ascii_strings(const Exiv2::Exifdatum& d) {
    std::string raw(static_cast<std::size_t>(d.size()), '\0');
    if (!raw.empty()) d.copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    std::vector<std::string> out;
    if (raw.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const auto nul = raw.find('\0', start);
        out.push_back(raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return out;
}

// The strings decoded as UTF-8 and joined by ", " (no separator before the first non-empty
// one). With `cap` each string is read to at most 516 bytes and joining stops once the text
// is longer than 512 bytes.
std::string join_strings(const std::vector<std::string>& strings, bool cap) {
    std::string out;
    for (const std::string& s : strings) {
        const std::string piece = core::utf8_lossy(cap ? std::string_view(s).substr(0, kStringReadCap) : s);
        if (piece.empty()) continue;
        if (!out.empty()) out += ", ";
        out += piece;
        if (cap && out.size() > kMaxRowValueBytes) break;
    }
    return out;
}

// A text tag's plain text, trimmed; nothing when the tag is not text or the text is empty.
std::optional<std::string> plain_text(const Exiv2::Exifdatum& d) {
    if (d.typeId() != Exiv2::asciiString) return std::nullopt;
    const std::string text(core::trim_white_space(join_strings(ascii_strings(d), false)));
    if (text.empty()) return std::nullopt;
    return text;
}

bool known_type(int type) {
    switch (type) {
        case Exiv2::unsignedByte:
        case Exiv2::asciiString:
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong:
        case Exiv2::unsignedRational:
        case Exiv2::signedByte:
        case Exiv2::undefined:
        case Exiv2::signedShort:
        case Exiv2::signedLong:
        case Exiv2::signedRational:
        case Exiv2::tiffFloat:
        case Exiv2::tiffDouble:
        case Exiv2::tiffIfd:
        case Exiv2::unsignedLongLong:
        case Exiv2::signedLongLong:
        case Exiv2::tiffIfd8: return true;
        default: return false;
    }
}

std::string display_text(const Exiv2::Exifdatum& d, const Exiv2::ExifData& all) {
    return core::utf8_lossy(d.print(&all));
}

// A field's value as a row shows it, before trimming and cutting.
std::string row_text(const Exiv2::Exifdatum& d, const std::string& name, const Exiv2::ExifData& all) {
    const int type = d.typeId();
    if (type == Exiv2::asciiString) {
        const auto strings = ascii_strings(d);
        if (strings.size() > kManyValues) return "[" + std::to_string(strings.size()) + " values]";
        return join_strings(strings, true);
    }
    if (type == Exiv2::undefined) {
        const long bytes = d.size();
        if (name == "MakerNote") return "[" + std::to_string(bytes) + " bytes of vendor data - not decoded]";
        if (bytes > static_cast<long>(kManyValues)) return "[" + std::to_string(bytes) + " bytes of binary]";
        return display_text(d, all);
    }
    if (!known_type(type))
        return "[unreadable field: type " + std::to_string(type) + ", " + std::to_string(d.count()) + " values]";
    if (d.count() > static_cast<long>(kManyValues)) return "[" + std::to_string(d.count()) + " values]";
    return display_text(d, all);
}

// A field's value in `meta_json`: text as its plain text, other values as a row shows them.
std::string json_text(const Exiv2::Exifdatum& d, const std::string& name, const Exiv2::ExifData& all) {
    if (d.typeId() == Exiv2::asciiString) {
        return std::string(core::trim_white_space(join_strings(ascii_strings(d), false)));
    }
    return std::string(core::trim_white_space(row_text(d, name, all)));
}

// Tags with fields of their own are left out of `meta_json`.
bool has_own_field(std::string_view name) {
    static constexpr std::string_view kOwn[] = {
        "Make", "Model", "Flash", "Artist", "FNumber", "DateTime", "Software", "LensModel", "Copyright",
        "OffsetTime", "SubSecTime", "ColorSpace", "GPSLatitude", "GPSAltitude", "FocalLength", "Orientation",
        "GPSLongitude", "ExposureTime", "BitsPerSample", "GPSLatitudeRef", "GPSAltitudeRef", "GPSLongitudeRef",
        "DateTimeOriginal", "OffsetTimeOriginal", "SubSecTimeOriginal", "FocalLengthIn35mmFilm",
        "PhotographicSensitivity"};
    for (const auto own : kOwn)
        if (own == name) return true;
    return false;
}

// ---- numbers --------------------------------------------------------------------------

const Exiv2::Exifdatum* find(const Exiv2::ExifData& ed, const char* key) {
    const auto it = ed.findKey(Exiv2::ExifKey(key));
    return it == ed.end() ? nullptr : &*it;
}

struct Fraction {
    double num = 0;
    double den = 0;
};

// The i-th rational of a rational tag; nothing for any other type.
std::optional<Fraction> rational_at(const Exiv2::Exifdatum& d, long i) {
    if (i >= d.count()) return std::nullopt;
    if (d.typeId() == Exiv2::unsignedRational) {
        const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&d.value());
        if (!v || static_cast<std::size_t>(i) >= v->value_.size()) return std::nullopt;
        return Fraction{static_cast<double>(v->value_[i].first), static_cast<double>(v->value_[i].second)};
    }
    if (d.typeId() == Exiv2::signedRational) {
        const auto* v = dynamic_cast<const Exiv2::RationalValue*>(&d.value());
        if (!v || static_cast<std::size_t>(i) >= v->value_.size()) return std::nullopt;
        return Fraction{static_cast<double>(v->value_[i].first), static_cast<double>(v->value_[i].second)};
    }
    return std::nullopt;
}

// The quotient of the first rational; a zero denominator gives no value rather than an
// infinite or undefined number.
std::optional<double> first_quotient(const Exiv2::Exifdatum* d) {
    if (!d) return std::nullopt;
    const auto f = rational_at(*d, 0);
    if (!f || f->den == 0) return std::nullopt;
    return f->num / f->den;
}

// The first value of a tag stored as unsigned byte, short or long.
std::optional<int64_t> first_unsigned(const Exiv2::Exifdatum* d) {
    if (!d || d->count() < 1) return std::nullopt;
    const int type = d->typeId();
    if (type != Exiv2::unsignedByte && type != Exiv2::unsignedShort && type != Exiv2::unsignedLong)
        return std::nullopt;
    return static_cast<int64_t>(d->toLong(0));
}

// Degrees, minutes, seconds as three rationals.
std::optional<double> coordinate(const Exiv2::Exifdatum* value, const Exiv2::Exifdatum* ref, char negative) {
    if (!value || value->count() != 3) return std::nullopt;
    double parts[3];
    for (long i = 0; i < 3; ++i) {
        const auto f = rational_at(*value, i);
        if (!f) return std::nullopt;
        parts[i] = f->num / f->den;
    }
    double v = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    if (ref) {
        const auto text = plain_text(*ref);
        if (text && !text->empty() && (*text)[0] == negative) v = -v;
    }
    return v;
}

// "2016:05:04 03:02:01" and any other spelling with 14 digits in order.
bool take_date(const Exiv2::Exifdatum* d, FileMeta& meta) {
    if (!d) return false;
    const auto text = plain_text(*d);
    if (!text) return false;
    std::string digits;
    for (const char c : *text)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.size() < 14) return false;
    const auto num = [&digits](std::size_t at, std::size_t len) { return std::stoi(digits.substr(at, len)); };
    const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, num(8, 2), num(10, 2),
                  num(12, 2));
    meta.taken_at = buf;
    meta.year = year;
    meta.month = month;
    meta.date_from_exif = true;
    return true;
}

std::optional<int64_t> whole_number(std::string_view s) {
    return core::signed_decimal(core::trim_white_space(s));
}

// "+09:00" → 540, "-05:30" → -330, "+02" → 120.
std::optional<int64_t> offset_minutes(std::string_view text) {
    int64_t sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    std::string_view hours_text = text, minutes_text;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        hours_text = text.substr(0, colon);
        minutes_text = text.substr(colon + 1);
    }
    const auto hours = whole_number(hours_text);
    if (!hours) return std::nullopt;
    const int64_t minutes = minutes_text.empty() ? 0 : whole_number(minutes_text).value_or(0);
    int64_t total = 0;
    if (__builtin_mul_overflow(*hours, 60, &total) || __builtin_add_overflow(total, minutes, &total) ||
        __builtin_mul_overflow(total, sign, &total))
        return std::nullopt;
    return total;
}

std::optional<std::string> first_text(const Exiv2::ExifData& ed, const char* key, const char* fallback) {
    for (const char* k : {key, fallback}) {
        const auto* d = find(ed, k);
        if (!d) continue;
        const auto text = plain_text(*d);
        if (text) return text;
    }
    return std::nullopt;
}

std::string exposure_label(const Fraction& f) {
    const double seconds = f.num / f.den;
    if (f.num != 0 && f.den != 0 && seconds < 1.0) return "1/" + std::to_string(std::llround(f.den / f.num));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fs", seconds);
    return buf;
}

// Camera firmware fills ImageDescription with its own name ("OLYMPUS DIGITAL CAMERA", "SONY
// DSC") on every frame; that is no caption of the user's and must not become one.
bool is_placeholder_caption(std::string_view text, const FileMeta& meta) {
    const std::string upper = core::ascii_upper(text);
    static constexpr std::string_view kFirmware[] = {"SONY DSC", "EXIF_JPEG_PICTURE", "DEFAULT", "DCIM", "CAMERA",
                                                     "DIGITAL CAMERA", "IMAGE", "PICTURE", "PHOTO"};
    for (const auto word : kFirmware)
        if (upper == word) return true;
    if (upper.ends_with(" DIGITAL CAMERA")) return true;
    for (const auto& own : {meta.camera_make, meta.camera_model})
        if (own && upper == core::ascii_upper(*own)) return true;
    return meta.camera_make && meta.camera_model &&
           upper == core::ascii_upper(*meta.camera_make + " " + *meta.camera_model);
}

// ---- the walk -------------------------------------------------------------------------

void read_fields(const Exiv2::ExifData& ed, FileMeta& meta) {
    meta.has_camera_exif =
        find(ed, "Exif.Image.Make") || find(ed, "Exif.Image.Model") || find(ed, "Exif.Photo.DateTimeOriginal");

    if (!take_date(find(ed, "Exif.Photo.DateTimeOriginal"), meta)) take_date(find(ed, "Exif.Image.DateTime"), meta);

    const auto lat = coordinate(find(ed, "Exif.GPSInfo.GPSLatitude"), find(ed, "Exif.GPSInfo.GPSLatitudeRef"), 'S');
    const auto lon = coordinate(find(ed, "Exif.GPSInfo.GPSLongitude"), find(ed, "Exif.GPSInfo.GPSLongitudeRef"), 'W');
    if (lat && lon && std::abs(*lat) <= 90.0 && std::abs(*lon) <= 180.0 &&
        !(std::abs(*lat) < 0.0001 && std::abs(*lon) < 0.0001)) {
        meta.gps_lat = lat;
        meta.gps_lon = lon;
    }
    meta.gps_alt = first_quotient(find(ed, "Exif.GPSInfo.GPSAltitude"));

    const auto text_of = [&ed](const char* key) -> std::optional<std::string> {
        const auto* d = find(ed, key);
        return d ? plain_text(*d) : std::nullopt;
    };
    meta.camera_make = text_of("Exif.Image.Make");
    meta.camera_model = text_of("Exif.Image.Model");
    meta.lens_model = text_of("Exif.Photo.LensModel");
    meta.software = text_of("Exif.Image.Software");
    meta.artist = text_of("Exif.Image.Artist");
    meta.copyright = text_of("Exif.Image.Copyright");
    if (auto caption = text_of("Exif.Image.ImageDescription"); caption && !is_placeholder_caption(*caption, meta))
        meta.description = std::move(caption);

    if (const auto cs = first_unsigned(find(ed, "Exif.Photo.ColorSpace"))) {
        if (*cs == 1) meta.color_space = "sRGB";
        else if (*cs == 65535) meta.color_space = "uncalibrated";
        else meta.color_space = "[colour space " + std::to_string(*cs) + "]";
    }

    meta.focal_len = first_quotient(find(ed, "Exif.Photo.FocalLength"));
    meta.f_number = first_quotient(find(ed, "Exif.Photo.FNumber"));
    if (const auto* et = find(ed, "Exif.Photo.ExposureTime")) {
        const auto f = rational_at(*et, 0);
        if (f && f->den != 0) {
            meta.exposure_time = f->num / f->den;
            meta.exposure_label = exposure_label(*f);
        }
    }

    meta.focal_len_35 = first_unsigned(find(ed, "Exif.Photo.FocalLengthIn35mmFilm"));
    meta.iso = first_unsigned(find(ed, "Exif.Photo.ISOSpeedRatings"));
    if (const auto flash = first_unsigned(find(ed, "Exif.Photo.Flash"))) meta.flash_fired = *flash & 1;
    meta.orientation = first_unsigned(find(ed, "Exif.Image.Orientation"));
    meta.bit_depth = first_unsigned(find(ed, "Exif.Image.BitsPerSample"));
    meta.pixel_x = first_unsigned(find(ed, "Exif.Photo.PixelXDimension"));
    meta.pixel_y = first_unsigned(find(ed, "Exif.Photo.PixelYDimension"));

    if (const auto offset = first_text(ed, "Exif.Photo.OffsetTimeOriginal", "Exif.Photo.OffsetTime"))
        meta.tz_offset_min = offset_minutes(*offset);

    if (const auto subsec = first_text(ed, "Exif.Photo.SubSecTimeOriginal", "Exif.Photo.SubSecTime")) {
        std::string digits;
        for (const char c : *subsec)
            if (c >= '0' && c <= '9') digits += c;
        while (digits.size() < 3) digits += '0';
        meta.subsec_ms = std::stoll(digits.substr(0, 3));
    }
}

void read_rows_and_json(const Exiv2::ExifData& ed, FileMeta& meta) {
    std::vector<library::MetaRow> rows;
    bool cut_short = false;
    std::map<std::string, std::string> others;  // a later field of a name replaces an earlier one
    for (const Exiv2::Exifdatum& d : ed) {
        const auto prefix = directory_prefix(d.groupName());
        if (!prefix || is_directory_link(d.tag())) continue;
        const std::string name = tag_name(d);

        if (d.typeId() != Exiv2::undefined && !has_own_field(name)) {
            try {
                others[name] = json_text(d, name, ed);
            } catch (...) {
                // A value the library cannot render stays out.
            }
        }

        if (cut_short) continue;
        if (rows.size() >= kMaxExifRows) {
            cut_short = true;
            continue;
        }
        std::string value;
        try {
            value = cut_row_value(core::trim_white_space(row_text(d, name, ed)));
        } catch (...) {
            continue;  // rows are only added whole
        }
        if (value.empty()) continue;
        rows.push_back(library::MetaRow{*prefix + name, std::move(value), exif_group(name)});
    }
    sort_exif_rows(rows);
    if (cut_short) rows.push_back(library::MetaRow{"Note:FieldsTruncated", fields_truncated_note(), library::MetaGroup::Other});
    meta.rows = std::move(rows);

    if (!others.empty()) {
        nlohmann::json object = nlohmann::json::object();  // keys in byte order
        for (auto& [k, v] : others) object[k] = v;
        std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (text.size() <= kMaxExifJsonBytes) meta.meta_json = std::move(text);
    }
}

// The EXIF of a HEIF file, parsed from the block libheif hands over; none when the file is
// not a HEIF file (an empty record when it is one without EXIF).
std::optional<Exiv2::ExifData> heif_exif(const fs::path& read_path) {
    const auto blocks = read_heif_blocks(read_path);
    if (!blocks) return std::nullopt;
    Exiv2::ExifData ed;
    if (!blocks->exif_tiff.empty())
        Exiv2::ExifParser::decode(ed, reinterpret_cast<const Exiv2::byte*>(blocks->exif_tiff.data()),
                                  static_cast<uint32_t>(blocks->exif_tiff.size()));
    return ed;
}

// The file's EXIF block: a HEIF file's from its own block, any other through the library's
// reader of the file. Throws what the library throws.
Exiv2::ExifData file_exif(const fs::path& read_path) {
    if (auto heif = heif_exif(read_path)) return std::move(*heif);
    auto image = open_image(read_path);
    if (!image.get()) return {};
    image->readMetadata();
    return image->exifData();
}

// The file's EXIF block and the XMP packet written inside it, from one read of the file: a
// HEIF file's from its own blocks, any other's as the library finds them (a JPEG's APP1, a
// PNG's text chunk, a TIFF's tag 700, a WebP's chunk). Throws what the library throws.
struct OwnBlocks {
    Exiv2::ExifData exif;
    std::string xmp;
};
OwnBlocks file_blocks(const fs::path& read_path) {
    if (const auto blocks = read_heif_blocks(read_path)) {
        OwnBlocks out;
        if (!blocks->exif_tiff.empty())
            Exiv2::ExifParser::decode(out.exif, reinterpret_cast<const Exiv2::byte*>(blocks->exif_tiff.data()),
                                      static_cast<uint32_t>(blocks->exif_tiff.size()));
        out.xmp = blocks->xmp;
        return out;
    }
    auto image = open_image(read_path);
    if (!image.get()) return {};
    image->readMetadata();
    return {image->exifData(), image->xmpPacket()};
}

}  // namespace

Exiv2::Image::AutoPtr open_image(const fs::path& path) {
    // A file of its own, never a name exiv2 would read as an address to fetch.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path.string()));
    return Exiv2::ImageFactory::open(io);
}

Exiv2::Image::AutoPtr open_image_bytes(std::span<const uint8_t> bytes) {
    return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
}

FileMeta read_exif(const fs::path& read_path, std::string* xmp_packet) {
    exif_library_ready();
    if (xmp_packet) xmp_packet->clear();
    struct stat st{};
    // Only ordinary files: a pipe or a device would block the read or never end.
    if (::stat(read_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    try {
        OwnBlocks blocks = file_blocks(read_path);
        if (xmp_packet) *xmp_packet = std::move(blocks.xmp);
        if (blocks.exif.empty()) return {};
        FileMeta meta;
        read_fields(blocks.exif, meta);
        read_rows_and_json(blocks.exif, meta);
        return meta;
    } catch (...) {
        // Not a format exiv2 knows, or a block it cannot read: no EXIF, and nothing of a
        // read that broke off half-way.
        if (xmp_packet) xmp_packet->clear();
        return {};
    }
}

bool has_camera_exif(const fs::path& read_path) {
    exif_library_ready();
    struct stat st{};
    if (::stat(read_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
        const Exiv2::ExifData ed = file_exif(read_path);
        return find(ed, "Exif.Image.Make") || find(ed, "Exif.Image.Model") || find(ed, "Exif.Photo.DateTimeOriginal");
    } catch (...) {
        return false;
    }
}

}  // namespace metadata
