/*
 * Decides where a vault may live and describes the drives it could live on. Drives are matched by
 * the key that drive_key makes of their mount point, and an empty key stands for no usable drive.
 * The default place is created as soon as it is asked for, so even questions about roots and
 * drives may make that folder. The name and folder checks answer the cleaned value or the first
 * refusal, worded for the user. Registering a drive looks it up among the options built here, then
 * saves the updated list of roots.
 */
#include "vaults/places.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "library/folder_identity.h"
#include "library/folders.h"
#include "settings/folder_checks.h"
#include "settings/folders.h"
#include "core/text.h"
#include "settings/settings.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

// Counts Unicode scalar values of UTF-8 text (continuation bytes are not counted).
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

// A blank label leaves the mount point alone; otherwise "/media/me/Disk" labelled "Photos" reads
// "/media/me/Disk — Photos".
std::string display_of(const std::string& drive, const std::string& label) {
    const std::string t = core::trimmed(label);
    return t.empty() ? drive : drive + " \u2014 " + t;
}

}  // namespace

fs::path data_home() { return platform::resolve_data_home(platform::Environment::from_process()); }

// Success means the folder exists, made now if need be. The reason for a failure reaches only
// direct callers: default_vault_drive, allowed_roots and drive_options turn it into an empty or
// absent entry.
Result<fs::path> default_vault_parent() {
    const auto env = platform::Environment::from_process();
    if (env.home.empty()) return fail("Orrerium could not find your Pictures folder (HOME is not set).");
    const fs::path parent = platform::pictures_dir(env) / "Orrerium";
    // No library or vault holds this folder: it lies in the desktop's Pictures folder, which the
    // user may keep on another drive through a link of their own, so it is made as its path
    // leads. A vault is made in it without following a link (vault_create), and is judged by what
    // its folder is before and after.
    if (auto made = library::make_folder_in_library({}, parent); !made)
        return fail(fmt::format("Orrerium could not create \"{}\" ({}).", parent.string(), made.error()));
    return parent;
}

// Empty when the default place cannot be made or no drive is found to hold it. Its key is then
// empty too, so rule out an empty key before comparing, or an unknown drive would match a blank
// one.
std::string default_vault_drive() {
    auto parent = default_vault_parent();
    if (!parent) return {};
    auto drive = platform::drive_holding(parent->string());
    return drive ? drive->mount_point : std::string();
}

// Blank or relative text gives an empty key. Otherwise dots and doubled slashes are resolved in
// the text before folding, so "/media/me/./Disk" and "/media/me/Disk" get the same key.
std::string drive_key(std::string_view drive) {
    std::string t = core::trimmed(drive);
    if (t.empty() || t.front() != '/') return {};
    t = fs::path(t).lexically_normal().string();
    t = core::fold_path_text(std::move(t));
    // A path folded away to nothing is answered as "/", which keeps the empty key for text that
    // names no full path.
    return t.empty() ? std::string("/") : t;
}

// Only builds the text: the folder is not made and the drive is not looked for. allowed_roots and
// root_entry_for_path skip drives with an empty key first, as a blank drive leaves nothing in
// front of the slash.
std::string drive_vault_folder(std::string_view drive) {
    std::string d = core::fold_path_text(core::trimmed(drive));
    return d + "/Orrerium";
}

bool path_is_within(std::string_view root, std::string_view path) {
    if (root.empty() || path.empty()) return false;
    // The root comes first in this function's arguments but second in is_within; swapping them
    // would ask the opposite question.
    return library::is_within(fs::path(std::string(path)), fs::path(std::string(root)));
}

// The default place comes first when it can be made, then one folder for each registered drive
// with a full path. An entry that names a folder already listed is dropped.
std::vector<std::string> allowed_roots(const std::vector<RegisteredRoot>& roots) {
    std::vector<std::string> out;
    if (auto parent = default_vault_parent()) out.push_back(parent->string());
    for (const auto& r : roots) {
        if (drive_key(r.drive).empty()) continue;
        std::string folder = drive_vault_folder(r.drive);
        const auto same = [&](const std::string& f) {
            // Compared in normal form, so "/media/me/Disk//Orrerium" and "/media/me/Disk/Orrerium"
            // are listed once.
            return fs::path(f).lexically_normal() == fs::path(folder).lexically_normal();
        };
        if (std::none_of(out.begin(), out.end(), same)) out.push_back(std::move(folder));
    }
    return out;
}

