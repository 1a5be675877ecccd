/*
 * Turns EXIF tag names and XMP sidecar fields into labelled, grouped rows of bounded size. XMP
 * rows go in through push_meta_row, which alone checks the row count and the value length, so
 * append_xmp_rows offers its fields without testing either. EXIF tags get their group from fixed
 * name lists, and their rows are later sorted and freed of repeated keys in place. Sorting covers
 * the whole list it is given, so any XMP rows already in it would be moved as well.
 */
#include "metadata/meta_rows.h"

#include <algorithm>
#include <array>

#include "core/strict_json.h"

namespace metadata {

namespace {

constexpr std::array<std::string_view, 16> kCamera = {
    "Make", "Model", "LensMake", "Software", "LensModel", "MakerNote", "FileSource", "ImageUniqueID",
    "SensingMethod", "CompositeImage", "CameraOwnerName", "LensSerialNumber", "BodySerialNumber",
    "LensSpecification", "DeviceSettingDescription", "SourceImageNumberOfCompositeImage"};

// The length in the type must match the names: one name too many fails to compile, one too few
// leaves an empty entry that an empty tag name would match.
constexpr std::array<std::string_view, 43> kExposure = {
    "OECF", "Flash", "FNumber", "ISOSpeed", "Contrast", "Sharpness", "SceneType", "Saturation",
    "LightSource", "FocalLength", "SubjectArea", "FlashEnergy", "GainControl", "ExposureTime",
    "MeteringMode", "ExposureMode", "WhiteBalance", "ApertureValue", "ExposureIndex", "CustomRendered",
    "ExposureProgram", "SensitivityType", "BrightnessValue", "SubjectDistance", "SubjectLocation",
    "MaxApertureValue", "DigitalZoomRatio", "SceneCaptureType", "ShutterSpeedValue", "ExposureBiasValue",
    "SpectralSensitivity", "ISOSpeedLatitudeyyy", "ISOSpeedLatitudezzz", "SubjectDistanceRange",
    "FocalPlaneXResolution", "FocalPlaneYResolution", "FocalLengthIn35mmFilm", "PhotographicSensitivity",
    "RecommendedExposureIndex", "SpatialFrequencyResponse", "FocalPlaneResolutionUnit",
    "StandardOutputSensitivity", "SourceExposureTimesOfCompositeImage"};

constexpr std::array<std::string_view, 2> kRights = {"Artist", "Copyright"};
constexpr std::array<std::string_view, 3> kKeywords = {"UserComment", "ImageDescription", "RelatedSoundFile"};
constexpr std::array<std::string_view, 9> kDates = {
    "DateTime", "OffsetTime", "SubSecTime", "DateTimeOriginal", "DateTimeDigitized", "OffsetTimeOriginal",
    "SubSecTimeOriginal", "OffsetTimeDigitized", "SubSecTimeDigitized"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// The GPS prefix is tested first, so "GPSDateStamp" lands in Location. The other lists need the
// exact name, case included.
library::MetaGroup exif_group(std::string_view name) {
    if (name.starts_with("GPS")) return library::MetaGroup::Location;
    if (in(kCamera, name)) return library::MetaGroup::Camera;
    if (in(kExposure, name)) return library::MetaGroup::Exposure;
    if (in(kRights, name)) return library::MetaGroup::Rights;
    if (in(kKeywords, name)) return library::MetaGroup::Keywords;
    if (in(kDates, name)) return library::MetaGroup::Dates;
    return library::MetaGroup::Other;
}

std::string cut_row_value(std::string_view value) {
    if (value.size() <= kMaxRowValueBytes) return std::string(value);
    // The value is longer than 512 bytes here, so value[512] exists. If a three-byte character
    // fills bytes 511 to 513, byte 512 is a continuation byte and the cut moves back to 511.
    std::size_t cut = kMaxRowValueBytes;
    // Back to the start of the character that byte 512 falls in.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return std::string(value.substr(0, cut)) + "[...]";
}

void push_meta_row(std::vector<library::MetaRow>& rows, library::MetaGroup group, std::string key, std::string_view value) {
    if (rows.size() >= kMaxMetaRows || value.empty()) return;
    rows.push_back(library::MetaRow{std::move(key), cut_row_value(value), group});
}

void sort_exif_rows(std::vector<library::MetaRow>& rows) {
    if (rows.size() < 2) return;
    // Groups follow the numeric order of the MetaGroup enumerators, so reordering that enum
    // reorders the rows. The stable sort keeps rows with equal group and key in arrival order,
    // which decides the one that survives below.
    std::stable_sort(rows.begin(), rows.end(), [](const library::MetaRow& a, const library::MetaRow& b) {
        if (a.grp != b.grp) return static_cast<int>(a.grp) < static_cast<int>(b.grp);
        return a.key < b.key;  // byte order: char_traits<char> compares as unsigned
    });
    // std::unique compares neighbours only, so this relies on equal keys having the same group, as
    // exif_group gives them.
    rows.erase(std::unique(rows.begin(), rows.end(), [](const library::MetaRow& a, const library::MetaRow& b) { return a.key == b.key; }),
               rows.end());
}

std::string fields_truncated_note() {
    return "this file carries more than " + std::to_string(kMaxExifRows) + " fields; the rest were not read";
}

namespace {

// The keywords field's strings joined by ", "; the text itself when it is not an array of
// strings.
std::string keywords_text(const std::string& keywords) {
    auto doc = strict_json::parse(keywords);
    if (!doc || !doc->value.is_array()) return keywords;
    std::string out;
    for (const auto& item : doc->value) {
        // One item that is not a string gives up the join and shows the stored text whole.
        if (!item.is_string()) return keywords;
        if (!out.empty()) out += ", ";
        out += item.get_ref<const std::string&>();
    }
    // An empty array gives an empty text, which push_meta_row drops, so no row appears.
    return out;
}

}  // namespace

// When the list fills up at 512 rows the later fields are the ones lost, so this order is also a
// priority.
void append_xmp_rows(std::vector<library::MetaRow>& rows, const XmpFields& xmp) {
    // Presence is tested, not the value: a rating of 0 still gets its row.
    if (xmp.rating) push_meta_row(rows, library::MetaGroup::Keywords, "Xmp:Rating", std::to_string(*xmp.rating));
    if (xmp.label) push_meta_row(rows, library::MetaGroup::Keywords, "Xmp:Label", *xmp.label);
    if (xmp.keywords) push_meta_row(rows, library::MetaGroup::Keywords, "Xmp:Subject", keywords_text(*xmp.keywords));
    if (xmp.title) push_meta_row(rows, library::MetaGroup::Keywords, "Xmp:Title", *xmp.title);
    if (xmp.description) push_meta_row(rows, library::MetaGroup::Keywords, "Xmp:Description", *xmp.description);
    if (xmp.creator) push_meta_row(rows, library::MetaGroup::Rights, "Xmp:Creator", *xmp.creator);
    if (xmp.rights) push_meta_row(rows, library::MetaGroup::Rights, "Xmp:Rights", *xmp.rights);
    if (xmp.creator_tool) push_meta_row(rows, library::MetaGroup::Camera, "Xmp:CreatorTool", *xmp.creator_tool);
    if (xmp.date_created) push_meta_row(rows, library::MetaGroup::Dates, "Xmp:DateCreated", xmp.date_created->text);
}

}  // namespace metadata
