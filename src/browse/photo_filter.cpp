/*
 * Turns a photo filter sent as JSON into an SQL condition with its values, and answers the count,
 * page and months of the matching photos. build_filter_where is the centre: it returns the
 * condition's text and the values in the order of their placeholders, and bind_params puts them on
 * the statement in that order. The count and months commands ask the grid tally first and run the
 * condition over the photos table only when it gives no answer; pages go through grid_seek, which
 * builds on the same condition.
 */
#include "browse/photo_filter.h"

#include <sqlite3.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "backfill/backfill.h"
#include "browse/grid_seek.h"
#include "catalog/catalog.h"
#include "catalog/readers.h"
#include "core/filekinds.h"
#include "core/strict_json.h"
#include "settings/settings.h"
#include "stats/stats.h"

namespace photo_filter {

namespace {

using strict_json::field;

// The one table behind both reading and writing a filter. A new member needs an entry here, a
// clause in build_filter_where and a place in the `other` test of grid_seek's facet_of; without
// the last, the tally would answer as if the member were not set.
const std::array<strict_json::Field<PhotoFilter>, 15> kFields{
    field<&PhotoFilter::date_from>("date_from"),
    field<&PhotoFilter::date_to>("date_to"),
    field<&PhotoFilter::camera_make>("camera_make"),
    field<&PhotoFilter::camera_model>("camera_model"),
    field<&PhotoFilter::lens_model>("lens_model"),
    field<&PhotoFilter::iso_min>("iso_min"),
    field<&PhotoFilter::iso_max>("iso_max"),
    field<&PhotoFilter::rating_min>("rating_min"),
    field<&PhotoFilter::has_gps>("has_gps"),
    field<&PhotoFilter::is_raw>("is_raw"),
    field<&PhotoFilter::folder_id>("folder_id"),
    field<&PhotoFilter::batch_id>("batch_id"),
    field<&PhotoFilter::text>("text"),
    field<&PhotoFilter::photo_text>("photo_text"),
    field<&PhotoFilter::has_text>("has_text"),
};

// A signed decimal whole number: an optional sign, then only digits, within 64 bits.
std::optional<int64_t> whole_number(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Checking each character also refuses a second sign: "+-5" leaves "-5" here, which from_chars
    // alone would accept.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a "-" but not a "+".
    const std::string_view parsed = s.front() == '+' ? digits : s;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), v);
    // A number beyond 64 bits sets `ec`, so it yields nothing rather than a cut-off value.
    if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return v;
}

// Holds one placeholder, for a pattern whose text has gone through escape_like.
constexpr const char* kRecognisedText =
    "EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id AND t.word_count > 0 AND t.text LIKE ? ESCAPE '\\')";

// Holds one placeholder for each RAW extension, which the caller fills in list order. The outer
// parentheses let a leading NOT negate the whole test and keep its ORs apart from the ANDs around
// it.
std::string raw_test() {
    std::string sql = "(p.raw_linked = 1";
    for (std::size_t i = 0; i < core::kRawExtensions.size(); ++i) sql += " OR lower(p.original_name) LIKE ?";
    return sql + ")";
}

}  // namespace

Result<PhotoFilter> deserialize(const core::Json& value) {
    PhotoFilter out;
    auto ok = strict_json::read_record<PhotoFilter>(strict_json::Cursor(value), "PhotoFilter", kFields, out);
    if (!ok) return fail(ok.error());
    return out;
}

core::Json serialize(const PhotoFilter& filter) { return strict_json::write_record<PhotoFilter>(kFields, filter); }

// Makes typed text match literally: "50%_a" becomes "50\%\_a". This works only in a LIKE that
// names the backslash as its ESCAPE character.
std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// "2024-03-15" and "2024-03" both give {2024, 3}; "2024" has no dash and gives nothing. A leading
// dash leaves the year empty, which also gives nothing.
std::optional<std::pair<int64_t, int64_t>> parse_year_month(std::string_view date) {
    const auto first = date.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view rest = date.substr(first + 1);
    const std::string_view month_piece = rest.substr(0, rest.find('-'));
    auto year = whole_number(date.substr(0, first));
    auto month = whole_number(month_piece);
    if (!year || !month) return std::nullopt;
    return std::pair{*year, *month};
}

