/*
 * Turns the data home's vault list, its list of added drives and its journal of drive changes from
 * JSON text into records, and the two lists back into text. A table of keys and members per record
 * type drives the reading and, for most types, the writing, so the shape on disk follows from
 * those tables. A load reads the text, checks that it is UTF-8 and parses it; a damaged list is
 * renamed aside and reported through set_aside, while a bad journal line is skipped. Saves
 * serialize the whole list and pass it to write_record. The load and save functions take no lock
 * themselves, so a caller that loads, changes and saves needs lock_registry held across all three
 * steps.
 */
#include "vaults/records.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "core/utf8.h"
#include "library/file_acts.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace vaults {

namespace fs = std::filesystem;
using strict_json::Cursor;
using strict_json::field;
using strict_json::Field;

// The readers of these records live in namespace vaults so that the generic readers of
// strict_json (optional, vector) find them by argument-dependent lookup.
Status read(const Cursor& c, VaultFolders& out);
Status read(const Cursor& c, VaultIdentity& out);
Status read(const Cursor& c, VaultRecord& out);
Status read(const Cursor& c, Registry& out);
Status read(const Cursor& c, RegisteredRoot& out);
Status read(const Cursor& c, DriveRepointEntry& out);
// serialize_registry and serialize_roots hand whole vectors to strict_json::write_value, which
// finds the writer for one element through these declarations.
core::Json write_value(const VaultFolders& f);
core::Json write_value(const VaultIdentity& i);
core::Json write_value(const VaultRecord& r);
core::Json write_value(const RegisteredRoot& r);