bool is_under_allowed_root(std::string_view path, const std::vector<RegisteredRoot>& roots) {
    for (const auto& root : allowed_roots(roots))
        if (path_is_within(root, path)) return true;
    return false;
}

// The first match in list order wins. The default place is not considered by itself, so a vault
// there has no entry unless a registered drive's folder also covers it.
std::optional<RegisteredRoot> root_entry_for_path(std::string_view path, const std::vector<RegisteredRoot>& roots) {
    for (const auto& r : roots) {
        if (drive_key(r.drive).empty()) continue;
        if (path_is_within(drive_vault_folder(r.drive), path)) return r;
    }
    return std::nullopt;
}

std::string root_display_name(const RegisteredRoot& root) { return display_of(root.drive, root.label); }

std::string vault_location_sentence() {
    auto parent = default_vault_parent();
    return fmt::format(
        "Orrerium keeps every vault in {}, or in a Orrerium folder on a drive you choose. Pick a name and a drive, "
        "not a folder.",
        parent ? parent->string() : std::string());
}

std::optional<std::string> missing_drive_sentence(const settings::Settings& s,
                                                  const std::vector<RegisteredRoot>& roots) {
    if (settings::is_blank(s.library_root)) return std::nullopt;
    auto entry = root_entry_for_path(*s.library_root, roots);
    if (!entry) return std::nullopt;
    // Checked last, so the sentence appears only for a library that lies in a registered drive's
    // folder and cannot be found as a folder now. In all other cases the answer is none.
    if (core::is_folder(*s.library_root)) return std::nullopt;
    return fmt::format(
        "This vault is on drive {}, and that drive is not connected. Plug it in and try again. Orrerium will not file "
        "your photographs anywhere else.",
        root_display_name(*entry));
}

// Resolving needs the path to exist; for a folder still to be made the text comes back as given,
// so the result is not proof that links were followed.
std::string canonical_path_text(std::string_view path) {
    std::error_code ec;
    fs::path c = fs::canonical(fs::path(std::string(path)), ec);
    return ec ? std::string(path) : c.string();
}

namespace {

// What both kinds of name are refused for first: blank, or too long.
Result<std::string> common_name_refusal(std::string_view name, std::size_t max_chars) {
    // The trimmed text is what is measured and answered. Later checks and callers must use it
    // rather than the original, or surrounding spaces would end up in the name.
    const std::string t = core::trimmed(name);
    if (t.empty()) return fail("Give the vault a name.");
    if (char_count(t) > max_chars)
        return fail(fmt::format("That name is too long. Keep it under {} characters.", max_chars));
    return t;
}

Status invisible_character_refusal(std::string_view t) {
    // The bytes must be read as unsigned: with a signed char, each byte of a letter such as "é"
    // would be negative, fall below 0x20 and be refused as a control character.
    for (unsigned char ch : t)
        if (ch < 0x20 || ch == 0x7F) return fail("A vault name cannot contain control characters.");
    if (core::has_direction_controls(t))
        return fail("A vault name cannot contain characters that change the direction of the text around them.");
    return {};
}

}  // namespace

// For a name that is only shown: length, control characters and direction are checked, but slashes
// and final periods pass. A name that becomes a folder must go through check_vault_name instead.
Result<std::string> check_vault_display_name(std::string_view name) {
    auto t = common_name_refusal(name, kMaxVaultDisplayNameChars);
    if (!t) return t;
    if (auto ok = invisible_character_refusal(*t); !ok) return fail(ok.error());
    return t;
}

