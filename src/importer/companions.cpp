#include "importer/companions.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "importer/pair_helpers.h"
#include "importer/recorded_placement.h"
#include "library/file_guard.h"
#include "library/folders.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/row_write.h"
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

// The record of a copy of the user's companion: its row is written only in the transaction that
// ends the record, so one still there at launch never got its row.
constexpr std::string_view kCompanionCopyKind = "import_companion_copy";

bool known_kind(std::string_view k) { return k == "xside" || k == "export" || k == "thumb" || k == "edit"; }

std::string note(std::string_view name, std::string_view reason) {
    return fmt::format(
        "\u201c{}\u201d could not be copied in beside its photo, so the photo was imported without it: {}. Your own "
        "copy is untouched.",
        name, reason);
}


Status insert_companion(catalog::Connection& conn, int64_t photo_id, std::string_view kind, std::string_view source_key,
                        std::string_view name, const fs::path& path, uint64_t bytes, std::string_view hash) {
    auto ins = conn.prepare(
        "INSERT OR REPLACE INTO photo_companions(photo_id, kind, source_key, source_name, path, staged, bytes, hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7)");
    if (!ins) return fail(std::move(ins.error()));
    ins->bind(1, photo_id).bind(2, kind).bind(3, source_key).bind(4, name);
    ins->bind(5, path.string()).bind(6, static_cast<int64_t>(bytes)).bind(7, hash);
    return ins->run();
}

}  // namespace

