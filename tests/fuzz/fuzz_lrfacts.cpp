// The Lightroom facts reader on any text: never a crash; a text it takes is written again as
// a text that reads back as the same record (coordinates that are not numbers aside), and
// writing is stable: the written text of what was read reads and writes to itself.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lightroom/lrcat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto facts = lrcat::LrFacts::deserialize(text);
    if (!facts) {
        if (facts.error().empty()) std::abort();
        return 0;
    }
    const std::string written = facts->serialize();
    const auto again = lrcat::LrFacts::deserialize(written);
    if (!again) std::abort();
    if (again->serialize() != written) std::abort();
    lrcat::LrFacts expected = *facts;
    for (auto* c : {&expected.gps_lat, &expected.gps_lon})
        if (*c && !std::isfinite(**c)) c->reset();
    // Strings that were not valid UTF-8 are written with U+FFFD; only valid ones come back whole.
    if (written.find("\xEF\xBF\xBD") == std::string::npos && !(*again == expected)) std::abort();
    const std::string clipped = lrcat::clip_text(text);
    if (clipped.size() > lrcat::kClipBytes) std::abort();
    return 0;
}
