#include "enhance/copies.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "core/json.h"
#include "library/move_intent.h"

namespace enhance {

namespace fs = std::filesystem;

namespace {

// The record of one copy being made, in the library's one journal of two-step acts: its name
// and token before the file is created, the staged file's identity before it takes the name,
// ended in the transaction that writes the copy's rows; still there at launch, the copy the
// run made is removed (`register_copy_recovery`).
constexpr std::string_view kCopyKind = "enhanced_copy";
// The record of one copy leaving: its place, length and hash before it goes to the Trash,
// ended in the step that deletes its rows.
constexpr std::string_view kRemovalKind = "enhanced_copy_removal";

std::vector<move_intent::Intent> copy_intents(catalog::Connection& conn, std::optional<int64_t> photo_id) {
    std::vector<move_intent::Intent> out;
    auto mine = photo_id ? move_intent::pending_of_photo(conn, kCopyKind, *photo_id)
                         : move_intent::pending_of(conn, {kCopyKind});
    if (!mine) return out;
    for (auto& i : *mine)
        if (i.photo_id) out.push_back(std::move(i));
    return out;
}

// The path made absolute with "." and ".." resolved, and the links of the parts that exist
// followed, so that a comparison of components says where the path really leads.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path real = fs::weakly_canonical(abs, ec);
    if (ec) real = abs.lexically_normal();
    // A trailing separator leaves an empty last component; it names the same place.
    if (!real.empty() && !real.has_filename() && real != real.root_path()) real = real.parent_path();
    return real;
}

}  // namespace

core::Json to_json(const EnhancementRecord& r, int64_t photo_id) {
    core::Json j = core::Json::object();
    j["photo_id"] = photo_id;
    j["rel_path"] = r.rel_path;
    j["abs_path"] = r.abs_path;
    j["bytes"] = r.bytes;
    j["scale"] = r.scale;
    j["model_id"] = r.model_id;
    j["model_name"] = r.model_name;
    j["out_width"] = r.out_width;
    j["out_height"] = r.out_height;
    j["created_at"] = r.created_at;
    j["file_missing"] = r.file_missing;
    return j;
}

fs::path enhanced_folder(const fs::path& root) { return root / ".orrerium" / "derived" / "enhanced"; }

std::string photo_key(std::string_view hash, int64_t photo_id) {
    if (!hash.empty()) return std::string(hash);
    return fmt::format("{:016x}", static_cast<uint64_t>(photo_id));
}

std::string copy_rel_path(std::string_view key, std::string_view model_id) {
    const std::string k = key.size() < 2 ? std::string("00") : std::string(key);
    return fmt::format("{}/{}/{}.{}.png", kEnhancedRel, k.substr(0, 2), k, model_id);
}

fs::path absolute_of(const fs::path& root, std::string_view rel_path) {
    // Stored with "/" whatever the system; on this one that is already the separator.
    return root / fs::path(std::string(rel_path)).relative_path();
}

bool inside_enhanced_folder(const fs::path& root, const fs::path& path) {
    const fs::path folder = resolved(enhanced_folder(root));
    const fs::path target = resolved(path);
    auto f = folder.begin();
    auto t = target.begin();
    for (; f != folder.end(); ++f, ++t) {
        if (t == target.end() || *f != *t) return false;
    }
    return t != target.end();  // something below the folder, not the folder itself
}

