// `ai_install_start` through the dispatcher with the real install body against the fake hub:
// the `ai-install` events a page would hear, the `ai-install-finished` text, the records in
// installed.json and what `ai_setup` then says; a pause and a second start that carries on
// with one Range request; a stop that leaves nothing behind. Also the development unit that
// points the test-only program at such a hub, with the values it must refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/aidownload.h"
#include "ai/hubsettings.h"
#include "ai/modelinstall.h"
#include "aiinstall/trial.h"
#include "hosts/dev_model_endpoint.h"
#include "platform/digest.h"
#include "support/fake_hub.h"
#include "support/library_test.h"
#include "support/recording_host.h"
#include "support/sr_model.h"
#include "support/temp_dir.h"

namespace aiinstall_command_test {

namespace fs = std::filesystem;
using core::Json;
using testing_support::FakeHub;
using testing_support::HubFile;

// Starts, pauses and stops installs by command name and checks the events, the files on disk and
// the fake hub's log. A command answers while the download goes on in the background; each event
// wakes the fixture, whose waits then look again at the recorded events or the progress. The
// download body and the stop and pause flags belong to the process, so the fixture sets the body
// before a test and resets them after it. The last two tests use no fixture and check the settings
// for a development hub.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallCommand : public testing_support::LibraryTest {
  protected:
    testing_support::TempDir tls;
    FakeHub fake{tls / "hub"};
    testing_support::RecordingHost events;
    std::mutex mutex;
    std::condition_variable changed;
    const aicatalog::CatalogModel* x2 = aicatalog::find_model("swin2sr-classical-x2-int8");
    const aicatalog::CatalogModel* x4 = aicatalog::find_model("swin2sr-realworld-x4");
    std::string x2_bytes = read(testing_support::rdn_models() / "x2.onnx");
    std::string x4_bytes = read(testing_support::rdn_models() / "x4.onnx");

    void SetUp() override {
        LibraryTest::SetUp();
        // Name and payload are ignored: the handler just wakes the waiter, which then tests its
        // own condition against the recorded state.
        events.on_emit = [this](std::string_view, const Json&) {
            std::lock_guard lock(mutex);
            changed.notify_all();
        };
        aidownload::set_download_body(modelinstall::download_body(fake.hub(), &aiinstall::trial_run));
    }
    void TearDown() override {
        // The order matters: a held answer is let go first so that the download can end, and the
        // wait gives it time to end before the body is taken out and the fixture's members, which
        // the download uses, are destroyed.
        fake.release_stalls();
        wait_for([] { return !aidownload::download_running().load(); });
        aidownload::set_download_body(nullptr);
        aidownload::stop_requested().store(false);
        aidownload::pause_requested().store(false);
    }
    fs::path models() const { return home.data_home() / "models"; }

    // Waits (at most 30 s, for a loaded machine) until `done` holds after an event.
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        // The mutex is not recursive and the event handler takes it, so it is given back while
        // done runs; a condition that emits an event, or waits for a thread that does, would
        // otherwise lock up. When the time is over the condition is tried once more, so false
        // means it did not hold even then.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] {
            lock.unlock();
            const bool d = done();
            lock.lock();
            return d;
        });
    }
    // The text of the next `ai-install-finished`.
    size_t finishes_seen = 0;
    // Each call takes the next event in line, so after a pause the second call waits for the
    // second install instead of reading the “paused” text again. On a timeout it records a failure
    // and returns an empty string rather than index past the end.
    std::string finished() {
        EXPECT_TRUE(wait_for([this] { return events.payloads("ai-install-finished").size() > finishes_seen; }));
        auto all = events.payloads("ai-install-finished");
        if (all.size() <= finishes_seen) return {};
        return all[finishes_seen++].get<std::string>();
    }
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (const auto& r : fake.log())
            if (r.path.find("/resolve/") != std::string::npos) out.push_back(r.header("Range"));
        return out;
    }
};

