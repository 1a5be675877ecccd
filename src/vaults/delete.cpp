#include "vaults/delete.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/dates.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "jobs/gate.h"
#include "library/folder_identity.h"
#include "library/move_intent.h"
#include "library/protected_copy.h"
#include "platform/mounts.h"
#include "platform/volumes.h"
#include "recycle/recycle.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "settings/published.h"
#include "trashroom/trash_fit.h"
#include "vaults/catalog_peek.h"
#include "vaults/delete_cooling.h"
#include "vaults/identity.h"
#include "vaults/other_vaults.h"
#include "vaults/vaults.h"
#include "core/text.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGateBusy = "An import or background job is running. Pause or finish it, then switch vaults.";

// The top folder of a mounted file system (or "/" itself): recycling it would take a whole
// disk, and it cannot be renamed into a Trash anyway. The mount table says what is mounted
// where; a different device number alone is not a mount (btrfs gives every subvolume its
// own), so it only decides when the table cannot be read.
bool is_file_system_top(const fs::path& folder) {
    const std::string canonical = platform::canonical_absolute(folder.string());
    if (canonical.empty() || canonical == "/") return true;
    if (auto table = platform::read_mount_table(platform::volume_roots().system)) {
        auto mount = platform::mount_holding(*table, canonical);
        return mount && core::fold_path_text(mount->mount_point) == core::fold_path_text(canonical);
    }
    struct stat here {}, parent {};
    if (::stat(canonical.c_str(), &here) == 0 && ::stat(fs::path(canonical).parent_path().c_str(), &parent) == 0)
        return here.st_dev != parent.st_dev;
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> mounts_inside(const std::string& canonical) {
    auto table = platform::read_mount_table(platform::volume_roots().system);
    if (!table) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& m : *table) {
        const std::string point = core::fold_path_text(m.mount_point);
        if (point != canonical && core::path_within(point, canonical)) out.push_back(point);
    }
    return out;
}

namespace {

// Whether the system folder `folder` (comparable form) refuses a vault that lies inside it.
// Some systems keep homes and removable media below a system folder (/var/home,
// /run/media): a vault there is the user's own, exactly as the folder rules judge it.
bool inside_refused(const std::string& vault_path, const fs::path& data_home, const std::string& label) {
    auto problem = settings::folder_place_problem(vault_path, data_home);
    if (!problem) return false;
    using K = settings::PlaceProblem::Kind;
    if (problem->kind == K::InsideSystemFolder || problem->kind == K::InsideDataHome) return problem->label == label;
    return true;  // a first problem of another kind hides the answer: refuse rather than guess
}

}  // namespace

LinkedRaw linked_raw_check(const fs::path& folder) {
    LinkedRaw out;
    const fs::path file = catalog::catalog_path(folder);
    if (!core::exists_no_follow(file)) return out;
    const auto unreadable = [&](const std::string& error) {
        out.count = 0;
        out.inside.clear();
        out.unreadable = fmt::format("Orrerium could not read {}: {}", "this vault's list of linked RAW files", error);
    };
    // A catalog that is there but cannot be opened is not taken to hold nothing.
    auto peek = peek_catalog(file);
    if (!peek) {
        unreadable(peek.error());
        return out;
    }
    sqlite3* db = peek->get();
    // Inside by what the folders are: a linked RAW named through a second mount of the vault is
    // inside it all the same.
    const library::PlaceSet vault(std::vector<fs::path>{folder});
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COALESCE(original_abs_path,'') FROM photos WHERE raw_linked<>0", -1, &st,
                           nullptr) != SQLITE_OK) {
        unreadable(sqlite3_errmsg(db));
        return out;
    }
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            unreadable(sqlite3_errmsg(db));
            break;
        }
        ++out.count;
        const unsigned char* text = sqlite3_column_text(st, 0);
        const std::string original = text ? reinterpret_cast<const char*>(text) : "";
        if (core::trimmed(original).empty()) continue;
        if (vault.holds(fs::path(original))) out.inside.push_back(original);
    }
    sqlite3_finalize(st);
    return out;
}

