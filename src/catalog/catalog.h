// Opening a library's catalog (`<library root>/.orrerium/catalog.db`) and the two folder
// operations shared by many features. Every caller opens its own connection, uses it on one
// thread and drops it; opening brings an older catalog up to the current schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "core/result.h"
#include "settings/settings.h"

namespace catalog {

// `<library root>/.orrerium/catalog.db`.
std::filesystem::path catalog_path(const std::filesystem::path& library_root);

// Opens (creating folders and file when missing) the library's catalog with the connection
// settings the program relies on (WAL, NORMAL sync, foreign keys, a page cache sized by the
// performance mode in force at this moment, temporary data in memory), creates the base
// tables and runs the schema steps. Any failure closes the file and returns SQLite's message.
Result<Connection> open_catalog(const std::filesystem::path& library_root);

// The same, with the schema steps stopped after step `last`; only tests use it, to make a
// catalog of an older version and then upgrade it.
Result<Connection> open_catalog_until(const std::filesystem::path& library_root, int64_t last);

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
