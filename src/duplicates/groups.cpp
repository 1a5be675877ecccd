/*
 * Turns stored perceptual and content hashes into rows of `dup_groups` and `dup_members`, and
 * reads those rows back for other code. A rebuild drops the open similar sets, loads the
 * fingerprinted photos, joins look-alike pairs by union-find, writes one group per cluster and
 * then remakes the open exact groups from the archived copies. Photos travel through it as
 * positions in one list ordered by id, so the hash list given to the clustering and the photo list
 * used for writing must stay parallel. Groups the user has closed are not deleted: they are read
 * as decisions the new groups must respect.
 */
#include "duplicates/groups.h"

#include <algorithm>
#include <bit>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/filekinds.h"
#include "imaging/decode.h"
#include "imaging/glance.h"
#include "imaging/phash.h"
#include "library/thumbnails.h"
#include "settings/change.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace groups {

namespace {

namespace fs = std::filesystem;
using core::Json;

// What the rebuild needs of one photo without asking the catalog again: the hashes find and
// measure pairs, while the name, capture time and RAW flag decide whether two photos are one shot
// in two formats.
struct HashedPhoto {
    int64_t id = 0;
    uint64_t hash = 0;
    // Empty when the row has no orientation blob; the photo is then compared without orientation
    // hashes.
    std::optional<umbra::OrientationHashes> orientations;
    std::string original_name;
    std::string taken_at;
    std::optional<int64_t> subsec_ms;
    bool raw_linked = false;
};

// Every photo with a fingerprint, but for pictures known to be too small for one: a catalog
// written before such pictures lost their fingerprint may still hold one for them.
Result<std::vector<HashedPhoto>> hashed_photos(catalog::Connection& conn) {
    // A side that is not recorded counts as exactly the minimum, so a photo of unknown size is
    // kept while one known to be too small on either side is left out. The order by id matters
    // later: it makes the first position of every cluster its lowest photo id.
    auto st = conn.prepare(
        "SELECT id, phash, original_name, taken_at, subsec_ms, raw_linked, phash_orientations FROM photos WHERE phash "
        "IS NOT NULL\n"
        "             AND COALESCE(width, ?1) >= ?1 AND COALESCE(height, ?1) >= ?1 ORDER BY id");
    if (!st) return fail(st.error());
    st->bind(1, static_cast<int64_t>(phash::kMinLookalikeSide));
    std::vector<HashedPhoto> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read the photos with a perceptual hash: {}", row.error()));
        if (!*row) return out;
        // SQLite integers are signed, so a hash with its top bit set is stored as a negative
        // number. The cast restores the bits: a stored -1 becomes a hash of 64 ones.
        HashedPhoto p{st->column_int(0), static_cast<uint64_t>(st->column_int(1)), std::nullopt, st->column_text(2),
                      st->column_text(3), st->column_opt_int(4), st->column_int(5) != 0};
        if (!st->is_null(6)) p.orientations = phash::orientations_of_blob(st->column_blob(6), p.hash);
        out.push_back(std::move(p));
    }
}

// The pairs of photos the user kept side by side when closing a look-alike set, lower id
// first. The two are a decision already made: a rebuild does not offer them as a set again,
// though either may join a new set with a photo that arrived since.
Result<std::set<std::pair<int64_t, int64_t>>> kept_together(catalog::Connection& conn) {
    // Joining a group's members to themselves with `b.photo_id > a.photo_id` gives each pair once,
    // lower id first, and drops members that have no photo id. A closed set that kept photos 3, 5
    // and 9 yields (3,5), (3,9) and (5,9).
    auto st = conn.prepare(
        "SELECT DISTINCT a.photo_id, b.photo_id FROM dup_members a JOIN dup_members b ON b.group_id = a.group_id AND "
        "b.photo_id > a.photo_id JOIN dup_groups g ON g.id = a.group_id WHERE g.kind='similar' AND g.resolved_at IS "
        "NOT NULL AND a.kept=1 AND b.kept=1");
    if (!st) return fail(st.error());
    std::set<std::pair<int64_t, int64_t>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read the look-alike sets you kept whole: {}", row.error()));
        if (!*row) return out;
        out.emplace(st->column_int(0), st->column_int(1));
    }
}

