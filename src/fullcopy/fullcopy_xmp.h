// The catalog values a photo's full-quality copy carries in its embedded XMP packet, cut to
// the packet's length limits, and the fingerprint of that set which the copy's `artifacts`
// row keeps in `xmp_fp`, so that a copy whose values have not changed is never rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace fullcopy_xmp {

// A machine-written description: never a person's words, never a claim about the subject.
struct AutoDescription {
    std::string text;
    std::vector<std::string> tags;
    std::string generator;
    bool operator==(const AutoDescription&) const = default;
};

struct XmpFieldSet {
    std::optional<int64_t> rating;
    std::vector<std::string> keywords;
    std::optional<std::string> label;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> creator;
    std::optional<std::string> rights;
    std::optional<AutoDescription> auto_description;
    bool operator==(const XmpFieldSet&) const = default;
};

// Length limits, in characters (Unicode scalar values).
inline constexpr std::size_t kLabelMax = 200;
inline constexpr std::size_t kKeywordMax = 200;
inline constexpr std::size_t kTitleMax = 500;
inline constexpr std::size_t kDescriptionMax = 4000;
inline constexpr std::size_t kCreatorMax = 300;
inline constexpr std::size_t kRightsMax = 1000;
inline constexpr std::size_t kAutoTextMax = 2000;
inline constexpr std::size_t kAutoTagsMax = 32;
inline constexpr std::size_t kAutoTagMax = 200;
inline constexpr std::size_t kGeneratorMax = 200;

// The first `n` characters of `text` (all of it when shorter). A byte that does not start a
// valid UTF-8 sequence counts as one character.
std::string truncate_chars(std::string_view text, std::size_t n);

// A text column of the photo's row: NULL is absent, a blank text (empty or only white space)
// too, and any other text is kept exactly as stored. Another storage class spoils the row,
// with a sentence naming `photos.<name>`.
Result<std::optional<std::string>> kept_text(const catalog::Statement& st, int col, const char* name);

// A JSON array of strings in stored order; anything else is no keywords at all.
std::vector<std::string> keyword_list(const std::optional<std::string>& text);

// A copy with every text cut to its limit and only the first 32 automatic tags; nothing
// else changes (every keyword is kept).
XmpFieldSet clamp_fields(const XmpFieldSet& fields);

// The photo's values from its `photos` row, and its automatic description when the
// process-wide auto-describe switch is on and there is something to describe. The
// catalog's error when the row cannot be read (a photo that does not exist included).
Result<XmpFieldSet> xmp_fields_for_photo(catalog::Connection& conn, int64_t photo_id);

// BLAKE3 of the clamped set in its fixed byte layout, as 64 lower-case hex characters.
std::string xmp_fingerprint(const XmpFieldSet& fields);

// The program's own namespace for machine-written descriptions and tags.
inline constexpr std::string_view kAutoNamespace = "https://ns.orrerium.app/ns/auto/1.0/";
// The five XML specials as entities; control characters below U+0020 other than tab, line
// feed and carriage return dropped; everything else copied as it is. Never fails.
std::string xml_escape(std::string_view text);

// The packet of a field set, one line, to the byte: the xpacket wrapper, one
// rdf:Description with rating, label and the automatic description's flags as attributes,
// then subject, title, description, creator, rights and the automatic description as
// elements, each only when set. The set is clamped first.
std::string build_xmp_packet(const XmpFieldSet& fields);

}  // namespace fullcopy_xmp
