/*
 * Follows a vault drive to a new mount point: the records that named the old place are rewritten,
 * and no photograph is touched. A command first works from what is connected now and what the
 * drive list remembers, and goes on only when the drive at the new place reports the recorded
 * UUID. With the work gate held, the change is then written in a fixed order: journal line, vault
 * catalogs, drive list, vault registry. Checks that can refuse come before the first write. An
 * undo is the same re-point with the two ends swapped, allowed by the journal. Drives are compared
 * by their drive_key form, where an empty key means the text is no mount point.
 */
#include "vaults/repoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "jobs/gate.h"
#include "library/file_acts.h"
#include "platform/durable.h"
#include "platform/volumes.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "vaults/identity.h"
#include "vaults/move_checks.h"
#include "vaults/places.h"
#include "vaults/repoint_catalog.h"
#include "vaults/vaults.h"
#include "core/text.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

// The rest of `path` below the mount point `key` ("/Orrerium/Family"); none when the path
// does not lie there. For the root file system the rest is the whole path.
std::optional<std::string> rest_below(std::string_view path, const std::string& key) {
    if (key.empty() || path.empty() || path.front() != '/') return std::nullopt;
    if (key == "/") return std::string(path);
    // The mount point itself is a match with an empty rest, which is different from no match:
    // callers test the optional, not the text.
    if (path == key) return std::string();
    // The character after the key must be a slash, so a name that merely starts alike is not taken
    // for the drive. With key "/mnt/a", "/mnt/a/Orrerium/Family" gives "/Orrerium/Family", while
    // "/mnt/ab/x" gives none.
    if (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/')
        return std::string(path.substr(key.size()));
    return std::nullopt;
}

// Puts back together what rest_below took apart. Below "/" the rest is already a whole path, so
// nothing is put before it: "/" with "/Orrerium/Family" stays "/Orrerium/Family" and gets no
// double slash.
std::string join_drive(const std::string& key, const std::string& rest) {
    if (key == "/") return rest.empty() ? std::string("/") : rest;
    return key + rest;
}

constexpr std::string_view kVaultFolderPrefix = "/Orrerium/";

// The rest has to be longer than the prefix, so "/Orrerium/" alone is not a vault, and
// "/Photos/Old" is outside the folder. The closing slash in the prefix keeps "/Orrerium2/x" out as
// well.
bool in_drive_vault_folder(const std::string& rest) {
    return rest.size() > kVaultFolderPrefix.size() && rest.starts_with(kVaultFolderPrefix);
}

// Used both by the command's candidate check and by apply_repoint, so the user reads the same
// words whichever of the two finds the drive taken.
std::string blocked_sentence(const std::string& drive, const std::string& display) {
    return fmt::format(
        "Drive {0} reports the UUID Orrerium recorded for {1}, but {0} is already one of your vault drives, so nothing "
        "was changed. If they are the same drive, press Remove from list beside each vault still listed on {1} on the "
        "Vaults page, then press Check again.",
        drive, display);
}

std::string retry_hint(const std::string& to) { return fmt::format("Press Use {} for this drive again.", to); }

constexpr const char* kNotADrive = "That is not a mount point.";

// One connected drive, reduced to what a re-point compares. Drives that are not usable stay in the
// list, so connected_at still finds them; they are filtered out later, when a candidate is picked.
struct Connected {
    std::string drive;  // key
    std::string label;
    std::string serial;
    bool usable = false;  // a file system vaults may be kept on
};

std::vector<Connected> connected_now() {
    std::vector<Connected> out;
    for (const auto& d : platform::connected_drives()) {
        const std::string key = drive_key(d.mount_point);
        // A mount point without a key is dropped here, so the drives in this list can be compared
        // by plain string equality and an empty key never matches one of them.
        if (key.empty()) continue;
        out.push_back({key, d.label, d.uuid, !platform::filesystem_refusal(d.filesystem, d.kind)});
    }
    return out;
}

// The pointer leads into the caller's vector and lasts only as long as that vector stands
// unchanged. Null means nothing is mounted at that key.
const Connected* connected_at(const std::vector<Connected>& drives, const std::string& key) {
    for (const auto& d : drives)
        if (d.drive == key) return &d;
    return nullptr;
}

Result<core::Json> outcome(std::vector<VaultListEntry> rows, const std::string& message) {
    sort_vault_list(rows);
    core::Json list = core::Json::array();
    for (const auto& r : rows) list.push_back(r);
    return core::Json{{"vaults", std::move(list)}, {"message", message}};
}

}  // namespace

