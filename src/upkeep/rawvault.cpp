#include "upkeep/rawvault.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/paths.h"
#include "core/text.h"
#include "jobs/runner.h"
#include "jobs/store.h"
#include "journal/journal.h"
#include "library/derived_copies.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/transfer.h"
#include "metadata/side_files.h"
#include "originals/relocate.h"
#include "pairs/commands.h"
#include "platform/durable.h"
#include "restructure/restructure.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "sorting/organize.h"

namespace rawvault {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kVaultPage = 256;
constexpr std::size_t kMaxCannotSamples = 8;
constexpr std::size_t kMaxVaultErrors = 50;
// The kind of the move intents the return records.
constexpr std::string_view kReturnKind = "raw_return";
constexpr std::string_view kDerivedKind = "raw_return_derived";
constexpr std::string_view kSidecarKind = "raw_return_xside";

struct VaultPhotoRow {
    int64_t id = 0;
    std::string hash, original_name, rel_path;
    int64_t size = 0;
    int32_t year = 0, month = 0;
    std::string taken_at;
};

struct DerivedFileRow {
    std::string tier, rel_path;
    int64_t bytes = 0;
    std::optional<std::string> content_hash;
};

Result<std::vector<VaultPhotoRow>> photo_page(catalog::Connection& conn, int64_t after) {
    auto st = conn.prepare(
        "SELECT id, hash, original_name, COALESCE(rel_path,''), size, year, month, COALESCE(taken_at,'') FROM photos "
        "WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!st) return fail(st.error());
    st->bind(1, after).bind(2, kVaultPage);
    std::vector<VaultPhotoRow> out;
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(VaultPhotoRow{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                    st->column_int(4), static_cast<int32_t>(st->column_int(5)),
                                    static_cast<int32_t>(st->column_int(6)), st->column_text(7)});
    }
    return out;
}

Result<std::vector<DerivedFileRow>> derived_files_of(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT tier, rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1 AND tier IN ('thumb','screen','full')");
    if (!st) return fail(fmt::format("photo {}'s derived files: {}", photo_id, st.error()));
    st->bind(1, photo_id);
    std::vector<DerivedFileRow> out;
    while (true) {
        auto row = st->step();
        if (!row)
            return fail(fmt::format("Orrerium could not read photo {}'s derived files: {}", photo_id, row.error()));
        if (!*row) break;
        out.push_back(DerivedFileRow{st->column_text(0), st->column_text(1), st->column_int(2), st->column_opt_text(3)});
    }
    return out;
}

// The texts under which a path counts as inside the vault: the folder as written and its
// canonical place (the library may be reached through a link). Paths are compared as text, so
// the disk is asked about a photo only once it is known to be in the vault.
struct VaultKeys {
    std::vector<std::string> keys;
    bool holds(const fs::path& p) const {
        const std::string text = core::fold_path_text(p.lexically_normal().string());
        for (const auto& k : keys)
            if (core::path_within(text, k)) return true;
        return false;
    }
};
VaultKeys vault_keys(const fs::path& vault) {
    VaultKeys v;
    v.keys.push_back(core::fold_path_text(vault.lexically_normal().string()));
    const std::string canonical = core::normalize_path(vault);
    if (canonical != v.keys.front()) v.keys.push_back(canonical);
    return v;
}

bool plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}

int64_t clamp_to_i64(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
}

// The library's Photographs folder for the photo's date: the "others" category's folder when
// it names one, else <library>/Photographs, then "Originals" and the layout's dated folder.
fs::path home_folder(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                     const VaultPhotoRow& row) {
    const fs::path dated = organize::dated_folder(organize::LibraryLayout::parse(s.library_layout), row.year,
                                                  row.month, organize::day_of_month(row.taken_at));
    if (auto others = categories::filing_folder(conn, s, "others"); others && *others && !(*others)->empty())
        return fs::path(**others) / "Originals" / dated;
    return root / "Photographs" / "Originals" / dated;
}

jobs::JobOutcome stopped(RawReturnProgress p, const std::string& word) {
    p.phase = word;
    p.current.clear();
    p.stopped_early = true;
    if (word == "cancelled") return jobs::JobOutcome::cancelled(p.serialize());
    return jobs::JobOutcome::paused(p.serialize());
}

