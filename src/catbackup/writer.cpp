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
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/durable.h"

namespace catbackup {

namespace fs = std::filesystem;

namespace {

std::string inside_library_refusal(std::string_view root) {
    return fmt::format(
        "That would put the backup inside the library folder ({}), which is the one place a backup cannot help you "
        "\u2014 delete the library and the backup goes with it. Choose a folder on another drive.",
        root);
}

std::string too_large_refusal(std::size_t bytes) {
    return fmt::format(
        "This backup would be {} MiB, more than the {} MiB Orrerium reads back, so it was not written. Leave out its "
        "largest sections (usually the ledger) and make it again.",
        (bytes + (1u << 20) - 1) >> 20, kMaxBackupBytes >> 20);
}

// Writes `text` as `target`: first into a temporary file beside it, created exclusively under
// a name of its own (so no file of the user's but the destination is ever touched), forced to
// disk, then renamed over the destination. On failure the temporary file is removed and the
// destination keeps what it held.
Status write_replacing(const fs::path& target, std::string_view text) {
    static std::atomic<uint64_t> counter{0};
    const fs::path folder = target.parent_path();
    const std::string name(core::utf8_prefix(target.filename().string(), 60));
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder / fmt::format(".{}.qz-{}-{}.tmp", name, static_cast<long>(::getpid()), ++counter);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) return fail(core::errno_text(errno));
    }
    if (fd < 0) return fail(core::errno_text(EEXIST));
    auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        core::remove_quietly(temp);
        return fail(core::errno_text(err));
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        if (n == 0) return abandon(EIO);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return abandon(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(errno);
    // The destination is the file the user named to be replaced; only it is renamed over.
    if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
    (void)platform::sync_folder(folder);
    return {};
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
                                  const std::vector<std::string>& sections) {
    const std::string destination = with_backup_extension(path);
    const fs::path landing = landing_place(destination);
    std::error_code ec;
    const fs::path root_canonical = fs::canonical(library.root, ec);
    const std::string root_text = core::fold_path_text(ec ? library.root : root_canonical.string());
    const std::string landing_text = core::fold_path_text(landing.string());
    if (!root_text.empty() && core::path_within(landing_text, root_text))
        return fail(inside_library_refusal(library.root));

    auto body = collect_body(library.conn, library.root, sections);
    if (!body) return fail(std::move(body.error()));
    auto canonical = canonical_body_json(*body);
    if (!canonical) return fail(std::move(canonical.error()));
    const std::string checksum = sha256_hex(*canonical);
    canonical->clear();
    canonical->shrink_to_fit();
    std::string text;
    try {
        text = envelope_file_text(*body, checksum);
    } catch (const std::exception& e) {
        return fail(fmt::format("Couldn't write the backup: {}", e.what()));
    }
    if (text.size() > kMaxBackupBytes) return fail(too_large_refusal(text.size()));

    if (path.empty()) return fail(fmt::format("Couldn't write {}: {}", destination, core::errno_text(ENOENT)));
    fs::create_directories(landing.parent_path(), ec);  // a failure shows in the write
    if (auto written = write_replacing(landing, text); !written)
        return fail(fmt::format("Couldn't write {}: {}", destination, written.error()));
    return destination;
}

}  // namespace catbackup
