// Small commands that belong to no feature: the import queue list, emptying the staging
// folder of the program's leftovers, a catalog backup, moving an archived vault's folder
// aside before deletion, showing a file in the file manager, and where libraries live.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "app/json.h"
#include "app/result.h"

namespace smallcmds {

// True for a name the program gives its own temporary and staging files: the `qz_` and
// `.qz-` prefixes and the `.qz_` / `.qz-` markers inside a name.
bool is_program_staging_name(std::string_view name);

// The six paragraphs of the library advice, for the place that holds every vault and the
// data home.
std::vector<std::string> library_advice_paragraphs(const std::string& place, const std::filesystem::path& data_home,
                                                   bool data_home_inside_place);

// "file:///…" with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

Result<lib::Json> queue_list(lib::CallContext& ctx);
Result<int64_t> clean_staging(lib::CallContext& ctx);
Result<std::string> backup_catalog(lib::CallContext& ctx);
Result<lib::Json> vault_rename_aside(lib::CallContext& ctx, std::string path, std::string confirm);
Result<void> reveal_path(lib::CallContext& ctx, std::string path);
Result<std::vector<std::string>> library_advice(lib::CallContext& ctx);

void register_commands(lib::CommandTable& table);

}  // namespace smallcmds
