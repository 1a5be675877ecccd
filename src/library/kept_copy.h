// The copy that stays. Whatever removes copies of a photograph (resolving a duplicate group,
// a keep rule, a sweep, emptying the archive, a cleanup plan) proves, before any copy goes,
// that the copy it keeps holds the bytes its row records: its place (no link followed), its
// length and its content hash, through the guard (file_guard.h). That a file stands at the
// kept copy's name, or that its attributes can be read, proves nothing: an emptied file,
// another photo's bytes or a link to the copy about to go would leave the photograph only in
// the Trash.
//
// And what stands at a place: for a caller that must tell a file that is gone from one it
// cannot reach right now (a drive not mounted, a folder it may not read), or from something
// else standing there. Only a place whose folder is there and answers, with nothing at the
// name (asked twice), is gone. Looking is never a proof that a file is the one a row means.
//
// Everything here is synchronous and blocking (a proof reads the whole file); it writes to
// the catalog only when the guard settles a photo an older version rewrote (prove_photo).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/shared.h"
#include "catalog/sqlite.h"
#include "library/file_guard.h"

namespace kept_copy {

// Which copy stays: a photo (its photos row: a library file, or a linked RAW in the user's
// own folder), an archived duplicate (its duplicates row), or a file recorded elsewhere (a
// stored path, its length and content hash).
struct KeptCopy {
    enum class Kind { Photo, Duplicate, File };
    Kind kind = Kind::Photo;
    int64_t id = 0;           // photos.id or duplicates.id
    std::string stored_path;  // Kind::File
    uint64_t size = 0;
    std::string hash;

    static KeptCopy photo(int64_t photo_id) { return {Kind::Photo, photo_id, {}, 0, {}}; }
    static KeptCopy duplicate(int64_t duplicate_id) { return {Kind::Duplicate, duplicate_id, {}, 0, {}}; }
    static KeptCopy file(std::string stored_path, uint64_t size, std::string hash) {
        return {Kind::File, 0, std::move(stored_path), size, std::move(hash)};
    }
    // The copy a duplicate-group member stands for; none for a member that is neither a photo
    // nor an archived duplicate.
    static std::optional<KeptCopy> of_member(const catalog::GroupMemberRow& member);
    bool operator==(const KeptCopy&) const = default;
};

// The proof that the copy holds its recorded bytes, held open (see file_guard::Proven), or
// the refusal. The refusal's `what` is the guard's; its sentence reads "Orrerium sent no
// other copy to the Trash, because the copy that stays is not proven — <place>: <what>."
// A row that cannot be read is a refusal too (Kind::Catalog).
file_guard::Guarded<file_guard::Proven> prove_kept_copy(catalog::Connection& conn, const file_guard::Roots& roots,
                                                        const KeptCopy& copy);

// The same proof, refused too when the copy that stays is the very file at `leaving` (the
// file about to go), by whatever name that file is reached (a hard link, a second mount, a
// folder the library files into set outside it): a photo's own file is never a copy of itself,
// and sending it away would leave the photo with no file at all.
file_guard::Guarded<file_guard::Proven> prove_kept_copy_apart(catalog::Connection& conn,
                                                              const file_guard::Roots& roots, const KeptCopy& copy,
                                                              const std::filesystem::path& leaving);

// The first library photo holding `hash` whose file is proven and is not the file at
// `leaving` (the copy about to go, compared by its place and by the file it is): the copy
// that stays when `leaving` goes. None when no such photo can be proven. `own_photo`, when
// given, is set to a photo whose proven file is the file at `leaving` itself.
struct LiveCopy {
    int64_t photo_id = 0;
    file_guard::Proven proof;
};
std::optional<LiveCopy> prove_live_copy(catalog::Connection& conn, const file_guard::Roots& roots,
                                        std::string_view hash, const std::filesystem::path& leaving,
                                        std::optional<int64_t>* own_photo = nullptr);

// What stands at an absolute place (no link followed at the place itself).
enum class Standing {
    Ordinary,     // an ordinary file (not a proof of anything about it)
    Gone,         // nothing, in a folder that is there and answers
    Other,        // a folder, a link, a device or a pipe
    Unreachable,  // no answer could be had: the folder is missing or cannot be read, or an error
};
// `within`, when given, is a folder known to answer (the library, whose catalog was just
// read): below it, a place whose folders are missing too is gone, as long as the nearest of
// its folders that is there answers.
Standing look_at(const std::filesystem::path& place, const std::filesystem::path& within = {});

// What stands at each of many places the catalog records files at (every archived copy, say),
// as `look_at` finds it, except that a place is gone only while its folder still holds an
// ordinary file at one of the places recorded in it. A folder at their path where none of them
// stands (the folder renamed away and an empty one made at its path, the empty mount point of a
// drive that is not plugged in, or every one of them deleted by hand) cannot be told from the
// recorded folder away for a while: its places are unreachable, so their rows stay.
std::vector<Standing> look_at_recorded(const std::vector<std::filesystem::path>& places);

}  // namespace kept_copy
