/*
 * Answers what the library already has, so that an import can skip it. Source paths are gathered
 * from photos, the review queue, duplicates and declined files into one map from path to content
 * hashes, either for the whole catalog or for the text range under each root. A photo counts only
 * after its stored files have been proven, and a path found in the map is a match only when the
 * file's own hash is listed there. The rest fills the look-alike index and works out the folders a
 * scan needs to know.
 */
#include "queue/known_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "catalog/catalog.h"
#include "catalog/shared.h"
#include "core/utf8.h"
#include "library/transfer.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace queue {

namespace fs = std::filesystem;

namespace {

// Gives read failures one wording; callers pass what was being read and the database error.
std::string could_not_read(std::string_view what, std::string_view error) {
    return fmt::format("Orrerium could not read {}: {}", what, error);
}
constexpr std::string_view kWhatImported = "what this library has already imported";

// The text just above every text that begins with `root`: its last character raised by one
// code point; none when that is a surrogate, beyond U+10FFFF, or the root is not UTF-8.
std::optional<std::string> upper_bound_of(std::string_view root) {
    // Turns a prefix search into the range root <= path < bound: for "/media/a" the bound is
    // "/media/b". UTF-8 bytes sort in code point order, so this holds for a byte-wise comparison.
    // The range also takes in "/media/ab", which does no harm as callers look up full paths.
    if (root.empty()) return std::nullopt;
    // Steps back over continuation bytes (10xxxxxx) to the first byte of the last character, so
    // that a whole character is raised and not a single byte.
    std::size_t start = root.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(root[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = root.substr(start);
    if (!core::utf8_valid(last)) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(last.data());
    uint32_t cp = 0;
    switch (last.size()) {
        case 1: cp = b[0]; break;
        // For "é", bytes C3 A9, this gives (3 << 6) | 0x29 = 0xE9. The next code point, 0xEA, is
        // written back below as C3 AA.
        case 2: cp = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu); break;
        case 3: cp = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu); break;
        default: cp = ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) | ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu); break;
    }
    const uint32_t next = cp + 1;
    // Without a bound the caller falls back to reading the whole catalog, which costs time but
    // misses no path.
    if ((next >= 0xD800 && next <= 0xDFFF) || next > 0x10FFFF) return std::nullopt;
    std::string out(root.substr(0, start));
    // The length is chosen anew from the raised value, because it can grow: 0x7F becomes 0x80,
    // which takes the two bytes C2 80.
    if (next < 0x80) {
        out += static_cast<char>(next);
    } else if (next < 0x800) {
        out += static_cast<char>(0xC0 | (next >> 6));
        out += static_cast<char>(0x80 | (next & 0x3F));
    } else if (next < 0x10000) {
        out += static_cast<char>(0xE0 | (next >> 12));
        out += static_cast<char>(0x80 | ((next >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (next & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (next >> 18));
        out += static_cast<char>(0x80 | ((next >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((next >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (next & 0x3F));
    }
    return out;
}

// Runs one read, under the range when there is one, handing each row whose first column is
// not NULL to `each`; the statement has ended when it returns.
Status each_row(catalog::Connection& conn, std::string_view sql,
                const std::optional<std::pair<std::string, std::string>>& range,
                const std::function<void(catalog::Statement&)>& each) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    // With a range the SQL must contain ?1 and ?2; the callers add the matching WHERE clause under
    // the same condition.
    if (range) st->bind(1, range->first).bind(2, range->second);
    for (;;) {
        auto r = st->step();
        if (!r) return fail(could_not_read(kWhatImported, r.error()));
        if (!*r) break;
        if (!st->is_null(0)) each(*st);
    }
    return {};
}

void add_known(KnownSources& out, const std::string& source, std::string hash) {
    // The lookup creates the entry even when the hash is empty. Such a path is recorded as known
    // but without content, and `holds_known_content` never matches it. The hash list stays free of
    // duplicates.
    auto& hashes = out[source];
    if (!hash.empty() && std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(std::move(hash));
}

// Runs one read of photos (each with whether it has a full copy) and adds the held ones.
Status add_photos(catalog::Connection& conn, const file_guard::Roots& library, std::string_view sql,
                  const std::optional<std::pair<std::string, std::string>>& range, KnownSources& out) {
    // A photo row copied out of the statement, so that it outlives the read and can be proven
    // afterwards.
    struct Row {
        std::string source;
        int64_t id;
        bool full;
        std::string hash;
    };
    std::vector<Row> rows;
    // The read ends before the proofs, which may record a photo's content as proven.
    if (auto read = each_row(conn, sql, range, [&](catalog::Statement& st) {
            rows.push_back({st.column_text(0), st.column_int(1), st.column_int(2) != 0, st.column_text(3)});
        });
        !read)
        return read;
    // A photo that cannot be proven adds nothing here, so its source path stays open to being
    // imported again unless another table accounts for it.
    for (auto& row : rows)
        if (still_held(conn, library, row.id, row.full)) add_known(out, row.source, std::move(row.hash));
    return {};
}

// Rows of (source path, content hash or NULL).
Status add_column(catalog::Connection& conn, std::string_view sql, const std::optional<std::pair<std::string, std::string>>& range,
                  KnownSources& out) {
    return each_row(conn, sql, range, [&](catalog::Statement& st) {
        add_known(out, st.column_text(0), st.is_null(1) ? std::string() : st.column_text(1));
    });
}

// `photos.hash` is the hash of the bytes as imported, which the source still holds when it
// is the file imported; the library copy rewritten in place since keeps its own beside it.
constexpr const char* kPhotosSelect =
    "SELECT p.source_path, p.id, "
    "EXISTS(SELECT 1 FROM artifacts a WHERE a.photo_id=p.id AND a.tier='full' AND TRIM(a.rel_path)<>''), p.hash "
    "FROM photos p";

Result<KnownSources> read_sources(catalog::Connection& conn, const file_guard::Roots& library,
                                  const std::optional<std::pair<std::string, std::string>>& range) {
    KnownSources out;
    // The lower bound is inclusive and the upper one exclusive. The photos query needs its own
    // text with the `p.` prefix because it selects through an alias.
    const std::string where = range ? " WHERE source_path >= ?1 AND source_path < ?2" : "";
    const std::string photos_where = range ? " WHERE p.source_path >= ?1 AND p.source_path < ?2" : "";
    if (auto s = add_photos(conn, library, std::string(kPhotosSelect) + photos_where, range, out); !s)
        return fail(s.error());
    // Table names cannot be bound as parameters, so they are formatted in; they come from this
    // fixed list and not from input.
    for (const char* table : {"review_queue", "duplicates"})
        if (auto s = add_column(conn, fmt::format("SELECT source_path, hash FROM {}{}", table, where), range, out); !s)
            return fail(s.error());
    // A declined file's row keeps the bytes it was declined for; one an older version declined
    // for holding a kept photo's bytes held those, and one it declined for anything else left
    // no record of what it held.
    const std::string declined_where = range ? " WHERE d.source_path >= ?1 AND d.source_path < ?2" : "";
    // The row's own hash wins; an empty one counts as absent through NULLIF. Next comes the
    // matched photo's hash, if the reason contains that phrase. Otherwise the result is NULL and
    // the path is kept without content. The LEFT JOIN keeps rows whose matched photo no longer
    // exists.
    if (auto s = add_column(conn,
                            "SELECT d.source_path, COALESCE(NULLIF(d.hash, ''), CASE WHEN instr(d.reason, "
                            "'byte-for-byte the same file') > 0 THEN p.hash END) FROM import_declined d LEFT JOIN "
                            "photos p ON p.id = d.matched_photo_id" +
                                declined_where,
                            range, out);
        !s)
        return fail(s.error());
    return out;
}

}  // namespace

Status load_phash_index(lookalike_index::LockedIndex& index, catalog::Connection& conn) {
    if (index.loaded.load()) return {};
    std::lock_guard lock(index.mutex);
    // The rows are gathered here first and inserted after the read has succeeded, so an error
    // halfway leaves the index untouched.
    std::vector<std::pair<int64_t, uint64_t>> pairs;
    constexpr std::string_view what = "what your photos look like";
    auto st = conn.prepare("SELECT id, phash FROM photos WHERE phash IS NOT NULL");
    if (!st) return fail(could_not_read(what, st.error()));
    for (;;) {
        auto r = st->step();
        if (!r) return fail(could_not_read(what, r.error()));
        if (!*r) break;
        // SQLite stores the 64-bit hash as a signed integer; the cast brings back the same bits,
        // so a stored -1 becomes 64 set bits.
        pairs.emplace_back(st->column_int(0), static_cast<uint64_t>(st->column_int(1)));
    }
    for (const auto& [id, hash] : pairs) index.index.insert(id, hash);
    // Set after the last insert, so that whoever sees the flag finds the index filled.
    index.loaded.store(true);
    return {};
}

Result<KnownSources> all_imported_sources(catalog::Connection& conn, const file_guard::Roots& library) {
    return read_sources(conn, library, std::nullopt);
}

Result<KnownSources> already_imported_sources(catalog::Connection& conn, const file_guard::Roots& library,
                                              const std::vector<std::string>& roots) {
    // All bounds are worked out before the first read, since a single root without one makes the
    // full read necessary and partial results would be wasted.
    std::vector<std::pair<std::string, std::string>> ranges;
    for (const auto& root : roots) {
        auto bound = upper_bound_of(root);
        if (!bound) return all_imported_sources(conn, library);
        ranges.emplace_back(root, std::move(*bound));
    }
    // No roots means no restriction, not an empty answer.
    if (ranges.empty()) return all_imported_sources(conn, library);
    KnownSources out;
    for (const auto& range : ranges) {
        auto part = read_sources(conn, library, range);
        if (!part) return fail(part.error());
        for (auto& [source, hashes] : *part) {
            // Roots may overlap, for instance a folder and one of its subfolders, so the same path
            // can arrive from two ranges. Hashes are merged without repeats, and a path without
            // content keeps its entry.
            auto& mine = out[source];
            for (auto& hash : hashes)
                if (std::find(mine.begin(), mine.end(), hash) == mine.end()) mine.push_back(std::move(hash));
        }
    }
    return out;
}

bool holds_known_content(const KnownSources& known, const std::string& source, const fs::path& file) {
    const auto found = known.find(source);
    // The cheap tests come first: an unknown path, or one known without content, is answered
    // without opening the file.
    if (found == known.end() || found->second.empty()) return false;
    const auto digest = library::hash_file(file);
    // A file that cannot be hashed counts as not known, so it is not skipped on the strength of
    // its name alone.
    if (!digest) return false;
    const std::string hash = library::hash_hex(*digest);
    return std::find(found->second.begin(), found->second.end(), hash) != found->second.end();
}

// "/media/card//" becomes "/media/card", while "/" becomes an empty string;
// `already_imported_sources` has no bound for an empty root and reads the whole catalog instead.
std::pair<std::string, std::string> source_roots(const fs::path& canonical, const fs::path& given) {
    const auto text = [](const fs::path& p) {
        std::string s = core::utf8_lossy(p.native());
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    };
    return {text(canonical), text(given)};
}

// The photo is proven first, and a photo without a full-quality copy is settled by that alone.
// With one, both its artifact record and the file behind it must hold up; a record that cannot be
// read counts as not held.
bool still_held(catalog::Connection& conn, const file_guard::Roots& library, int64_t photo_id, bool has_full) {
    if (!file_guard::prove_photo(conn, library, photo_id, file_guard::Act::Examine)) return false;
    if (!has_full) return true;
    auto full = file_guard::read_artifact(conn, photo_id, "full");
    return full && file_guard::prove_artifact(library, *full, file_guard::Act::Examine).has_value();
}

// A blank library root and folders that are not set are left out, so the list can be shorter than
// four and a position in it does not identify a folder.
std::vector<std::string> library_own_folders(const settings::Settings& s) {
    std::vector<std::string> out;
    std::optional<fs::path> root;
    if (!settings::is_blank(s.library_root)) root = fs::path(*s.library_root);
    for (const auto& p : {root, settings::staging_folder(s), settings::duplicates_archive_dir(s), settings::review_dir(s)})
        if (p) out.push_back(catalog::norm_path(p->string()));
    return out;
}

std::optional<fs::path> catalog_image_root(std::string_view relative, const fs::path& source) {
    if (relative.empty()) return std::nullopt;
    fs::path p = source;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing "/" gives one last empty piece and then ends the
    // loop. "Photos//2020/./a" is joined as Photos/2020/a.
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const auto piece = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A catalog names a folder inside the source; ".." would lead out of it.
        if (piece == "..") return std::nullopt;
        // Pieces contain no "/", and a leading one just yields an empty piece that is skipped.
        // "/etc" therefore becomes a folder under the source instead of replacing it, as joining
        // an absolute path would.
        if (!piece.empty() && piece != ".") p /= std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::error_code ec;
    // Follows links, so a link to a folder passes here. An error while checking gives the same
    // answer as a missing folder.
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
}

}  // namespace queue