// Union-find over positions, with path compression.
struct Clusters {
    // A position whose parent is itself is the root of its cluster; at the start each position is
    // its own root.
    std::vector<std::size_t> parent;
    explicit Clusters(std::size_t n) : parent(n) {
        for (std::size_t i = 0; i < n; ++i) parent[i] = i;
    }
    std::size_t find(std::size_t x) {
        std::size_t root = x;
        while (parent[root] != root) root = parent[root];
        // Points every position on the walked path straight at the root, so later lookups are
        // short. With 0 under 1 and 1 under 2, `find(0)` answers 2 and leaves 0 directly under 2.
        while (parent[x] != root) {
            const std::size_t next = parent[x];
            parent[x] = root;
            x = next;
        }
        return root;
    }
};

bool is_raw_jpeg_pair(const HashedPhoto& a, const HashedPhoto& b) {
    // The linked flag is passed along with the extension, as a photo can be a RAW file by either.
    auto side = [](const HashedPhoto& p) {
        return catalog::CaptureSide{
            p.original_name, p.taken_at, p.subsec_ms,
            decode::is_raw_extension(p.raw_linked, core::lower_after_last_dot(p.original_name))};
    };
    return catalog::same_capture_moment(side(a), side(b));
}

// Inserts a group row and answers its id.
Result<int64_t> insert_group(catalog::Connection& conn, std::string_view sql, auto bind) {
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    bind(*st);
    // The row id must be read right after this insert: another insert on the same connection would
    // replace it.
    if (auto ran = st->run(); !ran) return fail(ran.error());
    return conn.last_insert_rowid();
}

