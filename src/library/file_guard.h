// The one guard before acting on a library file: it proves that the file standing at a
// row's recorded place is the file the row means, or refuses with a sentence and touches
// nothing. Every command that moves, paints, overwrites, moves out, recycles or deletes a
// photo's file (or an artifact's) calls it right before the act and acts on what it proved.
//
// How a file is proven. The recorded place is opened without following links: the library
// folder (or the other root the path lies under, see Roots) is opened as configured, then
// every folder below it and the file itself are opened one name at a time with O_NOFOLLOW,
// so a path that climbs out ("..", an absolute path under no root), goes through a linked
// folder or ends in a link is refused, not followed. The file must be an ordinary file
// holding the recorded number of bytes; for every act but Read its content hash (BLAKE3)
// must also be the one the catalog records for the bytes now on disk. A Read of a photo's file
// may let the matching size stand for the hash; a derived copy's hash is compared for a Read
// too (what it shows stands for the photo).
//
// Which hash is "the bytes now on disk". `photos.hash` is the hash of the bytes as imported
// and never changes when the program rewrites the library copy in place. Every in-place
// writer records the file's new hash and size with `record_content` in the same transaction
// as its other catalog writes; `photos.content_hash` then holds it (NULL: the file still
// holds the imported bytes). Photos that a version before this record may have rewritten
// are listed in `photo_content_unproven`; for them the guard accepts the imported hash, or
// the file the program's own records prove to be the imported bytes with only their
// metadata rewritten (a verified write-back or sidecar backup, or the import's source file
// still in place, holding the same picture data), and records what it proved. Anything
// else about such a photo is refused for every act but Read: arbitrary bytes are never
// adopted as the photo.
//
// What a caller does with the answer. `Proven` keeps the file open (and the folder that
// holds it) so that the act works on the very file proven: read it through `fd()`, rename
// or unlink it through `folder_fd()` and `name()`, or, where a path-based primitive does the
// act, call `still_the_same()` right before it. The proven hash is what a cross-volume copy
// proves its copy against (never `photos.hash`).
//
// Everything here is synchronous, blocking (hashing reads the whole file) and safe on any
// thread; nothing writes to the catalog except `record_content` and the settling of an
// unproven photo by `prove_photo(conn, ...)`, which joins the caller's transaction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "library/own_file.h"
#include "settings/settings.h"

namespace file_guard {

// What the caller is about to do; every act but Read needs the content hash. Render reads the
// file into a new picture that is then recorded as the photo's own (a thumbnail, a working
// copy): a picture of other bytes would stand for the photo, so the content is proven too.
// Export reads it to write it out of the library under the photo's name (a copy, a picture
// in another format, a manifest line with its hash): other bytes would leave as the photo.
// Examine reads it for what it shows (its text, a meme score, tags, an embedding), which is
// then recorded as the photo's: for the same reason, the content is proven.
enum class Act { Read, Render, Export, Move, MoveOut, Paint, Overwrite, Recycle, Delete, Examine };
// "read", "make a picture from", "export", "move", "move out of the library", "change",
// "overwrite", "send to the Trash", "delete", "read": the verb of the refusal sentence.
std::string_view act_verb(Act act);

// The folders a recorded path may lie under. A relative path lies under `library`; a path
// stored whole (a photo filed into the video folder or the RAW vault outside the library)
// must lie under one of `others` (compared name by name) and is opened from there.
struct Roots {
    std::filesystem::path library;
    std::vector<std::filesystem::path> others;

