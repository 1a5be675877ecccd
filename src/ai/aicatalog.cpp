/*
 * Describes the AI models that can be installed and works out, from the disk and from
 * `installed.json`, which of them are usable. The catalogue is a constant table; the index records
 * what was installed, which model is chosen for each kind and which ones are still untried.
 * `model_state` runs `check_model_file` on each file of a model and turns the answers into one
 * state and the JSON for it, and `require_search_model` picks a ready model from that. Changes to
 * the index go through `update_installed_index`, which holds a process-wide lock from the read to
 * the save. Two callback slots, one for dropping an open search model and one for hearing of
 * removed files, are also shared by the whole process.
 */
#include "ai/aicatalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "ai/hubsettings.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "platform/own_files.h"

namespace aicatalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepoClip = "Xenova/clip-vit-base-patch32";
// `file_url` puts this commit into the download path, so the files fetched do not shift when the
// repository gains newer commits. Both CLIP entries share it.
constexpr std::string_view kClipRevision = "d15189d7028b43f1d3e65039190477f6af591c2a";

// The first name is the one on disk, the second the path inside the repository. The sizes are
// estimates for display; `check_model_file` compares against the byte count in the index instead.
constexpr std::array<CatalogModelFile, 3> kClipInt8Files{{
    {"vision.onnx", "onnx/vision_model_quantized.onnx", 93'425'664, FileRole::VisionEncoder, HashSource::PublishedSha256},
    {"text.onnx", "onnx/text_model_quantized.onnx", 67'633'152, FileRole::TextEncoder, HashSource::PublishedSha256},
    {"tokenizer.json", "tokenizer.json", 2'224'003, FileRole::Tokenizer, HashSource::PinnedOnFirstDownload},
}};
// These use the same disk names as the int8 set. The two do not collide because each model has its
// own folder, named after its id.
constexpr std::array<CatalogModelFile, 3> kClipFp32Files{{
    {"vision.onnx", "onnx/vision_model.onnx", 352'321'536, FileRole::VisionEncoder, HashSource::PublishedSha256},
    {"text.onnx", "onnx/text_model.onnx", 266'338'304, FileRole::TextEncoder, HashSource::PublishedSha256},
    {"tokenizer.json", "tokenizer.json", 2'224'003, FileRole::Tokenizer, HashSource::PinnedOnFirstDownload},
}};
constexpr std::array<CatalogModelFile, 1> kSwinX2Files{{
    {"enhance.onnx", "onnx/model_quantized.onnx", 12'582'912, FileRole::Enhancer, HashSource::PublishedSha256},
}};
constexpr std::array<CatalogModelFile, 1> kSwinX4Files{{
    {"enhance.onnx", "onnx/model.onnx", 48'234'496, FileRole::Enhancer, HashSource::PublishedSha256},
}};