// Writes one similar group and its members. `photo_row` is the caller's prepared select, reused
// for every cluster, and its columns are read here by position: size, width, height, taken_at,
// source_path, raw_linked. Changing that select means changing the binds below.
Status make_similar_group(catalog::Connection& conn, catalog::Statement& photo_row, const std::vector<HashedPhoto>& photos,
                          const std::vector<std::size_t>& cluster, int64_t threshold) {
    auto group = insert_group(conn, "INSERT INTO dup_groups(kind, threshold, created_job_id) VALUES ('similar', ?1, NULL)",
                              [&](catalog::Statement& st) { st.bind(1, threshold); });
    if (!group) return fail(group.error());
    // The lowest id of the cluster. Its hashes come from the list in memory, so the other members
    // can be measured against it even if its own row has gone meanwhile.
    const HashedPhoto& reference = photos[cluster.front()];
    auto member = conn.prepare(
        "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, source_path, likeness, "
        "is_raw_linked) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    if (!member) return fail(member.error());
    for (const std::size_t i : cluster) {
        const HashedPhoto& p = photos[i];
        photo_row.reset();
        photo_row.bind(1, p.id);
        auto found = photo_row.step();
        if (!found) return fail(found.error());
        if (!*found) continue;  // gone since it was read
        member->reset();
        member->bind(1, *group).bind(2, p.id).bind(3, photo_row.column_int(0));
        member->bind(4, photo_row.column_opt_int(1)).bind(5, photo_row.column_opt_int(2));
        member->bind(6, core::lower_after_last_dot(p.original_name))
            .bind(7, photo_row.column_text(3))
            .bind(8, photo_row.column_text(4));
        // Measured to the first member whichever orientation wins, as the pairs were found.
        const unsigned distance =
            phash::fingerprint_distance(p.hash, p.orientations, reference.hash, reference.orientations);
        member->bind(9, static_cast<int64_t>(umbra::likeness_of_distance(distance)));
        member->bind(10, photo_row.column_int(5));
        if (auto ran = member->run(); !ran) return fail(ran.error());
    }
    return {};
}

Json clustering_detail() {
    Json detail = Json::object();
    detail["phase"] = "clustering";
    return detail;
}

// Step 9 and 10: the open exact groups, made again from the archived copies' hashes.
Status rebuild_exact_groups(catalog::Connection& conn) {
    // Members go first because they are found through their group rows; with the groups deleted
    // first the subquery would match nothing and the member rows would stay behind.
    if (auto dropped = conn.exec(
            "DELETE FROM dup_members WHERE group_id IN (SELECT id FROM dup_groups WHERE kind='exact' AND resolved_at IS "
            "NULL); DELETE FROM dup_groups WHERE kind='exact' AND resolved_at IS NULL;");
        !dropped)
        return dropped;
    std::vector<std::string> hashes;
    {
        // One exact group is made per distinct archived hash, so photos sharing a hash that no
        // archived copy has get no group here.
        auto st = conn.prepare("SELECT DISTINCT hash FROM duplicates");
        if (!st) return fail(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return fail(fmt::format("Orrerium could not read the archived duplicates' hashes: {}", row.error()));
            if (!*row) break;
            hashes.push_back(st->column_text(0));
        }
    }
    // The one statement here whose failure to prepare is tolerated: hashes are then handled as if
    // no closed group existed for them.
    auto settled = conn.prepare(
        "SELECT COUNT(*) FROM dup_groups WHERE kind='exact' AND key_hash=?1 AND resolved_at IS NOT NULL");
    auto photo = conn.prepare(
        "SELECT id, size, width, height, taken_at, source_path, raw_linked, original_name FROM photos WHERE hash=?1 "
        "LIMIT 1");
    if (!photo) return fail(photo.error());
    auto photo_member = conn.prepare(
        "INSERT INTO dup_members(group_id, photo_id, bytes, width, height, format, taken_at, source_path, likeness, "
        "is_raw_linked) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,100,?9)");
    if (!photo_member) return fail(photo_member.error());
    auto copies = conn.prepare("SELECT id, size, original_name, source_path, raw_linked FROM duplicates WHERE hash=?1");
    if (!copies) return fail(copies.error());
    // The placeholders are numbered out of order: ?9 is taken_at, ?7 the source path and ?8 the
    // RAW flag. The binds below go by number, not by column position.
    auto copy_member = conn.prepare(
        "INSERT INTO dup_members(group_id, duplicate_id, bytes, width, height, format, taken_at, source_path, likeness, "
        "is_raw_linked) VALUES (?1,?2,?3,?4,?5,?6,?9,?7,100,?8)");
    if (!copy_member) return fail(copy_member.error());

    for (const auto& hash : hashes) {
        // A hash with a closed exact group is not offered again, even if further copies of it were
        // archived since.
        if (settled) {
            settled->reset();
            settled->bind(1, hash);
            // A count that cannot be read leaves the hash unsettled.
            if (auto row = settled->step(); row && *row && settled->column_int(0) > 0) continue;
        }
        auto group = insert_group(conn, "INSERT INTO dup_groups(kind, key_hash) VALUES ('exact', ?1)",
                                  [&](catalog::Statement& st) { st.bind(1, hash); });
        if (!group) return fail(group.error());

        // Taken from the library photo and given to the archived copies too, since an equal hash
        // means equal content. Without such a photo the copies get no dimensions and an empty
        // capture time, and the group holds archived copies only.
        std::optional<int64_t> width, height;
        std::string taken_at;
        photo->reset();
        photo->bind(1, hash);
        if (auto row = photo->step(); row && *row) {
            width = photo->column_opt_int(2);
            height = photo->column_opt_int(3);
            taken_at = photo->column_text(4);
            photo_member->reset();
            photo_member->bind(1, *group).bind(2, photo->column_int(0)).bind(3, photo->column_int(1));
            photo_member->bind(4, width).bind(5, height).bind(6, core::lower_after_last_dot(photo->column_text(7)));
            photo_member->bind(7, taken_at).bind(8, photo->column_text(5)).bind(9, photo->column_int(6));
            if (auto ran = photo_member->run(); !ran) return fail(ran.error());
        }

        copies->reset();
        copies->bind(1, hash);
        for (;;) {
            auto row = copies->step();
            if (!row) return fail(fmt::format("Orrerium could not read the copies matching hash {}: {}", hash, row.error()));
            if (!*row) break;
            copy_member->reset();
            copy_member->bind(1, *group).bind(2, copies->column_int(0)).bind(3, copies->column_int(1));
            copy_member->bind(4, width).bind(5, height).bind(6, core::lower_after_last_dot(copies->column_text(2)));
            copy_member->bind(7, copies->column_text(3)).bind(8, copies->column_int(4)).bind(9, taken_at);
            if (auto ran = copy_member->run(); !ran) return fail(ran.error());
        }
    }
    return {};
}

}  // namespace

