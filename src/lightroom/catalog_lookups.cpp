/*
 * Gathers side data about images from an open catalog into LrImageMaps, one lookup after another.
 * The readers resolve tables and columns by name first and build a statement only when those they
 * test for are there. Rows then pass through rows_of, where the cell readers normalize ids and
 * texts, and texts become numbers in the shared TextPool. The readers only append, so
 * LrImageMaps::seal has to run after the last of them and before a lookup is searched by image.
 */
#include "lightroom/catalog_lookups.h"

#include <sqlite3.h>

#include <initializer_list>

#include "lightroom/catalog_cells.h"
#include "lightroom/lrcat.h"

namespace lightroom {

namespace {

using catalog::quote_identifier;

// A table of the catalog as it spells it, with its columns.
struct Table {
    std::string name;
    std::vector<std::string> columns;
    std::string quoted() const { return quote_identifier(name); }
    bool has(std::string_view column) const { return has_name(columns, column); }
    bool has_all(std::initializer_list<std::string_view> wanted) const {
        return std::all_of(wanted.begin(), wanted.end(), [&](std::string_view c) { return has(c); });
    }
};

// A table whose columns cannot be listed still comes back, with an empty list, so the column
// checks of the callers turn it away.
std::optional<Table> find_table(catalog::Connection& conn, const std::vector<std::string>& tables,
                                std::string_view wanted) {
    auto name = find_name(tables, wanted);
    if (!name) return std::nullopt;
    Table t{*name, table_columns(conn, *name)};
    return t;
}

// Steps through `sql` like `each_row`, noting a statement ended by a value over the limit.
template <class Row>
void rows_of(catalog::Connection& conn, LrImageMaps& maps, const std::string& sql, Row&& row) {
    // Other failures leave no mark: the rows read before them stay in the lookup. The flag is only
    // raised here, not cleared, so it speaks for all statements run into the same `maps`.
    if (each_row(conn, sql, std::forward<Row>(row)) == SQLITE_TOOBIG) maps.value_too_large = true;
}

// Rows of (image id, text), every row with both kept in row order.
void collect_texts(catalog::Connection& conn, LrImageMaps& maps, const std::string& sql, ByImage<uint32_t>& out) {
    rows_of(conn, maps, sql, [&](catalog::Statement& st) {
        // Column 0 must be the image id and column 1 the text. A row lacking either is dropped,
        // and so is a text of white space only, since cell_text gives none for it.
        const auto image = cell_id(read_cell(st, 0));
        if (!image) return;
        const auto text = cell_text(read_cell(st, 1));
        if (!text) return;
        out.add(*image, maps.texts.add(*text));
    });
}

// An interned value (a place, a camera, a lens) that a harvested table refers to by id.
void read_interned_values(catalog::Connection& conn, const std::vector<std::string>& tables, LrImageMaps& maps,
                          std::string_view harvested, std::string_view ref_column, std::string_view interned,
                          ByImage<uint32_t>& out) {
    const auto h = find_table(conn, tables, harvested);
    const auto i = find_table(conn, tables, interned);
    // The harvested row holds only a reference: with cityRef 7, the join fetches the value of the
    // interned row whose id_local is 7. A reference without such a row gives no entry.
    if (!h || !i || !h->has_all({"image", ref_column}) || !i->has_all({"id_local", "value"})) return;
    collect_texts(conn, maps,
                  "SELECT h.image, i.value FROM " + h->quoted() + " h JOIN " + i->quoted() + " i ON i.id_local = h." +
                      quote_identifier(ref_column),
                  out);
}

}  // namespace

uint32_t TextPool::add(std::string_view text) {
    const bool cut = text.size() > kMaxTextBytes;
    std::string kept = cut ? lrcat::clip_text(text) : std::string(text);
    // The new number is the size of texts_ before the push, so numbers and positions stay equal.
    const auto [it, fresh] = index_.try_emplace(std::move(kept), static_cast<uint32_t>(texts_.size()));
    if (fresh) {
        // A pointer to the key is enough: unordered_map keeps its keys in place when it rehashes,
        // and nothing is erased.
        texts_.push_back(&it->first);
        cut_.push_back(cut);
    } else if (cut) {
        // A whole text of exactly the clipped bytes may have come first. Both share one entry,
        // which from now on counts as cut.
        cut_[it->second] = true;
    }
    return it->second;
}

void LrImageMaps::seal() {
    // ByImage::of searches by bisection, which needs rows sorted by image, so a lookup added to
    // LrImageMaps must be sealed here too. keyword_hits is reached by index and has to keep its
    // order.
    for (auto* m : {&keywords, &collections, &people, &published, &location, &city, &state, &country, &camera, &lens,
                    &copy_name, &import_dates, &process_versions, &history})
        m->seal();
    stacks.seal();
}

// Works in two passes: the keyword table becomes a tree in memory, then the image rows are matched
// to it, building a path the first time a keyword is used.
void read_keyword_hits(catalog::Connection& conn, const std::vector<std::string>& tables, LrImageMaps& maps) {
    const auto kw = find_table(conn, tables, "AgLibraryKeyword");
    const auto ki = find_table(conn, tables, "AgLibraryKeywordImage");
    if (!kw || !ki || !kw->has("name") || !ki->has_all({"image", "tag"})) return;

    struct Node {
        uint32_t name;
        std::optional<int64_t> parent;
        uint32_t hit = TextPool::kNone;  // its entry in `keyword_hits`, once given to an image
    };
    std::unordered_map<int64_t, Node> tree;
    // NULL stands in for a missing parent column so that column 2 can still be read; a path is
    // then the keyword's name alone.
    rows_of(conn, maps,
            std::string("SELECT id_local, name, ") + (kw->has("parent") ? "parent" : "NULL") + " FROM " + kw->quoted(),
            [&](catalog::Statement& st) {
                const auto id = cell_id(read_cell(st, 0));
                const auto name = cell_text(read_cell(st, 1));
                if (!id || !name) return;
                // A repeated id keeps the later row. The parent is stored as an id because its own
                // row may come later.
                tree.insert_or_assign(*id, Node{maps.texts.add(*name), cell_id(read_cell(st, 2))});
            });
    if (tree.empty()) return;

    // Each keyword's path is built once: a catalog gives the same keyword to many images.
    auto hit_of = [&](Node& node) -> uint32_t {
        if (node.hit != TextPool::kNone) return node.hit;
        std::vector<uint32_t> names{node.name};
        const Node* at = &node;
        // `names` already holds the keyword itself, so the limit counts it: a keyword that is its
        // own parent gives its name 32 times and stops.
        while (at->parent && names.size() < kKeywordPathNames) {
            const auto up = tree.find(*at->parent);
            // A parent that is not in the table, or was skipped for want of a name, ends the path
            // there.
            if (up == tree.end()) break;
            at = &up->second;
            names.push_back(at->name);
        }
        KeywordHit hit{node.name, {}, false};
        // The names were gathered from the keyword upwards, so Paris, France, Places is read
        // backwards to put the top name first.
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!hit.path.empty()) hit.path += " > ";
            hit.path += maps.texts.at(*it);
            hit.cut = hit.cut || maps.texts.cut(*it);
        }
        node.hit = static_cast<uint32_t>(maps.keyword_hits.size());
        maps.keyword_hits.push_back(std::move(hit));
        return node.hit;
    };

    rows_of(conn, maps, "SELECT image, tag FROM " + ki->quoted(), [&](catalog::Statement& st) {
        const auto image = cell_id(read_cell(st, 0));
        const auto tag = cell_id(read_cell(st, 1));
        if (!image || !tag) return;
        const auto node = tree.find(*tag);
        if (node == tree.end()) return;
        maps.keywords.add(*image, hit_of(node->second));
    });
}

