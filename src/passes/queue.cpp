// The rows the review of detections reads: the library it opens, a waiting photo as the page
// shows it, the confirmed photos not filed yet, and the two folders passes are filed into.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "categories/categories.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "passes/passes.h"
#include "settings/folders.h"
#include "settings/settings.h"

namespace passes {

namespace fs = std::filesystem;

namespace {

// Something is at the path (a file counts as much as a folder); any error is nothing.
bool something_at(const fs::path& p) {
    if (p.empty()) return false;
    struct stat st {};
    // stat follows links and lstat does not, so a link whose target is gone still counts as
    // something at the path: stat fails on it, then lstat finds the link itself.
    return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}

// The plain words of each entry of a reasons list, sorted by its mark: none, "~" or "!".
// Entries are trimmed; empty ones, and marks with nothing behind them, are left out.
void split_reasons(std::string_view reasons, PassQueueItem& item) {
    // Traced on "a, ~b,!c,,~": a goes to why, b to why_kind, c to protections, and both the empty
    // entry and the lone "~" are dropped.
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = reasons.find(',', start);
        // Trimming comes before the mark is read, so the space after a comma does not hide a "~"
        // or "!".
        std::string_view entry = core::trim_white_space(
            reasons.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!entry.empty()) {
            const char mark = entry.front();
            if (mark == '~' || mark == '!') {
                const std::string_view code = entry.substr(1);
                if (!code.empty()) (mark == '~' ? item.why_kind : item.protections).push_back(describe_evidence(code));
            } else {
                item.why.push_back(describe_evidence(entry));
            }
        }
        // The end is tested after the entry is handled, so the last one, which has no comma behind
        // it, is still kept. For a list ending in a comma, start equals the length, which substr
        // accepts, and the empty rest is skipped.
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

}  // namespace

Result<Library> open_library(const command::State& state) {
    auto s = state.settings_copy();
    // The blank check has to come first, because the lines below dereference library_root.
    if (settings::is_blank(s.library_root)) return fail(std::string(settings::kNoLibraryFolder));
    auto conn = catalog::open_catalog(*s.library_root);
    if (!conn) return fail(std::move(conn.error()));
    // The root is taken from the settings before they are moved into the result on the next line.
    fs::path root(*s.library_root);
    return Library{std::move(*conn), std::move(root), std::move(s)};
}

void to_json(core::Json& j, const PassQueueItem& i) {
    j = core::Json::object();
    j["photo_id"] = i.photo_id;
    j["name"] = i.name;
    j["score"] = i.score;
    j["bytes"] = i.bytes;
    j["taken_at"] = i.taken_at;
    j["thumb"] = core::or_null(i.thumb);
    j["path"] = i.path;
    j["guessed"] = i.guessed;
    j["routed_kind"] = i.routed_kind;
    j["why"] = i.why;
    j["why_kind"] = i.why_kind;
    j["protections"] = i.protections;
    j["snippet"] = i.snippet;
    j["reasons"] = i.reasons;
}

QueueRow read_queue_row(const catalog::Statement& st) {
    // Columns are read by position, so a query passed here must select these eleven values in this
    // order. Both users build theirs on kQueueHead.
    QueueRow r;
    r.photo_id = st.column_int(0);
    r.original_name = st.column_text(1);
    r.score = st.column_int(2);
    r.reasons = st.column_text(3);
    r.code = st.column_text(4);
    r.size = st.column_int(5);
    r.taken_at = st.column_text(6);
    r.hash = st.column_text(7);
    r.rel_path = st.column_text(8);
    r.routed_kind = st.column_text(9);
    r.text = st.column_text(10);
    return r;
}

std::string snippet_of(std::string_view text) {
    // White space is collapsed before the cut, so line breaks and runs of blanks do not use up the
    // 220.
    std::string one_line = core::collapse_white_space(text);
    const std::string_view head = core::utf8_prefix(one_line, 220);
    // A prefix as long as the whole line means nothing was cut, so no ellipsis is added.
    if (head.size() == one_line.size()) return one_line;
    return std::string(head) + "\u2026";
}

PassQueueItem build_queue_item(std::optional<std::string> thumb, const fs::path& root, const QueueRow& row) {
    PassQueueItem item;
    item.photo_id = row.photo_id;
    item.name = row.original_name;
    item.score = row.score;
    item.bytes = row.size;
    item.taken_at = row.taken_at;
    item.thumb = std::move(thumb);
    // Joining an empty relative path would leave a trailing separator on the root, so the root is
    // used as it is.
    item.path = core::path_text(row.rel_path.empty() ? root : root / row.rel_path);
    item.guessed = row.code;
    item.routed_kind = row.routed_kind;
    split_reasons(row.reasons, item);
    item.snippet = snippet_of(row.text);
    // The raw list travels beside the three worded lists that split_reasons filled from it.
    item.reasons = row.reasons;
    return item;
}

Result<std::vector<int64_t>> confirmed_unfiled_ids(catalog::Statement& st) {
    // The caller prepares and binds the statement, with the photo id as column 0. A failed step
    // drops the ids read so far, so a partial list is never taken for the full one.
    std::vector<int64_t> ids;
    for (;;) {
        auto row = st.step();
        if (!row) return fail("Orrerium could not read the photos you already confirmed: " + row.error());
        if (!*row) return ids;
        ids.push_back(st.column_int(0));
    }
}

void to_json(core::Json& j, const PassFolderStatus& f) {
    j = core::Json::object();
    j["code"] = f.code;
    j["display"] = f.display;
    j["dir"] = f.dir;
    j["dir_exists"] = f.dir_exists;
    j["enabled"] = f.enabled;
    j["disposition"] = f.disposition;
    j["filed"] = f.filed;
}

std::vector<PassFolderStatus> folder_status_rows(catalog::Connection& conn, const settings::Settings& s) {
    std::vector<PassFolderStatus> rows;
    for (const std::string_view code : {std::string_view("boarding_passes"), std::string_view("tickets")}) {
        auto record = categories::get_category(conn, code);
        // A category that cannot be read, or that does not exist, gets no row, so the result may
        // hold fewer than two.
        if (!record || !*record) continue;
        PassFolderStatus f;
        f.code = (*record)->code;
        f.display = (*record)->display;
        if (auto folder = categories::filing_folder(conn, s, code); folder && *folder) f.dir = core::utf8_lossy(**folder);
        // This relies on dir being set just above: when no filing folder is known, dir is still
        // empty and something_at answers false.
        f.dir_exists = something_at(fs::path(f.dir));
        f.enabled = (*record)->enabled;
        f.disposition = std::string(categories::disposition_text((*record)->disposition));
        // The count goes by the kind on the photo's own row, not by the answers in photo_passes.
        // If it cannot be read, filed keeps its initial value and the row is still listed.
        if (auto st = conn.prepare("SELECT COUNT(*) FROM photos WHERE routed_kind=?1")) {
            st->bind(1, code);
            if (auto row = st->step(); row && *row) f.filed = st->column_int(0);
        }
        rows.push_back(std::move(f));
    }
    return rows;
}

}  // namespace passes
