// The statement of one page of the Photos grid, unfiltered or filtered. A page deep in the
// grid would make SQLite step over every photo before it; where the grid tally covers the
// filter (no filter, capture dates, a camera's make and model, a lens, each with or without
// dates), the page is read from the capture day it starts in instead: the tally says how many
// matching photos lie on the days before it, and the statement begins just after those days
// and skips only the page's own day's earlier photos. Every other filter, and a catalog whose
// tally cannot be trusted, gets the plain statement that skips with OFFSET. Both give the
// same rows in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browse/gallery.h"
#include "browse/photo_filter.h"
#include "catalog/sqlite.h"
#include "core/result.h"

namespace grid_seek {

struct PageStatement {
    std::string sql;
    std::vector<photo_filter::Param> params;
};

// The plain statement: the filter's condition, grid order, LIMIT and OFFSET.
PageStatement plain_page(const photo_filter::PhotoFilter& filter, int64_t offset, int64_t limit);

// What the tally makes of a page: nothing when it cannot answer; an empty statement text when
// the page lies past the last matching photo; else the statement that seeks to it.
std::optional<PageStatement> seek_page(catalog::Connection& conn, const photo_filter::PhotoFilter& filter,
                                       int64_t offset, int64_t limit);

// What the tally says of a filter's photos without reading them: how many match, and how many
// in each month (latest first, as gallery::collect_months gives them). Nothing when it cannot
// answer: a filter it does not hold exactly (any date bound among them), or a tally that
// cannot be trusted; the caller then counts the photos. The tally and the answer come from one
// read transaction.
std::optional<int64_t> tally_count(catalog::Connection& conn, const photo_filter::PhotoFilter& filter);
std::optional<std::vector<gallery::MonthBucket>> tally_months(catalog::Connection& conn,
                                                              const photo_filter::PhotoFilter& filter);

// The tiles of one page, read inside one read transaction so that the tally and the page
// agree: by the seeking statement when the tally answers, else by the plain one. `limit` is
// clamped and a negative `offset` read as 0, as the commands promise. A statement that cannot
// be prepared fails with the database's text; a row that cannot be read or a failing step
// with `read_failure` followed by the reason.
Result<std::vector<gallery::PhotoTile>> page_tiles(catalog::Connection& conn, const photo_filter::PhotoFilter& filter,
                                                   int64_t offset, int64_t limit, const gallery::TilePlaces& places,
                                                   std::string_view read_failure);

}  // namespace grid_seek
