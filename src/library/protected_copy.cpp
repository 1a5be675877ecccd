#include "library/protected_copy.h"

#include <fmt/format.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "settings/published.h"

namespace library {

namespace fs = std::filesystem;

std::optional<std::string> refuse_inside_roots(const std::vector<std::string>& roots, const fs::path& path) {
    if (roots.empty()) return std::nullopt;
    // Both forms are tested: the place a link leads to, and the place of the link itself (its
    // folder made comparable, its own name kept), since removing a link that lives inside
    // the copy changes the copy just as much.
    std::vector<std::string> forms{core::normalize_path(path)};
    const fs::path name = path.filename();
    if (!name.empty() && name != "." && name != "..") {
        std::string own = core::normalize_path(path.parent_path().empty() ? fs::path(".") : path.parent_path());
        own = core::fold_path_text(own) + "/" + name.string();
        forms.push_back(std::move(own));
    }
    for (const auto& root : roots) {
        if (root.empty()) continue;
        for (const auto& form : forms) {
            if (!core::path_within(form, root)) continue;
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
