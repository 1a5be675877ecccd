#include "catalog/readers.h"

#include <mutex>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "core/threads.h"

namespace fs = std::filesystem;

namespace catalog {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for the grid and the filter pages asked at once from two libraries.
constexpr std::size_t kMaxKeptReaders = 4;

struct KeptReader {
    fs::path root;
    CatalogPlace place;
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
};

struct ReaderShelf {
    std::mutex mutex;
    std::vector<KeptReader> kept;
    bool sweeping = false;
};

// Never destroyed: a loan given back while the program tears down its globals must not
// find the shelf gone. The sweeper closes what it holds once the program closes down.
ReaderShelf& shelf() {
    static auto* s = new ReaderShelf;
    return *s;
}

bool same_file(const CatalogPlace& place) {
    struct stat st {};
    return ::stat(place.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_dev) == place.device && static_cast<uint64_t>(st.st_ino) == place.inode;
}

// Takes out of the shelf the readers `leave` says go; they are closed by the caller,
// outside the lock.
template <class Leave>
std::vector<KeptReader> take_out(ReaderShelf& s, Leave leave) {
    std::vector<KeptReader> out;
    for (auto it = s.kept.begin(); it != s.kept.end();) {
        if (leave(*it)) {
            out.push_back(std::move(*it));
            it = s.kept.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

void sweep_until_empty() {
    ReaderShelf& s = shelf();
    for (;;) {
        const bool closing = core::sleep_unless_closing(std::chrono::seconds(1));
        std::vector<KeptReader> closed;
        bool done = false;
        {
            std::lock_guard lock(s.mutex);
            const auto now = Clock::now();
            closed = take_out(s, [&](const KeptReader& r) { return closing || now - r.since >= kReaderIdle; });
            if (s.kept.empty()) {
                s.sweeping = false;
                done = true;
            }
        }
        closed.clear();
        if (done) return;
    }
}

}  // namespace

ReaderLoan::ReaderLoan(fs::path root, CatalogPlace place, std::unique_ptr<Connection> conn)
    : root_(std::move(root)), place_(std::move(place)), conn_(std::move(conn)) {}

ReaderLoan::ReaderLoan(ReaderLoan&& other) noexcept
    : root_(std::move(other.root_)), place_(std::move(other.place_)), conn_(std::move(other.conn_)) {}

ReaderLoan::~ReaderLoan() {
    if (!conn_ || !conn_->handle()) return;
    // A caller that left a transaction open would hand the next one a stale snapshot.
    if (sqlite3_get_autocommit(conn_->handle()) == 0) return;
    if (core::closing_down() || place_.file.empty()) return;
    ReaderShelf& s = shelf();
    std::unique_ptr<Connection> surplus;
    {
        std::lock_guard lock(s.mutex);
        if (s.kept.size() >= kMaxKeptReaders) {
            surplus = std::move(conn_);
        } else {
            if (!s.sweeping) {
                s.sweeping = true;
                if (!core::start_background_thread("catalog-readers", 0, sweep_until_empty)) {
                    // Nothing would ever close it: it is not kept.
                    s.sweeping = false;
                    surplus = std::move(conn_);
                }
            }
            if (conn_) s.kept.push_back(KeptReader{std::move(root_), std::move(place_), std::move(conn_), Clock::now()});
        }
    }
}

Result<ReaderLoan> borrow_reader(const fs::path& library_root) {
    ReaderShelf& s = shelf();
    std::vector<KeptReader> found;
    {
        std::lock_guard lock(s.mutex);
        bool one = false;
        found = take_out(s, [&](const KeptReader& r) {
            if (one || r.root != library_root) return false;
            return one = true;
        });
    }
    if (!found.empty() && same_file(found.front().place))
        return ReaderLoan(library_root, std::move(found.front().place), std::move(found.front().conn));
    found.clear();

    auto opened = open_catalog(library_root);
    if (!opened) return fail(std::move(opened.error()));
    // A file that cannot be looked at keeps no identity: it is not lent again.
    CatalogPlace place = catalog_place(*opened).value_or(CatalogPlace{});
    return ReaderLoan(library_root, std::move(place), std::make_unique<Connection>(std::move(*opened)));
}

void close_idle_readers() {
    ReaderShelf& s = shelf();
    std::vector<KeptReader> closed;
    {
        std::lock_guard lock(s.mutex);
        closed = take_out(s, [](const KeptReader&) { return true; });
    }
}

}  // namespace catalog
