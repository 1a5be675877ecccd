/*
 * Decodes a Deflate64 stream in one forward pass, holding a fixed amount of memory. Inflater reads
 * block headers from BitInput, fills two Table lookups for compressed blocks, and appends each
 * literal, match or stored byte to one window buffer that is written out as it fills. BitInput
 * pads an exhausted input with zero bits instead of failing, so each decoding step has to ask
 * overran() before its result counts. Errors travel as Status values, and output written before an
 * error has already reached the caller.
 */
#include "archives/deflate64.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace archives {

namespace {

constexpr const char* kDamaged = "the compressed data is damaged";
constexpr const char* kTruncated = "the compressed data ends too soon";
constexpr const char* kInflatedTooLarge = "the entry holds more data than the archive says";

// The output buffer is kWindow + kFlush = 327,680 bytes: the 65,536 bytes a match may still refer
// to, plus room for 262,144 fresh ones between two slides.
constexpr std::size_t kWindow = 65536;
constexpr std::size_t kFlush = 262144;
constexpr std::size_t kInput = 65536;
constexpr unsigned kMaxBits = 15;

// Indexed by symbol - 257. Symbol 265 is index 8, base 11 with one extra bit, so it means 11 or
// 12. The last entry, symbol 285, is base 3 with 16 extra bits and reaches 65,538.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Indexed by distance symbol. Symbol 4 is base 5 with one extra bit, so 5 or 6; symbol 31 is 49153
// plus up to 16383, which is exactly the 65,536 bytes of the window.
constexpr std::array<uint32_t, 32> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Pulls bits least significant first. Past the end of the input it supplies zero bits but
// remembers how many, so a decode that used any of them is known to have run off the end.
class BitInput {
  public:
    explicit BitInput(const Deflate64Read& read) : read_(read), buffer_(kInput) {}

    // At least n (at most 32) bits in the bit buffer; false only on a read error.
    bool need(unsigned n) {
        // Unread bits sit at the low end of bits_ and everything above count_ is zero, so padding
        // only has to raise the count. Once refill() has failed it keeps failing, so padding
        // always lies behind the last real bit.
        while (count_ < n) {
            if (pos_ == len_ && !refill()) {
                if (error_) return false;
                count_ += 8;  // zero padding
                padding_ += 8;
                continue;
            }
            bits_ |= static_cast<uint64_t>(buffer_[pos_++]) << count_;
            count_ += 8;
        }
        return true;
    }
    uint32_t peek(unsigned n) const { return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1)); }
    // The caller must have had n bits from need() first, otherwise count_ would wrap around.
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    // Whether any padding bit has been consumed.
    bool overran() const { return count_ < padding_; }
    const std::optional<std::string>& error() const { return error_; }

    // Drops the bits up to the next byte boundary of the input.
    void align() { drop(count_ % 8); }

    // Copies `size` bytes of a stored block, from the bit buffer first and then the input.
    // Answers false when the input ends first or fails.
    template <typename Put>
    bool copy_bytes(std::size_t size, Put&& put) {
        while (size > 0 && count_ >= 8) {
            // Padding must not be copied as data. With 16 bits of which 8 are padding, the first
            // byte passes (8 < 8 is false) and the second stops here (0 < 8).
            if (count_ - 8 < padding_) return false;
            if (!put(static_cast<uint8_t>(bits_ & 0xff))) return false;
            drop(8);
            --size;
        }
        // Reached with size left only when fewer than 8 bits are buffered. After align() that
        // means none, so reading straight from the input buffer keeps the bytes in order.
        while (size > 0) {
            if (pos_ == len_ && !refill()) return false;
            const std::size_t n = std::min(size, len_ - pos_);
            for (std::size_t i = 0; i < n; ++i)
                if (!put(buffer_[pos_ + i])) return false;
            pos_ += n;
            size -= n;
        }
        return true;
    }

  private:
    // False means either the end of the input or a read error; error_ tells them apart. Both are
    // final, and the read callback is not called again.
    bool refill() {
        if (ended_) return false;
        auto got = read_(buffer_.data(), buffer_.size());
        if (!got) {
            error_ = std::move(got.error());
            ended_ = true;
            return false;
        }
        if (*got == 0 || *got > buffer_.size()) {
            ended_ = true;
            return false;
        }
        pos_ = 0;
        len_ = *got;
        return true;
    }

    // Held by reference, so the callback must outlive this object.
    const Deflate64Read& read_;
    std::vector<uint8_t> buffer_;
    std::size_t pos_ = 0, len_ = 0;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
    unsigned padding_ = 0;
    bool ended_ = false;
    std::optional<std::string> error_;
};

