// The DNG reader of the unpacking on any bytes: the probe of the first directory, the capture
// date, the DNG's XMP packet, the container's header and, when the probe finds an embedded
// camera RAW file, writing it out. Never a crash and never a read outside the input; what the
// probe reports lies inside the file, and a written RAW file is exactly as long as its
// container says.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "undng/container.h"
#include "undng/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = ::memfd_create("dng", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    const uint64_t len = size;
    (void)undng::read_capture_date(fd, len);
    if (auto xmp = undng::read_dng_xmp(fd, len); xmp && (xmp->empty() || xmp->size() > len)) std::abort();
    (void)undng::parse_container_header(std::span<const uint8_t>(data, size), len);

    auto probe = undng::read_original_raw_tags(fd, len);
    if (probe) {
        (void)undng::probe_state(*probe);
        if (const auto* found = std::get_if<undng::Found>(&*probe)) {
            const auto& o = found->original;
            if (o.data_len < 8 || o.data_offset > len || o.data_len > len - o.data_offset || o.uncompressed_len == 0)
                std::abort();
            static const std::filesystem::path out =
                std::filesystem::temp_directory_path() / ("fuzz_undng_" + std::to_string(::getpid()) + ".raw");
            auto stop = core::make_flag();
            auto pause = core::make_flag();
            auto raw = undng::recover_one(fd, o, out, stop, pause);
            if (raw && (raw->bytes != o.uncompressed_len || (raw->verified && !o.digest))) std::abort();
            std::error_code ec;
            std::filesystem::remove(out, ec);
        }
    }
    ::close(fd);
    return 0;
}
