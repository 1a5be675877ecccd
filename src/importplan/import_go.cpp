#include "importplan/import_go.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "catalog/catalog.h"
#include "catalog/shared.h"
#include "fullcopy/pool.h"
#include "core/dates.h"
#include "core/text.h"
#include "core/threads.h"
#include "governor/governor.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/kept_copy.h"
#include "library/move_intent.h"
#include "importer/decline.h"
#include "importer/declined.h"
#include "importer/import_file.h"
#include "importer/staging_copies.h"
#include "importplan/archive_stage.h"
#include "importplan/batch_record.h"
#include "imaging/picture_spare.h"
#include "importplan/import_go_ahead.h"
#include "lightroom/import_lrc.h"
#include "importplan/plan_model.h"
#include "importplan/plan_scan.h"
#include "importplan/plan_sources.h"
#include "jobs/executor.h"
#include "jobs/params.h"
#include "jobs/store.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/protected_copy.h"
#include "origmeta/commands.h"
#include "origmeta/write_back.h"
#include "platform/data_home.h"
#include "settings/published.h"
#include "recycle/disposal.h"
#include "recycle/journal.h"
#include "recycle/recycle.h"
#include "recycle/sent_record.h"
#include "settings/folders.h"
#include "sourcemove/tables.h"
#include "core/numbers.h"

namespace importplan {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kWindowBytes = 1073741823;
constexpr std::size_t kDeferredBatch = 95;
// The highest import number ever handed out, in the catalog's counters.
constexpr const char kImportNumbersKey[] = "import_numbers_handed_out";

constexpr const char kSourceKeptLibraryGone[] =
    "Move mode kept the source file: the library's folder could not be reached, so the copy in it could not be "
    "proven. The file is exactly where it was.";

constexpr const char kSourceKeptRunEnded[] =
    "Move mode kept the source file: the import ended before it sent the file to the Trash (it was cut short, "
    "cancelled, or its library could not be reached), and the file is never sent afterwards on its own. Nothing "
    "was lost; the file is in both places.";

// The record a checkpoint makes before it sends Move mode's sources to the Trash, ended with
// their events (payload: the import's number, the time, and each source's photo, path, length
// and hash).
constexpr const char kSourcesSendKind[] = "go_sources_send";

std::function<void(CheckpointSend)>& checkpoint_send_observer() {
    static std::function<void(CheckpointSend)> observer;
    return observer;
}

void checkpoint_sent(CheckpointSend what) {
    if (const auto& observer = checkpoint_send_observer()) observer(what);
}

bool is_move_text(std::string_view mode) { return core::ascii_lower(core::trim_white_space(mode)) == "move"; }

planexec::RowOutcome engine_outcome(importer::RowOutcome o) {
    using K = planexec::RowOutcome::Kind;
    K kind = K::Failed;
    switch (o.code) {
        case importer::RowOutcome::Code::Done: kind = K::Kept; break;
        case importer::RowOutcome::Code::Declined: kind = K::Gone; break;
        case importer::RowOutcome::Code::Refused: kind = K::Vanished; break;
        case importer::RowOutcome::Code::Failed: kind = K::Failed; break;
    }
    return {kind, std::move(o.text), static_cast<int64_t>(std::min<uint64_t>(o.bytes, INT64_MAX))};
}

// What is at the path, without following a link: 0 for a plain file, ENOENT when nothing is
// there, another (positive) errno when it cannot be looked at, and a negative value for
// something that is not a plain file (a folder, a link, a device).
constexpr int kNotPlainFile = -1;
int source_state(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    return S_ISREG(st.st_mode) ? 0 : kNotPlainFile;
}

void record_event(catalog::Connection& conn, ledger::PhotoEventKind kind, std::optional<int64_t> photo_id,
                  std::optional<int64_t> batch_id, const std::string& from, std::string reason) {
    ledger::PhotoEvent ev;
    ev.kind = kind;
    ev.photo_id = photo_id;
    ev.batch_id = batch_id;
    ev.from_path = from;
    ev.reason = std::move(reason);
    ledger::record_photo_event(conn, ev);
}

void mark_declined(catalog::Connection& conn, int64_t id, const std::string& why) {
    if (auto st = conn.prepare(
            "UPDATE import_declined SET disposition=?1, reason = reason || ' ' || ?2 WHERE id=?3")) {
        st->bind(1, "recycle_failed").bind(2, why).bind(3, id);
        (void)st->run();
    }
}

// The plan row's sentence says why a file of it stayed.
void append_row_sentence(catalog::Connection& conn, int64_t row_id, const std::string& sentence) {
    if (row_id <= 0 || sentence.empty()) return;
    if (auto st = conn.prepare("UPDATE dup_plan_files SET error = CASE WHEN COALESCE(error,'') = '' THEN ?2 ELSE "
                               "error || ' ' || ?2 END WHERE id=?1")) {
        st->bind(1, row_id).bind(2, sentence);
        (void)st->run();
    }
}

// What Move mode decided about source files of the plan, added to its figures in the step that
// writes the decisions' events: the figures every later look reads stay true of the disk.
void count_originals(catalog::Connection& conn, int64_t plan_id, int64_t moved, int64_t kept) {
    if (plan_id <= 0 || (moved == 0 && kept == 0)) return;
    if (auto st = conn.prepare("UPDATE dup_plans SET originals_moved = originals_moved + ?2, originals_kept = "
                               "originals_kept + ?3 WHERE id=?1")) {
        st->bind(1, plan_id).bind(2, moved).bind(3, kept);
        (void)st->run();
    }
}

// The source of a plan row is no longer waiting for its send: what became of it is written in
// this same step (its event, and its count in the plan's figures).
void source_decided(catalog::Connection& conn, int64_t row_id) {
    if (row_id <= 0) return;
    if (auto st = conn.prepare("UPDATE dup_plan_files SET source_waiting=0 WHERE id=?1")) {
        st->bind(1, row_id);
        (void)st->run();
    }
}

// A source Move mode is about to send to the Trash, with the side files carried beside its
// photo that stay (the sentence of each).
struct Leaving {
    int64_t photo_id = 0;
    int64_t row_id = 0;
    std::string source;
    uint64_t bytes = 0;
    std::string hash;
    std::vector<std::string> kept_companions;
    // The source as it was proven before the send was recorded; a launch that finds it in its
    // folder as another file, or this one renamed away and back since (taken back out of the
    // Trash by hand), does not send it again.
    std::optional<file_guard::Identity> proven_as;
};

// Why a source stays, and whether the plan row says so too.
struct Staying {
    std::string why;
    bool on_row = false;
};

// The last proofs before a source goes, once the checks of where it lies have passed: its
// library copy proven the copy that stays (by content, never the source itself), on a file
// system that keeps what a copy carries, the source holding the very bytes that copy was made
// from, and each side file carried beside its photo holding what was copied. A source that
// passes is added to `proven` and `paths` with its side files that pass; otherwise the sentence
// of why it stays.
std::optional<Staying> prove_leaving(catalog::Connection& conn, const file_guard::Roots& roots, Leaving& l,
                                     recycle::ProvenBatch& proven, std::vector<fs::path>& paths) {
    auto copy = kept_copy::prove_kept_copy_apart(conn, roots, kept_copy::KeptCopy::photo(l.photo_id), l.source);
    if (!copy)
        return Staying{recycle::source_kept_reason({recycle::DisposalKind::CopyUnproven, copy.error().what, {}}), true};
    if (auto fs_check = recycle::check_copy_filesystem(copy->path()); fs_check.kind != recycle::DisposalKind::Dispose)
        return Staying{recycle::source_kept_reason(fs_check)};
    const int state = source_state(l.source);
    if (state == ENOENT || state == kNotPlainFile)
        return Staying{recycle::source_kept_reason({recycle::DisposalKind::SourceGone, {}, {}})};
    // A file that cannot be read is not known to be gone: it stays, and says why.
    if (state != 0)
        return Staying{fmt::format(ledger::reasons::kMoveModeKeptWhy,
                                   fmt::format("Orrerium could not read it to check it ({}).", std::strerror(state)))};
    // The source goes only while it holds the very bytes its copy was made from.
    auto file = importer::prove_source_file(l.source, l.bytes, l.hash, file_guard::Act::Recycle);
    if (!file) return Staying{fmt::format(ledger::reasons::kMoveModeSourceChanged, file.error().what), true};
    // Once recorded as being sent, a source that has left its folder and come back since (the
    // user took it out of the Trash) is the user's again: it is never sent a second time on its
    // own.
    if (l.proven_as && *l.proven_as != file->identity()) return Staying{ledger::reasons::kMoveModeSourcePutBack};
    l.proven_as = file->identity();
    proven.add(l.source, std::move(*file));
    paths.emplace_back(l.source);
    // The side files carried into the library with this photo go with it, each only while it
    // holds what was copied beside the photo (its recorded length and hash) and the copy beside
    // the photo still holds it too: a copy there that is gone or changed since (removed by hand,
    // rewritten by another program) would leave the side file's bytes only in the Trash.
    if (const auto beside = recycle::source_companions(l.source); !beside.empty()) {
        struct Carried {
            int64_t bytes;
            std::string hash;
            std::string path;
        };
        std::map<std::string, Carried> carried;
        if (auto st = conn.prepare("SELECT lower(source_name), COALESCE(bytes, -1), COALESCE(hash, ''), path FROM "
                                   "photo_companions WHERE photo_id=?1 AND staged=0")) {
            st->bind(1, l.photo_id);
            for (;;) {
                auto more = st->step();
                if (!more || !*more) break;
                carried.emplace(st->column_text(0), Carried{st->column_int(1), st->column_text(2), st->column_text(3)});
            }
        }
        for (const auto& c : beside) {
            const auto it = carried.find(c.name);
            if (it == carried.end()) continue;
            const auto& [bytes, hash, placed] = it->second;
            const std::string name = fs::path(c.path).filename().string();
            if (bytes < 0 || hash.empty()) {
                l.kept_companions.push_back(fmt::format(ledger::reasons::kMoveModeCompanionKept, name,
                                                        "nothing was recorded of what it held"));
                continue;
            }
            if (auto copy = kept_copy::prove_kept_copy_apart(
                    conn, roots, kept_copy::KeptCopy::file(placed, static_cast<uint64_t>(bytes), hash), c.path);
                !copy) {
                l.kept_companions.push_back(
                    fmt::format(ledger::reasons::kMoveModeCompanionCopyUnproven, name, copy.error().what));
                continue;
            }
            auto side = importer::prove_source_file(c.path, static_cast<uint64_t>(bytes), hash, file_guard::Act::Recycle);
            if (!side) {
                l.kept_companions.push_back(fmt::format(ledger::reasons::kMoveModeCompanionKept, name, side.error().what));
                continue;
            }
            proven.add(c.path, std::move(*side));
            paths.emplace_back(c.path);
        }
    }
    return std::nullopt;
}

// The companions' sentences of a source that went, as one text after its own words.
std::string companions_said(const std::vector<std::string>& kept) {
    std::string companions;
    for (const auto& sentence : kept) companions += " " + sentence;
    return companions;
}

// A source that went: its event, and the sentences of the side files that stayed on its row.
void record_source_sent(catalog::Connection& conn, std::optional<int64_t> batch, const Leaving& l) {
    const std::string companions = companions_said(l.kept_companions);
    if (!companions.empty()) append_row_sentence(conn, l.row_id, companions.substr(1));
    record_event(conn, ledger::PhotoEventKind::Recycled, l.photo_id, batch, l.source,
                 std::string(ledger::reasons::kMoveModeSourceRecycled) +
                     (companions.empty() ? std::string() : "." + companions));
}

// What the Trash call did with each source of its batch: one that left its folder went (its
// event written by `sent`), any other stays with the sentence `kept` records.
void record_sources_after_send(const Result<recycle::GuardedRecycleReport>& sent, const recycle::ProvenBatch& proven,
                               std::vector<Leaving>& batch, const std::function<void(const Leaving&)>& went,
                               const std::function<void(const Leaving&, std::string, bool)>& kept) {
    for (auto& l : batch) {
        if (!sent) {
            kept(l, fmt::format(ledger::reasons::kMoveModeKeptWhy, sent.error()), false);
            continue;
        }
        if (const std::string changed = proven.changed(l.source); !changed.empty()) {
            kept(l, fmt::format(ledger::reasons::kMoveModeSourceChanged, changed), true);
            continue;
        }
        for (const auto& c : recycle::source_companions(l.source))
            if (const std::string changed = proven.changed(c.path); !changed.empty())
                l.kept_companions.push_back(fmt::format(ledger::reasons::kMoveModeCompanionKept,
                                                        fs::path(c.path).filename().string(), changed));
        const int state = source_state(l.source);
        if (state == ENOENT) went(l);
        else if (state <= 0) kept(l, ledger::reasons::kMoveModeKeptBinRefused, false);
        else kept(l, fmt::format(ledger::reasons::kMoveModeUnconfirmed, std::strerror(state)), false);
    }
}

}  // namespace

