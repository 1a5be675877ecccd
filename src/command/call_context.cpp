/*
 * Builds the table that leads from a command name to its handler, and the refusal texts shown when
 * a call does not fit. The constructor makes one entry per known command, still without a handler;
 * modules then bind handlers, and `find` answers only for entries that have one. Binding mistakes
 * stop the program at once instead of coming back as errors. Lookup goes by name length first, so
 * the entries must stay in the order the constructor gives them.
 */
#include "command/call_context.h"

#include <algorithm>

#include <fmt/format.h>

namespace command {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandTable::CommandTable() {
    auto specs = command_specs();
    entries_.reserve(specs.size());
    // The entry keeps a pointer into the storage behind `command_specs()`, which therefore has to
    // outlive the table.
    for (const auto& command : specs) entries_.push_back(Entry{&command, {}});
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.command->name.size() != b.command->name.size()) return a.command->name.size() < b.command->name.size();
        return a.command->name < b.command->name;
    });
    // One slot per length from 0 to the longest name, so a length can serve directly as an index.
    // A slot left at {0, 0} is an empty range.
    const std::size_t longest = entries_.empty() ? 0 : entries_.back().command->name.size();
    by_length_.assign(longest + 1, {0, 0});
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto& range = by_length_[entries_[i].command->name.size()];
        // The first entry of a length opens its range and later ones push the end on. With name
        // lengths 4, 4 and 7, slot 4 becomes {0, 2} and slot 7 becomes {2, 3}.
        if (range.first == range.second) range = {i, i};
        range.second = i + 1;
    }
}

// Finds the entry `bind` is about to fill. Since the argument count is checked here, `call` can
// index the table's keys by parameter position.
CommandTable::Entry& CommandTable::entry_for(std::string_view name, std::size_t arg_count) {
    for (auto& e : entries_) {
        if (e.command->name != name) continue;
        // A mismatch is a programming error that must never reach a user: stop at once.
        if (arg_count != e.command->args.count) {
            std::fprintf(stderr, "command %.*s: handler takes %zu arguments, the table names %zu\n",
                         static_cast<int>(name.size()), name.data(), arg_count, e.command->args.count);
            std::abort();
        }
        if (e.handler) {
            std::fprintf(stderr, "command %.*s bound twice\n", static_cast<int>(name.size()), name.data());
            std::abort();
        }
        return e;
    }
    std::fprintf(stderr, "command %.*s is not in the command table\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

void CommandTable::bind_raw(std::string_view name, Handler handler) {
    for (auto& e : entries_) {
        if (e.command->name == name) {
            if (e.handler) {
                std::fprintf(stderr, "command %.*s bound twice\n", static_cast<int>(name.size()), name.data());
                std::abort();
            }
            e.handler = std::move(handler);
            return;
        }
    }
    std::fprintf(stderr, "command %.*s is not in the command table\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const noexcept {
    // A name longer than any in the table has no slot, and indexing with it would read past the
    // end.
    if (name.size() >= by_length_.size()) return nullptr;
    const auto [first, last] = by_length_[name.size()];
    for (std::size_t i = first; i < last; ++i) {
        const Entry& e = entries_[i];
        // Both names have the same length here, so comparing that many characters is an exact
        // match.
        if (std::char_traits<char>::compare(e.command->name.data(), name.data(), name.size()) == 0)
            return e.handler ? &e : nullptr;
    }
    return nullptr;
}

std::vector<std::string_view> CommandTable::registered() const {
    std::vector<std::string_view> names;
    // Walks the specs rather than `entries_`, because the entries were re-sorted by length and
    // would give another order.
    for (const auto& command : command_specs()) {
        if (const Entry* e = find(command.name)) names.push_back(e->command->name);
    }
    return names;
}

}  // namespace command
