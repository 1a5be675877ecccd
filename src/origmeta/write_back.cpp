#include "origmeta/write_back.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/embed.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/fullcopy_xmp.h"
#include "imaging/decode.h"
#include "ledger/ledger.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/protected_copy_rows.h"
#include "origmeta/embed_original.h"
#include "origmeta/sidecar_write.h"
#include "origmeta/write_back_photo.h"
#include "platform/digest.h"
#include "platform/durable.h"
#include "sidecars/sidecar_full.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecars.h"
#include "journal/journal.h"

namespace fs = std::filesystem;

namespace origmeta {

namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool flag_for(const xmp::CarriedFields& c, std::string_view field) {
    if (field == "description") return c.description;
    if (field == "title") return c.title;
    if (field == "keywords") return c.keywords;
    if (field == "rating") return c.rating;
    if (field == "label") return c.label;
    if (field == "artist") return c.artist;
    if (field == "copyright") return c.copyright;
    if (field == "taken_at") return c.taken_at;
    if (field == "gps_lat") return c.gps_lat;
    return false;
}

std::vector<std::string> names_of(const std::vector<origmeta::OwedField>& fields) {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.field);
    return out;
}

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    for (const auto& n : notes) {
        if (!out.empty()) out += ' ';
        out += n;
    }
    return out;
}

// The launch step of a write-back whose details landed in the best copy before a kill: what
// `record_fields_written` writes.
constexpr std::string_view kFieldsWrittenStep = "origmeta.fields_written";

// The rows of the fields a write into the best copy carries, as values kept with its rewrite.
core::Json fields_written_values(int64_t run_id, int64_t photo_id, const std::vector<origmeta::OwedField>& fields,
                                 const PhotoMetaFields& photo, std::string_view written_to, std::string_view reason,
                                 const fs::path& target, const std::string& sidecar_path) {
    core::Json list = core::Json::array();
    for (const auto& f : fields) {
        const auto value = field_value_text(photo, f.field);
        list.push_back(core::Json{{"field", f.field},
                                  {"value", value ? core::Json(*value) : core::Json(nullptr)},
                                  {"from_kind", f.from_kind},
                                  {"from_name", f.from_name},
                                  {"from_path", f.from_path}});
    }
    return core::Json{{"run", run_id},
                      {"photo", photo_id},
                      {"written_to", std::string(written_to)},
                      {"reason", std::string(reason)},
                      {"target", core::utf8_lossy(target.string())},
                      {"sidecar", sidecar_path},
                      {"fields", std::move(list)}};
}

