// The rotation commands of the photo detail panel, the rotation tool card and the step after
// an import: turning by hand, undo, confirming an open check, the state of one photo, the
// counts, the correction job and what it did to one import.
#include <fmt/format.h>

#include <unordered_map>

#include "command/call_context.h"
#include "browse/gallery.h"
#include "catalog/catalog.h"
#include "rotation/rotation.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "library/derived_copies.h"
#include "library/own_file.h"
#include "settings/settings.h"

namespace rotation {

namespace {

// The current library: the settings copied (the lock released at once) and the catalog open.
struct LibraryContext {
    fs::path root;
    settings::Settings settings;
    catalog::Connection conn;
};

Result<LibraryContext> library_context(command::CallContext& ctx) {
    auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(settings::kNoLibraryFolder);
    fs::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return LibraryContext{std::move(root), std::move(s), std::move(*conn)};
}

Result<Turn> checked_turn(const std::string& word) {
    if (auto turn = parse_turn(word)) return *turn;
    return fail(fmt::format("\u201c{}\u201d is not one of the three ways to turn a photo.", word));
}

// A turn rewrites a photo's note, or its side file, in place and records it after: work that
// moves or rewrites the same files (a reorganise, straighten, a move to another drive, a
// correction run) would prove a file the turn is about to replace, or carry it away between
// the turn's proof and its rename. So a turn, like every other command that changes library
// files, runs only while nothing else holds the work gate, and says what does when refused.
Result<jobs::WorkGateGuard> take_work_gate(command::CallContext& ctx) {
    if (auto gate = jobs::try_take_work_gate(ctx.state)) return std::move(*gate);
    return fail(jobs::gate_refusal_message(ctx.state.pause_requested->load() || ctx.state.stop_requested->load()));
}

int64_t count_or_zero(catalog::Connection& conn, const char* sql, bool* failed = nullptr) {
    auto v = conn.query_int(sql);
    if (!v || !*v) {
        if (failed) *failed = true;
        return 0;
    }
    return **v;
}

}  // namespace

Result<RotationState> rotate_photo(command::CallContext& ctx, int64_t photo_id, std::string turn) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto t = checked_turn(turn);
    if (!t) return fail(std::move(t.error()));
    auto gate = take_work_gate(ctx);
    if (!gate) return fail(std::move(gate.error()));
    return turn_photo(lib->conn, lib->root, lib->settings, photo_id, *t, "you");
}

Result<core::Json> rotate_photos(command::CallContext& ctx, std::vector<int64_t> photo_ids, std::string turn) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto t = checked_turn(turn);
    if (!t) return fail(std::move(t.error()));
    auto gate = take_work_gate(ctx);
    if (!gate) return fail(std::move(gate.error()));
    core::Json turned = core::Json::array(), failures = core::Json::array();
    for (const int64_t id : photo_ids) {
        auto state = turn_photo(lib->conn, lib->root, lib->settings, id, *t, "you");
        if (state) turned.push_back(*state);
        else failures.push_back(state.error());
    }
    core::Json j = core::Json::object();
    j["turned"] = std::move(turned);
    j["failures"] = std::move(failures);
    return j;
}

Result<core::Json> rotation_undo(command::CallContext& ctx, int64_t photo_id) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto gate = take_work_gate(ctx);
    if (!gate) return fail(std::move(gate.error()));
    auto undone = undo_rotation(lib->conn, lib->root, lib->settings, photo_id);
    if (!undone) return fail(std::move(undone.error()));
    return *undone ? core::Json(**undone) : core::Json(nullptr);
}

Result<core::Json> rotation_confirm(command::CallContext& ctx, int64_t photo_id) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    for (const char* sql : {"UPDATE photo_rotation SET unconfirmed=0 WHERE photo_id=?1",
                            "DELETE FROM photo_rotation WHERE photo_id=?1 AND unconfirmed=0 AND applied_orientation IS "
                            "NULL"}) {
        auto st = lib->conn.prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind(1, photo_id);
        if (auto done = st->run(); !done) return fail(std::move(done.error()));
    }
    return core::Json(nullptr);
}

Result<core::Json> rotation_state(command::CallContext& ctx, int64_t photo_id) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto subject = load_rotation_subject(lib->conn, lib->root, photo_id);
    if (!subject) return fail(std::move(subject.error()));
    auto target = orientation_note_target(lib->conn, *subject);
    std::string set_by, changed_at;
    bool unconfirmed = false, can_undo = false;
    if (auto st = lib->conn.prepare("SELECT set_by, changed_at, unconfirmed, applied_orientation\n"
                                    "           FROM photo_rotation WHERE photo_id=?1")) {
        st->bind(1, photo_id);
        if (auto row = st->step(); row && *row) {
            set_by = st->column_text(0);
            changed_at = st->column_text(1);
            unconfirmed = st->column_int(2) != 0;
            can_undo = !st->is_null(3);
        }
    }
    core::Json j = core::Json::object();
    j["orientation"] = subject->orientation;
    j["set_by"] = set_by;
    j["changed_at"] = changed_at;
    j["unconfirmed"] = unconfirmed;
    j["can_undo"] = can_undo;
    j["can_rotate"] = target.has_value();
    j["refusal"] = target ? std::string() : target.error();
    return j;
}

