/*
 * Reports how far the library's full-quality copies have come, stores a category's switch for
 * them, and walks a category to settle its photos one by one. The three commands work on a copy of
 * the settings and open the catalog under its library root, failing with a sentence when either is
 * missing. The switch makes and deletes no copies itself: it stores the flag and counts the photos
 * concerned. The walk runs later as a background job and hands each photo to ensure_full_copy.
 * Both choose their photos through photos_in_category, so they agree on what belongs to a
 * category.
 */
#include "fullcopy/commands.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/filekinds.h"
#include "fullcopy/embed.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/fullcopy_policy.h"
#include "fullcopy/render.h"
#include "imaging/decode.h"
#include "jobs/untracked.h"
#include "settings/settings.h"

namespace fullcopy {

namespace {

// A count or sum that cannot be read is reported as 0: the status only informs.
int64_t number_or_zero(catalog::Connection& conn, const std::string& sql, std::optional<std::string> param = {}) {
    auto st = conn.prepare(sql);
    if (!st) return 0;
    if (param) st->bind(1, *param);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

// A failed query also reads as 0, so the switch below then treats the photo as having no copy and
// goes on to ask whether it needs one.
int64_t full_copies_of(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT COUNT(*) FROM artifacts WHERE photo_id=?1 AND tier='full'");
    if (!st) return 0;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

// Changes only the bytes a to z, whatever the locale, so "nef" becomes "NEF" and multi-byte UTF-8
// passes through intact.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

void to_json(core::Json& j, const FullCopyStatus& s) {
    j = core::Json::object();
    j["raw_photos"] = s.raw_photos;
    j["with_full"] = s.with_full;
    j["bytes"] = s.bytes;
    // The key is present even when nothing is missing, with null as its value.
    j["missing_codec"] = s.missing_codec ? core::Json(*s.missing_codec) : core::Json(nullptr);
    j["with_xmp"] = s.with_xmp;
}

void to_json(core::Json& j, const NeedsFullCopyChange& c) {
    j = core::Json::object();
    j["code"] = c.code;
    j["needs_full_copy"] = c.needs_full_copy;
    j["backfill_candidates"] = c.backfill_candidates;
    j["existing_copies_left_alone"] = c.existing_copies_left_alone;
}

// The ids are gathered in full before returning, so no statement is still stepping through photos
// while callers write to the catalog. An error midway fails the whole call rather than passing off
// a partial list as the category.
Result<std::vector<int64_t>> photos_in_category(catalog::Connection& conn, const std::string& code) {
    // A NULL routed_kind equals no code in SQL, so photos never routed need the second condition
    // to be found under "others".
    auto st = conn.prepare(
        "SELECT id FROM photos WHERE routed_kind = ?1 OR (?1 = 'others' AND routed_kind IS NULL) ORDER BY id");
    if (!st) return fail("Orrerium could not list the photos of that category: " + st.error());
    st->bind(1, code);
    std::vector<int64_t> ids;
    for (;;) {
        auto row = st->step();
        if (!row) return fail("Orrerium could not list the photos of that category: " + row.error());
        if (!*row) break;
        ids.push_back(st->column_int(0));
    }
    return ids;
}

std::string raw_kind_not_opened(std::string_view ext) {
    return fmt::format("the LibRaw installed here cannot open .{} files", upper_ascii(ext));
}

Result<FullCopyStatus> full_copy_status(command::CallContext& ctx) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root) return fail("no library configured");
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(conn.error());

    FullCopyStatus out;
    std::string conditions;
    // The extensions become part of the SQL text, so they must stay free of quotes and LIKE
    // wildcards. Two entries x and y give: LOWER(original_name) LIKE '%.x' OR LOWER(original_name)
    // LIKE '%.y'.
    for (auto ext : core::kRawExtensions)
        conditions += fmt::format("{}LOWER(original_name) LIKE '%.{}'", conditions.empty() ? "" : " OR ", ext);
    // AND binds tighter than OR: without the parentheses, is_video=0 would limit only the first
    // extension.
    out.raw_photos = number_or_zero(*conn, "SELECT COUNT(*) FROM photos WHERE is_video=0 AND (" + conditions + ")");
    out.with_full = number_or_zero(*conn, "SELECT COUNT(*) FROM artifacts WHERE tier='full'");
    // SUM over no rows is NULL, which COALESCE turns into 0.
    out.bytes = number_or_zero(*conn, "SELECT COALESCE(SUM(bytes),0) FROM artifacts WHERE tier='full'");
    // Taking the packet out of a copy, once its photo's details are all cleared, sets xmp_fp back
    // to NULL, so that copy is no longer counted.
    out.with_xmp = number_or_zero(*conn, "SELECT COUNT(*) FROM artifacts WHERE tier='full' AND xmp_fp IS NOT NULL");

    if (out.with_full < out.raw_photos) {
        // Stops at the first extension, in list order, that the decoder cannot open and that some
        // photo's name ends with; further ones go unreported.
        for (auto ext : core::kRawExtensions) {
            if (decode::codecs_can_decode(ext)) continue;
            if (number_or_zero(*conn, "SELECT COUNT(*) FROM photos WHERE LOWER(original_name) LIKE ?1",
                               "%." + std::string(ext)) >= 1) {
                out.missing_codec = raw_kind_not_opened(ext);
                break;
            }
        }
    }
    return out;
}

Result<NeedsFullCopyChange> category_set_needs_full_copy(command::CallContext& ctx, std::string code,
                                                         bool needs_full_copy) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root) return fail(settings::kNoLibraryFolder);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(conn.error());