// One `original_meta_writes` row per field of `v`: the run's own row of the field says what it
// says now (a sidecar written first, then the best copy itself), else a row is added while no
// row records that field of the photo yet (it is owed). A failing statement fails the step, so
// the rename it goes with does not happen, or the launch keeps its record.
Status record_fields_written(catalog::Connection& conn, const core::Json& v) {
    const auto fields = v.find("fields");
    if (fields == v.end() || !fields->is_array()) return {};
    for (const core::Json& f : *fields) {
        if (!f.is_object()) continue;
        auto now = conn.prepare("UPDATE original_meta_writes SET written_to=?4, reason=?5, target_path=?6, "
                                "sidecar_path=?7 WHERE run_id=?1 AND photo_id=?2 AND field=?3");
        if (!now) return fail(std::move(now.error()));
        now->bind(1, v.value("run", int64_t{0})).bind(2, v.value("photo", int64_t{0})).bind(3, f.value("field", std::string()));
        now->bind(4, v.value("written_to", std::string())).bind(5, v.value("reason", std::string()));
        now->bind(6, v.value("target", std::string())).bind(7, v.value("sidecar", std::string()));
        if (auto ran = now->run(); !ran) return ran;
        if (conn.changes() > 0) continue;
        auto st = conn.prepare(
            "INSERT INTO original_meta_writes( run_id, photo_id, field, value_text, written_to, reason, target_path, "
            "sidecar_path, from_kind, from_name, from_path) SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11 WHERE NOT EXISTS "
            "(SELECT 1 FROM original_meta_writes WHERE photo_id=?2 AND field=?3)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, v.value("run", int64_t{0})).bind(2, v.value("photo", int64_t{0})).bind(3, f.value("field", std::string()));
        if (const auto value = f.find("value"); value != f.end() && value->is_string())
            st->bind(4, value->get<std::string>());
        else st->bind_null(4);
        st->bind(5, v.value("written_to", std::string())).bind(6, v.value("reason", std::string()));
        st->bind(7, v.value("target", std::string())).bind(8, v.value("sidecar", std::string()));
        st->bind(9, f.value("from_kind", std::string())).bind(10, f.value("from_name", std::string()));
        st->bind(11, f.value("from_path", std::string()));
        if (auto ran = st->run(); !ran) return ran;
    }
    return {};
}

// Writes a sidecar where none was: its row first (so that an undo can always find what the
// run created), then the text in a recorded temporary beside it, renamed into place without
// replacing anything. The row goes again when the file could not be made.
bool create_sidecar(catalog::Connection& conn, int64_t run_id, int64_t photo_id, const fs::path& sidecar,
                    std::string_view text, const core::Json& rows) {
    int64_t row = 0;
    if (auto st = conn.prepare("INSERT INTO original_meta_backups(run_id, photo_id, kind, file_path, backup_path, "
                               "before_hash, before_bytes) VALUES (?1,?2,?3,?4,'',?5,0)")) {
        st->bind(1, run_id).bind(2, photo_id).bind(3, kCreatedSidecarKind);
        st->bind(4, core::utf8_lossy(sidecar.string())).bind(5, platform::blake3_hex(as_bytes(text)));
        if (st->run()) row = conn.last_insert_rowid();
    }
    if (row == 0) return false;
    // Placed the program's own way, beside a library photo with the companion row that pairs
    // it with the photo, so that it goes wherever the photo is moved. The rows of the fields it
    // carries go in the same step, and are kept with its record, so a kill once it has its name
    // leaves them to the launch.
    const sidecar_record::AlsoWritten fields_written{
        std::string(kFieldsWrittenStep), rows, [&](catalog::Connection& c) { return record_fields_written(c, rows); }};
    if (sidecar_record::write_new(conn, sidecar, text, photo_id, &fields_written)) return true;
    if (auto del = conn.prepare("DELETE FROM original_meta_backups WHERE id=?1")) {
        del->bind(1, row);
        (void)del->run();
    }
    return false;
}

// After the full sidecar was refreshed, a sidecar this run created holds more than the run
// wrote; its row keeps the digest of the file as the run leaves it, which the undo checks.
void note_created_sidecar_state(catalog::Connection& conn, int64_t run_id, int64_t photo_id, const fs::path& sidecar) {
    auto digest = platform::blake3_file(sidecar);
    if (!digest) return;
    if (auto st = conn.prepare("UPDATE original_meta_backups SET before_hash=?1 WHERE run_id=?2 AND photo_id=?3 AND "
                               "kind=?4 AND file_path=?5")) {
        st->bind(1, *digest).bind(2, run_id).bind(3, photo_id).bind(4, kCreatedSidecarKind);
        st->bind(5, core::utf8_lossy(sidecar.string()));
        (void)st->run();
    }
}

// The bytes the run wrote into a file it backed up: its undo puts the backup back only while
// the file still holds them, so a change another writer made since is never undone.
bool note_backup_after(catalog::Connection& conn, int64_t run_id, int64_t photo_id, std::string_view kind,
                       const fs::path& file, const std::string& after_hash) {
    auto st = conn.prepare("UPDATE original_meta_backups SET after_hash=?1 WHERE run_id=?2 AND photo_id=?3 AND "
                           "kind=?4 AND file_path=?5");
    if (!st) return false;
    st->bind(1, after_hash).bind(2, run_id).bind(3, photo_id).bind(4, kind);
    st->bind(5, core::utf8_lossy(file.string()));
    return st->run() && conn.changes() > 0;
}

// The same for a sidecar that was there: after the full sidecar was refreshed it holds more than
// the run wrote into it, and the backup's record of what the run leaves follows.
void note_rewritten_sidecar_state(catalog::Connection& conn, int64_t run_id, int64_t photo_id, const fs::path& sidecar) {
    auto digest = platform::blake3_file(sidecar);
    if (!digest) return;
    (void)note_backup_after(conn, run_id, photo_id, "sidecar", sidecar, *digest);
}

// A file of the protected copy, as its `originals_files` row records it.
struct ProtectedCopyRow {
    std::string vault_path;
    int64_t bytes = 0;
    std::string identity;                     // the photo's hash the copy was made for
    std::optional<std::string> content_hash;  // of the bytes the program last wrote into it
};

// The photo's protected-copy row when `file` is the file it records; none otherwise.
std::optional<ProtectedCopyRow> protected_copy_row(catalog::Connection& conn, int64_t photo_id, const fs::path& file) {
    auto st = conn.prepare("SELECT vault_path, bytes, hash, content_hash FROM originals_files WHERE photo_id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    ProtectedCopyRow out{std::string(core::trim_white_space(st->column_text(0))), st->column_int(1), st->column_text(2),
                         st->column_opt_text(3)};
    if (out.vault_path.empty() || fs::path(out.vault_path).lexically_normal() != file.lexically_normal())
        return std::nullopt;
    return out;
}

// The protected-copy file, proven to be the one its row means before details are written into
// it: its recorded length and the hash of the bytes the program last wrote there. A row from
// before that hash was kept proves the file by what the program's own records say it holds:
// the bytes the copy was made from (the photo's imported or current library bytes) or the
// bytes an earlier write-back wrote there. Anything else is someone's change, kept untouched.
file_guard::Guarded<file_guard::Proven> prove_protected_copy(catalog::Connection& conn, const fs::path& library_root,
                                                             int64_t photo_id, const ProtectedCopyRow& row,
                                                             file_guard::Act act = file_guard::Act::Paint) {
    const file_guard::Roots roots{library_root, {fs::path(row.vault_path).parent_path()}};
    const std::string shown = core::utf8_lossy(row.vault_path);
    if (row.content_hash)
        return file_guard::prove_file(roots, row.vault_path, static_cast<uint64_t>(row.bytes), *row.content_hash,
                                      act, shown);
    auto opened = file_guard::open_recorded(roots, row.vault_path, act, shown);
    if (!opened) return opened;
    auto holds = opened->content_hash();
    if (!holds) return std::unexpected(std::move(holds.error()));
    std::vector<std::string> known{row.identity};
    if (auto photo = file_guard::read_photo(conn, photo_id)) {
        known.push_back(photo->hash);
        if (photo->content_hash) known.push_back(*photo->content_hash);
    }
    if (auto st = conn.prepare("SELECT after_hash FROM original_meta_backups WHERE photo_id=?1 AND kind='original' AND "
                               "file_path=?2 AND after_hash<>''")) {
        st->bind(1, photo_id).bind(2, row.vault_path);
        while (true) {
            auto r = st->step();
            if (!r || !*r) break;
            known.push_back(st->column_text(0));
        }
    }
    if (std::find(known.begin(), known.end(), *holds) == known.end()) {
        std::string what = "the file there holds other bytes than the protected copy the catalog records";
        return std::unexpected(file_guard::Refusal{
            file_guard::Refusal::Kind::Content,
            fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act),
                        shown, what),
            what});
    }
    return file_guard::prove_file(roots, row.vault_path, opened->size(), *holds, act, shown);
}

