/*
 * Reads a whole file into memory under a size limit, refusing whatever isn't an ordinary file. The
 * path is opened once, and the type check, the size check and the reading all use that one
 * descriptor, so swapping the path meanwhile changes nothing. The size found first only sets the
 * starting buffer; the reading loop enforces the limit again as bytes arrive.
 */
#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"

namespace platform {

namespace {

// Uses the larger unit only when it divides evenly, so the limit is stated exactly: 2097152 is "2
// MB", but 1536 stays "1536 bytes".
std::string size_words(uint64_t bytes) {
    if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) return fmt::format("{} MB", bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<std::string> read_plain_file(const std::filesystem::path& path, uint64_t max_bytes, std::string_view what) {
    // O_NONBLOCK: opening a named pipe waits for a writer otherwise. O_NOCTTY: a terminal
    // named by mistake never becomes the program's own.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(core::errno_text(errno));
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(core::errno_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(core::errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string("it is not a file"));
    const auto too_large = [&] {
        return fail(fmt::format("it is larger than {}, more than {} can be", size_words(max_bytes), what));
    };
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        // One byte past the limit is room enough to see the file grew beyond it.
        if (have == out.size()) {
            // A full buffer doesn't prove the end of the file, so it grows and reads again until
            // read gives 0. With a limit of 100 and a reported size of 0, it grows to 101 bytes;
            // filling all 101 proves the file too large.
            if (out.size() > max_bytes) return too_large();
            out.resize(std::min<uint64_t>(max_bytes + 1, std::max<uint64_t>(out.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(core::errno_text(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > max_bytes) return too_large();
    out.resize(have);
    return out;
}

}  // namespace platform
