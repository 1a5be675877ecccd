// Date and time texts shared by names, journals and logs.
#pragma once

#include <chrono>
#include <string>

namespace core {

// Today's local date as "%Y-%m-%d".
std::string today_ymd();

// The local date and time now as "%Y-%m-%d %H:%M:%S", as the catalog's rows keep it.
std::string now_local_text();

// A local RFC 3339 time with the zone offset (never "Z"), with 0, 3, 6 or 9 fraction digits.
std::string rfc3339_local(std::chrono::system_clock::time_point when, int fraction_digits = 3);

}  // namespace core
