#include "platform/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "core/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

FolderId id_of(const struct stat& st) { return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

// Deeper than any real folder tree: a chain that never reaches the top (a file system that
// answers ".." with something new each time) ends here.
constexpr int kMostLevels = 4096;

struct Mount {
    std::string device;  // "major:minor"
    std::string root;    // the folder of the file system shown at the point
    std::string point;
};

// The table's own escapes ("\\040" for a space, and so on) undone.
std::string unescaped(std::string_view text) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::vector<Mount> mount_table() {
    std::vector<Mount> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        out.push_back({device, unescaped(root), unescaped(point)});
    }
    return out;
}

// `inner` is `outer` or lies below it, both as text of whole paths ("/" holds everything).
bool text_within(const std::string& inner, const std::string& outer) {
    if (outer == "/") return !inner.empty() && inner.front() == '/';
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              inner[outer.size()] == '/');
}

std::string below(const std::string& inner, const std::string& outer) {
    if (outer == "/") return inner;
    return inner.substr(outer.size());
}

}  // namespace

std::optional<fs::path> main_mount_path(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return std::nullopt;
    std::string text = core::normalize_path(absolute);
    if (text.empty()) text = "/";
    if (text.front() != '/') return std::nullopt;
    const std::vector<Mount> mounts = mount_table();
    bool moved = false;
    // A bound folder may itself be reached through another bind: a few rounds at most.
    for (int round = 0; round < 8; ++round) {
        // The mount the path lies on: the deepest point holding it (the last listed of equals).
        const Mount* on = nullptr;
        for (const auto& m : mounts)
            if (text_within(text, m.point) && (on == nullptr || m.point.size() >= on->point.size())) on = &m;
        if (on == nullptr || on->root == "/") break;
        // The same file system mounted with a top above the bound folder: the shallowest such.
        const Mount* main = nullptr;
        for (const auto& m : mounts)
            if (&m != on && m.device == on->device && text_within(on->root, m.root) &&
                (main == nullptr || m.root.size() < main->root.size()))
                main = &m;
        if (main == nullptr) break;
        std::string there = (main->point == "/" ? std::string() : main->point) + below(on->root, main->root) +
                            below(text, on->point);
        if (there.empty()) there = "/";
        if (there == text) break;
        text = std::move(there);
        moved = true;
    }
    if (!moved) return std::nullopt;
    return fs::path(text);
}

std::optional<FolderId> folder_id(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return id_of(st);
}

std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

Place Place::of(const fs::path& path) {
    Place out;
    if (path.empty()) return out;
    fs::path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code ec;
        absolute = fs::absolute(path, ec);
        if (ec) return out;
    }
    out.resolved_ = core::normalize_path(absolute);
    // A chain of links too long to follow leaves the text as given: still a full path.
    if (!out.resolved_.empty() && out.resolved_.front() != '/') return Place{};
    std::string prefix;
    bool missing = false;
    const auto step = [&](std::string name) {
        std::optional<FolderId> id;
        if (!missing) {
            struct stat st {};
            if (::stat(prefix.empty() ? "/" : prefix.c_str(), &st) == 0) id = id_of(st);
            else missing = true;
        }
        out.steps_.push_back(Step{std::move(name), id});
    };
    step({});
    std::size_t at = 1;
    while (at <= out.resolved_.size()) {
        std::size_t slash = out.resolved_.find('/', at);
        if (slash == std::string::npos) slash = out.resolved_.size();
        if (slash > at) {
            std::string name = out.resolved_.substr(at, slash - at);
            prefix += "/" + name;
            step(std::move(name));
        }
        at = slash + 1;
    }
    return out;
}

Place Place::of_open_folder(int fd) {
    Place out;
    int current = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return out;
    std::vector<Step> upward;
    for (int level = 0; level < kMostLevels; ++level) {
        const auto here = folder_id(current);
        if (!here) break;
        upward.push_back(Step{{}, here});
        const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) break;
        const auto above = folder_id(parent);
        ::close(current);
        current = parent;
        if (!above || *above == *here) break;  // the top of the system is its own parent
    }
    ::close(current);
    out.steps_.assign(upward.rbegin(), upward.rend());
    return out;
}

std::optional<std::vector<std::string>> Place::names_below(const Place& outer) const {
    if (steps_.empty() || outer.steps_.empty()) return std::nullopt;
    // The nearest folder of `outer` that exists, and the names still to be made below it.
    std::size_t anchor = outer.steps_.size();
    while (anchor > 0 && !outer.steps_[anchor - 1].id) --anchor;
    if (anchor == 0) return std::nullopt;
    const FolderId& folder = *outer.steps_[anchor - 1].id;
    const std::size_t to_make = outer.steps_.size() - anchor;
    // The deepest appearance counts: a folder mounted again inside itself shows up twice.
    for (std::size_t i = steps_.size(); i-- > 0;) {
        if (steps_[i].id != folder) continue;
        const std::size_t rest = steps_.size() - (i + 1);
        if (rest < to_make) continue;
        bool same = true;
        for (std::size_t k = 0; k < to_make && same; ++k)
            same = steps_[i + 1 + k].name == outer.steps_[anchor + k].name;
        if (!same) continue;
        std::vector<std::string> names;
        for (std::size_t k = i + 1 + to_make; k < steps_.size(); ++k) names.push_back(steps_[k].name);
        return names;
    }
    return std::nullopt;
}

bool Place::same_as(const Place& other) const {
    const auto below = names_below(other);
    return below && below->empty();
}

std::optional<FolderId> Place::id() const {
    if (steps_.empty()) return std::nullopt;
    return steps_.back().id;
}

}  // namespace platform
