#include "undo/bring_back.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/parking.h"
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
constexpr const char* kTakenUnrecorded =
    "a file stands at this photo's original location, and nothing recorded says which bytes the removed file held, "
    "so it cannot be told to be that file; it was left there and this item was not restored";
constexpr const char* kNoRecord = "no record of where this file was recycled to";
constexpr const char* kPurged = "no longer in the Trash (it may have been purged)";
constexpr const char* kRestoreRefused = "could not be restored from the Trash";
constexpr const char* kNeverLanded = "the Trash reported success but the file never actually landed back in place";
constexpr const char* kNotOurs =
    "no file in the Trash from this photo's location has the content of the one that was removed, so they were "
    "left in the Trash (the removed file may have been emptied from the Trash)";
constexpr const char* kNothingToProve =
    "nothing recorded says which bytes its file held when it was removed, so no file in the Trash can be told to be "
    "it; whatever the Trash holds from its location was left there and this item was not restored";
constexpr const char* kFolderGone = "the staging folder for this batch is gone \u2014 likely purged from the Trash";
constexpr const char* kNoName = "no filename recorded for this item";
constexpr const char* kNotInFolder = "its file was not found in the recovered staging folder";
constexpr const char* kQuarantinedUnrecorded =
    "nothing recorded says which bytes its file held when it was removed, so the file with its name in the recovered "
    "staging folder cannot be told to be it; it was left there and this item was not restored";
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

