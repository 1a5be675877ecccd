// The DNG probe and the embedded-original container: every outcome of the first-directory
// probe (with the reasons the page shows), and the container written out byte for byte,
// proved against the DNG's own MD5 before anything is written, refused when damaged in any
// of the ways a truncated or edited DNG can be, and interrupted between blocks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "importplan/scan_decide.h"
#include "undng/container.h"
#include "undng/probe.h"
#include "undng/dng_maker.h"
#include "platform/digest.h"

namespace undng_container_test {

using namespace undng;
using namespace undng_test;
namespace fs = std::filesystem;

// An anonymous in-memory file that stands in for a DNG on disk, since the probe and the recovery
// both work from a descriptor. The object owns fd and closes it on destruction, so a copy would
// close the same descriptor twice.
struct MemFile {
    int fd = -1;
    explicit MemFile(const Bytes& b) {
        fd = memfd_create("dng", MFD_CLOEXEC);
        // pwrite takes its own offset, so the descriptor's position stays at 0. An empty input
        // skips the write and leaves a zero-length file.
        if (!b.empty()) EXPECT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
    ~MemFile() { ::close(fd); }
};

// The descriptor is closed on return, so callers can use what the probe has already read but can't
// go on to recover from it. Recovery tests keep their own MemFile open instead.
Result<DngProbe> probe_of(const Bytes& b) {
    MemFile f(b);
    return read_original_raw_tags(f.fd, b.size());
}

// Flattens each outcome into one string so that a table row can pin both the kind and its wording.
// The two refusals carry their reason after a prefix; the outcomes without a reason fall through
// to probe_state.
std::string reason_of(const Bytes& b) {
    auto p = probe_of(b);
    if (!p) return "failed: " + p.error();
    if (auto* n = std::get_if<NotADng>(&*p)) return "not_a_dng: " + n->reason;
    if (auto* u = std::get_if<Unsupported>(&*p)) return "unsupported: " + u->reason;
    return probe_state(*p);
}

// Builds the 8-byte TIFF header: order mark, 16-bit magic, 32-bit offset of the first directory,
// then zeros up to total. A total below 8 would cut the header itself.
Bytes header(const char* order, uint16_t magic, uint32_t first, std::size_t total = 8) {
    Bytes b(order, order + 2);
    const bool little = order[0] == 'I';
    auto put = [&](uint64_t v, int w) {
        // The lowest byte goes first for II and the highest first for MM: 42 in two bytes becomes
        // 2A 00 or 00 2A.
        for (int i = 0; i < w; ++i) b.push_back(static_cast<uint8_t>(v >> (little ? 8 * i : 8 * (w - 1 - i))));
    };
    put(magic, 2);
    put(first, 4);
    b.resize(total, 0);
    return b;
}

TEST(DngProbe, FilesThatAreNoDngSayWhy) {
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0};
    Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes im = {'I', 'M', 42, 0, 8, 0, 0, 0};
    // Room for the 8-byte header, a 2-byte count, 4097 entries of 12 bytes and the 4-byte next
    // offset. The directory fits in the file, so the entry count alone can be the reason for
    // refusal.
    Bytes many = header("II", 42, 8, 10 + 12 * 4097 + 4);
    many[8] = 0x01;
    many[9] = 0x10;  // 4097 entries
    // The smallest rows fix the size limit: 7 bytes are too few, while the 8-byte PNG gets as far
    // as the check of its first two bytes. An offset of 8 in an 8-byte file is already outside,
    // and 3 entries from offset 8 would need 46 bytes where the file has 12. A name counts as
    // name_only when the data is absent or declares length zero, but 6 bytes of data give
    // no_original even with a name.
    const struct {
        const char* what;
        Bytes bytes;
        std::string expected;
    } cases[] = {
        {"seven bytes", Bytes(7, 'I'), "not_a_dng: too small to be any image"},
        {"a JPEG", jpeg, "not_a_dng: a JPEG with a .dng name"},
        {"a PNG", png, "not_a_dng: starts with 89 50, which is not a TIFF"},
        {"I then M", im, "not_a_dng: starts with 49 4D, which is not a TIFF"},
        {"BigTIFF", header("MM", 43, 16, 32), "unsupported: BigTIFF"},
        {"magic 41", header("II", 41, 8), "not_a_dng: TIFF magic 41, not 42"},
        {"first directory at the end", header("II", 42, 8), "not_a_dng: the directory offset points outside the file"},
        {"4097 entries", many, "not_a_dng: 4097 directory entries is not a real image"},
        {"entries past the end", [] {
             auto b = header("II", 42, 8, 12);
             b[8] = 3;
             return b;
         }(),
         "not_a_dng: the directory runs off the end of the file"},
        {"a plain TIFF", make_dng({.name = std::nullopt}), "no_original"},
        {"a name and no data", make_dng({.name = "IMG_1.NEF"}), "name_only"},
        {"a name and 6 bytes of data", make_dng({.name = "IMG_1.NEF", .data = Bytes(6, 1)}), "no_original"},
        {"a name and a zero length", make_dng({.name = "IMG_1.NEF", .data = Bytes(12, 0)}), "name_only"},
        {"no name and a zero length", make_dng({.name = std::nullopt, .data = Bytes(12, 0)}), "no_original"},
        {"data and no name", make_dng({.name = std::nullopt, .data = container(camera_raw("", 10))}), "found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reason_of(c.bytes), c.expected);
    }
}

TEST(DngProbe, FoundReadsNameLengthAndDigestInEitherByteOrder) {
    // 70000 bytes take two 65536-byte blocks, so the length read back can't be mistaken for the
    // size of one block.
    const Bytes raw = camera_raw("2024:05:17 10:11:12", 70000);
    const Bytes data = container(raw);
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        auto p = probe_of(make_dng({.name = "  IMG_0042.CR2  ", .data = data, .little = little}));
        ASSERT_TRUE(p);
        const auto* f = std::get_if<Found>(&*p);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->original.original_name, "IMG_0042.CR2");
        EXPECT_EQ(f->original.uncompressed_len, raw.size());  // big-endian whatever the file's order
        EXPECT_EQ(f->original.data_len, data.size());
        // The digest covers the whole container as stored, with its length, table and compressed
        // blocks, and not the RAW that comes out of it.
        const auto want = md5(data);
        ASSERT_TRUE(f->original.digest);
        EXPECT_EQ(*f->original.digest, want);
        EXPECT_EQ(digest_hex(*p).size(), 32u);
    }
}