// Copies one derived file of a vault photo into the library's own folders and re-points its
// row; the old file goes only when nothing else accounts for it. The old file is proven to be
// the one its row means first (a file of another length, a link or a folder stays, told); the
// copy is recorded before it is made, made under a name of the run's own and placed without
// replacing anything, and the row follows with the record's completion, so a kill leaves
// nothing the next launch cannot tell as the run's.
void move_derived_file(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                       const file_guard::Roots& roots, const VaultKeys& keys, const VaultPhotoRow& row,
                       const DerivedFileRow& d, RawReturnProgress& p) {
    const fs::path old_path = root / d.rel_path;
    if (!keys.holds(old_path)) return;
    const auto forget_row = [&] {
        if (auto st = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier=?2"))
            (void)st->bind(1, row.id).bind(2, d.tier).run();
    };
    auto proven = file_guard::prove_artifact(roots, {row.id, d.tier, d.rel_path, d.bytes, d.content_hash}, file_guard::Act::Move);
    if (!proven) {
        // A derived copy that is gone is made again when needed; anything else there is not ours to move.
        if (proven.error().kind == file_guard::Refusal::Kind::Missing) return forget_row();
        p.error(fmt::format("{} for photo {}: {}", d.tier, row.id, proven.error().sentence));
        return;
    }
    auto digest = proven->content_hash();
    if (!digest) {
        p.error(fmt::format("{} for photo {}: {}", d.tier, row.id, digest.error().sentence));
        return;
    }
    fs::path folder;
    if (d.tier == "thumb")
        folder = settings::thumbs_dir(s).value_or(root / ".orrerium" / "thumbs");
    else
        folder = library::derived_dir(s).value_or(root / ".orrerium" / "derived") / d.tier;
    // The bucket is the hash's; the file keeps its own name, so a TIFF copy stays a .tif and
    // a camera JPEG keeps the name that marks it as the camera's.
    const fs::path new_path = library::bucketed_path(folder, row.hash).parent_path() / old_path.filename();
    const std::string new_rel = library::rel_path_under(root, new_path);
    const auto failed = [&](const std::string& reason) { p.error(fmt::format("{} for photo {}: {}", d.tier, row.id, reason)); };

    if (auto made = library::make_folder_in_library(root, new_path.parent_path()); !made) return failed(made.error());
    const auto point_row = [&](catalog::Connection& c) -> Status {
        auto st = c.prepare("UPDATE artifacts SET rel_path=?1, bytes=?2 WHERE photo_id=?3 AND tier=?4");
        if (!st) return fail(st.error());
        return st->bind(1, new_rel).bind(2, static_cast<int64_t>(proven->size())).bind(3, row.id).bind(4, d.tier).run();
    };
    // Another photo of the same content may have put this file there already; it is used only
    // when the guard proves it a plain file holding exactly these bytes (a link standing there,
    // even to this very copy, is not: the copy is removed once the row points there).
    auto there = file_guard::prove_file_named(roots, fs::path(new_rel), proven->size(), *digest, file_guard::Act::Move);
    if (there || there.error().kind != file_guard::Refusal::Kind::Missing) {
        if (!there) {
            p.error(fmt::format("{} for photo {}: {}", d.tier, row.id, "the copy did not verify"));
            forget_row();
            return;
        }
        if (!point_row(conn)) return;
    } else {
        move_intent::Intent intent;
        intent.kind = std::string(kDerivedKind);
        intent.from_path = d.rel_path;
        intent.to_path = new_rel;
        intent.content_hash = *digest;
        intent.size = proven->size();
        intent.payload = core::Json{{"photo", row.id}, {"tier", d.tier}};
        if (auto begun = move_intent::begin(conn, intent); !begun) return failed(begun.error());
        const int64_t intent_id = intent.id;
        auto placed = own_file::copy_owned(proven->path(), new_path, intent.token, *digest,
                                           [&](const own_file::Identity& who) {
                                               return move_intent::note_identity(conn, intent_id, who);
                                           });
        if (!placed) {
            (void)move_intent::reverse(conn, intent_id);
            return failed(placed.error().message);
        }
        const auto write_catalog = [&]() -> Status {
            auto tx = catalog::Transaction::begin(conn);
            if (!tx) return fail(std::move(tx.error()));
            if (auto done = point_row(conn); !done) return done;
            if (auto done = move_intent::complete(conn, intent_id); !done) return done;
            return tx->commit();
        };
        if (auto written = write_catalog(); !written) {
            const own_file::Recorded recorded{new_path, intent.token, *placed, *digest};
            if (own_file::remove_own(recorded, own_file::inspect(recorded))) (void)move_intent::reverse(conn, intent_id);
            return failed("the catalog would not accept the move: " + written.error());
        }
    }
    ++p.derived_moved;
    // The old copy stays only for what still accounts for it (another row naming it, or its
    // content's own name while another photo of those bytes stays); what cannot be told is kept.
    const auto kept = library::derived_copy_accounted_for(conn, root, d.rel_path, row.hash, row.id);
    if (kept && !*kept && file_guard::remove_proven(roots, d.rel_path, proven->identity()))
        (void)platform::sync_folder(old_path.parent_path());
}

// The places the photo's sidecars left at its old place go to, renamed with it when its name
// changed; a place already taken is told and the sidecar left alone.
// A sidecar the catalog records as the photo's companion goes with it as that companion and is
// passed over here.
std::vector<move_intent::Follower> left_sidecars(const fs::path& old_photo, const fs::path& new_photo,
                                                 const std::function<bool(const fs::path&)>& recorded,
                                                 std::vector<std::string>& taken) {
    std::vector<move_intent::Follower> out;
    if (!new_photo.has_parent_path()) return out;
    const std::string old_stem = old_photo.stem().string(), new_stem = new_photo.stem().string();
    for (const auto& xside : existing_sidecars(old_photo)) {
        if (recorded(xside)) continue;
        std::string name = xside.filename().string();
        if (!old_stem.empty() && !new_stem.empty() && old_stem != new_stem) {
            std::string renamed;
            for (std::size_t at = 0;;) {
                const auto hit = name.find(old_stem, at);
                if (hit == std::string::npos) {
                    renamed += name.substr(at);
                    break;
                }
                renamed += name.substr(at, hit - at) + new_stem;
                at = hit + old_stem.size();
            }
            name = renamed;
        }
        const fs::path target = new_photo.parent_path() / name;
        if (core::exists_no_follow(target)) {
            taken.push_back(fmt::format("{}: an xside is already at {}, so the one in the old folder was left alone.",
                                        new_photo.filename().string(), target.string()));
            continue;
        }
        out.push_back(move_intent::Follower{std::string(kSidecarKind), xside, target});
    }
    return out;
}

// The undo item and the event of one photo the return brought home; in the transaction that
// makes the catalog follow the file (or, for a move a kill cut short, in the next launch's).
Status record_return(catalog::Connection& conn, std::optional<int64_t> entry, std::optional<int64_t> job_id,
                     int64_t photo_id, const std::string& from_rel, const std::string& to_rel, uint64_t bytes) {
    if (entry && !restructure::journal_file_relocated(conn, *entry, photo_id, from_rel, to_rel,
                                                      static_cast<int64_t>(bytes)))
        return fail(std::string("the undo item could not be written"));
    std::string hash;
    if (auto h = conn.query_text(fmt::format("SELECT hash FROM photos WHERE id={}", photo_id)); h && *h) hash = **h;
    restructure::record_moved(conn, entry, job_id, photo_id, hash, from_rel, to_rel, restructure::move_event_reason(to_rel));
    return {};
}

// One vault photo home by the library's one file move: the guard proves the file is the photo
// its row means, the move is recorded before the file moves, the file goes under the first
// free name without replacing anything (a rename, or a proven copy made under a name of the
// run's own whose source goes only as the catalog follows), and the row, its artifact, the
// undo item and the event are written with the move's completion. A kill anywhere is
// completed or reversed by the next launch.
Result<move_intent::Moved> move_photo_home(catalog::Connection& conn, const file_guard::Roots& roots,
                                           std::optional<int64_t> entry, std::optional<int64_t> job_id,
                                           const VaultPhotoRow& row, const fs::path& old_photo,
                                           const fs::path& destination, std::vector<std::string>& taken,
                                           int64_t& companions_beside) {
    move_intent::MoveRequest request;
    // The companions the catalog records (each proven first) and the sidecars beside it go
    // with it as one recorded unit.
    request.followers = [&](const fs::path& to) {
        taken.clear();
        auto unit = restructure::companion_followers(conn, row.id, to, &taken);
        const std::function<bool(const fs::path&)> recorded = [&](const fs::path& from) {
            return std::any_of(unit.begin(), unit.end(), [&](const auto& f) { return f.from == from; });
        };
        for (auto& xside : left_sidecars(old_photo, to, recorded, taken)) unit.push_back(std::move(xside));
        return unit;
    };
    request.kind = std::string(kReturnKind);
    request.photo_id = row.id;
    request.destination = [&](int) { return organize::free_destination_name(destination, row.original_name); };
    request.payload = core::Json::object();
    if (entry) request.payload["entry"] = *entry;
    if (job_id) request.payload["job"] = *job_id;
    request.catalog = [&](catalog::Connection& c, const move_intent::Moved& m) {
        if (auto done = record_return(c, entry, job_id, row.id, m.from_rel, m.to_rel,
                                      static_cast<uint64_t>(std::max<int64_t>(row.size, 0)));
            !done)
            return done;
        auto beside = restructure::companions_followed(c, row.id, m);
        if (!beside) return Status(fail(std::move(beside.error())));
        companions_beside = *beside;
        return Status{};
    };
    return move_intent::move_photo(conn, roots, request);
}

}  // namespace

