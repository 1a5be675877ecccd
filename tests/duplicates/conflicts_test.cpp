// The list of what is left to decide on the Duplicates page: the JPEG encoder quality read
// from real files and from hostile heads, the keep decision's order, held files with their
// match, open groups with their crown, pairs and notes, paging and filters through the
// dispatcher, and the past imports the review can be narrowed to.
#include <vips/vips.h>

#include <limits>

#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "imaging/decode.h"
#include "imaging/imaging.h"
#include "support/meta_fixtures.h"
#include "support/tiff_builder.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/library_test.h"

namespace duplicates_conflicts_test {

namespace fs = std::filesystem;
using conflicts::Chroma;
using conflicts::CopyCandidate;
using conflicts::KeepPick;
using core::Json;

// Gives back the bytes of a freshly encoded 64×48 JPEG, three bands by default or grey with one,
// so the tests know the quality and subsampling that went in. When the save fails the result is an
// empty vector, so callers see it as a missing estimate and not as an error here.
std::vector<uint8_t> jpeg_of(int quality, bool subsample, int bands = 3) {
    (void)imaging::start();
    const int w = 64, h = 48;
    std::vector<uint8_t> px;
    // Samples go in row by row with the bands of one pixel side by side, the layout libvips
    // expects of a memory image. The band term shifts each channel by 50, so a colour picture
    // really has colour in it: pixel (0, 0) is 0, 50, 100.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < bands; ++b) px.push_back(static_cast<uint8_t>((x * 7 + y * 13 + b * 50) % 256));
    // libvips takes its own copy of the pixels, so the image does not depend on how long px lives;
    // the reference it returns is dropped by the unref below.
    VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
    img->Type = bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    void* buf = nullptr;
    size_t len = 0;
    // The subsampling mode is passed explicitly because libvips otherwise picks it from the
    // quality, and the tests need to choose the two independently. The closing nullptr ends the
    // option list and must stay last.
    const int rc = vips_jpegsave_buffer(img, &buf, &len, "Q", quality, "subsample_mode",
                                        subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
    g_object_unref(img);
    std::vector<uint8_t> out;
    if (rc == 0) out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    // The encoded buffer belongs to the caller and comes from GLib's allocator, so it has to go
    // back through g_free once copied; after a failed save it is still null, which g_free accepts.
    g_free(buf);
    return out;
}

TEST(JpegQuality, ReadFromTheFilesOwnTables) {
    // The encoder scales the standard quantisation tables by the quality, so a reader that inverts
    // the scaling gets back the very number that was asked for. That is why the checks demand
    // equality and not a range.
    auto q75 = conflicts::estimate_jpeg_quality(jpeg_of(75, true));
    EXPECT_EQ(q75.quality, 75);
    EXPECT_TRUE(q75.trusted);
    EXPECT_EQ(q75.chroma, Chroma::Subsampled);
    auto q92 = conflicts::estimate_jpeg_quality(jpeg_of(92, false));
    EXPECT_EQ(q92.quality, 92);
    EXPECT_TRUE(q92.trusted);
    EXPECT_EQ(q92.chroma, Chroma::Full);
    EXPECT_EQ(conflicts::estimate_jpeg_quality(jpeg_of(60, true, 1)).chroma, Chroma::Full);  // grey, one 1×1 component

    // A 16-bit luminance table and no 8-bit table 0: no estimate, the frame still read.
    std::vector<uint8_t> wide = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x83, 0x10};
    // 64 entries of two bytes each make 128 bytes; with the byte that names the table and the two
    // length bytes this is 131, the 0x83 in the segment's length.
    wide.insert(wide.end(), 128, 0x01);
    // The frame header stands behind the table, so the reader reaches the chroma answer only if it
    // steps over a table it cannot use instead of giving up there.
    for (uint8_t b : {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01,
                      0x03, 0x11, 0x01, 0xFF, 0xDA})
        wide.push_back(b);
    auto w = conflicts::estimate_jpeg_quality(wide);
    EXPECT_FALSE(w.quality);
    EXPECT_EQ(w.chroma, Chroma::Subsampled);

    // A table far from the standard shape gets a quality that is not trusted.
    std::vector<uint8_t> odd = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    // The entries alternate between 200 and 1 (i = 0 gives 200, i = 1 gives 1), a zigzag that no
    // scaling of a smooth standard table comes near. An estimate is still returned, and only the
    // trusted flag tells callers not to lean on it.
    for (int i = 0; i < 64; ++i) odd.push_back(static_cast<uint8_t>(i % 2 ? 1 : 200));
    EXPECT_TRUE(conflicts::estimate_jpeg_quality(odd).quality);
    EXPECT_FALSE(conflicts::estimate_jpeg_quality(odd).trusted);
}

// The two loops assert nothing about the result: they pass when each call returns, and a read out
// of bounds shows as a crash or a sanitizer report. Only the hand-written heads at the end have a
// stated outcome.
TEST(JpegQuality, HostileHeadsOnlyGiveNoEstimate) {
    const auto good = jpeg_of(80, true);
    // Every cut of a real head, and every head with a byte turned to 0xFF, never reads past
    // what it was given.
    for (std::size_t n = 0; n <= std::min<std::size_t>(good.size(), 700); ++n) {
        // Each cut is a vector of its own with exactly n bytes, so reading beyond the cut leaves
        // the allocation instead of quietly landing in the rest of the good file. n = 0 covers
        // empty input.
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        (void)conflicts::estimate_jpeg_quality(cut);
    }
    // Starts at 2 to leave the two bytes of the start marker intact; with those broken the head
    // would no longer be taken for a JPEG and nothing behind them would be exercised.
    for (std::size_t i = 2; i < std::min<std::size_t>(good.size(), 400); ++i) {
        auto bent = good;
        bent[i] = 0xFF;
        // At most two bytes stay behind the bent one: for i = 10 the head is 13 bytes long. A
        // length byte turned to 0xFF therefore promises far more data than there is.
        bent.resize(std::min<std::size_t>(bent.size(), i + 3));
        (void)conflicts::estimate_jpeg_quality(bent);
    }
    // In order: nothing at all, a bare start marker, the start of a PNG, a table segment whose
    // length of 1 is less than the two length bytes it must count, one whose length runs past the
    // end, and a frame header announcing 255 components with none following.
    for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF, 0xD8},
                                            std::vector<uint8_t>{0x89, 'P', 'N', 'G'},
                                            std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x01, 0x00},
                                            std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xFF, 0x00},
                                            std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x08, 0, 0, 0, 0, 0, 0xFF}}) {
        auto e = conflicts::estimate_jpeg_quality(bad);
        EXPECT_FALSE(e.quality);
        EXPECT_FALSE(e.trusted);
    }
}

