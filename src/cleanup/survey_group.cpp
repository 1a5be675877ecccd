// Surveying one duplicate group into a cleanup plan.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cleanup/survey_phase.h"
#include "core/filekinds.h"
#include "core/paths.h"
#include "core/text.h"
#include "duplicates/conflicts.h"
#include "duplicates/groups.h"
#include "importplan/plan_model.h"
#include "library/derived_copies.h"
#include "platform/digest.h"
#include "sidecars/sidecar_record.h"
#include "sidecars/sidecars.h"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRawCompanionRefusal =
    "this is the photographer's own RAW file, linked and never owned by Orrerium — it is listed so the catalog knows "
    "where it is, and it is never acted on";

struct Tier {
    std::string_view role;
    std::string_view folder;  // below a working folder
    bool hash_named;
};
constexpr std::array<Tier, 6> kTiers{{{"thumb", "thumbs", true},
                                      {"daily", "derived/daily", true},
                                      {"hq", "derived/hq", true},
                                      {"screen", "derived/screen", true},
                                      {"full", "derived/full", true},
                                      {"enhanced", "derived/enhanced", false}}};

struct SidecarRow {
    std::optional<int64_t> photo_id;
    std::optional<int64_t> dup_id;
    std::string rel_path;
    std::string spelling;
    int64_t bytes = 0;
    int64_t mtime_ns = 0;
    bool shared = false;
};

// One group's survey, made for the group and dropped after it.
struct GroupSurvey {
    catalog::Connection& conn;
    const fs::path& root;
    int64_t plan_id;
    int64_t group_id;
    std::optional<int64_t> kept_photo;
    std::vector<importplan::NewPlanRow> rows;
    std::vector<SidecarRow> sidecars;
    std::map<std::string, int64_t> dirs;
    // Files already listed in this group, by their plan path. Names compare exactly: two
    // files whose names differ only in letter case are two files.
    std::set<std::string> listed;
    std::vector<std::pair<int64_t, int64_t>> meta_checks;  // (member id, kept photo id)
};

int64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

