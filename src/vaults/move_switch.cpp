#include "vaults/move_switch.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "core/paths.h"
#include "library/file_guard.h"
#include "library/move_intent.h"
#include "platform/data_home.h"
#include "platform/mounts.h"
#include "settings/commands.h"
#include "settings/store.h"
#include "vaults/identity.h"
#include "vaults/move_checks.h"
#include "vaults/places.h"
#include "vaults/repoint_catalog.h"
#include "vaults/vaults.h"

namespace vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalPrefix = "vault-move-";
constexpr std::string_view kJournalSuffix = ".jsonl";

// Moves the records of `from` to `to` in the registry, keeping one record of the vault: the
// first of those at `to` when one is there already (the others go), else the first of `from`.
// `to_name`, when given, is the name the record takes. Answers whether the vault is listed.
bool move_records(Registry& registry, const std::string& from, const std::string& to, const std::string& to_name) {
    const std::string from_key = core::normalize_path(from);
    const std::string to_key = core::normalize_path(to);
    bool kept = false;
    std::vector<VaultRecord> records;
    for (auto& rec : registry.vaults) {
        const std::string key = core::normalize_path(rec.path);
        if (key == from_key) {
            rec.path = to;
            if (!to_name.empty()) rec.name = to_name;
            follow_moved_folders(rec.folders, from, to);
        }
        if (core::normalize_path(rec.path) == to_key) {
            if (kept) continue;
            kept = true;
            (void)note_vault_identity(rec);
        }
        records.push_back(std::move(rec));
    }
    registry.vaults = std::move(records);
    if (registry.current && *registry.current == from_key) registry.current = to_key;
    return kept;
}

// The catalog stores paths as the vault was opened: the folder as given, and its canonical
// form when that is spelt differently.
Status repoint_moved_catalog(const std::string& source, const std::string& destination) {
    std::vector<std::string> old_forms{source};
    const std::string canonical = platform::canonical_absolute(source);
    if (!canonical.empty() && canonical != source) old_forms.push_back(canonical);
    for (const auto& old_form : old_forms)
        if (auto repointed = repoint_catalog_paths(destination, old_form); !repointed) return fail(repointed.error());
    supersede_moved_undo(destination);
    return {};
}

std::vector<fs::path> live_journals(const fs::path& data_home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_home / "journals", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kJournalPrefix) && name.ends_with(kJournalSuffix)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

Status write_switch(const MoveSwitch& step, const std::function<void()>& after_registry, SwitchWritten* written) {
    SwitchWritten ignored;
    SwitchWritten& done = written ? *written : ignored;
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    {
        const auto registry_lock = lock_registry();
        Registry registry = load_registry(*home).registry;
        if (!move_records(registry, step.source, step.destination, step.name)) {
            VaultRecord rec;
            rec.path = step.destination;
            rec.name = step.name.empty() ? file_name_or_path(step.destination) : step.name;
            rec.created_at = now_text();
            rec.state = "active";
            (void)note_vault_identity(rec);
            registry.vaults.push_back(std::move(rec));
        }
        if (!registry.current || registry.current->empty()) registry.current = core::normalize_path(step.destination);
        if (auto saved = save_registry(*home, registry); !saved)
            return fail(fmt::format("The vault registry could not be updated ({}).", saved.error()));
    }
    done.registry = true;
    if (after_registry) after_registry();

    auto file = settings::settings_path();
    Status rewritten = file ? rewrite_folder_settings(*file, step.source, step.destination, LibraryFolder::Follows)
                            : Status(fail(file.error()));
    if (!rewritten) return fail(fmt::format("Your settings could not be updated ({}).", rewritten.error()));
    done.settings = true;
    return repoint_moved_catalog(step.source, step.destination);
}

