// The archive reader and the import walk over archives: Deflate64 entries decoded by our own
// decoder, extraction that never writes more than an entry declares, hostile names and
// damaged archives, encrypted and nested entries, and the order of the walk's hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "queue/archive_walk.h"
#include "archives/deflate64.h"
#include "platform/digest.h"
#include "support/queue_fixtures.h"
#include "support/temp_dir.h"

namespace queue_archive_walk_test {

namespace fs = std::filesystem;
using queue::ArchiveFormat;
using queue::ArchiveReader;
using queue_fixtures::ZipItem;

// A file that cannot be opened reads as an empty string. Where a missing file and an empty one
// must be told apart, the caller has to check for existence itself.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Missing parent folders are made first, so tests can write nested paths directly. An existing
// file is replaced, not appended to.
void spit(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The standard fixes mt19937's sequence for a given seed, so each run gets the same bytes. They
// hardly compress, which keeps matches in the compressed data where the tests put them.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Data that makes a Deflate64 writer use what plain Deflate lacks: matches reaching back
// more than 32 KiB (distance codes 30 and 31) and matches longer than 258 bytes.
std::string far_repeats() {
    // The second copy of the block starts 53,000 bytes after the first: beyond plain Deflate's
    // 32,768 but within the 65,536 of Deflate64.
    const std::string block = noise(50000, 7);
    std::string s = block + noise(3000, 8) + block;
    // A run of one byte invites matches far longer than 258.
    s += std::string(200000, 'x');
    // This repeat starts at 323,000, and the nearest earlier copy at 53,000. That is 270,000 bytes
    // back, outside even the larger window, so the block's bytes have to be coded afresh.
    s += noise(20000, 9) + block.substr(0, 30000);
    return s;
}

// 7-Zip writes the files of `folder` named in `names` into `zip` with `method`; with a
// password they are encrypted.
void seven_zip(const fs::path& zip, const fs::path& folder, const std::vector<std::string>& names,
               const std::string& method, const std::string& password = {}) {
    // Changing into the folder makes the stored names relative to it, so `zip` should be an
    // absolute path. The command "a" adds to an archive that already exists, which lets one
    // archive mix methods across calls. Paths and names are put in single quotes and so must not
    // contain one.
    std::string cmd = "cd '" + folder.string() + "' && 7z a -tzip -bd -bso0 -bsp0 -mm=" + method;
    if (!password.empty()) cmd += " -mem=ZipCrypto -p" + password;
    cmd += " '" + zip.string() + "'";
    for (const auto& n : names) cmd += " '" + n + "'";
    // A fatal assertion in a helper leaves only the helper: the test is marked failed, but the
    // caller goes on to its next line.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The token a caller records for its temporary files; every target's name holds it.
const std::string kToken = "5f0c1d2e3a4b59687a8b9cadbecfd0e1";

fs::path own_target(const fs::path& folder, const std::string& name) { return folder / (kToken + "-" + name); }

// `bytes` tells three outcomes apart: the content after a success, an empty string after a failure
// that left no file, and "<left behind>" after a failure that did. For an encrypted entry `status`
// and `bytes` keep their initial values, as no extraction is tried.
struct Extracted {
    std::string name;
    bool encrypted = false;
    uint64_t size = 0;
    Result<void> status;
    std::string bytes;
};

// Every entry of the archive extracted in turn (folders and encrypted entries only listed).
std::vector<Extracted> extract_all(const fs::path& archive, ArchiveFormat format, const fs::path& out,
                                   uint64_t cap = UINT64_MAX) {
    // An archive that does not open gives an empty list, and any step other than Entry ends the
    // loop. A caller therefore cannot tell damage from the normal end by the list alone.
    std::vector<Extracted> all;
    auto reader = ArchiveReader::open(archive, format);
    if (!reader) return all;
    queue::ArchiveEntry e;
    for (int i = 0; reader->next(e) == ArchiveReader::Step::Entry; ++i) {
        if (e.folder) continue;
        Extracted x{e.name, e.encrypted, e.size, {}, {}};
        if (!e.encrypted) {
            // The counter also advances for folders and encrypted entries, so target names are
            // distinct within one archive. A second call with the same `out` starts again at 0 and
            // may meet files from the first.
            const fs::path target = own_target(out, std::to_string(i) + ".part");
            x.status = reader->extract(target, kToken, cap);
            if (x.status) x.bytes = slurp(target);
            else
                x.bytes = fs::exists(target) ? "<left behind>" : "";
        }
        // A failed entry is recorded and the loop moves on, so one bad entry does not hide those
        // after it.
        all.push_back(std::move(x));
    }
    return all;
}

// Offsets of the fields that state an entry's uncompressed size, in the central directory
// record and the local header of the entry named `name`.
void patch_declared_size(const fs::path& zip, const std::string& name, uint32_t size) {
    // Both places must agree, because a reader may take the size from either one. The archive is
    // changed in memory and written back whole.
    std::string z = slurp(zip);
    // ZIP numbers are little-endian: 1000, which is 0x3e8, is stored as e8 03 00 00.
    auto put32 = [&](std::size_t at) {
        for (int b = 0; b < 4; ++b) z[at + b] = static_cast<char>((size >> (8 * b)) & 0xff);
    };
    const std::string local_sig("PK\x03\x04", 4), central_sig("PK\x01\x02", 4);
    int patched = 0;
    // In a local header the name starts at offset 30 and the uncompressed size at 22. Comparing
    // the name also passes over a signature that turns up by chance in compressed data.
    for (std::size_t at = z.find(local_sig); at != std::string::npos; at = z.find(local_sig, at + 1))
        if (z.compare(at + 30, name.size(), name) == 0) {
            put32(at + 22);
            ++patched;
        }
    // The central directory record has a longer fixed part: the name starts at 46 and the size is
    // at 24.
    for (std::size_t at = z.find(central_sig); at != std::string::npos; at = z.find(central_sig, at + 1))
        if (z.compare(at + 46, name.size(), name) == 0) {
            put32(at + 24);
            ++patched;
        }
    // One local header and one central record are expected. The comparison matches the start of a
    // name, so another entry whose name begins with `name` would raise the count.
    ASSERT_EQ(patched, 2);
    spit(zip, z);
}

// The three inputs cover far and long matches, one long run of a single letter, and an entry with
// no data at all.
TEST(ArchiveReader, DecodesDeflate64EntriesByteForByte) {
    testing_support::TempDir tmp;
    const std::string far = far_repeats();
    const std::string small = "jpeg bytes " + std::string(5000, 'q');
    spit(tmp.path() / "in" / "far.jpg", far);
    spit(tmp.path() / "in" / "small.jpg", small);
    spit(tmp.path() / "in" / "empty.jpg", "");
    const fs::path zip = tmp.path() / "d64.zip";
    seven_zip(zip, tmp.path() / "in", {"far.jpg", "small.jpg", "empty.jpg"}, "Deflate64");
    fs::create_directories(tmp.path() / "out");
    const auto all = extract_all(zip, ArchiveFormat::Zip, tmp.path() / "out");
    ASSERT_EQ(all.size(), 3u);
    for (const auto& x : all) {
        ASSERT_TRUE(x.status) << x.name << ": " << x.status.error();
        // The choice between named strings and a temporary yields a temporary string, and the
        // reference keeps it alive until the end of the loop body.
        const std::string& want = x.name == "far.jpg" ? far : x.name == "small.jpg" ? small : std::string();
        EXPECT_EQ(x.size, want.size()) << x.name;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes.
        EXPECT_TRUE(x.bytes == want) << x.name;
    }
    // The archive the queue tests count, made by 7-Zip too.
    const auto fixture = extract_all(queue_fixtures::fixture("deflate64.zip"), ArchiveFormat::Zip, tmp.path() / "out");
    ASSERT_EQ(fixture.size(), 2u);
    ASSERT_TRUE(fixture[0].status) << fixture[0].status.error();
    EXPECT_EQ(fixture[0].bytes, std::string(4000, 'A'));
    ASSERT_TRUE(fixture[1].status) << fixture[1].status.error();
    EXPECT_EQ(fixture[1].bytes, std::string(9000, 'B'));
}

// Damage to a Deflate64 stream is an error or a checksum mismatch, never a crash, never
// more bytes than declared, and never a file left behind.
TEST(ArchiveReader, DamagedDeflate64DataFailsCleanly) {
    testing_support::TempDir tmp;
    const std::string far = far_repeats();
    spit(tmp.path() / "in" / "far.jpg", far);
    const fs::path zip = tmp.path() / "d64.zip";
    seven_zip(zip, tmp.path() / "in", {"far.jpg"}, "Deflate64");
    // The intact archive stays in memory, and each round damages a fresh copy, so there is exactly
    // one changed byte at a time.
    const std::string good = slurp(zip);
    // The compressed data starts after the local header, its name and its extra field.
    const std::size_t data_at = 30 + static_cast<uint8_t>(good[26]) + 256u * static_cast<uint8_t>(good[27]) +
                                static_cast<uint8_t>(good[28]) + 256u * static_cast<uint8_t>(good[29]);
    // The fixed seed repeats the same 40 places and values on every run, so a failure can be
    // reproduced.
    std::mt19937 gen(3);
    fs::create_directories(tmp.path() / "out");
    for (int round = 0; round < 40; ++round) {
        std::string bad = good;
        // The input starts with 50,000 bytes of noise, so the compressed data is much longer than
        // 2,000 bytes and the change falls inside it, not in the directory.
        const std::size_t at = data_at + gen() % 2000;
        // The mask lies between 1 and 255. It is never 0, so the byte really changes in every
        // round.
        bad[at] = static_cast<char>(bad[at] ^ (1 + gen() % 255));
        spit(zip, bad);
        const auto all = extract_all(zip, ArchiveFormat::Zip, tmp.path() / "out");
        // The headers are untouched, so the entry is still listed and the error has to come from
        // extracting it.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_FALSE(all[0].status) << "flipped byte " << at << " went unnoticed";
        // The empty string also rules out the "<left behind>" marker, so this checks that no
        // partial file remains.
        EXPECT_EQ(all[0].bytes, "") << "round " << round;
    }
}

TEST(ArchiveReader, DeclaredSizeSmallerThanTheDataIsRefusedWithinTheDeclaredSize) {
    testing_support::TempDir tmp;
    fs::create_directories(tmp.path() / "out");
    // A zip bomb in small: 20 MB of zeros that claims to be 1,000 bytes, once through
    // libarchive's Deflate and once through our Deflate64.
    const std::string zeros(20'000'000, '\0');
    queue_fixtures::write_zip(tmp.path() / "bomb.zip", {{"bomb.jpg", zeros}});
    // Only the stated size changes. The compressed data still unpacks to 20 MB, so the limit has
    // to be enforced while decoding.
    patch_declared_size(tmp.path() / "bomb.zip", "bomb.jpg", 1000);
    spit(tmp.path() / "in" / "bomb.jpg", zeros);
    seven_zip(tmp.path() / "bomb64.zip", tmp.path() / "in", {"bomb.jpg"}, "Deflate64");
    patch_declared_size(tmp.path() / "bomb64.zip", "bomb.jpg", 1000);
    for (const char* name : {"bomb.zip", "bomb64.zip"}) {
        const auto all = extract_all(tmp.path() / name, ArchiveFormat::Zip, tmp.path() / "out");
        ASSERT_EQ(all.size(), 1u) << name;
        EXPECT_EQ(all[0].size, 1000u) << name;
        ASSERT_FALSE(all[0].status) << name;
        // Both decoders must give the same sentence, so what the user reads does not depend on the
        // compression method.
        EXPECT_EQ(all[0].status.error(), "the entry holds more data than the archive says") << name;
        EXPECT_EQ(all[0].bytes, "") << name;
    }
    // The caller's own cap holds too: an honest entry above it is refused before any byte.
    spit(tmp.path() / "in" / "honest.jpg", std::string(5000, 'h'));
    seven_zip(tmp.path() / "honest.zip", tmp.path() / "in", {"honest.jpg"}, "Deflate64");
    // The cap of 4,999 is one byte below the entry's true and declared size of 5,000.
    const auto capped = extract_all(tmp.path() / "honest.zip", ArchiveFormat::Zip, tmp.path() / "out", 4999);
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_FALSE(capped[0].status);
    EXPECT_EQ(capped[0].bytes, "");
}

TEST(ArchiveReader, TruncatedAndForeignFilesNeverCrash) {
    testing_support::TempDir tmp;
    fs::create_directories(tmp.path() / "out");
    spit(tmp.path() / "in" / "a.jpg", far_repeats());
    spit(tmp.path() / "in" / "b.jpg", noise(30000, 4));
    seven_zip(tmp.path() / "good.zip", tmp.path() / "in", {"a.jpg", "b.jpg"}, "Deflate64");
    const std::string good = slurp(tmp.path() / "good.zip");
    // The lengths range from an empty file, through a cut inside the first 30-byte local header,
    // to an archive missing only its last byte.
    for (std::size_t keep : {std::size_t{0}, std::size_t{10}, good.size() / 3, good.size() / 2, good.size() - 30,
                             good.size() - 1}) {
        spit(tmp.path() / "cut.zip", good.substr(0, keep));
        const auto all = extract_all(tmp.path() / "cut.zip", ArchiveFormat::Zip, tmp.path() / "out");
        // Either result is accepted for a cut archive, but an extraction that reports success must
        // have delivered the full declared size.
        for (const auto& x : all)
            if (x.status) EXPECT_TRUE(x.bytes.size() == x.size) << keep;
    }
    spit(tmp.path() / "noise.zip", noise(100000, 5));
    // A missing file must already fail in open. For noise the test asks only that no entry comes
    // out, whether opening or the first step is what fails.
    EXPECT_FALSE(ArchiveReader::open(tmp.path() / "missing.zip", ArchiveFormat::Zip));
    EXPECT_TRUE(extract_all(tmp.path() / "noise.zip", ArchiveFormat::Zip, tmp.path() / "out").empty());
    EXPECT_TRUE(extract_all(tmp.path() / "noise.zip", ArchiveFormat::Rar, tmp.path() / "out").empty());
}

// Bits least significant first, Huffman codes most significant bit first.
struct BitWriter {
    // `used` counts bits, not bytes. A new zero byte is added whenever it reaches a multiple of 8,
    // so the last byte may be partly filled.
    std::vector<uint8_t> bytes;
    unsigned used = 0;
    void put(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (used % 8 == 0) bytes.push_back(0);
            bytes.back() = static_cast<uint8_t>(bytes.back() | (((value >> i) & 1u) << (used % 8)));
            ++used;
        }
    }
    // Walking from the highest bit down reverses the order that put uses; sending a Huffman code
    // through put in one piece would mirror it.
    void code(uint32_t code, unsigned len) {
        for (unsigned i = len; i-- > 0;) put((code >> i) & 1u, 1);
    }
    // Jumps to the end of the current byte: after 3 bits, `used` goes from 3 to 8 and the skipped
    // bits stay zero. When already on a boundary it changes nothing.
    void align() { used = static_cast<unsigned>(bytes.size() * 8); }
};

// Feeds the decoder from memory and gathers its output, so streams can be tested without an
// archive around them.
Result<std::string> inflate_all(const std::vector<uint8_t>& in, uint64_t cap) {
    std::size_t at = 0;
    std::string out;
    auto got = archives::inflate64(
        [&](uint8_t* buf, std::size_t size) -> Result<std::size_t> {
            // Once the input is used up this returns 0, which is how the decoder learns that no
            // more data will come.
            const std::size_t n = std::min(size, in.size() - at);
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, buf);
            at += n;
            return n;
        },
        [&](const uint8_t* b, std::size_t n) -> Status {
            out.append(reinterpret_cast<const char*>(b), n);
            return {};
        },
        cap);
    if (!got) return fail(got.error());
    // The count the decoder returns must agree with the bytes it handed to the writer, so a
    // miscount fails every test that expects success.
    if (*got != out.size()) return fail("count differs from output");
    return out;
}

// What only Deflate64 has, written by hand with the fixed codes: length code 285 with its
// 16 extra bits, and distance codes 30 and 31 reaching back past 32 KiB.
TEST(Deflate64, LongLengthsAndFarDistances) {
    // 80,000 bytes are more than the 65,536-byte window, so the farthest possible distance has
    // real data to point at.
    const std::string head = noise(80000, 11);
    BitWriter w;
    // The length of a stored block is a 16-bit field with a maximum of 65,535, so the noise has to
    // be split into two blocks of 40,000.
    for (std::size_t from = 0; from < head.size(); from += 40000) {
        w.put(0, 1);  // not final
        w.put(0, 2);  // stored
        // The length of a stored block starts on a byte boundary, so the rest of the header byte
        // is skipped.
        w.align();
        w.put(40000, 16);
        // The length is followed by its complement, here 25,535, which the decoder uses as a
        // check.
        w.put(~40000u & 0xffff, 16);
        for (std::size_t i = from; i < from + 40000; ++i) w.put(static_cast<uint8_t>(head[i]), 8);
    }
    w.put(1, 1);  // final
    w.put(1, 2);  // fixed codes
    std::string want = head;
    // Builds the expected output separately from the decoder. Copying byte by byte matters because
    // the size grows with each push, so the source moves along with the end.
    auto copy = [&](uint32_t length, uint32_t distance) {
        for (uint32_t i = 0; i < length; ++i) want.push_back(want[want.size() - distance]);
    };
    // The fixed 8-bit codes from 0xc0 up stand for length codes 280 to 287, so adding 5 gives 285.
    // In Deflate64 it means 3 plus 16 extra bits, where plain Deflate has a fixed 258.
    w.code(0xc0 + 5, 8);  // length code 285
    w.put(1000, 16);      // 3 + 1000
    // From position 80,000 the copy starts at 80,000 - 32,869 = 47,131.
    w.code(30, 5);        // distance 32769 + 100
    w.put(100, 14);
    copy(1003, 32869);
    w.code(0xc0 + 5, 8);
    w.put(0, 16);  // length 3
    // By now 81,003 bytes are out, so going back 65,536 lands on 15,467, still inside the noise.
    w.code(31, 5);
    w.put(16383, 14);  // 49153 + 16383 = 65536, the whole window
    copy(3, 65536);
    w.code(0, 7);  // end of block
    // The cap of 1,048,576 is far above the 81,006 bytes expected, so it plays no part in this
    // first run.
    const auto got = inflate_all(w.bytes, 1 << 20);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == want);
    // The same stream with a cap one byte short of its output stops there.
    const auto capped = inflate_all(w.bytes, want.size() - 1);
    // The cap is 81,005 here, so output has to stop inside the last three-byte match. This shows
    // that the limit is kept within a match and not just between codes.
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "the entry holds more data than the archive says");
}

