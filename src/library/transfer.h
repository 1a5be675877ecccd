// Content hashing and the file-moving primitives the whole program uses to put bytes
// somewhere else without ever losing them: a streaming copy that hashes while it copies and
// forces the copy to disk, a verified copy that proves the copy twice against an expected
// content hash and removes a copy that fails, and a move that renames on one file system and
// otherwise copies, proves and only then removes the source.
//
// A content hash is the BLAKE3 of a file's whole contents as 64 lower-case hex characters;
// two files are the same file for the program exactly when these texts are equal.
//
// Every destination handed to the copy and move operations is a name that does not exist
// yet; they create it exclusively and never replace or remove a file they did not create.
// Everything here is synchronous and safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "platform/mounts.h"
#include "settings/settings.h"

struct sqlite3;
struct sqlite3_file;

namespace library {

using Digest = std::array<uint8_t, 32>;

// A failed file operation: what kind of failure, the system's error number when there is
// one, the message in the system's own words (or the program's sentence), and the file or
// folder it concerns.
struct IoError {
    enum class Kind { System, AlreadyExists, InvalidData };
    Kind kind = Kind::System;
    int code = 0;  // errno; 0 when the failure carries no system error number
    std::string message;
    std::filesystem::path path;

    static IoError from_errno(int code, const std::filesystem::path& path);
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The refusal of a name that cannot travel in JSON or the catalog:
// "<path>: its name is not valid UTF-8; rename it and import again". None for a valid name.
std::optional<std::string> utf8_name_refusal(const std::filesystem::path& path);

// ---- chunk size ---------------------------------------------------------------------------

// The largest read and write buffer of a performance mode: 256 KiB, 1 MiB or 4 MiB.
std::size_t chunk_cap(settings::PerfMode mode);
// The file's size, at least 64 KiB, at most the cap; the cap when the size is unknown.
std::size_t chunk_size(std::optional<uint64_t> size, settings::PerfMode mode);
// The same under the performance mode in force now.
std::size_t chunk_size(std::optional<uint64_t> size);

// ---- reading ------------------------------------------------------------------------------

// How a source is opened: an ordinary file, or a catalog this process may have open, which is
// read only through SQLite's own handle (`FileReader::open_catalog`).
enum class SourceOpen { Plain, Catalog };

// An ordinary file opened for reading; others may go on reading, writing and deleting it.
// Devices, pipes and folders are refused ("it is not an ordinary file") so that a read never
// blocks on something that is not a file.
class FileReader {
  public:
    static IoResult<FileReader> open(const std::filesystem::path& path);
    // The file `name` in a held folder, never through a link.
    static IoResult<FileReader> open_in(const HeldFolder& folder, std::string_view name);
    // A SQLite catalog that connections of this process may have open, read through SQLite's
    // own handle. On Linux, closing any descriptor of a file gives up every lock this process
    // holds on it: a descriptor of our own would leave SQLite believing it holds locks it has
    // lost, so that another program finds the catalog unused and removes its log under us.
    // SQLite keeps its handle open for as long as any connection here holds a lock. A link is
    // not followed; only an ordinary file is read.
    static IoResult<FileReader> open_catalog(const std::filesystem::path& path);
    ~FileReader();
    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Up to `into.size()` bytes; 0 at the end of the file.
    IoResult<std::size_t> read(std::span<uint8_t> into);
    // The length the file had when it was opened.
    uint64_t size() const { return size_; }
    // Its permission bits, which a copy keeps.
    mode_t permissions() const { return permissions_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    // Both opens end here: only an ordinary file is read.
    static IoResult<FileReader> from_descriptor(int fd, const std::filesystem::path& path);
    FileReader(int fd, uint64_t size, mode_t permissions, std::filesystem::path path)
        : fd_(fd), size_(size), permissions_(permissions), path_(std::move(path)) {}
    void close_source();
    int fd_ = -1;
    // Set instead of `fd_` for a catalog read through SQLite, which reads at an offset.
    sqlite3* catalog_db_ = nullptr;
    sqlite3_file* catalog_file_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t size_ = 0;
    mode_t permissions_ = 0644;
    std::filesystem::path path_;
};

// The digest of the file's whole contents.
IoResult<Digest> hash_file(const std::filesystem::path& path);
// The same for a catalog this process may have open (see `FileReader::open_catalog`).
IoResult<Digest> hash_catalog_file(const std::filesystem::path& path);
// The same for the file `name` in a held folder (a link there is not followed).
IoResult<Digest> hash_file_in(const HeldFolder& folder, std::string_view name);
// A whole file read into memory in one pass, hashed as it was read.
struct HashedBytes {
    Digest digest{};
    std::vector<uint8_t> bytes;
};
// The file's bytes and their digest; a file longer than `most` bytes is refused
// (InvalidData) before anything is read, so that the caller streams it instead.
IoResult<HashedBytes> read_file_hashed(const std::filesystem::path& path, uint64_t most);
// The same, read into `spare`'s memory when it has room: a caller reading file after file hands
// back the bytes of the one before, so that each lands in pages already there rather than in
// fresh ones the kernel must clear and fault in one by one.
IoResult<HashedBytes> read_file_hashed(const std::filesystem::path& path, uint64_t most, std::vector<uint8_t>&& spare);
// The 64-character lower-case hash text of a digest.
std::string hash_hex(const Digest& digest);

// ---- copying ------------------------------------------------------------------------------

struct Copied {
    Digest digest{};     // of exactly the bytes read from the source
    uint64_t bytes = 0;  // bytes written
    // The copy as it was made and written, for a removal of that very file later on
    // (`file_acts::remove_identified`); none where it could not be looked at.
    std::optional<own_file::Identity> made;
};

// Creates `destination` (which must not exist; the source's permission bits), streams the
// reader into it while hashing, forces it to disk and drops it from the page cache so that a
// re-read proves what the device holds. On failure a destination it created is removed;
// a name that already existed is reported (AlreadyExists) and left alone.
IoResult<Copied> copy_stream(FileReader& reader, const std::filesystem::path& destination,
                             std::optional<uint64_t> size);
IoResult<Copied> copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                           SourceOpen how = SourceOpen::Plain);

// Why a verified copy failed: the sentence, and the file-system error behind it when there
// was one (a full disk, a drive that went away), so that a move can tell the classes apart.
struct CopyFailure {
    enum class Stage { CreateFolder, Copy, Reread, Mismatch, Place };  // Place: putting a proven copy under its name
    Stage stage = Stage::Copy;
    std::string message;
    std::optional<IoError> cause;
};

// ---- moving -------------------------------------------------------------------------------

// The result of a move, or the class of a failed file operation.
struct MoveOutcome {
    enum class Kind { Busy, Unreachable, DiskFull, Failed, Moved };
    Kind kind = Kind::Failed;
    std::string message;  // empty for Moved
    uint64_t bytes = 0;   // Moved only

