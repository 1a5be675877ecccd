/*
 * Lists the entries of a zip or rar archive through libarchive, reading headers and handing each
 * named entry to the caller's visitor. walk_archive opens the file itself, makes sure it is a
 * regular one, then steps through headers until the archive ends, the limit is reached, the
 * visitor returns false or a fatal error comes. The returned ArchiveWalk counts the headers
 * examined and tells damage or encrypted headers apart from a normal end.
 */
#include "importer/archive_list.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace importer {

namespace {

// Owns both handles, so each early return releases them. The archive goes first because it reads
// through the descriptor, which archive_read_open_fd leaves for the caller to close.
class Reader {
  public:
    Reader() : a_(archive_read_new()) {}
    ~Reader() {
        if (a_) archive_read_free(a_);
        if (fd_ >= 0) ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    struct archive* get() const { return a_; }
    int& fd() { return fd_; }

  private:
    struct archive* a_;
    int fd_ = -1;
};

std::string reader_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string("the archive's directory could not be read");
}

}  // namespace

Result<ArchiveWalk> walk_archive(const std::filesystem::path& path, ArchiveFormat format,
                                 const std::function<bool(const ArchiveEntry&)>& visit, uint64_t limit) {
    const std::string prefix = format == ArchiveFormat::Zip ? "not a valid zip: " : "not a valid rar: ";
    Reader r;
    if (!r.get()) return fail(prefix + "out of memory");
    // Non-blocking, so that a FIFO put in the archive's place cannot hang the scan.
    r.fd() = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (r.fd() < 0) return fail(std::strerror(errno));
    struct stat st{};
    // Asks the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(r.fd(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(prefix + "it is not a regular file");
    int flags = ::fcntl(r.fd(), F_GETFL);
    if (flags >= 0) ::fcntl(r.fd(), F_SETFL, flags & ~O_NONBLOCK);

    if (format == ArchiveFormat::Zip) {
        // The seekable reader takes the central directory as the truth about every entry.
        archive_read_support_format_zip_seekable(r.get());
    } else {
        archive_read_support_format_rar(r.get());
        archive_read_support_format_rar5(r.get());
    }
    if (archive_read_open_fd(r.get(), r.fd(), 8192) != ARCHIVE_OK) return fail(prefix + reader_error(r.get()));

    ArchiveWalk walk;
    struct archive_entry* e = nullptr;
    while (walk.examined < limit) {
        const int got = archive_read_next_header(r.get(), &e);
        if (got == ARCHIVE_EOF) break;
        if (got == ARCHIVE_RETRY) {
            // Retries count too, so a run of them still reaches the limit.
            ++walk.examined;
            continue;
        }
        if (got == ARCHIVE_FATAL) {
            if (archive_read_has_encrypted_entries(r.get()) > 0 && walk.examined == 0) {
                walk.encrypted_headers = true;
                break;
            }
            // Nothing could be read at all: not an archive of this kind.
            if (walk.examined == 0 && format == ArchiveFormat::Zip) return fail(prefix + reader_error(r.get()));
            // A rar that fails at its first header also ends here, with nothing examined, instead
            // of returning an error.
            walk.stopped_by_damage = true;
            break;
        }
        ++walk.examined;
        // ARCHIVE_WARN still describes an entry (a name that did not convert, for one).
        ArchiveEntry entry;
        const char* name = archive_entry_pathname_utf8(e);
        if (!name) name = archive_entry_pathname(e);
        // A nameless entry is counted but not visited.
        if (!name) continue;
        entry.name = name;
        // Must come before the folder test: a name stored as "pics\" becomes "pics/" and so counts
        // as a folder.
        for (char& c : entry.name)
            if (c == '\\') c = '/';
        entry.folder = archive_entry_filetype(e) == AE_IFDIR || (!entry.name.empty() && entry.name.back() == '/');
        // A size of 0 also stands for one that is not recorded or is negative.
        entry.size = archive_entry_size_is_set(e) && archive_entry_size(e) > 0
                         ? static_cast<uint64_t>(archive_entry_size(e))
                         : 0;
        entry.encrypted = archive_entry_is_encrypted(e) != 0;
        if (!visit(entry)) break;
    }
    return walk;
}

}  // namespace importer
