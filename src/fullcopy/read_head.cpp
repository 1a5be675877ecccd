/*
 * Gathers up to 64 KiB from the start of a file, across as many reads as that takes, and hands
 * just those bytes to the JPEG frame parser.
 */
#include "fullcopy/read_head.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace fullcopy {

namespace {
constexpr std::size_t kHeadBytes = 64 * 1024;
}

std::optional<fullcopy_xmp::JpegFrame> read_head(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<uint8_t> bytes(kHeadBytes);
    std::size_t have = 0;
    bool failed = false;
    while (have < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            continue;
        }
        // A signal that interrupts the read is no failure; the same stretch is asked for again.
        if (got < 0 && errno == EINTR) continue;
        failed = got < 0 && errno != EPIPE;
        break;
    }
    ::close(fd);
    if (failed) return std::nullopt;
    // Cuts off the unread, zero-filled tail, so a 5,000-byte file is parsed as 5,000 bytes.
    bytes.resize(have);
    return fullcopy_xmp::jpeg_frame_info(bytes);
}

}  // namespace fullcopy
