// The TIFF structure reader of the scan conversion and its rule: any bytes end in facts that
// keep the reader's limits or in one of its refusals, and the rule answers for any facts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "tiffconvert/structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int file = memfd_create("fuzz-tiff-structure", MFD_CLOEXEC);
    if (file < 0) std::abort();
    if (ftruncate(file, 0) != 0 || (size && pwrite(file, data, size, 0) != static_cast<ssize_t>(size))) std::abort();
    auto facts = tiffconvert::read_tiff_facts_fd(dup(file));
    if (!facts) {
        if (facts.error().text().empty()) std::abort();
        return 0;
    }
    if (facts->ifd_count > 64 || facts->samples_per_pixel == 0 || facts->compression == 0) std::abort();
    if (facts->xmp && facts->xmp->size() > size) std::abort();
    const auto verdict = tiffconvert::classify(*facts);
    if (!verdict.keep && verdict.reasons.size() != 1) std::abort();
    return 0;
}
