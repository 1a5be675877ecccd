// The fixed table of every command name the page can send, with its argument keys and
// whether it runs synchronously (on the one command thread) or asynchronously (worker pool).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace command {

enum class CommandKind { Sync, Async };

struct ArgKeys {
    std::array<std::string_view, 8> keys{};
    std::size_t count = 0;
    constexpr ArgKeys() = default;
    constexpr ArgKeys(std::initializer_list<std::string_view> list) {
        for (auto k : list) keys[count++] = k;
    }
    constexpr std::span<const std::string_view> view() const { return {keys.data(), count}; }
};

struct CommandSpec {
    std::string_view name;
    ArgKeys args;
    CommandKind kind;
    int subsystem;  // which part of the program answers it
};

std::span<const CommandSpec> command_specs();

}  // namespace command
