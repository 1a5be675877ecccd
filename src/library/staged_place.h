// Giving a staging file its name. A run writes a file of its own under a staging name, proves
// what it holds, and then gives it its real name by a rename; the rename goes by name, so a file
// another program put at the staging name after the proof would take the real name in its
// stead, as if it were the bytes proven. Here a staging file takes its name only as the file
// proven: opened once and held, its bytes read through the descriptor held, and renamed through
// the folder that holds it only while its name still leads to that very file, checked once it
// has its new name. Synchronous, blocking (the proof reads the whole file), safe on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "library/file_guard.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/transfer.h"

namespace library {

// Opens the file `name` of the held folder once, without following a link, and holds it (with
// a descriptor of that folder): an ordinary file, not yet proven of anything; its bytes are
// read, and its name acted on, through what it holds. The refusal says why not.
file_guard::Guarded<file_guard::Proven> open_staged(const HeldFolder& folder, std::string_view name,
                                                    file_guard::Act act = file_guard::Act::Move);

// Holds the file the caller made new as `name` in the held folder and wrote through `fd`, which
// it hands over (closed on a refusal too): held through that very descriptor, never the name
// opened again, so what is re-read and proven of it is the file written, whatever another
// program put at its name since. Refused (Changed) when the name no longer leads to that file,
// or when it is not an ordinary file with that one name.
file_guard::Guarded<file_guard::Proven> hold_written(const HeldFolder& folder, std::string_view name, int fd,
                                                     file_guard::Act act = file_guard::Act::Move);

// Copies `source` into the new file `name` of the held folder (made new, never over anything or
// through a link; the source's permission bits), forced to disk, and holds it through the very
// descriptor it was written through (`hold_written`), re-reading it from the disk through that
// descriptor, never its name opened again: both the bytes read from
// the source and the bytes re-read must hash to `expected_hash` (when empty, the re-read must
// be the bytes read; `hash()` of the copy held is then theirs). With `times` (access and
// modification) the copy is given them before it is re-read and held, as a copy standing in for
// a rename keeps its source's. The copy held, for `place_staged`, which places what was re-read
// and nothing else. On failure what was made is removed (Stage::Copy: "copy failed: <error>",
// Reread: "could not re-read the copy to verify it: <error>", or Mismatch: "the copy did not match
// the file it came from, byte for byte").
std::expected<file_guard::Proven, CopyFailure> copy_staged(const std::filesystem::path& source, const HeldFolder& folder,
                                                           std::string_view name, std::string_view expected_hash,
                                                           SourceOpen how = SourceOpen::Plain,
                                                           const struct timespec* times = nullptr);
// The same from a source already open into the file `name` the caller made new in the held
// folder (a temporary recorded before it was made), open for reading and writing as `fd`,
// which it hands over: copied, re-read through that descriptor and proven as above, and on
// failure removed as that very file.
std::expected<file_guard::Proven, CopyFailure> copy_staged_into(FileReader& reader, const HeldFolder& folder,
                                                                std::string_view name, int fd,
                                                                std::string_view expected_hash,
                                                                const struct timespec* times = nullptr);

// Gives the staging file `staged` holds open the name `name` in the held folder `into`, on the
// same drive, as the file proven and nothing else: it has one name only (a file of another's
// linked in at the staging name is that other file), it holds `size` bytes when a size is
// given, and the bytes read through the descriptor held (now, unless its proof read them)
// hash to `hash`. `record` then receives its identity, as the rename keeps it, before it takes
// the name; it is renamed through the folder its proof holds without replacing anything, only
// while the staging name still leads to that very file, unchanged, and checked to be it once
// it has the name: another file that took the staging name meanwhile goes back where it stood
// (`file_acts::rename_proven`). The identity of the placed file. Taken: something stands at
// `name`; OtherVolume: another drive; Failed: the sentence why (a record refused: its own
// sentence). On any failure nothing has the name, and what stands at the staging name is left
// there.
own_file::Placed<own_file::Identity> place_staged(file_guard::Proven& staged, std::string_view hash,
                                                  std::optional<uint64_t> size, const HeldFolder& into,
                                                  std::string_view name, const own_file::RecordIdentity& record = {});
// The same into the folder the proof of `staged` holds (its destination beside it).
own_file::Placed<own_file::Identity> place_staged(file_guard::Proven& staged, std::string_view hash,
                                                  std::optional<uint64_t> size, std::string_view name,
                                                  const own_file::RecordIdentity& record = {});
// The same for a staging file and its destination named by their paths, each folder held as
// the system resolves it, the staging file opened in its own once.
own_file::Placed<own_file::Identity> place_staged(const std::filesystem::path& staging, std::string_view hash,
                                                  std::optional<uint64_t> size,
                                                  const std::filesystem::path& destination,
                                                  const own_file::RecordIdentity& record = {});

// For tests: `between` runs in this process after the last look at a file about to take its
// real name and before the rename that gives it, with the file's path as it was looked at:
// where another program could put a file of its own at that name. Cleared when dropped.
class BeforeStagedPlaceForTests {
  public:
    explicit BeforeStagedPlaceForTests(std::function<void(const std::filesystem::path& staged)> between);
    ~BeforeStagedPlaceForTests();
    BeforeStagedPlaceForTests(const BeforeStagedPlaceForTests&) = delete;
    BeforeStagedPlaceForTests& operator=(const BeforeStagedPlaceForTests&) = delete;
};
// Runs what a test set with `BeforeStagedPlaceForTests`, if anything.
void reached_staged_place(const std::filesystem::path& staged);

// For tests: `between` runs in this process once a file of the run's own has been written and
// forced to disk under its staging name, before it is held to be proven (`own_file::write_owned`),
// with its path: where another program could rename it away and put a file of its own there.
// Cleared when dropped.
class AfterStagedWrittenForTests {
  public:
    explicit AfterStagedWrittenForTests(std::function<void(const std::filesystem::path& staged)> between);
    ~AfterStagedWrittenForTests();
    AfterStagedWrittenForTests(const AfterStagedWrittenForTests&) = delete;
    AfterStagedWrittenForTests& operator=(const AfterStagedWrittenForTests&) = delete;
};
// Runs what a test set with `AfterStagedWrittenForTests`, if anything.
void reached_staged_written(const std::filesystem::path& staged);

}  // namespace library
