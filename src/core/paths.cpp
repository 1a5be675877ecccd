#include "core/paths.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

namespace core {

namespace fs = std::filesystem;

std::string fold_path_text(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string normalize_path(const fs::path& given) {
    fs::path current = given;
    std::vector<fs::path> missing;
    for (;;) {
        struct stat st {};
        if (!current.empty() && ::stat(current.c_str(), &st) == 0) break;
        // Without a name and a parent there is nothing left to walk up to: keep the text.
        const fs::path name = current.filename();
        const fs::path parent = current.parent_path();
        if (current.empty() || name.empty() || name == ".." || parent.empty() || parent == current)
            return fold_path_text(given.string());
        missing.push_back(name);
        current = parent;
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    std::string text = ec ? current.string() : canonical.string();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (text.empty() || text.back() != '/') text.push_back('/');
        text += it->string();
    }
    return fold_path_text(std::move(text));
}

bool path_within(const std::string& inner, const std::string& outer) {
    if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

bool exists_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace core
