#include "importplan/archive_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
#include "library/file_acts.h"
#include "library/folders.h"
#include "library/made_temporary.h"
#include "library/move_intent.h"
#include "library/own_file.h"
#include "library/staged_place.h"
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

// The run's own staging file of a claim: only the very file the run made under the claim's token
// (another program's file put at that name since stays).
void remove_staging(const fs::path& staging, std::string_view token, const std::optional<own_file::Identity>& made) {
    (void)file_acts::remove_made_temporary(staging, token, file_acts::MadeFile{made, -1});
}

// What staging writes into the staging folder is its own only by record: before a file is
// created, its name and a token are recorded as an intent of the store of acts of two steps
// (move_intent.h; kind `kArchiveEntryKind`, its place, plan and plan row in the payload, never
// as a move's two ends); it is created exclusively under the token's staging name, written, its
// identity and hash recorded, and renamed to its name without replacing anything. A name held
// by a file no record names (the staging folder may be one the user keeps files in) is passed
// over for the next one; only the run's own files are ever removed, replaced or taken as an
// entry staged before. One record per place: a claim ends any earlier one of that place first.
constexpr int kNameTries = 8;
// The record of a place, read by the partial index the schema keeps for it.
constexpr const char kOfPlace[] = "kind='import_archive_entry' AND json_extract(payload, '$.path')=?1";
static_assert(std::string_view("import_archive_entry") == kArchiveEntryKind);

// The places the entries read from the store record, oldest first: those of the plan, or every
// plan's; with `row`, only that plan row's.
std::vector<fs::path> recorded_places(catalog::Connection& conn, std::optional<int64_t> plan = std::nullopt,
                                      std::optional<int64_t> row = std::nullopt) {
    std::vector<fs::path> paths;
    auto entries = plan ? move_intent::pending_with(conn, kArchiveEntryKind, "plan_id", *plan)
                        : move_intent::pending_of(conn, {kArchiveEntryKind});
    if (!entries) return paths;
    for (const auto& e : *entries) {
        const auto path = e.payload.find("path");
        if (path == e.payload.end() || !path->is_string()) continue;
        if (row) {
            const auto of_row = e.payload.find("row_id");
            if (of_row == e.payload.end() || !of_row->is_number_integer() || of_row->get<int64_t>() != *row) continue;
        }
        paths.emplace_back(path->get<std::string>());
    }
    return paths;
}

class OwnFiles {
  public:
    explicit OwnFiles(catalog::Connection& conn) : conn_(conn) {}

