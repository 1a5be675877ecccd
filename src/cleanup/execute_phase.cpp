// The execute phase of a duplicate cleanup plan: the cleanup executor under the plan
// execution engine.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "catalog/shared.h"
#include "cleanup/execute_phase.h"
#include "cleanup/limits.h"
#include "cleanup/move_aside.h"
#include "cleanup/wizard.h"
#include "core/text.h"
#include "importplan/plan_model.h"
#include "importplan/planexec.h"
#include "jobs/store.h"
#include "library/file_guard.h"
#include "library/row_write.h"
#include "library/kept_copy.h"
#include "recycle/row_proof.h"
#include "ledger/ledger.h"
#include "recycle/refusals.h"
#include "recycle/recycle.h"
#include "recycle/sent_record.h"
#include "journal/journal.h"
#include "undo/status.h"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

using kept_copy::Standing;

constexpr const char* kNoPlanToExecute =
    "there is no open duplicate plan to run \u2014 \u201cFind every copy\u201d has not run for this job";

constexpr const char* kRecycledReason =
    "Duplicate cleanup: an extra copy went to the Trash after its information had been merged into the copy being "
    "kept. It was never permanently deleted.";

std::string kept_copy_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d is the copy this set is keeping \u2014 the highest quality picture of the group, chosen when "
        "the copies were first found, and the one every other copy's information has been merged into. The copy you "
        "keep is never sent to the Trash by this program.",
        name);
}
std::string unknown_action_sentence(std::string_view name, std::string_view action) {
    return fmt::format(
        "\u201c{}\u201d carries no decision this step understands (\u201c{}\u201d), so nothing was done to it. Run "
        "\u201cDecide what happens to each copy\u201d again before running this step.",
        name, action);
}
std::string no_bin_room_sentence(std::string_view name, std::string_view reason, std::string_view subject) {
    return fmt::format(
        "\u201c{}\u201d was left exactly where it is: {} on {}. Orrerium will not hand a photograph to a volume whose "
        "Trash cannot hold it, or that has no Trash at all, because the file would then be gone for good. Nothing was "
        "done to this file.",
        name, reason, subject);
}
std::string recycled_copy_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d went to the Trash. It was never permanently deleted, and the whole of this cleanup can be put "
        "back from the undo card it left behind.",
        name);
}
std::string unreadable(std::string_view name, std::string_view why) {
    return fmt::format(
        "\u201c{}\u201d could not be looked at ({}), so Orrerium cannot tell whether it is still there; nothing was "
        "done to it. Make it readable, or reconnect its drive, and run this step again.",
        name, why);
}
std::function<void()>& copy_sent_observer() {
    static std::function<void()> observer;
    return observer;
}

std::string unjournalled(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d was left exactly where it is: Orrerium could not write down how to bring it back, and nothing "
        "goes to the Trash without that.",
        name);
}

class CleanupExecutor final : public planexec::PlanExecutor {
  public:
    CleanupExecutor(fs::path root, file_guard::Roots roots, int64_t plan_id, std::optional<int64_t> journal,
                    std::set<int64_t> unwritten, std::optional<int64_t> min_likeness, const trashroom::BinProbe& probe)
        : root_(std::move(root)),
          roots_(std::move(roots)),
          plan_id_(plan_id),
          journal_(journal),
          unwritten_(std::move(unwritten)),
          min_likeness_(min_likeness),
          probe_(probe) {}

    std::string phase() override { return "executing"; }

    std::optional<fs::path> locate(const planexec::PlanFileRow& row, const std::string& folder) override {
        const fs::path p = cleanup::plan_file_path(root_, folder, row.name);
        const Standing standing = kept_copy::look_at(p);
        if (standing == Standing::Ordinary) return p;
        if (standing == Standing::Gone) gone_[row.id] = p;
        // Neither a file that cannot be looked at nor a folder or link standing where the
        // file was is a file that is gone: `act` hears which.
        if (standing != Standing::Gone) not_absent_[row.id] = {p, standing};
        return std::nullopt;
    }

