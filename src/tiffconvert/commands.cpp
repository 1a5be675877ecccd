#include "tiffconvert/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "catalog/shared.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/filekinds.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "jobs/gate.h"
#include "catalog/catalog.h"
#include "catalog/photo_rows.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "journal/journal.h"
#include "library/derived_copies.h"
#include "library/destination.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/transfer.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/protected_copy.h"
#include "library/proven_read.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "platform/sysinfo.h"
#include "queue/queue.h"
#include "recycle/journal.h"
#include "recycle/recycle.h"
#include "recycle/sent_record.h"
#include "sidecars/sidecar_record.h"
#include "tiffconvert/convert.h"
#include "tiffconvert/pending.h"
#include "tiffconvert/structure.h"

namespace tiffconvert {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStatusReads = 500;
constexpr std::size_t kStatusSamples = 12;
constexpr std::size_t kRunNotes = 50;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

Result<core::Json> tiff_convert_status(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    auto lib = open_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    const auto roots = file_guard::Roots::of(lib->root, s);
    const auto sources = list_tiff_sources(lib->conn, roots);
    const auto [quality, note] = jpeg_quality(s.full_copy_quality);

    uint64_t classified = 0, convertible = 0, kept = 0;
    core::Json sample = core::Json::array();
    for (std::size_t i = 0; i < sources.size() && i < kStatusReads; ++i) {
        // Judged from the bytes the guard proves the photo's, held once: a scan that cannot be
        // proven is not judged, and counts as not yet classified.
        if (sources[i].unproven) continue;
        auto proven = file_guard::prove_photo(roots, sources[i].row, file_guard::Act::Examine);
        if (!proven) continue;
        auto held = proven_read::hold(*proven, file_guard::Act::Examine);
        if (!held) continue;
        auto facts = read_tiff_facts(held->path());
        if (!facts) continue;
        const auto verdict = classify(*facts);
        ++classified;
        ++(verdict.keep ? kept : convertible);
        if (sample.size() < kStatusSamples) {
            core::Json s = core::Json::object();
            s["path"] = core::path_text(sources[i].path);
            s["target"] = verdict.keep ? "keep" : "jpeg";
            s["why"] = verdict.reasons;
            s["plain"] = verdict.plain;
            sample.push_back(std::move(s));
        }
    }
    core::Json out = core::Json::object();
    out["tiffs_found"] = sources.size();
    out["classified"] = classified;
    out["convertible"] = convertible;
    out["keep_as_is"] = kept;
    out["not_yet_classified"] = sources.size() - classified;
    out["dest_dir"] = core::path_text(default_destination());
    out["quality"] = quality;
    out["quality_note"] = note;
    out["sample"] = std::move(sample);
    return out;
}

// Takes out of `tiffs` every scan already converted: unchanged since (its bytes those it was
// converted from) and its JPEG still waiting for the import with the bytes written, or already
// in the library. Converting it again would only add another copy. Answers how many. The scan
// is a photo of the library, so its bytes are read only as the guard proves them to be its row's
// (no link followed on the way, the hash its row records); the JPEG waiting is the program's own
// file, read through its folder without following a link at its name.
std::size_t drop_converted(catalog::Connection& conn, const file_guard::Roots& roots, std::vector<TiffSource>& tiffs) {
    const auto list = load_pending(pending_file_path());
    if (list.empty()) return 0;
    const auto waiting = [](const std::string& staged, const std::string& hash) {
        const fs::path at(staged);
        auto folder = library::HeldFolder::open(at.parent_path());
        if (!folder) return false;
        auto digest = library::hash_file_in(*folder, at.filename().string());
        return digest && library::hash_hex(*digest) == hash;
    };
    const auto in_library = [&](const std::string& hash) {
        auto st = conn.prepare("SELECT 1 FROM photos WHERE hash=?1 OR content_hash=?1 LIMIT 1");
        if (!st) return false;
        st->bind(1, hash);
        auto r = st->step();
        return r && *r;
    };
    // The hash of the scan's bytes as the guard proves them; empty when they cannot be proven.
    const auto proven_hash = [&](const TiffSource& tiff) -> std::string {
        auto proven = file_guard::prove_photo(conn, roots, tiff.photo_id, file_guard::Act::Examine);
        return proven ? proven->hash() : std::string();
    };
    const auto done = [&](const TiffSource& tiff) {
        const std::string source = core::path_text(tiff.path);
        for (const auto& p : list) {
            if (p.recycled || p.source_hash.empty() || p.jpeg_hash.empty() || !same_path(p.source_tiff, source)) continue;
            if ((waiting(p.staged_jpeg, p.jpeg_hash) || in_library(p.jpeg_hash)) && proven_hash(tiff) == p.source_hash)
                return true;
        }
        return false;
    };
    const std::size_t before = tiffs.size();
    std::erase_if(tiffs, done);
    return before - tiffs.size();
}

Result<core::Json> tiff_convert_run(command::CallContext& ctx, std::optional<int64_t> limit,
                                    std::optional<std::string> dest_dir) {
    auto gate = jobs::enter_work_gate(
        ctx.state, jobs::GateHolder{"tiff_convert", "Converting TIFF scans to JPEG", "Settings", false});
    if (!gate) return fail(std::move(gate.error()));
    const settings::Settings s = ctx.state.settings_copy();
    const auto [quality, quality_note] = jpeg_quality(s.full_copy_quality);

    const std::string given = dest_dir ? trimmed(*dest_dir) : std::string();
    fs::path dest = given.empty() ? default_destination() : fs::path(given);
    if (!given.empty() && dest.is_relative())
        return fail("Give the folder for the converted copies as a full path, starting with /.");
    // The default folder is the program's own, in its data folder; a folder the user names
    // passes the one destination check, and is written through the folder that check held.
    const auto refusal_of = [](library::DestinationRefusal refusal) {
        if (refusal.why == library::DestinationRefusal::Why::InsideLibrary)
            return std::string(
                "That folder is inside the Orrerium library \u2014 converted copies have to land outside it so the "
                "ordinary import can bring them in. Pick another folder.");
        return std::move(refusal.sentence);
    };
    if (!given.empty())
        if (auto checked = library::check_destination(s, given); !checked) return fail(refusal_of(std::move(checked.error())));

    std::vector<Scan> tiffs;
    std::size_t already_converted = 0;
    {
        auto lib = open_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        const auto roots = file_guard::Roots::of(lib->root, s);
        auto sources = list_tiff_sources(lib->conn, roots);
        already_converted = drop_converted(lib->conn, roots, sources);
        if (limit && *limit > 0 && sources.size() >= static_cast<uint64_t>(*limit))
            sources.resize(static_cast<std::size_t>(*limit));
        // Each scan is converted only as the file its photo's row means, proven by the guard
        // right before it is read (the rows are read here, on the command's own connection).
        for (auto& source : sources) {
            Scan scan{std::move(source.path), {}, {}};
            // The side file that goes with the scan is the one the catalog pairs with its photo,
            // whatever its name; a file at its side-file name that a row records is another's.
            if (auto paired = sidecar_record::photo_sidecar(lib->conn, source.photo_id, scan.path)) {
                Scan::Side side{paired->path.filename().string(), std::nullopt};
                if (auto row = sidecar_record::find(lib->conn, paired->path); row && row->provable())
                    side.recorded = std::pair{static_cast<uint64_t>(std::max<int64_t>(row->bytes, 0)), row->hash};
                scan.side = std::move(side);
            }
            if (!source.unproven) {
                scan.prove = [roots, row = std::move(source.row)] {
                    return file_guard::prove_photo(roots, row, file_guard::Act::Export);
                };
            } else {
                // Listed without a read of what stands there: converted from nothing, said as the
                // guard said it.
                scan.prove = [why = std::move(*source.unproven)]() -> file_guard::Guarded<file_guard::Proven> {
                    return std::unexpected(why);
                };
            }
            tiffs.push_back(std::move(scan));
        }
    }

    // The folder the copies go into, made and held when the first copy is about to be written,
    // and written only through from then on.
    library::HeldFolder held;
    const auto hold = [&]() -> DestinationHold {
        if (held.held()) return {&held, std::nullopt, 0};
        if (given.empty()) {
            // The program's own folder in its data home is walked from the data home, one name at
            // a time without following a link: a link put at its name never leads the copies into
            // another folder.
            const auto home = platform::data_home_dir();
            if (!home) return {nullptr, home.error(), 0};
            auto opened = library::hold_folder_from({*home, "Orrerium's data folder"}, dest, /*make=*/true);
            if (!opened) return {nullptr, std::move(opened.error()), 0};
            held = std::move(*opened);
        } else {
            auto holding = library::hold_destination(s, given);
            if (!holding) {
                if (holding.error().why == library::DestinationRefusal::Why::Unreachable)
                    return {nullptr, std::nullopt, holding.error().code};
                return {nullptr, refusal_of(std::move(holding.error())), 0};
            }
            held = std::move(holding->folder);
        }
        return {&held, std::nullopt, 0};
    };

    // Background priority on a thread of its own: a lowered thread cannot be raised again,
    // and the command thread must stay as it is.
    ConvertReport report;
    std::thread([&] {
        platform::ThreadBackgroundMode background;
        report = convert_tiffs(tiffs, hold, quality);
    }).join();
    if (report.refusal) return fail(std::move(*report.refusal));

    if (!report.converted.empty()) {
        const fs::path file = pending_file_path();
        auto list = load_pending(file);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        for (const auto& c : report.converted) {
            const std::string source = core::path_text(c.source);
            std::erase_if(list, [&](const PendingTiffConversion& p) { return same_path(p.source_tiff, source); });
            PendingTiffConversion entry{source, c.jpeg_hash, core::path_text(c.jpeg), now < 0 ? 0 : now, false};
            // What the TIFF held when it was converted, as its proof found the bytes decoded: one
            // changed since is no longer what its JPEG copies, and is never recycled on its strength.
            entry.source_hash = c.source_hash;
            list.push_back(std::move(entry));
        }
        if (auto saved = save_pending(file, list); !saved)
            std::fprintf(stderr,
                         "could not record %zu converted TIFF(s) for later recycling (%s); the conversions themselves "
                         "are unaffected, but recycling their originals will refuse until this is fixed\n",
                         report.converted.size(), saved.error().c_str());
    }
    gate->release();

    core::Json kept_notes = core::Json::array(), errors = core::Json::array();
    core::Json kept_plain = core::Json::array();
    for (std::size_t i = 0; i < report.kept.size() && i < kRunNotes; ++i) {
        const KeptTiff& kept = report.kept[i];
        kept_notes.push_back(core::path_text(kept.path) + " \u2014 " + joined(kept.reasons));
        // The same in plain words, for the page.
        kept_plain.push_back(core::path_text(kept.path.filename()) + " \u2014 " + joined(kept.plain));
    }
    for (std::size_t i = 0; i < report.errors.size() && i < kRunNotes; ++i)
        errors.push_back(core::path_text(report.errors[i].first) + " \u2014 " + report.errors[i].second);
    const std::string dest_text = core::path_text(dest);

    bool queued = false;
    std::string queue_note;
    const std::string already =
        "That folder was already in the import queue; the new copies are in it. Open Import and press Start.";
    if (report.converted_count == 0) {
        queue_note = "Nothing was converted, so nothing was queued. The source TIFFs are untouched.";
    } else {
        // The default folder lies in Orrerium's own data folder, which no folder the user
        // picks may be; it holds nothing but the copies made here, so it is queued as it is.
        // A folder given by the caller passes the queue's own checks.
        Result<bool> added = fail(std::string());
        if (given.empty()) {
            auto lib = open_catalog(ctx.state);
            if (!lib) added = fail(std::move(lib.error()));
            else if (auto row = queue::insert_folder_row(lib->conn, dest_text); !row) added = fail(std::move(row.error()));
            else added = row->id.has_value();
        } else if (auto row = queue::enqueue_folder(ctx.state, dest_text)) {
            added = true;
        } else if (row.error().find("already in the queue") != std::string::npos) {
            added = false;
        } else {
            added = fail(std::move(row.error()));
        }
        if (added) {
            queued = true;
            queue_note = *added ? "The converted copies are queued. Open Import and press Start to bring them into the "
                                  "vault the ordinary way."
                                : already;
        } else {
            queue_note = fmt::format(
                "The copies were written to {} but the import queue refused the folder: {} Nothing was lost \u2014 "
                "add the folder on the Import page by hand.",
                dest_text, added.error());
        }
    }

    core::Json out = core::Json::object();
    out["scanned"] = report.scanned;
    out["converted_to_jpeg"] = report.converted_count;
    out["already_converted"] = already_converted;
    out["kept"] = report.kept.size();
    out["kept_notes"] = std::move(kept_notes);
    out["kept_plain"] = std::move(kept_plain);
    out["errors"] = std::move(errors);
    out["dest_dir"] = dest_text;
    out["queued_for_import"] = queued;
    out["queue_note"] = queue_note;
    out["quality"] = quality;
    out["quality_note"] = quality_note;
    return out;
}

enum class Proof { Proven, NotProven, NotImported };

// The path's remainder below the library root, name by name; none outside it.
std::optional<std::string> library_rel(const fs::path& root, const std::string& path) {
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
    return core::path_text(rel);
}

// Removes the row of a photo whose library file has just gone to the Trash: its derived
// copies that no other row uses go there too, then, in one transaction, its artifacts, the
// rows that refer to it and the photo row, with a photo event. The errors, one sentence each.
std::vector<std::string> remove_photo_row(catalog::Connection& conn, const fs::path& root, int64_t photo_id) {
    std::vector<std::string> errors;
    std::string hash, rel;
    if (auto q = conn.prepare("SELECT hash, COALESCE(rel_path,'') FROM photos WHERE id=?1")) {
        q->bind(1, photo_id);
        if (auto r = q->step(); r && *r) {
            hash = q->column_text(0);
            rel = q->column_text(1);
        }
    }
    std::vector<file_guard::ArtifactRow> derived;
    if (auto q = conn.prepare("SELECT tier, rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1 AND tier<>'original_copy'")) {
        q->bind(1, photo_id);
        for (;;) {
            auto r = q->step();
            if (!r || !*r) break;
            derived.push_back({photo_id, q->column_text(0), q->column_text(1), q->column_int(2), q->column_opt_text(3)});
        }
    }
    // A derived file at its content's own name serves every row holding those bytes, and one
    // another photo's row names serves that photo: it stays for them. One that took a name of its
    // own (a file stood at the content's name) serves only this photo and goes with it. Each goes
    // only while it is the copy its row records (its place, length and content): another file
    // there stays, and the refusal says so.
    for (const auto& d : derived) {
        if (d.rel_path.empty()) continue;
        auto shared = library::derived_copy_accounted_for(conn, root, d.rel_path, hash, photo_id);
        if (!shared) {
            errors.push_back(fmt::format("Orrerium kept {}: it could not tell whether another photo uses it ({})",
                                         d.rel_path, shared.error()));
            continue;
        }
        if (*shared) continue;
        auto proven = file_guard::prove_artifact(file_guard::Roots::library_only(root), d, file_guard::Act::Recycle);
        if (!proven) {
            if (proven.error().kind != file_guard::Refusal::Kind::Missing) errors.push_back(proven.error().sentence);
            continue;
        }
        if (auto sent = recycle::recycle_proven(*proven); !sent) errors.push_back(sent.error());
    }
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) {
        errors.push_back(fmt::format("photo row {}: {}", photo_id, tx.error()));
        return errors;
    }
    // Every row that names the photo goes with it (its album memberships, tags, verdicts, ...):
    // none is left pointing at a photo that is gone, and the undo snapshot brings them back.
    if (auto done = catalog::remove_photo_rows(conn, photo_id); !done) {
        errors.push_back(fmt::format("photo row {}: {}", photo_id, done.error()));
        return errors;  // `tx` rolls back
    }
    ledger::PhotoEvent ev;
    ev.photo_id = photo_id;
    ev.hash = hash;
    ev.kind = ledger::PhotoEventKind::Recycled;
    if (!rel.empty()) ev.from_path = rel;
    ev.reason = ledger::reasons::kPhotoDeleted;
    ledger::record_photo_event(conn, ev);
    if (auto kept = tx->commit(); !kept) errors.push_back(fmt::format("photo row {}: {}", photo_id, kept.error()));
    return errors;
}

