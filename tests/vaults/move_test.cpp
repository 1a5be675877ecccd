// Moving a vault to another drive. The main tests move a fixture vault from the temporary
// folder's file system to the shared-memory tmpfs (HOME, and with it the default vault
// place and the data home, lives on /dev/shm): through the commands with status polling,
// killed mid-copy in a child process and resumed from the journal, with a file edited in
// place and a catalog written to during the move. Then the refusals that touch nothing, and
// hostile arguments, on a fake mount table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/launch.h"
#include "support/cut_short_acts.h"
#include "importer/staging_copies.h"
#include "undng/journal.h"
#include "support/lock_readings.h"
#include "support/published_switches.h"
#include "support/fresh_catalog.h"
#include "catalog/catalog.h"
#include "catalog/library_lock.h"
#include "core/paths.h"
#include "jobs/gate.h"
#include "jobs/runner.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "platform/file_locks.h"
#include "platform/volumes.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/library_consistency.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "undng/journal.h"
#include "vaults/catalog_hold.h"
#include "vaults/move.h"
#include "vaults/move_checks.h"
#include "vaults/identity.h"
#include "vaults/move_journal.h"
#include "vaults/move_switch.h"
#include "vaults/records.h"
#include "vaults/vaults.h"
#include "support/vault_env.h"

namespace vaults_move_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing_support::ScopedEnv;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Bytes that differ from file to file.
std::string bytes_of(uint32_t seed, std::size_t size) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

bool is_catalog_file(const std::string& rel) { return rel.starts_with(".orrerium/catalog.db"); }

// Every regular file below `folder` but the catalog's, by relative path.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = e.path().lexically_relative(folder).generic_string();
        if (!is_catalog_file(rel)) out[rel] = read(e.path());
    }
    return out;
}

// Everything below `folder`: files and folders alike.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.push_back(e.path().lexically_relative(folder).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// What a refusal must leave alone: every file's size and time, and which files there are.
std::map<std::string, std::pair<uintmax_t, int64_t>> file_stamps(const fs::path& folder) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        out[e.path().string()] = {static_cast<uintmax_t>(st.st_size),
                                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

// A fixture vault: a catalog that knows its own folder and has an open undo entry, photos,
// a thumbnail in the hidden folder and an empty folder. Answers the files but the catalog.
std::map<std::string, std::string> build_vault(const fs::path& folder, int photos, std::size_t size) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < photos; ++i)
        files[fmt::format("2024/05/IMG_{:04}.jpg", i)] = bytes_of(static_cast<uint32_t>(i), size);
    files["2024/06/Caf\u00e9 notes.txt"] = "notes";
    files[".orrerium/thumbs/ab/abcdef.jpg"] = bytes_of(999, 700);
    for (const auto& [rel, content] : files) write(folder / rel, content);
    fs::create_directories(folder / "2023" / "empty" / "deeper");
    auto conn = testing_support::fresh_catalog(folder);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return files;
    auto st = conn->prepare("INSERT INTO folders(path, norm_path) VALUES(?1, ?1)");
    EXPECT_TRUE(st && st->bind(1, (folder / "2024" / "05").string()).run());
    EXPECT_TRUE(conn->exec("INSERT INTO undo_journal(id, action, summary, started_at, state) "
                           "VALUES(7, 'delete_photo', 'one photo', 1, 'open'), "
                           "(8, 'delete_folder', 'two photos', 2, 'partially_restored')"));
    return files;
}

std::size_t proof_lines(const fs::path& journal) {
    std::size_t n = 0;
    std::istringstream in(read(journal));
    for (std::string line; std::getline(in, line);)
        if (vaults::parse_move_entry(line)) ++n;
    return n;
}

// The retired journals in the data home's journals folder, and whether a live one is left.
struct JournalFiles {
    std::vector<fs::path> retired;
    bool live = false;
};
JournalFiles journal_files(const fs::path& data_home) {
    JournalFiles out;
    for (const auto& e : fs::directory_iterator(data_home / "journals")) {
        const std::string name = e.path().filename();
        if (!name.starts_with("vault-move-")) continue;
        if (name.ends_with(".jsonl")) out.live = true;
        else if (name.find(".jsonl.done-") != std::string::npos) out.retired.push_back(e.path());
    }
    return out;
}

// A HOME on /dev/shm: Pictures, the default vault place and the data home live on the
// shared-memory tmpfs, a file system of its own, while vaults are built in the temporary
// folder. Unusable when /dev/shm is missing or is the temporary folder's file system.
class ShmHome {
  public:
    ShmHome() {
        struct statfs shm {};
        struct stat a {}, b {};
        const fs::path tmp = fs::temp_directory_path();
        if (::statfs("/dev/shm", &shm) != 0 || ::stat("/dev/shm", &a) != 0 || ::stat(tmp.c_str(), &b) != 0) {
            why_ = "there is no /dev/shm here";
            return;
        }
        if (a.st_dev == b.st_dev) {
            why_ = "/dev/shm is the temporary folder's own file system here";
            return;
        }
        if (::access("/dev/shm", W_OK) != 0) {
            why_ = "/dev/shm cannot be written to here";
            return;
        }
        static std::atomic<int> counter{0};
        root_ = fs::path("/dev/shm") / fmt::format("orrerium-vmove-{}-{}", ::getpid(), counter++);
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        home_ = root_ / "home";
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home_ / ".config").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home_ / ".local/share").string()));
    }
    ~ShmHome() {
        env_.clear();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    bool usable() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    fs::path vault_parent() const { return home_ / "Pictures" / "Orrerium"; }
    fs::path data_home() const { return home_ / ".local/share/Orrerium"; }

  private:
    std::string why_;
    fs::path root_, home_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

class VaultMove : public ::testing::Test {
  protected:
    // Settings the test changes publish the mode in force and the protected-copy roots: put back
    // at its end, after every job it started.
    testing_support::KeptPublishedSwitches switches;
    ShmHome shm;
    testing_support::TempDir vaults_dir;
    fs::path source = vaults_dir.path() / "Vaults" / "Family";
    fs::path destination = shm.vault_parent() / "Family";
    testing_support::Commands c;

    void SetUp() override {
        if (!shm.usable()) GTEST_SKIP() << "no second file system to move a vault to: " << shm.why();
    }
    void TearDown() override { wait_for_gate(); }

    Json ok(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? std::string() : a.error();
    }

    // The vault registered and open, with a folder setting inside it.
    void open_vault() {
        vaults::Registry reg;
        reg.vaults.push_back({source.string(), "Family", "2024-01-01 10:00:00", {}, "active"});
        reg.vaults.back().folders.staging_dir = (source / ".orrerium" / "staging").string();
        ASSERT_TRUE(vaults::note_vault_identity(reg.vaults.back()));
        ASSERT_TRUE(vaults::save_registry(shm.data_home(), reg));
        auto s = c.state.settings_copy();
        s.library_root = source.string();
        s.staging_dir = (source / ".orrerium" / "staging").string();
        ASSERT_TRUE(settings::save_settings(s));
        c.state.replace_settings(s);
    }

    // Polls the status as the page does until the move has ended, keeping each phase seen.
    Json wait_for_end(std::vector<std::string>* phases = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        Json s;
        while (std::chrono::steady_clock::now() < deadline) {
            s = ok("vault_move_status");
            const std::string phase = s["phase"].get<std::string>();
            if (phases && (phases->empty() || phases->back() != phase)) phases->push_back(phase);
            if (!s["active"].get<bool>()) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(s["active"].get<bool>()) << "the move did not end: " << s.dump();
        wait_for_gate();
        return s;
    }
    // The thread gives the gate back right after its last status.
    void wait_for_gate() {
        for (int i = 0; i < 20000 && jobs::gate_status(c.state).held; ++i) std::this_thread::sleep_for(1ms);
    }

    std::optional<vaults::VaultMovePreview> plan() {
        auto p = vaults::plan_vault_move(source.string(), "Family", std::nullopt);
        EXPECT_TRUE(p) << p.error();
        return p ? std::optional(*p) : std::nullopt;
    }
};

// Destination complete and proven, the catalog re-pointed with its undo set aside, the old
// folder holding only the note, the journal retired.
void expect_moved(const fs::path& source, const fs::path& destination, const fs::path& data_home,
                  const std::map<std::string, std::string>& files) {
    EXPECT_EQ(tree(destination), files);
    EXPECT_FALSE(fs::exists(destination / "2023")) << "an empty folder is not recreated";
    EXPECT_EQ(entries(source), std::vector<std::string>{"MOVED-TO.txt"});
    EXPECT_NE(read(source / "MOVED-TO.txt").find("    " + destination.string() + "\n"), std::string::npos);
    auto conn = testing_support::fresh_catalog(destination);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(conn->query_text("SELECT path FROM folders").value(), (destination / "2024" / "05").string());
    // No undo made before may act any more, one partly put back included: it would put the rest
    // back at the old place.
    EXPECT_EQ(conn->query_text("SELECT group_concat(state) FROM undo_journal WHERE id IN (7, 8)").value(),
              "superseded,superseded");
    const auto journals = journal_files(data_home);
    EXPECT_FALSE(journals.live);
    EXPECT_EQ(journals.retired.size(), 1u);
}

// ---- through the commands, as the page does it

TEST_F(VaultMove, MovesTheOpenVaultToAnotherFileSystemWhileThePagePolls) {
    const auto files = build_vault(source, 12, 40000);
    open_vault();

    Json preview = ok("vault_move_preview", {{"path", "  " + source.string() + "\t"}});
    std::vector<std::string> keys;
    for (auto it = preview.begin(); it != preview.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "source", "destination", "files", "bytes", "free_bytes",
                                              "resuming", "files_already_done"}));
    EXPECT_EQ(preview["name"], "Family");
    EXPECT_EQ(preview["source"], source.string());
    EXPECT_EQ(preview["destination"], destination.string());
    EXPECT_EQ(preview["files"], files.size() + 1);  // and the catalog
    EXPECT_GT(preview["bytes"].get<uint64_t>(), 12u * 40000);
    EXPECT_TRUE(preview["free_bytes"].is_number_unsigned());
    EXPECT_EQ(preview["resuming"], false);
    EXPECT_EQ(preview["files_already_done"], 0);
    EXPECT_FALSE(fs::exists(destination)) << "a preview writes nothing";

    // Someone writing to the catalog holds the move at its first file, the catalog.
    auto writer = testing_support::fresh_catalog(source);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
    Json started = ok("vault_move_start", {{"path", source.string()}, {"confirm", " MOVE "}, {"drive", nullptr}});
    EXPECT_EQ(started["destination"], destination.string());
    Json status = ok("vault_move_status");
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["phase"], "copying");
    EXPECT_EQ(status["name"], "Family");
    EXPECT_EQ(status["files_done"], 0);
    EXPECT_EQ(status["files_total"], files.size() + 1);
    EXPECT_EQ(status["bytes_total"], preview["bytes"]);
    EXPECT_TRUE(status["eta_seconds"].is_null());
    // One move at a time, and no job beside it.
    EXPECT_EQ(refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}}),
              "A job is running. Pause or finish it, then move this vault.");
    EXPECT_TRUE(jobs::gate_status(c.state).held);
    EXPECT_EQ(ok("vault_move_pause"), Json(nullptr));
    ASSERT_TRUE(writer->exec("COMMIT"));
    *writer = catalog::Connection();

    std::vector<std::string> phases;
    Json paused = wait_for_end(&phases);
    EXPECT_EQ(paused["phase"], "paused");
    EXPECT_TRUE(paused["refusal"].is_null());
    // Read before each file: the catalog was copied unless the thread had not reached it yet.
    const uint64_t paused_at = paused["files_done"].get<uint64_t>();
    EXPECT_LE(paused_at, 1u);
    EXPECT_FALSE(jobs::gate_status(c.state).held);
    EXPECT_EQ(tree(source), files) << "a paused move deletes nothing";

    Json again = ok("vault_move_preview", {{"path", source.string()}});
    EXPECT_EQ(again["resuming"], paused_at == 1);
    EXPECT_EQ(again["files_already_done"], paused_at);

    phases.clear();
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
    Json done = wait_for_end(&phases);
    ASSERT_EQ(done["phase"], "done") << done.dump();
    EXPECT_EQ(done["done_message"], "Done. Your vault now lives at " + destination.string() + ".");
    EXPECT_EQ(done["files_done"], done["files_total"]);
    EXPECT_EQ(done["bytes_done"], done["bytes_total"]);
    EXPECT_TRUE(done["refusal"].is_null());
    // The phases the page saw came in their order.
    const std::vector<std::string> order{"copying", "updating the catalog", "removing the old copies", "done"};
    std::size_t at = 0;
    for (const auto& p : phases) {
        while (at < order.size() && order[at] != p) ++at;
        EXPECT_LT(at, order.size()) << "phase out of order: " << p;
    }
    EXPECT_EQ(phases.back(), "done");

    expect_moved(source, destination, shm.data_home(), files);
    // The registry, the settings file and the running program all moved with it.
    auto reg = vaults::load_registry(shm.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].path, destination.string());
    EXPECT_EQ(reg.vaults[0].created_at, "2024-01-01 10:00:00");
    EXPECT_EQ(reg.vaults[0].folders.staging_dir, (destination / ".orrerium" / "staging").string());
    EXPECT_EQ(reg.current, core::normalize_path(destination));
    auto saved = settings::load_settings();
    EXPECT_EQ(saved.settings.library_root, destination.string());
    EXPECT_EQ(saved.settings.staging_dir, (destination / ".orrerium" / "staging").string());
    EXPECT_EQ(c.state.settings_copy().library_root, destination.string());
    EXPECT_FALSE(jobs::gate_status(c.state).held);
}

