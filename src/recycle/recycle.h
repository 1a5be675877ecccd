// The program's ways of removing files: to the desktop Trash (so the user can take them back),
// or, for the runs the user asked to be permanent, straight off the disk.
//
// Every Trash call (send one path, send several, list, restore) runs on a short-lived thread
// of its own, "orr-recycle" for sending and restoring and "orr-bin-list" for listing, which
// the caller waits for. The caller gets success or one sentence it can embed in its own
// message; nothing here writes to the catalog, the undo journal or the log, and nothing is
// retried. Nothing at or under the protected copy is ever removed by the guarded operations
// and the disposers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "jobs/shared.h"
#include "library/file_guard.h"
#include "library/own_file.h"
#include "library/trash_acts.h"
#include "platform/trash.h"

namespace recycle {

inline constexpr const char* kSendThread = "orr-recycle";
inline constexpr const char* kListThread = "orr-bin-list";

using BinItem = jobs::BinItem;

// What the guarded recycle of one file did: exactly one of `recycled` and `missing` is true.
struct RecycleOutcome {
    uint64_t bytes = 0;  // the file's size read just before it was sent; 0 when missing
    bool recycled = false;
    bool missing = false;
    bool operator==(const RecycleOutcome&) const = default;
};

// Sends one file or folder to the Trash of its file system, as it stands, with no proof of what
// it is: nothing of the program's sends this way any more (every send passes its proof); the
// tests use these four as a user's own Trash.
Status send_to_bin(const std::filesystem::path& path);
// Sends all the paths in one Trash call, which succeeds or fails as a whole.
Status send_all_to_bin(const std::vector<std::filesystem::path>& paths);
// The same, each path with a stamp going only while it is still the file the stamp names
// (`platform::trash_send`), every path inside the protected copy left out without a word.
Status send_stamped_to_bin(const std::vector<std::filesystem::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps);
// A Trash call of that shape: what a caller hands its paths and their stamps to.
using StampedSend = std::function<Status(const std::vector<std::filesystem::path>&,
                                         const std::vector<std::optional<platform::FileStamp>>&)>;
// The same, appending to `placed` where each path that went is now (the Trash folder and the
// id it is stored under), so that the caller can record it.
Status send_traced_to_bin(const std::vector<std::filesystem::path>& paths,
                          const std::vector<std::optional<platform::FileStamp>>& stamps,
                          std::vector<platform::TrashSlot>& placed);
// The same, answering the paths it sent (all of them): the sending operation of a guarded
// recycling run whose caller has no protected paths to leave out.
Result<std::vector<std::filesystem::path>> send_batch_to_bin(const std::vector<std::filesystem::path>& paths);
// Leaves out, without a word, every path inside the protected copy and sends the rest in one
// call (no call when none is left); answers the paths it sent.
Result<std::vector<std::filesystem::path>> send_unprotected_to_bin(const std::vector<std::filesystem::path>& paths);
// Every item of this user's Trash folders; empty when they cannot be read (never an error).
std::vector<BinItem> list_bin_on_worker();
// A recorded item looked at again, in whatever Trash folder it went to (`platform::trash_look`).
platform::SlotLook look_in_bin_on_worker(const std::filesystem::path& trash, const std::string& id);
// Puts a recorded item back at `to`, renamed into the folder held open as `into` (the folder of
// `to`, never through the path), only while it is the file `stamp` names (when given), in one call.
Status restore_slot_on_worker(const std::filesystem::path& trash, const std::string& id, const std::filesystem::path& to,
                              int into, const std::optional<platform::FileStamp>& stamp);
// The same for an item whose folder moved since it was sent, from `came_from` to `to`.
Status restore_moved_slot_on_worker(const std::filesystem::path& trash, const std::string& id,
                                    const std::filesystem::path& came_from, const std::filesystem::path& to, int into,
                                    const std::optional<platform::FileStamp>& stamp);

// The program's own file at `path` to the Trash while it is still the file `recorded` names,
// whole (`trash_acts::send_own`): another file there, or a link, stays.
Status send_own_to_bin(const std::filesystem::path& path, const own_file::Identity& recorded);

// The proven files to the Trash in one call, each only while its name still leads to the very
// file proven, unchanged (`trash_acts::send_proven`); another file there fails the call and stays.
Status send_proven_to_bin(const std::vector<const file_guard::Proven*>& proven);
// The recorded Trash item (`<trash>/files/<id>`) put back at `to` only when it holds `size`
// bytes hashing to `hash`, never over a file standing there, into its folder as `way` walks to
// it from the library or the settings folder it lies below (`trash_acts::restore_holding`).
Status restore_holding_on_worker(const std::filesystem::path& trash, const std::string& id,
                                 const std::filesystem::path& to, uint64_t size, const std::string& hash,
                                 const trash_acts::WayBack& way);

// A file the program knows only by where it stands, opened and held since it was looked at
// (`trash_acts::HeldFile`), to the Trash only while its name still leads to that very file,
// unchanged: refused inside the protected copy; `recycled` with its size when opened.
Result<RecycleOutcome> recycle_held(const trash_acts::HeldFile& held);

// The same for a file a guard proved (a photo's file, a derived copy, a side file): sent only
// while its name still leads to the very file proven, unchanged; `recycled` with its proven size,
// else the guard's sentence (another file there now stays).
Result<RecycleOutcome> recycle_proven(const file_guard::Proven& proven);
// The same, telling where in the Trash it went (`placed`), for a caller that records it.
Result<RecycleOutcome> recycle_proven(const file_guard::Proven& proven, platform::TrashSlot& placed);

// Deletes a file, link or whole folder for good, as it stands; a path with nothing there is a
// success. Left to the tests: the program deletes only through a disposer, with its proof.
Status delete_permanently(const std::filesystem::path& path);

// How a mass deletion gets rid of its files, without knowing which way it works.
class Disposer {
  public:
    virtual ~Disposer() = default;
    // All of them, each path with a stamp (beside `paths`) only while it is still the file the
    // stamp names: one another file took since it was proven fails the call and stays. The
    // disposers below look right before each file goes, and at what went. There is no way to
    // dispose of a path without what proved it: every caller passes the stamp of its proof.
    virtual Status dispose_stamped(const std::vector<std::filesystem::path>& paths,
                                   const std::vector<std::optional<platform::FileStamp>>& stamps) const = 0;
    // The same, appending to `placed` where each file went when it went to a Trash (a way that
    // cannot tell, or deletes for good, appends nothing).
    virtual Status dispose_traced(const std::vector<std::filesystem::path>& paths,
                                  const std::vector<std::optional<platform::FileStamp>>& stamps,
                                  std::vector<platform::TrashSlot>& placed) const;
};

// To the Trash. A batch passes over protected paths silently.
class RecycleBinDisposer final : public Disposer {
  public:
    Status dispose_stamped(const std::vector<std::filesystem::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps) const override;
    Status dispose_traced(const std::vector<std::filesystem::path>& paths,
                          const std::vector<std::optional<platform::FileStamp>>& stamps,
                          std::vector<platform::TrashSlot>& placed) const override;
};

// Off the disk. A batch stops at the first failure and leaves the rest in place.
class PermanentDisposer final : public Disposer {
  public:
    Status dispose_stamped(const std::vector<std::filesystem::path>& paths,
                           const std::vector<std::optional<platform::FileStamp>>& stamps) const override;
};

// The worker-thread pattern of the Trash calls: runs `call` on a new thread named
// `thread_name` and waits for it. "could not start the Trash call for <label>: <cause>" when
// the thread cannot start, "the Trash call for <label> did not finish" when the call ends by
// an exception; otherwise the call's own result.
Status call_on_worker(const char* thread_name, const std::string& label, std::function<Status()> call);

// "<N> file(s)" and "<N> item(s)": the labels of the calls for a list.
std::string files_label(std::size_t n);
std::string items_label(std::size_t n);

}  // namespace recycle
