// The Steward models kept under the data home, and the release shelf they come from.
//
// - `steward/base`: the base bundle in use (`current.json`) and the one before it
//   (`previous.json`), the record of the listing it was adopted from (`installed.json`) and
//   the memo of refused base files (`refusals.json`). The shelf check adopts a base in one
//   call; the roll-back exchanges the two bundles.
// - `steward/model`: the downloaded trained model in use (`current/`) and the one before it
//   (`previous/`), each with its `install.json`, and `ledger.jsonl`. An install proves the
//   whole download in memory before it writes, unpacks into `staging-<now>/` and swaps it in;
//   going back exchanges the two folders. No folder is ever renamed onto an existing one.
// - Every change of these folders holds one lock of the process, so two installs, an install
//   and a going back, or two adoptions never interleave (the data home has one program).
// - Files are written whole: a temporary `<name>.tmp` beside the target, forced to disk and
//   renamed over it. Readers of records never fail: a damaged record is no record.
//
// Nothing here runs on its own: every function is called from a command the user started.
// A fetch blocks the calling thread; nothing is retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "steward/base_bundle.h"
#include "steward/model_bundle.h"
#include "updates/updater.h"

namespace steward_consume {

namespace fs = std::filesystem;

inline constexpr std::string_view kDomain = "orrerium.sort";
inline constexpr uint32_t kFeatureSchemaVersion = 1;
inline constexpr uint64_t kListingLimit = 65536;
inline constexpr uint64_t kBaseFileLimit = 8388608;
inline constexpr uint64_t kModelLimit = 268435456;
inline constexpr int64_t kRefusalMemory = 2592000;  // seconds a refused base file stays refused

// ---- the model-signing key: a build setting, empty in a build that has none

// The decoded key, none when the build's key text does not decode as a minisign public key.
std::optional<updater::MinisignKey> model_key();
// Tests pin a key text of their own; none returns to the build's.
void set_model_key_for_tests(std::optional<std::string> key_text);

// ---- places

fs::path base_dir(const fs::path& data_home);   // <data home>/steward/base
fs::path model_dir(const fs::path& data_home);  // <data home>/steward/model
std::string listing_url();                      // <relay origin>/depot/steward/latest.json

// The lock every change of the Steward model folders holds.
std::mutex& folders_lock();

// ---- install records

// `install.json` of a downloaded model's folder.
struct ModelInstallRecord {
    int64_t model_version = 0;
    int64_t installed_at_unix = 0;
    int64_t from_version = 0;  // the model in use when this one was installed; 0 for none
    int64_t trained_on = 0;
    std::string trained_at;
    std::string notes;
    std::string zip_sha256;
    bool operator==(const ModelInstallRecord&) const = default;

    // The pretty text of the seven keys in their order, no line break after the brace.
    Result<std::string> serialize() const;
};

// The folder's `install.json`, or none when it is missing, unreadable, or breaks the rule:
// every key present exactly once with a value of its type (integers as JSON integers within
// 64 bits), other members skipped, nothing but white space after the closing brace.
std::optional<ModelInstallRecord> read_install_record(const fs::path& folder);

// `installed.json` of the base folder.
struct InstallRecord {
    uint64_t manifest_seq = 0;
    std::string model_version;
    std::string vocabulary_id;
    uint32_t feature_schema_version = 0;
    std::string sha256;
    int64_t installed_at_unix = 0;
    bool operator==(const InstallRecord&) const = default;
};
std::optional<InstallRecord> read_installed_record(const fs::path& base_folder);
Status write_installed_record(const fs::path& base_folder, const InstallRecord& record);

// `bytes` to `path` through `<stem>.tmp` beside it, missing folders made first. Failures:
// "could not prepare <folder>: ...", "could not write <tmp>: ...", "could not finish writing <path>: ...".
Status write_file_atomically(const fs::path& path, std::string_view bytes);

// ---- base bundles on disk

// No bundle for a missing file; "could not read <path>: ..." or the reader's refusal.
Result<std::optional<steward::BaseBundle>> read_base_file(const fs::path& folder, std::string_view name);
// Writes the bundle in its pretty form, or removes the file when given none.
Status write_base_file(const fs::path& folder, std::string_view name, const std::optional<steward::BaseBundle>& bundle);

// Puts a checked bundle into use: the domain, the offered version (when not empty, it must be
// the bundle's; on a mismatch `detail` gets the sentence for the user), then `previous.json`
// receives the bundle in use and `current.json` the new one. The sentence of a failure.
Status adopt_base(const fs::path& base_folder, steward::BaseBundle bundle, std::string_view offered_version,
                  std::optional<std::string>& detail);
inline std::string adoption_failure_text(const std::string& failure) { return failure; }

// Files of the base folder as they stand, to be put back when a change cannot be finished.
struct KeptFiles {
    std::vector<std::pair<fs::path, std::optional<std::string>>> files;  // none: the file was not there
};
KeptFiles keep_files(std::initializer_list<fs::path> paths);
void put_back(const KeptFiles& kept);

// ---- the refusal memo

struct RefusalMemo {
    std::optional<std::string> last;
    std::optional<int64_t> last_at_unix;
    std::map<std::string, int64_t> denied;  // lower-case SHA-256 -> time of its latest refusal
    bool operator==(const RefusalMemo&) const = default;
};
RefusalMemo refusal_memo(const fs::path& base_folder);  // the empty memo for anything unreadable
Status write_refusal_memo(const fs::path& base_folder, const RefusalMemo& memo);
std::string memo_text(const RefusalMemo& memo);
// Records the refusal (the SHA-256 lowered, entries 30 days old or more dropped) and returns
// its sentence; a failure to write is ignored.
std::string record_refusal(const fs::path& base_folder, const std::string& sentence,
                           const std::optional<std::string>& sha256, int64_t now);
bool refused_recently(const std::map<std::string, int64_t>& denied, std::string_view sha256, int64_t now);

// ---- the shelf's records

// The listing document `latest.json` as the shelf check reads it.
struct ModelArtifact {
    std::string url;
    std::string sha256;
    uint64_t bytes = 0;
    std::string signature;
};
struct ModelManifest {
    uint64_t manifest_seq = 0;
    std::optional<int64_t> expires_at_unix;
    std::optional<std::string> min_client_version;
    std::optional<uint8_t> rollout_percent;
    std::vector<std::string> deny_hashes;
    std::optional<ModelArtifact> artifact;
    std::string model_version;
    std::string vocabulary_id;
    uint32_t feature_schema_version = 0;
    int64_t trained_on_events = 0;
    std::string trained_at;
    std::string notes;
};
Result<ModelManifest> read_listing(std::string_view bytes);

// The offer of a trained model, as the check-now command answers it and the install takes it back.
struct ModelListing {
    int64_t model_version = 0;
    std::string url;
    std::string signature;
    std::optional<std::string> pub_date;
    std::string notes;
    core::Json to_json() const;
};
// The command argument: an object, or an array in the order model_version, url, signature,
// notes, pub_date. The reason of a refusal.
Result<ModelListing> read_model_listing(const core::Json& value);

// ---- the shelf client

updater::ShelfClient http_client();       // user agent "Orrerium/0.7.5"
updater::ShelfClient bare_http_client();  // no user agent
// One GET carrying `X-Steward-Model-Version: <installed_version>`.
updater::FetchOutcome fetch_shelf(updater::ShelfClient& client, const std::string& url, uint64_t limit,
                                  int64_t installed_version);
// Nothing when a model may be downloaded from `url`, else the sentence.
Status refuse_foreign_url(const std::string& url);
Status refuse_foreign_base_url(const std::string& url);

struct DottedVersion {
    uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const DottedVersion&) const = default;
};
Result<DottedVersion> parse_dotted_version(std::string_view text);

