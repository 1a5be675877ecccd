// Taking the entries of a ZIP or RAR archive out, one at a time, in the archive's order.
//
// Two layers, the second built on the first:
//
// 1. `ArchiveReader`: open an archive, step through its entries (name as UTF-8, size as the
//    archive declares it, folder and encrypted flags), and extract the current entry to a
//    path of the caller's choosing. Entries stream through libarchive; ZIP entries stored
//    with Deflate64 (method 9), which libarchive cannot unpack, go through our own decoder
//    (importer/deflate64.h). An extraction writes exactly the declared number of bytes or
//    fails: more data than declared (a zip bomb, a lying header), less data, a bad CRC or
//    damage are all errors, and nothing beyond the declared size (or the caller's cap) is
//    written. The file is fsync'd before success is answered; on failure it is removed.
//    Encrypted entries are never opened. Every extraction counts as the import pipeline's
//    "reading the archive" stage.
//
//      auto reader = ArchiveReader::open(path, ArchiveFormat::Zip);
//      ArchiveEntry e;
//      while (reader->next(e) == ArchiveReader::Step::Entry)
//          if (!e.folder && !e.encrypted) (void)reader->extract(target_for(e), e.size);
//
// 2. `walk_archive_entries`: the walk an import source gets. It picks the reader by the
//    archive's extension (.rar/.cbr: RAR, anything else: ZIP), classifies each entry
//    (`classify_entry`: media, nested archive, side file or nothing), applies the limits
//    (500,000 entries looked at, media up to 4 GiB, side files up to 64 MiB; what a limit
//    leaves out is reported, as are links, empty entries and entries behind damage), passes over
//    entries whose source path the caller already knows, and asks the caller through hooks
//    where to extract each entry it wants. For one entry the hooks run in the order want,
//    extraction, then staged (success) or report (failure) before the next entry's want, all
//    on the calling thread; the stop and pause flags are read before every entry. The walk as
//    a whole never fails: an archive that cannot be opened ends finished with nothing offered
//    and the reason, one that breaks part-way ends finished after the entries before the
//    damage, those of a ZIP's directory that lay behind it reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/call_context.h"
#include "core/result.h"
#include "queue/archive_list.h"
#include "queue/known_sources.h"
#include "lightroom/catalog_notices.h"

namespace queue {

class ArchiveReader {
  public:
    // Fails with the system's sentence when the file cannot be opened, with "not a valid
    // zip: <reason>" / "not a valid rar: <reason>" when it is not such an archive.
    static Result<ArchiveReader> open(const std::filesystem::path& path, queue::ArchiveFormat format);

    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;
    ~ArchiveReader();

    enum class Step {
        Entry,             // `entry` describes the next entry (its name as stored, as UTF-8)
        End,               // no more entries
        Damaged,           // a header could not be read; the entries before it were seen
        EncryptedHeaders,  // the archive's headers are encrypted: nothing can be listed
    };
    Step next(queue::ArchiveEntry& entry);
    // The reader's reason after `Damaged`.
    std::string damage() const;
    // How many entries a ZIP's central directory declares; nothing for a RAR archive or a
    // ZIP whose directory does not read.
    std::optional<uint64_t> declared_entries() const;
    // After `Damaged` in a ZIP: the entries from the damaged one on, as the central directory
    // lists them (at most `limit`); nothing when the directory does not read.
    void unread(const queue::UnreadVisitor& visit, uint64_t limit) const;

    // Writes the current entry's data to `target`, the caller's own temporary file: its name
    // holds `token` (the one the caller recorded or made for it), and it is created, or emptied
    // when the caller made it already (`file_acts::open_own_temporary`: a link, or any other
    // kind of file there, is refused), and forced to disk. At most min(declared size, cap)
    // bytes are ever written; the data must be exactly the declared size. Fails with a
    // sentence; the target is then removed. Not for folders or encrypted entries, and at most
    // once per entry.
    Status extract(const std::filesystem::path& target, std::string_view token, uint64_t cap);