namespace {

struct Walk {
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t bytes = 0;
    bool too_deep = false;
    std::vector<std::pair<fs::path, bool>> shortcuts;  // path, is a mount point (else a link)
};

// Depth-first with an explicit stack, the vault folder at depth 0. Links are never followed
// and mount points never entered: both are recorded as reaching outside the folder.
Walk walk_vault_folder(const fs::path& folder) {
    Walk out;
    struct stat top {};
    if (::stat(folder.c_str(), &top) != 0) return out;
    const std::string canonical = platform::canonical_absolute(folder.string());
    const auto inner_mounts = mounts_inside(canonical);
    const std::string base = folder.string();
    const auto is_mount = [&](const fs::path& p, const struct stat& st) {
        if (!inner_mounts) return st.st_dev != top.st_dev;
        const std::string text = core::fold_path_text(canonical + p.string().substr(base.size()));
        return std::find(inner_mounts->begin(), inner_mounts->end(), text) != inner_mounts->end();
    };
    std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
    while (!stack.empty()) {
        auto [dir, depth] = std::move(stack.back());
        stack.pop_back();
        if (depth > kMaxDeleteDepth) {
            out.too_deep = true;
            continue;
        }
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path p = it->path();
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                out.shortcuts.emplace_back(p, false);
            } else if (S_ISDIR(st.st_mode)) {
                if (is_mount(p, st)) {
                    out.shortcuts.emplace_back(p, true);
                    continue;
                }
                ++out.dirs;
                stack.emplace_back(p, depth + 1);
            } else {
                ++out.files;
                if (S_ISREG(st.st_mode)) out.bytes += static_cast<uint64_t>(st.st_size);
            }
        }
    }
    return out;
}

void keep_error(RemovalTally& tally, std::string text) {
    if (tally.errors.size() < kMaxTallyErrors) tally.errors.push_back(std::move(text));
}

// The protected copy is never touched: not what lies inside it, and not a folder that holds it.
std::optional<std::string> protected_copy_refusal(const fs::path& folder) {
    if (auto refused = library::refuse_inside_protected_copy(folder)) return refused;
    // By what the folders are: the protected copy reached under another name is held all the same.
    const library::Place here = library::Place::of(folder);
    for (const auto& root : settings::protected_copy_roots()) {
        if (root.empty() || !library::Place::of(root).within(here)) continue;
        return fmt::format(
            "{} holds the protected copy ({}). Orrerium never deletes, moves or changes anything there \u2014 that is "
            "the whole point of it. Remove it with your file manager if you really mean to.",
            core::path_text(folder), core::utf8_lossy(root));
    }
    return std::nullopt;
}

int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void to_json(core::Json& j, const VaultDeletePreview& p) {
    core::Json left = core::Json::array();
    for (const auto& l : p.left_behind) left.push_back(core::Json{{"label", l.label}, {"path", l.path}});
    j = core::Json{{"path", p.path},
                  {"name", p.name},
                  {"confirm_phrase", p.confirm_phrase},
                  {"file_count", p.file_count},
                  {"dir_count", p.dir_count},
                  {"bytes", p.bytes},
                  {"photo_count", p.photo_count},
                  {"linked_originals_untouched", p.linked_originals_untouched},
                  {"left_behind", std::move(left)},
                  {"blockers", p.blockers}};
}

void to_json(core::Json& j, const VaultDeleteReport& r) {
    core::Json left = core::Json::array();
    for (const auto& l : r.left_behind) left.push_back(core::Json{{"label", l.label}, {"path", l.path}});
    j = core::Json{{"files_recycled", r.files_recycled},
                  {"dirs_recycled", r.dirs_recycled},
                  {"bytes_recycled", r.bytes_recycled},
                  {"linked_originals_untouched", r.linked_originals_untouched},
                  {"left_behind", std::move(left)},
                  {"errors", r.errors}};
}