PlanCounters plan_counters(catalog::Connection& conn, int64_t plan_id) {
    PlanCounters c;
    auto st = conn.prepare(
        "SELECT companions_carried, companions_staged, companion_refusals, originals_moved, originals_kept FROM "
        "dup_plans WHERE id=?1");
    if (!st) return c;
    st->bind(1, plan_id);
    if (auto row = st->step(); row && *row) {
        c.carried = st->column_int(0);
        c.staged = st->column_int(1);
        c.refusals = st->column_int(2);
        c.originals_moved = st->column_int(3);
        c.originals_kept = st->column_int(4);
    }
    return c;
}

ImportGoExecutor::ImportGoExecutor(importer::GoRun& run, int64_t plan_id, fs::path source_root, uint64_t workers,
                                   StagedArchive staged, bool move_refused, PlanCounters at_start)
    : run_(run),
      plan_id_(plan_id),
      source_root_(std::move(source_root)),
      workers_(std::max<uint64_t>(workers, 1)),
      copies_(workers_),
      staged_(std::move(staged)),
      move_refused_(move_refused),
      at_start_(at_start) {
    // The entries are the run's from here on: a copy would hold every row twice.
    run_.staged_entries = std::move(staged_.entries);
    staged_.entries.clear();
    fullcopy::open_deferral_list();
}

ImportGoExecutor::~ImportGoExecutor() { fullcopy::close_deferral_list(); }

void ImportGoExecutor::run_deferred_full_copies(catalog::Connection& conn, bool finishing) {
    if (!fullcopy::deferral_list_open()) return;
    auto entries = fullcopy::take_deferred_copies();
    if (entries.empty()) return;
    const uint64_t total = entries.size();
    // Only the finish is work left over after the rows: a checkpoint's batch is part of them.
    const std::optional<jobs::GateFlags> record = finishing ? gate : std::nullopt;
    if (record) jobs::set_winding_down(*record, "Quick-View Copies", total);
    (void)fullcopy::run_full_copy_pool(conn, run_.library_root, run_.settings, std::move(entries), run_.stop, run_.pause,
                                       [&](uint64_t done, uint64_t, const fullcopy::FullCopyPoolReport&) {
                                           if (record) jobs::set_winding_down_done(*record, done);
                                       });
    if (record) {
        jobs::set_winding_down_done(*record, total);
        jobs::clear_winding_down(*record);
    }
}

std::optional<fs::path> ImportGoExecutor::locate(const planexec::PlanFileRow& row, const std::string& folder) {
    if (run_.archive_source) return std::nullopt;
    fs::path p = source_root_;
    if (!folder.empty()) p /= fs::path(folder);
    return p / fs::path(row.name);
}

planexec::RowOutcome ImportGoExecutor::act(catalog::Connection& conn, const planexec::PlanFileRow& row,
                                           const planexec::PlanWorkItem& item) {
    importer::GoPlanRow go{row.id, row.action, row.refusal, row.hash, row.steward_photo_id, item.meta_plan,
                           row.name, item.path, row.bytes};
    std::optional<importer::PrepareOutcome> prepared;
    if (auto it = ahead_rows_.find(row.id); it != ahead_rows_.end()) {
        // Waits only while a worker still has this very row in hand.
        prepared = ahead_->take(row.id);
        forget_ahead(it);
    }
    return engine_outcome(importer::go_row(run_, conn, go, std::move(prepared)));
}

void ImportGoExecutor::forget_ahead(std::map<int64_t, AheadFacts>::iterator it) {
    ahead_bytes_ -= it->second.bytes;
    if (!it->second.hash.empty())
        if (auto h = ahead_hashes_.find(it->second.hash); h != ahead_hashes_.end()) ahead_hashes_.erase(h);
    ahead_rows_.erase(it);
}

void ImportGoExecutor::discard_prepared(int64_t id, const importer::PrepareOutcome& outcome) {
    if (!outcome.file || outcome.file->at_source) return;
    const fs::path& copy = outcome.file->path;
    if (const auto it = run_.staged_entries.find(id);
        it != run_.staged_entries.end() && it->second.staged_path && *it->second.staged_path == copy)
        return;
    if (!run_.archive_source && copy == fs::path(outcome.file->source)) return;
    // Only while it holds the bytes prepared; anything else stays for the run's own clean-up.
    (void)file_acts::remove_holding(copy, outcome.file->hash);
}

uint64_t ImportGoExecutor::current_workers() {
    if (!regrant) return workers_;
    const auto now = std::chrono::steady_clock::now();
    if (!granted_at_ || now - *granted_at_ >= kRegrantEvery) {
        const GoWorkers grant = regrant();
        workers_ = std::max<uint64_t>(grant.workers, 1);
        copies_ = std::max<uint64_t>(grant.copies, 1);
        if (run_.copy_slots) run_.copy_slots->set_limit(static_cast<std::size_t>(grant.copies));
        granted_at_ = now;
    }
    return workers_;
}