    // The record kept for `path`, when there is one.
    std::optional<own_file::Recorded> recorded(const fs::path& path) {
        auto st = conn_.prepare(fmt::format(
            "SELECT token, COALESCE(identity,''), content_hash FROM file_intents WHERE {} ORDER BY id DESC LIMIT 1",
            kOfPlace));
        if (!st) return std::nullopt;
        st->bind(1, path.string());
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        return own_file::Recorded{path, st->column_text(0), own_file::Identity::parse(st->column_text(1)),
                                  st->column_text(2)};
    }
    // The run's own placed file at `path` (the one recorded there, still that very file).
    bool is_own_placed(const fs::path& path) {
        const auto r = recorded(path);
        return r && own_file::inspect(*r).found == own_file::Inspection::Found::Placed;
    }
    void forget(const fs::path& path) {
        std::vector<int64_t> ids;
        if (auto st = conn_.prepare(fmt::format("SELECT id FROM file_intents WHERE {}", kOfPlace))) {
            st->bind(1, path.string());
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                ids.push_back(st->column_int(0));
            }
        }
        for (const int64_t id : ids) (void)move_intent::complete(conn_, id);
    }
    // Removes the run's own file at `path` (staged or placed) and forgets it; anything else
    // there stays. True when nothing of the run's is left there.
    bool remove_own(const fs::path& path) {
        const auto r = recorded(path);
        if (!r) return true;
        const auto found = own_file::inspect(*r);
        if (found.found == own_file::Inspection::Found::Staged || found.found == own_file::Inspection::Found::Placed)
            if (!own_file::remove_own(*r, found)) return false;
        forget(path);
        return true;
    }

    // A name for a new file, `name(0)` first and then the next ones: free, or holding the
    // run's own earlier file (removed now); recorded with a fresh token before anything is
    // created. The claimed name and token, or why there is none.
    struct Claim {
        fs::path path;
        std::string token;
        std::optional<own_file::Identity> made;  // its staging file's, as `create` made it
        fs::path staging() const { return own_file::staging_path(path, token); }
    };
    Result<Claim> claim(const std::function<fs::path(int)>& name, int64_t plan_id, std::optional<int64_t> row_id) {
        auto token = own_file::new_token();
        if (!token) return fail(std::move(token.error()));
        for (int attempt = 0; attempt < kNameTries; ++attempt) {
            const fs::path path = name(attempt);
            // Anything at the name, a link or a file that cannot be looked at included.
            struct stat seen {};
            const bool there = ::lstat(path.c_str(), &seen) == 0 || errno != ENOENT;
            if (there && !(is_own_placed(path) && remove_own(path))) continue;
            forget(path);
            move_intent::Intent intent{.kind = std::string(kArchiveEntryKind), .token = *token};
            intent.payload = core::Json{{"path", path.string()}, {"plan_id", plan_id}};
            intent.payload["row_id"] = row_id ? core::Json(*row_id) : core::Json(nullptr);
            if (auto begun = move_intent::begin(conn_, intent); !begun) return fail(std::move(begun.error()));
            return Claim{path, *token, std::nullopt};
        }
        return fail(fmt::format("every name Orrerium tried for it in {} is taken by a file it did not put there, and "
                                "it leaves those as they are",
                                core::utf8_lossy(name(0).parent_path().string())));
    }
    // The claimed staging file, created empty and exclusively, for a writer to fill; the claim
    // keeps what it was made as, which alone tells it from a file put at its name later.
    Status create(Claim& c) {
        auto fd = own_file::create_exclusive(c.staging());
        if (!fd) return fail(std::move(fd.error().message));
        c.made = file_acts::made_identity(*fd);
        ::close(*fd);
        return {};
    }
    // The written staging file gets its name, without replacing anything, as the very file
    // hashed: opened once in its folder, its bytes hashed through that descriptor (they must be
    // `expected` when it is given; `changed` then says they are not), its identity and hash
    // recorded, and renamed through that folder only while its name still leads to that file.
    // The hash of what took the name; on failure the staging file is gone and nothing at the
    // name was touched.
    Result<std::string> place(const Claim& c, std::string_view expected, bool* changed = nullptr) {
        const fs::path staged = c.staging();
        const auto drop = [&](std::string why) -> Result<std::string> {
            remove_staging(staged, c.token, c.made);
            forget(c.path);
            return fail(std::move(why));
        };
        auto folder = library::HeldFolder::open(c.path.parent_path());
        if (!folder)
            return drop(fmt::format("{}: {}", core::utf8_lossy(c.path.parent_path().string()), std::strerror(folder.error())));
        auto held = library::open_staged(*folder, staged.filename().string());
        if (!held) return drop(held.error().what);
        auto hash = held->content_hash();
        if (!hash) return drop(hash.error().what);
        if (!expected.empty() && *hash != expected) {
            if (changed) *changed = true;
            return drop(kChangedEntry);
        }
        auto placed = library::place_staged(
            *held, *hash, std::nullopt, c.path.filename().string(), [&](const own_file::Identity& identity) -> Status {
                auto st = conn_.prepare(fmt::format(
                    "UPDATE file_intents SET identity=?2, content_hash=?3 WHERE {} AND token=?4", kOfPlace));
                if (!st || !st->bind(1, c.path.string()).bind(2, identity.text()).bind(3, *hash).bind(4, c.token).run())
                    return fail("Orrerium could not record the file it took out before giving it its name");
                return {};
            });
        if (!placed) {
            if (placed.error().kind == own_file::PlaceFailure::Taken)
                return drop(fmt::format("a file Orrerium did not put there appeared at {} meanwhile, and it was left "
                                        "as it is",
                                        core::utf8_lossy(c.path.string())));
            return drop(std::move(placed.error().message));
        }
        return *hash;
    }
    // A copy of the run's own `from` at a claimed name, made the run's own way.
    Status copy(const fs::path& from, const Claim& c, std::string_view hash) {
        auto copied = own_file::copy_owned(from, c.path, c.token, hash, [&](const own_file::Identity& id) -> Status {
            auto st = conn_.prepare(fmt::format(
                "UPDATE file_intents SET identity=?2, content_hash=?3 WHERE {} AND token=?4", kOfPlace));
            if (!st) return fail(st.error());
            st->bind(1, c.path.string()).bind(2, id.text()).bind(3, hash).bind(4, c.token);
            return st->run();
        });
        if (!copied) {
            forget(c.path);
            return fail(std::move(copied.error().message));
        }
        return {};
    }

    // What a kill or an earlier run left: every recorded staging file is removed, and every
    // record whose file is gone or is no longer the run's is forgotten (the file, if any,
    // stays). The run's own placed files stay recorded, for this run to take again.
    void settle_left_over() {
        for (const fs::path& path : recorded_places(conn_)) {
            const auto r = recorded(path);
            if (!r) continue;
            // Still the very file placed: it is proven by its content when it is taken again.
            if (r->identity && own_file::identity_of(path) == r->identity) continue;
            const auto found = own_file::inspect(*r);
            if (found.found == own_file::Inspection::Found::Placed) continue;
            // Only the very file the run staged there: as it was proven before it was to take its
            // name, where that was recorded; another file put at the staging name stays.
            if (found.found == own_file::Inspection::Found::Staged &&
                !file_acts::remove_own_staging(found.path, r->token, file_acts::RecordedStaging{std::nullopt, r->identity}))
                continue;
            forget(path);
        }
    }

  private:
    catalog::Connection& conn_;
};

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
    fs::path path;   // the name it is to have
    std::string token;  // its record's; it is written under the staging name they make
    std::optional<own_file::Identity> made;  // that staging file's, as it was made
    fs::path part() const { return own_file::staging_path(path, token); }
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
    OwnFiles own{conn};
    std::map<int64_t, fs::path> staged_before;  // rows whose own staged file an earlier Go left
    std::optional<OwnFiles::Claim> pending_sidecar;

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
        remove_staging(p.part(), p.token, p.made);
        own.forget(p.path);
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

    std::optional<queue::ExtractTarget> want(const queue::WalkedEntry& e) {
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
        if (entry.staged) staged_path = staged_before[entry.row_id];
        rows[entry.row_id] = importer::StagedEntry{e.source_path, e.file_name, staged_path, std::nullopt};
        if (!entry.to_stage || staged_path) {
            count_seen();
            return std::nullopt;
        }
        // Its name and token are recorded before anything is created in the staging folder.
        const std::string extension = core::lower_after_last_dot(found->name);
        const int64_t row_id = entry.row_id;
        auto claimed = own.claim(
            [&](int attempt) {
                const fs::path plain = importstage::staged_entry_name(folder, row_id, extension);
                if (attempt == 0) return plain;
                return folder / fmt::format("{}-{}{}", row_id, attempt, plain.extension().string());
            },
            plan_id, row_id);
        Status made = claimed ? own.create(*claimed) : fail(claimed.error());
        if (!made) {
            if (claimed) own.forget(claimed->path);
            rows[row_id].refusal = entry_refusal(e.file_name, made.error());
            count_seen();
            return std::nullopt;
        }
        pending = PendingEntry{std::move(found->hash), row_id, entry.size, e.file_name, claimed->path, claimed->token,
                               claimed->made};
        return queue::ExtractTarget{pending->part(), pending->token};
    }

    queue::EntryFlow staged(const queue::ExtractedEntry& x) {
        if (!pending) {
            count_seen();
            return queue::EntryFlow::Continue;
        }
        const PendingEntry p = *pending;
        pending.reset();
        const fs::path& final_path = p.path;
        std::optional<std::string> refusal;
        bool changed = false;
        if (auto placed = own.place(OwnFiles::Claim{p.path, p.token, p.made}, p.expected, &changed); !placed) {
            refusal = changed ? std::string(kChangedEntry) : entry_refusal(p.file_name, placed.error());
        } else if (auto marked = set_plan_row_state(conn, p.row_id, "staged", std::nullopt, 0); !marked) {
            (void)own.remove_own(final_path);
            refusal = entry_refusal(p.file_name, marked.error());
        }
        // A staging file not placed went when its placing failed; whatever stands at its name
        // now is another's.
        if (refusal) own.forget(final_path);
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

    std::optional<queue::ExtractTarget> want_sidecar(const queue::WalkedEntry& e) {
        settle_sidecar();
        if (abort) return std::nullopt;
        const std::string lower = core::ascii_lower(e.file_name);
        if (!std::binary_search(wanted_sidecars.begin(), wanted_sidecars.end(), std::hash<std::string_view>{}(lower)) ||
            sidecars.count(lower))
            return std::nullopt;
        ++sidecar_number;
        // Side files are .xmp, .json, .thm or .aae: the extension is always a plain name part.
        const std::string ext = core::lower_after_last_dot(e.file_name);
        const int64_t number = sidecar_number;
        auto claimed = own.claim(
            [&](int attempt) {
                const std::string stem = attempt == 0 ? fmt::format("c{}", number) : fmt::format("c{}-{}", number, attempt);
                return folder / (ext.empty() ? stem : fmt::format("{}.{}", stem, ext));
            },
            plan_id, std::nullopt);
        if (!claimed) return std::nullopt;
        if (!own.create(*claimed)) {
            own.forget(claimed->path);
            return std::nullopt;
        }
        pending_sidecar = *claimed;
        return queue::ExtractTarget{claimed->staging(), claimed->token};
    }

    queue::EntryFlow sidecar_done(const queue::ExtractedEntry& x) {
        if (!pending_sidecar || x.target != pending_sidecar->staging()) return queue::EntryFlow::Continue;
        const OwnFiles::Claim claim = *pending_sidecar;
        pending_sidecar.reset();
        auto placed = own.place(claim, "");
        if (!placed) return queue::EntryFlow::Continue;
        sidecars[core::ascii_lower(x.entry.file_name)] =
            StagedSidecar{x.entry.file_name, claim.path, *placed,
                          static_cast<int64_t>(std::min<uint64_t>(x.entry.size, INT64_MAX))};
        return queue::EntryFlow::Continue;
    }
    // A side file that did not come out: its staging file (the walk removed it) is forgotten.
    void settle_sidecar() {
        if (!pending_sidecar) return;
        remove_staging(pending_sidecar->staging(), pending_sidecar->token, pending_sidecar->made);
        own.forget(pending_sidecar->path);
        pending_sidecar.reset();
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

// The run's own staged file of a plan row: the file its record names, still that very file.
std::optional<fs::path> staged_by_run(catalog::Connection& conn, int64_t plan_id, int64_t row_id) {
    const auto paths = recorded_places(conn, plan_id, row_id);
    OwnFiles own(conn);
    for (const auto& p : paths)
        if (own.is_own_placed(p)) return p;
    return std::nullopt;
}

}  // namespace

void remove_staged_files(catalog::Connection& conn, int64_t plan_id, const fs::path& folder) {
    const auto paths = recorded_places(conn, plan_id);
    OwnFiles own(conn);
    for (const fs::path& path : paths) (void)own.remove_own(path);
    // Only an empty folder goes.
    (void)file_acts::remove_empty_folder(folder);
}

bool remove_staged_file(catalog::Connection& conn, const fs::path& path) { return OwnFiles(conn).remove_own(path); }

std::vector<std::string> end_staging_of_ended_imports(catalog::Connection& conn) {
    std::vector<std::string> notes;
    struct Ended {
        int64_t plan_id = 0;
        std::string archive;  // where the plan's archive was; empty when the plan is gone
    };
    std::vector<Ended> ended;
    {
        auto st = conn.prepare(
            "SELECT DISTINCT json_extract(s.payload, '$.plan_id') AS plan, COALESCE(json_extract(p.source_json, "
            "'$.path'), '') FROM file_intents s LEFT JOIN dup_plans p ON p.id=json_extract(s.payload, '$.plan_id') "
            "WHERE s.kind='import_archive_entry' AND (p.id IS NULL OR p.phase IN ('done','abandoned')) ORDER BY plan");
        if (!st) return notes;  // no entry was ever staged here
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            ended.push_back({st->column_int(0), st->column_text(1)});
        }
    }
    for (const Ended& e : ended) {
        auto paths = recorded_places(conn, e.plan_id);
        std::sort(paths.begin(), paths.end());
        if (paths.empty()) continue;
        OwnFiles own(conn);
        if (!e.archive.empty() && core::is_plain_file(fs::path(e.archive))) {
            std::size_t removed = 0;
            for (const auto& path : paths)
                if (own.remove_own(path)) ++removed;
            (void)file_acts::remove_empty_folder(paths.front().parent_path());
            notes.push_back(fmt::format("removed {} of {} entries an import that can no longer go on had taken out of "
                                        "{} (the archive still holds them)",
                                        removed, paths.size(), e.archive));
            continue;
        }
        std::size_t kept = 0;
        for (const auto& path : paths) {
            // A file cut short while it was taken out is no copy of anything: it goes.
            if (!own.is_own_placed(path)) {
                (void)own.remove_own(path);
                continue;
            }
            ++kept;
            own.forget(path);
        }
        if (kept == 0) continue;
        notes.push_back(fmt::format(
            "kept {} entries an import that can no longer go on had taken out of {} in {}: the archive is no longer "
            "there, so they are the only copies left; they are yours now, as any file there",
            kept, e.archive.empty() ? std::string("an archive") : e.archive, paths.front().parent_path().string()));
    }
    return notes;
}