void read_collections(catalog::Connection& conn, const std::vector<std::string>& tables, LrImageMaps& maps) {
    const auto c = find_table(conn, tables, "AgLibraryCollection");
    const auto l = find_table(conn, tables, "AgLibraryCollectionImage");
    // The inner join below leaves out image rows whose collection has no row of its own.
    if (!c || !l || !c->has("name") || !l->has_all({"image", "collection"})) return;
    collect_texts(conn, maps,
                  "SELECT l.image, c.name FROM " + l->quoted() + " l JOIN " + c->quoted() +
                      " c ON c.id_local = l.collection",
                  maps.collections);
}

void read_image_lookups(catalog::Connection& conn, const std::vector<std::string>& tables,
                        const std::string& images_table, LrImageMaps& maps) {
    if (tables.empty()) return;

    // People: a face region names a person only through a keyword attached to it.
    {
        const auto kf = find_table(conn, tables, "AgLibraryKeywordFace");
        const auto f = find_table(conn, tables, "aglibraryface");
        const auto k = find_table(conn, tables, "AgLibraryKeyword");
        if (kf && f && k && kf->has_all({"face", "tag"}) && f->has("image") && k->has("name"))
            collect_texts(conn, maps,
                          "SELECT f.image, k.name FROM " + kf->quoted() + " kf JOIN " + f->quoted() +
                              " f ON f.id_local = kf.face JOIN " + k->quoted() + " k ON k.id_local = kf.tag",
                          maps.people);
    }
    {
        const auto l = find_table(conn, tables, "AgLibraryPublishedCollectionImage");
        const auto c = find_table(conn, tables, "AgLibraryPublishedCollection");
        if (l && c && l->has_all({"image", "collection"}) && c->has("name"))
            collect_texts(conn, maps,
                          "SELECT l.image, c.name FROM " + l->quoted() + " l JOIN " + c->quoted() +
                              " c ON c.id_local = l.collection",
                          maps.published);
    }
    read_interned_values(conn, tables, maps, "AgHarvestedIptcMetadata", "locationRef", "AgInternedIptcLocation",
                         maps.location);
    read_interned_values(conn, tables, maps, "AgHarvestedIptcMetadata", "cityRef", "AgInternedIptcCity", maps.city);
    read_interned_values(conn, tables, maps, "AgHarvestedIptcMetadata", "stateRef", "AgInternedIptcState", maps.state);
    read_interned_values(conn, tables, maps, "AgHarvestedIptcMetadata", "countryRef", "AgInternedIptcCountry",
                         maps.country);
    read_interned_values(conn, tables, maps, "AgHarvestedExifMetadata", "cameraModelRef", "AgInternedExifCameraModel",
                         maps.camera);
    read_interned_values(conn, tables, maps, "AgHarvestedExifMetadata", "lensRef", "AgInternedExifLens", maps.lens);

    if (has_name(table_columns(conn, images_table), "copyName"))
        collect_texts(conn, maps,
                      "SELECT id_local, copyName FROM " + quote_identifier(images_table) + " WHERE copyName IS NOT NULL",
                      maps.copy_name);

    if (const auto s = find_table(conn, tables, "AgLibraryFolderStackImage"); s && s->has_all({"image", "stack"})) {
        // A stack row without a readable position is kept with an empty one; only the image and
        // the stack are required.
        rows_of(conn, maps,
                std::string("SELECT image, stack, ") + (s->has("position") ? "position" : "NULL") + " FROM " +
                    s->quoted(),
                [&](catalog::Statement& st) {
                    const auto image = cell_id(read_cell(st, 0));
                    const auto stack = cell_id(read_cell(st, 1));
                    if (!image || !stack) return;
                    maps.stacks.add(*image, StackPlace{*stack, cell_id(read_cell(st, 2))});
                });
    }
    {
        const auto l = find_table(conn, tables, "AgLibraryImportImage");
        const auto i = find_table(conn, tables, "aglibraryimport");
        // The date is kept as cell_text gives it, so a numeric date becomes its plain digits and
        // is not normalized here.
        if (l && i && l->has_all({"image", "import"}) && i->has("importDate"))
            collect_texts(conn, maps,
                          "SELECT l.image, i.importDate FROM " + l->quoted() + " l JOIN " + i->quoted() +
                              " i ON i.id_local = l.\"import\"",
                          maps.import_dates);
    }
    if (const auto h = find_table(conn, tables, "Adobe_libraryImageDevelopHistoryStep");
        h && h->has_all({"image", "name"})) {
        // ByImage keeps the row order within an image and seal sorts stably, so this ORDER BY
        // makes the last row of an image its latest step; id_local settles equal dates.
        rows_of(conn, maps,
                "SELECT image, name FROM " + h->quoted() + " ORDER BY image, " +
                    (h->has("dateCreated") ? "dateCreated, id_local" : "id_local"),
                [&](catalog::Statement& st) {
                    const auto image = cell_id(read_cell(st, 0));
                    if (!image) return;
                    const auto name = cell_text(read_cell(st, 1));
                    // A nameless step still takes a row, so the number of steps stays right.
                    // Readers must test for kNone before calling TextPool::at, which would index
                    // past the end.
                    maps.history.add(*image, name ? maps.texts.add(*name) : TextPool::kNone);
                });
    }
    // No ORDER BY here: several rows for one image stay in the order SQLite returns them.
    if (const auto d = find_table(conn, tables, "Adobe_imageDevelopSettings"); d && d->has_all({"image", "processVersion"}))
        collect_texts(conn, maps, "SELECT image, processVersion FROM " + d->quoted(), maps.process_versions);
}

}  // namespace lightroom