core::Json to_json(const RawReturnAnalysis& a) {
    core::Json cannot = core::Json::array();
    for (const auto& c : a.cannot)
        cannot.push_back(core::Json{{"reason", c.reason}, {"count", c.count}, {"samples", c.samples}});
    return core::Json{{"vault_path", a.vault_path},
                      {"vault_exists", a.vault_exists},
                      {"library_path", a.library_path},
                      {"same_volume", a.same_volume},
                      {"photos", a.photos},
                      {"photo_bytes", a.photo_bytes},
                      {"xsides", a.xsides},
                      {"xside_bytes", a.xside_bytes},
                      {"derived_files", a.derived_files},
                      {"derived_bytes", a.derived_bytes},
                      {"cannot_move", a.cannot_move},
                      {"cannot", std::move(cannot)},
                      {"bytes_required", a.bytes_required},
                      {"library_free_bytes", a.library_free_bytes},
                      {"fits", a.fits},
                      {"photos_scanned", a.photos_scanned},
                      {"finished", a.finished}};
}

std::vector<fs::path> existing_sidecars(const fs::path& photo) {
    std::vector<fs::path> out;
    for (const auto& candidate : metadata::sidecar_candidates(photo)) {
        if (!plain_file(candidate)) continue;
        // Two spellings may name one file (a folder that ignores case); it is counted once.
        bool seen = false;
        for (const auto& kept : out) {
            std::error_code ec;
            if (fs::equivalent(kept, candidate, ec) && !ec) seen = true;
        }
        if (!seen) out.push_back(candidate);
    }
    return out;
}

