// The files of support/file_substitutes.h, and three more that stand at a photo's place: nothing
// at all, a folder, and another photo's own file (a real picture, which every writer that
// rewrites pictures would take as readily as the photo's). For tests of commands that rewrite a
// photo's file in place: each case must be refused with nothing written.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/file_substitutes.h"

namespace testing_support {

struct PlaceSubstitute {
    std::string name;
    std::string what;  // what the guard's refusal says differs
    // Replaces the file at `place`, which holds `bytes`; `aside` is a free path outside the library.
    std::function<void(const std::filesystem::path& place, const std::string& bytes, const std::filesystem::path& aside)>
        apply;
};

// `other` is the whole of another photo's file, of another length than the photo's.
inline std::vector<PlaceSubstitute> place_substitutes(const std::string& other) {
    std::vector<PlaceSubstitute> out;
    for (const auto& sub : file_substitutes()) out.push_back({sub.name, sub.what, sub.apply});
    out.push_back({"another photo's file", "bytes where the catalog records",
                   [other](const std::filesystem::path& place, const std::string&, const std::filesystem::path&) {
                       write_bytes(place, other);
                   }});
    out.push_back({"nothing", "the file is no longer there",
                   [](const std::filesystem::path& place, const std::string&, const std::filesystem::path&) {
                       std::filesystem::remove(place);
                   }});
    out.push_back({"a folder", "what stands there is not an ordinary file",
                   [](const std::filesystem::path& place, const std::string&, const std::filesystem::path&) {
                       std::filesystem::remove(place);
                       std::filesystem::create_directory(place);
                   }});
    return out;
}

// What stands at `place` now, to compare before and after a refused command: the bytes of a
// file, the target of a link (and the bytes behind it), "folder", or "nothing".
inline std::string what_stands_at(const std::filesystem::path& place) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(place, ec);
    if (ec || !std::filesystem::exists(st)) return "nothing";
    if (std::filesystem::is_symlink(st))
        return "link to " + std::filesystem::read_symlink(place, ec).string() + ": " + read_bytes(place);
    if (std::filesystem::is_directory(st)) return "folder";
    return read_bytes(place);
}

// Every name under `folder` (relative, sorted), to see that a refused command left no file behind.
inline std::vector<std::string> names_under(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace testing_support