void register_companion_recovery() { move_intent::register_launch_reversal(std::string(kCompanionCopyKind)); }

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
            int64_t bytes;
            std::string hash;
        };
        std::vector<Staged> rows;
        {
            auto st = conn.prepare(
                "SELECT id, kind, source_name, path, bytes, hash FROM photo_companions WHERE staged=1 AND "
                "source_key=?1 ORDER BY id");
            if (!st) return outcome;
            st->bind(1, source_key);
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                rows.push_back({st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                st->column_int(4), st->column_text(5)});
            }
        }
        // The staged side files lie in the staging folder, also when it is set outside the
        // library; the guard opens them from there.
        file_guard::Roots roots = file_guard::Roots::of(run.library_root, run.settings);
        if (!run.staging_folder.empty()) roots.others.push_back(run.staging_folder);
        for (const auto& row : rows) {
            if (!known_kind(row.kind)) continue;
            const auto drop = [&] {
                if (auto del = conn.prepare("DELETE FROM photo_companions WHERE id=?1")) {
                    del->bind(1, row.id);
                    (void)del->run();
                }
            };
            const fs::path wanted = folder / sorting::companion_name(photo_name, photo_stem, row.name);
            auto dest = sorting::place_companion(conn, photo_id, row.path, wanted);
            if (!dest) {
                drop();
                notes.push_back(note(row.name, dest.error()));
                continue;
            }
            // The staged file is the one staged: the length and hash recorded when it was taken
            // out of the archive. Anything else standing under its name is not moved.
            auto proven = file_guard::prove_file(roots, row.path, static_cast<uint64_t>(std::max<int64_t>(row.bytes, 0)),
                                                 row.hash, file_guard::Act::Move, row.name);
            if (!proven) {
                drop();
                notes.push_back(note(row.name, proven.error().what));
                continue;
            }
            // Recorded before anything is created beside the photo: a kill before the row
            // follows leaves only what the next launch tells as this import's own, and the side
            // file then goes back to its staged place, which its row still names.
            auto placement = RecordedPlacement::begin(conn, "import_companion", proven->path(),
                                                      library::rel_path_under(run.library_root, *dest), row.hash,
                                                      proven->size());
            if (!placement) {
                drop();
                notes.push_back(note(row.name, placement.error()));
                continue;
            }
            if (auto same = proven->still_the_same(); !same) {
                placement->reverse();
                drop();
                notes.push_back(note(row.name, same.error().what));
                continue;
            }
            // Never over anything: a name taken meanwhile is refused and the staged file stays.
            if (auto placed = placement->place(proven->path(), *dest); !placed) {
                drop();
                notes.push_back(note(row.name, placed.error().message));
                continue;
            }
            const auto record = [&]() -> Status {
                auto unit = library::begin_row(conn);
                if (!unit) return fail(std::move(unit.error()));
                auto up = conn.prepare("UPDATE photo_companions SET photo_id=?1, path=?2, staged=0, bytes=?3 WHERE id=?4");
                if (!up) return fail(std::move(up.error()));
                up->bind(1, photo_id).bind(2, dest->string()).bind(3, static_cast<int64_t>(proven->size()));
                up->bind(4, row.id);
                if (auto done = up->run(); !done) return done;
                if (auto done = placement->complete(); !done) return done;
                return library::commit_row(*unit);
            };
            if (auto recorded = record(); !recorded) {
                // No row names the side file beside the photo: it goes back where it was staged.
                const std::string why = take_back_placed(conn, &roots, *placement, *dest, proven->path(), row.hash,
                                                         proven->size(), recorded.error());
                drop();
                notes.push_back(note(row.name, why));
                continue;
            }
            ++placed;
        }
    } else {
        for (const auto& c : recycle::source_companions(fs::path(std::string(source_key)))) {
            const fs::path from(c.path);
            const std::string own_name = from.filename().string();
            const fs::path wanted = folder / sorting::companion_name(photo_name, photo_stem, own_name);
            auto dest = sorting::place_companion(conn, photo_id, from, wanted);
            if (!dest) {
                notes.push_back(note(own_name, dest.error()));
                continue;
            }
            uint64_t bytes = 0;
            std::string hash;
            if (sorting::same_file_path(from, *dest)) {
                auto digest = library::hash_file(from);
                if (!digest) {
                    notes.push_back(note(own_name, digest.error().message));
                    continue;
                }
                hash = library::hash_hex(*digest);
                std::error_code ec;
                bytes = fs::file_size(from, ec);
                if (ec) bytes = 0;
                if (auto ins = insert_companion(conn, photo_id, kind_word(c.kind), source_key, own_name, *dest, bytes, hash);
                    !ins) {
                    notes.push_back(note(own_name, ins.error()));
                    continue;
                }
            } else {
                std::error_code ec;
                // The folder beside the photo is held from here on and the copy is made through
                // it: a library folder moved or deleted meanwhile is never made again at its
                // path by the copy, which lands with the library wherever it went.
                auto beside = library::hold_folder_in_library(
                    run.library_root, library::outside_folders(run.library_root, run.settings), dest->parent_path(), true);
                if (!beside) {
                    notes.push_back(note(own_name, beside.error()));
                    continue;
                }
                auto digest = library::hash_file(from);
                const auto size = fs::file_size(from, ec);
                if (!digest || ec) {
                    notes.push_back(note(own_name, digest ? ec.message() : digest.error().message));
                    continue;
                }
                hash = library::hash_hex(*digest);
                bytes = size;
                // Recorded before anything is created beside the photo, with the token the copy
                // is made under: a kill before its row leaves only what the next launch tells as
                // this copy and removes.
                move_intent::Intent intent;
                intent.kind = std::string(kCompanionCopyKind);
                intent.from_path = from.string();
                intent.to_path = library::rel_path_under(run.library_root, *dest);
                intent.content_hash = hash;
                intent.size = bytes;
                if (auto begun = move_intent::begin(conn, intent); !begun) {
                    notes.push_back(note(own_name, begun.error()));
                    continue;
                }
                const int64_t intent_id = intent.id;
                auto copied = own_file::copy_owned(from, *beside, dest->filename().string(), intent.token, hash,
                                                   [&](const own_file::Identity& who) {
                                                       return move_intent::note_identity(conn, intent_id, who);
                                                   });
                if (!copied) {
                    (void)move_intent::reverse(conn, intent_id);
                    notes.push_back(note(own_name, copied.error().message));
                    continue;
                }
                const auto record = [&]() -> Status {
                    auto unit = library::begin_row(conn);
                    if (!unit) return fail(std::move(unit.error()));
                    if (auto ins = insert_companion(conn, photo_id, kind_word(c.kind), source_key, own_name, *dest, bytes, hash);
                        !ins)
                        return ins;
                    if (auto done = move_intent::complete(conn, intent_id); !done) return done;
                    return library::commit_row(*unit);
                };
                if (auto recorded = record(); !recorded) {
                    // No row names the copy: it goes (only the copy made here), and the record with it.
                    const own_file::Recorded own{*dest, intent.token, *copied, hash};
                    if (own_file::remove_own(own, own_file::inspect(own))) (void)move_intent::reverse(conn, intent_id);
                    notes.push_back(note(own_name, recorded.error()));
                    continue;
                }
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
