// The tolerant XMP summary, the carried-field flags and the splice of new properties into
// a packet's text, on any text: never a crash, counts bounded by the input, coordinates in
// range, and a splice that keeps every byte before the description's start tag and after it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metadata/xmp_summary.h"
#include "origmeta/packet_splice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const xmp::XmpSummary s = xmp::summarize_packet(text);
    if (s.keyword_count > size || s.history_count > size) std::abort();
    for (const auto& c : {s.gps_lat, s.gps_lon})
        if (c && !(std::fabs(*c) <= 180)) std::abort();
    if (s.has_gps != (s.gps_lat && s.gps_lon)) std::abort();
    xmp::CarriedFields carried;
    xmp::carried_flags(text, carried);
    if (s.has_gps && !carried.gps_lat) std::abort();
    (void)xmp::parse_gps_coordinate(text);

    origmeta::XmpAdditions add;
    add.add_namespace("dc", "http://purl.org/dc/elements/1.1/");
    add.attributes = {{"xmp:Rating", "3"}};
    add.elements = "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">t</rdf:li></rdf:Alt></dc:title>";
    if (const auto out = origmeta::add_to_description(text, add)) {
        const std::size_t open = text.find("<rdf:Description");
        if (open == std::string_view::npos || out->size() <= size) std::abort();
        if (std::string_view(*out).substr(0, open + 16) != text.substr(0, open + 16)) std::abort();
        if (out->find(add.elements) == std::string::npos) std::abort();
    }
    return 0;
}