    // The library with the settings' video folder, RAW vault, duplicates archive and the
    // sorting folders set outside it (memes and their archive, screenshots, unsure).
    static Roots of(const std::filesystem::path& library_root, const settings::Settings& s);
    // The library alone.
    static Roots library_only(const std::filesystem::path& library_root);
};

// What the guard needs of a photos row.
struct PhotoRow {
    int64_t id = 0;
    std::string rel_path;                      // as stored
    std::string hash;                          // of the bytes as imported
    std::optional<std::string> content_hash;   // of the bytes now, when they are not the imported ones
    int64_t size = 0;                          // of the file now
    bool raw_linked = false;                   // the file is the user's own, at `linked_path`
    std::string linked_path;
    bool unproven = false;                     // listed in photo_content_unproven
    std::optional<int64_t> recorded_bytes;     // ... with the length an older writer recorded

    // The hash the file must have now.
    const std::string& current_hash() const { return content_hash ? *content_hash : hash; }
};
// The row, or "Orrerium could not read photo <id> from the catalog: <error>" (a missing row:
// "photo <id> is no longer in the catalog").
Result<PhotoRow> read_photo(catalog::Connection& conn, int64_t photo_id);

// What the guard needs of an artifacts row: a derived copy is proven by place, length and the
// hash its writer recorded, for every act (a read included). A row written before copies kept
// their hash has none and proves nothing: such a copy is never moved, overwritten or removed,
// and what shows it makes a new copy under a name of its own.
struct ArtifactRow {
    int64_t photo_id = 0;
    std::string tier;
    std::string rel_path;
    int64_t bytes = 0;
    std::optional<std::string> content_hash;  // of the bytes its writer put there
};
Result<ArtifactRow> read_artifact(catalog::Connection& conn, int64_t photo_id, std::string_view tier);

struct Refusal {
    enum class Kind {
        Catalog,     // the row could not be read
        Outside,     // the recorded place climbs out of its root or lies under none
        Missing,     // nothing is there
        Link,        // the file, or a folder on its way, is a link
        NotPlain,    // a folder, device or pipe stands there
        Size,        // another length
        Content,     // other bytes
        Unproven,    // rewritten by an older version and not provable now
        Unreadable,  // the system refused to open or read it
        Changed,     // `still_the_same`: the name now leads elsewhere
    };
    Kind kind = Kind::Catalog;
    std::string sentence;  // "Orrerium did not <verb> <path>: <what differs>. Nothing was changed."
    std::string what;      // <what differs> alone
};
template <class T>
using Guarded = std::expected<T, Refusal>;

// What a proven file was, enough to tell later without reading it again whether a name still
// leads to that very file unchanged: the file system and file it is, its length and its
// modification time, and the time its inode last changed (which no one can set back: a
// rewrite at the same length with the modification time put back still moves it).
// Copyable; holds nothing open, so an act over many files may keep one for each of them
// between its proofs and its acts.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    std::optional<int64_t> birth_ns;  // where the file system gives it: a new file on a freed inode has another
    bool operator==(const Identity&) const = default;
};

// An identity as text ("<device>:<inode>:<size>:<mtime ns>:<ctime ns>:<birth ns or ->"), for a
// record that must outlive the process: after a kill, a file whose identity is no longer the one
// recorded when it was proven has been moved, renamed away and back, or changed since (its inode
// change time moves with any of them). It never proves a file is the one proven, only that a file
// is not: an act that needs the file proves it again by its bytes. None for text of another form.
std::string identity_record(const Identity& identity);
std::optional<Identity> parse_identity_record(std::string_view text);

// A proven file, held open. Movable, not copyable; closes its descriptors when dropped.
class Proven {
  public:
    Proven() = default;
    ~Proven();
    Proven(Proven&& other) noexcept;
    Proven& operator=(Proven&& other) noexcept;
    Proven(const Proven&) = delete;
    Proven& operator=(const Proven&) = delete;

