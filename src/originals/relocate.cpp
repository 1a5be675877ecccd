#include "originals/relocate.h"

#include "core/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "catalog/catalog.h"
#include "library/protected_copy_rows.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "jobs/executor.h"
#include "jobs/params.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "platform/durable.h"
#include "platform/place.h"
#include "platform/sysinfo.h"
#include "jobs/preparing.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace originals {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The root is still the folder the run began with, that very folder: a drive that went away
// leaves nothing there, and a link or another folder put at its path since is not the folder
// that was judged outside the library.
bool root_present(const fs::path& root, const platform::FolderId& judged) {
    struct stat st {};
    return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           platform::FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == judged;
}

// Sleeps up to `total` in short steps; false when the stop or pause flag was raised meanwhile.
bool wait_unless_asked(Clock::duration total, const std::atomic<bool>& stop, const std::atomic<bool>& pause) {
    const auto until = Clock::now() + total;
    while (Clock::now() < until) {
        if (stop.load() || pause.load()) return false;
        const auto left = until - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return !(stop.load() || pause.load());
}

jobs::JobOutcome stopped_outcome(ProtectedCopyProgress& p, bool cancelled) {
    p.phase = cancelled ? "cancelled" : "paused";
    p.current.clear();
    p.stopped_early = true;
    return cancelled ? jobs::JobOutcome::cancelled(p.to_json()) : jobs::JobOutcome::paused(p.to_json());
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t saturating(double value) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<uint64_t>(value);
}

}  // namespace

// ---- the folder that holds the copy

std::optional<fs::path> protected_copy_root(const settings::Settings& s) {
    if (settings::is_blank(s.originals_vault_dir)) return std::nullopt;
    return settings::default_originals_dir(*s.originals_vault_dir);
}

bool root_reachable(const fs::path& root) {
    struct stat st {};
    return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string size_text(uint64_t bytes) { return core::size_text(bytes); }

// ---- the photos as the run reads them

Result<std::vector<OriginalRow>> photo_page(catalog::Connection& conn, int64_t after_id) {
    auto st = conn.prepare(
        "SELECT id, hash, original_name, COALESCE(rel_path,''), COALESCE(original_abs_path,''), "
        "COALESCE(raw_linked,0), size, COALESCE(taken_at,''), year, month FROM photos WHERE id > ?1 ORDER BY id "
        "LIMIT ?2");
    if (!st) return fail(st.error());
    st->bind(1, after_id).bind(2, kPageSize);
    std::vector<OriginalRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        OriginalRow r;
        r.id = st->column_int(0);
        r.hash = st->column_text(1);
        r.original_name = st->column_text(2);
        r.rel_path = st->column_text(3);
        r.original_abs_path = st->column_text(4);
        r.raw_linked = st->column_int(5) != 0;
        r.size = st->column_int(6);
        r.taken_at = st->column_text(7);
        r.year = static_cast<int32_t>(st->column_int(8));
        r.month = static_cast<int32_t>(st->column_int(9));
        out.push_back(std::move(r));
    }
    return out;
}

fs::path source_of(const OriginalRow& photo, const fs::path& library_root) {
    if (photo.raw_linked) return fs::path(photo.original_abs_path);
    return library_root / photo.rel_path;
}

