#include "library/cut_short_records.h"

#include <sqlite3.h>

#include <array>
#include <optional>

#include <fmt/format.h>

namespace cut_short_records {

namespace {

// The program's own constants: no outside text ever reaches these statements.
constexpr std::array kKinds{
    // A removal's item is told by its files still to go (below): one whose files all went waits
    // for nothing, its record kept only for the counts of a job that may resume.
    Kind{"file_intents",
         "state<>'stuck' AND kind NOT IN ('removal_send','undng_unpacking','import_staging_folder',"
         "'import_archive_entry') AND NOT (kind='straighten_run' AND "
         "COALESCE(json_extract(payload, '$.waiting_for_run'), 0) > 0)",
         "change of a file and its rows",
         "changes of files and their rows", "", EndedBy::Settling},
    // A straightening whose moves the settling could not tell (a file both where it was and in
    // its bucket, or in neither): only its plan's next run proves them by their claims.
    Kind{"file_intents",
         "state<>'stuck' AND kind='straighten_run' AND COALESCE(json_extract(payload, '$.waiting_for_run'), 0) > 0",
         "straightening whose files wait for its plan to be resumed",
         "straightenings whose files wait for their plans to be resumed", "", EndedBy::PlanRun},
    Kind{"intent_files", "sent=0", "file a removal still has to send to the Trash",
         "files a removal still has to send to the Trash", "", EndedBy::Settling},
    // An unpacking of DNGs, or its undo, that something it left still waits for: a RAW file being
    // unpacked or placed, the copies of a photo it re-pointed, a DNG owed to the Trash.
    Kind{"file_intents", "state<>'stuck' AND kind='undng_unpacking'",
         "unpacking of DNGs, or its undo, still to be settled", "unpackings of DNGs, or their undos, still to be settled",
         "", EndedBy::Settling},
    // A Go run's own folder in the staging folder, recorded before it was made, with the copies
    // its writer left there.
    Kind{"file_intents", "kind='import_staging_folder' AND state<>'stuck'", "import's staging folder",
         "imports' staging folders", "", EndedBy::Settling},
    Kind{"enhance_claims", "", "enhanced copy an older version began", "enhanced copies an older version began", "",
         EndedBy::Settling},
    // Entries an import took out of an archive for its next Go; an import that can no longer go
    // on (its plan finished, or abandoned as its entry left the import queue) has its entries
    // ended by the settling.
    Kind{"file_intents",
         "kind='import_archive_entry' AND state<>'stuck' AND json_extract(payload, '$.plan_id') IN (SELECT id FROM "
         "dup_plans WHERE phase NOT IN ('done','abandoned'))",
         "entry an import took out of an archive and has not imported yet",
         "entries an import took out of archives and has not imported yet", "", EndedBy::ImportGo},
    Kind{"file_intents",
         "kind='import_archive_entry' AND state<>'stuck' AND json_extract(payload, '$.plan_id') NOT IN (SELECT id "
         "FROM dup_plans WHERE phase NOT IN ('done','abandoned'))",
         "entry an import that can no longer go on took out of an archive",
         "entries imports that can no longer go on took out of archives", "", EndedBy::Settling},
    Kind{"file_intents", "state='stuck'", "change of a file and its rows that could not be finished yet",
         "changes of files and their rows that could not be finished yet", "note", EndedBy::Settling},
};

std::optional<int64_t> first_number(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<int64_t> v;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_type(st, 0) != SQLITE_NULL)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

std::string first_text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        if (const unsigned char* text = sqlite3_column_text(st, 0)) v = reinterpret_cast<const char*>(text);
    sqlite3_finalize(st);
    return v;
}

std::string where_of(const Kind& k) {
    return k.waiting.empty() ? std::string() : fmt::format(" WHERE {}", k.waiting);
}

}  // namespace

std::span<const Kind> kinds() { return kKinds; }

std::vector<Waiting> waiting(sqlite3* db) {
    std::vector<Waiting> out;
    if (!db) return out;
    for (const Kind& k : kKinds) {
        const int64_t n = first_number(db, fmt::format("SELECT COUNT(*) FROM {}{}", k.table, where_of(k))).value_or(0);
        if (n <= 0) continue;
        Waiting w{&k, n, {}};
        if (!k.note.empty())
            w.note = first_text(db, fmt::format("SELECT {} FROM {}{} ORDER BY rowid LIMIT 1", k.note, k.table, where_of(k)));
        out.push_back(std::move(w));
    }
    return out;
}

std::string listed(const std::vector<Waiting>& found) {
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Waiting& w = found[i];
        std::string one = w.count == 1 ? fmt::format("1 {}", w.kind->one) : fmt::format("{} {}", w.count, w.kind->many);
        if (!w.note.empty()) one += fmt::format(" (\u201c{}\u201d)", w.note);
        list += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + one;
    }
    return list;
}

}  // namespace cut_short_records
