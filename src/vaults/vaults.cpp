/*
 * Keeps the list of vaults in step with the live settings and the drives, and answers the commands
 * that list, create, open, archive, rename and forget vaults. Commands that change the list start
 * with reconcile_registry, which locks and loads the registry, finishes a re-point left over from
 * a drive that moved, and records the library now in the settings. They then edit that registry in
 * memory and write it with save_registry. Creating and opening a vault also take the work gate
 * first and switch through open_vault_session, which changes the settings and leaves the saving of
 * the registry to its caller. Paths are compared only in normalized form, so a key made with
 * normalize_path stands for a vault throughout.
 */
#include "vaults/vaults.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "catalog/session.h"
#include "core/paths.h"
#include "jobs/gate.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "platform/durable.h"
#include "settings/change.h"
#include "settings/commands.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "vaults/catalog_peek.h"
#include "vaults/delete.h"
#include "vaults/identity.h"
#include "vaults/library_advice.h"
#include "vaults/move.h"
#include "vaults/rename_aside.h"
#include "vaults/repoint.h"
#include "core/text.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

// Works on a copy of the sentences and puts the whole list back. One command can load the same
// list more than once, as vault_list does with the drive list, so a sentence already there is not
// added again. Without a notice to fill or a sentence to add, nothing happens.
void add_notice(command::MigrationNotice* notice, const std::optional<std::string>& sentence) {
    if (!notice || !sentence) return;
    auto all = notice->copy();
    if (std::find(all.begin(), all.end(), *sentence) == all.end()) all.push_back(*sentence);
    notice->replace(std::move(all));
}

// The library folder moved from `old_key`'s vault to a new path: what the journal's last
// re-point still owes the registry.
std::vector<std::pair<std::string, std::string>> finish_last_repoint(Registry& r, const fs::path& home,
                                                                     const std::vector<RegisteredRoot>& roots) {
    // Pairs of old path and new path, in the order of the registry. The records in r are edited as
    // the loop finds them and nothing is saved here; reconcile_registry passes a copy, so it can
    // still drop the result.
    std::vector<std::pair<std::string, std::string>> moved;
    auto journal = load_drive_repoints(home);
    if (journal.empty()) return moved;
    // Only the newest journal entry is looked at; earlier ones are not replayed.
    const DriveRepointEntry& last = journal.back();
    const std::string from = drive_key(last.from), to = drive_key(last.to);
    if (from.empty() || to.empty() || from == to) return moved;
    const auto has = [&](const std::string& key) {
        return std::any_of(roots.begin(), roots.end(), [&](const auto& x) { return drive_key(x.drive) == key; });
    };
    // The drive list must already name the new place and no longer the old one. In any other state
    // the drive's own re-point is not settled, and the vault records stay as they are.
    if (!has(to) || has(from)) return moved;
    const std::string from_folder = drive_vault_folder(from) + "/";
    for (auto& rec : r.vaults) {
        if (std::find(last.vaults.begin(), last.vaults.end(), rec.name) == last.vaults.end()) continue;
        if (!rec.path.starts_with(from_folder)) continue;
        // With from "/media/a" and to "/mnt/b", the path "/media/a/Orrerium/Trip" leaves the rest
        // "/Orrerium/Trip" and becomes "/mnt/b/Orrerium/Trip". The root "/" is one character long
        // and also the path's leading slash, so nothing is cut from the path then; as the target
        // it counts as empty, or the new path would begin with "//".
        const std::string rest = rec.path.substr(from.size() == 1 ? 0 : from.size());
        const std::string new_path = (to == "/" ? std::string() : to) + rest;
        // A vault still standing at its old path has not moved, and one not found at the new path
        // cannot be followed. Either way the record is kept, and a later call may settle it.
        if (core::is_folder(rec.path) || !core::is_folder(new_path)) continue;
        // Only the vault itself, proven by the identity the list recorded for it: a catalog
        // standing at its new place may be another vault's, or a copy's.
        auto proven = prove_vault_elsewhere(new_path, rec.name, rec.identity);
        if (!proven) continue;
        const std::string new_key = core::normalize_path(new_path);
        // Two records with one path must not arise: find_record_by_path answers the first match
        // only, so the second could not be reached any more.
        const bool clash = std::any_of(r.vaults.begin(), r.vaults.end(),
                                       [&](const auto& o) { return core::normalize_path(o.path) == new_key; });
        if (clash) continue;
        // The old path is noted, and used for the folders, before rec.path is overwritten. The
        // caller needs the pair to tell whether the open library is among the moved vaults.
        moved.emplace_back(rec.path, new_path);
        // The folders the vault brings back when it is opened moved with it.
        follow_moved_folders(rec.folders, rec.path, new_path);
        rec.path = new_path;
        rec.identity = *proven;
    }
    return moved;
}

std::optional<fs::path> settings_file() {
    auto p = settings::settings_path();
    if (!p) return std::nullopt;
    return *p;
}

// The settings change a vault switch makes goes through the one change routine, which
// saves settings.json, makes sure of the library's folders and widens the asset scope. The
// folders are the ones the vault remembers, none chosen now: one outside the vault whose drive is
// away is left missing, never made on the system disk. A protected-copy folder that cannot be
// created is only logged: its drive may be away.
Result<settings::Settings> apply_settings(command::CallContext& ctx, settings::Settings next) {
    settings::ChangeOptions options;
    options.tolerate_unreachable_protected_copy = true;
    options.notice = &ctx.notice;
    options.folders_remembered = true;
    return settings::apply_settings_change(ctx.host, ctx.state, std::move(next), options);
}

// Each row becomes JSON through the to_json overload for VaultListEntry, in the order the rows are
// given; sorting is up to the caller.
Result<core::Json> list_json(const std::vector<VaultListEntry>& rows) {
    core::Json out = core::Json::array();
    for (const auto& r : rows) out.push_back(r);
    return out;
}

