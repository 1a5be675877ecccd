#include "imaging/thumbs.h"

#include <sys/stat.h>

#include <functional>
#include <system_error>
#include <vector>

#include "catalog/sqlite.h"
#include "core/filekinds.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "imaging/meme_detector.h"
#include "imaging/resample.h"
#include "library/folders.h"
#include "library/row_write.h"
#include "settings/folders.h"
#include "imaging/pictures.h"
#include "imaging/phash.h"

namespace thumbs {

namespace {

bool exists_at_all(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

std::function<void(std::string_view)>& step_hook() {
    static std::function<void(std::string_view)> h;
    return h;
}

}  // namespace

void set_rebuild_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }
void rebuild_step(std::string_view name) {
    if (step_hook()) step_hook()(name);
}

void clear_interrupted_rebuilds(const fs::path& library_root, const settings::Settings& s) {
    std::vector<fs::path> folders{library::picture_filing_root(library_root, s, "").thumbs};
    if (auto vault_thumbs = settings::raw_vault_thumbs_dir(s)) folders.push_back(*vault_thumbs);
    for (const auto& folder : folders) {
        // Only the rebuild's own folder is looked at, never followed through a link.
        const fs::path rebuild = folder / ".rebuild";
        std::error_code ec;
        if (fs::symlink_status(rebuild, ec).type() != fs::file_type::directory) continue;
        fs::remove_all(rebuild, ec);
    }
}

// ---- making ---------------------------------------------------------------------------------

bool rescue_thumbnail(const fs::path& source, const fs::path& folder, std::string_view key) {
    if (exists_at_all(library::bucketed_path(folder, key))) return true;
    auto picture = decode::decode_by_content(source);
    if (!picture) return false;
    if (const auto o = imaging::exif_orientation(source); o && *o >= 2 && *o <= 8)
        *picture = umbra::apply_exif_orientation(std::move(*picture), *o);

    const fs::path rescued = folder / ".rebuild" / "rescued";
    std::error_code ec;
    fs::create_directories(rescued, ec);
    if (ec || !fs::is_directory(rescued, ec)) return false;
    // The same name rule as the thumbnail itself, so a key can never reach outside the folder.
    fs::path temp = library::bucketed_path(rescued, key).filename();
    temp.replace_extension(".png");
    temp = rescued / temp;
    remove_quietly(temp);
    if (!imaging::write_png(*picture, temp)) {
        remove_quietly(temp);
        return false;
    }
    // The PNG carries no EXIF and no profile: no second turn, no colour conversion.
    const bool made = decode::decode_with_exif(temp, folder, key);
    remove_quietly(temp);
    return made;
}

bool make_or_rescue_thumbnail(const fs::path& source, const fs::path& folder, std::string_view key) {
    if (imaging::make_thumbnail(source, folder, key)) return true;
    if (core::is_video_extension(core::lower_extension(source))) return false;
    return rescue_thumbnail(source, folder, key);
}

// ---- ghosts ---------------------------------------------------------------------------------

std::optional<double> measure_ghost(const fs::path& thumbnail) {
    if (!core::is_plain_file(thumbnail)) return std::nullopt;
    auto picture = decode::decode_image(thumbnail);
    if (!picture) return std::nullopt;
    const umbra::Picture rgb = umbra::to_rgb8(*picture);
    if (rgb.width == 0 || rgb.height == 0) return std::nullopt;
    const uint32_t step_y = std::max<uint32_t>(1, rgb.height / 24), step_x = std::max<uint32_t>(1, rgb.width / 24);
    double sum = 0;
    uint64_t samples = 0;
    for (uint32_t y = 0; y < rgb.height; y += step_y)
        for (uint32_t x = 0; x < rgb.width; x += step_x) {
            const uint8_t* px = rgb.data.data() + (std::size_t{y} * rgb.width + x) * 3;
            sum += std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]});
            ++samples;
        }
    if (samples == 0) return std::nullopt;
    return sum / static_cast<double>(samples);
}

bool is_ghost(const std::optional<double>& spread) { return spread && *spread <= 2.0; }

// ---- one photo ------------------------------------------------------------------------------

std::string_view mode_word(RegenMode mode) {
    switch (mode) {
        case RegenMode::Ghosts: return "ghosts";
        case RegenMode::Missing: return "missing";
        case RegenMode::All: break;
    }
    return "all";
}