    // Only switching on is refused; switching off still goes through for these two codes.
    if (needs_full_copy && (code == "screenshots" || code == "memes"))
        return fail("\u201c" + code +
                    "\u201d never needs a Quick-View Copy \u2014 a meme or a screenshot is already exactly the size it "
                    "will ever be, so Orrerium does not make a second copy of one. There is nothing to switch on "
                    "here.");
    // A stored row that cannot be read is never replaced by the built-in default: the write
    // back would overwrite the user's folder and switches with it.
    auto record = categories::get_category(*conn, code);
    if (!record) return fail(record.error());
    // Two layers are unwrapped here: the outer one is a failed read, the inner one a category that
    // does not exist.
    if (!*record) return fail("Orrerium has no category called \u201c" + code + "\u201d.");
    (*record)->needs_full_copy = needs_full_copy;
    if (auto written = categories::insert_category(*conn, **record); !written) return fail(written.error());

    if (!needs_full_copy) {
        // The condition must pick the same photos as photos_in_category, with "others" bound as
        // ?2. Switching on leaves the stored states as they are.
        if (auto st = conn->prepare("UPDATE photos SET fullcopy_state=?3 WHERE routed_kind = ?1 OR (?1 = ?2 AND "
                                    "routed_kind IS NULL)")) {
            st->bind(1, code).bind(2, "others").bind(3, kStatePolicyExcluded);
            (void)st->run();  // the states are settled again by the next backfill
        }
    }
    auto ids = photos_in_category(*conn, code);
    if (!ids) return fail(ids.error());

    // Only one of the two counts can rise per call. Of 5 photos with 2 copies, switching off gives
    // 2 left alone and 0 candidates; switching on gives 0 left alone and at most 3 candidates.
    NeedsFullCopyChange out{code, needs_full_copy, 0, 0};
    for (int64_t id : *ids) {
        const bool has_copy = full_copies_of(*conn, id) > 0;
        if (!needs_full_copy) {
            if (has_copy) ++out.existing_copies_left_alone;
            continue;
        }
        if (has_copy) continue;
        // Asked only for photos without a copy; an error counts the same as not needed.
        auto need = fullcopy_policy::copy_need(*conn, *s.library_root, id);
        if (need && *need == fullcopy_policy::CopyNeed::Needed) ++out.backfill_candidates;
    }
    return out;
}

