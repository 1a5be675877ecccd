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

TEST(PhashIndex, AskedBySeveralHashesEachIdComesOnceAtItsBest) {
    PhashIndex idx;
    EXPECT_TRUE(idx.query_any(std::vector<uint64_t>{1, 2}, 0).empty());
    const uint64_t a = 0x0123456789ABCDEFull & ~(uint64_t{1} << 63), b = 0x3210FEDCBA987654ull;
    idx.insert(1, a);                         // the first hash asked, to the bit
    idx.insert(2, spread(b, {1, 0, 0, 0}));   // one bit from the second
    idx.insert(3, spread(a, {1, 1, 0, 0}));   // two from the first
    idx.insert(4, spread(b, {1, 1, 1, 1}));   // four from the second: out of reach at 98
    idx.insert(5, 0x5555555555555555ull);     // like neither
    const std::vector<uint64_t> asked{a, b, a};
    EXPECT_EQ(idx.query_any(asked, 98), (std::vector<LookAlike>{{1, 100}, {2, 98}}));
    EXPECT_EQ(idx.query_any(asked, 95), (std::vector<LookAlike>{{1, 100}, {2, 98}, {3, 97}}));
    EXPECT_EQ(idx.query_any(asked, 94), (std::vector<LookAlike>{{1, 100}, {2, 98}, {3, 97}, {4, 94}}));
    // An id near two of the hashes is listed once, at the likeness of the nearer.
    idx.insert(6, spread(a, {0, 0, 0, 2}));
    const std::vector<uint64_t> both{spread(a, {0, 0, 0, 3}), spread(a, {0, 0, 0, 1})};
    EXPECT_EQ(idx.query_any(both, 95), (std::vector<LookAlike>{{1, 98}, {6, 98}, {3, 95}}));
    // One hash asked is the plain query.
    EXPECT_EQ(idx.query_any(std::vector<uint64_t>{a}, 90), idx.query(a, 90));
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
