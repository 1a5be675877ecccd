// The black-out and its undo: the two commands that replace the best copy of a photo, and
// the launch-time completion of a replacement a crash cut short.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "command/call_context.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "fullcopy/refresh.h"
#include "imaging/phash.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "ledger/ledger.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "recycle/recycle.h"
#include "redact/exif_clean.h"
#include "redact/redact.h"
#include "redact/survey.h"
#include "redact/writers.h"

namespace redact {

namespace fs = std::filesystem;
using umbra::redact::Quad;

namespace {

std::function<void(std::string_view)>& hook() {
    static std::function<void(std::string_view)> h;
    return h;
}
void step(std::string_view name) {
    if (hook()) hook()(name);
}

std::string shown(const fs::path& p) { return core::path_text(p); }
fs::path part_of(const fs::path& p) { return fs::path(p.string() + ".part"); }

bool plain_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec)) && !ec;
}
bool nothing_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

std::optional<std::string> hash_of(const fs::path& p) {
    if (!plain_file_at(p)) return std::nullopt;
    auto h = library::hash_file(p);
    if (!h) return std::nullopt;
    return library::hash_hex(*h);
}

// Writes a new file only where nothing stands, and forces it and its folder to disk.
Status write_new_synced(const fs::path& path, std::span<const uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(std::string(std::strerror(e)));
        }
        at += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(std::string(std::strerror(e)));
    }
    if (::close(fd) != 0) return fail(std::string(std::strerror(errno)));
    if (auto synced = platform::sync_folder(path.parent_path()); !synced) return fail(synced.error());
    return {};
}

void delete_thumbnail(const fs::path& root, const settings::Settings& s, std::string_view name, std::string_view hash) {
    const auto filing = library::picture_filing_root(root, s, name);
    std::error_code ec;
    fs::remove(library::bucketed_path(filing.thumbs, hash), ec);
}

struct SwapRow {
    int64_t op_id = 0;
    std::string kind;
    int64_t photo_id = 0;
    fs::path photo;
    std::string original_name;
    std::string pre_hash, post_hash;
    int64_t pre_size = 0, post_size = 0;
};

Status record_swap(catalog::Connection& conn, const SwapRow& r) {
    auto ins = conn.prepare(
        "INSERT INTO redact_swaps(op_id, kind, photo_id, photo_path, original_name, pre_hash, pre_size, post_hash, "
        "post_size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!ins) return fail(std::move(ins.error()));
    ins->bind(1, r.op_id).bind(2, r.kind).bind(3, r.photo_id).bind(4, shown(r.photo)).bind(5, r.original_name);
    ins->bind(6, r.pre_hash).bind(7, r.pre_size).bind(8, r.post_hash).bind(9, r.post_size);
    return ins->run();
}

void forget_swap(catalog::Connection& conn, int64_t op_id) {
    if (auto d = conn.prepare("DELETE FROM redact_swaps WHERE op_id=?1")) {
        d->bind(1, op_id);
        (void)d->run();
    }
}

// The catalog side of a finished swap, in one transaction that also removes its record.
Status record_outcome(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, const SwapRow& r,
                      bool blackened, std::optional<uint64_t> phash) {
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx.error()));
    const std::string& hash = blackened ? r.post_hash : r.pre_hash;
    const int64_t size = blackened ? r.post_size : r.pre_size;
    auto up = conn.prepare("UPDATE photos SET hash=?1, size=?2, content_hash=NULL, has_thumb=0, phash=?4 WHERE id=?3");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, hash).bind(2, size).bind(3, r.photo_id);
    if (phash) up->bind(4, static_cast<int64_t>(*phash));
    else up->bind_null(4);
    if (auto done = up->run(); !done) return fail(std::move(done.error()));
    // The hash is the file's own now, whichever way the swap went.
    if (auto recorded = file_guard::record_content(conn, r.photo_id, hash, static_cast<uint64_t>(size)); !recorded)
        return fail(std::move(recorded.error()));
    auto op = blackened ? conn.prepare(
                              "UPDATE redact_ops SET state='blackened', pre_hash=?1, pre_size=?2, post_hash=?3, "
                              "post_size=?4, at=datetime('now','localtime') WHERE id=?5")
                        : conn.prepare("UPDATE redact_ops SET state='undone', at=datetime('now','localtime') WHERE id=?1");
    if (!op) return fail(std::move(op.error()));
    if (blackened) op->bind(1, r.pre_hash).bind(2, r.pre_size).bind(3, r.post_hash).bind(4, r.post_size).bind(5, r.op_id);
    else op->bind(1, r.op_id);
    if (auto done = op->run(); !done) return fail(std::move(done.error()));
    fullcopy::refresh_derivatives(conn, root, s, r.photo_id, hash);
    if (auto d = conn.prepare("DELETE FROM photo_text WHERE photo_id=?1")) {
        d->bind(1, r.photo_id);
        (void)d->run();
    }
    forget_swap(conn, r.op_id);
    return tx->commit();
}