TEST(Deflate64, StreamErrorsAreSentences) {
    // Hand-made streams: a reserved block type, a stored block whose length check fails, a
    // distance before the start of the output, and a stream that stops mid-block.
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // In the second case the length is 5 and its check field is 0, where fa ff would be right. The
    // fourth case has the right check but supplies only one of the five bytes it promises, so it
    // must be told apart from damage.
    const std::vector<Case> cases = {
        {"reserved block type", {0x07}, "the compressed data is damaged"},
        {"stored length check", {0x01, 0x05, 0x00, 0x00, 0x00}, "the compressed data is damaged"},
        // Fixed block: length 3 (code 257, 7 bits 0000001) at distance 1 with nothing before it.
        {"distance before the start", {0x03, 0x02, 0x00}, "the compressed data is damaged"},
        {"ends early", {0x01, 0x05, 0x00, 0xfa, 0xff, 'a'}, "the compressed data ends too soon"},
        {"empty", {}, "the compressed data ends too soon"},
    };
    for (const auto& c : cases) {
        // No case could produce anywhere near 1,000 bytes, so the cap cannot be the cause of an
        // error.
        const auto got = inflate_all(c.bytes, 1000);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

// ---- the walk

struct Seen {
    // A staged call also carries "=" and the file's bytes, and the number after "report" is the
    // SkipReason's value.
    std::vector<std::string> calls;  // "want:<name>", "staged:<name>", "report<reason>:<name>"
};

// The hooks keep a reference to `seen`, which must outlive them, but their own copy of the folder
// path.
queue::WalkHooks recording_hooks(Seen& seen, const fs::path& out, queue::EntryFlow after_staged =
                                                                         queue::EntryFlow::Continue) {
    queue::WalkHooks hooks;
    // Tests copy and wrap these hooks. A shared counter keeps the target numbers distinct across
    // the copies, where a counter held by value would start again in each one.
    auto n = std::make_shared<int>(0);
    hooks.want = [&seen, out, n](const queue::WalkedEntry& e) -> std::optional<queue::ExtractTarget> {
        seen.calls.push_back("want:" + e.name);
        // The number grows only when an entry is asked for, so 0.scan belongs to the first wanted
        // entry, not to the first entry in the archive.
        return queue::ExtractTarget{own_target(out, std::to_string((*n)++) + ".scan"), kToken};
    };
    hooks.report = [&seen](const queue::WalkedEntry& e, queue::SkipReason why) {
        seen.calls.push_back("report" + std::to_string(static_cast<int>(why)) + ":" + e.name);
        return queue::EntryFlow::Continue;
    };
    hooks.staged = [&seen, after_staged](const queue::ExtractedEntry& x) {
        // The file is read during the call, so the recorded bytes prove that it was complete when
        // the walk announced it.
        seen.calls.push_back("staged:" + x.entry.name + "=" + slurp(x.target));
        return after_staged;
    };
    return hooks;
}

core::SharedFlag flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

// The calls are compared as one ordered list, so an extra, missing or misplaced hook call fails
// the test.
TEST(ArchiveWalk, OffersMediaInOrderAndReportsWhatItCannotHandOver) {
    testing_support::TempDir tmp;
    const fs::path out = tmp.path() / "scratch";
    fs::create_directories(out);
    spit(tmp.path() / "in" / "DCIM" / "IMG_0001.JPG", "first");
    spit(tmp.path() / "in" / "DCIM" / "IMG_0002.CR3", "raw!");
    spit(tmp.path() / "in" / "notes.txt", "words");
    spit(tmp.path() / "in" / "inner.zip", "PK");
    spit(tmp.path() / "in" / "locked.jpg", "secret");
    const fs::path zip = tmp.path() / "photos.zip";
    // The method and the password apply to a whole 7z call, so three calls into the same archive
    // are needed to mix Deflate64, Deflate and encrypted entries.
    seven_zip(zip, tmp.path() / "in", {"DCIM"}, "Deflate64");
    seven_zip(zip, tmp.path() / "in", {"notes.txt", "inner.zip"}, "Deflate");
    seven_zip(zip, tmp.path() / "in", {"locked.jpg"}, "Deflate", "pw");
    Seen seen;
    std::vector<queue::WalkedEntry> walked;
    auto hooks = recording_hooks(seen, out);
    // The original hook is copied before it is replaced. A wrapper that called hooks.want directly
    // would end up calling itself.
    auto want = hooks.want;
    hooks.want = [&](const queue::WalkedEntry& e) {
        walked.push_back(e);
        return want(e);
    };
    const auto outcome = queue::walk_archive_entries(zip, false, {}, nullptr, flag(false), flag(false), hooks);
    EXPECT_EQ(outcome.end, queue::WalkOutcome::End::Finished);
    // want is asked first even for the nested archive and the encrypted entry, and the report
    // follows. notes.txt is no media file and reaches no hook.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"want:DCIM/IMG_0001.JPG", "staged:DCIM/IMG_0001.JPG=first",
                                                    "want:DCIM/IMG_0002.CR3", "staged:DCIM/IMG_0002.CR3=raw!",
                                                    "want:inner.zip", "report1:inner.zip", "want:locked.jpg",
                                                    "report0:locked.jpg"}));
    ASSERT_FALSE(walked.empty());
    // The source path joins archive and entry with "::", the same form that the keys of the known
    // sources use.
    EXPECT_EQ(walked[0].source_path, zip.string() + "::DCIM/IMG_0001.JPG");
    EXPECT_EQ(walked[0].file_name, "IMG_0001.JPG");
    EXPECT_FALSE(walked[0].raw);
    EXPECT_TRUE(walked[1].raw);
    // The encrypted entry was never written anywhere.
    for (const auto& f : fs::directory_iterator(out)) EXPECT_NE(slurp(f.path()), "secret");
}