void ImportGoExecutor::look_ahead(std::span<const planexec::PlanWorkItem> items) {
    if (items.empty() || cannot_go_on_ || importer::prepare_should_stop(run_)) return;
    // Rows the engine passed without acting on them (their file changed since the plan)
    // give their place back, and their copies go.
    while (!ahead_rows_.empty() && ahead_rows_.begin()->first < items.front().row_id) {
        const int64_t id = ahead_rows_.begin()->first;
        if (auto outcome = ahead_->take(id)) discard_prepared(id, *outcome);
        forget_ahead(ahead_rows_.begin());
    }
    const uint64_t workers = current_workers();
    if (workers < 2) return;

    // The rows handed over and not yet placed stay within 3 × workers rows and, but for the
    // one file that crosses it, within the byte limit: the next rows are prepared while the
    // ones before them are placed, and no more is held in the staging folder than that.
    const bool idle = ahead_rows_.empty();
    std::vector<AheadRow> selected;
    std::vector<int64_t> picked;
    int64_t bytes = ahead_bytes_;
    for (const auto& item : items) {
        if (item.row_id <= watermark_) continue;
        if (ahead_rows_.size() >= 3 * workers || bytes > kWindowBytes) break;
        watermark_ = item.row_id;
        if (item.action != "import_new" && item.action != "import_replace" && item.action != "hold_review") continue;
        if (!core::trim_white_space(item.fingerprint).empty() && item.path &&
            planexec::file_fingerprint(*item.path) != item.fingerprint)
            continue;
        const std::string hash = item.hash.value_or("");
        // Only the first of several rows of the same bytes is prepared ahead: the later
        // ones are decided against the photo the first one became.
        if (!hash.empty() && ahead_hashes_.contains(hash)) continue;
        auto where = importer::resolve_row_source(run_, item.row_id, item.name, item.path);
        if (!where) continue;  // the row is refused when it is acted on
        const int64_t row_bytes = std::max<int64_t>(item.bytes, 0);
        selected.push_back(AheadRow{item.row_id, item.hash, where->source, where->name, where->staged_path});
        picked.push_back(item.row_id);
        ahead_rows_.emplace(item.row_id, AheadFacts{row_bytes, hash});
        if (!hash.empty()) ahead_hashes_.insert(hash);
        ahead_bytes_ = core::saturating_add(ahead_bytes_, row_bytes);
        bytes = ahead_bytes_;
    }
    // A lone row with nothing else under way is prepared when it is acted on.
    if (idle && selected.size() < 2) {
        for (int64_t id : picked)
            if (auto it = ahead_rows_.find(id); it != ahead_rows_.end()) forget_ahead(it);
        return;
    }
    if (selected.empty()) return;
    if (!ahead_) ahead_ = std::make_unique<ReadAhead>(run_);
    if (auto ok = ahead_->hand_over(std::move(selected), workers, copies_); !ok)
        cannot_go_on_ = "could not start the copy workers: " + ok.error();
}

bool ImportGoExecutor::set_barrier(catalog::Connection& conn) {
    if (conn.in_transaction()) return false;
    int64_t previous = 1;
    if (auto level = conn.query_int("PRAGMA synchronous"); level && *level) previous = **level;
    if (!conn.exec("PRAGMA synchronous=FULL")) return false;
    std::string now;
    if (auto t = conn.query_text("SELECT strftime('%Y-%m-%d %H:%M:%f','now')"); t && *t) now = **t;
    bool written = false;
    if (auto st = conn.prepare("INSERT OR REPLACE INTO schema_meta(key, value) VALUES (?1, ?2)")) {
        st->bind(1, "last_barrier").bind(2, now);
        written = static_cast<bool>(st->run());
    }
    (void)conn.exec(fmt::format("PRAGMA synchronous={}", previous));
    return written;
}

bool ImportGoExecutor::library_still_there(catalog::Connection& conn) {
    if (!place_taken_) {
        place_ = catalog::catalog_place(conn);
        place_taken_ = true;
    }
    return place_ && !catalog::catalog_gone_sentence(*place_);
}

void ImportGoExecutor::checkpoint(catalog::Connection& conn) {
    // A library gone under the run: nothing more is written into it, and no source is sent
    // to the Trash on the strength of a copy in a library that is no longer there.
    if (!library_still_there(conn)) {
        originals_kept_ += static_cast<int64_t>(run_.moved_sources.size());
        run_.moved_sources.clear();
        run_.declined_sources.clear();
        return;
    }
    // Details merged from declined duplicates go out to the kept photos' files as they come.
    if (run_.details_merged_into_library) {
        auto written = origmeta::write_back_run(conn, run_.library_root, kWriteBackPhotos);
        // Undoing this import puts back what the run wrote into the photos already there.
        if (run_.batch_id) (void)origmeta::note_import_run(conn, *run_.batch_id, written.run_id);
        for (auto& note : written.notes)
            if (writeback_notes_.size() < origmeta::kMaxRunNotes) writeback_notes_.push_back(std::move(note));
    }
    if (set_barrier(conn)) {
        if (on_barrier) on_barrier();
        dispose_declined(conn);
        dispose_sources(conn);
    }
    release_settled_entries(conn);
    // Put-off full copies wait for a batch large enough to be worth starting threads for.
    if (fullcopy::deferred_count() > kDeferredBatch) run_deferred_full_copies(conn, false);
}

Result<fs::path> ImportGoExecutor::prove_copy(catalog::Connection& conn, std::optional<int64_t> photo_id,
                                              const fs::path& leaving) {
    if (!photo_id) return fail("the library holds no copy of it");
    if (!library_still_there(conn)) return fail("the library's folder could not be reached");
    // A file leaves the user's folder on the strength of this copy: it is the copy that stays,
    // proven by its content (the bytes it holds now, as the catalog records them) at its row's
    // place reached without links. A length alone proves nothing. Nor is the photo's own file
    // ever the copy that stays for itself.
    auto proven = kept_copy::prove_kept_copy_apart(conn, file_guard::Roots::of(run_.library_root, run_.settings),
                                                   kept_copy::KeptCopy::photo(*photo_id), leaving);
    if (!proven) return fail(proven.error().what);
    return proven->path();
}

void ImportGoExecutor::dispose_declined(catalog::Connection& conn) {
    if (run_.declined_sources.empty()) return;
    auto list = std::move(run_.declined_sources);
    run_.declined_sources.clear();
    // A declined file stays in place, its row 'left_in_place', unless this run moves files
    // (the Declined files screen can still offer it).
    if ((run_.stop && run_.stop->load()) || !run_.move) return;

    const auto managed = library::managed_folders(run_.library_root.string(), run_.settings);
    const std::vector<fs::path> library_folders(managed.begin(), managed.end());
    // Every folder the library files photos into, wherever it is set (a memes folder outside
    // the library): a file there is a library photo's own file, never a declined copy.
    const library::PlaceSet filing = library::filing_places(run_.settings);
    std::vector<const importer::DeclinedSource*> batch;
    recycle::ProvenBatch proven;
    for (const auto& d : list) {
        std::optional<recycle::SourceDisposal> kept;
        std::optional<std::string> own_words;
        if (!run_.verify_copies) kept = recycle::SourceDisposal{recycle::DisposalKind::VerifyCopiesOff, {}, {}};
        else if (d.source_path.find("::") != std::string::npos)
            kept = recycle::SourceDisposal{recycle::DisposalKind::InsideArchive, {}, {}};
        else if (library::is_under_any(managed, d.source_path) || filing.holds(d.source_path))
            kept = recycle::SourceDisposal{recycle::DisposalKind::InsideManagedFolder, {}, {}};
        else if (auto vault = recycle::other_vault_name(library_folders, d.source_path))
            kept = recycle::SourceDisposal{recycle::DisposalKind::OtherVaultOpen, *vault, {}};
        else if (auto refusal = library::refuse_inside_protected_copy(d.source_path))
            kept = recycle::SourceDisposal{recycle::DisposalKind::Refused, *refusal, {}};
        else if (auto proved = prove_copy(conn, d.kept_photo_id, d.source_path); !proved)
            kept = recycle::SourceDisposal{recycle::DisposalKind::CopyUnproven, proved.error(), {}};
        else if (const int state = source_state(d.source_path); state == ENOENT || state == kNotPlainFile)
            kept = recycle::SourceDisposal{recycle::DisposalKind::SourceGone, {}, {}};
        else if (state != 0)
            own_words = fmt::format("Orrerium could not read the file to check it ({}), so it was left where it is.",
                                    std::strerror(state));
        else if (d.hash.empty())
            own_words = importer::kDeclinedBytesUnrecorded;
        else if (auto file = importer::prove_source_file(d.source_path, d.bytes, d.hash, file_guard::Act::Recycle);
                 !file)
            own_words = fmt::format(importer::kDeclinedFileChanged, file.error().what);
        else
            proven.add(d.source_path, std::move(*file));
        if (kept) mark_declined(conn, d.declined_id, recycle::source_kept_reason(*kept));
        else if (own_words) mark_declined(conn, d.declined_id, *own_words);
        else batch.push_back(&d);
    }
    if (batch.empty()) return;

    const auto journals = recycle::library_journal_folder(run_.library_root);
    if (!journals) {
        for (const auto* d : batch)
            mark_declined(conn, d->declined_id, fmt::format(ledger::reasons::kMoveModeKeptWhy, journals.error()));
        return;
    }
    const int64_t batch_id = run_.batch_id.value_or(0);
    const std::string op = fmt::format("declined-{}", batch_id);
    std::vector<fs::path> paths;
    for (const auto* d : batch) paths.emplace_back(d->source_path);
    // Recorded before anything is sent: a kill after the Trash took the batch and before its
    // rows follow is settled at the next launch from the journal and the Trash, never left with
    // the files gone and their rows saying they are in place.
    move_intent::Intent record;
    record.kind = decline::kGoDeclinedSendKind;
    record.from_path = batch.front()->source_path;
    record.to_path = "the Trash";
    core::Json rows = core::Json::array();
    for (const auto* d : batch) rows.push_back(d->declined_id);
    record.payload = core::Json{{"run", batch_id}, {"rows", std::move(rows)}};
    if (auto begun = move_intent::begin(conn, record); !begun) {
        const std::string sentence = fmt::format(
            "Orrerium could not record the removal it was about to make ({}), so nothing was sent.", begun.error());
        for (const auto* d : batch) mark_declined(conn, d->declined_id, sentence);
        return;
    }
    auto sent = recycle::recycle_with_quota_guard(conn, op, *journals / (op + ".jsonl"), paths,
                                                  proven.sender());
    checkpoint_sent(CheckpointSend::Declined);
    // The rows and the end of the record land together: a kill before the commit leaves the
    // record for the launch.
    auto tx = catalog::Transaction::begin(conn);
    for (const auto* d : batch) {
        if (!sent) {
            mark_declined(conn, d->declined_id, sent.error());
            continue;
        }
        if (const std::string changed = proven.changed(d->source_path); !changed.empty()) {
            mark_declined(conn, d->declined_id, fmt::format(importer::kDeclinedFileChanged, changed));
            continue;
        }
        if (source_state(d->source_path) != ENOENT) {
            mark_declined(conn, d->declined_id, "The Trash did not take this file, so it is still exactly where it was.");
            continue;
        }
        if (auto st = conn.prepare("UPDATE import_declined SET disposition=?1 WHERE id=?2")) {
            st->bind(1, "recycled").bind(2, d->declined_id);
            (void)st->run();
        }
        record_event(conn, ledger::PhotoEventKind::Recycled, std::nullopt, run_.batch_id, d->source_path,
                     ledger::reasons::kMoveModeDeclinedRecycled);
    }
    if (move_intent::complete(conn, record.id) && tx) (void)tx->commit();
}

