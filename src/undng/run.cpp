#include "undng/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/refresh.h"
#include "jobs/outcome.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "undng/container.h"
#include "undng/journal.h"
#include "undng/place.h"
#include "undng/probe.h"

namespace undng {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kKeptErrors = 50;
constexpr const char* kTempFolder = ".qz-unpacking";
constexpr const char* kChangedSinceScan =
    "This DNG has changed since Orrerium catalogued it. It was not unpacked. Rescan, then try again.";

struct RecoverRow {
    std::string path, original_name, digest;
    int64_t size = 0, mtime = 0;
};

// A library photo the DNG is: its id, content hash and the date the catalog files it under.
struct CatalogPhoto {
    int64_t id = 0;
    std::string hash;
    int32_t year = 0, month = 0;
};

std::optional<CatalogPhoto> catalog_photo(catalog::Connection& conn, const fs::path& library_root,
                                          const fs::path& dng) {
    const auto rel = library_rel_path(library_root, dng);
    if (!rel) return std::nullopt;
    auto st = conn.prepare("SELECT id, hash, year, month FROM photos WHERE rel_path=?1 LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, *rel);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return CatalogPhoto{st->column_int(0), st->column_text(1), static_cast<int32_t>(st->column_int(2)),
                        static_cast<int32_t>(st->column_int(3))};
}

std::string temp_key(std::string_view digest, std::string_view dng_path) {
    if (!digest.empty()) return std::string(digest);
    platform::Blake3 h;
    h.update(dng_path);
    return h.hex().substr(0, 32);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct Unchanged {};
struct Changed {
    std::string message;
};

std::variant<Unchanged, Changed, std::string> check_unchanged(const RecoverRow& row, int64_t size_now,
                                                              int64_t mtime_now, const DngProbe& fresh,
                                                              const std::optional<CatalogPhoto>& photo,
                                                              const fs::path& dng) {
    if (size_now != row.size || mtime_now != row.mtime) return Changed{kChangedSinceScan};
    if (!row.digest.empty() && digest_hex(fresh) != row.digest) return Changed{kChangedSinceScan};
    if (!photo || photo->hash.empty()) return Unchanged{};
    auto digest = library::hash_file(dng);
    if (!digest) return digest.error().message;
    if (core::ascii_lower(library::hash_hex(*digest)) == core::ascii_lower(photo->hash)) return Unchanged{};
    return Changed{kEditedAfterImport};
}

void record_event(catalog::Connection& conn, ledger::PhotoEventKind kind, std::optional<std::string> hash,
                  std::optional<std::string> from, std::optional<std::string> to, std::string reason) {
    ledger::PhotoEvent e;
    e.kind = kind;
    e.hash = std::move(hash);
    e.from_path = std::move(from);
    e.to_path = std::move(to);
    e.reason = std::move(reason);
    ledger::record_photo_event(conn, e);
}

// Places the temporary file at a free name in `folder`, never replacing anything: a name
// taken in the meantime is passed over for the next free one.
Result<fs::path> place_recovered(const fs::path& temp, const fs::path& folder, const RecoverRow& row,
                                 const std::set<std::string>& used) {
    std::string last_error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path target = free_output_path(folder, row.original_name, row.digest, used);
        auto placed = library::place_file(temp, target);
        if (placed) {
            (void)platform::sync_folder(folder);
            return target;
        }
        last_error = fmt::format("{}: {}", core::path_text(target), placed.error().message);
        if (placed.error().kind != library::IoError::Kind::AlreadyExists) break;
    }
    return fail(std::move(last_error));
}

}  // namespace

