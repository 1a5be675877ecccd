/*
 * Walks a ZIP or RAR archive entry by entry through libarchive, sorts out by name what is worth
 * importing, and hands each such entry to the caller's hooks, either as an extracted file or with
 * the reason it was not taken. For ZIP the central directory is also parsed here, because it
 * supplies Deflate64 data, full names with NUL bytes, and the entries behind damage. The two views
 * are paired by position: the directory records are sorted by header offset, and a running index
 * of the headers read picks the matching one. Both read the same descriptor, libarchive by its
 * file position and the code here by `pread`, so neither disturbs the other. An entry's data can
 * be taken out once, after `next` has returned it and before `next` is called again.
 */
#include "queue/archive_walk.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_map>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "archives/deflate64.h"
#include "library/file_acts.h"
#include "library/made_temporary.h"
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
// Entries stored with this method are decoded by `archives::inflate64`; the others go through
// libarchive.
constexpr uint16_t kMethodDeflate64 = 9;

std::string system_error() { return std::strerror(errno); }

// libarchive may have set no message or an empty one, so a fixed text stands in and the sentences
// built from it are not left with empty brackets.
std::string reader_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string("the archive's directory could not be read");
}

// These readers put the number together byte by byte, so neither the alignment of `p` nor the byte
// order of the machine matters.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Reads exactly `size` bytes or answers false, with the end of the file counting as failure.
// `pread` leaves the file position alone, which libarchive depends on because it reads through the
// same descriptor.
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
// data is stored. Kept small, since one is kept for every entry of the archive.
struct ZipRecord {
    uint64_t offset = 0;  // of the local header, from the start of the file
    // Length of the data as stored in the archive; `extract` reads no more than this many bytes
    // when it decodes Deflate64 itself.
    uint64_t packed = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    bool link = false;
    // The stored name contains a NUL byte, where a C string would end too early.
    bool bad_name = false;
};

// Where a ZIP's central directory lies, the offsets already shifted by any bytes in front of
// the archive (a self-extracting stub).
struct ZipDirectory {
    uint64_t count = 0;  // records the archive declares
    uint64_t start = 0;
    uint64_t size = 0;
    // Added to the local header offset of each record, since the archive counts its offsets from
    // its own first byte.
    uint64_t shift = 0;
};

// Finds the end record by searching backwards and works out from it where the directory begins.
// Answers nothing when the file is too short, has no end record, or gives a size and offset that
// do not fit in front of that record.
std::optional<ZipDirectory> locate_zip_directory(int fd, uint64_t file_size) {
    if (file_size < 22) return std::nullopt;
    // The end record is 22 bytes long and may be followed by a comment of up to 65535 bytes, so it
    // has to start within this tail.
    const uint64_t tail_size = std::min<uint64_t>(file_size, 22 + 65535);
    std::vector<uint8_t> tail(tail_size);
    if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return std::nullopt;
    std::optional<uint64_t> eocd;
    // Goes from the last place where 22 bytes still fit down to 0, and the match nearest the end
    // wins. The test lowers `i` before the body runs, so the unsigned counter can reach 0 without
    // wrapping: for a 22-byte file it starts at 1 and the body sees 0.
    for (uint64_t i = tail_size - 22 + 1; i-- > 0;)
        if (le32(&tail[i]) == 0x06054b50u) {
            eocd = i;
            break;
        }
    if (!eocd) return std::nullopt;
    const uint8_t* e = &tail[*eocd];
    const uint64_t eocd_pos = file_size - tail_size + *eocd;
    uint64_t count = le16(e + 10);
    uint64_t cd_size = le32(e + 12);
    uint64_t cd_offset = le32(e + 16);
    uint64_t end_of_cd = eocd_pos;
    // A field filled with ones means that the real value is in the ZIP64 record, which is found
    // through a 20-byte locator directly in front of the end record. If either signature does not
    // match, the short values stay and have to pass the bounds check below.
    if ((count == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) && eocd_pos >= 20) {
        uint8_t locator[20];
        if (read_at(fd, eocd_pos - 20, locator, sizeof locator) && le32(locator) == 0x07064b50u) {
            const uint64_t z64 = le64(locator + 8);
            uint8_t rec[56];
            if (z64 < file_size && read_at(fd, z64, rec, sizeof rec) && le32(rec) == 0x06064b50u) {
                count = le64(rec + 32);
                cd_size = le64(rec + 40);
                cd_offset = le64(rec + 48);
                // With ZIP64 the directory ends where the ZIP64 record begins, not at the classic
                // end record.
                end_of_cd = z64;
            }
        }
    }
    // The first test has to come first: it keeps `end_of_cd - cd_size` in the second from wrapping
    // below zero.
    if (cd_size > end_of_cd || cd_offset > end_of_cd - cd_size) return std::nullopt;
    ZipDirectory d;
    d.count = count;
    d.size = cd_size;
    // The directory is taken to end right at the end record, so any gap between its real and its
    // declared place is bytes in front of the archive. With the end at 1500, a size of 200 and a
    // declared offset of 1000, the shift is 300 and the directory starts at 1300.
    d.shift = end_of_cd - cd_size - cd_offset;
    d.start = cd_offset + d.shift;
    return d;
}