TEST(ArchiveWalk, HostileNamesNeverChooseWhereBytesGo) {
    testing_support::TempDir tmp;
    // The scratch folder sits two levels down, so a name that climbs with "../" would still land
    // under the temporary folder, where the file count at the end would find it.
    const fs::path out = tmp.path() / "deep" / "scratch";
    fs::create_directories(out);
    const fs::path zip = tmp.path() / "deep" / "names.zip";
    // The last two names end in "..", which leaves no file name to use, so they are not offered at
    // all.
    queue_fixtures::write_zip(zip, {{"../escape.jpg", "up"},
                                    {"/etc/abs.jpg", "abs"},
                                    {"a/../../b.jpg", "dots"},
                                    {"win\\..\\c.jpg", "back"},
                                    {"..", "x"},
                                    {"trail/..", "y"}});
    Seen seen;
    std::vector<std::string> names;
    auto hooks = recording_hooks(seen, out);
    auto want = hooks.want;
    hooks.want = [&](const queue::WalkedEntry& e) {
        names.push_back(e.file_name);
        return want(e);
    };
    queue::walk_archive_entries(zip, false, {}, nullptr, flag(false), flag(false), hooks);
    // Only the last part of each name survives, and a backslash separates parts just as a slash
    // does.
    EXPECT_EQ(names, (std::vector<std::string>{"escape.jpg", "abs.jpg", "b.jpg", "c.jpg"}));
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.jpg"));
    EXPECT_FALSE(fs::exists(tmp.path() / "b.jpg"));
    EXPECT_FALSE(fs::exists("/etc/abs.jpg"));
    // Everything written went to the paths the caller chose.
    std::size_t files = 0;
    // The iterator covers the whole temporary folder, so a stray file would be counted even at a
    // place the checks above do not name.
    for (const auto& f : fs::recursive_directory_iterator(tmp.path())) files += f.is_regular_file();
    EXPECT_EQ(files, 4u + 1u);  // the four extracted entries and the archive
}