// When the item's files went to the Trash: when the undo sent them back, their rows refused, or
// else when the removal began.
int64_t went_at(const ParsedItem& item, int64_t started_at) {
    return item.sent_back_at && *item.sent_back_at > 0 ? *item.sent_back_at : started_at;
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

// Whether the thing at the recorded path is the item's own file: only the recorded bytes
// count, so a stranger's file of the same size is never taken for ours. An item that recorded
// no bytes (an older version's side file or leftover) has nothing that could tell its file
// from another one of the same length, so nothing at its place is taken for it.
bool passes_in_place_test(const ParsedItem& item, const fs::path& path) {
    if (auto recorded = recorded_bytes(item)) return holds(path, *recorded);
    return false;
}

RestoreItem not_ready(RestoreItem r, std::string why) {
    r.ready = false;
    r.error = std::move(why);
    return r;
}

// The folder a file goes back into, reached from the library, or from the folder the settings
// set outside it that it lies below (`outside`), one name at a time without following a link
// and held open (made when missing and `make`).
Result<library::HeldFolder> folder_for(const fs::path& library_root, const Outside& outside, const fs::path& path,
                                       bool make) {
    return library::hold_folder_in_library(library_root, outside, path.parent_path(), make);
}

std::string unsafe_folder(const fs::path& path, const std::string& why) {
    return fmt::format("its folder {} cannot take it back ({}), so it was left in the Trash and this item was not "
                       "restored",
                       core::path_text(path.parent_path()), why);
}

// Whether the file at `path` is the one in the held folder, and that folder still stands at
// the path: only then does a row naming the path name the file.
bool landed_in(const library::HeldFolder& held, const fs::path& library_root, const Outside& outside,
               const fs::path& path) {
    if (!library::still_at_its_path(library_root, outside, path.parent_path(), held)) return false;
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

RestoreItem direct_steps(RestoreItem r, const ParsedItem& parsed, int64_t started_at, const fs::path& library_root,
                         const Outside& outside, BinIndex& index, const BinAccess& bin) {
    const fs::path& path = *r.file_path;
    auto list = index.by_key.find(norm_path_key(path));
    if (list == index.by_key.end()) {
        r.purged = true;
        return not_ready(std::move(r), kPurged);
    }
    // Found by place and time alone, an item is the file only by its bytes: without a record of
    // them, another file once removed from the same place would come back as the photo.
    const auto recorded = recorded_bytes(parsed);
    if (!recorded) return not_ready(std::move(r), kNothingToProve);
    auto held = folder_for(library_root, outside, path, true);
    if (!held) return not_ready(std::move(r), unsafe_folder(path, held.error()));
    // The nearest in time first; one that holds other bytes stays in the Trash, and the next
    // nearest is tried.
    bool stranger_met = false;
    while (auto chosen = choose_bin_item(list->second, started_at)) {
        const recycle::BinItem item = list->second[*chosen];
        list->second.erase(list->second.begin() + static_cast<std::ptrdiff_t>(*chosen));
        auto back = bin.restore(item, path, held->fd(), recorded->size, recorded->hash);
        if (!back) return not_ready(std::move(r), kRestoreRefused);
        if (*back == Taken::OtherBytes) {
            stranger_met = true;
            continue;
        }
        if (!held->look(path.filename().string())) return not_ready(std::move(r), kNeverLanded);
        if (!landed_in(*held, library_root, outside, path))
            return not_ready(std::move(r),
                             moved_meanwhile(path, fmt::format("the file is in that folder wherever it now stands "
                                                               "(named {} there)",
                                                               path.filename().string())));
        r.ready = true;
        return r;
    }
    r.purged = !stranger_met;
    return not_ready(std::move(r), stranger_met ? kNotOurs : kPurged);
}

// The file at the Trash folder and name recorded when it went, whichever program's Trash that
// is: proven to hold the bytes sent before it moves, and put back only at its own place. None
// when nothing is there any more (the Trash emptied, the item put back by hand and sent again):
// the item is then looked for by its place and time, as one sent before names were kept.
std::optional<RestoreItem> recorded_steps(RestoreItem& r, const ParsedItem& item, const fs::path& library_root,
                                          const Outside& outside, const BinAccess& bin) {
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
    // The recorded name says where the file went, not that what lies there now is it: another
    // file may have been put under that name since. Without a record of the bytes sent, the
    // item stays where it is rather than bring back a file that cannot be told to be ours.
    const auto recorded = recorded_bytes(item);
    if (!recorded) return not_ready(std::move(r), kNothingToProve);
    auto proven = file_guard::prove_file_named(file_guard::Roots::library_only(trash / "files"), name, recorded->size,
                                               recorded->hash, file_guard::Act::Move);
    if (!proven) {
        const bool other = proven.error().kind == file_guard::Refusal::Kind::Content ||
                           proven.error().kind == file_guard::Refusal::Kind::Size;
        return not_ready(std::move(r),
                         fmt::format("the file in the Trash at {} {} ({}), so it was left there and this item was "
                                     "not restored",
                                     core::path_text(stored),
                                     other ? "is not the one that was removed"
                                           : "could not be proven to be the one that was removed",
                                     proven.error().what));
    }
    const file_guard::Identity id = proven->identity();
    const platform::FileStamp stamp{id.device, id.inode, id.size, id.mtime_ns};
    auto held = folder_for(library_root, outside, path, true);
    if (!held) return not_ready(std::move(r), unsafe_folder(path, held.error()));
    if (!bin.restore_slot(trash, name, path, held->fd(), stamp)) return not_ready(std::move(r), kRestoreRefused);
    if (!held->look(path.filename().string())) return not_ready(std::move(r), kNeverLanded);
    if (!landed_in(*held, library_root, outside, path))
        return not_ready(std::move(r),
                         moved_meanwhile(path, fmt::format("the file is in that folder wherever it now stands (named "
                                                           "{} there)",
                                                           path.filename().string())));
    r.ready = true;
    return std::move(r);
}

std::function<void(const fs::path&)>& quarantine_placing() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

std::function<void(const fs::path&)>& quarantine_folder_back() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

RestoreItem quarantine_steps(RestoreItem r, const ParsedItem& item, const fs::path& library_root,
                             const Outside& outside, const QuarantineTable& table) {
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
    const auto recorded = recorded_bytes(item);
    if (!recorded) return not_ready(std::move(r), kQuarantinedUnrecorded);
    std::optional<file_guard::Proven> proven;
    {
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
    auto held = folder_for(library_root, outside, path, true);
    if (!held)
        return not_ready(std::move(r), fmt::format("its folder {} cannot take it back ({}), so it was left in the "
                                                   "recovered staging folder and this item was not restored",
                                                   core::path_text(path.parent_path()), held.error()));
    if (auto same = proven->still_the_same(); !same) return not_ready(std::move(r), same.error().what);
    if (quarantine_placing()) quarantine_placing()(matches.front());
    // The very file proven moves, through the folder it was proven in, into the folder held for
    // its place: a file put at its name in the staging folder since, or a folder put on the way
    // to its place, never receives or becomes the photo.
    if (const int moved = file_acts::rename_proven(*proven, *held, path.filename().string()); moved != 0) {
        if (moved == ESTALE)
            return not_ready(std::move(r), "the file with its name in the recovered staging folder changed after it "
                                           "was proven to be the one removed, so it was left there and this item was "
                                           "not restored");
        if (moved == EEXIST) return not_ready(std::move(r), kTaken);
        return not_ready(std::move(r), fmt::format("could not move into place: {}", core::errno_text(moved)));
    }
    (void)held->sync();
    if (!landed_in(*held, library_root, outside, path))
        return not_ready(std::move(r),
                         fmt::format("the folder {} was moved or replaced while its file was put back, so the file is "
                                     "in that folder wherever it now stands (named {} there) and this item was not "
                                     "restored",
                                     core::path_text(path.parent_path()), path.filename().string()));
    r.ready = true;
    return r;
}

}  // namespace

std::string norm_path_key(const fs::path& path) {
    std::string text = path.string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

namespace {

// Where a listed item of the desktop Trash lies: its Trash folder and the name it is stored
// under there (its info file is `<trash>/info/<name>.trashinfo`).
std::pair<fs::path, std::string> slot_of(const recycle::BinItem& item) {
    const fs::path info(item.id);
    return {info.parent_path().parent_path(), info.stem().string()};
}

}  // namespace

BinAccess system_bin() {
    BinAccess bin;
    bin.list = [] { return recycle::list_bin_on_worker(); };
    bin.restore = [](const recycle::BinItem& item, const fs::path& to, int into, uint64_t size,
                     const std::string& hash) -> Result<Taken> {
        const auto [trash, id] = slot_of(item);
        Taken taken = Taken::OtherBytes;
        // The proof reads the Trash, which may lie on a slow or hung drive: on the Trash thread.
        auto done = recycle::call_on_worker(recycle::kSendThread, core::path_text(to), [&]() -> Status {
            auto proven = file_guard::prove_file_named(file_guard::Roots::library_only(trash / "files"), id, size, hash,
                                                       file_guard::Act::Move);
            if (!proven) {
                const auto kind = proven.error().kind;
                if (kind == file_guard::Refusal::Kind::Content || kind == file_guard::Refusal::Kind::Size) return {};
                return fail(proven.error().what);
            }
            const file_guard::Identity held = proven->identity();
            auto back = trash_acts::restore_stamped_into(
                trash, id, to, into, platform::FileStamp{held.device, held.inode, held.size, held.mtime_ns});
            if (!back) return back;
            taken = Taken::Back;
            return {};
        });
        if (!done) return fail(done.error());
        return taken;
    };
    bin.restore_folder = [](const recycle::BinItem& item, const trash_acts::WayBack& way) -> Status {
        const auto [trash, id] = slot_of(item);
        const fs::path to = fs::path(item.original_parent) / item.name;
        return recycle::call_on_worker(recycle::kSendThread, core::path_text(to), [&]() -> Status {
            // The folder listed, still that folder as it moves; its files are each proven later.
            const auto stamp = platform::folder_stamp_of(trash / "files" / id);
            if (!stamp)
                return fail(fmt::format("what the Trash holds for {} is not a folder", core::path_text(to)));
            return trash_acts::restore_stamped(trash, id, to, stamp, way);
        });
    };
    bin.look = [](const fs::path& trash, const std::string& id) { return recycle::look_in_bin_on_worker(trash, id); };
    bin.restore_slot = [](const fs::path& trash, const std::string& id, const fs::path& to, int into,
                          const platform::FileStamp& stamp) {
        return recycle::call_on_worker(recycle::kSendThread, core::path_text(to), [&] {
            return trash_acts::restore_stamped_into(trash, id, to, into, stamp);
        });
    };
    return bin;
}

BinIndex build_bin_index(const BinAccess& bin) {
    BinIndex index;
    index.listing = bin.list();
    for (const auto& item : index.listing) index.by_key[norm_path_key(original_path(item))].push_back(item);
    return index;
}

void note_sends_of_other_entries(catalog::Connection& conn, int64_t journal, BinIndex& index) {
    auto st = conn.prepare(
        "SELECT file_real_path, file_hash FROM undo_items WHERE journal_id<>?1 AND restored=0 AND file_real_path IS "
        "NOT NULL AND length(file_hash)=64");
    if (!st) return;
    st->bind(1, journal);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        index.sent_by_other_entries.insert(norm_path_key(fs::path(st->column_text(0))) + "|" +
                                           core::ascii_lower(st->column_text(1)));
    }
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
                                const BinAccess& bin, const trash_acts::WayBack& way, QuarantineTable& table) {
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
            if (bin.restore_folder(same[*chosen], way)) available = fs::is_directory(dir, ec);
        table[dir] = available;
        if (available && quarantine_folder_back()) quarantine_folder_back()(fs::path(dir));
    }
}

namespace {

// The files made from a photo (its thumbnail, working copies) went to the Trash with it; the
// photo coming back takes them out again, so nothing of the undone action stays behind in the
// Trash. A file comes back only when it holds the bytes its row recorded its writer put there:
// another file from that place (the Trash may hold several, deleted near that time) stays in
// the Trash, and the next nearest in time is tried. A copy whose row kept no hash, or one that
// cannot be found or restored, is simply made again later.
// A removal of thousands of files parked the photo's copies with it in its staging folder, which
// went to the Trash whole: they come back out of that folder, once it is recovered, by the name
// behind their parking prefix and the bytes their rows record. A RAW's camera JPEG kept as its
// full copy is the only place the camera's picture still lives, and is never made again.
bool bring_back_parked(const fs::path& folder, const fs::path& path, const journal::ArtifactSnapshot& a,
                       const library::HeldFolder& into) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (library::read_parked_name(name).own_name == path.filename().string()) names.push_back(name);
    }
    for (const auto& name : names) {
        auto proven = library::prove_parked(folder, name, static_cast<uint64_t>(a.bytes),
                                            core::ascii_lower(*a.content_hash), file_guard::Act::Move);
        if (!proven) continue;
        if (file_acts::rename_proven(*proven, into, path.filename().string()) != 0) return false;
        (void)into.sync();
        return true;
    }
    return false;
}

