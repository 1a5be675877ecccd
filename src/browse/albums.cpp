/*
 * Keeps albums as rows of the albums table and their contents as photo ids in album_photos, and
 * answers the album commands from these. Every command opens its own catalog connection, so the
 * calls share no state here beyond the database. Names pass validate_name before they are stored.
 * Changes that take several statements run in one transaction, while lists are read through
 * collect, which checks each row's column types. Failures come back as sentences in the result.
 */
#include "browse/albums.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "browse/gallery.h"
#include "catalog/catalog.h"
#include "core/utf8.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "stats/stats.h"

namespace albums {

void to_json(core::Json& j, const Album& a) {
    j = core::Json::object();
    j["id"] = a.id;
    j["name"] = a.name;
    j["created_at"] = a.created_at;
}

void to_json(core::Json& j, const AlbumSummary& a) {
    j = core::Json::object();
    j["id"] = a.id;
    j["name"] = a.name;
    j["created_at"] = a.created_at;
    j["photo_count"] = a.photo_count;
}

// Answers the trimmed name, so callers must store the result and not their own argument. The limit
// counts characters, not bytes: 200 letters of two bytes each take 400 bytes and still pass. A
// name of white space alone is refused as empty.
Result<std::string> validate_name(std::string_view name) {
    const std::string_view trimmed = core::trim_white_space(name);
    if (trimmed.empty()) return fail("Album name can't be empty.");
    std::size_t chars = 0;
    // Each step jumps over one whole character, so the helper must answer at least 1 at every
    // position or the loop would not end.
    for (std::size_t i = 0; i < trimmed.size(); i += core::utf8_char_length(trimmed, i)) ++chars;
    if (chars > kMaxNameChars) return fail("Album name is too long (200 characters max).");
    return std::string(trimmed);
}

namespace {

std::string missing_album(int64_t id) { return fmt::format("Album {} does not exist.", id); }

Result<catalog::Connection> open_catalog(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(root.error());
    return catalog::open_catalog(*root);
}

// SQLite can hold a value of another type than the column declares, and reading it would silently
// convert it. The type is therefore tested before the value is read; NULL fails the test too.
Status expect(const catalog::Statement& st, int col, int type, const char* wanted) {
    if (st.column_type(col) == type) return {};
    return fail(fmt::format("column {} is not {}", col, wanted));
}

// Expects id, name and created_at as columns 0 to 2. Further columns are ignored, which lets
// album_list append its count as column 3.
Result<Album> read_album(const catalog::Statement& st) {
    if (auto ok = expect(st, 0, SQLITE_INTEGER, "an integer"); !ok) return fail(ok.error());
    if (auto ok = expect(st, 1, SQLITE_TEXT, "text"); !ok) return fail(ok.error());
    if (auto ok = expect(st, 2, SQLITE_TEXT, "text"); !ok) return fail(ok.error());
    return Album{st.column_int(0), st.column_text(1), st.column_text(2)};
}

// Steps a query to its end; a step or a row that fails is prefixed with `what`.
template <class T, class ReadRow>
Result<std::vector<T>> collect(catalog::Statement& st, std::string_view what, ReadRow read_row) {
    std::vector<T> out;
    for (;;) {
        auto more = st.step();
        if (!more) return fail(fmt::format("{}{}", what, more.error()));
        // The end of the rows is the only successful way out: no rows give an empty list, and a
        // failure halfway drops what was read instead of passing off a short list as complete.
        if (!*more) return out;
        auto row = read_row(st);
        if (!row) return fail(fmt::format("{}{}", what, row.error()));
        out.push_back(std::move(*row));
    }
}

// One statement run once per photo id inside one transaction; the rows it changed, summed.
// A failing statement rolls back every change of the call.
Result<int64_t> per_photo(catalog::Connection& conn, const char* sql, int64_t album_id, const std::vector<int64_t>& ids) {
    // Declared before the statement, so on an early return the statement is destroyed first and
    // the uncommitted transaction after it. An empty id list commits nothing and answers 0.
    auto tx = catalog::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    int64_t total = 0;
    for (int64_t photo : ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the bind in every round.
        st->reset();
        st->bind(1, album_id).bind(2, photo);
        if (auto ok = st->run(); !ok) return fail(ok.error());
        // Read right after each run because it covers only the latest statement. Removing the ids
        // 4 and 4, where 4 has one membership, adds 1 and then 0, so the answer is 1.
        total += conn.changes();
    }
    if (auto ok = tx->commit(); !ok) return fail(ok.error());
    return total;
}

Result<int64_t> single_count(catalog::Connection& conn, const char* sql, int64_t id) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row || st->column_type(0) != SQLITE_INTEGER) return fail("the count returned no number");
    return st->column_int(0);
}

}  // namespace

