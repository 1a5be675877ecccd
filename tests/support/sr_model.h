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

#include "support/enhancer_files.h"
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
    auto placed = place_enhancer(models, model_id, onnx);
    ASSERT_TRUE(placed) << model_id << ": " << placed.error();
}

}  // namespace testing_support