TEST(ArchiveWalk, FlagsKnownPathsAndAnswersEndTheWalk) {
    testing_support::TempDir tmp;
    const fs::path out = tmp.path() / "scratch";
    fs::create_directories(out);
    const fs::path zip = tmp.path() / "a.zip";
    // The first item is a folder entry. None of the call lists below contains it, as folders reach
    // no hook.
    queue_fixtures::write_zip(zip, {{"DCIM/", "", true}, {"DCIM/a.jpg", "a"}, {"DCIM/b.jpg", "b"}, {"c.jpg", "c"}});
    {
        Seen seen;
        // Both flags are raised at once and the outcome is Stopped, so stopping wins over pausing,
        // and no entry is offered.
        const auto o = queue::walk_archive_entries(zip, false, {}, nullptr, flag(true), flag(true),
                                                      recording_hooks(seen, out));
        EXPECT_EQ(o.end, queue::WalkOutcome::End::Stopped);
        EXPECT_TRUE(seen.calls.empty());
    }
    {
        Seen seen;
        // Here neither flag is raised. The pause comes from the answer of the staged hook, and it
        // takes effect before b.jpg is offered.
        const auto o = queue::walk_archive_entries(zip, false, {}, nullptr, flag(false), flag(false),
                                                      recording_hooks(seen, out, queue::EntryFlow::Pause));
        EXPECT_EQ(o.end, queue::WalkOutcome::End::Paused);
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"want:DCIM/a.jpg", "staged:DCIM/a.jpg=a"}));
    }
    {
        // Known paths compare exactly: a different letter case is another file. A known entry
        // is passed over only once taken out it holds what was taken from that name: other
        // bytes there, or a name known without its content, are handed on.
        const auto hash_of = [](std::string_view bytes) {
            return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        };
        // One matching hash in the set is enough: b.jpg holds "b", the second of its two. a.jpg
        // has only the hash of other bytes and c.jpg has none, so both are handed on. C.JPG has
        // the right hash for "c" but its key differs in case and does not count.
        queue::KnownSources known{{zip.string() + "::DCIM/b.jpg", {hash_of("x"), hash_of("b")}},
                                  {zip.string() + "::DCIM/a.jpg", {hash_of("not a")}},
                                  {zip.string() + "::c.jpg", {}},
                                  {zip.string() + "::C.JPG", {hash_of("c")}}};
        Seen seen;
        const auto o = queue::walk_archive_entries(zip, false, {}, &known, flag(false), flag(false),
                                                      recording_hooks(seen, out));
        EXPECT_EQ(o.end, queue::WalkOutcome::End::Finished);
        EXPECT_EQ(o.known_skipped, 1u);
        // b.jpg shows a want without a staged call, because its content can only be compared after
        // it has been extracted.
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"want:DCIM/a.jpg", "staged:DCIM/a.jpg=a", "want:DCIM/b.jpg",
                                                        "want:c.jpg", "staged:c.jpg=c"}));
    }
    {
        // A want that declines: nothing extracted, nothing reported.
        Seen seen;
        auto hooks = recording_hooks(seen, out);
        // This replaces the recording hook instead of wrapping it, so no target is ever supplied.
        hooks.want = [&](const queue::WalkedEntry& e) -> std::optional<queue::ExtractTarget> {
            seen.calls.push_back("want:" + e.name);
            return std::nullopt;
        };
        queue::walk_archive_entries(zip, false, {}, nullptr, flag(false), flag(false), hooks);
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"want:DCIM/a.jpg", "want:DCIM/b.jpg", "want:c.jpg"}));
    }
}

