// What every step of a cleanup plan shares: the notes a run keeps for the page (at most this
// many) and how often it tells its progress, in rows or groups.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cleanup {

inline constexpr std::size_t kMaxNotes = 50;
inline constexpr int64_t kProgressEvery = 25;

}  // namespace cleanup
