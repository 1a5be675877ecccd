// The TIFF tags the picture readers look up, under the names the TIFF and DNG formats
// give them.
#pragma once

#include <cstdint>

namespace tiff_tags {

inline constexpr uint16_t ImageWidth = 256, ImageLength = 257, BitsPerSample = 258, Compression = 259,
                          PhotometricInterpretation = 262, StripOffsets = 273, SamplesPerPixel = 277,
                          RowsPerStrip = 278, StripByteCounts = 279, SubIFDs = 330, JPEGInterchangeFormat = 513,
                          JPEGInterchangeFormatLength = 514, ExtraSamples = 338, XMLPacket = 700,
                          CFARepeatPatternDim = 33421, CFAPattern = 33422,
                          BlackLevel = 50714, WhiteLevel = 50717, AsShotNeutral = 50728;

}  // namespace tiff_tags
