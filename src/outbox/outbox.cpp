#include "outbox/outbox.h"

#include <algorithm>
#include <system_error>

#include "core/utf8.h"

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

}  // namespace outbox