// Reads the drive list from disk on each call, so a caller that has just changed it sees the
// change. If the list had to be set aside, the message goes to the notice, which may be null.
std::vector<RegisteredRoot> roots_now(const fs::path& home, command::MigrationNotice* notice) {
    auto loaded = load_vault_roots(home);
    add_notice(notice, loaded.set_aside);
    return std::move(loaded.roots);
}

constexpr const char* kSwitchBusy = "An import or background job is running. Pause or finish it, then switch vaults.";

}  // namespace

// ---------------------------------------------------------------- registry

VaultRecord* find_record_by_path(std::vector<VaultRecord>& records, const std::string& normalized) {
    // The argument must already be normalized; the stored paths are normalized here, one by one.
    // The pointer leads into the vector, so it must not be used after a record is added or
    // removed.
    for (auto& r : records)
        if (core::normalize_path(r.path) == normalized) return &r;
    return nullptr;
}

// Makes the registry agree with the library the settings name, and answers whether anything
// changed so that the caller saves only then. A blank library root clears the current vault but
// keeps all the records.
bool register_current_library(Registry& r, const settings::Settings& s) {
    if (settings::is_blank(s.library_root)) {
        const bool changed = r.current.has_value();
        r.current.reset();
        return changed;
    }
    bool changed = false;
    const std::string key = core::normalize_path(*s.library_root);
    VaultRecord* rec = find_record_by_path(r.vaults, key);
    if (!rec) {
        // A library that the settings name without the list knowing it gets its record here, named
        // after its folder and remembering the folders now in the settings. The new record counts
        // as active and as opened now.
        VaultRecord n;
        n.path = canonical_path_text(*s.library_root);
        n.name = file_name_or_path(*s.library_root);
        n.created_at = now_text();
        n.last_opened_at = now_text();
        n.state = "active";
        n.folders = VaultFolders::from_settings(s);
        (void)note_vault_identity(n);
        r.vaults.push_back(std::move(n));
        changed = true;
    } else {
        if (rec->state != "active") {
            rec->state = "active";
            changed = true;
        }
        // The folder the program works in is the vault, as it stands now.
        if (note_vault_identity(*rec)) changed = true;
    }
    // current holds the normalized key, not the path as it is shown, so it can be compared
    // directly with other keys. An unset current differs from any key and is filled in here.
    if (r.current != key) {
        r.current = key;
        changed = true;
    }
    return changed;
}

// The lock is taken before the registry is loaded and travels in the result, so a command keeps
// the result until it has saved its changes. gate_held says that the caller already has the work
// gate, as vault_create and vault_open do; then none is taken here.
Reconciled reconcile_registry(command::State& state, command::MigrationNotice* notice, command::Host* host,
                              bool gate_held) {
    Reconciled out;
    out.lock = lock_registry();
    out.data_home = data_home();
    auto loaded = load_registry(out.data_home);
    add_notice(notice, loaded.set_aside);
    out.registry_set_aside = loaded.set_aside.has_value();
    out.registry = std::move(loaded.registry);

    const auto roots = roots_now(out.data_home, notice);
    // The moves are tried on a copy. If the open vault cannot follow yet, out.registry stays as
    // loaded and no half of the re-point is saved.
    Registry finished = out.registry;
    const auto moved = finish_last_repoint(finished, out.data_home, roots);
    // The move of the open library among them, as the live settings name it.
    const auto open_moved = [&]() -> std::optional<std::pair<std::string, std::string>> {
        // Compared by normalized key, since the settings and the record may spell the same folder
        // differently.
        const auto lib_root = state.settings_copy().library_root;
        if (!lib_root) return std::nullopt;
        const std::string lib_key = core::normalize_path(*lib_root);
        for (const auto& m : moved)
            if (core::normalize_path(m.first) == lib_key) return m;
        return std::nullopt;
    };
    // Switching the open library is settling it at its new place: only under the work gate, as
    // every other switch, so no job of this program sees its library change under it. While
    // other work holds the gate the re-point is left as it is, for a later look.
    std::optional<jobs::WorkGateGuard> gate;
    // The conditions are tried from left to right, so the gate is taken only when a vault has
    // moved, the caller does not hold the gate and the open library is among the moved ones. Once
    // taken, it is held until this function returns, which covers the rewriting and reloading of
    // the settings below.
    const bool may_switch = moved.empty() || gate_held || !open_moved() ||
                            (gate = jobs::try_take_work_gate(state)).has_value();
    // Tells vault_list not to drop any drive from its list while the re-point is still to be done.
    out.repoint_waiting = !may_switch;
    if (!moved.empty() && !may_switch)
        std::cerr << "vault re-point: the open vault's drive is back at another place; it follows once the running "
                     "work has ended\n";
    if (!moved.empty() && may_switch) {
        out.registry = std::move(finished);
        (void)save_registry(out.data_home, out.registry);
        if (const auto open = open_moved()) {
            const auto& [old_path, new_path] = *open;
            auto file = settings_file();
            Status ok = file ? rewrite_folder_settings(*file, old_path, new_path)
                             : Status(fail("the settings file cannot be found"));
            // The live settings name the old place until they are reloaded. The registration below
            // reads them, so the reload has to come before it.
            if (ok) reload_settings_state(state, host, notice);
            else std::cerr << "vault re-point: could not move the open vault (" << ok.error() << ")\n";
        }
    }
    // This runs on every call, moved vaults or not, and catches a library changed through the
    // settings since the last look.
    if (register_current_library(out.registry, state.settings_copy())) (void)save_registry(out.data_home, out.registry);
    return out;
}