namespace {

// The entries of every import that can no longer go on, at the one pass of the recorded acts;
// a live import's wait for its next Go.
void settle_entries_of_ended_imports(catalog::Connection& conn, const file_guard::Roots&, const settings::Settings&,
                                     const std::vector<move_intent::Intent>& intents, move_intent::Recovery& out) {
    if (intents.empty()) return;
    for (auto& line : end_staging_of_ended_imports(conn)) out.notes.push_back("import staging: " + line);
    if (const auto left = move_intent::pending_of(conn, {kArchiveEntryKind}))
        out.completed += std::max<int64_t>(0, static_cast<int64_t>(intents.size()) - static_cast<int64_t>(left->size()));
}

}  // namespace

void register_archive_entry_settler() {
    move_intent::register_launch_settler_together(std::string(kArchiveEntryKind), &settle_entries_of_ended_imports);
}

fs::path staging_folder_for_plan(const fs::path& staging, int64_t plan_id) {
    return staging / fmt::format("plan-{}", plan_id);
}

StageOutcome stage_archive_for_go(catalog::Connection& conn, int64_t plan_id, const fs::path& archive,
                                  const fs::path& library_root, const fs::path& folder, int64_t reserve,
                                  const core::SharedFlag& stop, const core::SharedFlag& pause,
                                  const StageReport& report) {
    auto failed = [](std::string why) { return StageOutcome{std::nullopt, jobs::JobOutcome::failed(std::move(why))}; };

    if (!core::is_plain_file(archive))
        return failed(fmt::format(
            "Nothing was done: the archive this plan was made from is not at {} any more, so there is nothing to "
            "import from. Put it back and press Go again, or add it to the queue again and scan it afresh.",
            core::utf8_lossy(archive.string())));

    OwnFiles(conn).settle_left_over();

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
                // Only the run's own staged file is taken again: the one its record names,
                // still that very file, of the row's length.
                if (auto have = staged_by_run(conn, plan_id, e.row_id)) {
                    std::error_code ec;
                    if (static_cast<int64_t>(fs::file_size(*have, ec)) == e.size && !ec) {
                        e.staged = true;
                        s.staged_before[e.row_id] = *have;
                    }
                }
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
        // Walked from the library: never a library's own folder again (a library deleted under the
        // run), never through a link put on the way inside it.
        if (auto made = library::make_folder_in_library(library_root, folder); !made)
            return failed(fmt::format(
                "Nothing was done: Orrerium could not make the folder it takes archive entries out into ({}): {}",
                core::utf8_lossy(folder.string()), made.error()));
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
    s.settle_sidecar();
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
                auto copy = s.own.claim(
                    [&](int attempt) {
                        return folder / (attempt == 0 ? fmt::format("{}-{}.{}", stem, written, ext)
                                                      : fmt::format("{}-{}-{}.{}", stem, written, attempt, ext));
                    },
                    plan_id, std::nullopt);
                if (!copy || !s.own.copy(file, *copy, it->second.fingerprint)) continue;
                file = copy->path;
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
        if (!claimed.count(name)) (void)s.own.remove_own(sidecar.path);

    s.publish();
    out.staging_folder = folder;
    out.entries = std::move(s.rows);
    out.staged_rows = s.staged_rows;
    out.staged_bytes = s.staged_bytes;
    out.companions_staged = written;
    return StageOutcome{std::move(out), {}};
}

}  // namespace importplan
