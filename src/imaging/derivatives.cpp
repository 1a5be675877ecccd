#include "imaging/derivatives.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "core/filekinds.h"
#include "core/text.h"
#include "fullcopy/fullcopy.h"
#include "imaging/colormanage.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/resample.h"
#include "library/file_acts.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/own_file.h"
#include "library/row_write.h"
#include "imaging/pictures.h"
#include "jobs/gate.h"
#include "settings/folders.h"
#include "settings/settings.h"
#include "umbra/colormanage.h"

namespace derivatives {

namespace {

std::string without_trailing_separators(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<fs::path> copy_in(const std::optional<fs::path>& derived, std::string_view tier, std::string_view key) {
    if (!derived) return std::nullopt;
    return library::bucketed_path(*derived / tier, key);
}

std::optional<fs::path> derived_for(const settings::Settings& s, bool in_raw_vault) {
    if (in_raw_vault)
        if (auto vault = library::raw_vault_derived_dir(s)) return vault;
    return library::derived_dir(s);
}

// ---- render slots ---------------------------------------------------------------------------

std::mutex slot_mutex;
std::condition_variable slot_freed;
int free_slots = 2;
int slot_waiters = 0;

// Holds a slot from its making to its end, on every path out of a render.
class SlotHold {
  public:
    SlotHold() { take_render_slot(); }
    ~SlotHold() { release_render_slot(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
};

// ---- one photo ------------------------------------------------------------------------------

struct PhotoFacts {
    std::string hash, rel_path, original_name;
    bool raw_linked = false;
    std::optional<std::string> original_abs_path;
    bool is_video = false;
    std::optional<int64_t> orientation;
    std::optional<std::string> color_space;
    std::optional<int64_t> width, height;
};

Result<PhotoFacts> read_facts(catalog::Connection& conn, int64_t photo_id) {
    const auto not_found = [photo_id](std::string_view why) {
        return fail(fmt::format("photo {} not found: {}", photo_id, why));
    };
    auto st = conn.prepare(
        "SELECT hash, rel_path, original_name, raw_linked, original_abs_path, is_video, orientation, color_space, "
        "width, height FROM photos WHERE id=?1");
    if (!st) return not_found(st.error());
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row) return not_found(row.error());
    if (!*row) return not_found("no such photo in this library's catalog");
    PhotoFacts f;
    f.hash = st->column_text(0);
    f.rel_path = st->column_text(1);
    f.original_name = st->column_text(2);
    f.raw_linked = st->column_int(3) != 0;
    f.original_abs_path = st->column_opt_text(4);
    f.is_video = st->column_int(5) != 0;
    f.orientation = st->column_opt_int(6);
    f.color_space = st->column_opt_text(7);
    f.width = st->column_opt_int(8);
    f.height = st->column_opt_int(9);
    return f;
}

// The photo's recorded copy when it is still good; a stale one is removed on the way.
std::optional<fs::path> reuse(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t photo_id,
                              uint32_t long_edge) {
    std::string rel;
    std::optional<int64_t> made_at;
    {
        auto st = conn.prepare("SELECT rel_path, gen_long_edge FROM artifacts WHERE photo_id=?1 AND tier='screen'");
        if (!st) return std::nullopt;
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        rel = st->column_text(0);
        made_at = st->column_opt_int(1);
    }
    const fs::path copy = root / rel;
    // Only a file in the screen folders is a copy of ours: a row naming anything else is no
    // copy, and neither it nor the file it names is touched (a new copy's row replaces it).
    if (!screen_dir(root, s, copy)) return std::nullopt;
    // The copy is handed to the page only while it is the file its row records (its place,
    // length and hash): anything else at its name is no copy of this photo's.
    const auto recorded = [&] {
        auto row = file_guard::read_artifact(conn, photo_id, "screen");
        return row && file_guard::prove_artifact(file_guard::Roots::of(root, s), *row, file_guard::Act::Render);
    };
    if (made_at && *made_at == static_cast<int64_t>(long_edge) && recorded()) {
        if (auto touch = conn.prepare("UPDATE artifacts SET last_used_at=datetime('now','localtime') "
                                      "WHERE photo_id=?1 AND tier='screen'")) {
            touch->bind(1, photo_id);
            (void)touch->run();
        }
        return copy;
    }
    // A stale copy goes only when it is the one the row records; anything else at its place
    // stays as it is (and is never written over: a new copy then takes a name of its own).
    if (auto row = file_guard::read_artifact(conn, photo_id, "screen"))
        if (auto proven = file_guard::prove_artifact(file_guard::Roots::of(root, s), *row, file_guard::Act::Delete))
            (void)file_acts::remove_proven_file(*proven);
    if (auto del = conn.prepare("DELETE FROM artifacts WHERE photo_id=?1 AND tier='screen'")) {
        del->bind(1, photo_id);
        (void)del->run();
    }
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> span_of(const std::optional<std::vector<uint8_t>>& v) {
    if (!v) return std::nullopt;
    return std::span<const uint8_t>(*v);
}
std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return std::string_view(*v);
}

// Whether the page can show the file exactly as it is: a format browsers draw (JPEG, PNG,
// GIF, WebP) that needs neither a turn nor a colour conversion.
bool page_shows_as_is(const fs::path& source, const PhotoFacts& f) {
    if (f.orientation && *f.orientation >= 2 && *f.orientation <= 8) return false;
    std::vector<uint8_t> head(16);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (got <= 0) return false;
    head.resize(static_cast<std::size_t>(got));
    const auto format = imaging::format_from_content(head);
    using imaging::Format;
    if (!format || (*format != Format::Jpeg && *format != Format::Png && *format != Format::Gif && *format != Format::WebP))
        return false;
    const auto profile = imaging::embedded_icc(source);
    return !umbra::colormanage::conversion_profile(span_of(profile), view_of(f.color_space)).has_value();
}

struct Rendered {
    enum class Kind : uint8_t { NewCopy, Source, Nothing };
    Kind kind = Kind::Nothing;
    fs::path path;
    uint64_t bytes = 0;
    std::optional<std::string> hash;  // of a new copy's bytes
    // A new copy's record, ended in the transaction that writes its row.
    std::shared_ptr<own_file::RecordedTemporary> placed;
    // The file a new copy was rendered from, proven before the render: the copy is recorded
    // only while its name still leads to that very file.
    std::shared_ptr<file_guard::Proven> from;
};

// The file a copy is rendered from, proven to hold the bytes the catalog records for it: a
// picture of other bytes would be recorded as this photo's copy and shown for it from then
// on. Nothing there is no copy to make (none); anything else is the guard's sentence.
Result<std::optional<file_guard::Proven>> prove_render_source(catalog::Connection& conn, const fs::path& root,
                                                              const settings::Settings& s, int64_t photo_id) {
    auto proven = file_guard::prove_photo(conn, file_guard::Roots::of(root, s), photo_id, file_guard::Act::Render);
    if (proven) return std::optional<file_guard::Proven>(std::move(*proven));
    if (proven.error().kind == file_guard::Refusal::Kind::Missing) return std::optional<file_guard::Proven>{};
    return fail(std::move(proven.error().sentence));
}

// The RAW's recorded full-quality copy, proven to be the copy recorded (its length, and its
// hash when its writer kept one) and showing the photo as it is now; none when there is none,
// it is not that copy, or it is the camera's own JPEG while the photo carries a turn.
std::optional<file_guard::Proven> proven_full_copy(catalog::Connection& conn, const fs::path& root,
                                                   const settings::Settings& s, int64_t photo_id) {
    if (!fullcopy::existing_full_copy(conn, root, s, photo_id)) return std::nullopt;
    auto row = file_guard::read_artifact(conn, photo_id, "full");
    if (!row || !fullcopy::copy_shows_photo_now(conn, photo_id, row->rel_path)) return std::nullopt;
    auto proven = file_guard::prove_artifact(file_guard::Roots::of(root, s), *row, file_guard::Act::Render);
    if (!proven) return std::nullopt;
    return std::move(*proven);
}

// Puts the copy encoded at `scratch` at `target` the run's own way: under a temporary name
// recorded before it is created, then renamed to the target without replacing anything, or
// over the copy standing there only when it is the one the photo's screen row records, proven
// right before the rename. Any other file at the target (one no row names, other bytes, a
// link) stays, and the copy takes a name of its own beside it.
Result<Rendered> place_copy(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                            int64_t photo_id, std::string_view jpeg, const fs::path& target) {
    const auto roots = file_guard::Roots::of(root, s);
    const auto place_at = [&](const fs::path& place, bool may_replace) -> Result<std::optional<Rendered>> {
        const std::string stored = library::rel_path_under(root, place);
        auto temporary = own_file::RecordedTemporary::record(conn, own_file::kRewriteTemporaryKind, place, stored);
        if (!temporary) return fail(std::move(temporary.error()));
        if (auto wrote = temporary->write(jpeg); !wrote) return fail(std::move(wrote.error()));
        const library::CopyFacts facts = library::copy_facts(temporary->path());
        std::error_code ec;
        if (fs::symlink_status(place, ec).type() == fs::file_type::not_found) {
            if (!temporary->place_new_target()) return std::optional<Rendered>{};  // taken meanwhile
        } else {
            if (!may_replace) return std::optional<Rendered>{};
            auto row = file_guard::read_artifact(conn, photo_id, "screen");
            if (!row) return std::optional<Rendered>{};
            const auto recorded = file_guard::place_of(roots, row->rel_path, file_guard::Act::Overwrite);
            if (!recorded || recorded->lexically_normal() != place.lexically_normal()) return std::optional<Rendered>{};
            auto proven = file_guard::prove_artifact(roots, *row, file_guard::Act::Overwrite);
            if (!proven || !proven->still_the_same()) return std::optional<Rendered>{};
            if (auto replaced = temporary->replace_target(); !replaced) return fail(std::move(replaced.error()));
        }
        Rendered r{Rendered::Kind::NewCopy, place, static_cast<uint64_t>(facts.bytes), facts.hash, nullptr};
        r.placed = std::make_shared<own_file::RecordedTemporary>(std::move(*temporary));
        return std::optional<Rendered>(std::move(r));
    };
    auto at_target = place_at(target, true);
    if (!at_target) return fail(std::move(at_target.error()));
    if (*at_target) return std::move(**at_target);
    // The name is held by a file that is not this photo's recorded copy: a name of its own.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto token = own_file::new_token();
        if (!token) return fail(std::move(token.error()));
        fs::path own = target;
        own.replace_filename(fmt::format("{}.{}{}", target.stem().string(), token->substr(0, 12),
                                         target.extension().string()));
        auto placed = place_at(own, false);
        if (!placed) return fail(std::move(placed.error()));
        if (*placed) return std::move(**placed);
    }
    return fail("could not write the screen derivative");
}

// A copy this call placed and could not record (the photo changed meanwhile) goes while no row
// names its place and it is still the bytes placed, so that it never holds the name as a file
// no row accounts for; anything else there stays.
void remove_unrecorded_own(catalog::Connection& conn, const fs::path& root, const settings::Settings& s,
                           const fs::path& copy, const Rendered& made) {
    if (!made.placed || !made.hash) return;
    const std::string stored = library::rel_path_under(root, copy);
    auto st = conn.prepare("SELECT COUNT(*) FROM artifacts WHERE rel_path=?1");
    if (!st) return;
    st->bind(1, stored);
    auto row = st->step();
    if (!row || !*row || st->column_int(0) != 0) return;
    auto proven = file_guard::prove_file(file_guard::Roots::of(root, s), stored, made.bytes, *made.hash,
                                         file_guard::Act::Delete);
    if (proven) (void)file_acts::remove_proven_file(*proven);
}

umbra::Picture upright_srgb(umbra::Picture picture, const PhotoFacts& f, const std::optional<std::vector<uint8_t>>& profile) {
    const auto orientation = static_cast<uint32_t>(f.orientation.value_or(1));
    return colormanage::to_srgb(std::move(picture), f.orientation.has_value(), orientation, span_of(profile),
                                view_of(f.color_space));
}

// Fits the picture into the long edge (never enlarging) and writes the copy (place_copy). A
// decoded picture as it lies (`profile` given: its embedded profile, if any) is reduced first
// and then turned upright and brought to sRGB, so that only the copy's pixels are converted;
// one already upright and in sRGB (`profile` null) is only reduced.
Result<Rendered> write_copy(catalog::Connection& conn, const fs::path& root, int64_t photo_id, umbra::Picture picture,
                            const settings::Settings& s, const PhotoFacts& f, bool in_raw_vault, uint32_t long_edge,
                            const std::optional<std::vector<uint8_t>>* profile) {
    const auto target = screen_copy_path(s, f.hash, in_raw_vault);
    if (!target) return fail("no library configured");
    const auto turn = f.orientation.value_or(1);
    const bool quarter = profile && turn >= 5 && turn <= 8;
    const uint32_t upright_w = quarter ? picture.height : picture.width, upright_h = quarter ? picture.width : picture.height;
    if (std::max(upright_w, upright_h) > long_edge) {
        const auto [w, h] = imaging::fit_into_box(upright_w, upright_h, long_edge);
        auto scaled = imaging::resample_rgb8(picture, quarter ? h : w, quarter ? w : h, imaging::Filter::Lanczos3);
        if (!scaled) return fail("could not write the screen derivative");
        picture = std::move(*scaled);
    }
    if (profile) picture = upright_srgb(std::move(picture), f, *profile);
    // Encoded in memory and written straight into the temporary the copy's place records.
    const auto jpeg = imaging::jpeg_bytes(picture);
    if (!jpeg) return fail("could not write the screen derivative");
    // The copy's bucket folder, walked from the library (never a deleted library's own folder
    // again, never through a link put at `.orrerium`).
    if (!library::make_folder_in_library(root, target->parent_path())) return fail("could not write the screen derivative");
    auto placed = place_copy(conn, root, s, photo_id,
                             std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()), *target);
    if (!placed) return fail("could not write the screen derivative");
    return placed;
}

Result<Rendered> render_raw(catalog::Connection& conn, const fs::path& root, const settings::Settings& s, int64_t photo_id,
                            const PhotoFacts& f, bool in_raw_vault, uint32_t long_edge) {
    if (f.raw_linked && (!f.original_abs_path || settings::is_blank(f.original_abs_path))) return Rendered{};
    // The full copy is already upright and in sRGB; it is read through the descriptor proven.
    if (auto full = proven_full_copy(conn, root, s, photo_id)) {
        if (auto bytes = full->read_whole(); bytes && !bytes->empty()) {
            auto picture = imaging::decode_image_bytes(*bytes);
            if (!picture) return fail(decode::DecodeError::undecodable(picture.error()).sentence());
            auto made = write_copy(conn, root, photo_id, std::move(*picture), s, f, in_raw_vault, long_edge, nullptr);
            if (made) made->from = std::make_shared<file_guard::Proven>(std::move(*full));
            return made;
        }
    }
    auto source = prove_render_source(conn, root, s, photo_id);
    if (!source) return fail(std::move(source.error()));
    if (!*source) return Rendered{};
    const auto preview = imaging::best_embedded_preview((*source)->path());
    if (!preview) return Rendered{};
    auto picture = imaging::decode_image_bytes(*preview);
    if (!picture) return fail(decode::DecodeError::undecodable(picture.error()).sentence());
    const auto profile = umbra::colormanage::read_jpeg_icc_bytes(*preview);
    auto made = write_copy(conn, root, photo_id, std::move(*picture), s, f, in_raw_vault, long_edge, &profile);
    if (made) made->from = std::make_shared<file_guard::Proven>(std::move(**source));
    return made;
}

Result<Rendered> render_library(catalog::Connection& conn, const fs::path& root, int64_t photo_id,
                                const settings::Settings& s, const PhotoFacts& f, bool in_raw_vault, uint32_t long_edge) {
    // The photo's own file is handed out as its screen picture, or read for one, only once it is
    // proven to hold the bytes the catalog records: another photo's bytes at its place would be
    // shown as this photo.
    auto proven = prove_render_source(conn, root, s, photo_id);
    if (!proven) return fail(std::move(proven.error()));
    if (!*proven) return Rendered{};
    const fs::path& file = (*proven)->path();
    // The file as it is, proven right before its path is answered.
    const auto as_it_is = [&]() -> Result<Rendered> {
        if (auto same = (*proven)->still_the_same(); !same) return fail(std::move(same.error().sentence));
        return Rendered{Rendered::Kind::Source, file, 0};
    };
    const auto fits = [&](int64_t w, int64_t h) { return std::max(w, h) <= static_cast<int64_t>(long_edge); };
    if (f.width && f.height && *f.width > 0 && *f.height > 0 && fits(*f.width, *f.height) && page_shows_as_is(file, f))
        return as_it_is();
    auto picture = decode::decode_image(file);
    if (!picture) return fail(picture.error().sentence());
    if (fits(picture->width, picture->height) && page_shows_as_is(file, f)) return as_it_is();
    const auto profile = imaging::embedded_icc(file);
    auto made = write_copy(conn, root, photo_id, std::move(*picture), s, f, in_raw_vault, long_edge, &profile);
    if (made) made->from = std::make_shared<file_guard::Proven>(std::move(**proven));
    return made;
}

}  // namespace

// ---- places ---------------------------------------------------------------------------------

bool is_in_raw_vault(const fs::path& path, const settings::Settings& s) {
    const auto vault = settings::raw_vault_dir(s);
    if (!vault) return false;
    std::vector<std::string> keys{catalog::norm_path(vault->string()), without_trailing_separators(vault->string())};
    if (keys[0] == keys[1]) keys.pop_back();
    const std::string tested = without_trailing_separators(path.string());
    for (const auto& key : keys) {
        if (key.empty()) continue;
        if (tested == key) return true;
        if (tested.size() > key.size() && tested.compare(0, key.size(), key) == 0 &&
            (tested[key.size()] == '/' || key.back() == '/'))
            return true;
    }
    return false;
}

std::optional<fs::path> screen_copy_path(const settings::Settings& s, std::string_view key, bool in_raw_vault) {
    return copy_in(derived_for(s, in_raw_vault), "screen", key);
}

std::optional<fs::path> full_copy_path(const settings::Settings& s, std::string_view key, bool in_raw_vault) {
    return copy_in(derived_for(s, in_raw_vault), "full", key);
}

std::optional<fs::path> full_copy_path_with_ext(const settings::Settings& s, std::string_view key, bool in_raw_vault) {
    auto p = full_copy_path(s, key, in_raw_vault);
    if (p) p->replace_extension(".tiff");
    return p;
}

bool screen_dir(const fs::path& library_root, const settings::Settings& s, const fs::path& path) {
    std::error_code ec;
    const fs::path tested = fs::weakly_canonical(path, ec);
    if (ec) return false;
    std::vector<fs::path> folders{library_root / ".orrerium" / "derived" / "screen"};
    if (auto vault = library::raw_vault_derived_dir(s)) folders.push_back(*vault / "screen");
    for (const auto& folder : folders) {
        const fs::path resolved = fs::weakly_canonical(folder, ec);
        if (ec) continue;
        const std::string f = without_trailing_separators(resolved.string()), t = without_trailing_separators(tested.string());
        if (t == f || (t.size() > f.size() && t.compare(0, f.size(), f) == 0 && t[f.size()] == '/')) return true;
    }
    return false;
}

// ---- render slots ---------------------------------------------------------------------------

void take_render_slot() {
    std::unique_lock lock(slot_mutex);
    ++slot_waiters;
    slot_freed.wait(lock, [] { return free_slots > 0; });
    --slot_waiters;
    --free_slots;
}

int render_slot_waiters() {
    std::lock_guard lock(slot_mutex);
    return slot_waiters;
}

void release_render_slot() {
    {
        std::lock_guard lock(slot_mutex);
        ++free_slots;
    }
    slot_freed.notify_one();
}

// ---- making and reusing ---------------------------------------------------------------------

Result<ScreenCopyOutcome> ensure_screen_derivative(catalog::Connection& conn, const fs::path& root,
                                                   const settings::Settings& s, int64_t photo_id) {
    auto facts = read_facts(conn, photo_id);
    if (!facts) return fail(std::move(facts.error()));
    const PhotoFacts& f = *facts;
    if (f.is_video) return ScreenCopyOutcome::nothing();
    const uint32_t long_edge = settings::working_copy_long_edge_in_use(s);
    if (auto copy = reuse(conn, root, s, photo_id, long_edge)) return ScreenCopyOutcome::at(std::move(*copy));

    const std::string ext = core::ascii_lower(core::file_extension(f.original_name).value_or(""));
    const bool raw = decode::is_raw_extension(f.raw_linked, ext);
    const fs::path source = f.raw_linked ? fs::path(f.original_abs_path.value_or("")) : root / f.rel_path;
    const bool in_raw_vault = is_in_raw_vault(source, s);

    Result<Rendered> rendered = Rendered{};
    WorkTiming timing;
    {
        SlotHold slot;
        // Another request may have made the copy while this one waited for its slot.
        if (auto copy = reuse(conn, root, s, photo_id, long_edge)) return ScreenCopyOutcome::at(std::move(*copy));
        timing.started = std::chrono::steady_clock::now();
        rendered = raw ? render_raw(conn, root, s, photo_id, f, in_raw_vault, long_edge)
                       : render_library(conn, root, photo_id, s, f, in_raw_vault, long_edge);
        timing.duration = std::chrono::steady_clock::now() - *timing.started;
    }
    if (!rendered) return fail(std::move(rendered.error()));
    switch (rendered->kind) {
        case Rendered::Kind::Nothing: return ScreenCopyOutcome::nothing();
        case Rendered::Kind::Source: return ScreenCopyOutcome::at(rendered->path);
        case Rendered::Kind::NewCopy: break;
    }
    const fs::path& copy = rendered->path;
    // The file it was rendered from changed during the render: the copy may show other bytes,
    // so it is not recorded; one more call proves the file again.
    if (rendered->from && !rendered->from->still_the_same()) {
        remove_unrecorded_own(conn, root, s, copy, *rendered);
        return ScreenCopyOutcome::retry();
    }
    // The copy's row and the end of the record it was placed under, in one step.
    const auto recorded = [&]() -> Result<bool> {
        auto tx = catalog::Transaction::begin(conn);
        if (!tx) return fail(std::move(tx.error()));
        auto written = record_screen_artifact(conn, photo_id, library::rel_path_under(root, copy), rendered->bytes,
                                              long_edge, f.hash, f.orientation, rendered->hash);
        if (!written) return written;
        if (rendered->placed)
            if (auto ended = rendered->placed->complete(); !ended) return fail(std::move(ended.error()));
        if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
        return written;
    }();
    if (recorded && !*recorded) {
        remove_unrecorded_own(conn, root, s, copy, *rendered);
        return ScreenCopyOutcome::retry();
    }
    evict_screen_cache(conn, root, s, photo_id);
    // How long this photo took to open decides whether it keeps a full-size working copy.
    const bool disk_pressure = !jobs::check_disk_floor(s.governor, root).has_value();
    (void)fullcopy::apply_policy(conn, root, s, photo_id, measured_ms(timing), disk_pressure);
    // A request for another photo may have evicted this copy meanwhile: never hand the page
    // a path that is gone; one more call renders it again.
    if (!core::is_plain_file(copy)) return ScreenCopyOutcome::retry();
    return ScreenCopyOutcome::at(copy);
}

}  // namespace derivatives
