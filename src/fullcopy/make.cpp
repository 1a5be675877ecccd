#include "fullcopy/make.h"

#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include "fullcopy/camera_jpeg.h"
#include "fullcopy/embed.h"
#include "fullcopy/fullcopy.h"
#include "fullcopy/fullcopy_policy.h"
#include "fullcopy/jpeg_name.h"
#include "imaging/derivatives.h"
#include "library/file_guard.h"
#include "library/row_write.h"
#include "library/folders.h"
#include "jobs/gate.h"
#include "core/paths.h"
#include "settings/settings.h"

namespace fullcopy {

namespace fs = std::filesystem;

namespace {

thread_local std::optional<std::vector<DeferredFullCopy>> deferral_list;

}  // namespace

void open_deferral_list() {
    if (!deferral_list) deferral_list.emplace();
}
void close_deferral_list() { deferral_list.reset(); }
bool deferral_list_open() { return deferral_list.has_value(); }
std::size_t deferred_count() { return deferral_list ? deferral_list->size() : 0; }
std::vector<DeferredFullCopy> take_deferred_copies() {
    if (!deferral_list) return {};
    return std::exchange(*deferral_list, {});
}

RenderNow::RenderNow() : held_(std::move(deferral_list)) { deferral_list.reset(); }

RenderNow::~RenderNow() {
    if (!held_) return;
    // A list opened meanwhile keeps its entries behind the ones set aside.
    if (deferral_list) held_->insert(held_->end(), deferral_list->begin(), deferral_list->end());
    deferral_list = std::move(held_);
}

Result<int> plan_for_photo(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id) {
    auto facts = fullcopy_policy::photo_facts(conn, library_root, photo_id);
    if (!facts) return fail(facts.error());
    auto needs = fullcopy_policy::category_needs_full_copy(conn, facts->category);
    if (!needs) return fail(needs.error());
    if (!*needs) return 2;
    if (facts->is_raw) return 0;
    switch (facts->tier) {
        case fullcopy_policy::Tier::High: return 0;
        case fullcopy_policy::Tier::Medium: return 3;
        case fullcopy_policy::Tier::Low: return 2;
        case fullcopy_policy::Tier::Unassessed: break;
    }
    return 1;
}

bool record_full_row(catalog::Connection& conn, const fs::path& library_root, int64_t photo_id, const FullCopyMade& made,
                     settings::FullCopyQuality quality) {
    // The row records the copy only while the guard proves its place holds the very bytes made
    // (a file put at its name since, or one reached through a link, is no copy of the photo's),
    // and later acts on the copy prove it by them. A copy whose bytes were not kept as it was
    // made cannot be told from another file, so it is not recorded.
    if (!made.hash) return false;
    const std::string rel = library::rel_path_under(library_root, made.path);
    file_guard::Roots roots = file_guard::Roots::library_only(library_root);
    if (fs::path(rel).is_absolute()) roots.others.push_back(made.path.parent_path());
    const auto written = file_guard::prove_file(roots, rel, made.bytes, *made.hash, file_guard::Act::Render);
    if (!written) return false;
    // The user's own camera JPEG kept as the photo's copy keeps its row while it stands.
    if (auto recorded = file_guard::read_artifact(conn, photo_id, "full");
        recorded && recorded->rel_path != rel && is_camera_jpeg_row(recorded->rel_path))
        if (auto there = file_guard::open_recorded(file_guard::Roots::library_only(library_root), recorded->rel_path,
                                                   file_guard::Act::Read);
            there || there.error().kind != file_guard::Refusal::Kind::Missing)
            return false;
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO artifacts(photo_id, tier, rel_path, bytes, gen_quality, content_hash) "
        "VALUES (?1, 'full', ?2, ?3, ?4, ?5)");
    if (!st) return false;
    st->bind(5, written->hash());
    st->bind(1, photo_id)
        .bind(2, rel)
        .bind(3, static_cast<int64_t>(std::min<uint64_t>(made.bytes, std::numeric_limits<int64_t>::max())));
    if (made.origin == FullCopyOrigin::Rendered) st->bind(4, std::string(quality_text(quality)));
    else st->bind_null(4);
    return static_cast<bool>(st->run());
}

FullCopyResult make_full_copy(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                              int64_t photo_id, const fs::path& source, const std::string& hash) {
    // 1. Only RAW files get a copy of this kind.
    if (!is_raw_path(source)) return FullCopyResult::not_applicable();

    // 2. The photo's policy; one that cannot be read does not stand in the way.
    if (auto plan = plan_for_photo(conn, library_root, photo_id); plan && *plan != 0) {
        set_fullcopy_state(conn, photo_id, kStatePolicyExcluded);
        return FullCopyResult::not_applicable();
    }

    // 3. A copy already recorded and on disk.
    if (auto copy = existing_full_copy(conn, library_root, s, photo_id)) {
        set_fullcopy_state(conn, photo_id, kStatePresent);
        return FullCopyResult::of(FullCopyMade{*copy, core::file_size_or_zero(*copy), copy_dimensions(*copy), FullCopyOrigin::Reused});
    }

    // 4, 5. Where it goes, and Go's deferral.
    const bool in_raw_vault = derivatives::is_in_raw_vault(source, s);
    if (deferral_list) {
        deferral_list->push_back(DeferredFullCopy{source, hash, photo_id, in_raw_vault});
        set_fullcopy_state(conn, photo_id, kStatePending);
        return FullCopyResult::deferred();
    }

    // 6. The render, timed.
    const auto started = std::chrono::steady_clock::now();
    FullCopyResult result = render_full_copy(s, source, hash, in_raw_vault, photo_id);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());

    // 7. Its record.
    if (result.kind == FullCopyResult::Kind::Made &&
        record_full_row(conn, library_root, photo_id, result.made, s.full_copy_quality)) {
        if (is_jpeg_name(result.made.path.native())) (void)fullcopy_xmp::embed_xmp(conn, photo_id, result.made.path);
        set_fullcopy_state(conn, photo_id, kStatePresent);
    } else {
        set_fullcopy_state(conn, photo_id, kStatePending);
    }

    // 8. The working-copy decision, measured.
    const bool disk_pressure = !jobs::check_disk_floor(s.governor, library_root).has_value();
    if (auto decision = fullcopy_policy::full_copy_reason(conn, library_root, photo_id, ms, disk_pressure))
        fullcopy_policy::record_decision(conn, photo_id, *decision);
    return result;
}

FullCopyResult make_full_copy_for_photo(catalog::Connection& conn, const fs::path& library_root,
                                        const settings::Settings& s, int64_t photo_id) {
    auto facts = fullcopy_policy::photo_facts(conn, library_root, photo_id);
    if (!facts) return FullCopyResult::not_applicable();
    return make_full_copy(conn, library_root, s, photo_id, facts->file, facts->hash);
}

}  // namespace fullcopy
