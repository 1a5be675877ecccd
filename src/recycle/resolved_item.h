// One step of a mass deletion, as the resolving half hands it to the executing half: the
// catalog row it stands for, the files that leave with it, the kept copy that must be proven
// first, and whether it stands for a linked RAW file in the user's own folder. Items pass
// one at a time through an item sink; the sink's error ends the producer at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "library/file_guard.h"
#include "library/kept_copy.h"
#include "recycle/mass_outcome.h"

namespace recycle {

struct OrphanFileTarget {};
struct ArchivedDuplicateTarget {
    int64_t duplicate_id = 0;
};
struct HeldReviewTarget {
    int64_t review_id = 0;
};
struct LibraryPhotoTarget {
    int64_t photo_id = 0;
    std::string hash;
};
struct GroupMemberDuplicateTarget {
    int64_t member_id = 0;
    std::optional<int64_t> duplicate_id;
};
struct GroupResolutionTarget {
    int64_t group_id = 0;
    std::vector<int64_t> kept_member_ids;
};
struct MemeCandidateTarget {
    int64_t candidate_id = 0;
};

using ItemTarget = std::variant<OrphanFileTarget, ArchivedDuplicateTarget, HeldReviewTarget, LibraryPhotoTarget,
                                GroupMemberDuplicateTarget, GroupResolutionTarget, MemeCandidateTarget>;

// A side file that came in with a photo (photo_companions): it leaves with the photo only
// while it holds the length and content its row recorded.
struct CompanionFile {
    int64_t id = 0;
    std::string hash;
};

struct ItemFileEntry {
    std::filesystem::path path;
    uint64_t bytes = 0;
    // A photo's derived copy (a thumbnail, a screen or Quick-View Copy): the row it is proven
    // by before it goes.
    std::optional<file_guard::ArtifactRow> artifact;
    std::optional<CompanionFile> companion;
};

// The metadata of `source` (a library photo, or an archived duplicate) goes into the kept
// photo before the source leaves.
struct MergeFromPhoto {
    int64_t photo_id = 0;
};
struct MergeFromDuplicate {
    int64_t duplicate_id = 0;
};
struct ItemMerge {
    int64_t kept_photo_id = 0;
    std::variant<MergeFromPhoto, MergeFromDuplicate> source;
};

struct ResolvedItem {
    std::optional<ItemMerge> merge;
    ItemTarget target;
    std::vector<ItemFileEntry> files;
    // The copy that stays while this one goes: proven (kept_copy.h) before anything of the
    // item moves; a group's resolution is not applied while it is not proven.
    std::optional<kept_copy::KeptCopy> keep;
    uint64_t linked = 0;
    // Derived copies of the photo that other rows used when it was listed: the tidying after
    // the run proves them by these rows once no row uses their content any more.
    std::vector<file_guard::ArtifactRow> shared_copies;
    // The caller's own name for the item, handed back in `MassRun::settled`.
    std::optional<int64_t> tag;
};

// Number of files, but at least 1: the unit batches count in.
uint64_t item_weight(const ResolvedItem& item);

using ItemSink = std::function<Status(ResolvedItem, recycle::MassOutcome&)>;

}  // namespace recycle
