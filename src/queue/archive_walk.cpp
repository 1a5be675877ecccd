#include "queue/archive_walk.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "archives/deflate64.h"
#include "library/folders.h"
#include "queue/queue.h"
#include "queue/stages.h"

namespace queue {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTooLarge = "the entry holds more data than the archive says";
constexpr const char* kTooSmall = "the entry holds less data than the archive says";
constexpr const char* kBadCrc = "the entry's checksum does not match its data";
constexpr std::size_t kDataBuffer = 256 * 1024;
constexpr uint16_t kMethodDeflate64 = 9;

std::string system_error() { return std::strerror(errno); }

std::string reader_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string("the archive's directory could not be read");
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

bool read_at(int fd, uint64_t offset, uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One record of a ZIP central directory: where the entry's local header lies and how its
// data is stored. Only what a Deflate64 entry needs to be found and checked.
struct ZipRecord {
    uint64_t offset = 0;  // of the local header, from the start of the file
    uint64_t packed = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
};

// The central directory's records ordered by local-header offset, one per offset: the order
// in which libarchive's seekable ZIP reader hands the entries over. Empty when the directory
// cannot be read; the walk then simply has no Deflate64 entries to decode.
std::vector<ZipRecord> read_zip_directory(int fd, uint64_t file_size) {
    std::vector<ZipRecord> records;
    if (file_size < 22) return records;
    const uint64_t tail_size = std::min<uint64_t>(file_size, 22 + 65535);
    std::vector<uint8_t> tail(tail_size);
    if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return records;
    std::optional<uint64_t> eocd;
    for (uint64_t i = tail_size - 22 + 1; i-- > 0;)
        if (le32(&tail[i]) == 0x06054b50u) {
            eocd = i;
            break;
        }
    if (!eocd) return records;
    const uint8_t* e = &tail[*eocd];
    const uint64_t eocd_pos = file_size - tail_size + *eocd;
    uint64_t count = le16(e + 10);
    uint64_t cd_size = le32(e + 12);
    uint64_t cd_offset = le32(e + 16);
    uint64_t end_of_cd = eocd_pos;
    if ((count == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) && eocd_pos >= 20) {
        uint8_t locator[20];
        if (read_at(fd, eocd_pos - 20, locator, sizeof locator) && le32(locator) == 0x07064b50u) {
            const uint64_t z64 = le64(locator + 8);
            uint8_t rec[56];
            if (z64 < file_size && read_at(fd, z64, rec, sizeof rec) && le32(rec) == 0x06064b50u) {
                count = le64(rec + 32);
                cd_size = le64(rec + 40);
                cd_offset = le64(rec + 48);
                end_of_cd = z64;
            }
        }
    }
    // Bytes in front of the archive (a self-extracting stub) shift every offset.
    if (cd_size > end_of_cd || cd_offset > end_of_cd - cd_size) return records;
    const uint64_t shift = end_of_cd - cd_size - cd_offset;
    if (cd_size > (uint64_t{1} << 31)) return records;
    std::vector<uint8_t> cd(cd_size);
    if (!read_at(fd, cd_offset + shift, cd.data(), cd.size())) return records;
    std::size_t p = 0;
    for (uint64_t n = 0; n < count && n < queue::kArchiveEntryLimit && p + 46 <= cd.size(); ++n) {
        const uint8_t* r = &cd[p];
        if (le32(r) != 0x02014b50u) break;
        ZipRecord rec;
        rec.method = le16(r + 10);
        rec.crc = le32(r + 16);
        rec.packed = le32(r + 20);
        rec.size = le32(r + 24);
        const std::size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
        rec.offset = le32(r + 42);
        if (p + 46 + name_len + extra_len + comment_len > cd.size()) break;
        const uint8_t* x = r + 46 + name_len;
        for (std::size_t q = 0; q + 4 <= extra_len;) {
            const uint16_t id = le16(x + q), len = le16(x + q + 2);
            if (q + 4 + len > extra_len) break;
            if (id == 0x0001) {
                const uint8_t* f = x + q + 4;
                std::size_t left = len;
                auto take = [&](uint64_t& field) {
                    if (field != 0xffffffffu || left < 8) return;
                    field = le64(f);
                    f += 8;
                    left -= 8;
                };
                take(rec.size);
                take(rec.packed);
                take(rec.offset);
            }
            q += 4 + len;
        }
        rec.offset += shift;
        records.push_back(rec);
        p += 46 + name_len + extra_len + comment_len;
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const ZipRecord& a, const ZipRecord& b) { return a.offset < b.offset; });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const ZipRecord& a, const ZipRecord& b) { return a.offset == b.offset; }),
                  records.end());
    return records;
}