std::optional<std::string> verified_copy_of(catalog::Connection& conn, const OriginalRow& photo) {
    auto st = conn.prepare("SELECT vault_path, bytes, hash, content_hash FROM originals_files WHERE photo_id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo.id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    std::string path = st->column_text(0);
    const int64_t bytes = st->column_int(1);
    // The row keeps the photo's identity, so a photo whose identity changed (a better copy
    // took its place) is copied again.
    if (st->column_text(2) != photo.hash || path.empty() || bytes < 0) return std::nullopt;
    // Which bytes the copy must hold: those a later write into it recorded (a write-back of
    // details, or the photo's file as the copy run found it rewritten), or else the photo's
    // imported bytes at the photo's length. A copy of the file as it was before the program
    // rewrote it in place at another length (a turn, an embedded date) is no copy of the photo
    // as the catalog holds it now, whatever length the library file shows.
    const bool written_into = !st->is_null(3);
    const std::string held_hash = written_into ? st->column_text(3) : photo.hash;
    if (!written_into && bytes != photo.size) return std::nullopt;
    // Whether the file there holds them is the library's to prove, never a look at its kind
    // or its length.
    auto holds = library::protected_copy_holds(conn, photo.id, path, static_cast<uint64_t>(bytes), held_hash);
    if (!holds || !*holds) return std::nullopt;
    return path;
}

fs::path copy_folder_for(const fs::path& root, const OriginalRow& photo) {
    const int32_t month = std::clamp(photo.month, 1, 12);
    return root / organize::dated_folder(organize::LibraryLayout{organize::LibraryLayout::Form::YyyyMmm}, photo.year,
                                         month, 1);
}

// ---- the analysis

void to_json(core::Json& j, const CannotRow& row) {
    j = core::Json::object();
    j["reason"] = row.reason;
    j["count"] = row.count;
    j["samples"] = row.samples;
}

void to_json(core::Json& j, const OriginalsAnalysis& a) {
    j = core::Json::object();
    j["configured"] = a.configured;
    j["vault_path"] = a.vault_path;
    j["vault_reachable"] = a.vault_reachable;
    j["library_path"] = a.library_path;
    j["photos_scanned"] = a.photos_scanned;
    j["already_held"] = a.already_held;
    j["already_held_bytes"] = a.already_held_bytes;
    j["to_copy"] = a.to_copy;
    j["to_copy_bytes"] = a.to_copy_bytes;
    j["cannot_copy"] = a.cannot_copy;
    j["cannot"] = a.cannot;
    j["bytes_required"] = a.bytes_required;
    j["destination_free_bytes"] = a.destination_free_bytes;
    j["fits"] = a.fits;
}

Result<OriginalsAnalysis> analyze_protected_copy(catalog::Connection& conn, const fs::path& library_root,
                                                 const settings::Settings& s, const std::optional<PrepareFlags>& flags) {
    OriginalsAnalysis a;
    const auto root = protected_copy_root(s);
    if (!root) return a;
    a.configured = true;
    a.vault_path = root->string();
    a.vault_reachable = root_reachable(*root);
    a.library_path = library_root.string();

    const uint64_t count = [&]() -> uint64_t {
        auto n = conn.query_int("SELECT COUNT(*) FROM photos");
        return n && *n && **n > 0 ? static_cast<uint64_t>(**n) : 0;
    }();

    CannotRow cannot{kCannotReason, 0, {}};
    int64_t last = 0;
    for (;;) {
        auto page = photo_page(conn, last);
        if (!page) return fail(page.error());
        if (page->empty()) break;
        for (const auto& photo : *page) {
            last = photo.id;
            if (flags) {
                const jobs::PrepareContext context{flags->stop, flags->pause, flags->progress};
                if (auto marker = jobs::materialize_progress(context, "preflight", a.photos_scanned, count))
                    return fail(std::move(*marker));
            }
            ++a.photos_scanned;
            const uint64_t size = photo.size > 0 ? static_cast<uint64_t>(photo.size) : 0;
            const fs::path source = source_of(photo, library_root);
            if (verified_copy_of(conn, photo)) {
                ++a.already_held;
                a.already_held_bytes += size;
            } else if (core::is_plain_file(source)) {
                ++a.to_copy;
                a.to_copy_bytes += size;
            } else {
                ++cannot.count;
                if (cannot.samples.size() < 8) cannot.samples.push_back(source.string());
            }
        }
    }
    a.cannot_copy = cannot.count;
    if (cannot.count > 0) a.cannot.push_back(std::move(cannot));
    a.bytes_required = saturating(static_cast<double>(a.to_copy_bytes) * 1.02);
    a.destination_free_bytes = a.vault_reachable ? library::free_space_at(*root).value_or(0) : 0;
    a.fits = a.destination_free_bytes >= a.bytes_required;
    return a;
}

// ---- the run

core::Json ProtectedCopyProgress::to_json() const {
    core::Json j = core::Json::object();
    j["phase"] = phase;
    j["vault_path"] = vault_path;
    j["current"] = current;
    j["photos_total"] = photos_total;
    j["photos_done"] = photos_done;
    j["copied"] = copied;
    j["already_held"] = already_held;
    j["skipped"] = skipped;
    j["bytes_copied"] = bytes_copied;
    j["mb_per_sec"] = std::isfinite(mb_per_sec) ? mb_per_sec : 0.0;
    j["eta_secs"] = core::or_null(eta_secs);
    j["error_count"] = error_count;
    j["errors"] = errors;
    j["stopped_early"] = stopped_early;
    j["manifest_path"] = manifest_path;
    j["destination_lost"] = destination_lost;
    return j;
}

void ProtectedCopyProgress::add_error(std::string line) {
    ++error_count;
    if (errors.size() < kErrorsKept) errors.push_back(std::move(line));
}

void ProtectedCopyProgress::finish_rate(double seconds) {
    if (seconds > 0 && bytes_copied > 0) {
        const double rate = static_cast<double>(bytes_copied) / seconds;
        mb_per_sec = rate / kMiB;
        eta_secs = rate > 0 && copied > 9 ? std::optional<uint64_t>(0) : std::nullopt;
    } else {
        eta_secs = std::nullopt;
    }
}

double speed_limit_of(const core::Json& params) {
    if (!params.is_object()) return 0;
    auto it = params.find("speed_limit_mbps");
    if (it == params.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return std::isfinite(v) && v > 0 ? v : 0;
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void write_manifest(const fs::path& root, const std::vector<std::string>& lines, ProtectedCopyProgress& progress) {
    const fs::path pictures = root.parent_path();
    if (pictures.empty() || pictures == root || !pictures.has_parent_path() || pictures.parent_path() == pictures)
        return;
    const fs::path folder = pictures.parent_path() / "manifests";
    // Only beside a copy that is there: on the empty mount point of a drive that went away,
    // nothing is made.
    std::error_code ec;
    if (!fs::is_directory(pictures.parent_path(), ec)) return;
    // Made and held open: the manifest is written into the folder this walk checked, never
    // through a link put at its path meanwhile.
    auto held = library::hold_folder_in_library(pictures.parent_path(), folder, /*make=*/true,
                                                library::Mounts::AnchorsOwn);
    if (!held) return;
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += lines[i];
    }
    const auto unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The manifest's bytes go to a file created new under a name nobody can know in advance,
    // proven and only then given a free name: a file or link planted beside the manifests is
    // never opened, truncated or renamed into one. Two runs in one second must not replace
    // each other's manifest.
    for (int n = 0; n < 1000; ++n) {
        const fs::path target = folder / (n == 0 ? fmt::format("originals-{}.csv", unix_seconds)
                                                 : fmt::format("originals-{}-{}.csv", unix_seconds, n));
        const auto token = own_file::new_token();
        if (!token) return;
        const auto placed = own_file::write_owned(*held, target.filename().string(), *token, text, {});
        if (placed) {
            progress.manifest_path = target.string();
            return;
        }
        if (placed.error().kind != own_file::PlaceFailure::Taken) return;
    }
}

void throttle_to_speed_limit(double limit_mbps, Clock::time_point start, uint64_t bytes_copied,
                             const std::atomic<bool>& stop, const std::atomic<bool>& pause) {
    if (!(limit_mbps > 0)) return;
    const double target = static_cast<double>(bytes_copied) / (limit_mbps * kMiB);
    const double owed = target - seconds_since(start);
    if (!(owed > 0)) return;
    const double wait = std::min(owed, 2.0);
    (void)wait_unless_asked(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)), stop,
                            pause);
}

