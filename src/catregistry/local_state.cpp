/*
 * Keeps the enrolment, the pending secret and the mirror as three JSON files in one folder below a
 * base. Loading parses each file against a field table and gives nothing when it is missing or
 * does not parse; saving goes through a held folder. registry_base_dir picks the data home as the
 * base and first lets carry_over_into bring in an enrolment left in a library's or vault's own
 * folder. The commands call it before they touch the files.
 */
#include "catregistry/local_state.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "core/text.h"
#include "library/file_acts.h"
#include "library/folders.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "settings/settings.h"
#include "vaults/records.h"

namespace catregistry {

namespace fs = std::filesystem;
using core::Json;
using strict_json::Cursor;

namespace {

constexpr const char* kEnrolmentFile = "enrolment.json";
constexpr const char* kPendingFile = "pending-secret.json";
constexpr const char* kMirrorFile = "mirror.json";

// These keys must match the ones save_enrolment writes; if they drift apart, a saved enrolment no
// longer loads and the computer counts as not enrolled.
constexpr RecordField<EnrolmentRecord> kEnrolmentFields[] = {
    {"app", true, read_member<&EnrolmentRecord::app>},
    {"secret", true, read_member<&EnrolmentRecord::secret>},
    {"enrolled_at_unix", true, read_member<&EnrolmentRecord::enrolled_at_unix>},
};

struct Pending {
    std::string secret;
};
constexpr RecordField<Pending> kPendingFields[] = {{"secret", true, read_member<&Pending::secret>}};

// The same keys that to_json writes for a row, so saved mirror rows can be read back.
constexpr RecordField<RegistryRow> kRowFields[] = {
    {"slug", true, read_member<&RegistryRow::slug>},
    {"name", true, read_member<&RegistryRow::name>},
    {"root", true, read_member<&RegistryRow::root>},
    {"created_on", true, read_member<&RegistryRow::created_on>},
};

Status read_rows(const Cursor& c, RegistryMirror& m) { return strict_json::read_sequence_with(c, m.rows, read_row); }

constexpr RecordField<RegistryMirror> kMirrorFields[] = {
    {"rows", true, read_rows},
    {"last_fetch_unix", false, read_member<&RegistryMirror::last_fetch_unix>},
    {"last_fetch_ok", false, read_member<&RegistryMirror::last_fetch_ok>},
};

// This reader and the two below tie a field table to the plain function shape that load takes as a
// pointer.
Status read_enrolment(const Cursor& c, EnrolmentRecord& r) {
    return read_fields<EnrolmentRecord>(c, "EnrolmentRecord", kEnrolmentFields, r);
}
Status read_pending(const Cursor& c, Pending& r) { return read_fields<Pending>(c, "PendingSecret", kPendingFields, r); }
Status read_mirror(const Cursor& c, RegistryMirror& r) {
    return read_fields<RegistryMirror>(c, "RegistryMirror", kMirrorFields, r);
}

// The whole file, or none when it is not a plain file that can be read.
std::optional<std::string> read_file(const fs::path& path) {
    // With an error code the check answers false instead of throwing, so a missing file or
    // unreadable folder simply gives none.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Missing, unreadable and malformed files all give none, and callers cannot tell them apart: a
// damaged enrolment means not enrolled, a damaged mirror an empty one.
template <class Rec>
std::optional<Rec> load(const fs::path& file, Status (*read)(const Cursor&, Rec&)) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    auto rec = parse_record<Rec>(*text, read);
    if (!rec) return std::nullopt;
    return std::move(*rec);
}

// Writes `value` pretty printed as `<folder>/<name>`: a temporary file `<stem>.tmp` beside it
// forced to disk, renamed over the target, the folder forced to disk. Files holding the
// secret are readable by this user only, the temporary one included.
// The registry's folder of `base` (the data home, or a library's or vault's `.orrerium`), held
// without following a link below it.
Result<file_acts::RecordFolder> registry_held(const fs::path& base, bool make) {
    // For a library or vault the hold starts one level up, so the own folder itself is among the
    // parts checked for links: base "/photos/.orrerium" is held from "/photos". The base must not
    // end in a slash, since its filename would then be empty and it would be taken for the data
    // home.
    if (base.filename() == library::kOwnFolderName)
        return file_acts::own_record_folder(base.parent_path(), fs::path(std::string(library::kOwnFolderName)) / kFolder,
                                            make);
    return file_acts::own_record_folder(base, kFolder, make, /*data_home=*/true);
}

// Pass `private_file` as true for anything that holds a secret; the mirror, which holds none,
// passes false.
Status save(const fs::path& base, const char* name, const Json& value, bool private_file) {
    auto folder = registry_held(base, true);
    if (!folder) return fail(std::move(folder.error()));
    if (auto ok = folder->write_file(name, strict_json::dump_pretty(value), private_file); !ok)
        return fail("could not write " + (registry_folder(base) / name).string() + ": " + ok.error());
    return {};
}

// Fetch fields that were never set are written as null, and rows is an array even when empty.
Json mirror_json(const RegistryMirror& m) {
    Json j = Json::object();
    j["rows"] = Json::array();
    for (const auto& r : m.rows) j["rows"].push_back(Json(r));
    j["last_fetch_unix"] = core::or_null(m.last_fetch_unix);
    j["last_fetch_ok"] = core::or_null(m.last_fetch_ok);
    return j;
}

// A folder path as a comparable value: separators doubled or at the end do not count.
fs::path place_key(const fs::path& p) {
    // A path ending in a slash does not compare equal to the same path without it, so "/photos/"
    // is cut to "/photos". Doubled slashes inside already compare equal, and the size test leaves
    // "/" whole.
    std::string text = p.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return fs::path(text);
}

}  // namespace

void to_json(Json& j, const RegistryRow& r) {
    j = Json::object();
    j["slug"] = r.slug;
    j["name"] = r.name;
    j["root"] = r.root;
    j["created_on"] = r.created_on;
}

Status read_row(const Cursor& c, RegistryRow& out) { return read_fields<RegistryRow>(c, "RegistryRow", kRowFields, out); }

fs::path registry_folder(const fs::path& base) { return base / kFolder; }

std::optional<EnrolmentRecord> load_enrolment(const fs::path& base) {
    return load<EnrolmentRecord>(registry_folder(base) / kEnrolmentFile, read_enrolment);
}

Status save_enrolment(const fs::path& base, const EnrolmentRecord& r) {
    Json j = Json::object();
    j["app"] = r.app;
    j["secret"] = r.secret;
    j["enrolled_at_unix"] = r.enrolled_at_unix;
    return save(base, kEnrolmentFile, j, true);
}

// Returns whatever text the file holds; enrol tests it with usable_pending_secret before using it.
std::optional<std::string> load_pending_secret(const fs::path& base) {
    auto p = load<Pending>(registry_folder(base) / kPendingFile, read_pending);
    if (!p) return std::nullopt;
    return std::move(p->secret);
}

Status save_pending_secret(const fs::path& base, const std::string& secret) {
    return save(base, kPendingFile, Json{{"secret", secret}}, true);
}

// Best effort, with no error reported: a file left behind is not consulted while an enrolment
// loads, because enrol looks for that first. The folder is synced only when something was removed.
void clear_pending_secret(const fs::path& base) {
    auto folder = registry_held(base, false);
    if (!folder) return;
    if (auto removed = folder->remove_file(kPendingFile); removed && *removed) (void)folder->sync();
}

RegistryMirror load_mirror(const fs::path& base) {
    return load<RegistryMirror>(registry_folder(base) / kMirrorFile, read_mirror).value_or(RegistryMirror{});
}

Status save_mirror(const fs::path& base, const RegistryMirror& mirror) {
    return save(base, kMirrorFile, mirror_json(mirror), false);
}

// A union by slug in which incoming rows win and no slug is dropped, so a category missing from a
// later list stays. With one root throughout, existing b "Zoo" merged with incoming b "Ant" and c
// "Bee" gives "Ant", "Bee".
std::vector<RegistryRow> merge_rows(const std::vector<RegistryRow>& existing, const std::vector<RegistryRow>& incoming) {
    std::map<std::string, RegistryRow> by_slug;
    for (const auto& r : existing) by_slug[r.slug] = r;
    for (const auto& r : incoming) by_slug[r.slug] = r;
    struct Keyed {
        std::string lower_name;
        RegistryRow row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(by_slug.size());
    // Braces evaluate left to right, so the name is lowered before the row is moved away. Keeping
    // the result saves lowering it again in every comparison.
    for (auto& [slug, row] : by_slug) keyed.push_back({core::unicode_lower(row.name), std::move(row)});
    // The map already holds slug order, so a stable sort keeps it among equal rows.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.row.root != b.row.root) return a.row.root < b.row.root;
        return a.lower_name < b.lower_name;
    });
    std::vector<RegistryRow> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.row));
    return out;
}

