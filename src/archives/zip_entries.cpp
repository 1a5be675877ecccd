#include "archives/zip_entries.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace archives {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSideFileCap = 2 * 1024 * 1024;
constexpr uint64_t kSideFileBudget = 64 * 1024 * 1024;
constexpr std::size_t kKeptArchives = 2;

struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileKey&) const = default;
};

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
        if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK) return false;
        return archive_read_open_filename(a, path.c_str(), 64 * 1024) == ARCHIVE_OK;
    }
};

// The entry's contents when they read whole with a good checksum (the reader reports a bad
// one as a warning at the end of the data) and are exactly the size the directory gives.
std::optional<std::string> read_data(struct archive* a, uint64_t size) {
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    char buf[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (out.size() + static_cast<uint64_t>(n) > size) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() != size) return std::nullopt;
    return out;
}

std::optional<std::string> entry_name(struct archive_entry* e) {
    if (const char* utf8 = archive_entry_pathname_utf8(e)) return std::string(utf8);
    if (const char* name = archive_entry_pathname(e)) return std::string(name);
    return std::nullopt;
}

}  // namespace

struct ZipIndex {
    struct Entry {
        uint64_t size = 0;
        std::size_t ordinal = 0;  // its place in the archive's order of entries
        bool preloaded = false;
        std::optional<std::string> bytes;  // when preloaded: the contents, or none when unreadable
    };
    FileKey key;
    std::unordered_map<std::string, Entry> entries;  // regular files; the first of a name wins
};

namespace {

std::shared_ptr<const ZipIndex> build_index(const fs::path& path, const FileKey& key) {
    ArchiveHandle h;
    if (!h.open(path)) return nullptr;
    auto index = std::make_shared<ZipIndex>();
    index->key = key;
    uint64_t budget = kSideFileBudget;
    struct archive_entry* e = nullptr;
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
        if (is_side_file_name(*name) && size <= kSideFileCap && size <= budget) {
            entry.preloaded = true;
            entry.bytes = read_data(h.a, size);
            budget -= size;
        }
        index->entries.emplace(*name, std::move(entry));
    }
    return index;
}

std::mutex g_kept_mutex;
std::deque<std::pair<std::string, std::shared_ptr<const ZipIndex>>> g_kept;  // newest first

}  // namespace

std::optional<ZipArchive> ZipArchive::open(const fs::path& archive) {
    const auto key = key_of(archive);
    if (!key) return std::nullopt;
    const std::string id = archive.string();
    std::lock_guard lock(g_kept_mutex);
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
        if (it->first != id) continue;
        if (it->second->key == *key) return ZipArchive(archive, it->second);
        g_kept.erase(it);
        break;
    }
    auto index = build_index(archive, *key);
    if (!index) return std::nullopt;
    g_kept.emplace_front(id, index);
    while (g_kept.size() > kKeptArchives) g_kept.pop_back();
    return ZipArchive(archive, std::move(index));
}

std::optional<uint64_t> ZipArchive::entry_size(std::string_view name) const {
    const auto it = index_->entries.find(std::string(name));
    if (it == index_->entries.end()) return std::nullopt;
    return it->second.size;
}

std::optional<std::string> ZipArchive::read_entry(std::string_view name, uint64_t cap) const {
    const auto it = index_->entries.find(std::string(name));
    if (it == index_->entries.end() || it->second.size > cap) return std::nullopt;
    const ZipIndex::Entry& entry = it->second;
    if (entry.preloaded) return entry.bytes;
    // Not kept: walk to the entry again. The archive must still be the one indexed.
    if (key_of(path_) != index_->key) return std::nullopt;
    ArchiveHandle h;
    if (!h.open(path_)) return std::nullopt;
    struct archive_entry* e = nullptr;
    for (std::size_t ordinal = 0;; ++ordinal) {
        const int r = archive_read_next_header(h.a, &e);
        if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL || r == ARCHIVE_RETRY) return std::nullopt;
        if (ordinal == entry.ordinal) return read_data(h.a, entry.size);
    }
}

}  // namespace archives
