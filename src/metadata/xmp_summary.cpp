/*
 * Streams a packet through expat and notes which fields it states, without building a document
 * tree. Attributes and plain element text go through one set of property rules, while text in list
 * items is judged by the section around it, tracked with a stack of open elements. A flag once set
 * stays set, so the order of properties in the packet does not matter to the flags. The result is
 * finally joined with that of the plain packet reader, and a field counts as carried when either
 * one finds it.
 */
#include "metadata/xmp_summary.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "metadata/expat_driver.h"
#include "metadata/xmp.h"

namespace xmp {

namespace {

bool present(std::string_view value) { return !core::trim_white_space(value).empty(); }

// Accepts "true" in any ASCII letter case with white space around it; "1" or "yes" is not true
// here.
bool is_true(std::string_view value) {
    const std::string_view t = core::trim_white_space(value);
    if (t.size() != 4) return false;
    static constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

// A decimal number filling the whole (already trimmed) text, an optional sign included.
std::optional<double> decimal(std::string_view s) {
    // std::from_chars takes a leading minus but no plus, so the plus has to go first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Checking the end pointer turns down trailing characters: "12abc" would otherwise read as 12.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// "33,52,4.8S" loses its S, splits into 33, 52 and 4.8, and becomes 33 + 52/60 + 4.8/3600 =
// 33.868, returned as -33.868.
std::optional<double> parse_gps_coordinate(std::string_view text) {
    std::string_view t = core::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    bool negative = false;
    switch (t.back()) {
        case 'E': case 'N': case 'e': case 'n': t.remove_suffix(1); break;
        case 'S': case 'W': case 's': case 'w':
            t.remove_suffix(1);
            negative = true;
            break;
        default: break;
    }
    std::vector<std::string_view> pieces;
    while (true) {
        const auto comma = t.find(',');
        // With no comma left, substr(0, npos) takes the whole rest, so the last piece is stored
        // before the loop ends and pieces[0] always exists.
        pieces.push_back(t.substr(0, comma));
        if (comma == std::string_view::npos) break;
        t.remove_prefix(comma + 1);
    }
    const auto degrees = decimal(core::trim_white_space(pieces[0]));
    if (!degrees) return std::nullopt;
    auto part = [&pieces](std::size_t i) {
        if (i >= pieces.size()) return 0.0;
        // Only the degrees must read. Minutes or seconds that are missing or not a number count as
        // 0, and pieces after the third are ignored.
        return decimal(core::trim_white_space(pieces[i])).value_or(0.0);
    };
    const double minutes = part(1);
    const double seconds = part(2);
    // Stated as negated ranges so that NaN, which from_chars can return for "nan", fails them too.
    if (!(minutes >= 0 && minutes < 60) || !(seconds >= 0 && seconds < 60)) return std::nullopt;
    const double value = std::fabs(*degrees) + minutes / 60 + seconds / 3600;
    if (!std::isfinite(value) || value > 180) return std::nullopt;
    // signbit also sees the minus of "-0,30", which gives -0.5 where a test for less than zero
    // would miss it. A minus and a south or west letter together still mean negative; they do not
    // cancel out.
    return std::signbit(*degrees) || negative ? -value : value;
}

// Only the first colon splits: "a:b:c" gives "a" and "b:c". A name without a colon gets an empty
// prefix, which matches no property rule.
std::pair<std::string, std::string> split_qname(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) return {std::string(), core::utf8_lossy(name)};
    return {core::utf8_lossy(name.substr(0, colon)), core::utf8_lossy(name.substr(colon + 1))};
}

void note_property(XmpSummary& s, std::string_view prefix, std::string_view local, std::string_view value) {
    if (prefix == "dc") {
        if (!present(value)) return;
        if (local == "title") s.has_title = true;
        else if (local == "description") s.has_description = true;
        else if (local == "creator") s.has_creator = true;
        else if (local == "rights") s.has_rights = true;
    } else if (prefix == "xmp") {
        if (local == "Rating") {
            if (parse_rating(value)) s.has_rating = true;
        } else if (local == "Label") {
            if (present(value)) s.has_label = true;
        } else if (local == "CreateDate") {
            if (parse_date(value)) s.has_date = true;
        }
    } else if (prefix == "exif") {
        if (local == "DateTimeOriginal") {
            if (parse_date(value)) s.has_date = true;
        } else if (local == "GPSLatitude" || local == "GPSLongitude") {
            const auto v = parse_gps_coordinate(value);
            if (!v) return;
            (local == "GPSLatitude" ? s.gps_lat : s.gps_lon) = *v;
            // Latitude and longitude arrive as separate properties in either order, so the pair is
            // tested again after each one that reads.
            s.has_gps = s.gps_lat && s.gps_lon;
        }
    } else if (prefix == "photoshop") {
        if (local == "DateCreated" && parse_date(value)) s.has_date = true;
    } else if (prefix == "crs") {
        if (local == "HasCrop") {
            if (is_true(value)) s.has_crop = true;
        } else if (local.starts_with("Crop")) {
            if (present(value)) s.has_crop = true;
        } else if (local == "HasSettings") {
            // An explicit "False" sets nothing, so a packet that merely states the absence of
            // settings is not taken for an edited one.
            if (is_true(value)) s.has_develop = true;
        } else if (local != "Version" && local != "RawFileName" && local != "AlreadyApplied" &&
                   local != "ToolkitVersion") {
            s.has_develop = true;
        }
    } else if (prefix == "darktable") {
        if (local != "history") s.has_develop = true;
    }
}

namespace {

enum class Section { None, Keywords, History, Title, Description, Creator, Rights };

Section section_of(std::string_view prefix, std::string_view local) {
    if ((prefix == "darktable" && local == "history") || (prefix == "xmpMM" && local == "History"))
        return Section::History;
    if (prefix != "dc") return Section::None;
    if (local == "subject") return Section::Keywords;
    if (local == "title") return Section::Title;
    if (local == "description") return Section::Description;
    if (local == "creator") return Section::Creator;
    if (local == "rights") return Section::Rights;
    return Section::None;
}

// The stack holds the elements now open, outermost first. section_depth is the stack size just
// after the section's own element was pushed, and has meaning only while section is not None.
struct SummaryReader : ExpatText {
    XmpSummary out;
    std::vector<std::pair<std::string, std::string>> stack;
    Section section = Section::None;
    std::size_t section_depth = 0;

    void start(const char* name, const char** atts) {
        auto [prefix, local] = split_qname(name);
        for (const char** a = atts; a && a[0]; a += 2) {
            const auto [ap, al] = split_qname(a[0]);
            note_property(out, ap, al, a[1]);
        }
        // For these two prefixes the element's presence is enough, as its content may be nested
        // rather than text; "1" serves as a non-blank value. HasSettings and HasCrop are left out
        // because their text decides, and it arrives through take_text.
        if ((prefix == "crs" || prefix == "darktable") && local != "HasSettings" && local != "HasCrop")
            note_property(out, prefix, local, "1");
        // Expat reports an end for "<a/>" as well. Nothing is pushed for such a tag, so skip_end
        // is set to keep that end from popping the parent. A history item written with attributes
        // alone is counted here, since the code below is not reached.
        if (empty_element_tag()) {
            skip_end = true;
            if (local == "li" && section == Section::History) ++out.history_count;
            return;
        }
        stack.emplace_back(std::move(prefix), std::move(local));
        // prefix and local have been moved from, so the names are read back from the stack.
        const auto& [p, l] = stack.back();
        // A section opens only when none is open; a dc:title nested inside a history item
        // therefore does not end the history count.
        if (section == Section::None) {
            const Section s = section_of(p, l);
            if (s != Section::None) {
                section = s;
                section_depth = stack.size();
            }
        } else if (l == "li" && section == Section::History) {
            ++out.history_count;
        }
    }

    void end() {
        if (stack.empty()) return;
        stack.pop_back();
        // With dc:subject as the third open element, section_depth is 3: closing its items and
        // their container leaves at least 3 on the stack, and closing dc:subject itself leaves 2,
        // which ends the section.
        if (section != Section::None && stack.size() < section_depth) section = Section::None;
    }

    void take_text(std::string_view raw) {
        const std::string_view t = core::trim_white_space(raw);
        if (t.empty() || stack.empty()) return;
        const auto& [prefix, local] = stack.back();
        if (local == "li") {
            switch (section) {
                case Section::Keywords: ++out.keyword_count; return;
                // History items were already counted at their start tag, so their text must not
                // count them again.
                case Section::History: return;
                case Section::Title: out.has_title = true; return;
                case Section::Description: out.has_description = true; return;
                case Section::Creator: out.has_creator = true; return;
                case Section::Rights: out.has_rights = true; return;
                case Section::None: break;
            }
        }
        // Text outside a list item lands here, so a bare <dc:title>Sea</dc:title> sets the title
        // flag just as the list form does.
        note_property(out, prefix, local, t);
    }
};

}  // namespace

XmpSummary summarize_packet(std::string_view text) {
    SummaryReader r;
    // When the driver returns false, whatever the reader gathered is dropped and a summary with
    // nothing set is returned.
    if (!drive_expat(r, text)) return {};
    return r.out;
}

// The two readings complement each other: parse_packet goes by local name whatever the prefix, the
// summary by the prefix as written.
void carried_flags(std::string_view text, CarriedFields& c) {
    const ParsedXmp p = parse_packet(text);
    const XmpSummary s = summarize_packet(text);
    if (p.description || s.has_description) c.description = true;
    if (p.title || s.has_title) c.title = true;
    if (p.keywords || s.keyword_count > 0) c.keywords = true;
    if ((p.rating && *p.rating > 0) || s.has_rating) c.rating = true;
    if (p.label || s.has_label) c.label = true;
    if (p.creator || s.has_creator) c.artist = true;
    if (p.rights || s.has_rights) c.copyright = true;
    if (p.date_created || s.has_date) c.taken_at = true;
    // gps_lat stands for the whole position: has_gps needs both coordinates, so a lone latitude
    // does not set it.
    if (s.has_gps) c.gps_lat = true;
}

}  // namespace xmp