// A canonical Huffman code as one lookup on 15 bits: each slot holds symbol << 4 | length,
// 0 for bit patterns no code starts with.
class Table {
  public:
    Table() : slots_(std::size_t{1} << kMaxBits) {}

    // False for an over-subscribed set of lengths; an incomplete set is allowed (its unused
    // patterns stay empty and reading one is damage).
    bool build(const uint8_t* lengths, std::size_t n) {
        std::array<uint16_t, kMaxBits + 1> count{};
        for (std::size_t i = 0; i < n; ++i) ++count[lengths[i]];
        count[0] = 0;
        // left counts the codes still free at each length: it doubles per extra bit and loses the
        // codes used. Three codes of length 1 give 2 - 3 = -1, more than the bits can tell apart.
        int left = 1;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            left <<= 1;
            left -= count[len];
            if (left < 0) return false;
        }
        // First code of each length, shorter codes first. Lengths 2, 1, 3, 3 for symbols 0 to 3
        // give the codes 10, 0, 110 and 111.
        std::array<uint32_t, kMaxBits + 2> next{};
        uint32_t code = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        std::fill(slots_.begin(), slots_.end(), 0);
        for (std::size_t sym = 0; sym < n; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            const uint32_t c = next[len]++;
            // Huffman codes are sent from their top bit while BitInput delivers the lowest bit
            // first, so the code is mirrored to match what peek() returns: 110 becomes 011.
            uint32_t reversed = 0;
            for (unsigned b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
            const uint16_t slot = static_cast<uint16_t>((sym << 4) | len);
            // The bits above the code belong to whatever follows, so each combination of them gets
            // the same slot. A 3-bit code mirrored to 3 fills slots 3, 11, 19 and so on.
            for (uint32_t k = reversed; k < slots_.size(); k += (1u << len)) slots_[k] = slot;
        }
        return true;
    }

    // The next symbol, or -1 for a pattern of no code.
    int decode(BitInput& in) const {
        // Asks for 15 bits even when the code is shorter, so padding near the end of the stream is
        // normal; only the code's own length is dropped. A read error also gives -1, which is why
        // callers look at error() before judging the symbol.
        if (!in.need(kMaxBits)) return -1;
        const uint16_t slot = slots_[in.peek(kMaxBits)];
        if (slot == 0) return -1;
        in.drop(slot & 15u);
        return slot >> 4;
    }

  private:
    std::vector<uint16_t> slots_;
};

class Inflater {
  public:
    Inflater(const Deflate64Read& read, const Deflate64Write& write, uint64_t cap)
        : in_(read), write_(write), cap_(cap), window_(kWindow + kFlush) {}

    // Each block starts with one bit for "last block" and two for its type. The window carries
    // over between blocks, so matches may reach into earlier ones. Input after the final block is
    // not interpreted.
    Result<uint64_t> run() {
        for (bool last = false; !last;) {
            if (!in_.need(3)) return fail_read();
            last = in_.peek(1) != 0;
            const uint32_t type = (in_.peek(3) >> 1) & 3u;
            in_.drop(3);
            if (in_.overran()) return fail(kTruncated);
            Status block;
            if (type == 0) {
                block = stored();
            } else if (type == 1) {
                block = fixed();
            } else if (type == 2) {
                block = dynamic();
            } else {
                return fail(kDamaged);
            }
            if (!block) return fail(std::move(block.error()));
        }
        if (auto flushed = flush(); !flushed) return fail(std::move(flushed.error()));
        return total_;
    }

  private:
    Result<uint64_t> fail_read() { return fail(in_.error() ? *in_.error() : std::string(kTruncated)); }

