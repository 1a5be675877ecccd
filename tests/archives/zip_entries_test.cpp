// Side files stored with Deflate64 inside a ZIP (as Windows and 7-Zip write large archives):
// they read whole, both those kept with the archive's directory and those read on demand,
// and a damaged one does not read at all.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archives/zip_entries.h"
#include "metadata/xmp_sidecar.h"
#include "support/meta_fixtures.h"
#include "support/temp_dir.h"

namespace archives_zip_entries_test {

namespace fs = std::filesystem;
using meta_fixtures::read_file;
using meta_fixtures::write_file;

// Text that Deflate64 packs with matches reaching back past 32 KiB and longer than 258 bytes.
std::string repetitive(std::size_t size, uint32_t seed) {
    std::string block;
    for (std::size_t i = 0; i < 40000; ++i) {
        seed = seed * 1103515245u + 12345u;
        block += static_cast<char>('a' + (seed >> 16) % 26);
    }
    std::string out;
    while (out.size() < size) out += block + std::string(700, ' ');
    out.resize(size);
    return out;
}

void seven_zip_deflate64(const fs::path& zip, const fs::path& folder, const std::vector<std::string>& names) {
    std::string cmd = "cd '" + folder.string() + "' && 7z a -tzip -bd -bso0 -bsp0 -mm=Deflate64 '" + zip.string() + "'";
    for (const auto& n : names) cmd += " '" + n + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(ZipEntriesDeflate64, SideFilesReadWholeAndADamagedOneNotAtAll) {
    testing_support::TempDir dir;
    const fs::path in = dir / "in";
    const std::string packet =
        "<x:xmpmeta><rdf:Description xmp:Rating=\"4\"/><!-- " + repetitive(120000, 1) + " --></x:xmpmeta>";
    const std::string json = "{\"title\": \"" + repetitive(300000, 2) + "\"}";
    const std::string big = repetitive(3 << 20, 3);  // over the size kept with the directory
    write_file(in / "Photos/IMG_1.jpg.xmp", packet);
    write_file(in / "Photos/IMG_1.jpg.json", json);
    write_file(in / "Photos/huge.json", big);
    write_file(in / "Photos/IMG_1.jpg", "jpeg");
    const fs::path zip = dir / "export.zip";
    seven_zip_deflate64(zip, in, {"Photos"});

    {
        auto archive = archives::ZipArchive::open(zip);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->read_entry("Photos/IMG_1.jpg.xmp", 1 << 20), packet);
        EXPECT_EQ(archive->read_entry("Photos/IMG_1.jpg.json", 1 << 20), json);
        EXPECT_EQ(archive->read_entry("Photos/huge.json", 4 << 20), big) << "read on demand";
        EXPECT_EQ(archive->read_entry("Photos/IMG_1.jpg", 16), "jpeg");
    }
    const auto x = metadata::read_xmp_sidecar_in_zip({zip, "Photos/IMG_1.jpg"});
    ASSERT_TRUE(x);
    EXPECT_EQ(x->rating, 4);

    // One byte changed inside the packed data of each side file: the checksum refuses it.
    std::string bytes = read_file(zip);
    for (const char* name : {"Photos/IMG_1.jpg.xmp", "Photos/huge.json"}) {
        const auto header = bytes.find(std::string("PK\x03\x04", 4));
        const auto at = bytes.find(name, header);
        ASSERT_NE(at, std::string::npos) << name;
        bytes[at + std::string(name).size() + 400] ^= 0x55;
    }
    const fs::path damaged = dir / "damaged.zip";
    write_file(damaged, bytes);
    auto archive = archives::ZipArchive::open(damaged);
    ASSERT_TRUE(archive) << "the directory still reads";
    EXPECT_FALSE(archive->read_entry("Photos/IMG_1.jpg.xmp", 1 << 20));
    EXPECT_FALSE(archive->read_entry("Photos/huge.json", 4 << 20));
    EXPECT_EQ(archive->read_entry("Photos/IMG_1.jpg.json", 1 << 20), json);
}

}  // namespace archives_zip_entries_test
