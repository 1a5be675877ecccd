/*
 * Keeps one table, alive as long as the process, of what was learned from pictures, found by
 * content hash and guarded by one mutex. Each remembering gets a fresh number, stores its entry,
 * adds the entry's thumbnail and words to two separate byte counts, and then trims: whole entries
 * by count first, thumbnails and words by bytes after. Looking a picture up does not make it
 * younger. The thumbnail functions stand apart from the table and gather what the imaging call
 * needs.
 */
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

// What is kept of pictures within a bound of bytes apart from the rest of what was seen of
// them, oldest first, by the remembering that brought each: the thumbnails, and the words.
struct Bounded {
    std::deque<std::pair<std::string, uint64_t>> listed;
    // Counts only what entries in the table still hold: a pair in `listed` that has gone stale was
    // subtracted when its entry was replaced or dropped.
    std::size_t bytes = 0;
};

struct Kept {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> by_hash;
    std::deque<std::string> order;  // oldest first; a replaced hash keeps its first place
    Bounded thumbnails, words;
    uint64_t next_number = 0;
};

Kept& kept() {
    static Kept k;
    return k;
}

std::size_t thumbnail_size(const SeenPicture& seen) { return seen.thumbnail ? seen.thumbnail->size() : 0; }

// Must give the same number when an entry is added and when its words go, or the count drifts. A
// picture read without any text still costs the fixed part, so such entries are bounded too; 300
// bytes of text with a 3-byte language add 303 to it.
std::size_t words_size(const SeenPicture& seen) {
    if (!seen.words && !seen.meme_with_words) return 0;
    std::size_t n = sizeof(std::optional<first_look::RecognizedText>) + sizeof(first_look::MemeVerdict);
    if (seen.words && *seen.words) n += (*seen.words)->text.size() + (*seen.words)->lang.size();
    if (seen.meme_with_words) n += seen.meme_with_words->reasons.size();
    return n;
}

void let_thumbnail_go(Kept& k, SeenPicture& seen) {
    // Measured before the reset; a second call then finds size 0 and subtracts nothing.
    k.thumbnails.bytes -= thumbnail_size(seen);
    seen.thumbnail.reset();
    seen.thumbnail_orientation.reset();
}

void let_words_go(Kept& k, SeenPicture& seen) {
    k.words.bytes -= words_size(seen);
    seen.words.reset();
    seen.meme_with_words.reset();
}

void let_all_go(Kept& k, SeenPicture& seen) {
    let_thumbnail_go(k, seen);
    let_words_go(k, seen);
}

// Lets what `list` bounds go, oldest first, until it is within `most` bytes and no more are
// listed than pictures are kept. A listed one whose picture was replaced or let go since is
// only taken off the list.
void trim(Kept& k, Bounded& list, std::size_t most, void (*let_go)(Kept&, SeenPicture&)) {
    // The second condition bounds the list itself: remembering one hash 32769 times holds the
    // bytes of one thumbnail but lists 32769 pairs, so the first is taken off.
    while (!list.listed.empty() && (list.bytes > most || list.listed.size() > kSeenPicturesKept)) {
        const auto [hash, number] = std::move(list.listed.front());
        list.listed.pop_front();
        const auto it = k.by_hash.find(hash);
        // A hash remembered as number 5 and again as 9 has two pairs; the one with 5 finds the
        // entry at 9 and leaves it alone.
        if (it != k.by_hash.end() && it->second.number == number) let_go(k, it->second.seen);
    }
}

}  // namespace

void remember_seen_picture(std::string_view hash, SeenPicture seen) {
    if (hash.empty()) return;
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    const std::string key(hash);
    const uint64_t number = k.next_number++;
    // Both flags are read here because `seen` is moved from below.
    const bool with_thumbnail = seen.thumbnail != nullptr;
    const bool with_words = seen.words.has_value() || seen.meme_with_words.has_value();
    auto it = k.by_hash.find(key);
    if (it != k.by_hash.end()) {
        let_all_go(k, it->second.seen);
        it->second = Entry{std::move(seen), number};
    } else {
        it = k.by_hash.emplace(key, Entry{std::move(seen), number}).first;
        k.order.push_back(key);
    }
    k.thumbnails.bytes += thumbnail_size(it->second.seen);
    k.words.bytes += words_size(it->second.seen);
    if (with_thumbnail) k.thumbnails.listed.emplace_back(key, number);
    if (with_words) k.words.listed.emplace_back(key, number);
    // Pairs of an entry dropped here stay in the two lists until trim reaches them and finds no
    // such hash.
    while (k.order.size() > kSeenPicturesKept) {
        if (const auto old = k.by_hash.find(k.order.front()); old != k.by_hash.end()) {
            let_all_go(k, old->second.seen);
            k.by_hash.erase(old);
        }
        k.order.pop_front();
    }
    // A single thumbnail above the bound lets even itself go, while the rest of its entry stays.
    trim(k, k.thumbnails, kSeenThumbnailBytes, let_thumbnail_go);
    trim(k, k.words, kSeenWordsBytes, let_words_go);
}

std::optional<SeenPicture> seen_picture(std::string_view hash, std::string_view name, bool has_camera_exif) {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    const auto it = k.by_hash.find(std::string(hash));
    // One entry stands for each hash: the same bytes remembered as a.jpg and then as b.jpg answer
    // only to b.jpg.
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
    k.thumbnails = {};
    k.words = {};
}

}  // namespace importer
