// The registry commands: what this computer knows of its enrolment (no traffic), the
// enrolment with its secret, fetching the shared list into the mirror, and adding a category.
// All four run on the command thread, which waits while a request is under way (at most the
// client's 30 seconds); none needs a library folder, opens a catalog or starts a job. Every
// outcome but a missing data home or a bad argument is an answer with a `status` word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "catregistry/protocol.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace catregistry {

// Where the 32 bytes of a new secret come from (the kernel's generator; tests give others).
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// 32 to 128 characters, each a digit or a letter a to f in either case.
bool usable_pending_secret(std::string_view secret);

// The enrolment: choose the secret (the enrolment's, a usable pending one, or a new one saved
// before anything is sent), send it with the trimmed code, and on acceptance save the
// enrolment and only then delete the pending secret.
Outcome enrol(const std::filesystem::path& base, RegistryClient& client, const std::string& code,
              const RandomSource& random);

// One list attempt recorded in the mirror (untouched when not enrolled).
Outcome refresh_list(const std::filesystem::path& base, RegistryClient& client);

// The name and root a create request would carry, or the outcome word that refuses them.
struct CreateRequest {
    std::string name;
    std::string root;
};
std::variant<CreateRequest, std::string> check_create(std::string_view name, std::string_view root);

Result<core::Json> category_registry_status(command::CallContext& ctx);
Result<core::Json> category_registry_enrol(command::CallContext& ctx, std::string operator_token);
Result<core::Json> category_registry_list(command::CallContext& ctx);
Result<core::Json> category_registry_create(command::CallContext& ctx, std::string name, std::string root);

void register_commands(command::CommandTable& table);

}  // namespace catregistry
