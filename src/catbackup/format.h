// The decisions backup file: one JSON object, the envelope, holding the body and the SHA-256
// of the body's canonical text. The canonical text is made from the records read (never
// copied from the file), so re-indenting a file, re-ordering its members or writing its
// strings with other escapes keeps it valid, while any change of a value does not.
//
// Reading checks, in this order, that the text parses into a body, that the checksum
// matches, that the kind is a decisions backup, that the format is not newer than this build
// reads and that the body is plain text, and refuses with one sentence for each. A file is
// read as a stream, a record at a time, whatever its size: its rows go to a visitor in the
// catalogue's order while the canonical text goes straight into the digest, and members a
// file gives out of that order are read again from where they stood. Nesting is bounded.
// Everything here keeps no state and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catbackup/records.h"
#include "catbackup/stream.h"
#include "core/result.h"

namespace catbackup {

// The body as compact JSON: every member in order, none left out, no white space.
Result<std::string> canonical_body_json(const Body& body);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
std::string newer_format_error(uint32_t version);
// "This backup can't be read — …" around the JSON reader's reason.
std::string cant_read_backup(std::string_view reason);

// The file's text: the envelope indented two spaces a level, no line break at the end.
std::string envelope_file_text(const Body& body, const std::string& checksum);

// What a body holds besides its rows: the header, the section list, the notes, and how many
// rows each section the body carries holds (catalogue order; none when not carried).
struct BodyHeader {
    std::string kind;
    uint32_t format_version = 0;
    std::string encryption;
    std::string created_at;
    std::string app_version;
    std::string library_root;
    int64_t schema_version = 0;
    std::vector<std::string> sections;
    std::vector<std::string> notes;
    std::array<std::optional<int64_t>, 9> rows;
};

// The rows of a body as they are read, section by section in the catalogue's order. A
// failure a visitor answers ends the reading with that text, as it is.
class BodyVisitor {
  public:
    virtual ~BodyVisitor() = default;
    // A section the body carries (an empty one too) begins and ends around its rows.
    virtual Status section_begin(std::string_view) { return {}; }
    virtual Status section_end(std::string_view) { return {}; }
    virtual Status category(CategoryRow&&) { return {}; }
    virtual Status correction(std::string_view /*key*/, CorrectionRow&&) { return {}; }
    virtual Status learning_state(LearningState&&) { return {}; }
    // An album's photographs come one at a time between its beginning and its end.
    virtual Status album_begin(const std::string& /*name*/, const std::string& /*created_at*/) { return {}; }
    virtual Status album_photo(std::string&&) { return {}; }
    virtual Status album_end() { return {}; }
    virtual Status photo_mark(PhotoMark&&) { return {}; }
    virtual Status dup_group(DupGroupRow&&) { return {}; }
    virtual Status meta_provenance(MetaProvRow&&) { return {}; }
    virtual Status ledger(LedgerRow&&) { return {}; }
};

// Why a reading ended without a body: the input failed ("Couldn't read"), the text is not a
// readable backup or fails one of its checks, or a visitor failed.
struct ReadFailure {
    Fault fault = Fault::Json;
    std::string sentence;
};
using ReadResult = std::expected<BodyHeader, ReadFailure>;

// Parses a whole backup from `in`, handing its rows to `visitor` as they come, and digests
// its body's canonical text; nothing is checked beyond the form of the JSON.
struct ParsedBackup {
    BodyHeader header;
    std::string recorded_checksum;
    std::string computed_checksum;
};
std::expected<ParsedBackup, ReadFailure> parse_stream(Input& in, BodyVisitor& visitor);

// Reads and checks a whole backup from `in` (parse, checksum, kind, format version,
// protection), handing its rows to `visitor` as they come.
// An input failure's sentence is the input's cause alone.
ReadResult read_backup(Input& in, BodyVisitor& visitor);

// The validated body of a backup's whole text, or the sentence that refuses it.
Result<Body> parse_backup(std::string_view text);

// A backup file opened for reading: a plain file (never a pipe or a device, opened without
// waiting on one), and what it was when opened, so that a second reading can tell that it
// is still the same file.
class BackupFile {
  public:
    BackupFile(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
    ~BackupFile();
    BackupFile(BackupFile&& o) noexcept : fd_(o.fd_), identity_(o.identity_) { o.fd_ = -1; }
    BackupFile& operator=(BackupFile&&) = delete;
    BackupFile(const BackupFile&) = delete;
    int fd() const { return fd_; }
    const FileIdentity& identity() const { return identity_; }

  private:
    int fd_;
    FileIdentity identity_;
};
// "Couldn't read <path>: <cause>" (also for a folder and for what is not a file), `path`
// named as given.
Result<BackupFile> open_backup_file(const std::string& path);

// Reads the open file from its start as `read_backup` does; an input failure becomes
// "Couldn't read <path>: <cause>". With `watch`, a file that changes while it is read fails.
ReadResult read_backup_file(const BackupFile& file, const std::string& path, BodyVisitor& visitor, bool watch);

}  // namespace catbackup
