// Why a plan row did not get into the library, in the user's words. Go records on a failed
// row the text of what went wrong and, when a system call failed, its error number; each row
// is put into one of eleven fixed reasons from those two alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace importwizard {

struct FailedReason {
    std::string_view code;
    std::string_view label;
    std::string_view sentence;
};

inline constexpr std::size_t kReasonCount = 11;
// In the order the per-reason counts are listed.
extern const std::array<FailedReason, kReasonCount> kFailedReasons;

// The reason with this code; the table's `other` for an unknown code.
const FailedReason& reason_by_code(std::string_view code);

// The reason a system error number stands for (Linux errno): in_use, no_room, missing,
// no_access or unreadable; none for a number that says nothing about the file.
std::optional<std::reference_wrapper<const FailedReason>> os_failure_reason(int os_errno);

// The reason the wording of a system error names (an already lower-cased text), for rows
// written without an error number; none when no known wording is in it.
std::optional<std::reference_wrapper<const FailedReason>> classify_os_error_text(std::string_view lower);

// The reason of a row from its recorded error (empty when none) and the system error number
// stored with it. Never fails: anything unrecognised is `other`.
const FailedReason& classify_failed_row(std::string_view error, std::optional<int> os_errno);

// What the page shows beside a row: the reason's sentence; for `other`, followed by what was
// recorded (white space collapsed, cut at 300 characters).
std::string failure_sentence(const FailedReason& reason, std::string_view error);

struct ReasonCount {
    std::string_view code;
    std::string_view label;
    int64_t count = 0;
};
// The reasons with a count above zero, in table order.
std::vector<ReasonCount> reasons_with_counts(const std::array<int64_t, kReasonCount>& counts);
std::size_t reason_index(const FailedReason& reason);

}  // namespace importwizard
