// Opening a library's catalog (`<library root>/.orrerium/catalog.db`) and the two folder
// operations shared by many features. Every caller opens its own connection, uses it on one
// thread and drops it; opening brings an older catalog up to the current schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace catalog {

// How long a connection waits for another one's write lock before it gives up with SQLite's
// busy error: as long as the session at launch waits, so a command never fails merely because
// a job or another program is in the middle of a write.
inline constexpr int kBusyTimeoutMs = 30000;
// `kBusyTimeoutMs`, or the shorter wait a test asked for.
int busy_timeout_ms();
// Tests: while one of these lives, every catalog opened waits `ms` instead. One at a time.
class BusyTimeoutForTests {
  public:
    explicit BusyTimeoutForTests(int ms);
    ~BusyTimeoutForTests();
    BusyTimeoutForTests(const BusyTimeoutForTests&) = delete;
    BusyTimeoutForTests& operator=(const BusyTimeoutForTests&) = delete;
};

// `<library root>/.orrerium/catalog.db`.
std::filesystem::path catalog_path(const std::filesystem::path& library_root);

// The sentence refusing a library whose working folder `.orrerium`, or the catalog file in it,
// is a link (looked at without following it); none when neither is. Through such a link the
// catalog, the thumbnails and every record would be those of wherever it leads, another
// library's among them: two libraries would share one catalog, each naming the other's photos,
// and a removal of one would take the other's catalog. Every open below refuses it, whenever
// the link was made; choosing a library folder refuses it too.
std::optional<std::string> linked_working_folder(const std::filesystem::path& library_root);
// Which of the two is a link, and what it leads to as text (empty when the link cannot be
// read): for callers that refuse it in words of their own.
struct LinkedPlace {
    std::filesystem::path at;
    std::string leads;
    bool folder = false;  // the working folder itself, else the catalog file in it
};
std::optional<LinkedPlace> linked_place(const std::filesystem::path& library_root);

// Opens the catalog of an existing library with the connection settings the program relies
// on (WAL, NORMAL sync, foreign keys, a page cache sized by the performance mode in force at
// this moment, temporary data in memory), creates any missing base table and runs the schema
// steps. It never makes a folder or a file: a library whose catalog is gone (its folder
// deleted, its drive not connected) fails with a sentence saying so, rather than carrying on
// in a new, empty catalog. A blank or relative root is refused. Any other failure closes the
// file and returns SQLite's message.
Result<Connection> open_catalog(const std::filesystem::path& library_root);

// The same for setting up a library: the `.orrerium` folder and the catalog file are made
// when missing. Only an explicit set-up calls it (choosing a library folder, creating a
// vault), and tests building one.
Result<Connection> create_catalog(const std::filesystem::path& library_root);

// `create_catalog` with the schema steps stopped after step `last`; only tests use it, to
// make a catalog of an older version and then upgrade it.
Result<Connection> open_catalog_until(const std::filesystem::path& library_root, int64_t last);

// Whether the file at `catalog_file` is a catalog Orrerium made: an SQLite file whose
// `schema_meta` records a schema version (a whole number of at least 2, the first schema
// step) and which holds the `photos` table. Read without creating, changing or migrating
// anything, and without leaving side files beside it. The error says, in a few words, why
// it is not (SQLite's message when the file cannot be read as a database at all).
Status check_own_catalog(const std::filesystem::path& catalog_file);

// Which file a connection's catalog is, to tell later whether it is still in its place: a
// library folder deleted (or its drive pulled) under a running job leaves the connection
// writing into a file nothing can reach any more.
struct CatalogPlace {
    std::filesystem::path file;
    uint64_t device = 0;
    uint64_t inode = 0;
};
// None for a connection to no file.
std::optional<CatalogPlace> catalog_place(Connection& conn);
// The sentence saying the library is gone when the file at the place is missing or is another
// file now; none while it is still there.
std::optional<std::string> catalog_gone_sentence(const CatalogPlace& place);

// The page-cache size (negative KiB, as the `cache_size` pragma takes it) for a mode.
int64_t cache_size_for(settings::PerfMode mode);

// The memory one connection's page cache may use in balanced mode: 1/32 of the memory
// available when first asked, kept between 64 MiB and 512 MiB; computed once per process.
uint64_t memory_budget();
// The rule itself, for a given amount of available memory (0 = unknown).
uint64_t memory_budget_from(uint64_t available_bytes);

// The comparable form of a folder path: the canonical path when it exists (links followed),
// else the text as given; invalid UTF-8 replaced by U+FFFD; trailing "/" removed (a text of
// nothing but "/" is kept). Case is kept: on Linux two spellings are two folders.
std::string norm_path(std::string_view path);

// The `folders` row of the folder at `path`, created (with both times now) when missing.
Result<int64_t> folder_id_for_path(Connection& conn, std::string_view path);

}  // namespace catalog