// Answers the number of photos and the bytes in use, which are the sum over the artifacts plus the
// catalog file itself. With artifacts of 5000000 bytes and a catalog of 40960 bytes that makes
// 5040960. No value means that the catalog is not there, could not be opened or has no photos
// table to count.
std::optional<std::pair<int64_t, int64_t>> library_summary(const fs::path& folder) {
    const fs::path file = catalog::catalog_path(folder);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A catalog that exists but whose size cannot be read is still summarized; its own size then
    // counts as 0 in the total.
    if (ec && !fs::exists(file)) return std::nullopt;
    // Read-only, never created: a vault whose catalog is missing has no summary.
    // Looking leaves no -wal or -shm file behind in the vault.
    auto peek = peek_catalog(file);
    if (!peek) return std::nullopt;
    sqlite3* db = peek->get();
    // Answers the first column of the first row, or no value when the statement cannot be prepared
    // or gives no row. Finalizing is right on every path, since SQLite takes a null statement
    // there as nothing to do.
    const auto first_int = [&](const char* sql) -> std::optional<int64_t> {
        sqlite3_stmt* st = nullptr;
        std::optional<int64_t> v;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    };
    const auto count = first_int("SELECT COUNT(*) FROM photos");
    // An artifacts table that cannot be read does not spoil the summary: its bytes count as 0.
    // COALESCE turns the NULL that SUM gives for an empty table into 0.
    const auto bytes = count ? first_int("SELECT COALESCE(SUM(bytes),0) FROM artifacts") : std::nullopt;
    // Both queries have been finalized by now, so the catalog can be let go; db must not be used
    // after this.
    peek->reset();
    if (!count) return std::nullopt;
    int64_t total = bytes.value_or(0);
    total += ec ? 0 : static_cast<int64_t>(size);
    return std::make_pair(*count, total);
}

// Brings the recorded figures up to date and answers whether any changed, leaving the saving to
// the caller. A vault that cannot be reached or read keeps the figures last known.
bool refresh_vault_stats(std::vector<VaultRecord>& records) {
    bool changed = false;
    for (auto& r : records) {
        struct stat lst {};
        // lstat looks at the last name of the path itself, so a vault path that is a symbolic link
        // is passed over and keeps its figures. A path that lstat cannot find goes on to the
        // folder test, which skips it.
        if (::lstat(r.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
        if (!core::is_folder(r.path)) continue;
        auto summary = library_summary(r.path);
        if (!summary) continue;
        // stats_at is set only when a figure differs, so it tells when the numbers last changed,
        // not when they were last looked at. An unchanged vault therefore causes no write of the
        // registry.
        if (summary->first != r.photo_count || summary->second != r.bytes) {
            r.photo_count = summary->first;
            r.bytes = summary->second;
            r.stats_at = now_text();
            changed = true;
        }
    }
    return changed;
}

// ---------------------------------------------------------------- listing

RepointCandidate repoint_candidate(const RegisteredRoot& root, const std::vector<ConnectedVolume>& drives,
                                   const std::vector<RegisteredRoot>& roots) {
    // Looks for the drive of an unreachable vault under another mount point, by its recorded
    // serial. A root recorded without a serial gets no candidate, as there is nothing to know the
    // drive by.
    RepointCandidate out;
    if (core::trimmed(root.volume_serial).empty()) return out;
    const std::string own = drive_key(root.drive);
    std::vector<const ConnectedVolume*> matches;
    // Blank serials are left out and the rest must match exactly. A drive at the root's own mount
    // point is no new place, so it is not counted either.
    for (const auto& d : drives)
        if (!core::trimmed(d.serial).empty() && d.serial == root.volume_serial && drive_key(d.drive) != own)
            matches.push_back(&d);
    if (matches.empty()) return out;
    // Judged before the check against the registered drives: two matches are ambiguous even if one
    // of them is already a vault drive. No drive is named in that answer.
    if (matches.size() > 1) {
        out.kind = RepointCandidate::Kind::Ambiguous;
        return out;
    }
    const std::string key = drive_key(matches[0]->drive);
    out.drive = key;
    // Two roots must not share one mount point. The drive is filled in already, because
    // build_vault_list names it in its message; the label and serial stay empty.
    if (std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return drive_key(r.drive) == key; })) {
        out.kind = RepointCandidate::Kind::Blocked;
        return out;
    }
    out.kind = RepointCandidate::Kind::Candidate;
    out.label = matches[0]->label;
    out.serial = matches[0]->serial;
    // The serial alone decides the match. A changed label only raises this flag, and spaces around
    // it do not count: "Photos " and "Photos" are the same label.
    out.label_differs = core::trimmed(out.label) != core::trimmed(root.label);
    return out;
}

// The same keys are written for every row, with null where a value is absent, so a reader need not
// test whether a key is there. The serial is sent under the name volume_serial.
void to_json(core::Json& j, const VaultListEntry& e) {
    j = core::Json::object();
    j["path"] = e.path;
    j["name"] = e.name;
    j["created_at"] = e.created_at;
    j["last_opened_at"] = core::or_null(e.last_opened_at);
    j["state"] = e.state;
    j["is_current"] = e.is_current;
    j["reachable"] = e.reachable;
    j["has_catalog"] = e.has_catalog;
    j["photo_count"] = e.photo_count;
    j["bytes"] = e.bytes;
    j["stats_stale"] = e.stats_stale;
    j["stats_at"] = core::or_null(e.stats_at);
    j["outside_root"] = e.outside_root;
    j["drive"] = e.drive;
    j["drive_label"] = e.drive_label;
    j["not_connected"] = e.not_connected;
    if (e.repoint_candidate)
        j["repoint_candidate"] = core::Json{{"drive", e.repoint_candidate->drive},
                                           {"label", e.repoint_candidate->label},
                                           {"volume_serial", e.repoint_candidate->serial}};
    else j["repoint_candidate"] = nullptr;
    j["repoint_label_differs"] = e.repoint_label_differs;
    j["repoint_blocked"] = core::or_null(e.repoint_blocked);
}

