#include "imaging/meme_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "metadata/exif.h"

namespace meme_detector {

namespace {

constexpr uint32_t kG = 64;  // side of the grey copy
constexpr uint32_t kC = 32;  // side of the colour copy

// ---- reading samples of any layout on the 0..255 scale -------------------------------------

bool well_formed(const umbra::Picture& p) {
    const auto need = umbra::picture_bytes(p.width, p.height, p.layout);
    return need && *need == p.data.size() && p.width > 0 && p.height > 0;
}

float sample_at(const umbra::Picture& p, std::size_t index) {
    switch (umbra::bytes_per_sample(p.layout)) {
        case 1: return static_cast<float>(p.data[index]);
        case 2: {
            uint16_t v = 0;
            std::memcpy(&v, p.data.data() + index * 2, 2);
            return static_cast<float>(v) / 257.0f;
        }
        default: {
            float v = 0;
            std::memcpy(&v, p.data.data() + index * 4, 4);
            if (!(v > 0.0f)) return 0.0f;  // NaN and negatives
            return std::min(v, 1.0f) * 255.0f;
        }
    }
}

// One row as red, green, blue floats (grey copied into all three).
void read_rgb_row(const umbra::Picture& p, uint32_t y, float* out) {
    const unsigned ch = umbra::channels(p.layout);
    const std::size_t base = std::size_t{y} * p.width * ch;
    if (umbra::bytes_per_sample(p.layout) == 1 && ch >= 3) {
        const uint8_t* src = p.data.data() + base;
        for (uint32_t x = 0; x < p.width; ++x, src += ch) {
            out[3 * x] = src[0];
            out[3 * x + 1] = src[1];
            out[3 * x + 2] = src[2];
        }
        return;
    }
    for (uint32_t x = 0; x < p.width; ++x) {
        const std::size_t i = base + std::size_t{x} * ch;
        if (ch <= 2) {
            const float v = sample_at(p, i);
            out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
        } else {
            out[3 * x] = sample_at(p, i);
            out[3 * x + 1] = sample_at(p, i + 1);
            out[3 * x + 2] = sample_at(p, i + 2);
        }
    }
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp<long>(std::lround(v), 0, 255)); }

// ---- the triangle filter ---------------------------------------------------------------------

// The input samples one output sample averages and their weights: output i of `out` is centred
// on (i + 0.5) × in ÷ out, and input j weighs max(0, 1 − |j − (centre − 0.5)| ÷ s) with
// s = max(1, in ÷ out).
struct Taps {
    uint32_t first = 0;
    std::vector<float> weights;
    double sum = 0;
};

std::vector<Taps> triangle_taps(uint32_t in, uint32_t out) {
    std::vector<Taps> taps(out);
    const double s = std::max(1.0, static_cast<double>(in) / out);
    for (uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * in / out - 0.5;
        const auto lo = static_cast<int64_t>(std::max(0.0, std::ceil(centre - s)));
        const auto hi = static_cast<int64_t>(std::min<double>(in - 1.0, std::floor(centre + s)));
        Taps& t = taps[i];
        t.first = static_cast<uint32_t>(lo);
        for (int64_t j = lo; j <= hi; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) - centre) / s);
            t.weights.push_back(static_cast<float>(w));
            t.sum += w;
        }
    }
    return taps;
}

// dst += w × src over n samples, eight at a time so that the compiler turns each eight into
// vector instructions: these loops are where nearly all of a detection's time goes.
template <class Sample>
void add_scaled(float* __restrict dst, const Sample* __restrict src, float w, std::size_t n) {
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8)
        for (std::size_t k = 0; k < 8; ++k) dst[x + k] += w * static_cast<float>(src[x + k]);
    for (; x < n; ++x) dst[x] += w * static_cast<float>(src[x]);
}

