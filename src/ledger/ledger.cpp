/*
 * Writes single events to `photo_events` and translates between event kinds and their stored
 * texts. Both directions of the translation use one table indexed by the enum's value. The
 * recorder prepares, binds and runs one insert, and sends any error or exception to standard error
 * instead of to its caller.
 */
#include "ledger/ledger.h"

#include <array>
#include <cstdio>
#include <string>

namespace ledger {

namespace {

// Must keep the order and number of PhotoEventKind: Imported is 0 and Purged is 9. Existing rows
// hold these texts, so a changed spelling would no longer match them.
constexpr std::array<std::string_view, 10> kKindTexts = {"imported", "held",     "duplicate", "routed",
                                                         "refiled",  "moved",    "recycled",  "restored",
                                                         "copied",   "purged"};

// `id` and `at` are not named, so their values come from the table's own definition.
constexpr const char* kInsert =
    "INSERT INTO photo_events(photo_id, hash, kind, from_path, to_path, reason,\n"
    "             job_id, batch_id, ref_table, ref_id)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

// Building the line can itself throw, for instance when memory runs out; the catch keeps that from
// ending the program through noexcept.
void report_failure(std::string_view kind, const std::string& error) noexcept {
    // One fputs per line: the stream's own lock keeps lines of different threads apart.
    try {
        std::string line = "ledger: could not record a '";
        line += kind;
        line += "' event (the operation itself was unaffected): ";
        line += error;
        line += '\n';
        std::fputs(line.c_str(), stderr);
    } catch (...) {
    }
}

}  // namespace

std::string_view kind_text(PhotoEventKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

std::optional<PhotoEventKind> kind_from_text(std::string_view text) {
    for (size_t i = 0; i < kKindTexts.size(); ++i)
        if (kKindTexts[i] == text) return static_cast<PhotoEventKind>(i);
    return std::nullopt;
}

PhotoEventKind sorting_move_kind(std::string_view action) {
    if (action == "route" || action == "route_unsure" || action == "route_screenshot") return PhotoEventKind::Routed;
    return PhotoEventKind::Refiled;
}

void record_photo_event(catalog::Connection& conn, const PhotoEvent& event) noexcept {
    // Taken before the try block so that the handlers below can name the kind too.
    const std::string_view kind = kind_text(event.kind);
    try {
        auto stmt = conn.prepare(kInsert);
        if (!stmt) return report_failure(kind, stmt.error());
        stmt->bind(1, event.photo_id)
            .bind(2, event.hash)
            .bind(3, kind)
            .bind(4, event.from_path)
            .bind(5, event.to_path)
            .bind(6, std::string_view(event.reason))
            .bind(7, event.job_id)
            .bind(8, event.batch_id)
            .bind(9, event.ref_table)
            .bind(10, event.ref_id);
        if (auto done = stmt->run(); !done) report_failure(kind, done.error());
    } catch (const std::exception& e) {
        report_failure(kind, e.what());
    } catch (...) {
        report_failure(kind, "unknown error");
    }
}

}  // namespace ledger