// Makes one row for each record, in registry order, without changing the registry. Figures come
// fresh from the catalog where it can be read and from the record otherwise. Sorting is a separate
// step that vault_list takes.
std::vector<VaultListEntry> build_vault_list(const Registry& r, const std::vector<RegisteredRoot>& roots) {
    // The drives a vault can be on, for finding a missing drive under its UUID elsewhere.
    std::vector<ConnectedVolume> drives;
    // A drive whose filesystem is refused for vaults is left out here, so it can never be offered
    // as the new place of a missing one.
    for (const auto& d : platform::connected_drives())
        if (!platform::filesystem_refusal(d.filesystem, d.kind)) drives.push_back({d.mount_point, d.label, d.uuid});

    std::vector<VaultListEntry> rows;
    for (const auto& rec : r.vaults) {
        VaultListEntry e;
        const std::string key = core::normalize_path(rec.path);
        e.path = rec.path;
        e.name = rec.name;
        e.created_at = rec.created_at;
        e.last_opened_at = rec.last_opened_at;
        e.state = rec.state;
        e.stats_at = rec.stats_at;
        e.reachable = core::is_folder(rec.path);
        e.photo_count = rec.photo_count;
        e.bytes = rec.bytes;
        // The stale mark is cleared only when the figures were read just now; for a vault out of
        // reach the recorded ones stand.
        if (e.reachable) {
            if (auto s = library_summary(rec.path)) {
                e.photo_count = s->first;
                e.bytes = s->second;
                e.stats_stale = false;
            }
        }
        e.has_catalog = core::exists_no_follow(catalog::catalog_path(rec.path));
        if (auto root = root_entry_for_path(rec.path, roots)) {
            e.drive = root->drive;
            e.drive_label = root->label;
            // not_connected is set only where a registered drive covers the path but the vault's
            // folder cannot be reached. Only then is another mount point looked for, and at most
            // one of repoint_candidate and repoint_blocked gets a value.
            if (!e.reachable) {
                e.not_connected = true;
                const auto c = repoint_candidate(*root, drives, roots);
                const std::string display = root_display_name(*root);
                switch (c.kind) {
                    case RepointCandidate::Kind::Candidate:
                        e.repoint_candidate = ConnectedVolume{c.drive, c.label, c.serial};
                        e.repoint_label_differs = c.label_differs;
                        break;
                    case RepointCandidate::Kind::Ambiguous:
                        e.repoint_blocked = fmt::format(
                            "Two connected drives both report the UUID Orrerium recorded for {}. Orrerium will not "
                            "pick one for you, and nothing was changed. Unplug the one you do not want to use, then "
                            "press Check again on the Vaults page.",
                            display);
                        break;
                    case RepointCandidate::Kind::Blocked:
                        e.repoint_blocked = fmt::format(
                            "Drive {0} reports the UUID Orrerium recorded for {1}, but {0} is already one of your "
                            "vault drives, so nothing was changed. If they are the same drive, press Remove from list "
                            "beside each vault still listed on {1} on the Vaults page, then press Check again.",
                            c.drive, display);
                        break;
                    case RepointCandidate::Kind::None: break;
                }
            }
        }
        e.is_current = r.current && *r.current == key;
        e.outside_root = !is_under_allowed_root(rec.path, roots);
        rows.push_back(std::move(e));
    }
    return rows;
}

// The open vault comes first, then active ones, then the rest. Within a rank, vaults that have
// been opened come before those that never were, the latest first, and the name settles what is
// left. Rows equal in all of this keep their registry order, because the sort is stable.
void sort_vault_list(std::vector<VaultListEntry>& rows) {
    const auto rank = [](const VaultListEntry& e) { return e.is_current ? 0 : e.state == "active" ? 1 : 2; };
    // Folds case byte by byte. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values, which bytes of UTF-8 text can be where char is signed.
    const auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const VaultListEntry& a, const VaultListEntry& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        if (a.last_opened_at.has_value() != b.last_opened_at.has_value()) return a.last_opened_at.has_value();
        // The times are compared as text, so the form they are stored in has to sort in the order
        // of time.
        if (a.last_opened_at && *a.last_opened_at != *b.last_opened_at) return *a.last_opened_at > *b.last_opened_at;
        return lower(a.name) < lower(b.name);
    });
}

// ---------------------------------------------------------------- sessions

