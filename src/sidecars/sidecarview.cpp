/*
 * Builds the read-only view of one photo's sidecar: labelled groups of fields, or a notice saying
 * why there are none. The catalog row supplies up to three places to look, tried in order: the
 * library file, the protected copy, the source. The first sidecar that can be read is parsed
 * twice, once for its values and once for flags and counts, and the groups are made from both. A
 * photo without a usable sidecar still gets a successful result carrying a notice; errors are kept
 * for a missing library setting, a catalog that does not open, or a photo that cannot be looked
 * up.
 */
#include "sidecars/sidecarview.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "catalog/catalog.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy_xmp.h"
#include "metadata/side_files.h"
#include "metadata/xmp.h"
#include "metadata/xmp_summary.h"
#include "settings/settings.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecar_tables.h"

namespace fs = std::filesystem;

namespace sidecarview {

namespace {

constexpr const char* kNone = "No .xmp sidecar was found for this photo.";
// Used only when no place gave a readable sidecar; a readable one at a later place wins over an
// unreadable one before it.
constexpr const char* kUnreadable =
    "A sidecar file exists here, but Orrerium could not read it (too large, or not valid text).";
constexpr const char* kGone =
    "The sidecar Orrerium recorded for this photo is no longer there, so none is shown: a file found under its "
    "sidecar names now is not the one it recorded.";
// Goes with `found` set to true: the file was read, but neither reading got anything out of it.
constexpr const char* kEmpty =
    "A sidecar exists for this photo, but Orrerium could not find any rating, keywords, text, location or edit data "
    "in it.";
// Accompanies the groups, where the other notices stand in place of them.
constexpr const char* kEdits =
    "This sidecar also holds develop settings, crop and/or edit history \u2014 the last group below. Those can only "
    "ever live in the sidecar; there is no place inside the photo file itself to put them, so throwing the sidecar "
    "away would lose them for good.";

// Whole seconds with a prefix, such as "epoch:1700000000". A clock set before 1970 gives
// "epoch:0", not a negative number.
std::string checked_at_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return "epoch:" + std::to_string(std::max<int64_t>(0, secs));
}

std::string six(double v) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%.6f", v);
    return buf.data();
}

// The first candidate that is a file (links followed for the check, but a link itself and
// a folder are passed over) and that no row records as another photo's.
std::optional<fs::path> first_sidecar(catalog::Connection& conn, int64_t photo_id, const fs::path& place) {
    for (const auto& candidate : metadata::sidecar_candidates(place)) {
        struct stat sb {};
        // `lstat` describes the entry itself, so a link is recognised here; the `stat` below would
        // follow it and report its target.
        if (::lstat(candidate.c_str(), &sb) != 0 || S_ISLNK(sb.st_mode)) continue;
        if (::stat(candidate.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
        // A candidate with no row is accepted. One with a row is accepted only if that row is this
        // photo's own and marked as a protected copy. For photo 7, a row with id 9 rules the file
        // out, and so does a row with id 7 without that mark.
        if (const auto row = sidecar_record::find(conn, candidate); row && !(row->protected_copy && row->id == photo_id))
            continue;
        return candidate;
    }
    return std::nullopt;
}

}  // namespace

// Absent optionals are written as null instead of being left out, so the set of keys stays the
// same for every view.
void to_json(core::Json& j, const SidecarView& v) {
    j = core::Json::object();
    j["found"] = v.found;
    j["sidecar_path"] = v.sidecar_path ? core::Json(*v.sidecar_path) : core::Json(nullptr);
    core::Json groups = core::Json::array();
    for (const auto& g : v.groups) {
        core::Json fields = core::Json::array();
        for (const auto& f : g.fields) {
            core::Json field = core::Json::object();
            field["code"] = f.code;
            field["label"] = f.label;
            field["value"] = f.value ? core::Json(*f.value) : core::Json(nullptr);
            field["portable"] = f.portable;
            fields.push_back(std::move(field));
        }
        core::Json group = core::Json::object();
        group["code"] = g.code;
        group["label"] = g.label;
        group["fields"] = std::move(fields);
        groups.push_back(std::move(group));
    }
    j["groups"] = std::move(groups);
    j["total"] = v.total;
    j["empty"] = v.empty;
    j["notice"] = v.notice ? core::Json(*v.notice) : core::Json(nullptr);
    j["checked_at"] = v.checked_at;
}

// Sets only the notice and the time; everything else keeps the type's defaults.
SidecarView notice_view(std::string notice) {
    SidecarView v;
    v.notice = std::move(notice);
    v.checked_at = checked_at_now();
    return v;
}

SidecarViewField make_field(std::string code, std::string label, std::optional<std::string> value, bool portable) {
    return {std::move(code), std::move(label), std::move(value), portable};
}

// The symbol is a string, not a char, because a star takes three bytes in UTF-8. A count of zero
// or less gives an empty string.
std::string repeat_symbol(std::string_view symbol, int64_t n) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += symbol;
    return out;
}

