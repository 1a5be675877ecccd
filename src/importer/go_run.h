// The shared state of one Go run of an import plan as the per-file steps read and raise it:
// where the library, its thumbnails and the staging folder are, whether copies are re-read,
// the archive entries the staging step unpacked, the run's stop and pause flags, its
// look-alike index and the companion tallies saved with the plan.
//
// Built once before the first row; read by the prepare-ahead workers and the executor at
// once, so everything they change is atomic or behind a lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "imaging/lookalike_index.h"
#include "settings/settings.h"

namespace importer {

// One archive entry as the staging step left it: where its copy is, or why it was refused.
struct StagedEntry {
    std::string source;  // the row's source text: "<archive>::<entry>"
    std::string name;    // the entry's name inside the archive
    std::optional<std::filesystem::path> staged_path;
    std::optional<std::string> refusal;
};

inline constexpr std::size_t kMaxCompanionRefusalsListed = 50;

// Files routed at once by kind, raised atomically.
struct RoutingTallies {
    std::atomic<uint64_t> memes{0};
    std::atomic<uint64_t> screenshots{0};
    std::atomic<uint64_t> unsure{0};
};

// A declined source a move run may send to the Trash afterwards, with the length and content
// hash it was declined for (empty when unknown: then it is never sent).
struct DeclinedSource {
    std::optional<int64_t> kept_photo_id;
    std::string source_path;
    int64_t declined_id = 0;
    std::string hash;
    uint64_t bytes = 0;
};

// A source a move run may send to the Trash once its photo's row is durable: the plan row it
// settled, and the length and content hash of the bytes its copy was made from (read as the
// copy was made), which the source must still hold when it goes.
struct MovedSource {
    int64_t photo_id = 0;
    std::string source;
    int64_t row_id = 0;
    std::string hash;
    uint64_t bytes = 0;
};

// How many of a run's workers may read and write files at once. The workers that prepare
// rows are as many as the processors the run is granted, but a drive that seeks (or one
// behind a network) serves only a few copies at a time well: each worker holds a slot while
// it copies, re-reads or hashes a file, and decodes without one. The limit may change while
// the run goes on; holders are never interrupted.
class CopySlots {
  public:
    explicit CopySlots(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
    void set_limit(std::size_t limit) {
        {
            std::lock_guard lock(mutex_);
            limit_ = std::max<std::size_t>(limit, 1);
        }
        freed_.notify_all();
    }
    // Held for the life of the object.
    class Held {
      public:
        explicit Held(CopySlots* slots) : slots_(slots) {
            if (!slots_) return;
            std::unique_lock lock(slots_->mutex_);
            slots_->freed_.wait(lock, [&] { return slots_->held_ < slots_->limit_; });
            ++slots_->held_;
        }
        ~Held() {
            if (!slots_) return;
            {
                std::lock_guard lock(slots_->mutex_);
                --slots_->held_;
            }
            slots_->freed_.notify_one();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        CopySlots* slots_;
    };

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t limit_, held_ = 0;
};

struct GoRun {
    std::filesystem::path library_root;
    settings::Settings settings;
    std::filesystem::path staging_folder;
    // The run's own folder inside the staging folder, recorded before it was made, where every
    // staging copy is made (importer/staging_copies.h); a run built without one (a test's) makes
    // them in the staging folder itself.
    std::filesystem::path copies_folder;
    std::filesystem::path thumbs_folder;
    bool verify_copies = true;
    bool archive_source = false;
    std::map<int64_t, StagedEntry> staged_entries;  // by plan row id
    // Shared by the workers of a run that has more workers than copies; none: no limit.
    std::shared_ptr<CopySlots> copy_slots;

    core::SharedFlag stop = core::make_flag();
    core::SharedFlag pause = core::make_flag();
    // Tests only (nothing in the program sets it): called with a row's file just before its
    // copy (or a folder RAW file's hash) begins, on whichever thread makes it.
    std::function<void(const std::filesystem::path&)> before_copy;

    std::shared_ptr<lookalike_index::LockedIndex> lookalikes = std::make_shared<lookalike_index::LockedIndex>();
    uint8_t min_likeness = 90;  // look-alikes at or above this percentage

    // Owned by the executing thread, which alone imports rows one after another.
    std::optional<int64_t> folder_id;
    std::optional<int64_t> batch_id;  // also the run id of its declined rows
    std::string transfer_mode;        // as frozen when Go started
    bool move = false;                // transfer mode "move", ASCII case ignored
    uint64_t imported = 0, replaced = 0, held = 0, declined = 0;
    std::vector<int64_t> handled_rows;                             // archive runs
    std::vector<MovedSource> moved_sources;
    std::vector<DeclinedSource> declined_sources;
    bool details_merged_into_library = false;
    RoutingTallies routed;

    // Companions placed beside their photos, and those that could not be carried with the
    // first fifty of their sentences.
    std::atomic<uint64_t> companions_carried{0};
    std::atomic<uint64_t> companion_refusals{0};
    std::mutex refusal_list_mutex;
    std::vector<std::string> companion_refusal_list;
};

}  // namespace importer