Result<settings::Settings> open_vault_session(command::CallContext& ctx, Registry& r, const std::string& path) {
    // The caller has already checked the path and holds the work gate. The registry is changed in
    // memory only: vault_create and vault_open save it after success and drop it after a failure,
    // so the changes made before a refusal never reach the disk.
    const std::string key = core::normalize_path(path);
    const settings::Settings current = ctx.state.settings_copy();
    const bool had_root = !settings::is_blank(current.library_root);
    // Opening the vault that is already open is no switch: its folders stay, no hold is taken and
    // the session marks are left alone. With no library set before, any path counts as a switch.
    const bool switching = !had_root || core::normalize_path(*current.library_root) != key;
    if (had_root && switching) {
        // Taken from the settings as they were before the change. Once the new ones are applied,
        // the folders of the vault being left could no longer be read from them.
        if (VaultRecord* left = find_record_by_path(r.vaults, core::normalize_path(*current.library_root)))
            left->folders = VaultFolders::from_settings(current);
    }
    settings::Settings next = current;
    next.library_root = path;
    // The vault list learns a vault's folders when it is left, so while a vault is open its
    // folders are the live settings: opening it again keeps them, and only a switch brings the
    // folders remembered for the vault switched to.
    if (switching) {
        // A vault without a record gets default-made folders applied; vault_create adds its record
        // first, with none filled in.
        VaultFolders remembered;
        if (VaultRecord* rec = find_record_by_path(r.vaults, key)) remembered = rec->folders;
        remembered.apply_to(next);
    }
    // A vault another program has open is refused before this one is left: the hold taken
    // here is kept once the settings name the vault.
    std::shared_ptr<const catalog::LibraryHold> hold;
    if (switching) {
        auto held = catalog::hold_library(fs::path(path));
        if (!held) return fail(std::move(held.error()));
        hold = std::move(*held);
    }
    // If the settings change is refused, this returns before the old vault's session is marked
    // closed and before r.current is set, so the registry goes on naming the old vault as current.
    auto applied = apply_settings(ctx, std::move(next));
    if (!applied) return fail(applied.error());

    if (switching) {
        // Marked closed only after the settings have changed; after a refused change the old vault
        // is still the open one.
        if (had_root) catalog::mark_session_closed(*current.library_root);
        if (auto conn = catalog::open_catalog(path)) {
            // A true answer means that the session before this one was never marked closed. The
            // connection is given up first, whatever the answer, so it is not held while the check
            // of the catalog runs. A catalog that cannot be opened here skips the marking and does
            // not undo the switch.
            const bool unclean = catalog::mark_session_open(*conn);
            *conn = catalog::Connection();
            if (unclean) {
                std::cerr << "the last session in this vault did not close cleanly; checking the catalog\n";
                catalog::start_catalog_check(path);
            }
        }
    }
    // Opening an archived vault makes it active again, without a separate unarchive.
    if (VaultRecord* rec = find_record_by_path(r.vaults, key)) {
        rec->last_opened_at = now_text();
        rec->state = "active";
        // Opened by the user's choice: the folder standing there now is the vault.
        (void)note_vault_identity(*rec);
    }
    r.current = key;
    // The answer whether anything changed is not needed, since the registry has to be saved after
    // an opening in any case.
    refresh_vault_stats(r.vaults);
    return applied;
}

// ---------------------------------------------------------------- folder settings

void follow_moved_folder(std::optional<std::string>& field, const std::string& old_folder,
                         const std::string& new_folder) {
    // Rewrites one stored folder if it lies in the folder that moved. With old "/media/a/Trip" and
    // new "/mnt/b/Trip", the field "/media/a/Trip/staging" becomes "/mnt/b/Trip/staging", while
    // "/home/u/staging" stays as it is. An unset or blank field stays unset or blank.
    if (settings::is_blank(field)) return;
    const std::string old_key = core::normalize_path(old_folder);
    const std::string key = core::normalize_path(*field);
    if (!core::path_within(key, old_key)) return;
    // Strip the old folder from the stored text component by component.
    const fs::path old_path(old_folder), new_path(new_folder);
    fs::path stored(*field);
    auto si = stored.begin();
    bool prefix = true;
    // Both paths are walked in step: "/media/a/Trip" gives "/", "media", "a" and "Trip". Comparing
    // whole components keeps "Trip2" from passing for "Trip" plus a rest, which a comparison of
    // plain text would allow. An empty component carries no name and is skipped on both sides.
    for (auto oi = old_path.begin(); oi != old_path.end(); ++oi) {
        if (oi->empty()) continue;  // a trailing "/" of the old folder
        while (si != stored.end() && si->empty()) ++si;
        if (si == stored.end() || *si != *oi) {
            prefix = false;
            break;
        }
        ++si;
    }
    fs::path rest;
    if (prefix)
        for (; si != stored.end(); ++si)
            if (!si->empty()) rest /= *si;
    // Joining an empty path would put a "/" at the end of the new folder, so a field that named
    // the old folder itself takes the new one exactly as given.
    field = rest.empty() ? new_folder : (new_path / rest).string();
}

// The library root is not among these, as the record keeps it as its path. rewrite_folder_settings
// goes through the same nine fields of the settings, so a folder setting added to one list belongs
// in the other too.
void follow_moved_folders(VaultFolders& folders, const std::string& old_folder, const std::string& new_folder) {
    for (auto* field : {&folders.staging_dir, &folders.archive_dir, &folders.raw_vault_dir, &folders.memes_dir,
                        &folders.memes_archive_dir, &folders.screenshots_dir, &folders.unsure_dir,
                        &folders.video_folder_dir, &folders.originals_vault_dir})
        follow_moved_folder(*field, old_folder, new_folder);
}

// Changes the file only; the running program goes on with its old settings until
// reload_settings_state is called. Any failure to read or parse returns before the write, with the
// file untouched.
Status rewrite_folder_settings(const fs::path& file, const std::string& old_folder, const std::string& new_folder,
                               LibraryFolder library) {
    settings::Settings s;
    std::error_code ec;
    // With no file there, s keeps its defaults, and a new file is written from them.
    if (fs::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the stream failed without having reached its end,
        // which is told apart here from a file read to its end.
        if (!in && !in.eof())
            return fail(fmt::format("Orrerium could not read {}, so it left your settings as they are.", file.string()));
        auto parsed = settings::parse_settings(text.str());
        // Writing defaults over a file we cannot read would throw away every other setting.
        if (!parsed)
            return fail(fmt::format("Orrerium could not read {} ({}), so it left your settings as they are.",
                                    file.string(), parsed.error()));
        s = std::move(*parsed);
    }
    for (auto* field : {&s.library_root, &s.staging_dir, &s.archive_dir, &s.raw_vault_dir, &s.memes_dir,
                        &s.memes_archive_dir, &s.screenshots_dir, &s.unsure_dir, &s.video_folder_dir,
                        &s.originals_vault_dir})
        follow_moved_folder(*field, old_folder, new_folder);
    // Sets the library whatever it was before, also when it did not lie in the old folder and the
    // loop above left it alone.
    if (library == LibraryFolder::Becomes) s.library_root = new_folder;
    // The settings file is the data home's own: written whole through a synced temporary in
    // that folder, held without following a link.
    auto folder = file_acts::own_record_folder(file.parent_path(), {}, /*make=*/true, /*data_home=*/true);
    if (!folder) return fail(std::move(folder.error()));
    return folder->write_file(file.filename().string(), settings::serialize_pretty(s));
}