Status unwrite_switch(const MoveSwitch& step, bool settings_too) {
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    {
        const auto registry_lock = lock_registry();
        Registry registry = load_registry(*home).registry;
        (void)move_records(registry, step.destination, step.source, {});
        if (auto saved = save_registry(*home, registry); !saved)
            return fail(fmt::format("The vault registry could not be put back ({}).", saved.error()));
    }
    if (!settings_too) return {};
    auto file = settings::settings_path();
    Status rewritten = file ? rewrite_folder_settings(*file, step.destination, step.source, LibraryFolder::Follows)
                            : Status(fail(file.error()));
    if (!rewritten) return fail(fmt::format("Your settings could not be put back ({}).", rewritten.error()));
    return {};
}

std::optional<std::string> switch_blocked(const MoveJournal& journal, const MoveSwitch& step) {
    auto there = identity_of(step.destination);
    if (!there) return fmt::format("the new place {} cannot be read as the vault ({})", step.destination, there.error());
    if (journal.source_identity && journal.source_identity->vault_id != there->vault_id)
        return fmt::format("the catalog at {} is not this vault's", step.destination);
    // The old catalog, while it is there, must be the one that was copied: a photo added at
    // the old place after its last copy would be lost by switching.
    const fs::path source = step.source;
    const fs::path catalog_file = source / kCatalogKey;
    if (!core::exists_no_follow(catalog_file)) return std::nullopt;
    const auto proof = journal.proofs.find(std::string(kCatalogKey));
    if (proof == journal.proofs.end()) return fmt::format("{} was never recorded as copied", catalog_file.string());
    // Through SQLite's own handle: the launch and the move both may hold it open, and a
    // descriptor of our own, closed, would give up every lock their connections hold on it.
    auto proven = file_guard::prove_catalog_named(file_guard::Roots::library_only(source), fs::path(kCatalogKey),
                                                  proof->second.bytes, proof->second.hash, file_guard::Act::Move,
                                                  catalog_file.string());
    if (!proven) return fmt::format("the vault at its old place changed after it was copied ({})", proven.error().what);
    struct stat wal {};
    if (::lstat((catalog_file.string() + "-wal").c_str(), &wal) == 0 && wal.st_size > 0)
        return fmt::format("the vault at its old place holds changes its copy does not ({}-wal)", catalog_file.string());
    return std::nullopt;
}

namespace {

// A switch cut short, completed or put back, and the journal told which: what was done, in one
// sentence (a failure to record it in the journal follows it); or why neither could be written.
Result<std::string> settle_switch(const fs::path& file, const MoveJournal& journal, MoveSwitch step) {
    std::string unrecorded;
    const auto record = [&](MoveSwitch::State state) {
        step.state = state;
        if (auto ok = append_move_switch(file, step); !ok)
            unrecorded = fmt::format("; the journal {} could not say so ({})", file.string(), ok.error());
    };
    std::optional<std::string> why = switch_blocked(journal, step);
    // When a rewrite of the settings fails it changes nothing: the settings that the switch
    // did not reach need no putting back.
    bool settings_too = true;
    if (!why) {
        SwitchWritten how_far;
        if (auto done = write_switch(step, {}, &how_far)) {
            record(MoveSwitch::State::Done);
            return fmt::format("vault move: the switch of \u201c{}\u201d to {}, cut short, was completed; its old "
                               "copies at {} are removed when the move is started again{}",
                               step.name, step.destination, step.source, unrecorded);
        } else {
            why = done.error();
            settings_too = how_far.settings || !how_far.registry;
        }
    }
    if (auto back = unwrite_switch(step, settings_too)) {
        record(MoveSwitch::State::Reversed);
        return fmt::format("vault move: the switch of \u201c{}\u201d to {}, cut short, was put back: {} stays the "
                           "vault, since {}{}",
                           step.name, step.destination, step.source, *why, unrecorded);
    } else {
        return fail(fmt::format("vault move: the switch of \u201c{}\u201d to {}, cut short, could be neither "
                                "completed ({}) nor put back ({})",
                                step.name, step.destination, *why, back.error()));
    }
}

// The launch's settling of a switch's record: the journal of its move says how far it got.
Result<std::string> settle_recorded_switch(catalog::Connection&, const file_guard::Roots& roots,
                                           const move_intent::Intent& i) {
    MoveSwitch step{MoveSwitch::State::Begun, i.from_path, i.to_path, i.payload.value("name", std::string()), i.id};
    const fs::path file = roots.library / "journals" / move_journal_name(step.source);
    const MoveJournal journal = read_move_journal(file);
    // The move recorded its outcome and was cut short before its record ended: nothing is left.
    if (journal.last_switch && journal.last_switch->intent == i.id &&
        journal.last_switch->state != MoveSwitch::State::Begun)
        return fmt::format("vault move: the switch of \u201c{}\u201d to {} had been {}", step.name,
                           step.destination,
                           journal.last_switch->state == MoveSwitch::State::Done ? "completed" : "put back");
    return settle_switch(file, journal, step);
}

}  // namespace