    planexec::RowOutcome act(catalog::Connection& conn, const planexec::PlanFileRow& row, const planexec::PlanWorkItem& item) override {
        using K = planexec::RowOutcome::Kind;
        const std::string& name = row.name;
        if (!item.path) {
            if (auto u = not_absent_.find(row.id); u != not_absent_.end()) {
                const auto [p, standing] = u->second;
                not_absent_.erase(u);
                if (row.action == "recycle" && standing == Standing::Unreachable &&
                    kept_copy::look_at(p) == Standing::Unreachable)
                    return left_for_later(row, p);
                if (row.action == "recycle" && standing == Standing::Other) {
                    ++refused_by_law_;
                    return {K::Vanished, not_on_disk_sentence(name), 0};
                }
            }
            if (row.action == "recycle") {
                if (auto g = gone_.find(row.id); g != gone_.end()) {
                    const fs::path p = g->second;
                    gone_.erase(g);
                    if (auto sent = sent_before_a_kill(conn, row, p)) return *sent;
                }
                ++recycled_;
                return {K::Gone, already_gone_sentence(name), 0};
            }
            ++refused_by_law_;
            return {K::Vanished, not_on_disk_sentence(name), 0};
        }
        if (row.action == "keep") {
            ++kept_in_place_;
            return {K::Kept, core::trim_white_space(row.refusal).empty() ? kept_copy_sentence(name) : row.refusal, 0};
        }
        if (row.action == "skip") {
            ++kept_in_place_;
            return {K::Kept, core::trim_white_space(row.refusal).empty() ? generated_file_note(name, row.role) : row.refusal,
                    0};
        }
        if (row.action != "recycle") {
            ++failed_rows_;
            return {K::Failed, unknown_action_sentence(name, row.action), 0};
        }

        const fs::path& path = *item.path;
        switch (kept_copy::look_at(path)) {
            case Standing::Ordinary: break;
            case Standing::Unreachable: return left_for_later(row, path);
            case Standing::Gone:
                if (auto sent = sent_before_a_kill(conn, row, path)) return *sent;
                return {K::Gone, already_gone_sentence(name), 0};
            case Standing::Other: ++refused_by_law_; return {K::Vanished, not_on_disk_sentence(name), 0};
        }
        const auto refuse = [&](std::string why) {
            ++refused_by_law_;
            return planexec::RowOutcome{K::Vanished, std::move(why), 0};
        };
        if (row.role == "original" || row.role == "raw_companion") return refuse(kept_copy_sentence(name));

        // The copy that stays is proven by its bytes, once for a run of rows of one group, and
        // must still be that very file when each copy goes.
        const int64_t group_key = row.group_id.value_or(-1);
        if (!kept_cache_ || kept_cache_->first != group_key)
            kept_cache_.emplace(group_key,
                                prove_group_kept_copy(conn, roots_, plan_id_, row.group_id, row.steward_photo_id));
        if (!kept_cache_->second) return refuse(kept_copy_refusal_sentence(name, kept_cache_->second.error()));

        if (auto owed = cleanup::information_refusal(conn, row, unwritten_)) return refuse(*owed);
        if (row.photo_id)
            if (auto guard = recycle::recycle_refusal(conn, root_, *row.photo_id)) return refuse(*guard);
        if (auto lone = cleanup::check_member_survives(conn, roots_, row, path, min_likeness_)) return refuse(*lone);

        struct stat sb {};
        const int64_t size = ::stat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
        if (auto no_room = cleanup::reserve_bin_room(ledger_, probe_, path, size))
            return refuse(no_bin_room_sentence(name, no_room->reason, no_room->subject));

        // A library photo's copy, or an archived one, goes only once its file is proven to be
        // the one its row means: another file standing at its place (other bytes, another
        // length, a link) is not the copy, and stays with every row.
        std::optional<file_guard::Proven> proven;
        if (row.photo_id || row.dup_id) {
            auto proof = row.photo_id ? file_guard::prove_photo(conn, file_guard::Roots::library_only(root_), *row.photo_id,
                                                                file_guard::Act::Recycle)
                                      : recycle::prove_archived_duplicate(conn, roots_, *row.dup_id,
                                                                             file_guard::Act::Recycle);
            if (!proof) return refuse(std::move(proof.error().sentence));
            if (proof->path().lexically_normal() != path.lexically_normal())
                return refuse(fmt::format("\u201c{}\u201d was left exactly where it is: the catalog names this copy at "
                                          "{}, not at {}. Nothing was done to this file.",
                                          name, proof->path().string(), path.string()));
            proven = std::move(*proof);
        } else {
            // Any other file goes only while it holds the bytes the plan recorded of it: a file
            // put at its name since (of the same length, or a link) stays.
            if (!row.hash || core::trim_white_space(*row.hash).empty() || row.bytes < 0)
                return refuse(fmt::format("\u201c{}\u201d was left exactly where it is: the plan records nothing of the "
                                          "bytes it held, so nothing proves the file there is the one it listed.",
                                          name));
            auto proof = file_guard::prove_file_named(file_guard::Roots::library_only(path.parent_path()),
                                                      path.filename(), static_cast<uint64_t>(row.bytes),
                                                      core::trim_white_space(*row.hash), file_guard::Act::Recycle,
                                                      path.string());
            if (!proof) return refuse(std::move(proof.error().sentence));
            proven = std::move(*proof);
        }

        // Right before the copy goes: the copy that stays is still the file proven.
        if (auto same = kept_cache_->second->still_the_same(); !same) {
            const file_guard::Refusal why = same.error();
            kept_cache_.reset();
            return refuse(kept_copy_refusal_sentence(name, why));
        }
        if (journal_) {
            // The item and the bytes the proof read land together, before the file goes: what a
            // run cut off right after the send is told by (`sent_before_a_kill`).
            auto unit = catalog::Savepoint::begin(conn);
            const int64_t after = last_item_seq(conn);
            bool journalled = false;
            if (row.photo_id)
                journalled = journal::journal_photo(conn, *journal_, *row.photo_id, root_);
            else if (row.dup_id)
                journalled = journal::journal_duplicate(conn, *journal_, *row.dup_id, archive_path(conn, *row.dup_id));
            else
                // What the proof read, never a second read by name that a file put there since
                // could answer.
                journalled = journal::journal_plain_file(conn, *journal_, path, static_cast<int64_t>(proven->size()),
                                                         std::nullopt, proven->hash());
            if (journalled)
                (void)recycle::note_sent_bytes(conn, *journal_, after, last_item_seq(conn),
                                               {recycle::SentBytes{path, proven->size(), proven->hash()}});
            if (!journalled || !unit || !unit->release()) {
                ++failed_rows_;
                return {K::Failed, unjournalled(name), 0};
            }
        }
        // The proof went by the open file; the Trash goes by name, only while it still leads there.
        auto sent = recycle::recycle_proven(*proven);
        if (!sent) {
            ++failed_rows_;
            return {K::Failed, sent.error(), 0};
        }
        if (copy_sent_observer()) copy_sent_observer()();
        if (sent->missing) {
            ++recycled_;
            return {K::Gone, already_gone_sentence(name), 0};
        }
        pace_step();
        return went(conn, row, path, sent->bytes);
    }

