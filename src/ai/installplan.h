// What a model install decides before it fetches a byte of a model file: whether the model's
// licence lets it ship inside software that is sold (whole SPDX identifiers from a fixed
// allow-list; compound expressions and unknown identifiers are refused, saying which case
// it is), what the publisher's listing says the pinned revision holds, and per catalog file
// the address, size, expected SHA-256 and whether it is already installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/aicatalog.h"
#include "core/result.h"

namespace installplan {

// The canonical identifier of an accepted licence, or the reason it is refused.
Result<std::string> check_licence(std::string_view licence);

struct RefusedLicence {
    std::string_view identifier;
    std::string_view reason;
};
// The examined-and-refused row for `identifier` (same length, equal ignoring ASCII case).
std::optional<RefusedLicence> find_refused_licence(std::string_view identifier);

struct ListedFile {
    std::string rfilename;
    std::optional<std::string> sha256;  // 64 lower-case hexadecimal characters
    std::optional<uint64_t> size;
};
Result<std::vector<ListedFile>> read_listing(std::string_view text);

// A file without a published checksum is taken only when it is at most this big.
inline constexpr uint64_t kUncheckedLimit = 8ull * 1024 * 1024;

struct FilePlan {
    std::string file_name;
    std::string url;
    std::optional<std::string> sha256;
    uint64_t size = 0;
    bool may_lack_checksum = false;
    bool already_here = false;
};
struct Plan {
    std::vector<FilePlan> files;  // catalog order
    uint64_t to_download = 0;
};
Result<Plan> plan_files(const aicatalog::CatalogModel& model, std::span<const ListedFile> listed,
                        const aicatalog::InstalledIndex& index, const std::filesystem::path& models,
                        std::string_view hub_base);

// "{hub}/{repo}/resolve/{revision}/{path}".
std::string download_url(std::string_view hub_base, const aicatalog::CatalogModel& model,
                         const aicatalog::CatalogModelFile& file);

}  // namespace installplan
