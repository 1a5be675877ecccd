/*
 * Lists and reads the entries of ZIP archives through libarchive, with the Deflate64 decoder as a
 * second try for entries of an archive on disk. ZipArchive::open builds an index of names, sizes
 * and positions, loads small side files during that same pass, and shares the finished index
 * between callers through a short list guarded by a mutex. Larger entries are read by opening the
 * archive anew and walking to the recorded position, after checking that the file is still the one
 * indexed. MemoryZip is separate: it steps once through an archive held in memory and keeps no
 * index.
 */
#include "archives/zip_entries.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "archives/deflate64.h"

namespace archives {

namespace fs = std::filesystem;

namespace {

// Side files of up to 2 MiB are loaded while indexing, up to 64 MiB per archive. Of forty files of
// 2 MiB the first 32 are loaded and the rest are read on demand.
constexpr uint64_t kSideFileCap = 2 * 1024 * 1024;
constexpr uint64_t kSideFileBudget = 64 * 1024 * 1024;
constexpr std::size_t kKeptArchives = 2;

// Tells whether a path still leads to the same unchanged file. A replaced file normally differs in
// inode, an edited one in size or modification time.
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileKey&) const = default;
};

// Follows symbolic links, so the key describes the target. Missing files and anything but a
// regular file give no key.
std::optional<FileKey> key_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileKey{st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool is_side_file_name(std::string_view name) {
    return name.ends_with(".json") || name.ends_with(".xmp") || name.ends_with(".XMP");
}

struct ArchiveHandle {
    struct archive* a = nullptr;
    ArchiveHandle() : a(archive_read_new()) {}
    ~ArchiveHandle() {
        if (a) archive_read_free(a);
    }
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;

    // The seekable reader takes the central directory as the truth about names and sizes.
    bool open(const fs::path& path) {
        if (!a) return false;
        // The format has to be registered before the archive is opened, as libarchive chooses its
        // reader while opening.
        if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK) return false;
        return archive_read_open_filename(a, path.c_str(), 64 * 1024) == ARCHIVE_OK;
    }
};