TEST_F(InstallCommand, InstallsTheEnhancerAndSaysSoThroughItsEvents) {
    fake.serve_model(*x2, {{"enhance.onnx", x2_bytes}});
    EXPECT_TRUE(ok("ai_install_start", {{"id", x2->id}}).is_null());
    EXPECT_EQ(finished(), fmt::format("installed {} bytes", x2_bytes.size()));
    EXPECT_FALSE(aidownload::download_running().load());

    // What the page heard, in order: getting ready, the file coming in, the trial, done.
    const auto heard = events.payloads("ai-install");
    // Repeats in a row are folded: preparing, downloading, downloading, checking becomes three
    // entries. A phase that came back later would still add an entry, so the comparison also
    // catches a step backwards.
    std::vector<std::string> phases;
    for (const auto& p : heard)
        if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"].get<std::string>());
    EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "downloading", "checking", "done"}));
    const Json last = ok("ai_install_progress");
    EXPECT_EQ(last["running"], false);
    EXPECT_EQ(last["model_id"], "swin2sr-classical-x2-int8");
    EXPECT_EQ(last["bytes_done"], x2_bytes.size());
    EXPECT_EQ(last["bytes_total"], x2_bytes.size());
    EXPECT_EQ(last["file_count"], 1);
    EXPECT_EQ(last["error"], "");
    EXPECT_EQ(last["message"],
              "“Everyday enhance” is installed, checked and working. It loaded on the processor and turned a 32×32 "
              "square into 64×64. How long it will take on one of your photos has not been measured on this computer.");

    // installed.json as a user's install leaves it; only the moment of the install varies.
    Json index = Json::parse(read(models() / "installed.json"));
    ASSERT_EQ(index["files"].size(), 1u);
    EXPECT_TRUE(index["files"][0]["installed_utc"].get<std::string>().ends_with("Z"));
    index["files"][0]["installed_utc"] = "-";
    const std::string blake3 = *platform::blake3_file(models() / "swin2sr-classical-x2-int8" / "enhance.onnx");
    // Doubled braces stand for literal ones in fmt. The revision is passed twice, once for the
    // path in source_url and once for its own field.
    const Json golden = Json::parse(fmt::format(
        R"({{"files":[{{"model_id":"swin2sr-classical-x2-int8","file_name":"enhance.onnx","bytes":{},"sha256":"{}",)"
        R"("blake3":"{}","hash_source":"published_sha256","source_url":"{}/{}/resolve/{}/onnx/model_quantized.onnx",)"
        R"("revision":"{}","installed_utc":"-"}}],"active_search_model":null,)"
        R"("active_enhance_model":"swin2sr-classical-x2-int8"}})",
        x2_bytes.size(), testing_support::hub_sha256(x2_bytes), blake3, fake.url(""), x2->repo, x2->revision, x2->revision));
    EXPECT_EQ(index, golden) << index.dump(2);

    const Json setup = ok("ai_setup");
    EXPECT_EQ(setup["active_enhance_model_id"], "swin2sr-classical-x2-int8");
    for (const auto& m : setup["models"])
        EXPECT_EQ(m["state"], m["id"] == "swin2sr-classical-x2-int8" ? "ready" : "not_installed") << m["id"];
}

TEST_F(InstallCommand, APauseKeepsWhatCameAndTheNextStartCarriesOnFromThere) {
    fake.serve_model(*x2, {{"enhance.onnx", x2_bytes}}, [](const std::string&, HubFile& f) { f.drip_after = 4096; });
    EXPECT_TRUE(ok("ai_install_start", {{"id", x2->id}}).is_null());
    // Pausing earlier could leave nothing saved, and the second start would then have no range to
    // ask for.
    ASSERT_TRUE(wait_for([this] {
        const auto p = aidownload::progress_copy();
        return p.phase == "downloading" && p.file_bytes_done >= 4096;
    }));
    EXPECT_TRUE(ok("ai_install_pause").is_null());
    const std::string paused = finished();
    ASSERT_TRUE(paused.starts_with("paused with ")) << paused;
    // “paused with ” is 12 characters long, and stoull stops at the first character that is no
    // digit, so “paused with 5000 bytes” would give 5000. It throws where no number follows, hence
    // the check of the prefix first.
    const uint64_t saved = std::stoull(paused.substr(12));
    EXPECT_GE(saved, 4096u);
    EXPECT_LT(saved, x2_bytes.size());
    EXPECT_EQ(ok("ai_install_progress")["phase"], "paused");
    // The number in the message must be the size on disk, because the second start is expected to
    // ask from exactly that offset.
    EXPECT_EQ(fs::file_size(models() / "swin2sr-classical-x2-int8" / "enhance.onnx.part"), saved);

    fake.serve_model(*x2, {{"enhance.onnx", x2_bytes}});
    fake.clear_log();
    EXPECT_TRUE(ok("ai_install_start", {{"id", x2->id}}).is_null());
    // The full size is reported although this start fetched just the rest. With 4096 bytes saved,
    // its one request would carry “bytes=4096-”.
    EXPECT_EQ(finished(), fmt::format("installed {} bytes", x2_bytes.size()));
    EXPECT_EQ(ranges(), std::vector<std::string>{fmt::format("bytes={}-", saved)}) << "one ranged request for the rest";
    EXPECT_EQ(read(models() / "swin2sr-classical-x2-int8" / "enhance.onnx"), x2_bytes);
}

