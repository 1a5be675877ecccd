#include "support/fresh_catalog.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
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

}  // namespace fresh_catalog_made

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