// The plan path of a file: its folder as the plan keeps it, "/", its name.
std::string plan_path_text(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Lists one file of a member; false when it was already listed in the group or has no name
// or folder.
Result<bool> list_plan_file(GroupSurvey& g, std::string_view role, const fs::path& file, int64_t member_id,
                            std::optional<int64_t> photo_id, std::optional<int64_t> dup_id,
                            std::optional<std::string> hash, std::optional<int64_t> bytes = std::nullopt) {
    const auto split = sidecars::split_folder_and_name(g.root, file);
    if (!split) return false;
    const auto& [folder, name] = *split;
    if (!g.listed.insert(plan_path_text(folder, name)).second) return false;
    int64_t dir_id = 0;
    if (auto cached = g.dirs.find(folder); cached != g.dirs.end()) {
        dir_id = cached->second;
    } else {
        auto interned = importplan::intern_plan_dir(g.conn, g.plan_id, folder);
        if (!interned) return fail(std::move(interned.error()));
        dir_id = *interned;
        g.dirs.emplace(folder, dir_id);
    }
    importplan::NewPlanRow row;
    row.group_id = g.group_id;
    row.member_id = member_id;
    row.photo_id = photo_id;
    row.dup_id = dup_id;
    row.steward_photo_id = g.kept_photo;
    row.role = std::string(role);
    row.dir_id = dir_id;
    row.name = name;
    row.bytes = bytes ? *bytes : size_or_zero(file);
    row.hash = std::move(hash);
    g.rows.push_back(std::move(row));
    return true;
}

bool ends_with_xmp(std::string_view name) {
    if (name.size() < 4) return false;
    return core::ascii_lower(name.substr(name.size() - 4)) == ".xmp";
}

// The content hash of a side file the catalog has no row for, recorded on its plan row; none
// when it cannot be read.
std::optional<std::string> content_of(const fs::path& file) {
    auto digest = platform::blake3_file(file);
    if (!digest) return std::nullopt;
    return *digest;
}

// Records and lists the XMP sidecar of a file, when it has one: the one the catalog pairs with
// the member's photo (its companion row names it, whatever its name), else the one at its name
// that no row records. A file at its side-file name that a row records is another photo's, and
// never goes after this copy.
Result<bool> list_sidecar(GroupSurvey& g, const fs::path& file, int64_t member_id, std::optional<int64_t> photo_id,
                          std::optional<int64_t> dup_id) {
    const auto paired = sidecar_record::photo_sidecar(g.conn, photo_id.value_or(0), file);
    if (!paired) return false;
    const std::optional<fs::path> sidecar = paired->path;
    const auto split = sidecars::split_folder_and_name(g.root, *sidecar);
    if (!split) return false;
    SidecarRow row;
    row.photo_id = photo_id;
    row.dup_id = dup_id;
    row.rel_path = plan_path_text(split->first, split->second);
    const std::string own = sidecar->filename().string();
    const std::string photo_name = file.filename().string();
    row.spelling = own.size() == photo_name.size() + 4 && own.starts_with(photo_name) && ends_with_xmp(own) ? "full"
                                                                                                          : "stem";
    row.shared = sidecars::stem_shared_in_folder(file);
    struct stat st{};
    if (::stat(sidecar->c_str(), &st) == 0) {
        row.bytes = static_cast<int64_t>(st.st_size);
        if (st.st_mtim.tv_sec >= 0)
            row.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    g.sidecars.push_back(std::move(row));
    // What the sidecar holds: as its row records it, else as the plan looks at it. The sweep
    // sends it after its copy only while it still holds that.
    if (const auto recorded = sidecar_record::find(g.conn, *sidecar); recorded && recorded->provable())
        return list_plan_file(g, "sidecar", *sidecar, member_id, photo_id, dup_id, recorded->hash, recorded->bytes);
    return list_plan_file(g, "sidecar", *sidecar, member_id, photo_id, dup_id, content_of(*sidecar));
}

// A hash can name a file only when it is letters and digits: nothing in it may step out of
// the folder it is looked for in.
bool usable_hash(std::string_view hash) {
    return hash.size() >= 2 && std::all_of(hash.begin(), hash.end(), [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

std::optional<fs::path> hash_named_copy(const std::vector<fs::path>& working, const Tier& tier,
                                        const std::string& hash) {
    if (!tier.hash_named || !usable_hash(hash)) return std::nullopt;
    const std::string bucket = hash.substr(0, 2);
    for (const fs::path& w : working) {
        std::vector<fs::path> spellings{w / tier.folder / bucket / (hash + ".jpg")};
        if (tier.role == "full") spellings.push_back(w / tier.folder / bucket / (hash + ".camera.jpg"));
        for (const fs::path& candidate : spellings)
            if (core::is_plain_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// Lists the member's derived copies, tier by tier, counting how the catalog's rows and the
// files on disk agree.
Status list_derived(GroupSurvey& g, const std::vector<fs::path>& working, const catalog::GroupMemberRow& m,
                    SurveyStats& stats) {
    std::map<std::string, std::string, std::less<>> by_tier;
    if (m.photo_id) {
        const auto read_error = [](const std::string& e) {
            return fmt::format("Orrerium could not read this photo's derived files: {}", e);
        };
        auto st = g.conn.prepare("SELECT tier, rel_path FROM artifacts WHERE photo_id=?1");
        if (!st) return fail(read_error(st.error()));
        st->bind(1, *m.photo_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(read_error(row.error()));
            if (!*row) break;
            by_tier[st->column_text(0)] = st->column_text(1);
        }
    }
    for (const Tier& tier : kTiers) {
        const auto recorded = by_tier.find(tier.role);
        const auto hashed = hash_named_copy(working, tier, m.hash);
        // A copy the member's own artifacts row records is proven by that row; one another
        // photo's row records (photos of one content share a copy), by what that row recorded of
        // it. A file at a copy's name that no row records is listed with nothing to prove it by:
        // what it holds now says nothing of whose it is, so the sweep leaves it where it is.
        const auto list = [&](const fs::path& file) {
            const bool by_row = recorded != by_tier.end() &&
                                core::normalize_path(g.root / recorded->second) == core::normalize_path(file);
            if (by_row) return list_plan_file(g, tier.role, file, m.id, m.photo_id, m.duplicate_id, std::nullopt);
            const auto other = library::recorded_copy_at(g.conn, g.root, file, tier.role);
            return list_plan_file(g, tier.role, file, m.id, m.photo_id, m.duplicate_id,
                                  other ? other->content_hash : std::nullopt,
                                  other ? std::optional<int64_t>(other->bytes) : std::nullopt);
        };
        if (recorded == by_tier.end()) {
            if (hashed) {
                ++stats.file_without_row;
                if (auto listed = list(*hashed); !listed) return fail(std::move(listed.error()));
            } else if (!tier.hash_named) {
                ++stats.row_only_tier;
            }
            continue;
        }
        const fs::path row_file = g.root / recorded->second;
        if (core::is_plain_file(row_file)) {
            ++stats.agree;
            if (auto listed = list(row_file); !listed) return fail(std::move(listed.error()));
            if (!hashed || core::normalize_path(*hashed) == core::normalize_path(row_file)) continue;
            auto listed = list(*hashed);
            if (!listed) return fail(std::move(listed.error()));
            if (*listed) {
                ++stats.file_without_row;
                stats.note(fmt::format("{}: `artifacts` points at {} but the hash convention also has {} — two "
                                       "addressing schemes, both listed",
                                       tier.role, row_file.string(), hashed->string()));
            }
            continue;
        }
        ++stats.row_without_file;
        stats.note(fmt::format("{}: `artifacts` has a row for {} but the file is not there", tier.role,
                               row_file.string()));
        if (!hashed) continue;
        auto listed = list(*hashed);
        if (!listed) return fail(std::move(listed.error()));
        if (*listed) ++stats.file_without_row;
    }
    return {};
}

std::string no_crown_reason(conflicts::KeepPick::Kind kind) {
    using K = conflicts::KeepPick::Kind;
    switch (kind) {
        case K::NeedsBackfill: return "its dimensions have not been read";
        case K::UnsupportedFormat: return "no installed codec can read its members";
        default: return "not one member's file is on disk";
    }
}

Status run_statement(catalog::Connection& conn, const char* sql, auto&&... binds) {
    auto st = conn.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    int index = 0;
    (st->bind(++index, binds), ...);
    return st->run();
}

// Stores the group's listing, replacing what an earlier attempt stored for it.
Status write_group(GroupSurvey& g, const std::vector<catalog::GroupMemberRow>& members) {
    // The metadata checks of members an earlier attempt listed go too, also of a member that
    // has left the group since: no check may stay behind for a copy the plan no longer has.
    if (auto done = run_statement(g.conn,
                                  "DELETE FROM dup_meta_scan WHERE plan_id=?1 AND member_id IN (SELECT member_id FROM "
                                  "dup_plan_files WHERE plan_id=?1 AND group_id=?2 AND member_id IS NOT NULL)",
                                  g.plan_id, g.group_id);
        !done)
        return done;
    if (auto done = run_statement(g.conn, "DELETE FROM dup_plan_files WHERE plan_id=?1 AND group_id=?2", g.plan_id,
                                  g.group_id);
        !done)
        return done;
    for (const auto& m : members)
        if (auto done = run_statement(g.conn, "DELETE FROM dup_meta_scan WHERE plan_id=?1 AND member_id=?2",
                                      g.plan_id, m.id);
            !done)
            return done;
    if (auto done = importplan::insert_plan_rows(g.conn, g.plan_id, g.rows); !done) return done;
    const bool has_raw = std::any_of(g.rows.begin(), g.rows.end(),
                                     [](const importplan::NewPlanRow& r) { return r.role == "raw_companion"; });
    if (has_raw)
        if (auto done = run_statement(g.conn,
                                      "UPDATE dup_plan_files SET action='keep', refusal=?3 WHERE plan_id=?1 AND "
                                      "group_id=?2 AND role='raw_companion'",
                                      g.plan_id, g.group_id, kRawCompanionRefusal);
            !done)
            return done;
    for (const SidecarRow& s : g.sidecars) {
        auto st = g.conn.prepare(
            "INSERT OR IGNORE INTO photo_sidecars(photo_id, dup_id, rel_path, spelling, bytes, mtime_ns, shared) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, s.photo_id)
            .bind(2, s.dup_id)
            .bind(3, s.rel_path)
            .bind(4, s.spelling)
            .bind(5, s.bytes)
            .bind(6, s.mtime_ns)
            .bind(7, int64_t{s.shared});
        if (auto done = st->run(); !done) return done;
    }
    for (const auto& [member, kept] : g.meta_checks)
        if (auto done = insert_meta_scan_row(g.conn, g.plan_id, member, kept); !done) return fail(std::move(done.error()));
    return {};
}

}  // namespace

Result<int64_t> insert_meta_scan_row(catalog::Connection& conn, int64_t plan_id, int64_t member_id,
                                     int64_t kept_photo_id) {
    if (auto done = run_statement(conn, "INSERT INTO dup_meta_scan(plan_id, member_id, steward_photo_id) VALUES (?1,?2,?3)",
                                  plan_id, member_id, kept_photo_id);
        !done)
        return fail(std::move(done.error()));
    return conn.last_insert_rowid();
}

Result<GroupTally> survey_group(catalog::Connection& conn, const file_guard::Roots& roots, const fs::path& library_root,
                                const std::vector<fs::path>& working, int64_t plan_id, int64_t group_id,
                                std::string_view rule, SurveyStats& stats) {
    std::string kind;
    {
        auto st = conn.prepare("SELECT kind FROM dup_groups WHERE id=?1");
        if (!st) return fail(std::move(st.error()));
        st->bind(1, group_id);
        auto row = st->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return fail(fmt::format("group {} is no longer in the catalog", group_id));
        kind = st->column_text(0);
    }
    auto members = groups::load_group_members(conn, group_id);
    if (!members) return fail(std::move(members.error()));
    if (members->empty()) {
        ++stats.groups_without_a_crown;
        stats.note(fmt::format("group {} has no members to link", group_id));
        return GroupTally{};
    }
    const auto candidates = conflicts::assess_member_files(conn, roots, *members, true);
    const auto pick = conflicts::pick_member_to_keep(rule, candidates, kind == "exact");
    if (pick.kind != conflicts::KeepPick::Kind::Chosen || pick.chosen >= members->size()) {
        ++stats.groups_without_a_crown;
        stats.note(fmt::format("group {} cannot be crowned yet ({}) — nothing is planned for it", group_id,
                               pick.kind == conflicts::KeepPick::Kind::Unproven ? pick.why : no_crown_reason(pick.kind)));
        return GroupTally{};
    }
    // Look-alikes are planned away only beside a copy that plainly stands for each of them:
    // a group holding an edit, an upscale or a turned re-encode of the camera's file is left
    // for a person, whatever the ranking crowned.
    if (kind != "exact" && rule != "largest" &&
        !conflicts::stands_for_every_copy(candidates, pick, conflicts::detail_look(conn, roots))) {
        ++stats.groups_without_a_crown;
        stats.note(fmt::format("group {} is left for you: its best copy may be an edit, an enlargement or a turned "
                               "copy of another — nothing is planned for it",
                               group_id));
        return GroupTally{};
    }

    GroupSurvey g{conn, library_root, plan_id, group_id, (*members)[pick.chosen].photo_id, {}, {}, {}, {}, {}};
    int64_t files = 0;
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& m = (*members)[i];
        const bool kept = i == pick.chosen;
        const std::string_view role = kept ? "original" : "duplicate";

        std::optional<fs::path> own;
        if (m.photo_id) {
            if (!m.rel_path.empty()) own = library_root / m.rel_path;
        } else {
            const std::string& other = m.is_raw_linked != 0 ? m.original_abs_path : m.archive_path;
            if (!other.empty()) own = fs::path(other);
        }
        if (own) {
            std::optional<std::string> hash;
            if (!m.hash.empty()) hash = m.hash;
            if (auto listed = list_plan_file(g, role, *own, m.id, m.photo_id, m.duplicate_id, hash); !listed)
                return fail(std::move(listed.error()));
            if (auto listed = list_sidecar(g, *own, m.id, m.photo_id, m.duplicate_id); !listed)
                return fail(std::move(listed.error()));
            files += 2;
        } else {
            stats.note(fmt::format("member {} of group {} has no file path in the catalog", m.id, group_id));
        }

        if (m.photo_id && m.is_raw_linked != 0 && !m.original_abs_path.empty()) {
            const fs::path raw(m.original_abs_path);
            if (auto listed = list_plan_file(g, "raw_companion", raw, m.id, m.photo_id, m.duplicate_id, std::nullopt);
                !listed)
                return fail(std::move(listed.error()));
            if (auto listed = list_sidecar(g, raw, m.id, m.photo_id, m.duplicate_id); !listed)
                return fail(std::move(listed.error()));
            files += 2;
        }

        if (!m.hash.empty()) {
            if (auto listed = list_derived(g, working, m, stats); !listed) return fail(std::move(listed.error()));
            files += static_cast<int64_t>(kTiers.size());
        }

        if (kept) continue;
        if (g.kept_photo) {
            g.meta_checks.emplace_back(m.id, *g.kept_photo);
        } else {
            stats.note(fmt::format("group {}'s best copy is an archived record, not a library photo — no metadata "
                                   "check is queued for member {}",
                                   group_id, m.id));
        }
    }

    if (auto written = write_group(g, *members); !written) return fail(std::move(written.error()));
    ++stats.groups_surveyed;
    stats.last_group_id = group_id;
    return GroupTally{static_cast<int64_t>(g.rows.size()), files};
}

}  // namespace cleanup