TEST_F(InstallCommand, AStopLeavesNothingOfThisDownloadBehind) {
    fake.serve_model(*x2, {{"enhance.onnx", x2_bytes}});
    ASSERT_TRUE(ok("ai_install_start", {{"id", x2->id}}).is_null());
    ASSERT_EQ(finished(), fmt::format("installed {} bytes", x2_bytes.size()));

    fake.serve_model(*x4, {{"enhance.onnx", x4_bytes}}, [](const std::string&, HubFile& f) { f.drip_after = 4096; });
    EXPECT_TRUE(ok("ai_install_start", {{"id", x4->id}}).is_null());
    // Refused even though x2 is not the model being fetched. The call follows the start directly,
    // so the download must already count as running when the start answers, not once its first
    // bytes arrive.
    EXPECT_EQ(refused("ai_model_delete", {{"id", x2->id}}), "A download is running. Stop it before removing a model.");
    ASSERT_TRUE(wait_for([this] { return aidownload::progress_copy().file_bytes_done >= 4096; }));
    EXPECT_TRUE(ok("ai_install_cancel").is_null());
    EXPECT_EQ(finished(), "stopped, nothing left behind");
    EXPECT_EQ(ok("ai_install_progress")["phase"], "cancelled");
    EXPECT_FALSE(fs::exists(models() / "swin2sr-realworld-x4" / "enhance.onnx.part"));
    EXPECT_FALSE(fs::exists(models() / "swin2sr-realworld-x4" / "enhance.onnx"));
    // The model installed before is untouched.
    EXPECT_EQ(read(models() / "swin2sr-classical-x2-int8" / "enhance.onnx"), x2_bytes);
    EXPECT_EQ(aicatalog::read_installed_index(models()).files.size(), 1u);
}

TEST(DevelopmentHub, TakesOnlyAnHttpsOriginOfThisComputerWithItsAuthority) {
    testing_support::TempDir dir;
    const fs::path ca = dir / "ca.pem";
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
    fs::create_directories(dir / "folder");

    // The answer has two layers: the outer one says whether the settings were acceptable, the
    // inner one whether they name a hub. With nothing set, the outer holds and the inner is empty.
    auto none = devmodel::development_hub(nullptr, nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << "no endpoint: the publisher as shipped";

    auto hub = devmodel::development_hub("https://127.0.0.1:4431/", ca.c_str());
    ASSERT_TRUE(hub && *hub) << (hub ? "" : hub.error());
    // The trailing slash is dropped, so paths can be added with a slash of their own; the host
    // below carries no port.
    EXPECT_EQ((*hub)->base, "https://127.0.0.1:4431");
    EXPECT_EQ((*hub)->hosts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ((*hub)->ca_file, ca.string());
    EXPECT_TRUE((*hub)->resolve.empty());

    const std::string folder = (dir / "folder").string(), missing = (dir / "nothing.pem").string();
    struct Case {
        const char* endpoint;
        std::string ca;
        const char* says;
    };
    // “127.0.0.1.example” starts with this computer's address but is another host, so comparing
    // the beginning alone would let it in. The last three rows use an endpoint that is accepted
    // above, which leaves the CA path as the reason.
    const std::vector<Case> refused{
        {"http://127.0.0.1:4431", ca.string(), "must be an https address"},
        {"https://huggingface.co.evil.example", ca.string(), "must name this computer"},
        {"https://127.0.0.1.example:4431", ca.string(), "must name this computer"},
        {"https://user@127.0.0.1:4431", ca.string(), "without a path"},
        {"https://127.0.0.1:4431/mirror", ca.string(), "without a path"},
        {"https://127.0.0.1:4431?x=1", ca.string(), "without a path"},
        {"not an address", ca.string(), "ORRERIUM_DEV_MODEL_ENDPOINT"},
        {"https://127.0.0.1:4431", "", "ORRERIUM_DEV_MODEL_CA"},
        {"https://127.0.0.1:4431", missing, "ORRERIUM_DEV_MODEL_CA"},
        {"https://127.0.0.1:4431", folder, "ORRERIUM_DEV_MODEL_CA"},
    };
    for (const auto& c : refused) {
        auto got = devmodel::development_hub(c.endpoint, c.ca.c_str());
        ASSERT_FALSE(got) << c.endpoint << " with " << c.ca;
        EXPECT_NE(got.error().find(c.says), std::string::npos) << c.endpoint << ": " << got.error();
    }
}

TEST(DevelopmentHub, StandsInForThePublisherOnlyWhileSetAndTheAiPageNamesIt) {
    hubsettings::Hub hub;
    hub.base = "https://127.0.0.1:4431";
    hub.hosts = {"127.0.0.1"};
    // The override holds for the whole process until nullopt clears it; left set, it would change
    // the hub that later tests see.
    hubsettings::set_hub_for_tests(hub);
    EXPECT_EQ(aicatalog::hub_endpoint(), "https://127.0.0.1:4431");
    EXPECT_EQ(aicatalog::download_origin().endpoint, "https://127.0.0.1:4431");
    hubsettings::set_hub_for_tests(std::nullopt);
    EXPECT_EQ(aicatalog::hub_endpoint(), "https://huggingface.co");
    EXPECT_EQ(hubsettings::publisher_hub().hosts, (std::vector<std::string>{"huggingface.co", "hf.co"}));
}

}  // namespace aiinstall_command_test
