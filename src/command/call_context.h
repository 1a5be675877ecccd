// What a command module needs of the program, and all it may include of app/: the context
// every handler receives (the application state, the data-home notice, the host of the
// page), the table a module binds its handlers into, and the router the shell hands the
// page's calls to. The dispatcher that runs them is app/dispatcher.h.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command/state.h"
#include "command/args.h"
#include "command/command_table.h"
#include "command/host.h"

namespace command {

using Answer = Result<core::Json>;

// One call from the page. A raw byte payload (rather than an argument object) leaves
// `args` empty; handlers that read arguments refuse it.
struct Invocation {
    std::string name;
    std::optional<core::Json> args = core::Json::object();
};

// Accepts exactly one answer.
using Responder = std::function<void(Answer)>;

// What every handler can reach.
struct CallContext {
    State& state;
    MigrationNotice& notice;
    Host& host;
};

using Handler = std::function<Answer(CallContext&, const Invocation&)>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string not_found_message(std::string_view name);

namespace detail {

template <class F>
struct HandlerTraits;
template <class R, class... A>
struct HandlerTraits<R (*)(CallContext&, A...)> {
    using result = R;
    using args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
core::Json answer_to_json(T&& value) {
    return core::Json(std::forward<T>(value));
}

template <class T>
Answer to_answer(Result<T>&& r) {
    if (!r) return fail(std::move(r.error()));
    if constexpr (std::is_void_v<T>) return core::Json(nullptr);
    else if constexpr (std::is_same_v<T, core::Json>) return std::move(*r);
    else return answer_to_json(std::move(*r));
}

// Reads one argument under its key; the refusal text is the page's "invalid args" sentence.
template <class T>
bool read_arg(const Invocation& inv, std::string_view key, std::optional<T>& out, std::string& error) {
    if (!inv.args) {
        error = invalid_args(key, inv.name,
                             fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         inv.name, key));
        return false;
    }
    const core::Json& obj = *inv.args;
    const core::Json* value = nullptr;
    if (obj.is_object()) {
        auto it = obj.find(std::string(key));
        if (it != obj.end()) value = &*it;
    }
    if (!value) {
        if constexpr (is_optional_v<T>) {
            out.emplace();
            return true;
        } else {
            error = invalid_args(key, inv.name, fmt::format("command {} missing required key {}", inv.name, key));
            return false;
        }
    }
    auto read = ArgCodec<T>::read(*value);
    if (!read) {
        error = invalid_args(key, inv.name, read.error());
        return false;
    }
    out.emplace(std::move(*read));
    return true;
}

}  // namespace detail

class CommandTable {
  public:
    struct Entry {
        const CommandSpec* command = nullptr;
        Handler handler;
    };

    CommandTable();

    // Binds a free function `Result<T> fn(CallContext&, A1, A2, ...)` to a command: its
    // parameters are read from the argument object under the table's keys, in order.
    template <auto Fn>
    void bind(std::string_view name) {
        using Traits = detail::HandlerTraits<decltype(Fn)>;
        using Args = typename Traits::args;
        Entry& entry = entry_for(name, std::tuple_size_v<Args>);
        entry.handler = [command = entry.command](CallContext& ctx, const Invocation& inv) -> Answer {
            return call<Fn, Args>(ctx, inv, *command, std::make_index_sequence<std::tuple_size_v<Args>>{});
        };
    }

    // Binds a handler that reads the invocation itself.
    void bind_raw(std::string_view name, Handler handler);

    // Exact, case-sensitive lookup; null when the name has no bound handler.
    const Entry* find(std::string_view name) const noexcept;
    // Names with a handler, in table order.
    std::vector<std::string_view> registered() const;

  private:
    template <auto Fn, class Args, std::size_t... I>
    static Answer call(CallContext& ctx, const Invocation& inv, const CommandSpec& command, std::index_sequence<I...>) {
        std::tuple<std::optional<std::tuple_element_t<I, Args>>...> values;
        std::string error;
        const bool ok = (detail::read_arg(inv, command.args.keys[I], std::get<I>(values), error) && ...);
        if (!ok) return fail(std::move(error));
        return detail::to_answer(Fn(ctx, std::move(*std::get<I>(values))...));
    }
    Entry& entry_for(std::string_view name, std::size_t arg_count);

    // Entries sorted by name length, then name; `by_length_[n]` is the range of length n.
    std::vector<Entry> entries_;
    std::vector<std::pair<std::size_t, std::size_t>> by_length_;
};

// Takes the page's calls: hands each to its handler and returns true, or returns false
// without answering when no handler has the name (the caller answers "Command <name> not
// found").
class CommandRouter {
  public:
    virtual bool dispatch(Invocation invocation, Responder responder) = 0;

  protected:
    ~CommandRouter() = default;
};

}  // namespace command