// The target file, created for writing; removed again unless `keep` is called.
class Target {
  public:
    explicit Target(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) error_ = system_error();
    }
    ~Target() {
        if (fd_ >= 0) ::close(fd_);
        // When opening failed nothing of ours is there to remove.
        if (!kept_ && error_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    const std::string& open_error() const { return error_; }

    Status write(const uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(system_error());
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }
    Status finish() {
        if (::fsync(fd_) != 0) return fail(system_error());
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fail(system_error());
        kept_ = true;
        return {};
    }

  private:
    fs::path path_;
    int fd_ = -1;
    std::string error_;
    bool kept_ = false;
};

}  // namespace

struct ArchiveReader::State {
    struct archive* a = nullptr;
    int fd = -1;
    queue::ArchiveFormat format = queue::ArchiveFormat::Zip;
    std::vector<ZipRecord> zip;  // ZIP only
    uint64_t index = 0;          // entries handed over so far
    std::optional<ZipRecord> current;
    uint64_t current_size = 0;
    bool current_size_known = false;
    bool extracted = false;

    ~State() {
        if (a) archive_read_free(a);
        if (fd >= 0) ::close(fd);
    }
};

ArchiveReader::ArchiveReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open(const fs::path& path, queue::ArchiveFormat format) {
    const std::string prefix = format == queue::ArchiveFormat::Zip ? "not a valid zip: " : "not a valid rar: ";
    auto s = std::make_unique<State>();
    s->format = format;
    s->a = archive_read_new();
    if (!s->a) return fail(prefix + "out of memory");
    // Non-blocking, so that a FIFO put in the archive's place cannot hang the walk.
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (s->fd < 0) return fail(system_error());
    struct stat st {};
    if (::fstat(s->fd, &st) != 0) return fail(system_error());
    if (!S_ISREG(st.st_mode)) return fail(prefix + "it is not a regular file");
    if (const int flags = ::fcntl(s->fd, F_GETFL); flags >= 0) ::fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK);

    if (format == queue::ArchiveFormat::Zip) {
        // The seekable reader takes the central directory as the truth about every entry and
        // hands the entries over in the order of their local headers.
        archive_read_support_format_zip_seekable(s->a);
        s->zip = read_zip_directory(s->fd, static_cast<uint64_t>(st.st_size));
    } else {
        archive_read_support_format_rar(s->a);
        archive_read_support_format_rar5(s->a);
    }
    if (archive_read_open_fd(s->a, s->fd, 8192) != ARCHIVE_OK) return fail(prefix + reader_error(s->a));
    return ArchiveReader(std::move(s));
}