// Resamples `channels` interleaved planes of in_w × in_h to out × out: rows first, then
// columns. Rounded and clamped to bytes. Each input row is read once and added into every
// output row that weighs it: straight from its bytes when `bytes(j)` gives them in the
// interleaved layout, else as floats `row` fills in.
template <class BytesFn, class RowFn>
std::vector<uint8_t> resample_square(uint32_t in_w, uint32_t in_h, unsigned channels, uint32_t out, BytesFn bytes,
                                     RowFn row) {
    const auto vtaps = triangle_taps(in_h, out);
    const auto htaps = triangle_taps(in_w, out);
    const std::size_t row_len = std::size_t{in_w} * channels;
    std::vector<std::vector<std::pair<uint32_t, float>>> users(in_h);
    for (uint32_t i = 0; i < out; ++i)
        for (std::size_t k = 0; k < vtaps[i].weights.size(); ++k)
            if (vtaps[i].weights[k] > 0) users[vtaps[i].first + k].emplace_back(i, vtaps[i].weights[k]);
    std::vector<float> acc(std::size_t{out} * row_len, 0.0f);
    std::vector<float> line(row_len);
    for (uint32_t j = 0; j < in_h; ++j) {
        if (users[j].empty()) continue;
        if (const uint8_t* direct = bytes(j)) {
            for (const auto& [i, w] : users[j]) add_scaled(acc.data() + i * row_len, direct, w, row_len);
            continue;
        }
        row(j, line.data());
        for (const auto& [i, w] : users[j]) add_scaled(acc.data() + i * row_len, line.data(), w, row_len);
    }
    for (uint32_t i = 0; i < out; ++i) {
        const float norm = vtaps[i].sum > 0 ? static_cast<float>(1.0 / vtaps[i].sum) : 0.0f;
        float* r = acc.data() + i * row_len;
        for (std::size_t x = 0; x < row_len; ++x) r[x] *= norm;
    }
    std::vector<uint8_t> result(std::size_t{out} * out * channels);
    for (uint32_t y = 0; y < out; ++y) {
        const float* src = acc.data() + y * row_len;
        for (uint32_t i = 0; i < out; ++i) {
            const Taps& t = htaps[i];
            for (unsigned c = 0; c < channels; ++c) {
                double a = 0;
                for (std::size_t k = 0; k < t.weights.size(); ++k)
                    a += static_cast<double>(t.weights[k]) * src[(t.first + k) * channels + c];
                result[(std::size_t{y} * out + i) * channels + c] = to_byte(t.sum > 0 ? a / t.sum : 0.0);
            }
        }
    }
    return result;
}

std::vector<uint8_t> grey_copy(const GreyImage& grey) {
    if (grey.width == kG && grey.height == kG && grey.luma.size() == kG * kG) return grey.luma;
    if (grey.width == 0 || grey.height == 0 || grey.luma.size() != std::size_t{grey.width} * grey.height)
        return std::vector<uint8_t>(kG * kG, 0);
    return resample_square(
        grey.width, grey.height, 1, kG, [&](uint32_t y) { return grey.luma.data() + std::size_t{y} * grey.width; },
        [](uint32_t, float*) {});
}

std::vector<uint8_t> colour_copy(const umbra::Picture& picture) {
    if (!well_formed(picture)) return std::vector<uint8_t>(kC * kC * 3, 0);
    const bool rgb8 = picture.layout == umbra::PixelLayout::Rgb8;
    return resample_square(
        picture.width, picture.height, 3, kC,
        [&](uint32_t y) -> const uint8_t* {
            return rgb8 ? picture.data.data() + std::size_t{y} * picture.row_bytes() : nullptr;
        },
        [&](uint32_t y, float* out) { read_rgb_row(picture, y, out); });
}

// ---- measurements on G ----------------------------------------------------------------------

struct GreyCopy {
    const std::vector<uint8_t>& g;
    int at(int x, int y) const { return g[static_cast<std::size_t>(y) * kG + static_cast<std::size_t>(x)]; }
};

// Pixels in lo..hi (both ways) with at least 5 of their 8 neighbours in their own 16-level step.
uint32_t flat_pixels(const GreyCopy& G, int lo, int hi) {
    uint32_t n = 0;
    for (int y = lo; y <= hi; ++y)
        for (int x = lo; x <= hi; ++x) {
            const int step = G.at(x, y) / 16;
            int same = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && G.at(x + dx, y + dy) / 16 == step) ++same;
            if (same >= 5) ++n;
        }
    return n;
}

double caption_density(const GreyCopy& G, int a, int b) {
    uint32_t n = 0;
    for (int y = a; y < b; ++y)
        for (int x = 0; x < 63; ++x)
            if (std::abs(G.at(x, y) - G.at(x + 1, y)) > 96) ++n;
    return static_cast<double>(n) / ((b - a) * 63.0);
}