// ---- the shelf check (base bundles)

struct ShelfCheckOutcome {
    std::string status;         // no_key_pinned, nothing_published, up_to_date, refused, offline
    std::string model_version;  // up_to_date
    std::string text;           // the note (no_key_pinned, nothing_published, up_to_date) or the reason
    core::Json to_json() const;
};
// The failure is the data home's sentence.
Result<ShelfCheckOutcome> check_shelf();
ShelfCheckOutcome check_shelf_in(const fs::path& data_home, int64_t now);

std::optional<std::string> rollout_refusal(std::optional<uint8_t> rollout_percent);
bool deny_list_contains(const std::vector<std::string>& deny_hashes, std::string_view sha256);
std::string short_hash(std::string_view text);

// ---- trained models

struct InstallOutcome {
    bool installed = false;
    int64_t model_version = 0;
    std::optional<int64_t> previous_version;
    std::string sentence;
};
InstallOutcome install_model(const fs::path& data_home, std::string_view download, const ModelListing& listing,
                             uint64_t now);
// Puts back what an install or a go back that was cut short (a kill, a power cut) left under
// its working names: the model that was in use is in use again, the one kept for going back
// is kept again, and the folders that hold neither (an unfinished download, a model already
// replaced: up to the model limit each) are removed. Run with `folders_lock` held; install and
// go back run it first.
void settle_model_folders(const fs::path& data_home);
// The point a kill test stops an install or a go back at (ORRERIUM_CRASH_AT
// "steward_model.current_aside"): the model in use moved under a name of its own, no folder
// standing as `current` yet. Process-wide; none is set in the program but by the crash points.
void observe_model_current_aside(std::function<void()> observer);
int64_t installed_version(const fs::path& data_home);
std::string bundle_refusal(const steward::BundleError& error, int64_t listed_version);
std::string installed_sentence(int64_t version, std::optional<int64_t> previous);
std::string downgrade_sentence(int64_t bundle_version, int64_t installed, std::optional<int64_t> previous);

struct GoBackOutcome {
    std::string status;  // went_back, nothing_to_go_back_to, failed
    int64_t model_version = 0;
    std::string sentence;
};
GoBackOutcome go_back(const fs::path& data_home, int64_t now);

struct RollbackOutcome {
    std::string status;  // rolled_back, nothing_to_roll_back_to, failed
    std::string model_version;
    std::string text;  // note or reason
};
RollbackOutcome roll_back_base(const fs::path& data_home, int64_t now);
// Finishes a change of the base in use (a roll-back, an adoption) that a kill cut short: the
// base that was in use, kept under a name of its own until the other one is current, becomes
// the previous one, or is dropped when `current.json` never changed. Run at launch and before
// every roll-back, with `folders_lock` held.
void settle_base_change(const fs::path& data_home, int64_t now);
// The point a kill test stops a change of the base in use at (ORRERIUM_CRASH_AT
// "steward_base.current_written"): the new base written as current, the one it replaced not
// yet kept as previous.
// Process-wide; none is set in the program but by the crash points.
void observe_base_current_written(std::function<void()> observer);

// Unix seconds now; 0 for a clock before 1970.
int64_t now_unix();

}  // namespace steward_consume
