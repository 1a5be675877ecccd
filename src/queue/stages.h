// Timing of the ten import pipeline stages for the live activity view: per stage the files
// in flight (the governor's published counters), the files finished and the total time
// spent, all lock-free atomics shared by every thread of the pipeline.
//
// A stage is begun and ended by a `StageTimer`: one in-flight increment matched by exactly one
// decrement on every way out, failures included.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "governor/reports.h"

namespace queue {

enum class Stage : std::size_t {
    LookingThroughFolder = 0,
    ReadingArchive = 1,
    CopyingHashing = 2,
    Verifying = 3,
    Fingerprinting = 4,
    MakingThumbnails = 5,
    CheckingLibrary = 6,
    Filing = 7,
    WritingCatalog = 8,
    CopyingArchiveFirst = 9,
};

inline std::array<std::atomic<uint64_t>, governor::kImportStages> STAGE_COMPLETED{};
inline std::array<std::atomic<uint64_t>, governor::kImportStages> STAGE_TOTAL_NS{};

// Raises the stage's in-flight count and returns the start instant.
std::chrono::steady_clock::time_point stage_begin(Stage stage);
// Adds the time since `started` to the stage's total, one to its completed count, and lowers
// its in-flight count.
void stage_done(Stage stage, std::chrono::steady_clock::time_point started);

class StageTimer {
  public:
    explicit StageTimer(Stage stage) : stage_(stage), started_(stage_begin(stage)) {}
    ~StageTimer() { finish(); }
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;
    // Ends the stage now; later calls and the destructor do nothing.
    void finish() {
        if (open_) stage_done(stage_, started_);
        open_ = false;
    }

  private:
    Stage stage_;
    std::chrono::steady_clock::time_point started_;
    bool open_ = true;
};

}  // namespace queue
