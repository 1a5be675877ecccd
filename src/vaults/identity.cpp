/*
 * Decides whether the folder at a path is the vault the registry recorded, by comparing device,
 * inode, file system UUID and catalog id. look_at_folder opens the folder once and gathers all
 * four through that descriptor; identity_of narrows its result to an identity with a usable id,
 * and the two prove functions compare what was found with the record and word the refusal. Only
 * prove_vault_folder also takes the library lock, when asked to and after the comparison has
 * passed. An unknown UUID never decides against a folder, while an unknown catalog id always does.
 */
#include "vaults/identity.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/mounts.h"
#include "platform/volumes.h"
#include "vaults/catalog_peek.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

// The place a descriptor is open on, as the system names it now: for the sentences and the
// file system's facts, never to reach the folder again.
fs::path through(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

// An empty result means the UUID is not known, which the comparisons below treat as no evidence
// either way. The path comes from the descriptor's link, so it names where the held folder is now.
std::string volume_uuid_of(int fd) {
    std::error_code ec;
    const fs::path real = fs::read_symlink(through(fd), ec);
    if (ec || !real.is_absolute()) return {};
    auto facts = platform::volume_facts(real.string(), platform::volume_roots().system);
    return facts && facts->uuid ? *facts->uuid : std::string();
}

// The vault id of the catalog in the held `.orrerium` folder, read through it.
void read_vault_id(const library::HeldFolder& dot, StandingFolder& out) {
    using Catalog = StandingFolder::Catalog;
    const auto st = dot.look("catalog.db");
    if (!st) {
        // errno still holds why the look failed, so no call that could change it may come between
        // the look and these two lines.
        out.catalog = errno == ENOENT ? Catalog::Missing : Catalog::Unreadable;
        out.catalog_problem = core::errno_text(errno);
        return;
    }
    if (!S_ISREG(st->st_mode)) {
        out.catalog = Catalog::Unreadable;
        out.catalog_problem = "its catalog.db is not a file";
        return;
    }
    auto peek = peek_catalog(through(dot.fd()) / "catalog.db");
    if (!peek) {
        out.catalog = Catalog::Unreadable;
        out.catalog_problem = peek.error();
        return;
    }
    sqlite3* db = peek->get();
    sqlite3_stmt* stmt = nullptr;
    // A catalog without a schema_meta table fails here already and counts as unreadable, not as
    // one without an id.
    if (sqlite3_prepare_v2(db, "SELECT value FROM schema_meta WHERE key='vault_id'", -1, &stmt, nullptr) != SQLITE_OK) {
        out.catalog = Catalog::Unreadable;
        out.catalog_problem = sqlite3_errmsg(db);
        return;
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        // SQLite owns this text until the statement is stepped or finalized, so it is copied
        // first. A NULL value becomes an empty id.
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        out.identity.vault_id = text ? reinterpret_cast<const char*>(text) : "";
        out.catalog = Catalog::Read;
    } else if (rc == SQLITE_DONE) {
        out.catalog = Catalog::Read;  // a catalog of a version that kept no id, never opened since
    } else {
        out.catalog = Catalog::Unreadable;
        out.catalog_problem = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
}

std::string_view act_words(VaultAct act) {
    switch (act) {
        case VaultAct::Delete: return "send it to the Trash";
        case VaultAct::MoveAside: return "move it aside";
        case VaultAct::Move: return "move it";
    }
    return "touch it";
}

}  // namespace

// None means the folder itself could not be opened or judged. A missing or unreadable catalog
// still gives a result, with device and inode filled in and the reason in `catalog`, so that
// callers can tell an empty mount point from a path they cannot reach.
std::optional<StandingFolder> look_at_folder(const fs::path& folder) {
    auto held = library::HeldFolder::open(folder);
    if (!held) return std::nullopt;
    struct stat st {};
    if (::fstat(held->fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    StandingFolder out;
    out.identity.device = static_cast<uint64_t>(st.st_dev);
    out.identity.inode = static_cast<uint64_t>(st.st_ino);
    out.identity.volume_uuid = volume_uuid_of(held->fd());
    auto dot = held->folder(".orrerium", false);
    if (!dot) {
        out.catalog = dot.error() == ENOENT ? StandingFolder::Catalog::Missing : StandingFolder::Catalog::Unreadable;
        out.catalog_problem = dot.error() == ELOOP || dot.error() == ENOTDIR ? "its .orrerium is not a folder"
                                                                             : core::errno_text(dot.error());
    } else {
        read_vault_id(*dot, out);
    }
    // Moved last, since the UUID and the catalog were read through this descriptor.
    out.held = std::move(*held);
    return out;
}

Result<VaultIdentity> identity_of(const fs::path& folder) {
    auto standing = look_at_folder(folder);
    if (!standing) return fail(fmt::format("{} is not a folder Orrerium can reach.", core::path_text(folder)));
    // A catalog can be read and still hold no id. Refusing it here means that a successful result
    // never carries an empty vault_id.
    if (standing->catalog != StandingFolder::Catalog::Read || standing->identity.vault_id.empty())
        return fail(fmt::format("{} holds no catalog whose id Orrerium can read.", core::path_text(folder)));
    return standing->identity;
}

bool same_vault(const VaultIdentity& recorded, const VaultIdentity& now) {
    // Two empty ids would compare equal, so an empty recorded id is refused before the comparison.
    if (recorded.vault_id.empty() || recorded.vault_id != now.vault_id) return false;
    if (recorded.device != now.device || recorded.inode != now.inode) return false;
    // A recorded "A" matches "A" or an empty UUID, but not "B".
    return recorded.volume_uuid.empty() || now.volume_uuid.empty() || recorded.volume_uuid == now.volume_uuid;
}

Result<VaultIdentity> prove_vault_elsewhere(const fs::path& folder, const std::string& name,
                                            const std::optional<VaultIdentity>& recorded) {
    const std::string path = core::path_text(folder);
    if (!recorded || recorded->vault_id.empty())
        return fail(fmt::format("Orrerium has no record of which folder the vault \u201c{}\u201d is, and cannot tell "
                                "whether {} is that vault",
                                name, path));
    auto now = identity_of(folder);
    if (!now) return fail(fmt::format("{} holds no catalog whose id Orrerium can read", path));
    if (now->vault_id != recorded->vault_id)
        return fail(fmt::format("{} holds another vault, not \u201c{}\u201d (its catalog is another vault's)", path, name));
    // The id matched, so a different inode marks a copy. With device 5 and inode 12 recorded,
    // device 9 and inode 12 pass, while device 5 and inode 13 do not.
    if (now->inode != recorded->inode ||
        (!recorded->volume_uuid.empty() && !now->volume_uuid.empty() && now->volume_uuid != recorded->volume_uuid))
        return fail(fmt::format("{} holds a copy of \u201c{}\u201d, not the vault's own folder", path, name));
    return *now;
}

Result<ProvenVault> prove_vault_folder(const fs::path& folder, const std::string& name,
                                       const std::optional<VaultIdentity>& expected, VaultAct act, bool hold) {
    const std::string path = core::path_text(folder);
    const std::string_view what = act_words(act);
    if (!expected || expected->vault_id.empty())
        return fail(fmt::format(
            "Orrerium has no record of which folder is the vault \u201c{}\u201d (it was listed before Orrerium kept "
            "one), so it cannot tell {} from a copy of it or another folder at that place, and will not {}. Open the "
            "vault once, so that Orrerium records which folder it is, then try again. Nothing has been touched.",
            name, path, what));
    auto standing = look_at_folder(folder);
    if (!standing)
        return fail(fmt::format("Orrerium cannot reach {}, so it cannot tell it is the vault \u201c{}\u201d, and will "
                                "not {}. Nothing has been touched.",
                                path, name, what));
    using Catalog = StandingFolder::Catalog;
    switch (standing->catalog) {
        case Catalog::Missing:
            return fail(fmt::format(
                "{} is not the vault \u201c{}\u201d: it holds no Orrerium catalog. It may be the empty folder a drive "
                "leaves when it is not connected, or a folder of your own made at that place. Orrerium will not {}. "
                "Nothing has been touched.",
                path, name, what));
        case Catalog::Unreadable:
            return fail(fmt::format("Orrerium cannot read the catalog in {} ({}), so it cannot tell it is the vault "
                                    "\u201c{}\u201d, and will not {}. Nothing has been touched.",
                                    path, standing->catalog_problem, name, what));
        case Catalog::Read: break;
    }
    // Checked before same_vault, so that a failure there can only come from the device, inode or
    // UUID, which is what the sentence about a copy says. A catalog read without an id ends here
    // as well, since the expected id is not empty.
    if (standing->identity.vault_id != expected->vault_id)
        return fail(fmt::format("{} is not the vault \u201c{}\u201d: the catalog in it is another library's. Orrerium "
                                "will not {}. Nothing has been touched.",
                                path, name, what));
    if (!same_vault(*expected, standing->identity))
        return fail(fmt::format(
            "{} is not the folder Orrerium recorded for the vault \u201c{}\u201d: it holds a copy of its catalog (a "
            "backup, or the vault copied there by hand), but it is another folder. Orrerium will not {}. If this "
            "folder is your vault now, open it once, so that Orrerium records it, then try again. Nothing has been "
            "touched.",
            path, name, what));
    // Another program working in it (another data home, another account on a shared drive)
    // would go on writing into a folder gone to the Trash or moved away under it, and make its
    // folders again, empty, at the old place.
    if (!hold) return ProvenVault{std::move(standing->held), standing->identity, nullptr};
    // Taken last, so that a folder refused by a check above never has a lock file written into it.
    auto held = catalog::hold_library(folder);
    if (!held)
        return fail(fmt::format("{} Orrerium will not {} meanwhile. Nothing has been touched.",
                                held.error(), what));
    return ProvenVault{std::move(standing->held), standing->identity, std::move(*held)};
}

bool note_vault_identity(VaultRecord& record) {
    auto identity = identity_of(record.path);
    // False covers both an identity that could not be read, where the old one stays, and one that
    // is unchanged. A record with none yet differs from whatever identity is found, so it is
    // filled in. Only the record in memory changes here.
    if (!identity || record.identity == *identity) return false;
    record.identity = std::move(*identity);
    return true;
}

}  // namespace vaults