    const std::filesystem::path& path() const { return path_; }  // absolute, as opened
    int fd() const { return fd_; }                 // the file, read-only
    int folder_fd() const { return folder_fd_; }   // the folder that holds it
    const std::string& name() const { return name_; }  // its name in that folder
    uint64_t size() const { return size_; }
    // The proven content hash; empty for a Read proven by its size.
    const std::string& hash() const { return hash_; }
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }
    Identity identity() const { return Identity{dev_, ino_, size_, mtime_ns_, ctime_ns_, birth_ns_}; }
    // The same, as a rename keeps it (own_file.h): for recording before the proven file moves.
    own_file::Identity moved_identity() const;

    // Whether the name in the held folder still leads to the file proven, unchanged: its whole
    // identity as proven (device, inode, size, modification time, birth time where there is one,
    // and the inode's change time, so a file rewritten with its times put back is refused); for
    // acts that must go by name after the proof. A chmod or a new extended attribute since the
    // proof refuses the act too: nothing of Orrerium's changes either between a proof and its
    // act, and a refusal leaves the file where it is. Only before the file proven is renamed:
    // a rename moves the change time.
    Guarded<void> still_the_same() const;
    // The same, and the held file as its descriptor shows it still has the whole identity the
    // proof took, its inode's change time included: no write has reached it since. For a file
    // proven by its hash and then read through `fd()` by a reader that goes by a name, too
    // large to hold (a video): what was read is the bytes proven.
    Guarded<void> unchanged() const;
    // The hash of the held file, computed now when the proof went by size.
    Guarded<std::string> content_hash();
    // The held file's whole contents read through `fd()`, when they are still the bytes
    // proven (their hash when the proof took one, else their length); the refusal (Changed,
    // Unreadable) when not. An in-place writer rewrites these bytes, never a second read of
    // the path.
    Guarded<std::vector<uint8_t>> read_whole() const;

  private:
    friend class Opener;
    std::filesystem::path path_;
    std::string shown_;
    Act act_ = Act::Read;
    int fd_ = -1;
    int folder_fd_ = -1;
    std::string name_;
    uint64_t size_ = 0;
    std::string hash_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int64_t mtime_ns_ = 0;
    int64_t ctime_ns_ = 0;
    std::optional<int64_t> birth_ns_;
};

// A photo's file. With a connection, an unproven photo is settled when its file can be
// proven (and recorded so); without one, nothing is written.
Guarded<Proven> prove_photo(catalog::Connection& conn, const Roots& roots, int64_t photo_id, Act act);
Guarded<Proven> prove_photo(catalog::Connection& conn, const Roots& roots, const PhotoRow& row, Act act);
Guarded<Proven> prove_photo(const Roots& roots, const PhotoRow& row, Act act);
// An artifact's file: by its length and recorded hash, for every act; a row without a hash is
// refused (Refusal::Kind::Unproven).
Guarded<Proven> prove_artifact(const Roots& roots, const ArtifactRow& row, Act act);

// Any recorded file: the stored path, its expected length and (for acts but Read) hash;
// `shown` names it in the sentence (the stored path when empty).
Guarded<Proven> prove_file(const Roots& roots, std::string_view stored_path, uint64_t size, std::string_view hash,
                           Act act, std::string_view shown = {});

// A file found on disk rather than recorded in a row, at `relative` below the library root
// as the file system spells it (its names are taken as they are, no white space trimmed);
// proven as `prove_file` proves a recorded one.
Guarded<Proven> prove_file_named(const Roots& roots, const std::filesystem::path& relative, uint64_t size,
                                 std::string_view hash, Act act, std::string_view shown = {});

// A file a run moved by a rename and recorded no bytes for (a user's file outside the library
// that the run moved by its name), at `relative` below the root as for `prove_file_named`:
// proven by the identity the rename kept, one of `identities` (recorded before the rename),
// checked whole: device and inode, length, modification time and, where the file system keeps
// it, birth time. A new file that took a freed inode number is refused, and so is every file an
// old record of device and inode alone names (`own_file::Identity::whole` false): nothing proves
// it is the one moved. A file a row records bytes for is proven by them.
Guarded<Proven> prove_renamed(const Roots& roots, const std::filesystem::path& relative,
                              const std::vector<own_file::Identity>& identities, Act act,
                              std::string_view shown = {});

