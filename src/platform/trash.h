// The desktop Trash as the freedesktop.org layout keeps it, so files Orrerium removes show up
// in the file manager's Trash (and in trash-cli) and come back from there.
//
// Each trash folder holds `files/<id>` (the item itself) and `info/<id>.trashinfo` (where
// it came from and when). A file on the file system of the user's data folder goes to
// `$XDG_DATA_HOME/Trash`; a file on another mounted file system goes to `$topdir/.Trash/$uid`
// when `$topdir/.Trash` is a real folder with the sticky bit, else to `$topdir/.Trash-$uid`.
// Sending is a rename within one file system: nothing is ever copied across file systems,
// and a path whose volume has no usable Trash (network, FUSE, read-only, no writable top
// folder) is refused, never deleted for good instead.
//
// Sending: the `.trashinfo` is created with O_EXCL first, which reserves the item's id even
// against another program trashing at the same moment, then the path is renamed in without
// replacing anything. Restoring renames the item back, refusing a taken name. The
// `directorysizes` cache of a trash folder is rewritten (temporary file, rename) whenever a
// folder goes in or comes out.
//
// The calls block and are not tied to a thread; callers decide where they run. Errors are
// sentences that name the path and the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/result.h"
#include "platform/volumes.h"

namespace platform {

// Where the Trash folders are: the mount table under `roots`, the user's home Trash (empty
// when the user has none) and the user id that names the per-volume folders.
struct TrashPlaces {
    VolumeRoots roots;
    std::filesystem::path home_trash;
    uid_t uid = 0;
};

// $XDG_DATA_HOME/Trash, else ~/.local/share/Trash; empty when neither is known.
std::filesystem::path home_trash_folder();

// This process: the live volume roots, the home Trash and the user id.
TrashPlaces trash_places();

// The Trash folder for files on the file system mounted at `mount_point`, or why that
// file system has none. The folder itself may not exist yet.
Result<std::filesystem::path> trash_folder_for_mount(const TrashPlaces& places, const std::string& mount_point);

// The mount point that holds `path` itself (a link is not followed); none for a relative
// path or when the mount table cannot be read.
std::optional<std::string> mount_point_of(const TrashPlaces& places, const std::filesystem::path& path);

// Sends every path (relative ones made absolute against the current folder) to the Trash
// of its file system. Every path is checked before any is moved; when one still fails, those
// moved earlier in the same call are put back, so the call succeeds or fails as a whole
// (unless putting back fails too, which the error then says).
Status trash_send(const TrashPlaces& places, const std::vector<std::filesystem::path>& paths);

// What a caller proved stands at a path before sending it: the file it is (device and
// inode), its length and its modification time; or, for a folder, only the folder it is
// (what is inside it may change without it being another folder).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool folder = false;
    bool operator==(const FileStamp&) const = default;
};
// What stands at `path` now (a link is not followed); none when nothing, or no ordinary file.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
// The folder at `path` now (a link is not followed); none when nothing, or no folder.
std::optional<FileStamp> folder_stamp_of(const std::filesystem::path& path);

// The same, where each path with a stamp (`stamps` runs beside `paths`; a shorter list leaves
// the rest unstamped) goes only while it is still that file: it is looked at right before it
// moves, and the item that reached the Trash is looked at after. Another file there (renamed
// in by another program, rewritten) fails the call as a whole and is left where it stood; one
// that took the name in the instant between the look and the move is put back at once.
Status trash_send(const TrashPlaces& places, const std::vector<std::filesystem::path>& paths,
                  const std::vector<std::optional<FileStamp>>& stamps);

// Where one sent path went: the Trash folder and the id the Trash stored it under (its item
// is `<trash>/files/<id>`, its info `<trash>/info/<id>.trashinfo`), what a caller records so
// that it finds the item again whichever program looks for it.
struct TrashSlot {
    std::filesystem::path source;  // the path as given
    std::filesystem::path trash;
    std::string id;
    bool operator==(const TrashSlot&) const = default;
};

