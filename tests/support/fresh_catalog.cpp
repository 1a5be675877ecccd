#include "support/fresh_catalog.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/data_home.h"
#include "support/catalog_creation.h"

namespace testing_support {

namespace fs = std::filesystem;

// The program's own catalog::create_catalog. The test program links catalog_creation.h's
// stand-in in its place (the linker's --wrap), and the name below is the program's function
// itself; a change to its signature fails the link here rather than going unnoticed.
Result<catalog::Connection> real_create_catalog(const fs::path& library_root) __asm__(
    "__real__ZN7catalog14create_catalogERKNSt10filesystem7__cxx114pathE");
Result<catalog::Connection> create_catalog_stand_in(const fs::path& library_root) __asm__(
    "__wrap__ZN7catalog14create_catalogERKNSt10filesystem7__cxx114pathE");

namespace fresh_catalog_made {

struct Made {
    std::string bytes;
    std::string error;
};

// The whole file in one read (a character at a time is slow in the test program's unoptimised,
// instrumented build, and every test process reads a catalog); empty when it cannot be read.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size)) return {};
    return bytes;
}

std::string read_whole(const fs::path& file, std::string& error) {
    std::string bytes = read_file(file);
    if (bytes.empty()) error = "could not read the catalog back";
    return bytes;
}

// One catalog made by the program in a folder of its own, read back whole once its
// connection is closed (closing folds the write-ahead log into the file and removes it).
Made make_once() {
    Made made;
    std::string pattern = (fs::temp_directory_path() / "orrerium-fresh-catalog-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        made.error = "could not make a folder for the fresh catalog";
        return made;
    }
    const fs::path root = pattern;
    {
        auto conn = real_create_catalog(root);
        if (!conn) made.error = conn.error();
    }
    const fs::path file = catalog::catalog_path(root);
    std::error_code ec;
    if (made.error.empty() && fs::exists(file.string() + "-wal", ec)) made.error = "the fresh catalog kept its log";
    if (made.error.empty()) {
        made.bytes = read_file(file);
        if (made.bytes.empty()) made.error = "could not read the fresh catalog back";
    }
    fs::remove_all(root, ec);
    return made;
}

// The catalogs made once are also kept beside the test program, under a name of its build:
// ctest starts a process for every suite, and each would otherwise run every schema step again
// for its first library (about a second under the sanitizers). Another build of the program
// (the schema steps are in it) names its own.
std::string build_id_of_this_program() {
    std::string hex;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_NOTE) continue;
                const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
                const char* end = at + ph.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    ElfW(Nhdr) note;
                    std::memcpy(&note, at, sizeof note);
                    const char* name = at + sizeof note;
                    const char* desc = name + ((note.n_namesz + 3) & ~3u);
                    if (desc + note.n_descsz > end) break;
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                        auto& text = *static_cast<std::string*>(out);
                        for (uint32_t b = 0; b < note.n_descsz; ++b) {
                            static const char digits[] = "0123456789abcdef";
                            const auto byte = static_cast<unsigned char>(desc[b]);
                            text += digits[byte >> 4];
                            text += digits[byte & 15];
                        }
                        return 1;
                    }
                    at = desc + ((note.n_descsz + 3) & ~3u);
                }
            }
            return 1;  // the first object listed is the program itself; the libraries do not matter
        },
        &hex);
    return hex;
}

// The folder and the start of the names of this build's kept catalogs; empty when the program
// cannot be told apart from another build, and then nothing is kept.
fs::path kept_catalogs_stem() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) return {};
    std::string id = build_id_of_this_program();
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return {};
    if (id.empty()) id = fmt::format("{}-{}", st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    return program.parent_path() / "test-catalogs" / fmt::format("{}-{}", id, st.st_size);
}

// The kept catalog of `what` made by this build, or empty.
std::string read_kept(const std::string& what) {
    static const fs::path stem = kept_catalogs_stem();
    if (stem.empty()) return {};
    std::string bytes = read_file(stem.string() + "-" + what + ".db");
    // A file cut short (a disk that filled) is not a catalog: it is made again.
    if (bytes.size() < 512 || bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0) return {};
    return bytes;
}

