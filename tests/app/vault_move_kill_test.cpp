// The real program moving a vault to another file system, killed at chosen and at random points
// of its copy, its switch between the registry and the settings, and its removal of the old
// copies, then started again: after every start one vault is listed, where the settings say
// the library is; photos are imported at the new place whenever it is the live one; and the
// move, started again with the old path, finishes. Every photo of both places is in the library
// under its row, nothing stays at the old place but the note saying where the vault went (and,
// before the end, old copies proven by the move's journal), and the library passes its check.
//
// The library starts in the Pictures folder on the temporary folder's disk; then Pictures is
// pointed at the shared-memory tmpfs (the user's XDG_PICTURES_DIR), so the default vault place,
// where the move goes, is on another file system.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "../importplan/go_fixtures.h"
#include "catalog/catalog.h"
#include "core/json.h"
#include "core/paths.h"
#include "library/move_intent.h"
#include "platform/digest.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/fresh_catalog.h"
#include "support/library_consistency.h"
#include "support/program.h"
#include "support/program_settings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vaults/move_journal.h"
#include "vaults/records.h"

namespace app_vault_move_kill_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string digest_of(const std::string& bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A running program: its bridge, and its standard error read as it goes.
class Running {
  public:
    explicit Running(const fs::path& home) {
        program_ = testing_support::start_program(home, {"--no-window", "--port", "0"});
        drain_ = std::thread([this] { errors_ = testing_support::read_all_errors(program_); });
        const auto link = testing_support::find_key_link(testing_support::read_line(program_.out));
        if (!link) return;
        port_ = link->port;
        headers_ = {{"Cookie", "orrerium_key=" + link->key}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
    }
    ~Running() { end(SIGKILL); }
    bool started() const { return port_ > 0; }

    // The answer of a command (its JSON), or its refusal as {"refused": sentence}.
    Json call(const std::string& name, const Json& args = Json::object()) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60, 0);
        auto answer = c.Post("/ipc/" + name, headers_, args.dump(), "application/json");
        if (!answer) return Json{{"refused", "no answer"}};
        const Json body = Json::parse(answer->body, nullptr, false);
        if (answer->status != 200) return Json{{"refused", body.is_string() ? body.get<std::string>() : answer->body}};
        return body;
    }
    // Until the program has ended by itself (a crash point), or `timeout`.
    bool ended_within(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(program_.pid, &status, WNOHANG) == program_.pid) {
                program_.pid = -1;
                close();
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    int end(int signal) {
        if (program_.pid <= 0) {
            close();
            return 0;
        }
        ::kill(program_.pid, signal);
        const int code = testing_support::wait_exit(program_.pid);
        program_.pid = -1;
        close();
        return code;
    }
    const std::string& errors() const { return errors_; }

  private:
    void close() {
        if (drain_.joinable()) drain_.join();
        if (program_.out) std::fclose(program_.out);
        if (program_.err_fd >= 0) ::close(program_.err_fd);
        program_.out = nullptr;
        program_.err_fd = -1;
    }
    testing_support::Program program_;
    std::thread drain_;
    std::string errors_;
    int port_ = 0;
    httplib::Headers headers_;
};

class VaultMoveKill : public ::testing::Test {
  protected:
    testing_support::TempDir tmp;
    testing_support::ScopedEnv any_fs{"ORRERIUM_ALLOW_ANY_FS", "1"};
    fs::path home = tmp / "home";
    fs::path shm;  // this test's folder on the other file system
    std::string name;
    fs::path old_place;
    fs::path new_place;
    std::map<std::string, std::string> imported;  // the bytes of every photo imported, by digest
    int cards = 0;

    void SetUp() override {
        struct stat a {}, b {};
        if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
            ::access("/dev/shm", W_OK) != 0)
            GTEST_SKIP() << "no second file system to move a vault to";
        char pattern[] = "/dev/shm/orrerium-vaultkill-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        shm = pattern;
        name = "Trip " + shm.filename().string().substr(std::string("orrerium-vaultkill-").size());
        old_place = home / "Pictures" / "Orrerium" / name;
        new_place = shm / "Pictures" / "Orrerium" / name;
        ASSERT_TRUE(testing_support::fresh_catalog(old_place));
        settings::Settings s;
        s.library_root = old_place.string();
        s.governor.disk_floor_enforced = false;
        ASSERT_TRUE(testing_support::save_program_settings(home, s));
    }
    void TearDown() override {
        std::error_code ec;
        if (!shm.empty()) fs::remove_all(shm, ec);
    }

    // Pictures on the other file system from now on: the default vault place moves there.
    void pictures_elsewhere() {
        fs::create_directories(home / ".config");
        std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << (shm / "Pictures").string()
                                                           << "\"\n";
    }

    std::string sql_text(const fs::path& library, const std::string& sql) {
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        if (!conn) return "<no catalog>";
        (void)conn->set_busy_timeout(5000);
        auto t = conn->query_text(sql);
        return t && *t ? **t : std::string();
    }
    bool idle(const fs::path& library) {
        return sql_text(library, "SELECT COUNT(*) FROM jobs WHERE state IN ('queued','running')") == "0";
    }
    void wait_idle(const fs::path& library) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!idle(library) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(idle(library)) << "a job did not end";
    }

    // A card of `count` new pictures imported into the live library, as the import card does.
    void import_card(Running& run, const fs::path& library, int count) {
        const fs::path card = tmp / fmt::format("card {}", ++cards);
        for (int i = 0; i < count; ++i) {
            const fs::path p = card / fmt::format("IMG_{:04}.JPG", i);
            go_fixtures::camera_jpeg(p, 5000 + 100 * static_cast<unsigned>(cards) + static_cast<unsigned>(i),
                                     "2024:03:07 10:00:00");
            const std::string bytes = read(p);
            imported[digest_of(bytes)] = bytes;
        }
        const Json entry = run.call("queue_add", {{"path", card.string()}});
        ASSERT_FALSE(entry.is_object() && entry.contains("refused")) << entry.dump();
        const int64_t id = entry.is_number() ? entry.get<int64_t>() : entry.value("id", int64_t{0});
        const Json scan = run.call("import_plan_scan", {{"entryId", id}, {"entryKind", "folder"}});
        ASSERT_FALSE(scan.is_object() && scan.contains("refused")) << scan.dump();
        wait_idle(library);
        // The scan's job row can read ended while the scan still holds the work gate for its
        // last writes; on a busy machine the Go would be refused meanwhile.
        const auto gate_until = std::chrono::steady_clock::now() + 120s;
        while (run.call("gate_status").value("held", false) && std::chrono::steady_clock::now() < gate_until)
            std::this_thread::sleep_for(20ms);
        const std::string plan = sql_text(library, fmt::format("SELECT id FROM dup_plans WHERE kind='import' AND "
                                                               "json_extract(source_json,'$.entry_id')={} ORDER BY id "
                                                               "DESC LIMIT 1",
                                                               id));
        ASSERT_FALSE(plan.empty());
        const Json go = run.call("import_plan_go", {{"planId", std::stoll(plan)}, {"transferMode", "copy"}});
        ASSERT_FALSE(go.is_object() && go.contains("refused")) << go.dump();
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until &&
               (sql_text(library, fmt::format("SELECT COUNT(*) FROM dup_plan_files WHERE plan_id={} AND state IN "
                                              "('planned','condemned','staged')",
                                              plan)) != "0" ||
                !idle(library)))
            std::this_thread::sleep_for(20ms);
        wait_idle(library);
    }

    // The program's own answers after a start: the vault listed once, where the settings say
    // the library is. That place.
    fs::path live_place(Running& run) {
        const Json list = run.call("vault_list");
        int listed = 0;
        std::string where;
        for (const auto& v : list)
            if (v.value("name", "") == name) {
                ++listed;
                where = v.value("path", "");
            }
        EXPECT_EQ(listed, 1) << "the vault is listed " << listed << " times: " << list.dump();
        const Json s = run.call("get_settings");
        const std::string root = s.value("library_root", "");
        EXPECT_EQ(core::normalize_path(root), core::normalize_path(where)) << "the settings and the list disagree";
        EXPECT_TRUE(root == old_place.string() || root == new_place.string()) << root;
        return root;
    }

    // Every photo imported so far has its row in the library; the library passes its check.
    void all_in(const fs::path& library, const std::string& when) {
        SCOPED_TRACE(when);
        std::set<std::string> rows;
        auto conn = catalog::Connection::open_existing(catalog::catalog_path(library));
        ASSERT_TRUE(conn);
        (void)conn->set_busy_timeout(5000);
        auto st = conn->prepare("SELECT hash FROM photos");
        ASSERT_TRUE(st);
        while (auto row = st->step()) {
            if (!*row) break;
            rows.insert(st->column_text(0));
        }
        for (const auto& [digest, bytes] : imported) EXPECT_TRUE(rows.contains(digest)) << "a photo has no row";
        EXPECT_EQ(rows.size(), imported.size());
        settings::Settings s;
        s.library_root = library.string();
        for (const auto& d : testing_support::library_discrepancies(library, s))
            ADD_FAILURE() << "the library is not consistent with its catalog: " << d;
    }

    // Nothing at the old place but what the move proved it copied (the old copies still to go),
    // and the note.
    void old_place_holds_only_proven_copies() {
        if (!fs::exists(old_place)) return;
        fs::path journal;
        for (const auto& e : fs::directory_iterator(home / ".local/share/Orrerium/journals"))
            if (e.path().filename().string().starts_with("vault-move-") && e.path().extension() == ".jsonl")
                journal = e.path();
        const auto proofs = journal.empty() ? vaults::MoveProofs{} : vaults::read_move_journal(journal).proofs;
        for (const auto& e : fs::recursive_directory_iterator(old_place)) {
            if (!e.is_regular_file()) continue;
            const std::string rel = e.path().lexically_relative(old_place).generic_string();
            if (rel == "MOVED-TO.txt" || rel.ends_with("catalog.db-wal") || rel.ends_with("catalog.db-shm")) continue;
            const auto proof = proofs.find(rel);
            EXPECT_TRUE(proof != proofs.end() && proof->second.hash == digest_of(read(e.path())))
                << rel << " is at the old place and is not a copy the move proved";
        }
    }

    // Starts the move with the old path, as the page does, and waits for its end.
    Json move(Running& run) {
        const Json started =
            run.call("vault_move_start", {{"path", old_place.string()}, {"confirm", "MOVE"}, {"drive", nullptr}});
        if (started.is_object() && started.contains("refused")) return started;
        const auto until = std::chrono::steady_clock::now() + 120s;
        Json status;
        while (std::chrono::steady_clock::now() < until) {
            status = run.call("vault_move_status");
            if (status.is_object() && status.contains("refused")) return status;  // the program ended
            if (!status.value("active", false)) break;
            std::this_thread::sleep_for(10ms);
        }
        return status;
    }

    // The last start: the move finished from the old path; everything in its place.
    void finish() {
        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        (void)live_place(run);
        // A move whose journal is still open is finished; one that ended before needs nothing.
        bool open = false;
        for (const auto& e : fs::directory_iterator(home / ".local/share/Orrerium/journals"))
            open |= e.path().filename().string().starts_with("vault-move-") && e.path().extension() == ".jsonl";
        if (open) {
            const Json done = move(run);
            ASSERT_EQ(done.value("phase", ""), "done") << done.dump() << run.errors();
        }
        EXPECT_EQ(live_place(run), new_place);
        const Json interrupted = run.call("interrupted_work");  // kept: a loop over a temporary's member reads freed memory
        for (const auto& w : interrupted["work"]) EXPECT_NE(w.value("kind", ""), "vault_move") << w.dump();
        EXPECT_EQ(run.end(SIGTERM), 0) << run.errors();
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(old_place))
            left.push_back(e.path().lexically_relative(old_place).string());
        EXPECT_EQ(left, std::vector<std::string>{"MOVED-TO.txt"});
        all_in(new_place, "after the move finished");
        const auto reg = vaults::load_registry(home / ".local/share/Orrerium").registry;
        int records = 0;
        for (const auto& v : reg.vaults) records += v.name == name;
        EXPECT_EQ(records, 1);
        // The switch's record in the data home ended with it.
        auto store = move_intent::open_home_store(home / ".local/share/Orrerium", /*make=*/false);
        ASSERT_TRUE(store) << store.error();
        if (store->handle()) EXPECT_TRUE(move_intent::pending(*store)->empty());
    }

    void killed_in_the_switch(const char* point);

    // The first photos, imported while the library is in the disk's Pictures folder.
    void first_photos(int count) {
        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        import_card(run, old_place, count);
        EXPECT_EQ(run.end(SIGTERM), 0) << run.errors();
        pictures_elsewhere();
    }
};

