#include "recycle/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "catalog/sqlite.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/held_folder.h"
#include "library/own_file.h"
#include "library/proof_again.h"
#include "library/protected_copy.h"
#include "recycle/recycle.h"
#include "core/dates.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "core/text.h"
#include "platform/digest.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

std::optional<JournalLine> line_from_json(const core::Json& j) {
    const core::Json* v = nullptr;
    const core::Json* op = nullptr;
    const core::Json* ts = nullptr;
    const core::Json* event = nullptr;
    const core::Json* paths = nullptr;
    const core::Json* bytes = nullptr;
    const core::Json* note = nullptr;
    if (j.is_object()) {
        auto field = [&j](const char* key) -> const core::Json* {
            auto it = j.find(key);
            return it == j.end() ? nullptr : &*it;
        };
        v = field("v"), op = field("op"), ts = field("ts"), event = field("event");
        paths = field("paths"), bytes = field("bytes"), note = field("note");
    } else if (j.is_array()) {
        // The same record written as its values in field order; trailing ones may be left out.
        if (j.size() < 4 || j.size() > 7) return std::nullopt;
        const core::Json** slots[] = {&v, &op, &ts, &event, &paths, &bytes, &note};
        for (std::size_t i = 0; i < j.size(); ++i) *slots[i] = &j[i];
    } else {
        return std::nullopt;
    }
    if (!v || !op || !ts || !event) return std::nullopt;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    if (!op->is_string() || !ts->is_string() || !event->is_string()) return std::nullopt;
    JournalLine line;
    line.v = static_cast<uint32_t>(v->get<uint64_t>());
    line.op = op->get<std::string>();
    line.ts = ts->get<std::string>();
    line.event = event->get<std::string>();
    if (paths) {
        if (!paths->is_array()) return std::nullopt;
        for (const auto& p : *paths) {
            if (!p.is_string()) return std::nullopt;
            line.paths.push_back(p.get<std::string>());
        }
    }
    if (bytes) {
        if (!bytes->is_number_unsigned()) return std::nullopt;
        line.bytes = bytes->get<uint64_t>();
    }
    if (note && !note->is_null()) {
        if (!note->is_string()) return std::nullopt;
        line.note = note->get<std::string>();
    }
    return line;
}

// Closes a descriptor when it goes.
struct JournalFd {
    int fd = -1;
    JournalFd() = default;
    explicit JournalFd(int f) : fd(f) {}
    JournalFd(const JournalFd&) = delete;
    JournalFd& operator=(const JournalFd&) = delete;
    ~JournalFd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string link_refusal(const fs::path& what) {
    return fmt::format("{} is a link, and Orrerium never writes a journal through a link", core::path_text(what));
}

// The journal's folder, opened without following a link at its own name: a link there (to a
// folder of the user's, say) is refused, never written through.
Result<int> open_journal_folder(const fs::path& folder) {
    const fs::path at = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    struct stat st{};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(fmt::format("could not open the journal folder: {}", link_refusal(at)));
    return fail(fmt::format("could not open the journal folder {}: {}", core::path_text(at), core::errno_text(err)));
}

// A journal file in the folder is an ordinary file of one name only: a link, or a file with a
// second name elsewhere (a hard link to a file of the user's), is not a journal of the program's.
Status check_journal_file(int fd, const fs::path& journal) {
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return fail(fmt::format("could not read the journal {}: {}", core::path_text(journal), core::errno_text(errno)));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return fail(fmt::format("the journal {} is not a file Orrerium wrote, so it was not written to",
                                core::path_text(journal)));
    return {};
}

// The journal's folder, made when missing (never a library's own folder again: a library
// deleted under a Move import stays deleted), then opened as above.
Result<int> open_made_journal_folder(const fs::path& folder) {
    if (!folder.empty()) {
        struct stat st{};
        if (::lstat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            // The journals' folder lies in a library's own folder (library_journal_folder), whose
            // library is not known here: that `.orrerium` must stand and is opened from the
            // library folder without following a link.
            if (auto made = library::make_folder_in_library({}, folder); !made)
                return fail(
                    fmt::format("could not create the journal folder {}: {}", core::path_text(folder), made.error()));
        }
    }
    return open_journal_folder(folder);
}

// Writes the whole text at the end of the open journal and forces it to disk.
Status write_synced(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("could not write the journal: {}", core::errno_text(errno)));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(fmt::format("could not flush the journal: {}", core::errno_text(errno)));
    return {};
}

