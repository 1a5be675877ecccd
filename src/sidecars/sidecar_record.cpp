#include "sidecars/sidecar_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <span>

#include <fmt/format.h>

#include "core/utf8.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "platform/digest.h"
#include "sidecars/sidecars.h"

namespace fs = std::filesystem;

namespace sidecar_record {

namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string stored_form(const fs::path& p) { return core::utf8_lossy(p.string()); }

std::function<void(const fs::path&)>& placed_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

Status run_on(catalog::Connection& conn, const char* sql, const std::function<void(catalog::Statement&)>& bind) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    bind(*st);
    return st->run();
}

// A record written before its sidecar was placed, found with its token still standing: a run
// was cut off between. What stands at the name is told by what the run recorded (the identity
// of the file it was about to place and the bytes it wrote), never by how the file looks: the
// run's own placed file completes the record; with nothing there the record goes (the launch
// removes the run's temporary by its own record); anything else at the name is not the
// program's, so it is kept and every rewrite or move of it is refused.
Recorded settle_placing(catalog::Connection& conn, Recorded row, const std::string& token, const std::string& identity) {
    const own_file::Recorded placing{fs::path(row.path), {}, own_file::Identity::parse(identity), row.hash};
    const auto found = own_file::inspect(placing);
    using F = own_file::Inspection::Found;
    const auto where = [&](catalog::Statement& st) { st.bind(1, row.id).bind(2, token); };
    if (found.found == F::Placed) {
        (void)run_on(conn,
                     "UPDATE originals_files SET sidecar_token=NULL, sidecar_identity=NULL WHERE photo_id=?1 AND "
                     "sidecar_token=?2",
                     where);
        return row;
    }
    if (found.found == F::NotOurs) {
        row.not_placed_by_us = true;
        return row;
    }
    (void)run_on(conn,
                 "UPDATE originals_files SET sidecar_path=NULL, sidecar_bytes=NULL, sidecar_hash=NULL, "
                 "sidecar_token=NULL, sidecar_identity=NULL WHERE photo_id=?1 AND sidecar_token=?2",
                 where);
    row.hash.clear();  // nothing of the program's stands there: nothing to prove
    return row;
}

}  // namespace

