/*
 * Turns the stored container back into a file in two passes over the same bytes: an optional
 * checksum pass, then a pass that inflates, writes and hashes one block at a time. `recover_one`
 * drives both; it takes its block positions from `parse_container_header`, whose checks are what
 * let the later offset arithmetic go without checks of its own. Data goes from `inflate_block`
 * through one reused block buffer to `Output` and the hasher. Nothing is shared between calls, and
 * the DNG's descriptor stays open for the caller. An early return closes the output without
 * flushing it; only `finish` makes it complete.
 */
#include "undng/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "library/own_file.h"
#include "platform/digest.h"

namespace undng {

namespace {

constexpr std::size_t kInputBuffer = 32768;

// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int. 00 02 49 F0 gives 150000.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Rounds up in 64 bits, so that a length near 4 GiB cannot wrap when the rounding is added. 150000
// bytes need 3 blocks.
uint64_t block_count(uint32_t fork_length) { return (uint64_t{fork_length} + (kBlockSize - 1)) / kBlockSize; }
// Four bytes of length plus one four-byte position more than there are blocks: 3 blocks take 20
// bytes. The largest 32-bit length gives 65536 blocks, so a header never exceeds 262152 bytes.
uint64_t header_length(uint32_t fork_length) { return 4 * block_count(fork_length) + 8; }

std::string system_text(int err) { return std::strerror(err); }

// The output file behind a 64 KiB buffer; closed when dropped.
class Output {
  public:
    ~Output() {
        if (fd_ >= 0) ::close(fd_);
    }
    Status open(const std::filesystem::path& path) {
        // Created, never reused: the caller recorded this name before, and a file or a link
        // someone else put there is refused instead of written through.
        auto created = own_file::create_exclusive(path);
        // A failure that carries no system code is told as an input/output error, since the text
        // for code 0 would read like a success.
        if (!created) return fail(system_text(created.error().code != 0 ? created.error().code : EIO));
        fd_ = *created;
        buffer_.reserve(kBlockSize);
        return {};
    }
    int fd() const { return fd_; }
    Status write(std::span<const uint8_t> bytes) {
        // A full block skips the buffer, but what is buffered must go out first or the bytes would
        // land out of order. Of a 150000-byte file, two blocks are written directly and the last
        // 18928 bytes wait for `finish`.
        if (bytes.size() >= kBlockSize) {
            if (auto f = flush(); !f) return f;
            return write_all(bytes);
        }
        if (buffer_.size() + bytes.size() > kBlockSize)
            if (auto f = flush(); !f) return f;
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    Status flush() {
        if (buffer_.empty()) return {};
        auto r = write_all(buffer_);
        // Emptied even when the write failed, so a failed flush cannot be tried again; the caller
        // has to give up on the file.
        buffer_.clear();
        return r;
    }
    Status finish() {
        if (auto f = flush(); !f) return f;
        if (::fsync(fd_) != 0) return fail(system_text(errno));
        const int fd = fd_;
        // Forgotten before the close, so that the destructor cannot close the number a second
        // time, when it may already belong to another file. After a failed flush or sync it is
        // still held, and the destructor closes it.
        fd_ = -1;
        if (::close(fd) != 0) return fail(system_text(errno));
        return {};
    }

  private:
    Status write_all(std::span<const uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(system_text(errno));
            }
            // A write may take only part of the bytes; the loop goes on from where it ended.
            done += static_cast<std::size_t>(w);
        }
        return {};
    }
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};

// The first bytes of the camera RAW formats a DNG is made from: TIFF-based ones (CR2, NEF,
// ARW, DNG, PEF...), Canon's CR3 (an ISO media file), Fujifilm's RAF, Olympus's ORF and
// Panasonic's RW2 (TIFF headers with their own magic numbers).
bool looks_like_camera_raw(const uint8_t (&sig)[4], const std::vector<uint8_t>& first) {
    const auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return first.size() >= at + magic.size() && std::memcmp(first.data() + at, magic.data(), magic.size()) == 0;
    };
    if (sig[0] == 0x49 && sig[1] == 0x49 && (sig[2] == 0x2A || sig[2] == 0x55) && sig[3] == 0x00)
        return true;  // II*\0, IIU\0 (RW2)
    if (sig[0] == 0x49 && sig[1] == 0x49 && sig[2] == 0x52 && sig[3] == 0x4F) return true;  // IIRO (ORF)
    if (sig[0] == 0x49 && sig[1] == 0x49 && sig[2] == 0x52 && sig[3] == 0x53) return true;  // IIRS (ORF)
    if (sig[0] == 0x4D && sig[1] == 0x4D && sig[2] == 0x00 && sig[3] == 0x2A) return true;
    if (sig[0] == 0x4D && sig[1] == 0x4D && sig[2] == 0x4F && sig[3] == 0x52) return true;  // MMOR (ORF)
    if (starts("FUJIFILMCCD-RAW")) return true;
    // An ISO media file starts with a four-byte box size, so the type and brand are looked for
    // from byte 4. This needs 12 bytes and the Fujifilm text 15, both within the 16 that
    // `recover_one` keeps.
    return starts("ftypcrx ", 4);
}

