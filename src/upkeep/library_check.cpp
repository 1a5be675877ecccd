// `verify_library`: the library against its catalog, for the page's "Check the library".
#include "library/orphan_scan.h"
#include "upkeep/upkeep.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "stats/stats.h"

namespace upkeep {

namespace {
constexpr uint64_t kListCap = 500;
}

Result<core::Json> verify_library(command::CallContext& ctx) {
    auto root = stats::library_root_or_err(ctx.state);
    if (!root) return fail(std::move(root.error()));
    const settings::Settings s = ctx.state.settings_copy();
    auto scan = library::scan_orphans(*root, settings::raw_vault_dir(s), settings::video_folder(s), kListCap);
    if (!scan) return fail(std::move(scan.error()));
    return core::Json(*scan);
}

}  // namespace upkeep