    void look_ahead(std::span<const planexec::PlanWorkItem>) override {}
    bool row_settled(int64_t) override { return true; }
    void checkpoint(catalog::Connection&) override {}

    void finish(catalog::Connection& conn) override {
        // Rows whose file could not be looked at go back to the live rows with their sentence,
        // so that a later run decides them once the file can be read.
        for (const int64_t id : later_) (void)importplan::set_plan_row_state(conn, id, "planned", later_note_[id], 0);
        later_.clear();
    }

    core::Json detail() override {
        return core::Json{{"recycled", recycled_},         {"kept_in_place", kept_in_place_},
                          {"refused_by_law", refused_by_law_}, {"failed_rows", failed_rows_},
                          {"bytes_freed", bytes_freed_},     {"left_for_later", left_for_later_}};
    }

    int64_t left_for_later_count() const { return left_for_later_; }

  private:
    // A copy this run sent to the Trash, counted and told: its row's sentence and bytes, the
    // lifetime figures Home shows, and the event of the photo's history.
    planexec::RowOutcome went(catalog::Connection& conn, const planexec::PlanFileRow& row, const fs::path& path,
                              uint64_t bytes) {
        ++recycled_;
        bytes_freed_ += static_cast<int64_t>(bytes);
        // A copy of a duplicate set sent away counts with every other removal of a duplicate.
        if (row.role == "duplicate") (void)library::bump_counter(conn, "duplicates_ever_removed", 1);
        (void)library::bump_counter(conn, "files_ever_recycled", 1);
        if (bytes > 0) (void)library::bump_counter(conn, "bytes_ever_reclaimed", static_cast<int64_t>(bytes));
        ledger::PhotoEvent ev;
        ev.kind = ledger::PhotoEventKind::Recycled;
        ev.photo_id = row.photo_id;
        ev.hash = row.hash;
        ev.from_path = path.string();
        ev.reason = kRecycledReason;
        if (journal_) {
            ev.ref_table = ledger::kRefUndoJournal;
            ev.ref_id = *journal_;
        }
        ledger::record_photo_event(conn, ev);
        return {planexec::RowOutcome::Kind::Gone, recycled_copy_sentence(row.name), static_cast<int64_t>(bytes)};
    }

