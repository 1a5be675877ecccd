#include "platform/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

FolderId id_of(const struct stat& st) { return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

// Deeper than any real folder tree: a chain that never reaches the top (a file system that
// answers ".." with something new each time) ends here.
constexpr int kMostLevels = 4096;

}  // namespace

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
