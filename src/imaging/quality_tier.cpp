/*
 * Sorts a camera into a quality tier by known words in its make and model, and stores the result
 * with the photo. set_auto_quality_tier gathers the RAW test on the file name and the pixel count,
 * then camera_quality_tier goes through its rules in order, where the first match decides.
 * tier_word gives the text that the catalog keeps. is_raw_side stands apart from that path and
 * shares only the extension test.
 */
#include "imaging/quality_tier.h"

#include <array>
#include <string>

#include "core/filekinds.h"
#include "core/text.h"
#include "imaging/decode.h"
#include "library/folders.h"

namespace imaging {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }
bool starts(std::string_view text, std::string_view word) { return text.starts_with(word); }

}  // namespace

std::string_view tier_word(QualityTier tier) {
    // Indexed by the enum's value, so the words must stay in the order of QualityTier.
    static constexpr std::array<std::string_view, 4> words{"high", "medium", "low", "unknown"};
    return words[static_cast<std::size_t>(tier)];
}

std::optional<uint32_t> first_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    if (i == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296
        // gives none.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

QualityTier camera_quality_tier(std::string_view make, std::string_view model, bool is_raw, bool size_known,
                                double megapixels) {
    const std::string mk = upper(make), md = upper(model);
    // For phones not settled by a model number. An unknown size counts as Medium, and so does
    // exactly 12.0, as from 4000 x 3000 pixels.
    const QualityTier phone = size_known && megapixels < 12.0 ? QualityTier::Low : QualityTier::Medium;
    if (starts(md, "IPHONE")) {
        // "IPHONE 11 PRO" gives 11 and so Low, "IPHONE 12" gives Medium, and "IPHONE XR" has no
        // digits and goes by its pixel count.
        if (const auto n = first_number(md)) return *n < 12 ? QualityTier::Low : QualityTier::Medium;
        return phone;
    }
    if (starts(md, "PIXEL")) {
        if (const auto n = first_number(md)) return *n < 4 ? QualityTier::Low : QualityTier::Medium;
        return phone;
    }
    if (starts(md, "SM-") || has(md, "XPERIA")) return phone;
    for (std::string_view brand : {"XIAOMI", "REDMI", "ONEPLUS", "HUAWEI", "MOTOROLA", "OPPO", "VIVO", "HONOR", "REALME"})
        if (has(mk, brand)) return phone;

    const bool olympus = has(mk, "OLYMPUS") || has(mk, "OM DIGITAL");
    // Must come before the compact rules: a Panasonic "DMC-G7" also contains "DMC-", which would
    // make it Low further down.
    if ((has(mk, "CANON") && has(md, "EOS")) ||
        (has(mk, "NIKON") && (starts(md, "NIKON D") || starts(md, "NIKON Z"))) ||
        (has(mk, "SONY") && (starts(md, "ILCE-") || starts(md, "SLT-") || starts(md, "DSLR-A"))) ||
        (has(mk, "FUJIFILM") && (starts(md, "X-") || starts(md, "X100"))) ||
        (has(mk, "PANASONIC") && (has(md, "DC-G") || has(md, "DMC-G"))) || (olympus && has(md, "E-M")) ||
        (has(mk, "PENTAX") && (has(md, "PENTAX K") || starts(md, "K-"))))
        return QualityTier::High;
    // RAW outranks the compact rules, so a Canon PowerShot's RAW file is High while its JPEG is
    // Low.
    if (has(mk, "LEICA") || is_raw) return QualityTier::High;
    if ((has(mk, "SONY") && starts(md, "DSC-")) || (has(mk, "NIKON") && has(md, "COOLPIX")) ||
        (has(mk, "CANON") && (has(md, "POWERSHOT") || has(md, "IXUS") || has(md, "ELPH"))) ||
        (olympus && (has(md, "STYLUS") || has(md, "TG-") || has(md, "MJU"))) || has(mk, "KODAK") ||
        (has(mk, "FUJIFILM") && has(md, "FINEPIX")) || (has(mk, "PANASONIC") && has(md, "DMC-")) ||
        mk == "DIGITAL CAMERA")
        return QualityTier::Low;
    return QualityTier::Unknown;
}

void set_auto_quality_tier(catalog::Connection& conn, int64_t photo_id, const metadata::FileMeta& meta, std::string_view file_name) {
    const bool raw = decode::is_raw_extension(false, core::lower_after_last_dot(file_name));
    const bool known = meta.pixel_x && meta.pixel_y && *meta.pixel_x > 0 && *meta.pixel_y > 0;
    const double mp = known ? static_cast<double>(*meta.pixel_x) * static_cast<double>(*meta.pixel_y) / 1e6 : 0.0;
    const auto tier = camera_quality_tier(meta.camera_make.value_or(""), meta.camera_model.value_or(""), raw, known, mp);
    auto st = conn.prepare("UPDATE photos SET quality_auto_tier = ?1 WHERE id = ?2");
    if (!st) return;
    // An unrecognised camera is stored as the word "unknown", not as NULL, which keeps it apart
    // from a photo not yet assessed.
    st->bind(1, tier_word(tier)).bind(2, photo_id);
    (void)st->run();
}

bool is_raw_side(const PairSide& side) {
    if (side.raw_linked) return true;
    const auto ext = core::file_extension(side.name);
    // A name without an extension is not RAW.
    return ext && decode::is_raw_extension(false, core::ascii_lower(*ext));
}

}  // namespace imaging