VaultDeletePreview delete_preview(const VaultRecord& record, const std::vector<VaultRecord>& all,
                                  const std::optional<std::string>& current, const fs::path& data_home,
                                  const settings::Settings& live) {
    VaultDeletePreview p;
    p.path = record.path;
    p.name = record.name;
    p.confirm_phrase = record.name;
    // Every folder below is compared with the vault's by what it is (device and inode), so a
    // vault, a protected copy or a system folder reached under a second name is still itself.
    const library::Place here = library::Place::of(fs::path(record.path));
    const std::string path = core::utf8_lossy(record.path);

    if (record.state != "archived") p.blockers.push_back("Archive this vault first. Only an archived vault can be deleted.");
    if (current && library::Place::of(fs::path(*current)).same_as(here))
        p.blockers.push_back("This is the vault you have open. Open a different one first.");
    if (is_file_system_top(record.path))
        p.blockers.push_back(fmt::format("{} is the root of a drive \u2014 Orrerium will not recycle a whole disk.", path));

    struct stat followed {}, own {};
    const bool reachable = ::stat(record.path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode) &&
                           ::lstat(record.path.c_str(), &own) == 0 && !S_ISLNK(own.st_mode);
    if (!reachable) {
        p.blockers.push_back(fmt::format(
            "{} is not reachable. Connect the drive, or use \u201cRemove from list\u201d to forget this vault without "
            "deleting anything.",
            path));
        return p;
    }

    for (const auto& [folder, label] : settings::protected_system_folders(data_home)) {
        const library::Place system = library::Place::of(fs::path(folder));
        const bool holds = system.within(here);
        const bool inside = !holds && here.within(system) && inside_refused(record.path, data_home, label);
        if (holds || inside) p.blockers.push_back(fmt::format("{} overlaps {} \u2014 refusing.", path, label));
    }

    for (const auto& other : all) {
        const library::Place there = library::Place::of(fs::path(other.path));
        if (there.same_as(here) || !there.within(here)) continue;
        p.blockers.push_back(fmt::format(
            "{} contains the vault \u201c{}\u201d \u2014 refusing, that vault's photos are not part of this one.", path,
            other.name));
    }
    // The folder at the path must be the vault itself: a folder the user made there, a backup
    // copy of the vault put in its place or an empty mount point is not deleted for it.
    if (auto proven = prove_vault_folder(record, VaultAct::Delete, /*hold=*/false); !proven)
        p.blockers.push_back(proven.error());
    if (auto refused = other_vault_folder_refusal(record.path, record.name, all, live, VaultAct::Delete))
        p.blockers.push_back(*refused);

    if (auto summary = library_summary(record.path)) p.photo_count = static_cast<uint64_t>(std::max<int64_t>(0, summary->first));

    const LinkedRaw linked = linked_raw_check(record.path);
    p.linked_originals_untouched = linked.count;
    if (linked.unreadable)
        p.blockers.push_back(fmt::format(
            "Orrerium could not finish reading this vault's catalog to check for linked RAW files ({}) \u2014 refusing "
            "to delete a folder it cannot fully account for.",
            *linked.unreadable));
    for (const auto& original : linked.inside)
        p.blockers.push_back(fmt::format(
            "{} is a linked RAW file \u2014 a file you own that Orrerium only ever read \u2014 and it is inside this "
            "vault folder. Move it out first. Orrerium never deletes a linked RAW file.",
            core::utf8_lossy(original)));

    const Walk walk = walk_vault_folder(record.path);
    p.file_count = walk.files;
    p.dir_count = walk.dirs;
    p.bytes = walk.bytes;
    if (walk.too_deep)
        p.blockers.push_back(
            "This folder is nested unusually deeply. Orrerium cannot measure it exactly, and will not recycle what it "
            "cannot measure.");
    for (const auto& [shortcut, is_mount] : walk.shortcuts)
        p.blockers.push_back(
            is_mount ? fmt::format("{} is where another file system is mounted. Unmount it first \u2014 Orrerium will "
                                   "not recycle a folder that reaches outside itself.",
                                   core::path_text(shortcut))
                     : fmt::format("{} is a symbolic link pointing somewhere else. Remove it first \u2014 Orrerium "
                                   "will not recycle a folder that reaches outside itself.",
                                   core::path_text(shortcut)));

    const std::pair<const std::optional<std::string>*, const char*> outside[] = {
        {&record.folders.raw_vault_dir, "RAW vault"},
        {&record.folders.archive_dir, "Duplicates archive"},
        {&record.folders.staging_dir, "Staging folder"},
    };
    for (const auto& [folder, label] : outside) {
        if (settings::is_blank(*folder)) continue;
        if (library::Place::of(fs::path(core::trim_white_space(**folder))).within(here)) continue;
        std::error_code ec;
        if (!fs::exists(**folder, ec)) continue;
        p.left_behind.push_back({label, core::utf8_lossy(**folder)});
    }
    return p;
}