TEST(ArchiveWalk, FailedExtractionIsReportedAndTheWalkGoesOn) {
    testing_support::TempDir tmp;
    const fs::path out = tmp.path() / "scratch";
    fs::create_directories(out);
    const fs::path zip = tmp.path() / "a.zip";
    queue_fixtures::write_zip(zip, {{"a.jpg", std::string(100000, 'a')}, {"b.jpg", "b"}});
    // a.jpg holds 100,000 bytes but now claims 10, so its extraction fails partway while b.jpg
    // stays intact.
    patch_declared_size(zip, "a.jpg", 10);
    Seen seen;
    queue::walk_archive_entries(zip, false, {}, nullptr, flag(false), flag(false), recording_hooks(seen, out));
    EXPECT_EQ(seen.calls,
              (std::vector<std::string>{"want:a.jpg", "report2:a.jpg", "want:b.jpg", "staged:b.jpg=b"}));
    // a.jpg was asked for first, so 0.scan was its target, and the failed extraction must not
    // leave a partial file there.
    EXPECT_FALSE(fs::exists(own_target(out, "0.scan")));
}

// An entry is written only into the caller's own temporary: a name without the caller's token,
// a link, a folder or a file with a second name elsewhere (a photo of the user's linked there)
// is refused and left exactly as it was; the caller's own file, made empty or holding an earlier
// entry, is filled anew.
TEST(ArchiveReader, WritesOnlyIntoTheCallersOwnTemporary) {
    testing_support::TempDir tmp;
    const fs::path out = tmp.path() / "scratch";
    fs::create_directories(out);
    const fs::path photo = tmp.path() / "photo.jpg";
    // The file to protect lies outside the scratch folder, and its content is checked after each
    // case.
    spit(photo, "the user's photo");
    const fs::path zip = tmp.path() / "a.zip";
    queue_fixtures::write_zip(zip, {{"a.jpg", "entry bytes"}});
    struct Case {
        std::string name;
        // A function, so that each case sets up its file only when its turn comes.
        std::function<fs::path()> make;  // what stands at the target, and the target
        bool written;
    };
    const std::vector<Case> cases = {
        {"a user's file under a name without the token",
         [&] {
             const fs::path p = out / "0.scan";
             spit(p, "someone's");
             return p;
         },
         false},
        {"a second name of the user's photo",
         [&] {
             const fs::path p = own_target(out, "linked.scan");
             fs::create_hard_link(photo, p);
             return p;
         },
         false},
        {"a link to the user's photo",
         [&] {
             const fs::path p = own_target(out, "symlink.scan");
             fs::create_symlink(photo, p);
             return p;
         },
         false},
        {"a folder",
         [&] {
             // The folder is not empty, so the test can also see whether its content survived.
             const fs::path p = own_target(out, "folder.scan");
             fs::create_directories(p / "inside");
             return p;
         },
         false},
        {"nothing yet", [&] { return own_target(out, "new.scan"); }, true},
        {"the caller's file holding an earlier entry",
         [&] {
             // The old content has 32 bytes and the entry 11. If the file were not emptied first,
             // the old tail would remain after the new bytes.
             const fs::path p = own_target(out, "again.scan");
             spit(p, "an earlier, longer entry's bytes");
             return p;
         },
         true},
    };
    for (const auto& c : cases) {
        const fs::path target = c.make();
        // symlink_status looks at the link itself and does not follow it. Folders are noted
        // beforehand because their content cannot be compared as text.
        const bool folder = fs::is_directory(fs::symlink_status(target));
        const std::string before = folder ? "" : slurp(target);
        // Each case opens the archive anew, because a reader moves forward through the entries and
        // this archive has only one.
        auto reader = ArchiveReader::open(zip, ArchiveFormat::Zip);
        ASSERT_TRUE(reader) << c.name;
        queue::ArchiveEntry e;
        ASSERT_EQ(reader->next(e), ArchiveReader::Step::Entry) << c.name;
        // The cap of 1,000 is well above the 11 bytes of the entry, so a refusal can only be due
        // to the target.
        const auto extracted = reader->extract(target, kToken, 1000);
        EXPECT_EQ(extracted.has_value(), c.written) << c.name;
        if (c.written) {
            EXPECT_EQ(slurp(target), "entry bytes") << c.name;
        } else if (folder) {
            EXPECT_TRUE(fs::exists(target / "inside")) << c.name;
        } else {
            // Checks that the name itself is still there, without following a link. The text
            // compared next is read through the link, so it covers the photo behind it too.
            EXPECT_TRUE(fs::exists(fs::symlink_status(target))) << c.name;
            EXPECT_EQ(slurp(target), before) << c.name;
        }
        EXPECT_EQ(slurp(photo), "the user's photo") << c.name;
    }
}

