// The sweep of a cleanup plan: what the condemned copies left behind follows them into the
// Trash when nothing surviving needs it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cleanup/limits.h"
#include "cleanup/move_aside.h"
#include "cleanup/sweep.h"
#include "cleanup/wizard.h"
#include "core/text.h"
#include "importplan/plan_model.h"
#include "importplan/planexec.h"
#include "ledger/ledger.h"
#include "library/file_guard.h"
#include "library/kept_copy.h"
#include "recycle/row_proof.h"
#include "recycle/recycle.h"
#include "recycle/sent_record.h"
#include "sidecars/sidecar_record.h"
#include "journal/journal.h"
#include "undo/status.h"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLeftoverPage = 300;
constexpr uint64_t kSweepReportEvery = 25;

constexpr const char* kNoPlanToSweep =
    "there is no open duplicate plan to sweep \u2014 \u201cFind every copy\u201d has not run for this job";
constexpr const char* kLeftoverReason =
    "Duplicate cleanup: a generated file (a thumbnail, a working copy, or an information sidecar) that no surviving "
    "copy referenced any longer went to the Trash. It was never permanently deleted.";
constexpr const char* kCompanionReason =
    "Duplicate cleanup: a file that came into the library with a copy that has now gone to the Trash went with it. It "
    "was never permanently deleted.";

std::string shared_content_kept_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d is left exactly where it is: it is addressed by the photograph's own content, and the copy you "
        "are keeping shares that same content, so it is still this file's owner. It is never sent to the Trash while "
        "any copy of that content survives.",
        name);
}
std::string kept_copy_sidecar_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d is the information sidecar for a copy you are keeping, so it stays exactly where it is.", name);
}
std::string raw_sidecar_kept_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d also carries information for the photographer's own RAW file, which this program never "
        "recycles \u2014 so it stays exactly where it is.",
        name);
}
std::string kept_photo_companion_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d also belongs to a photograph you are keeping, so it stays exactly where it is.", name);
}
std::string recycled_sidecar_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d is the information sidecar for a copy that has gone to the Trash, so it went with it. It was "
        "never permanently deleted.",
        name);
}
std::string recycled_generated_sentence(std::string_view name, std::string_view role) {
    return fmt::format(
        "\u201c{}\u201d was a {} Orrerium generated for a copy that has now gone to the Trash, and no surviving copy "
        "shares its content \u2014 so it went to the Trash too. It was never permanently deleted.",
        name, role);
}
std::string recycled_companion_sentence(std::string_view name) {
    return fmt::format(
        "\u201c{}\u201d is a file that came into the library with a copy that has gone to the Trash, so it went with "
        "it. It was never permanently deleted.",
        name);
}
std::string leftover_no_bin_room_sentence(std::string_view name, std::string_view reason, std::string_view subject) {
    return fmt::format("\u201c{}\u201d was left exactly where it is: {} on {}.", name, reason, subject);
}

std::function<void(SweepStep)>& step_slot() {
    static std::function<void(SweepStep)> slot;
    return slot;
}
void reached(SweepStep step) {
    if (step_slot()) step_slot()(step);
}

struct Removal {
    enum class Kind { Recycled, AlreadyGone, Refused } kind = Kind::Refused;
    uint64_t bytes = 0;
    std::string sentence;  // for Refused
};

