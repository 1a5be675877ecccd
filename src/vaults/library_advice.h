// Where libraries live, in six paragraphs for the page: the place that holds every vault,
// what that asks of its drive, sync clients, the staging folder, vaults of older versions,
// and what a backup of that folder and of the data home covers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "core/result.h"

namespace vaults {

// The six paragraphs, for the place that holds every vault and the data home.
std::vector<std::string> library_advice_paragraphs(const std::string& place, const std::filesystem::path& data_home,
                                                   bool data_home_inside_place);

Result<std::vector<std::string>> library_advice(command::CallContext& ctx);

}  // namespace vaults
