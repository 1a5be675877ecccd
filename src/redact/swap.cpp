// The black-out and its undo: the two commands that replace the best copy of a photo, and
// the launch-time completion of a replacement a crash cut short.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/intent_progress.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/protected_copy_rows.h"
#include "library/proven_read.h"
#include "library/staged_place.h"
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

// The photo's file at `photo` (its whole path, under the library or another root) proven to hold
// `size` bytes hashing to `hash`, held open for a read of its own; the guard's refusal otherwise.
file_guard::Guarded<file_guard::Proven> prove_at(const file_guard::Roots& roots, const fs::path& photo, int64_t size,
                                                 const std::string& hash) {
    return file_guard::prove_file(roots, core::path_text(photo), static_cast<uint64_t>(std::max<int64_t>(size, 0)), hash,
                                  file_guard::Act::Examine, shown(photo));
}

// Puts the swap's blacked-out copy at `part` (beside the photo) in the photo's place only as the
// copy the swap recorded: proven there by its bytes, held, and given the photo's name through the
// folder its proof holds while the name `part` still leads to that very file. A file another
// program put at `part` since the launch looked at it stays where it is; nothing takes the
// photo's name then.
Status put_blacked_out_copy(const file_guard::Roots& roots, const fs::path& part, const fs::path& photo, int64_t size,
                            const std::string& hash) {
    const auto bytes = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    auto staged = file_guard::prove_file(roots, core::path_text(part), bytes, hash, file_guard::Act::Move, shown(part));
    if (!staged) return fail(staged.error().what);
    if (auto placed = library::place_staged(*staged, hash, bytes, core::path_text(photo.filename())); !placed)
        return fail(std::move(placed.error().message));
    return {};
}

// The token a swap's own new copy carries in the name its record names (the staging name of
// the photo's place, `own_file::staging_path`); empty for a name of an older version's.
std::string token_of_part(const fs::path& part) {
    constexpr std::string_view kStaging = ".qz-own-";
    const std::string name = part.filename().string();
    if (!name.starts_with(kStaging)) return {};
    const auto end = name.find('-', kStaging.size());
    if (end == std::string::npos) return {};
    return name.substr(kStaging.size(), end - kStaging.size());
}

// Removes the swap's own new copy, by the token the name its record names carries; nothing else.
void remove_own_part(const fs::path& part) {
    if (const std::string token = token_of_part(part); !token.empty())
        (void)file_acts::remove_own_temporary(part, token);
}

// Writes the run's own new file `path` into `folder` (the folder it lies in, held open since
// the photo was proven there): created exclusively (never through a link), written whole,
// forced to disk with its folder. A failure removes what was created and nothing else.
Status write_own_synced(const library::HeldFolder& folder, const fs::path& path, std::span<const uint8_t> bytes) {
    const int fd = folder.create(path.filename().string(), O_WRONLY);
    if (fd < 0) return fail(fmt::format("{} could not be created: {}", shown(path), std::strerror(errno)));
    step("creating");
    const auto remove_made = [&] {
        if (const std::string token = token_of_part(path); !token.empty())
            (void)file_acts::remove_own_temporary(folder, path.filename().string(), token);
    };
    const auto undo = [&](int e) -> Status {
        ::close(fd);
        remove_made();
        return fail(std::string(std::strerror(e)));
    };
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return undo(errno);
        }
        at += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return undo(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        remove_made();
        return fail(std::string(std::strerror(e)));
    }
    if (auto synced = folder.sync(); !synced) return fail(synced.error());
    return {};
}

// The thumbnail of the photo's previous content: its row goes in the swap's transaction (the
// photo has no thumbnail until the rebuild), and so does the record of its file's removal
// (the swap's record, marked finished with the file's path and the bytes its row recorded), so
// that no crash leaves the file behind with nothing naming it; the file goes after the commit,
// then the record.
void forget_thumbnail_row(catalog::Connection& conn, int64_t photo_id) {
    if (auto d = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier='thumb'")) {
        d->bind(1, photo_id);
        (void)d->run();
    }
}

// The thumbnail the photo's row records, where the row has it (under the name of the content
// as imported, which a turn's rewrite of the file does not change, or a name of its own taken
// beside a file that stood at that name), with the bytes that prove it; none without a row or
// when the file there is not those bytes (it stays as it is then).
struct OldThumb {
    fs::path path;
    uint64_t bytes = 0;
    std::string hash;
};
std::optional<OldThumb> recorded_thumbnail(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id) {
    auto row = file_guard::read_artifact(conn, photo_id, "thumb");
    if (!row) return std::nullopt;
    auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Delete);
    if (!proven) return std::nullopt;
    auto hash = proven->content_hash();
    if (!hash) return std::nullopt;
    return OldThumb{proven->path(), proven->size(), *hash};
}

struct SwapRow {
    // The swap's record (its intent), once begun.
    int64_t intent_id = 0;
    int64_t op_id = 0;
    std::string kind;  // "blacken", "undo", or "finished" once the catalog follows
    int64_t photo_id = 0;
    fs::path photo;
    std::string original_name;
    std::string pre_hash, post_hash;
    int64_t pre_size = 0, post_size = 0;
    // The black-out's new copy, under the one name this swap created (empty in swaps recorded
    // by an older version, which wrote "<photo>.part"); the undo's Trash item of the best copy.
    fs::path part;
    std::string bin_item;
    // A finished swap's thumbnail of the photo's previous content, still to be removed, and
    // its derived copies' file work, still to be done.
    std::optional<OldThumb> old_thumb;
    fullcopy::DerivedFileWork derived;
};