// Visits the central directory's records in their order, reading it a piece at a time so
// that a directory of any length costs the same memory, until `limit` records, the end, a
// record that does not read, or the visitor answering false. The name is as stored.
void for_each_zip_record(int fd, const ZipDirectory& dir, uint64_t limit,
                         const std::function<bool(const ZipRecord&, std::string_view)>& visit) {
    // Room for the largest record: 46 bytes and three fields of at most 65535 bytes each.
    std::vector<uint8_t> buffer(256 * 1024);
    // The bytes from `begin` to `end` are read but not yet used; `next_read` is the file position
    // of the byte that follows them.
    std::size_t begin = 0, end = 0;
    uint64_t next_read = dir.start;
    const uint64_t stop = dir.start + dir.size;
    // Makes `n` bytes available at `begin`, refilling from the file when needed, and answers false
    // when the directory ends first or the read fails. A refill moves the remaining bytes to the
    // front, so pointers into the buffer taken earlier no longer hold. The largest record, 46 + 3
    // * 65535 = 196651 bytes, fits the 262144-byte buffer.
    auto have = [&](std::size_t n) {
        if (end - begin >= n) return true;
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        const std::size_t room = std::min<uint64_t>(buffer.size() - end, stop - next_read);
        if (room > 0) {
            if (!read_at(fd, next_read, buffer.data() + end, room)) return false;
            next_read += room;
            end += room;
        }
        return end - begin >= n;
    };
    for (uint64_t n = 0; n < dir.count && n < limit && have(46); ++n) {
        const uint8_t* r = &buffer[begin];
        if (le32(r) != 0x02014b50u) return;
        ZipRecord rec;
        rec.flags = le16(r + 8);
        rec.method = le16(r + 10);
        rec.crc = le32(r + 16);
        rec.packed = le32(r + 20);
        rec.size = le32(r + 24);
        const std::size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
        // Made on Unix (3) with the file type of a symbolic link in the high half of its attributes.
        rec.link = r[5] == 3 && ((le32(r + 38) >> 16) & S_IFMT) == S_IFLNK;
        rec.offset = le32(r + 42);
        const std::size_t whole = 46 + name_len + extra_len + comment_len;
        if (!have(whole)) return;
        // Taken again because the call to `have` may have moved the record within the buffer.
        r = &buffer[begin];
        const uint8_t* x = r + 46 + name_len;
        // The extra data is a run of blocks, each with a two-byte id, a two-byte length and then
        // its content. A block that claims to reach past the end stops the search, and the record
        // is still used with what was found until then.
        for (std::size_t q = 0; q + 4 <= extra_len;) {
            const uint16_t id = le16(x + q), len = le16(x + q + 2);
            if (q + 4 + len > extra_len) break;
            if (id == 0x0001) {
                const uint8_t* f = x + q + 4;
                std::size_t left = len;
                // The ZIP64 block holds just those values whose 32-bit field is full, one after
                // the other, so the calls below must keep the order size, packed, offset. If size
                // and offset are full and packed is 500, the first eight bytes give the size,
                // packed stays 500, and the next eight give the offset.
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
        // The shift has to come after the ZIP64 step: added earlier, it would change a full offset
        // field, which would then no longer be recognised as one.
        rec.offset += dir.shift;
        // This view points into the buffer and holds only during the visit, so a visitor that
        // wants to keep the name must copy it.
        const std::string_view name(reinterpret_cast<const char*>(r + 46), name_len);
        rec.bad_name = name.find('\0') != std::string_view::npos;
        begin += whole;
        if (!visit(rec, name)) return;
    }
}

// What the bytes 0x80 to 0xFF stand for in code page 437, the character set of the original
// PC, in which ZIP names are written unless the archive marks them as UTF-8.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to three bytes, which is enough for code points below 0x10000; the highest one in the
// table above is 0x25A0.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A name that is already valid UTF-8 is returned unchanged, whatever the archive's flags say.
// Otherwise every byte is translated: 0x82 is entry 2 of the table, 0x00E9, and comes out as the
// two bytes C3 A9.
std::string readable_entry_name(std::string_view stored) {
    if (core::utf8_valid(stored)) return std::string(stored);
    // Old archivers wrote names in the PC's code page without saying so; ZIP defines that as
    // code page 437. Every byte has a character there, and the ASCII bytes, "/" and "\" among
    // them, stay what they were, so a name keeps its folders.
    std::string out;
    out.reserve(stored.size() * 2);
    for (const char c : stored) {
        const auto b = static_cast<unsigned char>(c);
        append_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
    }
    return out;
}

// A stored name as text, every NUL byte shown as the replacement character.
std::string name_without_nul(std::string_view name) {
    std::string out;
    for (const char c : readable_entry_name(name)) {
        if (c == '\0')
            out += "\uFFFD";
        else
            out += c;
    }
    return out;
}

// An entry as the central directory alone describes it.
queue::ArchiveEntry listed_entry(const ZipRecord& rec, std::string_view name) {
    queue::ArchiveEntry e;
    e.bad_name = name.find('\0') != std::string_view::npos;
    e.name = name_without_nul(name);
    // Has to happen before the folder test, which looks for a final "/", so that a folder stored
    // with a trailing backslash is recognised too.
    std::replace(e.name.begin(), e.name.end(), '\\', '/');
    e.folder = !e.name.empty() && e.name.back() == '/';
    e.size = rec.size;
    // The lowest flag bit of a ZIP record marks an encrypted entry.
    e.encrypted = (rec.flags & 1) != 0;
    e.link = rec.link;
    return e;
}

// The caller's temporary file, opened for writing; removed again unless `finish` is called, only
// as the file the descriptor held (another program's file put at its name meanwhile stays).
class Target {
  public:
    // A constructor cannot return a failure, so it is kept in `error_`; `open_error` must be
    // checked before the first `write`.
    Target(const fs::path& path, std::string_view token) : path_(path), token_(token) {
        auto opened = file_acts::open_own_temporary(path, token);
        if (opened) fd_ = *opened;
        else error_ = std::move(opened.error());
    }
    ~Target() {
        // When opening failed nothing of ours is there to remove.
        if (!kept_ && fd_ >= 0) (void)file_acts::remove_made_temporary(path_, token_, file_acts::MadeFile{{}, fd_});
        // Closed after the removal, which is given the descriptor to tell our file from another
        // one under the same name.
        if (fd_ >= 0) ::close(fd_);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    const std::string& open_error() const { return error_; }

    // `write` may accept fewer bytes than it was offered, so the loop goes on with the rest, and a
    // call interrupted by a signal is repeated.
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
    // Forces the data to disk before the file counts as done. If that fails, `kept_` is still
    // false and the descriptor still open, so the destructor removes the file.
    Status finish() {
        if (::fsync(fd_) != 0) return fail(system_error());
        const int fd = fd_;
        // Cleared before closing, so that the destructor cannot close the same number a second
        // time after it may have been given to another file.
        fd_ = -1;
        if (::close(fd) != 0) return fail(system_error());
        kept_ = true;
        return {};
    }

  private:
    fs::path path_;
    std::string token_;
    int fd_ = -1;
    std::string error_;
    bool kept_ = false;
};

}  // namespace

// What one open archive needs from `open` to the end. `index`, `current`, `current_size` and
// `extracted` describe the entry last returned by `next`, and `extract` works from them alone.
struct ArchiveReader::State {
    struct archive* a = nullptr;
    int fd = -1;
    queue::ArchiveFormat format = queue::ArchiveFormat::Zip;
    // Sorted by header offset without duplicates, so that position i belongs to the i-th header
    // libarchive reads.
    std::vector<ZipRecord> zip;  // ZIP only
    std::optional<ZipDirectory> directory;
    // Full names are kept for these few entries, not for the whole directory, to save memory.
    std::unordered_map<uint64_t, std::string> odd_names;  // of entries named with a NUL, by offset
    uint64_t index = 0;          // entries handed over so far
    // Empty for RAR, beyond the records kept, and when the record and the reader disagree about
    // the size.
    std::optional<ZipRecord> current;
    uint64_t current_size = 0;
    bool current_size_known = false;
    // Set by the first attempt to extract, because the data stream cannot be rewound, and cleared
    // by `next`.
    bool extracted = false;

    ~State() {
        // The reader is freed first because it still refers to the descriptor closed below.
        if (a) archive_read_free(a);
        if (fd >= 0) ::close(fd);
    }
};

ArchiveReader::ArchiveReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
// These are defaulted here, after `State` is complete, because a `unique_ptr` needs the full type
// to destroy what it holds.
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

// Checks the file, reads the directory of a ZIP, then starts libarchive on the same descriptor. On
// each early return the `State` destructor frees what was opened so far. A ZIP whose directory
// cannot be located is not refused here; libarchive decides whether it can be read.
Result<ArchiveReader> ArchiveReader::open(const fs::path& path, queue::ArchiveFormat format) {
    const std::string prefix = format == queue::ArchiveFormat::Zip ? "not a valid zip: " : "not a valid rar: ";
    auto s = std::make_unique<State>();
    s->format = format;
    s->a = archive_read_new();
    if (!s->a) return fail(prefix + "out of memory");
    // Non-blocking, so that a FIFO put in the archive's place cannot hang the walk.
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (s->fd < 0) return fail(system_error());
    // Asks about the open descriptor, not the path, so the answer holds for the very file that is
    // read afterwards.
    struct stat st {};
    if (::fstat(s->fd, &st) != 0) return fail(system_error());
    if (!S_ISREG(st.st_mode)) return fail(prefix + "it is not a regular file");
    // On a regular file the flag has done its work, so it is taken off again before libarchive
    // reads.
    if (const int flags = ::fcntl(s->fd, F_GETFL); flags >= 0) ::fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK);

    if (format == queue::ArchiveFormat::Zip) {
        // The seekable reader takes the central directory as the truth about every entry and
        // hands the entries over in the order of their local headers.
        archive_read_support_format_zip_seekable(s->a);
        s->directory = locate_zip_directory(s->fd, static_cast<uint64_t>(st.st_size));
        if (s->directory) {
            for_each_zip_record(s->fd, *s->directory, queue::kArchiveEntryLimit, [&](const ZipRecord& rec, std::string_view name) {
                s->zip.push_back(rec);
                if (rec.bad_name) s->odd_names.emplace(rec.offset, name_without_nul(name));
                return true;
            });
            // Brings the records into the order in which libarchive returns the entries. Where
            // several records name the same offset, the stable sort leaves the first one of the
            // directory in front and `unique` keeps it; `emplace` above likewise keeps the first
            // name.
            std::stable_sort(s->zip.begin(), s->zip.end(),
                             [](const ZipRecord& a, const ZipRecord& b) { return a.offset < b.offset; });
            s->zip.erase(std::unique(s->zip.begin(), s->zip.end(),
                                     [](const ZipRecord& a, const ZipRecord& b) { return a.offset == b.offset; }),
                         s->zip.end());
        }
    } else {
        // Both RAR generations are enabled, and libarchive picks the one that recognises the file.
        archive_read_support_format_rar(s->a);
        archive_read_support_format_rar5(s->a);
    }
    if (archive_read_open_fd(s->a, s->fd, 8192) != ARCHIVE_OK) return fail(prefix + reader_error(s->a));
    return ArchiveReader(std::move(s));
}

// Moves to the next entry and fills `entry`, pairing it with its ZIP record where there is one.
// Calling it gives up the data of the entry before.
ArchiveReader::Step ArchiveReader::next(queue::ArchiveEntry& entry) {
    struct archive_entry* e = nullptr;
    for (;;) {
        const int got = archive_read_next_header(s_->a, &e);
        if (got == ARCHIVE_EOF) return Step::End;
        if (got == ARCHIVE_RETRY) {
            // A header that could not be used still takes a place in the directory order, so it is
            // counted; otherwise later entries would be paired with the wrong records.
            ++s_->index;
            continue;
        }
        // The index is not raised here, so it keeps pointing at the record of the damaged entry,
        // which `unread` relies on.
        if (got == ARCHIVE_FATAL) {
            // A failure at the very first header may just mean that the list of names is
            // encrypted. The call answers with a negative number when it cannot tell, hence the
            // test for more than zero.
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
    // A name the reader cannot give as UTF-8 comes as stored, and is read as code page 437.
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    entry.name = name ? readable_entry_name(name) : std::string();
    entry.folder = archive_entry_filetype(e) == AE_IFDIR ||
                   (!entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\'));
    s_->current_size_known = archive_entry_size_is_set(e) != 0;
    // A missing or negative size becomes 0, and the walk then refuses a media entry as empty.
    entry.size = s_->current_size_known && archive_entry_size(e) > 0 ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    s_->current_size = entry.size;
    entry.encrypted = archive_entry_is_encrypted(e) != 0;
    entry.link = archive_entry_filetype(e) == AE_IFLNK;
    entry.bad_name = false;
    // The directory record must describe the same entry; otherwise it is not used.
    if (s_->current && s_->current->size != entry.size) s_->current.reset();
    if (s_->current && s_->current->bad_name) {
        // The reader's name stops at the NUL; the whole name is shown.
        entry.bad_name = true;
        if (const auto it = s_->odd_names.find(s_->current->offset); it != s_->odd_names.end()) entry.name = it->second;
    }
    return Step::Entry;
}

std::string ArchiveReader::damage() const { return reader_error(s_->a); }

// Counts every record the directory declares, folders included. There is no answer for RAR or for
// a ZIP whose directory was not located.
std::optional<uint64_t> ArchiveReader::declared_entries() const {
    if (!s_->directory) return std::nullopt;
    return s_->directory->count;
}

// Lists the damaged entry and those lying behind it, reading the directory afresh because names
// were not kept. They come in directory order: with offsets 0, 900 and 400 and damage at 400, the
// first is passed over, 900 is told as behind the damage and 400 as the damaged one. `limit` must
// be at least 1, since it is tested after a visit.
void ArchiveReader::unread(const queue::UnreadVisitor& visit, uint64_t limit) const {
    if (!s_->directory || s_->index >= s_->zip.size()) return;
    const uint64_t damaged = s_->zip[s_->index].offset;
    uint64_t shown = 0;
    for_each_zip_record(s_->fd, *s_->directory, UINT64_MAX, [&](const ZipRecord& rec, std::string_view name) {
        if (rec.offset < damaged) return true;
        visit(listed_entry(rec, name), rec.offset == damaged);
        return ++shown < limit;
    });
}

// Writes the current entry to `target` and succeeds only if exactly the declared number of bytes
// came out. On a failure after the file was opened, the `Target` destructor removes it.
Status ArchiveReader::extract(const fs::path& target, std::string_view token, uint64_t cap) {
    if (s_->extracted) return fail("the entry was already taken out");
    s_->extracted = true;
    queue::StageTimer timer(queue::Stage::ReadingArchive);
    const uint64_t declared = s_->current_size;
    const uint64_t limit = std::min(declared, cap);
    // Tested before the file is created, so an oversized entry leaves nothing to clean up. Past
    // this line `limit` equals `declared`.
    if (declared > cap) return fail(kTooLarge);
    Target out(target, token);
    if (!out.open_error().empty()) return fail(out.open_error());
    uint64_t total = 0;

    if (s_->current && s_->current->method == kMethodDeflate64) {
        const ZipRecord rec = *s_->current;
        uint8_t local[30];
        // The directory's offset is trusted only if a local header signature is really found
        // there.
        if (!read_at(s_->fd, rec.offset, local, sizeof local) || le32(local) != 0x04034b50u)
            return fail("the entry's header inside the archive is damaged");
        // The name and extra lengths are taken from the local header because they can differ from
        // those in the directory. With a header at 1000, a name of 12 bytes and 8 bytes of extra
        // data, the data starts at 1050.
        uint64_t at = rec.offset + 30 + le16(local + 26) + le16(local + 28);
        uint64_t left = rec.packed;
        uLong crc = crc32(0L, Z_NULL, 0);
        // Gives the decoder at most the packed bytes of this entry and then 0, so it cannot run on
        // into the next one.
        auto read = [&](uint8_t* buffer, std::size_t size) -> Result<std::size_t> {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, left));
            if (n == 0) return std::size_t{0};
            const ssize_t got = ::pread(s_->fd, buffer, n, static_cast<off_t>(at));
            if (got < 0) return fail(system_error());
            at += static_cast<uint64_t>(got);
            left -= static_cast<uint64_t>(got);
            return static_cast<std::size_t>(got);
        };
        // The checksum is built up over the unpacked bytes as they pass, so the data need not be
        // read a second time.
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
            // Every negative code fails the entry, warnings included.
            if (n < 0) {
                // The reader words a checksum mismatch for programmers; it is said plainly.
                const std::string reason = reader_error(s_->a);
                return fail(reason.find("CRC") != std::string::npos ? std::string(kBadCrc) : reason);
            }
            if (n == 0) break;
            // `total` cannot exceed `limit` here, so the subtraction does not wrap, and the test
            // comes before the write. With 100 bytes declared and 80 written, a block of 30 is
            // refused because 20 are left.
            if (static_cast<uint64_t>(n) > limit - total) return fail(kTooLarge);
            if (auto w = out.write(buffer.data(), static_cast<std::size_t>(n)); !w) return w;
            total += static_cast<uint64_t>(n);
        }
        if (total < declared) return fail(kTooSmall);
    }
    // Reached only when size and data have passed the checks above; this is what makes the file
    // stay.
    return out.finish();
}

// Goes by the file name alone: whatever is not named as a RAR is opened as a ZIP, and `open` then
// reports it if it is not one.
queue::ArchiveFormat archive_format_for(const fs::path& archive) {
    const auto kind = queue::archive_kind_of(archive.filename().string());
    return kind && *kind == "rar" ? queue::ArchiveFormat::Rar : queue::ArchiveFormat::Zip;
}

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The views point into `name` and must
// not outlive it.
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

// Decisions other than `PhotosOnly` admit everything. With it, an entry must not lie inside a
// folder named like a catalog, and if an image folder is set, it must lie below that folder.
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
        // The entry needs at least one part more than the folder, so the folder itself is not
        // admitted. With the folder "Pics/Raw", "pics/raw/a.nef" passes, while
        // "old/Pics/Raw/a.nef" does not, because the comparison starts at the first part.
        if (parts.size() <= want.size()) return false;
        for (std::size_t i = 0; i < want.size(); ++i)
            if (core::ascii_lower(parts[i]) != core::ascii_lower(want[i])) return false;
    }
    return true;
}

