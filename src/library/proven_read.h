// Reading a photo's file, or one of its derived copies, for what it shows. A job that records
// what it found in a file as the photo's (its text, a pass, a meme score, tags, an orientation
// vote, an embedding, an enhanced copy) reads the very bytes the photo's row proves, never a
// second opening of the path: the guard proves the file (file_guard.h), its bytes are read once
// through the descriptor proven and checked against the proof again, and they are held in a
// sealed memory file of this process. A reader that goes by a name (a decoder, an EXIF reader)
// is handed that memory file's name, under which nothing but those bytes can ever be read. A
// link at the photo's place, another file swapped in, or one changed after the proof gives no
// bytes at all, only the guard's sentence.
//
// The same holding serves a file that no row names but whose bytes a job records (the meme
// scan of a folder outside the library): it is read once, hashed as read, and what the job
// records (the hash) is what a later act proves it by.
//
// Synchronous, blocking, safe on any thread. A Held keeps its bytes in memory until it is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/file_guard.h"

namespace proven_read {

// What a job reads for a photo: the photo's own file, or one of its derived copies (a screen
// copy, a thumbnail) in its place, with the folders their recorded places lie under. Read from
// the catalog on the job's own thread and handed to the workers, which prove and read it
// without touching the catalog.
struct Source {
    file_guard::Roots roots;
    file_guard::PhotoRow photo;
    std::optional<file_guard::ArtifactRow> copy;  // read instead of the photo's file
};

// The photo's row, with its `tier` copy's when a tier is given; the catalog's sentence when a
// row cannot be read or the photo has no such copy.
Result<Source> photo_source(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                            std::optional<std::string> tier = {});

// Bytes held in a sealed memory file. Movable, not copyable; the memory goes when it is dropped.
class Held {
  public:
    Held() = default;
    ~Held();
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // "/proc/self/fd/<n>": a name any reader of this process may open while this lives; it
    // leads to these bytes alone, which no one can change.
    const std::filesystem::path& path() const { return path_; }
    uint64_t size() const { return size_; }
    const std::string& hash() const { return hash_; }            // BLAKE3 of the bytes
    const std::string& extension() const { return extension_; }  // of the file read, lower-case, no dot
    const std::filesystem::path& read_from() const { return from_; }  // the file the bytes came from

  private:
    friend struct Holder;
    std::filesystem::path path_;
    std::filesystem::path from_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string hash_;
    std::string extension_;
};

// The proven file's bytes, read through its descriptor, checked against the proof (its hash
// when the proof took one, else its length) and held; the refusal (Changed, Unreadable) when
// they are no longer the bytes proven. `act` names the act in a refusal's sentence.
file_guard::Guarded<Held> hold(const file_guard::Proven& proven, file_guard::Act act = file_guard::Act::Examine);

// Proves the source for `act` (Examine where the result is recorded as the photo's) and holds
// its bytes: the copy by its artifact row when the source names one, else the photo's own file
// by its row. The guard's refusal otherwise; nothing is held.
file_guard::Guarded<Held> read(const Source& source, file_guard::Act act = file_guard::Act::Examine);

// A proven photo file read from its start for a digest of the caller's own (a fingerprint another
// program compares it by), in chunks of at most 1 MiB handed to `take` as they are read, never
// held whole. At the end the bytes read must be exactly the proven length and hash to `hash`
// (the BLAKE3 the photo's row records): a proof by length alone is made whole by the bytes
// themselves. `take` answers false to stop before the next chunk. What `take` saw may be
// recorded only when this answers Whole: another file, or one changed while it was read,
// gives the refusal (Content, Changed, Unreadable), and nothing of it is the photo's.
enum class Streamed { Whole, Stopped };
file_guard::Guarded<Streamed> stream(const file_guard::Proven& proven, std::string_view hash,
                                     const std::function<bool(std::span<const uint8_t>)>& take,
                                     file_guard::Act act = file_guard::Act::Examine);

// A photo's own file, by its row, streamed as `stream` streams a proven file: proven first by its
// length (an older version's rewrite settled as the guard settles it), its bytes then made whole
// by the hash the row records as they are read, in one read of the file that is never held
// whole. For a decision taken from what a scan of the bytes finds (which previews a RAW carries):
// what `take` saw is the photo's only when this answers Whole; a link at its place, another file
// or one changed while it was read gives the guard's refusal (the catalog's sentence as Catalog).
file_guard::Guarded<Streamed> stream_photo(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id,
                                           const std::function<bool(std::span<const uint8_t>)>& take,
                                           file_guard::Act act = file_guard::Act::Examine);

// What stands beside a proven file under a name of its folder (a RAW's XMP sidecar), reached
// from the folder the proof holds, never by its path again: opened without following a link,
// and only an ordinary file counts; its bytes are read once, through the descriptor opened, when
// it is 1 byte to `cap` bytes long. A link, a folder or anything else at the name is as nothing
// there: nothing of it is read for the photo. The error when the name cannot be looked at.
struct SideFile {
    bool ordinary = false;              // an ordinary file stands at the name
    std::optional<std::string> bytes;   // its bytes, when it is 1 to `cap` bytes long and reads whole
};
Result<SideFile> read_beside(const file_guard::Proven& file, std::string_view name, uint64_t cap);

// A file found by a walk rather than recorded in a row: opened without following a link at its
// name, an ordinary file only, its bytes read once, hashed as read and held. The error names the
// file and why.
Result<Held> read_found(const std::filesystem::path& path);

}  // namespace proven_read