// One file to the Trash, behind the room ledger and its undo item. A file proven before
// (`proven`) goes only while its name still leads to that very file, unchanged.
Removal remove_one(catalog::Connection& conn, const fs::path& path, std::string_view name,
                   std::optional<int64_t> journal, cleanup::BinRoomLedger& ledger, const trashroom::BinProbe& probe,
                   const char* reason, const file_guard::Proven* proven = nullptr) {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {Removal::Kind::AlreadyGone, 0, {}};
        // A file that cannot be looked at is no file that is gone: it waits for a later run.
        return {Removal::Kind::Refused, 0,
                fmt::format("\u201c{}\u201d was left exactly where it is: it could not be looked at ({}).", name,
                            std::strerror(errno))};
    }
    // A file nothing proved (its row records nothing of its bytes, or none was there when it
    // was proven) never goes, and nothing is reserved or journalled for it.
    if (!proven)
        return {Removal::Kind::Refused, 0,
                fmt::format("\u201c{}\u201d was left exactly where it is: nothing Orrerium recorded of it proves the "
                            "file there is the one its row names.",
                            name)};
    // What is reserved and recorded is the proof's length, of the bytes read through the file it
    // holds: a look at the name is another moment's, and may see another file (one put there
    // and taken away again before the send), whose length would then stand beside the proof's
    // hash in the undo record, and the undo would not know the file it sent.
    const int64_t bytes = static_cast<int64_t>(proven->size());
    if (auto no_room = cleanup::reserve_bin_room(ledger, probe, path, bytes))
        return {Removal::Kind::Refused, 0, leftover_no_bin_room_sentence(name, no_room->reason, no_room->subject)};
    // A run cut short after this file's item and before its send wrote that item already.
    if (journal && !journal::journal_plain_file_once(conn, *journal, path, bytes, proven->hash()))
        return {Removal::Kind::Refused, 0,
                fmt::format("\u201c{}\u201d was left exactly where it is: Orrerium could not write down how to bring it "
                            "back, and nothing goes to the Trash without that.",
                            name)};
    if (journal) reached(SweepStep::Journalled);
    auto sent = recycle::recycle_proven(*proven);
    if (!sent) return {Removal::Kind::Refused, 0, sent.error()};
    if (sent->missing) return {Removal::Kind::AlreadyGone, 0, {}};
    reached(SweepStep::Sent);
    ledger::PhotoEvent ev;
    ev.kind = ledger::PhotoEventKind::Recycled;
    ev.from_path = path.string();
    ev.reason = reason;
    ledger::record_photo_event(conn, ev);
    return {Removal::Kind::Recycled, sent->bytes, {}};
}

void note(SweepCounts& c, std::string text) {
    if (c.notes.size() < kMaxNotes) c.notes.push_back(std::move(text));
}

bool sidecar_shared(catalog::Connection& conn, const std::string& rel, bool fold_case) {
    auto st = conn.prepare(fold_case ? "SELECT EXISTS(SELECT 1 FROM photo_sidecars WHERE lower(rel_path)=lower(?1) AND "
                                       "shared<>0)"
                                     : "SELECT EXISTS(SELECT 1 FROM photo_sidecars WHERE rel_path=?1 AND shared<>0)");
    if (!st) return false;
    st->bind(1, rel);
    auto row = st->step();
    return row && *row && st->column_int(0) != 0;
}

// Whether something the plan keeps still shares the content `hash`; a doubt answers yes.
bool content_survives(catalog::Connection& conn, int64_t plan_id, const std::string& hash) {
    auto st = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM dup_plan_files WHERE plan_id=?1 AND hash=?2 AND role IN ('original','duplicate') "
        "AND (action='keep' OR state<>'gone'))");
    if (!st) return true;
    st->bind(1, plan_id).bind(2, hash);
    auto row = st->step();
    if (!row || !*row) return true;
    return st->column_int(0) != 0;
}

// Whether another photo, not condemned and gone in this plan, still owns the companion file;
// a doubt answers yes. Paths compare exactly: on Linux two names that differ only in case
// are two files.
bool companion_still_owned(catalog::Connection& conn, int64_t plan_id, const fs::path& path) {
    auto st = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM photo_companions c WHERE c.path=?1 AND c.staged=0 AND NOT EXISTS "
        "(SELECT 1 FROM dup_plan_files f WHERE f.plan_id=?2 AND f.role IN ('original','duplicate') AND f.photo_id = "
        "c.photo_id AND f.action<>'keep' AND f.state='gone'))");
    if (!st) return true;
    st->bind(1, path.string()).bind(2, plan_id);
    auto row = st->step();
    if (!row || !*row) return true;
    return st->column_int(0) != 0;
}

