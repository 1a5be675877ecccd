// The direct JPEG decoder held against libvips's loader on JPEGs written here with libjpeg:
// every sampling, progressive and restart layout it takes gives libvips's bytes exactly, at
// full size and shrunk on load; every file it leaves (other colour spaces, too many scans,
// truncated, corrupt, hostile) comes out of the decoding entries exactly as libvips has it.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imaging/imaging.h"
#include "imaging/jpeg_direct.h"
#include "imaging/picture_spare.h"
#include "support/temp_dir.h"

namespace imaging_jpeg_direct_test {

namespace fs = std::filesystem;
using Loaded = std::expected<umbra::Picture, std::string>;

// How a fixture is written.
struct Encoding {
    // Labels failure messages and, in most tests, names the file on disk through written(), so
    // fixtures sharing one TempDir need different names.
    std::string name;
    uint32_t width = 64, height = 48;
    J_COLOR_SPACE input = JCS_RGB;     // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK samples
    J_COLOR_SPACE stored = JCS_UNKNOWN;  // the file's colour space when not libjpeg's choice
    int h_samp = 2, v_samp = 2;        // the first component's sampling (2, 2: 4:2:0)
    bool progressive = false;
    // jpeg_of's script has 200 entries, but encode's layout has only 63 refinements to give out,
    // so the useful ceiling is 1 + 63 + 63 = 127 scans. The script covers component 0 alone, which
    // is why the input must be grey.
    int scans = 0;  // above 0: a progressive grey file of this many scans
    // Counted in rows of MCUs, not pixels: a 4:2:0 MCU is 16 pixels high, a 4:4:4 one 8. 0 writes
    // no restart markers.
    unsigned restart_rows = 0;
    bool arithmetic = false;
    bool exif = false;
    bool icc = false;
};

// Asks lcms2 for the size with a null buffer, then saves into a vector of that size. Returns an
// empty vector on failure, which libjpeg's ICC writer rejects, so jpeg_of then comes back empty
// too.
std::vector<uint8_t> srgb_profile() {
    std::vector<uint8_t> out;
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    if (h && cmsSaveProfileToMem(h, nullptr, &size) && size > 0) {
        out.resize(size);
        if (!cmsSaveProfileToMem(h, out.data(), &size)) out.clear();
    }
    if (h) cmsCloseProfile(h);
    return out;
}

// EXIF as a camera puts it first: a little-endian TIFF header and an orientation of 6.
const std::vector<uint8_t> kExif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                    0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};

// mgr has to stay the first member: libjpeg hands back only a jpeg_error_mgr pointer, and
// encode_failed casts it to the whole struct to reach the jump buffer.
struct EncodeError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
// libjpeg requires that error_exit does not return. The jump lands in encode's setjmp with the
// value 1, which takes its cleanup branch.
[[noreturn]] void encode_failed(j_common_ptr c) { std::longjmp(reinterpret_cast<EncodeError*>(c->err)->jump, 1); }