void keep(const std::string& what, const std::string& bytes) {
    static const fs::path stem = kept_catalogs_stem();
    if (stem.empty() || bytes.empty()) return;
    std::error_code ec;
    fs::create_directories(stem.parent_path(), ec);
    // Written aside and renamed, so a process reading it meanwhile finds all of it or none.
    const std::string file = stem.string() + "-" + what + ".db";
    const std::string aside = fmt::format("{}.{}.part", file, ::getpid());
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            fs::remove(aside, ec);
            return;
        }
    }
    fs::rename(aside, file, ec);
    if (ec) {
        fs::remove(aside, ec);
        return;
    }
    // Only this build's catalogs are kept: another build's are of no use to it, and every build
    // of the test program would otherwise leave a dozen megabytes of them behind.
    const std::string mine = stem.filename().string() + "-";
    for (const auto& entry : fs::directory_iterator(stem.parent_path(), ec)) {
        std::error_code ignored;
        if (!entry.path().filename().string().starts_with(mine)) fs::remove(entry.path(), ignored);
    }
}

const Made& made() {
    static std::once_flag once;
    static Made m;
    std::call_once(once, [] {
        m.bytes = read_kept("current");
        if (!m.bytes.empty()) return;
        m = make_once();
        if (m.error.empty()) keep("current", m.bytes);
    });
    return m;
}

// The catalog file of each version asked for, made in a folder of its own: copied from the
// nearest version below it already made (none: an empty folder), advanced with
// catalog::open_catalog_until and read back once its connection is closed.
struct Versions {
    std::mutex mutex;
    std::map<int64_t, Made> made;
};

Versions& versions() {
    static Versions v;
    return v;
}

bool write_whole(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

const Made& made_at(int64_t version) {
    Versions& v = versions();
    std::lock_guard lock(v.mutex);
    if (auto it = v.made.find(version); it != v.made.end()) return it->second;
    Made m;
    const std::string what = fmt::format("at-{}", version);
    if (m.bytes = read_kept(what); !m.bytes.empty()) return v.made[version] = std::move(m);
    std::string pattern = (fs::temp_directory_path() / "orrerium-catalog-at-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        m.error = "could not make a folder for the catalog";
        return v.made[version] = std::move(m);
    }
    const fs::path root = pattern;
    const fs::path file = catalog::catalog_path(root);
    auto below = v.made.lower_bound(version);
    if (below != v.made.begin()) {
        --below;
        if (below->second.error.empty() && !write_whole(file, below->second.bytes))
            m.error = "could not copy the catalog of a version below";
    }
    if (m.error.empty()) {
        auto conn = catalog::open_catalog_until(root, version);
        if (!conn) m.error = conn.error();
    }
    std::error_code ec;
    if (m.error.empty() && fs::exists(file.string() + "-wal", ec)) m.error = "the catalog kept its log";
    if (m.error.empty()) m.bytes = read_whole(file, m.error);
    fs::remove_all(root, ec);
    if (m.error.empty()) keep(what, m.bytes);
    return v.made[version] = std::move(m);
}

// A catalog made anew has an id of its own; one copied from the one made once gets its own
// too, as two libraries set up apart never share one.
void own_vault_id(catalog::Connection& conn) {
    (void)conn.exec("UPDATE schema_meta SET value=lower(hex(randomblob(16))) WHERE key='vault_id'");
}

}  // namespace fresh_catalog_made

Result<catalog::Connection> catalog_at(const fs::path& root, int64_t version) {
    const fs::path file = catalog::catalog_path(root);
    std::error_code ec;
    if (root.empty() || !root.is_absolute() || fs::exists(file, ec)) return catalog::open_catalog_until(root, version);
    const fresh_catalog_made::Made& m = fresh_catalog_made::made_at(version);
    if (!m.error.empty()) return fail(m.error);
    if (!fresh_catalog_made::write_whole(file, m.bytes)) return fail("could not write the catalog to " + file.string());
    auto conn = catalog::open_catalog_until(root, version);
    if (conn) fresh_catalog_made::own_vault_id(*conn);
    return conn;
}

