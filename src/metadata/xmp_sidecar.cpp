/*
 * Finds the XMP text that belongs to a source file and turns it into fields. A plain path is
 * looked up on disk; an origin that names an archive entry is split at "::" and looked up inside
 * the ZIP. Both lookups walk the same candidate names in order and share one parsing step, but a
 * bad candidate ends the search on disk, while in an archive the next one is tried.
 */
#include "metadata/xmp_sidecar.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "metadata/side_files.h"
#include "library/transfer.h"
#include "archives/zip_entries.h"

namespace metadata {

namespace fs = std::filesystem;

std::optional<ArchiveOrigin> split_archive_origin(const fs::path& origin) {
    const std::string text = core::utf8_lossy(origin.string());
    // The first "::" decides: "a.zip::b::c.jpg" gives the entry "b::c.jpg", while "x::a.zip::b"
    // gives nothing because "x" is no archive name.
    const auto sep = text.find("::");
    if (sep == std::string::npos) return std::nullopt;
    const std::string archive = text.substr(0, sep);
    // Without this check, size() - 4 below would wrap around for a shorter name and substr would
    // throw.
    if (archive.size() < 4) return std::nullopt;
    if (core::ascii_lower(std::string_view(archive).substr(archive.size() - 4)) != ".zip") return std::nullopt;
    return ArchiveOrigin{fs::path(archive), text.substr(sep + 2)};
}

std::string zip_entry_path(std::string_view entry) {
    std::string name(entry);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::optional<std::string> read_small_file(const fs::path& path, uint64_t cap) {
    auto reader = library::FileReader::open(path);
    // The cap is tested before the buffer is allocated, so an oversized file costs no memory.
    if (!reader || reader->size() > cap) return std::nullopt;
    std::string out(static_cast<std::size_t>(reader->size()), '\0');
    std::size_t at = 0;
    for (;;) {
        if (at == out.size()) {
            // One byte more than the length it had when opened means it grew while read.
            uint8_t probe = 0;
            auto n = reader->read({&probe, 1});
            if (!n || *n != 0) return std::nullopt;
            return out;
        }
        auto n = reader->read({reinterpret_cast<uint8_t*>(out.data()) + at, out.size() - at});
        if (!n || *n == 0) return std::nullopt;  // a read error, or the file shrank
        at += *n;
    }
}

XmpFields parse_sidecar_bytes(std::string_view bytes) {
    if (core::utf8_valid(bytes)) return xmp::parse_packet(bytes);
    // The repaired copy is a temporary that lives until parse_packet returns, long enough for the
    // view into it.
    return xmp::parse_packet(core::utf8_lossy(bytes));
}

std::optional<XmpFields> read_xmp_sidecar(const fs::path& origin) {
    for (const fs::path& candidate : sidecar_candidates(origin)) {
        struct stat st{};
        // lstat describes a link itself, not its target, so a link is passed over and the next
        // candidate gets its turn.
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The first real file decides, whatever it holds.
        if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) return std::nullopt;
        const auto bytes = read_small_file(candidate, kMaxSidecarBytes);
        if (!bytes || bytes->empty()) return std::nullopt;
        XmpFields fields = parse_sidecar_bytes(*bytes);
        if (fields.empty()) return std::nullopt;
        return fields;
    }
    return std::nullopt;
}

std::optional<XmpFields> read_xmp_sidecar_in_zip(const ArchiveOrigin& origin) {
    const auto archive = archives::ZipArchive::open(origin.archive);
    if (!archive) return std::nullopt;
    for (const fs::path& candidate : sidecar_candidates(fs::path(zip_entry_path(origin.entry)))) {
        const auto bytes = archive->read_entry(candidate.string(), kMaxSidecarBytes);
        if (!bytes) continue;
        XmpFields fields = parse_sidecar_bytes(*bytes);
        if (!fields.empty()) return fields;
    }
    return std::nullopt;
}

}  // namespace metadata
