#include "vaults/rename_aside.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/dates.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/bounded_read.h"
#include "platform/data_home.h"
#include "library/file_acts.h"
#include "library/held_folder.h"
#include "vaults/delete_cooling.h"
#include "vaults/identity.h"
#include "vaults/other_vaults.h"
#include "vaults/records.h"
#include "vaults/vaults.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIntentsFile = "vault-rename-aside.json";
constexpr uint64_t kMaxIntentsBytes = 1 << 20;

std::function<void()>& renamed_observer() {
    static std::function<void()> f;
    return f;
}

// Renames the vault's folder `from` to `to` (beside it, in the same parent) only when `to` is
// free, so an empty folder of that name is never replaced, and only while `from` is the
// folder the record names: another folder at either name is never moved in its place.
// 0, or what file_acts::rename_proven_folder answers.
int rename_folder(const fs::path& from, const fs::path& to, uint64_t device, uint64_t inode) {
    if (from.parent_path() != to.parent_path()) return EXDEV;
    auto parent = library::HeldFolder::open(from.parent_path());
    if (!parent) return parent.error();
    return file_acts::rename_proven_folder(*parent, from.filename().string(), to.filename().string(),
                                           library::FolderId{device, inode});
}

std::string errno_words(int e) { return std::error_code(e, std::generic_category()).message(); }

// The folder at `p` itself (a link is not followed): its device and inode.
std::optional<std::pair<uint64_t, uint64_t>> folder_identity(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::pair{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A rename aside recorded before the folder moves: where from, where to, and the folder's
// identity, which the rename keeps and by which the launch tells the vault's folder from
// anything else standing at either name.
struct Intent {
    std::string from;
    std::string to;
    std::string key;  // the vault key the cooling-off record is kept under
    uint64_t device = 0;
    uint64_t inode = 0;
};

std::vector<Intent> load_intents(const fs::path& home) {
    std::vector<Intent> out;
    auto text = platform::read_plain_file(home / kIntentsFile, kMaxIntentsBytes, "the record of vaults moved aside");
    if (!text) return out;
    const core::Json doc = core::Json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("intents") || !doc["intents"].is_array()) return out;
    for (const auto& i : doc["intents"]) {
        if (!i.is_object()) continue;
        Intent intent;
        intent.from = i.value("from", std::string());
        intent.to = i.value("to", std::string());
        intent.key = i.value("key", std::string());
        intent.device = i.value("device", uint64_t{0});
        intent.inode = i.value("inode", uint64_t{0});
        if (!intent.from.empty() && !intent.to.empty()) out.push_back(std::move(intent));
    }
    return out;
}

Status save_intents(const fs::path& home, const std::vector<Intent>& intents) {
    auto folder = file_acts::own_record_folder(home, {}, /*make=*/true, /*data_home=*/true);
    if (!folder) return fail(std::move(folder.error()));
    if (intents.empty()) {
        auto removed = folder->remove_file(kIntentsFile);
        if (!removed) return fail(std::move(removed.error()));
        return folder->sync();
    }
    core::Json list = core::Json::array();
    for (const auto& i : intents)
        list.push_back(core::Json{{"from", i.from}, {"to", i.to}, {"key", i.key}, {"device", i.device}, {"inode", i.inode}});
    return folder->write_file(kIntentsFile, core::Json{{"intents", std::move(list)}}.dump(2));
}

Status record_intent(const fs::path& home, const Intent& intent) {
    auto intents = load_intents(home);
    intents.push_back(intent);
    return save_intents(home, intents);
}

void drop_intent(const fs::path& home, const Intent& intent) {
    auto intents = load_intents(home);
    std::erase_if(intents, [&](const Intent& i) { return i.from == intent.from && i.to == intent.to; });
    (void)save_intents(home, intents);
}

bool is_the_folder(const fs::path& p, const Intent& i) {
    const auto id = folder_identity(p);
    return id && id->first == i.device && id->second == i.inode;
}

}  // namespace

void observe_renamed_aside(std::function<void()> observer) { renamed_observer() = std::move(observer); }

