// What the client of the shared category registry keeps on this computer, in
// `<data home>/category-registry`: the enrolment (`enrolment.json`), the secret of an
// enrolment under way (`pending-secret.json`) and the copy of the registry's rows with the
// outcome of the last fetch (`mirror.json`).
//
// Both files that hold the installation secret are readable by this user only (0600). Every
// file is replaced whole: written and forced to disk under a temporary name in the same
// folder, then renamed over the target, so a reader sees the old file or the new one. A file
// that is missing or cannot be read counts as absent and is never reported.
//
// Older versions kept these files inside each library's hidden folder; the first registry
// command of an installation that is not enrolled carries such an enrolment over into the
// data home and removes the older plain copy of the secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/state.h"
#include "core/json.h"
#include "core/result.h"
#include "core/strict_json.h"

namespace catregistry {

struct RegistryRow {
    std::string slug;
    std::string name;
    std::string root;
    std::string created_on;
    bool operator==(const RegistryRow&) const = default;
};
void to_json(core::Json& j, const RegistryRow& r);

struct EnrolmentRecord {
    std::string app;
    std::string secret;  // never answered, never logged
    int64_t enrolled_at_unix = 0;
};

struct RegistryMirror {
    std::vector<RegistryRow> rows;
    std::optional<int64_t> last_fetch_unix;
    std::optional<bool> last_fetch_ok;
    bool operator==(const RegistryMirror&) const = default;
};

inline constexpr const char* kFolder = "category-registry";

// The registry files' folder under a base folder.
std::filesystem::path registry_folder(const std::filesystem::path& base);

// The data home, after carrying over an older enrolment; or the data home's own refusal.
Result<std::filesystem::path> registry_base_dir(const command::State& state);
// The same with the data home given (tests and the command above).
std::filesystem::path carry_over_into(const std::filesystem::path& data_home,
                                      const std::optional<std::filesystem::path>& library_root);

std::optional<EnrolmentRecord> load_enrolment(const std::filesystem::path& base);
Status save_enrolment(const std::filesystem::path& base, const EnrolmentRecord& record);
std::optional<std::string> load_pending_secret(const std::filesystem::path& base);
Status save_pending_secret(const std::filesystem::path& base, const std::string& secret);
void clear_pending_secret(const std::filesystem::path& base);
RegistryMirror load_mirror(const std::filesystem::path& base);
Status save_mirror(const std::filesystem::path& base, const RegistryMirror& mirror);

// The existing rows with the incoming ones put in by slug (later wins), ordered by root, then
// by the lower-cased name, then by slug, each byte by byte.
std::vector<RegistryRow> merge_rows(const std::vector<RegistryRow>& existing, const std::vector<RegistryRow>& incoming);

// ---- reading records the registry's way: an object whose unknown keys are passed over, or
// an array of the values in key order; a key twice, a missing required key or a value of
// the wrong type is refused with the reader's own sentence.
using strict_json::read_fields;
using strict_json::read_member;
using strict_json::RecordField;

Status read_row(const strict_json::Cursor& c, RegistryRow& out);
// Parses `text` strictly (a byte-order mark, a key twice or anything after the value
// refused) and reads one record with `read`.
template <class Rec>
Result<Rec> parse_record(std::string_view text, Status (*read)(const strict_json::Cursor&, Rec&)) {
    auto doc = strict_json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    Rec rec{};
    if (auto ok = read(strict_json::Cursor(*doc), rec); !ok) return fail(std::move(ok.error()));
    return rec;
}

}  // namespace catregistry
