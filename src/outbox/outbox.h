// The outbox: small records meant to leave this computer one day wait in channels, one
// folder each under `<base>/outbox/<channel>`. Nothing here sends anything. Writers add
// their files themselves and then trim the channel to its cap; listing and trimming take
// the folder as they find it, report nothing and never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Every regular file below the channel folder (subfolders included), sorted by file name
// byte by byte, stable, so that files named by day or time come oldest first. A missing or
// unreadable folder gives an empty list; an entry that cannot be read is skipped.
std::vector<ChannelFile> list_channel(const std::filesystem::path& base, std::string_view channel);

// While the files of `folder` together hold more than the cap, deletes them from the oldest
// on, never the newest one; a file whose size cannot be read or that cannot be deleted is
// passed over.
void trim_to_cap(const std::filesystem::path& folder, uint64_t cap = kChannelCap);

}  // namespace outbox