// An id is both the folder name and the key in `installed.json`, so renaming one cuts existing
// installs off from their records. Order matters as well: `require_search_model` falls back to the
// first ready search model in this table. The table lives as long as the process, which is why
// pointers into it can be handed out.
const std::array<CatalogModel, 4> kCatalog{{
    {"clip-vit-b32-int8", "Everyday search",
     "About a sixth of the download and noticeably quicker to index your library, at some cost in how finely it "
     "tells similar scenes apart. This is the one to pick unless you have a reason not to.",
     "MIT",
     "OpenAI publishes CLIP's code under the MIT licence, which permits commercial use. The weights themselves carry "
     "no separate licence file — they are treated as permissive in practice and are embedded in a great many "
     "commercial products, but that is practice rather than an explicit grant, and Orrerium would rather say so than "
     "imply an airtightness it cannot show you.",
     "Xenova (ONNX conversion of openai/clip-vit-base-patch32)", kRepoClip, kClipRevision, kClipInt8Files, 512, 77,
     224, std::nullopt, ModelKind::Search, Tier::Everyday, true},
    {"clip-vit-b32-fp32", "Higher-quality search",
     "The same model at full precision: a much larger download and a slower first pass over your library, in "
     "exchange for finer distinctions between similar scenes. Searching itself is not slower once the library is "
     "indexed.",
     "MIT",
     "The same weights as the everyday tier, at full precision, and the same licence position: MIT on OpenAI's code, "
     "no separate licence file on the weights themselves.",
     "Xenova (ONNX conversion of openai/clip-vit-base-patch32)", kRepoClip, kClipRevision, kClipFp32Files, 512, 77,
     224, std::nullopt, ModelKind::Search, Tier::HigherQuality, false},
    {"swin2sr-classical-x2-int8", "Everyday enhance",
     "Doubles each edge — four times the pixels — and smooths away compression                    blockiness and "
     "fine noise. About a quarter of the download of the other                    option and several times quicker. "
     "This is the one to pick unless you have a                    reason not to.",
     "Apache-2.0",
     "Swin2SR is published under the Apache 2.0 licence, which permits                        commercial use, and "
     "unlike CLIP that grant covers the weights                        themselves and not only the code. It is the "
     "cleanest licence position                        of anything Orrerium downloads.",
     "Xenova (ONNX conversion of caidas/swin2SR-classical-sr-x2-64)", "Xenova/swin2SR-classical-sr-x2-64",
     "93dfc9089abda257351d3a58d5771e2c1ff69442", kSwinX2Files, 0, 0, 0, EnhanceNumbers{2, 256, 32, 8},
     ModelKind::Enhance, Tier::Everyday, true},
    {"swin2sr-realworld-x4", "Higher-quality enhance",
     "Quadruples each edge — sixteen times the pixels — and was trained on the                    kinds of damage "
     "real photographs carry rather than on cleanly downscaled                    ones, so it copes better with a "
     "noisy phone picture or an old scan. A much                    larger download and considerably slower per "
     "photo.",
     "Apache-2.0",
     "The same Apache 2.0 grant as the everyday tier, covering the weights                        themselves. This "
     "variant was additionally trained on BSRGAN-style                        degradations, which is a difference in "
     "training data, not in licence.",
     "Xenova (ONNX conversion of caidas/swin2SR-realworld-sr-x4-64-bsrgan-psnr)",
     "Xenova/swin2SR-realworld-sr-x4-64-bsrgan-psnr", "d0e9926970c93e472ce2392373d72597fc849027", kSwinX4Files, 0, 0,
     0, EnhanceNumbers{4, 192, 32, 8}, ModelKind::Enhance, Tier::HigherQuality, false},
}};

// One read-change-save of installed.json at a time, process-wide.
std::mutex& index_mutex() {
    // Being local to the function, the mutex is built on first use, whichever thread gets here
    // first.
    static std::mutex m;
    return m;
}

std::string display(const fs::path& p) { return p.string(); }

std::string errno_text(int err) { return std::strerror(err); }