std::function<void()>& sent_observer() {
    static std::function<void()> observer;
    return observer;
}

std::function<void()>& sending_observer() {
    static std::function<void()> observer;
    return observer;
}

std::function<void()>& proven_observer() {
    static std::function<void()> observer;
    return observer;
}

// The source TIFF's send and the removal of its rows are one act of two steps: recorded before
// the send, so that a kill between the two is finished at the next launch (`settle_source_send`).
constexpr const char kSourceSendKind[] = "tiff_source_send";

void mark_pending_recycled(const std::string& path) {
    const fs::path file = pending_file_path();
    auto again = load_pending(file);
    for (auto& p : again)
        if (same_path(p.source_tiff, path)) {
            p.recycled = true;
            (void)save_pending(file, again);
            break;
        }
}

std::string recycled_summary(const std::string& path) {
    const std::string name = fs::path(path).filename().empty() ? path : fs::path(path).filename().string();
    return fmt::format("Recycled the source TIFF \"{}\" now that its converted copy is proven in the library", name);
}

std::vector<std::string> remove_photo_row(catalog::Connection& conn, const fs::path& root, int64_t photo_id);

// At launch, a source TIFF's send that a kill cut short: once the TIFF has left its place, its
// rows go too and its undo entry is closed as the command would have; while the very file its
// row means still stands there, nothing was sent and the entry is taken back. Another file at
// its place is left for the user to look at (the record stays, stuck).
Status settle_source_send(catalog::Connection& conn, const file_guard::Roots& roots, const move_intent::Intent& i) {
    const auto& p = i.payload;
    if (!p.contains("path") || !p["path"].is_string()) return fail("its record does not name the TIFF");
    const std::string path = p["path"].get<std::string>();
    const std::optional<int64_t> photo =
        p.contains("photo_id") && p["photo_id"].is_number_integer() ? std::optional(p["photo_id"].get<int64_t>()) : std::nullopt;
    const std::optional<int64_t> entry =
        p.contains("undo_entry") && p["undo_entry"].is_number_integer() ? std::optional(p["undo_entry"].get<int64_t>()) : std::nullopt;
    journal::OfferedEntries older;
    // [id, state] from an older version; [id, state, finished_at, last_seq] since.
    if (p.contains("older") && p["older"].is_array())
        for (const auto& o : p["older"])
            if (o.is_array() && o.size() >= 2 && o[0].is_number_integer() && o[1].is_string()) {
                journal::OfferedEntry e{o[0].get<int64_t>(), o[1].get<std::string>()};
                if (o.size() == 4 && o[2].is_number_integer()) e.finished_at = o[2].get<int64_t>();
                if (o.size() == 4 && o[3].is_number_integer()) e.last_seq = o[3].get<int64_t>();
                older.push_back(std::move(e));
            }
    bool row = false;
    if (photo)
        if (auto q = conn.prepare("SELECT COUNT(*) FROM photos WHERE id=?1")) {
            q->bind(1, *photo);
            if (auto r = q->step(); r && *r) row = q->column_int(0) > 0;
        }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Still at its place: the send never happened, unless another file took its place.
        if (photo && row)
            if (auto held = file_guard::prove_photo(conn, roots, *photo, file_guard::Act::Recycle); !held)
                return fail(fmt::format("{} stands where the TIFF was, but it is not the file its row means: {}", path,
                                        held.error().what));
        if (entry) journal::withdraw_entry(conn, *entry, older);
        return {};
    }
    // Gone from its place: the Trash took it, and its rows follow.
    if (photo && row)
        if (auto errors = remove_photo_row(conn, roots.library, *photo); !errors.empty()) {
            std::string all;
            for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
            return fail(all);
        }
    if (entry) journal::close_journal_entry(conn, *entry, recycled_summary(path));
    mark_pending_recycled(path);
    return {};
}

