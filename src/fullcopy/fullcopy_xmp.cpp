/*
 * Gathers a photo's descriptive values from the catalog and turns them into an XMP packet, or into
 * a hash that stands for them. `xmp_fields_for_photo` reads and checks the row, and adds the
 * automatic description when that feature is switched on. The resulting field set goes to
 * `build_xmp_packet` and `xmp_fingerprint`, which both shorten it through `clamp_fields` first, so
 * the hash covers the values at the lengths the packet writes. Text is escaped last, after
 * shortening, so that a cut cannot fall inside an entity.
 */
#include "fullcopy/fullcopy_xmp.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "metadata/photo_facts.h"
#include "core/json.h"
#include "core/utf8.h"
#include "platform/digest.h"
#include "settings/folders.h"
#include "settings/published.h"

namespace fullcopy_xmp {

namespace {

// An absent value stays absent; a present one is shortened in place.
void clamp(std::optional<std::string>& text, std::size_t n) {
    if (text) *text = truncate_chars(*text, n);
}

}  // namespace

// Returns a string of its own, which lets callers assign the result back over the text it was cut
// from.
std::string truncate_chars(std::string_view text, std::size_t n) {
    return std::string(core::utf8_prefix(text, n));
}

// Has three outcomes: an error for a value of another type, none for null or blank text, and
// otherwise the text untrimmed. "   " is none, while " Lisbon " keeps its spaces. The name serves
// the error message alone.
Result<std::optional<std::string>> kept_text(const catalog::Statement& st, int col, const char* name) {
    const int type = st.column_type(col);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return fail(fmt::format("photos.{} is not text", name));
    std::string value = st.column_text(col);
    if (core::trim_white_space(value).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(value));
}

// All or nothing: one item that is not a string drops the whole list, so ["sea", 4] gives no
// keywords, just as malformed JSON does.
std::vector<std::string> keyword_list(const std::optional<std::string>& text) {
    if (!text) return {};
    try {
        core::Json doc = core::Json::parse(*text);
        if (!doc.is_array()) return {};
        std::vector<std::string> out;
        for (const auto& item : doc) {
            if (!item.is_string()) return {};
            out.push_back(item.get<std::string>());
        }
        return out;
    } catch (const core::Json::exception&) {
        return {};
    }
}

// Works on a copy and leaves the caller's set alone. Since packet and hash both pass through here,
// a change beyond a limit alters neither of them.
XmpFieldSet clamp_fields(const XmpFieldSet& fields) {
    XmpFieldSet out = fields;
    clamp(out.label, kLabelMax);
    for (auto& keyword : out.keywords) keyword = truncate_chars(keyword, kKeywordMax);
    clamp(out.title, kTitleMax);
    clamp(out.description, kDescriptionMax);
    clamp(out.creator, kCreatorMax);
    clamp(out.rights, kRightsMax);
    if (out.auto_description) {
        AutoDescription& a = *out.auto_description;
        a.text = truncate_chars(a.text, kAutoTextMax);
        // The size test matters: `resize` on a shorter list would pad it with empty tags.
        if (a.tags.size() > kAutoTagsMax) a.tags.resize(kAutoTagsMax);
        for (auto& tag : a.tags) tag = truncate_chars(tag, kAutoTagMax);
        a.generator = truncate_chars(a.generator, kGeneratorMax);
    }
    return out;
}

Result<XmpFieldSet> xmp_fields_for_photo(catalog::Connection& conn, int64_t photo_id) {
    XmpFieldSet f;
    {
        // The enclosing block ends this statement's lifetime before `load_photo_details` uses the
        // same connection.
        auto st = conn.prepare(
            "SELECT rating, label, keywords, title, description, artist, copyright FROM photos WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return fail(fmt::format("photo {} is not in the catalog", photo_id));

        // A rating stored as text or as a real number is an error. An integer outside 1 to 5, such
        // as 0 or 6, just means unrated.
        const int rating_type = st->column_type(0);
        if (rating_type != SQLITE_NULL && rating_type != SQLITE_INTEGER) return fail("photos.rating is not an integer");
        if (rating_type == SQLITE_INTEGER) {
            const int64_t rating = st->column_int(0);
            if (rating >= 1 && rating <= 5) f.rating = rating;
        }
        auto label = kept_text(*st, 1, "label");
        if (!label) return fail(label.error());
        auto title = kept_text(*st, 3, "title");
        if (!title) return fail(title.error());
        auto description = kept_text(*st, 4, "description");
        if (!description) return fail(description.error());
        auto creator = kept_text(*st, 5, "artist");
        if (!creator) return fail(creator.error());
        auto rights = kept_text(*st, 6, "copyright");
        if (!rights) return fail(rights.error());

        f.label = std::move(*label);
        // Anything but a JSON array of strings, a value that is not text included, is no keywords.
        if (st->column_type(2) == SQLITE_TEXT) f.keywords = keyword_list(st->column_text(2));
        f.title = std::move(*title);
        f.description = std::move(*description);
        f.creator = std::move(*creator);
        f.rights = std::move(*rights);
    }

    // The switch is read from its process-wide copy, without the settings lock.
    if (settings::AUTO_DESCRIBE_ACTIVE.load()) {
        // The automatic description is optional: if its details cannot be loaded or have no
        // substance, the other fields are still returned without an error.
        if (auto details = metadata::load_photo_details(conn, photo_id); details && details->has_substance) {
            AutoDescription a;
            a.text = details->sentence;
            for (const auto& tag : details->tags) a.tags.push_back(tag.code);
            a.generator = details->describer;
            f.auto_description = std::move(a);
        }
    }
    return f;
}

// Each field ends with a separator even when absent, so a value cannot pass for its neighbour:
// "sea" as the label follows one zero byte, as the title three. Keywords get their own separator,
// which keeps "ab", "c" apart from "a", "bc". Changing the order, a separator or a length limit
// can give another hash for unchanged values.
std::string xmp_fingerprint(const XmpFieldSet& fields) {
    const XmpFieldSet f = clamp_fields(fields);
    static constexpr std::string_view kZero("\0", 1);
    // The length is given because a view built from this literal alone would stop at the zero byte
    // and be empty, and the hash would then get no separator.
    static constexpr std::string_view kUnit("\x1f", 1);
    static constexpr std::string_view kRecord("\x1e", 1);
    platform::Blake3 h;
    auto text = [&h](const std::optional<std::string>& t) {
        if (t) h.update(*t);
        h.update(kZero);
    };
    if (f.rating) h.update(std::to_string(*f.rating));
    h.update(kZero);
    text(f.label);
    for (const auto& keyword : f.keywords) {
        h.update(keyword);
        h.update(kUnit);
    }
    h.update(kZero);
    text(f.title);
    text(f.description);
    text(f.creator);
    text(f.rights);
    // Without an automatic description nothing is added. With one, the two record separators go in
    // even if its texts are empty, so the two cases hash differently.
    if (f.auto_description) {
        const AutoDescription& a = *f.auto_description;
        h.update(a.text);
        h.update(kRecord);
        for (const auto& tag : a.tags) {
            h.update(tag);
            h.update(kUnit);
        }
        h.update(kRecord);
        h.update(a.generator);
    }
    return h.hex();
}

}  // namespace fullcopy_xmp

namespace fullcopy_xmp {

// Escapes both kinds of quote, so the result fits attribute values as well as element text.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Bytes of multi-byte UTF-8 characters are 0x80 and above. Where `char` is signed they
        // would be negative, fail the 0x20 test below and be dropped.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t':
            case '\n':
            case '\r': out += ch; break;
            default:
                if (c >= 0x20) out += ch;  // other controls cannot be carried by XML
        }
    }
    return out;
}