Result<std::string> check_vault_name(std::string_view name) {
    auto checked = common_name_refusal(name, kMaxVaultNameChars);
    if (!checked) return checked;
    const std::string t = std::move(*checked);
    for (char ch : t)
        if (std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos)
            return fail(fmt::format("A vault name cannot contain \u201c{}\u201d. A name is one folder, not a path.", ch));
    if (auto ok = invisible_character_refusal(t); !ok) return fail(ok.error());
    // The blank check above guarantees at least one character, which back() needs.
    if (t.back() == '.') return fail("A vault name cannot end with a period.");
    // Folds byte by byte so that the reserved names below are caught in any mix of ASCII capitals:
    // ".ORRERIUM" is refused like ".orrerium". The name that is answered keeps its own capitals.
    const auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    if (lower(t) == "_orrerium app data")
        return fail(fmt::format("\u201c{}\u201d is Orrerium's own data folder, not a vault name.", t));
    // Every library keeps its catalog in a folder of this name: a vault called so would sit
    // where the library beside it keeps its own.
    if (lower(t) == ".orrerium")
        return fail(fmt::format("\u201c{}\u201d is the name of the folder every library keeps its catalog in, not a "
                                "vault name.",
                                t));
    if (t == "." || t == "..") return fail(fmt::format("\u201c{}\u201d is not a folder name.", t));
    // The name becomes a folder, which holds at most 255 bytes: a hundred letters that take
    // three bytes each would be accepted here and fail when the folder is made.
    if (t.size() > kMaxVaultNameBytes)
        return fail(fmt::format("That name takes {} bytes as a folder name, and a folder name can hold at most {}. "
                                "Use a shorter name.",
                                t.size(), kMaxVaultNameBytes));
    return t;
}

// Runs from the cheap text checks to the ones that read the disk, and answers the first refusal.
// `excluded` is a folder that must not count against the candidate, such as a vault's own present
// place; `emptiness_test` adds the check of what the folder already contains. Nothing is created
// here.
Result<std::string> check_vault_folder(std::string_view candidate, const settings::Settings& s,
                                       const std::vector<VaultRecord>& records, const fs::path& data_home,
                                       const std::optional<std::string>& excluded, bool emptiness_test) {
    const std::string path(candidate);
    if (core::trimmed(path).empty()) return fail("Choose a folder for the vault.");
    // Looks at the text as given, not trimmed, so a leading space already makes it no full path.
    if (path.front() != '/')
        return fail(fmt::format("{} is not a full path. A vault needs a full path, like /media/me/Disk/Orrerium/Family.",
                                path));
    if (auto problem = settings::folder_place_problem(path, data_home)) {
        using Kind = settings::PlaceProblem::Kind;
        switch (problem->kind) {
            case Kind::NotFullPath: break;  // ruled out above
            case Kind::DriveRoot:
                return fail(fmt::format("{} is the root of a drive. A vault must be a folder on the drive, not the "
                                        "drive itself. Deleting it later would recycle the whole disk.",
                                        path));
            case Kind::InsideSystemFolder:
            case Kind::InsideDataHome:
                return fail(fmt::format("{} is inside {}. Orrerium will not put a vault in a system folder.", path,
                                        problem->label));
            case Kind::HoldsDataHome: break;  // said below, as for every folder a vault may not hold
        }
    }

    // Every folder by what it is: a vault reached through a second mount of its drive, or the
    // data home through a bind mount, is that folder all the same.
    const library::Place place = library::Place::of(fs::path(path));
    const library::Place library_place =
        settings::is_blank(s.library_root) ? library::Place() : library::Place::of(fs::path(*s.library_root));
    const library::Place excluded_place = excluded ? library::Place::of(fs::path(*excluded)) : library::Place();
    std::vector<std::pair<library::Place, std::string>> roles;
    const auto add = [&](const std::optional<fs::path>& folder, std::string label, bool managed) {
        if (!folder) return;
        library::Place k = library::Place::of(*folder);
        // Drops folders that cannot be resolved, which have no place to compare, and the excluded
        // one whatever role it plays.
        if (k.empty() || k.resolved().empty() || (excluded && k.same_as(excluded_place))) return;
        if (managed && !library_place.empty() && k.within(library_place)) return;  // the open vault's entry covers it
        // One folder may play several parts, and the first label added stays. The records are
        // added before the open library, so an open vault that is listed is refused by its name,
        // not as "the vault that is open right now".
        for (const auto& [rk, rl] : roles)
            if (rk.same_as(k)) return;
        roles.emplace_back(std::move(k), std::move(label));
    };
    for (const auto& r : records)
        add(fs::path(r.path),
            r.state == "archived" ? fmt::format("the archived vault \u201c{}\u201d", r.name)
                                  : fmt::format("the vault \u201c{}\u201d", r.name),
            false);
    if (!settings::is_blank(s.library_root)) add(fs::path(*s.library_root), "the vault that is open right now", false);
    add(settings::raw_vault_dir(s), "the RAW vault", true);
    add(settings::staging_folder(s), "the staging folder", true);
    add(settings::duplicates_archive_dir(s), "the duplicates archive", true);
    add(settings::video_folder(s), "the video folder", true);
    // A chosen folder wins over the default one under the library. The default normally lies
    // inside the open vault and is then skipped by `add`, so it matters only when it leads
    // elsewhere. With neither set there is nothing to add.
    const auto chosen_or = [&](const std::optional<std::string>& f, const char* name) -> std::optional<fs::path> {
        if (!settings::is_blank(f)) return fs::path(core::trimmed(*f));
        if (!settings::is_blank(s.library_root)) return fs::path(*s.library_root) / name;
        return std::nullopt;
    };
    add(chosen_or(s.screenshots_dir, "Screenshots"), "the screenshots folder", true);
    add(chosen_or(s.unsure_dir, "Unsure"), "the Unsure folder", true);
    add(data_home, "Orrerium's own data folder", false);

    // Both directions are refused: with a vault at /d/A, the candidate /d/A/B would be inside it
    // and the candidate /d would contain it. Testing one direction alone would let the other kind
    // of nesting through.
    for (const auto& [k, label] : roles) {
        if (place.within(k))
            return fail(fmt::format("{} is inside {}. Vaults cannot be nested. Two catalogs owning the same files is "
                                    "how photos get lost.",
                                    path, label));
        if (k.within(place))
            return fail(fmt::format("{} contains {}. Vaults cannot be nested. Deleting this one later would recycle "
                                    "everything inside it.",
                                    path, label));
    }

    if (emptiness_test) {
        std::error_code ec;
        // A folder with a catalog is already a vault, so its contents do not count against it. A
        // folder that does not exist yet sets `ec` in the listing below and passes, ready to be
        // made.
        if (!fs::exists(fs::path(path) / ".orrerium" / "catalog.db", ec)) {
            fs::directory_iterator it(path, ec);
            if (!ec && it != fs::directory_iterator())
                return fail(fmt::format("{} already has files in it that Orrerium did not put there. Choose an empty "
                                        "folder, a new one, or a folder that is already a Orrerium vault.",
                                        path));
        }
    }
    return canonical_path_text(path);
}

