// Whether the source file of an imported photo may leave its folder (into the Trash only),
// and the sentence that says why when it stays; which of the user's other vaults a path lies
// in; whether the library copy sits on a file system Move trusts; and the side files
// (sidecars, export JSON, thumbnails, edit files) that travel with a source file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vaults/records.h"

namespace recycle {

enum class DisposalKind {
    CopyMode = 0,
    VerifyCopiesOff = 1,
    RawCataloguedInPlace = 2,
    InsideArchive = 3,
    InsideManagedFolder = 4,
    Refused = 5,              // text: the refusal
    CopyUnproven = 6,         // text: the cause
    NotNtfs = 7,              // text: the drive; filesystem: its file system
    FilesystemUnknown = 8,    // text: the cause
    SourceGone = 9,
    OtherVaultOpen = 10,      // text: the vault
    OtherVault = 11,          // text: the vault
    Dispose = 12,             // the file may go to the Trash
};

// The verdict on one source file.
struct SourceDisposal {
    DisposalKind kind = DisposalKind::Dispose;
    std::string text;
    std::string filesystem;
    bool operator==(const SourceDisposal&) const = default;
};

// The sentence recorded for a kept source file (empty for `Dispose`, which keeps nothing).
std::string source_kept_reason(const SourceDisposal& verdict);

// The places vaults live in, as this process sees them.
struct VaultPlaces {
    std::vector<std::string> allowed_roots;              // the default place, then each added drive's folder
    std::vector<vaults::RegisteredRoot> registered;      // the drives the user added
    std::optional<std::filesystem::path> data_home;
    std::optional<std::filesystem::path> default_vault_parent;
    std::optional<std::filesystem::path> data_home_candidate;  // <default place>/_Orrerium App Data, of earlier versions
};
VaultPlaces vault_places();

// The name of the other vault `path` lies in, or none: none inside the open library's
// folders (`library_folders`: library root, video folder, RAW vault, protected copy) and
// inside the data home. On an added drive the drive's display name, else the vault's folder
// name below the place that holds it ("other" when there is none).
std::optional<std::string> other_vault_name(const std::vector<std::filesystem::path>& library_folders,
                                            const std::filesystem::path& path, const VaultPlaces& places);
std::optional<std::string> other_vault_name(const std::vector<std::filesystem::path>& library_folders,
                                            const std::filesystem::path& path);

// Whether the library copy lies on a file system Move removes a source on the strength of:
// `Dispose`, `NotNtfs`, `FilesystemUnknown`, or `CopyUnproven` when there is no copy path.
SourceDisposal check_copy_filesystem(const std::optional<std::filesystem::path>& library_copy);

enum class CompanionKind { Xmp = 0, TakeoutJson = 1, Thumbnail = 2, Edit = 3 };

// The lower-case names of the side files a file of this name may have, sorted by name, each
// once (a name reached twice keeps the later kind). From the name alone.
std::vector<std::pair<CompanionKind, std::string>> companion_candidates(std::string_view file_name);

struct SourceCompanion {
    std::string path;  // the side file as found in the source's folder
    std::string name;  // its name in lower case
    CompanionKind kind = CompanionKind::Xmp;
    bool operator==(const SourceCompanion&) const = default;
};

// The side files beside `source` whose names, in any letter case, are among its candidates:
// plain files only (no folder, no link), never the source itself; in name order.
std::vector<SourceCompanion> source_companions(const std::filesystem::path& source);

}  // namespace recycle
