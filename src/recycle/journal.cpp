#include "recycle/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/dates.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "platform/durable.h"
#include "core/text.h"

namespace recycle {

namespace fs = std::filesystem;

namespace {

std::optional<JournalLine> line_from_json(const core::Json& j) {
    const core::Json* v = nullptr;
    const core::Json* op = nullptr;
    const core::Json* ts = nullptr;
    const core::Json* event = nullptr;
    const core::Json* paths = nullptr;
    const core::Json* bytes = nullptr;
    const core::Json* note = nullptr;
    if (j.is_object()) {
        auto field = [&j](const char* key) -> const core::Json* {
            auto it = j.find(key);
            return it == j.end() ? nullptr : &*it;
        };
        v = field("v"), op = field("op"), ts = field("ts"), event = field("event");
        paths = field("paths"), bytes = field("bytes"), note = field("note");
    } else if (j.is_array()) {
        // The same record written as its values in field order; trailing ones may be left out.
        if (j.size() < 4 || j.size() > 7) return std::nullopt;
        const core::Json** slots[] = {&v, &op, &ts, &event, &paths, &bytes, &note};
        for (std::size_t i = 0; i < j.size(); ++i) *slots[i] = &j[i];
    } else {
        return std::nullopt;
    }
    if (!v || !op || !ts || !event) return std::nullopt;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    if (!op->is_string() || !ts->is_string() || !event->is_string()) return std::nullopt;
    JournalLine line;
    line.v = static_cast<uint32_t>(v->get<uint64_t>());
    line.op = op->get<std::string>();
    line.ts = ts->get<std::string>();
    line.event = event->get<std::string>();
    if (paths) {
        if (!paths->is_array()) return std::nullopt;
        for (const auto& p : *paths) {
            if (!p.is_string()) return std::nullopt;
            line.paths.push_back(p.get<std::string>());
        }
    }
    if (bytes) {
        if (!bytes->is_number_unsigned()) return std::nullopt;
        line.bytes = bytes->get<uint64_t>();
    }
    if (note && !note->is_null()) {
        if (!note->is_string()) return std::nullopt;
        line.note = note->get<std::string>();
    }
    return line;
}

// Everything in `path`, or nothing when it is missing or cannot be read.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::string journal_line_text(const JournalLine& line) {
    core::Json j = core::Json::object();
    j["v"] = line.v;
    j["op"] = line.op;
    j["ts"] = line.ts;
    j["event"] = line.event;
    if (!line.paths.empty()) j["paths"] = line.paths;
    j["bytes"] = line.bytes;
    if (line.note) j["note"] = *line.note;
    return strict_json::dump_compact(j);
}

std::string journal_timestamp() { return core::rfc3339_local(std::chrono::system_clock::now(), 3); }

Status append_journal_line(const fs::path& journal, const JournalLine& line) {
    const fs::path folder = journal.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(fmt::format("could not create the journal folder {}: {}", core::path_text(folder), ec.message()));
    }
    const std::string text = journal_line_text(line) + "\n";
    struct stat before{};
    const bool existed = ::lstat(journal.c_str(), &before) == 0;
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        return fail(fmt::format("could not open the journal {}: {}", core::path_text(journal), core::errno_text(err)));
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("could not write the journal: {}", core::errno_text(err)));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return fail(fmt::format("could not flush the journal: {}", core::errno_text(err)));
    }
    if (::close(fd) != 0) return fail(fmt::format("could not flush the journal: {}", core::errno_text(errno)));
    // A journal made just now must survive a crash as an entry of its folder too.
    if (!existed) (void)platform::sync_folder(folder);
    return {};
}

