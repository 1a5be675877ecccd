#include "steward/steward_marks.h"

#include "catalog/catalog.h"

namespace steward_marks {

Result<LibraryCatalog> open_library_catalog(command::State& state) {
    auto s = state.settings_copy();
    if (!s.library_root || s.library_root->empty()) return fail(kOpenVaultFirst);
    std::filesystem::path root(*s.library_root);
    auto conn = catalog::open_catalog(root);
    if (!conn) return fail(std::move(conn.error()));
    return LibraryCatalog{std::move(root), std::move(*conn), std::move(s)};
}

int64_t settle_marks(catalog::Connection& conn) {
    (void)conn.exec("DELETE FROM steward_marks WHERE photo_id NOT IN (SELECT id FROM photos)");
    auto n = conn.query_int("SELECT COUNT(*) FROM steward_marks");
    return n && *n ? **n : 0;
}

}  // namespace steward_marks
