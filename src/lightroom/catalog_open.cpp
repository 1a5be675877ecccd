#include "lightroom/catalog_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/text.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "library/own_file.h"
#include "lightroom/catalog_notices.h"
#include "queue/archive_list.h"
#include "queue/archive_walk.h"

namespace fs = std::filesystem;

namespace lightroom {

namespace {

constexpr std::array<std::string_view, 3> kCompanions{"-wal", "-shm", "-journal"};

bool is_catalog_name(std::string_view name) {
    return name.size() > 6 && core::ascii_lower(name).ends_with(".lrcat");
}

bool regular_file(const fs::path& p, uint64_t* size = nullptr) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Removes the handle's private copies: only names that carry its token, in the scratch folder
// it made them in (a link there goes as a link; what it led to stays).
void remove_files(LrCatalogHandle& handle) {
    if (handle.scratch_folder)
        for (const auto& f : handle.temp_files)
            (void)file_acts::remove_own_temporary(*handle.scratch_folder, f.filename().string(), handle.scratch_token);
    handle.temp_files.clear();
}

// The scratch folder held open and a fresh token for the names of this catalog's private copy.
Status hold_scratch(LrCatalogHandle& handle, const fs::path& scratch) {
    auto held = library::HeldFolder::open(scratch);
    if (!held) return fail(fmt::format("{}: {}", core::path_text(scratch), std::generic_category().message(held.error())));
    auto token = own_file::new_token();
    if (!token) return fail(token.error());
    handle.scratch_folder = std::make_shared<library::HeldFolder>(std::move(*held));
    handle.scratch_token = std::move(*token);
    return {};
}

std::string unsaved_note(std::string_view location) {
    return "Lightroom had unsaved changes for this catalog and Orrerium could not copy it to read them. Orrerium "
           "read the catalog as it was last saved, so very recent edits may be missing: " +
           core::utf8_lossy(location);
}

std::string unfinished_note(std::string_view location) {
    return "Lightroom left an unfinished change in this catalog and Orrerium could not copy it to set that change "
           "right, so the catalog was not read: " +
           core::utf8_lossy(location);
}

// The guards of a connection to a catalog that another program wrote, set before its schema is
// first read.
void guard(catalog::Connection& conn) {
    sqlite3* db = conn.handle();
    for (const auto& [option, on] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                     std::pair{SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}, std::pair{SQLITE_DBCONFIG_ENABLE_VIEW, 0},
                                     std::pair{SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0}})
        (void)sqlite3_db_config(db, option, on, nullptr);
    (void)sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxCatalogValueBytes);
    (void)sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 1024 * 1024);
    (void)sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 250);
    (void)sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    (void)sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
    (void)sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 32);
    (void)sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
}

