/*
 * Turns the fields known about a photo, or about an archived duplicate, into JSON for display, and
 * refreshes the catalog's stored fields from the files. A live read goes through a proof of the
 * file first, then the metadata read, then a second check, and its rows are handed on when all
 * three succeed. Stored rows come from the catalog as flat rows instead, and both kinds have the
 * same row type, so one view builder serves them. The re-collection uses the same proven read and
 * writes its rows back photo by photo, each in its own unit of work.
 */
#include "imaging/photometa.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "catalog/catalog.h"
#include "metadata/file_meta.h"
#include "library/archived_copy.h"
#include "library/file_guard.h"
#include "library/row_write.h"
#include "library/transfer.h"
#include "jobs/runner.h"
#include "settings/settings.h"

namespace photometa {

namespace {

using library::MetaGroup;

struct GroupName {
    MetaGroup group;
    std::string_view code, label;
};
// The order here is the order of the groups in the view, whatever order the fields arrive in. The
// codes are also what stored rows are matched against, so changing one sends rows stored under the
// old code to Other.
constexpr std::array<GroupName, 7> kGroups = {{
    {MetaGroup::Camera, "camera", "Camera"},
    {MetaGroup::Exposure, "exposure", "Exposure"},
    {MetaGroup::Location, "location", "Location"},
    {MetaGroup::Rights, "rights", "Rights"},
    {MetaGroup::Keywords, "keywords", "Keywords"},
    {MetaGroup::Dates, "dates", "Dates"},
    {MetaGroup::Other, "other", "Everything else"},
}};

// An exact, case-sensitive match: "camera" gives Camera, while "Camera" or an unknown code falls
// through to Other, so no stored field is lost from the view.
MetaGroup group_of(std::string_view code) {
    for (const auto& g : kGroups)
        if (g.code == code) return g.group;
    return MetaGroup::Other;
}

bool is_note(std::string_view key) { return key.starts_with("Note:"); }

}  // namespace

std::optional<PhotoPaths> photo_paths(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    auto st = conn.prepare("SELECT rel_path, COALESCE(source_path,'') FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    // A failed step, no row and a NULL or non-text path all end the same way, before a column is
    // used as a path.
    if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
    PhotoPaths p;
    p.library_file = library_root / st->column_text(0);
    const std::string source = st->column_text(1);
    p.source = source.empty() ? p.library_file : fs::path(source);
    return p;
}

bool opens_now(const fs::path& path) {
    // The system's file calls stop at a NUL byte, so a name holding one would open whatever the
    // part before it names.
    if (path.empty() || path.native().find('\0') != std::string::npos) return false;
    return library::FileReader::open(path).has_value();
}

std::vector<library::MetaRow> read_file_metadata(const fs::path& path, const fs::path& source) {
    return metadata::read_metadata(path, source).rows;
}

std::optional<std::vector<library::MetaRow>> read_proven_photo_metadata(catalog::Connection& conn,
                                                                       const fs::path& library_root,
                                                                       const settings::Settings& settings,
                                                                       int64_t photo_id) {
    const auto paths = photo_paths(conn, library_root, photo_id);
    if (!paths) return std::nullopt;
    auto proven = file_guard::prove_photo(conn, file_guard::Roots::of(library_root, settings), photo_id,
                                          file_guard::Act::Read);
    if (!proven) return std::nullopt;
    // The row is read again after the proof, and the hash found in the file must equal the one the
    // row holds at this point. A row changed in between, or a proof without a hash, gives no
    // fields.
    const auto row = file_guard::read_photo(conn, photo_id);
    const auto holds = proven->content_hash();
    if (!row || !holds || *holds != row->current_hash()) return std::nullopt;
    auto rows = read_file_metadata(proven->path(), paths->source);
    // A read that broke off looks like a file without EXIF: the name must still lead to the
    // file proven, unchanged, once the read is over.
    if (!proven->still_the_same()) return std::nullopt;
    return rows;
}

DuplicateView read_proven_duplicate_metadata(catalog::Connection& conn, const fs::path& library_root,
                                             const settings::Settings& settings, int64_t duplicate_id) {
    DuplicateView out;
    std::string source;
    {
        // The inner block ends the statement's life before the guard starts work on the same
        // connection.
        auto st = conn.prepare("SELECT archive_path, COALESCE(source_path,'') FROM duplicates WHERE id=?1");
        if (!st) return out;
        st->bind(1, duplicate_id);
        auto row = st->step();
        if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return out;
        // Set before the proof, so a caller can tell a missing row from a row whose file could not
        // be proven: the latter has its path in `shown` but no `rows`.
        out.row_found = true;
        out.shown = st->column_text(0);
        source = st->column_text(1);
    }
    auto proven = archived_copy::prove(conn, file_guard::Roots::of(library_root, settings), duplicate_id,
                                       file_guard::Act::Read);
    if (!proven) return out;
    auto rows = read_file_metadata(proven->path(), source.empty() ? fs::path(*out.shown) : fs::path(source));
    // The rows just read are dropped here, while `shown` and `row_found` stay set.
    if (!proven->still_the_same()) return out;
    out.rows = std::move(rows);
    return out;
}

std::vector<library::MetaRow> catalog_fields(catalog::Connection& conn, int64_t photo_id) {
    std::vector<library::MetaRow> out;
    auto st = conn.prepare("SELECT grp, key, value FROM photo_metadata WHERE photo_id=?1 ORDER BY grp, key");
    if (!st) return out;
    st->bind(1, photo_id);
    for (;;) {
        auto row = st->step();
        // An error part way ends the list like its last row does: the fields read up to then are
        // returned.
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT || st->column_type(2) != SQLITE_TEXT)
            continue;
        out.push_back({st->column_text(1), st->column_text(2), group_of(st->column_text(0))});
    }
    return out;
}

core::Json build_metadata_view(const std::vector<library::MetaRow>& fields, std::string_view source,
                              const std::optional<std::string>& path) {
    core::Json groups = core::Json::array();
    for (const auto& g : kGroups) {
        // Pointers into `fields` save copying the rows; they hold because `fields` is not changed
        // while the view is built.
        std::vector<const library::MetaRow*> in_group;
        for (const auto& f : fields)
            if (f.grp == g.group) in_group.push_back(&f);
        // A group without fields is left out of the view altogether.
        if (in_group.empty()) continue;
        // Byte order of the keys; equal keys keep the order they were given in.
        std::stable_sort(in_group.begin(), in_group.end(),
                         [](const library::MetaRow* a, const library::MetaRow* b) { return a->key < b->key; });
        core::Json list = core::Json::array();
        for (const auto* f : in_group) {
            core::Json field = core::Json::object();
            field["key"] = f->key;
            field["value"] = f->value;
            list.push_back(std::move(field));
        }
        core::Json group = core::Json::object();
        group["code"] = g.code;
        group["label"] = g.label;
        group["fields"] = std::move(list);
        groups.push_back(std::move(group));
    }
    // Also true for an empty list. Two rows that are both notes give a total of 2 and still get
    // the sentence about missing EXIF.
    const bool only_notes = std::none_of(fields.begin(), fields.end(), [](const auto& f) { return !is_note(f.key); });
    core::Json view = core::Json::object();
    view["source"] = source;
    view["path"] = core::or_null(path);
    view["groups"] = std::move(groups);
    view["total"] = fields.size();
    // Tested first, because a file that could not be opened usually has no fields either and would
    // otherwise be described as carrying no EXIF.
    if (source == "none") view["empty_reason"] = "This file could not be opened, so nothing could be read from it.";
    else if (only_notes)
        view["empty_reason"] =
            "This file carried no EXIF at all. Screenshots, most PNGs and Google Takeout exports usually arrive "
            "stripped.";
    else view["empty_reason"] = nullptr;
    view["limits"] = core::Json::array(
        {"MakerNote is each camera maker's own private format. Its size is shown; its contents are not decoded by "
         "anything here.",
         "An .xmp sidecar beside any photo is read; without one, the XMP written inside the image file (JPEG, PNG, "
         "TIFF, WebP, HEIC and others). A caption the sidecar lacks comes from the XMP inside the file, else from "
         "EXIF ImageDescription.",
         "IPTC captions and bylines written by older editing software are not read."});
    return view;
}

Result<int64_t> metadata_recollect(command::CallContext& ctx, std::vector<int64_t> photo_ids) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(jobs::kNoLibraryConfigured);
    const fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    // Ids past the limit are dropped without an error: of 10,005 ids the last five are not read,
    // and the result does not tell.
    if (photo_ids.size() > kMaxRecollect) photo_ids.resize(kMaxRecollect);
    int64_t rewritten = 0;
    for (const int64_t id : photo_ids) {
        // Only the photo's own file replaces what the catalog holds: a file that cannot be
        // proven to be it (a drive away for a moment, a stranger's picture at its place, of
        // any length) gives nothing, and the photo keeps its fields.
        const auto rows = read_proven_photo_metadata(*conn, root, s, id);
        if (!rows) continue;
        // Begun after the file has been read, so no unit is open during slow disk work. With one
        // unit per photo, a failure skips that photo and leaves those already committed in place.
        auto unit = library::begin_row(*conn);
        if (!unit) continue;
        const unsigned written = library::replace_photo_metadata(*conn, id, *rows);
        if (!library::commit_row(*unit)) continue;
        // Counted only once the commit has succeeded. A photo for which nothing was written is
        // committed too, but does not add to the number.
        if (written > 0) ++rewritten;
    }
    return rewritten;
}

void register_commands(command::CommandTable& table) { table.bind<&metadata_recollect>("metadata_recollect"); }

}  // namespace photometa
