/*
 * Brings a proven Trash item back by copying it to its place, where a rename cannot cross drives,
 * and then takes the item out of the Trash. An intent row carries the state: it is begun before
 * the copy, gains the copy's identity during it, and is completed after the catalog rows are
 * committed and the item's removal has been tried. When a run is cut short, settle reads that row,
 * inspects what stands at the destination and finishes or removes the copy. Both paths share the
 * same helpers, so they keep one order: copy, rows, Trash item, end of intent.
 */
#include "library/trash_back.h"

#include <fmt/format.h>

#include "core/paths.h"
#include "library/own_file.h"
#include "library/placing.h"
#include "library/trash_acts.h"
#include "platform/trash.h"

namespace trash_back {

namespace fs = std::filesystem;

namespace {

// Replacing the observer takes no lock, so it is to be set while no bring_back is running.
std::function<void(Step)>& back_step_observer() {
    static std::function<void(Step)> observer;
    return observer;
}

// Runs the observer on the calling thread between two steps, so the next step waits until it
// returns. The test matters because calling an empty std::function throws.
void back_step(Step step) {
    if (const auto& observer = back_step_observer()) observer(step);
}

// The payload keys the act keeps beside the caller's.
constexpr const char* kTrash = "trash";
constexpr const char* kTrashId = "trash_id";
constexpr const char* kStamp = "item_stamp";

core::Json stamp_json(const platform::FileStamp& s) {
    return core::Json{{"device", static_cast<uint64_t>(s.device)},
                      {"inode", static_cast<uint64_t>(s.inode)},
                      {"size", s.size},
                      {"mtime_ns", s.mtime_ns}};
}

// All four numbers or nothing: a record with a size but no inode yields no stamp, and forget_item
// then leaves the item in the Trash. The keys must stay those stamp_json writes, since settle
// reads records stored by an earlier run.
std::optional<platform::FileStamp> stamp_from(const core::Json& j) {
    if (!j.is_object()) return std::nullopt;
    for (const char* key : {"device", "inode", "size", "mtime_ns"})
        if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
    platform::FileStamp s;
    s.device = static_cast<dev_t>(j["device"].get<uint64_t>());
    s.inode = static_cast<ino_t>(j["inode"].get<uint64_t>());
    s.size = j["size"].get<uint64_t>();
    s.mtime_ns = j["mtime_ns"].get<int64_t>();
    return s;
}

std::string text_of(const core::Json& payload, const char* key) {
    return payload.contains(key) && payload[key].is_string() ? payload[key].get<std::string>() : std::string();
}

// The row follows, in one transaction. The intent stays until the item is out of the Trash too:
// a kill in between leaves it for the launch, which writes the row again (the caller's rows may
// be written more than once) and takes the item out.
Status follow(catalog::Connection& conn, const move_intent::Intent& intent, const Catalog& catalog) {
    // With no catalog callback the transaction commits with nothing added. When the callback
    // fails, the return comes before commit.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (catalog)
        if (auto rows = catalog(conn, intent); !rows) return rows;
    return tx->commit();
}

// The item out of the Trash once its copy is back and recorded; why it stays, when it does.
std::string forget_item(const core::Json& payload, const fs::path& to) {
    const auto stamp = stamp_from(payload.contains(kStamp) ? payload[kStamp] : core::Json());
    const std::string trash = text_of(payload, kTrash), id = text_of(payload, kTrashId);
    if (!stamp || trash.empty() || id.empty())
        return fmt::format("{} is back, but nothing recorded says which Trash item it came from, so that item stays "
                           "in the Trash.",
                           core::path_text(to));
    if (auto gone = trash_acts::forget_copied_back(trash, id, *stamp); !gone)
        return fmt::format("{} is back, but its item stays in the Trash as well: {}", core::path_text(to),
                           gone.error());
    return {};
}

// Build this only after the copy has noted its identity in the intent: inspect and remove_own tell
// the act's own file from another one by what is gathered here.
own_file::Recorded recorded_of(const move_intent::Intent& intent) {
    return own_file::Recorded{fs::path(intent.to_path), intent.token, intent.identity, intent.content_hash,
                              std::nullopt};
}

}  // namespace

void observe_steps(std::function<void(Step)> observer) { back_step_observer() = std::move(observer); }

Result<std::string> bring_back(catalog::Connection& conn, const file_guard::Proven& item,
                               const library::HeldFolder& into, const Request& request) {
    const std::string name = request.to.filename().string();
    // Checked before anything is recorded: with a destination of /lib/2020/a.jpg and a held folder
    // /lib/2021, path_of gives /lib/2021/a.jpg and the call is refused. A destination ending in a
    // slash has no filename and is refused as well.
    if (request.kind.empty() || name.empty() || into.path_of(name).lexically_normal() != request.to.lexically_normal())
        return fail(fmt::format("{} cannot come back through the folder held for it", core::path_text(request.to)));
    const auto id = item.identity();
    platform::FileStamp stamp;
    stamp.device = id.device;
    stamp.inode = id.inode;
    stamp.size = id.size;
    stamp.mtime_ns = id.mtime_ns;
    move_intent::Intent intent;
    intent.kind = request.kind;
    intent.from_path = core::path_text(item.path());
    intent.to_path = core::path_text(request.to);
    intent.content_hash = item.hash();
    intent.size = item.size();
    // A payload that is not an object is replaced by an empty one. The three keys set next
    // overwrite any the caller gave under the same names.
    intent.payload = request.payload.is_object() ? request.payload : core::Json::object();
    intent.payload[kTrash] = core::path_text(request.trash);
    intent.payload[kTrashId] = request.id;
    intent.payload[kStamp] = stamp_json(stamp);
    if (auto begun = move_intent::begin(conn, intent); !begun) return fail(std::move(begun.error()));
    back_step(Step::Recorded);

    // The identity goes to two places: the local intent, which the undo below reads, and the
    // stored row, which settle reads after a restart.
    auto placed = library::copy_proven_across(item, into, name, intent.token, [&](const own_file::Identity& copy) {
        intent.identity = copy;
        return move_intent::note_identity(conn, intent.id, copy);
    });
    if (!placed) {
        // The copy removed what it made, and only that.
        (void)move_intent::reverse(conn, intent.id);
        return fail(placed.error().message);
    }
    back_step(Step::Placed);

    if (auto rows = follow(conn, intent, request.catalog); !rows) {
        // The row would not follow: the copy goes again, as the file this act made, and the item
        // stays in the Trash. When it cannot go, the intent stays for the launch to settle.
        const own_file::Recorded mine = recorded_of(intent);
        const own_file::Inspection found = own_file::inspect(mine);
        // The intent is reversed only once the copy is really removed; any other finding, even
        // that nothing is there, leaves it open.
        if (found.found == own_file::Inspection::Found::Placed && own_file::remove_own(mine, found))
            (void)move_intent::reverse(conn, intent.id);
        return fail(fmt::format("the catalog would not record {} as back: {}", core::path_text(request.to),
                                rows.error()));
    }
    back_step(Step::Committed);
    // From here on no failure is returned, since the file is back and its rows are committed; what
    // went wrong is told in the returned text.
    const std::string left = forget_item(intent.payload, request.to);
    // Not ended: the launch takes it up again, and finds the item gone or takes it out then.
    if (auto ended = move_intent::complete(conn, intent.id); !ended)
        return left.empty() ? fmt::format("{} is back; its record ends at the next start ({})",
                                          core::path_text(request.to), ended.error())
                            : left;
    return left;
}

// Ends the intent only when the finished copy is found; the other outcomes leave its record as it
// is.
Result<std::string> settle(catalog::Connection& conn, const move_intent::Intent& intent, const Catalog& catalog) {
    const fs::path to(intent.to_path);
    if (intent.to_path.empty() || intent.token.empty())
        return fail("its record does not name the place the item was coming back to");
    const own_file::Recorded mine = recorded_of(intent);
    const own_file::Inspection found = own_file::inspect(mine);
    using Found = own_file::Inspection::Found;
    switch (found.found) {
        case Found::Placed: {
            // Stops before the rows and before the Trash item is touched, so the item is never
            // given up for a partial copy.
            if (!found.complete) return fail(fmt::format("{} is not wholly the copy it was to be", core::path_text(to)));
            if (auto rows = follow(conn, intent, catalog); !rows) return fail(std::move(rows.error()));
            // Safe to repeat: if the earlier run was killed after taking the item out,
            // forget_copied_back counts the missing item as success and the intent can still end.
            const std::string left = forget_item(intent.payload, to);
            if (auto ended = move_intent::complete(conn, intent.id); !ended) return fail(std::move(ended.error()));
            if (!left.empty()) return left;
            return fmt::format("{} {}: the copy back from the Trash of another drive was finished, and the item "
                               "taken out of the Trash",
                               intent.kind, intent.id);
        }
        case Found::Staged:
            if (auto gone = own_file::remove_own(mine, found); !gone) return fail(std::move(gone.error()));
            return fmt::format("{} {}: the copy back to {} cut short was removed; the item stays in the Trash",
                               intent.kind, intent.id, core::path_text(to));
        case Found::NotOurs:
            return fmt::format("{} {}: another file stands at {}, which was left as it is; the item stays in the Trash",
                               intent.kind, intent.id, core::path_text(to));
        case Found::Nothing: break;
    }
    return fmt::format("{} {}: nothing had been copied back to {}; the item stays in the Trash", intent.kind, intent.id,
                       core::path_text(to));
}

}  // namespace trash_back