    static MoveOutcome moved(uint64_t bytes) { return {Kind::Moved, {}, bytes}; }
    static MoveOutcome failed(std::string message) { return {Kind::Failed, std::move(message), 0}; }
};
std::string_view kind_name(MoveOutcome::Kind kind);  // "busy", "unreachable", "disk_full", "failed", "moved"

// Busy (worth another try shortly), Unreachable (the drive or share went away), DiskFull or
// Failed, with the message "<context>: <error>". An error with no system number is Failed.
MoveOutcome classify_io_error(const IoError& error, std::string_view context);

// Moves `source` to `destination` (which must not exist) into the destination's folder held as
// it stands (the folder must be there: only inside Orrerium's own `.orrerium` folder, itself
// still there, is a missing folder made, a cache's bucket; a library folder deleted since is
// refused with "the folder <parent> is not there any more, so nothing was put in it and it was
// not made again", never made again): a
// rename into that folder when `allow_rename` and both lie on one file system, else a verified
// copy into it against `known_hash` (the source is hashed first when that is empty) and only
// then the removal of the source. The rename proves `known_hash` too, when given: the source
// is opened once and held, its bytes read through that descriptor, and it is renamed from its
// folder only as that very file, unchanged (`file_acts::rename_proven`); other bytes, or
// another file put at its name meanwhile, stay where they are and nothing moves. A proven copy whose source cannot be removed is Failed with
// the "BOTH places" sentence and keeps both.
MoveOutcome move_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                      bool allow_rename, std::string_view known_hash);

// The mount point that holds the path; empty when the mount table cannot tell.
std::string volume_key(const std::filesystem::path& path, const platform::SystemRoots& roots = {});
// True when the nearest existing folders of both paths are on one device; false when either
// has no existing ancestor.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether a move of a file from `from` to `to` can have left it at both places: only a copy
// across file systems cut short before its source went does; a rename within one never does.
// So where both places hold the bytes and this is false, the file at `to` is not the one moved
// but another of the same bytes (a copy someone made), and is not taken for it.
bool move_may_leave_both(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace library
