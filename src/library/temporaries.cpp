/*
 * Works out from a temporary file's name which process wrote it, and whether that process is gone.
 * The name yields a process id, which is then probed with a null signal; where a start time was
 * recorded too, it tells the writer from a later process given the same id. Doubt counts as not
 * gone: an unreadable start time or a name of another form gives false.
 */
#include "library/temporaries.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace temporaries {

namespace {

std::optional<long> plain_number(std::string_view text) {
    // At most 18 characters, so the value fits a 64-bit long. The whole text must be the number:
    // "12a" is refused, but "-5" parses, hence `positive` for ids.
    if (text.empty() || text.size() > 18) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Zero and negative ids must not reach `kill`, which takes them for process groups.
std::optional<long> positive(std::optional<long> v) {
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

// The start time of process `pid` (field 22 of /proc/<pid>/stat, after the name in brackets,
// which may itself hold spaces and brackets); none when it cannot be read.
std::optional<uint64_t> start_time_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(close + 1);
    // Fields from the third (state) on; the start time is the 22nd field, the 20th here.
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view value = rest.substr(0, end);
        if (value.empty()) return std::nullopt;
        if (field == 22) {
            uint64_t v = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec != std::errc{} || p != value.data() + value.size()) return std::nullopt;
            return v;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

}  // namespace

// Read each time, never kept: a forked child is another process with another id.
Writer this_process() {
    const long pid = static_cast<long>(::getpid());
    return Writer{pid, start_time_of(pid)};
}

// With ".tmp" cut off, "a.jpg.123.7" and "a.jpg.qz_123_7" both give 123: the last joint splits off
// the 7, and its character picks the form to look for.
std::optional<long> writer_of(std::string_view name) {
    if (!name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    // qz_<pid>_<n>
    if (name.starts_with("qz_")) {
        const std::string_view rest = name.substr(3);
        const auto joint = rest.find('_');
        if (joint != std::string_view::npos && plain_number(rest.substr(joint + 1)))
            if (auto pid = positive(plain_number(rest.substr(0, joint)))) return pid;
    }
    // A name starting with "qz_" that did not fit above is still tried here: "qz_a.12.3" gives 12.
    const std::size_t last = name.find_last_of("._");
    if (last == std::string_view::npos || !plain_number(name.substr(last + 1))) return std::nullopt;
    const char joint = name[last];
    name = name.substr(0, last);
    if (joint == '.') {  // <stem>.<pid>.<n>
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        return positive(plain_number(name.substr(dot + 1)));
    }
    const std::size_t mark = name.rfind(".qz_");  // <name>.qz_<pid>_<n>
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    return positive(plain_number(name.substr(mark + 4)));
}

bool writer_gone(const Writer& writer) {
    if (writer.pid <= 0) return false;
    const Writer self = this_process();
    // This process's own id with another start time belonged to an earlier process; with either
    // time unknown, the writer counts as running.
    if (writer.pid == self.pid) return writer.started && self.started && *writer.started != *self.started;
    // Signal 0 delivers nothing. Only ESRCH means no such process; EPERM, for one, means it exists
    // under another user.
    if (::kill(static_cast<pid_t>(writer.pid), 0) != 0) return errno == ESRCH;
    if (!writer.started) return false;
    const auto now = start_time_of(writer.pid);
    return now && *now != *writer.started;
}

bool left_by_gone_writer(std::string_view file_name) {
    const auto pid = writer_of(file_name);
    // A name carries no start time, so a writer whose id has since been reused counts as still
    // running.
    return pid && writer_gone(Writer{*pid, std::nullopt});
}

}  // namespace temporaries