void ledger_entry(catalog::Connection& conn, const SwapRow& r, bool blackened) {
    ledger::PhotoEvent e;
    e.photo_id = r.photo_id;
    e.hash = r.pre_hash;
    if (blackened) {
        e.kind = ledger::PhotoEventKind::Recycled;
        e.from_path = shown(r.photo);
        e.reason =
            "cut a region out first, proved it safe on disk, then blacked the region out on the best copy \u2014 the "
            "untouched best copy went to the Recycle Bin";
    } else {
        e.kind = ledger::PhotoEventKind::Restored;
        e.to_path = shown(r.photo);
        e.reason = "undid a black-out, so the best copy came back from the Trash";
    }
    ledger::record_photo_event(conn, e);
}

// The Trash items that were sent from `photo`, in listing order.
std::vector<recycle::BinItem> bin_items_for(const fs::path& photo) {
    const std::string want = core::normalize_path(photo);
    std::vector<recycle::BinItem> out;
    for (auto& item : recycle::list_bin_on_worker())
        if (core::normalize_path(fs::path(item.original_parent) / item.name) == want) out.push_back(std::move(item));
    return out;
}

std::optional<int64_t> op_time(catalog::Connection& conn, int64_t op_id) {
    auto t = conn.query_int("SELECT CAST(strftime('%s', at, 'utc') AS INTEGER) FROM redact_ops WHERE id=?1", op_id);
    if (!t || !*t) return std::nullopt;
    return **t;
}

}  // namespace

void set_swap_step_hook(std::function<void(std::string_view)> h) { hook() = std::move(h); }

std::optional<std::size_t> pick_bin_item(const std::vector<int64_t>& times, std::optional<int64_t> at) {
    std::optional<std::size_t> best;
    if (at) {
        for (std::size_t i = 0; i < times.size(); ++i) {
            const int64_t d = times[i] > *at ? times[i] - *at : *at - times[i];
            if (d > 86400) continue;
            if (!best) {
                best = i;
                continue;
            }
            const int64_t bd = times[*best] > *at ? times[*best] - *at : *at - times[*best];
            if (d < bd || (d == bd && times[i] > times[*best])) best = i;
        }
        return best;
    }
    for (std::size_t i = 0; i < times.size(); ++i)
        if (!best || times[i] >= times[*best]) best = i;
    return best;
}

// ---- redact_blacken -------------------------------------------------------------------------

