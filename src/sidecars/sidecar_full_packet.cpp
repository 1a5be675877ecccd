// Packet text for the full sidecar: what a packet already has, what it lacks, the complete
// packet of a photo, and the date and MakerNote facts the property list is made from.
#include <charconv>
#include <set>

#include "core/text.h"
#include "sidecars/sidecar_full.h"

namespace sidecar_full {

// missing_properties and key_properties_present both rest on this test, so a change here alters
// what gets added to a packet as well as what is reported as present.
bool packet_has_property(std::string_view text, std::string_view q) {
    // An empty name would search for a bare "=", which nearly any packet contains.
    if (q.empty()) return false;
    const std::string attribute = std::string(q) + "=";
    if (text.find(attribute) != std::string_view::npos) return true;
    const std::string open = "<" + std::string(q);
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(open, from);
        if (at == std::string_view::npos) return false;
        const std::size_t after = at + open.size();
        // The text ends right after the name, so no delimiter follows, and no later match could
        // fit either.
        if (after >= text.size()) return false;
        const char c = text[after];
        // The byte after the name must end it: for dc:title, "<dc:title>" and "<dc:title/>" count,
        // while "<dc:titles>" does not and the search moves on. These four white space characters
        // are the ones XML allows.
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>') return true;
        from = at + 1;
    }
}

origmeta::XmpAdditions missing_properties(const SidecarFields& fields, std::string_view existing,
                                          std::optional<std::string> metadata_date) {
    origmeta::XmpAdditions out;
    std::set<std::string> seen;
    // The entries belong to a temporary list that lives as long as the loop, so their content can
    // be moved out.
    for (auto& entry : build_property_list(fields, std::move(metadata_date))) {
        // The name is recorded before the packet is checked, so a repeated name is dropped whether
        // or not its first entry was added.
        if (!seen.insert(entry.name).second) continue;
        if (packet_has_property(existing, entry.name)) continue;
        // Reached only by entries that will be added, so a prefix whose properties are all present
        // already is not declared for nothing.
        out.add_namespace(entry.prefix, entry.uri);
        if (entry.is_element) out.elements += entry.content;
        else out.attributes.emplace_back(entry.name, std::move(entry.content));
    }
    return out;
}

// Checking against empty text finds nothing present, so the whole property list goes in, less
// repeated names. If the additions cannot be placed, the result is the bare empty packet and not
// an error.
std::string fresh_full_packet(const SidecarFields& fields, std::optional<std::string> metadata_date) {
    const auto additions = missing_properties(fields, "", std::move(metadata_date));
    if (auto packet = origmeta::add_to_description(kEmptyPacket, additions)) return *packet;
    return std::string(kEmptyPacket);
}

