#include "library/protected_copy.h"

#include <fmt/format.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "library/folder_identity.h"
#include "settings/published.h"

namespace library {

namespace fs = std::filesystem;

std::optional<std::string> refuse_inside_roots(const std::vector<std::string>& roots, const fs::path& path) {
    if (roots.empty()) return std::nullopt;
    // Both places are tested, each by what its folders are: the place a link leads to, and the
    // folder the link itself lives in, since removing a link that lives inside the copy changes
    // the copy just as much. A second name for the copy (another mount of its drive) is the copy.
    std::vector<Place> forms{Place::of(path)};
    const fs::path name = path.filename();
    if (!name.empty() && name != "." && name != "..")
        forms.push_back(Place::of(path.parent_path().empty() ? fs::path(".") : path.parent_path()));
    for (const auto& root : roots) {
        if (root.empty()) continue;
        const Place copy = Place::of(fs::path(root));
        if (copy.empty() || copy.resolved().empty()) continue;
        for (const auto& form : forms) {
            if (!form.within(copy)) continue;
            return fmt::format(
                "{} is inside the protected copy. Orrerium never deletes, moves or changes anything there \u2014 that is "
                "the whole point of it. Remove it with your file manager if you really mean to.",
                core::utf8_lossy(path.string()));
        }
    }
    return std::nullopt;
}

std::optional<std::string> refuse_inside_protected_copy(const fs::path& path) {
    return refuse_inside_roots(settings::protected_copy_roots(), path);
}

}  // namespace library
