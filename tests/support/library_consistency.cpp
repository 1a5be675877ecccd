#include "support/library_consistency.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "library/consistency.h"
#include "library/file_guard.h"
#include "library/transfer.h"
#include "platform/digest.h"
#include "settings/folders.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// A library whose catalog the check can read: one at the current schema step. A test that
// builds an older catalog on purpose tests the upgrade, not a command's files.
bool has_catalog(const fs::path& root) {
    std::error_code ec;
    if (root.empty() || !fs::exists(catalog::catalog_path(root), ec)) return false;
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(root));
    return conn && catalog::schema_version(*conn) == catalog::kSchemaVersion;
}

std::vector<library::Discrepancy> discrepancies(const fs::path& root, const settings::Settings& s) {
    auto found = library::consistency_discrepancies(root, s);
    if (!found) return {{0, "the library could not be checked: " + found.error()}};
    return std::move(*found);
}

}  // namespace

std::vector<std::string> library_discrepancies(const fs::path& root, const settings::Settings& s) {
    std::vector<std::string> out;
    for (auto& d : discrepancies(root, s)) out.push_back(std::move(d.text));
    return out;
}

::testing::AssertionResult library_is_consistent(const fs::path& root, const settings::Settings& s) {
    const auto lines = library_discrepancies(root, s);
    if (lines.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the library at " << root.string() << " is not consistent with "
                                                 << "its catalog (" << lines.size() << " discrepancies):";
    for (const auto& line : lines) failure << "\n  - " << line;
    return failure;
}

namespace {

std::set<int64_t> ids_of(catalog::Connection& conn, const char* sql) {
    std::set<int64_t> out;
    if (auto st = conn.prepare(sql)) {
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            out.insert(st->column_int(0));
        }
    }
    return out;
}

// The photos the program itself wrote: each has its history in photo_events from its first row
// on (imported, restored, moved...), which rows a test writes by hand have not.
std::set<int64_t> made_by_the_program(const fs::path& root) {
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(root));
    if (!conn) return {};
    return ids_of(*conn, "SELECT DISTINCT photo_id FROM photo_events WHERE photo_id IS NOT NULL");
}

}  // namespace

std::set<int64_t> record_files_as_they_are(const fs::path& root, const settings::Settings& s,
                                           const std::set<int64_t>& known, bool sizes) {
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(root));
    if (!conn) return {};
    (void)conn->set_busy_timeout(5000);
    const std::set<int64_t> all = ids_of(*conn, "SELECT id FROM photos ORDER BY id");
    const auto roots = file_guard::Roots::of(root, s);
    for (const int64_t id : all) {
        if (known.contains(id)) continue;
        auto row = file_guard::read_photo(*conn, id);
        if (!row || row->raw_linked) continue;  // a linked RAW is the user's own file, not the test's
        auto opened = file_guard::open_recorded(roots, row->rel_path, file_guard::Act::Read);
        if (!opened) continue;
        // A length the test recorded apart from its file's may be what it tests.
        if (!sizes && opened->size() != static_cast<uint64_t>(row->size)) continue;
        auto hash = opened->content_hash();
        if (!hash) continue;
        (void)file_guard::record_content(*conn, id, *hash, opened->size());
    }
    return all;
}

void describe_file(catalog::Connection& conn, int64_t photo_id, std::string_view bytes) {
    const auto hash = platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    auto recorded = file_guard::record_content(conn, photo_id, hash, bytes.size());
    EXPECT_TRUE(recorded) << (recorded ? "" : recorded.error());
}

