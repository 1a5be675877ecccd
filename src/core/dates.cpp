/*
 * Turns clock times into text in the system's local zone; localtime_r fills a tm on each
 * function's own stack, so calls share no buffer.
 */
#include "core/dates.h"

#include <ctime>

#include <fmt/format.h>

namespace core {

std::string today_ymd() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

std::string now_local_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string rfc3339_local(std::chrono::system_clock::time_point when, int fraction_digits) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    // Rounds down instead of towards zero: 0.25 s before 1970 becomes second -1 plus 750 ms, so
    // the fraction is never negative.
    const auto secs = floor<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs).count();
    const std::time_t t = secs.count();
    std::tm local{};
    localtime_r(&t, &local);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = base;
    // Extra digits are cut, not rounded: 1999999 ns gives ".001". A count other than 3, 6 or 9
    // adds no fraction.
    if (fraction_digits == 3) out += fmt::format(".{:03}", nanos / 1000000);
    else if (fraction_digits == 6) out += fmt::format(".{:06}", nanos / 1000);
    else if (fraction_digits == 9) out += fmt::format(".{:09}", nanos);
    const long offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    // Dividing the magnitude keeps a second minus sign out of the minutes: -12600 s gives
    // "-03:30".
    const long magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
    return out;
}

}  // namespace core