// Killed at `point` of the switch: the next start lists one vault, at the new place, and says
// what is left; photos imported there stay through the end of the move.
void VaultMoveKill::killed_in_the_switch(const char* point) {
    first_photos(8);
    {
        testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", point);
        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        (void)move(run);
        ASSERT_TRUE(run.ended_within(60s)) << "the move did not reach the switch";
    }
    {
        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        EXPECT_EQ(live_place(run), new_place);
        const Json work = run.call("interrupted_work")["work"];
        ASSERT_EQ(work.size(), 1u) << work.dump();
        EXPECT_EQ(work[0]["kind"], "vault_move");
        EXPECT_EQ(work[0]["switched"], true);
        old_place_holds_only_proven_copies();
        all_in(new_place, "after the launch");
        import_card(run, new_place, 3);
        EXPECT_EQ(run.end(SIGTERM), 0) << run.errors();
    }
    finish();
}

TEST_F(VaultMoveKill, KilledBetweenTheRegistryAndTheSettingsOneVaultIsListedAndTheMoveFinishes) {
    killed_in_the_switch("vault_move.registry_switched:1");
}

// Recorded in the data home's store, nothing of the switch written and the journal not told.
TEST_F(VaultMoveKill, KilledOnceTheSwitchIsRecordedBeforeItsFirstStepOneVaultIsListedAndTheMoveFinishes) {
    killed_in_the_switch("vault_move.switch_recorded:1");
}

