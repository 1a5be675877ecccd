// Redaction of one photo of the library, as three commands on one `redact_ops` row: the cut
// (the region straightened into a JPEG of its own in the data home's `redact-cuts` folder,
// queued for import), the black-out (the same region painted black in the best copy, in its
// own format, the untouched copy sent to the Trash) and its undo; and `redact_photo_info`,
// which tells the overlay what it can draw on.
//
// The photo info and the cut run on the command thread without the work gate; the black-out
// and its undo hold the gate for their whole run. Each swap of the best copy is recorded as an
// intent of the one store of acts of two steps (library/move_intent.h) before the first file
// moves, with the new copy and its folder flushed first; the one settling of that store at
// launch completes or reverses, through the settler registered here, what a crash cut short.
// A cut is recorded in the same store before its file is made, and what a crash left of it is
// removed by the same settling, only as the file its record tells.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "command/args.h"
#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"
#include "umbra/redact.h"

namespace command {
class CommandTable;
class State;
struct CallContext;
}  // namespace command

namespace redact {

// ---- the records --------------------------------------------------------------------------

// The command argument: corners in fractions (u across, v down) of the upright picture.
struct QuadDto {
    std::array<std::pair<double, double>, 4> corners{};
};
// The corners of a stored quad, in pixels; read back from `redact_ops.quad_json`.
Result<umbra::redact::Quad> read_quad_json(std::string_view text);
std::string quad_json(const umbra::redact::Quad& quad);
core::Json quad_value(const umbra::redact::Quad& quad);

// What every redaction command works with, for the length of the command.
struct OpsCatalog {
    std::filesystem::path root;
    catalog::Connection conn;
    settings::Settings settings;
};
Result<OpsCatalog> open_ops_catalog(const command::State& state);
// Makes the redaction tables.
Status ensure_tables(catalog::Connection& conn);

struct RedactPhotoRow {
    std::string rel_path;
    std::string original_name;
    bool is_video = false;
    bool raw_linked = false;
    std::optional<std::string> original_abs_path;
    std::string taken_at;
    int64_t orientation = 1;
};
Result<RedactPhotoRow> photo_row(catalog::Connection& conn, int64_t photo_id);

// Upright pixels back to pixels of the stored picture (Ws × Hs) for an EXIF orientation.
umbra::redact::Quad stored_quad(const umbra::redact::Quad& upright, int64_t orientation, double ws, double hs);
std::string cut_file_stem(std::string_view original_name);
// The lower-case extension of a name's file part; empty when it has none.
std::string name_extension(std::string_view original_name);
// Whether the newest deletion time of the items nearest the operation's time qualifies.
std::optional<std::size_t> pick_bin_item(const std::vector<int64_t>& deleted_at, std::optional<int64_t> op_time);

// ---- the commands ---------------------------------------------------------------------------

Result<core::Json> redact_photo_info(command::CallContext& ctx, int64_t photo_id);
Result<core::Json> redact_cut(command::CallContext& ctx, int64_t photo_id, QuadDto quad);
Result<core::Json> redact_blacken(command::CallContext& ctx, int64_t op_id);
Result<core::Json> redact_undo_last(command::CallContext& ctx, int64_t op_id);

void register_commands(command::CommandTable& table);

// Registers with the one settling of the acts of two steps (move_intent::recover), for the
// library whose settings are `s`, the settler of a swap a crash cut short: it is finished (the
// new copy put in place and the catalog brought up to date) or undone (the best copy left or put
// back), whichever the files on disk allow; what neither allows stays recorded, with its
// sentence, for the next settling. Call it before each settling, as the settings may differ.
void register_swap_settler(const settings::Settings& s);

// Registers with the same settling the settler of a cut a crash interrupted while it was being
// written: its own file at the name it recorded goes, only as the very file its record tells,
// and the record ends; anything else at that name, and a cut that had taken its name, stays.
void register_cut_settler();

// For the crash tests: called after each step of a swap that changed something on disk or
// in the catalog, with the step's name (and by the cut: "cut recorded", its record begun;
// "cut made", its file made under its recorded name and recorded as made, nothing written yet;
// "cut written", written and proven there, not yet placed; "cut placed", with its name, the
// record not yet ended). Never set by the program itself.
void set_swap_step_hook(std::function<void(std::string_view)> hook);
// Hands a step to that hook.
void report_step(std::string_view name);

}  // namespace redact

template <>
struct command::ArgCodec<redact::QuadDto> {
    static Result<redact::QuadDto> read(const core::Json& v);
};
