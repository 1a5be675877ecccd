// The AI models Orrerium offers and what of them is on disk: the fixed catalog of four
// models, the models folder with its index `installed.json`, the checks that decide whether
// an installed file may be used, each model's install state, and where model files come from.
//
// Threads: everything here may run on any thread. Every read-change-save of the index goes
// through `update_installed_index`, which holds one process-wide lock, so a choice made on
// the command thread and an install's records written on its own thread never undo each
// other. Reading alone takes no lock: a save replaces the whole file in one rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace aicatalog {

enum class ModelKind { Search, Enhance };
enum class Tier { Everyday, HigherQuality };
enum class FileRole { VisionEncoder, TextEncoder, Tokenizer, Enhancer };
enum class HashSource { PublishedSha256, PinnedOnFirstDownload };

struct CatalogModelFile {
    std::string_view file_name;
    std::string_view repo_path;
    uint64_t approx_bytes;
    FileRole role;
    HashSource hash_source;
};

struct EnhanceNumbers {
    uint32_t scale, tile_size, tile_overlap, tile_multiple;
};

struct CatalogModel {
    std::string_view id;
    std::string_view name;
    std::string_view tradeoff;
    std::string_view licence;
    std::string_view licence_note;
    std::string_view publisher;
    std::string_view repo;
    std::string_view revision;
    std::span<const CatalogModelFile> files;
    uint32_t embed_dim;
    uint32_t context_length;
    uint32_t picture_side;
    std::optional<EnhanceNumbers> enhance;
    ModelKind kind;
    Tier tier;
    bool default_choice;
};

// The four models, in catalog order.
std::span<const CatalogModel> catalog();
// Exact, case-sensitive lookup by id.
const CatalogModel* find_model(std::string_view id);

std::string_view kind_text(ModelKind k);    // "Search your photos by describing them", ...
std::string_view tier_name(Tier t);         // "everyday", "higherquality"
std::string_view tier_label(Tier t);        // "Smaller and faster", ...
std::string_view role_name(FileRole r);     // "visionencoder", ...
std::string_view role_label(FileRole r);    // "picture encoder", ...
std::string_view hash_source_text(HashSource h);  // "published_sha256", ...
std::string_view hash_disclosure(HashSource h);   // the checksum statement shown with a file

// ---- the index

struct InstalledFile {
    std::string model_id;
    std::string file_name;
    uint64_t bytes = 0;
    std::string sha256;
    std::string blake3;
    HashSource hash_source = HashSource::PublishedSha256;
    std::string source_url;
    std::string revision;
    std::string installed_utc;
    bool operator==(const InstalledFile&) const = default;
};

struct InstalledIndex {
    std::vector<InstalledFile> files;
    std::optional<std::string> active_search_model;
    std::optional<std::string> active_enhance_model;
    // Models whose files an install recorded but whose trial run has not passed yet (a kill
    // cut the install between the two): not ready, whatever their files say, until an install
    // tries them again. Kept in the file only while not empty.
    std::vector<std::string> untried;
    bool operator==(const InstalledIndex&) const = default;
};

// Sets the choice of the model's kind, leaving the other kind's choice alone; in memory only.
void set_active_model(InstalledIndex& index, ModelKind kind, std::string id);

// The index text: two-space indentation, keys in their fixed order.
std::string index_text(const InstalledIndex& index);
// Never fails: a missing, unreadable or malformed `installed.json` (a key missing or given
// twice, a value of the wrong type, an unknown hash source, anything after the object)
// reads as the empty index. Unknown keys are ignored.
InstalledIndex read_installed_index(const std::filesystem::path& models);
InstalledIndex parse_installed_index(std::string_view text);
// Writes `installed.json.part` and renames it over `installed.json` in one step; the old
// index stays whole until then. Callers that change the index use `update_installed_index`.
Status save_installed_index(const std::filesystem::path& models, const InstalledIndex& index);
// Reads the index, lets `change` alter it and saves it, all under the one process-wide lock.
// `change` answering false leaves the file as it is.
Status update_installed_index(const std::filesystem::path& models, const std::function<bool(InstalledIndex&)>& change);

// The models folder <data home>/models, created when missing, or the sentence naming it.
Result<std::filesystem::path> models_dir();
// The same, or "." when it cannot be had: the commands still answer.
std::filesystem::path models_dir_or_dot();

// ---- checks

struct FileMissing {};
struct FilePresent {
    std::string path;
    uint64_t bytes;
};
struct FileRefused {
    std::string path;
    std::string reason;
};
using FileCheck = std::variant<FileMissing, FilePresent, FileRefused>;

// Quick (presence, record, size) or full (and the BLAKE3 digest) check of one file.
FileCheck check_model_file(const std::filesystem::path& models, std::string_view model_id, std::string_view file_name,
                           std::span<const InstalledFile> files, bool full);

struct FileDigest {
    uint64_t bytes = 0;
    std::string blake3;  // 64 lower-case hexadecimal characters
};
// Reads the file in 1 MiB pieces; the error is the system's message.
Result<FileDigest> hash_file(const std::filesystem::path& path);

// ---- the install state of one model

enum class InstallState { NotInstalled, Partial, Ready, Damaged };
std::string_view state_text(InstallState s);

struct ModelView {
    const CatalogModel* model = nullptr;
    InstallState state = InstallState::NotInstalled;
    uint64_t approx_bytes = 0;
    uint64_t bytes_on_disk = 0;
    std::string blocked_reason;
    bool active = false;
    core::Json json;  // the row the AI page shows, keys in their fixed order
};
ModelView model_state(const std::filesystem::path& models, const CatalogModel& model, const InstalledIndex& index);

// Marks the model as recorded but not yet tried (or no longer so), in memory only.
void mark_untried(InstalledIndex& index, std::string_view id, bool untried);
bool is_untried(const InstalledIndex& index, std::string_view id);

// The model every search feature uses: the user's search choice when it names a catalog
// model that is ready, else the first ready search model in catalog order, else the
// sentence telling the user to install one. A hand-edited choice naming an enhancement
// model is answered as it is; whoever opens it for search refuses it.
Result<const CatalogModel*> require_search_model(const std::filesystem::path& models);

// Whoever keeps a search model open (the search encoders) registers how to let it go; the
// model commands call `forget_open_search_model` when a model is chosen or removed, so that
// the next user opens the model now in force. Without a registration it does nothing.
void set_search_model_forgetter(std::function<void()> forget);
void forget_open_search_model();

// ---- where files come from

struct DownloadOrigin {
    std::string endpoint;
    std::string note;
    bool official = true;
};
// The publisher's hub, always; reads HF_ENDPOINT afresh only to say that it is ignored.
DownloadOrigin download_origin();
std::string file_url(const CatalogModel& model, const CatalogModelFile& file);
// The hub's own address.
std::string_view hub_endpoint();

// ---- removing

// Removes <models>/<id> whole (a real folder only) and the model's records and choices
// from the index; the bytes of the plain files directly in the folder.
Result<uint64_t> delete_model_files(const std::filesystem::path& models, std::string_view id);

// The point a kill test stops a removal at (ORRERIUM_CRASH_AT "model_delete.files_removed"): the
// model's folder gone, its records still in installed.json. Process-wide; none is set in the
// program but by the crash points.
void observe_model_files_removed(std::function<void()> observer);

}  // namespace aicatalog