// The answer is data_home on every path; the work is the side effect of moving an older enrolment
// there. Once the data home has its own, the first line returns and no other place is searched.
fs::path carry_over_into(const fs::path& data_home, const std::optional<fs::path>& library_root) {
    if (load_enrolment(data_home)) return data_home;

    std::vector<fs::path> places;
    auto add = [&](const fs::path& folder) {
        // A relative folder would be read against wherever the program happens to run.
        if (folder.empty() || !folder.is_absolute()) return;
        const fs::path place = place_key(folder) / std::string(library::kOwnFolderName);
        // A library that is also listed as a vault is searched once. The library is added first,
        // so its enrolment is preferred to a vault's.
        if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    };
    if (library_root) add(*library_root);
    for (const auto& vault : vaults::load_registry(data_home).registry.vaults) add(fs::path(vault.path));

    // Asked again after the vault list has been read, so an enrolment that has appeared meanwhile
    // is not overwritten by an older one.
    if (load_enrolment(data_home)) return data_home;
    for (const auto& place : places) {
        auto older = load_enrolment(place);
        if (!older) continue;
        // The old files are removed only after this save succeeds; if it fails they stay, and the
        // next call tries again.
        if (save_enrolment(data_home, *older)) {
            // An older mirror is copied only over an empty one, so rows already in the data home
            // are not replaced.
            if (load_mirror(data_home) == RegistryMirror{}) {
                const RegistryMirror older_mirror = load_mirror(place);
                if (older_mirror != RegistryMirror{}) (void)save_mirror(data_home, older_mirror);
            }
            // The secret now lives in the data home, readable by this user only; the plain
            // copy inside the library (which may travel on a disk) goes, and so does the
            // older place's pending secret, which is never carried over.
            if (auto folder = registry_held(place, false)) {
                (void)folder->remove_file(kEnrolmentFile);
                (void)folder->remove_file(kPendingFile);
                (void)folder->sync();
            }
        }
        // The first place with a loadable enrolment ends the search, even when saving it failed;
        // later places keep their files.
        break;
    }
    return data_home;
}

Result<fs::path> registry_base_dir(const command::State& state) {
    auto home = platform::data_home_dir();
    if (!home) return fail(std::move(home.error()));
    std::optional<fs::path> library_root;
    // Having no library root is no error here: the search then covers the vaults alone.
    if (auto root = settings::library_root_or_refuse(state)) library_root = std::move(*root);
    return carry_over_into(*home, library_root);
}

}  // namespace catregistry