// Sorts the vaults below `from` into those that move and those left alone, from the recorded paths
// only; the disk is not looked at. Each target keeps its index into registry.vaults, so the
// records must not be reordered, added or removed between this plan and its use.
RepointTargets repoint_targets(const Registry& registry, const std::vector<RegisteredRoot>& roots,
                               const std::string& from, const std::string& to) {
    RepointTargets out;
    for (std::size_t i = 0; i < registry.vaults.size(); ++i) {
        const VaultRecord& rec = registry.vaults[i];
        auto rest = rest_below(rec.path, from);
        if (!rest) continue;
        // A drive mounted inside this one holds its own vaults.
        const bool deeper = std::any_of(roots.begin(), roots.end(), [&](const RegisteredRoot& r) {
            // A longer key that also holds this path must lie below `from`, since both are leading
            // parts of one path. With `from` "/mnt/a" and another registered drive at
            // "/mnt/a/inner", the vault "/mnt/a/inner/Orrerium/Family" belongs to the inner drive
            // and is neither moved nor reported. A shorter key, such as "/", does not take a vault
            // away.
            const std::string key = drive_key(r.drive);
            return key.size() > from.size() && key != from && rest_below(rec.path, key).has_value();
        });
        if (deeper) continue;
        // Re-pointing "/mnt/a" to "/mnt/b" makes "/mnt/a/Orrerium/Family" a target at
        // "/mnt/b/Orrerium/Family". A vault at "/mnt/a/Photos/Old" keeps its recorded path, and
        // only its name is passed on, for the closing message.
        if (in_drive_vault_folder(*rest)) out.targets.push_back({rec.name, rec.path, join_drive(to, *rest), i});
        else out.left_alone.push_back(rec.name);
    }
    return out;
}

std::string vaults_back_text(std::size_t n) {
    return n == 1 ? std::string("Your 1 vault is back.") : fmt::format("Your {} vaults are back.", n);
}

// Reads the drive list afresh, changes the drive and label of one entry and saves the whole list;
// serial, removable flag and date of adding stay. The label is a parameter because apply_repoint
// also calls this with the ends swapped to put the old entry back, label included. A drive that is
// not in the list fails before anything is saved.
Result<RegisteredRoot> repoint_root_entry(const fs::path& home, std::string_view from, std::string_view to,
                                          const std::string& label) {
    const std::string a = drive_key(from), b = drive_key(to);
    if (a.empty() || b.empty()) return fail(kNotADrive);
    auto loaded = load_vault_roots(home);
    auto it = std::find_if(loaded.roots.begin(), loaded.roots.end(),
                           [&](const RegisteredRoot& r) { return drive_key(r.drive) == a; });
    if (it == loaded.roots.end()) return fail(fmt::format("Orrerium does not have {} registered as a vault drive.", a));
    it->drive = b;
    it->label = label;
    if (auto ok = save_vault_roots(home, loaded.roots); !ok) return fail(ok.error());
    return *it;
}

// Appends one JSON object as one line and returns success only after the data is synced. The text
// is built in full before the file is opened, so an entry that cannot be serialized leaves the
// journal untouched.
Status append_repoint_record(const fs::path& home, const DriveRepointEntry& entry) {
    std::string line;
    try {
        const core::Json j{{"when", entry.when},
                          {"from", entry.from},
                          {"to", entry.to},
                          {"serial", entry.serial},
                          {"vaults", entry.vaults}};
        // dump throws on text that is not valid UTF-8, which a folder or vault name may be; the
        // catch turns that into an ordinary failure.
        line = j.dump() + "\n";
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (home.empty()) return fail("Orrerium could not find its data folder.");
    // The data home's own folder, held without following a link below it. The line must be on
    // the disk before any catalog changes: it is what lets a re-point cut short be finished or
    // explained.
    const fs::path file = home / kRepointsFile;
    auto folder = file_acts::own_record_folder(home, {}, /*make=*/true, /*data_home=*/true);
    if (!folder)
        return fail(fmt::format("Orrerium could not write \"{}\" ({}).", core::utf8_lossy(file.string()), folder.error()));
    // Asked before the open, because O_CREAT makes the file and the answer would then always be
    // yes. It decides whether the folder has to be synced at the end.
    const bool existed = folder->look(kRepointsFile).has_value();
    // Never through a link, and only into an ordinary file.
    const int fd = folder->open_for_writing(kRepointsFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is copied at once, since building the message or closing the file may overwrite
        // it.
        const int err = errno;
        return fail(fmt::format("Orrerium could not write \"{}\" ({}).", core::utf8_lossy(file.string()), core::errno_text(err)));
    }
    std::size_t done = 0;
    // One write may take only part of the line, so the loop goes on from `done` until the whole
    // line is out. An interrupted call is simply repeated.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it; otherwise a stale or
            // zero error would be reported.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(core::errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(core::errno_text(err));
    }
    if (::close(fd) != 0) return fail(core::errno_text(errno));
    // fsync on the file does not secure the name of a newly made file: its folder entry needs its
    // own sync, or a power cut could lose the journal with its first line.
    if (!existed)
        if (auto ok = folder->sync(); !ok) return fail(ok.error());
    return {};
}

