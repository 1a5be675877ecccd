// The ordered property list of the full sidecar and the value texts it is made of.
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy_xmp.h"
#include "sidecars/sidecar_full.h"

namespace sidecar_full {

using fullcopy_xmp::xml_escape;

namespace {

// Caps the entries written under qzm:AsRead. Skipped tags do not use up the allowance, because the
// count goes up after an entry has been written.
constexpr std::size_t kMaxAsRead = 512;
// Measured in characters, not bytes: a text of 250 characters still counts as short, one of 251
// does not.
constexpr std::size_t kAltTextMaxChars = 250;

struct NamespaceRow {
    std::string_view prefix;
    std::string_view uri;
};
// Every prefix handed to simple() or element() needs a row here. Without one, namespace_uri()
// returns an empty view and the entry carries an empty URI.
constexpr NamespaceRow kNamespaces[] = {
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
    {"xmpRights", "http://ns.adobe.com/xap/1.0/rights/"},
    {"xmpMM", "http://ns.adobe.com/xap/1.0/mm/"},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
    {"exif", "http://ns.adobe.com/exif/1.0/"},
    {"aux", "http://ns.adobe.com/exif/1.0/aux/"},
    {"exifEX", "http://cipa.jp/exif/1.0/"},
    {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"},
    {"qz", kQzNamespace},
    {"qzm", kQzmNamespace},
};

struct ExifRow {
    std::string_view key;
    ExifTextTag tag;
};
// A key in this table has two effects in build_property_list(): its value is written as the
// property named here, and the key is kept out of qzm:AsRead. Adding a row therefore moves a tag
// from one place to the other. The last flag picks a language alternative instead of a plain
// value.
constexpr ExifRow kExifTextTags[] = {
    {"Make", {"tiff", "Make", false}},
    {"Model", {"tiff", "Model", false}},
    {"Software", {"tiff", "Software", false}},
    {"Artist", {"tiff", "Artist", false}},
    {"Copyright", {"tiff", "Copyright", true}},
    {"ImageDescription", {"tiff", "ImageDescription", true}},
    {"ImageUniqueID", {"exif", "ImageUniqueID", false}},
    {"SpectralSensitivity", {"exif", "SpectralSensitivity", false}},
    {"RelatedSoundFile", {"exif", "RelatedSoundFile", false}},
    {"GPSMapDatum", {"exif", "GPSMapDatum", false}},
    {"GPSSatellites", {"exif", "GPSSatellites", false}},
    {"GPSProcessingMethod", {"exif", "GPSProcessingMethod", false}},
    {"GPSAreaInformation", {"exif", "GPSAreaInformation", false}},
    {"LensModel", {"aux", "Lens", false}},
    {"BodySerialNumber", {"aux", "SerialNumber", false}},
    {"LensSerialNumber", {"aux", "LensSerialNumber", false}},
    {"CameraOwnerName", {"aux", "OwnerName", false}},
    {"LensMake", {"exifEX", "LensMake", false}},
};

// Dates and the MakerNote are written in their own forms, never as they were read.
constexpr std::string_view kNotAsRead[] = {"DateTime",           "DateTimeOriginal",    "DateTimeDigitized",
                                           "SubSecTime",         "SubSecTimeOriginal",  "SubSecTimeDigitized",
                                           "OffsetTime",         "OffsetTimeOriginal",  "OffsetTimeDigitized",
                                           "MakerNote"};

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// Steps from one character's first byte to the next, so a three-byte dash counts as one. The loop
// relies on utf8_char_length() returning at least 1, otherwise it would not advance.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += core::utf8_char_length(s, i)) ++n;
    return n;
}

// Folds the letters A to Z and nothing else, whatever the locale. Bytes outside ASCII must match
// exactly, so "É" and "é" count as different.
bool ascii_iequal(std::string_view a, std::string_view b) {
    // Equal lengths let the loop below index both texts with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A rounded double as a signed 64-bit whole number, the largest one beyond the range.
int64_t saturate(double v) {
    // The literal has no exact double and becomes 2^63, one more than int64_t can hold. The test
    // has to be >= so that 2^63 itself is caught, since casting an out-of-range double is
    // undefined behaviour.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

std::string qualified(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + ":" + std::string(name);
}

// Escapes the value itself, so callers pass raw text. Text that was already escaped would come out
// escaped twice.
PropertyEntry simple(std::string_view prefix, std::string_view name, std::string_view value) {
    return {std::string(prefix), std::string(namespace_uri(prefix)), qualified(prefix, name), xml_escape(value), false};
}

// Takes finished XML, including the property's own outer tag, and does not escape it. Callers must
// run xml_escape() on any text they put inside. The final true marks this form, where simple()
// passes false.
PropertyEntry element(std::string_view prefix, std::string_view name, std::string content) {
    return {std::string(prefix), std::string(namespace_uri(prefix)), qualified(prefix, name), std::move(content), true};
}

// The size is used for SeenWithSize alone. NotSeen leaves the switch and gets the closing
// sentence, so each kind yields some text and the property is never blank.
std::string maker_note_text(const MakerNote& m) {
    switch (m.kind) {
        case MakerNote::Kind::SeenWithSize:
            return fmt::format(
                "this file carries a {}-byte vendor MakerNote. It is undocumented binary, varies by camera body, and "
                "on several makers holds offsets valid only at the file's original byte position \xE2\x80\x94 "
                "Orrerium does not decode it, so focus points, shutter count, lens corrections and picture styles are "
                "NOT in this sidecar",
                m.size);
        case MakerNote::Kind::SeenUnrecorded:
            return "this file carries a vendor MakerNote of unrecorded size. Orrerium does not decode it, so nothing "
                   "from it is in this sidecar";
        case MakerNote::Kind::NotSeen: break;
    }
    return "no vendor MakerNote was seen in this file. Orrerium does not decode MakerNotes in any case";
}

}  // namespace

// The view returned points at constant text, not at a copy. An unknown prefix gives an empty view,
// not an error.
std::string_view namespace_uri(std::string_view prefix) {
    for (const auto& row : kNamespaces)
        if (row.prefix == prefix) return row.uri;
    return {};
}

std::string_view date_source_text(DateSource source) {
    switch (source) {
        case DateSource::ExifOriginalWithSubsec: return "EXIF DateTimeOriginal + SubSecTimeOriginal";
        case DateSource::ExifOriginal: return "EXIF";
        case DateSource::CatalogCaptureTime: return "XMP photoshop:DateCreated";
        case DateSource::None: break;
    }
    return "nothing carried one";
}

// Writes one alternative, tagged x-default. The value is escaped here, but prefix and name go into
// the tags as they are, so both must be valid XML names.
PropertyEntry alt_property(std::string_view prefix, std::string_view name, std::string_view value) {
    const std::string q = qualified(prefix, name);
    return element(prefix, name,
                   "<" + q + "><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_escape(value) + "</rdf:li></rdf:Alt></" +
                       q + ">");
}

// The list holds exactly one item: a creator text that names several people stays a single entry
// and is not split.
PropertyEntry seq_property(std::string_view prefix, std::string_view name, std::string_view value) {
    const std::string q = qualified(prefix, name);
    return element(prefix, name, "<" + q + "><rdf:Seq><rdf:li>" + xml_escape(value) + "</rdf:li></rdf:Seq></" + q + ">");
}

// An empty vector would still produce a property with an empty bag, so callers check for that
// first.
PropertyEntry bag_property(std::string_view prefix, std::string_view name, const std::vector<std::string>& values) {
    const std::string q = qualified(prefix, name);
    std::string content = "<" + q + "><rdf:Bag>";
    for (const auto& v : values) content += "<rdf:li>" + xml_escape(v) + "</rdf:li>";
    content += "</rdf:Bag></" + q + ">";
    return element(prefix, name, std::move(content));
}

// Turns a decimal into a fraction text: 0.004 becomes "1/250" and 2.8 becomes "28/10". Zero,
// negative and non-finite input gives nullopt, which callers take as a reason to leave the
// property out.
std::optional<std::string> rational_text(double x) {
    if (!std::isfinite(x) || x <= 0) return std::nullopt;
    if (x < 1) {
        const double n = std::round(1 / x);
        // When the reciprocal rounds to more than 1,000,000, the value falls through to the loop
        // below, where it lies within the tolerance of zero and gives "0/1".
        if (n >= 1 && n <= 1'000'000) return fmt::format("1/{}", saturate(n));
    }
    // Tries the smallest denominator first, so 50 gives "50/1" and not "500/10". The tolerance
    // also absorbs small noise: 2.8004 misses at 1, then matches 28/10 because the difference is
    // 0.0004.
    for (const int d : {1, 10, 100, 1000}) {
        const double b = std::round(x * d);
        if (std::fabs(b / d - x) < 0.0005) return fmt::format("{}/{}", saturate(b), d);
    }
    // Reached when a value lies about halfway between two thousandths, where even the last
    // denominator misses the tolerance.
    return fmt::format("{}/1000", saturate(std::round(x * 1000)));
}

// The match is exact and case-sensitive. One caller writes a property when a tag comes back; the
// other uses the same answer to keep the key out of qzm:AsRead.
std::optional<ExifTextTag> exif_tag_property(std::string_view key) {
    for (const auto& row : kExifTextTags)
        if (row.key == key) return row.tag;
    return std::nullopt;
}

// Gives whole degrees, then decimal minutes with the hemisphere letter: 48.8584 as a latitude
// becomes "48,51.5040N", and -0.5 as a longitude becomes "0,30.0000W". The sign survives in the
// letter alone, as the figures come from the absolute value.
std::string gps_coordinate_text(double value, bool latitude) {
    const double a = std::fabs(value);
    double degrees = std::trunc(a);
    std::string minutes = fmt::format("{:.4f}", (a - degrees) * 60);
    // A coordinate a hair below a whole degree would print 60 minutes, which no reader takes.
    if (minutes == "60.0000") {
        degrees += 1;
        minutes = "0.0000";
    }
    // Zero is not below zero, so the equator gets N and the prime meridian gets E.
    const char ref = latitude ? (value < 0 ? 'S' : 'N') : (value < 0 ? 'W' : 'E');
    return fmt::format("{},{}{}", saturate(degrees), minutes, ref);
}

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own struct, whereas localtime() hands back a shared buffer that another
    // thread could overwrite.
    localtime_r(&now, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // The sign is taken off before the division, or hours and minutes would each carry a minus. An
    // offset of -12600 seconds prints as "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{}{}{:02}:{:02}", buf, offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

// Entries stand in the order of the add() calls, so moving a block changes the order of the
// result. An unset optional field adds nothing, while the metadata date and several qzm notes are
// added for every photo. Passing metadata_date makes the result independent of the clock.
std::vector<PropertyEntry> build_property_list(const SidecarFields& f, std::optional<std::string> metadata_date) {
    std::vector<PropertyEntry> out;
    auto add = [&out](PropertyEntry e) { out.push_back(std::move(e)); };
    auto number = [](int64_t v) { return std::to_string(v); };

    if (f.title) add(alt_property("dc", "title", *f.title));
    if (f.description) add(alt_property("dc", "description", *f.description));
    if (f.rights) add(alt_property("dc", "rights", *f.rights));
    if (f.creator) add(seq_property("dc", "creator", *f.creator));
    {
        // Works on a copy, so f.keywords stays as it was. Each automatic tag is compared with the
        // growing list, which also drops repeats among the tags themselves. The first spelling
        // wins: with the keyword "Beach", the tag "beach" is not added. Repeats already among the
        // keywords stay.
        std::vector<std::string> keywords = f.keywords;
        for (const auto& tag : f.auto_tags) {
            bool known = false;
            for (const auto& k : keywords)
                if (ascii_iequal(k, tag)) known = true;
            if (!known) keywords.push_back(tag);
        }
        if (!keywords.empty()) add(bag_property("dc", "subject", keywords));
    }
    if (f.rating) add(simple("xmp", "Rating", number(*f.rating)));
    if (f.label) add(simple("xmp", "Label", *f.label));
    if (f.creator_tool) add(simple("xmp", "CreatorTool", *f.creator_tool));
    if (f.dates && f.dates->create_date) add(simple("xmp", "CreateDate", *f.dates->create_date));
    if (f.dates && f.dates->modify_date) add(simple("xmp", "ModifyDate", *f.dates->modify_date));
    add(simple("xmp", "MetadataDate", metadata_date ? *metadata_date : local_time_now()));
    if (f.rights) {
        add(simple("xmpRights", "Marked", "True"));
        add(alt_property("xmpRights", "UsageTerms", *f.rights));
    }
    // Both identifiers are built from the same stored id and differ in their prefix, so the same
    // id gives the same pair on each call.
    if (f.document_id) {
        add(simple("xmpMM", "DocumentID", "xmp.did:" + *f.document_id));
        add(simple("xmpMM", "InstanceID", "xmp.iid:" + *f.document_id));
    }
    if (f.dates && f.dates->date_created) add(simple("photoshop", "DateCreated", *f.dates->date_created));
    if (f.camera_make) add(simple("tiff", "Make", *f.camera_make));
    if (f.camera_model) add(simple("tiff", "Model", *f.camera_model));
    if (f.orientation) add(simple("tiff", "Orientation", number(*f.orientation)));
    if (f.width) add(simple("tiff", "ImageWidth", number(*f.width)));
    if (f.height) add(simple("tiff", "ImageLength", number(*f.height)));
    if (f.bit_depth) add(seq_property("tiff", "BitsPerSample", number(*f.bit_depth)));
    // Takes the same value as photoshop:DateCreated above, so the two dates cannot disagree.
    if (f.dates && f.dates->date_created) add(simple("exif", "DateTimeOriginal", *f.dates->date_created));
    if (f.iso) add(seq_property("exif", "ISOSpeedRatings", number(*f.iso)));
    // Leaves the property out in two cases: the field is unset, or rational_text() refuses it. An
    // f-number of 0 therefore writes nothing.
    auto rational = [&](const std::optional<double>& v, std::string_view name) {
        if (!v) return;
        if (auto text = rational_text(*v)) add(simple("exif", name, *text));
    };
    rational(f.f_number, "FNumber");
    rational(f.exposure_time, "ExposureTime");
    rational(f.focal_len, "FocalLength");
    if (f.focal_len_35) add(simple("exif", "FocalLengthIn35mmFilm", number(*f.focal_len_35)));
    if (f.color_space) add(simple("exif", "ColorSpace", *f.color_space));
    if (f.width) add(simple("exif", "PixelXDimension", number(*f.width)));
    if (f.height) add(simple("exif", "PixelYDimension", number(*f.height)));
    // A flash known not to have fired is written as "False"; an unset field writes nothing, which
    // keeps "unknown" apart from "no".
    if (f.flash_fired)
        add(element("exif", "Flash",
                    std::string("<exif:Flash rdf:parseType=\"Resource\"><exif:Fired>") +
                        (*f.flash_fired ? "True" : "False") + "</exif:Fired></exif:Flash>"));
    if (f.gps) {
        // The pair holds latitude first, then longitude. The flag must match the member, as it
        // decides between N/S and E/W.
        add(simple("exif", "GPSLatitude", gps_coordinate_text(f.gps->first, true)));
        add(simple("exif", "GPSLongitude", gps_coordinate_text(f.gps->second, false)));
    }
    if (f.gps_alt) {
        // rational_text() refuses negative numbers, so the size and the sign travel separately:
        // -12.5 becomes "125/10" with a reference of "1".
        if (auto text = rational_text(std::fabs(*f.gps_alt))) {
            add(simple("exif", "GPSAltitude", *text));
            add(simple("exif", "GPSAltitudeRef", *f.gps_alt < 0 ? "1" : "0"));
        }
    }
    if (f.lens_model) add(simple("aux", "Lens", *f.lens_model));
    // First of two passes over the read tags: this one writes the keys that have a property of
    // their own, and the one near the end gathers the others as they were read.
    for (const auto& [key, value] : f.exif_tags) {
        const auto tag = exif_tag_property(key);
        if (!tag || blank(value)) continue;
        add(tag->alternative ? alt_property(tag->prefix, tag->property, value)
                             : simple(tag->prefix, tag->property, value));
    }
    // The recognised text goes into one of two properties, chosen by its length, and is never cut.
    // The notes on its machine origin are written in the same block, so they do not appear without
    // the text.
    if (f.read_text) {
        const bool short_text = char_count(*f.read_text) <= kAltTextMaxChars;
        add(alt_property("Iptc4xmpCore", short_text ? "AltTextAccessibility" : "ExtDescrAccessibility", *f.read_text));
        add(simple("qzm", "AccessibilityTextIsMachineRead", "True"));
        if (f.text_engine) add(simple("qzm", "AccessibilityTextRecogniser", *f.text_engine));
    }
    if (!f.auto_tags.empty()) {
        // Uses the full automatic list, including tags that dc:subject left out as already known,
        // so what was generated can still be told from what was a keyword.
        add(bag_property("qz", "AutoTags", f.auto_tags));
        add(simple("qz", "AutoTagsHumanAuthored", "False"));
        if (f.auto_tags_generator) add(simple("qz", "AutoTagsGenerator", *f.auto_tags_generator));
    }
    add(simple("qzm", "MakerNote", maker_note_text(f.maker_note)));
    add(simple("qzm", "EmbeddedXmpPacket",
               "Orrerium reads the .xmp sidecar beside a photo, not an XMP packet spliced into the image's own APP1 "
               "segment. If this file carries one, nothing from it is in this sidecar."));
    add(simple("qzm", "IptcIim",
               "Orrerium does not read the legacy IPTC IIM (Photoshop APP13 / 8BIM) block. If this file carries one, "
               "nothing from it is in this sidecar \xE2\x80\x94 and because it was never read, its IPTCDigest could "
               "not be computed and the MWG digest gate could not be evaluated."));
    // The two MWG notes describe how the dates were chosen, so they are left out when there is no
    // date record at all.
    if (f.dates) {
        add(simple("qzm", "MwgDateSource", date_source_text(f.dates->source)));
        add(simple("qzm", "MwgIptcDigestGate", "not evaluated \xE2\x80\x94 the IPTC IIM block was not read"));
    }
    add(simple("qzm", "MwgWriterRule",
               fmt::format("XMP: {}; EXIF: {}; IPTC IIM: never \xE2\x80\x94 Orrerium does not read that container, so "
                           "it does not rewrite it",
                           "written", "kept in step by the file's own writer")));
    {
        std::string items;
        std::size_t count = 0;
        for (const auto& [key, value] : f.exif_tags) {
            // Once the cap is reached the remaining tags are dropped without a note, so which ones
            // survive depends on the order of f.exif_tags.
            if (count == kMaxAsRead) break;
            // Leaves out what the first pass has already written, blank values, and the keys in
            // kNotAsRead. Without the first test a tag such as Make would appear twice.
            bool skip = exif_tag_property(key).has_value() || blank(value);
            for (const auto& k : kNotAsRead)
                if (key == k) skip = true;
            if (skip) continue;
            // Key and value are escaped here one by one, because element() passes its content
            // through unchanged.
            items += "<rdf:li rdf:parseType=\"Resource\"><qzm:key>" + xml_escape(key) + "</qzm:key><qzm:value>" +
                     xml_escape(value) + "</qzm:value></rdf:li>";
            ++count;
        }
        // Without this test a photo with no leftover tags would get an empty bag.
        if (count > 0) add(element("qzm", "AsRead", "<qzm:AsRead><rdf:Bag>" + items + "</rdf:Bag></qzm:AsRead>"));
    }
    return out;
}

}  // namespace sidecar_full