bool Recorded::provable() const {
    if (hash.size() != 64) return false;
    for (const char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<Paired> photo_sidecar(catalog::Connection& conn, int64_t photo_id, const fs::path& photo) {
    return pair_photo_sidecar(conn, photo_id, photo).paired;
}

Pairing pair_photo_sidecar(catalog::Connection& conn, int64_t photo_id, const fs::path& photo) {
    const fs::path folder = photo.parent_path().lexically_normal();
    const auto is_xmp = [](const fs::path& p) {
        std::string ext = p.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return ext == ".xmp";
    };
    {
        auto st = conn.prepare(
            "SELECT path, COALESCE(source_name, '') FROM photo_companions WHERE photo_id=?1 AND staged=0 ORDER BY id");
        if (!st) return {};
        st->bind(1, photo_id);
        std::optional<fs::path> gone;
        for (;;) {
            auto row = st->step();
            if (!row) return {};
            if (!*row) break;
            const fs::path path(st->column_text(0));
            if (!is_xmp(path) || path.parent_path().lexically_normal() != folder) continue;
            struct stat there{};
            if (::lstat(path.c_str(), &there) != 0 || !S_ISREG(there.st_mode)) {
                if (!gone) gone = path;
                continue;
            }
            return {Paired{path, true, st->column_text(1)}, {}};
        }
        // Its side file went (deleted, or moved away by another program): what stands at its
        // side-file names now is not the file its row records.
        if (gone) return {{}, gone};
    }
    // Without its row, the first file at one of its side-file names that no row records: one a
    // row records is another photo's.
    if (photo.filename().empty()) return {};
    auto st = conn.prepare("SELECT COUNT(*) FROM photo_companions WHERE path IN (?1, ?2)");
    if (!st) return {};
    for (const fs::path& candidate : sidecars::sidecar_path_variants(photo)) {
        struct stat there{};
        if (::lstat(candidate.c_str(), &there) != 0 || !S_ISREG(there.st_mode)) continue;
        st->reset();
        st->bind(1, candidate.string()).bind(2, candidate.lexically_normal().string());
        auto row = st->step();
        if (!row || !*row) return {};
        if (st->column_int(0) == 0) return {Paired{candidate, false, {}}, {}};
    }
    return {};
}

std::optional<Recorded> find(catalog::Connection& conn, const fs::path& sidecar) {
    const std::string asked = stored_form(sidecar), normal = stored_form(sidecar.lexically_normal());
    {
        auto st = conn.prepare(
            "SELECT id, path, bytes, hash FROM photo_companions WHERE staged=0 AND path IN (?1, ?2) ORDER BY path=?1 "
            "DESC LIMIT 1");
        if (!st) return std::nullopt;
        st->bind(1, asked).bind(2, normal);
        auto row = st->step();
        if (!row) return std::nullopt;
        if (*row) return Recorded{st->column_int(0), st->column_text(1), st->column_int(2), st->column_text(3)};
    }
    Recorded out;
    std::optional<std::string> token;
    std::string identity;
    {
        auto st = conn.prepare(
            "SELECT photo_id, sidecar_path, COALESCE(sidecar_bytes, 0), COALESCE(sidecar_hash, ''), sidecar_token, "
            "COALESCE(sidecar_identity, '') FROM originals_files WHERE sidecar_path IN (?1, ?2) ORDER BY "
            "sidecar_path=?1 DESC LIMIT 1");
        if (!st) return std::nullopt;
        st->bind(1, asked).bind(2, normal);
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        out = Recorded{st->column_int(0), st->column_text(1), st->column_int(2), st->column_text(3), true};
        if (!st->is_null(4)) token = st->column_text(4);
        identity = st->column_text(5);
    }
    if (!token) return out;
    return settle_placing(conn, std::move(out), *token, identity);
}

bool Proof::holds(std::string_view bytes) const {
    return !file || (file->size() == bytes.size() && file->hash() == platform::blake3_hex(as_bytes(bytes)));
}

file_guard::Guarded<std::optional<file_guard::Proven>> prove_row(const Recorded& row, file_guard::Act act) {
    const fs::path sidecar(row.path);
    const std::string shown = stored_form(sidecar);
    if (row.not_placed_by_us) {
        file_guard::Refusal refusal;
        refusal.kind = file_guard::Refusal::Kind::Content;
        refusal.what = "the sidecar was changed after Orrerium last placed or wrote it, so it was kept as it is";
        refusal.sentence =
            fmt::format("Orrerium did not {} {}: {}. Nothing was changed.", file_guard::act_verb(act), shown, refusal.what);
        return std::unexpected(std::move(refusal));
    }
    if (!row.provable()) return std::optional<file_guard::Proven>{};
    const file_guard::Roots roots{sidecar.parent_path(), {}};
    auto proven = file_guard::prove_file(roots, row.path, static_cast<uint64_t>(std::max<int64_t>(row.bytes, 0)),
                                         row.hash, act, shown);
    if (!proven) {
        auto refusal = std::move(proven.error());
        if (refusal.kind == file_guard::Refusal::Kind::Size || refusal.kind == file_guard::Refusal::Kind::Content) {
            refusal.what = "the sidecar was changed after Orrerium last placed or wrote it, so it was kept as it is";
            refusal.sentence = fmt::format("Orrerium did not {} {}: {}. Nothing was changed.",
                                           file_guard::act_verb(act), shown, refusal.what);
        }
        return std::unexpected(std::move(refusal));
    }
    return std::optional<file_guard::Proven>(std::move(*proven));
}

bool found_as_recorded(const Recorded& row, const fs::path& place) {
    if (row.not_placed_by_us || !row.provable()) return false;
    Recorded there = row;
    there.path = place.string();
    auto proven = prove_row(there, file_guard::Act::Examine);
    return proven && proven->has_value();
}

file_guard::Guarded<std::optional<PairedText>> read_photo_sidecar(catalog::Connection& conn, int64_t photo_id,
                                                                   const fs::path& photo, uint64_t cap) {
    auto pairing = pair_photo_sidecar(conn, photo_id, photo);
    if (pairing.gone) {
        file_guard::Refusal refusal;
        refusal.kind = file_guard::Refusal::Kind::Missing;
        refusal.what = "the side file its row records is no longer there, so the photo has none";
        refusal.sentence = fmt::format("Orrerium did not read {}: {}. Nothing was changed.", stored_form(*pairing.gone),
                                       refusal.what);
        return std::unexpected(std::move(refusal));
    }
    if (!pairing.paired) return std::optional<PairedText>{};
    auto read = read_paired(conn, *pairing.paired, cap);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<PairedText>(std::move(*read));
}

file_guard::Guarded<PairedText> read_paired(catalog::Connection& conn, const Paired& paired, uint64_t cap) {
    using Answer = file_guard::Guarded<PairedText>;
    PairedText out{paired, find(conn, paired.path), {}};
    const std::string shown = stored_form(paired.path);
    const auto refused = [&](std::string what) {
        file_guard::Refusal refusal;
        refusal.kind = file_guard::Refusal::Kind::Unreadable;
        refusal.sentence = fmt::format("Orrerium did not read {}: {}. Nothing was changed.", shown, what);
        refusal.what = std::move(what);
        return Answer(std::unexpected(std::move(refusal)));
    };
    std::optional<file_guard::Proven> file;
    if (out.row && (out.row->provable() || out.row->not_placed_by_us)) {
        // Its row says what it holds: read only as the file proven to hold that.
        Recorded at = *out.row;
        at.path = shown;
        auto proven = prove_row(at, file_guard::Act::Examine);
        if (!proven) return std::unexpected(std::move(proven.error()));
        file = std::move(**proven);
    } else {
        auto opened = file_guard::open_recorded(file_guard::Roots{paired.path.parent_path(), {}}, shown,
                                                file_guard::Act::Read, shown);
        if (!opened) return std::unexpected(std::move(opened.error()));
        file = std::move(*opened);
    }
    if (file->size() > cap) return refused("that side file is larger than Orrerium will read");
    auto bytes = file->read_whole();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.text.assign(bytes->begin(), bytes->end());
    if (!core::utf8_valid(out.text)) return refused("that side file is not text Orrerium can read");
    return Answer(std::move(out));
}

file_guard::Guarded<Proof> prove_before_rewrite(catalog::Connection& conn, const fs::path& sidecar) {
    Proof out;
    out.row = find(conn, sidecar);
    if (!out.row || (!out.row->provable() && !out.row->not_placed_by_us)) return out;
    // Proven at the place asked about, which may be another spelling of the stored one.
    Recorded asked = *out.row;
    asked.path = stored_form(sidecar);
    auto proven = prove_row(asked, file_guard::Act::Overwrite);
    if (!proven) return std::unexpected(std::move(proven.error()));
    out.file = std::move(**proven);
    return out;
}

namespace {

// The photo whose protected-copy file `sidecar` is a sidecar name of (<name>.xmp or
// <stem>.xmp beside it, either case); none when no such file is recorded.
std::optional<int64_t> protected_copy_owner(catalog::Connection& conn, const fs::path& sidecar) {
    const fs::path normal = sidecar.lexically_normal();
    const std::string name = normal.filename().string();
    if (name.size() <= 4) return std::nullopt;
    // The file named <name> (for <name>.xmp), or any <stem>.<extension> (for <stem>.xmp): the
    // names that begin with "<stem>." sort between "<stem>." and "<stem>/".
    const std::string whole = stored_form(normal.parent_path() / name.substr(0, name.size() - 4));
    const std::string stem_dot = stored_form(normal.parent_path() / normal.stem()) + ".";
    std::string stem_end = stem_dot;
    stem_end.back() = '/';
    auto st = conn.prepare(
        "SELECT photo_id, vault_path FROM originals_files WHERE vault_path=?1 OR (vault_path>=?2 AND vault_path<?3) "
        "ORDER BY vault_path=?1 DESC, photo_id");
    if (!st) return std::nullopt;
    st->bind(1, whole).bind(2, stem_dot).bind(3, stem_end);
    for (auto row = st->step(); row && *row; row = st->step()) {
        const fs::path vault(st->column_text(1));
        for (const auto& variant : sidecars::sidecar_path_variants(vault))
            if (variant.lexically_normal() == normal) return st->column_int(0);
    }
    return std::nullopt;
}

}  // namespace

Status record_written(catalog::Connection& conn, const Recorded& row, std::string_view bytes) {
    const auto size = static_cast<int64_t>(bytes.size());
    const std::string hash = platform::blake3_hex(as_bytes(bytes));
    if (!row.protected_copy) {
        auto st = conn.prepare("UPDATE photo_companions SET bytes=?1, hash=?2 WHERE id=?3");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, size).bind(2, hash).bind(3, row.id);
        return st->run();
    }
    auto st = conn.prepare("UPDATE originals_files SET sidecar_bytes=?1, sidecar_hash=?2 WHERE photo_id=?3");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, size).bind(2, hash).bind(3, row.id);
    return st->run();
}

