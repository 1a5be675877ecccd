// Lightroom Classic catalogs made from SQL at test time: the four core tables with the
// columns a real catalog has, a row helper for photos, and a writer of stored RAR 4 archives
// (Debian carries no RAR writer) for catalogs that travel in one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "catalog/sqlite.h"

namespace lrcat_fixtures {

namespace fs = std::filesystem;

// The core tables, spelt as Lightroom spells them, with one root folder (id 1) "C:\Photos\"
// and one folder (id 2) "2019/Trip/" in it.
inline constexpr const char* kCoreTables =
    "CREATE TABLE Adobe_variablesTable(id_local INTEGER PRIMARY KEY, name, value);"
    "INSERT INTO Adobe_variablesTable(name, value) VALUES ('Adobe_DBVersion', '0300025');"
    "CREATE TABLE AgLibraryRootFolder(id_local INTEGER PRIMARY KEY, absolutePath, name);"
    "INSERT INTO AgLibraryRootFolder VALUES (1, 'C:\\Photos\\', 'Photos');"
    "CREATE TABLE AgLibraryFolder(id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder);"
    "INSERT INTO AgLibraryFolder VALUES (2, '2019/Trip/', 1);"
    "CREATE TABLE AgLibraryFile(id_local INTEGER PRIMARY KEY, baseName, extension, idx_filename, originalFilename, "
    "folder);"
    "CREATE TABLE Adobe_images(id_local INTEGER PRIMARY KEY, rootFile, rating, pick, colorLabels, captureTime, "
    "orientation, copyName);";

// Runs `sql` against a new catalog file at `path` (made afresh).
inline void make_catalog(const fs::path& path, const std::string& sql, bool core = true) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    auto conn = catalog::Connection::open(path);
    ASSERT_TRUE(conn) << conn.error();
    // One transaction: a fixture of many rows is written in one go, not one sync per row.
    ASSERT_TRUE(conn->exec("PRAGMA synchronous=OFF; BEGIN;"));
    if (core) ASSERT_TRUE(conn->exec(kCoreTables));
    auto ran = conn->exec(sql);
    ASSERT_TRUE(ran) << ran.error() << "\n" << sql;
    ASSERT_TRUE(conn->exec("COMMIT;"));
}

// One photo: its file row (id `id` + 1000) in folder 2 and its image row.
inline std::string photo(int64_t id, const std::string& file_name, const std::string& capture,
                         const std::string& rating = "NULL") {
    return fmt::format(
        "INSERT INTO AgLibraryFile(id_local, idx_filename, folder) VALUES ({0}, '{1}', 2);"
        "INSERT INTO Adobe_images(id_local, rootFile, rating, captureTime) VALUES ({2}, {0}, {3}, '{4}');",
        id + 1000, file_name, id, rating, capture);
}

// A RAR 4 archive of stored entries: marker, main header, one file block per entry, end.
struct RarItem {
    std::string name;
    std::string bytes;
    bool folder = false;
};
inline void write_rar(const fs::path& path, const std::vector<RarItem>& items) {
    auto le16 = [](std::string& s, uint32_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto le32 = [&](std::string& s, uint32_t v) {
        le16(s, v & 0xFFFF);
        le16(s, v >> 16);
    };
    auto block = [&](uint8_t type, uint16_t flags, const std::string& body) {
        std::string rest;
        rest.push_back(static_cast<char>(type));
        le16(rest, flags);
        le16(rest, static_cast<uint32_t>(7 + body.size()));
        rest += body;
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())));
        std::string out;
        le16(out, crc & 0xFFFF);
        return out + rest;
    };
    std::string out("Rar!\x1a\x07\x00", 7);
    std::string main_body;
    le16(main_body, 0);
    le32(main_body, 0);
    out += block(0x73, 0, main_body);
    for (const auto& item : items) {
        std::string body;
        le32(body, static_cast<uint32_t>(item.bytes.size()));  // packed size
        le32(body, static_cast<uint32_t>(item.bytes.size()));  // unpacked size
        body.push_back(2);                                     // host OS
        le32(body, static_cast<uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(item.bytes.data()), static_cast<uInt>(item.bytes.size()))));
        le32(body, 0x58A10000);  // DOS time
        body.push_back(29);      // version
        body.push_back(0x30);    // method: stored
        le16(body, static_cast<uint32_t>(item.name.size()));
        le32(body, item.folder ? 0x10 : 0x20);
        body += item.name;
        out += block(0x74, static_cast<uint16_t>(0x8000 | (item.folder ? 0xE0 : 0)), body) + item.bytes;
    }
    out += block(0x7B, 0x4000, "");
    std::ofstream f(path, std::ios::binary);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace lrcat_fixtures
