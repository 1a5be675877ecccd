// Cleaning one XMP packet for a blacked-out copy: the auxiliary pictures its vocabulary
// describes (depth and gain maps, motion-photo video, XMP thumbnails, extended XMP) are
// dropped by a streaming pass, and the person regions that name someone inside the painted
// area are cut out of the text by byte ranges, every other byte kept. None means the packet
// cannot be cleaned safely and the black-out is refused. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "umbra/redact.h"

namespace redact {

struct XmpCleanContext {
    umbra::redact::Quad quad;  // the painted region, in pixels of the stored picture
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t orientation = 1;
};

std::optional<std::vector<uint8_t>> clean_xmp_packet(std::span<const uint8_t> packet, const XmpCleanContext& context);
std::optional<std::vector<uint8_t>> remove_person_regions(std::span<const uint8_t> packet, const XmpCleanContext& context);
bool mentions_auxiliary_images(std::span<const uint8_t> packet);
bool is_auxiliary_property(std::string_view ns, std::string_view local);
// Whether the bytes mention a region vocabulary.
bool mentions_regions(std::span<const uint8_t> packet);

// The tree of pass 2: elements with resolved namespaces and their byte spans.
struct XmpNode {
    bool element = true;
    std::string ns, local;
    struct Attr {
        std::string ns, local, value;
    };
    std::vector<Attr> attrs;
    std::vector<XmpNode> children;
    std::string text;
    std::size_t start = 0, end = 0;
};
std::optional<std::vector<XmpNode>> parse_xmp_tree(std::string_view text);
bool same_namespace(std::string_view a, std::string_view b);

// Whether a pixel box [x0, x1] × [y0, y1] overlaps the quadrilateral.
bool box_overlaps_quad(double x0, double y0, double x1, double y1, const umbra::redact::Quad& quad);

}  // namespace redact