TEST(ArchiveWalk, RarArchivesByExtensionAndDamagedOnesEndEarly) {
    testing_support::TempDir tmp;
    const fs::path out = tmp.path() / "scratch";
    fs::create_directories(out);
    // The fixture gets the extension CBR in capitals, so the format has to be recognised without
    // regard to letter case.
    fs::copy(queue_fixtures::fixture("photos.rar"), tmp.path() / "photos.CBR");
    Seen seen;
    const auto o = queue::walk_archive_entries(tmp.path() / "photos.CBR", false, {}, nullptr, flag(false),
                                                  flag(false), recording_hooks(seen, out));
    EXPECT_EQ(o.end, queue::WalkOutcome::End::Finished);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"want:Trip/a.jpg", "staged:Trip/a.jpg=jpeg!", "want:Trip/b.CR2",
                                                    "staged:Trip/b.CR2=raw raw!!!", "want:Screenshot 2024.png",
                                                    "staged:Screenshot 2024.png=pngpng"}));
    Seen damaged;
    queue::walk_archive_entries(queue_fixtures::fixture("damaged.rar"), false, {}, nullptr, flag(false),
                                   flag(false), recording_hooks(damaged, out));
    // The entries before the damage are still handed over, and the walk then ends without calling
    // report for what follows.
    EXPECT_EQ(damaged.calls, (std::vector<std::string>{"want:Trip/a.jpg", "staged:Trip/a.jpg=jpeg!",
                                                       "want:Trip/b.CR2", "staged:Trip/b.CR2=raw raw!!!"}));
    // A RAR read as a ZIP (no extension says otherwise) offers nothing.
    fs::copy(queue_fixtures::fixture("photos.rar"), tmp.path() / "photos");
    Seen none;
    // An archive that cannot be read in the assumed format still ends as Finished, so this outcome
    // alone does not prove that anything was found.
    EXPECT_EQ(queue::walk_archive_entries(tmp.path() / "photos", false, {}, nullptr, flag(false), flag(false),
                                             recording_hooks(none, out))
                  .end,
              queue::WalkOutcome::End::Finished);
    EXPECT_TRUE(none.calls.empty());
}