// A RAW-like file: a main directory with make, model and orientation, an Exif directory with
// ISO, aperture and its Interoperability directory, a GPS directory; `chain` directories in all.
std::vector<uint8_t> camera_tiff(bool little, int chain, bool exif_names_next = false,
                                 uint16_t pointer_type = tiff_test::LONG) {
    tiff_test::TiffBuilder b(little);
    // Directory indices: the main one first (the header names it), then the rest of the
    // chain, then the Interoperability, Exif, GPS and a stray directory.
    const int interop = chain, exif = chain + 1, gps = chain + 2, stray = chain + 3;
    // Entries point at directories by index before those exist, so the add_ifd calls must keep the
    // order of the indices above. With chain = 1 the main directory is 0, Interoperability 1, Exif
    // 2, GPS 3 and the stray one 4; moving a call would make the pointers name the wrong
    // directory.
    b.add_ifd({b.bytes(271, {'A', 'c', 'm', 'e', 0}, tiff_test::ASCII), b.bytes(272, {'X', '1', 0}, tiff_test::ASCII),
               b.shorts(274, {1}), tiff_test::Entry{34665, pointer_type, 1, {}, {exif}},
               tiff_test::Entry{34853, tiff_test::LONG, 1, {}, {gps}}},
              chain > 1 ? 1 : -1);
    // Each further directory names the one after it and the last names none: for chain = 3,
    // directory 1 names 2 and directory 2 gets -1. With chain = 1 the loop does not run and the
    // main directory already ended the chain.
    for (int i = 1; i < chain; ++i) b.add_ifd({b.shorts(256, {1})}, i + 1 < chain ? i + 1 : -1);
    b.add_ifd({b.bytes(1, {'R', '9', '8', 0}, tiff_test::ASCII)});
    b.add_ifd({b.shorts(34855, {200}), b.rationals(33437, {{28, 10}}),
               tiff_test::Entry{40965, tiff_test::LONG, 1, {}, {interop}}},
              exif_names_next ? stray : -1);
    b.add_ifd({b.rationals(2, {{1, 1}, {2, 1}, {3, 1}})});
    // The stray directory is written in every variant, but something points at it only when
    // exif_names_next is set, so that flag changes a single link and not the set of directories.
    b.add_ifd({b.shorts(256, {1})});
    return b.build();
}

// count_camera_facts takes a path, so every byte layout is first written to a temporary file. The
// first half feeds it hand-built TIFF structures, the second a JPEG whose tags are set through
// Exiv2.
TEST(CameraFacts, TiffWalkAndTheExifReader) {
    testing_support::TempDir dir;
    auto file = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        meta_fixtures::write_file(dir / name, std::string(bytes.begin(), bytes.end()));
        return dir / name;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t facts;
    };
    // The expected counts are all or nothing: a structure the walk does not accept, such as a
    // ninth directory in the chain or a pointer of the wrong type, gives 0 even though the make
    // and model in the main directory are readable. Eight directories are the longest chain that
    // still counts.
    const std::vector<Case> cases = {
        {"little-endian, one directory", camera_tiff(true, 1), 6},
        {"big-endian", camera_tiff(false, 1), 6},
        {"eight directories in the chain", camera_tiff(true, 8), 6},
        {"a ninth directory", camera_tiff(true, 9), 0},
        {"an Exif directory naming a next one", camera_tiff(true, 1, true), 0},
        {"a pointer that is text", camera_tiff(true, 1, false, tiff_test::ASCII), 0},
        {"a header only", {'I', 'I', 42, 0, 8, 0, 0, 0}, 0},
        {"a directory past the end", {'I', 'I', 42, 0, 0xF0, 0, 0, 0, 0, 0}, 0},
        {"not a picture", {'h', 'e', 'l', 'l', 'o'}, 0},
        {"empty", {}, 0},
    };
    for (const auto& k : cases) EXPECT_EQ(conflicts::count_camera_facts(file("f.tif", k.bytes)), k.facts) << k.name;
    // Every cut of a good file only loses facts.
    const auto good = camera_tiff(true, 2);
    // Steps of three keep the number of files written down while still cutting inside headers,
    // entries and values. Only the upper bound of 6 is checked, since how many facts survive
    // depends on where the cut falls.
    for (std::size_t n = 0; n < good.size(); n += 3)
        EXPECT_LE(conflicts::count_camera_facts(file("cut.tif", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)))), 6u);

    const fs::path jpeg = dir / "camera.jpg";
    // Four of the five tags count: make, model, original date and ISO. The description is there to
    // show that a tag as such adds nothing, so a result of 5 would mean the reader counts whatever
    // it finds.
    meta_fixtures::exif_jpeg(jpeg, [](Exiv2::ExifData& d) {
        d["Exif.Image.Make"] = "Acme";
        d["Exif.Image.Model"] = "X1";
        d["Exif.Photo.DateTimeOriginal"] = "2024:01:01 10:00:00";
        d["Exif.Photo.ISOSpeedRatings"] = uint16_t(200);
        d["Exif.Image.ImageDescription"] = "not a camera fact";
    });
    EXPECT_EQ(conflicts::count_camera_facts(jpeg), 4u);
    // A path that does not exist and a path that is a directory both answer 0, so callers need no
    // check of their own before asking.
    EXPECT_EQ(conflicts::count_camera_facts(dir / "missing.jpg"), 0u);
    EXPECT_EQ(conflicts::count_camera_facts(dir.path()), 0u);
}