    // A copy found gone that this plan sent itself, in a run a kill cut off the moment the Trash
    // took it: its undo item, with the length and hash its proof read, was written right before
    // the send and nothing after it (no event, no count, no row), and the Trash holds an item
    // sent from its very place since the plan's undo entry began, holding exactly those bytes.
    // It is told and counted now as that run would have. Anything else found gone (sent by a
    // run that said so, deleted by hand, another file sent from its place) is what it was
    // before: already gone.
    std::optional<planexec::RowOutcome> sent_before_a_kill(catalog::Connection& conn, const planexec::PlanFileRow& row,
                                                           const fs::path& path) {
        if (!journal_) return std::nullopt;
        std::optional<int64_t> bytes, since;
        std::string hash;
        if (auto st = conn.prepare("SELECT file_bytes, COALESCE(file_hash,'') FROM undo_items WHERE journal_id=?1 AND "
                                   "file_real_path=?2 AND file_bytes IS NOT NULL ORDER BY seq DESC LIMIT 1")) {
            st->bind(1, *journal_).bind(2, path.string());
            if (auto r = st->step(); r && *r) {
                bytes = st->column_int(0);
                hash = st->column_text(1);
            }
        }
        if (!bytes || *bytes < 0 || hash.empty()) return std::nullopt;
        if (auto st = conn.prepare("SELECT COUNT(*) FROM photo_events WHERE kind=?1 AND ref_table=?2 AND ref_id=?3 AND "
                                   "from_path=?4")) {
            st->bind(1, std::string(ledger::kind_text(ledger::PhotoEventKind::Recycled)))
                .bind(2, std::string(ledger::kRefUndoJournal))
                .bind(3, *journal_)
                .bind(4, path.string());
            auto r = st->step();
            if (!r || !*r || st->column_int(0) != 0) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (auto st = conn.prepare("SELECT started_at FROM undo_journal WHERE id=?1")) {
            st->bind(1, *journal_);
            // The Trash dates an item in local time: a day's slack either way of the clock's zone.
            if (auto r = st->step(); r && *r && !st->is_null(0)) since = st->column_int(0) - 86400;
        }
        if (!recycle::trash_holds_sent(path.string(), static_cast<uint64_t>(*bytes), hash, since)) return std::nullopt;
        return went(conn, row, path, static_cast<uint64_t>(*bytes));
    }

    int64_t last_item_seq(catalog::Connection& conn) const {
        auto st = conn.prepare("SELECT COALESCE(MAX(seq),-1) FROM undo_items WHERE journal_id=?1");
        if (!st) return -1;
        st->bind(1, *journal_);
        auto r = st->step();
        return r && *r ? st->column_int(0) : -1;
    }

    planexec::RowOutcome left_for_later(const planexec::PlanFileRow& row, const fs::path& p) {
        struct stat sb {};
        const int err = ::lstat(p.c_str(), &sb) == 0 ? 0 : errno;
        std::string why = unreadable(row.name, err ? std::strerror(err) : "it could not be read");
        ++left_for_later_;
        later_.push_back(row.id);
        later_note_[row.id] = why;
        return {planexec::RowOutcome::Kind::Failed, std::move(why), 0};
    }

    static std::string archive_path(catalog::Connection& conn, int64_t dup_id) {
        auto st = conn.prepare("SELECT COALESCE(archive_path,'') FROM duplicates WHERE id=?1");
        if (!st) return {};
        st->bind(1, dup_id);
        auto row = st->step();
        if (!row || !*row) return {};
        return st->column_text(0);
    }

    fs::path root_;
    file_guard::Roots roots_;
    int64_t plan_id_;
    std::optional<int64_t> journal_;
    std::set<int64_t> unwritten_;
    std::optional<int64_t> min_likeness_;
    const trashroom::BinProbe& probe_;
    cleanup::BinRoomLedger ledger_;
    std::optional<std::pair<int64_t, file_guard::Guarded<file_guard::Proven>>> kept_cache_;
    std::map<int64_t, std::pair<fs::path, Standing>> not_absent_;
    std::map<int64_t, fs::path> gone_;  // rows whose file `locate` found gone, by where it was
    std::vector<int64_t> later_;
    std::map<int64_t, std::string> later_note_;
    int64_t recycled_ = 0, kept_in_place_ = 0, refused_by_law_ = 0, failed_rows_ = 0, bytes_freed_ = 0,
            left_for_later_ = 0;
};

}  // namespace

