#include "importer/delete_photo.h"

#include <map>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "catalog/shared.h"
#include "core/text.h"
#include "library/row_write.h"
#include "ledger/ledger.h"
#include "ledger/reasons.h"
#include "recycle/recycle.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

struct Artifact {
    int64_t id = 0;
    std::string tier;
    std::string rel_path;
    int64_t bytes = 0;
    std::optional<std::string> content_hash;
};

Status delete_artifact_row(catalog::Connection& conn, int64_t id) {
    auto st = conn.prepare("DELETE FROM artifacts WHERE id=?1");
    if (!st) return fail(st.error());
    st->bind(1, id);
    return st->run();
}

void run_ignoring(catalog::Connection& conn, const char* sql, int64_t photo_id) {
    auto st = conn.prepare(sql);
    if (!st) return;
    st->bind(1, photo_id);
    (void)st->run();
}

}  // namespace

Result<recycle::MassOutcome> delete_photo(catalog::Connection& conn, const file_guard::Roots& roots, int64_t photo_id) {
    const fs::path& library_root = roots.library;
    bool raw_linked = false;
    std::string hash, rel_path;
    {
        auto st = conn.prepare("SELECT raw_linked, hash, COALESCE(rel_path,'') FROM photos WHERE id=?1");
        if (!st) return fail(fmt::format("photo {} not found: {}", photo_id, st.error()));
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row) return fail(fmt::format("photo {} not found: {}", photo_id, row.error()));
        if (!*row) return fail(fmt::format("photo {} not found: it is not in the catalog", photo_id));
        raw_linked = st->column_int(0) != 0;
        hash = st->column_text(1);
        rel_path = st->column_text(2);
    }

    std::vector<Artifact> artifacts;
    {
        const auto unreadable = [&](const std::string& e) {
            return fmt::format("Orrerium could not read photo {}'s files: {}", photo_id, e);
        };
        auto st = conn.prepare("SELECT id, tier, rel_path, bytes, content_hash FROM artifacts WHERE photo_id=?1");
        if (!st) return fail(unreadable(st.error()));
        st->bind(1, photo_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(unreadable(row.error()));
            if (!*row) break;
            artifacts.push_back({st->column_int(0), st->column_text(1), st->column_text(2), st->column_int(3),
                                 st->column_opt_text(4)});
        }
    }

    // Before anything leaves, the file at the photo's place must be the one its row means:
    // another file standing there (other bytes, another length, a link) is not the photo and
    // stays, with every row. A linked RAW's file is the user's own and never goes.
    std::optional<file_guard::Proven> proven;
    if (!raw_linked) {
        auto proof = file_guard::prove_photo(conn, roots, photo_id, file_guard::Act::Recycle);
        if (proof) proven = std::move(*proof);
        else if (proof.error().kind != file_guard::Refusal::Kind::Missing) return fail(std::move(proof.error().sentence));
    }

    // The photo's own file first: should its name lead elsewhere by then, nothing else has gone.
    std::stable_partition(artifacts.begin(), artifacts.end(),
                          [](const Artifact& a) { return a.tier == "original_copy"; });

    recycle::MassOutcome out;
    if (raw_linked) out.linked_originals_untouched = 1;

    // Every derived copy that would go is proven before anything leaves: one that is not the
    // copy its row records (its place, length and bytes) keeps the photo and all its files,
    // since the photo's own file gone to the Trash with its row kept would name a file no
    // longer there. Each refusal is said.
    const auto shared = [&](const Artifact& a) {
        return a.tier != "original_copy" && catalog::hash_reference_counts(conn, hash, photo_id);
    };
    std::map<int64_t, file_guard::Proven> copies;
    for (const Artifact& a : artifacts) {
        if (a.tier == "original_copy" || core::trim_white_space(a.rel_path).empty() || shared(a)) continue;
        auto copy = file_guard::prove_artifact(
            roots, file_guard::ArtifactRow{photo_id, a.tier, a.rel_path, a.bytes, a.content_hash}, file_guard::Act::Recycle);
        if (copy) copies.emplace(a.id, std::move(*copy));
        else if (copy.error().kind != file_guard::Refusal::Kind::Missing) out.record_failure(std::move(copy.error().sentence));
    }
    if (out.error_count > 0) return out;

    for (const Artifact& a : artifacts) {
        const auto drop_row = [&](bool count_failure) {
            if (auto gone = delete_artifact_row(conn, a.id); !gone && count_failure)
                out.record_failure(fmt::format("artifact row {}: {}", a.id, gone.error()));
        };
        // A derived file named by the content hash serves every row holding those bytes.
        if (shared(a)) {
            drop_row(true);
            continue;
        }
        if (core::trim_white_space(a.rel_path).empty()) {
            drop_row(false);
            continue;
        }
        // The proof went by the open file; the Trash goes by name, so the name must still lead there.
        if (proven && a.tier == "original_copy" && a.rel_path == rel_path) {
            if (auto same = proven->still_the_same(); !same) {
                out.record_failure(same.error().sentence);
                continue;
            }
        } else if (const auto copy = copies.find(a.id); copy != copies.end()) {
            // Proven above; the Trash goes by name, so the name must still lead there.
            if (auto same = copy->second.still_the_same(); !same) {
                out.record_failure(same.error().sentence);
                continue;
            }
        }
        auto sent = recycle::recycle_path_guarded(library_root / a.rel_path);
        if (!sent) {
            out.record_failure(sent.error());
            continue;
        }
        if (sent->recycled) out.record_recycled(static_cast<int64_t>(sent->bytes));
        else ++out.skipped_missing;
        drop_row(true);
    }
    if (out.error_count > 0) return out;

    auto tx = catalog::Transaction::begin(conn);
    for (const char* sql : {"UPDATE duplicates SET matched_photo_id=NULL WHERE matched_photo_id=?1",
                            "DELETE FROM dup_members WHERE photo_id=?1", "DELETE FROM photo_text WHERE photo_id=?1",
                            "DELETE FROM photo_orientation WHERE photo_id=?1",
                            "DELETE FROM photo_rotation WHERE photo_id=?1"})
        run_ignoring(conn, sql, photo_id);
    {
        auto st = conn.prepare("DELETE FROM photos WHERE id=?1");
        Status gone = st ? (st->bind(1, photo_id), st->run()) : Status(fail(st.error()));
        if (!gone) return fail(fmt::format("photo row {}: {}", photo_id, gone.error()));  // `tx` rolls back
    }
    out.photos_removed = 1;
    ledger::PhotoEvent ev;
    ev.photo_id = photo_id;
    ev.hash = hash;
    ev.kind = ledger::PhotoEventKind::Recycled;
    if (!rel_path.empty()) ev.from_path = rel_path;
    ev.reason = raw_linked ? ledger::reasons::kPhotoDeletedLinkedRaw : ledger::reasons::kPhotoDeleted;
    ledger::record_photo_event(conn, ev);
    // A photo deleted is not a duplicate removed: the callers that remove a duplicate count it.
    (void)library::bump_counter(conn, "files_ever_recycled", out.files_recycled);
    (void)library::bump_counter(conn, "bytes_ever_reclaimed", out.bytes_freed);
    // A commit that does not happen has removed nothing: the row is still there, so saying
    // it went would leave the catalog and the answer disagreeing.
    if (tx) {
        if (auto kept = tx->commit(); !kept) return fail(fmt::format("photo row {}: {}", photo_id, kept.error()));
    }
    return out;
}

