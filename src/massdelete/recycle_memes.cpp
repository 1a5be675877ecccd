/*
 * Checks a selection made on the Memes page and, if it holds up, hands it to `start_mass_recycle`
 * as a selector. All refusals are given before a job exists, and one photo in Unsure or Unknown
 * refuses the whole selection.
 */
#include "massdelete/recycle_memes.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "categories/categories.h"
#include "jobs/gate.h"
#include "massdelete/mass_job.h"
#include "sorting/meme.h"

namespace massdelete {

Result<int64_t> recycle_flagged_memes(command::CallContext& ctx, const std::vector<int64_t>& photo_ids) {
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(std::move(held.error()));
    if (photo_ids.empty()) return fail(std::string("Nothing selected."));
    {
        auto lib = meme::open_library_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        uint64_t unsure = 0, unknown = 0;
        std::string_view last;
        for (int64_t id : photo_ids) {
            // An id that has no row or cannot be read is passed over here and still goes into the
            // selector; the job looks each photo up again. A photo without a kind matches neither
            // name below.
            auto st = lib->conn.prepare("SELECT routed_kind FROM photos WHERE id=?1");
            if (!st) continue;
            st->bind(1, id);
            auto row = st->step();
            if (!row || !*row) continue;
            const auto kind = st->column_opt_text(0);
            if (kind == "unsure") {
                ++unsure;
                last = categories::kUnsureNote;
            } else if (kind == "unknown") {
                ++unknown;
                last = categories::kUnknownNote;
            }
        }
        // With 2 unsure and 1 unknown among 10 chosen, `refused` is 3 and the sentence says "3 of
        // the 10 selected are in Unsure or Unknown". It opens with the note of the last refused
        // photo.
        if (const uint64_t refused = unsure + unknown; refused > 0) {
            const char* folders = unsure && unknown ? "Unsure or Unknown" : unsure ? "Unsure" : "Unknown";
            return fail(fmt::format(
                "{} {} of the {} selected {} in {}. Mark them as memes or screenshots first \u2014 they move to that "
                "folder, and you can recycle them from there.",
                last, refused, photo_ids.size(), refused == 1 ? "is" : "are", folders));
        }
    }  // the catalog is closed before the job opens its own
    return start_mass_recycle(ctx, RecycleMemes{photo_ids});
}

Result<int64_t> recycle_memes(command::CallContext& ctx, std::vector<int64_t> photo_ids) {
    return recycle_flagged_memes(ctx, photo_ids);
}

// The ids are not looked up here: `resolve_meme_files` passes over those without a row when the
// job runs.
Result<int64_t> recycle_meme_files(command::CallContext& ctx, std::vector<int64_t> candidate_ids) {
    if (auto held = jobs::refuse_if_gate_held(ctx.state); !held) return fail(std::move(held.error()));
    if (candidate_ids.empty()) return fail(std::string("Nothing selected."));
    return start_mass_recycle(ctx, RecycleMemeFiles{std::move(candidate_ids)});
}

}  // namespace massdelete