namespace {

// The value is escaped but the name is written as it is, so it must be a valid element name whose
// prefix the packet declares.
void alt_element(std::string& out, std::string_view name, std::string_view value) {
    out += '<';
    out += name;
    out += "><rdf:Alt><rdf:li xml:lang=\"x-default\">";
    out += xml_escape(value);
    out += "</rdf:li></rdf:Alt></";
    out += name;
    out += '>';
}

// An empty list would still write an empty bag, so callers test for items first.
void bag_element(std::string& out, std::string_view name, const std::vector<std::string>& items) {
    out += '<';
    out += name;
    out += "><rdf:Bag>";
    for (const auto& item : items) {
        out += "<rdf:li>";
        out += xml_escape(item);
        out += "</rdf:li>";
    }
    out += "</rdf:Bag></";
    out += name;
    out += '>';
}

}  // namespace

// Three strings are collected separately because declarations and attributes must stand inside the
// opening Description tag and elements after it. A set with no values still yields a complete
// packet with an empty Description.
std::string build_xmp_packet(const XmpFieldSet& input) {
    const XmpFieldSet f = clamp_fields(input);
    std::string declarations;
    std::string attributes;
    std::string elements;

    if (f.auto_description) {
        // The qz prefix is declared under the same condition that writes the names using it.
        // Writing one of those without the declaration would leave the packet's namespaces
        // invalid.
        declarations += " xmlns:qz=\"";
        declarations += kAutoNamespace;
        declarations += '"';
    }
    if (f.rating) attributes += fmt::format(" xmp:Rating=\"{}\"", *f.rating);
    if (f.label) attributes += " xmp:Label=\"" + xml_escape(*f.label) + '"';
    if (f.auto_description) {
        attributes += " qz:AutoDescriptionHumanAuthored=\"False\"";
        attributes += " qz:AutoDescriptionKnowsSubject=\"False\"";
        attributes += " qz:AutoDescriptionGenerator=\"" + xml_escape(f.auto_description->generator) + '"';
    }

    if (!f.keywords.empty()) bag_element(elements, "dc:subject", f.keywords);
    if (f.title) alt_element(elements, "dc:title", *f.title);
    if (f.description) alt_element(elements, "dc:description", *f.description);
    // The creator goes into an ordered list, the form XMP defines for `dc:creator`, here with a
    // single entry.
    if (f.creator) elements += "<dc:creator><rdf:Seq><rdf:li>" + xml_escape(*f.creator) + "</rdf:li></rdf:Seq></dc:creator>";
    if (f.rights) alt_element(elements, "dc:rights", *f.rights);
    if (f.auto_description) {
        const AutoDescription& a = *f.auto_description;
        alt_element(elements, "qz:AutoDescription", a.text);
        alt_element(elements, "qz:AutoDescriptionNote", metadata::kSubjectNote);
        if (!a.tags.empty()) bag_element(elements, "qz:AutoTags", a.tags);
    }

    std::string packet;
    // The three bytes in `begin` are the UTF-8 byte order mark, by which a reader scanning a file
    // can tell the packet's encoding.
    packet += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
    packet += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
    packet += "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
    packet += "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
    packet += declarations;
    packet += attributes;
    packet += '>';
    packet += elements;
    packet += "</rdf:Description></rdf:RDF></x:xmpmeta>";
    packet += "<?xpacket end=\"w\"?>";
    return packet;
}

}  // namespace fullcopy_xmp