namespace {

// What a look at the library reads, cheaply: the catalog's change counter (in its header), the
// kind, size and times of every file and the kind of every folder under the folders the check
// walks. Two equal states have the same rows and the same files, so a look at the second finds
// what the look at the first found. A commit in WAL mode writes the log, whose size and time of
// writing are in the walk; the index beside it is left out of the walk and never read (readers
// write their marks into it, and SQLite keeps its locks there: a descriptor of our own on it,
// closed, would give up every lock this process's connections hold on it). A file's times come from a clock that moves in ticks, so a file
// written in the tick the look began could be written again unseen within it: such a state
// equals no other (the next look is a whole one).
std::string library_state(const fs::path& root, const settings::Settings& s) {
    std::string out;
    timespec began{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &began);
    bool racy = false;
    const auto too_new = [&](const timespec& t) {
        return t.tv_sec > began.tv_sec || (t.tv_sec == began.tv_sec && t.tv_nsec >= began.tv_nsec);
    };
    const auto entry = [&](const fs::path& path) {
        struct stat st {};
        out += path.native();
        if (::lstat(path.c_str(), &st) != 0) {
            out += " -\n";
            return;
        }
        // A folder's times say only that an entry in it was made or removed, and the walk lists
        // every entry: they are left out, as SQLite makes and removes its log beside the catalog
        // at the first open and last close of every command that merely reads, which moved the
        // catalog's folder each time (and within the tick of the look that had just closed it).
        out += fmt::format(" {} {}", st.st_ino, st.st_mode);
        if (S_ISDIR(st.st_mode)) {
            out += '\n';
            return;
        }
        out += fmt::format(" {} {}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        racy = racy || too_new(st.st_mtim);
        // SQLite gives its write-ahead log the catalog's owner at every open, which moves the
        // log's change time when nothing was written; its size, times of writing and the index's
        // counter say when something was.
        if (!path.native().ends_with("-wal")) {
            out += fmt::format(" {}.{}", st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
            racy = racy || too_new(st.st_ctim);
        }
        out += '\n';
    };
    const fs::path db = catalog::catalog_path(root);
    {
        // The catalog's header through SQLite's own handle: closing a descriptor of our own
        // would give up the locks the program's connections in this process hold on it.
        std::string head(100, '\0');
        std::size_t got = 0;
        if (auto reader = library::FileReader::open_catalog(db))
            if (auto n = reader->read({reinterpret_cast<uint8_t*>(head.data()), head.size()})) got = *n;
        head.resize(got);
        out += db.native() + '=' + head + '\n';
    }
    std::vector<fs::path> folders{root};
    for (const auto& folder : {settings::raw_vault_dir(s), settings::video_folder(s)})
        if (folder) folders.push_back(*folder);
    for (const auto* folder : {&s.archive_dir, &s.memes_dir, &s.memes_archive_dir})
        if (*folder && !(*folder)->empty()) folders.emplace_back(**folder);
    for (const auto& folder : folders) {
        entry(folder);
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().native().ends_with("-shm")) continue;
            entry(it->path());
        }
        if (ec) out += "unreadable " + folder.native() + '\n';
    }
    if (racy) {
        static std::atomic<uint64_t> looks{0};
        out += fmt::format("written as the look began ({})\n", ++looks);
    }
    return out;
}

}  // namespace

void ConsistencyCheck::absorb(const fs::path& root, const settings::Settings& s, bool everything, bool sizes) {
    // The photos already looked at, and those the program wrote itself (never taken as setup
    // at a later look: their faults are the program's).
    std::set<int64_t> before = seen_photos_;
    std::set<int64_t> skip = sizes ? std::set<int64_t>{} : before;
    if (!everything)
        for (const int64_t id : made_by_the_program(root)) {
            skip.insert(id);
            before.insert(id);
        }
    // Taken all as setup, every row is made to describe its file again (the test may have
    // written new bytes for an old row); else only the rows the test added since the last look.
    seen_photos_ = record_files_as_they_are(root, s, skip, sizes);
    if (!baseline_) baseline_.emplace();
    for (auto& d : discrepancies(root, s)) {
        if (baseline_->contains(d.key)) continue;
        // What concerns a photo the test added since the last look is its setup; anything else
        // that appeared meanwhile came from what ran.
        if (!everything && (d.photo_id == 0 || before.contains(d.photo_id))) faults_.push_back(d.text);
        baseline_->insert(std::move(d.key));
    }
    state_after_last_look_ = library_state(root, s);
}

void ConsistencyCheck::checkpoint(const fs::path& root, const settings::Settings& s, bool busy) {
    if (opted_out_) return;
    // A test that calls many commands that only read (pages of a large library, say) would
    // otherwise look at every row and file before each. An unchanged library still has the
    // catalog the last look read: asking its schema step again (which parses the whole
    // schema) cost such a test more than its commands.
    if (baseline_ && (busy || library_state(root, s) == state_after_last_look_)) return;
    if (!has_catalog(root)) return;
    if (!baseline_) {
        absorb(root, s, true, true);
        return;
    }
    absorb(root, s, false, false);
}

void ConsistencyCheck::setup_done(const fs::path& root, const settings::Settings& s) {
    if (opted_out_ || !has_catalog(root)) return;
    absorb(root, s, true, true);
}

void ConsistencyCheck::finish(const fs::path& root, const settings::Settings& s) {
    if (opted_out_) return;
    // A library unchanged since the last look has what that look found, all of it in the
    // baseline by now: only the faults already kept remain (a test that ends with commands
    // that only read would otherwise pay for a whole look at every row and file once more).
    const bool unchanged = baseline_ && library_state(root, s) == state_after_last_look_;
    if (!unchanged && !has_catalog(root)) return;
    std::vector<std::string> found = faults_;
    if (!unchanged)
        for (auto& d : discrepancies(root, s))
            if (!baseline_ || !baseline_->contains(d.key)) found.push_back(std::move(d.text));
    if (found.empty()) return;
    std::string message = "the library at " + root.string() + " is not consistent with its catalog after what the " +
                          "test ran (" + std::to_string(found.size()) + " discrepancies):";
    for (const auto& line : found) message += "\n  - " + line;
    message += "\n(support/library_consistency.h: a test that changed the library itself between two acts calls "
               "setup_done() after the change; one that damages it on purpose opts out with its reason)";
    ADD_FAILURE() << message;
}

}  // namespace testing_support
