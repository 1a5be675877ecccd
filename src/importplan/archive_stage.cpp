#include "importplan/archive_stage.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "core/text.h"
#include "core/utf8.h"
#include "queue/archive_list.h"
#include "queue/archive_walk.h"
#include "importer/importstage.h"
#include "library/transfer.h"
#include "importplan/plan_model.h"
#include "importplan/plan_sources.h"
#include "recycle/disposal.h"
#include "core/numbers.h"

namespace importplan {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kPageRows = 512;

constexpr const char kChangedEntry[] =
    "Refused: this entry's contents are not what they were when the plan decided about it \u2014 Orrerium extracted "
    "it, read every byte, and the fingerprint did not match the one the plan recorded. The copy was thrown away, the "
    "archive is untouched, and nothing entered the library. Scan the archive again to decide it afresh.";
constexpr const char kNotWritten[] =
    "Orrerium could not write its contents into the staging folder (the entry may be damaged inside the archive, or "
    "something else may be holding that file open)";

std::string entry_refusal(std::string_view name, std::string_view why) {
    return fmt::format(
        "\u201c{}\u201d could not be taken out of the archive, so nothing was done with it: {}. Nothing entered the "
        "library and the archive is untouched, byte for byte. Scan the archive again to import this photograph.",
        name, why);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A plan row an entry may stand for. One is kept for every live row, so it holds no text: a
// row is found by a fingerprint of its lower-cased name and size, and its name and content
// hash are read back from the plan when an entry is matched to it.
struct PlannedEntry {
    uint64_t key = 0;
    int64_t row_id = 0;
    int64_t size = 0;
    uint32_t lead_taken = 0;  // on the first row of a key: how many rows from it on are taken
    bool to_stage = false;
    bool staged = false;  // its copy from an earlier Go is in the staging folder
    bool taken = false;
};

uint64_t planned_entry_key(std::string_view lower_name, int64_t size) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&](unsigned char b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (const char c : lower_name) mix(static_cast<unsigned char>(c));
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i)));
    return h;
}

struct PendingEntry {
    std::string expected;
    int64_t row_id = 0;
    int64_t size = 0;
    std::string file_name;
};

struct StagedSidecar {
    std::string file_name;
    fs::path path;
    std::string fingerprint;
    int64_t size = 0;
};

const char* companion_kind(recycle::CompanionKind k) {
    switch (k) {
        case recycle::CompanionKind::Xmp: return "xside";
        case recycle::CompanionKind::TakeoutJson: return "export";
        case recycle::CompanionKind::Thumbnail: return "thumb";
        case recycle::CompanionKind::Edit: return "edit";
    }
    return "xside";
}

// The callbacks of one walk over the archive and what they share.
struct Staging {
    catalog::Connection& conn;
    int64_t plan_id;
    fs::path folder;
    std::vector<PlannedEntry> planned;      // sorted by key, then row id
    std::vector<uint64_t> wanted_sidecars;  // hashes of lower-case side-file names, sorted
    std::map<int64_t, importer::StagedEntry> rows;
    std::optional<PendingEntry> pending;
    std::optional<std::string> abort;
    std::map<std::string, StagedSidecar> sidecars;  // by lower-case file name
    int64_t sidecar_number = 0, seen = 0, staged_rows = 0, staged_bytes = 0;
    int64_t rows_to_stage = 0, bytes_to_stage = 0;
    const StageReport& report;

    core::Json progress() const {
        return importstage::stage_progress("executing", plan_id, static_cast<uint64_t>(rows_to_stage),
                                           static_cast<uint64_t>(bytes_to_stage), static_cast<uint64_t>(staged_rows),
                                           static_cast<uint64_t>(staged_bytes), static_cast<uint64_t>(staged_rows));
    }
    void publish() {
        if (!report) return;
        const auto done = static_cast<uint64_t>(std::max<int64_t>(staged_rows, 0));
        report(done, std::max(done, static_cast<uint64_t>(rows_to_stage)), progress());
    }
    void count_seen() {
        if (++seen % 25 == 0) publish();
    }

