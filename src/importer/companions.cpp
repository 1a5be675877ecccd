#include "importer/companions.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "library/folders.h"
#include "library/transfer.h"
#include "platform/durable.h"
#include "recycle/disposal.h"
#include "settings/folders.h"
#include "sorting/organize.h"

namespace importer {

namespace fs = std::filesystem;

namespace {

std::string_view kind_word(recycle::CompanionKind kind) {
    switch (kind) {
        case recycle::CompanionKind::Xmp: return "xside";
        case recycle::CompanionKind::TakeoutJson: return "export";
        case recycle::CompanionKind::Thumbnail: return "thumb";
        case recycle::CompanionKind::Edit: return "edit";
    }
    return "xside";
}

bool known_kind(std::string_view k) { return k == "xside" || k == "export" || k == "thumb" || k == "edit"; }

std::string note(std::string_view name, std::string_view reason) {
    return fmt::format(
        "\u201c{}\u201d could not be copied in beside its photo, so the photo was imported without it: {}. Your own "
        "copy is untouched.",
        name, reason);
}

std::string refusal_for(const fs::path& destination) {
    return fmt::format("another photograph's companion is already at {}, so this one was left where it is",
                       destination.string());
}

}  // namespace

std::string companion_name(std::string_view photo_name, std::string_view photo_stem, std::string_view companion) {
    const std::string lower = core::ascii_lower(companion);
    const auto dot = lower.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : lower.substr(dot + 1);
    const std::string rest = dot == std::string::npos ? lower : lower.substr(0, dot);
    std::optional<std::string> inner;
    if (const auto d2 = rest.rfind('.'); d2 != std::string::npos && d2 != 0) inner = rest.substr(d2 + 1);
    const auto photo_ext = core::file_extension(photo_name);
    if (!inner) return fmt::format("{}.{}", photo_stem, ext);
    if (inner->empty() || !photo_ext || core::ascii_lower(*photo_ext) == *inner) return fmt::format("{}.{}", photo_name, ext);
    return fmt::format("{}.{}.{}", photo_name, *inner, ext);
}

bool same_file_path(const fs::path& a, const fs::path& b) { return core::normalize_path(a) == core::normalize_path(b); }

std::optional<int64_t> companion_owner(catalog::Connection& conn, const fs::path& path) {
    auto st = conn.prepare("SELECT photo_id FROM photo_companions WHERE path=?1 AND staged=0 LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, path.string());
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->column_int(0);
}

Result<fs::path> place_companion(catalog::Connection& conn, int64_t photo_id, const fs::path& current, const fs::path& wanted) {
    if (same_file_path(current, wanted)) return wanted;
    if (const auto owner = companion_owner(conn, wanted)) {
        if (*owner != photo_id) return fail(refusal_for(wanted));
        return wanted;
    }
    if (wanted.parent_path().empty() || wanted.filename().empty()) return fail(refusal_for(wanted));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(wanted, ec))) return wanted;
    return organize::free_destination_name(wanted.parent_path(), wanted.filename().string());
}

Result<std::optional<uint64_t>> move_companion_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (same_file_path(from, to)) {
        const auto n = fs::file_size(to, ec);
        return ec ? std::optional<uint64_t>() : std::optional<uint64_t>(n);
    }
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(ec.message());
    // A rename that refuses an existing name: a staged companion never replaces a file.
    if (platform::rename_no_replace(from, to)) {
        const auto n = fs::file_size(to, ec);
        return ec ? std::optional<uint64_t>() : std::optional<uint64_t>(n);
    }
    auto copied = library::copy_file(from, to);
    if (!copied) return fail(copied.error().message);
    // The old file goes only once the copy, read back from the disk, is the same bytes.
    auto reread = library::hash_file(to);
    if (!reread || *reread != copied->digest) {
        fs::remove(to, ec);
        return fail(reread ? std::string("the copy did not match the file it came from, byte for byte")
                           : reread.error().message);
    }
    fs::remove(from, ec);
    return std::optional<uint64_t>(copied->bytes);
}