    // Bytes from flushed_ to pos_ are decoded but not yet written. With nothing pending the
    // callback is not called, so empty output causes no write.
    Status flush() {
        if (pos_ > flushed_) {
            if (auto w = write_(window_.data() + flushed_, pos_ - flushed_); !w) return w;
        }
        flushed_ = pos_;
        return {};
    }

    // Writes out what is pending and keeps only the last window's worth for back-references.
    Status slide() {
        if (auto w = flush(); !w) return w;
        std::memmove(window_.data(), window_.data() + pos_ - kWindow, kWindow);
        pos_ = kWindow;
        flushed_ = kWindow;
        return {};
    }

    Status put(uint8_t byte) {
        // Checked before storing, so exactly cap_ bytes are accepted and the next one fails.
        if (total_ >= cap_) return fail(kInflatedTooLarge);
        window_[pos_++] = byte;
        ++total_;
        if (pos_ == window_.size()) return slide();
        return {};
    }

    Status copy(uint32_t distance, uint32_t length) {
        // The first test refuses a match reaching before the start of the output. Together they
        // keep the source inside the buffer, since after a slide at least kWindow bytes lie in
        // front of pos_.
        if (distance > total_ || distance > kWindow) return fail(kDamaged);
        if (length > cap_ - total_) return fail(kInflatedTooLarge);
        while (length > 0) {
            const std::size_t n = std::min<std::size_t>(length, window_.size() - pos_);
            uint8_t* out = window_.data() + pos_;
            const uint8_t* from = out - distance;
            // Must run forward one byte at a time, because source and target may overlap: after
            // "ab", distance 2 and length 5 append "ababa". memcpy or memmove would not repeat the
            // pattern.
            for (std::size_t i = 0; i < n; ++i) out[i] = from[i];
            pos_ += n;
            total_ += n;
            length -= static_cast<uint32_t>(n);
            // Sliding as soon as the buffer is full leaves room for at least one byte in each
            // round, so the loop moves on. The distance stays valid because pos_ moves along with
            // the data.
            if (pos_ == window_.size())
                if (auto s = slide(); !s) return s;
        }
        return {};
    }

    Status stored() {
        in_.align();
        if (!in_.need(32)) return fail(*in_.error());
        const uint32_t len = in_.peek(16);
        in_.drop(16);
        const uint32_t nlen = in_.peek(16);
        in_.drop(16);
        if (in_.overran()) return fail(kTruncated);
        // The length is stored twice, the second time with its bits inverted: 5 is followed by
        // 0xfffa.
        if ((len ^ 0xffffu) != nlen) return fail(kDamaged);
        // copy_bytes answers only true or false, so a failure of put() is kept here to tell it
        // from input that ended.
        std::optional<std::string> put_error;
        const bool copied = in_.copy_bytes(len, [&](uint8_t b) {
            if (auto p = put(b); !p) {
                put_error = std::move(p.error());
                return false;
            }
            return true;
        });
        if (put_error) return fail(std::move(*put_error));
        if (!copied) return fail(in_.error() ? *in_.error() : std::string(kTruncated));
        return {};
    }

    Status fixed() {
        // Deflate's preset lengths. Both sets use up their code space exactly, so build() cannot
        // refuse them. Symbols 286 and 287 get codes too, and codes() rejects them when they
        // appear.
        std::array<uint8_t, 288> lit{};
        for (std::size_t i = 0; i < 144; ++i) lit[i] = 8;
        for (std::size_t i = 144; i < 256; ++i) lit[i] = 9;
        for (std::size_t i = 256; i < 280; ++i) lit[i] = 7;
        for (std::size_t i = 280; i < 288; ++i) lit[i] = 8;
        std::array<uint8_t, 32> dist{};
        dist.fill(5);
        lit_.build(lit.data(), lit.size());
        dist_.build(dist.data(), dist.size());
        return codes();
    }