// The derived copy's own row: the artifacts row of the photo the plan row belongs to, of the
// row's tier, naming the row's file.
std::optional<file_guard::ArtifactRow> artifact_of(catalog::Connection& conn, const fs::path& root,
                                                   std::optional<int64_t> photo_id, const std::string& tier,
                                                   const fs::path& file) {
    if (!photo_id) return std::nullopt;
    auto art = file_guard::read_artifact(conn, *photo_id, tier);
    if (!art || (root / art->rel_path).lexically_normal() != file.lexically_normal()) return std::nullopt;
    return *art;
}

std::string relative_text(const fs::path& root, const fs::path& path) {
    const std::string r = root.string(), p = path.string();
    if (!r.empty() && p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (r.back() == '/' || p[r.size()] == '/'))
        return p.substr(r.back() == '/' ? r.size() : r.size() + 1);
    return p;
}

}  // namespace

file_guard::Guarded<std::optional<file_guard::Proven>> prove_plan_side_file(
    catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& path, const std::string& stored,
    const std::string& role, std::optional<int64_t> photo_id, int64_t bytes, const std::string& hash,
    file_guard::Act act) {
    using Answer = file_guard::Guarded<std::optional<file_guard::Proven>>;
    if (role == "sidecar") {
        if (auto recorded = sidecar_record::find(conn, path); recorded && recorded->provable())
            return sidecar_record::prove_row(*recorded, act);
    } else if (auto art = artifact_of(conn, roots.library, photo_id, role, path)) {
        auto proven = file_guard::prove_artifact(roots, *art, act);
        if (!proven) return std::unexpected(std::move(proven.error()));
        return Answer(std::move(*proven));
    }
    if (hash.empty()) return Answer(std::nullopt);
    auto proven = file_guard::prove_file(roots, stored, static_cast<uint64_t>(std::max<int64_t>(bytes, 0)), hash, act);
    if (!proven) return std::unexpected(std::move(proven.error()));
    return Answer(std::move(*proven));
}

jobs::JobOutcome finish_with_journal(catalog::Connection& conn, std::optional<int64_t> entry, jobs::JobOutcome outcome) {
    if (entry && outcome.kind != jobs::JobOutcome::Kind::Paused)
        journal::close_journal_entry(conn, *entry, undo::summarize_plan_journal(conn, *entry));
    return outcome;
}

core::Json sweep_counts_json(const SweepCounts& c) {
    core::Json j = core::Json::object();
    j["visited"] = c.visited;
    j["already_decided"] = c.already_decided;
    j["kept_shared"] = c.kept_shared;
    j["recycled"] = c.recycled;
    j["bytes_recycled"] = c.bytes_recycled;
    j["already_gone"] = c.already_gone;
    j["refused"] = c.refused;
    j["notes"] = c.notes;
    j["kept_shared_example"] = core::or_null(c.kept_shared_example);
    j["recycled_example"] = core::or_null(c.recycled_example);
    j["already_gone_example"] = core::or_null(c.already_gone_example);
    return j;
}

core::Json sweep_detail_json(int64_t plan_id, const SweepCounts& c) {
    core::Json j = sweep_counts_json(c);
    j["phase"] = "sweeping";
    j["plan_id"] = plan_id;
    return j;
}

std::optional<OwnerRow> owner_row(catalog::Connection& conn, int64_t plan_id, int64_t member_id) {
    auto st = conn.prepare(
        "SELECT action, state, hash, photo_id, dup_id FROM dup_plan_files WHERE plan_id=?1 AND member_id=?2 AND role IN "
        "('original','duplicate') LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, plan_id).bind(2, member_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return OwnerRow{st->column_text(0), st->column_text(1), st->column_opt_text(2), st->column_opt_int(3),
                    st->column_opt_int(4)};
}