// A vault that is not open here is held by this program as a library for the whole move, as
// the open vault is, not only while it is checked: another program cannot take it while its
// files are being copied, and can once the move has ended.
TEST_F(VaultMove, AVaultNotOpenHereIsHeldForTheWholeMove) {
    const auto files = build_vault(source, 6, 4000);
    vaults::Registry reg;
    reg.vaults.push_back({source.string(), "Family", "2024-01-01 10:00:00", {}, "archived"});
    ASSERT_TRUE(vaults::note_vault_identity(reg.vaults.back()));
    ASSERT_TRUE(vaults::save_registry(shm.data_home(), reg));
    const catalog::LibraryLocksForTests enforced(shm.data_home().string());

    std::mutex m;
    std::condition_variable cv;
    bool reached = false, go_on = false;
    vaults::observe_copy([&](vaults::CopyPoint at, const fs::path& file) {
        if (at != vaults::CopyPoint::Placed || file.filename() == "catalog.db") return;
        std::unique_lock lock(m);
        if (reached) return;
        reached = true;
        cv.notify_all();
        cv.wait_for(lock, 60s, [&] { return go_on; });
    });
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return reached; })) << "the move copied no photo";
    }
    // Another program's try, through a file description of its own.
    const int other = ::open(catalog::library_lock_path(source).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1) << "the vault was free while its files were being copied";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
    {
        std::lock_guard lock(m);
        go_on = true;
    }
    cv.notify_all();
    Json done = wait_for_end();
    vaults::observe_copy({});
    ASSERT_EQ(done["phase"], "done") << done.dump();
    for (const auto& [name, bytes] : files) EXPECT_TRUE(read(destination / name) == bytes) << name;
    const int after = ::open(catalog::library_lock_path(destination).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(after, 0);
    EXPECT_EQ(::flock(after, LOCK_EX | LOCK_NB), 0) << "the hold outlived the move";
    ::close(after);
}

// ---- killed mid-copy

TEST_F(VaultMove, KilledMidCopyInAChildProcessResumesFromTheJournalAndLosesNothing) {
    const auto files = build_vault(source, 160, 24 * 1024);
    const auto first = plan();
    ASSERT_TRUE(first);
    const fs::path journal = *vaults::move_journal_path(source);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        std::atomic<bool> no_pause{false}, no_stop{false};
        vaults::VaultMoveHooks hooks;
        hooks.published = [&](const vaults::VaultMoveStatus& s) {
            // The parent kills this process as soon as it hears; it never gets past 40 files.
            if (s.files_done == 20) (void)!::write(ready[1], "k", 1);
            if (s.files_done == 40)
                for (;;) ::pause();
        };
        vaults::run_vault_move(*first, no_pause, no_stop, hooks);
        ::_exit(3);
    }
    ::close(ready[1]);
    char heard = 0;
    ASSERT_EQ(::read(ready[0], &heard, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    // Killed in the copying pass: every original is where it was.
    EXPECT_EQ(tree(source), files);
    ASSERT_TRUE(fs::exists(source / ".orrerium" / "catalog.db"));
    const std::size_t proven = proof_lines(journal);
    EXPECT_GE(proven, 20u);
    EXPECT_LE(proven, 40u);

    const auto resumed = plan();
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(resumed->resuming);
    EXPECT_EQ(resumed->files_already_done, proven);
    std::atomic<bool> no_pause{false}, no_stop{false};
    uint64_t first_done = UINT64_MAX;
    vaults::VaultMoveHooks hooks;
    hooks.published = [&](const vaults::VaultMoveStatus& s) {
        if (first_done == UINT64_MAX && s.files_done > 0) first_done = s.files_done;
    };
    const auto outcome = vaults::run_vault_move(*resumed, no_pause, no_stop, hooks);
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
    EXPECT_EQ(outcome.files, files.size() + 1);
    EXPECT_EQ(first_done, 1u) << "proven files are counted as they are skipped";

    // Only what was not proven was copied again, and nothing half-copied is left.
    const auto journals = journal_files(shm.data_home());
    ASSERT_EQ(journals.retired.size(), 1u);
    EXPECT_EQ(proof_lines(journals.retired[0]), files.size() + 1);
    for (const auto& rel : entries(destination)) EXPECT_EQ(rel.find("qzmove-part"), std::string::npos) << rel;
    expect_moved(source, destination, shm.data_home(), files);
}

// Every file below `folder` whose name is a copy's staging name.
std::vector<std::string> staging_files(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (own_file::is_staging_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

// How many proof lines the journal holds for each file.
std::map<std::string, int> proofs_per_file(const fs::path& journal) {
    std::map<std::string, int> out;
    std::istringstream in(read(journal));
    for (std::string line; std::getline(in, line);)
        if (auto e = vaults::parse_move_entry(line)) ++out[e->rel];
    return out;
}

// Killed at each point of one file's copy: its copy proven under its staging name (the identity
// not yet journalled), or placed under its real name (its proof not yet journalled). The next
// run removes or keeps the copy by what the journal recorded before the copy began, and every
// file ends up moved once.
TEST_F(VaultMove, KilledBetweenACopyAndItsProofTheNextRunKnowsTheCopyAsItsOwn) {
    struct Case {
        const char* name;
        vaults::CopyPoint point;
        std::string victim;
    };
    const Case cases[] = {
        {"proven under its staging name", vaults::CopyPoint::Staged, "2024/05/IMG_0002.jpg"},
        {"placed under its real name", vaults::CopyPoint::Placed, "2024/05/IMG_0002.jpg"},
        // The first file of all: no proof is journalled yet, only the record of its copy.
        {"the catalog placed, first of all", vaults::CopyPoint::Placed, ".orrerium/catalog.db"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string& victim = k.victim;
        std::error_code ec;
        fs::remove_all(source, ec);
        fs::remove_all(destination, ec);
        fs::remove_all(shm.data_home() / "journals", ec);
        const auto files = build_vault(source, 4, 3000);
        auto setup = testing_support::library_discrepancies(source);
        std::sort(setup.begin(), setup.end());
        const auto first = plan();
        ASSERT_TRUE(first);
        const fs::path journal = *vaults::move_journal_path(source);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            vaults::observe_copy([&](vaults::CopyPoint at, const fs::path& file) {
                if (at == k.point && file.filename() == fs::path(victim).filename()) ::_exit(9);
            });
            std::atomic<bool> no_pause{false}, no_stop{false};
            vaults::run_vault_move(*first, no_pause, no_stop);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child did not reach the copy: " << status;

        // What the kill left: the victim's copy, under one name or the other, and no proof of it.
        EXPECT_EQ(tree(source), files);
        EXPECT_EQ(proofs_per_file(journal).count(victim), 0u);
        if (k.point == vaults::CopyPoint::Staged) {
            EXPECT_EQ(staging_files(destination).size(), 1u);
            EXPECT_FALSE(fs::exists(destination / victim));
        } else {
            EXPECT_TRUE(staging_files(destination).empty());
            EXPECT_EQ(read(destination / victim), read(source / victim));
        }

        const auto resumed = plan();
        ASSERT_TRUE(resumed) << "the move resumes";
        std::atomic<bool> no_pause{false}, no_stop{false};
        const auto outcome = vaults::run_vault_move(*resumed, no_pause, no_stop);
        ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
        EXPECT_TRUE(staging_files(destination).empty()) << staging_files(destination).front();
        const auto journals = journal_files(shm.data_home());
        ASSERT_EQ(journals.retired.size(), 1u);
        const auto per_file = proofs_per_file(journals.retired[0]);
        EXPECT_EQ(per_file.size(), files.size() + 1);
        for (const auto& [rel, n] : per_file) EXPECT_EQ(n, 1) << rel;
        expect_moved(source, destination, shm.data_home(), files);
        auto after = testing_support::library_discrepancies(destination);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, setup);
    }
}

// A file of the user's standing where the move would put one of its copies is not the move's:
// it stays byte for byte, the move pauses with a sentence naming it, and once the user has moved
// it away, starting again finishes the move.
TEST_F(VaultMove, AFileTheMoveDidNotPutAtADestinationStaysAndPausesTheMove) {
    const std::string victim = "2024/05/IMG_0001.jpg";
    const std::string users = "the user's own picture";
    struct Case {
        const char* name;
        bool proven_first;  // the move copied and proved the victim before the user's file came
    };
    const Case cases[] = {
        {"where a file not copied yet goes", false},
        // The proven copy went away and the source changed since: the file there now is the
        // user's, not the copy the journal recorded.
        {"where a proven copy stood", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::error_code ec;
        fs::remove_all(source, ec);
        fs::remove_all(destination, ec);
        fs::remove_all(shm.data_home() / "journals", ec);
        auto files = build_vault(source, 3, 2000);
        auto setup = testing_support::library_discrepancies(source);
        std::sort(setup.begin(), setup.end());
        const auto p = plan();
        ASSERT_TRUE(p);

        // A first run paused after the catalog, or after the victim's copy was proven (the
        // fourth file in the order of the move).
        std::atomic<bool> pause{false}, stop{false};
        vaults::VaultMoveHooks hooks;
        hooks.published = [&](const vaults::VaultMoveStatus& s) {
            if (s.files_done == (k.proven_first ? 4u : 1u)) pause = true;
        };
        auto outcome = vaults::run_vault_move(*p, pause, stop, hooks);
        ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused) << outcome.reason.value_or("");
        EXPECT_EQ(proofs_per_file(*vaults::move_journal_path(source)).count(victim), k.proven_first ? 1u : 0u);
        if (k.proven_first) {
            ASSERT_TRUE(fs::remove(destination / victim));
            files[victim] = bytes_of(4242, 2100);
            write(source / victim, files[victim]);
        } else {
            ASSERT_FALSE(fs::exists(destination / victim));
        }
        write(destination / victim, users);

        pause = false;
        const auto resumed = plan();
        ASSERT_TRUE(resumed);
        outcome = vaults::run_vault_move(*resumed, pause, stop);
        ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused);
        EXPECT_EQ(outcome.reason, (destination / victim).string() +
                                      " is already there, and this move did not put it there. Orrerium leaves it as "
                                      "it is: move it out of the way, then start the move again. The move is paused "
                                      "and nothing has been deleted.");
        EXPECT_EQ(read(destination / victim), users);
        EXPECT_EQ(tree(source), files);
        EXPECT_TRUE(staging_files(destination).empty());

        // Moved out of the way, the move finishes.
        ASSERT_TRUE(fs::remove(destination / victim));
        outcome = vaults::run_vault_move(*resumed, pause, stop);
        ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
        expect_moved(source, destination, shm.data_home(), files);
        auto after = testing_support::library_discrepancies(destination);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, setup);
    }
}

// A move cut short, then a photo of the vault removed (to the Trash, as a removal or an undo
// sends it) before the move is started again: the copy the first run made of it is this move's
// own, and at the new place it would be a file no row names. It goes before the switch, as the
// bytes the move copied; a copy another program changed since stays and pauses the move.
TEST_F(VaultMove, ACopyOfAFileTheVaultNoLongerHoldsDoesNotReachTheNewPlace) {
    const std::string gone = "2024/05/IMG_0001.jpg";
    struct Case {
        const char* name;
        bool copy_changed;  // another program wrote into the copy at the new place meanwhile
    };
    const Case cases[] = {
        {"the copy as the move made it", false},
        {"the copy changed since", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::error_code ec;
        fs::remove_all(source, ec);
        fs::remove_all(destination, ec);
        fs::remove_all(shm.data_home() / "journals", ec);
        auto files = build_vault(source, 3, 2000);
        const auto p = plan();
        ASSERT_TRUE(p);

        // Paused once the copy of the photo is proven (the fourth file in the move's order).
        std::atomic<bool> pause{false}, stop{false};
        vaults::VaultMoveHooks hooks;
        hooks.published = [&](const vaults::VaultMoveStatus& s) {
            if (s.files_done == 4u) pause = true;
        };
        auto outcome = vaults::run_vault_move(*p, pause, stop, hooks);
        ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused) << outcome.reason.value_or("");
        ASSERT_EQ(proofs_per_file(*vaults::move_journal_path(source)).count(gone), 1u);
        ASSERT_TRUE(fs::exists(destination / gone));

        ASSERT_TRUE(fs::remove(source / gone));
        files.erase(gone);
        // What the library check finds of the vault now, the photo gone: the new place is to
        // hold just that.
        auto setup = testing_support::library_discrepancies(source);
        std::sort(setup.begin(), setup.end());
        const std::string theirs = "written into the copy by another program";
        if (k.copy_changed) write(destination / gone, theirs);

        pause = false;
        const auto resumed = plan();
        ASSERT_TRUE(resumed);
        outcome = vaults::run_vault_move(*resumed, pause, stop);
        if (k.copy_changed) {
            ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused);
            EXPECT_EQ(outcome.reason, (destination / gone).string() +
                                          " is at the new place, and it is not the copy this move made of a file the "
                                          "vault no longer holds. Orrerium leaves it as it is: move it out of the way, "
                                          "then start the move again. The move is paused and nothing has been "
                                          "deleted.");
            EXPECT_EQ(read(destination / gone), theirs);
            EXPECT_EQ(tree(source), files);
            ASSERT_TRUE(fs::remove(destination / gone));
            outcome = vaults::run_vault_move(*resumed, pause, stop);
        }
        ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
        EXPECT_FALSE(fs::exists(destination / gone));
        expect_moved(source, destination, shm.data_home(), files);
        EXPECT_TRUE(staging_files(destination).empty());
        auto after = testing_support::library_discrepancies(destination);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, setup);
    }
}

