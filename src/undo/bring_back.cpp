#include "undo/bring_back.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/placing.h"
#include "library/trash_acts.h"
#include "platform/durable.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"

namespace undo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTaken = "something already exists at this photo's original location";
constexpr const char* kNoRecord = "no record of where this file was recycled to";
constexpr const char* kPurged = "no longer in the Trash (it may have been purged)";
constexpr const char* kRestoreRefused = "could not be restored from the Trash";
constexpr const char* kNeverLanded = "the Trash reported success but the file never actually landed back in place";
constexpr const char* kNotOurs =
    "no file in the Trash from this photo's location has the content of the one that was removed, so they were "
    "left in the Trash (the removed file may have been emptied from the Trash)";
constexpr const char* kFolderGone = "the staging folder for this batch is gone \u2014 likely purged from the Trash";
constexpr const char* kNoName = "no filename recorded for this item";
constexpr const char* kNotInFolder = "its file was not found in the recovered staging folder";
constexpr const char* kQuarantinedNotOurs =
    "the file with its name in the recovered staging folder is not the one that was removed (its content differs), "
    "so it was left there and this photo was not restored";

// Whether anything at all stands at the path, a dangling link included.
bool something_at(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string original_path(const recycle::BinItem& item) {
    return (fs::path(item.original_parent) / item.name).string();
}

bool in_window(int64_t deleted_at, int64_t started_at) {
    return deleted_at >= started_at - kWindowBefore - kLocalTimeSlack &&
           deleted_at <= started_at + kWindowAfter + kLocalTimeSlack;
}

// The bytes the item's file held when it was removed, when its snapshot records them: a
// photo's as rewritten in place (the content it recorded) or as imported, an archived
// duplicate's. A file with other bytes is another file, whatever its length.
struct Recorded {
    std::string hash;
    uint64_t size = 0;
};
std::optional<Recorded> recorded_bytes(const ParsedItem& item) {
    // What the removal recorded of the very bytes it sent comes first: it names every file it
    // sent, a side file among them.
    if (item.file_hash && item.file_hash->size() == 64 && item.file_bytes && *item.file_bytes >= 0)
        return Recorded{core::ascii_lower(*item.file_hash), static_cast<uint64_t>(*item.file_bytes)};
    const std::string* hash = nullptr;
    int64_t size = 0;
    if (auto* p = std::get_if<journal::PhotoSnapshot>(&item.snapshot.value)) {
        hash = p->content_hash && p->content_hash->size() == 64 ? &*p->content_hash : &p->hash;
        size = item.file_bytes.value_or(p->size);
    } else if (auto* d = std::get_if<journal::DuplicateSnapshot>(&item.snapshot.value)) {
        hash = &d->hash;
        size = item.file_bytes.value_or(d->size);
    } else if (auto* c = std::get_if<journal::RowSnapshot::Companion>(&item.snapshot.value)) {
        // A side file's row records the bytes it came in with, which are the ones it leaves with.
        hash = &c->hash;
        size = item.file_bytes.value_or(c->bytes);
    }
    if (!hash || hash->size() != 64) return std::nullopt;
    return Recorded{core::ascii_lower(*hash), static_cast<uint64_t>(std::max<int64_t>(size, 0))};
}

// Whether the file at `path` holds the recorded bytes, by the guard's proof (never through a
// link, the length and the content hash both).
bool holds(const fs::path& path, const Recorded& recorded) {
    return static_cast<bool>(file_guard::prove_file_named(file_guard::Roots::library_only(path.parent_path()),
                                                          path.filename(), recorded.size, recorded.hash,
                                                          file_guard::Act::Move));
}

// Whether the thing at the recorded path is the item's own file. With recorded bytes only
// equal bytes count, so a stranger's file of the same size is never taken for ours. A file
// no row records bytes for (a derived copy, a side file) is told by its recorded length: no
// row is made to name it.
bool passes_in_place_test(const ParsedItem& item, const fs::path& path) {
    if (auto recorded = recorded_bytes(item)) return holds(path, *recorded);
    if (item.file_bytes) return core::file_size_or_zero(path) == static_cast<uint64_t>(*item.file_bytes);
    return false;
}

// Whether a file brought back from the Trash is the item's own: the recorded bytes when the
// snapshot has them, whenever it was removed (another act sends a file from the same path to
// the Trash without an entry of this journal: a black-out's undo sends the painted version
// there, and the Trash's clock counts whole seconds). Without recorded bytes nothing more can
// be told.
bool restored_is_items_own(const ParsedItem& item, const fs::path& path) {
    if (auto recorded = recorded_bytes(item)) return holds(path, *recorded);
    return true;
}

RestoreItem not_ready(RestoreItem r, std::string why) {
    r.ready = false;
    r.error = std::move(why);
    return r;
}

// The folder a file goes back into, reached from the library one name at a time without
// following a link and held open (made when missing and `make`).
Result<library::HeldFolder> folder_for(const fs::path& library_root, const fs::path& path, bool make) {
    return library::hold_folder_in_library(library_root, path.parent_path(), make);
}

std::string unsafe_folder(const fs::path& path, const std::string& why) {
    return fmt::format("its folder {} cannot take it back ({}), so it was left in the Trash and this item was not "
                       "restored",
                       core::path_text(path.parent_path()), why);
}

// Whether the file at `path` is the one in the held folder, and that folder still stands at
// the path: only then does a row naming the path name the file.
bool landed_in(const library::HeldFolder& held, const fs::path& library_root, const fs::path& path) {
    auto there = folder_for(library_root, path, false);
    if (!there || !there->id() || there->id() != held.id()) return false;
    const auto inside = held.look(path.filename().string());
    struct stat at{};
    return inside && S_ISREG(inside->st_mode) && ::lstat(path.c_str(), &at) == 0 && at.st_dev == inside->st_dev &&
           at.st_ino == inside->st_ino;
}

std::string moved_meanwhile(const fs::path& path, std::string_view after) {
    return fmt::format("the folder {} was moved or replaced while its file came back from the Trash, so {} and this "
                       "item was not restored",
                       core::path_text(path.parent_path()), after);
}

// A file put back by its path that did not land in the held folder (the folder swapped in the
// instant between): it goes back to the Trash from wherever the path led it.
RestoreItem sent_back_unless_landed(RestoreItem r, const library::HeldFolder& held, const fs::path& library_root,
                                    const BinAccess& bin) {
    const fs::path& path = *r.file_path;
    if (landed_in(held, library_root, path)) {
        r.ready = true;
        return r;
    }
    if (bin.send && bin.send(path)) return not_ready(std::move(r), moved_meanwhile(path, "it went back to the Trash"));
    return not_ready(std::move(r), moved_meanwhile(path, fmt::format("it was left at {}", core::path_text(path))));
}

RestoreItem direct_steps(RestoreItem r, const ParsedItem& parsed, int64_t started_at, const fs::path& library_root,
                         BinIndex& index, const BinAccess& bin) {
    const fs::path& path = *r.file_path;
    auto list = index.by_key.find(norm_path_key(path));
    if (list == index.by_key.end()) return not_ready(std::move(r), kPurged);
    auto held = folder_for(library_root, path, true);
    if (!held) return not_ready(std::move(r), unsafe_folder(path, held.error()));
    // The nearest in time first; one that proves to be another file goes back, and the next
    // nearest is tried.
    bool stranger_met = false;
    while (auto chosen = choose_bin_item(list->second, started_at)) {
        const recycle::BinItem item = list->second[*chosen];
        list->second.erase(list->second.begin() + static_cast<std::ptrdiff_t>(*chosen));
        if (!bin.restore({item})) return not_ready(std::move(r), kRestoreRefused);
        if (!something_at(path)) return not_ready(std::move(r), kNeverLanded);
        if (!landed_in(*held, library_root, path)) return sent_back_unless_landed(std::move(r), *held, library_root, bin);
        if (restored_is_items_own(parsed, path)) {
            r.ready = true;
            return r;
        }
        stranger_met = true;
        const Status back = bin.send ? bin.send(path) : fail(std::string("no way to reach the Trash"));
        if (!back)
            return not_ready(std::move(r),
                             fmt::format("a file from the Trash came back to this photo's location but is not the "
                                         "one that was removed (its content differs), and it could not be put back "
                                         "in the Trash ({}); it was left at {} and this photo was not restored",
                                         back.error(), core::path_text(path)));
    }
    return not_ready(std::move(r), stranger_met ? kNotOurs : kPurged);
}

// The file at the Trash folder and name recorded when it went, whichever program's Trash that
// is: proven to hold the bytes sent before it moves, and put back only at its own place. None
// when nothing is there any more (the Trash emptied, the item put back by hand and sent again):
// the item is then looked for by its place and time, as one sent before names were kept.
std::optional<RestoreItem> recorded_steps(RestoreItem& r, const ParsedItem& item, const fs::path& library_root,
                                          const BinAccess& bin) {
    const fs::path trash(*item.trash_dir);
    const std::string& name = *item.trash_name;
    const fs::path stored = trash / "files" / name;
    const fs::path& path = *r.file_path;
    const platform::SlotLook look = bin.look(trash, name);
    if (look.state == platform::SlotState::Gone) return std::nullopt;
    if (look.state == platform::SlotState::Unreachable)
        return not_ready(std::move(r),
                         fmt::format("its file is in the Trash of {} ({}), which Orrerium cannot reach from here ({}): "
                                     "undo this from the program that removed it, or put the file back from that Trash",
                                     platform::trash_owner_words(trash), core::path_text(stored), look.why));
    if (norm_path_key(look.entry.original) != norm_path_key(path))
        return not_ready(std::move(r), fmt::format("the item the Trash holds at {} came from {}, not from this photo's "
                                                   "location, so it was left there and this item was not restored",
                                                   core::path_text(stored), core::path_text(look.entry.original)));
    std::optional<platform::FileStamp> stamp;
    if (auto recorded = recorded_bytes(item)) {
        auto held = file_guard::prove_file_named(file_guard::Roots::library_only(trash / "files"), name,
                                                 recorded->size, recorded->hash, file_guard::Act::Move);
        if (!held) {
            const bool other = held.error().kind == file_guard::Refusal::Kind::Content ||
                               held.error().kind == file_guard::Refusal::Kind::Size;
            return not_ready(std::move(r),
                             fmt::format("the file in the Trash at {} {} ({}), so it was left there and this item was "
                                         "not restored",
                                         core::path_text(stored),
                                         other ? "is not the one that was removed"
                                               : "could not be proven to be the one that was removed",
                                         held.error().what));
        }
        const file_guard::Identity id = held->identity();
        stamp = platform::FileStamp{id.device, id.inode, id.size, id.mtime_ns};
    }
    auto held = folder_for(library_root, path, true);
    if (!held) return not_ready(std::move(r), unsafe_folder(path, held.error()));
    if (!bin.restore_slot(trash, name, path, held->fd(), stamp)) return not_ready(std::move(r), kRestoreRefused);
    if (!held->look(path.filename().string())) return not_ready(std::move(r), kNeverLanded);
    if (!landed_in(*held, library_root, path))
        return not_ready(std::move(r),
                         moved_meanwhile(path, fmt::format("the file is in that folder wherever it now stands (named "
                                                           "{} there)",
                                                           path.filename().string())));
    if (!stamp && !restored_is_items_own(item, path)) {
        if (!bin.send || !bin.send(path))
            return not_ready(std::move(r), fmt::format("a file from the Trash came back to this photo's location but is "
                                                       "not the one that was removed, and it could not be put back in "
                                                       "the Trash; it was left at {} and this photo was not restored",
                                                       core::path_text(path)));
        return not_ready(std::move(r), kNotOurs);
    }
    r.ready = true;
    return std::move(r);
}

RestoreItem quarantine_steps(RestoreItem r, const ParsedItem& item, const fs::path& library_root,
                             const QuarantineTable& table) {
    const std::string dir = item.quarantine_dir.value_or("");
    auto found = table.find(dir);
    if (found == table.end() || !found->second) return not_ready(std::move(r), kFolderGone);
    if (!item.quarantine_name) return not_ready(std::move(r), kNoName);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return not_ready(std::move(r), ec.message());
    std::vector<fs::path> matches;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const auto cut = name.find('_');
        const std::string rest = cut == std::string::npos ? name : name.substr(cut + 1);
        if (rest == *item.quarantine_name) matches.push_back(it->path());
    }
    if (matches.empty()) return not_ready(std::move(r), kNotInFolder);
    if (matches.size() > 1)
        return not_ready(std::move(r), fmt::format("{} files in the recovered batch share this name \u2014 could not "
                                                   "tell them apart safely",
                                                   matches.size()));
    // The name alone tells nothing of the bytes: a file the user put in the folder under it
    // must not go back as the photo. With a recorded hash the file goes back only when it
    // holds those bytes (the ones the photo had when it was removed).
    const fs::path& path = *r.file_path;
    std::optional<file_guard::Proven> proven;
    if (auto recorded = recorded_bytes(item)) {
        auto held = file_guard::prove_file_named(file_guard::Roots::library_only(dir), matches.front().filename(),
                                                 recorded->size, recorded->hash, file_guard::Act::Move);
        if (!held) {
            if (held.error().kind == file_guard::Refusal::Kind::Content ||
                held.error().kind == file_guard::Refusal::Kind::Size)
                return not_ready(std::move(r), kQuarantinedNotOurs);
            return not_ready(std::move(r), held.error().what);
        }
        proven = std::move(*held);
    }
    auto held = folder_for(library_root, path, true);
    if (!held)
        return not_ready(std::move(r), fmt::format("its folder {} cannot take it back ({}), so it was left in the "
                                                   "recovered staging folder and this item was not restored",
                                                   core::path_text(path.parent_path()), held.error()));
    if (proven)
        if (auto same = proven->still_the_same(); !same) return not_ready(std::move(r), same.error().what);
    if (auto moved = library::place_file(matches.front(), path); !moved)
        return not_ready(std::move(r), fmt::format("could not move into place: {}", moved.error().message));
    if (!landed_in(*held, library_root, path))
        return not_ready(std::move(r), fmt::format("the folder {} was moved or replaced while its file was put back, "
                                                   "so the file was left at {} and this item was not restored",
                                                   core::path_text(path.parent_path()), core::path_text(path)));
    r.ready = true;
    return r;
}

}  // namespace

