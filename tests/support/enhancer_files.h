// An enhancement model's file put in place the way the download leaves one: <models>/<id>/
// <file> and its record, with size and BLAKE3 digest, in installed.json. Shared by the tests
// (through sr_model.h) and the chaos run's helper, which is no test and reports a sentence.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "core/result.h"
#include "platform/digest.h"

namespace testing_support {

// Puts `onnx` in place as the enhancer file of the catalog model and records it, replacing
// any earlier records of the model.
inline Status place_enhancer(const std::filesystem::path& models, std::string_view model_id,
                                   const std::filesystem::path& onnx) {
    namespace fs = std::filesystem;
    const auto* model = aicatalog::find_model(model_id);
    if (!model) return fail(fmt::format("no catalog model is called {}", model_id));
    if (model->files.size() != 1)
        return fail(fmt::format("{} has {} files, not the one enhancer file", model_id, model->files.size()));
    const auto& f = model->files[0];
    const fs::path folder = models / std::string(model_id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("{} could not be made: {}", folder.string(), ec.message()));
    const fs::path target = folder / std::string(f.file_name);
    fs::copy_file(onnx, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("{} could not be copied to {}: {}", onnx.string(), target.string(), ec.message()));
    aicatalog::InstalledFile r;
    r.model_id = std::string(model_id);
    r.file_name = std::string(f.file_name);
    r.bytes = fs::file_size(target, ec);
    if (ec) return fail(fmt::format("{}: {}", target.string(), ec.message()));
    r.sha256 = std::string(64, '0');
    auto digest = platform::blake3_file(target);
    if (!digest) return fail(digest.error());
    r.blake3 = *digest;
    r.hash_source = f.hash_source;
    r.source_url = aicatalog::file_url(*model, f);
    r.revision = std::string(model->revision);
    r.installed_utc = "2026-01-01T00:00:00Z";
    return aicatalog::update_installed_index(models, [&](aicatalog::InstalledIndex& index) {
        std::erase_if(index.files, [&](const aicatalog::InstalledFile& x) { return x.model_id == model_id; });
        index.files.push_back(r);
        return true;
    });
}

}  // namespace testing_support