namespace {

// A copy the run was making, recorded before it was created: its place, the token of its
// staging name, the identity of the file about to take the place and the hash it must hold.
// A row still here at the start of a run belongs to a copy a kill cut short.
constexpr const char* kPendingTable =
    "CREATE TABLE IF NOT EXISTS protected_copy_pending(photo_id INTEGER PRIMARY KEY, destination TEXT NOT NULL, "
    "token TEXT NOT NULL, identity TEXT, content_hash TEXT NOT NULL)";

Status note_pending(catalog::Connection& conn, int64_t photo_id, const fs::path& destination, std::string_view token,
                    std::string_view hash) {
    if (auto made = conn.exec(kPendingTable); !made) return made;
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO protected_copy_pending(photo_id, destination, token, identity, content_hash) "
        "VALUES (?1, ?2, ?3, NULL, ?4)");
    if (!st) return fail(std::move(st.error()));
    return st->bind(1, photo_id).bind(2, destination.string()).bind(3, token).bind(4, hash).run();
}

Status note_pending_identity(catalog::Connection& conn, int64_t photo_id, const own_file::Identity& identity) {
    auto st = conn.prepare("UPDATE protected_copy_pending SET identity=?2 WHERE photo_id=?1");
    if (!st) return fail(std::move(st.error()));
    return st->bind(1, photo_id).bind(2, identity.text()).run();
}

