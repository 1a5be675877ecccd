// Installing a trained Steward model from a download held in memory, and going back to the
// one before it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "archives/zip_entries.h"
#include "core/utf8.h"
#include "platform/data_home.h"
#include "platform/durable.h"
#include "platform/own_files.h"
#include "steward/steward_consume.h"

namespace steward_consume {

namespace {

struct Unpacked {
    std::string name;
    std::string bytes;
};

InstallOutcome refused(std::string sentence) { return InstallOutcome{false, 0, std::nullopt, std::move(sentence)}; }

InstallOutcome refuse_write(const fs::path& model_folder, const std::string& error) {
    return refused("Orrerium could not write the model to " + core::path_text(model_folder) + " (" + error +
                   "). Nothing changed.");
}

std::string missing_entry(std::string_view name) {
    return "The model zip is missing \u201c" + std::string(name) + "\u201d. Nothing was installed and nothing changed.";
}

// The models folder below the data home. It is held open, each folder on the way reached
// without following a link, and every name the runs make, fill, rename or remove is one inside
// it, through it: a link planted at `steward`, at `steward/model` or at a name inside never leads
// a write out of the program's own folder.
const fs::path kModelsBelowHome = fs::path("steward") / "model";

Result<platform::OwnFolder> open_models(const fs::path& data_home, bool make) {
    return platform::OwnFolder::open(data_home, kModelsBelowHome, make);
}

bool folder_exists(const platform::OwnFolder& models, std::string_view name) { return models.look(name).has_value(); }


// The folders an install or a go back works with under their own names while it runs.
struct Leftovers {
    std::vector<fs::path> staging, discard, swap;  // newest first
};

Leftovers leftovers_in(const platform::OwnFolder& models) {
    Leftovers out;
    std::vector<std::pair<std::string, fs::path>> found;
    for (const std::string& name : models.names()) {
        // Only folders: the runs never make anything else under these names.
        const auto there = models.look(name);
        if (!there || !S_ISDIR(there->st_mode)) continue;
        for (std::string_view prefix : {"staging-", "discard-", "swap-"})
            if (name.starts_with(prefix)) found.emplace_back(name, models.path_of(name));
    }
    // The run's start time is the name's tail: the newest first, by number, then by name.
    const auto stamp = [](const std::string& name) {
        const std::size_t dash = name.find('-');
        int64_t v = 0;
        for (std::size_t i = dash + 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9' || v > (INT64_MAX - 9) / 10) return int64_t{-1};
            v = v * 10 + (name[i] - '0');
        }
        return v;
    };
    std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        const int64_t sa = stamp(a.first), sb = stamp(b.first);
        return sa != sb ? sa > sb : a.first > b.first;
    });
    for (const auto& [name, path] : found) {
        if (name.starts_with("staging-")) out.staging.push_back(path);
        else if (name.starts_with("discard-")) out.discard.push_back(path);
        else out.swap.push_back(path);
    }
    return out;
}

std::function<void()>& current_aside_slot() {
    static std::function<void()> slot;
    return slot;
}

void report_current_aside() {
    if (const auto& observer = current_aside_slot()) observer();
}

// Whether one of the installs cut short had already moved the model in use to "previous". An
// install renames anything only once its staging folder holds the new model's whole record,
// which names the model it replaces (`from_version`, 0 for one without a readable record): a
// staging folder beside a kept model it does not name was cut short before any rename, and
// that model was the one kept for going back, not the one in use.
bool replaced_the_kept_one(const std::vector<fs::path>& staging, const fs::path& previous) {
    const auto kept = read_install_record(previous);
    const int64_t kept_version = kept ? kept->model_version : 0;
    for (const fs::path& s : staging)
        if (const auto record = read_install_record(s); record && record->from_version == kept_version) return true;
    return false;
}

}  // namespace

void observe_model_current_aside(std::function<void()> observer) { current_aside_slot() = std::move(observer); }

