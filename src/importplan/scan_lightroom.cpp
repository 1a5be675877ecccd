#include "importplan/scan_lightroom.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.h"
#include "importplan/commit_batch.h"
#include "lightroom/catalog_open.h"
#include "lightroom/catalog_reader.h"
#include "lightroom/lrcat.h"

namespace importplan {

namespace {

// Facts that make a Lightroom image worth a harvest row: people or a camera alone do not.
bool worth_harvesting(const lightroom::LrImage& image) {
    const auto& f = image.facts;
    return f.rating || (f.pick && *f.pick != 0) || f.color_label || !f.keywords.empty() || !f.collections.empty() ||
           f.caption || f.title || f.creator || f.copyright || f.gps_lat || f.capture_time || f.orientation ||
           f.edited || image.xmp;
}

std::string name_key(std::string_view file_name) {
    std::string key = match_key(file_name);
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

void add_note(LrScanSummary& s, const std::string& note) {
    if (s.notes.size() < kLightroomNotes && !core::trim_white_space(note).empty()) s.notes.push_back(note);
}

Result<int64_t> record_catalog(catalog::Connection& conn, int64_t plan_id, const std::string& catalog_path,
                               const std::string& version, int64_t images_seen, const std::string& note) {
    auto ins = conn.prepare(
        "INSERT OR REPLACE INTO lr_catalogs(plan_id, catalog_path, catalog_version, images_seen, images_matched, note) "
        "VALUES (?1,?2,?3,?4,0,?5)");
    if (!ins) return fail(ins.error());
    ins->bind(1, plan_id).bind(2, catalog_path).bind(3, version).bind(4, images_seen).bind(5, note);
    if (auto ran = ins->run(); !ran) return fail(ran.error());
    auto sel = conn.prepare("SELECT id FROM lr_catalogs WHERE plan_id=?1 AND catalog_path=?2");
    if (!sel) return fail(sel.error());
    sel->bind(1, plan_id).bind(2, catalog_path);
    auto row = sel->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("the Lightroom catalog " + catalog_path + " was not recorded");
    return sel->column_int(0);
}

bool known_catalog(catalog::Connection& conn, int64_t plan_id, const std::string& catalog_path) {
    auto st = conn.prepare("SELECT 1 FROM lr_catalogs WHERE plan_id=?1 AND catalog_path=?2 LIMIT 1");
    if (!st) return false;
    st->bind(1, plan_id).bind(2, catalog_path);
    auto row = st->step();
    return row && *row;
}

// Writes the catalog's harvest rows; the number written, or the error that ended it (rows
// written before it stay).
Result<int64_t> harvest(catalog::Connection& conn, int64_t plan_id, int64_t catalog_id,
                        const std::vector<lightroom::LrImage>& images) {
    auto ins = conn.prepare(
        "INSERT OR REPLACE INTO lr_harvest(plan_id, catalog_id, lr_image_id, path_key, tail_key, name_key, "
        "facts_json, xmp) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    if (!ins) return fail(ins.error());
    CommitBatch batch(conn);
    int64_t written = 0;
    std::optional<std::string> error;
    for (const auto& image : images) {
        if (!worth_harvesting(image)) continue;
        const std::string facts = image.facts.serialize();
        const std::string path = match_key(image.facts.lr_path);
        batch.begin();
        ins->reset();
        ins->bind(1, plan_id)
            .bind(2, catalog_id)
            .bind(3, image.lr_image_id)
            .bind(4, path)
            .bind(5, tail_key(path))
            .bind(6, name_key(image.facts.file_name))
            .bind(7, facts)
            .bind(8, image.xmp);
        if (auto ran = ins->run(); !ran) {
            error = ran.error();
            break;
        }
        ++written;
        if (auto ticked = batch.tick(); !ticked) {
            error = ticked.error();
            break;
        }
        if (written % 500 == 0)
            if (auto done = batch.finish(); !done) {
                error = done.error();
                break;
            }
    }
    if (auto done = batch.finish(); !done && !error) error = done.error();
    if (error) return fail(*error);
    return written;
}

std::string read_failure(std::string_view what, const std::string& error, bool prepared) {
    if (!prepared) return error;
    return "Orrerium could not read " + std::string(what) + ": " + error;
}

struct PlanFile {
    int64_t id = 0;
    std::string folder_key;
    std::string rel_dir;
    std::string name;
};

// Matches the plan's unmatched harvest rows; the number matched, or the sentence of what
// stopped it.
Result<int64_t> match_rows(LrScanInputs& in, bool& recount) {
    recount = false;
    std::unordered_map<std::string, std::vector<PlanFile>> by_name;
    {
        auto st = in.conn.prepare(
            "SELECT f.id, f.name, COALESCE(d.rel_dir,'') FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON d.id = "
            "f.dir_id WHERE f.plan_id=?1");
        if (!st) return fail(read_failure("this plan's files", st.error(), false));
        st->bind(1, in.plan_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(read_failure("this plan's files", row.error(), true));
            if (!*row) break;
            PlanFile f{st->column_int(0), {}, st->column_text(2), st->column_text(1)};
            // An archive's entry carries its folders in its name ("Trip/a.jpg" at the root):
            // the file's own name and folder are the last two parts of the whole path.
            const std::string whole = match_key(f.rel_dir.empty() ? f.name : f.rel_dir + "/" + f.name);
            const auto slash = whole.rfind('/');
            const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
            const std::string dir = slash == std::string::npos ? std::string() : whole.substr(0, slash);
            const auto up = dir.rfind('/');
            f.folder_key = up == std::string::npos ? dir : dir.substr(up + 1);
            by_name[name].push_back(std::move(f));
        }
    }
    if (by_name.empty()) return 0;

    struct Unmatched {
        int64_t id;
        std::string name_key, tail_key, facts;
    };
    std::vector<Unmatched> rows;
    {
        auto st = in.conn.prepare(
            "SELECT id, name_key, tail_key, facts_json FROM lr_harvest WHERE plan_id=?1 AND plan_file_id IS NULL");
        const char* what = "the Lightroom details found for this import";
        if (!st) return fail(read_failure(what, st.error(), false));
        st->bind(1, in.plan_id);
        for (;;) {
            auto row = st->step();
            if (!row) return fail(read_failure(what, row.error(), true));
            if (!*row) break;
            rows.push_back(Unmatched{st->column_int(0), st->column_text(1), st->column_text(2), st->column_text(3)});
        }
    }

    // A file's capture time is asked for once, however many catalog images name it.
    std::unordered_map<int64_t, std::optional<std::string>> captures;
    auto capture_of = [&](const PlanFile& f) -> const std::optional<std::string>& {
        if (auto it = captures.find(f.id); it != captures.end()) return it->second;
        std::optional<std::string> t = in.capture_of ? in.capture_of(f.rel_dir, f.name) : std::nullopt;
        if (t && t->size() > 19) t->resize(19);
        return captures.emplace(f.id, std::move(t)).first->second;
    };

    auto upd = in.conn.prepare("UPDATE lr_harvest SET plan_file_id=?2 WHERE id=?1");
    if (!upd) return fail(upd.error());
    CommitBatch batch(in.conn);
    int64_t matched = 0;
    for (const auto& r : rows) {
        const auto it = by_name.find(r.name_key);
        if (it == by_name.end()) continue;
        const auto facts = lrcat::LrFacts::deserialize(r.facts);
        if (!facts || !facts->capture_time) continue;
        const std::string taken = facts->capture_time->substr(0, 19);
        std::vector<const PlanFile*> same_moment;
        for (const auto& f : it->second)
            if (const auto& t = capture_of(f); t && *t == taken) same_moment.push_back(&f);
        const PlanFile* chosen = nullptr;
        if (same_moment.size() == 1) {
            chosen = same_moment.front();
        } else if (same_moment.size() > 1) {
            // The catalog's own folder decides, when exactly one of them lies in a folder of
            // that name.
            const std::string folder = r.tail_key.substr(0, r.tail_key.find('/'));
            int in_folder = 0;
            for (const PlanFile* f : same_moment)
                if (f->folder_key == folder) {
                    ++in_folder;
                    chosen = f;
                }
            if (in_folder != 1) chosen = nullptr;
        }
        if (!chosen) continue;
        batch.begin();
        upd->reset();
        upd->bind(1, r.id).bind(2, chosen->id);
        if (auto ran = upd->run(); !ran) {
            (void)batch.finish();
            return fail(ran.error());
        }
        ++matched;
        if (auto ticked = batch.tick(); !ticked) return fail(ticked.error());
        if (matched % 500 == 0)
            if (auto done = batch.finish(); !done) return fail(done.error());
    }
    if (auto done = batch.finish(); !done) return fail(done.error());
    recount = true;
    return matched;
}

}  // namespace

std::string match_key(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == '\\') c = '/';
    return core::ascii_lower(core::trim_white_space(s));
}

std::string tail_key(std::string_view path_key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path_key.size()) {
        const auto slash = path_key.find('/', start);
        const auto end = slash == std::string_view::npos ? path_key.size() : slash;
        if (end > start) parts.push_back(path_key.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::string(parts[0]);
    return std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
}

LrScanSummary find_catalogs(LrScanInputs& in) {
    LrScanSummary s;
    const auto refs = lightroom::list_catalogs(in.source_kind, in.source);
    if (refs.empty()) return s;

    for (const auto& ref : refs) {
        if (core::raised(in.stop)) break;
        if (known_catalog(in.conn, in.plan_id, ref.catalog_path)) {
            ++s.catalogs;
            continue;
        }
        auto handle = lightroom::open_catalog(in.source_kind, in.source, ref, in.scratch);
        if (!handle) {
            s.notes.push_back(handle.error());
            (void)record_catalog(in.conn, in.plan_id, ref.catalog_path, "", 0, handle.error());
            ++s.catalogs;
            continue;
        }
        lightroom::LrCatalogRead read = lightroom::read_catalog(handle->conn, ref.catalog_path);
        const auto note = handle->note;
        lightroom::release_catalog(*handle);

        std::vector<std::string> notes = read.notes;
        if (note) notes.push_back(*note);
        if (read.images.empty() && notes.empty())
            notes.push_back("Orrerium read the Lightroom catalog " + ref.catalog_path +
                            " and found no photos listed in it.");
        std::string joined;
        for (const auto& n : notes) joined += (joined.empty() ? "" : " ") + n;
        auto id = record_catalog(in.conn, in.plan_id, ref.catalog_path, read.catalog_version,
                                 static_cast<int64_t>(read.images.size()), joined);
        if (!id) {
            s.notes.push_back(id.error());
            continue;
        }
        auto written = harvest(in.conn, in.plan_id, *id, read.images);
        if (written) s.images += *written;
        else s.notes.push_back(written.error());
        ++s.catalogs;
        for (const auto& n : notes) add_note(s, n);
    }

    bool recount = false;
    if (auto matched = match_rows(in, recount)) {
        s.matched = *matched;
    } else {
        s.notes.push_back(matched.error());
        s.matched = 0;
    }
    if (recount) {
        (void)in.conn.exec("BEGIN IMMEDIATE");
        if (auto st = in.conn.prepare(
                "UPDATE lr_catalogs SET images_matched = (SELECT COUNT(*) FROM lr_harvest h WHERE h.catalog_id = "
                "lr_catalogs.id AND h.plan_file_id IS NOT NULL) WHERE plan_id=?1")) {
            st->bind(1, in.plan_id);
            (void)st->run();
        }
        if (in.conn.in_transaction()) (void)in.conn.exec("COMMIT");
    }

    if (auto st = in.conn.prepare(
            "SELECT catalog_path FROM lr_catalogs WHERE plan_id=?1 AND images_seen>0 AND images_matched=0")) {
        st->bind(1, in.plan_id);
        while (s.notes.size() < kLightroomNotes) {
            auto row = st->step();
            if (!row || !*row) break;
            s.notes.push_back("The Lightroom catalog " + st->column_text(0) +
                              " does not list any of the photos in this import.");
        }
    }
    return s;
}

}  // namespace importplan