// ---- changes made while the move runs

TEST_F(VaultMove, AFileEditedInPlaceAndTheLiveCatalogArriveInTheirLatestForm) {
    const auto original = build_vault(source, 6, 3000);
    const std::string victim = "2024/05/IMG_0000.jpg";
    auto files = original;
    files[victim] = bytes_of(4242, 3000);  // same size, other bytes
    const auto p = plan();
    ASSERT_TRUE(p);

    std::optional<catalog::Connection> writer;
    std::vector<std::string> phases;
    std::atomic<bool> no_pause{false}, no_stop{false};
    vaults::VaultMoveHooks hooks;
    hooks.published = [&](const vaults::VaultMoveStatus& s) {
        if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
        // The catalog, the thumbnail and the victim are copied: edit the victim where it
        // is, and commit a photo to the catalog that stays in its write-ahead log.
        if (s.phase == "copying" && s.files_done == 4 && !writer) {
            write(source / victim, files[victim]);
            auto conn = testing_support::fresh_catalog(source);
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->exec("INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
                                   "VALUES('late', 1, '2024-05-01', 2024, 5, '2024/05/late.jpg', 'late.jpg')"));
            writer = std::move(*conn);
        }
    };
    const auto outcome = vaults::run_vault_move(*p, no_pause, no_stop, hooks);
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
    writer.reset();
    EXPECT_EQ(phases, (std::vector<std::string>{"copying", "updating the catalog", "removing the old copies", "done"}));

    expect_moved(source, destination, shm.data_home(), files);
    auto conn = testing_support::fresh_catalog(destination);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM photos WHERE original_name = 'late.jpg'").value(), 1);
    // Both copied twice: the victim in the final check, the catalog when it was caught up.
    std::map<std::string, int> lines;
    std::istringstream in(read(journal_files(shm.data_home()).retired.at(0)));
    for (std::string line; std::getline(in, line);)
        if (auto e = vaults::parse_move_entry(line)) ++lines[e->rel];
    EXPECT_EQ(lines[victim], 2);
    EXPECT_EQ(lines[".orrerium/catalog.db"], 2);
    EXPECT_EQ(lines["2024/05/IMG_0001.jpg"], 1);
}

TEST(CatalogHold, EverythingInTheMainFileAndNoWriterUntilReleased) {
    testing_support::TempDir dir;
    auto writer = testing_support::fresh_catalog(dir.path());
    ASSERT_TRUE(writer);
    // Committed, and left in the write-ahead log while the connection stays open.
    ASSERT_TRUE(writer->exec("INSERT INTO folders(path, norm_path) VALUES('/a', '/a')"));
    const fs::path file = catalog::catalog_path(dir.path());
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    ASSERT_TRUE(writer->set_busy_timeout(50));
    {
        auto hold = vaults::CatalogHold::take(file);
        ASSERT_TRUE(hold) << hold.error();
        EXPECT_EQ(fs::file_size(file.string() + "-wal"), 0u);
        // The main file alone, read as an immutable copy, holds the committed row.
        const fs::path copy = dir.path() / "copy" / ".orrerium" / "catalog.db";
        fs::create_directories(copy.parent_path());
        fs::copy_file(file, copy);
        {
            auto peek = testing_support::fresh_catalog(dir.path() / "copy");
            ASSERT_TRUE(peek);
            EXPECT_EQ(peek->query_int("SELECT COUNT(*) FROM folders WHERE path = '/a'").value(), 1);
        }
        const std::string before = read(file);
        EXPECT_FALSE(writer->exec("INSERT INTO folders(path, norm_path) VALUES('/b', '/b')")) << "a writer waits";
        EXPECT_EQ(read(file), before);
    }
    EXPECT_TRUE(writer->exec("INSERT INTO folders(path, norm_path) VALUES('/b', '/b')")) << "released";
    EXPECT_FALSE(vaults::CatalogHold::take(dir.path() / "none.db")) << "never creates a catalog";
    EXPECT_FALSE(fs::exists(dir.path() / "none.db"));
}

// ---- the worker's own rules

TEST_F(VaultMove, PauseAndStopAreReadBetweenFilesAndAStartAgainSkipsWhatIsProven) {
    const auto files = build_vault(source, 2, 5000);
    const auto p = plan();
    ASSERT_TRUE(p);
    std::atomic<bool> pause{true}, stop{true};
    auto outcome = vaults::run_vault_move(*p, pause, stop);
    EXPECT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Stopped) << "stop wins over pause";
    EXPECT_EQ(vaults::move_status().phase, "stopped");
    EXPECT_FALSE(vaults::move_status().active);
    stop = false;
    outcome = vaults::run_vault_move(*p, pause, stop);
    EXPECT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused);
    EXPECT_EQ(outcome.reason, std::nullopt);
    EXPECT_EQ(vaults::move_status().refusal, std::nullopt);
    EXPECT_EQ(proof_lines(*vaults::move_journal_path(source)), 0u);

    // Paused after the first file.
    pause = false;
    vaults::VaultMoveHooks hooks;
    hooks.published = [&](const vaults::VaultMoveStatus& s) {
        if (s.files_done == 1) pause = true;
    };
    outcome = vaults::run_vault_move(*p, pause, stop, hooks);
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused);
    EXPECT_EQ(vaults::move_status().files_done, 1u);
    EXPECT_EQ(proof_lines(*vaults::move_journal_path(source)), 1u);
    EXPECT_EQ(tree(source), files);

    // The proven copy of the catalog rots meanwhile (its bytes change, its file and its times do
    // not): it is still this move's file, and it is copied again.
    const fs::path copied_catalog = destination / ".orrerium" / "catalog.db";
    ASSERT_TRUE(fs::exists(copied_catalog));
    const auto written = fs::last_write_time(copied_catalog);
    std::string spoilt = read(copied_catalog);
    spoilt[spoilt.size() / 2] ^= 0x5a;
    write(copied_catalog, spoilt);
    fs::last_write_time(copied_catalog, written);
    pause = false;
    std::vector<uint64_t> counts;
    hooks.published = [&](const vaults::VaultMoveStatus& s) { counts.push_back(s.files_done); };
    outcome = vaults::run_vault_move(*p, pause, stop, hooks);
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
    EXPECT_EQ(counts.back(), files.size() + 1);
    const auto retired = journal_files(shm.data_home()).retired.at(0);
    EXPECT_EQ(proof_lines(retired), files.size() + 2);
    expect_moved(source, destination, shm.data_home(), files);
}

TEST_F(VaultMove, TimeLeftAppearsAfterFiftyCopiedFilesInWholeMinutes) {
    build_vault(source, 60, 100);
    const auto p = plan();
    ASSERT_TRUE(p);
    std::atomic<bool> pause{false}, stop{false};
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen;
    vaults::VaultMoveHooks hooks;
    hooks.published = [&](const vaults::VaultMoveStatus& s) {
        if (s.phase == "copying") seen.emplace_back(s.files_done, s.eta_seconds);
    };
    ASSERT_EQ(vaults::run_vault_move(*p, pause, stop, hooks).kind, vaults::VaultMoveOutcome::Kind::Done);
    ASSERT_GE(seen.size(), 60u);
    for (const auto& [done, eta] : seen) {
        if (done < 50) {
            EXPECT_EQ(eta, std::nullopt) << done;
        } else {
            ASSERT_TRUE(eta) << done;
            EXPECT_GE(*eta, 60u);
            EXPECT_EQ(*eta % 60, 0u);
        }
    }
    EXPECT_EQ(vaults::move_status().eta_seconds, std::nullopt) << "no time left once it is done";
}

// Between the final check and the removal of the old copies the user's files are still
// theirs: a file that another file or a link replaced, or that changed, after it was proven
// is not the file that was copied, and it stays where it is; everything else moves.
TEST_F(VaultMove, AnOldFileReplacedAfterItsProofIsKeptAndTheRestMoves) {
    const std::string victim = "2024/05/IMG_0001.jpg";
    const fs::path elsewhere = vaults_dir.path() / "elsewhere.jpg";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> replace;  // given the old file's place
        std::function<void(const fs::path&)> expect_kept;
    };
    const std::string stranger = bytes_of(777, 1500);
    const std::vector<Case> cases = {
        {"another file of the same length, its time set back to the old one's",
         [&](const fs::path& old) {
             struct stat st{};
             ASSERT_EQ(::stat(old.c_str(), &st), 0);
             const fs::path fresh = old.string() + ".new";
             write(fresh, stranger);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
             fs::rename(fresh, old);
         },
         [&](const fs::path& old) { EXPECT_TRUE(read(old) == stranger) << "the other file is not the one there"; }},
        {"a link to a file outside the vault",
         [&](const fs::path& old) {
             write(elsewhere, "the user's other file");
             fs::remove(old);
             fs::create_symlink(elsewhere, old);
         },
         [&](const fs::path& old) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(old)));
             EXPECT_EQ(read(elsewhere), "the user's other file");
         }},
        {"the same file written to",
         [&](const fs::path& old) { std::ofstream(old, std::ios::binary | std::ios::app) << "more"; },
         [&](const fs::path& old) { EXPECT_EQ(read(old).size(), 1504u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(source, ec);
        fs::remove_all(destination, ec);
        fs::remove(elsewhere, ec);
        auto files = build_vault(source, 3, 1500);
        // A name the file system spells with white space at both ends is its own name.
        files["2024/06/ spaced name.txt "] = "spaced";
        write(source / "2024/06/ spaced name.txt ", "spaced");
        auto setup = testing_support::library_discrepancies(source);
        std::sort(setup.begin(), setup.end());
        const auto p = plan();
        ASSERT_TRUE(p);
        std::atomic<bool> pause{false}, stop{false};
        vaults::VaultMoveHooks hooks;
        hooks.switched = [&] { c.replace(source / victim); };
        const auto outcome = vaults::run_vault_move(*p, pause, stop, hooks);
        ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");

        // The proven copy moved; the old place keeps the replaced file and the note alone.
        EXPECT_EQ(tree(destination), files);
        EXPECT_EQ(entries(source), (std::vector<std::string>{"2024", "2024/05", victim, "MOVED-TO.txt"}));
        c.expect_kept(source / victim);
        auto conn = testing_support::fresh_catalog(destination);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(conn->query_text("SELECT path FROM folders").value(), (destination / "2024" / "05").string());

        // The status and the closing sentence say which file stayed and why.
        const auto status = vaults::move_status();
        ASSERT_EQ(status.kept.size(), 1u);
        EXPECT_EQ(outcome.kept, status.kept);
        EXPECT_TRUE(status.kept[0].starts_with("Orrerium did not delete " + (source / victim).string() + ": "))
            << status.kept[0];
        ASSERT_TRUE(status.done_message);
        EXPECT_EQ(*status.done_message, "Done. Your vault now lives at " + destination.string() +
                                            ". One file was kept at the old place because it is not the file that "
                                            "was copied: " +
                                            status.kept[0]);
        EXPECT_FALSE(journal_files(shm.data_home()).live);
        // The fixture's files have no photo rows; the move adds no discrepancy of its own.
        auto after = testing_support::library_discrepancies(destination);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, setup);
    }
}

// A copy that a link replaced after it was proven is no copy: the final check before any old
// file goes proves each copy with the guard, never through a link, so the move pauses and the
// old file stays, even when the link leads back to it and its text is as long as the file.
TEST_F(VaultMove, ACopyReplacedByALinkPausesTheMoveBeforeAnythingIsDeleted) {
    const std::string victim = "2024/05/IMG_0001.jpg";
    const auto files = build_vault(source, 3, (source / victim).string().size());
    auto setup = testing_support::library_discrepancies(source);
    std::sort(setup.begin(), setup.end());
    const auto p = plan();
    ASSERT_TRUE(p);
    vaults::observe_copy([&](vaults::CopyPoint at, const fs::path& file) {
        if (at != vaults::CopyPoint::Placed || file != destination / victim) return;
        fs::remove(file);
        fs::create_symlink(source / victim, file);
    });
    std::atomic<bool> pause{false}, stop{false};
    const auto outcome = vaults::run_vault_move(*p, pause, stop);
    vaults::observe_copy({});
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused);
    EXPECT_NE(outcome.reason.value_or("").find((destination / victim).string() + " is not the copy that was proven"),
              std::string::npos)
        << outcome.reason.value_or("");
    // Every old file is where it was, with its bytes.
    for (const auto& [rel, content] : files) EXPECT_TRUE(read(source / rel) == content) << rel;
    auto after = testing_support::library_discrepancies(source);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, setup);
}

