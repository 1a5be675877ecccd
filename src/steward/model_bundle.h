// A trained Steward model as it arrives: a ZIP bundle whose `manifest.json` is signed
// (`manifest.json.sig`) and names every other file of the model by its SHA-256. This is the
// reader of the manifest and the check of a bundle already unpacked in memory; both only
// read their inputs, keep nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace steward {

inline constexpr std::string_view kManifestFormat = "steward-model/1";
inline constexpr std::string_view kRunningVersion = "0.7.5";  // compared with the manifest's `min_app`

struct ModelMetrics {
    float held_out_accuracy = 0;
    std::map<std::string, float> per_category;
};

struct ModelFileSpec {
    std::string name;
    uint64_t bytes = 0;
    std::string sha256;
};

struct ModelManifest {
    std::string format;
    int64_t model_version = 0;
    std::string trained_at;
    std::string trained_on;
    std::string base;
    std::vector<std::string> categories;
    uint32_t parcels_used = 0;
    uint32_t items_used = 0;
    std::map<std::string, uint32_t> by_category_used;
    ModelMetrics metrics;
    std::map<std::string, std::string> min_app;
    std::vector<ModelFileSpec> files;
    std::string notes;
};

// The manifest, or the first fault ending in " at line L column C". Members are matched by
// exact name, others skipped (well-formed); a member twice is refused, a key twice inside a
// map is not (the later value counts).
Result<ModelManifest> read_manifest(std::string_view bytes);

struct BundleEntry {
    std::string name;   // as stored, not folded or normalised
    std::string bytes;  // the uncompressed contents
};

struct BundleError {
    enum class Kind { BadSignature, ManifestUnreadable, FileMissing, ChecksumMismatch, DuplicateEntry, NoMinApp, AppTooOld };
    Kind kind = Kind::BadSignature;
    std::string text;      // ManifestUnreadable: the reason; FileMissing, DuplicateEntry: the name
    std::string required;  // AppTooOld: the `min_app` text as written
};

// The bundle's model version, or the first refusal, in this order: the model key and the
// manifest's signature (pre-hashed form only), the manifest, its format, a list of files that
// is not empty, no entry name twice, every listed file present with its digest, and this
// build's version allowed by `min_app["orrerium"]`. `entries` holds every entry but the two
// named "manifest.json" and "manifest.json.sig".
std::expected<int64_t, BundleError> verify_model_bundle(std::string_view manifest, std::string_view signature_text,
                                                        std::span<const BundleEntry> entries);

// Whether "0.7.5" is at least `required`, compared part by part at the dots (a missing part is
// 0); false when either text has a part that is not digits (one leading "+" allowed).
bool app_version_satisfies(std::string_view required);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace steward
