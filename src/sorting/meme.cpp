#include "sorting/meme.h"

#include "catalog/catalog.h"
#include "command/call_context.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "library/folders.h"
#include "sorting/organize.h"
#include "settings/folders.h"

namespace meme {

std::optional<std::string_view> store_meme_score(std::string_view original_name, bool is_video, bool raw_linked,
                                                 bool not_a_meme) {
    if (is_video) return "videos are never scored for memes";
    const auto ext = core::file_extension(original_name);
    if (raw_linked || (ext && decode::is_raw_extension(false, core::ascii_lower(*ext))))
        return "a RAW file is never a meme";
    if (not_a_meme) return "you marked this as not a meme";
    return std::nullopt;
}

Result<int64_t> next_move_batch(catalog::Connection& conn) {
    auto next = conn.query_int("SELECT COALESCE(MAX(batch),0)+1 FROM meme_moves");
    if (!next) return fail("Orrerium could not read the move log: " + next.error());
    return next->value_or(1);
}

Result<LibraryCatalog> open_library_catalog(const command::State& state) {
    auto s = state.settings_copy();
    if (settings::is_blank(s.library_root)) return fail(settings::kNoLibraryFolder);
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(std::move(conn.error()));
    std::filesystem::path root(*s.library_root);
    return LibraryCatalog{std::move(*conn), std::move(s), std::move(root)};
}

void to_json(core::Json& j, const MemeMoveOutcome& o) {
    j = core::Json::object();
    j["moved"] = o.moved;
    j["unchanged"] = o.unchanged;
    j["errors"] = o.errors;
    j["batch"] = o.batch;
}

void register_commands(command::CommandTable& table) {
    organize::register_filing_recovery();
    jobs::install_program_body("meme_scan", &run_meme_scan_job);
    jobs::install_program_body("meme_rescan:rescan", [](jobs::JobInputs& in) { return run_meme_rescan_job(in); });
    jobs::install_program_body("meme_rescan:autotrust", &run_autotrust_job);
    table.bind<&memes_in_library>("memes_in_library");
    table.bind<&meme_candidates_list>("meme_candidates_list");
    table.bind<&meme_scan_start>("meme_scan_start");
    table.bind<&meme_not_a_meme>("meme_not_a_meme");
    table.bind<&meme_dismiss_candidate>("meme_dismiss_candidate");
    table.bind<&meme_router_status>("meme_router_status");
    table.bind<&memes_review_list>("memes_review_list");
    table.bind<&memes_to_pictures>("memes_to_pictures");
    table.bind<&memes_archive_selected>("memes_archive_selected");
    table.bind<&meme_rescan_start>("meme_rescan_start");
    table.bind<&meme_autotrust_preflight>("meme_autotrust_preflight");
    table.bind<&meme_autotrust_start>("meme_autotrust_start");
}

}  // namespace meme