ArchiveReader::Step ArchiveReader::next(queue::ArchiveEntry& entry) {
    struct archive_entry* e = nullptr;
    for (;;) {
        const int got = archive_read_next_header(s_->a, &e);
        if (got == ARCHIVE_EOF) return Step::End;
        if (got == ARCHIVE_RETRY) {
            ++s_->index;
            continue;
        }
        if (got == ARCHIVE_FATAL) {
            if (s_->index == 0 && archive_read_has_encrypted_entries(s_->a) > 0) return Step::EncryptedHeaders;
            return Step::Damaged;
        }
        break;
    }
    // ARCHIVE_WARN still describes an entry (a name that did not convert, for one).
    const uint64_t at = s_->index++;
    s_->current.reset();
    if (s_->format == queue::ArchiveFormat::Zip && at < s_->zip.size()) s_->current = s_->zip[at];
    s_->extracted = false;
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    entry.name = name ? std::string(name) : std::string();
    entry.folder = archive_entry_filetype(e) == AE_IFDIR ||
                   (!entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\'));
    s_->current_size_known = archive_entry_size_is_set(e) != 0;
    entry.size = s_->current_size_known && archive_entry_size(e) > 0 ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    s_->current_size = entry.size;
    entry.encrypted = archive_entry_is_encrypted(e) != 0;
    // The directory record must describe the same entry; otherwise it is not used.
    if (s_->current && s_->current->size != entry.size) s_->current.reset();
    return Step::Entry;
}

std::string ArchiveReader::damage() const { return reader_error(s_->a); }

Status ArchiveReader::extract(const fs::path& target, uint64_t cap) {
    if (s_->extracted) return fail("the entry was already taken out");
    s_->extracted = true;
    queue::StageTimer timer(queue::Stage::ReadingArchive);
    const uint64_t declared = s_->current_size;
    const uint64_t limit = std::min(declared, cap);
    if (declared > cap) return fail(kTooLarge);
    Target out(target);
    if (!out.open_error().empty()) return fail(out.open_error());
    uint64_t total = 0;

    if (s_->current && s_->current->method == kMethodDeflate64) {
        const ZipRecord rec = *s_->current;
        uint8_t local[30];
        if (!read_at(s_->fd, rec.offset, local, sizeof local) || le32(local) != 0x04034b50u)
            return fail("the entry's header inside the archive is damaged");
        uint64_t at = rec.offset + 30 + le16(local + 26) + le16(local + 28);
        uint64_t left = rec.packed;
        uLong crc = crc32(0L, Z_NULL, 0);
        auto read = [&](uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, left));
            if (n == 0) return std::size_t{0};
            const ssize_t got = ::pread(s_->fd, buffer, n, static_cast<off_t>(at));
            if (got < 0) return fail(system_error());
            at += static_cast<uint64_t>(got);
            left -= static_cast<uint64_t>(got);
            return static_cast<std::size_t>(got);
        };
        auto write = [&](const uint8_t* bytes, std::size_t size) -> Status {
            crc = crc32(crc, bytes, static_cast<uInt>(size));
            return out.write(bytes, size);
        };
        auto decoded = archives::inflate64(read, write, limit);
        if (!decoded) return fail(std::move(decoded.error()));
        total = *decoded;
        if (total < declared) return fail(kTooSmall);
        if (static_cast<uint32_t>(crc) != rec.crc) return fail(kBadCrc);
    } else {
        std::vector<uint8_t> buffer(kDataBuffer);
        for (;;) {
            const la_ssize_t n = archive_read_data(s_->a, buffer.data(), buffer.size());
            if (n < 0) return fail(reader_error(s_->a));
            if (n == 0) break;
            if (static_cast<uint64_t>(n) > limit - total) return fail(kTooLarge);
            if (auto w = out.write(buffer.data(), static_cast<std::size_t>(n)); !w) return w;
            total += static_cast<uint64_t>(n);
        }
        if (total < declared) return fail(kTooSmall);
    }
    return out.finish();
}

queue::ArchiveFormat archive_format_for(const fs::path& archive) {
    const auto kind = queue::archive_kind_of(archive.filename().string());
    return kind && *kind == "rar" ? queue::ArchiveFormat::Rar : queue::ArchiveFormat::Zip;
}

namespace {

std::vector<std::string_view> parts_of(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= name.size()) {
        const auto slash = name.find('/', i);
        const auto piece = name.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return out;
}

}  // namespace

