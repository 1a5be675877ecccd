#include "lightroom/catalog_reader.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "lightroom/catalog_cells.h"
#include "lightroom/catalog_lookups.h"
#include "metadata/xmp.h"

namespace lightroom {

namespace {

using catalog::quote_identifier;

struct Core {
    std::string name;
    std::vector<std::string> columns;
};

// "<alias>.<column>" when the table has it, else NULL.
std::string optional_column(const char* alias, const Core& table, std::string_view column) {
    if (!has_name(table.columns, column)) return "NULL";
    return std::string(alias) + "." + std::string(column);
}

// The keywords of a packet's subject list, when it reads as a JSON array of strings.
std::optional<std::vector<std::string>> subject_keywords(const std::string& text) {
    const auto parsed = core::Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : parsed) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A rebuilt path part: backslashes as slashes.
std::string slashed(std::optional<std::string> text) {
    std::string s = text.value_or("");
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

template <class T>
std::optional<T> found(const ByImage<T>& map, int64_t id) {
    const auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

LrCatalogRead read_catalog(catalog::Connection& conn, const std::string& catalog_path) {
    LrCatalogRead out;

    std::vector<std::string> tables;
    each_row(conn, "SELECT name FROM sqlite_master WHERE type='table'", [&](catalog::Statement& st) {
        if (read_cell(st, 0).kind == Cell::Kind::Text) tables.push_back(st.column_text(0));
    });

    if (const auto vars = find_name(tables, "Adobe_variablesTable")) {
        const auto cols = table_columns(conn, *vars);
        if (has_name(cols, "name") && has_name(cols, "value"))
            each_row(conn,
                     "SELECT value FROM " + quote_identifier(*vars) + " WHERE name='Adobe_DBVersion' LIMIT 1",
                     [&](catalog::Statement& st) { out.catalog_version = cell_text(read_cell(st, 0)).value_or(""); });
    }

    const auto images = find_name(tables, "adobe_images");
    const auto files = find_name(tables, "aglibraryfile");
    const auto folders = find_name(tables, "aglibraryfolder");
    const auto roots = find_name(tables, "AgLibraryRootFolder");
    if (!images || !files || !folders || !roots) {
        out.notes.push_back("Orrerium opened " + catalog_path +
                            " but it is not shaped like a Lightroom Classic catalog, so there was nothing to read.");
        return out;
    }
    const Core img{*images, table_columns(conn, *images)};
    const Core fil{*files, table_columns(conn, *files)};
    const Core fol{*folders, table_columns(conn, *folders)};
    const Core rt{*roots, table_columns(conn, *roots)};
    if (!has_name(img.columns, "rootFile") || !has_name(fil.columns, "folder") || !has_name(fol.columns, "rootFolder")) {
        out.notes.push_back("Orrerium could not follow this catalog's own links from a photo to its file: " +
                            catalog_path);
        return out;
    }

    std::string list_sql = "SELECT i.id_local";
    for (const char* c : {"rating", "pick", "colorLabels", "captureTime", "orientation"})
        list_sql += ", " + optional_column("i", img, c);
    for (const char* c : {"baseName", "extension", "idx_filename", "originalFilename"})
        list_sql += ", " + optional_column("f", fil, c);
    list_sql += ", " + optional_column("fo", fol, "pathFromRoot");
    list_sql += ", " + optional_column("rf", rt, "absolutePath");
    list_sql += " FROM " + quote_identifier(img.name) + " i JOIN " + quote_identifier(fil.name) +
                " f ON f.id_local = i.rootFile JOIN " + quote_identifier(fol.name) +
                " fo ON fo.id_local = f.folder JOIN " + quote_identifier(rt.name) + " rf ON rf.id_local = fo.rootFolder";

    const auto keyword_hits = read_keyword_hits(conn, tables);
    const auto collections = read_collections(conn, tables);

    std::unordered_map<int64_t, std::pair<double, double>> gps;
    if (const auto t = find_name(tables, "AgHarvestedExifMetadata")) {
        const auto cols = table_columns(conn, *t);
        if (has_name(cols, "image") && has_name(cols, "gpsLatitude") && has_name(cols, "gpsLongitude"))
            each_row(conn, "SELECT image, gpsLatitude, gpsLongitude FROM " + quote_identifier(*t),
                     [&](catalog::Statement& st) {
                         const auto id = cell_id(read_cell(st, 0));
                         const auto lat = cell_number(read_cell(st, 1));
                         const auto lon = cell_number(read_cell(st, 2));
                         if (!id || !lat || !lon || (*lat == 0 && *lon == 0)) return;
                         gps.insert_or_assign(*id, std::make_pair(*lat, *lon));
                     });
    }

    std::unordered_map<int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>> iptc;
    if (const auto t = find_name(tables, "aglibraryiptc")) {
        const auto cols = table_columns(conn, *t);
        const bool caption = has_name(cols, "caption"), copyright = has_name(cols, "copyright");
        if (has_name(cols, "image") && (caption || copyright))
            each_row(conn,
                     std::string("SELECT image, ") + (caption ? "caption" : "NULL") + ", " +
                         (copyright ? "copyright" : "NULL") + " FROM " + quote_identifier(*t),
                     [&](catalog::Statement& st) {
                         const auto id = cell_id(read_cell(st, 0));
                         if (!id) return;
                         iptc.insert_or_assign(*id,
                                               std::make_pair(cell_text(read_cell(st, 1)), cell_text(read_cell(st, 2))));
                     });
    }

    std::unordered_set<int64_t> developed;
    if (const auto t = find_name(tables, "Adobe_imageDevelopSettings"); t && has_name(table_columns(conn, *t), "image"))
        each_row(conn, "SELECT image FROM " + quote_identifier(*t), [&](catalog::Statement& st) {
            if (const auto id = cell_id(read_cell(st, 0))) developed.insert(*id);
        });

    std::unordered_map<int64_t, std::string> xmp;
    if (const auto t = find_name(tables, "Adobe_AdditionalMetadata")) {
        const auto cols = table_columns(conn, *t);
        if (has_name(cols, "image") && has_name(cols, "xmp"))
            each_row(conn, "SELECT image, xmp FROM " + quote_identifier(*t), [&](catalog::Statement& st) {
                const auto id = cell_id(read_cell(st, 0));
                if (!id) return;
                Cell c = read_cell(st, 1);
                if (c.kind != Cell::Kind::Text && c.kind != Cell::Kind::Blob) return;
                if (c.text.size() > kMaxXmpBytes || core::trim_white_space(c.text).empty()) return;
                std::string text = core::utf8_valid(c.text) ? std::move(c.text) : core::utf8_lossy(c.text);
                xmp.insert_or_assign(*id, std::move(text));
            });
    }

    const LrImageMaps maps = read_image_lookups(conn, tables, img.name);

    auto list = conn.prepare(list_sql);
    if (!list) {
        out.notes.push_back("Orrerium could not read the photo list in " + catalog_path + ": " + list.error());
        return out;
    }
    for (;;) {
        auto more = list->step();
        if (!more || !*more) break;
        if (list->column_count() < 12) continue;
        std::array<Cell, 12> v;
        for (int i = 0; i < 12; ++i) v[static_cast<std::size_t>(i)] = read_cell(*list, i);

        const auto id = cell_id(v[0]);
        if (!id) continue;
        std::optional<std::string> name = cell_text(v[8]);
        if (!name) name = cell_text(v[9]);
        if (!name)
            if (auto base = cell_text(v[6])) {
                name = *base;
                if (auto ext = cell_text(v[7])) *name += "." + *ext;
            }
        if (!name) continue;

        std::string path = slashed(cell_text(v[11]));
        if (!path.empty() && path.back() != '/') path.push_back('/');
        std::string from_root = slashed(cell_text(v[10]));
        from_root.erase(0, from_root.find_first_not_of('/'));
        path += from_root;
        if (!path.empty() && path.back() != '/') path.push_back('/');
        path += *name;

        lrcat::LrFacts f;
        f.catalog_path = catalog_path;
        f.catalog_version = out.catalog_version;
        f.lr_path = std::move(path);
        f.file_name = std::move(*name);
        if (auto r = cell_id(v[1]); r && *r >= 0 && *r <= 5) f.rating = r;
        f.pick = cell_id(v[2]);
        f.color_label = cell_text(v[3]);
        if (auto t = cell_text(v[4])) f.capture_time = normalize_timestamp(*t);
        f.orientation_code = cell_text(v[5]);
        if (f.orientation_code) f.orientation = lrcat::orientation_of_code(*f.orientation_code);
        if (const auto it = keyword_hits.find(*id); it != keyword_hits.end())
            for (const auto& hit : it->second) {
                f.keywords.push_back(hit.name);
                f.keyword_paths.push_back(hit.path);
            }
        if (const auto it = collections.find(*id); it != collections.end()) f.collections = it->second;
        if (const auto it = iptc.find(*id); it != iptc.end()) {
            f.caption = it->second.first;
            f.copyright = it->second.second;
        }
        if (const auto it = gps.find(*id); it != gps.end()) {
            f.gps_lat = it->second.first;
            f.gps_lon = it->second.second;
        }
        f.edited = developed.contains(*id);
        f.people = found(maps.people, *id).value_or(std::vector<std::string>{});
        f.published_to = found(maps.published, *id).value_or(std::vector<std::string>{});
        f.location = found(maps.location, *id);
        f.city = found(maps.city, *id);
        f.state_province = found(maps.state, *id);
        f.country = found(maps.country, *id);
        f.camera = found(maps.camera, *id);
        f.lens = found(maps.lens, *id);
        f.virtual_copy = found(maps.copy_name, *id);
        if (const auto it = maps.stacks.find(*id); it != maps.stacks.end()) {
            f.stack_id = it->second.stack_id;
            f.stack_position = it->second.position;
        }
        if (const auto it = maps.import_dates.find(*id); it != maps.import_dates.end()) {
            auto normal = normalize_timestamp(it->second);
            f.lr_imported_at = normal ? *normal : it->second;
        }
        if (const auto it = maps.history.find(*id); it != maps.history.end()) {
            f.develop_history_steps = it->second.steps;
            f.develop_history = it->second.names;
        }
        f.process_version = found(maps.process_versions, *id);

        LrImage image;
        image.lr_image_id = *id;
        if (const auto it = xmp.find(*id); it != xmp.end()) {
            const xmp::ParsedXmp packet = xmp::parse_packet(it->second);
            if (!f.rating) f.rating = packet.rating;
            if (!f.color_label) f.color_label = packet.label;
            if (!f.title) f.title = packet.title;
            if (!f.caption) f.caption = packet.description;
            if (!f.creator) f.creator = packet.creator;
            if (!f.copyright) f.copyright = packet.rights;
            if (!f.capture_time && packet.date_created) f.capture_time = packet.date_created->text;
            if (f.keywords.empty() && packet.keywords)
                if (auto words = subject_keywords(*packet.keywords)) f.keywords = std::move(*words);
            // Each image row is listed once, so its text moves into the result rather than
            // being held twice.
            image.xmp = std::move(it->second);
            xmp.erase(it);
        }
        image.facts = std::move(f);
        out.images.push_back(std::move(image));
    }
    return out;
}

}  // namespace lightroom
