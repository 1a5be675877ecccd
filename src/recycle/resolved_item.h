// One step of a mass deletion, as the resolving half hands it to the executing half: the
// catalog row it stands for, the files that leave with it, the kept copy that must still be
// on disk, and whether it stands for a linked RAW file in the user's own folder. Items pass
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

struct ItemFileEntry {
    std::filesystem::path path;
    uint64_t bytes = 0;
    // A photo's derived copy (a thumbnail, a screen or Quick-View Copy): the row it is proven
    // by before it goes.
    std::optional<file_guard::ArtifactRow> artifact;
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
    std::optional<std::filesystem::path> guard;
    uint64_t linked = 0;
};

// Number of files, but at least 1: the unit batches count in.
uint64_t item_weight(const ResolvedItem& item);

using ItemSink = std::function<Status(ResolvedItem, recycle::MassOutcome&)>;

}  // namespace recycle
