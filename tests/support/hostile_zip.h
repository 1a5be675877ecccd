// ZIP archives written byte by byte, so a test can make one lie or break exactly where it
// wants: a damaged local header, a declared size far beyond the data, a symbolic link, a
// name holding a NUL byte. Every entry is stored (method 0).
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace hostile_zip {

struct Entry {
    std::string name;
    std::string data;
    // The uncompressed size the central directory declares; the data's length when unset.
    // Above 0xfffffffe it is written in a ZIP64 extra field.
    std::optional<uint64_t> declared;
    bool link = false;          // recorded as a Unix symbolic link; `data` is its target
    bool broken_local = false;  // the local header's signature is overwritten
    bool bad_crc = false;       // both headers record a checksum the data does not have
};

inline void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
inline void put64(std::string& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

inline std::string bytes(const std::vector<Entry>& entries) {
    std::string out, directory;
    for (const Entry& e : entries) {
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))) ^
            (e.bad_crc ? 1u : 0u);
        const uint64_t size = e.declared.value_or(e.data.size());
        const bool wide = size > 0xfffffffeu;
        std::string extra;
        if (wide) {
            put16(extra, 0x0001);
            put16(extra, 8);
            put64(extra, size);
        }
        const uint32_t offset = static_cast<uint32_t>(out.size());
        put32(out, e.broken_local ? 0x58585858u : 0x04034b50u);
        put16(out, wide ? 45 : 20);
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put32(out, 0);  // time and date
        put32(out, crc);
        put32(out, static_cast<uint32_t>(e.data.size()));
        put32(out, wide ? 0xffffffffu : static_cast<uint32_t>(size));
        put16(out, static_cast<uint32_t>(e.name.size()));
        put16(out, static_cast<uint32_t>(extra.size()));
        out += e.name + extra + e.data;

        put32(directory, 0x02014b50u);
        put16(directory, 0x0300 | 45);  // made on Unix
        put16(directory, wide ? 45 : 20);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, static_cast<uint32_t>(e.data.size()));
        put32(directory, wide ? 0xffffffffu : static_cast<uint32_t>(size));
        put16(directory, static_cast<uint32_t>(e.name.size()));
        put16(directory, static_cast<uint32_t>(extra.size()));
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, static_cast<uint32_t>((e.link ? (S_IFLNK | 0777) : (S_IFREG | 0644))) << 16);
        put32(directory, offset);
        directory += e.name + extra;
    }
    const uint32_t start = static_cast<uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50u);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(directory.size()));
    put32(out, start);
    put16(out, 0);
    return out;
}

// The same entries in the layout a ZIP over 4 GiB has: every size and offset in ZIP64 extra
// fields (the fixed fields all ones) and the directory found through the ZIP64 end record and
// its locator. Only `name` and `data` are used.
inline std::string zip64_bytes(const std::vector<Entry>& entries) {
    std::string out, directory;
    for (const Entry& e : entries) {
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const uint64_t offset = out.size();
        std::string local_extra;
        put16(local_extra, 0x0001);
        put16(local_extra, 16);
        put64(local_extra, e.data.size());
        put64(local_extra, e.data.size());
        put32(out, 0x04034b50u);
        put16(out, 45);
        put16(out, 0);
        put16(out, 0);  // stored
        put32(out, 0);
        put32(out, crc);
        put32(out, 0xffffffffu);
        put32(out, 0xffffffffu);
        put16(out, static_cast<uint32_t>(e.name.size()));
        put16(out, static_cast<uint32_t>(local_extra.size()));
        out += e.name + local_extra + e.data;

        std::string extra;
        put16(extra, 0x0001);
        put16(extra, 24);
        put64(extra, e.data.size());
        put64(extra, e.data.size());
        put64(extra, offset);
        put32(directory, 0x02014b50u);
        put16(directory, 0x0300 | 45);
        put16(directory, 45);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, 0xffffffffu);
        put32(directory, 0xffffffffu);
        put16(directory, static_cast<uint32_t>(e.name.size()));
        put16(directory, static_cast<uint32_t>(extra.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, static_cast<uint32_t>(S_IFREG | 0644) << 16);
        put32(directory, 0xffffffffu);
        directory += e.name + extra;
    }
    const uint64_t start = out.size();
    out += directory;
    const uint64_t end_record = out.size();
    put32(out, 0x06064b50u);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directory.size());
    put64(out, start);
    put32(out, 0x07064b50u);
    put32(out, 0);
    put64(out, end_record);
    put32(out, 1);
    put32(out, 0x06054b50u);
    put16(out, 0xffff);
    put16(out, 0xffff);
    put16(out, 0xffff);
    put16(out, 0xffff);
    put32(out, 0xffffffffu);
    put32(out, 0xffffffffu);
    put16(out, 0);
    return out;
}

inline void write(const std::filesystem::path& p, const std::string& zip) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(zip.data(), static_cast<std::streamsize>(zip.size()));
}

}  // namespace hostile_zip