bool folder_holds_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const auto st = it->symlink_status(ec);
        if (ec) continue;
        if (!fs::is_directory(st)) return true;
        if (folder_holds_files(it->path())) return true;
    }
    return false;
}

bool remove_empty_folders(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    std::vector<fs::path> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        if (fs::is_directory(it->symlink_status(sec)) && !sec) subfolders.push_back(it->path());
    }
    for (const auto& sub : subfolders) (void)remove_empty_folders(sub);
    // Only an empty folder goes: one that still holds anything stays.
    auto removed = file_acts::remove_empty_folder(folder);
    return removed && *removed;
}

Result<RawReturnAnalysis> analyze_raw_return(catalog::Connection& conn, const fs::path& library_root,
                                             const settings::Settings& s, const jobs::PrepareContext* control) {
    const auto vault = settings::raw_vault_dir(s);
    if (!vault) return fail(jobs::kNoLibraryConfigured);
    RawReturnAnalysis a;
    a.vault_path = vault->string();
    a.library_path = library_root.string();
    {
        std::error_code ec;
        a.vault_exists = fs::is_directory(fs::symlink_status(*vault, ec)) && !ec;
    }
    // One device means a rename: two mounts, even of one disk, never count as one.
    a.same_volume = library::same_volume(library_root, *vault);
    const VaultKeys keys = vault_keys(*vault);
    const uint64_t total = [&]() -> uint64_t {
        auto n = conn.query_int("SELECT COUNT(*) FROM photos");
        return n && *n && **n > 0 ? static_cast<uint64_t>(**n) : 0;
    }();

    CannotRow missing{kCannotFind, 0, {}};
    uint64_t looked = 0;
    for (int64_t after = 0;;) {
        auto page = photo_page(conn, after);
        if (!page) return fail(page.error());
        if (page->empty()) break;
        after = page->back().id;
        for (const auto& row : *page) {
            if (control)
                if (auto marker = jobs::materialize_progress(*control, "preflight", looked, total)) return fail(*marker);
            ++looked;
            ++a.photos_scanned;
            if (core::trim_white_space(row.rel_path).empty()) continue;
            const fs::path photo = library_root / row.rel_path;
            if (!keys.holds(photo)) continue;
            if (!plain_file(photo)) {
                ++a.cannot_move;
                if (missing.samples.size() < kMaxCannotSamples) missing.samples.push_back(photo.string());
                continue;
            }
            ++a.photos;
            a.photo_bytes += row.size;
            for (const auto& xside : existing_sidecars(photo)) {
                ++a.xsides;
                a.xside_bytes += clamp_to_i64(core::file_size_or_zero(xside));
            }
            auto derived = derived_files_of(conn, row.id);
            if (!derived) return fail(derived.error());
            for (const auto& d : *derived) {
                if (!keys.holds(library_root / d.rel_path)) continue;
                ++a.derived_files;
                a.derived_bytes += d.bytes;
            }
        }
    }
    if (a.cannot_move > 0) {
        missing.count = a.cannot_move;
        a.cannot.push_back(std::move(missing));
    }
    if (!a.same_volume) {
        const long double need =
            (static_cast<long double>(a.photo_bytes) + a.xside_bytes + a.derived_bytes) * 1.02L;
        if (std::isfinite(static_cast<double>(need)) && need > 0)
            a.bytes_required = need >= static_cast<long double>(std::numeric_limits<int64_t>::max())
                                   ? std::numeric_limits<int64_t>::max()
                                   : static_cast<int64_t>(need);
    }
    a.library_free_bytes = clamp_to_i64(library::free_space_at(library_root).value_or(0));
    a.fits = a.library_free_bytes >= a.bytes_required;
    a.finished = a.photos == 0 && a.cannot_move == 0 && !folder_holds_files(*vault);
    return a;
}