// Flat rows of a band and the mean distance of their means from the interior mean.
std::pair<uint32_t, double> band(const GreyCopy& G, int first, int last, double m) {
    uint32_t flat = 0;
    double distance = 0;
    for (int y = first; y <= last; ++y) {
        int lo = 255, hi = 0;
        double sum = 0;
        for (int x = 0; x < 64; ++x) {
            lo = std::min(lo, G.at(x, y));
            hi = std::max(hi, G.at(x, y));
            sum += G.at(x, y);
        }
        if (hi - lo <= 6) {
            ++flat;
            distance += std::abs(sum / 64.0 - m);
        }
    }
    return {flat, flat ? distance / flat : 0.0};
}

// The share of pixels in runs of at least 8 identical values, over at most 32 sampled rows.
double run_share(const GreyImage& grey) {
    const uint64_t w = grey.width, h = grey.height;
    if (w < 16 || h < 1 || grey.luma.size() != w * h) return 0;
    const uint64_t rows = std::min<uint64_t>(h, 32);
    const uint64_t k = std::max<uint64_t>(1, h / rows);
    const uint64_t budget = w * rows;
    uint64_t visited = 0, long_run = 0;
    for (uint64_t y = 0; y < h && visited < budget; y += k) {
        const uint8_t* row = grey.luma.data() + y * w;
        uint64_t start = 0;
        for (uint64_t x = 1; x <= w; ++x)
            if (x == w || row[x] != row[start]) {
                if (x - start >= 8) long_run += x - start;
                start = x;
            }
        visited += w;
    }
    return visited ? static_cast<double>(long_run) / static_cast<double>(visited) : 0.0;
}

// ---- the name -----------------------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// IMG, a hyphen, an eight-digit date, a hyphen and WA: how a messaging app names what it
// received.
bool received_picture_name(const std::string& lower) {
    for (std::size_t at = lower.find("img-"); at != std::string::npos; at = lower.find("img-", at + 1)) {
        const std::size_t d = at + 4;
        if (d + 10 > lower.size()) continue;
        bool digits = true;
        for (std::size_t i = 0; i < 8; ++i) digits = digits && is_digit(lower[d + i]);
        if (digits && lower[d + 8] == '-' && lower[d + 9] == 'w') return true;
    }
    return false;
}

bool screen_dims(uint32_t w, uint32_t h) {
    static constexpr std::array<std::pair<uint32_t, uint32_t>, 8> kScreens = {
        {{1080, 1920}, {1170, 2532}, {720, 1280}, {750, 1334}, {1440, 3200}, {1080, 2400}, {828, 1792}, {1125, 2436}}};
    if (w == h) return w <= 1080;
    return std::any_of(kScreens.begin(), kScreens.end(), [&](const auto& s) {
        return (s.first == w && s.second == h) || (s.first == h && s.second == w);
    });
}

bool has(const std::vector<std::string>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool screenshot_side(std::string_view code) {
    return code == "dense_interior_edges" || code == "axis_edges" || code == "pure_runs" ||
           code == "palette_poverty" || code == "screen_dims" || code == "name_screenshot";
}

}  // namespace

std::string_view kind_word(MemeKind kind) {
    switch (kind) {
        case MemeKind::meme: return "meme";
        case MemeKind::screenshot: return "screenshot";
        case MemeKind::unsure: return "unsure";
        case MemeKind::none: break;
    }
    return "";
}

GreyImage grey_version(const umbra::Picture& picture) {
    GreyImage grey;
    if (!well_formed(picture)) return grey;
    grey.width = picture.width;
    grey.height = picture.height;
    grey.luma.resize(std::size_t{picture.width} * picture.height);
    const unsigned ch = umbra::channels(picture.layout);
    const std::size_t pixels = grey.luma.size();
    if (picture.layout == umbra::PixelLayout::L8) {
        grey.luma = picture.data;
        return grey;
    }
    if (umbra::bytes_per_sample(picture.layout) == 1 && ch >= 3) {
        const uint8_t* src = picture.data.data();
        // The weights in ten-thousandths: the same rounding as the real-number sum, exactly.
        for (std::size_t i = 0; i < pixels; ++i, src += ch)
            grey.luma[i] = static_cast<uint8_t>((2126u * src[0] + 7152u * src[1] + 722u * src[2] + 5000u) / 10000u);
        return grey;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::size_t s = i * ch;
        if (ch <= 2) {
            grey.luma[i] = to_byte(sample_at(picture, s));
        } else {
            const double r = sample_at(picture, s), g = sample_at(picture, s + 1), b = sample_at(picture, s + 2);
            grey.luma[i] = to_byte(0.2126 * r + 0.7152 * g + 0.0722 * b);
        }
    }
    return grey;
}