fs::path part_path(const SwapRow& r) { return r.part.empty() ? part_of(r.photo) : r.part; }

// The settling of a swap left recorded, from what stands at the photo's place now (below): the
// launch's, and the undo's when it is asked again for an operation whose last swap waits.
Result<std::string> settle_swap(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                                const SwapRow& r);

// The swap's record is an intent of the one store of acts of two steps (library/move_intent.h),
// begun before the first file moves: the photo it concerns, and in its payload which swap it is,
// both sides of it and the one file it creates; once the catalog follows, the file work still to
// do. The one settling at launch hands it to `settle_swap`, and so does the undo asked again for
// its operation; nothing else acts on it.
constexpr const char* kSwapKind = "redact_swap";

core::Json payload_of(const SwapRow& r) {
    core::Json p = core::Json::object();
    p["op_id"] = r.op_id;
    p["swap"] = r.kind;
    p["photo"] = shown(r.photo);
    p["original_name"] = r.original_name;
    p["pre_hash"] = r.pre_hash;
    p["pre_size"] = r.pre_size;
    p["post_hash"] = r.post_hash;
    p["post_size"] = r.post_size;
    p["part"] = r.part.empty() ? std::string() : shown(r.part);
    p["bin_item"] = r.bin_item;
    if (r.old_thumb) {
        p["old_thumb"] = shown(r.old_thumb->path);
        p["old_thumb_bytes"] = r.old_thumb->bytes;
        p["old_thumb_hash"] = r.old_thumb->hash;
    }
    if (!r.derived.empty()) p["derived_work"] = r.derived.to_json();
    return p;
}

