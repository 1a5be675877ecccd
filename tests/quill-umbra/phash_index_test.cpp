// The look-alike index: what a query reaches, in which order, and that inserts and removals
// keep every entry under exactly its hash's four chunks.
#include <gtest/gtest.h>

#include "umbra/phash_index.h"

namespace quill_umbra_phash_index_test {

using umbra::LookAlike;
using umbra::PhashIndex;

// A hash differing from `h` in `bits[p]` low bits of chunk p.
uint64_t spread(uint64_t h, std::array<int, 4> bits) {
    for (int p = 0; p < 4; ++p)
        for (int b = 0; b < bits[p]; ++b) h ^= uint64_t{1} << (16 * p + b);
    return h;
}

TEST(PhashIndex, LikenessOfDistances) {
    const std::pair<unsigned, int> rows[] = {{0, 100}, {1, 98}, {2, 97}, {3, 95}, {4, 94}, {5, 92}, {6, 91},
                                             {7, 89}, {8, 88}, {10, 84}, {16, 75}, {32, 50}, {64, 0}, {90, 0}};
    for (auto [d, want] : rows) EXPECT_EQ(umbra::likeness_of_distance(d), want) << d;
}

TEST(PhashIndex, QueryOrderReachAndRadius) {
    PhashIndex idx;
    EXPECT_TRUE(idx.query(0x1234, 0).empty());

    const uint64_t q = 0x0123456789ABCDEFull & ~(uint64_t{1} << 63);
    idx.insert(9, q);
    idx.insert(4, q);
    idx.insert(7, spread(q, {2, 2, 2, 1}));   // distance 7, every chunk but one off by two
    idx.insert(8, spread(q, {2, 2, 2, 2}));   // distance 8, no chunk within one bit: out of reach
    idx.insert(5, spread(q, {3, 3, 1, 1}));   // distance 8, reachable
    EXPECT_EQ(idx.query(q, 89), (std::vector<LookAlike>{{4, 100}, {9, 100}, {7, 89}}));
    EXPECT_EQ(idx.query(q, 50), (std::vector<LookAlike>{{4, 100}, {9, 100}, {7, 89}, {5, 88}}));
    EXPECT_EQ(idx.query(q, 100), (std::vector<LookAlike>{{4, 100}, {9, 100}}));
    // Up to distance 3 every hash within the radius is found, one bit off in any chunks.
    idx.insert(3, spread(q, {1, 1, 1, 0}));
    idx.insert(2, spread(q, {0, 1, 0, 1}));
    idx.insert(1, spread(q, {1, 1, 1, 1}));  // distance 4: out of reach at 95
    EXPECT_EQ(idx.query(q, 95), (std::vector<LookAlike>{{4, 100}, {9, 100}, {2, 97}, {3, 95}}));
    EXPECT_EQ(idx.query(q, 94), (std::vector<LookAlike>{{4, 100}, {9, 100}, {2, 97}, {3, 95}, {1, 94}}));
    for (int64_t id : {1, 2, 3}) idx.remove(id);
    EXPECT_EQ(idx.query(q, 255), (std::vector<LookAlike>{{4, 100}, {9, 100}}));
    // Minimum 0: everything the probes reach, none filtered by distance.
    EXPECT_EQ(idx.query(q, 0).size(), 4u);
}

TEST(PhashIndex, ReinsertAndRemoveKeepOneEntryPerId) {
    PhashIndex idx;
    const uint64_t a = 0x00000000FFFF0000ull, b = 0x7FFF000000000FFFull;
    idx.insert(1, a);
    idx.insert(1, b);
    EXPECT_EQ(idx.size(), 1u);
    EXPECT_TRUE(idx.query(a, 95).empty());
    EXPECT_EQ(idx.query(b, 100), (std::vector<LookAlike>{{1, 100}}));
    EXPECT_EQ(idx.bucket_count(), 4u);

    idx.remove(42);  // never inserted
    EXPECT_EQ(idx.size(), 1u);
    idx.remove(1);
    EXPECT_EQ(idx.size(), 0u);
    EXPECT_EQ(idx.bucket_count(), 0u);
    EXPECT_TRUE(idx.query(b, 0).empty());

    idx.insert(2, a);
    idx.insert(3, b);
    idx.clear();
    EXPECT_EQ(idx.size(), 0u);
    EXPECT_EQ(idx.bucket_count(), 0u);
    EXPECT_TRUE(idx.query(a, 0).empty());
}

}  // namespace