// Takes the targets in order and stops at the first error. It runs before the drive list and the
// registry are written, so on failure both of those still name the old mount point.
Status update_moved_catalogs(const std::vector<RepointTarget>& targets, const std::string& from,
                             const std::string& to) {
    for (const auto& t : targets) {
        const auto sentence = [&](const std::string& error) {
            return fmt::format(
                "Orrerium could not update the catalog of \"{}\" on {} ({}), so the drive was not re-pointed and "
                "nothing else was changed. Close any other program that is using that vault, then press Use {} for "
                "this drive again.",
                t.name, to, error, to);
        };
        std::error_code ec;
        if (!fs::exists(catalog::catalog_path(t.new_path), ec)) continue;
        // An undo made before the re-point would act on the old paths.
        supersede_moved_undo(t.new_path);
        if (auto n = repoint_catalog_paths(t.new_path, t.old_path, DriveMove{from, to}); !n)
            return fail(sentence(n.error()));
    }
    return {};
}

// Checks everything it can, then writes. It takes no gate itself: repoint_drive holds the work
// gate across the call. `registry` is the caller's copy; its records change only in the last step
// and are put back if saving them fails. On success the result is the sentence shown to the user.
Result<std::string> apply_repoint(const fs::path& home, Registry& registry, std::string_view from, std::string_view to,
                                  const std::string& new_label) {
    const std::string a = drive_key(from), b = drive_key(to);
    if (a.empty() || b.empty()) return fail(kNotADrive);
    if (a == b) return fail("Those are the same drive.");

    const auto roots = load_vault_roots(home).roots;
    auto found = std::find_if(roots.begin(), roots.end(), [&](const RegisteredRoot& r) { return drive_key(r.drive) == a; });
    if (found == roots.end()) return fail(fmt::format("Orrerium does not have {} registered as a vault drive.", a));
    // The entry as it was before the change: its label is needed to put the drive list back, and
    // its serial goes into the journal, where an undo later compares it with the connected drive.
    const RegisteredRoot kept = *found;
    const std::string display = root_display_name(kept);
    // Two entries for one mount point would leave it open which of them a vault below it belongs
    // to, so a new place that is already registered is refused.
    if (std::any_of(roots.begin(), roots.end(), [&](const RegisteredRoot& r) { return drive_key(r.drive) == b; }))
        return fail(blocked_sentence(b, display));

    const RepointTargets plan = repoint_targets(registry, roots, a, b);
    std::vector<std::string> missing;
    // Gathers all vaults that are absent at the new place instead of stopping at the first, so the
    // refusal names them together.
    for (const auto& t : plan.targets)
        if (!core::is_folder(t.new_path) || !library_summary(t.new_path)) missing.push_back("\"" + t.name + "\"");
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        return fail(fmt::format(
            "{0} does not hold {1}. Orrerium only re-points a drive that holds every vault it expects, so nothing was "
            "changed. If {1} was moved or removed on that drive, press Remove from list beside it on the Vaults page, "
            "then use {0}.",
            b, list));
    }
    // A catalog at a vault's new place is not proof that it is that vault (another vault's
    // folder, or a copy, may stand at that name on the drive): each is proven by the identity
    // the vault list recorded for it, or nothing changes.
    std::vector<VaultIdentity> proven;
    for (const auto& t : plan.targets) {
        auto found = prove_vault_elsewhere(t.new_path, t.name, registry.vaults[t.index].identity);
        if (!found)
            return fail(fmt::format(
                "{0}, so {1} was not re-pointed and nothing was changed. If \"{2}\" was moved or removed on that "
                "drive, press Remove from list beside it on the Vaults page, then use {1}.",
                found.error(), b, t.name));
        // Kept in the order of plan.targets, so position n in one belongs to position n in the
        // other when the records are updated below.
        proven.push_back(*found);
    }
    // An undo under way in a vault of this drive puts its files back at the places its records
    // keep, below the old mount point, while the re-pointed catalog would give its rows the new
    // one: it ends there first, finished or stopped.
    for (const auto& t : plan.targets)
        if (undo_under_way(t.new_path))
            return fail(fmt::format(
                "\"{0}\" has an undo that has not finished. It puts files back where they were under {1}, so it has "
                "to end there first: connect the drive at {1} again, open \"{0}\" and finish the undo (or stop it), "
                "then use {2}. Nothing was changed.",
                t.name, a, b));
    std::vector<std::string> moved;
    for (const auto& t : plan.targets) moved.push_back(t.name);
    const std::string again = retry_hint(b);

    // Written ahead of the changes, so a line in the journal shows that a re-point was begun, not
    // that it was completed. vault_repoint_history therefore shows an entry only while its new
    // drive is in the drive list.
    DriveRepointEntry entry{today_tag(), a, b, kept.volume_serial, moved};
    if (auto ok = append_repoint_record(home, entry); !ok)
        return fail(fmt::format(
            "Orrerium could not write its record of this re-point ({}), so {} was not re-pointed and nothing was "
            "changed. {}",
            ok.error(), b, again));

    if (auto ok = update_moved_catalogs(plan.targets, a, b); !ok) return fail(ok.error());

    // Comes after the catalogs: as long as one of them fails, the drive is still registered under
    // its old key and the same request finds it again.
    if (auto ok = repoint_root_entry(home, a, b, new_label); !ok)
        return fail(fmt::format("Orrerium could not save its list of drives ({}), so {} was not re-pointed. {}",
                                ok.error(), b, again));

    // A full copy, because the loop below changes path, folders and identity together and a failed
    // save has to restore all three.
    const std::vector<VaultRecord> before = registry.vaults;
    // Each moved vault's record names its new place, and the folder settings it brings back
    // when it is opened (its video folder among them) follow it when they lay inside it: a
    // vault opened later must not send its videos or RAW files to the drive's old mount point.
    for (std::size_t n = 0; n < plan.targets.size(); ++n) {
        const auto& t = plan.targets[n];
        follow_moved_folders(registry.vaults[t.index].folders, t.old_path, t.new_path);
        // Only the record's path changes here. The registry's `current` still holds the old path;
        // repoint_drive moves it once the settings file has followed.
        registry.vaults[t.index].path = t.new_path;
        // The folder proven there: its device number now is the one later proofs meet.
        registry.vaults[t.index].identity = proven[n];
    }
    if (auto saved = save_registry(home, registry); !saved) {
        registry.vaults = before;
        // With the ends swapped, the entry now found at `b` gets its old drive and label back, so
        // the drive list again agrees with the registry on disk.
        if (auto back = repoint_root_entry(home, b, a, kept.label); !back)
            return fail(fmt::format(
                "Orrerium could not save its list of vaults ({}), and could not put its list of drives back ({}). It "
                "will finish re-pointing {} to {} the next time you open the Vaults page.",
                saved.error(), back.error(), display, b));
        return fail(fmt::format("Orrerium could not save its list of vaults ({}), so {} was not re-pointed. {}",
                                saved.error(), b, again));
    }

    std::string message = fmt::format("{} is now {}. {} No photograph was moved or changed.", display, b,
                                      vaults_back_text(moved.size()));
    for (const auto& name : plan.left_alone)
        message += fmt::format(
            " \"{}\" was left as it was because it is not under {}. To move it there, open it, then use Settings \u203a "
            "Vault & folders \u203a Library folders \u203a Move this vault to another drive.",
            name, drive_vault_folder(b));
    return message;
}