// An empty key and the default drive's own key both lead to the default place, which is made if
// needed. For another drive only the path is answered: its folder may not exist, and the drive may
// not be connected.
Result<fs::path> vault_parent_on_drive(const std::optional<std::string>& drive) {
    const std::string key = drive ? drive_key(*drive) : std::string();
    if (key.empty() || key == drive_key(default_vault_drive())) return default_vault_parent();
    return fs::path(drive_vault_folder(key));
}

// ---- drive facts

FloorRule FloorRule::from(const settings::Governor& g) {
    return FloorRule{g.disk_floor_gb, g.disk_floor_pct, g.disk_floor_enforced};
}

// The larger of two reserves, or 0 when the rule is not enforced. With 50 GB and 10 percent on a
// drive of 1,000,000,000,000 bytes, 50 << 30 is 53,687,091,200 and the share is 100,000,000,000,
// so the share wins.
uint64_t floor_bytes_for(const FloorRule& rule, uint64_t total) {
    if (!rule.enforced) return 0;
    // A setting of 0 still reserves 1 GB, and the caps of 4096 GB and 25 percent stop an extreme
    // setting from claiming a whole large drive.
    const uint64_t gb = rule.gb == 0 ? 1 : std::min<uint64_t>(rule.gb, 4096);
    const uint64_t pct = std::min<uint64_t>(rule.pct, 25);
    // Dividing before multiplying keeps the product within 64 bits for any total, at the cost of a
    // few bytes of rounding down.
    return std::max(gb << 30, (total / 100) * pct);
}

