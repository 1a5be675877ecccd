// Burst stacks: runs of photos one camera took moments apart (each frame at most two seconds
// after the one before it), shown side by side with the frame the best-copy ranking would
// keep marked. A display grouping only: nothing is written, stored or cached, and every call
// works the stacks out afresh from the catalog on its own connection. Stacks are independent
// of the duplicate groups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "library/file_guard.h"

namespace bursts {

// Neighbouring frames further apart than this (in milliseconds) belong to different runs.
inline constexpr int64_t kMaxGapMs = 2000;

struct BurstMember {
    int64_t photo_id = 0;
    std::string original_name;
    std::string taken_at;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::string format;
    bool is_raw_linked = false;
    bool file_exists = false;
    bool crowned = false;
    std::optional<std::string> thumb;
};

struct BurstStack {
    std::string camera_make;
    std::string camera_model;
    std::string started_at;
    std::vector<BurstMember> members;
};
void to_json(core::Json& j, const BurstMember& m);
void to_json(core::Json& j, const BurstStack& s);

// The text after the last "." of a file name, ASCII letters lowered; empty without one.
std::string format_of_name(std::string_view original_name);

// Every stack of the library, by camera and then by time; frames in capture order. `roots`:
// the folders the frames' files and thumbnails lie under (file_guard::Roots::of); the crown
// goes by what each frame's file, proven, says of itself.
Result<std::vector<BurstStack>> list_burst_stacks(catalog::Connection& conn, const file_guard::Roots& roots);

Result<std::vector<BurstStack>> burst_stacks_list(command::CallContext& ctx);

void register_commands(command::CommandTable& table);

}  // namespace bursts