// A file another program puts at a copy's staging name after the copy was proven there never
// takes the vault file's name at the new place: only the copy proven is placed, so the move
// pauses before anything is deleted, with the other file where it was put.
TEST_F(VaultMove, AFileSwappedInForAProvenCopyNeverTakesItsName) {
    const std::string victim = "2024/05/IMG_0001.jpg";
    const auto files = build_vault(source, 3, 2000);
    auto setup = testing_support::library_discrepancies(source);
    std::sort(setup.begin(), setup.end());
    const auto p = plan();
    ASSERT_TRUE(p);
    const std::string theirs = bytes_of(4242, 2000);
    fs::path swapped;
    vaults::observe_copy([&](vaults::CopyPoint at, const fs::path& file) {
        if (at != vaults::CopyPoint::Staged || file != destination / victim) return;
        for (const auto& e : fs::directory_iterator(file.parent_path())) {
            const std::string name = e.path().filename().string();
            if (!own_file::is_staging_name(name) || !name.ends_with(file.filename().string())) continue;
            swapped = e.path();
            write(file.parent_path() / "theirs", theirs);
            fs::rename(file.parent_path() / "theirs", swapped);
        }
    });
    std::atomic<bool> pause{false}, stop{false};
    const auto outcome = vaults::run_vault_move(*p, pause, stop);
    vaults::observe_copy({});
    ASSERT_FALSE(swapped.empty()) << "the copy was never staged";
    EXPECT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused) << outcome.reason.value_or("");
    EXPECT_FALSE(fs::exists(destination / victim) && read(destination / victim) == theirs)
        << "another program's file took the name of the vault's file";
    EXPECT_EQ(read(swapped), theirs);
    for (const auto& [rel, content] : files) EXPECT_TRUE(read(source / rel) == content) << rel;
    auto after = testing_support::library_discrepancies(source);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, setup);

    // Started again, the move clears its own copies' staging names by what its journal proves of
    // them: the other program's file at that name is not the copy it was making, so it stays, and
    // the copy is made again under a name of its own.
    const auto again = plan();
    ASSERT_TRUE(again) << "the move resumes";
    const auto resumed = vaults::run_vault_move(*again, pause, stop);
    EXPECT_EQ(resumed.kind, vaults::VaultMoveOutcome::Kind::Done) << resumed.reason.value_or("");
    ASSERT_TRUE(fs::exists(swapped)) << "another program's file at the staging name was removed";
    EXPECT_EQ(read(swapped), theirs);
    fs::remove(swapped);  // the other program takes its file back
    expect_moved(source, destination, shm.data_home(), files);
    auto moved = testing_support::library_discrepancies(destination);
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, setup);
}

TEST_F(VaultMove, AFailedSwitchKeepsBothCopiesAndAStartAgainFinishesWithoutASecondRecord) {
    const auto files = build_vault(source, 3, 2000);
    // Another vault is open: its settings stay its own.
    vaults::Registry reg;
    reg.vaults.push_back({source.string(), "Family", "2024-01-01 10:00:00", {}, "archived"});
    ASSERT_TRUE(vaults::save_registry(shm.data_home(), reg));
    const fs::path other = vaults_dir.path() / "Other";
    fs::create_directories(other);
    settings::Settings s;
    s.library_root = other.string();
    s.archive_dir = (source / "archive").string();  // a folder that lies in the moved vault follows it
    ASSERT_TRUE(settings::save_settings(s));
    const fs::path settings_file = *settings::settings_path();
    fs::rename(settings_file, settings_file.string() + ".kept");
    fs::create_directories(settings_file);  // a settings file that cannot be read

    const auto p = plan();
    ASSERT_TRUE(p);
    std::atomic<bool> pause{false}, stop{false};
    auto outcome = vaults::run_vault_move(*p, pause, stop);
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Paused);
    ASSERT_TRUE(outcome.reason);
    EXPECT_TRUE(outcome.reason->starts_with("Your settings could not be updated (")) << *outcome.reason;
    EXPECT_TRUE(outcome.reason->ends_with("). The copy at " + destination.string() +
                                          " is complete and verified, and nothing has been deleted."))
        << *outcome.reason;
    EXPECT_EQ(vaults::move_status().refusal, outcome.reason);
    EXPECT_EQ(tree(source), files);
    EXPECT_EQ(tree(destination), files);
    // The registry saved just before is put back: the registry and the settings name one place,
    // where the program goes on working.
    const auto put_back = vaults::load_registry(shm.data_home()).registry;
    ASSERT_EQ(put_back.vaults.size(), 1u);
    EXPECT_EQ(put_back.vaults.at(0).path, source.string());

    fs::remove(settings_file);
    fs::rename(settings_file.string() + ".kept", settings_file);
    const auto again = plan();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files_already_done, files.size() + 1);
    outcome = vaults::run_vault_move(*again, pause, stop);
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
    expect_moved(source, destination, shm.data_home(), files);
    reg = vaults::load_registry(shm.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].name, "Family");
    EXPECT_EQ(reg.vaults[0].state, "archived");
    const auto after = settings::load_settings().settings;
    EXPECT_EQ(after.library_root, other.string()) << "moving another vault does not open it";
    EXPECT_EQ(after.archive_dir, (destination / "archive").string());
}

TEST_F(VaultMove, AWriterHoldingTheRegistryIsWaitedForAndNeitherChangeIsLost) {
    const auto files = build_vault(source, 2, 100);
    const fs::path other = vaults_dir.path() / "Other";
    fs::create_directories(other);
    vaults::Registry reg;
    reg.vaults.push_back({source.string(), "Family", "2024-01-01 10:00:00", {}, "archived"});
    reg.vaults.push_back({other.string(), "Other", "2024-01-01 10:00:00", {}, "active"});
    ASSERT_TRUE(vaults::save_registry(shm.data_home(), reg));

    // As a command does: the registry read, then a moment later the rename written back, while
    // the move reaches its switch in between.
    std::thread writer;
    std::atomic<bool> read{false};
    vaults::VaultMoveHooks hooks;
    hooks.published = [&](const vaults::VaultMoveStatus& status) {
        if (status.phase != "updating the catalog" || writer.joinable()) return;
        writer = std::thread([&] {
            const auto lock = vaults::lock_registry();
            auto seen = vaults::load_registry(shm.data_home()).registry;
            read = true;
            std::this_thread::sleep_for(300ms);
            seen.vaults.at(1).name = "Renamed";
            EXPECT_TRUE(vaults::save_registry(shm.data_home(), seen));
        });
        while (!read) std::this_thread::sleep_for(1ms);
    };
    const auto p = plan();
    ASSERT_TRUE(p);
    std::atomic<bool> pause{false}, stop{false};
    const auto outcome = vaults::run_vault_move(*p, pause, stop, hooks);
    ASSERT_TRUE(writer.joinable()) << "the move never reached its switch";
    writer.join();
    ASSERT_EQ(outcome.kind, vaults::VaultMoveOutcome::Kind::Done) << outcome.reason.value_or("");
    reg = vaults::load_registry(shm.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 2u);
    EXPECT_EQ(reg.vaults[0].path, destination.string()) << "the move's switch was written over";
    EXPECT_EQ(reg.vaults[1].name, "Renamed") << "the command's change was written over";
    expect_moved(source, destination, shm.data_home(), files);
}

TEST_F(VaultMove, AnUnregisteredVaultGetsARecordInTheRegistrysTimeFormat) {
    const auto files = build_vault(source, 1, 10);
    const auto p = plan();
    ASSERT_TRUE(p);
    std::atomic<bool> pause{false}, stop{false};
    ASSERT_EQ(vaults::run_vault_move(*p, pause, stop).kind, vaults::VaultMoveOutcome::Kind::Done);
    const auto reg = vaults::load_registry(shm.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].path, destination.string());
    EXPECT_EQ(reg.vaults[0].state, "active");
    EXPECT_TRUE(std::regex_match(reg.vaults[0].created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << reg.vaults[0].created_at;
    expect_moved(source, destination, shm.data_home(), files);
}

// ---- a move cut short around its switch, and finished later

// A library whose every file a photo row names: the photos of `photos` files, each row made to
// describe its file. Answers the files but the catalog.
std::map<std::string, std::string> build_library(const fs::path& folder, int photos) {
    std::map<std::string, std::string> files;
    auto conn = testing_support::fresh_catalog(folder);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return files;
    for (int i = 0; i < photos; ++i) files[fmt::format("2024/05/IMG_{:04}.jpg", i)] = bytes_of(static_cast<uint32_t>(i + 50), 3000);
    for (const auto& [rel, bytes] : files) {
        write(folder / rel, bytes);
        auto st = conn->prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
            "VALUES(?1, ?2, '2024-05-01 10:00:00', 2024, 5, ?3, ?4)");
        EXPECT_TRUE(st && st->bind(1, "import-" + rel).bind(2, static_cast<int64_t>(bytes.size())).bind(3, rel)
                              .bind(4, fs::path(rel).filename().string()).run());
        testing_support::describe_file(*conn, conn->last_insert_rowid(), bytes);
    }
    return files;
}

// A photo imported into the library at `folder`: its file and its row.
void import_into(const fs::path& folder, const std::string& rel, const std::string& bytes) {
    auto conn = testing_support::fresh_catalog(folder);
    ASSERT_TRUE(conn) << conn.error();
    write(folder / rel, bytes);
    auto st = conn->prepare(
        "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name) "
        "VALUES(?1, ?2, '2024-07-01 10:00:00', 2024, 7, ?3, ?4)");
    ASSERT_TRUE(st && st->bind(1, "import-" + rel).bind(2, static_cast<int64_t>(bytes.size())).bind(3, rel)
                          .bind(4, fs::path(rel).filename().string()).run());
    testing_support::describe_file(*conn, conn->last_insert_rowid(), bytes);
}

std::vector<std::string> photo_paths(const fs::path& folder) {
    std::vector<std::string> out;
    auto conn = catalog::Connection::open_existing(catalog::catalog_path(folder));
    if (!conn) return out;
    auto st = conn->prepare("SELECT rel_path FROM photos ORDER BY rel_path");
    while (st) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

// Runs the move of `p` in a child killed at the `n`-th time it reaches `point`.
void killed_at(const vaults::VaultMovePreview& p, vaults::CopyPoint point, int n = 1) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        int reached = 0;
        vaults::observe_copy([&](vaults::CopyPoint at, const fs::path&) {
            if (at == point && ++reached == n) ::_exit(9);
        });
        std::atomic<bool> no_pause{false}, no_stop{false};
        vaults::run_vault_move(p, no_pause, no_stop);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the move did not reach its point: " << status;
}

// What the launch does with the registry: settles a switch cut short (from the data home's
// store of intents, then one an older version left in its journal alone), then makes the
// library of the settings registered and current. The settings as the program then runs with
// them.
settings::Settings launch(const fs::path& data_home, std::vector<std::string>* notes = nullptr) {
    auto said = move_intent::recover_home(data_home).notes;
    for (auto& line : vaults::settle_interrupted_switches(data_home)) said.push_back(std::move(line));
    if (notes) *notes = said;
    const settings::Settings loaded = settings::load_settings().settings;
    auto reg = vaults::load_registry(data_home).registry;
    if (vaults::register_current_library(reg, loaded)) EXPECT_TRUE(vaults::save_registry(data_home, reg));
    return loaded;
}

// Killed while its old copies are being removed; the program then runs from the new place and
// a photo is imported there; the move is started again with the old path, as the page does
// for its own move: it copies nothing over the new place and only removes the old copies that
// still hold what was proven copied. The new photo and its row stay.
TEST_F(VaultMove, CutShortWhileRemovingTheOldCopiesItNeverCopiesOverTheNewPlace) {
    const auto files = build_library(source, 12);
    open_vault();
    const auto p = plan();
    ASSERT_TRUE(p);
    killed_at(*p, vaults::CopyPoint::OldCopyRemoved, 4);
    ASSERT_TRUE(fs::exists(source / ".orrerium" / "catalog.db")) << "the old catalog goes last";

    std::vector<std::string> notes;
    const settings::Settings s = launch(shm.data_home(), &notes);
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_EQ(s.library_root, destination.string());
    c.state.replace_settings(s);
    const auto reg = vaults::load_registry(shm.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].path, destination.string());

    // What is left is said, and taken up from there.
    const Json work = ok("interrupted_work")["work"];
    ASSERT_EQ(work.size(), 1u) << work.dump();
    EXPECT_EQ(work[0]["kind"], "vault_move");
    EXPECT_EQ(work[0]["switched"], true);
    EXPECT_EQ(work[0]["source"], source.string());
    EXPECT_EQ(work[0]["destination"], destination.string());
    EXPECT_EQ(work[0]["drive"], nullptr);

    import_into(destination, "2024/07/NEW_0001.jpg", bytes_of(777, 4000));
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
    const Json done = wait_for_end();
    ASSERT_EQ(done["phase"], "done") << done.dump();
    EXPECT_EQ(done["done_message"], "Done. Your vault now lives at " + destination.string() + ".");

    auto all = files;
    all["2024/07/NEW_0001.jpg"] = bytes_of(777, 4000);
    EXPECT_EQ(tree(destination), all);
    std::vector<std::string> rows;
    for (const auto& [rel, bytes] : all) rows.push_back(rel);
    EXPECT_EQ(photo_paths(destination), rows) << "the new place's catalog was replaced";
    EXPECT_EQ(entries(source), std::vector<std::string>{"MOVED-TO.txt"});
    EXPECT_EQ(vaults::load_registry(shm.data_home()).registry.vaults.size(), 1u);
    EXPECT_EQ(ok("interrupted_work")["work"], Json::array());
    EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
}