// What a protected-copy file holds now, recorded in its row.
Status record_protected_copy(catalog::Connection& conn, int64_t photo_id, std::string_view content_hash, uint64_t size) {
    auto changed = library::record_protected_copy_bytes(conn, {photo_id, std::nullopt}, content_hash, size);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed != 1) return fail("the protected copy's row is gone");
    return {};
}

}  // namespace

void register_landed_write_backs() {
    move_intent::register_in_place_step(std::string(kFieldsWrittenStep),
                                        [](catalog::Connection& conn, const move_intent::Intent&, const core::Json& v) {
                                            return record_fields_written(conn, v);
                                        });
}

std::optional<file_guard::Guarded<file_guard::Proven>> prove_protected_copy_file(catalog::Connection& conn,
                                                                                const fs::path& library_root,
                                                                                int64_t photo_id, const fs::path& file,
                                                                                file_guard::Act act) {
    const auto row = protected_copy_row(conn, photo_id, file);
    if (!row) return std::nullopt;
    return prove_protected_copy(conn, library_root, photo_id, *row, act);
}

std::optional<file_guard::Guarded<ProvenBestCopy>> prove_best_copy(catalog::Connection& conn,
                                                                  const fs::path& library_root, int64_t photo_id,
                                                                  file_guard::Act act) {
    using Answer = file_guard::Guarded<ProvenBestCopy>;
    const auto best = target_files_for_photo(conn, library_root, photo_id);
    if (!best) return std::nullopt;
    if (const auto own = library_file_for_photo(conn, library_root, photo_id);
        own && own->lexically_normal() == best->lexically_normal()) {
        auto proof = file_guard::prove_photo(conn, file_guard::Roots::library_only(library_root), photo_id, act);
        if (!proof) return Answer(std::unexpected(std::move(proof.error())));
        return Answer(ProvenBestCopy{*best, std::move(*proof), false});
    }
    if (const auto row = protected_copy_row(conn, photo_id, *best)) {
        auto proof = prove_protected_copy(conn, library_root, photo_id, *row, act);
        if (!proof) return Answer(std::unexpected(std::move(proof.error())));
        return Answer(ProvenBestCopy{*best, std::move(*proof), true});
    }
    // A file at a place no row of the photo records is nobody's proof of it.
    const std::string shown = core::utf8_lossy(best->string());
    std::string what = "no row of the catalog records that file as the photo's";
    return Answer(std::unexpected(file_guard::Refusal{
        file_guard::Refusal::Kind::Catalog,
        fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), shown, what),
        what}));
}

