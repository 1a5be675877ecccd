// Preparing a plan row's file at Go, before anything is placed: the file is brought into the
// staging folder under a temporary name while it is hashed (a RAW file of a folder source is
// hashed where it lies and never copied), re-read when copies are verified, read for its
// metadata, decoded once for its perceptual hash, size, text, meme score and thumbnail, and
// proved against the content hash the plan recorded when it decided about the file.
//
// Runs on the prepare-ahead workers and on the executor's thread at once; every failure or
// refusal removes the temporary file it made, and the user's own file is only ever read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "metadata/file_meta.h"
#include "umbra/phash.h"
#include "importer/go_run.h"
#include "imaging/embedded_previews.h"
#include "imaging/pictures.h"
#include "importer/text_at_import.h"
#include "library/first_look.h"

namespace importer {

// What the meme detector said about a picture; it lives beside the first look at a new
// photo, whose analysers read it.
using MemeVerdict = first_look::MemeVerdict;

// One prepared file, owned by whoever holds the Prepared outcome.
struct StagedFile {
    std::optional<uint64_t> phash;
    metadata::FileMeta meta;
    std::filesystem::path path;  // the file to place: the temporary copy, or the source itself
    std::string hash;
    std::string name;
    std::string source;
    std::optional<MemeVerdict> meme;
    std::optional<RecognizedText> text;
    std::optional<uint32_t> width, height;
    uint64_t bytes = 0;
    bool is_video = false;
    bool at_source = false;  // a folder RAW file: nothing copied, `path` is the user's own file
    // Its thumbnail, made ahead of its row: it takes its name only with the row that records it.
    std::shared_ptr<imaging::ThumbnailDraft> thumbnail;
    // The eight orientation hashes phash is the smallest of: the look-alikes are looked up
    // by them and they are kept beside the hash.
    std::optional<umbra::OrientationHashes> phash_orientations;
};

struct PrepareOutcome {
    enum class Kind { Refused, Failed, Prepared, NotPrepared };
    Kind kind = Kind::NotPrepared;
    std::string sentence;  // Refused and Failed
    std::optional<StagedFile> file;

    static PrepareOutcome refused(std::string s) { return {Kind::Refused, std::move(s), std::nullopt}; }
    static PrepareOutcome failed(std::string s) { return {Kind::Failed, std::move(s), std::nullopt}; }
    static PrepareOutcome prepared(StagedFile f) { return {Kind::Prepared, {}, std::move(f)}; }
    static PrepareOutcome not_prepared() { return {}; }
};

// Where a row's file is.
struct RowSource {
    std::string source;
    std::string name;
    std::optional<std::filesystem::path> staged_path;
};

inline constexpr const char kNoMeaningRefusal[] =
    "Refused: this row carries an action Go has no meaning for, so nothing was done to it.";
inline constexpr const char kEntryGoneRefusal[] =
    "Refused: this entry is not in the archive any more \u2014 the archive has changed since the plan was made, or "
    "the entry is password-protected and cannot be opened. Nothing was done to this row and nothing was written. "
    "Scan the archive again to plan it afresh.";
inline constexpr const char kFingerprintRefusal[] =
    "Refused: this file's contents are not what they were when the plan decided about it \u2014 Orrerium copied "
    "it, re-read every byte, and the fingerprint did not match the one the plan recorded. The copy was thrown away "
    "and the file is exactly where its owner left it. Scan again to decide it afresh.";
inline constexpr const char kVerifyMismatch[] = "verification failed: staged copy does not match source";

// A row's source, or the refusal that is the row's outcome.
Result<RowSource> resolve_row_source(const GoRun& run, int64_t row_id, std::string_view name,
                                     const std::optional<std::filesystem::path>& source_path);

// "qz_<process id>_<n>.tmp" in `folder` (the run's own staging folder), n from the
// process-wide temporary counter.
std::filesystem::path staging_temp_path(const std::filesystem::path& folder);

// The first, waiting half of a preparation: the copy into the staging folder and its re-read
// (an archive entry's copy; a folder RAW file's hash where it lies), in one of the run's copy
// slots. What the second half needs to go on from there.
struct CopiedFile {
    StagedFile file;                      // hash, bytes, name, source, path, at_source, is_video
    std::filesystem::path metadata_source;  // what the metadata reader is told the file came from
    bool raw = false;                     // its pictures are the RAW file's embedded previews
};
// A finished outcome (a refusal, a failure, an empty file), or the file copied so far. A
// copied file not finished is its holder's to remove (unless `at_source`).
using CopyOutcome = std::variant<PrepareOutcome, CopiedFile>;
CopyOutcome copy_staged_file(const GoRun& run, std::string_view source, std::string_view name,
                             const std::optional<std::filesystem::path>& file);
// The second, processor half: the metadata, the one decode and what it serves, the thumbnail,
// and the proof against the plan's fingerprint (a refusal removes the copy).
PrepareOutcome finish_staged_file(const GoRun& run, CopiedFile copied, const std::optional<std::string>& recorded_hash);

// The two halves in a row.
PrepareOutcome prepare_staged_file(const GoRun& run, const std::optional<std::string>& recorded_hash,
                                   std::string_view source, std::string_view name,
                                   const std::optional<std::filesystem::path>& file);

// One plan row as the prepare-ahead pool hands it over.
struct PrepareRow {
    int64_t id = 0;
    std::string name;
    std::optional<std::filesystem::path> source_path;
    std::optional<std::string> recorded_hash;
};

PrepareOutcome prepare_row(const GoRun& run, const PrepareRow& row);
bool prepare_should_stop(const GoRun& run);

// What the workers of one pool share.
struct PreparePool {
    std::vector<PrepareRow> rows;
    std::atomic<std::size_t> next{0};
    std::mutex results_mutex;
    std::vector<std::pair<std::size_t, PrepareOutcome>> results;
};
// One worker: prepares rows by the shared counter until the list ends or the run stops.
void prepare_worker(const GoRun& run, PreparePool& pool);

// Remakes the thumbnail from the whole file (the rescue) into `out`'s draft when it has none yet.
void ensure_thumbnail(const std::filesystem::path& file, const std::filesystem::path& thumbs_folder, StagedFile& out);

// The thumbnail draft of a file made exactly as preparing it at Go makes one (its RAW preview
// or its decode, then the rescue), for a row whose file was not prepared (a held file kept, a
// declined file imported after all): the same bytes, so that the thumbnail a hold made of the
// very file is known by them. None when none could be made.
std::shared_ptr<imaging::ThumbnailDraft> import_thumbnail_draft(const std::filesystem::path& file,
                                                                const std::filesystem::path& thumbs_folder,
                                                                std::string_view hash, std::string_view original_name,
                                                                const metadata::FileMeta& meta);

}  // namespace importer