bool archive_entry_admitted(const lightroom::CatalogDecision& decision, std::string_view raw_name) {
    const bool photos_only = decision.kind == lightroom::CatalogDecision::Kind::PhotosOnly;
    const std::string& folder = photos_only ? decision.image_files_rel : std::string();
    if (folder.empty() && !photos_only) return true;
    std::string name(raw_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto parts = parts_of(name);
    if (photos_only)
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            if (lightroom::is_lrcat_name(parts[i])) return false;
    if (!folder.empty()) {
        const auto want = parts_of(folder);
        if (parts.size() <= want.size()) return false;
        for (std::size_t i = 0; i < want.size(); ++i)
            if (core::ascii_lower(parts[i]) != core::ascii_lower(want[i])) return false;
    }
    return true;
}

std::optional<std::string> entry_file_name(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    std::string text = core::utf8_lossy(last);
    // A NUL can never be part of a file name: the text stops there for the file system.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

EntryClass classify_entry(std::string_view name, bool include_videos, const lightroom::CatalogDecision& scope) {
    EntryClass c;
    if (!archive_entry_admitted(scope, name)) return c;
    auto file = entry_file_name(name);
    if (!file) return c;
    const auto ext = core::file_extension(*file);
    const std::string lower = ext ? core::ascii_lower(*ext) : std::string();
    const bool raw = !lower.empty() && std::find(core::kRawExtensions.begin(), core::kRawExtensions.end(),
                                                 lower) != core::kRawExtensions.end();
    EntryKind kind = EntryKind::Skip;
    if (raw || library::media_kind(fs::path(*file), include_videos) != library::MediaKind::Other)
        kind = EntryKind::Media;
    else if (queue::archive_kind_of(*file))
        kind = EntryKind::NestedArchive;
    else if (lower == "xmp" || lower == "json" || lower == "thm" || lower == "aae")
        kind = EntryKind::Sidecar;
    if (kind == EntryKind::Skip) return c;
    c.kind = kind;
    c.file_name = std::move(*file);
    c.extension = lower;
    c.raw = raw;
    return c;
}

namespace {

WalkOutcome ended(EntryFlow flow) {
    WalkOutcome o;
    o.end = flow == EntryFlow::Stop ? WalkOutcome::End::Stopped : WalkOutcome::End::Paused;
    return o;
}

}  // namespace

WalkOutcome walk_archive_entries(const fs::path& archive, bool include_videos, const lightroom::CatalogDecision& scope,
                                 const queue::KnownSources* known, const core::SharedFlag& stop,
                                 const core::SharedFlag& pause, const WalkHooks& hooks) {
    WalkOutcome outcome;
    if (core::raised(stop)) return ended(EntryFlow::Stop);
    if (core::raised(pause)) return ended(EntryFlow::Pause);
    auto reader = ArchiveReader::open(archive, archive_format_for(archive));
    if (!reader) return outcome;
    const std::string archive_text = core::utf8_lossy(archive.string());
    queue::ArchiveEntry e;
    for (uint64_t looked = 0; looked < queue::kArchiveEntryLimit; ++looked) {
        if (core::raised(stop)) return ended(EntryFlow::Stop);
        if (core::raised(pause)) return ended(EntryFlow::Pause);
        if (reader->next(e) != ArchiveReader::Step::Entry) break;
        if (e.folder) continue;
        const EntryClass c = classify_entry(e.name, include_videos, scope);
        if (c.kind == EntryKind::Skip) continue;
        WalkedEntry w{e.name, c.file_name, archive_text + "::" + core::utf8_lossy(e.name), e.size, false};

        if (c.kind == EntryKind::Sidecar) {
            if (!hooks.want_sidecar || e.encrypted || e.size > kArchiveSidecarLimit) continue;
            const auto target = hooks.want_sidecar(w);
            if (!target) continue;
            if (!reader->extract(*target, e.size)) continue;
            if (hooks.sidecar_done)
                if (const EntryFlow f = hooks.sidecar_done(ExtractedEntry{w, *target}); f != EntryFlow::Continue)
                    return ended(f);
            continue;
        }
        if (c.kind == EntryKind::NestedArchive || e.encrypted) {
            if (hooks.want) (void)hooks.want(w);
            if (hooks.report) {
                const EntryFlow f = hooks.report(w, c.kind == EntryKind::NestedArchive ? SkipReason::NestedArchive
                                                                                       : SkipReason::Encrypted);
                if (f != EntryFlow::Continue) return ended(f);
            }
            continue;
        }
        if (e.size > kArchiveMediaLimit) continue;
        if (known && known->contains(w.source_path)) {
            ++outcome.known_skipped;
            continue;
        }
        w.raw = c.raw;
        const auto target = hooks.want ? hooks.want(w) : std::nullopt;
        if (!target) continue;
        EntryFlow f = EntryFlow::Continue;
        if (reader->extract(*target, e.size)) {
            if (hooks.staged) f = hooks.staged(ExtractedEntry{w, *target});
        } else if (hooks.report) {
            f = hooks.report(w, SkipReason::NotExtracted);
        }
        if (f != EntryFlow::Continue) return ended(f);
    }
    return outcome;
}

}  // namespace queue