void ImportGoExecutor::dispose_sources(catalog::Connection& conn) {
    if (run_.moved_sources.empty()) return;
    auto list = std::move(run_.moved_sources);
    run_.moved_sources.clear();
    if (run_.stop && run_.stop->load()) return;

    const auto managed = library::managed_folders(run_.library_root.string(), run_.settings);
    const std::vector<fs::path> library_folders(managed.begin(), managed.end());
    const library::PlaceSet filing = library::filing_places(run_.settings);
    const auto roots = file_guard::Roots::of(run_.library_root, run_.settings);
    std::vector<Leaving> batch;
    std::vector<fs::path> paths;
    recycle::ProvenBatch proven;
    auto keep = [&](const Leaving& l, std::string why, bool on_row = false) {
        ++originals_kept_;
        // Its sentence, its event and its count land together.
        auto unit = catalog::Savepoint::begin(conn);
        if (on_row) append_row_sentence(conn, l.row_id, why);
        record_event(conn, ledger::PhotoEventKind::Imported, l.photo_id, run_.batch_id, l.source, std::move(why));
        source_decided(conn, l.row_id);
        count_originals(conn, plan_id_, 0, 1);
        if (unit) (void)unit->release();
    };
    for (const auto& m : list) {
        const int64_t photo_id = m.photo_id;
        const std::string& source = m.source;
        bool raw_linked = false;
        {
            auto st = conn.prepare("SELECT rel_path, raw_linked FROM photos WHERE id=?1");
            if (!st) continue;
            st->bind(1, photo_id);
            auto row = st->step();
            if (!row || !*row) continue;
            raw_linked = st->column_int(1) != 0;
        }
        if (!run_.move) continue;

        Leaving leaving{m.photo_id, m.row_id, m.source, m.bytes, m.hash, {}};
        std::optional<recycle::SourceDisposal> kept;
        if (!run_.verify_copies) kept = recycle::SourceDisposal{recycle::DisposalKind::VerifyCopiesOff, {}, {}};
        else if (raw_linked) kept = recycle::SourceDisposal{recycle::DisposalKind::RawCataloguedInPlace, {}, {}};
        else if (source.find("::") != std::string::npos)
            kept = recycle::SourceDisposal{recycle::DisposalKind::InsideArchive, {}, {}};
        else if (library::is_under_any(managed, source) || filing.holds(source))
            kept = recycle::SourceDisposal{recycle::DisposalKind::InsideManagedFolder, {}, {}};
        else if (auto vault = recycle::other_vault_name(library_folders, source))
            kept = recycle::SourceDisposal{recycle::DisposalKind::OtherVault, *vault, {}};
        else if (auto refusal = library::refuse_inside_protected_copy(source))
            kept = recycle::SourceDisposal{recycle::DisposalKind::Refused, *refusal, {}};
        else if (!library_still_there(conn))
            kept = recycle::SourceDisposal{recycle::DisposalKind::CopyUnproven, "the library's folder could not be reached", {}};
        if (kept) {
            keep(leaving, recycle::source_kept_reason(*kept), kept->kind == recycle::DisposalKind::CopyUnproven);
            continue;
        }
        if (auto staying = prove_leaving(conn, roots, leaving, proven, paths)) {
            keep(leaving, std::move(staying->why), staying->on_row);
            continue;
        }
        batch.push_back(std::move(leaving));
    }
    if (batch.empty()) return;

    // The last look before anything goes: the library still there, with its catalog.
    const auto journals = recycle::library_journal_folder(run_.library_root);
    if (!journals || !library_still_there(conn)) {
        for (const auto& l : batch)
            keep(l, journals ? std::string(kSourceKeptLibraryGone)
                             : fmt::format(ledger::reasons::kMoveModeKeptWhy, journals.error()));
        return;
    }
    const std::string op = fmt::format("moved-{}", run_.batch_id.value_or(0));
    // Recorded before anything is sent: a kill after the Trash took the sources and before
    // their events are written is settled at the next launch, which ends the send as this
    // checkpoint would have: each source the Trash proves it took gets its event (with the
    // sentences of its side files that stay), and each one still in its folder is proven
    // again and sent, or stays with the sentence why.
    move_intent::Intent record;
    record.kind = kSourcesSendKind;
    record.from_path = batch.front().source;
    record.to_path = "the Trash";
    core::Json sources = core::Json::array();
    for (const auto& l : batch)
        sources.push_back(core::Json{{"photo", l.photo_id},
                                     {"row", l.row_id},
                                     {"path", l.source},
                                     {"bytes", l.bytes},
                                     {"hash", l.hash},
                                     {"kept", l.kept_companions},
                                     {"proven_as", l.proven_as ? file_guard::identity_record(*l.proven_as) : std::string()}});
    record.payload = core::Json{{"batch", run_.batch_id.value_or(0)},
                                {"plan", plan_id_},
                                {"since", static_cast<int64_t>(std::time(nullptr))},
                                {"sources", std::move(sources)}};
    if (auto begun = move_intent::begin(conn, record); !begun) {
        for (const auto& l : batch)
            keep(l, fmt::format(ledger::reasons::kMoveModeKeptWhy,
                                fmt::format("Orrerium could not record the removal it was about to make ({}).",
                                            begun.error())));
        return;
    }
    const recycle::SendBatch send = proven.sender();
    auto sent = recycle::recycle_with_quota_guard(conn, op, *journals / (op + ".jsonl"), paths,
                                                  [&](const std::vector<fs::path>& files) {
                                                      auto took = send(files);
                                                      if (took) checkpoint_sent(CheckpointSend::SourcesTaken);
                                                      return took;
                                                  });
    checkpoint_sent(CheckpointSend::Sources);
    // The events and the end of the record land together: a kill before the commit leaves the
    // record for the launch.
    auto tx = catalog::Transaction::begin(conn);
    record_sources_after_send(
        sent, proven, batch,
        [&](const Leaving& l) {
            ++originals_moved_;
            record_source_sent(conn, run_.batch_id, l);
            source_decided(conn, l.row_id);
            count_originals(conn, plan_id_, 1, 0);
        },
        [&](const Leaving& l, std::string why, bool on_row) { keep(l, std::move(why), on_row); });
    if (move_intent::complete(conn, record.id) && tx) (void)tx->commit();
}