void reload_settings_state(command::State& state, command::Host* host, command::MigrationNotice* notice) {
    // Stands in when the caller has no host to pass. It is a local of this function, so it lives
    // until the reload has returned.
    command::NullHost none;
    (void)settings::reload_into_state(host ? *host : none, state, settings::Places::from_process(), notice);
}

// ---------------------------------------------------------------- commands

Result<core::Json> vault_list(command::CallContext& ctx) {
    // The registry is reconciled before the drives are loaded, and the drives are pruned before
    // the rows are built, so the rows match what is then on disk.
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    if (refresh_vault_stats(rec.registry.vaults)) (void)save_registry(rec.data_home, rec.registry);
    auto loaded = load_vault_roots(rec.data_home);
    add_notice(&ctx.notice, loaded.set_aside);
    // An empty or just set-aside registry says nothing about which drives hold vaults, a drive
    // list just set aside holds nothing to prune, and a re-point left for later still needs the
    // place it names.
    if (!rec.registry.vaults.empty() && !rec.registry_set_aside && !loaded.set_aside && !rec.repoint_waiting) {
        std::vector<RegisteredRoot> kept;
        bool dropped = false;
        // A drive stays listed while at least one vault lies in its vault folder, reachable or
        // not, because only the paths are compared. When the last vault on "/mnt/b" has been
        // forgotten, the next listing drops that drive.
        for (const auto& root : loaded.roots) {
            const std::string folder = drive_vault_folder(root.drive);
            const bool holds = std::any_of(rec.registry.vaults.begin(), rec.registry.vaults.end(),
                                           [&](const auto& v) { return path_is_within(folder, v.path); });
            // A drive entry without a usable key names no folder that could be judged, so it is
            // kept.
            if (!holds && !drive_key(root.drive).empty()) dropped = true;
            else kept.push_back(root);
        }
        // The rows use the pruned list even if saving it fails; the next listing then prunes
        // again.
        if (dropped) {
            (void)save_vault_roots(rec.data_home, kept);
            loaded.roots = std::move(kept);
        }
    }
    auto rows = build_vault_list(rec.registry, loaded.roots);
    sort_vault_list(rows);
    return list_json(rows);
}

Result<core::Json> vault_advice(command::CallContext&) {
    return core::Json::array({
        "A vault is one photo library. Your photos live in it, filed by year and month. The catalog, thumbnails and "
        "previews sit beside them in a hidden .orrerium folder.",
        "A vault cannot sit inside another vault, the staging folder or the duplicates archive. Two catalogs owning "
        "the same files is how photos get lost.",
        "Orrerium makes a new folder called Orrerium/<vault name> on the drive you choose. It never takes over a "
        "folder that already has other files in it.",
        "A vault cannot be the top folder of a drive. It cannot be inside a system folder such as /usr, /etc or /var.",
        "Each vault remembers its own staging folder and duplicates archive. Switching vaults never files one vault's "
        "photos into another's folders.",
    });
}

// Answers JSON null, not an error, when no default place for vaults can be found.
Result<core::Json> vault_suggested_name(command::CallContext&) {
    auto parent = default_vault_parent();
    if (!parent) return core::Json(nullptr);
    return core::Json(file_name_or_path((*parent / "Orrerium Images Files").string()));
}

