/*
 * Answers the detail view's description panel from a catalog opened for the call.
 * photo_description loads the photo's details, hands them to embed_state and joins both with two
 * fixed notes in one JSON object. embed_state is a chain of early returns: the description and the
 * process-wide switch come first, then the full copy's artifacts row, and last a comparison of
 * fingerprints.
 */
#include "browse/photo_description.h"

#include <sqlite3.h>

#include "catalog/catalog.h"
#include "core/filekinds.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy_xmp.h"
#include "fullcopy/jpeg_name.h"
#include "settings/published.h"
#include "settings/settings.h"

namespace browse {

void to_json(core::Json& j, const EmbedState& e) {
    j = core::Json::object();
    j["state"] = e.state;
    // `ext` is left out, not sent as null, when the state carries none.
    if (e.ext) j["ext"] = *e.ext;
}

void to_json(core::Json& j, const PhotoDescriptionAnswer& a) {
    j = core::Json::object();
    j["description"] = a.description;
    j["scene"] = core::Json{{"state", "no_model_in_registry"}, {"reason", kSceneReason}};
    j["embed"] = a.embed;
    j["embed_note"] = kEmbedNote;
}

namespace {

// The extension of a copy that is not a JPEG, in ASCII capitals; empty when the name has
// none or it is not valid text.
std::string upper_extension(std::string_view rel_path) {
    const auto ext = core::file_extension(rel_path);
    if (!ext || !core::utf8_valid(*ext)) return "";
    std::string out(*ext);
    // Only the bytes a to z change, so multi-byte UTF-8 characters pass through whole.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

struct FullCopyRow {
    std::string rel_path;
    std::optional<std::string> xmp_fp;
};

// The copy's row; none when there is no row or it cannot be read.
std::optional<FullCopyRow> full_copy_row(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT rel_path, xmp_fp FROM artifacts WHERE photo_id=?1 AND tier='full'");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    if (st->column_type(0) != SQLITE_TEXT) return std::nullopt;
    const int fp_type = st->column_type(1);
    // A NULL fingerprint is a normal row and leaves `xmp_fp` unset; a type other than text drops
    // the row, which embed_state then reports as "no_full_copy".
    if (fp_type != SQLITE_NULL && fp_type != SQLITE_TEXT) return std::nullopt;
    FullCopyRow r{st->column_text(0), std::nullopt};
    if (fp_type == SQLITE_TEXT) r.xmp_fp = st->column_text(1);
    return r;
}

}  // namespace

EmbedState embed_state(catalog::Connection& conn, int64_t photo_id, const metadata::PhotoDescription& description) {
    if (!description.has_substance) return {"nothing_to_write", std::nullopt};
    if (!settings::AUTO_DESCRIBE_ACTIVE.load()) return {"switch_off", std::nullopt};
    const auto copy = full_copy_row(conn, photo_id);
    if (!copy) return {"no_full_copy", std::nullopt};
    if (!fullcopy::is_jpeg_name(copy->rel_path)) return {"not_a_jpeg_copy", upper_extension(copy->rel_path)};
    auto fields = fullcopy_xmp::xmp_fields_for_photo(conn, photo_id);
    if (!fields || !fields->auto_description) return {"not_written_yet", std::nullopt};
    // The stored fingerprint must equal that of the fields as they are now; a different one, or
    // none, falls through to "not_written_yet".
    if (copy->xmp_fp && *copy->xmp_fp == fullcopy_xmp::xmp_fingerprint(*fields)) return {"written", std::nullopt};
    return {"not_written_yet", std::nullopt};
}

Result<core::Json> photo_description(command::CallContext& ctx, int64_t photo_id) {
    const settings::Settings s = ctx.state.settings_copy();
    if (!s.library_root) return fail("no library configured");
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(conn.error());
    auto description = metadata::load_photo_details(*conn, photo_id);
    // A failed load is a successful answer of null, while an unset library or a catalog that does
    // not open is an error.
    if (!description) return core::Json(nullptr);
    // The description is moved here, so embed_state must read `answer.description` and no longer
    // `*description`.
    PhotoDescriptionAnswer answer{std::move(*description), {}};
    answer.embed = embed_state(*conn, photo_id, answer.description);
    return core::Json(answer);
}

void register_commands(command::CommandTable& table) { table.bind<&photo_description>("photo_description"); }

}  // namespace browse