std::string path_key(const fs::path& p) {
    std::string s = p.string();
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Status check_destination(const fs::path& root, const fs::path& destination, const fs::path& source) {
    if (!inside_enhanced_folder(root, destination))
        return fail(fmt::format("refusing to write an enhanced copy to {} — it is outside {}", destination.string(),
                                enhanced_folder(root).string()));
    if (path_key(destination) == path_key(source))
        return fail(fmt::format("refusing to enhance {} onto itself", source.string()));
    std::error_code ec;
    (void)fs::symlink_status(destination, ec);
    if (!ec)
        return fail(fmt::format("an enhanced copy is already at {} — remove it first if you want a different one",
                                destination.string()));
    return {};
}

std::optional<EnhancementRecord> read_enhancement(catalog::Connection& conn, const fs::path& root, int64_t photo_id) {
    auto st = conn.prepare(
        "SELECT rel_path, bytes, scale, model_id, out_width, out_height, created_at\n"
        "FROM photo_enhancement WHERE photo_id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    const auto non_negative = [](int64_t v) { return v < 0 ? 0 : v; };
    EnhancementRecord r;
    r.rel_path = st->column_text(0);
    r.bytes = static_cast<uint64_t>(non_negative(st->column_int(1)));
    r.scale = static_cast<uint32_t>(std::min<int64_t>(non_negative(st->column_int(2)), UINT32_MAX));
    r.model_id = st->column_text(3);
    r.out_width = static_cast<uint32_t>(std::min<int64_t>(non_negative(st->column_int(4)), UINT32_MAX));
    r.out_height = static_cast<uint32_t>(std::min<int64_t>(non_negative(st->column_int(5)), UINT32_MAX));
    r.created_at = st->column_text(6);
    const fs::path abs = absolute_of(root, r.rel_path);
    r.abs_path = abs.string();
    std::error_code ec;
    const auto status = fs::symlink_status(abs, ec);
    r.file_missing = ec || status.type() != fs::file_type::regular;
    const aicatalog::CatalogModel* model = aicatalog::find_model(r.model_id);
    r.model_name = model ? std::string(model->name) : r.model_id;
    return r;
}

Status record_enhancement(catalog::Connection& conn, const aicatalog::CatalogModel& model, const EnhancedCopy& copy) {
    if (!copy.rel_path) return {};
    // Both rows or neither: a copy the screens can find only half of would be neither shown
    // nor removable as a whole.
    auto unit = catalog::Savepoint::begin(conn);
    if (!unit) return fail(std::move(unit.error()));
    {
        // The hash of the bytes written is what later tells the copy from another file put at
        // its name; a copy without one could never be proven, so it is not recorded.
        if (copy.content_hash.size() != 64)
            return fail(fmt::format("the enhanced copy at {} carries no content hash", *copy.rel_path));
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO artifacts (photo_id, tier, rel_path, bytes, content_hash) VALUES (?1,?2,?3,?4,?5)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, copy.photo_id).bind(2, "enhanced").bind(3, *copy.rel_path).bind(4, static_cast<int64_t>(copy.bytes));
        st->bind(5, copy.content_hash);
        if (auto ran = st->run(); !ran) return ran;
    }
    {
        auto st = conn.prepare(
            "INSERT OR REPLACE INTO photo_enhancement (photo_id, model_id, model_version, scale, rel_path, bytes, "
            "src_width, src_height, out_width, out_height, source_sha) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, copy.photo_id)
            .bind(2, model.id)
            .bind(3, model.revision)
            .bind(4, static_cast<int64_t>(model.enhance ? model.enhance->scale : 1))
            .bind(5, *copy.rel_path)
            .bind(6, static_cast<int64_t>(copy.bytes))
            .bind(7, static_cast<int64_t>(copy.src_width))
            .bind(8, static_cast<int64_t>(copy.src_height))
            .bind(9, static_cast<int64_t>(copy.out_width))
            .bind(10, static_cast<int64_t>(copy.out_height))
            .bind(11, copy.source_sha);
        if (auto ran = st->run(); !ran) return ran;
    }
    if (auto closed = conn.prepare("DELETE FROM enhance_claims WHERE photo_id=?1")) {
        closed->bind(1, copy.photo_id);
        if (auto ran = closed->run(); !ran) return ran;
    }
    for (const auto& i : copy_intents(conn, copy.photo_id))
        if (auto ended = move_intent::complete(conn, i.id); !ended) return ended;
    return unit->release();
}

namespace {

Status ensure_claims(catalog::Connection& conn) {
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS enhance_claims("
        " photo_id INTEGER PRIMARY KEY,"
        " rel_path TEXT NOT NULL,"
        " token TEXT NOT NULL,"
        " identity TEXT NOT NULL DEFAULT '')");
}

}  // namespace

Result<std::string> claim_copy_name(catalog::Connection& conn, int64_t photo_id, const std::string& rel_path) {
    move_intent::Intent i;
    i.kind = std::string(kCopyKind);
    i.photo_id = photo_id;
    i.to_path = rel_path;
    if (auto begun = move_intent::begin(conn, i); !begun) return fail(std::move(begun.error()));
    return i.token;
}

Status note_copy_identity(catalog::Connection& conn, int64_t photo_id, const own_file::Identity& identity) {
    const auto mine = copy_intents(conn, photo_id);
    if (mine.empty()) return fail(std::string("the copy's name was not recorded"));
    return move_intent::note_identity(conn, mine.back().id, identity);
}

namespace {

// Removes the copy an unfinished run made under `i` (its staging file, or the placed copy it
// recorded) unless a row records that copy after all; anything else at the name stays. The
// bytes removed.
uint64_t remove_unrecorded(catalog::Connection& conn, const fs::path& root, const move_intent::Intent& i) {
    if (!i.photo_id) return 0;
    if (auto q = conn.prepare("SELECT 1 FROM photo_enhancement WHERE photo_id=?1 AND rel_path=?2")) {
        q->bind(1, *i.photo_id).bind(2, i.to_path);
        if (auto row = q->step(); row && *row) return 0;
    }
    const fs::path destination = absolute_of(root, i.to_path);
    if (!inside_enhanced_folder(root, destination)) return 0;
    const own_file::Recorded mine{destination, i.token, i.identity, {}};
    const auto found = own_file::inspect(mine);
    if (found.found != own_file::Inspection::Found::Staged && found.found != own_file::Inspection::Found::Placed)
        return 0;
    std::error_code ec;
    const auto bytes = fs::file_size(found.path, ec);
    return own_file::remove_own(mine, found) && !ec ? bytes : 0;
}

// Both rows of the photo's copy, deleted in the caller's step.
Status delete_copy_rows(catalog::Connection& conn, int64_t photo_id) {
    for (const char* sql : {"DELETE FROM photo_enhancement WHERE photo_id=?1",
                            "DELETE FROM artifacts WHERE photo_id=?1 AND tier='enhanced'"}) {
        auto st = conn.prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind(1, photo_id);
        if (auto ran = st->run(); !ran) return ran;
    }
    return {};
}

bool rows_name(catalog::Connection& conn, int64_t photo_id, const std::string& rel_path) {
    for (const char* sql : {"SELECT 1 FROM photo_enhancement WHERE photo_id=?1 AND rel_path=?2",
                            "SELECT 1 FROM artifacts WHERE photo_id=?1 AND tier='enhanced' AND rel_path=?2"}) {
        auto q = conn.prepare(sql);
        if (!q) return true;  // unreadable: the rows are taken to be there, and nothing goes
        q->bind(1, photo_id).bind(2, rel_path);
        auto row = q->step();
        if (!row || *row) return true;
    }
    return false;
}

// A removal a kill cut short: once the copy has left its place (the Trash took it), its rows
// go too; while the very copy its row records still stands there, nothing was sent and the
// rows stay. Another file at its place is left alone, and so is the record, for the check to
// report.
Status settle_copy_removal(catalog::Connection& conn, const file_guard::Roots& roots, const move_intent::Intent& i) {
    if (!i.photo_id || !rows_name(conn, *i.photo_id, i.from_path)) return {};
    file_guard::ArtifactRow row{*i.photo_id, "enhanced", i.from_path, static_cast<int64_t>(i.size),
                                i.content_hash.empty() ? std::nullopt : std::optional(i.content_hash)};
    const file_guard::Roots inside{roots.library, {roots.library}};
    auto proven = file_guard::prove_artifact(inside, row, file_guard::Act::Recycle);
    if (proven) return {};
    if (proven.error().kind != file_guard::Refusal::Kind::Missing)
        return fail(fmt::format("the enhanced copy's place holds another file, so its rows were kept: {}",
                                proven.error().sentence));
    auto unit = catalog::Savepoint::begin(conn);
    if (!unit) return fail(std::move(unit.error()));
    if (auto gone = delete_copy_rows(conn, *i.photo_id); !gone) return gone;
    return unit->release();
}

}  // namespace

void register_copy_recovery() {
    move_intent::register_launch_settler(
        std::string(kCopyKind), [](catalog::Connection& conn, const file_guard::Roots& roots, const move_intent::Intent& i) {
            (void)remove_unrecorded(conn, roots.library, i);
            return Status{};
        });
    move_intent::register_launch_settler(std::string(kRemovalKind), &settle_copy_removal);
}

Result<int64_t> record_copy_removal(catalog::Connection& conn, const file_guard::ArtifactRow& row) {
    move_intent::Intent i;
    i.kind = std::string(kRemovalKind);
    i.photo_id = row.photo_id;
    i.from_path = row.rel_path;
    i.content_hash = row.content_hash.value_or("");
    i.size = row.bytes < 0 ? 0 : static_cast<uint64_t>(row.bytes);
    if (auto begun = move_intent::begin(conn, i); !begun) return fail(std::move(begun.error()));
    return i.id;
}

void withdraw_copy_removal(catalog::Connection& conn, int64_t removal) { (void)move_intent::reverse(conn, removal); }

Status forget_copy_rows(catalog::Connection& conn, int64_t photo_id, std::optional<int64_t> removal) {
    // Both rows go together: one without the other would show a copy that is not there, or
    // hide one that is.
    auto unit = catalog::Savepoint::begin(conn);
    if (!unit) return fail(std::move(unit.error()));
    if (auto gone = delete_copy_rows(conn, photo_id); !gone) return gone;
    if (removal)
        if (auto ended = move_intent::complete(conn, *removal); !ended) return ended;
    return unit->release();
}

namespace {
// Claims an older version recorded in a table of its own (the table is there).
uint64_t clear_older_claims(catalog::Connection& conn, const fs::path& root, std::optional<int64_t> photo_id);
}  // namespace

uint64_t clear_unrecorded_copies(catalog::Connection& conn, const fs::path& root, std::optional<int64_t> photo_id) {
    uint64_t removed = 0;
    for (const auto& i : copy_intents(conn, photo_id)) {
        removed += remove_unrecorded(conn, root, i);
        (void)move_intent::reverse(conn, i.id);
    }
    if (!ensure_claims(conn)) return removed;
    return removed + clear_older_claims(conn, root, photo_id);
}

void settle_older_claims(catalog::Connection& conn, const fs::path& root) {
    // A library that never had such a claim is left without the table.
    auto has = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='enhance_claims'");
    if (!has || !*has || **has == 0) return;
    (void)clear_older_claims(conn, root, std::nullopt);
}

namespace {

uint64_t clear_older_claims(catalog::Connection& conn, const fs::path& root, std::optional<int64_t> photo_id) {
    uint64_t removed = 0;
    struct Claim {
        int64_t photo_id;
        std::string rel_path, token, identity;
    };
    std::vector<Claim> claims;
    {
        auto q = conn.prepare(photo_id ? "SELECT photo_id, rel_path, token, identity FROM enhance_claims WHERE photo_id=?1"
                                       : "SELECT photo_id, rel_path, token, identity FROM enhance_claims");
        if (!q) return removed;
        if (photo_id) q->bind(1, *photo_id);
        while (true) {
            auto more = q->step();
            if (!more || !*more) break;
            claims.push_back({q->column_int(0), q->column_text(1), q->column_text(2), q->column_text(3)});
        }
    }
    // Claims an older version recorded in a table of its own.
    for (const auto& c : claims) {
        const fs::path destination = absolute_of(root, c.rel_path);
        // A copy recorded after all keeps its file.
        bool kept = false;
        if (auto q = conn.prepare("SELECT 1 FROM photo_enhancement WHERE photo_id=?1 AND rel_path=?2")) {
            q->bind(1, c.photo_id).bind(2, c.rel_path);
            auto row = q->step();
            kept = row && *row;
        }
        if (!kept && inside_enhanced_folder(root, destination)) {
            const own_file::Recorded mine{destination, c.token, own_file::Identity::parse(c.identity), {}};
            const auto found = own_file::inspect(mine);
            if (found.found == own_file::Inspection::Found::Staged || found.found == own_file::Inspection::Found::Placed) {
                std::error_code ec;
                const auto bytes = fs::file_size(found.path, ec);
                if (own_file::remove_own(mine, found) && !ec) removed += bytes;
            }
        }
        if (auto d = conn.prepare("DELETE FROM enhance_claims WHERE photo_id=?1")) {
            d->bind(1, c.photo_id);
            (void)d->run();
        }
    }
    return removed;
}

}  // namespace

}  // namespace enhance
