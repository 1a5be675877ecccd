/*
 * Computes BLAKE3 digests and writes them as lower-case hex. Bytes in memory and files go through
 * the same incremental hasher, so equal contents give equal text by either route. A file is read
 * in pieces, which keeps memory use the same whatever its size.
 */
#include "platform/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace platform {

// Two characters per byte, high half first: 0x3A becomes "3a".
std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

// Finalizing leaves the hasher's state unchanged, so more data may be added after a digest is
// taken.
std::string Blake3::hex(std::size_t length) const {
    std::vector<uint8_t> out(length);
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return to_hex(out);
}

std::string blake3_hex(std::span<const uint8_t> bytes) {
    Blake3 h;
    h.update(bytes);
    return h.hex();
}

Result<std::string> blake3_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Orrerium could not read {}: {}", path.string(), std::strerror(errno)));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Blake3 h;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may change errno and so the reason reported.
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("Orrerium could not read {}: {}", path.string(), std::strerror(err)));
        }
        if (n == 0) break;
        h.update(std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return h.hex();
}

}  // namespace platform
