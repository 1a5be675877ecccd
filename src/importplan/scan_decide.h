// The per-file core of an import scan: what is read from one file (its facts) and what the
// plan decides about it against the library (import it, replace a held copy with it, decline
// it with or without carrying its details over, or hold it for a person), with the sentence
// the plan keeps to say why.
//
// Facts are read on the scan's workers and touch only the file. Decisions run on the scan's
// own thread with its connection, in ordinal order; the look-alike index is locked for each
// query only. Nothing here fails: an unreadable file is held, a failed look-up falls through
// to the next test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/sqlite.h"
#include "imaging/lookalike_index.h"
#include "importer/decline.h"
#include "importplan/scan_categories.h"
#include "library/file_guard.h"
#include "metadata/file_meta.h"
#include "umbra/glance.h"

namespace importer {
class CopySlots;
}

namespace importplan {

inline constexpr std::string_view kSentenceUnreadable =
    "Held: Orrerium could not read this file when it made the plan. Nothing was decided about it.";
inline constexpr std::string_view kSentenceSameBytes =
    "Not imported: this is byte-for-byte the same file as one Orrerium already holds, so it carries nothing the "
    "kept copy does not have. No second copy was written.";
inline constexpr std::string_view kSentenceOwnFile = importer::kOwnFileLeftInPlace;
inline constexpr std::string_view kSentenceLastCopy =
    "Importing: Orrerium has a catalog row for these exact bytes but the file it names is gone, so this is the only "
    "copy left. A catalog that has just lost a file is not one to decline another on the word of.";
inline constexpr std::string_view kSentenceLowInformation =
    "Importing: this picture's fingerprint is one thousands of unrelated images share, so a match on it proves "
    "nothing. It is admitted without asking rather than held.";
// A JPEG whose file ends before its picture does: nothing is wrong with the copy, but the user
// is told before Go that the file itself is damaged, while the source may still be at hand.
inline constexpr std::string_view kSentenceCutShort =
    "Importing, damaged: this JPEG is cut short — the file ends partway through its picture, so it was damaged "
    "before Orrerium read it (by a copy, a download or a card taken out too early). It comes into the library "
    "exactly as it is, but no picture can be shown from it. If you still have a whole copy, import that one too.";
inline constexpr std::string_view kSentenceOwnCounterpart =
    "Held for review: the only thing this matched is its own RAW/JPEG counterpart, which is one photograph with two "
    "files rather than a duplicate. It is held, never declined.";
inline constexpr std::string_view kSentenceUndecided =
    "Held for review: this looks like a photograph Orrerium already holds, but the keep rule genuinely cannot say "
    "which is better. It will be imported and held so a person can decide \u2014 never guessed.";
inline constexpr std::string_view kSentenceLowerQuality =
    "Not imported: this is the same photograph at lower quality than the copy Orrerium already holds. Its details "
    "were merged into the kept copy. No second copy was written.";
inline constexpr std::string_view kSentenceHigherQuality =
    "Importing: this is the same photograph at HIGHER quality than the copy Orrerium already holds, so it becomes "
    "the best copy and the copy held today is superseded.";

// One file of the source as the walk hands it to the decision.
struct ScanEntry {
    int64_t ordinal = 0;
    std::string folder;           // relative to the source root; empty for an archive entry
    std::string name;             // the file name, or the entry's path inside the archive
    std::filesystem::path path;   // where the bytes are read
    std::filesystem::path origin; // the name side files are looked for under
    int64_t bytes = 0;
    bool raw = false;
    bool video = false;
    std::optional<std::string> refusal;  // a file refused before anything is read
};

struct FileFacts {
    std::string fingerprint;  // "<size>:<unix seconds of last write>"
    std::optional<std::string> hash;
    std::optional<uint64_t> phash;
    std::optional<uint32_t> width, height;
    metadata::FileMeta metadata;
    bool has_embedded_original = false;
    // A decoded plain picture without camera EXIF: what the meme detector says of it, for the
    // row's expected category.
    std::optional<MemeLook> meme;
    std::optional<umbra::OrientationHashes> phash_orientations;  // what the look-alikes are looked up by
    // A JPEG the decoders could not read whose file ends before its end marker.
    bool cut_short = false;
    // The closer look of the picture as its thumbnail shows it, from the decode the facts
    // were read with (none when nothing decoded): what tells the same photograph from one
    // that only hashes alike.
    std::optional<umbra::Looks> glance;
};

struct PlanRow {
    std::optional<int64_t> steward_photo_id;
    std::string rel_dir;
    std::string name;
    std::string hash;
    std::string refusal;
    std::string fingerprint;
    std::optional<std::string> meta_plan_json;
    std::string action;
    int64_t ordinal = 0;
    int64_t bytes = 0;
    bool has_embedded_original = false;
};

// "<bytes>:<seconds>", the seconds 0 when the time cannot be read or lies before 1970.
std::string file_fingerprint(const std::filesystem::path& path, int64_t bytes);

// `reads`, when given, bounds how many files are read from the drive at once: the reading of
// the file's bytes holds one of its slots, the decoding and everything after it none.
FileFacts read_file_facts(const ScanEntry& entry, importer::CopySlots* reads = nullptr);

// What reading a file's facts holds in memory at most, as near as its header tells before a
// pixel of it is decoded: the bytes read whole and the decoded pixels, with the largest of
// what the reading's stages hold beside them one after another (for a HEIF or AVIF the
// decoder's own planes of the whole picture, the detector's grey copy, the words' reading
// when they are read during the scan). A file whose header cannot be read counts as a large
// picture.
std::size_t facts_memory_need(const ScanEntry& entry);

// While one lives on a thread that reads files' facts one after another, each picture's bytes
// are read into the memory of the one before, kept once its reading is over: a camera file is
// a thousand pages or more, which fresh memory would have the kernel clear and fault in for
// every file. When it ends, what was kept goes; a thread without one keeps nothing.
class KeepingReads {
  public:
    KeepingReads();
    ~KeepingReads();
    KeepingReads(const KeepingReads&) = delete;
    KeepingReads& operator=(const KeepingReads&) = delete;
};
// What this thread keeps so, and letting go of it (before it waits, or to make room).
std::size_t kept_read_bytes();
void let_kept_read_go();

// The likeness threshold brought into 95..100.
uint8_t clamp_likeness(int64_t threshold);

// `roots`: where the held photos' files and thumbnails are proven.
PlanRow decide_file(catalog::Connection& conn, const std::filesystem::path& library_root,
                    const file_guard::Roots& roots, lookalike_index::LockedIndex& index, uint8_t threshold,
                    const FileFacts& facts, const ScanEntry& entry);

// Whether merging the file's details into the held photo would fill anything, and the plan's
// JSON when it would. The merge is tried for real and rolled back.
struct HarvestPlan {
    bool carries = false;
    std::string json;
};
HarvestPlan plan_metadata_harvest(catalog::Connection& conn, int64_t held_photo_id, const metadata::FileMeta& meta,
                                  std::string_view name, std::string_view folder);

// "decline_harvest" with the plan when it carries, else "decline_skip" without one.
std::pair<std::string, std::optional<std::string>> decline_action(catalog::Connection& conn, int64_t held_photo_id,
                                                                  const metadata::FileMeta& meta,
                                                                  std::string_view name, std::string_view folder);

PlanRow make_plan_row(const ScanEntry& entry, const FileFacts& facts, std::string action, std::string_view sentence,
                      std::optional<int64_t> steward_photo_id, std::optional<std::string> meta_plan);

}  // namespace importplan
