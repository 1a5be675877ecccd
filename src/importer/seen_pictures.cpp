#include "importer/seen_pictures.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace importer {

namespace {

struct Kept {
    std::mutex mutex;
    std::unordered_map<std::string, SeenPicture> by_hash;
    std::deque<std::string> order;  // oldest first; a replaced hash keeps its first place
};

Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

void remember_seen_picture(std::string_view hash, SeenPicture seen) {
    if (hash.empty()) return;
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    const auto [it, added] = k.by_hash.insert_or_assign(std::string(hash), std::move(seen));
    if (!added) return;
    k.order.push_back(it->first);
    while (k.order.size() > kSeenPicturesKept) {
        k.by_hash.erase(k.order.front());
        k.order.pop_front();
    }
}

std::optional<SeenPicture> seen_picture(std::string_view hash, std::string_view name, bool has_camera_exif) {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    const auto it = k.by_hash.find(std::string(hash));
    if (it == k.by_hash.end() || it->second.name != name || it->second.has_camera_exif != has_camera_exif)
        return std::nullopt;
    return it->second;
}

void forget_seen_pictures() {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    k.by_hash.clear();
    k.order.clear();
}

}  // namespace importer
