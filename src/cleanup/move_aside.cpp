/*
 * Moves one side of every unresolved duplicate group, either the best copies or all the others,
 * into a single folder while keeping them as library photos. The job settles and checks the
 * destination first, holds that folder open, then pages through the groups by id. For each group
 * it works out which members count as best, passes over those already in place, asks the refusal
 * check about the rest and hands what remains to the mover, which takes a photo's companions
 * along. Paths, bytes and results gather in one summary that serves as progress detail and as the
 * job's result. All moves of a run share one journal entry, which a pause leaves open and every
 * other ending closes. Groups are not resolved here, so running the job again meets the same
 * groups.
 */
#include "cleanup/move_aside.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/text.h"
#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "library/destination.h"
#include "library/file_guard.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "library/kept_copy.h"
#include "library/protected_copy.h"
#include "platform/sysinfo.h"
#include "jobs/preparing.h"
#include "restructure/restructure.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "journal/journal.h"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

// Caps the sentences kept for the summary. error_count goes on counting past it.
constexpr std::size_t kMaxErrors = 50;
constexpr int64_t kPage = 256;

constexpr const char kNowhere[] =
    "Orrerium has nowhere to move these to yet \u2014 it needs a full folder path, and the duplicates archive is not "
    "set to one. Choose it under Settings \u2192 Vault & folders \u2192 Library folders (Duplicates archive), "
    "then run this again. Nothing has been touched.";
// Unlike its neighbours this is a format pattern: the {} takes the refused folder.
constexpr const char kOutsideTheRoots[] =
    "Orrerium moves these copies only into the library or its duplicates archive: {} is neither, and a photo moved "
    "there could no longer be proven, moved back or sent to the Trash. Choose the duplicates archive under Settings "
    "\u2192 Vault & folders \u2192 Library folders (Duplicates archive), then run this again. Nothing has been touched.";
// The guard sentences are also the keys under which refused copies are counted. Two guards with
// the same wording would be reported as one reason, and a changed wording starts a new one.
constexpr const char kGuardArchived[] =
    "Already in the duplicates archive rather than in your library, so there is nothing to move. Restore it from the "
    "Archive tab if you want it back.";
constexpr const char kGuardNoPlace[] =
    "No place in the library on record, so Orrerium will not guess where it is. Run Reprocess library on the Import "
    "page and try again.";
constexpr const char kGuardUnsure[] =
    "Waiting in Unsure for you to say what it is. Moving it would retire a decision you have not made \u2014 sort it "
    "on the Sorting page first, then run this again.";
constexpr const char kGuardProtected[] =
    "Inside your protected copy, which Orrerium never moves or deletes from. Nothing in that folder is touched by any "
    "bulk action.";
constexpr const char kGuardNotOnDisk[] =
    "Not on disk where the catalog says it is, so it was left alone. Run Reprocess library on the Import page to "
    "bring the catalog up to date.";

// A photo's recorded path may be absolute, as for a copy lying outside the library folder, and is
// then taken as it is. Only a relative one is joined to the root.
fs::path library_file(const fs::path& root, const std::string& rel) {
    const fs::path r(rel);
    return r.is_absolute() ? r : root / r;
}

// An ordinary file stands at the name (no link). Only a look before deciding: the move itself
// proves the file it moves.
bool plain_on_disk(const fs::path& p) { return kept_copy::look_at(p) == kept_copy::Standing::Ordinary; }

