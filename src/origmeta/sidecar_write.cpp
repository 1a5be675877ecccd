/*
 * Turns catalog values into XMP additions and checks the sidecar text that results. For an
 * existing sidecar, write_back_photo reads the text, splices in what additions_for built, and
 * writes the result only if sidecar_reads_back accepts it. For a new one, the packet is built from
 * the same fields and only the date and place are spliced in afterwards. Nothing here writes to
 * disk or keeps state between calls.
 */
#include "origmeta/sidecar_write.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy_xmp.h"
#include "metadata/xmp.h"
#include "sidecars/sidecar_full.h"

namespace fs = std::filesystem;

namespace origmeta {

namespace {

constexpr const char* kDc = "http://purl.org/dc/elements/1.1/";

// "2019-07-14 16:05:31" → "2019-07-14T16:05:31"; none without a time of at least 8 bytes.
std::optional<std::string> date_created_text(std::string_view taken_at) {
    // Trimming comes first because a leading blank would otherwise be taken for the separator
    // between date and time.
    const std::string_view t = core::trim_white_space(taken_at);
    const auto blank = t.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view date = t.substr(0, blank);
    const std::string_view time = t.substr(blank + 1);
    // Only lengths are checked, not digits. "2019-07-14 16:05:31.250" passes and loses its
    // fraction, while "2019-07-14 16:05" is turned down because its time has 5 bytes.
    if (date.size() != 10 || time.size() < 8) return std::nullopt;
    return std::string(date) + "T" + std::string(time.substr(0, 8));
}

}  // namespace

std::expected<std::string, Refusal> read_sidecar_text(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The flag in a Refusal marks it as passing: when neither sidecar nor photo took the fields,
    // true keeps them owed for a later run.
    if (ec) return std::unexpected(Refusal{ec.message(), true});
    if (size == 0) return std::string();
    if (size > kMaxSidecarBytes) return std::unexpected(Refusal{kSidecarTooLarge, false});
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Refusal{std::strerror(errno), true});
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (in.bad()) return std::unexpected(Refusal{"the sidecar could not be read to its end", true});
    // The file may have shrunk since it was sized, so the text is cut to the bytes actually read;
    // otherwise zero bytes would trail it.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (!core::utf8_valid(text)) return std::unexpected(Refusal{"stream did not contain valid UTF-8", false});
    return text;
}

void add_lang_alt_property(XmpAdditions& additions, std::string_view local_name, std::string_view text) {
    additions.add_namespace("dc", kDc);
    // The local name goes in unescaped, so it must be a plain XML name. The rdf prefix is not
    // declared here: the splice only accepts a packet that already uses it.
    additions.elements += "<dc:" + std::string(local_name) + "><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
                          fullcopy_xmp::xml_escape(text) + "</rdf:li></rdf:Alt></dc:" + std::string(local_name) + ">";
}

XmpAdditions additions_for(const PhotoMetaFields& photo, const std::vector<std::string>& fields) {
    XmpAdditions add;
    // A field needs both to be asked for and to have a value; one without a value is passed over
    // silently, so the result can be empty even when fields were listed.
    if (listed(fields, "rating") && photo.rating) {
        add.add_namespace("xmp", "http://ns.adobe.com/xap/1.0/");
        add.attributes.emplace_back("xmp:Rating", std::to_string(*photo.rating));
    }
    if (listed(fields, "label") && photo.label) {
        add.add_namespace("xmp", "http://ns.adobe.com/xap/1.0/");
        add.attributes.emplace_back("xmp:Label", fullcopy_xmp::xml_escape(*photo.label));
    }
    if (listed(fields, "keywords") && !photo.keywords.empty()) {
        add.add_namespace("dc", kDc);
        add.elements += "<dc:subject><rdf:Bag>";
        for (const auto& k : photo.keywords) add.elements += "<rdf:li>" + fullcopy_xmp::xml_escape(k) + "</rdf:li>";
        add.elements += "</rdf:Bag></dc:subject>";
    }
    if (listed(fields, "title") && photo.title) add_lang_alt_property(add, "title", *photo.title);
    if (listed(fields, "description") && photo.description) add_lang_alt_property(add, "description", *photo.description);
    if (listed(fields, "copyright") && photo.copyright) add_lang_alt_property(add, "rights", *photo.copyright);
    if (listed(fields, "artist") && photo.artist) {
        add.add_namespace("dc", kDc);
        add.elements += "<dc:creator><rdf:Seq><rdf:li>" + fullcopy_xmp::xml_escape(*photo.artist) +
                        "</rdf:li></rdf:Seq></dc:creator>";
    }
    if (listed(fields, "taken_at") && photo.taken_at) {
        // A date that cannot be converted adds neither attribute nor namespace, so taken_at may be
        // listed and still leave no trace.
        if (auto date = date_created_text(*photo.taken_at)) {
            add.add_namespace("photoshop", "http://ns.adobe.com/photoshop/1.0/");
            add.attributes.emplace_back("photoshop:DateCreated", fullcopy_xmp::xml_escape(*date));
        }
    }
    if (listed(fields, "gps_lat") && photo.location) {
        add.add_namespace("exif", "http://ns.adobe.com/exif/1.0/");
        add.attributes.emplace_back("exif:GPSLatitude", sidecar_full::gps_coordinate_text(photo.location->first, true));
        add.attributes.emplace_back("exif:GPSLongitude",
                                    sidecar_full::gps_coordinate_text(photo.location->second, false));
    }
    return add;
}

std::string add_props_to_new_packet(std::string_view packet, const XmpAdditions& additions) {
    XmpAdditions only;
    only.namespaces = additions.namespaces;
    for (const auto& [name, value] : additions.attributes)
        if (name.starts_with("photoshop:") || name.starts_with("exif:")) only.attributes.emplace_back(name, value);
    if (auto out = add_to_description(packet, only)) return *out;
    return std::string(packet);
}

bool sidecar_reads_back(std::string_view old_text, std::string_view new_text, const PhotoMetaFields& photo,
                        const std::vector<std::string>& fields) {
    const auto before = xmp::parse_packet(old_text);
    const auto after = xmp::parse_packet(new_text);
    // A value the old text lacked may appear, but one it had must come back equal, so a lost or
    // altered value rejects the edit.
    const auto kept = [](const auto& was, const auto& now) { return !was || now == was; };
    if (!kept(before.rating, after.rating) || !kept(before.label, after.label) || !kept(before.title, after.title) ||
        !kept(before.description, after.description) || !kept(before.creator, after.creator) ||
        !kept(before.rights, after.rights) || !kept(before.keywords, after.keywords) ||
        !kept(before.date_created, after.date_created))
        return false;
    // Catches a value the splice skipped: if the tag already said rating 3 and the catalog holds
    // 5, the old value is kept and passes above, but the comparison here fails.
    if (listed(fields, "rating") && photo.rating && after.rating != photo.rating) return false;
    if (listed(fields, "title") && photo.title && after.title != photo.title) return false;
    if (listed(fields, "description") && photo.description && after.description != photo.description) return false;
    return true;
}

}  // namespace origmeta