void bring_back_derived(const journal::PhotoSnapshot& photo, const fs::path& library_root, const Outside& outside,
                        int64_t started_at, BinIndex& index, const BinAccess& bin,
                        const std::optional<fs::path>& parked_in) {
    for (const auto& a : photo.artifacts) {
        if (a.tier == "original_copy" || core::trim_white_space(a.rel_path).empty()) continue;
        if (!a.content_hash || a.content_hash->size() != 64 || a.bytes < 0) continue;
        const fs::path path = library_root / a.rel_path;
        if (something_at(path)) continue;
        if (parked_in) {
            auto held = folder_for(library_root, outside, path, true);
            if (held && bring_back_parked(*parked_in, path, a, *held)) continue;
        }
        // A copy another undo entry sent as an item of its own stays in the Trash for that entry
        // to bring back: this entry did not send it (its removal found the photo's files gone
        // already), and taken out here it would stand in the library while the photo's own file
        // stays in the Trash, for the act that sent them to settle without it.
        if (index.sent_by_other_entries.contains(norm_path_key(path) + "|" + core::ascii_lower(*a.content_hash)))
            continue;
        auto list = index.by_key.find(norm_path_key(path));
        if (list == index.by_key.end()) continue;
        // A copy goes back only into the cache folder reached without a link; it is made again
        // otherwise.
        auto held = folder_for(library_root, outside, path, true);
        if (!held) continue;
        while (const auto chosen = choose_bin_item(list->second, started_at)) {
            const recycle::BinItem item = list->second[*chosen];
            list->second.erase(list->second.begin() + static_cast<std::ptrdiff_t>(*chosen));
            auto back = bin.restore(item, path, held->fd(), static_cast<uint64_t>(a.bytes),
                                    core::ascii_lower(*a.content_hash));
            if (!back || *back == Taken::Back) break;
        }
    }
}

