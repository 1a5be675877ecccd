/*
 * Decides whether a photo gets a kept working copy, none, or one made on opening, and stores that
 * decision. The photo's row is first reduced to a category, a tier and a RAW flag, and these may
 * already rule a copy out. Otherwise the file's format and pixel size pick a plan, which a
 * measured opening time and then low disk space may change, in that order. The sentence shown to
 * the user is built beside each plan, so a change to one needs a change to the other. Nothing is
 * kept between calls: all of it is read from the catalog or passed in.
 */
#include "fullcopy/fullcopy_policy.h"

#include <fmt/format.h>

#include <array>

#include "categories/categories.h"
#include "core/filekinds.h"
#include "imaging/decode.h"

namespace fullcopy_policy {

namespace fs = std::filesystem;

namespace {

// Codes accepted as they stand, without a catalog lookup. A routed kind outside this list must be
// found by `categories::get_category`, or the photo counts as "others".
constexpr std::array<std::string_view, 10> kBuiltinCodes{"raw",     "memes",   "anime",   "unsure",      "others",
                                                         "unknown", "non_raw", "tickets", "screenshots", "boarding_passes"};

std::string no_photo(int64_t id) { return fmt::format("There is no photo {} in the catalog.", id); }

// The match is exact and in lower case. Any other word, the empty one for a missing tier included,
// is Unassessed, which `copy_need` reports apart from NotNeeded.
Tier tier_of(std::string_view word) {
    if (word == "high") return Tier::High;
    if (word == "medium") return Tier::Medium;
    if (word == "low") return Tier::Low;
    return Tier::Unassessed;
}

// Expects the extension in lower case and without its dot, the form the caller gets from
// `core::lower_after_last_dot`.
bool slow_format(std::string_view ext) {
    for (std::string_view e : {"hif", "psd", "psb", "heic", "heif", "avci", "avcs", "avif", "heics", "heifs", "avifs"})
        if (ext == e) return true;
    return false;
}

}  // namespace

// The position in this list is what `record_decision` stores, so a new rule belongs at the end:
// reordering would change the meaning of rows already written. "measured" gives 4; an unknown rule
// gives 0, the same as "category".
int64_t rule_number(std::string_view rule) {
    constexpr std::array<std::string_view, 6> rules{"category", "preview_adopted", "original_is_the_working_copy",
                                                    "expensive_decode", "measured", "disk_pressure"};
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (rules[i] == rule) return static_cast<int64_t>(i);
    return 0;
}

// The columns are read by their position in the SELECT, so the two must change together. A query
// that cannot be prepared and a photo that is not there give the same message.
Result<PhotoFacts> photo_facts(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT COALESCE(original_name,''), COALESCE(rel_path,''), COALESCE(original_abs_path,''), COALESCE(hash,''), "
        "COALESCE(raw_linked,0), routed_kind, quality_auto_tier, quality_user_tier FROM photos WHERE id=?1");
    if (!st) return fail(no_photo(photo_id));
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return fail(no_photo(photo_id));
    PhotoFacts f;
    const auto routed = st->column_opt_text(5);
    f.category = "others";
    if (routed) {
        bool builtin = false;
        for (auto c : kBuiltinCodes) builtin = builtin || c == *routed;
        if (builtin) {
            f.category = *routed;
        } else {
            // A lookup that fails ends the call with its error, while a code that is simply not
            // found leaves the category at "others".
            auto known = categories::get_category(conn, *routed);
            if (!known) return fail(known.error());
            if (*known) f.category = *routed;
        }
    }
    const bool linked = st->column_int(4) != 0;
    // A linked photo is found at its own absolute path; any other is relative to the library root.
    f.file = linked ? fs::path(st->column_text(2)) : library_root / st->column_text(1);
    f.hash = st->column_text(3);
    // RAW is judged by the extension of the original name, not by that of the stored path.
    f.is_raw = decode::is_raw_extension(false, core::lower_after_last_dot(st->column_text(0)));
    const auto user = st->column_opt_text(7);
    // The user's tier wins whenever it is not null; the automatic one is consulted only in its
    // absence.
    f.tier = tier_of(user ? *user : st->column_opt_text(6).value_or(""));
    return f;
}

Result<bool> category_needs_full_copy(catalog::Connection& conn, std::string_view code) {
    if (code == "raw" || code == "memes" || code == "non_raw" || code == "screenshots") return false;
    const auto row = categories::get_category(conn, code);
    if (!row) return fail(row.error());
    return *row && (*row)->needs_full_copy;
}

// The category is asked first and can end the matter even for a RAW file: one routed to "raw"
// needs no copy, while one in a category whose flag is set needs it whatever its tier. The tier
// counts for non-RAW photos alone.
Result<CopyNeed> copy_need(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    auto facts = photo_facts(conn, library_root, photo_id);
    if (!facts) return fail(facts.error());
    const auto needs = category_needs_full_copy(conn, facts->category);
    if (!needs) return fail(needs.error());
    if (!*needs) return CopyNeed::NotNeeded;
    if (facts->is_raw) return CopyNeed::Needed;
    switch (facts->tier) {
        case Tier::High: return CopyNeed::Needed;
        case Tier::Medium:
        case Tier::Low: return CopyNeed::NotNeeded;
        case Tier::Unassessed: break;
    }
    return CopyNeed::Unassessed;
}

