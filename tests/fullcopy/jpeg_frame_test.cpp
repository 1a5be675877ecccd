// Reading a JPEG's size from its frame header: real encoder output, and hand-made segment
// runs that hit each refusal.
#include <gtest/gtest.h>

#include <vips/vips.h>

#include "fullcopy/jpeg_frame.h"
#include "fullcopy/read_head.h"
#include "support/temp_dir.h"
#include "support/meta_fixtures.h"
#include "support/picture_files.h"

namespace fullcopy_jpeg_frame_test {

using fullcopy_xmp::JpegFrame;
using fullcopy_xmp::jpeg_frame_info;

// Writes one marker segment. The big-endian length counts its own two bytes and the body, but not
// the 0xFF and marker, so a five-byte body gives 00 07. The casts keep 16 bits, so a body may hold
// at most 65533 bytes.
std::vector<uint8_t> seg(uint8_t marker, std::vector<uint8_t> body) {
    std::vector<uint8_t> s;
    s.push_back(0xFF);
    s.push_back(marker);
    s.push_back(static_cast<uint8_t>((body.size() + 2) >> 8));
    s.push_back(static_cast<uint8_t>(body.size() + 2));
    for (uint8_t b : body) s.push_back(b);
    return s;
}
// Puts the start-of-image marker in front, so callers list only what follows it. A part need not
// come from seg: raw bytes go in unchanged, which is how the broken segments below are made.
std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    for (const auto& p : parts)
        for (uint8_t b : p) out.push_back(b);
    return out;
}
// A frame header body: precision 8, height, width, component count (component specs omitted).
std::vector<uint8_t> sof(uint16_t w, uint16_t h, uint8_t n) {
    // Height goes in before width, the reverse of the parameters: sof(640, 480, 3) gives 8, 01 E0,
    // 02 80, 3.
    return {8, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), n};
}

TEST(JpegFrame, EncoderOutput) {
    EXPECT_EQ(jpeg_frame_info(picture_files::jpeg_bytes(321, 123)), (JpegFrame{321, 123, 3}));
    EXPECT_EQ(jpeg_frame_info(picture_files::jpeg_bytes(40, 30, 1)), (JpegFrame{40, 30, 1}));
    // A progressive frame (SOF2).
    VipsImage* img = picture_files::card_image(50, 20, 3);
    void* buf = nullptr;
    size_t len = 0;
    // The options are variadic and end at the nullptr. On success libvips hands over a buffer it
    // allocated, which is copied into a vector and then released with g_free.
    ASSERT_EQ(vips_jpegsave_buffer(img, &buf, &len, "interlace", TRUE, nullptr), 0);
    g_object_unref(img);
    const std::vector<uint8_t> progressive(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    g_free(buf);
    EXPECT_EQ(jpeg_frame_info(progressive), (JpegFrame{50, 20, 3}));
}

TEST(JpegFrame, SegmentWalk) {
    const auto app0 = seg(0xE0, {'J', 'F', 'I', 'F', 0});
    const auto dht = seg(0xC4, {0, 1, 2, 3, 4, 5});  // a Huffman table is not a frame
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<JpegFrame> want;
    };
    auto with_fill = join({app0});
    for (uint8_t b : {0x00, 0x12, 0xFF, 0xFF, 0xFF}) with_fill.push_back(b);  // stray bytes, then fill
    const auto frame = seg(0xC1, sof(7, 5, 3));
    // Starts at 1 to leave out the frame's own 0xFF: the last fill byte already serves as the
    // marker's prefix, so the data reads FF FF FF C1.
    for (std::size_t i = 1; i < frame.size(); ++i) with_fill.push_back(frame[i]);
    // Several refusals put a good frame after the bad part, so a walk that carried on past a scan
    // or a length of 1 would return a size and fail the case. In the segment past the data, the
    // length claims 0x4000 bytes and only three follow it.
    const std::vector<Case> cases = {
        {"plain", join({app0, dht, seg(0xC0, sof(640, 480, 3))}), JpegFrame{640, 480, 3}},
        {"fill and stray bytes", with_fill, JpegFrame{7, 5, 3}},
        {"standalone markers", join({{0xFF, 0x01, 0xFF, 0xD0}, seg(0xC2, sof(9, 8, 1))}), JpegFrame{9, 8, 1}},
        {"scan first", join({app0, seg(0xDA, {1, 2, 3}), seg(0xC0, sof(1, 1, 3))}), std::nullopt},
        {"C8 is not a frame", join({seg(0xC8, sof(5, 5, 3))}), std::nullopt},
        {"CC is not a frame", join({seg(0xCC, sof(5, 5, 3)), seg(0xC0, sof(6, 6, 3))}), JpegFrame{6, 6, 3}},
        {"frame too short", join({seg(0xC0, {8, 0, 1, 0, 1})}), std::nullopt},
        {"zero width", join({seg(0xC0, sof(0, 5, 3))}), std::nullopt},
        {"zero components", join({seg(0xC0, sof(5, 5, 0))}), std::nullopt},
        {"length below 2", join({{0xFF, 0xE1, 0x00, 0x01}, seg(0xC0, sof(5, 5, 3))}), std::nullopt},
        {"segment past the data", join({{0xFF, 0xE1, 0x40, 0x00, 1, 2, 3}}), std::nullopt},
        {"no room for the length", join({{0xFF, 0xE1, 0x00}}), std::nullopt},
        {"ends in fill", join({app0, {0xFF, 0xFF}}), std::nullopt},
        {"not a JPEG", std::vector<uint8_t>{0xFF, 0xD9, 0xFF, 0xC0, 0, 8, 8, 0, 1, 0, 1, 3}, std::nullopt},
        {"three bytes", std::vector<uint8_t>{0xFF, 0xD8, 0xFF}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jpeg_frame_info(c.bytes), c.want) << c.name;
}

}  // namespace

