// The box walk to a video's movie header: any bytes give no time or one inside the range
// it promises, and every read it asks for lies inside the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "metadata/movie_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto t = metadata::movie_creation_time(
        [&](uint64_t offset, std::span<uint8_t> into) -> std::optional<std::size_t> {
            if (offset > size || into.size() > size - offset) std::abort();  // a read past the end
            std::memcpy(into.data(), data + offset, into.size());
            return into.size();
        },
        size);
    if (t && (*t < 31536000 || *t > 7258118400)) std::abort();
    return 0;
}
