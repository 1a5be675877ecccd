/*
 * Copies the photos a filter selects into a folder of the user's choosing and records each copy in
 * a CSV manifest there. export_start checks the destination and stores filter, folder and
 * structure as job parameters; run_export reads them back in the job and hands them to
 * write_export, which does the work. That function reads the selection in pages, proves each
 * source, looks for a copy already present, and otherwise writes a temporary and renames it. A
 * Destination is asked again and again whether its path still leads to the folder first held, and
 * its answer decides between going on, waiting, pausing and failing. One CopyProgress collects
 * counts and errors throughout and becomes the body of the paused, cancelled and done outcomes.
 */
#include "export/export_copy.h"

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/shared.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "jobs/params.h"
#include "jobs/runner.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folder_identity.h"
#include "library/recorded_write.h"
#include "library/staged_place.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "sorting/organize.h"

namespace export_copy {

namespace fs = std::filesystem;
using export_files::ExportStructure;

namespace {

// The column order has to match the argument order of the push_manifest_row calls below: path, id,
// name, hash, size, status.
constexpr const char* kCopyManifestHeader = "exported_path,source_photo_id,original_name,hash,bytes,status\r\n";
constexpr int kPageRows = 500;

// The counters and texts a run shows while it works and leaves behind when it ends. A failed
// outcome carries only its sentence, not this record.
struct CopyProgress {
    std::string phase = "preparing";
    std::string dest;
    std::string structure;
    // files_total is counted once before the first page is read, so it can differ from the number
    // of photos met if the catalog changes during the run. bytes_copied grows only with new
    // copies, not with files found already present.
    uint64_t files_total = 0, files_copied = 0, files_already_present = 0, files_missing_source = 0, bytes_copied = 0,
             error_count = 0;
    std::vector<std::string> errors;
    std::string manifest_path;
    std::string current;
    // Set only when the run pauses because the destination cannot be reached. A pause the user
    // asked for leaves it empty, which the JSON shows as null.
    std::optional<std::string> paused_reason;
    bool stopped_early = false;

    core::Json json() const {
        core::Json j = core::Json::object();
        j["phase"] = phase;
        j["dest"] = dest;
        j["structure"] = structure;
        j["files_total"] = files_total;
        j["files_copied"] = files_copied;
        j["files_already_present"] = files_already_present;
        j["files_missing_source"] = files_missing_source;
        j["bytes_copied"] = bytes_copied;
        j["error_count"] = error_count;
        j["errors"] = errors;
        j["manifest_path"] = manifest_path;
        j["current"] = current;
        j["paused_reason"] = paused_reason ? core::Json(*paused_reason) : core::Json(nullptr);
        j["stopped_early"] = stopped_early;
        return j;
    }
    // A photo's failure goes through here and the run moves on to the next photo; failures that
    // end the run are returned as outcomes instead.
    void error(std::string line) { export_files::push_error_capped(errors, error_count, std::move(line)); }
};

// The destination as the run first held it: a folder on one file system, written only through
// its descriptor. Before each photo the path must still lead to that folder. A drive
// unplugged from its mount point leaves an empty folder on the system disk behind; writing
// there would look like success and fill the wrong disk, so a missing destination is only
// made again where its nearest existing folder lies on the file system the run began on, and
// it is held again only after the whole check passes once more: a path that now leads into
// the library (a folder along it swapped for a link) ends the run with the check's refusal.
struct Destination {
    // Borrowed, so the settings must outlive this object. Inside write_export they are the
    // caller's and do.
    const settings::Settings& settings;
    fs::path path;
    // Null until reachable() first succeeds, and null again once the path is found to lead
    // elsewhere. Use it only after reachable() has returned true.
    export_files::Folder folder;
    // Fixed by the first successful hold and not changed afterwards; every later hold must lie on
    // the same device.
    std::optional<dev_t> device;
    // Final once set: reachable() then returns false without looking again. After a false answer,
    // callers read this to tell a refusal from a folder that may come back.
    std::optional<std::string> refusal;