std::vector<JournalLine> read_journal_lines(std::string_view text) {
    std::vector<JournalLine> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos) {
            const core::Json j = core::Json::parse(piece, nullptr, /*allow_exceptions=*/false);
            if (!j.is_discarded())
                if (auto line = line_from_json(j)) out.push_back(std::move(*line));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

Result<GuardedRecycleReport> recycle_with_quota_guard(const std::string& op, const fs::path& journal,
                                                      const std::vector<fs::path>& paths, const SendBatch& send,
                                                      const trashroom::BinProbe& probe) {
    GuardedRecycleReport report;
    report.op = op;
    report.journal = core::path_text(journal);
    auto line = [&op](std::string event, std::vector<std::string> texts, uint64_t bytes,
                      std::optional<std::string> note) {
        return JournalLine{1, op, journal_timestamp(), std::move(event), std::move(texts), bytes, std::move(note)};
    };

    std::set<std::string> recycled_before;
    for (const auto& earlier : read_journal_lines(read_whole(journal)))
        if (earlier.event == "recycled") recycled_before.insert(earlier.paths.begin(), earlier.paths.end());
    std::vector<fs::path> kept;
    for (const auto& p : paths) {
        if (recycled_before.count(core::path_text(p))) ++report.skipped_already_recycled;
        else kept.push_back(p);
    }

    report.fit = trashroom::read_bin_policy(kept, probe);
    if (report.fit.verdict != trashroom::BinVerdict::FITS) {
        const std::string refusal = "Refusing: " + report.fit.explanation + "\n\nNothing was deleted.";
        (void)append_journal_line(journal, line("refused", {}, report.fit.total_bytes, refusal));
        return fail(refusal);
    }
    if (auto opened = append_journal_line(journal, line("open", {}, report.fit.total_bytes, report.fit.explanation));
        !opened)
        return fail(opened.error());

    // What went since the caller listed it is not sent and not counted. Only a path with
    // plainly nothing there has gone: one that cannot be read (a drive unplugged, a folder
    // the user may not enter) is reported and stays.
    std::vector<fs::path> present;
    for (const auto& p : kept) {
        struct stat st{};
        const int err = ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
        if (err == 0) present.push_back(p);
        else if (err != ENOENT)
            report.errors.push_back(fmt::format("could not read {}: {} \u2014 left in place", core::path_text(p), core::errno_text(err)));
    }

    for (std::size_t first = 0; first < present.size(); first += kJournalBatch) {
        const std::size_t last = std::min(present.size(), first + kJournalBatch);
        const std::vector<fs::path> batch(present.begin() + static_cast<std::ptrdiff_t>(first),
                                          present.begin() + static_cast<std::ptrdiff_t>(last));
        struct Covered {
            uint64_t files = 0;
            uint64_t bytes = 0;
        };
        std::map<fs::path, Covered> covered;
        std::vector<std::string> texts;
        uint64_t batch_bytes = 0;
        for (const auto& p : batch) {
            texts.push_back(core::path_text(p));
            std::vector<trashroom::FileEntry> files;
            uint64_t unreadable = 0;
            trashroom::collect_files_under(p, files, unreadable);
            Covered c;
            for (const auto& f : files) {
                c.files += 1;
                c.bytes += f.bytes;
            }
            batch_bytes += c.bytes;
            covered[p] = c;
        }
        if (auto noted = append_journal_line(journal, line("batch", texts, batch_bytes, std::nullopt)); !noted)
            return fail(noted.error());

        auto sent = send(batch);
        if (!sent) {
            report.errors.push_back(fmt::format("{} ({} path(s) left in place)", sent.error(), batch.size()));
            continue;
        }
        // Only what the sender reports as sent is recorded and counted.
        std::vector<std::string> sent_texts;
        Covered total;
        for (const auto& p : *sent) {
            auto it = covered.find(p);
            if (it == covered.end()) continue;
            sent_texts.push_back(core::path_text(p));
            total.files += it->second.files;
            total.bytes += it->second.bytes;
        }
        if (auto noted = append_journal_line(journal, line("recycled", sent_texts, total.bytes, std::nullopt)); !noted)
            return fail(noted.error());
        report.files_recycled += total.files;
        report.bytes_recycled += total.bytes;
    }

    const std::string summary =
        fmt::format("{} file(s) recycled, {} error(s)", report.files_recycled, report.errors.size());
    if (auto closed = append_journal_line(journal, line("close", {}, report.bytes_recycled, summary)); !closed)
        return fail(closed.error());
    return report;
}

Result<GuardedRecycleReport> recycle_with_quota_guard(const std::string& op, const fs::path& journal,
                                                      const std::vector<fs::path>& paths, const SendBatch& send) {
    const auto probe = trashroom::system_probe();
    return recycle_with_quota_guard(op, journal, paths, send, probe);
}

}  // namespace recycle