Result<core::Json> vault_create(command::CallContext& ctx, std::string name, std::optional<std::string> drive) {
    // Taken before anything is read and held to the end of the call, so no job starts in the
    // library being left. The reconciling is told so and does not try for the gate itself.
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(kSwitchBusy);
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host, /*gate_held=*/true);
    const settings::Settings s = ctx.state.settings_copy();
    const FloorRule rule = FloorRule::from(s.governor);
    auto registered = register_vault_drive(drive, rec.data_home, rule);
    if (!registered) return fail(registered.error());
    auto clean_name = check_vault_name(name);
    if (!clean_name) return fail(clean_name.error());
    auto parent = vault_parent_on_drive(*registered ? *registered : std::optional<std::string>());
    if (!parent) return fail("could not resolve the vault's location: " + parent.error());
    const fs::path folder = *parent / *clean_name;
    // Loaded only after the drive has been registered, so a drive added by this very call counts
    // among the allowed places.
    auto roots = roots_now(rec.data_home, &ctx.notice);
    if (!is_under_allowed_root(folder.string(), roots)) return fail(vault_location_sentence());
    auto checked = check_vault_folder(folder.string(), s, rec.registry.vaults, rec.data_home, std::nullopt, true);
    if (!checked) return fail(checked.error());
    // Made one name at a time without following a link: a link put at the vault's name is refused,
    // never made a vault wherever it leads. The vaults' folder in the Pictures folder may be the
    // user's own link to a folder kept elsewhere, and is opened at its name as they made it; on a
    // drive, its Orrerium folder is made from the drive's folder the same way.
    const auto pictures = default_vault_parent();
    const bool in_pictures = pictures && *pictures == *parent;
    // The walk starts one level higher on a drive: for "/mnt/b/Orrerium/Trip" it starts at
    // "/mnt/b", and the Orrerium folder is one of the names it makes. In the Pictures folder it
    // starts at the vaults' folder itself.
    const library::WalkRoot from = in_pictures ? library::WalkRoot{*parent, "The vaults' folder"}
                                               : library::WalkRoot{parent->parent_path(), "The drive"};
    if (auto made = library::make_folder_from(from, folder); !made) {
        // The walk's words name the folder they are about once: a whole sentence stands as it is.
        const std::string& why = made.error();
        // The reason "The name is a link." gives: The name is a link. The vault "Trip" was not
        // made. A reason without a full stop, such as "no space left", gives: The vault "Trip" was
        // not made: no space left.
        if (!why.empty() && why.back() == '.')
            return fail(fmt::format("{} The vault \"{}\" was not made.", why, *clean_name));
        return fail(fmt::format("The vault \"{}\" was not made: {}.", *clean_name, why));
    }
    const std::string stored = canonical_path_text(folder.string());
    const std::string key = core::normalize_path(stored);
    // The path is checked a second time in its canonical form, which can differ from the one
    // checked before if a link stands in the way, as the vaults' folder in Pictures may be. The
    // rules must hold for the place where the folder really is.
    auto again = check_vault_folder(stored, s, rec.registry.vaults, rec.data_home, std::nullopt, false);
    if (!again) return fail(again.error());
    if (!is_under_allowed_root(stored, roots)) return fail(vault_location_sentence());
    {
        // The block ends the connection's life before open_vault_session takes its hold and opens
        // the same catalog.
        auto conn = catalog::create_catalog(stored);
        if (!conn) return fail("could not create the catalog: " + conn.error());
    }
    // The record has to be there before the session is opened, as open_vault_session fills in its
    // identity and the time it was opened. A record left in the list from an earlier vault at this
    // path is used again.
    if (!find_record_by_path(rec.registry.vaults, key)) {
        VaultRecord n;
        n.path = stored;
        n.name = file_name_or_path(stored);
        n.created_at = now_text();
        n.state = "active";
        rec.registry.vaults.push_back(std::move(n));
    }
    auto opened = open_vault_session(ctx, rec.registry, stored);
    if (!opened) return fail(opened.error());
    if (auto ok = save_registry(rec.data_home, rec.registry); !ok) return fail(ok.error());
    return list_json(build_vault_list(rec.registry, roots));
}

// Opens only vaults that are in the list. The checks come before open_vault_session, so a refusal
// by one of them leaves the settings and the open vault as they were.
Result<core::Json> vault_open(command::CallContext& ctx, std::string path) {
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(kSwitchBusy);
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host, /*gate_held=*/true);
    const settings::Settings s = ctx.state.settings_copy();
    const std::string p = core::trimmed(path);
    const std::string key = core::normalize_path(p);
    if (!find_record_by_path(rec.registry.vaults, key))
        return fail(fmt::format("{} is not a vault Orrerium knows about.", p));
    if (!core::is_folder(p))
        return fail(fmt::format("Orrerium cannot reach {}. If it is on an external or network drive, connect it and "
                                "try again. Nothing has been changed.",
                                p));
    // The vault is checked against a list that holds its own record, so its key is passed along;
    // vault_create has no such record yet and passes none.
    auto checked = check_vault_folder(p, s, rec.registry.vaults, rec.data_home, key, false);
    if (!checked) return fail(checked.error());
    // Opening a vault whose catalog is gone would set it up anew, empty, in its place: the
    // opening of an existing library says the catalog is gone instead.
    if (!core::exists_no_follow(catalog::catalog_path(p)))
        if (auto conn = catalog::open_catalog(p); !conn) return fail(conn.error());
    auto opened = open_vault_session(ctx, rec.registry, p);
    if (!opened) return fail(opened.error());
    if (auto ok = save_registry(rec.data_home, rec.registry); !ok) return fail(ok.error());
    // Answers the settings now in force, where vault_create answers the list of vaults.
    return core::Json(*opened);
}

namespace {

// Changes the word in the record and nothing in the vault's folder. The work gate is not asked for
// here, since the open library stays the same.
Result<core::Json> set_vault_state(command::CallContext& ctx, const std::string& path, const char* state) {
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    const std::string key = core::normalize_path(core::trimmed(path));
    // The open vault cannot stay archived: register_current_library would set it back to active at
    // the next reconciling. The string_view makes this a comparison of the text, not of two
    // pointers.
    if (std::string_view(state) == "archived" && rec.registry.current == key)
        return fail("This is the vault you have open. Open a different vault first, then archive this one.");
    VaultRecord* r = find_record_by_path(rec.registry.vaults, key);
    if (!r) return fail(kNotInList);
    r->state = state;
    if (auto ok = save_registry(rec.data_home, rec.registry); !ok) return fail(ok.error());
    return list_json(build_vault_list(rec.registry, roots_now(rec.data_home, &ctx.notice)));
}

}  // namespace

Result<core::Json> vault_archive(command::CallContext& ctx, std::string path) { return set_vault_state(ctx, path, "archived"); }
Result<core::Json> vault_unarchive(command::CallContext& ctx, std::string path) {
    return set_vault_state(ctx, path, "active");
}

// Changes the name in the list only. The folder keeps its name and the path stays the key, so the
// current vault and the remembered folders are not affected.
Result<core::Json> vault_rename(command::CallContext& ctx, std::string path, std::string name) {
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    const std::string key = core::normalize_path(core::trimmed(path));
    auto checked = check_vault_display_name(name);
    if (!checked) return fail(checked.error());
    const std::string n = std::move(*checked);
    VaultRecord* r = find_record_by_path(rec.registry.vaults, key);
    if (!r) return fail(kNotInList);
    // A running move writes the vault's record once its copy is proven, with the name it was
    // started under: a rename made meanwhile would be lost without a word.
    if (const VaultMoveStatus moving = move_status(); moving.active && core::normalize_path(moving.source) == key)
        return fail(fmt::format("\u201c{}\u201d is being moved. Wait until the move has finished, then rename it.",
                                r->name));
    r->name = n;
    if (auto ok = save_registry(rec.data_home, rec.registry); !ok) return fail(ok.error());
    return list_json(build_vault_list(rec.registry, roots_now(rec.data_home, &ctx.notice)));
}