void ImportGoExecutor::release_settled_entries(catalog::Connection& conn) {
    auto rows = std::move(run_.handled_rows);
    run_.handled_rows.clear();
    for (int64_t id : rows) {
        auto n = query_i64(conn,
                           "SELECT COUNT(*) FROM dup_plan_files WHERE id=?1 AND state NOT IN ('planned','condemned','staged')",
                           id);
        if (!n || *n == 0) continue;
        const auto it = run_.staged_entries.find(id);
        if (it == run_.staged_entries.end()) continue;
        if (it->second.staged_path) (void)importplan::remove_staged_file(conn, *it->second.staged_path);
        run_.staged_entries.erase(it);
    }
}

void ImportGoExecutor::finish(catalog::Connection& conn) {
    checkpoint(conn);
    run_.declined_sources.clear();
    if (!library_still_there(conn)) {
        // The workers stop; what they copied into the staging folder goes with them.
        if (ahead_) {
            for (auto& [id, outcome] : ahead_->close()) discard_prepared(id, outcome);
            ahead_.reset();
        }
        for (auto& [id, outcome] : prepared_) discard_prepared(id, outcome);
        prepared_.clear();
        ahead_rows_.clear();
        ahead_hashes_.clear();
        ahead_bytes_ = 0;
        return;
    }
    if (!staged_.staging_folder.empty()) {
        auto live = query_i64(conn,
                              "SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND state IN "
                              "('planned','condemned','staged')",
                              plan_id_);
        if (live && *live == 0) {
            if (!staged_.source_prefix.empty()) {
                std::string pattern;
                for (char ch : staged_.source_prefix) {
                    if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
                    pattern += ch;
                }
                pattern += '%';
                if (auto st = conn.prepare(
                        "DELETE FROM photo_companions WHERE staged=1 AND source_key LIKE ?1 ESCAPE '\\'")) {
                    st->bind(1, pattern);
                    (void)st->run();
                }
            }
            // Only what staging recorded as its own goes, and the folder once it is empty.
            remove_staged_files(conn, plan_id_, staged_.staging_folder);
        }
    }
    // Copies prepared ahead for rows never acted on go; the user's own file (a RAW read where
    // it lies) and an archive entry's staged file stay.
    if (ahead_) {
        for (auto& [id, outcome] : ahead_->close()) prepared_.insert_or_assign(id, std::move(outcome));
        ahead_.reset();
    }
    ahead_rows_.clear();
    ahead_hashes_.clear();
    ahead_bytes_ = 0;
    for (auto& [id, outcome] : prepared_) discard_prepared(id, outcome);
    prepared_.clear();
    if (auto st = conn.prepare(
            "UPDATE dup_plans SET companions_carried = companions_carried + ?2, companions_staged = companions_staged + "
            "?3, companion_refusals = companion_refusals + ?4 WHERE id = ?1")) {
        st->bind(1, plan_id_)
            .bind(2, static_cast<int64_t>(run_.companions_carried.load()))
            .bind(3, staged_.companions_staged)
            .bind(4, static_cast<int64_t>(run_.companion_refusals.load()));
        (void)st->run();
    }
    // What this run added is in the plan now; the detail reads the plan's new totals.
    at_start_.carried += static_cast<int64_t>(run_.companions_carried.exchange(0));
    at_start_.refusals += static_cast<int64_t>(run_.companion_refusals.exchange(0));
    at_start_.staged += staged_.companions_staged;
    staged_.companions_staged = 0;
    run_deferred_full_copies(conn, true);
}

core::Json ImportGoExecutor::detail() {
    core::Json d = core::Json::object();
    d["companion_refusals"] = at_start_.refusals + static_cast<int64_t>(run_.companion_refusals.load());
    d["companions"] = at_start_.carried + static_cast<int64_t>(run_.companions_carried.load());
    d["companions_staged"] = at_start_.staged + staged_.companions_staged;
    d["declined"] = static_cast<int64_t>(run_.declined);
    d["harvest_refusals"] = static_cast<int64_t>(writeback_notes_.size());
    d["held"] = static_cast<int64_t>(run_.held);
    if (move_refused_) d["move_refused"] = kGoMoveRefused;
    d["originals_kept"] = at_start_.originals_kept + originals_kept_;
    d["originals_moved"] = at_start_.originals_moved + originals_moved_;
    d["placed"] = static_cast<int64_t>(run_.imported);
    d["promoted"] = static_cast<int64_t>(run_.replaced);
    d["staged_bytes"] = staged_.staged_bytes;
    d["staged_rows"] = staged_.staged_rows;
    d["substage"] = "placing";
    return d;
}

namespace {

// The import is in the library whatever became of its statistics row; the result says which
// figures leave it out, and why.
std::string stats_failure(const std::string& error) {
    std::fprintf(stderr, "stats: import run not recorded: %s\n", error.c_str());
    return fmt::format(
        "Orrerium could not add this import to its import statistics ({}). Every photo it brought in is in your "
        "library; only the import figures leave this run out.",
        error);
}

}  // namespace

std::optional<std::string> record_import_stats(catalog::Connection& conn, const ImportRunStats& run,
                                               const jobs::JobOutcome& outcome) {
    std::string word;
    switch (outcome.kind) {
        case jobs::JobOutcome::Kind::Done: word = "done"; break;
        case jobs::JobOutcome::Kind::Cancelled: word = "cancelled"; break;
        case jobs::JobOutcome::Kind::Paused: return std::nullopt;  // recorded when a later run of the same Go ends
        default: word = "failed"; break;
    }
    std::optional<int64_t> committed, bytes_done;
    if (outcome.kind != jobs::JobOutcome::Kind::Failed && outcome.progress.is_object()) {
        committed = jobs::param_int(outcome.progress, "rows_committed");
        bytes_done = jobs::param_int(outcome.progress, "bytes_done");
    }
    const int64_t files = std::max<int64_t>(committed.value_or(core::saturating_add(run.placed, run.promoted)), 0);
    // The plan's counts cover every run of the Go; the row adds up each run's own bytes.
    const int64_t bytes = bytes_done ? std::max<int64_t>(*bytes_done - std::max<int64_t>(run.bytes_before, 0), 0) : 0;

    std::optional<std::string> failure;
    std::optional<int64_t> row_id;
    if (run.batch_id > 0) {
        if (auto st = conn.prepare("SELECT id FROM stat_imports WHERE batch_id=?1 ORDER BY id LIMIT 1")) {
            st->bind(1, run.batch_id);
            if (auto row = st->step(); row && *row) row_id = st->column_int(0);
        }
    }
    if (row_id) {
        auto up = conn.prepare(
            "UPDATE stat_imports SET files=?2, bytes=bytes+?3, "
            "secs=CASE WHEN ?4 IS NULL THEN secs ELSE COALESCE(secs,0)+?4 END, outcome=?5, "
            "at=datetime('now','localtime') WHERE id=?1");
        Status ok = up ? Status{} : Status(fail(up.error()));
        if (up) {
            up->bind(1, *row_id).bind(2, files).bind(3, bytes).bind(4, run.seconds).bind(5, word);
            ok = up->run();
        }
        if (!ok) failure = stats_failure(ok.error());
    } else {
        auto ins = conn.prepare(
            "INSERT INTO stat_imports(batch_id, kind, source, files, bytes, secs, outcome) VALUES (?1,?2,?3,?4,?5,?6,?7)");
        Status ok = ins ? Status{} : Status(fail(ins.error()));
        if (ins) {
            ins->bind(1, run.batch_id).bind(2, run.archive ? "archive" : "folder").bind(3, run.source).bind(4, files);
            ins->bind(5, bytes).bind(6, run.seconds).bind(7, word);
            ok = ins->run();
        }
        if (!ok) failure = stats_failure(ok.error());
    }

    // A finished import of a folder or card that brought files in is offered for moving its
    // source files away; an offer the batch already has (a dismissed one too) stays as it is.
    if (outcome.kind == jobs::JobOutcome::Kind::Done && !run.archive && files > 0 && run.batch_id > 0)
        sourcemove::offer_after_import(conn, run.batch_id);

    // The usage count of the run, in the data home's outbox.
    const auto count = [](int64_t n) { return static_cast<uint64_t>(std::max<int64_t>(n, 0)); };
    const analytics::ImportCompleted event{count(core::saturating_add(run.placed, run.promoted)), 0, count(run.held),
                                           count(run.declined)};
    if (event.imported == 0 && event.unsure == 0 && event.duplicates_found == 0) return failure;
    // The data home is made when it is looked up: not while the switch is off.
    if (!settings::ANALYTICS_ACTIVE.load()) return failure;
    if (auto home = platform::data_home_dir()) analytics::record_event(*home, core::today_ymd(), event);
    return failure;
}

