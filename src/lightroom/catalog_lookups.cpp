#include "lightroom/catalog_lookups.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "lightroom/catalog_cells.h"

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

std::optional<Table> find_table(catalog::Connection& conn, const std::vector<std::string>& tables,
                                std::string_view wanted) {
    auto name = find_name(tables, wanted);
    if (!name) return std::nullopt;
    Table t{*name, table_columns(conn, *name)};
    return t;
}

// Rows of (image id, name): each image's distinct names in order of first appearance, at
// most `kNamesPerImage`.
ByImage<std::vector<std::string>> collect_name_lists(catalog::Connection& conn, const std::string& sql) {
    ByImage<std::vector<std::string>> out;
    each_row(conn, sql, [&](catalog::Statement& st) {
        const auto image = cell_id(read_cell(st, 0));
        auto name = cell_text(read_cell(st, 1));
        if (!image || !name) return;
        auto& list = out[*image];
        if (list.size() >= kNamesPerImage) return;
        if (std::find(list.begin(), list.end(), *name) != list.end()) return;
        list.push_back(std::move(*name));
    });
    return out;
}

// Rows of (image id, text): the first row kept for an image wins.
ByImage<std::string> collect_first_texts(catalog::Connection& conn, const std::string& sql) {
    ByImage<std::string> out;
    each_row(conn, sql, [&](catalog::Statement& st) {
        const auto image = cell_id(read_cell(st, 0));
        auto text = cell_text(read_cell(st, 1));
        if (!image || !text) return;
        out.try_emplace(*image, std::move(*text));
    });
    return out;
}

// An interned value (a place, a camera, a lens) that a harvested table refers to by id.
ByImage<std::string> read_interned_values(catalog::Connection& conn, const std::vector<std::string>& tables,
                                          std::string_view harvested, std::string_view ref_column,
                                          std::string_view interned) {
    const auto h = find_table(conn, tables, harvested);
    const auto i = find_table(conn, tables, interned);
    if (!h || !i || !h->has_all({"image", ref_column}) || !i->has_all({"id_local", "value"})) return {};
    return collect_first_texts(conn, "SELECT h.image, i.value FROM " + h->quoted() + " h JOIN " + i->quoted() +
                                         " i ON i.id_local = h." + quote_identifier(ref_column));
}

}  // namespace

ByImage<std::vector<KeywordHit>> read_keyword_hits(catalog::Connection& conn, const std::vector<std::string>& tables) {
    ByImage<std::vector<KeywordHit>> hits;
    const auto kw = find_table(conn, tables, "AgLibraryKeyword");
    const auto ki = find_table(conn, tables, "AgLibraryKeywordImage");
    if (!kw || !ki || !kw->has("name") || !ki->has_all({"image", "tag"})) return hits;

    struct Node {
        std::string name;
        std::optional<int64_t> parent;
    };
    std::unordered_map<int64_t, Node> tree;
    each_row(conn,
             std::string("SELECT id_local, name, ") + (kw->has("parent") ? "parent" : "NULL") + " FROM " + kw->quoted(),
             [&](catalog::Statement& st) {
                 const auto id = cell_id(read_cell(st, 0));
                 auto name = cell_text(read_cell(st, 1));
                 if (!id || !name) return;
                 tree.insert_or_assign(*id, Node{std::move(*name), cell_id(read_cell(st, 2))});
             });
    if (tree.empty()) return hits;

    // Each keyword's path is built once: a catalog gives the same keyword to many images.
    std::unordered_map<int64_t, std::string> paths;
    auto path_of = [&](int64_t id, const Node& node) -> const std::string& {
        if (auto it = paths.find(id); it != paths.end()) return it->second;
        std::vector<const std::string*> names{&node.name};
        const Node* at = &node;
        while (at->parent && names.size() < kKeywordPathNames) {
            const auto up = tree.find(*at->parent);
            if (up == tree.end()) break;
            at = &up->second;
            names.push_back(&at->name);
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!path.empty()) path += " > ";
            path += **it;
        }
        return paths.emplace(id, std::move(path)).first->second;
    };

    each_row(conn, "SELECT image, tag FROM " + ki->quoted(), [&](catalog::Statement& st) {
        const auto image = cell_id(read_cell(st, 0));
        const auto tag = cell_id(read_cell(st, 1));
        if (!image || !tag) return;
        const auto node = tree.find(*tag);
        if (node == tree.end()) return;
        hits[*image].push_back(KeywordHit{node->second.name, path_of(*tag, node->second)});
    });
    return hits;
}

