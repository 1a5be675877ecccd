#include "stewreview/profile_commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/utf8.h"
#include "library/destination.h"
#include "library/recorded_write.h"
#include "platform/bounded_read.h"
#include "settings/settings.h"
#include "sorting/meme.h"
#include "steward/steward_adapter.h"
#include "steward/steward_profile.h"

namespace profile_commands {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A profile carries one entry per correction, a few hundred bytes each: 64 MB holds over a
// hundred thousand corrections made by hand, more than any library's; a larger file (or a
// device that never ends) is no profile and is not read into memory.
constexpr uint64_t kLargestProfile = uint64_t{64} << 20;

std::string local_now() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

Result<catalog::Connection> library_catalog(command::CallContext& ctx) {
    const auto s = ctx.state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail("no library configured");
    return catalog::open_catalog(fs::path(*s.library_root));
}

// The profile is saved only where the one destination check allows a file, and over an
// existing file only when the user confirmed replacing it (the save dialog asks).
Result<Json> steward_profile_export(command::CallContext& ctx, std::string path, std::optional<bool> replace) {
    auto conn = library_catalog(ctx);
    if (!conn) return fail(std::move(conn.error()));
    // Checked, and written through the folder the check held: a folder along the path swapped
    // meanwhile cannot lead the file into the library or over its catalog.
    auto held = library::hold_file_destination(ctx.state.settings_copy(), path, replace.value_or(false),
                                               /*make_folder=*/false);
    if (!held) return fail(std::move(held.error().sentence));
    auto text = steward_profile::export_profile(*conn, "Orrerium " ORRERIUM_VERSION, local_now());
    if (!text) return fail(std::move(text.error()));
    // Through a temporary the data home records before it is made, so that a kill never leaves
    // it in the user's folder: the next launch removes it while it is still the one made.
    if (auto written = recorded_write::write_whole(held->folder, held->name, *text, replace.value_or(false),
                                                   held->checked.given.string());
        !written)
        return fail(std::move(written.error()));
    return Json(nullptr);
}

struct Reattached {
    uint64_t examined = 0, reattached = 0, refused = 0, unrecognised = 0;
};

Result<Reattached> give_verdicts_back(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT p.id, p.original_name, p.is_video, p.raw_linked, COALESCE(p.not_a_meme,0), "
        "(SELECT c.chosen_kind FROM sort_corrections c WHERE c.hash = p.hash ORDER BY c.id DESC LIMIT 1) "
        "FROM photos p WHERE p.sort_verdict IS NULL AND p.hash <> ''");
    auto unreadable = [](const std::string& e) {
        return fail("Orrerium could not read the photos waiting for their verdicts back: " + e);
    };
    if (!st) return unreadable(st.error());
    struct Waiting {
        int64_t id;
        std::string name, kind;
        bool video, raw, not_meme;
    };
    std::vector<Waiting> waiting;
    for (;;) {
        auto more = st->step();
        if (!more) return unreadable(more.error());
        if (!*more) break;
        if (st->is_null(5)) continue;
        waiting.push_back({st->column_int(0), st->column_text(1), st->column_text(5), st->column_int(2) != 0,
                           st->column_int(3) != 0, st->column_int(4) != 0});
    }
    Reattached r;
    for (const auto& w : waiting) {
        ++r.examined;
        if (w.kind != "photo" && w.kind != "meme" && w.kind != "screenshot" && w.kind != "unsure") {
            ++r.unrecognised;
            continue;
        }
        if (meme::store_meme_score(w.name, w.video, w.raw, w.not_meme)) {
            ++r.refused;
            continue;
        }
        auto up = conn.prepare(
            w.kind == "photo"
                ? "UPDATE photos SET sort_verdict=?1, not_a_meme=1, meme_routable=0 WHERE id=?2 AND sort_verdict IS NULL"
                : "UPDATE photos SET sort_verdict=?1 WHERE id=?2 AND sort_verdict IS NULL");
        if (!up) return fail(std::move(up.error()));
        if (auto ran = up->bind(1, w.kind).bind(2, w.id).run(); !ran) return fail(std::move(ran.error()));
        if (conn.changes() > 0) ++r.reattached;
    }
    return r;
}

// Runs off the command thread (the file may be up to 64 MB): it may wait for another writer
// of the catalog to finish rather than give up after the command thread's second.
Result<Json> steward_profile_import(command::CallContext& ctx, std::string path) {
    auto conn = library_catalog(ctx);
    if (!conn) return fail(std::move(conn.error()));
    if (auto waits = conn->set_busy_timeout(30000); !waits) return fail(std::move(waits.error()));
    auto bytes = platform::read_plain_file(fs::path(path), kLargestProfile, "a Steward profile");
    if (!bytes) return fail(fmt::format("Couldn't read {}: {}", core::utf8_lossy(path), bytes.error()));

    auto file = steward_profile::prove_profile(*bytes);
    if (!file) return fail(std::move(file.error()));
    for (const auto& [domain, block] : file->domains)
        if (domain != steward_profile::kSortDomain)
            return fail("this profile teaches \"" + domain +
                        "\", not \"orrerium.sort\" (Orrerium's own sorting) \u2014 nothing was imported.");

    auto known = steward_profile::profile_domains(*conn);
    if (!known) return fail(std::move(known.error()));
    uint64_t added = 0, already = 0;
    for (const auto& [domain, block] : file->domains) {
        auto n = steward_profile::merge_profile_rows(*conn, domain, block.corrections);
        if (!n) {
            steward_adapter::forget_learning_cache();
            return fail(std::move(n.error()));
        }
        added += *n;
        already += block.corrections.size() - *n;
    }
    steward_adapter::forget_learning_cache();
    auto verdicts = give_verdicts_back(*conn);
    if (!verdicts) return fail(std::move(verdicts.error()));

    Json j = Json::object();
    j["added"] = added;
    j["already_known"] = already;
    // Every domain but the sort domain refuses the file, so none is left unknown here.
    j["unknown_domains"] = Json::array();
    j["reattached"] = Json{{"examined", verdicts->examined},
                           {"reattached", verdicts->reattached},
                           {"refused", verdicts->refused},
                           {"unrecognised", verdicts->unrecognised}};
    return j;
}

}  // namespace

void register_commands(command::CommandTable& table) {
    recorded_write::register_settler();
    table.bind<&steward_profile_export>("steward_profile_export");
    table.bind<&steward_profile_import>("steward_profile_import");
}

}  // namespace profile_commands
