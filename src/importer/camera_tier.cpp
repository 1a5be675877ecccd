/*
 * Sorts cameras into tiers by looking for fixed words in the upper-cased make and model, and the
 * first rule that matches decides. The order carries meaning: phones are settled before RAW is
 * looked at, so a phone's RAW file stays medium or low, and the interchangeable-lens rules come
 * before the compact ones that share text with them.
 */
#include "importer/camera_tier.h"

#include <initializer_list>
#include <string>

namespace importer {

namespace {

std::string upper(std::optional<std::string_view> text) {
    std::string out(text.value_or(std::string_view()));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }
bool has_any(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (has(text, w)) return true;
    return false;
}
bool starts_any(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.starts_with(w)) return true;
    return false;
}

}  // namespace

std::string_view quality_tier_word(QualityTier tier) {
    switch (tier) {
        case QualityTier::High: return "high";
        case QualityTier::Medium: return "medium";
        case QualityTier::Low: return "low";
        case QualityTier::Unknown: break;
    }
    return "unknown";
}

std::optional<uint32_t> first_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    if (i == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit: the value before it is at most 4294967295, so ten times that
        // plus 9 still fits in 64 bits. 4294967295 is accepted, 4294967296 gives none.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

QualityTier camera_quality_tier(std::optional<std::string_view> make, std::optional<std::string_view> model,
                                bool is_raw, bool pixel_size_known, double megapixels) {
    const std::string mk = upper(make), md = upper(model);
    // Exactly 12.0 megapixels is medium, and so is an unknown size.
    const QualityTier phone = pixel_size_known && megapixels < 12.0 ? QualityTier::Low : QualityTier::Medium;
    auto numbered = [&](uint32_t low_below) {
        // A number in the model decides alone, whatever the pixel size: "IPHONE 11" is below 12
        // and low, "IPHONE 12" medium. "IPHONE X" has no digit and falls back to the pixel size.
        const auto n = first_number(md);
        if (!n) return phone;
        return *n < low_below ? QualityTier::Low : QualityTier::Medium;
    };
    if (md.starts_with("IPHONE")) return numbered(12);
    if (md.starts_with("PIXEL")) return numbered(4);
    if (md.starts_with("SM-") || has(md, "XPERIA")) return phone;
    if (has_any(mk, {"XIAOMI", "REDMI", "ONEPLUS", "HUAWEI", "MOTOROLA", "OPPO", "VIVO", "HONOR", "REALME"}))
        return phone;

    const bool olympus = has_any(mk, {"OLYMPUS", "OM DIGITAL"});
    if ((has(mk, "CANON") && has(md, "EOS")) || (has(mk, "NIKON") && starts_any(md, {"NIKON D", "NIKON Z"})) ||
        (has(mk, "SONY") && starts_any(md, {"ILCE-", "SLT-", "DSLR-A"})) ||
        (has(mk, "FUJIFILM") && starts_any(md, {"X-", "X100"})) ||
        (has(mk, "PANASONIC") && has_any(md, {"DC-G", "DMC-G"})) || (olympus && has(md, "E-M")) ||
        (has(mk, "PENTAX") && (has(md, "PENTAX K") || md.starts_with("K-"))))
        return QualityTier::High;
    if (has(mk, "LEICA") || is_raw) return QualityTier::High;
    // The broad "DMC-" is reached only by models the "DMC-G" test above let through: "DMC-G1" is
    // high, "DMC-F1" low unless the file is RAW.
    if ((has(mk, "SONY") && md.starts_with("DSC-")) || (has(mk, "NIKON") && has(md, "COOLPIX")) ||
        (has(mk, "CANON") && has_any(md, {"POWERSHOT", "IXUS", "ELPH"})) ||
        (olympus && has_any(md, {"STYLUS", "TG-", "MJU"})) || has(mk, "KODAK") ||
        (has(mk, "FUJIFILM") && has(md, "FINEPIX")) || (has(mk, "PANASONIC") && has(md, "DMC-")) ||
        mk == "DIGITAL CAMERA")
        return QualityTier::Low;
    return QualityTier::Unknown;
}

}  // namespace importer