Result<std::vector<AlbumSummary>> album_list(command::CallContext& ctx) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    // The count is a subquery per album, so an album without photos is still listed, with 0.
    // NOCASE folds only ASCII letters; the id fixes the order of names that compare equal.
    auto st = conn->prepare(
        // Counted as the album's grid counts them: its photos in the catalog, so that the list
        // never promises photos the album does not show (a membership that outlived its photo).
        "SELECT a.id, a.name, a.created_at, (SELECT COUNT(*) FROM album_photos ap JOIN photos p ON p.id = ap.photo_id "
        "WHERE ap.album_id = a.id AND p.is_video = 0) FROM albums a ORDER BY a.name COLLATE NOCASE, a.id");
    if (!st) return fail(st.error());
    return collect<AlbumSummary>(*st, "Orrerium could not read your albums: ",
                                 [](const catalog::Statement& row) -> Result<AlbumSummary> {
                                     auto album = read_album(row);
                                     if (!album) return fail(album.error());
                                     if (auto ok = expect(row, 3, SQLITE_INTEGER, "an integer"); !ok)
                                         return fail(ok.error());
                                     return AlbumSummary{album->id, std::move(album->name),
                                                         std::move(album->created_at), row.column_int(3)};
                                 });
}

Result<Album> album_create(command::CallContext& ctx, std::string name) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    auto valid = validate_name(name);
    if (!valid) return fail(valid.error());
    auto insert = conn->prepare("INSERT INTO albums(name) VALUES (?1)");
    if (!insert) return fail(insert.error());
    insert->bind(1, *valid);
    if (auto ok = insert->run(); !ok) return fail(ok.error());
    // The row id belongs to this connection's latest insert, so it must be taken before anything
    // else is inserted on it. The creation time is filled in by the database and has to be read
    // back.
    const int64_t id = conn->last_insert_rowid();
    auto read = conn->prepare("SELECT created_at FROM albums WHERE id=?1");
    if (!read) return fail(read.error());
    read->bind(1, id);
    auto row = read->step();
    if (!row) return fail(row.error());
    if (!*row || read->column_type(0) != SQLITE_TEXT) return fail(missing_album(id));
    return Album{id, std::move(*valid), read->column_text(0)};
}

Status album_rename(command::CallContext& ctx, int64_t id, std::string name) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    auto valid = validate_name(name);
    if (!valid) return fail(valid.error());
    auto st = conn->prepare("UPDATE albums SET name=?1 WHERE id=?2");
    if (!st) return fail(st.error());
    st->bind(1, *valid).bind(2, id);
    if (auto ok = st->run(); !ok) return fail(ok.error());
    // SQLite counts a matched row as changed even when the new name equals the old one, so 0 means
    // that no album has this id.
    if (conn->changes() == 0) return fail(missing_album(id));
    return {};
}

Status album_delete(command::CallContext& ctx, int64_t id) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    // Together: an album left without its memberships (or memberships of a deleted album)
    // would be a half-done deletion.
    auto tx = catalog::Transaction::begin(*conn);
    if (!tx) return fail(tx.error());
    // Memberships go first, so no step leaves one pointing at an album already deleted. An id
    // without an album deletes nothing and still succeeds.
    for (const char* sql : {"DELETE FROM album_photos WHERE album_id=?1", "DELETE FROM albums WHERE id=?1"}) {
        auto st = conn->prepare(sql);
        if (!st) return fail(st.error());
        st->bind(1, id);
        if (auto ok = st->run(); !ok) return fail(ok.error());
    }
    return tx->commit();
}