  private:
    struct State;
    explicit ArchiveReader(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// The format the walk reads a file as: RAR for .rar and .cbr (any case), ZIP otherwise.
queue::ArchiveFormat archive_format_for(const std::filesystem::path& archive);

// What an entry of an import source is. The file name is the last component of the entry's
// name ("/" or "\" separated) as text, invalid UTF-8 replaced; none when it is empty, "." or
// "..". The extension is the lower-cased text after its last "." (empty without one). The
// reader gives every name as UTF-8: one stored in another character set is read as ZIP's
// legacy one, code page 437, so that it keeps a readable name and the same one at every pass.
enum class EntryKind { Media, NestedArchive, Sidecar, Skip };
struct EntryClass {
    EntryKind kind = EntryKind::Skip;
    std::string file_name;
    std::string extension;
    bool raw = false;
};
std::optional<std::string> entry_file_name(std::string_view name);
// Whether a Lightroom decision admits an entry name: everything when the folder is empty
// and photos-only is off; with photos-only, nothing inside a Lightroom data folder; with a
// folder, only what lies below it (components compared ASCII case-insensitively).
bool archive_entry_admitted(const lightroom::CatalogDecision& decision, std::string_view name);

// Inside a folder named ".orrerium" (a vault's own) or out of `scope` (the queue row's
// Lightroom decision): Skip. Then RAW extension or picture
// (or video, when wanted): Media; a .zip/.cbz/.rar/.cbr: NestedArchive; .xmp, .json, .thm or
// .aae: Sidecar; anything else: Skip.
EntryClass classify_entry(std::string_view name, bool include_videos, const lightroom::CatalogDecision& scope);

inline constexpr uint64_t kArchiveMediaLimit = 4ull << 30;
inline constexpr uint64_t kArchiveSidecarLimit = 64ull << 20;

// An entry as the hooks see it: `source_path` is the archive path's text, "::" and the
// entry's name as stored; it is what the library records as the file's source.
struct WalkedEntry {
    std::string name;
    std::string file_name;
    std::string source_path;
    uint64_t size = 0;
    bool raw = false;
    std::string problem;  // set for a report; see SkipReason
};
struct ExtractedEntry {
    WalkedEntry entry;
    std::filesystem::path target;
};
// Where a hook wants an entry taken out: a temporary file of the caller's own, whose name holds
// `token` (`ArchiveReader::extract` says what it writes there and what it refuses).
struct ExtractTarget {
    std::filesystem::path path;
    std::string token;
};
enum class EntryFlow { Continue, Stop, Pause };
// Why an entry is not handed over. For all but the first two the walked entry's `problem`
// holds the sentence that says so (for NotExtracted, the extraction's reason).
enum class SkipReason { Encrypted, NestedArchive, NotExtracted, Damaged, Link, BadName, TooLarge, Empty, LeftOut };

// What is said about an archive, or an entry of one, that cannot be read.
// The archive's list of contents does not read; `reason` is the reader's.
std::string unreadable_archive_sentence(std::string_view reason);
// The entry whose header is damaged, and the entries after it, which the reader cannot reach.
std::string damaged_entry_sentence(std::string_view reason);
std::string after_damage_sentence(std::string_view reason);
// Damage in an archive whose entries after it cannot be listed (a RAR archive).
std::string damaged_rest_sentence(std::string_view reason);
inline constexpr const char* kEntryIsLink =
    "a link to another file, not a file of its own \u2014 links inside archives are not imported";
inline constexpr const char* kEntryBadName =
    "its name holds a NUL byte, which no file name can hold, so it cannot be taken out \u2014 extract it with another "
    "program and import it from a folder";
// An entry whose size is 0: nothing is taken out, and Go settles its row without a look.
inline constexpr const char* kEntryEmpty = "it is empty (0 bytes), so there is nothing in it to import";
std::string too_large_sentence(uint64_t declared);
// `left_out` entries after the first `limit`; 0 when the archive does not say how many.
std::string left_out_sentence(uint64_t limit, uint64_t left_out);

struct WalkHooks {
    // Where to extract a media entry; none passes it over. Also asked (its answer ignored)
    // for encrypted media and nested archives just before they are reported.
    std::function<std::optional<ExtractTarget>(const WalkedEntry&)> want;
    // An entry that is not handed over: encrypted, a nested archive, a link, a name no file
    // can have, larger than the limit, empty, wanted but failed to come out (its target already
    // removed), out of reach behind damage, or the first one the entry limit left out.
    std::function<EntryFlow(const WalkedEntry&, SkipReason)> report;
    // A media entry extracted and on disk.
    std::function<EntryFlow(const ExtractedEntry&)> staged;
    // Side files: without `want_sidecar` they are passed over. Failures are silent.
    std::function<std::optional<ExtractTarget>(const WalkedEntry&)> want_sidecar;
    std::function<EntryFlow(const ExtractedEntry&)> sidecar_done;
};

struct WalkOutcome {
    enum class End { Finished, Paused, Stopped } end = End::Finished;
    // Media entries passed over because `known` held their source path (Finished only).
    uint64_t known_skipped = 0;
    // The archive could not be opened or its list of contents does not read: the sentence.
    std::optional<std::string> unreadable;
};

// `known`: source paths already accounted for, compared exactly; may be null.
WalkOutcome walk_archive_entries(const std::filesystem::path& archive, bool include_videos, const lightroom::CatalogDecision& scope,
                                 const queue::KnownSources* known, const core::SharedFlag& stop,
                                 const core::SharedFlag& pause, const WalkHooks& hooks,
                                 uint64_t limit = queue::kArchiveEntryLimit);

}  // namespace queue
