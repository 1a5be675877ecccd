// The platform-free half of text recognition: the capability's sentences, the working size a
// picture is read at, mapping the boxes back, the joined text and its cap, the two measures of
// how much of a picture is text, and the legibility of one word.
#include "glimmer/ocr.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "umbra/resize.h"

namespace glimmer::ocr {

namespace {

// The code points of `s`; an ill-formed byte counts as one character (negative value).
template <class Fn>
void each_char(std::string_view s, Fn fn) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        fn(c);
    }
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

bool numeric(UChar32 c) {
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Half away from zero, saturating to the 32-bit range.
uint32_t rounded_side(float v) {
    const double r = std::round(static_cast<double>(v));
    if (!(r > 0)) return 0;
    if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}

}  // namespace

std::string OcrError::display() const {
    if (kind == Kind::Unavailable)
        return std::string(kUnavailableOpening) + text + "). Add one from " + std::string(kInstallHint) + ".";
    return "the text recogniser could not read this image: " + text;
}

float OcrWord::legible_characters() const {
    std::size_t n = 0, good = 0;
    each_char(text, [&](UChar32 c) {
        ++n;
        if (c >= 0 && (u_isUAlphabetic(c) || numeric(c))) ++good;
    });
    if (n < 2 || good * 3 < n * 2) return 0.0f;
    const float c = confidence ? std::clamp(*confidence, 0.0f, 1.0f) : 1.0f;
    return static_cast<float>(n) * (std::isnan(c) ? 0.0f : c);
}

OcrCapability compose_capability(std::vector<std::string> languages, bool engine_started,
                                 std::optional<std::string> engine_language, uint32_t platform_max_dimension) {
    std::erase_if(languages, [](const std::string& l) { return l.empty(); });
    std::sort(languages.begin(), languages.end());
    languages.erase(std::unique(languages.begin(), languages.end()), languages.end());
    OcrCapability cap;
    const std::string list = languages.empty() ? std::string("none listed") : joined(languages, ", ");
    if (engine_started) {
        cap.available = true;
        cap.max_image_dimension = platform_max_dimension ? platform_max_dimension : kDefaultMaxDimension;
        if (engine_language && engine_language->empty()) engine_language.reset();
        cap.engine_language = engine_language;
        cap.detail = "Tesseract text recognition is available (" + engine_language.value_or("unknown language") +
                     "). Installed recognizers: " + list + ".";
    } else if (!languages.empty()) {
        cap.detail = "tesseract lists recognizers for " + list +
                     " but would not start one -- install the language again from " + std::string(kInstallHint);
    } else {
        cap.detail = "no text-recognition language is installed on this computer -- add one from " +
                     std::string(kInstallHint);
    }
    cap.languages = std::move(languages);
    return cap;
}

std::optional<std::string> language_of_locale(std::string_view locale) {
    const auto cut = locale.find_first_of(".@");
    std::string_view name = locale.substr(0, cut);
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    const auto sep = name.find_first_of("_-");
    std::string lang(name.substr(0, sep));
    const std::string_view region = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
    for (char& c : lang) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lang == "zh") return region == "TW" || region == "HK" || region == "MO" ? "chi_tra" : "chi_sim";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kTwoLetter{{
        {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"}, {"de", "deu"},
        {"el", "ell"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"},
        {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"},
        {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nb", "nor"}, {"nl", "nld"}, {"no", "nor"},
        {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"}, {"sv", "swe"},
        {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"},
    }};
    for (const auto& [two, three] : kTwoLetter)
        if (lang == two) return std::string(three);
    if (lang.size() == 3 && std::all_of(lang.begin(), lang.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return lang;
    return std::nullopt;
}

WorkingSize working_size(uint32_t width, uint32_t height, uint32_t limit) {
    if (width == 0 || height == 0) return {width, height, false};
    const uint32_t cap = limit ? limit : kDefaultMaxDimension;
    const uint32_t lo = std::min(width, height), hi = std::max(width, height);
    float f = lo < kMinShortSide ? static_cast<float>(kMinShortSide) / static_cast<float>(lo) : 1.0f;
    if (f * static_cast<float>(hi) > static_cast<float>(cap)) f = static_cast<float>(cap) / static_cast<float>(hi);
    if (std::abs(f - 1.0f) < std::numeric_limits<float>::epsilon()) return {width, height, false};
    const auto side = [&](uint32_t v) { return std::min(std::max<uint32_t>(1, rounded_side(static_cast<float>(v) * f)), cap); };
    return {side(width), side(height), true};
}

float text_density(const std::vector<OcrWord>& words, uint32_t width, uint32_t height) {
    if (words.empty() || width == 0 || height == 0) return 0.0f;
    float sum = 0;
    for (const auto& w : words) sum += w.width * w.height;
    const float d = sum / (static_cast<float>(width) * static_cast<float>(height));
    return std::isnan(d) ? 0.0f : std::clamp(d, 0.0f, 1.0f);
}

float grid_coverage(const std::vector<OcrWord>& words, uint32_t width, uint32_t height) {
    if (words.empty() || width == 0 || height == 0) return 0.0f;
    constexpr int kGrid = 64;
    std::array<bool, kGrid * kGrid> marked{};
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    // Floats that are not numbers count as the grid's first cell rather than reaching an
    // integer conversion they have no value for.
    const auto cell = [](float v, int lo, int hi, bool up) {
        const float g = up ? std::ceil(v) : std::floor(v);
        if (std::isnan(g)) return lo;
        return static_cast<int>(std::clamp(g, static_cast<float>(lo), static_cast<float>(hi)));
    };
    for (const auto& w : words) {
        const int r0 = cell(w.y / H * kGrid, 0, kGrid - 1, false);
        const int k0 = cell(w.x / W * kGrid, 0, kGrid - 1, false);
        const int r1 = std::max(cell((w.y + w.height) / H * kGrid, 1, kGrid, true), r0 + 1);
        const int k1 = std::max(cell((w.x + w.width) / W * kGrid, 1, kGrid, true), k0 + 1);
        for (int r = r0; r < r1; ++r)
            for (int k = k0; k < k1; ++k) marked[static_cast<std::size_t>(r * kGrid + k)] = true;
    }
    const auto n = std::count(marked.begin(), marked.end(), true);
    return static_cast<float>(n) / static_cast<float>(kGrid * kGrid);
}

std::pair<std::string, bool> joined_text(const std::vector<std::string>& lines) {
    std::string text = joined(lines, "\n");
    std::size_t chars = 0;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        if (chars == kMaxTextChars) {
            text.resize(static_cast<std::size_t>(i));
            return {std::move(text), true};
        }
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        (void)c;
        ++chars;
    }
    return {std::move(text), false};
}

namespace {

// The record of the whole picture from what was read of it.
TextRecord record_of(const BackendInfo& info, const umbra::Picture& image, std::vector<std::string> lines,
                     std::vector<OcrWord> words) {
    TextRecord r;
    r.words = std::move(words);
    r.lines = std::move(lines);
    auto [text, cut] = joined_text(r.lines);
    r.text = std::move(text);
    r.truncated = cut;
    r.engine = info.name;
    r.lang = info.lang.value_or("");
    r.text_density = text_density(r.words, image.width, image.height);
    r.coverage = grid_coverage(r.words, image.width, image.height);
    r.word_count = static_cast<uint32_t>(std::min<std::size_t>(r.words.size(), std::numeric_limits<uint32_t>::max()));
    r.line_count = static_cast<uint32_t>(std::min<std::size_t>(r.lines.size(), std::numeric_limits<uint32_t>::max()));
    return r;
}

}  // namespace

std::expected<TextRecord, OcrError> read_text(const OcrBackend& backend, const umbra::Picture& image) {
    const BackendInfo info = backend.info();
    const WorkingSize size = working_size(image.width, image.height, info.max_image_dimension);
    umbra::Picture copy;
    if (size.resized) copy = umbra::resize_linear(image, size.width, size.height);
    const umbra::Picture& working = size.resized ? copy : image;

    auto raw = backend.recognize(working);
    if (!raw) return std::unexpected(std::move(raw.error()));

    const float sx = working.width ? static_cast<float>(image.width) / static_cast<float>(working.width) : 1.0f;
    const float sy = working.height ? static_cast<float>(image.height) / static_cast<float>(working.height) : 1.0f;
    for (auto& w : raw->words) {
        w.x *= sx;
        w.y *= sy;
        w.width = std::max(w.width * sx, 0.0f);
        w.height = std::max(w.height * sy, 0.0f);
    }
    return record_of(info, image, std::move(raw->lines), std::move(raw->words));
}

umbra::Picture cut_out(const umbra::Picture& image, const TextRegion& region) {
    umbra::Picture out;
    out.layout = image.layout;
    if (region.x >= image.width || region.y >= image.height) return out;
    out.width = std::min(region.width, image.width - region.x);
    out.height = std::min(region.height, image.height - region.y);
    const std::size_t px = image.bytes_per_pixel();
    if (image.data.size() < image.row_bytes() * image.height) return umbra::Picture{0, 0, image.layout, {}};
    out.data.resize(out.row_bytes() * out.height);
    for (uint32_t r = 0; r < out.height; ++r)
        std::memcpy(out.data.data() + r * out.row_bytes(),
                    image.data.data() + (std::size_t{region.y} + r) * image.row_bytes() + std::size_t{region.x} * px,
                    out.row_bytes());
    return out;
}

std::expected<TextRecord, OcrError> read_regions(const OcrBackend& backend, const umbra::Picture& image,
                                                 const std::vector<TextRegion>& regions) {
    std::vector<std::string> lines;
    std::vector<OcrWord> words;
    for (const auto& region : regions) {
        // A region over the whole picture is read from the picture itself: cut out, it would be
        // a copy of every pixel (a camera picture's tens of megabytes) to read the same ones.
        const bool whole = region.x == 0 && region.y == 0 && region.width >= image.width &&
                           region.height >= image.height && image.data.size() >= image.row_bytes() * image.height;
        umbra::Picture part;
        if (!whole) part = cut_out(image, region);
        const umbra::Picture* reading = whole ? &image : &part;
        if (reading->width == 0 || reading->height == 0) continue;
        // Glyphs half again as tall as needed are brought down to the height read best.
        float scale = 1.0f;
        if (region.glyph > kReadGlyph + kReadGlyph / 2) {
            scale = static_cast<float>(kReadGlyph) / static_cast<float>(region.glyph);
            const auto side = [&](uint32_t v) {
                return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(static_cast<float>(v) * scale)));
            };
            part = umbra::resize_linear(*reading, side(reading->width), side(reading->height));
            reading = &part;
        }
        auto read = read_text(backend, *reading);
        if (!read) return std::unexpected(std::move(read.error()));
        const float back = static_cast<float>(region.width) / static_cast<float>(std::max<uint32_t>(reading->width, 1));
        const float back_y =
            static_cast<float>(region.height) / static_cast<float>(std::max<uint32_t>(reading->height, 1));
        for (auto& w : read->words) {
            if (scale != 1.0f) {
                w.x *= back;
                w.y *= back_y;
                w.width *= back;
                w.height *= back_y;
            }
            w.x += static_cast<float>(region.x);
            w.y += static_cast<float>(region.y);
            words.push_back(std::move(w));
        }
        for (auto& l : read->lines) lines.push_back(std::move(l));
    }
    return record_of(backend.info(), image, std::move(lines), std::move(words));
}

std::vector<TextRegion> line_strips(const TextFinding& finding, const TextRegion& within, uint32_t width,
                                    uint32_t height) {
    std::vector<TextRegion> out;
    for (const auto& l : finding.lines) {
        const uint64_t cx = uint64_t{l.x} + l.width / 2, cy = uint64_t{l.y} + l.height / 2;
        if (cx < within.x || cy < within.y || cx >= uint64_t{within.x} + within.width ||
            cy >= uint64_t{within.y} + within.height)
            continue;
        // The margins the finder draws its regions with: a glyph and a half along the line,
        // a little over half a glyph across it.
        const int64_t along = int64_t{l.glyph} + l.glyph / 2 + 4, across = (int64_t{l.glyph} * 3) / 5 + 4;
        const int64_t mx = l.vertical ? across : along, my = l.vertical ? along : across;
        const int64_t x0 = std::max<int64_t>(0, int64_t{l.x} - mx), y0 = std::max<int64_t>(0, int64_t{l.y} - my);
        const int64_t x1 = std::min<int64_t>(width, int64_t{l.x} + l.width + mx);
        const int64_t y1 = std::min<int64_t>(height, int64_t{l.y} + l.height + my);
        if (x1 <= x0 || y1 <= y0) continue;
        out.push_back({static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0),
                       static_cast<uint32_t>(y1 - y0), l.glyph});
    }
    return out;
}

namespace {

// Whether the region is to be read: not when the finder's lines stand sparsely in it (their
// strips cover less than kSparseLines of it) and none of them, read on its own, gives a word
// (kLegibleWord legible characters: the recogniser makes a dash or "ai" of a pattern's edge,
// at half its confidence).
// The recogniser's time on a region goes mostly to laying out its every pixel, not to the
// words: a region of a few lines spread over a photo's pattern (a wall, a wave) cost it over a
// second on a 24 MP picture and gave nothing, where its lines' strips cost a fraction of that.
// A region where they do give a word is read whole as it always was, so that no word the
// region gives is lost; one without lines (a finding made by hand) is read.
std::expected<bool, OcrError> worth_reading(const OcrBackend& backend, const umbra::Picture& image,
                                            const TextFinding& finding, const TextRegion& region) {
    const std::vector<TextRegion> strips = line_strips(finding, region, image.width, image.height);
    if (strips.empty()) return true;
    double strip_area = 0;
    for (const auto& s : strips) strip_area += static_cast<double>(s.width) * s.height;
    // What of the region lies on the picture.
    const uint32_t w = region.x < image.width ? std::min(region.width, image.width - region.x) : 0;
    const uint32_t h = region.y < image.height ? std::min(region.height, image.height - region.y) : 0;
    const double area = static_cast<double>(w) * h;
    if (strip_area >= kSparseLines * area) return true;
    auto probe = read_regions(backend, image, strips);
    if (!probe) return std::unexpected(std::move(probe.error()));
    return std::any_of(probe->words.begin(), probe->words.end(),
                       [](const OcrWord& w) { return w.legible_characters() >= kLegibleWord; });
}

}  // namespace

std::expected<TextRecord, OcrError> read_found_text(const OcrBackend& backend, const umbra::Picture& image,
                                                    const TextFinding& finding) {
    if (auto why = backend.unavailable()) return std::unexpected(std::move(*why));
    if (finding.regions.empty()) return record_of(backend.info(), image, {}, {});
    if (finding.everywhere) return read_text(backend, image);
    if (finding.share >= kWholePictureShare) {
        // The whole picture, reduced as a region would be when all its text is large.
        uint32_t smallest = UINT32_MAX;
        for (const auto& r : finding.regions) smallest = std::min(smallest, r.glyph);
        const TextRegion whole{0, 0, image.width, image.height, smallest};
        auto worth = worth_reading(backend, image, finding, whole);
        if (!worth) return std::unexpected(std::move(worth.error()));
        if (!*worth) return record_of(backend.info(), image, {}, {});
        return read_regions(backend, image, {whole});
    }
    std::vector<TextRegion> read;
    for (const auto& r : finding.regions) {
        auto worth = worth_reading(backend, image, finding, r);
        if (!worth) return std::unexpected(std::move(worth.error()));
        if (*worth) read.push_back(r);
    }
    return read_regions(backend, image, read);
}

std::expected<TextSummary, OcrError> recognize_image(const umbra::Picture& image) {
    auto backend = open_backend();
    auto record = read_text(*backend, image);
    if (!record) return std::unexpected(std::move(record.error()));
    return TextSummary{std::move(record->text), std::move(record->lang), record->word_count, record->line_count,
                       record->text_density, record->coverage, record->truncated};
}

}  // namespace glimmer::ocr
