/*
 * Reads the facts of a TIFF's first directory and decides from them whether a JPEG could stand for
 * the scan. `read_tiff_facts` opens a path and hands the descriptor to `read_tiff_facts_fd`, which
 * checks the header, has the directories walked and fills a `TiffFacts`; no pixel is decoded.
 * `classify` then works on those facts alone, without touching the file. A tag that is absent
 * stays visible as an empty list or optional where the verdict depends on it, so a missing bit
 * depth or colour layout keeps the TIFF instead of being guessed.
 */
#include "tiffconvert/structure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "imaging/decode_tiff.h"

namespace tiffconvert {

namespace {

constexpr uint16_t kIccProfileTag = 34675;
constexpr uint16_t kNewSubfileTypeTag = 254;
// An XMP packet or colour profile longer than this is not a scan's metadata.
constexpr uint64_t kMaxBlob = uint64_t{16} << 20;

using decode::ByteOrder;
using decode::TiffDirectory;

std::unexpected<TiffReadError> read_failure(TiffReadError::Kind kind, std::string detail = {}) {
    return std::unexpected(TiffReadError{kind, std::move(detail)});
}

// None when the tag is absent or yields no numbers, so a caller can tell a missing tag from a
// stored 0.
std::optional<uint32_t> first_value(const TiffDirectory& dir, ByteOrder order, uint16_t tag) {
    const auto values = decode::tiff_uints(dir, order, tag);
    if (values.empty()) return std::nullopt;
    return values.front();
}

// Keeps one entry for each value, in order: `classify` counts the extra samples and looks at every
// channel's bit depth.
std::vector<uint16_t> low_halves(const TiffDirectory& dir, ByteOrder order, uint16_t tag) {
    std::vector<uint16_t> out;
    for (uint32_t v : decode::tiff_uints(dir, order, tag)) out.push_back(static_cast<uint16_t>(v));
    return out;
}

// The whole value of a byte-like tag, read again when it outgrew the directory reader's
// per-value limit; none when it cannot be read whole.
std::optional<std::vector<uint8_t>> whole_value(const decode::TiffDirectories& tiff, const TiffDirectory& dir,
                                                uint16_t tag) {
    const auto it = dir.find(tag);
    if (it == dir.end()) return std::nullopt;
    const decode::TiffEntry& e = it->second;
    uint64_t width = 0;
    // Bytes per value for each TIFF field type. A type outside these has no known length here, so
    // its value counts as unreadable.
    switch (e.type) {
        case 1: case 2: case 6: case 7: width = 1; break;
        case 3: case 8: width = 2; break;
        case 4: case 9: case 11: width = 4; break;
        case 5: case 10: case 12: width = 8; break;
        default: return std::nullopt;
    }
    // Widened before multiplying: a damaged count of 600,000,000 at 8 bytes is 4,800,000,000,
    // which would wrap in 32 bits and could pass the limit below.
    const uint64_t size = uint64_t{e.count} * width;
    // Equal lengths mean the directory reader already holds the whole value, so the file is not
    // read again and the 16 MiB limit does not come into play.
    if (size == e.value.size()) return e.value;
    // Checked before the read, so a false count cannot ask for gigabytes. With no offset recorded
    // there is no place to read the rest from.
    if (size > kMaxBlob || e.data_offset == 0) return std::nullopt;
    return decode::read_exact_at(tiff.file, e.data_offset, size);
}

// The caller asks only when the chain is damaged; `None` gives an empty text.
std::string damage_sentence(decode::ChainDamage damage) {
    switch (damage) {
        case decode::ChainDamage::Cycle: return "IFD chain cycle";
        case decode::ChainDamage::TooManyDirectories:
            return "more than 64 chained IFDs \u2014 bailing out rather than trusting it";
        case decode::ChainDamage::TooManyEntries: return "an IFD claims more than 512 entries";
        case decode::ChainDamage::TruncatedEntries: return "truncated IFD entry";
        case decode::ChainDamage::None: break;
    }
    return {};
}

}  // namespace

// `detail` completes the sentence for three of the kinds; `NotTiff` needs none, and `read_failure`
// leaves it empty there.
std::string TiffReadError::text() const {
    switch (kind) {
        case Kind::NotTiff: return "not a TIFF file";
        case Kind::Malformed: return "malformed TIFF: " + detail;
        case Kind::Io: return "I/O error: " + detail;
        case Kind::Decode: return "decode failed: " + detail;
    }
    return detail;
}

std::expected<TiffFacts, TiffReadError> read_tiff_facts(const std::filesystem::path& path) {
    // Never blocks on a pipe or a device: those are no TIFF files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return read_failure(TiffReadError::Kind::Io, std::strerror(errno));
    struct stat st{};
    // Asked of the open descriptor, not the name, so the file checked is the very one read
    // afterwards, even if the name is given to another file meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return read_failure(TiffReadError::Kind::NotTiff);
    }
    return read_tiff_facts_fd(fd);
}