// Builds a candidate that counts as a library photo, because photo_id is filled from the index.
// Quality and date stay unset unless a test sets them, so a case differs only in what it names.
CopyCandidate copy(int64_t index, const std::string& format, int64_t bytes, std::optional<int64_t> w,
                   std::optional<int64_t> h, bool exists = true) {
    CopyCandidate c;
    c.index = index;
    c.format = format;
    c.bytes = bytes;
    c.width = w;
    c.height = h;
    c.file_exists = exists;
    c.photo_id = index;
    return c;
}

TEST(KeepDecision, OrderAndOutcomes) {
    // chosen is a position in copies, not a candidate's index: in the case for the lower id the
    // winner has index 1 and stands at position 1, behind the copy with index 2. It means
    // something only when kind is Chosen.
    struct Case {
        const char* name;
        std::string rule;
        std::vector<CopyCandidate> copies;
        bool ignore_dimensions;
        KeepPick::Kind kind;
        std::size_t chosen;
    };
    // The archived copy gets the lower index on purpose. By id alone it would win, so the case
    // passes only if being a library photo is weighed before the id.
    auto archived = copy(1, "jpg", 100, 10, 10);
    archived.photo_id.reset();
    auto dated = copy(2, "jpg", 100, 10, 10);
    dated.taken_at = "2020-01-01 10:00:00";
    // This copy has the lower index but the later date, so the dated one can win only if dates are
    // compared before ids.
    auto later = copy(1, "jpg", 100, 10, 10);
    later.taken_at = "2021-01-01 10:00:00";
    auto q90 = copy(1, "jpg", 100, 10, 10);
    q90.quality = 90;
    auto q80 = copy(2, "jpg", 100, 10, 10);
    q80.quality = 80;
    // Most cases give the loser an advantage in something that should count for less. In "pixels
    // before format" the PNG has the better format and 900 bytes but 100 pixels, and the JPEG with
    // 400 pixels wins. In the tie case bytes are equal, pixels are 100, 200 and 200, and of the
    // last two the lower id takes it. Winners mostly stand second, so a pick that just returned
    // the first copy would fail.
    const std::vector<Case> cases = {
        {"largest: bytes over pixels", "largest", {copy(1, "jpg", 100, 4000, 3000), copy(2, "jpg", 200, 10, 10)}, false,
         KeepPick::Kind::Chosen, 1},
        {"largest: RAW does not win by being RAW", "largest", {copy(1, "cr2", 100, 10, 10), copy(2, "jpg", 200, 10, 10)},
         false, KeepPick::Kind::Chosen, 1},
        {"largest: ties by pixels then the lower id", "largest",
         {copy(1, "jpg", 100, 10, 10), copy(2, "jpg", 100, 20, 10), copy(3, "jpg", 100, 20, 10)}, false,
         KeepPick::Kind::Chosen, 1},
        {"smart: RAW first", "smart", {copy(1, "jpg", 900, 40, 40), copy(2, "nef", 100, 10, 10)}, false,
         KeepPick::Kind::Chosen, 1},
        {"smart: pixels before format", "smart", {copy(1, "png", 900, 10, 10), copy(2, "jpg", 100, 20, 20)}, false,
         KeepPick::Kind::Chosen, 1},
        {"smart: format before bytes", "smart", {copy(1, "jpg", 900, 10, 10), copy(2, "png", 100, 10, 10)}, false,
         KeepPick::Kind::Chosen, 1},
        {"smart: trusted quality", "smart", {q80, q90}, false, KeepPick::Kind::Chosen, 1},
        {"smart: the earlier date", "smart", {later, dated}, false, KeepPick::Kind::Chosen, 1},
        {"smart: a library photo over an archived copy", "smart", {archived, copy(2, "jpg", 100, 10, 10)}, false,
         KeepPick::Kind::Chosen, 1},
        {"smart: the lower id", "smart", {copy(2, "jpg", 100, 10, 10), copy(1, "jpg", 100, 10, 10)}, false,
         KeepPick::Kind::Chosen, 1},
        {"a missing file is never kept", "smart", {copy(1, "nef", 900, 90, 90, false), copy(2, "jpg", 1, 1, 1)},
         false, KeepPick::Kind::Chosen, 1},
        {"nothing on disk", "largest", {copy(1, "jpg", 9, 1, 1, false)}, false, KeepPick::Kind::NoneOnDisk, 0},
        {"no copies", "smart", {}, false, KeepPick::Kind::NoneOnDisk, 0},
        {"a JPEG without dimensions needs backfill", "smart", {copy(1, "jpg", 1, std::nullopt, 1), copy(2, "jpg", 1, 1, 1)},
         false, KeepPick::Kind::NeedsBackfill, 0},
        {"exact copies skip the dimension check", "smart",
         {copy(1, "jpg", 1, std::nullopt, std::nullopt), copy(2, "jpg", 1, std::nullopt, std::nullopt)}, true,
         KeepPick::Kind::Chosen, 0},
    };
    for (const auto& k : cases) {
        const auto pick = conflicts::pick_member_to_keep(k.rule, k.copies, k.ignore_dimensions);
        EXPECT_EQ(pick.kind, k.kind) << k.name;
        // For the other outcomes the position has no meaning, so the 0 written in those rows is a
        // filler and is not compared.
        if (k.kind == KeepPick::Kind::Chosen) EXPECT_EQ(pick.chosen, k.chosen) << k.name;
    }

    // A HEIC without dimensions while no installed decoder reads HEIC: unsupported, and the
    // package that would read it is named; with the decoder it needs backfill.
    decode::set_codec_extensions({"jpg", "jpeg", "png"});
    // The same pair serves both halves; only the list of readable extensions changes between them,
    // so that list alone turns the answer from unsupported to needing backfill.
    const std::vector<CopyCandidate> heic = {copy(1, "heic", 1, std::nullopt, std::nullopt), copy(2, "jpg", 1, 1, 1)};
    EXPECT_EQ(conflicts::pick_member_to_keep("smart", heic, false).kind, KeepPick::Kind::UnsupportedFormat);
    const auto codec = conflicts::missing_codec_for(heic);
    ASSERT_TRUE(codec);
    // The expected text is asked of the decode module instead of being written out, so rewording
    // the message there does not break this test.
    EXPECT_EQ(*codec, *decode::missing_codec_error("heic"));
    decode::set_codec_extensions({"jpg", "heic"});
    EXPECT_EQ(conflicts::pick_member_to_keep("smart", heic, false).kind, KeepPick::Kind::NeedsBackfill);
    // The extension list is set through free functions and outlives this test's own objects, so it
    // is dropped here to keep later tests from seeing a made-up set of decoders.
    decode::forget_codec_extensions();
}