// Takes the vault off the list and leaves its folder and catalog on the disk. The open vault is
// refused, since the next reconciling would find it in the settings and add it again as a new
// record.
Result<core::Json> vault_forget(command::CallContext& ctx, std::string path) {
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    const std::string key = core::normalize_path(core::trimmed(path));
    if (rec.registry.current == key) return fail("This is the vault you have open. Open a different one first.");
    auto& v = rec.registry.vaults;
    // If no record went, the path was not in the list, and nothing is saved.
    const auto before = v.size();
    std::erase_if(v, [&](const VaultRecord& r) { return core::normalize_path(r.path) == key; });
    if (v.size() == before) return fail(kNotInList);
    if (auto ok = save_registry(rec.data_home, rec.registry); !ok) return fail(ok.error());
    return list_json(build_vault_list(rec.registry, roots_now(rec.data_home, &ctx.notice)));
}

namespace {
// The verdict on the library's place. It is outside the allowed places, or its drive is missing,
// or neither, and then sentence is empty. drive is filled only for a missing drive.
struct RootVerdict {
    bool outside = false;
    std::optional<std::string> sentence;
    std::string drive;
};
RootVerdict root_verdict(const settings::Settings& s, const std::vector<RegisteredRoot>& roots) {
    RootVerdict v;
    // With no library chosen there is nothing to judge, so a blank root is not outside.
    v.outside = !settings::is_blank(s.library_root) && !is_under_allowed_root(*s.library_root, roots);
    // Being outside is judged first and hides the question of the drive. The other branch takes
    // the drive's name from the root entry without a test, so it relies on missing_drive_sentence
    // answering only for a library that lies under a registered drive.
    if (v.outside) v.sentence = kOutsideRootSentence;
    else if ((v.sentence = missing_drive_sentence(s, roots)))
        v.drive = root_display_name(*root_entry_for_path(*s.library_root, roots));
    return v;
}
}  // namespace

// Judges the live settings and the drive list as they are now, without loading or reconciling the
// registry.
std::optional<std::string> vault_root_rule(command::CallContext& ctx) {
    return root_verdict(ctx.state.settings_copy(), roots_now(data_home(), &ctx.notice)).sentence;
}

Result<core::Json> vault_root_status(command::CallContext& ctx) {
    const settings::Settings s = ctx.state.settings_copy();
    const auto roots = roots_now(data_home(), &ctx.notice);
    core::Json out = core::Json::object();
    auto parent = default_vault_parent();
    out["qz_root"] = parent ? parent->string() : std::string();
    out["library_root"] = core::or_null(s.library_root);
    const auto [outside, sentence, drive] = root_verdict(s, roots);
    out["vault_outside_root"] = outside;
    // A sentence without outside can only be the one about the missing drive, so the two flags are
    // never both true.
    out["drive_not_connected"] = !outside && sentence.has_value();
    out["drive"] = drive;
    out["sentence"] = core::or_null(sentence);
    return out;
}

Result<core::Json> drive_facts(command::CallContext& ctx, std::string path) {
    // The amount of space to keep free comes from the live settings on each call, so a change
    // there counts at once.
    auto facts = drive_space(path, FloorRule::from(ctx.state.settings_copy().governor));
    if (!facts) return fail(facts.error());
    return core::Json(*facts);
}

Result<core::Json> vault_drive_options(command::CallContext& ctx) {
    const auto roots = roots_now(data_home(), &ctx.notice);
    core::Json out = core::Json::array();
    for (const auto& o : drive_options(roots, FloorRule::from(ctx.state.settings_copy().governor))) out.push_back(o);
    return out;
}

// The two providers capture nothing and load the lists anew each time they are asked, so the
// settings judge folders by the vaults and drives saved last, not by those at the start of the
// program. Messages about a list that was set aside are not passed on from here.
void register_commands(command::CommandTable& table) {
    // Settings judge a library folder against the same allowed places as the vaults.
    // Settings keep one vault's folders out of every other vault's folder.
    settings::install_known_vaults_provider([] {
        std::vector<settings::KnownVault> out;
        for (const auto& v : load_registry(data_home()).registry.vaults) out.push_back({v.name, v.path});
        return out;
    });
    settings::install_vault_roots_provider([] {
        // Drive entries without a usable key are left out, because no vault folder can be derived
        // from them.
        std::vector<fs::path> out;
        for (const auto& r : load_vault_roots(data_home()).roots)
            if (!drive_key(r.drive).empty()) out.emplace_back(drive_vault_folder(r.drive));
        return out;
    });
    table.bind<&vault_list>("vault_list");
    table.bind<&vault_advice>("vault_advice");
    table.bind<&vault_suggested_name>("vault_suggested_name");
    table.bind<&drive_facts>("drive_facts");
    table.bind<&vault_drive_options>("vault_drive_options");
    table.bind<&vault_create>("vault_create");
    table.bind<&vault_open>("vault_open");
    table.bind<&vault_archive>("vault_archive");
    table.bind<&vault_unarchive>("vault_unarchive");
    table.bind<&vault_rename>("vault_rename");
    table.bind<&vault_forget>("vault_forget");
    table.bind<&vault_root_status>("vault_root_status");
    table.bind<&vault_rename_aside>("vault_rename_aside");
    table.bind<&library_advice>("library_advice");
    register_delete_commands(table);
    register_repoint_commands(table);
    register_move_commands(table);
}

}  // namespace vaults