std::string journal_id(std::string_view path_text) {
    std::string folded(path_text);
    for (char& ch : folded)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    platform::Blake3 h;
    h.update(folded);
    return h.hex(8);
}

bool other_bytes(const file_guard::Refusal& r) {
    return r.kind == file_guard::Refusal::Kind::Content || r.kind == file_guard::Refusal::Kind::Size;
}

std::string changed_since(const std::string& path) {
    return fmt::format("\"{}\" was KEPT: it has changed since it was converted, so its JPEG is no longer a copy of it. "
                       "Nothing was recycled. Convert it again, import the new JPEG, and then it can go.",
                       path);
}

Result<core::Json> tiff_convert_recycle_original(command::CallContext& ctx, std::string path_arg, std::string confirm) {
    const std::string path = trimmed(path_arg);
    const auto list = load_pending(pending_file_path());
    const auto entry = std::find_if(list.begin(), list.end(),
                                    [&](const PendingTiffConversion& p) { return same_path(p.source_tiff, path); });
    if (entry == list.end())
        return fail(fmt::format("\"{}\" was KEPT: Orrerium has no record of ever converting this TIFF, so it cannot "
                                "prove a library copy exists. Nothing was recycled.",
                                path));
    // One action at a time writes the undo journal: with a job running, its open entry would
    // take this recycle as its own.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(jobs::kGateBusy);
    auto lib = open_catalog(ctx.state);
    if (!lib) return fail(std::move(lib.error()));

    std::optional<Proof> proof;
    std::string unproven_why;
    const std::string hash = trimmed(entry->jpeg_hash);
    if (!hash.empty()) {
        std::vector<int64_t> ids;
        bool query_ok = false;
        if (auto st = lib->conn.prepare("SELECT id FROM photos WHERE hash=?1 ORDER BY id")) {
            st->bind(1, hash);
            query_ok = true;
            for (;;) {
                auto more = st->step();
                if (!more) {
                    query_ok = false;
                    break;
                }
                if (!*more) break;
                ids.push_back(st->column_int(0));
            }
        }
        if (query_ok && !ids.empty()) {
            // The copy is proven by its bytes, as its row records them: a file cut short, another
            // picture at its place or a link there is no copy of the TIFF.
            proof = Proof::NotProven;
            const auto roots = file_guard::Roots::of(lib->root, ctx.state.settings_copy());
            for (const int64_t id : ids) {
                auto proven = file_guard::prove_photo(lib->conn, roots, id, file_guard::Act::Examine);
                if (proven) {
                    proof = Proof::Proven;
                    break;
                }
                if (unproven_why.empty()) unproven_why = proven.error().what;
            }
        }
    }
    if (!proof) {
        if (!core::is_plain_file(entry->staged_jpeg))
            return fail(fmt::format(
                "\"{}\" was KEPT, and it is the only copy of this photograph Orrerium can see. The converted JPEG was "
                "never imported and the converted file itself is no longer at {} either, so there is nothing left to "
                "import and nothing to prove the source TIFF against. Nothing was recycled. Convert this TIFF again, "
                "import the result, and then the source TIFF can go.",
                path, entry->staged_jpeg));
        proof = Proof::NotImported;
    }

    auto home = platform::data_home_dir();
    const fs::path journals = (home ? *home : fs::path()) / recycle::kJournalFolder;
    if (!home) return fail("could not find Orrerium's data folder, so nothing was recycled");
    if (auto made = file_acts::own_record_folder(*home, recycle::kJournalFolder, true, /*data_home=*/true); !made)
        return fail(fmt::format("could not create {}: {}", core::path_text(journals), made.error()));

    const std::string typed = trimmed(confirm);
    if (typed != "DELETE")
        return fail(fmt::format("Typed-word gate failed: expected the exact word \"DELETE\", got \"{}\". Nothing was "
                                "recycled \u2014 the source TIFF is untouched.",
                                typed));
    if (*proof == Proof::NotImported)
        return fail(fmt::format("\"{}\" was KEPT: its converted copy is not in the library yet \u2014 the queued JPEG "
                                "has not been imported. Nothing was recycled. Open Import and press Start, then try "
                                "again.",
                                path));
    if (*proof == Proof::NotProven)
        return fail(fmt::format("\"{}\" was KEPT: the converted copy's catalog row exists but its file is not the "
                                "copy it records ({}). Nothing was recycled \u2014 recycling the source TIFF now "
                                "would lose the photograph.",
                                path, unproven_why));
    // The protected copy is the backup of the library: nothing here may remove a file of it.
    if (auto refusal = library::refuse_inside_protected_copy(path)) return fail(*refusal);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fmt::format("{} is not a file; nothing to recycle.", path));
    const auto size = static_cast<int64_t>(st.st_size);

    // The TIFF is a photo of the library: the guard proves it is the file its row means, and
    // the row goes with it (its undo brings both back).
    const settings::Settings settings = ctx.state.settings_copy();
    std::optional<int64_t> tiff_photo;
    std::optional<file_guard::Proven> proven;
    if (const auto rel = library_rel(lib->root, path))
        if (auto q = lib->conn.prepare("SELECT id FROM photos WHERE rel_path=?1 LIMIT 1")) {
            q->bind(1, *rel);
            if (auto r = q->step(); r && *r) tiff_photo = q->column_int(0);
        }
    if (tiff_photo) {
        auto held = file_guard::prove_photo(lib->conn, file_guard::Roots::of(lib->root, settings), *tiff_photo,
                                            file_guard::Act::Recycle);
        if (!held && !entry->source_hash.empty() && other_bytes(held.error())) return fail(changed_since(path));
        if (!held)
            return fail(fmt::format("\"{}\" was KEPT: {}. Nothing was recycled.", path, held.error().what));
        proven = std::move(*held);
        // The bytes proven, not a read of its own: a TIFF changed since it was converted is no
        // longer what its JPEG copies.
        if (!entry->source_hash.empty() && proven->hash() != entry->source_hash) return fail(changed_since(path));
    } else {
        // A TIFF no row names is proven by the bytes it held when it was converted, read again
        // through a descriptor that followed no link: the proof then goes with it to the Trash.
        if (entry->source_hash.empty())
            return fail(fmt::format("\"{}\" was KEPT: Orrerium kept no record of the bytes it held when it was "
                                    "converted, so nothing proves it is still that TIFF. Nothing was recycled. Convert "
                                    "it again, import the new JPEG, and then it can go.",
                                    path));
        auto held = file_guard::prove_found(fs::path(path), static_cast<uint64_t>(size), entry->source_hash,
                                            file_guard::Act::Recycle, path);
        if (!held && other_bytes(held.error())) return fail(changed_since(path));
        if (!held)
            return fail(fmt::format("\"{}\" was KEPT: {}. Nothing was recycled.", path, held.error().what));
        proven = std::move(*held);
    }

    const std::string op = "tiffconvert-" + journal_id(path);
    if (proven)
        if (auto same = proven->still_the_same(); !same)
            return fail(fmt::format("\"{}\" was KEPT: {}. Nothing was recycled.", path, same.error().what));
    if (proven_observer()) proven_observer()();
    // The undo item is written before the file leaves, so that a kill right after the Trash
    // took it still leaves the way back; when nothing left after all, the entry is taken back.
    // The send and the rows that follow it are recorded first: a kill between the two leaves
    // what the next launch finishes, never a row naming a file in the Trash. The entry, its item
    // and that record land in one commit: a kill before it leaves no entry open that no record
    // names (which the launch could not settle, offered as an undo of a TIFF that never left)
    // and the undo the user had still on offer.
    const auto older = journal::offered_entries(lib->conn);
    std::optional<int64_t> undo;
    move_intent::Intent record;
    record.kind = kSourceSendKind;
    record.from_path = library_rel(lib->root, path).value_or(path);
    record.to_path = record.from_path;
    record.payload = core::Json{{"path", path}, {"photo_id", tiff_photo ? core::Json(*tiff_photo) : core::Json()}};
    core::Json offered = core::Json::array();
    for (const auto& e : older)
        offered.push_back(core::Json::array(
            {e.id, e.state, e.finished_at ? core::Json(*e.finished_at) : core::Json(), e.last_seq}));
    record.payload["older"] = std::move(offered);
    const auto begun = move_intent::begin_with(lib->conn, record, [&](move_intent::Intent& i) {
        undo = journal::open_journal_entry(lib->conn, "recycle_meme_files", std::nullopt);
        if (undo) {
            if (tiff_photo) (void)journal::journal_photo(lib->conn, *undo, *tiff_photo, lib->root);
            // The bytes the guard proved, never a read of the path again: another file there by
            // now would be recorded as what the undo brings back, and the TIFF could never come
            // back.
            else
                (void)journal::journal_plain_file(lib->conn, *undo, path, static_cast<int64_t>(proven->size()),
                                                  std::nullopt, proven->hash());
        }
        i.payload["undo_entry"] = undo ? core::Json(*undo) : core::Json();
    });
    if (!begun)
        return fail(fmt::format("\"{}\" was KEPT: Orrerium could not record its removal ({}). Nothing was recycled.",
                                path, begun.error()));
    // The proof goes down with the path: a file put at the TIFF's name since it was proven is
    // not the TIFF, and stays where it is.
    recycle::ProvenBatch batch;
    batch.add(path, std::move(*proven));
    if (sending_observer()) sending_observer()();
    auto sent = recycle::recycle_with_quota_guard(lib->conn, op, journals / (op + ".jsonl"), {fs::path(path)},
                                                  batch.sender());
    if (sent_observer()) sent_observer()();
    if (!sent || sent->files_recycled == 0) {
        if (undo) journal::withdraw_entry(lib->conn, *undo, older);
        (void)move_intent::reverse(lib->conn, record.id);
        if (!sent) return fail(std::move(sent.error()));
        if (const std::string changed = batch.changed(path); !changed.empty())
            return fail(fmt::format("\"{}\" was KEPT: {}. Nothing was recycled.", path, changed));
    } else if (undo) {
        journal::close_journal_entry(lib->conn, *undo, recycled_summary(path));
    }
    // The TIFF's row and its derived copies leave with it: the catalog names no file that is
    // in the Trash.
    std::vector<std::string> row_errors;
    if (tiff_photo && sent->files_recycled > 0) row_errors = remove_photo_row(lib->conn, lib->root, *tiff_photo);
    // A row that could not be removed stays recorded: the next launch tries again.
    if (sent->files_recycled > 0 && row_errors.empty()) (void)move_intent::complete(lib->conn, record.id);
    mark_pending_recycled(path);

    core::Json out = core::Json::object();
    out["files_recycled"] = sent->files_recycled;
    out["bytes_recycled"] = sent->bytes_recycled;
    out["verdict"] = std::string(trashroom::verdict_name(sent->fit.verdict));
    out["explanation"] = sent->fit.explanation;
    core::Json errors = sent->errors;
    for (auto& e : row_errors) errors.push_back(std::move(e));
    out["errors"] = std::move(errors);
    return out;
}

}  // namespace

void observe_source_sent(std::function<void()> observer) { sent_observer() = std::move(observer); }
void observe_source_sending(std::function<void()> observer) { sending_observer() = std::move(observer); }
void observe_source_proven(std::function<void()> observer) { proven_observer() = std::move(observer); }

void register_commands(command::CommandTable& table) {
    move_intent::register_launch_settler(kSourceSendKind, &settle_source_send);
    table.bind<&tiff_convert_status>("tiff_convert_status");
    table.bind<&tiff_convert_run>("tiff_convert_run");
    table.bind<&tiff_convert_recycle_original>("tiff_convert_recycle_original");
}

}  // namespace tiffconvert