// libjpeg's writer; nothing here has a destructor, as its failures come back by longjmp.
// The file lands in *out, malloc'd (the caller frees it, after a failure too).
bool encode(const Encoding* e, const uint8_t* pixels, int channels, const std::vector<uint8_t>* profile,
            jpeg_scan_info* script, unsigned char** out, unsigned long* size) {
    // Zeroed so that jpeg_destroy_compress in the failure branch finds a null memory manager, and
    // does nothing, if creation itself is what failed.
    jpeg_compress_struct c{};
    EncodeError err{};
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = encode_failed;
    // Armed before the first libjpeg call that can fail; an earlier failure would jump through an
    // unset buffer.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, size);
    c.image_width = e->width;
    c.image_height = e->height;
    c.input_components = channels;
    c.in_color_space = e->input;
    // Chooses the stored colour space from in_color_space, so that must be set already. It also
    // resets quality, sampling and scan settings, so every override comes after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    // Has to precede the sampling lines below, because jpeg_set_colorspace writes its own sampling
    // factors for each component.
    if (e->stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, e->stored);
    // Only the first component is changed. In a YCbCr file the two chroma components stay at 1x1,
    // so 2x1 here gives 4:2:2 and 1x1 gives 4:4:4.
    c.comp_info[0].h_samp_factor = e->h_samp;
    c.comp_info[0].v_samp_factor = e->v_samp;
    // Builds its scan script from the component count and stored colour space, so both must be
    // final by now.
    if (e->progressive) jpeg_simple_progression(&c);
    if (e->scans > 0) {
        // The DC, then the AC coefficients in bands; past 63 bands, their refinements.
        const int ac = e->scans - 1, first = std::min(ac, 63), refine = ac - first;
        // For 120 scans: ac = 119, first = 63 and refine = 56, so each band is a single
        // coefficient and 1 + 63 + 56 = 120. For 6 scans the five bands are 1-12, 13-25, 26-37,
        // 38-50 and 51-63, with no gap or overlap.
        int k = 0;
        script[k++] = {1, {0}, 0, 0, 0, 0};
        for (int i = 0; i < first; ++i)
            script[k++] = {1, {0}, 1 + i * 63 / first, (i + 1) * 63 / first, 0, refine > i ? 1 : 0};
        // The bands sent above with their lowest bit held back (Al = 1) are exactly those with i <
        // refine. Each gets that bit here (Ah = 1, Al = 0) over the same coefficient range, as a
        // refinement must match its first pass.
        for (int i = 0; i < refine; ++i) script[k++] = {1, {0}, 1 + i * 63 / first, (i + 1) * 63 / first, 1, 0};
        // libjpeg keeps the pointer rather than a copy, so the caller's array must outlive the
        // compression.
        c.scan_info = script;
        c.num_scans = k;
    }
    c.restart_in_rows = static_cast<int>(e->restart_rows);
    c.arith_code = e->arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    // Extra markers are accepted only between jpeg_start_compress and the first scanline. EXIF
    // goes ahead of the profile.
    if (e->exif) jpeg_write_marker(&c, JPEG_APP0 + 1, kExif.data(), static_cast<unsigned>(kExif.size()));
    if (profile) jpeg_write_icc_profile(&c, profile->data(), static_cast<unsigned>(profile->size()));
    // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop. The
    // const_cast only satisfies its signature, since the writer reads the samples.
    while (c.next_scanline < c.image_height) {
        auto row = const_cast<JSAMPROW>(pixels + std::size_t{c.next_scanline} * e->width * channels);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Flushes the last data and stores the final buffer and length through out and size, so it
    // must run before the destroy.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// Smooth ramps under noise from a fixed seed, so every transform and upsampling step shows.
std::vector<uint8_t> jpeg_of(const Encoding& e) {
    const int channels = e.input == JCS_GRAYSCALE ? 1 : e.input == JCS_CMYK ? 4 : 3;
    // Seeded from the dimensions, and mt19937's sequence is fixed by the standard, so a given size
    // always gets the same noise.
    std::mt19937 noise(e.width * 7919u + e.height);
    std::vector<uint8_t> pixels(std::size_t{e.width} * e.height * channels);
    // The cast to uint8_t wraps, so the ramps are sawtooths with hard edges: at x = 100, y = 20, k
    // = 1 the ramp is 235, and noise of 21 or more carries it past 255 to start again from 0.
    for (uint32_t y = 0; y < e.height; ++y)
        for (uint32_t x = 0; x < e.width; ++x)
            for (int k = 0; k < channels; ++k)
                pixels[(std::size_t{y} * e.width + x) * channels + k] =
                    static_cast<uint8_t>((x * 3 + y * 5 + k * 70) / 2 + noise() % 48);
    const std::vector<uint8_t> profile = e.icc ? srgb_profile() : std::vector<uint8_t>{};
    // Allocated here rather than in encode, where a longjmp would skip the vector's destructor.
    std::vector<jpeg_scan_info> script(200);
    unsigned char* file = nullptr;
    unsigned long size = 0;
    const bool ok = encode(&e, pixels.data(), channels, e.icc ? &profile : nullptr, script.data(), &file, &size);
    std::vector<uint8_t> out;
    // Stays empty when encoding failed. The file is copied out because the buffer came from malloc
    // and is freed below; free accepts the null left when nothing was allocated.
    if (ok && file) out.assign(file, file + size);
    std::free(file);
    return out;
}

// The stream is a temporary, closed at the end of its statement, so the file is complete before
// any decoder opens the returned path. Empty input still creates an empty file.
fs::path written(const testing_support::TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir / (name + ".jpg");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
}

// Two failures count as the same only if their error texts match. The ASSERT leaves just this
// helper, so a caller's loop goes on to its next fixture. Pixels are compared inside EXPECT_TRUE
// to keep a mismatch from printing whole buffers.
void expect_same(const Loaded& got, const Loaded& want, const std::string& what) {
    ASSERT_EQ(got.has_value(), want.has_value())
        << what << ": " << (got ? std::string("a picture") : got.error()) << " against "
        << (want ? std::string("a picture") : want.error());
    if (!want) {
        EXPECT_EQ(got.error(), want.error()) << what;
        return;
    }
    EXPECT_EQ(got->width, want->width) << what;
    EXPECT_EQ(got->height, want->height) << what;
    EXPECT_EQ(got->layout, want->layout) << what;
    EXPECT_TRUE(got->data == want->data) << what << ": the pixels differ";
}

// The direct decoder's picture, or none when it gave up.
std::optional<umbra::Picture> direct(std::unique_ptr<imaging::DirectJpeg> jpeg) {
    // Giving up can show at three points: no decoder on opening, no valid byte count for the size,
    // or a failed read. All become nullopt, so tests need not know at which one a file was turned
    // down.
    if (!jpeg) return std::nullopt;
    const auto need = umbra::picture_bytes(jpeg->width(), jpeg->height(), jpeg->layout());
    if (!need) return std::nullopt;
    // The buffer has its full size before the read, since read_pixels is handed storage to fill;
    // it is then moved into the picture.
    std::vector<uint8_t> out(*need);
    if (!jpeg->read_pixels(out)) return std::nullopt;
    return umbra::Picture::from_buffer(jpeg->width(), jpeg->height(), jpeg->layout(), std::move(out));
}

// The files the direct decoder takes.
std::vector<Encoding> everyday() {
    std::vector<Encoding> t;
    t.push_back({.name = "420", .width = 333, .height = 217});
    t.push_back({.name = "422", .width = 301, .height = 199, .h_samp = 2, .v_samp = 1});
    t.push_back({.name = "444", .width = 129, .height = 77, .h_samp = 1, .v_samp = 1});
    t.push_back({.name = "440", .width = 150, .height = 101, .h_samp = 1, .v_samp = 2});
    t.push_back({.name = "411", .width = 203, .height = 64, .h_samp = 4, .v_samp = 1});
    t.push_back({.name = "grey", .width = 257, .height = 131, .input = JCS_GRAYSCALE, .h_samp = 1, .v_samp = 1});
    t.push_back({.name = "progressive 420", .width = 333, .height = 217, .progressive = true});
    t.push_back({.name = "progressive 444", .width = 97, .height = 203, .h_samp = 1, .v_samp = 1, .progressive = true});
    // Unlike the grey file above, this keeps the default 2x2 factors. A lone component is its own
    // maximum, so nothing is subsampled, but the header carries the unusual values.
    t.push_back({.name = "progressive grey", .width = 120, .height = 45, .input = JCS_GRAYSCALE, .progressive = true});
    // 300 rows in 16-row MCUs make 19 MCU rows, with a restart marker between each pair.
    t.push_back({.name = "restarts", .width = 400, .height = 300, .restart_rows = 1});
    t.push_back({.name = "restarts 422", .width = 215, .height = 97, .h_samp = 2, .v_samp = 1, .restart_rows = 3});
    t.push_back({.name = "arithmetic", .width = 200, .height = 100, .arithmetic = true});
    t.push_back({.name = "1x1", .width = 1, .height = 1});
    t.push_back({.name = "1x1 grey", .width = 1, .height = 1, .input = JCS_GRAYSCALE});
    // One pixel past 16x8: the width spills into a second 16-pixel MCU and the height into a
    // second row of 8x8 luma blocks, so edge padding must be cropped.
    t.push_back({.name = "17x9", .width = 17, .height = 9});
    // Three rows can be halved to one, but 3 / 4 is 0, so asking for a quarter or an eighth of the
    // width also exercises the limit on the shorter side.
    t.push_back({.name = "4001x3", .width = 4001, .height = 3});
    t.push_back({.name = "3x517", .width = 3, .height = 517, .h_samp = 2, .v_samp = 1});
    t.push_back({.name = "exif", .width = 160, .height = 120, .exif = true});
    t.push_back({.name = "exif and profile", .width = 160, .height = 120, .progressive = true, .exif = true, .icc = true});
    t.push_back({.name = "profile", .width = 99, .height = 66, .h_samp = 1, .v_samp = 1, .icc = true});
    return t;
}

// The direct decoder is called by itself as well as through load_file and load_bytes. Those
// entries can fall back to libvips, so their agreement alone would not show that the direct path
// had taken the file.
TEST(DirectJpeg, GivesLibvipsPixelsAtFullSizeAndShrunkOnLoad) {
    testing_support::TempDir dir;
    for (const Encoding& e : everyday()) {
        const auto bytes = jpeg_of(e);
        ASSERT_FALSE(bytes.empty()) << e.name;
        const fs::path path = written(dir, e.name, bytes);
        const uint32_t longer = std::max(e.width, e.height);
        std::vector<uint32_t> edges = {0};
        // Asks for exactly the long edge each shrink yields: 333 gives 166, 83 and 41. A quotient
        // of 0 is dropped because 0 already means full size, which leaves the 1x1 files with a
        // single pass.
        for (const uint32_t s : {2u, 4u, 8u})
            if (longer / s > 0) edges.push_back(longer / s);
        for (const uint32_t at_least : edges) {
            const std::string what = e.name + " for a long edge of " + std::to_string(at_least);
            const Loaded vips = imaging::load_jpeg_file_with_libvips(path, at_least);
            ASSERT_TRUE(vips) << what << ": " << vips.error();
            const auto mine = direct(imaging::DirectJpeg::open_file(path, at_least));
            ASSERT_TRUE(mine) << what << ": the direct decoder gave up";
            expect_same(*mine, vips, what);
            expect_same(imaging::load_file(path, imaging::Format::Jpeg, at_least), vips, what + " through load_file");
            // The in-memory entries are called without a target size, so they are compared on the
            // full-size pass only, against libvips's own in-memory loader.
            if (at_least == 0) {
                const auto from_memory = direct(imaging::DirectJpeg::open_bytes(bytes));
                ASSERT_TRUE(from_memory) << what << ": the direct decoder gave up on the bytes";
                const Loaded vips_memory = imaging::load_jpeg_bytes_with_libvips(bytes);
                expect_same(*from_memory, vips_memory, what + " from memory");
                expect_same(imaging::load_bytes(bytes, imaging::Format::Jpeg), vips_memory,
                            what + " through load_bytes");
            }
        }
    }
}

TEST(DirectJpeg, ShrinksAsLibvipsDoesRoundingDown) {
    testing_support::TempDir dir;
    const fs::path path = written(dir, "odd", jpeg_of({.name = "odd", .width = 333, .height = 217}));
    struct Case {
        uint32_t at_least, width, height;
    };
    // Each result still reaches the requested edge: 300 stays at full size because half of 333 is
    // only 166. Sides round down, so 217 becomes 108, 54 and 27. A request for 1 stops at an
    // eighth, the largest shrink.
    for (const Case c : {Case{0, 333, 217}, Case{300, 333, 217}, Case{166, 166, 108}, Case{83, 83, 54},
                         Case{41, 41, 27}, Case{1, 41, 27}}) {
        const auto jpeg = imaging::DirectJpeg::open_file(path, c.at_least);
        ASSERT_TRUE(jpeg) << c.at_least;
        EXPECT_EQ(jpeg->width(), c.width) << c.at_least;
        EXPECT_EQ(jpeg->height(), c.height) << c.at_least;
    }
    // A strip whose shorter side would come to nothing is not scaled at all.
    EXPECT_EQ(imaging::jpeg_shrink_for_size(5000, 1, 100), 1);
    // Halving leaves 3 / 2 = 1 row, while a quarter would leave none, so the factor stops at 2
    // although the long side could shrink much further.
    EXPECT_EQ(imaging::jpeg_shrink_for_size(5000, 3, 100), 2);
    EXPECT_EQ(imaging::jpeg_shrink_for_size(4000, 3000, 0), 1);
    // 4000 / 8 is exactly 500, which is enough; one pixel more on the next line and the factor
    // drops to 4.
    EXPECT_EQ(imaging::jpeg_shrink_for_size(4000, 3000, 500), 8);
    EXPECT_EQ(imaging::jpeg_shrink_for_size(4000, 3000, 501), 4);
}

// Where in `b` the frame header's precision byte is (after FF C0..C2, the length), or 0.
std::size_t frame_at(const std::vector<uint8_t>& b) {
    // Starts after the two-byte start marker. The result skips FF, the code and two length bytes,
    // so height follows at +1 and width at +3; the i + 9 bound keeps those in range. A real hit is
    // at least 6, which leaves 0 free to mean none.
    for (std::size_t i = 2; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) return i + 4;
    return 0;
}
// Where the entropy-coded data of the first scan begins, or 0.
std::size_t scan_data_at(const std::vector<uint8_t>& b) {
    // The scan header's big-endian length counts its own two bytes but not the marker, hence i + 2
    // + length.
    for (std::size_t i = 2; i + 4 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA) return i + 2 + (std::size_t{b[i + 2]} << 8 | b[i + 3]);
    return 0;
}

// Each case must be given up by the direct decoder, on opening or while reading, and then end as
// libvips ends it. That may be a picture or an error; expect_same accepts either as long as both
// sides agree.
TEST(DirectJpeg, LeavesWhatItIsUnsureOfToLibvipsWithTheSameOutcome) {
    testing_support::TempDir dir;
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    const auto plain = jpeg_of({.name = "plain", .width = 160, .height = 120});
    const auto progressive = jpeg_of({.name = "progressive", .width = 160, .height = 120, .progressive = true});
    ASSERT_FALSE(plain.empty());
    cases.push_back({"cmyk", jpeg_of({.name = "cmyk", .width = 90, .height = 70, .input = JCS_CMYK, .h_samp = 1,
                                      .v_samp = 1})});
    cases.push_back({"ycck", jpeg_of({.name = "ycck", .width = 90, .height = 70, .input = JCS_CMYK,
                                      .stored = JCS_YCCK})});
    cases.push_back({"rgb", jpeg_of({.name = "rgb", .width = 90, .height = 70, .stored = JCS_RGB, .h_samp = 1,
                                     .v_samp = 1})});
    // Built by encode's band script, as jpeg_simple_progression would make far fewer scans.
    cases.push_back({"120 scans", jpeg_of({.name = "scans", .width = 64, .height = 64, .input = JCS_GRAYSCALE,
                                           .h_samp = 1, .v_samp = 1, .scans = 120})});
    {
        auto b = plain;
        // Only the declared precision changes; the coded data behind it is still 8-bit.
        b[frame_at(b)] = 12;
        cases.push_back({"12-bit", b});
    }
    // The cuts fall in the middle of the scan, just before the end marker, within the tables ahead
    // of the scan, and one byte after the start marker.
    for (const std::size_t keep : {plain.size() / 2, plain.size() - 2, std::size_t{200}, std::size_t{3}}) {
        cases.push_back({"cut to " + std::to_string(keep), {plain.begin(), plain.begin() + static_cast<long>(keep)}});
    }
    cases.push_back({"progressive cut", {progressive.begin(), progressive.begin() + static_cast<long>(progressive.size() * 2 / 3)}});
    {
        auto b = plain;
        std::mt19937 noise(5);
        // The first 40 bytes of coded data stay intact, so decoding starts normally. Noise taken
        // modulo 0xFF never writes an FF itself, and the i + 2 bound leaves the end marker alone.
        const std::size_t from = scan_data_at(b) + 40;
        for (std::size_t i = from; i < from + 200 && i + 2 < b.size(); ++i) b[i] = static_cast<uint8_t>(noise() % 0xFF);
        cases.push_back({"corrupt data", b});
    }
    {
        auto b = plain;
        // Offset 20 follows the 2-byte start marker and the 18-byte JFIF segment, so the bytes sit
        // where the next marker is expected.
        b.insert(b.begin() + 20, {0x12, 0x34, 0x56});  // stray bytes inside the header
        cases.push_back({"stray bytes", b});
    }
    {
        auto b = plain;
        b.resize(b.size() - 2);  // no end marker
        cases.push_back({"no end marker", b});
    }
    // The letters 'n' and 'o' are read as the segment's length, 0x6E6F or 28271 bytes, far beyond
    // the end of the data.
    cases.push_back({"not a jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}});
    cases.push_back({"empty", {}});
    for (const Case& c : cases) {
        const fs::path path = written(dir, c.name, c.bytes);
        EXPECT_FALSE(direct(imaging::DirectJpeg::open_file(path, 0))) << c.name;
        EXPECT_FALSE(direct(imaging::DirectJpeg::open_bytes(c.bytes))) << c.name;
        expect_same(imaging::load_file(path, imaging::Format::Jpeg), imaging::load_jpeg_file_with_libvips(path, 0),
                    c.name);
        // 40 is a quarter of the 160-pixel fixtures' long edge, so the outcome is also compared
        // with shrink on load requested.
        expect_same(imaging::load_file(path, imaging::Format::Jpeg, 40),
                    imaging::load_jpeg_file_with_libvips(path, 40), c.name + " shrunk");
        if (!c.bytes.empty())
            expect_same(imaging::load_bytes(c.bytes, imaging::Format::Jpeg),
                        imaging::load_jpeg_bytes_with_libvips(c.bytes), c.name + " from memory");
    }
}

// Lets the process map only `room` more bytes while it lives (no limit under the address or
// thread sanitizer, which map their own memory as they go).
class AddressSpaceCap {
  public:
    explicit AddressSpaceCap(std::size_t room) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The first number in statm is the process's mapped size in pages. If it can't be read,
        // pages stays 0 and no cap is set.
        std::size_t pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0 || getrlimit(RLIMIT_AS, &before_) != 0) return;
        rlimit capped = before_;
        // Only the soft limit is lowered. The hard limit is untouched, so the destructor may raise
        // the soft one again without privileges.
        capped.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + room;
        // A limit already tighter than this one is left in place rather than loosened.
        if (before_.rlim_cur != RLIM_INFINITY && capped.rlim_cur > before_.rlim_cur) return;
        on_ = setrlimit(RLIMIT_AS, &capped) == 0;
#else
        (void)room;
#endif
    }
    ~AddressSpaceCap() {
        if (on_) setrlimit(RLIMIT_AS, &before_);
    }
    // A copy would restore the old limit when it was destroyed, while the first object was still
    // meant to hold the cap.
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

  private:
    rlimit before_{};
    bool on_ = false;
};

// The frame header alone is altered, so a tiny file claims 65500x65500. Opening succeeds because
// it reports the declared size; the refusal is expected from the loading entries, with libvips's
// message.
TEST(DirectJpeg, AHugeDeclaredSizeIsRefusedBeforeAnyBigAllocation) {
    testing_support::TempDir dir;
    for (const bool prog : {false, true}) {
        auto b = jpeg_of({.name = "small", .width = 16, .height = 16, .progressive = prog});
        const std::size_t at = frame_at(b);
        // With no frame header found, the writes below would land on the start of the file
        // instead.
        ASSERT_NE(at, 0u);
        // 0xFFDC is 65500, the largest side libjpeg accepts, so the header itself is still valid.
        // Three bytes a pixel makes about 12 GiB.
        for (const std::size_t i : {at + 1, at + 3}) {  // height, then width: 65500
            b[i] = 0xFF;
            b[i + 1] = 0xDC;
        }
        const std::string name = prog ? "huge progressive" : "huge";
        const fs::path path = written(dir, name, b);
        const auto jpeg = imaging::DirectJpeg::open_bytes(b);
        ASSERT_TRUE(jpeg) << name;
        EXPECT_EQ(jpeg->width(), 65500u);
        // Taken before the cap is set, so the reference error comes from the size check and not
        // from running short of address space.
        const Loaded vips = imaging::load_jpeg_file_with_libvips(path, 0);
        ASSERT_FALSE(vips);
        EXPECT_EQ(vips.error(), "the picture would need more than 512 MiB of memory");
        // 12 GiB of pixels would not fit in what is left.
        const AddressSpaceCap cap(std::size_t{1} << 30);
        expect_same(imaging::load_file(path, imaging::Format::Jpeg), vips, name);
        expect_same(imaging::load_bytes(b, imaging::Format::Jpeg), imaging::load_jpeg_bytes_with_libvips(b), name);
    }
}

TEST(DirectJpeg, FillsTheThreadsSpareBuffer) {
    const auto bytes = jpeg_of({.name = "spare", .width = 333, .height = 217});
    const imaging::WholePictureSpare whole(std::size_t{64} << 20);
    std::vector<uint8_t> given;
    given.reserve(std::size_t{20} << 20);  // more than any spare a thread keeps otherwise
    // Noted before the move. Moving a vector hands over its allocation, so finding this address
    // again in the picture shows that the pixels were decoded into the given buffer.
    const uint8_t* const where = given.data();
    imaging::reuse_pixels(std::move(given));
    const auto picture = imaging::load_bytes(bytes, imaging::Format::Jpeg);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->data.data(), where);
    // 216,783 bytes, well within the 20 MiB reserved, so the buffer had no need to grow and move.
    EXPECT_EQ(picture->data.size(), std::size_t{333} * 217 * 3);
}

// The spare a picture is decoded into still holds the picture before it (larger, its bytes
// all 0xA5): every byte of the new one is written over it, whether libjpeg's rows land in it
// directly or through a band (a shrink that rounds a side up), and a decode that fails half
// way leaves libvips's attempt nothing of its rows.
TEST(DirectJpeg, APictureDecodedIntoTheSpareKeepsNothingOfTheOneBefore) {
    testing_support::TempDir dir;
    const imaging::WholePictureSpare whole(std::size_t{64} << 20);
    struct Case {
        Encoding e;
        uint32_t at_least;
        bool cut = false;  // the file ends half way through its scan
    };
    const Case cases[] = {
        {{.name = "420", .width = 333, .height = 217}, 0},
        {{.name = "grey", .width = 257, .height = 131, .input = JCS_GRAYSCALE, .h_samp = 1, .v_samp = 1}, 0},
        {{.name = "progressive", .width = 97, .height = 203, .h_samp = 1, .v_samp = 1, .progressive = true}, 0},
        {{.name = "halved evenly", .width = 320, .height = 240}, 160},
        {{.name = "halved rounding down", .width = 333, .height = 217}, 166},
        {{.name = "an eighth rounding down", .width = 333, .height = 217}, 41},
        {{.name = "cut short", .width = 400, .height = 300}, 0, true},
    };
    for (const Case& c : cases) {
        auto bytes = jpeg_of(c.e);
        ASSERT_FALSE(bytes.empty()) << c.e.name;
        // Keeps the whole header and the first half of what follows it, so the decoder has written
        // rows into the spare before the data runs out.
        if (c.cut) bytes.resize(scan_data_at(bytes) + (bytes.size() - scan_data_at(bytes)) / 2);
        const fs::path path = written(dir, c.e.name, bytes);
        // Leaves a 1 MiB spare of 0xA5 on this thread. The largest picture here is 400x300x3 =
        // 360,000 bytes, so each one fits, and a byte left unwritten would show as 0xA5 in the
        // comparison.
        const auto before = [] {
            std::vector<uint8_t> stale(std::size_t{1} << 20, 0xA5);
            imaging::reuse_pixels(std::move(stale));
        };
        // Each decode into the spare first, libvips's (which would take the spare too) after it.
        before();
        // Kept in its own statement because the evaluation order of function arguments is
        // unspecified; inside the call, libvips could run first and use up the stale spare.
        const Loaded from_file = imaging::load_file(path, imaging::Format::Jpeg, c.at_least);
        expect_same(from_file, imaging::load_jpeg_file_with_libvips(path, c.at_least), c.e.name + " from the file");
        if (c.at_least != 0) continue;
        // The decodes above may have taken the spare, so it is filled afresh for the in-memory
        // path.
        before();
        const Loaded from_memory = imaging::load_bytes(bytes, imaging::Format::Jpeg);
        expect_same(from_memory, imaging::load_jpeg_bytes_with_libvips(bytes), c.e.name + " from memory");
    }
}

}  // namespace imaging_jpeg_direct_test
