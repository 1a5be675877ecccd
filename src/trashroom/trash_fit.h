// Will a batch of files fit the Trash of the volumes they are on, and may a vault's folder
// be deleted now?
//
// Files the program removes go to the desktop Trash (freedesktop.org layout): on the home
// file system `$XDG_DATA_HOME/Trash`, on another mounted file system `$topdir/.Trash/$uid`
// (when `$topdir/.Trash` is a real, sticky folder) or `$topdir/.Trash-$uid`. Sending there
// is a rename within the file system and the Trash empties only when the user says so, so
// a volume's room is its whole size minus what its Trash holds already. A volume without
// a usable Trash (a network or other remote file system, a read-only mount, no folder the
// user may write at its top) has no Trash at all: anything deleted there is gone for good.
// Every batch keeps 1 GiB free beyond its own bytes as a safety margin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/json.h"
#include "core/result.h"
#include "platform/volumes.h"

namespace trashroom {

inline constexpr uint64_t kSafetyMargin = 1'073'741'824;  // 1 GiB

// Ordered: the verdict over several volumes is the largest of theirs.
enum class BinVerdict { FITS = 0, WILL_NOT_FIT = 1, NO_BIN_ON_VOLUME = 2 };
std::string_view verdict_name(BinVerdict v);

enum class QuotaSource { MaxCapacity = 0, NoBin = 2 };

// The Trash facts of one volume (a mounted file system, named by its mount point).
struct VolumeQuota {
    std::string root;         // mount point
    std::string trash;        // the Trash folder; empty when there is none
    uint64_t quota_bytes = 0; // the most the Trash may hold: the volume's size (0 without a Trash)
    uint64_t used_bytes = 0;  // what the Trash holds now (0 when it could not be read)
    uint64_t used_items = 0;
    uint64_t volume_bytes = 0;
    bool estimated = false;   // never a guess here: the size is read from the file system
    bool no_bin = false;
    QuotaSource quota_source = QuotaSource::NoBin;
};

struct VolumeFit {
    __int128 spare = 0;  // room minus the batch's bytes minus the margin; negative when short
    VolumeQuota quota;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t margin = kSafetyMargin;
    BinVerdict verdict = BinVerdict::FITS;
};

struct BinFitReport {
    std::vector<VolumeFit> volumes;  // by mount point; paths without a volume last
    std::string explanation;
    uint64_t total_files = 0;
    uint64_t total_bytes = 0;
    uint64_t unreadable = 0;  // input paths whose own details could not be read
    BinVerdict verdict = BinVerdict::FITS;
};

struct FileEntry {
    std::filesystem::path path;
    uint64_t bytes = 0;
};

struct BinUsage {
    uint64_t bytes = 0;
    uint64_t items = 0;
};

// The system look-ups behind a fit report; tests give their own.
class BinProbe {
  public:
    virtual ~BinProbe() = default;
    // The mount point of the file system that holds `path`; none for a relative path or
    // when no mount holds it.
    virtual std::optional<std::string> volume_of_path(const std::filesystem::path& path) const = 0;
    // The Trash folder files on that volume go to, or why the volume has none.
    virtual Result<std::filesystem::path> trash_folder(const std::string& root) const = 0;
    // What that Trash holds now.
    virtual Result<BinUsage> query_bin_usage(const std::filesystem::path& trash) const = 0;
    // The volume's total size.
    virtual Result<uint64_t> volume_size(const std::string& root) const = 0;
};

// The look-ups on this computer: the mount table under `roots`, the home Trash folder
// (empty when the user has no home) and the user id that names the per-volume folders.
class SystemBinProbe final : public BinProbe {
  public:
    SystemBinProbe(platform::VolumeRoots roots, std::filesystem::path home_trash, uid_t uid);
    std::optional<std::string> volume_of_path(const std::filesystem::path& path) const override;
    Result<std::filesystem::path> trash_folder(const std::string& root) const override;
    Result<BinUsage> query_bin_usage(const std::filesystem::path& trash) const override;
    Result<uint64_t> volume_size(const std::string& root) const override;

  private:
    platform::VolumeRoots roots_;
    std::filesystem::path home_trash_;
    uid_t uid_;
};

// $XDG_DATA_HOME/Trash, else ~/.local/share/Trash; empty when neither is known.
std::filesystem::path home_trash_folder();

// The probe of this process: the live volume roots, the user's home Trash and user id.
SystemBinProbe system_probe();

// Appends every file `path` stands for (the path itself, or every file below a folder,
// links never followed); counts `path` as unreadable when its own details cannot be read.
void collect_files_under(const std::filesystem::path& path, std::vector<FileEntry>& into, uint64_t& unreadable);

// The Trash facts of the volume mounted at `root`.
VolumeQuota volume_quota_facts(const BinProbe& probe, const std::string& root);

// The Trash facts of the volume that holds `path`, for callers that compare them with their
// own batches (room is quota minus used, never below 0, keeping the margin free); or the
// sentence that the path has no volume and so no Trash.
Result<VolumeQuota> bin_fit_for_path(const BinProbe& probe, const std::filesystem::path& path);

// Whether the files under `paths` fit the Trash of their volumes. Never fails: every
// problem is folded into the report.
BinFitReport read_bin_policy(const std::vector<std::filesystem::path>& paths, const BinProbe& probe);

// "12.34 GiB".
std::string gib_text(long double bytes);

// ---- deleting a vault's folder

enum class CoolingState { not_started, waiting, ready };

struct VaultDeletePlan {
    CoolingState state = CoolingState::not_started;
    int64_t started_at = 0;         // unless not_started
    int64_t remaining_seconds = 0;  // while waiting
    std::string explanation;
    uint64_t total_bytes = 0;
    BinVerdict verdict = BinVerdict::NO_BIN_ON_VOLUME;
    std::optional<std::string> rename_aside_suggestion;
    bool recycle_allowed = false;
    bool rename_aside_recommended = true;
};
void to_json(core::Json& j, const VaultDeletePlan& plan);

// The plan for deleting the vault folder `folder`: how far its cooling-off wait has come at
// `now` (Unix seconds; the record is read from `cooling_dir`, none when there is no such
// folder, and a record that cannot be read counts as no request), whether the folder fits
// the Trash of its volume, and where it could be moved aside to on `today` ("%Y-%m-%d").
// A record counts only for the vault it was asked for, the one whose catalog keeps `vault_id`:
// a request made for a vault that stood at the same path before is none for this one.
// Writes nothing.
VaultDeletePlan vault_delete_fit(const std::filesystem::path& folder,
                                 const std::optional<std::filesystem::path>& cooling_dir,
                                 const std::string& vault_key, int64_t now, const std::string& today,
                                 const BinProbe& probe, const std::string& vault_id = {});

}  // namespace trashroom