// Runs only as the child of removal_cut_short: the removal it cuts short, in a process of its own.
TEST(CutShortRemovalChild, RunsOnlyAsAChild) {
    const char* root = std::getenv("ORR_CUT_SHORT_ROOT");
    if (!root) GTEST_SKIP() << "runs only as the child of a test that cuts a removal short";
    jobs::install_job_environment({});
    settings::Settings s;
    s.library_root = root;
    s.governor.disk_floor_enforced = false;
    testing_support::run_removal_until_committed(root, s);
    ::_exit(0);
}

// A vault whose catalog still records an act a kill cut short there that no settling has
// finished (the launch could not reach its folder, say) is not moved: at the new place every
// file would be a stranger to that record, a moved photo's record stuck and a removal's files
// kept. The preview and the start say what waits and how to have it finished, and touch
// nothing; once the vault's own settling has finished it, the vault moves, nothing left waiting.
TEST_F(VaultMove, AVaultStillRecordingAnActCutShortMovesOnlyOnceItIsSettled) {
    const auto refused_both = [&](const std::string& waiting) {
        const std::string sentence =
            "\u201cFamily\u201d still holds work that was cut short and is not finished: " + waiting +
            ". Orrerium finishes it when it opens the vault, and a move would carry it where its files could no "
            "longer be told apart. Open \u201cFamily\u201d (if it is the vault you have open, quit Orrerium and start "
            "it again), then move it. Nothing has been touched.";
        const auto before = tree(source);
        EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}), sentence);
        EXPECT_EQ(refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}}), sentence);
        EXPECT_EQ(tree(source), before);
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_FALSE(ok("vault_move_status")["active"].get<bool>());
    };
    fs::create_directories(source);
    ASSERT_TRUE(testing_support::fresh_catalog(source));
    open_vault();
    ASSERT_NO_FATAL_FAILURE(testing_support::removal_cut_short(source, "CutShortRemovalChild.RunsOnlyAsAChild"));
    refused_both("2 files a removal still has to send to the Trash");
    EXPECT_FALSE(testing_support::cut_short_removal_settled(source));
    EXPECT_TRUE(testing_support::library_is_consistent(source, c.state.settings_copy()));

    // Another vault of that name, holding a library DNG whose RAW file took its photo's place in
    // an unpacking that another program (a data home of its own) began and was cut short in:
    // only that program sends it to the Trash, from where it stands, so the vault waits for it.
    source = vaults_dir.path() / "Vaults" / "Family DNGs";
    fs::create_directories(source / "2024/05");
    ASSERT_TRUE(testing_support::fresh_catalog(source));
    {
        auto conn = catalog::open_catalog(source);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(undng::ensure_tables(*conn));
        const fs::path dng = source / "2024/05/IMG_0001.dng";
        std::ofstream(dng) << "a DNG an unpacking left for the program that began it";
        auto st = conn->prepare(
            "INSERT INTO undng_scan(path, has_original, state, run_id, verified, output_path, dng_hash, dng_owed) "
            "VALUES (?1, 1, 'recovered', 3, 1, ?2, 'ab', 1)");
        st->bind(1, dng.string()).bind(2, (source / "2024/05/IMG_0001.CR2").string());
        ASSERT_TRUE(st->run());
        ASSERT_TRUE(conn->exec("INSERT INTO undng_runs(run_id, data_home) VALUES (3, '/elsewhere/.local/share/Orrerium')"));
        // The run's record, which the program that began it wrote before its first step.
        ASSERT_TRUE(conn->exec("INSERT INTO file_intents(kind, from_path, to_path, token, payload) VALUES "
                               "('undng_unpacking', '', '', 't', '{\"step\":\"run\",\"run_id\":3}')"));
    }
    open_vault();
    refused_both("1 unpacking of DNGs, or its undo, still to be settled");
    EXPECT_TRUE(testing_support::library_is_consistent(source, c.state.settings_copy()));

    // Another vault of that name, where a photo's move was cut short: refused until the launch
    // settles it, then moved.
    source = vaults_dir.path() / "Vaults" / "Family photos";
    fs::create_directories(source);
    ASSERT_TRUE(testing_support::fresh_catalog(source));
    open_vault();
    ASSERT_NO_FATAL_FAILURE(testing_support::photo_move_cut_short(source, c.state.settings_copy()));
    refused_both("1 change of a file and its rows");
    {
        // While work of this program holds the gate, what is recorded may be its own acts under
        // way: the preview does not call them cut short, and the start, once the gate is free,
        // looks.
        auto job = jobs::enter_work_gate(c.state, {"import_plan", "Importing your photos", "Import", false});
        ASSERT_TRUE(job) << job.error();
        EXPECT_EQ(ok("vault_move_preview", {{"path", source.string()}})["destination"], destination.string());
    }
    command::MigrationNotice told;
    app::settle_library(c.state.settings_copy(), told, app::library_services(), /*launching=*/true);
    ASSERT_TRUE(testing_support::cut_short_move_settled(source));
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
    const Json done = wait_for_end();
    ASSERT_EQ(done["phase"], "done") << done.dump();
    ASSERT_EQ(c.state.settings_copy().library_root, destination.string());
    EXPECT_TRUE(testing_support::cut_short_move_settled(destination));
    EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
}

// Every record of an act cut short that knows its files by what they are on this drive keeps
// the vault where it is, each named once in the sentence with its count; what an import's next
// Go finishes is said so. Each record made as the act leaves it (its table as the act makes it
// in an older catalog, too).
TEST_F(VaultMove, EveryKindOfRecordCutShortKeepsTheVaultWhereItIs) {
    const std::string settled_tail =
        ". Orrerium finishes it when it opens the vault, and a move would carry it where its files could no longer "
        "be told apart. Open \u201cFamily\u201d (if it is the vault you have open, quit Orrerium and start it again), "
        "then move it. Nothing has been touched.";
    const std::string import_tail =
        ". The import finishes it when its Go goes on, and a move would carry it where its files could no longer be "
        "told apart. Open \u201cFamily\u201d and press Go on that import again (or, if its archive is gone for good, "
        "remove that import from the queue and start Orrerium again), then move it. Nothing has been touched.";
    const auto staged_entry = [](const std::string& path, int plan, const char* token) {
        return "INSERT INTO file_intents(kind, from_path, to_path, token, payload) VALUES ('import_archive_entry', '', "
               "'', '" + std::string(token) + "', json_object('path', '" + path + "', 'plan_id', " +
               std::to_string(plan) + ", 'row_id', 1))";
    };
    const std::string f = source.string();
    const struct Case {
        const char* what;
        std::string records;  // the statements that leave the records
        std::string waiting;  // as the sentence names them
        const std::string* tail;
    } cases[] = {
        {"an unpacking and an unpacking's undo cut short",
         "INSERT INTO file_intents(kind, from_path, to_path, token, payload) VALUES ('undng_unpacking', '', '', 't', "
         "'{\"step\":\"run\",\"run_id\":2}'), ('undng_unpacking', '', '', 'u', '{\"step\":\"undo\",\"run_id\":3}')",
         "2 unpackings of DNGs, or their undos, still to be settled", &settled_tail},
        {"a Go's staging folder",
         "INSERT INTO file_intents(kind, from_path, to_path, token, identity, payload) VALUES ('import_staging_folder', "
         "'', '', 'go', '2049:78', json_object('folder', '" + f + "/.orrerium/staging/.qz-go-x', 'pid', 3999999, "
         "'started', NULL))",
         "1 import's staging folder", &settled_tail},
        {"enhanced copies an older version claimed",
         "CREATE TABLE IF NOT EXISTS enhance_claims(photo_id INTEGER PRIMARY KEY, rel_path TEXT NOT NULL, token TEXT "
         "NOT NULL, identity TEXT NOT NULL DEFAULT ''); "
         "INSERT INTO enhance_claims VALUES (1, '.orrerium/enhanced/a.jpg', 't', '2049:79'), "
         "(2, '.orrerium/enhanced/b.jpg', 'u', '')",
         "2 enhanced copies an older version began", &settled_tail},
        {"archive entries an import took out",
         "INSERT INTO dup_plans(id, rule, phase, kind) VALUES (1, 'import', 'executing', 'import'); " +
             staged_entry(f + "/.orrerium/staging/e.jpg", 1, "t"),
         "1 entry an import took out of an archive and has not imported yet", &import_tail},
        {"archive entries of an import removed from the queue",
         "INSERT INTO dup_plans(id, rule, phase, kind) VALUES (2, 'import', 'abandoned', 'import'); " +
             staged_entry(f + "/.orrerium/staging/f.jpg", 2, "u"),
         "1 entry an import that can no longer go on took out of an archive", &settled_tail},
    };
    fs::create_directories(source);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            auto conn = testing_support::fresh_catalog(source);
            ASSERT_TRUE(conn);
            ASSERT_TRUE(undng::ensure_tables(*conn));
            ASSERT_TRUE(conn->exec(k.records)) << k.records;
        }
        open_vault();
        const std::string sentence =
            "\u201cFamily\u201d still holds work that was cut short and is not finished: " + k.waiting + *k.tail;
        const auto before = tree(source);
        EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}), sentence);
        EXPECT_EQ(refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}}), sentence);
        EXPECT_EQ(tree(source), before);
        EXPECT_FALSE(fs::exists(destination));
        fs::remove_all(source);
        fs::create_directories(source);
    }

    // Records of several kinds at once: each named once, in one sentence, the import's said apart.
    {
        auto conn = testing_support::fresh_catalog(source);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(undng::ensure_tables(*conn));
        for (const Case& k : cases) ASSERT_TRUE(conn->exec(k.records)) << k.records;
        ASSERT_TRUE(conn->exec("INSERT INTO file_intents(kind, photo_id, from_path, to_path, token, state, note) VALUES "
                               "('cut_short_test', 1, 'a.jpg', 'b.jpg', 't', 'stuck', 'its file holds other bytes')"));
    }
    open_vault();
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}),
              "\u201cFamily\u201d still holds work that was cut short and is not finished: 2 unpackings of DNGs, or "
              "their undos, still to be settled, 1 import's staging folder, 2 enhanced copies an older version began, 1 entry an import "
              "took out of an archive and has not imported yet, 1 entry an import that can no longer go on took out "
              "of an archive and 1 change of a file and its rows that could not be finished yet (\u201cits file holds "
              "other bytes\u201d). Orrerium finishes the import's when its Go goes on and the rest when it opens the "
              "vault, and a move would carry it where its files could no longer be told apart. Open \u201cFamily\u201d "
              "(if it is the vault you have open, quit Orrerium and start it again) and press Go on that import again "
              "(or, if its archive is gone for good, remove that import from the queue and start Orrerium again), "
              "then move it. Nothing has been touched.");
    EXPECT_FALSE(fs::exists(destination));
}

// Runs only as the child of the test below: a Go's run that makes its staging folder and a copy
// in it, and is killed there.
TEST(CutShortStagingChild, RunsOnlyAsAChild) {
    const char* root = std::getenv("ORR_CUT_SHORT_STAGING");
    if (!root) GTEST_SKIP() << "runs only as the child of a test that kills a Go while it stages";
    auto conn = testing_support::fresh_catalog(root);
    if (!conn) ::_exit(2);
    auto run = staging_copies::RunFolder::open(*conn, fs::path(root) / ".orrerium" / "staging");
    if (!run) ::_exit(3);
    std::ofstream(run->path() / fmt::format("qz_{}_1.tmp", ::getpid()), std::ios::binary) << "a staging copy";
    ::kill(::getpid(), SIGKILL);
}

// A Go killed while its staging folder stood in the vault: that folder is known by its identity
// on this drive, so the move refuses until the vault's settling has removed it; then it moves,
// and nothing of the Go is left at either place.
TEST_F(VaultMove, AGoKilledWhileStagingKeepsTheVaultUntilItsSettlingClearsIt) {
    fs::create_directories(source / ".orrerium" / "staging");
    ASSERT_TRUE(testing_support::fresh_catalog(source));
    open_vault();
    testing_support::ConsistencyCheck check;
    check.checkpoint(source, c.state.settings_copy());
    const int status = testing_support::run_test_child("CutShortStagingChild.RunsOnlyAsAChild",
                                                       {"ORR_CUT_SHORT_STAGING=" + source.string()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the Go was not killed: " << status;
    const auto staged = [&] {
        std::vector<std::string> out;
        for (const fs::path& at : {source, destination})
            if (fs::is_directory(at / ".orrerium" / "staging"))
                for (const auto& e : fs::recursive_directory_iterator(at / ".orrerium" / "staging"))
                    out.push_back(e.path().string());
        return out;
    };
    ASSERT_EQ(staged().size(), 2u) << "the Go's folder and its copy";

    const std::string sentence =
        "\u201cFamily\u201d still holds work that was cut short and is not finished: 1 import's staging folder. "
        "Orrerium finishes it when it opens the vault, and a move would carry it where its files could no longer be "
        "told apart. Open \u201cFamily\u201d (if it is the vault you have open, quit Orrerium and start it again), "
        "then move it. Nothing has been touched.";
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}), sentence);
    EXPECT_EQ(refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}}), sentence);
    EXPECT_FALSE(fs::exists(destination));

    command::MigrationNotice told;
    app::settle_library(c.state.settings_copy(), told, app::library_services(), /*launching=*/true);
    EXPECT_EQ(staged(), std::vector<std::string>{});
    check.setup_done(source, c.state.settings_copy());
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
    const Json done = wait_for_end();
    ASSERT_EQ(done["phase"], "done") << done.dump();
    ASSERT_EQ(c.state.settings_copy().library_root, destination.string());
    EXPECT_EQ(staged(), std::vector<std::string>{});
    check.finish(destination, c.state.settings_copy());
}