RestoreItem prepare_main_file(const ParsedItem& item, int64_t started_at, const fs::path& library_root,
                              const Outside& outside, BinIndex& index, const BinAccess& bin,
                              const QuarantineTable& table) {
    started_at = went_at(item, started_at);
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
        auto held = folder_for(library_root, outside, *r.file_path, false);
        if (!held || !landed_in(*held, library_root, outside, *r.file_path)) return not_ready(std::move(r), kTaken);
        if (passes_in_place_test(item, *r.file_path)) {
            r.ready = true;
            return r;
        }
        return not_ready(std::move(r), recorded_bytes(item) ? kTaken : kTakenUnrecorded);
    }
    if (item.trash_dir && item.trash_name && bin.look && bin.restore_slot)
        if (auto found = recorded_steps(r, item, library_root, outside, bin)) return std::move(*found);
    if (item.recycle_mode == "direct") return direct_steps(std::move(r), item, started_at, library_root, outside, index, bin);
    if (item.recycle_mode == "quarantine") return quarantine_steps(std::move(r), item, library_root, outside, table);
    return not_ready(std::move(r), kNoRecord);
}

}  // namespace

RestoreItem prepare_restore_item(const ParsedItem& item, int64_t started_at, const fs::path& library_root,
                                 const Outside& outside, BinIndex& index, const BinAccess& bin,
                                 const QuarantineTable& table) {
    RestoreItem r = prepare_main_file(item, started_at, library_root, outside, index, bin, table);
    // The derived copies of a photo whose rows were refused went back to the Trash with it.
    started_at = went_at(item, started_at);
    if (const auto recorded = recorded_bytes(item)) {
        r.recorded_hash = recorded->hash;
        r.recorded_size = recorded->size;
    }
    std::optional<fs::path> parked_in;
    if (item.recycle_mode == "quarantine" && item.quarantine_dir)
        if (auto found = table.find(*item.quarantine_dir); found != table.end() && found->second)
            parked_in = fs::path(*item.quarantine_dir);
    if (r.ready)
        if (const auto* photo = std::get_if<journal::PhotoSnapshot>(&r.snapshot.value))
            bring_back_derived(*photo, library_root, outside, started_at, index, bin, parked_in);
    return r;
}

void observe_quarantine_placing(std::function<void(const fs::path& staged)> observer) {
    quarantine_placing() = std::move(observer);
}

void observe_quarantine_folder_back(std::function<void(const fs::path& folder)> observer) {
    quarantine_folder_back() = std::move(observer);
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
