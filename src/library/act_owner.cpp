#include "library/act_owner.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/data_home.h"

namespace act_owner {

namespace fs = std::filesystem;

std::string own_data_home() {
    return platform::resolve_data_home(platform::Environment::from_process()).lexically_normal().string();
}

bool is_own(const std::optional<std::string>& recorded, const std::string& own) {
    if (!recorded) return true;
    if (fs::path(*recorded).lexically_normal().string() == own) return true;
    // The same folder by another path (a home reached through a link): the same program.
    struct stat a{}, b{};
    return ::stat(recorded->c_str(), &a) == 0 && ::stat(own.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace act_owner
