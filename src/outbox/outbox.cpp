#include "outbox/outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/own_files.h"
#include "platform/data_home.h"
#include "platform/place.h"
#include "settings/settings.h"

namespace outbox {

namespace fs = std::filesystem;

namespace {

// The channel's folder held without following a link anywhere below the library folder or the
// data home: `<library>/.orrerium/outbox/<channel>` is opened from the library folder name by
// name, `<data home>/outbox/<channel>` from the data home. A link at `.orrerium`, `outbox` or the
// channel's name is refused, so listing, trimming and clearing never reach files elsewhere.
Result<platform::OwnFolder> open_channel(const fs::path& base, std::string_view channel, bool make) {
    if (!platform::plain_name(channel)) return fail(fmt::format("\"{}\" is no channel", channel));
    auto held = hold_base(base, make);
    if (!held) return held;
    return held->folder(fs::path("outbox") / std::string(channel), make);
}

// Ordinary files under the held folder, each folder's entries taken in name order so the walk is
// the same every time; a link is neither followed nor listed.
void walk(const platform::OwnFolder& folder, std::vector<fs::path>& out, int depth = 0) {
    if (depth > 64) return;
    for (const auto& name : folder.names()) {
        const auto st = folder.look(name);
        if (!st) continue;
        if (S_ISDIR(st->st_mode)) {
            if (auto sub = folder.folder(name)) walk(*sub, out, depth + 1);
        } else if (S_ISREG(st->st_mode)) {
            out.push_back(folder.path_of(name));
        }
    }
}

std::vector<ChannelFile> files_of(const platform::OwnFolder& folder) {
    std::vector<fs::path> paths;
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

std::vector<ChannelFile> files_by_name(const fs::path& base, std::string_view channel) {
    auto folder = open_channel(base, channel, false);
    if (!folder) return {};
    return files_of(*folder);
}

}  // namespace

fs::path channel_folder(const fs::path& base, std::string_view channel) { return base / "outbox" / fs::path(channel); }

std::vector<ChannelFile> list_channel(const fs::path& base, std::string_view channel) {
    return files_by_name(base, channel);
}

Result<platform::OwnFolder> hold_base(const fs::path& base, bool make) {
    if (base.filename() == ".orrerium") return platform::OwnFolder::open(base.parent_path(), ".orrerium", make);
    if (make)
        if (auto made = platform::ensure_folder(base); !made) return fail(std::move(made.error()));
    return platform::OwnFolder::open(base);
}

bool written_by_program(std::string_view name) {
    if (!day_of_file_name(name)) return false;
    return name.ends_with(".json") || name.ends_with(".jsonl");
}

Result<platform::OwnFolder> hold_channel(const fs::path& base, std::string_view channel, bool make) {
    return open_channel(base, channel, make);
}

void trim_channel(const fs::path& base, std::string_view channel, uint64_t cap) {
    auto folder = open_channel(base, channel, false);
    if (!folder) return;
    // Only the program's own records, directly in the channel folder, count and go.
    std::vector<std::pair<std::string, uint64_t>> own;
    uint64_t total = 0;
    for (const auto& name : folder->names()) {
        if (!written_by_program(name)) continue;
        const auto st = folder->look(name);
        if (!st || !S_ISREG(st->st_mode)) continue;
        own.emplace_back(name, static_cast<uint64_t>(st->st_size));
        total += static_cast<uint64_t>(st->st_size);
    }
    for (std::size_t i = 0; i + 1 < own.size() && total > cap; ++i) {
        const auto removed = folder->remove_file_if(own[i].first, [](const struct stat& st) { return !S_ISREG(st.st_mode); });
        if (!removed || !*removed) continue;
        total -= std::min<uint64_t>(total, own[i].second);
    }
}

void trim_to_cap(const fs::path& folder, uint64_t cap) {
    if (folder.parent_path().filename() != "outbox") return;
    trim_channel(folder.parent_path().parent_path(), folder.filename().string(), cap);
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

std::vector<fs::path> distinct_roots(std::vector<fs::path> roots) {
    // Two bases are one when they are the same folder by what it is, whatever names lead to it
    // (a link, a second mount of the drive, a bind mount), so it is listed and counted once.
    std::vector<fs::path> out;
    std::vector<platform::Place> seen;
    for (auto& root : roots) {
        const auto place = platform::Place::of(root);
        if (std::any_of(seen.begin(), seen.end(), [&](const platform::Place& p) { return place.same_as(p); })) continue;
        seen.push_back(place);
        out.push_back(std::move(root));
    }
    return out;
}

std::vector<fs::path> outbox_roots(const command::State& state) {
    std::vector<fs::path> roots;
    if (auto h = platform::data_home_dir()) roots.push_back(std::move(*h));
    // A library folder that is blank or relative names no place on this computer.
    if (auto root = settings::library_root_or_refuse(state); root && root->is_absolute())
        roots.push_back(*root / ".orrerium");
    return distinct_roots(std::move(roots));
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
        // What "Clear the queue" would remove: the program's own records directly in the folder.
        auto list = list_channel(base, kUsageChannel);
        const fs::path own = channel_folder(base, kUsageChannel);
        std::erase_if(list, [&](const ChannelFile& f) {
            return f.file.parent_path() != own || !written_by_program(f.file.filename().native());
        });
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
        // A link anywhere on the way is not the program's folder: nothing of it is counted or
        // removed. Only the program's own records go; anything else in the folder stays, and so
        // does the folder then.
        auto folder = open_channel(base, kUsageChannel, false);
        if (!folder) continue;
        for (const auto& name : folder->names()) {
            if (!written_by_program(name)) continue;
            const auto st = folder->look(name);
            if (!st || !S_ISREG(st->st_mode)) continue;
            const uint64_t in_file = count_items(folder->path_of(name));
            auto removed = folder->remove_file_if(name, [](const struct stat& at) { return !S_ISREG(at.st_mode); });
            if (!removed)
                return fail(fmt::format("Orrerium could not finish clearing {} ({}). Close any program that has a file "
                                        "in that folder open, then press Clear the queue again.",
                                        core::path_text(folder->path()), removed.error()));
            if (!*removed) continue;
            ++files;
            bytes += static_cast<uint64_t>(st->st_size);
            items += in_file;
        }
        (void)folder->sync();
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
