/*
 * Loads the settings record at launch and writes it back. A load first classes the file as read,
 * missing or unreadable. That class decides whether the record comes from the file, from defaults
 * plus the installer's answer, or from plain defaults with the old file renamed aside. The record
 * is then corrected, saved if something changed and a save is allowed, and published last. Saves
 * in this process share one mutex, and failures travel as text in results or notices.
 */
#include "settings/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/strict_json.h"
#include "platform/durable.h"
#include "settings/published.h"
#include "platform/data_home.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

// Not recursive: code that holds it must not call save_settings, which would then wait for itself.
std::mutex g_save_mutex;

struct FileText {
    // Missing and Unreadable stay apart because load_settings treats them differently: a missing
    // file is simply created, an unreadable one must first be moved aside.
    enum class Kind { Read, Missing, Unreadable } kind;
    std::string text;  // the content, or the system's error text
};

FileText read_whole_file(const fs::path& file) {
    // A folder opens like an empty file; it must not read as one.
    std::error_code kind_ec;
    if (fs::is_directory(file, kind_ec))
        return {FileText::Kind::Unreadable, fmt::format("{} is a folder, not a file", file.filename().string())};
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Taken before fs::exists runs, since that call may change errno. A zero becomes EIO
        // below, so the text never reports success as the reason.
        const int err = errno;
        std::error_code ec;
        // Missing needs a clear "no" from the system. If the check itself fails, say for lack of
        // permission on a parent folder, the file counts as unreadable and is not replaced by
        // defaults as if it had never existed.
        if (!fs::exists(file, ec) && !ec) return {FileText::Kind::Missing, {}};
        return {FileText::Kind::Unreadable, std::strerror(err ? err : EIO)};
    }
    std::ostringstream buffer;
    // An empty file inserts no characters, which sets the fail bit on `buffer` and not on `in`. It
    // is returned as Read with empty text, and the parser judges it.
    buffer << in.rdbuf();
    if (in.bad()) return {FileText::Kind::Unreadable, std::strerror(EIO)};
    return {FileText::Kind::Read, std::move(buffer).str()};
}

// The installer's answer to the AI-features question: "yes" or "no", else none.
std::optional<bool> installer_answer(const std::vector<fs::path>& candidates) {
    for (const auto& file : candidates) {
        auto content = read_whole_file(file);
        // Only a missing candidate passes the search on. The first file that exists decides, so a
        // damaged one in the program's folder gives no answer even when the next candidate holds a
        // valid "yes".
        if (content.kind == FileText::Kind::Missing) continue;
        if (content.kind != FileText::Kind::Read) return std::nullopt;
        auto doc = strict_json::parse(content.text);
        if (!doc || !doc->value.is_object()) return std::nullopt;
        auto it = doc->value.find("ai_features");
        if (it == doc->value.end() || !it->is_string()) return std::nullopt;
        const auto& answer = it->get_ref<const std::string&>();
        if (answer == "yes") return true;
        if (answer == "no") return false;
        return std::nullopt;
    }
    return std::nullopt;
}

// Eight digits, a hyphen and six digits: 15 characters and the closing NUL, well inside the 32. It
// is exact to the second, so two calls can return the same stamp.
std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// Moves a settings file that cannot be read out of the way, never over another file.
Result<fs::path> set_aside(const fs::path& file) {
    const std::string base = file.filename().string() + ".corrupt-" + local_stamp();
    // The stamp is taken once, so the names tried are the base, then base-1 up to base-99. A
    // second file set aside within the same second gets "-1".
    for (int n = 0; n < 100; ++n) {
        const fs::path aside = file.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
        auto moved = platform::rename_no_replace(file, aside);
        if (moved) {
            (void)platform::sync_folder(file.parent_path());
            return aside;
        }
        // The error arrives as text, so "name taken" is recognised by comparing with the system's
        // own wording. Any other error ends the search at once, as another name would not cure it.
        if (moved.error() != std::strerror(EEXIST)) return fail(moved.error());
    }
    return fail(std::strerror(EEXIST));
}

}  // namespace

Places Places::for_environment(const platform::Environment& env) {
    Places p;
    const fs::path home = platform::resolve_data_home(env);
    if (home.is_absolute()) p.settings_file = home / kSettingsFileName;
    else p.unknown_reason = "HOME is not set to a full path";
    // An empty program folder must be skipped: joined with the file name it would give a relative
    // path, looked up in the current folder.
    if (!env.program_dir.empty()) p.install_options_files.push_back(env.program_dir / kInstallOptionsFileName);
    p.install_options_files.push_back(fs::path("/etc/orrerium") / kInstallOptionsFileName);
    return p;
}

Places Places::from_process() { return for_environment(platform::Environment::from_process()); }

Result<fs::path> settings_path() {
    const Places p = Places::from_process();
    if (p.settings_file) return *p.settings_file;
    return fail(fmt::format("Orrerium could not find its data folder ({}), so it cannot save settings.",
                            p.unknown_reason));
}

