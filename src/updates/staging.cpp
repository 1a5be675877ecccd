/*
 * Downloads a signed release archive into the updates folder, records it in pending.json, and
 * later unpacks it beside the program and makes it the current version. stage_update checks the
 * download in memory before writing it, and writes the record last. load_staged takes nothing on
 * disk at its word: it repeats the place, size, digest and signature checks, and hands on the very
 * bytes it checked. pending_report and apply_staged both act on its verdict, and apply_staged
 * unpacks those bytes rather than reading the file again. clear_staged deletes an archive only
 * where the record's version and file name say it must lie.
 */
#include "updates/staging.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "command/restart.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/digest.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "platform/own_files.h"
#include "updates/updater.h"
#include "updates/versions.h"

namespace staging {

namespace fs = std::filesystem;
using core::Json;
using strict_json::Cursor;
using strict_json::RecordField;

namespace {

// Answers both a failed place check and an archive that could not be read after passing it.
constexpr const char* kNotWhere =
    "The downloaded update is not where Orrerium saved it, so Orrerium will not run it. Nothing was installed; download "
    "the update again.";
constexpr const char* kGone = "The downloaded update file is gone, so nothing was installed. Download the update again.";
constexpr const char* kElsewhere =
    "The folder holding the downloaded update now points somewhere else, so Orrerium will not run it. Nothing was "
    "installed; download the update again.";
// The one reason load_staged gives with `remove` set, which makes pending_report and apply_staged
// call remove_stale_record.
constexpr const char* kEarlier =
    "This update was downloaded by an earlier version of Orrerium, which did not keep what is needed to check it again "
    "before installing it, so Orrerium removed it. Download the update again to install it.";
constexpr const char* kDigest =
    "The staged update no longer matches what Orrerium verified when it downloaded it. Nothing was installed.";
constexpr const char* kSigned =
    "The downloaded update is no longer the file Orrerium's release key signed, so Orrerium will not run it. Nothing was "
    "installed; download the update again.";
constexpr const char* kNothingStaged = "There is no update waiting to be installed. Nothing was started.";

std::string errno_text(int e) { return std::strerror(e); }

Json with_reason(const char* status, std::string reason) { return Json{{"status", status}, {"reason", std::move(reason)}}; }

// The version, address and signature are required, as stage_update can't judge an offer without
// them; notes and date may be missing.
constexpr RecordField<UpdateOfferInput> kOfferFields[] = {
    {"version", true, &strict_json::read_member<&UpdateOfferInput::version>},
    {"url", true, &strict_json::read_member<&UpdateOfferInput::url>},
    {"signature", true, &strict_json::read_member<&UpdateOfferInput::signature>},
    {"notes", false, &strict_json::read_member<&UpdateOfferInput::notes>},
    {"pub_date", false, &strict_json::read_member<&UpdateOfferInput::pub_date>},
};

// The signature is optional here on purpose of reading: a record without one still parses, and
// load_staged can then answer kEarlier instead of a parse error. The names must match the keys
// to_json writes.
constexpr RecordField<StagedUpdate> kStagedFields[] = {
    {"version", true, &strict_json::read_member<&StagedUpdate::version>},
    {"file_name", true, &strict_json::read_member<&StagedUpdate::file_name>},
    {"installer_path", true, &strict_json::read_member<&StagedUpdate::installer_path>},
    {"bytes", true, &strict_json::read_member<&StagedUpdate::bytes>},
    {"blake3", true, &strict_json::read_member<&StagedUpdate::blake3>},
    {"staged_at_unix", true, &strict_json::read_member<&StagedUpdate::staged_at_unix>},
    {"signature", false, &strict_json::read_member<&StagedUpdate::signature>},
};

// Compares whole parts between dots, in lower case, wherever they stand. "tool.PY.tar.gz" is
// refused for its part "py", while "happy.tar.gz" passes because "happy" is not equal to any
// entry.
bool forbidden_part(std::string_view name) {
    static constexpr std::string_view kParts[] = {"pl",   "py",   "rb",   "sh",   "php",  "cgi",   "asp",   "jsp",     "php3",
                                                  "php4", "php5", "php7", "php8", "phar", "aspx", "phtml", "htaccess"};
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = lower;
    while (true) {
        const auto dot = rest.find('.');
        // With no dot left, substr takes all that remains, so the last part is compared too before
        // the loop ends.
        const std::string_view part = rest.substr(0, dot);
        for (auto bad : kParts)
            if (part == bad) return true;
        if (dot == std::string_view::npos) return false;
        rest.remove_prefix(dot + 1);
    }
}

// Used both when staging and when loading, so the two digests are of the same form.
std::string blake3_of(std::string_view bytes) {
    return platform::blake3_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// For hex digests, where "AB12" and "ab12" are the same value.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The updates folder, the program's own: as the system resolves it (made when missing and
// `make`); everything below it is reached from it without following a link.
Result<platform::OwnFolder> updates_folder(const fs::path& updates_dir, bool make) {
    // Without `make`, a missing folder stays missing and the open fails, which clear_staged takes
    // to mean that nothing is staged.
    if (make)
        if (auto made = platform::ensure_folder(updates_dir); !made) return fail(std::move(made.error()));
    return platform::OwnFolder::open(updates_dir);
}

// A missing file and one that can't be read both give none, so load_staged reports either as
// nothing staged. An empty file gives an empty string, which goes on to the parser.
std::optional<std::string> read_small(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// The archive read whole from one descriptor opened without following a link; at most one
// byte past the staging limit is read, so a grown file is caught by the size check.
std::optional<std::string> read_once(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // The type is asked of the open descriptor, not of the path, so the file judged is the file
    // read. A folder, pipe or device gives none.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes;
        char buf[1 << 16];
        // Goes on only while no more than the limit is held, so a file that keeps growing can't
        // fill the memory. load_staged then finds that the size differs from the recorded one.
        while (bytes.size() <= kArchiveLimit) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<UpdateOfferInput> read_offer(const Json& value) {
    UpdateOfferInput offer;
    if (auto ok = strict_json::read_fields<UpdateOfferInput>(Cursor(value), "UpdateOfferInput", kOfferFields, offer); !ok)
        return fail(std::move(ok.error()));
    return offer;
}

// What write_pending stores and parse_staged_update reads back: a key added or renamed here needs
// the same change in kStagedFields.
Json to_json(const StagedUpdate& s) {
    Json out = Json::object();
    out["version"] = s.version;
    out["file_name"] = s.file_name;
    out["installer_path"] = s.installer_path;
    out["bytes"] = s.bytes;
    out["blake3"] = s.blake3;
    out["staged_at_unix"] = s.staged_at_unix;
    out["signature"] = s.signature;
    return out;
}

// Judges only the form of the record. Whether its version, path, size and digest hold is for
// recheck_staged_file and load_staged.
Result<StagedUpdate> parse_staged_update(std::string_view bytes) {
    auto doc = strict_json::parse(bytes, strict_json::ParseOptions{8, true});
    if (!doc) return fail(std::move(doc.error()));
    StagedUpdate s;
    if (auto ok = strict_json::read_fields<StagedUpdate>(Cursor(*doc), "StagedUpdate", kStagedFields, s); !ok)
        return fail(std::move(ok.error()));
    return s;
}

// There is one record for the whole folder, so staging another update replaces the one that was
// waiting.
Status write_pending(const fs::path& updates_dir, const StagedUpdate& s) {
    // Through a new file of a name nobody can guess: a link planted beside it never leads
    // the write elsewhere.
    const fs::path target = updates_dir / "pending.json";
    if (auto ok = platform::replace_file_durably(target, to_json(s).dump(2)); !ok)
        return fail("could not write " + core::path_text(target) + ": " + ok.error());
    return {};
}

// The name becomes a single path component under the version's folder, so separators, ".." and a
// leading dot are refused first, then every character outside letters, digits and "+-._".
// "orrerium-1.4.0.tar.gz" passes; "a/b.tar.gz" and "a..tar.gz" do not.
bool is_safe_archive_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.front() == '.')
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    if (forbidden_part(name)) return false;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The ending itself is 7 characters long, so at least one must stand before it: "x.tar.gz" is
    // the shortest name that passes.
    return lower.size() > 7 && lower.ends_with(".tar.gz");
}

// The order matters: version, key, address and name are judged before anything is fetched, the
// signature before anything is written, and pending.json is written only once the archive has its
// final name. A failure on the way leaves the earlier record as it was.
Json stage_update(const Result<fs::path>& updates_dir, const UpdateOfferInput& offer, int64_t now_unix) {
    using Kind = updater::FetchOutcome::Kind;
    if (!updates_dir) return with_reason("write_failed", updates_dir.error());
    auto client = updater::shelf_client(std::nullopt);
    const updater::MinisignKey& key = updater::update_public_key();

    // An error means the version can't be read as one. This also comes before the version is used
    // as a folder name further down.
    auto order = updater::compare_versions(offer.version, updater::kRunningVersion);
    if (!order) return with_reason("refused", order.error());
    if (!updater::has_update_key())
        return with_reason("refused", "This copy of Orrerium was built without a release key, so it cannot check an update's "
                                      "signature and will not download one. Nothing was downloaded.");
    // Zero is the running version itself, so offering the same version again is refused like an
    // older one.
    if (*order <= 0)
        return with_reason("refused", "Version " + offer.version + " is not newer than the " + updater::kRunningVersion +
                                          " you are running, so Orrerium will not install it. Nothing was downloaded.");
    if (auto ok = updater::check_release_url(offer.url); !ok) return with_reason("refused", ok.error());
    // The name is taken from the address, which comes from outside, and will name a local file;
    // hence the check that follows.
    const std::string file_name = updater::release_file_name(offer.url);
    if (!is_safe_archive_name(file_name))
        return with_reason("refused", "The release listing names a file Orrerium will not download (\u201c" +
                                          core::utf8_lossy(file_name) + "\u201d). Nothing was downloaded.");

    auto got = updater::block_on_fetch(client, offer.url, kArchiveLimit);
    // Each kind but Body returns here. A file the shelf lacks is answered as "refused", other HTTP
    // answers and failed transfers as "offline".
    switch (got.kind) {
    case Kind::NotFound:
        return with_reason("refused", "The release listing points at a file the shelf does not have. Nothing was downloaded.");
    case Kind::HttpStatus:
        return with_reason("offline", "The release shelf answered " + std::to_string(got.status) + ". Nothing was downloaded.");
    case Kind::Failed: return with_reason("offline", "Orrerium could not download the update (" + got.text + ").");
    case Kind::Refused: return with_reason("refused", got.text);
    case Kind::Body: break;
    }
    if (got.body.empty()) return with_reason("refused", "The download was empty. Nothing was installed.");
    if (auto ok = updater::verify_signature(got.body, offer.signature, key); !ok)
        return with_reason("bad_signature", ok.error());
    // A genuine signature alone is not enough, since older releases carry one too: a 1.0 archive
    // offered as 2.0 passes verify_signature and is stopped here.
    if (!updater::signed_for_version(offer.signature, offer.version))
        return with_reason("bad_signature", "The downloaded file is signed, but its signature does not say it is version " +
                                                offer.version +
                                                ", so it may be an older release passed off as a newer one. Nothing was "
                                                "installed.");

    // The version's folder is reached from the updates folder without following a link, and the
    // download is written into a new file only (created exclusively under a name nobody can
    // guess), then renamed over the archive's name through that folder.
    auto updates = updates_folder(*updates_dir, true);
    // A failure to open the updates folder is carried into `folder`, so the one check below
    // reports either error.
    auto folder = updates ? updates->folder(offer.version, true) : Result<platform::OwnFolder>(fail(updates.error()));
    if (!folder) return with_reason("write_failed", "Orrerium could not prepare its update folder (" + folder.error() + ").");
    const fs::path target = folder->path_of(file_name);
    // Made in the folder the archive will end up in, because a rename can't cross file systems.
    auto part = platform::TemporaryFile::create_in(folder->fd(), folder->path(), "." + file_name + ".", ".part");
    if (!part) return with_reason("write_failed", "Orrerium could not write the downloaded update (" + part.error() + ").");
    if (auto ok = part->write(got.body); !ok)
        return with_reason("write_failed", "Orrerium could not write the downloaded update (" + ok.error() + ").");
    // Replacing lets the same version be staged again over its earlier download.
    if (auto ok = part->place_in_folder(file_name, /*replacing=*/true); !ok)
        return with_reason("write_failed", "Orrerium could not finish writing the update (" + ok.error() + ").");
    // Size and digest are taken from the bytes whose signature was just checked, not read back
    // from disk, so load_staged later compares the disk with what was verified. A clock before
    // 1970 is recorded as 0.
    StagedUpdate s{offer.version,        file_name, core::path_text(target), got.body.size(), blake3_of(got.body),
                   now_unix < 0 ? 0 : now_unix, offer.signature};
    if (auto ok = write_pending(*updates_dir, s); !ok) return with_reason("write_failed", ok.error());
    return Json{{"status", "staged"}, {"staged", to_json(s)}};
}

// Builds the place from the updates folder, the version and the file name; the recorded
// installer_path must agree with it but never decides it. A canonical path means it passed. `gone`
// is set only when something on the way does not exist, which lets clear_staged drop a record
// whose archive has vanished.
Recheck recheck_staged_file(const fs::path& updates_dir, const StagedUpdate& s) {
    const Recheck not_where{std::nullopt, kNotWhere, false};
    // Comparing the version with itself only asks whether it is well formed. Both texts must pass
    // before they are joined into a path.
    if (!updater::compare_versions(s.version, s.version) || !is_safe_archive_name(s.file_name)) return not_where;
    const fs::path version_dir = updates_dir / s.version, expected = version_dir / s.file_name;
    // From the outermost inwards: lstat does not follow the last component but does follow those
    // before it, so each folder must be known not to be a link before the next step is looked at.
    const fs::path* steps[] = {&updates_dir, &version_dir, &expected};
    for (int i = 0; i < 3; ++i) {
        struct stat st {};
        if (::lstat(steps[i]->c_str(), &st) != 0) {
            if (errno == ENOENT) return Recheck{std::nullopt, kGone, true};
            return not_where;
        }
        if (S_ISLNK(st.st_mode)) return Recheck{std::nullopt, kElsewhere, false};
        // A folder standing where the archive should be.
        if (i == 2 && S_ISDIR(st.st_mode)) return not_where;
    }
    // Resolving all four paths lets links above the updates folder pass, such as a home folder
    // reached through one, as they resolve alike on both sides.
    std::error_code e1, e2, e3, e4;
    const fs::path c_updates = fs::canonical(updates_dir, e1), c_version = fs::canonical(version_dir, e2),
                   c_expected = fs::canonical(expected, e3), c_recorded = fs::canonical(fs::path(s.installer_path), e4);
    if (e1 || e2 || e3 || e4) return not_where;
    // The archive must lie directly in the version's folder, and that directly in the updates
    // folder, with both names exactly as recorded.
    if (c_recorded != c_expected || c_expected.parent_path() != c_version || c_version.parent_path() != c_updates ||
        c_version.filename().native() != s.version || c_expected.filename().native() != s.file_name)
        return not_where;
    return Recheck{c_expected, {}, false};
}

// The checks run from the cheapest to the dearest, and the first that fails gives the reason. Only
// Ready carries an archive.
StagedState load_staged(const fs::path& updates_dir) {
    StagedState state;
    auto judged = read_small(updates_dir / "pending.json");
    if (!judged) return state;
    // Keeps the exact text that was judged, so that remove_stale_record can tell whether the
    // record on disk is still the same one.
    auto unusable = [&](std::string reason, bool remove = false) {
        StagedState u;
        u.kind = StagedState::Kind::Unusable;
        u.reason = std::move(reason);
        u.judged = *judged;
        u.remove = remove;
        return u;
    };
    auto record = parse_staged_update(*judged);
    if (!record) return unusable("Orrerium could not read its own update record (" + record.error() + ").");
    auto order = updater::compare_versions(record->version, updater::kRunningVersion);
    if (!order) return unusable(order.error());
    // With 1.4.0 running, a record for 1.4.0 or 1.3.0 ends here. This comes before the place
    // checks, so an installed update whose archive has since been deleted still counts as applied,
    // not as damaged.
    if (*order <= 0) {
        state.kind = StagedState::Kind::AlreadyApplied;
        state.record = *record;
        return state;
    }
    if (core::trim_ascii_space(record->signature).empty()) return unusable(kEarlier, true);
    const Recheck place = recheck_staged_file(updates_dir, *record);
    if (!place.canonical) return unusable(place.sentence);
    // The one read of the archive. The size, digest and signature checks and the unpacking all use
    // this copy, so a change to the file afterwards has no effect on them.
    auto bytes = read_once(*place.canonical);
    if (!bytes) return unusable(kNotWhere);
    // Ahead of the digest, so an archive cut short is answered with both sizes rather than a plain
    // mismatch.
    if (bytes->size() != record->bytes)
        return unusable("The staged update is " + std::to_string(bytes->size()) + " bytes but should be " +
                        std::to_string(record->bytes) + ". Nothing was installed.");
    if (!same_ignoring_ascii_case(blake3_of(*bytes), record->blake3)) return unusable(kDigest);
    // The digest only shows that the archive agrees with pending.json, which lies in the same
    // folder; the signature ties the bytes to the release key and to the recorded version.
    if (!updater::verify_signature(*bytes, record->signature, updater::update_public_key()) ||
        !updater::signed_for_version(record->signature, record->version))
        return unusable(kSigned);
    state.kind = StagedState::Kind::Ready;
    state.record = std::move(*record);
    state.canonical = *place.canonical;
    state.archive = std::move(*bytes);
    return state;
}

// Removes the archive first and the record last. If the run is cut off in between, the record is
// still there, and the next call finds its archive gone and finishes the job.
Status clear_staged(const fs::path& updates_dir) {
    auto updates = updates_folder(updates_dir, false);
    if (!updates) return {};  // no updates folder: nothing is staged
    if (auto text = read_small(updates_dir / "pending.json")) {
        if (auto record = parse_staged_update(*text)) {
            const Recheck place = recheck_staged_file(updates_dir, *record);
            if (place.canonical) {
                // The version's folder and the archive in it, reached without following a link.
                if (auto version = updates->folder(record->version)) {
                    (void)version->remove_file(record->file_name);
                    (void)version->sync();
                }
                (void)updates->remove_empty_folder(record->version);  // only when empty
            } else if (!place.gone) {
                return fail("Orrerium refused to delete \u201c" + record->installer_path +
                            "\u201d: it is not a file Orrerium staged. Nothing was deleted.");
            }
        }
    }
    // Also reached when the record can't be parsed or its archive is already gone; then only the
    // record is removed. Of the removals, only a failure of this one is reported.
    if (auto removed = updates->remove_file("pending.json"); !removed)
        return fail("could not clear the update record: " + removed.error());
    (void)updates->sync();
    return {};
}

// Acts only if pending.json still holds the text that was judged, so an update staged in the
// meantime is kept. Where clear_staged refuses because the recorded place does not check out, the
// record alone goes and the file it names is left.
void remove_stale_record(const fs::path& updates_dir, std::string_view judged) {
    auto now = read_small(updates_dir / "pending.json");
    if (!now || *now != judged) return;
    if (!clear_staged(updates_dir))
        if (auto updates = updates_folder(updates_dir, false)) (void)updates->remove_file("pending.json");
}

// "ready" is answered only after the full check, so each call reads and verifies the whole
// archive. It changes nothing on disk except for a record marked for removal.
Json pending_report(const Result<fs::path>& updates_dir) {
    if (!updates_dir) return with_reason("corrupt", updates_dir.error());
    StagedState state = load_staged(*updates_dir);
    switch (state.kind) {
    case StagedState::Kind::NothingStaged: return Json{{"status", "none"}};
    case StagedState::Kind::AlreadyApplied:
        return Json{{"status", "already_applied"}, {"staged_version", state.record.version}, {"running", updater::kRunningVersion}};
    case StagedState::Kind::Unusable:
        if (state.remove) remove_stale_record(*updates_dir, state.judged);
        return with_reason("corrupt", state.reason);
    case StagedState::Kind::Ready: break;
    }
    return Json{{"status", "ready"}, {"staged", to_json(state.record)}};
}

namespace {

// Frees the reader on every way out of unpack_into, which returns early in many places.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

// A member name as a path inside the new folder: relative, without "..", "." or empty parts
// (a leading "./" is dropped); none for anything else.
std::optional<fs::path> inside_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with('/')) name.remove_suffix(1);
    // "./bin/tool/" has become "bin/tool" by now, while "/etc/x" is refused here for its leading
    // slash.
    if (name.empty() || name.front() == '/' || !core::utf8_valid(name)) return std::nullopt;
    fs::path out;
    std::string_view rest = name;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // An empty part comes from a doubled slash: "a//b" is refused, as is "a/../b", even though
        // the latter would stay inside.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        out /= std::string(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

constexpr uint64_t kUnpackedLimit = 1ull << 30;  // 1 GiB unpacked
// Folders count towards this as well as files.
constexpr int kMembersLimit = 10000;

// Every member is made new inside `dest` (the folder the run made for it), each folder on its
// way reached from the one above without following a link.
Status unpack_into(std::string_view bytes, const platform::OwnFolder& dest) {
    ArchiveReader r;
    // Only gzip and tar are enabled, so libarchive recognises no other container, such as zip. It
    // reads straight from `bytes`, which must outlive the reader.
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(std::string("it is not a release archive: ") + archive_error_string(r.a));
    archive_entry* entry = nullptr;
    uint64_t written = 0;
    int members = 0;
    bool program = false;
    while (true) {
        const int rc = archive_read_next_header(r.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // Anything short of ARCHIVE_OK ends the unpacking, even a warning that libarchive could
        // read past.
        if (rc != ARCHIVE_OK) return fail(std::string("the archive is damaged: ") + archive_error_string(r.a));
        if (++members > kMembersLimit) return fail("the archive holds more files than a release does");
        const char* raw = archive_entry_pathname(entry);
        auto rel = inside_name(raw ? raw : "");
        if (!rel) return fail("the archive holds a name outside its own folder (\u201c" + core::utf8_lossy(raw ? raw : "") + "\u201d)");
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            if (auto made = dest.folder(*rel, true); !made) return fail(std::move(made.error()));
            continue;
        }
        // Symbolic links and devices fail the type test. Hard links are asked about separately,
        // since such a member can bear the type of a regular file.
        if (type != AE_IFREG || archive_entry_hardlink(entry))
            return fail("the archive holds \u201c" + core::path_text(*rel) + "\u201d, which is not a plain file");
        // Made when missing, so a file need not come after an entry for its folder.
        auto parent = dest.folder(rel->parent_path(), true);
        if (!parent) return fail(std::move(parent.error()));
        // Only the owner's execute bit is taken from the archive: 0700 becomes 0755, 0600 becomes
        // 0644, and set-user-ID or world-writable bits are dropped.
        const mode_t mode = (archive_entry_perm(entry) & 0100) ? 0755 : 0644;
        const int fd = parent->create_new(rel->filename().string(), O_WRONLY, mode);
        if (fd < 0) return fail(core::path_text(*rel) + ": " + errno_text(errno));
        char buf[1 << 16];
        while (true) {
            const la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
            if (n < 0) {
                ::close(fd);
                return fail(std::string("the archive is damaged: ") + archive_error_string(r.a));
            }
            if (n == 0) break;
            written += static_cast<uint64_t>(n);
            // Counts the bytes that really come out, not the sizes the headers claim, and stops
            // before the excess is written: a small gzip file can unpack to a huge one.
            if (written > kUnpackedLimit) {
                ::close(fd);
                return fail("the archive unpacks to more than a release does");
            }
            // write may take less than it is given. If 40000 of 65536 bytes go first, the next
            // round writes the other 25536 from offset 40000.
            for (la_ssize_t off = 0; off < n;) {
                const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    // Kept before the close, which can overwrite errno.
                    const int e = errno;
                    ::close(fd);
                    return fail(core::path_text(*rel) + ": " + errno_text(e));
                }
                off += w;
            }
        }
        // The contents reach the disk before unpack_release gives the folder its final name, so
        // that name does not stand for files still only in memory.
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!synced) return fail(core::path_text(*rel) + ": " + errno_text(errno));
        // Only a program at the top that its owner may run counts: "bin/orrerium", or one stored
        // with mode 0644, does not.
        if (*rel == fs::path("orrerium")) program = (mode & 0100) != 0;
    }
    if (!program) return fail("the archive holds no program named \u201correrium\u201d at its top");
    return dest.sync();
}

}  // namespace