uint64_t folder_bytes(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

std::vector<std::pair<fs::path, bool>> links_and_mounts_inside(const fs::path& folder) {
    return walk_vault_folder(folder).shortcuts;
}

void recycle_vault_folder(const fs::path& folder, RemovalTally& tally, const library::HeldFolder& looked) {
    if (!core::exists_no_follow(folder)) return;
    if (auto refused = protected_copy_refusal(folder)) {
        ++tally.problems;
        keep_error(tally, std::move(*refused));
        return;
    }
    if (is_file_system_top(folder)) {
        tally.errors.push_back(fmt::format("refusing to recycle {} \u2014 not a subfolder", core::path_text(folder)));
        return;
    }
    // A folder goes only as the one its caller looked at, held open since so that no other
    // folder can take its inode number: without that look nothing says the folder standing at
    // the path now is the one meant, so it stays.
    const auto id = looked.held() ? looked.id() : std::nullopt;
    if (!id) {
        ++tally.problems;
        keep_error(tally, fmt::format("Orrerium did not send {} to the Trash: nothing it recorded says this is the "
                                      "folder it checked. Nothing was changed.",
                                      core::path_text(folder)));
        return;
    }
    const uint64_t bytes = folder_bytes(folder);
    // Looked at right before the rename into the Trash and after it: another folder (or a link)
    // put at the path since the look is refused, and stays.
    platform::FileStamp proven;
    proven.device = static_cast<dev_t>(id->device);
    proven.inode = static_cast<ino_t>(id->inode);
    proven.folder = true;
    const auto sent = recycle::send_stamped_to_bin({folder}, {proven});
    if (!sent) {
        ++tally.problems;
        keep_error(tally, fmt::format("could not recycle {}: {}", core::path_text(folder), sent.error()));
        return;
    }
    ++tally.recycled_items;
    tally.recycled_bytes += bytes;
}

bool recycle_folder_holding_nothing(const fs::path& folder, RemovalTally& tally) {
    if (!core::exists_no_follow(folder)) return true;
    // The folder walked is the one that goes: it is held from before the walk.
    auto looked = library::HeldFolder::open(folder);
    if (!looked) return false;
    const Walk walk = walk_vault_folder(folder);
    if (walk.files != 0 || !walk.shortcuts.empty() || walk.too_deep) return false;
    recycle_vault_folder(folder, tally, *looked);
    return true;
}

namespace {

// The data home's intent of a vault's deletion: its send to the Trash and the registry's save
// are one act, recorded before the send and settled at launch.
constexpr const char* kDeleteKind = "vault_delete";

std::function<void()>& sent_observer() {
    static std::function<void()> f;
    return f;
}

// The folder standing at `p` itself (a link is not followed) is the folder of that identity.
bool folder_is(const fs::path& p, uint64_t device, uint64_t inode) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == device &&
           static_cast<uint64_t>(st.st_ino) == inode;
}

bool folder_reachable(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every record of the vault deleted leaves the registry, and its cooling-off record with it
// when `cooling_key` names one: a record at that path now naming another vault (its catalog's
// id differs) stays.
Status forget_deleted(const fs::path& home, Registry& registry, const std::string& key, const std::string& vault_id,
                      const std::string& cooling_key) {
    std::erase_if(registry.vaults, [&](const VaultRecord& v) {
        if (core::normalize_path(v.path) != key) return false;
        return vault_id.empty() || !v.identity || v.identity->vault_id.empty() || v.identity->vault_id == vault_id;
    });
    if (auto saved = save_registry(home, registry); !saved) return saved;
    if (!cooling_key.empty()) (void)clear_delete_cooling(home, cooling_key);
    return {};
}

// At launch, before the registry is read: a deletion a kill cut short between its send and the
// registry's save. The vault's folder still standing at its place (the very folder, by its
// identity) was never sent, and stays in the list; gone from a place that can be looked at, it
// went to the Trash, and its record leaves the list now. A place that cannot be looked at (its
// drive away) decides nothing: the act stays recorded for a later launch.
Result<std::string> settle_cut_short_delete(catalog::Connection&, const file_guard::Roots& roots,
                                            const move_intent::Intent& i) {
    const fs::path home = roots.library;
    const fs::path folder(i.from_path);
    const uint64_t device = i.payload.value("device", uint64_t{0});
    const uint64_t inode = i.payload.value("inode", uint64_t{0});
    const std::string name = i.payload.value("name", std::string());
    const auto registry_lock = lock_registry();
    if (folder_is(folder, device, inode))
        return fmt::format("vault deletion: \u201c{}\u201d at {} was never sent to the Trash, and stays in the list",
                           name, i.from_path);
    if (!folder_reachable(folder.parent_path()))
        return fail(fmt::format("vault deletion: the folder that held \u201c{}\u201d ({}) cannot be reached, so "
                                "whether the vault went to the Trash is left for a later start",
                                name, folder.parent_path().string()));
    auto loaded = load_registry(home);
    if (auto forgotten = forget_deleted(home, loaded.registry, core::normalize_path(i.from_path),
                                        i.payload.value("vault_id", std::string()),
                                        i.payload.value("cooling_key", std::string()));
        !forgotten)
        return fail(fmt::format("vault deletion: \u201c{}\u201d went to the Trash, but the vault list could not be "
                                "saved without it ({})",
                                name, forgotten.error()));
    return fmt::format("vault deletion: \u201c{}\u201d ({}) had gone to the Trash before Orrerium stopped, and has "
                       "now left the list",
                       name, i.from_path);
}

}  // namespace

void observe_vault_sent(std::function<void()> observer) { sent_observer() = std::move(observer); }

void register_delete_settler() { move_intent::register_launch_settler_saying(kDeleteKind, &settle_cut_short_delete); }

Result<VaultDeleteReport> delete_vault_guarded(command::CallContext& ctx, const std::string& path,
                                               const std::string& confirm) {
    auto gate = jobs::try_take_work_gate(ctx.state);
    if (!gate) return fail(kGateBusy);
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host, /*gate_held=*/true);
    const std::string key = core::normalize_path(core::trimmed(path));
    VaultRecord* found = find_record_by_path(rec.registry.vaults, key);
    if (!found) return fail(kNotInList);
    const VaultRecord record = *found;
    const VaultDeletePreview preview =
        delete_preview(record, rec.registry.vaults, rec.registry.current, rec.data_home, ctx.state.settings_copy());
    if (!preview.blockers.empty()) return fail(preview.blockers.front());
    if (core::trimmed(confirm) != preview.confirm_phrase)
        return fail(fmt::format("Type the vault's name exactly to confirm: \u201c{}\u201d.", preview.name));
    // Proven once more right before it goes, and sent only while that folder is the one there.
    auto proven = prove_vault_folder(record, VaultAct::Delete);
    if (!proven) return fail(proven.error());
    const auto stamp = platform::folder_stamp_of(record.path);
    if (!stamp || stamp->device != proven->identity.device || stamp->inode != proven->identity.inode)
        return fail(fmt::format("{} changed while Orrerium was checking it, so nothing was deleted.",
                                core::utf8_lossy(record.path)));

    // The send and the list's save are one act: recorded before the folder goes, so a kill
    // between them is settled at the next launch by what stands at the vault's place.
    auto store = move_intent::open_home_store(rec.data_home);
    if (!store)
        return fail(fmt::format("Orrerium could not record the deletion before it, so nothing was deleted: {}",
                                store.error()));
    move_intent::Intent intent;
    intent.kind = kDeleteKind;
    intent.from_path = record.path;
    const std::string vault_id = record.identity ? record.identity->vault_id : std::string();
    intent.payload = core::Json{{"device", static_cast<uint64_t>(proven->identity.device)},
                                {"inode", static_cast<uint64_t>(proven->identity.inode)},
                                {"name", record.name},
                                {"vault_id", vault_id},
                                {"cooling_key", vault_key(path)}};
    if (auto begun = move_intent::begin(*store, intent); !begun)
        return fail(fmt::format("Orrerium could not record the deletion before it, so nothing was deleted: {}",
                                begun.error()));

    VaultDeleteReport report;
    report.left_behind = preview.left_behind;
    report.linked_originals_untouched = preview.linked_originals_untouched;
    RemovalTally tally;
    recycle_vault_folder(record.path, tally, proven->held);
    report.errors = std::move(tally.errors);
    if (platform::folder_stamp_of(record.path) == stamp) {
        (void)move_intent::reverse(*store, intent.id);
        report.errors.push_back(
            fmt::format("{} is still on disk \u2014 nothing was removed from the list.", core::utf8_lossy(record.path)));
        return report;
    }
    if (const auto& observer = sent_observer()) observer();
    report.files_recycled = preview.file_count;
    report.dirs_recycled = preview.dir_count + 1;
    report.bytes_recycled = preview.bytes;
    // A list that cannot be saved keeps the act recorded: the next launch takes the vault out
    // of the list then.
    if (auto saved = forget_deleted(rec.data_home, rec.registry, core::normalize_path(record.path), vault_id, {});
        !saved)
        return fail(saved.error());
    (void)move_intent::complete(*store, intent.id);
    return report;
}