std::string norm_path_key(const fs::path& path) {
    std::string text = path.string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

BinAccess system_bin() {
    return BinAccess{[] { return recycle::list_bin_on_worker(); },
                     [](const std::vector<recycle::BinItem>& items) { return recycle::restore_from_bin_on_worker(items); },
                     [](const fs::path& path) { return recycle::send_to_bin(path); },
                     [](const fs::path& trash, const std::string& id) { return recycle::look_in_bin_on_worker(trash, id); },
                     [](const fs::path& trash, const std::string& id, const fs::path& to, int into,
                        const std::optional<platform::FileStamp>& stamp) {
                         return recycle::call_on_worker(recycle::kSendThread, core::path_text(to), [&] {
                             return trash_acts::restore_stamped_into(trash, id, to, into, stamp);
                         });
                     }};
}

BinIndex build_bin_index(const BinAccess& bin) {
    BinIndex index;
    index.listing = bin.list();
    for (const auto& item : index.listing) index.by_key[norm_path_key(original_path(item))].push_back(item);
    return index;
}

std::optional<std::size_t> choose_bin_item(const std::vector<recycle::BinItem>& items, int64_t started_at) {
    std::optional<std::size_t> best;
    uint64_t best_gap = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!in_window(items[i].deleted_at, started_at)) continue;
        const int64_t diff = items[i].deleted_at - started_at;
        const uint64_t gap = diff < 0 ? static_cast<uint64_t>(-diff) : static_cast<uint64_t>(diff);
        if (!best || gap < best_gap) {
            best = i;
            best_gap = gap;
        }
    }
    return best;
}