void to_json(core::Json& j, const RecoverProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["current"] = p.current;
    j["recovered"] = p.recovered;
    j["duplicates"] = p.duplicates;
    j["unverified"] = p.unverified;
    j["gone"] = p.gone;
    j["corrupt"] = p.corrupt;
    j["failed"] = p.failed;
    j["bytes_written"] = p.bytes_written;
    j["destination"] = p.destination;
    j["errors"] = p.errors;
    j["error_count"] = p.error_count;
    j["stopped_early"] = p.stopped_early;
    j["make_jpg"] = p.make_jpg;
    j["recycle_dngs"] = p.recycle_dngs;
    j["jpgs_written"] = p.jpgs_written;
    j["jpgs_below_full_size"] = p.jpgs_below_full_size;
    j["jpgs_no_preview"] = p.jpgs_no_preview;
    j["jpgs_failed"] = p.jpgs_failed;
    j["dngs_recycled"] = p.dngs_recycled;
    j["dngs_recycle_bytes"] = p.dngs_recycle_bytes;
    j["dngs_recycle_refused"] = p.dngs_recycle_refused;
    j["dngs_already_gone"] = p.dngs_already_gone;
    j["dngs_kept_unverified"] = p.dngs_kept_unverified;
    j["dngs_kept_duplicate"] = p.dngs_kept_duplicate;
    j["dngs_kept_output_unproven"] = p.dngs_kept_output_unproven;
    j["disposition"] = p.disposition;
    j["move_dir"] = p.move_dir;
    j["dngs_moved"] = p.dngs_moved;
    j["dngs_move_bytes"] = p.dngs_move_bytes;
    j["dngs_move_refused"] = p.dngs_move_refused;
    j["followup_folders"] = p.followup_folders;
    j["derivatives_now"] = p.derivatives_now;
    j["xsides_written"] = p.xsides_written;
    j["xsides_from_dng"] = p.xsides_from_dng;
    j["xsides_refused"] = p.xsides_refused;
    j["catalog_repointed"] = p.catalog_repointed;
    j["catalog_not_in_library"] = p.catalog_not_in_library;
    j["changed"] = p.changed;
    j["in_library"] = p.in_library;
    j["dngs_kept_changed"] = p.dngs_kept_changed;
}

void push_error(RecoverProgress& p, std::string text) {
    ++p.error_count;
    if (p.errors.size() < kKeptErrors) p.errors.push_back(std::move(text));
}

std::string disposition_word(Disposition d) {
    switch (d) {
        case Disposition::Keep: return "keep";
        case Disposition::Move: return "move";
        default: return "recycle";
    }
}

std::string end_state(RecoverEnd end) {
    switch (end) {
        case RecoverEnd::Done: return "done";
        case RecoverEnd::Paused: return "paused";
        case RecoverEnd::Stopped: return "cancelled";
        default: return "failed";
    }
}

std::optional<std::string> library_rel_path(const fs::path& base, const fs::path& path) {
    const fs::path b = base.lexically_normal(), p = path.lexically_normal();
    auto bi = b.begin(), pi = p.begin();
    for (; bi != b.end(); ++bi) {
        if (bi->empty()) continue;  // the empty name a trailing "/" leaves
        if (pi == p.end() || *pi != *bi) return std::nullopt;
        ++pi;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) rest /= *pi;
    if (rest.empty()) return std::nullopt;
    return core::path_text(rest);
}

