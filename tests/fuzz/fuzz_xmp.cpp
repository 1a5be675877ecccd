// The XMP packet reader: any bytes in, never a crash, and the reader's limits hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const xmp::ParsedXmp p = xmp::parse_packet(std::string_view(reinterpret_cast<const char*>(data), size));
    if (p.keywords && p.keywords->size() > xmp::kMaxKeywordsBytes) __builtin_trap();
    if (p.rating && (*p.rating < 0 || *p.rating > 5)) __builtin_trap();
    if (p.date_created && (p.date_created->year < 1900 || p.date_created->year > 2200 ||
                           p.date_created->month < 1 || p.date_created->month > 12 ||
                           p.date_created->text.size() != 19))
        __builtin_trap();
    if (p.label && p.label->empty()) __builtin_trap();
    return 0;
}