Status drop_pending(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("DELETE FROM protected_copy_pending WHERE photo_id=?1");
    if (!st) return fail(std::move(st.error()));
    return st->bind(1, photo_id).run();
}

// The hash of the bytes the catalog records for the photo's file now. A photo an older version
// may have rewritten without recording it is settled by the guard first (the program's own
// records prove what it holds), or refused.
Result<std::string> recorded_source_hash(const RelocateInputs& in, const OriginalRow& photo) {
    auto row = file_guard::read_photo(in.conn, photo.id);
    if (!row) return fail(row.error());
    if (!row->unproven) return row->current_hash();
    auto proven = file_guard::prove_photo(in.conn, file_guard::Roots::of(in.library_root, in.settings), *row,
                                          file_guard::Act::Move);
    if (!proven) return fail(proven.error().what);
    return proven->hash();
}

// The copies a kill cut short, settled before a run makes any: the run's own file (its staging
// copy, or the copy placed under the recorded identity) goes unless the catalog records it as
// the photo's copy; anything else at the place is someone's and stays. A record whose file
// cannot be removed stays for the next run.
void settle_unfinished_copies(catalog::Connection& conn, ProtectedCopyProgress& p) {
    if (!conn.exec(kPendingTable)) return;
    struct Pending {
        int64_t photo_id = 0;
        own_file::Recorded recorded;
    };
    std::vector<Pending> all;
    if (auto st = conn.prepare("SELECT photo_id, destination, token, identity, content_hash FROM "
                               "protected_copy_pending ORDER BY photo_id")) {
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            Pending one{st->column_int(0), {fs::path(st->column_text(1)), st->column_text(2), std::nullopt,
                                            st->column_text(4)}};
            if (!st->is_null(3)) one.recorded.identity = own_file::Identity::parse(st->column_text(3));
            all.push_back(std::move(one));
        }
    }
    for (const auto& one : all) {
        bool recorded_as_copy = false;
        if (auto st = conn.prepare("SELECT vault_path FROM originals_files WHERE photo_id=?1")) {
            st->bind(1, one.photo_id);
            if (auto row = st->step(); row && *row)
                recorded_as_copy = fs::path(st->column_text(0)).lexically_normal() ==
                                   one.recorded.destination.lexically_normal();
        }
        const auto found = own_file::inspect(one.recorded);
        using F = own_file::Inspection::Found;
        const bool ours = found.found == F::Staged || (found.found == F::Placed && !recorded_as_copy);
        if (ours)
            if (auto removed = own_file::remove_own(one.recorded, found); !removed) {
                p.add_error(fmt::format("an unfinished copy at {} could not be removed: {}", found.path.string(),
                                        removed.error()));
                continue;
            }
        (void)drop_pending(conn, one.photo_id);
    }
}

std::function<void(const fs::path&)>& folder_held_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

std::function<void()>& copy_placed_observer() {
    static std::function<void()> observer;
    return observer;
}

struct CopyStep {
    enum class Kind { Copied, Failed, Lost } kind = Kind::Failed;
    fs::path copy;
    uint64_t bytes = 0;
};

