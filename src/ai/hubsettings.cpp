#include "ai/hubsettings.h"

#include <array>
#include <optional>
#include <utility>

namespace hubsettings {

namespace {

std::optional<Hub>& replacement() {
    static std::optional<Hub> hub;
    return hub;
}

}  // namespace

const Hub& publisher_hub() {
    static const Hub hub{"https://huggingface.co", {"huggingface.co", "hf.co"}, std::nullopt, {}};
    if (const auto& other = replacement()) return *other;
    return hub;
}

void set_hub_for_tests(std::optional<Hub> hub) { replacement() = std::move(hub); }

std::span<const std::string_view> repository_accounts() {
    // The ONNX conversions of the four catalog models are all published by this account.
    static constexpr std::array<std::string_view, 1> accounts{"Xenova"};
    return accounts;
}

}  // namespace hubsettings