Result<core::Json> redact_blacken(command::CallContext& ctx, int64_t op_id) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    const std::string closing(kClosing);
    SwapRow swap;
    uint64_t pixels = 0;
    {
        auto lib = open_ops_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        auto& conn = lib->conn;
        std::string cut_path_text, cut_hash, quad_text, state;
        {
            auto q = conn.prepare(
                "SELECT photo_id, source_abs_path, cut_abs_path, cut_sha256, quad_json, state FROM redact_ops WHERE id=?1");
            if (!q) return fail(std::string("Orrerium has no record of that cut any more."));
            q->bind(1, op_id);
            auto row = q->step();
            bool nulls = false;
            if (row && *row)
                for (int c = 0; c < 6; ++c) nulls |= q->is_null(c);
            if (!row || !*row || nulls) return fail(std::string("Orrerium has no record of that cut any more."));
            swap.photo_id = q->column_int(0);
            swap.photo = fs::path(q->column_text(1));
            cut_path_text = q->column_text(2);
            cut_hash = q->column_text(3);
            quad_text = q->column_text(4);
            state = q->column_text(5);
        }
        if (state != "cut") return fail(std::string("That cut has already been acted on."));
        const fs::path cut_path(cut_path_text);
        if (!plain_file_at(cut_path))
            return fail("The cut copy of this photo is not at " + shown(cut_path) +
                        " any more, so its region was NOT blacked out on the best copy \u2014 it is still the only copy.");
        auto cut_digest = library::hash_file(cut_path);
        if (!cut_digest)
            return fail("Orrerium could not read the cut copy at " + shown(cut_path) + " to check it (" +
                        cut_digest.error().message + "), so its region was left alone.");
        if (library::hash_hex(*cut_digest) != cut_hash)
            return fail("The cut copy at " + shown(cut_path) +
                        " is not the file that was filed (its contents changed), so its region was NOT blacked out on the "
                        "best copy.");
        const fs::path& photo = swap.photo;
        if (!plain_file_at(photo)) return fail(shown(photo) + " is not on disk any more \u2014 nothing was blacked out.");
        auto row = photo_row(conn, swap.photo_id);
        if (!row) return fail(std::move(row.error()));
        swap.original_name = row->original_name;
        if (row->raw_linked)
            return fail("This photo's best copy is a RAW file. Orrerium never writes into a RAW. " + closing);
        const std::string ext = name_extension(row->original_name);
        const std::string not_yet = "Orrerium does not black out a ." + ext + " file in place yet. " + closing;
        static const char* kOwn[] = {"jpg", "jpeg", "png", "gif", "webp", "tif", "tiff", "bmp"};
        if (std::find(std::begin(kOwn), std::end(kOwn), ext) == std::end(kOwn)) return fail(not_yet);
        auto quad = read_quad_json(quad_text);
        if (!quad) return fail("Orrerium could not read back the selection (" + quad.error() + ").");
        auto read = library::read_file_hashed(photo, UINT64_MAX);
        if (!read)
            return fail("Orrerium could not read " + shown(photo) + " to black it out (" + read.error().message + ").");
        const std::vector<uint8_t>& bytes = read->bytes;
        swap.pre_hash = library::hash_hex(read->digest);
        swap.pre_size = static_cast<int64_t>(bytes.size());
        auto made = make_blacked_out_copy(bytes, ext, *quad, photo);
        if (!made) return fail(std::move(made.error()));
        pixels = made->pixels;
        const Bytes* fresh = &made->bytes;

        // The swap. The new copy and its folder are on disk and the swap is recorded before
        // the best copy leaves, so a crash at any point can be finished or undone at launch.
        const fs::path part = part_of(photo);
        if (auto written = write_new_synced(part, *fresh); !written)
            return fail(write_failed_message(part, photo, written.error(), written.error() != std::strerror(EEXIST)));
        step("written");
        swap.kind = "blacken";
        swap.op_id = op_id;
        swap.post_hash = platform::blake3_hex(*fresh);
        swap.post_size = static_cast<int64_t>(fresh->size());
        if (auto recorded = record_swap(conn, swap); !recorded) {
            std::error_code ec;
            fs::remove(part, ec);
            return fail(std::move(recorded.error()));
        }
        step("recorded");
        auto recycled = recycle::recycle_path_guarded(photo);
        if (!recycled || !recycled->recycled) {
            std::error_code ec;
            fs::remove(part, ec);
            forget_swap(conn, op_id);
            if (!recycled) return fail(std::move(recycled.error()));
            return fail(shown(photo) + " could not be found to recycle \u2014 nothing was changed.");
        }
        step("recycled");
        if (auto placed = platform::rename_no_replace(part, photo); !placed)
            return fail("The best copy was recycled but Orrerium could not put the blacked-out copy at " + shown(photo) + " (" +
                        placed.error() + "). Restore the best copy from the Trash.");
        (void)platform::sync_folder(photo.parent_path());
        step("renamed");
        auto on_disk = library::hash_file(photo);
        if (!on_disk) return fail(std::move(on_disk.error().message));
        swap.post_hash = library::hash_hex(*on_disk);
        std::error_code ec;
        const auto length = fs::file_size(photo, ec);
        swap.post_size = ec ? 0 : static_cast<int64_t>(length);
        const auto phash = phash::phash_of_path(photo);
        if (auto done = record_outcome(conn, lib->root, lib->settings, swap, true, phash); !done) return fail(std::move(done.error()));
        step("committed");
        delete_thumbnail(lib->root, lib->settings, swap.original_name, swap.pre_hash);
        ledger_entry(conn, swap, true);
    }
    gate->release();
    (void)jobs::start_thumb_regen(ctx.state, false, true);
    core::Json out = core::Json::object();
    out["blackened"] = true;
    out["pixels"] = pixels;
    out["photo_id"] = swap.photo_id;
    return out;
}