// One photo into its dated folder: made, proven, recorded. A copy that fails its proof is
// removed by the copy itself; one the catalog will not record is removed here.
CopyStep copy_one(const RelocateInputs& in, const fs::path& root, const platform::FolderId& judged_root,
                  const OriginalRow& photo, const fs::path& source, std::optional<int64_t> job_id,
                  ProtectedCopyProgress& p) {
    using K = CopyStep::Kind;
    if (!root_present(root, judged_root)) return {K::Lost};
    const fs::path folder = copy_folder_for(root, photo);
    // <root>/<yyyy>/<MMM> is made one level at a time below the root (a root that went away is
    // never made again, on the empty mount point of an unplugged drive) and held open: the copy
    // is written into the very folder this walk checked, whatever is put at its path meanwhile.
    // The root was judged outside the library by what it is; a folder below it on another mount
    // (a library folder mounted at a month's name) was not, and takes no copy.
    auto held = library::hold_folder_in_library(root, folder, /*make=*/true, library::Mounts::AnchorsOwn);
    if (!held) {
        if (!root_present(root, judged_root)) return {K::Lost};
        p.add_error(fmt::format("{}: could not make the folder {}: {} \u2014 nothing was removed", photo.original_name,
                                folder.string(), held.error()));
        return {K::Failed};
    }
    if (const auto& held_now = folder_held_observer()) held_now(folder);

    // The copy must hold the bytes the catalog records for the photo's file now, never merely
    // whatever the file holds when it is read.
    auto expected = recorded_source_hash(in, photo);
    if (!expected) {
        p.add_error(fmt::format("{}: {} \u2014 nothing was copied", photo.original_name, expected.error()));
        return {K::Failed};
    }

    // Its place and a fresh token are recorded before anything is created: a kill then leaves
    // only a file the next run can tell as this run's own, and removes it.
    fs::path copy;
    own_file::Placed<own_file::Identity> placed = std::unexpected(own_file::PlaceError{});
    std::string token;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A name another photo's copy keeps in its row while its file is away is not free.
        auto free = library::free_library_name(in.conn, in.library_root, folder,
                                               organize::safe_file_name(folder, photo.original_name), photo.id);
        if (!free) {
            p.add_error(fmt::format("{}: {} \u2014 nothing was copied", photo.original_name, free.error()));
            return {K::Failed};
        }
        copy = std::move(*free);
        auto fresh = own_file::new_token();
        if (!fresh) {
            p.add_error(fmt::format("{}: {} \u2014 nothing was copied", photo.original_name, fresh.error()));
            return {K::Failed};
        }
        token = std::move(*fresh);
        if (auto noted = note_pending(in.conn, photo.id, copy, token, *expected); !noted) {
            p.add_error(fmt::format("{}: the catalog would not record the copy about to be made ({}) \u2014 nothing "
                                    "was copied",
                                    photo.original_name, noted.error()));
            return {K::Failed};
        }
        placed = own_file::copy_owned(source, *held, copy.filename().string(), token, *expected,
                                      [&](const own_file::Identity& identity) {
                                          return note_pending_identity(in.conn, photo.id, identity);
                                      });
        if (placed || placed.error().kind != own_file::PlaceFailure::Taken) break;
    }
    if (!placed) {
        (void)drop_pending(in.conn, photo.id);
        const auto& failure = placed.error();
        const bool unreachable =
            failure.code != 0 &&
            library::classify_io_error(library::IoError{library::IoError::Kind::System, failure.code, failure.message, copy}, "")
                    .kind == library::MoveOutcome::Kind::Unreachable;
        std::error_code ec;
        if (unreachable || !fs::is_directory(folder, ec) || !root_present(root, judged_root)) return {K::Lost};
        p.add_error(fmt::format("{}: {} \u2014 nothing was removed", photo.original_name, failure.message));
        return {K::Failed};
    }
    if (const auto& placed_now = copy_placed_observer()) placed_now();
    const uint64_t bytes = placed->size;

    // A new copy takes the row over, but the sidecar the row records stays recorded: the run
    // never touches the older copy or the sidecar beside it, and a later write beside the new
    // copy (at the same name when the older one was gone) must still find that sidecar's record
    // to prove it before writing over it.
    // The row and the end of the record of the copy being made are one step.
    Status recorded = [&]() -> Status {
        auto tx = catalog::Transaction::begin(in.conn);
        if (!tx) return fail(std::move(tx.error()));
        auto st = in.conn.prepare(
            "INSERT INTO originals_files(photo_id, hash, bytes, vault_path, verified_at, content_hash) "
            "VALUES (?1,?2,?3,?4, datetime('now','localtime'), ?5) ON CONFLICT(photo_id) DO UPDATE SET "
            "hash=excluded.hash, bytes=excluded.bytes, vault_path=excluded.vault_path, "
            "verified_at=excluded.verified_at, content_hash=excluded.content_hash, proven_identity=NULL");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, photo.id).bind(2, photo.hash).bind(3, static_cast<int64_t>(bytes)).bind(4, copy.string());
        // NULL: the copy holds the photo's imported bytes; else the bytes it was proven to hold.
        if (*expected == photo.hash) st->bind_null(5);
        else st->bind(5, *expected);
        if (auto ran = st->run(); !ran) return ran;
        if (auto dropped = drop_pending(in.conn, photo.id); !dropped) return dropped;
        return tx->commit();
    }();
    if (!recorded) {
        // Unrecorded, the copy would sit in the protected copy unknown to the catalog: the
        // run's own file goes, by its record.
        const own_file::Recorded mine{copy, token, *placed, *expected};
        if (auto removed = own_file::remove_own(mine, own_file::inspect(mine)); removed) (void)drop_pending(in.conn, photo.id);
        p.add_error(fmt::format("{}: the catalog would not record the copy", photo.original_name));
        return {K::Failed};
    }
    ledger::PhotoEvent event;
    event.photo_id = photo.id;
    event.hash = photo.hash;
    event.kind = ledger::PhotoEventKind::Copied;
    event.from_path = source.string();
    event.to_path = copy.string();
    event.reason = ledger::reasons::kProtectedCopy;
    event.job_id = job_id;
    ledger::record_photo_event(in.conn, event);
    return {K::Copied, copy, bytes};
}

}  // namespace