void settle_model_folders(const fs::path& data_home) {
    // Nothing to settle without the folder, and nothing is settled through a link at its name.
    auto held = open_models(data_home, false);
    if (!held) return;
    const platform::OwnFolder& models = *held;
    const fs::path previous = models.path_of("previous");
    Leftovers left = leftovers_in(models);
    const auto name_of = [](const fs::path& p) { return p.filename().string(); };
    // A go back cut short after it moved the model in use aside: that model is in use again.
    // An install cut short after it moved the model in use to "previous": that one is.
    if (!folder_exists(models, "current")) {
        if (!left.swap.empty() && models.rename_no_replace(name_of(left.swap.front()), "current") == 0)
            left.swap.erase(left.swap.begin());
        else if (folder_exists(models, "previous") &&
                 (!left.discard.empty() || replaced_the_kept_one(left.staging, previous)))
            (void)models.rename_no_replace("previous", "current");
    }
    // The model kept for going back, moved aside by an install (which had not finished) or by
    // a go back (whose last step had not run), is kept again.
    if (!folder_exists(models, "previous")) {
        if (!left.discard.empty() && models.rename_no_replace(name_of(left.discard.front()), "previous") == 0)
            left.discard.erase(left.discard.begin());
        else if (!left.swap.empty() && models.rename_no_replace(name_of(left.swap.front()), "previous") == 0)
            left.swap.erase(left.swap.begin());
    }
    // Whatever is left is a model neither in use nor kept: an unfinished download, or the one
    // an install had already replaced. Each may hold a model's full size.
    bool removed = false;
    for (const auto* list : {&left.staging, &left.discard, &left.swap})
        for (const fs::path& p : *list) {
            (void)models.remove_tree(name_of(p));
            removed = true;
        }
    if (removed) (void)models.sync();
}

int64_t installed_version(const fs::path& data_home) {
    const auto current = read_install_record(model_dir(data_home) / "current");
    return current ? current->model_version : 0;
}

std::string bundle_refusal(const steward::BundleError& e, int64_t listed_version) {
    using Kind = steward::BundleError::Kind;
    const std::string running(steward::kRunningVersion);
    switch (e.kind) {
        case Kind::BadSignature:
            return "The download did not match Mossgate's signature. Nothing was installed and nothing changed. Try again later.";
        case Kind::ManifestUnreadable:
            return "The model's manifest is not one Orrerium can read (" + e.text + "). Nothing was installed and nothing changed.";
        case Kind::FileMissing: return missing_entry(e.text);
        case Kind::ChecksumMismatch:
            return "The download did not match its published checksum. Nothing was installed and nothing changed. Try "
                   "again later.";
        case Kind::DuplicateEntry:
            return "The model zip holds \u201c" + e.text + "\u201d twice. Nothing was installed and nothing changed.";
        case Kind::NoMinApp:
            return "This model does not say which Orrerium versions it works with. Nothing was installed. You have "
                   "Orrerium " + running + ".";
        case Kind::AppTooOld:
            return fmt::format("Steward v{} needs Orrerium {} or newer. You have {}. Update Orrerium first. Nothing changed.",
                               listed_version, e.required, running);
    }
    return {};
}

std::string installed_sentence(int64_t version, std::optional<int64_t> previous) {
    std::string s = fmt::format("Steward v{} is downloaded and checked. It is not sorting yet \u2014 Orrerium still sorts "
                                "with the weights it shipped with.",
                                version);
    if (previous) s += fmt::format(" Steward v{} is kept so you can go back with one click.", *previous);
    return s;
}

std::string downgrade_sentence(int64_t bundle_version, int64_t installed, std::optional<int64_t> previous) {
    std::string s = fmt::format("Steward v{} is older than the Steward v{} on this computer. Orrerium does not replace a "
                                "model with an earlier one. Nothing was installed and nothing changed.",
                                bundle_version, installed);
    if (previous) s += fmt::format(" To go back on purpose, use \u201cGo back to Steward v{}\u201d.", *previous);
    return s;
}

