#include "outbox/outbox.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/data_home.h"
#include "settings/settings.h"

namespace outbox {

namespace fs = std::filesystem;

namespace {

// Regular files under `folder`, each folder's entries taken in name order so the walk is
// the same every time.
void walk(const fs::path& folder, std::vector<fs::path>& out, int depth = 0) {
    if (depth > 64) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().native() < b.path().native(); });
    for (const auto& e : entries) {
        std::error_code sec;
        const auto status = e.symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(status)) walk(e.path(), out, depth + 1);
        else if (fs::is_regular_file(status)) out.push_back(e.path());
    }
}

std::vector<ChannelFile> files_by_name(const fs::path& folder) {
    std::vector<fs::path> paths;
    // A link in a channel folder's place is not followed: listing, trimming and clearing
    // never reach files elsewhere.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
    walk(folder, paths);
    std::vector<ChannelFile> files;
    files.reserve(paths.size());
    for (auto& p : paths) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        files.push_back(ChannelFile{core::utf8_lossy(p.native()), ec ? 0 : static_cast<uint64_t>(size), p});
    }
    std::stable_sort(files.begin(), files.end(), [](const ChannelFile& a, const ChannelFile& b) {
        return a.file.filename().native() < b.file.filename().native();
    });
    return files;
}

}  // namespace

fs::path channel_folder(const fs::path& base, std::string_view channel) { return base / "outbox" / fs::path(channel); }

std::vector<ChannelFile> list_channel(const fs::path& base, std::string_view channel) {
    return files_by_name(channel_folder(base, channel));
}

void trim_to_cap(const fs::path& folder, uint64_t cap) {
    const auto files = files_by_name(folder);
    uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    for (std::size_t i = 0; i + 1 < files.size() && total > cap; ++i) {
        std::error_code ec;
        const auto size = fs::file_size(files[i].file, ec);
        if (ec) continue;
        if (!fs::remove(files[i].file, ec) || ec) continue;
        total -= std::min<uint64_t>(total, size);
    }
}

uint64_t count_items(const fs::path& file) {
    const std::string name = file.filename().native();
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    for (char& ch : ext) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (ext != "jsonl") return 1;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return 0;
    uint64_t items = 0;
    bool filled = false;  // the current line holds a byte that is not white space
    std::array<char, 8192> buffer{};
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        for (std::size_t i = 0; i < n; ++i) {
            const char ch = buffer[i];
            if (ch == '\n') {
                if (filled) ++items;
                filled = false;
            } else if (ch != ' ' && ch != '\t' && ch != '\f' && ch != '\r') {
                filled = true;
            }
        }
        if (n < buffer.size()) break;  // the end, or a read that failed part-way
    }
    if (filled && !std::ferror(f)) ++items;
    std::fclose(f);
    return items;
}

std::optional<std::string> day_of_file_name(std::string_view name) {
    if (!core::utf8_valid(name)) return std::nullopt;
    const auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (name[i] < '0' || name[i] > '9') return false;
        return true;
    };
    std::string_view year, month, day;
    if (name.size() >= 10 && name[4] == '-' && name[7] == '-' && digits(0, 4) && digits(5, 2) && digits(8, 2)) {
        year = name.substr(0, 4), month = name.substr(5, 2), day = name.substr(8, 2);
    } else if (name.size() >= 9 && name[8] == '-' && digits(0, 8)) {
        year = name.substr(0, 4), month = name.substr(4, 2), day = name.substr(6, 2);
    } else {
        return std::nullopt;
    }
    const int m = (month[0] - '0') * 10 + (month[1] - '0');
    const int d = (day[0] - '0') * 10 + (day[1] - '0');
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    return fmt::format("{}-{}-{}", year, month, day);
}

namespace {

// Two bases are one when they name the same folder, links and "." steps resolved where the
// folders exist.
fs::path comparable(const fs::path& p) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : resolved;
}

}  // namespace

std::vector<fs::path> distinct_roots(std::vector<fs::path> roots) {
    std::vector<fs::path> out, seen;
    for (auto& root : roots) {
        const fs::path key = comparable(root);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        out.push_back(std::move(root));
    }
    return out;
}

