// Routing a photo by its stored meme evidence, the user's own verdicts, and putting one move
// of the log back. Every path files through `file_photo`: the file's move, its new place, its
// filing columns and its `meme_moves` row land together or not at all, so a move is never
// left without the row undo needs.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"
#include "fullcopy/fullcopy.h"
#include "ledger/ledger.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "passes/passes.h"
#include "settings/folders.h"
#include "sorting/meme.h"
#include "sorting/organize.h"

namespace organize {

namespace fs = std::filesystem;
using categories::RoutedKind;

namespace {

constexpr std::string_view kHeldBack = "Orrerium's learned corrections held this one back";

// Splits the reasons list at commas.
std::vector<std::string_view> items_of(std::string_view reasons) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = reasons.find(',', start);
        items.push_back(reasons.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

// A plain file at `p`, not followed through a link.
bool plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A stored library-relative path that stays inside the library: relative, without "..".
bool stays_inside(const std::string& rel) {
    const fs::path p(rel);
    if (rel.empty() || p.is_absolute()) return false;
    return std::none_of(p.begin(), p.end(), [](const fs::path& step) { return step == ".."; });
}

Status run(catalog::Connection& conn, std::string_view sql, const std::function<void(catalog::Statement&)>& bind) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    bind(*st);
    return st->run();
}

steward_adapter::DecidedPhoto decided(const RouteRow& row) {
    return {row.id, row.hash, row.original_name, row.meme_score, row.meme_reasons};
}

}  // namespace

std::string_view route_action(RoutedKind kind) {
    switch (kind) {
        case RoutedKind::memes: return "route";
        case RoutedKind::screenshots: return "route_screenshot";
        case RoutedKind::unsure: return "route_unsure";
        case RoutedKind::boarding_passes: return "to_boarding_passes";
        case RoutedKind::tickets: return "to_tickets";
        case RoutedKind::others: break;
    }
    return "";
}

RoutedKind guessed_kind(std::string_view reasons) {
    for (std::string_view item : items_of(reasons))
        if (!item.empty() && item.front() == '#') return categories::kind_for_verdict(item.substr(1));
    return RoutedKind::others;
}

std::vector<std::string> signal_codes(std::string_view reasons) {
    std::vector<std::string> out;
    for (std::string_view item : items_of(reasons)) {
        if (!item.empty() && (item.front() == '!' || item.front() == '#' || item.front() == '~')) continue;
        const std::string_view code = core::trim_white_space(item);
        if (!code.empty()) out.emplace_back(code);
    }
    return out;
}

std::vector<std::string> kind_codes(std::string_view reasons) {
    std::vector<std::string> out;
    for (std::string_view item : items_of(reasons))
        if (!item.empty() && item.front() == '~') out.emplace_back(item.substr(1));
    return out;
}

RouteDecision route_decision(const RouteRow& row, uint8_t threshold, uint8_t band,
                             const steward_adapter::LearningStatus& learning) {
    if (row.meme_routed_at || row.meme_archived_at) return {std::nullopt, "already filed by an earlier move"};
    const bool has_verdict = row.sort_verdict && !row.sort_verdict->empty();
    RoutedKind kind = RoutedKind::others;
    if (has_verdict) {
        kind = categories::kind_for_verdict(*row.sort_verdict);
        if (kind == RoutedKind::others) return {std::nullopt, "you marked this a picture"};
    }
    const RoutedKind guessed = guessed_kind(row.meme_reasons);
    const uint8_t score = row.meme_score;
    if (score >= threshold && !has_verdict && guessed == RoutedKind::others) return {RoutedKind::memes, {}};
    if (!has_verdict) {
        const auto evidence = kind_codes(row.meme_reasons);
        if (learning.kind_applied && !evidence.empty()) {
            const steward::Answer lean = steward::kind_lean(learning.explanation, evidence, true);
            kind = lean.is_category(0) ? RoutedKind::screenshots
                   : lean.is_category(1) ? RoutedKind::memes
                                         : RoutedKind::unsure;
        } else {
            kind = guessed;
        }
    }
    const uint8_t lowered = learning.restraint_applied
                                ? steward::adjust_score(learning.explanation, score, signal_codes(row.meme_reasons), true)
                                : score;
    const int floor = std::max(0, int(threshold) - int(band));
    if (lowered >= threshold) {
        if (kind == RoutedKind::others) return {std::nullopt, std::string(kHeldBack)};
        return {kind, {}};
    }
    if (lowered >= floor) return {RoutedKind::unsure, {}};
    return {std::nullopt, std::string(kHeldBack)};
}

Result<bool> category_takes_moves(catalog::Connection& conn, std::string_view code) {
    if (categories::is_virtual(code)) return false;
    auto record = categories::get_category(conn, code);
    if (!record) return fail(std::move(record.error()));
    return *record && (*record)->enabled && (*record)->disposition == categories::Disposition::move;
}

Result<bool> route_photo(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                         int64_t batch, int64_t photo_id, uint8_t threshold,
                         const steward_adapter::LearningStatus& learning) {
    auto loaded = load_route_row(conn, photo_id);
    if (!loaded) return fail(std::move(loaded.error()));
    const RouteRow& row = *loaded;
    if (auto reason = meme::store_meme_score(row.original_name, row.is_video, row.raw_linked, row.not_a_meme))
        return fail(fmt::format("{}: {}", row.original_name, *reason));
    // A boarding pass or ticket waits for the user's answer, which files it.
    if (!row.sort_verdict && passes::waiting_for_answer(conn, row.id)) return false;
    const RouteDecision decision = route_decision(row, threshold, settings::unsure_band_in_use(s), learning);
    if (!decision.kind) return false;
    const std::string code(categories::routed_kind_code(*decision.kind));
    auto takes = category_takes_moves(conn, code);
    if (!takes) return fail(std::move(takes.error()));
    if (!*takes) return false;
    auto kind_folder = categories::filing_folder(conn, s, code);
    if (!kind_folder) return fail(std::move(kind_folder.error()));
    if (!*kind_folder) return false;

    const fs::path source = library_root / row.rel_path;
    if (row.rel_path.empty() || !plain_file(source))
        return fail(row.original_name + ": not on disk \u2014 left alone");
    auto folder = category_folder_path(conn, s, code, row.year, row.month, day_of_month(row.taken_at));
    if (!folder) return fail(std::move(folder.error()));
    if (!*folder) return false;

    auto now = local_now(conn);
    if (!now) return fail(std::move(now.error()));
    FilingStep step;
    step.after = PrevState::of(row);
    step.after.routed_at = *now;
    step.after.home_rel = row.rel_path;
    step.after.routed_kind = code;
    step.batch = batch;
    step.action = std::string(route_action(*decision.kind));
    step.prev = PrevState::of(row);
    // The file, its new place, its filing and its row in the log land together, or the file
    // goes back (file_photo).
    auto new_rel = file_photo(conn, library_root, s, row, **folder, step);
    if (!new_rel) return fail(std::move(new_rel.error()));
    (void)fullcopy::ensure_full_copy(conn, library_root, s, row.id);
    return true;
}

std::string_view verdict_word(int verdict) {
    static constexpr std::string_view kWords[] = {"photo", "meme", "screenshot", "unsure", "boarding_pass", "ticket"};
    if (verdict < 0 || verdict > 5) return "";
    return kWords[verdict];
}

Result<bool> set_sort_verdict(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                              int64_t batch, int64_t photo_id, int verdict, std::string_view source) {
    const std::string_view word = verdict_word(verdict);
    if (word.empty()) return fail(fmt::format("there is no sort verdict number {}", verdict));
    auto loaded = load_route_row(conn, photo_id);
    if (!loaded) return fail(std::move(loaded.error()));
    const RouteRow& row = *loaded;
    if (auto reason = meme::store_meme_score(row.original_name, row.is_video, row.raw_linked, false))
        return fail(fmt::format("{}: {}", row.original_name, *reason));
    const int guessed = static_cast<int>(guessed_kind(row.meme_reasons));
    const PrevState prev = PrevState::of(row);

    if (auto stored = run(conn,
                          "UPDATE photos SET sort_verdict=?1, not_a_meme=CASE WHEN ?1='photo' THEN 1 ELSE "
                          "COALESCE(not_a_meme,0) END, meme_routable=CASE WHEN ?1='photo' THEN 0 ELSE meme_routable "
                          "END WHERE id=?2",
                          [&](catalog::Statement& st) { st.bind(1, word).bind(2, photo_id); });
        !stored)
        return fail(std::move(stored.error()));
    steward_adapter::record_sort_correction(conn, decided(row), guessed, verdict, s.meme_move_threshold, source);

    const bool to_pictures = verdict == 0;
    const auto kind = static_cast<RoutedKind>(verdict);
    const std::string code(categories::routed_kind_code(kind));
    if (!to_pictures && row.routed_kind && *row.routed_kind == code) return false;
    if (to_pictures && !row.meme_routed_at && !row.meme_archived_at) return false;

    const fs::path source_file = library_root / row.rel_path;
    if (row.rel_path.empty() || !plain_file(source_file))
        return fail(row.original_name + ": not on disk \u2014 your choice was still saved");

    std::optional<fs::path> destination;
    if (!to_pictures) {
        auto folder = categories::filing_folder(conn, s, code);
        if (!folder) return fail(steward_adapter::choice_saved_move_failed(row.original_name, folder.error()));
        if (*folder) {
            auto dated = category_folder_path(conn, s, code, row.year, row.month, day_of_month(row.taken_at));
            if (!dated) return fail(steward_adapter::choice_saved_move_failed(row.original_name, dated.error()));
            destination = *dated;
        }
    } else {
        if (row.meme_home_rel && stays_inside(*row.meme_home_rel))
            destination = (library_root / *row.meme_home_rel).parent_path();
        if (!destination) {
            auto dated = category_folder_path(conn, s, "others", row.year, row.month, day_of_month(row.taken_at));
            if (!dated) return fail(steward_adapter::choice_saved_move_failed(row.original_name, dated.error()));
            destination = *dated;
        }
        if (!destination && !settings::is_blank(s.library_root))
            destination = library_root / dated_folder(LibraryLayout::parse(s.library_layout), row.year, row.month,
                                                      day_of_month(row.taken_at));
    }
    if (!destination) return fail(steward_adapter::choice_saved_move_failed(row.original_name, "no library configured"));

    static constexpr std::string_view kActions[] = {"to_pictures", "to_memes", "to_screenshots", "route_unsure",
                                                    "to_boarding_passes", "to_tickets"};
    FilingStep step;
    step.after = prev;
    if (to_pictures) {
        step.after.routed_at.reset();
        step.after.home_rel.reset();
        step.after.archived_at.reset();
        step.after.routed_kind.reset();
    } else {
        auto now = local_now(conn);
        if (!now) return fail(steward_adapter::choice_saved_move_failed(row.original_name, now.error()));
        step.after.routed_at = *now;
        step.after.home_rel = row.meme_home_rel.value_or(row.rel_path);
        step.after.archived_at.reset();
        step.after.routed_kind = code;
    }
    step.batch = batch;
    step.action = std::string(kActions[verdict]);
    step.prev = prev;
    bool left_moved = false;
    auto new_rel = file_photo(conn, library_root, s, row, *destination, step, &left_moved);
    if (!new_rel) return fail(choice_saved_sentence(row.original_name, new_rel.error(), left_moved));
    (void)fullcopy::ensure_full_copy(conn, library_root, s, photo_id);
    return true;
}

MoveUndoOutcome undo_move_batch(catalog::Connection& conn, const fs::path& library_root, const settings::Settings& s,
                                int64_t batch, const MemeMoveRow& row) {
    using K = MoveUndoOutcome::Kind;
    const PrevState prev = PrevState::read(row.prev_state).value_or(PrevState{});
    if (row.from_rel.empty()) return {K::Skipped, {}, {}};
    const auto roots = file_guard::Roots::of(library_root, s);
    const std::string wanted = fs::path(std::string(core::trim_white_space(row.from_rel))).filename().string();
    // Both places of the record must lie inside the library (or a sorting folder set outside
    // it): a record that climbs out is never followed.
    auto former = file_guard::place_of(roots, row.from_rel, file_guard::Act::Move);
    const auto filed = row.to_rel.empty() ? file_guard::Guarded<fs::path>(fs::path())
                                          : file_guard::place_of(roots, row.to_rel, file_guard::Act::Move);
    if (!former || !filed || wanted.empty()) {
        auto named = load_route_row(conn, row.photo_id);
        const std::string name = named && !named->original_name.empty() ? named->original_name
                                                                         : fmt::format("photo {}", row.photo_id);
        return {K::Failed, {},
                fmt::format("Orrerium will not move \u201c{}\u201d back, because its move record names a place outside "
                            "your library. Move the file yourself if you want it elsewhere.",
                            name)};
    }
    const fs::path folder = former->parent_path();
    const fs::path current = *filed;

    FilingStep step;
    step.after = prev;
    step.verdict_too = true;
    step.reverses = row.id;
    step.undone_batch = batch;

    const auto place = [](std::string_view stored) {
        std::string text(core::trim_white_space(stored));
        std::replace(text.begin(), text.end(), '\\', '/');
        return fs::path(text).lexically_normal();
    };
    const auto filed_elsewhere = [&] {
        return fmt::format("\u201c{}\u201d is no longer where Orrerium filed it, so Orrerium did not move it. Put it "
                           "back at {} or leave it where it is.",
                           wanted, core::path_text(current));
    };

    std::error_code there_ec;
    const auto there = fs::symlink_status(current, there_ec);
    if (!row.to_rel.empty() && fs::exists(there) && !fs::is_directory(there)) {
        // Only the photo's own file goes back: the photo must still be filed where this move
        // put it (a later move, or another photo filed under the same name, leaves a file
        // there that is not this move's), and the file there must be proven to be it.
        auto photo = file_guard::read_photo(conn, row.photo_id);
        if (!photo) return {K::Failed, {}, std::move(photo.error())};
        if (place(photo->rel_path) != place(row.to_rel)) return {K::Failed, {}, filed_elsewhere()};
        // file_photo proves the file with the guard right before it moves it.
        fs::path now;
        auto rel = file_photo(conn, library_root, s, row.photo_id, wanted, folder, wanted, step, &now);
        if (!rel) return {K::Failed, {}, std::move(rel.error())};
        return {K::MovedBack, now, {}};
    }

    // A filed place inside a folder of the settings that is not there now (its drive unplugged,
    // the folder moved aside) is away, not empty: the file may stand on that drive. Putting the
    // filing back alone would call it a photograph, forget its home and close the move, and the
    // file would stay in that folder for good once the drive is back. The move stays open.
    if (!row.to_rel.empty())
        if (auto away = library::settings_folder_there(library_root, s, current.parent_path()); !away)
            return {K::Failed, {},
                    fmt::format("\u201c{}\u201d was filed into {}, which cannot be reached now (its drive may not be "
                                "connected, or the folder was moved away), so Orrerium did not put it back. Connect "
                                "its drive, then undo again.",
                                wanted, core::path_text(current.parent_path()))};

    // Nothing of the photo's at its filed place: only its filing goes back, and only while its
    // row still names that place. A photo filed on since (its row names the later move's place)
    // keeps the newer filing; putting this older one back over it would say the file is
    // somewhere it is not.
    if (!row.to_rel.empty())
        if (auto photo = file_guard::read_photo(conn, row.photo_id); photo && place(photo->rel_path) != place(row.to_rel))
            return {K::Failed, {}, filed_elsewhere()};
    if (auto restored = write_filing_alone(conn, row.photo_id, step, row.to_rel, row.from_rel); !restored)
        return {K::Failed, {}, std::move(restored.error())};
    return {K::CatalogOnly, {}, {}};
}

}  // namespace organize
