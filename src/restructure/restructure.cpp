#include "restructure/restructure.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include "library/folders.h"
#include "library/transfer.h"
#include "ledger/ledger.h"
#include "platform/durable.h"
#include "journal/snapshot.h"

namespace restructure {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSentences = 50;

bool taken(const fs::path& p) {
    // A name that cannot be looked at counts as taken: nothing is ever written over it.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return fs::exists(st);
}

void forget_item(catalog::Connection& conn, std::optional<int64_t> item) {
    if (!item) return;
    if (auto st = conn.prepare("DELETE FROM undo_items WHERE id=?1")) {
        st->bind(1, *item);
        (void)st->run();
    }
}

// Rename, else a copy proven against the photo's hash and removal of the source.
bool move_file(const fs::path& from, const fs::path& to, const std::string& hash) {
    if (platform::rename_no_replace(from, to)) return true;
    if (hash.empty()) return false;
    if (!library::copy_verified(from, to, hash)) return false;
    std::error_code ec;
    fs::remove(from, ec);
    return true;
}

}  // namespace

void RelocateTally::error(std::string sentence) {
    ++errors;
    if (sentences.size() < kMaxSentences) sentences.push_back(std::move(sentence));
}

std::optional<LayoutPhoto> read_layout_photo(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT id, hash, original_name, COALESCE(rel_path,''), COALESCE(taken_at,''), size, year, month, "
        "COALESCE(routed_kind,''), is_video FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    LayoutPhoto p;
    p.id = st->column_int(0);
    p.hash = st->column_text(1);
    p.original_name = st->column_text(2);
    p.rel_path = st->column_text(3);
    p.taken_at = st->column_text(4);
    p.size = st->column_int(5);
    p.year = st->column_int(6);
    p.month = st->column_int(7);
    p.routed_kind = st->column_text(8);
    p.is_video = st->column_int(9) != 0;
    return p;
}

fs::path free_name_in(const fs::path& folder, const std::string& wanted) {
    const fs::path w(wanted);
    if (!taken(folder / w)) return folder / w;
    const std::string stem = w.stem().string(), ext = w.extension().string();
    for (int n = 1; n <= 99999; ++n) {
        const fs::path candidate = folder / fmt::format("{}_{}{}", stem, n, ext);
        if (!taken(candidate)) return candidate;
    }
    static std::atomic<uint64_t> counter{100000};
    for (;;) {
        const fs::path candidate = folder / fmt::format("{}_{}{}", stem, counter++, ext);
        if (!taken(candidate)) return candidate;
    }
}

void relocate_photo_file(catalog::Connection& conn, const fs::path& library_root, std::optional<int64_t> undo_entry,
                         std::optional<int64_t> job_id, const LayoutPhoto& photo, const fs::path& source,
                         const fs::path& destination_folder, RelocateTally& tally) {
    std::error_code ec;
    fs::create_directories(destination_folder, ec);
    if (ec) {
        tally.error(fmt::format("{}: could not create {}: {}", photo.original_name, destination_folder.string(),
                                ec.message()));
        return;
    }
    const fs::path destination = free_name_in(destination_folder, photo.original_name);
    const std::string from_rel = library::rel_path_under(library_root, source);
    const std::string to_rel = library::rel_path_under(library_root, destination);

    std::optional<int64_t> item;
    if (undo_entry) {
        journal::RowSnapshot snap{journal::RowSnapshot::FileRelocated{photo.id, from_rel, to_rel, photo.size}};
        if (journal::RowSnapshot::serialize(conn, *undo_entry, snap, journal::ItemFile{})) item = conn.last_insert_rowid();
    }
    if (!move_file(source, destination, photo.hash)) {
        forget_item(conn, item);
        tally.error(fmt::format("{}: could not be moved to {} \u2014 it was left exactly where it was",
                                photo.original_name, destination.string()));
        return;
    }
    const auto write = [&]() -> bool {
        if (!conn.exec("BEGIN IMMEDIATE")) return false;
        bool ok = false;
        if (auto st = conn.prepare("UPDATE photos SET rel_path=?1 WHERE id=?2")) {
            st->bind(1, to_rel).bind(2, photo.id);
            ok = st->run() && conn.changes() == 1;
        }
        if (ok) {
            auto st = conn.prepare(
                "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes) VALUES (?1, 'original_copy', ?2, ?3)");
            ok = st && st->bind(1, photo.id).bind(2, to_rel).bind(3, photo.size).run();
        }
        if (ok && conn.exec("COMMIT")) return true;
        (void)conn.exec("ROLLBACK");
        return false;
    };
    if (!write()) {
        (void)move_file(destination, source, photo.hash);
        forget_item(conn, item);
        tally.error(fmt::format("{}: the catalog would not accept the move", photo.original_name));
        return;
    }
    ledger::PhotoEvent event;
    event.photo_id = photo.id;
    event.hash = photo.hash;
    event.kind = ledger::PhotoEventKind::Moved;
    event.from_path = source.string();
    event.to_path = destination.string();
    const std::string folder = fs::path(to_rel).parent_path().string();
    event.reason = folder.empty() ? std::string("library restructure") : "library restructure to " + folder;
    event.job_id = job_id;
    if (undo_entry) {
        event.ref_table = ledger::kRefUndoJournal;
        event.ref_id = *undo_entry;
    }
    ledger::record_photo_event(conn, event);
    ++tally.moved;
}

}  // namespace restructure
