#include "library/send_record.h"

namespace send_record {

namespace fs = std::filesystem;

namespace {

std::string id_list(const std::vector<int64_t>& ids) {
    std::string list;
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
    return list;
}

}  // namespace

int64_t next_item(catalog::Connection& conn) {
    auto v = conn.query_int("SELECT COALESCE(MAX(item), 0) + 1 FROM recycle_sends");
    return v && *v ? **v : 1;
}

Result<int64_t> record(catalog::Connection& conn, const Send& send) {
    auto st = conn.prepare(
        "INSERT INTO recycle_sends(journal_id, job_id, item, path, bytes, identity, undo_after, undo_last, permanent, "
        "sent, data_home, undo_item) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!st) return fail(st.error());
    st->bind(1, send.journal_id).bind(2, send.job_id).bind(3, send.item).bind(4, send.path.string());
    st->bind(5, static_cast<int64_t>(send.bytes)).bind(6, send.identity);
    if (send.undo_after) st->bind(7, *send.undo_after);
    if (send.undo_last) st->bind(8, *send.undo_last);
    st->bind(9, static_cast<int64_t>(send.permanent ? 1 : 0)).bind(10, static_cast<int64_t>(send.sent ? 1 : 0));
    st->bind(11, send.data_home).bind(12, send.undo_item);
    if (auto ran = st->run(); !ran) return fail(ran.error());
    return conn.last_insert_rowid();
}

void mark_sent(catalog::Connection& conn, const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    (void)conn.exec("UPDATE recycle_sends SET sent=1 WHERE id IN (" + id_list(ids) + ")");
}

Status drop_item(catalog::Connection& conn, int64_t item) {
    auto st = conn.prepare("DELETE FROM recycle_sends WHERE item=?1");
    if (!st) return fail(st.error());
    st->bind(1, item);
    return st->run();
}

void drop(catalog::Connection& conn, int64_t id) {
    (void)conn.exec("DELETE FROM recycle_sends WHERE id=" + std::to_string(id));
}

Result<std::vector<Send>> unsent(catalog::Connection& conn) {
    auto st = conn.prepare(
        "SELECT id, journal_id, job_id, item, path, identity, undo_after, undo_last, permanent, data_home, undo_item, "
        "bytes FROM recycle_sends WHERE sent=0 ORDER BY item, id");
    if (!st) return fail(st.error());
    std::vector<Send> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        Send s;
        s.id = st->column_int(0);
        s.journal_id = st->column_opt_int(1);
        s.job_id = st->column_opt_int(2);
        s.item = st->column_int(3);
        s.path = fs::path(st->column_text(4));
        s.identity = st->column_text(5);
        s.undo_after = st->column_opt_int(6);
        s.undo_last = st->column_opt_int(7);
        s.permanent = st->column_int(8) != 0;
        s.data_home = st->column_opt_text(9);
        s.undo_item = st->column_opt_int(10);
        const int64_t bytes = st->column_int(11);
        s.bytes = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
        out.push_back(std::move(s));
    }
    return out;
}

std::set<std::string> unsent_places(catalog::Connection& conn, const std::vector<int64_t>& except) {
    std::set<std::string> places;
    auto st = conn.prepare("SELECT path FROM recycle_sends WHERE sent=0 AND id NOT IN (" + id_list(except) + ")");
    if (!st) return places;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        places.insert(fs::path(st->column_text(0)).lexically_normal().string());
    }
    return places;
}

Sent sent_by_job(catalog::Connection& conn, int64_t job) {
    Sent out;
    if (auto st = conn.prepare(
            "SELECT COUNT(*), COALESCE(SUM(bytes), 0), COUNT(DISTINCT item) FROM recycle_sends WHERE job_id=?1 AND "
            "sent=1")) {
        st->bind(1, job);
        if (auto row = st->step(); row && *row) out = {st->column_int(0), st->column_int(1), st->column_int(2)};
    }
    return out;
}

std::vector<EntrySent> sent_by_commands(catalog::Connection& conn, const std::string& data_home) {
    std::vector<EntrySent> out;
    auto st = conn.prepare("SELECT journal_id, SUM(sent), COUNT(DISTINCT CASE WHEN sent=1 THEN item END) FROM "
                           "recycle_sends WHERE job_id IS NULL AND journal_id IS NOT NULL AND (data_home IS NULL OR "
                           "data_home=?1) GROUP BY journal_id");
    if (!st) return out;
    st->bind(1, data_home);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.push_back({st->column_int(0), Sent{st->column_int(1), 0, st->column_int(2)}});
    }
    return out;
}

std::set<int64_t> entries_left_to_others(catalog::Connection& conn, const std::string& data_home) {
    std::set<int64_t> out;
    auto st = conn.prepare("SELECT DISTINCT journal_id FROM recycle_sends WHERE sent=0 AND journal_id IS NOT NULL AND "
                           "data_home IS NOT NULL AND data_home<>?1");
    if (!st) return out;
    st->bind(1, data_home);
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        out.insert(st->column_int(0));
    }
    return out;
}

void forget_sent(catalog::Connection& conn, const std::vector<int64_t>& ids, std::optional<int64_t> job) {
    if (!ids.empty()) (void)conn.exec("DELETE FROM recycle_sends WHERE sent=1 AND id IN (" + id_list(ids) + ")");
    if (job)
        if (auto st = conn.prepare("DELETE FROM recycle_sends WHERE job_id=?1 AND sent=1")) {
            st->bind(1, *job);
            (void)st->run();
        }
}

void end_settled(catalog::Connection& conn) {
    (void)conn.exec(
        "DELETE FROM recycle_sends WHERE sent=1 AND (job_id IS NULL OR NOT EXISTS (SELECT 1 FROM jobs WHERE "
        "jobs.id=recycle_sends.job_id AND jobs.state IN ('queued','running','paused')))");
}

std::vector<std::string> other_data_homes(catalog::Connection& conn, const std::string& data_home) {
    std::vector<std::string> named;
    if (auto st = conn.prepare("SELECT DISTINCT data_home FROM recycle_sends WHERE data_home IS NOT NULL AND data_home<>?1")) {
        st->bind(1, data_home);
        for (;;) {
            auto row = st->step();
            if (!row || !*row) break;
            named.push_back(st->column_text(0));
        }
    }
    return named;
}

void rename_data_home(catalog::Connection& conn, const std::string& from, const std::string& to) {
    if (auto up = conn.prepare("UPDATE recycle_sends SET data_home=?1 WHERE data_home=?2")) {
        up->bind(1, to).bind(2, from);
        (void)up->run();
    }
}

}  // namespace send_record