// Writes the whole line at the end of the open journal, forces it to disk and closes it.
Status write_and_flush(JournalFd& file, std::string_view text) {
    if (auto written = write_synced(file.fd, text); !written) return written;
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return fail(fmt::format("could not flush the journal: {}", core::errno_text(errno)));
    return {};
}

// The open journal is still the very file recorded: its whole identity (device, inode, length,
// modification and birth times) as the shared rule of owned files compares it, a device and
// inode alone proving nothing once an inode number is freed and taken again. A journal with a
// second name elsewhere is another program's too, and is not written either.
bool same_file(int fd, const own_file::Identity& identity) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_nlink != 1) return false;
    const auto now = own_file::identity_of_fd(fd);
    return now && now->same_file(identity);
}

// The journal file a run writes: the one the catalog recorded it making, proven by its place,
// its whole identity, and the length and BLAKE3 of everything in it as the program last
// recorded them, and held open so that every line goes into that very file. A file at a
// journal's name that is not proven so (another program's, one put in its place, one a kill
// left before its record was brought up to date) is never read or written: the run takes the
// next free name instead.
class OwnJournal {
  public:
    OwnJournal(catalog::Connection& conn, std::string key, fs::path path, own_file::Identity identity, int fd)
        : conn_(&conn), key_(std::move(key)), path_(std::move(path)), identity_(identity), file_(fd) {}

    const fs::path& path() const { return path_; }
    const std::string& text() const { return text_; }