// Owns the digest context; copying is ruled out because two owners would free it twice. The
// context is null when memory ran out, which the user must check before feeding it.
struct Md5 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Md5() {
        if (ctx) EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    }
    ~Md5() { EVP_MD_CTX_free(ctx); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
};

// The marker to fail with, in place of a sentence, when a flag is up. Stop wins when both are
// raised.
std::optional<std::string> flag_seen(const core::SharedFlag& stop, const core::SharedFlag& pause) {
    if (core::raised(stop)) return std::string(kCancelled);
    if (core::raised(pause)) return std::string(kPaused);
    return std::nullopt;
}

// Inflates one block of at most `compressed` bytes at `at`; appends at most `expected` + 1
// bytes to `out`.
Status inflate_block(int fd, uint64_t at, uint64_t compressed, uint64_t expected, std::vector<uint8_t>& out,
                     std::vector<uint8_t>& input) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return fail(std::string("corrupt deflate stream"));
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, &inflateEnd);
    // The one spare byte tells a block that ends on time from one that is too long: a full block
    // of 65536 leaves one byte free at its end, while a longer one fills all 65537 and fails the
    // caller's size check.
    out.resize(static_cast<std::size_t>(expected + 1));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    uint64_t left = compressed;
    uint64_t pos = at;
    for (;;) {
        if (z.avail_in == 0) {
            if (left == 0) {
                out.resize(out.size() - z.avail_out);
                return fail(std::string("incomplete deflate stream"));
            }
            // Reads stay within this block's share, so a broken stream cannot run on into the next
            // block. A block of 50000 compressed bytes comes in as 32768, then 17232.
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, input.size()));
            if (auto r = decode::pread_exact(fd, pos, std::span<uint8_t>(input.data(), want)); !r) return r;
            pos += want;
            left -= want;
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(want);
        }
        const int r = inflate(&z, Z_NO_FLUSH);
        // zlib reports the end only after the stream's own check value has matched, so damage
        // inside a block is caught even for a DNG without a digest.
        if (r == Z_STREAM_END) break;
        if (r == Z_BUF_ERROR && z.avail_out == 0) break;  // more than the block may hold
        // A buffer error with room left in the output only means that more input is wanted; the
        // next turn reads it or finds the block used up.
        if (r != Z_OK && r != Z_BUF_ERROR) return fail(std::string("corrupt deflate stream"));
        if (z.avail_out == 0) break;
    }
    out.resize(out.size() - z.avail_out);
    return {};
}

}  // namespace

Result<ContainerHeader> parse_container_header(std::span<const uint8_t> header, uint64_t data_length) {
    if (header.size() < 8) return fail(std::string("the embedded-original container is too short to be one"));
    const uint32_t fork = be32(header.data());
    if (fork == 0) return fail(std::string("the embedded-original slot is empty"));
    const uint64_t h = header_length(fork);
    // Tested before the table is read, so a false length cannot lead past the stored value.
    if (h > data_length) return fail(std::string("the block table does not fit inside the stored data"));
    if (header.size() < h) return fail(std::string("not enough of the container header was read"));
    const uint64_t n = block_count(fork);
    ContainerHeader out{fork, {}};
    out.table.reserve(static_cast<std::size_t>(n + 1));
    // The last of the n + 1 entries is no block's start but the end of the last block, so each
    // block's length is the difference of two neighbours.
    for (uint64_t i = 0; i <= n; ++i) out.table.push_back(be32(header.data() + 4 + 4 * i));
    if (out.table[0] < h) return fail(std::string("the first block overlaps the block table"));
    // Strictly increasing: an empty block is refused, and the subtraction that gives a block's
    // compressed length cannot wrap. With the checks of the first and last entries, every block
    // lies between the table and the end of the stored value.
    for (uint64_t j = 0; j < n; ++j)
        if (out.table[j] >= out.table[j + 1]) return fail(std::string("the block table is not in increasing order"));
    if (out.table[n] > data_length) return fail(std::string("the last block runs past the end of the stored data"));
    return out;
}