// ---- redact_undo_last -----------------------------------------------------------------------

Result<core::Json> redact_undo_last(command::CallContext& ctx, int64_t op_id) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    SwapRow swap;
    {
        auto lib = open_ops_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        auto& conn = lib->conn;
        std::string state;
        {
            auto q = conn.prepare(
                "SELECT photo_id, source_abs_path, post_hash, post_size, pre_hash, pre_size, state FROM redact_ops WHERE id=?1");
            const std::string gone = "Orrerium has no record of that action any more.";
            if (!q) return fail(gone);
            q->bind(1, op_id);
            auto row = q->step();
            bool nulls = false;
            if (row && *row)
                for (int c = 0; c < 7; ++c) nulls |= q->is_null(c);
            if (!row || !*row || nulls) return fail(gone);
            swap.op_id = op_id;
            swap.kind = "undo";
            swap.photo_id = q->column_int(0);
            swap.photo = fs::path(q->column_text(1));
            swap.post_hash = q->column_text(2);
            swap.post_size = q->column_int(3);
            swap.pre_hash = q->column_text(4);
            swap.pre_size = q->column_int(5);
            state = q->column_text(6);
        }
        if (state != "blackened") return fail(std::string("There is nothing to undo for that cut."));
        const fs::path& photo = swap.photo;
        const std::string changed = shown(photo) + " has changed since Orrerium blacked it out, so undo refuses to touch it.";
        if (hash_of(photo) != swap.post_hash) return fail(changed);
        if (auto row = photo_row(conn, swap.photo_id)) swap.original_name = row->original_name;
        else swap.original_name = core::path_text(photo.filename());

        const auto when = op_time(conn, op_id);
        const auto items = bin_items_for(photo);
        std::vector<int64_t> times;
        for (const auto& i : items) times.push_back(i.deleted_at);
        const auto pick = pick_bin_item(times, when);
        if (!pick)
            return fail(std::string(
                "The best copy is no longer in the Trash, so it could not be put back. The Trash may have been emptied "
                "since."));

        const fs::path part = part_of(photo);
        if (auto recorded = record_swap(conn, swap); !recorded) return fail(std::move(recorded.error()));
        step("recorded");
        if (auto aside = platform::rename_no_replace(photo, part); !aside) {
            forget_swap(conn, op_id);
            return fail("Orrerium could not move the blacked-out copy aside to restore the best copy (" + aside.error() + ").");
        }
        (void)platform::sync_folder(photo.parent_path());
        step("moved-aside");
        if (auto back = recycle::restore_from_bin_on_worker({items[*pick]}); !back) {
            (void)platform::rename_no_replace(part, photo);
            forget_swap(conn, op_id);
            return fail("The best copy could not be taken back out of the Trash: " + back.error());
        }
        (void)platform::sync_folder(photo.parent_path());
        step("restored");
        if (hash_of(photo) != swap.pre_hash) {
            const std::string intro =
                "The Trash gave back a different photo than the one Orrerium recycled when it blacked this out.";
            auto again = recycle::recycle_path_guarded(photo);
            std::string text;
            if (again && (again->recycled || again->missing)) {
                if (auto moved = platform::rename_no_replace(part, photo); moved)
                    text = intro + " Orrerium put that photo back in the Trash. Nothing was changed: " + shown(photo) +
                           " still holds your blacked-out photo. Try Undo again, or restore the best copy from the Trash "
                           "yourself.";
                else
                    text = intro + " Orrerium put that photo back in the Trash, but could not move your blacked-out copy back to " +
                           shown(photo) + " (" + moved.error() + "). Your blacked-out copy is safe at " + shown(part) + ".";
            } else {
                const std::string why = again ? std::string("it was not recycled") : again.error();
                text = intro + " Orrerium could not put it back in the Trash (" + why + "). The photo now at " + shown(photo) +
                       " is that other one, and your blacked-out copy is safe at " + shown(part) + ". Nothing was deleted.";
            }
            forget_swap(conn, op_id);
            return fail(std::move(text));
        }
        (void)recycle::recycle_path_guarded(part);
        step("recycled-copy");
        const auto phash = phash::phash_of_path(photo);
        if (auto done = record_outcome(conn, lib->root, lib->settings, swap, false, phash); !done) return fail(std::move(done.error()));
        step("committed");
        delete_thumbnail(lib->root, lib->settings, core::path_text(photo.filename()), swap.post_hash);
        ledger_entry(conn, swap, false);
    }
    gate->release();
    (void)jobs::start_thumb_regen(ctx.state, false, true);
    core::Json out = core::Json::object();
    out["restored"] = true;
    out["photo_id"] = swap.photo_id;
    return out;
}