// An enhanced copy an older version claimed in a table of its own and placed, never recorded:
// the vault's settling takes that very copy away and ends the claim (a file at a claimed name
// that is not the one placed stays), so opening the vault lets it move.
TEST_F(VaultMove, AnOlderVersionsEnhancedCopyClaimIsEndedByTheVaultsSettling) {
    const std::string placed_rel = ".orrerium/derived/enhanced/ab/placed.jpg";
    const std::string other_rel = ".orrerium/derived/enhanced/cd/someone-elses.jpg";
    fs::create_directories((source / placed_rel).parent_path());
    fs::create_directories((source / other_rel).parent_path());
    std::ofstream(source / placed_rel, std::ios::binary) << "a copy the older version placed";
    std::ofstream(source / other_rel, std::ios::binary) << "a file put at a claimed name";
    const auto placed = own_file::identity_of(source / placed_rel);
    ASSERT_TRUE(placed);
    {
        auto conn = testing_support::fresh_catalog(source);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(
            "CREATE TABLE enhance_claims(photo_id INTEGER PRIMARY KEY, rel_path TEXT NOT NULL, token TEXT NOT NULL, "
            "identity TEXT NOT NULL DEFAULT '')"));
        auto st = conn->prepare("INSERT INTO enhance_claims VALUES (1, ?1, 't1', ?2), (2, ?3, 't2', '1:1')");
        ASSERT_TRUE(st && st->bind(1, placed_rel).bind(2, placed->text()).bind(3, other_rel).run());
    }
    open_vault();
    testing_support::ConsistencyCheck check;
    check.setup_done(source, c.state.settings_copy());
    EXPECT_NE(refused("vault_move_preview", {{"path", source.string()}}).find("2 enhanced copies an older version began"),
              std::string::npos);

    command::MigrationNotice told;
    app::settle_library(c.state.settings_copy(), told, app::library_services(), /*launching=*/true);
    EXPECT_FALSE(fs::exists(source / placed_rel));
    EXPECT_TRUE(fs::exists(source / other_rel));
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
    const Json done = wait_for_end();
    ASSERT_EQ(done["phase"], "done") << done.dump();
    EXPECT_TRUE(fs::exists(destination / other_rel));
    auto moved = testing_support::fresh_catalog(destination);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->query_int("SELECT COUNT(*) FROM enhance_claims").value().value_or(-1), 0);
    check.finish(destination, c.state.settings_copy());
}

// Cut short while removing the old copies, and then the old folder is gone: removed by the
// user (its parent still there), the move finishes with nothing left to remove; on a drive not
// connected (its parent gone too), it pauses and says where the old copies are.
TEST_F(VaultMove, AnOldFolderGoneAfterTheSwitchFinishesTheMoveOrWaitsForItsDrive) {
    for (const bool removed_by_hand : {true, false}) {
        SCOPED_TRACE(removed_by_hand ? "removed by hand" : "its drive not connected");
        std::error_code ec;
        fs::remove_all(source.parent_path(), ec);
        fs::remove_all(destination, ec);
        fs::remove_all(shm.data_home(), ec);
        const auto files = build_library(source, 4);
        open_vault();
        const auto p = plan();
        ASSERT_TRUE(p);
        killed_at(*p, vaults::CopyPoint::OldCopyRemoved, 2);
        c.state.replace_settings(launch(shm.data_home()));
        const fs::path unplugged = source.parent_path().string() + " (unplugged)";
        if (removed_by_hand) fs::remove_all(source);
        else fs::rename(source.parent_path(), unplugged);

        ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
        const Json end = wait_for_end();
        if (removed_by_hand) {
            ASSERT_EQ(end["phase"], "done") << end.dump();
            EXPECT_EQ(ok("interrupted_work")["work"], Json::array());
        } else {
            ASSERT_EQ(end["phase"], "paused") << end.dump();
            EXPECT_EQ(end["refusal"], "Your vault now lives at " + destination.string() + ". Orrerium cannot reach " +
                                          source.string() +
                                          ", where its old copies are: connect the drive it is on, then start the move "
                                          "again to remove them. Nothing has been deleted.");
            EXPECT_EQ(ok("interrupted_work")["work"].size(), 1u);
            fs::rename(unplugged, source.parent_path());
        }
        EXPECT_EQ(tree(destination), files);
        EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
    }
}

// Killed between the registry's save and the settings' rewrite: the next launch settles the
// switch before anything reads them, so one vault is listed, where the settings say; what is
// left is said, and finishing leaves one record. With the new place there, the switch is
// completed; with its drive away, it is put back and the old place stays the vault, and the
// move copies again when it is started again.
TEST_F(VaultMove, KilledBetweenTheRegistryAndTheSettingsTheLaunchSettlesOneVault) {
    for (const bool drive_there : {true, false}) {
        SCOPED_TRACE(drive_there ? "the new place there" : "the new place's drive away");
        std::error_code ec;
        fs::remove_all(source, ec);
        fs::remove_all(destination, ec);
        fs::remove_all(shm.data_home(), ec);
        const auto files = build_library(source, 6);
        open_vault();
        const auto p = plan();
        ASSERT_TRUE(p);
        killed_at(*p, vaults::CopyPoint::RegistrySwitched);
        EXPECT_EQ(settings::load_settings().settings.library_root, source.string());

        const fs::path away = destination.string() + " (unplugged)";
        if (!drive_there) fs::rename(destination, away);
        std::vector<std::string> notes;
        const settings::Settings s = launch(shm.data_home(), &notes);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(drive_there ? "was completed" : "was put back"), std::string::npos) << notes[0];
        const fs::path live = drive_there ? destination : source;
        EXPECT_EQ(s.library_root, live.string());
        c.state.replace_settings(s);
        auto reg = vaults::load_registry(shm.data_home()).registry;
        ASSERT_EQ(reg.vaults.size(), 1u) << "one vault listed";
        EXPECT_EQ(reg.vaults[0].path, live.string());
        EXPECT_EQ(reg.current, core::normalize_path(live));
        const Json work = ok("interrupted_work")["work"];
        ASSERT_EQ(work.size(), 1u) << work.dump();
        EXPECT_EQ(work[0]["switched"], drive_there);
        if (!drive_there) {
            EXPECT_EQ(tree(source), files) << "nothing was removed";
            fs::rename(away, destination);
        }

        ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
        const Json done = wait_for_end();
        ASSERT_EQ(done["phase"], "done") << done.dump();
        EXPECT_EQ(tree(destination), files);
        EXPECT_EQ(entries(source), std::vector<std::string>{"MOVED-TO.txt"});
        reg = vaults::load_registry(shm.data_home()).registry;
        ASSERT_EQ(reg.vaults.size(), 1u);
        EXPECT_EQ(reg.vaults[0].path, destination.string());
        EXPECT_EQ(settings::load_settings().settings.library_root, destination.string());
        EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
    }
}

// The intents of the data home's store that name a vault's switch, as "<state> <from> -> <to>".
std::vector<std::string> recorded_switches(const fs::path& data_home) {
    std::vector<std::string> out;
    auto store = move_intent::open_home_store(data_home, /*make=*/false);
    if (!store || !store->handle()) return out;
    auto all = move_intent::pending(*store);
    if (!all) return out;
    for (const auto& i : *all)
        if (i.kind == vaults::kSwitchIntentKind) out.push_back(i.state + " " + i.from_path + " -> " + i.to_path);
    return out;
}

// The switch is recorded in the data home's store before its first step: killed at each of its
// steps, the launch finds the record, settles the switch (the new place is the vault, listed
// once) and ends the record; a second launch has nothing left to do, and the move then finishes.
// A move that is not cut short leaves no record behind.
TEST_F(VaultMove, KilledAtEachStepOfTheSwitchItsRecordIsSettledAtLaunchAndEnds) {
    const struct {
        const char* name;
        vaults::CopyPoint point;
    } kills[] = {
        {"recorded, the journal not told", vaults::CopyPoint::SwitchRecorded},
        {"begun, nothing written", vaults::CopyPoint::SwitchBegun},
        {"the registry saved, the settings not", vaults::CopyPoint::RegistrySwitched},
    };
    for (const auto& k : kills) {
        SCOPED_TRACE(k.name);
        std::error_code ec;
        fs::remove_all(source, ec);
        fs::remove_all(destination, ec);
        fs::remove_all(shm.data_home(), ec);
        const auto files = build_library(source, 4);
        open_vault();
        const auto p = plan();
        ASSERT_TRUE(p);
        killed_at(*p, k.point);
        EXPECT_EQ(recorded_switches(shm.data_home()),
                  std::vector<std::string>{"begun " + source.string() + " -> " + destination.string()});

        std::vector<std::string> notes;
        const settings::Settings s = launch(shm.data_home(), &notes);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("was completed"), std::string::npos) << notes[0];
        EXPECT_TRUE(recorded_switches(shm.data_home()).empty()) << "the record ends once settled";
        EXPECT_EQ(s.library_root, destination.string());
        c.state.replace_settings(s);
        auto reg = vaults::load_registry(shm.data_home()).registry;
        ASSERT_EQ(reg.vaults.size(), 1u) << "one vault listed";
        EXPECT_EQ(reg.vaults[0].path, destination.string());
        launch(shm.data_home(), &notes);
        EXPECT_TRUE(notes.empty()) << notes.front();

        ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
        const Json done = wait_for_end();
        ASSERT_EQ(done["phase"], "done") << done.dump();
        EXPECT_EQ(tree(destination), files);
        EXPECT_TRUE(recorded_switches(shm.data_home()).empty());
        EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
    }
}

// A data home an older version left mid-switch holds the switch in the move's journal alone
// (no store of intents, no record id on its lines): the first launch settles it, once.
TEST_F(VaultMove, ASwitchAnOlderVersionLeftInItsJournalIsSettledOnceAtTheFirstLaunch) {
    const auto files = build_library(source, 4);
    open_vault();
    const auto p = plan();
    ASSERT_TRUE(p);
    killed_at(*p, vaults::CopyPoint::RegistrySwitched);
    // What the older version wrote: its journal's switch lines without a record's id, no store.
    const fs::path journals = shm.data_home() / "journals";
    ASSERT_TRUE(fs::remove(journals / "file-intents.sqlite"));
    const fs::path journal = journals / vaults::move_journal_name(source);
    std::string text;
    {
        std::ifstream in(journal);
        std::ostringstream all;
        all << in.rdbuf();
        text = std::regex_replace(all.str(), std::regex(R"(,"intent":[0-9]+)"), "");
    }
    ASSERT_NE(text.find(R"("switch":"begun")"), std::string::npos);
    ASSERT_EQ(text.find(R"("intent")"), std::string::npos);
    std::ofstream(journal, std::ios::trunc) << text;

    std::vector<std::string> notes;
    const settings::Settings s = launch(shm.data_home(), &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("was completed"), std::string::npos) << notes[0];
    EXPECT_EQ(s.library_root, destination.string());
    c.state.replace_settings(s);
    launch(shm.data_home(), &notes);
    EXPECT_TRUE(notes.empty()) << "settled once: " << notes.front();
    const auto reg = vaults::load_registry(shm.data_home()).registry;
    ASSERT_EQ(reg.vaults.size(), 1u);
    EXPECT_EQ(reg.vaults[0].path, destination.string());

    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}});
    const Json done = wait_for_end();
    ASSERT_EQ(done["phase"], "done") << done.dump();
    EXPECT_EQ(tree(destination), files);
    EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
}

// ---- refusals that touch nothing, and hostile arguments (a fake mount table)

class VaultMoveRefusals : public ::testing::Test {
  protected:
    // Settings the test changes publish the mode in force and the protected-copy roots: put back
    // at its end, after every job it started.
    testing_support::KeptPublishedSwitches switches;
    testing_support::TempHome home;
    testing_support::FakeDrives drives{home.base() / "drives"};
    testing_support::Commands c;
    fs::path source = home.base() / "Vaults" / "Family";
    std::map<std::string, std::string> files;

    void SetUp() override {
        files = build_vault(source, 2, 1000);
        vaults::Registry reg;
        reg.vaults.push_back({source.string(), "Family", "2024-01-01 10:00:00", {}, "active"});
        ASSERT_TRUE(vaults::note_vault_identity(reg.vaults.back()));
        ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
        ASSERT_TRUE(c.call("vault_list"));  // the registry reconciled once
    }
    void TearDown() override {
        for (int i = 0; i < 20000 && jobs::gate_status(c.state).held; ++i) std::this_thread::sleep_for(1ms);
    }

