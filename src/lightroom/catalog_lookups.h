// What a Lightroom Classic catalog knows about its images beside the image rows: the keyword
// tree and the keywords given to each image, collections, the people named on face regions,
// published collections, IPTC places, camera and lens, virtual copies, stacks, import dates,
// develop history and process versions. Each is read with one statement into a lookup keyed
// by the catalog's image id; every table and column is optional, and one that is missing or
// unreadable only leaves its lookup empty. Nothing here writes, reports or fails.
//
// The lookups are compact whatever the catalog holds: a text many images share (a keyword, a
// camera, a place) is kept once in a pool, cut to `kMaxTextBytes`, and each row costs an image
// id and a small number. Lists keep every row; what one photo may bring in of them is bounded
// when the catalog reader builds its facts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/sqlite.h"

namespace lightroom {

// Keyword paths climb at most this many names (a loop in the tree ends there).
inline constexpr std::size_t kKeywordPathNames = 32;
// People and published collections keep at most this many distinct names per image.
inline constexpr std::size_t kNamesPerImage = 64;
// The develop history keeps the names of this many latest steps.
inline constexpr std::size_t kHistoryNames = 10;
// One name or text a catalog gives a photo is cut to this many bytes (on a character boundary).
inline constexpr std::size_t kMaxTextBytes = 1024;

// Texts kept once however many rows name them, each cut to `kMaxTextBytes`.
class TextPool {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t add(std::string_view text);
    const std::string& at(uint32_t i) const { return *texts_[i]; }
    // The text was longer than `kMaxTextBytes` and was cut.
    bool cut(uint32_t i) const { return cut_[i]; }

  private:
    std::unordered_map<std::string, uint32_t> index_;
    std::vector<const std::string*> texts_;
    std::vector<bool> cut_;
};

// Values keyed by image id, in the order the catalog's rows gave them. Rows are gathered with
// `add`, then `seal` orders them by image (rows of one image keep their order) and the
// readers find an image's rows by a search; a reader that asks in ascending image order
// finds each at once.
template <class T>
class ByImage {
  public:
    struct Row {
        int64_t image;
        T value;
    };
    void add(int64_t image, T value) { rows_.push_back(Row{image, std::move(value)}); }
    void seal() {
        auto before = [](const Row& a, const Row& b) { return a.image < b.image; };
        if (!std::is_sorted(rows_.begin(), rows_.end(), before)) std::stable_sort(rows_.begin(), rows_.end(), before);
        rows_.shrink_to_fit();
    }
    std::span<const Row> of(int64_t image) const {
        // The photo list usually comes in image order: the rows after the last ones found.
        std::size_t at = hint_;
        if (!(at < rows_.size() && rows_[at].image == image && (at == 0 || rows_[at - 1].image != image))) {
            const auto it = std::lower_bound(rows_.begin(), rows_.end(), image,
                                             [](const Row& r, int64_t id) { return r.image < id; });
            at = static_cast<std::size_t>(it - rows_.begin());
        }
        std::size_t end = at;
        while (end < rows_.size() && rows_[end].image == image) ++end;
        hint_ = end;
        return std::span<const Row>(rows_.data() + at, end - at);
    }
    const T* first(int64_t image) const {
        const auto rows = of(image);
        return rows.empty() ? nullptr : &rows.front().value;
    }
    const T* last(int64_t image) const {
        const auto rows = of(image);
        return rows.empty() ? nullptr : &rows.back().value;
    }
    bool empty() const { return rows_.empty(); }

  private:
    std::vector<Row> rows_;
    mutable std::size_t hint_ = 0;
};

struct StackPlace {
    int64_t stack_id = 0;
    std::optional<int64_t> position;
};

// The keywords met in the keyword table's rows given to images: each keyword's name (in the
// pool) and its path ("Places > France > Paris", at most `kKeywordPathNames` names).
struct KeywordHit {
    uint32_t name = TextPool::kNone;
    std::string path;
    bool cut = false;  // a name on the path was cut
};

struct LrImageMaps {
    TextPool texts;
    // Keywords: for each image the hits in row order, as indexes into `keyword_hits`.
    std::vector<KeywordHit> keyword_hits;
    ByImage<uint32_t> keywords;
    // The rest: texts in the pool.
    ByImage<uint32_t> collections, people, published;
    ByImage<uint32_t> location, city, state, country, camera, lens, copy_name, import_dates, process_versions;
    ByImage<uint32_t> history;  // one row per develop step, its name or `TextPool::kNone`
    ByImage<StackPlace> stacks;
    // A statement ended at a value larger than the connection allows.
    bool value_too_large = false;

    void seal();
};

// `tables`: the catalog's own table names (`sqlite_master`), as it spells them.
void read_keyword_hits(catalog::Connection& conn, const std::vector<std::string>& tables, LrImageMaps& maps);
void read_collections(catalog::Connection& conn, const std::vector<std::string>& tables, LrImageMaps& maps);
// `images_table`: the image table's name as the catalog spells it.
void read_image_lookups(catalog::Connection& conn, const std::vector<std::string>& tables,
                        const std::string& images_table, LrImageMaps& maps);

}  // namespace lightroom
