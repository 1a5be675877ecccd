/*
 * Turns the signs of a Lightroom catalog into one import_lrc row per queue entry, keyed by kind
 * and queue_id, and carries the user's answer back to the scans. A new row starts as "pending";
 * catalog_decision reads it as no decision until apply_catalog_choice or lrc_choose stores
 * "everything" or "photos_only". Changing an earlier answer first goes through
 * reopen_catalog_choice, which refuses once catalog_choice_locked holds and otherwise abandons the
 * open plans. Storing an answer comes before taking the work gate, and only the gate's holder
 * starts the new scan of that row. The listing command rebuilds its notices from the table each
 * time, so the lock state is computed and not stored.
 */
#include "lightroom/catalog_notices.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "queue/archive_scan.h"
#include "library/folders.h"
#include "queue/queue.h"
#include "queue/folder_scan.h"
#include "lightroom/import_lrc.h"
#include "queue/entry_plans.h"
#include "jobs/gate.h"
#include "jobs/labels.h"
#include "jobs/runner.h"
#include "jobs/store.h"

namespace lightroom {

namespace {

// Shared by the two ways of changing an answer, reopen_catalog_choice and lrc_set_bring_all, so
// both refuse a locked entry in the same words.
constexpr const char* kLockedSentence =
    "Orrerium has already started importing from here, so your Lightroom choice is now part of this import's "
    "record. It cannot change.";
constexpr const char* kNoticeGone = "That Lightroom notice is no longer on the queue.";

// The pieces are views into `path`, so they stay valid only as long as its characters do. Empty
// pieces are dropped: "a//b/" gives "a" and "b", and an empty path gives no pieces.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // The bound includes size() because a trailing slash leaves i equal to the length; find and
    // substr accept that position, yield an empty last piece, and the loop ends at the npos check.
    while (i <= path.size()) {
        const auto slash = path.find('/', i);
        const auto piece = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

// Takes exactly four ASCII digits, so the running value cannot pass 9999. "2021" builds up as 2,
// 20, 202, 2021 and is accepted; "1825" and "2021-05" are not.
bool is_year_folder(std::string_view name) {
    if (name.size() != 4) return false;
    int value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1826 && value <= 2200;
}

// Something must stand before the ending, so the 12 characters of " image files" alone do not
// count, while "Trips Image Files" does, in any ASCII letter case.
bool is_image_files_name(std::string_view name) {
    constexpr std::string_view kEnding = " image files";
    if (name.size() <= kEnding.size()) return false;
    return core::ascii_lower(name.substr(name.size() - kEnding.size())) == kEnding;
}

// Every kind other than "archive" maps to import_queue, so callers that take a kind from outside
// must check it themselves, as apply_catalog_choice does. The result is one of two fixed names and
// can therefore be put into SQL text.
std::string_view table_for(std::string_view kind) { return kind == "archive" ? "archive_queue" : "import_queue"; }

}  // namespace

// Found by argument-dependent lookup when a notice is wrapped in core::Json, so the lrc_notice
// event and the lrc_notices list share the same keys.
void to_json(core::Json& j, const CatalogNotice& n) {
    j = core::Json::object();
    j["kind"] = n.kind;
    j["queue_id"] = n.queue_id;
    j["path"] = n.path;
    j["image_files_rel"] = n.image_files_rel;
    j["image_files_display"] = n.image_files_display;
    j["signals"] = n.signals;
    j["choice"] = n.choice;
    j["bring_all"] = n.bring_all;
    j["locked"] = n.locked;
}

// The catalogue file itself does not match: "Trips.lrcat" gives false, "Trips Previews.lrdata"
// gives true. The folder walk in catalog_open.cpp also uses this to decide which folders not to
// enter.
bool is_lrcat_name(std::string_view name) {
    const std::string lower = core::ascii_lower(name);
    return lower.ends_with(".lrdata") || lower.ends_with(".lrcat-data");
}

// A missing notice, a "pending" one and an unknown choice all give Kind::None, so a scan looks for
// signs again. The bring_all flag is not part of the decision.
CatalogDecision catalog_decision(catalog::Connection& conn, std::string_view kind, int64_t queue_id) {
    const auto notice = lightroom::import_lrc_choice(conn, kind, queue_id);
    if (!notice) return {};
    if (notice->choice == "everything") return {CatalogDecision::Kind::Everything, {}};
    if (notice->choice == "photos_only") return {CatalogDecision::Kind::PhotosOnly, notice->image_files_rel};
    return {};
}

// One pass over the listing. The preview store and the catalogue file are the first ones met, so
// they depend on listing order; the image-files folder is chosen by depth and then by text, so it
// does not.
std::optional<CatalogSignals> find_catalog_signals(const std::vector<std::pair<std::string, bool>>& entries) {
    std::optional<std::string> preview_store, catalogue;
    // Views into the strings of `entries`, which outlive this function's locals; candidate_text
    // keeps the joined form for comparison and output.
    std::optional<std::vector<std::string_view>> candidate;
    std::string candidate_text;
    for (const auto& [path, is_folder] : entries) {
        const auto parts = components(path);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string_view part = parts[i];
            // Tested on every component, not just the last, because a listing may name only the
            // files inside a preview store and never the store itself.
            if (!preview_store && is_lrcat_name(part)) preview_store = std::string(part);
            // Only the last component of a non-folder entry counts, so a folder called "Old.lrcat"
            // is no catalogue.
            if (!catalogue && i + 1 == parts.size() && !is_folder && core::ascii_lower(part).ends_with(".lrcat"))
                catalogue = std::string(part);
            // The name alone is not enough; the next component must be a year. "Pics/Trips Image
            // Files/2021/a.jpg" matches at i = 1, giving the text "Pics/Trips Image Files" and
            // depth 2.
            if (i + 1 < parts.size() && is_image_files_name(part) && is_year_folder(parts[i + 1])) {
                std::string text;
                for (std::size_t k = 0; k <= i; ++k) {
                    if (k) text += '/';
                    text += parts[k];
                }
                const std::size_t depth = i + 1;
                // The shallowest folder wins, and at equal depth the one whose text sorts first.
                // With "A/X Image Files" and "B Image Files" the second is kept, since depth 1
                // beats depth 2.
                if (!candidate || depth < candidate->size() || (depth == candidate->size() && text < candidate_text)) {
                    candidate = std::vector<std::string_view>(parts.begin(), parts.begin() + static_cast<long>(depth));
                    candidate_text = std::move(text);
                }
            }
        }
    }
    if (!preview_store && !catalogue && !candidate) return std::nullopt;
    CatalogSignals out;
    if (candidate) {
        // Converted to valid UTF-8 because this text goes on into the notice and its JSON; names
        // in a listing may hold other bytes.
        out.image_files_rel = core::utf8_lossy(candidate_text);
        out.signals.push_back("a \"" + out.image_files_rel + "\" folder with year folders inside it");
    }
    if (catalogue) out.signals.push_back("a Lightroom catalogue file (" + core::utf8_lossy(*catalogue) + ")");
    if (preview_store)
        out.signals.push_back("a preview store (" + core::utf8_lossy(*preview_store) +
                              ") \u2014 the thumbnails and previews Lightroom built for itself");
    return out;
}

// On a repeated scan the conflict branch replaces only the folder and the signals. The choice and
// bring_all columns are left out of the update, so an answer already given survives.
void record_catalog_notice(catalog::Connection& conn, std::string_view kind, int64_t queue_id,
                       const std::string& image_files_rel, const std::vector<std::string>& signals) {
    if (!lightroom::put_import_lrc(conn)) return;
    std::string signals_json = "[]";
    // If the signals cannot be written as JSON, the notice is still stored with an empty list, so
    // the question is asked without its reasons rather than lost.
    try {
        signals_json = core::Json(signals).dump();
    } catch (const std::exception&) {
        signals_json = "[]";
    }
    auto st = conn.prepare(
        "INSERT INTO import_lrc(kind, queue_id, image_files_rel, signals_json, choice) VALUES (?1, ?2, ?3, ?4, "
        "'pending') ON CONFLICT(kind, queue_id) DO UPDATE SET image_files_rel = excluded.image_files_rel, "
        "signals_json = excluded.signals_json");
    if (!st) return;
    st->bind(1, kind).bind(2, queue_id).bind(3, image_files_rel).bind(4, signals_json);
    (void)st->run();
}

// Builds the display text for the image-files folder and leaves bring_all and locked at false;
// lrc_notices fills those in afterwards.
CatalogNotice make_catalog_notice(std::string kind, int64_t queue_id, std::string path, std::string image_files_rel,
                          std::vector<std::string> signals, std::string choice) {
    CatalogNotice n;
    n.queue_id = queue_id;
    if (!image_files_rel.empty()) {
        if (kind == "folder") {
            // The path's own style decides the separator: "/" only when it holds a slash and no
            // backslash, otherwise a backslash. "C:\Pics\" with "A/Trips Image Files" becomes
            // "C:\Pics\A\Trips Image Files". A bare "/" is trimmed to nothing and the separator
            // puts it back.
            const bool slash_only = path.find('/') != std::string::npos && path.find('\\') == std::string::npos;
            const char sep = slash_only ? '/' : '\\';
            std::string base = path;
            while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
            std::string rel = image_files_rel;
            std::replace(rel.begin(), rel.end(), '/', sep);
            n.image_files_display = base + sep + rel;
        } else {
            n.image_files_display = image_files_rel + " (inside " + path + ")";
        }
    }
    // The moves must stay below the display block, which still reads kind, path and
    // image_files_rel.
    n.kind = std::move(kind);
    n.path = std::move(path);
    n.image_files_rel = std::move(image_files_rel);
    n.signals = std::move(signals);
    n.choice = std::move(choice);
    return n;
}

void emit_catalog_notice(const CatalogNotice& notice) { command::emit_to_page("lrc_notice", core::Json(notice)); }

// Open plans lock the answer only in the "executing" phase, while a single finished plan is enough
// by itself. An entry whose queue row is gone is not locked.
bool catalog_choice_locked(catalog::Connection& conn, std::string_view kind, int64_t queue_id) {
    const auto path = lightroom::queue_row_for_entry(conn, kind, queue_id);
    if (!path) return false;
    if (auto open = queue::find_import_plan_for_entry(conn, kind, queue_id, *path, false)) {
        for (const auto& plan : *open)
            if (plan.phase == "executing") return true;
    }
    if (auto finished = queue::find_import_plan_for_entry(conn, kind, queue_id, *path, true))
        return !finished->empty();
    return false;
}

// A missing queue row succeeds with an empty list, as there is no path to look plans up by.
Result<std::vector<int64_t>> reopen_catalog_choice(catalog::Connection& conn, std::string_view kind, int64_t queue_id) {
    if (catalog_choice_locked(conn, kind, queue_id)) return fail(kLockedSentence);
    const auto path = lightroom::queue_row_for_entry(conn, kind, queue_id);
    if (!path) return std::vector<int64_t>{};
    auto open = queue::find_import_plan_for_entry(conn, kind, queue_id, *path, false);
    if (!open) return fail(std::move(open.error()));
    // All plans are checked for an active job before the first one is abandoned, so this refusal
    // leaves every plan as it was.
    for (const auto& plan : *open)
        if (queue::job_still_active(conn, plan.job_id))
            return fail(fmt::format("Orrerium is scanning this {} right now. Stop the scan, then change your choice.",
                                    kind == "archive" ? "archive" : "folder"));
    std::vector<int64_t> abandoned;
    for (const auto& plan : *open) {
        if (auto set = jobs::set_plan_phase(conn, plan.id, "abandoned"); !set) return fail(std::move(set.error()));
        abandoned.push_back(plan.id);
    }
    return abandoned;
}

// `table` is joined into the SQL because a table name cannot be bound as a parameter, so it must
// be one of the fixed names from table_for and never outside text.
std::string queue_entry_name(catalog::Connection& conn, std::string_view table, int64_t queue_id) {
    const std::string fallback = fmt::format("item {}", queue_id);
    auto st = conn.prepare("SELECT path FROM " + std::string(table) + " WHERE id=?1");
    if (!st) return fallback;
    st->bind(1, queue_id);
    auto more = st->step();
    if (!more || !*more || st->is_null(0)) return fallback;
    std::string path = st->column_text(0);
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    // Both separators count, after trailing ones are trimmed: "C:\Pics\2020\" gives "2020". A path
    // made only of separators ends up empty and falls back to, say, "item 7".
    const auto cut = path.find_last_of("/\\");
    std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    return last.empty() ? fallback : last;
}

// Works in two stages: check and store the answer, then take the gate and scan. The first stage
// has its own block, so its context and statements are gone before the wait for the gate begins.
Status apply_catalog_choice(command::State& state, const std::string& kind, int64_t id, const std::string& choice,
                        std::optional<bool> bring_all) {
    {
        auto ctx = queue::library_context(state);
        if (!ctx) return fail(std::move(ctx.error()));
        if (choice != "everything" && choice != "photos_only") return fail("unknown choice " + choice);
        if (kind != "folder" && kind != "archive") return fail("unknown queue kind " + kind);
        if (auto made = lightroom::put_import_lrc(ctx->conn); !made) return made;
        std::string current;
        {
            // The inner block ends this statement before the plans and the row are changed on the
            // same connection.
            auto st = ctx->conn.prepare("SELECT choice FROM import_lrc WHERE kind=?1 AND queue_id=?2");
            if (!st) return fail(std::move(st.error()));
            st->bind(1, kind).bind(2, id);
            auto more = st->step();
            if (!more) return fail(std::move(more.error()));
            if (!*more) return fail(kNoticeGone);
            current = st->column_text(0);
        }
        // A first answer has nothing to undo. Any later call, even with the same choice, must pass
        // the lock check and abandons the open plans made under the earlier answer.
        if (current != "pending") {
            if (auto reopened = reopen_catalog_choice(ctx->conn, kind, id); !reopened)
                return fail(std::move(reopened.error()));
        }
        // A null ?4 makes COALESCE keep the stored bring_all, so a caller without an opinion on it
        // does not reset it.
        auto up = ctx->conn.prepare(
            "UPDATE import_lrc SET choice=?1, bring_all=COALESCE(?4, bring_all) WHERE kind=?2 AND queue_id=?3");
        if (!up) return fail(std::move(up.error()));
        up->bind(1, choice).bind(2, kind).bind(3, id);
        if (bring_all) up->bind(4, int64_t{*bring_all ? 1 : 0});
        else up->bind_null(4);
        if (auto done = up->run(); !done) return done;
    }

    // Count the row again under the new answer.
    auto ctx = queue::library_context(state);
    if (!ctx) return fail(std::move(ctx.error()));
    const std::string name = queue_entry_name(ctx->conn, table_for(kind), id);
    const auto holder =
        jobs::job_headline(kind == "folder" ? "folder_scan" : "archive_scan", "Scanning " + name, "Import");
    auto guard = jobs::wait_for_work_gate(state, holder);
    if (!guard) return fail(std::move(guard.error()));
    // Cleared only once the gate is held: earlier, this could wipe out a stop or pause meant for
    // the job still holding it, and left uncleared, an old request could halt the new scan.
    state.stop_requested->store(false);
    state.pause_requested->store(false);
    jobs::emit_gate_status(state);

    // The guard sits in a shared_ptr so that copies of `captured` share one hold on the gate,
    // which ends when the last copy goes, including the local one here.
    queue::SingleRowScan captured{ctx->settings, ctx->root, std::make_shared<jobs::WorkGateGuard>(std::move(*guard)),
                           state.stop_requested, id};
    std::string error;
    const bool folder = kind == "folder";
    // The thread owns the gate from here on and gives it back when it ends; if it cannot be
    // started, dropping the captured guard gives it back.
    const bool started = jobs::start_job_thread(
        [captured, folder]() mutable {
            if (folder) queue::run_folder_queue(std::move(captured));
            else queue::run_archive_queue(std::move(captured));
        },
        error);
    if (!started) return fail("Orrerium could not start that: " + error);
    return {};
}

// Turns every exception into a failed Status, so none leaves the command.
Status lrc_choose(command::CallContext& ctx, std::string kind, int64_t id, std::string choice,
                  std::optional<bool> bring_all) {
    try {
        return apply_catalog_choice(ctx.state, kind, id, choice, bring_all);
    } catch (const std::exception& e) {
        return fail(std::string("Orrerium could not start that: ") + e.what());
    } catch (...) {
        return fail("Orrerium could not start that: unexpected crash");
    }
}

// Lists folder notices first, then archive notices, each by queue id. The join drops a notice
// whose queue row no longer exists.
Result<core::Json> lrc_notices(command::CallContext& ctx) {
    auto lib = queue::library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    if (auto made = lightroom::put_import_lrc(lib->conn); !made) return fail(std::move(made.error()));
    core::Json out = core::Json::array();
    for (const std::string kind : {"folder", "archive"}) {
        auto st = lib->conn.prepare(fmt::format(
            "SELECT l.queue_id, q.path, l.image_files_rel, l.signals_json, l.choice, l.bring_all FROM import_lrc l "
            "JOIN {} q ON q.id = l.queue_id WHERE l.kind=?1 ORDER BY l.queue_id",
            table_for(kind)));
        if (!st) return fail(std::move(st.error()));
        st->bind(1, kind);
        std::vector<CatalogNotice> notices;
        for (;;) {
            auto more = st->step();
            if (!more) return fail(std::move(more.error()));
            if (!*more) break;
            std::vector<std::string> signals;
            // With exceptions switched off, broken JSON gives a value that is no array, so the
            // notice is listed without signals instead of failing the whole list.
            const auto parsed = core::Json::parse(st->column_text(3), nullptr, false);
            if (parsed.is_array())
                for (const auto& s : parsed)
                    if (s.is_string()) signals.push_back(s.get<std::string>());
            auto n = make_catalog_notice(kind, st->column_int(0), st->column_text(1), st->column_text(2), std::move(signals),
                                     st->column_text(4));
            n.bring_all = st->column_int(5) != 0;
            notices.push_back(std::move(n));
        }
        // The lock check runs its own queries on this connection, so it waits until the rows have
        // been read to the end. A pending notice skips the check.
        for (auto& n : notices) {
            n.locked = n.choice != "pending" && catalog_choice_locked(lib->conn, kind, n.queue_id);
            out.push_back(core::Json(n));
        }
    }
    return out;
}

// Changes the flag alone: no plan is abandoned and no scan starts, unlike apply_catalog_choice. A
// pending notice may be changed without the lock check.
Status lrc_set_bring_all(command::CallContext& ctx, std::string kind, int64_t id, bool bring_all) {
    auto lib = queue::library_context(ctx.state);
    if (!lib) return fail(std::move(lib.error()));
    if (kind != "folder" && kind != "archive") return fail("unknown queue kind " + kind);
    if (auto made = lightroom::put_import_lrc(lib->conn); !made) return made;
    const auto notice = lightroom::import_lrc_choice(lib->conn, kind, id);
    if (!notice) return fail(kNoticeGone);
    if (notice->choice != "pending" && catalog_choice_locked(lib->conn, kind, id)) return fail(kLockedSentence);
    auto st = lib->conn.prepare("UPDATE import_lrc SET bring_all=?1 WHERE kind=?2 AND queue_id=?3");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, int64_t{bring_all ? 1 : 0}).bind(2, kind).bind(3, id);
    return st->run();
}

}  // namespace lightroom