Result<VaultDeleteReport> delete_after_cooling_off(command::CallContext& ctx, const std::string& path,
                                                   const std::string& confirm, int64_t now, const std::string& today,
                                                   const trashroom::BinProbe& probe) {
    auto home = cooling_dir();
    if (!home) return fail(home.error());
    auto vault = find_vault(*home, path);
    if (!vault) return fail(vault.error());
    if (!vault->archived)
        return fail(fmt::format("Archive \u201c{}\u201d first. Only an archived vault can be deleted.", vault->name));
    if (vault->is_current) return fail("This is the vault you have open. Open a different one first.");
    const auto plan = trashroom::vault_delete_fit(vault->path, *home, vault->key, now, today, probe, vault->vault_id);
    if (plan.verdict != trashroom::BinVerdict::FITS) {
        std::string refusal = plan.explanation;
        if (plan.rename_aside_suggestion)
            refusal += fmt::format(
                " Nothing was deleted. You can move it aside instead, to {} \u2014 that renames the folder, keeps every "
                "byte, and can be undone by renaming it back.",
                core::utf8_lossy(*plan.rename_aside_suggestion));
        return fail(refusal);
    }
    switch (plan.state) {
        case trashroom::CoolingState::not_started:
            return fail("Ask for this vault to be deleted first \u2014 the wait starts then, and nothing has been touched.");
        case trashroom::CoolingState::waiting:
            return fail(fmt::format(
                "\u201c{}\u201d is still cooling off. About {} more hour(s). Nothing has been touched, and you can move "
                "it aside instead if you need the folder out of the way now.",
                vault->name, std::max<int64_t>(1, (plan.remaining_seconds + 3599) / 3600)));
        case trashroom::CoolingState::ready: break;
    }
    auto report = delete_vault_guarded(ctx, path, confirm);
    if (!report) return fail(report.error());
    // A deletion that left something behind keeps its record, so a retry needs no new wait.
    if (report->errors.empty()) (void)clear_delete_cooling(*home, vault->key);
    return report;
}

