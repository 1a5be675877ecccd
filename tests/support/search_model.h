// A search model that runs for real: the colour encoders tests/semsearch/make_encoders.py
// writes with python3-onnx (picture and phrase models under CLIP's names with the int8 graphs'
// operator kinds, 512 numbers, a tokenizer.json they agree with), installed into a models
// folder the way the download leaves a model: files under <models>/<id>/ and their records,
// with sizes and BLAKE3 digests, in installed.json.
//
// In that model's space a picture scores a phrase by the cosine of the picture's mean colour
// and the phrase's colour words ("red", "green", "blue", "yellow", "orange", "purple"; every
// other word carries nothing).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "platform/digest.h"
#include "support/temp_dir.h"

namespace testing_support {

// The folder the colour model was written to, once per test process.
inline const std::filesystem::path& colour_encoders() {
    static TempDir dir;
    static const bool made = [] {
        const std::string cmd = fmt::format("/usr/bin/python3 '{}/tests/semsearch/make_encoders.py' '{}'",
                                            ORRERIUM_SOURCE_DIR, dir.path().string());
        return std::system(cmd.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "python3-onnx writes the colour model (scripts/bootstrap installs it)";
    return dir.path();
}

// Copies the colour model's three files into <models>/<model_id>/ and records them; a file
// named in `instead` (catalog file name -> path) is taken from there. Any earlier records of
// the model are replaced.
inline void install_colour_model(const std::filesystem::path& models, std::string_view model_id,
                                 const std::map<std::string, std::filesystem::path>& instead = {}) {
    namespace fs = std::filesystem;
    const auto* model = aicatalog::find_model(model_id);
    ASSERT_NE(model, nullptr) << model_id;
    const fs::path folder = models / std::string(model_id);
    fs::create_directories(folder);
    std::vector<aicatalog::InstalledFile> records;
    for (const auto& f : model->files) {
        const std::string name(f.file_name);
        const auto other = instead.find(name);
        const fs::path from = other != instead.end() ? other->second : colour_encoders() / name;
        fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
        aicatalog::InstalledFile r;
        r.model_id = std::string(model_id);
        r.file_name = name;
        r.bytes = fs::file_size(folder / name);
        r.sha256 = std::string(64, '0');
        auto digest = platform::blake3_file(folder / name);
        ASSERT_TRUE(digest) << digest.error();
        r.blake3 = *digest;
        r.hash_source = f.hash_source;
        r.source_url = aicatalog::file_url(*model, f);
        r.revision = std::string(model->revision);
        r.installed_utc = "2026-01-01T00:00:00Z";
        records.push_back(std::move(r));
    }
    auto saved = aicatalog::update_installed_index(models, [&](aicatalog::InstalledIndex& index) {
        std::erase_if(index.files, [&](const aicatalog::InstalledFile& f) { return f.model_id == model_id; });
        index.files.insert(index.files.end(), records.begin(), records.end());
        return true;
    });
    ASSERT_TRUE(saved) << saved.error();
}

}  // namespace testing_support
