#include "undng/under_way.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "library/move_intent.h"
#include "undng/journal.h"
#include "undng/run.h"

namespace undng::under_way {

namespace {

constexpr const char* kStep = "step";
constexpr const char* kRun = "run";
constexpr const char* kUndo = "undo";
constexpr const char* kRunId = "run_id";

struct Record {
    int64_t id = 0;
    std::string step;
    int64_t run_id = 0;
};

// The records of this kind; none when the store cannot be read (the caller then keeps what it has).
std::optional<std::vector<Record>> records(catalog::Connection& conn) {
    auto mine = move_intent::pending_of(conn, {kKind});
    if (!mine) return std::nullopt;
    std::vector<Record> out;
    for (const auto& i : *mine) {
        Record r{i.id, i.payload.value(kStep, std::string()), 0};
        if (i.payload.contains(kRunId) && i.payload[kRunId].is_number_integer()) r.run_id = i.payload[kRunId].get<int64_t>();
        out.push_back(std::move(r));
    }
    return out;
}

Status open(catalog::Connection& conn, const char* step, int64_t run_id) {
    auto mine = records(conn);
    if (!mine) return fail("the record of acts under way could not be read");
    for (const auto& r : *mine)
        if (r.step == step && r.run_id == run_id) return {};
    move_intent::Intent intent;
    intent.kind = kKind;
    intent.payload = core::Json{{kStep, step}, {kRunId, run_id}};
    return move_intent::begin(conn, intent);
}

// Whatever step of any run the journal names as cut short: a temporary or a RAW file being placed,
// a camera JPG or an xside being written, a DNG's move aside or back, a re-point's file work. Any
// of them is set right by the same settling, whichever run left it; read as waiting when the
// journal cannot be read.
bool steps_waiting(catalog::Connection& conn) {
    auto n = conn.query_int(
        "SELECT (SELECT COUNT(*) FROM undng_scan WHERE part_path<>'' OR place_path<>'' OR jpg_place<>'' OR "
        "xside_place<>'' OR dng_move_token<>'' OR dng_return_token<>'') + (SELECT COUNT(*) FROM undng_file_work)");
    return !n || !*n || **n > 0;
}

// DNGs of the run still owed to the Trash; read as some when the journal cannot be read.
bool owes_the_trash(catalog::Connection& conn, int64_t run_id) {
    auto st = conn.prepare("SELECT COUNT(*) FROM undng_scan WHERE dng_owed=1 AND run_id=?1");
    if (!st) return true;
    st->bind(1, run_id);
    auto r = st->step();
    return !r || !*r || st->column_int(0) > 0;
}

}  // namespace

Status open_run(catalog::Connection& conn, int64_t run_id) { return open(conn, kRun, run_id); }

Status open_undo(catalog::Connection& conn, int64_t run_id) { return open(conn, kUndo, run_id); }

std::optional<int64_t> undo_recorded(catalog::Connection& conn) {
    auto mine = records(conn);
    if (!mine) return std::nullopt;
    for (const auto& r : *mine)
        if (r.step == kUndo) return r.run_id;
    return std::nullopt;
}

void end_undo(catalog::Connection& conn, int64_t run_id) {
    auto mine = records(conn);
    if (!mine) return;
    // What the undo's re-points left waits under the run's record before the undo's record goes.
    if (steps_waiting(conn) && !open_run(conn, run_id)) return;
    for (const auto& r : *mine)
        if (r.step == kUndo && r.run_id == run_id) (void)move_intent::complete(conn, r.id);
}

void end_settled(catalog::Connection& conn, std::optional<int64_t> running) {
    if (auto made = ensure_tables(conn); !made) return;
    // A run owing the Trash a DNG is recorded, whoever's it is.
    std::set<int64_t> owing;
    if (auto st = conn.prepare("SELECT DISTINCT run_id FROM undng_scan WHERE dng_owed=1 ORDER BY run_id"))
        for (auto r = st->step(); r && *r; r = st->step()) owing.insert(st->column_int(0));
    for (const int64_t run : owing) (void)open_run(conn, run);
    auto mine = records(conn);
    if (!mine || steps_waiting(conn)) return;
    for (const auto& r : *mine) {
        if (r.step != kRun || (running && r.run_id == *running) || owes_the_trash(conn, r.run_id)) continue;
        (void)move_intent::complete(conn, r.id);
    }
}

void register_settler() {
    move_intent::register_launch_settler_together(
        kKind, [](catalog::Connection& conn, const file_guard::Roots& roots, const settings::Settings& s,
                  const std::vector<move_intent::Intent>&, move_intent::Recovery& out) {
            // Also with none recorded: a catalog of a version that kept no record of its unpacking
            // may still name a step cut short in its journal.
            auto settled = settle_interrupted(conn, s, roots.library);
            for (auto& line : settled.notes) out.notes.push_back(std::move(line));
            for (auto& line : settled.told) out.told.push_back(std::move(line));
        });
}

}  // namespace undng::under_way