// The same as above, appending to `placed` one slot for every path that went (a path given
// twice, or inside a folder of the same call, went with the first or with its folder and has
// none). Nothing is appended when the call fails.
Status trash_send(const TrashPlaces& places, const std::vector<std::filesystem::path>& paths,
                  const std::vector<std::optional<FileStamp>>& stamps, std::vector<TrashSlot>& placed);

// One item in a Trash.
struct TrashEntry {
    std::filesystem::path info;      // <trash>/info/<id>.trashinfo: the item's identity
    std::filesystem::path stored;    // <trash>/files/<id>
    std::filesystem::path original;  // where it was sent from
    int64_t deleted_at = 0;          // Unix seconds of its DeletionDate (local time); 0 when unreadable
};

// Every item of every Trash folder this user has: the home Trash, then the folders at the
// top of each mounted local file system, each folder once. Items whose info cannot be read
// or names an unsafe path, and info files without their item, are left out. Within a folder
// the items come in the order of their ids. Fails only when the mount table cannot be read.
Result<std::vector<TrashEntry>> trash_list(const TrashPlaces& places);

// Puts the items named by their info files back where they came from, creating missing
// parent folders. Refuses the whole call before moving anything when an info file is not
// an item of one of this user's Trash folders, an item is gone, or its original place is
// taken; a later failure puts back into the Trash what the call had already restored.
Status trash_restore(const TrashPlaces& places, const std::vector<std::filesystem::path>& info_files);

// A recorded item looked at again, in whatever Trash folder it went to (this program's or
// another's of the same user): there with its info, gone (the Trash emptied, the item put
// back by hand), or behind something this process cannot pass: a folder it may not enter,
// one of another user, or a place that is no Trash folder at all (`why` says which).
enum class SlotState { Present, Gone, Unreachable };
struct SlotLook {
    SlotState state = SlotState::Gone;
    TrashEntry entry;  // when present
    std::string why;   // when unreachable
};
SlotLook trash_look(const TrashPlaces& places, const std::filesystem::path& trash, const std::string& id);

// Puts the recorded item back at `to`, which must be the place its info says it came from and
// must be free (nothing is replaced), creating missing parent folders; with a stamp only while
// the stored item is still that file (looked at right before it moves, and at what arrived: a
// file renamed in between goes back). Refuses, moving nothing, for any other item.
Status trash_restore_slot(const TrashPlaces& places, const std::filesystem::path& trash, const std::string& id,
                          const std::filesystem::path& to, const std::optional<FileStamp>& stamp);
// The same, with the item renamed into the folder held open as `into` (a descriptor on the
// folder `to` lies in) under `to`'s last name: a folder along `to` renamed away or swapped for
// a link after it was opened is never written through. Nothing is made on the way.
Status trash_restore_slot_into(const TrashPlaces& places, const std::filesystem::path& trash, const std::string& id,
                               const std::filesystem::path& to, int into, const std::optional<FileStamp>& stamp);
// The same for an item whose folder has moved since it was sent (a vault moved, or its drive
// mounted elsewhere): its info must say it came from `came_from`, and it goes to `to`, renamed
// into the folder held open as `into`, never over anything. Only a rename within one file
// system: an item in a Trash on another drive than `to` stays there, and the call says so.
Status trash_restore_slot_moved_into(const TrashPlaces& places, const std::filesystem::path& trash,
                                     const std::string& id, const std::filesystem::path& came_from,
                                     const std::filesystem::path& to, int into, const std::optional<FileStamp>& stamp);

// Who a Trash folder belongs to, in words for a sentence: "/home/ann" for
// "/home/ann/.local/share/Trash", "user 1001 on /media/disk" for "/media/disk/.Trash-1001",
// else the folder itself.
std::string trash_owner_words(const std::filesystem::path& trash);

// The percent-encoding of a trashinfo `Path=` value, and its decoding (none for a bad escape).
std::string trash_encode_path(std::string_view path);
std::optional<std::string> trash_decode_path(std::string_view text);

// The fields of a trashinfo text: Path (still encoded) and DeletionDate; none when the text
// has no "[Trash Info]" group or no Path in it.
struct TrashInfoFields {
    std::string path;
    std::string deletion_date;
};
std::optional<TrashInfoFields> parse_trashinfo(std::string_view text);

}  // namespace platform
