// Sizes and sums of byte counts that never wrap.
#pragma once

#include <cstdint>
#include <limits>

namespace core {

inline constexpr int64_t kGiB = int64_t{1} << 30;

// `a + b`, held at the largest value instead of wrapping past it.
inline int64_t saturating_add(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    return a + b;
}

}  // namespace core
