// The full XMP sidecar: everything the catalog knows about one photo, as an ordered list of
// XMP properties, added to the photo's existing sidecar (only what it lacks, never
// replacing a word of it), written as a new sidecar, or, for a JPEG with no sidecar and no
// packet of its own, embedded as its XMP APP1 segment once the picture data is proven not
// to move and a verified copy of the old bytes exists. Runs on the caller's thread and
// connection; every refusal or failure comes back as Skipped with its sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "origmeta/packet_splice.h"

namespace file_guard {
class Proven;
}

namespace sidecar_full {

// ---- the field record

struct MakerNote {
    enum class Kind { NotSeen, SeenUnrecorded, SeenWithSize } kind = Kind::NotSeen;
    uint64_t size = 0;
};

enum class DateSource { ExifOriginalWithSubsec, ExifOriginal, CatalogCaptureTime, None };
std::string_view date_source_text(DateSource source);

struct SidecarDates {
    std::optional<std::string> date_created;
    std::optional<std::string> create_date;
    std::optional<std::string> modify_date;
    DateSource source = DateSource::None;
};

struct SidecarFields {
    std::optional<int64_t> rating;
    std::optional<std::string> label, title, description, creator, rights;
    std::vector<std::string> keywords;
    std::vector<std::string> auto_tags;
    std::optional<std::string> auto_tags_generator;
    std::optional<std::string> creator_tool, document_id;
    std::optional<std::string> camera_make, camera_model, lens_model, color_space;
    std::optional<int64_t> orientation, width, height, bit_depth, iso, focal_len_35;
    std::optional<double> f_number, exposure_time, focal_len;
    std::optional<std::pair<double, double>> gps;  // (latitude, longitude)
    std::optional<double> gps_alt;
    std::optional<bool> flash_fired;
    MakerNote maker_note;
    std::optional<std::string> read_text, text_engine;
    std::optional<SidecarDates> dates;
    std::map<std::string, std::string> exif_tags;  // key order is byte order
};

// ---- the property list

inline constexpr std::string_view kQzNamespace = "https://ns.orrerium.app/ns/auto/1.0/";
inline constexpr std::string_view kQzmNamespace = "https://ns.orrerium.app/ns/reading/1.0/";

struct PropertyEntry {
    std::string prefix;
    std::string uri;
    std::string name;     // qualified, such as dc:title
    std::string content;  // escaped value, or the whole element text
    bool is_element = false;
    bool operator==(const PropertyEntry&) const = default;
};

// The ordered list; `metadata_date` is the xmp:MetadataDate value (the local time now when
// absent).
std::vector<PropertyEntry> build_property_list(const SidecarFields& fields,
                                               std::optional<std::string> metadata_date = std::nullopt);

// Element entries in the three array forms; values are escaped here.
PropertyEntry alt_property(std::string_view prefix, std::string_view name, std::string_view value);
PropertyEntry seq_property(std::string_view prefix, std::string_view name, std::string_view value);
PropertyEntry bag_property(std::string_view prefix, std::string_view name, const std::vector<std::string>& values);

// "1/250", "28/10", "50/1"; none for zero, negative or non-finite values.
std::optional<std::string> rational_text(double value);

struct ExifTextTag {
    std::string_view prefix;
    std::string_view property;
    bool alternative = false;
};
std::optional<ExifTextTag> exif_tag_property(std::string_view key);

// "48,51.5022N", "2,17.6700W": whole degrees and minutes with four decimals; minutes that
// would print as 60.0000 are carried into the degrees, so every coordinate reads back.
std::string gps_coordinate_text(double value, bool latitude);

// The local time now as 2026-09-16T11:22:05+02:00.
std::string local_time_now();

// The namespace URI the property list binds to a prefix ("" for an unknown one).
std::string_view namespace_uri(std::string_view prefix);

// ---- packet text

// The standard packet wrapper with one empty rdf:Description: 226 bytes, no white space.
inline constexpr std::string_view kEmptyPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\"/>"
    "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

inline constexpr std::string_view kKeyProperties[] = {
    "dc:title",      "dc:description",        "dc:subject", "dc:creator",
    "dc:rights",     "xmp:Rating",            "xmp:Label",  "photoshop:DateCreated",
    "xmpRights:UsageTerms", "Iptc4xmpCore:AltTextAccessibility", "Iptc4xmpCore:ExtDescrAccessibility"};

// Purely textual: "q=" anywhere, or "<q" followed by white space, "/" or ">".
bool packet_has_property(std::string_view text, std::string_view qname);
// What the property list adds to `existing` (empty for a new packet): first entry of a name
// wins, names the text already has are left out.
origmeta::XmpAdditions missing_properties(const SidecarFields& fields, std::string_view existing,
                                          std::optional<std::string> metadata_date = std::nullopt);
std::string fresh_full_packet(const SidecarFields& fields, std::optional<std::string> metadata_date = std::nullopt);
std::vector<std::string_view> key_properties_present(std::string_view text);

// ---- dates

// "2021:07:04 18:30:05", "042", "+02:00" → "2021-07-04T18:30:05.042+02:00"; none when the
// date part is not 10 bytes of digits and separators or the time is shorter than 8 bytes.
std::optional<std::string> exif_date_to_iso(std::string_view date, std::optional<std::string_view> subsec,
                                            std::optional<std::string_view> offset);
// The dates block from the EXIF tags and the catalog's capture time.
SidecarDates dates_for(const std::map<std::string, std::string>& exif_tags, const std::optional<std::string>& taken_at);
// The size a MakerNote text names ("[8192 bytes of vendor data - not decoded]").
MakerNote maker_note_of(const std::map<std::string, std::string>& exif_tags);

// The photo's record from its catalog rows; the catalog's error when the photos row is
// missing or a column does not read as its type.
Result<SidecarFields> read_sidecar_fields(catalog::Connection& conn, int64_t photo_id);

// ---- containers and the writer

enum class Container { Jpeg, Sidecar };
inline constexpr std::string_view kJpegContainerLabel = "JPEG APP1";
Container xmp_container_for(const std::filesystem::path& photo);

// A file the writer rewrote and the verified copy of its old bytes, for the caller's undo.
struct RewriteBackup {
    std::filesystem::path file;
    std::filesystem::path backup;
    std::string before_hash;  // BLAKE3 of the old bytes
    uint64_t before_bytes = 0;
    bool made_now = false;  // this rewrite made the backup (none of the same bytes stood there)
};

// Where verified copies go: <library root>/.orrerium/sidecar-full-backups.
std::filesystem::path backup_folder(const std::filesystem::path& library_root);
// Writes the old bytes to <folder>/<photo id>_<file name>, reads them back and compares
// digests; none on any error or mismatch (a mismatching copy is removed). A backup already
// under that name is never replaced: it holds the file as its owner had it before the first
// rewrite. Later states go beside it as <photo id>_<stem>-2<ext>, -3 ..., and bytes already
// backed up under one of these names answer that backup.
std::optional<std::filesystem::path> backup_before_rewrite(const std::filesystem::path& library_root, int64_t photo_id,
                                                           const std::filesystem::path& file, std::string_view old_bytes,
                                                            bool* made_now = nullptr);

struct EmbedResult {
    enum class Kind { Written, Declined, Failed } kind = Kind::Failed;
    std::string sentence;                // for Failed
    std::optional<RewriteBackup> backup;  // for Written
};
// With `proven` (the photo's own file, proven by the guard), the bytes rewritten are read
// from the file proven, and the new file takes its place only while the name still leads to it.
EmbedResult embed_full_packet_in_jpeg(catalog::Connection& conn, const SidecarFields& fields,
                                      const std::filesystem::path& photo, const std::filesystem::path& library_root,
                                      int64_t photo_id, const file_guard::Proven* proven = nullptr);

struct FullSidecarOutcome {
    enum class Kind { Embedded, Created, Merged, Unchanged, Skipped } kind = Kind::Skipped;
    std::filesystem::path path;           // the JPEG or the sidecar
    std::string container;                // "JPEG APP1" when Embedded
    std::size_t properties_added = 0;     // Merged
    std::size_t key_properties_kept = 0;  // Merged
    std::string reason;                   // Skipped
    std::optional<RewriteBackup> backup;  // Embedded and Merged: what undo restores
};

FullSidecarOutcome write_full_sidecar(catalog::Connection& conn, const std::filesystem::path& library_root,
                                      int64_t photo_id);

}  // namespace sidecar_full