Result<std::optional<int64_t>> repoint_catalog_photo(catalog::Connection& conn, const settings::Settings& s,
                                                     const fs::path& base, const fs::path& from, const fs::path& to,
                                                     std::string_view new_hash, int64_t new_size) {
    const auto from_rel = library_rel_path(base, from);
    const auto to_rel = library_rel_path(base, to);
    if (!from_rel || !to_rel) return std::optional<int64_t>{};
    auto st = conn.prepare("SELECT id, hash, original_name FROM photos WHERE rel_path=?1 LIMIT 1");
    if (!st) return std::optional<int64_t>{};
    st->bind(1, *from_rel);
    auto row = st->step();
    if (!row || !*row) return std::optional<int64_t>{};
    const int64_t id = st->column_int(0);
    const std::string old_hash = st->column_text(1), old_name = st->column_text(2);
    const std::string new_name = core::path_text(to.filename());
    auto up = conn.prepare(
        "UPDATE photos SET rel_path=?2, original_name=?3, hash=?4, size=?5, content_hash=NULL, has_thumb=0 WHERE id=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, id).bind(2, *to_rel).bind(3, new_name).bind(4, new_hash).bind(5, new_size);
    if (auto done = up->run(); !done) return fail(std::move(done.error()));
    if (auto recorded = file_guard::record_content(conn, id, new_hash, static_cast<uint64_t>(new_size)); !recorded)
        return fail(std::move(recorded.error()));
    fullcopy::refresh_derivatives(conn, base, s, id, new_hash);
    if (!old_hash.empty()) {
        const auto filing = library::picture_filing_root(base, s, old_name);
        std::error_code ec;
        fs::remove(library::bucketed_path(filing.thumbs, old_hash), ec);
    }
    return std::optional<int64_t>{id};
}

RunResult recover_job(catalog::Connection& conn, const RecoverParams& params, const core::SharedFlag& stop,
                      const core::SharedFlag& pause, const RunSink& sink) {
    if (sink.phase_started) sink.phase_started("preparing");
    RunResult out;
    RecoverProgress& rec = out.progress;
    rec.destination = core::path_text(params.destination);
    rec.disposition = disposition_word(params.disposition);
    rec.make_jpg = params.make_jpg;
    rec.derivatives_now = params.derivatives_now;
    rec.recycle_dngs = params.disposition == Disposition::Recycle;
    const auto report = [&](uint64_t done, uint64_t total) {
        if (sink.report) sink.report(done, total, core::Json(rec));
    };
    const auto failed_run = [&](std::string text) {
        rec.phase = "failed";
        push_error(rec, std::move(text));
        out.end = RecoverEnd::Failed;
        return out;
    };

    if (auto made = ensure_tables(conn); !made)
        return failed_run("Orrerium could not prepare its unDNG journal: " + made.error());

    std::set<std::string> recovered_digests, used_outputs;
    if (auto st = conn.prepare("SELECT digest FROM undng_scan WHERE state='recovered' AND digest <> ''"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            recovered_digests.insert(st->column_text(0));
        }
    if (auto st = conn.prepare("SELECT output_path FROM undng_scan WHERE output_path <> ''"))
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            used_outputs.insert(core::unicode_lower(st->column_text(0)));
        }

    std::vector<RecoverRow> rows;
    {
        auto st = conn.prepare(
            "SELECT path, original_name, digest, size, mtime FROM undng_scan WHERE has_original=1 AND state IN "
            "('found','failed','gone') ORDER BY path");
        if (!st) return failed_run("Orrerium could not read its unDNG journal: " + st.error());
        for (;;) {
            auto r = st->step();
            if (!r) return failed_run("Orrerium could not read its unDNG journal: " + r.error());
            if (!*r) break;
            RecoverRow row{st->column_text(0), st->column_text(1), st->column_text(2), st->column_int(3),
                           st->column_int(4)};
            if (params.ticked && !params.ticked->contains(row.path)) continue;
            rows.push_back(std::move(row));
        }
    }
    const uint64_t n = rows.size();

    // The library's photos are unpacked inside the library and the others at the
    // destination, each through a temporary folder on its own file system.
    const fs::path library_temp = params.library_root / kTempFolder;
    const fs::path outside_temp = params.destination / kTempFolder;
    {
        std::error_code ec;
        fs::create_directories(library_temp, ec);
        if (ec)
            return failed_run(
                fmt::format("Orrerium could not create {}: {}", core::path_text(library_temp), ec.message()));
    }

    rec.phase = "recovering";
    auto last_report = Clock::now();
    auto last_block_report = Clock::now();
    const auto ended = [&](RecoverEnd end, uint64_t i) {
        if (end == RecoverEnd::Stopped) {
            rec.stopped_early = true;
            rec.phase = "stopped";
        } else {
            rec.phase = "paused";
        }
        report(i, n);
        for (const fs::path& folder : {library_temp, outside_temp}) {
            std::error_code ec;
            fs::remove(folder, ec);  // only when empty
        }
        out.end = end;
        return out;
    };

    for (uint64_t i = 0; i < n; ++i) {
        const RecoverRow& row = rows[i];
        if (i % 64 == 0 || Clock::now() - last_report >= std::chrono::milliseconds(200)) {
            report(i, n);
            last_report = Clock::now();
        }
        if (core::raised(stop)) return ended(RecoverEnd::Stopped, i);
        if (core::raised(pause)) return ended(RecoverEnd::Paused, i);

        if (!row.digest.empty() && recovered_digests.contains(row.digest)) {
            std::string first_copy;
            if (auto st = conn.prepare(
                    "SELECT output_path FROM undng_scan WHERE digest=?1 AND state='recovered' LIMIT 1")) {
                st->bind(1, row.digest);
                if (auto r = st->step(); r && *r) first_copy = st->column_text(0);
            }
            if (auto st = conn.prepare("UPDATE undng_scan SET state='duplicate', output_path=?2, run_id=?3, error='', "
                                       "at=datetime('now','localtime') WHERE path=?1")) {
                st->bind(1, row.path).bind(2, first_copy).bind(3, params.run_id);
                (void)st->run();
            }
            ++rec.duplicates;
            continue;
        }

        const fs::path dng(row.path);
        rec.current = core::path_text(dng.filename());
        std::error_code ec;
        const int64_t mtime_now = unix_mtime(dng, ec);
        const uint64_t size_now = ec ? 0 : core::file_size_or_zero(dng);
        const auto gone = [&] {
            set_state(conn, row.path, "gone", "it was not there any more when the recovery reached it");
            ++rec.gone;
        };
        const auto row_failed = [&](const std::string& sentence, const std::string& pushed) {
            set_state(conn, row.path, "failed", sentence);
            ++rec.failed;
            push_error(rec, pushed);
        };
        if (ec) {
            gone();
            continue;
        }
        Fd fd(::open(dng.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            const int err = errno;
            if (err == ENOENT) gone();
            else row_failed(std::strerror(err), fmt::format("{}: {}", row.path, std::strerror(err)));
            continue;
        }
        auto probe = read_original_raw_tags(fd.get(), size_now);
        if (!probe) {
            row_failed(probe.error(), fmt::format("{}: {}", row.path, probe.error()));
            continue;
        }
        const auto* found = std::get_if<Found>(&*probe);
        if (found == nullptr) {
            set_state(conn, row.path, probe_state(*probe), "it no longer holds an embedded camera RAW file");
            continue;
        }
        const auto photo = catalog_photo(conn, params.library_root, dng);
        auto verdict = check_unchanged(row, static_cast<int64_t>(size_now), mtime_now, *probe, photo, dng);
        if (auto* text = std::get_if<std::string>(&verdict)) {
            row_failed(*text, fmt::format("{}: {}", row.path, *text));
            continue;
        }
        if (auto* changed = std::get_if<Changed>(&verdict)) {
            set_state(conn, row.path, "changed", changed->message);
            ++rec.changed;
            push_error(rec, fmt::format("{}: {}", row.path, changed->message));
            continue;
        }

        const fs::path& temp_folder = photo ? library_temp : outside_temp;
        // The destination outside the library is made only once a RAW file goes there.
        fs::create_directories(temp_folder, ec);
        if (ec) {
            row_failed(ec.message(), fmt::format("Orrerium could not create {}: {}", core::path_text(temp_folder),
                                                 ec.message()));
            continue;
        }
        const fs::path temp = temp_folder / (temp_key(row.digest, row.path) + ".part");
        const std::function<void()> between = [&] {
            if (sink.unpacking_block) sink.unpacking_block();
            if (Clock::now() - last_block_report >= std::chrono::seconds(2)) {
                report(i, n);
                last_block_report = Clock::now();
            }
        };
        auto raw = recover_one(fd.get(), found->original, temp, stop, pause, between);
        if (!raw) {
            core::remove_quietly(temp);
            if (raw.error() == kPaused) return ended(RecoverEnd::Paused, i);
            if (raw.error() == kCancelled) return ended(RecoverEnd::Stopped, i);
            if (raw.error().find("checksum does not match") != std::string::npos) {
                set_state(conn, row.path, "corrupt", raw.error());
                ++rec.corrupt;
                push_error(rec, fmt::format("{}: {}", row.path, raw.error()));
            } else {
                row_failed(raw.error(), fmt::format("{}: {}", row.path, raw.error()));
            }
            continue;
        }

        if (auto copy = find_library_copy(conn, raw->blake3)) {
            core::remove_quietly(temp);
            if (auto st = conn.prepare("UPDATE undng_scan SET state='in_library', error=?2, run_id=?3, output_path='', "
                                       "at=datetime('now','localtime') WHERE path=?1")) {
                st->bind(1, row.path)
                    .bind(2, fmt::format("The camera RAW file is already in your library as {}. Nothing new would "
                                         "come out, so Orrerium skipped it. This page leaves the DNG where it is.",
                                         *copy))
                    .bind(3, params.run_id);
                (void)st->run();
            }
            ++rec.in_library;
            continue;
        }

        std::optional<CaptureDate> date;
        {
            Fd raw_fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
            if (raw_fd.get() >= 0) date = read_capture_date(raw_fd.get(), raw->bytes);
        }
        // A library photo without a date of its own keeps the month the catalog files it under.
        if (!date && photo && photo->year >= 1900 && photo->month >= 1 && photo->month <= 12)
            date = CaptureDate{photo->year, photo->month, 1};
        const fs::path folder = photo ? output_folder(conn, params.settings, params.library_root, date, true)
                                      : output_folder(conn, params.settings, params.destination, date, false);
        fs::create_directories(folder, ec);
        if (ec) {
            core::remove_quietly(temp);
            row_failed(ec.message(), fmt::format("{}: {}", core::path_text(folder), ec.message()));
            continue;
        }
        auto placed = place_recovered(temp, folder, row, used_outputs);
        if (!placed) {
            core::remove_quietly(temp);
            row_failed(placed.error(), placed.error());
            continue;
        }
        const fs::path final_path = *placed;
        const std::string final_text = core::path_text(final_path);
        used_outputs.insert(core::unicode_lower(final_text));
        if (!row.digest.empty()) recovered_digests.insert(row.digest);
        if (auto st = conn.prepare(
                "UPDATE undng_scan SET state='recovered', output_path=?2, blake3=?3, verified=?4, uncompressed_len=?5, "
                "run_id=?6, error='', at=datetime('now','localtime') WHERE path=?1")) {
            st->bind(1, row.path)
                .bind(2, final_text)
                .bind(3, raw->blake3)
                .bind(4, raw->verified ? 1 : 0)
                .bind(5, static_cast<int64_t>(raw->bytes))
                .bind(6, params.run_id);
            (void)st->run();
        }
        record_event(conn, ledger::PhotoEventKind::Copied, raw->blake3, row.path, final_text,
                     raw->verified ? ledger::reasons::kDngRawRecovered : ledger::reasons::kDngRawRecoveredNoChecksum);
        ++rec.recovered;
        rec.bytes_written += static_cast<int64_t>(raw->bytes);
        if (!raw->verified) ++rec.unverified;

        std::optional<XsideWritten> xside;
        auto side = write_xside(final_path, row.path, read_dng_xmp(fd.get(), size_now));
        if (side) {
            xside = *side;
            ++rec.xsides_written;
            rec.bytes_written += static_cast<int64_t>(side->bytes);
            if (side->from_dng) ++rec.xsides_from_dng;
            record_event(conn, ledger::PhotoEventKind::Copied, std::nullopt, row.path, core::path_text(side->path),
                         side->from_dng ? ledger::reasons::kDngXsideWritten : ledger::reasons::kDngXsideEmpty);
        } else {
            ++rec.xsides_refused;
            push_error(rec, side.error());
        }

        if (photo) {
            auto pointed = repoint_catalog_photo(conn, params.settings, params.library_root, dng, final_path,
                                                 raw->blake3, static_cast<int64_t>(raw->bytes));
            if (!pointed || !*pointed) {
                // The DNG stays the library's photo: its row says why, and the disposal
                // leaves it where it is.
                const std::string why = pointed ? std::string("its catalog row could not be found again")
                                                 : pointed.error();
                const std::string sentence = fmt::format(
                    "{}: the camera RAW file is out and proved, but the catalog could not be pointed at it ({}). "
                    "The DNG was left where it is.",
                    row.path, why);
                if (auto st = conn.prepare("UPDATE undng_scan SET error=?2 WHERE path=?1")) {
                    st->bind(1, row.path).bind(2, sentence);
                    (void)st->run();
                }
                push_error(rec, sentence);
            } else {
                ++rec.catalog_repointed;
                if (xside)
                    if (auto st = conn.prepare(
                            "INSERT OR REPLACE INTO photo_companions(photo_id, kind, source_key, source_name, path, "
                            "staged, bytes, hash) VALUES (?1, 'xside', ?2, ?3, ?4, 0, ?5, '')")) {
                        st->bind(1, **pointed)
                            .bind(2, row.path)
                            .bind(3, core::path_text(xside->path.filename()))
                            .bind(4, core::path_text(xside->path))
                            .bind(5, static_cast<int64_t>(xside->bytes));
                        (void)st->run();
                    }
            }
        } else {
            ++rec.catalog_not_in_library;
            // Not a photo of the library yet: the folder waits for the import queue.
            note_followup(conn, core::path_text(folder), params.run_id);
        }
    }

    for (const fs::path& folder : {library_temp, outside_temp}) {
        std::error_code ec;
        fs::remove(folder, ec);
    }
    rec.current.clear();
    rec.followup_folders = count_followups(conn, params.run_id);
    if (params.disposition != Disposition::Keep) {
        rec.phase = params.disposition == Disposition::Move ? "moving" : "recycling";
        report(n, n);
        if (!dispose_dngs(conn, params.run_id, params.disposition, params.move_dir, rec, stop, sink, n)) {
            rec.phase = "stopped";
            report(n, n);
            out.end = RecoverEnd::Stopped;
            return out;
        }
    }
    const uint64_t successes = static_cast<uint64_t>(rec.recovered + rec.in_library);
    const uint64_t failures = static_cast<uint64_t>(rec.corrupt + rec.failed + rec.changed);
    const bool failed = jobs::done_outcome("originals", successes, failures, core::Json::object()).kind !=
                        jobs::JobOutcome::Kind::Done;
    rec.phase = failed ? "failed" : "done";
    report(n, n);
    out.end = failed ? RecoverEnd::Failed : RecoverEnd::Done;
    return out;
}

}  // namespace undng