Measures measure(const umbra::Picture& picture, const GreyImage& grey) {
    Measures m;
    m.grey64 = grey_copy(grey);
    m.rgb32 = colour_copy(picture);
    const GreyCopy G{m.grey64};

    uint32_t interior = 0;
    for (int y = 12; y <= 50; ++y)
        for (int x = 12; x <= 50; ++x) {
            if (std::abs(G.at(x, y) - G.at(x + 1, y)) > 40) ++interior;
            if (std::abs(G.at(x, y) - G.at(x, y + 1)) > 40) ++interior;
        }
    m.interior_edges = interior / 3042.0;

    for (int y = 1; y <= 62; ++y)
        for (int x = 1; x <= 62; ++x) {
            const int gx = std::abs(G.at(x + 1, y) - G.at(x - 1, y));
            const int gy = std::abs(G.at(x, y + 1) - G.at(x, y - 1));
            const int hi = std::max(gx, gy), lo = std::min(gx, gy);
            if (hi < 49) continue;
            ++m.edge_pixels;
            if (lo <= 0.3 * hi) ++m.axis_edge_pixels;
        }

    uint32_t dark = 0, bright = 0;
    for (uint8_t v : m.grey64) {
        if (v < 56) ++dark;
        if (v > 199) ++bright;
    }
    m.dark_share = dark / 4096.0;
    m.bright_share = bright / 4096.0;

    double sum = 0;
    for (int y = 4; y <= 59; ++y)
        for (int x = 0; x < 64; ++x) sum += G.at(x, y);
    m.interior_mean = sum / 3584.0;
    const auto [top_flat, top_contrast] = band(G, 0, 3, m.interior_mean);
    const auto [bottom_flat, bottom_contrast] = band(G, 60, 63, m.interior_mean);
    m.top_flat_rows = top_flat;
    m.bottom_flat_rows = bottom_flat;
    m.chrome_contrast = std::max(top_contrast, bottom_contrast);

    m.flat_share = flat_pixels(G, 1, 62) / 3844.0;
    m.interior_flat_share = flat_pixels(G, 12, 50) / 1521.0;

    m.caption_top = caption_density(G, 0, 11);
    m.caption_bottom = caption_density(G, 53, 64);
    m.caption_middle = caption_density(G, 19, 44);

    m.run_share = run_share(grey);

    std::unordered_set<uint32_t> colours;
    double saturation = 0;
    for (std::size_t i = 0; i < kC * kC; ++i) {
        const uint32_t r = m.rgb32[3 * i], g = m.rgb32[3 * i + 1], b = m.rgb32[3 * i + 2];
        colours.insert(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3));
        const uint32_t hi = std::max({r, g, b}), lo = std::min({r, g, b});
        if (hi > 0) saturation += static_cast<double>(hi - lo) / hi;
    }
    m.palette = static_cast<uint32_t>(colours.size());
    m.mean_saturation = saturation / (kC * kC);
    return m;
}

