// The outbox: small records meant to leave this computer one day wait in channels, one
// folder each under `<base>/outbox/<channel>`. Nothing here sends anything. Writers add
// their files themselves and then trim the channel to its cap; listing and trimming take
// the folder as they find it, report nothing and never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/own_files.h"

namespace outbox {

// Bytes a channel folder may hold before its oldest files are deleted.
inline constexpr uint64_t kChannelCap = 10485760;

struct ChannelFile {
    std::string path;             // the full path as text, bytes that are not UTF-8 replaced
    uint64_t size = 0;            // 0 when the size cannot be read
    std::filesystem::path file;   // the same path, to open the file with
};

// `<base>/outbox/<channel>`.
std::filesystem::path channel_folder(const std::filesystem::path& base, std::string_view channel);

// Every regular file below the channel folder (subfolders included, no link followed on the way
// or inside, as `hold_channel` reaches it), sorted by file name
// byte by byte, stable, so that files named by day or time come oldest first. A missing or
// unreadable folder gives an empty list; an entry that cannot be read is skipped.
std::vector<ChannelFile> list_channel(const std::filesystem::path& base, std::string_view channel);

// A file the program writes into a channel: a name carrying its day (`day_of_file_name`) ending
// in ".json" or ".jsonl". Nothing else in a channel folder is ever trimmed or cleared.
bool written_by_program(std::string_view name);

// A base folder held open: a library's `.orrerium` opened from the library folder without
// following a link at `.orrerium` (made when `make`, the library folder never), the data home
// as it is (made when `make`).
Result<platform::OwnFolder> hold_base(const std::filesystem::path& base, bool make);

// The channel folder `<base>/outbox/<channel>` held open (made when `make`), no link followed
// anywhere below the library folder (for a base that is a library's `.orrerium`) or the data
// home: a link at `.orrerium`, `outbox` or the channel's name is refused. Writers write their
// records through it (platform/own_files.h).
Result<platform::OwnFolder> hold_channel(const std::filesystem::path& base, std::string_view channel, bool make);

// While the program's own records directly in the channel folder (`written_by_program`,
// ordinary files) together hold more than the cap, deletes them from the oldest on, never the
// newest one; the folder reached as `hold_channel` reaches it, so a channel whose path leads
// through a link is left as it is. A file that cannot be deleted is passed over.
void trim_channel(const std::filesystem::path& base, std::string_view channel, uint64_t cap = kChannelCap);
// The same for `folder` = `channel_folder(base, channel)`; any other folder is left as it is.
void trim_to_cap(const std::filesystem::path& folder, uint64_t cap = kChannelCap);

// Items a file holds: a ".jsonl" file (any letter case; a leading dot starts no extension)
// one per line holding more than white space, read as bytes; every other file one. A
// ".jsonl" file that cannot be opened holds none.
uint64_t count_items(const std::filesystem::path& file);

// The day a channel file's name carries, "YYYY-MM-DD": a usage-record name
// ("2026-09-12.jsonl") or a bug-report name ("20260912-101112-....json"); none for any
// other name, or a month or day out of range.
std::optional<std::string> day_of_file_name(std::string_view name);

// The base folders an outbox may lie under, in this order: the data home, then the current
// library's `.orrerium` folder. One that cannot be found (no library folder set, no data
// home) is left out, and the library's folder when it is the data home.
std::vector<std::filesystem::path> outbox_roots(const command::State& state);
// The same list with later duplicates taken out: a base that is the same folder as an earlier one
// (by its device and inode, whatever name leads to it).
std::vector<std::filesystem::path> distinct_roots(std::vector<std::filesystem::path> roots);

// What is queued in the usage-count channel over every base: one element, with what each
// item carries and never carries.
core::Json queued_summary(const std::vector<std::filesystem::path>& roots);
// Deletes the program's own records (`written_by_program`) in the usage-count channel folder of
// every base, reached as `hold_channel` reaches it (a channel whose path leads through a link is
// not the program's, and nothing of it is counted or removed); the counts of what went, or the
// sentence of the first file that could not be deleted. Any kind but "analytics" is
// refused with nothing deleted.
Result<core::Json> clear_queue(const std::vector<std::filesystem::path>& roots, std::string_view kind);

// `outbox_queued`, `outbox_clear_queue`, `bug_report_submit` and `bug_reports_list`.
void register_commands(command::CommandTable& table);

}  // namespace outbox
