#include "library/placing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/durable.h"
#include "core/paths.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/staged_place.h"

namespace library {

namespace fs = std::filesystem;

namespace {

IoError refusing_to_replace(const fs::path& destination) {
    return IoError{IoError::Kind::AlreadyExists, EEXIST, "refusing to replace " + destination.string(), destination};
}

std::function<void(const fs::path&)>& staged_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

std::function<void(const fs::path&)>& placed_across_observer() {
    static std::function<void(const fs::path&)> f;
    return f;
}

}  // namespace

void observe_staged(std::function<void(const fs::path& staged)> observer) { staged_observer() = std::move(observer); }

void observe_placed_across(std::function<void(const fs::path& placed)> observer) {
    placed_across_observer() = std::move(observer);
}

void reached_staged(const fs::path& staged) {
    if (const auto& observer = staged_observer()) observer(staged);
}

namespace {

// The staging name's token: the one the caller recorded before the copy, or a new one.
IoResult<std::string> staging_token(std::string_view token, const fs::path& destination) {
    if (!token.empty()) return std::string(token);
    auto made = own_file::new_token();
    if (!made) return std::unexpected(IoError{IoError::Kind::System, 0, std::move(made.error()), destination});
    return std::move(*made);
}

// A copy that could not take its name goes, only while its name still leads to it, and the
// caller hears why.
template <typename Failure>
IoError not_placed(file_guard::Proven& copied, const HeldFolder& folder, Failure& failure, const fs::path& destination) {
    if (file_acts::remove_proven_file(copied)) (void)folder.sync();
    if (failure.kind == own_file::PlaceFailure::Taken) return refusing_to_replace(destination);
    return IoError{IoError::Kind::System, failure.code, std::move(failure.message), destination};
}

// A move across file systems into `name` of the held folder: a copy under the run's own
// staging name, created exclusively (whatever stands there already is left alone), proven
// from the bytes read and from the disk, recorded, and then renamed into place without
// replacing; the source goes only once the copy stands, and only as the file copied.
IoResult<void> copy_across(const fs::path& source, const HeldFolder& folder_held, const std::string& name,
                           std::string_view token, const own_file::RecordIdentity& record) {
    const fs::path destination = folder_held.path_of(name);
    const HeldFolder* held = &folder_held;
    auto own_token = staging_token(token, destination);
    if (!own_token) return std::unexpected(std::move(own_token.error()));
    token = *own_token;
    const fs::path temp = own_file::staging_path(destination, token);
    // The copy is made, re-read and placed through the folder held, and what takes the
    // destination's name is the very file re-read: another file put at the staging name
    // meanwhile stays where it is.
    // The source as it stands before it is read: it goes only while its name still leads to it.
    const auto source_was = own_file::identity_of(source);
    auto copied = copy_staged(source, *held, temp.filename().string(), {});
    if (!copied) {
        // The copy removed its own file, and only that.
        if (copied.error().stage == CopyFailure::Stage::Mismatch)
            return std::unexpected(IoError{IoError::Kind::InvalidData, 0,
                                           fmt::format("the copy of {} that landed on {} is not the bytes we wrote \u2014 "
                                                       "nothing was placed and nothing was removed",
                                                       source.string(), destination.string()),
                                           destination});
        if (copied.error().cause) return std::unexpected(std::move(*copied.error().cause));
        return std::unexpected(IoError{IoError::Kind::System, 0, std::move(copied.error().message), destination});
    }
    const std::string proven = copied->hash();
    auto placed = place_staged(*copied, proven, std::nullopt, *held, destination.filename().string(),
                               [&](const own_file::Identity& identity) -> Status {
                                   if (const auto& observer = staged_observer()) observer(temp);
                                   return record ? record(identity) : Status{};
                               });
    if (!placed) return std::unexpected(not_placed(*copied, *held, placed.error(), destination));
    (void)held->sync();
    if (const auto& observer = placed_across_observer()) observer(destination);
    // The placed name reaches the disk before the only other copy goes, and it goes only as the
    // file copied: another file put at its name since (or the file changed) stays.
    const int removed = source_was ? file_acts::remove_unchanged(source, *source_was) : ESTALE;
    if (removed == ESTALE) {
        std::fprintf(stderr, "placed %s but left %s: the file there now is not the one copied\n", destination.c_str(),
                     source.c_str());
        return {};
    }
    if (removed != 0) {
        std::fprintf(stderr, "placed %s but could not remove the staged copy %s: %s\n", destination.c_str(),
                     source.c_str(), std::strerror(removed));
        return {};
    }
    (void)platform::sync_folder(source.parent_path());
    return {};
}

}  // namespace

IoResult<void> place_file(const fs::path& source, const fs::path& destination, std::string_view token,
                          const own_file::RecordIdentity& record) {
    for (const fs::path* p : {&source, &destination})
        if (auto refusal = utf8_name_refusal(*p))
            return std::unexpected(IoError{IoError::Kind::InvalidData, 0, std::move(*refusal), *p});

    // A file, folder or link already there is refused. The renames below refuse one that
    // turns up after this look as well; this only spares the work of a copy.
    if (core::exists_no_follow(destination)) return std::unexpected(refusing_to_replace(destination));

    const fs::path folder = destination.parent_path();
    const int renamed = platform::rename_no_replace_code(source, destination);
    if (renamed == 0) {
        (void)platform::sync_folder(folder);
        return {};
    }
    if (renamed == EEXIST) return std::unexpected(refusing_to_replace(destination));

    // Most often the two lie on different file systems: a copy, through the folder held from
    // here on.
    auto held = HeldFolder::open(folder);
    if (!held) return std::unexpected(IoError::from_errno(held.error(), destination));
    return copy_across(source, *held, destination.filename().string(), token, record);
}

int take_back_placed(const HeldFolder& into, std::string_view name, const fs::path& from,
                     const own_file::Identity& placed) {
    const std::string at(name);
    const auto standing = own_file::identity_at(into.fd(), at);
    if (!standing || !standing->same_file(placed)) return ESTALE;
    const int moved = platform::rename_no_replace_at(into.fd(), at, AT_FDCWD, from.string());
    if (moved != 0) return moved;
    const auto back = own_file::identity_of(from);
    if (!back || back->device != placed.device || back->inode != placed.inode) {
        // Another file took the name between the look and the rename: it goes back where it was.
        if (platform::rename_no_replace_at(AT_FDCWD, from.string(), into.fd(), at) != 0) return EBUSY;
        return ESTALE;
    }
    (void)platform::sync_folder(from.parent_path());
    return 0;
}

IoResult<void> place_file(const fs::path& source, const HeldFolder& into, std::string_view name, std::string_view token,
                          const own_file::RecordIdentity& record) {
    const fs::path destination = into.path_of(name);
    for (const fs::path* p : {&source, &destination})
        if (auto refusal = utf8_name_refusal(*p))
            return std::unexpected(IoError{IoError::Kind::InvalidData, 0, std::move(*refusal), *p});
    if (into.look(name)) return std::unexpected(refusing_to_replace(destination));
    const int renamed = platform::rename_no_replace_at(AT_FDCWD, source.string(), into.fd(), std::string(name));
    if (renamed == 0) {
        (void)into.sync();
        (void)platform::sync_folder(source.parent_path());
        return {};
    }
    if (renamed == EEXIST) return std::unexpected(refusing_to_replace(destination));
    return copy_across(source, into, std::string(name), token, record);
}

IoResult<void> copy_proven_across(const file_guard::Proven& file, const HeldFolder& into, std::string_view name,
                                  std::string_view token, const own_file::RecordIdentity& record) {
    const fs::path destination = into.path_of(name);
    if (auto refusal = utf8_name_refusal(destination))
        return std::unexpected(IoError{IoError::Kind::InvalidData, 0, std::move(*refusal), destination});
    auto own_token = staging_token(token, destination);
    if (!own_token) return std::unexpected(std::move(own_token.error()));
    token = *own_token;
    if (into.look(name)) return std::unexpected(refusing_to_replace(destination));
    const fs::path temp = own_file::staging_path(destination, token);
    // Read as the file proven: the bytes read and those re-read from the copy must both be the
    // ones its proof holds, so a file swapped in at its name since is never carried over.
    auto copied = copy_staged(file.path(), into, temp.filename().string(), file.hash(), SourceOpen::Plain);
    if (!copied) {
        if (copied.error().stage == CopyFailure::Stage::Mismatch)
            return std::unexpected(IoError{IoError::Kind::InvalidData, 0,
                                           fmt::format("the copy of {} that landed on {} is not the file proven \u2014 "
                                                       "nothing was placed and nothing was removed",
                                                       file.path().string(), destination.string()),
                                           destination});
        if (copied.error().cause) return std::unexpected(std::move(*copied.error().cause));
        return std::unexpected(IoError{IoError::Kind::System, 0, std::move(copied.error().message), destination});
    }
    auto placed = place_staged(*copied, file.hash(), file.size(), into, name,
                               [&](const own_file::Identity& identity) -> Status {
                                   if (const auto& observer = staged_observer()) observer(temp);
                                   return record ? record(identity) : Status{};
                               });
    if (!placed) return std::unexpected(not_placed(*copied, into, placed.error(), destination));
    (void)into.sync();
    if (const auto& observer = placed_across_observer()) observer(destination);
    return {};
}

namespace {

// Library files are recorded by their place under the library, the protected copy's files and
// archived duplicates by their full path.
constexpr const char* kNameRecordedSql =
    "SELECT EXISTS(SELECT 1 FROM photos WHERE rel_path=?1) OR EXISTS(SELECT 1 FROM artifacts WHERE rel_path=?1) "
    "OR EXISTS(SELECT 1 FROM review_queue WHERE held_rel_path=?1) "
    "OR EXISTS(SELECT 1 FROM originals_files WHERE vault_path=?2 AND photo_id<>?3) "
    "OR EXISTS(SELECT 1 FROM duplicates WHERE archive_path=?2)";

Result<bool> recorded_by(catalog::Statement& recorded, const std::filesystem::path& library_root,
                         const std::filesystem::path& path, int64_t own_photo) {
    recorded.reset();
    recorded.bind(1, rel_path_under(library_root, path));
    recorded.bind(2, path.string()).bind(3, own_photo);
    auto row = recorded.step();
    if (!row) return fail(row.error());
    return *row && recorded.column_int(0) != 0;
}

}  // namespace

Result<bool> name_recorded(catalog::Connection& conn, const std::filesystem::path& library_root,
                           const std::filesystem::path& path, int64_t own_photo) {
    auto recorded = conn.prepare(kNameRecordedSql);
    if (!recorded) return fail(recorded.error());
    return recorded_by(*recorded, library_root, path, own_photo);
}

namespace {

// The first of `name`, `stem_0001.ext`... in `folder` that `stands` finds free and no row
// records; `folder` names the candidates for the rows and the sentence.
template <class Stands>
Result<std::filesystem::path> first_free_name(catalog::Connection& conn, const std::filesystem::path& library_root,
                                              const std::filesystem::path& folder, std::string_view name,
                                              int64_t own_photo, const Stands& stands) {
    auto recorded = conn.prepare(kNameRecordedSql);
    if (!recorded) return fail(recorded.error());
    const std::string whole(name);
    const auto dot = whole.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? whole : whole.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : whole.substr(dot);
    for (int i = 0; i <= 99999; ++i) {
        const std::string candidate = i == 0 ? whole : fmt::format("{}_{:04}{}", stem, i, ext);
        if (stands(candidate)) continue;
        auto is = recorded_by(*recorded, library_root, folder / candidate, own_photo);
        if (!is) return fail(is.error());
        if (!*is) return folder / candidate;
    }
    return fail(fmt::format("every name for {} in {} is taken", whole, folder.string()));
}

}  // namespace

Result<std::filesystem::path> free_library_name(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                const std::filesystem::path& folder, std::string_view name,
                                                int64_t own_photo) {
    return first_free_name(conn, library_root, folder, name, own_photo,
                           [&](const std::string& candidate) { return core::exists_no_follow(folder / candidate); });
}

Result<std::filesystem::path> free_library_name(catalog::Connection& conn, const std::filesystem::path& library_root,
                                                const HeldFolder& folder, std::string_view name, int64_t own_photo) {
    return first_free_name(conn, library_root, folder.path(), name, own_photo,
                           [&](const std::string& candidate) { return !folder.is_free(candidate); });
}

}  // namespace library