Status record_written(catalog::Connection& conn, const fs::path& sidecar, std::string_view bytes) {
    if (const auto row = find(conn, sidecar)) return record_written(conn, *row, bytes);
    const auto owner = protected_copy_owner(conn, sidecar);
    if (!owner) return {};
    auto st = conn.prepare("UPDATE originals_files SET sidecar_path=?1, sidecar_bytes=?2, sidecar_hash=?3 WHERE photo_id=?4");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, stored_form(sidecar.lexically_normal()))
        .bind(2, static_cast<int64_t>(bytes.size()))
        .bind(3, platform::blake3_hex(as_bytes(bytes)))
        .bind(4, *owner);
    return st->run();
}

void observe_placed(std::function<void(const fs::path& sidecar)> observer) { placed_observer() = std::move(observer); }

Status record_new_side_file(catalog::Connection& conn, int64_t photo_id, const fs::path& path, int64_t bytes,
                            const std::string& hash) {
    auto st = conn.prepare(
        "INSERT INTO photo_companions(photo_id, kind, source_key, source_name, path, staged, bytes, hash) "
        "VALUES (?1, 'xside', '', ?2, ?3, 0, ?4, ?5) ON CONFLICT(path) DO NOTHING");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, photo_id).bind(2, core::utf8_lossy(path.filename().string())).bind(3, stored_form(path));
    st->bind(4, bytes).bind(5, hash);
    return st->run();
}

