// One model file from the hub onto disk: it resumes the partial file an earlier run left,
// streams the rest into `<file>.part` while SHA-256 and BLAKE3 take in the same bytes,
// checks size and checksum, and renames the partial file into place only when both hold.
// Also the record a finished file gets in `installed.json`, and the clean-up that takes
// away exactly the files one run installed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/aicatalog.h"
#include "ai/aidownload.h"
#include "ai/hubtransport.h"
#include "ai/installplan.h"

namespace modelfetch {

std::filesystem::path partial_path(const std::filesystem::path& models, std::string_view model_id,
                                   std::string_view file_name);

struct Done {
    uint64_t bytes;
    std::string sha256, blake3;  // 64 lower-case hexadecimal digits each
};
struct Paused {
    uint64_t bytes_saved;  // in the partial file
};
struct Cancelled {};
struct Failed {
    std::string sentence;
};
using FileResult = std::variant<Done, Paused, Cancelled, Failed>;

// What one fetch is handed. `progress` is the run's working record: the fetch sets its byte
// counters and hands it to `publish` at most once per 150 ms, and once when the file is whole.
struct FetchInputs {
    const installplan::FilePlan& plan;
    const std::filesystem::path& models;
    std::string_view model_id;
    hubtransport::DownloadClient& client;
    aidownload::InstallProgress& progress;
    std::function<void(const aidownload::InstallProgress&)> publish;
    uint64_t bytes_before = 0;  // what the run downloaded before this file
    const std::atomic<bool>& cancel;
    const std::atomic<bool>& pause;
    std::chrono::milliseconds publish_every{150};  // 0: after every piece
};
FileResult fetch_file(const FetchInputs& in);

// The index record of a finished file, dated now.
aicatalog::InstalledFile record_for(const aicatalog::CatalogModel& model, const aicatalog::CatalogModelFile& file,
                                    const installplan::FilePlan& plan, const Done& done);
// Replaces the records of the same model and file with `record`, at the end.
void put_record(aicatalog::InstalledIndex& index, aicatalog::InstalledFile record);

// Removes the files (and partial files) of `run_files` and their records from the index,
// ignoring every failure. Files not on the list are never touched.
void remove_run_files(const std::filesystem::path& models, const aicatalog::CatalogModel& model,
                      std::span<const std::string> run_files);

}  // namespace modelfetch