// The two answers are not mirror images. "No" turns six switches off, "yes" turns on two and
// leaves the rest alone, so a "no" followed by a "yes" does not bring back ocr_on_import or the
// sharing switches.
void set_ai_features_answer(Settings& s, bool yes) {
    if (yes) {
        s.ai_features_answer = "yes";
        s.ai_enabled = true;
        s.meme_auto_route = true;
        return;
    }
    s.ai_features_answer = "no";
    s.ocr_on_import = false;
    s.ai_enabled = false;
    s.auto_describe_full_copies = false;
    s.meme_auto_route = false;
    s.steward_sharing = false;
    s.training_photos_opt_in = false;
}

Loaded load_settings(const Places& places) {
    Loaded out;
    Settings& s = out.settings;
    bool needs_saving = false;
    bool broken = false;
    // Turns false in two cases: there is no known place to save to, or an unreadable file is still
    // sitting there.
    bool may_save = places.settings_file.has_value();
    bool answer_key_present = false;

    // Without a known place the kind stays Missing, so the installer's answer still applies to
    // this run; may_save then keeps the record in memory.
    FileText content{FileText::Kind::Missing, {}};
    if (places.settings_file) content = read_whole_file(*places.settings_file);
    else
        out.notices.push_back(fmt::format(
            "Orrerium could not find its data folder ({}). It started with default settings and cannot save "
            "changes to them.",
            places.unknown_reason));

    std::string reason;
    if (content.kind == FileText::Kind::Unreadable) {
        broken = true;
        reason = content.text;
    } else if (content.kind == FileText::Kind::Read) {
        auto doc = strict_json::parse(content.text);
        Result<Settings> read =
            doc ? strict_json::read_whole<Settings>(strict_json::Cursor(*doc), strict_json::Missing::TakeDefault)
                : Result<Settings>(fail(doc.error()));
        if (read) {
            s = std::move(*read);
            // Asked of the document and not of the record, where an absent key has already been
            // filled with its default.
            answer_key_present = doc->value.contains("ai_features_answer");
        } else {
            broken = true;
            reason = read.error();
        }
    }

    if (broken) {
        // Never overwrite what we could not read: keep it aside for the user (or support).
        s = Settings{};
        // Without a "yes" this switch starts off, whatever the record's own default; the
        // missing-file branch does the same when the installer left no answer.
        s.meme_auto_route = false;
        // The dereference holds because `broken` is set only after a file was read, which needs a
        // known place.
        auto aside = set_aside(*places.settings_file);
        if (aside) {
            out.notices.push_back(fmt::format(
                "Orrerium could not read its settings ({}). The file was kept as {} and Orrerium started with "
                "default settings.",
                reason, aside->filename().string()));
        } else {
            // The unreadable file is still in place, and saving now would destroy it. The defaults
            // live in memory until a later save_settings call replaces the file.
            may_save = false;
            out.notices.push_back(fmt::format(
                "Orrerium could not read its settings ({}) and started with default settings. The file could not "
                "be kept aside ({}); your next settings change will replace it.",
                reason, aside.error()));
        }
    } else if (content.kind == FileText::Kind::Missing) {
        // The installer is consulted only when no settings file was found, so its answer never
        // overrides a stored record.
        if (auto answer = installer_answer(places.install_options_files)) set_ai_features_answer(s, *answer);
        else s.meme_auto_route = false;
        needs_saving = true;
    } else if (!answer_key_present && !s.ai_features_answer) {
        // A record from before the question: its switches were kept without asking.
        s.ai_features_answer = "carried";
        // Saved so that the next launch finds the key and does not take this branch again.
        needs_saving = true;
    }

    // Does not set needs_saving: a corrected threshold reaches the disk with the next save made
    // for another reason.
    clamp_likeness_threshold(s);
    // The mark makes this happen once per record. A user who later turns the governor off keeps it
    // off, because the mark is then already stored.
    if (!s.governor_default_applied) {
        s.governor.enabled = true;
        s.governor_default_applied = kGovernorDefaultMark;
        needs_saving = true;
    }
    // `broken` is tested as well because that branch does not set needs_saving. A failed save is
    // not reported here; launch goes on with the record in memory.
    if ((needs_saving || broken) && may_save) (void)save_settings(places, s);

    // Comes after the last correction, so what is published is the final record, whether or not it
    // was saved.
    publish_all(s);
    refresh_managed_roots(s);
    return out;
}

Loaded load_settings() { return load_settings(Places::from_process()); }

Status save_settings(const Places& places, const Settings& s) {
    if (!places.settings_file)
        return fail(fmt::format("Orrerium could not find its data folder ({}), so it cannot save settings.",
                                places.unknown_reason));
    const fs::path& file = *places.settings_file;
    // Guards the file, not `s`: the caller must keep the record from changing while it is
    // serialised. Records are not merged, so of two waiting saves the later one to get the lock
    // wins whole.
    std::lock_guard lock(g_save_mutex);
    (void)platform::make_folders(file.parent_path());  // a failure shows up as the write's
    if (auto ok = platform::replace_file_durably(file, serialize_pretty(s)); !ok)
        return fail(fmt::format("Orrerium could not save its settings to {}: {}", file.string(), ok.error()));
    return {};
}

Status save_settings(const Settings& s) { return save_settings(Places::from_process(), s); }

}  // namespace settings
