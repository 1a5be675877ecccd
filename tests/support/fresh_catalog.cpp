#include "support/fresh_catalog.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace testing_support {

namespace fs = std::filesystem;

namespace fresh_catalog_made {

struct Made {
    std::string bytes;
    std::string error;
};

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
        std::ifstream in(file, std::ios::binary);
        made.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) made.error = "could not read the fresh catalog back";
        if (made.bytes.empty()) made.error = "the fresh catalog read back empty";
    }
    fs::remove_all(root, ec);
    return made;
}

const Made& made() {
    static std::once_flag once;
    static Made m;
    std::call_once(once, [] { m = make_once(); });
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

std::string read_whole(const fs::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) error = "could not read the catalog back";
    else if (bytes.empty()) error = "the catalog read back empty";
    return bytes;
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
    return v.made[version] = std::move(m);
}

}  // namespace fresh_catalog_made

Result<catalog::Connection> catalog_at(const fs::path& root, int64_t version) {
    const fs::path file = catalog::catalog_path(root);
    std::error_code ec;
    if (root.empty() || !root.is_absolute() || fs::exists(file, ec)) return catalog::open_catalog_until(root, version);
    const fresh_catalog_made::Made& m = fresh_catalog_made::made_at(version);
    if (!m.error.empty()) return fail(m.error);
    if (!fresh_catalog_made::write_whole(file, m.bytes)) return fail("could not write the catalog to " + file.string());
    return catalog::open_catalog_until(root, version);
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
    return catalog::create_catalog(root);
}

}  // namespace testing_support