    // stat follows links, so this is the device the path really leads to. A failed stat gives no
    // value, which compares unequal to a known device and so counts as the wrong file system.
    static std::optional<dev_t> device_of(const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return st.st_dev;
    }
    // Not a plain query: it may let go of the held folder and hold a new one, so a folder handle
    // taken from an earlier call must be fetched again after a wait.
    bool reachable() {
        if (refusal) return false;
        if (folder) {
            // The path is looked up afresh because an open descriptor goes on working after its
            // folder was renamed or replaced, and so proves nothing about where the path leads
            // now.
            if (const auto now = library::folder_id(path); now && now == folder->id()) return true;
            folder.reset();
        }
        // This must come before hold_destination, which may create the folder. Say the destination
        // is /mnt/usb/photos and the drive is gone: the walk stops at /mnt/usb, now a folder on
        // the system disk, the devices differ, and nothing is made. On the first call no device is
        // known yet and the test is skipped.
        if (!core::is_folder(path) && device) {
            fs::path ancestor = path.parent_path();
            while (!ancestor.empty() && !core::exists_no_follow(ancestor) && ancestor != ancestor.parent_path())
                ancestor = ancestor.parent_path();
            if (device_of(ancestor) != device) return false;
        }
        auto held = export_files::hold_destination(settings, path.string());
        if (!held) {
            // An unreachable error may pass, so the caller can ask again. Every other error is
            // kept as the refusal and ends the run.
            if (!held.error().unreachable) refusal = std::move(held.error().sentence);
            return false;
        }
        const auto id = (*held)->id();
        if (!id) return false;
        // The walk above covers only a missing folder. This catches a folder that exists at the
        // path but on another file system, and the new hold is dropped before anything is written
        // through it.
        if (device && *device != id->device) return false;
        if (!device) device = id->device;
        folder = std::move(*held);
        return true;
    }
};

enum class Waited { Back, Paused, Cancelled, Refused };

// Sleeps, asks, and doubles the sleep up to policy.longest, for at most policy.count rounds. With
// a first wait of 1 s, a longest of 4 s and 4 rounds it would wait 1, 2, 4 and 4 s, 11 s in all.
// With a count of 0 it returns Paused at once.
Waited wait_for_destination(Destination& dest, const WaitPolicy& policy, const core::SharedFlag& stop,
                            const core::SharedFlag& pause) {
    auto length = policy.first;
    for (int i = 0; i < policy.count; ++i) {
        auto left = length;
        // The wait is cut into slices of at most 100 ms so that stop and pause are noticed
        // quickly; 250 ms becomes 100, 100 and 50. Stop is tested first, so it wins when both are
        // raised.
        while (left.count() > 0) {
            if (core::raised(stop)) return Waited::Cancelled;
            if (core::raised(pause)) return Waited::Paused;
            const auto slice = std::min(left, std::chrono::milliseconds(100));
            std::this_thread::sleep_for(slice);
            left -= slice;
        }
        if (dest.reachable()) return Waited::Back;
        if (dest.refusal) return Waited::Refused;
        length = std::min(length * 2, policy.longest);
    }
    return Waited::Paused;  // with the unreachable reason: the caller tells the two apart
}

// The size is written only when the answer is true, and the pointer may be null.
bool is_plain_file_no_follow(const library::HeldFolder& folder, const std::string& name, uint64_t* size) {
    const auto st = folder.look(name);
    if (!st || !S_ISREG(st->st_mode)) return false;
    if (size) *size = static_cast<uint64_t>(st->st_size);
    return true;
}

std::string io_text(const library::IoError& e) { return e.message; }

// A function-local static exists from its first use whatever the initialization order. While it is
// empty it tests as false and the call in the copy loop is skipped.
std::function<void()>& copy_written_observer() {
    static std::function<void()> observer;
    return observer;
}

}  // namespace

// The observer runs once per finished temporary, after its bytes are written and before it is
// renamed to the photo's name.
void observe_copy_written(std::function<void()> observer) { copy_written_observer() = std::move(observer); }

std::string unreachable_reason(const fs::path& dest) {
    return fmt::format(
        "The destination folder is not reachable ({}). The export is paused \u2014 reconnect the drive and press "
        "Resume; it picks up exactly where it stopped.",
        core::path_text(dest));
}

photo_filter::PhotoFilter filter_from_params(const core::Json& params) {
    // contains is asked first because a const JSON object must not be indexed by an absent key. A
    // missing or unreadable filter yields a default-constructed one, with no error to the caller.
    if (params.is_object() && params.contains("filter") && params["filter"].is_object())
        if (auto f = photo_filter::deserialize(params["filter"])) return *f;
    return {};
}

// Nothing of an earlier run is read back. A resumed job starts again from id 0, finds its earlier
// copies in the folder by size and hash, and counts them as already present, so running it twice
// over the same folder does not double the files.
jobs::JobOutcome write_export(catalog::Connection& conn, const fs::path& library_root,
                              const settings::Settings& settings, const photo_filter::PhotoFilter& filter,
                              const fs::path& dest_path,
                              ExportStructure structure, int64_t job_id, const WaitPolicy& wait,
                              const core::SharedFlag& stop, const core::SharedFlag& pause,
                              jobs::ProgressReporter& progress) {
    CopyProgress p;
    p.dest = core::path_text(dest_path);
    p.structure = std::string(export_files::structure_name(structure));
    // Reported before the count, which may take a while, so that the "preparing" phase shows with
    // a total of 0.
    progress.report(0, 0, p.json());

    auto count = photo_filter::count_filtered(conn, filter);
    if (!count) return jobs::JobOutcome::failed(fmt::format("could not count the selection: {}", count.error()));
    // The clamp keeps a negative count from turning into a huge unsigned total.
    p.files_total = static_cast<uint64_t>(std::max<int64_t>(*count, 0));

    export_files::ExportManifest manifest;
    export_files::PartialOutputGuard guard;
    // Nothing is held yet; the first reachable() call below holds the folder and fixes the device.
    Destination dest{settings, dest_path, nullptr, std::nullopt, std::nullopt};

    // flush is false where the manifest could not be created or has just failed to be written,
    // since another try would meet the same lost folder. Elsewhere the pending rows are written,
    // and a failure to do so does not stop the pause.
    auto finish_paused = [&](std::optional<std::string> reason, bool flush) {
        guard.remove();
        if (flush) (void)export_files::flush_manifest(manifest);
        p.phase = "paused";
        p.paused_reason = std::move(reason);
        p.current.clear();
        return jobs::JobOutcome::paused(p.json());
    };
    auto finish_cancelled = [&] {
        guard.remove();
        (void)export_files::flush_manifest(manifest);
        p.phase = "cancelled";
        // Only a cancelled run sets this; a paused one does not.
        p.stopped_early = true;
        p.current.clear();
        return jobs::JobOutcome::cancelled(p.json());
    };
    // The destination now leads where no export writes: the run fails with the check's sentence.
    auto finish_refused = [&] {
        // Requires dest.refusal to be set, as it is dereferenced below. Nothing more is written
        // here, not even pending manifest rows.
        guard.remove();
        p.current.clear();
        return jobs::JobOutcome::failed(*dest.refusal);
    };
    // Waits for the destination; an outcome when the run must end instead of going on.
    auto await_destination = [&]() -> std::optional<jobs::JobOutcome> {
        guard.remove();
        if (dest.refusal) return finish_refused();
        switch (wait_for_destination(dest, wait, stop, pause)) {
            case Waited::Back: return std::nullopt;
            case Waited::Cancelled: return finish_cancelled();
            case Waited::Refused: return finish_refused();
            case Waited::Paused:
                // The wait returns Paused both for the user's pause and when its rounds run out;
                // the flag tells them apart, and only the second gets a reason.
                if (core::raised(pause)) return finish_paused(std::nullopt, true);
                return finish_paused(unreachable_reason(dest_path), true);
        }
        return std::nullopt;
    };

    if (!dest.reachable())
        if (auto end = await_destination()) return *end;

    // For job 12 this asks for orrerium-export-12.csv. The path reported further down is taken
    // from the manifest itself, not from this wanted name.
    const std::string wanted_manifest = fmt::format("orrerium-export-{}.csv", job_id);
    auto made = export_files::create_manifest(dest.folder, wanted_manifest, kCopyManifestHeader);
    if (!made) {
        // The same failure means two things: with the folder gone the job pauses and can be
        // resumed, with the folder still there it fails.
        if (!dest.reachable()) {
            if (dest.refusal) return finish_refused();
            return finish_paused(unreachable_reason(dest_path), false);
        }
        return jobs::JobOutcome::failed(fmt::format("could not write the export manifest: {}", made.error()));
    }
    manifest = std::move(*made);
    p.manifest_path = core::path_text(manifest.path);

    p.phase = "copying";
    // Starting at 64 makes the first photo report at once. After that a report follows after 64
    // photos or 200 ms, whichever comes first, so small files do not flood the reporter and large
    // ones still show movement.
    uint64_t done = 0, since_report = 64;
    auto last_report = std::chrono::steady_clock::now();
    const export_files::SelectionPages pages = export_files::selection_pages(filter, "");
    const file_guard::Roots roots = file_guard::Roots::of(library_root, settings);
    const auto layout = organize::LibraryLayout::parse(settings.library_layout);
    int64_t last_id = 0;
    for (;;) {
        // The rows are gathered whole before the first copy, so the long copies and waits happen
        // outside the read call.
        std::vector<ExportCopyRow> page;
        auto read = export_files::read_selection_page(conn, pages, last_id, kPageRows, [&](const catalog::Statement& st) {
            ExportCopyRow row;
            row.id = st.column_int(0);
            // The name is cleaned to valid UTF-8 because it goes into the JSON progress. The paths
            // below keep their stored bytes, which they need to name the file on disk.
            row.original_name = core::utf8_lossy(st.column_text(1));
            row.rel_path = st.column_text(2);
            // Column 3 decides where the source lies: nonzero takes the path in column 4, zero
            // joins the library root and the relative path. A nonzero flag with a null path leaves
            // the source empty, which is later counted as missing.
            if (st.column_int(3) != 0) {
                if (!st.is_null(4)) row.source = fs::path(st.column_text(4));
            } else {
                row.source = library_root / row.rel_path;
            }
            row.year = st.column_int(5);
            row.month = st.column_int(6);
            row.source_path = st.column_text(7);
            row.taken_at = st.column_text(8);
            page.push_back(std::move(row));
        });
        if (!read) {
            guard.remove();
            return jobs::JobOutcome::failed(fmt::format("could not read the selection: {}", read.error()));
        }
        if (page.empty()) break;

        for (const auto& row : page) {
            // Moved on before any work, so a photo that fails is still passed and the next page
            // starts after it.
            last_id = row.id;
            // Both flags are looked at between photos and during waits, so a copy already under
            // way is finished first.
            if (core::raised(stop)) return finish_cancelled();
            if (core::raised(pause)) return finish_paused(std::nullopt, true);
            p.current = row.original_name;

            // Step 3: the source, proven to be the photo's file (the length and hash its row
            // records, reached without a link): a file put at its place, another picture or a
            // link, never leaves under the photo's name nor with its hash in the manifest.
            std::optional<file_guard::Proven> source;
            // row.source serves only this test and the error texts; the bytes are read from the
            // path of the proven source.
            bool missing = row.source.empty();
            if (!missing) {
                auto proven = file_guard::prove_photo(conn, roots, row.id, file_guard::Act::Export);
                if (proven) source = std::move(*proven);
                else if (proven.error().kind == file_guard::Refusal::Kind::Missing) missing = true;
                else p.error(fmt::format("{}: {}", row.original_name, proven.error().sentence));
            }
            if (missing) {
                ++p.files_missing_source;
                p.error(fmt::format("source file missing: {}", core::path_text(row.source)));
            }
            // Without a proven source these stay 0 and empty, and the attempt loop below is not
            // entered.
            const uint64_t source_size = source ? source->size() : 0;
            const std::string source_hash = source ? source->hash() : std::string();

            // An attempt starts over only after the destination was lost and came back; every
            // other way through ends in a break. Attempts 0 to 19 may start over, and attempt 20
            // takes its failure as the photo's error, so a drive that keeps dropping out cannot
            // hold the run on one photo for ever.
            for (int attempt = 0; source; ++attempt) {
                // The destination must still be the one the run started on before anything is
                // written into it.
                if (!dest.reachable()) {
                    if (auto end = await_destination()) return *end;
                    if (attempt < 20) continue;
                }
                const fs::path sub = export_files::structure_subfolder(
                    structure, layout, {row.year, row.month, row.taken_at}, row.source_path, row.rel_path);
                // Used for the safe name and the messages only. The folder itself is opened or
                // made through the held descriptor, so a path that changes meanwhile cannot
                // redirect it.
                const fs::path folder_path = dest_path / sub;
                auto made_folder = dest.folder->folder(sub, true);
                if (!made_folder) {
                    if (!dest.reachable() && attempt < 20) {
                        if (auto end = await_destination()) return *end;
                        continue;
                    }
                    p.error(fmt::format("could not create {}: {}", core::path_text(folder_path),
                                        std::strerror(made_folder.error())));
                    break;
                }
                const export_files::Folder folder =
                    std::make_shared<const library::HeldFolder>(std::move(*made_folder));

                // Step 5 and 6: already present under the name or one of its numbered variants.
                const std::string safe = organize::safe_file_name(folder_path, row.original_name);
                // Splits at the last dot: "trip.1.jpg" gives "trip.1" and ".jpg", so its first
                // variant is "trip.1_0001.jpg". A name without a dot has no extension and takes
                // the number at its end.
                const auto dot = safe.rfind('.');
                const std::string stem = dot == std::string::npos ? safe : safe.substr(0, dot);
                const std::string ext = dot == std::string::npos ? std::string() : safe.substr(dot);
                std::optional<std::string> present;
                // The search ends at the first name not in use. Size is compared before hashing,
                // so only files of equal length are read: for a 5 MB photo, a 4 MB IMG.jpg is
                // skipped by its length, and a 5 MB IMG_0001.jpg is hashed and, if equal, taken as
                // the copy.
                for (int n = 0; n <= 99999 && !present; ++n) {
                    const std::string candidate = n == 0 ? safe : fmt::format("{}_{:04}{}", stem, n, ext);
                    if (!folder->look(candidate)) break;
                    uint64_t size = 0;
                    if (!is_plain_file_no_follow(*folder, candidate, &size) || size != source_size) continue;
                    auto ch = library::hash_file_in(*folder, candidate);
                    if (ch && library::hash_hex(*ch) == source_hash) present = candidate;
                }
                if (present) {
                    ++p.files_already_present;
                    export_files::push_manifest_row(manifest, folder->path_of(*present), row.id, row.original_name,
                                                    source_hash, source_size, "already_present");
                    break;
                }

                // Step 8: the copy, under a temporary recorded in the data home before it is made
                // (`recorded_write::copy_into_temporary`), so that a kill before it has the
                // photo's name leaves nothing of the run's in the user's folder after the next
                // start; renamed without replacing. Its name holds a fresh token no one can
                // foresee: a file of another's at such a name is never the run's, stays as it is,
                // and the copy takes another fresh name.
                std::string target = folder->free_name(safe);
                // Kept for the messages: it comes from the error when the copy fails and from the
                // record when it succeeds.
                std::string temp;
                // Copied and re-read through the very descriptor it was written through: what
                // takes the photo's name below is that file, holding the bytes proven, never
                // another put at the temporary's name meanwhile.
                std::optional<recorded_write::TemporaryCopy> made_copy;
                library::CopyFailure failed;
                // Only a name already taken at the copy stage is worth another round; any other
                // failure leaves the loop at once, with its details in failed.
                for (int fresh = 0; fresh < 10; ++fresh) {
                    auto made = recorded_write::copy_into_temporary(source->path(), *folder, target, source_hash);
                    if (made) {
                        made_copy.emplace(std::move(*made));
                        break;
                    }
                    failed = std::move(made.error().failure);
                    temp = std::move(made.error().name);
                    if (!(failed.stage == library::CopyFailure::Stage::Copy && failed.cause &&
                          failed.cause->code == EEXIST))
                        break;
                }
                if (!made_copy) {
                    // What the copy made it removed itself, as the very file made; anything
                    // else at the name was never the run's.
                    using Stage = library::CopyFailure::Stage;
                    // 0 when the failure has no system cause, which is then treated like any code
                    // other than EEXIST.
                    const int code = failed.cause ? failed.cause->code : 0;
                    // A mismatch or a failed reread concerns the files and not the drive, so both
                    // are settled before the destination is asked about and neither is tried
                    // again.
                    if (failed.stage == Stage::Mismatch) {
                        p.error(fmt::format("{}: Orrerium did not export {}: the file changed while it was being copied, "
                                            "so its copy was removed. Nothing was written for it.",
                                            row.original_name, core::path_text(row.source)));
                        break;
                    }
                    if (failed.stage == Stage::Reread) {
                        p.error(fmt::format("{}: Orrerium did not export {}: another file took the place of its copy, "
                                            "{}, while it was written, so Orrerium left that file as it is and gave the "
                                            "photo's name to nothing ({})",
                                            row.original_name, core::path_text(row.source),
                                            core::path_text(folder->path_of(temp)), failed.message));
                        break;
                    }
                    // EEXIST shows that the folder still answers, so it does not lead to a wait.
                    if (code != EEXIST && !dest.reachable() && attempt < 20) {
                        if (auto end = await_destination()) return *end;
                        continue;
                    }
                    if (code == EEXIST)
                        p.error(fmt::format("could not copy {}: other files stood at every name Orrerium writes its "
                                            "copy under first, so Orrerium left them as they are",
                                            core::path_text(row.source)));
                    else
                        p.error(fmt::format("could not copy {}: {}", core::path_text(row.source),
                                            failed.cause ? io_text(*failed.cause) : failed.message));
                    break;
                }
                const file_guard::Proven& copy = made_copy->copy;
                temp = made_copy->record.name();
                if (const auto& observer = copy_written_observer()) observer();
                // The copy as made: it goes, when it must, only as that very file.
                const auto drop_copy = [&] {
                    if (auto gone = file_acts::remove_proven_file(copy); !gone)
                        p.error(fmt::format("{}: {}", row.original_name, gone.error()));
                };
                int code = 0;
                // Another file can take the target name between free_name and the rename. The
                // rename then gives EEXIST, a new free name is chosen and the same temporary is
                // used again. After 100 such tries the code stays EEXIST and is handled as a
                // failure below.
                for (int tries = 0; tries < 100; ++tries) {
                    code = file_acts::rename_proven(copy, *folder, target);
                    if (code != EEXIST) break;
                    target = folder->free_name(safe);
                }
                // drop_copy is not called here: what stands at the temporary's name is no longer
                // the run's own file.
                if (code == ESTALE || code == EBUSY) {
                    p.error(fmt::format("{}: Orrerium did not export {}: another file took the place of its copy, {}, "
                                        "so Orrerium left that file as it is and gave the photo's name to nothing",
                                        row.original_name, core::path_text(row.source),
                                        core::path_text(folder->path_of(temp))));
                    break;
                }
                if (code != 0) {
                    // The temporary goes before any wait or new attempt, because the next attempt
                    // writes a fresh one.
                    drop_copy();
                    if (!dest.reachable() && attempt < 20) {
                        if (auto end = await_destination()) return *end;
                        continue;
                    }
                    p.error(fmt::format("could not finish {}: {}", core::path_text(folder->path_of(target)),
                                        std::strerror(code)));
                    break;
                }
                (void)folder->sync();
                // Counted and entered in the manifest only after the rename, so a "copied" row
                // does not name a file that never got its final name. A failed sync is not an
                // error of the photo.
                ++p.files_copied;
                p.bytes_copied += copy.size();
                export_files::push_manifest_row(manifest, folder->path_of(target), row.id, row.original_name,
                                                copy.hash(), copy.size(), "copied");
                break;
            }

            // Rows are gathered and written in batches. If a write fails and the folder is gone,
            // the run pauses at once without waiting; if the folder is there, the failure becomes
            // an error line and the copying goes on.
            if (manifest.pending.size() >= 256) {
                if (auto f = export_files::flush_manifest(manifest); !f) {
                    if (!dest.reachable()) {
                        if (dest.refusal) return finish_refused();
                        return finish_paused(unreachable_reason(dest_path), false);
                    }
                    p.error(fmt::format("manifest write failed: {}", f.error()));
                }
            }
            // Counts every photo handled, also missing and refused ones, so the progress can reach
            // its total.
            ++done;
            ++since_report;
            const auto now = std::chrono::steady_clock::now();
            if (since_report >= 64 || now - last_report >= std::chrono::milliseconds(200)) {
                progress.report(done, p.files_total, p.json());
                last_report = now;
                since_report = 0;
            }
        }
    }
    // Writes the rows left below the batch size. It comes before the outcome is built so that a
    // failure here is part of error_count.
    if (auto f = export_files::flush_manifest(manifest); !f) p.error(fmt::format("manifest write failed: {}", f.error()));
    p.phase = "done";
    p.current.clear();
    progress.report(done, p.files_total, p.json());
    // Copied and already present files both count as delivered: of 10 photos with 7 copied, 2
    // present and 1 missing, the outcome gets 9 files and 1 error.
    return jobs::done_outcome("files", p.files_copied + p.files_already_present, p.error_count, p.json());
}

jobs::JobOutcome run_export(jobs::JobInputs& in) {
    const photo_filter::PhotoFilter filter = filter_from_params(in.params);
    // An absent or unreadable structure falls back to year and month folders, whereas a missing
    // destination becomes an empty text and is left to the check below.
    ExportStructure structure = ExportStructure::YearMonth;
    if (in.params.is_object() && in.params.contains("structure"))
        if (auto s = export_files::structure_from_param(in.params["structure"])) structure = *s;
    const std::string dest_text = jobs::param_text(in.params, "dest").value_or("");
    const int64_t job_id = jobs::param_int(in.params, "job_id").value_or(0);
    // Checked again although export_start did so, because the settings and the folder can change
    // before the job runs or is resumed.
    auto dest = export_files::check_destination(in.settings, dest_text);
    if (!dest) return jobs::JobOutcome::failed(dest.error());
    return write_export(in.conn, in.root, in.settings, filter, *dest, structure, job_id, WaitPolicy{}, in.stop,
                        in.pause, in.progress);
}

// The name must equal the one export_start passes to start_job, or the job would not find this
// body.
void install_export_body() { jobs::install_program_body("export", &run_export); }

// An estimate made before any job exists. It counts the whole selection and does not subtract
// files already in the destination, so a repeated export may need far less than it says.
Result<core::Json> preflight(command::CallContext& ctx, const photo_filter::PhotoFilter& filter,
                             const std::string& dest) {
    const auto s = ctx.state.settings_copy();
    // Must come before open_catalog, which dereferences the library root.
    if (settings::is_blank(s.library_root)) return fail(jobs::kNoLibraryConfigured);
    auto checked = export_files::check_destination(s, dest);
    if (!checked) return fail(checked.error());
    auto conn = catalog::open_catalog(fs::path(*s.library_root));
    if (!conn) return fail(conn.error());
    const photo_filter::Where where = photo_filter::build_filter_where(filter);
    // What is copied is each photo's library copy: its bytes as the library's storage figures
    // count them.
    auto st = conn->prepare(std::string("SELECT COUNT(*), COALESCE(SUM(") + catalog::kLibraryCopyBytesSql +
                            "), 0) FROM photos p WHERE " + where.text);
    if (!st) return fail(st.error());
    photo_filter::bind_params(*st, where.params);
    auto r = st->step();
    if (!r) return fail(r.error());
    // step() gives false when there is no row, and both figures are then 0. The COALESCE covers
    // the other empty case, where SUM over no photos is null.
    const int64_t files = *r ? st->column_int(0) : 0;
    const int64_t bytes = *r ? st->column_int(1) : 0;
    return export_files::preflight_record(files, bytes, export_files::free_bytes_at(*checked));
}

Result<core::Json> export_preflight(command::CallContext& ctx, photo_filter::PhotoFilter filter, std::string dest) {
    return preflight(ctx, filter, dest);
}

Result<int64_t> export_start(command::CallContext& ctx, photo_filter::PhotoFilter filter, std::string dest,
                             ExportStructure structure) {
    const auto s = ctx.state.settings_copy();
    auto checked = export_files::check_destination(s, dest);
    if (!checked) return fail(checked.error());
    // These keys are the ones run_export reads, so a renamed key must change in both places. The
    // path stored is the one the check returned, not the text the user gave.
    core::Json params = core::Json::object();
    params["filter"] = photo_filter::serialize(filter);
    params["dest"] = core::path_text(*checked);
    params["structure"] = std::string(export_files::structure_name(structure));
    return jobs::start_job(ctx.state, "export", std::move(params));
}

}  // namespace export_copy