// The swap a record names; none when the record does not say which operation, photo and sides
// it concerns (nothing is guessed then).
std::optional<SwapRow> swap_of(const move_intent::Intent& i) {
    const core::Json& p = i.payload;
    const auto text = [&](const char* key) {
        const auto it = p.find(key);
        return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto number = [&](const char* key) -> std::optional<int64_t> {
        const auto it = p.find(key);
        if (it == p.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int64_t>();
    };
    SwapRow r;
    r.intent_id = i.id;
    const auto op = number("op_id"), pre_size = number("pre_size"), post_size = number("post_size");
    r.kind = text("swap");
    r.photo = fs::path(text("photo"));
    r.pre_hash = text("pre_hash");
    r.post_hash = text("post_hash");
    if (!op || !pre_size || !post_size || !i.photo_id || r.photo.empty() || r.pre_hash.empty() || r.post_hash.empty() ||
        (r.kind != "blacken" && r.kind != "undo" && r.kind != "finished"))
        return std::nullopt;
    r.op_id = *op;
    r.photo_id = *i.photo_id;
    r.pre_size = *pre_size;
    r.post_size = *post_size;
    r.original_name = text("original_name");
    r.part = fs::path(text("part"));
    r.bin_item = text("bin_item");
    if (const std::string thumb = text("old_thumb"); !thumb.empty())
        r.old_thumb = OldThumb{fs::path(thumb), static_cast<uint64_t>(number("old_thumb_bytes").value_or(0)),
                               text("old_thumb_hash")};
    if (const auto work = p.find("derived_work"); work != p.end()) {
        if (work->is_object()) r.derived = fullcopy::DerivedFileWork::from_json(*work);
        else if (work->is_string() && !work->get<std::string>().empty())
            r.derived = fullcopy::DerivedFileWork::from_json(core::Json::parse(work->get<std::string>(), nullptr, false));
    }
    return r;
}

// Records the swap before its first step. One swap of an operation at a time: while an earlier
// one cut short is still recorded (left for a later settling), a new one would be taken for it.
Status record_swap(catalog::Connection& conn, SwapRow& r) {
    auto open = move_intent::pending_with(conn, kSwapKind, "op_id", r.op_id);
    if (!open) return fail(std::move(open.error()));
    if (!open->empty())
        return fail(std::string(
            "A black-out or undo of this photo that was cut short is still recorded and not finished. Orrerium finishes "
            "it when it starts again (or when this library is opened again); nothing was changed."));
    move_intent::Intent i;
    i.kind = kSwapKind;
    i.photo_id = r.photo_id;
    i.payload = payload_of(r);
    if (auto begun = move_intent::begin(conn, i); !begun) return begun;
    r.intent_id = i.id;
    return {};
}

// Ends the swap's record: the swap was taken back, or never began.
void forget_swap(catalog::Connection& conn, int64_t intent_id) { (void)move_intent::reverse(conn, intent_id); }

// The swap's record marked finished, in the transaction that makes the catalog follow it, with
// the file work left for after the commit.
Status mark_finished(catalog::Connection& conn, const SwapRow& r, const std::optional<OldThumb>& old_thumb,
                     const fullcopy::DerivedFileWork& derived) {
    SwapRow finished = r;
    finished.kind = "finished";
    finished.old_thumb = old_thumb;
    finished.derived = derived;
    return move_intent::record_progress(conn, r.intent_id, payload_of(finished));
}

// Does a finished swap's file work: the derived copies' removals and renames, then the old
// thumbnail's removal (kept while another photo's row names it, or a photo still has the
// content it is named after, whose thumbnail it then is), proven by the bytes its row recorded
// right before it goes; then ends the swap's record.
void finish_files(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t intent_id,
                  const std::optional<OldThumb>& old_thumb, const fullcopy::DerivedFileWork& derived) {
    fullcopy::carry_out(conn, root, derived);
    if (old_thumb && !old_thumb->path.empty() && !old_thumb->hash.empty()) {
        const auto roots = file_guard::Roots::of(root, s);
        const std::string stored = library::rel_path_under(root, old_thumb->path);
        bool held = false;
        if (auto q = conn.prepare("SELECT (SELECT COUNT(*) FROM artifacts WHERE tier='thumb' AND rel_path=?1) + "
                                  "(SELECT COUNT(*) FROM photos WHERE hash=?2)")) {
            q->bind(1, stored).bind(2, old_thumb->path.stem().string());
            if (auto row = q->step(); !row || !*row || q->column_int(0) > 0) held = true;
        } else {
            held = true;
        }
        if (!held)
            if (auto proven = file_guard::prove_file(roots, stored, old_thumb->bytes, old_thumb->hash, file_guard::Act::Delete))
                if (file_acts::remove_proven_file(*proven)) (void)platform::sync_folder(old_thumb->path.parent_path());
    }
    (void)move_intent::complete(conn, intent_id);
}

// The text read from the photo before the black-out is kept with the operation, so that its
// undo gives the photo back its text along with its pixels.
constexpr const char* kTextColumns =
    "text, word_count, line_count, text_density, engine, lang, truncated, scanned_at, coverage";

void keep_read_text(catalog::Connection& conn, const SwapRow& r) {
    if (auto ins = conn.prepare(std::string("INSERT OR REPLACE INTO redact_saved_text(op_id, photo_id, ") + kTextColumns +
                                ") SELECT ?1, photo_id, " + kTextColumns + " FROM photo_text WHERE photo_id=?2")) {
        ins->bind(1, r.op_id).bind(2, r.photo_id);
        (void)ins->run();
    }
}

void give_back_read_text(catalog::Connection& conn, const SwapRow& r) {
    if (auto ins = conn.prepare(std::string("INSERT INTO photo_text(photo_id, ") + kTextColumns + ") SELECT photo_id, " +
                                kTextColumns + " FROM redact_saved_text WHERE op_id=?1 AND photo_id=?2")) {
        ins->bind(1, r.op_id).bind(2, r.photo_id);
        (void)ins->run();
    }
    if (auto d = conn.prepare("DELETE FROM redact_saved_text WHERE op_id=?1")) {
        d->bind(1, r.op_id);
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
    // The photo's place is where the swap happened (it may have been filed elsewhere since
    // the cut).
    auto op = blackened ? conn.prepare(
                              "UPDATE redact_ops SET state='blackened', pre_hash=?1, pre_size=?2, post_hash=?3, "
                              "post_size=?4, source_abs_path=?6, at=datetime('now','localtime') WHERE id=?5")
                        : conn.prepare("UPDATE redact_ops SET state='undone', at=datetime('now','localtime') WHERE id=?1");
    if (!op) return fail(std::move(op.error()));
    if (blackened)
        op->bind(1, r.pre_hash).bind(2, r.pre_size).bind(3, r.post_hash).bind(4, r.post_size).bind(5, r.op_id).bind(6, shown(r.photo));
    else op->bind(1, r.op_id);
    if (auto done = op->run(); !done) return fail(std::move(done.error()));
    // The derived copies' rows follow here; their files after the commit, from the record.
    const fullcopy::DerivedFileWork derived = fullcopy::refresh_derivative_rows(conn, root, s, r.photo_id, hash);
    if (blackened) keep_read_text(conn, r);
    if (auto d = conn.prepare("DELETE FROM photo_text WHERE photo_id=?1")) {
        d->bind(1, r.photo_id);
        (void)d->run();
    }
    if (!blackened) give_back_read_text(conn, r);
    const auto old_thumb = recorded_thumbnail(conn, file_guard::Roots::of(root, s), r.photo_id);
    forget_thumbnail_row(conn, r.photo_id);
    if (auto marked = mark_finished(conn, r, old_thumb, derived); !marked) return fail(std::move(marked.error()));
    step("refreshed");
    if (auto committed = tx->commit(); !committed) return committed;
    step("followed");
    finish_files(conn, root, s, r.intent_id, old_thumb, derived);
    return {};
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
            "untouched best copy went to the Trash";
    } else {
        e.kind = ledger::PhotoEventKind::Restored;
        e.to_path = shown(r.photo);
        e.reason = "undid a black-out, so the best copy came back from the Trash";
    }
    ledger::record_photo_event(conn, e);
}

// The file a Trash item holds: <trash>/files/<id> beside <trash>/info/<id>.trashinfo.
fs::path stored_file_of(const recycle::BinItem& item) {
    const fs::path info(item.id);
    return info.parent_path().parent_path() / "files" / info.stem();
}

// The way back into a photo's folder: from the library, or from the folder the settings set
// outside it that the photo lies in, never through a link at a dated folder's name.
trash_acts::WayBack way_back(const fs::path& root, const settings::Settings& s) {
    return {root, library::outside_folders(root, s)};
}

// Puts the Trash item back at `photo` only while it holds the recorded bytes, never over a file.
Status restore_item_holding(const recycle::BinItem& item, const fs::path& photo, std::string_view hash, int64_t size,
                            const trash_acts::WayBack& way) {
    const fs::path info(item.id);
    return recycle::restore_holding_on_worker(info.parent_path().parent_path(), info.stem().string(), photo,
                                              static_cast<uint64_t>(size), std::string(hash), way);
}

// The Trash items sent from `photo` whose bytes are `hash`, in listing order.
std::vector<recycle::BinItem> bin_items_holding(const fs::path& photo, std::string_view hash, int64_t size) {
    const std::string want = core::normalize_path(photo);
    std::vector<recycle::BinItem> out;
    for (auto& item : recycle::list_bin_on_worker()) {
        if (core::normalize_path(fs::path(item.original_parent) / item.name) != want) continue;
        if (size < 0) continue;
        // The guard's proof of the stored file (an ordinary file reached without a link, its
        // length and its bytes), the one every restore takes it back by, never a look of its own.
        const fs::path stored = stored_file_of(item);
        if (file_guard::prove_file_named(file_guard::Roots::library_only(stored.parent_path()), stored.filename(),
                                         static_cast<uint64_t>(size), hash, file_guard::Act::Move))
            out.push_back(std::move(item));
    }
    return out;
}

// The newest Trash item sent from `photo` holding `hash`, put back in its place.
Status restore_newest(const fs::path& photo, std::string_view hash, int64_t size, const trash_acts::WayBack& way) {
    auto items = bin_items_holding(photo, hash, size);
    if (items.empty()) return fail(std::string("it is not in the Trash"));
    std::size_t newest = 0;
    for (std::size_t i = 1; i < items.size(); ++i)
        if (items[i].deleted_at >= items[newest].deleted_at) newest = i;
    return restore_item_holding(items[newest], photo, hash, size, way);
}

std::optional<int64_t> op_time(catalog::Connection& conn, int64_t op_id) {
    auto t = conn.query_int("SELECT CAST(strftime('%s', at, 'utc') AS INTEGER) FROM redact_ops WHERE id=?1", op_id);
    if (!t || !*t) return std::nullopt;
    return **t;
}

bool same_place(const fs::path& a, const fs::path& b) {
    return core::normalize_path(a.lexically_normal()) == core::normalize_path(b.lexically_normal());
}

// Reads the whole of a proven file through the descriptor the guard holds.
Result<std::vector<uint8_t>> read_proven(const file_guard::Proven& proven) {
    std::vector<uint8_t> bytes(proven.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::pread(proven.fd(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(std::strerror(errno)));
        }
        if (n == 0) return fail(std::string("the file became shorter while it was read"));
        at += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

void set_swap_step_hook(std::function<void(std::string_view)> h) { hook() = std::move(h); }
void report_step(std::string_view name) { step(name); }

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
    // The answer of a black-out made: the work gate let go, and the thumbnails brought up to
    // the blacked-out photo.
    const auto blackened = [&]() -> Result<core::Json> {
        gate->release();
        (void)jobs::start_thumb_regen(ctx.state, false, true);
        core::Json out = core::Json::object();
        out["blackened"] = true;
        out["pixels"] = pixels;
        out["photo_id"] = swap.photo_id;
        return out;
    };
    {
        auto lib = open_ops_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        auto& conn = lib->conn;
        std::string cut_path_text, cut_hash, quad_text, state, cut_from_hash;
        fs::path cut_from;
        {
            auto q = conn.prepare(
                "SELECT photo_id, source_abs_path, cut_abs_path, cut_sha256, quad_json, state, pre_hash FROM redact_ops "
                "WHERE id=?1");
            if (!q) return fail(std::string("Orrerium has no record of that cut any more."));
            q->bind(1, op_id);
            auto row = q->step();
            bool nulls = false;
            if (row && *row)
                for (int c = 0; c < 7; ++c) nulls |= q->is_null(c);
            if (!row || !*row || nulls) return fail(std::string("Orrerium has no record of that cut any more."));
            swap.photo_id = q->column_int(0);
            cut_from = fs::path(q->column_text(1));
            cut_path_text = q->column_text(2);
            cut_hash = q->column_text(3);
            quad_text = q->column_text(4);
            state = q->column_text(5);
            cut_from_hash = q->column_text(6);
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
        // What is painted is the photo's own file where the catalog has it now, proven to hold
        // the photo's bytes; and those bytes must be the ones the region was cut from.
        const auto roots = file_guard::Roots::of(lib->root, lib->settings);
        auto proven = file_guard::prove_photo(conn, roots, swap.photo_id, file_guard::Act::Paint);
        if (!proven) {
            if (proven.error().kind == file_guard::Refusal::Kind::Missing) {
                auto place = file_guard::place_of(roots, row->rel_path, file_guard::Act::Paint);
                return fail((place ? shown(*place) : row->rel_path) + " is not on disk any more \u2014 nothing was blacked out.");
            }
            return fail(proven.error().sentence);
        }
        // Nothing of the protected copy is ever changed: a photo whose file lies inside it (a
        // sorting folder chosen there) or that a protected-copy row records is not blacked out.
        if (auto refusal = library::refuse_protected_copy_file(conn, swap.photo_id, proven->path()))
            return fail(*refusal + " " + closing);
        swap.photo = proven->path();
        if (!cut_from_hash.empty() && proven->hash() != cut_from_hash)
            return fail(shown(swap.photo) +
                        " has changed since the region was cut out of it, so nothing was blacked out. Open it again and "
                        "cut the region afresh. " + closing);
        auto read = read_proven(*proven);
        if (!read)
            return fail("Orrerium could not read " + shown(swap.photo) + " to black it out (" + read.error() + ").");
        const std::vector<uint8_t>& bytes = *read;
        swap.pre_hash = platform::blake3_hex(bytes);
        swap.pre_size = static_cast<int64_t>(bytes.size());
        if (swap.pre_hash != proven->hash())
            return fail(shown(swap.photo) + " changed while Orrerium read it \u2014 nothing was blacked out. " + closing);
        const fs::path& photo = swap.photo;
        auto made = make_blacked_out_copy(bytes, ext, *quad, photo);
        if (!made) return fail(std::move(made.error()));
        pixels = made->pixels;
        const Bytes* fresh = &made->bytes;

        // The swap. Its record, naming the one file it is about to create, is on disk before
        // that file is; the new copy and its folder are on disk before the best copy leaves;
        // so a crash at any point is finished or undone at launch, and a half-written copy
        // is known for the swap's own.
        auto token = own_file::new_token();
        if (!token) return fail(std::move(token.error()));
        swap.part = own_file::staging_path(photo, *token);
        swap.kind = "blacken";
        swap.op_id = op_id;
        swap.post_hash = platform::blake3_hex(*fresh);
        swap.post_size = static_cast<int64_t>(fresh->size());
        if (auto recorded = record_swap(conn, swap); !recorded) return fail(std::move(recorded.error()));
        step("recorded");
        const fs::path& part = swap.part;
        // The new copy is made and placed in the very folder the photo was proven in: a folder
        // renamed away or swapped for a link since is never written through.
        const int held_fd = ::fcntl(proven->folder_fd(), F_DUPFD_CLOEXEC, 0);
        if (held_fd < 0) {
            forget_swap(conn, swap.intent_id);
            return fail(write_failed_message(photo, std::strerror(errno)));
        }
        const auto folder = library::HeldFolder::adopt(held_fd, photo.parent_path());
        if (auto written = write_own_synced(folder, part, *fresh); !written) {
            forget_swap(conn, swap.intent_id);
            return fail(write_failed_message(photo, written.error()));
        }
        step("written");
        const auto undo_part = [&] {
            (void)file_acts::remove_own_temporary(folder, part.filename().string(), *token);
            forget_swap(conn, swap.intent_id);
        };
        // The best copy goes only while its name still leads to the file proven and painted.
        if (auto recycled = recycle::send_proven_to_bin({&*proven}); !recycled) {
            undo_part();
            return fail(std::move(recycled.error()));
        }
        step("recycled");
        if (const int err = folder.rename_no_replace(part.filename().string(), photo.filename().string()); err != 0) {
            // Another file took the photo's place once the best copy had left (the best copy
            // taken back out of the Trash by hand, another program's file): what stands there
            // settles the swap now, as the next start would (the best copy there undoes it and
            // the blacked-out copy goes; a file of neither side leaves the record for later).
            if (err == EEXIST)
                if (auto settled = settle_swap(conn, lib->root, lib->settings, swap)) {
                    if (auto q = conn.prepare("SELECT state FROM redact_ops WHERE id=?1")) {
                        q->bind(1, op_id);
                        if (auto row = q->step(); row && *row && q->column_text(0) == "blackened") return blackened();
                    }
                    return fail("Your photo was put back at " + shown(photo) +
                                " while Orrerium blacked it out, so the black-out was not made: the photo there is left "
                                "as it is and the blacked-out copy was removed. Nothing of yours was deleted.");
                }
            // The record stays: the next start puts the blacked-out copy in place once the
            // photo's place is free, so the user is not sent to the Trash by hand.
            return fail("The best copy is in the Trash, but Orrerium could not put the blacked-out copy at " + shown(photo) +
                        " (" + std::strerror(err) +
                        "). Neither copy was deleted, and Orrerium finishes the black-out the next time it starts.");
        }
        (void)folder.sync();
        step("renamed");
        // What stands at the photo's place is recorded as the photo's only as the very copy
        // written, read once through the guard: another file put there since the rename would
        // otherwise be recorded, fingerprint and all, as the blacked-out photo. The swap's record
        // stays, so the next launch settles it once one side of it is back.
        const std::string moved_in = "The file at " + shown(photo) +
                                     " changed right after the blacked-out copy was put in place, so Orrerium did not "
                                     "record it as the photo; your best copy is in the Trash. Nothing was deleted.";
        auto placed = prove_at(roots, photo, swap.post_size, swap.post_hash);
        auto held = placed ? proven_read::hold(*placed) : file_guard::Guarded<proven_read::Held>(std::unexpected(placed.error()));
        step("read");
        if (!held || !placed->still_the_same()) return fail(moved_in);
        const auto phash = phash::phash_of_file(held->path(), held->extension());
        if (auto done = record_outcome(conn, lib->root, lib->settings, swap, true, phash); !done) return fail(std::move(done.error()));
        step("committed");
        ledger_entry(conn, swap, true);
    }
    return blackened();
}

// ---- redact_undo_last -----------------------------------------------------------------------

Result<core::Json> redact_undo_last(command::CallContext& ctx, int64_t op_id) {
    auto gate = jobs::begin_exclusive_change(ctx.state);
    if (!gate) return fail(std::move(gate.error()));
    SwapRow swap;
    const auto restored = [&] {
        gate->release();
        (void)jobs::start_thumb_regen(ctx.state, false, true);
        core::Json out = core::Json::object();
        out["restored"] = true;
        out["photo_id"] = swap.photo_id;
        return out;
    };
    {
        auto lib = open_ops_catalog(ctx.state);
        if (!lib) return fail(std::move(lib.error()));
        auto& conn = lib->conn;
        // A swap of this operation still recorded (an undo the Trash could not serve, or one a
        // kill cut short) is settled first, by the launch's own settling, from what stands now:
        // once it is, the undo goes on from what it came to.
        bool settled_now = false;
        {
            auto waiting = move_intent::pending_with(conn, kSwapKind, "op_id", op_id);
            if (!waiting) return fail(std::move(waiting.error()));
            if (!waiting->empty()) {
                const auto earlier = swap_of(waiting->front());
                if (!earlier)
                    return fail(std::string("The last black-out or undo of this photo is still recorded, but its record does "
                                            "not say what it was doing, so Orrerium left everything as it is."));
                if (auto settled = settle_swap(conn, lib->root, lib->settings, *earlier); !settled)
                    return fail("The last black-out or undo of this photo is not finished yet, and Orrerium could not "
                                "finish it now: " + settled.error() +
                                ". Nothing else was changed; Orrerium keeps its record and tries it again the next time it "
                                "starts, or when you ask for the undo again.");
                settled_now = true;
            }
        }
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
        if (settled_now && state == "undone") return restored();
        if (state != "blackened") return fail(std::string("There is nothing to undo for that cut."));
        const fs::path& photo = swap.photo;
        const std::string changed = shown(photo) + " has changed since Orrerium blacked it out, so undo refuses to touch it.";
        // The blacked-out copy leaves only when it is proven to be the photo's file, at the
        // place the black-out left it, holding what the black-out wrote.
        const auto roots = file_guard::Roots::of(lib->root, lib->settings);
        const trash_acts::WayBack way = way_back(lib->root, lib->settings);
        auto proven = file_guard::prove_photo(conn, roots, swap.photo_id, file_guard::Act::Recycle);
        if (!proven) {
            if (proven.error().kind == file_guard::Refusal::Kind::Content ||
                proven.error().kind == file_guard::Refusal::Kind::Size)
                return fail(changed);
            return fail(proven.error().sentence);
        }
        // Nor is one put back there: the undo takes the black-out's copy away and brings the
        // best copy back in its place.
        if (auto refusal = library::refuse_protected_copy_file(conn, swap.photo_id, proven->path())) return fail(*refusal);
        if (!same_place(proven->path(), photo))
            return fail("This photo was moved to " + shown(proven->path()) +
                        " since it was blacked out, and its best copy in the Trash belongs at " + shown(photo) +
                        ". Nothing was changed; restore the best copy from the Trash yourself if you want it back.");
        if (proven->hash() != swap.post_hash) return fail(changed);
        if (auto row = photo_row(conn, swap.photo_id)) swap.original_name = row->original_name;
        else swap.original_name = core::path_text(photo.filename());

        // The best copy is the Trash item sent from the photo's place that holds its bytes (the
        // nearest to the black-out's time when there are several).
        const auto when = op_time(conn, op_id);
        const auto items = bin_items_holding(photo, swap.pre_hash, swap.pre_size);
        std::vector<int64_t> times;
        for (const auto& i : items) times.push_back(i.deleted_at);
        auto pick = pick_bin_item(times, when);
        if (!pick && !items.empty()) pick = pick_bin_item(times, std::nullopt);
        if (!pick)
            return fail(std::string(
                "The best copy is no longer in the Trash, so it could not be put back. The Trash may have been emptied "
                "since."));
        swap.bin_item = items[*pick].id;

        if (auto recorded = record_swap(conn, swap); !recorded) return fail(std::move(recorded.error()));
        step("recorded");
        // The blacked-out copy goes to the Trash under the photo's own name, then the best copy
        // comes back to that name.
        if (auto sent = recycle::send_proven_to_bin({&*proven}); !sent) {
            forget_swap(conn, swap.intent_id);
            return fail("Orrerium could not send the blacked-out copy to the Trash to restore the best copy (" +
                        sent.error() + "). Nothing was changed.");
        }
        step("recycled-copy");
        if (auto back = restore_item_holding(items[*pick], photo, swap.pre_hash, swap.pre_size, way); !back) {
            if (auto blacked = restore_newest(photo, swap.post_hash, swap.post_size, way); !blacked) {
                // Another program may have taken one of the two copies out of the Trash back to
                // the photo's place meanwhile, which is why neither could come back: what stands
                // there now settles the undo, as the launch would settle it (the best copy there
                // finishes it, the blacked-out copy there leaves the black-out as it was).
                if (auto settled = settle_swap(conn, lib->root, lib->settings, swap)) {
                    if (auto q = conn.prepare("SELECT state FROM redact_ops WHERE id=?1")) {
                        q->bind(1, op_id);
                        if (auto row = q->step(); row && *row && q->column_text(0) == "undone") return restored();
                    }
                    return fail("Your blacked-out copy was put back at " + shown(photo) +
                                " by another program while Orrerium undid the black-out, so the undo was not done; the "
                                "best copy is still in the Trash. Nothing was deleted.");
                }
                // Neither copy is at the photo's place now, both are in the Trash: the undo stays
                // recorded, so the next launch (or the undo asked again) brings one back once the
                // Trash can give it, and the vault is not moved meanwhile.
                return fail("Orrerium could not finish the undo, so neither copy of the photo is at " + shown(photo) +
                            " for now: neither the best copy (" + back.error() +
                            ") nor your blacked-out copy (" + blacked.error() +
                            ") could be taken back out of the Trash. Orrerium deleted neither: the best copy went to the "
                            "Trash with the black-out, and the blacked-out copy has just gone there. It keeps a record of "
                            "this undo and tries it again the next time it starts, or when you ask for the undo again.");
            }
            (void)platform::sync_folder(photo.parent_path());
            forget_swap(conn, swap.intent_id);
            return fail("The best copy could not be taken back out of the Trash: " + back.error() + ". Nothing was changed: " +
                        shown(photo) + " still holds your blacked-out photo.");
        }
        (void)platform::sync_folder(photo.parent_path());
        step("restored");
        // What came back was proven to be the best copy as it moved; it is recorded as the
        // photo's (its fingerprint made from it) only as the bytes proven at its place now and
        // read once through the guard. A file changed or put there since is someone else's
        // doing, and stays as it is.
        auto back = prove_at(roots, photo, swap.pre_size, swap.pre_hash);
        auto held = back ? proven_read::hold(*back) : file_guard::Guarded<proven_read::Held>(std::unexpected(back.error()));
        step("read");
        if (!held || !back->still_the_same()) {
            forget_swap(conn, swap.intent_id);
            return fail("The file at " + shown(photo) +
                        " changed right after the best copy came back from the Trash, so Orrerium left it as it is; your "
                        "blacked-out copy is in the Trash. Nothing was deleted.");
        }
        const auto phash = phash::phash_of_file(held->path(), held->extension());
        if (auto done = record_outcome(conn, lib->root, lib->settings, swap, false, phash); !done) return fail(std::move(done.error()));
        step("committed");
        ledger_entry(conn, swap, false);
    }
    return restored();
}

// ---- launch ---------------------------------------------------------------------------------

namespace {

// One swap a kill cut short, settled from what stands at the photo's place now: finished (the
// new copy put in place and the catalog brought up to date) or taken back (the best copy left or
// put back), whichever the files on disk allow. What it did is said; what neither allows is a
// failure with its sentence, and the record stays for a later settling.
Result<std::string> settle_swap(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                                const SwapRow& r) {
    const auto said = [&](std::string_view what) {
        return fmt::format("redaction of {} (operation {}): {}", shown(r.photo), r.op_id, what);
    };
    const auto left = [&](std::string_view what) -> Result<std::string> { return fail(said(what)); };
    if (r.kind == "finished") {
        // The catalog already follows the swap; only its file work is left: the derived
        // copies' (which checks each file it names), and the old thumbnail, proven by the
        // bytes its row recorded (one recorded by an older version, with no bytes, stays).
        finish_files(conn, root, s, r.intent_id, r.old_thumb, r.derived);
        return said("finished the file work of a swap a crash interrupted");
    }
    const trash_acts::WayBack way = way_back(root, s);
    const fs::path part = part_path(r);
    const bool own_part = !r.part.empty();  // created by this swap under a name it recorded first
    const auto roots = file_guard::Roots::of(root, s);
    // The file at the photo's place, opened there once (no link followed) and held: which
    // side of the swap it holds is read from it, and the completion records from that very
    // file, so a file put at the name after this look decides nothing.
    auto at_place = file_guard::open_recorded(roots, core::path_text(r.photo), file_guard::Act::Examine, shown(r.photo));
    std::optional<std::string> at_photo;
    if (at_place)
        if (auto h = at_place->content_hash()) at_photo = *h;
    const auto at_part = hash_of(part);
    const bool photo_gone = nothing_at(r.photo);
    step("launch-looked");
    // Whether the photo's name still leads to the file looked at, unchanged.
    const auto still_looked_at = [&]() -> bool { return at_place && at_place->still_the_same(); };
    const std::string swapped_in = "left as it is: another file was put at the photo's place while Orrerium was looking at it";
    // `there`: the file at the photo's place proven to hold the side the swap ends on.
    const auto complete = [&](bool blackened, file_guard::Guarded<file_guard::Proven> there) -> Result<std::string> {
        // Recorded only as the bytes proven at the photo's place, the fingerprint made from them.
        auto held = there ? proven_read::hold(*there)
                          : file_guard::Guarded<proven_read::Held>(std::unexpected(there.error()));
        if (!held) return left("left as it is: " + held.error().what);
        if (auto same = there->still_the_same(); !same) return left("left as it is: " + same.error().what);
        if (auto done = record_outcome(conn, root, s, r, blackened, phash::phash_of_file(held->path(), held->extension()));
            !done)
            return left("the files are in place but the catalog could not be brought up to date: " + done.error());
        ledger_entry(conn, r, blackened);
        return said(blackened ? "finished the black-out a crash interrupted" : "finished the undo a crash interrupted");
    };
    // The swap's own new copy, whole or cut short, is removed; a file of someone else's
    // under the old "<photo>.part" name is removed only when it holds the copy's bytes.
    const auto drop_part = [&] {
        if (own_part) {
            remove_own_part(part);
        } else if (at_part == r.post_hash) {
            // An older version's "<photo>.part": it goes only while it holds the copy's bytes.
            if (auto held = file_guard::prove_found(part, static_cast<uint64_t>(r.post_size), r.post_hash,
                                                    file_guard::Act::Recycle))
                (void)recycle::send_proven_to_bin({&*held});
        }
    };
    const bool holds_post = at_photo == r.post_hash, holds_pre = at_photo == r.pre_hash;
    // What the swap ends on at the photo's place once a copy was put there by name: proven
    // there now, as it stands after the move.
    const auto proven_now = [&](bool blackened) {
        return prove_at(roots, r.photo, blackened ? r.post_size : r.pre_size, blackened ? r.post_hash : r.pre_hash);
    };
    if (r.kind == "blacken") {
        if (holds_post) {
            if (!still_looked_at()) return left(swapped_in);
            if (own_part) drop_part();
            return complete(true, std::move(*at_place));
        }
        if (photo_gone && at_part == r.post_hash) {
            if (auto placed = put_blacked_out_copy(roots, part, r.photo, r.post_size, r.post_hash); !placed)
                return left("could not put the blacked-out copy in place: " + placed.error());
            return complete(true, proven_now(true));
        }
        if (holds_pre) {
            // The best copy never left: the new copy goes, nothing else changes.
            if (!still_looked_at()) return left(swapped_in);
            drop_part();
            forget_swap(conn, r.intent_id);
            return said("undid the black-out a crash interrupted; the best copy is untouched");
        }
        return left("left as it is: the files on disk match neither side of the black-out");
    }
    if (!r.bin_item.empty()) {
        // The undo sends the blacked-out copy to the Trash, then brings the best copy back.
        if (holds_pre) {
            if (!still_looked_at()) return left(swapped_in);
            return complete(false, std::move(*at_place));
        }
        if (holds_post) {
            if (!still_looked_at()) return left(swapped_in);
            forget_swap(conn, r.intent_id);
            return said("undo had not begun; nothing was changed");
        }
        if (photo_gone) {
            recycle::BinItem item{r.bin_item, core::path_text(r.photo.filename()), core::path_text(r.photo.parent_path()), 0};
            auto best = restore_item_holding(item, r.photo, r.pre_hash, r.pre_size, way);
            if (best) {
                (void)platform::sync_folder(r.photo.parent_path());
                return complete(false, proven_now(false));
            }
            if (!nothing_at(r.photo)) return left("left as it is: another file was put at the photo's place");
            auto blacked = restore_newest(r.photo, r.post_hash, r.post_size, way);
            if (blacked && proven_now(true)) {
                (void)platform::sync_folder(r.photo.parent_path());
                forget_swap(conn, r.intent_id);
                return said("reversed the undo that was cut short; the blacked-out copy is back in place");
            }
            return left(fmt::format("left as it is: neither copy could be brought back from the Trash yet (the best copy: {}; "
                                    "the blacked-out copy: {})",
                                    best.error(), blacked ? std::string("it did not stay at the photo's place") : blacked.error()));
        }
        return left("left as it is: the files on disk match neither side of the undo");
    }
    // An undo recorded by an older version, which moved the blacked-out copy aside.
    if (holds_pre) {
        if (!still_looked_at()) return left(swapped_in);
        drop_part();
        return complete(false, std::move(*at_place));
    }
    if (holds_post) {
        if (!still_looked_at()) return left(swapped_in);
        forget_swap(conn, r.intent_id);
        return said("undo had not begun; nothing was changed");
    }
    // A file holding neither side of the undo is no copy of this photo's: it is never sent
    // away to make room.
    if (at_part == r.post_hash && !photo_gone) return left("left as it is: another file stands at the photo's place");
    if (at_part == r.post_hash) {
        if (auto back = put_blacked_out_copy(roots, part, r.photo, r.post_size, r.post_hash); !back)
            return left("could not move the blacked-out copy back: " + back.error());
        forget_swap(conn, r.intent_id);
        return said("reversed the undo a crash interrupted; the blacked-out copy is back in place");
    }
    return left("left as it is: the files on disk match neither side of the undo");
}

}  // namespace

void register_swap_settler(const settings::Settings& s) {
    move_intent::register_launch_settler_saying(
        kSwapKind,
        [s](catalog::Connection& conn, const file_guard::Roots& roots, const move_intent::Intent& i) -> Result<std::string> {
            const auto swap = swap_of(i);
            if (!swap) return fail(std::string("its record does not say which black-out of which photo it is"));
            // The redaction's own tables, which the catalog writes of a swap finished now name.
            if (auto made = ensure_tables(conn); !made) return fail(std::move(made.error()));
            return settle_swap(conn, roots.library, s, *swap);
        });
}

}  // namespace redact
