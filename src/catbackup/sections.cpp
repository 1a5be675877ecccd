/*
 * Holds the section table as compile-time data and answers lookups against it by scanning it from
 * the top for an exact key. A caller checks the keys it was given with unknown_sections, pairs a
 * SectionSpec with a row count through entry_for, and turns the resulting entries into JSON with
 * write_section_entries. Nothing here runs a count_query: the row count arrives as an argument.
 * The table is constant and no other state is kept, so calls may come in any order.
 */
#include "catbackup/sections.h"

namespace catbackup {

namespace {

// The views point at string literals, so a copied SectionSpec stays valid for the life of the
// program. The size 9 is also written in the header. An entry removed without lowering it would
// leave a blank one at the end, which find_section("") would then match.
constexpr std::array<SectionSpec, 9> kCatalogue{{
    {"categories", "Your categories",
     "Every category you defined or changed \u2014 its name, its folder, and what Orrerium does with photos in it. "
     "Nothing else in Orrerium can save these.",
     SectionJoin::self_contained, true, "SELECT COUNT(*) FROM categories"},
    {"sort_corrections", "What Steward learned about sorting",
     "Every time you told Orrerium it guessed wrong about a meme, a screenshot or a picture. Also exportable on its "
     "own as a .stewardprofile.",
     SectionJoin::attach_if_possible, true, "SELECT COUNT(*) FROM sort_corrections"},
    {"pass_corrections", "What you taught the boarding-pass reader",
     "Every boarding-pass and ticket correction you made. This is the ONLY way to save these \u2014 the "
     ".stewardprofile does not carry them.",
     SectionJoin::attach_if_possible, true, "SELECT COUNT(*) FROM pass_corrections"},
    {"learning_state", "Steward's settings and its memory of what it has already read",
     "Whether learning is on, and how far through your corrections it has got, so a restore does not re-learn from "
     "the beginning.",
     SectionJoin::self_contained, true, "SELECT COUNT(*) FROM learning_state"},
    {"albums", "Your albums", "Album names, and which photographs you put in them.", SectionJoin::requires_photo, true,
     "SELECT COUNT(*) FROM albums"},
    {"photo_marks", "Verdicts you gave individual photographs",
     "\u201cThis is not a meme\u201d and the other hand-made calls that no rescan is allowed to overturn.",
     SectionJoin::requires_photo, true,
     "SELECT COUNT(*) FROM photos WHERE not_a_meme=1 OR meme_routable IS NOT NULL OR sort_verdict IS NOT NULL"},
    {"dup_decisions", "Your duplicate decisions",
     "Which duplicate groups you settled, which copy you kept, and any note you left. Restored only where every "
     "photograph in the group is back \u2014 a duplicate group missing a member is a decision made on the wrong "
     "picture.",
     SectionJoin::requires_photo, true, "SELECT COUNT(*) FROM dup_groups"},
    {"meta_provenance", "Where each photograph's details came from",
     "For every date, place or caption Orrerium filled in by merging, which file it was taken from.",
     SectionJoin::requires_photo, true, "SELECT COUNT(*) FROM meta_provenance"},
    {"ledger", "The provenance ledger",
     "The append-only record of every photograph imported, held, routed, moved, recycled and restored. Usually the "
     "largest part of a backup.",
     SectionJoin::attach_if_possible, true, "SELECT COUNT(*) FROM photo_events"},
}};

}  // namespace

std::string_view join_word(SectionJoin join) {
    switch (join) {
        case SectionJoin::self_contained: return "self_contained";
        case SectionJoin::attach_if_possible: return "attach_if_possible";
        case SectionJoin::requires_photo: return "requires_photo";
    }
    // Reached only by a value outside the three enumerators. A new enumerator without its own case
    // would also land here and be reported as self_contained.
    return "self_contained";
}

const std::array<SectionSpec, 9>& section_catalogue() { return kCatalogue; }

std::optional<SectionSpec> find_section(std::string_view key) {
    for (const auto& def : kCatalogue)
        if (def.key == key) return def;
    return std::nullopt;
}

std::vector<std::string> unknown_sections(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys)
        if (!find_section(k)) out.push_back(k);
    return out;
}

std::string section_label(std::string_view key) {
    // The fallback gives a key from elsewhere some text to show, so callers needn't check it
    // first.
    if (auto def = find_section(key)) return std::string(def->label);
    return std::string(key);
}

// The initialisers are matched to SectionEntry by position. Its first four fields are strings, so
// reordering them in the struct would still compile and put the wrong text under each name.
SectionEntry entry_for(const SectionSpec& def, int64_t rows) {
    return SectionEntry{std::string(def.key),    std::string(def.label),
                        std::string(def.detail), std::string(join_word(def.join)),
                        def.default_on,          rows};
}

core::Json write_section_entries(const std::vector<SectionEntry>& entries) {
    // Starting from an explicit array makes an empty list come out as [].
    core::Json out = core::Json::array();
    for (const auto& e : entries) {
        core::Json j = core::Json::object();
        j["key"] = e.key;
        j["label"] = e.label;
        j["detail"] = e.detail;
        j["join"] = e.join;
        j["default_on"] = e.default_on;
        j["rows"] = e.rows;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace catbackup
