#include "library/protected_copy_rows.h"

#include <vector>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/protected_copy.h"

namespace library {

std::optional<std::string> refuse_protected_copy_file(catalog::Connection& conn, int64_t photo_id,
                                                      const std::filesystem::path& path) {
    if (auto refused = refuse_inside_protected_copy(path)) return refused;
    const auto unknown = [&](const std::string& why) {
        return fmt::format("Orrerium could not tell whether {} belongs to the protected copy ({}), so it was left as "
                           "it is.",
                           core::utf8_lossy(path.string()), why);
    };
    auto st = conn.prepare("SELECT vault_path FROM originals_files WHERE photo_id=?1 AND vault_path IS NOT NULL");
    if (!st) return unknown(st.error());
    st->bind(1, photo_id);
    std::vector<std::string> recorded;
    for (;;) {
        auto row = st->step();
        if (!row) return unknown(row.error());
        if (!*row) break;
        const std::string file(core::trim_white_space(st->column_text(0)));
        if (!file.empty()) recorded.push_back(core::normalize_path(std::filesystem::path(file)));
    }
    // Each recorded file stands as a root of its own: the place is it, under whatever name.
    return refuse_inside_roots(recorded, path);
}

}  // namespace library