namespace {

// The entry a leftover of a copy that went is journalled under: the sweep's own, only while it
// also holds that copy's own removal, so that its undo brings both back together. When the
// copy's removal went into an earlier entry that something since made unsafe to undo, the
// leftover follows the copy into the Trash unjournalled (an undo of this entry alone would
// bring it back beside no photo); both are still in the Trash.
std::optional<int64_t> entry_holding(catalog::Connection& conn, std::optional<int64_t> entry,
                                     std::optional<int64_t> photo_id, std::optional<int64_t> dup_id) {
    if (!entry || (!photo_id && !dup_id)) return std::nullopt;
    auto st = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM undo_items WHERE journal_id=?1 AND ((json_extract(row_json,'$.kind')='photo' AND "
        "(json_extract(row_json,'$.photo_id')=?2 OR (json_extract(row_json,'$.photo_id') IS NULL AND "
        "json_extract(row_json,'$.rel_path')=(SELECT rel_path FROM photos WHERE id=?2)))) OR "
        "(json_extract(row_json,'$.kind')='duplicate' AND "
        "json_extract(row_json,'$.archive_path')=(SELECT archive_path FROM duplicates WHERE id=?3))))");
    if (!st) return std::nullopt;
    st->bind(1, *entry).bind(2, photo_id).bind(3, dup_id);
    auto row = st->step();
    if (!row || !*row || st->column_int(0) == 0) return std::nullopt;
    return entry;
}

}  // namespace

void observe_sweep_step(std::function<void(SweepStep)> observer) { step_slot() = std::move(observer); }

void forget_companion_path(catalog::Connection& conn, const fs::path& path) {
    if (auto st = conn.prepare("DELETE FROM photo_companions WHERE path=?1")) {
        st->bind(1, path.string());
        (void)st->run();
    }
}

jobs::JobOutcome run_sweep_phase(jobs::JobInputs& in, const trashroom::BinProbe& probe) {
    in.progress.phase_started("sweeping");
    catalog::Connection& conn = in.conn;
    const auto plan = cleanup::plan_job_params(conn, in.params);
    if (!plan) return jobs::JobOutcome::failed(kNoPlanToSweep);
    const int64_t plan_id = *plan;
    const std::optional<int64_t> journal = journal::open_plan_journal(conn, "recycle_all_duplicates", plan_id);
    SweepCounts c;
    cleanup::BinRoomLedger ledger;  // 1 GiB margin, no guessed sizes
    const auto publish = [&] { (void)importplan::merge_preflight_section(conn, plan_id, "sweep", sweep_counts_json(c)); };
    const auto detail = [&] { return sweep_detail_json(plan_id, c); };
    const auto set_refusal = [&](int64_t id, const std::string& text) {
        if (auto st = conn.prepare("UPDATE dup_plan_files SET refusal=?2 WHERE id=?1")) {
            st->bind(1, id).bind(2, text);
            (void)st->run();
        }
    };

    struct Leftover {
        int64_t id = 0;
        std::optional<int64_t> member_id, photo_id;
        std::string role, name, rel_dir, state, hash;
        int64_t bytes = 0;
    };
    const file_guard::Roots roots = recycle::removal_roots(in.root, &in.settings);
    int64_t cursor = 0;
    uint64_t n = 0;
    for (;;) {
        std::vector<Leftover> page;
        {
            auto st = conn.prepare(
                "SELECT f.id, f.member_id, f.role, f.name, COALESCE(d.rel_dir,''), f.state, f.photo_id, f.bytes, "
                "COALESCE(f.hash,'') FROM dup_plan_files f LEFT "
                "JOIN dup_plan_dirs d ON d.id = f.dir_id WHERE f.plan_id=?1 AND f.id>?2 AND f.role IN "
                "('thumb','daily','hq','screen','full','enhanced','sidecar') ORDER BY f.id LIMIT ?3");
            const auto read_error = [&](const std::string& e) {
                return finish_with_journal(
                    conn, journal,
                    jobs::JobOutcome::failed(
                        fmt::format("Orrerium could not read {}: {}", "this plan's derived and sidecar rows", e)));
            };
            if (!st) return read_error(st.error());
            st->bind(1, plan_id).bind(2, cursor).bind(3, kLeftoverPage);
            for (;;) {
                auto more = st->step();
                if (!more) return read_error(more.error());
                if (!*more) break;
                page.push_back({st->column_int(0), st->column_opt_int(1), st->column_opt_int(6), st->column_text(2),
                                st->column_text(3), st->column_text(4), st->column_text(5),
                                std::string(core::trim_white_space(st->column_text(8))), st->column_int(7)});
            }
        }
        if (page.empty()) break;
        for (const Leftover& row : page) {
            if (in.stop && in.stop->load()) {
                publish();
                return finish_with_journal(conn, journal, jobs::JobOutcome::cancelled(detail()));
            }
            if (in.pause && in.pause->load()) {
                publish();
                return jobs::JobOutcome::paused(detail());
            }
            cursor = row.id;
            if (n++ % kSweepReportEvery == 0) in.progress.report(0, 0, detail());
            ++c.visited;
            if (row.state != "kept") {
                ++c.already_decided;
                continue;
            }
            pace_step();
            const fs::path path = cleanup::plan_file_path(in.root, row.rel_dir, row.name);
            const std::string display = row.rel_dir.empty() ? row.name : row.rel_dir + "/" + row.name;

            std::optional<std::string> stay;
            const auto owner = row.member_id ? owner_row(conn, plan_id, *row.member_id) : std::nullopt;
            const bool owner_gone = owner && owner->action != "keep" && owner->state == "gone";
            // A copy taken back from the Trash is a library photo again, wherever it stands now:
            // what it left here is its own, not a gone copy's leftover.
            const std::optional<std::string> owner_back =
                owner_gone && owner->photo_id ? recycled_photo_back(conn, roots, *owner->photo_id) : std::nullopt;
            // Nothing is sent for it whatever stands here; gone from here (carried along when it was
            // filed elsewhere), its row is done with.
            if (owner_back && kept_copy::look_at(path) == kept_copy::Standing::Gone) {
                ++c.already_gone;
                if (!c.already_gone_example) c.already_gone_example = display;
                set_refusal(row.id, fmt::format("\u201c{}\u201d is no longer here, and nothing was sent: the copy it "
                                                "belongs to went to the Trash, but {}.",
                                                row.name, *owner_back));
                (void)importplan::set_plan_row_state(conn, row.id, "gone", std::nullopt, 0);
                continue;
            }
            if (owner_back) {
                stay = fmt::format("\u201c{}\u201d stays where it is: the copy it belongs to went to the Trash, but {}.",
                                   row.name, *owner_back);
            } else if (row.role == "enhanced") {
                if (!owner_gone) stay = shared_content_kept_sentence(row.name);
            } else if (row.role == "sidecar") {
                if (sidecar_shared(conn, display, false))
                    stay = raw_sidecar_kept_sentence(row.name);
                else if (!owner_gone)
                    stay = kept_copy_sidecar_sentence(row.name);
            } else {
                const std::string hash(core::trim_white_space(owner ? owner->hash.value_or("") : ""));
                if (!owner || hash.empty() || content_survives(conn, plan_id, hash))
                    stay = shared_content_kept_sentence(row.name);
            }
            if (stay) {
                ++c.kept_shared;
                if (!c.kept_shared_example) c.kept_shared_example = display;
                set_refusal(row.id, *stay);
                continue;
            }

            // The file goes only while it is the one the plan recorded: a sidecar edited since the
            // survey looked at it, or another file at a derived copy's place, stays with its row.
            auto proven = prove_plan_side_file(conn, roots, path, display, row.role, row.photo_id, row.bytes, row.hash,
                                               file_guard::Act::Recycle);
            if (!proven && proven.error().kind != file_guard::Refusal::Kind::Missing) {
                ++c.refused;
                set_refusal(row.id, proven.error().sentence);
                note(c, proven.error().sentence);
                continue;
            }
            const auto under = owner ? entry_holding(conn, journal, owner->photo_id, owner->dup_id) : std::nullopt;
            const Removal r = remove_one(conn, path, row.name, under, ledger, probe, kLeftoverReason,
                                         proven && *proven ? &**proven : nullptr);
            switch (r.kind) {
                case Removal::Kind::Recycled:
                    ++c.recycled;
                    c.bytes_recycled += r.bytes;
                    if (!c.recycled_example) c.recycled_example = display;
                    set_refusal(row.id, row.role == "sidecar" ? recycled_sidecar_sentence(row.name)
                                                              : recycled_generated_sentence(row.name, row.role));
                    (void)importplan::set_plan_row_state(conn, row.id, "gone", std::nullopt, 0);
                    break;
                case Removal::Kind::AlreadyGone:
                    ++c.already_gone;
                    if (!c.already_gone_example) c.already_gone_example = display;
                    set_refusal(row.id, already_gone_sentence(row.name));
                    (void)importplan::set_plan_row_state(conn, row.id, "gone", std::nullopt, 0);
                    break;
                case Removal::Kind::Refused:
                    ++c.refused;
                    set_refusal(row.id, r.sentence);
                    note(c, r.sentence);
                    break;
            }
        }
    }

    // The companion files of the photos that left.
    std::vector<int64_t> gone_photos;
    bool gone_read = false;
    if (auto st = conn.prepare(
            "SELECT DISTINCT photo_id FROM dup_plan_files WHERE plan_id=?1 AND role IN ('original','duplicate') AND "
            "action<>'keep' AND state='gone' AND photo_id IS NOT NULL")) {
        st->bind(1, plan_id);
        gone_read = true;
        for (;;) {
            auto row = st->step();
            if (!row) {
                gone_read = false;
                break;
            }
            if (!*row) break;
            gone_photos.push_back(st->column_int(0));
        }
    }
    if (gone_read) {
        for (const int64_t photo : gone_photos) {
            // A stop here leaves the plan at this step: the companions not yet looked at would
            // otherwise never be swept.
            if (in.stop && in.stop->load()) {
                publish();
                return finish_with_journal(conn, journal, jobs::JobOutcome::cancelled(detail()));
            }
            // A copy taken back from the Trash and filed elsewhere since carries its files along
            // as a library photo again: none of them is a gone copy's leftover.
            const std::optional<std::string> back = recycled_photo_back(conn, roots, photo);
            for (const CompanionFile& f : list_companions(conn, photo)) {
                ++c.visited;
                if (back) {
                    ++c.refused;
                    note(c, fmt::format("\u201c{}\u201d stays where it is: the copy it came into the library with "
                                        "went to the Trash, but {}.",
                                        f.path.filename().string(), *back));
                    continue;
                }
                const std::string name = f.path.has_filename() ? f.path.filename().string() : std::string();
                const std::string rel = relative_text(in.root, f.path);
                if ((!rel.empty() && sidecar_shared(conn, rel, true)) || companion_still_owned(conn, plan_id, f.path)) {
                    ++c.kept_shared;
                    if (!c.kept_shared_example) c.kept_shared_example = f.path.string();
                    note(c, kept_photo_companion_sentence(name));
                    continue;
                }
                // A companion whose row records what it holds goes only while it still holds
                // that: one the user changed since stays, and so does its row.
                auto proven = sidecar_record::prove_row(sidecar_record::Recorded{f.id, f.path.string(), f.bytes, f.hash},
                                                        file_guard::Act::Recycle);
                if (!proven && proven.error().kind != file_guard::Refusal::Kind::Missing) {
                    ++c.refused;
                    note(c, proven.error().sentence);
                    continue;
                }
                const Removal r = remove_one(conn, f.path, name, entry_holding(conn, journal, photo, std::nullopt),
                                             ledger, probe, kCompanionReason, proven && *proven ? &**proven : nullptr);
                switch (r.kind) {
                    case Removal::Kind::Recycled:
                        ++c.recycled;
                        c.bytes_recycled += r.bytes;
                        if (!c.recycled_example) c.recycled_example = f.path.string();
                        note(c, recycled_companion_sentence(name));
                        forget_companion_path(conn, f.path);
                        break;
                    case Removal::Kind::AlreadyGone:
                        ++c.already_gone;
                        if (!c.already_gone_example) c.already_gone_example = f.path.string();
                        forget_companion_path(conn, f.path);
                        break;
                    case Removal::Kind::Refused:
                        ++c.refused;
                        note(c, r.sentence);
                        break;
                }
            }
        }
    }

    if (auto moved = importplan::advance_plan_phase(conn, plan_id, "verifying"); !moved)
        return finish_with_journal(conn, journal, jobs::JobOutcome::failed(moved.error()));
    publish();
    in.progress.report(1, 1, detail());
    return finish_with_journal(conn, journal, jobs::JobOutcome::done(detail()));
}

}  // namespace cleanup
