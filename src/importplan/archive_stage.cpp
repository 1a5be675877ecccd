#include "importplan/archive_stage.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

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

struct PlannedEntry {
    std::string expected;  // the plan's content hash; empty: any content
    std::optional<fs::path> staged_path;
    int64_t row_id = 0;
    int64_t size = 0;
    bool to_stage = false;
};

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
    std::map<std::pair<std::string, int64_t>, std::deque<PlannedEntry>> planned;
    std::set<std::string> wanted_sidecars;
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

    std::optional<fs::path> want(const queue::WalkedEntry& e) {
        if (auto refusal = settle()) abort = std::move(refusal);
        if (abort) {
            count_seen();
            return std::nullopt;
        }
        // A row names its entry by the entry's whole name inside the archive, or by its file
        // name alone; either finds it.
        const int64_t size = static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX));
        auto it = planned.find({core::ascii_lower(core::utf8_lossy(e.name)), size});
        if (it == planned.end() || it->second.empty()) it = planned.find({core::ascii_lower(e.file_name), size});
        if (it == planned.end() || it->second.empty()) {
            count_seen();
            return std::nullopt;
        }
        PlannedEntry entry = std::move(it->second.front());
        it->second.pop_front();
        rows[entry.row_id] = importer::StagedEntry{e.source_path, e.file_name, entry.staged_path, std::nullopt};
        if (!entry.to_stage || entry.staged_path) {
            count_seen();
            return std::nullopt;
        }
        pending = PendingEntry{entry.expected, entry.row_id, entry.size, e.file_name};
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
        if (!wanted_sidecars.count(lower) || sidecars.count(lower)) return std::nullopt;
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
int64_t wanted_sidecar_bytes(const fs::path& archive, const std::set<std::string>& wanted) {
    if (wanted.empty()) return 0;
    int64_t total = 0;
    (void)queue::walk_archive(archive, queue::archive_format_for(archive), [&](const queue::ArchiveEntry& e) {
        if (e.folder || e.encrypted || e.link) return true;
        const auto c = queue::classify_entry(e.name, true, lightroom::CatalogDecision{});
        if (c.kind == queue::EntryKind::Sidecar && wanted.count(core::ascii_lower(c.file_name)))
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
            e.expected = st->column_opt_text(3).value_or("");
            const std::string action = st->column_text(4);
            const std::string state = st->column_text(5);
            e.to_stage = action == "import_new" || action == "hold_review" || action == "import_replace" ||
                         action == "decline_harvest";
            if (e.to_stage && state == "staged") {
                const fs::path have =
                    importstage::staged_entry_name(folder, e.row_id, core::lower_after_last_dot(name));
                std::error_code ec;
                if (fs::is_regular_file(have, ec) && static_cast<int64_t>(fs::file_size(have, ec)) == e.size && !ec)
                    e.staged_path = have;
            }
            if (e.to_stage && !e.staged_path) {
                ++s.rows_to_stage;
                s.bytes_to_stage = core::saturating_add(s.bytes_to_stage, std::max<int64_t>(e.size, 0));
            }
            s.planned[{core::ascii_lower(name), e.size}].push_back(std::move(e));
        }
        if (n < kPageRows) break;
    }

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
    for (const auto& [key, queue] : s.planned) {
        const auto slash = key.first.rfind('/');
        const std::string file_name = slash == std::string::npos ? key.first : key.first.substr(slash + 1);
        for (const auto& [kind, name] : recycle::companion_candidates(file_name)) s.wanted_sidecars.insert(name);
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