// Takes over `fd`: it is closed here on each early return, and `read_tiff_directories_fd` has it
// from there on. A caller must not close it again, since its number may by then belong to another
// open file.
std::expected<TiffFacts, TiffReadError> read_tiff_facts_fd(int fd) {
    uint8_t h[8];
    ssize_t got;
    do got = ::pread(fd, h, sizeof h, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Saved first, because `close` may change `errno`.
        const int err = errno;
        ::close(fd);
        return read_failure(TiffReadError::Kind::Io, std::strerror(err));
    }
    // Classic TIFF only: a BigTIFF (43) has 64-bit offsets this reader does not walk.
    const bool little = got == 8 && std::memcmp(h, "II\x2A\x00", 4) == 0;
    const bool big = got == 8 && std::memcmp(h, "MM\x00\x2A", 4) == 0;
    if (!little && !big) {
        ::close(fd);
        return read_failure(TiffReadError::Kind::NotTiff);
    }
    auto tiff = decode::read_tiff_directories_fd(fd);
    if (!tiff) return read_failure(TiffReadError::Kind::Io, "the file could not be read");
    // Damage anywhere in the chain refuses the file, even when its first directory was read well:
    // with the chain cut short, the count of pages could not be relied on.
    if (tiff->chain_damage != decode::ChainDamage::None)
        return read_failure(TiffReadError::Kind::Malformed, damage_sentence(tiff->chain_damage));

    TiffFacts facts;
    // The length of the chain, not the size of `directories`, which holds SubIFDs as well.
    facts.ifd_count = tiff->chain_length;
    // With no directory there is no first one to look at. The facts go back without bit depths or
    // photometric value, which `classify` answers by keeping the TIFF.
    if (tiff->chain_length == 0) return facts;
    // The walk reads SubIFDs before the next directory of the chain, so the first
    // directory is always the first one read.
    const TiffDirectory& dir = tiff->directories.front();
    const ByteOrder order = tiff->order;
    facts.bits_per_sample = low_halves(dir, order, tiff_tags::BitsPerSample);
    facts.extra_samples = low_halves(dir, order, tiff_tags::ExtraSamples);
    // An XMP tag of length zero gives an empty text here, while an empty colour profile below is
    // left unset. Either one too long or not readable whole is left unset too, and the other facts
    // are still read.
    if (auto xmp = whole_value(*tiff, dir, tiff_tags::XMLPacket)) facts.xmp = std::string(xmp->begin(), xmp->end());
    if (auto icc = whole_value(*tiff, dir, kIccProfileTag); icc && !icc->empty()) facts.icc_profile = std::move(*icc);
    if (auto v = first_value(dir, order, tiff_tags::PhotometricInterpretation)) facts.photometric = static_cast<uint16_t>(*v);
    facts.width = first_value(dir, order, tiff_tags::ImageWidth).value_or(0);
    facts.height = first_value(dir, order, tiff_tags::ImageLength).value_or(0);
    // A stored 0 is treated like a missing tag, here and for the compression below: the field
    // keeps its default.
    if (auto v = first_value(dir, order, tiff_tags::SamplesPerPixel); v && static_cast<uint16_t>(*v) != 0)
        facts.samples_per_pixel = static_cast<uint16_t>(*v);
    if (auto v = first_value(dir, order, tiff_tags::Compression); v && static_cast<uint16_t>(*v) != 0)
        facts.compression = static_cast<uint16_t>(*v);
    // Only the lowest bit marks a reduced-size image, so 1 and 3 set the flag and 2 does not.
    if (auto v = first_value(dir, order, kNewSubfileTypeTag); v && (*v & 1u) != 0) facts.first_is_preview = true;
    // SubIFDs count as a sign of a preview whatever the tag above says, since the full picture may
    // be in one of them.
    if (dir.contains(tiff_tags::SubIFDs)) facts.first_is_preview = true;
    return facts;
}

