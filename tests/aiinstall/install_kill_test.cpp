// A model's install killed once one of its files has taken its name and before installed.json
// records it, then the program's commands started again on the same data home: the model is
// not offered as ready, the install asked again finishes it with each file as the hub lists
// it, nothing in the model's folder is left that no record names, and what another program
// keeps in the models folder stays as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/aidownload.h"
#include "ai/hubtransport.h"
#include "ai/modelinstall.h"
#include "aiinstall/trial.h"
#include "support/fake_hub.h"
#include "support/library_test.h"
#include "support/recording_host.h"
#include "support/search_model.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace aiinstall_kill_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::FakeHub;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallKill : public testing_support::LibraryTest {
  protected:
    testing_support::TempDir tls;
    FakeHub fake{tls / "hub"};
    testing_support::RecordingHost events;
    std::mutex mutex;
    std::condition_variable changed;
    const aicatalog::CatalogModel* clip = aicatalog::find_model("clip-vit-b32-int8");
    std::map<std::string, std::string> served;

    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_NE(clip, nullptr);
        ASSERT_GE(clip->files.size(), 2u) << "the kill between files needs a model of several files";
        for (const auto& f : clip->files)
            served[std::string(f.file_name)] = read(testing_support::colour_encoders() / std::string(f.file_name));
        fake.serve_model(*clip, served);
        events.on_emit = [this](std::string_view, const Json&) {
            std::lock_guard lock(mutex);
            changed.notify_all();
        };
    }
    void TearDown() override {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [] { return !aidownload::download_running().load(); });
        lock.unlock();
        aidownload::set_download_body(nullptr);
        LibraryTest::TearDown();
    }
    fs::path models() const { return home.data_home() / "models"; }
    fs::path folder() const { return models() / std::string(clip->id); }

    // The install as the program runs it, in a child killed the moment its `nth` file is in
    // place: that file has its name, and no record yet says what it holds.
    void install_killed_at_file(int nth) {
        testing_support::settle_threads_before_fork();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int placed = 0;
            modelinstall::observe_file_placed([&] {
                if (++placed == nth) ::raise(SIGKILL);
            });
            auto client = hubtransport::DownloadClient::build(fake.hub());
            std::atomic<bool> cancel{false}, pause{false};
            modelinstall::InstallRun run{client, fake.url(""), models(), *clip, std::nullopt, {}, cancel, pause,
                                         &aiinstall::trial_run};
            (void)modelinstall::install_model(run);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;
    }
    std::string state_shown() {
        const Json setup = ok("ai_setup");
        for (const auto& m : setup["models"])
            if (m["id"] == std::string(clip->id)) return m["state"].get<std::string>();
        return "not listed";
    }
    std::string install_again() {
        aidownload::set_download_body(modelinstall::download_body(fake.hub(), &aiinstall::trial_run));
        const size_t before = events.payloads("ai-install-finished").size();
        if (!ok("ai_install_start", {{"id", clip->id}}).is_null()) return "refused";
        std::unique_lock lock(mutex);
        const bool came = changed.wait_for(lock, std::chrono::seconds(60), [&] {
            lock.unlock();
            const bool d = events.payloads("ai-install-finished").size() > before;
            lock.lock();
            return d;
        });
        if (!came) return "no answer";
        return events.payloads("ai-install-finished").at(before).get<std::string>();
    }
};

TEST_F(InstallKill, AnInstallKilledOnceAFileIsPlacedIsNotReadyAndTheNextInstallFinishesIt) {
    const int count = static_cast<int>(clip->files.size());
    const struct {
        const char* name;
        int nth;
    } cases[] = {{"killed at its first file", 1}, {"killed at its last file", count}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file another program keeps beside the models: no install or removal is its owner.
        fs::create_directories(models() / "someone-else");
        std::ofstream(models() / "someone-else" / "notes.txt") << "kept by another program";
        std::ofstream(models() / "readme.txt") << "not Orrerium's";

        before_act();
        install_killed_at_file(c.nth);
        if (HasFatalFailure()) return;
        const std::string placed(clip->files[static_cast<size_t>(c.nth - 1)].file_name);
        ASSERT_EQ(read(folder() / placed), served.at(placed)) << "the kill came before the file took its name";

        // Started again: its files are not all vouched for, so the model is not ready to use.
        const std::string shown = state_shown();
        EXPECT_NE(shown, "ready");
        EXPECT_NE(shown, "not listed");
        EXPECT_NE(aicatalog::model_state(models(), *clip, aicatalog::read_installed_index(models())).state,
                  aicatalog::InstallState::Ready);

        // Asked again, the install fetches what no record vouches for and keeps what one does.
        uint64_t unrecorded = 0;
        for (int i = c.nth - 1; i < count; ++i) unrecorded += served.at(std::string(clip->files[static_cast<size_t>(i)].file_name)).size();
        EXPECT_EQ(install_again(), fmt::format("installed {} bytes", unrecorded));
        EXPECT_EQ(state_shown(), "ready");

        const auto index = aicatalog::read_installed_index(models());
        EXPECT_FALSE(aicatalog::is_untried(index, clip->id));
        EXPECT_EQ(index.active_search_model, clip->id);
        std::set<std::string> recorded;
        for (const auto& r : index.files) {
            if (r.model_id != clip->id) continue;
            EXPECT_TRUE(recorded.insert(r.file_name).second) << r.file_name << " recorded twice";
            EXPECT_EQ(r.sha256, testing_support::hub_sha256(served.at(r.file_name))) << r.file_name;
            EXPECT_EQ(testing_support::hub_sha256(read(folder() / r.file_name)), r.sha256) << r.file_name;
        }
        EXPECT_EQ(recorded.size(), clip->files.size());
        for (const auto& entry : fs::directory_iterator(folder()))
            EXPECT_TRUE(recorded.contains(entry.path().filename().string()))
                << entry.path().filename() << " is in the model's folder and no record names it";

        EXPECT_EQ(read(models() / "someone-else" / "notes.txt"), "kept by another program");
        EXPECT_EQ(read(models() / "readme.txt"), "not Orrerium's");

        // The next case starts with nothing of the model.
        (void)ok("ai_model_delete", {{"id", clip->id}});
        ASSERT_FALSE(fs::exists(folder()));
    }
}

}  // namespace aiinstall_kill_test
