// Read-only views of the ledger: a photo's history, one import's events and counts, and the
// whole feed newest first, paged by id. Each call opens its own catalog connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/call_context.h"
#include "catalog/sqlite.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"

namespace ledger {

struct PhotoEventRow {
    int64_t id = 0;
    std::optional<int64_t> photo_id;
    std::optional<std::string> hash;
    std::string kind;
    std::optional<std::string> from_path;
    std::optional<std::string> to_path;
    std::string reason;
    std::optional<int64_t> job_id;
    std::optional<int64_t> batch_id;
    std::optional<std::string> ref_table;
    std::optional<int64_t> ref_id;
    std::string at;
};
void to_json(core::Json& j, const PhotoEventRow& r);
core::Json photo_event_rows(const std::vector<PhotoEventRow>& rows);

// The feed's filter; its keys are snake_case. Missing or null means "no filter by it".
struct ActivityFilter {
    std::optional<std::string> kind;
    std::optional<int64_t> batch_id;
    std::optional<std::string> since;
    std::optional<std::string> until;
};

struct ActivityEntry {
    PhotoEventRow row;
    std::optional<std::string> thumb;
};
void to_json(core::Json& j, const ActivityEntry& e);

struct ActivityPage {
    std::vector<ActivityEntry> rows;
    std::optional<int64_t> next_before_id;
};
void to_json(core::Json& j, const ActivityPage& p);

struct BatchEventsPage {
    int64_t total = 0;
    std::vector<PhotoEventRow> events;
};
void to_json(core::Json& j, const BatchEventsPage& p);

// Steps a bound statement to its end; the first database error discards what was read and
// answers "Orrerium could not read <what>: <error>".
Result<std::vector<PhotoEventRow>> read_activity_rows(catalog::Statement& stmt, const std::string& what);

// The views on an open catalog (the commands open it and find the thumbnail folders).
Result<std::vector<PhotoEventRow>> photo_history_in(catalog::Connection& conn, int64_t photo_id);
Result<BatchEventsPage> batch_events_in(catalog::Connection& conn, int64_t batch_id, int64_t limit, int64_t offset);
Result<core::Json> batch_event_counts_in(catalog::Connection& conn, int64_t batch_id);
// The thumbnail an event's row shows: the one the row of its photo (else of a photo of the
// content it names) records, proven by the library's files; none otherwise.
using ThumbnailLookup = std::function<std::optional<std::string>(catalog::Connection& conn, const PhotoEventRow& row)>;
Result<ActivityPage> activity_feed_in(catalog::Connection& conn, const ThumbnailLookup& thumb_of,
                                      const ActivityFilter& filter, std::optional<int64_t> before_id, int64_t limit);

// The lookup of the library at `root` under settings `s`, installed at start by the library's
// files (which prove a thumbnail before it is shown); without it the feed shows none.
using ThumbnailLookupMaker = std::function<ThumbnailLookup(const std::filesystem::path& root, const settings::Settings& s)>;
void install_thumbnail_lookup(ThumbnailLookupMaker make);

Result<std::vector<PhotoEventRow>> photo_history(command::CallContext& ctx, int64_t photo_id);
Result<BatchEventsPage> batch_events(command::CallContext& ctx, int64_t batch_id, int64_t limit, int64_t offset);
Result<core::Json> batch_event_counts(command::CallContext& ctx, int64_t batch_id);
Result<ActivityPage> activity_feed(command::CallContext& ctx, ActivityFilter filter, std::optional<int64_t> before_id,
                                   int64_t limit);

void register_commands(command::CommandTable& table);

}  // namespace ledger

namespace command {
// Strict reader: an object whose four keys, when present and not null, have their own types.
template <>
struct ArgCodec<ledger::ActivityFilter> {
    static Result<ledger::ActivityFilter> read(const core::Json& v);
};
}  // namespace command