std::vector<fs::path> outbox_roots(const command::State& state) {
    std::vector<fs::path> roots;
    std::optional<fs::path> home;
    if (auto h = platform::data_home_dir()) home = std::move(*h), roots.push_back(*home);
    // A library folder that is blank or relative names no place on this computer.
    if (auto root = settings::library_root_or_refuse(state); root && root->is_absolute()) {
        fs::path own = *root / ".orrerium";
        if (!home || comparable(own) != comparable(*home)) roots.push_back(std::move(own));
    }
    return roots;
}

namespace {

constexpr const char* kUsageChannel = "analytics";
constexpr const char* kUsageTitle = "Usage counts";

core::Json usage_carries() {
    return core::Json::array({
        "A label saying this is a usage count, and which kind of fact follows.",
        "The Orrerium version number and the platform name, such as linux.",
        "The install id: a random number this computer made up. It says nothing about you.",
        "The day it happened, never the time.",
        "After an import: how many photos it brought in, sorted by itself, held in Unsure, and found as duplicates.",
        "After you sort photos by hand: how many you moved.",
        "After you open a feature: its name, such as ocr or duplicates.",
        "After you change the usage-counts switch: whether it is now on or off.",
    });
}

}  // namespace

core::Json queued_summary(const std::vector<fs::path>& roots) {
    uint64_t items = 0, files = 0, bytes = 0;
    std::optional<std::string> oldest, newest;
    core::Json folders = core::Json::array();
    for (const auto& base : roots) {
        const auto list = list_channel(base, kUsageChannel);
        if (list.empty()) continue;
        folders.push_back(core::path_text(channel_folder(base, kUsageChannel)));
        for (const auto& f : list) {
            ++files;
            bytes += f.size;
            items += count_items(f.file);
            if (auto day = day_of_file_name(f.file.filename().native())) {
                if (!oldest || *day < *oldest) oldest = *day;
                if (!newest || *day > *newest) newest = *day;
            }
        }
    }
    core::Json channel = core::Json::object();
    channel["kind"] = kUsageChannel;
    channel["channel"] = "sharing";
    channel["title"] = kUsageTitle;
    channel["items"] = items;
    channel["files"] = files;
    channel["bytes"] = bytes;
    channel["oldest_day"] = oldest ? core::Json(*oldest) : core::Json();
    channel["newest_day"] = newest ? core::Json(*newest) : core::Json();
    channel["cap_bytes"] = kChannelCap;
    channel["folders"] = std::move(folders);
    channel["carries"] = usage_carries();
    channel["never"] =
        "Never a photo, a thumbnail, a file name, a folder name, a path, a date taken, a place, or anything you typed.";
    return core::Json::array({std::move(channel)});
}

Result<core::Json> clear_queue(const std::vector<fs::path>& roots, std::string_view kind) {
    if (kind != kUsageChannel)
        return fail(fmt::format("Orrerium cannot clear a queue called \"{}\". Nothing was deleted.", kind));
    uint64_t items = 0, files = 0, bytes = 0;
    for (const auto& base : roots) {
        const fs::path folder = channel_folder(base, kUsageChannel);
        std::error_code ec;
        const auto status = fs::symlink_status(folder, ec);
        if (ec || !fs::exists(status)) continue;
        for (const auto& f : list_channel(base, kUsageChannel)) {
            ++files;
            bytes += f.size;
            items += count_items(f.file);
        }
        // A link in the folder's place is removed itself, never what it points at.
        fs::remove_all(folder, ec);
        if (ec)
            return fail(fmt::format("Orrerium could not finish clearing {} ({}). Close any program that has a file in that "
                                    "folder open, then press Clear the queue again.",
                                    core::path_text(folder), ec.message()));
    }
    core::Json out = core::Json::object();
    out["kind"] = kUsageChannel;
    out["title"] = kUsageTitle;
    out["items_removed"] = items;
    out["files_removed"] = files;
    out["bytes_freed"] = bytes;
    return out;
}

}  // namespace outbox