// Folds ASCII letters by hand, so the result does not depend on the locale: "A1f" equals "a1F".
// Different lengths never match.
bool hex_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// ---- reading the index: every required key present once, with its type.
const core::Json* member(const core::Json& obj, std::string_view key) {
    // The pointer returned points into `obj` and is good only while that object lives unchanged.
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

// An absent optional key succeeds and leaves `out` as it was. A key that is present must hold a
// string, so null fails even for an optional one.
bool read_text(const core::Json& obj, std::string_view key, std::string& out, bool required) {
    const core::Json* v = member(obj, key);
    if (!v) return !required;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// Null and a missing key both mean that nothing is chosen; any other type but a string is an
// error.
bool read_choice(const core::Json& obj, std::string_view key, std::optional<std::string>& out) {
    const core::Json* v = member(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// May leave `f` half filled when it returns false, so the caller has to discard it.
bool read_file_entry(const core::Json& j, InstalledFile& f) {
    if (!j.is_object()) return false;
    if (!read_text(j, "model_id", f.model_id, true) || !read_text(j, "file_name", f.file_name, true)) return false;
    const core::Json* bytes = member(j, "bytes");
    // Takes any whole number that is not negative, whether the parser stored it as signed or
    // unsigned. −1, 1.5 and "12" all fail.
    if (!bytes || !bytes->is_number_unsigned()) {
        if (!bytes || !bytes->is_number_integer() || bytes->get<int64_t>() < 0) return false;
    }
    f.bytes = bytes->get<uint64_t>();
    std::string source;
    // `revision` alone may be missing; the others are required.
    if (!read_text(j, "sha256", f.sha256, true) || !read_text(j, "blake3", f.blake3, true) ||
        !read_text(j, "hash_source", source, true) || !read_text(j, "source_url", f.source_url, true) ||
        !read_text(j, "revision", f.revision, false) || !read_text(j, "installed_utc", f.installed_utc, true))
        return false;
    // These spellings must match `hash_source_text`, which writes them. An unknown one fails the
    // entry, and with it the whole index.
    if (source == "published_sha256") f.hash_source = HashSource::PublishedSha256;
    else if (source == "pinned_on_first_download") f.hash_source = HashSource::PinnedOnFirstDownload;
    else return false;
    return true;
}

// The writing half of `read_file_entry`. A key renamed here but not there would make the next read
// fail and come back as an empty index.
core::Json file_json(const InstalledFile& f) {
    core::Json j = core::Json::object();
    j["model_id"] = f.model_id;
    j["file_name"] = f.file_name;
    j["bytes"] = f.bytes;
    j["sha256"] = f.sha256;
    j["blake3"] = f.blake3;
    j["hash_source"] = hash_source_text(f.hash_source);
    j["source_url"] = f.source_url;
    j["revision"] = f.revision;
    j["installed_utc"] = f.installed_utc;
    return j;
}

// With duplicate records the first one wins. The pointer refers into the caller's list, so it must
// not be kept past a change to that list.
const InstalledFile* first_record(std::span<const InstalledFile> files, std::string_view model_id,
                                  std::string_view file_name) {
    for (const auto& f : files)
        if (f.model_id == model_id && f.file_name == file_name) return &f;
    return nullptr;
}

std::string trim_spaces(std::string_view s) {
    // Spelled out rather than left to `isspace`, which depends on the locale and is undefined for
    // negative `char` values. Text made up of blanks alone comes back empty.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

constexpr std::string_view kOfficialNote =
    "That is the model publisher's own site, and the only place a released Orrerium will fetch a model from. The "
    "checksum each file is checked against is read from that same site, so it is the publisher's own figure rather "
    "than a mirror's.";

}  // namespace

std::span<const CatalogModel> catalog() { return kCatalog; }

// Matches the id exactly, case included. Null is an ordinary answer, since an id read from
// `installed.json` need not be in the table.
const CatalogModel* find_model(std::string_view id) {
    for (const auto& m : kCatalog)
        if (m.id == id) return &m;
    return nullptr;
}

std::string_view kind_text(ModelKind k) {
    return k == ModelKind::Search ? "Search your photos by describing them" : "Make a cleaner, larger copy of a photo";
}
std::string_view tier_name(Tier t) { return t == Tier::Everyday ? "everyday" : "higherquality"; }
std::string_view tier_label(Tier t) { return t == Tier::Everyday ? "Smaller and faster" : "Bigger and more accurate"; }
// With no `default`, compilers can warn when a new role lacks a case; the empty return covers
// values outside the enum.
std::string_view role_name(FileRole r) {
    switch (r) {
        case FileRole::VisionEncoder: return "visionencoder";
        case FileRole::TextEncoder: return "textencoder";
        case FileRole::Tokenizer: return "tokenizer";
        case FileRole::Enhancer: return "enhancer";
    }
    return "";
}
std::string_view role_label(FileRole r) {
    switch (r) {
        case FileRole::VisionEncoder: return "picture encoder";
        case FileRole::TextEncoder: return "phrase encoder";
        case FileRole::Tokenizer: return "vocabulary";
        case FileRole::Enhancer: return "picture enhancer";
    }
    return "";
}
// This text is stored in `installed.json` as well as shown in the model view, so changing it makes
// existing index files unreadable to `read_file_entry`.
std::string_view hash_source_text(HashSource h) {
    return h == HashSource::PublishedSha256 ? "published_sha256" : "pinned_on_first_download";
}
std::string_view hash_disclosure(HashSource h) {
    return h == HashSource::PublishedSha256
               ? "The publisher publishes a SHA-256 for this exact file. Orrerium reads it before it fetches a byte "
                 "and checks every byte against it."
               : "The publisher publishes no checksum for this file, so Orrerium records the checksum of what it "
                 "receives the first time and refuses anything different afterwards. That proves the file has not "
                 "changed since; it does not independently prove the first copy was genuine.";
}

// Changes the index in memory only. To make it last, call it from the function given to
// `update_installed_index`.
void set_active_model(InstalledIndex& index, ModelKind kind, std::string id) {
    if (kind == ModelKind::Enhance) index.active_enhance_model = std::move(id);
    else index.active_search_model = std::move(id);
}

std::string index_text(const InstalledIndex& index) {
    core::Json j = core::Json::object();
    j["files"] = core::Json::array();
    for (const auto& f : index.files) j["files"].push_back(file_json(f));
    j["active_search_model"] = core::or_null(index.active_search_model);
    j["active_enhance_model"] = core::or_null(index.active_enhance_model);
    // Left out when empty; `parse_installed_index` reads a missing list as an empty one.
    if (!index.untried.empty()) j["untried"] = index.untried;
    return j.dump(2) + "\n";
}

// All or nothing: one bad entry gives an empty index rather than a partial one. Files on disk then
// have no record, so `check_model_file` refuses them. Keys it does not know are ignored, and so
// are gone after the next save.
InstalledIndex parse_installed_index(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc || !doc->value.is_object()) return {};
    const core::Json& root = doc->value;
    InstalledIndex index;
    // A missing "files" key is accepted as no files; one that is not an array fails the index.
    if (const core::Json* files = member(root, "files")) {
        if (!files->is_array()) return {};
        for (const auto& item : *files) {
            InstalledFile f;
            if (!read_file_entry(item, f)) return {};
            index.files.push_back(std::move(f));
        }
    }
    if (!read_choice(root, "active_search_model", index.active_search_model) ||
        !read_choice(root, "active_enhance_model", index.active_enhance_model))
        return {};
    if (const core::Json* untried = member(root, "untried")) {
        if (!untried->is_array()) return {};
        for (const auto& id : *untried) {
            if (!id.is_string()) return {};
            index.untried.push_back(id.get<std::string>());
        }
    }
    return index;
}

// Gives the same empty index when the file is absent, unreadable or malformed, so callers need no
// error path for a first run.
InstalledIndex read_installed_index(const fs::path& models) {
    // Opened without waiting, and read only when it is a plain file: a pipe or a device in
    // the index's place would otherwise hold up every caller, the page's among them.
    const fs::path place = models / "installed.json";
    const int fd = ::open(place.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st{};
    // Asks about the descriptor already open rather than the path, so what is checked is the very
    // file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal cut the call short before any data arrived, so the read is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            // Text read so far is dropped, since half an index must not be parsed as if it were
            // whole.
            return {};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_installed_index(text);
}

// Takes no lock. Calling it directly with an index read earlier can overwrite a change made in
// between, which is why `update_installed_index` wraps both steps.
Status save_installed_index(const fs::path& models, const InstalledIndex& index) {
    if (auto made = platform::make_folders(models); !made)
        return fail(fmt::format("Could not create {}: {}", display(models), made.error()));
    // The models folder held open, no link followed below the data home's own name for it: a
    // temporary written in full and forced to disk, then one rename over the old index, so a
    // reader sees the old file or the new one, never none.
    auto folder = platform::OwnFolder::open(models);
    if (!folder) return fail(fmt::format("Could not save the model index: {}", folder.error()));
    if (auto saved = folder->write_file("installed.json", index_text(index)); !saved)
        return fail(fmt::format("Could not save the model index: {}", saved.error()));
    return {};
}

// When `change` returns false, nothing is written and the call still succeeds. The lock is held
// while `change` runs and is not recursive, so `change` must not call back into this function or
// into `delete_model_files`.
Status update_installed_index(const fs::path& models, const std::function<bool(InstalledIndex&)>& change) {
    std::lock_guard lock(index_mutex());
    InstalledIndex index = read_installed_index(models);
    if (!change(index)) return {};
    return save_installed_index(models, index);
}

Result<fs::path> models_dir() { return platform::models_dir(platform::Environment::from_process()); }

// For callers that need some path: without a models folder it gives the current directory and
// drops the error.
fs::path models_dir_or_dot() {
    auto m = models_dir();
    return m ? *m : fs::path(".");
}

// Checks from cheap to costly: presence, a record in the index, the size, then the contents if
// `full` is set. A file with no record is refused rather than reported missing, because there is
// nothing to compare it with.
FileCheck check_model_file(const fs::path& models, std::string_view model_id, std::string_view file_name,
                           std::span<const InstalledFile> files, bool full) {
    const fs::path place = models / std::string(model_id) / std::string(file_name);
    const std::string shown = display(place);
    struct stat st{};
    // Anything but a regular file, such as a folder or a pipe under this name, counts as missing.
    if (::stat(place.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileMissing{};
    const InstalledFile* record = first_record(files, model_id, file_name);
    if (!record)
        return FileRefused{shown, fmt::format("“{}” is on this computer but Orrerium has no record of installing it, so "
                                              "it has nothing to check it against and will not use it. Remove it and "
                                              "install the model again.",
                                              file_name)};
    if (::stat(place.c_str(), &st) != 0)
        return FileRefused{shown, fmt::format("Orrerium could not read this file to check it: {}", errno_text(errno))};
    const auto size = static_cast<uint64_t>(st.st_size);
    // With 2224003 bytes on record, a file of 2000000 stops here, and no time goes into hashing
    // it.
    if (size != record->bytes)
        return FileRefused{shown, fmt::format("“{}” is {} bytes but should be {}. It is incomplete or is a different "
                                              "file, and Orrerium will not use it.",
                                              file_name, size, record->bytes)};
    // Without `full` the answer rests on the record and the size. That keeps listings quick, since
    // hashing means reading files of hundreds of megabytes from end to end.
    if (!full) return FilePresent{shown, size};
    auto digest = hash_file(place);
    if (!digest) return FileRefused{shown, fmt::format("Orrerium could not read this file to check it: {}", digest.error())};
    // The BLAKE3 value is the one compared; the recorded SHA-256 is not looked at here.
    if (!hex_equal_ignoring_case(digest->blake3, record->blake3))
        return FileRefused{shown, fmt::format("“{}” does not match the checksum Orrerium recorded when it was installed, "
                                              "so Orrerium will not use it. Remove the model and install it again.",
                                              file_name)};
    return FilePresent{shown, size};
}

// Reads the file in pieces of 1 MiB, so memory use does not grow with the model. The size returned
// is the count of bytes hashed, not what the file system reports.
Result<FileDigest> hash_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    platform::Blake3 hasher;
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before `close`, which may set `errno` itself and hide the real cause.
            const int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        if (n == 0) break;
        hasher.update(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    return FileDigest{total, hasher.hex()};
}

// These words go into the "state" field of the JSON from `model_state`, so whatever reads that
// JSON depends on them.
std::string_view state_text(InstallState s) {
    switch (s) {
        case InstallState::NotInstalled: return "not_installed";
        case InstallState::Partial: return "partial";
        case InstallState::Ready: return "ready";
        case InstallState::Damaged: return "damaged";
    }
    return "";
}

// The view keeps a pointer to `model`, so the model must outlive it; entries of the catalogue do.
// Every file is checked before a state is chosen, so the JSON lists each one even when an early
// file is refused.
ModelView model_state(const fs::path& models, const CatalogModel& model, const InstalledIndex& index) {
    ModelView view;
    view.model = &model;
    std::size_t missing = 0, refused = 0;
    std::string first_reason;
    core::Json files = core::Json::array();
    for (const auto& file : model.files) {
        view.approx_bytes += file.approx_bytes;
        // The quick form of the check, since this runs for each file whenever a model is listed.
        const FileCheck check = check_model_file(models, model.id, file.file_name, index.files, false);
        core::Json state = core::Json::object();
        if (std::holds_alternative<FileMissing>(check)) {
            ++missing;
            state["state"] = "missing";
        } else if (const auto* present = std::get_if<FilePresent>(&check)) {
            view.bytes_on_disk += present->bytes;
            state["state"] = "ready";
            state["path"] = present->path;
            state["bytes"] = present->bytes;
        } else {
            const auto& no = std::get<FileRefused>(check);
            // The first refusal becomes the reason for the whole model; later ones appear only
            // beside their own files.
            if (refused++ == 0) first_reason = no.reason;
            state["state"] = "damaged";
            state["path"] = no.path;
            state["detail"] = no.reason;
        }
        const InstalledFile* record = first_record(index.files, model.id, file.file_name);
        core::Json f = core::Json::object();
        f["file_name"] = file.file_name;
        f["role"] = role_name(file.role);
        f["role_label"] = role_label(file.role);
        f["approx_bytes"] = file.approx_bytes;
        f["hash_source"] = hash_source_text(file.hash_source);
        f["hash_disclosure"] = hash_disclosure(file.hash_source);
        // Comes from the index, as the catalogue holds no checksums; it is empty until the file
        // has a record.
        f["sha256"] = record ? record->sha256 : std::string();
        f["url"] = file_url(model, file);
        f["state"] = std::move(state);
        files.push_back(std::move(f));
    }
    const std::size_t count = model.files.size();
    // Order decides the state. A refused file outranks missing ones, so one bad file and two
    // absent ones make the model damaged, not partial.
    if (refused) {
        view.state = InstallState::Damaged;
        view.blocked_reason = first_reason;
    } else if (missing == count) {
        view.state = InstallState::NotInstalled;
        // The int8 CLIP files add up to 163282819 bytes, which is 155.7 MiB and reads "About 156
        // MB across 3 files".
        view.blocked_reason = fmt::format("Not installed. About {} MB {}.",
                                          std::llround(static_cast<double>(view.approx_bytes) / 1048576.0),
                                          count == 1 ? std::string("in one file") : fmt::format("across {} files", count));
    } else if (missing == 0 && !is_untried(index, model.id)) {
        view.state = InstallState::Ready;
    } else if (missing == 0) {
        // A full set of files is not enough: until its id leaves the untried list the model stays
        // partial, and `require_search_model` passes over it.
        view.state = InstallState::Partial;
        view.blocked_reason = "All of its files are here, but Orrerium has not yet checked that it loads and runs on "
                              "this computer. Install it again to finish — nothing is downloaded again.";
    } else {
        view.state = InstallState::Partial;
        // With three files and one missing this reads "2 of 3 files are here".
        view.blocked_reason =
            fmt::format("{} of {} files are here. Install it again to finish — Orrerium picks up where it left off "
                        "rather than starting the download over.",
                        count - missing, count);
    }
    // Each kind has its own choice, so a search model and an enhance model can be active together.
    // Being active says nothing of being ready: a chosen model with a damaged file is still
    // active.
    const auto& choice = model.kind == ModelKind::Search ? index.active_search_model : index.active_enhance_model;
    view.active = choice && *choice == model.id;

    // A reference, so the fields below are written straight into the view that is returned.
    core::Json& j = view.json;
    j = core::Json::object();
    j["id"] = model.id;
    j["name"] = model.name;
    j["feature"] = kind_text(model.kind);
    j["tier"] = tier_name(model.tier);
    j["tier_label"] = tier_label(model.tier);
    j["tradeoff"] = model.tradeoff;
    j["licence"] = model.licence;
    j["licence_note"] = model.licence_note;
    j["publisher"] = model.publisher;
    j["repo"] = model.repo;
    j["revision"] = model.revision;
    j["embed_dim"] = model.embed_dim;
    j["default_choice"] = model.default_choice;
    j["approx_bytes"] = view.approx_bytes;
    j["bytes_on_disk"] = view.bytes_on_disk;
    j["state"] = state_text(view.state);
    j["files"] = std::move(files);
    j["folder"] = display(models / std::string(model.id));
    j["active"] = view.active;
    j["blocked_reason"] = view.blocked_reason;
    return view;
}

// The user's choice comes first. If it is unset, unknown or not ready, the first ready search
// model in the table stands in, and the stored choice is left alone. One reading of the index
// serves both steps, so they judge the same records.
Result<const CatalogModel*> require_search_model(const fs::path& models) {
    const InstalledIndex index = read_installed_index(models);
    if (index.active_search_model) {
        if (const CatalogModel* chosen = find_model(*index.active_search_model);
            chosen && model_state(models, *chosen, index).state == InstallState::Ready)
            return chosen;
    }
    for (const auto& m : kCatalog)
        if (m.kind == ModelKind::Search && model_state(models, m, index).state == InstallState::Ready) return &m;
    return fail(
        "No AI search model is installed, so there is nothing to index with. Go to the AI page and install one — "
        "Orrerium will tell you how big it is before it downloads anything.");
}

namespace {
std::mutex& forgetter_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& forgetter() {
    static std::function<void()> f;
    return f;
}
}  // namespace

// Holds one callback; a new one replaces the last, and an empty function clears it.
void set_search_model_forgetter(std::function<void()> forget) {
    std::lock_guard lock(forgetter_mutex());
    forgetter() = std::move(forget);
}

void forget_open_search_model() {
    std::function<void()> forget;
    {
        std::lock_guard lock(forgetter_mutex());
        // Copied under the lock but called after it is released, so the callback may itself call
        // `set_search_model_forgetter` without blocking on the mutex.
        forget = forgetter();
    }
    if (forget) forget();
}

std::string_view hub_endpoint() { return hubsettings::publisher_hub().base; }

// `HF_ENDPOINT` never changes the endpoint; a differing value changes only the note, which tells
// the user that it was ignored.
DownloadOrigin download_origin() {
    DownloadOrigin origin{std::string(hub_endpoint()), std::string(kOfficialNote), true};
    const char* raw = std::getenv("HF_ENDPOINT");
    // A value that is not valid UTF-8 is passed over without mention, as the note would have to
    // quote it.
    if (!raw || !core::utf8_valid(raw)) return origin;
    // Blanks and closing slashes go first, so the publisher's own address with a slash at its end
    // still counts as the same and earns no notice.
    std::string value = trim_spaces(raw);
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (value.empty() || value == hub_endpoint()) return origin;
    origin.note = fmt::format(
        "This computer sets HF_ENDPOINT to “{}”, and Orrerium is ignoring it. A mirror would supply both the model "
        "file and the checksum Orrerium checks it against, which would make the check prove nothing about where the "
        "file came from, so model downloads go to the publisher and nowhere else. {}",
        value, kOfficialNote);
    return origin;
}

// Joins endpoint, repository, "resolve", revision and repository path. The endpoint comes from
// `download_origin`, so the environment cannot redirect it.
std::string file_url(const CatalogModel& model, const CatalogModelFile& file) {
    return fmt::format("{}/{}/resolve/{}/{}", download_origin().endpoint, model.repo, model.revision, file.repo_path);
}

namespace {
std::function<void()>& removed_slot() {
    static std::function<void()> slot;
    return slot;
}
}  // namespace

// Holds a single observer; a second call replaces the first.
void observe_model_files_removed(std::function<void()> observer) { removed_slot() = std::move(observer); }

void mark_untried(InstalledIndex& index, std::string_view id, bool untried) {
    // Erasing first means an id appears at most once afterwards, however often it is marked, and
    // that clearing an id not in the list does nothing.
    std::erase(index.untried, id);
    if (untried) index.untried.emplace_back(id);
}

bool is_untried(const InstalledIndex& index, std::string_view id) {
    return std::find(index.untried.begin(), index.untried.end(), id) != index.untried.end();
}

// Files go first and the index second. If removal fails, the function returns with the index
// untouched, so the records for any files left behind are still there. The result is the number of
// bytes freed, 0 when there was no folder.
Result<uint64_t> delete_model_files(const fs::path& models, std::string_view id) {
    const fs::path folder = models / std::string(id);
    uint64_t freed = 0;
    std::error_code ec;
    // Looks at the entry itself rather than through a link, so a link in the folder's place is not
    // taken for the folder.
    const auto status = fs::symlink_status(folder, ec);
    if (!ec && fs::is_directory(status)) {
        // Counts regular files directly in the folder. An error here only lowers the count; it
        // does not stop the removal.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            const auto st = it->symlink_status(e2);
            if (e2 || !fs::is_regular_file(st)) continue;
            const auto size = it->file_size(e2);
            if (!e2) freed += size;
        }
        // The model's own folder, through the models folder held open: a link inside it goes
        // as a link, never what it leads to.
        auto held = platform::OwnFolder::open(models);
        if (!held) return fail(fmt::format("Could not remove {}: {}", display(folder), held.error()));
        if (auto removed = held->remove_tree(std::string(id)); !removed)
            return fail(fmt::format("Could not remove {}: {}", display(folder), removed.error()));
        // Runs after the files are gone but before the index is updated, so an observer that reads
        // the index still finds this model's records.
        if (const auto& removed = removed_slot()) removed();
    }
    // Done even when there was no folder, which clears records left over from files removed by
    // other means. Records, choices and the untried mark change in one save, so the file on disk
    // never names a deleted model as active while lacking its records.
    auto saved = update_installed_index(models, [&](InstalledIndex& index) {
        std::erase_if(index.files, [&](const InstalledFile& f) { return f.model_id == id; });
        if (index.active_search_model == id) index.active_search_model.reset();
        if (index.active_enhance_model == id) index.active_enhance_model.reset();
        mark_untried(index, id, false);
        return true;
    });
    // The files may already be gone at this point; the error then says only that the index could
    // not be saved.
    if (!saved) return fail(saved.error());
    return freed;
}

}  // namespace aicatalog