DriveFacts facts_from(std::string drive, std::string filesystem, uint64_t free, uint64_t total, const FloorRule& rule) {
    DriveFacts f;
    f.drive = std::move(drive);
    f.filesystem = filesystem.empty() ? std::string("Unknown") : std::move(filesystem);
    f.free_bytes = free;
    f.total_bytes = total;
    // Despite its name, this is set for any known filesystem that would be accepted on a fixed
    // drive. An unknown filesystem is never reported as fit.
    f.is_ntfs = f.filesystem != "Unknown" && !platform::filesystem_refusal(f.filesystem, platform::DriveKind::Fixed);
    f.floor_bytes = floor_bytes_for(rule, total);
    // Free space exactly equal to the floor is not below it.
    f.below_floor = rule.enforced && free < f.floor_bytes;
    // The limits are reported as clamped, matching what floor_bytes_for uses, and also when the
    // rule is off and floor_bytes is 0. Change the bounds in both places together.
    f.floor_gb = rule.gb == 0 ? 1 : std::min<uint32_t>(rule.gb, 4096);
    f.floor_pct = std::min<uint8_t>(rule.pct, 25);
    f.floor_enforced = rule.enforced;
    return f;
}

void to_json(core::Json& j, const DriveFacts& f) {
    j = core::Json::object();
    j["drive"] = f.drive;
    j["filesystem"] = f.filesystem;
    j["free_bytes"] = f.free_bytes;
    j["total_bytes"] = f.total_bytes;
    j["is_ntfs"] = f.is_ntfs;
    j["below_floor"] = f.below_floor;
    j["floor_bytes"] = f.floor_bytes;
    j["floor_gb"] = f.floor_gb;
    j["floor_pct"] = f.floor_pct;
    j["floor_enforced"] = f.floor_enforced;
}

// Fails only when the free space cannot be read. If no drive is found to hold the path, the facts
// carry the path as given and the filesystem "Unknown".
Result<DriveFacts> drive_space(std::string_view path, const FloorRule& rule) {
    const std::string given(path);
    auto space = platform::space_of(given);
    if (!space) return fail(fmt::format("Could not read free space for {} \u2014 the drive may be disconnected.", given));
    std::string absolute = given;
    // A relative path is completed from the current directory, so that the drive lookup is given a
    // full path.
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code ec;
        absolute = (fs::current_path(ec) / given).string();
    }
    auto drive = platform::drive_holding(absolute);
    return facts_from(drive ? drive->mount_point : given, drive ? drive->filesystem : std::string(), space->free_bytes,
                      space->total_bytes, rule);
}

void to_json(core::Json& j, const DriveOption& o) {
    j = core::Json::object();
    j["drive"] = o.drive;
    j["label"] = o.label;
    j["display"] = o.display;
    j["kind"] = o.kind;
    j["kind_word"] = o.kind_word;
    j["volume_serial"] = o.volume_serial;
    j["filesystem"] = o.filesystem;
    j["is_ntfs"] = o.is_ntfs;
    j["free_bytes"] = core::or_null(o.free_bytes);
    j["total_bytes"] = core::or_null(o.total_bytes);
    j["root"] = o.root;
    j["is_default_home"] = o.is_default_home;
    j["registered"] = o.registered;
    j["connected"] = o.connected;
    j["usable"] = o.usable;
    j["reason"] = core::or_null(o.reason);
    j["facts"] = core::or_null(o.facts);
}