Result<int64_t> album_add(command::CallContext& ctx, int64_t album_id, std::vector<int64_t> photo_ids) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    // Asked first so that an unknown album gets its own message, even when the list of photos is
    // empty.
    auto exists = single_count(*conn, "SELECT COUNT(*) FROM albums WHERE id=?1", album_id);
    if (!exists) return fail(exists.error());
    if (*exists == 0) return fail(missing_album(album_id));
    // A membership ignored as already present adds 0, so the answer is the number of photos newly
    // added.
    return per_photo(*conn, "INSERT OR IGNORE INTO album_photos(album_id, photo_id) VALUES (?1, ?2)", album_id,
                     photo_ids);
}

Result<int64_t> album_remove(command::CallContext& ctx, int64_t album_id, std::vector<int64_t> photo_ids) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    // The album is not looked up: an unknown id matches no membership and answers 0.
    return per_photo(*conn, "DELETE FROM album_photos WHERE album_id=?1 AND photo_id=?2", album_id, photo_ids);
}

Result<int64_t> album_photos_count(command::CallContext& ctx, int64_t album_id) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    // Uses the same join and video filter as the count in album_list, so both give the same
    // number. An unknown album answers 0.
    return single_count(*conn,
                        "SELECT COUNT(*) FROM photos p JOIN album_photos ap ON ap.photo_id = p.id "
                        "WHERE ap.album_id = ?1 AND p.is_video = 0",
                        album_id);
}

Result<core::Json> album_photos_page(command::CallContext& ctx, int64_t album_id, int64_t offset, int64_t limit) {
    // One copy of the settings yields both the catalog's root and the places used for the tiles,
    // so a settings change during the call cannot mix two libraries.
    auto places = gallery::tile_places(ctx.state.settings_copy());
    if (!places) return fail(places.error());
    auto conn = catalog::open_catalog(places->root);
    if (!conn) return fail(conn.error());
    // Photos with the same taken_at are ordered by id; without that, SQLite could order them
    // differently between calls and a photo could repeat or go missing across pages.
    auto st = conn->prepare(fmt::format(
        "SELECT {} FROM photos p JOIN album_photos ap ON ap.photo_id = p.id WHERE ap.album_id = ?1 AND {} "
        "ORDER BY p.taken_at DESC, p.id DESC LIMIT ?2 OFFSET ?3",
        gallery::TILE_COLUMNS, gallery::PHOTOS_ONLY));
    if (!st) return fail(st.error());
    // SQLite takes a negative LIMIT as no limit, hence the clamp, and a negative OFFSET as 0.
    st->bind(1, album_id).bind(2, gallery::clamp_limit(limit)).bind(3, offset);
    auto tiles = gallery::tiles_of(*st, *places);
    if (!tiles) return fail("Orrerium could not read this album's photos: " + tiles.error());
    return gallery::tiles_to_json(*tiles);
}

Result<std::vector<Album>> albums_for_photo(command::CallContext& ctx, int64_t photo_id) {
    auto conn = open_catalog(ctx);
    if (!conn) return fail(conn.error());
    auto st = conn->prepare(
        "SELECT a.id, a.name, a.created_at FROM albums a JOIN album_photos ap ON ap.album_id = a.id "
        "WHERE ap.photo_id = ?1 ORDER BY a.name COLLATE NOCASE, a.id");
    if (!st) return fail(st.error());
    st->bind(1, photo_id);
    // A photo in no album, or an unknown photo id, gives an empty list and no error.
    return collect<Album>(*st, "Orrerium could not read this photo's albums: ", read_album);
}

void register_commands(command::CommandTable& table) {
    table.bind<&album_list>("album_list");
    table.bind<&album_create>("album_create");
    table.bind<&album_rename>("album_rename");
    table.bind<&album_delete>("album_delete");
    table.bind<&album_add>("album_add");
    table.bind<&album_remove>("album_remove");
    table.bind<&album_photos_count>("album_photos_count");
    table.bind<&album_photos_page>("album_photos_page");
    table.bind<&albums_for_photo>("albums_for_photo");
}

}  // namespace albums
