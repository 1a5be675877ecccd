// Steward models as the maker would publish them, signed with a test's throwaway key: a
// model ZIP (manifest, its signature, the model's files) with the listing that offers it, and
// a base bundle file with the listing document that names it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "steward/base_bundle.h"
#include "steward/model_bundle.h"
#include "steward/steward_consume.h"
#include "support/fake_shelf.h"
#include "support/hostile_zip.h"

namespace testing_support {

using ModelFiles = std::vector<std::pair<std::string, std::string>>;  // name, contents

inline std::string model_manifest(int64_t version, const ModelFiles& files, const std::string& min_app = "0.7.5",
                                  const std::string& notes = "sharper on screenshots") {
    std::string list;
    for (const auto& [name, bytes] : files) {
        if (!list.empty()) list += ",";
        list += "{\"name\":\"" + name + "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" +
                steward::sha256_hex(bytes) + "\"}";
    }
    return "{\n  \"format\": \"steward-model/1\",\n  \"model_version\": " + std::to_string(version) +
           ",\n  \"trained_at\": \"2026-06-0" + std::to_string(version % 10) +
           "\",\n  \"trained_on\": \"lessons\",\n  \"base\": \"b1\",\n  \"categories\": [\"memes\"],\n"
           "  \"parcels_used\": 3,\n  \"items_used\": " + std::to_string(100 + version) +
           ",\n  \"metrics\": {\"held_out_accuracy\": 0.91},\n  \"min_app\": {\"orrerium\": \"" + min_app +
           "\"},\n  \"files\": [" + list + "],\n  \"notes\": \"" + notes + "\"\n}";
}

// The ZIP of a model: manifest.json, manifest.json.sig and the files, then any extra entries.
inline std::string model_zip(const Signer& signer, int64_t version, const ModelFiles& files = {{"weights.bin", "w"}},
                             std::vector<hostile_zip::Entry> extra = {}, const std::string& min_app = "0.7.5") {
    const std::string manifest = model_manifest(version, files, min_app);
    std::vector<hostile_zip::Entry> entries{{"manifest.json", manifest}, {"manifest.json.sig", signer.sign(manifest)}};
    for (const auto& [name, bytes] : files) entries.push_back({name, bytes});
    for (auto& e : extra) entries.push_back(std::move(e));
    return hostile_zip::bytes(entries);
}

inline steward_consume::ModelListing model_listing(const Signer& signer, const std::string& zip, int64_t version,
                                                   const std::string& url) {
    steward_consume::ModelListing l;
    l.model_version = version;
    l.url = url;
    l.signature = signer.sign(zip);
    return l;
}

inline std::string base_file(const std::string& version, const std::string& domain = "orrerium.sort") {
    steward::BaseBundle b;
    b.format = "steward-base-model";
    b.format_version = 1;
    b.domain = domain;
    b.version = version;
    b.trained_at = "2026-04-01";
    b.trained_on_events = 4200;
    b.axis = {{"axis_edges", 0.75f}, {"caption_band", -1.5f}};
    b.restraint = {{"no_exif", 3.0f}};
    b.checksum = steward::body_checksum(b);
    return steward::pretty_text(b);
}

}  // namespace testing_support
