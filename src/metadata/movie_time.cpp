#include "metadata/movie_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace metadata {

namespace {

// A real movie has a few dozen boxes at the top level and in its `moov`; this many means
// the file is not one (or is built to make the walk long).
constexpr int kMostBoxes = 4096;

// Seconds from 1904-01-01, where the movie header counts from, to 1970-01-01.
constexpr uint64_t k1904To1970 = 2082844800;
// 1971-01-01 and 2200-01-01 in seconds since 1970: a clock that was never set writes 0
// (1904) or a time just after 1970, and nothing is recorded after 2200.
constexpr int64_t kEarliest = 31536000;
constexpr int64_t kLatest = 7258118400;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

struct Box {
    uint64_t start = 0;   // where its header begins
    uint64_t body = 0;    // where its contents begin
    uint64_t end = 0;     // one past its last byte
    std::array<char, 4> type{};
};

// The box whose header starts at `at`, inside [at, limit); none when the header cannot be
// read or its size does not fit.
std::optional<Box> box_at(const ByteRanges& read, uint64_t at, uint64_t limit) {
    if (at > limit || limit - at < 8) return std::nullopt;
    std::array<uint8_t, 16> head{};
    const std::size_t want = limit - at >= 16 ? 16 : 8;
    const auto got = read(at, std::span(head.data(), want));
    if (!got || *got < 8) return std::nullopt;
    Box b;
    b.start = at;
    std::memcpy(b.type.data(), head.data() + 4, 4);
    const uint32_t size32 = be32(head.data());
    uint64_t size = size32, header = 8;
    if (size32 == 1) {  // a 64-bit size follows the type
        if (*got < 16) return std::nullopt;
        size = be64(head.data() + 8);
        header = 16;
    } else if (size32 == 0) {  // the box runs to the end of what holds it
        size = limit - at;
    }
    if (size < header || size > limit - at) return std::nullopt;
    b.body = at + header;
    b.end = at + size;
    return b;
}

bool is(const Box& b, const char (&type)[5]) { return std::memcmp(b.type.data(), type, 4) == 0; }

// The first box of `type` among those in [from, limit), walking at most `budget` boxes.
std::optional<Box> find_box(const ByteRanges& read, uint64_t from, uint64_t limit, const char (&type)[5],
                            int& budget) {
    for (uint64_t at = from; at < limit && budget-- > 0;) {
        const auto b = box_at(read, at, limit);
        if (!b) return std::nullopt;
        if (is(*b, type)) return b;
        at = b->end;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> movie_creation_time(const ByteRanges& read, uint64_t size) {
    int budget = kMostBoxes;
    // An ISO base media file begins with a file-type box (or, in older QuickTime files, one
    // of the boxes that may stand first); anything else is not a movie this reader knows.
    const auto first = box_at(read, 0, size);
    if (!first || !(is(*first, "ftyp") || is(*first, "moov") || is(*first, "wide") || is(*first, "free") ||
                    is(*first, "mdat") || is(*first, "skip")))
        return std::nullopt;
    const auto moov = find_box(read, 0, size, "moov", budget);
    if (!moov) return std::nullopt;
    const auto mvhd = find_box(read, moov->body, moov->end, "mvhd", budget);
    if (!mvhd) return std::nullopt;
    // version (1 byte), flags (3), then the creation time: 4 bytes in version 0, 8 in version 1.
    std::array<uint8_t, 12> head{};
    const uint64_t room = mvhd->end - mvhd->body;
    if (room < 8) return std::nullopt;
    const auto got = read(mvhd->body, std::span(head.data(), room >= 12 ? 12 : 8));
    if (!got || *got < 8) return std::nullopt;
    uint64_t since_1904 = 0;
    if (head[0] == 0) since_1904 = be32(head.data() + 4);
    else if (head[0] == 1 && *got >= 12) since_1904 = be64(head.data() + 4);
    else return std::nullopt;
    if (since_1904 <= k1904To1970) return std::nullopt;
    const uint64_t since_1970 = since_1904 - k1904To1970;
    if (since_1970 < static_cast<uint64_t>(kEarliest) || since_1970 > static_cast<uint64_t>(kLatest))
        return std::nullopt;
    return static_cast<int64_t>(since_1970);
}

std::optional<int64_t> movie_creation_time(std::span<const uint8_t> bytes) {
    return movie_creation_time(
        [&](uint64_t offset, std::span<uint8_t> into) -> std::optional<std::size_t> {
            if (offset >= bytes.size()) return std::size_t{0};
            const std::size_t n = std::min<uint64_t>(into.size(), bytes.size() - offset);
            std::memcpy(into.data(), bytes.data() + offset, n);
            return n;
        },
        bytes.size());
}

std::optional<int64_t> movie_creation_time(const std::filesystem::path& file) {
    // A file the caller holds open through its proof is named by its descriptor here: the
    // kernel's link to that very file, which is followed; any other link is not.
    const bool held = file.parent_path() == "/proc/self/fd";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (held ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end <= 0) return std::nullopt;
    return movie_creation_time(
        [&](uint64_t offset, std::span<uint8_t> into) -> std::optional<std::size_t> {
            std::size_t done = 0;
            while (done < into.size()) {
                const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::nullopt;
                if (n == 0) break;
                done += static_cast<std::size_t>(n);
            }
            return done;
        },
        static_cast<uint64_t>(end));
}

}  // namespace metadata