// The placeholders are positional, so each clause must push its values right where it is added, in
// the order they appear in its text. The still-photo condition comes first and is always there, so
// the text is never empty after a WHERE. The query must alias the photos table as `p`.
Where build_filter_where(const PhotoFilter& f) {
    std::vector<std::string> clauses{std::string(gallery::PHOTOS_ONLY)};
    Where w;
    auto add = [&](std::string clause) { clauses.push_back(std::move(clause)); };

    if (f.date_from) {
        // Compared as a pair: from {2024, 3}, April 2024 and January 2025 pass and February 2024
        // does not. A date that does not parse keeps only the bound on taken_at.
        if (auto ym = parse_year_month(*f.date_from)) {
            add("(p.year, p.month) >= (?, ?)");
            w.params.emplace_back(ym->first);
            w.params.emplace_back(ym->second);
        }
        add("p.taken_at >= ?");
        // grid_seek adds the same time suffixes when it works out the days a page may start in, so
        // the two places must change together.
        w.params.emplace_back(*f.date_from + " 00:00:00");
    }
    if (f.date_to) {
        if (auto ym = parse_year_month(*f.date_to)) {
            add("(p.year, p.month) <= (?, ?)");
            w.params.emplace_back(ym->first);
            w.params.emplace_back(ym->second);
        }
        add("p.taken_at <= ?");
        // The last second of the day makes the To date inclusive.
        w.params.emplace_back(*f.date_to + " 23:59:59");
    }
    auto equals = [&](const std::optional<std::string>& value, const char* clause) {
        if (!value) return;
        add(clause);
        w.params.emplace_back(*value);
    };
    auto bound = [&](const std::optional<int64_t>& value, const char* clause) {
        if (!value) return;
        add(clause);
        w.params.emplace_back(*value);
    };
    equals(f.camera_make, "p.camera_make = ?");
    equals(f.camera_model, "p.camera_model = ?");
    equals(f.lens_model, "p.lens_model = ?");
    bound(f.iso_min, "p.iso >= ?");
    bound(f.iso_max, "p.iso <= ?");
    bound(f.rating_min, "p.rating >= ?");
    // A filter set to false is not the same as one left unset: false selects the photos that lack
    // either coordinate.
    if (f.has_gps)
        add(*f.has_gps ? "(p.gps_lat IS NOT NULL AND p.gps_lon IS NOT NULL)" : "(p.gps_lat IS NULL OR p.gps_lon IS NULL)");
    if (f.is_raw) {
        add(*f.is_raw ? raw_test() : "NOT " + raw_test());
        // Both the plain and the negated test hold the same placeholders, so the values are pushed
        // either way.
        for (auto ext : core::kRawExtensions) w.params.emplace_back("%." + std::string(ext));
    }
    bound(f.folder_id, "p.folder_id = ?");
    bound(f.batch_id, "p.batch_id = ?");
    if (f.text) {
        add(std::string("(p.original_name LIKE ? ESCAPE '\\' OR p.source_path LIKE ? ESCAPE '\\' OR p.keywords LIKE ? "
                        "ESCAPE '\\' OR p.title LIKE ? ESCAPE '\\' OR p.description LIKE ? ESCAPE '\\' OR ") +
            kRecognisedText + ")");
        const std::string pattern = "%" + escape_like(*f.text) + "%";
        // Six values: five for the photo's own columns and one for the placeholder inside
        // kRecognisedText.
        for (int i = 0; i < 6; ++i) w.params.emplace_back(pattern);
    }
    if (f.photo_text) {
        add(kRecognisedText);
        w.params.emplace_back("%" + escape_like(*f.photo_text) + "%");
    }
    // Both forms need a photo_text row, so a photo without one matches neither true nor false.
    if (f.has_text)
        add(std::string("EXISTS (SELECT 1 FROM photo_text t WHERE t.photo_id = p.id AND t.word_count ") +
            (*f.has_text ? "> 0)" : "= 0)"));

    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (i) w.text += " AND ";
        w.text += clauses[i];
    }
    return w;
}

