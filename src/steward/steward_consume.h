// The records of the Steward models kept under the data home: the install record of a
// downloaded model folder (`install.json`), read by one strict rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace steward_consume {

// `install.json` of a downloaded model's folder.
struct ModelInstallRecord {
    int64_t model_version = 0;
    int64_t installed_at_unix = 0;
    int64_t from_version = 0;  // the model in use when this one was installed; 0 for none
    int64_t trained_on = 0;
    std::string trained_at;
    std::string notes;
    std::string zip_sha256;
    bool operator==(const ModelInstallRecord&) const = default;
};

// The folder's `install.json`, or none when it is missing, unreadable, or breaks the rule:
// every key present exactly once with a value of its type (integers as JSON integers within
// 64 bits), other members skipped, nothing but white space after the closing brace.
std::optional<ModelInstallRecord> read_install_record(const std::filesystem::path& folder);

}  // namespace steward_consume
