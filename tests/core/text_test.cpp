/*
 * Runs core::signed_decimal over a table of texts, each paired with the number it must give or
 * with nullopt where it must be refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text.h"

namespace core_text_test {

struct DecimalCase {
    std::string_view text;
    // An empty optional never equals one holding 0, so "-" read as 0 would fail.
    std::optional<int64_t> value;
};

TEST(SignedDecimal, ReadsOnlyAWholeSignedNumberThatFits) {
    const DecimalCase cases[] = {
        {"0", 0},
        {"+12", 12},
        {"-3", -3},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},  // one past the largest value
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},  // callers trim first when they want to
        {"5 ", std::nullopt},
        {"1.5", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(core::signed_decimal(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace core_text_test