    // The sentence of a refused call, and that the call changed no file anywhere.
    std::string refused(const std::string& name, Json args) {
        const auto before = file_stamps(home.base());
        auto a = c.call(name, std::move(args));
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        EXPECT_EQ(file_stamps(home.base()), before) << name << " touched a file";
        return a ? std::string() : a.error();
    }
    Json start(Json args) {
        auto a = c.call("vault_move_start", std::move(args));
        EXPECT_TRUE(a) << (a ? "" : a.error());
        Json s;
        for (int i = 0; i < 60000; ++i) {
            s = *c.call("vault_move_status");
            if (!s["active"].get<bool>()) break;
            std::this_thread::sleep_for(1ms);
        }
        TearDown();
        return s;
    }
};

// The library works through a link to another disk, or a file system is mounted inside the
// vault: what they hold would not be moved, so the vault is not, and the sentence names what.
TEST_F(VaultMoveRefusals, AVaultReachingOutsideItselfIsNotMoved) {
    testing_support::ConsistencyCheck source_check, drives_check;
    source_check.checkpoint(source, c.state.settings_copy());
    const fs::path elsewhere = home.base() / "other disk" / "Originals";
    write(elsewhere / "IMG_0001.CR3", "raw bytes");
    fs::create_directories(source / "Photographs");
    fs::create_directory_symlink(elsewhere, source / "Photographs" / "Originals");
    const std::string linked = (source / "Photographs" / "Originals").string() +
                               " is a symbolic link inside the vault \u201cFamily\u201d, pointing somewhere else. A "
                               "move copies only what lies in the vault folder itself, so what the link reaches would "
                               "be missing at the new place. Remove the link (or move what it points to into the "
                               "vault), then move the vault. Nothing has been touched.";
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}), linked);
    EXPECT_EQ(refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}}), linked);
    fs::remove(source / "Photographs" / "Originals");

    // The fake mount table mounts four file systems below the drives folder.
    const fs::path drives_vault = home.base() / "drives";
    build_vault(drives_vault, 1, 10);
    drives_check.checkpoint(drives_vault, c.state.settings_copy());
    const std::string mounted = refused("vault_move_preview", {{"path", drives_vault.string()}});
    EXPECT_TRUE(mounted.starts_with(drives_vault.string() + "/")) << mounted;
    EXPECT_NE(mounted.find(" is where another file system is mounted, inside the vault \u201cdrives\u201d. A move "
                           "copies only what lies in the vault folder itself"),
              std::string::npos)
        << mounted;
    EXPECT_EQ(read(elsewhere / "IMG_0001.CR3"), "raw bytes");
    // Both vaults stand as they were: the refusals added nothing the check finds (the built
    // vaults' own files without rows are their setup).
    source_check.finish(source, c.state.settings_copy());
    drives_check.finish(drives_vault, c.state.settings_copy());
}

// An undo under way puts its files back where they were in this vault (its records keep those
// places): it has to end here, finished or stopped, before the vault moves.
TEST_F(VaultMoveRefusals, AVaultWithAnUndoUnderWayIsNotMoved) {
    {
        auto conn = testing_support::fresh_catalog(source);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("UPDATE undo_journal SET state='restoring' WHERE id=8"));
    }
    testing_support::ConsistencyCheck check;
    check.checkpoint(source, c.state.settings_copy());
    const std::string sentence =
        "\u201cFamily\u201d has an undo that has not finished. It puts files back where they were in this vault, so "
        "it has to end here first: finish it (or stop it), then move the vault. Nothing has been touched.";
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}), sentence);
    EXPECT_EQ(refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}}), sentence);
    check.finish(source, c.state.settings_copy());
}

TEST_F(VaultMoveRefusals, OnlyTheWordMoveConfirms) {
    for (const char* word : {"move", "Move", "MOVE!", "", "M O V E", "MOVE MOVE", "\u041cOVE"})
        EXPECT_EQ(refused("vault_move_start", {{"path", source.string()}, {"confirm", word}}),
                  "Type MOVE exactly to confirm. Nothing has been touched.")
            << word;
    EXPECT_FALSE(fs::exists(home.data_home() / "journals"));
}

TEST_F(VaultMoveRefusals, ARefusedFileSystemAndTooLittleRoomAnswerTheirSentence) {
    const fs::path dest_on = drives.ram() / "Orrerium" / "Family";
    {
        ScopedEnv strict("ORRERIUM_ALLOW_ANY_FS", "0");
        for (const auto& [drive, fs_name] : std::vector<std::pair<fs::path, std::string>>{
                 {drives.ram(), "tmpfs"}, {drives.stick(), "vfat"}, {drives.nas(), "nfs4"}}) {
            const std::string why =
                refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}, {"drive", drive.string()}});
            EXPECT_NE(why.find(fs_name), std::string::npos) << why;
        }
    }
    EXPECT_FALSE(fs::exists(home.data_home() / "vault-roots.json"));
    EXPECT_FALSE(fs::exists(dest_on));

    // A vault larger than the room left at the default place (a sparse file takes none).
    const auto free = platform::space_of(home.vault_parent());
    ASSERT_TRUE(free);
    const fs::path huge = source / "2024" / "huge.mov";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(free->free_bytes)), 0);
        ::close(fd);
    }
    const std::string why =
        refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}, {"drive", nullptr}});
    const std::string dest = (home.vault_parent() / "Family").string();
    EXPECT_TRUE(why.starts_with("Moving \u201cFamily\u201d needs ")) << why;
    EXPECT_NE(why.find(" at " + dest + ", and only "), std::string::npos) << why;
    EXPECT_TRUE(why.ends_with(" is free. Clear some space, then move it.")) << why;
    EXPECT_FALSE(refused("vault_move_preview", {{"path", source.string()}}).empty());
    fs::remove(huge);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(VaultMoveRefusals, HostilePathsAnswerASentenceAndTouchNothing) {
    write(home.base() / "a-file", "x");
    fs::create_directory_symlink(source, home.base() / "link-to-vault");
    fs::create_directories(home.base() / "NoCatalog");
    write(home.base() / "NoCatalog" / "photo.jpg", "x");
    // A folder that holds a drive's vault place would be moved into itself.
    build_vault(home.base() / "drives", 0, 0);
    const std::string vault_place = (home.vault_parent()).string();
    const std::string cannot = " Reconnect the drive it is on, then move it.";
    const struct {
        Json path;
        std::string starts;
        std::string ends;
    } cases[] = {
        {"", "Choose a vault to move.", ""},
        {"  \t ", "Choose a vault to move.", ""},
        {"Vaults/Family", "Vaults/Family is not a full path.", ""},
        {"../Family", "../Family is not a full path.", ""},
        {(home.base() / "Nope").string(), "Orrerium cannot read \u201cNope\u201d at " + (home.base() / "Nope").string(), cannot},
        {(home.base() / "a-file").string(), "Orrerium cannot read \u201ca-file\u201d", cannot},
        // named after the vault it points to, and never followed
        {(home.base() / "link-to-vault").string(), "Orrerium cannot read \u201cFamily\u201d at " + (home.base() / "link-to-vault").string(), cannot},
        {source.string() + std::string("\0/../../etc", 11), "Orrerium cannot read", cannot},
        {"/", "/ is the top of a drive, not a vault.", ""},
        {"/etc", "/etc is inside ", "Orrerium will not move it."},
        {(home.base() / ".." / ".." / "etc").string(), (home.base() / ".." / ".." / "etc").string() + " is inside ",
         "Orrerium will not move it."},
        {home.data_home().string(), home.data_home().string() + " is inside ", "Orrerium will not move it."},
        {home.home().string(), home.home().string() + " holds Orrerium's own data folder.", ""},
        {(home.base() / "NoCatalog").string(), (home.base() / "NoCatalog").string() + " holds no Orrerium catalog", ""},
        {vault_place + "/Family", "Orrerium cannot read \u201cFamily\u201d", cannot},  // nothing there
    };
    for (const auto& k : cases) {
        for (const char* command : {"vault_move_preview", "vault_move_start"}) {
            Json args{{"path", k.path}, {"confirm", "MOVE"}};
            const std::string why = refused(command, args);
            EXPECT_TRUE(why.starts_with(k.starts)) << command << " " << k.path << ": " << why;
            EXPECT_TRUE(why.ends_with(k.ends)) << command << " " << k.path << ": " << why;
        }
    }
    // (The drive is added to the list before the plan refuses, as with any refused plan.)
    auto into_itself = c.call("vault_move_start", {{"path", (home.base() / "drives").string()},
                                                   {"confirm", "MOVE"},
                                                   {"drive", drives.backup().string()}});
    ASSERT_FALSE(into_itself);
    EXPECT_NE(into_itself.error().find("Orrerium will not move a folder into itself."), std::string::npos)
        << into_itself.error();

    // Arguments of the wrong kind never reach the move.
    for (const Json& args : {Json{{"path", 7}}, Json{{"path", nullptr}}, Json::object(), Json{{"path", Json::array()}}})
        EXPECT_FALSE(refused("vault_move_preview", args).empty()) << args.dump();
    for (const Json& args : {Json{{"path", source.string()}, {"confirm", 1}}, Json{{"path", source.string()}},
                             Json{{"path", source.string()}, {"confirm", "MOVE"}, {"drive", 5}},
                             Json{{"confirm", "MOVE"}}})
        EXPECT_FALSE(refused("vault_move_start", args).empty()) << args.dump();
    EXPECT_EQ(tree(source), files);
}

// A folder is a vault only when the list names it and its catalog is one Orrerium made: a
// file that merely carries the catalog's name never lets a folder of documents be moved
// into the vault place and emptied.
TEST_F(VaultMoveRefusals, OnlyAListedVaultWithACatalogOfOursIsMoved) {
    const auto impostor = [&](const std::string& name, const std::function<void(const fs::path&)>& catalog_file) {
        const fs::path folder = home.base() / "Elsewhere" / name;
        write(folder / "Documents" / "letter.txt", "Dear bank");
        fs::create_directories(folder / ".orrerium");
        catalog_file(folder / ".orrerium" / "catalog.db");
        return folder;
    };
    const auto sqlite_file = [](const std::string& sql) {
        return [sql](const fs::path& file) {
            auto conn = catalog::Connection::open(file);
            ASSERT_TRUE(conn) << conn.error();
            if (!sql.empty()) ASSERT_TRUE(conn->exec(sql));
            ASSERT_TRUE(conn->exec("PRAGMA journal_mode=DELETE"));
        };
    };
    const struct {
        const char* what;
        fs::path folder;
    } strangers[] = {
        {"an empty file", impostor("Empty", [](const fs::path& f) { write(f, ""); })},
        {"text", impostor("Text", [](const fs::path& f) { write(f, "not a database at all, just words"); })},
        {"an SQLite file of nothing", impostor("Blank", sqlite_file("CREATE TABLE t(x); DROP TABLE t"))},
        {"another program's database", impostor("Notes", sqlite_file("CREATE TABLE notes(id INTEGER, body TEXT)"))},
        {"a photos table without a version",
         impostor("Photos", sqlite_file("CREATE TABLE photos(id INTEGER); CREATE TABLE schema_meta(key, value)"))},
        {"a version that is not a number",
         impostor("Version", sqlite_file("CREATE TABLE photos(id INTEGER); CREATE TABLE schema_meta(key, value); "
                                         "INSERT INTO schema_meta VALUES('schema_version', '76a')"))},
    };
    const auto listed_before = vaults::load_registry(home.data_home()).registry.vaults.size();
    for (const auto& k : strangers) {
        const fs::path file = k.folder / ".orrerium" / "catalog.db";
        for (const char* command : {"vault_move_preview", "vault_move_start"}) {
            const std::string why = refused(command, {{"path", k.folder.string()}, {"confirm", "MOVE"}});
            EXPECT_TRUE(why.starts_with(file.string() + " is not a catalog Orrerium made (")) << k.what << ": " << why;
            EXPECT_TRUE(why.ends_with("), so " + k.folder.string() +
                                      " is not a vault. Orrerium only moves vaults, and nothing has been touched."))
                << k.what << ": " << why;
        }
        EXPECT_EQ(read(k.folder / "Documents" / "letter.txt"), "Dear bank") << k.what;
        EXPECT_FALSE(fs::exists(k.folder / "MOVED-TO.txt")) << k.what;
        EXPECT_FALSE(fs::exists(home.vault_parent() / k.folder.filename())) << k.what;
    }

    // A real catalog in a folder the list does not name: not a vault of this computer's.
    const fs::path unlisted = home.base() / "Elsewhere" / "Stray";
    build_vault(unlisted, 1, 10);
    for (const char* command : {"vault_move_preview", "vault_move_start"})
        EXPECT_EQ(refused(command, {{"path", unlisted.string()}, {"confirm", "MOVE"}}),
                  unlisted.string() + " is not a vault Orrerium knows about.")
            << command;
    EXPECT_FALSE(fs::exists(home.vault_parent() / "Stray"));
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.vaults.size(), listed_before);
    // The listed vault itself still previews.
    EXPECT_TRUE(c.call("vault_move_preview", {{"path", source.string()}}));
}