TEST(ArchiveWalk, SidecarsOnlyWithAHandler) {
    testing_support::TempDir tmp;
    const fs::path out = tmp.path() / "scratch";
    fs::create_directories(out);
    const fs::path zip = tmp.path() / "a.zip";
    queue_fixtures::write_zip(zip, {{"a.jpg", "a"}, {"a.xmp", "<x/>"}, {"a.json", "{}"}});
    Seen seen;
    auto hooks = recording_hooks(seen, out);
    queue::walk_archive_entries(zip, false, {}, nullptr, flag(false), flag(false), hooks);
    // While no sidecar hook is set, a.xmp and a.json are passed over without any call or report.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"want:a.jpg", "staged:a.jpg=a"}));
    std::vector<std::string> sidecars;
    // Returning nothing declines a sidecar, as it does for media. a.json is declined, so
    // sidecar_done must run for a.xmp alone.
    hooks.want_sidecar = [&](const queue::WalkedEntry& e) -> std::optional<queue::ExtractTarget> {
        if (e.file_name == "a.json") return std::nullopt;
        return queue::ExtractTarget{own_target(out, "side-" + e.file_name), kToken};
    };
    hooks.sidecar_done = [&](const queue::ExtractedEntry& x) {
        sidecars.push_back(x.entry.file_name + "=" + slurp(x.target));
        return queue::EntryFlow::Continue;
    };
    queue::walk_archive_entries(zip, false, {}, nullptr, flag(false), flag(false), hooks);
    EXPECT_EQ(sidecars, (std::vector<std::string>{"a.xmp=<x/>"}));
}