// Numbers the values upward from `first_index`, so a caller may append its own, as plain_page does
// with LIMIT and OFFSET, provided its placeholders come last in the text too.
void bind_params(catalog::Statement& st, const std::vector<Param>& params, int first_index) {
    int index = first_index;
    for (const auto& p : params) {
        if (const auto* i = std::get_if<int64_t>(&p)) st.bind(index++, *i);
        else st.bind(index++, std::get<std::string>(p));
    }
}

Result<int64_t> count_filtered(catalog::Connection& conn, const PhotoFilter& filter) {
    const Where w = build_filter_where(filter);
    auto st = conn.prepare("SELECT COUNT(*) FROM photos p WHERE " + w.text);
    if (!st) return fail(st.error());
    bind_params(*st, w.params);
    auto row = st->step();
    if (!row) return fail(row.error());
    // COUNT without GROUP BY gives one row even when nothing matches, so zero matches arrive as 0
    // and do not end here.
    if (!*row) return fail("the count of matching photos returned no row");
    if (st->column_type(0) != SQLITE_INTEGER) return fail("the count of matching photos is not an integer");
    return st->column_int(0);
}

// ---- commands

Result<int64_t> count_matching(command::CallContext& ctx, PhotoFilter filter) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto loan = catalog::borrow_reader(*root);
    if (!loan) return fail(loan.error());
    // `conn` is reached through `loan`, which must stay in scope for as long as `conn` is used.
    catalog::Connection& conn = **loan;
    // The grid tally holds the count of the filters the Photos page sends most; it is read
    // from a few rows instead of counting every matching photo.
    if (auto n = grid_seek::tally_count(conn, filter)) return *n;
    // Reached for any filter with a date and for those the tally does not hold exactly.
    return count_filtered(conn, filter);
}

Result<core::Json> page_matching(command::CallContext& ctx, PhotoFilter filter, int64_t offset, int64_t limit) {
    // One settings copy gives both the library and its thumbnails folder, so they always
    // belong to the same library.
    auto places = gallery::tile_places(ctx.state.settings_copy());
    if (!places) return fail(places.error());
    auto loan = catalog::borrow_reader(places->root);
    if (!loan) return fail(loan.error());
    catalog::Connection& conn = **loan;
    // The empty prefix passes a read failure's own text on unchanged.
    return gallery::respond_tiles(grid_seek::page_tiles(conn, filter, offset, limit, *places, ""));
}

Result<std::vector<gallery::MonthBucket>> months_matching(command::CallContext& ctx, PhotoFilter filter) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    auto loan = catalog::borrow_reader(*root);
    if (!loan) return fail(loan.error());
    catalog::Connection& conn = **loan;
    if (auto months = grid_seek::tally_months(conn, filter)) return std::move(*months);
    const Where w = build_filter_where(filter);
    // Grouping and order mirror tally_months, so both paths list the latest month first and leave
    // out months without a match.
    auto st = conn.prepare("SELECT p.year, p.month, COUNT(*) FROM photos p WHERE " + w.text +
                            " GROUP BY p.year, p.month ORDER BY p.year DESC, p.month DESC");
    if (!st) return fail(st.error());
    bind_params(*st, w.params);
    return gallery::collect_months(*st);
}

void register_commands(command::CommandTable& table) {
    table.bind<&count_matching>("count_matching");
    table.bind<&page_matching>("page_matching");
    table.bind<&months_matching>("months_matching");
}

}  // namespace photo_filter