TEST(DngProbe, NamesAreTrimmedAndCutAsRecorded) {
    const Bytes data = container(camera_raw("", 10));
    // Trimming takes trailing NULs first and trailing blanks second, once each. That is why blanks
    // before NULs both vanish, while NULs before blanks are left at the end of the name. The third
    // expected value needs its explicit length of 4, or the string would stop at the first NUL.
    // Names longer than 512 bytes are cut there.
    const struct {
        Bytes name;
        std::string expected;
    } cases[] = {
        {text_bytes("ABC"), "ABC"},                                   // 4 bytes, held in the entry
        {Bytes{'a', 'b', ' ', ' ', 0, 0}, "ab"},                      // blanks then NULs: both go
        {Bytes{'a', 'b', 0, 0, ' ', ' '}, std::string("ab\0\0", 4)},  // NULs then blanks: NULs stay
        {Bytes(2000, 'x'), std::string(512, 'x')},
    };
    for (const auto& c : cases) {
        tiff_test::TiffBuilder b;
        // Built by hand because the name must go in as exact bytes, padding included. Tag 50827
        // holds the name and 50828 the container.
        b.add_ifd({b.longs(256, {8}), b.bytes(50827, c.name, tiff_test::BYTE),
                   b.bytes(50828, data, tiff_test::UNDEFINED)});
        auto p = probe_of(b.build());
        ASSERT_TRUE(p);
        const auto* f = std::get_if<Found>(&*p);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->original.original_name, c.expected);
    }
}

TEST(DngProbe, ADigestOfAnyOtherLengthOrPastTheEndIsNoDigest) {
    const Bytes data = container(camera_raw("", 10));
    tiff_test::TiffBuilder b;
    // An MD5 is 16 bytes, so the 20 bytes under tag 50973 can't be one.
    b.add_ifd({b.bytes(50827, text_bytes("A.NEF"), tiff_test::BYTE), b.bytes(50828, data, tiff_test::UNDEFINED),
               b.bytes(50973, Bytes(20, 7), tiff_test::BYTE)});
    auto p = probe_of(b.build());
    ASSERT_TRUE(p);
    // std::get throws unless the outcome is Found, so this also proves that an unusable digest
    // costs only the digest and not the original.
    EXPECT_FALSE(std::get<Found>(*p).original.digest);

    // The data tag pointing past the end of the file is not there at all.
    tiff_test::TiffBuilder c;
    // The entry starts as an ordinary one and is then given a type, count and offset that don't
    // match the file. A count of 4000 bytes is over the 4 that fit in an entry, so the value is
    // read as an offset.
    auto data_entry = c.longs(50828, {0});
    data_entry.type = tiff_test::UNDEFINED;
    data_entry.count = 4000;
    data_entry.value = Bytes{0x00, 0x10, 0, 0};  // an offset far past the end
    c.add_ifd({c.bytes(50827, text_bytes("A.NEF"), tiff_test::BYTE), data_entry});
    auto q = probe_of(c.build());
    ASSERT_TRUE(q);
    EXPECT_EQ(probe_state(*q), "name_only");
}