Result<core::Json> rotation_survey(command::CallContext& ctx) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto& c = lib->conn;
    bool total_failed = false;
    const int64_t total = count_or_zero(c, "SELECT COUNT(*) FROM photos WHERE is_video=0", &total_failed);
    core::Json j = core::Json::object();
    j["to_check"] = count_or_zero(c,
                                  "SELECT COUNT(*) FROM photos p WHERE p.is_video=0 AND NOT EXISTS (SELECT 1 FROM "
                                  "photo_rotation r WHERE r.photo_id=p.id AND r.set_by='you' AND "
                                  "r.applied_orientation IS NOT NULL)");
    j["corrected"] =
        count_or_zero(c, "SELECT COUNT(*) FROM photo_rotation WHERE applied_orientation IS NOT NULL AND set_by='auto'");
    j["set_by_hand"] =
        count_or_zero(c, "SELECT COUNT(*) FROM photo_rotation WHERE applied_orientation IS NOT NULL AND set_by='you'");
    j["unconfirmed"] = count_or_zero(c, "SELECT COUNT(*) FROM photo_rotation WHERE unconfirmed=1");
    j["library_is_empty"] = total_failed || total == 0;
    return j;
}

Result<int64_t> correct_rotation_start(command::CallContext& ctx) {
    {
        auto lib = library_context(ctx);
        if (!lib) return fail(std::move(lib.error()));
    }
    return jobs::start_job(ctx.state, "correct_rotation", core::Json::object());
}

Result<int64_t> rotation_undo_run(command::CallContext& ctx) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto gate = take_work_gate(ctx);
    if (!gate) return fail(std::move(gate.error()));
    std::vector<int64_t> ids;
    {
        auto st = lib->conn.prepare(
            "SELECT photo_id FROM photo_rotation WHERE set_by='auto' AND applied_orientation IS NOT NULL ORDER BY "
            "photo_id");
        if (!st) return fail(fmt::format("Orrerium could not read the photos to put back: {}", st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return fail(fmt::format("Orrerium could not read the photos to put back: {}", row.error()));
            if (!*row) break;
            ids.push_back(st->column_int(0));
        }
    }
    int64_t put_back = 0;
    for (const int64_t id : ids) {
        auto undone = undo_rotation(lib->conn, lib->root, lib->settings, id);
        if (!undone) return fail(std::move(undone.error()));
        if (*undone) ++put_back;
    }
    return put_back;
}

Result<core::Json> rotation_unconfirmed_photos(command::CallContext& ctx) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    auto places = gallery::tile_places(lib->settings);
    if (!places) return fail(settings::kNoLibraryFolder);
    auto unreadable = [](const std::string& error) {
        return fail(fmt::format("Orrerium could not read the photos Orrerium could not turn: {}", error));
    };
    std::vector<int64_t> ids;
    {
        auto st = lib->conn.prepare("SELECT photo_id FROM photo_rotation WHERE unconfirmed=1 ORDER BY photo_id DESC");
        if (!st) return unreadable(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return unreadable(row.error());
            if (!*row) break;
            ids.push_back(st->column_int(0));
        }
    }
    if (ids.empty()) return core::Json::array();
    // The ids come from the catalog as integers and are written as decimal numbers.
    std::string list;
    for (const int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    auto st = lib->conn.prepare(fmt::format("SELECT {} FROM photos p WHERE p.id IN ({})", gallery::TILE_COLUMNS, list));
    if (!st) return unreadable(st.error());
    auto tiles = gallery::tiles_of(*st, *places);
    if (!tiles) return unreadable(tiles.error());
    std::unordered_map<int64_t, gallery::PhotoTile> by_id;
    for (auto& t : *tiles) by_id.emplace(t.id, std::move(t));
    return gallery::tiles_to_json(gallery::tiles_in_id_order(ids, by_id));
}

Result<core::Json> rotation_import_tally(command::CallContext& ctx, int64_t import_plan_id) {
    auto lib = library_context(ctx);
    if (!lib) return fail(std::move(lib.error()));
    core::Json j = core::Json::object();
    j["corrected"] =
        count_plan_rotations(lib->conn, import_plan_id, "r.applied_orientation IS NOT NULL AND r.set_by='auto'");
    j["unconfirmed"] = count_plan_rotations(lib->conn, import_plan_id, "r.unconfirmed=1");
    return j;
}

void register_commands(command::CommandTable& table) {
    install_correct_rotation_body();
    // A note's temporary a kill left beside a photo or its side file goes at the next launch.
    own_file::register_temporary_recovery();
    // A turn whose note landed before a kill: its own rows follow at that launch too.
    register_landed_turns();
    // A copy a turn retired, cut short: it goes back under its row, or goes once its row is gone.
    library::register_retired_copy_recovery();
    table.bind<&rotate_photo>("rotate_photo");
    table.bind<&rotate_photos>("rotate_photos");
    table.bind<&rotation_undo>("rotation_undo");
    table.bind<&rotation_confirm>("rotation_confirm");
    table.bind<&rotation_state>("rotation_state");
    table.bind<&rotation_survey>("rotation_survey");
    table.bind<&correct_rotation_start>("correct_rotation_start");
    table.bind<&rotation_undo_run>("rotation_undo_run");
    table.bind<&rotation_unconfirmed_photos>("rotation_unconfirmed_photos");
    table.bind<&rotation_import_tally>("rotation_import_tally");
}

}  // namespace rotation
