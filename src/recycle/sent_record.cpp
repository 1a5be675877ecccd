/*
 * Ties files sent to the Trash to the rows and journals that describe them. Before a send,
 * note_sent_bytes stores length and hash with the undo items and answers their ids; afterwards
 * record_placements uses such ids to store where each file went. After a kill, JournalledSends
 * sorts the paths in the journals into three lists, and its questions are answered from those,
 * with the Trash listing consulted only by sent(). Paths are compared as normalised text, so both
 * sides of a comparison must go through the same function.
 */
#include "recycle/sent_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/paths.h"
#include "library/act_owner.h"
#include "library/send_record.h"
#include "platform/digest.h"
#include "recycle/journal.h"
#include "recycle/recycle.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, so it still gives a key for a file that has already gone: /a/./b/../c
// becomes /a/c. Symbolic links are not resolved.
std::string place_key(const fs::path& p) { return p.lexically_normal().string(); }

}  // namespace

void adopt_own_data_home(catalog::Connection& conn, const std::string& own) {
    for (const auto& home : send_record::other_data_homes(conn, own))
        if (act_owner::is_own(home, own)) send_record::rename_data_home(conn, home, own);
}

std::vector<std::optional<int64_t>> note_sent_bytes(catalog::Connection& conn, int64_t entry, int64_t after,
                                                    int64_t last, const std::vector<SentBytes>& files) {
    std::vector<std::optional<int64_t>> out(files.size());
    std::vector<std::pair<int64_t, std::string>> items;
    // If this query can't be prepared the list stays empty, and each file is answered with no undo
    // item.
    if (auto st = conn.prepare("SELECT id, file_real_path FROM undo_items WHERE journal_id=?1 AND seq>?2 AND seq<=?3 "
                               "AND file_real_path IS NOT NULL ORDER BY seq")) {
        st->bind(1, entry).bind(2, after).bind(3, last);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            items.emplace_back(st->column_int(0), place_key(st->column_text(1)));
        }
    }
    auto up = conn.prepare("UPDATE undo_items SET file_hash=?2, file_bytes=?3 WHERE id=?1");
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string key = place_key(files[k].path);
        for (const auto& [id, file] : items) {
            if (file != key) continue;
            // The id is answered even when the hash is empty or the update can't be prepared,
            // because the caller needs the match itself. Length and hash are written together or
            // not at all.
            out[k] = id;
            if (up && !files[k].hash.empty()) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset has to come first on each pass.
                up->reset();
                up->bind(1, id).bind(2, files[k].hash).bind(3, static_cast<int64_t>(files[k].bytes));
                (void)up->run();
            }
            // Items are in seq order, so when two name the same place the one with the lowest seq
            // is taken.
            break;
        }
    }
    return out;
}

void record_placements(catalog::Connection& conn, const std::vector<std::pair<int64_t, platform::TrashSlot>>& placed) {
    if (placed.empty()) return;
    auto up = conn.prepare("UPDATE undo_items SET trash_dir=?2, trash_name=?3 WHERE id=?1");
    if (!up) return;
    for (const auto& [item, slot] : placed) {
        up->reset();
        up->bind(1, item).bind(2, slot.trash.string()).bind(3, slot.id);
        (void)up->run();
    }
}

send_record::TrashLookup::Lister trash_lister() {
    return []() -> Result<std::vector<platform::TrashEntry>> {
        std::vector<platform::TrashEntry> entries;
        // The worker fills `entries` through the reference, and it is read only after the call has
        // come back with success.
        const auto listed = call_on_worker(kListThread, "the Trash listing", [&entries]() -> Status {
            auto found = platform::trash_list(platform::trash_places());
            if (!found) return fail(std::move(found.error()));
            entries = std::move(*found);
            return {};
        });
        if (!listed) return fail(listed.error());
        return entries;
    };
}

JournalledSends::JournalledSends(const std::vector<fs::path>& journals) {
    for (const auto& journal : journals) {
        std::ifstream in(journal, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto lines = read_journal_lines(text);
        // Only a batch line that ends its journal counts as unreturned. With the lines batch A,
        // recycled A, batch B, both A and B are named, A is recycled and B alone is unreturned.
        if (!lines.empty() && lines.back().event == "batch")
            for (const auto& p : lines.back().paths) unreturned_.push_back(core::normalize_path(fs::path(p)));
        for (const auto& line : lines)
            if (line.event == "batch")
                for (const auto& p : line.paths) named_.push_back(core::normalize_path(fs::path(p)));
            else if (line.event == "recycled")
                for (const auto& p : line.paths) recycled_.push_back(core::normalize_path(fs::path(p)));
    }
}

bool JournalledSends::recorded_sent(const std::string& source) const {
    return std::find(recycled_.begin(), recycled_.end(), core::normalize_path(fs::path(source))) != recycled_.end();
}

bool JournalledSends::in_unreturned_call(const std::string& source) const {
    return std::find(unreturned_.begin(), unreturned_.end(), core::normalize_path(fs::path(source))) != unreturned_.end();
}

namespace {

// Whether `listing` holds an item sent from `wanted` (normalised) at or after `since`, holding
// exactly `bytes` bytes of BLAKE3 `hash`.
bool listing_holds(const std::vector<jobs::BinItem>& listing, const std::string& wanted, uint64_t bytes,
                   const std::string& hash, std::optional<int64_t> since) {
    std::size_t cursor = 0;
    while (auto item = jobs::next_bin_item_at_path(listing, cursor, wanted)) {
        // A mismatch moves on to the next item instead of ending the search, since several files
        // may have been sent from the same place.
        if (since && item->deleted_at < *since) continue;
        const fs::path info(item->id);
        // The item's id is the path of its info file, and the content lies in the sibling folder:
        // Trash/info/a.jpg.trashinfo leads to Trash/files/a.jpg. Taking the stem drops only the
        // last extension.
        const fs::path stored = info.parent_path().parent_path() / "files" / info.stem();
        struct stat st{};
        // lstat doesn't follow a symbolic link, so a link is passed over as not a regular file.
        // The length is compared first, which spares hashing a file that can't match.
        if (::lstat(stored.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes)
            continue;
        if (auto digest = platform::blake3_file(stored); digest && *digest == hash) return true;
    }
    return false;
}

}  // namespace

bool trash_holds_sent(const std::string& source, uint64_t bytes, const std::string& hash, std::optional<int64_t> since) {
    if (hash.empty()) return false;
    return listing_holds(list_bin_on_worker(), core::normalize_path(fs::path(source)), bytes, hash, since);
}

bool JournalledSends::sent(const std::string& source, uint64_t bytes, const std::string& hash,
                           std::optional<int64_t> since) {
    if (hash.empty()) return false;
    const std::string wanted = core::normalize_path(fs::path(source));
    // Checked before the listing, so a file that no journal names never causes the Trash to be
    // listed.
    if (std::find(named_.begin(), named_.end(), wanted) == named_.end()) return false;
    // The listing is kept for later calls on this object, so items that reach the Trash afterwards
    // are not seen; trash_holds_sent lists afresh on each call.
    if (!listing_) listing_ = list_bin_on_worker();
    return listing_holds(*listing_, wanted, bytes, hash, since);
}

}  // namespace recycle