namespace {

void raise_auto_recycle_tallies(catalog::Connection& conn, std::string_view code, int64_t recycled, int64_t skipped) {
    auto st = conn.prepare(
        "UPDATE categories SET auto_recycled = auto_recycled + ?2,\n"
        "             auto_recycle_skipped = auto_recycle_skipped + ?3,\n"
        "             auto_recycled_since_armed = auto_recycled_since_armed + ?2,\n"
        "             auto_recycle_skipped_since_armed = auto_recycle_skipped_since_armed + ?3\n"
        "         WHERE code = ?1");
    if (!st) return;
    st->bind(1, code).bind(2, recycled).bind(3, skipped);
    (void)st->run();
}

}  // namespace

void count_auto_recycled(catalog::Connection& conn, std::string_view code) {
    raise_auto_recycle_tallies(conn, code, 1, 0);
}

void count_auto_recycle_skipped(catalog::Connection& conn, std::string_view code) {
    raise_auto_recycle_tallies(conn, code, 0, 1);
}

Result<int64_t> undo_item_count(catalog::Connection& conn, int64_t journal_id) {
    auto st = conn.prepare("SELECT COUNT(*) FROM undo_items WHERE journal_id=?1");
    if (!st) return fail(st.error());
    st->bind(1, journal_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row ? st->column_int(0) : 0;
}

}  // namespace importer
