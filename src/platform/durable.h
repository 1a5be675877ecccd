// Writing files so that a crash or power cut leaves either the old content or the new,
// never a mix: write a temporary file beside the target, force it to disk, rename it into
// place, then force the folder entry to disk.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// Writes all of `bytes` to the open file `fd`, through interrupted and partial writes: 0, or
// the system's error number (EIO for a write that took nothing).
int write_fully(int fd, std::string_view bytes);

// Creates `path` new (`open_new_file`: anything already there, a link or a second name of
// another file included, is refused with EEXIST and left as it is), writes all of `bytes` and
// fsyncs the file; mode 0644 unless `private_file`, then 0600. For the temporaries and
// backups whose names can be foreseen. On a failure after it was created the file is removed
// again; one that was there before is never touched. Errors are the system's text.
Status write_new_file_synced(const std::filesystem::path& path, std::string_view bytes, bool private_file = false);

// Sixteen hexadecimal digits from the kernel's generator: the part of a temporary name that
// nobody can guess in advance and so prepare a link or a file under.
std::string unpredictable_token();

// Opens `path` as a new file only: O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC with `flags`
// (O_WRONLY or O_RDWR, and any other). An existing name, a link (dangling or not) included,
// fails with EEXIST; nothing that was there is opened. The descriptor, or -1 with errno set.
int open_new_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);
// The same for `name` inside the open folder `folder_fd`: made there whatever the folder's
// path leads to now.
int open_new_file_at(int folder_fd, const std::string& name, int flags, unsigned mode = 0644);

// A temporary file of the program's: created by `open_new_file` in `folder` as
// `<before><unpredictable token><after>`, so it is always a file nobody had prepared. Removed
// when dropped unless it was put in place or let go. Every temporary file the program
// writes is made here.
class TemporaryFile {
  public:
    // `private_file` makes it 0600 (else 0644); `read_too` opens it for reading as well.
    static Result<TemporaryFile> create(const std::filesystem::path& folder, std::string_view before,
                                        std::string_view after, bool private_file = false, bool read_too = false);
    // The same inside the open folder `folder_fd` (kept open by a copy of the descriptor),
    // `folder` naming it in messages only: the file is made, placed and removed through the
    // descriptor, so a folder renamed or swapped for a link along the path meanwhile cannot
    // lead it anywhere else.
    static Result<TemporaryFile> create_in(int folder_fd, const std::filesystem::path& folder,
                                           std::string_view before, std::string_view after,
                                           bool private_file = false, bool read_too = false);
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Appends all of `bytes` at the current offset.
    Status write(std::string_view bytes);
    // fsync, then close (a late write error of close reported); the name stays owned.
    Status sync_and_close();
    // Synced and closed, then renamed to `target` only when nothing is there
    // (rename_no_replace), the folder synced: 0, or the system's error number (EEXIST when
    // `target` exists; the file then stays owned, to be placed elsewhere or removed).
    int place_no_replace_code(const std::filesystem::path& target);
    Status place_no_replace(const std::filesystem::path& target);
    // Synced and closed, then renamed over `target`, the folder synced: only for the one file
    // the user confirmed replacing, or one of the program's own files it rewrites whole.
    Status place_replacing(const std::filesystem::path& target);
    // For a file made by `create_in`: synced and closed, then renamed to `name` in its own
    // folder, never over anything (0, or the system's error number, EEXIST when taken), or
    // over the one file the user confirmed replacing when `replacing`; the folder synced.
    int place_in_folder_code(const std::string& name);
    Status place_in_folder(const std::string& name, bool replacing = false);
    // Its own name in its folder.
    std::string name() const { return path_.filename().string(); }
    // Closes the file and stops owning its name: the caller removes or renames it.
    std::filesystem::path release();
    // Removes the file now (closing it first).
    void discard();

  private:
    TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
    int folder_fd_ = -1;  // the folder it was made in by `create_in`; -1 for a path
};

// `bytes` written into a new `TemporaryFile` of `folder`, synced and closed: its path, which
// the caller now owns (to rename into place or remove).
Result<std::filesystem::path> write_temporary_synced(const std::filesystem::path& folder, std::string_view before,
                                                     std::string_view after, std::string_view bytes,
                                                     bool private_file = false);

// fsync of a folder, so a rename or create inside it survives a crash.
Status sync_folder(const std::filesystem::path& folder);
// The same for an open folder.
Status sync_folder_fd(int folder_fd);

// Renames `from` to `to`, which must not exist: RENAME_NOREPLACE, or link + unlink where
// the file system lacks it. Refuses with the system's text (EEXIST when `to` exists).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, answering 0 or the system's error number, for callers that sort errors by kind
// (EXDEV: the two names lie on different file systems).
int rename_no_replace_code(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between names inside open folders (AT_FDCWD for a path as it reads).
int rename_no_replace_at(int from_folder, const std::string& from, int to_folder, const std::string& to);

// Renames `from` over `to`, replacing it. Only for files the program itself owns and
// rewrites whole (its own JSON files); never for user files.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole sequence for one of the program's own files: a temporary `<target>.<token>.tmp`
// written and synced, renamed over `target`, folder synced. On failure the temporary file is
// removed and `target` keeps its old content.
Status replace_file_durably(const std::filesystem::path& target, std::string_view bytes, bool private_file = false);

// Tests: while one of these lives, a replacement (`replace_file_durably`, and
// `OwnFolder::write_file` of platform/own_files.h) of a file whose path `fails` answers true for
// fails with EIO before anything is written, as a full or broken disk would make it fail. One at
// a time.
class ReplacementFailureForTests {
  public:
    explicit ReplacementFailureForTests(std::function<bool(const std::filesystem::path&)> fails);
    ~ReplacementFailureForTests();
    ReplacementFailureForTests(const ReplacementFailureForTests&) = delete;
    ReplacementFailureForTests& operator=(const ReplacementFailureForTests&) = delete;
};
// Whether a `ReplacementFailureForTests` makes the replacement of `target` fail now.
bool replacement_fails_for_tests(const std::filesystem::path& target);

// What a replacement cut short by a kill leaves behind: the `<name>.json.<token>.tmp` (and,
// from earlier versions, `<name>.json.tmp`) files beside the program's own JSON files
// directly in `folder` (plain files only; a link or a folder of that name is not ours).
// Removes them and returns their names. Only for a folder no other process writes to at that
// moment (the data home, once the single-instance lock is held).
std::vector<std::filesystem::path> remove_leftover_temporaries(const std::filesystem::path& folder);
// Whether `name` is such a leftover: `<x>.json.tmp`, or `<x>.json.<16 hexadecimal digits>.tmp`.
bool is_json_replacement_leftover(const std::string& name);

}  // namespace platform
