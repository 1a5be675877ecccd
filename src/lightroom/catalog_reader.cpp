#include "lightroom/catalog_reader.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "lightroom/catalog_cells.h"
#include "lightroom/catalog_lookups.h"
#include "lightroom/catalog_open.h"
#include "metadata/xmp.h"

namespace lightroom {

static_assert(kMaxTextBytes == lrcat::kClipBytes, "the pool cuts texts as every stored Lightroom text is cut");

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

std::string ascii_lower_key(std::string_view table, std::string_view column) {
    std::string key = core::ascii_lower(table);
    key.push_back('\x1f');
    key += core::ascii_lower(column);
    return key;
}

// While it lives, a column the catalog would compute on reading (a virtual generated column)
// reads as NULL in every statement prepared on the connection: its expression never runs.
// Stored generated columns are read as they were written.
class ComputedColumnsRead {
  public:
    explicit ComputedColumnsRead(catalog::Connection& conn) : db_(conn.handle()) {
        each_row(conn,
                 "SELECT m.name, x.name FROM sqlite_master m JOIN pragma_table_xinfo(m.name) x "
                 "WHERE m.type='table' AND x.hidden=2",
                 [&](catalog::Statement& st) {
                     computed_.insert(ascii_lower_key(st.column_text(0), st.column_text(1)));
                 });
        sqlite3_set_authorizer(db_, &ComputedColumnsRead::authorize, this);
    }
    ~ComputedColumnsRead() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
    ComputedColumnsRead(const ComputedColumnsRead&) = delete;
    ComputedColumnsRead& operator=(const ComputedColumnsRead&) = delete;

  private:
    static int authorize(void* self, int action, const char* table, const char* column, const char*, const char*) {
        auto* me = static_cast<ComputedColumnsRead*>(self);
        if (action != SQLITE_READ || !table || !column || me->computed_.empty()) return SQLITE_OK;
        return me->computed_.contains(ascii_lower_key(table, column)) ? SQLITE_IGNORE : SQLITE_OK;
    }
    sqlite3* db_;
    std::unordered_set<std::string> computed_;
};

// Whether a text is UTF-8, quickly for the plain ASCII most of a packet is.
bool well_formed(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    return core::utf8_valid(s.substr(i));  // what came before is ASCII: no character straddles `i`
}

// The XMP packets of the catalog, read one at a time when their photo comes: the table is
// first walked for each row's image id and row id only, which leaves the packets (the bulk of
// a catalog) on disk until they are wanted.
class XmpTexts {
  public:
    XmpTexts(catalog::Connection& conn, const std::vector<std::string>& tables, bool& too_large) : conn_(conn) {
        const auto t = find_name(tables, "Adobe_AdditionalMetadata");
        if (!t) return;
        const auto cols = table_columns(conn, *t);
        if (!has_name(cols, "image") || !has_name(cols, "xmp")) return;
        // A column may take the name of the row id; one of its three names is then free.
        const char* rowid = nullptr;
        for (const char* name : {"rowid", "_rowid_", "oid"})
            if (!has_name(cols, name)) {
                rowid = name;
                break;
            }
        if (!rowid) return;
        auto fetch = conn.prepare(std::string("SELECT xmp FROM ") + quote_identifier(*t) + " WHERE " + rowid + "=?1");
        if (!fetch) return;
        const int rc = each_row(conn, std::string("SELECT ") + rowid + ", image FROM " + quote_identifier(*t),
                                [&](catalog::Statement& st) {
                                    const auto id = cell_id(read_cell(st, 1));
                                    if (id && st.column_type(0) == SQLITE_INTEGER) rows_.add(*id, st.column_int(0));
                                });
        if (rc == SQLITE_TOOBIG) too_large = true;
        rows_.seal();
        fetch_ = std::move(*fetch);
    }