    // The entry asked for did not come out: its row is refused with `why`, unless the drive
    // has run short of room, which ends staging.
    std::optional<std::string> settle(std::string_view why = kNotWritten) {
        if (!pending) return std::nullopt;
        const PendingEntry p = *pending;
        pending.reset();
        remove_quietly(folder / fmt::format("{}.part", p.row_id));
        if (const auto free = free_space(folder);
            free && *free < static_cast<uint64_t>(std::max<int64_t>(p.size, 0)) + static_cast<uint64_t>(core::kGiB))
            return archive_space_refusal(p.size, static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX)));
        auto& row = rows[p.row_id];
        row.staged_path.reset();
        row.refusal = entry_refusal(p.file_name, why);
        return std::nullopt;
    }

    // The walk would not, or could not, hand over the entry just asked for: its row says why.
    queue::EntryFlow reported(const queue::WalkedEntry& e, queue::SkipReason why) {
        // An entry not asked for was already counted when it was passed over.
        if (!pending) return queue::EntryFlow::Continue;
        std::string reason;
        switch (why) {
            case queue::SkipReason::Encrypted:
                reason = "it is password-protected, and Orrerium does not read encrypted entries";
                break;
            case queue::SkipReason::NestedArchive:
                reason = "it is an archive inside the archive, and Orrerium does not open nested archives; extract it "
                         "and import it on its own";
                break;
            default: reason = e.problem.empty() ? std::string(kNotWritten) : e.problem; break;
        }
        if (auto refusal = settle(reason)) abort = std::move(refusal);
        count_seen();
        return queue::EntryFlow::Continue;
    }

    // The name and content hash the plan holds for a row.
    std::optional<catalog::Statement> facts_query;
    std::optional<std::pair<std::string, std::string>> row_facts(int64_t row_id) {
        if (!facts_query) {
            auto st = conn.prepare("SELECT name, COALESCE(hash,'') FROM dup_plan_files WHERE id=?1");
            if (!st) return std::nullopt;
            facts_query = std::move(*st);
        }
        facts_query->bind(1, row_id);
        auto row = facts_query->step();
        std::optional<std::pair<std::string, std::string>> out;
        if (row && *row) out.emplace(facts_query->column_text(0), facts_query->column_text(1));
        // Reset at once, so that no read is left open between entries.
        facts_query->reset();
        return out;
    }

    // Takes the first row not yet taken that is named `lower` (ASCII case ignored) with this
    // size; with `unstaged_only`, only a row that brings nothing in. Its name and hash come with it.
    struct Taken {
        PlannedEntry* entry;
        std::string name, hash;
    };
    std::optional<Taken> take(std::string_view lower, int64_t size, bool unstaged_only = false) {
        const uint64_t key = planned_entry_key(lower, size);
        const auto first = std::lower_bound(planned.begin(), planned.end(), key,
                                            [](const PlannedEntry& p, uint64_t k) { return p.key < k; });
        if (first == planned.end() || first->key != key) return std::nullopt;
        for (auto it = first + first->lead_taken; it != planned.end() && it->key == key; ++it) {
            if (it->taken || (unstaged_only && it->to_stage)) continue;
            auto facts = row_facts(it->row_id);
            if (!facts || core::ascii_lower(facts->first) != lower) continue;
            it->taken = true;
            while (first + first->lead_taken != planned.end() && first[first->lead_taken].key == key &&
                   first[first->lead_taken].taken)
                ++first->lead_taken;
            return Taken{&*it, std::move(facts->first), std::move(facts->second)};
        }
        return std::nullopt;
    }

    std::optional<fs::path> want(const queue::WalkedEntry& e) {
        if (auto refusal = settle()) abort = std::move(refusal);
        if (abort) {
            count_seen();
            return std::nullopt;
        }
        // A row names its entry by the entry's whole name inside the archive, or by its file
        // name alone; either finds it. An entry the scan refused was recorded without its
        // bytes, and is found at size 0 among the rows that bring nothing in.
        const int64_t size = static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX));
        const std::string whole = core::ascii_lower(e.name), file = core::ascii_lower(e.file_name);
        auto found = take(whole, size);
        if (!found) found = take(file, size);
        if (!found && size != 0) found = take(whole, 0, true);
        if (!found && size != 0) found = take(file, 0, true);
        if (!found) {
            count_seen();
            return std::nullopt;
        }
        const PlannedEntry& entry = *found->entry;
        std::optional<fs::path> staged_path;
        if (entry.staged)
            staged_path =
                importstage::staged_entry_name(folder, entry.row_id, core::lower_after_last_dot(found->name));
        rows[entry.row_id] = importer::StagedEntry{e.source_path, e.file_name, staged_path, std::nullopt};
        if (!entry.to_stage || staged_path) {
            count_seen();
            return std::nullopt;
        }
        pending = PendingEntry{std::move(found->hash), entry.row_id, entry.size, e.file_name};
        return folder / fmt::format("{}.part", entry.row_id);
    }

    queue::EntryFlow staged(const queue::ExtractedEntry& x) {
        if (!pending) {
            count_seen();
            return queue::EntryFlow::Continue;
        }
        const PendingEntry p = *pending;
        pending.reset();
        const fs::path part = folder / fmt::format("{}.part", p.row_id);
        const fs::path final_path =
            importstage::staged_entry_name(folder, p.row_id, core::lower_after_last_dot(p.file_name));
        std::optional<std::string> refusal;
        auto digest = library::hash_file(part);
        if (!digest) {
            refusal = entry_refusal(p.file_name, digest.error().message);
        } else if (!p.expected.empty() && library::hash_hex(*digest) != p.expected) {
            refusal = kChangedEntry;
        } else {
            remove_quietly(final_path);
            std::error_code ec;
            fs::rename(part, final_path, ec);
            if (ec) {
                refusal = entry_refusal(p.file_name, ec.message());
            } else if (auto marked = set_plan_row_state(conn, p.row_id, "staged", std::nullopt, 0); !marked) {
                remove_quietly(final_path);
                refusal = entry_refusal(p.file_name, marked.error());
            }
        }
        remove_quietly(part);
        auto& row = rows[p.row_id];
        if (refusal) {
            row.staged_path.reset();
            row.refusal = std::move(refusal);
        } else {
            row.staged_path = final_path;
            ++staged_rows;
            staged_bytes = core::saturating_add(staged_bytes, std::max<int64_t>(p.size, 0));
        }
        (void)x;
        count_seen();
        return queue::EntryFlow::Continue;
    }

    std::optional<fs::path> want_sidecar(const queue::WalkedEntry& e) {
        if (abort) return std::nullopt;
        const std::string lower = core::ascii_lower(e.file_name);
        if (!std::binary_search(wanted_sidecars.begin(), wanted_sidecars.end(), std::hash<std::string_view>{}(lower)) ||
            sidecars.count(lower))
            return std::nullopt;
        ++sidecar_number;
        return folder / fmt::format("c{}.part", sidecar_number);
    }

    queue::EntryFlow sidecar_done(const queue::ExtractedEntry& x) {
        const fs::path part = x.target;
        const std::string ext = core::lower_after_last_dot(x.entry.file_name);
        // Side files are .xmp, .json, .thm or .aae: the extension is always a plain name part.
        const fs::path final_path =
            folder / (ext.empty() ? fmt::format("c{}", sidecar_number) : fmt::format("c{}.{}", sidecar_number, ext));
        auto digest = library::hash_file(part);
        if (!digest) {
            remove_quietly(part);
            return queue::EntryFlow::Continue;
        }
        remove_quietly(final_path);
        std::error_code ec;
        fs::rename(part, final_path, ec);
        if (ec) {
            remove_quietly(part);
            return queue::EntryFlow::Continue;
        }
        sidecars[core::ascii_lower(x.entry.file_name)] =
            StagedSidecar{x.entry.file_name, final_path, library::hash_hex(*digest),
                          static_cast<int64_t>(std::min<uint64_t>(x.entry.size, INT64_MAX))};
        return queue::EntryFlow::Continue;
    }
};