Result<catalog::Connection> fresh_catalog(const fs::path& root) {
    const fs::path file = catalog::catalog_path(root);
    std::error_code ec;
    if (root.empty() || !root.is_absolute()) return catalog::create_catalog(root);
    // A catalog already there is opened as every command opens it: at the current version its
    // table statements are not run again, which the helpers that open it for each statement
    // they run would otherwise pay every time.
    if (fs::exists(file, ec)) return catalog::open_catalog(root);
    const fresh_catalog_made::Made& m = fresh_catalog_made::made();
    if (!m.error.empty()) return fail(m.error);
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(m.bytes.data(), static_cast<std::streamsize>(m.bytes.size()));
    out.close();
    if (!out) return fail("could not write the fresh catalog to " + file.string());
    auto conn = catalog::create_catalog(root);
    if (conn) fresh_catalog_made::own_vault_id(*conn);
    return conn;
}

namespace fresh_catalog_made {

std::atomic<int> from_empty{0};

struct Placed {
    dev_t device = 0;
    ino_t inode = 0;
};

// Puts the catalog made once at `root`'s catalog when `root` is a full path that is no link and
// has no catalog yet (a new library, where catalog::create_catalog would run every schema step
// on an empty file): no working folder, or one that is a folder of its own (a command may make
// the library's folders first) with no catalog, log or journal in it. Written aside and linked to
// its name, so a catalog another thread or process put there meanwhile is never replaced. The
// file put there, or none.
std::optional<Placed> place_made(const fs::path& root) {
    if (from_empty.load() > 0 || root.empty() || !root.is_absolute() || root.string().find('\0') != std::string::npos)
        return std::nullopt;
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    const fs::path file = catalog::catalog_path(root);
    const fs::path dot = file.parent_path();
    if (::lstat(dot.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        for (const char* end : {"", "-wal", "-shm", "-journal"})
            if (::lstat((file.string() + end).c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    const Made& m = made();
    if (!m.error.empty()) return std::nullopt;
    if (!platform::make_folders(dot)) return std::nullopt;
    const std::string aside = fmt::format("{}.{}.{}.made", file.string(), ::getpid(), ::gettid());
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    bool written = true;
    for (size_t at = 0; written && at < m.bytes.size();) {
        const ssize_t n = ::write(fd, m.bytes.data() + at, m.bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else at += static_cast<size_t>(n);
    }
    written = ::fstat(fd, &st) == 0 && ::close(fd) == 0 && written;
    const bool linked = written && ::link(aside.c_str(), file.c_str()) == 0;
    ::unlink(aside.c_str());
    if (!linked) return std::nullopt;
    return Placed{st.st_dev, st.st_ino};
}

}  // namespace fresh_catalog_made

SchemaStepsFromEmpty::SchemaStepsFromEmpty() { fresh_catalog_made::from_empty.fetch_add(1); }
SchemaStepsFromEmpty::~SchemaStepsFromEmpty() { fresh_catalog_made::from_empty.fetch_sub(1); }

Result<catalog::Connection> create_catalog_stand_in(const fs::path& library_root) {
    const auto placed = fresh_catalog_made::place_made(library_root);
    auto conn = real_create_catalog(library_root);
    if (!placed) return conn;
    if (conn) {
        fresh_catalog_made::own_vault_id(*conn);
        return conn;
    }
    // Refused (a library held by another program, say): the catalog put there goes again, as
    // the refused set-up would have made none.
    struct stat st {};
    const fs::path file = catalog::catalog_path(library_root);
    if (::lstat(file.c_str(), &st) == 0 && st.st_dev == placed->device && st.st_ino == placed->inode)
        ::unlink(file.c_str());
    return conn;
}

}  // namespace testing_support