ByImage<std::vector<std::string>> read_collections(catalog::Connection& conn, const std::vector<std::string>& tables) {
    ByImage<std::vector<std::string>> out;
    const auto c = find_table(conn, tables, "AgLibraryCollection");
    const auto l = find_table(conn, tables, "AgLibraryCollectionImage");
    if (!c || !l || !c->has("name") || !l->has_all({"image", "collection"})) return out;
    each_row(conn,
             "SELECT l.image, c.name FROM " + l->quoted() + " l JOIN " + c->quoted() + " c ON c.id_local = l.collection",
             [&](catalog::Statement& st) {
                 const auto image = cell_id(read_cell(st, 0));
                 auto name = cell_text(read_cell(st, 1));
                 if (!image || !name) return;
                 out[*image].push_back(std::move(*name));
             });
    return out;
}

LrImageMaps read_image_lookups(catalog::Connection& conn, const std::vector<std::string>& tables,
                               const std::string& images_table) {
    LrImageMaps m;
    if (tables.empty()) return m;

    // People: a face region names a person only through a keyword attached to it.
    {
        const auto kf = find_table(conn, tables, "AgLibraryKeywordFace");
        const auto f = find_table(conn, tables, "aglibraryface");
        const auto k = find_table(conn, tables, "AgLibraryKeyword");
        if (kf && f && k && kf->has_all({"face", "tag"}) && f->has("image") && k->has("name"))
            m.people = collect_name_lists(conn, "SELECT f.image, k.name FROM " + kf->quoted() + " kf JOIN " +
                                                    f->quoted() + " f ON f.id_local = kf.face JOIN " + k->quoted() +
                                                    " k ON k.id_local = kf.tag");
    }
    {
        const auto l = find_table(conn, tables, "AgLibraryPublishedCollectionImage");
        const auto c = find_table(conn, tables, "AgLibraryPublishedCollection");
        if (l && c && l->has_all({"image", "collection"}) && c->has("name"))
            m.published = collect_name_lists(conn, "SELECT l.image, c.name FROM " + l->quoted() + " l JOIN " +
                                                       c->quoted() + " c ON c.id_local = l.collection");
    }
    m.location = read_interned_values(conn, tables, "AgHarvestedIptcMetadata", "locationRef", "AgInternedIptcLocation");
    m.city = read_interned_values(conn, tables, "AgHarvestedIptcMetadata", "cityRef", "AgInternedIptcCity");
    m.state = read_interned_values(conn, tables, "AgHarvestedIptcMetadata", "stateRef", "AgInternedIptcState");
    m.country = read_interned_values(conn, tables, "AgHarvestedIptcMetadata", "countryRef", "AgInternedIptcCountry");
    m.camera = read_interned_values(conn, tables, "AgHarvestedExifMetadata", "cameraModelRef",
                                    "AgInternedExifCameraModel");
    m.lens = read_interned_values(conn, tables, "AgHarvestedExifMetadata", "lensRef", "AgInternedExifLens");

    if (has_name(table_columns(conn, images_table), "copyName"))
        m.copy_name = collect_first_texts(
            conn, "SELECT id_local, copyName FROM " + quote_identifier(images_table) + " WHERE copyName IS NOT NULL");

    if (const auto s = find_table(conn, tables, "AgLibraryFolderStackImage"); s && s->has_all({"image", "stack"})) {
        each_row(conn,
                 std::string("SELECT image, stack, ") + (s->has("position") ? "position" : "NULL") + " FROM " +
                     s->quoted(),
                 [&](catalog::Statement& st) {
                     const auto image = cell_id(read_cell(st, 0));
                     const auto stack = cell_id(read_cell(st, 1));
                     if (!image || !stack) return;
                     m.stacks.try_emplace(*image, StackPlace{*stack, cell_id(read_cell(st, 2))});
                 });
    }
    {
        const auto l = find_table(conn, tables, "AgLibraryImportImage");
        const auto i = find_table(conn, tables, "aglibraryimport");
        if (l && i && l->has_all({"image", "import"}) && i->has("importDate"))
            m.import_dates = collect_first_texts(conn, "SELECT l.image, i.importDate FROM " + l->quoted() + " l JOIN " +
                                                           i->quoted() + " i ON i.id_local = l.\"import\"");
    }
    if (const auto h = find_table(conn, tables, "Adobe_libraryImageDevelopHistoryStep");
        h && h->has_all({"image", "name"})) {
        each_row(conn,
                 "SELECT image, name FROM " + h->quoted() + " ORDER BY image, " +
                     (h->has("dateCreated") ? "dateCreated, id_local" : "id_local"),
                 [&](catalog::Statement& st) {
                     const auto image = cell_id(read_cell(st, 0));
                     if (!image) return;
                     auto& entry = m.history[*image];
                     ++entry.steps;
                     if (auto name = cell_text(read_cell(st, 1))) {
                         entry.names.push_back(std::move(*name));
                         if (entry.names.size() > kHistoryNames) entry.names.erase(entry.names.begin());
                     }
                 });
    }
    if (const auto d = find_table(conn, tables, "Adobe_imageDevelopSettings"); d && d->has_all({"image", "processVersion"}))
        m.process_versions = collect_first_texts(conn, "SELECT image, processVersion FROM " + d->quoted());
    return m;
}

}  // namespace lightroom