// Each test adds its own reason, so a file can collect several: four samples with an extra channel
// earns one for the channel and one for the count. `reasons` and `plain` get their sentences in
// pairs and must stay in step. The verdict itself comes from `converts` further down, which
// repeats the conditions, so a new rule has to go in both places.
TiffVerdict classify(const TiffFacts& f) {
    std::vector<std::string> reasons, plain;
    if (f.ifd_count > 1) {
        reasons.push_back(fmt::format(
            "{} chained IFDs found (layered or multi-page TIFF) \u2014 DNG has no layer concept, so a clean DNG "
            "would need the layers flattened first, a lossy step this build will not take silently. Keeping the "
            "TIFF unconverted.",
            f.ifd_count));
        plain.push_back(fmt::format("This file holds {} pages or layers. A JPEG holds one picture, so making one would "
                                    "drop the rest: it stays a TIFF.",
                                    f.ifd_count));
    }
    if (!f.extra_samples.empty()) {
        reasons.push_back(fmt::format(
            "ExtraSamples tag present ({} channel(s)) \u2014 an alpha or other extra channel. Neither JPEG nor a "
            "straightforward DNG carries it, so nothing is dropped silently. Keeping the TIFF unconverted.",
            f.extra_samples.size()));
        plain.push_back("This file has a see-through layer or another extra channel a JPEG cannot hold: it stays a TIFF.");
    }
    if (!f.bits_per_sample.empty()) {
        // The deepest channel decides: {8, 8, 16} is reported as 16-bit, since one deep channel is
        // enough to lose shades.
        const uint16_t largest = *std::max_element(f.bits_per_sample.begin(), f.bits_per_sample.end());
        if (largest > 8) {
            reasons.push_back(fmt::format(
                "{}-bit-per-channel data \u2014 an 8-bit JPEG would throw away real tonal range. The honest "
                "higher-fidelity target is a \"linear DNG\" (DNG's non-mosaiced wrapper for already-rendered "
                "pixel data: it only needs the DNGVersion/DNGBackwardVersion tags plus the standard baseline image "
                "tags \u2014 no colour-filter-array pattern or sensor calibration data, since this is not raw "
                "sensor output). This build does not yet include a DNG encoder, so the honest action is to keep "
                "the TIFF unconverted rather than downgrade it.",
                largest));
            plain.push_back(fmt::format("This is a {}-bit scan. A JPEG keeps 8 bits per colour and would lose the finer "
                                        "shades the scanner caught: it stays a TIFF.",
                                        largest));
        }
    } else {
        reasons.push_back("BitsPerSample tag is missing \u2014 refusing to guess a bit depth. Keeping the TIFF unconverted.");
        plain.push_back("This file does not say how finely it records each colour, and Orrerium will not guess: it stays a TIFF.");
    }
    // An alpha channel makes 4 samples of a colour scan and 2 of a grey one, so such files usually
    // stop here as well as at the extra samples.
    if (f.samples_per_pixel != 1 && f.samples_per_pixel != 3) {
        reasons.push_back(fmt::format(
            "{} samples per pixel is neither 1 (grayscale) nor 3 (RGB) \u2014 CMYK/multi-ink or unusual channel "
            "layouts need colour-managed handling this build does not attempt. Keeping the TIFF unconverted.",
            f.samples_per_pixel));
        plain.push_back(fmt::format("This file has {} colour channels (a printing layout such as CMYK), not grey or "
                                    "red-green-blue: it stays a TIFF.",
                                    f.samples_per_pixel));
    }
    if (f.photometric) {
        // 0 and 1 are the two grey layouts and 2 is RGB; a palette file, stored as 3, is the first
        // to be refused.
        if (*f.photometric > 2) {
            reasons.push_back(fmt::format(
                "PhotometricInterpretation {} is not WhiteIsZero/BlackIsZero/RGB (0/1/2) \u2014 Palette, YCbCr, "
                "CMYK and Lab TIFFs are not treated as \"flat photographic\" by this rule. Keeping the TIFF "
                "unconverted.",
                *f.photometric));
            plain.push_back("This file keeps its colours as a palette or a printing or colour-science layout, not as a "
                            "plain grey or colour photograph: it stays a TIFF.");
        }
    } else {
        reasons.push_back("PhotometricInterpretation tag is missing \u2014 refusing to guess. Keeping the TIFF unconverted.");
        plain.push_back("This file does not say how its colours are stored, and Orrerium will not guess: it stays a TIFF.");
    }
    // A small preview first and the scan itself elsewhere: a JPEG of the first picture would
    // keep only the preview.
    if (f.first_is_preview) {
        reasons.push_back(fmt::format(
            "The first image ({}x{}) is a reduced-resolution preview or has its full image in SubIFDs \u2014 a JPEG of "
            "it would keep only the preview. Keeping the TIFF unconverted.",
            f.width, f.height));
        plain.push_back(fmt::format("The first picture in this file is only a {}\u00d7{} preview of the scan; a JPEG "
                                    "made from it would lose the scan itself: it stays a TIFF.",
                                    f.width, f.height));
    }
    // Stricter than the test above, which objects only to more than 8 bits: here every channel
    // must have exactly 8, so {1} and {4} fail without having earned a reason.
    const bool eight_bit = !f.bits_per_sample.empty() &&
                           std::all_of(f.bits_per_sample.begin(), f.bits_per_sample.end(), [](uint16_t b) { return b == 8; });
    // A scan with one directory, bits {8, 8, 8}, 3 samples and photometric 2 passes every part.
    // The check that `photometric` is set must stand before the one that reads it.
    const bool converts = (f.samples_per_pixel == 1 || f.samples_per_pixel == 3) && f.extra_samples.empty() &&
                          f.ifd_count < 2 && f.photometric && *f.photometric <= 2 && eight_bit && !f.first_is_preview;
    // When no test above spoke, the shallow bit depth is what stopped the file, as with a 1-bit
    // fax page. Only `plain` gets a sentence for that; `reasons` stays empty, so a caller must not
    // count on its first entry.
    if (!converts) {
        if (plain.empty())
            plain.push_back("This file keeps only a few shades per colour (a fax or line-art scan) and is "
                            "already small: it stays a TIFF.");
        return {true, std::move(reasons), std::move(plain)};
    }
    // The leading false means the scan need not be kept as a TIFF. Both lists then hold one
    // sentence saying what will be made, not an objection.
    return {false,
            {fmt::format("Flat 8-bit, {}-channel, single-IFD photographic TIFF ({}x{}) \u2014 converting to JPEG at "
                         "the Quick-View quality setting.",
                         f.samples_per_pixel, f.width, f.height)},
            {fmt::format("A one-page {} scan of {}\u00d7{} pixels: it becomes a JPEG at your Quick-View quality.",
                         f.samples_per_pixel == 1 ? "black-and-white" : "colour", f.width, f.height)}};
}

}  // namespace tiffconvert