// Runs the checks that need no gate first, then re-points, then brings the open vault along. Both
// the direct command and the undo end here, so an undo passes the same checks and leaves its own
// journal line.
Result<core::Json> repoint_drive(command::CallContext& ctx, const std::string& from, const std::string& to) {
    const std::string from_key = drive_key(from), to_key = drive_key(to);
    if (from_key.empty() || to_key.empty()) return fail(kNotADrive);

    const fs::path home_now = data_home();
    const auto roots = load_vault_roots(home_now).roots;
    auto root = std::find_if(roots.begin(), roots.end(),
                             [&](const RegisteredRoot& r) { return drive_key(r.drive) == from_key; });
    if (root == roots.end())
        return fail(fmt::format("Orrerium does not have {} registered as a vault drive.", from_key));
    const std::string display = root_display_name(*root);

    const auto drives = connected_now();
    const Connected* target = connected_at(drives, to_key);
    if (!target)
        return fail(fmt::format(
            "Drive {} is not connected. Plug it in and press Check again, or choose a different drive.", to_key));
    // Copied out of the snapshot because it is the label the drive list will carry from now on;
    // the old label may differ.
    const std::string new_label = target->label;
    std::vector<ConnectedVolume> usable;
    for (const auto& d : drives)
        if (d.usable) usable.push_back({d.drive, d.label, d.serial});

    // The vault folder still standing at the old place counts as the drive being connected there,
    // whatever the new place reports. This holds for an undo too: it is refused while the folder
    // is still found at the mount point it would leave.
    const std::string old_folder = drive_vault_folder(root->drive);
    if (core::is_folder(old_folder))
        return fail(fmt::format(
            "{} is connected, so Orrerium did not re-point it and nothing was changed. Press Check again on the Vaults "
            "page.",
            display));

    // The match is worked out again from the drives connected now, since they may have changed
    // after the user was offered the choice.
    const RepointCandidate candidate = repoint_candidate(*root, usable, roots);
    switch (candidate.kind) {
        case RepointCandidate::Kind::Ambiguous:
            return fail(fmt::format(
                "Two connected drives both report the UUID Orrerium recorded for {}. Orrerium will not pick one for "
                "you, and nothing was changed. Unplug the one you do not want to use, then press Check again on the "
                "Vaults page.",
                display));
        case RepointCandidate::Kind::Blocked: return fail(blocked_sentence(candidate.drive, display));
        case RepointCandidate::Kind::Candidate:
            // Only a candidate at the very mount point asked for leaves the switch and goes on. A
            // match at some other drive falls through to the same refusal as no match.
            if (drive_key(candidate.drive) == to_key) break;
            [[fallthrough]];
        case RepointCandidate::Kind::None:
            return fail(fmt::format(
                "Drive {} no longer reports the UUID Orrerium recorded for {}, so nothing was changed. Press Check "
                "again on the Vaults page.",
                to_key, display));
    }

    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);

    // The sentence for a busy gate names the open vault when the re-point concerns it.
    std::string busy = fmt::format("A job is running. Let it finish or stop it, then use {}.", to_key);
    // Reads the setting at each call instead of keeping one answer: once to word the busy sentence
    // and again after the re-point, when the value decides whether the open vault has to follow.
    const auto library_now = [&]() -> std::optional<std::string> {
        const auto lib_root = ctx.state.settings_copy().library_root;
        if (settings::is_blank(lib_root)) return std::nullopt;
        return core::fold_path_text(core::trimmed(*lib_root));
    };
    if (auto lib_root = library_now(); lib_root && path_is_within(old_folder, *lib_root)) {
        if (VaultRecord* open = find_record_by_path(rec.registry.vaults, core::normalize_path(*lib_root)))
            busy = fmt::format("An import is running on \"{}\". Let it finish or stop it, then use {}.", open->name,
                               to_key);
    }
    // Kept in a local to the end of the function, so that no other job takes the gate between the
    // re-point and the switch of the open vault's settings.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(busy);

    auto applied = apply_repoint(rec.data_home, rec.registry, from_key, to_key, new_label);
    if (!applied) return fail(applied.error());
    std::string message = std::move(*applied);

    // The re-point is already saved at this point, so trouble from here on no longer fails the
    // command; a settings file that cannot be switched is added to the message instead.
    if (auto lib_root = library_now(); lib_root && path_is_within(old_folder, *lib_root)) {
        if (auto rest = rest_below(*lib_root, from_key)) {
            // An open vault at "/mnt/a/Orrerium/Family" has the rest "/Orrerium/Family", which on
            // "/mnt/b" becomes "/mnt/b/Orrerium/Family".
            const std::string new_root = join_drive(to_key, *rest);
            auto file = settings::settings_path();
            Status moved = file ? rewrite_folder_settings(*file, *lib_root, new_root)
                                : Status(fail(file.error()));
            if (!moved)
                message += fmt::format(" Orrerium could not switch the open vault to {} ({}). Open it from the Vaults page.",
                                       new_root, moved.error());
            // The open vault is the same vault at its new place.
            else if (rec.registry.current == core::normalize_path(*lib_root) &&
                     find_record_by_path(rec.registry.vaults, core::normalize_path(new_root))) {
                // Reached only when the settings file names the new root, the registry had this
                // vault as current, and a record stands at the new path. `current` therefore never
                // names a place the list does not hold.
                rec.registry.current = core::normalize_path(new_root);
                (void)save_registry(rec.data_home, rec.registry);
            }
        }
    }
    reload_settings_state(ctx.state, &ctx.host, &ctx.notice);
    // The drive list is loaded again because apply_repoint changed the file, while `roots` above
    // still holds the old entry.
    auto rows = build_vault_list(rec.registry, load_vault_roots(rec.data_home).roots);
    return outcome(std::move(rows), message);
}

