#include "importer/review.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "duplicates/conflicts.h"
#include "fullcopy/fullcopy.h"
#include "imaging/decode.h"
#include "importer/delete_photo.h"
#include "importer/held_files.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "library/file_guard.h"
#include "library/row_write.h"
#include "metamerge/metamerge.h"
#include "recycle/recycle.h"
#include "settings/settings.h"
#include "journal/journal.h"
#include "recycle/refusals.h"
#include "library/move_intent.h"
#include "undo/restore_job.h"

namespace review {

namespace fs = std::filesystem;

Result<std::string> check_photo_unchanged(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT hash FROM photos WHERE id=?1");
    if (!st) return fail(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("photo " + std::to_string(photo_id) + " is no longer in the catalog");
    return st->column_text(0);
}

std::optional<std::string> remove_replaced_full_copy(catalog::Connection& conn, const fs::path& library_root,
                                                     const settings::Settings& s, int64_t now_in_library,
                                                     int64_t replaced) {
    std::optional<std::string> left;
    if (now_in_library != replaced) {
        // The copy goes only while it is the one its row records (its place and length); a
        // folder, a link or another file there is not a copy the program made, and stays.
        if (auto row = file_guard::read_artifact(conn, replaced, "full")) {
            auto proven = file_guard::prove_artifact(file_guard::Roots::of(library_root, s), *row,
                                                     file_guard::Act::Recycle);
            if (proven) {
                if (auto sent = recycle::recycle_proven(*proven); !sent) left = std::move(sent.error());
            } else if (proven.error().kind != file_guard::Refusal::Kind::Missing) {
                left = std::move(proven.error().sentence);
            }
        }
        for (const char* sql : {"DELETE FROM artifacts WHERE photo_id=?1 AND tier='full'",
                                "DELETE FROM working_copy_decisions WHERE photo_id=?1"}) {
            auto st = conn.prepare(sql);
            if (!st) continue;
            st->bind(1, replaced);
            (void)st->run();
        }
    }
    const bool below_floor = !jobs::check_disk_floor(s.governor, library_root).has_value();
    (void)fullcopy::apply_policy(conn, library_root, s, now_in_library, std::nullopt, below_floor);
    return left;
}

}  // namespace review

namespace review {

namespace {

// A library path: an absolute one stands for itself.
fs::path library_file(const fs::path& root, const std::string& rel) {
    const fs::path r(rel);
    return r.is_absolute() ? r : root / r;
}

struct Candidate {
    std::string name, taken_at, hash;
    std::optional<int64_t> width, height;
    int64_t size = 0;
    bool raw_linked = false;
    fs::path file;
    std::string held_rel;  // a held file's stored place, by which its pixels are proven
};

conflicts::CopyCandidate candidate_of(catalog::Connection& conn, const file_guard::Roots& roots, const Candidate& c,
                                      std::optional<int64_t> photo_id, int64_t index) {
    conflicts::CopyCandidate cc;
    cc.photo_id = photo_id;
    cc.width = c.width;
    cc.height = c.height;
    cc.format = importer::name_format(c.name);
    cc.taken_at = c.taken_at;
    cc.index = index;
    cc.bytes = c.size;
    cc.raw_linked = c.raw_linked;
    // Its file is read as its row proves it: the photo's by the photo's row, a held copy's by its
    // place, length and hash, a file held where it was found by the hash its hold took.
    if (photo_id) cc.picture.photo = photo_id;
    else if (!c.held_rel.empty())
        cc.picture = conflicts::PictureAt{{}, {}, c.held_rel, {}, static_cast<uint64_t>(std::max<int64_t>(c.size, 0)), c.hash};
    else if (!c.file.empty())
        cc.picture = conflicts::PictureAt{{}, {}, {}, c.file, 0, c.hash};
    cc.file_exists = core::is_plain_file(c.file);
    if (cc.file_exists) conflicts::assess_copy(conn, roots, cc);
    return cc;
}

constexpr const char* kSwapKind = "held_swap";

std::function<void()>& swap_removed_observer() {
    static std::function<void()> observer;
    return observer;
}

// The swap's record, before the old photo goes: which hold and photo it concerns, and the undo
// entry and the last item written there before the removal, by which the removal's own items
// (those after it) are found to take it back.
Result<move_intent::Intent> begin_swap(catalog::Connection& conn, int64_t review_id, int64_t photo_id, int64_t entry,
                                       const Candidate& kept, const Candidate& held) {
    auto last = conn.query_int("SELECT COALESCE(MAX(id),0) FROM undo_items");
    if (!last) return fail(last.error());
    move_intent::Intent i;
    i.kind = kSwapKind;
    i.photo_id = photo_id;
    i.from_path = kept.file.string();
    i.to_path = kept.file.string();
    i.content_hash = kept.hash;
    i.size = static_cast<uint64_t>(std::max<int64_t>(kept.size, 0));
    i.payload["review_id"] = review_id;
    i.payload["entry"] = entry;
    i.payload["after_item"] = last->value_or(0);
    i.payload["name"] = kept.name;
    i.payload["held"] = held.file.filename().string();
    if (auto begun = move_intent::begin(conn, i); !begun) return fail(begun.error());
    return i;
}

bool photo_row_stands(catalog::Connection& conn, int64_t photo_id) {
    return conn.query_int("SELECT 1 FROM photos WHERE id=" + std::to_string(photo_id)).value_or(std::nullopt).has_value();
}

// The swap's removal taken back: its undo items put back, and the holds matched with the photo
// matched again with it where it came back under another id.
undo::ItemsBack take_back_removal(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                  lookalike_index::LockedIndex* index, const move_intent::Intent& act) {
    undo::ItemsBack back = undo::restore_items_after(conn, library_root, s, index, act.payload["entry"].get<int64_t>(),
                                                     act.payload["after_item"].get<int64_t>());
    if (back.restored > 0 && act.photo_id && !photo_row_stands(conn, *act.photo_id))
        if (auto st = conn.prepare("UPDATE review_queue SET match_photo_id=(SELECT MAX(id) FROM photos WHERE hash=?2) "
                                   "WHERE match_photo_id=?1 AND EXISTS(SELECT 1 FROM photos WHERE hash=?2)")) {
            st->bind(1, *act.photo_id).bind(2, act.content_hash);
            (void)st->run();
        }
    return back;
}

}  // namespace

Result<importer::KeepAnswer> swap_held_into_library(catalog::Connection& conn, const fs::path& library_root,
                                                    const settings::Settings& s, lookalike_index::LockedIndex& index,
                                                    std::string_view rule, int64_t review_id,
                                                    std::optional<int64_t> journal, std::string_view label,
                                                    std::vector<std::string>* left_in_place) {
    using importer::KeepAnswer;
    Candidate held;
    {
        auto st = conn.prepare(
            "SELECT original_name, size, width, height, raw_linked, COALESCE(taken_at,''), "
            "COALESCE(held_rel_path,''), source_path, COALESCE(hash,'') FROM review_queue WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, review_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return KeepAnswer::NothingToCount;
        held.name = st->column_text(0);
        held.size = st->column_int(1);
        held.width = st->column_opt_int(2);
        held.height = st->column_opt_int(3);
        held.raw_linked = st->column_int(4) != 0;
        held.taken_at = st->column_text(5);
        const std::string held_rel = st->column_text(6);
        held.hash = st->column_text(8);
        if (!held_rel.empty() && !held.raw_linked) held.held_rel = held_rel;
        if (!held_rel.empty()) held.file = library_file(library_root, held_rel);
        else if (held.raw_linked) held.file = st->column_text(7);
    }
    std::optional<int64_t> match;
    {
        auto st = conn.prepare("SELECT match_photo_id FROM review_queue WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, review_id);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return KeepAnswer::NothingToCount;
        match = st->column_opt_int(0);
    }
    if (!match) return KeepAnswer::Skipped;
    Candidate kept;
    {
        auto st = conn.prepare(
            "SELECT original_name, hash, size, COALESCE(taken_at,''), raw_linked, width, height, "
            "COALESCE(rel_path,'') FROM photos WHERE id=?1");
        if (!st) return fail(st.error());
        st->bind(1, *match);
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return KeepAnswer::Skipped;
        kept.name = st->column_text(0);
        kept.hash = st->column_text(1);
        kept.size = st->column_int(2);
        kept.taken_at = st->column_text(3);
        kept.raw_linked = st->column_int(4) != 0;
        kept.width = st->column_opt_int(5);
        kept.height = st->column_opt_int(6);
        if (const std::string rel = st->column_text(7); !rel.empty()) kept.file = library_file(library_root, rel);
    }

    const file_guard::Roots roots = file_guard::Roots::of(library_root, s);
    const std::vector<conflicts::CopyCandidate> candidates{candidate_of(conn, roots, held, std::nullopt, 0),
                                                           candidate_of(conn, roots, kept, match, 1)};
    const conflicts::KeepPick pick = conflicts::pick_member_to_keep(rule, candidates, false);
    if (pick.kind != conflicts::KeepPick::Kind::Chosen) return KeepAnswer::Skipped;
    // The smart rule swaps or refuses only where one copy plainly stands for the other: an
    // edited copy, an upscale or a turned re-encode beside the camera's file waits for a person.
    if (rule != "largest" &&
        !conflicts::stands_for_every_copy(candidates, pick, conflicts::detail_look(conn, roots)))
        return KeepAnswer::Skipped;
    if (pick.chosen == 1) {
        // The import asks only for the swap it planned; a file it holds is never archived
        // behind the user's back: it waits for a person, as the import told them.
        if (label == "auto-import") return KeepAnswer::Skipped;
        if (auto refused = importer::refuse_held_file(conn, library_root, s, review_id, std::nullopt, label, journal);
            !refused)
            return fail(refused.error());
        return KeepAnswer::Refused;
    }
    if (pick.chosen != 0) return KeepAnswer::Skipped;

    // A RAW newcomer is never swapped in by a rule: the user decides that one.
    if (decode::is_raw_extension(held.raw_linked, importer::name_format(held.name))) return KeepAnswer::Skipped;
    // A held file swapped in is filed in the entry of the replaced photo, so an undo takes both
    // back: the old photo returns and the held file waits on hold again, with no photo of it
    // left behind. An import's swap is the same act (the import held the copy first): undone, it
    // leaves the library as the hold left it, never the old photo and its better copy side by
    // side as two photos.
    const std::optional<int64_t> filing_journal = journal;

    // The old photo leaves first: a removal the Trash or the guard refuses then leaves the
    // library and the hold as they were, rather than the held file filed beside the photo it
    // was to replace. What the filing merges in is read before the photo goes.
    std::optional<metamerge::MergeDonor> donor;
    std::optional<importer::MatchFacts> match_facts;
    bool replace = false;
    {
        auto now = check_photo_unchanged(conn, *match);
        if (!now) {
            // The photo left the catalog meanwhile: nothing of it to replace.
            if (conn.query_int("SELECT 1 FROM photos WHERE id=" + std::to_string(*match)).value_or(std::nullopt))
                return fail(now.error());
        } else {
            if (auto fields = metamerge::read_target_fields(conn, *match)) donor = std::move(*fields);
            replace = *now == kept.hash;
            if (replace) match_facts = importer::read_match(conn, *match);
        }
    }
    std::optional<move_intent::Intent> act;
    if (replace) {
        // A swap is a rule's act (the keep rule on the hold, the import's better copy), so it
        // leaves alone what no rule may send to the Trash: a kept best copy, a photo the user
        // filed as unsure, one inside the protected copy, a RAW linked in its own folder.
        if (auto refusal = recycle::recycle_refusal(conn, library_root, *match)) return fail(std::move(*refusal));
        // The act is recorded with the entry its removal is journalled into, by which it is taken
        // back. A caller that asks for no undo (none in the program) has nothing to take back by.
        if (journal) {
            auto recorded = begin_swap(conn, review_id, *match, *journal, kept, held);
            if (!recorded) return fail(recorded.error());
            act = std::move(*recorded);
        }
        // The replaced photo is journalled before anything of it leaves, so Undo brings it back.
        auto removed = importer::delete_photo(conn, file_guard::Roots::of(library_root, s), *match,
                                              importer::PhotoRemoval{journal, &index, &s, {}});
        if (!removed || removed->photos_removed == 0) {
            // Nothing left: the record ends with the library and the hold as they were.
            if (act) (void)move_intent::reverse(conn, act->id);
            if (!removed) return fail(removed.error());
            return fail(removed->errors.empty() ? std::string("the replaced photo could not be removed")
                                                : removed->errors.front());
        }
        {
            std::lock_guard lock(index.mutex);
            index.index.remove(*match);
        }
        if (swap_removed_observer()) swap_removed_observer()();
    }

    auto filed = importer::keep_held_file(conn, library_root, s, index, review_id, "swap", label, filing_journal,
                                           match_facts);
    if (!filed) {
        if (!replace) return fail(filed.error());
        if (!act)
            return fail(fmt::format("{} went to the Trash, but the better copy could not take its place ({}): it "
                                    "waits on hold",
                                    kept.name, filed.error()));
        // The first step is taken back: the photo the held file was to replace comes home.
        const undo::ItemsBack back = take_back_removal(conn, library_root, s, &index, *act);
        if (back.failed == 0 && back.restored > 0) {
            (void)move_intent::reverse(conn, act->id);
            return fail(fmt::format("the better copy of {} could not take its place ({}): {} is back in the library "
                                    "and the copy waits on hold",
                                    kept.name, filed.error(), kept.name));
        }
        // Left for the launch, which tries the take-back again; Undo brings the photo back meanwhile.
        return fail(fmt::format("{} went to the Trash, but the better copy could not take its place ({}) and the photo "
                                "could not come back ({}): it waits on hold, and Undo brings the photo back",
                                kept.name, filed.error(),
                                back.errors.empty() ? std::string("nothing of it was found") : back.errors.front()));
    }
    // The older copy of the pair went: one duplicate removed.
    if (replace) (void)library::bump_counter(conn, "duplicates_ever_removed", 1);
    if (act) (void)move_intent::complete(conn, act->id);

    // The old photo's details merged into the new one need no record of their own when the
    // filing has one: its undo removes the new photo's rows whole, and a merge record restored
    // after them would find no photo to put its values back into.
    if (donor) (void)metamerge::merge_fields(conn, *filed, *donor, filing_journal ? std::nullopt : journal);
    if (!replace) return KeepAnswer::Swapped;
    if (auto left = remove_replaced_full_copy(conn, library_root, s, *filed, *match); left && left_in_place)
        left_in_place->push_back(std::move(*left));
    return KeepAnswer::Swapped;
}

jobs::JobOutcome run_keep_review_job(jobs::JobInputs& in) {
    return importer::run_keep_review(in, [](const importer::KeepItem& item) {
        return swap_held_into_library(item.conn, item.root, item.settings, item.index, item.rule, item.review_id,
                                      item.journal, "bulk", item.left_in_place);
    });
}

Result<int64_t> apply_keep_review_start(command::CallContext& ctx, std::optional<core::Json> rule) {
    if (ctx.state.work_gate->load()) return fail(recycle::kImportRunning);
    core::Json params = core::Json::object();
    params["rule"] = rule && rule->is_string() ? rule->get<std::string>() : std::string("smart");
    return jobs::start_job(ctx.state, "apply_keep_review", std::move(params));
}

void observe_swap_removed(std::function<void()> observer) { swap_removed_observer() = std::move(observer); }

void register_swap_settler(const settings::Settings& s) {
    // The swap is told by what its two steps came to, each settled by its own record in the same
    // pass before it: the removal's cut-short sends (sent as recorded, or their rows given back)
    // and the held file's filing (its row written, or the file back on hold).
    move_intent::register_launch_settler_last(
        kSwapKind,
        [s](catalog::Connection& conn, const file_guard::Roots& roots, const move_intent::Intent& i) -> Result<std::string> {
            const auto& p = i.payload;
            if (!i.photo_id || !p.contains("entry") || !p["entry"].is_number_integer() || !p.contains("after_item") ||
                !p["after_item"].is_number_integer() || !p.contains("review_id") || !p["review_id"].is_number_integer())
                return fail(std::string("its record does not say which photo and hold it concerns"));
            const int64_t review_id = p["review_id"].get<int64_t>();
            const std::string name = p.contains("name") && p["name"].is_string() ? p["name"].get<std::string>() : "";
            // The held file was filed: the swap finished before its record ended. A catalog that
            // cannot say whether the hold is still there says nothing of it: the record stays.
            const auto held = conn.query_int("SELECT 1 FROM review_queue WHERE id=" + std::to_string(review_id));
            if (!held) return fail(fmt::format("the hold of {} could not be read: {}", name, held.error()));
            if (!*held) return fmt::format("a held copy's swap for {} had finished", name);
            // A filing this pass could not settle (its record stuck) leaves it unknown whether the
            // copy took the photo's place: the swap waits with it.
            const std::string held_name =
                p.contains("held") && p["held"].is_string() ? p["held"].get<std::string>() : std::string();
            if (auto later = move_intent::pending_after_from_named(conn, i.id, held_name); later && !later->empty())
                return fail(fmt::format("the filing of {}'s better copy is not settled yet", name));
            if (photo_row_stands(conn, *i.photo_id))
                return fmt::format("a held copy's swap for {} never took {} away: nothing changed", name, name);
            const undo::ItemsBack back = take_back_removal(conn, roots.library, s, nullptr, i);
            // The photo emptied from the Trash since can never come back: the swap ends, the
            // copy still on hold, rather than wait for ever (keeping the vault from moving). The
            // user keeps it from the review page, where it now stands for the photo that went.
            if (back.failed > 0 && back.failed == back.purged && !photo_row_stands(conn, *i.photo_id))
                return fmt::format("a held copy's swap for {} was cut short, and {} was emptied from the Trash since, "
                                   "so it cannot come back: its better copy waits on hold, to be kept from the review "
                                   "page",
                                   name, name);
            if (back.failed > 0 || back.restored == 0)
                return fail(back.errors.empty() ? std::string("the replaced photo was not found in the Trash")
                                                : back.errors.front());
            return fmt::format("a held copy's swap for {} was cut short: {} is back in the library and the copy waits "
                               "on hold",
                               name, name);
        });
}

void register_commands(command::CommandTable& table) {
    table.bind<&apply_keep_review_start>("apply_keep_review_start");
    jobs::install_program_body("apply_keep_review", &run_keep_review_job);
}

}  // namespace review