void to_json(core::Json& j, const BackfillCounts& c) {
    j = core::Json::object();
    j["scanned"] = c.scanned;
    j["present"] = c.present;
    j["pending"] = c.pending;
    j["on_demand_only"] = c.on_demand_only;
    j["policy_excluded"] = c.policy_excluded;
}

jobs::UntrackedOutcome run_full_copy_backfill(catalog::Connection& conn, const std::filesystem::path& library_root,
                                              const settings::Settings& s, const std::string& code,
                                              const core::SharedFlag& stop, const core::SharedFlag& pause,
                                              jobs::ProgressReporter& progress) {
    auto ids = photos_in_category(conn, code);
    if (!ids) return {"failed", core::Json{{"error", ids.error()}, {"phase", "failed"}}};
    BackfillCounts counts;
    const uint64_t total = ids->size();
    uint64_t done = 0;
    for (int64_t id : *ids) {
        // Stop is read before pause, so with both raised the outcome is "cancelled". Either flag
        // may be null, and a photo already begun is finished first.
        if (stop && stop->load()) return {"cancelled", core::Json(counts)};
        if (pause && pause->load()) return {"paused", core::Json(counts)};
        auto state = ensure_full_copy(conn, library_root, s, id);
        // A photo whose call fails enters no count but still moves the progress on: 10 photos with
        // 1 failure end at 10 of 10 with scanned at 9. Any state other than the three named counts
        // as pending, so the four always add up to scanned.
        if (state) {
            ++counts.scanned;
            if (*state == kStatePresent) ++counts.present;
            else if (*state == kStatePolicyExcluded) ++counts.policy_excluded;
            else if (*state == kStateOnDemandOnly) ++counts.on_demand_only;
            else ++counts.pending;
        }
        core::Json detail = counts;
        detail["phase"] = "full_copy_backfill";
        detail["code"] = code;
        // Incremented before the report, so the first photo shows as 1 of the total; an empty
        // category reports nothing and ends as "done" with zero counts.
        progress.report(++done, total, std::move(detail));
    }
    return {"done", core::Json(counts)};
}

Result<int64_t> full_copy_backfill_start(command::CallContext& ctx, std::string code) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root) return fail(settings::kNoLibraryFolder);
    // Refused here, in the opener's words, rather than as a job that fails at once.
    if (auto conn = catalog::open_catalog(*s.library_root); !conn) return fail(conn.error());

    jobs::UntrackedStart start;
    start.kind = "full_copy_backfill";
    start.what = "Making the Quick-View Copies of \u201c" + code + "\u201d";
    start.page = "Settings";
    start.stall_note = "A large RAW file can take a while to develop.";
    start.yield = true;
    start.settings = s;
    start.library_root = *s.library_root;
    // Captured by value because the body can run after this call has returned; settings changed
    // meanwhile do not reach this run.
    start.body = [code, s, root = *s.library_root](catalog::Connection& conn, const core::SharedFlag& stop,
                                                  const core::SharedFlag& pause, jobs::ProgressReporter& progress) {
        return run_full_copy_backfill(conn, root, s, code, stop, pause, progress);
    };
    return jobs::start_untracked_job(ctx.state, std::move(start));
}

void register_commands(command::CommandTable& table) {
    // These handlers must be in place before launch recovery looks for them: they settle what a
    // rewrite cut short by a kill left recorded.
    fullcopy_xmp::register_rewrite_recovery();
    register_landed_copies();
    table.bind<&full_copy_status>("full_copy_status");
    table.bind<&category_set_needs_full_copy>("category_set_needs_full_copy");
    table.bind<&full_copy_backfill_start>("full_copy_backfill_start");
}

}  // namespace fullcopy