// The declared sizes of the side files the photos call for, listed before anything is taken
// out so that the space check counts them with the photos. An archive that does not list
// adds nothing here; the walk says why.
int64_t wanted_sidecar_bytes(const fs::path& archive, const std::vector<uint64_t>& wanted) {
    if (wanted.empty()) return 0;
    int64_t total = 0;
    (void)queue::walk_archive(archive, queue::archive_format_for(archive), [&](const queue::ArchiveEntry& e) {
        if (e.folder || e.encrypted || e.link) return true;
        const auto c = queue::classify_entry(e.name, true, lightroom::CatalogDecision{});
        if (c.kind == queue::EntryKind::Sidecar &&
            std::binary_search(wanted.begin(), wanted.end(),
                               std::hash<std::string_view>{}(core::ascii_lower(c.file_name))))
            total = core::saturating_add(total, static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX)));
        return true;
    });
    return total;
}

}  // namespace

fs::path staging_folder_for_plan(const fs::path& staging, int64_t plan_id) {
    return staging / fmt::format("plan-{}", plan_id);
}

StageOutcome stage_archive_for_go(catalog::Connection& conn, int64_t plan_id, const fs::path& archive,
                                  const fs::path& folder, int64_t reserve, const core::SharedFlag& stop,
                                  const core::SharedFlag& pause, const StageReport& report) {
    auto failed = [](std::string why) { return StageOutcome{std::nullopt, jobs::JobOutcome::failed(std::move(why))}; };

    if (!core::is_plain_file(archive))
        return failed(fmt::format(
            "Nothing was done: the archive this plan was made from is not at {} any more, so there is nothing to "
            "import from. Put it back and press Go again, or add it to the queue again and scan it afresh.",
            core::utf8_lossy(archive.string())));

    Staging s{conn, plan_id, folder, {}, {}, {}, {}, {}, {}, 0, 0, 0, 0, 0, 0, report};
    // Empty entries were refused by the scan; they are settled all at once, and the walk
    // passes over them without a look.
    if (auto st = conn.prepare(
            "UPDATE dup_plan_files SET state='vanished', error=refusal, acted_at=datetime('now','localtime') WHERE "
            "plan_id=?1 AND state='planned' AND action='decline_skip' AND refusal=?2")) {
        st->bind(1, plan_id).bind(2, queue::kEntryEmpty);
        if (auto ran = st->run(); !ran)
            return failed(fmt::format("settling this plan's empty entries: {}", ran.error()));
    }
    bool any_row = false;
    for (int64_t cursor = 0;;) {
        auto st = conn.prepare(
            "SELECT id, name, bytes, hash, action, state FROM dup_plan_files WHERE plan_id=?1 AND id>?2 AND state IN "
            "('planned','condemned','staged') ORDER BY id LIMIT ?3");
        if (!st) return failed(fmt::format("reading this plan's rows: {}", st.error()));
        st->bind(1, plan_id).bind(2, cursor).bind(3, kPageRows);
        int64_t n = 0;
        for (;;) {
            auto more = st->step();
            if (!more) return failed(fmt::format("reading this plan's rows: {}", more.error()));
            if (!*more) break;
            ++n;
            any_row = true;
            PlannedEntry e;
            e.row_id = st->column_int(0);
            cursor = e.row_id;
            const std::string name = st->column_text(1);
            e.size = st->column_int(2);
            const std::string action = st->column_text(4);
            const std::string state = st->column_text(5);
            e.to_stage = action == "import_new" || action == "hold_review" || action == "import_replace" ||
                         action == "decline_harvest";
            if (e.to_stage && state == "staged") {
                const fs::path have =
                    importstage::staged_entry_name(folder, e.row_id, core::lower_after_last_dot(name));
                std::error_code ec;
                if (fs::is_regular_file(have, ec) && static_cast<int64_t>(fs::file_size(have, ec)) == e.size && !ec)
                    e.staged = true;
            }
            if (e.to_stage && !e.staged) {
                ++s.rows_to_stage;
                s.bytes_to_stage = core::saturating_add(s.bytes_to_stage, std::max<int64_t>(e.size, 0));
            }
            const std::string lower = core::ascii_lower(name);
            e.key = planned_entry_key(lower, e.size);
            s.planned.push_back(e);
            const auto slash = lower.rfind('/');
            for (const auto& [kind, side] :
                 recycle::companion_candidates(slash == std::string::npos ? lower : lower.substr(slash + 1)))
                s.wanted_sidecars.push_back(std::hash<std::string_view>{}(side));
        }
        if (n < kPageRows) break;
    }
    std::sort(s.planned.begin(), s.planned.end(), [](const PlannedEntry& a, const PlannedEntry& b) {
        return a.key != b.key ? a.key < b.key : a.row_id < b.row_id;
    });
    s.planned.shrink_to_fit();
    std::sort(s.wanted_sidecars.begin(), s.wanted_sidecars.end());
    s.wanted_sidecars.erase(std::unique(s.wanted_sidecars.begin(), s.wanted_sidecars.end()), s.wanted_sidecars.end());
    s.wanted_sidecars.shrink_to_fit();

    StagedArchive out;
    out.source_prefix = archive.string() + "::";
    if (!any_row) return StageOutcome{std::move(out), {}};

    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            return failed(fmt::format(
                "Nothing was done: Orrerium could not make the folder it takes archive entries out into ({}): {}",
                core::utf8_lossy(folder.string()), ec.message()));
    }

    const int64_t needed =
        core::saturating_add(core::saturating_add(reserve, s.bytes_to_stage), wanted_sidecar_bytes(archive, s.wanted_sidecars));
    if (const auto free = free_space(folder);
        free && *free < static_cast<uint64_t>(std::max<int64_t>(needed, 0)) + static_cast<uint64_t>(core::kGiB))
        return failed(archive_space_refusal(std::max<int64_t>(needed, 0),
                                            static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX))));

    if (report) report(0, static_cast<uint64_t>(s.rows_to_stage), s.progress());

    queue::WalkHooks hooks;
    hooks.want = [&](const queue::WalkedEntry& e) { return s.want(e); };
    hooks.report = [&](const queue::WalkedEntry& e, queue::SkipReason why) { return s.reported(e, why); };
    hooks.staged = [&](const queue::ExtractedEntry& x) { return s.staged(x); };
    hooks.want_sidecar = [&](const queue::WalkedEntry& e) { return s.want_sidecar(e); };
    hooks.sidecar_done = [&](const queue::ExtractedEntry& x) { return s.sidecar_done(x); };
    const auto walked = queue::walk_archive_entries(archive, true, lightroom::CatalogDecision{}, nullptr, stop, pause, hooks);
    // An archive that can no longer be listed (cut short, overwritten) stages nothing: Go says
    // why instead of failing every row as an entry that went missing.
    if (walked.unreadable) return failed("Nothing was done: " + *walked.unreadable + ".");
    if (auto refusal = s.settle()) s.abort = std::move(refusal);

    if (walked.end == queue::WalkOutcome::End::Stopped)
        return StageOutcome{std::nullopt, jobs::JobOutcome::cancelled(s.progress())};
    if (walked.end == queue::WalkOutcome::End::Paused)
        return StageOutcome{std::nullopt, jobs::JobOutcome::paused(s.progress())};
    if (s.abort) return failed(*s.abort);

    // Side files go with the photos that call for them, in the order of the photos' sources.
    std::vector<std::pair<int64_t, const importer::StagedEntry*>> by_source;
    for (const auto& [id, entry] : s.rows) by_source.emplace_back(id, &entry);
    std::stable_sort(by_source.begin(), by_source.end(),
                     [](const auto& a, const auto& b) { return a.second->source < b.second->source; });
    std::set<std::string> claimed;
    int64_t written = 0;
    (void)conn.exec(
        "CREATE TABLE IF NOT EXISTS photo_companions( id INTEGER PRIMARY KEY AUTOINCREMENT, photo_id INTEGER, kind TEXT "
        "NOT NULL, source_key TEXT NOT NULL DEFAULT '', source_name TEXT NOT NULL DEFAULT '', path TEXT NOT NULL, staged "
        "INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, hash TEXT NOT NULL DEFAULT '', seen_at TEXT NOT "
        "NULL DEFAULT (datetime('now','localtime')), UNIQUE(path) ); CREATE INDEX IF NOT EXISTS "
        "idx_photo_companions_photo ON photo_companions(photo_id); CREATE INDEX IF NOT EXISTS "
        "idx_photo_companions_source ON photo_companions(source_key, staged);");
    for (const auto& [id, entry] : by_source) {
        for (const auto& [kind, name] : recycle::companion_candidates(entry->name)) {
            const auto it = s.sidecars.find(name);
            if (it == s.sidecars.end()) continue;
            fs::path file = it->second.path;
            if (claimed.count(name)) {
                const std::string stem = file.stem().string().empty() ? "c" : file.stem().string();
                std::string ext = file.extension().string();
                if (!ext.empty()) ext.erase(0, 1);
                const fs::path copy = folder / fmt::format("{}-{}.{}", stem, written, ext);
                std::error_code ec;
                fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
                if (ec) continue;
                file = copy;
            }
            claimed.insert(name);
            auto ins = conn.prepare(
                "INSERT OR REPLACE INTO photo_companions( photo_id, kind, source_key, source_name, path, staged, bytes, "
                "hash) VALUES (NULL, ?1, ?2, ?3, ?4, 1, ?5, ?6)");
            if (!ins) continue;
            // The side file's own name: the per-file import names the placed copy after it.
            ins->bind(1, companion_kind(kind)).bind(2, entry->source).bind(3, it->second.file_name);
            ins->bind(4, file.string()).bind(5, it->second.size).bind(6, it->second.fingerprint);
            if (ins->run()) ++written;
        }
    }
    for (const auto& [name, sidecar] : s.sidecars)
        if (!claimed.count(name)) remove_quietly(sidecar.path);

    s.publish();
    out.staging_folder = folder;
    out.entries = std::move(s.rows);
    out.staged_rows = s.staged_rows;
    out.staged_bytes = s.staged_bytes;
    out.companions_staged = written;
    return StageOutcome{std::move(out), {}};
}

}  // namespace importplan