// Gives the path of the program in the folder "orrerium-" plus the version. Without a digest no
// marker is written, and a folder already there is refused whatever it holds.
Result<fs::path> unpack_release(std::string_view archive, const fs::path& program_dir, std::string_view version,
                                std::optional<std::string_view> release_digest) {
    const fs::path target = program_dir / ("orrerium-" + std::string(version));
    const fs::path marker = target / kReleaseMarker;
    std::error_code ec;
    // Looks at the name itself without following it, so even a link leading nowhere counts as
    // something there. A failure to look is not taken for absence either.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        // The very release unpacked before (an install pressed again before the restart, or a
        // restart that did not happen): it is used as it is.
        if (release_digest && fs::is_directory(fs::symlink_status(target, ec))) {
            std::ifstream in(marker, std::ios::binary);
            const std::string recorded((std::istreambuf_iterator<char>(in)), {});
            struct stat st {};
            const fs::path program = target / "orrerium";
            // Reuse needs the same digest in the marker, ignoring case and outer white space, and
            // a program that is a regular file its owner may run. The marker is written only after
            // a complete unpacking.
            if (in && core::ascii_lower(core::trim_ascii_space(recorded)) == core::ascii_lower(*release_digest) &&
                ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR))
                return program;
        }
        return fail("the folder \u201c" + core::path_text(target) + "\u201d is already there; move it away and try again");
    }
    // The release is unpacked into a folder made new under a name nobody can foresee, removed
    // whole (links inside as links) when anything fails, and renamed to its own name only
    // when nothing stands there.
    auto made = platform::ensure_folder(program_dir);
    auto programs = made ? platform::OwnFolder::open(program_dir) : Result<platform::OwnFolder>(fail(made.error()));
    if (!programs) return fail("no room for it beside the program (" + programs.error() + ")");
    // Stands in the same folder as the final name, so the last step is a rename and copies
    // nothing.
    const std::string temp_name = ".qz-update-" + std::string(version) + "-" + platform::unpredictable_token();
    auto temp = programs->make_new_folder(temp_name, /*private_folder=*/true);
    if (!temp) return fail("no room for it beside the program (" + temp.error() + ")");
    // For each failure once the temporary folder exists: the half-filled folder goes, and the
    // reason is passed on.
    auto discard = [&](std::string why) -> Result<fs::path> {
        (void)programs->remove_tree(temp_name);
        return fail(std::move(why));
    };
    if (auto ok = unpack_into(archive, *temp); !ok) return discard(ok.error());
    if (release_digest) {
        // Which release the folder holds, so that the same one is known again.
        if (auto ok = temp->write_new_file(kReleaseMarker, std::string(*release_digest)); !ok) return discard(ok.error());
    }
    // Something may have taken the name since the check at the top, so the rename itself refuses
    // to replace. It answers 0 or an errno value.
    if (const int e = programs->rename_no_replace(temp_name, target.filename().string()); e != 0)
        return discard(core::path_text(target) + ": " + errno_text(e));
    return target / "orrerium";
}

