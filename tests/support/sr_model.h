// A trained super-resolution network that runs for real: the RDN weights (×2 and ×4) of
// npm's @upscalerjs/esrgan-slim 1.0.0 (MIT; tests/models/package.json, installed by
// scripts/bootstrap), turned into ONNX once per test process by tools/tfjs-layers-to-onnx
// (pixel_values → reconstruction, 0..1 in and out), and installed into a models folder the
// way the download leaves a model: <models>/<id>/enhance.onnx and its record, with size and
// BLAKE3 digest, in installed.json.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "platform/digest.h"
#include "support/temp_dir.h"

namespace testing_support {

inline std::filesystem::path esrgan_slim_package() {
    return std::filesystem::path(ORRERIUM_SOURCE_DIR) / "tests/models/node_modules/@upscalerjs/esrgan-slim";
}

// The folder holding x2.onnx and x4.onnx, converted once per test process.
inline const std::filesystem::path& rdn_models() {
    static TempDir dir;
    static const bool made = [] {
        for (const char* scale : {"x2", "x4"}) {
            const std::string cmd =
                fmt::format("/usr/bin/python3 '{}/tools/tfjs-layers-to-onnx' '{}/models/{}/model.json' '{}/{}.onnx'",
                            ORRERIUM_SOURCE_DIR, esrgan_slim_package().string(), scale, dir.path().string(), scale);
            if (std::system(cmd.c_str()) != 0) return false;
        }
        return true;
    }();
    EXPECT_TRUE(made) << "tools/tfjs-layers-to-onnx turns the esrgan-slim weights into ONNX (scripts/bootstrap "
                         "installs the package and python3-onnx)";
    return dir.path();
}

// Puts `onnx` in place as the enhancer file of the catalog model and records it, replacing
// any earlier records of the model.
inline void install_enhancer(const std::filesystem::path& models, std::string_view model_id,
                             const std::filesystem::path& onnx) {
    namespace fs = std::filesystem;
    const auto* model = aicatalog::find_model(model_id);
    ASSERT_NE(model, nullptr) << model_id;
    ASSERT_EQ(model->files.size(), 1u);
    const auto& f = model->files[0];
    const fs::path folder = models / std::string(model_id);
    fs::create_directories(folder);
    const fs::path target = folder / std::string(f.file_name);
    fs::copy_file(onnx, target, fs::copy_options::overwrite_existing);
    aicatalog::InstalledFile r;
    r.model_id = std::string(model_id);
    r.file_name = std::string(f.file_name);
    r.bytes = fs::file_size(target);
    r.sha256 = std::string(64, '0');
    auto digest = platform::blake3_file(target);
    ASSERT_TRUE(digest) << digest.error();
    r.blake3 = *digest;
    r.hash_source = f.hash_source;
    r.source_url = aicatalog::file_url(*model, f);
    r.revision = std::string(model->revision);
    r.installed_utc = "2026-01-01T00:00:00Z";
    auto saved = aicatalog::update_installed_index(models, [&](aicatalog::InstalledIndex& index) {
        std::erase_if(index.files, [&](const aicatalog::InstalledFile& x) { return x.model_id == model_id; });
        index.files.push_back(r);
        return true;
    });
    ASSERT_TRUE(saved) << saved.error();
}

}  // namespace testing_support
