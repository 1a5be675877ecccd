// The TIFF structure reader and the rule of what converts, over files libtiff writes and
// over hostile ones built byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/libtiff_files.h"
#include "support/temp_dir.h"
#include "support/tiff_builder.h"
#include "tiffconvert/structure.h"

namespace tiffconvert_structure_test {

namespace fs = std::filesystem;
using tiffconvert::TiffReadError;

// Binary mode keeps the bytes exactly as given. The stream closes with the statement, so the file
// is complete when the caller reads it.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// 40x30 is the size a Shape has when a case sets none. These constants are compared whole with the
// verdict's reasons, so a change of wording or punctuation in the rule has to be made here too.
const std::string kFlatRgb =
    "Flat 8-bit, 3-channel, single-IFD photographic TIFF (40x30) \u2014 converting to JPEG at the Quick-View quality setting.";
const std::string kSixteenBit =
    "16-bit-per-channel data \u2014 an 8-bit JPEG would throw away real tonal range. The honest higher-fidelity target "
    "is a \"linear DNG\" (DNG's non-mosaiced wrapper for already-rendered pixel data: it only needs the "
    "DNGVersion/DNGBackwardVersion tags plus the standard baseline image tags \u2014 no colour-filter-array pattern or "
    "sensor calibration data, since this is not raw sensor output). This build does not yet include a DNG encoder, so "
    "the honest action is to keep the TIFF unconverted rather than downgrade it.";
// The value is the raw tag number, not a name: the cases below use 3 for palette and 5 for CMYK.
std::string photometric_sentence(int v) {
    return "PhotometricInterpretation " + std::to_string(v) +
           " is not WhiteIsZero/BlackIsZero/RGB (0/1/2) \u2014 Palette, YCbCr, CMYK and Lab TIFFs are not treated as "
           "\"flat photographic\" by this rule. Keeping the TIFF unconverted.";
}
const std::string kFourSamples =
    "4 samples per pixel is neither 1 (grayscale) nor 3 (RGB) \u2014 CMYK/multi-ink or unusual channel layouts need "
    "colour-managed handling this build does not attempt. Keeping the TIFF unconverted.";
const std::string kTwoPages =
    "2 chained IFDs found (layered or multi-page TIFF) \u2014 DNG has no layer concept, so a clean DNG would need the "
    "layers flattened first, a lossy step this build will not take silently. Keeping the TIFF unconverted.";
const std::string kAlpha =
    "ExtraSamples tag present (1 channel(s)) \u2014 an alpha or other extra channel. Neither JPEG nor a "
    "straightforward DNG carries it, so nothing is dropped silently. Keeping the TIFF unconverted.";
const std::string kNoBits = "BitsPerSample tag is missing \u2014 refusing to guess a bit depth. Keeping the TIFF unconverted.";
const std::string kNoPhotometric = "PhotometricInterpretation tag is missing \u2014 refusing to guess. Keeping the TIFF unconverted.";

// Each case is written by libtiff, read back into facts and classified. The reasons are compared
// as a whole list, so their number and order count as well as their words.
TEST(TiffRule, FilesLibtiffWritesGetTheirVerdictsAndSentences) {
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        libtiff_files::Shape shape;
        bool keep;
        std::vector<std::string> reasons;
    };
    // Fields not named keep their defaults, which make the 8-bit, one-page RGB file of the first
    // case.
    libtiff_files::Shape grey{.samples = 1, .photometric = PHOTOMETRIC_MINISBLACK};
    libtiff_files::Shape big_endian_lzw{.big_endian = true, .compression = COMPRESSION_LZW};
    // One file can have several reasons. CMYK fails on its 4 samples and then on photometric 5;
    // alpha gives the ExtraSamples sentence first and then the one for 4 samples, since the extra
    // channel counts as a sample. The 1-bit fax is kept with no reason at all, so an empty list
    // must not be read as "converts": only keep decides.
    const std::vector<Case> cases = {
        {"8-bit RGB", {}, false, {kFlatRgb}},
        {"8-bit RGB, big-endian and LZW", big_endian_lzw, false, {kFlatRgb}},
        {"8-bit grey", grey, false,
         {"Flat 8-bit, 1-channel, single-IFD photographic TIFF (40x30) \u2014 converting to JPEG at the Quick-View "
          "quality setting."}},
        {"16-bit RGB", {.bits = 16}, true, {kSixteenBit}},
        {"palette", {.samples = 1, .photometric = PHOTOMETRIC_PALETTE}, true, {photometric_sentence(3)}},
        {"CMYK", {.samples = 4, .photometric = PHOTOMETRIC_SEPARATED}, true, {kFourSamples, photometric_sentence(5)}},
        {"two pages", {.pages = 2}, true, {kTwoPages}},
        {"RGB with alpha", {.alpha = true}, true, {kAlpha, kFourSamples}},
        {"1-bit fax", {.samples = 1, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / "scan.tif";
        libtiff_files::write(p, c.shape);
        auto facts = tiffconvert::read_tiff_facts(p);
        // The error text is printed on failure; the test must stop here, because the next line
        // dereferences the facts.
        ASSERT_TRUE(facts) << facts.error().text();
        const auto verdict = tiffconvert::classify(*facts);
        EXPECT_EQ(verdict.keep, c.keep);
        EXPECT_EQ(verdict.reasons, c.reasons);
    }
}

// The verdict carries a second list, plain, beside the technical reasons. The fax has a sentence
// here although its reasons list is empty.
TEST(TiffRule, EveryVerdictIsSaidInTheWordsOfSomeoneWhoScannedAPhoto) {
    testing_support::TempDir dir;
    const struct {
        const char* name;
        libtiff_files::Shape shape;
        std::vector<std::string> plain;
    } cases[] = {
        {"8-bit RGB", {}, {"A one-page colour scan of 40×30 pixels: it becomes a JPEG at your Quick-View quality."}},
        {"16-bit RGB", {.bits = 16},
         {"This is a 16-bit scan. A JPEG keeps 8 bits per colour and would lose the finer shades the scanner caught: it "
          "stays a TIFF."}},
        {"two pages", {.pages = 2},
         {"This file holds 2 pages or layers. A JPEG holds one picture, so making one would drop the rest: it stays a "
          "TIFF."}},
        {"CMYK", {.samples = 4, .photometric = PHOTOMETRIC_SEPARATED},
         {"This file has 4 colour channels (a printing layout such as CMYK), not grey or red-green-blue: it stays a TIFF.",
          "This file keeps its colours as a palette or a printing or colour-science layout, not as a plain grey or "
          "colour photograph: it stays a TIFF."}},
        {"1-bit fax", {.samples = 1, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE},
         {"This file keeps only a few shades per colour (a fax or line-art scan) and is already small: it stays a TIFF."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / "scan.tif";
        libtiff_files::write(p, c.shape);
        auto facts = tiffconvert::read_tiff_facts(p);
        ASSERT_TRUE(facts) << facts.error().text();
        const auto verdict = tiffconvert::classify(*facts);
        EXPECT_EQ(verdict.plain, c.plain);
        // This holds apart from the exact texts above: if a sentence and its expected text were
        // reworded together, a technical term slipped into both would still fail.
        for (const auto& sentence : verdict.plain)
            for (const char* jargon : {"IFD", "DNG", "Photometric", "BitsPerSample", "ExtraSamples", "samples per pixel"})
                EXPECT_EQ(sentence.find(jargon), std::string::npos) << sentence;
    }
}

TEST(TiffRule, BigTiffAndOtherSignaturesAreNotTiff) {
    testing_support::TempDir dir;
    const fs::path big = dir.path() / "big.tif";
    libtiff_files::write(big, {.bigtiff = true});
    const fs::path seven = dir.path() / "seven.tif";
    // A correct little-endian start that is one byte short of the 8-byte TIFF header.
    write_bytes(seven, {'I', 'I', 42, 0, 8, 0, 0});
    const fs::path jpeg = dir.path() / "photo.tif";
    // JPEG bytes under a .tif name: the reader judges by content, not by the extension.
    write_bytes(jpeg, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1});
    for (const auto& p : {big, seven, jpeg}) {
        SCOPED_TRACE(p.filename().string());
        auto facts = tiffconvert::read_tiff_facts(p);
        ASSERT_FALSE(facts);
        EXPECT_EQ(facts.error().text(), "not a TIFF file");
    }
    auto missing = tiffconvert::read_tiff_facts(dir.path() / "gone.tif");
    ASSERT_FALSE(missing);
    // A file that cannot be opened has its own error kind, so a caller can tell it from one that
    // was read and is not a TIFF.
    EXPECT_EQ(missing.error().kind, TiffReadError::Kind::Io);
}

// A first directory holding what a flat RGB scan holds, BitsPerSample out of line.
std::vector<tiff_test::Entry> rgb_entries(const tiff_test::TiffBuilder& b) {
    // The tags are width 256, height 257, BitsPerSample 258, PhotometricInterpretation 262 and
    // SamplesPerPixel 277, in the ascending order TIFF asks for. Three 16-bit values take 6 bytes,
    // more than the 4 an entry can hold itself, so BitsPerSample is stored elsewhere and reached
    // by an offset.
    return {b.longs(256, {40}), b.longs(257, {30}), b.shorts(258, {8, 8, 8}), b.shorts(262, {2}), b.shorts(277, {3})};
}

TEST(TiffRule, AScanWhoseFirstPictureIsOnlyAPreviewStaysATiff) {
    // A scanner's small preview first, the scan itself in a sub-directory or marked as the
    // full picture elsewhere: a JPEG of the first picture would be a 160 x 120 thumbnail.
    testing_support::TempDir dir;
    // Tag 254 is NewSubfileType and 330 is SubIFDs. Either one alone, on an otherwise convertible
    // RGB directory, has to be enough to keep the file.
    for (const uint16_t marker : {uint16_t{254}, uint16_t{330}}) {
        SCOPED_TRACE(marker);
        tiff_test::TiffBuilder b;
        auto entries = rgb_entries(b);
        // Bit 0 of NewSubfileType, set by the value 1, marks a reduced-resolution picture. The 330
        // entry points to a sub-directory.
        entries.push_back(marker == 254 ? b.longs(254, {1}) : b.longs(330, {8}));
        // The marker was appended last, but 254 belongs before 256; sorting restores the ascending
        // tag order.
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.tag < y.tag; });
        b.add_ifd(std::move(entries));
        write_bytes(dir / "scan.tif", b.build());
        auto facts = tiffconvert::read_tiff_facts(dir / "scan.tif");
        ASSERT_TRUE(facts) << facts.error().text();
        EXPECT_TRUE(facts->first_is_preview);
        const auto verdict = tiffconvert::classify(*facts);
        EXPECT_TRUE(verdict.keep);
        // Exactly one sentence, so nothing else about the file caused the verdict; fatal because
        // the next line reads the first element.
        ASSERT_EQ(verdict.plain.size(), 1u);
        EXPECT_NE(verdict.plain[0].find("is only a"), std::string::npos) << verdict.plain[0];
    }
}

TEST(TiffReader, HostileChainsAreRefusedWithTheirSentence) {
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;  // empty: reads
        // Compared only when error is empty; the refused cases leave it at 0.
        uint64_t ifd_count = 0;
    };
    std::vector<Case> cases;
    {
        tiff_test::TiffBuilder b;
        const int first = b.add_ifd(rgb_entries(b));
        // The shortest possible loop: the directory names itself as the next one.
        b.set_next(first, first);
        cases.push_back({"points back to itself", b.build(), "malformed TIFF: IFD chain cycle"});
    }
    {
        tiff_test::TiffBuilder b(false);
        const int first = b.add_ifd(rgb_entries(b));
        // A one-entry directory is enough here, since only the links between directories matter.
        // The loop closes on the second step, so comparing a directory with itself alone would
        // miss it.
        const int second = b.add_ifd({b.shorts(258, {16})});
        b.set_next(first, second);
        b.set_next(second, first);
        cases.push_back({"a loop of two, big-endian", b.build(), "malformed TIFF: IFD chain cycle"});
    }
    // Both sides of the limit: 64 directories still read and are all counted, one more is refused.
    // No directory repeats, so the cycle check cannot be what stops the 65th.
    for (int n : {64, 65}) {
        tiff_test::TiffBuilder b;
        int prev = b.add_ifd(rgb_entries(b));
        for (int i = 1; i < n; ++i) {
            const int next = b.add_ifd({b.shorts(262, {2})});
            b.set_next(prev, next);
            prev = next;
        }
        if (n == 64) cases.push_back({"64 chained", b.build(), "", 64});
        else cases.push_back({"65 chained", b.build(), "malformed TIFF: more than 64 chained IFDs \u2014 bailing out rather than trusting it"});
    }
    {
        tiff_test::TiffBuilder b;
        b.add_ifd(rgb_entries(b));
        auto bytes = b.build();
        // Removes 4 + 12 = 16 bytes from the end. The directory still claims 5 entries while only
        // 4 are whole.
        bytes.resize(bytes.size() - 4 - 12);  // the next pointer and the last entry cut off
        cases.push_back({"entries cut off", bytes, "malformed TIFF: truncated IFD entry"});
    }
    {
        tiff_test::TiffBuilder b;
        b.add_ifd(rgb_entries(b));
        auto bytes = b.build();
        // Half of the 4-byte pointer is left. All entries are intact, so this counts as the end of
        // the chain, not as an error, and one directory is reported.
        bytes.resize(bytes.size() - 2);  // only the next pointer is cut
        cases.push_back({"next pointer cut off", bytes, "", 1});
    }
    {
        // An entry count of 60,000 in a file of a few hundred bytes.
        tiff_test::TiffBuilder b;
        b.add_ifd(rgb_entries(b));
        auto bytes = b.build();
        // Bytes 4 to 7 of the header hold the first directory's offset, low byte first. The lower
        // two are enough in a file this small.
        const std::size_t at = bytes[4] | (bytes[5] << 8);
        // The count is a 16-bit little-endian number: 0x60 followed by 0xEA is 0xEA60, or 60,000,
        // far above the 512 entries allowed.
        bytes[at] = 0x60;
        bytes[at + 1] = 0xEA;
        cases.push_back({"huge entry count", bytes, "malformed TIFF: an IFD claims more than 512 entries"});
    }
    {
        tiff_test::TiffBuilder b;
        b.add_ifd(rgb_entries(b));
        // An offset outside the file is no error either: the read succeeds with zero directories,
        // so callers have to expect facts with an ifd_count of 0.
        b.set_first_offset(0x7FFFFFF0);
        cases.push_back({"first directory past the end", b.build(), "", 0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / "hostile.tif";
        write_bytes(p, c.bytes);
        auto facts = tiffconvert::read_tiff_facts(p);
        if (c.error.empty()) {
            ASSERT_TRUE(facts) << facts.error().text();
            EXPECT_EQ(facts->ifd_count, c.ifd_count);
        } else {
            ASSERT_FALSE(facts);
            EXPECT_EQ(facts.error().text(), c.error);
        }
    }
}

TEST(TiffReader, ValuesThatCannotBeReadCountAsAbsentAndOnlyTheFirstDirectoryCounts) {
    testing_support::TempDir dir;
    tiff_test::TiffBuilder b;
    // BitsPerSample claims 2^30 values far past the end; Photometric is absent; the second
    // directory says 16 bits and CMYK, which must not leak into the facts.
    tiff_test::Entry bits = b.shorts(258, {8, 8, 8});
    // Only the count is changed. At 2 bytes a value it claims 2 GiB, so the reader has to check
    // the size against the file before it reads or reserves room for it.
    bits.count = 1u << 30;
    const int first = b.add_ifd({b.longs(256, {40}), b.longs(257, {30}), bits, b.shorts(277, {3})});
    const int second = b.add_ifd({b.shorts(258, {16, 16, 16, 16}), b.shorts(262, {5}), b.shorts(277, {4})});
    b.set_next(first, second);
    const fs::path p = dir.path() / "odd.tif";
    write_bytes(p, b.build());
    auto facts = tiffconvert::read_tiff_facts(p);
    ASSERT_TRUE(facts) << facts.error().text();
    // The unreadable value is dropped without failing the file, and the second directory's four
    // 16s do not fill the gap.
    EXPECT_TRUE(facts->bits_per_sample.empty());
    EXPECT_FALSE(facts->photometric);
    // 3 comes from the first directory; the second one says 4.
    EXPECT_EQ(facts->samples_per_pixel, 3);
    EXPECT_EQ(facts->ifd_count, 2u);
    const auto verdict = tiffconvert::classify(*facts);
    EXPECT_TRUE(verdict.keep);
    // The page count comes first, then the two missing tags. The three samples are acceptable and
    // add no reason.
    EXPECT_EQ(verdict.reasons, (std::vector<std::string>{kTwoPages, kNoBits, kNoPhotometric}));
}

TEST(TiffReader, AnXmpPacketLargerThanTheDirectoryReadersLimitIsReadWhole) {
    testing_support::TempDir dir;
    std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>";
    // 307,200 spaces between the opening and closing tags: a read that stopped at a smaller limit
    // would lose the closing tag and fail the comparison below.
    packet.append(300 * 1024, ' ');
    packet += "</x:xmpmeta>";
    const fs::path p = dir.path() / "xmp.tif";
    libtiff_files::write(p, {.xmp = packet});
    auto facts = tiffconvert::read_tiff_facts(p);
    ASSERT_TRUE(facts) << facts.error().text();
    ASSERT_TRUE(facts->xmp);
    EXPECT_EQ(*facts->xmp, packet);
}

}  // namespace tiffconvert_structure_test
