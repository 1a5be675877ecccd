// What command handlers and jobs may ask of the shell that hosts the page, without
// knowing how the page is reached (HTTP, native window).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace command {

class Host {
  public:
    virtual ~Host() = default;
    // Send an event with its JSON payload to every page that listens. Never fails.
    virtual void emit(std::string_view event, const core::Json& payload) = 0;
    // Folders whose files the page may show through the asset route; replaces the scope.
    virtual void set_asset_scope(std::vector<std::filesystem::path> folders) = 0;
};

// A host that drops everything, for tests and tools that run commands without a page.
class NullHost final : public Host {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void set_asset_scope(std::vector<std::filesystem::path>) override {}
};

}  // namespace command

namespace command {

// The process-wide host, stored by the launch-time setup once the shell serves. Until
// then events have nowhere to go and emitting through the slot does nothing.
void store_host(Host* host);
void emit_to_page(std::string_view event, const core::Json& payload);

}  // namespace command