core::Json new_side_file_values(int64_t photo_id, const fs::path& path) {
    return core::Json{{"photo", photo_id}, {"path", stored_form(path)}};
}

void register_landed_new_side_files() {
    const move_intent::InPlaceStep step = [](catalog::Connection& c, const move_intent::Intent& i,
                                             const core::Json& values) -> Status {
        // The bytes the launch proved at the name, as the step that placed them records them.
        return record_new_side_file(c, values.value("photo", int64_t{0}), fs::path(values.value("path", std::string())),
                                    static_cast<int64_t>(i.size), i.content_hash);
    };
    move_intent::register_in_place_step(std::string(kNewSideFileStep), step);
    // The name a turn's note gave the same step before every new side file took this one: a
    // record an earlier version left is settled alike.
    move_intent::register_in_place_step("rotation.new_side_file", [step](catalog::Connection& c,
                                                                         const move_intent::Intent& i,
                                                                         const core::Json& values) -> Status {
        return step(c, i, values);
    });
}

bool write_new(catalog::Connection& conn, const fs::path& sidecar, std::string_view text, int64_t photo_id,
               const AlsoWritten* also) {
    const auto size = static_cast<int64_t>(text.size());
    const std::string hash = platform::blake3_hex(as_bytes(text));
    const auto row = find(conn, sidecar);
    if (row && row->not_placed_by_us) return false;
    std::optional<int64_t> owner;
    if (row && row->protected_copy) owner = row->id;
    else if (!row) owner = protected_copy_owner(conn, sidecar);
    // Beside a library photo its companion row follows with the placement (none was there).
    const bool companion = !owner && !row && photo_id > 0;
    std::string token;
    if (owner) {
        auto fresh = own_file::new_token();
        if (!fresh) return false;
        token = std::move(*fresh);
        // Beside a protected-copy file, the name and what will be written there are recorded
        // first, pending under the token, so that a kill before the record is completed
        // leaves a record that tells the placed file as the program's own.
        if (!run_on(conn,
                    "UPDATE originals_files SET sidecar_path=?2, sidecar_bytes=?3, sidecar_hash=?4, sidecar_token=?5, "
                    "sidecar_identity=NULL WHERE photo_id=?1",
                    [&](catalog::Statement& st) {
                        st.bind(1, *owner).bind(2, stored_form(sidecar.lexically_normal())).bind(3, size);
                        st.bind(4, hash).bind(5, token);
                    }))
            return false;
    }
    const auto where = [&](catalog::Statement& st) { st.bind(1, owner.value_or(0)).bind(2, token); };
    const auto keep_identity = [&](const own_file::Identity& id) {
        if (!owner) return true;
        return run_on(conn, "UPDATE originals_files SET sidecar_identity=?3 WHERE photo_id=?1 AND sidecar_token=?2",
                      [&](catalog::Statement& st) { where(st); st.bind(3, id.text()); })
            .has_value();
    };
    const auto forget_pending = [&] {
        if (owner)
            (void)run_on(conn,
                         "UPDATE originals_files SET sidecar_path=NULL, sidecar_bytes=NULL, sidecar_hash=NULL, "
                         "sidecar_token=NULL, sidecar_identity=NULL WHERE photo_id=?1 AND sidecar_token=?2",
                         where);
    };
    // The text goes into a recorded temporary beside the name and is renamed to it without
    // replacing anything; the companion row the launch writes for it is recorded before.
    auto tmp = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, sidecar, stored_form(sidecar));
    const auto identity = tmp && tmp->write(text) ? own_file::identity_of(tmp->path()) : std::nullopt;
    if (!identity || !keep_identity(*identity) ||
        (companion && !tmp->finish_with(kNewSideFileStep, new_side_file_values(photo_id, sidecar))) ||
        (also && !tmp->finish_with(also->step, also->values)) || !tmp->place_new_target()) {
        forget_pending();
        return false;
    }
    if (owner) {
        // Without the caller's writes the record stays, for the launch to make them.
        if (!also || also->write(conn)) (void)tmp->complete();
        else tmp->leave_for_launch();
        if (placed_observer()) placed_observer()(sidecar);
        (void)run_on(conn,
                     "UPDATE originals_files SET sidecar_token=NULL, sidecar_identity=NULL WHERE photo_id=?1 AND "
                     "sidecar_token=?2",
                     where);
        return true;
    }
    if (placed_observer()) placed_observer()(sidecar);
    // The row records the bytes written, never a second read of the name: another program may
    // have written there since the rename, and its bytes are not ours. Its row and the end of
    // the temporary's record go in one step; should that step fail, the record stays for the
    // launch to complete by what the name holds then.
    bool followed = false;
    if (auto unit = catalog::Savepoint::begin(conn)) {
        if (!companion) (void)record_written(conn, sidecar, text);
        followed = (!companion || record_new_side_file(conn, photo_id, sidecar, size, hash)) &&
                   (!also || also->write(conn)) && tmp->complete() && unit->release();
    }
    if (!followed) tmp->leave_for_launch();
    return true;
}

}  // namespace sidecar_record
