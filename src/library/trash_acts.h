// The library's sends to the desktop Trash, its restores from there and its deletions for good:
// the one place above the floor that calls platform/'s Trash (platform/trash.h says how an item
// is stored and found again). Each verb takes the proof of what it acts on and acts only while
// the file is still the proven one:
//
//   - a library photo's file, a derived copy, a side file, a declined source: proven by the
//     guard (file_guard.h), by its row's size and content hash, and sent while its name still
//     leads to that very file, unchanged (`send_proven`);
//   - a file a guard proved earlier and did not keep open (a mass deletion's batch): its stamp,
//     taken when it was proven (`send_stamped`, `delete_stamped`);
//   - the program's own file (a quarantined record, a launch's leftover): the identity recorded
//     when the program made or found it, checked whole (`send_own`);
//   - a Trash item put back: only when it holds the bytes its entry recorded, never over a file
//     standing at its place (`restore_holding`), or while it is the file its stamp names
//     (`restore_stamped`), renamed into its folder as the way back walked and held it
//     (`WayBack`), never through the path again.
//
//   - a file known only by where it stands: opened at its look and held open until it goes,
//     sent only while its name still leads to that very file (`HeldFile`, `send_held`).
//
// `send_unproven` is left for the tests, which use it as a user's own Trash; nothing of the
// program's sends without a proof.
//
// Synchronous and blocking, safe on any thread (recycle/ runs them on its Trash thread);
// errors are sentences naming the path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "platform/trash.h"

namespace trash_acts {

// Sends every proven file in one Trash call, each only while its name still leads to the very
// file proven, unchanged (device, inode, size, modification time): another file there now fails
// the call as a whole, nothing is sent, and the file stays. Appends to `placed` (when given)
// where each went.
Status send_proven(const std::vector<const file_guard::Proven*>& proven,
                   std::vector<platform::TrashSlot>* placed = nullptr);

// Sends the paths in one call, each only while it is still the file (or folder) its stamp
// names; a path inside the protected copy is left out without a word. A path given without a
// stamp was proven by nothing: the call is refused and nothing is sent. Appends to `placed`
// (when given) where each went.
Status send_stamped(const std::vector<std::filesystem::path>& paths,
                    const std::vector<std::optional<platform::FileStamp>>& stamps,
                    std::vector<platform::TrashSlot>* placed = nullptr);

// Sends the program's own file at `path` (an ordinary file, a link not followed) while it is
// still the file `recorded` names, whole: device, inode, length, modification and birth times.
// A record that is not whole proves nothing and is refused; so is another file at the name.
Status send_own(const std::filesystem::path& path, const own_file::Identity& recorded);

// The way a Trash item goes back to its place: its folder reached from the library at
// `library_root`, or from the folder the settings set outside it that the place lies below
// (`outside`, as library::outside_folders gives them: the video folder, the RAW vault, the
// duplicates archive, a sorting folder...), one name at a time without following a link, made
// when missing, and held open as the item is renamed into it (library::hold_folder_in_library).
// A link or a file at a dated folder's name is refused, and a settings folder that is gone is
// told and not made again; a place below neither is reached as its path leads.
struct WayBack {
    std::filesystem::path library_root;
    std::vector<library::FilingFolder> outside;
};

// Puts the Trash item `<trash>/files/<id>` back at `to` (the place its entry says it came from,
// free: nothing is ever replaced) only when it holds `size` bytes hashing to `hash` (BLAKE3,
// hex), read through a descriptor with no link followed, and only while it is still that file
// as it moves, into the folder `way` reaches. Another item, a changed one, a taken place or a
// folder that cannot be reached so is refused, and nothing moves.
Status restore_holding(const std::filesystem::path& trash, const std::string& id, const std::filesystem::path& to,
                       uint64_t size, std::string_view hash, const WayBack& way);
// The same, the item (a file or a folder) proven by the stamp taken when it was listed (none:
// as it stands).
Status restore_stamped(const std::filesystem::path& trash, const std::string& id, const std::filesystem::path& to,
                       const std::optional<platform::FileStamp>& stamp, const WayBack& way);
// The same, the item renamed into the folder held open as `into` (the folder `to` lies in, as
// the caller reached it without a link) and never through the path: a folder on the way renamed
// away or swapped for a link after it was held is never written through.
Status restore_stamped_into(const std::filesystem::path& trash, const std::string& id, const std::filesystem::path& to,
                            int into, const std::optional<platform::FileStamp>& stamp);
// The same for an item whose folder moved since it was sent: its entry says it came from
// `came_from`, and it goes to `to` (`platform::trash_restore_slot_moved_into`).
Status restore_stamped_moved_into(const std::filesystem::path& trash, const std::string& id,
                                  const std::filesystem::path& came_from, const std::filesystem::path& to, int into,
                                  const std::optional<platform::FileStamp>& stamp);

// Takes the item `<trash>/files/<id>` out of the Trash for good once a proven copy of it stands
// where it came from (brought back from a Trash on another drive): the item goes only while it
// is still the file `stamp` names, the one proven and copied, and then its .trashinfo. Another
// file at its name, or a changed one, stays with its entry, and the call says so. An item gone
// already is a success.
Status forget_copied_back(const std::filesystem::path& trash, const std::string& id,
                          const platform::FileStamp& stamp);

// Deletes the file (or a link, or a folder whole) at `path` for good, only while it is still the
// file its stamp names (a stamped file gone is refused; no stamp is refused, and nothing goes).
// A deletion cannot be taken back, so it is looked at right before. A folder is held from its
// parent as the folder stamped and emptied through that hold, one entry at a time, each only as
// the entry looked at (`file_acts::remove_looked_at`; a folder below opened through the one
// above, no link followed): a file put in it as it is emptied stays, with the folders that hold it.
Status delete_stamped(const std::filesystem::path& path, const std::optional<platform::FileStamp>& stamp);
// Deletes what stands at `path` for good, as it stands; nothing there is a success. Left to the
// tests, as `send_unproven` is.
Status delete_unproven(const std::filesystem::path& path);

// A file the program knows only by where it stands (a working file whose row records no
// content, a staging copy a cut-short import left in its own folder): opened there, a link never
// followed, and held open from that look until it is sent, so that while it is held no other
// file can take its device and inode. It is sent only while its name still leads to that very
// file, unchanged since it was opened (`send_held`): a file swapped in at the name after the
// look stays.
class HeldFile {
  public:
    // The ordinary file at `path` opened; the errno when it cannot be (ENOENT: nothing there;
    // ELOOP: a link; EISDIR or EINVAL: a folder or no ordinary file).
    static std::expected<HeldFile, int> open(const std::filesystem::path& path);
    // The same for `name` in the held `folder`, opened from its descriptor (no folder on the way
    // looked up again, a link at the name never followed), known as `folder.path_of(name)`.
    static std::expected<HeldFile, int> open_in(const library::HeldFolder& folder, std::string_view name);
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    const std::filesystem::path& path() const { return path_; }
    const platform::FileStamp& stamp() const { return stamp_; }

  private:
    HeldFile(int fd, std::filesystem::path path, platform::FileStamp stamp)
        : fd_(fd), path_(std::move(path)), stamp_(stamp) {}
    int fd_ = -1;
    std::filesystem::path path_;
    platform::FileStamp stamp_;
};

// Sends the held file while its name still leads to the file opened, unchanged; another file
// there fails the call and stays. A path inside the protected copy is the caller's refusal.
Status send_held(const HeldFile& file);

// Sends the paths as they stand (the protected copy's refusal is the caller's).
Status send_unproven(const std::vector<std::filesystem::path>& paths);

}  // namespace trash_acts
