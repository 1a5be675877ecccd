// Real small models installed from a fake HTTPS hub by the catalog's own entries: the colour
// search encoders with their tokenizer, and the trained RDN super-resolution network in
// place of each enhancer. The trial run opens and runs what arrived; the records, the
// summaries and the first active model of each kind are what a user's install leaves.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "ai/hubtransport.h"
#include "ai/modelinstall.h"
#include "aiinstall/trial.h"
#include "platform/digest.h"
#include "support/fake_hub.h"
#include "support/search_model.h"
#include "support/sr_model.h"
#include "support/temp_dir.h"

namespace aiinstall_real_models_test {

namespace fs = std::filesystem;
using testing_support::FakeHub;
using testing_support::HubFile;
using testing_support::TempDir;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string sha256_of(const std::string& bytes) { return testing_support::hub_sha256(bytes); }

struct RealInstall : ::testing::Test {
    TempDir dir;
    FakeHub fake{dir / "tls"};
    fs::path models = dir / "models";
    hubtransport::DownloadClient client = hubtransport::DownloadClient::build(fake.hub());
    std::atomic<bool> cancel{false}, pause{false};
    std::vector<aidownload::InstallProgress> events;

    void serve(const aicatalog::CatalogModel& m, const std::map<std::string, std::string>& files) {
        fake.serve_model(m, files);
    }
    aidownload::Outcome install(const aicatalog::CatalogModel& m) {
        events.clear();
        modelinstall::InstallRun run{client, fake.url(""), models, m, std::nullopt,
                                     [&](const aidownload::InstallProgress& p) { events.push_back(p); },
                                     cancel, pause, &aiinstall::trial_run};
        return modelinstall::install_model(run);
    }
};

TEST_F(RealInstall, TheColourSearchModelInstallsRunsAndBecomesTheSearchChoice) {
    const auto* m = aicatalog::find_model("clip-vit-b32-int8");
    ASSERT_NE(m, nullptr);
    std::map<std::string, std::string> files;
    for (const auto& f : m->files) files[std::string(f.file_name)] = read(testing_support::colour_encoders() / std::string(f.file_name));
    serve(*m, files);
    auto outcome = install(*m);
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(outcome)) << aidownload::finished_text(outcome);
    EXPECT_EQ(events.back().message,
              "“Everyday search” is installed, checked and working. It loaded on the processor and answered with 512 "
              "numbers per photo. How fast it will index your library has not been measured on this computer. "
              "tokenizer.json carried no published checksum, so Orrerium recorded the checksum of what it received and "
              "will refuse anything different from now on.");
    const auto index = aicatalog::read_installed_index(models);
    EXPECT_EQ(index.active_search_model, "clip-vit-b32-int8");
    ASSERT_EQ(index.files.size(), 3u);
    for (const auto& r : index.files) {
        EXPECT_EQ(r.sha256, sha256_of(files.at(r.file_name))) << r.file_name;
        EXPECT_EQ(r.source_url, fmt::format("{}/{}/resolve/{}/{}", fake.url(""), m->repo, m->revision,
                                            r.file_name == "tokenizer.json" ? "tokenizer.json"
                                            : r.file_name == "vision.onnx"   ? "onnx/vision_model_quantized.onnx"
                                                                             : "onnx/text_model_quantized.onnx"));
    }
    EXPECT_EQ(aicatalog::model_state(models, *m, index).state, aicatalog::InstallState::Ready);
}

TEST_F(RealInstall, TheTrainedEnhancersInstallAndTheFirstStaysChosen) {
    const auto* x2 = aicatalog::find_model("swin2sr-classical-x2-int8");
    const auto* x4 = aicatalog::find_model("swin2sr-realworld-x4");
    ASSERT_TRUE(x2 && x4);
    serve(*x2, {{"enhance.onnx", read(testing_support::rdn_models() / "x2.onnx")}});
    serve(*x4, {{"enhance.onnx", read(testing_support::rdn_models() / "x4.onnx")}});
    auto first = install(*x2);
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(first)) << aidownload::finished_text(first);
    EXPECT_EQ(events.back().message,
              "“Everyday enhance” is installed, checked and working. It loaded on the processor and turned a 32×32 "
              "square into 64×64. How long it will take on one of your photos has not been measured on this computer.");
    auto second = install(*x4);
    ASSERT_TRUE(std::holds_alternative<aidownload::Installed>(second)) << aidownload::finished_text(second);
    EXPECT_NE(events.back().message.find("turned a 32×32 square into 128×128"), std::string::npos) << events.back().message;
    const auto index = aicatalog::read_installed_index(models);
    EXPECT_EQ(index.active_enhance_model, "swin2sr-classical-x2-int8");
    EXPECT_FALSE(index.active_search_model.has_value());
    EXPECT_EQ(index.files.size(), 2u);
}

TEST_F(RealInstall, AModelThatWillNotRunIsRemoved) {
    const auto* x2 = aicatalog::find_model("swin2sr-classical-x2-int8");
    serve(*x2, {{"enhance.onnx", std::string(5000, 'n')}});
    auto outcome = install(*x2);
    ASSERT_TRUE(std::holds_alternative<aidownload::Failed>(outcome));
    EXPECT_TRUE(std::get<aidownload::Failed>(outcome).reason.starts_with(
        "“Everyday enhance” downloaded and matched its checksums, but would not run on this computer, so it was "
        "removed rather than left where something could try to use it: "))
        << std::get<aidownload::Failed>(outcome).reason;
    EXPECT_FALSE(fs::exists(models / "swin2sr-classical-x2-int8" / "enhance.onnx"));
    EXPECT_TRUE(aicatalog::read_installed_index(models).files.empty());
}

}  // namespace aiinstall_real_models_test