void to_json(core::Json& j, const WriteBackRun& r) {
    j = core::Json::object();
    j["run_id"] = r.run_id;
    j["photos_examined"] = r.photos_examined;
    j["fields_written"] = r.fields_written;
    j["into_original"] = r.into_original;
    j["sidecar_only"] = r.sidecar_only;
    j["already_there"] = r.already_there;
    j["missing"] = r.missing;
    j["failed"] = r.failed;
    j["notes"] = r.notes;
}

std::optional<PhotoMetaFields> read_photo_fields(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT description, title, keywords, rating, label, artist, copyright, taken_at, gps_lat, gps_lon "
        "FROM photos WHERE id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const auto text = [&](int col) -> std::optional<std::string> {
        if (st->column_type(col) == SQLITE_NULL) return std::nullopt;
        return nonblank_text(st->column_text(col));
    };
    const auto real = [&](int col) -> std::optional<double> {
        const int type = st->column_type(col);
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
        return st->column_double(col);
    };
    PhotoMetaFields f;
    f.description = text(0);
    f.title = text(1);
    if (st->column_type(2) == SQLITE_TEXT) f.keywords = fullcopy_xmp::keyword_list(st->column_text(2));
    if (st->column_type(3) == SQLITE_INTEGER) f.rating = st->column_int(3);
    f.label = text(4);
    f.artist = text(5);
    f.copyright = text(6);
    f.taken_at = text(7);
    const auto lat = real(8), lon = real(9);
    if (lat && lon) f.location = std::make_pair(*lat, *lon);
    return f;
}