std::optional<std::vector<std::vector<std::size_t>>> cluster_hashes(
    std::span<const std::pair<int64_t, uint64_t>> hashes, int64_t threshold,
    const std::function<bool(std::size_t done)>& checkpoint, const std::function<bool(int64_t, int64_t)>& settled) {
    // Without orientation hashes, each photo is looked up by its stored hash alone.
    std::vector<Fingerprinted> photos;
    photos.reserve(hashes.size());
    for (const auto& [id, hash] : hashes) photos.push_back({id, hash, std::nullopt});
    return cluster_hashes(photos, threshold, checkpoint, settled);
}

std::optional<std::vector<std::vector<std::size_t>>> cluster_hashes(
    std::span<const Fingerprinted> photos, int64_t threshold, const std::function<bool(std::size_t done)>& checkpoint,
    const std::function<bool(int64_t, int64_t)>& settled) {
    const std::size_t n = photos.size();
    // An index of this call only, of the stored hashes: the program's shared one is neither
    // read nor changed.
    umbra::PhashIndex index;
    // Maps the ids the index answers back to positions in `photos`. Ids must be unique: `emplace`
    // keeps the first position of a repeated one.
    std::unordered_map<int64_t, std::size_t> position;
    position.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        index.insert(photos[i].id, photos[i].hash);
        position.emplace(photos[i].id, i);
    }
    // Clamped before narrowing, as a bare cast would wrap: 300 becomes 255 rather than 44, and -1
    // becomes 0 rather than 255.
    const auto min_likeness = static_cast<uint8_t>(std::clamp<int64_t>(threshold, 0, 255));
    Clusters clusters(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Asked at positions 0, 512, 1024 and so on. A refusal drops the partial clusters and
        // answers none, which differs from the empty list given when nothing resembles anything;
        // with no photos it is not asked at all.
        if (i % 512 == 0 && checkpoint && !checkpoint(i)) return std::nullopt;
        const Fingerprinted& p = photos[i];
        // Asked by its eight orientation hashes, a photo finds a copy whose smallest hash is
        // another orientation's; the copy, asked by its own hash alone, may not find the photo
        // back, so a pair is joined from whichever side finds it.
        for (const auto& hit : lookalike_index::lookalikes_of(index, p.hash, p.orientations, min_likeness)) {
            // The index holds every photo of the call, so a photo also finds itself.
            if (hit.id == p.id) continue;
            // Ids are passed lower first, the order in which the kept pairs are stored. Only the
            // direct join is refused: with 3 and 5 settled, a photo 9 that matches both still
            // brings all three into one cluster.
            if (settled && settled(std::min(p.id, hit.id), std::max(p.id, hit.id))) continue;
            const std::size_t a = clusters.find(i), b = clusters.find(position.at(hit.id));
            // Joins root to root, so whole clusters merge and not just the two photos.
            if (a != b) clusters.parent[a] = b;
        }
    }
    // Walking positions upwards keeps each cluster's members in input order. The order of the
    // clusters themselves follows the hash map and is not fixed.
    std::unordered_map<std::size_t, std::vector<std::size_t>> by_root;
    for (std::size_t i = 0; i < n; ++i) by_root[clusters.find(i)].push_back(i);
    std::vector<std::vector<std::size_t>> out;
    for (auto& [root, members] : by_root)
        if (members.size() > 1) out.push_back(std::move(members));
    return out;
}