// Results follow the order of kKeyProperties and view its static strings, so they stay valid after
// the text is gone.
std::vector<std::string_view> key_properties_present(std::string_view text) {
    std::vector<std::string_view> out;
    for (const auto key : kKeyProperties)
        if (packet_has_property(text, key)) out.push_back(key);
    return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "YYYY-MM-DD" + "T" + the first 8 bytes of the time, when the trimmed text splits at its
// first space into exactly 10 bytes and at least 8. A time cut inside a character gives none.
std::optional<std::pair<std::string, std::string>> date_and_time(std::string_view text) {
    // Trimming comes first so that a leading space is not taken for the split between date and
    // time.
    const std::string_view t = core::trim_white_space(text);
    const auto space = t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view date = t.substr(0, space);
    const std::string_view rest = t.substr(space + 1);
    if (date.size() != 10 || rest.size() < 8) return std::nullopt;
    // The eighth byte must end a character, so the text stays UTF-8.
    if (rest.size() > 8 && (static_cast<unsigned char>(rest[8]) & 0xC0) == 0x80) return std::nullopt;
    return std::pair{std::string(date), std::string(rest.substr(0, 8))};
}

// A missing tag and a blank one give the same answer, so callers need no separate test for empty
// text.
std::optional<std::string> nonblank_tag(const std::map<std::string, std::string>& tags, const char* key) {
    const auto it = tags.find(key);
    if (it == tags.end()) return std::nullopt;
    const std::string_view t = core::trim_white_space(it->second);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> iso_of(const std::map<std::string, std::string>& tags, const char* date, const char* subsec,
                                  const char* offset) {
    const auto d = nonblank_tag(tags, date);
    if (!d) return std::nullopt;
    // These strings must outlive the call below, which receives only views of them.
    const auto s = nonblank_tag(tags, subsec);
    const auto o = nonblank_tag(tags, offset);
    return exif_date_to_iso(*d, s ? std::optional<std::string_view>(*s) : std::nullopt,
                            o ? std::optional<std::string_view>(*o) : std::nullopt);
}

}  // namespace

std::optional<std::string> exif_date_to_iso(std::string_view text, std::optional<std::string_view> subsec,
                                            std::optional<std::string_view> offset) {
    auto parts = date_and_time(text);
    if (!parts) return std::nullopt;
    std::string date = parts->first;
    for (char& c : date) {
        if (c == ':') c = '-';
        // Runs after the colon is replaced, so "2021:07:04" and "2021-07-04" both pass and
        // "2021/07/04" gives none.
        if (!((c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
    std::string out = date + "T" + parts->second;
    if (subsec) {
        std::string digits;
        // Digits are kept as text, so "042" stays ".042" with its leading zero; a value without
        // digits adds no dot.
        for (const char c : *subsec)
            if (c >= '0' && c <= '9') digits += c;
        if (!digits.empty()) out += "." + digits;
    }
    if (offset) {
        const std::string_view o = core::trim_white_space(*offset);
        if (o == "Z") {
            out += 'Z';
        } else if ((o.size() == 3 || o.size() == 6) && (o[0] == '+' || o[0] == '-')) {
            // An offset that does not fit is dropped and the date is still returned without it.
            bool fits = true;
            for (std::size_t i = 1; i < o.size(); ++i)
                if (!((o[i] >= '0' && o[i] <= '9') || o[i] == ':')) fits = false;
            if (fits) out += o;
        }
    }
    return out;
}

SidecarDates dates_for(const std::map<std::string, std::string>& tags, const std::optional<std::string>& taken_at) {
    SidecarDates d;
    // A nonblank DateTimeOriginal takes precedence; the catalog's time is consulted only without
    // one.
    if (nonblank_tag(tags, "DateTimeOriginal")) {
        d.date_created = iso_of(tags, "DateTimeOriginal", "SubSecTimeOriginal", "OffsetTimeOriginal");
        d.source = nonblank_tag(tags, "SubSecTimeOriginal") ? DateSource::ExifOriginalWithSubsec : DateSource::ExifOriginal;
    } else if (taken_at && !core::trim_white_space(*taken_at).empty()) {
        if (auto parts = date_and_time(*taken_at)) {
            // Only date and time are joined here: "2021-07-04 18:30:05.5" becomes
            // "2021-07-04T18:30:05", with no fraction or offset.
            d.date_created = parts->first + "T" + parts->second;
            d.source = DateSource::CatalogCaptureTime;
        }
    }
    // These two dates come from their own tags alone and do not affect the source.
    d.create_date = iso_of(tags, "DateTimeDigitized", "SubSecTimeDigitized", "OffsetTimeDigitized");
    d.modify_date = iso_of(tags, "DateTime", "SubSecTime", "OffsetTime");
    return d;
}

// Takes the first word that reads as a whole number: in "[8192 bytes", the bracket is stripped and
// 8192 is the size. No tag gives NotSeen.
MakerNote maker_note_of(const std::map<std::string, std::string>& tags) {
    const auto it = tags.find("MakerNote");
    if (it == tags.end()) return {};
    const std::string& value = it->second;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_space(value[i])) ++i;
        std::size_t j = i;
        while (j < value.size() && !is_space(value[j])) ++j;
        std::string_view word(value.data() + i, j - i);
        // Advancing before the checks lets every continue below move on to the next word.
        i = j;
        while (!word.empty() && word.front() == '[') word.remove_prefix(1);
        if (word.empty() || word == "+" || word == "-") continue;
        // from_chars accepts no leading plus sign, so one is removed here.
        if (word.front() == '+') word.remove_prefix(1);
        if (word.empty()) continue;
        bool digits = true;
        for (const char c : word)
            if (c < '0' || c > '9') digits = false;
        if (!digits) continue;
        uint64_t size = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), size);
        // A number too large for 64 bits fails here and the search goes on with the next word.
        if (ec == std::errc{} && end == word.data() + word.size()) return {MakerNote::Kind::SeenWithSize, size};
    }
    // The tag exists but names no usable size, which stays distinct from NotSeen.
    return {MakerNote::Kind::SeenUnrecorded, 0};
}

}  // namespace sidecar_full
