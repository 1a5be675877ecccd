// The readers of a photo about to be blacked out, on any bytes: the survey of what its file
// holds (every container walk, the directory readers, the Photoshop, profile and text-chunk
// readers), the XMP cleaner and the embedded-picture test. Never a crash and never a read
// outside the input; a cleaned packet is always parsed again by the cleaner itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "redact/blocks.h"
#include "redact/survey.h"
#include "redact/xmp_clean.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const redact::XmpCleanContext ctx{{{{{2, 2}, {40, 3}, {38, 30}, {1, 28}}}}, 64, 48, static_cast<uint64_t>(data[0] % 9)};
    static constexpr redact::ImageFormat formats[] = {redact::ImageFormat::Png,  redact::ImageFormat::Jpeg,
                                                      redact::ImageFormat::Gif,  redact::ImageFormat::Webp,
                                                      redact::ImageFormat::Tiff, redact::ImageFormat::Bmp};
    (void)redact::survey_kept_details(formats[data[0] % 6], bytes, "jpg", ctx);
    if (auto cleaned = redact::clean_xmp_packet(bytes, ctx)) {
        // Cleaning a cleaned packet changes nothing more.
        auto again = redact::clean_xmp_packet(*cleaned, ctx);
        if (!again || *again != *cleaned) std::abort();
    }
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i)
        if (auto end = redact::embedded_jpeg_end(bytes, i); end && (*end > bytes.size() || *end <= i)) std::abort();
    return 0;
}