Result<core::Json> vault_delete_preview(command::CallContext& ctx, std::string path) {
    auto rec = reconcile_registry(ctx.state, &ctx.notice, &ctx.host);
    const std::string key = core::normalize_path(core::trimmed(path));
    const VaultRecord* found = find_record_by_path(rec.registry.vaults, key);
    if (!found) return fail(kNotInList);
    return core::Json(
        delete_preview(*found, rec.registry.vaults, rec.registry.current, rec.data_home, ctx.state.settings_copy()));
}

namespace {

Result<core::Json> delete_now(command::CallContext& ctx, const std::string& path, const std::string& confirm) {
    const auto probe = trashroom::system_probe();
    auto report = delete_after_cooling_off(ctx, path, confirm, now_unix(), core::today_ymd(), probe);
    if (!report) return fail(report.error());
    return core::Json(*report);
}

}  // namespace

namespace {

Result<core::Json> plan_answer(const vaults::FoundVault& vault, const std::filesystem::path& cooling, int64_t now) {
    const auto probe = trashroom::system_probe();
    return core::Json(
        trashroom::vault_delete_fit(vault.path, cooling, vault.key, now, core::today_ymd(), probe, vault.vault_id));
}

}  // namespace

Result<core::Json> vault_delete_plan(command::CallContext&, std::string path) {
    // The registry and the cooling-off record both live in the data home.
    auto home = vaults::cooling_dir();
    if (!home) return fail(home.error());
    auto vault = vaults::find_vault(*home, path);
    if (!vault) return fail(vault.error());
    return plan_answer(*vault, *home, now_unix());
}