namespace {

// The order is part of the file format: a record stored as an array is matched to this table by
// position, so a new field goes at the end. The keys are the names on disk, and a renamed one
// would make the old key unknown, so its value would be skipped without an error.
const std::array<Field<VaultFolders>, 11> kFolderFields{{
    field<&VaultFolders::staging_dir>("staging_dir"),
    field<&VaultFolders::archive_dir>("archive_dir"),
    field<&VaultFolders::raw_vault_dir>("raw_vault_dir"),
    field<&VaultFolders::raw_vault_enabled>("raw_vault_enabled"),
    field<&VaultFolders::memes_dir>("memes_dir"),
    field<&VaultFolders::memes_archive_dir>("memes_archive_dir"),
    field<&VaultFolders::screenshots_dir>("screenshots_dir"),
    field<&VaultFolders::unsure_dir>("unsure_dir"),
    field<&VaultFolders::video_folder_dir>("video_folder_dir"),
    field<&VaultFolders::originals_vault_dir>("originals_vault_dir"),
    field<&VaultFolders::library_layout>("library_layout"),
}};

const std::array<Field<VaultIdentity>, 4> kIdentityFields{{
    field<&VaultIdentity::device>("device"),
    field<&VaultIdentity::inode>("inode"),
    field<&VaultIdentity::volume_uuid>("volume_uuid"),
    field<&VaultIdentity::vault_id>("vault_id"),
}};

const std::array<Field<VaultRecord>, 10> kRecordFields{{
    field<&VaultRecord::path>("path"),
    field<&VaultRecord::name>("name"),
    field<&VaultRecord::created_at>("created_at"),
    field<&VaultRecord::last_opened_at>("last_opened_at"),
    field<&VaultRecord::state>("state"),
    field<&VaultRecord::photo_count>("photo_count"),
    field<&VaultRecord::bytes>("bytes"),
    field<&VaultRecord::stats_at>("stats_at"),
    field<&VaultRecord::folders>("folders"),
    field<&VaultRecord::identity>("identity"),
}};

// This table serves reading alone. serialize_registry writes its keys by hand, so a field added
// here must be added there too or the next save loses it.
const std::array<Field<Registry>, 3> kRegistryFields{{
    field<&Registry::version>("version"),
    field<&Registry::current>("current"),
    field<&Registry::vaults>("vaults"),
}};

// All five keys must be present when a drive is read, so adding one here makes lists written
// before it fail to parse, and load_vault_roots then sets the whole file aside.
const std::array<Field<RegisteredRoot>, 5> kRootFields{{
    field<&RegisteredRoot::drive>("drive"),
    field<&RegisteredRoot::label>("label"),
    field<&RegisteredRoot::volume_serial>("volume_serial"),
    field<&RegisteredRoot::removable>("removable"),
    field<&RegisteredRoot::added_at>("added_at"),
}};

const std::array<Field<DriveRepointEntry>, 5> kRepointFields{{
    field<&DriveRepointEntry::when>("when"),
    field<&DriveRepointEntry::from>("from"),
    field<&DriveRepointEntry::to>("to"),
    field<&DriveRepointEntry::serial>("serial"),
    field<&DriveRepointEntry::vaults>("vaults"),
}};

// A record given as an object (keys in any order, unknown ones skipped) or as an array of
// its fields in declaration order (missing trailing ones keep their defaults).
template <class Rec, std::size_t N>
Status read_lenient(const Cursor& c, std::string_view name, const std::array<Field<Rec>, N>& fields, Rec& out) {
    // An array may be shorter than the table but not longer. For VaultIdentity, two items set
    // device and inode and leave the rest at their defaults, while five are refused with "invalid
    // length 5, expected struct VaultIdentity with 4 elements".
    if (c.value().is_array()) {
        if (c.value().size() > N)
            return fail(c.located(fmt::format("invalid length {}, expected struct {} with {} elements",
                                              c.value().size(), name, N)));
        std::size_t i = 0;
        for (const auto& item : c.value()) {
            // A failure can leave `out` partly filled, which is why the parse functions read into
            // a local record and drop it on error.
            if (auto ok = fields[i].read(c.child(i, item), out); !ok) return ok;
            ++i;
        }
        return {};
    }
    return strict_json::read_record<Rec>(c, name, std::span<const Field<Rec>>(fields), out);
}

// A record whose every key must be present (the drive list and the journal lines).
template <class Rec, std::size_t N>
Status read_whole_record(const Cursor& c, std::string_view name, const std::array<Field<Rec>, N>& fields, Rec& out) {
    // Unlike read_lenient, the array form is refused here.
    if (!c.value().is_object()) return fail(c.invalid_type(std::string("struct ") + std::string(name)));
    // The test is for the key, not its value, so a key holding null passes here and is left to the
    // field's own reader. Keys are checked in table order: an object with nothing but "drive"
    // fails as a RegisteredRoot with "missing field `label`".
    for (const auto& f : fields)
        if (!c.value().contains(std::string(f.key))) return fail(c.located(fmt::format("missing field `{}`", f.key)));
    return strict_json::read_record<Rec>(c, name, std::span<const Field<Rec>>(fields), out);
}

template <class Rec, std::size_t N>
core::Json write_fields(const std::array<Field<Rec>, N>& fields, const Rec& r) {
    return strict_json::write_record<Rec>(std::span<const Field<Rec>>(fields), r);
}

// strftime returns 0 when the text does not fit in the buffer, which would give an empty string.
// The patterns used in this file need 15 and 19 characters, well under 64.
std::string local_format(const char* pattern) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// None means the file could not be opened, whether it is absent or denied, so load_registry has to
// look at the path itself to tell these apart. An empty file gives an empty text, not none.
std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Renames an unreadable file of ours aside so it is never read again nor overwritten, inside
// the data home's own folder held without following a link.
std::optional<fs::path> set_aside(const fs::path& file) {
    // The folder is not created here: if it cannot be opened there is nothing to move, and the
    // caller names the file at its old place.
    auto folder = file_acts::own_record_folder(file.parent_path(), {}, /*make=*/false, /*data_home=*/true);
    if (!folder) return std::nullopt;
    const std::string name = file.filename().string();
    // Never over an earlier copy set aside in the same second.
    const std::string stem = name + ".corrupt-" + local_format("%Y%m%d-%H%M%S");
    // The first try is the bare stem, then "-1" up to "-99". A name already taken (EEXIST) is the
    // one error worth another try; a different one would meet the next name as well, so it ends
    // the search.
    for (int n = 0; n < 100; ++n) {
        const std::string aside = n == 0 ? stem : fmt::format("{}-{}", stem, n);
        const int e = folder->rename_no_replace(name, aside);
        if (e == 0) {
            (void)folder->sync();
            return folder->path_of(aside);
        }
        if (e != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Writes one of the data home's own records whole, through a synced temporary.
Status write_record(const fs::path& data_home, std::string_view name, std::string_view bytes) {
    // Here the data home may be created, since a first save can come before the folder exists.
    auto folder = file_acts::own_record_folder(data_home, {}, /*make=*/true, /*data_home=*/true);
    if (!folder) return fail(std::move(folder.error()));
    return folder->write_file(name, bytes);
}

}  // namespace

Status read(const Cursor& c, VaultFolders& out) { return read_lenient(c, "VaultFolders", kFolderFields, out); }
Status read(const Cursor& c, VaultIdentity& out) { return read_lenient(c, "VaultIdentity", kIdentityFields, out); }
Status read(const Cursor& c, VaultRecord& out) { return read_lenient(c, "VaultRecord", kRecordFields, out); }
Status read(const Cursor& c, Registry& out) { return read_lenient(c, "Registry", kRegistryFields, out); }
Status read(const Cursor& c, RegisteredRoot& out) { return read_whole_record(c, "RegisteredRoot", kRootFields, out); }
Status read(const Cursor& c, DriveRepointEntry& out) {
    return read_whole_record(c, "DriveRepointEntry", kRepointFields, out);
}
core::Json write_value(const VaultFolders& f) { return write_fields(kFolderFields, f); }
core::Json write_value(const VaultIdentity& i) { return write_fields(kIdentityFields, i); }
core::Json write_value(const VaultRecord& r) { return write_fields(kRecordFields, r); }
core::Json write_value(const RegisteredRoot& r) { return write_fields(kRootFields, r); }

// These conversions use the same tables as the files, so a key renamed for the disk is renamed for
// whoever receives this JSON as well.
void to_json(core::Json& j, const VaultFolders& f) { j = write_value(f); }
void to_json(core::Json& j, const VaultIdentity& i) { j = write_value(i); }
void to_json(core::Json& j, const VaultRecord& r) { j = write_value(r); }
void to_json(core::Json& j, const RegisteredRoot& r) { j = write_value(r); }

// Copies the folder settings a vault keeps for itself. This list, apply_to and kFolderFields must
// stay in step: a field left out here would be stored with its default instead of the user's
// value.
VaultFolders VaultFolders::from_settings(const settings::Settings& s) {
    VaultFolders f;
    f.staging_dir = s.staging_dir;
    f.archive_dir = s.archive_dir;
    f.raw_vault_dir = s.raw_vault_dir;
    f.raw_vault_enabled = s.raw_vault_enabled;
    f.memes_dir = s.memes_dir;
    f.memes_archive_dir = s.memes_archive_dir;
    f.screenshots_dir = s.screenshots_dir;
    f.unsure_dir = s.unsure_dir;
    f.video_folder_dir = s.video_folder_dir;
    f.originals_vault_dir = s.originals_vault_dir;
    f.library_layout = s.library_layout;
    return f;
}

// Overwrites the folder settings in `s` and leaves its other settings alone. A field forgotten
// here would keep the value `s` had before, so one vault could go on using another vault's folder.
void VaultFolders::apply_to(settings::Settings& s) const {
    s.staging_dir = staging_dir;
    s.archive_dir = archive_dir;
    s.raw_vault_dir = raw_vault_dir;
    s.raw_vault_enabled = raw_vault_enabled;
    s.memes_dir = memes_dir;
    s.memes_archive_dir = memes_archive_dir;
    s.screenshots_dir = screenshots_dir;
    s.unsure_dir = unsure_dir;
    s.video_folder_dir = video_folder_dir;
    s.originals_vault_dir = originals_vault_dir;
    s.library_layout = library_layout;
}

Result<Registry> parse_registry(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return fail(doc.error());
    Registry r;
    // Zero stands for a file that gives no version, whatever default Registry has; load_registry
    // then sets it to 1.
    r.version = 0;
    if (auto ok = read(Cursor(*doc), r); !ok) return fail(ok.error());
    return r;
}

// The version is written as 1 whatever r.version holds, and a registry with no current vault gets
// an explicit null.
std::string serialize_registry(const Registry& r) {
    core::Json j = core::Json::object();
    j["version"] = 1;
    j["current"] = core::or_null(r.current);
    j["vaults"] = strict_json::write_value(r.vaults);
    return strict_json::dump_pretty(j);
}

Result<std::vector<RegisteredRoot>> parse_roots(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc) return fail(doc.error());
    const Cursor top(*doc);
    if (!top.value().is_object()) return fail(top.invalid_type("struct RootsFile"));
    std::vector<RegisteredRoot> roots;
    std::size_t i = 0;
    // `i` counts all the keys, skipped ones included, so the Cursor gets the true position of
    // "roots" in the object. A file without that key gives an empty list, not an error.
    for (auto it = top.value().begin(); it != top.value().end(); ++it, ++i) {
        if (it.key() != "roots") continue;
        if (auto ok = read(top.child(i, it.value()), roots); !ok) return fail(ok.error());
    }
    return roots;
}

std::string serialize_roots(const std::vector<RegisteredRoot>& roots) {
    core::Json j = core::Json::object();
    j["roots"] = strict_json::write_value(roots);
    return strict_json::dump_pretty(j);
}

Result<DriveRepointEntry> parse_repoint_line(std::string_view line) {
    auto doc = strict_json::parse(line);
    if (!doc) return fail(doc.error());
    DriveRepointEntry e;
    if (auto ok = read(Cursor(*doc), e); !ok) return fail(ok.error());
    return e;
}

// Gives a vault without a name something to show: "/media/me/Backup/" becomes "Backup". The
// trimming stops at one character, so "/" stays "/", its last part is empty, and the path is
// returned as given. The same happens when the last part is only white space.
std::string file_name_or_path(std::string_view path) {
    std::string text(path);
    std::string trimmed = text;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || core::trim_white_space(last).empty()) return text;
    return last;
}

std::string now_text() { return local_format("%Y-%m-%d %H:%M:%S"); }

// The day is padded to two digits and the year to four: 5 March 2024 gives "05MAR2024". tm_mon
// counts from 0, as kMonths does, and tm_year counts from 1900.
std::string today_tag() {
    // The month abbreviation is the English one whatever the locale.
    static constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                             "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:02}{}{:04}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

RegistryLoad load_registry(const fs::path& data_home) {
    RegistryLoad out;
    const fs::path file = data_home / kRegistryFile;
    auto text = read_text(file);
    std::error_code ec;
    // Only a list that is not there is empty. One that is there but cannot be read (a data home
    // restored by another account, a read error) is damage like a bad byte: read as empty, the
    // next save, which every vault command makes, would replace it and drop every vault it lists.
    if (!text && !fs::exists(fs::symlink_status(file, ec))) return out;
    // A file that is not UTF-8 (a bad byte in a name, a cut inside a character) is damage
    // like any other: read as empty, the next save would drop every vault it lists.
    auto parsed = !text                        ? Result<Registry>(fail(std::string("it cannot be read")))
                  : core::utf8_valid(*text) ? parse_registry(*text)
                                            : Result<Registry>(fail(std::string("it is not UTF-8 text")));
    // The caller gets an empty registry together with the sentence to show. If the rename failed,
    // the sentence names the original path, where the file still lies.
    if (!parsed) {
        auto aside = set_aside(file);
        const std::string where = aside ? aside->string() : file.string();
        out.set_aside = fmt::format(
            "Orrerium could not read its list of vaults ({}). It kept the file as {} and starts a new list; your "
            "vault folders were not touched.",
            parsed.error(), where);
        std::cerr << "vaults: " << *out.set_aside << '\n';
        return out;
    }
    Registry r = std::move(*parsed);
    r.version = 1;
    std::vector<VaultRecord> kept;
    for (auto& rec : r.vaults) {
        // Any state other than exactly "archived" counts as active, so a missing or unknown word
        // never hides a vault.
        if (rec.state != "archived") rec.state = "active";
        if (core::trim_white_space(rec.name).empty()) rec.name = file_name_or_path(rec.path);
        // A record without a path points at no folder, so it is left out, and the next save writes
        // the list without it. Trimming serves the test alone: a path that is kept stays exactly
        // as stored.
        if (core::trim_white_space(rec.path).empty()) continue;
        kept.push_back(std::move(rec));
    }
    r.vaults = std::move(kept);
    out.registry = std::move(r);
    return out;
}

// The mutex is recursive so that a function holding it can call another that locks it again on the
// same thread. The caller must keep the returned lock in a variable, because a discarded one
// unlocks at once. It orders threads of this process, not other processes.
std::unique_lock<std::recursive_mutex> lock_registry() {
    static std::recursive_mutex registry_mutex;
    return std::unique_lock<std::recursive_mutex>(registry_mutex);
}

Status save_registry(const fs::path& data_home, const Registry& r) {
    return write_record(data_home, kRegistryFile, serialize_registry(r));
}

RootsLoad load_vault_roots(const fs::path& data_home) {
    RootsLoad out;
    const fs::path file = data_home / kRootsFile;
    std::error_code ec;
    // No file means no drive was added yet: an empty list with set_aside left unset, so there is
    // nothing to tell the user.
    if (!fs::exists(file, ec)) return out;
    auto text = read_text(file);
    std::optional<std::string> problem;
    if (!text) problem = "it cannot be read";
    else if (!core::utf8_valid(*text)) problem = "it is not UTF-8 text";
    else if (auto parsed = parse_roots(*text)) out.roots = std::move(*parsed);
    else problem = parsed.error();
    // From here on out.roots is still empty, since it is filled only when the whole text parsed.
    if (!problem) return out;
    // Reading it as empty would let the next save drop every added drive for good.
    auto aside = set_aside(file);
    out.set_aside = fmt::format(
        "Orrerium could not read its list of vault drives ({}). It kept the file as {}; add your vault drives again "
        "by creating or opening a vault on them.",
        *problem, aside ? aside->string() : file.string());
    std::cerr << "vaults: " << *out.set_aside << '\n';
    return out;
}

Status save_vault_roots(const fs::path& data_home, const std::vector<RegisteredRoot>& roots) {
    const fs::path file = data_home / kRootsFile;
    if (auto ok = write_record(data_home, kRootsFile, serialize_roots(roots)); !ok) {
        // The sentence names the file once: the system's words alone go in the brackets.
        std::string why = ok.error();
        if (const std::string named = core::path_text(file) + ": "; why.starts_with(named)) why.erase(0, named.size());
        return fail(fmt::format("Orrerium could not write \"{}\" ({}).", file.string(), why));
    }
    return {};
}

std::vector<DriveRepointEntry> load_drive_repoints(const fs::path& data_home) {
    std::vector<DriveRepointEntry> out;
    auto text = read_text(data_home / kRepointsFile);
    // The UTF-8 check covers the whole text, so one bad byte yields no entries at all, whereas a
    // line that does not parse costs just itself. Neither case is reported or set aside.
    if (!text || !core::utf8_valid(*text)) return out;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        // A last line without a newline still counts. In "a\r\nb" the first pass reads "a" after
        // dropping the "\r" and moves start to 3; the second ends at the size, 4, and start
        // becomes 5, which ends the loop.
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto e = parse_repoint_line(line)) out.push_back(std::move(*e));
        start = end + 1;
    }
    return out;
}

}  // namespace vaults
