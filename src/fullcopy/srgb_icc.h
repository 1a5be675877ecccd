// The one colour profile the program embeds in every picture it encodes itself (thumbnails,
// screen-size working copies, full copies, re-encoded exports): an ICC 2.1 display profile
// that declares the pixels sRGB, the same 2,512 bytes on every machine and every call.
#pragma once

#include <cstdint>
#include <vector>

namespace fullcopy {

// The whole profile. Never fails.
std::vector<uint8_t> srgb_icc_profile();

// Its data blocks, each without the zero bytes that pad it to a multiple of four.
std::vector<uint8_t> icc_desc_tag();
std::vector<uint8_t> icc_xyz_tag(double x, double y, double z);
std::vector<uint8_t> icc_curve_tag();
std::vector<uint8_t> icc_text_tag();

}  // namespace fullcopy