TEST(ExifDate, ReadsTheFirstThreeFields) {
    // Year and month must be plausible or there is no date at all: month 13 and year 1899 both
    // give none. The day is more forgiving: missing, 00 or 32 all become 1. A leading plus sign is
    // accepted.
    const struct {
        const char* text;
        std::optional<CaptureDate> date;
    } cases[] = {
        {"2024:05:17 10:11:12", CaptureDate{2024, 5, 17}},
        {"2019:08:31 10:12:00\0", CaptureDate{2019, 8, 31}},
        {"2024:05:00 00:00:00", CaptureDate{2024, 5, 1}},
        {"2024:05", CaptureDate{2024, 5, 1}},
        {"2024:05:32", CaptureDate{2024, 5, 1}},
        {"+2024:05:02", CaptureDate{2024, 5, 2}},
        {"2024:13:01", std::nullopt},
        {"1899:05:01", std::nullopt},
        {"0000:00:00 00:00:00", std::nullopt},
        {"", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_exif_date(c.text), c.date);
    }
}

// Each test gets a fresh fixture, so neither a raised flag nor a leftover output file reaches the
// next one. dir must stay declared before out, because members are initialised in that order and
// out is built from dir.
struct Recovery : ::testing::Test {
    testing_support::TempDir dir;
    fs::path out = dir / "out.part";
    core::SharedFlag stop = core::make_flag(), pause = core::make_flag();

    // Probes the DNG and recovers it through the same open descriptor. It returns failures after
    // EXPECT checks because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    Result<RecoveredRaw> recover(const Bytes& dng, std::function<void()> between = {}) {
        MemFile f(dng);
        auto p = read_original_raw_tags(f.fd, dng.size());
        EXPECT_TRUE(p);
        if (!p) return fail(p.error());
        const auto* found = std::get_if<Found>(&*p);
        EXPECT_NE(found, nullptr) << probe_state(*p);
        if (!found) return fail(std::string("no original"));
        // recover_one refuses a path that is already taken, and several tests call this more than
        // once, so the last output has to go first. Removing a file that isn't there is no error.
        fs::remove(out);
        return recover_one(f.fd, found->original, out, stop, pause, between);
    }
};