// A file outside every root that no row of the library names but whose bytes a job recorded
// when it read them (a meme-scan candidate in a folder of the user's), at the whole `path` the
// job stored: every folder from the file system's root down and the file itself opened one
// name at a time without following a link, then proven as `prove_file` proves a recorded one
// (its length and, for every act but Read, the hash recorded). A path that is not whole or
// climbs is refused (Outside).
Guarded<Proven> prove_found(const std::filesystem::path& path, uint64_t size, std::string_view hash, Act act,
                            std::string_view shown = {});

// A catalog file that SQLite connections of this process may hold open (a vault's live
// catalog), proven at `relative` below the root as `prove_file_named` proves a file, without
// a descriptor of Orrerium's own on it: on Linux, closing any descriptor of a file gives up
// every lock this process holds on it, so that SQLite would believe it holds locks it has lost
// and another program could take the catalog for unused and remove its log. The folders on
// the way are opened as for every proof, the file itself only looked at by its name and read
// through SQLite's handle (`library::FileReader::open_catalog`); it must be the same file,
// unchanged, before and after the read. Gives what was proven, for `remove_proven`.
Guarded<Identity> prove_catalog_named(const Roots& roots, const std::filesystem::path& relative, uint64_t size,
                                      std::string_view hash, Act act, std::string_view shown = {});

// What stands at `relative` below the root (reached as for `prove_file_named`), looked at by
// its name without opening it: its identity when it is an ordinary file, the refusal otherwise.
// Not a proof of what it holds: only for a file whose bytes nothing records and no act reads,
// such as SQLite's index beside a catalog (which connections of this process may hold locks
// on), before `remove_proven` removes it while its name still leads to that file.
Guarded<Identity> look_named(const Roots& roots, const std::filesystem::path& relative, Act act,
                             std::string_view shown = {});

// Deletes the file at `relative` below the library root (spelt and reached as for
// `prove_file_named`, no link followed) by its name in the folder that holds it, only while
// that name still leads to the file `proven` describes, unchanged; otherwise the refusal
// `still_the_same` gives (or the one of reaching it: a link standing there, nothing there),
// and nothing is deleted. Unlike `still_the_same` it also compares the inode's change time:
// between a proof and a deletion nothing of Orrerium's touches the file, so any change to it
// (even a same-length rewrite with its modification time set back) keeps it. For an act that proves many files first and deletes them later
// without holding each one open. The file is never opened, so a catalog proven by
// `prove_catalog_named` is removed with it.
Guarded<void> remove_proven(const Roots& roots, const std::filesystem::path& relative, const Identity& proven,
                            std::string_view shown = {});

// Opens the recorded place without following links, without proving anything about the
// file: an ordinary file, or the refusal why not (for callers that look before they decide,
// such as crash repair and the consistency check).
Guarded<Proven> open_recorded(const Roots& roots, std::string_view stored_path, Act act, std::string_view shown = {});

// The absolute place a stored path names under the roots, or the refusal (Outside) when it
// climbs out or lies under none. Nothing is opened.
Guarded<std::filesystem::path> place_of(const Roots& roots, std::string_view stored_path, Act act,
                                        std::string_view shown = {});

// After an in-place write of a photo's library file: records the bytes now on disk
// (`content_hash` NULL again when they are the imported bytes), its size in `photos.size`
// and in the original_copy artifact, and takes the photo off the unproven list. Call it in
// the transaction of the writer's other catalog writes.
Status record_content(catalog::Connection& conn, int64_t photo_id, std::string_view content_hash, uint64_t size);

// The hash of everything in a JPEG or PNG except its metadata (JPEG APPn and COM segments,
// PNG text, EXIF and time chunks), which the program's in-place writers never touch; none
// for another format or a damaged file.
std::optional<std::string> picture_data_hash(std::string_view bytes);

}  // namespace file_guard
