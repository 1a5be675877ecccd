#include "umbra/phash_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace umbra {

namespace {

uint16_t chunk(uint64_t hash, unsigned p) { return static_cast<uint16_t>(hash >> (16 * p)); }

// The largest distance whose likeness still reaches the minimum (0 when even 0 falls short),
// for each minimum 0..100, worked out once.
unsigned radius_for(uint8_t min_likeness) {
    static const std::array<uint8_t, 101> radii = [] {
        std::array<uint8_t, 101> t{};
        for (unsigned m = 0; m <= 100; ++m) {
            unsigned r = 0;
            for (unsigned b = 0; b <= 64; ++b) {
                if (likeness_of_distance(b) < m) break;
                r = b;
            }
            t[m] = static_cast<uint8_t>(r);
        }
        return t;
    }();
    return radii[std::min<uint8_t>(min_likeness, 100)];
}

}  // namespace

uint8_t likeness_of_distance(unsigned distance) {
    const double d = std::min(distance, 64u);
    const double v = std::round((1.0 - d / 64.0) * 100.0);  // std::round rounds halves away from zero
    return static_cast<uint8_t>(std::clamp(v, 0.0, 100.0));
}

void PhashIndex::insert(int64_t id, uint64_t hash) {
    if (!hashes_.empty() && hashes_.contains(id)) remove(id);
    if (tables_[0].empty())
        for (auto& table : tables_) table.resize(std::size_t{1} << 16);
    for (unsigned p = 0; p < 4; ++p) {
        auto& list = tables_[p][chunk(hash, p)];
        if (list.empty()) ++nonempty_;
        list.push_back({id, hash});
    }
    hashes_[id] = hash;
}

void PhashIndex::remove(int64_t id) {
    const auto it = hashes_.find(id);
    if (it == hashes_.end()) return;
    const uint64_t old = it->second;
    hashes_.erase(it);
    if (tables_[0].empty()) return;
    for (unsigned p = 0; p < 4; ++p) {
        auto& list = tables_[p][chunk(old, p)];
        if (list.empty()) continue;
        std::erase_if(list, [id](const Entry& e) { return e.id == id; });
        if (list.empty()) {
            --nonempty_;
            list.shrink_to_fit();
        }
    }
}

void PhashIndex::clear() {
    for (auto& table : tables_) std::vector<std::vector<Entry>>().swap(table);
    nonempty_ = 0;
    hashes_.clear();
}

void PhashIndex::collect(uint64_t hash, unsigned r, std::vector<LookAlike>& out) const {
    // Within a radius below 4, a stored hash differs in at most three bits, so one of its four
    // chunks equals the asked one: the one-bit neighbours cannot add a hit and are not probed.
    // From radius 4 on every neighbour is probed.
    const unsigned neighbours = r < 4 ? 0 : 16;
    for (unsigned p = 0; p < 4; ++p) {
        const auto& table = tables_[p];
        const uint16_t v = chunk(hash, p);
        for (unsigned j = 0; j <= neighbours; ++j) {
            // The chunk itself first, then each of its 16 one-bit neighbours.
            const auto& list = table[j == 0 ? v : static_cast<uint16_t>(v ^ (1u << (j - 1)))];
            for (const Entry& e : list) {
                const unsigned d = static_cast<unsigned>(std::popcount(e.hash ^ hash));
                if (d <= r) out.push_back({e.id, likeness_of_distance(d)});
            }
        }
    }
}

namespace {

// Highest likeness first, equal likeness by the lower id first.
bool closer(const LookAlike& a, const LookAlike& b) {
    if (a.likeness != b.likeness) return a.likeness > b.likeness;
    return a.id < b.id;
}

}  // namespace

std::vector<LookAlike> PhashIndex::query(uint64_t hash, uint8_t min_likeness) const {
    std::vector<LookAlike> out;
    if (nonempty_ == 0) return out;
    collect(hash, radius_for(std::min<uint8_t>(min_likeness, 100)), out);
    // An id reached through several probes is within the radius every time or never, so
    // duplicates are dropped among the hits only, after sorting brought them together.
    std::sort(out.begin(), out.end(), closer);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<LookAlike> PhashIndex::query_any(std::span<const uint64_t> hashes, uint8_t min_likeness) const {
    std::vector<LookAlike> out;
    if (nonempty_ == 0) return out;
    const unsigned r = radius_for(std::min<uint8_t>(min_likeness, 100));
    for (const uint64_t hash : hashes) collect(hash, r, out);
    // Each id's hits brought together, its highest likeness first, and that one kept.
    std::sort(out.begin(), out.end(), [](const LookAlike& a, const LookAlike& b) {
        if (a.id != b.id) return a.id < b.id;
        return a.likeness > b.likeness;
    });
    out.erase(std::unique(out.begin(), out.end(), [](const LookAlike& a, const LookAlike& b) { return a.id == b.id; }),
              out.end());
    std::sort(out.begin(), out.end(), closer);
    return out;
}

}  // namespace umbra
