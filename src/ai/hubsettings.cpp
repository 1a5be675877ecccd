#include "ai/hubsettings.h"

#include <array>

namespace hubsettings {

const Hub& publisher_hub() {
    static const Hub hub{"https://huggingface.co", {"huggingface.co", "hf.co"}, std::nullopt, {}};
    return hub;
}

std::span<const std::string_view> repository_accounts() {
    // The ONNX conversions of the four catalog models are all published by this account.
    static constexpr std::array<std::string_view, 1> accounts{"Xenova"};
    return accounts;
}

}  // namespace hubsettings