jobs::JobOutcome rebuild_similar_groups(RescanInputs& in) {
    const int64_t t = std::clamp(in.threshold, kMinThreshold, kMaxThreshold);

    // Sets with a note survive along with the closed ones; only open sets without a note are made
    // anew.
    if (auto dropped = in.conn.exec(
            "DELETE FROM dup_members WHERE group_id IN (SELECT id FROM dup_groups WHERE kind='similar' AND resolved_at "
            "IS NULL AND note=''); DELETE FROM dup_groups WHERE kind='similar' AND resolved_at IS NULL AND note='';");
        !dropped)
        return jobs::JobOutcome::failed(dropped.error());

    auto photos = hashed_photos(in.conn);
    if (!photos) return jobs::JobOutcome::failed(photos.error());
    const std::size_t n = photos->size();

    std::vector<Fingerprinted> hashes;
    hashes.reserve(n);
    for (const auto& p : *photos) hashes.push_back({p.id, p.hash, p.orientations});
    auto decided = kept_together(in.conn);
    if (!decided) return jobs::JobOutcome::failed(decided.error());
    // From 97 up the hash only proposes pairs and the closer look of the two thumbnails
    // decides: two frames of a burst that hash alike are not set together, and at 97 and 98
    // a copy a few bits further off (a heavy re-save, a small crop) is, when the pictures
    // show it to be the same photograph changed.
    const bool looked_at = t >= kLookedAtFrom;
    // At 99 and above the threshold itself proposes the pairs and the look can only reject some;
    // below the looked-at range the hash decides alone.
    const int64_t proposed = looked_at && t <= 98 ? kLookedAtReach : t;
    std::unordered_map<int64_t, std::size_t> at;
    for (std::size_t i = 0; i < n; ++i) at.emplace(hashes[i].id, i);
    const file_guard::Roots roots = file_guard::Roots::of(in.root, in.settings);
    // Keeps failed loads too, as an empty value, so each thumbnail is asked for at most once in a
    // run however many pairs its photo is in.
    std::unordered_map<int64_t, std::optional<umbra::Looks>> looks;
    const auto look_of = [&](int64_t id) -> const std::optional<umbra::Looks>& {
        auto it = looks.find(id);
        if (it == looks.end()) it = looks.emplace(id, glance::of_photo_thumbnail(in.conn, roots, id)).first;
        return it->second;
    };
    // True means the pair is not joined. The user's decisions come first, which also spares
    // loading thumbnails for those pairs.
    const auto kept_apart = [&](int64_t lower, int64_t higher) {
        if (decided->contains({lower, higher})) return true;
        if (!looked_at) return false;
        const Fingerprinted& a = hashes[at.at(lower)];
        const Fingerprinted& b = hashes[at.at(higher)];
        const auto likeness =
            umbra::likeness_of_distance(phash::fingerprint_distance(a.hash, a.orientations, b.hash, b.orientations));
        // Holding both references is sound: adding the second entry to an `unordered_map` may
        // rehash it but does not move the first.
        const auto& la = look_of(lower);
        // A pair proposed by the wider reach still has to meet the user's threshold when it cannot
        // be looked at: at threshold 98, a likeness of 97 keeps it apart.
        const auto& lb = look_of(higher);
        // Without both thumbnails the hash decides, as far as the threshold reaches.
        if (!la || !lb) return likeness < t;
        return umbra::compare_looks(*la, *lb).likeness == umbra::Likeness::Different;
    };
    // Records why the checkpoint refused, since the clustering answers none for a stop and a pause
    // alike. A stop wins when both are set.
    enum class Flag { None, Stop, Pause } seen = Flag::None;
    const auto clusters = cluster_hashes(
        hashes, proposed,
        [&](std::size_t done) {
            if (in.stop && in.stop->load()) seen = Flag::Stop;
            else if (in.pause && in.pause->load()) seen = Flag::Pause;
            else in.progress.report(done, n, clustering_detail());
            return seen == Flag::None;
        },
        kept_apart);
    if (seen == Flag::Stop) return jobs::JobOutcome::cancelled(clustering_detail());
    if (seen == Flag::Pause || !clusters) return jobs::JobOutcome::paused(clustering_detail());

    auto photo_row = in.conn.prepare(
        "SELECT size, width, height, taken_at, COALESCE(source_path,''), raw_linked FROM photos WHERE id=?1");
    if (!photo_row) return jobs::JobOutcome::failed(photo_row.error());
    int64_t made = 0;
    for (const auto& cluster : *clusters) {
        // A RAW file and its JPEG of one shot are no choice between duplicates. The test is for
        // clusters of exactly two; with a third look-alike the set is written whole, pair
        // included.
        if (cluster.size() == 2 && is_raw_jpeg_pair((*photos)[cluster[0]], (*photos)[cluster[1]])) continue;
        if (auto written = make_similar_group(in.conn, *photo_row, *photos, cluster, t); !written)
            return jobs::JobOutcome::failed(written.error());
        ++made;
    }

    // Exact groups do not depend on the threshold, and they are not part of the `similar_groups`
    // count below.
    if (auto exact = rebuild_exact_groups(in.conn); !exact) return jobs::JobOutcome::failed(exact.error());

    Json result = Json::object();
    result["similar_groups"] = made;
    result["threshold"] = t;
    return jobs::JobOutcome::done(std::move(result));
}