namespace fullcopy_jpeg_frame_test {

TEST(ReadHead, FindsTheFrameInTheFirst64KiBOfAFile) {
    testing_support::TempDir dir;
    const std::string jpeg(reinterpret_cast<const char*>(meta_fixtures::kJpeg), sizeof meta_fixtures::kJpeg);
    // An APP segment large enough to push the frame header past the first 64 KiB.
    auto with_padding = [&](uint16_t length) {
        // The segment adds length + 2 bytes ahead of the rest of the file. 0xF000 moves the frame
        // header by 61442, leaving it 4094 bytes of the 65536; 0xFFFF moves it by 65537, past the
        // limit wherever it stood.
        const std::string marker{'\xFF', '\xE2', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
        return jpeg.substr(0, 2) + marker + std::string(length - 2, 'p') + jpeg.substr(2);
    };
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // none: no file at all
        bool found;
    };
    const Case cases[] = {
        {"a whole JPEG", jpeg, true},
        {"a frame just inside the first 64 KiB", with_padding(0xF000), true},
        {"a frame beyond the first 64 KiB", with_padding(0xFFFF), false},
        {"cut before the frame", jpeg.substr(0, 60), false},
        {"not a JPEG", std::string("II*\0", 4), false},
        {"an empty file", std::string(), false},
        {"no file", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "f.jpg";
        // Each case uses the same path, so the last round's file must go first; otherwise the case
        // without a file would read the one before it.
        std::filesystem::remove(path);
        if (c.bytes) meta_fixtures::write_file(path, *c.bytes);
        const auto frame = fullcopy::read_head(path);
        EXPECT_EQ(frame.has_value(), c.found);
        if (c.found) EXPECT_EQ(*frame, (fullcopy_xmp::JpegFrame{1, 1, 1}));
    }
    EXPECT_FALSE(fullcopy::read_head(dir.path()));  // a folder
}

}  // namespace