// Opens a private copy in the scratch folder so that SQLite applies its write-ahead log or
// rolls an unfinished change back (the first read does both), then allows queries only.
Result<catalog::Connection> open_private_copy(const fs::path& copy) {
    auto conn = catalog::Connection::open_with_flags(copy.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return fail("Orrerium could not open this Lightroom catalog: " + conn.error());
    guard(*conn);
    (void)conn->set_busy_timeout(2000);
    if (auto first = conn->query_int("SELECT count(*) FROM sqlite_master"); !first)
        return fail("Orrerium could not open this Lightroom catalog: " + first.error());
    (void)conn->exec("PRAGMA query_only=ON;");
    return std::move(*conn);
}

// The copy's own side files that SQLite may make while reading it: removed with the copy.
// Their names carry the copy's token, so nothing but the copy's own can stand there.
void add_copy_side_files(const fs::path& copy, std::vector<fs::path>& temp) {
    for (std::string_view suffix : kCompanions) {
        fs::path side = copy.string() + std::string(suffix);
        if (std::find(temp.begin(), temp.end(), side) == temp.end()) temp.push_back(side);
    }
}

// A copy of `from` made new as `name` in the held scratch folder: never over a file or
// through a link standing there, proven against the bytes it was read from.
bool copy_in(const LrCatalogHandle& handle, const fs::path& from, const std::string& name) {
    const own_file::RecordIdentity nothing_to_record = [](const own_file::Identity&) -> Status { return {}; };
    return own_file::copy_owned(from, *handle.scratch_folder, name, handle.scratch_token, "", nothing_to_record)
        .has_value();
}

Result<LrCatalogHandle> open_in_folder(const LrCatalogRef& ref, const Result<fs::path>& scratch) {
    const fs::path catalog_file(ref.location);
    bool wal = false;
    uint64_t journal_bytes = 0;
    bool journal = false;
    std::vector<std::pair<std::string_view, fs::path>> companions;
    bool side_too_large = false;
    for (std::string_view suffix : kCompanions) {
        fs::path side = ref.location + std::string(suffix);
        uint64_t size = 0;
        if (!regular_file(side, &size)) continue;
        if (suffix != "-shm" && size > kMaxCatalogCopyBytes) side_too_large = true;
        if (suffix == "-wal") wal = true;
        if (suffix == "-journal") {
            journal = true;
            journal_bytes = size;
        }
        companions.emplace_back(suffix, side);
    }
    // An empty journal holds no change to undo.
    const bool unfinished = journal && journal_bytes > 0;

    LrCatalogHandle handle;
    auto in_place = [&](bool noted) -> Result<LrCatalogHandle> {
        auto conn = open_catalog_readonly(catalog_file);
        if (!conn) return fail(std::move(conn.error()));
        handle.conn = std::move(*conn);
        if (noted) handle.note = unsaved_note(ref.location);
        return std::move(handle);
    };
    if (!wal && !journal) return in_place(false);
    // Without a copy: unsaved changes are left out and said so; an unfinished change is
    // never read through, since the file may hold part of it.
    auto cannot_copy = [&]() -> Result<LrCatalogHandle> {
        if (unfinished) return fail(unfinished_note(ref.location));
        return in_place(true);
    };

    uint64_t size = 0;
    if (!regular_file(catalog_file, &size)) return in_place(false);
    if (size > kMaxCatalogCopyBytes || side_too_large || !scratch) return cannot_copy();
    if (!hold_scratch(handle, *scratch)) return cannot_copy();
    const std::string name = temporary_name(handle.scratch_token);
    const fs::path copy = handle.scratch_folder->path_of(name);
    if (!copy_in(handle, catalog_file, name)) return cannot_copy();
    handle.temp_files.push_back(copy);
    for (const auto& [suffix, side] : companions) {
        // The shared-memory index belongs to the processes that have the catalog open; SQLite
        // builds a fresh one for the copy from its log.
        if (suffix == "-shm") continue;
        const std::string target = name + std::string(suffix);
        if (!copy_in(handle, side, target)) {
            // Without its journal the copy would be read with the half-made change in it.
            if (suffix == "-journal" && unfinished) {
                remove_files(handle);
                return fail(unfinished_note(ref.location));
            }
            continue;
        }
        handle.temp_files.push_back(handle.scratch_folder->path_of(target));
    }
    add_copy_side_files(copy, handle.temp_files);
    auto conn = open_private_copy(copy);
    if (!conn) {
        remove_files(handle);
        return fail(std::move(conn.error()));
    }
    handle.conn = std::move(*conn);
    return handle;
}

bool names_match(std::string_view a, std::string_view b, bool any_case) {
    if (!any_case) return a == b;
    return core::ascii_lower(a) == core::ascii_lower(b);
}

Result<LrCatalogHandle> open_in_archive(const fs::path& archive, const LrCatalogRef& ref,
                                        const Result<fs::path>& scratch) {
    if (!scratch) return fail(scratch.error());
    LrCatalogHandle handle;
    if (auto held = hold_scratch(handle, *scratch); !held) return fail(held.error());
    const std::string name = temporary_name(handle.scratch_token);
    const fs::path copy = handle.scratch_folder->path_of(name);
    // The catalog and the side files that carry changes; a shared-memory index is never
    // taken out (SQLite builds its own for the copy).
    std::vector<std::pair<std::string, fs::path>> wanted{{ref.location, copy},
                                                          {ref.location + "-wal", fs::path(copy.string() + "-wal")},
                                                          {ref.location + "-journal",
                                                           fs::path(copy.string() + "-journal")}};
    std::vector<bool> taken(wanted.size(), false);
    if (const auto kind = archive_kind(archive.string())) {
        const bool rar = *kind == "rar";
        auto reader = queue::ArchiveReader::open(archive, rar ? queue::ArchiveFormat::Rar : queue::ArchiveFormat::Zip);
        if (reader) {
            queue::ArchiveEntry e;
            while (reader->next(e) == queue::ArchiveReader::Step::Entry) {
                if (e.folder || e.encrypted || e.link) continue;
                std::size_t hit = wanted.size();
                for (std::size_t i = 0; i < wanted.size(); ++i)
                    if (!taken[i] && names_match(e.name, wanted[i].first, rar)) {
                        hit = i;
                        break;
                    }
                if (hit == wanted.size() || e.size > kMaxCatalogCopyBytes) continue;
                if (reader->extract(wanted[hit].second, handle.scratch_token, kMaxCatalogCopyBytes)) {
                    taken[hit] = true;
                    handle.temp_files.push_back(wanted[hit].second);
                }
                if (std::all_of(taken.begin(), taken.end(), [](bool t) { return t; })) break;
            }
        }
    }
    if (!taken[0] || !regular_file(copy)) {
        remove_files(handle);
        return fail("Orrerium could not read the Lightroom catalog " + ref.location + " out of " +
                    core::path_text(archive));
    }
    add_copy_side_files(copy, handle.temp_files);
    auto conn = open_private_copy(copy);
    if (!conn) {
        remove_files(handle);
        return fail(std::move(conn.error()));
    }
    handle.conn = std::move(*conn);
    return handle;
}

std::vector<LrCatalogRef> list_folder(const fs::path& source) {
    std::vector<LrCatalogRef> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return out;
    uint64_t entries = 0;
    for (; it != end; it.increment(ec)) {
        if (ec || ++entries > kMaxWalkEntries || out.size() >= kMaxCatalogsPerSource) break;
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec) continue;
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            // Entries directly in the source are level 1: nothing below level 8 is entered.
            if (is_lrcat_name(name) || it.depth() + 1 >= kMaxWalkLevels) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(status) && is_catalog_name(name))
            out.push_back(LrCatalogRef{core::path_text(it->path()), it->path().string()});
    }
    return out;
}

