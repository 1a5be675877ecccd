#include "library/served_file.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "library/folders.h"

namespace library {

namespace fs = std::filesystem;

namespace {

// A row that names the place: a photo's or a derived copy's, with what it records of the bytes.
struct Naming {
    std::optional<file_guard::PhotoRow> photo;
    std::optional<file_guard::ArtifactRow> copy;
    std::string recorded;
};

// The rows that store `p` as their place (relative to the library, or whole outside it; a linked
// RAW by where it lies). Thumbnails are left to served_thumbnail.
std::vector<Naming> rows_naming(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& p) {
    std::vector<Naming> out;
    const std::string stored = rel_path_under(roots.library, p);
    const std::string whole = p.native();
    std::vector<int64_t> photos;
    if (auto st = conn.prepare("SELECT id FROM photos WHERE (COALESCE(raw_linked,0)=0 AND rel_path=?1) OR "
                               "(COALESCE(raw_linked,0)<>0 AND original_abs_path=?2) ORDER BY id")) {
        st->bind(1, stored).bind(2, whole);
        while (auto row = st->step()) {
            if (!*row) break;
            photos.push_back(st->column_int(0));
        }
    }
    for (const int64_t id : photos)
        if (auto row = file_guard::read_photo(conn, id)) {
            Naming n;
            n.recorded = fmt::format("photo {} {} {} {}\n{}", id, row->size, row->current_hash(), row->rel_path, row->linked_path);
            n.photo = std::move(*row);
            out.push_back(std::move(n));
        }
    std::vector<std::pair<int64_t, std::string>> copies;
    if (auto st = conn.prepare("SELECT photo_id, tier FROM artifacts WHERE rel_path=?1 AND tier<>'thumb' "
                               "AND photo_id IS NOT NULL ORDER BY rowid")) {
        st->bind(1, stored);
        while (auto row = st->step()) {
            if (!*row) break;
            copies.emplace_back(st->column_int(0), st->column_text(1));
        }
    }
    for (const auto& [id, tier] : copies)
        if (auto row = file_guard::read_artifact(conn, id, tier); row && row->rel_path == stored) {
            Naming n;
            n.recorded = fmt::format("copy {} {} {} {} {}", id, tier, row->bytes, row->content_hash.value_or(""), row->rel_path);
            n.copy = std::move(*row);
            out.push_back(std::move(n));
        }
    return out;
}

// The rows that name the place asked for: as the page spelt it, else where it leads.
std::vector<Naming> rows_naming(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& requested,
                                const fs::path& admitted) {
    auto named = rows_naming(conn, roots, requested.lexically_normal());
    if (named.empty() && !admitted.empty() && admitted != requested) named = rows_naming(conn, roots, admitted);
    return named;
}

// The file at the row's place as the row proves it. Read-only: nothing is recorded.
std::optional<file_guard::Proven> prove(const file_guard::Roots& roots, const Naming& n) {
    auto proven = n.photo ? file_guard::prove_photo(roots, *n.photo, file_guard::Act::Examine)
                          : file_guard::prove_artifact(roots, *n.copy, file_guard::Act::Examine);
    if (!proven) return std::nullopt;
    return std::move(*proven);
}

}  // namespace

std::optional<int> ServedProofs::open(catalog::Connection& conn, const file_guard::Roots& roots,
                                      const fs::path& requested, const fs::path& admitted) {
    const auto named = rows_naming(conn, roots, requested, admitted);
    if (named.empty()) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        for (const auto& n : named)
            for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
                if (it->recorded != n.recorded) continue;
                if (!it->proven.unchanged()) continue;  // written since, or its name leads elsewhere now
                return ::fcntl(it->proven.fd(), F_DUPFD_CLOEXEC, 0);
            }
    }
    // Proven without the lock: a large file's hash does not hold up the pictures asked for beside it.
    for (const auto& n : named) {
        auto proven = prove(roots, n);
        if (!proven) continue;
        const int fd = ::fcntl(proven->fd(), F_DUPFD_CLOEXEC, 0);
        std::lock_guard lock(mutex_);
        std::erase_if(kept_, [&](const Kept& k) { return k.recorded == n.recorded; });
        constexpr std::size_t kKept = 8;
        if (kept_.size() >= kKept) kept_.erase(kept_.begin());
        kept_.push_back(Kept{n.recorded, std::move(*proven)});
        return fd;
    }
    return -1;
}

}  // namespace library