    Status dynamic() {
        if (!in_.need(14)) return fail(*in_.error());
        const unsigned nlen = in_.peek(5) + 257;
        in_.drop(5);
        const unsigned ndist = in_.peek(5) + 1;
        in_.drop(5);
        const unsigned ncode = in_.peek(4) + 4;
        in_.drop(4);
        if (nlen > 286) return fail(kDamaged);
        std::array<uint8_t, 19> code_lengths{};
        for (unsigned i = 0; i < ncode; ++i) {
            if (!in_.need(3)) return fail(*in_.error());
            // Only ncode lengths are sent, in this special order; the others stay 0, meaning
            // unused.
            code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in_.peek(3));
            in_.drop(3);
        }
        if (in_.overran()) return fail(kTruncated);
        Table lengths_code;
        if (!lengths_code.build(code_lengths.data(), code_lengths.size())) return fail(kDamaged);

        // Literal and distance lengths form one run, because a repeat may cross from the first set
        // into the second. They are split at nlen afterwards.
        std::array<uint8_t, 286 + 32> lengths{};
        unsigned i = 0;
        while (i < nlen + ndist) {
            const int sym = lengths_code.decode(in_);
            if (in_.error()) return fail(*in_.error());
            if (sym < 0) return fail(kDamaged);
            if (in_.overran()) return fail(kTruncated);
            if (sym < 16) {
                lengths[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            // Seven bits cover the longest of the three repeat fields; each branch drops only what
            // it used.
            if (!in_.need(7)) return fail(*in_.error());
            if (sym == 16) {
                if (i == 0) return fail(kDamaged);
                value = lengths[i - 1];
                repeat = 3 + in_.peek(2);
                in_.drop(2);
            } else if (sym == 17) {
                repeat = 3 + in_.peek(3);
                in_.drop(3);
            } else {
                repeat = 11 + in_.peek(7);
                in_.drop(7);
            }
            if (in_.overran()) return fail(kTruncated);
            if (i + repeat > nlen + ndist) return fail(kDamaged);
            while (repeat-- > 0) lengths[i++] = value;
        }
        // A block with no end-of-block code could never end.
        if (lengths[256] == 0) return fail(kDamaged);
        if (!lit_.build(lengths.data(), nlen)) return fail(kDamaged);
        if (!dist_.build(lengths.data() + nlen, ndist)) return fail(kDamaged);
        return codes();
    }

    // Decodes symbols until the end-of-block code, 256. lit_ and dist_ must have been built for
    // this block.
    Status codes() {
        for (;;) {
            const int sym = lit_.decode(in_);
            if (in_.error()) return fail(*in_.error());
            if (sym < 0) return fail(kDamaged);
            if (in_.overran()) return fail(kTruncated);
            if (sym < 256) {
                if (auto p = put(static_cast<uint8_t>(sym)); !p) return p;
                continue;
            }
            if (sym == 256) return {};
            const unsigned li = static_cast<unsigned>(sym) - 257;
            if (li >= kLengthBase.size()) return fail(kDamaged);
            // need() fails only on a read error, so error() holds a value here. With no extra
            // bits, need(0) and peek(0) leave the base as it is.
            if (!in_.need(kLengthExtra[li])) return fail(*in_.error());
            const uint32_t length = kLengthBase[li] + in_.peek(kLengthExtra[li]);
            in_.drop(kLengthExtra[li]);
            const int dsym = dist_.decode(in_);
            if (in_.error()) return fail(*in_.error());
            if (dsym < 0 || static_cast<std::size_t>(dsym) >= kDistBase.size()) return fail(kDamaged);
            if (!in_.need(kDistExtra[dsym])) return fail(*in_.error());
            const uint32_t distance = kDistBase[dsym] + in_.peek(kDistExtra[dsym]);
            in_.drop(kDistExtra[dsym]);
            if (in_.overran()) return fail(kTruncated);
            if (auto c = copy(distance, length); !c) return c;
        }
    }

    BitInput in_;
    const Deflate64Write& write_;
    uint64_t cap_;
    std::vector<uint8_t> window_;
    std::size_t pos_ = 0, flushed_ = 0;
    uint64_t total_ = 0;
    Table lit_, dist_;
};

}  // namespace

Result<uint64_t> inflate64(const Deflate64Read& read, const Deflate64Write& write, uint64_t cap) {
    Inflater inflater(read, write, cap);
    return inflater.run();
}

}  // namespace archives