// Compares the paths part by part as they are written, without asking the disk, so a link to the
// same folder counts as another folder.
bool same_folder(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Nothing means the row could not be read or does not exist, and an empty string means the photo
// is there but has no path. Callers treat both as no known place.
std::optional<std::string> photo_rel(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT COALESCE(rel_path,'') FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

// The members the run counts as each group's best: the ones the group keeps when it was
// decided, else the copy the keep ranking would keep; none when neither says. A group with a
// copy whose file is not the one its row means names none, and `why` takes the guard's sentence.
std::vector<bool> best_members(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                               const std::vector<catalog::GroupMemberRow>& members, std::string& why) {
    // Runs parallel to members, one flag each. All flags false means the group has no best copy,
    // which callers must not read as "every copy is the lesser one".
    std::vector<bool> best(members.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].kept != 0) best[i] = any = true;
    // A decision already made wins over any ranking, and the files are not assessed at all then.
    // Several members may be flagged in this case, while the ranking below flags one at most.
    if (any) return best;
    const file_guard::Roots roots = file_guard::Roots::of(root, s);
    // pick.chosen is used as an index into best, so the candidates have to stay in the order of
    // the members.
    const auto candidates = conflicts::assess_member_files(conn, roots, members, true);
    const conflicts::KeepPick pick = conflicts::pick_member_to_keep("smart", candidates, false);
    // The sentence goes out through `why` while the flags stay false, so the group is explained
    // and left in place.
    if (pick.kind == conflicts::KeepPick::Kind::Unproven) why = pick.why;
    // A group where no copy plainly stands for the others (an edit, an enlargement or a
    // turned copy beside the camera's file) names no best and stays where it is.
    const bool identical = std::all_of(members.begin(), members.end(), [&](const catalog::GroupMemberRow& m) {
        // An empty hash proves nothing, so hashes a, a and blank do not count as identical. Such a
        // group has to pass the closer comparison below before its pick is accepted.
        return !m.hash.empty() && m.hash == members.front().hash;
    });
    if (pick.kind == conflicts::KeepPick::Kind::Chosen && pick.chosen < best.size() &&
        (identical || conflicts::stands_for_every_copy(candidates, pick, conflicts::detail_look(conn, roots))))
        best[pick.chosen] = true;
    return best;
}

}  // namespace

// For callers that have only the library folder: files are then proven under that folder alone,
// and no held destination is passed on.
Result<int64_t> move_companions_with_photo(catalog::Connection& conn, const fs::path& library_root,
                                           std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                                           int64_t photo_id, const fs::path& destination_folder,
                                           std::vector<std::string>* notes) {
    return move_companions_with_photo(conn, file_guard::Roots::library_only(library_root), undo_entry, job_id,
                                      photo_id, destination_folder, notes);
}

// Moves the photo first and its companions after it. The number returned is that of
// follow_companions, not of photos, so 0 is a success as well. An error means the photo itself was
// not moved, and nothing is added to `notes` then. Once it has moved, later trouble with side
// files is told through `notes`, which may be null.
Result<int64_t> move_companions_with_photo(catalog::Connection& conn, const file_guard::Roots& roots,
                                           std::optional<int64_t> undo_entry, std::optional<int64_t> job_id,
                                           int64_t photo_id, const fs::path& destination_folder,
                                           std::vector<std::string>* notes, const library::HeldFolder* into) {
    const fs::path& library_root = roots.library;
    const auto photo = restructure::read_layout_photo(conn, photo_id);
    if (!photo) return fail(fmt::format("photo {} is no longer in the catalog", photo_id));
    if (photo->rel_path.empty()) return fail(fmt::format("{}: has no library path \u2014 left alone", photo->original_name));
    const fs::path source = library_file(library_root, photo->rel_path);
    if (!plain_on_disk(source))
        return fail(fmt::format("{}: not on disk at {} \u2014 left alone", photo->original_name, source.string()));
    // Already in place is a success with nothing to do. Without this the photo would be moved onto
    // its own folder.
    if (same_folder(source.parent_path(), destination_folder)) return 0;

    restructure::RestructureProgress tally;
    restructure::relocate_photo_file(conn, roots, undo_entry, job_id, *photo, source, destination_folder, tally,
                                     {.into = into});
    // relocate_photo_file reports through the tally instead of a return value. Exactly one photo
    // was asked for, so any count but 1 is a failure, and the first error is the reason passed on.
    if (tally.moved != 1) {
        if (!tally.errors.empty()) return fail(tally.errors.front());
        return fail(fmt::format("{}: could not be moved", photo->original_name));
    }
    // The photo moved; what the move left behind on purpose (a side file edited since the
    // program last wrote it) is told, not dropped.
    if (notes)
        for (auto& sentence : tally.errors) notes->push_back(std::move(sentence));
    // The path is read again from the catalog because the one read above names the place the photo
    // has left. The companions have to follow to where the row says it lies now. With no path on
    // record there is nothing to follow, and the finished move still counts.
    const std::string now = photo_rel(conn, photo_id).value_or("");
    if (core::trim_white_space(now).empty()) return 0;
    std::vector<std::string> kept;
    const int64_t beside = restructure::follow_companions(conn, photo_id, library_file(library_root, now), std::nullopt, &kept);
    if (notes)
        for (const auto& sentence : kept) {
            // The move's own pass over the companions may have told the same side file already.
            auto line = fmt::format("{}: {}", photo->original_name, sentence);
            if (std::find(notes->begin(), notes->end(), line) == notes->end()) notes->push_back(std::move(line));
        }
    return beside;
}

