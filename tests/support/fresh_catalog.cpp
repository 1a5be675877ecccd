#include "support/fresh_catalog.h"

#include <elf.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace testing_support {

namespace fs = std::filesystem;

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
        auto conn = catalog::create_catalog(root);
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

}  // namespace testing_support
