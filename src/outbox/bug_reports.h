// Bug reports: what the user wrote in the "Report a bug" form, saved as one readable JSON
// file in the library's outbox channel `bugs` with the version and platform attached, where
// it waits. Nothing sends it. A report holds no install id, no user name, no path and no time
// of day; a log excerpt, when one is asked for, has the library folder, every other path and
// the user's login name masked before it is stored.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"

namespace outbox {

inline constexpr const char* kBugRecord = "orrerium.bug.v1";
inline constexpr const char* kBugChannel = "bugs";
// The form's own limit, kept here too: a longer text never came from the form.
inline constexpr std::size_t kBugTextMostCharacters = 5000;
// Lines of a raw log an excerpt keeps, the last ones.
inline constexpr std::size_t kExcerptLines = 200;

struct BugReportRecord {
    std::string record = kBugRecord;
    std::string app_version;
    std::string os;
    std::map<std::string, std::string> brains_versions;
    std::string day;
    std::string what_happened;
    std::optional<std::string> what_expected;
    std::optional<std::string> log_excerpt;
};

void to_json(core::Json& j, const BugReportRecord& r);
// The file's text: two-space indentation, keys in the record's order, no line end after it.
std::string report_text(const BugReportRecord& r);
// A report file read back; none when it is not one (a key missing, twice or of the wrong
// type, anything after the record).
std::optional<BugReportRecord> parse_report(std::string_view text);

// The last lines of a raw log, joined by line feeds, with every occurrence of the library
// folder's text replaced by "<library>" (so a photo keeps only its place below the library),
// every other absolute or home-relative path by "<path>", and each of `user_names` standing
// as a word of its own by "<user>".
std::string log_excerpt(std::string_view raw, std::string_view library, const std::vector<std::string>& user_names);

// The login names of the user running Orrerium, as the system and the environment give them.
std::vector<std::string> login_names();

// `<stamp>-<token>.json`: the local time "%Y%m%d-%H%M%S" and 8 hexadecimal digits that keep
// two reports of the same second apart.
std::string report_file_name();

Status bug_report_submit(command::CallContext& ctx, std::string what_happened, std::optional<std::string> what_expected,
                         bool include_logs, std::optional<std::string> raw_log);
Result<std::vector<BugReportRecord>> bug_reports_list(command::CallContext& ctx);

}  // namespace outbox