ThumbRegenResult rebuild_thumbnail(RegenMode mode, const fs::path& library_root, const ThumbRegenItem& item) {
    const fs::path thumb = library::bucketed_path(item.thumb_folder, item.key);
    auto outcome = [&]() -> ThumbOutcome {
        if (mode == RegenMode::Ghosts && !is_ghost(measure_ghost(thumb))) return ThumbOutcome::Kept;
        if (!exists_at_all(thumb))
            return make_or_rescue_thumbnail(item.source, item.thumb_folder, item.key) ? ThumbOutcome::Made
                                                                                      : ThumbOutcome::NotMade;
        // The old thumbnail stays in place until a complete new one can take its name.
        const fs::path rebuild_folder = item.thumb_folder / ".rebuild";
        const fs::path fresh = library::bucketed_path(rebuild_folder, item.key);
        remove_quietly(fresh);
        if (!make_or_rescue_thumbnail(item.source, rebuild_folder, item.key) || !core::is_plain_file(fresh)) {
            remove_quietly(fresh);
            return ThumbOutcome::RebuildFailed;
        }
        if (mode == RegenMode::Ghosts && is_ghost(measure_ghost(fresh))) {
            remove_quietly(fresh);
            return ThumbOutcome::Kept;
        }
        rebuild_step("fresh");
        std::error_code ec;
        fs::rename(fresh, thumb, ec);
        if (!ec) return ThumbOutcome::Made;
        fs::copy_file(fresh, thumb, fs::copy_options::overwrite_existing, ec);
        remove_quietly(fresh);
        return ec ? ThumbOutcome::RebuildFailed : ThumbOutcome::Made;
    }();
    // Only a thumbnail made now is read back for its hash (the job records it with the row).
    const library::CopyFacts made =
        outcome == ThumbOutcome::Made ? library::copy_facts(thumb) : library::CopyFacts{static_cast<int64_t>(size_or_zero(thumb)), {}};
    return ThumbRegenResult{library::rel_path_under(library_root, thumb),
                            item.source,
                            item.original_name,
                            item.photo_id,
                            static_cast<uint64_t>(made.bytes),
                            item.raw_linked,
                            outcome,
                            made.hash};
}

bool refresh_photo_analysis(catalog::Connection& conn, lookalike_index::LockedIndex& lookalikes, int64_t photo_id,
                            const fs::path& source, std::string_view original_name, bool raw_linked) {
    const auto ext = core::file_extension(original_name);
    std::optional<umbra::Picture> picture;
    if (raw_linked || (ext && decode::is_raw_extension(false, *ext))) {
        const auto preview = imaging::best_embedded_preview(source);
        if (!preview) return false;
        auto decoded = imaging::decode_image_bytes(*preview);
        if (!decoded) return false;
        picture = std::move(*decoded);
    } else {
        auto decoded = decode::decode_image(source);
        if (!decoded) return false;
        picture = std::move(*decoded);
    }
    // A picture too small or too plain for a fingerprint keeps none, and leaves the index.
    const std::optional<uint64_t> hash = phash::lookalike_phash(*picture);
    std::optional<meme_detector::TextFacts> text;
    if (const auto found = photo_text_density(conn, photo_id))
        text = meme_detector::TextFacts{found->text_density, static_cast<uint32_t>(std::max(0, found->word_count)),
                                        static_cast<uint32_t>(std::max(0, found->line_count))};
    const auto meme = meme_detector::judge_picture(*picture, source, original_name,
                                                   meme_detector::extension_of(original_name), text);
    if (auto st = conn.prepare(
            "UPDATE photos SET phash=?1, width=?2, height=?3,\n"
            "             meme_score=?4, meme_reasons=?5, meme_routable=?6 WHERE id=?7")) {
        std::optional<int64_t> stored;
        if (hash) stored = static_cast<int64_t>(*hash);
        st->bind(1, stored).bind(2, static_cast<int64_t>(picture->width));
        st->bind(3, static_cast<int64_t>(picture->height)).bind(4, int64_t{meme.score});
        st->bind(5, meme_detector::reasons_text(meme)).bind(6, int64_t{meme.routable ? 1 : 0}).bind(7, photo_id);
        (void)st->run();
    }
    std::lock_guard lock(lookalikes.mutex);
    if (hash) lookalikes.index.insert(photo_id, *hash);
    else lookalikes.index.remove(photo_id);
    return true;
}

std::optional<TextDensity> photo_text_density(catalog::Connection& conn, int64_t photo_id) {
    auto st = conn.prepare("SELECT text_density, word_count, line_count FROM photo_text WHERE photo_id=?1");
    if (!st) return std::nullopt;
    st->bind(1, photo_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return TextDensity{static_cast<float>(st->column_double(0)), static_cast<int32_t>(st->column_int(1)),
                       static_cast<int32_t>(st->column_int(2))};
}

}  // namespace thumbs