// Unpacks, then makes the version current, then names it for the restart. The archive and its
// record stay in every case, so a failed try can be repeated; once the new version runs,
// load_staged finds the record already applied.
Json apply_staged(const Result<fs::path>& updates_dir, const Result<fs::path>& versions_dir) {
    if (!updates_dir) return with_reason("refused", updates_dir.error());
    StagedState state = load_staged(*updates_dir);
    switch (state.kind) {
    case StagedState::Kind::NothingStaged: return Json{{"status", "nothing_staged"}, {"note", kNothingStaged}};
    case StagedState::Kind::AlreadyApplied:
        return Json{{"status", "already_applied"}, {"staged_version", state.record.version}, {"running", updater::kRunningVersion}};
    case StagedState::Kind::Unusable:
        if (state.remove) remove_stale_record(*updates_dir, state.judged);
        return with_reason("refused", state.reason);
    case StagedState::Kind::Ready: break;
    }
    // Asked only once an update is ready, so the other answers don't depend on the versions
    // folder.
    if (!versions_dir)
        return with_reason("launch_failed", versions_dir.error() + " Nothing was installed. The download is still here, so "
                                                                   "you can try again.");
    // The recorded digest becomes the folder's marker. If the next step fails, the unpacked folder
    // stays, and another try finds it by that marker and uses it as it is.
    auto program = unpack_release(state.archive, *versions_dir, state.record.version, state.record.blake3);
    if (!program)
        return with_reason("launch_failed", "Orrerium could not unpack the update (" + program.error() +
                                                "), and nothing was installed. The download is still here, so you can try "
                                                "again.");
    // The new version is the one every start runs from now on, the restart first.
    if (auto ok = versions::make_current(*versions_dir, program->parent_path().filename().string()); !ok)
        return with_reason("launch_failed", "Orrerium could not put the new version in force (" + ok.error() +
                                                "), and it did not restart into it. The download is still here, so you "
                                                "can try again.");
    // Set last, so a version that could not be made current is never the one restarted into. This
    // only names the program; the restart is not done here.
    command::set_restart_program(*program);
    Json out = Json::object();
    out["status"] = "launched";
    out["version"] = state.record.version;
    out["installer_path"] = core::path_text(state.canonical);
    out["program"] = core::path_text(*program);
    return out;
}

}  // namespace staging