Result<int64_t> record_switch(const MoveSwitch& step) {
    auto home = platform::data_home_dir();
    if (!home) return fail(home.error());
    auto store = move_intent::open_home_store(*home);
    if (!store) return fail(std::move(store.error()));
    move_intent::Intent i;
    i.kind = kSwitchIntentKind;
    i.from_path = step.source;
    i.to_path = step.destination;
    i.payload = core::Json{{"name", step.name}};
    if (auto begun = move_intent::begin(*store, i); !begun) return fail(std::move(begun.error()));
    return i.id;
}

void end_switch_record(int64_t intent) {
    if (intent <= 0) return;
    auto home = platform::data_home_dir();
    if (!home) return;
    // Left in place when the store cannot be reached: the next launch finds the journal's
    // outcome for it and ends it then.
    if (auto store = move_intent::open_home_store(*home, /*make=*/false); store && store->handle())
        (void)move_intent::complete(*store, intent);
}

void register_switch_settler() {
    move_intent::register_launch_settler_saying(kSwitchIntentKind, &settle_recorded_switch);
}

std::vector<std::string> settle_interrupted_switches(const fs::path& data_home) {
    std::vector<std::string> notes;
    // The switches the store still records are its settler's, settled before this or left for it.
    std::set<int64_t> recorded;
    if (auto store = move_intent::open_home_store(data_home, /*make=*/false); store && store->handle()) {
        if (auto mine = move_intent::pending_of(*store, {kSwitchIntentKind}))
            for (const auto& i : *mine) recorded.insert(i.id);
    } else if (!store) {
        // Unreadable, it may hold what the journals do not say: nothing is settled by guess.
        notes.push_back(store.error());
        return notes;
    }
    for (const fs::path& file : live_journals(data_home)) {
        const MoveJournal journal = read_move_journal(file);
        if (!journal.last_switch || journal.last_switch->state != MoveSwitch::State::Begun) continue;
        if (journal.last_switch->intent > 0 && recorded.contains(journal.last_switch->intent)) continue;
        auto settled = settle_switch(file, journal, *journal.last_switch);
        notes.push_back(settled ? *settled : settled.error());
    }
    return notes;
}

std::vector<UnfinishedMove> unfinished_moves(const fs::path& data_home) {
    std::vector<UnfinishedMove> out;
    const fs::path parent = settings::default_vault_parent(platform::Environment::from_process());
    for (const fs::path& file : live_journals(data_home)) {
        const MoveJournal journal = read_move_journal(file);
        if (journal.source.empty()) continue;  // written before journals named their source
        UnfinishedMove move;
        move.source = journal.source;
        if (journal.last_switch && journal.last_switch->state != MoveSwitch::State::Reversed) {
            move.destination = journal.last_switch->destination;
            move.name = journal.last_switch->name;
            move.switched = true;
        } else if (!journal.destinations.empty()) {
            move.destination = journal.destinations.back();
        } else {
            continue;
        }
        if (move.name.empty()) move.name = file_name_or_path(move.destination);
        const fs::path place = fs::path(move.destination).parent_path();
        if (core::normalize_path(place) != core::normalize_path(parent))
            move.drive = place.parent_path().string();
        move.files_total = journal.proofs.size();
        if (move.switched) {
            for (const auto& [key, proof] : journal.proofs)
                if (core::exists_no_follow(fs::path(move.source) / key)) ++move.files_left;
        }
        out.push_back(std::move(move));
    }
    return out;
}

}  // namespace vaults