namespace {

// A moved copy stays a library photo, and every later act on it (and the library's check) proves
// its file under the library's roots: a folder outside them would leave it where nothing could.
std::optional<std::string> outside_the_library_roots(const fs::path& library_root, const settings::Settings& s,
                                                     const fs::path& dest) {
    // Uses the library folder and the other folders taken from the settings. The folder given for
    // a run is not among them at this point, so it can't vouch for itself. Nothing returned means
    // the destination is acceptable, otherwise the text is the refusal to show.
    const auto roots = file_guard::Roots::of(library_root, s);
    const auto place = library::Place::of(dest);
    if (place.within(library::Place::of(roots.library))) return std::nullopt;
    for (const auto& other : roots.others)
        if (place.within(library::Place::of(other))) return std::nullopt;
    return fmt::format(kOutsideTheRoots, dest.string());
}

}  // namespace

// Returns the first guard that applies, or nothing when the copy may be moved. The order decides
// which reason the user reads: a file absent from the protected copy is reported as protected, not
// as missing. An answer of nothing also promises that the member has a photo id, which the job
// relies on when it hands the copy over.
std::optional<std::string> duplicate_move_refusal(catalog::Connection& conn, const fs::path& library_root,
                                                  const catalog::GroupMemberRow& member) {
    if (!member.photo_id) return kGuardArchived;
    auto st = conn.prepare("SELECT COALESCE(rel_path,''), routed_kind FROM photos WHERE id=?1");
    // A failed read is answered like a missing place: when the catalog can't say where the file
    // is, the copy stays put.
    if (!st) return kGuardNoPlace;
    st->bind(1, *member.photo_id);
    auto row = st->step();
    if (!row || !*row) return kGuardNoPlace;
    const std::string rel = st->column_text(0);
    if (rel.empty()) return kGuardNoPlace;
    // The column may be null, so that is asked before its text is compared.
    if (!st->is_null(1) && st->column_text(1) == "unsure") return kGuardUnsure;
    const fs::path file = library_file(library_root, rel);
    if (library::refuse_inside_protected_copy(file)) return kGuardProtected;
    if (!plain_on_disk(file)) return kGuardNotOnDisk;
    return std::nullopt;
}