// The parse supplies the values shown, the summary the `portable` flags, the counts and the edit
// data. The text is taken as already checked for size and encoding; `path` is only passed through
// for display.
SidecarView view_of_text(const std::string& path, std::string_view text) {
    const xmp::ParsedXmp r = xmp::parse_packet(text);
    const xmp::XmpSummary s = xmp::summarize_packet(text);
    SidecarView v;
    v.found = true;
    v.sidecar_path = path;
    v.checked_at = checked_at_now();
    // Both readings must come up empty before the sidecar is called empty. The creator tool counts
    // here although no field shows it, so a sidecar holding nothing else still gets the normal
    // view.
    const bool nothing_read = !r.rating && !r.label && !r.keywords && !r.title && !r.description && !r.creator &&
                              !r.rights && !r.date_created && !r.creator_tool;
    const bool nothing_summed = !s.has_rating && !s.has_label && !s.has_title && !s.has_description &&
                                !s.has_creator && !s.has_rights && !s.has_date && !s.has_gps && !s.has_develop &&
                                !s.has_crop && s.keyword_count == 0 && s.history_count == 0;
    if (nothing_read && nothing_summed) {
        v.empty = true;
        v.notice = kEmpty;
        return v;
    }

    std::optional<std::string> stars;
    if (r.rating) {
        // The range is forced to 0..5 so that both repeat counts stay at zero or above. A rating
        // of 3 gives three filled stars, two hollow ones and "(3/5)"; -1 is shown as 0 and 7 as 5.
        const int64_t n = std::clamp<int64_t>(*r.rating, 0, 5);
        stars = repeat_symbol("\u2605", n) + repeat_symbol("\u2606", 5 - n) + " (" + std::to_string(n) + "/5)";
    }
    const std::vector<std::string> keywords = fullcopy_xmp::keyword_list(r.keywords);
    // Stays without a value when the list is empty, which lets the whole keywords group drop out
    // below in spite of its "0 keyword(s)" label.
    std::optional<std::string> keyword_text;
    if (!keywords.empty()) {
        std::string joined;
        for (const auto& k : keywords) joined += (joined.empty() ? "" : ", ") + k;
        keyword_text = joined;
    }
    std::optional<std::string> gps;
    // A single coordinate names no location, so the field stays without a value unless both are
    // present, whatever `has_gps` says.
    if (s.gps_lat && s.gps_lon) gps = six(*s.gps_lat) + ", " + six(*s.gps_lon);

    // The order here is the order shown. The last argument of each field is its `portable` flag:
    // taken from the summary for data a photo file can hold, and fixed to false for the edits,
    // which live only in the sidecar.
    std::vector<SidecarViewGroup> all{
        {"identity",
         "Rating & label",
         {make_field("rating", "Star rating", stars, s.has_rating),
          make_field("label", "Colour label", r.label, s.has_label)}},
        {"text",
         "Title, caption & credit",
         {make_field("title", "Title", r.title, s.has_title),
          make_field("caption", "Caption", r.description, s.has_description),
          make_field("creator", "Creator", r.creator, s.has_creator),
          make_field("rights", "Copyright", r.rights, s.has_rights)}},
        {"keywords",
         "Keywords",
         {make_field("keywords", std::to_string(keywords.size()) + " keyword(s)", keyword_text, s.keyword_count > 0)}},
        {"where_when",
         "Date & location",
         {make_field("date", "Capture date", r.date_created ? std::optional(r.date_created->text) : std::nullopt,
                     s.has_date),
          make_field("gps", "Location (lat, lon)", gps, s.has_gps)}},
        {"edits",
         "Develop settings & edit history (sidecar-only)",
         {make_field("develop", "Develop / Raw settings present", s.has_develop ? "Yes" : "No", false),
          make_field("crop", "Crop present", s.has_crop ? "Yes" : "No", false),
          make_field("history", "Edit history entries", std::to_string(s.history_count), false)}},
    };
    // A group is dropped only when none of its fields has a value; otherwise its valueless fields
    // stay and are not counted. The edits fields are always filled ("Yes", "No" or a number), so
    // that group is always kept and adds 3. A sidecar with only a rating gives two groups and a
    // total of 4.
    for (auto& g : all) {
        const auto with_value = std::count_if(g.fields.begin(), g.fields.end(), [](const SidecarViewField& f) { return f.value.has_value(); });
        if (with_value == 0) continue;
        v.total += with_value;
        v.groups.push_back(std::move(g));
    }
    if (s.has_develop || s.has_crop || s.history_count > 0) v.notice = kEdits;
    return v;
}

