// Which folder a vault is. A path is only where a vault was: the user may rename the vault away
// and make a folder of their own there, put a backup copy of it in its place, or unplug the
// drive and leave the empty mount point behind. So the registry records what the vault's folder
// is (its device and inode, the UUID of its file system, and the id its catalog keeps for good),
// and every act that deletes, moves aside or moves a vault first proves that the folder standing
// at the path now is that one. Neither half is proof alone: a copy of the vault carries the same
// catalog id, and a copy on another disk may get the same device and inode numbers.
//
// The folder is held open while it is judged (its last name never followed when it is a link),
// and its catalog is read through the held folder, so what is judged is what the act then works
// on. Reads only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <memory>

#include "catalog/library_lock.h"
#include "core/result.h"
#include "library/held_folder.h"
#include "vaults/records.h"

namespace vaults {

// What stands at a folder now, held open: its identity, the vault id read from the catalog
// inside it (empty when there is none), and why no id could be read.
struct StandingFolder {
    library::HeldFolder held;
    VaultIdentity identity;
    enum class Catalog { Read, Missing, Unreadable } catalog = Catalog::Missing;
    std::string catalog_problem;  // the detail when Unreadable
};
// None when nothing, or no folder, stands at `folder` (a link is not followed).
std::optional<StandingFolder> look_at_folder(const std::filesystem::path& folder);

// The identity of the vault standing at `folder`, to record it: the sentence when there is no
// folder or no catalog whose id can be read.
Result<VaultIdentity> identity_of(const std::filesystem::path& folder);

// One vault: the same catalog id, the same device and inode, and the same file system where
// both UUIDs are known.
bool same_vault(const VaultIdentity& recorded, const VaultIdentity& now);

// The folder at `folder` proven to be the vault `name` recorded as `recorded` at another place
// of its own file system (its drive mounted again elsewhere): the catalog's id and the folder's
// inode are the ones recorded, and so is its file system's UUID where both are known. The device
// number is not compared, since a file system mounted again may be given another. The identity
// found there (to record it), or the sentence saying what stands there instead. A record without
// an identity (written before identities were kept) is never taken on trust. Reads only.
Result<VaultIdentity> prove_vault_elsewhere(const std::filesystem::path& folder, const std::string& name,
                                            const std::optional<VaultIdentity>& recorded);

// What the proof is for, as the refusal names it.
enum class VaultAct { Delete, MoveAside, Move };

struct ProvenVault {
    library::HeldFolder held;
    VaultIdentity identity;
    // This program's hold on the library for as long as the proof is kept: a vault another
    // program has open is not the one to act on.
    std::shared_ptr<const catalog::LibraryHold> library_hold;
};
// The folder at `folder` proven to be the vault `name` recorded as `expected`, and held by this
// program as a library is (no other program has it open); otherwise the sentence refusing
// `act`, which says what stands there instead or which program has it open. A record without an identity
// (written before identities were kept) is never taken on trust: it is refused with the
// sentence that says how to have it recorded.
// A look that only tells what an act would meet (a preview) passes `hold` false: taking the
// lock writes this program's name into the vault's lock file, and a look changes nothing.
Result<ProvenVault> prove_vault_folder(const std::filesystem::path& folder, const std::string& name,
                                       const std::optional<VaultIdentity>& expected, VaultAct act, bool hold = true);
inline Result<ProvenVault> prove_vault_folder(const VaultRecord& record, VaultAct act, bool hold = true) {
    return prove_vault_folder(record.path, record.name, record.identity, act, hold);
}

// Records in `record` the identity of what stands at its path now, when a catalog id can be
// read there: for the vault the user has just opened or created, or the one the program works
// in. True when the record changed.
bool note_vault_identity(VaultRecord& record);

}  // namespace vaults
