// A file written whole into a folder of the user's (a profile or a decisions backup saved where
// the user chose) by way of a temporary beside it, which a kill must never leave there. The temporary is recorded in
// the data home's own store of intents (move_intent::open_home_store: the folder belongs to no
// library, so no catalog can hold the record) before it is made, under a name only this write
// uses (own_file::staging_path, with a fresh token), made new and never over anything, its
// identity recorded as made before anything is written into it and again once it is forced to
// disk, and only then renamed to the file's name. A file already
// standing at the file's name is never replaced unless the user confirmed replacing it, and
// nothing else in the folder is touched.
//
// At the next launch (move_intent::recover_home) a write a kill cut short is settled: its own
// temporary goes, while it is still the file recorded (its whole identity once it was written;
// while it was being written, the file made then: its inode and birth time, one name, no more
// bytes than the write's); a file at that name nothing recorded tells as the write's (a kill
// before its identity was recorded, another program's file put there since), or anything at the
// file's own name, stays as it is.
//
// Synchronous, on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"

#include "core/result.h"
#include "library/file_guard.h"
#include "library/held_folder.h"
#include "library/transfer.h"

namespace recorded_write {

// The kind of the data home's intent that records such a temporary.
inline constexpr const char* kTemporaryKind = "user_folder_temporary";

// Writes `bytes` as `name` in the held `folder` (the folder the destination check held), over a
// file standing at `name` only when `replace` (the user confirmed it); `shown` names the file in
// sentences.
Status write_whole(const library::HeldFolder& folder, std::string_view name, std::string_view bytes, bool replace,
                   std::string_view shown);

// The same for a file too large to hold in memory (a decisions backup of a long ledger): `fill`
// writes its bytes through the temporary's descriptor (open for reading too, so that it may read
// back and write over what it wrote, at offsets) and returns once they are all there. Its
// length is known only then, so while it is being written the launch tells the temporary by the
// file made (its inode, birth time and one name) with no bound on its length; once written, by
// its whole identity, as above. A failure of `fill` is returned as `fill` gave it (the caller
// words its own failures); any other is the cause alone, for the caller to word. The temporary
// goes on every failure, and what stood at `name` stays.
Status write_streamed(const library::HeldFolder& folder, std::string_view name, bool replace,
                      const std::function<Status(int fd)>& fill);

// A temporary a writer fills piece by piece (a catalog export's file) in a folder of the user's,
// recorded the way write_whole records its own: before it is made, under a name only it uses
// beside `target_name`, made new, its identity as made recorded before a byte goes into it. A
// kill while it is written leaves a record the next launch settles by removing that very file;
// another file put at its name stays. The writer gives the temporary its name, or removes it,
// through the descriptor it wrote it through, and then ends the record (`end`, also on
// destruction). A removal that failed (the drive pulled out, a permission) leaves the file
// standing, so the record is kept then for the next launch, which removes that very file once it
// can reach it. Its length is not known ahead, so the launch bounds it by nothing.
class Temporary {
  public:
    // Made with the permission bits `mode`; `code`, when given, receives the system's number of
    // a failure to make the file itself (EEXIST: something stands at the fresh name).
    static Result<Temporary> make(const library::HeldFolder& folder, std::string_view target_name, int flags,
                                  mode_t mode = 0644, int* code = nullptr);
    Temporary(Temporary&& other) noexcept;
    Temporary& operator=(Temporary&& other) noexcept;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary();

    // The descriptor made (the writer's to close) and the name it stands at in the folder.
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Ends the record once the temporary took its name or is gone. While the file made may still
    // stand at the temporary's name (its removal failed, or the folder cannot be looked at now),
    // the record is let go of and kept: the next launch settles it.
    void end();
    // Ends the record whatever stands at the name: another record, written before this call, now
    // names the temporary (a catalog's, which settles it with the rows that name it).
    void handed_over();

  private:
    Temporary() = default;
    void close_record(bool settled);
    std::optional<catalog::Connection> store_;
    int64_t intent_id_ = 0;
    int fd_ = -1;
    // The folder the temporary stands in (a descriptor of its own), and the file as made: what
    // `end` looks at to tell whether it may still stand there.
    int folder_fd_ = -1;
    std::optional<own_file::Identity> made_;
    std::string name_;
};

// A copy of a file (a photo's, for an export of originals) made in such a temporary beside
// `target_name` of the held folder: recorded before it is made, made new with the source's
// permission bits, then copied, re-read through the descriptor it was written through and
// proven as `library::copy_staged` proves its copy (the bytes read and the bytes re-read hash to
// `expected_hash`). The copy held, for the caller to give its name as that very file
// (`file_acts::rename_proven`) or to remove, and the record, which the caller ends once the copy
// has its name or is gone; a kill before either leaves the record the launch settles by
// removing that very file. On failure what was made is gone, the record ended, and `name` is
// the temporary's (empty when none was made).
struct TemporaryCopy {
    file_guard::Proven copy;
    Temporary record;
};
struct TemporaryCopyFailure {
    library::CopyFailure failure;
    std::string name;
};
std::expected<TemporaryCopy, TemporaryCopyFailure> copy_into_temporary(const std::filesystem::path& source,
                                                                       const library::HeldFolder& folder,
                                                                       std::string_view target_name,
                                                                       std::string_view expected_hash);

// Registers the launch's settler of kTemporaryKind. Idempotent, called from start-up registration.
void register_settler();

// The point a test stops a write at: the temporary made, written, forced to disk and recorded,
// not yet renamed to the file's name. Process-wide, on the writing thread; none is set in the
// program.
void observe_temporary_made(std::function<void()> observer);

}  // namespace recorded_write
