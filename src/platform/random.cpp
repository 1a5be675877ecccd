/*
 * Fills the caller's buffer through repeated getrandom calls, until it is full or one fails.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/text.h"

namespace platform {

Status random_bytes(std::span<uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            // Interrupted by a signal: got is unchanged, so the same range is asked again.
            if (errno == EINTR) continue;
            return fail(core::errno_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace platform