MemeEvidence detect_meme(const umbra::Picture& picture, const GreyImage& grey, bool has_camera_exif,
                         std::string_view name, std::string_view extension, const std::optional<TextFacts>& text) {
    const Measures m = measure(picture, grey);
    const uint32_t w = picture.width, h = picture.height;
    MemeEvidence e;
    unsigned sum = 0;
    auto fire = [&](bool test, const char* code, unsigned weight) {
        if (!test) return;
        e.codes.emplace_back(code);
        sum += weight;
    };
    const bool ui_chrome = (m.top_flat_rows >= 2 || m.bottom_flat_rows >= 2) && m.chrome_contrast >= 12;
    const double caption_floor = 3 * std::max(m.caption_middle, 0.005);
    fire(text && text->text_density >= 0.04f && text->word_count >= 10, "text_density", 30);
    fire(!has_camera_exif, "no_exif", 25);
    fire(m.flat_share >= 0.35, "flat_color", 20);
    fire(ui_chrome, "ui_chrome", 20);
    fire(name_hit(name), "name_hit", 15);
    fire(m.caption_top >= caption_floor || m.caption_bottom >= caption_floor, "caption_band", 12);
    fire(m.edge_pixels >= 40 && static_cast<double>(m.axis_edge_pixels) / m.edge_pixels >= 0.72, "axis_edges", 12);
    fire(m.run_share >= 0.3, "pure_runs", 12);
    fire(m.palette < 97, "palette_poverty", 10);
    fire(screen_dims(w, h), "screen_dims", 8);
    fire(extension == "png" && std::max(w, h) > 800, "png_large", 5);
    e.score = static_cast<uint8_t>(std::min(sum, 100u));

    if (has_camera_exif) e.protections.emplace_back("camera_exif");
    if (m.interior_edges < 0.015 && m.interior_flat_share >= 0.3)
        e.protections.emplace_back(m.top_flat_rows >= 2 || m.bottom_flat_rows >= 2 ? "bordered_or_letterboxed"
                                                                                   : "photographic_gradient");
    if (m.bright_share >= 0.65 && m.mean_saturation <= 0.1 && m.dark_share >= 0.02 && m.dark_share <= 0.35 &&
        !ui_chrome)
        e.protections.emplace_back("looks_like_a_document");
    if (std::max(w, h) <= 399) e.protections.emplace_back("not_enough_pixels");

    const bool strong = has(e.codes, "text_density") || has(e.codes, "no_exif");
    int visual = 0;
    for (const char* code : {"name_hit", "ui_chrome", "pure_runs", "flat_color", "axis_edges", "caption_band",
                             "palette_poverty"})
        if (has(e.codes, code)) ++visual;
    e.routable = e.protections.empty() && strong && visual >= 2;
    if (!e.routable) return e;

    if (m.interior_edges >= 0.12) e.kind_codes.emplace_back("dense_interior_edges");
    else if (m.interior_edges < 0.06) e.kind_codes.emplace_back("photo_interior");
    for (const char* code : {"axis_edges", "pure_runs", "palette_poverty", "screen_dims", "caption_band"})
        if (has(e.codes, code)) e.kind_codes.emplace_back(code);
    switch (name_kind(name)) {
        case NameKind::meme: e.kind_codes.emplace_back("name_meme"); break;
        case NameKind::screenshot: e.kind_codes.emplace_back("name_screenshot"); break;
        case NameKind::neither: break;
    }
    unsigned screenshot = 0, meme = 0;
    for (const auto& code : e.kind_codes) (screenshot_side(code) ? screenshot : meme) += kind_code_weight(code);
    if (screenshot >= meme + 2) e.kind = MemeKind::screenshot;
    else if (meme >= screenshot + 2) e.kind = MemeKind::meme;
    else e.kind = MemeKind::unsure;
    return e;
}

MemeEvidence judge_picture(const umbra::Picture& picture, const std::filesystem::path& exif_file,
                           std::string_view name, std::string_view extension, const std::optional<TextFacts>& text) {
    return detect_meme(picture, grey_version(picture), read_camera_exif(exif_file), name, extension, text);
}

bool read_camera_exif(const std::filesystem::path& file) { return metadata::has_camera_exif(file); }

bool name_hit(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const char* word : {"meme", "screenshot", "screen_shot", "fb_img", "received_"})
        if (lower.find(word) != std::string::npos) return true;
    return received_picture_name(lower);
}

NameKind name_kind(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const char* word : {"screenshot", "screen_shot", "screen shot", "scrnshot", "screencap"})
        if (lower.find(word) != std::string::npos) return NameKind::screenshot;
    if (lower.find("meme") != std::string::npos) return NameKind::meme;
    return NameKind::neither;
}

unsigned kind_code_weight(std::string_view code) {
    if (code == "name_meme" || code == "name_screenshot") return 2;
    if (code == "photo_interior" || code == "dense_interior_edges") return 3;
    return 1;
}

std::string reasons_text(const MemeEvidence& e) {
    std::string out;
    auto add = [&](std::string_view prefix, std::string_view item) {
        if (!out.empty()) out += ',';
        out += prefix;
        out += item;
    };
    for (const auto& c : e.codes) add("", c);
    for (const auto& p : e.protections) add("!", p);
    if (e.kind != MemeKind::none) add("#", kind_word(e.kind));
    for (const auto& k : e.kind_codes) add("~", k);
    return out;
}

std::string extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return ascii_lower(file_name.substr(dot + 1));
}

}  // namespace meme_detector
