// The model publisher's hub as a process of its own, for the browser tests: the fake HTTPS
// hub of the C++ tests serving real small models made at start, in place of the catalog's
// files at their pinned addresses. The colour search encoders with their tokenizer stand in
// for both search models, the trained RDN networks (×2 and ×4) for the two enhancers.
//
//   orrerium_fake_hub <folder> [--slow <model id>]... [--wrong-range <model id>]...
//
// Writes its certificate authority and the models into <folder>, then prints one line of
// JSON, {"endpoint": "https://127.0.0.1:<port>", "ca": "<file>"}, and serves until its
// standard input closes. With --slow, the first file of that model asked for without a Range
// header comes a little at a time after its first quarter, so that a test can pause it
// part-way (or close Orrerium while it downloads). With --wrong-range, that model's files
// answer a ranged request from their first byte (a 206 that says so), as a hub gone wrong.
// GET /__requests answers every request so far: [{"path", "range"}].

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "ai/aicatalog.h"
#include "core/json.h"
#include "support/fake_hub.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::string& command) {
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "fake hub: this failed: %s\n", command.c_str());
    return false;
}

// The colour encoders (vision.onnx, text.onnx, tokenizer.json) and x2.onnx, x4.onnx.
bool make_models(const fs::path& dir) {
    fs::create_directories(dir);
    if (!run(fmt::format("/usr/bin/python3 '{}/tests/semsearch/make_encoders.py' '{}'", ORRERIUM_SOURCE_DIR, dir.string())))
        return false;
    for (const char* scale : {"x2", "x4"})
        if (!run(fmt::format("/usr/bin/python3 '{0}/tools/tfjs-layers-to-onnx' "
                             "'{0}/tests/models/node_modules/@upscalerjs/esrgan-slim/models/{1}/model.json' '{2}/{1}.onnx'",
                             ORRERIUM_SOURCE_DIR, scale, dir.string())))
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: orrerium_fake_hub <folder> [--slow <model id>]...\n");
        return 2;
    }
    const fs::path folder = argv[1];
    std::set<std::string> slow, wrong_range;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--slow") slow.insert(argv[i + 1]);
        if (std::string(argv[i]) == "--wrong-range") wrong_range.insert(argv[i + 1]);
    }
    const fs::path made = folder / "models";
    if (!make_models(made)) return 1;

    testing_support::FakeHub hub{folder / "tls"};
    const std::map<std::string, std::map<std::string, std::string>> served{
        {"search", {{"vision.onnx", read(made / "vision.onnx")},
                    {"text.onnx", read(made / "text.onnx")},
                    {"tokenizer.json", read(made / "tokenizer.json")}}},
        {"swin2sr-classical-x2-int8", {{"enhance.onnx", read(made / "x2.onnx")}}},
        {"swin2sr-realworld-x4", {{"enhance.onnx", read(made / "x4.onnx")}}},
    };
    for (const auto& m : aicatalog::catalog()) {
        const auto& files = served.at(m.kind == aicatalog::ModelKind::Search ? std::string("search") : std::string(m.id));
        hub.serve_model(m, files, [&](const std::string&, testing_support::HubFile& f) {
            if (wrong_range.contains(std::string(m.id))) f.answer_from = 0;
        });
    }
    for (const auto& m : aicatalog::catalog()) {
        if (!slow.contains(std::string(m.id))) continue;
        const auto& files = served.at(m.kind == aicatalog::ModelKind::Search ? std::string("search") : std::string(m.id));
        // The same files again, the first one asked for coming slowly.
        auto dripped = std::make_shared<std::atomic<bool>>(false);
        for (const auto& f : m.files) {
            const std::string bytes = files.at(std::string(f.file_name));
            hub.on(fmt::format("/{}/resolve/{}/{}", m.repo, m.revision, f.repo_path),
                   [&hub, dripped, bytes](const httplib::Request& req, httplib::Response& res) {
                       testing_support::HubFile file{bytes};
                       if (!req.has_header("Range") && !dripped->exchange(true)) {
                           // Slow enough that the rest takes minutes, however long a loaded
                           // machine takes to press pause; a resumed (ranged) request comes fast.
                           file.drip_after = bytes.size() / 4;
                           file.drip_piece = 16;
                       }
                       hub.serve(file, req, res);
                   });
        }
    }
    hub.on("/__requests", [&hub](const httplib::Request&, httplib::Response& res) {
        core::Json list = core::Json::array();
        for (const auto& r : hub.log())
            if (r.path != "/__requests") list.push_back(core::Json{{"path", r.path}, {"range", r.header("Range")}});
        res.set_content(list.dump(), "application/json");
    });

    const std::string origin = "https://127.0.0.1:" + hub.origin("x").substr(hub.origin("x").rfind(':') + 1);
    std::printf("%s\n", core::Json{{"endpoint", origin}, {"ca", (folder / "tls" / "hub-ca.pem").string()}}.dump().c_str());
    std::fflush(stdout);
    while (std::cin.get() != EOF) {
    }
    // A slow answer may still be sleeping; nothing here needs tidying.
    std::_Exit(0);
}