TEST_F(VaultMoveRefusals, HostileDrivesAreRefusedByName) {
    const struct {
        std::string drive;
        std::string starts;
    } cases[] = {
        {"relative/disk", "relative/disk is not a full path."},
        {"../../..", "../../.. is not a full path."},
        {"/no/such/disk", "Drive /no/such/disk is not connected."},
        {drives.backup().string() + "/../../../../etc", "Drive "},
    };
    for (const auto& k : cases) {
        const std::string why =
            refused("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}, {"drive", k.drive}});
        EXPECT_TRUE(why.starts_with(k.starts)) << k.drive << ": " << why;
    }
}

TEST_F(VaultMoveRefusals, ADifferentVaultAtTheDestinationOrOneAlreadyInPlaceIsRefused) {
    const fs::path taken = home.vault_parent() / "Family";
    write(taken / "someone-elses.jpg", "theirs");
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}),
              "There is already a different vault at " + taken.string() + ". Rename this one, then move it.");
    // A journal of this vault's move towards another place does not make the files here its own.
    const fs::path journal = *vaults::move_journal_path(source);
    ASSERT_TRUE(vaults::append_move_start(journal, (drives.backup() / "Orrerium" / "Family").string()));
    ASSERT_TRUE(vaults::append_move_entry(journal, {".orrerium/catalog.db", 1, std::string(64, '0'), "t"}));
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}),
              "There is already a different vault at " + taken.string() + ". Rename this one, then move it.");
    // One towards this place does: the move is resumed there.
    ASSERT_TRUE(vaults::append_move_start(journal, taken.string()));
    auto resumed = c.call("vault_move_preview", {{"path", source.string()}});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ((*resumed)["resuming"], true);
    EXPECT_EQ((*resumed)["files_already_done"], 1);
    fs::remove(journal);

    fs::remove_all(taken);
    fs::create_directories(taken);  // an empty folder is accepted
    EXPECT_TRUE(c.call("vault_move_preview", {{"path", source.string()}}));

    const fs::path home_vault = home.vault_parent() / "Home";
    build_vault(home_vault, 1, 10);
    EXPECT_EQ(refused("vault_move_preview", {{"path", home_vault.string()}}),
              "\u201cHome\u201d already lives under " + home.vault_parent().string() + ", so there is nothing to move.");
    // A linked RAW original inside the vault.
    {
        auto conn = testing_support::fresh_catalog(source);
        ASSERT_TRUE(conn);
        auto st = conn->prepare(
            "INSERT INTO photos(hash, size, taken_at, year, month, rel_path, original_name, raw_linked, "
            "original_abs_path) VALUES('h', 1, '2024-01-01', 2024, 1, 'r', 'n', 1, ?1)");
        ASSERT_TRUE(st && st->bind(1, (source / "raw" / "IMG.NEF").string()).run());
    }
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}),
              (source / "raw" / "IMG.NEF").string() +
                  " is one of your own RAW files, linked in place inside this vault. Orrerium never moves a linked "
                  "RAW file, so this vault cannot be moved.");
}

TEST_F(VaultMoveRefusals, TheNameIsTheRegisteredOneOrTheFoldersOwn) {
    auto reg = vaults::load_registry(home.data_home()).registry;
    reg.vaults[0].name = "Family Photos";
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    EXPECT_EQ(vaults::vault_name_for_path(reg.vaults, source.string() + "/"), "Family Photos");
    EXPECT_EQ(vaults::vault_name_for_path(reg.vaults, (source / ".." / "Family").string()), "Family Photos");
    EXPECT_EQ(vaults::vault_name_for_path(reg.vaults, (home.base() / "Vaults" / "family").string()), "family");
    EXPECT_EQ(vaults::vault_name_for_path(reg.vaults, "/media/you/Disk/Trip/"), "Trip");
    auto preview = c.call("vault_move_preview", {{"path", " " + source.string() + " "}});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["name"], "Family Photos");
    EXPECT_EQ((*preview)["destination"], (home.vault_parent() / "Family Photos").string());
    // A registered name that cannot be a folder's stops the move with the name check's sentence.
    reg.vaults[0].name = "Family/2024";
    ASSERT_TRUE(vaults::save_registry(home.data_home(), reg));
    EXPECT_EQ(refused("vault_move_preview", {{"path", source.string()}}),
              "A vault name cannot contain \u201c/\u201d. A name is one folder, not a path.");
}

// The move writes the vault's record with the name it started under once its copy is
// proven, so a rename meanwhile would be lost: it is refused while the move runs.
TEST_F(VaultMoveRefusals, ARenameWhileTheVaultIsMovingIsRefusedAndTheNameKept) {
    // Someone writing to the catalog holds the move at its first file, the catalog.
    auto writer = testing_support::fresh_catalog(source);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(c.call("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}}));
    ASSERT_EQ((*c.call("vault_move_status"))["active"], true);
    const std::string moving = "\u201cFamily\u201d is being moved. Wait until the move has finished, then rename it.";
    for (const std::string& path : {source.string(), source.string() + "/", " " + source.string() + " ",
                                    (source / ".." / "Family").string()}) {
        auto renamed = c.call("vault_rename", {{"path", path}, {"name", "Holiday"}});
        ASSERT_FALSE(renamed) << path;
        EXPECT_EQ(renamed.error(), moving) << path;
    }
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.vaults.at(0).name, "Family");
    ASSERT_TRUE(c.call("vault_move_pause"));
    ASSERT_TRUE(writer->exec("COMMIT"));
    *writer = catalog::Connection();
    for (int i = 0; i < 60000 && (*c.call("vault_move_status"))["active"].get<bool>(); ++i)
        std::this_thread::sleep_for(1ms);
    TearDown();
    ASSERT_EQ((*c.call("vault_move_status"))["phase"], "paused");

    // Paused, the record is the user's again.
    ASSERT_TRUE(c.call("vault_rename", {{"path", source.string()}, {"name", "Holiday"}}));
    EXPECT_EQ(vaults::load_registry(home.data_home()).registry.vaults.at(0).name, "Holiday");
}

TEST_F(VaultMoveRefusals, MovesToAnAddedDriveWhichItAddsAndFlagsRaisedBeforeDoNotStopIt) {
    ScopedEnv loose("ORRERIUM_ALLOW_ANY_FS", "1");
    // Raised while no move runs: changes nothing visible, and the next start clears them.
    EXPECT_EQ(*c.call("vault_move_stop"), Json(nullptr));
    EXPECT_EQ(*c.call("vault_move_pause"), Json(nullptr));
    const Json done = start({{"path", source.string()}, {"confirm", "MOVE"}, {"drive", drives.ram().string()}});
    ASSERT_EQ(done["phase"], "done") << done.dump();
    const fs::path dest = drives.ram() / "Orrerium" / "Family";
    EXPECT_EQ(done["destination"], dest.string());
    EXPECT_EQ(tree(dest), files);
    EXPECT_EQ(entries(source), std::vector<std::string>{"MOVED-TO.txt"});
    const auto roots = vaults::load_vault_roots(home.data_home()).roots;
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].drive, drives.ram().string());
    Json status = *c.call("vault_move_status");
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "phase", "name", "source", "destination", "files_done",
                                              "files_total", "bytes_done", "bytes_total", "eta_seconds", "refusal",
                                              "done_message"}));
}

// A move paused before its switch leaves the live catalog as every program expects it: another
// program that opens and closes the catalog meanwhile (a backup tool, the library check) finds
// it in use and leaves its log alone, and the next command here writes to it. (The move's own
// reads of the catalog file, by descriptors of their own, must not give up the locks this
// program's connections hold on it.)
TEST_F(VaultMove, APausedMoveLeavesTheLiveCatalogLockedForOtherPrograms) {
    build_vault(source, 3, 1000);
    open_vault();
    auto keeper = testing_support::fresh_catalog(source);
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(keeper->exec("INSERT INTO folders(path, norm_path) VALUES('/kept', '/kept')"));
    vaults::observe_copy([&](vaults::CopyPoint at, const fs::path& file) {
        if (at == vaults::CopyPoint::Placed && file.filename() != "catalog.db") (void)c.call("vault_move_pause");
    });
    testing_support::ConsistencyCheck consistency;
    consistency.checkpoint(source, c.state.settings_copy());
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}, {"drive", nullptr}});
    const Json s = wait_for_end();
    vaults::observe_copy({});
    ASSERT_EQ(s["phase"], "paused") << s.dump();

    const fs::path file = catalog::catalog_path(source);
    const std::string other = "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                              "c.execute('SELECT COUNT(*) FROM folders').fetchall(); c.close()\" '" +
                              file.string() + "'";
    ASSERT_EQ(std::system(other.c_str()), 0);
    EXPECT_TRUE(fs::exists(file.string() + "-wal"));
    // The connection that was open all along is the one that found its log gone.
    auto kept = keeper->exec("INSERT INTO folders(path, norm_path) VALUES('/still', '/still')");
    EXPECT_TRUE(kept) << kept.error();
    auto fresh = catalog::open_catalog(source);
    ASSERT_TRUE(fresh) << fresh.error();
    auto wrote = fresh->exec("INSERT INTO folders(path, norm_path) VALUES('/after', '/after')");
    EXPECT_TRUE(wrote) << wrote.error();
    consistency.finish(source, c.state.settings_copy());
}

// Another program (python3: a forked child would inherit this process's lock records) opens the
// catalog, reads it and closes it. Finding no lock of another process on it, it takes itself
// for the catalog's last user, folds the log into it and removes the log.
int another_program_reads(const fs::path& catalog) {
    const std::string command = "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                                "c.execute('SELECT COUNT(*) FROM folders').fetchall(); c.close()\" '" +
                                catalog.string() + "'";
    return std::system(command.c_str());
}

// The final check proves every old copy, the live catalog with them, and the old catalog and
// its index are then removed, while a connection here has them open: another program's close
// after the check still finds the catalog in use, and the connection keeps its locks.
TEST_F(VaultMove, TheFinalCheckAndTheRemovalLeaveTheLiveCatalogLockedForOtherPrograms) {
    const auto files = build_library(source, 3);
    open_vault();
    auto keeper = testing_support::fresh_catalog(source);
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(keeper->query_text("SELECT COUNT(*) FROM photos"));
    const fs::path file = catalog::catalog_path(source);
    // A second name of the index, outside the vault, tells whether the connection's lock on it
    // stays once the vault's name is gone.
    const fs::path index = vaults_dir.path() / "index-of-the-old-catalog";
    fs::create_hard_link(file.string() + "-shm", index);
    ASSERT_EQ(testing_support::this_process_holds_a_lock(index), std::optional<bool>(true));
    std::optional<bool> log_kept;
    vaults::observe_copy([&](vaults::CopyPoint at, const fs::path&) {
        // Every old copy proven, the switch recorded, nothing removed yet.
        if (at != vaults::CopyPoint::SwitchRecorded) return;
        log_kept = another_program_reads(file) == 0 && fs::exists(file.string() + "-wal");
    });
    ok("vault_move_start", {{"path", source.string()}, {"confirm", "MOVE"}, {"drive", nullptr}});
    const Json s = wait_for_end();
    vaults::observe_copy({});
    ASSERT_EQ(s["phase"], "done") << s.dump();
    EXPECT_EQ(log_kept, std::optional<bool>(true)) << "the log went while this program had the catalog open";
    EXPECT_EQ(tree(destination), files);
    EXPECT_EQ(entries(source), std::vector<std::string>{"MOVED-TO.txt"});
    EXPECT_EQ(testing_support::this_process_holds_a_lock(index), std::optional<bool>(true))
        << "removing the old catalog's index gave up the lock a connection here holds on it";
    *keeper = catalog::Connection();
    EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
}

// The launch settles a switch cut short, proving the old catalog, while a connection here has
// it open: another program's close afterwards leaves its log, and the connection still writes.
TEST_F(VaultMove, TheLaunchsSettlingOfASwitchLeavesTheOldCatalogLockedForOtherPrograms) {
    const auto files = build_library(source, 3);
    open_vault();
    const auto p = plan();
    ASSERT_TRUE(p);
    killed_at(*p, vaults::CopyPoint::SwitchRecorded);
    const fs::path file = catalog::catalog_path(source);
    auto keeper = catalog::Connection::open_existing(file);
    ASSERT_TRUE(keeper) << keeper.error();
    ASSERT_TRUE(keeper->query_text("SELECT COUNT(*) FROM photos"));

    std::vector<std::string> notes;
    const settings::Settings settled = launch(shm.data_home(), &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("was completed"), std::string::npos) << notes[0];
    EXPECT_EQ(settled.library_root, destination.string());

    ASSERT_EQ(another_program_reads(file), 0);
    EXPECT_TRUE(fs::exists(file.string() + "-wal")) << "the log went while this program had the catalog open";
    auto wrote = keeper->exec("INSERT INTO folders(path, norm_path) VALUES('/still', '/still')");
    EXPECT_TRUE(wrote) << wrote.error();
    c.state.replace_settings(settled);
    EXPECT_TRUE(testing_support::library_is_consistent(destination, c.state.settings_copy()));
}

}  // namespace