// Killed at random points (a seed picks them; ORRERIUM_KILL_SEED replays one), two kills in a
// row, each followed by a start that checks the library and imports at the new place when it
// is the live one.
TEST_F(VaultMoveKill, KilledAtRandomPointsOfItsCopySwitchAndRemovalLosesNothing) {
    const char* seed_text = std::getenv("ORRERIUM_KILL_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(std::stoul(seed_text)) : std::random_device{}();
    SCOPED_TRACE("ORRERIUM_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    first_photos(10);
    for (int round = 0; round < 2; ++round) {
        const std::vector<std::string> points = {
            fmt::format("vault_move.placed:{}", 1 + random() % 12),
            "vault_move.switch_recorded:1",
            "vault_move.switch_begun:1",
            "vault_move.registry_switched:1",
            fmt::format("vault_move.old_copy_removed:{}", 1 + random() % 6),
        };
        const std::string point = points[random() % points.size()];
        SCOPED_TRACE(fmt::format("kill {} at {}", round + 1, point));
        {
            testing_support::ScopedEnv crash("ORRERIUM_CRASH_AT", point);
            Running run(home);
            ASSERT_TRUE(run.started()) << run.errors();
            (void)move(run);
            // The first kill always reaches its point. A later point the move no longer reaches
            // (it finished, or the first kill passed it): killed a moment later all the same.
            if (round == 0) {
                EXPECT_TRUE(run.ended_within(60s)) << "the move did not reach " << point;
            } else if (!run.ended_within(2s)) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
                run.end(SIGKILL);
            }
        }
        Running run(home);
        ASSERT_TRUE(run.started()) << run.errors();
        const fs::path live = live_place(run);
        all_in(live, "after the launch");
        if (live == new_place) {
            old_place_holds_only_proven_copies();
            import_card(run, new_place, 2);
            all_in(new_place, "after an import at the new place");
        } else {
            EXPECT_TRUE(fs::exists(old_place / ".orrerium" / "catalog.db")) << "the old place is the vault";
        }
        EXPECT_EQ(run.end(SIGTERM), 0) << run.errors();
    }
    finish();
}

}  // namespace app_vault_move_kill_test