namespace {

// The number of a new import. A row the history lets the user remove (or an undone import's)
// leaves its number behind in the photos, events, declined files and statistics that name it;
// SQLite would hand the largest one out again, and the next import would then count an older
// import's photos and declined files as its own (its undo sending them to the Trash). So a
// number is never handed out twice: the highest given is kept, and a catalog that does not
// keep it yet starts above every number any table still names.
Result<int64_t> next_import_number(catalog::Connection& conn) {
    auto kept = conn.query_int(fmt::format("SELECT value FROM counters WHERE key='{}'", kImportNumbersKey));
    if (!kept) return fail(std::move(kept.error()));
    const std::string sql =
        *kept ? fmt::format("SELECT MAX({}, COALESCE((SELECT MAX(id) FROM batches), 0))", **kept)
              : std::string("SELECT MAX(COALESCE((SELECT MAX(id) FROM batches), 0), "
                            "COALESCE((SELECT MAX(batch_id) FROM photos), 0), "
                            "COALESCE((SELECT MAX(batch_id) FROM photo_events WHERE batch_id IS NOT NULL), 0), "
                            "COALESCE((SELECT MAX(run_id) FROM import_declined), 0), "
                            "COALESCE((SELECT MAX(batch_id) FROM stat_imports), 0), "
                            "COALESCE((SELECT MAX(batch_id) FROM duplicates), 0), "
                            "COALESCE((SELECT MAX(batch_id) FROM archive_queue), 0), "
                            "COALESCE((SELECT MAX(batch_id) FROM steward_outbox), 0), "
                            "COALESCE((SELECT MAX(batch_id) FROM batch_write_backs), 0))");
    auto highest = conn.query_int(sql);
    if (!highest) return fail(std::move(highest.error()));
    return core::saturating_add(highest->value_or(0), int64_t{1});
}

}  // namespace

jobs::JobOutcome run_import_go(GoInputs& in) {
    catalog::Connection& conn = in.conn;
    // 1. The plan.
    std::optional<int64_t> plan_id = jobs::param_int(in.params, "plan_id");
    if (!plan_id)
        if (auto job = jobs::param_int(in.params, "job_id")) plan_id = plan_for_job(conn, *job);
    if (!plan_id) return jobs::JobOutcome::failed(kGoWithoutPlan);

    // 2. The queue entry, for the Lightroom decision and the progress records.
    const std::optional<PlanEntry> entry = plan_sources(conn, *plan_id);

    // 3. The frozen mode.
    std::string frozen;
    {
        auto st = conn.prepare("SELECT transfer_mode FROM dup_plans WHERE id=?1 AND kind='import'");
        std::string error;
        if (!st) error = st.error();
        else {
            st->bind(1, *plan_id);
            auto row = st->step();
            if (!row) error = row.error();
            else if (!*row) error = "no such import plan";
            else if (auto v = st->column_opt_text(0)) frozen = *v;
        }
        if (!error.empty())
            return jobs::JobOutcome::failed(fmt::format(
                "Nothing was done: Orrerium could not read import plan {} from the catalog, so it could not tell "
                "whether this import was meant to copy or to move. Scan the folder again to plan it afresh. ({})",
                *plan_id, error));
    }
    if (core::trim_white_space(frozen).empty()) return jobs::JobOutcome::failed(kGoWithoutMode);

    // 4. The source.
    auto sources = scan_plan_sources(conn, in.settings, *plan_id);
    if (!sources) return jobs::JobOutcome::failed(sources.error());
    const bool archive = sources->entry_kind == "archive";

    // 5. An archive is never moved out of.
    bool move_refused = false;
    std::string mode = std::string(core::trim_white_space(frozen));
    if (archive && is_move_text(mode)) {
        if (auto st = conn.prepare("UPDATE dup_plans SET transfer_mode=?2 WHERE id=?1")) {
            st->bind(1, *plan_id).bind(2, "copy");
            (void)st->run();
        }
        move_refused = true;
        mode = "copy";
    }
    const bool move = is_move_text(mode);

    // 6, 7. The batch.
    const int64_t total = query_i64(conn,
                                    fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=?1 AND action IN ({})",
                                                copy_actions_sql()),
                                    *plan_id)
                              .value_or(0);
    std::optional<int64_t> batch_id;
    if (auto recorded = recorded_batch(conn, *plan_id)) {
        batch_id = recorded;
        if (query_i64(conn, "SELECT COUNT(*) FROM batches WHERE id=?1", *recorded).value_or(0) > 0) {
            // A resumed Go runs again: its history row stops saying paused until it ends.
            if (auto st = conn.prepare("UPDATE batches SET status='running', finished_at=NULL WHERE id=?1")) {
                st->bind(1, *batch_id);
                (void)st->run();
            }
        } else {
            // Its history row was removed while it was paused. It goes on under its own number,
            // which no other import is ever given: the photos it filed before name it, and a new
            // number would split the import in two, its undo taking back only one half. The row
            // comes back for it, as the import is still going on.
            auto st = conn.prepare(
                "INSERT INTO batches(id, sources, total, transfer_mode, status) VALUES (?4, ?1, ?2, ?3, 'running')");
            if (!st) return jobs::JobOutcome::failed(st.error());
            st->bind(1, core::Json::array({sources->source_path}).dump()).bind(2, total).bind(3, move ? "move" : "copy");
            st->bind(4, *batch_id);
            if (auto ok = st->run(); !ok) return jobs::JobOutcome::failed(ok.error());
        }
    }
    if (!batch_id) {
        auto number = next_import_number(conn);
        if (!number) return jobs::JobOutcome::failed(number.error());
        auto st = conn.prepare("INSERT INTO batches(id, sources, total, transfer_mode) VALUES (?4, ?1, ?2, ?3)");
        if (!st) return jobs::JobOutcome::failed(st.error());
        st->bind(1, core::Json::array({sources->source_path}).dump()).bind(2, total).bind(3, move ? "move" : "copy");
        st->bind(4, *number);
        if (auto ok = st->run(); !ok) return jobs::JobOutcome::failed(ok.error());
        batch_id = *number;
        // Kept after the row: a kill between the two leaves the row, whose number the next
        // import reads as the highest.
        if (auto kept = conn.prepare("INSERT INTO counters(key, value) VALUES (?1, ?2) "
                                     "ON CONFLICT(key) DO UPDATE SET value=MAX(value, excluded.value)")) {
            kept->bind(1, kImportNumbersKey).bind(2, *number);
            if (auto ok = kept->run(); !ok) return jobs::JobOutcome::failed(ok.error());
        }
        if (auto up = conn.prepare("UPDATE counters SET value = value + ?1 WHERE key = ?2")) {
            up->bind(1, int64_t{1}).bind(2, "imports_ever_run");
            (void)up->run();
        }
        (void)merge_preflight_section(conn, *plan_id, "import_go", core::Json{{"batch_id", *batch_id}});
    }

    // 8. The Lightroom decision, frozen by the first Go.
    if (entry)
        if (auto choice = lightroom::import_lrc_choice(conn, entry->kind, entry->id);
            choice && (choice->choice == "everything" || choice->choice == "photos_only")) {
            bool bring_all = false;
            if (lightroom::put_import_lrc(conn))
                if (auto st = conn.prepare("SELECT bring_all FROM import_lrc WHERE kind=?1 AND queue_id=?2")) {
                    st->bind(1, entry->kind).bind(2, entry->id);
                    if (auto row = st->step(); row && *row) bring_all = st->column_int(0) != 0;
                }
            const core::Json decision{{"bring_all", bring_all},
                                      {"image_files_rel", choice->image_files_rel},
                                      {"scope", choice->choice},
                                      {"sidecars", false}};
            if (auto st = conn.prepare("UPDATE batches SET lightroom_json=?2 WHERE id=?1 AND lightroom_json IS NULL")) {
                st->bind(1, *batch_id).bind(2, decision.dump());
                (void)st->run();
            }
            if (!apply_lightroom_decision_at_go(conn, *plan_id))
                (void)merge_preflight_section(conn, *plan_id, "lightroom_decision", decision);
        }

    // 9. The look-alike index.
    auto index = open_phash_index(conn);
    if (!index) return jobs::JobOutcome::failed(index.error());

    // 10. The working folders.
    if (settings::is_blank(in.settings.library_root)) return jobs::JobOutcome::failed("no library configured");
    const std::optional<fs::path> root = fs::path(*in.settings.library_root);
    const auto staging = settings::staging_folder(in.settings);
    if (!staging) return jobs::JobOutcome::failed("no staging");
    const auto thumbs = settings::thumbs_dir(in.settings);
    if (!thumbs) return jobs::JobOutcome::failed("no thumbs");
    const auto review = settings::review_dir(in.settings);
    if (!review) return jobs::JobOutcome::failed("no review area");
    // Made as the filing makes them: a staging folder set outside the library whose drive is
    // unplugged is said so, never made again on the system disk.
    for (const fs::path& p : {*staging, *thumbs, *review})
        if (auto made = library::make_filing_folder(*root, in.settings, p); !made)
            return jobs::JobOutcome::failed(made.error());

    // The run's staging copies are made in a folder of its own, recorded before it is made:
    // what a kill leaves there is known as this run's and removed, and nothing else ever is.
    // Its leftovers go when the run ends (the folder outlives the executor declared below).
    auto copies = staging_copies::RunFolder::open(conn, *staging);
    if (!copies) return jobs::JobOutcome::failed(copies.error());

    // 11. The source's catalog folder.
    auto folder_id = catalog::folder_id_for_path(conn, sources->source_path);
    if (!folder_id) return jobs::JobOutcome::failed(folder_id.error());

    // 12. Copy workers: as many as the governor grants processors, copying no more files at
    // once than it grants the drives.
    const GoWorkers grant = in.workers ? GoWorkers{*in.workers, *in.workers}
                                       : go_worker_counts(sources->walk_root, root->string(), in.settings.perf_mode);
    const uint64_t workers = std::max<uint64_t>(grant.workers, 1);
    const int64_t reserve = workers >= 2 ? core::kGiB : 0;

    auto sink_report = [&](uint64_t done, uint64_t total_rows, core::Json detail) {
        if (!in.progress) return;
        if (entry && detail.is_object()) {
            detail["entry_kind"] = entry->kind;
            detail["entry_id"] = entry->id;
        }
        in.progress->report(done, total_rows, std::move(detail));
    };
    planexec::ProgressSink sink{[&](const std::string& phase) {
                                    if (in.progress) in.progress->phase_started(phase);
                                },
                                sink_report};

    importer::GoRun run;
    run.library_root = *root;
    run.settings = in.settings;
    run.staging_folder = *staging;
    run.copies_folder = copies->path();
    run.thumbs_folder = *thumbs;
    run.verify_copies = in.settings.verify_copies;
    run.archive_source = archive;
    run.stop = in.stop;
    run.pause = in.pause;
    run.before_copy = in.before_copy;
    run.lookalikes = std::move(*index);
    run.min_likeness = settings::likeness_threshold_in_use(in.settings);
    run.folder_id = *folder_id;
    run.batch_id = batch_id;
    run.transfer_mode = mode;
    run.move = move;
    if (!in.workers) run.copy_slots = std::make_shared<importer::CopySlots>(grant.copies);

    StagedArchive staged;
    if (archive) {
        // 13. Archive entries come out into the plan's staging folder first.
        auto outcome = stage_archive_for_go(conn, *plan_id, fs::path(sources->source_path), *root,
                                            staging_folder_for_plan(*staging, *plan_id), reserve, in.stop, in.pause,
                                            sink_report);
        if (!outcome.staged) {
            if (outcome.stop.kind == jobs::JobOutcome::Kind::Failed ||
                outcome.stop.kind == jobs::JobOutcome::Kind::FailedWithProgress)
                begin_go(conn, *plan_id);
            record_batch_end(conn, *batch_id, *plan_id, outcome.stop);
            return std::move(outcome.stop);
        }
        staged = std::move(*outcome.staged);
    } else {
        // 14. Room on the library's drive.
        const int64_t to_copy = query_i64(conn,
                                          fmt::format("SELECT COALESCE(SUM(bytes),0) FROM dup_plan_files WHERE plan_id=?1 "
                                                      "AND action IN ({}) AND state IN ('planned','condemned','staged')",
                                                      copy_actions_sql()),
                                          *plan_id)
                                    .value_or(0);
        const int64_t needed = core::saturating_add(reserve, to_copy);
        if (const auto free = free_space(*root)) {
            const auto want = static_cast<uint64_t>(std::max<int64_t>(needed, 0)) + static_cast<uint64_t>(kImportMargin);
            if (*free < want) {
                begin_go(conn, *plan_id);
                auto refused = jobs::JobOutcome::failed(fmt::format(
                    "Nothing was done: this import needs {} on the library's drive, and it has only {} free (Orrerium "
                    "also leaves {:.1f} GB unspent so the machine does not run to a standstill). Free some space and "
                    "press Go again \u2014 the plan is exactly as it was.",
                    human_bytes(std::max<int64_t>(needed, 0)),
                    human_bytes(static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX))), 1.0));
                record_batch_end(conn, *batch_id, *plan_id, refused);
                return refused;
            }
        }
    }

    // 15, 16. The executor and the engine. Sources an earlier run of this plan placed but never
    // sent count as kept before this run's figures start from the plan's.
    for (const auto& line : settle_waiting_sources(conn, *plan_id)) std::fprintf(stderr, "%s\n", line.c_str());
    ImportGoExecutor executor(run, *plan_id, fs::path(sources->walk_root), workers, std::move(staged), move_refused,
                              plan_counters(conn, *plan_id));
    executor.on_barrier = in.on_barrier;
    // The grant is asked again as the run goes on: a Full power pin, or the user walking
    // away, reaches a Go already running instead of waiting for the next one. An archive
    // staged without the read-ahead's room reserved keeps the one worker it started with.
    if (!in.workers && (!archive || reserve > 0))
        executor.regrant = [walk_root = sources->walk_root, library = root->string(), mode = in.settings.perf_mode] {
            return go_worker_counts(walk_root, library, mode);
        };
    executor.gate = in.gate;
    const int64_t bytes_before =
        query_i64(conn, "SELECT COALESCE(SUM(bytes),0) FROM dup_plan_files WHERE plan_id=?1 AND state='kept'", *plan_id)
            .value_or(0);
    const auto started = std::chrono::steady_clock::now();
    jobs::JobOutcome outcome;
    {
        // This thread decodes every picture itself when the grant is one worker, and a row
        // now and then otherwise: each fills the memory of the one before instead of fresh
        // pages, as the read-ahead's workers do.
        const imaging::WholePictureSpare spare(imaging::kWholePictureSpareBytes);
        outcome = planexec::run_plan(conn, *plan_id, executor, in.stop, in.pause, sink, in.observe);
    }
    // Copies an earlier run cut short by a kill left in its own folder.
    (void)staging_copies::remove_left(conn);

    // 17. The statistics of the batch.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto stats_failed = record_import_stats(conn,
                        ImportRunStats{*batch_id, archive, sources->source_path, seconds,
                                       static_cast<int64_t>(std::min<uint64_t>(run.imported, INT64_MAX)),
                                       static_cast<int64_t>(std::min<uint64_t>(run.replaced, INT64_MAX)), bytes_before,
                                       static_cast<int64_t>(std::min<uint64_t>(run.held, INT64_MAX)),
                                       static_cast<int64_t>(std::min<uint64_t>(run.declined, INT64_MAX))},
                        outcome);
    if (stats_failed && outcome.progress.is_object()) outcome.progress["stats_failed"] = *stats_failed;
    record_batch_end(conn, *batch_id, *plan_id, outcome);

    // 18. A run that reached the end without a failed row finishes the plan.
    if (outcome.kind == jobs::JobOutcome::Kind::Done) {
        const int64_t failed = jobs::param_int(outcome.progress, "failed").value_or(0);
        if (failed <= 0)
            if (auto ok = jobs::set_plan_phase(conn, *plan_id, "done"); !ok)
                return jobs::JobOutcome::failed_with_progress(ok.error(), std::move(outcome.progress));
    }
    return outcome;
}