std::optional<kept_copy::KeptCopy> group_kept_copy(catalog::Connection& conn, int64_t plan_id,
                                                   std::optional<int64_t> group_id,
                                                   std::optional<int64_t> steward_photo_id) {
    if (steward_photo_id) return kept_copy::KeptCopy::photo(*steward_photo_id);
    if (!group_id) return std::nullopt;
    auto st = conn.prepare(
        "SELECT f.photo_id, f.dup_id, COALESCE(d.rel_dir,''), f.name, f.bytes, COALESCE(f.hash,'') FROM dup_plan_files f "
        "LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id WHERE f.plan_id=?1 AND f.group_id=?2 AND f.role=?3 ORDER BY f.id "
        "LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, plan_id).bind(2, *group_id).bind(3, "original");
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    if (!st->is_null(0)) return kept_copy::KeptCopy::photo(st->column_int(0));
    if (!st->is_null(1)) return kept_copy::KeptCopy::duplicate(st->column_int(1));
    const std::string folder = st->column_text(2), name = st->column_text(3);
    return kept_copy::KeptCopy::file(folder.empty() ? name : folder + "/" + name,
                                     static_cast<uint64_t>(std::max<int64_t>(st->column_int(4), 0)), st->column_text(5));
}

file_guard::Guarded<file_guard::Proven> prove_group_kept_copy(catalog::Connection& conn,
                                                              const file_guard::Roots& roots, int64_t plan_id,
                                                              std::optional<int64_t> group_id,
                                                              std::optional<int64_t> steward_photo_id) {
    const auto copy = group_kept_copy(conn, plan_id, group_id, steward_photo_id);
    if (!copy)
        return std::unexpected(file_guard::Refusal{file_guard::Refusal::Kind::Missing,
                                                   "Orrerium knows no copy this set keeps.", "no copy is kept"});
    return kept_copy::prove_kept_copy(conn, roots, *copy);
}

std::string kept_copy_refusal_sentence(std::string_view name, const file_guard::Refusal& why) {
    if (why.kind == file_guard::Refusal::Kind::Missing) return kept_copy_missing_sentence(name);
    return fmt::format(
        "\u201c{}\u201d was KEPT: the copy this set is keeping is not the file the catalog records ({}), so removing "
        "anything else could leave no true copy of the photograph at all. Nothing was done to this file; run "
        "\u201cFind every copy\u201d again to look at the set afresh.",
        name, why.what);
}

std::string generated_file_note(std::string_view name, std::string_view role) {
    return fmt::format(
        "\u201c{}\u201d is a {} that Orrerium generated, and it is filed by the picture's content rather than by which "
        "copy it came from \u2014 so the copy you are keeping may well be using this very file. It is left exactly "
        "where it is; the tidy-up step decides it once the extra copies themselves are gone.",
        name, role);
}

void observe_copy_sent(std::function<void()> observer) { copy_sent_observer() = std::move(observer); }

jobs::JobOutcome run_execute_phase(jobs::JobInputs& in, const trashroom::BinProbe& probe, const planexec::RunObserver& observe) {
    catalog::Connection& conn = in.conn;
    const auto plan = cleanup::plan_job_params(conn, in.params);
    if (!plan) {
        in.progress.phase_started("executing");
        return jobs::JobOutcome::failed(kNoPlanToExecute);
    }
    std::set<int64_t> unwritten = cleanup::photos_with_unwritten_information(conn);
    const std::optional<int64_t> journal = journal::open_plan_journal(conn, "recycle_all_duplicates", *plan);
    const std::optional<int64_t> floor = cleanup::plan_min_likeness(conn, *plan);
    CleanupExecutor executor(in.root, recycle::removal_roots(in.root, &in.settings), *plan, journal,
                             std::move(unwritten), floor, probe);
    (void)importplan::advance_plan_phase(conn, *plan, "executing");

    planexec::ProgressSink sink;
    sink.phase_started = [&](const std::string& phase) { in.progress.phase_started(phase); };
    sink.report = [&](uint64_t done, uint64_t total, core::Json detail) {
        in.progress.report(done, total, std::move(detail));
    };
    jobs::JobOutcome out = planexec::run_plan(conn, *plan, executor, in.stop, in.pause, sink, observe);
    if (out.kind != jobs::JobOutcome::Kind::Paused && journal)
        journal::close_journal_entry(conn, *journal, undo::summarize_plan_journal(conn, *journal));
    // Files that could not be looked at keep the plan at this step: the sweep and the check
    // would otherwise take a copy nobody could see for one that is gone.
    if (out.kind == jobs::JobOutcome::Kind::Done && executor.left_for_later_count() == 0)
        if (auto moved = importplan::advance_plan_phase(conn, *plan, "sweeping"); !moved)
            return jobs::JobOutcome::failed_with_progress(moved.error(), out.progress);
    return out;
}

std::string not_on_disk_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d is not on the disk where the catalog says it is, so there is nothing here to send to the Trash "
        "and nothing was done. If the drive it lives on is disconnected, reconnect it and run \u201cFind every "
        "copy\u201d again.",
        name);
}

std::string kept_copy_missing_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d was KEPT: the copy this set is keeping cannot be found on disk right now, so removing anything "
        "else would risk being left with no copy of the photograph at all. Reconnect the drive the library lives on, "
        "or run \u201cFind every copy\u201d again, and this copy will be decided then.",
        name);
}

std::string already_gone_sentence(std::string_view name) {
    return fmt::format("\u201c{}\u201d had already gone to the Trash, so this run did nothing to it a second time.", name);
}

}  // namespace cleanup
