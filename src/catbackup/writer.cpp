#include "catbackup/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "catbackup/collect.h"
#include "catbackup/format.h"
#include "catbackup/stream.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "library/destination.h"
#include "library/file_acts.h"
#include "library/folder_identity.h"
#include "platform/durable.h"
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

// A file of the user's that a backup is written into: created exclusively beside the
// destination under a name nobody can guess (so no file of the user's but the destination is
// ever touched), then forced to disk and renamed into place. Until then a failure removes it
// and the destination keeps what it held.
class TempBeside {
  public:
    // Made in the held folder the backup goes into, through its descriptor.
    static Result<TempBeside> create(const library::HeldFolder& folder, const std::string& target) {
        const std::string name(core::utf8_prefix(target, 60));
        auto temp = file_acts::temporary_in(folder, "." + name + ".qz-", ".tmp", /*private_file=*/false,
                                            /*read_too=*/true);
        if (!temp) return fail(std::move(temp.error()));
        return TempBeside(std::move(*temp));
    }
    int fd() const { return file_.fd(); }

    // Writes `bytes` at `offset`, in place of what the placeholder there held.
    Status patch(uint64_t offset, std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pwrite(fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(core::errno_text(n < 0 ? errno : EIO));
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    // Forced to disk, closed and renamed to `target` in its folder, the folder forced to disk;
    // over a file already there only when `replace` (the one file the user confirmed replacing).
    Status place(const std::string& target, bool replace) { return file_.place_in_folder(target, replace); }

  private:
    explicit TempBeside(file_acts::Temporary file) : file_(std::move(file)) {}
    file_acts::Temporary file_;
};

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
    auto couldnt_write = [&](std::string_view cause) {
        return fail(fmt::format("Couldn't write {}: {}", destination, cause));
    };
    auto temp = TempBeside::create(held->folder, held->name);
    if (!temp) return couldnt_write(temp.error());

    // The body is written as the catalog is read, with places held for the two values known
    // only at the end: the time collection finished, and the checksum over everything.
    FileOutput out(temp->fd());
    JsonWriter w(out, true);
    const std::string started = local_now();
    uint64_t created_at_offset = 0, checksum_offset = 0;
    w.begin_object();
    w.key("checksum");
    w.flush();
    checksum_offset = out.offset() + 1;
    w.string(std::string(64, '0'));
    w.key("body");
    auto written = write_body(library.conn, library.root, sections, w, started,
                              [&] {
                                  w.flush();
                                  created_at_offset = out.offset() + 1;
                              });
    if (!written) return fail(std::move(written.error()));
    w.end_object();
    w.flush();
    if (auto flushed = out.flush(); !flushed) return couldnt_write(flushed.error());
    if (const std::string finished = local_now(); finished.size() == started.size())
        if (auto ok = temp->patch(created_at_offset, finished); !ok) return couldnt_write(ok.error());

    auto checksum = checksum_of_written(temp->fd());
    if (!checksum) return fail(fmt::format("Couldn't write the backup: {}", checksum.error()));
    if (auto ok = temp->patch(checksum_offset, *checksum); !ok) return couldnt_write(ok.error());
    if (auto ok = temp->place(held->name, replace); !ok) return couldnt_write(ok.error());
    return destination;
}

}  // namespace catbackup