jobs::JobOutcome run_relocate(const RelocateInputs& in) {
    const auto root = protected_copy_root(in.settings);
    if (!root)
        return jobs::JobOutcome::failed(
            "No protected copy is set up. Choose a drive for your protected copy first. You do that on the Protected "
            "copy page.");
    const double limit = speed_limit_of(in.params);

    ProtectedCopyProgress p;
    p.vault_path = root->string();
    in.progress(0, 0, p.to_json());

    auto analysis =
        analyze_protected_copy(in.conn, in.library_root, in.settings, PrepareFlags{in.stop, in.pause, in.progress});
    if (!analysis) {
        if (analysis.error() == jobs::kStepPaused) return stopped_outcome(p, false);
        if (analysis.error() == jobs::kStepCancelled) return stopped_outcome(p, true);
        return jobs::JobOutcome::failed(analysis.error());
    }
    if (!analysis->vault_reachable)
        return jobs::JobOutcome::failed(
            fmt::format("The protected copy at {} cannot be reached. Nothing was copied.", root->string()));
    if (!analysis->fits)
        return jobs::JobOutcome::failed(fmt::format(
            "Not enough room for the protected copy. This needs about {} and {} has {} free. Nothing was copied.",
            size_text(analysis->bytes_required), root->string(), size_text(analysis->destination_free_bytes)));
    // The folder was judged outside the library when it was chosen; what its path leads to now
    // is judged again, for a link or a mount put on its way since may lead into the very vault
    // the copy is to outlive.
    switch (settings::protected_copy_overlap(in.settings, *in.settings.originals_vault_dir)) {
        case settings::CopyOverlap::None: break;
        case settings::CopyOverlap::InsideLibrary:
            return jobs::JobOutcome::failed(fmt::format(
                "The protected copy at {} now leads into the library folder {}, where it would be lost with the "
                "vault. Nothing was copied. Choose its drive again on the Protected copy page.",
                root->string(), in.library_root.string()));
        case settings::CopyOverlap::HoldsLibrary:
            return jobs::JobOutcome::failed(fmt::format(
                "The protected copy at {} now holds the library folder {}, so it would take the library's own files "
                "for copies. Nothing was copied. Choose its drive again on the Protected copy page.",
                root->string(), in.library_root.string()));
    }
    const auto judged = platform::folder_id(*root);
    if (!judged)
        return jobs::JobOutcome::failed(
            fmt::format("The protected copy at {} cannot be reached. Nothing was copied.", root->string()));
    const platform::FolderId judged_root = *judged;
    settle_unfinished_copies(in.conn, p);

    p.phase = "copying";
    p.photos_total = analysis->to_copy;
    uint64_t bytes_left = analysis->to_copy_bytes;
    const auto job_id = jobs::param_int(in.params, "job_id");
    const auto start = Clock::now();
    std::vector<std::string> manifest{kManifestHeader};

    const auto report = [&] {
        const double secs = seconds_since(start);
        if (secs > 0 && p.bytes_copied > 0) {
            const double rate = static_cast<double>(p.bytes_copied) / secs;
            p.mb_per_sec = rate / kMiB;
            p.eta_secs = rate > 0 && p.copied >= 10 ? std::optional<uint64_t>(saturating(bytes_left / rate))
                                                    : std::nullopt;
        }
        in.progress(p.photos_done, p.photos_total, p.to_json());
    };

    int64_t last = 0;
    uint64_t looked_since_report = 0;
    bool first = true;
    auto last_report = Clock::now();
    int losses = 0;
    for (;;) {
        auto page = photo_page(in.conn, last);
        if (!page) return jobs::JobOutcome::failed("could not read the catalog: " + page.error());
        if (page->empty()) break;
        for (const auto& photo : *page) {
            last = photo.id;
            if (in.stop.load() || in.pause.load()) {
                write_manifest(*root, manifest, p);
                return stopped_outcome(p, in.stop.load());
            }
            if (first || looked_since_report >= 64 || Clock::now() - last_report >= std::chrono::milliseconds(200)) {
                report();
                first = false;
                looked_since_report = 0;
                last_report = Clock::now();
            }
            ++looked_since_report;

            const fs::path source = source_of(photo, in.library_root);
            if (verified_copy_of(in.conn, photo)) {
                ++p.already_held;
                continue;
            }
            if (!core::is_plain_file(source)) {
                ++p.skipped;
                p.add_error(fmt::format("{}: not on disk at {} \u2014 nothing to protect", photo.original_name,
                                        source.string()));
                ++p.photos_done;
                continue;
            }
            p.current = photo.original_name;

            CopyStep step;
            for (;;) {
                step = copy_one(in, *root, judged_root, photo, source, job_id, p);
                if (step.kind != CopyStep::Kind::Lost) break;
                ++losses;
                if (losses > 3) {
                    p.destination_lost = true;
                    p.add_error(fmt::format("{} stopped being reachable. Nothing was lost \u2014 reconnect it and "
                                            "resume; already-verified best copies are skipped.",
                                            root->string()));
                    write_manifest(*root, manifest, p);
                    return stopped_outcome(p, false);
                }
                if (!wait_unless_asked(in.timing.retry_waits[losses - 1], in.stop, in.pause)) {
                    write_manifest(*root, manifest, p);
                    return stopped_outcome(p, in.stop.load());
                }
            }
            if (step.kind == CopyStep::Kind::Failed) {
                ++p.skipped;
                ++p.photos_done;
                continue;
            }
            losses = 0;
            ++p.copied;
            p.bytes_copied += step.bytes;
            bytes_left = bytes_left > step.bytes ? bytes_left - step.bytes : 0;
            if (manifest.size() <= kManifestLinesKept)
                manifest.push_back(fmt::format("{},{},{},{},{}", photo.id, csv_field(photo.original_name), step.bytes,
                                               photo.hash, csv_field(step.copy.parent_path().string())));
            throttle_to_speed_limit(limit, start, p.bytes_copied, in.stop, in.pause);
            ++p.photos_done;
        }
    }

    p.current.clear();
    p.finish_rate(seconds_since(start));
    write_manifest(*root, manifest, p);
    p.phase = "done";
    in.progress(p.photos_done, p.photos_total, p.to_json());
    // Photos found already protected count as done: a re-run that finds one source missing
    // reports that photo, it has not failed the whole run.
    return jobs::done_outcome("originals", p.copied + p.already_held, p.error_count, p.to_json());
}