std::string carry_companions(GoRun& run, catalog::Connection& conn, int64_t photo_id, std::string_view source_key,
                             std::string outcome) {
    std::string rel;
    {
        auto st = conn.prepare("SELECT rel_path FROM photos WHERE id=?1");
        if (!st) return outcome;
        st->bind(1, photo_id);
        auto row = st->step();
        if (!row || !*row) return outcome;
        rel = st->column_text(0);
    }
    if (core::trim_white_space(rel).empty()) return outcome;
    const fs::path photo = run.library_root / rel;
    const fs::path folder = photo.parent_path();
    const std::string photo_name = photo.filename().string();
    const std::string photo_stem = photo.stem().string();

    uint64_t placed = 0;
    std::vector<std::string> notes;

    if (source_key.find("::") != std::string_view::npos) {
        struct Staged {
            int64_t id;
            std::string kind, name, path;
        };
        std::vector<Staged> rows;
        {
            auto st = conn.prepare(
                "SELECT id, kind, source_name, path FROM photo_companions WHERE staged=1 AND source_key=?1 ORDER BY id");
            if (!st) return outcome;
            st->bind(1, source_key);
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                rows.push_back({st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3)});
            }
        }
        for (const auto& row : rows) {
            if (!known_kind(row.kind)) continue;
            const auto drop = [&] {
                if (auto del = conn.prepare("DELETE FROM photo_companions WHERE id=?1")) {
                    del->bind(1, row.id);
                    (void)del->run();
                }
            };
            const fs::path wanted = folder / companion_name(photo_name, photo_stem, row.name);
            auto dest = place_companion(conn, photo_id, row.path, wanted);
            if (!dest) {
                drop();
                notes.push_back(note(row.name, dest.error()));
                continue;
            }
            auto moved = move_companion_file(row.path, *dest);
            if (!moved) {
                drop();
                notes.push_back(note(row.name, moved.error()));
                continue;
            }
            if (auto up = conn.prepare("UPDATE photo_companions SET photo_id=?1, path=?2, staged=0, bytes=?3 WHERE id=?4")) {
                up->bind(1, photo_id).bind(2, dest->string()).bind(3, static_cast<int64_t>(moved->value_or(0)));
                up->bind(4, row.id);
                (void)up->run();
            }
            ++placed;
        }
    } else {
        for (const auto& c : recycle::source_companions(fs::path(std::string(source_key)))) {
            const fs::path from(c.path);
            const std::string own_name = from.filename().string();
            const fs::path wanted = folder / companion_name(photo_name, photo_stem, own_name);
            auto dest = place_companion(conn, photo_id, from, wanted);
            if (!dest) {
                notes.push_back(note(own_name, dest.error()));
                continue;
            }
            uint64_t bytes = 0;
            std::string hash;
            if (same_file_path(from, *dest)) {
                auto digest = library::hash_file(from);
                if (!digest) {
                    notes.push_back(note(own_name, digest.error().message));
                    continue;
                }
                hash = library::hash_hex(*digest);
                std::error_code ec;
                bytes = fs::file_size(from, ec);
                if (ec) bytes = 0;
            } else {
                std::error_code ec;
                fs::create_directories(dest->parent_path(), ec);
                if (ec) {
                    notes.push_back(note(own_name, ec.message()));
                    continue;
                }
                auto copied = library::copy_file(from, *dest);
                if (!copied) {
                    notes.push_back(note(own_name, copied.error().message));
                    continue;
                }
                bytes = copied->bytes;
                hash = library::hash_hex(copied->digest);
            }
            if (auto ins = conn.prepare(
                    "INSERT OR REPLACE INTO photo_companions(photo_id, kind, source_key, source_name, path, staged, "
                    "bytes, hash) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7)")) {
                ins->bind(1, photo_id).bind(2, kind_word(c.kind)).bind(3, source_key).bind(4, own_name);
                ins->bind(5, dest->string()).bind(6, static_cast<int64_t>(bytes)).bind(7, hash);
                (void)ins->run();
            }
            ++placed;
        }
    }

    run.companions_carried.fetch_add(placed);
    if (notes.empty()) return outcome;
    run.companion_refusals.fetch_add(notes.size());
    {
        std::lock_guard lock(run.refusal_list_mutex);
        for (const auto& n : notes)
            if (run.companion_refusal_list.size() < kMaxCompanionRefusalsListed) run.companion_refusal_list.push_back(n);
    }
    for (const auto& n : notes) {
        outcome += ' ';
        outcome += n;
    }
    return outcome;
}

}  // namespace importer