// Keeps what follows the last slash or backslash, so the result has no folder part and
// "../../a.jpg" becomes "a.jpg". Names that end in a separator, and "." and "..", give nothing.
std::optional<std::string> entry_file_name(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    std::string text = core::utf8_lossy(last);
    // A NUL can never be part of a file name: the text stops there for the file system.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

namespace {

// Whether a folder of the entry's name is a vault's own hidden folder (a zipped vault).
bool entry_in_own_folder(std::string_view name) {
    // Compares only parts that are followed by a separator, so a plain file that happens to bear
    // the folder's name is not caught.
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '/' && name[i] != '\\') continue;
        if (name.substr(start, i - start) == library::kOwnFolderName) return true;
        start = i + 1;
    }
    return false;
}

}  // namespace

// Decides from the name alone, without touching the data. The other fields are filled in only for
// a kind that is kept.
EntryClass classify_entry(std::string_view name, bool include_videos, const lightroom::CatalogDecision& scope) {
    EntryClass c;
    // A vault's catalog, thumbnails and working files are never photographs to import, as in
    // a folder source.
    if (entry_in_own_folder(name)) return c;
    if (!archive_entry_admitted(scope, name)) return c;
    auto file = entry_file_name(name);
    if (!file) return c;
    const auto ext = core::file_extension(*file);
    const std::string lower = ext ? core::ascii_lower(*ext) : std::string();
    const bool raw = !lower.empty() && std::find(core::kRawExtensions.begin(), core::kRawExtensions.end(),
                                                 lower) != core::kRawExtensions.end();
    // The first match wins: picture, RAW file or wanted video, then archive, then sidecar. RAW
    // files are recognised by extension whether or not videos are wanted.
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

namespace {

// The reader's reason without the prefix that names the format.
std::string_view bare_reason(std::string_view reason) {
    // The sentences that use this already say that the archive is damaged, so the prefix added by
    // `open` would say it twice. The result points into the argument.
    for (std::string_view prefix : {std::string_view("not a valid zip: "), std::string_view("not a valid rar: ")})
        if (reason.substr(0, prefix.size()) == prefix) return reason.substr(prefix.size());
    return reason;
}

std::string with_separators(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Puts a comma wherever the digits still to come are a multiple of three: 1234567 gets one
        // before the 2, with six left, and one before the 5, with three left.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::string unreadable_archive_sentence(std::string_view reason) {
    return "this archive is damaged or incomplete, and its list of contents could not be read (" +
           std::string(bare_reason(reason)) +
           ") \u2014 nothing in it was imported. If it was still being downloaded or copied, wait until that has "
           "finished and add it again";
}

std::string damaged_entry_sentence(std::string_view reason) {
    return "the archive is damaged at this entry (" + std::string(bare_reason(reason)) +
           "), so it could not be read \u2014 nothing was decided about it and the archive was not changed";
}

std::string after_damage_sentence(std::string_view reason) {
    return "the archive is damaged at an earlier entry (" + std::string(bare_reason(reason)) +
           "), and Orrerium cannot read past that point, so this entry could not be read \u2014 nothing was decided "
           "about it and the archive was not changed";
}

std::string damaged_rest_sentence(std::string_view reason) {
    return "the archive is damaged after the entries counted here (" + std::string(bare_reason(reason)) +
           "), and Orrerium cannot read past that point: whatever follows was not counted and cannot be imported. If "
           "you have an undamaged copy of the archive, add that one instead";
}

// The 4 GiB is fixed text, while the walk tests `kArchiveMediaLimit`; if that changes, this
// wording has to follow.
std::string too_large_sentence(uint64_t declared) {
    return "the archive says this entry holds " + with_separators(declared) +
           " bytes, more than the 4 GiB Orrerium takes out of an archive for one file \u2014 extract it with another "
           "program and import it from a folder";
}

// A `left_out` of 0 means that the number is not known, and the sentence then gives none. With
// 1000 and 1234 it begins "1,234 entries after the first 1,000 were left out".
std::string left_out_sentence(uint64_t limit, uint64_t left_out) {
    const std::string how_many = left_out == 0   ? std::string("the entries after the first ")
                                 : left_out == 1 ? std::string("1 entry after the first ")
                                                 : with_separators(left_out) + " entries after the first ";
    return how_many + with_separators(limit) + " were left out: Orrerium looks at no more than " +
           with_separators(limit) + " entries of one archive. Split the archive into smaller ones to import the rest";
}

// Reads the archive once from front to back and calls the hooks as it goes; a hook that is not set
// is passed over. An answer other than `Continue` from `report`, `staged` or `sidecar_done` ends
// the walk. A failure at one entry does not end it, but a damaged header does.
WalkOutcome walk_archive_entries(const fs::path& archive, bool include_videos, const lightroom::CatalogDecision& scope,
                                 const queue::KnownSources* known, const core::SharedFlag& stop,
                                 const core::SharedFlag& pause, const WalkHooks& hooks, uint64_t limit) {
    WalkOutcome outcome;
    if (core::raised(stop)) return ended(EntryFlow::Stop);
    if (core::raised(pause)) return ended(EntryFlow::Pause);
    auto reader = ArchiveReader::open(archive, archive_format_for(archive));
    if (!reader) {
        outcome.unreadable = unreadable_archive_sentence(reader.error());
        return outcome;
    }
    const std::string archive_text = core::utf8_lossy(archive.string());
    // Hands an entry that is not taken out to the caller with why.
    auto refuse = [&](WalkedEntry& w, SkipReason why, std::string problem) {
        w.problem = std::move(problem);
        if (hooks.want) (void)hooks.want(w);
        return hooks.report ? hooks.report(w, why) : EntryFlow::Continue;
    };
    queue::ArchiveEntry e;
    // Counts every header looked at, folders and skipped entries included, so the limit bounds the
    // work and not just the number of imports.
    uint64_t looked = 0;
    for (; looked < limit; ++looked) {
        // The flags are tested between entries, so an extraction under way runs to its end first.
        // When both are raised, stop wins over pause.
        if (core::raised(stop)) return ended(EntryFlow::Stop);
        if (core::raised(pause)) return ended(EntryFlow::Pause);
        const auto step = reader->next(e);
        if (step == ArchiveReader::Step::Damaged) {
            // What the directory lists from the damage on is told, entry by entry.
            const std::string reason = reader->damage();
            EntryFlow flow = EntryFlow::Continue;
            reader->unread(
                [&](const queue::ArchiveEntry& u, bool at_damage) {
                    // The visitor has no way to break off the listing, so once a hook has answered
                    // with something other than `Continue`, the remaining entries are passed over
                    // here.
                    if (flow != EntryFlow::Continue || u.folder) return;
                    const EntryClass c = classify_entry(u.name, include_videos, scope);
                    if (c.kind != EntryKind::Media && c.kind != EntryKind::NestedArchive) return;
                    WalkedEntry w{u.name, c.file_name, archive_text + "::" + u.name, u.size, c.raw, {}};
                    flow = refuse(w, SkipReason::Damaged,
                                  at_damage ? damaged_entry_sentence(reason) : after_damage_sentence(reason));
                },
                limit - looked);
            if (flow != EntryFlow::Continue) return ended(flow);
            return outcome;
        }
        if (step != ArchiveReader::Step::Entry) return outcome;
        if (e.folder) continue;
        const EntryClass c = classify_entry(e.name, include_videos, scope);
        if (c.kind == EntryKind::Skip) continue;
        WalkedEntry w{e.name, c.file_name, archive_text + "::" + core::utf8_lossy(e.name), e.size, false, {}};

        if (c.kind == EntryKind::Sidecar) {
            // Sidecars are extras: one that cannot be used or does not extract is passed over
            // without a report.
            if (!hooks.want_sidecar || e.encrypted || e.link || e.bad_name || e.size > kArchiveSidecarLimit) continue;
            const auto target = hooks.want_sidecar(w);
            if (!target) continue;
            if (!reader->extract(target->path, target->token, e.size)) continue;
            if (hooks.sidecar_done)
                if (const EntryFlow f = hooks.sidecar_done(ExtractedEntry{w, target->path}); f != EntryFlow::Continue)
                    return ended(f);
            continue;
        }
        // Both kinds are reported by reason alone, with no problem text. An encrypted archive
        // inside the archive is told as `NestedArchive`, because that is tested first.
        if (c.kind == EntryKind::NestedArchive || e.encrypted) {
            if (hooks.want) (void)hooks.want(w);
            if (hooks.report) {
                const EntryFlow f = hooks.report(w, c.kind == EntryKind::NestedArchive ? SkipReason::NestedArchive
                                                                                       : SkipReason::Encrypted);
                if (f != EntryFlow::Continue) return ended(f);
            }
            continue;
        }
        // The first reason that fits is the one told. The empty test comes last, so a link with no
        // data of its own is reported as a link and not as an empty file.
        std::optional<std::pair<SkipReason, std::string>> refusal;
        if (e.link)
            refusal.emplace(SkipReason::Link, kEntryIsLink);
        else if (e.bad_name)
            refusal.emplace(SkipReason::BadName, kEntryBadName);
        else if (e.size > kArchiveMediaLimit)
            refusal.emplace(SkipReason::TooLarge, too_large_sentence(e.size));
        else if (e.size == 0)
            refusal.emplace(SkipReason::Empty, kEntryEmpty);
        if (refusal) {
            if (const EntryFlow f = refuse(w, refusal->first, std::move(refusal->second)); f != EntryFlow::Continue)
                return ended(f);
            continue;
        }
        // An entry at a name the library took from is passed over only once its bytes, taken
        // out, prove to be what was taken: the archive made again under the same name may hold
        // other photographs under the names of the last one.
        const bool known_name = known && known->contains(w.source_path);
        w.raw = c.raw;
        const auto target = hooks.want ? hooks.want(w) : std::nullopt;
        // No target means the caller does not want this entry, so its data is left unread and the
        // next header skips it.
        if (!target) continue;
        EntryFlow f = EntryFlow::Continue;
        if (auto extracted = reader->extract(target->path, target->token, e.size)) {
            // Can be asked only now, since it compares the extracted file. An entry that proves to
            // be known is counted, and neither `staged` nor `report` is called for it.
            if (known_name && holds_known_content(*known, w.source_path, target->path)) {
                ++outcome.known_skipped;
                continue;
            }
            if (hooks.staged) f = hooks.staged(ExtractedEntry{w, target->path});
        } else if (hooks.report) {
            w.problem = extracted.error();
            f = hooks.report(w, SkipReason::NotExtracted);
        }
        if (f != EntryFlow::Continue) return ended(f);
    }
    // The limit ended the walk: the first entry it left out carries the sentence.
    if (looked >= limit && reader->next(e) == ArchiveReader::Step::Entry) {
        // With a limit of 1000 and 1250 declared records, 250 are told as left out. For RAR there
        // is no declared number, so 0 selects the sentence without a count.
        const uint64_t declared = reader->declared_entries().value_or(0);
        WalkedEntry w{e.name, entry_file_name(e.name).value_or(e.name), archive_text + "::" + core::utf8_lossy(e.name),
                      0, false, {}};
        if (const EntryFlow f =
                refuse(w, SkipReason::LeftOut, left_out_sentence(limit, declared > limit ? declared - limit : 0));
            f != EntryFlow::Continue)
            return ended(f);
    }
    return outcome;
}

}  // namespace queue