Result<std::vector<catalog::GroupMemberRow>> load_group_members(catalog::Connection& conn, int64_t group_id) {
    // `map_wide_photo_row` takes the whole row, so this column list and that function must change
    // together. The left joins keep members whose photo or archived copy is gone, with empty text
    // for the joined paths, name and hash. Ordering by member id gives the order of insertion: in
    // an exact group, the library photo before its archived copies.
    auto st = conn.prepare(
        "SELECT m.id, m.photo_id, m.duplicate_id, m.bytes, m.width, m.height, m.format, m.taken_at, m.source_path, "
        "m.likeness, m.is_raw_linked, COALESCE(p.rel_path,''), COALESCE(p.original_abs_path,''), "
        "COALESCE(d.archive_path,''), COALESCE(p.hash, COALESCE(d.hash,'')), COALESCE(p.original_name, "
        "COALESCE(d.original_name,'')), p.subsec_ms, m.kept FROM dup_members m LEFT JOIN photos p ON p.id = m.photo_id "
        "LEFT JOIN duplicates d ON d.id = m.duplicate_id WHERE m.group_id = ?1 ORDER BY m.id");
    if (!st) return fail(st.error());
    st->bind(1, group_id);
    std::vector<catalog::GroupMemberRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return out;
        auto member = catalog::map_wide_photo_row(*st);
        if (!member) return fail(member.error());
        out.push_back(std::move(*member));
    }
}

Result<std::vector<int64_t>> unresolved_group_ids(catalog::Connection& conn,
                                                  const std::optional<std::vector<int64_t>>& given) {
    // A given list is used as it stands, even when empty or naming closed groups; only its absence
    // means every open group without a note.
    if (given) return *given;
    auto st = conn.prepare("SELECT id FROM dup_groups WHERE resolved_at IS NULL AND note=''");
    if (!st) return fail(fmt::format("Orrerium could not read the unresolved duplicate groups: {}", st.error()));
    std::vector<int64_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(fmt::format("Orrerium could not read the unresolved duplicate groups: {}", row.error()));
        if (!*row) return out;
        out.push_back(st->column_int(0));
    }
}

file_guard::Roots thumbnail_dirs(const fs::path& library_root, const settings::Settings& s) {
    return file_guard::Roots::of(library_root, s);
}

std::optional<fs::path> thumbnail_for_hash(catalog::Connection& conn, const file_guard::Roots& roots,
                                           std::string_view hash) {
    return library::shown_thumbnail_of_content(conn, roots, hash);
}

// Adds no command; it only installs the reset hook. The clustering above builds an index of its
// own and does not depend on it.
void register_commands(command::CommandTable& /*table*/) {
    // Another library becoming the current one empties the shared index: its ids would name
    // that library's photos.
    settings::install_lookalike_reset([](command::State&) { lookalike_index::reset_index(lookalike_index::process_index()); });
}

}  // namespace groups