InstallOutcome install_model(const fs::path& data_home, std::string_view download, const ModelListing& listing,
                             uint64_t now) {
    const auto key = model_key();
    if (!key)
        return refused("Orrerium cannot check the signature on a Steward model yet. Mossgate has not published the key "
                       "that signs them. Nothing was downloaded and nothing changed.");
    if (auto ok = refuse_foreign_url(listing.url); !ok) return refused(ok.error());
    if (download.empty()) return refused("The download was empty. Nothing was installed and nothing changed.");
    if (!updater::verify_signature(download, listing.signature, *key))
        return refused(
            "The download did not match Mossgate's signature. Nothing was installed and nothing changed. Try again later.");

    auto zip = archives::MemoryZip::open(download);
    if (!zip) return refused("The download is not a zip file Orrerium can open. Nothing was installed.");
    std::vector<Unpacked> list;
    uint64_t total = 0;
    for (;;) {
        auto header = zip->next();
        if (!header) return refused("The download's zip is damaged. Nothing was installed.");
        if (!*header) break;
        const auto& h = **header;
        if (h.name.ends_with('/') || h.name.ends_with('\\')) continue;
        if (h.name.empty() || h.name == "." || h.name.find_first_of("/\\") != std::string::npos ||
            h.name.find("..") != std::string::npos || !h.regular)
            return refused("The model zip carries \u201c" + core::utf8_lossy(h.name) +
                           "\u201d, which is not a file at its root. Nothing was installed.");
        if (h.size > kModelLimit || total + h.size > kModelLimit)
            return refused("The model zip unpacks to more than Orrerium will accept. Nothing was installed.");
        total += h.size;
        auto bytes = zip->read(h.size);
        if (!bytes) return refused("The model zip could not be read. Nothing was installed.");
        list.push_back(Unpacked{h.name, std::move(*bytes)});
    }

    const Unpacked* manifest = nullptr;
    const Unpacked* signature = nullptr;
    std::vector<steward::BundleEntry> entries;
    for (const Unpacked& u : list) {
        // A second manifest or signature would be written over the one that was checked.
        if (u.name == "manifest.json") {
            if (manifest) return refused(bundle_refusal({steward::BundleError::Kind::DuplicateEntry, u.name, {}}, 0));
            manifest = &u;
        } else if (u.name == "manifest.json.sig") {
            if (signature) return refused(bundle_refusal({steward::BundleError::Kind::DuplicateEntry, u.name, {}}, 0));
            signature = &u;
        } else {
            entries.push_back(steward::BundleEntry{u.name, u.bytes});
        }
    }
    if (!manifest) return refused(missing_entry("manifest.json"));
    if (!signature || !core::utf8_valid(signature->bytes)) return refused(missing_entry("manifest.json.sig"));
    auto version = steward::verify_model_bundle(manifest->bytes, signature->bytes, entries);
    if (!version) return refused(bundle_refusal(version.error(), listing.model_version));
    if (*version != listing.model_version)
        return refused(fmt::format("The shelf listed Steward v{} but the zip holds v{}. Nothing was installed and nothing "
                                   "changed.",
                                   listing.model_version, *version));

    const fs::path models = model_dir(data_home);
    std::lock_guard lock(folders_lock());
    settle_model_folders(data_home);
    const int64_t installed = installed_version(data_home);
    if (installed == *version && installed > 0)
        return refused(fmt::format("Steward v{} is already installed. Nothing changed.", *version));
    if (*version < installed) {
        std::optional<int64_t> previous;
        if (auto p = read_install_record(models / "previous")) previous = p->model_version;
        return refused(downgrade_sentence(*version, installed, previous));
    }
    auto m = steward::read_manifest(manifest->bytes);
    if (!m)
        return refused("The model's manifest is not one Orrerium can read (" + m.error() +
                       "). Nothing was installed and nothing changed.");

    const fs::path current = models / "current";
    const std::string staging = "staging-" + std::to_string(now);
    const auto old = read_install_record(current);
    auto models_folder = open_models(data_home, true);
    if (!models_folder) return refuse_write(models, models_folder.error());
    const auto remove_tree = [&](const std::string& name) { (void)models_folder->remove_tree(name); };
    // The staging folder is made fresh: one left by an install that was cut off is never reused.
    auto staging_folder = models_folder->make_new_folder(staging);
    if (!staging_folder) return refuse_write(models, staging_folder.error());
    // Each file is made new in the folder just made, through it: never over anything, never
    // through a link put at its name.
    for (const Unpacked& u : list) {
        if (auto ok = staging_folder->write_new_file(u.name, u.bytes); !ok) {
            remove_tree(staging);
            return refuse_write(models, ok.error());
        }
    }
    ModelInstallRecord record{*version, static_cast<int64_t>(now), old ? old->model_version : 0,
                              static_cast<int64_t>(m->items_used), m->trained_at, m->notes, steward::sha256_hex(download)};
    auto text = record.serialize();
    if (!text) {
        // An install whose record cannot be made would leave a model nothing can name.
        remove_tree(staging);
        return refuse_write(models, text.error());
    }
    // The bundle's own install.json, if it carried one, is replaced by the program's record.
    (void)staging_folder->remove_file("install.json");
    if (auto ok = staging_folder->write_new_file("install.json", *text); !ok) {
        remove_tree(staging);
        return refuse_write(models, ok.error());
    }
    (void)staging_folder->sync();

    // The swap: the model that was previous waits under a name of its own until the new one
    // is current, and no rename ever lands on a folder that exists.
    const std::string discard = "discard-" + std::to_string(now);
    const platform::OwnFolder& held = *models_folder;
    const bool had_current = folder_exists(held, "current");
    bool moved_previous = false, moved_current = false;
    const auto rename_in = [&](const std::string& from, const std::string& to) -> Status {
        if (const int err = held.rename_no_replace(from, to); err != 0)
            return fail(fmt::format("{} could not be renamed to {}: {}", core::path_text(held.path_of(from)), to,
                                    std::error_code(err, std::generic_category()).message()));
        return {};
    };
    auto undo = [&](const std::string& why) {
        if (moved_current) (void)held.rename_no_replace("previous", "current");
        if (moved_previous) (void)held.rename_no_replace(discard, "previous");
        remove_tree(staging);
        return refuse_write(models, why);
    };
    if (had_current) {
        if (folder_exists(held, "previous")) {
            if (auto ok = rename_in("previous", discard); !ok) return undo(ok.error());
            moved_previous = true;
        }
        if (auto ok = rename_in("current", "previous"); !ok) return undo(ok.error());
        moved_current = true;
        report_current_aside();
    }
    if (auto ok = rename_in(staging, "current"); !ok) return undo(ok.error());
    (void)held.sync();
    if (moved_previous) remove_tree(discard);

    (void)models_folder->append("ledger.jsonl",
                                fmt::format("{{\"from_version\":{},\"installed_at_unix\":{},\"model_version\":{}}}\n",
                                            record.from_version, record.installed_at_unix, record.model_version));

    std::optional<int64_t> kept;
    if (old) kept = old->model_version;
    return InstallOutcome{true, *version, kept, installed_sentence(*version, kept)};
}