void record_writes(catalog::Connection& conn, int64_t run_id, int64_t photo_id,
                   const std::vector<origmeta::OwedField>& fields, const PhotoMetaFields& photo,
                   std::string_view written_to, std::string_view reason, const fs::path& target,
                   const std::string& sidecar_path) {
    for (const auto& f : fields) {
        auto st = conn.prepare(
            "INSERT INTO original_meta_writes( run_id, photo_id, field, value_text, written_to, reason, target_path, "
            "sidecar_path, from_kind, from_name, from_path) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        if (!st) continue;
        st->bind(1, run_id).bind(2, photo_id).bind(3, f.field).bind(4, field_value_text(photo, f.field));
        st->bind(5, written_to).bind(6, reason).bind(7, core::utf8_lossy(target.string())).bind(8, sidecar_path);
        st->bind(9, f.from_kind).bind(10, f.from_name).bind(11, f.from_path);
        (void)st->run();
    }
}

PhotoOutcome write_back_photo(catalog::Connection& conn, const fs::path& library_root, const fs::path& backup_root,
                              int64_t run_id, int64_t photo_id, const std::vector<origmeta::OwedField>& owed) {
    // The photo's own library file is written only once proven to be the file its row means,
    // and what is read and rewritten is the very bytes proven; a file of the protected copy is
    // proven the same way, against its own row.
    if (const auto named = target_files_for_photo(conn, library_root, photo_id); !named)
        return PhotoOutcome{PhotoOutcome::Kind::Missing};
    else if (auto refusal = refuse_source_path(conn, photo_id, *named))
        return PhotoOutcome{PhotoOutcome::Kind::Refused, *refusal};
    const auto photo = read_photo_fields(conn, photo_id);
    if (!photo) return PhotoOutcome{PhotoOutcome::Kind::Missing};
    auto best_proof = prove_best_copy(conn, library_root, photo_id, file_guard::Act::Paint);
    if (!best_proof) return PhotoOutcome{PhotoOutcome::Kind::Missing};
    if (!*best_proof) return PhotoOutcome{PhotoOutcome::Kind::Refused, std::move(best_proof->error().sentence)};
    const std::optional<fs::path> best = (*best_proof)->path;
    if (auto refusal = refuse_source_path(conn, photo_id, *best))
        return PhotoOutcome{PhotoOutcome::Kind::Refused, *refusal};
    const bool protected_file = (*best_proof)->protected_copy;
    const bool own_file = !protected_file;
    std::optional<file_guard::Proven> proven = std::move((*best_proof)->file);
    std::optional<Bytes> bytes;
    if (auto held = proven->read_whole()) bytes = std::move(*held);
    else return PhotoOutcome{PhotoOutcome::Kind::Refused, std::move(held.error().sentence)};

    // The side file the catalog pairs with the photo, whatever its name: a file at its side-file
    // name that a row records as another photo's is never read for it nor written into. What it
    // already says counts only as the bytes its row records.
    // A side file its row records that is gone means it has none: nothing found at its side-file
    // name (another program's) is read or written for it, and no new one is made beside it.
    const auto pairing = sidecar_record::pair_photo_sidecar(conn, photo_id, *best);
    const auto& paired = pairing.paired;
    const std::optional<fs::path> existing_sidecar = paired ? std::optional<fs::path>(paired->path) : std::nullopt;
    auto carried = fields_already_in_file(*bytes);
    if (paired)
        if (auto side = sidecar_record::read_paired(conn, *paired, kMaxSidecarBytes)) xmp::carried_flags(side->text, carried);

    std::vector<origmeta::OwedField> to_write;
    int64_t left_alone = 0;
    for (const auto& f : owed) {
        const char* reason = nullptr;
        if (flag_for(carried, f.field))
            reason = "the best copy already carries this, so Orrerium left it exactly as it was";
        else if (!field_value_text(*photo, f.field))
            reason = "the catalog no longer holds a value for this, so there was nothing to add";
        if (!reason) {
            to_write.push_back(f);
            continue;
        }
        record_writes(conn, run_id, photo_id, {f}, *photo, "refused", reason, *best, "");
        ++left_alone;
    }
    if (to_write.empty()) return PhotoOutcome{PhotoOutcome::Kind::LeftAlone, {}, left_alone};

    const auto fields = names_of(to_write);
    const auto additions = additions_for(*photo, fields);
    std::vector<std::string> notes;
    bool passing = false;  // a refusal a later run may get past
    std::string sidecar_written;
    bool created = false;
    std::optional<fs::path> rewritten;

    // What the container step says of a best copy it never rewrites is known before it runs.
    const std::string ext = core::lower_extension_text(best->filename().native());
    const bool jpeg = ext == "jpg" || ext == "jpe" || ext == "jpeg";
    std::optional<std::string> never_rewritten;
    if (jpeg) {
        // Said by its own step.
    } else if (decode::is_raw_extension(false, ext)) {
        never_rewritten =
            "this best copy is a RAW file. Nothing Orrerium has can add a field to a proprietary RAW container "
            "without rewriting it, and rewriting a RAW is the one thing this app never does \u2014 that is exactly "
            "why sidecars exist. The metadata went into its sidecar instead.";
    } else {
        never_rewritten = fmt::format(
            "this best copy is a .{} file. Orrerium can only add metadata to a JPEG without re-encoding the picture, "
            "and re-encoding a best copy would change it. The metadata went into its sidecar instead.",
            ext);
    }
    // The rows of the fields a sidecar takes go with the sidecar's new text, or with its record
    // to the launch after a kill: for a best copy never rewritten they are what the photo ends
    // with, and a JPEG's own step says what it adds once it has run.
    const auto sidecar_rows = [&](const std::string& sidecar) {
        return fields_written_values(run_id, photo_id, to_write, *photo, "sidecar", never_rewritten.value_or(""), *best,
                                     sidecar);
    };

    // Sidecar step: always tried first, whatever the container.
    if (!additions.empty()) {
        if (pairing.gone) {
            notes.push_back(fmt::format("the side file the catalog records for this photo ({}) is no longer there, so "
                                        "no side file was written",
                                        core::utf8_lossy(pairing.gone->string())));
        } else if (!existing_sidecar) {
            const fs::path path = sidecars::new_sidecar_path(*best);
            const std::string text = add_props_to_new_packet(
                fullcopy_xmp::build_xmp_packet(packet_fields_for(*photo, fields)), additions);
            if (create_sidecar(conn, run_id, photo_id, path, text, sidecar_rows(core::utf8_lossy(path.string())))) {
                sidecar_written = core::utf8_lossy(path.string());
                created = true;
            } else {
                notes.emplace_back("a new sidecar could not be written");
                passing = true;
            }
        } else if (auto proof = sidecar_record::prove_before_rewrite(conn, *existing_sidecar); !proof) {
            // A sidecar the catalog records, changed by someone since: theirs, kept as it is.
            notes.push_back(std::move(proof.error().sentence));
        } else {
            auto old_text = read_sidecar_text(*existing_sidecar);
            std::optional<std::string> new_text;
            if (old_text && !proof->holds(*old_text)) {
                notes.emplace_back("the sidecar changed while Orrerium was reading it, so it was left alone");
                passing = true;
            } else if (!old_text || core::trim_white_space(*old_text).empty()) {
                std::string note = "that sidecar could not be read, so it was left alone";
                if (!old_text) note += " (" + old_text.error().sentence + ")";
                notes.push_back(std::move(note));
                passing = passing || (!old_text && old_text.error().passing);
            } else if (!(new_text = add_to_description(*old_text, additions))) {
                notes.emplace_back("that sidecar has no rdf:Description to add to, so it was left alone");
            } else if (!sidecar_reads_back(*old_text, *new_text, *photo, fields)) {
                notes.emplace_back(
                    "the sidecar was left untouched \u2014 the result did not read back with everything it already said");
            } else if (make_undo_backup(conn, run_id, photo_id, "sidecar", *existing_sidecar, as_bytes(*old_text),
                                        backup_root) ||
                       // As for the best copy: the backup knows the text the run writes before it
                       // goes in, so its undo never puts the old text over a later edit.
                       !note_backup_after(conn, run_id, photo_id, "sidecar", *existing_sidecar,
                                          platform::blake3_hex(as_bytes(*new_text))) ||
                       put_in_place(conn, *existing_sidecar, as_bytes(*new_text),
                                    proof->file ? &*proof->file : nullptr,
                                    // Its row, when it has one, records what it holds now, in the
                                    // step that puts the new text in place: the row that proved
                                    // it, whatever place it names by then.
                                    [&](catalog::Connection& c) {
                                        return static_cast<bool>(
                                                   proof->row
                                                       ? sidecar_record::record_written(c, *proof->row, *new_text)
                                                       : sidecar_record::record_written(c, *existing_sidecar, *new_text)) &&
                                               static_cast<bool>(record_fields_written(
                                                   c, sidecar_rows(core::utf8_lossy(existing_sidecar->string()))));
                                    },
                                    // A kill after the rename is settled on that same row, and the
                                    // fields' rows go with it.
                                    [&](own_file::RecordedTemporary& tmp) -> Status {
                                        if (auto noted = tmp.finish_with(
                                                kFieldsWrittenStep,
                                                sidecar_rows(core::utf8_lossy(existing_sidecar->string())));
                                            !noted)
                                            return noted;
                                        if (!proof->row) return {};
                                        return proof->row->protected_copy ? tmp.proven_by_protected_copy(proof->row->id)
                                                                          : tmp.proven_by_companion(proof->row->id);
                                    })) {
                notes.emplace_back("the sidecar could not be written safely");
                passing = true;
            } else {
                sidecar_written = core::utf8_lossy(existing_sidecar->string());
                rewritten = *existing_sidecar;
            }
        }
    }

    // Container step: only a JPEG is ever rewritten.
    bool embedded = false;
    if (jpeg) {
        const auto fingerprint = sidecars::jpeg_scan_fingerprint(*bytes);
        if (!fingerprint) {
            notes.emplace_back("this file is not a JPEG Orrerium can read");
        } else {
            auto outcome = rewrite_jpeg_metadata(*best, *bytes, *photo, fields, *fingerprint);
            if (auto* refused = std::get_if<Refusal>(&outcome)) {
                notes.push_back(refused->sentence);
                passing = passing || refused->passing;
            } else if (auto* unchanged = std::get_if<Unchanged>(&outcome)) {
                notes.push_back(unchanged->reason);
            } else {
                const auto& new_bytes = std::get<Bytes>(outcome);
                std::optional<Refusal> failure = make_undo_backup(conn, run_id, photo_id, "original", *best, *bytes,
                                                                  backup_root);
                const std::string after_hash = platform::blake3_hex(new_bytes);
                // The backup learns the bytes the run is about to write before they go in: a
                // kill anywhere after leaves it knowing them, so its undo never takes the file
                // for one an older version wrote and never puts the backup over a later change.
                // Bytes that never landed are never found in the file, so knowing them early
                // proves nothing wrong.
                if (!failure && !note_backup_after(conn, run_id, photo_id, "original", *best, after_hash))
                    failure = Refusal{"the undo backup could not be recorded \u2014 nothing was changed", true};
                // The row proving the file follows the write in the same step: recorded with the
                // rename, kept only once the new bytes are in place (the photo's own library
                // file records them beside the import hash, which stays). So do the rows of the
                // fields it now carries, and a kill after the rename leaves them to the launch,
                // kept with the rewrite's record: a later run never takes the details for ones
                // the file carried before, nor this run's undo for a run that wrote nothing.
                const core::Json rows = fields_written_values(run_id, photo_id, to_write, *photo,
                                                              sidecar_written.empty() ? "embedded" : "both",
                                                              joined(notes), *best, sidecar_written);
                const CatalogStep follows = [&](catalog::Connection& c) {
                    const Status content = protected_file
                                               ? record_protected_copy(c, photo_id, after_hash, new_bytes.size())
                                               : file_guard::record_content(c, photo_id, after_hash, new_bytes.size());
                    return content && static_cast<bool>(record_fields_written(c, rows));
                };
                const auto before_rename = [&](own_file::RecordedTemporary& tmp) -> Status {
                    return tmp.finish_with(kFieldsWrittenStep, rows);
                };
                if (!failure)
                    failure = put_in_place(conn, *best, new_bytes, proven ? &*proven : nullptr, follows, before_rename);
                if (failure) {
                    notes.emplace_back("the best copy was left exactly as it was");
                    passing = passing || failure->passing;
                } else {
                    embedded = true;
                }
            }
        }
    } else {
        notes.push_back(*never_rewritten);
    }

    auto finished = finish_photo(conn, run_id, photo_id, to_write, *photo, embedded, sidecar_written, notes, *best,
                                 passing);
    PhotoOutcome out{PhotoOutcome::Kind::Written, finished.reason, finished.count, finished.written_to};
    out.retry = finished.retry;
    if (created) out.created_sidecar = fs::path(sidecar_written);
    out.rewritten_sidecar = std::move(rewritten);
    return out;
}

FinishedPhoto finish_photo(catalog::Connection& conn, int64_t run_id, int64_t photo_id,
                           const std::vector<origmeta::OwedField>& fields, const PhotoMetaFields& photo, bool embedded,
                           const std::string& sidecar_path, const std::vector<std::string>& notes,
                           const fs::path& best_copy, bool passing_failure) {
    FinishedPhoto out;
    out.count = static_cast<int64_t>(fields.size());
    const bool sidecar = !sidecar_path.empty();
    out.written_to = embedded && sidecar ? "both" : embedded ? "embedded" : sidecar ? "sidecar" : "refused";
    out.reason = joined(notes);
    // A refusal that a later run may get past (a locked file, a full disk) records nothing,
    // so the fields stay owed and the next run tries them again.
    out.retry = out.written_to == "refused" && passing_failure;
    if (out.retry) {
        out.reason += out.reason.empty() ? "" : " ";
        out.reason += kTryAgainNote;
    } else {
        // What a sidecar's or the best copy's step already recorded of this run says so again,
        // with the photo's whole reason.
        (void)record_fields_written(conn, fields_written_values(run_id, photo_id, fields, photo, out.written_to,
                                                                out.reason, best_copy, sidecar_path));
    }
    if (embedded || sidecar) {
        ledger::PhotoEvent ev;
        ev.photo_id = photo_id;
        ev.kind = ledger::PhotoEventKind::Copied;
        if (!best_copy.empty()) ev.to_path = core::utf8_lossy(best_copy.string());
        ev.reason = "added metadata found on a duplicate of this photo \u2014 nothing it already had was changed";
        ledger::record_photo_event(conn, ev);
    }
    return out;
}

WriteBackRun write_back_run(catalog::Connection& conn, const fs::path& library_root, int64_t limit) {
    WriteBackRun run;
    run.run_id = 1;
    // Backups count too: a run that only left backups behind (its writes failed and stay owed)
    // keeps its number, so the next run's backups never mix with its own.
    if (auto id = conn.query_int("SELECT MAX(COALESCE((SELECT MAX(run_id) FROM original_meta_writes),0), "
                                 "COALESCE((SELECT MAX(run_id) FROM original_meta_backups),0))+1");
        id && *id)
        run.run_id = **id;
    const fs::path backup_root = library_root / ".orrerium" / "origmeta-backups";

    for (const auto& photo : origmeta::load_meta_fields(conn, limit)) {
        ++run.photos_examined;
        const auto outcome =
            write_back_photo(conn, library_root, backup_root, run.run_id, photo.photo_id, photo.fields);

        const bool refresh = (outcome.kind == PhotoOutcome::Kind::Written && !outcome.retry) ||
                             outcome.kind == PhotoOutcome::Kind::LeftAlone;
        if (refresh) {
            if (auto copy = fullcopy::existing_full_copy(conn, library_root, photo.photo_id)) {
                if (auto fields = read_photo_fields(conn, photo.photo_id)) {
                    std::vector<origmeta::OwedField> shown;
                    for (const auto& f : photo.fields) {
                        if (f.field == "taken_at" || f.field == "gps_lat") continue;
                        if (field_value_text(*fields, f.field)) shown.push_back(f);
                    }
                    if (!shown.empty()) {
                        const bool ok = fullcopy_xmp::embed_xmp(conn, photo.photo_id, *copy);
                        record_writes(
                            conn, run.run_id, photo.photo_id, shown, *fields, ok ? "working_copy" : "refused",
                            ok ? "added to this photo's Working Copy \u2014 Orrerium's own viewing image, rebuilt from "
                                 "the catalog so it says everything the catalog knows"
                               : "the Working Copy was left exactly as it was \u2014 Orrerium could not prove a "
                                 "rewritten copy would still read back correctly",
                            *copy, "");
                    }
                }
            }
            (void)sidecar_full::write_full_sidecar(conn, library_root, photo.photo_id);
            if (outcome.created_sidecar) note_created_sidecar_state(conn, run.run_id, photo.photo_id, *outcome.created_sidecar);
            if (outcome.rewritten_sidecar)
                note_rewritten_sidecar_state(conn, run.run_id, photo.photo_id, *outcome.rewritten_sidecar);
        }

        switch (outcome.kind) {
            case PhotoOutcome::Kind::Written:
                run.fields_written += outcome.count;
                if (outcome.written_to == "both" || outcome.written_to == "embedded") run.into_original += outcome.count;
                else if (outcome.written_to == "sidecar") run.sidecar_only += outcome.count;
                else {
                    run.failed += outcome.count;
                    ++run.photos_failed;
                }
                if (run.notes.size() < kMaxRunNotes && !core::trim_white_space(outcome.note).empty())
                    run.notes.push_back(outcome.note);
                break;
            case PhotoOutcome::Kind::LeftAlone: run.already_there += outcome.count; break;
            case PhotoOutcome::Kind::Missing: ++run.missing; break;
            case PhotoOutcome::Kind::Refused:
                ++run.failed;
                ++run.photos_failed;
                if (run.notes.size() < kMaxRunNotes) run.notes.push_back(outcome.note);
                break;
        }
    }
    return run;
}

int64_t run_counts(catalog::Connection& conn, int64_t run_id, std::string_view written_to) {
    auto st = conn.prepare("SELECT COUNT(*) FROM original_meta_writes WHERE run_id=?1 AND written_to=?2");
    if (!st) return 0;
    st->bind(1, run_id).bind(2, written_to);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->column_int(0);
}

void journal_note(std::optional<int64_t> entry, catalog::Connection& conn, int64_t photos_enriched,
                  int64_t fields_merged) {
    if (!entry) return;
    journal::close_journal_entry(conn, *entry,
                              fmt::format("Merged duplicate metadata \u2014 {} photo(s) enriched, {} field(s) filled",
                                          photos_enriched, fields_merged));
}

}  // namespace origmeta
