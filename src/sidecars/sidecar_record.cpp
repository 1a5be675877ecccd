#include "sidecars/sidecar_record.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/digest.h"
#include "sidecars/sidecars.h"

namespace fs = std::filesystem;

namespace sidecar_record {

namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string stored_form(const fs::path& p) { return core::utf8_lossy(p.string()); }

}  // namespace

bool Recorded::provable() const {
    if (hash.size() != 64) return false;
    for (const char c : hash)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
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
    auto st = conn.prepare(
        "SELECT photo_id, sidecar_path, COALESCE(sidecar_bytes, 0), COALESCE(sidecar_hash, '') FROM originals_files "
        "WHERE sidecar_path IN (?1, ?2) ORDER BY sidecar_path=?1 DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, asked).bind(2, normal);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return Recorded{st->column_int(0), st->column_text(1), st->column_int(2), st->column_text(3), true};
}

bool Proof::holds(std::string_view bytes) const {
    return !file || (file->size() == bytes.size() && file->hash() == platform::blake3_hex(as_bytes(bytes)));
}

file_guard::Guarded<std::optional<file_guard::Proven>> prove_row(const Recorded& row, file_guard::Act act) {
    if (!row.provable()) return std::optional<file_guard::Proven>{};
    const fs::path sidecar(row.path);
    const std::string shown = stored_form(sidecar);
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

file_guard::Guarded<Proof> prove_before_rewrite(catalog::Connection& conn, const fs::path& sidecar) {
    Proof out;
    out.row = find(conn, sidecar);
    if (!out.row || !out.row->provable()) return out;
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

Status record_written(catalog::Connection& conn, const fs::path& sidecar, std::string_view bytes) {
    const auto size = static_cast<int64_t>(bytes.size());
    const std::string hash = platform::blake3_hex(as_bytes(bytes));
    const auto row = find(conn, sidecar);
    if (row && !row->protected_copy) {
        auto st = conn.prepare("UPDATE photo_companions SET bytes=?1, hash=?2 WHERE id=?3");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, size).bind(2, hash).bind(3, row->id);
        return st->run();
    }
    const auto owner = row ? std::optional<int64_t>(row->id) : protected_copy_owner(conn, sidecar);
    if (!owner) return {};
    auto st = conn.prepare("UPDATE originals_files SET sidecar_path=?1, sidecar_bytes=?2, sidecar_hash=?3 WHERE photo_id=?4");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, row ? row->path : stored_form(sidecar.lexically_normal())).bind(2, size).bind(3, hash).bind(4, *owner);
    return st->run();
}

}  // namespace sidecar_record
