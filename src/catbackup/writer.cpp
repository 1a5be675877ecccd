#include "catbackup/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "catbackup/collect.h"
#include "catbackup/format.h"
#include "catbackup/stream.h"
#include "core/paths.h"
#include "core/text.h"
#include "library/destination.h"
#include "library/folder_identity.h"
#include "library/recorded_write.h"
#include "settings/folders.h"

namespace catbackup {

namespace fs = std::filesystem;

namespace {

std::string inside_library_refusal(std::string_view root) {
    return fmt::format(
        "That would put the backup inside the library folder ({}), which is the one place a backup cannot help you "
        "\u2014 delete the library and the backup goes with it. Choose a folder on another drive.",
        root);
}

std::function<void()>& body_written_observer() {
    static std::function<void()> f;
    return f;
}

// Writes `bytes` at `offset` of the backup being written, in place of what the placeholder
// there held.
Status patch_at(int fd, uint64_t offset, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(core::errno_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads what was written back from its start, as a restore will: the checksum of its body,
// and the proof that it reads.
Result<std::string> checksum_of_written(int fd) {
    class Nothing final : public BodyVisitor {};
    Nothing nothing;
    Input in = Input::of_file(fd);
    auto parsed = parse_stream(in, nothing);
    if (!parsed) return fail(std::move(parsed.error().sentence));
    return std::move(parsed->computed_checksum);
}

}  // namespace

void observe_body_written(std::function<void()> observer) { body_written_observer() = std::move(observer); }

std::string with_backup_extension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return path;
    if (name.find('.', 1) != std::string_view::npos) return path;
    return path + ".qzbackup";
}

fs::path landing_place(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path;
    if (!absolute.is_absolute()) {
        const fs::path cwd = fs::current_path(ec);
        absolute = ec ? fs::path("/") / path : cwd / path;
    }
    fs::path reached = "/";
    std::vector<std::string> to_create;
    for (const auto& part : absolute.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // A folder still to be made has no links in it: ".." leaves it; an existing one is
            // resolved already, so its parent is where ".." leads.
            if (!to_create.empty())
                to_create.pop_back();
            else
                reached = reached.parent_path();
            continue;
        }
        if (to_create.empty()) {
            const fs::path next = reached / name;
            struct stat st {};
            if (::stat(next.c_str(), &st) == 0) {
                fs::path resolved = fs::canonical(next, ec);
                if (!ec) {
                    reached = std::move(resolved);
                    continue;
                }
            }
        }
        to_create.push_back(name);
    }
    for (const auto& name : to_create) reached /= name;
    return reached;
}

Result<std::string> export_backup(OpenLibrary& library, const std::string& path,
                                  const std::vector<std::string>& sections, const settings::Settings& settings,
                                  bool replace) {
    const std::string destination = with_backup_extension(path);
    const fs::path landing = landing_place(destination);
    // The library is judged by what its folder is: a second name for it is the library too.
    if (library::Place::of(landing).within(library::Place::of(library.root)))
        return fail(inside_library_refusal(library.root));

    if (path.empty()) return fail(fmt::format("Couldn't write {}: {}", destination, core::errno_text(ENOENT)));
    settings::Settings with_root = settings;
    if (settings::is_blank(with_root.library_root)) with_root.library_root = library.root;
    // Checked, its folder made and held, and written only through that folder.
    auto held = library::hold_file_destination(with_root, destination, replace, /*make_folder=*/true);
    if (!held) {
        // The library folder is refused in the backup's own words; its other folders and other
        // vaults' folders in the check's, which name the folder.
        if (held.error().why == library::DestinationRefusal::Why::InsideLibrary &&
            library::Place::of(fs::path(held.error().place)).same_as(library::Place::of(library.root)))
            return fail(inside_library_refusal(library.root));
        if (held.error().why == library::DestinationRefusal::Why::Unreachable)
            return fail(fmt::format("Couldn't write {}: {}", destination, core::errno_text(held.error().code)));
        return fail(std::move(held.error().sentence));
    }
    const auto couldnt_write = [&](std::string_view cause) {
        return fmt::format("Couldn't write {}: {}", destination, cause);
    };
    // Through a temporary beside it that the data home records before it is made, so that a
    // kill while a long ledger is written never leaves it in the user's folder: the next launch
    // removes it while it is still the one made. A failure while the body is written is said in
    // its own sentence below; one of the write around it (making, forcing or naming the file)
    // with the system's cause.
    std::optional<std::string> said;
    auto written = recorded_write::write_streamed(held->folder, held->name, replace, [&](int fd) -> Status {
        const auto say = [&](std::string sentence) {
            said = sentence;
            return fail(std::move(sentence));
        };
        // The body is written as the catalog is read, with places held for the two values known
        // only at the end: the time collection finished, and the checksum over everything.
        FileOutput out(fd);
        JsonWriter w(out, true);
        const std::string started = local_now();
        uint64_t created_at_offset = 0, checksum_offset = 0;
        w.begin_object();
        w.key("checksum");
        w.flush();
        checksum_offset = out.offset() + 1;
        w.string(std::string(64, '0'));
        w.key("body");
        auto body = write_body(library.conn, library.root, sections, w, started, [&] {
            w.flush();
            created_at_offset = out.offset() + 1;
        });
        if (!body) return say(std::move(body.error()));
        w.end_object();
        w.flush();
        if (auto flushed = out.flush(); !flushed) return say(couldnt_write(flushed.error()));
        if (const auto& observer = body_written_observer()) observer();
        if (const std::string finished = local_now(); finished.size() == started.size())
            if (auto ok = patch_at(fd, created_at_offset, finished); !ok) return say(couldnt_write(ok.error()));
        auto checksum = checksum_of_written(fd);
        if (!checksum) return say(fmt::format("Couldn't write the backup: {}", checksum.error()));
        if (auto ok = patch_at(fd, checksum_offset, *checksum); !ok) return say(couldnt_write(ok.error()));
        return {};
    });
    if (!written) return fail(said ? std::move(*said) : couldnt_write(written.error()));
    return destination;
}

}  // namespace catbackup
