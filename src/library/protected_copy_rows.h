// The protected copy as the catalog records it: a file a protected-copy row of a photo names is
// a file of the protected copy wherever it lies, also once the settings name another folder for
// the copy (its files, and their rows, stay where they were made).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"

namespace library {

// None when `path` may be changed for the photo, else the sentence that refuses it: `path` lies
// inside the protected copy the settings publish, or is (by what it is, under any name) a file
// one of the photo's protected-copy rows records. A catalog that cannot say refuses.
std::optional<std::string> refuse_protected_copy_file(catalog::Connection& conn, int64_t photo_id,
                                                      const std::filesystem::path& path);

// Whether the protected-copy file `copy` of the photo still holds the bytes its row says it was
// proven to hold (`size`, `hash`: the BLAKE3 of the file as the copy run or a later writer left
// it). Told by those bytes, read whole through the file opened without following a link, the
// first time and whenever the file is not, by its whole identity, the very file last proven so:
// the same device, inode, length, modification and birth times, and the inode's change time,
// which any write moves and no program sets back. The identity of a file found holding the bytes
// is kept with the row (`proven_identity`), so an unchanged copy is not read again by every
// analysis. A link, a file of other bytes or one that changed while it was read is not held.
Result<bool> protected_copy_holds(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& copy,
                                  uint64_t size, std::string_view hash);

// The one writer of what a protected-copy file holds, once the program wrote new bytes into it
// (a write-back of details, its undo, a launch finishing a rewrite a kill cut short): the rows
// naming the copy record its new length and hash (`bytes`, `content_hash`; `hash` stays the
// photo's identity), and forget the identity the copy was last proven by, so the next look
// reads the file whole and proves it by those bytes. Called inside the step that records the
// write, so the row and the write's record are one. The rows are those of `photo_id` when given,
// of those naming `vault_path` when given (as the row stores it), of both when both are; at least
// one must be. Answers how many rows it changed.
struct ProtectedCopyRows {
    std::optional<int64_t> photo_id;
    std::optional<std::string> vault_path;
};
Result<int64_t> record_protected_copy_bytes(catalog::Connection& conn, const ProtectedCopyRows& rows,
                                            std::string_view content_hash, uint64_t size);

}  // namespace library