Result<RecoveredRaw> recover_one(int fd, const EmbeddedOriginal& original, const std::filesystem::path& output,
                                 const core::SharedFlag& stop, const core::SharedFlag& pause,
                                 const std::function<void()>& between_blocks, const std::function<void(int)>& created) {
    Output out;
    // Created before the container is looked at, so even a refusal of its header leaves an empty
    // file behind for the caller to remove.
    if (auto opened = out.open(output); !opened) return fail(std::move(opened.error()));
    if (created) created(out.fd());
    if (original.data_len < 8) return fail(std::string("the embedded-original container is too short to be one"));
    // The length alone is read first, as it decides how large the header is; the whole header is
    // then read again from its start, the form the parser expects.
    uint8_t first[4];
    if (auto r = decode::pread_exact(fd, original.data_offset, first); !r) return fail(std::move(r.error()));
    const uint32_t fork = be32(first);
    if (fork == 0) return fail(std::string("the embedded-original slot is empty"));
    const uint64_t h = header_length(fork);
    if (h > original.data_len) return fail(std::string("the block table does not fit inside the stored data"));
    std::vector<uint8_t> header(static_cast<std::size_t>(h));
    if (auto r = decode::pread_exact(fd, original.data_offset, header); !r) return fail(std::move(r.error()));
    // A surveyed length of 0 counts as not known and is not compared.
    if (original.uncompressed_len != 0 && original.uncompressed_len != fork)
        return fail(fmt::format("this DNG has changed since it was surveyed (it held {} bytes, it now holds {}). Press "
                                "Look again, then unpack it again.",
                                original.uncompressed_len, fork));
    auto parsed = parse_container_header(header, original.data_len);
    if (!parsed) return fail(std::move(parsed.error()));
    header.clear();
    header.shrink_to_fit();

    bool verified = false;
    if (original.digest) {
        Md5 md5;
        if (md5.ctx == nullptr) return fail(std::string("the checksum could not be worked out: no memory"));
        std::vector<uint8_t> chunk(kBlockSize);
        uint64_t done = 0;
        // The digest covers the stored value as it lies there, length, table and compressed blocks
        // alike, so this pass needs no inflating and also catches a damaged table.
        while (done < original.data_len) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(original.data_len - done, kBlockSize));
            if (auto r = decode::pread_exact(fd, original.data_offset + done, std::span<uint8_t>(chunk.data(), want)); !r)
                return fail(std::move(r.error()));
            EVP_DigestUpdate(md5.ctx, chunk.data(), want);
            done += want;
            if (auto seen = flag_seen(stop, pause)) return fail(std::move(*seen));
        }
        uint8_t found[EVP_MAX_MD_SIZE];
        unsigned int found_len = 0;
        EVP_DigestFinal_ex(md5.ctx, found, &found_len);
        const std::string expected_hex = platform::to_hex(*original.digest);
        const std::string found_hex = platform::to_hex(std::span<const uint8_t>(found, found_len));
        if (found_hex != expected_hex)
            return fail(fmt::format(
                "this DNG's own checksum does not match the camera RAW file stored inside it (expected {}, found {}). "
                "Nothing was written \u2014 the DNG itself is unharmed, but the copy of the raw inside it is damaged.",
                expected_hex, found_hex));
        verified = true;
    }

    platform::Blake3 hasher;
    std::vector<uint8_t> block;
    // Room for the spare byte too, so that no block makes the buffer grow.
    block.reserve(kBlockSize + 1);
    std::vector<uint8_t> input(kInputBuffer);
    uint8_t signature[4] = {0, 0, 0, 0};
    std::vector<uint8_t> first_bytes;
    uint64_t total = 0;
    const uint64_t n = parsed->table.size() - 1;
    for (uint64_t i = 0; i < n; ++i) {
        // Every block is full except perhaps the last: of 150000 bytes, the third block holds
        // 150000 - 131072 = 18928.
        const uint64_t expected = std::min<uint64_t>(uint64_t{fork} - uint64_t{kBlockSize} * i, kBlockSize);
        const uint64_t at = original.data_offset + parsed->table[i];
        const uint64_t compressed = uint64_t{parsed->table[i + 1]} - parsed->table[i];
        if (auto r = inflate_block(fd, at, compressed, expected, block, input); !r)
            return fail(fmt::format("block {} of the embedded camera RAW file would not decompress: {}", i + 1, r.error()));
        // Catches a short block as well as one that used the spare byte, before any of it is
        // written.
        if (block.size() != expected)
            return fail(fmt::format("block {} decompressed to {} bytes, not the {} it declared", i + 1, block.size(),
                                    expected));
        if (i == 0) {
            for (std::size_t k = 0; k < 4 && k < block.size(); ++k) signature[k] = block[k];
            first_bytes.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(16, block.size())));
        }
        if (auto w = out.write(block); !w) return fail(std::move(w.error()));
        hasher.update(block);
        total += block.size();
        if (between_blocks) between_blocks();
        // Looked at after the last block too, so a stop raised then still ends the run as
        // cancelled, before the file is finished.
        if (auto seen = flag_seen(stop, pause)) return fail(std::move(*seen));
    }
    if (total != fork) return fail(fmt::format("recovered {} bytes but the DNG declared {}", total, fork));
    // Proven against the DNG's own checksum, the bytes are the camera's file whatever its
    // format. Without a checksum only what starts like a camera RAW file is believed.
    if (!verified && !looks_like_camera_raw(signature, first_bytes))
        return fail(std::string("what came out is not a camera raw file"));
    // Last, after every check: the buffered tail is still in memory until here, and a failed sync
    // or close must not be reported as a recovered file.
    if (auto f = out.finish(); !f) return fail(std::move(f.error()));
    return RecoveredRaw{hasher.hex(), total, verified};
}

}  // namespace undng
