// What the scanned sidecars hold and what moving them in would do: read-only counts over
// `sidecar_scan` and `sidecar_embed`, the room the undo backups would take and whether the
// library's drive has it. Never fails; a count that cannot be read is 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "core/json.h"

namespace sidecars {

struct SidecarFieldRow {
    std::string code;
    std::string label;
    int64_t files = 0;
    int64_t items = 0;
    bool portable = false;
    std::string note;
};

struct SidecarAnalysis {
    int64_t scanned = 0;
    std::string scanned_at;
    int64_t photos_with_sidecar = 0;
    std::vector<SidecarFieldRow> fields;
    int64_t portable = 0;
    int64_t unportable_only = 0;
    int64_t unportable_any = 0;
    int64_t empty = 0;
    int64_t unreadable = 0;
    int64_t ready = 0;
    int64_t already = 0;
    int64_t skipped_raw = 0;
    int64_t skipped_format = 0;
    int64_t missing = 0;
    int64_t backup_bytes = 0;
    int64_t free_bytes = 0;
    bool fits = false;
    int64_t backups_held = 0;
    int64_t backup_bytes_held = 0;
    int64_t last_run_id = 0;
};
void to_json(core::Json& j, const SidecarFieldRow& r);
void to_json(core::Json& j, const SidecarAnalysis& a);

// Free bytes available to the user on the volume holding a folder; none when unknown.
using FreeSpaceFn = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
std::optional<uint64_t> free_space_of(const std::filesystem::path& folder);

SidecarAnalysis analyze_scan(catalog::Connection& conn, const std::filesystem::path& root,
                             const FreeSpaceFn& free_space = free_space_of);

// The byte sum with the 2 % margin the backups are given.
int64_t with_backup_margin(int64_t bytes);

// "1.5 GB", "512.0 MB", "0.0 B": one decimal, powers of 1024, at most TB.
std::string size_text(int64_t bytes);

}  // namespace sidecars