void observe_copy_folder_held(std::function<void(const fs::path&)> observer) {
    folder_held_observer() = std::move(observer);
}

void observe_copy_placed(std::function<void()> observer) { copy_placed_observer() = std::move(observer); }

void install_relocate_body() {
    jobs::install_program_body("relocate", [](jobs::JobInputs& in) -> jobs::JobOutcome {
        const ProgressSink sink = [&in](uint64_t done, uint64_t total, core::Json detail) {
            in.progress.report(done, total, std::move(detail));
        };
        jobs::JobOutcome outcome = jobs::JobOutcome::failed(jobs::crash_text(nullptr));
        // The copying runs at background priority on a thread that ends with it: a thread's
        // priority cannot always be raised again, and the job's own thread still has to write
        // its outcome and give the work gate back at normal speed.
        std::thread worker([&] {
            try {
                platform::ThreadBackgroundMode background;
                outcome = run_relocate(
                    RelocateInputs{in.conn, in.root, in.settings, in.params, *in.stop, *in.pause, sink});
            } catch (const std::exception& e) {
                outcome = jobs::JobOutcome::failed(jobs::crash_text(e.what()));
            } catch (...) {
                outcome = jobs::JobOutcome::failed(jobs::crash_text(nullptr));
            }
        });
        worker.join();
        return outcome;
    });
}

}  // namespace originals
