/*
 * Builds an sRGB display profile in memory as a byte vector, with every number written high byte
 * first. Each tag function returns one self-contained block; srgb_icc_profile collects the blocks,
 * works out where each will land, then writes the header, the tag table and the blocks in that
 * order. The offsets are fixed before a byte is written, so the block list, the table's indexes
 * and the padding rule must stay in step.
 */
#include "fullcopy/srgb_icc.h"

#include <array>
#include <cmath>
#include <string_view>

namespace fullcopy {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put_text(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// s15Fixed16Number: rounded half away from zero, clamped, NaN as 0.
uint32_t s15f16(double v) {
    // Without this test a NaN would leave fmax as the lower bound and come out as the most
    // negative number.
    if (std::isnan(v)) return 0;
    // One unit is 1/65536, so 0.9642 becomes 63189.8 and is stored as 63190 (0x0000F6D6).
    const double r = std::round(v * 65536.0);
    const double c = std::fmin(std::fmax(r, -2147483648.0), 2147483647.0);
    return static_cast<uint32_t>(static_cast<int32_t>(c));
}

uint32_t round_up4(std::size_t n) { return static_cast<uint32_t>((n + 3) / 4 * 4); }

constexpr std::string_view kDescription = "sRGB (Orrerium)";
constexpr std::string_view kCopyright = "Public Domain";

}  // namespace

std::vector<uint8_t> icc_desc_tag() {
    std::vector<uint8_t> b;
    // The count includes the closing zero byte: 15 characters give 16.
    const uint32_t n = static_cast<uint32_t>(kDescription.size() + 1);
    put_text(b, "desc");
    put32(b, 0);
    put32(b, n);
    put_text(b, kDescription);
    b.push_back(0);
    put32(b, 0);  // Unicode language code
    put32(b, 0);  // Unicode character count
    put16(b, 0);  // ScriptCode code
    b.push_back(0);  // ScriptCode character count
    // The ScriptCode text field keeps its fixed 67 bytes even when empty, which brings the block
    // to 106 bytes.
    b.insert(b.end(), 67, 0);
    return b;
}

std::vector<uint8_t> icc_xyz_tag(double x, double y, double z) {
    std::vector<uint8_t> b;
    put_text(b, "XYZ ");
    put32(b, 0);
    put32(b, s15f16(x));
    put32(b, s15f16(y));
    put32(b, s15f16(z));
    return b;
}

std::vector<uint8_t> icc_curve_tag() {
    std::vector<uint8_t> b;
    put_text(b, "curv");
    put32(b, 0);
    put32(b, 1024);
    for (int j = 0; j < 1024; ++j) {
        double v = j / 1023.0;
        // The straight piece near black covers j up to 41 (41/1023 is about 0.0401); from 42 on
        // the power curve applies.
        v = v <= 0.040449936 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        const double e = std::fmin(std::fmax(std::round(v * 65535.0), 0.0), 65535.0);
        put16(b, static_cast<uint16_t>(e));
    }
    return b;
}

std::vector<uint8_t> icc_text_tag() {
    std::vector<uint8_t> b;
    put_text(b, "text");
    put32(b, 0);
    put_text(b, kCopyright);
    b.push_back(0);
    return b;
}

std::vector<uint8_t> srgb_icc_profile() {
    const std::array<std::vector<uint8_t>, 7> blocks = {
        icc_desc_tag(),
        icc_xyz_tag(0.9642, 1.0, 0.8249),
        icc_xyz_tag(0.43607, 0.22249, 0.01392),
        icc_xyz_tag(0.38515, 0.71687, 0.09708),
        icc_xyz_tag(0.14307, 0.06061, 0.7141),
        icc_curve_tag(),
        icc_text_tag(),
    };
    constexpr uint32_t kTags = 9;
    std::array<uint32_t, 7> offsets{};
    // Data starts after the 128-byte header, the 4-byte tag count and nine 12-byte table entries,
    // at 240. The 106-byte description is padded to 108, so the next block starts at 348.
    uint32_t running = 128 + 4 + kTags * 12;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        offsets[i] = running;
        running += round_up4(blocks[i].size());
    }
    const uint32_t total = running;

    std::vector<uint8_t> p;
    p.reserve(total);
    put32(p, total);
    put32(p, 0);                 // preferred CMM
    put32(p, 0x02100000);        // version 2.1.0
    put_text(p, "mntr");
    put_text(p, "RGB ");
    put_text(p, "XYZ ");
    for (uint16_t v : {2026, 8, 13, 0, 0, 0}) put16(p, v);  // fixed creation date: same bytes every build
    put_text(p, "acsp");
    put_text(p, "MSFT");
    put32(p, 0);  // flags
    put32(p, 0);  // device manufacturer
    put32(p, 0);  // device model
    put32(p, 0);  // device attributes (8 bytes)
    put32(p, 0);
    put32(p, 0);  // rendering intent: perceptual
    put32(p, s15f16(0.9642));
    put32(p, s15f16(1.0));
    put32(p, s15f16(0.8249));
    put32(p, 0);  // creator
    // These 44 bytes bring the header to exactly 128, which the offsets above assume.
    p.insert(p.end(), 44, 0);  // profile identifier and reserved

    put32(p, kTags);
    // Tag table: the three curve tags share the one curve block.
    const std::array<std::pair<std::string_view, std::size_t>, kTags> table = {{
        {"desc", 0}, {"wtpt", 1}, {"rXYZ", 2}, {"gXYZ", 3}, {"bXYZ", 4},
        {"rTRC", 5}, {"gTRC", 5}, {"bTRC", 5}, {"cprt", 6},
    }};
    for (const auto& [sig, block] : table) {
        put_text(p, sig);
        put32(p, offsets[block]);
        put32(p, static_cast<uint32_t>(blocks[block].size()));
    }
    for (const auto& b : blocks) {
        p.insert(p.end(), b.begin(), b.end());
        // Padding by the length of the whole profile agrees with the offsets because the data
        // starts at 240, itself a multiple of four.
        p.resize(round_up4(p.size()), 0);
    }
    return p;
}

}  // namespace fullcopy