// Turns the tally into a list, the most frequent reason first. The map hands the reasons over in
// text order and the sort is stable, so equal counts keep that order: A 2, B 5, C 2 comes out as
// B, A, C. The example is the name of the first copy refused for that reason.
core::Json exclusions_json(const std::map<std::string, std::pair<uint64_t, std::string>>& tally) {
    std::vector<std::pair<std::string, std::pair<uint64_t, std::string>>> list(tally.begin(), tally.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    core::Json out = core::Json::array();
    for (const auto& [reason, entry] : list)
        out.push_back(core::Json{{"reason", reason}, {"count", entry.first}, {"example", entry.second}});
    return out;
}

// exclusions is filled only when a run gets to its end. Reports made on the way, and those of a
// paused or cancelled run, have left_by_law to show how many copies were refused.
core::Json duplicate_move_summary_json(const DuplicateMoveSummary& s) {
    core::Json j = core::Json::object();
    j["phase"] = s.phase;
    j["target"] = s.target;
    j["dest"] = s.dest;
    j["current"] = s.current;
    j["groups_total"] = s.groups_total;
    j["groups_done"] = s.groups_done;
    j["groups"] = s.groups;
    j["files"] = s.files;
    j["bytes"] = s.bytes;
    j["moved"] = s.moved;
    j["already_there"] = s.already_there;
    j["left_by_law"] = s.left_by_law;
    j["exclusions"] = s.exclusions;
    j["error_count"] = s.error_count;
    j["errors"] = s.errors;
    j["stopped_early"] = s.stopped_early;
    return j;
}

// Every check of the destination comes before the journal entry is opened, so a refused run leaves
// no entry behind. The summary starts empty each time: after a pause, copies that now lie in the
// destination are counted as already there, not as moved.
jobs::JobOutcome run_duplicate_move_job(jobs::JobInputs& in) {
    DuplicateMoveSummary s;
    // Only the exact text "best" picks the best copies. A missing, mistyped or non-text target
    // means the others.
    const bool best = in.params.is_object() && in.params.contains("target") && in.params["target"].is_string() &&
                      in.params["target"].get<std::string>() == "best";
    s.target = best ? "best" : "non_best";
    std::optional<fs::path> dest;
    if (in.params.is_object() && in.params.contains("dest") && in.params["dest"].is_string()) {
        // A dest of blanks is the same as none, and the duplicates archive from the settings is
        // used.
        const std::string given(core::trim_white_space(in.params["dest"].get<std::string>()));
        if (!given.empty()) dest = fs::path(given);
    }
    if (!dest) {
        // Works on a copy, so the library root filled in from the job's own root is seen by this
        // lookup and does not change the job's settings.
        settings::Settings with_root = in.settings;
        if (!in.root.empty() && settings::is_blank(with_root.library_root)) with_root.library_root = in.root.string();
        dest = settings::duplicates_archive_dir(with_root);
    }
    // A relative path would depend on the folder the program was started from, so it is refused,
    // as is having no folder at all.
    if (!dest || !dest->is_absolute()) return jobs::JobOutcome::failed(kNowhere);
    // The copies stay in the library's care, so its own folders are fair places for them;
    // the protected copy, Orrerium's data folder, system folders and missing drives are not.
    if (auto checked = library::check_destination(in.settings, dest->string(), {.library_allowed = true}); !checked)
        return jobs::JobOutcome::failed(std::move(checked.error().sentence));
    if (auto outside = outside_the_library_roots(in.root, in.settings, *dest)) return jobs::JobOutcome::failed(std::move(*outside));

    platform::ThreadBackgroundMode background;
    s.dest = dest->string();
    in.progress.report(0, 0, duplicate_move_summary_json(s));
    // Held as the filing holds it: walked from the library folder inside the library; a
    // duplicates archive set outside it whose drive is unplugged is said so, never made again on
    // the system disk, and one whose path now leads into the library is not the archive. The
    // copies go in through the folder held.
    settings::Settings with_root = in.settings;
    if (!in.root.empty() && settings::is_blank(with_root.library_root)) with_root.library_root = in.root.string();
    // Asked before the folder is held, because holding it may create it. The other way round, an
    // absent drive's folder could be made anew before anyone noticed.
    if (auto there = library::settings_folder_there(in.root, with_root, *dest); !there)
        return jobs::JobOutcome::failed(there.error() + " Nothing was moved.");
    auto into = library::hold_filing_folder(in.root, with_root, *dest);
    if (!into) {
        // A refusal in words is said as it is; a system error is told with the folder it met.
        const std::string& why = into.error();
        // The closing full stop tells the two kinds of error apart. "Permission denied" becomes
        // "could not create /x (Permission denied), so nothing was moved.", while a full sentence
        // is kept and only gets the ending added.
        return jobs::JobOutcome::failed(
            !why.empty() && why.back() == '.'
                ? why + " Nothing was moved."
                : fmt::format("Orrerium could not create {} ({}), so nothing was moved.", dest->string(), why));
    }

    // The photos' own places are proven under the library's folders; the destination the run
    // was given is one more place a moved copy may then lie.
    auto roots = file_guard::Roots::of(in.root, in.settings);
    roots.others.push_back(*dest);
    const std::optional<int64_t> entry = journal::open_journal_entry(in.conn, "duplicate_move", std::nullopt);
    // Optional: without a running job on record the moves are made with no job id.
    std::optional<int64_t> job_id;
    if (auto running = jobs::running_job_id(in.conn)) job_id = *running;
    // From here on a failure in the middle has to leave through this helper, or the journal entry
    // would stay open like that of a paused run.
    const auto fail_partway = [&](std::string why) {
        if (entry) journal::close_journal_entry(in.conn, *entry, "stopped partway through");
        return jobs::JobOutcome::failed(std::move(why));
    };
    // Counts with the same conditions as the page query below, so the groups visited can reach the
    // total. If the count fails the total stays as it was and the run goes on.
    if (auto n = in.conn.query_int("SELECT COUNT(*) FROM dup_groups WHERE resolved_at IS NULL AND note=''"); n && *n)
        s.groups_total = static_cast<uint64_t>(std::max<int64_t>(**n, 0));

    const std::function<void(uint64_t, uint64_t, core::Json)> report = [&](uint64_t d, uint64_t t, core::Json detail) {
        in.progress.report(d, t, std::move(detail));
    };
    // Stands in for a flag the job was not given. Atomics can't be copied, so the context refers
    // to it, and it has to live as long as the context does.
    const std::atomic<bool> never{false};
    const jobs::PrepareContext context{in.stop ? *in.stop : never, in.pause ? *in.pause : never, report};
    // Any marker but the paused one is taken as a cancel. Pausing leaves the journal entry open,
    // and cancelling closes it with the number moved so far.
    const auto stopped = [&](const std::string& marker) {
        s.current.clear();
        s.stopped_early = true;
        if (marker == jobs::kStepPaused) {
            s.phase = "paused";
            return jobs::JobOutcome::paused(duplicate_move_summary_json(s));
        }
        s.phase = "cancelled";
        if (entry) journal::close_journal_entry(in.conn, *entry, fmt::format("Moved {} duplicates before stopping", s.moved));
        return jobs::JobOutcome::cancelled(duplicate_move_summary_json(s));
    };

    uint64_t visited = 0, unreported = 0;
    auto last_report = std::chrono::steady_clock::now();
    // Groups stay unresolved after their copies move, so they go on matching the query. Asking for
    // ids above the last one seen is what carries the loop to its end.
    int64_t last_id = 0;
    for (;;) {
        std::vector<int64_t> page;
        {
            // The page is read to its end inside this block, so the statement is gone before the
            // moves begin to write to the same catalog.
            auto st = in.conn.prepare(
                "SELECT id FROM dup_groups WHERE resolved_at IS NULL AND note='' AND id>?1 ORDER BY id LIMIT ?2");
            if (!st) return fail_partway(fmt::format("Orrerium could not read the unresolved duplicate groups: {}", st.error()));
            st->bind(1, last_id).bind(2, kPage);
            for (;;) {
                auto row = st->step();
                if (!row)
                    return fail_partway(
                        fmt::format("Orrerium could not read the unresolved duplicate groups: {}", row.error()));
                if (!*row) break;
                page.push_back(st->column_int(0));
            }
        }
        if (page.empty()) break;
        for (const int64_t group : page) {
            last_id = group;
            // Looked at once per group and not between its members, so a group that was begun is
            // finished before a stop or pause takes effect.
            if (auto marker = jobs::materialize_progress(context, "preparing", visited, s.groups_total))
                return stopped(*marker);
            ++visited;
            auto members = groups::load_group_members(in.conn, group);
            if (!members) return fail_partway(members.error());
            std::string unproven;
            const std::vector<bool> is_best = best_members(in.conn, in.root, in.settings, *members, unproven);
            // Such a group has no best member, so neither kind of run moves anything from it. The
            // sentence tells why, but does not raise error_count.
            if (!unproven.empty() && s.errors.size() < kMaxErrors)
                s.errors.push_back(fmt::format("A duplicate set stays where it is: {}", unproven));
            bool handed = false;
            for (std::size_t i = 0; i < members->size(); ++i) {
                const auto& m = (*members)[i];
                // Picks the side this run moves. With flags {1, 0, 0} a run for the best takes the
                // first member, and a run for the others takes the second and third.
                if (is_best[i] != best) continue;
                // A group where no copy can be named best keeps every copy where it is.
                if (!best && std::none_of(is_best.begin(), is_best.end(), [](bool b) { return b; })) continue;
                if (m.photo_id) {
                    // Asked before the guards, so a copy moved by an earlier run counts as done
                    // and not as refused. Only the recorded path is compared here, the disk is not
                    // looked at.
                    if (auto rel = photo_rel(in.conn, *m.photo_id); rel && !rel->empty() &&
                                                                    same_folder(library_file(in.root, *rel).parent_path(), *dest)) {
                        ++s.already_there;
                        continue;
                    }
                }
                if (auto refusal = duplicate_move_refusal(in.conn, in.root, m)) {
                    ++s.left_by_law;
                    // The map makes an entry at first use. The count before the increment is 0
                    // just for the first copy, so its name becomes the example: three copies
                    // waiting in Unsure give a count of 3 and the name of the first.
                    auto& slot = s.tally[*refusal];
                    if (slot.first++ == 0) slot.second = m.original_name;
                    continue;
                }
                // Counted before the move, failures included: each copy handed over ends in either
                // moved or error_count, and the two add up to files.
                ++s.files;
                // A negative size would turn into a huge number in the unsigned sum, so it counts
                // as 0.
                s.bytes += static_cast<uint64_t>(std::max<int64_t>(m.bytes, 0));
                s.current = m.original_name;
                handed = true;
                std::vector<std::string> notes;
                // The photo id is set here, since the refusal check turns away a member without
                // one. The number inside `moved` is that of the companions, so only success or
                // failure is read from it.
                auto moved = move_companions_with_photo(in.conn, roots, entry, job_id, *m.photo_id, *dest, &notes, &*into);
                // Notes tell of side files left behind by a move that worked, so they share the
                // list of errors but not its count.
                for (auto& note : notes)
                    if (s.errors.size() < kMaxErrors) s.errors.push_back(std::move(note));
                if (moved) {
                    ++s.moved;
                } else {
                    ++s.error_count;
                    if (s.errors.size() < kMaxErrors) s.errors.push_back(moved.error());
                }
                const auto now = std::chrono::steady_clock::now();
                // Reports after 64 copies or 200 milliseconds, whichever comes first, so quick
                // moves don't flood the progress. The total is the copies handed over so far,
                // because how many there will be is not known ahead: 10 moved out of 12 tried
                // shows as 10 of 12.
                if (++unreported >= 64 || now - last_report >= std::chrono::milliseconds(200)) {
                    s.phase = "moving";
                    in.progress.report(s.moved, std::max<uint64_t>(s.files, 1), duplicate_move_summary_json(s));
                    unreported = 0;
                    last_report = now;
                }
            }
            // groups counts those with at least one copy handed to the mover, groups_done every
            // group visited.
            if (handed) ++s.groups;
            ++s.groups_done;
        }
    }
    // A stop or pause raised during the last group has had no check after it yet. This one obeys
    // it before the run is called done.
    if (auto marker = jobs::materialize_progress(context, "preparing", s.groups_total, s.groups_total))
        return stopped(*marker);
    s.exclusions = exclusions_json(s.tally);
    s.phase = "done";
    s.current.clear();
    // The entry is closed ahead of the verdict below, so a run in which every move failed does not
    // leave it open either.
    if (entry)
        journal::close_journal_entry(
            in.conn, *entry,
            fmt::format("Moved {} duplicate{} ({}) into {}", s.moved, s.moved == 1 ? "" : "s",
                        best ? "every best copy" : "every copy that is not the best one", dest->string()));
    const core::Json summary = duplicate_move_summary_json(s);
    // When no copy was handed over the total would be 0, so it is raised to 1.
    in.progress.report(s.moved, std::max<uint64_t>(s.files, 1), summary);
    // Fails only if nothing moved and something went wrong. One moved copy among many errors still
    // ends as done with the errors listed, and so does a run that found every copy in place or
    // refused.
    if (s.moved == 0 && s.error_count > 0)
        return jobs::JobOutcome::failed_with_progress(
            fmt::format("Nothing could be done: all {} photos failed. Nothing was lost \u2014 see the details below "
                        "for why, fix it, and press Resume.",
                        s.error_count),
            summary);
    return jobs::JobOutcome::done(summary);
}

namespace {

// Starts the move of one side of every unresolved group. The job reads the same two values;
// a destination it would refuse is refused here as well, so no job row is made for nothing.
Result<int64_t> duplicate_move_start(command::CallContext& ctx, std::optional<std::string> target,
                                     std::optional<std::string> dest) {
    // A value not given is left out of the params, so the job falls back on its own defaults.
    core::Json params = core::Json::object();
    if (target) params["target"] = *target;
    if (dest) {
        const std::string given(core::trim_white_space(*dest));
        // A blank dest passes every check here, because the job takes it to mean the duplicates
        // archive.
        if (!given.empty() && !fs::path(given).is_absolute()) return fail(kNowhere);
        if (!given.empty()) {
            const auto s = ctx.state.settings_copy();
            if (auto checked = library::check_destination(s, given, {.library_allowed = true}); !checked)
                return fail(std::move(checked.error().sentence));
            // Without a library root in the settings there is nothing to measure against here. The
            // job makes this check again with the root it is given.
            if (!settings::is_blank(s.library_root))
                if (auto outside = outside_the_library_roots(fs::path(*s.library_root), s, fs::path(given)))
                    return fail(std::move(*outside));
        }
        // Passed on as it was typed, since the job trims it again itself.
        params["dest"] = *dest;
    }
    return jobs::start_job(ctx.state, "duplicate_move", std::move(params));
}

}  // namespace

// Two names are in play: "duplicate_move_start" is the command a caller invokes, and
// "duplicate_move" is the kind of job it starts. The second must match the name given to start_job
// above, as it ties the started job to this body.
void register_move_commands(command::CommandTable& table) {
    table.bind<&duplicate_move_start>("duplicate_move_start");
    jobs::install_program_body("duplicate_move", &run_duplicate_move_job);
}

}  // namespace cleanup