    // The image's text: that of the last of its rows holding a text or a blob that is not
    // blank and not longer than `kMaxXmpBytes`. `dropped` tells of a packet left out for its size.
    std::optional<std::string> of(int64_t image, bool& dropped) {
        if (rows_.empty()) return std::nullopt;
        const auto rows = rows_.of(image);
        if (rows.empty()) return std::nullopt;
        // A packet may be larger than the connection's other values, up to the size kept.
        sqlite3* db = conn_.handle();
        const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
        if (limit < static_cast<int>(kMaxXmpBytes)) sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxXmpBytes);
        struct Restore {
            sqlite3* db;
            int limit;
            ~Restore() { sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit); }
        } restore{db, limit};
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            fetch_.reset();
            fetch_.bind(1, it->value);
            auto row = fetch_.step();
            if (!row) {
                dropped = true;  // larger than a packet is kept
                continue;
            }
            if (!*row) continue;
            Cell c = read_cell(fetch_, 0);
            if (c.kind != Cell::Kind::Text && c.kind != Cell::Kind::Blob) continue;
            if (c.text.size() > kMaxXmpBytes) {
                dropped = true;
                continue;
            }
            if (core::trim_white_space(c.text).empty()) continue;
            return well_formed(c.text) ? std::move(c.text) : core::utf8_lossy(c.text);
        }
        return std::nullopt;
    }

  private:
    catalog::Connection& conn_;
    ByImage<int64_t> rows_;
    catalog::Statement fetch_;
};