// The entry's contents when they read whole with a good checksum (the reader reports a bad
// one as a warning at the end of the data) and are exactly the size the directory gives.
std::optional<std::string> read_data(struct archive* a, uint64_t size) {
    std::string out;
    // Reserves the size the directory claims, so callers limit that size before they come here.
    out.reserve(static_cast<std::size_t>(size));
    char buf[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        // Warnings are negative too, so a bad checksum ends here and the bytes collected so far
        // are thrown away.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (out.size() + static_cast<uint64_t>(n) > size) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() != size) return std::nullopt;
    return out;
}

// The UTF-8 form can be missing when the stored name does not convert; the unconverted name is
// then used, so the result is not certain to be UTF-8.
std::optional<std::string> entry_name(struct archive_entry* e) {
    if (const char* utf8 = archive_entry_pathname_utf8(e)) return std::string(utf8);
    if (const char* name = archive_entry_pathname(e)) return std::string(name);
    return std::nullopt;
}

// ---- entries stored with Deflate64, which libarchive does not unpack

constexpr uint16_t kMethodDeflate64 = 9;
// The directory's size comes from the file itself, so it is limited before memory is set aside for
// it.
constexpr uint64_t kLargestDirectory = 256ull * 1024 * 1024;

// Put together byte by byte, so neither the alignment of p nor the machine's byte order matters.
// The bytes 50 4b 05 06 read as 0x06054b50.
uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32_at(const uint8_t* p) { return static_cast<uint32_t>(le16_at(p)) | (static_cast<uint32_t>(le16_at(p + 2)) << 16); }
uint64_t le64_at(const uint8_t* p) { return static_cast<uint64_t>(le32_at(p)) | (static_cast<uint64_t>(le32_at(p + 4)) << 32); }

// All or nothing: short reads are continued, interrupted ones repeated, and the end of the file
// before `size` bytes is a failure. The descriptor's own position is not moved.
bool pread_exact(int fd, uint64_t offset, uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Opening can fail, so fd has to be checked for a negative value before use.
struct Fd {
    int fd = -1;
    explicit Fd(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Where a Deflate64 entry's data lies, as the central directory says.
struct PackedEntry {
    uint64_t offset = 0;  // of the local header
    uint64_t packed = 0;
    uint32_t crc = 0;
};

// The Deflate64 entries of the archive by name (the first record of a name), read from its
// central directory, ZIP64 included; empty when the directory does not read.
std::unordered_map<std::string, PackedEntry> deflate64_entries(int fd) {
    std::unordered_map<std::string, PackedEntry> out;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
    const auto file_size = static_cast<uint64_t>(st.st_size);
    // The end record is 22 bytes plus a comment of at most 65,535, so it must begin within this
    // tail.
    const uint64_t tail_size = std::min<uint64_t>(file_size, 22 + 65535);
    std::vector<uint8_t> tail(tail_size);
    if (!pread_exact(fd, file_size - tail_size, tail.data(), tail.size())) return out;
    std::optional<uint64_t> eocd;
    // Searches backwards, so the signature nearest the end of the file wins. The start value
    // leaves a full 22 bytes behind each candidate; for a 22-byte file only position 0 is tried.
    for (uint64_t i = tail_size - 22 + 1; i-- > 0;)
        if (le32_at(&tail[i]) == 0x06054b50u) {
            eocd = i;
            break;
        }
    if (!eocd) return out;
    const uint8_t* e = &tail[*eocd];
    const uint64_t eocd_pos = file_size - tail_size + *eocd;
    uint64_t count = le16_at(e + 10), cd_size = le32_at(e + 12), cd_offset = le32_at(e + 16), end_of_cd = eocd_pos;
    // Fields filled with ones say that the real values are in the ZIP64 record. Its locator is the
    // 20 bytes right before the end record. If either does not read, the 32-bit values stay in
    // use.
    if ((count == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) && eocd_pos >= 20) {
        uint8_t locator[20], rec[56];
        if (pread_exact(fd, eocd_pos - 20, locator, sizeof locator) && le32_at(locator) == 0x07064b50u) {
            const uint64_t z64 = le64_at(locator + 8);
            if (z64 < file_size && pread_exact(fd, z64, rec, sizeof rec) && le32_at(rec) == 0x06064b50u) {
                count = le64_at(rec + 32);
                cd_size = le64_at(rec + 40);
                cd_offset = le64_at(rec + 48);
                end_of_cd = z64;
            }
        }
    }
    // The order matters with unsigned numbers: cd_size is known to fit before it is subtracted.
    if (cd_size > end_of_cd || cd_offset > end_of_cd - cd_size || cd_size > kLargestDirectory) return out;
    // The directory ends where the end record begins, which shows where it really starts. With the
    // end at 1500, size 300 and a stated offset of 1000, it starts at 1200 and each stated offset
    // is 200 too low.
    const uint64_t shift = end_of_cd - cd_size - cd_offset;  // bytes in front of the archive
    std::vector<uint8_t> cd(static_cast<std::size_t>(cd_size));
    if (!pread_exact(fd, cd_offset + shift, cd.data(), cd.size())) return out;
    std::size_t at = 0;
    // Stops at the first record that is cut off or has the wrong signature, keeping the entries
    // found before it.
    for (uint64_t n = 0; n < count && at + 46 <= cd.size(); ++n) {
        const uint8_t* r = &cd[at];
        if (le32_at(r) != 0x02014b50u) break;
        const std::size_t name_len = le16_at(r + 28), extra_len = le16_at(r + 30), comment_len = le16_at(r + 32);
        const std::size_t whole = 46 + name_len + extra_len + comment_len;
        if (at + whole > cd.size()) break;
        if (le16_at(r + 10) == kMethodDeflate64) {
            PackedEntry p{le32_at(r + 42), le32_at(r + 20), le32_at(r + 16)};
            uint64_t size = le32_at(r + 24);
            const uint8_t* x = r + 46 + name_len;
            // Extra fields are a chain of id, length and data. One that claims to pass the end of
            // the area ends the walk.
            for (std::size_t q = 0; q + 4 <= extra_len;) {
                const uint16_t id = le16_at(x + q), len = le16_at(x + q + 2);
                if (q + 4 + len > extra_len) break;
                if (id == 0x0001) {
                    const uint8_t* f = x + q + 4;
                    std::size_t left = len;
                    // The ZIP64 field holds only the values that were filled with ones, in this
                    // order. If just the packed size was, the first eight bytes are that size. The
                    // plain size is not kept but must be stepped over.
                    for (uint64_t* field : {&size, &p.packed, &p.offset}) {
                        if (*field != 0xffffffffu || left < 8) continue;
                        *field = le64_at(f);
                        f += 8;
                        left -= 8;
                    }
                }
                q += 4 + len;
            }
            p.offset += shift;
            // The name is kept as the raw directory bytes, so a lookup succeeds only when
            // entry_name() answered the same bytes.
            out.try_emplace(std::string(reinterpret_cast<const char*>(r + 46), name_len), p);
        }
        at += whole;
    }
    return out;
}

// The entry's contents, decoded by our own Deflate64 decoder: exactly `size` bytes with the
// checksum the directory gives, or nothing.
std::optional<std::string> read_deflate64(int fd, const PackedEntry& entry, uint64_t size) {
    uint8_t local[30];
    if (!pread_exact(fd, entry.offset, local, sizeof local) || le32_at(local) != 0x04034b50u) return std::nullopt;
    // The data begins after the local header's own name and extra field. Their lengths are read
    // from here because the local extra field may differ from the directory's.
    uint64_t at = entry.offset + 30 + le16_at(local + 26) + le16_at(local + 28);
    uint64_t left = entry.packed;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    auto read = [&](uint8_t* buffer, std::size_t want) -> Result<std::size_t> {
        // Limited to the entry's packed size, so the decoder sees an end of input there and does
        // not run into the next entry.
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(want, left));
        if (n == 0) return std::size_t{0};
        if (!pread_exact(fd, at, buffer, n)) return fail(std::string("the archive could not be read"));
        at += n;
        left -= n;
        return n;
    };
    auto write = [&](const uint8_t* bytes, std::size_t n) -> Status {
        out.append(reinterpret_cast<const char*>(bytes), n);
        return {};
    };
    // With `size` as the cap, surplus output is an error in the decoder; output that is too short
    // is caught by the comparison below.
    auto decoded = inflate64(read, write, size);
    if (!decoded || out.size() != size) return std::nullopt;
    if (crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) !=
        entry.crc)
        return std::nullopt;
    return out;
}

}  // namespace

// Changed only while build_index fills it. Afterwards it is shared as const and read without a
// lock.
struct ZipIndex {
    struct Entry {
        uint64_t size = 0;
        std::size_t ordinal = 0;  // its place in the archive's order of entries
        bool preloaded = false;
        std::optional<std::string> bytes;  // when preloaded: the contents, or none when unreadable
    };
    FileKey key;
    std::unordered_map<std::string, Entry> entries;  // regular files; the first of a name wins
    std::unordered_map<std::string, PackedEntry> deflate64;  // read once an entry would not unpack
    bool deflate64_read = false;
};

namespace {

// An entry libarchive would not unpack, read again when the directory stores it with
// Deflate64; the directory is read for that once per index.
std::optional<std::string> read_deflate64_of(const fs::path& path, ZipIndex& index, const std::string& name,
                                             uint64_t size) {
    Fd f(path);
    if (f.fd < 0) return std::nullopt;
    // The flag is set even when the list comes out empty, so a directory that does not read is not
    // parsed again for each side file.
    if (!index.deflate64_read) {
        index.deflate64 = deflate64_entries(f.fd);
        index.deflate64_read = true;
    }
    const auto it = index.deflate64.find(name);
    if (it == index.deflate64.end()) return std::nullopt;
    return read_deflate64(f.fd, it->second, size);
}

// The key was taken before the archive is read. If the file's size or time changes meanwhile, the
// next open sees a mismatch and indexes it again.
std::shared_ptr<const ZipIndex> build_index(const fs::path& path, const FileKey& key) {
    ArchiveHandle h;
    if (!h.open(path)) return nullptr;
    auto index = std::make_shared<ZipIndex>();
    index->key = key;
    uint64_t budget = kSideFileBudget;
    struct archive_entry* e = nullptr;
    // Counts each header, including the entries skipped below, because read_entry counts the same
    // way to find an entry again.
    for (std::size_t ordinal = 0;; ++ordinal) {
        const int r = archive_read_next_header(h.a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r == ARCHIVE_FATAL) return nullptr;
        if (r == ARCHIVE_RETRY) return nullptr;
        // ARCHIVE_WARN (a name that did not convert, for one) still describes an entry.
        const auto name = entry_name(e);
        if (!name || archive_entry_filetype(e) != AE_IFREG || !archive_entry_size_is_set(e)) continue;
        if (index->entries.contains(*name)) continue;
        const auto size = static_cast<uint64_t>(archive_entry_size(e));
        ZipIndex::Entry entry{size, ordinal, false, std::nullopt};
        // The comparison with the budget also keeps the subtraction below from wrapping around.
        if (is_side_file_name(*name) && size <= kSideFileCap && size <= budget) {
            // Set even if both reads fail: read_entry then answers nothing at once instead of
            // walking the archive again.
            entry.preloaded = true;
            entry.bytes = read_data(h.a, size);
            if (!entry.bytes) entry.bytes = read_deflate64_of(path, *index, *name, size);
            budget -= size;
        }
        index->entries.emplace(*name, std::move(entry));
    }
    return index;
}

// Held by ZipArchive::open while an index is built, so two threads asking for the same archive do
// not both index it, and opens of other archives wait as well.
std::mutex g_kept_mutex;
std::deque<std::pair<std::string, std::shared_ptr<const ZipIndex>>> g_kept;  // newest first

}  // namespace

std::optional<ZipArchive> ZipArchive::open(const fs::path& archive) {
    const auto key = key_of(archive);
    if (!key) return std::nullopt;
    const std::string id = archive.string();
    std::lock_guard lock(g_kept_mutex);
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
        // Kept by path, then compared by file. A changed file loses its old index here. A hit does
        // not move to the front, so the list drops the index built longest ago.
        if (it->first != id) continue;
        if (it->second->key == *key) return ZipArchive(archive, it->second);
        g_kept.erase(it);
        break;
    }
    auto index = build_index(archive, *key);
    if (!index) return std::nullopt;
    // Dropping an index from the list does not end it: each ZipArchive holds a share and can go on
    // using it.
    g_kept.emplace_front(id, index);
    while (g_kept.size() > kKeptArchives) g_kept.pop_back();
    return ZipArchive(archive, std::move(index));
}