    // Reads the whole file through the held descriptor; true when it holds exactly the bytes recorded.
    bool read_and_prove(uint64_t bytes, std::string_view hash) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::pread(file_.fd, buffer, sizeof buffer, static_cast<off_t>(text_.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        hasher_.update(text_);
        bytes_ = text_.size();
        return bytes_ == bytes && hasher_.hex() == hash;
    }

    // Appends one line through the held descriptor, forces it to disk, and records what the
    // file now holds.
    Status append(const JournalLine& line) {
        if (!same_file(file_.fd, identity_) || identity_.size != bytes_)
            return fail(fmt::format("the journal {} was changed by another program, so it was not written to",
                                    core::path_text(path_)));
        const std::string text = journal_line_text(line) + "\n";
        if (auto written = write_synced(file_.fd, text); !written) return written;
        hasher_.update(text);
        bytes_ += text.size();
        return record();
    }

    // Records the file as it now stands: its identity (the line just written changed its length
    // and modification time), length and hash.
    Status record() {
        const auto now = own_file::identity_of_fd(file_.fd);
        if (!now) return fail(fmt::format("could not record the journal: {}", core::errno_text(errno)));
        identity_ = *now;
        auto st = conn_->prepare("UPDATE recycle_journals SET identity = ?2, bytes = ?3, hash = ?4 WHERE journal = ?1");
        if (!st) return fail(fmt::format("could not record the journal: {}", st.error()));
        st->bind(1, key_).bind(2, identity_.text()).bind(3, static_cast<int64_t>(bytes_)).bind(4, hasher_.hex());
        if (auto done = st->run(); !done) return fail(fmt::format("could not record the journal: {}", done.error()));
        return {};
    }

  private:
    catalog::Connection* conn_;
    std::string key_;
    fs::path path_;
    own_file::Identity identity_;
    JournalFd file_;
    platform::Blake3 hasher_;
    uint64_t bytes_ = 0;
    std::string text_;
};

std::string numbered_name(const fs::path& journal, int n) {
    if (n == 1) return journal.filename().string();
    return fmt::format("{}-{}{}", journal.stem().string(), n, journal.extension().string());
}

Result<std::unique_ptr<OwnJournal>> own_journal(catalog::Connection& conn, const fs::path& journal) {
    const std::string key = core::path_text(journal);
    const auto refused = [&key](std::string why) {
        return fail(fmt::format("could not keep the journal {}: {}", key, why));
    };
    auto opened_folder = open_made_journal_folder(journal.parent_path());
    if (!opened_folder) return fail(std::move(opened_folder.error()));
    const fs::path folder = journal.parent_path();
    const library::HeldFolder dir = library::HeldFolder::adopt(*opened_folder, folder);

    {
        auto st = conn.prepare("SELECT file, identity, bytes, hash FROM recycle_journals WHERE journal = ?1");
        if (!st) return refused(st.error());
        st->bind(1, key);
        auto row = st->step();
        if (!row) return refused(row.error());
        if (*row) {
            const std::string name = st->column_text(0);
            const auto identity = own_file::Identity::parse(st->column_opt_text(1).value_or(""));
            const auto bytes = st->column_opt_int(2);
            const std::string hash = st->column_opt_text(3).value_or("");
            const int fd = dir.open_to_append(name, true);
            if (fd >= 0 && identity && bytes && same_file(fd, *identity)) {
                auto own = std::make_unique<OwnJournal>(conn, key, folder / name, *identity, fd);
                if (own->read_and_prove(static_cast<uint64_t>(*bytes), hash)) return own;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // A new journal: its name recorded (and committed) before the file is made, made new and
    // never over anything, then what it holds recorded.
    if (conn.in_transaction()) return refused("its name must be recorded before it is made");
    for (int n = 1; n <= 1000; ++n) {
        const std::string name = numbered_name(journal, n);
        struct stat at{};
        if (::fstatat(dir.fd(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return refused(core::errno_text(errno));
        auto noted = conn.prepare(
            "INSERT INTO recycle_journals(journal, file) VALUES (?1, ?2) "
            "ON CONFLICT(journal) DO UPDATE SET file = excluded.file, identity = NULL, bytes = NULL, hash = NULL");
        if (!noted) return refused(noted.error());
        noted->bind(1, key).bind(2, name);
        if (auto done = noted->run(); !done) return refused(done.error());
        const int fd = dir.create(name, O_RDWR | O_APPEND);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return refused(core::errno_text(errno));
        }
        const auto made = own_file::identity_of_fd(fd);
        if (!made) {
            const int err = errno;
            ::close(fd);
            return refused(core::errno_text(err));
        }
        auto own = std::make_unique<OwnJournal>(conn, key, folder / name, *made, fd);
        (void)own->read_and_prove(0, "");
        if (auto recorded = own->record(); !recorded) return refused(recorded.error());
        (void)dir.sync();
        return own;
    }
    return refused("every name it could take is taken by other files");
}

}  // namespace

std::string journal_line_text(const JournalLine& line) {
    core::Json j = core::Json::object();
    j["v"] = line.v;
    j["op"] = line.op;
    j["ts"] = line.ts;
    j["event"] = line.event;
    if (!line.paths.empty()) j["paths"] = line.paths;
    j["bytes"] = line.bytes;
    if (line.note) j["note"] = *line.note;
    return strict_json::dump_compact(j);
}

std::string journal_timestamp() { return core::rfc3339_local(std::chrono::system_clock::now(), 3); }

Status append_journal_line(const fs::path& journal, const JournalLine& line) {
    auto opened_folder = open_made_journal_folder(journal.parent_path());
    if (!opened_folder) return fail(std::move(opened_folder.error()));
    const library::HeldFolder dir = library::HeldFolder::adopt(*opened_folder, journal.parent_path());
    const std::string name = journal.filename().string();
    const std::string text = journal_line_text(line) + "\n";

    // An existing journal is appended to; a missing one is made new, never over anything, and
    // neither is ever reached through a link.
    bool made = false;
    JournalFd file;
    for (int attempt = 0; attempt < 2 && file.fd < 0; ++attempt) {
        file.fd = dir.open_to_append(name);
        if (file.fd >= 0 || errno != ENOENT) break;
        file.fd = dir.create(name, O_WRONLY | O_APPEND);
        if (file.fd >= 0) made = true;
        else if (errno != EEXIST) break;
    }
    if (file.fd < 0) {
        const int err = errno;
        if (err == ELOOP) return fail(fmt::format("could not open the journal: {}", link_refusal(journal)));
        return fail(fmt::format("could not open the journal {}: {}", core::path_text(journal), core::errno_text(err)));
    }
    if (auto plain = check_journal_file(file.fd, journal); !plain) return plain;
    if (auto written = write_and_flush(file, text); !written) return written;
    // A journal made just now must survive a crash as an entry of its folder too.
    if (made) (void)dir.sync();
    return {};
}

Result<fs::path> library_journal_folder(const fs::path& library_root) {
    const fs::path own = library_root / ".orrerium";
    const fs::path journals = own / kJournalFolder;
    const auto refused = [](std::string why) { return fail(fmt::format("Its journal could not be kept: {}.", why)); };
    struct stat st{};
    if (::lstat(own.c_str(), &st) != 0)
        return refused(fmt::format("the library's own folder {} could not be reached ({})", core::path_text(own),
                                   core::errno_text(errno)));
    if (S_ISLNK(st.st_mode)) return refused(link_refusal(own));
    if (!S_ISDIR(st.st_mode)) return refused(fmt::format("{} is not a folder", core::path_text(own)));
    // Made (when missing) as one of the program's own record folders, never through a link; a
    // folder that cannot be is told below by what stands there.
    auto made = file_acts::own_record_folder(library_root, fs::path(".orrerium") / kJournalFolder, true);
    if (!made && ::lstat(journals.c_str(), &st) != 0)
        return refused(fmt::format("the folder {} could not be made ({})", core::path_text(journals), made.error()));
    if (::lstat(journals.c_str(), &st) != 0)
        return refused(fmt::format("the folder {} could not be reached ({})", core::path_text(journals),
                                   core::errno_text(errno)));
    if (S_ISLNK(st.st_mode)) return refused(link_refusal(journals));
    if (!S_ISDIR(st.st_mode)) return refused(fmt::format("{} is not a folder", core::path_text(journals)));
    return journals;
}

std::vector<JournalLine> read_journal_lines(std::string_view text) {
    std::vector<JournalLine> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos) {
            const core::Json j = core::Json::parse(piece, nullptr, /*allow_exceptions=*/false);
            if (!j.is_discarded())
                if (auto line = line_from_json(j)) out.push_back(std::move(*line));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

void ProvenBatch::add(const std::string& path, file_guard::Proven proven) {
    files_.insert_or_assign(path, std::move(proven));
}

std::string ProvenBatch::changed(const std::string& path) const {
    const auto it = changed_.find(path);
    return it == changed_.end() ? std::string() : it->second;
}

SendBatch ProvenBatch::sender(ProvenSend send) {
    if (!send) send = [](const std::vector<const file_guard::Proven*>& files) { return send_proven_to_bin(files); };
    return [this, send = std::move(send)](const std::vector<fs::path>& batch) -> Result<std::vector<fs::path>> {
        std::vector<fs::path> still;
        std::vector<const file_guard::Proven*> files;
        std::vector<file_guard::Proven*> held;
        for (const auto& p : batch) {
            const auto it = files_.find(p.string());
            if (it == files_.end()) continue;
            if (library::refuse_inside_protected_copy(p)) continue;
            if (auto same = it->second.still_the_same(); !same) {
                changed_[p.string()] = same.error().what;
                continue;
            }
            still.push_back(p);
            files.push_back(&it->second);
            held.push_back(&it->second);
        }
        if (still.empty()) return still;
        // The proofs go down with the paths: a file put at a name between this look and its
        // rename into the Trash fails the call there, and stays.
        if (auto sent = send(files); !sent) {
            // Said per file, as the look before the call would have said it. A call refused for
            // one file put back what it had taken of the others: those are proven again by their
            // bytes, so that a later call may send them.
            for (std::size_t i = 0; i < files.size(); ++i)
                if (auto same = file_guard::prove_again(*held[i]); !same)
                    if (auto look = files[i]->still_the_same(); !look) changed_[still[i].string()] = look.error().what;
            return fail(sent.error());
        }
        return still;
    };
}

Result<GuardedRecycleReport> recycle_with_quota_guard(catalog::Connection& conn, const std::string& op,
                                                      const fs::path& journal, const std::vector<fs::path>& paths,
                                                      const SendBatch& send, const trashroom::BinProbe& probe) {
    auto claimed = own_journal(conn, journal);
    if (!claimed) return fail(std::move(claimed.error()));
    OwnJournal& own = **claimed;
    GuardedRecycleReport report;
    report.op = op;
    report.journal = core::path_text(own.path());
    auto line = [&op](std::string event, std::vector<std::string> texts, uint64_t bytes,
                      std::optional<std::string> note) {
        return JournalLine{1, op, journal_timestamp(), std::move(event), std::move(texts), bytes, std::move(note)};
    };
    const auto append_journal_line = [&own](const fs::path&, const JournalLine& l) { return own.append(l); };

    std::set<std::string> recycled_before;
    for (const auto& earlier : read_journal_lines(own.text()))
        if (earlier.event == "recycled") recycled_before.insert(earlier.paths.begin(), earlier.paths.end());
    std::vector<fs::path> kept;
    for (const auto& p : paths) {
        if (recycled_before.count(core::path_text(p))) ++report.skipped_already_recycled;
        else kept.push_back(p);
    }

    report.fit = trashroom::read_bin_policy(kept, probe);
    if (report.fit.verdict != trashroom::BinVerdict::FITS) {
        const std::string refusal = "Refusing: " + report.fit.explanation + "\n\nNothing was deleted.";
        (void)append_journal_line(journal, line("refused", {}, report.fit.total_bytes, refusal));
        return fail(refusal);
    }
    if (auto opened = append_journal_line(journal, line("open", {}, report.fit.total_bytes, report.fit.explanation));
        !opened)
        return fail(opened.error());

    // What went since the caller listed it is not sent and not counted. Only a path with
    // plainly nothing there has gone: one that cannot be read (a drive unplugged, a folder
    // the user may not enter) is reported and stays.
    std::vector<fs::path> present;
    for (const auto& p : kept) {
        struct stat st{};
        const int err = ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
        if (err == 0) present.push_back(p);
        else if (err != ENOENT)
            report.errors.push_back(fmt::format("could not read {}: {} \u2014 left in place", core::path_text(p), core::errno_text(err)));
    }

    for (std::size_t first = 0; first < present.size(); first += kJournalBatch) {
        const std::size_t last = std::min(present.size(), first + kJournalBatch);
        const std::vector<fs::path> batch(present.begin() + static_cast<std::ptrdiff_t>(first),
                                          present.begin() + static_cast<std::ptrdiff_t>(last));
        struct Covered {
            uint64_t files = 0;
            uint64_t bytes = 0;
        };
        std::map<fs::path, Covered> covered;
        std::vector<std::string> texts;
        uint64_t batch_bytes = 0;
        for (const auto& p : batch) {
            texts.push_back(core::path_text(p));
            std::vector<trashroom::FileEntry> files;
            uint64_t unreadable = 0;
            trashroom::collect_files_under(p, files, unreadable);
            Covered c;
            for (const auto& f : files) {
                c.files += 1;
                c.bytes += f.bytes;
            }
            batch_bytes += c.bytes;
            covered[p] = c;
        }
        if (auto noted = append_journal_line(journal, line("batch", texts, batch_bytes, std::nullopt)); !noted)
            return fail(noted.error());

        auto sent = send(batch);
        if (!sent) {
            report.errors.push_back(fmt::format("{} ({} path(s) left in place)", sent.error(), batch.size()));
            continue;
        }
        // Only what the sender reports as sent is recorded and counted.
        std::vector<std::string> sent_texts;
        Covered total;
        for (const auto& p : *sent) {
            auto it = covered.find(p);
            if (it == covered.end()) continue;
            sent_texts.push_back(core::path_text(p));
            total.files += it->second.files;
            total.bytes += it->second.bytes;
        }
        if (auto noted = append_journal_line(journal, line("recycled", sent_texts, total.bytes, std::nullopt)); !noted)
            return fail(noted.error());
        report.files_recycled += total.files;
        report.bytes_recycled += total.bytes;
    }

    const std::string summary =
        fmt::format("{} file(s) recycled, {} error(s)", report.files_recycled, report.errors.size());
    if (auto closed = append_journal_line(journal, line("close", {}, report.bytes_recycled, summary)); !closed)
        return fail(closed.error());
    return report;
}

Result<GuardedRecycleReport> recycle_with_quota_guard(catalog::Connection& conn, const std::string& op,
                                                      const fs::path& journal, const std::vector<fs::path>& paths,
                                                      const SendBatch& send) {
    const auto probe = trashroom::system_probe();
    return recycle_with_quota_guard(conn, op, journal, paths, send, probe);
}

}  // namespace recycle
