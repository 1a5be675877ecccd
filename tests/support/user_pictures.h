// Pictures like the ones a user brings, made at test time: a camera-like photograph, a meme
// (a photograph with big white caption text outlined in black at the top and the bottom), a
// phone screenshot of 1170 × 2532 with a status bar and interface text, a mobile boarding
// pass, a printed boarding pass and a train ticket. The letters are real text rendered by
// libvips (Pango and the DejaVu fonts the bootstrap installs), so text recognition reads
// them and the meme detector sees what it would see in the user's files; noise comes from a
// fixed generator, so every run draws the same bytes.
#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/imaging.h"
#include "imaging/pictures.h"
#include "umbra/picture.h"

namespace user_pictures {

struct Rgb {
    uint8_t r, g, b;
};

inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kBlack{0, 0, 0};

// A coverage mask of rendered text (0 nothing, 255 ink).
struct Ink {
    int width = 0, height = 0;
    std::vector<uint8_t> mask;
    uint8_t at(int x, int y) const {
        return x < 0 || y < 0 || x >= width || y >= height ? 0 : mask[std::size_t(y) * width + x];
    }
};

// `text` in `font` ("DejaVu Sans Bold 12") at `dpi`, its lines centred when `centre` is set.
inline Ink ink(const std::string& text, const std::string& font, int dpi, bool centre = false) {
    Ink out;
    if (!imaging::start()) return out;
    VipsImage* img = nullptr;
    const int rc = centre ? vips_text(&img, text.c_str(), "font", font.c_str(), "dpi", dpi, "align",
                                      VIPS_ALIGN_CENTRE, nullptr)
                          : vips_text(&img, text.c_str(), "font", font.c_str(), "dpi", dpi, nullptr);
    if (rc != 0) {
        vips_error_clear();
        return out;
    }
    out.width = vips_image_get_width(img);
    out.height = vips_image_get_height(img);
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(img, &size);
    g_object_unref(img);
    if (!mem) {
        vips_error_clear();
        return Ink{};
    }
    const auto* m = static_cast<const uint8_t*>(mem);
    out.mask.assign(m, m + size);
    g_free(mem);
    return out;
}

// The pixel loops (support/user_pictures.cpp) are compiled optimised and not instrumented,
// also under the sanitizers: they are the tests' own drawing, arithmetic on a picture the
// canvas sizes itself, and drawn unoptimised with a check at every pixel they were most of the
// time of the tests that use them.
class Canvas {
  public:
    Canvas(uint32_t w, uint32_t h, Rgb fill);
    uint32_t width() const { return pic_.width; }
    uint32_t height() const { return pic_.height; }

    // Pixels [x0, x1) × [y0, y1), clipped to the picture.
    void rect(int x0, int y0, int x1, int y1, Rgb c);
    // A filled circle.
    void disc(int cx, int cy, int r, Rgb c);
    // Text laid at (x, y), its ink blended over what is there.
    void text(const Ink& t, int x, int y, Rgb c);
    // `font` names its size in points ("DejaVu Sans 17"); at 216 dpi a point is three pixels.
    void text(const std::string& words, const std::string& font, int dpi, int x, int y, Rgb c) {
        text(ink(words, font, dpi), x, y, c);
    }
    // The way meme captions are set: white letters with a black outline `stroke` pixels wide
    // around them, centred across the picture with its top at `y`.
    void outlined_caption(const std::string& words, int dpi, int y, int stroke);
    // A photograph's worth of detail over the rectangle: a sky that lightens towards the
    // horizon, ground of leaves and shadows at several scales, and sensor grain.
    void photograph(int x0, int y0, int x1, int y1, uint32_t seed);
    const umbra::Picture& picture() const { return pic_; }

    // A lossless PNG, or a JPEG of quality 90 (no EXIF in either). False when saving failed.
    bool write(const std::filesystem::path& path) const {
        if (!imaging::start()) return false;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        VipsImage* img = vips_image_new_from_memory_copy(pic_.data.data(), pic_.data.size(), int(pic_.width),
                                                         int(pic_.height), 3, VIPS_FORMAT_UCHAR);
        img->Type = VIPS_INTERPRETATION_sRGB;
        const std::string ext = path.extension().string();
        const int rc = ext == ".png" || ext == ".PNG" ? vips_pngsave(img, path.c_str(), "compression", 1, nullptr)
                                                      : vips_jpegsave(img, path.c_str(), "Q", 90, "strip", TRUE, nullptr);
        g_object_unref(img);
        if (rc != 0) vips_error_clear();
        return rc == 0;
    }