std::optional<uint64_t> ZipArchive::entry_size(std::string_view name) const {
    const auto it = index_->entries.find(std::string(name));
    if (it == index_->entries.end()) return std::nullopt;
    return it->second.size;
}

// Nothing is the answer for an unknown name, a size above cap and unreadable contents alike. The
// size check comes before any reading, so cap also bounds the memory used.
std::optional<std::string> ZipArchive::read_entry(std::string_view name, uint64_t cap) const {
    const auto it = index_->entries.find(std::string(name));
    if (it == index_->entries.end() || it->second.size > cap) return std::nullopt;
    const ZipIndex::Entry& entry = it->second;
    if (entry.preloaded) return entry.bytes;
    // Not kept: walk to the entry again. The archive must still be the one indexed.
    if (key_of(path_) != index_->key) return std::nullopt;
    // Each call opens its own handle, so reads of one ZipArchive share no position in the file.
    ArchiveHandle h;
    if (!h.open(path_)) return std::nullopt;
    struct archive_entry* e = nullptr;
    for (std::size_t ordinal = 0;; ++ordinal) {
        const int r = archive_read_next_header(h.a, &e);
        if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL || r == ARCHIVE_RETRY) return std::nullopt;
        if (ordinal != entry.ordinal) continue;
        // libarchive gets the first try; the directory is consulted only when that fails.
        if (auto bytes = read_data(h.a, entry.size)) return bytes;
        // The index is shared and kept: its Deflate64 list is not filled from here.
        Fd f(path_);
        if (f.fd < 0) return std::nullopt;
        std::unordered_map<std::string, PackedEntry> listed;
        const auto* packed = &index_->deflate64;
        if (!index_->deflate64_read) {
            listed = deflate64_entries(f.fd);
            packed = &listed;
        }
        const auto found = packed->find(std::string(name));
        if (found == packed->end()) return std::nullopt;
        return read_deflate64(f.fd, found->second, entry.size);
    }
}

