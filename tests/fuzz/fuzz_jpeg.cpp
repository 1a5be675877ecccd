// The JPEG segment walk, and the embedded-preview scan fed in chunks of every size: the
// streams found must not depend on where the chunks break.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fullcopy/jpeg_frame.h"
#include "imaging/embedded_previews.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (auto f = fullcopy_xmp::jpeg_frame_info(bytes))
        if (f->width == 0 || f->height == 0 || f->components == 0) std::abort();
    const auto whole = imaging::scan_embedded_previews(bytes);
    if (whole.size() > imaging::kMaxPreviews) std::abort();
    imaging::PreviewScanner scanner;
    const std::size_t step = size ? 1 + data[0] % 7 : 1;
    for (std::size_t at = 0; at < size; at += step)
        if (!scanner.feed(bytes.subspan(at, std::min(step, size - at)))) break;
    const auto chunked = scanner.finish();
    if (chunked.size() != whole.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const auto& b = whole[i].bytes;
        if (b != chunked[i].bytes || b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[b.size() - 2] != 0xFF ||
            b.back() != 0xD9)
            std::abort();
    }
    return 0;
}
