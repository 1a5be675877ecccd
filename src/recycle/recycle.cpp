/*
 * Moves files to the Trash, lists and restores what lies there, or deletes files for good. Each
 * Trash call goes through call_on_worker, which starts a named thread for that one call and waits
 * for it, while permanent deletion stays on the caller's thread. The senders differ in the
 * evidence they pass down to trash_acts: none, a stamp per path, a recorded identity, a held file
 * or a proof. The two disposers take the same paths and stamps, so a batch runs the same way
 * whether its files go to the Trash or are deleted. Nothing is remembered between calls.
 */
#include "recycle/recycle.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/utf8.h"
#include "library/protected_copy.h"
#include "library/trash_acts.h"
#include "platform/trash.h"
#include "core/text.h"

namespace recycle {

namespace fs = std::filesystem;

std::string files_label(std::size_t n) { return fmt::format("{} file(s)", n); }
std::string items_label(std::size_t n) { return fmt::format("{} item(s)", n); }

// Blocks until the call is over, so the thread separates the work without making it concurrent.
// The label serves only the error sentences; an error returned by the call itself passes through
// unchanged.
Status call_on_worker(const char* thread_name, const std::string& label, std::function<Status()> call) {
    std::optional<Status> result;
    try {
        std::thread worker([&result, &call, thread_name] {
            ::pthread_setname_np(::pthread_self(), thread_name);
            // An exception that left the thread's function would end the whole process through
            // std::terminate, so it is swallowed here and shows up as an empty result.
            try {
                result = call();
            } catch (...) {
                // Ends without a result: the caller says the call did not finish.
            }
        });
        // The join comes before every read of the result. It is also what lets callers capture
        // their arguments and output variables by reference: none of them can go out of scope
        // while the worker runs.
        worker.join();
    } catch (const std::system_error& e) {
        // Reached when the system refuses a new thread; the call has not run then, so no file has
        // moved.
        return fail(fmt::format("could not start the Trash call for {}: {}", label, e.code().message()));
    }
    // Empty here means that the call threw. Some of its work may already be done, so this error
    // does not prove that the files are still in place.
    if (!result) return fail(fmt::format("the Trash call for {} did not finish", label));
    return *result;
}

Status send_to_bin(const fs::path& path) {
    return call_on_worker(kSendThread, core::path_text(path),
                          [path] { return trash_acts::send_unproven({path}); });
}

Status send_all_to_bin(const std::vector<fs::path>& paths) {
    return call_on_worker(kSendThread, files_label(paths.size()),
                          [paths] { return trash_acts::send_unproven(paths); });
}

Status send_stamped_to_bin(const std::vector<fs::path>& paths, const std::vector<std::optional<platform::FileStamp>>& stamps) {
    return call_on_worker(kSendThread, files_label(paths.size()),
                          [&paths, &stamps] { return trash_acts::send_stamped(paths, stamps); });
}

Status send_traced_to_bin(const std::vector<fs::path>& paths, const std::vector<std::optional<platform::FileStamp>>& stamps,
                          std::vector<platform::TrashSlot>& placed) {
    // Slots are gathered apart and appended only after success: a failed call leaves the caller's
    // list as it was, and a successful one keeps the slots of earlier calls in front of its own.
    std::vector<platform::TrashSlot> went;
    auto sent = call_on_worker(kSendThread, files_label(paths.size()),
                               [&paths, &stamps, &went] { return trash_acts::send_stamped(paths, stamps, &went); });
    if (sent) placed.insert(placed.end(), went.begin(), went.end());
    return sent;
}

Result<std::vector<fs::path>> send_batch_to_bin(const std::vector<fs::path>& paths) {
    if (auto sent = send_all_to_bin(paths); !sent) return fail(sent.error());
    return paths;
}

// Protected paths are left out without an error, so the caller must read the returned list to
// learn what went. Of three paths with one protected, two are sent and returned; if all are
// protected, the list is empty and no Trash call is made.
Result<std::vector<fs::path>> send_unprotected_to_bin(const std::vector<fs::path>& paths) {
    std::vector<fs::path> open;
    for (const auto& p : paths)
        if (!library::refuse_inside_protected_copy(p)) open.push_back(p);
    if (open.empty()) return open;
    if (auto sent = send_all_to_bin(open); !sent) return fail(sent.error());
    return open;
}

// A listing that fails, even partway, gives an empty list, the same answer as an empty Trash.
std::vector<BinItem> list_bin_on_worker() {
    std::vector<BinItem> items;
    auto listed = call_on_worker(kListThread, "the Trash listing", [&items]() -> Status {
        auto entries = platform::trash_list(platform::trash_places());
        if (!entries) return fail(entries.error());
        for (const auto& e : *entries)
            items.push_back(BinItem{e.info.string(), e.original.filename().string(), e.original.parent_path().string(),
                                    e.deleted_at});
        return {};
    });
    if (!listed) return {};
    return items;
}

// The answer starts as Unreachable and is replaced only when the look completes. A thread that
// cannot start or a look that throws therefore never reads as a statement about the slot, which is
// why the status can be dropped.
platform::SlotLook look_in_bin_on_worker(const fs::path& trash, const std::string& id) {
    platform::SlotLook look;
    look.state = platform::SlotState::Unreachable;
    look.why = "the Trash could not be looked at";
    (void)call_on_worker(kListThread, core::path_text(trash / id), [&look, &trash, &id]() -> Status {
        look = platform::trash_look(platform::trash_places(), trash, id);
        return {};
    });
    return look;
}

Status restore_slot_on_worker(const fs::path& trash, const std::string& id, const fs::path& to, int into,
                              const std::optional<platform::FileStamp>& stamp) {
    return call_on_worker(kSendThread, core::path_text(to), [&trash, &id, &to, into, &stamp] {
        return trash_acts::restore_stamped_into(trash, id, to, into, stamp);
    });
}

Status restore_moved_slot_on_worker(const fs::path& trash, const std::string& id, const fs::path& came_from,
                                    const fs::path& to, int into, const std::optional<platform::FileStamp>& stamp) {
    return call_on_worker(kSendThread, core::path_text(to), [&trash, &id, &came_from, &to, into, &stamp] {
        return trash_acts::restore_stamped_moved_into(trash, id, came_from, to, into, stamp);
    });
}

Status send_own_to_bin(const fs::path& path, const own_file::Identity& recorded) {
    return call_on_worker(kSendThread, core::path_text(path), [&path, &recorded] { return trash_acts::send_own(path, recorded); });
}

// Holds bare pointers: each proof must outlive this call, though not longer, since the worker is
// joined before it returns.
Status send_proven_to_bin(const std::vector<const file_guard::Proven*>& proven) {
    return call_on_worker(kSendThread, files_label(proven.size()), [&proven] { return trash_acts::send_proven(proven); });
}

Status restore_holding_on_worker(const fs::path& trash, const std::string& id, const fs::path& to, uint64_t size,
                                 const std::string& hash, const trash_acts::WayBack& way) {
    return call_on_worker(kSendThread, core::path_text(to), [&trash, &id, &to, size, &hash, &way] {
        return trash_acts::restore_holding(trash, id, to, size, hash, way);
    });
}

// Here a protected copy is an error, not a skip, and is refused before any thread starts. The size
// reported comes from the held file's stamp, so the file is not measured again after it has gone.
Result<RecycleOutcome> recycle_held(const trash_acts::HeldFile& held) {
    if (auto refusal = library::refuse_inside_protected_copy(held.path())) return fail(*refusal);
    if (auto sent = call_on_worker(kSendThread, core::path_text(held.path()), [&held] { return trash_acts::send_held(held); });
        !sent)
        return fail(fmt::format("could not recycle {}: {}", core::path_text(held.path()), sent.error()));
    return RecycleOutcome{held.stamp().size, true, false};
}

Result<RecycleOutcome> recycle_proven(const file_guard::Proven& proven) {
    if (auto refusal = library::refuse_inside_protected_copy(proven.path())) return fail(*refusal);
    if (auto sent = send_proven_to_bin({&proven}); !sent)
        return fail(fmt::format("could not recycle {}: {}", core::path_text(proven.path()), sent.error()));
    return RecycleOutcome{proven.size(), true, false};
}

// The slot is written only when the send succeeded and reported one; otherwise the caller's value
// stays, so it should start out recognisable as unset.
Result<RecycleOutcome> recycle_proven(const file_guard::Proven& proven, platform::TrashSlot& placed) {
    if (auto refusal = library::refuse_inside_protected_copy(proven.path())) return fail(*refusal);
    std::vector<platform::TrashSlot> went;
    if (auto sent = call_on_worker(kSendThread, core::path_text(proven.path()),
                                   [&proven, &went] { return trash_acts::send_proven({&proven}, &went); });
        !sent)
        return fail(fmt::format("could not recycle {}: {}", core::path_text(proven.path()), sent.error()));
    if (!went.empty()) placed = went.front();
    return RecycleOutcome{proven.size(), true, false};
}

Status delete_permanently(const fs::path& path) { return trash_acts::delete_unproven(path); }

// The fallback for a disposer that reports no slots: it disposes as usual and leaves the list
// untouched, so an unchanged list beside a success is a normal answer.
Status Disposer::dispose_traced(const std::vector<fs::path>& paths,
                                const std::vector<std::optional<platform::FileStamp>>& stamps,
                                std::vector<platform::TrashSlot>&) const {
    return dispose_stamped(paths, stamps);
}

Status RecycleBinDisposer::dispose_traced(const std::vector<fs::path>& paths,
                                          const std::vector<std::optional<platform::FileStamp>>& stamps,
                                          std::vector<platform::TrashSlot>& placed) const {
    return send_traced_to_bin(paths, stamps, placed);
}

Status RecycleBinDisposer::dispose_stamped(const std::vector<fs::path>& paths,
                                           const std::vector<std::optional<platform::FileStamp>>& stamps) const {
    return send_stamped_to_bin(paths, stamps);
}

// Stamps are matched to paths by index, and a shorter stamp list counts as missing stamps. With
// paths A, B, C and no stamp for B, the first pass returns at B, before A has been deleted.
Status PermanentDisposer::dispose_stamped(const std::vector<fs::path>& paths,
                                          const std::vector<std::optional<platform::FileStamp>>& stamps) const {
    // A path that comes without the stamp of its proof stops the batch before anything of it goes.
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!library::refuse_inside_protected_copy(paths[i]) && (i >= stamps.size() || !stamps[i]))
            return trash_acts::delete_stamped(paths[i], std::nullopt);
    // The second pass deletes in order and ends at the first failure, with the earlier files
    // already gone. Protected paths are passed over silently, so success does not mean that every
    // path was deleted.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (library::refuse_inside_protected_copy(paths[i])) continue;
        // Looked at right before it goes: a deletion cannot be taken back.
        if (auto gone = trash_acts::delete_stamped(paths[i], i < stamps.size() ? stamps[i] : std::nullopt); !gone)
            return gone;
    }
    return {};
}

}  // namespace recycle