// Lists the connected drives first, then the registered ones that are not connected, and sorts
// them together at the end. Drives that cannot be used stay in the list with a reason, so the user
// can see why.
std::vector<DriveOption> drive_options(const std::vector<RegisteredRoot>& roots, const FloorRule& rule) {
    const std::string home_key = drive_key(default_vault_drive());
    auto parent = default_vault_parent();
    std::vector<DriveOption> out;
    std::vector<std::string> connected_keys;
    for (const auto& d : platform::connected_drives()) {
        DriveOption o;
        o.drive = d.mount_point;
        o.label = d.label;
        o.display = display_of(d.mount_point, d.label);
        switch (d.kind) {
            case platform::DriveKind::Fixed: o.kind = "fixed", o.kind_word = "Fixed"; break;
            case platform::DriveKind::Removable: o.kind = "removable", o.kind_word = "Removable"; break;
            default: o.kind = "other", o.kind_word = "Other"; break;
        }
        o.volume_serial = d.uuid;
        o.filesystem = d.filesystem;
        o.reason = platform::filesystem_refusal(d.filesystem, d.kind);
        // Judged as if the drive were fixed, so this speaks of the filesystem alone. A drive
        // refused for its kind can have this set and still carry a reason.
        o.is_ntfs = !platform::filesystem_refusal(d.filesystem, platform::DriveKind::Fixed);
        o.free_bytes = d.free_bytes;
        o.total_bytes = d.total_bytes;
        const std::string key = drive_key(d.mount_point);
        connected_keys.push_back(key);
        // Without the test for an empty key, an unknown default drive could match a drive whose
        // own key is empty.
        o.is_default_home = !home_key.empty() && key == home_key;
        // On the default drive vaults go to the Pictures place, not to a folder at the mount
        // point, in agreement with vault_parent_on_drive.
        o.root = o.is_default_home ? (parent ? parent->string() : std::string()) : drive_vault_folder(d.mount_point);
        o.registered = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return drive_key(r.drive) == key; });
        o.connected = true;
        o.usable = !o.reason;
        // Facts need both figures; a drive missing either keeps them unset instead of showing
        // zeros.
        if (d.free_bytes && d.total_bytes) o.facts = facts_from(d.mount_point, d.filesystem, *d.free_bytes, *d.total_bytes, rule);
        out.push_back(std::move(o));
    }
    // Matching by key keeps a registered drive that was already listed as connected from appearing
    // twice. For the rest, the saved label, serial and kind are all there is to show, so sizes and
    // facts stay unset.
    for (const auto& r : roots) {
        const std::string key = drive_key(r.drive);
        if (std::find(connected_keys.begin(), connected_keys.end(), key) != connected_keys.end()) continue;
        DriveOption o;
        o.drive = r.drive;
        o.label = r.label;
        o.display = root_display_name(r);
        o.kind = r.removable ? "removable" : "fixed";
        o.kind_word = r.removable ? "Removable" : "Fixed";
        o.volume_serial = r.volume_serial;
        o.root = drive_vault_folder(r.drive);
        o.registered = true;
        o.reason = fmt::format("Drive {} is not connected. Plug it in and press Check again, or choose a different drive.",
                               o.display);
        out.push_back(std::move(o));
    }
    // The default drive sorts first, then registered drives, then the others, each group by mount
    // point.
    const auto group = [](const DriveOption& o) { return o.is_default_home ? 0 : o.registered ? 1 : 2; };
    std::stable_sort(out.begin(), out.end(), [&](const DriveOption& a, const DriveOption& b) {
        if (group(a) != group(b)) return group(a) < group(b);
        return a.drive < b.drive;
    });
    return out;
}

// An empty optional inside a success means the default place, which needs no registration; a
// failure means that the drive was refused. Callers must tell the two apart.
Result<std::optional<std::string>> register_vault_drive(const std::optional<std::string>& drive,
                                                        const fs::path& data_home, const FloorRule& rule) {
    if (!drive || core::trimmed(*drive).empty()) return std::optional<std::string>();
    const std::string key = drive_key(*drive);
    // A drive named by a relative path is no drive at all: never quietly the default one.
    if (key.empty())
        return fail(fmt::format("{} is not a full path. Choose a drive from the list, like /media/you/Disk.",
                                core::trimmed(*drive)));
    if (key == drive_key(default_vault_drive())) return std::optional<std::string>();
    std::optional<DriveOption> found;
    // The registered roots are left out on purpose: only a drive connected now may be registered,
    // and the list saved earlier cannot prove that.
    for (auto& o : drive_options({}, rule))
        if (o.connected && drive_key(o.drive) == key) {
            found = std::move(o);
            break;
        }
    if (!found)
        return fail(fmt::format(
            "Drive {} is not connected. Plug it in and press Check again, or choose a different drive.", key));
    if (found->reason) return fail(*found->reason);
    auto loaded = load_vault_roots(data_home);
    auto roots = std::move(loaded.roots);
    const bool removable = found->kind == "removable";
    auto it = std::find_if(roots.begin(), roots.end(), [&](const auto& r) { return drive_key(r.drive) == key; });
    // A known drive has its label, serial and kind refreshed in place, so registering it again
    // adds no second entry. Its mount point text and the tag of the day it was added are kept.
    if (it != roots.end()) {
        it->label = found->label;
        it->volume_serial = found->volume_serial;
        it->removable = removable;
    } else {
        roots.push_back(RegisteredRoot{found->drive, found->label, found->volume_serial, removable, today_tag()});
    }
    if (auto ok = save_vault_roots(data_home, roots); !ok) return fail(ok.error());
    // Answers the mount point as the platform spells it, not the caller's text, and only after the
    // list was saved.
    return std::optional<std::string>(found->drive);
}

}  // namespace vaults
