// Reading the duplicate groups a cleanup would cover: the condition that admits a group and
// the forgiving single-number reads the surveys are built from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"

namespace cleanup {

// The condition on `dup_groups g` of the groups a cleanup at `threshold` covers: open, no
// note, exact or grouped at the threshold (limited to 95..100) or more, and no member that is
// a linked RAW file or in a RAW format. Only numbers of the program's own go into the text.
std::string group_filter_sql(int64_t threshold);

// The first column of the statement's first row as an integer; 0 when the statement fails,
// gives no row or gives NULL.
int64_t scalar_or_zero(catalog::Connection& conn, std::string_view sql);

}  // namespace cleanup