  private:
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < int(pic_.width) && y < int(pic_.height); }
    uint8_t* px(int x, int y) { return pic_.data.data() + (std::size_t(y) * pic_.width + x) * 3; }
    void set(int x, int y, Rgb c) {
        uint8_t* p = px(x, y);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void blend(int x, int y, Rgb c, uint8_t a) {
        if (!inside(x, y)) return;
        uint8_t* p = px(x, y);
        const uint8_t v[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) p[k] = uint8_t((p[k] * (255 - a) + v[k] * a + 127) / 255);
    }
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    umbra::Picture pic_;
    uint32_t state_ = 12345;
};

// A camera-like photograph of w × h.
inline Canvas photograph(uint32_t w, uint32_t h, uint32_t seed) {
    Canvas c(w, h, kWhite);
    c.photograph(0, 0, int(w), int(h), seed);
    return c;
}

// A meme: a photograph with two lines of big white outlined caption text, one at the top and
// one at the bottom, as meme makers set them.
inline Canvas captioned_meme(uint32_t w, uint32_t h, uint32_t seed, const std::string& top = "WHEN THE CODE",
                             const std::string& bottom = "COMPILES FIRST TRY") {
    Canvas c = photograph(w, h, seed);
    const int stroke = std::max(2, int(w) / 250);
    // Letters as big as fit: the longer line nine tenths of the width, a line at most a
    // seventh of the height.
    auto dpi_for = [&](const std::string& line) {
        const Ink probe = ink(line, "DejaVu Sans Bold Condensed 12", 72, true);
        if (probe.width <= 0 || probe.height <= 0) return 72;
        return std::max(8, int(std::min(72.0 * 0.9 * w / probe.width, 72.0 * h / 7 / probe.height)));
    };
    const int dpi = std::min(dpi_for(top), dpi_for(bottom));
    c.outlined_caption(top, dpi, int(h) / 40, stroke);
    const Ink probe = ink(bottom, "DejaVu Sans Bold Condensed 12", dpi, true);
    c.outlined_caption(bottom, dpi, int(h) - int(h) / 40 - probe.height, stroke);
    return c;
}

// A phone screenshot, 1170 × 2532, at the sizes a phone draws at three pixels to the point:
// a status bar with the time, the signal and the battery, a title, a list of messages with
// round pictures, names, lines of text and separators, and a tab bar at the bottom.
inline Canvas phone_screenshot(uint32_t seed = 1, const std::string& title = "Messages") {
    Canvas c(1170, 2532, kWhite);
    const Rgb grey{142, 142, 147}, line{220, 220, 224}, blue{0, 122, 255};
    c.text("9:41", "DejaVu Sans Bold 17", 216, 96, 42, kBlack);
    c.rect(990, 50, 1090, 96, kBlack);  // the battery
    c.rect(1090, 62, 1098, 84, kBlack);
    for (int b = 0; b < 4; ++b) c.rect(830 + b * 28, 96 - 14 * (b + 1), 850 + b * 28, 96, kBlack);  // the signal
    c.text("Edit", "DejaVu Sans 17", 216, 48, 200, blue);
    c.text(title, "DejaVu Sans Bold 34", 216, 48, 300, kBlack);
    const char* names[] = {"Alice Moreno", "Ben Okafor", "Clara Lindqvist", "Dmitri Sokolov", "Emma Hartley",
                           "Farid Haddad", "Grace Chen", "Hugo Laurent", "Ines Duarte", "Jonas Weber"};
    const char* lines[] = {"See you at the station", "Did you get the photos?", "The meeting moved to 3",
                           "Can you send the address", "Thanks for dinner!", "Running ten minutes late",
                           "Happy birthday!", "Keys are under the mat", "Tickets are booked", "Call me when you land"};
    for (int i = 0; i < 8; ++i) {
        const int top = 520 + i * 230;
        const auto k = std::size_t((i + seed) % 10);
        c.disc(118, top + 112, 80, Rgb{uint8_t(60 + 19 * k), uint8_t(90 + 11 * k), uint8_t(200 - 13 * k)});
        c.text(names[k], "DejaVu Sans Bold 17", 216, 240, top + 30, kBlack);
        c.text(lines[k], "DejaVu Sans 15", 216, 240, top + 120, grey);
        c.text("10:2" + std::to_string(k), "DejaVu Sans 15", 216, 960, top + 34, grey);
        c.rect(240, top + 226, 1170, top + 229, line);
    }
    c.rect(0, 2340, 1170, 2343, line);
    c.text("Chats", "DejaVu Sans 10", 216, 90, 2380, blue);
    c.text("Calls", "DejaVu Sans 10", 216, 520, 2380, grey);
    c.text("Settings", "DejaVu Sans 10", 216, 900, 2380, grey);
    c.rect(385, 2490, 785, 2504, kBlack);  // the home indicator
    return c;
}

// A boarding pass as an airline's app shows it, 1170 × 2532: a coloured header, the route in
// big letters, the flight's facts and the text of its bar code.
inline Canvas mobile_boarding_pass() {
    Canvas c(1170, 2532, Rgb{245, 246, 250});
    const Rgb navy{16, 42, 92}, grey{110, 110, 120};
    c.text("9:41", "DejaVu Sans Bold 17", 216, 96, 42, kBlack);
    c.rect(0, 170, 1170, 560, navy);
    c.text("BOARDING PASS", "DejaVu Sans Bold 30", 216, 60, 220, kWhite);
    c.text("SKYWARD AIRLINES", "DejaVu Sans 17", 216, 60, 420, kWhite);
    c.text("LHR", "DejaVu Sans Bold 60", 216, 60, 620, kBlack);
    c.text("JFK", "DejaVu Sans Bold 60", 216, 700, 620, kBlack);
    c.text("LONDON        NEW YORK", "DejaVu Sans 15", 216, 60, 860, grey);
    c.text("PASSENGER\nSMITH/JOHN MR", "DejaVu Sans 17", 216, 60, 1000, kBlack);
    c.text("FLIGHT\nBA 117", "DejaVu Sans 17", 216, 60, 1250, kBlack);
    c.text("DATE\n12 MAY 2025", "DejaVu Sans 17", 216, 560, 1250, kBlack);
    c.text("GATE\nB32", "DejaVu Sans 17", 216, 60, 1500, kBlack);
    c.text("SEAT\n14C", "DejaVu Sans 17", 216, 420, 1500, kBlack);
    c.text("BOARDS\n10:35", "DejaVu Sans 17", 216, 760, 1500, kBlack);
    c.text("BOOKING REF X7K2PQ  ZONE 3", "DejaVu Sans 15", 216, 60, 1760, kBlack);
    c.text("M1SMITH/JOHN MR EX7K2PQ LHRJFKBA 0117", "DejaVu Sans Mono 10", 216, 60, 1900, kBlack);
    for (int x = 60; x < 1110; x += 15) c.rect(x, 2020, x + 6 + (x / 15) % 3 * 3, 2420, kBlack);
    return c;
}

// A printed boarding pass photographed flat, 2000 × 900, black on white with a coloured band.
inline Canvas printed_boarding_pass() {
    Canvas c(2000, 900, kWhite);
    const Rgb red{190, 30, 45};
    c.rect(0, 0, 2000, 130, red);
    c.text("BOARDING PASS  /  BORDKARTE", "DejaVu Sans Bold 30", 150, 40, 25, kWhite);
    c.text("NAME OF PASSENGER\nGARCIA/MARIA MS", "DejaVu Sans 20", 150, 40, 170, kBlack);
    c.text("FROM  MADRID MAD\nTO    PARIS CDG", "DejaVu Sans 20", 150, 40, 370, kBlack);
    c.text("FLIGHT IB 3436  DATE 03 AUG 2025  DEPARTS 07:15", "DejaVu Sans 18", 150, 40, 590, kBlack);
    c.text("GATE K62   SEAT 21A   GROUP 2", "DejaVu Sans 18", 150, 40, 720, kBlack);
    c.rect(1500, 130, 1504, 900, Rgb{180, 180, 180});
    c.text("IB 3436\nMAD CDG\nSEAT 21A", "DejaVu Sans Bold 20", 150, 1560, 180, kBlack);
    for (int x = 1560; x < 1960; x += 12) c.rect(x, 620, x + 5 + (x / 12) % 2 * 3, 860, kBlack);
    return c;
}

// A train ticket printed at home, 1654 × 1169 (A5 at 200 dpi), with an order number, the
// journey, the seat and a valid-for line.
inline Canvas train_ticket() {
    Canvas c(1654, 1169, kWhite);
    const Rgb green{0, 110, 80};
    c.rect(0, 0, 1654, 160, green);
    c.text("E-TICKET   NORTHERN RAIL", "DejaVu Sans Bold 24", 200, 50, 40, kWhite);
    c.text("ADMIT ONE ADULT  STANDARD", "DejaVu Sans Bold 18", 200, 50, 210, kBlack);
    c.text("YORK  to  EDINBURGH", "DejaVu Sans 22", 200, 50, 340, kBlack);
    c.text("DEPARTS 09:12  27 DEC 2025  SEAT 44", "DejaVu Sans 15", 200, 50, 500, kBlack);
    c.text("ORDER NUMBER 8841 2290 1733", "DejaVu Sans 15", 200, 50, 620, kBlack);
    c.text("VALID FOR THE DATE SHOWN. NO REFUND.", "DejaVu Sans 13", 200, 50, 740, kBlack);
    c.text("PRESENT THIS WITH PHOTO ID", "DejaVu Sans 13", 200, 50, 840, kBlack);
    for (int y = 920; y < 1120; y += 20)
        for (int x = 1300; x < 1600; x += 20)
            if ((x * 7 + y * 13) / 20 % 3 == 0) c.rect(x, y, x + 20, y + 20, kBlack);
    return c;
}

}  // namespace user_pictures
