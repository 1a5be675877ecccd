// The library against its catalog, in every direction that losing or mistaking a photo
// would show: the check every test of a command that changes files ends with, and what a
// crash test runs after the program was killed and started again. One implementation, on the
// guard (file_guard.h) and the library check's walk (orphan_scan.h):
//   - every photo row's file is where the row says (no link on the way, inside its root), an
//     ordinary file with the recorded size and the content hash of the bytes it holds now;
//   - every artifact row names a photo that exists and a file of its recorded length there
//     (an original_copy names the photo's own file and length; a derived copy named by a
//     content hash is named by its photo's);
//   - no photo or video file in the library's photo folders, and no file in the derived-copy
//     caches, that no row accounts for (the program's own folders aside, as the library check
//     allows them); no side file there that no row names and no photo beside it owns, and no
//     side file's row whose photo is gone; no file at a content's thumbnail name that no thumb
//     row records (a file held for review and an archived duplicate aside, whose thumbnails go
//     by that name alone);
//   - every file held for review and every archived duplicate is where its row says, with the
//     recorded size and content hash (a RAW the user keeps where it lies aside);
//   - every side file's row of a photo (photo_companions) names an ordinary file there, holding
//     the bytes the row records when it records them;
//   - every undo journal entry that can still be put back finds its files where it says:
//     what it removed is in the Trash or in its quarantine folder, what it moved is at the
//     place it moved it to; and the last filing move of each photo not yet put back names the
//     photo's place now, and a confirmed pass's answer is stamped filed exactly while its
//     filing move stands;
//   - no file move is left half done (file_intents), and no photo is left unproven.
// Reads the files whole (it hashes every photo): meant for tests and small libraries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "settings/settings.h"

namespace library {

struct Discrepancy {
    int64_t photo_id = 0;  // the photo it concerns; 0 for none
    std::string text;      // one readable line
    // What stays the same while the discrepancy does (a photo's without its path, which a
    // move changes): for comparing two looks at one library.
    std::string key;
    bool operator==(const Discrepancy&) const = default;
};

// Every discrepancy, in the order above; empty when the library is consistent. Fails when the
// catalog cannot be opened or read, or is not at the current schema step (the check never
// upgrades a catalog).
Result<std::vector<Discrepancy>> consistency_discrepancies(const std::filesystem::path& library_root,
                                                           const settings::Settings& s = {});

}  // namespace library
