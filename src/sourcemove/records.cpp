/*
 * Shapes the records of moves, undos, offers and photo origins as JSON, and bounds the texts a run
 * gathers on its way. Progress objects are turned into JSON again and again while a job reports,
 * so their lists of texts are capped while the counts beside them go on rising.
 */
#include "sourcemove/records.h"

#include <fmt/format.h>

namespace sourcemove {

// Keeps the first `kKeptTexts` texts and drops later ones, but counts them all. `error_count` is
// therefore the true number, and can be larger than the size of `errors`.
void SourceMoveProgress::add_error(std::string text) {
    ++error_count;
    if (errors.size() < kKeptTexts) errors.push_back(std::move(text));
}

// Notes have a count and a cap of their own, so many notes do not crowd out errors.
void SourceMoveProgress::add_note(std::string text) {
    ++note_count;
    if (notes.size() < kKeptTexts) notes.push_back(std::move(text));
}

void SourceMoveUndoProgress::add_error(std::string text) {
    ++error_count;
    if (errors.size() < kKeptTexts) errors.push_back(std::move(text));
}

// Starts from an empty object, so nothing `j` held before survives.
void to_json(core::Json& j, const SourceMoveProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["batch_id"] = p.batch_id;
    j["run_id"] = p.run_id;
    j["destination"] = p.destination;
    j["current"] = p.current;
    j["total"] = p.total;
    j["done"] = p.done;
    j["moved"] = p.moved;
    j["bytes_moved"] = p.bytes_moved;
    j["already_gone"] = p.already_gone;
    j["skipped"] = p.skipped;
    j["failed"] = p.failed;
    j["error_count"] = p.error_count;
    j["errors"] = p.errors;
    j["notes"] = p.notes;
    j["note_count"] = p.note_count;
    j["pause_reason"] = p.pause_reason;
    j["stopped_early"] = p.stopped_early;
}

void to_json(core::Json& j, const SourceMoveUndoProgress& p) {
    j = core::Json::object();
    j["phase"] = p.phase;
    j["run_id"] = p.run_id;
    j["current"] = p.current;
    j["total"] = p.total;
    j["done"] = p.done;
    j["restored"] = p.restored;
    j["restored_beside"] = p.restored_beside;
    j["failed"] = p.failed;
    j["error_count"] = p.error_count;
    j["errors"] = p.errors;
    j["stopped_early"] = p.stopped_early;
}

void to_json(core::Json& j, const SourceMoveOffer& o) {
    j = core::Json::object();
    j["batch_id"] = o.batch_id;
    j["state"] = o.state;
    j["offered_at"] = o.offered_at;
}

void to_json(core::Json& j, const SourceMoveRun& r) {
    j = core::Json::object();
    j["id"] = r.id;
    j["batch_id"] = r.batch_id;
    j["destination"] = r.destination;
    j["state"] = r.state;
    j["moved"] = r.moved;
    j["bytes_moved"] = r.bytes_moved;
    j["started_at"] = r.started_at;
    // Null while the run has no finishing time, so the key is present either way.
    j["finished_at"] = core::or_null(r.finished_at);
    j["restorable"] = r.restorable;
}

// The recorded source and the place it moved to each carry their own flag for existing, since
// either path can be known without a file being there.
void to_json(core::Json& j, const SourceOrigin& o) {
    j = core::Json::object();
    j["photo_id"] = o.photo_id;
    j["recorded_source"] = core::or_null(o.recorded_source);
    j["recorded_source_exists"] = o.recorded_source_exists;
    j["moved_to"] = core::or_null(o.moved_to);
    j["moved_at"] = core::or_null(o.moved_at);
    j["moved_to_exists"] = o.moved_to_exists;
    j["note"] = o.note;
}

// Steps of 1024 with one decimal: 1023 bytes give "1023.0 B" and 1536 give "1.5 KB".
std::string size_text(int64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Divided while 1024 or more, at most into TB, which takes whatever is left.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    // Rounding comes after the unit is chosen, so 1048575 bytes, just under 1024 KB, read "1024.0
    // KB".
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace sourcemove