core::Json RawReturnProgress::serialize() const {
    return core::Json{{"phase", phase},
                      {"vault_path", vault_path},
                      {"library_path", library_path},
                      {"current", current},
                      {"photos_total", photos_total},
                      {"photos_done", photos_done},
                      {"moved", moved},
                      {"xsides_moved", xsides_moved},
                      {"derived_moved", derived_moved},
                      {"bytes_moved", bytes_moved},
                      {"skipped", skipped},
                      {"folder_removed", folder_removed},
                      {"error_count", error_count},
                      {"errors", errors},
                      {"stopped_early", stopped_early}};
}

void RawReturnProgress::error(std::string line) {
    ++error_count;
    if (errors.size() < kMaxVaultErrors) errors.push_back(std::move(line));
}

jobs::JobOutcome run_raw_vault_move(jobs::JobInputs& in) {
    using Clock = std::chrono::steady_clock;
    const auto vault = settings::raw_vault_dir(in.settings);
    if (!vault) return jobs::JobOutcome::failed(jobs::kNoLibraryConfigured);
    RawReturnProgress p;
    p.vault_path = vault->string();
    p.library_path = in.root.string();
    in.progress.report(0, 0, p.serialize());

    const std::function<void(uint64_t, uint64_t, core::Json)> report = [&](uint64_t d, uint64_t t, core::Json detail) {
        in.progress.report(d, t, std::move(detail));
    };
    const std::atomic<bool> never{false};
    const jobs::PrepareContext control{in.stop ? *in.stop : never, in.pause ? *in.pause : never, report};
    auto analysis = analyze_raw_return(in.conn, in.root, in.settings, &control);
    if (!analysis) {
        if (analysis.error() == jobs::kStepPaused) return stopped(p, "paused");
        if (analysis.error() == jobs::kStepCancelled) return stopped(p, "cancelled");
        return jobs::JobOutcome::failed(analysis.error());
    }
    if (!analysis->fits)
        return jobs::JobOutcome::failed(fmt::format(
            "There is not enough room in the library for this. The move needs about {} and {} has {} free. Nothing "
            "was moved. Free some space, then start the move again.",
            originals::size_text(static_cast<uint64_t>(analysis->bytes_required)), in.root.string(),
            originals::size_text(static_cast<uint64_t>(std::max<int64_t>(analysis->library_free_bytes, 0)))));
    p.photos_total = static_cast<uint64_t>(std::max<int64_t>(analysis->photos, 0));
    p.phase = "moving";

    const VaultKeys keys = vault_keys(*vault);
    const auto roots = file_guard::Roots::of(in.root, in.settings);
    std::optional<int64_t> job_id;
    if (auto running = jobs::running_job_id(in.conn); running) job_id = *running;
    // A resumed run is the same job and keeps adding to the entry its first run opened.
    const std::optional<int64_t> entry = journal::open_journal_entry(in.conn, "library_restructure", std::nullopt);

    auto last_report = Clock::now();
    uint64_t since_report = 0;
    bool first = true;
    for (int64_t after = 0;;) {
        auto page = photo_page(in.conn, after);
        if (!page) return jobs::JobOutcome::failed(fmt::format("could not read the catalog: {}", page.error()));
        if (page->empty()) break;
        after = page->back().id;
        for (const auto& row : *page) {
            if (core::raised(in.stop)) return stopped(p, "cancelled");
            if (core::raised(in.pause)) return stopped(p, "paused");
            ++since_report;
            if (first || since_report > 63 || Clock::now() - last_report >= std::chrono::milliseconds(200)) {
                in.progress.report(p.photos_done, p.photos_total, p.serialize());
                last_report = Clock::now();
                since_report = 0;
                first = false;
            }
            if (core::trim_white_space(row.rel_path).empty()) continue;
            const fs::path old_photo = in.root / row.rel_path;
            if (!keys.holds(old_photo)) continue;
            // Nothing there at all is told as before; anything else standing there is the guard's to judge.
            if (!core::exists_no_follow(old_photo)) {
                ++p.skipped;
                p.error(fmt::format("{}: Orrerium cannot find it at {}, so it was left alone.", row.original_name,
                                    old_photo.string()));
                ++p.photos_done;
                continue;
            }
            p.current = row.original_name;
            const fs::path destination = home_folder(in.conn, in.root, in.settings, row);
            std::vector<std::string> taken;
            int64_t companions_beside = 0;
            auto moved = move_photo_home(in.conn, roots, entry, job_id, row, old_photo, destination, taken,
                                         companions_beside);
            if (!moved) {
                ++p.skipped;
                p.error(fmt::format("{}: {}", row.original_name, moved.error()));
                ++p.photos_done;
                continue;
            }
            ++p.moved;
            p.bytes_moved += std::max<int64_t>(row.size, 0);
            // The companions the catalog records and the sidecars no row records went with it,
            // renamed with it, as one recorded unit.
            p.xsides_moved += static_cast<uint64_t>(std::max<int64_t>(companions_beside, 0));
            for (const auto& why : taken) p.error(why);
            p.xsides_moved += static_cast<uint64_t>(std::count_if(
                moved->followers.begin(), moved->followers.end(), [](const auto& f) { return f.kind == kSidecarKind; }));
            auto derived = derived_files_of(in.conn, row.id);
            if (!derived)
                p.error(derived.error());
            else
                for (const auto& d : *derived) move_derived_file(in.conn, in.root, in.settings, roots, keys, row, d, p);
            ++p.photos_done;
        }
    }

    if (p.error_count == 0 && !folder_holds_files(*vault)) p.folder_removed = remove_empty_folders(*vault);
    if (entry) {
        // What the undo puts back: a run resumed after a pause goes on writing the entry its
        // first run opened.
        const uint64_t back = restructure::photos_in_entry(in.conn, *entry, p.moved);
        journal::close_journal_entry(in.conn, *entry,
                                     fmt::format("Moved {} RAW file{} back into the library", back, back == 1 ? "" : "s"));
    }
    p.phase = "done";
    p.current.clear();
    in.progress.report(p.photos_done, p.photos_total, p.serialize());
    return jobs::done_outcome("RAW files", p.moved, p.error_count, p.serialize());
}