Result<WorkingCopyDecision> full_copy_reason(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id,
                                             std::optional<uint64_t> measured_ms, bool disk_pressure) {
    // This return comes before the measurement and disk steps, so the decision carries neither,
    // whatever the caller passed.
    if (auto need = copy_need(conn, library_root, photo_id); need && *need == CopyNeed::NotNeeded)
        return WorkingCopyDecision{std::nullopt, "This kind of picture never needs a second copy kept on disk.", false,
                                   "no_copy", "category"};

    auto st = conn.prepare("SELECT COALESCE(original_name,''), width, height FROM photos WHERE id=?1");
    if (!st) return fail(no_photo(photo_id));
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return fail(no_photo(photo_id));
    const std::string ext = core::lower_after_last_dot(st->column_text(0));
    const auto width = st->column_opt_int(1), height = st->column_opt_int(2);

    // A 'full' row without a `gen_quality` marks a copy that was adopted rather than rendered. If
    // the query fails, the photo is treated as having none.
    bool adopted = false;
    if (auto q = conn.prepare("SELECT COUNT(*) FROM artifacts WHERE photo_id=?1 AND tier='full' AND gen_quality IS NULL")) {
        q->bind(1, photo_id);
        if (auto r = q->step(); r && *r) adopted = q->column_int(0) > 0;
    }
    // Null, zero and negative sizes all count as unknown. The test also protects the unsigned
    // multiplication below, where a negative width would turn into a huge number.
    const bool size_known = width && height && *width > 0 && *height > 0;

    // The branches below fill this by position: time, sentence, disk flag, plan, rule. Three of
    // these are strings, so reordering the struct's members would still compile and put texts in
    // the wrong fields.
    WorkingCopyDecision d;
    bool slow = false;
    if (adopted) {
        d = {std::nullopt,
             "The camera's own full-size preview is kept as the working copy \u2014 Orrerium copies those bytes rather "
             "than rendering the photo again.",
             false, "persist", "preview_adopted"};
    } else if (decode::is_raw_extension(false, ext)) {
        d = {std::nullopt,
             "A RAW file has to be developed before it can be shown, and this one carries no full-size preview to use "
             "instead, so Orrerium keeps a working copy.",
             false, "persist", "expensive_decode"};
        slow = true;
    } else if (slow_format(ext)) {
        d = {std::nullopt,
             fmt::format("A .{} file is slow to open every time it is viewed, so Orrerium keeps a working copy.", ext),
             false, "persist", "expensive_decode"};
        slow = true;
    } else if (!size_known) {
        d = {std::nullopt,
             "Orrerium does not know this file's size yet, so it makes nothing until it has opened it once.", false,
             "on_demand_only", "original_is_the_working_copy"};
    } else if (static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height) > 12'000'000) {
        // The limit itself is not over it: 4000 x 3000 is exactly 12,000,000 and falls to the last
        // branch, while 6000 x 4000 is 24,000,000 and reads "At 24 megapixels".
        const double mp = static_cast<double>(*width) * static_cast<double>(*height) / 1e6;
        d = {std::nullopt,
             fmt::format("At {:.0f} megapixels this is large enough to be slow to open, so Orrerium keeps a working copy.",
                         mp),
             false, "persist", "expensive_decode"};
        slow = true;
    } else {
        d = {std::nullopt,
             "This photo opens quickly on its own, so Orrerium shows the best copy and makes no second copy.", false,
             "no_copy", "original_is_the_working_copy"};
    }

    // A measurement overrides what format and size suggested: 200 ms gives "no_copy", 201 ms gives
    // "persist". An adopted preview keeps its plan and rule and just has the time noted.
    if (measured_ms) {
        d.measured_ms = measured_ms;
        if (!adopted) {
            d.rule = "measured";
            if (*measured_ms > 200) {
                d.plan = "persist";
                d.why = fmt::format(
                    "Opening this photo took {} ms on this computer \u2014 over Orrerium's 200 ms limit \u2014 so it "
                    "keeps a working copy.",
                    *measured_ms);
            } else {
                d.plan = "no_copy";
                d.why = fmt::format(
                    "Opening this photo took {} ms on this computer, inside Orrerium's 200 ms limit, so it makes no "
                    "second copy.",
                    *measured_ms);
            }
        }
    }

    if (disk_pressure) {
        d.disk_pressure = true;
        if (slow) {
            d.why += " Orrerium is below its free-space limit, but this file is one it cannot show quickly any other "
                     "way, so the copy is still made.";
        } else if (d.plan == "persist") {
            // Runs after the measurement so that it sees the final plan. An 8-megapixel JPEG
            // starts as "no_copy", becomes "persist" when measured at 350 ms, and ends here as
            // "on_demand_only" under the rule "disk_pressure".
            d.plan = "on_demand_only";
            d.rule = "disk_pressure";
            d.why = "Orrerium is below its free-space limit, so it is not keeping a working copy of this photo \u2014 "
                    "it will make one each time you open it instead. Free some space and it will go back to keeping "
                    "them.";
        }
    }
    return d;
}

// The number is derived from the rule here, so the two columns agree. A decision without a
// measurement stores null, not 0.
void record_decision(catalog::Connection& conn, int64_t photo_id, const WorkingCopyDecision& d) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO working_copy_decisions(photo_id, plan, rule, rule_number, measured_ms, disk_pressure, "
        "why, decided_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now','localtime'))");
    if (!st) return;
    st->bind(1, photo_id).bind(2, d.plan).bind(3, d.rule).bind(4, rule_number(d.rule));
    st->bind(5, d.measured_ms ? std::optional<int64_t>(static_cast<int64_t>(*d.measured_ms)) : std::nullopt);
    st->bind(6, int64_t{d.disk_pressure ? 1 : 0}).bind(7, d.why);
    (void)st->run();
}

}  // namespace fullcopy_policy
