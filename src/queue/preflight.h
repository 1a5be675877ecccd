// Whether the library's drive has room for a source before it is imported: the files an
// import would consider, their bytes, the RAW files among them and an estimate of their
// Quick-View copies, against the free space of the library's drive. Reads directory
// listings (or an archive's directory) only; writes nothing and takes no gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace queue {

struct ImportPreflight {
    int64_t candidate_files = 0;
    int64_t candidate_bytes = 0;
    std::optional<int64_t> library_free_bytes;
    bool low_space_warning = false;
    int64_t raw_files = 0;
    int64_t full_copy_bytes = 0;
};
void to_json(core::Json& j, const ImportPreflight& p);

// The Quick-View copies of `raw_files` RAW files of `raw_bytes` in all: per file 550,000
// bytes per megapixel of the average file read at 24 megapixels per 25 MiB, kept between 6
// and 100 megapixels; saturating.
int64_t quick_view_estimate(int64_t raw_files, int64_t raw_bytes);
// Warns when the free space is known and the candidates with their copies exceed 90 % of it.
bool low_space(int64_t candidate_bytes, int64_t full_copy_bytes, std::optional<int64_t> free_bytes);

Result<ImportPreflight> import_preflight(command::CallContext& ctx, std::string path);
Result<ImportPreflight> archive_preflight(command::CallContext& ctx, int64_t id);

}  // namespace queue