std::vector<LrCatalogRef> list_archive(const fs::path& archive) {
    std::vector<LrCatalogRef> out;
    const auto kind = archive_kind(archive.string());
    if (!kind) return out;
    const std::string shown = core::path_text(archive);
    (void)queue::walk_archive(archive, *kind == "rar" ? queue::ArchiveFormat::Rar : queue::ArchiveFormat::Zip,
                              [&](const queue::ArchiveEntry& e) {
                                  if (!e.folder && !e.bad_name && !e.name.empty() && e.name.back() != '/' &&
                                      is_catalog_name(e.name))
                                      out.push_back(LrCatalogRef{shown + "!" + e.name, e.name});
                                  return out.size() < kMaxCatalogsPerSource;
                              });
    return out;
}

std::string uri_of(const fs::path& path) {
    std::string out = "file:///";
    std::string text = path.string();
    for (char& c : text)
        if (c == '\\') c = '/';
    std::string_view rest(text);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    for (unsigned char c : rest) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
        if (plain) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out + "?mode=ro&immutable=1";
}

}  // namespace

std::optional<std::string> archive_kind(std::string_view path) {
    if (path.size() <= 3) return std::nullopt;
    const std::string lower = core::ascii_lower(path);
    if (lower.ends_with(".zip") || lower.ends_with(".cbz")) return "zip";
    if (lower.ends_with(".rar") || lower.ends_with(".cbr")) return "rar";
    return std::nullopt;
}

std::vector<LrCatalogRef> list_catalogs(std::string_view source_kind, const fs::path& source) {
    auto out = source_kind == "archive" ? list_archive(source) : list_folder(source);
    std::stable_sort(out.begin(), out.end(),
                     [](const LrCatalogRef& a, const LrCatalogRef& b) { return a.catalog_path < b.catalog_path; });
    return out;
}

std::string temporary_name(std::string_view token) { return fmt::format("qz_lrcat_{}_{}.lrcat", ::getpid(), token); }

Result<LrCatalogHandle> open_catalog(std::string_view source_kind, const fs::path& source, const LrCatalogRef& ref,
                                     const Result<fs::path>& scratch) {
    if (source_kind == "archive") return open_in_archive(source, ref, scratch);
    return open_in_folder(ref, scratch);
}

void release_catalog(LrCatalogHandle& handle) {
    handle.conn = catalog::Connection();
    remove_files(handle);
}

Result<catalog::Connection> open_catalog_readonly(const fs::path& path) {
    auto conn = catalog::Connection::open_with_flags(uri_of(path),
                                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    // No second try through the plain path: an ordinary read-only open may make side files
    // beside a catalog that is not the program's to touch.
    if (!conn) return fail("Orrerium could not open this Lightroom catalog: " + conn.error());
    guard(*conn);
    (void)conn->exec("PRAGMA query_only=ON;");
    return std::move(*conn);
}

}  // namespace lightroom