// Whether a keep made without a person may let one copy stand for another, on the facts the
// files give and what their pixels say where their sizes differ: only a copy plainly better
// (or beside one plainly lesser) does; an edit that grew the bytes, an enlargement (whatever
// its bytes per pixel or its quality) and a re-encode of turned pixels never stand for the
// camera's file, though the ranking crowns each of them.
TEST(KeepDecision, ACopyStandsForAnotherOnlyWhenPlainlyTheBetter) {
    using umbra::SizeDetail;
    // A JPEG with nine camera facts, standing for a file that still has its notes. Cases that need
    // a copy which lost them lower camera_facts afterwards.
    const auto camera = [](int64_t index, int64_t bytes, int64_t w, int64_t h, std::optional<uint8_t> q) {
        auto c = copy(index, "jpg", bytes, w, h);
        c.quality = q;
        c.camera_facts = 9;
        return c;
    };
    // The sizes are chosen so that no single figure gives the answer. This file has 12 million
    // pixels at about 0.13 bytes each; the half-size copy has 3 million at about 0.17, so the
    // reduction looks denser than its source.
    const auto original = camera(1, 1'590'000, 4000, 3000, 92);
    auto stripped = camera(2, 400'000, 2000, 1500, 85);
    stripped.camera_facts = 1;
    const auto half = camera(2, 500'000, 2000, 1500, 85);
    // 1.25 times the original on each side, 18.75 million pixels, at the same quality and with
    // more bytes in total. By pixels, bytes and quality it is nowhere worse than the original,
    // which is why what the pixels show has to be asked.
    const auto enlarged = camera(2, 2'160'000, 5000, 3750, 92);
    struct Case {
        const char* name;
        CopyCandidate kept, other;
        SizeDetail pixels;  // what the look at the two pictures says
        bool stands;
    };
    // Several rows repeat the same two copies and change only the verdict on the pixels, so that
    // verdict alone decides: original over half stands for LargerHoldsMore and NothingFiner, but
    // not for Unclear or LargerIsEnlarged. Others swap kept and other, since the answer has a
    // direction: the camera's file may stand for the stripped copy, never the reverse. Where both
    // directions are false, as with the brightened edit, neither copy may replace the other.
    const std::vector<Case> cases = {
        {"a lower re-save", original, camera(2, 900'000, 4000, 3000, 60), SizeDetail::Unclear, true},
        {"a smaller copy the pixels show to be a reduction", original, half, SizeDetail::LargerHoldsMore, true},
        {"a smaller copy the pixels were not looked at for", original, half, SizeDetail::Unclear, false},
        {"a smaller copy of a picture holding nothing finer than it shows", original, half, SizeDetail::NothingFiner,
         true},
        {"a smaller copy whose larger is an enlargement of it", original, half, SizeDetail::LargerIsEnlarged, false},
        {"a stripped smaller copy, a reduction", original, stripped, SizeDetail::LargerHoldsMore, true},
        // An enlargement keeps the notes of the file it was made from: one made from a stripped
        // copy has none to show.
        {"a stripped smaller copy not looked at, beside the camera's notes", original, stripped, SizeDetail::Unclear,
         true},
        {"a stripped smaller copy beside an enlargement it shows to be one", original, stripped,
         SizeDetail::LargerIsEnlarged, false},
        {"the camera's file beside a stripped smaller copy, either way round", stripped, original,
         SizeDetail::LargerHoldsMore, false},
        {"a brightened edit, more bytes at the same quality", camera(2, 1'810'000, 4000, 3000, 92), original,
         SizeDetail::Unclear, false},
        {"the original beside the brightened edit", original, camera(2, 1'810'000, 4000, 3000, 92),
         SizeDetail::Unclear, false},
        {"an enlargement its pixels show to be one", enlarged, original, SizeDetail::LargerIsEnlarged, false},
        {"an enlargement the pixels do not tell", enlarged, original, SizeDetail::Unclear, false},
        {"the camera's file beside its enlargement", original, enlarged, SizeDetail::LargerIsEnlarged, false},
        {"an enlargement saved at a higher quality", camera(2, 2'600'000, 5000, 3750, 97), original,
         SizeDetail::LargerIsEnlarged, false},
        {"a re-encode of its turned pixels at a higher quality", camera(2, 1'900'000, 3000, 4000, 97), original,
         SizeDetail::LargerHoldsMore, false},
        {"a program's re-save with the standard tables beside a camera's own tables",
         camera(2, 1'810'000, 4000, 3000, 92), camera(1, 1'590'000, 4000, 3000, std::nullopt), SizeDetail::Unclear,
         false},
        {"a RAW stands for its JPEG", copy(1, "nef", 25'000'000, 6000, 4000), original, SizeDetail::Unclear, true},
        {"nothing stands for a RAW", original, copy(1, "nef", 25'000'000, 6000, 4000), SizeDetail::LargerHoldsMore,
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int looked = 0;
        // Stands in for the comparison of two pictures: it returns the verdict of the case and
        // counts the calls. The candidates have no files behind them, so the rule has to work from
        // the facts and this answer alone.
        const conflicts::DetailLook look = [&](const CopyCandidate&, const CopyCandidate&) {
            ++looked;
            return k.pixels;
        };
        EXPECT_EQ(conflicts::may_stand_for(k.kept, k.other, look), k.stands);
        // The pixels are looked at only where the sizes differ, at most once a pair.
        EXPECT_LE(looked, conflicts::sizes_differ(k.kept, k.other) ? 1 : 0);
    }
    // The pick the ranking makes of the brightened edit stands for nothing; of the re-save's
    // original, for the re-save.
    const conflicts::DetailLook unclear = [](const CopyCandidate&, const CopyCandidate&) { return SizeDetail::Unclear; };
    // Format, dimensions and quality are equal here, and the edit's 1,810,000 bytes beat the
    // original's 1,590,000 although the original has the lower id. The edit is crowned, and still
    // may not replace the original without a person deciding.
    const std::vector<CopyCandidate> edited = {original, camera(2, 1'810'000, 4000, 3000, 92)};
    const auto pick = conflicts::pick_member_to_keep("smart", edited, false);
    ASSERT_EQ(pick.kind, KeepPick::Kind::Chosen);
    EXPECT_EQ(pick.chosen, 1u);
    EXPECT_FALSE(conflicts::stands_for_every_copy(edited, pick, unclear));
    // The original stands second, so it is the ranking and not the position that has to find it.
    // It has more bytes and quality 92 against 60 at the same dimensions, which needs no look at
    // the pixels.
    const std::vector<CopyCandidate> resaved = {camera(2, 900'000, 4000, 3000, 60), original};
    EXPECT_TRUE(conflicts::stands_for_every_copy(resaved, conflicts::pick_member_to_keep("smart", resaved, false), unclear));
}

// Writes catalog rows straight with SQL and puts files of the stated size beside them, so a test
// controls hashes, sizes, runs and matches without going through an import. Requests are then made
// through the dispatcher, and the values are pasted into the SQL text, so they must not contain a
// single quote.
class ConflictsList : public testing_support::LibraryTest {
  protected:
    // The content is filler and not a picture; only presence and size matter. A test that needs
    // readable JPEG headers has to overwrite the file.
    void write(const fs::path& p, std::size_t bytes) { meta_fixtures::write_file(p, std::string(bytes, 'x')); }
    // Adds a library photo and returns its id. An empty rel writes no file and leaves the library
    // path empty, as for a linked RAW; no batch becomes NULL, and dims = false leaves width and
    // height NULL to provoke the backfill state. Otherwise every photo is 10×10, so dimensions do
    // not decide between them.
    int64_t photo(const std::string& rel, const std::string& hash, int64_t size, std::optional<int64_t> batch,
                  const std::string& name = "p.jpg", int raw_linked = 0, const std::string& taken = "2024-01-01 10:00:00",
                  bool dims = true) {
        if (!rel.empty()) write(lib / rel, static_cast<std::size_t>(size));
        auto conn = catalog();
        auto ran = conn.exec(fmt::format(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, source_path, batch_id, "
            "raw_linked, width, height) VALUES ('{}', {}, '{}', 2024, 1, '{}', '{}', '/card/{}', {}, {}, {}, {})",
            hash, size, taken, rel, name, name, batch ? std::to_string(*batch) : "NULL", raw_linked,
            dims ? "10" : "NULL", dims ? "10" : "NULL"));
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        // SQLite keeps the last inserted row id per connection, so it must be read from the
        // connection that ran the insert, not from a new one.
        return conn.last_insert_rowid();
    }
    // Adds a file waiting for review and returns its review id. The match is stored as given, with
    // no check here that such a photo exists, which lets a test point at a photo that is gone.
    int64_t held(const std::string& name, const std::string& hash, int64_t size, int64_t match, int likeness,
                 const std::string& held_rel, bool dims = true) {
        if (!held_rel.empty()) write(lib / held_rel, static_cast<std::size_t>(size));
        auto conn = catalog();
        auto ran = conn.exec(fmt::format(
            "INSERT INTO review_queue(held_rel_path, hash, phash, size, original_name, source_path, match_photo_id, "
            "likeness, taken_at, year, month, width, height) VALUES ('{}', '{}', 1, {}, '{}', '/card/{}', {}, {}, "
            "'2024-01-01 10:00:00', 2024, 1, {}, {})",
            held_rel, hash, size, name, name, match, likeness, dims ? "10" : "NULL", dims ? "10" : "NULL"));
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return conn.last_insert_rowid();
    }
    // Adds an open group and returns its id. Members are copied from their photo rows, so the
    // photos must be inserted first, and later changes to a photo do not reach the group. The
    // format is the text after the first dot of the original name in lower case: IMG_1.CR2 becomes
    // cr2.
    int64_t group(const std::string& kind, const std::vector<int64_t>& photos, int64_t wasted,
                  const std::string& note = "") {
        auto conn = catalog();
        EXPECT_TRUE(conn.exec(fmt::format("INSERT INTO dup_groups(kind, threshold, note) VALUES ('{}', 95, '{}')",
                                          kind, note)));
        const int64_t id = conn.last_insert_rowid();
        for (int64_t p : photos) {
            auto ran = conn.exec(fmt::format(
                "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, source_path) "
                "SELECT {0}, id, size, width, height, lower(substr(original_name, instr(original_name, '.') + 1)), "
                "taken_at, source_path FROM photos WHERE id={1}",
                id, p));
            EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        }
        // The wasted figure is the caller's number, not a sum over the members, so a test can fix
        // the sort order of groups or store a value the page should not repeat.
        EXPECT_TRUE(conn.exec(fmt::format("UPDATE dup_groups SET wasted={} WHERE id={}", wasted, id)));
        return id;
    }
    // Sends all seven arguments each time, so a test spells out only those it varies, up to the
    // last one it needs.
    Json list(const std::string& show, Json imports = Json::array(), int64_t held_offset = 0,
              int64_t group_offset = 0, int64_t limit = 40, const std::string& sort = "wasted",
              const std::string& rule = "smart") {
        return ok("conflicts_list", {{"show", show},
                                     {"sort", sort},
                                     {"rule", rule},
                                     {"imports", imports},
                                     {"heldOffset", held_offset},
                                     {"groupOffset", group_offset},
                                     {"limit", limit}});
    }
    // Keeps the order of the page, so comparing the result checks sorting and paging as well as
    // membership.
    static std::vector<std::string> uids(const Json& page) {
        std::vector<std::string> out;
        for (const auto& e : page) out.push_back(e["uid"]);
        return out;
    }
};

TEST_F(ConflictsList, HeldFilesAndGroupsAsThePageReadsThem) {
    // The shared hashes drive the copy counts: h1 belongs to m1, e1 and e2, and h2 to the two held
    // files r1 and r3.
    const std::string h1(64, 'a'), h2(64, 'b'), h3(64, 'c');
    const int64_t m1 = photo("Photographs/m1.jpg", h1, 300, 1);
    const int64_t r1 = held("new.jpg", h2, 100, m1, 97, ".orrerium/review/new.jpg");
    // No photo has the id 999999, so this entry has a held file and no match to show.
    const int64_t r2 = held("orphan.jpg", h3, 500, 999999, 91, ".orrerium/review/orphan.jpg");
    // A linked RAW match with no library path counts as present and frees nothing.
    const int64_t raw = photo("", h3, 800, 1, "shot.nef", 1);
    const int64_t r3 = held("shot.jpg", h2, 50, raw, 90, ".orrerium/review/shot.jpg", false);
    // Only the thumbnail for h2 is put on disk, in a folder named after the first two characters
    // of the hash. The held file should find it while its match, with another hash, reports none.
    write(lib / ".orrerium/thumbs" / h2.substr(0, 2) / (h2 + ".jpg"), 3);

    // Three library photos of one content: each counts 3 copies.
    const int64_t e1 = photo("Photographs/e1.jpg", h1, 300, 2);
    const int64_t e2 = photo("Photographs/e2.jpg", h1, 300, 2);
    const int64_t exact = group("exact", {m1, e1, e2}, 600);
    const int64_t noted = group("similar", {e1, e2}, 300, "Edited in Lightroom");
    // The two names differ in case and the two times by one second, so leaving this pair out takes
    // a match that ignores case and allows a small gap in time.
    const int64_t p_raw = photo("Photographs/IMG_1.CR2", "r", 900, 3, "IMG_1.CR2");
    const int64_t p_jpg = photo("Photographs/img_1.jpg", "j", 100, 3, "img_1.jpg", 0, "2024-01-01 10:00:01");
    group("similar", {p_raw, p_jpg}, 100);  // a RAW and its JPEG of one moment: no entry

    Json page = list("all");
    // Held files come before groups, and within each part the larger amount comes first: 500, 100
    // and 50 bytes for the held files, then 600 and 300 for the groups.
    EXPECT_EQ(uids(page), (std::vector<std::string>{"review-" + std::to_string(r2), "review-" + std::to_string(r1),
                                                    "review-" + std::to_string(r3), "group-" + std::to_string(exact),
                                                    "group-" + std::to_string(noted)}));
    const Json& e_r1 = page[1];
    std::vector<std::string> keys;
    for (auto it = e_r1.begin(); it != e_r1.end(); ++it) keys.push_back(it.key());
    // Compares the keys in sequence, so a key that is added, dropped, renamed or moved fails here,
    // not only a wrong value.
    EXPECT_EQ(keys, (std::vector<std::string>{"uid", "kind", "review_id", "group_id", "threshold", "wasted_bytes",
                                              "needs_backfill", "unsupported_format", "missing_codec", "pair_note",
                                              "quality_note", "members"}));
    EXPECT_EQ(e_r1["kind"], "decide");
    EXPECT_EQ(e_r1["threshold"], 97);
    // An ASSERT and not an EXPECT, because the lines below index both members and must not run on
    // a shorter list.
    ASSERT_EQ(e_r1["members"].size(), 2u);
    EXPECT_EQ(e_r1["members"][0]["key"], "held");
    EXPECT_EQ(e_r1["members"][0]["is_held"], true);
    EXPECT_EQ(e_r1["members"][0]["format"], "jpg");
    EXPECT_EQ(e_r1["members"][0]["copies"], 2);  // itself and r3
    EXPECT_EQ(e_r1["members"][0]["thumb"], (lib / ".orrerium/thumbs" / h2.substr(0, 2) / (h2 + ".jpg")).string());
    EXPECT_EQ(e_r1["members"][1]["key"], "match");
    EXPECT_EQ(e_r1["members"][1]["likeness"], 100);
    EXPECT_TRUE(e_r1["members"][1]["thumb"].is_null());  // has_thumb 0
    EXPECT_EQ(e_r1["members"][1]["crowned"], true);       // a library photo, the same dimensions, more bytes
    // The match is crowned, so what could be freed is the 100 bytes of the held file and not the
    // match's 300.
    EXPECT_EQ(e_r1["wasted_bytes"], 100);

    EXPECT_EQ(page[0]["members"].size(), 1u);  // the match is gone from the catalog
    EXPECT_EQ(page[0]["members"][0]["crowned"], true);
    EXPECT_EQ(page[0]["wasted_bytes"], 0);

    // The held file without dimensions: needs backfill, nothing crowned, both sizes counted
    // but the linked RAW's.
    EXPECT_EQ(page[2]["needs_backfill"], true);
    EXPECT_EQ(page[2]["members"][0]["file_exists"], true);
    EXPECT_EQ(page[2]["members"][1]["file_exists"], true);  // no library path, but a linked RAW
    // The linked RAW's 800 bytes stay out of the sum, which leaves the held file's 50.
    EXPECT_EQ(page[2]["wasted_bytes"], 50);

    const Json& ex = page[3];
    EXPECT_EQ(ex["kind"], "exact");
    EXPECT_EQ(ex["wasted_bytes"], 600);
    ASSERT_EQ(ex["members"].size(), 3u);
    EXPECT_EQ(ex["members"][0]["key"], "m-" + std::to_string(ex["members"][0]["member_id"].get<int64_t>()));
    EXPECT_EQ(ex["members"][0]["crowned"], true);  // equal in all else: the lowest member id
    EXPECT_EQ(ex["members"][1]["crowned"], false);
    for (const auto& m : ex["members"]) EXPECT_EQ(m["copies"], 3);
    EXPECT_EQ(page[4]["pair_note"], "Edited in Lightroom");
    // The row was stored with 300 wasted bytes, yet a pair with a note reports 0 and crowns
    // nobody: the page does not offer space to be freed where it makes no pick.
    EXPECT_EQ(page[4]["wasted_bytes"], 0);
    for (const auto& m : page[4]["members"]) EXPECT_EQ(m["crowned"], false);

    // Filters and paging.
    EXPECT_EQ(uids(list("decide")).size(), 3u);
    // Choosing any import leaves the held files out, even import 1, which the match of r1 came
    // from.
    EXPECT_EQ(list("decide", {1}), Json::array());
    // An unknown filter is an empty page and not a refusal; only arguments of the wrong type are
    // refused.
    EXPECT_EQ(list("nonsense"), Json::array());
    EXPECT_EQ(uids(list("exact")), (std::vector<std::string>{"group-" + std::to_string(exact)}));
    EXPECT_EQ(uids(list("all", {2})),
              (std::vector<std::string>{"group-" + std::to_string(exact), "group-" + std::to_string(noted)}));
    // Of the groups, only the exact one has a member from import 1, namely m1. The unknown number
    // beside it changes nothing.
    EXPECT_EQ(uids(list("all", {1, 424242})), (std::vector<std::string>{"group-" + std::to_string(exact)}));
    // A limit of 0 is raised to 1, so the page still has its first entry.
    EXPECT_EQ(uids(list("all", Json::array(), 0, 0, 0)), (std::vector<std::string>{"review-" + std::to_string(r2)}));
    // The held offset skips all three held files, the negative group offset counts as 0, and the
    // limit of 2 is then filled from the groups alone.
    EXPECT_EQ(uids(list("all", Json::array(), 3, -7, 2)),
              (std::vector<std::string>{"group-" + std::to_string(exact), "group-" + std::to_string(noted)}));
    // The offset of -1 counts as 0 and the three held files use up the limit, so no group appears
    // whatever its offset. The order now follows the ids downward, not the sizes.
    EXPECT_EQ(uids(list("all", Json::array(), -1, 1, 3, "newest")),
              (std::vector<std::string>{"review-" + std::to_string(r3), "review-" + std::to_string(r2),
                                        "review-" + std::to_string(r1)}));
    EXPECT_EQ(list("all", Json::array(), 0, 0, 500).size(), 5u);
    // Many chosen imports travel in one parameter.
    std::vector<int64_t> many(50000);
    // The ids run from 100 upward and match no run in this test; the last is then replaced by 2.
    // The one group found proves that the end of the list arrived, so a list cut short on the way
    // would give an empty page.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i) + 100;
    many.back() = 2;
    EXPECT_EQ(list("exact", many).size(), 1u);
}

TEST_F(ConflictsList, TheQualityNoteSaysWhatDecidedACloseCall) {
    // The order of the steps matters: photo() writes filler of 1000 bytes first, and the real JPEG
    // then replaces it. The catalog keeps the size of 1000, and a hash built from the path keeps
    // the files from counting as the same content.
    auto jpeg_photo = [&](const std::string& rel, int quality, bool subsample) {
        const int64_t id = photo(rel, "h" + rel, 1000, 1);
        const auto bytes = jpeg_of(quality, subsample);
        meta_fixtures::write_file(lib / rel, std::string(bytes.begin(), bytes.end()));
        return id;
    };
    const int64_t q80 = jpeg_photo("Photographs/q80.jpg", 80, false);
    const int64_t q92 = jpeg_photo("Photographs/q92.jpg", 92, false);
    const int64_t sub = jpeg_photo("Photographs/sub.jpg", 85, true);
    const int64_t full = jpeg_photo("Photographs/full.jpg", 85, false);
    // The wasted figures 5 and 4 only fix the order on the page, so that the quality pair is entry
    // 0 and the chroma pair entry 1.
    const int64_t by_quality = group("similar", {q80, q92}, 5);
    const int64_t by_chroma = group("similar", {sub, full}, 4);
    // Same sizes in the catalog: only what the files themselves say can decide.
    exec("UPDATE dup_members SET bytes=1000, width=64, height=48");

    Json page = list("similar");
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["group_id"], by_quality);
    // The winner is the second member, so it was not crowned for having the lower id.
    EXPECT_EQ(page[0]["members"][1]["crowned"], true);
    EXPECT_EQ(page[0]["quality_note"],
              "Higher estimated JPEG quality (~q92 vs ~q80, read from the file's own compression header)");
    EXPECT_EQ(page[1]["group_id"], by_chroma);
    // Both files are saved at quality 85, which leaves the chroma sampling as the difference to
    // decide on and to name in the note.
    EXPECT_EQ(page[1]["members"][1]["crowned"], true);
    EXPECT_EQ(page[1]["quality_note"], "Full colour detail (4:4:4, no chroma subsampling)");
    // Under "largest" the crown goes by size and id; the note still compares the two best.
    Json largest = list("similar", Json::array(), 0, 0, 40, "wasted", "largest");
    // With bytes and pixels made equal, "largest" falls back to the lower id and crowns the q80
    // file, the opposite of the smart pick above.
    EXPECT_EQ(largest[0]["members"][0]["crowned"], true);
}

TEST_F(ConflictsList, RefusalsAndHostileArguments) {
    for (const auto& bad : {Json{{"show", 5}},
                            Json{{"imports", {"x"}}},
                            Json{{"imports", "1,2"}},
                            Json{{"limit", "10"}},
                            Json{{"heldOffset", 1.5}},
                            Json{{"groupOffset", nullptr}}}) {
        // Starts from a full set of valid arguments and replaces just one, so a refusal can only
        // come from that value and not from something left out.
        Json args = {{"show", "all"}, {"sort", "wasted"}, {"rule", "smart"}, {"imports", Json::array()},
                     {"heldOffset", 0}, {"groupOffset", 0}, {"limit", 40}};
        for (auto it = bad.begin(); it != bad.end(); ++it) args[it.key()] = it.value();
        EXPECT_NE(refused("conflicts_list", args).find("invalid args `"), std::string::npos) << bad.dump();
    }
    // A hash that is not hexadecimal never leads the thumbnail lookup out of its folder.
    {
        auto conn = catalog();
        const file_guard::Roots roots{lib, {}};
        EXPECT_FALSE(groups::thumbnail_for_hash(conn, roots, "../../etc/passwd"));
        // A single character is valid hexadecimal but too short for the two that name the
        // thumbnail folder, so it must give nothing instead of failing on the cut.
        EXPECT_FALSE(groups::thumbnail_for_hash(conn, roots, "a"));
    }
    // This test adds no photos or groups, so an empty page is the right answer. The point is that
    // the largest possible limit is accepted and does not overflow when combined with an offset.
    EXPECT_EQ(list("all", Json::array(), 0, 0, std::numeric_limits<int64_t>::max()), Json::array());

    // Works on a copy of the settings that takes effect only through replace_settings. It comes
    // last because without a library root the requests above would all be refused for this reason.
    auto s = c.state.settings_copy();
    s.library_root.reset();
    c.state.replace_settings(s);
    EXPECT_EQ(refused("conflicts_list", {{"show", "all"}, {"sort", "wasted"}, {"rule", "smart"},
                                         {"imports", Json::array()}, {"heldOffset", 0}, {"groupOffset", 0},
                                         {"limit", 40}}),
              "no library configured");
    EXPECT_EQ(refused("import_choices"), "no library configured");
}

TEST_F(ConflictsList, ImportChoicesNewestFirstWithTheirOpenGroups) {
    EXPECT_EQ(ok("import_choices"), Json::array());
    // Run 1 has two rows, so its later one with 12 files should count. The row without a batch id
    // is the newest of all and must still be left out, as there is nothing to filter by. The
    // sources end in one slash, two slashes or a backslash to test how the label is cut.
    exec("INSERT INTO stat_imports(batch_id, kind, source, files, at) VALUES "
         "(1, 'folder', '/media/you/Cards/Trip/', 10, '2024-01-01 10:00:00'),"
         "(2, 'archive', '', 3, '2024-02-01 10:00:00'),"
         "(1, 'folder', '/media/you/Cards/Trip//', 12, '2024-01-02 10:00:00'),"
         "(NULL, 'folder', '/x', 1, '2025-01-01 10:00:00'),"
         "(3, 'folder', 'C:\\Cards\\Old\\', 1, '2023-01-01 10:00:00')");
    const int64_t a = photo("Photographs/a.jpg", "h", 1, 1);
    const int64_t b = photo("Photographs/b.jpg", "h", 1, 2);
    const int64_t c1 = photo("Photographs/c.jpg", "h", 1, 1);
    group("exact", {a, b}, 1);   // counts once for each of the two runs
    group("exact", {a, c1}, 1);  // twice for run 1
    const int64_t done = group("exact", {b, c1}, 1);
    // The resolved group has a member from run 1 and one from run 2, so if it were still counted
    // both totals would be one too high.
    exec("UPDATE dup_groups SET resolved_at='2024-03-01' WHERE id=" + std::to_string(done));

    Json got = ok("import_choices");
    ASSERT_EQ(got.size(), 3u);
    // Compares the whole object, so the set of fields is fixed too. Run 2 comes first as the
    // newest with a batch id, and an empty source gives an empty label.
    EXPECT_EQ(got[0], (Json{{"batch_id", 2}, {"kind", "archive"}, {"source", ""}, {"label", ""}, {"files", 3},
                            {"open_groups", 1}, {"at", "2024-02-01 10:00:00"}}));
    EXPECT_EQ(got[1]["batch_id"], 1);
    EXPECT_EQ(got[1]["files"], 12);  // the latest statistics row of the run
    EXPECT_EQ(got[1]["label"], "Trip");
    // Groups are counted, not members: a and c1 both come from run 1 and share a group, which adds
    // one. Counting members would give 3.
    EXPECT_EQ(got[1]["open_groups"], 2);
    EXPECT_EQ(got[2]["label"], "Old");
    EXPECT_EQ(got[2]["open_groups"], 0);
}

}  // namespace