// libarchive reads the given bytes in place without copying them, so they must stay alive and
// unchanged as long as the MemoryZip.
std::optional<MemoryZip> MemoryZip::open(std::string_view bytes) {
    struct archive* a = archive_read_new();
    if (!a) return std::nullopt;
    // The seekable reader takes the central directory as the truth about names and sizes.
    if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
        archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        archive_read_free(a);
        return std::nullopt;
    }
    return MemoryZip(a);
}

MemoryZip::~MemoryZip() {
    if (a_) archive_read_free(a_);
}

// The source is left with a null handle, so its destructor frees nothing and the handle is
// released once.
MemoryZip::MemoryZip(MemoryZip&& other) noexcept : a_(other.a_) { other.a_ = nullptr; }

// Moves to the next entry, after which read() refers to that one. An empty optional is the normal
// end; an error is a failed Result. Entries that are not regular files are returned too, marked by
// the last field.
Result<std::optional<MemoryZip::Header>> MemoryZip::next() {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) return std::optional<Header>{};
    const char* why = archive_error_string(a_);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(why ? why : "the entry cannot be opened");
    if (archive_entry_is_encrypted(e)) return fail("the entry is encrypted");
    if (!archive_entry_size_is_set(e)) return fail("the entry does not say how large it is");
    auto name = entry_name(e);
    if (!name) return fail("the entry has no name");
    return std::optional<Header>(Header{std::move(*name), static_cast<uint64_t>(archive_entry_size(e)),
                                        archive_entry_filetype(e) == AE_IFREG});
}

// Reads the entry next() has just returned; `size` should be the one from its header, as any other
// length counts as damage. There is no second try with the Deflate64 decoder here.
Result<std::string> MemoryZip::read(uint64_t size) {
    if (auto bytes = read_data(a_, size)) return std::move(*bytes);
    // libarchive may have nothing to report, for example when the data merely has the wrong
    // length, hence the fallback sentence.
    const char* why = archive_error_string(a_);
    return fail(why ? why : "the entry's data is damaged");
}

}  // namespace archives
