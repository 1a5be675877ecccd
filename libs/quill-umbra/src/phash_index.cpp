#include "umbra/phash_index.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace umbra {

namespace {

uint16_t chunk(uint64_t hash, unsigned p) { return static_cast<uint16_t>(hash >> (16 * p)); }

// The largest distance whose likeness still reaches the minimum (0 when even 0 falls short).
unsigned radius_for(uint8_t min_likeness) {
    unsigned r = 0;
    for (unsigned b = 0; b <= 64; ++b) {
        if (likeness_of_distance(b) < min_likeness) break;
        r = b;
    }
    return r;
}

}  // namespace

uint8_t likeness_of_distance(unsigned distance) {
    const double d = std::min(distance, 64u);
    const double v = std::round((1.0 - d / 64.0) * 100.0);  // std::round rounds halves away from zero
    return static_cast<uint8_t>(std::clamp(v, 0.0, 100.0));
}

void PhashIndex::insert(int64_t id, uint64_t hash) {
    if (!hashes_.empty() && hashes_.contains(id)) remove(id);
    for (unsigned p = 0; p < 4; ++p) buckets_[key(p, chunk(hash, p))].push_back(id);
    hashes_[id] = hash;
}

void PhashIndex::remove(int64_t id) {
    const auto it = hashes_.find(id);
    if (it == hashes_.end()) return;
    const uint64_t old = it->second;
    hashes_.erase(it);
    for (unsigned p = 0; p < 4; ++p) {
        if (buckets_.empty()) break;
        const auto b = buckets_.find(key(p, chunk(old, p)));
        if (b == buckets_.end()) continue;
        std::erase(b->second, id);
        if (b->second.empty()) buckets_.erase(b);
    }
}

void PhashIndex::clear() {
    buckets_.clear();
    hashes_.clear();
}

std::vector<LookAlike> PhashIndex::query(uint64_t hash, uint8_t min_likeness) const {
    std::vector<LookAlike> out;
    if (buckets_.empty()) return out;
    const unsigned r = radius_for(std::min<uint8_t>(min_likeness, 100));
    // An id reached through several probes is within the radius every time or never, so
    // duplicates are dropped among the hits only, after sorting brought them together.
    const auto visit = [&](uint32_t k) {
        const auto b = buckets_.find(k);
        if (b == buckets_.end()) return;
        for (int64_t id : b->second) {
            const auto h = hashes_.find(id);
            if (h == hashes_.end()) continue;
            const unsigned d = static_cast<unsigned>(std::popcount(h->second ^ hash));
            if (d <= r) out.push_back({id, likeness_of_distance(d)});
        }
    };
    for (unsigned p = 0; p < 4; ++p) {
        const uint16_t v = chunk(hash, p);
        visit(key(p, v));
        for (unsigned j = 0; j < 16; ++j) visit(key(p, static_cast<uint16_t>(v ^ (1u << j))));
    }
    std::sort(out.begin(), out.end(), [](const LookAlike& a, const LookAlike& b) {
        if (a.likeness != b.likeness) return a.likeness > b.likeness;
        return a.id < b.id;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace umbra
