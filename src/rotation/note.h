// The two places a photo's orientation note is written: the EXIF block of the library file
// itself, and the XMP side file. Each writes a complete temporary file beside the target,
// forces it to disk and renames it into place, so the target holds the old note or the new
// one, never a mix. The temporary is recorded (own_file::RecordedTemporary) before it is
// created exclusively under a name only that write uses: a file the user keeps beside the
// target is never touched, and a temporary a kill left is removed at the next launch. Call
// them outside any transaction. The error texts are those the turn wraps in its own sentence.
//
// The catalog follows the new note in one transaction, right after the rename: `follow`'s
// writes and the end of the temporary's record land together, so that nothing about the
// turn is written before the record of the rewrite exists. When `follow` or its commit
// fails, the file already holds the new note and the error says the catalog did not follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"

namespace rotation {

// The catalog writes that follow a note written, on the writer's connection, inside its
// transaction.
using FollowNote = std::function<Status(catalog::Connection&)>;
// What `follow` writes beside the rows that prove the rewritten file, recorded with the
// rewrite before the rename (own_file::RecordedTemporary::finish_with): a launch after a kill
// between the rename and `follow` makes the same writes. An empty `step`: nothing more.
struct FollowAtLaunch {
    std::string step;
    core::Json values = core::Json::object();
};

// The bytes a note written into the file itself leaves there, known before the rename (the
// catalog records them, never a second read of the name, which another mover may have taken).
struct NoteBytes {
    int64_t bytes = 0;
    std::string hash;
};
using FollowFileNote = std::function<Status(catalog::Connection&, const NoteBytes&)>;

// Sets EXIF Orientation (tag 0x0112 of the primary image) to `orientation` in the file `proven`
// holds. Only the EXIF block changes; the pixels are never decoded. The new bytes are made from
// the bytes proven, and take the file's place only while its name still leads to the file
// proven, unchanged: a file moved, renamed or replaced meanwhile is refused, and whatever
// stands at the name now stays as it is.
Status write_file_note(catalog::Connection& conn, const file_guard::Proven& proven, uint16_t orientation,
                       const FollowFileNote& follow = {}, const FollowAtLaunch& at_launch = {});

// Sets `tiff:Orientation` in the side file, making the file when it does not exist yet (and
// then registering it as an "xside" companion of the photo). A side file with a row that
// records its content is first proven to hold it (`sidecar_record::prove_before_rewrite`):
// one changed since Orrerium last placed or wrote it is refused with that sentence and kept.
Status write_side_file_note(catalog::Connection& conn, int64_t photo_id, const std::filesystem::path& side_file,
                            uint16_t orientation, const FollowNote& follow = {},
                            const FollowAtLaunch& at_launch = {});

// Registers the launch's writes for a side file a note made from nothing whose rewrite landed
// before a kill: its "xside" companion row. Idempotent, from start-up registration.
void register_landed_side_files();

}  // namespace rotation
