// The catalog written out as a CSV file, a JSON file or both: one record per photo and video
// with its identity, where its file lies and came from, its camera facts, the user's words,
// the text read inside it and its albums. A switch leaves out every location.
//
// The files are written under temporary ".qz_" names created exclusively and only renamed
// to `orrerium-catalog-<job id>.csv|json` (or the next free numbered name) when complete;
// nothing a user or an earlier export left in the folder is ever truncated or replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/sqlite.h"
#include "command/args.h"
#include "command/call_context.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/executor.h"

namespace catalog_export {

enum class Format { Csv, Json, Both };
std::string_view format_name(Format f);
Result<Format> format_from_name(std::string_view name);

// One cell: absent, integer, real, boolean, text, a list of texts, or stored JSON text
// (written as itself in the CSV and parsed into the JSON).
struct StoredJson {
    std::optional<std::string> text;
};
using Value = std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<std::string>, StoredJson>;

// The 43 columns in CSV order.
extern const std::vector<std::string_view> kColumns;

struct CatalogExportRow {
    std::vector<Value> cells;  // one per column, in kColumns order
};

using AlbumMap = std::map<int64_t, std::vector<std::string>>;

// One row of the export query (see run_catalog_export), or the first column's read error.
Result<CatalogExportRow> read_row(const catalog::Statement& st, const std::filesystem::path& library_root,
                                  const AlbumMap& albums);
void redact_row(CatalogExportRow& row);
std::string csv_row(const CatalogExportRow& row);
// The same row appended to `out`.
void append_csv_row(std::string& out, const CatalogExportRow& row);
std::string json_row(const CatalogExportRow& row);

// The spreadsheet-safe CSV cell: a leading = + - @ TAB or CR gets an apostrophe; then a
// cell with a comma, quote, CR or LF is quoted with its quotes doubled.
std::string csv_field(std::string_view text);
// The strings of a JSON array of strings (white space around allowed), or none.
std::optional<std::vector<std::string>> parse_keyword_list(std::string text);

// Real numbers: the CSV's plain decimal without exponent (50, 0.0000001), the JSON's real
// form (50.0, 1e-6, 1.5e20).
std::string csv_number(double v);
std::string json_number(double v);

// The job body of kind `catalog_export`.
jobs::JobOutcome run_catalog_export(jobs::JobInputs& in);
void install_catalog_export_body();
// The point a test stops an export at: its files begun under their temporaries, their first
// lines written, not yet given their names. Process-wide; none is set in the program.
void observe_files_begun(std::function<void()> observer);

// The command: checks `dest`, starts the job, answers its id.
Result<int64_t> catalog_export(command::CallContext& ctx, std::string dest, Format format,
                               std::optional<bool> redact);

}  // namespace catalog_export

namespace command {
template <>
struct ArgCodec<catalog_export::Format> {
    static Result<catalog_export::Format> read(const core::Json& v) {
        if (!v.is_string())
            return fail(fmt::format("invalid type: {}, expected enum CatalogExportFormat", core::describe_json_value(v)));
        return catalog_export::format_from_name(v.get_ref<const std::string&>());
    }
};
}  // namespace command