Result<core::Json> vault_delete_request(command::CallContext&, std::string path) {
    auto home = vaults::cooling_dir();
    if (!home) return fail(home.error());
    auto vault = vaults::find_vault(*home, path);
    if (!vault) return fail(vault.error());
    if (!vault->archived)
        return fail(fmt::format("Archive \u201c{}\u201d first. Only an archived vault can be deleted.", vault->name));
    const int64_t now = now_unix();
    if (auto noted = vaults::note_delete_request(*home, vault->key, now, vault->vault_id); !noted)
        return fail(noted.error());
    return plan_answer(*vault, *home, now);
}

// Both commands wait out the cooling-off period: no command deletes a vault without it.
Result<core::Json> vault_delete(command::CallContext& ctx, std::string path, std::string confirm) {
    return delete_now(ctx, path, confirm);
}

Result<core::Json> vault_delete_guarded(command::CallContext& ctx, std::string path, std::string confirm) {
    return delete_now(ctx, path, confirm);
}

void register_delete_commands(command::CommandTable& table) {
    register_delete_settler();
    table.bind<&vault_delete_plan>("vault_delete_plan");
    table.bind<&vault_delete_request>("vault_delete_request");
    table.bind<&vault_delete_preview>("vault_delete_preview");
    table.bind<&vault_delete>("vault_delete");
    table.bind<&vault_delete_guarded>("vault_delete_guarded");
}

}  // namespace vaults