// classify_entry needs only the name, the video setting and the scope, so these rules can be
// tested without an archive.
TEST(ArchiveEntryNames, ClassifyByNameAndScope) {
    struct Case {
        std::string name;
        bool videos;
        lightroom::CatalogDecision scope;
        queue::EntryKind kind;
        std::string file_name;
        bool raw;
    };
    using K = queue::EntryKind;
    using D = lightroom::CatalogDecision;
    // The scope names one folder. The default scope, {}, used in the other cases, sets no limit on
    // where an entry lies.
    const D photos_only{D::Kind::PhotosOnly, "2023/Trip"};
    // The scope ignores letter case, so "2023/trip/a.jpg" is inside, but it compares whole folder
    // names, so "2023/Trip2" is not. The folder's own name and anything within an .lrdata folder
    // are skipped. A bare ".zip" has no name before the extension and does not count as a nested
    // archive. Skipped entries come back with an empty file name.
    const std::vector<Case> cases = {
        {"photo.JPG", false, {}, K::Media, "photo.JPG", false},
        {"IMG_0001.CR3", false, {}, K::Media, "IMG_0001.CR3", true},
        {"clip.MP4", false, {}, K::Skip, "", false},
        {"clip.MP4", true, {}, K::Media, "clip.MP4", false},
        {"IMG_0001.XMP", false, {}, K::Sidecar, "IMG_0001.XMP", false},
        {"notes.txt", false, {}, K::Skip, "", false},
        {"Thumbs.db", false, {}, K::Skip, "", false},
        {"more.cbz", false, {}, K::NestedArchive, "more.cbz", false},
        {"more.CBR", false, {}, K::NestedArchive, "more.CBR", false},
        {"dir/.zip", false, {}, K::Skip, "", false},
        {"win\\path\\a.png", false, {}, K::Media, "a.png", false},
        {"///", false, {}, K::Skip, "", false},
        {"2023/trip/a.jpg", false, photos_only, K::Media, "a.jpg", false},
        {"2023/Trip2/a.jpg", false, photos_only, K::Skip, "", false},
        {"2023/Trip", false, photos_only, K::Skip, "", false},
        {"2023/Trip/Cat Previews.lrdata/1/A.jpg", false, photos_only, K::Skip, "", false},
    };
    for (const auto& c : cases) {
        const auto got = queue::classify_entry(c.name, c.videos, c.scope);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.file_name, c.file_name) << c.name;
        EXPECT_EQ(got.raw, c.raw) << c.name;
    }
}

}  // namespace