std::vector<std::string> settle_renamed_aside(const fs::path& data_home) {
    std::vector<std::string> notes;
    const auto registry_lock = lock_registry();
    auto intents = load_intents(data_home);
    if (intents.empty()) return notes;
    auto loaded = load_registry(data_home);
    Registry& reg = loaded.registry;
    bool registry_changed = false;
    std::vector<Intent> undecided;
    std::vector<std::string> cooled;
    for (const Intent& i : intents) {
        if (is_the_folder(i.to, i)) {
            // The folder was renamed and the registry never heard: it follows now.
            const std::string key = core::normalize_path(i.from);
            for (auto& rec : reg.vaults)
                if (core::normalize_path(rec.path) == key) {
                    rec.path = i.to;
                    registry_changed = true;
                }
            cooled.push_back(i.key);
            notes.push_back(fmt::format("vault moved aside: {} is now {}, as it was renamed before Orrerium stopped",
                                        i.from, i.to));
        } else if (is_the_folder(i.from, i)) {
            notes.push_back(fmt::format("vault moved aside: {} was never renamed, and stays where it is", i.from));
        } else {
            // Neither name holds the folder (its drive may be unplugged): left for a later launch.
            undecided.push_back(i);
            notes.push_back(fmt::format("vault moved aside: neither {} nor {} holds the vault's folder now, so its "
                                        "record was left as it is",
                                        i.from, i.to));
        }
    }
    if (registry_changed)
        if (auto saved = save_registry(data_home, reg); !saved) {
            notes.push_back("vault moved aside: the vault registry could not be saved: " + saved.error());
            return notes;
        }
    for (const auto& key : cooled) (void)clear_delete_cooling(data_home, key);
    if (auto saved = save_intents(data_home, undecided); !saved)
        notes.push_back("vault moved aside: its record could not be updated: " + saved.error());
    return notes;
}

Result<core::Json> vault_rename_aside(command::CallContext& ctx, std::string path, std::string confirm) {
    if (core::trimmed(confirm) != "MOVE") return fail("Type MOVE exactly to confirm. Nothing has been moved.");
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    const auto registry_lock = lock_registry();
    auto loaded = load_registry(*home);
    Registry& reg = loaded.registry;
    const std::string key = core::normalize_path(core::trimmed(path));
    VaultRecord* rec = find_record_by_path(reg.vaults, key);
    if (!rec) return fail(kNotInList);
    if (rec->state != "archived")
        return fail(fmt::format("Archive \u201c{}\u201d first. Only an archived vault is moved aside.", rec->name));
    if (reg.current && core::normalize_path(*reg.current) == key)
        return fail("This is the vault you have open. Open a different one first.");
    const fs::path from = rec->path;
    const auto identity = folder_identity(from);
    if (!identity) return fail(fmt::format("{} is not a reachable folder \u2014 nothing to rename aside.", rec->path));
    // Only the vault's own folder is renamed: not a folder of the user's made at its place, a
    // copy of it, nor an empty mount point; and not while it holds another vault's folder.
    auto proven = prove_vault_folder(*rec, VaultAct::MoveAside);
    if (!proven) return fail(proven.error());
    if (proven->identity.device != identity->first || proven->identity.inode != identity->second)
        return fail(fmt::format("{} changed while Orrerium was checking it, so it was left where it is.", rec->path));
    if (auto refused = other_vault_folder_refusal(from, rec->name, reg.vaults, ctx.state.settings_copy(),
                                                  VaultAct::MoveAside))
        return fail(*refused);
    const auto target = rename_aside_target(from, core::today_ymd());
    if (!target)
        return fail(fmt::format("{} is the root of a drive \u2014 there is no parent folder to rename it into.",
                                rec->path));
    fs::path clean = from.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    const fs::path to = *target;
    // The rename is recorded before the folder moves: a kill before the registry follows is
    // settled at the next launch, which finds the folder by its identity.
    const Intent intent{rec->path, to.string(), key, identity->first, identity->second};
    if (auto recorded = record_intent(*home, intent); !recorded)
        return fail(fmt::format("Orrerium could not record the move aside before it, so nothing was moved: {}",
                                recorded.error()));
    if (const int e = rename_folder(clean, to, intent.device, intent.inode); e == EBUSY) {
        return fail(fmt::format("{} changed while it was being moved aside and could not be renamed back; "
                                "Orrerium will settle it at its next start",
                                clean.string()));
    } else if (e == ESTALE) {
        drop_intent(*home, intent);
        return fail(fmt::format("{} changed while it was being moved aside, so it was left where it is.", clean.string()));
    } else if (e != 0) {
        drop_intent(*home, intent);
        return fail(fmt::format("could not rename {} to {}: {}. (A rename only works within the same drive \u2014 "
                                "this is not the tool for moving a vault to a different volume.)",
                                clean.string(), to.string(), errno_words(e)));
    }
    if (const auto& observer = renamed_observer()) observer();
    const std::string old_path = rec->path;
    rec->path = to.string();
    if (auto saved = save_registry(*home, reg); !saved) {
        // The registry still names the old folder: put the folder back so the two agree.
        if (const int back = rename_folder(to, clean, intent.device, intent.inode); back != 0)
            return fail(fmt::format("{} (the folder is now {} and could not be renamed back: {}; Orrerium will bring "
                                    "the list into line at its next start)",
                                    saved.error(), to.string(), errno_words(back)));
        drop_intent(*home, intent);
        return fail(saved.error());
    }
    drop_intent(*home, intent);
    // The cooling-off wait ends with the rename; a record left behind is harmless, so a
    // failure to drop it does not undo the rename.
    (void)clear_delete_cooling(*home, key);
    return core::Json{{"from", old_path}, {"to", to.string()}};
}

}  // namespace vaults
