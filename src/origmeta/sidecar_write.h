// The sidecar side of a write-back: reading an existing sidecar (at most 2 MiB of UTF-8),
// the XMP additions a write-back makes, the date and place put into a freshly built packet,
// and the proof that an edited sidecar still says everything it said and now says what was
// written.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "origmeta/embed_original.h"
#include "origmeta/field_text.h"
#include "origmeta/packet_splice.h"

namespace origmeta {

inline constexpr std::uintmax_t kMaxSidecarBytes = 2 * 1024 * 1024;
inline constexpr const char* kSidecarTooLarge = "that sidecar is larger than Orrerium will read";

// The sidecar's text; the size refusal, or the system's reason (a passing one, except for
// text that is not UTF-8).
std::expected<std::string, Refusal> read_sidecar_text(const std::filesystem::path& path);

// Appends a Dublin Core language alternative (title, description, rights) with one
// x-default item and the dc declaration.
void add_lang_alt_property(XmpAdditions& additions, std::string_view local_name, std::string_view text);

// The additions of the fields to write whose catalog value is present, in the fixed order
// rating, label, keywords, title, description, copyright, artist, taken_at, gps_lat.
XmpAdditions additions_for(const PhotoMetaFields& photo, const std::vector<std::string>& fields);

// The packet with the date and place attributes of the additions (photoshop:, exif:) put
// into its first rdf:Description; the packet unchanged when there are none.
std::string add_props_to_new_packet(std::string_view packet, const XmpAdditions& additions);

// True when the new text keeps every value the old one stated and reads back the rating,
// title and description that were written.
bool sidecar_reads_back(std::string_view old_text, std::string_view new_text, const PhotoMetaFields& photo,
                        const std::vector<std::string>& fields);

}  // namespace origmeta