// ---- launch ---------------------------------------------------------------------------------

void finish_interrupted_swaps(const fs::path& root, const settings::Settings& s) {
    auto conn = catalog::open_catalog(root);
    if (!conn) return;
    // Nothing to do in a library that never redacted anything.
    auto has = conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='redact_swaps'");
    if (!has || !*has || **has == 0) return;
    std::vector<SwapRow> rows;
    if (auto q = conn->prepare(
            "SELECT op_id, kind, photo_id, photo_path, original_name, pre_hash, pre_size, post_hash, post_size FROM "
            "redact_swaps ORDER BY op_id")) {
        while (true) {
            auto more = q->step();
            if (!more || !*more) break;
            rows.push_back({q->column_int(0), q->column_text(1), q->column_int(2), fs::path(q->column_text(3)),
                            q->column_text(4), q->column_text(5), q->column_text(7), q->column_int(6), q->column_int(8)});
        }
    }
    for (const SwapRow& r : rows) {
        const fs::path part = part_of(r.photo);
        const auto at_photo = hash_of(r.photo);
        const auto at_part = hash_of(part);
        const bool photo_gone = nothing_at(r.photo);
        const auto log = [&](std::string_view what) {
            std::fprintf(stderr, "redaction of %s (operation %lld): %.*s\n", shown(r.photo).c_str(),
                         static_cast<long long>(r.op_id), static_cast<int>(what.size()), what.data());
        };
        const auto complete = [&](bool blackened) {
            if (auto done = record_outcome(*conn, root, s, r, blackened, phash::phash_of_path(r.photo)); !done) {
                log("the files are in place but the catalog could not be brought up to date: " + done.error());
                return;
            }
            delete_thumbnail(root, s, blackened ? r.original_name : core::path_text(r.photo.filename()),
                             blackened ? r.pre_hash : r.post_hash);
            ledger_entry(*conn, r, blackened);
            log(blackened ? "finished the black-out a crash interrupted" : "finished the undo a crash interrupted");
        };
        if (r.kind == "blacken") {
            if (at_photo == r.post_hash) {
                complete(true);
            } else if (photo_gone && at_part == r.post_hash) {
                if (auto placed = platform::rename_no_replace(part, r.photo); !placed) {
                    log("could not put the blacked-out copy in place: " + placed.error());
                    continue;
                }
                (void)platform::sync_folder(r.photo.parent_path());
                complete(true);
            } else if (at_photo == r.pre_hash) {
                // The best copy never left: the new copy goes to the Trash, nothing else changes.
                if (at_part == r.post_hash) (void)recycle::recycle_path_guarded(part);
                forget_swap(*conn, r.op_id);
                log("undid the black-out a crash interrupted; the best copy is untouched");
            } else {
                log("left as it is: the files on disk match neither side of the black-out");
            }
        } else {
            if (at_photo == r.pre_hash) {
                if (at_part == r.post_hash) (void)recycle::recycle_path_guarded(part);
                complete(false);
            } else if (at_photo == r.post_hash) {
                forget_swap(*conn, r.op_id);
                log("undo had not begun; nothing was changed");
            } else if (at_part == r.post_hash && (photo_gone || at_photo)) {
                if (!photo_gone) {
                    auto sent = recycle::recycle_path_guarded(r.photo);
                    if (!sent || !sent->recycled) {
                        log("left as it is: another file stands at the photo's place");
                        continue;
                    }
                }
                if (auto back = platform::rename_no_replace(part, r.photo); !back) {
                    log("could not move the blacked-out copy back: " + back.error());
                    continue;
                }
                (void)platform::sync_folder(r.photo.parent_path());
                forget_swap(*conn, r.op_id);
                log("reversed the undo a crash interrupted; the blacked-out copy is back in place");
            } else {
                log("left as it is: the files on disk match neither side of the undo");
            }
        }
    }
}

}  // namespace redact