void recover_quarantine_folders(const std::vector<ParsedItem>& page, int64_t started_at, const BinIndex& index,
                                const BinAccess& bin, QuarantineTable& table) {
    std::set<std::string> wanted;
    for (const auto& item : page)
        if (item.recycle_mode == "quarantine" && item.quarantine_dir && !table.contains(*item.quarantine_dir))
            wanted.insert(*item.quarantine_dir);
    for (const auto& dir : wanted) {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) {
            table[dir] = true;
            continue;
        }
        const std::string key = norm_path_key(dir);
        std::vector<recycle::BinItem> same;
        for (const auto& entry : index.listing)
            if (norm_path_key(original_path(entry)) == key) same.push_back(entry);
        bool available = false;
        if (auto chosen = choose_bin_item(same, started_at))
            if (bin.restore({same[*chosen]})) available = fs::is_directory(dir, ec);
        table[dir] = available;
    }
}

namespace {

// The files made from a photo (its thumbnail, working copies) went to the Trash with it; the
// photo coming back takes them out again, so nothing of the undone action stays behind in the
// Trash. A file brought back stays only when the guard proves it the copy its row recorded (its
// length, and the hash its writer recorded when the row kept one): another file from that place
// (the Trash may hold several, deleted near that time) goes back to the Trash, and the next
// nearest in time is tried. One that cannot be found, restored or proven is simply made again
// later.
void bring_back_derived(const journal::PhotoSnapshot& photo, const fs::path& library_root, int64_t started_at,
                        BinIndex& index, const BinAccess& bin) {
    const auto roots = file_guard::Roots::library_only(library_root);
    for (const auto& a : photo.artifacts) {
        if (a.tier == "original_copy" || core::trim_white_space(a.rel_path).empty()) continue;
        const fs::path path = library_root / a.rel_path;
        if (something_at(path)) continue;
        auto list = index.by_key.find(norm_path_key(path));
        if (list == index.by_key.end()) continue;
        // A copy goes back only into the cache folder reached without a link; it is made again
        // otherwise.
        auto held = folder_for(library_root, path, true);
        if (!held) continue;
        const file_guard::ArtifactRow row{0, a.tier, a.rel_path, a.bytes, a.content_hash};
        while (const auto chosen = choose_bin_item(list->second, started_at)) {
            const recycle::BinItem item = list->second[*chosen];
            list->second.erase(list->second.begin() + static_cast<std::ptrdiff_t>(*chosen));
            if (!bin.restore({item}) || !something_at(path)) break;
            if (!landed_in(*held, library_root, path)) {
                if (bin.send) (void)bin.send(path);
                break;
            }
            auto proven = file_guard::prove_artifact(roots, row, file_guard::Act::Move);
            if (proven) break;
            // Not the copy: back to the Trash. One that cannot go back stays at the place it was
            // deleted from, and no row names it.
            if (proven.error().kind != file_guard::Refusal::Kind::Size &&
                proven.error().kind != file_guard::Refusal::Kind::Content)
                break;
            if (!bin.send || !bin.send(path)) break;
        }
    }
}

RestoreItem prepare_main_file(const ParsedItem& item, int64_t started_at, const fs::path& library_root,
                              BinIndex& index, const BinAccess& bin, const QuarantineTable& table) {
    RestoreItem r;
    r.snapshot = item.snapshot;
    r.item_id = item.id;
    if (!item.file_real_path) {
        r.ready = true;
        return r;
    }
    r.file_path = fs::path(*item.file_real_path);
    if (something_at(*r.file_path)) {
        // A file reached through a link on the way is not in the library's folder its row names.
        auto held = folder_for(library_root, *r.file_path, false);
        if (!held || !landed_in(*held, library_root, *r.file_path)) return not_ready(std::move(r), kTaken);
        if (passes_in_place_test(item, *r.file_path)) {
            r.ready = true;
            return r;
        }
        return not_ready(std::move(r), kTaken);
    }
    if (item.trash_dir && item.trash_name && bin.look && bin.restore_slot)
        if (auto found = recorded_steps(r, item, library_root, bin)) return std::move(*found);
    if (item.recycle_mode == "direct") return direct_steps(std::move(r), item, started_at, library_root, index, bin);
    if (item.recycle_mode == "quarantine") return quarantine_steps(std::move(r), item, library_root, table);
    return not_ready(std::move(r), kNoRecord);
}

}  // namespace

RestoreItem prepare_restore_item(const ParsedItem& item, int64_t started_at, const fs::path& library_root,
                                 BinIndex& index, const BinAccess& bin, const QuarantineTable& table) {
    RestoreItem r = prepare_main_file(item, started_at, library_root, index, bin, table);
    if (r.ready)
        if (const auto* photo = std::get_if<journal::PhotoSnapshot>(&r.snapshot.value))
            bring_back_derived(*photo, library_root, started_at, index, bin);
    return r;
}

void remove_emptied_quarantine_folders(const QuarantineTable& table) {
    for (const auto& [dir, available] : table) {
        (void)available;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        if (fs::directory_iterator(dir, ec) != fs::directory_iterator() || ec) continue;
        (void)file_acts::remove_empty_folder(fs::path(dir));
    }
}

}  // namespace undo