Result<SidecarView> view_for_photo(const command::State& state, int64_t photo_id) {
    const auto settings = state.settings_copy();
    if (!settings.library_root) return fail(sidecars::kChooseLibrary);
    const fs::path root(*settings.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(conn.error());
    // The order of the pushes is the order of the search. A blank path adds no place, so the list
    // may hold fewer than three entries or none.
    std::vector<fs::path> places;
    // Index 0 is the library file only when `rel_path` was not blank; otherwise another place has
    // moved up to the front, and the companion row must not be applied to it.
    bool rel_empty = true;
    {
        // The LEFT JOIN keeps a photo that has no row in `originals_files`, and COALESCE turns the
        // missing paths into blanks, which are skipped below.
        auto st = conn->prepare("SELECT p.rel_path, COALESCE(o.vault_path,''), COALESCE(p.source_path,'') FROM photos "
                                "p LEFT JOIN originals_files o ON o.photo_id = p.id WHERE p.id = ?1");
        if (!st) return fail(std::string("That photo could not be found."));
        st->bind(1, photo_id);
        auto row = st->step();
        // A failed step and an unknown id get the same sentence.
        if (!row || !*row) return fail(std::string("That photo could not be found."));
        const std::string rel(core::trim_white_space(st->column_text(0)));
        const std::string vault(core::trim_white_space(st->column_text(1)));
        const std::string source(core::trim_white_space(st->column_text(2)));
        rel_empty = rel.empty();
        // Only this path is joined to the library root; the other two are used as stored.
        if (!rel.empty()) places.push_back(root / rel);
        if (!vault.empty()) places.push_back(vault);
        if (!source.empty()) places.push_back(source);
    }
    bool unreadable = false;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const fs::path& place = places[i];
        // The library's file shows the side file its companion row names, whatever its name, read
        // as the bytes that row records; one its row names that is gone means it has none.
        if (i == 0 && !rel_empty) {
            // Three outcomes: a recorded sidecar that is gone ends the whole search, the other
            // places included; a recorded one that is there is read and shown; anything else falls
            // through to the search by name.
            const auto pairing = sidecar_record::pair_photo_sidecar(*conn, photo_id, place);
            if (pairing.gone) return notice_view(kGone);
            if (pairing.paired && pairing.paired->recorded) {
                auto read = sidecar_record::read_paired(*conn, *pairing.paired, sidecars::kMaxSidecarBytes);
                // Empty text counts as unreadable, and the search goes on with the next place.
                if (!read || read->text.empty()) {
                    unreadable = true;
                    continue;
                }
                return view_of_text(core::utf8_lossy(pairing.paired->path.string()), read->text);
            }
        }
        const auto sidecar = first_sidecar(*conn, photo_id, place);
        if (!sidecar) continue;
        const auto text = sidecars::read_sidecar_text(*sidecar);
        // Only the first acceptable name at a place is tried; when it cannot be read, the search
        // moves to the next place, not to the next name.
        if (!text) {
            unreadable = true;
            continue;
        }
        return view_of_text(core::utf8_lossy(sidecar->string()), *text);
    }
    return notice_view(unreadable ? kUnreadable : kNone);
}

Result<SidecarView> sidecar_view_for_photo(command::CallContext& ctx, int64_t photo_id) {
    return view_for_photo(ctx.state, photo_id);
}

}  // namespace sidecarview
