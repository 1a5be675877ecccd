#include "importer/seen_pictures.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "imaging/pictures.h"
#include "umbra/glance.h"

namespace importer {

namespace {

struct Entry {
    SeenPicture seen;
    uint64_t number = 0;  // which remembering this is: a later one of the same hash replaced it
};

struct Kept {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> by_hash;
    std::deque<std::string> order;  // oldest first; a replaced hash keeps its first place
    // The thumbnails kept, oldest first, by the remembering that brought each.
    std::deque<std::pair<std::string, uint64_t>> thumbnails;
    std::size_t thumbnail_bytes = 0;
    uint64_t next_number = 0;
};

Kept& kept() {
    static Kept k;
    return k;
}

std::size_t thumbnail_size(const SeenPicture& seen) {
    std::size_t n = seen.thumbnail ? seen.thumbnail->size() : 0;
    if (seen.measures) n += sizeof(meme_detector::Measures) + seen.measures->grey64.size() + seen.measures->rgb32.size();
    if (seen.words && *seen.words) n += sizeof(first_look::RecognizedText) + (*seen.words)->text.size() + (*seen.words)->lang.size();
    return n;
}

void let_thumbnail_go(Kept& k, SeenPicture& seen) {
    k.thumbnail_bytes -= thumbnail_size(seen);
    seen.thumbnail.reset();
    seen.thumbnail_orientation.reset();
    seen.measures.reset();
    seen.words.reset();
}

// Lets thumbnails go, oldest first, until those kept are within their bound and no more are
// listed than pictures are kept. A listed one whose picture was replaced or let go since is
// only taken off the list.
void trim_thumbnails(Kept& k) {
    while (!k.thumbnails.empty() &&
           (k.thumbnail_bytes > kSeenThumbnailBytes || k.thumbnails.size() > kSeenPicturesKept)) {
        const auto [hash, number] = std::move(k.thumbnails.front());
        k.thumbnails.pop_front();
        const auto it = k.by_hash.find(hash);
        if (it != k.by_hash.end() && it->second.number == number) let_thumbnail_go(k, it->second.seen);
    }
}

}  // namespace

void remember_seen_picture(std::string_view hash, SeenPicture seen) {
    if (hash.empty()) return;
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    const std::string key(hash);
    const uint64_t number = k.next_number++;
    const bool with_thumbnail = seen.thumbnail != nullptr || seen.measures != nullptr || seen.words.has_value();
    auto it = k.by_hash.find(key);
    if (it != k.by_hash.end()) {
        let_thumbnail_go(k, it->second.seen);
        it->second = Entry{std::move(seen), number};
    } else {
        it = k.by_hash.emplace(key, Entry{std::move(seen), number}).first;
        k.order.push_back(key);
    }
    k.thumbnail_bytes += thumbnail_size(it->second.seen);
    if (with_thumbnail) k.thumbnails.emplace_back(key, number);
    while (k.order.size() > kSeenPicturesKept) {
        if (const auto old = k.by_hash.find(k.order.front()); old != k.by_hash.end()) {
            let_thumbnail_go(k, old->second.seen);
            k.by_hash.erase(old);
        }
        k.order.pop_front();
    }
    trim_thumbnails(k);
}

std::optional<SeenPicture> seen_picture(std::string_view hash, std::string_view name, bool has_camera_exif) {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    const auto it = k.by_hash.find(std::string(hash));
    if (it == k.by_hash.end() || it->second.seen.name != name || it->second.seen.has_camera_exif != has_camera_exif)
        return std::nullopt;
    return it->second.seen;
}

std::optional<uint32_t> thumbnail_orientation(const metadata::FileMeta& meta) {
    if (meta.orientation && *meta.orientation >= 1 && *meta.orientation <= 8)
        return static_cast<uint32_t>(*meta.orientation);
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> whole_decode_thumbnail(umbra::Picture picture, const std::filesystem::path& file,
                                                           const metadata::FileMeta& meta) {
    return imaging::upright_thumbnail_jpeg(std::move(picture), thumbnail_orientation(meta), imaging::embedded_icc(file),
                                           imaging::exif_picture_notes(file).colour_space);
}

std::optional<std::vector<uint8_t>> whole_decode_thumbnail(umbra::Picture picture, std::span<const uint8_t> bytes,
                                                           const metadata::FileMeta& meta, umbra::Looks* glance) {
    return imaging::upright_thumbnail_jpeg(std::move(picture), thumbnail_orientation(meta), imaging::embedded_icc(bytes),
                                           imaging::exif_picture_notes(bytes).colour_space, glance);
}

void forget_seen_pictures() {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    k.by_hash.clear();
    k.order.clear();
    k.thumbnails.clear();
    k.thumbnail_bytes = 0;
}

}  // namespace importer
