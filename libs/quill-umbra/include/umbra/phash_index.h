// The look-alike index: which ids have a perceptual hash within a likeness of a given one,
// answered from four tables keyed by the hash's 16-bit chunks, without a pass over all
// entries. It holds ids and hashes only.
//
// Likeness of two hashes that differ in d bits: round((1 − d/64) × 100), halves away from
// zero. A query reaches every stored hash within 7 bits (likeness 89) of the asked one; beyond
// that it finds those that agree to within one bit in at least one chunk.
//
// Not thread-safe by itself: a shared index lives behind a mutex taken for one call at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace umbra {

// The likeness percentage of a Hamming distance (0..64; larger counts as 64).
uint8_t likeness_of_distance(unsigned distance);

struct LookAlike {
    int64_t id = 0;
    uint8_t likeness = 0;
    bool operator==(const LookAlike&) const = default;
};

class PhashIndex {
  public:
    // Adds the id with its hash; an id already present is taken out first.
    void insert(int64_t id, uint64_t hash);
    // Takes the id out; an id that is not present changes nothing.
    void remove(int64_t id);
    // Empties the index.
    void clear();
    // The ids whose hash is at least `min_likeness` alike, highest likeness first, equal
    // likeness by the lower id first. A minimum above 100 counts as 100.
    std::vector<LookAlike> query(uint64_t hash, uint8_t min_likeness) const;
    // The same for a picture asked by several hashes (its eight orientation hashes): every id
    // at least `min_likeness` alike to any of them, once, with the highest likeness it has to
    // one of them; in the same order.
    std::vector<LookAlike> query_any(std::span<const uint64_t> hashes, uint8_t min_likeness) const;

    std::size_t size() const { return hashes_.size(); }
    // The number of non-empty bucket lists (for checking that emptied lists go away).
    std::size_t bucket_count() const { return nonempty_; }

  private:
    // Appends the hits of one hash, unsorted and possibly repeated.
    void collect(uint64_t hash, unsigned radius, std::vector<LookAlike>& out) const;
    // A bucket entry carries the id's hash beside it, so a probe compares without a second
    // look-up; `hashes_` stays the one record of which id holds which hash.
    struct Entry {
        int64_t id;
        uint64_t hash;
    };
    // One table per chunk position, 65,536 lists each, made on the first insert.
    std::array<std::vector<std::vector<Entry>>, 4> tables_;
    std::size_t nonempty_ = 0;
    std::unordered_map<int64_t, uint64_t> hashes_;
};

}  // namespace umbra
