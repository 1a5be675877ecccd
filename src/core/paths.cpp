#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <string_view>

#include <system_error>
#include <vector>

namespace core {

namespace fs = std::filesystem;

std::string fold_path_text(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

namespace {

// The form of a relative path: the canonical location of its part that exists, with the
// missing names appended as given.
std::string normalize_relative(const fs::path& given) {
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

void push_names_front(std::deque<std::string>& todo, std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) names.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_front(std::move(*it));
}

// An absolute path resolved name by name as the system would resolve it once its missing
// folders were made: a link is followed wherever it stands (one that leads nowhere too, since
// creating through it creates its target), ".." after an existing folder leads to that
// folder's real parent, and ".." after a missing name undoes that name. A chain of more
// links than the system follows leaves the text as given.
std::string resolve_absolute(const std::string& given) {
    std::deque<std::string> todo;
    push_names_front(todo, given);
    std::string base;  // an existing folder's real location; "" is "/"
    std::vector<std::string> missing;
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (!missing.empty()) {
            if (name == "..") missing.pop_back();
            else missing.push_back(std::move(name));
            continue;
        }
        if (name == "..") {
            base.resize(base.rfind('/') == std::string::npos ? 0 : base.rfind('/'));
            continue;
        }
        std::string candidate = base + "/" + name;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            missing.push_back(std::move(name));
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            base = std::move(candidate);
            continue;
        }
        if (++links > 40) return fold_path_text(given);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            missing.push_back(std::move(name));
            continue;
        }
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target.front() == '/') base.clear();
        push_names_front(todo, target);
    }
    for (const auto& name : missing) base += "/" + name;
    return base;
}

}  // namespace

std::string normalize_path(const fs::path& given) {
    const std::string& text = given.native();
    if (text.empty()) return {};
    if (text.front() != '/') return normalize_relative(given);
    if (char* real = ::realpath(text.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return fold_path_text(std::move(out));
    }
    return resolve_absolute(text);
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

}  // namespace core
