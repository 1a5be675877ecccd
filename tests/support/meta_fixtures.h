// Fixtures of the metadata tests: the smallest JPEG and PNG pictures, EXIF written into them
// with exiv2, ZIP archives written with libarchive, the time zone set for one test, and
// exiftool as the independent reader of what the program embedded.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/scoped_env.h"

namespace meta_fixtures {

namespace fs = std::filesystem;

// A 1 × 1 grey baseline JPEG and PNG, no metadata.
inline const unsigned char kJpeg[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10,
    0x0e, 0x0d, 0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23,
    0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40,
    0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d,
    0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x01,
    0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xff, 0xc4, 0x00, 0x14,
    0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x1f, 0xff, 0xd9,
};
inline const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x7e, 0x9b,
    0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xa8, 0x03, 0x00, 0x00,
    0x80, 0x00, 0x7f, 0xce, 0x4b, 0x8c, 0xa4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82,
};

inline void write_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_jpeg(const fs::path& p) {
    write_file(p, std::string_view(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg));
}
inline void write_png(const fs::path& p) {
    write_file(p, std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
}

// The smallest TIFF (one directory with ImageWidth 1): the container of most RAW formats.
inline void write_tiff(const fs::path& p) {
    write_file(p, std::string("II*\x00\x08\x00\x00\x00\x01\x00\x00\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00"
                              "\x00\x00\x00\x00\x00",
                              26));
}

// Writes EXIF into an existing picture through exiv2.
inline void set_exif(const fs::path& p, const std::function<void(Exiv2::ExifData&)>& fill) {
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(p.string()));
    auto image = Exiv2::ImageFactory::open(io);
    image->readMetadata();
    fill(image->exifData());
    image->writeMetadata();
}

// A JPEG at `p` with the EXIF `fill` writes.
inline void exif_jpeg(const fs::path& p, const std::function<void(Exiv2::ExifData&)>& fill) {
    write_jpeg(p);
    set_exif(p, fill);
}

// Adds a value of a chosen EXIF type, read from its text ("1/250", "North", "1 2 3").
inline void add(Exiv2::ExifData& ed, const std::string& key, Exiv2::TypeId type, const std::string& text) {
    auto v = Exiv2::Value::create(type);
    ASSERT_EQ(v->read(text), 0) << key << ": " << text;
    ed.add(Exiv2::ExifKey(key), v.get());
}

// An ASCII value holding exactly these bytes (NULs included).
inline void add_ascii_bytes(Exiv2::ExifData& ed, const std::string& key, const std::string& bytes) {
    Exiv2::AsciiValue v;
    v.read(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()), Exiv2::littleEndian);
    ed.add(Exiv2::ExifKey(key), &v);
}

inline void add_bytes(Exiv2::ExifData& ed, const std::string& key, const std::string& bytes) {
    Exiv2::DataValue v(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()),
                       Exiv2::littleEndian, Exiv2::undefined);
    ed.add(Exiv2::ExifKey(key), &v);
}

inline void set_mtime(const fs::path& p, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

struct ZipItem {
    std::string name;
    std::string bytes;
};

// A ZIP archive of these entries; `store` leaves them uncompressed, so that a byte of an
// entry can be found in the archive and changed.
inline void write_zip(const fs::path& p, const std::vector<ZipItem>& items, bool store = false) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (store) archive_write_set_options(a, "zip:compression=store");
    ASSERT_EQ(archive_write_open_filename(a, p.c_str()), ARCHIVE_OK);
    for (const auto& item : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(item.bytes.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        archive_write_data(a, item.bytes.data(), item.bytes.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// The process's time zone for the life of a scope. localtime_r does not look at TZ again
// by itself, so the zone is re-read on the way in and out.
class ZoneInForce {
  public:
    explicit ZoneInForce(const std::string& zone) : env_("TZ", zone) { ::tzset(); }
    ~ZoneInForce() { ::tzset(); }

  private:
    testing_support::ScopedEnv env_;
};

// Runs exiftool on one file and answers its JSON object; null when it did not run.
inline core::Json exiftool(const fs::path& file, const std::string& args) {
    const std::string command = "exiftool -json -n " + args + " '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return nullptr;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    auto parsed = core::Json::parse(out, nullptr, false);
    if (!parsed.is_array() || parsed.empty()) return nullptr;
    return parsed[0];
}

}  // namespace meta_fixtures