namespace {

Result<core::Json> raw_return_analyze(command::CallContext& ctx) {
    auto context = pairs::library_context(ctx.state);
    if (!context) return fail(context.error());
    auto analysis = analyze_raw_return(context->conn, context->root, context->settings, nullptr);
    if (!analysis) return fail(analysis.error());
    return to_json(*analysis);
}

Result<int64_t> raw_return_start(command::CallContext& ctx) {
    if (!settings::raw_vault_dir(ctx.state.settings_copy())) return fail(kSetLibraryFirst);
    return jobs::start_job(ctx.state, "raw_vault_move", core::Json::object());
}

Result<bool> raw_return_finish(command::CallContext& ctx) {
    auto context = pairs::library_context(ctx.state);
    if (!context) return fail(context.error());
    const auto vault = settings::raw_vault_dir(context->settings);
    if (!vault) return fail(jobs::kNoLibraryConfigured);
    auto analysis = analyze_raw_return(context->conn, context->root, context->settings, nullptr);
    if (!analysis) return fail(analysis.error());
    const int64_t n = analysis->photos + analysis->cannot_move;
    if (n >= 1)
        return fail(fmt::format("{} file{} still in {}. Orrerium will not forget the folder while it holds anything.",
                                n, n == 1 ? " is" : "s are", vault->string()));
    if (folder_holds_files(*vault))
        return fail(fmt::format(
            "{} still holds files Orrerium did not put there. Move them somewhere you want them, then press this "
            "again.",
            vault->string()));
    (void)remove_empty_folders(*vault);
    settings::Settings next = context->settings;
    next.raw_vault_enabled = false;
    next.raw_vault_dir.reset();
    if (auto saved = settings::save_settings(next); !saved) return fail(saved.error());
    ctx.state.replace_settings(std::move(next));
    return true;
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind<&raw_return_analyze>("raw_return_analyze");
    table.bind<&raw_return_start>("raw_return_start");
    table.bind<&raw_return_finish>("raw_return_finish");
    jobs::install_program_body("raw_vault_move", &run_raw_vault_move);
    restructure::register_companion_recovery();
    // A return's move a kill cut short gets its undo item and event when the next launch
    // completes it.
    move_intent::register_finisher(std::string(kReturnKind), [](catalog::Connection& conn, const move_intent::Intent& i) {
        if (!i.photo_id) return Status(fail(std::string("the return's move names no photo")));
        const auto number = [&](const char* key) -> std::optional<int64_t> {
            if (i.payload.contains(key) && i.payload[key].is_number_integer()) return i.payload[key].get<int64_t>();
            return std::nullopt;
        };
        return record_return(conn, number("entry"), number("job"), *i.photo_id, i.from_path, i.to_path, i.size);
    });
    // A derived copy whose file arrived while its old one is gone: its row follows.
    move_intent::register_finisher(std::string(kDerivedKind), [](catalog::Connection& conn, const move_intent::Intent& i) {
        if (!i.payload.contains("photo") || !i.payload["photo"].is_number_integer() || !i.payload.contains("tier") ||
            !i.payload["tier"].is_string())
            return Status(fail(std::string("the derived copy's move names no photo")));
        auto st = conn.prepare("UPDATE artifacts SET rel_path=?1, bytes=?2 WHERE photo_id=?3 AND tier=?4");
        if (!st) return Status(fail(st.error()));
        return st->bind(1, i.to_path)
            .bind(2, static_cast<int64_t>(i.size))
            .bind(3, i.payload["photo"].get<int64_t>())
            .bind(4, i.payload["tier"].get<std::string>())
            .run();
    });
}

}  // namespace rawvault