// Whether a packet may give one of the values `f` still lacks. The XMP reader finds a value
// only under its name: a title, description, creator, rights or subject only as an element
// (right after a "<", its prefix before the first ":" aside), a rating, label or creation date
// also as an attribute. A packet that holds none of the names wanted gives none, and is not
// parsed; a packet that may hold one is parsed whole, so nothing is decided here.
bool may_fill(const std::string& packet, const lrcat::LrFacts& f) {
    std::array<std::string_view, 5> elements{};
    std::size_t n = 0;
    if (!f.title) elements[n++] = "title";
    if (!f.caption) elements[n++] = "description";
    if (!f.creator) elements[n++] = "creator";
    if (!f.copyright) elements[n++] = "rights";
    if (f.keywords.empty()) elements[n++] = "subject";
    std::array<const char*, 3> attributes{};
    std::size_t m = 0;
    if (!f.rating) attributes[m++] = "Rating";
    if (!f.color_label) attributes[m++] = "Label";
    if (!f.capture_time) attributes[m++] = "DateCreated";
    if (n + m == 0) return false;
    // The search for attribute names stops at a NUL byte: a packet holding one is parsed.
    if (std::memchr(packet.data(), '\0', packet.size())) return true;
    for (std::size_t i = 0; i < m; ++i)
        if (std::strstr(packet.c_str(), attributes[i])) return true;
    if (n == 0) return false;
    const char* const end = packet.data() + packet.size();
    for (const char* p = packet.data(); (p = static_cast<const char*>(std::memchr(p, '<', end - p))); ++p) {
        const char* name = p + 1;
        if (name == end || *name == '/' || *name == '!' || *name == '?') continue;
        const char* stop = name;
        while (stop != end && *stop != ' ' && *stop != '\t' && *stop != '\r' && *stop != '\n' && *stop != '>' &&
               *stop != '/')
            ++stop;
        std::string_view local(name, static_cast<std::size_t>(stop - name));
        if (const auto colon = local.find(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
        for (std::size_t i = 0; i < n; ++i)
            if (local == elements[i]) return true;
    }
    return false;
}

// A text of the photo list, cut like every other text a photo carries.
std::optional<std::string> kept_text(std::optional<std::string> text, bool& cut) {
    if (text && text->size() > kMaxTextBytes) {
        cut = true;
        return lrcat::clip_text(*text);
    }
    return text;
}

// More threads than this do not make the photos come quicker: the caller takes them one by one.
constexpr unsigned kMaxCompleting = 4;

std::string photos(int64_t n) { return n == 1 ? "1 photo" : fmt::format("{} photos", n); }

// One reading of a catalog: `open` reads the side tables and prepares the photo list,
// `next` turns the photo list's next row into a photo, `complete` takes what the photo's XMP
// packet adds. `complete` reads only what `open` left behind, so it may run on other threads
// than the one that steps the catalog's statements.
class Reading {
  public:
    Reading(catalog::Connection& conn, const std::string& catalog_path)
        : conn_(conn), catalog_path_(catalog_path) {}

    // False when the catalog cannot be read for photos; `out.notes` then says why.
    bool open(LrCatalogRead& out);
    // The next photo, its facts from the tables; none at the end.
    bool next(LrImage& image, bool& cut);
    // What the photo's XMP packet adds, and the facts' JSON text when asked for.
    static void complete(LrImage& image, bool& cut, bool facts_json);
    // The notes of what was left out, once the photos have been handed over.
    void add_notes(LrCatalogRead& out, int64_t shortened) const;

  private:
    static void fall_back(LrImage& image, bool& cut);
    catalog::Connection& conn_;
    const std::string& catalog_path_;
    ComputedColumnsRead computed_{conn_};
    std::string version_;
    bool version_cut_ = false;
    LrImageMaps maps_;
    ByImage<std::pair<double, double>> gps_;
    ByImage<std::pair<uint32_t, uint32_t>> iptc_;
    std::vector<int64_t> developed_;
    std::optional<XmpTexts> xmp_;
    catalog::Statement list_;
    int64_t unread_ = 0;
};

bool Reading::open(LrCatalogRead& out) {
    catalog::Connection& conn = conn_;
    std::vector<std::string> tables;
    each_row(conn, "SELECT name FROM sqlite_master WHERE type='table'", [&](catalog::Statement& st) {
        if (read_cell(st, 0).kind == Cell::Kind::Text) tables.push_back(st.column_text(0));
    });

    if (const auto vars = find_name(tables, "Adobe_variablesTable")) {
        const auto cols = table_columns(conn, *vars);
        if (has_name(cols, "name") && has_name(cols, "value"))
            each_row(conn,
                     "SELECT value FROM " + quote_identifier(*vars) + " WHERE name='Adobe_DBVersion' LIMIT 1",
                     [&](catalog::Statement& st) {
                         version_ = kept_text(cell_text(read_cell(st, 0)), version_cut_).value_or("");
                     });
    }
    out.catalog_version = version_;

    const auto images = find_name(tables, "adobe_images");
    const auto files = find_name(tables, "aglibraryfile");
    const auto folders = find_name(tables, "aglibraryfolder");
    const auto roots = find_name(tables, "AgLibraryRootFolder");
    if (!images || !files || !folders || !roots) {
        out.notes.push_back("Orrerium opened " + catalog_path_ +
                            " but it is not shaped like a Lightroom Classic catalog, so there was nothing to read.");
        return false;
    }
    const Core img{*images, table_columns(conn, *images)};
    const Core fil{*files, table_columns(conn, *files)};
    const Core fol{*folders, table_columns(conn, *folders)};
    const Core rt{*roots, table_columns(conn, *roots)};
    if (!has_name(img.columns, "rootFile") || !has_name(fil.columns, "folder") || !has_name(fol.columns, "rootFolder")) {
        out.notes.push_back("Orrerium could not follow this catalog's own links from a photo to its file: " +
                            catalog_path_);
        return false;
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

    read_keyword_hits(conn, tables, maps_);
    read_collections(conn, tables, maps_);
    auto rows_of = [&](const std::string& sql, auto&& row) {
        if (each_row(conn, sql, row) == SQLITE_TOOBIG) maps_.value_too_large = true;
    };

    if (const auto t = find_name(tables, "AgHarvestedExifMetadata")) {
        const auto cols = table_columns(conn, *t);
        if (has_name(cols, "image") && has_name(cols, "gpsLatitude") && has_name(cols, "gpsLongitude"))
            rows_of("SELECT image, gpsLatitude, gpsLongitude FROM " + quote_identifier(*t), [&](catalog::Statement& st) {
                const auto id = cell_id(read_cell(st, 0));
                const auto lat = cell_number(read_cell(st, 1));
                const auto lon = cell_number(read_cell(st, 2));
                if (!id || !lat || !lon || (*lat == 0 && *lon == 0)) return;
                gps_.add(*id, std::make_pair(*lat, *lon));
            });
    }

    if (const auto t = find_name(tables, "aglibraryiptc")) {
        const auto cols = table_columns(conn, *t);
        const bool caption = has_name(cols, "caption"), copyright = has_name(cols, "copyright");
        if (has_name(cols, "image") && (caption || copyright))
            rows_of(std::string("SELECT image, ") + (caption ? "caption" : "NULL") + ", " +
                        (copyright ? "copyright" : "NULL") + " FROM " + quote_identifier(*t),
                    [&](catalog::Statement& st) {
                        const auto id = cell_id(read_cell(st, 0));
                        if (!id) return;
                        const auto c = cell_text(read_cell(st, 1)), r = cell_text(read_cell(st, 2));
                        iptc_.add(*id, std::make_pair(c ? maps_.texts.add(*c) : TextPool::kNone,
                                                      r ? maps_.texts.add(*r) : TextPool::kNone));
                    });
    }

    if (const auto t = find_name(tables, "Adobe_imageDevelopSettings"); t && has_name(table_columns(conn, *t), "image"))
        rows_of("SELECT image FROM " + quote_identifier(*t), [&](catalog::Statement& st) {
            if (const auto id = cell_id(read_cell(st, 0))) developed_.push_back(*id);
        });
    std::sort(developed_.begin(), developed_.end());
    developed_.erase(std::unique(developed_.begin(), developed_.end()), developed_.end());
    developed_.shrink_to_fit();

    xmp_.emplace(conn, tables, maps_.value_too_large);

    read_image_lookups(conn, tables, img.name, maps_);
    maps_.seal();
    gps_.seal();
    iptc_.seal();

    auto list = conn.prepare(list_sql);
    if (!list) {
        out.notes.push_back("Orrerium could not read the photo list in " + catalog_path_ + ": " + list.error());
        return false;
    }
    list_ = std::move(*list);
    return true;
}

bool Reading::next(LrImage& image, bool& cut) {
    const TextPool& texts = maps_.texts;
    for (;;) {
        auto more = list_.step();
        if (!more) {
            if (step_failure(conn_) == SQLITE_TOOBIG) maps_.value_too_large = true;
            return false;
        }
        if (!*more) return false;
        if (list_.column_count() < 12) continue;
        std::array<Cell, 12> v;
        for (int i = 0; i < 12; ++i) v[static_cast<std::size_t>(i)] = read_cell(list_, i);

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
        if (name->size() > kMaxFileNameBytes || path.size() > kMaxPathBytes) {
            ++unread_;
            continue;
        }

        cut = version_cut_;
        std::size_t list_bytes = 0;
        // Room in the photo's lists for one more entry of `bytes`.
        auto room = [&](std::size_t bytes) {
            if (list_bytes + bytes > kMaxListBytes) {
                cut = true;
                return false;
            }
            list_bytes += bytes;
            return true;
        };
        auto text_of = [&](const uint32_t* at) -> std::optional<std::string> {
            if (!at || *at == TextPool::kNone) return std::nullopt;
            if (texts.cut(*at)) cut = true;
            return texts.at(*at);
        };

        image = LrImage{};
        image.lr_image_id = *id;
        lrcat::LrFacts& f = image.facts;
        f.catalog_path = catalog_path_;
        f.catalog_version = version_;
        f.lr_path = std::move(path);
        f.file_name = std::move(*name);
        if (auto r = cell_id(v[1]); r && *r >= 0 && *r <= 5) f.rating = r;
        f.pick = cell_id(v[2]);
        f.color_label = kept_text(cell_text(v[3]), cut);
        if (auto t = cell_text(v[4])) f.capture_time = normalize_timestamp(*t);
        f.orientation_code = kept_text(cell_text(v[5]), cut);
        if (f.orientation_code) f.orientation = lrcat::orientation_of_code(*f.orientation_code);

        for (const auto& hit : maps_.keywords.of(*id)) {
            const KeywordHit& k = maps_.keyword_hits[hit.value];
            const std::string& word = texts.at(k.name);
            if (f.keywords.size() >= kMaxListEntries || !room(word.size() + k.path.size())) {
                cut = true;
                break;
            }
            if (k.cut) cut = true;
            f.keywords.push_back(word);
            f.keyword_paths.push_back(k.path);
        }
        for (const auto& row : maps_.collections.of(*id)) {
            const std::string& c = texts.at(row.value);
            if (f.collections.size() >= kMaxListEntries || !room(c.size())) {
                cut = true;
                break;
            }
            if (texts.cut(row.value)) cut = true;
            f.collections.push_back(c);
        }
        if (const auto* pair = iptc_.last(*id)) {
            f.caption = text_of(&pair->first);
            f.copyright = text_of(&pair->second);
        }
        if (const auto* pair = gps_.last(*id)) {
            f.gps_lat = pair->first;
            f.gps_lon = pair->second;
        }
        f.edited = std::binary_search(developed_.begin(), developed_.end(), *id);
        // People and published collections: distinct names in order of first appearance.
        auto distinct = [&](const ByImage<uint32_t>& rows, std::vector<std::string>& list) {
            std::vector<uint32_t> seen;
            for (const auto& row : rows.of(*id)) {
                if (seen.size() >= kNamesPerImage) break;
                if (std::find(seen.begin(), seen.end(), row.value) != seen.end()) continue;
                seen.push_back(row.value);
                const std::string& n = texts.at(row.value);
                if (!room(n.size())) break;
                if (texts.cut(row.value)) cut = true;
                list.push_back(n);
            }
        };
        distinct(maps_.people, f.people);
        distinct(maps_.published, f.published_to);
        f.location = text_of(maps_.location.first(*id));
        f.city = text_of(maps_.city.first(*id));
        f.state_province = text_of(maps_.state.first(*id));
        f.country = text_of(maps_.country.first(*id));
        f.camera = text_of(maps_.camera.first(*id));
        f.lens = text_of(maps_.lens.first(*id));
        f.virtual_copy = text_of(maps_.copy_name.first(*id));
        if (const auto* s = maps_.stacks.first(*id)) {
            f.stack_id = s->stack_id;
            f.stack_position = s->position;
        }
        if (auto imported = text_of(maps_.import_dates.first(*id))) {
            auto normal = normalize_timestamp(*imported);
            f.lr_imported_at = normal ? std::move(normal) : std::move(imported);
        }
        {
            const auto steps = maps_.history.of(*id);
            f.develop_history_steps = static_cast<int64_t>(steps.size());
            std::vector<uint32_t> named;
            for (auto it = steps.rbegin(); it != steps.rend() && named.size() < kHistoryNames; ++it)
                if (it->value != TextPool::kNone) named.push_back(it->value);
            for (auto it = named.rbegin(); it != named.rend(); ++it) {
                const std::string& n = texts.at(*it);
                if (!room(n.size())) break;
                if (texts.cut(*it)) cut = true;
                f.develop_history.push_back(n);
            }
        }
        f.process_version = text_of(maps_.process_versions.first(*id));

        bool dropped = false;
        image.xmp = xmp_->of(*id, dropped);
        if (dropped) cut = true;
        return true;
    }
}

void Reading::complete(LrImage& image, bool& cut, bool facts_json) {
    lrcat::LrFacts& f = image.facts;
    if (image.xmp && may_fill(*image.xmp, f)) fall_back(image, cut);
    if (facts_json) image.facts_json = f.serialize();
}

void Reading::fall_back(LrImage& image, bool& cut) {
    lrcat::LrFacts& f = image.facts;
    const xmp::ParsedXmp packet = xmp::parse_packet(*image.xmp);
    auto fill = [&](std::optional<std::string>& field, const std::optional<std::string>& value) {
        if (!field && value) field = kept_text(value, cut);
    };
    if (!f.rating) f.rating = packet.rating;
    fill(f.color_label, packet.label);
    fill(f.title, packet.title);
    fill(f.caption, packet.description);
    fill(f.creator, packet.creator);
    fill(f.copyright, packet.rights);
    if (!f.capture_time && packet.date_created) f.capture_time = packet.date_created->text;
    if (f.keywords.empty() && packet.keywords)
        if (auto words = subject_keywords(*packet.keywords)) {
            if (words->size() > kMaxListEntries) {
                words->resize(kMaxListEntries);
                cut = true;
            }
            f.keywords = std::move(*words);
        }
}

void Reading::add_notes(LrCatalogRead& out, int64_t shortened) const {
    if (shortened > 0)
        out.notes.push_back(fmt::format(
            "Orrerium left out some of what the Lightroom catalog {} says about {}: a photo brings in at most {} "
            "keywords and {} collections with {} KB of names in all, no text longer than {} KB and no XMP packet "
            "larger than {} MB.",
            catalog_path_, photos(shortened), kMaxListEntries, kMaxListEntries, kMaxListBytes / 1024,
            kMaxTextBytes / 1024, kMaxXmpBytes / (1024 * 1024)));
    if (unread_ > 0)
        out.notes.push_back(fmt::format("Orrerium did not read {} of the Lightroom catalog {}: their file names or "
                                        "folders are longer than any file system allows.",
                                        photos(unread_), catalog_path_));
    if (maps_.value_too_large)
        out.notes.push_back(fmt::format(
            "Orrerium did not read the values larger than {} KB in the Lightroom catalog {}, nor what came after "
            "them in their tables, so some details of its photos are missing.",
            kMaxCatalogValueBytes / 1024, catalog_path_));
}

// The photos of a reading, handed to `each` in order on the caller's thread while one thread
// steps the catalog's statements and `workers` others complete the photos (their packets,
// their JSON text). At most `kSlots` photos are under way at once; they pass from thread to
// thread in runs of up to `kRun`, so that the threads seldom wait for one another's lock.
// The stepping thread completes runs too whenever every slot is taken.
class Pipeline {
  public:
    static constexpr std::size_t kSlots = 512;
    static constexpr std::size_t kRun = 16;

    Pipeline(Reading& reading, unsigned workers, bool facts_json)
        : reading_(reading), facts_json_(facts_json), slots_(kSlots) {
        threads_.emplace_back([this] { produce(); });
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { complete(); });
    }
    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        space_.notify_all();
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Hands the photos over in order; the number of them whose facts were cut.
    int64_t run(const ImageSink& each, int64_t& listed) {
        int64_t shortened = 0;
        uint64_t seq = 0;
        for (;;) {
            // The photos ready from `seq` on.
            uint64_t end = seq;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return slot(seq).ready || (produced_ == seq && finished_); });
                while (end < produced_ && slot(end).ready) ++end;
            }
            if (end == seq) return shortened;
            bool go = true;
            for (; seq < end && go; ++seq) {
                Slot& s = slot(seq);
                if (s.cut) ++shortened;
                ++listed;
                // The photo's memory is let go when the reading fills the slot again, not here.
                go = each(s.image);
            }
            {
                std::lock_guard lock(mutex_);
                for (uint64_t i = consumed_; i < seq; ++i) slot(i).ready = false;
                consumed_ = seq;
                if (!go) stopping_ = true;
            }
            space_.notify_one();
            if (!go) {
                work_.notify_all();
                return shortened;
            }
        }
    }

  private:
    struct Slot {
        LrImage image;
        bool cut = false;
        bool ready = false;
    };
    Slot& slot(uint64_t seq) { return slots_[seq % kSlots]; }

    void produce() {
        uint64_t seq = 0;
        for (bool more = true; more;) {
            uint64_t room = 0;
            std::optional<std::pair<uint64_t, uint64_t>> help;
            {
                std::unique_lock lock(mutex_);
                // With every slot taken, photos still waiting to be completed are completed
                // here instead of waited for: the completing threads are behind, and this
                // thread would otherwise stand idle until they catch up.
                space_.wait(lock, [&] { return stopping_ || seq - consumed_ < kSlots || !queue_.empty(); });
                if (stopping_) break;
                if (seq - consumed_ < kSlots) {
                    room = std::min<uint64_t>(kRun, kSlots - (seq - consumed_));
                } else {
                    help = queue_.front();
                    queue_.pop_front();
                }
            }
            if (help) {
                complete_run(*help);
                continue;
            }
            // The slots from `seq` on are free: nothing else touches them until they are handed on.
            const uint64_t first = seq;
            while (seq - first < room) {
                Slot& s = slot(seq);
                s.cut = false;
                if (!reading_.next(s.image, s.cut)) {
                    more = false;
                    break;
                }
                ++seq;
            }
            std::lock_guard lock(mutex_);
            produced_ = seq;
            if (seq > first) {
                queue_.emplace_back(first, seq);
                work_.notify_one();
            }
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        ready_.notify_all();
    }

    void complete() {
        for (;;) {
            std::pair<uint64_t, uint64_t> run;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                run = queue_.front();
                queue_.pop_front();
            }
            complete_run(run);
        }
    }

    // Completes the photos of a run taken off the queue, and hands them on.
    void complete_run(std::pair<uint64_t, uint64_t> run) {
        for (uint64_t seq = run.first; seq < run.second; ++seq) {
            Slot& s = slot(seq);
            Reading::complete(s.image, s.cut, facts_json_);
        }
        std::lock_guard lock(mutex_);
        for (uint64_t seq = run.first; seq < run.second; ++seq) slot(seq).ready = true;
        ready_.notify_all();
    }

    Reading& reading_;
    const bool facts_json_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable space_, work_, ready_;
    std::deque<std::pair<uint64_t, uint64_t>> queue_;  // runs of photos to complete: [first, end)
    uint64_t produced_ = 0, consumed_ = 0;
    bool finished_ = false, stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