Result<core::Json> vault_repoint_drive(command::CallContext& ctx, std::string from, std::string to) {
    return repoint_drive(ctx, from, to);
}

// Here `from` is where the drive is registered now and `to` is where it goes back. After a
// re-point from "/mnt/a" to "/mnt/b", the undo is asked with "/mnt/b" and "/mnt/a". The journal
// supplies the UUID that the drive at `to` must report; the rest is an ordinary re-point.
Result<core::Json> vault_repoint_undo(command::CallContext& ctx, std::string from, std::string to) {
    const std::string from_key = drive_key(from), to_key = drive_key(to);
    const auto journal = load_drive_repoints(data_home());
    const DriveRepointEntry* last = nullptr;
    // Searched from the end, so the latest re-point to this mount point counts when there were
    // several. The test for an empty key keeps text that is no mount point from matching an entry
    // whose own `to` has no key.
    for (auto it = journal.rbegin(); it != journal.rend() && !from_key.empty(); ++it)
        if (drive_key(it->to) == from_key) {
            last = &*it;
            break;
        }
    if (!last)
        return fail(fmt::format("Orrerium has no record of re-pointing to {}.", from_key.empty() ? core::trimmed(from) : from_key));
    const auto drives = connected_now();
    const Connected* back = to_key.empty() ? nullptr : connected_at(drives, to_key);
    // Two drives without a UUID would compare equal, so a blank recorded serial is refused before
    // the comparison and proves nothing.
    if (!back || core::trimmed(last->serial).empty() || back->serial != last->serial)
        return fail(fmt::format("{} is not connected, or does not report the UUID Orrerium recorded. Nothing was changed.",
                                to_key.empty() ? core::trimmed(to) : to_key));
    return repoint_drive(ctx, from, to);
}