void observe_checkpoint_sends(std::function<void(CheckpointSend)> observer) {
    checkpoint_send_observer() = std::move(observer);
}

namespace {

// The plan whose Go made the send: its record names it; one an older version made names only its
// import, whose plan recorded that import's number when its Go began.
int64_t send_plan(catalog::Connection& conn, const core::Json& payload, int64_t batch) {
    if (payload.contains("plan") && payload["plan"].is_number_integer()) return payload["plan"].get<int64_t>();
    auto st = conn.prepare(
        "SELECT id FROM dup_plans WHERE kind='import' AND json_valid(preflight_json) AND "
        "json_extract(preflight_json, '$.import_go.batch_id')=?1 ORDER BY id DESC LIMIT 1");
    if (!st) return 0;
    st->bind(1, batch);
    auto row = st->step();
    return row && *row ? st->column_int(0) : 0;
}

// At launch, a checkpoint's send of Move mode's sources that a kill cut short (before, during or
// after the Trash call, before the events): ended as the checkpoint would have ended it. Each
// source gone from its place that the Trash holds, sent from there by this send (its journal
// names it) since the record was made and holding the bytes its copy was made from, gets the
// event the checkpoint would have written, with the sentences of its side files that stayed.
// One gone that the Trash does not prove is not called recycled: it is said to be kept, since
// nothing shows where it went. One still at its place is proven again as the checkpoint proves
// it (its copy, its bytes, its side files) and sent, or stays with the sentence why; the send's
// journal keeps a file it already took from being sent again.
Result<std::string> settle_sources_send(catalog::Connection& conn, const file_guard::Roots& roots,
                                        const move_intent::Intent& i) {
    const auto& p = i.payload;
    if (!p.contains("batch") || !p["batch"].is_number_integer() || !p.contains("sources") || !p["sources"].is_array())
        return fail(std::string("its record does not name the import and its sources"));
    const int64_t batch = p["batch"].get<int64_t>();
    const std::optional<int64_t> since =
        p.contains("since") && p["since"].is_number_integer() ? std::optional(p["since"].get<int64_t>()) : std::nullopt;
    const std::string op = fmt::format("moved-{}", batch);
    const auto journal = roots.library / ".orrerium" / recycle::kJournalFolder / (op + ".jsonl");
    recycle::JournalledSends earlier({journal});
    int64_t moved = 0, kept = 0, named = 0;
    // What is said of each source is written in one step at the end, after the Trash call.
    std::vector<std::function<void()>> writes;
    const auto keep = [&](const Leaving& l, std::string why, bool on_row) {
        ++kept;
        writes.push_back([&conn, batch, l, why = std::move(why), on_row] {
            if (on_row) append_row_sentence(conn, l.row_id, why);
            record_event(conn, ledger::PhotoEventKind::Imported, l.photo_id, batch, l.source, why);
            source_decided(conn, l.row_id);
        });
    };
    const auto went = [&](const Leaving& l) {
        ++moved;
        writes.push_back([&conn, batch, l] {
            record_source_sent(conn, batch, l);
            source_decided(conn, l.row_id);
        });
    };
    std::vector<Leaving> in_place;
    for (const auto& s : p["sources"]) {
        if (!s.is_object() || !s.contains("photo") || !s["photo"].is_number_integer() || !s.contains("path") ||
            !s["path"].is_string() || !s.contains("bytes") || !s["bytes"].is_number_unsigned() || !s.contains("hash") ||
            !s["hash"].is_string())
            continue;
        ++named;
        Leaving l{s["photo"].get<int64_t>(), 0, s["path"].get<std::string>(), s["bytes"].get<uint64_t>(),
                  s["hash"].get<std::string>(), {}};
        if (s.contains("row") && s["row"].is_number_integer()) l.row_id = s["row"].get<int64_t>();
        if (s.contains("kept") && s["kept"].is_array())
            for (const auto& k : s["kept"])
                if (k.is_string()) l.kept_companions.push_back(k.get<std::string>());
        const int state = source_state(l.source);
        // A source standing in its folder again that the send's journal says the Trash took was
        // taken back out of it by the user: it stays. So does one whose Trash call a kill cut
        // short, unless it is still the very file proven before the send, never moved since
        // (`prove_leaving` compares): the Trash may have taken it and the user taken it back. A
        // source whose call returned without sending it (the Trash refused it) is proven again.
        if (state == 0 && earlier.recorded_sent(l.source)) {
            keep(l, ledger::reasons::kMoveModeSourcePutBack, false);
            continue;
        }
        if (state == 0 && earlier.in_unreturned_call(l.source))
            l.proven_as = s.contains("proven_as") && s["proven_as"].is_string()
                              ? file_guard::parse_identity_record(s["proven_as"].get<std::string>())
                              : std::nullopt;
        if (state == 0 && earlier.in_unreturned_call(l.source) && !l.proven_as)
            keep(l, ledger::reasons::kMoveModeSourcePutBack, false);
        else if (state == 0) in_place.push_back(std::move(l));
        else if (state == ENOENT && earlier.sent(l.source, l.bytes, l.hash, since)) went(l);
        else if (state == ENOENT || state == kNotPlainFile) keep(l, ledger::reasons::kMoveModeSourceUnaccounted, false);
        else keep(l, fmt::format(ledger::reasons::kMoveModeUnconfirmed, std::strerror(state)), false);
    }
    std::vector<Leaving> leaving;
    std::vector<fs::path> paths;
    recycle::ProvenBatch proven;
    for (auto& l : in_place) {
        if (auto staying = prove_leaving(conn, roots, l, proven, paths)) keep(l, std::move(staying->why), staying->on_row);
        else leaving.push_back(std::move(l));
    }
    if (!leaving.empty()) {
        auto sent = recycle::recycle_with_quota_guard(conn, op, journal, paths, proven.sender());
        record_sources_after_send(sent, proven, leaving, went, keep);
    }
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    for (const auto& write : writes) write();
    // The launch's decisions count in the plan's figures, and the paused Go's own record (what the
    // page shows of it until it runs again) reads them, in the step that writes their events.
    if (const int64_t plan = send_plan(conn, p, batch); plan > 0) {
        count_originals(conn, plan, moved, kept);
        if (auto st = conn.prepare(
                "UPDATE jobs SET progress_json = json_set(progress_json, '$.originals_moved', d.originals_moved, "
                "'$.originals_kept', d.originals_kept) FROM (SELECT job_id, originals_moved, originals_kept FROM "
                "dup_plans WHERE id=?1) AS d WHERE jobs.id = d.job_id AND json_valid(jobs.progress_json) AND "
                "json_type(jobs.progress_json) = 'object'")) {
            st->bind(1, plan);
            (void)st->run();
        }
    }
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return fmt::format("a Move import's send of its source files (import {}) cut short: {} of its {} file(s) recorded "
                       "as in the Trash, {} kept where they are",
                       batch, moved, named, kept);
}

}  // namespace