TEST_F(Recovery, WritesTheRawByteForByteAndProvesIt) {
    // The sizes fall around the 65536-byte block: well inside one, 8 bytes short of one, 301 bytes
    // into a second, and four blocks with a last one of 3392 bytes.
    for (std::size_t size : {std::size_t{200}, std::size_t{65536 - 8}, std::size_t{65537 + 300}, std::size_t{200000}}) {
        SCOPED_TRACE(size);
        const Bytes raw = camera_raw("2024:05:17 10:11:12", size);
        auto r = recover(make_dng({.data = container(raw)}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->verified);
        EXPECT_EQ(r->bytes, raw.size());
        EXPECT_EQ(read(out), raw);
        EXPECT_EQ(r->blake3, platform::blake3_hex(raw));
    }
}

// With no digest to check against, recovery still succeeds but reports verified as false, so a
// caller can tell the two kinds of success apart.
TEST_F(Recovery, ADngWithoutDigestIsRecoveredUnproven) {
    const Bytes raw = camera_raw("", 5000, 3, false);  // a big-endian RAW: MM 00 2A
    auto r = recover(make_dng({.data = container(raw), .digest = DngSpec::Digest::None}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->verified);
    EXPECT_EQ(read(out), raw);
}

TEST_F(Recovery, EveryCameraRawFormatComesOutAndWithoutAChecksumOnlyWhatLooksLikeOne) {
    // Fills 3000 bytes with 0x11 and lays the signature over them at the given position. CR3 needs
    // position 4, since its file type follows a 4-byte box size.
    const auto file = [](std::string head, std::size_t at = 0) {
        Bytes b(3000, 0x11);
        std::copy(head.begin(), head.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    const struct {
        const char* what;
        Bytes raw;
        bool recovered_without_checksum;
    } cases[] = {
        {"CR3", file("ftypcrx ", 4), true},
        {"RAF", file("FUJIFILMCCD-RAW 0201"), true},
        {"ORF", file("IIRO\x08\0\0\0"), true},
        {"RW2", file(std::string("IIU\0", 4)), true},
        {"a big-endian TIFF RAW", file(std::string("MM\0*", 4)), true},
        {"a JPEG", file("\xFF\xD8\xFF\xE0"), false},
        {"text", file("hello there"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A matching checksum vouches for the bytes whatever they are, so even the JPEG and the
        // text come out. Only without one does the signature decide.
        auto proven = recover(make_dng({.data = container(c.raw)}));
        ASSERT_TRUE(proven) << proven.error();
        EXPECT_TRUE(proven->verified);
        EXPECT_EQ(read(out), c.raw);
        auto unproven = recover(make_dng({.data = container(c.raw), .digest = DngSpec::Digest::None}));
        EXPECT_EQ(bool(unproven), c.recovered_without_checksum) << (unproven ? "" : unproven.error());
    }
}

TEST_F(Recovery, AFileOrLinkAtTheTemporaryNameIsNeverWrittenThrough) {
    const Bytes raw = camera_raw("", 900);
    const fs::path victim = dir / "victim";
    write(victim, Bytes{1, 2, 3});
    MemFile f(make_dng({.data = container(raw)}));
    // MemFile keeps no size, so the same DNG is built again just to measure it. This relies on
    // equal input giving equal bytes.
    auto p = read_original_raw_tags(f.fd, make_dng({.data = container(raw)}).size());
    ASSERT_TRUE(p);
    const auto* found = std::get_if<Found>(&*p);
    ASSERT_NE(found, nullptr);
    fs::create_symlink(victim, out);
    // Called directly because the fixture's recover would remove the link first and leave nothing
    // to refuse.
    EXPECT_FALSE(recover_one(f.fd, found->original, out, stop, pause));
    EXPECT_EQ(read(victim), (Bytes{1, 2, 3}));
}

TEST_F(Recovery, AWrongDigestWritesNothing) {
    const Bytes raw = camera_raw("", 90000);
    auto r = recover(make_dng({.data = container(raw), .digest = DngSpec::Digest::Wrong}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("this DNG's own checksum does not match the camera RAW file stored inside it (expected "),
              std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find("Nothing was written"), std::string::npos);
    // The output file exists by now but is empty: it is created before the digest pass, and no
    // block is written until that pass succeeds.
    EXPECT_EQ(fs::file_size(out), 0u);

    // One changed byte in the tail after the last block is caught too.
    Bytes data = container(raw);
    // Taken before the flip, so the DNG records the digest of the undamaged container. The flipped
    // byte belongs to no block, so decompression alone would not notice it.
    const auto digest = md5(data);
    data.back() ^= 1;
    tiff_test::TiffBuilder b;
    b.add_ifd({b.bytes(50827, text_bytes("A.NEF"), tiff_test::BYTE), b.bytes(50828, data, tiff_test::UNDEFINED),
               b.bytes(50973, Bytes(digest.begin(), digest.end()), tiff_test::BYTE)});
    auto tail = recover(b.build());
    ASSERT_FALSE(tail);
    EXPECT_NE(tail.error().find("checksum does not match"), std::string::npos);
}

// Two blocks make the layout the edits rely on: length at byte 0, start of block 1 at 4, start of
// block 2 at 8, end of block 2 at 12, and block 1's data from byte 16.
TEST_F(Recovery, DamagedContainersAreRefusedWithTheirReason) {
    const Bytes raw = camera_raw("", 70000);
    const Bytes good = container(raw);
    // Each edit works on its own copy of the good container, so a row carries just the damage it
    // names.
    auto edit = [&](auto f) {
        Bytes d = good;
        f(d);
        return d;
    };
    // Overwrites four bytes with a big-endian number, as the table stores them: 17 becomes 00 00
    // 00 11.
    auto be = [](Bytes& d, std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    Bytes jpeg_inside = container(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4});
    const struct {
        const char* what;
        Bytes data;
        std::string expected;
    } cases[] = {
        {"a table that does not fit", Bytes{0, 0, 0, 1, 0, 0, 0, 12}, "the block table does not fit inside the stored data"},
        {"a truncated block table", Bytes(good.begin(), good.begin() + 14),
         "the block table does not fit inside the stored data"},
        {"the first block over the table", edit([&](Bytes& d) { be(d, 4, 8); }),
         "the first block overlaps the block table"},
        {"two equal entries", edit([&](Bytes& d) { be(d, 8, 16); be(d, 12, 16); }),
         "the block table is not in increasing order"},
        {"the last block past the end", edit([&](Bytes& d) { be(d, 12, static_cast<uint32_t>(d.size() + 1)); }),
         "the last block runs past the end of the stored data"},
        {"a damaged block", edit([&](Bytes& d) { d[20] ^= 0xFF; d[21] ^= 0xFF; }), "block 1 of the embedded camera RAW file would not decompress"},
        {"a block cut short", edit([&](Bytes& d) { be(d, 8, 17); }), "block 1 of the embedded camera RAW file would not decompress: incomplete deflate stream"},
        {"a JPEG inside", jpeg_inside, "what came out is not a camera raw file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The JPEG row depends on leaving the digest out, because a matching one would let the
        // JPEG through.
        auto r = recover(make_dng({.data = c.data, .digest = DngSpec::Digest::None}));
        ASSERT_FALSE(r);
        // Only the start is compared, as some messages go on with further detail after the
        // expected words.
        EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected) << r.error();
    }
}

TEST_F(Recovery, ABlockThatInflatesTooFarIsReportedOneByteOver) {
    Bytes big(70000, 7);
    big[0] = 'I', big[1] = 'I', big[2] = 42, big[3] = 0;
    Bytes data = container(big);
    // Declare 65536 bytes (one block) while the block holds 65536 bytes of a 70000-byte stream.
    uLongf size = compressBound(big.size());
    Bytes z(size);
    compress2(z.data(), &size, big.data(), big.size(), 6);
    z.resize(size);
    Bytes d;
    // A one-block container by hand: declared length 65536, block from byte 12 to the end of the
    // stream. The stream really holds 70000 bytes, which container() would have declared
    // truthfully.
    put_be32(d, 65536);
    put_be32(d, 12);
    put_be32(d, static_cast<uint32_t>(12 + z.size()));
    d.insert(d.end(), z.begin(), z.end());
    auto r = recover(make_dng({.data = d, .digest = DngSpec::Digest::None}));
    ASSERT_FALSE(r);
    // The count is 65537 and not 70000 because decompression stops at the first byte beyond the
    // declared size, so an oversized stream is never inflated in full.
    EXPECT_EQ(r.error(), "block 1 decompressed to 65537 bytes, not the 65536 it declared");
}

TEST_F(Recovery, StopAndPauseAreSeenBetweenChunksAndBlocks) {
    const Bytes raw = camera_raw("", 300000);
    const Bytes dng = make_dng({.data = container(raw)});
    stop->store(true);
    auto cancelled = recover(dng);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), kCancelled);
    EXPECT_EQ(fs::file_size(out), 0u);  // the digest pass ended before any block

    // The flag outlives the call that saw it, so it has to be lowered or the second recovery would
    // be cancelled as well.
    stop->store(false);
    int blocks = 0;
    // 300000 bytes make five blocks. The pause is raised inside the second callback, and the count
    // staying at 2 shows that no later block was reached.
    auto paused = recover(make_dng({.data = container(raw), .digest = DngSpec::Digest::None}), [&] {
        if (++blocks == 2) pause->store(true);
    });
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), kPaused);
    EXPECT_EQ(blocks, 2);
}

}  // namespace undng_container_test

namespace undng_container_test {

// The import scan must flag a DNG only when the original itself is inside. A recorded name alone
// doesn't count, and a BigTIFF file, which the probe can't read, is simply not flagged. Here the
// file is read by path from disk and not from a descriptor.
TEST(DngAtImport, ThePlanScanMarksADngThatCarriesItsOriginal) {
    testing_support::TempDir dir;
    const struct {
        const char* name;
        Bytes bytes;
        bool carries;
    } cases[] = {
        {"with.dng", make_dng({.data = container(camera_raw("", 100))}), true},
        {"name_only.dng", make_dng({.name = "A.NEF"}), false},
        {"big.dng", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / c.name, c.bytes);
        importplan::ScanEntry entry;
        entry.name = c.name;
        entry.path = dir / c.name;
        entry.bytes = static_cast<int64_t>(c.bytes.size());
        entry.raw = true;
        EXPECT_EQ(importplan::read_file_facts(entry).has_embedded_original, c.carries);
    }
}

}  // namespace undng_container_test