// Lists the journal in file order, leaving out entries whose new drive is not in the drive list
// now. It reads drives and roots once, so the rows are judged against the same moment.
Result<core::Json> vault_repoint_history(command::CallContext&) {
    const fs::path home = data_home();
    const auto drives = connected_now();
    const auto roots = load_vault_roots(home).roots;
    core::Json out = core::Json::array();
    for (const auto& e : load_drive_repoints(home)) {
        const std::string to_key = drive_key(e.to);
        if (to_key.empty() ||
            std::none_of(roots.begin(), roots.end(), [&](const RegisteredRoot& r) { return drive_key(r.drive) == to_key; }))
            continue;
        const std::string from_key = drive_key(e.from);
        const Connected* old = from_key.empty() ? nullptr : connected_at(drives, from_key);
        // The same test vault_repoint_undo makes on the returning drive. It is not a promise that
        // the undo will succeed: repoint_drive still applies its own checks, such as the old vault
        // folder being gone.
        const bool can_undo = old && !core::trimmed(e.serial).empty() && old->serial == e.serial;
        out.push_back(core::Json{{"from", e.from}, {"to", e.to}, {"when", e.when}, {"can_undo", can_undo}});
    }
    return out;
}

void register_repoint_commands(command::CommandTable& table) {
    table.bind<&vault_repoint_drive>("vault_repoint_drive");
    table.bind<&vault_repoint_undo>("vault_repoint_undo");
    table.bind<&vault_repoint_history>("vault_repoint_history");
}

}  // namespace vaults