LrCatalogRead read_catalog(catalog::Connection& conn, const std::string& catalog_path, const ImageSink& each,
                           const ReadOptions& options) {
    LrCatalogRead out;
    Reading reading(conn, catalog_path);
    if (!reading.open(out)) return out;
    int64_t shortened = 0;
    if (options.threads < 2) {
        LrImage image;
        bool cut = false;
        while (reading.next(image, cut)) {
            Reading::complete(image, cut, options.facts_json);
            if (cut) ++shortened;
            ++out.images_listed;
            if (!each(image)) break;
        }
    } else {
        // One thread steps the catalog, the others (at least one) complete the photos; the
        // caller's thread takes each one.
        Pipeline pipeline(reading, std::clamp(options.threads - 2, 1u, kMaxCompleting), options.facts_json);
        shortened = pipeline.run(each, out.images_listed);
    }
    reading.add_notes(out, shortened);
    return out;
}

LrCatalogRead read_catalog(catalog::Connection& conn, const std::string& catalog_path) {
    std::vector<LrImage> images;
    LrCatalogRead out = read_catalog(
        conn, catalog_path,
        [&](LrImage& image) {
            images.push_back(std::move(image));
            return true;
        });
    out.images = std::move(images);
    return out;
}

}  // namespace lightroom