std::vector<std::string> settle_waiting_sources(catalog::Connection& conn, std::optional<int64_t> plan_id) {
    std::vector<std::string> notes;
    // A send recorded but not yet ended is its settler's to end; its plan waits for that.
    std::set<int64_t> sending;
    if (auto intents = move_intent::pending_of(conn, {kSourcesSendKind}))
        for (const auto& i : *intents) {
            const int64_t batch = i.payload.contains("batch") && i.payload["batch"].is_number_integer()
                                      ? i.payload["batch"].get<int64_t>()
                                      : 0;
            sending.insert(send_plan(conn, i.payload, batch));
        }
    std::vector<int64_t> plans;
    {
        auto st = conn.prepare(plan_id ? "SELECT DISTINCT plan_id FROM dup_plan_files WHERE source_waiting=1 AND plan_id=?1"
                                       : "SELECT DISTINCT plan_id FROM dup_plan_files WHERE source_waiting=1");
        if (!st) return notes;
        if (plan_id) st->bind(1, *plan_id);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            if (!sending.contains(st->column_int(0))) plans.push_back(st->column_int(0));
        }
    }
    for (const int64_t plan : plans) {
        struct Waiting {
            int64_t row_id = 0;
            std::optional<int64_t> photo_id, batch;
            std::string source;
        };
        std::vector<Waiting> waiting;
        {
            auto st = conn.prepare(
                "SELECT f.id, f.photo_id, p.batch_id, COALESCE(p.source_path, '') FROM dup_plan_files f LEFT JOIN photos p "
                "ON p.id = f.photo_id WHERE f.plan_id=?1 AND f.source_waiting=1 ORDER BY f.id");
            if (!st) continue;
            st->bind(1, plan);
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                waiting.push_back({st->column_int(0), st->column_opt_int(1), st->column_opt_int(2), st->column_text(3)});
            }
        }
        if (waiting.empty()) continue;
        // Each source's sentence, its event and its count land together, with the paused Go's own
        // record (what the page shows of it until it runs again).
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) {
            notes.push_back(fmt::format("import plan {}: {}", plan, tx.error()));
            continue;
        }
        for (const auto& w : waiting) {
            append_row_sentence(conn, w.row_id, kSourceKeptRunEnded);
            record_event(conn, ledger::PhotoEventKind::Imported, w.photo_id, w.batch, w.source, kSourceKeptRunEnded);
            source_decided(conn, w.row_id);
        }
        count_originals(conn, plan, 0, static_cast<int64_t>(waiting.size()));
        if (auto st = conn.prepare(
                "UPDATE jobs SET progress_json = json_set(progress_json, '$.originals_moved', d.originals_moved, "
                "'$.originals_kept', d.originals_kept) FROM (SELECT job_id, originals_moved, originals_kept FROM "
                "dup_plans WHERE id=?1) AS d WHERE jobs.id = d.job_id AND jobs.state <> 'running' AND "
                "json_valid(jobs.progress_json) AND json_type(jobs.progress_json) = 'object'")) {
            st->bind(1, plan);
            (void)st->run();
        }
        if (auto done = tx->commit(); !done) {
            notes.push_back(fmt::format("import plan {}: {}", plan, done.error()));
            continue;
        }
        notes.push_back(fmt::format("import plan {}: {} source file(s) its Move import never sent to the Trash are "
                                    "counted as kept where they are",
                                    plan, waiting.size()));
    }
    return notes;
}

void register_launch_settlers() {
    move_intent::register_launch_settler_saying(kSourcesSendKind, &settle_sources_send);
    staging_copies::register_launch_settler();
    register_archive_entry_settler();
}

void install_go_body() {
    register_launch_settlers();
    jobs::install_program_body("import_plan:go", [](jobs::JobInputs& in) -> jobs::JobOutcome {
        GoInputs inputs{in.conn, in.root, in.settings, in.params, in.stop, in.pause, &in.progress, std::nullopt, {}, {},
                        std::nullopt};
        if (in.work_gate) inputs.gate = jobs::GateFlags{in.work_gate, in.stop, in.pause};
        return run_import_go(inputs);
    });
}

}  // namespace importplan