GoBackOutcome go_back(const fs::path& data_home, int64_t now) {
    const fs::path models = model_dir(data_home);
    const fs::path previous = models / "previous";
    const std::string swap = "swap-" + std::to_string(now);
    auto failed = [](const std::string& why) {
        return GoBackOutcome{"failed", 0, "Orrerium could not switch models (" + why + "). Nothing changed."};
    };
    std::lock_guard lock(folders_lock());
    settle_model_folders(data_home);
    auto record = read_install_record(previous);
    if (!record) return GoBackOutcome{"nothing_to_go_back_to", 0, "There is no earlier model on this computer to go back to."};
    auto held = open_models(data_home, false);
    if (!held) return failed(held.error());
    const auto rename_in = [&](const std::string& from, const std::string& to) -> Status {
        if (const int err = held->rename_no_replace(from, to); err != 0)
            return fail(fmt::format("{} could not be renamed to {}: {}", core::path_text(held->path_of(from)), to,
                                    std::error_code(err, std::generic_category()).message()));
        return {};
    };
    bool moved_current = false;
    if (folder_exists(*held, "current")) {
        if (auto ok = rename_in("current", swap); !ok) return failed(ok.error());
        moved_current = true;
        report_current_aside();
    }
    if (auto ok = rename_in("previous", "current"); !ok) {
        if (moved_current) (void)held->rename_no_replace(swap, "current");
        return failed(ok.error());
    }
    if (moved_current) {
        if (auto ok = rename_in(swap, "previous"); !ok) {
            (void)held->rename_no_replace("current", "previous");
            (void)held->rename_no_replace(swap, "current");
            return failed(ok.error());
        }
    }
    (void)held->sync();
    record->installed_at_unix = now;
    // The record is rewritten in the folder now in use, through it.
    if (auto text = record->serialize())
        if (auto in_use = held->folder("current")) (void)in_use->write_file("install.json", *text);
    return GoBackOutcome{"went_back", record->model_version,
                         fmt::format("Steward v{} is back in use.", record->model_version)};
}

}  // namespace steward_consume
