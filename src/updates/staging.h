// The one staged update: downloading an offered release archive, proving its signature
// before a byte of it is written, recording it in `pending.json`, proving it again (place,
// size, digest, signature) before it is reported ready or installed, unpacking it beside
// the program, and deleting it.
//
// - Nothing is written until the downloaded bytes verify against the release key, and the
//   signature must name the offered version, so an older signed release cannot pose as newer.
// - The staged archive is opened once, without following a link, and everything after
//   that (size, digest, signature, unpacking) works on the bytes read from that descriptor.
// - `pending.json` is replaced whole by a rename, so a reader sees the old record or the new.
// - Installing unpacks the archive into `<data home>/programs/orrerium-<version>` (built in a
//   temporary folder beside it and renamed into place, never over an existing folder) and
//   puts that version in force; the restart, and every later start, runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace staging {

inline constexpr uint64_t kArchiveLimit = 104857600;  // 100 MiB

struct UpdateOfferInput {
    std::string version;
    std::string url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};
// The command argument, strictly: the three texts required, a key twice refused.
Result<UpdateOfferInput> read_offer(const core::Json& value);

struct StagedUpdate {
    std::string version;
    std::string file_name;
    std::string installer_path;  // the archive, <updates>/<version>/<file_name>
    uint64_t bytes = 0;
    std::string blake3;
    int64_t staged_at_unix = 0;
    std::string signature;
};
core::Json to_json(const StagedUpdate& s);
// The object (keys in any order, unknown ones passed over, a key twice refused) or the array
// of the values in field order; a missing `signature` reads as empty.
Result<StagedUpdate> parse_staged_update(std::string_view bytes);
Status write_pending(const std::filesystem::path& updates_dir, const StagedUpdate& s);

// The name rule for a staged archive: 1 to 128 bytes of letters, digits, "+-._", not
// beginning with ".", no "..", no part between dots that names a script, ending ".tar.gz".
bool is_safe_archive_name(std::string_view name);

// `update_stage`: a `StageOutcome` object, failures included.
core::Json stage_update(const Result<std::filesystem::path>& updates_dir, const UpdateOfferInput& offer, int64_t now_unix);

struct Recheck {
    std::optional<std::filesystem::path> canonical;  // accepted
    std::string sentence;                              // refused
    bool gone = false;                                 // refused because something is missing
};
Recheck recheck_staged_file(const std::filesystem::path& updates_dir, const StagedUpdate& s);

struct StagedState {
    enum class Kind { NothingStaged, AlreadyApplied, Unusable, Ready };
    Kind kind = Kind::NothingStaged;
    StagedUpdate record;
    std::string reason;       // Unusable
    std::string judged;       // Unusable: the bytes of pending.json that were judged
    bool remove = false;      // Unusable: a record of an earlier version, to be removed
    std::filesystem::path canonical;  // Ready
    std::string archive;      // Ready: the archive's bytes, read once from its descriptor
};
StagedState load_staged(const std::filesystem::path& updates_dir);
void remove_stale_record(const std::filesystem::path& updates_dir, std::string_view judged);
Status clear_staged(const std::filesystem::path& updates_dir);

// `update_pending`: a `PendingReport` object.
core::Json pending_report(const Result<std::filesystem::path>& updates_dir);

// Unpacks a proven release archive into `<program_dir>/orrerium-<version>` and answers the
// program in it. Only plain files and folders with relative names inside the folder are
// accepted, and the archive must hold the program `orrerium` at its top. With the release's
// digest, the folder records it (`kReleaseMarker`), and a folder already there that records
// the same digest is the answer as it is; any other folder there is refused.
inline constexpr const char* kReleaseMarker = ".orrerium-release";
Result<std::filesystem::path> unpack_release(std::string_view archive, const std::filesystem::path& program_dir,
                                             std::string_view version,
                                             std::optional<std::string_view> release_digest = std::nullopt);

// `update_apply`: an `ApplyOutcome` object. The release is unpacked among the applied
// versions and put in force (see versions.h); on "launched" the new program is named as the
// one the restart starts, and the page then asks the shell to restart.
core::Json apply_staged(const Result<std::filesystem::path>& updates_dir,
                        const Result<std::filesystem::path>& versions_dir);

}  // namespace staging
